// The load average against its definition in floating point: each window
// multiplies the average by f = exp / 2048 and adds active x (1 - f). The
// fixed-point steps round at every window (by less than one unit of
// 1/2048, up while rising, down while falling); old rounding decays like
// the average itself, so after any number of windows the integer average
// is within 1 / (1 - f) units of the model.
//
// Time moves through jiffies_64; the folds of the CPUs' ticks are driven
// with run queues of the test's own.
#include <gtest/gtest.h>

#include <cmath>

#include <korvu/jiffies.h>
#include <korvu/sched/loadavg.h>

#include "../sched.h"

namespace loadavg_test {

namespace {

const unsigned long exps[3] = { EXP_1, EXP_5, EXP_15 };

void set_jiffies(unsigned long j) { jiffies_64 = j; }

double bound(unsigned long exp) { return 1.0 / (1.0 - (double)exp / FIXED_1) + 1; }

// The averages of the definition, in units of 1/2048.
struct model {
	double avg[3] = { 0, 0, 0 };

	void windows(double active, unsigned int n)
	{
		for (int i = 0; i < 3; i++) {
			double f = std::pow((double)exps[i] / FIXED_1, n);

			avg[i] = avg[i] * f + active * FIXED_1 * (1 - f);
		}
	}

	void expect_near(const char *what) const
	{
		for (int i = 0; i < 3; i++)
			EXPECT_NEAR((double)avenrun[i], avg[i], bound(exps[i])) << what << ", average " << i;
	}
};

} // namespace

// A fresh global state: the next window opens at `start`, every average
// and the global count are zero. The tickless slots are left empty by
// every test (each ends with a sample that takes them in).
class LoadAvg : public ::testing::Test {
protected:
	const unsigned long start = 100000;
	struct rq *rq;

	void SetUp() override
	{
		rq = new struct rq();
		set_jiffies(start - 1);
		calc_load_update = start;
		atomic_long_set(&calc_load_tasks, 0);
		for (auto &a : avenrun)
			a = 0;
		rq->calc_load_update = start;
	}

	void TearDown() override { delete rq; }

