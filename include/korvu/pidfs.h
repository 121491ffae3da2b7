/* Process descriptors (pidfds): files on the internal "pidfs" that refer
 * to a pid record. */
#pragma once

#include <korvu/types.h>

struct dentry;
struct file;
struct iattr;
struct inode;
struct kstat;
struct mnt_idmap;
struct path;
struct pid;
struct poll_table_struct;
struct seq_file;

/* A pidfd's open flag: it names a thread rather than a process. */
#define PIDFD_THREAD_FLAG 0x80

extern "C" {
void pidfs_init(void);
/* A new open file on pid's inode (flags: the open flags); its own
 * reference on pid. An error pointer on failure. */
struct file *pidfs_alloc_file(struct pid *pid, unsigned int flags);
/* The pid of a pidfd, or ERR_PTR(-EBADF) for any other file. */
struct pid *pidfd_pid(const struct file *file);
unsigned int pidfd_poll(struct file *file, struct poll_table_struct *pts);
void pidfd_show_fdinfo(struct seq_file *m, struct file *f);
long pidfd_ioctl(struct file *file, unsigned int cmd, unsigned long arg);
int pidfs_getattr(struct mnt_idmap *idmap, const struct path *path, struct kstat *stat, u32 request_mask,
		  unsigned int query_flags);
int pidfs_setattr(struct mnt_idmap *idmap, struct dentry *dentry, struct iattr *attr);
int pidfs_init_inode(struct inode *inode, void *data);
char *pidfs_dname(struct dentry *dentry, char *buffer, int buflen);
}
