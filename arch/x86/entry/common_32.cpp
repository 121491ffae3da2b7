// The C half of the 32-bit system-call entry by INT 0x80: the number in
// EAX, the arguments in EBX, ECX, EDX, ESI, EDI and EBP, dispatched by
// ia32_sys_call with the task marked as in a compatibility call, and the
// return always through IRET.
#include <arch/apic.h>
#include <arch/cpufeature.h>
#include <arch/entry.h>
#include <arch/ptrace.h>
#include <arch/thread_info.h>
#include <korvu/entry-common.h>
#include <korvu/errno.h>
#include <korvu/irqflags.h>
#include <korvu/panic.h>
#include <korvu/sched.h>
#include <korvu/syscalls.h>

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
static void do_syscall_32_irqs_on(struct pt_regs *regs, int nr)
{
	unsigned long work = READ_ONCE(task_thread_info(current)->syscall_work);

	if (unlikely(work & SYSCALL_WORK_ENTER))
		nr = (int)syscall_trace_enter(regs, nr, work);
	if (likely((unsigned int)nr < ia32_nr_syscalls))
		regs->ax = ia32_sys_call(regs, ia32_index_nospec((unsigned int)nr));
	else if (nr != -1)
		regs->ax = -ENOSYS;
}

extern "C" void do_int80_emulation(struct pt_regs *regs)
{
	/* The gate admits user mode only by convention: from the kernel, or
	 * raised by a device, vector 0x80 is a fault of the machine. */
	if (unlikely(!user_mode(regs))) {
		irqentry_enter(regs);
		panic("Unexpected external interrupt 0x80\n");
	}

	enter_from_user_mode(regs);
	if (randomize_kstack_offset) {
		void *gap = __builtin_alloca((current->kstack_offset & 0x3F0) + 8);

		asm volatile("" : : "r"(gap) : "memory");
	}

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
