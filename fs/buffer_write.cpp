/* Writing through buffer heads: the write-out of a dirty folio block by
 * block, and the preparation and commit of buffered writes, page faults
 * on shared mappings and truncation inside a block.
 *
 * A folio under write-out carries BH_Async_Write on each buffer sent; the
 * completion that clears the last one, under the first buffer's
 * b_uptodate_lock, ends the folio's write-back. No buffer reference is
 * held for the I/O: a folio under write-back keeps its buffers. */
#include <korvu/blkdev.h>
#include <korvu/buffer_head.h>
#include <korvu/bug.h>
#include <korvu/err.h>
#include <korvu/attr.h>
#include <korvu/fs.h>
#include <korvu/highmem.h>
#include <korvu/mm_fault.h>
#include <korvu/iomap.h>
#include <korvu/irqflags.h>
#include <korvu/mm.h>
#include <korvu/pagemap.h>
#include <korvu/printk.h>
#include <korvu/sched.h>
#include <korvu/string.h>
#include <korvu/writeback.h>

namespace {

/* The buffers of a folio being written, with no state when created here. */
struct buffer_head *folio_create_buffers(struct folio *folio, struct inode *inode, unsigned long b_state)
{
	BUG_ON(!folio_test_locked(folio));
	struct buffer_head *bh = folio_buffers(folio);
	if (!bh)
		bh = create_empty_buffers(folio, 1ul << inode->i_blkbits, b_state);
	return bh;
}

/* Puts the folio under write-back and sends the buffers marked for it. */
void submit_async_writes(struct inode *inode, struct folio *folio, struct buffer_head *head,
			 struct writeback_control *wbc, blk_opf_t write_flags)
{
	BUG_ON(folio_test_writeback(folio));
	__folio_start_writeback(folio, false);
	int nr_underway = 0;
	struct buffer_head *bh = head;
	do {
		/* The last completion may free the ring: read ahead first. */
		struct buffer_head *next = bh->b_this_page;
		if (buffer_async_write(bh)) {
			submit_bh_wbc(REQ_OP_WRITE | write_flags, bh, inode->i_write_hint, wbc);
			nr_underway++;
		}
		bh = next;
	} while (bh != head);
	folio_unlock(folio);
	/* Dirty, but its buffers were written by hand already. */
	if (nr_underway == 0)
		folio_end_writeback(folio);
}

/* Recovery after a block could not be mapped: what is mapped still goes
 * out, the rest loses its dirty state, and the mapping keeps the error. */
int write_full_folio_failed(struct inode *inode, struct folio *folio, struct buffer_head *head,
			    struct writeback_control *wbc, blk_opf_t write_flags, int err)
{
	struct buffer_head *bh = head;
	do {
		if (buffer_mapped(bh) && buffer_dirty(bh) && !buffer_delay(bh)) {
			lock_buffer(bh);
			clear_buffer_dirty(bh);
			mark_buffer_async_write(bh);
		} else {
			/* Attached to a dirty folio, it may have been dirtied. */
			clear_buffer_dirty(bh);
		}
		bh = bh->b_this_page;
	} while (bh != head);
	mapping_set_error(folio->mapping, err);
	submit_async_writes(inode, folio, head, wbc, write_flags);
	return err;
}

/* Maps one buffer from an extent that the file system described. */
int iomap_to_bh(struct inode *inode, sector_t block, struct buffer_head *bh, const struct iomap *iomap)
{
	loff_t offset = (loff_t)block << inode->i_blkbits;
	bh->b_bdev = iomap->bdev;
	/* The extent must reach this block, else the caller walked wrong. */
	if (offset >= iomap->offset + (loff_t)iomap->length)
		return -EIO;
	switch (iomap->type) {
	case IOMAP_HOLE:
		if (!buffer_uptodate(bh) || offset >= i_size_read(inode))
			set_buffer_new(bh);
		return 0;
	case IOMAP_DELALLOC:
		if (!buffer_uptodate(bh) || offset >= i_size_read(inode))
			set_buffer_new(bh);
		set_buffer_uptodate(bh);
		set_buffer_mapped(bh);
		set_buffer_delay(bh);
		return 0;
	case IOMAP_UNWRITTEN:
		set_buffer_new(bh);
		set_buffer_unwritten(bh);
		[[fallthrough]];
	case IOMAP_MAPPED:
		if ((iomap->flags & IOMAP_F_NEW) || offset >= i_size_read(inode)) {
			/* A device whose size shrank under the write. */
			if (S_ISBLK(inode->i_mode))
				return -EIO;
			set_buffer_new(bh);
		}
		bh->b_blocknr = (sector_t)((iomap->addr + (u64)(offset - iomap->offset)) >> inode->i_blkbits);
		set_buffer_mapped(bh);
		return 0;
	default:
		WARN_ON_ONCE(1);
		return -EIO;
	}
}

/* Raises a valid size that ends inside a block to the block's end. */
loff_t round_up_to_block(loff_t v, unsigned blocksize) { return (v | (loff_t)(blocksize - 1)) + 1; }

/* Writes len zeroes at pos through the mapping's own write steps. */
int write_zeroes(struct file *file, struct address_space *mapping, loff_t pos, unsigned len)
{
	const struct address_space_operations *aops = mapping->a_ops;
	struct folio *folio;
	void *fsdata = nullptr;
	int err = aops->write_begin(file, mapping, pos, len, &folio, &fsdata);
	if (err)
		return err;
	folio_zero_segment(folio, offset_in_folio(folio, pos), offset_in_folio(folio, pos) + len);
	err = aops->write_end(file, mapping, pos, len, len, folio, fsdata);
	if (err < 0)
		return err;
	BUG_ON((unsigned)err != len);
	return 0;
}

/* Zero-fills the file from the valid size *bytes up to pos through the
 * mapping's own write steps, a page at a time. */
int cont_expand_zero(struct file *file, struct address_space *mapping, loff_t pos, loff_t *bytes)
{
	struct inode *inode = mapping->host;
	const unsigned blocksize = 1u << inode->i_blkbits;
	pgoff_t index = (pgoff_t)(pos >> PAGE_SHIFT);
	unsigned offset = (unsigned)(pos & (PAGE_SIZE - 1));
	int err = 0;
	loff_t curpos;
	unsigned zerofrom;

	while (index > (pgoff_t)((curpos = *bytes) >> PAGE_SHIFT)) {
		zerofrom = (unsigned)(curpos & (PAGE_SIZE - 1));
		if (zerofrom & (blocksize - 1))
			*bytes = round_up_to_block(*bytes, blocksize);
		err = write_zeroes(file, mapping, curpos, (unsigned)PAGE_SIZE - zerofrom);
		if (err)
			return err;
		balance_dirty_pages_ratelimited(mapping);
		if (fatal_signal_pending(current))
			return -EINTR;
	}

	/* The page holding pos: zero from the valid size up to pos. */
	if (index == (pgoff_t)(curpos >> PAGE_SHIFT)) {
		zerofrom = (unsigned)(curpos & (PAGE_SIZE - 1));
		if (offset <= zerofrom)
			return 0;
		if (zerofrom & (blocksize - 1))
			*bytes = round_up_to_block(*bytes, blocksize);
		err = write_zeroes(file, mapping, curpos, offset - zerofrom);
	}
	return err;
}

} // namespace

