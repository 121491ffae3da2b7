// In-kernel tests of IRQ work: the self-interrupt runs queued work in
// hard-interrupt context, work queued from an NMI runs once the NMI is
// over, lazy work waits for the tick, and the claim protocol runs a work
// once per claim.
#include <arch/apic.h>
#include <arch/hardirq.h>
#include <arch/irq_vectors.h>
#include <arch/nmi.h>
#include <korvu/hardirq.h>
#include <korvu/irq_work.h>
#include <korvu/irqflags.h>
#include <korvu/jiffies.h>
#include <korvu/ktest.h>
#include <korvu/sched.h>
#include <korvu/smp.h>

namespace irq_work_ktest {

struct Counted {
	struct irq_work work;
	int runs;
	int requeue; /* times the callback queues its own work again */
	bool in_hardirq;
	bool in_nmi;
};

static void count_run(struct irq_work *work)
{
	auto *c = container_of(work, Counted, work);

	WRITE_ONCE(c->runs, c->runs + 1);
	c->in_hardirq = in_hardirq();
	c->in_nmi = in_nmi();
	if (c->requeue > 0) {
		c->requeue--;
		irq_work_queue(work);
	}
}

template <typename Cond>
static bool spin_until(Cond cond)
{
	for (long i = 0; i < 100000000L && !cond(); i++)
		cpu_relax();
	return cond();
}

/* Work queued from the NMI handler below; the handler runs once. */
static Counted from_nmi;
static int nmi_queued;

static int queue_from_nmi(unsigned int type, struct pt_regs *regs)
{
	if (READ_ONCE(nmi_queued))
		return NMI_DONE;
	WRITE_ONCE(nmi_queued, irq_work_queue(&from_nmi.work) ? 1 : -1);
	return NMI_HANDLED;
}

static bool have_interrupt(struct ktest *t)
{
	if (arch_irq_work_has_interrupt() && apic_accessible())
		return true;
	ktest_skip(t, "no local APIC");
	return false;
}

} // namespace irq_work_ktest

using namespace irq_work_ktest;

KTEST(irq_work, queued_twice_before_it_runs_runs_once)
{
	Counted c = {.work = IRQ_WORK_INIT(count_run), .runs = 0, .requeue = 0, .in_hardirq = false, .in_nmi = false};

	if (!have_interrupt(t))
		return;
	/* The interrupts are counted per processor, so both reads of the
	 * count are made with pre-emption off, on the processor that queues. */
	preempt_disable();
	unsigned int irqs = this_cpu_read(irq_stat.apic_irq_work_irqs);
	local_irq_disable();
	KTEST_EXPECT(t, irq_work_queue(&c.work));
	KTEST_EXPECT(t, !irq_work_queue(&c.work));
	KTEST_EXPECT(t, irq_work_is_pending(&c.work));
	KTEST_EXPECT_EQ(t, c.runs, 0);
	local_irq_enable();
	KTEST_EXPECT(t, spin_until([&] { return READ_ONCE(c.runs) != 0; }));
	unsigned int raised = this_cpu_read(irq_stat.apic_irq_work_irqs) - irqs;
	preempt_enable();
	irq_work_sync(&c.work);
	KTEST_EXPECT_EQ(t, c.runs, 1);
	KTEST_EXPECT(t, c.in_hardirq);
	KTEST_EXPECT(t, !irq_work_is_busy(&c.work));
	KTEST_EXPECT_EQ(t, raised, 1u);
}

KTEST(irq_work, requeued_from_its_callback_runs_again)
{
	Counted c = {.work = IRQ_WORK_INIT(count_run), .runs = 0, .requeue = 2, .in_hardirq = false, .in_nmi = false};

	if (!have_interrupt(t))
		return;
	KTEST_EXPECT(t, irq_work_queue(&c.work));
	KTEST_EXPECT(t, spin_until([&] { return READ_ONCE(c.runs) == 3; }));
	irq_work_sync(&c.work);
	KTEST_EXPECT_EQ(t, c.runs, 3);
	KTEST_EXPECT(t, !irq_work_is_busy(&c.work));
}

