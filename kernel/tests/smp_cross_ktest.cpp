// In-kernel tests of calls between processors and of taking a processor
// out and back: a waiting call has run on its target when it returns, a
// non-waiting one runs there later, the multi-processor forms reach every
// other online processor exactly once (and this one only when asked), and
// a processor taken offline refuses calls until it is back, then runs
// calls and work again. Each case skips when too few processors are
// online.
#include "task_ktest.h"

#include <arch/hardirq.h>

#include <korvu/atomic.h>
#include <korvu/cpu.h>
#include <korvu/cpumask.h>
#include <korvu/errno.h>
#include <korvu/irqflags.h>
#include <korvu/ktest.h>
#include <korvu/ktest_mm.h>
#include <korvu/kthread.h>
#include <korvu/sched.h>
#include <korvu/smp.h>
#include <korvu/workqueue.h>

/* Processors the tests keep counts for. */
#define NR_CPUS_KTEST 64

namespace smp_cross_ktest {

/* What one call saw, per processor it ran on. */
struct Hits {
	atomic_t count[NR_CPUS_KTEST];
	atomic_t irqs_on;
	atomic_t total;
};

static void hit(void *info)
{
	Hits *h = (Hits *)info;

	if (!irqs_disabled())
		atomic_inc(&h->irqs_on);
	atomic_inc(&h->count[smp_processor_id()]);
	atomic_inc(&h->total);
}

static bool enough_cpus(unsigned int n) { return num_online_cpus() >= n; }

/* An online processor other than the caller's, highest first. */
static int other_online_cpu(void)
{
	unsigned int cpu, here = raw_smp_processor_id();
	int found = -1;

	for_each_online_cpu(cpu) {
		if (cpu != here && cpu < NR_CPUS_KTEST)
			found = (int)cpu;
	}
	return found;
}

struct WorkProbe {
	struct work_struct work;
	int ran_on;
};

static void work_probe(struct work_struct *work)
{
	WorkProbe *w = container_of(work, WorkProbe, work);

	w->ran_on = raw_smp_processor_id();
}

} // namespace smp_cross_ktest

using namespace smp_cross_ktest;

/* With and without waiting, the function runs once on the target, in
 * interrupt context with interrupts off. */
KTEST(smp_cross, single_call_runs_on_the_target)
{
	static Hits h;
	int target = other_online_cpu();

	if (!enough_cpus(2) || target < 0)
		KTEST_SKIP(t, "needs two online processors");

	for (int wait = 1; wait >= 0; wait--) {
		h = {};
		KTEST_EXPECT_EQ(t, smp_call_function_single(target, hit, &h, wait), 0);
		if (wait)
			KTEST_EXPECT_EQ(t, atomic_read(&h.total), 1);
		else
			KTEST_EXPECT(t, WAIT_FOR(atomic_read(&h.total) == 1));
		KTEST_EXPECT_EQ(t, atomic_read(&h.count[target]), 1);
		KTEST_EXPECT_EQ(t, atomic_read(&h.irqs_on), 0);
	}
}

/* Many back-to-back non-waiting calls share one per-CPU record: none is
 * lost, each runs once. */
KTEST(smp_cross, back_to_back_calls_without_wait_all_run)
{
	static Hits h;
	int target = other_online_cpu();

	if (!enough_cpus(2) || target < 0)
		KTEST_SKIP(t, "needs two online processors");

	h = {};
	for (int i = 0; i < 1000; i++)
		KTEST_ASSERT_EQ(t, smp_call_function_single(target, hit, &h, 0), 0);
	KTEST_EXPECT(t, WAIT_FOR(atomic_read(&h.total) == 1000));
	KTEST_EXPECT_EQ(t, atomic_read(&h.count[target]), 1000);
}

/* smp_call_function_many skips the caller; on_each_cpu includes it. Both
 * with and without waiting. */
