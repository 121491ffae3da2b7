// In-kernel tests of the delay routines against the time-stamp counter.
#include <arch/msr.h>
#include <korvu/delay.h>
#include <korvu/ktest.h>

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

KTEST(delay, udelay_is_monotone_against_the_tsc)
{
	u64 t10, t100, t1000;

	KTEST_EXPECT(t, tsc_khz > 0);
	t10 = tsc_cycles_of_udelay(10);
	t100 = tsc_cycles_of_udelay(100);
	t1000 = tsc_cycles_of_udelay(1000);
	/* Longer delays take longer... */
	KTEST_EXPECT(t, t10 < t100);
	KTEST_EXPECT(t, t100 < t1000);
	/* ...and none is shorter than asked. */
	KTEST_EXPECT(t, t10 >= (u64)tsc_khz * 10 / 1000);
	KTEST_EXPECT(t, t100 >= (u64)tsc_khz * 100 / 1000);
	KTEST_EXPECT(t, t1000 >= (u64)tsc_khz);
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
