/* Until memfd: no file is a sealable memory file, so the seal commands are
 * refused (-EINVAL). */
#include <korvu/compiler.h>
#include <korvu/errno.h>
#include <korvu/memfd.h>

extern "C" {

/* Sealable memory files do not exist. */
__weak long memfd_fcntl(struct file *file, unsigned int cmd, unsigned int arg) { return -EINVAL; }

} // extern "C"
