// In-kernel tests of interrupt delivery: the C entry of the device vectors
// on the interrupt stack, the vector table's sentinels, soft interrupts
// raised in a handler and run on the way out, shared and threaded
// handlers, counted disable and enable, and the stuck-line detector.
//
// No device raises anything here: each delivery calls the common entry
// with a register frame as the entry stub would build it (kernel mode,
// interrupts off), on a vector borrowed from every CPU's table for the
// test's line.
#include <arch/fpu/api.h>
#include <arch/hardirq.h>
#include <arch/irq.h>
#include <arch/ptrace.h>
#include <arch/segment.h>
#include <korvu/interrupt.h>
#include <korvu/irq_poll.h>
#include <korvu/irqdesc.h>
#include <korvu/kernel.h>
#include <korvu/ktest.h>
#include <korvu/printk.h>
#include <korvu/sched.h>
#include <korvu/spinlock.h>
#include <korvu/sprintf.h>
#include <korvu/string.h>
#include <korvu/tick.h>

#include "../../../../kernel/irq/internals.h"
#include "../../../../kernel/printk/internal.h"

namespace irq_ktest {

/* What the test chip was asked to do. */
struct chip_calls {
	int mask, unmask, retrigger;
};
static struct chip_calls calls;

static void ktest_mask(struct irq_data *d) { calls.mask++; }
static void ktest_unmask(struct irq_data *d) { calls.unmask++; }
static void ktest_ack(struct irq_data *d) {}
/* Re-raising is only recorded: the test delivers by hand. */
static int ktest_retrigger(struct irq_data *d)
{
	calls.retrigger++;
	return 1;
}

static struct irq_chip *test_chip(void)
{
	static struct irq_chip chip;

	chip.name = "ktest";
	chip.irq_mask = ktest_mask;
	chip.irq_unmask = ktest_unmask;
	chip.irq_ack = ktest_ack;
	chip.irq_retrigger = ktest_retrigger;
	chip.flags = IRQCHIP_SKIP_SET_WAKE;
	return &chip;
}

/* A fresh line with the test chip and a vector that reaches it on every
 * CPU; both are given back at the end. */
class TestLine {
public:
	explicit TestLine(irq_flow_handler_t flow)
	{
		calls = {};
		if (irq_init_percpu_irqstack(smp_processor_id()))
			return;
		irq_ = irq_alloc_desc(NUMA_NO_NODE);
		if (irq_ < 0)
			return;
		irq_set_chip_and_handler((unsigned int)irq_, test_chip(), flow);
		lock_vector_lock();
		for (unsigned int v = FIRST_SYSTEM_VECTOR - 1; v >= FIRST_EXTERNAL_VECTOR && !vector_; v--)
			if (vector_free_everywhere(v))
				vector_ = v;
		if (vector_)
			set_everywhere(irq_to_desc((unsigned int)irq_));
		unlock_vector_lock();
	}
	~TestLine()
	{
		if (vector_) {
			lock_vector_lock();
			set_everywhere(VECTOR_UNUSED);
			unlock_vector_lock();
		}
		if (irq_ >= 0)
			irq_free_desc((unsigned int)irq_);
	}
	TestLine(const TestLine &) = delete;
	TestLine &operator=(const TestLine &) = delete;

	bool ok() const { return irq_ >= 0 && vector_; }
	unsigned int irq() const { return (unsigned int)irq_; }
	unsigned int vector() const { return vector_; }
	struct irq_desc *desc() const { return irq_to_desc((unsigned int)irq_); }

private:
	static bool vector_free_everywhere(unsigned int v)
	{
		unsigned int cpu;

		for_each_possible_cpu(cpu)
			if (per_cpu(vector_irq, cpu)[v] != VECTOR_UNUSED)
				return false;
		return true;
	}
	void set_everywhere(struct irq_desc *desc) const
	{
		unsigned int cpu;

		for_each_possible_cpu(cpu)
			per_cpu(vector_irq, cpu)[vector_] = desc;
	}

