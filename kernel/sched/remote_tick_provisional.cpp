// Until the remote tick: nothing ticks on behalf of CPUs that stopped their
// own tick for good (full tickless operation), so sched_tick_start and
// sched_tick_stop at CPU hot-plug, and sched_tick_offload_init once the
// tick kind of housekeeping is restricted, have nothing to start or stop.
#include <korvu/compiler.h>

#include "sched.h"

extern "C" {

__weak void sched_tick_start(int cpu) {}
__weak void sched_tick_stop(int cpu) {}
__weak void sched_tick_offload_init(void) {}

} // extern "C"