KTEST(smp_cross, many_reaches_every_other_online_cpu_once)
{
	static Hits h;
	unsigned int cpu, n = num_online_cpus();

	if (!enough_cpus(2))
		KTEST_SKIP(t, "needs two online processors");

	for (int wait = 1; wait >= 0; wait--) {
		h = {};
		preempt_disable();
		int here = smp_processor_id();

		smp_call_function_many(cpu_online_mask, hit, &h, wait);
		preempt_enable();
		KTEST_EXPECT(t, WAIT_FOR(atomic_read(&h.total) == (int)n - 1));
		for_each_online_cpu(cpu) {
			if (cpu < NR_CPUS_KTEST)
				KTEST_EXPECT_EQ(t, atomic_read(&h.count[cpu]), (int)cpu == here ? 0 : 1);
		}

		h = {};
		on_each_cpu(hit, &h, wait);
		KTEST_EXPECT(t, WAIT_FOR(atomic_read(&h.total) == (int)n));
		for_each_online_cpu(cpu) {
			if (cpu < NR_CPUS_KTEST)
				KTEST_EXPECT_EQ(t, atomic_read(&h.count[cpu]), 1);
		}
		KTEST_EXPECT_EQ(t, atomic_read(&h.irqs_on), 0);
	}
}

/* A processor goes offline and comes back twice: while it is out calls to
 * it fail and the online count drops; back, it runs calls and work bound
 * to it. */
KTEST(smp_cross, offline_cpu_comes_back_and_runs_work)
{
	static Hits h;
	static WorkProbe w;
	int target = other_online_cpu();
	unsigned int n = num_online_cpus();

	if (!enough_cpus(2) || target < 0 || target == 0)
		KTEST_SKIP(t, "needs an online processor besides the boot one");

	for (int round = 0; round < 2; round++) {
		KTEST_ASSERT_EQ(t, remove_cpu((unsigned int)target), 0);
		KTEST_EXPECT(t, !cpu_online((unsigned int)target));
		KTEST_EXPECT_EQ(t, num_online_cpus(), n - 1);
		KTEST_EXPECT_EQ(t, cpuhp_get_cpu_state((unsigned int)target)->state, CPUHP_OFFLINE);
		h = {};
		KTEST_EXPECT_EQ(t, smp_call_function_single(target, hit, &h, 1), -ENXIO);
		KTEST_EXPECT_EQ(t, atomic_read(&h.total), 0);
		/* Already offline: nothing to do while another processor
		 * stays online; with one left, taking any processor down is
		 * refused before its state is looked at. */
		KTEST_EXPECT_EQ(t, remove_cpu((unsigned int)target), num_online_cpus() > 1 ? 0 : -EBUSY);

		KTEST_ASSERT_EQ(t, add_cpu((unsigned int)target), 0);
		KTEST_EXPECT(t, cpu_online((unsigned int)target));
		KTEST_EXPECT_EQ(t, num_online_cpus(), n);
		KTEST_EXPECT_EQ(t, cpuhp_get_cpu_state((unsigned int)target)->state, CPUHP_ONLINE);
		KTEST_EXPECT_EQ(t, smp_call_function_single(target, hit, &h, 1), 0);
		KTEST_EXPECT_EQ(t, atomic_read(&h.count[target]), 1);

		w.ran_on = -1;
		INIT_WORK(&w.work, work_probe);
		KTEST_EXPECT(t, schedule_work_on(target, &w.work));
		flush_work(&w.work);
		KTEST_EXPECT_EQ(t, w.ran_on, target);
	}
}

/* The last online processor cannot go, and a processor that is not
 * possible cannot come. */
KTEST(smp_cross, refused_requests)
{
	KTEST_EXPECT_EQ(t, add_cpu(nr_cpu_ids), -EINVAL);
	/* Already online: nothing to do. */
	KTEST_EXPECT_EQ(t, add_cpu((unsigned int)raw_smp_processor_id()), 0);
	if (num_online_cpus() == 1)
		KTEST_EXPECT_EQ(t, remove_cpu((unsigned int)raw_smp_processor_id()), -EBUSY);
}

/* A sleep transition takes every processor but the first down, refuses
 * hot-plug until the thaw, and the thaw brings the same ones back. */
