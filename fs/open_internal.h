/* The open path shared by the path walk and the open entries: the
 * validated request, the walk that opens, and the hooks it runs. */
#pragma once

#include <korvu/filelock.h>
#include <korvu/fs.h>
#include <korvu/fsnotify.h>
#include <uapi/korvu/fcntl.h>

#include "nsops_internal.h"
#include <korvu/security.h>

struct filename;
struct nameidata;

/* An open request after validation. */
struct open_flags {
	int open_flag; /* stored in f_flags */
	umode_t mode;  /* creation type and permission bits, or 0 */
	int acc_mode;  /* MAY_READ, MAY_WRITE, MAY_APPEND to check */
	int intent;    /* lookup flags of the last component */
	int lookup_flags;
};

/* Files without the large-file flag stay below 2 GiB. */
#define NON_LARGEFILE_MAX 0x7fffffffLL

extern "C" {
struct open_how build_open_how(int flags, umode_t mode);
int build_open_flags(const struct open_how *how, struct open_flags *op);
long do_sys_openat2(int dfd, const char __user *filename, struct open_how *how);
struct file *do_filp_open(int dfd, struct filename *pathname, const struct open_flags *op);
struct file *do_file_open_root(const struct path *root, const char *name, const struct open_flags *op);

int may_open(struct mnt_idmap *idmap, const struct path *path, int acc_mode, int flag);
int vfs_tmpfile(struct mnt_idmap *idmap, const struct path *parentpath, struct file *file, umode_t mode);
struct file *kernel_tmpfile_open(struct mnt_idmap *idmap, const struct path *parentpath, umode_t mode,
				 int open_flag, const struct cred *cred);

/* Security hooks of opening, reading and writing. */

}

/* The attribute-changing calls by name and by descriptor. */
extern "C" {
long do_ftruncate(struct file *file, loff_t length, int small);
long do_faccessat(int dfd, const char __user *filename, int mode, int flags);
int chmod_common(const struct path *path, umode_t mode);
int do_fchmodat(int dfd, const char __user *filename, umode_t mode, unsigned int flags);
int chown_common(const struct path *path, uid_t user, gid_t group);
long ksys_chdir(const char __user *filename);
long ksys_fchdir(unsigned int fd);
long ksys_chroot(const char __user *filename);
long ksys_fchmod(unsigned int fd, umode_t mode);
}

/* Lease type a conflicting open breaks. */
#define LEASE_BREAK_OPEN 0x20

static inline int break_lease(struct inode *inode, unsigned int mode)
{
	if (inode->i_flctx)
		return __break_lease(inode, mode, LEASE_BREAK_OPEN);
	return 0;
}

/* Write access to an inode: i_writecount counts writers; a negative count
 * means the file is being executed or denies writes. */
static inline int get_write_access(struct inode *inode)
{
	int old = atomic_read(&inode->i_writecount);

	do {
		if (old < 0)
			return -ETXTBSY;
	} while (!atomic_try_cmpxchg(&inode->i_writecount, &old, old + 1));
	return 0;
}

static inline void put_write_access(struct inode *inode) { atomic_dec(&inode->i_writecount); }

/* Holds off writers of the file's inode: -ETXTBSY while it has one. */
static inline int deny_write_access(struct file *file)
{
	struct inode *inode = file_inode(file);
	int old = atomic_read(&inode->i_writecount);

	do {
		if (old > 0)
			return -ETXTBSY;
	} while (!atomic_try_cmpxchg(&inode->i_writecount, &old, old - 1));
	return 0;
}

static inline void allow_write_access(struct file *file) { atomic_inc(&file_inode(file)->i_writecount); }
