/* Pipes without a reader raise SIGPIPE and fail with EPIPE; poll and
 * select see a pipe's ends become readable, writable and hung up. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/select.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "utest.h"

static volatile sig_atomic_t sigpipes;

static void on_sigpipe(int sig)
{
	(void)sig;
	sigpipes++;
}

static void set_sigpipe(void (*handler)(int))
{
	struct sigaction sa;

	memset(&sa, 0, sizeof(sa));
	sa.sa_handler = handler;
	sigaction(SIGPIPE, &sa, NULL);
}

/* Writes to a pipe whose read end is closed: the write fails with EPIPE
 * and SIGPIPE is sent; by default it kills the writer. */
static void check_no_reader(void)
{
	int fds[2];
	char c = 'x';

	/* Default action: the writer dies of SIGPIPE. */
	CHECK_EQ(pipe(fds), 0);
	close(fds[0]);
	pid_t pid = fork();
	if (pid == 0) {
		set_sigpipe(SIG_DFL);
		write(fds[1], &c, 1);
		_exit(0);
	}
	int status;
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK(WIFSIGNALED(status) && WTERMSIG(status) == SIGPIPE);

	/* Ignored: EPIPE alone. */
	set_sigpipe(SIG_IGN);
	CHECK_ERR(write(fds[1], &c, 1), EPIPE);

	/* Caught: the handler runs once per write, which fails with EPIPE. */
	sigpipes = 0;
	set_sigpipe(on_sigpipe);
	CHECK_ERR(write(fds[1], &c, 1), EPIPE);
	CHECK_ERR(write(fds[1], &c, 1), EPIPE);
	CHECK_EQ(sigpipes, 2);
	close(fds[1]);

	/* A writer blocked on a full pipe wakes with EPIPE when the last
	 * reader goes. */
	CHECK_EQ(pipe(fds), 0);
	pid = fork();
	if (pid == 0) {
		close(fds[1]);
		usleep(50000);
		_exit(0);
	}
	close(fds[0]);
	set_sigpipe(SIG_IGN);
	static char big[1 << 20];
	ssize_t n = write(fds[1], big, sizeof(big));
	/* Part of the data may have gone in before the reader left. */
	CHECK(n == -1 ? errno == EPIPE : n > 0 && n < (ssize_t)sizeof(big));
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK_ERR(write(fds[1], big, 1), EPIPE);
	close(fds[1]);
	set_sigpipe(SIG_DFL);
}

static short revents(int fd, short events)
{
	struct pollfd p = {.fd = fd, .events = events};
	int n = poll(&p, 1, 0);

	CHECK(n == 0 || n == 1);
	CHECK_EQ(n, p.revents != 0);
	return p.revents;
}

static void check_poll(void)
{
	int fds[2];
	char buf[256];

	CHECK_EQ(pipe(fds), 0);
	/* Empty: nothing to read, room to write. */
	CHECK_EQ(revents(fds[0], POLLIN), 0);
	CHECK_EQ(revents(fds[1], POLLOUT), POLLOUT);
	CHECK_EQ(write(fds[1], "ab", 2), 2);
	CHECK_EQ(revents(fds[0], POLLIN | POLLOUT), POLLIN);

	/* Full: the write end is no longer writable. */
	CHECK_EQ(fcntl(fds[1], F_SETFL, O_NONBLOCK), 0);
	while (write(fds[1], buf, sizeof(buf)) > 0)
		;
	CHECK_EQ(errno, EAGAIN);
	CHECK_EQ(revents(fds[1], POLLOUT), 0);
	/* Drained again: writable once a page's worth of room is free. */
	CHECK_EQ(fcntl(fds[0], F_SETFL, O_NONBLOCK), 0);
	while (read(fds[0], buf, sizeof(buf)) > 0)
		;
	CHECK_EQ(errno, EAGAIN);
	CHECK_EQ(revents(fds[1], POLLOUT), POLLOUT);
	CHECK_EQ(revents(fds[0], POLLIN), 0);

	/* The writer closes with data left: readable and hung up; once the
	 * data is read, hung up alone. POLLHUP is reported unasked. */
	CHECK_EQ(write(fds[1], "z", 1), 1);
	close(fds[1]);
	CHECK_EQ(revents(fds[0], POLLIN), POLLIN | POLLHUP);
	CHECK_EQ(read(fds[0], buf, sizeof(buf)), 1);
	CHECK_EQ(revents(fds[0], POLLIN), POLLHUP);
	CHECK_EQ(revents(fds[0], 0), POLLHUP);
	close(fds[0]);

	/* The reader closes: the write end reports an error. */
	CHECK_EQ(pipe(fds), 0);
	close(fds[0]);
	CHECK(revents(fds[1], POLLOUT) & POLLERR);
	close(fds[1]);

	/* A closed descriptor is POLLNVAL; a negative one is skipped. */
	struct pollfd bad[2] = {{.fd = fds[1], .events = POLLIN}, {.fd = -1, .events = POLLIN}};
	CHECK_EQ(poll(bad, 2, 0), 1);
	CHECK_EQ(bad[0].revents, POLLNVAL);
	CHECK_EQ(bad[1].revents, 0);
}

static long elapsed_ms(const struct timespec *a, const struct timespec *b)
{
	return (b->tv_sec - a->tv_sec) * 1000 + (b->tv_nsec - a->tv_nsec) / 1000000;
}

/* A poll that sleeps: woken by a write from another process, and timing
 * out when nothing comes. */
static void check_poll_wait(void)
{
	int fds[2];
	struct timespec t0, t1;

	CHECK_EQ(pipe(fds), 0);
	pid_t pid = fork();
	if (pid == 0) {
		usleep(30000);
		write(fds[1], "w", 1);
		_exit(0);
	}
	struct pollfd p = {.fd = fds[0], .events = POLLIN};
	CHECK_EQ(poll(&p, 1, -1), 1);
	CHECK_EQ(p.revents, POLLIN);
	CHECK_EQ(waitpid(pid, NULL, 0), pid);

	char c;
	CHECK_EQ(read(fds[0], &c, 1), 1);
	clock_gettime(CLOCK_MONOTONIC, &t0);
	CHECK_EQ(poll(&p, 1, 40), 0);
	clock_gettime(CLOCK_MONOTONIC, &t1);
	CHECK(elapsed_ms(&t0, &t1) >= 40);

	/* select sees the same: the write end ready, the read end not. */
	fd_set rd, wr;
	FD_ZERO(&rd);
	FD_ZERO(&wr);
	FD_SET(fds[0], &rd);
	FD_SET(fds[1], &wr);
	struct timeval tv = {0, 20000};
	CHECK_EQ(select(fds[1] + 1, &rd, &wr, NULL, &tv), 1);
	CHECK(!FD_ISSET(fds[0], &rd));
	CHECK(FD_ISSET(fds[1], &wr));
	/* Data in: both ready. */
	CHECK_EQ(write(fds[1], "v", 1), 1);
	FD_SET(fds[0], &rd);
	FD_SET(fds[1], &wr);
	CHECK_EQ(select(fds[1] + 1, &rd, &wr, NULL, NULL), 2);
	CHECK(FD_ISSET(fds[0], &rd) && FD_ISSET(fds[1], &wr));
	close(fds[0]);
	close(fds[1]);
}

int main(void)
{
	check_no_reader();
	check_poll();
	check_poll_wait();
	return utest_result();
}
