/* File handles: how a network file server names an inode so that it can
 * find it again after the dentry and inode caches forgot it. */
#pragma once

#include <korvu/types.h>

#include <korvu/path.h>

struct dentry;
struct inode;
struct super_block;
struct vfsmount;

/* Handle types; the length is counted in 32-bit words. */
enum fid_type {
	FILEID_ROOT = 0,
	FILEID_INO32_GEN = 1,	     /* inode number, generation */
	FILEID_INO32_GEN_PARENT = 2, /* the same, then the parent's */
	FILEID_INVALID = 0xff,	     /* the buffer is too small */
};

struct fid {
	union {
		struct {
			u32 ino;
			u32 gen;
			u32 parent_ino;
			u32 parent_gen;
		} i32;
		u32 raw[0];
	};
};

extern "C" {
int generic_encode_ino32_fh(struct inode *inode, u32 *fh, int *max_len, struct inode *parent);
struct dentry *generic_fh_to_dentry(struct super_block *sb, struct fid *fid, int fh_len, int fh_type,
				    struct inode *(*get_inode)(struct super_block *sb, u64 ino, u32 gen));
struct dentry *generic_fh_to_parent(struct super_block *sb, struct fid *fid, int fh_len, int fh_type,
				    struct inode *(*get_inode)(struct super_block *sb, u64 ino, u32 gen));

/* Making a decoded dentry usable: connecting it to the tree and choosing
 * an alias the caller accepts. name is a buffer of NAME_MAX + 1 bytes. */
int reconnect_path(struct vfsmount *mnt, struct dentry *target_dir, char *nbuf);
int get_name(const struct path *path, char *name, struct dentry *child);
struct dentry *find_acceptable_alias(struct dentry *result, int (*acceptable)(void *context, struct dentry *dentry),
				     void *context);
int vfs_dentry_acceptable(void *context, struct dentry *dentry);
}

/* How open_by_handle_at restricts what a handle may name. */
enum handle_to_path_flags {
	HANDLE_CHECK_PERMS = 1 << 0,   /* the caller is not globally privileged */
	HANDLE_CHECK_SUBTREE = 1 << 1, /* the result must lie under root */
};

struct handle_to_path_ctx {
	struct path root; /* a NULL dentry: no restriction */
	enum handle_to_path_flags flags;
	unsigned int fh_flags;
};
