// Provisional weak stand-ins for the names of watchdog_provisional.h.
//
// The stopper is one kernel thread per online CPU at start-up ("migration/
// %u") that runs queued jobs in order; it runs when the CPU schedules,
// which is all the soft-lockup detector relies on. A call on a CPU runs
// at once when it is this CPU (only the boot CPU runs yet). The
// housekeeping set for timers is every possible CPU (no CPU is isolated).
// Without /proc/sys, sysctl tables are not shown. In the host program the
// stopper runs a job at once.
#include <korvu/compiler.h>
#include <korvu/cpumask.h>
#include <korvu/errno.h>
#include <korvu/init.h>
#include <korvu/kthread.h>
#include <korvu/percpu.h>
#include <korvu/sched.h>
#include <korvu/smp.h>
#include <korvu/spinlock.h>

#include "watchdog_provisional.h"

#ifndef __KORVU_HOST__
namespace {

struct cpu_stopper {
	raw_spinlock_t lock; /* protects works */
	struct list_head works;
	struct task_struct *thread;
};

DEFINE_PER_CPU(struct cpu_stopper, cpu_stopper);

int cpu_stopper_thread(void *data)
{
	struct cpu_stopper *stopper = (struct cpu_stopper *)data;

	while (!kthread_should_stop()) {
		struct cpu_stop_work *work = nullptr;

		set_current_state(TASK_INTERRUPTIBLE);
		raw_spin_lock_irq(&stopper->lock);
		if (!list_empty(&stopper->works)) {
			work = list_first_entry(&stopper->works, struct cpu_stop_work, list);
			list_del_init(&work->list);
		}
		raw_spin_unlock_irq(&stopper->lock);
		if (!work) {
			schedule();
			continue;
		}
		__set_current_state(TASK_RUNNING);
		work->fn(work->arg);
	}
	return 0;
}

int __init cpu_stop_init(void)
{
	unsigned int cpu;

	for_each_possible_cpu(cpu) {
		struct cpu_stopper *stopper = per_cpu_ptr(&cpu_stopper, cpu);

		raw_spin_lock_init(&stopper->lock);
		INIT_LIST_HEAD(&stopper->works);
	}
	for_each_online_cpu(cpu) {
		struct cpu_stopper *stopper = per_cpu_ptr(&cpu_stopper, cpu);
		struct task_struct *t = kthread_create_on_cpu(cpu_stopper_thread, stopper, cpu, "migration/%u");

		if (IS_ERR(t))
			continue;
		stopper->thread = t;
		wake_up_process(t);
	}
	return 0;
}
early_initcall(cpu_stop_init);

} // namespace
#endif

extern "C" {

__weak bool stop_one_cpu_nowait(unsigned int cpu, cpu_stop_fn_t fn, void *arg, struct cpu_stop_work *work_buf)
{
#ifdef __KORVU_HOST__
	fn(arg);
	return true;
#else
	struct cpu_stopper *stopper = per_cpu_ptr(&cpu_stopper, cpu);
	unsigned long flags;

	if (!stopper->thread)
		return false;
	work_buf->fn = fn;
	work_buf->arg = arg;
	work_buf->done = nullptr;
	raw_spin_lock_irqsave(&stopper->lock, flags);
	list_add_tail(&work_buf->list, &stopper->works);
	raw_spin_unlock_irqrestore(&stopper->lock, flags);
	wake_up_process(stopper->thread);
	return true;
#endif
}

__weak int smp_call_on_cpu(unsigned int cpu, int (*func)(void *), void *par, bool phys)
{
	/* Only the boot CPU runs: the caller is on it already. */
	if (cpu >= nr_cpu_ids || !cpu_online(cpu) || cpu != (unsigned int)raw_smp_processor_id())
		return -ENXIO;
	return func(par);
}

/* No CPU runs without the tick yet. */
__weak bool tick_nohz_full_running;

__weak const struct cpumask *housekeeping_cpumask(enum hk_type type) { return cpu_possible_mask; }

__weak struct ctl_table_header *register_sysctl_sz(const char *path, const struct ctl_table *table,
						  size_t table_size)
{
	return nullptr;
}

} // extern "C"
