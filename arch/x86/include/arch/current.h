/* The per-CPU record of the hottest per-processor data, and the running
 * task. */
#pragma once

/* Offsets used by the entry and switch code. */
#define PCPU_HOT_current_task 0
#define PCPU_HOT_preempt_count 8
#define PCPU_HOT_top_of_stack 16
#define PCPU_HOT_call_depth 40

#ifndef __ASSEMBLY__
#include <korvu/percpu-defs.h>
#include <korvu/types.h>

struct task_struct;

struct pcpu_hot {
	struct task_struct *current_task;
	int preempt_count; /* see <arch/preempt.h> */
	int cpu_number;
	unsigned long top_of_stack;
	void *hardirq_stack_ptr; /* top slot of the mapped interrupt stack */
	u16 softirq_pending;	 /* soft-interrupt kinds raised on this CPU */
	bool hardirq_stack_inuse; /* running on the interrupt stack */
	u64 call_depth;		  /* the call-depth tracking mitigation's count */
};

extern "C" {
DECLARE_PER_CPU(struct pcpu_hot, pcpu_hot);
}

/* The top of the running task's kernel stack. */
static __always_inline unsigned long current_top_of_stack(void)
{
	return this_cpu_read(pcpu_hot.top_of_stack);
}

/* The host build never switches: the initial task stays current. */
static __always_inline struct task_struct *get_current(void)
{
	return this_cpu_read(pcpu_hot.current_task);
}

#define current get_current()

static_assert(offsetof(struct pcpu_hot, current_task) == PCPU_HOT_current_task);
static_assert(offsetof(struct pcpu_hot, preempt_count) == PCPU_HOT_preempt_count);
static_assert(offsetof(struct pcpu_hot, top_of_stack) == PCPU_HOT_top_of_stack);
static_assert(offsetof(struct pcpu_hot, call_depth) == PCPU_HOT_call_depth);
#endif /* __ASSEMBLY__ */
