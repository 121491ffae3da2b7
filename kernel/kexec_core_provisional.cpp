/* Until kexec: no other kernel is ever loaded, so there is none to start
 * (-EINVAL), no reboot is a kexec one, and both images stay NULL;
 * the lock exists for the crash-region code that already takes it. */
#include <korvu/compiler.h>
#include <korvu/errno.h>
#include <korvu/kexec.h>

extern "C" {

bool kexec_in_progress;
atomic_t __kexec_lock = ATOMIC_INIT(0);
struct kimage *kexec_image;
struct kimage *kexec_crash_image;

/* No kexec image can be loaded. */
__weak int kernel_kexec(void) { return -EINVAL; }

} // extern "C"
