// In-kernel tests of affinity changes and migration-disabled sections with
// real threads: a running and a sleeping thread moved to another CPU, a
// pinned thread that stays until its section ends while the caller that
// changed its mask waits, and the refusals. The cases that move threads
// need two online CPUs and pass with a note on one.
#include <korvu/cpu.h>
#include <korvu/completion.h>
#include <korvu/errno.h>
#include <korvu/jiffies.h>
#include <korvu/kthread.h>
#include <korvu/ktest.h>
#include <korvu/sched.h>
#include <korvu/smp.h>

#include "../sched.h"

namespace affinity_ktest {

/* Two distinct online CPUs, or false. */
/* Waits until k sleeps uninterruptibly off its processor. Having
 * signalled, a thread on another processor may still be on its way to the
 * sleep, which the one-shot check does not wait for. */
static bool wait_asleep(struct task_struct *k)
{
	for (int i = 0; i < 1000; i++) {
		if (wait_task_inactive(k, TASK_UNINTERRUPTIBLE))
			return true;
		schedule_timeout_uninterruptible(1);
	}
	return false;
}

static bool two_cpus(unsigned int *a, unsigned int *b)
{
	*a = cpumask_first(cpu_online_mask);
	*b = cpumask_next(*a, cpu_online_mask);
	return *b < nr_cpu_ids;
}

/* Waits up to a second for *word to equal want. */
static bool wait_for_value(const int *word, int want)
{
	unsigned long deadline = jiffies + HZ;

	while (READ_ONCE(*word) != want) {
		if (time_after(jiffies, deadline))
			return false;
		schedule_timeout_uninterruptible(1);
	}
	return true;
}

/* Spins, always publishing the CPU it runs on, until stopped. */
static int spin_fn(void *arg)
{
	int *cpu = (int *)arg;

	while (!kthread_should_stop()) {
		WRITE_ONCE(*cpu, (int)raw_smp_processor_id());
		cpu_relax();
		cond_resched();
	}
	return 0;
}

KTEST(affinity, running_thread_moves_before_the_change_returns)
{
	unsigned int a, b;
	int seen = -1;

	if (!two_cpus(&a, &b))
		KTEST_SKIP(t, "needs two online CPUs");

	struct task_struct *k = kthread_create(spin_fn, &seen, "ktest-spin");
	KTEST_ASSERT(t, !IS_ERR(k));
	get_task_struct(k);
	/* A thread not started yet only has its mask changed. */
	KTEST_EXPECT_EQ(t, set_cpus_allowed_ptr(k, cpumask_of(a)), 0);
	wake_up_process(k);
	KTEST_EXPECT(t, wait_for_value(&seen, (int)a));

	const unsigned int targets[] = { b, a, b };

	for (unsigned int target : targets) {
		KTEST_EXPECT_EQ(t, set_cpus_allowed_ptr(k, cpumask_of(target)), 0);
		/* The change waits for the move. */
		KTEST_EXPECT_EQ(t, task_cpu(k), target);
		KTEST_EXPECT(t, wait_for_value(&seen, (int)target));
		KTEST_EXPECT_EQ(t, k->nr_cpus_allowed, 1);
	}
	kthread_stop_put(k);
}

struct Sleeper {
	struct completion started, go, done;
	int cpu_after_wake;
};

static int sleeper_fn(void *arg)
{
	Sleeper *s = (Sleeper *)arg;

	complete(&s->started);
	wait_for_completion(&s->go);
	s->cpu_after_wake = (int)raw_smp_processor_id();
	complete(&s->done);
	return 0;
}

KTEST(affinity, sleeping_thread_wakes_on_its_new_cpu)
{
	unsigned int a, b;
	Sleeper s = {};

	if (!two_cpus(&a, &b))
		KTEST_SKIP(t, "needs two online CPUs");
	init_completion(&s.started);
	init_completion(&s.go);
	init_completion(&s.done);

	struct task_struct *k = kthread_create(sleeper_fn, &s, "ktest-sleeper");
	KTEST_ASSERT(t, !IS_ERR(k));
	KTEST_EXPECT_EQ(t, set_cpus_allowed_ptr(k, cpumask_of(a)), 0);
	wake_up_process(k);
	wait_for_completion(&s.started);
	/* Wait until it is asleep, so that only its mask can change. */
	KTEST_ASSERT(t, wait_asleep(k));

	KTEST_EXPECT_EQ(t, set_cpus_allowed_ptr(k, cpumask_of(b)), 0);
	KTEST_EXPECT(t, cpumask_equal(&k->cpus_mask, cpumask_of(b)));
	complete(&s.go);
	wait_for_completion(&s.done);
	KTEST_EXPECT_EQ(t, s.cpu_after_wake, (int)b);
}

struct Pinned {
	struct completion pinned, go, done;
	int cpu_pinned, cpu_woken, cpu_after;
	unsigned int nr_pinned_inside;
};

static int pinned_fn(void *arg)
{
	Pinned *p = (Pinned *)arg;

	migrate_disable();
	migrate_disable();
	p->cpu_pinned = (int)raw_smp_processor_id();
	complete(&p->pinned);
	/* Sleeps pinned: it must wake where it was. */
	wait_for_completion(&p->go);
	p->cpu_woken = (int)raw_smp_processor_id();
	migrate_enable();
	p->nr_pinned_inside = this_rq()->nr_pinned;
	migrate_enable();
	/* The stopper that moves it runs at the next scheduling point. */
	cond_resched();
	p->cpu_after = (int)raw_smp_processor_id();
	complete(&p->done);
	return 0;
}

struct Changer {
	struct task_struct *target;
	const struct cpumask *mask;
	int ret;
	int returned;
};

static int changer_fn(void *arg)
{
	Changer *c = (Changer *)arg;

	c->ret = set_cpus_allowed_ptr(c->target, c->mask);
	WRITE_ONCE(c->returned, 1);
	return 0;
}

KTEST(migrate, pinned_thread_stays_until_its_section_ends)
{
	unsigned int a, b;
	Pinned p = {};
	Changer c = {};

	if (!two_cpus(&a, &b))
		KTEST_SKIP(t, "needs two online CPUs");
	init_completion(&p.pinned);
	init_completion(&p.go);
	init_completion(&p.done);

	struct task_struct *k = kthread_create(pinned_fn, &p, "ktest-pinned");
	KTEST_ASSERT(t, !IS_ERR(k));
	get_task_struct(k);
	KTEST_EXPECT_EQ(t, set_cpus_allowed_ptr(k, cpumask_of(a)), 0);
	wake_up_process(k);
	wait_for_completion(&p.pinned);
	KTEST_ASSERT(t, wait_asleep(k));

	/* Another thread forbids the pinned CPU; it must wait for the move,
	 * which waits for the end of the section. */
	c.target = k;
	c.mask = cpumask_of(b);
	struct task_struct *ch = kthread_run(changer_fn, &c, "ktest-changer");
	KTEST_ASSERT(t, !IS_ERR(ch));
	schedule_timeout_uninterruptible(HZ / 20);
	KTEST_EXPECT_EQ(t, READ_ONCE(c.returned), 0);
	KTEST_EXPECT_EQ(t, task_cpu(k), a);

	complete(&p.go);
	wait_for_completion(&p.done);
	KTEST_EXPECT(t, wait_for_value(&c.returned, 1));
	KTEST_EXPECT_EQ(t, c.ret, 0);
	KTEST_EXPECT_EQ(t, p.cpu_pinned, (int)a);
	KTEST_EXPECT_EQ(t, p.cpu_woken, (int)a);
	KTEST_EXPECT_EQ(t, p.cpu_after, (int)b);
	/* The inner enable only counted down. */
	KTEST_EXPECT_GE(t, p.nr_pinned_inside, 1u);
	KTEST_EXPECT(t, k->cpus_ptr == &k->cpus_mask);
	put_task_struct(k);
}

KTEST(migrate, sections_nest_and_count_once_per_cpu)
{
	unsigned int before;

	preempt_disable();
	before = this_rq()->nr_pinned;
	preempt_enable();

	migrate_disable();
	migrate_disable();
	KTEST_EXPECT_EQ(t, current->migration_disabled, 2);
	KTEST_EXPECT_EQ(t, this_rq()->nr_pinned, before + 1);
	migrate_enable();
	KTEST_EXPECT_EQ(t, current->migration_disabled, 1);
	KTEST_EXPECT_EQ(t, this_rq()->nr_pinned, before + 1);
	migrate_enable();
	KTEST_EXPECT_EQ(t, current->migration_disabled, 0);
	preempt_disable();
	KTEST_EXPECT_EQ(t, this_rq()->nr_pinned, before);
	preempt_enable();
}

static int idle_fn(void *arg)
{
	while (!kthread_should_stop())
		schedule_timeout_interruptible(HZ);
	return 0;
}

KTEST(affinity, refused_masks_leave_the_task_unchanged)
{
	struct cpumask none = {}, offline = {};
	unsigned int cpu;

	struct task_struct *k = kthread_run(idle_fn, nullptr, "ktest-refused");
	KTEST_ASSERT(t, !IS_ERR(k));
	get_task_struct(k);
	KTEST_EXPECT_EQ(t, set_cpus_allowed_ptr(k, cpu_online_mask), 0);

	KTEST_EXPECT_EQ(t, set_cpus_allowed_ptr(k, &none), -EINVAL);
	for_each_possible_cpu(cpu)
		if (!cpu_online(cpu))
			cpumask_set_cpu(cpu, &offline);
	if (!cpumask_empty(&offline))
		KTEST_EXPECT_EQ(t, set_cpus_allowed_ptr(k, &offline), -EINVAL);
	KTEST_EXPECT(t, cpumask_equal(&k->cpus_mask, cpu_online_mask));
	KTEST_EXPECT_EQ(t, k->nr_cpus_allowed, (int)num_online_cpus());

	/* A thread the kernel bound refuses a checked change. */
	struct affinity_context ac = { .new_mask = cpu_online_mask, .user_mask = nullptr, .flags = AFFINITY_CHECK };
	k->flags |= PF_NO_SETAFFINITY;
	KTEST_EXPECT_EQ(t, __set_cpus_allowed_ptr(k, &ac), -EINVAL);
	KTEST_EXPECT_EQ(t, task_can_attach(k), -EINVAL);
	k->flags &= ~PF_NO_SETAFFINITY;
	KTEST_EXPECT_EQ(t, task_can_attach(k), 0);
	kthread_stop_put(k);
}

} // namespace affinity_ktest

