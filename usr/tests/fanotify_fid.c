/* fanotify groups that report file identifiers on tmpfs: every reporting
 * mode's information records compared byte for byte with records built
 * here from statfs and name_to_handle_at; renames seen from one or both
 * directories; the directory itself named "."; pid descriptors of live
 * and reaped processes; groups made without privilege (inode marks only,
 * no descriptors, foreign pids hidden, the group and mark limits); and
 * the calls' refusals. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <uapi/korvu/fanotify.h>
#include <uapi/korvu/fhandle.h>

#include "utest.h"

#define TOP "/tmp/fanf"
#define D TOP "/d"
#define E TOP "/e"
#define F D "/file"

static int fan_init(unsigned int flags, unsigned int event_f_flags)
{
	return (int)syscall(SYS_fanotify_init, flags, event_f_flags);
}

static int fan_mark(int fd, unsigned int flags, uint64_t mask, int dfd, const char *path)
{
	return (int)syscall(SYS_fanotify_mark, fd, flags, mask, dfd, path);
}

static int child_status(pid_t pid)
{
	int status;

	if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
		return -1;
	return WEXITSTATUS(status);
}

static void touch(const char *path)
{
	int f = open(path, O_WRONLY | O_CREAT, 0644);
	CHECK(f >= 0);
	close(f);
}

static void write_file(const char *path, const char *value)
{
	int f = open(path, O_WRONLY | O_TRUNC);
	CHECK(f >= 0);
	CHECK_EQ(write(f, value, strlen(value)), (long)strlen(value));
	close(f);
}

/* One expected information record: an identifier of the object at path
 * (with name), or a pid descriptor. */
struct rec {
	int type;
	const char *path;
	const char *name;
};

/* Builds the identifier record the way a reader is promised it. */
static size_t build_fid_record(unsigned char *out, const struct rec *r)
{
	struct {
		struct file_handle fh;
		unsigned char bytes[MAX_HANDLE_SZ];
	} h;
	struct statfs st;
	int mnt;

	h.fh.handle_bytes = MAX_HANDLE_SZ;
	CHECK_EQ(syscall(SYS_name_to_handle_at, AT_FDCWD, r->path, &h.fh, &mnt, AT_FH_FID), 0);
	CHECK_EQ(statfs(r->path, &st), 0);
	size_t name_len = r->name ? strlen(r->name) + 1 : 0;
	size_t len = (sizeof(struct fanotify_event_info_fid) + sizeof(struct file_handle) + h.fh.handle_bytes + name_len +
		      3) & ~(size_t)3;
	memset(out, 0, len);
	struct fanotify_event_info_fid *info = (struct fanotify_event_info_fid *)out;
	info->hdr.info_type = (uint8_t)r->type;
	info->hdr.len = (uint16_t)len;
	memcpy(&info->fsid, &st.f_fsid, sizeof(info->fsid));
	memcpy(info->handle, &h, sizeof(struct file_handle) + h.fh.handle_bytes);
	if (name_len)
		memcpy(info->handle + sizeof(struct file_handle) + h.fh.handle_bytes, r->name, name_len);
	return len;
}

/* Reads one event and compares it with mask, pid and the records. */
static void expect_event(int fan, uint64_t mask, pid_t pid, const struct rec *recs, int n)
{
	unsigned char buf[1024], want[1024];
	size_t len = 0;

	for (int i = 0; i < n; i++)
		len += build_fid_record(want + len, &recs[i]);
	/* Room for this event alone: a longer one fails the read. */
	ssize_t got = read(fan, buf, sizeof(struct fanotify_event_metadata) + len);
	CHECK_EQ(got, (long)(sizeof(struct fanotify_event_metadata) + len));
	if (got < (ssize_t)sizeof(struct fanotify_event_metadata))
		return;
	struct fanotify_event_metadata *md = (struct fanotify_event_metadata *)buf;
	CHECK_EQ(md->event_len, (uint32_t)got);
	CHECK_EQ(md->vers, FANOTIFY_METADATA_VERSION);
	CHECK_EQ(md->reserved, 0);
	CHECK_EQ(md->metadata_len, sizeof(*md));
	CHECK_EQ(md->mask, mask);
	CHECK_EQ(md->fd, FAN_NOFD);
	CHECK_EQ(md->pid, pid);
	if (got == (ssize_t)(sizeof(*md) + len))
		CHECK(memcmp(buf + sizeof(*md), want, len) == 0);
}

