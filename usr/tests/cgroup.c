/* Control groups through the cgroup2 file system: a tree with a moved
 * process, controller enablement top-down with every refusal its rules
 * give, pids.max failing the eleventh fork, freezing a busy loop with a
 * poll wake-up on cgroup.events, cgroup.kill of a growing tree of 50,
 * clone into a cgroup, a cgroup namespace rooting /proc/self/cgroup,
 * rmdir of populated and empty cgroups, delegation by ownership, and
 * cpusets: affinity, an isolated partition and hot-unplug of a cpuset's
 * only processor. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>

#include "utest.h"

/* clone3's argument record, every field 64-bit. */
struct clone_args {
	uint64_t flags, pidfd, child_tid, parent_tid, exit_signal, stack, stack_size, tls, set_tid, set_tid_size,
		cgroup;
};

#ifndef CLONE_INTO_CGROUP
#define CLONE_INTO_CGROUP 0x200000000ULL
#endif
#ifndef CLONE_NEWCGROUP
#define CLONE_NEWCGROUP 0x02000000
#endif

#define R "/sys/fs/cgroup"

static int wfile(const char *path, const char *text)
{
	int err = utest_write_file(path, text);

	errno = err;
	return err ? -1 : 0;
}

static int has_line(const char *path, const char *line)
{
	char buf[4096];

	if (utest_read_file(path, buf, sizeof(buf)) < 0)
		return 0;
	return strstr(buf, line) != NULL;
}

static void write_pid(const char *dir, pid_t pid)
{
	char path[256], text[32];

	snprintf(path, sizeof(path), "%s/cgroup.procs", dir);
	snprintf(text, sizeof(text), "%d", pid);
	CHECK_EQ(wfile(path, text), 0);
}

static pid_t spawn_sleeper(void)
{
	pid_t pid = fork();

	if (pid == 0) {
		for (;;)
			pause();
	}
	return pid;
}

static void reap(pid_t pid)
{
	kill(pid, SIGKILL);
	waitpid(pid, NULL, 0);
}

/* Busy loop's user time in clock ticks from /proc/PID/stat. */
static long utime_of(pid_t pid)
{
	char path[64], buf[512];
	long ut = -1;

	snprintf(path, sizeof(path), "/proc/%d/stat", pid);
	if (utest_read_file(path, buf, sizeof(buf)) > 0) {
		char *p = strrchr(buf, ')');

		if (p)
			sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %ld", &ut);
	}
	return ut;
}

