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

/* Event directories ("events" of each instance): only small descriptors
 * are kept; dentries and inodes are made when a name is looked up or a
 * directory listed. A directory's regular files come from a table whose
 * callbacks say, at lookup time, whether a file exists and with which
 * mode, data and file operations (> 0: it exists). */
typedef int (*eventfs_callback)(const char *name, umode_t *mode, void **data, const struct file_operations **fops);
typedef void (*eventfs_release)(const char *name, void *data);

struct eventfs_entry {
	const char *name;
	eventfs_callback callback;
	eventfs_release release;
};

struct eventfs_inode;

extern "C" {
struct eventfs_inode *eventfs_create_events_dir(const char *name, struct dentry *parent,
						const struct eventfs_entry *entries, int size, void *data);
struct eventfs_inode *eventfs_create_dir(const char *name, struct eventfs_inode *parent,
					 const struct eventfs_entry *entries, int size, void *data);
void eventfs_remove_events_dir(struct eventfs_inode *ei);
void eventfs_remove_dir(struct eventfs_inode *ei);

/* A file or directory below parent (null: the root); the new dentry, or
 * an error pointer (-EEXIST, -ENOMEM, -ENODEV before the file system is
 * up). A file without operations reads empty and takes any write. */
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
