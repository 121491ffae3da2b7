/* "ktestfs": a small file system for in-kernel tests of the name space.
 *
 * Every instance is a fresh tree held in the dentry cache: directories and
 * empty regular files, made with testfs_mkdir/testfs_create or through the
 * directory operations. */
#pragma once

struct dentry;
struct file_system_type;
struct vfsmount;

extern struct file_system_type testfs_fs_type;

/* Registers "ktestfs" once; later calls do nothing. 0 or an error. */
int testfs_register(void);

/* A new instance, mounted for the kernel but attached nowhere. */
struct vfsmount *testfs_kern_mount(void);

/* A directory or an empty file named name in parent, made by the
 * parent's own operations (so testfs_mkdir works in the root file system
 * too); the dentry, pinned by its file system (no reference for the
 * caller), or an error pointer. */
struct dentry *testfs_mkdir(struct dentry *parent, const char *name);
struct dentry *testfs_create(struct dentry *parent, const char *name);
