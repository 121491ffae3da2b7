/* The idle task of each processor. */
#pragma once

#include <korvu/compiler.h>
#include <korvu/cpuhotplug.h>

extern "C" {
/* Makes the calling context the processor's idle task; never returns. */
__noreturn void cpu_startup_entry(enum cpuhp_state state);
/* Hands this CPU's balancing to the idle load balancer while its tick is
 * stopped. */
void nohz_balance_enter_idle(int cpu);
}
