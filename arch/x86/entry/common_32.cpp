// The C half of the 32-bit system-call entries: INT 0x80, SYSENTER and
// SYSCALL from 32-bit code. The number is in EAX, the arguments in EBX,
// ECX, EDX, ESI, EDI and EBP, dispatched by ia32_sys_call with the task
// marked as in a compatibility call. INT 0x80 always returns through
// IRET; the fast entries return to the 32-bit vDSO's landing pad, with
// SYSRETL when the frame allows it.
#include <arch/apic.h>
#include <arch/cpufeature.h>
#include <arch/entry.h>
#include <arch/processor-flags.h>
#include <arch/segment.h>
#include <arch/vdso.h>
#include <arch/ptrace.h>
#include <arch/thread_info.h>
#include <korvu/entry-common.h>
#include <korvu/errno.h>
#include <korvu/irqflags.h>
#include <korvu/panic.h>
#include <korvu/sched.h>
#include <korvu/syscalls.h>
#include <korvu/mm_types.h>
#include <korvu/uaccess.h>

#include "../../../kernel/entry/common.h"

/* Numbers 0 to 462 name 32-bit calls. */
static constexpr unsigned int ia32_nr_syscalls = 463;

static __always_inline unsigned int ia32_index_nospec(unsigned int index)
{
	unsigned long mask;

	asm volatile("cmp %1, %2; sbb %0, %0"
		     : "=r"(mask)
		     : "g"((unsigned long)ia32_nr_syscalls), "r"((unsigned long)index)
		     : "cc");
	return index & mask;
}

/* Entry work, then the call; interrupts are on. */
static __always_inline void do_syscall_32_irqs_on(struct pt_regs *regs, int nr)
{
	unsigned long work = READ_ONCE(task_thread_info(current)->syscall_work);

	if (unlikely(work & SYSCALL_WORK_ENTER))
		nr = (int)syscall_trace_enter(regs, nr, work);
	if (likely((unsigned int)nr < ia32_nr_syscalls))
		regs->ax = ia32_sys_call(regs, ia32_index_nospec((unsigned int)nr));
	else if (nr != -1)
		regs->ax = -ENOSYS;
}

/* A macro, not a function: the gap must stay in the entry's own frame. */
#define randomize_stack_offset()                                                                         \
	do {                                                                                             \
		if (randomize_kstack_offset) {                                                           \
			void *gap = __builtin_alloca((current->kstack_offset & 0x3F0) + 8);              \
			asm volatile("" : : "r"(gap) : "memory");                                        \
		}                                                                                        \
	} while (0)

extern "C" {

/* The body both fast entries share. False: leave through IRET. */
bool __do_fast_syscall_32(struct pt_regs *regs)
{
	unsigned int nr = (unsigned int)regs->orig_ax;
	u32 arg6;
	int fault;

	task_thread_info(current)->status |= TS_IN_COMPAT;
	randomize_stack_offset();
	syscall_enter_from_user_mode_prepare(regs);

	/* The vDSO left the sixth argument (its EBP) where the user stack
	 * pointer points. */
	fault = __get_user(arg6, (u32 __user *)(unsigned long)(u32)regs->sp);
	if (fault) {
		regs->ax = -EFAULT;
		local_irq_disable();
		irqentry_exit_to_user_mode(regs);
		return false;
	}
	regs->bp = (regs->bp & ~0xffffffffUL) | arg6;

	do_syscall_32_irqs_on(regs, (int)nr);
	syscall_exit_to_user_mode(regs);
	return true;
}

/* Both fast entries return to the landing pad of the 32-bit vDSO; SYSRETL
 * may take them there only while nothing changed the frame's way back. */
bool do_fast_syscall_32(struct pt_regs *regs)
{
	unsigned long landing_pad =
		(unsigned long)current->mm->context.vdso + (unsigned long)vdso_image_32.sym_int80_landing_pad;

	regs->ip = landing_pad;
	if (!__do_fast_syscall_32(regs))
		return false;
	if (cpu_feature_enabled(X86_FEATURE_XENPV))
		return false;
	return regs->ip == landing_pad && regs->cs == __USER32_CS && regs->ss == __USER_DS &&
	       !(regs->flags & (X86_EFLAGS_RF | X86_EFLAGS_TF | X86_EFLAGS_VM));
}

/* SYSENTER cleared IF and saved no stack pointer: the vDSO's is in EBP. */
bool do_SYSENTER_32(struct pt_regs *regs)
{
	regs->flags |= X86_EFLAGS_IF;
	regs->sp = regs->bp;
	return do_fast_syscall_32(regs);
}

} // extern "C"

extern "C" void do_int80_emulation(struct pt_regs *regs)
{
	/* The gate admits user mode only by convention: from the kernel, or
	 * raised by a device, vector 0x80 is a fault of the machine. */
	if (unlikely(!user_mode(regs))) {
		irqentry_enter(regs);
		panic("Unexpected external interrupt 0x80\n");
	}

	enter_from_user_mode(regs);
	randomize_stack_offset();

	/* The in-service word of vectors 0x80-0x9f: bit 0 set means a device
	 * interrupt arrived on this vector, not INT 0x80. */
	if (!cpu_feature_enabled(X86_FEATURE_XENPV) && (apic_read(APIC_ISR + 0x40) & 1))
		panic("Unexpected external interrupt 0x80\n");

	unsigned int nr = (unsigned int)regs->ax;

	regs->ax = -ENOSYS;
	regs->orig_ax = nr;
	task_thread_info(current)->status |= TS_IN_COMPAT;
	local_irq_enable();
	do_syscall_32_irqs_on(regs, (int)nr);
	syscall_exit_to_user_mode(regs);
}

extern "C" void int80_emulation(struct pt_regs *regs)
{
	if (cpu_feature_enabled(X86_FEATURE_CLEAR_BHB_LOOP))
		clear_bhb_loop();
	do_int80_emulation(regs);
}
