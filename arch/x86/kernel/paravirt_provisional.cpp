/* Until the para-virtual lock operations can be replaced by a guest
 * set-up: they are always the native ones, so no feature bit says
 * otherwise. A guest set-up that installs its own unlock or preemption
 * test replaces this with the check of the table's lock slots. */
#include <arch/paravirt.h>
#include <korvu/compiler.h>

extern "C" {

__weak void paravirt_set_cap(void) {}

} // extern "C"
