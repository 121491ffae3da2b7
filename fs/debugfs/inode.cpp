// The debugfs tree: one in-memory super block, mounted by user space at
// /sys/kernel/debug, whose entries only kernel code creates and removes.
//
// An internal mount is pinned once for every entry, from its creation to
// its removal, so the tree outlives every user mount. Creation and
// removal serialise on the parent directory's inode lock; rename on the
// file system's rename lock. Every entry belongs to root; only the root
// directory takes its owner and mode from the mount options.
#include <korvu/attr.h>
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
#include <korvu/security.h>
#include <korvu/seq_file.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/sysfs.h>
#include <korvu/uidgid.h>
#include <korvu/user_namespace.h>
#include "internal.h"

// Used in two places that must agree: a fresh context starts from it, and debugfs_show_options
// leaves the mode out while it still has this value.
#define DEBUGFS_DEFAULT_MODE 0700
#define DEBUGFS_MAGIC 0x64626720

// Set by simple_pin_fs when the count leaves zero and cleared by simple_release_fs when it returns
// to zero, so its root may be used only while some pin is held. Live entries hold one each.
static struct vfsmount *debugfs_mount;
static int debugfs_mount_count;
// Becomes true once debugfs_init has registered the type. Creation and lookup test it first, so
// earlier callers get -ENOENT or NULL instead of an attempt to mount an unregistered type.
static bool debugfs_registered;

extern "C" {
/* Written only while the boot parameters are read. */
unsigned int debugfs_allow = DEBUGFS_ALLOW_API | DEBUGFS_ALLOW_MOUNT;
}

/* The mount options, one record per super block; opts has bit n set when
 * option n was given, so that a later mount changes only what it names. */
struct debugfs_fs_info {
	kuid_t uid;
	kgid_t gid;
	umode_t mode;
	unsigned int opts;
};

// The values double as bit numbers in debugfs_fs_info::opts: "gid" and "mode" given together set
// bits 1 and 2, which makes opts 6.
enum { Opt_uid, Opt_gid, Opt_mode, Opt_source };

static const struct fs_parameter_spec debugfs_param_specs[] = {
	fsparam_gid("gid", Opt_gid),
	fsparam_u32oct("mode", Opt_mode),
	fsparam_uid("uid", Opt_uid),
	fsparam_string("source", Opt_source),
	{},
};

/* Mode, owner and group are debugging controls of their own: a locked
 * down kernel keeps them as they are. */
static int debugfs_setattr(struct mnt_idmap *idmap, struct dentry *dentry, struct iattr *ia)
{
	// Other changes, such as ATTR_ATIME with ATTR_MTIME, skip the lockdown check and go straight
	// to simple_setattr.
	if (ia->ia_valid & (ATTR_MODE | ATTR_UID | ATTR_GID)) {
		int ret = security_locked_down(LOCKDOWN_DEBUGFS);

		if (ret)
			return ret;
	}
	return simple_setattr(idmap, dentry, ia);
}

static const struct inode_operations debugfs_file_inode_operations = {
	.setattr = debugfs_setattr,
};

// There is no create, mkdir or unlink here, so user space cannot change the tree. Live entries
// stay in the dentry cache, so simple_lookup, reached on a cache miss, need only produce a
// negative dentry.
static const struct inode_operations debugfs_dir_inode_operations = {
	.lookup = simple_lookup,
	.setattr = debugfs_setattr,
};

static const struct inode_operations debugfs_symlink_inode_operations = {
	.get_link = simple_get_link,
	.setattr = debugfs_setattr,
};

// Sets what all kinds of entry share. The caller must still fill in the mode, the operations and
// any private data before d_instantiate makes the inode visible.
static struct inode *debugfs_get_inode(struct super_block *sb)
{
	struct inode *inode = new_inode(sb);

	if (inode) {
		inode->i_ino = get_next_ino();
		simple_inode_init_ts(inode);
	}
	return inode;
}

// The target string of a symlink belongs to its inode and is freed here rather than at removal,
// because a path walk under RCU may still be reading i_link when the entry goes.
static void debugfs_free_inode(struct inode *inode)
{
	if (S_ISLNK(inode->i_mode))
		kfree(inode->i_link);
	free_inode_nonrcu(inode);
}

