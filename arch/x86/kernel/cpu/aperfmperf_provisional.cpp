/* Until APERF/MPERF sampling: no processor samples its frequency counters,
 * so a starting one has nothing to set up. */
#include <arch/topology.h>
#include <korvu/compiler.h>

extern "C" {

__weak void ap_init_aperfmperf(void) {}

} // extern "C"