	int irq_ = -1;
	unsigned int vector_ = 0;
};

/* The registers of the last delivery, for the handlers to compare. */
static struct pt_regs *delivered_regs;

/* Enters vector as the entry stub does for an interrupt that arrived in
 * kernel code running with interrupts off: nothing is pre-empted on the
 * way out. */
static noinline void deliver(unsigned int vector)
{
	struct pt_regs regs = {};
	unsigned long flags;

	regs.cs = __KERNEL_CS;
	regs.ss = __KERNEL_DS;
	regs.flags = 0x2; /* the bit that is always set; IF clear */
	regs.ip = (unsigned long)&deliver;
	regs.sp = (unsigned long)__builtin_frame_address(0);
	delivered_regs = &regs;
	local_irq_save(flags);
	common_interrupt(&regs, vector);
	local_irq_restore(flags);
}

/* Whether the address lies on this CPU's interrupt stack. */
static bool on_irq_stack(const void *p)
{
	unsigned long top = (unsigned long)this_cpu_read(pcpu_hot.hardirq_stack_ptr) + 8;

	return (unsigned long)p < top && (unsigned long)p >= top - IRQ_STACK_SIZE;
}

/* How many records from seq on contain text. */
static int records_with(u64 seq, const char *text)
{
	struct printk_info info;
	struct printk_record r;
	static char buf[256];
	int n = 0;

	prb_rec_init_rd(&r, &info, buf, sizeof(buf) - 1);
	for (; prb_read_valid(prb, seq, &r); seq = info.seq + 1) {
		buf[min_t(unsigned int, info.text_len, sizeof(buf) - 1)] = '\0';
		n += !!strstr(buf, text);
	}
	return n;
}

/* What a hard handler saw. */
struct seen {
	int runs;
	int delivered; /* runs for this test's own deliveries */
	bool hardirq, on_stack, stack_inuse, regs;
	irqreturn_t result;
};

static irqreturn_t record_handler(int irq, void *dev_id)
{
	struct seen *s = (struct seen *)dev_id;
	int here;

	s->runs++;
	s->hardirq = in_hardirq() && !in_serving_softirq();
	s->on_stack = on_irq_stack(&here);
	s->stack_inuse = this_cpu_read(pcpu_hot.hardirq_stack_inuse);
	s->regs = get_irq_regs() == delivered_regs;
	if (s->regs)
		s->delivered++;
	return s->result;
}

} // namespace irq_ktest

using namespace irq_ktest;

/* A device interrupt runs its line's handler once, in hard-interrupt
 * context on the CPU's interrupt stack, with the interrupted registers at
 * hand; afterwards the context counter and the stack flag are as before. */
KTEST(irq, common_interrupt_runs_the_handler_on_the_interrupt_stack)
{
	TestLine line(handle_level_irq);
	struct seen s = {};
	int count = preempt_count();

	KTEST_ASSERT(t, line.ok());
	s.result = IRQ_HANDLED;
	KTEST_ASSERT_EQ(t, request_irq(line.irq(), record_handler, 0, "ktest", &s), 0);
	calls = {};
	deliver(line.vector());
	KTEST_EXPECT_EQ(t, s.runs, 1);
	KTEST_EXPECT(t, s.hardirq);
	KTEST_EXPECT(t, s.on_stack);
	KTEST_EXPECT(t, s.stack_inuse);
	KTEST_EXPECT(t, s.regs);
	KTEST_EXPECT_EQ(t, preempt_count(), count);
	KTEST_EXPECT(t, !this_cpu_read(pcpu_hot.hardirq_stack_inuse));
	KTEST_EXPECT(t, get_irq_regs() != delivered_regs);
	/* The level flow masked the line around the handler. */
	KTEST_EXPECT_EQ(t, calls.mask, 1);
	KTEST_EXPECT_EQ(t, calls.unmask, 1);
	KTEST_EXPECT_STREQ(t, (const char *)free_irq(line.irq(), &s), "ktest");
}

/* A vector without a descriptor is reported (free) or quietly reset to
 * free (shut down, retriggered); none of them reaches a handler. */
