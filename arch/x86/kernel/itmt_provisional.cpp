/* Until ITMT: no core is favoured: the switch is off and every processor
 * ranks by its number, lowest first. */
#include <arch/topology.h>
#include <korvu/compiler.h>

extern "C" {

__weak unsigned int sysctl_sched_itmt_enabled;

__weak int arch_asym_cpu_priority(int cpu) { return -cpu; }

} // extern "C"
