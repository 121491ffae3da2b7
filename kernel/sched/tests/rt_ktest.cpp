// In-kernel tests of the real-time class with real threads on the boot
// CPU (FIFO pre-emption of fair work, FIFO turns ending only by blocking
// or yielding, round-robin slices), of its settings and the FIFO requests
// kernel threads make, and of the domains
// and root domain that start-up builds for one CPU.
//
// Threads are given their policy by a helper that changes class under the
// run-queue lock the way a policy change does.
#include <korvu/completion.h>
#include <korvu/cpuhplock.h>
#include <korvu/errno.h>
#include <korvu/jiffies.h>
#include <korvu/kthread.h>
#include <korvu/ktest.h>
#include <korvu/printk.h>
#include <korvu/sched/task.h>
#include <korvu/sched/topology.h>
#include <korvu/slab.h>
#include <korvu/sprintf.h>
#include <korvu/string.h>
#include <korvu/sysctl.h>

#include "../sched.h"

namespace rt_ktest {

/* Gives p a policy and real-time priority (0 for the fair policies), with
 * the class change and its notifications. */
static void set_policy(struct task_struct *p, int policy, int rt_priority)
{
	const struct sched_class *prev_class;
	struct balance_callback *head;
	bool queued, running;
	struct rq_flags rf;
	struct rq *rq;
	int oldprio;

	rq = task_rq_lock(p, &rf);
	update_rq_clock(rq);
	prev_class = p->sched_class;
	oldprio = p->prio;
	queued = task_on_rq_queued(p);
	running = task_current(rq, p);
	if (queued)
		dequeue_task(rq, p, DEQUEUE_SAVE | DEQUEUE_MOVE | DEQUEUE_NOCLOCK);
	if (running)
		put_prev_task(rq, p);
	p->policy = (unsigned int)policy;
	p->rt_priority = (unsigned int)rt_priority;
	if (policy == SCHED_FIFO || policy == SCHED_RR)
		p->normal_prio = MAX_RT_PRIO - 1 - rt_priority;
	else
		p->normal_prio = p->static_prio;
	p->prio = p->normal_prio;
	p->sched_class = __setscheduler_class(policy, p->prio);
	if (queued)
		enqueue_task(rq, p, ENQUEUE_RESTORE | ENQUEUE_MOVE | ENQUEUE_NOCLOCK);
	if (running)
		set_next_task(rq, p);
	if (prev_class != p->sched_class) {
		if (prev_class->switched_from)
			prev_class->switched_from(rq, p);
		p->sched_class->switched_to(rq, p);
	} else if (oldprio != p->prio) {
		p->sched_class->prio_changed(rq, p, oldprio);
	}
	head = splice_balance_callbacks(rq);
	task_rq_unlock(rq, p, &rf);
	balance_callbacks(rq, head);
}

/* The end of a test thread: asleep until kthread_stop. */
static int sleep_until_stopped(void)
{
	for (;;) {
		set_current_state(TASK_INTERRUPTIBLE);
		if (kthread_should_stop())
			break;
		schedule();
	}
	__set_current_state(TASK_RUNNING);
	return 0;
}

/* A thread of the policy, created asleep: creating one needs the fair
 * kthreadd, which real-time threads already running would hold off. */
static struct task_struct *create_thread(int (*fn)(void *), void *arg, const char *name, int policy, int rt_priority)
{
	struct task_struct *p = kthread_create(fn, arg, "%s", name);

