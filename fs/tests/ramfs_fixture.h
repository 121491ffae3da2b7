/* In-kernel test helpers over ramfs: fresh instances and name changes made
 * through a directory's own operations, as the name-space calls would. */
#pragma once

#include <korvu/types.h>

struct dentry;
struct fs_context;
struct vfsmount;

/* A new ramfs instance, mounted for the kernel but attached nowhere;
 * options is "key=value,..." or NULL. An error pointer on failure. */
struct vfsmount *ramfs_test_mount(const char *options);
/* The same for a file system of another type. */
struct vfsmount *fs_test_mount(const char *fstype, const char *options);
/* Applies "key=value,..." options to a mount context; 0 or the first error. */
int fs_test_parse(struct fs_context *fc, const char *options);

/* A directory, regular file or symlink named name in parent, made by
 * parent's operations; the dentry (pinned by the file system, no reference
 * for the caller) or an error pointer. */
struct dentry *ramfs_test_mkdir(struct dentry *parent, const char *name);
struct dentry *ramfs_test_create(struct dentry *parent, const char *name);
struct dentry *ramfs_test_symlink(struct dentry *parent, const char *name, const char *target);

/* Removes name from parent with unlink or rmdir; 0 or the error. */
int ramfs_test_unlink(struct dentry *parent, const char *name);
int ramfs_test_rmdir(struct dentry *parent, const char *name);

/* The cached positive child name of parent, referenced, or NULL. */
struct dentry *ramfs_test_lookup(struct dentry *parent, const char *name);
