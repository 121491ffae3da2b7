/* File handles: name_to_handle_at on tmpfs and on a file system without
 * export operations (proc), its size rules, open_by_handle_at after a
 * rename and after the file is gone (ESTALE), and who may open: the
 * read-search override in the initial namespace for anything; inside a
 * user namespace that owns the file system or the mount, directories
 * only, and through a mount it owns only those below the anchor (the
 * namespace's identifier maps are written through /proc/self). Needs
 * root. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <sched.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <uapi/korvu/fhandle.h>

#include "utest.h"

#define MNT "/tmp/fh_mnt"

struct handle {
	struct file_handle h;
	unsigned char bytes[MAX_HANDLE_SZ];
};

static long sys_name_to_handle_at(int dfd, const char *name, struct file_handle *h, void *mnt_id, int flags)
{
	return syscall(SYS_name_to_handle_at, dfd, name, h, mnt_id, flags);
}

static long sys_open_by_handle_at(int mountfd, struct file_handle *h, int flags)
{
	return syscall(SYS_open_by_handle_at, mountfd, h, flags);
}

static int get_handle(const char *path, struct handle *out, int *mnt_id)
{
	out->h.handle_bytes = MAX_HANDLE_SZ;
	return (int)sys_name_to_handle_at(AT_FDCWD, path, &out->h, mnt_id, 0);
}

static void write_file(const char *path, const char *text)
{
	int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
	CHECK(fd >= 0);
	CHECK_EQ(write(fd, text, strlen(text)), (long)strlen(text));
	close(fd);
}

/* The first bytes of the file a handle opens, or "" when it does not. */
static const char *read_by_handle(int mountfd, struct handle *h, char *buf, size_t len)
{
	int fd = (int)sys_open_by_handle_at(mountfd, &h->h, O_RDONLY);
	buf[0] = 0;
	if (fd < 0)
		return buf;
	long n = read(fd, buf, len - 1);
	buf[n > 0 ? n : 0] = 0;
	close(fd);
	return buf;
}

/* The mount ID /proc/self/mountinfo gives the mount at dir. */
static int mountinfo_id(const char *dir)
{
	char line[512], where[256];
	int id, found = -1;
	FILE *f = fopen("/proc/self/mountinfo", "r");

	if (!f)
		return -1;
	while (fgets(line, sizeof(line), f))
		if (sscanf(line, "%d %*d %*s %*s %255s", &id, where) == 2 && !strcmp(where, dir))
			found = id;
	fclose(f);
	return found;
}

