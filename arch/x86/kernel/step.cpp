// Single-step and block-step of a traced task: the trap flag in its saved
// user flags, set by the kernel on the tracer's behalf, and DEBUGCTL.BTF,
// which makes the step stop at taken branches only.
//
// TF_FORCED_TF remembers that the kernel, not the program, set TF, so that
// switching the step off takes away only what it added. A program that
// sets TF itself (POPF, IRET) keeps it.
#include <arch/debugreg.h>
#include <arch/desc.h>
#include <arch/mmu_context.h>
#include <arch/msr-index.h>
#include <arch/msr.h>
#include <arch/processor-flags.h>
#include <arch/ptrace.h>
#include <arch/segment.h>
#include <korvu/entry-common.h>
#include <korvu/irqflags.h>
#include <korvu/mm.h>
#include <korvu/mutex.h>
#include <arch/regset.h>
#include <korvu/ptrace.h>
#include <korvu/sched.h>

extern "C" {

unsigned long convert_ip_to_linear(struct task_struct *child, struct pt_regs *regs)
{
	unsigned long addr = regs->ip, seg = regs->cs & 0xffff;

	/* A selector in the local descriptor table adds its base, and a
	 * 16-bit segment wraps the offset. */
	if (seg & 0x4) {
		struct mm_struct *mm = child->mm;
		struct ldt_struct *ldt;

		seg >>= 3;
		if (!mm)
			return -1UL;
		mutex_lock(&mm->context.lock);
		ldt = mm->context.ldt;
		if (unlikely(!ldt || seg >= ldt->nr_entries)) {
			addr = -1UL;
		} else {
			struct desc_struct *desc = &ldt->entries[seg];
			unsigned long base = get_desc_base(desc);

			if (!desc->d)
				addr &= 0xffff;
			addr += base;
		}
		mutex_unlock(&mm->context.lock);
	}
	return addr;
}

} // extern "C"

static bool task_in_64bit_code(struct task_struct *child)
{
	return task_pt_regs(child)->cs == __USER_CS;
}

/* Whether the next instruction sets TF itself: POPF or IRET behind any
 * prefixes. */
static bool is_setting_trap_flag(struct task_struct *child, struct pt_regs *regs)
{
	unsigned char opcode[15];
	unsigned long addr = convert_ip_to_linear(child, regs);
	int copied, i;

	copied = access_process_vm(child, addr, opcode, sizeof(opcode), FOLL_FORCE);
	for (i = 0; i < copied; i++) {
		switch (opcode[i]) {
		case 0x9d: /* popf */
		case 0xcf: /* iret */
			return true;
		case 0xf0:
		case 0xf2:
		case 0xf3:
		case 0x26:
		case 0x2e:
		case 0x36:
		case 0x3e:
		case 0x64:
		case 0x65:
		case 0x66:
		case 0x67:
			continue;
		case 0x40 ... 0x4f:
			if (!task_in_64bit_code(child))
				return false;
			continue;
		default:
			return false;
		}
	}
	return false;
}

/* Returns whether the kernel set TF itself. */
static int enable_single_step(struct task_struct *child)
{
	struct pt_regs *regs = task_pt_regs(child);
	unsigned long oflags;

	/* Stepping while already stepping: the flag stays set. */
	if (unlikely(test_tsk_thread_flag(child, TF_SINGLESTEP)))
		regs->flags |= X86_EFLAGS_TF;

	set_tsk_thread_flag(child, TF_SINGLESTEP);
	/* A step over a system call is reported at its exit. */
	set_task_syscall_work(child, SYSCALL_WORK_BIT_SYSCALL_EXIT_TRAP);

	oflags = regs->flags;
	regs->flags |= X86_EFLAGS_TF;

	if (is_setting_trap_flag(child, regs)) {
		clear_tsk_thread_flag(child, TF_FORCED_TF);
		return 0;
	}
	if (oflags & X86_EFLAGS_TF)
		return test_tsk_thread_flag(child, TF_FORCED_TF);
	set_tsk_thread_flag(child, TF_FORCED_TF);
	return 1;
}

extern "C" {

void set_task_blockstep(struct task_struct *task, bool on)
{
	unsigned long debugctl;

	/* The MSR and the flag change together: a switch between them would
	 * load the wrong value. */
	local_irq_disable();
	rdmsrl(MSR_IA32_DEBUGCTLMSR, debugctl);
	if (on) {
		debugctl |= DEBUGCTLMSR_BTF;
		set_tsk_thread_flag(task, TF_BLOCKSTEP);
	} else {
		debugctl &= ~DEBUGCTLMSR_BTF;
		clear_tsk_thread_flag(task, TF_BLOCKSTEP);
	}
	if (task == current)
		wrmsrl(MSR_IA32_DEBUGCTLMSR, debugctl);
	local_irq_enable();
}

} // extern "C"

static void enable_step(struct task_struct *child, bool block)
{
	if (enable_single_step(child) && block)
		set_task_blockstep(child, true);
	else if (test_tsk_thread_flag(child, TF_BLOCKSTEP))
		set_task_blockstep(child, false);
}

extern "C" {

void user_enable_single_step(struct task_struct *child) { enable_step(child, false); }

void user_enable_block_step(struct task_struct *child) { enable_step(child, true); }

void user_disable_single_step(struct task_struct *child)
{
	if (test_tsk_thread_flag(child, TF_BLOCKSTEP))
		set_task_blockstep(child, false);

	clear_tsk_thread_flag(child, TF_SINGLESTEP);
	clear_task_syscall_work(child, SYSCALL_WORK_BIT_SYSCALL_EXIT_TRAP);

	/* Only a TF the kernel set goes. */
	if (test_and_clear_tsk_thread_flag(child, TF_FORCED_TF))
		task_pt_regs(child)->flags &= ~X86_EFLAGS_TF;
}

} // extern "C"
