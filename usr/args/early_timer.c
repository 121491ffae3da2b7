/* Absolute timers already in the past, armed in the first seconds of
 * uptime, must fire at once: the clock source changes and the timer
 * hardware goes from periodic ticks to one-shot mode in that time.
 *
 *   early-timer [UNTIL_MS [LIMIT_MS]]
 *       one process per online processor, each bound to its own, arms
 *       CLOCK_MONOTONIC timerfds with TFD_TIMER_ABSTIME at now - 1 s
 *       (1 ns while less than a second has passed) and polls each, over
 *       and over until UNTIL_MS (4000) of uptime, with a short sleep of a
 *       few milliseconds between timers so that they are armed at every
 *       phase of the tick. A poll that waits longer than LIMIT_MS (100)
 *       fails the check.
 *
 * Each process prints one line starting "early-timer: cpu N:", and one
 * "early-timer: FAIL:" line for each of its first few late timers; the
 * last line is "early-timer: ok" or "early-timer: FAIL", and the status
 * is 0 only when every timer fired in time. */
#define _GNU_SOURCE
#include <errno.h>
#include <poll.h>
#include <sched.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/timerfd.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#define NSEC 1000000000LL
#define MAX_CPUS 64
#define FAILS_SHOWN 5

static long long now_ns(clockid_t clock)
{
	struct timespec ts;

	clock_gettime(clock, &ts);
	return ts.tv_sec * NSEC + ts.tv_nsec;
}

/* "S.mmm" of a nanosecond count, in one of two rotating buffers. */
static const char *secs(long long ns)
{
	static char buf[2][32];
	static int which;
	char *b = buf[which ^= 1];

	snprintf(b, sizeof(buf[0]), "%lld.%03lld", ns / NSEC, ns % NSEC / 1000000);
	return b;
}

/* One process's timers; its exit status is the number of late ones
 * (at most 100). */
static int probe(int cpu, long long until_ns, long long limit_ns)
{
	unsigned int seed = (unsigned int)(now_ns(CLOCK_MONOTONIC) ^ (cpu * 2654435761u));
	long long first = -1, last = 0, longest = 0, longest_at = 0;
	int armed = 0, late = 0, fd = -1;

	while (now_ns(CLOCK_BOOTTIME) < until_ns) {
		/* Half the timers on a new file, half re-armed on the last. */
		if (fd < 0 || rand_r(&seed) % 2) {
			if (fd >= 0)
				close(fd);
			fd = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
			if (fd < 0) {
				printf("early-timer: FAIL: cpu %d: timerfd_create: %s\n", cpu, strerror(errno));
				return 100;
			}
		}
		long long up = now_ns(CLOCK_BOOTTIME), t0 = now_ns(CLOCK_MONOTONIC);
		long long at = t0 > NSEC ? t0 - NSEC : 1;
		struct itimerspec its = {.it_value = {at / NSEC, at % NSEC}};

		if (timerfd_settime(fd, TFD_TIMER_ABSTIME, &its, NULL)) {
			printf("early-timer: FAIL: cpu %d: timerfd_settime: %s\n", cpu, strerror(errno));
			return 100;
		}
		struct pollfd p = {.fd = fd, .events = POLLIN};
		int n = poll(&p, 1, 1000);
		long long waited = now_ns(CLOCK_MONOTONIC) - t0;
		uint64_t count = 0;

		if (n == 1 && read(fd, &count, sizeof(count)) != sizeof(count))
			count = 0;
		if (n != 1 || count != 1 || waited > limit_ns) {
			if (late < FAILS_SHOWN)
				printf("early-timer: FAIL: cpu %d: a timer armed at %s s of uptime (monotonic %s s) "
				       "%s: poll gave %d after %lld ms, %llu expiries\n",
				       cpu, secs(up), secs(t0), t0 > NSEC ? "1 s in the past" : "at 1 ns", n,
				       waited / 1000000, (unsigned long long)count);
			late++;
		}
		if (waited > longest) {
			longest = waited;
			longest_at = up;
		}
		if (first < 0)
			first = up;
		last = up;
		armed++;
		/* 0 to 6 ms: every phase of a 4 ms tick. */
		struct timespec pause = {0, (long)(rand_r(&seed) % 6000) * 1000};
		nanosleep(&pause, NULL);
	}
	if (fd >= 0)
		close(fd);
	if (!armed) {
		printf("early-timer: cpu %d: started at %s s of uptime, past the end: no timer armed\n", cpu,
		       secs(now_ns(CLOCK_BOOTTIME)));
		return 0;
	}
	printf("early-timer: cpu %d: %d timers armed from %s s to ", cpu, armed, secs(first));
	printf("%s s of uptime, %d late, longest wait %lld.%03lld ms (armed at %s s)\n", secs(last), late,
	       longest / 1000000, longest / 1000 % 1000, secs(longest_at));
	return late > 100 ? 100 : late;
}

int main(int argc, char **argv)
{
	long long until_ns = (argc > 1 ? atoll(argv[1]) : 4000) * 1000000LL;
	long long limit_ns = (argc > 2 ? atoll(argv[2]) : 100) * 1000000LL;
	cpu_set_t online;
	pid_t pids[MAX_CPUS];
	int nr = 0, late = 0, bad = 0;

	setvbuf(stdout, NULL, _IOLBF, 0);
	if (sched_getaffinity(0, sizeof(online), &online)) {
		printf("early-timer: FAIL: sched_getaffinity: %s\n", strerror(errno));
		return 1;
	}
	for (int cpu = 0; cpu < MAX_CPUS; cpu++) {
		if (!CPU_ISSET(cpu, &online))
			continue;
		pid_t pid = fork();

		if (pid < 0) {
			printf("early-timer: FAIL: fork: %s\n", strerror(errno));
			bad = 1;
			break;
		}
		if (pid == 0) {
			cpu_set_t one;

			CPU_ZERO(&one);
			CPU_SET(cpu, &one);
			if (sched_setaffinity(0, sizeof(one), &one)) {
				printf("early-timer: FAIL: cpu %d: sched_setaffinity: %s\n", cpu, strerror(errno));
				_exit(100);
			}
			_exit(probe(cpu, until_ns, limit_ns));
		}
		pids[nr++] = pid;
	}
	for (int i = 0; i < nr; i++) {
		int status;

		if (waitpid(pids[i], &status, 0) != pids[i] || !WIFEXITED(status)) {
			bad = 1;
			continue;
		}
		late += WEXITSTATUS(status);
	}
	if (bad || late || !nr) {
		printf("early-timer: FAIL (%d late)\n", late);
		return 1;
	}
	printf("early-timer: ok\n");
	return 0;
}
