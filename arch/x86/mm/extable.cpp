// Exceptions taken before the real exception handlers exist.
#include <arch/processor.h>
#include <arch/ptrace.h>
#include <arch/segment.h>
#include <arch/traps.h>
#include <korvu/bug.h>
#include <korvu/debug_exit.h>
#include <korvu/init.h>
#include <korvu/printk.h>

extern "C" {
extern int early_recursion_flag;

/*
 * An exception before trap_init. There is no exception table to repair from
 * yet. A warning's trap is reported from the bug table and execution goes
 * on after it; anything else but an NMI is fatal: it is reported on the
 * early console and the machine stops.
 */
void __init early_fixup_exception(struct pt_regs *regs, int trapnr)
{
	if (trapnr == X86_TRAP_NMI)
		return;

	/* A BUG is reported, then dies below. */
	if (trapnr == X86_TRAP_UD && regs->cs == __KERNEL_CS &&
	    report_bug(regs->ip, regs) == BUG_TRAP_TYPE_WARN) {
		regs->ip += 2; /* past the ud2 */
		return;
	}

	/* Faulting while reporting a fault: just stop. */
	if (early_recursion_flag > 2)
		debug_exit(DEBUG_EXIT_PANIC);

	early_printk("PANIC: early exception 0x%02x IP %lx:%lx error %lx cr2 0x%lx\n",
		     (unsigned int)trapnr, regs->cs, regs->ip, regs->orig_ax, native_read_cr2());
	early_printk("RSP: %016lx RFLAGS: %08lx RAX: %016lx RBX: %016lx\n", regs->sp, regs->flags,
		     regs->ax, regs->bx);
	early_printk("RCX: %016lx RDX: %016lx RSI: %016lx RDI: %016lx\n", regs->cx, regs->dx,
		     regs->si, regs->di);
	debug_exit(DEBUG_EXIT_PANIC);
}

} // extern "C"
