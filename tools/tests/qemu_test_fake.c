// A stand-in for QEMU in qemu-test's own test. It stays blocked in the
// host for the seconds QEMU_TEST_FAKE gives, the way host memory reclaim
// holds a QEMU back: the parent of a vfork waits uninterruptibly, neither
// running nor runnable, until the child ends. Then it prints a line and
// ends as a guest's clean stop does (status 1), or, with "hang" after the
// seconds, sleeps until it is killed, as a hung guest's QEMU does.
#define _GNU_SOURCE
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static int sleep_for(void *arg)
{
	struct timespec ts = {*(int *)arg, 0};
	while (nanosleep(&ts, &ts) != 0)
		;
	return 0;
}

int main(void)
{
	const char *spec = getenv("QEMU_TEST_FAKE");
	static char stack[64 * 1024];
	int secs = spec ? atoi(spec) : 0;

	if (secs > 0 && clone(sleep_for, stack + sizeof(stack), CLONE_VM | CLONE_VFORK | SIGCHLD, &secs) < 0) {
		perror("clone");
		return 2;
	}
	printf("fake guest: blocked for %d s\n", secs);
	fflush(stdout);
	if (spec && strstr(spec, "hang"))
		for (;;)
			pause();
	return 1;
}
