/* File locks and leases: record locks through fcntl, leases and
 * delegations, and what an inode or a closing file gives up. */
#pragma once

#include <korvu/types.h>

struct file;
struct files_struct;
struct flock;
struct inode;

extern "C" {
int fcntl_getlk(struct file *filp, unsigned int cmd, struct flock *flock);
int fcntl_setlk(unsigned int fd, struct file *filp, unsigned int cmd, struct flock *flock);
int fcntl_setlease(unsigned int fd, struct file *filp, int arg);
int fcntl_getlease(struct file *filp);
void locks_free_lock_context(struct inode *inode);
void locks_remove_posix(struct file *filp, struct files_struct *owner);
int __break_lease(struct inode *inode, unsigned int mode, unsigned int type);
int break_deleg_wait(struct inode **delegated_inode);
}

struct seq_file;
/* The lock lines of a file's fdinfo. */
extern "C" {
void show_fd_locks(struct seq_file *f, struct file *filp, struct files_struct *files);
}
