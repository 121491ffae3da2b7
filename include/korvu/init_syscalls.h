/* File operations of start-up code, on the kernel's own view of the tree:
 * each is the kernel-space twin of a system call, taking kernel strings
 * resolved from the caller's working directory and root, and returning 0
 * or a negative error. */
#pragma once

#include <korvu/types.h>
#include <korvu/uidgid.h>

struct file;
struct kstat;
struct timespec64;

extern "C" {
int init_mount(const char *dev_name, const char *dir_name, const char *type_page, unsigned long flags,
	       void *data_page);
int init_umount(const char *name, int flags);
int init_chdir(const char *filename);
int init_chroot(const char *filename);
int init_chown(const char *filename, uid_t user, gid_t group, int flags);
int init_chmod(const char *filename, umode_t mode);
/* 0 when the path exists and is executable, else a negative error. */
int init_eaccess(const char *filename);
int init_stat(const char *filename, struct kstat *stat, int flags);
/* dev is in the user's 32-bit encoding. */
int init_mknod(const char *filename, umode_t mode, unsigned int dev);
int init_link(const char *oldname, const char *newname);
int init_symlink(const char *oldname, const char *newname);
int init_unlink(const char *pathname);
int init_mkdir(const char *pathname, umode_t mode);
int init_rmdir(const char *pathname);
int init_utimes(char *filename, struct timespec64 *ts);
/* Installs the file as the next free descriptor of the current task. */
int init_dup(struct file *file);
}