static void sizes_and_flags(void)
{
	struct handle h;
	int mnt_id = -1;

	/* No room: the needed size comes back in the header. */
	h.h.handle_bytes = 0;
	CHECK_ERR(sys_name_to_handle_at(AT_FDCWD, MNT "/d/f", &h.h, &mnt_id, 0), EOVERFLOW);
	CHECK_EQ(h.h.handle_bytes, 12);
	h.h.handle_bytes = 8;
	CHECK_ERR(sys_name_to_handle_at(AT_FDCWD, MNT "/d/f", &h.h, &mnt_id, 0), EOVERFLOW);
	CHECK_EQ(h.h.handle_bytes, 12);
	h.h.handle_bytes = MAX_HANDLE_SZ + 1;
	CHECK_ERR(sys_name_to_handle_at(AT_FDCWD, MNT "/d/f", &h.h, &mnt_id, 0), EINVAL);
	h.h.handle_bytes = MAX_HANDLE_SZ;
	CHECK_ERR(sys_name_to_handle_at(AT_FDCWD, MNT "/d/f", &h.h, &mnt_id, 0x2), EINVAL);
	CHECK_ERR(sys_name_to_handle_at(AT_FDCWD, MNT "/nothing", &h.h, &mnt_id, 0), ENOENT);
	CHECK_ERR(sys_name_to_handle_at(AT_FDCWD, MNT "/d/f", (struct file_handle *)8, &mnt_id, 0), EFAULT);

	/* The handle fits; its mount ID is the one mountinfo shows. */
	h.h.handle_bytes = 12;
	CHECK_EQ(sys_name_to_handle_at(AT_FDCWD, MNT "/d/f", &h.h, &mnt_id, 0), 0);
	CHECK_EQ(h.h.handle_bytes, 12);
	CHECK_EQ(mnt_id, mountinfo_id(MNT));

	/* The unique mount ID is 64 bits and is not the small one. */
	uint64_t unique = 0;
	h.h.handle_bytes = MAX_HANDLE_SZ;
	CHECK_EQ(sys_name_to_handle_at(AT_FDCWD, MNT "/d/f", &h.h, &unique, AT_FH_UNIQUE_MNT), 0);
	CHECK(unique != 0 && unique != (uint64_t)mnt_id);

	/* By descriptor, with an empty name. */
	struct handle e;
	int fd = open(MNT "/d/f", O_RDONLY);
	e.h.handle_bytes = MAX_HANDLE_SZ;
	CHECK_ERR(sys_name_to_handle_at(fd, "", &e.h, &mnt_id, 0), ENOENT);
	CHECK_EQ(sys_name_to_handle_at(fd, "", &e.h, &mnt_id, AT_EMPTY_PATH), 0);
	CHECK_EQ(e.h.handle_bytes, h.h.handle_bytes);
	CHECK_EQ(memcmp(e.bytes, h.bytes, h.h.handle_bytes), 0);
	close(fd);

	/* A symbolic link has a handle of its own unless followed. */
	CHECK_EQ(symlink("d/f", MNT "/link"), 0);
	e.h.handle_bytes = MAX_HANDLE_SZ;
	CHECK_EQ(sys_name_to_handle_at(AT_FDCWD, MNT "/link", &e.h, &mnt_id, 0), 0);
	CHECK(memcmp(e.bytes, h.bytes, h.h.handle_bytes) != 0);
	e.h.handle_bytes = MAX_HANDLE_SZ;
	CHECK_EQ(sys_name_to_handle_at(AT_FDCWD, MNT "/link", &e.h, &mnt_id, AT_SYMLINK_FOLLOW), 0);
	CHECK_EQ(memcmp(e.bytes, h.bytes, h.h.handle_bytes), 0);
	unlink(MNT "/link");
}

/* proc has no export operations: a decodable handle is refused, an
 * identifier (inode number and generation) is given. */
static void no_export_ops(void)
{
	struct handle h;
	int mnt_id;
	struct stat st;

	h.h.handle_bytes = MAX_HANDLE_SZ;
	CHECK_ERR(sys_name_to_handle_at(AT_FDCWD, "/proc/self/stat", &h.h, &mnt_id, 0), EOPNOTSUPP);
	h.h.handle_bytes = 8;
	CHECK_ERR(sys_name_to_handle_at(AT_FDCWD, "/proc/uptime", &h.h, &mnt_id, AT_FH_FID), EOVERFLOW);
	CHECK_EQ(h.h.handle_bytes, 12);
	h.h.handle_bytes = MAX_HANDLE_SZ;
	CHECK_EQ(sys_name_to_handle_at(AT_FDCWD, "/proc/uptime", &h.h, &mnt_id, AT_FH_FID), 0);
	CHECK_EQ(h.h.handle_type, 129);
	CHECK_EQ(h.h.handle_bytes, 12);
	CHECK_EQ(stat("/proc/uptime", &st), 0);
	uint64_t ino;
	memcpy(&ino, h.bytes, sizeof(ino));
	CHECK_EQ(ino, st.st_ino);
}

