/* devpts: the file system of pseudo-terminal slave nodes. The
 * pseudo-terminal driver finds an instance from an open multiplexer file,
 * takes an index from it and creates and removes the numbered nodes. */
#pragma once

#include <korvu/types.h>

struct dentry;
struct file;
struct pts_fs_info;
struct vfsmount;

#define DEVPTS_SUPER_MAGIC 0x1cd1

/* Major of the slave nodes. */
#define UNIX98_PTY_SLAVE_MAJOR 136

extern "C" {
struct vfsmount *devpts_mntget(struct file *filp, struct pts_fs_info *fsi);
struct pts_fs_info *devpts_acquire(struct file *filp);
void devpts_release(struct pts_fs_info *fsi);
int devpts_new_index(struct pts_fs_info *fsi);
void devpts_kill_index(struct pts_fs_info *fsi, int idx);
struct dentry *devpts_pty_new(struct pts_fs_info *fsi, int index, void *priv);
void *devpts_get_priv(struct dentry *dentry);
void devpts_pty_kill(struct dentry *dentry);
int init_devpts_fs(void);
}
