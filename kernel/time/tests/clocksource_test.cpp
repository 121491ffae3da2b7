// Host tests of the clock-source registry: the conversion factors and
// their error bounds, the derived limits, and choosing, overriding,
// unbinding and watching sources registered from fake counters.
#include <host/log_capture.h>

#include <arch/page.h>

#include <korvu/clocksource.h>
#include <korvu/cpumask.h>
#include <korvu/errno.h>
#include <korvu/jiffies.h>
#include <korvu/time64.h>
#include <korvu/timekeeping.h>

#include "../timer_internal.h"
#include "fake_clock.h"

namespace clocksource_test {

using namespace fake_clock;

static std::string current_name()
{
	char buf[PAGE_SIZE];
	ssize_t n = current_clocksource_show(nullptr, nullptr, buf);

	return std::string(buf, n > 0 ? (size_t)n : 0);
}

static std::string available()
{
	char buf[PAGE_SIZE];
	ssize_t n = available_clocksource_show(nullptr, nullptr, buf);

	return std::string(buf, n > 0 ? (size_t)n : 0);
}

static void set_override(const char *name)
{
	ASSERT_EQ(current_clocksource_store(nullptr, nullptr, name, strlen(name)), (ssize_t)strlen(name));
}

} // namespace clocksource_test

using namespace clocksource_test;

/* For each frequency the factors must convert the longest span they were
 * made for without overflowing 64 bits, and convert to within a few parts
 * per billion (the multiplier is rounded to nearest). */
TEST(Clocksource, MultShiftKeepsConversionErrorSmall)
{
	struct Case {
		u32 freq;
		u32 maxsec;
	};
	static const Case cases[] = {
		{32768, 600},	       {1193182, 600},	  {3579545, 4},	       {14318180, 299},
		{25000000, 171},       {1000000000, 600}, {2400000000U, 600}, {3000000000U, 600},
		{4200000000U, 600},    {100, 1},	  {1, 4000000},
	};

	for (const Case &c : cases) {
		u32 mult, shift;

		clocks_calc_mult_shift(&mult, &shift, c.freq, NSEC_PER_SEC, c.maxsec);
		SCOPED_TRACE(testing::Message() << "freq " << c.freq << " maxsec " << c.maxsec);
		ASSERT_GE(shift, 1u);
		ASSERT_LE(shift, 32u);
		ASSERT_GT(mult, 0u);

		/* maxsec worth of cycles times the multiplier fits 64 bits. */
		unsigned __int128 cycles = (unsigned __int128)c.freq * c.maxsec;
		EXPECT_LE(cycles * mult, (unsigned __int128)~0ULL);

		/* One second of cycles converts to one second, within the
		 * rounding of the multiplier: half a unit of it per cycle. */
		double ns = (double)(((unsigned __int128)c.freq * mult) >> shift);
		double err = std::fabs(ns - 1e9);
		double bound = (double)c.freq * 0.5 / (double)(1ULL << shift) + 1.0;
		EXPECT_LE(err, bound);
		EXPECT_LT(err / 1e9, 1e-6);
	}
}

TEST(Clocksource, MultShiftPicksTheLargestShiftThatFits)
{
	u32 mult, shift, m2, s2;

	/* One step more shift would give a multiplier wider than 32 bits
	 * or one that overflows over maxsec seconds of cycles. */
	clocks_calc_mult_shift(&mult, &shift, 3579545, NSEC_PER_SEC, 4);
	ASSERT_LT(shift, 32u);
	u64 bigger = (((u64)NSEC_PER_SEC << (shift + 1)) + 3579545 / 2) / 3579545;
	unsigned __int128 prod = (unsigned __int128)3579545 * 4 * bigger;
	EXPECT_TRUE(bigger > U32_MAX || prod > (unsigned __int128)~0ULL) << "shift " << shift + 1 << " would also fit";

	/* The inverse direction (ns to cycles) is the same search. */
	clocks_calc_mult_shift(&m2, &s2, NSEC_PER_SEC, 3579545, 4);
	EXPECT_NEAR((double)(((u64)NSEC_PER_SEC * m2) >> s2), 3579545.0, 2.0);
}