/* The reason IRQ work exists: an NMI handler cannot do much, but it can
 * queue work that runs in ordinary hard-interrupt context right after. */
KTEST(irq_work, queued_from_nmi_runs_in_hardirq_context)
{
	if (!have_interrupt(t))
		return;
	from_nmi = {.work = IRQ_WORK_INIT(count_run), .runs = 0, .requeue = 0, .in_hardirq = false, .in_nmi = false};
	nmi_queued = 0;
	KTEST_ASSERT_EQ(t, register_nmi_handler(NMI_LOCAL, queue_from_nmi, 0, "ktest_irq_work"), 0);
	preempt_disable();
	__apic_send_IPI_self(NMI_VECTOR);
	KTEST_EXPECT(t, spin_until([] { return READ_ONCE(from_nmi.runs) != 0; }));
	preempt_enable();
	unregister_nmi_handler(NMI_LOCAL, "ktest_irq_work");
	irq_work_sync(&from_nmi.work);
	KTEST_EXPECT_EQ(t, nmi_queued, 1);
	KTEST_EXPECT_EQ(t, from_nmi.runs, 1);
	KTEST_EXPECT(t, from_nmi.in_hardirq);
	KTEST_EXPECT(t, !from_nmi.in_nmi);
}

/* Lazy work raises no interrupt: it waits for the next tick. */
KTEST(irq_work, lazy_work_waits_for_the_tick)
{
	Counted c = {.work = IRQ_WORK_INIT_LAZY(count_run), .runs = 0, .requeue = 0, .in_hardirq = false, .in_nmi = false};
	unsigned int start;

	KTEST_ASSERT(t, !irqs_disabled());
	preempt_disable();
	unsigned int irqs = this_cpu_read(irq_stat.apic_irq_work_irqs);
	/* Just after a timer interrupt of this processor, so that its next
	 * tick is a whole period away. Its ticks are counted, not jiffies:
	 * another processor may be the one that advances jiffies (after a
	 * hot-unplug, say), and its ticks need not come with this one's. */
	start = this_cpu_read(irq_stat.apic_timer_irqs);
	while (this_cpu_read(irq_stat.apic_timer_irqs) == start)
		cpu_relax();
	start = this_cpu_read(irq_stat.apic_timer_irqs);
	KTEST_EXPECT(t, irq_work_queue(&c.work));
	bool waits = irq_work_needs_cpu();
	for (int i = 0; i < 1000; i++)
		cpu_relax();
	/* What the work did before the ticks are read: a tick in between then
	 * shows as a tick, never as a run without one. A host that holds the
	 * processor back can let its next tick in anywhere here; only a
	 * stretch without one can be judged. */
	int runs = READ_ONCE(c.runs);
	barrier();
	if (this_cpu_read(irq_stat.apic_timer_irqs) == start) {
		KTEST_EXPECT(t, waits);
		KTEST_EXPECT_EQ(t, runs, 0);
	}
	KTEST_EXPECT(t, spin_until([&] { return READ_ONCE(c.runs) != 0; }));
	KTEST_EXPECT(t, this_cpu_read(irq_stat.apic_timer_irqs) != start);
	unsigned int raised = this_cpu_read(irq_stat.apic_irq_work_irqs) - irqs;
	preempt_enable();
	irq_work_sync(&c.work);
	KTEST_EXPECT_EQ(t, c.runs, 1);
	KTEST_EXPECT_EQ(t, raised, 0u);
}

KTEST(irq_work, queue_on_this_cpu_runs_here)
{
	Counted c = {.work = IRQ_WORK_INIT(count_run), .runs = 0, .requeue = 0, .in_hardirq = false, .in_nmi = false};

	if (!have_interrupt(t))
		return;
	KTEST_EXPECT(t, irq_work_queue_on(&c.work, raw_smp_processor_id()));
	irq_work_sync(&c.work);
	KTEST_EXPECT_EQ(t, c.runs, 1);
	KTEST_EXPECT(t, c.in_hardirq);
}
