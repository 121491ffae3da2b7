/* A program file cannot be executed while it is open for writing, and
 * cannot be opened for writing (or truncated) while any process runs it,
 * forked copies included; once the last of them ends, it can. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "utest.h"

#define PROG "/tmp/etxtbsy_prog"

/* Copies this program to PROG. */
static int copy_self(const char *self)
{
	char buf[65536];
	int in = open(self, O_RDONLY), out = open(PROG, O_WRONLY | O_CREAT | O_TRUNC, 0755);
	ssize_t n;

	if (in < 0 || out < 0)
		return -1;
	while ((n = read(in, buf, sizeof(buf))) > 0)
		if (write(out, buf, (size_t)n) != n)
			return -1;
	close(in);
	close(out);
	return n < 0 ? -1 : 0;
}

/* "run FD": the copy as it runs, until FD (a pipe) is closed; with
 * "fork", it leaves a child of its own running and ends first. */
static int run(int fd, int fork_first)
{
	char c;

	if (fork_first && fork() > 0)
		_exit(0);
	(void)!read(fd, &c, 1);
	_exit(0);
}

static void expect_busy(const char *when)
{
	int fd;

	errno = 0;
	fd = open(PROG, O_WRONLY);
	if (fd >= 0 || errno != ETXTBSY) {
		fprintf(stderr, "%s: open for writing gave %d errno %d\n", when, fd, errno);
		utest_failures++;
	}
	if (fd >= 0)
		close(fd);
	CHECK_ERR(open(PROG, O_RDWR), ETXTBSY);
	CHECK_ERR(truncate(PROG, 0), ETXTBSY);
	fd = open(PROG, O_RDONLY);
	CHECK(fd >= 0);
	if (fd >= 0)
		close(fd);
}

/* Starts PROG; returns the write end that ends it (and its children). */
static int start(int fork_first, pid_t *pid)
{
	int p[2];
	char arg[16];

	if (pipe(p))
		return -1;
	snprintf(arg, sizeof(arg), "%d", p[0]);
	*pid = fork();
	if (*pid == 0) {
		close(p[1]);
		execl(PROG, PROG, fork_first ? "runfork" : "run", arg, (char *)NULL);
		_exit(127);
	}
	close(p[0]);
	return p[1];
}

static int wait_writable(void)
{
	for (int i = 0; i < 500; i++) {
		int fd = open(PROG, O_WRONLY);

		if (fd >= 0) {
			close(fd);
			return 0;
		}
		usleep(10000);
	}
	return -1;
}

int main(int argc, char **argv)
{
	int writer, end, status;
	pid_t pid;

	if (argc > 1 && !strcmp(argv[1], "ran"))
		return 42;
	if (argc > 2)
		return run(atoi(argv[2]), !strcmp(argv[1], "runfork"));
	CHECK_EQ(copy_self(argv[0]), 0);

	/* Open for writing: it cannot be executed (a child tries, and says
	 * by its status whether it ran). */
	writer = open(PROG, O_WRONLY);
	CHECK(writer >= 0);
	pid = fork();
	if (pid == 0) {
		execl(PROG, PROG, "ran", (char *)NULL);
		_exit(errno == ETXTBSY ? 0 : 1);
	}
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	close(writer);

	/* Running: it cannot be written. */
	end = start(0, &pid);
	CHECK(end >= 0);
	usleep(100000);
	expect_busy("while it runs");
	close(end);
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	CHECK_EQ(wait_writable(), 0);

	/* A forked copy keeps the program busy after the first one ended. */
	end = start(1, &pid);
	CHECK(end >= 0);
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	expect_busy("while its forked copy runs");
	close(end);
	CHECK_EQ(wait_writable(), 0);

	unlink(PROG);
	return utest_result();
}
