/* In-kernel tests: running in a fresh file system of one's own. */
#pragma once

#include <korvu/err.h>
#include <korvu/fs_struct.h>
#include <korvu/mount.h>
#include <korvu/sched.h>
#include <korvu/sched/task.h>

#include "testfs.h"

/* A fresh file-system instance (a "ktestfs" one unless given) as the
 * current task's root and working directory for the lifetime of the
 * record, which unmounts it at the end. */
class TestRoot {
public:
	TestRoot() : TestRoot(testfs_kern_mount()) {}
	explicit TestRoot(struct vfsmount *mnt) : mnt_(mnt)
	{
		if (IS_ERR(mnt_))
			return;
		root_ = {mnt_, mnt_->mnt_root};
		saved_ = current->fs;
		mine_ = copy_fs_struct(saved_);
		if (!mine_)
			return;
		set_fs_root(mine_, &root_);
		set_fs_pwd(mine_, &root_);
		task_lock(current);
		current->fs = mine_;
		task_unlock(current);
	}
	~TestRoot()
	{
		if (mine_) {
			task_lock(current);
			current->fs = saved_;
			task_unlock(current);
			free_fs_struct(mine_);
		}
		if (!IS_ERR(mnt_))
			kern_unmount(mnt_);
	}
	bool ok() const { return !IS_ERR(mnt_) && mine_; }
	struct dentry *root() const { return mnt_->mnt_root; }
	struct vfsmount *mnt() const { return mnt_; }

private:
	struct vfsmount *mnt_;
	struct path root_ = {};
	struct fs_struct *saved_ = nullptr;
	struct fs_struct *mine_ = nullptr;
};
