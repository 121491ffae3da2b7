/* The 32-bit sigprocmask and affinity calls through INT 0x80 from 64-bit
 * code: one-word signal sets that never block SIGKILL and leave the
 * signals above 32 alone, and CPU masks of 32-bit words. Every buffer
 * handed to the gate is static: this program is linked below 4 GiB, where
 * 32-bit pointers reach. */
#define _GNU_SOURCE
#include <sched.h>
#include <signal.h>
#include <stdint.h>

#include "utest.h"

enum {
	NR32_sigprocmask = 126,
	NR32_sched_setaffinity = 241,
	NR32_sched_getaffinity = 242,
};

static long int80(long nr, long a, long b, long c)
{
	long ret;

	__asm__ volatile("int $0x80" : "=a"(ret) : "a"(nr), "b"(a), "c"(b), "d"(c) : "memory");
	return ret;
}

#define P(x) ((long)(uintptr_t)(x))

static uint32_t set32, old32;
static uint32_t mask32[4];

static int blocked(int sig)
{
	sigset_t now;

	sigprocmask(SIG_SETMASK, NULL, &now);
	return sigismember(&now, sig);
}

int main(void)
{
	sigset_t high;

	/* Signal 40 is above what a one-word set reaches. */
	sigemptyset(&high);
	sigaddset(&high, 40);
	CHECK_EQ(sigprocmask(SIG_SETMASK, &high, NULL), 0);

	set32 = 1u << (SIGUSR1 - 1) | 1u << (SIGKILL - 1);
	CHECK_EQ(int80(NR32_sigprocmask, SIG_BLOCK, P(&set32), P(&old32)), 0);
	CHECK_EQ(old32, 0);
	CHECK(blocked(SIGUSR1));
	CHECK(!blocked(SIGKILL));

	/* Setting replaces signals 1 to 32 only. */
	set32 = 1u << (SIGUSR2 - 1) | 1u << (SIGSTOP - 1);
	CHECK_EQ(int80(NR32_sigprocmask, SIG_SETMASK, P(&set32), P(&old32)), 0);
	CHECK_EQ(old32, 1u << (SIGUSR1 - 1));
	CHECK(!blocked(SIGUSR1));
	CHECK(blocked(SIGUSR2));
	CHECK(!blocked(SIGSTOP));
	CHECK(blocked(40));
	set32 = 1u << (SIGUSR2 - 1);
	CHECK_EQ(int80(NR32_sigprocmask, SIG_UNBLOCK, P(&set32), 0), 0);
	CHECK(!blocked(SIGUSR2));
	/* Only the old set, then the errors. */
	CHECK_EQ(int80(NR32_sigprocmask, SIG_BLOCK, 0, P(&old32)), 0);
	CHECK_EQ(old32, 0);
	CHECK_EQ(int80(NR32_sigprocmask, 5, P(&set32), 0), -EINVAL);
	CHECK_EQ(int80(NR32_sigprocmask, SIG_BLOCK, 0x1000, 0), -EFAULT);
	CHECK_EQ(int80(NR32_sigprocmask, SIG_BLOCK, 0, 0x1000), -EFAULT);

	/* Masks: a length that is not whole words, or too short, is refused;
	 * a long buffer gets the kernel's mask size. */
	cpu_set_t cpus;
	CHECK_EQ(sched_getaffinity(0, sizeof(cpus), &cpus), 0);
	CHECK_EQ(int80(NR32_sched_getaffinity, 0, 6, P(mask32)), -EINVAL);
	CHECK_EQ(int80(NR32_sched_getaffinity, 0, 0, P(mask32)), -EINVAL);
	long got = int80(NR32_sched_getaffinity, 0, sizeof(mask32), P(mask32));
	CHECK(got >= 8 && got <= (long)sizeof(mask32) && got % 8 == 0);
	for (int cpu = 0; cpu < 32; cpu++)
		CHECK_EQ(!!(mask32[0] & (1u << cpu)), !!CPU_ISSET(cpu, &cpus));
	CHECK_EQ(int80(NR32_sched_getaffinity, 0, sizeof(mask32), 0x1000), -EFAULT);

	/* One word naming CPU 0 alone: the CPUs past it are left out. */
	mask32[0] = 1;
	CHECK_EQ(int80(NR32_sched_setaffinity, 0, 4, P(mask32)), 0);
	cpu_set_t now;
	CHECK_EQ(sched_getaffinity(0, sizeof(now), &now), 0);
	CHECK_EQ(CPU_COUNT(&now), 1);
	CHECK(CPU_ISSET(0, &now));
	CHECK_EQ(int80(NR32_sched_setaffinity, 0, 4, 0x1000), -EFAULT);
	CHECK_EQ(sched_setaffinity(0, sizeof(cpus), &cpus), 0);

	printf("int80_sigmask: %d failures\n", utest_failures);
	utest_drain_output();
	return utest_result();
}
