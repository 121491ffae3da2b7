/* iomap write-back: the dirty blocks of each folio are mapped by the file
 * system and packed into I/O completion records (ioends), one bio each,
 * across folios while they stay contiguous in the file and on the disk
 * and of one mapping kind.
 *
 * A multi-block folio under write-back counts its bytes in flight in
 * write_bytes_pending, plus one while its blocks are still being added:
 * whoever brings the count to 0 (the last completion, or the submitter
 * dropping its bias) ends the folio's write-back, exactly once. */
#include <korvu/bio.h>
#include <korvu/bitmap.h>
#include <korvu/blkdev.h>
#include <korvu/bug.h>
#include <korvu/find.h>
#include <korvu/fs.h>
#include <korvu/highmem.h>
#include <korvu/fs_super.h>
#include <korvu/init.h>
#include <korvu/iomap.h>
#include <korvu/list.h>
#include <korvu/mm.h>
#include <korvu/pagemap.h>
#include <korvu/printk.h>
#include <korvu/ratelimit.h>
#include <korvu/sched.h>
#include <korvu/string.h>
#include <korvu/writeback.h>

#include "iomap_internal.h"

namespace {

/* Folios one ioend may carry; completion yields after eight times that. */
constexpr u32 IOEND_BATCH_SIZE = 4096;

void iomap_finish_folio_write(struct inode *inode, struct folio *folio, size_t len)
{
	auto *ifs = iomap_folio_state_of(folio);
	WARN_ON_ONCE(i_blocks_per_folio(inode, folio) > 1 && !ifs);
	WARN_ON_ONCE(ifs && atomic_read(&ifs->write_bytes_pending) <= 0);
	if (!ifs || atomic_sub_and_test((int)len, &ifs->write_bytes_pending))
		folio_end_writeback(folio);
}

u32 iomap_finish_ioend(struct iomap_ioend *ioend, int error)
{
	struct inode *inode = ioend->io_inode;
	struct bio *bio = &ioend->io_bio;
	u32 folio_count = 0;
	if (error) {
		mapping_set_error(inode->i_mapping, error);
		if (!bio_flagged(bio, BIO_QUIET))
			printk_ratelimited(KERN_ERR "%s: writeback error on inode %lu, offset %lld, sector %llu",
					   inode->i_sb->s_id, inode->i_ino, (long long)ioend->io_offset,
					   (unsigned long long)ioend->io_sector);
	}
	WARN_ON_ONCE(bio_flagged(bio, BIO_CLONED));
	bio_for_each_folio_segment(bio, [inode, &folio_count](struct folio *folio, size_t, size_t len) {
		iomap_finish_folio_write(inode, folio, len);
		folio_count++;
	});
	/* Frees the ioend with its bio. */
	bio_put(bio);
	return folio_count;
}

/* Folio ends past the end of the file: false when nothing of it is
 * inside, else the tail is zeroed and *end_pos cut to the end of file. */
bool iomap_writepage_handle_eof(struct folio *folio, struct inode *inode, u64 *end_pos)
{
	const u64 isize = (u64)i_size_read(inode);
	if (*end_pos > isize) {
		size_t poff = offset_in_folio(folio, (loff_t)isize);
		pgoff_t end_index = (pgoff_t)(isize >> PAGE_SHIFT);
		if (folio->index > end_index || (folio->index == end_index && poff == 0))
			return false;
		folio_zero_segment(folio, poff, folio_size(folio));
		*end_pos = isize;
	}
	return true;
}

/* The next run of dirty blocks at or after *range_start, below range_end;
 * its length, 0 when none is left. */
u64 iomap_find_dirty_range(struct folio *folio, u64 *range_start, u64 range_end)
{
	if (*range_start >= range_end)
		return 0;
	auto *ifs = iomap_folio_state_of(folio);
	if (!ifs)
		return range_end - *range_start;
	struct inode *inode = folio->mapping->host;
	const unsigned blkbits = inode->i_blkbits;
	const unsigned nblks = i_blocks_per_folio(inode, folio);
	unsigned start_blk = (unsigned)(offset_in_folio(folio, (loff_t)*range_start) >> blkbits);
	unsigned end_blk = (unsigned)(offset_in_folio(folio, (loff_t)range_end - 1) >> blkbits);
	if (end_blk > nblks - 1)
		end_blk = nblks - 1;
	unsigned first = (unsigned)find_next_bit(ifs->state, nblks + end_blk + 1, nblks + start_blk) - nblks;
	if (first > end_blk)
		return 0;
	unsigned last = (unsigned)find_next_zero_bit(ifs->state, nblks + end_blk + 1, nblks + first) - nblks;
	*range_start = (u64)folio_pos(folio) + ((u64)first << blkbits);
	return (u64)(last - first) << blkbits;
}

bool iomap_can_add_to_ioend(const struct iomap_writepage_ctx *wpc, loff_t pos)
{
	const struct iomap_ioend *ioend = wpc->ioend;
	if ((wpc->iomap.flags & IOMAP_F_SHARED) != (ioend->io_flags & IOMAP_F_SHARED))
		return false;
	if (wpc->iomap.type != ioend->io_type)
		return false;
	if (pos != ioend->io_offset + (loff_t)ioend->io_size)
		return false;
	if (iomap_sector(&wpc->iomap, pos) != bio_end_sector(&ioend->io_bio))
		return false;
	/* Bounds the work of one completion. */
	return wpc->nr_folios < IOEND_BATCH_SIZE;
}

struct iomap_ioend *iomap_alloc_ioend(struct iomap_writepage_ctx *wpc, struct writeback_control *wbc,
				      struct inode *inode, loff_t pos)
{
	struct bio *bio = bio_alloc_bioset(wpc->iomap.bdev, BIO_MAX_VECS, REQ_OP_WRITE | wbc_to_write_flags(wbc),
					   GFP_NOFS, &iomap_ioend_bioset);
	bio->bi_iter.bi_sector = iomap_sector(&wpc->iomap, pos);
	bio->bi_end_io = iomap_writepage_end_bio;
	bio->bi_write_hint = inode->i_write_hint;
	/* Until control groups: the bio belongs to the root group. */
	wpc->nr_folios = 0;
	struct iomap_ioend *ioend = iomap_ioend_from_bio(bio);
	INIT_LIST_HEAD(&ioend->io_list);
	ioend->io_type = wpc->iomap.type;
	ioend->io_flags = wpc->iomap.flags;
	ioend->io_inode = inode;
	ioend->io_size = 0;
	ioend->io_offset = pos;
	ioend->io_sector = bio->bi_iter.bi_sector;
	return ioend;
}

int iomap_add_to_ioend(struct iomap_writepage_ctx *wpc, struct writeback_control *wbc, struct folio *folio,
		       struct inode *inode, loff_t pos, loff_t end_pos, size_t len)
{
	auto *ifs = iomap_folio_state_of(folio);
	const size_t poff = offset_in_folio(folio, pos);
	if (!wpc->ioend || !iomap_can_add_to_ioend(wpc, pos)) {
new_ioend:
		int error = iomap_submit_ioend(wpc, 0);
		if (error)
			return error;
		wpc->ioend = iomap_alloc_ioend(wpc, wbc, inode, pos);
	}
	if (!bio_add_folio(&wpc->ioend->io_bio, folio, len, poff))
		goto new_ioend;
	if (ifs)
		atomic_add((int)len, &ifs->write_bytes_pending);
	/* The blocks past the end of file go out, but the ioend covers
	 * only the file's bytes. */
	wpc->ioend->io_size += len;
	if (wpc->ioend->io_offset + (loff_t)wpc->ioend->io_size > end_pos)
		wpc->ioend->io_size = (size_t)(end_pos - wpc->ioend->io_offset);
	wbc_account_cgroup_owner(wbc, folio, len);
	return 0;
}

int iomap_writepage_map_blocks(struct iomap_writepage_ctx *wpc, struct writeback_control *wbc, struct folio *folio,
			       struct inode *inode, u64 pos, u64 end_pos, u64 dirty_len, unsigned *count)
{
	int error;
	do {
		error = wpc->ops->map_blocks(wpc, inode, (loff_t)pos, (unsigned)dirty_len);
		if (error)
			break;
		u64 map_len = (u64)(wpc->iomap.offset + (loff_t)wpc->iomap.length) - pos;
		if (map_len > dirty_len)
			map_len = dirty_len;
		WARN_ON_ONCE(!iomap_folio_state_of(folio) && map_len < dirty_len);
		switch (wpc->iomap.type) {
		case IOMAP_INLINE:
			WARN_ON_ONCE(1);
			error = -EIO;
			break;
		case IOMAP_HOLE:
			break;
		default:
			error = iomap_add_to_ioend(wpc, wbc, folio, inode, (loff_t)pos, (loff_t)end_pos,
						   (size_t)map_len);
			if (!error)
				(*count)++;
			break;
		}
		dirty_len -= map_len;
		pos += map_len;
	} while (dirty_len && !error);
	if (error && wpc->ops->discard_folio)
		wpc->ops->discard_folio(folio, (loff_t)pos);
	return error;
}

int iomap_writepage_map(struct iomap_writepage_ctx *wpc, struct writeback_control *wbc, struct folio *folio)
{
	struct inode *inode = folio->mapping->host;
	u64 pos = (u64)folio_pos(folio);
	u64 end_pos = pos + folio_size(folio);
	unsigned count = 0;
	int error = 0;

	WARN_ON_ONCE(!folio_test_locked(folio));
	WARN_ON_ONCE(folio_test_dirty(folio));
	WARN_ON_ONCE(folio_test_writeback(folio));
	/* Until iomap trace events: write-back is not traced. */
	if (!iomap_writepage_handle_eof(folio, inode, &end_pos)) {
		folio_unlock(folio);
		return 0;
	}
	WARN_ON_ONCE(end_pos <= pos);

	struct iomap_folio_state *ifs = iomap_folio_state_of(folio);
	if (i_blocks_per_folio(inode, folio) > 1) {
		if (!ifs) {
			ifs = ifs_alloc(inode, folio, 0);
			ifs_set_range_dirty(folio, ifs, 0, (size_t)(end_pos - pos));
		}
		WARN_ON_ONCE(atomic_read(&ifs->write_bytes_pending) != 0);
		atomic_inc(&ifs->write_bytes_pending);
	}
	__folio_start_writeback(folio, false);

	const u64 bs = i_blocksize(inode);
	const u64 end_aligned = (end_pos + bs - 1) & ~(bs - 1);
	u64 rlen;
	while ((rlen = iomap_find_dirty_range(folio, &pos, end_aligned))) {
		error = iomap_writepage_map_blocks(wpc, wbc, folio, inode, pos, end_pos, rlen, &count);
		if (error)
			break;
		pos += rlen;
	}
	if (count)
		wpc->nr_folios++;

	/* Also the blocks past the end that a mapping dirtied. */
	if (ifs) {
		const unsigned nblks = i_blocks_per_folio(inode, folio);
		unsigned long flags;
		spin_lock_irqsave(&ifs->state_lock, flags);
		bitmap_clear(ifs->state, nblks, nblks);
		spin_unlock_irqrestore(&ifs->state_lock, flags);
	}
	folio_unlock(folio);

	if (ifs) {
		if (atomic_dec_and_test(&ifs->write_bytes_pending))
			folio_end_writeback(folio);
	} else if (!count) {
		folio_end_writeback(folio);
	}
	mapping_set_error(inode->i_mapping, error);
	return error;
}

bool iomap_ioend_can_merge(const struct iomap_ioend *ioend, const struct iomap_ioend *next)
{
	if (ioend->io_bio.bi_status != next->io_bio.bi_status)
		return false;
	if ((ioend->io_flags & IOMAP_F_SHARED) != (next->io_flags & IOMAP_F_SHARED))
		return false;
	if ((ioend->io_type == IOMAP_UNWRITTEN) != (next->io_type == IOMAP_UNWRITTEN))
		return false;
	if (next->io_offset != ioend->io_offset + (loff_t)ioend->io_size)
		return false;
	/* Physically contiguous too, or one completion could not cover both. */
	return next->io_sector == ioend->io_sector + (ioend->io_size >> 9);
}

} // namespace

