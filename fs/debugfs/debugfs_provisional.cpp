// debugfs.
//
// Until debugfs: no debugfs file system exists, so nothing can be shown
// there. Directories are reported as not made (an error pointer), files
// are not made, and removal has nothing to do; callers treat debugfs as
// optional and carry on.
#include <korvu/debugfs.h>
#include <korvu/err.h>
#include <korvu/errno.h>

extern "C" {

struct dentry *debugfs_create_dir(const char *name, struct dentry *parent)
{
	return (struct dentry *)ERR_PTR(-ENODEV);
}

void debugfs_create_ulong(const char *name, umode_t mode, struct dentry *parent, unsigned long *value) {}

struct dentry *debugfs_create_file(const char *name, umode_t mode, struct dentry *parent, void *data,
				   const struct file_operations *fops)
{
	return (struct dentry *)ERR_PTR(-ENODEV);
}

void debugfs_remove(struct dentry *dentry) {}

} // extern "C"
