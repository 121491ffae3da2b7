// In-kernel test helpers over ramfs.
#include <korvu/dcache.h>
#include <korvu/err.h>
#include <korvu/fs.h>
#include <korvu/fs_context.h>
#include <korvu/mnt_idmapping.h>
#include <korvu/mount.h>
#include <korvu/namei.h>
#include <korvu/string.h>

#include "ramfs_fixture.h"
#include "testfs.h"

// Builds private in-kernel mounts for tests and makes, finds and removes names on them. A mount
// starts from a type name, gets a mount context, has its options parsed into that context and
// comes back mounted or as an error pointer. The symlink and removal helpers lock the parent
// inode, look the name up under that lock and then call the parent's inode operations, so the
// check for the name and the change to it are one step for other holders of the lock. The cached
// lookup takes no inode lock here.
struct vfsmount *ramfs_test_mount(const char *options) { return fs_test_mount("ramfs", options); }

int fs_test_parse(struct fs_context *fc, const char *options)
{
	char buf[128];

	/* The parser cuts the string apart: give it a copy. */
	strscpy(buf, options ? options : "", sizeof(buf));
	return parse_monolithic_mount_data(fc, buf);
}

struct vfsmount *fs_test_mount(const char *fstype, const char *options)
{
	struct file_system_type *type = get_fs_type(fstype);
	struct fs_context *fc;
	struct vfsmount *mnt;
	int err;

	if (!type)
		return (struct vfsmount *)ERR_PTR(-ENODEV);
	fc = fs_context_for_mount(type, 0);
	// Drops the reference from get_fs_type before the error check, so both the failing and the
	// succeeding path give it back.
	put_filesystem(type);
	if (IS_ERR(fc))
		return (struct vfsmount *)fc;
	err = fs_test_parse(fc, options);
	// A parse error skips the mount, but the context is put either way.
	mnt = err ? (struct vfsmount *)ERR_PTR(err) : fc_mount(fc);
	put_fs_context(fc);
	return mnt;
}

struct dentry *ramfs_test_mkdir(struct dentry *parent, const char *name) { return testfs_mkdir(parent, name); }

struct dentry *ramfs_test_create(struct dentry *parent, const char *name) { return testfs_create(parent, name); }

struct dentry *ramfs_test_symlink(struct dentry *parent, const char *name, const char *target)
{
	struct inode *dir = parent->d_inode;
	struct dentry *dentry;
	int err;

	inode_lock(dir);
	dentry = lookup_one_len(name, parent, (int)strlen(name));
	if (!IS_ERR(dentry)) {
		err = d_really_is_positive(dentry) ? -EEXIST : dir->i_op->symlink(&nop_mnt_idmap, dir, dentry, target);
		// The lookup reference goes before an error may overwrite the pointer that names it.
		dput(dentry);
		if (err)
			dentry = (struct dentry *)ERR_PTR(err);
	}
	inode_unlock(dir);
	return dentry;
}

static int remove(struct dentry *parent, const char *name, bool is_dir)
{
	struct inode *dir = parent->d_inode;
	struct dentry *dentry;
	int err;

	/* The victim is locked inside its parent. */
	inode_lock_nested(dir, I_MUTEX_PARENT);
	dentry = lookup_one_len(name, parent, (int)strlen(name));
	if (IS_ERR(dentry)) {
		inode_unlock(dir);
		return PTR_ERR(dentry);
	}
	if (d_really_is_negative(dentry)) {
		err = -ENOENT;
	} else {
		struct inode *victim = dentry->d_inode;

		inode_lock(victim);
		err = is_dir ? dir->i_op->rmdir(dir, dentry) : dir->i_op->unlink(dir, dentry);
		// Marked dead while the victim is still locked, and only once rmdir has succeeded; a
		// refused rmdir leaves the directory usable.
		if (!err && is_dir)
			victim->i_flags |= S_DEAD;
		inode_unlock(victim);
		if (!err)
			d_delete(dentry);
	}
	dput(dentry);
	inode_unlock(dir);
	return err;
}

int ramfs_test_unlink(struct dentry *parent, const char *name) { return remove(parent, name, false); }

int ramfs_test_rmdir(struct dentry *parent, const char *name) { return remove(parent, name, true); }

struct dentry *ramfs_test_lookup(struct dentry *parent, const char *name)
{
	struct qstr q = QSTR_INIT(name, (u32)strlen(name));
	struct dentry *d = d_hash_and_lookup(parent, &q);

	// A failed hash and a name that is not cached look the same to the caller.
	if (IS_ERR_OR_NULL(d))
		return nullptr;
	if (d_really_is_negative(d)) {
		dput(d);
		return nullptr;
	}
	return d;
}