// Prints the recorded options that differ from the defaults: uid 1000 with mode 0755 gives
// ",uid=1000,mode=755", and an untouched record prints nothing. The values come from the super
// block's record, not from the root inode.
static int debugfs_show_options(struct seq_file *m, struct dentry *root)
{
	struct debugfs_fs_info *fsi = (struct debugfs_fs_info *)root->d_sb->s_fs_info;

	if (!uid_eq(fsi->uid, GLOBAL_ROOT_UID))
		seq_printf(m, ",uid=%u", from_kuid_munged(&init_user_ns, fsi->uid));
	if (!gid_eq(fsi->gid, GLOBAL_ROOT_GID))
		seq_printf(m, ",gid=%u", from_kgid_munged(&init_user_ns, fsi->gid));
	if (fsi->mode != DEBUGFS_DEFAULT_MODE)
		seq_printf(m, ",mode=%o", fsi->mode);
	return 0;
}

static const struct super_operations debugfs_super_operations = {
	.free_inode = debugfs_free_inode,
	.statfs = simple_statfs,
	.show_options = debugfs_show_options,
};

static void debugfs_release_dentry(struct dentry *dentry)
{
	struct debugfs_fsdata *fsd = (struct debugfs_fsdata *)dentry->d_fsdata;

	/* Never accessed (tagged operations) or a directory: nothing kept. */
	if (!fsd || ((unsigned long)fsd & DEBUGFS_FSDATA_IS_REAL_FOPS_BIT))
		return;
	// An automount record is zeroed memory whose cancellation list was never initialised, and
	// list_empty would report such a list as not empty. The check is therefore limited to the
	// access records of files.
	if (!fsd->automount)
		WARN_ON(!list_empty(&fsd->cancellations));
	kfree(fsd);
}

// Reached through S_AUTOMOUNT, which debugfs_create_automount sets together with an untagged
// record, so d_fsdata can be used here without testing the tag bit.
static struct vfsmount *debugfs_automount(struct path *path)
{
	struct debugfs_fsdata *fsd = (struct debugfs_fsdata *)path->dentry->d_fsdata;

	return fsd->automount(path->dentry, d_inode(path->dentry)->i_private);
}

// With always_delete_dentry an unused dentry goes at its last dput instead of staying cached,
// which clears the negative ones left by failed creations. Live entries survive because the
// reference taken at creation is kept until removal.
static const struct dentry_operations debugfs_dops = {
	.d_delete = always_delete_dentry,
	.d_release = debugfs_release_dentry,
	.d_automount = debugfs_automount,
};

/* Applies the options given (their bits in opts) to the root directory. */
static void debugfs_apply_options(struct super_block *sb, const struct debugfs_fs_info *fsi)
{
	struct inode *inode = d_inode(sb->s_root);

	// Only the permission bits are replaced, and the file type is kept: S_IFDIR | 0700 with mode
	// 0755 becomes S_IFDIR | 0755.
	if (fsi->opts & (1u << Opt_mode))
		inode->i_mode = (inode->i_mode & ~07777) | fsi->mode;
	if (fsi->opts & (1u << Opt_uid))
		inode->i_uid = fsi->uid;
	if (fsi->opts & (1u << Opt_gid))
		inode->i_gid = fsi->gid;
}

// Serves remounts and, through debugfs_get_tree, further mounts of the shared super block. The
// record is replaced whole while the root changes only where a bit is set: after uid=1000, a mount
// with gid=5 alone leaves the root's uid at 1000 but shows ",gid=5".
static int debugfs_reconfigure(struct fs_context *fc)
{
	struct super_block *sb = fc->root->d_sb;
	struct debugfs_fs_info *sb_opts = (struct debugfs_fs_info *)sb->s_fs_info;
	struct debugfs_fs_info *new_opts = (struct debugfs_fs_info *)fc->s_fs_info;

	// The first mount hands its record over to the new super block, which leaves none in the
	// context. debugfs_fill_super has then applied the options already.
	if (!new_opts)
		return 0;
	sync_filesystem(sb);
	*sb_opts = *new_opts;
	debugfs_apply_options(sb, sb_opts);
	return 0;
}