static void expect_none(int fan)
{
	char buf[256];
	CHECK_ERR(read(fan, buf, sizeof(buf)), EAGAIN);
}

/* Every reporting mode, one event each, against the records built
 * here. */
static void test_records(void)
{
	pid_t me = getpid();

	/* object identifiers: two writes merge; the byte count matches */
	int fan = fan_init(FAN_REPORT_FID | FAN_NONBLOCK, O_RDONLY);
	CHECK(fan >= 0);
	CHECK_EQ(fan_mark(fan, FAN_MARK_ADD, FAN_MODIFY, AT_FDCWD, F), 0);
	write_file(F, "one");
	write_file(F, "two");
	int pending = 0;
	CHECK_EQ(ioctl(fan, FIONREAD, &pending), 0);
	CHECK_EQ(pending, 24 + 32);
	/* a buffer short of the whole event takes nothing */
	char small[40];
	CHECK_ERR(read(fan, small, sizeof(small)), EINVAL);
	expect_event(fan, FAN_MODIFY, me, (struct rec[]){{FAN_EVENT_INFO_TYPE_FID, F, NULL}}, 1);
	expect_none(fan);
	close(fan);

	/* directory identifiers only */
	fan = fan_init(FAN_REPORT_DIR_FID | FAN_NONBLOCK, O_RDONLY);
	CHECK_EQ(fan_mark(fan, FAN_MARK_ADD, FAN_CREATE, AT_FDCWD, D), 0);
	touch(D "/new1");
	expect_event(fan, FAN_CREATE, me, (struct rec[]){{FAN_EVENT_INFO_TYPE_DFID, D, NULL}}, 1);
	close(fan);

	/* directory and name; a file and a directory created apart */
	fan = fan_init(FAN_REPORT_DIR_FID | FAN_REPORT_NAME | FAN_NONBLOCK, O_RDONLY);
	CHECK_EQ(fan_mark(fan, FAN_MARK_ADD, FAN_CREATE | FAN_ONDIR, AT_FDCWD, D), 0);
	touch(D "/abc");
	CHECK_EQ(mkdir(D "/sub", 0755), 0);
	expect_event(fan, FAN_CREATE, me, (struct rec[]){{FAN_EVENT_INFO_TYPE_DFID_NAME, D, "abc"}}, 1);
	expect_event(fan, FAN_CREATE | FAN_ONDIR, me, (struct rec[]){{FAN_EVENT_INFO_TYPE_DFID_NAME, D, "sub"}}, 1);
	/* an event on the directory itself is named "." */
	CHECK_EQ(fan_mark(fan, FAN_MARK_ADD, FAN_ATTRIB | FAN_ONDIR, AT_FDCWD, D), 0);
	CHECK_EQ(chmod(D, 0755), 0);
	expect_event(fan, FAN_ATTRIB | FAN_ONDIR, me, (struct rec[]){{FAN_EVENT_INFO_TYPE_DFID_NAME, D, "."}}, 1);
	close(fan);

	/* directory, name and the child, for a child's event on its parent */
	fan = fan_init(FAN_REPORT_FID | FAN_REPORT_DIR_FID | FAN_REPORT_NAME | FAN_NONBLOCK, O_RDONLY);
	CHECK_EQ(fan_mark(fan, FAN_MARK_ADD, FAN_MODIFY | FAN_EVENT_ON_CHILD, AT_FDCWD, D), 0);
	write_file(F, "three");
	expect_event(fan, FAN_MODIFY, me,
		     (struct rec[]){{FAN_EVENT_INFO_TYPE_DFID_NAME, D, "file"}, {FAN_EVENT_INFO_TYPE_FID, F, NULL}}, 2);
	close(fan);

	/* and the target of an entry event */
	fan = fan_init(FAN_REPORT_FID | FAN_REPORT_DIR_FID | FAN_REPORT_NAME | FAN_REPORT_TARGET_FID | FAN_NONBLOCK,
		       O_RDONLY);
	CHECK_EQ(fan_mark(fan, FAN_MARK_ADD, FAN_CREATE, AT_FDCWD, D), 0);
	touch(D "/tgt");
	expect_event(fan, FAN_CREATE, me,
		     (struct rec[]){{FAN_EVENT_INFO_TYPE_DFID_NAME, D, "tgt"}, {FAN_EVENT_INFO_TYPE_FID, D "/tgt", NULL}},
		     2);
	/* entry events on a file's own mark mean nothing for this group */
	CHECK_ERR(fan_mark(fan, FAN_MARK_ADD, FAN_CREATE, AT_FDCWD, F), ENOTDIR);
	close(fan);
}

