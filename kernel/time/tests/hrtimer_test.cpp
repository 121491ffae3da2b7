// High-resolution timers on the host: queue order against a model, the
// running of due timers at a chosen time, restarts from callbacks,
// forwarding and the saturating arithmetic.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include <korvu/cpumask.h>
#include <korvu/hrtimer.h>

namespace hrtimer_test {

namespace {

struct hrtimer_cpu_base *cpu_base() { return &per_cpu(hrtimer_bases, 0); }

struct Rec {
	struct hrtimer timer;
	int id;
	std::vector<int> *log;
};

enum hrtimer_restart log_fn(struct hrtimer *t)
{
	Rec *r = container_of(t, Rec, timer);

	r->log->push_back(r->id);
	return HRTIMER_NORESTART;
}

// Runs the masked bases at now, as the tick and the interrupt do.
void run_at(ktime_t now, unsigned int mask)
{
	unsigned long flags;

	raw_spin_lock_irqsave(&cpu_base()->lock, flags);
	__hrtimer_run_queues(cpu_base(), now, flags, mask);
	raw_spin_unlock_irqrestore(&cpu_base()->lock, flags);
}

std::vector<struct hrtimer *> queue_of(unsigned int index)
{
	std::vector<struct hrtimer *> v;

	for (struct timerqueue_node *n = timerqueue_getnext(&cpu_base()->clock_base[index].active); n;
	     n = timerqueue_iterate_next(n))
		v.push_back(container_of(n, struct hrtimer, node));
	return v;
}


} // namespace

class Hrtimer : public ::testing::Test {
protected:
	void SetUp() override
	{
		set_cpu_online(0, true);
		hrtimers_init();
	}
};

// Timers of every clock and context, started in random order with ties:
// each queue is ordered by hard expiry, equal ones in start order, and
// running at increasing times runs each base's due prefix in that order.
TEST_F(Hrtimer, QueueOrderAndRunOrderMatchModel)
{
	const clockid_t clocks[] = {CLOCK_MONOTONIC, CLOCK_REALTIME, CLOCK_BOOTTIME, CLOCK_TAI};
	std::mt19937_64 rng(99);
	std::vector<int> log;
	std::vector<Rec> recs(400);
	struct Model {
		ktime_t hard, soft;
		int seq, id;
	};
	std::vector<Model> model[HRTIMER_MAX_CLOCK_BASES];

	for (int i = 0; i < (int)recs.size(); i++) {
		Rec &r = recs[i];
		bool soft = rng() % 2;
		clockid_t clk = clocks[rng() % 4];
		ktime_t expires = 1000 + (ktime_t)(rng() % 50) * 1000; // many ties
		u64 slack = rng() % 3 ? 0 : rng() % 5000;

		hrtimer_init(&r.timer, clk, soft ? HRTIMER_MODE_ABS_SOFT : HRTIMER_MODE_ABS);
		r.timer.function = log_fn;
		r.id = i;
		r.log = &log;
		hrtimer_start_range_ns(&r.timer, expires, slack, soft ? HRTIMER_MODE_ABS_SOFT : HRTIMER_MODE_ABS);
		ASSERT_TRUE(hrtimer_is_queued(&r.timer));
		model[r.timer.base->index].push_back({expires + (ktime_t)slack, expires, i, i});
		EXPECT_EQ(r.timer.base->index, (soft ? 4u : 0u) + (unsigned int)(std::find(clocks, clocks + 4, clk) - clocks));
	}

	for (unsigned int b = 0; b < HRTIMER_MAX_CLOCK_BASES; b++) {
		std::stable_sort(model[b].begin(), model[b].end(),
				 [](const Model &x, const Model &y) { return x.hard < y.hard; });
		std::vector<struct hrtimer *> q = queue_of(b);
		ASSERT_EQ(q.size(), model[b].size()) << "base " << b;
		for (size_t k = 0; k < q.size(); k++)
			EXPECT_EQ(container_of(q[k], Rec, timer)->id, model[b][k].id) << "base " << b << " pos " << k;
		EXPECT_EQ(!!(cpu_base()->active_bases & (1U << b)), !model[b].empty());
	}

	for (ktime_t now = 0; now <= 60000; now += 700) {
		std::vector<int> want;

		for (unsigned int b = 0; b < HRTIMER_MAX_CLOCK_BASES; b++) {
			auto &m = model[b];
			size_t n = 0;
			while (n < m.size() && m[n].soft <= now)
				want.push_back(m[n++].id);
			m.erase(m.begin(), m.begin() + (long)n);
		}
		log.clear();
		run_at(now, 0xff);
		ASSERT_EQ(log, want) << "at " << now;
	}
	for (Rec &r : recs)
		hrtimer_cancel(&r.timer);
	EXPECT_EQ(cpu_base()->active_bases, 0u);
}

// Only the masked bases run: hard timers from the interrupt, soft ones
// from the soft interrupt.
TEST_F(Hrtimer, HardAndSoftRunApart)
{
	std::vector<int> log;
	Rec hard = {}, soft = {};

	hrtimer_init(&hard.timer, CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
	hrtimer_init(&soft.timer, CLOCK_MONOTONIC, HRTIMER_MODE_ABS_SOFT);
	hard.timer.function = soft.timer.function = log_fn;
	hard.id = 1;
	soft.id = 2;
	hard.log = soft.log = &log;
	hrtimer_start(&hard.timer, 100, HRTIMER_MODE_ABS);
	hrtimer_start(&soft.timer, 50, HRTIMER_MODE_ABS_SOFT);

	// The soft timer comes first: it defines the next event.
	EXPECT_EQ(hrtimer_get_next_event(), 50u);

	run_at(200, 0x0f);
	EXPECT_EQ(log, std::vector<int>({1}));
	run_at(200, 0xf0);
	EXPECT_EQ(log, std::vector<int>({1, 2}));
	EXPECT_FALSE(hrtimer_active(&soft.timer));
	EXPECT_EQ(hrtimer_get_next_event(), (u64)KTIME_MAX);
}

// A callback that re-arms its own timer and asks for a restart is queued
// once; one that only forwards is queued again by the runner.
TEST_F(Hrtimer, RestartFromCallbackQueuesOnce)
{
	// One tick: forwarding in low-resolution mode never steps less.
	static const ktime_t period = 4000000;

	struct Periodic {
		struct hrtimer timer;
		int runs;
		bool start_itself;
	} p = {};

	hrtimer_init(&p.timer, CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
	p.timer.function = [](struct hrtimer *t) {
		Periodic *self = container_of(t, Periodic, timer);

		self->runs++;
		if (self->start_itself)
			hrtimer_start(t, hrtimer_get_expires(t) + period, HRTIMER_MODE_ABS);
		else
			hrtimer_forward(t, hrtimer_get_expires(t), period);
		return HRTIMER_RESTART;
	};
	for (bool itself : {true, false}) {
		p.start_itself = itself;
		p.runs = 0;
		hrtimer_start(&p.timer, 10, HRTIMER_MODE_ABS);
		run_at(10, 0xff);
		EXPECT_EQ(p.runs, 1);
		EXPECT_EQ(queue_of(HRTIMER_BASE_MONOTONIC).size(), 1u) << "itself " << itself;
		EXPECT_TRUE(hrtimer_is_queued(&p.timer));
		run_at(10 + period - 1, 0xff);
		EXPECT_EQ(p.runs, 1);
		run_at(10 + period, 0xff);
		EXPECT_EQ(p.runs, 2);
		EXPECT_EQ(hrtimer_cancel(&p.timer), 1);
	}
}

// While its callback runs, a timer cannot be cancelled but is active.
TEST_F(Hrtimer, TryToCancelRunningTimer)
{
	static int seen;
	static bool active;
	struct hrtimer t;

	hrtimer_init(&t, CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
	t.function = [](struct hrtimer *self) {
		seen = hrtimer_try_to_cancel(self);
		active = hrtimer_active(self);
		return HRTIMER_NORESTART;
	};
	hrtimer_start(&t, 5, HRTIMER_MODE_ABS);
	run_at(5, 0xff);
	EXPECT_EQ(seen, -1);
	EXPECT_TRUE(active);
	EXPECT_FALSE(hrtimer_active(&t));
	EXPECT_EQ(hrtimer_try_to_cancel(&t), 0);
}

TEST_F(Hrtimer, RelativeRealtimeUsesMonotonic)
{
	struct hrtimer t;

	hrtimer_init(&t, CLOCK_REALTIME, HRTIMER_MODE_REL);
	EXPECT_EQ(t.base->index, (unsigned int)HRTIMER_BASE_MONOTONIC);
	hrtimer_init(&t, CLOCK_REALTIME, HRTIMER_MODE_ABS);
	EXPECT_EQ(t.base->index, (unsigned int)HRTIMER_BASE_REALTIME);
	hrtimer_init(&t, CLOCK_REALTIME, HRTIMER_MODE_REL_SOFT);
	EXPECT_EQ(t.base->index, (unsigned int)HRTIMER_BASE_MONOTONIC_SOFT);
}

TEST_F(Hrtimer, ForwardTable)
{
	const struct {
		ktime_t expires, now, interval;
		u64 overruns;
		ktime_t new_expires;
	} cases[] = {
		{1000, 999, 100000000, 0, 1000},               // still ahead: unchanged
		{1000, 1000, 100000000, 1, 100001000},         // due now
		{0, 350000000, 100000000, 4, 400000000},       // three whole periods passed
		{0, 300000000, 100000000, 4, 400000000},       // exactly on a period edge
		{0, 5000000, 10, 2, 8000000},                  // below the resolution: 4 ms steps
		{KTIME_MAX - 10, KTIME_MAX - 5, 100, 1, KTIME_MAX}, // saturates
	};

	for (const auto &c : cases) {
		struct hrtimer t;

		hrtimer_init(&t, CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
		hrtimer_set_expires(&t, c.expires);
		EXPECT_EQ(hrtimer_forward(&t, c.now, c.interval), c.overruns) << c.expires << " " << c.now;
		EXPECT_EQ(hrtimer_get_expires(&t), c.new_expires) << c.expires << " " << c.now;
		EXPECT_EQ(hrtimer_get_softexpires(&t), c.new_expires) << c.expires << " " << c.now;
	}
}

TEST(HrtimerArithmetic, AddSafeSaturates)
{
	EXPECT_EQ(ktime_add_safe(1, 2), 3);
	EXPECT_EQ(ktime_add_safe(KTIME_MAX, 1), KTIME_MAX);
	EXPECT_EQ(ktime_add_safe(KTIME_MAX - 1, 1), KTIME_MAX);
	EXPECT_EQ(ktime_add_safe(KTIME_MAX / 2 + 1, KTIME_MAX / 2 + 1), KTIME_MAX);
	EXPECT_EQ(ktime_add_safe(-5, 3), KTIME_MAX); // negative sums stand for overflow

	struct hrtimer t;
	hrtimer_init(&t, CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
	hrtimer_set_expires_range_ns(&t, KTIME_MAX - 100, 1000);
	EXPECT_EQ(hrtimer_get_expires(&t), KTIME_MAX);
	EXPECT_EQ(hrtimer_get_softexpires(&t), KTIME_MAX - 100);
}

} // namespace hrtimer_test
