// Host tests of keeping the TSCs in step: the warp test's bookkeeping,
// driven by two simulated counters read in turn, through the corrections
// the starting processor makes; and the TSC_ADJUST record of the boot
// processor against a simulated register.
#include <host/log_capture.h>
#include <host/platform.h>

#include <gtest/gtest.h>

#include <arch/cpufeature.h>
#include <arch/msr-index.h>
#include <arch/processor.h>
#include <arch/tsc.h>
#include <korvu/jiffies.h>

#include "../tsc_sync.h"

namespace tsc_sync_test {

/* Two counters read alternately, source first, `step` cycles of real time
 * apart; each reading is its own time plus the counter's offset and, for
 * the target, a jitter that alternates sign from one reading to the next
 * (a counter that does not simply run ahead or behind). */
struct WarpRun {
	tsc_warp_state g{};
	tsc_warp_side source{}, target{};
};

static WarpRun run_once(s64 target_offset, s64 jitter, int readings)
{
	const u64 base = 1000000, step = 100;
	WarpRun r;

	for (int i = 0; i < readings; i++) {
		u64 t = base + (u64)i * step;

		if (i % 2 == 0) {
			tsc_warp_observe(&r.g, &r.source, t);
		} else {
			s64 j = (i / 2) % 2 ? jitter : -jitter;
			tsc_warp_observe(&r.g, &r.target, (u64)((s64)t + target_offset + j));
		}
	}
	return r;
}

/* The whole exchange: up to `runs` runs, the target moving its counter by
 * the correction after each run that found warps. */
struct Outcome {
	tsc_sync_result result;
	int runs_used;
	s64 final_offset;
};

static Outcome sync(s64 target_offset, s64 jitter, int runs)
{
	for (int used = 1;; used++) {
		WarpRun r = run_once(target_offset, jitter, 64);
		tsc_sync_result v = tsc_sync_verdict(&r.g, runs - used + 1);

		if (v != tsc_sync_result::retry)
			return {v, used, target_offset};
		target_offset += tsc_warp_correction(r.target.max_warp, r.g.max_warp);
	}
}

TEST(TscWarp, OffsetsAreCorrectedOrRejected)
{
	struct Case {
		const char *what;
		s64 offset, jitter;
		int runs; /* 3 with TSC_ADJUST, 1 without */
		tsc_sync_result result;
		int runs_used;
	} cases[] = {
		{"in step", 0, 0, 3, tsc_sync_result::passed, 1},
		{"ahead by less than a reading apart", 60, 0, 1, tsc_sync_result::passed, 1},
		{"ahead, no TSC_ADJUST", 5000, 0, 1, tsc_sync_result::failed, 1},
		{"behind, no TSC_ADJUST", -5000, 0, 1, tsc_sync_result::failed, 1},
		{"ahead, corrected", 5000, 0, 3, tsc_sync_result::passed, 2},
		{"behind, corrected", -5000, 0, 3, tsc_sync_result::passed, 2},
		{"both ways", 0, 3000, 3, tsc_sync_result::failed, 1},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		Outcome o = sync(c.offset, c.jitter, c.runs);
		EXPECT_EQ(o.result, c.result);
		EXPECT_EQ(o.runs_used, c.runs_used);
		/* A corrected counter lies within one reading of the other. */
		if (o.result == tsc_sync_result::passed) {
			EXPECT_LE(o.final_offset < 0 ? -o.final_offset : o.final_offset, 100);
		}
	}
}

TEST(TscWarp, OnlyTheSideReadingAfterTheFastCounterSeesWarps)
{
	/* Target 5,000 ahead: the source reads below the target's last value
	 * every time, by 5,000 less the 100 of real time between them. */
	WarpRun ahead = run_once(5000, 0, 64);
	EXPECT_EQ(ahead.g.max_warp, 4900u);
	EXPECT_EQ(ahead.source.max_warp, 4900u);
	EXPECT_EQ(ahead.target.max_warp, 0u);
	EXPECT_EQ(ahead.g.nr_warps, 31); /* every source reading but the first */
	EXPECT_EQ(ahead.g.random_warps, 0);
	/* The target saw nothing itself: it goes back by what the source saw. */
	EXPECT_EQ(tsc_warp_correction(ahead.target.max_warp, ahead.g.max_warp), -4900);

	WarpRun behind = run_once(-5000, 0, 64);
	EXPECT_EQ(behind.target.max_warp, 4900u);
	EXPECT_EQ(behind.source.max_warp, 0u);
	EXPECT_EQ(behind.g.random_warps, 0);
	EXPECT_EQ(tsc_warp_correction(behind.target.max_warp, behind.g.max_warp), 4900);
}

TEST(TscWarp, WarpsSeenByBothSidesAreRandom)
{
	WarpRun r = run_once(0, 3000, 64);
	EXPECT_GT(r.source.max_warp, 0u);
	EXPECT_GT(r.target.max_warp, 0u);
	EXPECT_GT(r.g.random_warps, 0);
	/* Even with runs left: no offset can fix a two-way warp. */
	EXPECT_EQ(tsc_sync_verdict(&r.g, 3), tsc_sync_result::failed);
}

/* ---- the boot processor's TSC_ADJUST ---- */

class TscAdjustFixture : public ::testing::Test {
protected:
	void SetUp() override
	{
		host_msr_clear();
		set_cpu_cap(&boot_cpu_data, X86_FEATURE_TSC_ADJUST);
		tsc_async_resets = false;
	}
	void TearDown() override
	{
		clear_cpu_cap(&boot_cpu_data, X86_FEATURE_TSC_ADJUST);
		tsc_async_resets = false;
		host_msr_clear();
	}
	static s64 reg()
	{
		u64 v = 0;
		EXPECT_TRUE(host_msr_get(MSR_IA32_TSC_ADJUST, &v));
		return (s64)v;
	}
};

TEST_F(TscAdjustFixture, BootProcessorIsForcedToZeroUnlessPackagesResetAlone)
{
	struct Case {
		s64 found;
		bool async_resets;
		s64 after;
		const char *message; /* null: nothing printed */
	} cases[] = {
		{0, false, 0, nullptr},
		{5000, false, 0, "[Firmware Bug]: TSC ADJUST: CPU0: 5000 force to 0\n"},
		{-7, false, 0, "[Firmware Bug]: TSC ADJUST: CPU0: -7 force to 0\n"},
		{5000, true, 5000, "TSC ADJUST: CPU0: 5000 NOT forced to 0\n"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.found);
		host_msr_set(MSR_IA32_TSC_ADJUST, (u64)c.found);
		tsc_async_resets = c.async_resets;
		LogCapture log;

		/* The first of its package: the warp test is still to come. */
		EXPECT_FALSE(tsc_store_and_check_tsc_adjust(true));
		EXPECT_EQ(reg(), c.after);
		if (c.message)
			EXPECT_NE(log.text().find(c.message), std::string::npos) << log.text();
		else
			EXPECT_EQ(log.text(), "");

		/* What it settled on is what later checks defend. */
		host_msr_set(MSR_IA32_TSC_ADJUST, (u64)(c.after + 1));
		EXPECT_TRUE(tsc_verify_tsc_adjust(true));
		EXPECT_EQ(reg(), c.after);
	}
}

/* Past the once-a-second limit of the checks. */
static void next_check_due() { jiffies = jiffies + HZ + 1; }

TEST_F(TscAdjustFixture, ChangesAreRestoredAndReportedOncePerProcessorButOnEveryResume)
{
	host_msr_set(MSR_IA32_TSC_ADJUST, 0);
	ASSERT_FALSE(tsc_store_and_check_tsc_adjust(true));
	LogCapture log;
	const std::string restoring = "[Firmware Bug]: TSC ADJUST differs: CPU0 0 --> 42. Restoring\n";

	/* Rate limited: nothing before a second has passed. */
	host_msr_set(MSR_IA32_TSC_ADJUST, 42);
	EXPECT_FALSE(tsc_verify_tsc_adjust(false));
	EXPECT_EQ(reg(), 42);

	next_check_due();
	EXPECT_TRUE(tsc_verify_tsc_adjust(false));
	EXPECT_EQ(reg(), 0);
	EXPECT_NE(log.text().find(restoring), std::string::npos) << log.text();

	/* A second change is undone without a second message... */
	log.clear();
	host_msr_set(MSR_IA32_TSC_ADJUST, 42);
	next_check_due();
	EXPECT_TRUE(tsc_verify_tsc_adjust(false));
	EXPECT_EQ(reg(), 0);
	EXPECT_EQ(log.text(), "");

	/* ...but resume always reports, and ignores the rate limit. */
	host_msr_set(MSR_IA32_TSC_ADJUST, 42);
	EXPECT_TRUE(tsc_verify_tsc_adjust(true));
	EXPECT_EQ(reg(), 0);
	EXPECT_NE(log.text().find(restoring), std::string::npos) << log.text();

	/* An unchanged register is left alone. */
	next_check_due();
	EXPECT_FALSE(tsc_verify_tsc_adjust(false));
}

TEST_F(TscAdjustFixture, NothingWithoutTheFeature)
{
	clear_cpu_cap(&boot_cpu_data, X86_FEATURE_TSC_ADJUST);
	host_msr_set(MSR_IA32_TSC_ADJUST, 5000);
	EXPECT_FALSE(tsc_store_and_check_tsc_adjust(true));
	EXPECT_FALSE(tsc_verify_tsc_adjust(true));
	EXPECT_EQ(reg(), 5000);
}

} // namespace tsc_sync_test