	if (IS_ERR(p))
		return p;
	get_task_struct(p);
	kthread_bind(p, raw_smp_processor_id());
	set_policy(p, policy, rt_priority);
	return p;
}

static void finish_thread(struct task_struct *p)
{
	if (IS_ERR(p))
		return;
	kthread_stop(p);
	put_task_struct(p);
}

/* This CPU's level in its root domain's priority map. */
static int cpu_level(void)
{
	struct rq *rq = this_rq();

	return rq->rd->cpupri.cpu_to_pri[rq->cpu];
}

static int set_flag_fn(void *arg)
{
	WRITE_ONCE(*(int *)arg, 1);
	return sleep_until_stopped();
}

/* Writes text to a setting through its handler. */
static int write_setting(struct ctl_table *t, const char *text)
{
	char buf[32];
	size_t len = strlen(text);
	loff_t pos = 0;

	memcpy(buf, text, len + 1);
	return t->proc_handler(t, 1, buf, &len, &pos);
}

/* --- Turns of FIFO threads --- */

struct fifo_run {
	struct completion done;
	int b_ran;
	int b_ran_during_spin;
	int b_ran_after_yield;
	unsigned long fair_rounds;
	unsigned long fair_rounds_during_spin;
	int stop_fair;
};

/* Spins five ticks, then yields, noting each time whether B has run. */
static int fifo_a_fn(void *arg)
{
	struct fifo_run *r = (struct fifo_run *)arg;
	unsigned long start = jiffies, fair_before = READ_ONCE(r->fair_rounds);

	/* A switch asked for by anything would happen at cond_resched(). */
	while (jiffies - start < 5)
		cond_resched();
	WRITE_ONCE(r->b_ran_during_spin, READ_ONCE(r->b_ran));
	WRITE_ONCE(r->fair_rounds_during_spin, READ_ONCE(r->fair_rounds) - fair_before);
	yield();
	WRITE_ONCE(r->b_ran_after_yield, READ_ONCE(r->b_ran));
	complete(&r->done);
	return sleep_until_stopped();
}

static int fifo_b_fn(void *arg)
{
	struct fifo_run *r = (struct fifo_run *)arg;

	WRITE_ONCE(r->b_ran, 1);
	return sleep_until_stopped();
}

static int fair_spin_fn(void *arg)
{
	struct fifo_run *r = (struct fifo_run *)arg;

	while (!READ_ONCE(r->stop_fair)) {
		WRITE_ONCE(r->fair_rounds, r->fair_rounds + 1);
		cond_resched();
	}
	return sleep_until_stopped();
}

/* --- Round-robin turns --- */

struct rr_run {
	struct completion done;
	int stop;
	int last; /* the thread seen running last */
	int nr_turns;
	unsigned long turn_start[64];
	int turn_owner[64];
	unsigned long window;
	int finished;
};

struct rr_thread {
	struct rr_run *run;
	int id;
};

static int rr_fn(void *arg)
{
	struct rr_thread *me = (struct rr_thread *)arg;
	struct rr_run *r = me->run;
	unsigned long start = jiffies;

	while (!READ_ONCE(r->stop)) {
		/* The CPU is shared: a record is made in one turn. */
		preempt_disable();
		if (r->last != me->id && r->nr_turns < 64) {
			r->turn_start[r->nr_turns] = jiffies;
			r->turn_owner[r->nr_turns] = me->id;
			r->nr_turns++;
			r->last = me->id;
		}
		preempt_enable();
		if (jiffies - start >= r->window)
			break;
		/* Where the end of a slice switches in the models without
		 * pre-emption from interrupts. */
		cond_resched();
	}
	if (__atomic_add_fetch(&r->finished, 1, __ATOMIC_SEQ_CST) == 2) {
		WRITE_ONCE(r->stop, 1);
		complete(&r->done);
	}
	return sleep_until_stopped();
}

} // namespace rt_ktest

using namespace rt_ktest;

/* A woken FIFO task asks for the CPU at once and runs at the next
 * pre-emption point; while it is queued the CPU's level in the priority
 * map is its priority, and back at 0 once it sleeps. */
