// Printing priorities of the consoles.
//
// Non-blocking consoles themselves (ownership by priority, atomic and
// threaded printing) are not supported yet; what exists is the priority
// that decides how records are flushed, and the emergency sections that
// oops and warning reports run in.
#include <korvu/bug.h>
#include <korvu/panic.h>
#include <korvu/preempt.h>

#include "internal.h"

extern "C" {

/* Nesting of emergency sections on this processor (per processor once
 * per-CPU areas exist). */
static unsigned int nbcon_pcpu_emergency_nesting;

unsigned int *nbcon_get_cpu_emergency_nesting(void) { return &nbcon_pcpu_emergency_nesting; }

enum nbcon_prio nbcon_get_default_prio(void)
{
	if (panic_on_this_cpu())
		return NBCON_PRIO_PANIC;
	if (*nbcon_get_cpu_emergency_nesting())
		return NBCON_PRIO_EMERGENCY;
	return NBCON_PRIO_NORMAL;
}

void nbcon_cpu_emergency_enter(void)
{
	preempt_disable();
	(*nbcon_get_cpu_emergency_nesting())++;
}

void nbcon_cpu_emergency_exit(void)
{
	unsigned int *nesting = nbcon_get_cpu_emergency_nesting();

	if (!WARN_ON_ONCE(*nesting == 0))
		(*nesting)--;
	preempt_enable();
}

} // extern "C"
