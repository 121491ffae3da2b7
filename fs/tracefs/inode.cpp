// The trace file system (registered after the kernel's sysfs directory
// exists): one in-memory tree, mounted by user space at
// /sys/kernel/tracing (mount -t tracefs nodev /sys/kernel/tracing).
//
// Only the tracing core creates and removes entries, except below the
// instance directory, where mkdir and rmdir ask the tracing core to make
// or remove an instance. An internal mount is pinned from the first
// creation on, so every later mount shows the same tree. The root is
// mode 0700: the control files are for the administrator only.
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
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/sysfs.h>
#include <korvu/tracefs.h>

static struct vfsmount *tracefs_mount;
static int tracefs_mount_count;
static bool tracefs_registered;

/* The callbacks of the one instance directory. */
static int (*instance_mkdir_cb)(const char *name);
static int (*instance_rmdir_cb)(const char *name);

static const struct super_operations tracefs_super_operations = {
	.free_inode = free_inode_nonrcu,
	.statfs = simple_statfs,
};

static int tracefs_fill_super(struct super_block *sb, struct fs_context *fc)
{
	static const struct tree_descr files[] = {{""}};
	int error = simple_fill_super(sb, TRACEFS_MAGIC, files);

	if (error)
		return error;
	sb->s_op = &tracefs_super_operations;
	d_inode(sb->s_root)->i_mode = S_IFDIR | 0700;
	return 0;
}

static int tracefs_get_tree(struct fs_context *fc) { return get_tree_single(fc, tracefs_fill_super); }

static const struct fs_context_operations tracefs_context_ops = {
	.get_tree = tracefs_get_tree,
};

static int tracefs_init_fs_context(struct fs_context *fc)
{
	fc->ops = &tracefs_context_ops;
	return 0;
}

static struct file_system_type trace_fs_type = {
	.name = "tracefs",
	.init_fs_context = tracefs_init_fs_context,
	.kill_sb = kill_litter_super,
};

/* mkdir and rmdir below the instance directory. The instance code makes
 * and removes entries in this directory itself, so the directory (and a
 * removed directory's own inode) are unlocked around the call; the name
 * is copied first because it may go away meanwhile. */
static int tracefs_syscall_mkdir(struct mnt_idmap *idmap, struct inode *dir, struct dentry *dentry, umode_t mode)
{
	char *name = kstrndup((const char *)dentry->d_name.name, dentry->d_name.len, GFP_KERNEL);
	if (!name)
		return -ENOMEM;
	inode_unlock(dir);
	int ret = instance_mkdir_cb ? instance_mkdir_cb(name) : -EPERM;
	inode_lock(dir);
	kfree(name);
	return ret;
}

static int tracefs_syscall_rmdir(struct inode *dir, struct dentry *dentry)
{
	char *name = kstrndup((const char *)dentry->d_name.name, dentry->d_name.len, GFP_KERNEL);
	if (!name)
		return -ENOMEM;
	inode_unlock(dir);
	inode_unlock(d_inode(dentry));
	int ret = instance_rmdir_cb ? instance_rmdir_cb(name) : -EPERM;
	inode_lock_nested(dir, I_MUTEX_PARENT);
	inode_lock(d_inode(dentry));
	kfree(name);
	return ret;
}

static struct inode_operations tracefs_instance_dir_inode_operations;

static struct dentry *tracefs_create_dentry(const char *name, umode_t mode, struct dentry *parent, void *data,
					    const struct file_operations *fops, bool instance_dir)
{
	if (!tracefs_registered)
		return (struct dentry *)ERR_PTR(-ENODEV);
	if (!(mode & S_IFMT))
		mode = (mode & 07777) | S_IFREG;

	int error = simple_pin_fs(&trace_fs_type, &tracefs_mount, &tracefs_mount_count);
	if (error)
		return (struct dentry *)ERR_PTR(error);
	if (!parent)
		parent = tracefs_mount->mnt_root;

	struct inode *dir = d_inode(parent);
	inode_lock(dir);
	struct dentry *dentry = lookup_one_len(name, parent, (int)strlen(name));
	if (IS_ERR(dentry))
		goto out;
	if (d_really_is_positive(dentry)) {
		error = -EEXIST;
		goto out1;
	}
	{
		struct inode *inode = new_inode(dir->i_sb);
		if (!inode) {
			error = -ENOMEM;
			goto out1;
		}
		inode->i_ino = get_next_ino();
		inode->i_mode = mode;
		simple_inode_init_ts(inode);
		inode->i_private = data;
		if (S_ISDIR(mode)) {
			inode->i_op = instance_dir ? &tracefs_instance_dir_inode_operations : &simple_dir_inode_operations;
			inode->i_fop = &simple_dir_operations;
			inc_nlink(inode);
			inc_nlink(dir);
		} else {
			inode->i_fop = fops;
		}
		/* The lookup's reference keeps the entry until it is removed. */
		d_instantiate(dentry, inode);
	}
	inode_unlock(dir);
	return dentry;

out1:
	dput(dentry);
	dentry = (struct dentry *)ERR_PTR(error);
out:
	inode_unlock(dir);
	simple_release_fs(&tracefs_mount, &tracefs_mount_count);
	return dentry;
}

static void tracefs_remove_one(struct dentry *victim) { simple_release_fs(&tracefs_mount, &tracefs_mount_count); }

extern "C" {

struct dentry *tracefs_create_file(const char *name, umode_t mode, struct dentry *parent, void *data,
				   const struct file_operations *fops)
{
	return tracefs_create_dentry(name, mode, parent, data, fops, false);
}

struct dentry *tracefs_create_dir(const char *name, struct dentry *parent)
{
	return tracefs_create_dentry(name, S_IFDIR | 0750, parent, nullptr, nullptr, false);
}

struct dentry *tracefs_create_instance_dir(const char *name, struct dentry *parent, int (*mkdir)(const char *name),
					   int (*rmdir)(const char *name))
{
	if (instance_mkdir_cb)
		return (struct dentry *)ERR_PTR(-EEXIST);
	tracefs_instance_dir_inode_operations = simple_dir_inode_operations;
	tracefs_instance_dir_inode_operations.mkdir = tracefs_syscall_mkdir;
	tracefs_instance_dir_inode_operations.rmdir = tracefs_syscall_rmdir;
	struct dentry *d = tracefs_create_dentry(name, S_IFDIR | 0750, parent, nullptr, nullptr, true);
	if (!IS_ERR(d)) {
		instance_mkdir_cb = mkdir;
		instance_rmdir_cb = rmdir;
	}
	return d;
}

void tracefs_remove(struct dentry *dentry)
{
	if (IS_ERR_OR_NULL(dentry))
		return;
	simple_pin_fs(&trace_fs_type, &tracefs_mount, &tracefs_mount_count);
	simple_recursive_removal(dentry, tracefs_remove_one);
	simple_release_fs(&tracefs_mount, &tracefs_mount_count);
}

bool tracefs_initialized(void) { return tracefs_registered; }

} // extern "C"

static int __init tracefs_init(void)
{
	int retval = sysfs_create_mount_point(kernel_kobj, "tracing");

	if (retval)
		return -EINVAL;
	retval = register_filesystem(&trace_fs_type);
	if (!retval)
		tracefs_registered = true;
	return retval;
}
postcore_initcall(tracefs_init);
