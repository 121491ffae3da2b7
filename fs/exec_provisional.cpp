// Stand-ins for what program execution needs from neighbours not built
// yet: the architecture's per-image thread state (register set-up, stack
// alignment, break randomisation, the signal-frame size) and the
// address space's executable file. Each is the smallest honest form; the
// real ones replace them by name.
#include <korvu/binfmts.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/file.h>
#include <korvu/fs.h>
#include <korvu/highmem.h>
#include <korvu/mm.h>
#include <korvu/mmap_lock.h>
#include <korvu/random.h>
#include <korvu/sched.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/vmalloc.h>
#include <arch/msr.h>
#include <arch/msr-index.h>
#include <arch/processor-flags.h>
#include <arch/ptrace.h>
#include <arch/segment.h>
#include <uapi/korvu/mman.h>

#include "exec_internal.h"

extern "C" {
void fpu_flush_thread(void);

/* Records the program file as the address space's executable. */
__weak int set_mm_exe_file(struct mm_struct *mm, struct file *new_exe_file)
{
	struct file *old = mm->exe_file;

	mm->exe_file = new_exe_file ? get_file(new_exe_file) : nullptr;
	if (old)
		fput(old);
	return 0;
}

__weak void set_personality_64bit(void)
{
	current->personality &= ~0xffU;
}

/* Up to 8 KiB off the top, 16-byte aligned. */
__weak unsigned long arch_align_stack(unsigned long sp)
{
	if (!(current->personality & 0x0040000) && randomize_va_space)
		sp -= get_random_u32() % 8192;
	return sp & ~0xfUL;
}

/* The break starts up to 32 MiB above the end of the program. */
__weak unsigned long arch_randomize_brk(struct mm_struct *mm)
{
	unsigned long rnd = (unsigned long)(get_random_u32() & ((1U << 13) - 1)) << PAGE_SHIFT;

	return mm->brk + rnd;
}

/* The first user-mode register state of a new image. */
__weak void start_thread(struct pt_regs *regs, unsigned long new_ip, unsigned long new_sp)
{
	struct thread_struct *t = &current->thread;

	t->fsindex = t->gsindex = 0;
	t->fsbase = t->gsbase = 0;
	t->es = t->ds = 0;
	native_write_msr(MSR_FS_BASE, 0, 0);
	native_write_msr(MSR_KERNEL_GS_BASE, 0, 0);
	regs->ip = new_ip;
	regs->sp = new_sp;
	regs->cs = __USER_CS;
	regs->ss = __USER_DS;
	regs->flags = X86_EFLAGS_IF;
}

/* The smallest signal stack a handler needs: the frame with the largest
 * FPU state. */
__weak unsigned long get_sigframe_size(void)
{
	return 2048;
}
}
