/* Stand-ins for the services the page cache calls before their
 * subsystems exist. Each is a weak definition that the real one replaces:
 *
 * - Delay accounting and pressure-stall information (their own code
 *   replaces): no statistics are kept, so a thrashing wait records
 *   nothing. */
#include <korvu/compiler.h>

#include "filemap_internal.h"

extern "C" {

__weak void delayacct_thrashing_start(bool *in_thrashing) {}
__weak void delayacct_thrashing_end(bool *in_thrashing) {}
__weak void psi_memstall_enter(unsigned long *flags) {}
__weak void psi_memstall_leave(unsigned long *flags) {}

} // extern "C"
