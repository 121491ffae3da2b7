/* inotify on tmpfs: the records a directory watch and a file watch read
 * for create, modify, close, rename (one cookie for both halves, also
 * across directories), delete and watch removal; name padding; merging of
 * equal records; one-shot watches; the queue limit's single overflow
 * record; the watch limit; and the calls' errors. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <poll.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <uapi/korvu/inotify.h>

#include "utest.h"

static const char *dir = "/tmp/inotify_t";

static int in_init(int flags) { return (int)syscall(SYS_inotify_init1, flags); }

static int in_add(int fd, const char *path, uint32_t mask)
{
	return (int)syscall(SYS_inotify_add_watch, fd, path, mask);
}

static int in_rm(int fd, int wd) { return (int)syscall(SYS_inotify_rm_watch, fd, wd); }

struct rec {
	int wd;
	uint32_t mask, cookie, len;
	char name[64];
};

/* Reads what is queued (the instance is non-blocking) into recs. */
static int read_recs(int fd, struct rec *recs, int max)
{
	char buf[4096] __attribute__((aligned(8)));
	int n = 0;
	ssize_t len = read(fd, buf, sizeof(buf));

	for (ssize_t off = 0; len > 0 && off < len && n < max;) {
		struct inotify_event *ev = (struct inotify_event *)(buf + off);
		recs[n].wd = ev->wd;
		recs[n].mask = ev->mask;
		recs[n].cookie = ev->cookie;
		recs[n].len = ev->len;
		snprintf(recs[n].name, sizeof(recs[n].name), "%s", ev->len ? ev->name : "");
		off += (ssize_t)sizeof(*ev) + ev->len;
		n++;
	}
	return n;
}

static int write_sysctl(const char *path, long value)
{
	char buf[32];
	int fd = open(path, O_WRONLY);
	int len = snprintf(buf, sizeof(buf), "%ld\n", value);
	int ok = fd >= 0 && write(fd, buf, (size_t)len) == len;

	if (fd >= 0)
		close(fd);
	return ok ? 0 : -1;
}

static long read_sysctl(const char *path)
{
	char buf[32] = "";
	int fd = open(path, O_RDONLY);

	if (fd < 0)
		return -1;
	if (read(fd, buf, sizeof(buf) - 1) <= 0)
		buf[0] = 0;
	close(fd);
	return atol(buf);
}

static void put(const char *name, const char *data)
{
	char path[128];

	snprintf(path, sizeof(path), "%s/%s", dir, name);
	int fd = open(path, O_WRONLY | O_CREAT, 0644);
	CHECK(fd >= 0);
	if (data)
		CHECK_EQ(write(fd, data, strlen(data)), (long)strlen(data));
	close(fd);
}

