/* File-system notification: the events the VFS reports on files,
 * directories and super blocks, and the permission questions it asks of
 * listeners that hold permission marks (0 or a negative error). */
#pragma once

#include <korvu/types.h>

struct dentry;
struct file;
struct inode;
struct qstr;
struct super_block;
struct vfsmount;

/* Events. */
#define FSN_ACCESS 0x00000001u
#define FSN_MODIFY 0x00000002u
#define FSN_ATTRIB 0x00000004u
#define FSN_CLOSE_WRITE 0x00000008u
#define FSN_CLOSE_NOWRITE 0x00000010u
#define FSN_OPEN 0x00000020u
#define FSN_MOVED_FROM 0x00000040u
#define FSN_MOVED_TO 0x00000080u
#define FSN_CREATE 0x00000100u
#define FSN_DELETE 0x00000200u
#define FSN_DELETE_SELF 0x00000400u
#define FSN_MOVE_SELF 0x00000800u
#define FSN_OPEN_EXEC 0x00001000u
#define FSN_UNMOUNT 0x00002000u
#define FSN_Q_OVERFLOW 0x00004000u
#define FSN_ERROR 0x00008000u
#define FSN_IN_IGNORED FSN_ERROR
#define FSN_OPEN_PERM 0x00010000u
#define FSN_ACCESS_PERM 0x00020000u
#define FSN_OPEN_EXEC_PERM 0x00040000u
#define FSN_EVENT_ON_CHILD 0x08000000u
#define FSN_RENAME 0x10000000u
#define FSN_DN_MULTISHOT 0x20000000u
#define FSN_ISDIR 0x40000000u

/* What the data of an event is. */
enum fsnotify_data_type {
	FSNOTIFY_EVENT_NONE,
	FSNOTIFY_EVENT_PATH,
	FSNOTIFY_EVENT_INODE,
	FSNOTIFY_EVENT_DENTRY,
	FSNOTIFY_EVENT_ERROR,
};

extern "C" {
/* Records at open which events the new file may raise, in its two
 * suppression bits (FM_NONOTIFY, FM_NONOTIFY_PERM). */
void file_set_fsnotify_mode(struct file *file);
/* Reports mask on inode (or on the child name of dir). */
int fsnotify(u32 mask, const void *data, int data_type, struct inode *dir, const struct qstr *name,
	     struct inode *inode, u32 cookie);
void fsnotify_move(struct inode *old_dir, struct inode *new_dir, const struct qstr *old_name, int isdir,
		   struct inode *target, struct dentry *moved);
void fsnotify_open(struct file *file);
int fsnotify_open_perm(struct file *file);
void fsnotify_access(struct file *file);
void fsnotify_modify(struct file *file);
void fsnotify_close(struct file *file);
int fsnotify_file_area_perm(struct file *file, int perm_mask, const loff_t *ppos, size_t count);
void fsnotify_create(struct inode *dir, struct dentry *dentry);
/* An attribute change of mask's kind (attribute, modify, access). */
void fsnotify_change(struct dentry *dentry, u32 mask);
/* An extended attribute or ACL was set or removed. */
void fsnotify_xattr(struct dentry *dentry);
/* The object of a name that went: its last name is gone, so watchers
 * hear it deleted and their watches end. */
void fsnotify_inoderemove(struct inode *inode);
/* Drops every mark of a mount going away. */
void fsnotify_vfsmount_delete(struct vfsmount *mnt);
/* A file system found an error (a positive error number) in inode, or
 * in itself when inode is NULL; listeners on the whole file system hear
 * it. */
void fsnotify_sb_error(struct super_block *sb, struct inode *inode, int error);
/* Drops every mark of a dying inode. */
void fsnotify_inode_delete(struct inode *inode);
/* Drops every mark on the super block's inodes before it goes. */
void fsnotify_sb_delete(struct super_block *sb);
/* Frees what the super block kept for its watchers. */
void fsnotify_sb_free(struct super_block *sb);
/* Next value of the rename cookie, shared by the two halves of a move. */
u32 fsnotify_get_cookie(void);
}
