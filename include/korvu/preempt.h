/* Pre-emption control. There is no pre-emptive scheduler yet: disabling
 * pre-emption only counts the nesting (so that atomic context can be told
 * apart, as the sleep check does) and stops the compiler from moving memory
 * accesses across the section's ends. */
#pragma once

#include <korvu/compiler.h>

/* The context counter: pre-emption nesting in the low byte, then soft
 * interrupts (a serving one adds SOFTIRQ_OFFSET), hard interrupts and NMIs.
 * Provisional: one counter for the one processor until per-CPU data holds
 * it. */
#define PREEMPT_BITS 8
#define SOFTIRQ_BITS 8
#define HARDIRQ_BITS 4
#define NMI_BITS 4
#define PREEMPT_SHIFT 0
#define SOFTIRQ_SHIFT (PREEMPT_SHIFT + PREEMPT_BITS)
#define HARDIRQ_SHIFT (SOFTIRQ_SHIFT + SOFTIRQ_BITS)
#define NMI_SHIFT (HARDIRQ_SHIFT + HARDIRQ_BITS)
#define SOFTIRQ_OFFSET (1UL << SOFTIRQ_SHIFT)
#define HARDIRQ_OFFSET (1UL << HARDIRQ_SHIFT)
#define NMI_OFFSET (1UL << NMI_SHIFT)
#define SOFTIRQ_MASK (((1UL << SOFTIRQ_BITS) - 1) << SOFTIRQ_SHIFT)
#define HARDIRQ_MASK (((1UL << HARDIRQ_BITS) - 1) << HARDIRQ_SHIFT)
#define NMI_MASK (((1UL << NMI_BITS) - 1) << NMI_SHIFT)

#ifdef __KORVU_HOST__
/* Each host thread is a processor of its own. */
extern "C" thread_local int __preempt_count;
#else
extern "C" int __preempt_count;
#endif

static inline int preempt_count(void) { return __preempt_count; }

#define SOFTIRQ_DISABLE_OFFSET (2 * SOFTIRQ_OFFSET)
#define preempt_count_add(val) (__preempt_count += (val))
#define preempt_count_sub(val) (__preempt_count -= (val))
#define preempt_check_resched() do { } while (0)

#define preempt_disable()                   \
	do {                                \
		__preempt_count += 1;       \
		barrier();                  \
	} while (0)
#define preempt_enable_no_resched()         \
	do {                                \
		barrier();                  \
		__preempt_count -= 1;       \
	} while (0)
#define preempt_enable() preempt_enable_no_resched()

/* Any context that must not sleep: a pre-emption-disabled section or an
 * interrupt of any kind. */
#define in_atomic() (preempt_count() != 0)
#define in_nmi() (preempt_count() & NMI_MASK)
#define in_hardirq() (preempt_count() & HARDIRQ_MASK)
#define in_serving_softirq() (preempt_count() & SOFTIRQ_OFFSET)
#define in_interrupt() (preempt_count() & (NMI_MASK | HARDIRQ_MASK | SOFTIRQ_MASK))
#define in_task() (!(preempt_count() & (NMI_MASK | HARDIRQ_MASK | SOFTIRQ_OFFSET)))
