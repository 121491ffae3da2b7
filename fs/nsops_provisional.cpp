/* Stand-ins for the services the name-space, attribute and status
 * operations call before they exist. Each is a weak definition that the
 * real one replaces when it is built:
 *
 * - Leases and delegations: no inode carries a lock context yet (i_flctx
 *   stays NULL), so nothing is ever broken or waited for.
 * - The device control group: no group restricts devices yet; every node
 *   may be created.
 * - Buffers and block devices: no file system here keeps buffers on its
 *   mappings, and no device has a volatile cache to flush.
 * - Security: the capability checks are made where the rules ask for
 *   them; no other module exists, so every hook allows and no file
 *   carries privileges to remove. */
#include <korvu/compiler.h>
#include <korvu/errno.h>
#include <korvu/fs.h>

#include "nsops_internal.h"

extern "C" {

__weak int __break_lease(struct inode *inode, unsigned int mode, unsigned int type) { return 0; }
__weak int break_deleg_wait(struct inode **delegated_inode)
{
	iput(*delegated_inode);
	*delegated_inode = nullptr;
	return 0;
}

__weak int devcgroup_check_permission(short type, u32 major, u32 minor, short access) { return 0; }

__weak int sync_mapping_buffers(struct address_space *mapping) { return 0; }
__weak int blkdev_issue_flush(struct block_device *bdev) { return 0; }

__weak int security_inode_create(struct inode *dir, struct dentry *dentry, umode_t mode) { return 0; }
__weak int security_inode_mkdir(struct inode *dir, struct dentry *dentry, umode_t mode) { return 0; }
__weak int security_inode_mknod(struct inode *dir, struct dentry *dentry, umode_t mode, dev_t dev) { return 0; }
__weak int security_inode_symlink(struct inode *dir, struct dentry *dentry, const char *old_name) { return 0; }
__weak int security_inode_link(struct dentry *old_dentry, struct inode *dir, struct dentry *new_dentry)
{
	return 0;
}
__weak int security_inode_unlink(struct inode *dir, struct dentry *dentry) { return 0; }
__weak int security_inode_rmdir(struct inode *dir, struct dentry *dentry) { return 0; }
__weak int security_inode_rename(struct inode *old_dir, struct dentry *old_dentry, struct inode *new_dir,
				 struct dentry *new_dentry, unsigned int flags)
{
	return 0;
}
__weak int security_inode_setattr(struct mnt_idmap *idmap, struct dentry *dentry, struct iattr *attr)
{
	return 0;
}
__weak void security_inode_post_setattr(struct mnt_idmap *idmap, struct dentry *dentry, int ia_valid) {}
__weak int security_inode_need_killpriv(struct dentry *dentry) { return 0; }
__weak int security_inode_killpriv(struct mnt_idmap *idmap, struct dentry *dentry) { return 0; }
__weak int security_inode_getattr(const struct path *path) { return 0; }
__weak int security_sb_statfs(struct dentry *dentry) { return 0; }
__weak int security_path_mknod(const struct path *dir, struct dentry *dentry, umode_t mode, unsigned int dev)
{
	return 0;
}
__weak void security_path_post_mknod(struct mnt_idmap *idmap, struct dentry *dentry) {}
__weak int security_path_mkdir(const struct path *dir, struct dentry *dentry, umode_t mode) { return 0; }
__weak int security_path_rmdir(const struct path *dir, struct dentry *dentry) { return 0; }
__weak int security_path_unlink(const struct path *dir, struct dentry *dentry) { return 0; }
__weak int security_path_symlink(const struct path *dir, struct dentry *dentry, const char *old_name)
{
	return 0;
}
__weak int security_path_link(struct dentry *old_dentry, const struct path *new_dir, struct dentry *new_dentry)
{
	return 0;
}
__weak int security_path_rename(const struct path *old_dir, struct dentry *old_dentry, const struct path *new_dir,
				struct dentry *new_dentry, unsigned int flags)
{
	return 0;
}

} // extern "C"
