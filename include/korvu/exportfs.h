/* File handles: how a network file server names an inode so that it can
 * find it again after the dentry and inode caches forgot it. */
#pragma once

#include <korvu/types.h>

#include <korvu/path.h>

struct dentry;
struct dir_context;
struct inode;
struct super_block;
struct vfsmount;

/* Handle types; the length is counted in 32-bit words. */
enum fid_type {
	FILEID_ROOT = 0,
	FILEID_INO32_GEN = 1,	     /* inode number, generation */
	FILEID_INO32_GEN_PARENT = 2, /* the same, then the parent's */
	FILEID_INO64_GEN = 0x81,     /* 64-bit inode number, generation */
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
		struct {
			u64 ino;
			u32 gen;
		} __attribute__((packed)) i64;
		u32 raw[0];
	};
};

/* Encoding flags. */
#define FH_CONNECTABLE 0x1 /* include the parent, so that a file can be reconnected */
#define FH_FID 0x2	   /* identify the file only; need not decode */
#define FH_DIR_ONLY 0x4	   /* decode directories only */

/* How a file system turns inodes into handles and back. Lengths are in
 * 32-bit words. get_name is optional: without it the parent directory is
 * read looking for the child's inode number. */
struct export_operations {
	int (*encode_fh)(struct inode *inode, u32 *fh, int *max_len, struct inode *parent);
	struct dentry *(*fh_to_dentry)(struct super_block *sb, struct fid *fid, int fh_len, int fh_type);
	struct dentry *(*fh_to_parent)(struct super_block *sb, struct fid *fid, int fh_len, int fh_type);
	int (*get_name)(struct dentry *parent, char *name, struct dentry *child);
	struct dentry *(*get_parent)(struct dentry *child);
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
bool filldir_one(struct dir_context *ctx, const char *name, int len, loff_t pos, u64 ino, unsigned int d_type);
struct dentry *find_acceptable_alias(struct dentry *result, int (*acceptable)(void *context, struct dentry *dentry),
				     void *context);
int vfs_dentry_acceptable(void *context, struct dentry *dentry);

int exportfs_encode_inode_fh(struct inode *inode, struct fid *fid, int *max_len, struct inode *parent, int flags);
int exportfs_encode_fh(struct dentry *dentry, struct fid *fid, int *max_len, int flags);
struct dentry *exportfs_decode_fh_raw(struct vfsmount *mnt, struct fid *fid, int fh_len, int fileid_type,
				      unsigned int flags, int (*acceptable)(void *, struct dentry *), void *context);
struct dentry *exportfs_decode_fh(struct vfsmount *mnt, struct fid *fid, int fh_len, int fileid_type,
				  int (*acceptable)(void *, struct dentry *), void *context);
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

struct file_handle;
struct pt_regs;

extern "C" {
/* The bodies of name_to_handle_at and open_by_handle_at. */
long do_sys_name_to_handle(const struct path *path, struct file_handle __user *ufh, void __user *mnt_id,
			   bool unique_mntid, int fh_flags);
long do_handle_open(int mountdirfd, struct file_handle __user *ufh, int open_flag);
long __ia32_sys_name_to_handle_at(const struct pt_regs *regs);
long __ia32_compat_sys_open_by_handle_at(const struct pt_regs *regs);
}
