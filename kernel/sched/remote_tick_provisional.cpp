// Provisional weak stand-ins for the remote tick, which ticks on behalf of
// CPUs that stopped their own tick for good (full tickless operation):
// sched_tick_start and sched_tick_stop at CPU hot-plug, and
// sched_tick_offload_init once the tick kind of housekeeping is
// restricted. Until it exists nothing ticks for such a CPU, so these have
// nothing to start or stop. The real definitions replace this file.
#include <korvu/compiler.h>

#include "sched.h"

extern "C" {

__weak void sched_tick_start(int cpu) {}
__weak void sched_tick_stop(int cpu) {}
__weak void sched_tick_offload_init(void) {}

} // extern "C"