static void test_directory_watch(void)
{
	struct rec r[16];
	int fd = in_init(IN_NONBLOCK | IN_CLOEXEC);
	int wd = in_add(fd, dir, IN_ALL_EVENTS & ~(IN_OPEN | IN_ACCESS | IN_CLOSE_NOWRITE));

	CHECK(fd >= 0);
	CHECK(wd > 0);

	/* create, modify (two writes fold into one record), close */
	int f = open("/tmp/inotify_t/abcde", O_WRONLY | O_CREAT, 0644);
	CHECK_EQ(write(f, "x", 1), 1);
	CHECK_EQ(write(f, "y", 1), 1);
	close(f);
	int n = read_recs(fd, r, 16);
	CHECK_EQ(n, 3);
	CHECK_EQ(r[0].mask, IN_CREATE);
	CHECK(!strcmp(r[0].name, "abcde"));
	CHECK_EQ(r[0].len, 16); /* 5 bytes, zero padded to one record */
	CHECK_EQ(r[0].wd, wd);
	CHECK_EQ(r[1].mask, IN_MODIFY);
	CHECK_EQ(r[2].mask, IN_CLOSE_WRITE);
	CHECK(!strcmp(r[2].name, "abcde"));

	/* rename within the directory: both halves, one cookie */
	CHECK_EQ(rename("/tmp/inotify_t/abcde", "/tmp/inotify_t/0123456789abcdef"), 0);
	n = read_recs(fd, r, 16);
	CHECK_EQ(n, 2);
	CHECK_EQ(r[0].mask, IN_MOVED_FROM);
	CHECK_EQ(r[1].mask, IN_MOVED_TO);
	CHECK(r[0].cookie != 0);
	CHECK_EQ(r[0].cookie, r[1].cookie);
	CHECK(!strcmp(r[1].name, "0123456789abcdef"));
	CHECK_EQ(r[1].len, 32); /* 16 bytes need a second record's room */

	/* a subdirectory is reported as one */
	CHECK_EQ(mkdir("/tmp/inotify_t/sub", 0755), 0);
	n = read_recs(fd, r, 16);
	CHECK_EQ(n, 1);
	CHECK_EQ(r[0].mask, IN_CREATE | IN_ISDIR);

	/* delete */
	CHECK_EQ(unlink("/tmp/inotify_t/0123456789abcdef"), 0);
	n = read_recs(fd, r, 16);
	CHECK_EQ(n, 1);
	CHECK_EQ(r[0].mask, IN_DELETE);

	/* the byte count of what is queued: one bare record and one of
	 * name length 16 */
	put("q", NULL);
	CHECK_EQ(read_recs(fd, r, 16), 2); /* create, close */
	int wd_sub = in_add(fd, "/tmp/inotify_t/sub", IN_ATTRIB);
	CHECK_EQ(chmod("/tmp/inotify_t/sub", 0700), 0);
	int queued = -1;
	CHECK_EQ(ioctl(fd, FIONREAD, &queued), 0);
	CHECK_EQ(queued, 48); /* attrib on sub (bare) + attrib on "sub" in dir */
	CHECK_EQ(read_recs(fd, r, 16), 2);

	/* removing a watch queues an ignored record */
	CHECK_EQ(in_rm(fd, wd_sub), 0);
	n = read_recs(fd, r, 16);
	CHECK_EQ(n, 1);
	CHECK_EQ(r[0].wd, wd_sub);
	CHECK_EQ(r[0].mask, IN_IGNORED);
	CHECK_ERR(in_rm(fd, wd_sub), EINVAL);

	CHECK_EQ(rmdir("/tmp/inotify_t/sub"), 0);
	CHECK_EQ(unlink("/tmp/inotify_t/q"), 0);
	close(fd);
}

static void test_file_watch(void)
{
	struct rec r[16];
	int fd = in_init(IN_NONBLOCK);

	put("victim", "data");
	int wd = in_add(fd, "/tmp/inotify_t/victim", IN_ALL_EVENTS);
	CHECK(wd > 0);
	/* the same inode again: the same watch, its mask replaced */
	CHECK_EQ(in_add(fd, "/tmp/inotify_t/victim", IN_DELETE_SELF | IN_ATTRIB), wd);
	CHECK_ERR(in_add(fd, "/tmp/inotify_t/victim", IN_MODIFY | IN_MASK_CREATE), EEXIST);
	/* an extended attribute is an attribute change */
	CHECK_EQ(setxattr("/tmp/inotify_t/victim", "user.k", "v", 1, 0), 0);
	int n = read_recs(fd, r, 16);
	CHECK_EQ(n, 1);
	CHECK_EQ(r[0].mask, IN_ATTRIB);
	CHECK_EQ(unlink("/tmp/inotify_t/victim"), 0);
	n = read_recs(fd, r, 16);
	CHECK_EQ(n, 3);
	CHECK_EQ(r[0].mask, IN_ATTRIB); /* the link count */
	CHECK_EQ(r[1].mask, IN_DELETE_SELF);
	CHECK_EQ(r[2].mask, IN_IGNORED);
	for (int i = 0; i < n; i++)
		CHECK_EQ(r[i].wd, wd);
	close(fd);
}

