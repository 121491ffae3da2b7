/* Namespace files: the /proc/PID/ns links and their names, one inode per
 * namespace, the namespace ioctls, setns by namespace file and by pidfd
 * (into another UTS namespace, into a PID namespace for children), and
 * bind mounts of namespace files. */
#define _GNU_SOURCE
#include <dirent.h>
#include <sched.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <sys/wait.h>

#include <uapi/korvu/nsfs.h>

#include "evtest.h"
#include "utest.h"

static int pidfd_open(pid_t pid, unsigned int flags) { return syscall(SYS_pidfd_open, pid, flags); }

/* The link text of path, or "". */
static const char *link_of(const char *path, char *buf, size_t size)
{
	ssize_t n = readlink(path, buf, size - 1);

	buf[n > 0 ? n : 0] = 0;
	return buf;
}

static void check_links(void)
{
	static const struct {
		const char *name, *kind;
	} kinds[] = {{"net", "net"}, {"uts", "uts"}, {"ipc", "ipc"}, {"pid", "pid"}, {"pid_for_children", "pid"},
		     {"user", "user"}, {"mnt", "mnt"}};
	char path[64], text[64], want[64];
	struct stat st;

	for (unsigned i = 0; i < sizeof(kinds) / sizeof(kinds[0]); i++) {
		snprintf(path, sizeof(path), "/proc/self/ns/%s", kinds[i].name);
		CHECK_EQ(stat(path, &st), 0);
		snprintf(want, sizeof(want), "%s:[%lu]", kinds[i].kind, (unsigned long)st.st_ino);
		CHECK_EQ(strcmp(link_of(path, text, sizeof(text)), want), 0);
		/* Regular, read-only for all. */
		CHECK_EQ(st.st_mode, S_IFREG | 0444);
	}
	/* The initial namespaces' fixed numbers. */
	CHECK_EQ(strcmp(link_of("/proc/self/ns/uts", text, sizeof(text)), "uts:[4026531838]"), 0);
	CHECK_EQ(strcmp(link_of("/proc/self/ns/user", text, sizeof(text)), "user:[4026531837]"), 0);
	CHECK_EQ(strcmp(link_of("/proc/self/ns/pid", text, sizeof(text)), "pid:[4026531836]"), 0);
	CHECK_EQ(strcmp(link_of("/proc/self/ns/ipc", text, sizeof(text)), "ipc:[4026531839]"), 0);
	CHECK_EQ(strcmp(link_of("/proc/self/ns/net", text, sizeof(text)), "net:[4026531833]"), 0);
	CHECK_EQ(strcmp(link_of("/proc/self/ns/cgroup", text, sizeof(text)), "cgroup:[4026531835]"), 0);

	/* The directory lists the kinds that exist. */
	DIR *d = opendir("/proc/self/ns");
	struct dirent *e;
	int n = 0, uts = 0;
	CHECK(d != NULL);
	while (d && (e = readdir(d)) != NULL) {
		if (e->d_name[0] == '.')
			continue;
		n++;
		uts += strcmp(e->d_name, "uts") == 0;
		CHECK_EQ(e->d_type, DT_LNK);
	}
	if (d)
		closedir(d);
	CHECK_EQ(n, 8);
	CHECK_EQ(uts, 1);
	CHECK_ERR(readlink("/proc/self/ns/nonesuch", text, sizeof(text)), ENOENT);

	/* Two opens share one inode; reopened after both closed, the same
	 * number again. */
	int a = open("/proc/self/ns/uts", O_RDONLY), b = open("/proc/self/ns/uts", O_RDONLY);
	struct stat sa, sb;
	CHECK_EQ(fstat(a, &sa), 0);
	CHECK_EQ(fstat(b, &sb), 0);
	CHECK_EQ(sa.st_ino, sb.st_ino);
	CHECK_EQ(sa.st_dev, sb.st_dev);
	close(a);
	close(b);
	a = open("/proc/self/ns/uts", O_RDONLY);
	CHECK_EQ(fstat(a, &sb), 0);
	CHECK_EQ(sa.st_ino, sb.st_ino);
	/* The file cannot be read or written. */
	char c;
	CHECK_ERR(read(a, &c, 1), EINVAL);
	snprintf(path, sizeof(path), "/proc/self/fd/%d", a);
	snprintf(want, sizeof(want), "uts:[%lu]", (unsigned long)sa.st_ino);
	CHECK_EQ(strcmp(link_of(path, text, sizeof(text)), want), 0);
	close(a);
}