static int debugfs_fill_super(struct super_block *sb, struct fs_context *fc)
{
	static const struct tree_descr debug_files[] = {{""}};
	struct debugfs_fs_info *fsi = (struct debugfs_fs_info *)sb->s_fs_info;
	struct inode *root;
	int err;

	err = simple_fill_super(sb, DEBUGFS_MAGIC, debug_files);
	if (err)
		return err;
	// Must follow simple_fill_super, which installs super operations of its own. Without this line
	// symlink targets would not be freed and the mount options would not be shown.
	sb->s_op = &debugfs_super_operations;
	sb->s_d_op = &debugfs_dops;
	root = d_inode(sb->s_root);
	// A new root takes mode, uid and gid without looking at the option bits, since the record
	// holds the defaults for whatever was not given.
	root->i_mode = (root->i_mode & ~07777) | fsi->mode;
	root->i_uid = fsi->uid;
	root->i_gid = fsi->gid;
	return 0;
}

static int debugfs_get_tree(struct fs_context *fc)
{
	int err;

	if (!(debugfs_allow & DEBUGFS_ALLOW_API))
		return -EPERM;
	// Yields the one super block, running debugfs_fill_super only if it has to be created. The
	// reconfigure below then applies the options of a mount that found it already there.
	err = get_tree_single(fc, debugfs_fill_super);
	if (err)
		return err;
	return debugfs_reconfigure(fc);
}

static int debugfs_parse_param(struct fs_context *fc, struct fs_parameter *param)
{
	struct debugfs_fs_info *opts = (struct debugfs_fs_info *)fc->s_fs_info;
	struct fs_parse_result result;
	int opt = fs_parse(fc, debugfs_param_specs, param, &result);

	/* Options of other file systems may be given to this one too. */
	if (opt == -ENOPARAM)
		return 0;
	if (opt < 0)
		return opt;
	switch (opt) {
	case Opt_uid:
		opts->uid = result.uid;
		break;
	case Opt_gid:
		opts->gid = result.gid;
		break;
	case Opt_mode:
		// File type bits in the number are dropped, so 0100755 is stored as 0755 and cannot
		// disturb the root's S_IFDIR.
		opts->mode = result.uint_32 & 07777;
		break;
	case Opt_source:
		if (fc->source)
			return invalfc(fc, "Multiple sources specified");
		// The context takes over the string. Clearing the parameter's pointer keeps the caller
		// from freeing it as well.
		fc->source = param->string;
		param->string = nullptr;
		break;
	}
	opts->opts |= 1u << opt;
	return 0;
}

// After a first mount the record belongs to the super block and the pointer here is NULL, which
// kfree accepts. A context that failed early or met an existing super block still owns its record.
static void debugfs_free_fc(struct fs_context *fc) { kfree(fc->s_fs_info); }

static const struct fs_context_operations debugfs_context_ops = {
	.free = debugfs_free_fc,
	.parse_param = debugfs_parse_param,
	.get_tree = debugfs_get_tree,
	.reconfigure = debugfs_reconfigure,
};

static int debugfs_init_fs_context(struct fs_context *fc)
{
	struct debugfs_fs_info *fsi = (struct debugfs_fs_info *)kzalloc(sizeof(*fsi), GFP_KERNEL);

	if (!fsi)
		return -ENOMEM;
	// uid and gid need no line of their own, as zeroed memory already means root, and opts starts
	// with no option given.
	fsi->mode = DEBUGFS_DEFAULT_MODE;
	fc->s_fs_info = fsi;
	fc->ops = &debugfs_context_ops;
	return 0;
}

// The options record belongs to the super block from its creation on, and
// goes with it.
static void debugfs_kill_sb(struct super_block *sb)
{
	// Read before kill_litter_super, after which sb may no longer exist. The record is freed last
	// because it can be in use until the super block is shut down.
	void *fsi = sb->s_fs_info;

	kill_litter_super(sb);
	kfree(fsi);
}