static void test_tree_and_rules(void)
{
	char buf[256];

	CHECK_EQ(mkdir(R "/a", 0755), 0);
	CHECK_EQ(mkdir(R "/a/b", 0755), 0);
	/* The shell's own process moves down and back up. */
	write_pid(R "/a/b", getpid());
	CHECK(has_line("/proc/self/cgroup", "0::/a/b\n"));
	CHECK(has_line(R "/a/cgroup.events", "populated 1"));
	/* Bad tokens and controllers the parent does not offer. */
	CHECK_ERR(wfile(R "/cgroup.subtree_control", "+nonesuch"), EINVAL);
	CHECK_ERR(wfile(R "/cgroup.subtree_control", "pids"), EINVAL);
	CHECK_ERR(wfile(R "/a/cgroup.subtree_control", "+pids"), ENOENT);
	CHECK_EQ(wfile(R "/cgroup.subtree_control", "+pids"), 0);
	/* Back at the root, where tasks and children mix. */
	write_pid(R, getpid());
	CHECK_EQ(wfile(R "/a/cgroup.subtree_control", "+pids"), 0);
	CHECK(has_line(R "/a/b/cgroup.controllers", "pids"));
	/* A parent cannot take pids away while a child hands it on. */
	CHECK_EQ(wfile(R "/a/b/cgroup.subtree_control", "+pids"), 0);
	CHECK_ERR(wfile(R "/a/cgroup.subtree_control", "-pids"), EBUSY);
	CHECK_EQ(wfile(R "/a/b/cgroup.subtree_control", "-pids"), 0);
	/* Threaded rules: a domain controller below a threaded cgroup. */
	CHECK_EQ(mkdir(R "/a/b/t", 0755), 0);
	CHECK_EQ(wfile(R "/a/b/t/cgroup.type", "threaded"), 0);
	CHECK(utest_read_file(R "/a/b/t/cgroup.type", buf, sizeof(buf)) > 0 && !strcmp(buf, "threaded\n"));
	CHECK(utest_read_file(R "/a/b/cgroup.type", buf, sizeof(buf)) > 0 && !strcmp(buf, "domain threaded\n"));
	CHECK_ERR(wfile(R "/a/b/t/cgroup.type", "domain"), EINVAL);
	/* The processes of a threaded subtree are listed at its domain. */
	int tfd = open(R "/a/b/t/cgroup.procs", O_RDONLY);

	CHECK_ERR(read(tfd, buf, sizeof(buf)), EOPNOTSUPP);
	close(tfd);
	CHECK_ERR(rmdir(R "/a/b"), EBUSY);
	CHECK_EQ(rmdir(R "/a/b/t"), 0);
	/* Names with a newline, and limits on depth. */
	CHECK_ERR(mkdir(R "/a/x\ny", 0755), EINVAL);
	CHECK_EQ(wfile(R "/a/cgroup.max.depth", "1"), 0);
	CHECK_ERR(mkdir(R "/a/b/c", 0755), EAGAIN);
	CHECK_ERR(wfile(R "/a/cgroup.max.depth", "-1"), ERANGE);
	CHECK_EQ(wfile(R "/a/cgroup.max.depth", "max"), 0);
	CHECK(has_line(R "/a/cgroup.max.depth", "max\n"));
	/* rmdir: populated refuses, empty succeeds. */
	pid_t p = spawn_sleeper();
	write_pid(R "/a/b", p);
	CHECK_ERR(rmdir(R "/a/b"), EBUSY);
	reap(p);
	CHECK_EQ(rmdir(R "/a/b"), 0);
	CHECK_ERR(wfile(R "/cgroup.subtree_control", "-pids"), EBUSY);
	CHECK_EQ(wfile(R "/a/cgroup.subtree_control", "-pids"), 0);
	CHECK_EQ(rmdir(R "/a"), 0);
}

static void test_pids_max(void)
{
	pid_t kids[16];
	int n = 0, failed_errno = 0;

	CHECK_EQ(wfile(R "/cgroup.subtree_control", "+pids"), 0);
	CHECK_EQ(mkdir(R "/p", 0755), 0);
	CHECK_EQ(wfile(R "/p/pids.max", "10"), 0);
	CHECK_ERR(wfile(R "/p/pids.max", "4194305"), EINVAL);
	pid_t parent = fork();

	if (parent == 0) {
		write_pid(R "/p", getpid());
		/* Itself and nine children fit; the eleventh task does not. */
		for (int i = 0; i < 11; i++) {
			pid_t c = fork();

			if (c == 0) {
				pause();
				_exit(0);
			}
			if (c < 0) {
				failed_errno = errno;
				break;
			}
			kids[n++] = c;
		}
		int ok = n == 9 && failed_errno == EAGAIN;

		for (int i = 0; i < n; i++)
			reap(kids[i]);
		_exit(ok ? 0 : 1);
	}
	int status;

	waitpid(parent, &status, 0);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	CHECK(has_line(R "/p/pids.events", "max 1\n"));
	CHECK(has_line(R "/p/pids.peak", "10\n"));
	CHECK_EQ(rmdir(R "/p"), 0);
	CHECK_EQ(wfile(R "/cgroup.subtree_control", "-pids"), 0);
}

