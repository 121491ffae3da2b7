/*
 * Disk quotas on a mounted zid4 quota image (fs/zid4/tests/work-boot.sh):
 *   zid4-quota DEVICE MNT
 *   zid4-quota project DIR ID   (DIR and what is made in it get project ID)
 * quotactl's info, get, set, next, format and sync commands; a user
 * writing past its hard block limit gets EDQUOT; a non-administrator
 * reads its own quota but not another user's; chown moves the file's
 * usage to the new owner; a directory given a project (inherited by what
 * is made in it) takes its usage there, and the project's hard limit
 * stops a writer. Values too large for the inode and its attribute block
 * (the image has ea_inode) charge each entry's owner one inode and the
 * value's clusters, shared or not, and give them back when they go; chown
 * takes them along. The boot-loader swap takes a file's usage with its
 * blocks. Then every owner's usage, as quotactl reports it
 * ("quota: user ID: B bytes, I inodes"). Prints one line per failed check
 * and "quota: N checks, M failed"; exits 1 on failure.
 *   zid4-quota quotaon DEVICE MNT   (MNT/aquota.user and aquota.group on)
 *   zid4-quota jquota DEVICE MNT on|kept|fresh
 * On an image mounted with quota files named in its root (usrjquota=
 * aquota.user, grpjquota=aquota.group, no quota feature): "on" turns them
 * on by path after the refusals (a missing file, an unknown format, a
 * file that is no quota file, the same file twice), finds them protected,
 * and charges users 1000 and 1001 and their groups, a hard limit stopping
 * user 1000; "kept" (after a remount read-only and back) finds the same
 * usage and turns user quota off, which unprotects its file; "fresh"
 * (after an unmount and a new mount) turns both on again and finds the
 * usage as left. The usage is carried between runs in /tmp.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <uapi/korvu/quota.h>

#define CHECK_PROG "quota"
#include "counted_check.h"
#include "inode_flags.h"

/* The extended attributes ioctls' record, as the kernel defines it. */
struct fsxattr {
	uint32_t fsx_xflags;
	uint32_t fsx_extsize;
	uint32_t fsx_nextents;
	uint32_t fsx_projid;
	uint32_t fsx_cowextsize;
	unsigned char fsx_pad[8];
};
#define FS_IOC_FSGETXATTR 0x801C581Fu
#define FS_IOC_FSSETXATTR 0x401C5820u
#define FS_XFLAG_PROJINHERIT 0x00000200


static const char *dev;

static long qctl(int cmd, int type, uint32_t id, void *addr)
{
	return syscall(SYS_quotactl, QCMD(cmd, type), dev, id, addr);
}

static struct if_dqblk get(int type, uint32_t id)
{
	struct if_dqblk q;
	memset(&q, 0, sizeof(q));
	long r = qctl(QCMD_GETQUOTA, type, id, &q);
	CHECK(r == 0, "GETQUOTA type %d id %u", type, id);
	return q;
}

/* Runs fn in a child with the given user and group ids; its exit status. */
static int as_user(uid_t uid, int (*fn)(const char *), const char *arg)
{
	pid_t pid = fork();
	if (pid == 0) {
		if (setgid(uid) || setuid(uid))
			_exit(99);
		_exit(fn(arg));
	}
	int status = 0;
	waitpid(pid, &status, 0);
	return WIFEXITED(status) ? WEXITSTATUS(status) : 98;
}

/* Writes 4 KiB pieces until refused: 0 when EDQUOT stopped it at or
 * below 64 KiB. */
static int fill(const char *path)
{
	int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
	if (fd < 0)
		return 1;
	static char buf[4096];
	memset(buf, 'q', sizeof(buf));
	long total = 0;
	for (int i = 0; i < 64; i++) {
		ssize_t n = write(fd, buf, sizeof(buf));
		if (n < 0) {
			int e = errno;
			close(fd);
			printf("quota: writes stopped after %ld bytes (errno %d)\n", total, e);
			return e == EDQUOT && total <= 64 * 1024 ? 0 : 2;
		}
		total += n;
	}
	close(fd);
	return 3;
}

