/* Directory notification on tmpfs: F_NOTIFY's signal for a create (once,
 * or every time with multishot), SIGIO by default and the F_SETSIG signal
 * with the descriptor, requests on one descriptor combining, an argument
 * of 0 and a close ending them, ENOTDIR for a file, and the
 * dir-notify-enable switch. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include "utest.h"

static const char *dir = "/tmp/dnotify_t";

/* The signal sig that is pending, with its info; 0 if none is. */
static int take(int sig, siginfo_t *info)
{
	sigset_t set;
	struct timespec zero = {0, 0};

	sigemptyset(&set);
	sigaddset(&set, sig);
	return sigtimedwait(&set, info, &zero) == sig;
}

static void touch(const char *name)
{
	char path[128];

	snprintf(path, sizeof(path), "%s/%s", dir, name);
	int fd = open(path, O_WRONLY | O_CREAT, 0644);
	CHECK(fd >= 0);
	close(fd);
}

static void rm(const char *name)
{
	char path[128];

	snprintf(path, sizeof(path), "%s/%s", dir, name);
	CHECK_EQ(unlink(path), 0);
}

int main(void)
{
	int rt = SIGRTMIN + 1;
	siginfo_t info;
	sigset_t block;

	utest_need_proc();
	mkdir(dir, 0755);
	CHECK_EQ(mount("tmpfs", dir, "tmpfs", 0, NULL), 0);
	sigemptyset(&block);
	sigaddset(&block, SIGIO);
	sigaddset(&block, rt);
	sigprocmask(SIG_BLOCK, &block, NULL);

	/* one shot, default signal */
	int fd = open(dir, O_RDONLY | O_DIRECTORY);
	CHECK(fd >= 0);
	CHECK_EQ(fcntl(fd, F_NOTIFY, DN_CREATE), 0);
	CHECK(!take(SIGIO, &info));
	touch("a");
	CHECK(take(SIGIO, &info));
	touch("b");
	CHECK(!take(SIGIO, &info));

	/* multishot with a chosen signal: every event, with the descriptor
	 * and the message band */
	CHECK_EQ(fcntl(fd, F_SETSIG, rt), 0);
	CHECK_EQ(fcntl(fd, F_NOTIFY, DN_CREATE | DN_MULTISHOT), 0);
	touch("c");
	touch("d");
	CHECK(take(rt, &info));
	CHECK_EQ(info.si_fd, fd);
	CHECK_EQ(info.si_code, POLL_MSG);
	CHECK(take(rt, &info));
	CHECK(!take(rt, &info));

	/* another request on the same descriptor adds its bits */
	CHECK_EQ(fcntl(fd, F_NOTIFY, DN_DELETE | DN_MULTISHOT), 0);
	rm("a");
	CHECK(take(rt, &info));
	touch("e");
	CHECK(take(rt, &info));

	/* 0 ends the request */
	CHECK_EQ(fcntl(fd, F_NOTIFY, 0), 0);
	touch("f");
	rm("b");
	CHECK(!take(rt, &info));

	/* a close ends it too */
	CHECK_EQ(fcntl(fd, F_NOTIFY, DN_CREATE | DN_MULTISHOT), 0);
	close(fd);
	touch("g");
	CHECK(!take(rt, &info));
	CHECK(!take(SIGIO, &info));

	/* only directories */
	int file = open("/tmp/dnotify_t/c", O_RDONLY);
	CHECK_ERR(fcntl(file, F_NOTIFY, DN_MODIFY), ENOTDIR);
	close(file);

	/* the switch */
	int sw = open("/proc/sys/fs/dir-notify-enable", O_RDWR);
	CHECK(sw >= 0);
	CHECK_EQ(write(sw, "0\n", 2), 2);
	fd = open(dir, O_RDONLY | O_DIRECTORY);
	CHECK_ERR(fcntl(fd, F_NOTIFY, DN_CREATE), EINVAL);
	CHECK_EQ(pwrite(sw, "1\n", 2, 0), 2);
	CHECK_EQ(fcntl(fd, F_NOTIFY, DN_CREATE), 0);
	close(fd);
	close(sw);

	CHECK_EQ(umount(dir), 0);
	return utest_result();
}
