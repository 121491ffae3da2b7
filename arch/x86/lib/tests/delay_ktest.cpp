// In-kernel tests of the delay routines against the time-stamp counter.
#include <arch/msr.h>
#include <korvu/delay.h>
#include <korvu/ktest.h>

extern "C" unsigned int tsc_khz;

static u64 tsc_cycles_of_udelay(unsigned long us)
{
	u64 start = rdtsc_ordered();

	udelay(us);
	return rdtsc_ordered() - start;
}

KTEST(delay, udelay_is_monotone_against_the_tsc)
{
	u64 t10, t100, t1000;

	KTEST_EXPECT(t, tsc_khz > 0);
	/* Longer delays take longer, and none is shorter than asked. */
	t10 = tsc_cycles_of_udelay(10);
	t100 = tsc_cycles_of_udelay(100);
	t1000 = tsc_cycles_of_udelay(1000);
	KTEST_EXPECT(t, t10 < t100);
	KTEST_EXPECT(t, t100 < t1000);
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
