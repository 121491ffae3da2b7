// The scheduler's side of CPU hot-plug.
//
// On the way up a CPU's run queue gets its load-average time and tick work
// ("sched:starting"), then the CPU becomes active: it leaves push mode,
// joins the domains and cpusets and its run queue goes online in its root
// domain ("sched:active").
//
// On the way down the CPU first stops being active and its run queue enters
// push mode: from then on, whenever the scheduler runs on it, any current
// task other than a per-CPU kernel thread or a migration-disabled task is
// handed to the stopper, which pushes it to another CPU. The hot-plug
// thread then sleeps until only it is left and no task is pinned
// ("sched:waitempty"); with the CPU stopped, the run queue is checked
// empty, its load folded and its timers stopped.
//
// Activation and deactivation run in the CPU's hot-plug thread with the
// hot-plug lock held; push mode is switched under the run-queue lock.
#include "sched.h"

#include <arch/mmu_context.h>
#include <korvu/cpuhplock.h>
#include <korvu/init.h>
#include <korvu/kthread.h>
#include <korvu/mm.h>
#include <korvu/panic.h>
#include <korvu/printk.h>
#include <korvu/rcuwait.h>
#include <korvu/sched/hotplug.h>
#include <korvu/sched/loadavg.h>
#include <korvu/sched/task.h>

static void balance_push(struct rq *rq);

extern "C" {

/* While installed on a run queue, that run queue is in push mode. */
struct balance_callback balance_push_callback = {
	.next = nullptr,
	.func = balance_push,
};

struct static_key_false sched_smt_present = STATIC_KEY_FALSE_INIT;
/* CPUs taken down by suspend and not yet brought back. */
int num_cpus_frozen;

} // extern "C"

static DEFINE_PER_CPU(struct cpu_stop_work, push_work);

static inline bool rq_has_pinned_tasks(struct rq *rq) { return rq->nr_pinned; }

extern "C" {

int __balance_push_cpu_stop(void *arg)
{
	struct task_struct *p = (struct task_struct *)arg;
	struct rq *rq = this_rq();
	struct rq_flags rf;
	int cpu;

	raw_spin_lock_irq(&p->pi_lock);
	rq_lock(rq, &rf);
	update_rq_clock(rq);
	if (task_rq(p) == rq && task_on_rq_queued(p)) {
		cpu = select_fallback_rq(rq->cpu, p);
		if (cpu_allowed_for_task(p, cpu))
			rq = move_queued_task(rq, &rf, p, cpu);
	}
	rq_unlock(rq, &rf);
	raw_spin_unlock_irq(&p->pi_lock);
	put_task_struct(p);
	return 0;
}

} // extern "C"

/* Run after every scheduling step on a run queue in push mode, with its
 * lock held. */
static void balance_push(struct rq *rq)
{
	struct task_struct *push_task = rq->curr;

	lockdep_assert_rq_held(rq);
	/* Stays until balance_push_set removes it. */
	rq->balance_callback = &balance_push_callback;

	/* Only on the way down, and only the outgoing CPU itself pushes. */
	if (!cpu_dying((unsigned int)rq->cpu) || rq != this_rq())
		return;

	if (kthread_is_per_cpu(push_task) || push_task->migration_disabled) {
		/* The hot-plug thread may be waiting for exactly this: an empty
		 * run queue with nothing pinned. */
		if (!rq->nr_running && !rq_has_pinned_tasks(rq) && rcuwait_active(&rq->hotplug_wait)) {
			raw_spin_rq_unlock(rq);
			rcuwait_wake_up(&rq->hotplug_wait);
			raw_spin_rq_lock(rq);
		}
		return;
	}

	get_task_struct(push_task);
	preempt_disable();
	raw_spin_rq_unlock(rq);
	stop_one_cpu_nowait((unsigned int)rq->cpu, __balance_push_cpu_stop, push_task, this_cpu_ptr(&push_work));
	preempt_enable();
	raw_spin_rq_lock(rq);
}

extern "C" {

void balance_push_set(int cpu, bool on)
{
	struct rq *rq = cpu_rq(cpu);
	struct rq_flags rf;

	rq_lock_irqsave(rq, &rf);
	if (on) {
		WARN_ON_ONCE(rq->balance_callback);
		rq->balance_callback = &balance_push_callback;
	} else if (rq->balance_callback == &balance_push_callback) {
		rq->balance_callback = nullptr;
	}
	rq_unlock_irqrestore(rq, &rf);
}

void sched_smt_present_inc(int cpu)
{
	if (cpu_smt_threads_online(cpu) == 2)
		atomic_inc(&sched_smt_present.key.enabled);
}

} // extern "C"

/* The CPU is still online here, so the count matches its increment. */
static void sched_smt_present_dec(int cpu)
{
	if (cpu_smt_threads_online(cpu) == 2)
		atomic_dec(&sched_smt_present.key.enabled);
}

/* Puts the run queue online (or offline) in its root domain, which must
 * span the CPU. */
static void sched_set_rq_online(struct rq *rq, int cpu, bool online)
{
	struct rq_flags rf;

	rq_lock_irqsave(rq, &rf);
	if (rq->rd) {
		BUG_ON(!cpumask_test_cpu((unsigned int)cpu, rq->rd->span));
		if (online)
			set_rq_online(rq);
		else
			set_rq_offline(rq);
	}
	rq_unlock_irqrestore(rq, &rf);
}

