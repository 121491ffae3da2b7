/* Until PSI: no pressure is tracked, so a memory stall records nothing. */
#include <korvu/compiler.h>
#include <korvu/psi.h>

extern "C" {

__weak void psi_memstall_enter(unsigned long *flags) {}

__weak void psi_memstall_leave(unsigned long *flags) {}

} // extern "C"