static void test_freeze(void)
{
	struct pollfd pfd;
	char buf[256];

	CHECK_EQ(mkdir(R "/f", 0755), 0);
	pid_t spin = fork();

	if (spin == 0) {
		for (;;)
			;
	}
	write_pid(R "/f", spin);
	int fd = open(R "/f/cgroup.events", O_RDONLY);

	CHECK(fd >= 0);
	read(fd, buf, sizeof(buf));
	CHECK_ERR(wfile(R "/f/cgroup.freeze", "2"), ERANGE);
	CHECK_EQ(wfile(R "/f/cgroup.freeze", " 1 "), 0);
	pfd.fd = fd;
	pfd.events = POLLPRI;
	CHECK(poll(&pfd, 1, 10000) == 1 && (pfd.revents & POLLPRI));
	for (int i = 0; i < 200 && !has_line(R "/f/cgroup.events", "frozen 1"); i++)
		usleep(10000);
	CHECK(has_line(R "/f/cgroup.events", "frozen 1"));
	/* The run time the spinner spent on its way into the freezer is
	 * added when it leaves its processor, which a stalled host can put
	 * after the frozen event, and the reported user time is scaled from
	 * it: take the figure once two readings agree. */
	long t1 = utime_of(spin);
	for (int i = 0; i < 50; i++) {
		usleep(20000);
		long t = utime_of(spin);
		if (t == t1)
			break;
		t1 = t;
	}

	usleep(300000);
	CHECK_EQ(utime_of(spin), t1);
	lseek(fd, 0, SEEK_SET);
	read(fd, buf, sizeof(buf));
	CHECK_EQ(wfile(R "/f/cgroup.freeze", "0"), 0);
	CHECK(poll(&pfd, 1, 10000) == 1);
	CHECK(has_line(R "/f/cgroup.events", "frozen 0"));
	usleep(300000);
	CHECK(utime_of(spin) > t1);
	close(fd);
	reap(spin);
	CHECK_EQ(rmdir(R "/f"), 0);
}

static void test_kill(void)
{
	char path[64];

	CHECK_EQ(mkdir(R "/k", 0755), 0);
	CHECK_EQ(mkdir(R "/k/sub", 0755), 0);
	CHECK_ERR(wfile(R "/k/cgroup.kill", "2"), ERANGE);
	CHECK_ERR(wfile(R "/k/cgroup.kill", "x"), EINVAL);
	pid_t top = fork();

	if (top == 0) {
		write_pid(R "/k/sub", getpid());
		/* A tree of 50 whose members keep forking. */
		for (int i = 0; i < 49; i++) {
			if (fork() == 0) {
				for (;;) {
					if (fork() == 0)
						_exit(0);
					wait(NULL);
				}
			}
		}
		for (;;)
			pause();
	}
	for (int i = 0; i < 500; i++) {
		char buf[8192];
		int lines = 0;

		if (utest_read_file(R "/k/sub/cgroup.procs", buf, sizeof(buf)) > 0)
			for (char *c = buf; *c; c++)
				lines += *c == '\n';
		if (lines >= 50)
			break;
		usleep(10000);
	}
	CHECK_EQ(wfile(R "/k/cgroup.kill", "1\n"), 0);
	waitpid(top, NULL, 0);
	for (int i = 0; i < 500 && !has_line(R "/k/cgroup.events", "populated 0"); i++)
		usleep(10000);
	CHECK(has_line(R "/k/cgroup.events", "populated 0"));
	snprintf(path, sizeof(path), R "/k/sub");
	CHECK_EQ(rmdir(path), 0);
	CHECK_EQ(rmdir(R "/k"), 0);
}