KTEST(rt, fifo_preempts_fair_at_once)
{
	struct task_struct *p;
	int ran = 0, level_queued, ran_early;
	bool preempted;

	KTEST_ASSERT(t, current->sched_class == &fair_sched_class);
	p = kthread_create(set_flag_fn, &ran, "rt_fifo");
	KTEST_ASSERT(t, !IS_ERR(p));
	get_task_struct(p);
	kthread_bind(p, raw_smp_processor_id());
	set_policy(p, SCHED_FIFO, 10);
	KTEST_EXPECT(t, p->sched_class == &rt_sched_class);

	cond_resched();
	preempt_disable();
	wake_up_process(p);
	preempted = need_resched();
	ran_early = READ_ONCE(ran);
	level_queued = cpu_level();
	preempt_enable();
	cond_resched();

	KTEST_EXPECT(t, preempted);
	KTEST_EXPECT(t, !ran_early);
	KTEST_EXPECT(t, READ_ONCE(ran));
	KTEST_EXPECT_EQ(t, level_queued, 10);
	KTEST_EXPECT_EQ(t, cpu_level(), 0);
	KTEST_EXPECT_EQ(t, this_rq()->rt.rt_nr_running, 0U);
	finish_thread(p);
}

/* Two FIFO threads of one priority: the first keeps the CPU through five
 * ticks (a fair thread gets nothing meanwhile either) and hands it to the
 * other only when it yields. */
KTEST(rt, fifo_runs_until_it_blocks_or_yields)
{
	struct task_struct *a, *b, *f;
	static struct fifo_run r;

	r = {};
	init_completion(&r.done);
	f = create_thread(fair_spin_fn, &r, "rt_fair", SCHED_NORMAL, 0);
	a = create_thread(fifo_a_fn, &r, "rt_fifo_a", SCHED_FIFO, 20);
	b = create_thread(fifo_b_fn, &r, "rt_fifo_b", SCHED_FIFO, 20);
	if (!IS_ERR(a) && !IS_ERR(b) && !IS_ERR(f)) {
		wake_up_process(f);
		/* Above both, so that both are queued, A first, before either
		 * runs. */
		set_policy(current, SCHED_FIFO, 50);
		wake_up_process(a);
		wake_up_process(b);
		wait_for_completion(&r.done);
		set_policy(current, SCHED_NORMAL, 0);
		WRITE_ONCE(r.stop_fair, 1);
		KTEST_EXPECT_EQ(t, r.b_ran_during_spin, 0);
		KTEST_EXPECT_EQ(t, r.fair_rounds_during_spin, 0UL);
		KTEST_EXPECT_EQ(t, r.b_ran_after_yield, 1);
	}
	KTEST_EXPECT(t, !IS_ERR(a) && !IS_ERR(b) && !IS_ERR(f));
	finish_thread(a);
	finish_thread(b);
	finish_thread(f);
}

/* Two round-robin threads of one priority take turns of one slice each:
 * with a 12 ms setting, 3 ticks. */