TEST(Clocksource, MaxNsecsStaysWithinMaskAndHalvesTheSafeSpan)
{
	u64 max_cycles;
	u32 mult = 1U << 24, shift = 24, maxadj = mult * 11 / 100;

	/* A 1 GHz 32-bit counter: the mask is the limit. */
	u64 idle = clocks_calc_max_nsecs(mult, shift, maxadj, 0xffffffffULL, &max_cycles);
	EXPECT_EQ(max_cycles, 0xffffffffULL);
	EXPECT_EQ(idle, ((max_cycles * (mult - maxadj)) >> shift) / 2);

	/* A 64-bit counter: the adjusted multiplier is the limit. */
	idle = clocks_calc_max_nsecs(mult, shift, maxadj, ~0ULL, &max_cycles);
	EXPECT_EQ(max_cycles, ~0ULL / (mult + maxadj));
	EXPECT_LE((unsigned __int128)max_cycles * (mult + maxadj), (unsigned __int128)~0ULL);
}

TEST(Clocksource, UpdateFreqDerivesLimitsOfA24BitPmTimer)
{
	FakeClock f;

	init_fake(&f, "pm24", 200, 0xffffff, CLKSRC_CONTINUOUS);
	__clocksource_update_freq_scale(&f.cs, 1, 3579545);

	/* Factors computed for mask / freq = 4 s. */
	u32 mult, shift;
	clocks_calc_mult_shift(&mult, &shift, 3579545, NSEC_PER_SEC, 4);
	EXPECT_EQ(f.cs.mult, mult);
	EXPECT_EQ(f.cs.shift, shift);
	EXPECT_EQ(f.cs.max_raw_delta, 0xdffffdULL);
	EXPECT_EQ(f.cs.maxadj, (u32)((u64)f.cs.mult * 11 / 100));
	EXPECT_EQ(f.cs.max_cycles, 0xffffffULL);
	/* One period is 279 ns: the floor applies. */
	EXPECT_EQ(f.cs.uncertainty_margin, (u32)CLOCKSOURCE_UNCERTAINTY_MIN);
}

TEST(Clocksource, UpdateFreqMarginRules)
{
	struct Case {
		u32 scale, freq, preset, want;
	};
	static const Case cases[] = {
		{1, 1000, 0, 1000000},			  /* one period of a 1 kHz counter */
		{1000, 1000, 0, CLOCKSOURCE_UNCERTAINTY_MIN}, /* 1 MHz: the floor */
		{1, 0, 0, CLOCKSOURCE_UNCERTAINTY_UNKNOWN},  /* no frequency */
		{1, 1000, 5000000, 5000000},		  /* the driver's own value stays */
	};

	for (const Case &c : cases) {
		FakeClock f;

		init_fake(&f, "margin", 10, ~0ULL, 0);
		f.cs.mult = 1 << 20;
		f.cs.shift = 20;
		f.cs.uncertainty_margin = c.preset;
		__clocksource_update_freq_scale(&f.cs, c.scale, c.freq);
		EXPECT_EQ(f.cs.uncertainty_margin, c.want) << c.scale << " x " << c.freq;
	}
}

TEST(Clocksource, UpdateFreqLeavesRoomForTheNtpAdjustment)
{
	/* A very slow counter wants a multiplier near 2^32; 11 % more must
	 * not wrap. */
	FakeClock f;

	init_fake(&f, "slow", 10, 0xffffffffULL, 0);
	__clocksource_update_freq_scale(&f.cs, 1, 1);
	EXPECT_GE(f.cs.mult + f.cs.maxadj, f.cs.mult);
	EXPECT_LE(f.cs.mult - f.cs.maxadj, f.cs.mult);
	EXPECT_NEAR((double)((u64)f.cs.mult >> f.cs.shift), 1e9, 1e9 * 1e-6);
}

