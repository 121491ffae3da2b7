/* File attributes: the inode flag word in its plain (FS_*_FL) and
 * extended (FS_XFLAG_*) forms, as the attribute ioctls pass it. */
#pragma once

#include <korvu/types.h>
#include <uapi/korvu/fs.h>

struct dentry;
struct fsxattr;
struct inode;
struct mnt_idmap;

/* The attributes both words carry. */
#define FS_COMMON_FL                                                                                        \
	(FS_SYNC_FL | FS_IMMUTABLE_FL | FS_APPEND_FL | FS_NODUMP_FL | FS_NOATIME_FL | FS_DAX_FL |           \
	 FS_PROJINHERIT_FL)
#define FS_XFLAG_COMMON                                                                                     \
	(FS_XFLAG_SYNC | FS_XFLAG_IMMUTABLE | FS_XFLAG_APPEND | FS_XFLAG_NODUMP | FS_XFLAG_NOATIME |       \
	 FS_XFLAG_DAX | FS_XFLAG_PROJINHERIT)

/* Lives on the caller's stack; the validity bits say which word the
 * caller gave. */
struct fileattr {
	u32 flags;
	u32 fsx_xflags;
	u32 fsx_extsize;
	u32 fsx_nextents;
	u32 fsx_projid;
	u32 fsx_cowextsize;
	bool flags_valid : 1;
	bool fsx_valid : 1;
};

extern "C" {
void fileattr_fill_xflags(struct fileattr *fa, u32 xflags);
void fileattr_fill_flags(struct fileattr *fa, u32 flags);
int vfs_fileattr_get(struct dentry *dentry, struct fileattr *fa);
int vfs_fileattr_set(struct mnt_idmap *idmap, struct dentry *dentry, struct fileattr *fa);
int copy_fsxattr_to_user(const struct fileattr *fa, struct fsxattr __user *ufa);
}