static void test_oneshot_and_moves(void)
{
	struct rec r[16];
	int fd = in_init(IN_NONBLOCK);

	CHECK_EQ(mkdir("/tmp/inotify_t/a", 0755), 0);
	CHECK_EQ(mkdir("/tmp/inotify_t/b", 0755), 0);
	int wa = in_add(fd, "/tmp/inotify_t/a", IN_MOVE | IN_MOVE_SELF);
	int wb = in_add(fd, "/tmp/inotify_t/b", IN_MOVE | IN_CREATE | IN_ONESHOT);
	put("a/f", NULL);
	CHECK_EQ(rename("/tmp/inotify_t/a/f", "/tmp/inotify_t/b/f"), 0);
	int n = read_recs(fd, r, 16);
	CHECK_EQ(n, 3);
	CHECK_EQ(r[0].wd, wa);
	CHECK_EQ(r[0].mask, IN_MOVED_FROM);
	CHECK_EQ(r[1].wd, wb);
	CHECK_EQ(r[1].mask, IN_MOVED_TO);
	CHECK(r[0].cookie != 0 && r[0].cookie == r[1].cookie);
	/* one-shot: its one event, then it is gone */
	CHECK_EQ(r[2].wd, wb);
	CHECK_EQ(r[2].mask, IN_IGNORED);
	put("b/g", NULL);
	CHECK_EQ(read_recs(fd, r, 16), 0);

	/* a watched directory moved: move-self, never with is-directory */
	CHECK_EQ(rename("/tmp/inotify_t/a", "/tmp/inotify_t/c"), 0);
	n = read_recs(fd, r, 16);
	CHECK_EQ(n, 1);
	CHECK_EQ(r[0].mask, IN_MOVE_SELF);
	close(fd);
	CHECK_EQ(unlink("/tmp/inotify_t/b/f"), 0);
	CHECK_EQ(unlink("/tmp/inotify_t/b/g"), 0);
	CHECK_EQ(rmdir("/tmp/inotify_t/b"), 0);
	CHECK_EQ(rmdir("/tmp/inotify_t/c"), 0);
}

static void test_overflow(void)
{
	const char *knob = "/proc/sys/fs/inotify/max_queued_events";
	long saved = read_sysctl(knob);
	struct rec r[16];

	CHECK_EQ(saved, 16384);
	CHECK_EQ(write_sysctl(knob, 4), 0);
	int fd = in_init(IN_NONBLOCK);
	CHECK_EQ(write_sysctl(knob, saved), 0);
	CHECK(in_add(fd, dir, IN_CREATE) > 0);
	for (int i = 0; i < 8; i++) {
		char name[8];
		snprintf(name, sizeof(name), "o%d", i);
		put(name, NULL);
	}
	int n = read_recs(fd, r, 16);
	CHECK_EQ(n, 5);
	CHECK_EQ(r[3].mask, IN_CREATE);
	CHECK(!strcmp(r[3].name, "o3"));
	CHECK_EQ(r[4].wd, -1);
	CHECK_EQ(r[4].mask, IN_Q_OVERFLOW);
	CHECK_EQ(r[4].len, 0);
	/* read, it may come again */
	put("o0", NULL);
	put("o1", NULL);
	close(fd);
	for (int i = 0; i < 8; i++) {
		char name[64];
		snprintf(name, sizeof(name), "%s/o%d", dir, i);
		unlink(name);
	}
}

