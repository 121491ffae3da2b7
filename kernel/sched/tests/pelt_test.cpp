// Load-tracking sums and averages against their definition, evaluated
// directly in floating point: a unit (1024 ns) that lies k whole periods
// (of 1024 units) before the current one weighs y^k, y = 2^(-1/32), and the
// units of the current period weigh 1. The integer arithmetic floors at
// every step (a decay loses less than 2, the decayed rest of a period less
// than a unit) and its series stops at 47742 instead of the exact 47788,
// so sums agree within a quarter of a percent and a few units.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <utility>

#include "../pelt.h"

namespace pelt_test {

namespace {

const double y = std::pow(2.0, -1.0 / 32);

// The definition, for one sum: the weight of every unit seen so far.
struct model_sum {
	double sum = 0;
	// Units since the start; the start is a period boundary.
	uint64_t units = 0;

	// n more units, each contributing x.
	void advance(uint64_t n, double x)
	{
		uint64_t p_old = units / 1024;
		uint64_t p_new = (units + n) / 1024;

		sum *= std::pow(y, (double)(p_new - p_old));
		// Units of each period touched, weighed by that period's age.
		for (uint64_t u = units; u < units + n;) {
			uint64_t p = u / 1024;
			uint64_t end = units + n < (p + 1) * 1024 ? units + n : (p + 1) * 1024;

			sum += x * (double)(end - u) * std::pow(y, (double)(p_new - p));
			u = end;
		}
		units += n;
	}
};

// unit: what one unit contributes at most; the share of the old period
// that a step decays is floored to whole units.
void expect_close(double got, double want, double unit, const char *what)
{
	EXPECT_NEAR(got, want, want * 0.0025 + 3 * unit + 100) << what;
}

// decay_load(2^32, n) is table entry n exactly.
TEST(PeltTest, DecayTableIsTheFlooredSeries)
{
	for (int n = 0; n < 32; n++) {
		long double want = floorl(4294967295.0L * powl(2.0L, -n / 32.0L));

		EXPECT_EQ(decay_load(1ULL << 32, n), (uint64_t)want) << "entry " << n;
	}
	EXPECT_EQ(decay_load(1ULL << 32, 1), 0xfa83b2daULL);
	EXPECT_EQ(decay_load(1ULL << 32, 31), 0x82cd8698ULL);
}

TEST(PeltTest, DecayFollowsHalfLives)
{
	struct {
		uint64_t val, n;
	} cases[] = {
		{ 47742, 0 },	{ 47742, 1 },	   { 1000000, 31 },	 { 1000000, 32 },  { 1000000, 33 },
		{ 1ULL << 40, 64 }, { 1ULL << 40, 100 }, { 1ULL << 62, 1000 }, { 1ULL << 62, 2016 },
	};
	for (auto &c : cases) {
		double want = (double)c.val * std::pow(y, (double)c.n);

		// Halving first floors; the table entry loses at most one part
		// in 2^31.
		EXPECT_NEAR((double)decay_load(c.val, c.n), want, want * 1e-9 + 2) << c.val << " by " << c.n;
	}
	// After 63 half-lives anything is gone.
	EXPECT_EQ(decay_load(~0ULL, 2017), 0u);
	EXPECT_EQ(decay_load(~0ULL, 100000), 0u);
}

// Random runs of load, runnable count and running state: the three sums
// and the three averages against the definition.
TEST(PeltTest, RandomSequencesFollowTheDefinition)
{
	for (unsigned seed = 1; seed <= 20; seed++) {
		std::mt19937_64 rng(seed);
		struct sched_avg sa = {};
		model_sum load_m, runnable_m, util_m;
		const uint64_t t0 = 1000000 + seed * 777;
		uint64_t now = t0;
		unsigned long weight = 1 + rng() % 3000;

		sa.last_update_time = t0;
		for (int step = 0; step < 400; step++) {
			uint64_t delta_ns;
			switch (rng() % 8) {
			case 0: delta_ns = rng() % 1024; break;	     // below one unit
			case 1: delta_ns = rng() % 3000000000ULL; break; // up to 3 s
			default: delta_ns = rng() % 5000000; break;	     // up to 5 ms
			}
			unsigned long load = rng() % 4 ? 1 : 0;
			unsigned long runnable = load ? rng() % 3 : 0;
			int running = load ? (int)(rng() % 2) : 0;
			uint64_t units_before = (sa.last_update_time - t0) >> 10;

			now += delta_ns;
			int crossed = ___update_load_sum(now, &sa, load * weight, runnable, running);
			uint64_t units = ((now - t0) >> 10) - units_before;

			ASSERT_EQ(sa.last_update_time, t0 + (((now - t0) >> 10) << 10));
			ASSERT_EQ(sa.period_contrib, ((now - t0) >> 10) % 1024);
			EXPECT_EQ(crossed, (units_before / 1024) != ((units_before + units) / 1024) ? 1 : 0);

			load_m.advance(units, (double)(load * weight));
			runnable_m.advance(units, (double)(runnable * 1024));
			util_m.advance(units, running ? 1024.0 : 0.0);

			expect_close((double)sa.load_sum, load_m.sum, (double)weight, "load_sum");
			expect_close((double)sa.runnable_sum, runnable_m.sum, 2048, "runnable_sum");
			expect_close((double)sa.util_sum, util_m.sum, 1024, "util_sum");

			// An average is the sum over what an entity busy forever
			// would have summed at this point of the period.
			double full = 1024 * y / (1 - y) + (double)((units_before + units) % 1024);

			___update_load_avg(&sa, 1);
			EXPECT_NEAR((double)sa.util_avg, util_m.sum / full, util_m.sum / full * 0.005 + 2);
			EXPECT_NEAR((double)sa.runnable_avg, runnable_m.sum / full, runnable_m.sum / full * 0.005 + 2);
			EXPECT_NEAR((double)sa.load_avg, load_m.sum / full, load_m.sum / full * 0.005 + 2);
			if (HasFailure()) {
				ADD_FAILURE() << "seed " << seed << " step " << step;
				return;
			}
		}
	}
}

TEST(PeltTest, LessThanAUnitChangesNothing)
{
	struct sched_avg sa = {};

	sa.last_update_time = 5000;
	sa.load_sum = 1234;
	EXPECT_EQ(___update_load_sum(5000 + 1023, &sa, 1, 1, 1), 0);
	EXPECT_EQ(sa.last_update_time, 5000u);
	EXPECT_EQ(sa.load_sum, 1234u);
	EXPECT_EQ(sa.period_contrib, 0u);
}

TEST(PeltTest, ClockGoingBackwardsResetsWithoutDecay)
{
	struct sched_avg sa = {};

	sa.last_update_time = 10000000;
	sa.load_sum = 40000;
	sa.util_sum = 30000;
	EXPECT_EQ(___update_load_sum(9000000, &sa, 1, 1, 1), 0);
	EXPECT_EQ(sa.last_update_time, 9000000u);
	EXPECT_EQ(sa.load_sum, 40000u);
	EXPECT_EQ(sa.util_sum, 30000u);
}

TEST(PeltTest, BlockedForOver2016PeriodsDecaysToZero)
{
	struct sched_avg sa = {};

	sa.last_update_time = 0;
	ASSERT_EQ(___update_load_sum(1000000000, &sa, 1, 1, 1), 1);
	ASSERT_GT(sa.util_sum, 0u);
	EXPECT_EQ(___update_load_sum(1000000000 + 2017ULL * 1024 * 1024, &sa, 0, 0, 0), 1);
	___update_load_avg(&sa, 1);
	EXPECT_EQ(sa.load_sum, 0u);
	EXPECT_EQ(sa.runnable_sum, 0u);
	EXPECT_EQ(sa.util_sum, 0u);
	EXPECT_EQ(sa.util_avg, 0u);
}

// No load means nothing runs or waits, whatever the caller says.
TEST(PeltTest, NoLoadCountsNoRunningOrRunnableTime)
{
	struct sched_avg sa = {};

	EXPECT_EQ(___update_load_sum(10 * 1024 * 1024, &sa, 0, 1, 1), 1);
	EXPECT_EQ(sa.runnable_sum, 0u);
	EXPECT_EQ(sa.util_sum, 0u);
}

TEST(PeltTest, AlwaysRunningConvergesToFullUtilisation)
{
	struct sched_avg sa = {};
	uint64_t now = 0;

	for (int i = 0; i < 5000; i++) {
		now += 1000000 + (uint64_t)(i % 7) * 1000;
		___update_load_sum(now, &sa, 1024, 1, 1);
		___update_load_avg(&sa, 1);
		ASSERT_LT(sa.period_contrib, 1024u);
		ASSERT_LE(sa.util_avg, 1024u);
	}
	EXPECT_GE(sa.util_sum, (LOAD_AVG_MAX - 1024) * 1024u);
	EXPECT_LE(sa.util_sum, LOAD_AVG_MAX * 1024u);
	EXPECT_GE(sa.util_avg, 1020u);
	EXPECT_GE(sa.runnable_avg, 1020u);
	EXPECT_GE(sa.load_avg, 1020u);
}

// The entity and queue forms pass their own state: load by weight, a
// delayed entity is not runnable, running means current.
TEST(PeltTest, EntityAndQueueStates)
{
	struct rq *rq = new struct rq();
	struct task_struct *t = new struct task_struct();
	struct sched_entity *se = &t->se;
	struct cfs_rq *cfs_rq = &rq->cfs;
	uint64_t now = 0;

	cfs_rq->rq = rq;
	se->cfs_rq = cfs_rq;
	se->load.weight = scale_load(335); // nice 5
	se->on_rq = 1;
	cfs_rq->curr = se;
	for (int i = 0; i < 1000; i++) {
		now += 1024 * 1024;
		__update_load_avg_se(now, cfs_rq, se);
	}
	EXPECT_NEAR((double)se->avg.load_avg, 335, 4);
	EXPECT_NEAR((double)se->avg.util_avg, 1024, 8);
	EXPECT_NEAR((double)se->avg.runnable_avg, 1024, 8);

	// Delayed and no longer current: still loaded, neither runnable
	// nor running.
	se->sched_delayed = 1;
	cfs_rq->curr = nullptr;
	for (int i = 0; i < 200; i++) {
		now += 1024 * 1024;
		__update_load_avg_se(now, cfs_rq, se);
	}
	EXPECT_NEAR((double)se->avg.load_avg, 335, 4);
	EXPECT_LT(se->avg.util_avg, 20u);
	EXPECT_LT(se->avg.runnable_avg, 20u);

	// The queue: its weight scaled down, runnable tasks without the
	// delayed ones.
	cfs_rq->load.weight = scale_load(2048);
	cfs_rq->h_nr_queued = 3;
	cfs_rq->h_nr_delayed = 1;
	cfs_rq->curr = se;
	for (int i = 0; i < 1000; i++) {
		now += 1024 * 1024;
		__update_load_avg_cfs_rq(now, cfs_rq);
	}
	EXPECT_NEAR((double)cfs_rq->avg.load_avg, 2048, 20);
	EXPECT_NEAR((double)cfs_rq->avg.runnable_avg, 2048, 20);
	EXPECT_NEAR((double)cfs_rq->avg.util_avg, 1024, 8);
	delete t;
	delete rq;
}

// The entity and queue forms return before gathering their inputs when
// less than a unit passed; around that edge (and with the clock going
// back) they must leave exactly what the general step leaves.
TEST(PeltTest, EntityAndQueueFormsMatchTheGeneralStepAtTheUnitEdge)
{
	static const int64_t deltas[] = { 0, 1, 1023, 1024, 1025, 2047, -1, -5000 };
	struct rq *rq = new struct rq();
	struct task_struct *t = new struct task_struct();
	struct sched_entity *se = &t->se;
	struct cfs_rq *cfs_rq = &rq->cfs;

	cfs_rq->rq = rq;
	se->cfs_rq = cfs_rq;
	se->load.weight = scale_load(1024);
	se->on_rq = 1;
	cfs_rq->curr = se;
	cfs_rq->load.weight = scale_load(1024);
	cfs_rq->h_nr_queued = 1;
	for (int64_t d : deltas) {
		const uint64_t start = 1000000;

		for (struct sched_avg *sa : { &se->avg, &cfs_rq->avg }) {
			sa->last_update_time = start;
			sa->period_contrib = 100;
			sa->load_sum = 5000;
			sa->runnable_sum = 6000;
			sa->util_sum = 7000;
		}
		struct sched_avg want_se = se->avg, want_rq = cfs_rq->avg;
		uint64_t now = start + (uint64_t)d;

		EXPECT_EQ(__update_load_avg_se(now, cfs_rq, se), ___update_load_sum(now, &want_se, 1, 1, 1)) << d;
		EXPECT_EQ(__update_load_avg_cfs_rq(now, cfs_rq), ___update_load_sum(now, &want_rq, 1024, 1, 1)) << d;
		for (auto [got, want] : { std::pair{ &se->avg, &want_se }, std::pair{ &cfs_rq->avg, &want_rq } }) {
			EXPECT_EQ(got->last_update_time, want->last_update_time) << d;
			EXPECT_EQ(got->period_contrib, want->period_contrib) << d;
			EXPECT_EQ(got->load_sum, want->load_sum) << d;
			EXPECT_EQ(got->runnable_sum, want->runnable_sum) << d;
			EXPECT_EQ(got->util_sum, want->util_sum) << d;
		}
	}
	delete t;
	delete rq;
}

} // namespace

} // namespace pelt_test
