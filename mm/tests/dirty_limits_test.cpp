// Host tests of the dirty-limit arithmetic: the global thresholds from
// the ratio and byte settings, a context's share of them, the position
// ratio that throttles dirtiers, the bandwidth estimator and the pause
// bounds.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include <korvu/backing-dev.h>
#include <korvu/errno.h>
#include <korvu/sysctl.h>
#include <korvu/sched.h>
#include <korvu/writeback.h>

#include "../dirty_limits.h"

namespace dirty_limits_test {

namespace {

/* Puts every setting the tests change back afterwards. */
class DirtySettings : public ::testing::Test {
protected:
	void SetUp() override
	{
		saved_ = {vm_dirty_ratio, dirty_background_ratio, vm_dirty_bytes, dirty_background_bytes,
			  global_wb_domain.dirty_limit, current->prio, bdi_min_ratio};
	}
	void TearDown() override
	{
		vm_dirty_ratio = saved_.ratio;
		dirty_background_ratio = saved_.bg_ratio;
		vm_dirty_bytes = saved_.bytes;
		dirty_background_bytes = saved_.bg_bytes;
		global_wb_domain.dirty_limit = saved_.dirty_limit;
		current->prio = saved_.prio;
		bdi_min_ratio = saved_.min_ratio;
	}

private:
	struct {
		int ratio, bg_ratio;
		unsigned long bytes, bg_bytes, dirty_limit;
		int prio;
		unsigned int min_ratio;
	} saved_;
};

struct LimitCase {
	const char *name;
	unsigned long avail;
	int ratio, bg_ratio;
	unsigned long bytes, bg_bytes;
	int prio;
	unsigned long domain_limit;
	unsigned long thresh, bg_thresh;
};

using DomainLimits = DirtySettings;

TEST_F(DomainLimits, ThresholdsFollowTheSettingInForce)
{
	const LimitCase cases[] = {
		/* 20 % and 10 % as fractions of 4096: 819 and 409. */
		{"ratios", 100000, 20, 10, 0, 0, 120, 0, 19995, 9985},
		/* A byte setting wins over its ratio and rounds up to pages. */
		{"bytes", 100000, 20, 10, 10 * 1024 * 1024 + 1, 4 * 1024 * 1024, 120, 0, 2561, 1024},
		{"mixed", 100000, 20, 10, 0, 4 * 1024 * 1024, 120, 0, 19995, 1024},
		/* The background limit is kept below the hard limit. */
		{"background above", 100000, 10, 50, 0, 0, 120, 0, 9985, 4992},
		{"background equal", 100000, 10, 10, 0, 0, 120, 0, 9985, 4992},
		{"zero ratio", 100000, 0, 10, 0, 0, 120, 0, 0, 0},
		/* Limits are held in 32 bits of pages. */
		{"huge bytes", 100000, 20, 10, 1UL << 60, 0, 120, 0, 0xffffffffUL, 9985},
		/* Real-time dirtiers get a quarter more and 1/32 of the limit. */
		{"real time", 100000, 20, 10, 0, 0, 50, 3200, 25093, 12581},
		{"real time at 99", 100000, 20, 10, 0, 0, 99, 0, 24993, 12481},
		{"normal at 100", 100000, 20, 10, 0, 0, 100, 3200, 19995, 9985},
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		vm_dirty_ratio = c.ratio;
		dirty_background_ratio = c.bg_ratio;
		vm_dirty_bytes = c.bytes;
		dirty_background_bytes = c.bg_bytes;
		current->prio = c.prio;
		global_wb_domain.dirty_limit = c.domain_limit;

		struct dirty_throttle_control dtc;
		gdtc_init(&dtc, nullptr);
		dtc.avail = c.avail;
		domain_dirty_limits(&dtc);
		EXPECT_EQ(dtc.thresh, c.thresh);
		EXPECT_EQ(dtc.bg_thresh, c.bg_thresh);
	}
}

TEST(DirtyLimits, FreerunCeilingAndPollInterval)
{
	EXPECT_EQ(dirty_freerun_ceiling(1000, 500), 750UL);
	EXPECT_EQ(dirty_freerun_ceiling(1001, 0), 500UL);

	/* 2^(floor(log2(thresh - dirty)) / 2) pages below the limit. */
	const struct {
		unsigned long dirty, thresh, intv;
	} cases[] = {
		{0, 1, 1}, {0, 3, 1}, {0, 4, 2}, {900, 1000, 8}, {0, 1UL << 20, 1024}, {1000, 1000, 1}, {2000, 1000, 1},
	};
	for (const auto &c : cases)
		EXPECT_EQ(dirty_poll_interval(c.dirty, c.thresh), c.intv) << c.dirty << " of " << c.thresh;
}

TEST(DirtyLimits, CubicAroundTheSetpoint)
{
	/* thresh 1000, background 500: free-run 750, set point 875. */
	const struct {
		unsigned long dirty;
		long long ratio;
	} cases[] = {
		{750, 2048}, {800, 1244}, {875, 1024}, {900, 1016}, {937, 899}, {999, 26}, {0, 2048},
	};
	for (const auto &c : cases)
		EXPECT_EQ(pos_ratio_polynom(875, c.dirty, 1000), c.ratio) << c.dirty;
}

/* A device and its root context for the arithmetic only: no flusher. */
struct TestDevice {
	struct backing_dev_info bdi = {};
	struct wb_domain dom = {};