/* A resume brings CPUs back one by one: each builds one flat domain, and
 * the last one lets cpusets restore theirs. */
static void cpuset_cpu_active(void)
{
	if (cpuhp_tasks_frozen) {
		partition_sched_domains(1, nullptr, nullptr);
		if (--num_cpus_frozen)
			return;
		cpuset_force_rebuild();
	}
	cpuset_update_active_cpus();
}

static int cpuset_cpu_inactive(unsigned int cpu)
{
	if (!cpuhp_tasks_frozen) {
		int ret = dl_bw_check_overflow((int)cpu);

		if (ret)
			return ret;
		cpuset_update_active_cpus();
	} else {
		num_cpus_frozen++;
		partition_sched_domains(1, nullptr, nullptr);
	}
	return 0;
}

extern "C" {

int sched_cpu_activate(unsigned int cpu)
{
	balance_push_set((int)cpu, false);
	sched_smt_present_inc((int)cpu);
	set_cpu_active(cpu, true);
	if (sched_smp_initialized) {
		sched_update_numa((int)cpu, true);
		sched_domains_numa_masks_set(cpu);
		cpuset_cpu_active();
	}
	/* Nothing to do if the domain rebuild already put it online. */
	sched_set_rq_online(cpu_rq(cpu), (int)cpu, true);
	return 0;
}

int sched_cpu_deactivate(unsigned int cpu)
{
	struct rq *rq = cpu_rq(cpu);
	int ret;

	nohz_balance_exit_idle(rq);
	set_cpu_active(cpu, false);
	balance_push_set((int)cpu, true);
	/* Every placement that may still have seen the CPU active (wake-ups
	 * in particular) ends before the run queue goes offline. */
	synchronize_rcu();
	sched_set_rq_online(rq, (int)cpu, false);
	sched_smt_present_dec((int)cpu);

	if (!sched_smp_initialized)
		return 0;

	sched_update_numa((int)cpu, false);
	ret = cpuset_cpu_inactive(cpu);
	if (ret) {
		/* The admitted deadline bandwidth needs this CPU: undo. */
		sched_smt_present_inc((int)cpu);
		sched_set_rq_online(rq, (int)cpu, true);
		balance_push_set((int)cpu, false);
		set_cpu_active(cpu, true);
		sched_update_numa((int)cpu, true);
		return ret;
	}
	sched_domains_numa_masks_clear(cpu);
	return 0;
}

int sched_cpu_starting(unsigned int cpu)
{
	cpu_rq(cpu)->calc_load_update = calc_load_update;
	update_max_interval();
	sched_tick_start((int)cpu);
	return 0;
}

int sched_cpu_wait_empty(unsigned int cpu)
{
	struct rq *rq = this_rq();

	/* Woken by balance_push from this CPU's idle task. */
	rcuwait_wait_event(&rq->hotplug_wait, rq->nr_running == 1 && !rq_has_pinned_tasks(rq), TASK_UNINTERRUPTIBLE);
	return 0;
}

} // extern "C"

/* The queued tasks still on a CPU that should be empty. */
static void dump_rq_tasks(struct rq *rq, const char *loglvl)
{
	struct task_struct *p;
	int cpu = cpu_of(rq);

	lockdep_assert_rq_held(rq);
	printk("%sCPU%d enqueued tasks (%u total):\n", loglvl, cpu, rq->nr_running);
	rcu_read_lock();
	for_each_process_thread(p) {
		if (task_cpu(p) != (unsigned int)cpu)
			continue;
		if (!task_on_rq_queued(p))
			continue;
		printk("%s\tpid: %d, name: %s\n", loglvl, p->pid, p->comm);
	}
	rcu_read_unlock();
}

/* The outgoing CPU's remaining active count joins the global one. */
static void calc_load_migrate(struct rq *rq)
{
	long delta = calc_load_fold_active(rq, 1);

	if (delta)
		atomic_long_add(delta, &calc_load_tasks);
}

extern "C" {

int sched_cpu_dying(unsigned int cpu)
{
	struct rq *rq = cpu_rq(cpu);
	struct rq_flags rf;

	sched_tick_stop((int)cpu);

	rq_lock_irqsave(rq, &rf);
	update_rq_clock(rq);
	/* Only the stopper may be left. */
	if (rq->nr_running != 1 || rq_has_pinned_tasks(rq)) {
		WARN(true, "Dying CPU not properly vacated!");
		dump_rq_tasks(rq, KERN_WARNING);
	}
	dl_server_stop(&rq->fair_server);
	rq_unlock_irqrestore(rq, &rf);

	calc_load_migrate(rq);
	update_max_interval();
	if (hrtimer_active(&rq->hrtick_timer))
		hrtimer_cancel(&rq->hrtick_timer);
	return 0;
}

void idle_task_exit(void)
{
	struct mm_struct *mm = current->active_mm;

	BUG_ON(cpu_online(smp_processor_id()));
	BUG_ON(current != this_rq()->idle);
	if (mm != &init_mm)
		switch_mm_irqs_off(mm, &init_mm, current);
}

} // extern "C"

/* The boot CPU passes "sched:starting" before the state machine runs. */
static int __init migration_init(void)
{
	sched_cpu_starting(smp_processor_id());
	return 0;
}
early_initcall(migration_init);