TEST(Clocksource, SafeConversionTreatsABackwardStepAsNoProgress)
{
	FakeClock f;

	init_fake(&f, "safe", 10, 0xffffff, 0);
	__clocksource_update_freq_scale(&f.cs, 1, 3579545);

	EXPECT_EQ(cycles_to_nsec_safe(&f.cs, 1000, 999), 0u);
	EXPECT_NEAR((double)cycles_to_nsec_safe(&f.cs, 0xfffff0, 0x10), 32 * 279.4, 32.0);
	/* Beyond max_cycles the 128-bit product still gives the exact value. */
	f.cs.max_cycles = 10;
	EXPECT_EQ(cycles_to_nsec_safe(&f.cs, 0, 3579545), (u64)((3579545ULL * f.cs.mult) >> f.cs.shift));
}

class ClocksourceRegistry : public testing::Test {
protected:
	void SetUp() override
	{
		static bool wheel_ready;

		/* The watchdog's check runs from a timer on the first online
		 * CPU's wheel. */
		if (!wheel_ready) {
			wheel_ready = true;
			set_cpu_online(0, true);
			init_timers();
		}
		finish_booting();
		saved_ = current_name();
	}
	void TearDown() override
	{
		set_override("\n");
		for (FakeClock *f : registered_)
			EXPECT_EQ(clocksource_unregister(&f->cs), 0) << f->cs.name;
	}
	void reg(FakeClock *f, u32 hz)
	{
		ASSERT_EQ(clocksource_register_hz(&f->cs, hz), 0);
		registered_.push_back(f);
	}
	std::vector<FakeClock *> registered_;
	std::string saved_;
};

TEST_F(ClocksourceRegistry, HighestRatingWinsAndEqualRatingsKeepRegistrationOrder)
{
	static FakeClock a, b, c;
	LogCapture log;

	init_fake(&a, "fake-a", 300, ~0ULL, CLKSRC_CONTINUOUS);
	init_fake(&b, "fake-b", 300, ~0ULL, CLKSRC_CONTINUOUS);
	init_fake(&c, "fake-c", 100, ~0ULL, CLKSRC_CONTINUOUS);
	reg(&c, 1000000);
	EXPECT_EQ(current_name(), "fake-c\n");
	reg(&a, 1000000);
	reg(&b, 1000000);
	EXPECT_EQ(current_name(), "fake-a\n");
	EXPECT_NE(log.text().find("clocksource: Switched to clocksource fake-a"), std::string::npos);

	std::string av = available();
	size_t pa = av.find("fake-a "), pb = av.find("fake-b "), pc = av.find("fake-c ");
	ASSERT_NE(pa, std::string::npos);
	EXPECT_LT(pa, pb);
	EXPECT_LT(pb, pc);
	EXPECT_EQ(av.back(), '\n');

	/* A rating change re-sorts and re-selects. */
	clocksource_change_rating(&c.cs, 400);
	EXPECT_EQ(current_name(), "fake-c\n");
	clocksource_change_rating(&c.cs, 100);
	EXPECT_EQ(current_name(), "fake-a\n");
}

TEST_F(ClocksourceRegistry, OverrideByNameWithOrWithoutNewline)
{
	static FakeClock hi, lo;

	init_fake(&hi, "fake-hi", 350, ~0ULL, CLKSRC_CONTINUOUS);
	init_fake(&lo, "fake-lo", 120, ~0ULL, CLKSRC_CONTINUOUS);
	reg(&hi, 1000000);
	reg(&lo, 1000000);
	ASSERT_EQ(current_name(), "fake-hi\n");

	set_override("fake-lo\n");
	EXPECT_EQ(current_name(), "fake-lo\n");
	set_override("fake-hi");
	EXPECT_EQ(current_name(), "fake-hi\n");
	set_override("fake-lo");
	EXPECT_EQ(current_name(), "fake-lo\n");

	/* A name nobody registered keeps the best source, until one does. */
	static FakeClock later;
	set_override("fake-later");
	EXPECT_EQ(current_name(), "fake-hi\n");
	init_fake(&later, "fake-later", 50, ~0ULL, CLKSRC_CONTINUOUS);
	reg(&later, 1000000);
	EXPECT_EQ(current_name(), "fake-later\n");
}

