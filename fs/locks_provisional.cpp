/* Until leases and delegations: none is ever granted (F_SETLEASE is
 * refused), so nothing is held or broken. */
#include <korvu/compiler.h>
#include <korvu/errno.h>
#include <korvu/filelock.h>
#include <korvu/fs.h>

extern "C" {

__weak int fcntl_setlease(unsigned int fd, struct file *filp, int arg) { return -EINVAL; }

__weak int fcntl_getlease(struct file *filp) { return F_UNLCK; }

__weak int __break_lease(struct inode *inode, unsigned int mode, unsigned int type) { return 0; }

__weak int break_deleg_wait(struct inode **delegated_inode)
{
	iput(*delegated_inode);
	*delegated_inode = nullptr;
	return 0;
}

} // extern "C"