KTEST(irq, vectors_without_a_descriptor)
{
	static const struct {
		struct irq_desc *entry;
		int messages;
	} cases[] = {
		{VECTOR_UNUSED, 1},
		{VECTOR_SHUTDOWN, 0},
		{VECTOR_RETRIGGERED, 0},
	};
	TestLine line(handle_level_irq);
	char text[48];

	KTEST_ASSERT(t, line.ok());
	snprintf(text, sizeof(text), "No irq handler for %d.%u", smp_processor_id(), line.vector());
	for (const auto &c : cases) {
		u64 seq = prb_next_seq(prb);
		int count = preempt_count();

		this_cpu_write(vector_irq[line.vector()], c.entry);
		deliver(line.vector());
		KTEST_EXPECT_EQ(t, this_cpu_read(vector_irq[line.vector()]), VECTOR_UNUSED);
		KTEST_EXPECT_EQ(t, records_with(seq, text), c.messages);
		KTEST_EXPECT_EQ(t, preempt_count(), count);
	}
	/* The line's own count saw none of them. */
	KTEST_EXPECT_EQ(t, line.desc()->tot_count, 0u);
}

namespace irq_ktest {

/* Keeps the tick (interrupt 0, or this CPU's own timer) out while it
 * lives: its interrupt exit would run a pending kind in this task, and
 * the jiffy it adds can end a soft-interrupt pass early and hand the rest
 * to ksoftirqd. The line is masked at once, not at its next interrupt. */
struct NoTick {
	NoTick()
	{
		irq_set_status_flags(0, IRQ_DISABLE_UNLAZY);
		disable_irq(0);
		/* The tick may come from this CPU's own timer instead. */
		local_irq_disable();
		tick_suspend_local();
		local_irq_enable();
	}
	~NoTick()
	{
		local_irq_disable();
		tick_resume_local();
		local_irq_enable();
		enable_irq(0);
		irq_clear_status_flags(0, IRQ_DISABLE_UNLAZY);
	}
};

/* The kind the soft-interrupt case raises is borrowed from interrupt
 * polling, which raises it only for scheduled instances, and no instance
 * is scheduled while these cases run (a kind raised by its owner's work
 * meanwhile would run outside the interrupt). Its handler is put back
 * after. */
constexpr int borrowed_softirq = IRQ_POLL_SOFTIRQ;

/* A soft interrupt raised by a hard handler; the handler of the kind
 * delivers a second interrupt of the same line on its first run, which
 * raises the kind again. */
struct softirq_run {
	int hard, soft, depth, max_depth;
	bool soft_ctx, irqs_on, nested_on_stack;
	bool soft_on_stack[2];
	struct task_struct *soft_by[2];
	char order[16];
	int pos;
	unsigned int vector;
};
static struct softirq_run sr;

static irqreturn_t raising_handler(int irq, void *dev_id)
{
	int here;

	sr.hard++;
	sr.order[sr.pos++] = 'H';
	/* A nested interrupt stays on the stack it interrupted. */
	if (sr.depth)
		sr.nested_on_stack = on_irq_stack(&here) && this_cpu_read(pcpu_hot.hardirq_stack_inuse);
	raise_softirq_irqoff(borrowed_softirq);
	return IRQ_HANDLED;
}

static void borrowed_action(void)
{
	int here;

	sr.depth++;
	sr.max_depth = max(sr.max_depth, sr.depth);
	sr.soft++;
	sr.order[sr.pos++] = 'S';
	sr.soft_ctx = in_serving_softirq() && !in_hardirq();
	sr.irqs_on = !irqs_disabled();
	if (sr.soft <= 2) {
		sr.soft_on_stack[sr.soft - 1] = on_irq_stack(&here);
		sr.soft_by[sr.soft - 1] = current;
	}
	if (sr.soft == 1)
		deliver(sr.vector);
	sr.depth--;
}

} // namespace irq_ktest

/* The kind runs when the interrupt returns, in soft-interrupt context with
 * interrupts on, still on the interrupt stack; an interrupt that arrives
 * while it runs only raises it again, and the same pass runs it after,
 * unless the pass ends first (a jiffy counted by another CPU, a reschedule
 * due): then ksoftirqd runs it. */
