/* Until fsnotify: no listener can register, so every event goes nowhere,
 * every permission question is answered yes and every file opens as one
 * that raises no permission events. */
#include <korvu/compiler.h>
#include <korvu/fs_file.h>
#include <korvu/fsnotify.h>

extern "C" {

__weak int fsnotify(u32 mask, const void *data, int data_type, struct inode *dir, const struct qstr *name,
		    struct inode *inode, u32 cookie)
{
	return 0;
}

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
__weak void fsnotify_sb_delete(struct super_block *sb) {}

} // extern "C"
