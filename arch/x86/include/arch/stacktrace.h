/* Kernel stacks and their identification. */
#pragma once

#include <korvu/types.h>

struct task_struct;

enum stack_type {
	STACK_TYPE_UNKNOWN,
	STACK_TYPE_TASK,
	STACK_TYPE_IRQ,
	STACK_TYPE_SOFTIRQ,
	STACK_TYPE_ENTRY,
	STACK_TYPE_EXCEPTION,
	STACK_TYPE_EXCEPTION_LAST = STACK_TYPE_EXCEPTION + 5,
};

/* One stack: [begin, end), and where the stack pointer of the stack it
 * interrupted was saved (null if none). */
struct stack_info {
	enum stack_type type;
	unsigned long *begin, *end, *next_sp;
};

extern "C" {
const char *stack_type_name(enum stack_type type);
bool in_task_stack(unsigned long *stack, struct task_struct *task, struct stack_info *info);
bool in_entry_stack(unsigned long *stack, struct stack_info *info);
bool get_stack_info_noinstr(unsigned long *stack, struct task_struct *task, struct stack_info *info);
int get_stack_info(unsigned long *stack, struct task_struct *task, struct stack_info *info,
		   unsigned long *visit_mask);
}

/* Whether [addr, addr + len) lies inside the stack. */
static inline bool on_stack(const struct stack_info *info, const void *addr, size_t len)
{
	const void *begin = info->begin, *end = info->end;

	return info->type != STACK_TYPE_UNKNOWN && addr >= begin && addr < end && len <= (size_t)((const char *)end - (const char *)addr);
}
