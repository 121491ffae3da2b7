/* ramfs: files, directories and links that live only in the page cache
 * and the dentry cache. Nothing is written back and nothing is reclaimed;
 * an instance's content is gone when it is unmounted. */
#pragma once

#include <korvu/fs.h>

struct fs_context;
struct fs_parameter;
struct fs_parameter_spec;
struct seq_file;

#define RAMFS_MAGIC 0x858458f6

/* Per-superblock information. */
struct ramfs_fs_info {
	umode_t mode; /* permission bits of the root directory */
};

extern "C" {
extern const struct fs_parameter_spec ramfs_fs_parameters[];
extern const struct file_operations ramfs_file_operations;
extern const struct inode_operations ramfs_file_inode_operations;
extern const struct inode_operations ramfs_dir_inode_operations;

struct inode *ramfs_get_inode(struct super_block *sb, const struct inode *dir, umode_t mode, dev_t dev);
int ramfs_mknod(struct mnt_idmap *idmap, struct inode *dir, struct dentry *dentry, umode_t mode, dev_t dev);
int ramfs_create(struct mnt_idmap *idmap, struct inode *dir, struct dentry *dentry, umode_t mode, bool excl);
int ramfs_mkdir(struct mnt_idmap *idmap, struct inode *dir, struct dentry *dentry, umode_t mode);
int ramfs_symlink(struct mnt_idmap *idmap, struct inode *dir, struct dentry *dentry, const char *symname);
int ramfs_tmpfile(struct mnt_idmap *idmap, struct inode *dir, struct file *file, umode_t mode);
int ramfs_tmpfile(struct mnt_idmap *idmap, struct inode *dir, struct file *file, umode_t mode);
unsigned long ramfs_mmu_get_unmapped_area(struct file *file, unsigned long addr, unsigned long len,
					  unsigned long pgoff, unsigned long flags);
int ramfs_init_fs_context(struct fs_context *fc);
int ramfs_parse_param(struct fs_context *fc, struct fs_parameter *param);
int ramfs_get_tree(struct fs_context *fc);
int ramfs_show_options(struct seq_file *m, struct dentry *root);
void ramfs_kill_sb(struct super_block *sb);
int init_ramfs_fs(void);
}
