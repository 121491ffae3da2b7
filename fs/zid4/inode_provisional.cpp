/* Until zid4's data paths: the ordered-data write of an inode at commit is
 * the mapping's own integrity write-back of the inode's dirty range; it
 * allocates nothing itself, as zid4's own writer will not at commit. */
#include <korvu/buffer_head.h>
#include <korvu/err.h>
#include <korvu/fs.h>
#include <korvu/iomap.h>
#include <korvu/pagemap.h>
#include <korvu/writeback.h>
#include <korvu/zov2.h>

#include "zid4.h"

int zid4_normal_submit_inode_data_buffers(struct zov2_inode *jinode)
{
	return __filemap_fdatawrite_range(jinode->i_vfs_inode->i_mapping, jinode->i_dirty_start, jinode->i_dirty_end,
					  WB_SYNC_ALL);
}

/* Until zid4's truncation: no blocks past i_size are freed; a caller is
 * told so rather than left with blocks it believes gone. */
int zid4_truncate(struct inode *inode)
{
	(void)inode;
	return -EOPNOTSUPP;
}