/* A non-administrator: its own quota yes, another user's no. */
static int peek(const char *unused)
{
	(void)unused;
	struct if_dqblk q;
	if (qctl(QCMD_GETQUOTA, 0, 1000, &q))
		return 1;
	if (qctl(QCMD_GETQUOTA, 0, 1001, &q) == 0 || errno != EPERM)
		return 2;
	return 0;
}

/* Every owner of a type with a record, in id order, as a report. */
static void report(int type, const char *what)
{
	uint32_t id = 0;
	long last = -1;
	for (int n = 0; n < 1000; n++) {
		struct if_nextdqblk q;
		memset(&q, 0, sizeof(q));
		if (qctl(QCMD_GETNEXTQUOTA, type, id, &q)) {
			CHECK(errno == ENOENT, "%s report stopped at %u", what, id);
			return;
		}
		CHECK((long)q.dqb_id > last, "%s report: id %u after %ld", what, q.dqb_id, last);
		printf("quota: %s %u: %llu bytes, %llu inodes\n", what, q.dqb_id, (unsigned long long)q.dqb_curspace,
		       (unsigned long long)q.dqb_curinodes);
		last = q.dqb_id;
		if (q.dqb_id == UINT32_MAX)
			return;
		id = q.dqb_id + 1;
	}
}

/* Gives a directory a project that what is made in it inherits. */
static int set_project(const char *path, uint32_t projid)
{
	int fd = open(path, O_RDONLY | O_DIRECTORY);
	if (fd < 0)
		return -1;
	struct fsxattr fa;
	memset(&fa, 0, sizeof(fa));
	int r = ioctl(fd, FS_IOC_FSGETXATTR, &fa);
	if (r == 0) {
		fa.fsx_projid = projid;
		fa.fsx_xflags |= FS_XFLAG_PROJINHERIT;
		r = ioctl(fd, FS_IOC_FSSETXATTR, &fa);
	}
	close(fd);
	return r;
}

/* Makes an empty file owned by uid (and the same gid). */
static int owned_file(const char *path, uid_t uid)
{
	int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
	if (fd < 0)
		return -1;
	close(fd);
	return chown(path, uid, uid);
}

/* Usage of a user and of the group of the same id, which must agree. */
static struct if_dqblk usage(uint32_t id)
{
	struct if_dqblk u = get(0, id), g = get(1, id);
	CHECK(u.dqb_curspace == g.dqb_curspace && u.dqb_curinodes == g.dqb_curinodes,
	      "user %u holds %llu bytes, %llu inodes; its group %llu, %llu", id, (unsigned long long)u.dqb_curspace,
	      (unsigned long long)u.dqb_curinodes, (unsigned long long)g.dqb_curspace,
	      (unsigned long long)g.dqb_curinodes);
	return u;
}

#define EXPECT_USAGE(id, base, bytes, inodes, what)                                                             \
	do {                                                                                                    \
		struct if_dqblk now_ = usage(id);                                                               \
		CHECK(now_.dqb_curspace == (base).dqb_curspace + (bytes) &&                                     \
			      now_.dqb_curinodes == (base).dqb_curinodes + (inodes),                            \
		      "%s: user %u holds %llu bytes, %llu inodes; want %llu, %llu", what, id,                  \
		      (unsigned long long)now_.dqb_curspace, (unsigned long long)now_.dqb_curinodes,            \
		      (unsigned long long)((base).dqb_curspace + (bytes)),                                      \
		      (unsigned long long)((base).dqb_curinodes + (inodes)));                                   \
	} while (0)

static char v1[5000], v2[6100];

/* As user 1002 over its block limit: the value is refused. */
static int set_refused(const char *path)
{
	return setxattr(path, "user.more", v2, sizeof(v2), 0) == -1 && errno == EDQUOT ? 0 : 1;
}

static uint64_t bytes_of(const char *path)
{
	struct stat st;
	CHECK(stat(path, &st) == 0, "stat %s", path);
	return (uint64_t)st.st_blocks * 512;
}

/* Values in attribute inodes, in dir: a (the entry in the inode's own
 * table) and b (that table full, the entry in its attribute block) share
 * one value, a's is replaced by a longer one, a value past the owner's
 * limit is refused, b's value is removed and a is deleted with its own;
 * c and d keep the value for the image check and c is given away. Sizes
 * on the 1 KiB clusters of the quota image; the owner's block count
 * carries the charge. */
