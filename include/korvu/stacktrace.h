/* Walking kernel stacks: the consumer that receives each return address. */
#pragma once

#include <korvu/types.h>

struct task_struct;
struct pt_regs;

/* Called with each address of a walk; false stops the walk. */
typedef bool (*stack_trace_consume_fn)(void *cookie, unsigned long addr);

extern "C" {
void arch_stack_walk(stack_trace_consume_fn consume_entry, void *cookie, struct task_struct *task,
		     struct pt_regs *regs);
int arch_stack_walk_reliable(stack_trace_consume_fn consume_entry, void *cookie, struct task_struct *task);
/* A user program's chain of frame pointers, from its saved registers. */
void arch_stack_walk_user(stack_trace_consume_fn consume_entry, void *cookie, const struct pt_regs *regs);
}
