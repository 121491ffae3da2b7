// In-kernel tests of cross-CPU calls on the running processor: calls to
// this CPU run at once with interrupts off, records pushed on this CPU's
// queue come back through the call-function interrupt, and a flush runs
// the kinds of record in their fixed order. Also: the per-CPU hot-plug
// threads and stoppers are in the task list.
#include <arch/apic.h>
#include <arch/hardirq.h>
#include <arch/irq_vectors.h>
#include <korvu/cpumask.h>
#include <korvu/errno.h>
#include <korvu/irq_work.h>
#include <korvu/irqflags.h>
#include <korvu/ktest.h>
#include <korvu/panic.h>
#include <korvu/printk.h>
#include <korvu/sched.h>
#include <korvu/sched/signal.h>
#include <korvu/smp.h>
#include <korvu/string.h>

namespace smp_ktest {

struct Probe {
	int calls;
	bool irqs_off;
	int cpu;
};

static void record(void *info)
{
	auto *p = (Probe *)info;

	/* Processors run the call at once: each count must land. */
	__atomic_fetch_add(&p->calls, 1, __ATOMIC_RELAXED);
	p->irqs_off = irqs_disabled();
	p->cpu = smp_processor_id();
}

/* Waits, interrupts on, until cond holds or about a second passed. */
template <typename Cond>
static bool spin_until(Cond cond)
{
	for (long i = 0; i < 100000000L && !cond(); i++)
		cpu_relax();
	return cond();
}

/* The order in which records ran, as letters. */
struct Trace {
	char seq[8];
	int n;
};

static Trace trace;

static void note(char c)
{
	if (trace.n < (int)sizeof(trace.seq) - 1)
		trace.seq[trace.n++] = c;
}

static void note_info(void *info) { note((char)(unsigned long)info); }

static void note_irq_work(struct irq_work *work) { note('C'); }

static bool never(int cpu, void *info) { return false; }
static bool always(int cpu, void *info) { return true; }

/* An offline CPU number below nr_cpu_ids, or -1 if all are online. */
static int some_offline_cpu(void)
{
	for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++)
		if (!cpu_online(cpu))
			return (int)cpu;
	return -1;
}

static bool task_named(const char *comm)
{
	struct task_struct *p;

	for_each_process(p)
		if (!strcmp(p->comm, comm))
			return true;
	return false;
}

static int return_cpu_plus_one(void *arg) { return smp_processor_id() + 1; }

} // namespace smp_ktest

using namespace smp_ktest;

KTEST(smp, single_call_to_self_waits_and_runs_with_irqs_off)
{
	Probe p = {};

	KTEST_ASSERT(t, !irqs_disabled());
	KTEST_EXPECT_EQ(t, smp_call_function_single(smp_processor_id(), record, &p, 1), 0);
	KTEST_EXPECT_EQ(t, p.calls, 1);
	KTEST_EXPECT(t, p.irqs_off);
	KTEST_EXPECT(t, !irqs_disabled());

	/* Without wait it runs at once too (this CPU needs no interrupt). */
	KTEST_EXPECT_EQ(t, smp_call_function_single(smp_processor_id(), record, &p, 0), 0);
	KTEST_EXPECT_EQ(t, p.calls, 2);
}

KTEST(smp, single_call_to_missing_or_offline_cpu_fails)
{
	Probe p = {};
	int offline = some_offline_cpu();

	KTEST_EXPECT_EQ(t, smp_call_function_single((int)nr_cpu_ids, record, &p, 1), -ENXIO);
	KTEST_EXPECT_EQ(t, smp_call_function_single((int)nr_cpu_ids, record, &p, 0), -ENXIO);
	if (offline >= 0)
		KTEST_EXPECT_EQ(t, smp_call_function_single(offline, record, &p, 1), -ENXIO);
	KTEST_EXPECT_EQ(t, p.calls, 0);
	/* The non-waiting record went back: a later call can use it. */
	KTEST_EXPECT_EQ(t, smp_call_function_single(smp_processor_id(), record, &p, 0), 0);
	KTEST_EXPECT_EQ(t, p.calls, 1);
}

/* A record pushed on this CPU's own queue comes back through the
 * call-function-single vector. */
KTEST(smp, queued_record_runs_from_the_call_interrupt)
{
	Probe p = {};
	call_single_data_t csd = CSD_INIT(record, &p);
	unsigned int calls = this_cpu_read(irq_stat.irq_call_count);

	if (!apic_accessible())
		KTEST_SKIP(t, "no local APIC");
	preempt_disable();
	local_irq_disable();
	csd.node.u_flags = CSD_FLAG_LOCK;
	__smp_call_single_queue(smp_processor_id(), &csd.node.llist);
	/* Still locked and unrun: a second asynchronous use is refused. */
	KTEST_EXPECT_EQ(t, smp_call_function_single_async(smp_processor_id(), &csd), -EBUSY);
	KTEST_EXPECT_EQ(t, p.calls, 0);
	local_irq_enable();
	KTEST_EXPECT(t, spin_until([&] { return READ_ONCE(p.calls) == 1; }));
	preempt_enable();
	KTEST_EXPECT(t, p.irqs_off);
	KTEST_EXPECT(t, !(READ_ONCE(csd.node.u_flags) & CSD_FLAG_LOCK));
	KTEST_EXPECT_GE(t, this_cpu_read(irq_stat.irq_call_count) - calls, 1u);

	/* Handed back: it may be used again. */
	KTEST_EXPECT_EQ(t, smp_call_function_single_async(smp_processor_id(), &csd), 0);
	KTEST_EXPECT_EQ(t, p.calls, 2);
}