extern "C" {

struct bio_set iomap_ioend_bioset;

int iomap_submit_ioend(struct iomap_writepage_ctx *wpc, int error)
{
	if (!wpc->ioend)
		return error;
	if (wpc->ops->prepare_ioend)
		error = wpc->ops->prepare_ioend(wpc->ioend, error);
	if (error) {
		/* Completed at once, so that its folios end write-back with
		 * the error recorded. */
		wpc->ioend->io_bio.bi_status = errno_to_blk_status(error);
		bio_endio(&wpc->ioend->io_bio);
	} else {
		submit_bio(&wpc->ioend->io_bio);
	}
	wpc->ioend = nullptr;
	return error;
}

void iomap_writepage_end_bio(struct bio *bio)
{
	iomap_finish_ioend(iomap_ioend_from_bio(bio), blk_status_to_errno(bio->bi_status));
}

void iomap_finish_ioends(struct iomap_ioend *ioend, int error)
{
	struct list_head tmp;
	might_sleep();
	INIT_LIST_HEAD(&tmp);
	list_splice_init(&ioend->io_list, &tmp);
	u32 completions = iomap_finish_ioend(ioend, error);
	while (!list_empty(&tmp)) {
		if (completions > IOEND_BATCH_SIZE * 8) {
			cond_resched();
			completions = 0;
		}
		ioend = list_first_entry(&tmp, struct iomap_ioend, io_list);
		list_del_init(&ioend->io_list);
		completions += iomap_finish_ioend(ioend, error);
	}
}

void iomap_ioend_try_merge(struct iomap_ioend *ioend, struct list_head *more_ioends)
{
	INIT_LIST_HEAD(&ioend->io_list);
	while (!list_empty(more_ioends)) {
		struct iomap_ioend *next = list_first_entry(more_ioends, struct iomap_ioend, io_list);
		if (!iomap_ioend_can_merge(ioend, next))
			break;
		list_move_tail(&next->io_list, &ioend->io_list);
		ioend->io_size += next->io_size;
	}
}

int iomap_ioend_compare(void *priv, const struct list_head *a, const struct list_head *b)
{
	const struct iomap_ioend *ia = list_entry(a, struct iomap_ioend, io_list);
	const struct iomap_ioend *ib = list_entry(b, struct iomap_ioend, io_list);
	if (ia->io_offset < ib->io_offset)
		return -1;
	if (ia->io_offset > ib->io_offset)
		return 1;
	return 0;
}

void iomap_sort_ioends(struct list_head *ioend_list) { list_sort(nullptr, ioend_list, iomap_ioend_compare); }

int iomap_writepages(struct address_space *mapping, struct writeback_control *wbc,
		     struct iomap_writepage_ctx *wpc, const struct iomap_writeback_ops *ops)
{
	/* Write-back must not recurse from direct reclaim. */
	if (WARN_ON_ONCE((current->flags & (PF_MEMALLOC | PF_KSWAPD)) == PF_MEMALLOC))
		return -EIO;
	wpc->ops = ops;
	struct folio *folio = nullptr;
	int error = 0;
	while ((folio = writeback_iter(mapping, wbc, folio, &error)))
		error = iomap_writepage_map(wpc, wbc, folio);
	return iomap_submit_ioend(wpc, error);
}

int iomap_buffered_init(void)
{
	return bioset_init(&iomap_ioend_bioset, 4 * (PAGE_SIZE / 512), __builtin_offsetof(struct iomap_ioend, io_bio),
			   BIOSET_NEED_BVECS);
}

} // extern "C"

fs_initcall(iomap_buffered_init);
