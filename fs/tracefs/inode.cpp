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
#include <korvu/fs_parser.h>
#include <korvu/fs_file.h>
#include <korvu/fs_super.h>
#include <korvu/fsnotify.h>
#include <korvu/init.h>
#include <korvu/kobject.h>
#include <korvu/mount.h>
#include <korvu/namei.h>
#include <korvu/printk.h>
#include <korvu/slab.h>
#include <korvu/spinlock.h>
#include <korvu/string.h>
#include <korvu/sysfs.h>
#include <korvu/tracefs.h>
#include "internal.h"

static struct vfsmount *tracefs_mount;
static int tracefs_mount_count;
static bool tracefs_registered;

/* The callbacks of the one instance directory. */
static int (*instance_mkdir_cb)(const char *name);
static int (*instance_rmdir_cb)(const char *name);

static struct kmem_cache *tracefs_inode_cachep;
/* Every tracefs inode, for applying the mount's owner to all of them. */
static LIST_HEAD(tracefs_inodes);
static DEFINE_SPINLOCK(tracefs_inode_lock);

static void init_once(void *foo)
{
	struct tracefs_inode *ti = (struct tracefs_inode *)foo;

	inode_init_once(&ti->vfs_inode);
	INIT_LIST_HEAD(&ti->list);
	ti->flags = 0;
	ti->private_data = nullptr;
}

static struct inode *tracefs_alloc_inode(struct super_block *sb)
{
	struct tracefs_inode *ti = (struct tracefs_inode *)kmem_cache_alloc(tracefs_inode_cachep, GFP_KERNEL);

	if (!ti)
		return nullptr;
	ti->flags = 0;
	ti->private_data = nullptr;
	spin_lock(&tracefs_inode_lock);
	list_add(&ti->list, &tracefs_inodes);
	spin_unlock(&tracefs_inode_lock);
	return &ti->vfs_inode;
}

// Leaves the list before the grace period (the freeing itself runs in a
// callback, where the list's lock is not taken).
static void tracefs_destroy_inode(struct inode *inode)
{
	struct tracefs_inode *ti = get_tracefs(inode);

	spin_lock(&tracefs_inode_lock);
	list_del_init(&ti->list);
	spin_unlock(&tracefs_inode_lock);
}

static void tracefs_free_inode(struct inode *inode) { kmem_cache_free(tracefs_inode_cachep, get_tracefs(inode)); }

static const struct super_operations tracefs_super_operations = {
	.alloc_inode = tracefs_alloc_inode,
	.destroy_inode = tracefs_destroy_inode,
	.free_inode = tracefs_free_inode,
	.statfs = simple_statfs,
};

static void tracefs_d_release(struct dentry *dentry)
{
	if (dentry->d_fsdata)
		eventfs_d_release(dentry);
}

// An event directory's entries go stale when it is removed: a cached
// name then looks up afresh, and finds nothing.
static int tracefs_d_revalidate(struct dentry *dentry, unsigned int flags)
{
	struct eventfs_inode *ei = (struct eventfs_inode *)dentry->d_fsdata;

	return !(ei && ei->is_freed);
}

static const struct dentry_operations tracefs_dentry_operations = {
	.d_revalidate = tracefs_d_revalidate,
	.d_release = tracefs_d_release,
};

static int tracefs_fill_super(struct super_block *sb, struct fs_context *fc)
{
	struct inode *inode;

	sb->s_blocksize = PAGE_SIZE;
	sb->s_blocksize_bits = PAGE_SHIFT;
	sb->s_magic = TRACEFS_MAGIC;
	sb->s_op = &tracefs_super_operations;
	sb->s_d_op = &tracefs_dentry_operations;
	sb->s_time_gran = 1;
	inode = new_inode(sb);
	if (!inode)
		return -ENOMEM;
	inode->i_ino = 1;
	inode->i_mode = S_IFDIR | 0700;
	simple_inode_init_ts(inode);
	inode->i_op = &simple_dir_inode_operations;
	inode->i_fop = &simple_dir_operations;
	set_nlink(inode, 2);
	sb->s_root = d_make_root(inode);
	return sb->s_root ? 0 : -ENOMEM;
}

