// In-kernel tests of interrupt polling: instances with work left rotate
// behind the others, a disabled instance ignores scheduling, disabling
// waits for a running poll, and a departed processor's instances are
// polled on the processor that ran its tear-down.
#include <korvu/atomic.h>
#include <korvu/bitops.h>
#include <korvu/bottom_half.h>
#include <korvu/cpu.h>
#include <korvu/cpumask.h>
#include <korvu/delay.h>
#include <korvu/irq_poll.h>
#include <korvu/ktest.h>
#include <korvu/percpu.h>
#include <korvu/smp.h>
#include <korvu/timer.h>

namespace irq_poll_ktest {

struct Inst {
	struct irq_poll iop;
	char name;
	int full_calls; /* calls that report a full weight */
	int calls;
	int cpu;
	unsigned int hold_ms; /* busy time per call */
	atomic_t polling;
};

static char order[32];
static int order_n;

static int poll_fn(struct irq_poll *iop, int budget)
{
	Inst *in = container_of(iop, Inst, iop);

	atomic_set(&in->polling, 1);
	if (order_n < (int)sizeof(order) - 1)
		order[order_n++] = in->name;
	in->calls++;
	in->cpu = (int)raw_smp_processor_id();
	if (in->hold_ms)
		mdelay(in->hold_ms);
	atomic_set(&in->polling, 0);
	if (in->calls <= in->full_calls)
		return budget;
	irq_poll_complete(iop);
	return budget - 1;
}

static void make(Inst *in, char name, int full_calls)
{
	*in = {};
	irq_poll_init(&in->iop, 4, poll_fn);
	in->name = name;
	in->full_calls = full_calls;
}

KTEST(irq_poll, instances_with_work_left_rotate)
{
	Inst a, b;

	make(&a, 'A', 3);
	make(&b, 'B', 2);
	order_n = 0;
	/* Both are queued before the soft interrupt runs, at the re-enable. */
	local_bh_disable();
	irq_poll_sched(&a.iop);
	irq_poll_sched(&b.iop);
	irq_poll_sched(&a.iop); /* already scheduled: no second entry */
	local_bh_enable();
	order[order_n] = 0;
	KTEST_EXPECT_STREQ(t, order, "ABABABA");
	KTEST_EXPECT(t, !test_bit(IRQ_POLL_F_SCHED, &a.iop.state));
	KTEST_EXPECT(t, !test_bit(IRQ_POLL_F_SCHED, &b.iop.state));
	KTEST_EXPECT(t, list_empty(this_cpu_ptr(&blk_cpu_iopoll)));
}

KTEST(irq_poll, the_budget_defers_the_rest)
{
	Inst a;

	/* 100 full calls of weight 4 need two runs of 256 at least. */
	make(&a, 'A', 100);
	order_n = 0;
	irq_poll_sched(&a.iop);
	for (int i = 0; i < 1000 && test_bit(IRQ_POLL_F_SCHED, &a.iop.state); i++)
		msleep(1);
	KTEST_EXPECT_EQ(t, a.calls, 101);
	KTEST_EXPECT(t, !test_bit(IRQ_POLL_F_SCHED, &a.iop.state));
}

KTEST(irq_poll, a_disabled_instance_ignores_scheduling)
{
	Inst a;

	make(&a, 'A', 0);
	irq_poll_disable(&a.iop);
	KTEST_EXPECT(t, test_bit(IRQ_POLL_F_SCHED, &a.iop.state));
	KTEST_EXPECT(t, !test_bit(IRQ_POLL_F_DISABLE, &a.iop.state));
	local_bh_disable();
	irq_poll_sched(&a.iop);
	KTEST_EXPECT(t, list_empty(this_cpu_ptr(&blk_cpu_iopoll)));
	local_bh_enable();
	KTEST_EXPECT_EQ(t, a.calls, 0);
	irq_poll_enable(&a.iop);
	/* Raised in this task, the run comes at the re-enable. */
	local_bh_disable();
	irq_poll_sched(&a.iop);
	local_bh_enable();
	KTEST_EXPECT_EQ(t, a.calls, 1);
}

static void sched_here(void *arg) { irq_poll_sched(&((Inst *)arg)->iop); }

KTEST(irq_poll, disable_waits_for_a_running_poll)
{
	unsigned int other = cpumask_last(cpu_online_mask);
	Inst a;

	if (other == (unsigned int)raw_smp_processor_id() || other >= nr_cpu_ids)
		KTEST_SKIP(t, "needs a second online CPU");
	/* Always more work, 20 ms per call, polled on the other processor. */
	make(&a, 'A', 1 << 30);
	a.hold_ms = 20;
	smp_call_function_single((int)other, sched_here, &a, 0);
	while (!atomic_read(&a.polling))
		cpu_relax();
	irq_poll_disable(&a.iop);
	int calls = a.calls;

	KTEST_EXPECT_EQ(t, atomic_read(&a.polling), 0);
	KTEST_EXPECT(t, test_bit(IRQ_POLL_F_SCHED, &a.iop.state));
	msleep(50);
	KTEST_EXPECT_EQ(t, a.calls, calls);
	KTEST_EXPECT(t, list_empty(&per_cpu(blk_cpu_iopoll, other)));
	irq_poll_enable(&a.iop);
}

/* Strands an instance on the processor it runs on, as if its interrupt
 * came just before the processor went away. */
static void strand_here(void *arg)
{
	Inst *in = (Inst *)arg;

	set_bit(IRQ_POLL_F_SCHED, &in->iop.state);
	list_add_tail(&in->iop.list, this_cpu_ptr(&blk_cpu_iopoll));
}

KTEST(irq_poll, a_departed_processors_instances_move)
{
	unsigned int victim = cpumask_last(cpu_online_mask);
	Inst a;

	if (victim == 0 || victim >= nr_cpu_ids)
		KTEST_SKIP(t, "needs a second online CPU");
	make(&a, 'A', 0);
	a.cpu = -1;
	smp_call_function_single((int)victim, strand_here, &a, 1);
	KTEST_EXPECT_EQ(t, a.calls, 0);
	KTEST_ASSERT_EQ(t, remove_cpu(victim), 0);
	for (int i = 0; i < 1000 && !a.calls; i++)
		msleep(1);
	KTEST_EXPECT_EQ(t, a.calls, 1);
	KTEST_EXPECT(t, a.cpu != (int)victim && a.cpu >= 0);
	KTEST_EXPECT(t, list_empty(&per_cpu(blk_cpu_iopoll, victim)));
	KTEST_EXPECT_EQ(t, add_cpu(victim), 0);
}

} // namespace irq_poll_ktest