KTEST(rt, rr_time_slices_rotate)
{
	struct ctl_table *slice = &sched_rt_sysctls[2];
	int saved = sysctl_sched_rr_timeslice;
	static struct rr_thread th[2];
	struct task_struct *p[2];
	static struct rr_run r;
	char text[16];

	KTEST_ASSERT(t, !strcmp(slice->procname, "sched_rr_timeslice_ms"));
	KTEST_ASSERT(t, write_setting(slice, "12") == 0);
	KTEST_EXPECT_EQ(t, sched_rr_timeslice, 3);

	r = {};
	r.last = -1;
	r.window = 30;
	init_completion(&r.done);
	for (int i = 0; i < 2; i++) {
		th[i] = { &r, i };
		p[i] = create_thread(rr_fn, &th[i], i ? "rt_rr_1" : "rt_rr_0", SCHED_RR, 20);
	}
	if (!IS_ERR(p[0]) && !IS_ERR(p[1])) {
		set_policy(current, SCHED_FIFO, 50);
		wake_up_process(p[0]);
		wake_up_process(p[1]);
		wait_for_completion(&r.done);
		set_policy(current, SCHED_NORMAL, 0);
	}
	snprintf(text, sizeof(text), "%d", saved);
	write_setting(slice, text);

	KTEST_ASSERT(t, !IS_ERR(p[0]) && !IS_ERR(p[1]));
	/* 30 ticks of 3-tick turns, less the ends. */
	KTEST_EXPECT_GE(t, r.nr_turns, 7);
	for (int i = 1; i < r.nr_turns; i++)
		KTEST_EXPECT(t, r.turn_owner[i] != r.turn_owner[i - 1]);
	/* Whole turns, between the first and the last, last 3 ticks on
	 * average. A turn is timed in jiffies but its slice counts ticks:
	 * a tick taken late (its processor held up on the host) advances
	 * jiffies by two at once, so one turn may read 0 and the next 6. */
	if (r.nr_turns >= 4) {
		unsigned long span = r.turn_start[r.nr_turns - 1] - r.turn_start[1];
		unsigned long turns = (unsigned long)r.nr_turns - 2;

		KTEST_EXPECT_GE(t, span, 2 * turns);
		KTEST_EXPECT_LE(t, span, 4 * turns);
	}
	if (t->failures)
		for (int i = 0; i < r.nr_turns; i++)
			pr_info("rt: turn %d: thread %d from jiffy %lu\n", i, r.turn_owner[i], r.turn_start[i]);
	for (int i = 0; i < 2; i++)
		finish_thread(p[i]);
}

namespace rt_ktest {

/* What one tick does to the running task under a policy, with one tick
 * left of its slice. */
struct tick_result {
	unsigned int slice;
	bool resched;
	unsigned int interval;
};

static struct tick_result tick_with_last_slice_tick(int policy)
{
	struct tick_result r;
	struct rq_flags rf;
	struct rq *rq;

	set_policy(current, policy, 30);
	/* A switch asked for before is not this tick's. */
	if (need_resched())
		schedule();
	preempt_disable();
	rq = task_rq_lock(current, &rf);
	update_rq_clock(rq);
	current->rt.time_slice = 1;
	rt_sched_class.task_tick(rq, current, 0);
	r.slice = current->rt.time_slice;
	r.resched = test_tsk_need_resched(current);
	r.interval = rt_sched_class.get_rr_interval(rq, current);
	task_rq_unlock(rq, current, &rf);
	preempt_enable();
	set_policy(current, SCHED_NORMAL, 0);
	return r;
}

} // namespace rt_ktest

/* A round-robin task alone at its priority gets a fresh slice at the end
 * of the old one and no reschedule; a FIFO task's slice is never
 * consumed. */
KTEST(rt, rr_alone_keeps_running_and_fifo_has_no_slice)
{
	struct tick_result rr = tick_with_last_slice_tick(SCHED_RR);
	struct tick_result fifo = tick_with_last_slice_tick(SCHED_FIFO);

	KTEST_EXPECT_EQ(t, rr.slice, (unsigned int)sched_rr_timeslice);
	KTEST_EXPECT(t, !rr.resched);
	KTEST_EXPECT_EQ(t, rr.interval, (unsigned int)sched_rr_timeslice);
	KTEST_EXPECT_EQ(t, fifo.slice, 1U);
	KTEST_EXPECT(t, !fifo.resched);
	KTEST_EXPECT_EQ(t, fifo.interval, 0U);
}

/* The round-robin slice setting: a positive value in ms rounds up to
 * whole ticks; 0 or below restores the default. */
KTEST(rt, rr_timeslice_setting)
{
	struct ctl_table *slice = &sched_rt_sysctls[2];
	int saved = sysctl_sched_rr_timeslice;
	static const struct {
		const char *text;
		int ms, ticks;
	} cases[] = {
		{ "10", 10, 3 },
		{ "4", 4, 1 },
		{ "0", 100, 25 },
		{ "-5", 100, 25 },
		{ "1000", 1000, 250 },
	};
	char text[16];

	for (auto &c : cases) {
		KTEST_EXPECT_EQ(t, write_setting(slice, c.text), 0);
		KTEST_EXPECT_EQ(t, sysctl_sched_rr_timeslice, c.ms);
		KTEST_EXPECT_EQ(t, sched_rr_timeslice, c.ticks);
	}
	snprintf(text, sizeof(text), "%d", saved);
	write_setting(slice, text);
}