KTEST(softirq, raised_in_a_handler_runs_on_interrupt_exit)
{
	TestLine line(handle_edge_irq);
	NoTick quiet;

	KTEST_ASSERT(t, line.ok());
	sr = {};
	sr.vector = line.vector();
	open_softirq(borrowed_softirq, borrowed_action);
	KTEST_ASSERT_EQ(t, request_irq(line.irq(), raising_handler, 0, "ktest-raise", &sr), 0);
	deliver(line.vector());
	free_irq(line.irq(), &sr);
	open_softirq(borrowed_softirq, irq_poll_softirq);

	KTEST_EXPECT_STREQ(t, sr.order, "HSHS");
	KTEST_EXPECT_EQ(t, sr.max_depth, 1);
	KTEST_EXPECT(t, sr.soft_ctx);
	KTEST_EXPECT(t, sr.irqs_on);
	KTEST_EXPECT(t, sr.soft_on_stack[0]);
	KTEST_EXPECT(t, sr.soft_on_stack[1] || sr.soft_by[1] == this_cpu_ksoftirqd());
	KTEST_EXPECT(t, sr.nested_on_stack);
	KTEST_EXPECT_EQ(t, local_softirq_pending(), 0);
	KTEST_EXPECT(t, !in_interrupt());
}

namespace irq_ktest {

/* Who ran a kind that keeps raising itself, run by run. */
struct rerun {
	struct task_struct *by[32];
	bool on_irq_stack[32];
	int runs, limit;
};
static struct rerun rr;

static void rerunning_action(void)
{
	int here;

	if (rr.runs < (int)ARRAY_SIZE(rr.by)) {
		rr.by[rr.runs] = current;
		rr.on_irq_stack[rr.runs] = on_irq_stack(&here);
	}
	if (++rr.runs < rr.limit)
		raise_softirq_irqoff(IRQ_POLL_SOFTIRQ);
}

/* Lets other tasks run until cond holds or many turns went by. */
template <typename Cond> static bool yield_until(Cond cond)
{
	for (int i = 0; i < 10000 && !cond(); i++)
		yield();
	return cond();
}

} // namespace irq_ktest

/* Raised with bottom halves disabled, the kind waits for the enable and
 * runs there, in this task; a kind that keeps raising itself runs at most
 * ten times in one pass, and ksoftirqd takes over the rest. */
KTEST(softirq, bottom_half_enable_runs_and_ksoftirqd_takes_over)
{
	struct task_struct *ksoftirqd_task = this_cpu_ksoftirqd();
	int in_caller = 0;

	KTEST_ASSERT(t, ksoftirqd_task != nullptr);
	NoTick quiet;
	rr = {};
	rr.limit = 25;
	open_softirq(IRQ_POLL_SOFTIRQ, rerunning_action);

	local_bh_disable();
	raise_softirq(IRQ_POLL_SOFTIRQ);
	/* Nothing runs, and nothing is handed to the thread, while bottom
	 * halves are off. */
	KTEST_EXPECT_EQ(t, rr.runs, 0);
	KTEST_EXPECT_EQ(t, local_softirq_pending(), 1u << IRQ_POLL_SOFTIRQ);
	local_bh_enable();

	while (in_caller < rr.runs && rr.by[in_caller] == current)
		in_caller++;
	KTEST_EXPECT_GE(t, in_caller, 1);
	KTEST_EXPECT_LE(t, in_caller, 10);
	KTEST_EXPECT(t, yield_until([] { return READ_ONCE(rr.runs) >= rr.limit; }));
	KTEST_EXPECT_EQ(t, rr.runs, rr.limit);
	/* Or another interrupt's exit, on the interrupt stack. */
	for (int i = in_caller; i < rr.limit; i++)
		KTEST_EXPECT(t, rr.by[i] == ksoftirqd_task || rr.on_irq_stack[i]);
	open_softirq(IRQ_POLL_SOFTIRQ, irq_poll_softirq);
}

/* The other ways of turning bottom halves off and on again: a kind raised
 * inside runs at the unlock, in this task, not later in ksoftirqd. */