KTEST(smp_cross, freeze_and_thaw_secondary_cpus)
{
	unsigned int n = num_online_cpus(), first = cpumask_first(cpu_online_mask);
	struct cpumask before;
	int other = other_online_cpu();

	if (!enough_cpus(2) || other < 0)
		KTEST_SKIP(t, "needs a second online processor");
	cpumask_copy(&before, cpu_online_mask);

	KTEST_ASSERT_EQ(t, freeze_secondary_cpus(-1), 0);
	KTEST_EXPECT_EQ(t, num_online_cpus(), 1U);
	KTEST_EXPECT(t, cpu_online(first));
	KTEST_EXPECT_EQ(t, add_cpu((unsigned int)other), -EBUSY);

	thaw_secondary_cpus();
	KTEST_EXPECT_EQ(t, num_online_cpus(), n);
	KTEST_EXPECT(t, cpumask_equal(cpu_online_mask, &before));
	/* Hot-plug works again. */
	KTEST_EXPECT_EQ(t, remove_cpu((unsigned int)other), 0);
	KTEST_EXPECT_EQ(t, add_cpu((unsigned int)other), 0);
}

struct MmMaskCheck {
	unsigned int cpu;
	bool set_before, set_after;
};

static void clear_offline_cpu_from_mask(struct mm_struct *mm, void *arg)
{
	MmMaskCheck *c = (MmMaskCheck *)arg;

	/* As if the address space had last run there before it went. */
	cpumask_set_cpu(c->cpu, mm_cpumask(mm));
	c->set_before = cpumask_test_cpu(c->cpu, mm_cpumask(mm));
	clear_tasks_mm_cpumask((int)c->cpu);
	c->set_after = cpumask_test_cpu(c->cpu, mm_cpumask(mm));
}

/* A processor that went offline is cleared from every address space's
 * processor mask. */
KTEST(smp_cross, offline_cpu_leaves_address_space_masks)
{
	MmMaskCheck c = {};
	int other = other_online_cpu();

	if (!enough_cpus(2) || other < 0)
		KTEST_SKIP(t, "needs a second online processor");
	c.cpu = (unsigned int)other;
	KTEST_ASSERT_EQ(t, remove_cpu(c.cpu), 0);
	KTEST_EXPECT(t, ktest_run_on_fresh_mm(clear_offline_cpu_from_mask, &c));
	KTEST_EXPECT_EQ(t, add_cpu(c.cpu), 0);
	KTEST_EXPECT(t, c.set_before);
	KTEST_EXPECT(t, !c.set_after);
}

namespace smp_cross_ktest {

struct Spinner {
	int cpu;
	bool stop;
};

static int spin_fn(void *arg)
{
	Spinner *s = (Spinner *)arg;

	while (!READ_ONCE(s->stop))
		cpu_relax();
	return 0;
}

struct Kick {
	struct task_struct *task;
	bool was_running;
};

static void kick_from_here(void *info)
{
	Kick *k = (Kick *)info;

	k->was_running = task_curr(k->task);
	kick_process(k->task);
}

static unsigned int resched_irqs(int cpu) { return READ_ONCE(per_cpu(irq_stat, cpu).irq_resched_count); }

} // namespace smp_cross_ktest

/* A task running on another processor is interrupted when kicked (a
 * signal sent to it is then seen at once, not at its next system call). */
KTEST(smp_cross, kick_interrupts_a_task_running_elsewhere)
{
	static Spinner s;
	Kick k = {};
	int target = other_online_cpu(), kicker = -1;
	unsigned int cpu;

	if (!enough_cpus(2) || target < 0)
		KTEST_SKIP(t, "needs two online processors");
	for_each_online_cpu(cpu) {
		if ((int)cpu != target && kicker < 0)
			kicker = (int)cpu;
	}
	s = {target, false};
	k.task = kthread_create_on_cpu(spin_fn, &s, (unsigned int)target, "kt_spin/%u");
	KTEST_ASSERT(t, !IS_ERR(k.task));
	get_task_struct(k.task);
	wake_up_process(k.task);

	/* The kick counts only when the spinner held its processor then. */
	bool kicked = false, seen = false;
	for (int i = 0; i < 100 && !kicked; i++) {
		KTEST_ASSERT(t, WAIT_FOR(task_curr(k.task)));
		unsigned int before = resched_irqs(target);
		KTEST_EXPECT_EQ(t, smp_call_function_single(kicker, kick_from_here, &k, 1), 0);
		if (!k.was_running)
			continue;
		kicked = true;
		seen = WAIT_FOR(resched_irqs(target) != before);
	}
	KTEST_EXPECT(t, kicked);
	KTEST_EXPECT(t, seen);
	WRITE_ONCE(s.stop, true);
	kthread_stop(k.task);
	put_task_struct(k.task);
}
