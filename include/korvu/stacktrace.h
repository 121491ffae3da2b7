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

/* Each stores at most size return addresses and gives how many it
 * stored, skipping the first skipnr (and itself). */
unsigned int stack_trace_save(unsigned long *store, unsigned int size, unsigned int skipnr);
/* Another task's, without the scheduler's frames. */
unsigned int stack_trace_save_tsk(struct task_struct *tsk, unsigned long *store, unsigned int size,
				  unsigned int skipnr);
unsigned int stack_trace_save_regs(struct pt_regs *regs, unsigned long *store, unsigned int size,
				   unsigned int skipnr);
/* The count, or the walker's error when the walk was not reliable. */
int stack_trace_save_tsk_reliable(struct task_struct *tsk, unsigned long *store, unsigned int size);
unsigned int stack_trace_save_user(unsigned long *store, unsigned int size);
void stack_trace_print(const unsigned long *entries, unsigned int nr_entries, int spaces);
/* The length all lines would take; writes what fits. */
int stack_trace_snprint(char *buf, size_t size, const unsigned long *entries, unsigned int nr_entries, int spaces);
/* The entries up to and including the first in the interrupt entry code. */
unsigned int filter_irq_stacks(unsigned long *entries, unsigned int nr_entries);
}
