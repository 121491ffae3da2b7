/* Pre-emption control.
 *
 * The context counter (per CPU, <arch/preempt.h>): pre-emption nesting in
 * the low byte, then soft interrupts (a serving one adds SOFTIRQ_OFFSET),
 * hard interrupts and NMIs; bit 31 is the inverted need-resched state.
 * preempt_enable() is a pre-emption point: when the count drops to zero
 * with a reschedule pending it calls preempt_schedule(), which switches
 * only in the full pre-emption model. */
#pragma once

#include <korvu/compiler.h>
#include <korvu/list.h>

#define PREEMPT_BITS 8
#define SOFTIRQ_BITS 8
#define HARDIRQ_BITS 4
#define NMI_BITS 4
#define PREEMPT_SHIFT 0
#define SOFTIRQ_SHIFT (PREEMPT_SHIFT + PREEMPT_BITS)
#define HARDIRQ_SHIFT (SOFTIRQ_SHIFT + SOFTIRQ_BITS)
#define NMI_SHIFT (HARDIRQ_SHIFT + HARDIRQ_BITS)
#define PREEMPT_OFFSET (1UL << PREEMPT_SHIFT)
#define SOFTIRQ_OFFSET (1UL << SOFTIRQ_SHIFT)
#define HARDIRQ_OFFSET (1UL << HARDIRQ_SHIFT)
#define NMI_OFFSET (1UL << NMI_SHIFT)
#define PREEMPT_MASK (((1UL << PREEMPT_BITS) - 1) << PREEMPT_SHIFT)
#define SOFTIRQ_MASK (((1UL << SOFTIRQ_BITS) - 1) << SOFTIRQ_SHIFT)
#define HARDIRQ_MASK (((1UL << HARDIRQ_BITS) - 1) << HARDIRQ_SHIFT)
#define NMI_MASK (((1UL << NMI_BITS) - 1) << NMI_SHIFT)
#define SOFTIRQ_DISABLE_OFFSET (2 * SOFTIRQ_OFFSET)
#define PREEMPT_DISABLED ((int)(1 + PREEMPT_ENABLED))
#define PREEMPT_DISABLE_OFFSET PREEMPT_OFFSET

#include <arch/preempt.h>

/* Any context that must not sleep: a pre-emption-disabled section or an
 * interrupt of any kind. */
#define in_atomic() (preempt_count() != 0)
#define in_nmi() (preempt_count() & NMI_MASK)
#define in_hardirq() (preempt_count() & HARDIRQ_MASK)
#define in_serving_softirq() (preempt_count() & SOFTIRQ_OFFSET)
#define in_softirq() (preempt_count() & SOFTIRQ_MASK)
#define in_interrupt() (preempt_count() & (NMI_MASK | HARDIRQ_MASK | SOFTIRQ_MASK))
#define in_task() (!(preempt_count() & (NMI_MASK | HARDIRQ_MASK | SOFTIRQ_OFFSET)))
#define preemptible() (preempt_count() == 0 && !irqs_disabled())

#define preempt_count_add(val) __preempt_count_add(val)
#define preempt_count_sub(val) __preempt_count_sub(val)
#define preempt_count_inc() preempt_count_add(1)
#define preempt_count_dec() preempt_count_sub(1)

extern "C" {
void preempt_schedule(void);
void preempt_schedule_notrace(void);
}

#define preempt_disable()           \
	do {                        \
		preempt_count_inc(); \
		barrier();          \
	} while (0)

#define sched_preempt_enable_no_resched() \
	do {                              \
		barrier();                \
		preempt_count_dec();      \
	} while (0)

#define preempt_enable_no_resched() sched_preempt_enable_no_resched()

/* Host programs never find a reschedule due (<arch/preempt.h>). */
#define preempt_enable()                                      \
	do {                                                  \
		barrier();                                    \
		if (unlikely(__preempt_count_dec_and_test())) \
			preempt_schedule();                   \
	} while (0)

#define preempt_check_resched()            \
	do {                               \
		if (should_resched(0))     \
			preempt_schedule(); \
	} while (0)

#define preempt_disable_notrace() preempt_disable()
#define preempt_enable_no_resched_notrace() preempt_enable_no_resched()
#define preempt_enable_notrace() preempt_enable()

/* Pre-emption notifiers: told when their task leaves and regains its CPU. */
struct preempt_notifier;
struct task_struct;

struct preempt_ops {
	void (*sched_in)(struct preempt_notifier *notifier, int cpu);
	void (*sched_out)(struct preempt_notifier *notifier, struct task_struct *next);
};

struct preempt_notifier {
	struct hlist_node link;
	struct preempt_ops *ops;
};

extern "C" {
void preempt_notifier_inc(void);
void preempt_notifier_dec(void);
void preempt_notifier_register(struct preempt_notifier *notifier);
void preempt_notifier_unregister(struct preempt_notifier *notifier);
}

static inline void preempt_notifier_init(struct preempt_notifier *notifier, struct preempt_ops *ops)
{
	INIT_HLIST_NODE(&notifier->link);
	notifier->ops = ops;
}

/* Pre-emption models (chosen with "preempt="). */
extern "C" {
bool preempt_model_none(void);
bool preempt_model_voluntary(void);
bool preempt_model_full(void);
}
