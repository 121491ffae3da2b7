// IRQ work: callbacks that any context, NMI handlers included, asks to run
// soon in hard-interrupt context.
//
// Each CPU keeps two lock-free lists: raised_list, whose first item raises
// the IRQ-work self-interrupt, and lazy_list, whose items wait for the
// tick. Any context pushes; only the owning CPU, with interrupts off, takes
// a whole list at once. Work for another CPU travels on that CPU's
// cross-CPU call queue instead.
//
// The flags word is the only synchronisation between queuers and runner:
// PENDING (queued, not started) works as a lock owned by whoever queued
// the item until the runner clears it; BUSY lasts until the callback has
// returned. A work that is running but no longer pending can be queued
// again, and then runs once more.
#include <korvu/bug.h>
#include <korvu/cpu.h>
#include <korvu/cpumask.h>
#include <korvu/errno.h>
#include <korvu/hardirq.h>
#include <korvu/init.h>
#include <korvu/irq_work.h>
#include <korvu/irqflags.h>
#include <korvu/kernel.h>
#include <korvu/percpu.h>
#include <korvu/rcupdate.h>
#include <korvu/sched.h>
#include <korvu/smp.h>
#include <korvu/tick.h>
#include <trace/events/ipi.h>

static DEFINE_PER_CPU(struct llist_head, raised_list);
static DEFINE_PER_CPU(struct llist_head, lazy_list);

/* Marks the work pending and busy; false if it already was pending. The
 * full barrier of the atomic OR makes what the queuer wrote before visible
 * to the callback. */
static bool irq_work_claim(struct irq_work *work)
{
	int oflags = atomic_fetch_or(IRQ_WORK_CLAIMED | CSD_TYPE_IRQ_WORK, &work->node.a_flags);

	return !(oflags & IRQ_WORK_PENDING);
}

static void __irq_work_queue_local(struct irq_work *work)
{
	bool lazy_work = atomic_read(&work->node.a_flags) & IRQ_WORK_LAZY;
	struct llist_head *list = lazy_work ? this_cpu_ptr(&lazy_list) : this_cpu_ptr(&raised_list);

	/* A list that was not empty has its interrupt or tick due already. */
	if (!llist_add(&work->node.llist, list))
		return;
	/* Lazy work waits for the tick, unless the tick is stopped. */
	if (!lazy_work || tick_nohz_tick_stopped()) {
		if (arch_irq_work_has_interrupt())
			trace_ipi_send_cpu((unsigned int)smp_processor_id(), __builtin_return_address(0),
					   (void *)work->func);
		arch_irq_work_raise();
	}
}

extern "C" {

bool irq_work_queue(struct irq_work *work)
{
	if (!irq_work_claim(work))
		return false;
	preempt_disable();
	__irq_work_queue_local(work);
	preempt_enable();
	return true;
}

bool irq_work_queue_on(struct irq_work *work, int cpu)
{
	WARN_ON_ONCE(!cpu_online(cpu));
	if (!irq_work_claim(work))
		return false;

	preempt_disable();
	if (cpu != smp_processor_id()) {
		/* The call queue's push is safe here, but the interrupt it may
		 * send is not from an NMI. */
		WARN_ON_ONCE(in_nmi());
		__smp_call_single_queue(cpu, &work->node.llist);
	} else {
		__irq_work_queue_local(work);
	}
	preempt_enable();
	return true;
}

bool irq_work_needs_cpu(void)
{
	struct llist_head *raised = this_cpu_ptr(&raised_list);
	struct llist_head *lazy = this_cpu_ptr(&lazy_list);

	if (llist_empty(lazy) && (llist_empty(raised) || arch_irq_work_has_interrupt()))
		return false;
	/* All work should have run before the CPU went offline. */
	WARN_ON_ONCE(!cpu_online(smp_processor_id()));
	return true;
}

void irq_work_single(void *arg)
{
	struct irq_work *work = (struct irq_work *)arg;
	int flags;

	/* Clearing PENDING hands the work back to queuers: one that claims
	 * it from here on makes it run again. The barrier pairs with the
	 * claim's. */
	flags = atomic_read(&work->node.a_flags);
	flags &= ~IRQ_WORK_PENDING;
	atomic_set(&work->node.a_flags, flags);
	smp_mb();

	work->func(work);

	/* Not idle yet if someone claimed it meanwhile. */
	(void)atomic_cmpxchg(&work->node.a_flags, flags, flags & ~IRQ_WORK_BUSY);

	if (!arch_irq_work_has_interrupt())
		rcuwait_wake_up(&work->irqwait);
}

} // extern "C"

static void irq_work_run_list(struct llist_head *list)
{
	struct llist_node *llnode;
	struct irq_work *work, *tmp;

	BUG_ON(!irqs_disabled());
	if (llist_empty(list))
		return;
	/* A lock-free stack: the newest item runs first. */
	llnode = llist_del_all(list);
	llist_for_each_entry_safe(work, tmp, llnode, node.llist)
		irq_work_single(work);
}

extern "C" {

void irq_work_run(void)
{
	irq_work_run_list(this_cpu_ptr(&raised_list));
	irq_work_run_list(this_cpu_ptr(&lazy_list));
}

void irq_work_tick(void)
{
	struct llist_head *raised = this_cpu_ptr(&raised_list);

	struct llist_head *lazy = this_cpu_ptr(&lazy_list);

	/* Without the interrupt the raised items wait for this pass too. */
	if (!llist_empty(raised) && !arch_irq_work_has_interrupt())
		irq_work_run_list(raised);
	if (!llist_empty(lazy))
		irq_work_run_list(lazy);
}

void irq_work_sync(struct irq_work *work)
{
	WARN_ON_ONCE(irqs_disabled());
	might_sleep();

	if (!arch_irq_work_has_interrupt()) {
		rcuwait_wait_event(&work->irqwait, !irq_work_is_busy(work), TASK_UNINTERRUPTIBLE);
		/* The runner may still be reading the waiter slot. */
		synchronize_rcu();
		return;
	}
	while (irq_work_is_busy(work))
		cpu_relax();
}

} // extern "C"

/* Nothing runs in threads in this build. */
static int __init irq_work_init_threads(void) { return 0; }
early_initcall(irq_work_init_threads);
