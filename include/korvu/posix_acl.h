/* POSIX access-control lists of inodes, and what file systems call when
 * they create an inode in a directory that may hand down a default ACL. */
#pragma once

#include <korvu/types.h>

struct inode;
struct mnt_idmap;
struct posix_acl;

extern "C" {
void posix_acl_release(struct posix_acl *acl);
/* The access-control-list step of the mode check: 0, -EACCES, -ECHILD,
 * or -EAGAIN when the inode has no list. */
int check_acl(struct mnt_idmap *idmap, struct inode *inode, int mask);
/* The ACLs and mode of a new inode in dir: without a default ACL to
 * inherit, the caller's umask is taken off *mode. 0 or a negative error. */
int posix_acl_create(struct inode *dir, umode_t *mode, struct posix_acl **default_acl, struct posix_acl **acl);
/* posix_acl_create for file systems whose ACLs live only in the inode's
 * cache (tmpfs): the results are stored there, none included. */
int simple_acl_create(struct inode *dir, struct inode *inode);
}
