// CPU isolation. Provisional (see <korvu/sched/isolation.h>): no kind of
// housekeeping is restricted, so every CPU does all of it.
#include <korvu/init.h>
#include <korvu/sched/isolation.h>

extern "C" {

bool housekeeping_initialized;

const struct cpumask *housekeeping_cpumask(enum hk_type type) { return cpu_possible_mask; }

bool housekeeping_enabled(enum hk_type type) { return false; }

void __init housekeeping_init(void) { housekeeping_initialized = true; }

} // extern "C"
