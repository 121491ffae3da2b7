/* Until MTRR handling: the firmware's settings are kept on every processor,
 * so there is no snapshot to take. */
#include <arch/mtrr.h>
#include <korvu/compiler.h>

extern "C" {

__weak void mtrr_save_state(void) {}

} // extern "C"
