/* fanotify on tmpfs: a content listener answering FAN_OPEN_PERM refuses
 * (FAN_DENY) or lets through (FAN_ALLOW) another process's open, and
 * closing the listener lets a waiting open through; the records' layout;
 * equal events of one process merging; mount marks; the reply's errors;
 * and fanotify_init needing CAP_SYS_ADMIN. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <poll.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <uapi/korvu/fanotify.h>

#include "utest.h"

static const char *dir = "/tmp/fan_t";
static const char *secret = "/tmp/fan_t/secret";

static int fan_init(unsigned int flags, unsigned int event_f_flags)
{
	return (int)syscall(SYS_fanotify_init, flags, event_f_flags);
}

static int fan_mark(int fd, unsigned int flags, uint64_t mask, int dfd, const char *path)
{
	return (int)syscall(SYS_fanotify_mark, fd, flags, mask, dfd, path);
}

/* A child that opens the file and exits 0 when the open did as wanted
 * (fails with EPERM, or succeeds). It gives up its copy of the listener's
 * descriptor first: the listener's close must be the last. */
static pid_t opener(int fan, int want_eperm)
{
	pid_t pid = fork();

	if (pid == 0) {
		close(fan);
		int fd = open(secret, O_RDONLY);
		if (want_eperm)
			_exit(fd < 0 && errno == EPERM ? 0 : 1);
		_exit(fd >= 0 ? 0 : 2);
	}
	return pid;
}

static int child_status(pid_t pid)
{
	int status;

	if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
		return -1;
	return WEXITSTATUS(status);
}

/* Reads one record, checking its layout. */
static int read_one(int fan, struct fanotify_event_metadata *md)
{
	ssize_t n = read(fan, md, sizeof(*md));

	CHECK_EQ(n, (long)sizeof(*md));
	CHECK_EQ(md->event_len, sizeof(*md));
	CHECK_EQ(md->vers, FANOTIFY_METADATA_VERSION);
	CHECK_EQ(md->metadata_len, sizeof(*md));
	return n == (ssize_t)sizeof(*md);
}

static void reply(int fan, int fd, uint32_t response)
{
	struct fanotify_response r = {.fd = fd, .response = response};

	CHECK_EQ(write(fan, &r, sizeof(r)), (long)sizeof(r));
}

static void test_permission(void)
{
	struct fanotify_event_metadata md;
	int fan = fan_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY);

	CHECK(fan >= 0);
	CHECK_EQ(fan_mark(fan, FAN_MARK_ADD, FAN_OPEN_PERM, AT_FDCWD, secret), 0);

	/* refused */
	pid_t child = opener(fan, 1);
	if (read_one(fan, &md)) {
		CHECK_EQ(md.mask, FAN_OPEN_PERM);
		CHECK_EQ(md.pid, child);
		CHECK(md.fd >= 0);
		struct stat a, b;
		CHECK(fstat(md.fd, &a) == 0 && stat(secret, &b) == 0 && a.st_ino == b.st_ino);
		/* the reply's errors */
		struct fanotify_response bad = {.fd = md.fd, .response = FAN_ALLOW | FAN_DENY};
		CHECK_ERR(write(fan, &bad, sizeof(bad)), EINVAL);
		bad.response = FAN_DENY | FAN_AUDIT;
		CHECK_ERR(write(fan, &bad, sizeof(bad)), EINVAL);
		CHECK_ERR(write(fan, &bad, 4), EINVAL);
		reply(fan, md.fd, FAN_DENY);
		/* answered once only */
		bad.response = FAN_ALLOW;
		CHECK_ERR(write(fan, &bad, sizeof(bad)), ENOENT);
		close(md.fd);
	}
	CHECK_EQ(child_status(child), 0);

	/* let through */
	child = opener(fan, 0);
	if (read_one(fan, &md)) {
		reply(fan, md.fd, FAN_ALLOW);
		close(md.fd);
	}
	CHECK_EQ(child_status(child), 0);

	/* the listener goes away with the question open: allowed */
	child = opener(fan, 0);
	struct pollfd p = {.fd = fan, .events = POLLIN};
	CHECK_EQ(poll(&p, 1, 10000), 1);
	close(fan);
	CHECK_EQ(child_status(child), 0);

	/* a read but unanswered question, too */
	fan = fan_init(FAN_CLASS_CONTENT, O_RDONLY);
	CHECK_EQ(fan_mark(fan, FAN_MARK_ADD, FAN_OPEN_PERM, AT_FDCWD, secret), 0);
	child = opener(fan, 0);
	if (read_one(fan, &md))
		close(md.fd);
	close(fan);
	CHECK_EQ(child_status(child), 0);
}

