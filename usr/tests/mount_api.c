/* The descriptor-based mount calls: fsopen("tmpfs") + fsconfig + fsmount
 * + move_mount mounts a tmpfs, a bad option's message is read from the
 * context descriptor, fspick reconfigures, open_tree(OPEN_TREE_CLONE) +
 * move_mount makes a bind mount and mount_setattr makes it read-only;
 * the argument rules and the errors of each call. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <uapi/korvu/mount.h>

#include "utest.h"

#ifndef AT_RECURSIVE
#define AT_RECURSIVE 0x8000
#endif

static int fsopen(const char *name, unsigned int flags) { return syscall(SYS_fsopen, name, flags); }
static int fsconfig(int fd, unsigned int cmd, const char *key, const void *value, int aux)
{
	return syscall(SYS_fsconfig, fd, cmd, key, value, aux);
}
static int fsmount(int fd, unsigned int flags, unsigned int attr) { return syscall(SYS_fsmount, fd, flags, attr); }
static int fspick(int dfd, const char *path, unsigned int flags) { return syscall(SYS_fspick, dfd, path, flags); }
static int move_mount(int fdfd, const char *from, int tdfd, const char *to, unsigned int flags)
{
	return syscall(SYS_move_mount, fdfd, from, tdfd, to, flags);
}
static int open_tree(int dfd, const char *path, unsigned int flags) { return syscall(SYS_open_tree, dfd, path, flags); }
static int mount_setattr(int dfd, const char *path, unsigned int flags, void *attr, size_t size)
{
	return syscall(SYS_mount_setattr, dfd, path, flags, attr, size);
}

/* Mounts in this namespace, from /proc/self/mountinfo. */
static int count_mounts(void)
{
	char buf[8192];
	int fd = open("/proc/self/mountinfo", O_RDONLY), n = 0;
	ssize_t len;

	if (fd < 0)
		return -1;
	while ((len = read(fd, buf, sizeof(buf))) > 0)
		for (ssize_t i = 0; i < len; i++)
			n += buf[i] == '\n';
	close(fd);
	return n;
}

static int is_tmpfs(const char *path)
{
	struct statfs sf;

	return statfs(path, &sf) == 0 && sf.f_type == 0x01021994;
}

static int touch(const char *path)
{
	int fd = open(path, O_WRONLY | O_CREAT, 0644);

	if (fd < 0)
		return -1;
	close(fd);
	return 0;
}

