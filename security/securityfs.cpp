// Securityfs: the small in-memory file system where security modules
// publish their control and status files, mounted by user space at
// /sys/kernel/security.
//
// Only kernel code creates and removes entries. There is one instance;
// an internal mount is pinned while any entry exists (mount_count counts
// the entries, inside simple_pin_fs/simple_release_fs). Creation and
// removal in a directory hold that directory's inode lock.
#include <korvu/dcache.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/fs.h>
#include <korvu/fs_context.h>
#include <korvu/fs_file.h>
#include <korvu/fs_super.h>
#include <korvu/init.h>
#include <korvu/kobject.h>
#include <korvu/mount.h>
#include <korvu/namei.h>
#include <korvu/printk.h>
#include <korvu/security.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/sysfs.h>

#include "security_internal.h"

#define SECURITYFS_MAGIC 0x73636673

static struct vfsmount *mount;
static int mount_count;

static void securityfs_free_inode(struct inode *inode)
{
	if (S_ISLNK(inode->i_mode))
		kfree(inode->i_link);
	free_inode_nonrcu(inode);
}

static const struct super_operations securityfs_super_operations = {
	.free_inode = securityfs_free_inode,
	.statfs = simple_statfs,
};

static int securityfs_fill_super(struct super_block *sb, struct fs_context *fc)
{
	static const struct tree_descr files[] = {{""}};
	int error = simple_fill_super(sb, SECURITYFS_MAGIC, files);

	if (error)
		return error;
	sb->s_op = &securityfs_super_operations;
	return 0;
}

static int securityfs_get_tree(struct fs_context *fc) { return get_tree_single(fc, securityfs_fill_super); }

static const struct fs_context_operations securityfs_context_ops = {
	.get_tree = securityfs_get_tree,
};

static int securityfs_init_fs_context(struct fs_context *fc)
{
	fc->ops = &securityfs_context_ops;
	return 0;
}

static struct file_system_type fs_type = {
	.name = "securityfs",
	.init_fs_context = securityfs_init_fs_context,
	.kill_sb = kill_litter_super,
};

/* The entry behind every create call; link_text (owned by the new inode
 * on success) is the target of a symbolic link. */
static struct dentry *securityfs_create_dentry(const char *name, umode_t mode, struct dentry *parent, void *data,
					       const struct file_operations *fops,
					       const struct inode_operations *iops, char *link_text)
{
	pr_debug("securityfs: creating file '%s'\n", name);
	return simple_pinned_create(&fs_type, &mount, &mount_count, name, mode, parent, data, fops, iops, link_text);
}

extern "C" {

struct dentry *securityfs_create_file(const char *name, umode_t mode, struct dentry *parent, void *data,
				      const struct file_operations *fops)
{
	return securityfs_create_dentry(name, mode, parent, data, fops, nullptr, nullptr);
}

struct dentry *securityfs_create_dir(const char *name, struct dentry *parent)
{
	return securityfs_create_dentry(name, S_IFDIR | 0755, parent, nullptr, nullptr, nullptr, nullptr);
}

struct dentry *securityfs_create_symlink(const char *name, struct dentry *parent, const char *target,
					 const struct inode_operations *iops)
{
	char *link = nullptr;

	if (target) {
		link = kstrdup(target, GFP_KERNEL);
		if (!link)
			return (struct dentry *)ERR_PTR(-ENOMEM);
	}
	struct dentry *dent = securityfs_create_dentry(name, S_IFLNK | 0444, parent, nullptr, nullptr, iops, link);
	if (IS_ERR(dent))
		kfree(link);
	return dent;
}

void securityfs_remove(struct dentry *dentry) { simple_pinned_remove(&mount, &mount_count, dentry); }

} // extern "C"

static void remove_one(struct dentry *victim) { simple_release_fs(&mount, &mount_count); }

extern "C" void securityfs_recursive_remove(struct dentry *dentry)
{
	if (IS_ERR_OR_NULL(dentry))
		return;
	simple_pin_fs(&fs_type, &mount, &mount_count);
	simple_recursive_removal(dentry, remove_one);
	simple_release_fs(&mount, &mount_count);
}

static const struct file_operations hvk_ops = {
	.llseek = generic_file_llseek,
	.read = hvk_read,
};

static int __init securityfs_init(void)
{
	int retval = sysfs_create_mount_point(kernel_kobj, "security");

	if (retval)
		return retval;
	retval = register_filesystem(&fs_type);
	if (retval) {
		sysfs_remove_mount_point(kernel_kobj, "security");
		return retval;
	}
	securityfs_create_file("hvk", 0444, nullptr, nullptr, &hvk_ops);
	return 0;
}
core_initcall(securityfs_init);