	TestDevice()
	{
		bdi.wb.bdi = &bdi;
		bdi.min_ratio = 0;
		bdi.max_ratio = MAX_BDI_RATIO;
		bdi.max_prop_frac = FPROP_FRAC_BASE;
		bdi.wb.avg_write_bandwidth = INIT_BW;
		bdi.wb.write_bandwidth = INIT_BW;
		bdi.wb.dirty_ratelimit = INIT_BW;
		EXPECT_EQ(fprop_global_init(&dom.completions, GFP_KERNEL), 0);
		EXPECT_EQ(fprop_local_init_percpu(&bdi.wb.completions, GFP_KERNEL), 0);
		EXPECT_EQ(percpu_counter_init_many(bdi.wb.stat, 0, GFP_KERNEL, NR_WB_STAT_ITEMS), 0);
	}
	~TestDevice()
	{
		percpu_counter_destroy_many(bdi.wb.stat, NR_WB_STAT_ITEMS);
		fprop_local_destroy_percpu(&bdi.wb.completions);
		fprop_global_destroy(&dom.completions);
	}
	struct dirty_throttle_control dtc(unsigned long thresh, unsigned long bg_thresh, unsigned long dirty)
	{
		struct dirty_throttle_control d;
		gdtc_init(&d, &bdi.wb);
		d.dom = &dom;
		d.thresh = thresh;
		d.bg_thresh = bg_thresh;
		d.dirty = dirty;
		return d;
	}
};

using ContextShare = DirtySettings;

TEST_F(ContextShare, ShareFollowsCompletionsAndRatios)
{
	TestDevice dev;

	/* 300 of the domain's 301 completions (the domain starts at 1). */
	__fprop_add_percpu(&dev.dom.completions, &dev.bdi.wb.completions, 300);

	const struct {
		const char *name;
		unsigned int min_ratio, max_ratio, global_min;
		unsigned long thresh, share;
	} cases[] = {
		{"all of it", 0, MAX_BDI_RATIO, 0, 1000, 996},
		{"capped at half", 0, 500000, 0, 1000, 500},
		/* A guaranteed tenth comes off everyone's share first. */
		{"guaranteed tenth", 100000, MAX_BDI_RATIO, 100000, 1000, 997},
		{"others guaranteed", 0, MAX_BDI_RATIO, 400000, 1000, 598},
		{"zero threshold", 0, MAX_BDI_RATIO, 0, 0, 0},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		dev.bdi.min_ratio = c.min_ratio;
		dev.bdi.max_ratio = c.max_ratio;
		bdi_min_ratio = c.global_min;
		auto d = dev.dtc(c.thresh, c.thresh / 2, 0);
		EXPECT_EQ(__wb_calc_thresh(&d, c.thresh), c.share);
	}
}

TEST_F(ContextShare, ContextWithoutCompletionsGetsOnlyItsMinimum)
{
	TestDevice dev, other;

	__fprop_add_percpu(&dev.dom.completions, &other.bdi.wb.completions, 1000);
	dev.bdi.min_ratio = 50000;
	bdi_min_ratio = 50000;
	auto d = dev.dtc(2000, 1000, 0);
	EXPECT_EQ(__wb_calc_thresh(&d, 2000), 100UL);
}

TEST(PositionRatio, ZeroAtOrAboveTheHardLimit)
{
	TestDevice dev;

	for (unsigned long dirty : {1000UL, 1001UL, 5000UL}) {
		auto d = dev.dtc(1000, 500, dirty);
		d.wb_thresh = 1000;
		d.wb_dirty = 10;
		d.pos_ratio = 77;
		wb_position_ratio(&d);
		EXPECT_EQ(d.pos_ratio, 0UL) << dirty;
	}
	/* The domain's own limit raises the hard limit above thresh. */
	dev.dom.dirty_limit = 1200;
	auto d = dev.dtc(1000, 500, 1100);
	d.wb_thresh = 1000;
	d.wb_dirty = 600;
	wb_position_ratio(&d);
	EXPECT_GT(d.pos_ratio, 0UL);
}

TEST(PositionRatio, StrictDeviceWithFewPagesGetsTwiceTheCubic)
{
	TestDevice dev;
	dev.bdi.capabilities = BDI_CAP_STRICTLIMIT;

	const struct {
		unsigned long dirty, ratio;
	} cases[] = {
		{800, 2048}, /* 2 x 1244, capped */
		{900, 2032},
		{937, 1798},
		{999, 52},
	};
	for (const auto &c : cases) {
		auto d = dev.dtc(1000, 500, c.dirty);
		d.wb_thresh = 1; /* whatever the context's own threshold */
		d.wb_dirty = 7;
		wb_position_ratio(&d);
		EXPECT_EQ(d.pos_ratio, c.ratio) << c.dirty;
	}
	/* At or above its own threshold a strict context is stopped. */
	auto d = dev.dtc(1000, 500, 800);
	d.wb_thresh = 100;
	d.wb_bg_thresh = 50;
	d.wb_dirty = 100;
	wb_position_ratio(&d);
	EXPECT_EQ(d.pos_ratio, 0UL);
}

TEST(PositionRatio, ContextBelowItsSetpointIsSpedUp)
{
	TestDevice dev;

	/* The domain at its set point; one context near its own reserve,
	 * one well above its share. */
	auto low = dev.dtc(1000, 500, 875);
	low.wb_thresh = 1000;
	low.wb_dirty = 100;
	wb_position_ratio(&low);

	auto high = dev.dtc(1000, 500, 875);
	high.wb_thresh = 1000;
	high.wb_dirty = 900;
	wb_position_ratio(&high);

	EXPECT_GT(low.pos_ratio, 1024UL);
	EXPECT_LT(high.pos_ratio, low.pos_ratio);
	EXPECT_GT(high.pos_ratio, 0UL);
}

TEST(Bandwidth, EstimatorFollowsWrittenPages)
{
	TestDevice dev;
	struct bdi_writeback *wb = &dev.bdi.wb;

	/* 1000 pages in each of two 50-jiffy intervals. */
	wb_update_write_bandwidth(wb, 50, 1000);
	EXPECT_EQ(wb->write_bandwidth, 24594UL);
	EXPECT_EQ(wb->avg_write_bandwidth, 25600UL);
	wb->written_stamp = 1000;

	wb_update_write_bandwidth(wb, 50, 2000);
	EXPECT_EQ(wb->write_bandwidth, 23637UL);
	EXPECT_EQ(wb->avg_write_bandwidth, 25475UL);

	/* After a long quiet time the rate is the plain average. */
	wb->written_stamp = 2000;
	wb_update_write_bandwidth(wb, 2000, 2000 + 8000);
	EXPECT_EQ(wb->write_bandwidth, 1000UL);
	EXPECT_EQ(wb->avg_write_bandwidth, 1000UL);

	/* The average never drops to 0. */
	wb->written_stamp = 10000;
	wb_update_write_bandwidth(wb, 2000, 10000);
	EXPECT_EQ(wb->avg_write_bandwidth, 1UL);
}

TEST(Pauses, BoundsAndBudget)
{
	TestDevice dev;
	struct bdi_writeback *wb = &dev.bdi.wb;
	int nr_dirtied_pause;

	/* About 8 ms of write-out per pause, never above 200 ms. */
	EXPECT_EQ(wb_max_pause(wb, 1000), 2UL);
	EXPECT_EQ(wb_max_pause(wb, 1UL << 30), 50UL);
	wb->avg_write_bandwidth = 1;
	EXPECT_EQ(wb_max_pause(wb, 20), 21UL);

	/* A task at the balanced rate: 8 ms pauses, a budget of 32+ pages. */
	wb->avg_write_bandwidth = INIT_BW;
	long min_pause = wb_min_pause(wb, 50, INIT_BW, INIT_BW, &nr_dirtied_pause);
	EXPECT_EQ(nr_dirtied_pause, 200);
	EXPECT_EQ(min_pause, 2 / 2 + 1);

	/* A slow rate limit gets the longest pause and at most 32 pages. */
	min_pause = wb_min_pause(wb, 50, 100, 100, &nr_dirtied_pause);
	EXPECT_EQ(nr_dirtied_pause, 19);
	EXPECT_EQ(min_pause, 50);
}

TEST(Ratelimit, PerCpuBudget)
{
	EXPECT_EQ(ratelimit_pages_for(1000000, 64), 488UL);
	EXPECT_EQ(ratelimit_pages_for(1000, 64), 16UL);
	EXPECT_EQ(ratelimit_pages_for(0, 1), 16UL);
	EXPECT_EQ(ratelimit_pages_for(1 << 20, 1), 32768UL);
}

} // namespace

} // namespace dirty_limits_test