static struct file_system_type debug_fs_type = {
	.name = "debugfs",
	.init_fs_context = debugfs_init_fs_context,
	.parameters = debugfs_param_specs,
	.kill_sb = debugfs_kill_sb,
};

/* The negative dentry for name in parent, the parent locked and the
 * internal mount pinned; or an error, with neither. */
static struct dentry *start_creating(const char *name, struct dentry *parent)
{
	struct dentry *dentry;
	int error;

	if (!(debugfs_allow & DEBUGFS_ALLOW_API))
		return (struct dentry *)ERR_PTR(-EPERM);
	if (!debugfs_registered)
		return (struct dentry *)ERR_PTR(-ENOENT);
	// An error from an earlier creation passes through unchanged, so a caller can build a whole
	// subtree without checking each step. This comes before the pin, which leaves nothing to undo.
	if (IS_ERR(parent))
		return parent;
	pr_debug("debugfs: creating file '%s'\n", name);
	error = simple_pin_fs(&debug_fs_type, &debugfs_mount, &debugfs_mount_count);
	if (error) {
		pr_err("debugfs: Unable to pin filesystem for file '%s'\n", name);
		return (struct dentry *)ERR_PTR(error);
	}
	// NULL stands for the root of the tree. It can be read only after the pin, which is what makes
	// debugfs_mount valid.
	if (!parent)
		parent = debugfs_mount->mnt_root;
	inode_lock(d_inode(parent));
	// Tested under the parent's lock, which removal also takes, so a directory cannot die between
	// this test and the attachment of the new entry.
	if (unlikely(IS_DEADDIR(d_inode(parent))))
		dentry = (struct dentry *)ERR_PTR(-ENOENT);
	else
		dentry = lookup_one_len(name, parent, (int)strlen(name));
	if (!IS_ERR(dentry) && d_really_is_positive(dentry)) {
		if (d_is_dir(dentry))
			pr_err("debugfs: Directory '%s' with parent '%s' already present!\n", name,
			       parent->d_name.name);
		else
			pr_err("debugfs: File '%s' in directory '%s' already present!\n", name,
			       parent->d_name.name);
		dput(dentry);
		dentry = (struct dentry *)ERR_PTR(-EEXIST);
	}
	// Common exit for a dead parent, a failed lookup and a name already present: the lock and the
	// pin are given back here, so callers must not call failed_creating on an error pointer.
	if (IS_ERR(dentry)) {
		inode_unlock(d_inode(parent));
		simple_release_fs(&debugfs_mount, &debugfs_mount_count);
	}
	return dentry;
}

// Undoes a successful start_creating: lock, dentry reference and pin. The parent is unlocked first
// because it is found through the dentry, which the dput may free. The result is always -ENOMEM,
// so callers with another reason discard it and return their own.
static struct dentry *failed_creating(struct dentry *dentry)
{
	inode_unlock(d_inode(dentry->d_parent));
	dput(dentry);
	simple_release_fs(&debugfs_mount, &debugfs_mount_count);
	return (struct dentry *)ERR_PTR(-ENOMEM);
}

// Drops the parent's lock but keeps the dentry reference and the mount pin. Both now belong to the
// entry until debugfs_remove.
static struct dentry *end_creating(struct dentry *dentry)
{
	inode_unlock(d_inode(dentry->d_parent));
	return dentry;
}

/* The new inode of an entry, or NULL with the message of its kind. */
static struct inode *entry_inode(struct dentry *dentry, const char *kind, const char *name)
{
	struct inode *inode = debugfs_get_inode(dentry->d_sb);

	if (unlikely(!inode))
		pr_err("debugfs: out of free dentries, can not create %s '%s'\n", kind, name);
	return inode;
}

