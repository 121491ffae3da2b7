/* The access monitor's region arithmetic and scheme application, driven
 * by hand on contexts whose operation set is a recording fake: merging
 * and aging against a plain model over random regions, splitting checked
 * by its invariants, region setting, attributes, and the quota, filter,
 * watermark and commit rules of schemes. */
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include <korvu/errno.h>
#include <korvu/jiffies.h>
#include <korvu/vazad.h>

namespace vazad_test {

struct Reg {
	unsigned long start, end;
	unsigned int nr, last, age;
};

std::vector<Reg> regions_of(struct vazad_target *t)
{
	std::vector<Reg> v;
	struct vazad_region *r;

	vazad_for_each_region(r, t)
		v.push_back({r->ar.start, r->ar.end, r->nr_accesses, r->last_nr_accesses, r->age});
	return v;
}

void add(struct vazad_target *t, unsigned long start, unsigned long end, unsigned int nr = 0, unsigned int last = 0,
	 unsigned int age = 0)
{
	struct vazad_region *r = vazad_new_region(start, end);

	ASSERT_NE(r, nullptr);
	r->nr_accesses = nr;
	r->nr_accesses_bp = nr * 10000;
	r->last_nr_accesses = last;
	r->age = age;
	vazad_add_region(r, t);
}

/* The merge rule written out on a plain array: ages move in the first pass
 * only; a region joins its left neighbour when they touch, their counts
 * differ by at most the threshold and the joined size stays within the
 * limit; the threshold doubles until the count fits. */
std::vector<Reg> model_merge(std::vector<Reg> v, unsigned int thres, unsigned long sz_limit, unsigned long max_nr,
			     unsigned int max_thres)
{
	bool first = true;

	for (;;) {
		std::vector<Reg> out;

		for (Reg r : v) {
			unsigned int d = r.nr > r.last ? r.nr - r.last : r.last - r.nr;

			if (first)
				r.age = d > thres ? 0 : r.age + 1;
			if (!out.empty()) {
				Reg &p = out.back();
				unsigned int dn = p.nr > r.nr ? p.nr - r.nr : r.nr - p.nr;
				unsigned long a = p.end - p.start, b = r.end - r.start;

				if (p.end == r.start && dn <= thres && a + b <= sz_limit) {
					p.nr = (unsigned int)((p.nr * a + r.nr * b) / (a + b));
					p.age = (unsigned int)(((unsigned long)p.age * a + (unsigned long)r.age * b) / (a + b));
					p.end = r.end;
					continue;
				}
			}
			out.push_back(r);
		}
		v = out;
		first = false;
		if (v.size() <= max_nr || thres >= max_thres)
			return v;
		thres = thres >= max_thres / 2 ? max_thres : (thres ? thres * 2 : 1);
	}
}

/* What the fake operation set saw. */
struct Applied {
	struct vazad_target *t;
	unsigned long start, end;
};
std::vector<Applied> applied;
int fake_score = 50;

unsigned long fake_apply(struct vazad_ctx *, struct vazad_target *t, struct vazad_region *r, struct damos *)
{
	applied.push_back({t, r->ar.start, r->ar.end});
	return 0;
}

int fake_get_score(struct vazad_ctx *, struct vazad_target *, struct vazad_region *, struct damos *)
{
	return fake_score;
}

struct Monitor : testing::Test {
	struct vazad_ctx *ctx = nullptr;

	struct vazad_target *target()
	{
		struct vazad_target *t = vazad_new_target();

		EXPECT_NE(t, nullptr);
		vazad_add_target(ctx, t);
		return t;
	}

	struct damos *scheme(enum damos_action action, unsigned long quota_sz = 0, unsigned long reset_ms = 0)
	{
		struct damos_access_pattern pattern = {0, ~0UL, 0, ~0U, 0, ~0U};
		struct damos_quota quota = {};
		struct damos_watermarks wmarks = {};

		INIT_LIST_HEAD(&quota.goals);
		quota.sz = quota_sz;
		quota.reset_interval = reset_ms;
		struct damos *s = vazad_new_scheme(&pattern, action, 0, &quota, &wmarks, -1);

