/* Event counter files: the counter and semaphore modes, the limits of the
 * counter with the write that blocks at the top, readiness as poll and
 * epoll see it, fdinfo, and the errors of creation, reads and writes. */
#define _GNU_SOURCE
#include <poll.h>
#include <stdint.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include "evtest.h"
#include "utest.h"

static short revents(int fd)
{
	struct pollfd p = {.fd = fd, .events = POLLIN | POLLOUT};

	return poll(&p, 1, 0) < 0 ? -1 : p.revents;
}

static int put(int fd, uint64_t v) { return write(fd, &v, 8) == 8 ? 0 : -1; }

static uint64_t take(int fd)
{
	uint64_t v = ~0ULL;

	return read(fd, &v, 8) == 8 ? v : ~0ULL;
}

int main(void)
{
	uint64_t v;
	char buf[16];

	/* Creation flags: semaphore, non-blocking, close-on-exec; no other. */
	CHECK_ERR(syscall(SYS_eventfd2, 0, 0x2), EINVAL);
	CHECK_ERR(syscall(SYS_eventfd2, 0, O_APPEND), EINVAL);
	int all = syscall(SYS_eventfd2, 0, 0x80801);
	CHECK(all >= 0);
	CHECK_EQ(fcntl(all, F_GETFD), FD_CLOEXEC);
	CHECK_EQ(fcntl(all, F_GETFL) & (O_NONBLOCK | O_ACCMODE), O_NONBLOCK | O_RDWR);
	close(all);
	int old = syscall(SYS_eventfd, 3);
	CHECK(old >= 0);
	CHECK_EQ(take(old), 3);
	close(old);

	/* Counter mode: a read takes all of it. */
	int fd = eventfd(5, EFD_NONBLOCK);
	CHECK(fd >= 0);
	CHECK_EQ(revents(fd), POLLIN | POLLOUT);
	CHECK_EQ(put(fd, 7), 0);
	CHECK_EQ(take(fd), 12);
	CHECK_ERR(read(fd, &v, 8), EAGAIN);
	CHECK_EQ(revents(fd), POLLOUT);
	/* Short and long buffers; writes of other sizes; the reserved value. */
	CHECK_EQ(put(fd, 1), 0);
	CHECK_ERR(read(fd, buf, 7), EINVAL);
	CHECK_EQ(read(fd, buf, 16), 8);
	CHECK_ERR(write(fd, buf, 4), EINVAL);
	CHECK_ERR(write(fd, buf, 16), EINVAL);
	v = ~0ULL;
	CHECK_ERR(write(fd, &v, 8), EINVAL);
	CHECK_ERR(write(fd, (void *)8, 8), EFAULT);
	/* A write of 0 succeeds and leaves the file not readable. */
	CHECK_EQ(put(fd, 0), 0);
	CHECK_EQ(revents(fd), POLLOUT);

	/* The top: 2^64 - 2 makes it readable but not writable; a further
	 * write of 1 would block. */
	CHECK_EQ(put(fd, ~0ULL - 1), 0);
	CHECK_EQ(revents(fd), POLLIN);
	CHECK_ERR(put(fd, 1), EAGAIN);
	char info[256];
	CHECK(read_fdinfo(fd, info, sizeof(info)) > 0);
	CHECK(strstr(info, "eventfd-count: fffffffffffffffe\n") != NULL);
	CHECK(strstr(info, "eventfd-semaphore: 0\n") != NULL);
	CHECK(strstr(info, "eventfd-id: ") != NULL);
	char link[64];
	CHECK_EQ(strcmp(fd_link(fd, link, sizeof(link)), "anon_inode:[eventfd]"), 0);
	close(fd);

	/* A blocking write at the top sleeps until a read makes room. */
	fd = eventfd(0, 0);
	CHECK_EQ(put(fd, ~0ULL - 1), 0);
	pid_t pid = fork();
	if (pid == 0)
		_exit(put(fd, 1) == 0 ? 0 : 1);
	CHECK_EQ(wait_sleeping(pid), 0);
	CHECK_EQ(take(fd), ~0ULL - 1);
	int status = reap(pid);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	CHECK_EQ(take(fd), 1);
	close(fd);

	/* Semaphore mode: each read takes one. */
	fd = eventfd(3, EFD_SEMAPHORE | EFD_NONBLOCK);
	for (int i = 0; i < 3; i++)
		CHECK_EQ(take(fd), 1);
	CHECK_ERR(read(fd, &v, 8), EAGAIN);
	CHECK(read_fdinfo(fd, info, sizeof(info)) > 0);
	CHECK(strstr(info, "eventfd-semaphore: 1\n") != NULL);
	close(fd);

	/* A blocked reader wakes on a write from another process. */
	fd = eventfd(0, EFD_SEMAPHORE);
	pid = fork();
	if (pid == 0)
		_exit(take(fd) == 1 ? 0 : 1);
	CHECK_EQ(wait_sleeping(pid), 0);
	CHECK_EQ(put(fd, 2), 0);
	status = reap(pid);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	CHECK_EQ(take(fd), 1);

	/* epoll sees the counter's readiness change. */
	int ep = epoll_create1(0);
	struct epoll_event ev = {.events = EPOLLIN | EPOLLET, .data.u64 = 42};
	CHECK_EQ(epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev), 0);
	CHECK_EQ(epoll_wait(ep, &ev, 1, 0), 0);
	pid = fork();
	if (pid == 0) {
		msleep(20);
		_exit(put(fd, 1));
	}
	CHECK_EQ(epoll_wait(ep, &ev, 1, 10000), 1);
	CHECK_EQ(ev.data.u64, 42);
	CHECK_EQ(ev.events, EPOLLIN);
	reap(pid);
	close(ep);
	close(fd);
	return utest_result();
}
