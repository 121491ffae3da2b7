// Host tests of the vvar time records: after each kind of timekeeper
// update, the vDSO's arithmetic over the records gives exactly what the
// kernel's own readers give at the same counter value.
#include <korvu/clocksource.h>
#include <korvu/posix-timers.h>
#include <korvu/time.h>
#include <korvu/timekeeping.h>
#include <korvu/vdso_datapage.h>

#include "../../../arch/x86/entry/vdso/vdso_clock.h"
#include "fake_clock.h"

namespace vsyscall_test {

using namespace fake_clock;

constexpr u64 FREQ = 19200000;

class VvarRecords : public testing::Test {
protected:
	static FakeClock clk_;

	void SetUp() override
	{
		finish_booting();
		init_fake(&clk_, "fake-vdso", 600, ~0ULL, CLKSRC_CONTINUOUS);
		clk_.cs.vdso_clock_mode = VDSO_CLOCKMODE_TSC;
		clk_.now = 5000;
		ASSERT_EQ(clocksource_register_hz(&clk_.cs, FREQ), 0);
		ASSERT_EQ(timekeeping_valid_for_hres(), 1) << "fake-vdso is not the current source";
		ticks(HZ);
	}

	void TearDown() override { EXPECT_EQ(clocksource_unregister(&clk_.cs), 0); }

	static void ticks(unsigned n)
	{
		for (unsigned i = 0; i < n; i++) {
			clk_.now += FREQ / HZ;
			update_wall_time();
		}
	}

	static const struct vdso_data *vd() { return arch_get_vdso_data(__vvar_page); }

	static s64 vdso_ns(int clk)
	{
		const struct vdso_data *rec = &vd()[clk == CLOCK_MONOTONIC_RAW ? CS_RAW : CS_HRES_COARSE];
		u64 sec, ns;

		EXPECT_EQ(rec->seq % 2, 0U) << "a writer left the record open";
		vdso_hres_time(rec, clk, clk_.now, &sec, &ns);
		EXPECT_LT(ns, NSEC_PER_SEC);
		return (s64)sec * NSEC_PER_SEC + (s64)ns;
	}

	/* Every high-resolution clock against the kernel's reader. */
	static void expect_all_agree(const char *when)
	{
		struct timespec64 ts;

		ktime_get_real_ts64(&ts);
		EXPECT_EQ(vdso_ns(CLOCK_REALTIME), timespec64_to_ns(&ts)) << when;
		ktime_get_ts64(&ts);
		EXPECT_EQ(vdso_ns(CLOCK_MONOTONIC), timespec64_to_ns(&ts)) << when;
		ktime_get_raw_ts64(&ts);
		EXPECT_EQ(vdso_ns(CLOCK_MONOTONIC_RAW), timespec64_to_ns(&ts)) << when;
		EXPECT_EQ(vdso_ns(CLOCK_BOOTTIME), ktime_get_boottime()) << when;
		EXPECT_EQ(vdso_ns(CLOCK_TAI), ktime_get_clocktai()) << when;

		/* The coarse entries are the last update's plain time. */
		ktime_get_coarse_real_ts64(&ts);
		EXPECT_EQ((s64)vd()->basetime[CLOCK_REALTIME_COARSE].sec, ts.tv_sec) << when;
		EXPECT_EQ((s64)vd()->basetime[CLOCK_REALTIME_COARSE].nsec, ts.tv_nsec) << when;
		EXPECT_EQ(vd()->clock_mode, VDSO_CLOCKMODE_TSC) << when;
	}
};

FakeClock VvarRecords::clk_;

TEST_F(VvarRecords, ReadsAgreeWithTheKernelBetweenAndAcrossUpdates)
{
	expect_all_agree("after a second of ticks");
	/* Part of a tick later, with no update: the reader's delta. */
	clk_.now += FREQ / HZ / 3;
	expect_all_agree("a third of a tick on");
	ticks(7);
	expect_all_agree("seven ticks later");
}

TEST_F(VvarRecords, SettingTheTimeAndSleepMoveTheRightClocks)
{
	struct timespec64 t = {.tv_sec = 1700000000, .tv_nsec = 999999999};
	struct timespec64 before, after;

	ktime_get_ts64(&before);
	ASSERT_EQ(do_settimeofday64(&t), 0);
	expect_all_agree("after settimeofday");
	ktime_get_ts64(&after);
	EXPECT_GE(timespec64_to_ns(&after), timespec64_to_ns(&before));

	struct timespec64 slept = {.tv_sec = 3, .tv_nsec = 500000000};
	timekeeping_inject_sleeptime64(&slept);
	expect_all_agree("after injected sleep");
	ticks(3);
	expect_all_agree("ticks after sleep");
}

TEST_F(VvarRecords, CounterBehindTheLastUpdateReadsAsTheUpdate)
{
	u64 at_update = clk_.now;
	s64 mono = vdso_ns(CLOCK_MONOTONIC);

	/* Another processor's counter a little behind: no time, never back. */
	clk_.now = at_update - 10;
	EXPECT_EQ(vdso_ns(CLOCK_MONOTONIC), mono);
	clk_.now = at_update;
}

TEST_F(VvarRecords, TimeZoneIsCopied)
{
	struct timezone tz = {.tz_minuteswest = -120, .tz_dsttime = 1};
	struct timezone old = sys_tz;

	sys_tz = tz;
	update_vsyscall_tz();
	EXPECT_EQ(vd()->tz_minuteswest, -120);
	EXPECT_EQ(vd()->tz_dsttime, 1);
	sys_tz = old;
	update_vsyscall_tz();
}

} // namespace vsyscall_test

/* The 32-bit vDSO's products from 32-bit halves against 128-bit ones:
 * the edges of each half and of the carries, then random values. */
TEST(VdsoArithmetic, HalvesMatchWideProducts)
{
	const u64 edges[] = {0, 1, 0xffffffffULL, 0x100000000ULL, 0x7fffffffffffffffULL, ~0ULL, 0x123456789abcdefULL};
	const u32 muls[] = {0, 1, 0x80000000u, 0xffffffffu, 12345};
	const u32 shifts[] = {0, 1, 24, 32, 63};
	u64 x = 0x9e3779b97f4a7c15ULL;

	for (u64 a : edges)
		for (u32 m : muls)
			for (u32 sh : shifts)
				for (u64 add : edges) {
					u64 want = (u64)(((unsigned __int128)a * m + add) >> sh);
					ASSERT_EQ(vdso_mul_add_shr_halves(a, m, add, sh), want) << a << " " << m << " " << add << " " << sh;
				}
	for (u64 a : edges)
		for (u64 b : edges)
			ASSERT_EQ(vdso_mul_hi64_halves(a, b), (u64)(((unsigned __int128)a * b) >> 64)) << a << " " << b;
	for (int i = 0; i < 10000; i++) {
		x ^= x << 13, x ^= x >> 7, x ^= x << 17;
		u64 a = x, add = x * 31, b = x ^ (x >> 29);
		u32 m = (u32)(x >> 17), sh = (u32)(x % 64);

		ASSERT_EQ(vdso_mul_add_shr_halves(a, m, add, sh), (u64)(((unsigned __int128)a * m + add) >> sh));
		ASSERT_EQ(vdso_mul_hi64_halves(a, b), (u64)(((unsigned __int128)a * b) >> 64));
	}
}