static void test_clone_into_and_namespace(void)
{
	struct clone_args args;
	char buf[256];

	CHECK_EQ(mkdir(R "/c", 0755), 0);
	int dfd = open(R "/c", O_RDONLY | O_DIRECTORY);

	memset(&args, 0, sizeof(args));
	args.flags = CLONE_INTO_CGROUP | CLONE_NEWCGROUP;
	args.exit_signal = SIGCHLD;
	args.cgroup = (unsigned long)dfd;
	pid_t pid = syscall(SYS_clone3, &args, sizeof(args));

	if (pid == 0) {
		int ok = has_line("/proc/self/cgroup", "0::/\n");

		/* The mount from inside is rooted at the namespace. */
		mkdir("/tmp/cgns", 0755);
		ok = ok && !mount("none", "/tmp/cgns", "cgroup2", 0, NULL) && access("/tmp/cgns/c", F_OK) != 0 &&
		     access("/tmp/cgns/cgroup.procs", F_OK) == 0;
		umount("/tmp/cgns");
		_exit(ok ? 0 : 1);
	}
	CHECK(pid > 0);
	int status;

	waitpid(pid, &status, 0);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	/* A regular file is no cgroup. */
	int ffd = open("/proc/self/stat", O_RDONLY);

	args.flags = CLONE_INTO_CGROUP;
	args.cgroup = (unsigned long)ffd;
	CHECK_ERR(syscall(SYS_clone3, &args, sizeof(args)), EBADF);
	close(ffd);
	close(dfd);
	CHECK(utest_read_file("/proc/self/cgroup", buf, sizeof(buf)) > 0 && !strcmp(buf, "0::/\n"));
	CHECK_EQ(rmdir(R "/c"), 0);
}

/* The processor a task last ran on: field 39 of its stat line. */
static int last_cpu_of(pid_t pid)
{
	char path[64], buf[1024];
	int field = 3, cpu = -1;
	char *p;

	snprintf(path, sizeof(path), "/proc/%d/stat", pid);
	if (utest_read_file(path, buf, sizeof(buf)) <= 0 || !(p = strrchr(buf, ')')))
		return -1;
	for (p += 2; *p && field < 39; p++)
		if (*p == ' ')
			field++;
	sscanf(p, "%d", &cpu);
	return cpu;
}

static int set_cpu_online(int cpu, int online)
{
	char path[64];

	snprintf(path, sizeof(path), "/sys/devices/system/cpu/cpu%d/online", cpu);
	return wfile(path, online ? "1" : "0");
}

static void test_cpuset(void)
{
	cpu_set_t set;
	char buf[256];

	if (sysconf(_SC_NPROCESSORS_ONLN) < 4) {
		printf("cgroup: cpuset cases need four processors\n");
		return;
	}
	CHECK_EQ(wfile(R "/cgroup.subtree_control", "+cpuset"), 0);
	CHECK_EQ(mkdir(R "/s", 0755), 0);
	CHECK_EQ(wfile(R "/s/cpuset.cpus", " 1\n"), 0);
	CHECK_ERR(wfile(R "/s/cpuset.cpus", "4096"), ERANGE);
	pid_t spin = fork();

	if (spin == 0) {
		for (;;)
			;
	}
	write_pid(R "/s", spin);
	usleep(100000);
	CHECK_EQ(sched_getaffinity(spin, sizeof(set), &set), 0);
	CHECK(CPU_COUNT(&set) == 1 && CPU_ISSET(1, &set));
	CHECK_EQ(last_cpu_of(spin), 1);
	/* A cpuset with tasks may not lose all its processors. */
	CHECK_ERR(wfile(R "/s/cpuset.cpus", "\n"), ENOSPC);

	/* Unplugging the only processor moves the tasks to the parent's. */
	if (set_cpu_online(1, 0) == 0) {
		usleep(100000);
		CHECK(utest_read_file(R "/s/cpuset.cpus.effective", buf, sizeof(buf)) > 0 && strcmp(buf, "1\n"));
		CHECK_EQ(sched_getaffinity(spin, sizeof(set), &set), 0);
		CHECK(!CPU_ISSET(1, &set) && CPU_COUNT(&set) >= 1);
		CHECK(last_cpu_of(spin) != 1);
		CHECK_EQ(set_cpu_online(1, 1), 0);
		usleep(100000);
		CHECK(has_line(R "/s/cpuset.cpus.effective", "1\n"));
		CHECK_EQ(sched_getaffinity(spin, sizeof(set), &set), 0);
		CHECK(CPU_COUNT(&set) == 1 && CPU_ISSET(1, &set));
	}
	reap(spin);
	CHECK_EQ(rmdir(R "/s"), 0);

	/* An isolated partition takes its processors out of balancing. */
	CHECK_EQ(mkdir(R "/i", 0755), 0);
	CHECK_EQ(wfile(R "/i/cpuset.cpus", "2-3"), 0);
	CHECK_ERR(wfile(R "/i/cpuset.cpus.partition", "Root"), EINVAL);
	CHECK_EQ(wfile(R "/i/cpuset.cpus.partition", "isolated"), 0);
	CHECK(has_line(R "/i/cpuset.cpus.partition", "isolated\n"));
	CHECK(has_line(R "/cpuset.cpus.isolated", "2-3\n"));
	CHECK(utest_read_file(R "/cpuset.cpus.effective", buf, sizeof(buf)) > 0 && !strcmp(buf, "0-1\n"));
	CHECK_EQ(sched_getaffinity(0, sizeof(set), &set), 0);
	CHECK(!CPU_ISSET(2, &set) && !CPU_ISSET(3, &set));
	/* Taking every processor the populated root has left is refused
	 * with its reason, and the write itself succeeds. */
	CHECK_EQ(mkdir(R "/j", 0755), 0);
	CHECK_EQ(wfile(R "/j/cpuset.cpus", "0-1"), 0);
	CHECK_EQ(wfile(R "/j/cpuset.cpus.partition", "root"), 0);
	CHECK(has_line(R "/j/cpuset.cpus.partition", "root invalid (Parent unable to distribute cpu downstream)\n"));
	CHECK_EQ(rmdir(R "/j"), 0);
	CHECK_EQ(wfile(R "/i/cpuset.cpus.partition", "member"), 0);
	CHECK(has_line(R "/cpuset.cpus.effective", "0-3\n"));
	CHECK(has_line(R "/cpuset.cpus.isolated", "\n"));
	CHECK_EQ(rmdir(R "/i"), 0);
	CHECK_EQ(wfile(R "/cgroup.subtree_control", "-cpuset"), 0);
}

