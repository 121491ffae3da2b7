/* In-kernel test helpers over tmpfs: a fresh instance per case, and the
 * name changes the name-space calls would make, through the VFS. */
#pragma once

#include <korvu/err.h>
#include <korvu/mount.h>
#include <korvu/types.h>

struct address_space;
struct dentry;
struct file;
struct inode;

/* One fresh tmpfs instance for a case, unmounted at the end. */
class Tmpfs {
public:
	explicit Tmpfs(const char *options = nullptr);
	~Tmpfs();
	Tmpfs(const Tmpfs &) = delete;
	Tmpfs &operator=(const Tmpfs &) = delete;
	bool ok() const { return !IS_ERR(mnt_); }
	int err() const { return IS_ERR(mnt_) ? (int)PTR_ERR(mnt_) : 0; }
	struct vfsmount *mnt() const { return mnt_; }
	struct dentry *root() const { return mnt_->mnt_root; }
	/* Remounts with "key=value,..." options; 0 or the refusal. */
	int remount(const char *options);

private:
	struct vfsmount *mnt_;
};

/* A private tmpfs mount and one unnamed file named name on it, both gone
 * at the end. */
class TmpfsFile {
public:
	TmpfsFile(const char *name, const char *options, loff_t size);
	~TmpfsFile();
	TmpfsFile(const TmpfsFile &) = delete;
	TmpfsFile &operator=(const TmpfsFile &) = delete;
	bool ok() const { return file_ != nullptr; }
	struct file *file() const { return file_; }
	struct inode *inode() const;
	struct address_space *mapping() const;

protected:
	struct vfsmount *mnt_;
	struct file *file_ = nullptr;
};

/* A hard link new_name in dir to the positive child old_name of old_parent. */
int shmem_test_link(struct dentry *old_parent, const char *old_name, struct dentry *dir, const char *new_name);
/* Renames old_name in old_parent to new_name in new_parent with flags. */
int shmem_test_rename(struct dentry *old_parent, const char *old_name, struct dentry *new_parent,
		      const char *new_name, unsigned int flags);
