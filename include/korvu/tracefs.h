/* The trace file system, mounted at /sys/kernel/tracing: tracing
 * instances and tracers publish their control files here. */
#pragma once

#include <korvu/types.h>

struct dentry;
struct file_operations;
struct inode;

#define TRACEFS_MAGIC 0x74726163

/* Inode flags of the trace file system. */
#define TRACEFS_EVENT_INODE 2
#define TRACEFS_INSTANCE_INODE 16

extern "C" {
/* A file or directory below parent (null: the root); the new dentry, or
 * an error pointer (-EEXIST, -ENOMEM, -ENODEV before the file system is
 * up). */
struct dentry *tracefs_create_file(const char *name, umode_t mode, struct dentry *parent, void *data,
				   const struct file_operations *fops);
struct dentry *tracefs_create_dir(const char *name, struct dentry *parent);
/* A directory whose mkdir and rmdir call back with the new or removed
 * entry's name (the "instances" directory). */
struct dentry *tracefs_create_instance_dir(const char *name, struct dentry *parent,
					   int (*mkdir)(const char *name), int (*rmdir)(const char *name));
/* Removes an entry and everything below it. */
void tracefs_remove(struct dentry *dentry);
bool tracefs_initialized(void);
}