static void test_rename(void)
{
	pid_t me = getpid();
	int fan = fan_init(FAN_REPORT_DFID_NAME | FAN_NONBLOCK, O_RDONLY);

	CHECK(fan >= 0);
	touch(D "/mv");
	/* watched on the new directory only: the new side alone */
	CHECK_EQ(fan_mark(fan, FAN_MARK_ADD, FAN_RENAME, AT_FDCWD, E), 0);
	CHECK_EQ(rename(D "/mv", E "/xyz"), 0);
	expect_event(fan, FAN_RENAME, me, (struct rec[]){{FAN_EVENT_INFO_TYPE_NEW_DFID_NAME, E, "xyz"}}, 1);
	expect_none(fan);
	/* on both: the old directory and name, then the new */
	CHECK_EQ(fan_mark(fan, FAN_MARK_ADD, FAN_RENAME, AT_FDCWD, D), 0);
	CHECK_EQ(rename(E "/xyz", D "/back"), 0);
	expect_event(fan, FAN_RENAME, me,
		     (struct rec[]){{FAN_EVENT_INFO_TYPE_OLD_DFID_NAME, E, "xyz"},
				    {FAN_EVENT_INFO_TYPE_NEW_DFID_NAME, D, "back"}},
		     2);
	close(fan);
}

/* Reads one event of a pid-descriptor group; returns its pidfd. */
static int read_pidfd_event(int fan)
{
	unsigned char buf[256];
	ssize_t n = read(fan, buf, sizeof(buf));
	struct fanotify_event_metadata *md = (struct fanotify_event_metadata *)buf;
	struct fanotify_event_info_pidfd *info = (struct fanotify_event_info_pidfd *)(buf + sizeof(*md));

	CHECK_EQ(n, (long)(sizeof(*md) + sizeof(*info)));
	if (n != (ssize_t)(sizeof(*md) + sizeof(*info)))
		return -100;
	CHECK_EQ(md->event_len, (uint32_t)n);
	CHECK_EQ(info->hdr.info_type, FAN_EVENT_INFO_TYPE_PIDFD);
	CHECK_EQ(info->hdr.pad, 0);
	CHECK_EQ(info->hdr.len, sizeof(*info));
	if (md->fd >= 0)
		close(md->fd);
	return info->pidfd;
}

static void test_pidfd(void)
{
	int fan = fan_init(FAN_REPORT_PIDFD | FAN_NONBLOCK, O_RDONLY);
	int go[2];

	CHECK(fan >= 0);
	CHECK_EQ(fan_mark(fan, FAN_MARK_ADD, FAN_OPEN, AT_FDCWD, F), 0);
	CHECK_EQ(pipe(go), 0);
	/* a live process: a descriptor of it */
	pid_t child = fork();
	if (child == 0) {
		close(fan);
		close(go[1]);
		close(open(F, O_RDONLY));
		char c;
		_exit(read(go[0], &c, 1) == 0 ? 0 : 1);
	}
	close(go[0]);
	struct pollfd p = {.fd = fan, .events = POLLIN};
	CHECK_EQ(poll(&p, 1, 10000), 1);
	int pidfd = read_pidfd_event(fan);
	CHECK(pidfd >= 0);
	if (pidfd >= 0) {
		char path[64], text[512] = "", want[32];
		snprintf(path, sizeof(path), "/proc/self/fdinfo/%d", pidfd);
		int f = open(path, O_RDONLY);
		CHECK(f >= 0);
		if (f >= 0) {
			CHECK(read(f, text, sizeof(text) - 1) > 0);
			close(f);
		}
		snprintf(want, sizeof(want), "Pid:\t%d\n", child);
		CHECK(strstr(text, want) != NULL);
		close(pidfd);
	}
	close(go[1]);
	CHECK_EQ(child_status(child), 0);

	/* a process gone before the read: none, or why with error reports */
	for (int with_errors = 0; with_errors < 2; with_errors++) {
		int g = fan_init(FAN_REPORT_PIDFD | FAN_NONBLOCK | (with_errors ? FAN_REPORT_FD_ERROR : 0), O_RDONLY);
		CHECK_EQ(fan_mark(g, FAN_MARK_ADD, FAN_OPEN, AT_FDCWD, F), 0);
		child = fork();
		if (child == 0) {
			close(open(F, O_RDONLY));
			_exit(0);
		}
		CHECK_EQ(child_status(child), 0);
		CHECK_EQ(read_pidfd_event(g), with_errors ? -ESRCH : FAN_NOPIDFD);
		close(g);
	}
	close(fan);
}