static void check_ioctls(void)
{
	int uts = open("/proc/self/ns/uts", O_RDONLY);
	int user = open("/proc/self/ns/user", O_RDONLY);
	int mnt = open("/proc/self/ns/mnt", O_RDONLY);
	int pid = open("/proc/self/ns/pid", O_RDONLY);
	char path[64], text[64], want[64];
	uint32_t uid = 77;
	uint64_t id = 0;

	CHECK_EQ(ioctl(uts, NS_GET_NSTYPE), CLONE_NEWUTS);
	CHECK_EQ(ioctl(pid, NS_GET_NSTYPE), CLONE_NEWPID);
	CHECK_EQ(ioctl(mnt, NS_GET_NSTYPE), CLONE_NEWNS);
	CHECK_EQ(ioctl(user, NS_GET_NSTYPE), CLONE_NEWUSER);

	/* The owner of the UTS namespace is the initial user namespace. */
	int owner = ioctl(uts, NS_GET_USERNS);
	CHECK(owner >= 0);
	CHECK_EQ(fcntl(owner, F_GETFD), FD_CLOEXEC);
	snprintf(path, sizeof(path), "/proc/self/fd/%d", owner);
	link_of("/proc/self/ns/user", want, sizeof(want));
	CHECK_EQ(strcmp(link_of(path, text, sizeof(text)), want), 0);
	close(owner);

	/* Parents: none for UTS; the initial PID and user namespaces have
	 * none the caller may see. */
	CHECK_ERR(ioctl(uts, NS_GET_PARENT), EINVAL);
	CHECK_ERR(ioctl(pid, NS_GET_PARENT), EPERM);
	CHECK_ERR(ioctl(user, NS_GET_PARENT), EPERM);

	CHECK_EQ(ioctl(user, NS_GET_OWNER_UID, &uid), 0);
	CHECK_EQ(uid, 0);
	CHECK_ERR(ioctl(uts, NS_GET_OWNER_UID, &uid), EINVAL);
	CHECK_EQ(ioctl(mnt, NS_GET_MNTNS_ID, &id), 0);
	CHECK(id != 0);
	CHECK_ERR(ioctl(uts, NS_GET_MNTNS_ID, &id), EINVAL);
	CHECK_ERR(ioctl(mnt, NS_GET_MNTNS_ID, (void *)8), EFAULT);

	struct mnt_ns_info info;
	memset(&info, 0xff, sizeof(info));
	CHECK_EQ(ioctl(mnt, NS_MNT_GET_INFO, &info), 0);
	CHECK_EQ(info.size, 16);
	CHECK_EQ(info.mnt_ns_id, id);
	CHECK(info.nr_mounts > 0 && info.nr_mounts < 1000);
	CHECK_ERR(ioctl(uts, NS_MNT_GET_INFO, &info), EINVAL);
	/* A size field below 16 is refused. */
	CHECK_ERR(ioctl(mnt, NS_MNT_GET_INFO & ~(0x3fffU << 16), &info), EINVAL);
	/* A neighbour by sequence number comes with a later number, or
	 * there is none. */
	int next = ioctl(mnt, NS_MNT_GET_NEXT, &info);
	if (next >= 0) {
		CHECK(info.mnt_ns_id > id);
		CHECK_EQ(ioctl(next, NS_GET_NSTYPE), CLONE_NEWNS);
		close(next);
	} else {
		CHECK_EQ(errno, ENOENT);
	}

	/* PID translation: from this namespace and into it. */
	CHECK_EQ(ioctl(pid, NS_GET_PID_FROM_PIDNS, getpid()), getpid());
	CHECK_EQ(ioctl(pid, NS_GET_TGID_IN_PIDNS, getpid()), getpid());
	CHECK_ERR(ioctl(pid, NS_GET_PID_FROM_PIDNS, 0x3fffffff), ESRCH);
	CHECK_ERR(ioctl(uts, NS_GET_PID_FROM_PIDNS, getpid()), EINVAL);

	CHECK_ERR(ioctl(uts, 0x5401, 0), ENOTTY);
	close(uts);
	close(user);
	close(mnt);
	close(pid);
}