namespace dirty_limits_test {

namespace {

/* Runs a write of text through a "vm" entry of the dirty settings. */
int write_entry(const char *name, const char *text)
{
	for (size_t i = 0; i < vm_page_writeback_sysctls_size; i++) {
		const struct ctl_table *table = &vm_page_writeback_sysctls[i];
		if (strcmp(table->procname, name))
			continue;
		char buf[64];
		snprintf(buf, sizeof(buf), "%s", text);
		size_t len = strlen(buf);
		loff_t pos = 0;
		return table->proc_handler(table, 1, buf, &len, &pos);
	}
	ADD_FAILURE() << "no entry " << name;
	return -1;
}

class DirtySysctl : public DirtySettings {
protected:
	void SetUp() override
	{
		DirtySettings::SetUp();
		saved_laptop_ = laptop_mode;
		saved_expire_ = dirty_expire_interval;
		saved_writeback_ = dirty_writeback_interval;
	}
	void TearDown() override
	{
		laptop_mode = saved_laptop_;
		dirty_expire_interval = saved_expire_;
		dirty_writeback_interval = saved_writeback_;
		DirtySettings::TearDown();
	}

private:
	int saved_laptop_;
	unsigned int saved_expire_, saved_writeback_;
};

TEST_F(DirtySysctl, OneOfEachRatioAndBytesPairIsInForce)
{
	/* The start of each row, then the write and what it leaves. */
	const struct {
		const char *entry, *text;
		int ret;
		int ratio, bg_ratio;
		unsigned long bytes, bg_bytes;
	} cases[] = {
		{"dirty_ratio", "30", 0, 30, 10, 0, 0},
		{"dirty_ratio", "101", -EINVAL, 20, 10, 0, 0},
		{"dirty_bytes", "8192", 0, 0, 10, 8192, 0},
		{"dirty_bytes", "8191", -EINVAL, 20, 10, 0, 0},
		/* One page more than 32 bits of pages: refused, old kept. */
		{"dirty_bytes", "17592186048513", -ERANGE, 20, 10, 0, 0},
		{"dirty_background_ratio", "15", 0, 20, 15, 0, 0},
		{"dirty_background_ratio", "-1", -EINVAL, 20, 10, 0, 0},
		{"dirty_background_bytes", "5000", 0, 20, 0, 0, 5000},
		{"dirty_background_bytes", "0", -EINVAL, 20, 10, 0, 0},
		{"dirty_background_bytes", "17592186048513", -ERANGE, 20, 10, 0, 0},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(std::string(c.entry) + "=" + c.text);
		vm_dirty_ratio = 20;
		dirty_background_ratio = 10;
		vm_dirty_bytes = 0;
		dirty_background_bytes = 0;
		EXPECT_EQ(write_entry(c.entry, c.text), c.ret);
		EXPECT_EQ(vm_dirty_ratio, c.ratio);
		EXPECT_EQ(dirty_background_ratio, c.bg_ratio);
		EXPECT_EQ(vm_dirty_bytes, c.bytes);
		EXPECT_EQ(dirty_background_bytes, c.bg_bytes);
	}

	/* Writing the ratio already in force keeps the bytes setting. */
	vm_dirty_ratio = 20;
	vm_dirty_bytes = 1 << 20;
	EXPECT_EQ(write_entry("dirty_ratio", "20"), 0);
	EXPECT_EQ(vm_dirty_bytes, 1ul << 20);
	EXPECT_EQ(write_entry("dirty_ratio", "25"), 0);
	EXPECT_EQ(vm_dirty_bytes, 0ul);
}

TEST_F(DirtySysctl, ChangedLimitRecomputesTheDomainLimit)
{
	vm_dirty_ratio = 20;
	vm_dirty_bytes = 0;
	global_wb_domain.dirty_limit = 0;
	ASSERT_EQ(write_entry("dirty_bytes", "40960000"), 0);
	/* 10,000 pages, whatever the memory. */
	EXPECT_EQ(global_wb_domain.dirty_limit, 10000ul);
}

TEST_F(DirtySysctl, IntervalsAndLaptopMode)
{
	EXPECT_EQ(write_entry("dirty_expire_centisecs", "-1"), -EINVAL);
	EXPECT_EQ(write_entry("dirty_expire_centisecs", "1500"), 0);
	EXPECT_EQ(dirty_expire_interval, 1500u);
	EXPECT_EQ(write_entry("dirty_writeback_centisecs", "0"), 0);
	EXPECT_EQ(dirty_writeback_interval, 0u);
	/* Seconds outside, jiffies inside. */
	EXPECT_EQ(write_entry("laptop_mode", "5"), 0);
	EXPECT_EQ(laptop_mode, 5 * HZ);
}

} // namespace

} // namespace dirty_limits_test