extern "C" void tracefs_apply_options(struct super_block *sb, bool update_uid, bool update_gid)
{
	struct inode *root = d_inode(sb->s_root);
	struct tracefs_inode *ti;
	int idx;

	if (!update_uid && !update_gid)
		return;
	idx = eventfs_remount_lock();
	spin_lock(&tracefs_inode_lock);
	list_for_each_entry(ti, &tracefs_inodes, list) {
		if (update_uid)
			ti->vfs_inode.i_uid = root->i_uid;
		if (update_gid)
			ti->vfs_inode.i_gid = root->i_gid;
		if (ti->flags & TRACEFS_EVENT_INODE)
			eventfs_remount(ti, update_uid, update_gid);
	}
	spin_unlock(&tracefs_inode_lock);
	eventfs_remount_unlock(idx);
}

static int tracefs_get_tree(struct fs_context *fc) { return get_tree_single(fc, tracefs_fill_super); }

/* The owner options; a remount that gives one makes everything below
 * the root follow it. */
struct tracefs_fs_opts {
	kuid_t uid;
	kgid_t gid;
	bool have_uid, have_gid;
};

enum { Opt_uid, Opt_gid };

static const struct fs_parameter_spec tracefs_param_specs[] = {
	fsparam_uid("uid", Opt_uid),
	fsparam_gid("gid", Opt_gid),
	{},
};

static int tracefs_parse_param(struct fs_context *fc, struct fs_parameter *param)
{
	struct tracefs_fs_opts *opts = (struct tracefs_fs_opts *)fc->fs_private;
	struct fs_parse_result result;
	int opt = fs_parse(fc, tracefs_param_specs, param, &result);

	if (opt == -ENOPARAM) {
		opt = vfs_parse_fs_param_source(fc, param);
		return opt == -ENOPARAM ? 0 : opt;
	}
	if (opt < 0)
		return opt;
	if (opt == Opt_uid) {
		opts->uid = result.uid;
		opts->have_uid = true;
	} else {
		opts->gid = result.gid;
		opts->have_gid = true;
	}
	return 0;
}

static int tracefs_reconfigure(struct fs_context *fc)
{
	struct tracefs_fs_opts *opts = (struct tracefs_fs_opts *)fc->fs_private;
	struct super_block *sb = fc->root->d_sb;
	struct inode *root = d_inode(sb->s_root);

	if (opts->have_uid)
		root->i_uid = opts->uid;
	if (opts->have_gid)
		root->i_gid = opts->gid;
	tracefs_apply_options(sb, opts->have_uid, opts->have_gid);
	return 0;
}

static void tracefs_free_fc(struct fs_context *fc) { kfree(fc->fs_private); }

static const struct fs_context_operations tracefs_context_ops = {
	.free = tracefs_free_fc,
	.parse_param = tracefs_parse_param,
	.get_tree = tracefs_get_tree,
	.reconfigure = tracefs_reconfigure,
};

static int tracefs_init_fs_context(struct fs_context *fc)
{
	fc->fs_private = kzalloc(sizeof(struct tracefs_fs_opts), GFP_KERNEL);
	if (!fc->fs_private)
		return -ENOMEM;
	fc->ops = &tracefs_context_ops;
	return 0;
}

static struct file_system_type trace_fs_type = {
	.name = "tracefs",
	.init_fs_context = tracefs_init_fs_context,
	.parameters = tracefs_param_specs,
	.kill_sb = kill_litter_super,
};

/* mkdir and rmdir below the instance directory. The instance code makes
 * and removes entries in this directory itself, so the directory (and a
 * removed directory's own inode) are unlocked around the call; the name
 * is copied first because it may go away meanwhile. */
