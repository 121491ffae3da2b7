// Host tests of the para-virtual clock reads: the scaling of TSC cycles,
// the global monotonic floor without a stable TSC, the guest-stopped flag,
// the wall clock and the TSC frequency.
#include <host/platform.h>

#include <arch/pvclock.h>
#include <korvu/time64.h>

namespace pvclock_test {

/* 2 GHz: 0.5 ns per cycle is 2^31 in 32.32 fixed point. */
static struct pvclock_vcpu_time_info record(u64 tsc, u64 system_time, u8 flags = 0)
{
	struct pvclock_vcpu_time_info r = {};

	r.version = 2;
	r.tsc_timestamp = tsc;
	r.system_time = system_time;
	r.tsc_to_system_mul = 1U << 31;
	r.tsc_shift = 0;
	r.flags = flags;
	return r;
}

} // namespace pvclock_test

using namespace pvclock_test;

TEST(Pvclock, ScalesCyclesSinceTheHostUpdate)
{
	pvclock_resume();
	pvclock_set_flags(PVCLOCK_TSC_STABLE_BIT);
	struct pvclock_vcpu_time_info r = record(5000, 1000000, PVCLOCK_TSC_STABLE_BIT);

	host_tsc_set(5000 + 2000 - 1000); /* the read adds 1,000 */
	EXPECT_EQ(pvclock_clocksource_read(&r), 1000000u + 1000);

	/* A pre-shift doubles or halves the delta before the multiplier. */
	r.tsc_shift = 1;
	host_tsc_set(5000 + 2000 - 1000);
	EXPECT_EQ(pvclock_clocksource_read(&r), 1000000u + 2000);
	r.tsc_shift = -2;
	host_tsc_set(5000 + 2000 - 1000);
	EXPECT_EQ(pvclock_clocksource_read(&r), 1000000u + 250);
}

TEST(Pvclock, WithoutAStableTscTimeNeverGoesBelowTheLargestGiven)
{
	pvclock_resume();
	pvclock_set_flags(0);
	struct pvclock_vcpu_time_info cpu0 = record(0, 0), cpu1 = record(0, 0);

	/* CPU 1's record is 100 us behind CPU 0's. */
	cpu1.system_time = 0;
	cpu0.system_time = 100000;
	host_tsc_set(0);
	u64 a = pvclock_clocksource_read(&cpu0);
	host_tsc_set(0);
	u64 b = pvclock_clocksource_read(&cpu1);
	EXPECT_EQ(b, a);

	/* With the host's promise trusted, each record speaks for itself. */
	pvclock_set_flags(PVCLOCK_TSC_STABLE_BIT);
	cpu1.flags = PVCLOCK_TSC_STABLE_BIT;
	host_tsc_set(0);
	EXPECT_LT(pvclock_clocksource_read(&cpu1), a);
	EXPECT_EQ(pvclock_read_flags(&cpu1), PVCLOCK_TSC_STABLE_BIT);
	pvclock_set_flags(0);
	EXPECT_EQ(pvclock_read_flags(&cpu1), 0);
}

TEST(Pvclock, GuestStoppedIsActedOnOnceAndOnlyWithWatchdogHandling)
{
	pvclock_resume();
	struct pvclock_vcpu_time_info r = record(0, 0, PVCLOCK_GUEST_STOPPED);

	pvclock_clocksource_read_nowd(&r);
	EXPECT_TRUE(r.flags & PVCLOCK_GUEST_STOPPED);
	pvclock_clocksource_read(&r);
	EXPECT_FALSE(r.flags & PVCLOCK_GUEST_STOPPED);
}

TEST(Pvclock, WallClockAndTscFrequency)
{
	pvclock_resume();
	pvclock_set_flags(PVCLOCK_TSC_STABLE_BIT);
	struct pvclock_vcpu_time_info r = record(0, 2500000000ULL, PVCLOCK_TSC_STABLE_BIT);
	struct pvclock_wall_clock wc = {4, 1700000000, 900000000};
	struct timespec64 ts;

	host_tsc_set(0); /* the read sees 1,000 cycles: 500 ns */
	pvclock_read_wallclock(&wc, &r, &ts);
	EXPECT_EQ(ts.tv_sec, 1700000003);
	EXPECT_EQ(ts.tv_nsec, 400000500);

	EXPECT_EQ(pvclock_tsc_khz(&r), 2000000u);
	r.tsc_shift = -1; /* the multiplier applies to half the cycles: twice the rate */
	EXPECT_EQ(pvclock_tsc_khz(&r), 4000000u);
}
