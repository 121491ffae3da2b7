// Host tests of the timekeeper driven by a fake counter: accumulation over
// ticks and long idle periods, NTP frequency and tick-length steering,
// leap seconds, setting the time, the fast and coarse readers, and device
// cross-time-stamps.
#include <host/log_capture.h>

#include <korvu/clocksource.h>
#include <korvu/errno.h>
#include <korvu/jiffies.h>
#include <korvu/time.h>
#include <korvu/timekeeping.h>
#include <korvu/timex.h>

#include "fake_clock.h"

namespace timekeeping_test {

using namespace fake_clock;

/* 24 MHz: 96,000 cycles per tick; not a power-of-two ratio to 1 GHz. */
constexpr u64 FREQ = 24000000;
constexpr u64 CYCLES_PER_TICK = FREQ / HZ;

static int adjtimex(unsigned int modes, long long value = 0, int status = 0)
{
	struct __kernel_timex tx = {};

	tx.modes = modes;
	tx.freq = value;
	tx.tick = value;
	tx.offset = value;
	tx.constant = value;
	tx.status = status;
	return do_adjtimex(&tx);
}

static struct __kernel_timex adjtimex_read()
{
	struct __kernel_timex tx = {};

	do_adjtimex(&tx);
	return tx;
}

class Timekeeper : public testing::Test {
protected:
	static FakeClock clk_;
	static struct clocksource_base art_;

	void SetUp() override
	{
		finish_booting();
		init_fake(&clk_, "fake-tk", 500, ~0ULL, CLKSRC_CONTINUOUS);
		clk_.now = 1000;
		clk_.cs.base = &art_;
		clk_.cs.id = CSID_X86_TSC;
		ASSERT_EQ(clocksource_register_hz(&clk_.cs, FREQ), 0);
		ASSERT_EQ(timekeeping_valid_for_hres(), 1) << "fake-tk is not the current source";
		/* A leap of an earlier test ends after a second without
		 * STA_INS or STA_DEL. */
		ASSERT_GE(adjtimex(TIMEX_STATUS, 0, STA_UNSYNC), 0);
		ticks(HZ);
	}

	void TearDown() override
	{
		/* Back to a quiet NTP state for the next test. */
		EXPECT_GE(adjtimex(TIMEX_STATUS | TIMEX_FREQUENCY, 0, STA_UNSYNC), 0);
		EXPECT_GE(adjtimex(TIMEX_TICK, 10000), 0);
		EXPECT_EQ(clocksource_unregister(&clk_.cs), 0);
	}

	/* n ticks, each one interval of cycles, with an update after each. */
	static void ticks(unsigned n, u64 cycles = CYCLES_PER_TICK)
	{
		for (unsigned i = 0; i < n; i++) {
			clk_.now += cycles;
			update_wall_time();
		}
	}
};

FakeClock Timekeeper::clk_;
/* The counter is the base clock's cycles times 2/3, from offset 0. */
struct clocksource_base Timekeeper::art_ = {CSID_X86_ART, 36000, 0, 2, 3};

} // namespace timekeeping_test

using namespace timekeeping_test;

TEST_F(Timekeeper, ReadsFollowTheCounterBetweenAndAcrossTicks)
{
	ktime_t mono0 = ktime_get(), raw0 = ktime_get_raw(), last = mono0;
	u64 start = clk_.now;
	std::mt19937_64 rng(17);

	/* Uneven steps, some shorter than a tick (nothing accumulates),
	 * some of several ticks; every read is monotonic and a tick never
	 * moves the time read at the same counter value. */
	for (int i = 0; i < 2000; i++) {
		clk_.now += rng() % (3 * CYCLES_PER_TICK);
		ktime_t before = ktime_get();
		update_wall_time();
		ktime_t after = ktime_get();
		ASSERT_GE(before, last);
		ASSERT_LE(std::llabs(after - before), 1) << "step " << i;
		last = after;
	}

	double secs = (double)(clk_.now - start) / FREQ;
	EXPECT_NEAR((double)(ktime_get() - mono0), secs * 1e9, 1000.0);
	EXPECT_NEAR((double)(ktime_get_raw() - raw0), secs * 1e9, 1000.0);
}

TEST_F(Timekeeper, LongIdleAccumulatesWholeIntervalsOnly)
{
	struct timespec64 coarse, precise;
	ktime_t mono0 = ktime_get();

	/* 40 s and a fraction of a tick without any update. */
	clk_.now += 10000 * CYCLES_PER_TICK + CYCLES_PER_TICK / 3;
	ktime_t before = ktime_get();
	update_wall_time();
	EXPECT_LE(std::llabs(ktime_get() - before), 1);
	EXPECT_NEAR((double)(ktime_get() - mono0), 40e9 + 4e6 / 3, 100.0);

	/* The remainder stays in the counter: the coarse time is behind the
	 * precise one by that third of a tick. */
	ktime_get_coarse_real_ts64(&coarse);
	ktime_get_real_ts64(&precise);
	s64 lag = timespec64_to_ns(&precise) - timespec64_to_ns(&coarse);
	EXPECT_NEAR((double)lag, 4e6 / 3, 10.0);
}

