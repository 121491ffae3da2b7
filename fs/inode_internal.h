/* Services the inode cache calls in neighbouring subsystems: write-back,
 * the page cache, file locks, ACLs, character devices and security. Those
 * not built yet have stand-ins in fs/inode_provisional.cpp. */
#pragma once

#include <korvu/fs.h>
#include <korvu/mm_types.h>
#include <korvu/writeback.h>

struct posix_acl;

extern "C" {
extern const struct file_operations def_chr_fops;
extern const struct file_operations def_blk_fops;

void inode_detach_wb(struct inode *inode);
void truncate_inode_pages_final(struct address_space *mapping);
unsigned long invalidate_mapping_pages(struct address_space *mapping, pgoff_t start, pgoff_t end);
int inode_has_buffers(struct inode *inode);
int remove_inode_buffers(struct inode *inode);
void locks_free_lock_context(struct inode *inode);
void posix_acl_release(struct posix_acl *acl);
void cd_forget(struct inode *inode);
bool current_is_kswapd(void);
int security_inode_alloc(struct inode *inode, gfp_t gfp);
void security_inode_free(struct inode *inode);
void security_d_instantiate(struct dentry *dentry, struct inode *inode);
bool inode_maybe_inc_iversion(struct inode *inode, bool force);
bool sb_start_write_trylock(struct super_block *sb);
void sb_end_write(struct super_block *sb);
}


static inline bool is_uncached_acl(struct posix_acl *acl) { return (unsigned long)acl & 1; }

static inline bool mapping_empty(struct address_space *mapping) { return xa_empty(&mapping->i_pages); }

static inline void inode_dec_link_count(struct inode *inode)
{
	drop_nlink(inode);
	mark_inode_dirty(inode);
}

const struct inodes_stat_t *inodes_state_snapshot(void);
