/* The identifier-map files of /proc/PID: a process in a new user
 * namespace denies setgroups, maps its own user and group as root (the
 * last line need not end in a newline, as util-linux's unshare -r writes
 * it), reads the maps back, becomes root inside, and cannot map twice;
 * its parent reads the same maps through the child's directory. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <sched.h>
#include <sys/prctl.h>
#include <stdlib.h>

#include "utest.h"

static long write_file(const char *path, const char *text)
{
	int fd = open(path, O_WRONLY);
	long n;

	if (fd < 0)
		return -1;
	n = write(fd, text, strlen(text));
	close(fd);
	return n;
}

static int read_file(const char *path, char *buf, size_t size)
{
	int fd = open(path, O_RDONLY);
	ssize_t n = fd < 0 ? -1 : read(fd, buf, size - 1);

	if (fd >= 0)
		close(fd);
	buf[n < 0 ? 0 : n] = '\0';
	return (int)n;
}

static const char mapped[] = "         0       1000          1\n";

int main(void)
{
	int go[2], done[2];
	char buf[128], path[64];
	char c;

	utest_need_proc();
	CHECK_EQ(pipe(go), 0);
	CHECK_EQ(pipe(done), 0);
	pid_t pid = fork();
	if (pid == 0) {
		/* An ordinary user's process: dumpable, so its /proc files are
		 * its own (changing users made it undumpable). */
		if (setgid(1000) || setuid(1000) || prctl(PR_SET_DUMPABLE, 1) || unshare(CLONE_NEWUSER))
			_exit(100);
		/* Not mapped yet: empty maps, setgroups allowed. */
		CHECK_EQ(read_file("/proc/self/uid_map", buf, sizeof(buf)), 0);
		read_file("/proc/self/setgroups", buf, sizeof(buf));
		CHECK(!strcmp(buf, "allow\n"));
		CHECK_EQ(write_file("/proc/self/setgroups", "deny"), 4);
		CHECK_EQ(write_file("/proc/self/uid_map", "0 1000 1"), 8);
		CHECK_EQ(write_file("/proc/self/gid_map", "0 1000 1\n"), 9);
		read_file("/proc/self/uid_map", buf, sizeof(buf));
		CHECK(!strcmp(buf, mapped));
		read_file("/proc/self/setgroups", buf, sizeof(buf));
		CHECK(!strcmp(buf, "deny\n"));
		CHECK_EQ(getuid(), 0);
		CHECK_EQ(getgid(), 0);
		/* A map is written once. */
		errno = 0;
		CHECK_EQ(write_file("/proc/self/uid_map", "0 1000 1"), -1);
		CHECK_EQ(errno, EPERM);
		write(go[1], "x", 1);
		read(done[0], &c, 1);
		_exit(utest_result());
	}
	CHECK_EQ(read(go[0], &c, 1), 1);
	snprintf(path, sizeof(path), "/proc/%d/uid_map", (int)pid);
	read_file(path, buf, sizeof(buf));
	CHECK(!strcmp(buf, mapped));
	snprintf(path, sizeof(path), "/proc/%d/gid_map", (int)pid);
	read_file(path, buf, sizeof(buf));
	CHECK(!strcmp(buf, mapped));
	/* The initial namespace's own map is the identity, and fixed. */
	read_file("/proc/self/uid_map", buf, sizeof(buf));
	CHECK(!strcmp(buf, "         0          0 4294967295\n"));
	errno = 0;
	CHECK_EQ(write_file("/proc/self/uid_map", "0 0 1"), -1);
	CHECK_EQ(errno, EPERM);
	write(done[1], "x", 1);
	int status;
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK_EQ(status, 0);
	return utest_result();
}
