// The stacks of a 64-bit processor: which one an address lies on and which
// stack it interrupted.
//
// Only the boot task's stack exists yet; the interrupt, exception and entry
// stacks join with the exception entry code, and other tasks' stacks with
// the task structures.
#include <arch/page_types.h>
#include <arch/dumpstack.h>
#include <arch/sections.h>
#include <korvu/errno.h>
#include <korvu/kernel.h>
#include <korvu/printk.h>
#include <korvu/string.h>

extern "C" {

extern char init_stack[];

bool in_task_stack(unsigned long *stack, struct task_struct *task, struct stack_info *info)
{
	unsigned long *begin = (unsigned long *)init_stack;
	unsigned long *end = begin + THREAD_SIZE / sizeof(long);

	if (task || stack < begin || stack >= end)
		return false;
	info->type = STACK_TYPE_TASK;
	info->begin = begin;
	info->end = end;
	info->next_sp = nullptr;
	return true;
}

bool in_entry_stack(unsigned long *stack, struct stack_info *info) { return false; }

bool get_stack_info_noinstr(unsigned long *stack, struct task_struct *task, struct stack_info *info)
{
	if (in_task_stack(stack, task, info))
		return true;
	if (task)
		return false;
	return in_entry_stack(stack, info);
}

int get_stack_info(unsigned long *stack, struct task_struct *task, struct stack_info *info,
		   unsigned long *visit_mask)
{
	if (!stack)
		goto unknown;
	if (!get_stack_info_noinstr(stack, task, info))
		goto unknown;

	/*
	 * Coming back to a stack already walked means the saved stack
	 * pointers form a loop: stop there.
	 */
	if (visit_mask) {
		if (*visit_mask & (1UL << info->type)) {
			if (!task) {
				static bool warned;
				if (!warned) {
					warned = true;
					printk_deferred(KERN_WARNING "WARNING: stack recursion on stack type %d\n",
							info->type);
				}
			}
			goto unknown;
		}
		*visit_mask |= 1UL << info->type;
	}
	return 0;

unknown:
	info->type = STACK_TYPE_UNKNOWN;
	return -EINVAL;
}

/* Only the image itself is known to be mapped until faults can be
 * caught. */
bool dumpstack_copy_code(void *dst, unsigned long src, size_t size)
{
	if (src < (unsigned long)_text || src + size > (unsigned long)_end || src + size < src)
		return false;
	memcpy(dst, (const void *)src, size);
	return true;
}

/* The register lines, until the register dump of the context-switch code
 * replaces them. */
__weak void __show_regs(struct pt_regs *regs, int mode, const char *log_lvl)
{
	show_iret_regs(regs, log_lvl);
	if (regs->orig_ax != (unsigned long)-1)
		pr_cont(" ORIG_RAX: %016lx\n", regs->orig_ax);
	else
		pr_cont("\n");
	printk("%sRAX: %016lx RBX: %016lx RCX: %016lx\n", log_lvl, regs->ax, regs->bx, regs->cx);
	printk("%sRDX: %016lx RSI: %016lx RDI: %016lx\n", log_lvl, regs->dx, regs->si, regs->di);
	printk("%sRBP: %016lx R08: %016lx R09: %016lx\n", log_lvl, regs->bp, regs->r8, regs->r9);
	printk("%sR10: %016lx R11: %016lx R12: %016lx\n", log_lvl, regs->r10, regs->r11, regs->r12);
	printk("%sR13: %016lx R14: %016lx R15: %016lx\n", log_lvl, regs->r13, regs->r14, regs->r15);
}

} // extern "C"
