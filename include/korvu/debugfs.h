/* debugfs: files for debugging, below /sys/kernel/debug. A directory
 * that could not be made is an error pointer, which the calls below
 * accept as a parent and ignore. */
#pragma once

#include <korvu/types.h>

struct dentry;
struct file_operations;

extern "C" {
struct dentry *debugfs_create_dir(const char *name, struct dentry *parent);
void debugfs_create_ulong(const char *name, umode_t mode, struct dentry *parent, unsigned long *value);
struct dentry *debugfs_create_file(const char *name, umode_t mode, struct dentry *parent, void *data,
				   const struct file_operations *fops);
void debugfs_remove(struct dentry *dentry);
}
