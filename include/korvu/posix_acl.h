/* POSIX access-control lists of inodes. */
#pragma once

#include <korvu/types.h>

struct dentry;
struct inode;
struct mnt_idmap;
struct posix_acl;

extern "C" {
void posix_acl_release(struct posix_acl *acl);
/* The access-control-list step of the mode check: 0, -EACCES, -ECHILD,
 * or -EAGAIN when the inode has no list. */
int check_acl(struct mnt_idmap *idmap, struct inode *inode, int mask);
/* The two access-control-list attribute names, routed here by the
 * extended-attribute calls. */
int do_set_acl(struct mnt_idmap *idmap, struct dentry *dentry, const char *acl_name, const void *kvalue,
	       size_t size);
ssize_t do_get_acl(struct mnt_idmap *idmap, struct dentry *dentry, const char *acl_name, void *kvalue, size_t size);
int vfs_remove_acl(struct mnt_idmap *idmap, struct dentry *dentry, const char *acl_name);
}