/* fsopen, fsconfig and the context's log; fsmount and move_mount. */
static void test_new_mount(void)
{
	char msg[128];
	const char want[] = "e tmpfs: Unknown parameter 'nonsense'\n";

	CHECK_ERR(fsopen("tmpfs", 2), EINVAL);
	CHECK_ERR(fsopen("no-such-type", 0), ENODEV);

	int fd = fsopen("tmpfs", FSOPEN_CLOEXEC);
	CHECK(fd >= 0);
	CHECK_EQ(fcntl(fd, F_GETFD), FD_CLOEXEC);
	CHECK_ERR(read(fd, msg, sizeof(msg)), ENODATA);

	/* The argument rules, before anything else. */
	CHECK_ERR(fsconfig(-1, FSCONFIG_SET_FLAG, "ro", NULL, 0), EINVAL);
	CHECK_ERR(fsconfig(fd, FSCONFIG_SET_FLAG, "ro", "x", 0), EINVAL);
	CHECK_ERR(fsconfig(fd, FSCONFIG_SET_FLAG, NULL, NULL, 0), EINVAL);
	CHECK_ERR(fsconfig(fd, FSCONFIG_SET_STRING, "size", NULL, 0), EINVAL);
	CHECK_ERR(fsconfig(fd, FSCONFIG_SET_BINARY, "k", "v", 0), EINVAL);
	CHECK_ERR(fsconfig(fd, FSCONFIG_SET_BINARY, "k", "v", 1024 * 1024 + 1), EINVAL);
	CHECK_ERR(fsconfig(fd, FSCONFIG_SET_PATH, "k", "/", -2), EINVAL);
	CHECK_ERR(fsconfig(fd, FSCONFIG_SET_FD, "k", NULL, -1), EINVAL);
	CHECK_ERR(fsconfig(fd, FSCONFIG_CMD_CREATE, "k", NULL, 0), EINVAL);
	CHECK_ERR(fsconfig(fd, 9, NULL, NULL, 0), EOPNOTSUPP);
	int reg = open("/proc/self/stat", O_RDONLY);
	CHECK_ERR(fsconfig(reg, FSCONFIG_SET_FLAG, "ro", NULL, 0), EINVAL);
	close(reg);
	CHECK_ERR(fsconfig(999, FSCONFIG_SET_FLAG, "ro", NULL, 0), EBADF);
	/* Nothing refused by the rules reached the file system: no message. */
	CHECK_ERR(read(fd, msg, sizeof(msg)), ENODATA);

	/* At the limits the rules let the parameter through to tmpfs, which
	 * does not know it and says so in the log. */
	static char blob[1024 * 1024];
	const char unknown_k[] = "e tmpfs: Unknown parameter 'k'\n";
	CHECK_ERR(fsconfig(fd, FSCONFIG_SET_BINARY, "k", blob, sizeof(blob)), EINVAL);
	CHECK_ERR(fsconfig(fd, FSCONFIG_SET_PATH, "k", "/", AT_FDCWD), EINVAL);
	for (int i = 0; i < 2; i++) {
		memset(msg, 0, sizeof(msg));
		CHECK_EQ(read(fd, msg, sizeof(msg)), sizeof(unknown_k) - 1);
		CHECK(strcmp(msg, unknown_k) == 0);
	}
	CHECK_ERR(read(fd, msg, sizeof(msg)), ENODATA);

	/* A bad option fails and says why through the descriptor; a buffer
	 * one byte short leaves the message queued. */
	CHECK_EQ(fsconfig(fd, FSCONFIG_SET_STRING, "size", "1m", 0), 0);
	CHECK_ERR(fsconfig(fd, FSCONFIG_SET_STRING, "nonsense", "x", 0), EINVAL);
	CHECK_ERR(read(fd, msg, sizeof(want) - 2), EMSGSIZE);
	memset(msg, 0, sizeof(msg));
	CHECK_EQ(read(fd, msg, sizeof(msg)), sizeof(want) - 1);
	CHECK(strcmp(msg, want) == 0);
	CHECK_ERR(read(fd, msg, sizeof(msg)), ENODATA);

	/* Nothing to mount before the superblock exists. */
	CHECK_ERR(fsmount(fd, 0, 0), EINVAL);
	CHECK_EQ(fsconfig(fd, FSCONFIG_CMD_CREATE, NULL, NULL, 0), 0);
	CHECK_ERR(fsconfig(fd, FSCONFIG_CMD_CREATE, NULL, NULL, 0), EBUSY);

	/* fsmount's flags and attributes. */
	CHECK_ERR(fsmount(fd, 2, 0), EINVAL);
	CHECK_ERR(fsmount(fd, 0, MOUNT_ATTR_IDMAP), EINVAL);
	CHECK_ERR(fsmount(fd, 0, 0x30), EINVAL);
	int before = count_mounts();
	int mfd = fsmount(fd, FSMOUNT_CLOEXEC, MOUNT_ATTR_NODEV);
	CHECK(mfd >= 0);
	CHECK_EQ(fcntl(mfd, F_GETFD), FD_CLOEXEC);
	/* The phase has moved on. */
	CHECK_ERR(fsmount(fd, 0, 0), EBUSY);
	/* Detached: not in the namespace yet. */
	CHECK_EQ(count_mounts(), before);

	mkdir("/mnt/fsm", 0755);
	CHECK_EQ(move_mount(mfd, "", AT_FDCWD, "/mnt/fsm", MOVE_MOUNT_F_EMPTY_PATH), 0);
	CHECK(is_tmpfs("/mnt/fsm"));
	CHECK_EQ(count_mounts(), before + 1);
	CHECK_EQ(touch("/mnt/fsm/file"), 0);
	CHECK_EQ(mkdir("/mnt/fsm/dir", 0755), 0);
	/* Attached: closing the descriptor leaves it mounted. */
	close(mfd);
	CHECK_EQ(count_mounts(), before + 1);
	CHECK_EQ(access("/mnt/fsm/file", F_OK), 0);
	/* A mount moved below itself. */
	CHECK_ERR(move_mount(AT_FDCWD, "/mnt/fsm", AT_FDCWD, "/mnt/fsm/dir", 0), ELOOP);
	CHECK_ERR(move_mount(AT_FDCWD, "/mnt/fsm", AT_FDCWD, "/mnt/fsm/dir", 0x1000), EINVAL);
	CHECK_ERR(move_mount(AT_FDCWD, "/mnt/fsm", AT_FDCWD, "/mnt/fsm/dir", MOVE_MOUNT_BENEATH | MOVE_MOUNT_SET_GROUP),
		  EINVAL);
	close(fd);

	/* fspick: only a mount root; reconfiguring makes it read-only and
	 * back. */
	CHECK_ERR(fspick(AT_FDCWD, "/mnt/fsm/dir", 0), EINVAL);
	CHECK_ERR(fspick(AT_FDCWD, "/mnt/fsm", 0x10), EINVAL);
	int pfd = fspick(AT_FDCWD, "/mnt/fsm", 0);
	CHECK(pfd >= 0);
	CHECK_ERR(fsconfig(pfd, FSCONFIG_CMD_CREATE, NULL, NULL, 0), EBUSY);
	CHECK_EQ(fsconfig(pfd, FSCONFIG_SET_FLAG, "ro", NULL, 0), 0);
	CHECK_EQ(fsconfig(pfd, FSCONFIG_CMD_RECONFIGURE, NULL, NULL, 0), 0);
	CHECK_ERR(touch("/mnt/fsm/other"), EROFS);
	/* After a reconfiguration the descriptor takes another one. */
	CHECK_EQ(fsconfig(pfd, FSCONFIG_SET_FLAG, "rw", NULL, 0), 0);
	CHECK_EQ(fsconfig(pfd, FSCONFIG_CMD_RECONFIGURE, NULL, NULL, 0), 0);
	CHECK_EQ(touch("/mnt/fsm/other"), 0);
	close(pfd);
}