/* A child in new UTS and network namespaces, with its own host name; it
 * waits until killed. */
static pid_t spawn_uts_child(const char *hostname)
{
	int ready[2];
	char c;

	if (pipe(ready))
		return -1;
	pid_t pid = fork();
	if (pid == 0) {
		if (unshare(CLONE_NEWUTS | CLONE_NEWNET) || sethostname(hostname, strlen(hostname)))
			_exit(1);
		write(ready[1], "r", 1);
		for (;;)
			pause();
	}
	read(ready[0], &c, 1);
	close(ready[0]);
	close(ready[1]);
	return pid;
}

/* In a child: setns(fd, flags), then the host name must be want. */
static int setns_then_hostname(int fd, int flags, const char *want)
{
	pid_t pid = fork();

	if (pid == 0) {
		struct utsname u;

		if (setns(fd, flags))
			_exit(10 + errno);
		if (uname(&u) || strcmp(u.nodename, want))
			_exit(2);
		_exit(0);
	}
	int status = reap(pid);
	return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

/* In a child: setns(fd, flags), then its namespace of the kind called
 * kind must be pid's. */
static int setns_then_same(int fd, int flags, pid_t pid, const char *kind)
{
	char theirs[64], mine[64];

	snprintf(theirs, sizeof(theirs), "/proc/%d/ns/%s", pid, kind);
	snprintf(mine, sizeof(mine), "/proc/self/ns/%s", kind);
	pid_t child = fork();
	if (child == 0) {
		struct stat a, b;

		if (setns(fd, flags))
			_exit(10 + errno);
		if (stat(theirs, &a) || stat(mine, &b))
			_exit(2);
		_exit(a.st_ino == b.st_ino ? 0 : 3);
	}
	int status = reap(child);
	return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

static void check_setns(void)
{
	struct utsname self;
	char path[64];
	int plain = open("/proc/self/stat", O_RDONLY);

	uname(&self);
	pid_t child = spawn_uts_child("inner-ns");
	CHECK(child > 0);
	snprintf(path, sizeof(path), "/proc/%d/ns/uts", child);
	int fd = open(path, O_RDONLY);
	CHECK(fd >= 0);

	/* By namespace file, with or without the kind. */
	CHECK_EQ(setns_then_hostname(fd, 0, "inner-ns"), 0);
	CHECK_EQ(setns_then_hostname(fd, CLONE_NEWUTS, "inner-ns"), 0);
	CHECK_EQ(setns_then_hostname(fd, CLONE_NEWPID, "x"), 10 + EINVAL);
	/* By pidfd: the kinds must be named. */
	int pfd = pidfd_open(child, 0);
	CHECK(pfd >= 0);
	CHECK_EQ(setns_then_hostname(pfd, CLONE_NEWUTS, "inner-ns"), 0);
	/* Every kind named is joined: the network namespace too. */
	CHECK_EQ(setns_then_same(pfd, CLONE_NEWNET, child, "net"), 0);
	CHECK_EQ(setns_then_same(pfd, CLONE_NEWUTS | CLONE_NEWNET, child, "net"), 0);
	CHECK_EQ(setns_then_same(pfd, CLONE_NEWUTS, child, "net"), 3);
	CHECK_EQ(setns_then_hostname(pfd, 0, "x"), 10 + EINVAL);
	CHECK_EQ(setns_then_hostname(pfd, -1, "x"), 10 + EINVAL);
	/* Nobody else's host name changed. */
	struct utsname now;
	uname(&now);
	CHECK_EQ(strcmp(now.nodename, self.nodename), 0);

	/* A namespace file keeps its namespace: bound onto a file, it can
	 * be joined after its last process is gone. */
	int t = open("/tmp/nsfs_uts", O_RDWR | O_CREAT, 0600);
	close(t);
	CHECK_EQ(mount(path, "/tmp/nsfs_uts", NULL, MS_BIND, NULL), 0);
	kill(child, SIGKILL);
	reap(child);
	CHECK_EQ(setns_then_hostname(fd, CLONE_NEWUTS, "inner-ns"), 0);
	int bound = open("/tmp/nsfs_uts", O_RDONLY);
	CHECK(bound >= 0);
	CHECK_EQ(setns_then_hostname(bound, CLONE_NEWUTS, "inner-ns"), 0);
	close(bound);
	CHECK_EQ(umount("/tmp/nsfs_uts"), 0);
	unlink("/tmp/nsfs_uts");
	/* The namespace file system itself cannot be mounted. */
	mkdir("/tmp/nsfs_dir", 0700);
	CHECK(mount("nsfs", "/tmp/nsfs_dir", "nsfs", 0, NULL) != 0);
	rmdir("/tmp/nsfs_dir");

	/* A pidfd of a process that is gone; files that are neither. */
	CHECK_EQ(setns_then_hostname(pfd, CLONE_NEWUTS, "x"), 10 + ESRCH);
	CHECK_EQ(setns_then_hostname(plain, 0, "x"), 10 + EINVAL);
	CHECK_EQ(setns_then_hostname(999, 0, "x"), 10 + EBADF);
	close(pfd);
	close(fd);
	close(plain);
}

/* Joining the PID namespace for children of another process: the next
 * child of the joiner is created in it. */
static void check_setns_pid(void)
{
	int ready[2];

	CHECK_EQ(pipe(ready), 0);
	pid_t outer = fork();
	if (outer == 0) {
		if (unshare(CLONE_NEWPID))
			_exit(1);
		/* The namespace's init, so that it exists for others. */
		pid_t init = fork();
		if (init == 0) {
			for (;;)
				pause();
		}
		write(ready[1], &init, sizeof(init));
		waitpid(init, NULL, 0);
		_exit(0);
	}
	pid_t init = 0;
	CHECK_EQ(read(ready[0], &init, sizeof(init)), sizeof(init));
	char path[64];
	snprintf(path, sizeof(path), "/proc/%d/ns/pid_for_children", outer);
	int fd = open(path, O_RDONLY);
	CHECK(fd >= 0);

	pid_t joiner = fork();
	if (joiner == 0) {
		if (setns(fd, CLONE_NEWPID))
			_exit(2);
		/* Its own number does not change. */
		int ownfd = open("/proc/self/ns/pid", O_RDONLY);
		struct stat a, b;
		fstat(ownfd, &a);
		fstat(fd, &b);
		if (a.st_ino == b.st_ino)
			_exit(3);
		pid_t kid = fork();
		if (kid == 0)
			_exit(getpid() == 2 ? 0 : 4);
		int st = reap(kid);
		_exit(WIFEXITED(st) ? WEXITSTATUS(st) : 5);
	}
	int status = reap(joiner);
	CHECK(WIFEXITED(status));
	CHECK_EQ(WEXITSTATUS(status), 0);
	close(fd);
	/* Killing the init ends the namespace. */
	kill(init, SIGKILL);
	reap(outer);
	close(ready[0]);
	close(ready[1]);
}

int main(void)
{
	check_links();
	check_ioctls();
	check_setns();
	check_setns_pid();
	return utest_result();
}