static struct dentry *__debugfs_create_file(const char *name, umode_t mode, struct dentry *parent, void *data,
					    const struct file_operations *proxy_fops,
					    const struct file_operations *real_fops)
{
	struct dentry *dentry;
	struct inode *inode;

	// Callers may pass bare permissions: 0600 becomes S_IFREG | 0600. A mode with another file
	// type is refused before anything is locked or pinned.
	if (!(mode & S_IFMT))
		mode |= S_IFREG;
	if (WARN_ON(!S_ISREG(mode)))
		return (struct dentry *)ERR_PTR(-EINVAL);
	dentry = start_creating(name, parent);
	if (IS_ERR(dentry))
		return dentry;
	if (!(debugfs_allow & DEBUGFS_ALLOW_API)) {
		failed_creating(dentry);
		return (struct dentry *)ERR_PTR(-EPERM);
	}
	inode = entry_inode(dentry, "file", name);
	if (unlikely(!inode))
		return failed_creating(dentry);
	inode->i_mode = mode;
	inode->i_private = data;
	inode->i_op = &debugfs_file_inode_operations;
	inode->i_fop = proxy_fops;
	// The low bit of an operations table's address is free because of alignment, so it can mark
	// the value as not yet an access record. With NULL operations just the tag is stored. This
	// must be in place before d_instantiate, after which the file can be opened.
	dentry->d_fsdata = (void *)((unsigned long)real_fops | DEBUGFS_FSDATA_IS_REAL_FOPS_BIT);
	d_instantiate(dentry, inode);
	fsnotify_create(d_inode(dentry->d_parent), dentry);
	return end_creating(dentry);
}

/* A directory-like entry (a directory or an automount point) attached
 * below its parent, whose link count it raises. */
static struct dentry *attach_dir(struct dentry *dentry, struct inode *inode)
{
	d_instantiate(dentry, inode);
	inc_nlink(d_inode(dentry->d_parent));
	fsnotify_create(d_inode(dentry->d_parent), dentry);
	return end_creating(dentry);
}

