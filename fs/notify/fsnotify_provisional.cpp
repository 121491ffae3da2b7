/* Until fsnotify: no listener can register, so every event goes nowhere
 * and every permission question is answered yes. */
#include <korvu/compiler.h>
#include <korvu/fsnotify.h>

extern "C" {

__weak int fsnotify(u32 mask, const void *data, int data_type, struct inode *dir, const struct qstr *name,
		    struct inode *inode, u32 cookie)
{
	return 0;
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