static void test_notification(void)
{
	struct fanotify_event_metadata md[4];
	int fan = fan_init(FAN_CLASS_NOTIF | FAN_NONBLOCK, O_RDONLY);

	CHECK(fan >= 0);
	/* permission events need a content class */
	CHECK_ERR(fan_mark(fan, FAN_MARK_ADD, FAN_OPEN_PERM, AT_FDCWD, secret), EINVAL);
	CHECK_ERR(fan_mark(fan, FAN_MARK_REMOVE, FAN_MODIFY, AT_FDCWD, secret), ENOENT);
	CHECK_ERR(fan_mark(fan, FAN_MARK_ADD | FAN_MARK_REMOVE, FAN_MODIFY, AT_FDCWD, secret), EINVAL);
	CHECK_EQ(fan_mark(fan, FAN_MARK_ADD, FAN_MODIFY | FAN_CLOSE_WRITE, AT_FDCWD, secret), 0);

	/* two writes and the close of one process: one record */
	int f = open(secret, O_WRONLY);
	CHECK_EQ(write(f, "a", 1), 1);
	CHECK_EQ(write(f, "b", 1), 1);
	close(f);
	ssize_t n = read(fan, md, sizeof(md));
	CHECK_EQ(n, (long)sizeof(md[0]));
	CHECK_EQ(md[0].mask, FAN_MODIFY | FAN_CLOSE_WRITE);
	CHECK_EQ(md[0].pid, getpid());
	if (n > 0)
		close(md[0].fd);
	CHECK_ERR(read(fan, md, sizeof(md)), EAGAIN);

	/* a mount mark sees opens of every file below it */
	CHECK_EQ(fan_mark(fan, FAN_MARK_ADD | FAN_MARK_MOUNT, FAN_OPEN, AT_FDCWD, dir), 0);
	f = open("/tmp/fan_t/other", O_RDONLY | O_CREAT, 0644);
	close(f);
	n = read(fan, md, sizeof(md));
	CHECK_EQ(n, (long)sizeof(md[0]));
	CHECK_EQ(md[0].mask, FAN_OPEN);
	if (n > 0) {
		struct stat a, b;
		CHECK(fstat(md[0].fd, &a) == 0 && stat("/tmp/fan_t/other", &b) == 0 && a.st_ino == b.st_ino);
		close(md[0].fd);
	}
	CHECK_EQ(fan_mark(fan, FAN_MARK_FLUSH | FAN_MARK_MOUNT, 0, AT_FDCWD, NULL), 0);
	f = open("/tmp/fan_t/other", O_RDONLY);
	close(f);
	CHECK_ERR(read(fan, md, sizeof(md)), EAGAIN);
	close(fan);
}

static void test_errors(void)
{
	CHECK_ERR(fan_init(FAN_CLASS_CONTENT | FAN_CLASS_PRE_CONTENT, O_RDONLY), EINVAL);
	CHECK_ERR(fan_init(0x4000, O_RDONLY), EINVAL);
	CHECK_ERR(fan_init(FAN_CLASS_NOTIF, 3), EINVAL);
	CHECK_ERR(fan_mark(0, FAN_MARK_ADD, FAN_OPEN, AT_FDCWD, secret), EINVAL);

	/* without CAP_SYS_ADMIN */
	pid_t pid = fork();
	if (pid == 0) {
		if (setuid(65534))
			_exit(3);
		int fd = fan_init(FAN_CLASS_NOTIF, O_RDONLY);
		_exit(fd < 0 && errno == EPERM ? 0 : 1);
	}
	CHECK_EQ(child_status(pid), 0);
}

int main(void)
{
	utest_need_proc();
	mkdir(dir, 0755);
	CHECK_EQ(mount("tmpfs", dir, "tmpfs", 0, NULL), 0);
	int f = open(secret, O_WRONLY | O_CREAT, 0644);
	CHECK(f >= 0);
	close(f);
	test_permission();
	test_notification();
	test_errors();
	CHECK_EQ(umount(dir), 0);
	return utest_result();
}
