// The timer wheel on the host: bucket choice, arming rules, expiry order
// and the next-event computation, against a model of what each timer's
// bucket should be, with jiffies moved by hand.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <vector>

#include <host/fast_assert.h>
#include <host/log_capture.h>
#include <korvu/cpumask.h>
#include <korvu/hrtimer.h>
#include <korvu/string.h>
#include <korvu/sysctl.h>
#include <korvu/timer.h>

#include "../tick-internal.h"
#include "../timer_internal.h"

namespace timer_test {

namespace {

struct timer_base *base_of(unsigned int index) { return &per_cpu(timer_bases, 0)[index]; }

void set_jiffies(unsigned long j) { jiffies_64 = j; }

// Every test starts from empty, up-to-date bases at a given jiffy.
void reset_wheel(unsigned long j)
{
	set_jiffies(j);
	for (unsigned int i = 0; i < NR_BASES; i++)
		memset(base_of(i), 0, sizeof(struct timer_base));
	set_cpu_online(0, true);
	init_timers();
	hrtimers_init();
}

struct Probe {
	struct timer_list timer;
	std::vector<unsigned long> fired; // jiffies at each run
};

void probe_fn(struct timer_list *t)
{
	Probe *p = from_timer(p, t, timer);

	p->fired.push_back((unsigned long)jiffies);
}

// The bucket a timer must sit in: level, and the jiffy it runs at.
struct Expect {
	unsigned long delta;
	unsigned int level;
	unsigned long bucket_expiry_delta; // from clk
};


} // namespace

class TimerWheel : public ::testing::Test {
protected:
	void SetUp() override { reset_wheel(start); }
	// A clock that is not a multiple of any level's step.
	static constexpr unsigned long start = 1000003;
};

// Each level takes the deltas of its row, and rounds the expiry up to its
// step; level 0 runs a timer at expires + 1.
TEST(TimerWheelIndex, LevelsAndRounding)
{
	const unsigned long clk = 1UL << 40; // every level's step divides it
	const Expect cases[] = {
		{0, 0, 1},
		{1, 0, 2},
		{62, 0, 63},
		{63, 1, 64},
		{503, 1, 504},
		{504, 2, 512},
		{4031, 2, 4032},
		{4032, 3, 4096},
		{32255, 3, 32256},
		{32256, 4, 32768},
		{258047, 4, 258048},
		{258048, 5, 262144},
		{2064383, 5, 2064384},
		{2064384, 6, 2097152},
		{16515071, 6, 16515072},
		{16515072, 7, 16777216},
		{132120575, 7, 132120576},
		{132120576, 8, 134217728},
		{0x3EFFFFFF, 8, 0x3F000000},
		// Capped: fires at clk + 0x3E000000 (rounded up on level 8), not
		// later, and before a timer just below the cap.
		{0x3F000000, 8, 0x3F000000},
		{0x7FFFFFFF, 8, 0x3F000000},
	};

	for (const Expect &c : cases) {
		unsigned long bucket_expiry;
		int idx = calc_wheel_index(clk + c.delta, clk, &bucket_expiry);

		EXPECT_EQ((unsigned int)idx / LVL_SIZE, c.level) << "delta " << c.delta;
		EXPECT_EQ(bucket_expiry - clk, c.bucket_expiry_delta) << "delta " << c.delta;
		EXPECT_EQ((unsigned long)idx % LVL_SIZE, (bucket_expiry >> LVL_SHIFT(c.level)) & LVL_MASK)
			<< "delta " << c.delta;
	}
}

// An expiry in the past goes to the slot of the current clock and is due
// at once.
TEST(TimerWheelIndex, PastExpiryRunsAtCurrentClock)
{
	const unsigned long clk = 777777;

	for (unsigned long back : {1UL, 100UL, 1UL << 40}) {
		unsigned long bucket_expiry;
		int idx = calc_wheel_index(clk - back, clk, &bucket_expiry);

		EXPECT_EQ((unsigned long)idx, clk & LVL_MASK);
		EXPECT_EQ(bucket_expiry, clk);
	}
}

// For any clock and delta below the cap: never early, late by less than
// one step of the level, and the slot matches the bucket's jiffy.
TEST(TimerWheelIndex, NeverEarlyAndBoundedLate)
{
	std::mt19937_64 rng(17);

	for (int i = 0; i < 200000; i++) {
		unsigned long clk = rng();
		unsigned long delta = rng() % WHEEL_TIMEOUT_CUTOFF;
		if (i % 2)
			delta >>= rng() % 30; // favour the low levels
		unsigned long expires = clk + delta, bucket_expiry;
		unsigned int idx = calc_wheel_index(expires, clk, &bucket_expiry);
		unsigned int lvl = idx / LVL_SIZE;

		ASSERT_TRUE_FAST(lvl < LVL_DEPTH);
		ASSERT_TRUE_FAST(time_after(bucket_expiry, expires)) << clk << " " << delta;
		ASSERT_TRUE_FAST(bucket_expiry - expires <= LVL_GRAN(lvl)) << clk << " " << delta;
		ASSERT_EQ_FAST(idx % LVL_SIZE, (bucket_expiry >> LVL_SHIFT(lvl)) & LVL_MASK);
		// Late by at most 1/8 of the distance beyond level 0.
		if (lvl) {
			ASSERT_TRUE_FAST((bucket_expiry - expires) * 63 <= delta * 8 + 63 * 8);
		}
	}
}

// Timers run exactly at their bucket's jiffy when jiffies advance one at a
// time, never earlier than expires; next_expiry always names the earliest
// bucket; deletes and re-arms in between keep both true.
TEST_F(TimerWheel, ModelRunsEveryTimerAtItsBucket)
{
	std::mt19937_64 rng(4242);
	std::vector<Probe> probes(300);
	std::map<Probe *, unsigned long> due; // pending timer -> bucket jiffy
	std::map<Probe *, unsigned long> armed_expiry;
	struct timer_base *base = base_of(TIMER_BASE_GLOBAL);

	for (Probe &p : probes)
		timer_setup(&p.timer, probe_fn, 0);

	auto arm = [&](Probe *p, unsigned long delta) {
		unsigned long bucket_expiry;
		unsigned long expires = jiffies + delta;

		mod_timer(&p->timer, expires);
		// Against the clock the arming used (forwarded to jiffies, or one
		// past a bucket just expired).
		calc_wheel_index(expires, base->clk, &bucket_expiry);
		due[p] = bucket_expiry;
		armed_expiry[p] = expires;
	};

	for (Probe &p : probes)
		arm(&p, rng() % 6000);

	for (int step = 0; step < 7000; step++) {
		set_jiffies(jiffies + 1);
		run_timer_softirq();

		for (auto it = due.begin(); it != due.end();) {
			Probe *p = it->first;
			if (!p->fired.empty()) {
				ASSERT_EQ(p->fired.back(), it->second) << "probe " << (p - probes.data());
				ASSERT_TRUE(time_after(p->fired.back(), armed_expiry[p]));
				ASSERT_FALSE(timer_pending(&p->timer));
				p->fired.clear();
				it = due.erase(it);
			} else {
				ASSERT_TRUE(time_after(it->second, jiffies)) << "missed";
				++it;
			}
		}

		// Now and then delete or re-arm a pending timer.
		if (step % 7 == 0 && !due.empty()) {
			auto it = due.begin();
			std::advance(it, rng() % due.size());
			Probe *p = it->first;
			if (rng() % 2) {
				EXPECT_EQ(timer_delete(&p->timer), 1);
				due.erase(it);
			} else {
				due.erase(it);
				arm(p, rng() % 600);
			}
		}

		unsigned long earliest = base->clk + WHEEL_NEXT_MAX_DELTA;
		for (auto &d : due)
			if (time_before(d.second, earliest))
				earliest = d.second;
		if (base->next_expiry_recalc)
			timer_recalc_next_expiry(base);
		ASSERT_EQ(base->next_expiry, earliest) << "step " << step;
		ASSERT_EQ(base->timers_pending, !due.empty());
	}
	for (auto &d : due)
		timer_delete(&d.first->timer);
}

// A CPU that was idle long catches up in one pass per due bucket, also
// across the highest levels, and next_expiry leads it there.
TEST_F(TimerWheel, LongIdleCatchesUpAcrossLevels)
{
	const unsigned long deltas[] = {5, 70, 600, 5000, 40000, 300000, 3000000, 20000000, 200000000};
	std::vector<Probe> probes(sizeof(deltas) / sizeof(deltas[0]));
	std::vector<unsigned long> buckets;
	struct timer_base *base = base_of(TIMER_BASE_GLOBAL);

	for (size_t i = 0; i < probes.size(); i++) {
		unsigned long bucket_expiry;

		timer_setup(&probes[i].timer, probe_fn, 0);
		mod_timer(&probes[i].timer, jiffies + deltas[i]);
		calc_wheel_index(jiffies + deltas[i], base->clk, &bucket_expiry);
		buckets.push_back(bucket_expiry);
		EXPECT_EQ(timer_get_idx(&probes[i].timer) / LVL_SIZE, i) << "delta " << deltas[i];
	}

	for (size_t i = 0; i < probes.size(); i++) {
		EXPECT_EQ(base->next_expiry, buckets[i]);
		// Jump straight to the bucket's jiffy, as an idle CPU would.
		set_jiffies(base->next_expiry);
		run_timer_softirq();
		for (size_t k = 0; k < probes.size(); k++)
			EXPECT_EQ(probes[k].fired.size(), k <= i ? 1u : 0u) << "after bucket " << i << " timer " << k;
	}
	EXPECT_FALSE(base->timers_pending);
}

// Arming rules that take no lock or change nothing.
TEST_F(TimerWheel, ArmingRules)
{
	Probe p;

	timer_setup(&p.timer, probe_fn, 0);
	EXPECT_EQ(mod_timer_pending(&p.timer, jiffies + 10), 0);
	EXPECT_FALSE(timer_pending(&p.timer));

	EXPECT_EQ(mod_timer(&p.timer, jiffies + 100), 0);
	EXPECT_EQ(mod_timer(&p.timer, jiffies + 100), 1);
	EXPECT_EQ(timer_reduce(&p.timer, jiffies + 200), 1);
	EXPECT_EQ(p.timer.expires, jiffies + 100);
	EXPECT_EQ(timer_reduce(&p.timer, jiffies + 50), 1);
	EXPECT_EQ(p.timer.expires, jiffies + 50);
	EXPECT_EQ(mod_timer_pending(&p.timer, jiffies + 20), 1);
	EXPECT_EQ(p.timer.expires, jiffies + 20);

	// A re-arm that stays in the bucket only updates the expiry.
	unsigned int idx = timer_get_idx(&p.timer);
	struct hlist_node *next = p.timer.entry.next;
	EXPECT_EQ(mod_timer(&p.timer, jiffies + 20), 1);
	EXPECT_EQ(timer_get_idx(&p.timer), idx);
	EXPECT_EQ(p.timer.entry.next, next);

	EXPECT_EQ(timer_delete(&p.timer), 1);
	EXPECT_EQ(timer_delete(&p.timer), 0);
	EXPECT_TRUE(base_of(TIMER_BASE_GLOBAL)->next_expiry_recalc);
	timer_recalc_next_expiry(base_of(TIMER_BASE_GLOBAL));
	EXPECT_FALSE(base_of(TIMER_BASE_GLOBAL)->timers_pending);
}

// The kind bits choose the base; deferrable wins over pinned.
TEST_F(TimerWheel, KindChoosesBase)
{
	const struct {
		unsigned int flags;
		unsigned int base;
	} cases[] = {
		{0, TIMER_BASE_GLOBAL},
		{TIMER_PINNED, TIMER_BASE_LOCAL},
		{TIMER_DEFERRABLE, TIMER_BASE_DEFERRABLE},
		{TIMER_DEFERRABLE | TIMER_PINNED, TIMER_BASE_DEFERRABLE},
		{TIMER_IRQSAFE, TIMER_BASE_GLOBAL},
	};

	for (const auto &c : cases) {
		Probe p;

		timer_setup(&p.timer, probe_fn, c.flags);
		mod_timer(&p.timer, jiffies + 3);
		for (unsigned int b = 0; b < NR_BASES; b++)
			EXPECT_EQ(base_of(b)->timers_pending, b == c.base) << "flags " << c.flags << " base " << b;
		set_jiffies(jiffies + 4);
		run_timer_softirq();
		EXPECT_EQ(p.fired.size(), 1u) << "flags " << c.flags;
	}

	// add_timer_local and add_timer_global set and clear the pin.
	Probe p;
	timer_setup(&p.timer, probe_fn, 0);
	p.timer.expires = jiffies + 5;
	add_timer_local(&p.timer);
	EXPECT_TRUE(base_of(TIMER_BASE_LOCAL)->timers_pending);
	timer_delete(&p.timer);
	add_timer_global(&p.timer);
	EXPECT_FALSE(p.timer.flags & TIMER_PINNED);
	EXPECT_TRUE(base_of(TIMER_BASE_GLOBAL)->timers_pending);
	timer_delete(&p.timer);
}

// A timer armed for the current jiffy runs at the next tick, never in the
// current pass; one re-armed from its callback for the current jiffy runs
// again one jiffy later.
TEST_F(TimerWheel, CurrentJiffyRunsNextTick)
{
	struct Rearm {
		struct timer_list timer;
		std::vector<unsigned long> fired;
		int rearms;
	} r = {};

	timer_setup(&r.timer, [](struct timer_list *t) {
		Rearm *self = from_timer(self, t, timer);
		self->fired.push_back((unsigned long)jiffies);
		if (self->rearms-- > 0)
			mod_timer(t, jiffies);
	}, 0);
	r.rearms = 1;
	mod_timer(&r.timer, jiffies);
	run_timer_softirq();
	EXPECT_TRUE(r.fired.empty());

	set_jiffies(jiffies + 1);
	run_timer_softirq();
	ASSERT_EQ(r.fired.size(), 1u);
	EXPECT_TRUE(timer_pending(&r.timer));

	run_timer_softirq();
	EXPECT_EQ(r.fired.size(), 1u);
	set_jiffies(jiffies + 1);
	run_timer_softirq();
	ASSERT_EQ(r.fired.size(), 2u);
	EXPECT_EQ(r.fired[1], r.fired[0] + 1);
}

// Level 0 and level 2 buckets due at the same jiffy both run in one pass,
// the higher level first.
TEST_F(TimerWheel, SameJiffyHigherLevelRunsFirst)
{
	static std::vector<int> order;
	struct Tagged {
		struct timer_list timer;
		int tag;
	} low = {}, high = {};
	auto fn = [](struct timer_list *t) { order.push_back(container_of(t, Tagged, timer)->tag); };
	struct timer_base *base = base_of(TIMER_BASE_GLOBAL);
	unsigned long bucket;

	order.clear();
	low.tag = 0;
	high.tag = 2;
	timer_setup(&high.timer, fn, 0);
	timer_setup(&low.timer, fn, 0);
	// Level 2: a delta of 1000 from a clock that is not a step multiple.
	mod_timer(&high.timer, jiffies + 1000);
	ASSERT_EQ(timer_get_idx(&high.timer) / LVL_SIZE, 2u);
	calc_wheel_index(jiffies + 1000, base->clk, &bucket);

	// Walk up to just before that jiffy, then arm a level-0 timer there.
	set_jiffies(bucket - 10);
	run_timer_softirq();
	mod_timer(&low.timer, bucket - 1);
	ASSERT_EQ(timer_get_idx(&low.timer) / LVL_SIZE, 0u);

	set_jiffies(bucket);
	run_timer_softirq();
	ASSERT_EQ(order.size(), 2u);
	EXPECT_EQ(order[0], 2);
	EXPECT_EQ(order[1], 0);
}

// A callback that leaks a pre-emption disable gets the count restored, so
// the timers after it do not run atomic.
TEST_F(TimerWheel, PreemptLeakIsRepaired)
{
	static int count_seen;
	struct timer_list leaky, next;
	LogCapture log;

	timer_setup(&leaky, [](struct timer_list *) {
		preempt_count_add(1);
		count_seen = -2;
	}, 0);
	timer_setup(&next, [](struct timer_list *) {
		if (count_seen == -2)
			count_seen = preempt_count();
	}, 0);
	// In one bucket the timer queued last runs first.
	mod_timer(&next, jiffies + 2);
	mod_timer(&leaky, jiffies + 2);
	count_seen = -1;
	set_jiffies(jiffies + 3);
	run_timer_softirq();
	EXPECT_EQ(count_seen, 0);
	EXPECT_EQ(preempt_count(), 0);
	EXPECT_NE(log.text().find("preempt leak: 00000000 -> 00000001"), std::string::npos);
}

// Shut-down timers ignore arming; deletes still answer.
TEST_F(TimerWheel, ShutdownIgnoresArming)
{
	Probe p;

	timer_setup(&p.timer, probe_fn, 0);
	mod_timer(&p.timer, jiffies + 10);
	EXPECT_EQ(timer_shutdown_sync(&p.timer), 1);
	EXPECT_EQ(p.timer.function, nullptr);
	EXPECT_EQ(mod_timer(&p.timer, jiffies + 5), 0);
	p.timer.expires = jiffies + 5;
	add_timer(&p.timer);
	EXPECT_FALSE(timer_pending(&p.timer));
	EXPECT_EQ(timer_delete(&p.timer), 0);
	EXPECT_EQ(try_to_del_timer_sync(&p.timer), 0);
}

// While a callback runs, try_to_del_timer_sync refuses and changes nothing.
TEST_F(TimerWheel, TryToDeleteRunningTimer)
{
	static int seen = 99;
	static struct timer_list second;

	struct timer_list t;
	timer_setup(&t, [](struct timer_list *self) {
		seen = try_to_del_timer_sync(self);
		mod_timer(self, jiffies + 3); // re-armed from its callback
		seen = seen * 10 + try_to_del_timer_sync(&second);
	}, 0);
	timer_setup(&second, [](struct timer_list *) {}, 0);
	mod_timer(&t, jiffies + 1);
	set_jiffies(jiffies + 2);
	run_timer_softirq();
	EXPECT_EQ(seen, -10); // -1 for itself, 0 for an idle timer
	EXPECT_TRUE(timer_pending(&t));
	EXPECT_EQ(timer_delete_sync(&t), 1);
}

// The next event for the tick: the earlier of the local and the global
// base in monotonic time, with the idle marking only when it is more than
// one jiffy away.
TEST_F(TimerWheel, NextEventAndIdle)
{
	const u64 basem = 5000000000ULL;
	Probe local, global;
	bool idle = false;

	timer_setup(&local.timer, probe_fn, TIMER_PINNED);
	timer_setup(&global.timer, probe_fn, 0);

	// Nothing pending: no event and the CPU may go idle.
	EXPECT_EQ(get_next_timer_interrupt(jiffies, basem), TIMER_KTIME_MAX);

	mod_timer(&local.timer, jiffies + 40);  // bucket at +41
	mod_timer(&global.timer, jiffies + 20); // bucket at +21
	EXPECT_EQ(get_next_timer_interrupt(jiffies, basem), basem + 21 * TIMER_TICK_NSEC);
	EXPECT_FALSE(base_of(TIMER_BASE_LOCAL)->is_idle);

	EXPECT_EQ(timer_base_try_to_set_idle(jiffies, basem, &idle), basem + 21 * TIMER_TICK_NSEC);
	EXPECT_TRUE(idle);
	EXPECT_TRUE(timer_base_is_idle());
	// Already idle: nothing is computed again.
	EXPECT_EQ(timer_base_try_to_set_idle(jiffies, basem, &idle), TIMER_KTIME_MAX);
	timer_clear_idle();
	EXPECT_FALSE(timer_base_is_idle());

	// Due at the next jiffy: no idle marking.
	idle = false;
	timer_delete(&global.timer);
	mod_timer(&global.timer, jiffies); // bucket at +1
	EXPECT_EQ(timer_base_try_to_set_idle(jiffies, basem, &idle), basem + TIMER_TICK_NSEC);
	EXPECT_FALSE(idle);

	// A base whose bucket lies in the past answers basej itself.
	set_jiffies(jiffies + 5);
	EXPECT_EQ(get_next_timer_interrupt(jiffies, basem), basem);

	timer_delete(&global.timer);
	timer_delete(&local.timer);
}

// A high-resolution timer earlier than every wheel timer bounds the next
// event, rounded up to a whole tick.
TEST_F(TimerWheel, NextEventRoundsHighResolutionUp)
{
	struct hrtimer hr;
	Probe p;
	const u64 basem = 1000 * TIMER_TICK_NSEC;

	timer_setup(&p.timer, probe_fn, 0);
	mod_timer(&p.timer, jiffies + 100);
	hrtimer_init(&hr, CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
	hr.function = [](struct hrtimer *) { return HRTIMER_NORESTART; };
	hrtimer_start(&hr, (ktime_t)(basem + 3 * TIMER_TICK_NSEC + 1), HRTIMER_MODE_ABS);

	EXPECT_EQ(get_next_timer_interrupt(jiffies, basem), basem + 4 * TIMER_TICK_NSEC);
	hrtimer_cancel(&hr);
	EXPECT_EQ(get_next_timer_interrupt(jiffies, basem), basem + 101 * TIMER_TICK_NSEC);
	timer_delete(&p.timer);
}

// A second CPU's bases, reached through that CPU's per-CPU offset for
// the length of one test (the host's static per-CPU variables are plain
// globals shared by every CPU otherwise).
class SecondCpu {
public:
	SecondCpu() : saved_(host_static_per_cpu_offset[1])
	{
		memset(bases_, 0, sizeof(bases_));
		host_static_per_cpu_offset[1] = (unsigned long)bases_ - (unsigned long)&timer_bases;
		for (auto &b : bases_)
			raw_spin_lock_init(&b.lock);
		timers_prepare_cpu(1);
	}
	~SecondCpu() { host_static_per_cpu_offset[1] = saved_; }
	struct timer_base *base(unsigned int index) { return &bases_[index]; }

private:
	unsigned long saved_;
	struct timer_base bases_[NR_BASES];
};

// The next events of another CPU's bases, read under that CPU's locks.
TEST_F(TimerWheel, RemoteFetchReadsTheOtherCpu)
{
	SecondCpu cpu1;
	Probe p;
	struct timer_events tevt;
	const u64 basem = 77 * TIMER_TICK_NSEC;

	timer_setup(&p.timer, probe_fn, 0);
	p.timer.expires = jiffies + 30;
	add_timer_on(&p.timer, 1);
	EXPECT_EQ(p.timer.flags & TIMER_CPUMASK, 1u);
	EXPECT_TRUE(cpu1.base(TIMER_BASE_LOCAL)->timers_pending);
	EXPECT_FALSE(base_of(TIMER_BASE_LOCAL)->timers_pending);

	local_irq_disable();
	timer_lock_remote_bases(1);
	fetch_next_timer_interrupt_remote(jiffies, basem, &tevt, 1);
	timer_unlock_remote_bases(1);
	local_irq_enable();
	EXPECT_EQ(tevt.local, basem + 31 * TIMER_TICK_NSEC);
	EXPECT_EQ(tevt.global, TIMER_KTIME_MAX);
	EXPECT_EQ(timer_delete(&p.timer), 1);
}

// A dead CPU's timers move to the CPU that runs the teardown, each into
// the same kind of base, keep their expiry and run there.
TEST_F(TimerWheel, DeadCpuTimersMoveToTheSameKindOfBase)
{
	SecondCpu cpu1;
	Probe pinned, deferrable;

	timer_setup(&pinned.timer, probe_fn, 0);
	timer_setup(&deferrable.timer, probe_fn, TIMER_DEFERRABLE);
	pinned.timer.expires = jiffies + 10;
	deferrable.timer.expires = jiffies + 700;
	add_timer_on(&pinned.timer, 1);
	add_timer_on(&deferrable.timer, 1);
	EXPECT_TRUE(cpu1.base(TIMER_BASE_DEFERRABLE)->timers_pending);

	EXPECT_EQ(timers_dead_cpu(1), 0);
	for (Probe *p : {&pinned, &deferrable}) {
		EXPECT_TRUE(timer_pending(&p->timer));
		EXPECT_EQ(p->timer.flags & TIMER_CPUMASK, 0u);
	}
	EXPECT_TRUE(base_of(TIMER_BASE_LOCAL)->timers_pending);
	EXPECT_TRUE(base_of(TIMER_BASE_DEFERRABLE)->timers_pending);
	EXPECT_FALSE(base_of(TIMER_BASE_GLOBAL)->timers_pending);

	set_jiffies(jiffies + 10);
	run_timer_softirq();
	EXPECT_TRUE(pinned.fired.empty());
	set_jiffies(jiffies + 1);
	run_timer_softirq();
	EXPECT_EQ(pinned.fired.size(), 1u);
	set_jiffies(deferrable.timer.expires);
	run_timer_softirq();
	EXPECT_TRUE(deferrable.fired.empty());
	set_jiffies(base_of(TIMER_BASE_DEFERRABLE)->next_expiry);
	run_timer_softirq();
	EXPECT_EQ(deferrable.fired.size(), 1u);
}

// Rounding to whole seconds, skewed 3 jiffies per CPU.
TEST_F(TimerWheel, RoundJiffies)
{
	const unsigned long sec = ((jiffies / HZ) + 10) * HZ; // a second boundary ahead
	const struct {
		unsigned long j;
		int cpu;
		bool up;
		unsigned long want;
	} cases[] = {
		{sec + 61, 0, false, sec},
		{sec + 62, 0, false, sec + HZ},
		{sec, 0, false, sec},
		{sec, 0, true, sec + HZ},
		{sec + 1, 0, true, sec + HZ},
		{sec + 58, 1, false, sec - 3},      // 61 after the skew
		{sec + 59, 1, false, sec + HZ - 3}, // 62 after the skew
	};

	for (const auto &c : cases) {
		unsigned long got = c.up ? __round_jiffies_up(c.j, c.cpu) : __round_jiffies(c.j, c.cpu);
		EXPECT_EQ(got, c.want) << c.j - sec << " cpu " << c.cpu << " up " << c.up;
	}
	// A result not in the future gives the input back.
	set_jiffies(sec + 30);
	EXPECT_EQ(__round_jiffies(sec + 40, 0), sec + 40);
	EXPECT_EQ(__round_jiffies_relative(10, 0), 10u);
	EXPECT_EQ(__round_jiffies_up_relative(10, 0), (unsigned long)(HZ - 30));
}

// The "timer_migration" switch: only 0 and 1 are taken, and a taken value
// sets the key at once, on only while idle CPUs stop their tick. A refused
// write changes neither the value nor the key.
TEST(TimerMigrationSysctl, WritesSetTheKeyOnlyWithTheDynamicTick)
{
	const struct ctl_table *t = &timer_sysctl[0];
	struct Case {
		bool nohz;
		const char *text;
		int ret;
		unsigned int value;
		bool key;
	} cases[] = {
		{true, "0", 0, 0, false},  {true, "1", 0, 1, true},	   {false, "1", 0, 1, false},
		{true, "2", -EINVAL, 1, true}, {true, "-1", -EINVAL, 1, true}, {false, "0", 0, 0, false},
	};
	unsigned long saved_nohz = tick_nohz_active;

	EXPECT_STREQ(t->procname, "timer_migration");
	EXPECT_EQ(t->mode, 0644);
	EXPECT_EQ(sysctl_timer_migration, 1u);
	for (const Case &c : cases) {
		char buf[16];
		size_t len = strlen(c.text);
		loff_t pos = 0;

		/* Start from "on, key on" so that every write shows its effect. */
		sysctl_timer_migration = 1;
		static_branch_enable(&timers_migration_enabled);
		tick_nohz_active = c.nohz;
		memcpy(buf, c.text, len + 1);
		EXPECT_EQ(t->proc_handler(t, 1, buf, &len, &pos), c.ret) << c.text;
		EXPECT_EQ(sysctl_timer_migration, c.value) << c.text;
		EXPECT_EQ(static_key_enabled(&timers_migration_enabled), c.key) << c.text << " nohz " << c.nohz;
	}

	char out[16] = {};
	size_t len = sizeof(out);
	loff_t pos = 0;
	sysctl_timer_migration = 1;
	ASSERT_EQ(t->proc_handler(t, 0, out, &len, &pos), 0);
	EXPECT_STREQ(out, "1\n");

	tick_nohz_active = saved_nohz;
	static_branch_disable(&timers_migration_enabled);
}

} // namespace timer_test