static void attribute_inodes(const char *dir)
{
	memset(v1, 'e', sizeof(v1));
	memset(v2, 'f', sizeof(v2));
	const uint64_t c1 = 5 * 1024, c2 = 6 * 1024, blk = 1024;
	char a[300], b[300], c[300], d[300];
	snprintf(a, sizeof(a), "%s/ea-a", dir);
	snprintf(b, sizeof(b), "%s/ea-b", dir);
	snprintf(c, sizeof(c), "%s/ea-c", dir);
	snprintf(d, sizeof(d), "%s/ea-d", dir);
	CHECK(owned_file(a, 1002) == 0 && owned_file(b, 1002) == 0, "files of user 1002");
	/* 60 bytes leave b's in-inode table no room for another entry. */
	static char pad[60];
	memset(pad, 'p', sizeof(pad));
	CHECK(setxattr(b, "user.pad", pad, sizeof(pad), 0) == 0 && bytes_of(b) == 0, "pad in b's inode");
	struct if_dqblk base = usage(1002);

	CHECK(setxattr(a, "user.big", v1, sizeof(v1), 0) == 0, "setxattr a");
	CHECK(bytes_of(a) == c1, "a's blocks: %llu bytes", (unsigned long long)bytes_of(a));
	EXPECT_USAGE(1002, base, c1, 1, "one value");
	CHECK(setxattr(b, "user.big", v1, sizeof(v1), 0) == 0, "setxattr b");
	CHECK(bytes_of(b) == c1 + blk, "b's blocks: %llu bytes", (unsigned long long)bytes_of(b));
	EXPECT_USAGE(1002, base, 2 * c1 + blk, 2, "the value shared");
	char got[sizeof(v2)];
	CHECK(getxattr(b, "user.big", got, sizeof(got)) == (ssize_t)sizeof(v1) && !memcmp(got, v1, sizeof(v1)),
	      "getxattr b");

	CHECK(setxattr(a, "user.big", v2, sizeof(v2), XATTR_REPLACE) == 0, "replace a's value");
	EXPECT_USAGE(1002, base, c2 + c1 + blk, 2, "a's value replaced");
	CHECK(getxattr(a, "user.big", got, sizeof(got)) == (ssize_t)sizeof(v2) && !memcmp(got, v2, sizeof(v2)),
	      "getxattr a");

	/* A hard limit 4 KiB above the usage: 6 KiB more are refused and
	 * nothing stays charged. */
	struct if_dqblk now = usage(1002), lim;
	memset(&lim, 0, sizeof(lim));
	lim.dqb_bhardlimit = now.dqb_curspace / 1024 + 4;
	lim.dqb_valid = QIF_BLIMITS;
	CHECK(qctl(QCMD_SETQUOTA, 0, 1002, &lim) == 0, "limit user 1002");
	int st = as_user(1002, set_refused, a);
	CHECK(st == 0, "a value past the limit: status %d", st);
	EXPECT_USAGE(1002, now, 0, 0, "a refused value");
	lim.dqb_bhardlimit = 0;
	CHECK(qctl(QCMD_SETQUOTA, 0, 1002, &lim) == 0, "unlimit user 1002");

	/* b's block held only that entry and goes with it; a, deleted with
	 * its value, gives back the value's charge and its own inode. */
	CHECK(removexattr(b, "user.big") == 0, "removexattr b");
	CHECK(bytes_of(b) == 0, "b's blocks after removal: %llu", (unsigned long long)bytes_of(b));
	EXPECT_USAGE(1002, base, c2, 1, "b's value removed");
	CHECK(unlink(a) == 0, "unlink a");
	EXPECT_USAGE(1002, base, 0, (uint64_t)-1, "a deleted");
	CHECK(unlink(b) == 0, "unlink b");

	/* Kept for the image check: c's entry in its inode, d's in its
	 * block, one value; c then goes to user 1003 with its charge. */
	base = usage(1002);
	struct if_dqblk other = usage(1003);
	CHECK(owned_file(c, 1002) == 0 && owned_file(d, 1002) == 0, "files c, d");
	CHECK(setxattr(d, "user.pad", pad, sizeof(pad), 0) == 0, "setxattr d pad");
	CHECK(setxattr(c, "user.big", v1, sizeof(v1), 0) == 0 && setxattr(d, "user.big", v1, sizeof(v1), 0) == 0,
	      "setxattr c, d");
	CHECK(chown(c, 1003, 1003) == 0, "chown c");
	EXPECT_USAGE(1003, other, c1, 2, "c given away");
	EXPECT_USAGE(1002, base, c1 + blk, 2, "d kept");
}