/* The bandwidth settings: the runtime may not exceed the period, -1
 * switches the limit off, and a refused write keeps both values. */
KTEST(rt, runtime_and_period_settings)
{
	struct ctl_table *period = &sched_rt_sysctls[0], *runtime = &sched_rt_sysctls[1];
	int saved_period = sysctl_sched_rt_period, saved_runtime = sysctl_sched_rt_runtime;
	char text[16];

	KTEST_ASSERT(t, !strcmp(period->procname, "sched_rt_period_us"));
	KTEST_ASSERT(t, !strcmp(runtime->procname, "sched_rt_runtime_us"));
	KTEST_EXPECT_EQ(t, saved_period, 1000000);
	KTEST_EXPECT_EQ(t, saved_runtime, 950000);

	KTEST_EXPECT_EQ(t, write_setting(runtime, "1000001"), -EINVAL);
	KTEST_EXPECT_EQ(t, sysctl_sched_rt_runtime, 950000);
	KTEST_EXPECT_EQ(t, write_setting(runtime, "-2"), -EINVAL);
	KTEST_EXPECT_EQ(t, write_setting(runtime, "-1"), 0);
	KTEST_EXPECT_EQ(t, sysctl_sched_rt_runtime, -1);
	KTEST_EXPECT_EQ(t, write_setting(period, "0"), -EINVAL);
	KTEST_EXPECT_EQ(t, sysctl_sched_rt_period, 1000000);
	KTEST_EXPECT_EQ(t, write_setting(runtime, "500000"), 0);
	/* A shorter period than the runtime is refused, and undone. */
	KTEST_EXPECT_EQ(t, write_setting(period, "400000"), -EINVAL);
	KTEST_EXPECT_EQ(t, sysctl_sched_rt_period, 1000000);
	KTEST_EXPECT_EQ(t, sysctl_sched_rt_runtime, 500000);

	/* Through the handler, so that what the limit bounds follows too. */
	snprintf(text, sizeof(text), "%d", saved_period);
	KTEST_EXPECT_EQ(t, write_setting(period, text), 0);
	snprintf(text, sizeof(text), "%d", saved_runtime);
	KTEST_EXPECT_EQ(t, write_setting(runtime, text), 0);
}

/* The requests kernel threads make by name: the middle FIFO priority, the
 * lowest, or a nice value again. Each moves the thread into the class its
 * policy runs in, whether it sleeps or is running the request itself. */
KTEST(rt, kernel_thread_policy_requests)
{
	static const struct {
		void (*request)(struct task_struct *p);
		unsigned int policy, rt_priority;
		int prio;
	} cases[] = {
		{ sched_set_fifo, SCHED_FIFO, 50, 49 },
		{ sched_set_fifo_low, SCHED_FIFO, 1, 98 },
		{ [](struct task_struct *p) { sched_set_normal(p, 5); }, SCHED_NORMAL, 0, NICE_TO_PRIO(5) },
		{ sched_set_fifo, SCHED_FIFO, 50, 49 },
	};
	long old_nice = PRIO_TO_NICE(current->static_prio);
	struct task_struct *sleeper;
	int flag = 0;

	KTEST_ASSERT(t, current->policy == SCHED_NORMAL);
	sleeper = create_thread(set_flag_fn, &flag, "rt-req", SCHED_NORMAL, 0);
	KTEST_ASSERT(t, !IS_ERR(sleeper));

	struct task_struct *targets[] = { sleeper, current };
	for (struct task_struct *p : targets) {
		for (const auto &c : cases) {
			c.request(p);
			KTEST_EXPECT_EQ(t, p->policy, c.policy);
			KTEST_EXPECT_EQ(t, p->rt_priority, c.rt_priority);
			KTEST_EXPECT_EQ(t, p->prio, c.prio);
			KTEST_EXPECT_EQ(t, p->normal_prio, c.prio);
			KTEST_EXPECT(t, p->sched_class == (c.policy == SCHED_FIFO ? &rt_sched_class : &fair_sched_class));
		}
	}
	sched_set_normal(current, (int)old_nice);
	KTEST_EXPECT(t, current->sched_class == &fair_sched_class);

	/* Woken at FIFO 50, the sleeper runs at this fair thread's next
	 * pre-emption point. */
	wake_up_process(sleeper);
	cond_resched();
	KTEST_EXPECT_EQ(t, READ_ONCE(flag), 1);
	finish_thread(sleeper);
}