static void open_by_handle(void)
{
	struct handle file, dir, h;
	char buf[64];
	int mnt_id;
	int mountfd = open(MNT, O_RDONLY | O_DIRECTORY);

	CHECK(mountfd >= 0);
	CHECK_EQ(get_handle(MNT "/d/f", &file, &mnt_id), 0);
	CHECK_EQ(get_handle(MNT "/d", &dir, &mnt_id), 0);

	CHECK_EQ(strcmp(read_by_handle(mountfd, &file, buf, sizeof(buf)), "hello"), 0);
	/* The working directory serves as the anchor too. */
	CHECK_EQ(chdir(MNT), 0);
	CHECK_EQ(strcmp(read_by_handle(AT_FDCWD, &file, buf, sizeof(buf)), "hello"), 0);
	CHECK_EQ(chdir("/"), 0);

	/* The handle outlives the name. */
	CHECK_EQ(mkdir(MNT "/e", 0755), 0);
	CHECK_EQ(rename(MNT "/d/f", MNT "/e/g"), 0);
	CHECK_EQ(strcmp(read_by_handle(mountfd, &file, buf, sizeof(buf)), "hello"), 0);

	/* The opened file is the file, at its new name. */
	int fd = (int)sys_open_by_handle_at(mountfd, &file.h, O_RDWR);
	CHECK(fd >= 0);
	struct stat a, b;
	CHECK_EQ(fstat(fd, &a), 0);
	CHECK_EQ(stat(MNT "/e/g", &b), 0);
	CHECK(a.st_ino == b.st_ino && a.st_dev == b.st_dev);
	CHECK_EQ(fcntl(fd, F_GETFL) & O_ACCMODE, O_RDWR);
	char path[64], target[128];
	snprintf(path, sizeof(path), "/proc/self/fd/%d", fd);
	long n = readlink(path, target, sizeof(target) - 1);
	target[n > 0 ? n : 0] = 0;
	CHECK_EQ(strcmp(target, MNT "/e/g"), 0);
	close(fd);

	/* A directory opens as one. */
	fd = (int)sys_open_by_handle_at(mountfd, &dir.h, O_RDONLY | O_DIRECTORY);
	CHECK(fd >= 0);
	CHECK_EQ(fstat(fd, &a), 0);
	CHECK(S_ISDIR(a.st_mode));
	close(fd);
	CHECK_ERR(sys_open_by_handle_at(mountfd, &file.h, O_RDONLY | O_DIRECTORY), ENOTDIR);

	/* Malformed handles and anchors. */
	h = file;
	h.h.handle_bytes = 0;
	CHECK_ERR(sys_open_by_handle_at(mountfd, &h.h, O_RDONLY), EINVAL);
	h.h.handle_bytes = MAX_HANDLE_SZ + 1;
	CHECK_ERR(sys_open_by_handle_at(mountfd, &h.h, O_RDONLY), EINVAL);
	h = file;
	h.h.handle_bytes = 4;
	CHECK_ERR(sys_open_by_handle_at(mountfd, &h.h, O_RDONLY), ESTALE);
	h = file;
	h.bytes[0] ^= 0x55; /* another generation */
	CHECK_ERR(sys_open_by_handle_at(mountfd, &h.h, O_RDONLY), ESTALE);
	CHECK_ERR(sys_open_by_handle_at(9999, &file.h, O_RDONLY), EBADF);
	CHECK_ERR(sys_open_by_handle_at(mountfd, (struct file_handle *)8, O_RDONLY), EFAULT);
	/* A file system without export operations decodes nothing. */
	int procfd = open("/proc", O_RDONLY | O_DIRECTORY);
	CHECK_ERR(sys_open_by_handle_at(procfd, &file.h, O_RDONLY), ESTALE);
	close(procfd);

	/* Kept open, the file still answers; gone, the handle is stale. */
	fd = open(MNT "/e/g", O_RDONLY);
	CHECK_EQ(unlink(MNT "/e/g"), 0);
	CHECK_EQ(strcmp(read_by_handle(mountfd, &file, buf, sizeof(buf)), "hello"), 0);
	close(fd);
	CHECK_ERR(sys_open_by_handle_at(mountfd, &file.h, O_RDONLY), ESTALE);
	/* A new file at the old name is another file. */
	write_file(MNT "/d/f", "other");
	CHECK_ERR(sys_open_by_handle_at(mountfd, &file.h, O_RDONLY), ESTALE);
	close(mountfd);
}