static void test_watch_limit(void)
{
	const char *knob = "/proc/sys/fs/inotify/max_user_watches";
	long saved = read_sysctl(knob);
	int fd = in_init(0);

	CHECK(saved >= 8192);
	CHECK_EQ(write_sysctl(knob, 2), 0);
	put("w1", NULL);
	put("w2", NULL);
	put("w3", NULL);
	int w1 = in_add(fd, "/tmp/inotify_t/w1", IN_MODIFY);
	CHECK(w1 > 0);
	CHECK(in_add(fd, "/tmp/inotify_t/w2", IN_MODIFY) > 0);
	CHECK_ERR(in_add(fd, "/tmp/inotify_t/w3", IN_MODIFY), ENOSPC);
	/* a removed watch gives its charge back */
	CHECK_EQ(in_rm(fd, w1), 0);
	CHECK(in_add(fd, "/tmp/inotify_t/w3", IN_MODIFY) > 0);
	CHECK_EQ(write_sysctl(knob, saved), 0);
	close(fd);
	unlink("/tmp/inotify_t/w1");
	unlink("/tmp/inotify_t/w2");
	unlink("/tmp/inotify_t/w3");
}

static void test_errors(void)
{
	int fd = in_init(IN_NONBLOCK);
	char small[8];
	struct pollfd p = {.fd = fd, .events = POLLIN};

	CHECK_ERR(in_init(O_RDWR), EINVAL);
	CHECK_ERR(in_add(fd, dir, 0), EINVAL);
	CHECK_ERR(in_add(fd, dir, IN_MODIFY | 0x00001000), EINVAL);
	CHECK_ERR(in_add(fd, dir, IN_MODIFY | IN_MASK_ADD | IN_MASK_CREATE), EINVAL);
	CHECK_ERR(in_add(0, dir, IN_MODIFY), EINVAL); /* not an instance */
	CHECK_ERR(in_add(1000, dir, IN_MODIFY), EBADF);
	CHECK_ERR(in_add(fd, "/tmp/inotify_t/none", IN_MODIFY), ENOENT);
	put("plain", NULL);
	CHECK_ERR(in_add(fd, "/tmp/inotify_t/plain", IN_MODIFY | IN_ONLYDIR), ENOTDIR);
	CHECK_ERR(read(fd, small, sizeof(small)), EAGAIN);
	CHECK_EQ(poll(&p, 1, 0), 0);
	CHECK(in_add(fd, dir, IN_DELETE) > 0);
	CHECK_EQ(unlink("/tmp/inotify_t/plain"), 0);
	CHECK_EQ(poll(&p, 1, 0), 1);
	CHECK_EQ(p.revents, POLLIN);
	/* no room for the first record */
	CHECK_ERR(read(fd, small, sizeof(small)), EINVAL);
	close(fd);
}

/* Unmounting tells every watch of the file system, then ends it. */
static void test_unmount(void)
{
	struct rec r[16];
	int fd = in_init(IN_NONBLOCK);
	int wd_dir = in_add(fd, dir, IN_CREATE);

	put("u", NULL);
	int wd_file = in_add(fd, "/tmp/inotify_t/u", IN_MODIFY);
	CHECK(wd_dir > 0 && wd_file > 0);
	CHECK_EQ(read_recs(fd, r, 16), 1); /* the create */
	CHECK_EQ(umount(dir), 0);
	int n = read_recs(fd, r, 16);
	CHECK_EQ(n, 4);
	int unmounted = 0, ignored = 0;
	for (int i = 0; i < n; i++) {
		CHECK(r[i].wd == wd_dir || r[i].wd == wd_file);
		if ((r[i].mask & ~IN_ISDIR) == IN_UNMOUNT)
			unmounted++;
		else if (r[i].mask == IN_IGNORED && i > 0 && r[i - 1].wd == r[i].wd)
			ignored++;
	}
	CHECK_EQ(unmounted, 2);
	CHECK_EQ(ignored, 2);
	close(fd);
}

int main(void)
{
	utest_need_proc();
	mkdir(dir, 0755);
	CHECK_EQ(mount("tmpfs", dir, "tmpfs", 0, NULL), 0);
	test_directory_watch();
	test_file_watch();
	test_oneshot_and_moves();
	test_overflow();
	test_watch_limit();
	test_errors();
	test_unmount();
	return utest_result();
}
