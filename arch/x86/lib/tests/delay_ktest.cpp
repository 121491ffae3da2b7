// In-kernel tests of the delay routines against the time-stamp counter.
#include <arch/msr.h>
#include <arch/processor.h>
#include <korvu/cpumask.h>
#include <korvu/delay.h>
#include <korvu/ktest.h>
#include <korvu/percpu.h>

#include <arch/tsc.h>

/* The shortest of a few runs: the emulator's thread may be descheduled in
 * any one of them, which only makes a run longer. */
static u64 tsc_cycles_of_udelay(unsigned long us)
{
	u64 best = ~0ULL;

	for (int i = 0; i < 5; i++) {
		u64 start = rdtsc_ordered();

		udelay(us);
		u64 spent = rdtsc_ordered() - start;
		if (spent < best)
			best = spent;
	}
	return best;
}

/* The smallest delay calibration of the online processors, in loops (here
 * counter cycles) per jiffy: a delay started on any of them, or moved
 * between them, spins at least that many per jiffy asked. */
static u64 least_loops_per_jiffy(void)
{
	u64 least = ~0ULL;
	unsigned int cpu;

	for_each_online_cpu(cpu) {
		u64 lpj = per_cpu(cpu_info, cpu).loops_per_jiffy;

		if (!lpj)
			lpj = loops_per_jiffy;
		if (lpj < least)
			least = lpj;
	}
	return least;
}

/* Each delay is held against the calibration it was computed from, not
 * against tsc_khz: the refinement of the frequency a second after start-up
 * moves tsc_khz by up to 1% and leaves the delay calibration as it is, so
 * after it an exact udelay(100) may be 0.2% short of the new frequency. */
KTEST(delay, udelay_is_monotone_against_the_tsc)
{
	struct Case {
		unsigned long us;
		u64 cycles;
	} cases[] = {{10, 0}, {100, 0}, {1000, 0}};
	u64 lpj = least_loops_per_jiffy();

	KTEST_EXPECT(t, tsc_khz > 0);
	/* The calibration counts this counter's cycles, give or take the 1%
	 * a refinement may move the frequency (2% seen from the new one). */
	KTEST_EXPECT_LE(t, lpj * HZ / 1000, (u64)tsc_khz + tsc_khz / 50);
	KTEST_EXPECT_GE(t, lpj * HZ / 1000, (u64)tsc_khz - tsc_khz / 50);
	for (Case &c : cases)
		c.cycles = tsc_cycles_of_udelay(c.us);
	for (unsigned int i = 0; i < ARRAY_SIZE(cases); i++) {
		/* Longer delays take longer... */
		if (i)
			KTEST_EXPECT_LT(t, cases[i - 1].cycles, cases[i].cycles);
		/* ...and none is shorter than asked. */
		KTEST_EXPECT_GE(t, cases[i].cycles, lpj * HZ * cases[i].us / 1000000);
	}
}

KTEST(delay, counter_poll_is_selected)
{
	unsigned long a = 0, b = 0;

	/* With the TSC trusted, the delay loop reads it as its timer. */
	KTEST_EXPECT_EQ(t, read_current_timer(&a), 0);
	KTEST_EXPECT_EQ(t, read_current_timer(&b), 0);
	KTEST_EXPECT(t, b > a);
	KTEST_EXPECT(t, loops_per_jiffy > 0);
	/* Zero loops return at once; ndelay of 1 still waits a little. */
	__delay(0);
	ndelay(1);
}