/* Without the read-search override nothing is decoded. */
static void unprivileged_child(void)
{
	struct handle file, dir;
	int mnt_id;
	int mountfd = open(MNT, O_RDONLY | O_DIRECTORY);

	CHECK_EQ(get_handle(MNT "/d/f", &file, &mnt_id), 0);
	CHECK_EQ(get_handle(MNT "/d", &dir, &mnt_id), 0);
	CHECK_EQ(setgid(65534), 0);
	CHECK_EQ(setuid(65534), 0);
	/* Making handles needs no privilege. */
	struct handle mine;
	CHECK_EQ(get_handle(MNT "/d/f", &mine, &mnt_id), 0);
	CHECK_EQ(memcmp(mine.bytes, file.bytes, file.h.handle_bytes), 0);
	CHECK_ERR(sys_open_by_handle_at(mountfd, &file.h, O_RDONLY), EPERM);
	CHECK_ERR(sys_open_by_handle_at(mountfd, &dir.h, O_RDONLY | O_DIRECTORY), EPERM);
	exit(utest_result());
}

/* A user namespace's root owns the tmpfs it mounts: it may decode
 * directories there (each one checked), never files; a mount of the
 * initial namespace stays closed to it. */
static void userns_child(void)
{
	struct handle outer, file, dir;
	int mnt_id;
	int outerfd = open(MNT, O_RDONLY | O_DIRECTORY);

	CHECK_EQ(get_handle(MNT "/d", &outer, &mnt_id), 0);
	if (syscall(SYS_unshare, CLONE_NEWUSER | CLONE_NEWNS)) {
		fprintf(stderr, "fhandle: unshare(CLONE_NEWUSER | CLONE_NEWNS): errno %d\n", errno);
		exit(100);
	}
	CHECK_ERR(sys_open_by_handle_at(outerfd, &outer.h, O_RDONLY | O_DIRECTORY), EPERM);
	/* Root stays root inside, so that the new tmpfs's files have an
	 * owner the namespace can name. */
	write_file("/proc/self/setgroups", "deny");
	write_file("/proc/self/uid_map", "0 0 1");
	write_file("/proc/self/gid_map", "0 0 1");
	/* Read from inside, the outside IDs are the parent's. */
	char map[64] = "";
	int mfd = open("/proc/self/uid_map", O_RDONLY);
	CHECK(mfd >= 0 && read(mfd, map, sizeof(map) - 1) > 0);
	close(mfd);
	CHECK_EQ(strcmp(map, "         0          0          1\n"), 0);
	/* A map is written once. */
	mfd = open("/proc/self/uid_map", O_WRONLY);
	CHECK_ERR(write(mfd, "1 1 1", 5), EPERM);
	close(mfd);

	CHECK_EQ(mount("none", MNT "/d", "tmpfs", 0, NULL), 0);
	CHECK_EQ(mkdir(MNT "/d/sub", 0755), 0);
	write_file(MNT "/d/sub/f", "inner");
	CHECK_EQ(get_handle(MNT "/d/sub", &dir, &mnt_id), 0);
	CHECK_EQ(get_handle(MNT "/d/sub/f", &file, &mnt_id), 0);
	int innerfd = open(MNT "/d", O_RDONLY | O_DIRECTORY);

	int fd = (int)sys_open_by_handle_at(innerfd, &dir.h, O_RDONLY | O_DIRECTORY);
	CHECK(fd >= 0);
	close(fd);
	CHECK_ERR(sys_open_by_handle_at(innerfd, &file.h, O_RDONLY), EPERM);
	/* Asked as a directory, a file's handle names nothing usable. */
	CHECK_ERR(sys_open_by_handle_at(innerfd, &file.h, O_RDONLY | O_DIRECTORY), ESTALE);

	/* The outer tmpfs belongs to the initial namespace, but this
	 * namespace owns its copy of the mount: handles decode only below
	 * the anchor. A bind mount of x anchors at x: y lies below it, w
	 * does not. */
	struct handle y, w;
	CHECK_EQ(get_handle(MNT "/x/y", &y, &mnt_id), 0);
	CHECK_EQ(get_handle(MNT "/w", &w, &mnt_id), 0);
	int copyfd = open(MNT, O_RDONLY | O_DIRECTORY);
	fd = (int)sys_open_by_handle_at(copyfd, &y.h, O_RDONLY | O_DIRECTORY);
	CHECK(fd >= 0);
	close(fd);
	fd = (int)sys_open_by_handle_at(copyfd, &w.h, O_RDONLY | O_DIRECTORY);
	CHECK(fd >= 0);
	close(fd);
	CHECK_EQ(mount(MNT "/x", MNT "/z", NULL, MS_BIND, NULL), 0);
	int bindfd = open(MNT "/z", O_RDONLY | O_DIRECTORY);
	fd = (int)sys_open_by_handle_at(bindfd, &y.h, O_RDONLY | O_DIRECTORY);
	CHECK(fd >= 0);
	close(fd);
	CHECK_ERR(sys_open_by_handle_at(bindfd, &w.h, O_RDONLY | O_DIRECTORY), ESTALE);
	exit(utest_result());
}