enum { FL_NOATIME = 0x80 };
#define JQUOTA_SAVED "/tmp/zid4-jquota"

static long quota_on(int type, uint32_t fmt, const char *path)
{
	return syscall(SYS_quotactl, QCMD(QCMD_ON, type), dev, fmt, path);
}

/* As a user: a file of 20,000 bytes at the path. */
static int write_20k(const char *path)
{
	static char buf[20000];
	memset(buf, 'j', sizeof(buf));
	int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
	if (fd < 0 || write(fd, buf, sizeof(buf)) != (ssize_t)sizeof(buf))
		return 1;
	return close(fd) ? 1 : 0;
}

/* The usage of users and groups 0, 1000 and 1001, checked against (or
 * saved as) what the previous run left. */
static void jquota_usage(int compare, int types)
{
	static const uint32_t ids[] = {0, 1000, 1001};
	uint64_t now[2][3][2] = {{{0}}}, before[2][3][2] = {{{0}}};
	for (int type = 0; type < 2; type++)
		for (int i = 0; i < 3; i++) {
			if (!(types & (1 << type)))
				continue;
			struct if_dqblk q = get(type, ids[i]);
			now[type][i][0] = q.dqb_curspace;
			now[type][i][1] = q.dqb_curinodes;
			printf("quota: jquota %s %u: %llu bytes, %llu inodes\n", type ? "group" : "user", ids[i],
			       (unsigned long long)q.dqb_curspace, (unsigned long long)q.dqb_curinodes);
		}
	if (compare) {
		FILE *f = fopen(JQUOTA_SAVED, "rb");
		CHECK(f && fread(before, sizeof(before), 1, f) == 1, "read %s", JQUOTA_SAVED);
		if (f)
			fclose(f);
		for (int type = 0; type < 2; type++)
			for (int i = 0; (types & (1 << type)) && i < 3; i++)
				CHECK(now[type][i][0] == before[type][i][0] && now[type][i][1] == before[type][i][1],
				      "%s %u holds %llu bytes, %llu inodes; %llu, %llu before", type ? "group" : "user",
				      ids[i], (unsigned long long)now[type][i][0], (unsigned long long)now[type][i][1],
				      (unsigned long long)before[type][i][0], (unsigned long long)before[type][i][1]);
	}
	mkdir("/tmp", 0777);
	FILE *f = fopen(JQUOTA_SAVED, "wb");
	CHECK(f && fwrite(now, sizeof(now), 1, f) == 1 && fclose(f) == 0, "save %s", JQUOTA_SAVED);
}