extern "C" {

void mark_buffer_async_write(struct buffer_head *bh)
{
	bh->b_end_io = end_buffer_async_write;
	if (!buffer_async_write(bh))
		set_buffer_async_write(bh);
}

void end_buffer_async_write(struct buffer_head *bh, int uptodate)
{
	BUG_ON(!buffer_async_write(bh));
	struct folio *folio = bh->b_folio;
	if (uptodate) {
		set_buffer_uptodate(bh);
	} else {
		buffer_io_error(bh, ", lost async page write");
		mark_buffer_write_io_error(bh);
		clear_buffer_uptodate(bh);
	}
	struct buffer_head *first = folio_buffers(folio);
	unsigned long flags;
	spin_lock_irqsave(&first->b_uptodate_lock, flags);
	clear_buffer_async_write(bh);
	unlock_buffer(bh);
	for (struct buffer_head *tmp = bh->b_this_page; tmp != bh; tmp = tmp->b_this_page) {
		if (buffer_async_write(tmp)) {
			BUG_ON(!buffer_locked(tmp));
			spin_unlock_irqrestore(&first->b_uptodate_lock, flags);
			return;
		}
	}
	spin_unlock_irqrestore(&first->b_uptodate_lock, flags);
	folio_end_writeback(folio);
}

int __block_write_full_folio(struct inode *inode, struct folio *folio, get_block_t *get_block,
			     struct writeback_control *wbc)
{
	const blk_opf_t write_flags = wbc_to_write_flags(wbc);
	struct buffer_head *head = folio_create_buffers(folio, inode, (1ul << BH_Dirty) | (1ul << BH_Uptodate));
	const unsigned blocksize = (unsigned)head->b_size;
	sector_t block = (sector_t)folio_pos(folio) / blocksize;
	const sector_t last_block = (sector_t)(((u64)i_size_read(inode) - 1) / blocksize);
	struct buffer_head *bh = head;
	int err;

	/* Give every dirty buffer inside the file a disk block. */
	do {
		if (block > last_block) {
			/* Past the end: a truncation is under way. */
			clear_buffer_dirty(bh);
			set_buffer_uptodate(bh);
		} else if ((!buffer_mapped(bh) || buffer_delay(bh)) && buffer_dirty(bh)) {
			WARN_ON(bh->b_size != blocksize);
			err = get_block(inode, block, bh, 1);
			if (err)
				return write_full_folio_failed(inode, folio, head, wbc, write_flags, err);
			clear_buffer_delay(bh);
			if (buffer_new(bh)) {
				clear_buffer_new(bh);
				clean_bdev_aliases(bh->b_bdev, bh->b_blocknr, 1);
			}
		}
		bh = bh->b_this_page;
		block++;
	} while (bh != head);

	do {
		if (!buffer_mapped(bh))
			continue;
		/* Background write-out never waits for a buffer lock: the
		 * folio stays dirty for a later pass instead. */
		if (wbc->sync_mode != WB_SYNC_NONE) {
			lock_buffer(bh);
		} else if (!trylock_buffer(bh)) {
			folio_redirty_for_writepage(wbc, folio);
			continue;
		}
		if (test_clear_buffer_dirty(bh))
			mark_buffer_async_write(bh);
		else
			unlock_buffer(bh);
	} while ((bh = bh->b_this_page) != head);

	submit_async_writes(inode, folio, head, wbc, write_flags);
	return 0;
}

int block_write_full_folio(struct folio *folio, struct writeback_control *wbc, void *get_block)
{
	struct inode *const inode = folio->mapping->host;
	const loff_t i_size = i_size_read(inode);
	if (folio_pos(folio) + (loff_t)folio_size(folio) <= i_size)
		return __block_write_full_folio(inode, folio, reinterpret_cast<get_block_t *>(get_block), wbc);
	/* Wholly past the end: truncation owns its dirty state. */
	if (folio_pos(folio) >= i_size) {
		folio_unlock(folio);
		return 0;
	}
	/* Straddling the end: what lies past it must reach the disk as
	 * zeroes, whatever a mapping of the file wrote there. */
	folio_zero_segment(folio, offset_in_folio(folio, i_size), folio_size(folio));
	return __block_write_full_folio(inode, folio, reinterpret_cast<get_block_t *>(get_block), wbc);
}

void folio_zero_new_buffers(struct folio *folio, size_t from, size_t to)
{
	BUG_ON(!folio_test_locked(folio));
	struct buffer_head *head = folio_buffers(folio);
	if (!head)
		return;
	struct buffer_head *bh = head;
	size_t block_start = 0;
	do {
		size_t block_end = block_start + bh->b_size;
		if (buffer_new(bh) && block_end > from && block_start < to) {
			if (!folio_test_uptodate(folio)) {
				folio_zero_segment(folio, max(from, block_start), min(to, block_end));
				set_buffer_uptodate(bh);
			}
			clear_buffer_new(bh);
			mark_buffer_dirty(bh);
		}
		block_start = block_end;
		bh = bh->b_this_page;
	} while (bh != head);
}

int __block_write_begin_int(struct folio *folio, loff_t pos, unsigned len, get_block_t *get_block,
			    const struct iomap *iomap)
{
	const size_t from = offset_in_folio(folio, pos);
	const size_t to = from + len;
	struct inode *inode = folio->mapping->host;
	BUG_ON(!folio_test_locked(folio));
	BUG_ON(to > folio_size(folio));
	BUG_ON(from > to);

	struct buffer_head *head = folio_create_buffers(folio, inode, 0);
	const unsigned blocksize = (unsigned)head->b_size;
	sector_t block = (sector_t)folio_pos(folio) >> inode->i_blkbits;
	struct buffer_head *wait[2], **wait_bh = wait;
	struct buffer_head *bh = head;
	size_t block_start = 0, block_end;
	int err = 0;

	for (; bh != head || !block_start; block++, block_start = block_end, bh = bh->b_this_page) {
		block_end = block_start + blocksize;
		if (block_end <= from || block_start >= to) {
			if (folio_test_uptodate(folio) && !buffer_uptodate(bh))
				set_buffer_uptodate(bh);
			continue;
		}
		if (buffer_new(bh))
			clear_buffer_new(bh);
		if (!buffer_mapped(bh)) {
			WARN_ON(bh->b_size != blocksize);
			err = get_block ? get_block(inode, block, bh, 1) : iomap_to_bh(inode, block, bh, iomap);
			if (err)
				break;
			if (buffer_new(bh)) {
				clean_bdev_aliases(bh->b_bdev, bh->b_blocknr, 1);
				if (folio_test_uptodate(folio)) {
					clear_buffer_new(bh);
					set_buffer_uptodate(bh);
					mark_buffer_dirty(bh);
					continue;
				}
				/* A fresh block holds garbage: what the write
				 * leaves of it reads as zeroes. */
				if (block_end > to)
					folio_zero_segment(folio, to, block_end);
				if (block_start < from)
					folio_zero_segment(folio, block_start, from);
				continue;
			}
		}
		if (folio_test_uptodate(folio)) {
			if (!buffer_uptodate(bh))
				set_buffer_uptodate(bh);
			continue;
		}
		if (!buffer_uptodate(bh) && !buffer_delay(bh) && !buffer_unwritten(bh) &&
		    (block_start < from || block_end > to)) {
			if (!bh_uptodate_or_lock(bh)) {
				__bh_read(bh, 0, false);
				*wait_bh++ = bh;
			}
		}
	}
	/* Both partial blocks were started before either is waited for. */
	while (wait_bh > wait) {
		wait_on_buffer(*--wait_bh);
		if (!buffer_uptodate(*wait_bh))
			err = -EIO;
	}
	if (unlikely(err))
		folio_zero_new_buffers(folio, from, to);
	return err;
}

int __block_write_begin(struct folio *folio, loff_t pos, unsigned len, get_block_t *get_block)
{
	return __block_write_begin_int(folio, pos, len, get_block, nullptr);
}

int block_write_begin(struct address_space *mapping, loff_t pos, unsigned len, struct folio **foliop,
		      get_block_t *get_block)
{
	pgoff_t index = (pgoff_t)(pos >> PAGE_SHIFT);
	struct folio *folio = __filemap_get_folio(mapping, index, FGP_WRITE_BEGIN, mapping_gfp_mask(mapping));
	if (IS_ERR(folio))
		return (int)PTR_ERR(folio);
	int status = __block_write_begin_int(folio, pos, len, get_block, nullptr);
	if (unlikely(status)) {
		folio_unlock(folio);
		folio_put(folio);
		folio = nullptr;
	}
	*foliop = folio;
	return status;
}

void __block_commit_write(struct folio *folio, size_t from, size_t to)
{
	struct buffer_head *head = folio_buffers(folio);
	if (!head)
		return;
	const size_t blocksize = head->b_size;
	bool partial = false;
	size_t block_start = 0;
	struct buffer_head *bh = head;
	do {
		size_t block_end = block_start + blocksize;
		if (block_end <= from || block_start >= to) {
			if (!buffer_uptodate(bh))
				partial = true;
		} else {
			set_buffer_uptodate(bh);
			mark_buffer_dirty(bh);
		}
		if (buffer_new(bh))
			clear_buffer_new(bh);
		block_start = block_end;
		bh = bh->b_this_page;
	} while (bh != head);
	/* Every block valid: later reads need not go to the disk, even after
	 * a write that covered only part of the folio. */
	if (!partial)
		folio_mark_uptodate(folio);
}

int block_commit_write(struct page *page, unsigned from, unsigned to)
{
	__block_commit_write(page_folio(page), from, to);
	return 0;
}

int block_write_end(struct file *file, struct address_space *mapping, loff_t pos, unsigned len, unsigned copied,
		    struct folio *folio, void *fsdata)
{
	const size_t start = offset_in_folio(folio, pos);
	if (unlikely(copied < len)) {
		/* A short copy into a folio that is not valid throughout
		 * would leave garbage between the copied bytes and the
		 * blocks read around them: take nothing, let the writer
		 * come back with a smaller piece. */
		if (!folio_test_uptodate(folio))
			copied = 0;
		folio_zero_new_buffers(folio, start + copied, start + len);
	}
	__block_commit_write(folio, start, start + copied);
	return (int)copied;
}

int generic_write_end(struct file *file, struct address_space *mapping, loff_t pos, unsigned len,
		      unsigned copied, struct folio *folio, void *fsdata)
{
	struct inode *inode = mapping->host;
	const loff_t old_size = inode->i_size;
	bool i_size_changed = false;
	copied = (unsigned)block_write_end(file, mapping, pos, len, copied, folio, fsdata);
	/* Under the folio lock, so that write-back of this folio sees the
	 * size that covers what was just copied. */
	if (pos + copied > inode->i_size) {
		i_size_write(inode, pos + copied);
		i_size_changed = true;
	}
	folio_unlock(folio);
	folio_put(folio);
	if (old_size < pos)
		pagecache_isize_extended(inode, old_size, pos);
	/* Outside the folio lock: dirtying the inode may start its write. */
	if (i_size_changed)
		mark_inode_dirty(inode);
	return (int)copied;
}

int cont_write_begin(struct file *file, struct address_space *mapping, loff_t pos, unsigned len,
		     struct folio **foliop, void **fsdata, get_block_t *get_block, loff_t *bytes)
{
	struct inode *inode = mapping->host;
	const unsigned blocksize = 1u << inode->i_blkbits;
	int err = cont_expand_zero(file, mapping, pos, bytes);
	if (err)
		return err;
	if (pos + (loff_t)len > *bytes && (*bytes & (PAGE_SIZE - 1) & (blocksize - 1)))
		*bytes = round_up_to_block(*bytes, blocksize);
	return block_write_begin(mapping, pos, len, foliop, get_block);
}

int generic_cont_expand_simple(struct inode *inode, loff_t size)
{
	struct address_space *mapping = inode->i_mapping;
	const struct address_space_operations *aops = mapping->a_ops;
	struct folio *folio;
	void *fsdata = nullptr;
	int err = inode_newsize_ok(inode, size);
	if (err)
		return err;
	err = aops->write_begin(nullptr, mapping, size, 0, &folio, &fsdata);
	if (err)
		return err;
	err = aops->write_end(nullptr, mapping, size, 0, 0, folio, fsdata);
	BUG_ON(err > 0);
	return err < 0 ? err : 0;
}

int block_page_mkwrite(struct vm_area_struct *vma, struct vm_fault *vmf, get_block_t *get_block)
{
	struct folio *folio = page_folio(vmf->page);
	struct inode *inode = file_inode(vma->vm_file);
	folio_lock(folio);
	const loff_t size = i_size_read(inode);
	if (folio->mapping != inode->i_mapping || folio_pos(folio) >= size) {
		/* Truncated while the fault was on its way. */
		folio_unlock(folio);
		return -EFAULT;
	}
	size_t end = folio_size(folio);
	if (folio_pos(folio) + (loff_t)end > size)
		end = (size_t)(size - folio_pos(folio));
	int ret = __block_write_begin_int(folio, 0, (unsigned)end, get_block, nullptr);
	if (unlikely(ret)) {
		folio_unlock(folio);
		return ret;
	}
	__block_commit_write(folio, 0, end);
	folio_mark_dirty(folio);
	folio_wait_stable(folio);
	return 0;
}

int block_truncate_page(struct address_space *mapping, loff_t from, get_block_t *get_block)
{
	struct inode *inode = mapping->host;
	const unsigned blocksize = 1u << inode->i_blkbits;
	const size_t offset = (size_t)from & (blocksize - 1);
	if (!offset)
		return 0;
	const size_t length = blocksize - offset;
	sector_t iblock = (sector_t)from >> inode->i_blkbits;
	struct folio *folio = __filemap_get_folio(mapping, (pgoff_t)(from >> PAGE_SHIFT),
						  FGP_LOCK_FOLIO | FGP_MARK_ACCESSED | FGP_CREATE,
						  mapping_gfp_mask(mapping));
	if (IS_ERR(folio))
		return (int)PTR_ERR(folio);
	struct buffer_head *bh = folio_create_buffers(folio, inode, 0);
	/* Walk to the buffer that holds from. */
	const size_t pos_in_folio = offset_in_folio(folio, from);
	iblock = (sector_t)folio_pos(folio) >> inode->i_blkbits;
	for (size_t pos = blocksize; pos <= pos_in_folio; pos += blocksize) {
		bh = bh->b_this_page;
		iblock++;
	}
	int err = 0;
	if (!buffer_mapped(bh)) {
		WARN_ON(bh->b_size != blocksize);
		err = get_block(inode, iblock, bh, 0);
		/* A hole has nothing to zero. */
		if (err || !buffer_mapped(bh))
			goto unlock;
	}
	if (folio_test_uptodate(folio))
		set_buffer_uptodate(bh);
	if (!buffer_uptodate(bh) && !buffer_delay(bh) && !buffer_unwritten(bh)) {
		lock_buffer(bh);
		if (__bh_read(bh, 0, true) < 0) {
			err = -EIO;
			goto unlock;
		}
	}
	folio_zero_segment(folio, pos_in_folio, pos_in_folio + length);
	mark_buffer_dirty(bh);
unlock:
	folio_unlock(folio);
	folio_put(folio);
	return err;
}

} // extern "C"
