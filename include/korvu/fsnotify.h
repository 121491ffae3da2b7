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

/* Events. */
#define FS_ACCESS 0x00000001u
#define FS_MODIFY 0x00000002u
#define FS_ATTRIB 0x00000004u
#define FS_MOVED_FROM 0x00000040u
#define FS_MOVED_TO 0x00000080u
#define FS_CREATE 0x00000100u
#define FS_DELETE 0x00000200u
#define FS_MOVE_SELF 0x00000800u
#define FS_EVENT_ON_CHILD 0x08000000u
#define FS_RENAME 0x10000000u
#define FS_ISDIR 0x40000000u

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
int fsnotify_file_area_perm(struct file *file, int perm_mask, const loff_t *ppos, size_t count);
void fsnotify_create(struct inode *dir, struct dentry *dentry);
/* Drops every mark on the super block's inodes before it goes. */
void fsnotify_sb_delete(struct super_block *sb);
}
