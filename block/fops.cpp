/* The page cache of a block device: file block n is device block n, read
 * and written back through buffer heads; buffered writes map the whole
 * device as one extent for iomap, which hands the blocks to buffer heads. */
#include <korvu/blkdev.h>
#include <korvu/buffer_head.h>
#include <korvu/fs.h>
#include <korvu/iomap.h>
#include <korvu/mpage.h>
#include <korvu/pagemap.h>
#include <korvu/writeback.h>

namespace {

/* One to one: never allocates, never fails. */
int blkdev_get_block(struct inode *inode, sector_t iblock, struct buffer_head *bh, int create)
{
	bh->b_bdev = I_BDEV(inode);
	bh->b_blocknr = iblock;
	set_buffer_mapped(bh);
	return 0;
}

int blkdev_iomap_begin(struct inode *inode, loff_t offset, loff_t length, unsigned flags, struct iomap *iomap,
		       struct iomap *srcmap)
{
	struct block_device *bdev = I_BDEV(inode);
	const loff_t isize = i_size_read(inode);
	if (offset >= isize)
		return -EIO;
	iomap->bdev = bdev;
	iomap->offset = offset & ~(loff_t)(bdev_logical_block_size(bdev) - 1);
	iomap->type = IOMAP_MAPPED;
	iomap->addr = (u64)iomap->offset;
	iomap->length = (u64)(isize - iomap->offset);
	iomap->flags |= IOMAP_F_BUFFER_HEAD;
	return 0;
}

int blkdev_read_folio(struct file *file, struct folio *folio) { return block_read_full_folio(folio, blkdev_get_block); }

void blkdev_readahead(struct readahead_control *rac) { mpage_readahead(rac, blkdev_get_block); }

int blkdev_writepages(struct address_space *mapping, struct writeback_control *wbc)
{
	struct blk_plug plug;
	blk_start_plug(&plug);
	int err = write_cache_pages(mapping, wbc, block_write_full_folio, reinterpret_cast<void *>(blkdev_get_block));
	blk_finish_plug(&plug);
	return err;
}

int blkdev_write_begin(struct file *file, struct address_space *mapping, loff_t pos, unsigned len,
		       struct folio **foliop, void **fsdata)
{
	return block_write_begin(mapping, pos, len, foliop, blkdev_get_block);
}

int blkdev_write_end(struct file *file, struct address_space *mapping, loff_t pos, unsigned len, unsigned copied,
		     struct folio *folio, void *fsdata)
{
	int ret = block_write_end(file, mapping, pos, len, copied, folio, fsdata);
	folio_unlock(folio);
	folio_put(folio);
	return ret;
}

} // namespace

extern "C" {

const struct iomap_ops blkdev_iomap_ops = {
	.iomap_begin = blkdev_iomap_begin,
};

const struct address_space_operations def_blk_aops = {
	.read_folio = blkdev_read_folio,
	.writepages = blkdev_writepages,
	.dirty_folio = block_dirty_folio,
	.readahead = blkdev_readahead,
	.write_begin = blkdev_write_begin,
	.write_end = blkdev_write_end,
	.invalidate_folio = block_invalidate_folio,
	.is_dirty_writeback = buffer_check_dirty_writeback,
};

} // extern "C"
