// The 64-bit register dump of oops and warning reports.
#include <arch/dumpstack.h>
#include <arch/msr.h>
#include <arch/processor.h>
#include <arch/ptrace.h>
#include <arch/traps.h>
#include <korvu/printk.h>

static unsigned int read_seg(int which)
{
	unsigned int v = 0;

	switch (which) {
	case 0: asm volatile("movl %%fs, %0" : "=r"(v)); break;
	case 1: asm volatile("movl %%gs, %0" : "=r"(v)); break;
	case 2: asm volatile("movl %%ds, %0" : "=r"(v)); break;
	case 3: asm volatile("movl %%es, %0" : "=r"(v)); break;
	}
	return v;
}

extern "C" void __show_regs(struct pt_regs *regs, int mode, const char *log_lvl)
{
	unsigned long d0, d1, d2, d3, d6, d7;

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

	if (mode == SHOW_REGS_SHORT)
		return;

	if (mode == SHOW_REGS_USER) {
		printk("%sFS:  %016llx GS:  %016llx\n", log_lvl, native_read_msr(MSR_FS_BASE),
		       native_read_msr(MSR_KERNEL_GS_BASE));
		return;
	}

	printk("%sFS:  %016llx(%04x) GS:%016llx(%04x) knlGS:%016llx\n", log_lvl,
	       native_read_msr(MSR_FS_BASE), read_seg(0), native_read_msr(MSR_GS_BASE), read_seg(1),
	       native_read_msr(MSR_KERNEL_GS_BASE));
	printk("%sCS:  %04x DS: %04x ES: %04x CR0: %016lx\n", log_lvl, (unsigned int)regs->cs,
	       read_seg(2), read_seg(3), native_read_cr0());
	printk("%sCR2: %016lx CR3: %016lx CR4: %016lx\n", log_lvl, native_read_cr2(),
	       __native_read_cr3(), native_read_cr4());

	d0 = native_get_debugreg(0);
	d1 = native_get_debugreg(1);
	d2 = native_get_debugreg(2);
	d3 = native_get_debugreg(3);
	d6 = native_get_debugreg(6);
	d7 = native_get_debugreg(7);
	/* Only when something differs from the reset values. */
	if (!(d0 == 0 && d1 == 0 && d2 == 0 && d3 == 0 && d6 == 0xFFFF0FF0UL && d7 == 0x400UL)) {
		printk("%sDR0: %016lx DR1: %016lx DR2: %016lx\n", log_lvl, d0, d1, d2);
		printk("%sDR3: %016lx DR6: %016lx DR7: %016lx\n", log_lvl, d3, d6, d7);
	}

	if (native_read_cr4() & X86_CR4_PKE)
		printk("%sPKRU: %08x\n", log_lvl, rdpkru());
}
