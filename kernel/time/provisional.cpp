// Provisional weak stand-in for the name of provisional.h.
//
// Until the scheduler picks a busy CPU for timers that may move, they stay
// on the CPU that arms them.
#include <korvu/compiler.h>
#include <korvu/smp.h>

#include "provisional.h"

extern "C" {

__weak int get_nohz_timer_target(void) { return smp_processor_id(); }

} // extern "C"