	// One window of a CPU that ticks: its fold at the window's first tick,
	// then the sample ten ticks later.
	void tick_window()
	{
		unsigned long w = calc_load_update;

		set_jiffies(w);
		calc_global_load_tick(rq);
		set_jiffies(w + 10);
		calc_global_load();
	}
};

// Single steps, worked by hand: a rising average rounds up, a falling one
// down, and a load already reached stays.
TEST(LoadAvgStep, OneStepTable)
{
	struct {
		unsigned long load, exp, active, want;
	} cases[] = {
		{ 0, EXP_1, 2048, 164 },       /* (2048 * 164 + 2047) / 2048 */
		{ 2047, EXP_1, 2048, 2048 },   /* rounding up reaches the target */
		{ 2048, EXP_1, 2048, 2048 },
		{ 2048, EXP_1, 0, 1884 },
		{ 1000, EXP_15, 0, 994 },      /* 1000 * 2037 / 2048 = 994.6 */
		{ 1000, EXP_15, 1000, 1000 },
		{ 4096, EXP_5, 2048, 4062 },   /* (4096 * 2014 + 2048 * 34) / 2048 */
	};

	for (auto &c : cases)
		EXPECT_EQ(calc_load_n(c.load, c.exp, c.active, 1), c.want)
			<< c.load << " " << c.exp << " " << c.active;
	EXPECT_EQ(calc_load_n(1234, EXP_1, 0, 0), 1234UL) << "no window, no change";
}

// n windows at once follow the definition; the factor exp^n is itself
// rounded at each squaring, which costs at most a unit per bit of n on the
// distance between load and target.
TEST(LoadAvgStep, ManyStepsFollowTheDefinition)
{
	const unsigned long loads[] = { 0, 500, 2048, 9000, 30000 };
	const unsigned long actives[] = { 0, 2048, 6144 };
	const unsigned int ns[] = { 1, 2, 3, 7, 12, 60, 100, 255, 1000 };

	for (unsigned long exp : exps)
		for (unsigned long load : loads)
			for (unsigned long active : actives)
				for (unsigned int n : ns) {
					double f = std::pow((double)exp / FIXED_1, n);
					double want = load * f + active * (1 - f);
					double dist = std::fabs((double)load - (double)active);
					double tol = 1 + dist * (std::log2(n) + 2) / FIXED_1;

					EXPECT_NEAR((double)calc_load_n(load, exp, active, n), want, tol)
						<< "exp " << exp << " load " << load << " active " << active << " n " << n;
				}
}

TEST(LoadAvgStep, GetAvenrunAddsTheOffsetThenShifts)
{
	unsigned long loads[3];

	avenrun[0] = 2048;
	avenrun[1] = 1000;
	avenrun[2] = 0;
	get_avenrun(loads, 0, 0);
	EXPECT_EQ(loads[0], 2048UL);
	EXPECT_EQ(loads[1], 1000UL);
	EXPECT_EQ(loads[2], 0UL);
	get_avenrun(loads, FIXED_1 / 200, 16 - FSHIFT);
	EXPECT_EQ(loads[0], (2048UL + 10) << 5);
	EXPECT_EQ(loads[1], (1000UL + 10) << 5);
	EXPECT_EQ(loads[2], 10UL << 5);
	avenrun[0] = avenrun[1] = 0;
}

// The sample waits ten ticks after the window opens: the ticks of all CPUs
// fold in the meantime.
TEST_F(LoadAvg, AveragesMoveTenTicksAfterTheWindowOpens)
{
	rq->nr_running = 1;
	set_jiffies(start);
	calc_global_load_tick(rq);
	EXPECT_EQ(atomic_long_read(&calc_load_tasks), 1);
	EXPECT_EQ(rq->calc_load_update, start + LOAD_FREQ);
	for (unsigned long j = start; j < start + 10; j++) {
		set_jiffies(j);
		calc_global_load();
		EXPECT_EQ(avenrun[0], 0UL) << "at window + " << j - start;
	}
	set_jiffies(start + 10);
	calc_global_load();
	EXPECT_EQ(avenrun[0], 164UL);
	EXPECT_EQ(avenrun[1], calc_load_n(0, EXP_5, FIXED_1, 1));
	EXPECT_EQ(avenrun[2], calc_load_n(0, EXP_15, FIXED_1, 1));
	EXPECT_EQ(calc_load_update, start + LOAD_FREQ);
	/* Once per window. */
	calc_global_load();
	EXPECT_EQ(avenrun[0], 164UL);
}

// A CPU folds once per window, and only the change of its count.
TEST_F(LoadAvg, TickFoldsTheChangeOncePerWindow)
{
	rq->nr_running = 3;
	rq->nr_uninterruptible = 2;
	set_jiffies(start);
	calc_global_load_tick(rq);
	EXPECT_EQ(atomic_long_read(&calc_load_tasks), 5);
	rq->nr_running = 1;
	set_jiffies(start + 1);
	calc_global_load_tick(rq);
	EXPECT_EQ(atomic_long_read(&calc_load_tasks), 5) << "second tick of the same window";
	set_jiffies(start + 10);
	calc_global_load();
	set_jiffies(start + LOAD_FREQ);
	calc_global_load_tick(rq);
	EXPECT_EQ(atomic_long_read(&calc_load_tasks), 3);
	EXPECT_EQ(rq->calc_load_active, 3);
	set_jiffies(start + LOAD_FREQ + 10);
	calc_global_load();
}

// With one task always runnable the averages climb to 1.00 and never
// beyond; the 1-minute average gets there.
TEST_F(LoadAvg, OneRunnableTaskApproachesOne)
{
	model m;
	unsigned long prev[3] = { 0, 0, 0 };

	rq->nr_running = 1;
	for (int w = 0; w < 240; w++) {
		tick_window();
		m.windows(1, 1);
		m.expect_near("climbing");
		for (int i = 0; i < 3; i++) {
			EXPECT_GE(avenrun[i], prev[i]) << "window " << w;
			EXPECT_LE(avenrun[i], FIXED_1) << "window " << w;
			prev[i] = avenrun[i];
		}
	}
	EXPECT_EQ(avenrun[0], FIXED_1);
	/* And back down once it sleeps. */
	rq->nr_running = 0;
	for (int w = 0; w < 24; w++) {
		tick_window();
		m.windows(0, 1);
		m.expect_near("falling");
	}
}

// Uninterruptible tasks that went to sleep on one CPU and woke on another
// leave the first CPU's count negative; a negative sum is no load.
TEST_F(LoadAvg, NegativeGlobalCountIsNoLoad)
{
	avenrun[0] = avenrun[1] = avenrun[2] = 1000;
	rq->nr_uninterruptible = (unsigned long)-3;
	tick_window();
	EXPECT_EQ(atomic_long_read(&calc_load_tasks), -3);
	EXPECT_EQ(avenrun[0], calc_load_n(1000, EXP_1, 0, 1));
	EXPECT_EQ(avenrun[2], 994UL);
}

// The jiffies CPU had no tick for several windows: one sample applies them
// all and moves the window past now.
TEST_F(LoadAvg, TicklessWindowsCatchUpInOneSample)
{
	const unsigned int missed[] = { 1, 2, 5, 40 };

	rq->nr_running = 2;
	for (unsigned int k : missed) {
		model m;

		for (int i = 0; i < 3; i++)
			m.avg[i] = avenrun[i];
		unsigned long w = calc_load_update;

		set_jiffies(w);
		calc_global_load_tick(rq);
		/* Several windows late, and part-way into the next one. */
		set_jiffies(w + 10 + k * LOAD_FREQ + 7);
		calc_global_load();
		m.windows(2, k + 1);
		m.expect_near("after the catch-up");
		EXPECT_EQ(calc_load_update, w + (k + 1) * LOAD_FREQ) << k << " windows missed";
		unsigned long before = avenrun[0];

		calc_global_load();
		EXPECT_EQ(avenrun[0], before) << "a second call in the same window";
		rq->calc_load_update = calc_load_update;
	}
}

// A CPU that stops its tick folds into a side slot. Before the window opens
// its change counts in that window's sample; after it opened (the sample
// is being taken) it counts in the next one.
TEST_F(LoadAvg, TicklessFoldLandsInTheRightWindow)
{
	struct rq *idle_rq = new struct rq();

	/* Folded before the window opens: in this sample. */
	idle_rq->nr_running = 2;
	set_jiffies(start - 5);
	calc_load_nohz_remote(idle_rq);
	EXPECT_EQ(idle_rq->calc_load_active, 2);
	EXPECT_EQ(atomic_long_read(&calc_load_tasks), 0) << "not in the global count yet";
	set_jiffies(start + 10);
	calc_global_load();
	EXPECT_EQ(atomic_long_read(&calc_load_tasks), 2);
	EXPECT_EQ(avenrun[0], calc_load_n(0, EXP_1, 2 * FIXED_1, 1));

	/* Folded after the next window opened, before its sample: in the one
	 * after. */
	unsigned long w = calc_load_update;

	idle_rq->nr_running = 0;
	set_jiffies(w + 3);
	calc_load_nohz_remote(idle_rq);
	set_jiffies(w + 10);
	calc_global_load();
	EXPECT_EQ(atomic_long_read(&calc_load_tasks), 2) << "counted a window early";
	set_jiffies(w + LOAD_FREQ + 10);
	calc_global_load();
	EXPECT_EQ(atomic_long_read(&calc_load_tasks), 0);
	delete idle_rq;
}

// A CPU restarting its tick within the fold delay skips the window its
// tickless fold already covered.
TEST_F(LoadAvg, TickRestartSkipsAWindowAlreadyFolded)
{
	struct rq *me = this_rq();
	struct {
		long since_open;
		unsigned long next_fold;
	} cases[] = {
		{ -3, start },                 /* before the window: fold in it */
		{ 0, start + LOAD_FREQ },
		{ 9, start + LOAD_FREQ },
		{ 10, start },                 /* sample taken: fold late, at once */
	};

	for (auto &c : cases) {
		set_jiffies(start + c.since_open);
		me->calc_load_update = 0;
		calc_load_nohz_stop();
		EXPECT_EQ(me->calc_load_update, c.next_fold) << c.since_open;
	}
	me->calc_load_update = 0;
}

} // namespace loadavg_test
