// The stacks of a 64-bit processor: which one an address lies on and which
// stack it interrupted.
//
// A processor runs on its task's stack, on its interrupt stack (with the
// interrupted stack pointer saved in the top slot), on one of its exception
// stacks (each ending in the register frame of the exception, which holds
// the interrupted stack pointer), or on the entry stack of its entry area.
// Of a task that is not running only the task stack is known. A null task
// names the running one.
#include <arch/cpu_entry_area.h>
#include <arch/cpufeature.h>
#include <arch/current.h>
#include <arch/dumpstack.h>
#include <arch/page_types.h>
#include <arch/processor.h>
#include <korvu/errno.h>
#include <korvu/kernel.h>
#include <korvu/percpu.h>
#include <korvu/printk.h>
#include <korvu/sched/task.h>

#define IRQ_STACK_SIZE (16 * 1024)

extern "C" {

bool in_task_stack(unsigned long *stack, struct task_struct *task, struct stack_info *info)
{
	unsigned long *begin, *end;

	if (task && task != current) {
		begin = (unsigned long *)task_stack_page(task);
		end = begin + THREAD_SIZE / sizeof(long);
	} else {
		end = (unsigned long *)current_top_of_stack();
		begin = end - THREAD_SIZE / sizeof(long);
	}
	if (stack < begin || stack >= end)
		return false;
	info->type = STACK_TYPE_TASK;
	info->begin = begin;
	info->end = end;
	info->next_sp = nullptr;
	return true;
}

bool in_entry_stack(unsigned long *stack, struct stack_info *info)
{
	/* The entry stack is used where the TSS points: the entry area's
	 * alias under page-table isolation, else the per-CPU page. */
	unsigned long *end = (unsigned long *)this_cpu_ptr(&cpu_tss_rw)->x86_tss.sp0;
	unsigned long *begin = end - PAGE_SIZE / sizeof(long);

	if (stack < begin || stack >= end)
		return false;
	info->type = STACK_TYPE_ENTRY;
	info->begin = begin;
	info->end = end;
	info->next_sp = nullptr;
	return true;
}

/*
 * The 19-page area: a guard page, then each of the six exception stacks
 * (two pages) followed by a guard page. An address in a guard page lies on
 * no stack.
 */
static bool in_exception_stack(unsigned long *stack, struct stack_info *info)
{
	/* Where the TSS's stack pointers lead (see cpu_init_exception_handling). */
	struct exception_stacks *es = boot_cpu_has(X86_FEATURE_PTI) ? this_cpu_read(cea_exception_stacks)
								      : this_cpu_ptr(&exception_stacks);
	char *const stacks[] = {es->DF_stack, es->NMI_stack, es->DB_stack, es->MCE_stack, es->VC_stack, es->VC2_stack};

	for (unsigned int i = 0; i < ARRAY_SIZE(stacks); i++) {
		unsigned long *begin = (unsigned long *)stacks[i];
		unsigned long *end = (unsigned long *)(stacks[i] + EXCEPTION_STKSZ);

		if (stack < begin || stack >= end)
			continue;
		info->type = (enum stack_type)(STACK_TYPE_EXCEPTION + i);
		info->begin = begin;
		info->end = end;
		/* The exception's register frame ends the stack; its sp
		 * (16 bytes below the end) is the interrupted one. */
		info->next_sp = (unsigned long *)((struct pt_regs *)end - 1)->sp;
		return true;
	}
	return false;
}

/* The per-CPU pointer names the top slot of the interrupt stack, where
 * the interrupted stack pointer is saved. */
static bool in_irq_stack(unsigned long *stack, struct stack_info *info)
{
	unsigned long *top = (unsigned long *)this_cpu_read(pcpu_hot.hardirq_stack_ptr);
	unsigned long *end, *begin;

	if (!top)
		return false;
	end = top + 1;
	begin = end - IRQ_STACK_SIZE / sizeof(long);
	if (stack < begin || stack >= end)
		return false;
	info->type = STACK_TYPE_IRQ;
	info->begin = begin;
	info->end = end;
	info->next_sp = (unsigned long *)*top;
	return true;
}

bool get_stack_info_noinstr(unsigned long *stack, struct task_struct *task, struct stack_info *info)
{
	if (in_task_stack(stack, task, info))
		return true;
	if (task && task != current)
		return false;
	if (in_exception_stack(stack, info))
		return true;
	if (in_irq_stack(stack, info))
		return true;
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
			if (!task || task == current) {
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

} // extern "C"
