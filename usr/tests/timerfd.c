/* Timer files: relative and absolute periodic timers whose missed periods
 * are counted, one-shot timers, gettime and the old value of settime, the
 * set-ticks ioctl, cancel-on-set when the real-time clock is set, fdinfo,
 * the alarm clocks' capability, and the errors of the calls. */
#define _GNU_SOURCE
#include <poll.h>
#include <stdint.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/timerfd.h>
#include <sys/wait.h>
#include <time.h>

#include <uapi/korvu/timerfd.h>

#include "evtest.h"
#include "utest.h"

#define MS 1000000L

static struct itimerspec timer_value(long value_ms, long interval_ms)
{
	struct itimerspec its = {
		.it_interval = {interval_ms / 1000, (interval_ms % 1000) * MS},
		.it_value = {value_ms / 1000, (value_ms % 1000) * MS},
	};
	return its;
}

static uint64_t ticks(int fd)
{
	uint64_t n = 0;

	return read(fd, &n, 8) == 8 ? n : 0;
}

static long long ns_of(const struct timespec *ts) { return ts->tv_sec * 1000000000LL + ts->tv_nsec; }

static void check_periodic(void)
{
	struct itimerspec its = timer_value(10, 10), cur;

	/* Relative: 10 ms, then every 10 ms; read after 55 ms, at least five
	 * expiries are counted at once, and the timer runs on. */
	int fd = timerfd_create(CLOCK_MONOTONIC, 0);
	CHECK(fd >= 0);
	CHECK_EQ(timerfd_settime(fd, 0, &its, NULL), 0);
	msleep(55);
	uint64_t n = ticks(fd);
	CHECK(n >= 5);
	/* Zero when the next expiry is already due but its interrupt has not
	 * run yet, as on a loaded machine. */
	CHECK_EQ(timerfd_gettime(fd, &cur), 0);
	CHECK(ns_of(&cur.it_value) >= 0 && ns_of(&cur.it_value) <= 10 * MS);
	CHECK_EQ(ns_of(&cur.it_interval), 10 * MS);
	/* A blocking read waits for the next period. */
	CHECK(ticks(fd) >= 1);

	/* Absolute on the monotonic clock: the first expiry at now + 20 ms. */
	struct timespec now;
	clock_gettime(CLOCK_MONOTONIC, &now);
	its.it_value.tv_sec = now.tv_sec;
	its.it_value.tv_nsec = now.tv_nsec + 20 * MS;
	if (its.it_value.tv_nsec >= 1000000000L) {
		its.it_value.tv_sec++;
		its.it_value.tv_nsec -= 1000000000L;
	}
	struct itimerspec old;
	CHECK_EQ(timerfd_settime(fd, TFD_TIMER_ABSTIME, &its, &old), 0);
	/* The old value is the next expiry of the periodic timer replaced. */
	CHECK(ns_of(&old.it_value) <= 10 * MS);
	CHECK_EQ(ns_of(&old.it_interval), 10 * MS);
	msleep(45);
	CHECK(ticks(fd) >= 3);

	char info[256];
	CHECK(read_fdinfo(fd, info, sizeof(info)) > 0);
	CHECK(strstr(info, "clockid: 1\n") != NULL);
	CHECK(strstr(info, "settime flags: 01\n") != NULL);
	CHECK(strstr(info, "it_interval: (0, 10000000)\n") != NULL);
	char link[64];
	CHECK_EQ(strcmp(fd_link(fd, link, sizeof(link)), "anon_inode:[timerfd]"), 0);

	/* Disarming: a zero value; gettime then reports zeros. */
	its = timer_value(0, 0);
	CHECK_EQ(timerfd_settime(fd, 0, &its, NULL), 0);
	CHECK_EQ(timerfd_gettime(fd, &cur), 0);
	CHECK_EQ(ns_of(&cur.it_value), 0);
	CHECK_EQ(ns_of(&cur.it_interval), 0);
	close(fd);
}

static void check_oneshot(void)
{
	struct itimerspec its = timer_value(15, 0), cur;
	int fd = timerfd_create(CLOCK_BOOTTIME, TFD_NONBLOCK | TFD_CLOEXEC);
	uint64_t n;

	CHECK(fd >= 0);
	CHECK_EQ(fcntl(fd, F_GETFD), FD_CLOEXEC);
	CHECK_EQ(timerfd_gettime(fd, &cur), 0);
	CHECK_EQ(ns_of(&cur.it_value), 0);
	CHECK_ERR(read(fd, &n, 8), EAGAIN);
	CHECK_ERR(read(fd, &n, 7), EINVAL);

	CHECK_EQ(timerfd_settime(fd, 0, &its, NULL), 0);
	struct pollfd p = {.fd = fd, .events = POLLIN};
	CHECK_EQ(poll(&p, 1, 10000), 1);
	CHECK_EQ(ticks(fd), 1);
	CHECK_ERR(read(fd, &n, 8), EAGAIN);
	CHECK_EQ(timerfd_gettime(fd, &cur), 0);
	CHECK_EQ(ns_of(&cur.it_value), 0);

	/* Set-ticks: the count appears at once; 0 is refused. */
	uint64_t five = 5, zero = 0;
	CHECK_EQ(ioctl(fd, TFD_IOC_SET_TICKS, &five), 0);
	CHECK_EQ(poll(&p, 1, 0), 1);
	CHECK_EQ(ticks(fd), 5);
	CHECK_ERR(ioctl(fd, TFD_IOC_SET_TICKS, &zero), EINVAL);
	CHECK_ERR(ioctl(fd, TFD_IOC_SET_TICKS, (void *)8), EFAULT);
	CHECK_ERR(ioctl(fd, 0x5401, &five), ENOTTY);

	/* epoll sees the expiry. */
	int ep = epoll_create1(0);
	struct epoll_event ev = {.events = EPOLLIN, .data.u64 = 3};
	CHECK_EQ(epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev), 0);
	CHECK_EQ(timerfd_settime(fd, 0, &its, NULL), 0);
	CHECK_EQ(epoll_wait(ep, &ev, 1, 10000), 1);
	CHECK_EQ(ev.data.u64, 3);
	CHECK_EQ(ticks(fd), 1);
	close(ep);
	close(fd);
}