KTEST(softirq, bh_lock_and_fpregs_unlock_run_what_was_raised)
{
	static DEFINE_SPINLOCK(lock);
	static const struct {
		const char *name;
		void (*off)(void);
		void (*on)(void);
	} forms[] = {
		{"spin_lock_bh", [] { spin_lock_bh(&lock); }, [] { spin_unlock_bh(&lock); }},
		{"fpregs_lock", [] { fpregs_lock(); }, [] { fpregs_unlock(); }},
	};

	open_softirq(IRQ_POLL_SOFTIRQ, rerunning_action);
	for (const auto &f : forms) {
		int count = preempt_count();

		rr = {};
		rr.limit = 1;
		f.off();
		raise_softirq(IRQ_POLL_SOFTIRQ);
		KTEST_EXPECT_EQ(t, rr.runs, 0);
		f.on();
		/* Names the form that left the kind pending or ran it twice. */
		if (rr.runs != 1 || rr.by[0] != current)
			ktest_fail(t, __FILE__, __LINE__, f.name);
		KTEST_EXPECT_EQ(t, preempt_count(), count);
	}
	open_softirq(IRQ_POLL_SOFTIRQ, irq_poll_softirq);
}

/* Raised from a task with bottom halves on, the kind goes to ksoftirqd:
 * the raise wakes it. Another interrupt's exit may still come first and
 * run the kind there, in whatever task it interrupted, on the interrupt
 * stack; nothing else runs it. */
KTEST(softirq, raised_by_a_task_runs_in_ksoftirqd)
{
	NoTick quiet;
	struct task_struct *ksoftirqd_task = this_cpu_ksoftirqd();

	KTEST_ASSERT(t, ksoftirqd_task != nullptr);
	rr = {};
	rr.limit = 1;
	open_softirq(IRQ_POLL_SOFTIRQ, rerunning_action);
	raise_softirq(IRQ_POLL_SOFTIRQ);
	if (!READ_ONCE(rr.runs))
		KTEST_EXPECT(t, task_is_running(ksoftirqd_task));
	KTEST_EXPECT(t, yield_until([] { return READ_ONCE(rr.runs) == 1; }));
	KTEST_EXPECT(t, rr.by[0] == ksoftirqd_task || rr.on_irq_stack[0]);
	open_softirq(IRQ_POLL_SOFTIRQ, irq_poll_softirq);
}

/* Sharers of a line run in request order and leave one by one; the line
 * stops with the last. A sharer that does not agree to share is refused. */
KTEST(irq, shared_handlers_run_in_order_and_leave_one_by_one)
{
	TestLine line(handle_level_irq);
	struct seen a = {}, b = {}, loner = {};

	KTEST_ASSERT(t, line.ok());
	a.result = IRQ_HANDLED;
	b.result = IRQ_NONE;
	KTEST_ASSERT_EQ(t, request_irq(line.irq(), record_handler, IRQ_REQ_SHARED, "ktest-a", &a), 0);
	KTEST_ASSERT_EQ(t, request_irq(line.irq(), record_handler, IRQ_REQ_SHARED, "ktest-b", &b), 0);
	KTEST_EXPECT_EQ(t, request_irq(line.irq(), record_handler, 0, "ktest-loner", &loner), -EBUSY);
	KTEST_EXPECT(t, irqd_is_started(&line.desc()->irq_data));

	deliver(line.vector());
	KTEST_EXPECT_EQ(t, a.runs, 1);
	KTEST_EXPECT_EQ(t, b.runs, 1);
	/* One handled: nothing unhandled is counted. */
	KTEST_EXPECT_EQ(t, line.desc()->irqs_unhandled, 0u);

	KTEST_EXPECT_STREQ(t, (const char *)free_irq(line.irq(), &a), "ktest-a");
	KTEST_EXPECT(t, irqd_is_started(&line.desc()->irq_data));
	deliver(line.vector());
	KTEST_EXPECT_EQ(t, a.runs, 1);
	KTEST_EXPECT_EQ(t, b.runs, 2);
	KTEST_EXPECT_EQ(t, line.desc()->irqs_unhandled, 1u);

	KTEST_EXPECT_STREQ(t, (const char *)free_irq(line.irq(), &b), "ktest-b");
	KTEST_EXPECT(t, !irqd_is_started(&line.desc()->irq_data));
	KTEST_EXPECT(t, !irq_has_action(line.irq()));
	KTEST_EXPECT_EQ(t, loner.runs, 0);
}