/* --- A CPU going down pushes its tasks away --- */

namespace affinity_ktest {

struct Spinner {
	int cpu;	  /* where it last ran */
	unsigned long passes;
};

static int counting_spin_fn(void *arg)
{
	Spinner *s = (Spinner *)arg;

	while (!kthread_should_stop()) {
		WRITE_ONCE(s->cpu, (int)raw_smp_processor_id());
		WRITE_ONCE(s->passes, s->passes + 1);
		cond_resched();
	}
	return 0;
}

/* Waits up to a second for the spinner to make progress on a CPU other
 * than not_cpu. */
static bool runs_elsewhere(Spinner *s, int not_cpu)
{
	unsigned long deadline = jiffies + HZ, start = READ_ONCE(s->passes);

	while (READ_ONCE(s->cpu) == not_cpu || READ_ONCE(s->passes) - start < 100) {
		if (time_after(jiffies, deadline))
			return false;
		schedule_timeout_uninterruptible(1);
	}
	return true;
}

KTEST(migrate, offline_cpu_pushes_its_tasks_to_the_others)
{
	constexpr int kThreads = 3;
	struct task_struct *k[kThreads];
	Spinner s[kThreads] = {};
	Sleeper sl = {};
	unsigned int a, victim;

	if (!two_cpus(&a, &victim))
		KTEST_SKIP(t, "needs two online CPUs");
	/* Neither the boot CPU nor this one. */
	victim = nr_cpu_ids;
	for_each_online_cpu(a)
		if (a != 0 && (int)a != raw_smp_processor_id())
			victim = a;
	if (victim >= nr_cpu_ids)
		KTEST_SKIP(t, "needs an online CPU other than this one and the boot CPU");

	/* Busy threads queued on the victim, free to run anywhere. */
	for (int i = 0; i < kThreads; i++) {
		s[i].cpu = -1;
		k[i] = kthread_create(counting_spin_fn, &s[i], "ktest-push%d", i);
		KTEST_ASSERT(t, !IS_ERR(k[i]));
		get_task_struct(k[i]);
		KTEST_EXPECT_EQ(t, set_cpus_allowed_ptr(k[i], cpumask_of(victim)), 0);
		wake_up_process(k[i]);
		KTEST_EXPECT(t, wait_for_value(&s[i].cpu, (int)victim));
		KTEST_EXPECT_EQ(t, set_cpus_allowed_ptr(k[i], cpu_online_mask), 0);
	}
	/* A sleeper whose last CPU is the victim. */
	init_completion(&sl.started);
	init_completion(&sl.go);
	init_completion(&sl.done);
	struct task_struct *z = kthread_create(sleeper_fn, &sl, "ktest-pushsleep");
	KTEST_ASSERT(t, !IS_ERR(z));
	KTEST_EXPECT_EQ(t, set_cpus_allowed_ptr(z, cpumask_of(victim)), 0);
	wake_up_process(z);
	wait_for_completion(&sl.started);
	KTEST_EXPECT_EQ(t, set_cpus_allowed_ptr(z, cpu_online_mask), 0);

	KTEST_EXPECT_EQ(t, remove_cpu(victim), 0);
	KTEST_EXPECT(t, !cpu_online(victim));
	KTEST_EXPECT(t, !cpu_active(victim));
	for (int i = 0; i < kThreads; i++) {
		KTEST_EXPECT_NE(t, task_cpu(k[i]), victim);
		KTEST_EXPECT(t, runs_elsewhere(&s[i], (int)victim));
	}
	complete(&sl.go);
	wait_for_completion(&sl.done);
	KTEST_EXPECT_NE(t, sl.cpu_after_wake, (int)victim);

	/* Back online, the CPU takes work again. */
	KTEST_EXPECT_EQ(t, add_cpu(victim), 0);
	KTEST_EXPECT(t, cpu_active(victim));
	KTEST_EXPECT_EQ(t, set_cpus_allowed_ptr(k[0], cpumask_of(victim)), 0);
	KTEST_EXPECT(t, wait_for_value(&s[0].cpu, (int)victim));

	for (int i = 0; i < kThreads; i++)
		kthread_stop_put(k[i]);
}

} // namespace affinity_ktest