TEST_F(Timekeeper, NtpFrequencyAndTickLengthSteerMonotonicButNotRaw)
{
	struct Case {
		long long freq;	 /* ppm << 16 */
		long long tick;	 /* microseconds per user tick */
		double ppm;	 /* expected speed-up */
	};
	static const Case cases[] = {
		{100 << 16, 10000, 100.0},
		{-250 << 16, 10000, -250.0},
		{0, 10010, 1000.0},
		{-(50 << 16), 9995, -550.0},
		{600LL << 16, 10000, 500.0}, /* clamped to 500 ppm */
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(testing::Message() << "freq " << (c.freq >> 16) << " ppm, tick " << c.tick);
		ASSERT_GE(adjtimex(TIMEX_FREQUENCY, c.freq), 0);
		ASSERT_GE(adjtimex(TIMEX_TICK, c.tick), 0);
		ticks(250); /* let the multiplier settle */

		ktime_t mono0 = ktime_get(), raw0 = ktime_get_raw();
		ticks(2500); /* 10 s */
		double mono = (double)(ktime_get() - mono0), raw = (double)(ktime_get_raw() - raw0);

		EXPECT_NEAR(raw, 10e9, 100.0);
		EXPECT_NEAR(mono - raw, 10e9 * c.ppm * 1e-6, 2000.0);
		ASSERT_GE(adjtimex(TIMEX_FREQUENCY, 0), 0);
		ASSERT_GE(adjtimex(TIMEX_TICK, 10000), 0);
	}
}

TEST_F(Timekeeper, LeapSecondInsertionRepeatsTheLastSecondOfTheDay)
{
	/* 2016-12-31 23:59:58 UTC. */
	struct timespec64 t = {mktime64(2016, 12, 31, 23, 59, 58), 0};
	LogCapture log;

	ASSERT_EQ(do_settimeofday64(&t), 0);
	ASSERT_EQ(adjtimex(TIMEX_STATUS, 0, STA_INS), TIME_OK);
	int tai0 = adjtimex_read().tai;

	/* Half seconds: 58.5, 59.0, 59.5, 59.0 again (the leap), 59.5,
	 * 00.0, 00.5. */
	std::vector<s64> secs;
	std::vector<int> states;
	for (int i = 0; i < 8; i++) {
		ticks(HZ / 2);
		secs.push_back(ktime_get_real_seconds() - t.tv_sec);
		states.push_back(adjtimex_read().tai - tai0);
	}
	EXPECT_EQ(secs, (std::vector<s64>{0, 1, 1, 1, 1, 2, 2, 3}));
	EXPECT_EQ(states.back(), 1);
	EXPECT_NE(log.text().find("Clock: inserting leap second 23:59:60 UTC"), std::string::npos);
	/* Monotonic time did not stop or repeat. */
	EXPECT_EQ(adjtimex_read().status & (STA_INS | STA_DEL), STA_INS);
}

TEST_F(Timekeeper, AdjtimexDuringTheLeapSecondShowsIt)
{
	struct timespec64 t = {mktime64(2016, 12, 31, 23, 59, 58), 0};
	struct __kernel_timex tx = {};

	ASSERT_EQ(do_settimeofday64(&t), 0);
	/* A daemon in step: small error, leap announced. */
	tx.modes = TIMEX_STATUS | TIMEX_MAXERROR;
	tx.status = STA_INS;
	tx.maxerror = 1000;
	ASSERT_EQ(do_adjtimex(&tx), TIME_OK);

	/* 23:59:59 arms the insertion for midnight, which then repeats
	 * 23:59:59 as 23:59:60. */
	ticks(2 * HZ + 1);
	tx = {};
	EXPECT_EQ(do_adjtimex(&tx), TIME_OOP);
	EXPECT_EQ(tx.time.tv_sec, t.tv_sec + 1);
	ticks(HZ);
	tx = {};
	EXPECT_EQ(do_adjtimex(&tx), TIME_WAIT);
	EXPECT_EQ(tx.time.tv_sec, t.tv_sec + 2);
}

