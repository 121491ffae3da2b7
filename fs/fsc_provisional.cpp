/* Provisional: stands in for the security hooks of the attribute,
 * readlink, fcntl and ioctl calls (the capability module has none of
 * them), and for record locks, leases, directory notification and the
 * encryption layer's flag
 * check, until those subsystems exist and override these weak
 * definitions. Each answers as a system without the subsystem would. */
#include <korvu/compiler.h>
#include <korvu/errno.h>
#include <korvu/fcntl.h>
#include <korvu/fileattr.h>
#include <korvu/fs.h>

#include "open_internal.h"

extern "C" {

__weak int security_inode_readlink(struct dentry *dentry) { return 0; }
__weak int security_path_chmod(const struct path *path, umode_t mode) { return 0; }
__weak int security_path_chown(const struct path *path, kuid_t uid, kgid_t gid) { return 0; }
__weak int security_path_chroot(const struct path *path) { return 0; }
__weak int security_file_fcntl(struct file *file, unsigned int cmd, unsigned long arg) { return 0; }
__weak void security_file_set_fowner(struct file *file) {}
__weak int security_file_ioctl(struct file *file, unsigned int cmd, unsigned long arg) { return 0; }
__weak int security_file_ioctl_compat(struct file *file, unsigned int cmd, unsigned long arg) { return 0; }

/* No record locks or leases: nothing conflicts, nothing is held. */
__weak int fcntl_getlk(struct file *filp, unsigned int cmd, struct flock *flock)
{
	flock->l_type = 2; /* unlocked */
	return 0;
}
__weak int fcntl_setlk(unsigned int fd, struct file *filp, unsigned int cmd, struct flock *flock) { return -ENOLCK; }
__weak int fcntl_setlease(unsigned int fd, struct file *filp, int arg) { return -EINVAL; }
__weak int fcntl_getlease(struct file *filp) { return 2; /* no lease */ }
__weak int fcntl_dirnotify(int fd, struct file *filp, unsigned int arg) { return -EINVAL; }

__weak int fscrypt_prepare_setflags(struct inode *inode, unsigned int oldflags, unsigned int flags) { return 0; }

} // extern "C"

/* No generic freezing yet: only file systems with their own. */
extern "C" __weak int freeze_super(struct super_block *sb, enum freeze_holder who) { return -EOPNOTSUPP; }
extern "C" __weak int thaw_super(struct super_block *sb, enum freeze_holder who) { return -EOPNOTSUPP; }
