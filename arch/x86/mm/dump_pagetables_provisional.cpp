/* Until page-table dump: nothing checks the user copy of the kernel's
 * tables for writable and executable mappings, so there is nothing to
 * report. */
#include <arch/ptdump.h>
#include <korvu/compiler.h>

extern "C" {

__weak void ptdump_walk_user_pgd_level_checkwx(void) {}

} // extern "C"
