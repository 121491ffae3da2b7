// Provisional weak stand-in for the name of tick_sched_provisional.h: no
// idle load balancer exists yet to take a sleeping CPU's balancing over,
// and with one processor there is nobody to hand it to.
#include <korvu/compiler.h>

#include "tick_sched_provisional.h"

extern "C" {

__weak void nohz_balance_enter_idle(int cpu) {}

} // extern "C"
