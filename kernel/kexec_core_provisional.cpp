/* Until kexec: no other kernel is ever loaded, so there is none to start
 * (-EINVAL) and no reboot is a kexec one. */
#include <korvu/compiler.h>
#include <korvu/errno.h>
#include <korvu/kexec.h>

extern "C" {

bool kexec_in_progress;

/* No kexec image can be loaded. */
__weak int kernel_kexec(void) { return -EINVAL; }

} // extern "C"