extern "C" {

// Each operation goes through the full proxy, which guards it against removal, so the given
// operations need no protection of their own. Without operations the file reads as empty and
// swallows writes.
struct dentry *debugfs_create_file(const char *name, umode_t mode, struct dentry *parent, void *data,
				   const struct file_operations *fops)
{
	return __debugfs_create_file(name, mode, parent, data,
				     fops ? &debugfs_full_proxy_file_operations : &debugfs_noop_file_operations,
				     fops);
}

// Only the open is guarded, after which the file runs directly on the given operations. They must
// therefore protect themselves against removal, with debugfs_file_get around their accesses.
struct dentry *debugfs_create_file_unsafe(const char *name, umode_t mode, struct dentry *parent, void *data,
					  const struct file_operations *fops)
{
	return __debugfs_create_file(name, mode, parent, data,
				     fops ? &debugfs_open_proxy_file_operations : &debugfs_noop_file_operations,
				     fops);
}

void debugfs_create_file_size(const char *name, umode_t mode, struct dentry *parent, void *data,
			      const struct file_operations *fops, loff_t file_size)
{
	struct dentry *de = debugfs_create_file(name, mode, parent, data, fops);

	if (!IS_ERR(de))
		d_inode(de)->i_size = file_size;
}

struct dentry *debugfs_create_dir(const char *name, struct dentry *parent)
{
	struct dentry *dentry = start_creating(name, parent);
	struct inode *inode;

	if (IS_ERR(dentry))
		return dentry;
	if (!(debugfs_allow & DEBUGFS_ALLOW_API)) {
		failed_creating(dentry);
		return (struct dentry *)ERR_PTR(-EPERM);
	}
	inode = entry_inode(dentry, "directory", name);
	if (unlikely(!inode))
		return failed_creating(dentry);
	inode->i_mode = S_IFDIR | 0755;
	inode->i_op = &debugfs_dir_inode_operations;
	inode->i_fop = &simple_dir_operations;
	// One link for the name in the parent and one for the directory's own "."; attach_dir adds the
	// parent's link for "..".
	set_nlink(inode, 2);
	return attach_dir(dentry, inode);
}

struct dentry *debugfs_create_automount(const char *name, struct dentry *parent, debugfs_automount_t f,
					void *data)
{
	struct dentry *dentry = start_creating(name, parent);
	struct debugfs_fsdata *fsd;
	struct inode *inode;

	if (IS_ERR(dentry))
		return dentry;
	fsd = (struct debugfs_fsdata *)kzalloc(sizeof(*fsd), GFP_KERNEL);
	if (!fsd) {
		failed_creating(dentry);
		return (struct dentry *)ERR_PTR(-ENOMEM);
	}
	fsd->automount = f;
	if (!(debugfs_allow & DEBUGFS_ALLOW_API)) {
		// The record is not yet attached to the dentry, so debugfs_release_dentry will not free it
		// when the reference drops and it has to be freed here.
		failed_creating(dentry);
		kfree(fsd);
		return (struct dentry *)ERR_PTR(-EPERM);
	}
	inode = entry_inode(dentry, "automount", name);
	if (unlikely(!inode)) {
		kfree(fsd);
		return failed_creating(dentry);
	}
	// Supplies the mode, S_IFDIR | 0555, and the operations of a directory that stays empty. The
	// automount flag and the private data are added on top of that.
	make_empty_dir_inode(inode);
	inode->i_flags |= S_AUTOMOUNT;
	inode->i_private = data;
	dentry->d_fsdata = fsd;
	/* The directory's own "." as well as its name. */
	inc_nlink(inode);
	return attach_dir(dentry, inode);
}

struct dentry *debugfs_create_symlink(const char *name, struct dentry *parent, const char *target)
{
	// Copied before start_creating, so a failed allocation needs no unlocking. Until i_link is
	// set, each error path must free the copy; from then on the inode owns it.
	char *link = kstrdup(target, GFP_KERNEL);
	struct dentry *dentry;
	struct inode *inode;

	if (!link)
		return (struct dentry *)ERR_PTR(-ENOMEM);
	dentry = start_creating(name, parent);
	if (IS_ERR(dentry)) {
		kfree(link);
		return dentry;
	}
	inode = entry_inode(dentry, "symlink", name);
	if (unlikely(!inode)) {
		kfree(link);
		return failed_creating(dentry);
	}
	inode->i_mode = S_IFLNK | 0777;
	inode->i_op = &debugfs_symlink_inode_operations;
	inode->i_link = link;
	d_instantiate(dentry, inode);
	return end_creating(dentry);
}

// Returns the entry with a reference that the caller must drop with dput. Bad arguments and
// missing names alike give NULL, never an error pointer.
struct dentry *debugfs_lookup(const char *name, struct dentry *parent)
{
	struct dentry *dentry;

	if (!debugfs_registered || IS_ERR_OR_NULL(name) || IS_ERR(parent))
		return nullptr;
	if (!parent) {
		/* Nothing was ever created: there is no tree to look in. */
		if (!READ_ONCE(debugfs_mount))
			return nullptr;
		parent = debugfs_mount->mnt_root;
	}
	dentry = lookup_positive_unlocked(name, parent, (int)strlen(name));
	return IS_ERR(dentry) ? nullptr : dentry;
}

} // extern "C"

// Called for each entry as the subtree goes, with its parent locked.
static void remove_one(struct dentry *victim)
{
	// Waiting for running operations makes sure that the data behind the file is no longer in use
	// through its proxies once debugfs_remove returns. Directories, symlinks and automount points
	// have no such operations.
	if (d_is_reg(victim))
		debugfs_file_drain(victim);
	// Gives back the pin that start_creating took for this entry.
	simple_release_fs(&debugfs_mount, &debugfs_mount_count);
}