/* open_tree, bind mounts through move_mount, mount_setattr. */
static void test_bind(void)
{
	struct {
		struct mount_attr attr;
		uint64_t extra;
	} big;
	struct mount_attr attr;
	int before = count_mounts();

	CHECK_ERR(open_tree(AT_FDCWD, "/mnt/fsm", AT_RECURSIVE), EINVAL);
	CHECK_ERR(open_tree(AT_FDCWD, "/mnt/fsm", 0x2), EINVAL);

	/* Without OPEN_TREE_CLONE: the path itself, which cannot be moved
	 * anywhere (it is attached) onto its own subdirectory. */
	int pathfd = open_tree(AT_FDCWD, "/mnt/fsm", 0);
	CHECK(pathfd >= 0);
	close(pathfd);

	/* A clone closed without being attached goes away. */
	int tfd = open_tree(AT_FDCWD, "/mnt/fsm", OPEN_TREE_CLONE);
	CHECK(tfd >= 0);
	close(tfd);
	CHECK_EQ(count_mounts(), before);

	tfd = open_tree(AT_FDCWD, "/mnt/fsm", OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC);
	CHECK(tfd >= 0);
	CHECK_EQ(fcntl(tfd, F_GETFD), FD_CLOEXEC);
	mkdir("/mnt/bind", 0755);
	CHECK_EQ(move_mount(tfd, "", AT_FDCWD, "/mnt/bind", MOVE_MOUNT_F_EMPTY_PATH), 0);
	close(tfd);
	CHECK_EQ(count_mounts(), before + 1);
	/* The same file system under both names. */
	CHECK_EQ(access("/mnt/bind/file", F_OK), 0);
	CHECK_EQ(touch("/mnt/bind/new"), 0);
	CHECK_EQ(access("/mnt/fsm/new", F_OK), 0);

	/* The record's size and contents. */
	memset(&attr, 0, sizeof(attr));
	CHECK_EQ(mount_setattr(AT_FDCWD, "/no/such/path", 0, &attr, sizeof(attr)), 0);
	CHECK_ERR(mount_setattr(AT_FDCWD, "/mnt/bind", 0, &attr, 16), EINVAL);
	CHECK_ERR(mount_setattr(AT_FDCWD, "/mnt/bind", 0, &attr, 8192), E2BIG);
	CHECK_ERR(mount_setattr(AT_FDCWD, "/mnt/bind", 0x2, &attr, sizeof(attr)), EINVAL);
	memset(&big, 0, sizeof(big));
	big.attr.attr_set = MOUNT_ATTR_RDONLY;
	big.extra = 1;
	CHECK_ERR(mount_setattr(AT_FDCWD, "/mnt/bind", 0, &big, sizeof(big)), E2BIG);
	attr.attr_set = 0x400;
	CHECK_ERR(mount_setattr(AT_FDCWD, "/mnt/bind", 0, &attr, sizeof(attr)), EINVAL);
	attr.attr_set = MOUNT_ATTR_NOATIME; /* the atime field without clearing it */
	CHECK_ERR(mount_setattr(AT_FDCWD, "/mnt/bind", 0, &attr, sizeof(attr)), EINVAL);
	memset(&attr, 0, sizeof(attr));
	attr.propagation = MS_SHARED | MS_PRIVATE;
	CHECK_ERR(mount_setattr(AT_FDCWD, "/mnt/bind", 0, &attr, sizeof(attr)), EINVAL);
	memset(&attr, 0, sizeof(attr));
	attr.attr_clr = MOUNT_ATTR_IDMAP;
	CHECK_ERR(mount_setattr(AT_FDCWD, "/mnt/bind", 0, &attr, sizeof(attr)), EINVAL);
	/* Not a mount root. */
	memset(&attr, 0, sizeof(attr));
	attr.attr_set = MOUNT_ATTR_RDONLY;
	CHECK_ERR(mount_setattr(AT_FDCWD, "/mnt/bind/dir", 0, &attr, sizeof(attr)), EINVAL);

	/* Read-only refused while someone writes through the mount, and
	 * nothing changed. */
	int wfd = open("/mnt/bind/new", O_WRONLY);
	CHECK(wfd >= 0);
	CHECK_ERR(mount_setattr(AT_FDCWD, "/mnt/bind", 0, &attr, sizeof(attr)), EBUSY);
	CHECK_EQ(write(wfd, "x", 1), 1);
	close(wfd);
	CHECK_EQ(touch("/mnt/bind/still"), 0);

	/* Read-only on the bind mount only; the original stays writable. */
	CHECK_EQ(mount_setattr(AT_FDCWD, "/mnt/bind", 0, &attr, sizeof(attr)), 0);
	CHECK_ERR(touch("/mnt/bind/ro"), EROFS);
	CHECK_EQ(touch("/mnt/fsm/rw"), 0);
	struct statfs sf;
	CHECK_EQ(statfs("/mnt/bind", &sf), 0);
	CHECK(sf.f_flags & ST_RDONLY);
	/* And writable again. */
	memset(&attr, 0, sizeof(attr));
	attr.attr_clr = MOUNT_ATTR_RDONLY;
	CHECK_EQ(mount_setattr(AT_FDCWD, "/mnt/bind", 0, &attr, sizeof(attr)), 0);
	CHECK_EQ(touch("/mnt/bind/rw2"), 0);

	/* A recursive clone of a tree: the bind below the tmpfs comes too. */
	mkdir("/mnt/fsm/sub", 0755);
	CHECK_EQ(mount("/mnt/bind", "/mnt/fsm/sub", NULL, MS_BIND, NULL), 0);
	int rfd = open_tree(AT_FDCWD, "/mnt/fsm", OPEN_TREE_CLONE | AT_RECURSIVE);
	CHECK(rfd >= 0);
	mkdir("/mnt/tree", 0755);
	int mid = count_mounts();
	CHECK_EQ(move_mount(rfd, "", AT_FDCWD, "/mnt/tree", MOVE_MOUNT_F_EMPTY_PATH), 0);
	CHECK_EQ(count_mounts(), mid + 2);
	CHECK_EQ(access("/mnt/tree/sub/file", F_OK), 0);
	/* All or nothing: a writer on the child refuses the whole tree, and
	 * the parent, already checked, is left writable and not held. */
	memset(&attr, 0, sizeof(attr));
	attr.attr_set = MOUNT_ATTR_RDONLY;
	int cw = open("/mnt/tree/sub/new", O_WRONLY);
	CHECK(cw >= 0);
	CHECK_ERR(mount_setattr(AT_FDCWD, "/mnt/tree", AT_RECURSIVE, &attr, sizeof(attr)), EBUSY);
	close(cw);
	CHECK_EQ(touch("/mnt/tree/w"), 0);
	CHECK_EQ(touch("/mnt/tree/sub/w"), 0);
	/* mount_setattr with AT_RECURSIVE reaches the child. */
	CHECK_EQ(mount_setattr(AT_FDCWD, "/mnt/tree", AT_RECURSIVE, &attr, sizeof(attr)), 0);
	CHECK_ERR(touch("/mnt/tree/sub/x"), EROFS);
	CHECK_ERR(touch("/mnt/tree/x"), EROFS);
	close(rfd);

	CHECK_EQ(umount2("/mnt/tree", MNT_DETACH), 0);
	CHECK_EQ(umount("/mnt/fsm/sub"), 0);
	CHECK_EQ(umount("/mnt/bind"), 0);
	CHECK_EQ(umount("/mnt/fsm"), 0);
	CHECK_EQ(count_mounts(), before - 1);
}

int main(void)
{
	utest_need_proc();
	mkdir("/mnt", 0755);
	test_new_mount();
	test_bind();
	return utest_result();
}
