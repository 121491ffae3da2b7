/* Until microcode loading: no update is loaded on the boot processor, so
 * none is on a secondary one. */
#include <arch/microcode.h>
#include <korvu/compiler.h>

extern "C" {

__weak void load_ucode_ap(void) {}

} // extern "C"