/* --- Domains --- */

/* With one CPU every level is degenerate: the CPU has no domains, sits
 * alone in a root domain of its own, online, and its cache shortcuts
 * describe it alone. */
KTEST(sched_domains, one_cpu_has_no_domains)
{
	struct rq *rq = this_rq();
	int cpu = rq->cpu;

	if (num_online_cpus() != 1)
		KTEST_SKIP(t, "more than one CPU");
	KTEST_EXPECT(t, rq->sd == nullptr);
	KTEST_EXPECT(t, rq->rd != &def_root_domain);
	KTEST_EXPECT_EQ(t, cpumask_weight(rq->rd->span), 1U);
	KTEST_EXPECT(t, cpumask_test_cpu(cpu, rq->rd->span));
	KTEST_EXPECT(t, cpumask_test_cpu(cpu, rq->rd->online));
	KTEST_EXPECT_EQ(t, rq->online, 1);
	KTEST_EXPECT_EQ(t, atomic_read(&rq->rd->refcount), 1);
	KTEST_EXPECT(t, per_cpu(sd_llc, cpu) == nullptr);
	KTEST_EXPECT_EQ(t, per_cpu(sd_llc_size, cpu), 1);
	KTEST_EXPECT_EQ(t, per_cpu(sd_llc_id, cpu), cpu);
	KTEST_EXPECT_EQ(t, per_cpu(sd_share_id, cpu), cpu);
	KTEST_EXPECT_EQ(t, cpu_level(), 0);
}

/* The same partition again rebuilds nothing; other attributes rebuild it
 * with a new root domain, to which the CPU's level moves. */
KTEST(sched_domains, partitions_rebuild_only_what_changed)
{
	struct sched_domain_attr *attr;
	struct root_domain *before, *same, *relaxed;
	cpumask_var_t *doms;
	struct rq *rq = this_rq();

	if (num_online_cpus() != 1)
		KTEST_SKIP(t, "more than one CPU");
	doms = alloc_sched_domains(1);
	attr = (struct sched_domain_attr *)kmalloc(sizeof(*attr), GFP_KERNEL);
	KTEST_ASSERT(t, doms && attr);
	cpumask_copy(doms[0], cpu_active_mask);
	attr->relax_domain_level = 1;

	cpus_read_lock();
	before = rq->rd;
	partition_sched_domains(1, nullptr, nullptr);
	same = rq->rd;
	partition_sched_domains(1, doms, attr);
	relaxed = rq->rd;
	partition_sched_domains(1, nullptr, nullptr);
	cpus_read_unlock();

	KTEST_EXPECT(t, same == before);
	KTEST_EXPECT(t, relaxed != before);
	KTEST_EXPECT(t, rq->rd != relaxed);
	KTEST_EXPECT(t, cpumask_test_cpu(rq->cpu, rq->rd->online));
	KTEST_EXPECT_EQ(t, cpu_level(), 0);
	KTEST_EXPECT(t, rq->sd == nullptr);
}
