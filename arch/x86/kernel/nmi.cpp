// The NMI handler.
//
// Provisional: the NMI handler chains of the interrupt subsystem do not
// exist yet. Die notifiers see every NMI first; one nobody claims is
// reported as unknown, with the reason byte of system-control port B.
#include <arch/io.h>
#include <arch/ptrace.h>
#include <arch/traps.h>
#include <korvu/entry-common.h>
#include <korvu/kdebug.h>
#include <korvu/printk.h>
#include <korvu/smp.h>

#define NMI_REASON_PORT 0x61

extern "C" {

unsigned long nmi_count;

void exc_nmi(struct pt_regs *regs)
{
	irqentry_state_t state = irqentry_nmi_enter(regs);

	nmi_count++;
	if (notify_die(DIE_NMI, "nmi", regs, 0, X86_TRAP_NMI, 0) != NOTIFY_STOP) {
		unsigned char reason = inb(NMI_REASON_PORT);

		pr_emerg("Uhhuh. NMI received for unknown reason %02x on CPU %d.\n", reason,
			 smp_processor_id());
		pr_emerg("Dazed and confused, but trying to continue\n");
	}
	irqentry_nmi_exit(regs, state);
}

} // extern "C"
