/* Until speculation control: no per-core store-bypass state is shared
 * between siblings, so a starting processor has none to join. */
#include <arch/speculation_ctrl.h>
#include <korvu/compiler.h>

extern "C" {

__weak void speculative_store_bypass_ht_init(void) {}

} // extern "C"