/* Waiting senders are served first, then the rest in arrival order. */
KTEST(smp, flush_runs_sync_records_first_then_the_rest_in_order)
{
	call_single_data_t a = CSD_INIT(note_info, (void *)'A');
	call_single_data_t b = CSD_INIT(note_info, (void *)'B');
	call_single_data_t e = CSD_INIT(note_info, (void *)'E');
	struct irq_work c = IRQ_WORK_INIT(note_irq_work);
	int cpu;

	trace = {};
	a.node.u_flags = CSD_FLAG_LOCK | CSD_TYPE_ASYNC;
	b.node.u_flags = CSD_FLAG_LOCK | CSD_TYPE_SYNC;
	e.node.u_flags = CSD_FLAG_LOCK | CSD_TYPE_SYNC;
	c.node.u_flags = IRQ_WORK_CLAIMED | CSD_TYPE_IRQ_WORK;

	cpu = get_cpu();
	local_irq_disable();
	__smp_call_single_queue(cpu, &a.node.llist);
	__smp_call_single_queue(cpu, &b.node.llist);
	__smp_call_single_queue(cpu, &c.node.llist);
	__smp_call_single_queue(cpu, &e.node.llist);
	generic_smp_call_function_single_interrupt();
	local_irq_enable();
	put_cpu();

	KTEST_EXPECT_STREQ(t, trace.seq, "BEAC");
	KTEST_EXPECT_EQ(t, a.node.u_flags, 0u);
	KTEST_EXPECT_EQ(t, b.node.u_flags, 0u);
	KTEST_EXPECT_EQ(t, e.node.u_flags, 0u);
	KTEST_EXPECT(t, !irq_work_is_busy(&c));
}

KTEST(smp, on_each_cpu_cond_mask_asks_the_condition)
{
	Probe p = {};

	on_each_cpu_cond_mask(never, record, &p, true, cpu_online_mask);
	KTEST_EXPECT_EQ(t, p.calls, 0);
	on_each_cpu_cond_mask(always, record, &p, true, cpu_online_mask);
	KTEST_EXPECT_EQ(t, p.calls, (int)num_online_cpus());
	KTEST_EXPECT(t, p.irqs_off);

	/* The caller runs only when it is in the mask. */
	p = {};
	preempt_disable();
	smp_call_function_many_cond(cpu_online_mask, record, &p, SCF_WAIT, nullptr);
	preempt_enable();
	KTEST_EXPECT_EQ(t, p.calls, (int)num_online_cpus() - 1);
	p = {};
	on_each_cpu(record, &p, 1);
	KTEST_EXPECT_EQ(t, p.calls, (int)num_online_cpus());
}

KTEST(smp, call_on_cpu_returns_the_function_result)
{
	int offline = some_offline_cpu();

	KTEST_EXPECT_EQ(t, smp_call_on_cpu(smp_processor_id(), return_cpu_plus_one, nullptr, false),
			smp_processor_id() + 1);
	KTEST_EXPECT_EQ(t, smp_call_on_cpu(nr_cpu_ids, return_cpu_plus_one, nullptr, false), -ENXIO);
	if (offline >= 0)
		KTEST_EXPECT_EQ(t, smp_call_on_cpu((unsigned int)offline, return_cpu_plus_one, nullptr, false),
				-ENXIO);
}

/* A reschedule interrupt to a task with nothing pending only counts. */
KTEST(smp, reschedule_vector_counts)
{
	unsigned int count = this_cpu_read(irq_stat.irq_resched_count);

	if (!apic_accessible())
		KTEST_SKIP(t, "no local APIC");
	preempt_disable();
	__apic_send_IPI_self(RESCHEDULE_VECTOR);
	KTEST_EXPECT(t, spin_until([&] { return this_cpu_read(irq_stat.irq_resched_count) != count; }));
	preempt_enable();
	KTEST_EXPECT_EQ(t, this_cpu_read(irq_stat.irq_resched_count) - count, 1u);
}

/* Prints the task list (the SysRq-t form) and checks that the boot
 * CPU's hot-plug thread and stopper are in it. */
KTEST(smp, per_cpu_threads_show_in_the_task_list)
{
	show_state_filter(0);
	KTEST_EXPECT(t, task_named("cpuhp/0"));
	KTEST_EXPECT(t, task_named("migration/0"));
}

/* Stopping the other CPUs when there are none sends nothing and waits for
 * nothing, but still switches this CPU's local APIC off; a second stop
 * leaves it to the first. The run ends in a panic. */
KTEST_DESTRUCTIVE(smp_stop, other_cpus_alone)
{
	unsigned int nmis = this_cpu_read(irq_stat.__nmi_count);

	local_irq_disable();
	smp_ops.stop_other_cpus(1);
	pr_info("smp ktest: stopped, local APIC %s, %u NMIs\n",
		apic_read(APIC_SPIV) & APIC_SPIV_APIC_ENABLED ? "on" : "off",
		this_cpu_read(irq_stat.__nmi_count) - nmis);
	smp_ops.stop_other_cpus(0);
	panic("smp ktest: stopped twice");
}
