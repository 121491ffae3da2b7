/* The per-CPU record of the hottest per-processor data. */
#pragma once

/* Offsets used by the entry code. */
#define PCPU_HOT_top_of_stack 16

#ifndef __ASSEMBLY__
#include <korvu/percpu-defs.h>
#include <korvu/types.h>

struct task_struct;

struct pcpu_hot {
	struct task_struct *current_task;
	int preempt_count;
	int cpu_number;
	unsigned long top_of_stack;
	void *hardirq_stack_ptr;
};

extern "C" {
DECLARE_PER_CPU(struct pcpu_hot, pcpu_hot);
}

/* The top of the running task's kernel stack. */
static __always_inline unsigned long current_top_of_stack(void)
{
	return this_cpu_read(pcpu_hot.top_of_stack);
}

static_assert(offsetof(struct pcpu_hot, top_of_stack) == 16);
#endif /* __ASSEMBLY__ */