static char *get_dname(struct dentry *dentry)
{
	size_t len = dentry->d_name.len;
	char *name = (char *)kmalloc(len + 1, GFP_KERNEL);

	if (!name)
		return nullptr;
	memcpy(name, dentry->d_name.name, len);
	name[len] = '\0';
	return name;
}

static int tracefs_syscall_mkdir(struct mnt_idmap *idmap, struct inode *dir, struct dentry *dentry, umode_t mode)
{
	char *name = get_dname(dentry);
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
	char *name = get_dname(dentry);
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

static ssize_t default_read_file(struct file *file, char __user *buf, size_t count, loff_t *ppos) { return 0; }

static ssize_t default_write_file(struct file *file, const char __user *buf, size_t count, loff_t *ppos)
{
	return (ssize_t)count;
}

static const struct file_operations tracefs_file_operations = {
	.llseek = noop_llseek,
	.read = default_read_file,
	.write = default_write_file,
	.open = simple_open,
};

extern "C" {

struct dentry *tracefs_start_creating(const char *name, struct dentry *parent)
{
	struct dentry *dentry;
	int error;

	if (!tracefs_registered)
		return (struct dentry *)ERR_PTR(-ENODEV);
	error = simple_pin_fs(&trace_fs_type, &tracefs_mount, &tracefs_mount_count);
	if (error)
		return (struct dentry *)ERR_PTR(error);
	if (!parent)
		parent = tracefs_mount->mnt_root;
	inode_lock(d_inode(parent));
	dentry = lookup_one_len(name, parent, (int)strlen(name));
	if (!IS_ERR(dentry) && d_really_is_positive(dentry)) {
		dput(dentry);
		dentry = (struct dentry *)ERR_PTR(-EEXIST);
	}
	if (IS_ERR(dentry)) {
		inode_unlock(d_inode(parent));
		simple_release_fs(&tracefs_mount, &tracefs_mount_count);
	}
	return dentry;
}

struct dentry *tracefs_failed_creating(struct dentry *dentry)
{
	inode_unlock(d_inode(dentry->d_parent));
	dput(dentry);
	simple_release_fs(&tracefs_mount, &tracefs_mount_count);
	return nullptr;
}

struct dentry *tracefs_end_creating(struct dentry *dentry)
{
	inode_unlock(d_inode(dentry->d_parent));
	return dentry;
}

struct inode *tracefs_get_inode(struct super_block *sb)
{
	struct inode *inode = new_inode(sb);

	if (inode) {
		inode->i_ino = get_next_ino();
		simple_inode_init_ts(inode);
	}
	return inode;
}

} // extern "C"

static struct dentry *tracefs_create_entry(const char *name, umode_t mode, struct dentry *parent, void *data,
					   const struct file_operations *fops)
{
	struct dentry *dentry = tracefs_start_creating(name, parent);
	struct inode *inode;

	if (IS_ERR(dentry))
		return dentry;
	inode = tracefs_get_inode(dentry->d_sb);
	if (!inode) {
		tracefs_failed_creating(dentry);
		return (struct dentry *)ERR_PTR(-ENOMEM);
	}
	if (!(mode & S_IFMT))
		mode = (mode & 07777) | S_IFREG;
	inode->i_mode = mode;
	inode->i_fop = fops ? fops : &tracefs_file_operations;
	inode->i_private = data;
	inode->i_uid = d_inode(dentry->d_parent)->i_uid;
	inode->i_gid = d_inode(dentry->d_parent)->i_gid;
	/* The lookup's reference keeps the entry until it is removed. */
	d_instantiate(dentry, inode);
	fsnotify_create(d_inode(dentry->d_parent), dentry);
	return tracefs_end_creating(dentry);
}

/* A directory (no access for others); it records the nearest instance
 * directory above it, or the root. A directory made in the instances
 * directory is an instance's. */
static struct dentry *__create_dir(const char *name, struct dentry *parent, const struct inode_operations *ops)
{
	struct dentry *dentry = tracefs_start_creating(name, parent);
	struct inode *inode, *dir;
	struct dentry *d;

	if (IS_ERR(dentry))
		return nullptr;
	dir = d_inode(dentry->d_parent);
	inode = tracefs_get_inode(dentry->d_sb);
	if (!inode)
		return tracefs_failed_creating(dentry);
	inode->i_mode = S_IFDIR | 0750;
	inode->i_op = ops;
	inode->i_fop = &simple_dir_operations;
	inode->i_uid = dir->i_uid;
	inode->i_gid = dir->i_gid;
	if (dir->i_op == &tracefs_instance_dir_inode_operations)
		get_tracefs(inode)->flags |= TRACEFS_INSTANCE_INODE;
	get_tracefs(inode)->private_data = d_inode(dentry->d_sb->s_root);
	for (d = dentry->d_parent; d; d = IS_ROOT(d) ? nullptr : d->d_parent) {
		if (get_tracefs(d_inode(d))->flags & TRACEFS_INSTANCE_INODE) {
			get_tracefs(inode)->private_data = d_inode(d);
			break;
		}
	}
	set_nlink(inode, 2);
	d_instantiate(dentry, inode);
	inc_nlink(dir);
	fsnotify_create(dir, dentry);
	return tracefs_end_creating(dentry);
}

// Entries of event directories come and go with lookups and hold no pin;
// only the top "events" directory took one.
static void tracefs_remove_one(struct dentry *victim)
{
	struct eventfs_inode *ei = (struct eventfs_inode *)victim->d_fsdata;

	if (ei && !(d_really_is_positive(victim) && S_ISDIR(d_inode(victim)->i_mode) &&
		    get_tracefs(d_inode(victim))->private_data == ei && ei->is_events))
		return;
	simple_release_fs(&tracefs_mount, &tracefs_mount_count);
}

extern "C" void tracefs_release_pin(void) { simple_release_fs(&tracefs_mount, &tracefs_mount_count); }

extern "C" {

struct dentry *tracefs_create_file(const char *name, umode_t mode, struct dentry *parent, void *data,
				   const struct file_operations *fops)
{
	return tracefs_create_entry(name, mode, parent, data, fops);
}

struct dentry *tracefs_create_dir(const char *name, struct dentry *parent)
{
	struct dentry *d;

	if (!tracefs_registered)
		return (struct dentry *)ERR_PTR(-ENODEV);
	d = __create_dir(name, parent, &simple_dir_inode_operations);
	return d ? d : (struct dentry *)ERR_PTR(-ENOMEM);
}

struct dentry *tracefs_create_instance_dir(const char *name, struct dentry *parent, int (*mkdir)(const char *name),
					   int (*rmdir)(const char *name))
{
	if (instance_mkdir_cb)
		return (struct dentry *)ERR_PTR(-EEXIST);
	tracefs_instance_dir_inode_operations = simple_dir_inode_operations;
	tracefs_instance_dir_inode_operations.mkdir = tracefs_syscall_mkdir;
	tracefs_instance_dir_inode_operations.rmdir = tracefs_syscall_rmdir;
	if (!tracefs_registered)
		return (struct dentry *)ERR_PTR(-ENODEV);
	struct dentry *d = __create_dir(name, parent, &tracefs_instance_dir_inode_operations);
	if (!d)
		return (struct dentry *)ERR_PTR(-ENOMEM);
	{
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
	int retval;

	tracefs_inode_cachep = kmem_cache_create("tracefs_inode_cache", sizeof(struct tracefs_inode), 0,
						 SLAB_RECLAIM_ACCOUNT, init_once);
	if (!tracefs_inode_cachep)
		return -ENOMEM;
	retval = sysfs_create_mount_point(kernel_kobj, "tracing");

	if (retval)
		return -EINVAL;
	retval = register_filesystem(&trace_fs_type);
	if (!retval)
		tracefs_registered = true;
	return retval;
}
postcore_initcall(tracefs_init);