/* The 32-bit calls through INT 0x80 (this program lies below 4 GiB, so
 * its static buffers are reachable by 32-bit pointers): the same handle,
 * and an open that takes its flags as given, without O_LARGEFILE. */
static struct handle h32;
static int mnt_id32;
static char path32[] = MNT "/d/f";
static char mnt32[] = MNT;

static long int80(long nr, long a, long b, long c, long d, long e)
{
	long ret;

	__asm__ volatile("int $0x80" : "=a"(ret) : "a"(nr), "b"(a), "c"(b), "d"(c), "S"(d), "D"(e) : "memory");
	return ret;
}

static void compat_calls(void)
{
	struct handle h;
	int mnt_id;

	CHECK_EQ(get_handle(MNT "/d/f", &h, &mnt_id), 0);
	h32.h.handle_bytes = MAX_HANDLE_SZ;
	CHECK_EQ(int80(341, AT_FDCWD, (long)(uintptr_t)path32, (long)(uintptr_t)&h32.h, (long)(uintptr_t)&mnt_id32, 0), 0);
	CHECK_EQ(h32.h.handle_bytes, h.h.handle_bytes);
	CHECK_EQ(h32.h.handle_type, h.h.handle_type);
	CHECK_EQ(memcmp(h32.bytes, h.bytes, h.h.handle_bytes), 0);
	CHECK_EQ(mnt_id32, mnt_id);
	CHECK_EQ(int80(341, AT_FDCWD, (long)(uintptr_t)path32, (long)(uintptr_t)&h32.h, (long)(uintptr_t)&mnt_id32, 0x2),
		 -EINVAL);

	int mountfd = open(mnt32, O_RDONLY | O_DIRECTORY);
	long fd = int80(342, mountfd, (long)(uintptr_t)&h32.h, O_RDONLY, 0, 0);
	CHECK(fd >= 0);
	CHECK_EQ(fcntl((int)fd, F_GETFL) & O_LARGEFILE, 0);
	close((int)fd);
	fd = sys_open_by_handle_at(mountfd, &h.h, O_RDONLY);
	CHECK(fd >= 0);
	CHECK_EQ(fcntl((int)fd, F_GETFL) & O_LARGEFILE, O_LARGEFILE);
	close((int)fd);
	close(mountfd);
}

static void in_child(void (*fn)(void), const char *what)
{
	int status;
	pid_t pid = fork();

	if (pid == 0)
		fn();
	CHECK(pid > 0 && waitpid(pid, &status, 0) == pid);
	if (!WIFEXITED(status) || WEXITSTATUS(status)) {
		fprintf(stderr, "fhandle: %s child: status 0x%x\n", what, status);
		utest_failures++;
	}
}

int main(void)
{
	mkdir("/proc", 0555);
	utest_need_proc();
	mkdir("/tmp", 01777);
	CHECK_EQ(mkdir(MNT, 0755), 0);
	CHECK_EQ(mount("none", MNT, "tmpfs", 0, NULL), 0);
	CHECK_EQ(mkdir(MNT "/d", 0755), 0);
	write_file(MNT "/d/f", "hello");
	CHECK_EQ(mkdir(MNT "/x", 0755), 0);
	CHECK_EQ(mkdir(MNT "/x/y", 0755), 0);
	CHECK_EQ(mkdir(MNT "/w", 0755), 0);
	CHECK_EQ(mkdir(MNT "/z", 0755), 0);

	sizes_and_flags();
	no_export_ops();
	compat_calls();
	in_child(unprivileged_child, "unprivileged");
	in_child(userns_child, "user namespace");
	open_by_handle();

	CHECK_EQ(umount(MNT), 0);
	return utest_result();
}