/* Sets a limit; old gets its value before. */
static void set_sysctl(const char *name, const char *value, char *old, size_t old_size)
{
	char path[128];
	snprintf(path, sizeof(path), "/proc/sys/fs/fanotify/%s", name);
	if (old) {
		int f = open(path, O_RDONLY);
		CHECK(f >= 0);
		ssize_t n = f >= 0 ? read(f, old, old_size - 1) : -1;
		CHECK(n > 0);
		old[n > 0 ? n : 0] = 0;
		close(f);
	}
	write_file(path, value);
}

/* A group made without privilege, in a child running as nobody. */
static void test_unprivileged(void)
{
	int to_child[2], to_parent[2];
	char c = 0;

	touch(TOP "/u1");
	touch(TOP "/u2");
	touch(TOP "/u3");
	char groups[32], marks[32];
	set_sysctl("max_user_groups", "2", groups, sizeof(groups));
	set_sysctl("max_user_marks", "2", marks, sizeof(marks));
	CHECK_EQ(pipe(to_child), 0);
	CHECK_EQ(pipe(to_parent), 0);
	pid_t child = fork();
	if (child == 0) {
		utest_failures = 0; /* the child's status counts its own */
		close(to_child[1]);
		close(to_parent[0]);
		if (setgid(65534) || setuid(65534))
			_exit(100);
		/* privileged flags, and groups of descriptors, are refused */
		CHECK_ERR(fan_init(FAN_REPORT_FID | FAN_UNLIMITED_QUEUE, O_RDONLY), EPERM);
		CHECK_ERR(fan_init(FAN_REPORT_FID | FAN_REPORT_TID, O_RDONLY), EPERM);
		CHECK_ERR(fan_init(FAN_CLASS_NOTIF, O_RDONLY), EPERM);
		int fan = fan_init(FAN_REPORT_FID | FAN_NONBLOCK, O_RDONLY);
		CHECK(fan >= 0);
		int second = fan_init(FAN_REPORT_DIR_FID, O_RDONLY);
		CHECK(second >= 0);
		CHECK_ERR(fan_init(FAN_REPORT_FID, O_RDONLY), EMFILE);
		close(second);
		CHECK_ERR(fan_mark(fan, FAN_MARK_ADD | FAN_MARK_MOUNT, FAN_OPEN, AT_FDCWD, TOP), EPERM);
		CHECK_ERR(fan_mark(fan, FAN_MARK_ADD | FAN_MARK_FILESYSTEM, FAN_OPEN, AT_FDCWD, TOP), EPERM);
		CHECK_EQ(fan_mark(fan, FAN_MARK_ADD, FAN_OPEN, AT_FDCWD, TOP "/u1"), 0);
		CHECK_EQ(fan_mark(fan, FAN_MARK_ADD, FAN_OPEN, AT_FDCWD, TOP "/u2"), 0);
		CHECK_ERR(fan_mark(fan, FAN_MARK_ADD, FAN_OPEN, AT_FDCWD, TOP "/u3"), ENOSPC);
		/* its own open shows its pid; another process's shows 0 */
		close(open(TOP "/u1", O_RDONLY));
		expect_event(fan, FAN_OPEN, getpid(), (struct rec[]){{FAN_EVENT_INFO_TYPE_FID, TOP "/u1", NULL}}, 1);
		CHECK_EQ(write(to_parent[1], &c, 1), 1);
		CHECK_EQ(read(to_child[0], &c, 1), 1);
		expect_event(fan, FAN_OPEN, 0, (struct rec[]){{FAN_EVENT_INFO_TYPE_FID, TOP "/u2", NULL}}, 1);
		close(fan);
		_exit(utest_result());
	}
	close(to_child[0]);
	close(to_parent[1]);
	if (read(to_parent[0], &c, 1) == 1) {
		close(open(TOP "/u2", O_RDONLY));
		CHECK_EQ(write(to_child[1], &c, 1), 1);
	}
	CHECK_EQ(child_status(child), 0);
	close(to_child[1]);
	close(to_parent[0]);
	set_sysctl("max_user_groups", groups, NULL, 0);
	set_sysctl("max_user_marks", marks, NULL, 0);
}