namespace irq_ktest {

struct threaded {
	int hard, thread_runs;
	bool process_ctx, masked_while_running;
	unsigned int policy, rt_priority;
	char comm[TASK_COMM_LEN];
	struct irq_desc *desc;
};

static irqreturn_t wake_thread_handler(int irq, void *dev_id)
{
	((struct threaded *)dev_id)->hard++;
	return IRQ_WAKE_THREAD;
}

static irqreturn_t thread_fn(int irq, void *dev_id)
{
	struct threaded *th = (struct threaded *)dev_id;

	th->thread_runs++;
	/* Interrupts are not checked: start-up has not switched them on. */
	th->process_ctx = !in_interrupt() && (current->flags & PF_KTHREAD);
	th->masked_while_running = irqd_irq_masked(&th->desc->irq_data);
	get_task_comm(th->comm, current);
	th->policy = current->policy;
	th->rt_priority = current->rt_priority;
	return IRQ_HANDLED;
}

} // namespace irq_ktest

/* Two wake-ups before the thread gets the CPU make one run of the thread
 * function, in its own FIFO thread named after the line; a oneshot line
 * stays masked until that run is over. */
KTEST(irq, threaded_handler_runs_once_per_batch_of_wakeups)
{
	static const struct {
		irq_flow_handler_t flow;
		unsigned long flags;
		bool masked_while_running;
	} cases[] = {
		{handle_edge_irq, 0, false},
		{handle_level_irq, IRQ_REQ_ONESHOT, true},
	};

	for (const auto &c : cases) {
		TestLine line(c.flow);
		struct threaded th = {};
		char want[TASK_COMM_LEN];

		KTEST_ASSERT(t, line.ok());
		th.desc = line.desc();
		KTEST_ASSERT_EQ(t, request_threaded_irq(line.irq(), wake_thread_handler, thread_fn, c.flags, "ktest-thr", &th), 0);
		KTEST_ASSERT(t, line.desc()->action->thread != nullptr);

		preempt_disable();
		deliver(line.vector());
		deliver(line.vector());
		KTEST_EXPECT_EQ(t, atomic_read(&line.desc()->threads_active), 1);
		preempt_enable();
		synchronize_irq(line.irq());

		KTEST_EXPECT_EQ(t, th.hard, 2);
		KTEST_EXPECT_EQ(t, th.thread_runs, 1);
		KTEST_EXPECT(t, th.process_ctx);
		KTEST_EXPECT_EQ(t, th.masked_while_running, c.masked_while_running);
		KTEST_EXPECT(t, !irqd_irq_masked(&line.desc()->irq_data));
		KTEST_EXPECT_EQ(t, atomic_read(&line.desc()->threads_handled), 1);
		KTEST_EXPECT_EQ(t, line.desc()->threads_oneshot, 0ul);
		snprintf(want, sizeof(want), "irq/%u-ktest-thr", line.irq());
		KTEST_EXPECT_STREQ(t, th.comm, want);
		KTEST_EXPECT_EQ(t, th.policy, (unsigned int)SCHED_FIFO);
		KTEST_EXPECT_EQ(t, th.rt_priority, (unsigned int)MAX_RT_PRIO / 2);
		KTEST_EXPECT_STREQ(t, (const char *)free_irq(line.irq(), &th), "ktest-thr");
	}
}

/* A thread woken from outside the interrupt runs its function once more
 * even when the line is released at once: release waits for it. */
