/* Services the inode cache calls in neighbouring subsystems: write-back,
 * the page cache, file locks, ACLs, character devices and security (their
 * owners' headers, included here). */
#pragma once

#include <korvu/fs.h>
#include <korvu/mm_types.h>
#include <korvu/writeback.h>
#include <korvu/blkdev.h>
#include <korvu/buffer_head.h>
#include <korvu/filelock.h>
#include <korvu/fs_super.h>
#include <korvu/posix_acl.h>
#include <korvu/security.h>
#include <korvu/swap.h>

struct posix_acl;

extern "C" {
extern const struct file_operations def_chr_fops;

void inode_detach_wb(struct inode *inode);
void truncate_inode_pages_final(struct address_space *mapping);
unsigned long invalidate_mapping_pages(struct address_space *mapping, pgoff_t start, pgoff_t end);
void cd_forget(struct inode *inode);
bool inode_maybe_inc_iversion(struct inode *inode, bool force);
}


static inline bool is_uncached_acl(struct posix_acl *acl) { return (unsigned long)acl & 1; }

static inline bool mapping_empty(struct address_space *mapping) { return xa_empty(&mapping->i_pages); }

static inline void inode_dec_link_count(struct inode *inode)
{
	drop_nlink(inode);
	mark_inode_dirty(inode);
}

const struct inodes_stat_t *inodes_state_snapshot(void);
