// Provisional weak stand-ins for the names of provisional_tick.h: until
// the tick code brings full tickless mode, no CPU is in it.
#include <korvu/compiler.h>

#include "provisional_tick.h"

extern "C" {

__weak bool tick_nohz_full_cpu(int cpu) { return false; }
__weak void tick_nohz_full_kick_cpu(int cpu) {}

} // extern "C"