static void test_delegation(void)
{
	CHECK_EQ(mkdir(R "/d", 0755), 0);
	CHECK_EQ(mkdir(R "/d/w", 0755), 0);
	CHECK_EQ(mkdir(R "/o", 0755), 0);
	CHECK_EQ(chown(R "/d", 1000, 1000), 0);
	CHECK_EQ(chown(R "/d/cgroup.procs", 1000, 1000), 0);
	CHECK_EQ(chown(R "/d/w", 1000, 1000), 0);
	CHECK_EQ(chown(R "/d/w/cgroup.procs", 1000, 1000), 0);
	pid_t pid = fork();

	if (pid == 0) {
		int ok;

		write_pid(R "/d", getpid());
		if (setgid(1000) || setuid(1000))
			_exit(2);
		/* Inside the delegated subtree moves work... */
		ok = !wfile(R "/d/w/cgroup.procs", "0");
		/* ...across its boundary they do not, nor do foreign files. */
		ok = ok && wfile(R "/o/cgroup.procs", "0") && errno == EACCES;
		ok = ok && wfile(R "/d/cgroup.max.depth", "3") && errno == EACCES;
		_exit(ok ? 0 : 1);
	}
	int status;

	waitpid(pid, &status, 0);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	CHECK_EQ(rmdir(R "/d/w"), 0);
	CHECK_EQ(rmdir(R "/d"), 0);
	CHECK_EQ(rmdir(R "/o"), 0);
}

int main(void)
{
	utest_need_proc();
	/* The mount point is sysfs's "fs/cgroup". */
	if (access("/sys/fs", F_OK)) {
		mkdir("/sys", 0755);
		CHECK_EQ(mount("sysfs", "/sys", "sysfs", 0, NULL), 0);
	}
	if (access(R "/cgroup.procs", F_OK))
		CHECK_EQ(mount("none", R, "cgroup2", 0, NULL), 0);
	test_tree_and_rules();
	test_pids_max();
	test_freeze();
	test_kill();
	test_clone_into_and_namespace();
	test_delegation();
	test_cpuset();
	printf("cgroup: %d failures\n", utest_failures);
	return utest_result();
}
