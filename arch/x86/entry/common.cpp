// The C half of the 64-bit system-call entry: entry work, dispatch by
// number, exit work, and the choice between the fast SYSRET return and the
// general IRET one.
#include <arch/cpufeature.h>
#include <arch/page.h>
#include <arch/processor-flags.h>
#include <arch/processor.h>
#include <arch/ptrace.h>
#include <arch/segment.h>
#include <korvu/entry-common.h>
#include <korvu/errno.h>
#include <korvu/irqflags.h>
#include <korvu/sched.h>
#include <korvu/syscalls.h>

#include <arch/tlbflush.h>

#include "../../../kernel/entry/common.h"
#include "entry_internal.h"

/* TSS_sp0 and TSS_sp2 of calling.h. */
static_assert(offsetof(struct tss_struct, x86_tss.sp0) == 4);
static_assert(offsetof(struct tss_struct, x86_tss.sp2) == 20);
/* TLB_STATE_user_pcid_flush_mask of calling.h. */
static_assert(offsetof(struct tlb_state, user_pcid_flush_mask) == 22);


/* index when it is below size, else 0, without a branch that speculation
 * could run past. */
static __always_inline unsigned int array_index_nospec(unsigned int index, unsigned int size)
{
	unsigned long mask;

	asm volatile("cmp %1, %2; sbb %0, %0" : "=r"(mask) : "g"((unsigned long)size), "r"((unsigned long)index) : "cc");
	return index & mask;
}

static __always_inline bool sysret_allowed(const struct pt_regs *regs)
{
	/* SYSRET takes the user IP and flags from RCX and R11. */
	if (regs->cx != regs->ip || regs->r11 != regs->flags)
		return false;
	/* It loads the fixed 64-bit user selectors. */
	if (regs->cs != __USER_CS || regs->ss != __USER_DS)
		return false;
	/* A non-canonical RCX would fault in kernel mode, on the user's
	 * stack; the last user page is kept out too. The 4-level limit is
	 * tested first: below it, either paging mode allows SYSRET. */
	if (unlikely(regs->ip >= TASK_SIZE_MAX_L4) && (!pgtable_l5_enabled() || regs->ip >= TASK_SIZE_MAX_L5))
		return false;
	/* SYSRET cannot deliver the trap flag's debug trap at the right place
	 * nor restore the resume flag. */
	if (regs->flags & (X86_EFLAGS_RF | X86_EFLAGS_TF))
		return false;
	return true;
}

bool syscall_sysret_allowed(const struct pt_regs *regs) { return sysret_allowed(regs); }

extern "C" bool do_syscall_64(struct pt_regs *regs, int nr)
{
	/* A different stack depth on each call makes kernel stack addresses
	 * harder to predict; the space stays allocated until the return. */
	if (randomize_kstack_offset) {
		void *gap = __builtin_alloca((current->kstack_offset & 0x3F0) + 8);

		asm volatile("" : : "r"(gap) : "memory");
	}

	enter_from_user_mode(regs);
	local_irq_enable();
	unsigned long work = READ_ONCE(task_thread_info(current)->syscall_work);
	if (unlikely(work & SYSCALL_WORK_ENTER))
		nr = (int)syscall_trace_enter(regs, nr, work);

	if (likely((unsigned int)nr < __NR_syscalls)) {
		unsigned int unr = array_index_nospec((unsigned int)nr, __NR_syscalls);

		regs->ax = x64_sys_call(regs, unr);
	} else if (nr != -1) {
		regs->ax = -ENOSYS;
	}

	syscall_exit_to_user_mode(regs);

	if (cpu_feature_enabled(X86_FEATURE_XENPV))
		return false;
	return sysret_allowed(regs);
}