static void journalled_files(const char *mnt, const char *stage)
{
	char user_file[256], group_file[256], junk[256], dir[256], a[256], b[256], c[256];
	snprintf(user_file, sizeof(user_file), "%s/aquota.user", mnt);
	snprintf(group_file, sizeof(group_file), "%s/aquota.group", mnt);
	snprintf(junk, sizeof(junk), "%s/junk", mnt);
	snprintf(dir, sizeof(dir), "%s/jq", mnt);
	snprintf(a, sizeof(a), "%s/jq/a", mnt);
	snprintf(b, sizeof(b), "%s/jq/b", mnt);
	snprintf(c, sizeof(c), "%s/jq/c", mnt);
	const int protect = FL_IMMUTABLE | FL_NOATIME;

	if (strcmp(stage, "kept") == 0) {
		jquota_usage(1, 3);
		CHECK(qctl(QCMD_OFF, 0, 0, NULL) == 0, "QUOTAOFF user");
		CHECK((get_flags(user_file) & protect) == 0, "user file flags %#x after quota off", get_flags(user_file));
		struct if_dqblk q;
		errno = 0;
		CHECK(qctl(QCMD_GETQUOTA, 0, 1000, &q) == -1 && errno == ESRCH, "GETQUOTA with user quota off");
		return;
	}
	if (strcmp(stage, "fresh") == 0) {
		struct if_dqblk q;
		errno = 0;
		CHECK(qctl(QCMD_GETQUOTA, 1, 0, &q) == -1 && errno == ESRCH, "a new mount has quotas off");
		CHECK(quota_on(0, 4, user_file) == 0 && quota_on(1, 4, group_file) == 0, "QUOTAON both again");
		CHECK((get_flags(user_file) & protect) == protect, "user file protected again");
		jquota_usage(1, 3);
		return;
	}

	errno = 0;
	CHECK(quota_on(0, 4, junk) == -1 && errno == ENOENT, "QUOTAON of a missing file");
	errno = 0;
	CHECK(quota_on(0, 2, user_file) == -1 && errno == ESRCH, "QUOTAON in an unknown format");
	CHECK(quota_on(0, 4, user_file) == 0, "QUOTAON user");
	errno = 0;
	CHECK(quota_on(0, 4, user_file) == -1 && errno == EBUSY, "QUOTAON of the same file again");
	/* A file that holds no quota header is refused for group quota. Its
	 * data is on disk first: a file offered as a quota file leaves quota
	 * while it is tried, so a reservation it held then would never come
	 * off its owner's record. */
	int fd = open(junk, O_WRONLY | O_CREAT | O_TRUNC, 0600);
	CHECK(fd >= 0 && write(fd, "not a quota file", 16) == 16 && fsync(fd) == 0 && close(fd) == 0, "write junk");
	errno = 0;
	CHECK(quota_on(1, 4, junk) == -1 && errno == EINVAL, "QUOTAON of a file that is no quota file");
	CHECK(unlink(junk) == 0, "unlink junk");
	CHECK(quota_on(1, 4, group_file) == 0, "QUOTAON group");

	uint32_t fmt = 0;
	CHECK(qctl(QCMD_GETFMT, 1, 0, &fmt) == 0 && fmt == 4, "GETFMT %u", fmt);
	struct if_dqinfo info;
	memset(&info, 0, sizeof(info));
	CHECK(qctl(QCMD_GETINFO, 0, 0, &info) == 0 && !(info.dqi_flags & DQF_INFO_SYS_FILE),
	      "GETINFO flags %#x: an ordinary quota file", info.dqi_flags);
	CHECK((get_flags(user_file) & protect) == protect && (get_flags(group_file) & protect) == protect,
	      "quota files protected: %#x, %#x", get_flags(user_file), get_flags(group_file));
	errno = 0;
	CHECK(open(user_file, O_WRONLY) == -1 && errno == EPERM, "a quota file in use refuses writers");

	/* Usage lands on the writers' records. */
	CHECK(mkdir(dir, 0777) == 0 && chmod(dir, 0777) == 0, "mkdir jq");
	int st = as_user(1000, write_20k, a);
	CHECK(st == 0, "user 1000 writes: status %d", st);
	st = as_user(1001, write_20k, c);
	CHECK(st == 0, "user 1001 writes: status %d", st);
	sync();
	uint64_t used = bytes_of(a);
	struct if_dqblk none;
	memset(&none, 0, sizeof(none));
	EXPECT_USAGE(1000, none, used, 1, "user 1000's file");
	EXPECT_USAGE(1001, none, bytes_of(c), 1, "user 1001's file");

	/* A hard limit 16 KiB above that stops the next writer. */
	struct if_dqblk lim;
	memset(&lim, 0, sizeof(lim));
	lim.dqb_bhardlimit = used / 1024 + 16;
	lim.dqb_valid = QIF_BLIMITS;
	CHECK(qctl(QCMD_SETQUOTA, 0, 1000, &lim) == 0, "limit user 1000");
	st = as_user(1000, fill, b);
	CHECK(st == 0, "user 1000 past its limit: status %d", st);
	sync();
	struct if_dqblk got = get(0, 1000);
	CHECK(got.dqb_curspace == used + bytes_of(b) && got.dqb_curspace <= used + 16 * 1024 &&
		      got.dqb_curinodes == 2 && got.dqb_bhardlimit == lim.dqb_bhardlimit,
	      "user 1000 holds %llu bytes, %llu inodes", (unsigned long long)got.dqb_curspace,
	      (unsigned long long)got.dqb_curinodes);
	CHECK(qctl(QCMD_SYNC, 0, 0, NULL) == 0, "SYNC");
	jquota_usage(0, 3);
}

