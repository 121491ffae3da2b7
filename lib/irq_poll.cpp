/* Interrupt polling. IRQ_POLL_F_SCHED keeps an instance on at most one
 * processor's list and polled by at most one processor at a time; a run
 * of the soft interrupt handles at most irq_poll_budget completions and
 * at most one jiffy, and leaves the rest for a later run. */
#include <korvu/bitops.h>
#include <korvu/bottom_half.h>
#include <korvu/bug.h>
#include <korvu/cpuhotplug.h>
#include <korvu/delay.h>
#include <korvu/init.h>
#include <korvu/interrupt.h>
#include <korvu/irq_poll.h>
#include <korvu/irqflags.h>
#include <korvu/jiffies.h>
#include <korvu/percpu.h>
#include <korvu/string.h>
#include <korvu/timer.h>

extern "C" {

DEFINE_PER_CPU(struct list_head, blk_cpu_iopoll);
int irq_poll_budget = 256;

void irq_poll_init(struct irq_poll *iop, int weight, irq_poll_fn *poll)
{
	memset(iop, 0, sizeof(*iop));
	INIT_LIST_HEAD(&iop->list);
	iop->weight = weight;
	iop->poll = poll;
}

void irq_poll_sched(struct irq_poll *iop)
{
	unsigned long flags;

	if (test_bit(IRQ_POLL_F_DISABLE, &iop->state))
		return;
	if (test_and_set_bit(IRQ_POLL_F_SCHED, &iop->state))
		return;
	local_irq_save(flags);
	list_add_tail(&iop->list, this_cpu_ptr(&blk_cpu_iopoll));
	raise_softirq_irqoff(IRQ_POLL_SOFTIRQ);
	local_irq_restore(flags);
}

/* Caller has interrupts disabled. */
void __irq_poll_complete(struct irq_poll *iop)
{
	list_del(&iop->list);
	clear_bit_unlock(IRQ_POLL_F_SCHED, &iop->state);
}

/* Called by a poll function that found less work than its weight. */
void irq_poll_complete(struct irq_poll *iop)
{
	unsigned long flags;

	local_irq_save(flags);
	__irq_poll_complete(iop);
	local_irq_restore(flags);
}

/* Returns once no poll runs or is queued; the instance then stays marked
 * as scheduled, and so inert, until enabled. */
void irq_poll_disable(struct irq_poll *iop)
{
	set_bit(IRQ_POLL_F_DISABLE, &iop->state);
	while (test_and_set_bit(IRQ_POLL_F_SCHED, &iop->state))
		msleep(1);
	clear_bit(IRQ_POLL_F_DISABLE, &iop->state);
}

void irq_poll_enable(struct irq_poll *iop)
{
	BUG_ON(!test_bit(IRQ_POLL_F_SCHED, &iop->state));
	clear_bit_unlock(IRQ_POLL_F_SCHED, &iop->state);
}

void irq_poll_softirq(void)
{
	struct list_head *list = this_cpu_ptr(&blk_cpu_iopoll);
	int budget = irq_poll_budget;
	unsigned long start_time = jiffies;
	bool rearm = false;

	local_irq_disable();
	while (!list_empty(list)) {
		if (budget <= 0 || time_after(jiffies, start_time)) {
			rearm = true;
			break;
		}
		local_irq_enable();

		/* Only this processor removes entries from its list, so the
		 * first one stays put while interrupts are on. */
		struct irq_poll *iop = list_first_entry(list, struct irq_poll, list);
		int weight = iop->weight;
		int work = 0;

		if (test_bit(IRQ_POLL_F_SCHED, &iop->state))
			work = iop->poll(iop, weight);
		budget -= work;
		local_irq_disable();

		/* Less than the weight: the poll function completed it. */
		if (work < weight)
			continue;
		if (test_bit(IRQ_POLL_F_DISABLE, &iop->state))
			__irq_poll_complete(iop);
		else
			list_move_tail(&iop->list, list);
	}
	if (rearm)
		__raise_softirq_irqoff(IRQ_POLL_SOFTIRQ);
	local_irq_enable();
}

/* The departed processor's instances go to the front of this one's list. */
int irq_poll_cpu_dead(unsigned int cpu)
{
	local_bh_disable();
	local_irq_disable();
	list_splice_init(&per_cpu(blk_cpu_iopoll, cpu), this_cpu_ptr(&blk_cpu_iopoll));
	__raise_softirq_irqoff(IRQ_POLL_SOFTIRQ);
	local_irq_enable();
	local_bh_enable();
	return 0;
}

static int __init irq_poll_setup(void)
{
	unsigned int cpu;

	for_each_possible_cpu(cpu)
		INIT_LIST_HEAD(&per_cpu(blk_cpu_iopoll, cpu));
	open_softirq(IRQ_POLL_SOFTIRQ, irq_poll_softirq);
	cpuhp_setup_state_nocalls(CPUHP_IRQ_POLL_DEAD, "irq_poll:dead", nullptr, irq_poll_cpu_dead);
	return 0;
}
subsys_initcall(irq_poll_setup);

} // extern "C"
