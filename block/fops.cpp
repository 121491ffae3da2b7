/* The page cache of a block device: file block n is device block n, read
 * through buffer heads. */
#include <korvu/blkdev.h>
#include <korvu/buffer_head.h>
#include <korvu/fs.h>

namespace {

/* One to one: never allocates, never fails. */
int blkdev_get_block(struct inode *inode, sector_t iblock, struct buffer_head *bh, int create)
{
	bh->b_bdev = I_BDEV(inode);
	bh->b_blocknr = iblock;
	set_buffer_mapped(bh);
	return 0;
}

int blkdev_read_folio(struct file *file, struct folio *folio) { return block_read_full_folio(folio, blkdev_get_block); }

} // namespace

extern "C" {

/* Until buffer-head write-out and iomap writes: the cache is filled by
 * reads only; nothing here writes a dirty folio back. */
const struct address_space_operations def_blk_aops = {
	.read_folio = blkdev_read_folio,
	.dirty_folio = block_dirty_folio,
	.invalidate_folio = block_invalidate_folio,
	.is_dirty_writeback = buffer_check_dirty_writeback,
};

} // extern "C"