TEST_F(Timekeeper, SettingTheTimeMovesRealTimeOnly)
{
	struct timespec64 t = {1700000000, 250000000}, now;
	ktime_t mono0 = ktime_get();

	ASSERT_EQ(do_settimeofday64(&t), 0);
	ktime_get_real_ts64(&now);
	EXPECT_EQ(now.tv_sec, t.tv_sec);
	EXPECT_EQ(now.tv_nsec, t.tv_nsec);
	EXPECT_LE(std::llabs(ktime_get() - mono0), 1);

	/* Before boot, and beyond the largest settable second. */
	struct timespec64 early = {0, 0}, late = {8277292036LL, 0}, last = {8277292035LL, 0};
	EXPECT_EQ(do_settimeofday64(&early), -EINVAL);
	EXPECT_EQ(do_settimeofday64(&late), -EINVAL);
	ktime_get_real_ts64(&now);
	EXPECT_EQ(now.tv_sec, t.tv_sec);
	EXPECT_EQ(do_settimeofday64(&last), 0);
	EXPECT_EQ(ktime_get_real_seconds(), 8277292035LL);
	EXPECT_EQ(do_settimeofday64(&t), 0);
}

TEST_F(Timekeeper, FastAndCoarseReadersAgreeWithThePreciseOnes)
{
	struct ktime_timestamps snap;

	ticks(7, CYCLES_PER_TICK + 11);
	clk_.now += CYCLES_PER_TICK / 2;

	EXPECT_EQ((ktime_t)ktime_get_mono_fast_ns(), ktime_get());
	EXPECT_EQ((ktime_t)ktime_get_raw_fast_ns(), ktime_get_raw());
	EXPECT_EQ((ktime_t)ktime_get_real_fast_ns(), ktime_get_real());
	EXPECT_EQ((ktime_t)ktime_get_boot_fast_ns(), ktime_get_boottime());
	EXPECT_EQ((ktime_t)ktime_get_tai_fast_ns(), ktime_get_clocktai());
	ktime_get_fast_timestamps(&snap);
	EXPECT_EQ((ktime_t)snap.mono, ktime_get());
	EXPECT_EQ((ktime_t)snap.real, ktime_get_real());

	/* Coarse reads stop at the last tick. */
	ktime_t coarse = ktime_get_coarse_with_offset(TK_OFFS_REAL);
	double behind = (double)(CYCLES_PER_TICK / 2 + 7 * 11) * 1e9 / FREQ;
	EXPECT_NEAR((double)(ktime_get_real() - coarse), behind, 2.0);
	EXPECT_EQ(ktime_mono_to_any(0, TK_OFFS_REAL), ktime_get_real() - ktime_get());
	EXPECT_EQ(ktime_get_resolution_ns(), 41u); /* 1 / 24 MHz, truncated */
}

TEST_F(Timekeeper, CounterBehindTheLastTickReadsAsNoProgress)
{
	ticks(3);
	ktime_t t = ktime_get();
	/* Another CPU's counter, slightly behind. */
	clk_.now -= 5;
	EXPECT_EQ(ktime_get(), t) << "a reading behind cycle_last must not jump ahead";
	clk_.now += 5;
}

TEST_F(Timekeeper, CrossTimestampWithinTheIntervalConvertsDirectly)
{
	struct Ctx {
		u64 cycles;
		enum clocksource_ids id;
	};
	auto cb = [](ktime_t *dev, struct system_counterval_t *scv, void *p) -> int {
		Ctx *c = static_cast<Ctx *>(p);

		*dev = 12345;
		scv->cycles = c->cycles;
		scv->cs_id = c->id;
		scv->use_nsecs = false;
		return 0;
	};
	struct system_device_crosststamp xt;

	ticks(2);
	u64 last = clk_.now;
	clk_.now += CYCLES_PER_TICK / 2;
	ktime_t real_at_last = ktime_get_real() - (ktime_t)(CYCLES_PER_TICK / 2 * 1000000000ULL / FREQ);

	/* The source's own counter, at the last tick. */
	Ctx own = {last, CSID_X86_TSC};
	ASSERT_EQ(get_device_system_crosststamp(cb, &own, nullptr, &xt), 0);
	EXPECT_EQ(xt.device, 12345);
	EXPECT_NEAR((double)xt.sys_realtime, (double)real_at_last, 2.0);

	/* The base clock: 3/2 of the counter. */
	Ctx base = {last * 3 / 2, CSID_X86_ART};
	ASSERT_EQ(get_device_system_crosststamp(cb, &base, nullptr, &xt), 0);
	EXPECT_NEAR((double)xt.sys_realtime, (double)real_at_last, 2.0);

	/* Neither this counter nor its base; no id at all. */
	Ctx other = {last, CSID_X86_KVM_CLK}, generic = {last, CSID_GENERIC};
	EXPECT_EQ(get_device_system_crosststamp(cb, &other, nullptr, &xt), -ENODEV);
	EXPECT_EQ(get_device_system_crosststamp(cb, &generic, nullptr, &xt), -ENODEV);

	/* Before the last tick, without a history to interpolate from. */
	Ctx old = {last - 10, CSID_X86_TSC};
	EXPECT_EQ(get_device_system_crosststamp(cb, &old, nullptr, &xt), -EINVAL);

	EXPECT_TRUE(timekeeping_clocksource_has_base(CSID_X86_ART));
	EXPECT_FALSE(timekeeping_clocksource_has_base(CSID_X86_KVM_CLK));
}