KTEST(irq, thread_woken_from_outside_runs_before_release)
{
	TestLine line(handle_level_irq);
	struct threaded th = {};
	int other;

	KTEST_ASSERT(t, line.ok());
	th.desc = line.desc();
	KTEST_ASSERT_EQ(t, request_threaded_irq(line.irq(), wake_thread_handler, thread_fn, IRQ_REQ_ONESHOT, "ktest-thr", &th), 0);
	preempt_disable();
	irq_wake_thread(line.irq(), &other); /* nobody's cookie: nothing */
	KTEST_EXPECT_EQ(t, atomic_read(&line.desc()->threads_active), 0);
	irq_wake_thread(line.irq(), &th);
	KTEST_EXPECT_EQ(t, atomic_read(&line.desc()->threads_active), 1);
	preempt_enable();
	KTEST_EXPECT_STREQ(t, (const char *)free_irq(line.irq(), &th), "ktest-thr");
	KTEST_EXPECT_EQ(t, th.thread_runs, 1);
	KTEST_EXPECT_EQ(t, th.hard, 0);
	KTEST_EXPECT_EQ(t, atomic_read(&line.desc()->threads_active), 0);
}

/* Disables nest: the line runs again only after the last enable, and an
 * edge that came in between is replayed then. */
KTEST(irq, disable_and_enable_nest)
{
	TestLine line(handle_edge_irq);
	struct seen s = {};

	KTEST_ASSERT(t, line.ok());
	s.result = IRQ_HANDLED;
	KTEST_ASSERT_EQ(t, request_irq(line.irq(), record_handler, 0, "ktest", &s), 0);

	disable_irq(line.irq());
	disable_irq(line.irq());
	deliver(line.vector());
	KTEST_EXPECT_EQ(t, s.runs, 0);
	KTEST_EXPECT(t, line.desc()->istate & IRQS_PENDING);

	enable_irq(line.irq());
	KTEST_EXPECT_EQ(t, line.desc()->depth, 1u);
	KTEST_EXPECT_EQ(t, calls.retrigger, 0);
	KTEST_EXPECT(t, irqd_irq_disabled(&line.desc()->irq_data));

	enable_irq(line.irq());
	KTEST_EXPECT_EQ(t, line.desc()->depth, 0u);
	KTEST_EXPECT_EQ(t, calls.retrigger, 1);
	KTEST_EXPECT(t, !irqd_irq_disabled(&line.desc()->irq_data));
	/* The chip re-raised the edge: here it arrives. */
	deliver(line.vector());
	KTEST_EXPECT_EQ(t, s.runs, 1);
	free_irq(line.irq(), &s);
}

/* A line nobody handles is reported with its handlers and a stack dump
 * taken on the interrupt stack, then disabled; a new request starts it
 * afresh. */
KTEST(irq, nobody_cared_disables_the_line)
{
	TestLine line(handle_level_irq);
	struct seen s = {};
	char cared[64], disabling[32];
	u64 seq = prb_next_seq(prb);

	KTEST_ASSERT(t, line.ok());
	s.result = IRQ_NONE;
	KTEST_ASSERT_EQ(t, request_irq(line.irq(), record_handler, 0, "ktest-deaf", &s), 0);
	/* A gap of a tenth of a second between two unhandled deliveries
	 * starts the count afresh, and a busy host can stall a virtual
	 * processor that long: deliver until the line goes, within a bound. */
	for (int i = 0; i < 1000000 && !(line.desc()->istate & IRQS_SPURIOUS_DISABLED); i++)
		deliver(line.vector());

	snprintf(cared, sizeof(cared), "irq %u: nobody cared (try booting with the \"irqpoll\" option)", line.irq());
	snprintf(disabling, sizeof(disabling), "Disabling IRQ #%u", line.irq());
	KTEST_EXPECT_EQ(t, records_with(seq, cared), 1);
	KTEST_EXPECT_EQ(t, records_with(seq, "<IRQ>"), 1);
	KTEST_EXPECT_EQ(t, records_with(seq, "record_handler"), 1);
	KTEST_EXPECT_EQ(t, records_with(seq, disabling), 1);
	KTEST_EXPECT(t, line.desc()->istate & IRQS_SPURIOUS_DISABLED);
	KTEST_EXPECT(t, irqd_irq_disabled(&line.desc()->irq_data));
	KTEST_EXPECT_EQ(t, line.desc()->depth, 1u);

	/* Only this case's own deliveries are counted: with several processors
	 * a stray interrupt can reach the line too, and then counts towards
	 * the limit, so the line may stop up to one delivery early. */
	KTEST_EXPECT(t, s.delivered >= 99999);

	/* Disabled: further interrupts no longer reach the handler. */
	int before = s.delivered;
	deliver(line.vector());
	KTEST_EXPECT_EQ(t, s.delivered, before);
	free_irq(line.irq(), &s);

	s.result = IRQ_HANDLED;
	KTEST_ASSERT_EQ(t, request_irq(line.irq(), record_handler, 0, "ktest-deaf", &s), 0);
	KTEST_EXPECT(t, !(line.desc()->istate & IRQS_SPURIOUS_DISABLED));
	deliver(line.vector());
	KTEST_EXPECT_EQ(t, s.delivered, before + 1);
	free_irq(line.irq(), &s);
}

