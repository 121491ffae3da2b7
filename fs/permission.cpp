// Permission checks on inodes: the file system's read-only state and
// immutability, then the inode's own check or the Unix mode bits with
// access-control lists, then the capability overrides.
//
// With MAY_NOT_BLOCK the caller is a lock-free path walk: nothing here may
// sleep, and a check that would have to answers -ECHILD so that the walk
// retries with references.
#include <korvu/capability.h>
#include <korvu/cred.h>
#include <korvu/device_cgroup.h>
#include <korvu/errno.h>
#include <korvu/fs.h>
#include <korvu/namei.h>
#include <korvu/security.h>

#include "namei_internal.h"

/* Capability cap in the caller's namespace, over an inode whose owner and
 * group both map into that namespace. */
static bool capable_wrt_inode(struct mnt_idmap *idmap, const struct inode *inode, int cap)
{
	struct user_namespace *ns = current_user_ns();

	vfsuid_t vfsuid = i_uid_into_vfsuid(idmap, inode);
	vfsgid_t vfsgid = i_gid_into_vfsgid(idmap, inode);

	return ns_capable(ns, cap) && vfsuid_valid(vfsuid) && vfsgid_valid(vfsgid) &&
	       kuid_has_mapping(ns, vfsuid_into_kuid(vfsuid)) && kgid_has_mapping(ns, vfsgid_into_kgid(vfsgid));
}

/* The mode bits (and ACL) decide; -EAGAIN from the ACL step means the
 * inode has none. */
static int acl_permission_check(struct mnt_idmap *idmap, struct inode *inode, int mask)
{
	unsigned int mode = inode->i_mode;
	vfsuid_t vfsuid = i_uid_into_vfsuid(idmap, inode);

	/* The owner is judged by the owner bits alone. */
	if (likely(vfsuid_eq_kuid(vfsuid, current_fsuid()))) {
		mask &= 7;
		mode >>= 6;
		return (mask & ~mode) ? -EACCES : 0;
	}

	if ((inode->i_sb->s_flags & SB_POSIXACL) && (mode & S_IRWXG)) {
		int error = check_acl(idmap, inode, mask);

		if (error != -EAGAIN)
			return error;
	}

	mask &= 7;
	/* Group membership matters only where group and other differ in a
	 * requested bit. */
	if (mask & (mode ^ (mode >> 3))) {
		vfsgid_t vfsgid = i_gid_into_vfsgid(idmap, inode);

		if (vfsgid_in_group_p(vfsgid))
			mode >>= 3;
	}
	return (mask & ~mode) ? -EACCES : 0;
}

extern "C" {

int generic_permission(struct mnt_idmap *idmap, struct inode *inode, int mask)
{
	int ret = acl_permission_check(idmap, inode, mask);

	if (ret != -EACCES)
		return ret;

	if (S_ISDIR(inode->i_mode)) {
		if (!(mask & MAY_WRITE))
			if (capable_wrt_inode(idmap, inode, CAP_DAC_READ_SEARCH))
				return 0;
		if (capable_wrt_inode(idmap, inode, CAP_DAC_OVERRIDE))
			return 0;
		return -EACCES;
	}

	mask &= MAY_READ | MAY_WRITE | MAY_EXEC;
	if (mask == MAY_READ)
		if (capable_wrt_inode(idmap, inode, CAP_DAC_READ_SEARCH))
			return 0;
	/* Not even the administrator executes a file nobody may execute. */
	if (!(mask & MAY_EXEC) || (inode->i_mode & (S_IXUSR | S_IXGRP | S_IXOTH)))
		if (capable_wrt_inode(idmap, inode, CAP_DAC_OVERRIDE))
			return 0;
	return -EACCES;
}

} // extern "C"

static inline int do_inode_permission(struct mnt_idmap *idmap, struct inode *inode, int mask)
{
	if (unlikely(!(inode->i_opflags & IOP_FASTPERM))) {
		if (likely(inode->i_op->permission))
			return inode->i_op->permission(idmap, inode, mask);

		/* No permission operation now means none for the inode's life. */
		spin_lock(&inode->i_lock);
		inode->i_opflags |= IOP_FASTPERM;
		spin_unlock(&inode->i_lock);
	}
	return generic_permission(idmap, inode, mask);
}

/* Reading or writing a device node is also up to the caller's device
 * control group. */
static int device_permission(const struct inode *inode, int mask)
{
	short access = (short)(((mask & MAY_READ) ? DEVCG_ACC_READ : 0) | ((mask & MAY_WRITE) ? DEVCG_ACC_WRITE : 0));

	if (!access || !(S_ISBLK(inode->i_mode) || S_ISCHR(inode->i_mode)))
		return 0;
	return devcgroup_check_permission(S_ISBLK(inode->i_mode) ? DEVCG_DEV_BLOCK : DEVCG_DEV_CHAR,
					  MAJOR(inode->i_rdev), MINOR(inode->i_rdev), access);
}

static bool has_unmapped_id(struct mnt_idmap *idmap, const struct inode *inode)
{
	return !vfsuid_valid(i_uid_into_vfsuid(idmap, inode)) || !vfsgid_valid(i_gid_into_vfsgid(idmap, inode));
}

extern "C" int inode_permission(struct mnt_idmap *idmap, struct inode *inode, int mask)
{
	if (unlikely(mask & MAY_WRITE)) {
		umode_t mode = inode->i_mode;

		/* Devices, FIFOs and sockets stay writable on a read-only file
		 * system: writing them does not write it. */
		if ((inode->i_sb->s_flags & SB_RDONLY) && (S_ISREG(mode) || S_ISDIR(mode) || S_ISLNK(mode)))
			return -EROFS;
		if (IS_IMMUTABLE(inode))
			return -EPERM;
		/* Ownership that cannot be written back must not be changed. */
		if (has_unmapped_id(idmap, inode))
			return -EACCES;
	}
	int err = do_inode_permission(idmap, inode, mask);
	if (err)
		return err;
	err = device_permission(inode, mask);
	if (err)
		return err;
	return security_inode_permission(inode, mask);
}
