/* Asking processors for their back-traces through non-maskable
 * interrupts. */
#pragma once

#include <korvu/types.h>

struct cpumask;
struct pt_regs;

extern "C" {
/* Asks every processor of mask but exclude_cpu (-1: none) for its
 * back-trace; raise sends the NMIs. Waits up to 10 s for the answers. */
void nmi_trigger_cpumask_backtrace(const struct cpumask *mask, int exclude_cpu,
				   void (*raise)(struct cpumask *mask));
/* The answer, from a processor's NMI handler (regs null: its own stack);
 * false when the processor was not asked. */
bool nmi_cpu_backtrace(struct pt_regs *regs);
/* Tells the lockup detectors that this CPU spins on purpose. */
void touch_nmi_watchdog(void);
}
