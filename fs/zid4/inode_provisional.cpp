/* Until zid4's data paths: the ordered-data write of an inode at commit is
 * the mapping's own integrity write-back of the inode's dirty range; it
 * allocates nothing itself, as zid4's own writer will not at commit. */
#include <korvu/buffer_head.h>
#include <korvu/err.h>
#include <korvu/fs.h>
#include <korvu/pagemap.h>
#include <korvu/writeback.h>
#include <korvu/zov2.h>

#include "zid4.h"

int zid4_normal_submit_inode_data_buffers(struct zov2_inode *jinode)
{
	return __filemap_fdatawrite_range(jinode->i_vfs_inode->i_mapping, jinode->i_dirty_start, jinode->i_dirty_end,
					  WB_SYNC_ALL);
}

/* Until zid4's block mapping: a file's metadata blocks are read through
 * its extent tree without creating anything; block-mapped files and
 * requests to allocate are refused with -EIO. An unwritten extent reads as
 * a hole, as it holds no data. */
struct buffer_head *zid4_bread(struct zov2_journal_handle *handle, struct inode *inode, zid4_lblk_t block, int map_flags)
{
	if (map_flags || !zid4_test_inode_flag(inode, ZID4_INODE_EXTENTS))
		return (struct buffer_head *)ERR_PTR(-EIO);
	struct zid4_ext_path *path = zid4_find_extent(inode, block, nullptr, 0);
	if (IS_ERR(path))
		return (struct buffer_head *)path;
	struct zid4_extent *ex = path[path->p_depth].p_ext;
	zid4_fsblk_t pblk = 0;
	if (ex && !zid4_ext_is_unwritten(ex) && block >= le32_to_cpu(ex->ee_block) &&
	    block - le32_to_cpu(ex->ee_block) < (zid4_lblk_t)zid4_ext_get_actual_len(ex))
		pblk = zid4_ext_pblock(ex) + (block - le32_to_cpu(ex->ee_block));
	zid4_free_ext_path(path);
	if (!pblk)
		return nullptr;
	struct buffer_head *bh =
		bdev_getblk(inode->i_sb->s_bdev, pblk, (unsigned int)inode->i_sb->s_blocksize, GFP_NOFS | __GFP_MOVABLE);
	if (!bh)
		return (struct buffer_head *)ERR_PTR(-ENOMEM);
	if (buffer_write_io_error(bh))
		set_buffer_uptodate(bh);
	if (!bh_uptodate_or_lock(bh)) {
		int err = zid4_read_bh(bh, REQ_META | REQ_PRIO, nullptr, false);
		if (err) {
			put_bh(bh);
			return (struct buffer_head *)ERR_PTR(err);
		}
	}
	return bh;
}

/* Until zid4's block mapping: a batch is read block by block through
 * zid4_bread, so it is complete (or failed) on return whatever `wait` says. */
int zid4_bread_batch(struct inode *inode, zid4_lblk_t block, int bh_count, bool wait, struct buffer_head **bhs)
{
	for (int i = 0; i < bh_count; i++) {
		bhs[i] = zid4_bread(nullptr, inode, block + (zid4_lblk_t)i, 0);
		if (IS_ERR(bhs[i])) {
			int err = (int)PTR_ERR(bhs[i]);
			bh_count = i;
			for (i = 0; i < bh_count; i++) {
				brelse(bhs[i]);
				bhs[i] = nullptr;
			}
			return err;
		}
	}
	return 0;
}
