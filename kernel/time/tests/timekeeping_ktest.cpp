// In-kernel tests of time keeping on the machine's own clock source: reads
// never go back, also across updates, and the clock runs at the TSC's rate.
#include <arch/msr.h>
#include <arch/tsc.h>
#include <korvu/ktest.h>
#include <korvu/timekeeping.h>

/* Reads the clocks for about 50 ms, bringing the timekeeper forward now
 * and then as the tick would. */
KTEST(timekeeping, reads_never_go_back_and_follow_the_tsc)
{
	const ktime_t span = 50 * NSEC_PER_MSEC;
	ktime_t k0, last, now = 0;
	u64 tsc0, fast;
	unsigned long i;

	if (!timekeeping_valid_for_hres())
		KTEST_SKIP(t, "the clock source only moves with the tick");
	if (!tsc_khz)
		KTEST_SKIP(t, "the TSC rate is unknown");

	tsc0 = rdtsc_ordered();
	k0 = last = ktime_get();
	for (i = 0; i < 10000000UL; i++) {
		now = ktime_get();
		KTEST_ASSERT(t, now >= last);
		last = now;
		if (i % 256 == 0)
			update_wall_time();
		if (now - k0 >= span)
			break;
	}
	KTEST_ASSERT(t, now - k0 >= span);

	s64 tsc_ns = (s64)((rdtsc_ordered() - tsc0) * 1000000ULL / tsc_khz);
	s64 kt_ns = ktime_get() - k0;
	KTEST_EXPECT(t, kt_ns > tsc_ns - tsc_ns / 20 && kt_ns < tsc_ns + tsc_ns / 20);

	/* The NMI-safe copy agrees with the precise read. */
	k0 = ktime_get();
	fast = ktime_get_mono_fast_ns();
	KTEST_EXPECT(t, (ktime_t)fast >= k0 && (ktime_t)fast <= ktime_get());
}
