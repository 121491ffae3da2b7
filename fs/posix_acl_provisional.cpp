/* Until POSIX ACLs: no file system here stores access-control lists: every
 * inode reports none (-EAGAIN), so the mode bits decide. */
#include <korvu/compiler.h>
#include <korvu/errno.h>
#include <korvu/posix_acl.h>

extern "C" {

__weak void posix_acl_release(struct posix_acl *acl) {}

__weak int check_acl(struct mnt_idmap *idmap, struct inode *inode, int mask) { return -EAGAIN; }

} // extern "C"
