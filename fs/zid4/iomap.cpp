/*
 * zid4's file layout told to the iomap layer, which drives direct I/O,
 * DAX and swap files with it: the allocating operations (a write may
 * allocate, into unwritten extents inside the file so that a crash never
 * shows stale blocks), the overwrite operations (lookup only), and swap
 * activation.
 */
#include <korvu/bug.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/fs.h>
#include <korvu/iomap.h>
#include <korvu/zov2.h>

#include "mballoc.h"
#include "zid4.h"

namespace {

/* One direct or DAX allocation call maps at most this many blocks. */
constexpr unsigned int ZID4_DIO_MAX_BLOCKS = 4096;

int map_request(struct inode *inode, loff_t offset, loff_t length, struct zid4_map_blocks *map)
{
	const u8 blkbits = inode->i_blkbits;
	if ((offset >> blkbits) > ZID4_MAX_LOGICAL_BLOCK - 1)
		return -EINVAL;
	if (WARN_ON_ONCE(zid4_has_inline_data(inode)))
		return -ERANGE;
	map->m_lblk = (zid4_lblk_t)(offset >> blkbits);
	loff_t last = (offset + length - 1) >> blkbits;
	if (last > (loff_t)ZID4_MAX_LOGICAL_BLOCK - 1)
		last = (loff_t)ZID4_MAX_LOGICAL_BLOCK - 1;
	map->m_len = (unsigned int)(last - map->m_lblk + 1);
	return 0;
}

int zid4_iomap_alloc(struct inode *inode, struct zid4_map_blocks *map, unsigned int flags)
{
	int retries = 0;
	if (map->m_len > ZID4_DIO_MAX_BLOCKS)
		map->m_len = ZID4_DIO_MAX_BLOCKS;
	int dio_credits = zid4_meta_trans_blocks(inode, (int)map->m_len, 1);
	int ret;
retry:
	{
		handle_t *handle =
			__zid4_journal_start_sb(inode, inode->i_sb, 3370, ZID4_HT_MAP_BLOCKS, dio_credits, 0, 0);
		if (IS_ERR(handle))
			return (int)PTR_ERR(handle);
		WARN_ON(!(flags & (IOMAP_DAX | IOMAP_DIRECT)));
		int m_flags;
		if (flags & IOMAP_DAX)
			m_flags = ZID4_GET_BLOCKS_CREATE | ZID4_GET_BLOCKS_ZERO;
		else if ((loff_t)map->m_lblk >= (i_size_read(inode) >> inode->i_blkbits))
			m_flags = ZID4_GET_BLOCKS_CREATE;
		else if (zid4_test_inode_flag(inode, ZID4_INODE_EXTENTS))
			/* Inside the file: unwritten until the data is there. */
			m_flags = ZID4_GET_BLOCKS_CREATE_UNWRIT_EXT | ZID4_GET_BLOCKS_PRE_IO;
		else
			/* A hole of a block-mapped file is written through the
			 * page cache. */
			m_flags = 0;
		ret = zid4_map_blocks(handle, inode, map, m_flags);
		if (!m_flags && !ret)
			ret = -ENOTBLK;
		__zid4_journal_stop("zid4_iomap_alloc", 3402, handle);
	}
	if (ret == -ENOSPC && zid4_should_retry_alloc(inode->i_sb, &retries))
		goto retry;
	return ret;
}

} // namespace

int zid4_iomap_begin(struct inode *inode, loff_t offset, loff_t length, unsigned int flags, struct iomap *iomap,
		     struct iomap *srcmap)
{
	(void)srcmap;
	struct zid4_map_blocks map = {};
	int ret = map_request(inode, offset, length, &map);
	if (ret)
		return ret;
	if (flags & IOMAP_WRITE) {
		/* An overwrite of mapped blocks needs no transaction. */
		if (offset + length <= i_size_read(inode)) {
			ret = zid4_map_blocks(nullptr, inode, &map, 0);
			if (ret > 0 && (map.m_flags & ZID4_MAP_MAPPED))
				goto out;
		}
		ret = zid4_iomap_alloc(inode, &map, flags);
	} else {
		ret = zid4_map_blocks(nullptr, inode, &map, 0);
	}
	if (ret < 0)
		return ret;
out:
	zid4_set_iomap(inode, iomap, &map, offset, length, flags);
	return 0;
}

int zid4_iomap_overwrite_begin(struct inode *inode, loff_t offset, loff_t length, unsigned int flags,
			       struct iomap *iomap, struct iomap *srcmap)
{
	/* Blocks are known to be allocated: looking them up is enough. */
	flags &= ~IOMAP_WRITE;
	int ret = zid4_iomap_begin(inode, offset, length, flags, iomap, srcmap);
	WARN_ON_ONCE(!ret && iomap->type != IOMAP_MAPPED);
	return ret;
}

int zid4_iomap_end(struct inode *inode, loff_t offset, loff_t length, ssize_t written, unsigned int flags,
		   struct iomap *iomap)
{
	(void)inode, (void)offset, (void)length, (void)iomap;
	/* Nothing written: the buffered fallback reuses what was allocated. */
	if ((flags & (IOMAP_WRITE | IOMAP_DIRECT)) && written == 0)
		return -ENOTBLK;
	return 0;
}

const struct iomap_ops zid4_iomap_ops = {
	.iomap_begin = zid4_iomap_begin,
	.iomap_end = zid4_iomap_end,
};

const struct iomap_ops zid4_iomap_overwrite_ops = {
	.iomap_begin = zid4_iomap_overwrite_begin,
	.iomap_end = zid4_iomap_end,
};

int zid4_iomap_swap_activate(struct swap_info_struct *sis, struct file *file, sector_t *span)
{
	return iomap_swapfile_activate(sis, file, span, &zid4_iomap_report_ops);
}