TEST_F(ClocksourceRegistry, NameLengthRules)
{
	char dst[32];
	std::string n31(31, 'x'), n32(32, 'x');

	EXPECT_EQ(sysfs_get_uname("", dst, 0), -EINVAL);
	EXPECT_EQ(sysfs_get_uname(n32.c_str(), dst, n32.size()), -EINVAL);
	EXPECT_EQ(sysfs_get_uname(n31.c_str(), dst, n31.size()), 31);
	EXPECT_EQ(std::string(dst), n31);
	EXPECT_EQ(sysfs_get_uname("\n", dst, 1), 1);
	EXPECT_EQ(std::string(dst), "");
	EXPECT_EQ(current_clocksource_store(nullptr, nullptr, n32.c_str(), n32.size()), -EINVAL);
}

TEST_F(ClocksourceRegistry, UnbindingTheCurrentSourceFallsBackAndUnknownNamesFail)
{
	static FakeClock a, b;

	init_fake(&a, "fake-ua", 310, ~0ULL, CLKSRC_CONTINUOUS);
	init_fake(&b, "fake-ub", 305, ~0ULL, CLKSRC_CONTINUOUS);
	reg(&a, 1000000);
	reg(&b, 1000000);
	ASSERT_EQ(current_name(), "fake-ua\n");

	EXPECT_EQ(unbind_clocksource_store(nullptr, nullptr, "fake-ua\n", 8), 8);
	EXPECT_EQ(current_name(), "fake-ub\n");
	EXPECT_EQ(available().find("fake-ua "), std::string::npos);
	/* Not registered any more: unregistering is a no-op. */
	EXPECT_EQ(clocksource_unregister(&a.cs), 0);

	EXPECT_EQ(unbind_clocksource_store(nullptr, nullptr, "nosuch", 6), -ENODEV);
}

/* The watchdog compares each verified source with a trusted one every
 * half second; the test moves jiffies and runs the timer wheel. */
class ClocksourceWatchdog : public ClocksourceRegistry {
protected:
	static constexpr u64 HZ_WD = 1000000000;  /* 1 ns per cycle */
	static constexpr u64 HZ_CS = 100000000;	  /* 10 ns per cycle */

	void SetUp() override
	{
		ClocksourceRegistry::SetUp();
		init_fake(&wd_, "fake-wd", 250, ~0ULL, CLKSRC_CONTINUOUS);
		init_fake(&cs_, "fake-cs", 260, ~0ULL, CLKSRC_CONTINUOUS | CLKSRC_MUST_VERIFY);
		wd_.cs.read = counted_read;
		reg(&wd_, HZ_WD);
		reg(&cs_, HZ_CS);
	}

	static u64 counted_read(struct clocksource *cs)
	{
		wd_reads++;
		return fake_read(cs);
	}

	/* ns pass on both counters (half a second by default), the source
	 * off by skew_ns, and the check runs once. The wheel may run it a few
	 * jiffies after its expiry: those pass with the counters held. */
	void step(s64 skew_ns, s64 ns = NSEC_PER_SEC / 2)
	{
		unsigned long reads = wd_reads;

		wd_.now += (u64)ns;
		cs_.now += (u64)((ns + skew_ns) / 10);
		jiffies_64 += (u64)(ns / (NSEC_PER_SEC / HZ));
		run_timer_softirq();
		for (int i = 0; i < 16 && wd_reads == reads; i++) {
			jiffies_64++;
			run_timer_softirq();
		}
		EXPECT_NE(wd_reads, reads) << "the check did not run";
	}

	static FakeClock wd_, cs_;
	static unsigned long wd_reads;
};

