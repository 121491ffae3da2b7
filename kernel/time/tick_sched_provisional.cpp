// Provisional weak stand-ins for the names of tick_sched_provisional.h:
// today's RCU runs its callbacks at the next switch and needs no tick, and
// no idle load balancer exists to take a sleeping CPU's balancing over.
#include <korvu/compiler.h>

#include "tick_sched_provisional.h"

extern "C" {

__weak bool rcu_needs_cpu(void) { return false; }
__weak void nohz_balance_enter_idle(int cpu) {}

} // extern "C"
