/* Until dnotify: no directory can be watched, so F_NOTIFY is refused and
 * a closing file has no requests to drop. */
#include <korvu/compiler.h>
#include <korvu/dnotify.h>
#include <korvu/errno.h>

extern "C" {

__weak int fcntl_dirnotify(int fd, struct file *filp, unsigned int arg) { return -EINVAL; }
__weak void dnotify_flush(struct file *filp, struct files_struct *id) {}

} // extern "C"
