// In-kernel test helpers over tmpfs.
#include <korvu/dcache.h>
#include <korvu/fs.h>
#include <korvu/fs_context.h>
#include <korvu/fs_super.h>
#include <korvu/mm.h>
#include <korvu/mnt_idmapping.h>
#include <korvu/namei.h>
#include <korvu/shmem_fs.h>
#include <korvu/string.h>

#include "../../fs/tests/ramfs_fixture.h"
#include "shmem_fixture.h"

// Wraps throwaway tmpfs mounts in objects whose destructors undo them, and makes links and renames
// through the VFS under the directory locks it expects. A failed mount stays in the object as an
// error pointer, so callers check ok() before they use the root or the file. The link and rename
// helpers look up their names with the parent locked, call the VFS, then drop references and
// locks, and return 0 or a negative error.
Tmpfs::Tmpfs(const char *options) : mnt_(fs_test_mount("tmpfs", options)) {}

Tmpfs::~Tmpfs()
{
	if (!IS_ERR(mnt_))
		kern_unmount(mnt_);
}

int Tmpfs::remount(const char *options)
{
	struct fs_context *fc = fs_context_for_reconfigure(root(), 0, 0);
	int err;

	if (IS_ERR(fc))
		return (int)PTR_ERR(fc);
	// Options are parsed into the context first, so a parse error skips the reconfiguration; the
	// context is released on both paths.
	err = fs_test_parse(fc, options);
	if (!err) {
		down_write(&root()->d_sb->s_umount);
		err = reconfigure_super(fc);
		up_write(&root()->d_sb->s_umount);
	}
	put_fs_context(fc);
	return err;
}

TmpfsFile::TmpfsFile(const char *name, const char *options, loff_t size) : mnt_(fs_test_mount("tmpfs", options))
{
	if (IS_ERR(mnt_))
		return;
	// file_ ends up null whether the mount or the file failed, so ok() covers both.
	file_ = shmem_file_setup_with_mnt(mnt_, name, size, VM_NORESERVE);
	if (IS_ERR(file_))
		file_ = nullptr;
}

TmpfsFile::~TmpfsFile()
{
	// The file goes before the mount it lives on, and synchronously, so no deferred release is
	// left when the unmount runs.
	if (file_)
		__fput_sync(file_);
	if (!IS_ERR(mnt_))
		kern_unmount(mnt_);
}

struct inode *TmpfsFile::inode() const { return file_inode(file_); }
struct address_space *TmpfsFile::mapping() const { return file_->f_mapping; }

static struct dentry *lookup_locked(struct dentry *parent, const char *name)
{
	return lookup_one_len(name, parent, (int)strlen(name));
}

int shmem_test_link(struct dentry *old_parent, const char *old_name, struct dentry *dir, const char *new_name)
{
	struct dentry *old_dentry, *new_dentry;
	int err;

	inode_lock(old_parent->d_inode);
	old_dentry = lookup_locked(old_parent, old_name);
	// Unlocked before dir is locked because both may be the same directory, which would otherwise
	// deadlock. The reference keeps old_dentry valid meanwhile.
	inode_unlock(old_parent->d_inode);
	if (IS_ERR(old_dentry))
		return (int)PTR_ERR(old_dentry);

	/* The linked inode is locked inside the directory. */
	inode_lock_nested(dir->d_inode, I_MUTEX_PARENT);
	new_dentry = lookup_locked(dir, new_name);
	if (IS_ERR(new_dentry)) {
		err = (int)PTR_ERR(new_dentry);
	} else {
		err = vfs_link(old_dentry, &nop_mnt_idmap, dir->d_inode, new_dentry, nullptr);
		dput(new_dentry);
	}
	inode_unlock(dir->d_inode);
	dput(old_dentry);
	return err;
}

int shmem_test_rename(struct dentry *old_parent, const char *old_name, struct dentry *new_parent,
		      const char *new_name, unsigned int flags)
{
	struct dentry *trap, *old_dentry, *new_dentry;
	int err;

	// Locks both parents in a deadlock-free order, and just once when they are the same directory.
	trap = lock_rename(new_parent, old_parent);
	if (IS_ERR(trap))
		return (int)PTR_ERR(trap);
	old_dentry = lookup_locked(old_parent, old_name);
	if (IS_ERR(old_dentry)) {
		err = (int)PTR_ERR(old_dentry);
		goto out_unlock;
	}
	new_dentry = lookup_locked(new_parent, new_name);
	if (IS_ERR(new_dentry)) {
		err = (int)PTR_ERR(new_dentry);
		goto out_old;
	}
	{
		struct renamedata rd = {
			.old_mnt_idmap = &nop_mnt_idmap,
			.old_dir = old_parent->d_inode,
			.old_dentry = old_dentry,
			.new_mnt_idmap = &nop_mnt_idmap,
			.new_dir = new_parent->d_inode,
			.new_dentry = new_dentry,
			.delegated_inode = nullptr,
			.flags = flags,
		};
		err = vfs_rename(&rd);
	}
	dput(new_dentry);
out_old:
	dput(old_dentry);
out_unlock:
	unlock_rename(new_parent, old_parent);
	return err;
}
