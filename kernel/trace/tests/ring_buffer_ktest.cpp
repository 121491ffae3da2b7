// Writers of every context on every processor at once: a task on each
// processor writes numbered records and, between reserving one and
// committing it, now and then raises a hard interrupt (IRQ work) whose
// handler writes and schedules a tasklet that writes from the soft
// interrupt on the way out, or an NMI whose handler writes too. So the
// buffer's writers nest inside open reservations on every processor. Read back through the
// merged iterator, every record comes in time order, carries the context
// flags of its writer, each writer's numbers follow without a gap, and
// what each wrote is what was read.
#include <korvu/completion.h>
#include <korvu/delay.h>
#include <korvu/interrupt.h>
#include <korvu/irq_work.h>
#include <korvu/kstrtox.h>
#include <korvu/kthread.h>
#include <korvu/ktest.h>
#include <korvu/sched.h>
#include <korvu/slab.h>
#include <korvu/smp.h>
#include <korvu/sprintf.h>
#include <korvu/string.h>
#include <korvu/trace.h>

#include <arch/apic.h>
#include <arch/nmi.h>

#include "../trace_internal.h"

namespace ring_buffer_ktest {

enum { CTX_TASK, CTX_SOFT, CTX_HARD, CTX_NMI, CTX_NR };
static const char *const ctx_name[CTX_NR] = {"task", "soft", "hard", "nmi"};
/* The context flags each writer's records must carry, and must not. */
static const unsigned char ctx_flags[CTX_NR] = {0, TRACE_FLAG_SOFTIRQ, TRACE_FLAG_HARDIRQ, TRACE_FLAG_NMI};

static constexpr int TASK_RECORDS = 1500;
static constexpr int RAISE_EVERY = 30;

struct ctx_cpu {
	struct irq_work work;
	struct tasklet_struct tasklet;
	struct completion done;
	struct task_struct *task;
	int cpu;
	bool nmi_armed;
	/* Each count is changed only by its own context on this processor. */
	int next[CTX_NR];    /* numbers handed out */
	int written[CTX_NR]; /* records the buffer took */
};

static struct trace_array *ctx_tr;
static struct ctx_cpu *ctx_cpus;

static void ctx_write(struct ctx_cpu *c, int ctx, int n)
{
	char text[32];
	for (int i = 0; i < n; i++) {
		int len = snprintf(text, sizeof(text), "%s %d\n", ctx_name[ctx], ++c->next[ctx]);
		if (__trace_array_puts(ctx_tr, _THIS_IP_, text, len))
			c->written[ctx]++;
	}
}

static void ctx_soft(struct tasklet_struct *t)
{
	ctx_write(container_of(t, struct ctx_cpu, tasklet), CTX_SOFT, 4);
}

static void ctx_hard(struct irq_work *work)
{
	struct ctx_cpu *c = container_of(work, struct ctx_cpu, work);
	ctx_write(c, CTX_HARD, 4);
	tasklet_schedule(&c->tasklet);
}

static int ctx_nmi(unsigned int type, struct pt_regs *regs)
{
	if (!ctx_cpus)
		return NMI_DONE;
	struct ctx_cpu *c = &ctx_cpus[smp_processor_id()];
	if (!READ_ONCE(c->nmi_armed))
		return NMI_DONE;
	ctx_write(c, CTX_NMI, 3);
	WRITE_ONCE(c->nmi_armed, false);
	return NMI_HANDLED;
}

/* A task record reserved and committed by hand, so that the interrupt
 * raised in between writes while this reservation is open: its writers
 * nest inside the task's, and the task's commit is the outer one. */
static void ctx_task_write(struct ctx_cpu *c, int i)
{
	char text[32];
	int len = snprintf(text, sizeof(text), "%s %d\n", ctx_name[CTX_TASK], ++c->next[CTX_TASK]);
	struct trace_buffer *buffer = ctx_tr->array_buffer.buffer;
	struct ring_buffer_event *event =
		trace_buffer_lock_reserve(buffer, TRACE_PRINT, sizeof(struct print_entry) + len + 1, tracing_gen_ctx());
	if (!event)
		return;
	struct print_entry *entry = (struct print_entry *)ring_buffer_event_data(event);
	entry->ip = _THIS_IP_;
	if (i % RAISE_EVERY == 0) {
		irq_work_queue(&c->work);
	} else if (i % RAISE_EVERY == RAISE_EVERY / 2 && !READ_ONCE(c->nmi_armed)) {
		WRITE_ONCE(c->nmi_armed, true);
		__apic_send_IPI_self(NMI_VECTOR);
	}
	memcpy(entry->buf, text, len + 1);
	trace_buffer_unlock_commit_nostack(buffer, event);
	c->written[CTX_TASK]++;
}

static int ctx_task(void *data)
{
	struct ctx_cpu *c = (struct ctx_cpu *)data;
	for (int i = 0; i < TASK_RECORDS; i++)
		ctx_task_write(c, i);
	while (READ_ONCE(c->nmi_armed))
		cpu_relax();
	irq_work_sync(&c->work);
	tasklet_kill(&c->tasklet);
	complete(&c->done);
	while (!kthread_should_stop())
		msleep(1);
	return 0;
}

} // namespace ring_buffer_ktest