		EXPECT_NE(s, nullptr);
		vazad_add_scheme(ctx, s);
		return s;
	}

	/* One application pass, with every scheme due. */
	void apply_pass()
	{
		struct damos *s;

		vazad_for_each_scheme(s, ctx)
			s->next_apply_sis = 0;
		kdamond_apply_schemes(ctx);
	}

	void SetUp() override
	{
		ASSERT_EQ(vazad_init(), 0);
		ctx = vazad_new_ctx();
		ASSERT_NE(ctx, nullptr);
		ctx->ops.id = VAZAD_OPS_PADDR;
		ctx->ops.apply_scheme = fake_apply;
		ctx->regions_score_histogram = new unsigned long[100];
		applied.clear();
		fake_score = 50;
	}

	void TearDown() override
	{
		delete[] ctx->regions_score_histogram;
		ctx->regions_score_histogram = nullptr;
		vazad_destroy_ctx(ctx);
	}
};

TEST_F(Monitor, MergeAgesAndJoinsRegionsAsTheModelDoesOverRandomLayouts)
{
	std::mt19937 rng(12345);

	for (int round = 0; round < 200; round++) {
		struct vazad_target *t = target();
		unsigned long addr = 0;
		int n = 1 + (int)(rng() % 60);

		for (int i = 0; i < n; i++) {
			/* Now and then a gap, so that regions that do not touch
			 * never join. */
			addr += (rng() % 8 == 0) ? 4096 : 0;
			unsigned long sz = 4096UL * (1 + rng() % 16);

			add(t, addr, addr + sz, rng() % 21, rng() % 21, rng() % 50);
			addr += sz;
		}
		unsigned int thres = rng() % 4;
		unsigned long sz_limit = 4096UL * (4 + rng() % 64);

		ctx->attrs.max_nr_regions = 3 + rng() % 30;
		auto want = model_merge(regions_of(t), thres, sz_limit, ctx->attrs.max_nr_regions, 20);

		kdamond_merge_regions(ctx, thres, sz_limit);
		auto got = regions_of(t);

		ASSERT_EQ(got.size(), want.size()) << "round " << round;
		for (size_t i = 0; i < got.size(); i++) {
			EXPECT_EQ(got[i].start, want[i].start) << "round " << round << " region " << i;
			EXPECT_EQ(got[i].end, want[i].end) << "round " << round << " region " << i;
			EXPECT_EQ(got[i].nr, want[i].nr) << "round " << round << " region " << i;
			EXPECT_EQ(got[i].age, want[i].age) << "round " << round << " region " << i;
		}
		EXPECT_EQ(vazad_nr_regions(t), got.size());
		vazad_destroy_target(t);
	}
}

TEST_F(Monitor, MergedRegionKeepsItsBasisPointsExactlyInStep)
{
	struct vazad_target *t = target();

	add(t, 0, 4096, 3, 3);
	add(t, 4096, 8192, 5, 5);
	kdamond_merge_regions(ctx, 2, 1UL << 30);
	ASSERT_EQ(vazad_nr_regions(t), 1U);
	struct vazad_region *r = list_first_entry(&t->regions_list, struct vazad_region, list);

	EXPECT_EQ(r->nr_accesses, 4U);
	EXPECT_EQ(r->nr_accesses_bp, r->nr_accesses * 10000);
}

TEST_F(Monitor, SplitKeepsCoverageAlignmentAndCountersAndLeavesSmallRegionsWhole)
{
	std::mt19937 rng(777);

	for (int round = 0; round < 100; round++) {
		struct vazad_target *t = target();
		unsigned long addr = 0;
		int n = 1 + (int)(rng() % 20);

		for (int i = 0; i < n; i++) {
			unsigned long sz = 4096UL * (1 + rng() % 64);

			add(t, addr, addr + sz, rng() % 10, rng() % 10, rng() % 10);
			addr += sz;
		}
		auto before = regions_of(t);

		ctx->attrs.max_nr_regions = 1000;
		kdamond_split_regions(ctx);
		auto after = regions_of(t);

		ASSERT_GE(after.size(), before.size());
		ASSERT_LE(after.size(), before.size() * 3);
		EXPECT_EQ(vazad_nr_regions(t), after.size());
		/* Every piece lies inside one old region, carries its counters
		 * and sits on a page border; the pieces tile the old ones. */
		size_t j = 0;
		for (const Reg &old : before) {
			unsigned long cursor = old.start;
			int pieces = 0;

			while (j < after.size() && after[j].end <= old.end) {
				EXPECT_EQ(after[j].start, cursor);
				EXPECT_EQ(after[j].start % 4096, 0UL);
				EXPECT_EQ(after[j].nr, old.nr);
				EXPECT_EQ(after[j].last, old.last);
				EXPECT_EQ(after[j].age, old.age);
				cursor = after[j].end;
				j++;
				pieces++;
			}
			EXPECT_EQ(cursor, old.end);
			if (old.end - old.start <= 8192)
				EXPECT_EQ(pieces, 1) << "a region of " << old.end - old.start << " bytes was split";
		}
		EXPECT_EQ(j, after.size());
		vazad_destroy_target(t);
	}
}

TEST_F(Monitor, NoSplitWhenRegionsExceedHalfTheMaximum)
{
	struct vazad_target *t = target();

	for (int i = 0; i < 6; i++)
		add(t, i * 65536UL, (i + 1) * 65536UL);
	ctx->attrs.max_nr_regions = 10;
	kdamond_split_regions(ctx);
	EXPECT_EQ(vazad_nr_regions(t), 6U);
}

TEST_F(Monitor, AttributesAreValidatedAndRescaleCounts)
{
	struct vazad_attrs good = {5000, 100000, 1000000, 10, 1000};
	struct vazad_attrs bad[] = {
		{5000, 100000, 1000000, 2, 1000}, /* fewer than 3 regions */
		{5000, 100000, 1000000, 10, 9},   /* maximum below minimum */
		{5000, 4000, 1000000, 10, 1000},  /* aggregation below sampling */
	};
	struct vazad_target *t = target();

	add(t, 0, 4096, 10, 0, 8);
	for (auto &a : bad) {
		EXPECT_EQ(vazad_set_attrs(ctx, &a), -EINVAL);
		EXPECT_EQ(ctx->attrs.min_nr_regions, 10UL);
		EXPECT_EQ(ctx->attrs.max_nr_regions, 1000UL);
		EXPECT_EQ(ctx->attrs.aggr_interval, 100000UL);
	}
	/* Twice the aggregation interval: twice the possible accesses, half
	 * the age. */
	good.aggr_interval = 200000;
	ASSERT_EQ(vazad_set_attrs(ctx, &good), 0);
	struct vazad_region *r = list_first_entry(&t->regions_list, struct vazad_region, list);

	EXPECT_EQ(r->nr_accesses, 20U);
	EXPECT_EQ(r->nr_accesses_bp, 200000U);
	EXPECT_EQ(r->age, 4U);
	EXPECT_EQ(ctx->next_aggregation_sis, 40UL);
}

TEST_F(Monitor, AccessRateWithZeroSamplingIntervalUsesAWindowOfOne)
{
	struct vazad_region r = {};
	struct vazad_attrs attrs = {0, 100000, 0, 10, 1000};

	r.last_nr_accesses = 1;
	r.nr_accesses_bp = 10000;
	vazad_update_region_access_rate(&r, true, &attrs);
	EXPECT_EQ(r.nr_accesses_bp, 10000U);
	EXPECT_EQ(r.nr_accesses, 1U);
	vazad_update_region_access_rate(&r, false, &attrs);
	EXPECT_EQ(r.nr_accesses_bp, 0U);
	EXPECT_EQ(vazad_max_nr_accesses(&attrs), 100000U);
}

TEST_F(Monitor, SetRegionsRefusesOverlapsKeepsSurvivorsAndFillsHoles)
{
	struct vazad_target *t = target();
	struct vazad_addr_range overlap[] = {{0, 4096}, {4095, 8192}};

	EXPECT_EQ(vazad_set_regions(t, overlap, 2), -EINVAL);
	EXPECT_EQ(vazad_nr_regions(t), 0U);

	add(t, 4096, 8192, 7);
	add(t, 16384, 20480, 9);
	add(t, 40960, 45056, 3);
	struct vazad_addr_range ranges[] = {{1000, 24000}, {100000, 100001}};

	ASSERT_EQ(vazad_set_regions(t, ranges, 2), 0);
	auto v = regions_of(t);

	ASSERT_EQ(v.size(), 4U);
	/* The first survivor stretches to the aligned start, the gap between
	 * the two survivors is filled, the last stretches to the aligned
	 * end; the region outside every range went; the second range gets a
	 * new region. */
	EXPECT_EQ(v[0].start, 0UL);
	EXPECT_EQ(v[0].end, 8192UL);
	EXPECT_EQ(v[0].nr, 7U);
	EXPECT_EQ(v[1].start, 8192UL);
	EXPECT_EQ(v[1].end, 16384UL);
	EXPECT_EQ(v[1].nr, 0U);
	EXPECT_EQ(v[2].start, 16384UL);
	EXPECT_EQ(v[2].end, 24576UL);
	EXPECT_EQ(v[2].nr, 9U);
	EXPECT_EQ(v[3].start, 98304UL);
	EXPECT_EQ(v[3].end, 102400UL);
}

TEST(VazadFeedLoop, FollowsTheGoalScore)
{
	struct {
		unsigned long last, score, want;
	} cases[] = {
		{10000, 5000, 15000},   /* half the goal: up by half */
		{10000, 25000, 10000},  /* far beyond: back to the minimum */
		{30000, 10000, 30000},  /* on the goal: unchanged */
		{30000, 15000, 15000},  /* half again over: down by half */
		{12000, 19999, 10000},  /* never below the minimum */
		{~0UL - 1, 0, ~0UL},    /* saturates */
	};

	for (auto &c : cases)
		EXPECT_EQ(vazad_feed_loop_next_input(c.last, c.score), c.want) << c.last << " " << c.score;
}

TEST_F(Monitor, QuotaSplitsARegionAndTheNextWindowResumesAfterIt)
{
	struct vazad_target *t = target();

	add(t, 0, 12288);
	add(t, 12288, 16384);
	struct damos *s = scheme(DAMOS_PAGEOUT, 8192, 1000);

	/* The first window runs without a limit. */
	apply_pass();
	ASSERT_EQ(applied.size(), 2U);
	EXPECT_EQ(s->quota.esz, 0UL);

	/* A later window: 8 KiB of the first region, then nothing. */
	applied.clear();
	jiffies_64 += msecs_to_jiffies(1000);
	apply_pass();
	ASSERT_EQ(applied.size(), 1U);
	EXPECT_EQ(applied[0].start, 0UL);
	EXPECT_EQ(applied[0].end, 8192UL);
	EXPECT_EQ(s->quota.esz, 8192UL);
	EXPECT_EQ(s->quota.charge_addr_from, 8192UL);
	EXPECT_EQ(vazad_nr_regions(t), 3U);

	/* The next window goes on at the right piece. */
	applied.clear();
	jiffies_64 += msecs_to_jiffies(1000);
	apply_pass();
	ASSERT_GE(applied.size(), 1U);
	EXPECT_EQ(applied[0].start, 8192UL);
	EXPECT_EQ(s->stat.qt_exceeds, 1UL);
}

TEST_F(Monitor, QuotaBelowAPageCountsATryAndActsOnNothing)
{
	struct vazad_target *t = target();

	add(t, 0, 8192, 0, 0, 5);
	struct damos *s = scheme(DAMOS_PAGEOUT, 8192, 1000);

	apply_pass();
	jiffies_64 += msecs_to_jiffies(1000);
	apply_pass();
	ASSERT_EQ(s->quota.esz, 8192UL);
	/* Within the same window, 192 bytes are left. */
	s->quota.charged_sz = 8000;
	s->quota.charge_target_from = nullptr;
	s->quota.charge_addr_from = 0;
	struct vazad_region *r = list_first_entry(&t->regions_list, struct vazad_region, list);

	r->age = 5;
	applied.clear();
	unsigned long tried = s->stat.nr_tried;

	apply_pass();
	EXPECT_TRUE(applied.empty());
	EXPECT_EQ(s->stat.nr_tried, tried + 1);
	EXPECT_EQ(r->age, 5U);
}

TEST_F(Monitor, OnlyTheCountingActionKeepsRegionAges)
{
	struct {
		enum damos_action action;
		unsigned int age_after;
	} cases[] = {{DAMOS_STAT, 7}, {DAMOS_PAGEOUT, 0}, {DAMOS_LRU_PRIO, 0}, {DAMOS_COLD, 0}};

	for (auto &c : cases) {
		struct vazad_target *t = target();

		add(t, 0, 4096, 0, 0, 7);
		struct damos *s = scheme(c.action);

		apply_pass();
		struct vazad_region *r = list_first_entry(&t->regions_list, struct vazad_region, list);

		EXPECT_EQ(r->age, c.age_after) << "action " << c.action;
		EXPECT_EQ(s->stat.nr_tried, 1UL);
		EXPECT_EQ(s->stat.nr_applied, 0UL); /* the fake applies 0 bytes */
		vazad_destroy_scheme(s);
		vazad_destroy_target(t);
	}
}

TEST_F(Monitor, AddressFilterSplitsAtTheRangeAndSkipsTheRestOfThisPass)
{
	struct vazad_target *t = target();

	add(t, 0, 16384);
	struct damos *s = scheme(DAMOS_PAGEOUT);
	struct damos_filter *f = damos_new_filter(DAMOS_FILTER_TYPE_ADDR, true);

	ASSERT_NE(f, nullptr);
	f->addr_range = {4096, 8192};
	damos_add_filter(s, f);
	apply_pass();
	ASSERT_EQ(applied.size(), 1U);
	EXPECT_EQ(applied[0].start, 0UL);
	EXPECT_EQ(applied[0].end, 4096UL);
	EXPECT_EQ(vazad_nr_regions(t), 2U);
}

TEST_F(Monitor, TargetFilterExcludesTheSecondTarget)
{
	struct vazad_target *t0 = target(), *t1 = target();

	add(t0, 0, 4096);
	add(t1, 0, 4096);
	struct damos *s = scheme(DAMOS_PAGEOUT);
	struct damos_filter *f = damos_new_filter(DAMOS_FILTER_TYPE_TARGET, true);

	ASSERT_NE(f, nullptr);
	f->target_idx = 1;
	damos_add_filter(s, f);
	apply_pass();
	ASSERT_EQ(applied.size(), 1U);
	EXPECT_EQ(applied[0].t, t0);
}

TEST_F(Monitor, ScoresPickTheBestRegionsUpToTheQuota)
{
	struct vazad_target *t = target();

	add(t, 0, 4096);
	struct damos *s = scheme(DAMOS_PAGEOUT, 4096, 1000);

	ctx->ops.get_scheme_score = fake_get_score;
	apply_pass();
	jiffies_64 += msecs_to_jiffies(1000);
	apply_pass();
	EXPECT_EQ(s->quota.min_score, 50U);
	ctx->ops.get_scheme_score = nullptr;
}

TEST_F(Monitor, WatermarksSwitchSchemesByTheFreeMemoryRate)
{
	struct damos *s = scheme(DAMOS_PAGEOUT);

	/* Bounds around every plausible rate of the host's free memory: the
	 * scheme stays active; below low it goes off and waits the interval. */
	s->wmarks = {DAMOS_WMARK_FREE_MEM_RATE, 5000, 1001, 1001, 0, true};
	EXPECT_EQ(damos_wmark_wait_us(s), 0UL);
	EXPECT_TRUE(s->wmarks.activated);
	s->wmarks = {DAMOS_WMARK_FREE_MEM_RATE, 5000, 1001, 1001, 1001, true};
	EXPECT_EQ(damos_wmark_wait_us(s), 5000UL);
	EXPECT_FALSE(s->wmarks.activated);
	/* Inside [low, high) but at or above mid: an inactive scheme stays
	 * off. */
	s->wmarks = {DAMOS_WMARK_FREE_MEM_RATE, 5000, 1001, 0, 0, false};
	EXPECT_EQ(damos_wmark_wait_us(s), 5000UL);
	EXPECT_FALSE(s->wmarks.activated);
	s->wmarks.metric = DAMOS_WMARK_NONE;
	EXPECT_EQ(damos_wmark_wait_us(s), 0UL);
}

TEST_F(Monitor, CommitKeepsStatisticsAndMatchesTheSourcesCounts)
{
	struct vazad_ctx *src = vazad_new_ctx();

	ASSERT_NE(src, nullptr);
	src->ops.id = VAZAD_OPS_PADDR;
	for (int i = 0; i < 3; i++)
		scheme(DAMOS_STAT)->stat.nr_tried = 10 + i;
	struct vazad_target *t = target();

	add(t, 0, 4096);
	struct damos_access_pattern pattern = {0, ~0UL, 0, ~0U, 0, ~0U};
	struct damos_quota quota = {};
	struct damos_watermarks wmarks = {};

	INIT_LIST_HEAD(&quota.goals);
	for (int i = 0; i < 2; i++)
		vazad_add_scheme(src, vazad_new_scheme(&pattern, DAMOS_PAGEOUT, 0, &quota, &wmarks, -1));
	for (int i = 0; i < 3; i++) {
		struct vazad_target *st = vazad_new_target();

		vazad_add_target(src, st);
		vazad_add_region(vazad_new_region(i * 8192UL, i * 8192UL + 4096), st);
	}
	ASSERT_EQ(vazad_commit_ctx(ctx, src), 0);

	int n = 0;
	struct damos *s;

	vazad_for_each_scheme(s, ctx) {
		EXPECT_EQ(s->action, DAMOS_PAGEOUT);
		EXPECT_EQ(s->stat.nr_tried, 10UL + n);
		n++;
	}
	EXPECT_EQ(n, 2);
	n = 0;
	vazad_for_each_target(t, ctx) {
		auto v = regions_of(t);

		ASSERT_EQ(v.size(), 1U);
		EXPECT_EQ(v[0].start, n * 8192UL);
		n++;
	}
	EXPECT_EQ(n, 3);

	/* And back from one target into three. */
	struct vazad_target *st, *next;

	vazad_for_each_target_safe(st, next, src)
		if (st != list_first_entry(&src->adaptive_targets, struct vazad_target, list))
			vazad_destroy_target(st);
	ASSERT_EQ(vazad_commit_ctx(ctx, src), 0);
	n = 0;
	vazad_for_each_target(t, ctx)
		n++;
	EXPECT_EQ(n, 1);
	vazad_destroy_ctx(src);
}

TEST_F(Monitor, HotScoreWeighsFrequencyAndAge)
{
	struct vazad_region r = {};
	struct damos s = {};

	s.quota.weight_nr_accesses = 1;
	s.quota.weight_age = 0;
	r.nr_accesses_bp = 20 * 10000; /* every sample of 100 ms at 5 ms */
	EXPECT_EQ(vazad_hot_score(ctx, &r, &s), 99U);
	EXPECT_EQ(vazad_cold_score(ctx, &r, &s), 0U);
	r.nr_accesses_bp = 10 * 10000;
	EXPECT_EQ(vazad_hot_score(ctx, &r, &s), 49U);
	/* Age alone: idle for 2^10 s is the coldest half. */
	s.quota.weight_nr_accesses = 0;
	s.quota.weight_age = 1;
	r.nr_accesses_bp = 0;
	r.age = 10240; /* 1,024 s */
	EXPECT_EQ(vazad_hot_score(ctx, &r, &s), (unsigned int)((32 - 11) * 100 / 64 * 99 / 100));
}

} // namespace vazad_test