TEST_F(Timekeeper, CrossTimestampBeforeTheTickInterpolatesFromHistory)
{
	auto cb = [](ktime_t *dev, struct system_counterval_t *scv, void *p) -> int {
		*dev = 0;
		scv->cycles = *static_cast<u64 *>(p);
		scv->cs_id = CSID_X86_TSC;
		scv->use_nsecs = false;
		return 0;
	};
	struct system_time_snapshot hist;
	struct system_device_crosststamp xt;

	ktime_get_snapshot(&hist);
	ktime_t real_hist = hist.real;
	u64 c_hist = hist.cycles;
	ticks(4);
	/* A device value a quarter of the way from the history to the last
	 * tick: interpolated linearly. */
	u64 c = c_hist + (clk_.now - c_hist) / 4;
	ASSERT_EQ(get_device_system_crosststamp(cb, &c, &hist, &xt), 0);
	double want = (double)real_hist + (double)(c - c_hist) * 1e9 / FREQ;
	EXPECT_NEAR((double)xt.sys_realtime, want, 5.0);

	/* A value before the history cannot be placed. */
	u64 before = c_hist - 1;
	EXPECT_EQ(get_device_system_crosststamp(cb, &before, &hist, &xt), -EINVAL);
}

TEST_F(Timekeeper, RealTimeToBaseClockCycles)
{
	u64 cycles;

	ticks(3);
	clk_.now += 777;
	ktime_t real = ktime_get_real();
	ASSERT_TRUE(ktime_real_to_base_clock(real, CSID_X86_ART, &cycles));
	EXPECT_NEAR((double)cycles, (double)clk_.now * 3 / 2, 3.0);
	EXPECT_FALSE(ktime_real_to_base_clock(real, CSID_X86_KVM_CLK, &cycles));
	EXPECT_FALSE(ktime_real_to_base_clock(0, CSID_X86_ART, &cycles));
}

TEST_F(Timekeeper, AdjtimexValidationAndReadOnlyRequests)
{
	struct Case {
		unsigned int modes;
		long long value;
		int want;
	};
	static const Case cases[] = {
		{TIMEX_ADJTIME, 0, -EINVAL},		/* old form without the offset bit */
		{TIMEX_TICK, 8999, -EINVAL},		/* more than 10 % off */
		{TIMEX_TICK, 11001, -EINVAL},
		{TIMEX_FREQUENCY, 140737488356LL, -EINVAL}, /* would overflow when scaled */
		{TIMEX_OFFSET_SS_READ, 0, TIME_ERROR},	/* read only, clock unsynchronised */
		{0, 0, TIME_ERROR},
	};

	for (const Case &c : cases)
		EXPECT_EQ(adjtimex(c.modes, c.value), c.want) << std::hex << c.modes << std::dec << " " << c.value;
}

TEST_F(Timekeeper, PhaseOffsetIsClampedAndReportedInMicroseconds)
{
	ASSERT_GE(adjtimex(TIMEX_STATUS, 0, STA_PLL), 0);
	/* One second without STA_NANO is cut to half a second. */
	ASSERT_EQ(adjtimex(TIMEX_OFFSET, 1000000), TIME_OK);
	EXPECT_EQ(adjtimex_read().offset, 500000);
	/* Without STA_PLL offset updates are ignored. */
	ASSERT_GE(adjtimex(TIMEX_STATUS, 0, STA_UNSYNC), 0);
	adjtimex(TIMEX_OFFSET, 300000);
	EXPECT_EQ(adjtimex_read().offset, 500000);
}

TEST_F(Timekeeper, SingleShotAdjustmentReadsBackThePreviousValue)
{
	struct __kernel_timex tx = {};

	tx.modes = TIMEX_OFFSET_SINGLESHOT;
	tx.offset = 1234;
	do_adjtimex(&tx);
	tx = {};
	tx.modes = TIMEX_OFFSET_SS_READ;
	do_adjtimex(&tx);
	EXPECT_EQ(tx.offset, 1234);
	tx = {};
	tx.modes = TIMEX_OFFSET_SINGLESHOT;
	tx.offset = 0;
	do_adjtimex(&tx);
	EXPECT_EQ(tx.offset, 1234);
}