using namespace ring_buffer_ktest;

KTEST(trace, writers_of_every_context_nest_and_merge_in_time_order)
{
	if (!arch_irq_work_has_interrupt() || !apic_accessible())
		KTEST_SKIP(t, "no local APIC");
	unsigned int ncpus = num_online_cpus();
	KTEST_ASSERT_LE(t, ncpus, 64U);
	ctx_tr = trace_array_get_by_name("ktest_contexts", nullptr);
	KTEST_ASSERT_NE(t, ctx_tr, nullptr);
	struct ctx_cpu *cpus = (struct ctx_cpu *)kcalloc(nr_cpu_ids, sizeof(*cpus), GFP_KERNEL);
	KTEST_ASSERT_NE(t, cpus, nullptr);
	for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++) {
		struct ctx_cpu *c = &cpus[cpu];
		c->cpu = (int)cpu;
		init_irq_work(&c->work, ctx_hard);
		tasklet_setup(&c->tasklet, ctx_soft);
		init_completion(&c->done);
	}
	ctx_cpus = cpus;
	KTEST_ASSERT_EQ(t, register_nmi_handler(NMI_LOCAL, ctx_nmi, 0, "ktest_rb_contexts"), 0);

	unsigned int cpu;
	for_each_online_cpu(cpu) {
		struct task_struct *k = kthread_create_on_cpu(ctx_task, &cpus[cpu], cpu, "ktest_rb/%u");
		KTEST_ASSERT(t, !IS_ERR(k));
		get_task_struct(k);
		cpus[cpu].task = k;
	}
	for_each_online_cpu(cpu)
		wake_up_process(cpus[cpu].task);
	for_each_online_cpu(cpu) {
		wait_for_completion(&cpus[cpu].done);
		kthread_stop(cpus[cpu].task);
		put_task_struct(cpus[cpu].task);
	}
	unregister_nmi_handler(NMI_LOCAL, "ktest_rb_contexts");
	ctx_cpus = nullptr;

	struct trace_iterator *iter = (struct trace_iterator *)kvzalloc(sizeof(*iter), GFP_KERNEL);
	KTEST_ASSERT_NE(t, iter, nullptr);
	KTEST_ASSERT_EQ(t, trace_iterator_init(iter, ctx_tr, RING_BUFFER_ALL_CPUS, false), 0);
	static int last[64][CTX_NR], read[64][CTX_NR];
	memset(last, 0, sizeof(last));
	memset(read, 0, sizeof(read));
	u64 ts = 0;
	unsigned long misflagged = 0, gaps = 0, unknown = 0;
	const unsigned char all = TRACE_FLAG_SOFTIRQ | TRACE_FLAG_HARDIRQ | TRACE_FLAG_NMI;
	while (trace_find_next_entry_inc(iter)) {
		KTEST_EXPECT_GE(t, iter->ts, ts);
		ts = iter->ts;
		KTEST_ASSERT_LT(t, iter->cpu, 64);
		const char *text = ((struct print_entry *)iter->ent)->buf;
		int ctx = 0;
		while (ctx < CTX_NR && strncmp(text, ctx_name[ctx], strlen(ctx_name[ctx])))
			ctx++;
		if (ctx == CTX_NR) {
			unknown++;
			continue;
		}
		int n = (int)simple_strtol(text + strlen(ctx_name[ctx]) + 1, nullptr, 10);
		/* A soft interrupt run on the way out of a hard one is only
		 * serving soft interrupts; the NMI may land in any context. */
		if ((iter->ent->flags & all & ~(ctx == CTX_NMI ? TRACE_FLAG_HARDIRQ | TRACE_FLAG_SOFTIRQ : 0)) !=
		    ctx_flags[ctx])
			misflagged++;
		if (n != last[iter->cpu][ctx] + 1)
			gaps++;
		last[iter->cpu][ctx] = n;
		read[iter->cpu][ctx]++;
	}
	KTEST_EXPECT_EQ(t, unknown, 0UL);
	KTEST_EXPECT_EQ(t, misflagged, 0UL);
	KTEST_EXPECT_EQ(t, gaps, 0UL);
	for_each_online_cpu(cpu) {
		for (int ctx = 0; ctx < CTX_NR; ctx++) {
			/* Every context wrote on every processor, and nothing was
			 * refused or lost. */
			KTEST_EXPECT_GT(t, cpus[cpu].written[ctx], 0);
			KTEST_EXPECT_EQ(t, cpus[cpu].written[ctx], cpus[cpu].next[ctx]);
			KTEST_EXPECT_EQ(t, read[cpu][ctx], cpus[cpu].written[ctx]);
		}
		KTEST_EXPECT_EQ(t, cpus[cpu].written[CTX_TASK], TASK_RECORDS);
	}
	KTEST_EXPECT_EQ(t, ring_buffer_overruns(ctx_tr->array_buffer.buffer), 0UL);
	trace_iterator_fini(iter);
	kvfree(iter);
	kfree(cpus);
	trace_array_put(ctx_tr);
	KTEST_EXPECT_EQ(t, trace_array_destroy(ctx_tr), 0);
}
