/* Until hibernation: the system cannot hibernate (-ENOSYS). */
#include <korvu/compiler.h>
#include <korvu/errno.h>
#include <korvu/suspend.h>

extern "C" {

/* Hibernation is not built. */
__weak int hibernate(void) { return -ENOSYS; }

} // extern "C"
