/* Buffers of a file's own blocks (directory, symlink and attribute-value
 * blocks): one logical block mapped, its device buffer found or made, and
 * read when the caller needs the contents. */
#include <korvu/buffer_head.h>
#include <korvu/bug.h>
#include <korvu/err.h>
#include <korvu/fs.h>
#include <korvu/pagemap.h>
#include <korvu/printk.h>
#include <korvu/zov2.h>

#include "zid4.h"

/* A broken caller is a bug: say which condition failed, then stop. */
#define ZID4_GETBLK_ASSERT(cond, line)                                                                          \
	do {                                                                                                   \
		if (!(cond)) {                                                                                 \
			printk(KERN_EMERG "Assertion failure in %s() at %s:%d: '%s'\n", "zid4_getblk",        \
			       "fs/zid4/inode", line, #cond);                                                  \
			BUG();                                                                                 \
		}                                                                                              \
	} while (0)

struct buffer_head *zid4_getblk(struct zov2_journal_handle *handle, struct inode *inode, zid4_lblk_t block,
				int map_flags)
{
	struct super_block *sb = inode->i_sb;
	const bool create = map_flags & ZID4_GET_BLOCKS_CREATE;
	const bool nowait = map_flags & ZID4_GET_BLOCKS_CACHED_ONLY;
	ZID4_GETBLK_ASSERT((ZID4_SB(inode->i_sb)->s_mount_state & ZID4_FC_REPLAY) || handle != NULL || create == 0,
			   847);
	ZID4_GETBLK_ASSERT(create == 0 || !nowait, 849);

	struct zid4_map_blocks map = {};
	map.m_lblk = block;
	map.m_len = 1;
	int err = zid4_map_blocks(handle, inode, &map, map_flags);
	if (err == 0)
		return create ? (struct buffer_head *)ERR_PTR(-ENOSPC) : nullptr;
	if (err < 0)
		return (struct buffer_head *)ERR_PTR(err);

	if (nowait)
		return __find_get_block(sb->s_bdev, map.m_pblk, (unsigned int)sb->s_blocksize);

	gfp_t gfp = mapping_gfp_constraint(sb->s_bdev->bd_mapping, ~__GFP_FS) | __GFP_MOVABLE | __GFP_NOFAIL;
	struct buffer_head *bh = bdev_getblk(sb->s_bdev, map.m_pblk, (unsigned int)sb->s_blocksize, gfp);
	if (!bh)
		return (struct buffer_head *)ERR_PTR(-ENOMEM);
	if (map.m_flags & ZID4_MAP_NEW) {
		ZID4_GETBLK_ASSERT(create != 0, 867);
		ZID4_GETBLK_ASSERT((ZID4_SB(inode->i_sb)->s_mount_state & ZID4_FC_REPLAY) || (handle != NULL), 868);
		/* A block just allocated holds whatever was there before: it
		 * is handed out zeroed, under the journal from the start. */
		lock_buffer(bh);
		err = __zid4_journal_get_create_access("zid4_getblk", 880, handle, sb, bh, ZID4_JTR_NONE);
		if (err) {
			unlock_buffer(bh);
			brelse(bh);
			return (struct buffer_head *)ERR_PTR(err);
		}
		if (!buffer_uptodate(bh)) {
			memset(bh->b_data, 0, sb->s_blocksize);
			set_buffer_uptodate(bh);
		}
		unlock_buffer(bh);
		err = __zid4_handle_dirty_metadata("zid4_getblk", 892, handle, inode, bh);
		if (err) {
			brelse(bh);
			return (struct buffer_head *)ERR_PTR(err);
		}
	}
	return bh;
}

/* Data kept in memory after a failed write is newer than the disk's. */
static bool zid4_buffer_current(struct buffer_head *bh)
{
	if (buffer_write_io_error(bh))
		set_buffer_uptodate(bh);
	return buffer_uptodate(bh);
}

struct buffer_head *zid4_bread(struct zov2_journal_handle *handle, struct inode *inode, zid4_lblk_t block, int map_flags)
{
	struct buffer_head *bh = zid4_getblk(handle, inode, block, map_flags);
	if (IS_ERR_OR_NULL(bh) || zid4_buffer_current(bh))
		return bh;
	int err = zid4_read_bh_lock(bh, REQ_META | REQ_PRIO, true);
	if (err) {
		put_bh(bh);
		return (struct buffer_head *)ERR_PTR(err);
	}
	return bh;
}

int zid4_bread_batch(struct inode *inode, zid4_lblk_t block, int bh_count, bool wait, struct buffer_head **bhs)
{
	for (int i = 0; i < bh_count; i++) {
		bhs[i] = zid4_getblk(nullptr, inode, block + (zid4_lblk_t)i, 0);
		if (IS_ERR(bhs[i])) {
			int err = (int)PTR_ERR(bhs[i]);
			for (int j = 0; j < i; j++) {
				brelse(bhs[j]);
				bhs[j] = nullptr;
			}
			return err;
		}
	}
	/* Every read is started before any is waited for. */
	for (int i = 0; i < bh_count; i++)
		if (bhs[i] && !zid4_buffer_current(bhs[i]))
			zid4_read_bh_lock(bhs[i], REQ_META | REQ_PRIO, false);
	if (!wait)
		return 0;
	bool failed = false;
	for (int i = 0; i < bh_count; i++) {
		if (!bhs[i])
			continue;
		wait_on_buffer(bhs[i]);
		if (!buffer_uptodate(bhs[i]))
			failed = true;
	}
	if (!failed)
		return 0;
	for (int i = 0; i < bh_count; i++) {
		brelse(bhs[i]);
		bhs[i] = nullptr;
	}
	return -EIO;
}
