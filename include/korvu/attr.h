/* Attribute changes: the request record every change of mode, owner,
 * group, size or times travels in, and the rules applied to it.
 *
 * A change goes through notify_change with the inode's i_rwsem held for
 * writing; the file system's setattr calls setattr_prepare to apply the
 * permission rules and setattr_copy to store the generic fields. */
#pragma once

#include <korvu/mnt_idmapping.h>
#include <korvu/time64.h>
#include <korvu/types.h>
#include <korvu/uidgid.h>

struct dentry;
struct file;
struct inode;
struct mnt_idmap;

/* Bits of ia_valid: what the request changes, and how. */
#define ATTR_MODE (1u << 0)
#define ATTR_UID (1u << 1)
#define ATTR_GID (1u << 2)
#define ATTR_SIZE (1u << 3)
#define ATTR_ATIME (1u << 4)
#define ATTR_MTIME (1u << 5)
#define ATTR_CTIME (1u << 6)
#define ATTR_ATIME_SET (1u << 7)  /* ia_atime is given, not "now" */
#define ATTR_MTIME_SET (1u << 8)  /* ia_mtime is given, not "now" */
#define ATTR_FORCE (1u << 9)	  /* skip the ownership and permission rules */
#define ATTR_KILL_SUID (1u << 11) /* drop set-user-ID if present */
#define ATTR_KILL_SGID (1u << 12) /* drop set-group-ID if present */
#define ATTR_FILE (1u << 13)	  /* ia_file is valid */
#define ATTR_KILL_PRIV (1u << 14) /* drop security privileges */
#define ATTR_OPEN (1u << 15)	  /* truncation on open */
#define ATTR_TIMES_SET (1u << 16) /* explicit times: owner only */
#define ATTR_TOUCH (1u << 17)	  /* times set to now: write access suffices */
#define ATTR_DELEG (1u << 18)	  /* on behalf of a delegation holder */

/* One attribute change request. */
struct iattr {
	unsigned int ia_valid;
	umode_t ia_mode;
	/* Owner and group as seen through the mount's id mapping; the
	 * kernel-id names exist for file systems without id-mapped mounts. */
	union {
		kuid_t ia_uid;
		vfsuid_t ia_vfsuid;
	};
	union {
		kgid_t ia_gid;
		vfsgid_t ia_vfsgid;
	};
	loff_t ia_size;
	struct timespec64 ia_atime;
	struct timespec64 ia_mtime;
	struct timespec64 ia_ctime;
	struct file *ia_file;
};

extern "C" {
/* Caller holds inode->i_rwsem for writing. 0 or a negative error; with
 * -EWOULDBLOCK *delegated_inode holds a referenced inode whose delegation
 * the caller breaks before calling again. */
int notify_change(struct mnt_idmap *idmap, struct dentry *dentry, struct iattr *attr,
		  struct inode **delegated_inode);
int may_setattr(struct mnt_idmap *idmap, struct inode *inode, unsigned int ia_valid);
int setattr_prepare(struct mnt_idmap *idmap, struct dentry *dentry, struct iattr *attr);
void setattr_copy(struct mnt_idmap *idmap, struct inode *inode, const struct iattr *attr);
int inode_newsize_ok(const struct inode *inode, loff_t offset);
int setattr_should_drop_sgid(struct mnt_idmap *idmap, const struct inode *inode);
int setattr_should_drop_suidgid(struct mnt_idmap *idmap, struct inode *inode);
}
