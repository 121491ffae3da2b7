/* POSIX access-control lists of inodes. */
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
}