namespace irq_ktest {

/* Where each part of a forced line's work ran. */
struct forced {
	char handler_comm[TASK_COMM_LEN], thread_comm[TASK_COMM_LEN];
	bool handler_hardirq, handler_irqs_off, handler_bh_off;
	int thread_runs;
	irqreturn_t result;
};

static irqreturn_t forced_handler(int irq, void *dev_id)
{
	struct forced *f = (struct forced *)dev_id;

	get_task_comm(f->handler_comm, current);
	f->handler_hardirq = in_hardirq();
	f->handler_irqs_off = irqs_disabled();
	f->handler_bh_off = in_softirq();
	return f->result;
}

static irqreturn_t forced_thread_fn(int irq, void *dev_id)
{
	struct forced *f = (struct forced *)dev_id;

	f->thread_runs++;
	get_task_comm(f->thread_comm, current);
	return IRQ_HANDLED;
}

} // namespace irq_ktest

/* With "threadirqs", hard handlers run in the line's thread with
 * interrupts and bottom halves off, as they would in an interrupt; a
 * thread function of their own moves to a second thread. A handler that
 * must stay in the interrupt says so. */
KTEST(irq_forced, hard_handlers_move_into_threads)
{
	static const struct {
		unsigned long flags;
		bool with_thread_fn;
		bool hardirq;
		const char *handler_thread, *fn_thread; /* "%u" for the line; nullptr: none */
	} cases[] = {
		{0, false, false, "irq/%u-ktest-f", nullptr},
		{IRQ_REQ_NO_THREAD, false, true, nullptr, nullptr},
		{0, true, false, "irq/%u-ktest-f", "irq/%u-s-ktest-f"},
	};

	if (!force_irqthreads())
		KTEST_SKIP(t, "started without threadirqs");
	for (const auto &c : cases) {
		TestLine line(handle_level_irq);
		struct forced f = {};
		char want[TASK_COMM_LEN];

		KTEST_ASSERT(t, line.ok());
		f.result = c.with_thread_fn ? IRQ_WAKE_THREAD : IRQ_HANDLED;
		KTEST_ASSERT_EQ(t, request_threaded_irq(line.irq(), forced_handler, c.with_thread_fn ? forced_thread_fn : nullptr,
						       c.flags, "ktest-f", &f),
				0);
		deliver(line.vector());
		synchronize_irq(line.irq());

		KTEST_EXPECT_EQ(t, f.handler_hardirq, c.hardirq);
		KTEST_EXPECT(t, f.handler_irqs_off);
		KTEST_EXPECT_EQ(t, f.handler_bh_off, !c.hardirq);
		if (c.hardirq) {
			KTEST_EXPECT_EQ(t, line.desc()->action->thread, nullptr);
		} else {
			snprintf(want, sizeof(want), c.handler_thread, line.irq());
			KTEST_EXPECT_STREQ(t, f.handler_comm, want);
		}
		KTEST_EXPECT_EQ(t, f.thread_runs, c.with_thread_fn ? 1 : 0);
		if (c.fn_thread) {
			snprintf(want, sizeof(want), c.fn_thread, line.irq());
			KTEST_EXPECT_STREQ(t, f.thread_comm, want);
		}
		/* The forced line is oneshot: unmasked once its thread is done. */
		KTEST_EXPECT(t, !irqd_irq_masked(&line.desc()->irq_data));
		free_irq(line.irq(), &f);
	}
}
