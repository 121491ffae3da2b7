/* File handles: how a network file server names an inode so that it can
 * find it again after the dentry and inode caches forgot it. */
#pragma once

#include <korvu/types.h>

struct dentry;
struct inode;
struct super_block;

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
}