/* An absolute real-time timer armed with cancel-on-set hears once that
 * the clock was set: its read fails with ECANCELED, then it waits again. */
static void check_cancel_on_set(void)
{
	struct timespec now;
	uint64_t n;
	int fd = timerfd_create(CLOCK_REALTIME, TFD_NONBLOCK);

	clock_gettime(CLOCK_REALTIME, &now);
	struct itimerspec its = {.it_value = {now.tv_sec + 3600, 0}};
	CHECK_EQ(timerfd_settime(fd, TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, &its, NULL), 0);
	CHECK_ERR(read(fd, &n, 8), EAGAIN);

	/* Setting the clock to what it is still counts as setting it. */
	clock_gettime(CLOCK_REALTIME, &now);
	CHECK_EQ(clock_settime(CLOCK_REALTIME, &now), 0);
	struct pollfd p = {.fd = fd, .events = POLLIN};
	CHECK_EQ(poll(&p, 1, 0), 1);
	CHECK_ERR(read(fd, &n, 8), ECANCELED);
	CHECK_ERR(read(fd, &n, 8), EAGAIN);
	CHECK_EQ(poll(&p, 1, 0), 0);

	/* Without the flag pair a clock set is not reported. */
	CHECK_EQ(timerfd_settime(fd, TFD_TIMER_ABSTIME, &its, NULL), 0);
	clock_gettime(CLOCK_REALTIME, &now);
	CHECK_EQ(clock_settime(CLOCK_REALTIME, &now), 0);
	CHECK_ERR(read(fd, &n, 8), EAGAIN);
	/* Nor for a relative timer asking for it. */
	its = timer_value(3600 * 1000L, 0);
	CHECK_EQ(timerfd_settime(fd, TFD_TIMER_CANCEL_ON_SET, &its, NULL), 0);
	CHECK_EQ(clock_settime(CLOCK_REALTIME, &now), 0);
	CHECK_ERR(read(fd, &n, 8), EAGAIN);
	close(fd);
}

static void check_errors(void)
{
	struct itimerspec its = timer_value(10, 0);
	int p[2];

	CHECK_ERR(timerfd_create(CLOCK_PROCESS_CPUTIME_ID, 0), EINVAL);
	CHECK_ERR(timerfd_create(CLOCK_MONOTONIC, 0x1), EINVAL);
	CHECK_ERR(timerfd_create(42, 0), EINVAL);
	int fd = timerfd_create(CLOCK_MONOTONIC, 0);
	CHECK_ERR(timerfd_settime(fd, 0x4, &its, NULL), EINVAL);
	its.it_value.tv_nsec = 1000000000L;
	CHECK_ERR(timerfd_settime(fd, 0, &its, NULL), EINVAL);
	its.it_value.tv_nsec = 0;
	its.it_interval.tv_sec = -1;
	CHECK_ERR(timerfd_settime(fd, 0, &its, NULL), EINVAL);
	its = timer_value(10, 0);
	CHECK_ERR(timerfd_settime(fd, 0, (void *)8, NULL), EFAULT);
	CHECK_ERR(timerfd_settime(999, 0, &its, NULL), EBADF);
	CHECK_EQ(pipe(p), 0);
	CHECK_ERR(timerfd_settime(p[0], 0, &its, NULL), EINVAL);
	struct itimerspec cur;
	CHECK_ERR(timerfd_gettime(p[0], &cur), EINVAL);
	close(p[0]);
	close(p[1]);
	close(fd);

	/* The alarm clocks need the wake-alarm capability. */
	fd = timerfd_create(CLOCK_BOOTTIME_ALARM, 0);
	CHECK(fd >= 0);
	CHECK_EQ(timerfd_settime(fd, 0, &its, NULL), 0);
	CHECK_EQ(ticks(fd), 1);
	pid_t pid = fork();
	if (pid == 0) {
		if (setuid(65534) != 0)
			_exit(10);
		if (timerfd_create(CLOCK_BOOTTIME_ALARM, 0) != -1 || errno != EPERM)
			_exit(11);
		if (timerfd_create(CLOCK_REALTIME_ALARM, 0) != -1 || errno != EPERM)
			_exit(12);
		_exit(timerfd_settime(fd, 0, &its, NULL) == -1 && errno == EPERM ? 0 : 13);
	}
	int status = reap(pid);
	CHECK(WIFEXITED(status));
	CHECK_EQ(WEXITSTATUS(status), 0);
	close(fd);
}

int main(void)
{
	check_periodic();
	check_oneshot();
	check_cancel_on_set();
	check_errors();
	return utest_result();
}
