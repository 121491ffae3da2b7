/* Until SMP alternatives: no lock prefix is patched out on one processor,
 * so there is none to patch back when a second comes up. */
#include <arch/alternative.h>
#include <korvu/compiler.h>

extern "C" {

__weak void alternatives_enable_smp(void) {}

} // extern "C"
