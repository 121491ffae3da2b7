/* Until file locks: no inode carries a lock context: nothing conflicts,
 * nothing is held or broken, F_SETLK is refused (-ENOLCK), and fdinfo lists
 * no locks. */
#include <korvu/compiler.h>
#include <korvu/errno.h>
#include <korvu/filelock.h>
#include <korvu/fs.h>

extern "C" {

/* No record locks or leases: nothing conflicts, nothing is held. */
__weak int fcntl_getlk(struct file *filp, unsigned int cmd, struct flock *flock)
{
	flock->l_type = 2; /* unlocked */
	return 0;
}

__weak int fcntl_setlk(unsigned int fd, struct file *filp, unsigned int cmd, struct flock *flock) { return -ENOLCK; }

__weak int fcntl_setlease(unsigned int fd, struct file *filp, int arg) { return -EINVAL; }

__weak int fcntl_getlease(struct file *filp) { return 2; /* no lease */ }

__weak void locks_free_lock_context(struct inode *inode) {}

__weak void locks_remove_posix(struct file *filp, struct files_struct *owner) {}

__weak int __break_lease(struct inode *inode, unsigned int mode, unsigned int type) { return 0; }

__weak int break_deleg_wait(struct inode **delegated_inode)
{
	iput(*delegated_inode);
	*delegated_inode = nullptr;
	return 0;
}

/* No file locks exist to list. */
__weak void show_fd_locks(struct seq_file *, struct file *, struct files_struct *) {}

} // extern "C"
