// Stand-ins for the services opening, reading and writing call before
// they exist. Each is a weak definition that the real one replaces:
//
// - Security: no security module exists; every file hook allows.
// - Record locks: no file carries locks yet, so closing has none to
//   drop. The locking code replaces it.
#include <korvu/compiler.h>
#include <korvu/fs.h>

#include "open_internal.h"

extern "C" {

__weak int security_file_open(struct file *file) { return 0; }
__weak int security_file_post_open(struct file *file, int mask) { return 0; }
__weak int security_file_permission(struct file *file, int mask) { return 0; }
__weak int security_file_truncate(struct file *file) { return 0; }
__weak int security_path_truncate(const struct path *path) { return 0; }

__weak void locks_remove_posix(struct file *filp, struct files_struct *owner) {}

} // extern "C"
