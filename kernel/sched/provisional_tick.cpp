// Provisional weak stand-ins for the names of provisional_tick.h: until
// the tick code brings full tickless mode, no CPU is in it, and a CPU's
// tick stops only in that mode.
#include <korvu/compiler.h>

#include "provisional_tick.h"

extern "C" {

__weak bool tick_nohz_full_cpu(int cpu) { return false; }
__weak bool tick_nohz_tick_stopped(void) { return false; }
__weak void tick_nohz_full_kick_cpu(int cpu) {}

} // extern "C"
