// CPU-time accounting on the host: where the tick's sample goes for each
// context it can interrupt, and the reported user/system split against its
// definition over random sequences of samples, run times and reporters.
#include <gtest/gtest.h>

#include <random>

#include <korvu/hardirq.h>
#include <korvu/kernel_stat.h>
#include <korvu/sched/cputime.h>

#include "../sched.h"

namespace cputime_test {

namespace {

const u64 tick = 4000000;

struct task_struct *new_task(int nice, unsigned int flags)
{
	struct task_struct *t = new struct task_struct();

	t->static_prio = NICE_TO_PRIO(nice);
	t->flags = flags;
	prev_cputime_init(&t->prev_cputime);
	return t;
}

struct kernel_cpustat snapshot() { return *kcpustat_this_cpu; }

} // namespace

// One tick for each context it can interrupt: what the task is charged and
// which per-CPU counters grow. The tick's own hard interrupt is part of
// every context; `extra` is the nesting it interrupted.
TEST(CputimeTick, SampleGoesToTheInterruptedContext)
{
	enum who { TASK, IDLE };
	struct {
		const char *name;
		who running;
		int nice;
		unsigned int flags;
		int user_tick;
		unsigned long extra;
		int iowait;
		u64 utime, stime, gtime;
		std::vector<enum cpu_usage_stat> counters;
	} cases[] = {
		{ "user, nice 0", TASK, 0, 0, 1, 0, 0, tick, 0, 0, { CPUTIME_USER } },
		{ "user, nice -5", TASK, -5, 0, 1, 0, 0, tick, 0, 0, { CPUTIME_USER } },
		{ "user, nice 5", TASK, 5, 0, 1, 0, 0, tick, 0, 0, { CPUTIME_NICE } },
		{ "kernel", TASK, 0, 0, 0, 0, 0, 0, tick, 0, { CPUTIME_SYSTEM } },
		{ "soft interrupt", TASK, 0, 0, 0, SOFTIRQ_OFFSET, 0, 0, tick, 0, { CPUTIME_SOFTIRQ } },
		{ "nested hard interrupt", TASK, 0, 0, 0, HARDIRQ_OFFSET, 0, 0, tick, 0, { CPUTIME_IRQ } },
		{ "guest, nice 0", TASK, 0, PF_VCPU, 0, 0, 0, tick, 0, tick, { CPUTIME_USER, CPUTIME_GUEST } },
		{ "guest, nice 5", TASK, 5, PF_VCPU, 0, 0, 0, tick, 0, tick, { CPUTIME_NICE, CPUTIME_GUEST_NICE } },
		{ "guest task in a soft interrupt", TASK, 0, PF_VCPU, 0, SOFTIRQ_OFFSET, 0, 0, tick, 0,
		  { CPUTIME_SOFTIRQ } },
		{ "idle", IDLE, 0, PF_IDLE, 0, 0, 0, 0, 0, 0, { CPUTIME_IDLE } },
		{ "idle, I/O waiter", IDLE, 0, PF_IDLE, 0, 0, 1, 0, 0, 0, { CPUTIME_IOWAIT } },
		{ "idle in a soft interrupt", IDLE, 0, PF_IDLE, 0, SOFTIRQ_OFFSET, 0, 0, tick, 0, { CPUTIME_SOFTIRQ } },
		{ "idle in a hard interrupt", IDLE, 0, PF_IDLE, 0, HARDIRQ_OFFSET, 0, 0, tick, 0, { CPUTIME_IRQ } },
	};
	struct rq *rq = this_rq();
	struct task_struct *saved_idle = rq->idle;

	for (auto &c : cases) {
		struct task_struct *p = new_task(c.nice, c.flags);
		struct kernel_cpustat before = snapshot(), after;

		rq->idle = c.running == IDLE ? p : nullptr;
		atomic_set(&rq->nr_iowait, c.iowait);
		preempt_count_add(HARDIRQ_OFFSET + c.extra);
		account_process_tick(p, c.user_tick);
		preempt_count_sub(HARDIRQ_OFFSET + c.extra);
		after = snapshot();

		EXPECT_EQ(p->utime, c.utime) << c.name;
		EXPECT_EQ(p->stime, c.stime) << c.name;
		EXPECT_EQ(p->gtime, c.gtime) << c.name;
		for (int i = 0; i < NR_STATS; i++) {
			bool charged = std::find(c.counters.begin(), c.counters.end(), i) != c.counters.end();

			EXPECT_EQ(after.cpustat[i] - before.cpustat[i], charged ? tick : 0)
				<< c.name << ", counter " << i;
		}
		delete p;
	}
	rq->idle = saved_idle;
	atomic_set(&rq->nr_iowait, 0);
}

TEST(CputimeTick, IdleTicksChargeIdleOrIowait)
{
	struct rq *rq = this_rq();
	struct kernel_cpustat before = snapshot();

	account_idle_ticks(5);
	atomic_set(&rq->nr_iowait, 2);
	account_idle_ticks(3);
	atomic_set(&rq->nr_iowait, 0);
	EXPECT_EQ(snapshot().cpustat[CPUTIME_IDLE] - before.cpustat[CPUTIME_IDLE], 5 * tick);
	EXPECT_EQ(snapshot().cpustat[CPUTIME_IOWAIT] - before.cpustat[CPUTIME_IOWAIT], 3 * tick);
}

// Worked cases of the split, each a sequence of calls on one record.
TEST(CputimeAdjust, SplitTable)
{
	struct step {
		u64 stime, utime, rtime, want_ut, want_st;
	};
	struct {
		const char *name;
		std::vector<step> steps;
	} cases[] = {
		{ "samples 3:1 scale the run time",
		  { { 3, 1, 10000000, 2500000, 7500000 },
		    /* less run time than reported: the same again */
		    { 3, 1, 9000000, 2500000, 7500000 } } },
		{ "truncated to whole ns", { { 1, 2, 10, 7, 3 } } },
		{ "only user samples: all user", { { 0, 7, 5000, 5000, 0 }, { 0, 9, 6000, 6000, 0 } } },
		{ "only system samples: all system", { { 4, 0, 5000, 0, 5000 } } },
		{ "no samples yet: user", { { 0, 0, 300, 300, 0 } } },
		{ "shift to user keeps system",
		  { { 3, 1, 4000, 1000, 3000 },
		    /* 1:3 would give 1250 system: it stays at 3000 */
		    { 1, 3, 5000, 2000, 3000 } } },
		{ "shift to system keeps user",
		  { { 1, 3, 4000, 3000, 1000 },
		    /* 3:1 would give 1250 user: it stays at 3000 */
		    { 3, 1, 5000, 3000, 2000 } } },
		{ "products beyond 64 bits",
		  { { 1ULL << 40, 1ULL << 41, 3ULL << 40, 2ULL << 40, 1ULL << 40 } } },
	};

	for (auto &c : cases) {
		struct prev_cputime prev;

		prev_cputime_init(&prev);
		for (size_t i = 0; i < c.steps.size(); i++) {
			const step &s = c.steps[i];
			struct task_cputime curr = { s.stime, s.utime, s.rtime };
			u64 ut, st;

			cputime_adjust(&curr, &prev, &ut, &st);
			EXPECT_EQ(ut, s.want_ut) << c.name << ", call " << i;
			EXPECT_EQ(st, s.want_st) << c.name << ", call " << i;
		}
	}
}

// Random runs against the definition: the reported parts never decrease
// and add up to the largest run time seen; where neither floor binds, the
// system part is exactly the sampled ratio of the run time.
TEST(CputimeAdjust, MonotonicAndExactAgainstTheDefinition)
{
	std::mt19937_64 rng(17);

	for (int run = 0; run < 200; run++) {
		struct prev_cputime prev;
		u64 stime = 0, utime = 0, rtime = 0, max_rtime = 0, last_ut = 0, last_st = 0;
		u64 scale = run % 2 ? 1ULL << 36 : 1000;

		prev_cputime_init(&prev);
		for (int step = 0; step < 100; step++) {
			/* Samples grow by ticks; the run time mostly grows, and
			 * sometimes a reporter comes with an older one. */
			stime += rng() % 3 * tick;
			utime += rng() % 3 * tick;
			if (rng() % 5)
				rtime += rng() % (3 * scale);
			u64 back = rng() % scale;
			u64 seen = rng() % 4 || back > rtime ? rtime : rtime - back;
			struct task_cputime curr = { stime, utime, seen };
			u64 ut, st;

			cputime_adjust(&curr, &prev, &ut, &st);
			ASSERT_GE(ut, last_ut) << "run " << run << " step " << step;
			ASSERT_GE(st, last_st) << "run " << run << " step " << step;
			if (seen > max_rtime)
				max_rtime = seen;
			ASSERT_EQ(ut + st, max_rtime) << "run " << run << " step " << step;
			if (seen > last_ut + last_st && stime && utime) {
				u64 want = (u64)((unsigned __int128)stime * seen / (stime + utime));

				if (want >= last_st && seen - want >= last_ut) {
					ASSERT_EQ(st, want) << "run " << run << " step " << step;
				}
			}
			last_ut = ut;
			last_st = st;
		}
	}
}

} // namespace cputime_test
