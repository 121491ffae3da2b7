/* Services the name-space, attribute and status operations call in
 * neighbouring subsystems: notification, leases, the device control group
 * and the security hooks (their owners' headers, included here). */
#pragma once

#include <korvu/fs.h>
#include <korvu/fsnotify.h>
#include <korvu/stat.h>
#include <korvu/blkdev.h>
#include <korvu/buffer_head.h>
#include <korvu/device_cgroup.h>
#include <korvu/filelock.h>
#include <korvu/security.h>

struct block_device;
struct qstr;

#ifndef S_IRWXUGO
#define S_IRWXUGO (S_IRWXU | S_IRWXG | S_IRWXO)
#define S_IALLUGO (S_ISUID | S_ISGID | S_ISVTX | S_IRWXUGO)
#endif

/* Lease type of a delegation: FL_DELEG of the file locks. */
#include <korvu/filelock.h>

/* Whether the caller holds cap with respect to the inode: in its own user
 * namespace, over an inode whose owner and group that namespace maps. */
bool capable_over_inode(struct mnt_idmap *idmap, const struct inode *inode, int cap);

extern "C" {

}
