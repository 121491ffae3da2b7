// Stand-ins for what the reboot code calls in subsystems not built yet.
// Each is weak and is replaced by name: the emergency sync of the file
// systems (fs/sync), kexec and hibernation.
#include <korvu/compiler.h>
#include <korvu/errno.h>

#include "reboot_internal.h"

extern "C" {

/* The sync that runs from any context comes with the writeback code. */
__weak void emergency_sync(void) {}

/* No kexec image can be loaded. */
__weak int kernel_kexec(void) { return -EINVAL; }

/* Hibernation is not built. */
__weak int hibernate(void) { return -ENOSYS; }

} // extern "C"
