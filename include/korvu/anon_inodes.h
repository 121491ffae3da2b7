/* Files of kernel objects that need no inode of their own: event files,
 * epoll instances and the like share one inode of the internal
 * "anon_inodefs"; the create variants give a file a fresh inode that a
 * security module can label. */
#pragma once

#include <korvu/fs.h>
#include <korvu/types.h>

struct file_operations;

extern "C" {
int anon_inode_init(void);
struct file *anon_inode_getfile(const char *name, const struct file_operations *fops, void *priv, int flags);
struct file *anon_inode_getfile_fmode(const char *name, const struct file_operations *fops, void *priv,
				      int flags, fmode_t f_mode);
struct file *anon_inode_create_getfile(const char *name, const struct file_operations *fops, void *priv,
				       int flags, const struct inode *context_inode);
int anon_inode_getfd(const char *name, const struct file_operations *fops, void *priv, int flags);
int anon_inode_create_getfd(const char *name, const struct file_operations *fops, void *priv, int flags,
			    const struct inode *context_inode);
struct inode *anon_inode_make_secure_inode(struct super_block *sb, const char *name,
					   const struct inode *context_inode);
}