FakeClock ClocksourceWatchdog::wd_, ClocksourceWatchdog::cs_;
unsigned long ClocksourceWatchdog::wd_reads;

TEST_F(ClocksourceWatchdog, AgreeingSourceBecomesValidForHighResolution)
{
	EXPECT_FALSE(cs_.cs.flags & CLKSRC_VALID_FOR_HRES);
	step(0); /* takes the references */
	EXPECT_TRUE(cs_.cs.flags & CLKSRC_WATCHDOG_ARMED);
	EXPECT_FALSE(cs_.cs.flags & CLKSRC_VALID_FOR_HRES);
	step(1000);
	EXPECT_TRUE(cs_.cs.flags & CLKSRC_VALID_FOR_HRES);
	EXPECT_FALSE(cs_.cs.flags & CLKSRC_UNSTABLE);
}

TEST_F(ClocksourceWatchdog, SkewBeyondBothMarginsMarksUnstableAndReselects)
{
	LogCapture log;

	ASSERT_EQ(current_name(), "fake-cs\n");
	step(0);
	/* The margins add up to 500 us. */
	step(400000);
	EXPECT_FALSE(cs_.cs.flags & CLKSRC_UNSTABLE);
	step(600000);
	EXPECT_TRUE(cs_.cs.flags & CLKSRC_UNSTABLE);
	EXPECT_EQ(cs_.cs.rating, 0);
	EXPECT_EQ(current_name(), "fake-wd\n");
	EXPECT_NE(log.text().find("Marking clocksource 'fake-cs' as unstable because the skew is too large"),
		  std::string::npos);
	EXPECT_NE(log.text().find("'fake-cs' is current clocksource."), std::string::npos);
	/* Rated 0, it sorts last. */
	std::string av = available();
	EXPECT_GT(av.find("fake-cs "), av.find("fake-wd "));
}

TEST_F(ClocksourceWatchdog, StretchedIntervalSkipsTheComparison)
{
	step(0);
	/* Five seconds without a check, with a skew that would count. */
	step(5000000, 5 * NSEC_PER_SEC);
	EXPECT_FALSE(cs_.cs.flags & CLKSRC_UNSTABLE);
	step(0);
	EXPECT_FALSE(cs_.cs.flags & CLKSRC_UNSTABLE);
}

TEST_F(ClocksourceWatchdog, ResetRequestOnlyRearmsTheReferences)
{
	step(0);
	clocksource_touch_watchdog();
	/* A jump that would count as skew, right after a resume. */
	step(50000000);
	EXPECT_FALSE(cs_.cs.flags & CLKSRC_UNSTABLE);
	step(0);
	EXPECT_FALSE(cs_.cs.flags & CLKSRC_UNSTABLE);
}

TEST_F(ClocksourceWatchdog, UnbindingTheWatchdogHandsOverAndDropsTheReferences)
{
	step(0);
	ASSERT_TRUE(cs_.cs.flags & CLKSRC_WATCHDOG_ARMED);
	/* The next trusted source takes over; readings taken against the
	 * old one mean nothing. */
	EXPECT_EQ(unbind_clocksource_store(nullptr, nullptr, "fake-wd", 7), 7);
	EXPECT_FALSE(cs_.cs.flags & CLKSRC_WATCHDOG_ARMED);
	EXPECT_EQ(current_name(), "fake-cs\n");
}

TEST_F(ClocksourceRegistry, UnregisteredSourceOnlyChangesItsRating)
{
	FakeClock f;

	init_fake(&f, "never-registered", 99, ~0ULL, 0);
	clocksource_mark_unstable(&f.cs);
	EXPECT_EQ(f.cs.rating, 0);
	EXPECT_TRUE(f.cs.flags & CLKSRC_UNSTABLE);
	clocksource_change_rating(&f.cs, 42);
	EXPECT_EQ(f.cs.rating, 42);
	EXPECT_EQ(available().find("never-registered"), std::string::npos);
}