extern "C" {

void debugfs_remove(struct dentry *dentry)
{
	if (IS_ERR_OR_NULL(dentry))
		return;
	// The entries being removed may hold the last pins. This extra one keeps the mount and its
	// super block alive until the recursive removal has finished.
	simple_pin_fs(&debug_fs_type, &debugfs_mount, &debugfs_mount_count);
	simple_recursive_removal(dentry, remove_one);
	simple_release_fs(&debugfs_mount, &debugfs_mount_count);
}

void debugfs_lookup_and_remove(const char *name, struct dentry *parent)
{
	struct dentry *dentry = debugfs_lookup(name, parent);

	if (!dentry)
		return;
	// Removal does not consume the reference from the lookup, hence the dput afterwards.
	debugfs_remove(dentry);
	dput(dentry);
}

// On success returns old_dentry itself, without a new reference, now under its new name. Failures
// give an error pointer and leave the tree as it was, except that a NULL old_dentry comes back as
// NULL.
struct dentry *debugfs_rename(struct dentry *old_dir, struct dentry *old_dentry, struct dentry *new_dir,
			      const char *new_name)
{
	struct dentry *dentry = nullptr, *trap;
	struct name_snapshot old_name;
	int error = -EINVAL;

	if (IS_ERR(old_dir))
		return old_dir;
	if (IS_ERR(new_dir))
		return new_dir;
	if (IS_ERR_OR_NULL(old_dentry))
		return old_dentry;

	// Locks both directories in an order that cannot deadlock. The trap is the entry of one
	// directory that is an ancestor of the other, if there is one: moving a to a/b/c makes a the
	// trap, and the test below refuses the loop.
	trap = lock_rename(new_dir, old_dir);
	if (IS_ERR(trap))
		return trap;
	/* The source must be a plain entry of old_dir; the target name new. */
	if (d_really_is_negative(old_dir) || d_really_is_negative(new_dir))
		goto exit;
	if (d_really_is_negative(old_dentry) || old_dentry == trap || d_mountpoint(old_dentry))
		goto exit;
	dentry = lookup_one_len(new_name, new_dir, (int)strlen(new_name));
	if (IS_ERR(dentry)) {
		error = (int)PTR_ERR(dentry);
		dentry = nullptr;
		goto exit;
	}
	if (dentry == trap || d_really_is_positive(dentry))
		goto exit;

	// d_move overwrites the name in old_dentry, while fsnotify_move still has to report the old
	// one.
	take_dentry_name_snapshot(&old_name, old_dentry);
	error = simple_rename(&nop_mnt_idmap, d_inode(old_dir), old_dentry, d_inode(new_dir), dentry, 0);
	if (error) {
		release_dentry_name_snapshot(&old_name);
		goto exit;
	}
	d_move(old_dentry, dentry);
	fsnotify_move(d_inode(old_dir), d_inode(new_dir), &old_name.name, d_is_dir(old_dentry), nullptr,
		      old_dentry);
	release_dentry_name_snapshot(&old_name);
	unlock_rename(new_dir, old_dir);
	// Drops the reference from lookup_one_len. After d_move this dentry is just the leftover of
	// the exchange, and old_dentry carries the new name.
	dput(dentry);
	return old_dentry;
exit:
	if (dentry)
		dput(dentry);
	unlock_rename(new_dir, old_dir);
	return (struct dentry *)ERR_PTR(error);
}

bool debugfs_initialized(void) { return debugfs_registered; }

// An unknown value or a missing one leaves debugfs_allow as it was, and the return value is 0 in
// every case.
int __init debugfs_kernel(char *str)
{
	if (str) {
		if (!strcmp(str, "on"))
			debugfs_allow = DEBUGFS_ALLOW_API | DEBUGFS_ALLOW_MOUNT;
		else if (!strcmp(str, "no-mount"))
			debugfs_allow = DEBUGFS_ALLOW_API;
		else if (!strcmp(str, "off"))
			debugfs_allow = 0;
	}
	return 0;
}

} // extern "C"

// Early parameters are read before the initcalls run, so the setting is final by the time
// debugfs_init tests it.
early_param("debugfs", debugfs_kernel);

// At the end of the core level: the kernel's sysfs directory, where the
// mount point goes, is made at that level too.
static int __init debugfs_init(void)
{
	int retval;

	// Both "off" and "no-mount" stop here, leaving the type unregistered. Creation then fails with
	// -EPERM under "off" and with -ENOENT under "no-mount".
	if (!(debugfs_allow & DEBUGFS_ALLOW_MOUNT))
		return -EPERM;
	// The mount point is made before the type is registered, and taken away again if registration
	// fails, so a registered file system has its directory in place.
	retval = sysfs_create_mount_point(kernel_kobj, "debug");
	if (retval)
		return retval;
	retval = register_filesystem(&debug_fs_type);
	if (retval)
		sysfs_remove_mount_point(kernel_kobj, "debug");
	else
		debugfs_registered = true;
	return retval;
}
core_initcall_sync(debugfs_init);
