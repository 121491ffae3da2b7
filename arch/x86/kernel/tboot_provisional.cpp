/* Until trusted boot: no trusted-boot module took over the start-up, so
 * none gets the processor back. */
#include <korvu/compiler.h>
#include <korvu/tboot.h>

extern "C" {

__weak void tboot_shutdown(int shutdown_type) {}

} // extern "C"
