// Stand-ins for what the reboot code calls in subsystems not built yet.
// Each is weak and is replaced by name: the user-mode helpers (kernel/umh),
// kexec and hibernation.
#include <korvu/compiler.h>
#include <korvu/errno.h>

#include "reboot_internal.h"

extern "C" {

/* No user-mode helper can be started: the orderly paths take their
 * forced fallback. */
__weak int call_usermodehelper(const char *path, char **argv, char **envp, int wait) { return -ENOENT; }

/* Nothing to stop while no helper can start. */
__weak int usermodehelper_disable(void) { return 0; }

/* No kexec image can be loaded. */
__weak int kernel_kexec(void) { return -EINVAL; }

/* Hibernation is not built. */
__weak int hibernate(void) { return -ENOSYS; }

} // extern "C"