static void test_refusals(void)
{
	static const struct {
		unsigned int flags;
		int err;
	} inits[] = {
		{FAN_REPORT_NAME, EINVAL},					      /* name without directory */
		{FAN_REPORT_DFID_NAME | FAN_REPORT_TARGET_FID, EINVAL},	      /* target without object */
		{FAN_REPORT_FID | FAN_CLASS_CONTENT, EINVAL},			      /* identifiers and content */
		{FAN_REPORT_PIDFD | FAN_REPORT_TID, EINVAL},
	};
	for (unsigned int i = 0; i < sizeof(inits) / sizeof(inits[0]); i++)
		CHECK_ERR(fan_init(inits[i].flags, O_RDONLY), inits[i].err);

	int fd_group = fan_init(FAN_CLASS_NOTIF, O_RDONLY);
	int fid = fan_init(FAN_REPORT_FID, O_RDONLY);
	int dfid = fan_init(FAN_REPORT_DIR_FID, O_RDONLY);
	static const struct {
		int which; /* 0 descriptors, 1 object ids, 2 directory ids */
		unsigned int flags;
		uint64_t mask;
		const char *path;
		int err;
	} marks[] = {
		{0, FAN_MARK_ADD, FAN_CREATE, D, EINVAL},		      /* no descriptor for an entry */
		{1, FAN_MARK_ADD | FAN_MARK_MOUNT, FAN_CREATE, TOP, EINVAL}, /* a mount cannot filter it */
		{2, FAN_MARK_ADD, FAN_RENAME, D, EINVAL},		      /* a rename needs names */
		{1, FAN_MARK_ADD, FAN_FS_ERROR, TOP, EINVAL},		      /* errors: whole file systems */
		{1, FAN_MARK_ADD | FAN_MARK_FILESYSTEM, FAN_OPEN, "/proc", EOPNOTSUPP}, /* no file handles */
	};
	int groups[] = {fd_group, fid, dfid};
	for (unsigned int i = 0; i < sizeof(marks) / sizeof(marks[0]); i++)
		CHECK_ERR(fan_mark(groups[marks[i].which], marks[i].flags, marks[i].mask, AT_FDCWD, marks[i].path),
			  marks[i].err);
	/* a whole file system, with identifiers: accepted and heard */
	CHECK_EQ(fan_mark(fid, FAN_MARK_ADD | FAN_MARK_FILESYSTEM, FAN_FS_ERROR | FAN_CREATE, AT_FDCWD, TOP), 0);
	close(fd_group);
	close(fid);
	close(dfid);
}

int main(void)
{
	utest_need_proc();
	mkdir(TOP, 0755);
	CHECK_EQ(mount("tmpfs", TOP, "tmpfs", 0, "mode=0755"), 0);
	CHECK_EQ(mkdir(D, 0755), 0);
	CHECK_EQ(mkdir(E, 0755), 0);
	touch(F);
	test_records();
	test_rename();
	test_pidfd();
	test_unprivileged();
	test_refusals();
	CHECK_EQ(umount2(TOP, MNT_DETACH), 0);
	return utest_result();
}
