/* Notification hooks of the open, read and write paths. Each reports an
 * event on a file, or asks listeners holding permission marks whether an
 * access may proceed (0 or a negative error). */
#pragma once

#include <korvu/types.h>

struct dentry;
struct files_struct;
struct file;
struct inode;

extern "C" {
/* Records at open which events the new file may raise, in its two
 * suppression bits (FM_NONOTIFY, FM_NONOTIFY_PERM). */
void file_set_fsnotify_mode(struct file *file);
void fsnotify_open(struct file *file);
int fsnotify_open_perm(struct file *file);
void fsnotify_access(struct file *file);
void fsnotify_modify(struct file *file);
int fsnotify_file_area_perm(struct file *file, int perm_mask, const loff_t *ppos, size_t count);
void fsnotify_create(struct inode *dir, struct dentry *dentry);
void dnotify_flush(struct file *filp, struct files_struct *id);
}
