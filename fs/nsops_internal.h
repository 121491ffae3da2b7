/* Services the name-space, attribute and status operations call in
 * neighbouring subsystems: notification, leases, the device control group
 * and the security hooks. Those not built yet have stand-ins in
 * fs/nsops_provisional.cpp. */
#pragma once

#include <korvu/fs.h>
#include <korvu/fsnotify.h>
#include <korvu/stat.h>

struct block_device;
struct qstr;

#ifndef S_IRWXUGO
#define S_IRWXUGO (S_IRWXU | S_IRWXG | S_IRWXO)
#define S_IALLUGO (S_ISUID | S_ISGID | S_ISVTX | S_IRWXUGO)
#endif

/* Lease type of a delegation. */
#define FL_DELEG 4

/* Device control group: device kinds and the access asked for. */
#define DEVCG_DEV_BLOCK 1
#define DEVCG_DEV_CHAR 2
#define DEVCG_ACC_MKNOD 1

/* Whether the caller holds cap with respect to the inode: in its own user
 * namespace, over an inode whose owner and group that namespace maps. */
bool capable_over_inode(struct mnt_idmap *idmap, const struct inode *inode, int cap);

extern "C" {
int __break_lease(struct inode *inode, unsigned int mode, unsigned int type);
int break_deleg_wait(struct inode **delegated_inode);
int devcgroup_check_permission(short type, u32 major, u32 minor, short access);
int sync_mapping_buffers(struct address_space *mapping);
int blkdev_issue_flush(struct block_device *bdev);

int security_inode_create(struct inode *dir, struct dentry *dentry, umode_t mode);
int security_inode_mkdir(struct inode *dir, struct dentry *dentry, umode_t mode);
int security_inode_mknod(struct inode *dir, struct dentry *dentry, umode_t mode, dev_t dev);
int security_inode_symlink(struct inode *dir, struct dentry *dentry, const char *old_name);
int security_inode_link(struct dentry *old_dentry, struct inode *dir, struct dentry *new_dentry);
int security_inode_unlink(struct inode *dir, struct dentry *dentry);
int security_inode_rmdir(struct inode *dir, struct dentry *dentry);
int security_inode_rename(struct inode *old_dir, struct dentry *old_dentry, struct inode *new_dir,
			  struct dentry *new_dentry, unsigned int flags);
int security_inode_setattr(struct mnt_idmap *idmap, struct dentry *dentry, struct iattr *attr);
void security_inode_post_setattr(struct mnt_idmap *idmap, struct dentry *dentry, int ia_valid);
int security_inode_need_killpriv(struct dentry *dentry);
int security_inode_killpriv(struct mnt_idmap *idmap, struct dentry *dentry);
int security_inode_getattr(const struct path *path);
int security_sb_statfs(struct dentry *dentry);
int security_path_mknod(const struct path *dir, struct dentry *dentry, umode_t mode, unsigned int dev);
void security_path_post_mknod(struct mnt_idmap *idmap, struct dentry *dentry);
int security_path_mkdir(const struct path *dir, struct dentry *dentry, umode_t mode);
int security_path_rmdir(const struct path *dir, struct dentry *dentry);
int security_path_unlink(const struct path *dir, struct dentry *dentry);
int security_path_symlink(const struct path *dir, struct dentry *dentry, const char *old_name);
int security_path_link(struct dentry *old_dentry, const struct path *new_dir, struct dentry *new_dentry);
int security_path_rename(const struct path *old_dir, struct dentry *old_dentry, const struct path *new_dir,
			 struct dentry *new_dentry, unsigned int flags);
}
