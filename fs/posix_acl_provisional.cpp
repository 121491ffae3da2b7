/* Until POSIX ACLs: no file system here stores access-control lists: every
 * inode reports none (-EAGAIN), so the mode bits decide, and the two ACL
 * attribute names answer -EOPNOTSUPP, the "no lists here" answer. */
#include <korvu/compiler.h>
#include <korvu/errno.h>
#include <korvu/posix_acl.h>

extern "C" {

__weak void posix_acl_release(struct posix_acl *acl) {}

__weak int check_acl(struct mnt_idmap *idmap, struct inode *inode, int mask) { return -EAGAIN; }

__weak int do_set_acl(struct mnt_idmap *idmap, struct dentry *dentry, const char *acl_name, const void *kvalue,
		      size_t size)
{
	return -EOPNOTSUPP;
}

__weak ssize_t do_get_acl(struct mnt_idmap *idmap, struct dentry *dentry, const char *acl_name, void *kvalue,
			  size_t size)
{
	return -EOPNOTSUPP;
}

__weak int vfs_remove_acl(struct mnt_idmap *idmap, struct dentry *dentry, const char *acl_name)
{
	return -EOPNOTSUPP;
}

} // extern "C"
