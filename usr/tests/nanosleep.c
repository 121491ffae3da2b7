/* nanosleep and clock_nanosleep: relative and absolute sleeps last at
 * least as asked, bad arguments are refused, and a signal interrupts a
 * sleep with EINTR and the time still left. */
#define _GNU_SOURCE
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "utest.h"

static long long ns(const struct timespec *t) { return t->tv_sec * 1000000000LL + t->tv_nsec; }

static long long now(clockid_t clock)
{
	struct timespec t;

	clock_gettime(clock, &t);
	return ns(&t);
}

static struct timespec from_ns(long long v) { return (struct timespec){v / 1000000000, v % 1000000000}; }

static void on_usr1(int sig) { (void)sig; }

/* A child that sends SIGUSR1 to this process after delay_us. */
static pid_t poke_later(useconds_t delay_us)
{
	pid_t parent = getpid();
	pid_t pid = fork();

	if (pid == 0) {
		usleep(delay_us);
		kill(parent, SIGUSR1);
		_exit(0);
	}
	return pid;
}

static void check_sleeps(void)
{
	static const struct {
		clockid_t clock;
		int flags;
	} cases[] = {
		{CLOCK_MONOTONIC, 0},
		{CLOCK_MONOTONIC, TIMER_ABSTIME},
		{CLOCK_REALTIME, 0},
		{CLOCK_REALTIME, TIMER_ABSTIME},
		{CLOCK_BOOTTIME, 0},
		{CLOCK_BOOTTIME, TIMER_ABSTIME},
	};
	const long long len = 30 * 1000000LL;

	for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		clockid_t c = cases[i].clock;
		long long start = now(c);
		struct timespec t = from_ns(cases[i].flags ? start + len : len);
		CHECK_EQ(clock_nanosleep(c, cases[i].flags, &t, NULL), 0);
		long long slept = now(c) - start;
		if (slept < len)
			fprintf(stderr, "clock %d flags %d slept %lld ns\n", c, cases[i].flags, slept);
		CHECK(slept >= len);
		/* Not wildly more: the sleep ended on its timer. */
		CHECK(slept < 20 * len);
	}

	/* An absolute time already past returns at once. */
	struct timespec past = from_ns(now(CLOCK_MONOTONIC) - 1000000000LL);
	long long start = now(CLOCK_MONOTONIC);
	CHECK_EQ(clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &past, NULL), 0);
	CHECK(now(CLOCK_MONOTONIC) - start < 1000000000LL);

	struct timespec t = from_ns(len);
	long long s = now(CLOCK_MONOTONIC);
	CHECK_EQ(nanosleep(&t, NULL), 0);
	CHECK(now(CLOCK_MONOTONIC) - s >= len);

	/* A zero sleep is allowed. */
	struct timespec zero = {0, 0};
	CHECK_EQ(nanosleep(&zero, NULL), 0);
}

static void check_bad_arguments(void)
{
	static const struct timespec bad[] = {{0, 1000000000}, {0, -1}, {-1, 0}};

	for (unsigned i = 0; i < sizeof(bad) / sizeof(bad[0]); i++) {
		CHECK_ERR(nanosleep(&bad[i], NULL), EINVAL);
		CHECK_EQ(clock_nanosleep(CLOCK_MONOTONIC, 0, &bad[i], NULL), EINVAL);
	}
	struct timespec t = {0, 1000};
	CHECK_EQ(clock_nanosleep(12345, 0, &t, NULL), EINVAL);
	CHECK_ERR(nanosleep((struct timespec *)8, NULL), EFAULT);
}

/* A signal interrupts a sleep: EINTR and, for relative sleeps, the time
 * left; an absolute sleep leaves the remainder untouched. */
static void check_interrupted(void)
{
	struct sigaction sa;
	int status;

	memset(&sa, 0, sizeof(sa));
	sa.sa_handler = on_usr1;
	CHECK_EQ(sigaction(SIGUSR1, &sa, NULL), 0);

	const long long len = 5 * 1000000000LL;
	struct timespec t = from_ns(len), rem = {-1, -1};
	/* The signal comes a second in, so that a remainder that ignored the
	 * time slept is far outside the slack a loaded machine needs between
	 * the wake-up and the return. */
	pid_t pid = poke_later(1000000);
	long long start = now(CLOCK_MONOTONIC);
	CHECK_ERR(nanosleep(&t, &rem), EINTR);
	long long slept = now(CLOCK_MONOTONIC) - start;
	CHECK(slept < len);
	/* What is left is the length less the time slept, give or take the
	 * time between the wake-up and the return. */
	long long left = ns(&rem);
	CHECK(rem.tv_nsec >= 0 && rem.tv_nsec < 1000000000);
	CHECK(left > 0 && left <= len - slept + 500000000LL);
	CHECK(left >= len - slept - 20000000LL);
	CHECK_EQ(waitpid(pid, &status, 0), pid);

	rem = (struct timespec){-1, -1};
	pid = poke_later(50000);
	CHECK_EQ(clock_nanosleep(CLOCK_MONOTONIC, 0, &t, &rem), EINTR);
	CHECK(ns(&rem) > 0 && ns(&rem) < len);
	CHECK_EQ(waitpid(pid, &status, 0), pid);

	rem = (struct timespec){-1, -1};
	struct timespec until = from_ns(now(CLOCK_MONOTONIC) + len);
	pid = poke_later(50000);
	CHECK_EQ(clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, &rem), EINTR);
	CHECK(rem.tv_sec == -1 && rem.tv_nsec == -1);
	CHECK_EQ(waitpid(pid, &status, 0), pid);
}

int main(void)
{
	check_sleeps();
	check_bad_arguments();
	check_interrupted();
	return utest_result();
}
