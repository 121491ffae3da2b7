/* What wait4 reports for a reaped child is what getrusage(RUSAGE_CHILDREN)
 * and times() then count for it: the same user and system time, its own
 * reaped children included. */
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/times.h>
#include <time.h>

#include "utest.h"

static long long usec(struct timeval tv) { return tv.tv_sec * 1000000LL + tv.tv_usec; }

/* Burns ms of CPU time, by the process's own clock. */
static void burn(long ms)
{
	struct timespec start, now;
	volatile unsigned long spin = 0;

	clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &start);
	do {
		for (int i = 0; i < 100000; i++)
			spin++;
		clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
	} while ((now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000 < ms);
}

int main(void)
{
	struct rusage by_wait, children;
	long long reported, counted;
	int status;
	pid_t pid;

	pid = fork();
	if (pid == 0) {
		/* A grandchild's time reaches the parent through the child. */
		pid_t grandchild = fork();

		if (grandchild == 0) {
			burn(100);
			_exit(0);
		}
		waitpid(grandchild, NULL, 0);
		burn(200);
		_exit(0);
	}
	CHECK_EQ(wait4(pid, &status, 0, &by_wait), pid);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	CHECK_EQ(getrusage(RUSAGE_CHILDREN, &children), 0);

	reported = usec(by_wait.ru_utime) + usec(by_wait.ru_stime);
	counted = usec(children.ru_utime) + usec(children.ru_stime);
	if (reported < 250000 || counted != reported) {
		fprintf(stderr, "wait4 reported %lld us (user %lld), the children count %lld us (user %lld)\n", reported,
			usec(by_wait.ru_utime), counted, usec(children.ru_utime));
		utest_failures++;
	}
	CHECK_EQ(usec(children.ru_utime), usec(by_wait.ru_utime));

	/* times() counts the same, in clock ticks (each rounded down). */
	struct tms t;
	long long ticks_us;

	CHECK(times(&t) != (clock_t)-1);
	ticks_us = (long long)(t.tms_cutime + t.tms_cstime) * 1000000 / sysconf(_SC_CLK_TCK);
	CHECK(ticks_us <= counted && counted - ticks_us <= 2 * 1000000 / sysconf(_SC_CLK_TCK));
	return utest_result();
}