/* The boot-loader swap: user 1234's file of 8 KiB gives its blocks to
 * the boot-loader inode, which is charged to no one, and takes the boot
 * loader's (none, on this image): the user's usage loses the 8 KiB and
 * keeps the inode. */
static void boot_loader_swap(const char *dir)
{
	char path[300];
	static char buf[8192];
	snprintf(path, sizeof(path), "%s/boot", dir);
	int fd = open(path, O_RDWR | O_CREAT | O_TRUNC, 0644);
	CHECK(fd >= 0 && fchown(fd, 1234, 1234) == 0, "boot file");
	if (fd < 0)
		return;
	memset(buf, 'b', sizeof(buf));
	CHECK(write(fd, buf, sizeof(buf)) == (ssize_t)sizeof(buf) && fsync(fd) == 0, "boot file written");
	struct if_dqblk before = get(0, 1234);
	CHECK(before.dqb_curspace >= sizeof(buf) && before.dqb_curinodes == 1, "user 1234 holds %llu bytes",
	      (unsigned long long)before.dqb_curspace);
	struct stat st;
	CHECK(ioctl(fd, 0x6611, 0) == 0, "boot-loader swap: errno %d", errno);
	CHECK(fstat(fd, &st) == 0 && st.st_size == 0 && st.st_blocks == 0, "after the swap %lld bytes in %lld blocks",
	      (long long)st.st_size, (long long)st.st_blocks);
	struct if_dqblk after = get(0, 1234), group = get(1, 1234);
	CHECK(after.dqb_curspace == 0 && after.dqb_curinodes == 1, "user 1234 holds %llu bytes, %llu inodes after the swap",
	      (unsigned long long)after.dqb_curspace, (unsigned long long)after.dqb_curinodes);
	CHECK(group.dqb_curspace == 0 && group.dqb_curinodes == 1, "group 1234 holds %llu bytes after the swap",
	      (unsigned long long)group.dqb_curspace);
	close(fd);
}

