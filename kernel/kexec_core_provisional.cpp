/* Until kexec: no image can be loaded, so there is none to start (-EINVAL). */
#include <korvu/compiler.h>
#include <korvu/errno.h>
#include <korvu/kexec.h>

extern "C" {

/* No kexec image can be loaded. */
__weak int kernel_kexec(void) { return -EINVAL; }

} // extern "C"
