/* In-kernel tests of the name-changing calls: a ramfs instance of one's
 * own as root and working directory, and the calls on kernel names. */
#pragma once

#include <korvu/attr.h>
#include <korvu/cred.h>
#include <korvu/dcache.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/fs.h>
#include <korvu/mount.h>
#include <korvu/namei.h>
#include <korvu/stat.h>

#include "test_root.h"

namespace nsops_test {

inline struct vfsmount *ramfs_mount()
{
	struct file_system_type *type = get_fs_type("ramfs");
	if (!type)
		return (struct vfsmount *)ERR_PTR(-ENODEV);
	struct vfsmount *mnt = vfs_kern_mount(type, 0, "ramfs", nullptr);
	put_filesystem(type);
	return mnt;
}

/* A ramfs instance of one's own. */
class RamRoot : public TestRoot {
public:
	RamRoot() : TestRoot(ramfs_mount()) {}
};

inline struct filename *K(const char *name) { return getname_kernel(name); }

inline int mkdir(const char *name, umode_t mode = 0755) { return do_mkdirat(AT_FDCWD, K(name), mode); }
inline int rmdir(const char *name) { return do_rmdir(AT_FDCWD, K(name)); }
inline int unlink(const char *name) { return do_unlinkat(AT_FDCWD, K(name)); }
inline int mknod(const char *name, umode_t mode, unsigned int dev = 0) { return do_mknodat(AT_FDCWD, K(name), mode, dev); }
inline int create(const char *name) { return mknod(name, S_IFREG | 0644); }
inline int link(const char *from, const char *to, int flags = 0)
{
	return do_linkat(AT_FDCWD, K(from), AT_FDCWD, K(to), flags);
}
inline int symlink(const char *body, const char *name) { return do_symlinkat(K(body), AT_FDCWD, K(name)); }
inline int rename(const char *from, const char *to, unsigned int flags = 0)
{
	return do_renameat2(AT_FDCWD, K(from), AT_FDCWD, K(to), flags);
}

/* The inode name resolves to (not following a last symlink), or NULL;
 * only for identity checks, the reference is dropped. */
inline struct inode *inode_of(const char *name, unsigned int flags = 0)
{
	struct path path;
	if (kern_path(name, flags, &path))
		return nullptr;
	struct inode *inode = path.dentry->d_inode;
	path_put(&path);
	return inode;
}

inline int stat(const char *name, struct kstat *st)
{
	struct path path;
	int err = kern_path(name, 0, &path);
	if (err)
		return err;
	err = vfs_getattr(&path, st, STATX_BASIC_STATS, 0);
	path_put(&path);
	return err;
}

/* Runs the rest of a scope with another fsuid and fsgid and without
 * capabilities. */
class AsUser {
public:
	AsUser(uid_t uid, gid_t gid)
	{
		new_ = prepare_creds();
		if (!new_)
			return;
		new_->fsuid = KUIDT_INIT(uid);
		new_->fsgid = KGIDT_INIT(gid);
		new_->cap_effective = kernel_cap_t{0};
		old_ = override_creds(new_);
	}
	~AsUser()
	{
		if (!new_)
			return;
		revert_creds(old_);
		put_cred(new_);
	}
	bool ok() const { return new_ != nullptr; }

private:
	const struct cred *old_ = nullptr;
	struct cred *new_ = nullptr;
};

/* notify_change on name under its inode lock. */
inline int setattr(const char *name, struct iattr attr)
{
	struct path path;
	int err = kern_path(name, 0, &path);
	if (err)
		return err;
	struct inode *inode = path.dentry->d_inode;
	err = mnt_want_write(path.mnt);
	if (!err) {
		inode_lock(inode);
		err = notify_change(mnt_idmap(path.mnt), path.dentry, &attr, nullptr);
		inode_unlock(inode);
		mnt_drop_write(path.mnt);
	}
	path_put(&path);
	return err;
}

} // namespace nsops_test