int main(int argc, char **argv)
{
	if (argc == 4 && strcmp(argv[1], "quotaon") == 0) {
		char user_file[256], group_file[256];
		dev = argv[2];
		snprintf(user_file, sizeof(user_file), "%s/aquota.user", argv[3]);
		snprintf(group_file, sizeof(group_file), "%s/aquota.group", argv[3]);
		if (quota_on(0, 4, user_file) == 0 && quota_on(1, 4, group_file) == 0)
			return 0;
		perror("zid4-quota: quotaon");
		return 1;
	}
	if (argc == 5 && strcmp(argv[1], "jquota") == 0) {
		dev = argv[2];
		journalled_files(argv[3], argv[4]);
		return check_summary();
	}
	if (argc == 4 && strcmp(argv[1], "project") == 0) {
		if (set_project(argv[2], (uint32_t)strtoul(argv[3], NULL, 10)) == 0)
			return 0;
		perror("zid4-quota: project");
		return 1;
	}
	if (argc != 3) {
		fprintf(stderr, "usage: zid4-quota DEVICE MNT | zid4-quota project DIR ID | zid4-quota quotaon DEVICE MNT\n"
				"       | zid4-quota jquota DEVICE MNT on|kept|fresh\n");
		return 2;
	}
	dev = argv[1];
	const char *mnt = argv[2];
	char dir[256], file[256];
	snprintf(dir, sizeof(dir), "%s/q", mnt);
	snprintf(file, sizeof(file), "%s/q/big", mnt);

	struct if_dqinfo info;
	memset(&info, 0, sizeof(info));
	CHECK(qctl(QCMD_GETINFO, 0, 0, &info) == 0, "GETINFO");
	CHECK(info.dqi_bgrace == 7 * 24 * 3600 && (info.dqi_flags & DQF_INFO_SYS_FILE) && info.dqi_valid == IIF_ALL,
	      "GETINFO grace %llu flags %#x", (unsigned long long)info.dqi_bgrace, info.dqi_flags);
	uint32_t fmt = 0;
	CHECK(qctl(QCMD_GETFMT, 0, 0, &fmt) == 0 && fmt == 4, "GETFMT %u", fmt);
	/* The image's own root directory is charged to user 0. */
	struct if_dqblk root = get(0, 0);
	CHECK(root.dqb_curinodes >= 1 && root.dqb_curspace > 0, "user 0 holds %llu inodes",
	      (unsigned long long)root.dqb_curinodes);
	errno = 0;
	CHECK(syscall(SYS_quotactl, QCMD(QCMD_GETQUOTA, 3), dev, 0, &root) == -1 && errno == EINVAL, "type 3");

	/* Limits of user 1000: 32 KiB soft, 64 KiB hard, 100 inodes. */
	struct if_dqblk lim;
	memset(&lim, 0, sizeof(lim));
	lim.dqb_bsoftlimit = 32;
	lim.dqb_bhardlimit = 64;
	lim.dqb_isoftlimit = 0;
	lim.dqb_ihardlimit = 100;
	lim.dqb_valid = QIF_BLIMITS | QIF_ILIMITS;
	CHECK(qctl(QCMD_SETQUOTA, 0, 1000, &lim) == 0, "SETQUOTA");
	struct if_dqblk got = get(0, 1000);
	CHECK(got.dqb_bhardlimit == 64 && got.dqb_bsoftlimit == 32 && got.dqb_ihardlimit == 100 &&
		      got.dqb_valid == QIF_ALL,
	      "limits read back %llu/%llu", (unsigned long long)got.dqb_bsoftlimit,
	      (unsigned long long)got.dqb_bhardlimit);
	struct if_dqinfo set;
	memset(&set, 0, sizeof(set));
	set.dqi_bgrace = 3600;
	set.dqi_valid = IIF_BGRACE;
	CHECK(qctl(QCMD_SETINFO, 0, 0, &set) == 0, "SETINFO");
	set.dqi_valid = 0x8;
	errno = 0;
	CHECK(qctl(QCMD_SETINFO, 0, 0, &set) == -1 && errno == EINVAL, "SETINFO bad mask");
	CHECK(qctl(QCMD_GETINFO, 0, 0, &info) == 0 && info.dqi_bgrace == 3600, "grace now %llu",
	      (unsigned long long)info.dqi_bgrace);

	/* Root's directory, open to all: user 1000 owns only what it writes. */
	CHECK(mkdir(dir, 0777) == 0 && chmod(dir, 0777) == 0, "mkdir q");
	int st = as_user(1000, fill, file);
	CHECK(st == 0, "user 1000 past its hard limit: status %d", st);
	got = get(0, 1000);
	CHECK(got.dqb_curspace > 0 && got.dqb_curspace <= 64 * 1024 && got.dqb_curinodes == 1,
	      "user 1000 uses %llu bytes, %llu inodes", (unsigned long long)got.dqb_curspace,
	      (unsigned long long)got.dqb_curinodes);
	CHECK(got.dqb_btime != 0, "over the soft limit, a grace period runs");
	st = as_user(1000, peek, NULL);
	CHECK(st == 0, "non-administrator reads: status %d", st);

	/* chown moves the usage, once the data has its blocks. */
	sync();
	got = get(0, 1000);
	uint64_t used = got.dqb_curspace;
	CHECK(chown(file, 1001, 1001) == 0, "chown");
	struct if_dqblk from = get(0, 1000), to = get(0, 1001), gto = get(1, 1001);
	CHECK(from.dqb_curspace == 0 && from.dqb_curinodes == 0, "user 1000 keeps %llu bytes",
	      (unsigned long long)from.dqb_curspace);
	CHECK(to.dqb_curspace == used && to.dqb_curinodes == 1, "user 1001 got %llu of %llu bytes",
	      (unsigned long long)to.dqb_curspace, (unsigned long long)used);
	CHECK(gto.dqb_curspace == used && gto.dqb_curinodes == 1, "group 1001 got %llu bytes",
	      (unsigned long long)gto.dqb_curspace);
	struct if_nextdqblk next;
	memset(&next, 0, sizeof(next));
	CHECK(qctl(QCMD_GETNEXTQUOTA, 0, 1001, &next) == 0 && next.dqb_id == 1001, "GETNEXTQUOTA gave %u",
	      next.dqb_id);

	/* A project: the directory's own usage moves to it, files made in
	 * it belong to it, and its 48 KiB hard limit stops user 1000 (whose
	 * own limit is larger) first. */
	char pdir[256], pfile[256];
	snprintf(pdir, sizeof(pdir), "%s/p", mnt);
	snprintf(pfile, sizeof(pfile), "%s/p/f", mnt);
	CHECK(mkdir(pdir, 0777) == 0 && chmod(pdir, 0777) == 0, "mkdir p");
	struct stat ps;
	CHECK(stat(pdir, &ps) == 0, "stat p");
	struct if_dqblk p0 = get(2, 0);
	CHECK(set_project(pdir, 42) == 0, "project 42 on p");
	struct if_dqblk p42 = get(2, 42), p0after = get(2, 0);
	CHECK(p42.dqb_curinodes == 1 && p42.dqb_curspace == (uint64_t)ps.st_blocks * 512,
	      "project 42 holds %llu inodes, %llu bytes", (unsigned long long)p42.dqb_curinodes,
	      (unsigned long long)p42.dqb_curspace);
	CHECK(p0after.dqb_curinodes + 1 == p0.dqb_curinodes && p0after.dqb_curspace + p42.dqb_curspace == p0.dqb_curspace,
	      "project 0 kept %llu inodes", (unsigned long long)p0after.dqb_curinodes);
	memset(&lim, 0, sizeof(lim));
	lim.dqb_bhardlimit = 48;
	lim.dqb_valid = QIF_BLIMITS;
	CHECK(qctl(QCMD_SETQUOTA, 2, 42, &lim) == 0, "SETQUOTA project 42");
	st = as_user(1000, fill, pfile);
	CHECK(st == 0, "user 1000 past project 42's limit: status %d", st);
	p42 = get(2, 42);
	got = get(0, 1000);
	CHECK(p42.dqb_curinodes == 2 && p42.dqb_curspace <= 48 * 1024 && p42.dqb_curspace > ps.st_blocks * 512,
	      "project 42 holds %llu inodes, %llu bytes", (unsigned long long)p42.dqb_curinodes,
	      (unsigned long long)p42.dqb_curspace);
	CHECK(got.dqb_curspace + ps.st_blocks * 512 == p42.dqb_curspace && got.dqb_curinodes == 1,
	      "user 1000 holds %llu bytes of the project's", (unsigned long long)got.dqb_curspace);
	/* Inside the project's directory its limit is the size of the disk. */
	struct statfs sf;
	CHECK(statfs(pdir, &sf) == 0 && (uint64_t)sf.f_blocks * sf.f_bsize == 48 * 1024 &&
		      (uint64_t)sf.f_bfree * sf.f_bsize == 48 * 1024 - p42.dqb_curspace &&
		      sf.f_bavail == sf.f_bfree,
	      "statfs in p: %llu blocks, %llu free", (unsigned long long)sf.f_blocks, (unsigned long long)sf.f_bfree);
	CHECK(statfs(mnt, &sf) == 0 && (uint64_t)sf.f_blocks * sf.f_bsize > 1024 * 1024, "statfs of the root: %llu blocks",
	      (unsigned long long)sf.f_blocks);

	attribute_inodes(dir);
	boot_loader_swap(dir);

	CHECK(qctl(QCMD_SYNC, 0, 0, NULL) == 0, "SYNC");
	CHECK(syscall(SYS_quotactl, QCMD(QCMD_SYNC, 0), NULL, 0, NULL) == 0, "SYNC of every file system");

	report(0, "user");
	report(1, "group");
	report(2, "project");
	return check_summary();
}
