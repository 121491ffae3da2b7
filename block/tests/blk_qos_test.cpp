// The arithmetic quality-of-service policies build on: depth scaling,
// latency summaries and their folding, and taking an in-flight slot
// below a limit.
#include <korvu/blk-mq.h>

#include "../blk.h"

namespace blk_qos_test {

// Runs the depth, latency and in-flight helpers on hand-made structs, with no queue or driver
// behind them. The depth tests set a scale step and read back max_depth, first directly and then
// by stepping up and down. The latency test folds one window after another into a running summary,
// so its later numbers depend on the earlier ones.
TEST(RqDepth, ScalesByStepAndCapsTheBoost)
{
	struct Case {
		unsigned int default_depth, queue_depth;
		int step;
		unsigned int max_depth;
		bool capped;
	};
	// From a default of 64 the positive steps fit 1 + (63 >> step): 32 at step 1, 8 at step 3, and
	// 1 at step 40. Step -1 would give 127, but three quarters of the queue depth, 96, caps it.
	const Case cases[] = {
		{64, 128, 0, 64, false}, {64, 128, 1, 32, false}, {64, 128, 3, 8, false},
		{64, 128, -1, 96, true}, {64, 1, 0, 2, true},	    {64, 1, 1, 1, false},
		{64, 128, 40, 1, false},
	};
	for (const Case &c : cases) {
		struct rq_depth rqd = {};
		rqd.default_depth = c.default_depth;
		rqd.queue_depth = c.queue_depth;
		rqd.scale_step = c.step;
		EXPECT_EQ(rq_depth_calc_max_depth(&rqd), c.capped) << c.step;
		EXPECT_EQ(rqd.max_depth, c.max_depth) << c.step;
	}
}

TEST(RqDepth, ScalingUpStopsAtTheCapAndDownAtOne)
{
	struct rq_depth rqd = {};
	rqd.default_depth = 64;
	rqd.queue_depth = 128;
	rq_depth_calc_max_depth(&rqd);
	EXPECT_TRUE(rq_depth_scale_up(&rqd));
	EXPECT_EQ(rqd.max_depth, 96u);
	EXPECT_FALSE(rq_depth_scale_up(&rqd));
	EXPECT_EQ(rqd.scale_step, -1);
	/* A hard throttle leaves the boost at once. */
	EXPECT_TRUE(rq_depth_scale_down(&rqd, true));
	EXPECT_EQ(rqd.scale_step, 0);
	EXPECT_EQ(rqd.max_depth, 64u);
	while (rqd.max_depth > 1)
		EXPECT_TRUE(rq_depth_scale_down(&rqd, false));
	int step = rqd.scale_step;
	// At depth 1 the step must stand still, or later scale-ups would first have to undo steps that
	// changed nothing.
	EXPECT_FALSE(rq_depth_scale_down(&rqd, false));
	EXPECT_EQ(rqd.scale_step, step);
}

TEST(RqStat, FoldsRawSumsIntoTheMean)
{
	struct blk_rq_stat dst, src, empty;
	blk_rq_stat_init(&dst);
	blk_rq_stat_init(&src);
	blk_rq_stat_init(&empty);
	EXPECT_EQ(dst.min, ~0ULL);
	// Gives the fold a known starting mean, since dst is a local without an initialiser.
	dst.mean = 0;
	blk_rq_stat_add(&src, 10);
	blk_rq_stat_add(&src, 20);
	blk_rq_stat_sum(&dst, &src);
	EXPECT_EQ(dst.mean, 15u);
	EXPECT_EQ(dst.nr_samples, 2u);
	EXPECT_EQ(dst.min, 10u);
	EXPECT_EQ(dst.max, 20u);
	/* An empty summary changes nothing. */
	struct blk_rq_stat before = dst;
	blk_rq_stat_sum(&dst, &empty);
	EXPECT_EQ(dst.mean, before.mean);
	EXPECT_EQ(dst.nr_samples, before.nr_samples);
	EXPECT_EQ(dst.min, before.min);
	/* A second window weighs by samples. */
	blk_rq_stat_init(&src);
	blk_rq_stat_add(&src, 3);
	blk_rq_stat_sum(&dst, &src);
	// The old mean counts for its two samples: (15 * 2 + 3) / 3 = 11.
	EXPECT_EQ(dst.mean, 11u);
	EXPECT_EQ(dst.min, 3u);
}

TEST(RqWait, IncrementsOnlyBelowTheLimit)
{
	struct rq_wait rqw = {};
	init_waitqueue_head(&rqw.wait);
	atomic_set(&rqw.inflight, 0);
	EXPECT_TRUE(rq_wait_inc_below(&rqw, 2));
	EXPECT_TRUE(rq_wait_inc_below(&rqw, 2));
	// The refused call must leave the count at 2, or the limit of 3 below would refuse as well.
	EXPECT_FALSE(rq_wait_inc_below(&rqw, 2));
	EXPECT_EQ(atomic_read(&rqw.inflight), 2);
	EXPECT_TRUE(rq_wait_inc_below(&rqw, 3));
}

} // namespace blk_qos_test
