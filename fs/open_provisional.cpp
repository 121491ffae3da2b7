// Stand-ins for the services opening, reading and writing call before
// they exist. Each is a weak definition that the real one replaces:
//
// - Notification: no listener can register yet, so events go nowhere,
//   permission events always allow and every file opens as one that
//   raises no permission events. The notification subsystem replaces
//   them.
// - Security: no security module exists; every file hook allows.
// - Record locks: no file carries locks yet, so closing has none to
//   drop. The locking code replaces it.
#include <korvu/compiler.h>
#include <korvu/fs.h>

#include "open_internal.h"

extern "C" {

__weak void file_set_fsnotify_mode(struct file *file)
{
	/* A file that raises no events at all stays so. */
	if ((file->f_mode & (FM_NONOTIFY | FM_NONOTIFY_PERM)) != FM_NONOTIFY)
		file->f_mode |= FM_NONOTIFY_PERM;
}
__weak void fsnotify_open(struct file *file) {}
__weak int fsnotify_open_perm(struct file *file) { return 0; }
__weak void fsnotify_access(struct file *file) {}
__weak void fsnotify_modify(struct file *file) {}
__weak int fsnotify_file_area_perm(struct file *file, int perm_mask, const loff_t *ppos, size_t count)
{
	return 0;
}
__weak void fsnotify_create(struct inode *dir, struct dentry *dentry) {}
__weak void dnotify_flush(struct file *filp, struct files_struct *id) {}

__weak int security_file_open(struct file *file) { return 0; }
__weak int security_file_post_open(struct file *file, int mask) { return 0; }
__weak int security_file_permission(struct file *file, int mask) { return 0; }
__weak int security_file_truncate(struct file *file) { return 0; }
__weak int security_path_truncate(const struct path *path) { return 0; }

__weak void locks_remove_posix(struct file *filp, struct files_struct *owner) {}

} // extern "C"
