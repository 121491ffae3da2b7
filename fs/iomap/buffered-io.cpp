/* Buffered I/O through iomap: the per-block state of multi-block folios,
 * reads into the page cache, and writes, zeroing, unsharing and page
 * faults that dirty it.
 *
 * A folio holding more than one block carries an iomap_folio_state as
 * its private data: one up-to-date and one dirty bit per block, and the
 * bytes under read and write I/O. state_lock guards the bitmaps and
 * read_bytes_pending and is taken with interrupts off, since read
 * completion runs in interrupt context; only the completion that brings
 * read_bytes_pending to 0 unlocks the folio. A folio with one block uses
 * its own flags and never gets a record. */
#include <korvu/bio.h>
#include <korvu/bitmap.h>
#include <korvu/blkdev.h>
#include <korvu/buffer_head.h>
#include <korvu/bug.h>
#include <korvu/err.h>
#include <korvu/fs.h>
#include <korvu/fs_file.h>
#include <korvu/highmem.h>
#include <korvu/iomap.h>
#include <korvu/irqflags.h>
#include <korvu/mm.h>
#include <korvu/mm_fault.h>
#include <korvu/pagemap.h>
#include <korvu/readahead.h>
#include <korvu/sched.h>
#include <korvu/slab.h>
#include <korvu/swap.h>
#include <korvu/string.h>
#include <korvu/uio.h>
#include <korvu/writeback.h>
#include <uapi/korvu/fs.h>

#include "iomap_internal.h"

namespace {

// State carried from one iomap_readpage_iter call to the next. The bio gathers adjacent ranges,
// from several folios if they line up on disk, until one that does not fit forces a submit. rac is
// set for readahead and stays null when a single folio is read.
struct iomap_readpage_ctx {
	struct folio *cur_folio;
	// Decides who unlocks cur_folio: once true, read completion does it; while false, the code
	// that walks the folios must.
	bool cur_folio_in_bio;
	struct bio *bio;
	struct readahead_control *rac;
};

// The up-to-date bits come first in state, so the block number is the bit number; the dirty bit of
// the same block sits nr_blocks further on.
bool ifs_block_is_uptodate(const struct iomap_folio_state *ifs, unsigned block)
{
	return test_bit(block, ifs->state);
}

// Both ranges are half-open. Two of them let a write clear what lies before and after its own data
// in one call; callers with one range pass 0, 0 for the second.
void folio_zero_segments(struct folio *folio, size_t s1, size_t e1, size_t s2, size_t e2)
{
	BUG_ON(e1 > folio_size(folio) || e2 > folio_size(folio));
	folio_zero_segment(folio, s1, e1);
	folio_zero_segment(folio, s2, e2);
}

/* Narrows [pos, pos + length) inside the folio to the blocks that still
 * need reading: up-to-date blocks at the start are skipped, the range
 * stops before the next up-to-date block, and blocks wholly past the end
 * of the file are left to a step of their own, which zeroes them. */
void iomap_adjust_read_range(struct inode *inode, struct folio *folio, loff_t *pos, loff_t length, size_t *offp,
			     size_t *lenp)
{
	auto *ifs = iomap_folio_state_of(folio);
	const loff_t orig_pos = *pos;
	const loff_t isize = i_size_read(inode);
	const unsigned block_bits = inode->i_blkbits;
	size_t poff = offset_in_folio(folio, *pos);
	// The length may run on past this folio, so it is cut at the folio's end and one call covers
	// one folio at most.
	size_t plen = min((size_t)length, folio_size(folio) - poff);
	const size_t orig_plen = plen;
	const size_t end = poff + plen;
	unsigned first = (unsigned)(poff >> block_bits);
	// Subtracting 1 gives the block of the final byte: poff 0 and plen 4096 with 1024-byte blocks
	// end in block 3, not 4.
	unsigned last = (unsigned)((poff + plen - 1) >> block_bits);

	if (ifs) {
		unsigned i = first;
		while (i <= last && ifs_block_is_uptodate(ifs, i))
			i++;
		if (i > first) {
			// If the whole range is up to date, i ends at last + 1 and can point past a range that
			// stops inside a block. Clamping to end then makes plen 0, which callers take as
			// nothing to read, instead of letting it wrap.
			size_t new_poff = min((size_t)i << block_bits, end);
			*pos += (loff_t)(new_poff - poff);
			plen = end - new_poff;
			poff = new_poff;
			first = i;
		}
		// With 1024-byte blocks in a 4096-byte folio and blocks 0 and 3 up to date, the skip above
		// leaves poff 1024 and plen 3072; this loop stops at block 3 and cuts plen to 3072 - 1024
		// = 2048.
		for (unsigned j = i + 1; j <= last; j++) {
			if (ifs_block_is_uptodate(ifs, j)) {
				plen = ((size_t)j << block_bits) - poff;
				last = j - 1;
				break;
			}
		}
	}
	// Tests the range as it was passed in, since pos and plen may have moved. For a folio at 4096
	// with 1024-byte blocks and a file size of 5000, byte 4999 lies in block 0, so plen becomes
	// 1024 and the next step starts at 5120. Using isize - 1 keeps a size on a block boundary from
	// naming the block after the data.
	if (orig_pos <= isize && orig_pos + (loff_t)orig_plen > isize) {
		unsigned eof_block = (unsigned)(offset_in_folio(folio, isize - 1) >> block_bits);
		if (first <= eof_block && eof_block < last)
			plen = ((size_t)(eof_block + 1) << block_bits) - poff;
	}
	*offp = poff;
	*lenp = plen;
}

/* What reads as zeroes without touching the disk. */
bool iomap_block_needs_zeroing(const struct iomap_iter *iter, loff_t pos)
{
	const struct iomap *srcmap = iomap_iter_srcmap(iter);
	// One answer serves the whole range because iomap_adjust_read_range ends it with the block
	// that holds the end of the file.
	return srcmap->type != IOMAP_MAPPED || (srcmap->flags & IOMAP_F_NEW) || pos >= i_size_read(iter->inode);
}

// Settles one range of a folio when its read ends. Several bios may carry parts of the same folio,
// so the count in the record decides which call is the last.
void iomap_finish_folio_read(struct folio *folio, size_t off, size_t len, int error)
{
	auto *ifs = iomap_folio_state_of(folio);
	bool uptodate = !error;
	// Without a record the folio is one block, and this completion covers the whole read.
	bool finished = true;
	if (ifs) {
		unsigned long flags;
		spin_lock_irqsave(&ifs->state_lock, flags);
		// A failed range leaves its bits clear. If another range then completes last and without
		// error, the bitmap is still not full and the folio is not reported as up to date.
		if (!error)
			uptodate = ifs_set_range_uptodate(folio, ifs, off, len);
		ifs->read_bytes_pending -= (unsigned)len;
		finished = !ifs->read_bytes_pending;
		spin_unlock_irqrestore(&ifs->state_lock, flags);
	}
	if (finished)
		folio_end_read(folio, uptodate);
}

// Completion handler for the bios built in iomap_readpage_iter. One bio can span several folios,
// so each segment is finished separately before the bio is released.
void iomap_read_end_io(struct bio *bio)
{
	int error = blk_status_to_errno(bio->bi_status);
	bio_for_each_folio_segment(bio, [error](struct folio *folio, size_t off, size_t len) {
		iomap_finish_folio_read(folio, off, len, error);
	});
	bio_put(bio);
}

// Fills the folio from data held in the mapping itself, with no I/O. It returns 0 on success, a
// status for iomap_write_begin; in the read loops that same 0 ends the step, as inline data runs
// to the end of the file.
int iomap_read_inline_data(const struct iomap_iter *iter, struct folio *folio)
{
	const struct iomap *iomap = iomap_iter_srcmap(iter);
	if (folio_test_uptodate(folio))
		return 0;
	size_t size = (size_t)(i_size_read(iter->inode) - iomap->offset);
	if (WARN_ON_ONCE(size > iomap->length))
		return -EIO;
	size_t offset = offset_in_folio(folio, iomap->offset);
	// Data that starts inside the folio leaves earlier blocks to another mapping. Without a
	// record, the iomap_set_range_uptodate call below would mark those blocks valid along with the
	// tail.
	if (offset > 0)
		ifs_alloc(iter->inode, folio, iter->flags);
	char *addr = static_cast<char *>(folio_address(folio)) + offset;
	memcpy(addr, iomap->inline_data, size);
	// Zeroing the rest lets the range be marked up to date as far as the folio's end, though the
	// file ends sooner.
	memset(addr + size, 0, folio_size(folio) - offset - size);
	iomap_set_range_uptodate(folio, offset, folio_size(folio) - offset);
	return 0;
}

/* Reads what the step's range still needs of the current folio; returns
 * the bytes handled from the step's start, skipped ones included. */
s64 iomap_readpage_iter(const struct iomap_iter *iter, struct iomap_readpage_ctx *ctx, loff_t offset)
{
	const struct iomap *srcmap = iomap_iter_srcmap(iter);
	const loff_t orig_pos = iter->pos + offset;
	loff_t pos = orig_pos;
	const loff_t length = (loff_t)iomap_length(iter) - offset;
	struct folio *folio = ctx->cur_folio;
	size_t poff, plen;

	if (srcmap->type == IOMAP_INLINE)
		return iomap_read_inline_data(iter, folio);

	// The record has to exist before part of the folio is marked: with none,
	// iomap_set_range_uptodate takes the whole folio as valid.
	struct iomap_folio_state *ifs = ifs_alloc(iter->inode, folio, iter->flags);
	iomap_adjust_read_range(iter->inode, folio, &pos, length, &poff, &plen);
	if (plen == 0)
		goto done;

	if (iomap_block_needs_zeroing(iter, pos)) {
		folio_zero_segments(folio, poff, poff + plen, 0, 0);
		iomap_set_range_uptodate(folio, poff, plen);
		goto done;
	}

	ctx->cur_folio_in_bio = true;
	// Counted before the submit_bio below. If the earlier bio were sent first, its completion
	// could bring the count to 0 and unlock this folio while the present range is still to be
	// read.
	if (ifs) {
		spin_lock_irq(&ifs->state_lock);
		ifs->read_bytes_pending += (unsigned)plen;
		spin_unlock_irq(&ifs->state_lock);
	}
	{
		sector_t sector = iomap_sector(srcmap, pos);
		// The range joins the open bio only if it follows on directly on disk and the bio has
		// room; otherwise that bio is sent and a new one started.
		if (!ctx->bio || bio_end_sector(ctx->bio) != sector || !bio_add_folio(ctx->bio, folio, plen, poff)) {
			gfp_t gfp = mapping_gfp_constraint(folio->mapping, GFP_KERNEL);
			const gfp_t orig_gfp = gfp;
			// Sized for the rest of the mapping, so that later folios can join: 10000 bytes with
			// 4096-byte pages ask for 3 vectors. The cap is BIO_MAX_VECS.
			u64 nr_vecs = ((u64)length + PAGE_SIZE - 1) >> PAGE_SHIFT;
			if (ctx->bio)
				submit_bio(ctx->bio);
			// Readahead is optional work, so this allocation may fail early and without a warning;
			// the one-vector attempt below uses the plain flags.
			if (ctx->rac)
				gfp |= __GFP_NORETRY | __GFP_NOWARN;
			ctx->bio = bio_alloc(srcmap->bdev, (unsigned short)min(nr_vecs, (u64)BIO_MAX_VECS), REQ_OP_READ,
					     gfp);
			/* Under pressure a small bio still makes progress. */
			if (!ctx->bio)
				ctx->bio = bio_alloc(srcmap->bdev, 1, REQ_OP_READ, orig_gfp);
			if (ctx->rac)
				ctx->bio->bi_opf |= REQ_RAHEAD;
			ctx->bio->bi_iter.bi_sector = sector;
			ctx->bio->bi_end_io = iomap_read_end_io;
			bio_add_folio_nofail(ctx->bio, folio, plen, poff);
		}
	}
done:
	// If 1024 bytes were skipped as up to date and 2048 are being read, this gives 3072, and the
	// caller's next step starts behind both.
	return pos - orig_pos + (loff_t)plen;
}

s64 iomap_read_folio_iter(const struct iomap_iter *iter, struct iomap_readpage_ctx *ctx)
{
	const loff_t length = (loff_t)iomap_length(iter);
	loff_t done;
	s64 ret;
	for (done = 0; done < length; done += ret) {
		ret = iomap_readpage_iter(iter, ctx, done);
		if (ret <= 0)
			return ret;
	}
	return done;
}

// Walks one mapping across as many folios as it covers. cur_folio stays in ctx between calls
// because a mapping can end in the middle of a folio, which the next mapping then continues.
s64 iomap_readahead_iter(const struct iomap_iter *iter, struct iomap_readpage_ctx *ctx)
{
	const loff_t length = (loff_t)iomap_length(iter);
	loff_t done;
	s64 ret;
	for (done = 0; done < length; done += ret) {
		// Offset 0 with a folio already in hand means the position has reached the folio's end, so
		// that folio is complete and the next one is due.
		if (ctx->cur_folio && offset_in_folio(ctx->cur_folio, iter->pos + done) == 0) {
			// With no part in a bio, no completion will come to unlock the folio.
			if (!ctx->cur_folio_in_bio)
				folio_unlock(ctx->cur_folio);
			ctx->cur_folio = nullptr;
		}
		if (!ctx->cur_folio) {
			ctx->cur_folio = readahead_folio(ctx->rac);
			ctx->cur_folio_in_bio = false;
		}
		ret = iomap_readpage_iter(iter, ctx, done);
		if (ret <= 0)
			return ret;
	}
	return done;
}

// Without a record there is nothing to note: the folio's own dirty flag then stands for all of its
// blocks.
void iomap_set_range_dirty(struct folio *folio, size_t off, size_t len)
{
	auto *ifs = iomap_folio_state_of(folio);
	if (ifs)
		ifs_set_range_dirty(folio, ifs, off, len);
}

/* Tells the file system or the page cache that the writer is done. */
void __iomap_put_folio(struct iomap_iter *iter, loff_t pos, size_t ret, struct folio *folio)
{
	const struct iomap_folio_ops *folio_ops = iter->iomap.folio_ops;
	// The hook replaces both the unlock and the release below, so it has to do both itself.
	if (folio_ops && folio_ops->put_folio) {
		folio_ops->put_folio(iter->inode, pos, (unsigned)ret, folio);
	} else {
		folio_unlock(folio);
		folio_put(folio);
	}
}

// Reads one range into the locked folio and waits. The bio and its single vector can live on the
// stack because submit_bio_wait returns after the I/O has ended.
int iomap_read_folio_sync(loff_t block_start, struct folio *folio, size_t poff, size_t plen,
			  const struct iomap *iomap)
{
	struct bio_vec bvec;
	struct bio bio;
	bio_init(&bio, iomap->bdev, &bvec, 1, REQ_OP_READ);
	bio.bi_iter.bi_sector = iomap_sector(iomap, block_start);
	bio_add_folio_nofail(&bio, folio, plen, poff);
	int ret = submit_bio_wait(&bio);
	bio_uninit(&bio);
	return ret;
}

/* Reads or zeroes the blocks that the write covers only in part. */
int __iomap_write_begin(const struct iomap_iter *iter, loff_t pos, size_t len, struct folio *folio)
{
	const struct iomap *srcmap = iomap_iter_srcmap(iter);
	const loff_t block_size = i_blocksize(iter->inode);
	// Widened to block boundaries: with 1024-byte blocks, pos 5000 and len 100 give block_start
	// 4096 and block_end 5120.
	loff_t block_start = pos & ~(block_size - 1);
	const loff_t block_end = (pos + (loff_t)len + block_size - 1) & ~(block_size - 1);
	const unsigned nr_blocks = i_blocks_per_folio(iter->inode, folio);
	const size_t from = offset_in_folio(folio, pos), to = from + len;
	size_t poff, plen;

	/* A whole-folio overwrite reads nothing and needs no record. */
	if (!(iter->flags & IOMAP_UNSHARE) && pos <= folio_pos(folio) &&
	    pos + (loff_t)len >= folio_pos(folio) + (loff_t)folio_size(folio))
		return 0;
	struct iomap_folio_state *ifs = ifs_alloc(iter->inode, folio, iter->flags);
	// Null is normal for a folio with one block. With more blocks it means the allocation failed,
	// and there would be no place to note which of them are valid.
	if ((iter->flags & IOMAP_NOWAIT) && !ifs && nr_blocks > 1)
		return -EAGAIN;
	// Tested after the allocation on purpose: an up-to-date folio still needs the record so that
	// the write can dirty just the blocks it touches.
	if (folio_test_uptodate(folio))
		return 0;
	do {
		iomap_adjust_read_range(iter->inode, folio, &block_start, block_end - block_start, &poff, &plen);
		if (plen == 0)
			break;
		/* Covered whole by the write: the copy fills it. */
		if (!(iter->flags & IOMAP_UNSHARE) && (from <= poff || from >= poff + plen) &&
		    (to <= poff || to >= poff + plen))
			continue;
		if (iomap_block_needs_zeroing(iter, block_start)) {
			// iomap_unshare_iter passes on mapped sources only, so a block to be zeroed is not
			// expected here.
			if (WARN_ON_ONCE(iter->flags & IOMAP_UNSHARE))
				return -EIO;
			// Clears what the write will not fill. With the range 0 to 1024 and a write from 904
			// to 1004, bytes 0 to 904 and 1004 to 1024 are zeroed. The min and max keep both parts
			// inside the range when the write reaches beyond it.
			folio_zero_segments(folio, poff, min(from, poff + plen), max(to, poff), poff + plen);
		} else {
			// The read below sleeps until the disk answers, which a no-wait write must not do.
			if (iter->flags & IOMAP_NOWAIT)
				return -EAGAIN;
			int status = iomap_read_folio_sync(block_start, folio, poff, plen, srcmap);
			if (status)
				return status;
		}
		iomap_set_range_uptodate(folio, poff, plen);
	} while ((block_start += (loff_t)plen) < block_end);
	return 0;
}

void iomap_write_end_inline(const struct iomap_iter *iter, struct folio *folio, loff_t pos, size_t copied)
{
	const struct iomap *iomap = &iter->iomap;
	WARN_ON_ONCE(!folio_test_uptodate(folio));
	BUG_ON(offset_in_page(iomap->inline_data) + (size_t)(i_size_read(iter->inode) - iomap->offset) > PAGE_SIZE);
	memcpy(static_cast<char *>(iomap->inline_data) + (pos - iomap->offset),
	       static_cast<char *>(folio_address(folio)) + offset_in_folio(folio, pos), copied);
	// The bytes now live with the inode, so the inode is marked dirty and the folio is not.
	mark_inode_dirty(iter->inode);
}

bool __iomap_write_end(struct inode *inode, loff_t pos, size_t len, size_t copied, struct folio *folio)
{
	const size_t from = offset_in_folio(folio, pos);
	/* A short copy into a folio that is not valid throughout is taken
	 * as no copy: the blocks around it may not have been read. */
	if (unlikely(copied < len && !folio_test_uptodate(folio)))
		return false;
	// The whole len can be marked valid: either all of it was copied, or the folio was up to date
	// before. The dirty bits cover just the bytes that were copied.
	iomap_set_range_uptodate(folio, from, len);
	iomap_set_range_dirty(folio, from, copied);
	filemap_dirty_folio(inode->i_mapping, folio);
	return true;
}

/* After a write that made no progress, nothing it began past the end of
 * the file may stay in the cache as if written. */
void iomap_write_failed(struct inode *inode, loff_t pos, size_t len)
{
	const loff_t i_size = i_size_read(inode);
	// Cached data below the file size is kept: a failed write of 4096 bytes at 4096 with a size of
	// 5000 drops bytes 5000 to 8191.
	if (pos + (loff_t)len > i_size)
		truncate_pagecache_range(inode, max(pos, i_size), pos + (loff_t)len - 1);
}

// Copies user data into the cache folio by folio for one mapping. A piece goes through throttling,
// faulting in the source, iomap_write_begin, the copy, iomap_write_end and the size update, in
// that order.
s64 iomap_write_iter(struct iomap_iter *iter, struct iov_iter *i)
{
	struct address_space *mapping = iter->inode->i_mapping;
	// The largest piece tried at once, and thus the largest folio asked for; it shrinks below when
	// copies fail.
	size_t chunk = PAGE_SIZE << mapping_max_folio_order(mapping);
	const unsigned bdp_flags = (iter->flags & IOMAP_NOWAIT) ? BDP_ASYNC : 0;
	u64 remaining = iomap_length(iter);
	loff_t pos = iter->pos;
	s64 total = 0;
	long status = 0;

	do {
		struct folio *folio;
		size_t bytes = iov_iter_count(i);
		size_t offset, copied, written;
		loff_t old_size;
retry:
		// Ends the piece on a chunk boundary: with a chunk of 65536 and pos 70000, offset is 4464
		// and at most 61072 bytes are taken.
		offset = (size_t)pos & (chunk - 1);
		bytes = min(chunk - offset, bytes);
		// Throttling comes before the folio is locked, so a writer made to wait here does not hold
		// up others who want that folio. With BDP_ASYNC it returns an error in place of waiting.
		status = balance_dirty_pages_ratelimited_flags(mapping, bdp_flags);
		if (unlikely(status))
			break;
		if (bytes > remaining)
			bytes = (size_t)remaining;

		/* Faulting with the folio locked could need that folio. */
		if (unlikely(fault_in_iov_iter_readable(i, bytes) == bytes)) {
			// The call returns the bytes it could not fault in, so the write gives up when not one
			// byte is readable; a partial failure shows up later as a short copy.
			status = -EFAULT;
			break;
		}
		status = iomap_write_begin(iter, pos, bytes, &folio);
		if (unlikely(status)) {
			iomap_write_failed(iter->inode, pos, bytes);
			break;
		}
		// In this case iomap_write_begin returned 0 but stored no folio, so the check has to come
		// before folio is used.
		if (iter->iomap.flags & IOMAP_F_STALE)
			break;

		offset = offset_in_folio(folio, pos);
		if (bytes > folio_size(folio) - offset)
			bytes = folio_size(folio) - offset;
		// The atomic copy does not bring in missing source pages and can therefore stop short. It
		// moves the iterator on by what it copied.
		copied = copy_page_from_iter_atomic(&folio->page, offset, bytes, i);
		written = iomap_write_end(iter, pos, bytes, copied, folio) ? copied : 0;

		// The size grows while the folio is still locked, so whoever locks it next finds data and
		// size in step.
		old_size = iter->inode->i_size;
		if (pos + (loff_t)written > old_size) {
			i_size_write(iter->inode, pos + (loff_t)written);
			iter->iomap.flags |= IOMAP_F_SIZE_CHANGED;
		}
		__iomap_put_folio(iter, pos, written, folio);
		// The write began past the old end of the file, so the page holding that old end now lies
		// inside the file and may need a new write fault if it is mapped.
		if (old_size < pos)
			pagecache_isize_extended(iter->inode, old_size, pos);
		cond_resched();

		if (unlikely(written == 0)) {
			iomap_write_failed(iter->inode, pos, bytes);
			// The rejected bytes are given back to the iterator. If 3000 of 8192 bytes were
			// copied, the retry asks for those 3000, which were readable a moment ago; if none
			// were, the loop starts over and faults the source in again.
			iov_iter_revert(i, copied);
			if (chunk > PAGE_SIZE)
				chunk /= 2;
			if (copied) {
				bytes = copied;
				goto retry;
			}
		} else {
			pos += (loff_t)written;
			total += (s64)written;
			remaining -= written;
		}
	} while (iov_iter_count(i) && remaining);

	// Progress takes precedence over an error, because the iterator has already moved past the
	// copied bytes.
	return total ? total : status;
}

// Writes back the rest of the requested range, not just this mapping. Success returns 0, so no
// bytes count as handled, and the stale flag has the same position mapped again, now with the
// result of the writeback.
s64 iomap_zero_iter_flush_and_stale(struct iomap_iter *i)
{
	struct address_space *mapping = i->inode->i_mapping;
	const loff_t end = i->pos + (loff_t)i->len - 1;
	i->iomap.flags |= IOMAP_F_STALE;
	return filemap_write_and_wait_range(mapping, i->pos, end);
}

s64 iomap_zero_iter(struct iomap_iter *iter, bool *did_zero)
{
	loff_t pos = iter->pos;
	u64 length = iomap_length(iter);
	s64 written = 0;
	do {
		struct folio *folio;
		int status = iomap_write_begin(iter, pos, (size_t)length, &folio);
		if (status)
			return status;
		if (iter->iomap.flags & IOMAP_F_STALE)
			break;
		size_t offset = offset_in_folio(folio, pos);
		// iomap_write_begin clips its own copy of the length to the folio, so the caller has to
		// work out the clipped size again.
		size_t bytes = (size_t)min(length, (u64)(folio_size(folio) - offset));
		folio_zero_segments(folio, offset, offset + bytes, 0, 0);
		folio_mark_accessed(folio);
		bool ret = iomap_write_end(iter, pos, bytes, bytes, folio);
		__iomap_put_folio(iter, pos, bytes, folio);
		if (WARN_ON_ONCE(!ret))
			return -EIO;
		pos += (loff_t)bytes;
		length -= bytes;
		written += (s64)bytes;
	} while (length > 0);
	if (did_zero)
		*did_zero = true;
	return written;
}

// Copies nothing itself: under IOMAP_UNSHARE, iomap_write_begin reads the shared blocks into the
// folio even if they are covered whole, and iomap_write_end dirties them, so that writeback stores
// them anew.
s64 iomap_unshare_iter(struct iomap_iter *iter)
{
	loff_t pos = iter->pos;
	u64 length = iomap_length(iter);
	s64 written = 0;
	/* Only shared blocks with a real source need copying. */
	if (!(iter->iomap.flags & IOMAP_F_SHARED) || iter->srcmap.type != IOMAP_MAPPED)
		return (s64)length;
	do {
		struct folio *folio;
		int status = iomap_write_begin(iter, pos, (size_t)length, &folio);
		if (unlikely(status))
			return status;
		if (iter->iomap.flags & IOMAP_F_STALE)
			break;
		size_t offset = offset_in_folio(folio, pos);
		size_t bytes = (size_t)min(length, (u64)(folio_size(folio) - offset));
		bool ret = iomap_write_end(iter, pos, bytes, bytes, folio);
		__iomap_put_folio(iter, pos, bytes, folio);
		if (WARN_ON_ONCE(!ret))
			return -EIO;
		cond_resched();
		pos += (loff_t)bytes;
		written += (s64)bytes;
		length -= bytes;
		// Throttles after the folio has been unlocked and released, as a wait here may be long.
		balance_dirty_pages_ratelimited(iter->inode->i_mapping);
	} while (length > 0);
	return written;
}

s64 iomap_folio_mkwrite_iter(struct iomap_iter *iter, struct folio *folio)
{
	const loff_t length = (loff_t)iomap_length(iter);
	if (iter->iomap.flags & IOMAP_F_BUFFER_HEAD) {
		int ret = __block_write_begin_int(folio, iter->pos, (unsigned)length, nullptr, &iter->iomap);
		if (ret)
			return ret;
		const size_t from = offset_in_folio(folio, iter->pos);
		__block_commit_write(folio, from, from + (size_t)length);
	} else {
		WARN_ON_ONCE(!folio_test_uptodate(folio));
		folio_mark_dirty(folio);
	}
	return length;
}

// Turns an error from the fault path into a fault code. VM_FAULT_NOPAGE makes the task repeat the
// access, which suits conditions that may have passed by then.
vm_fault_t vmf_fs_error(int err)
{
	if (err == -EFAULT || err == -EAGAIN)
		return VM_FAULT_NOPAGE;
	if (err == -ENOMEM)
		return VM_FAULT_OOM;
	return VM_FAULT_SIGBUS;
}

/* Punches the blocks of a dirty folio whose dirty bits are clear: their
 * reservations back no data. */
void iomap_write_delalloc_ifs_punch(struct inode *inode, struct folio *folio, loff_t start_byte, loff_t end_byte,
				    struct iomap *iomap, iomap_punch_t punch)
{
	auto *ifs = iomap_folio_state_of(folio);
	// Without a record the dirty flag speaks for the whole folio, so none of its blocks counts as
	// unused.
	if (!ifs)
		return;
	const unsigned blkbits = inode->i_blkbits;
	const unsigned nr_blocks = i_blocks_per_folio(inode, folio);
	const loff_t folio_end = folio_pos(folio) + (loff_t)folio_size(folio);
	const unsigned first_blk = (unsigned)(offset_in_folio(folio, start_byte) >> blkbits);
	// The last byte, not the end, picks the block: for a 4096-byte folio at 8192 with 1024-byte
	// blocks and end_byte 10240, 2047 >> 10 gives block 1.
	const unsigned last_blk = (unsigned)((size_t)(min(end_byte, folio_end) - 1 - folio_pos(folio)) >> blkbits);
	for (unsigned i = first_blk; i <= last_blk; i++) {
		if (!test_bit(nr_blocks + i, ifs->state))
			punch(inode, folio_pos(folio) + ((loff_t)i << blkbits), (loff_t)1 << blkbits, iomap);
	}
}

// Walks the cached folios of one data range. What lies before *punch_start_byte is settled, either
// punched or kept for dirty data; what lies between it and start_byte is a gap still to be
// punched.
void iomap_write_delalloc_scan(struct inode *inode, loff_t *punch_start_byte, loff_t start_byte, loff_t end_byte,
			       struct iomap *iomap, iomap_punch_t punch)
{
	while (start_byte < end_byte) {
		struct folio *folio = filemap_lock_folio(inode->i_mapping, (pgoff_t)(start_byte >> PAGE_SHIFT));
		if (IS_ERR(folio)) {
			// With no folio at this index there is no folio size to step by, so the scan moves to
			// the next page.
			start_byte = (start_byte & ~((loff_t)PAGE_SIZE - 1)) + (loff_t)PAGE_SIZE;
			continue;
		}
		// A clean folio leaves *punch_start_byte alone and so joins the gap. With 4096-byte
		// folios, a gap starting at 0 and the first dirty folio at 8192, bytes 0 to 8192 are
		// punched and the next gap starts at 12288.
		if (folio_test_dirty(folio)) {
			if (start_byte > *punch_start_byte)
				punch(inode, *punch_start_byte, start_byte - *punch_start_byte, iomap);
			iomap_write_delalloc_ifs_punch(inode, folio, start_byte, end_byte, iomap, punch);
			*punch_start_byte = min(end_byte, folio_pos(folio) + (loff_t)folio_size(folio));
		}
		start_byte = folio_pos(folio) + (loff_t)folio_size(folio);
		folio_unlock(folio);
		folio_put(folio);
	}
}

} // namespace

extern "C" {

// Returns the folio's record, creating it if needed. Null means either a folio with one block or,
// under IOMAP_NOWAIT, a failed allocation; callers who care must check the number of blocks.
struct iomap_folio_state *ifs_alloc(struct inode *inode, struct folio *folio, unsigned flags)
{
	auto *ifs = iomap_folio_state_of(folio);
	const unsigned nr_blocks = i_blocks_per_folio(inode, folio);
	if (ifs || nr_blocks <= 1)
		return ifs;
	// GFP_NOFS keeps memory reclaim from entering the file system again, which may hold locks at
	// this point.
	const gfp_t gfp = (flags & IOMAP_NOWAIT) ? (GFP_NOWAIT | __GFP_NOWARN) : (GFP_NOFS | __GFP_NOFAIL);
	// Two bits per block: 64 blocks need 128 bits, which is two 64-bit longs.
	ifs = static_cast<struct iomap_folio_state *>(
		kzalloc(sizeof(*ifs) + BITS_TO_LONGS(2 * nr_blocks) * sizeof(unsigned long), gfp));
	if (!ifs)
		return nullptr;
	spin_lock_init(&ifs->state_lock);
	// A record can come late, to a folio that is already valid or dirty. Starting with clear bits
	// would contradict the folio's flags: valid data would be read again, and dirty blocks would
	// look unused to the punch code.
	if (folio_test_uptodate(folio))
		bitmap_set(ifs->state, 0, nr_blocks);
	if (folio_test_dirty(folio))
		bitmap_set(ifs->state, nr_blocks, nr_blocks);
	folio_attach_private(folio, ifs);
	return ifs;
}

void ifs_free(struct folio *folio)
{
	auto *ifs = static_cast<struct iomap_folio_state *>(folio_detach_private(folio));
	if (!ifs)
		return;
	// The block count comes from folio->mapping, so the record has to be freed while the folio
	// still belongs to its mapping.
	const unsigned nr_blocks = i_blocks_per_folio(folio->mapping->host, folio);
	WARN_ON_ONCE(ifs->read_bytes_pending != 0);
	WARN_ON_ONCE(atomic_read(&ifs->write_bytes_pending));
	// The rule kept by the setters: the folio is up to date exactly when the bits of all its
	// blocks are.
	WARN_ON_ONCE(bitmap_full(ifs->state, nr_blocks) != folio_test_uptodate(folio));
	kfree(ifs);
}

// The caller holds state_lock. Blocks touched in part are marked whole, so the rest of them must
// already be filled. Returns whether the folio is now valid throughout, also for a len of 0.
bool ifs_set_range_uptodate(struct folio *folio, struct iomap_folio_state *ifs, size_t off, size_t len)
{
	struct inode *inode = folio->mapping->host;
	const unsigned nr_blocks = i_blocks_per_folio(inode, folio);
	if (len) {
		unsigned first = (unsigned)(off >> inode->i_blkbits);
		unsigned last = (unsigned)((off + len - 1) >> inode->i_blkbits);
		bitmap_set(ifs->state, first, last - first + 1);
	}
	return bitmap_full(ifs->state, nr_blocks);
}

void iomap_set_range_uptodate(struct folio *folio, size_t off, size_t len)
{
	auto *ifs = iomap_folio_state_of(folio);
	// With no record the folio is taken as valid at once, which is right for a single block or a
	// range that fills the folio.
	bool uptodate = true;
	if (ifs) {
		unsigned long flags;
		spin_lock_irqsave(&ifs->state_lock, flags);
		uptodate = ifs_set_range_uptodate(folio, ifs, off, len);
		spin_unlock_irqrestore(&ifs->state_lock, flags);
	}
	if (uptodate)
		folio_mark_uptodate(folio);
}

void ifs_set_range_dirty(struct folio *folio, struct iomap_folio_state *ifs, size_t off, size_t len)
{
	struct inode *inode = folio->mapping->host;
	// With len 0, off + len - 1 would name the byte before the range, or wrap at offset 0.
	if (!len)
		return;
	const unsigned nr_blocks = i_blocks_per_folio(inode, folio);
	unsigned first = (unsigned)(off >> inode->i_blkbits);
	unsigned last = (unsigned)((off + len - 1) >> inode->i_blkbits);
	unsigned long flags;
	spin_lock_irqsave(&ifs->state_lock, flags);
	// In a folio of 4 blocks, dirtying blocks 1 and 2 sets bits 5 and 6.
	bitmap_set(ifs->state, nr_blocks + first, last - first + 1);
	spin_unlock_irqrestore(&ifs->state_lock, flags);
}

// Lets a reader use part of a folio whose own flag is not yet set. Without a record there is no
// finer state to consult, so the answer is false.
bool iomap_is_partially_uptodate(struct folio *folio, size_t from, size_t count)
{
	auto *ifs = iomap_folio_state_of(folio);
	struct inode *inode = folio->mapping->host;
	if (!ifs)
		return false;
	count = min(folio_size(folio) - from, count);
	if (!count)
		return false;
	unsigned first = (unsigned)(from >> inode->i_blkbits);
	unsigned last = (unsigned)((from + count - 1) >> inode->i_blkbits);
	for (unsigned i = first; i <= last; i++)
		if (!ifs_block_is_uptodate(ifs, i))
			return false;
	return true;
}

// Takes the folio locked and sees that it is unlocked once: by read completion if a part went into
// a bio, otherwise here.
int iomap_read_folio(struct folio *folio, const struct iomap_ops *ops)
{
	struct iomap_iter iter = {};
	iter.inode = folio->mapping->host;
	iter.pos = folio_pos(folio);
	iter.len = folio_size(folio);
	struct iomap_readpage_ctx ctx = {};
	ctx.cur_folio = folio;
	/* Until iomap trace events: reads are not traced. */
	while (iomap_iter(&iter, ops) > 0)
		iter.processed = iomap_read_folio_iter(&iter, &ctx);
	if (ctx.bio) {
		submit_bio(ctx.bio);
		WARN_ON_ONCE(!ctx.cur_folio_in_bio);
	} else {
		WARN_ON_ONCE(ctx.cur_folio_in_bio);
		folio_unlock(folio);
	}
	/* Blocks that failed stay not up to date: the reader sees the error. */
	return 0;
}

void iomap_readahead(struct readahead_control *rac, const struct iomap_ops *ops)
{
	struct iomap_iter iter = {};
	iter.inode = rac->mapping->host;
	iter.pos = readahead_pos(rac);
	iter.len = readahead_length(rac);
	struct iomap_readpage_ctx ctx = {};
	ctx.rac = rac;
	while (iomap_iter(&iter, ops) > 0)
		iter.processed = iomap_readahead_iter(&iter, &ctx);
	if (ctx.bio)
		submit_bio(ctx.bio);
	// The last folio has no successor at whose start iomap_readahead_iter would have unlocked it.
	if (ctx.cur_folio && !ctx.cur_folio_in_bio)
		folio_unlock(ctx.cur_folio);
}

bool iomap_release_folio(struct folio *folio, gfp_t gfp_flags)
{
	/* The record may be all that says which part of the folio is dirty. */
	if (folio_test_dirty(folio))
		return false;
	ifs_free(folio);
	return true;
}

void iomap_invalidate_folio(struct folio *folio, size_t offset, size_t len)
{
	// Losing part of a folio changes nothing here: the remaining blocks still need the record.
	// When the whole folio goes, its dirty state is cancelled before the record is freed.
	if (offset == 0 && len == folio_size(folio)) {
		WARN_ON_ONCE(folio_test_writeback(folio));
		if (folio_test_dirty(folio))
			__folio_cancel_dirty(folio);
		ifs_free(folio);
	}
}

// Dirties the whole folio, block bits included, for callers that cannot say which bytes changed.
// The bits are set before the folio's flag, so the folio does not show as dirty with no dirty
// block behind it.
bool iomap_dirty_folio(struct address_space *mapping, struct folio *folio)
{
	struct inode *inode = mapping->host;
	struct iomap_folio_state *ifs = ifs_alloc(inode, folio, 0);
	if (ifs)
		ifs_set_range_dirty(folio, ifs, 0, folio_size(folio));
	return filemap_dirty_folio(mapping, folio);
}

struct folio *iomap_get_folio(struct iomap_iter *iter, loff_t pos, size_t len)
{
	fgf_t fgp = FGP_WRITE_BEGIN | FGP_NO_FS;
	if (iter->flags & IOMAP_NOWAIT)
		fgp |= FGP_NO_WAIT;
	// The length is a hint for the folio's size. The folio returned may be smaller, so users of it
	// clip their range again.
	fgp |= fgf_set_order(len);
	return __filemap_get_folio(iter->inode->i_mapping, (pgoff_t)(pos >> PAGE_SHIFT), fgp,
				   mapping_gfp_mask(iter->inode->i_mapping));
}

// Gets the folio for a write and makes ready what the write will not cover. On 0 the caller holds
// it locked and referenced, unless IOMAP_F_STALE is set, when *foliop is untouched; on an error
// the folio has already been given back.
int iomap_write_begin(struct iomap_iter *iter, loff_t pos, size_t len, struct folio **foliop)
{
	const struct iomap_folio_ops *folio_ops = iter->iomap.folio_ops;
	const struct iomap *srcmap = iomap_iter_srcmap(iter);
	int status = 0;

	BUG_ON(pos + (loff_t)len > iter->iomap.offset + (loff_t)iter->iomap.length);
	if (srcmap != &iter->iomap)
		BUG_ON(pos + (loff_t)len > srcmap->offset + (loff_t)srcmap->length);
	// Checked once per folio, so a killed task can leave a long write early.
	if (fatal_signal_pending(current))
		return -EINTR;
	// Without large folios the piece ends with the page: at pos 5000 and 4096-byte pages, at most
	// 3192 bytes remain.
	if (!mapping_large_folio_support(iter->inode->i_mapping))
		len = min(len, PAGE_SIZE - offset_in_page(pos));

	struct folio *folio = (folio_ops && folio_ops->get_folio) ? folio_ops->get_folio(iter, pos, (unsigned)len)
								   : iomap_get_folio(iter, pos, len);
	if (IS_ERR(folio))
		return (int)PTR_ERR(folio);

	/* The mapping may have changed while the folio lock was awaited:
	 * the walk maps this position again. */
	if (folio_ops && folio_ops->iomap_valid && !folio_ops->iomap_valid(iter->inode, &iter->iomap)) {
		iter->iomap.flags |= IOMAP_F_STALE;
		goto out_unlock;
	}
	if (pos + (loff_t)len > folio_pos(folio) + (loff_t)folio_size(folio))
		len = (size_t)(folio_pos(folio) + (loff_t)folio_size(folio) - pos);

	if (srcmap->type == IOMAP_INLINE) {
		status = WARN_ON_ONCE(srcmap->offset != 0) ? -EIO : iomap_read_inline_data(iter, folio);
	} else if (srcmap->flags & IOMAP_F_BUFFER_HEAD) {
		status = __block_write_begin_int(folio, pos, (unsigned)len, nullptr, srcmap);
	} else {
		status = __iomap_write_begin(iter, pos, len, folio);
	}
	if (unlikely(status))
		goto out_unlock;
	*foliop = folio;
	return 0;
out_unlock:
	// A length of 0 tells a put_folio hook that nothing was written. The stale case comes through
	// here too, with status still 0.
	__iomap_put_folio(iter, pos, 0, folio);
	return status;
}

// Completes what iomap_write_begin started, choosing the path by the same source mapping. True
// means the copied bytes count; false means none do and the caller has to repeat them.
bool iomap_write_end(struct iomap_iter *iter, loff_t pos, size_t len, size_t copied, struct folio *folio)
{
	const struct iomap *srcmap = iomap_iter_srcmap(iter);
	if (srcmap->type == IOMAP_INLINE) {
		iomap_write_end_inline(iter, folio, pos, copied);
		return true;
	}
	if (srcmap->flags & IOMAP_F_BUFFER_HEAD) {
		size_t bh_written = (size_t)block_write_end(nullptr, iter->inode->i_mapping, pos, (unsigned)len,
							    (unsigned)copied, folio, nullptr);
		WARN_ON_ONCE(bh_written != copied && bh_written != 0);
		return bh_written == copied;
	}
	return __iomap_write_end(iter->inode, pos, len, copied, folio);
}

ssize_t iomap_file_buffered_write(struct kiocb *iocb, struct iov_iter *from, const struct iomap_ops *ops,
				  void *private_)
{
	struct iomap_iter iter = {};
	iter.inode = iocb->ki_filp->f_mapping->host;
	iter.pos = iocb->ki_pos;
	iter.len = iov_iter_count(from);
	iter.flags = IOMAP_WRITE;
	iter.private_ = private_;
	if (iocb->ki_flags & KI_F_NOWAIT)
		iter.flags |= IOMAP_NOWAIT;
	int ret;
	while ((ret = iomap_iter(&iter, ops)) > 0)
		iter.processed = iomap_write_iter(&iter, from);
	// An unmoved position means nothing was written, so ret is passed on. After partial progress
	// the byte count is returned and the error is not.
	if (unlikely(iter.pos == iocb->ki_pos))
		return ret;
	ssize_t written = iter.pos - iocb->ki_pos;
	iocb->ki_pos = iter.pos;
	return written;
}

// Gives back reservations in the range that no dirty cached data needs. It looks for cached data
// range by range and lets iomap_write_delalloc_scan punch the gaps between dirty folios.
void iomap_write_delalloc_release(struct inode *inode, loff_t start_byte, loff_t end_byte, unsigned flags,
				  struct iomap *iomap, iomap_punch_t punch)
{
	loff_t punch_start_byte = start_byte;
	// The search ends at the file size, but the last punch below still runs to end_byte, so
	// reservations beyond the size are released as well.
	const loff_t scan_end_byte = min(i_size_read(inode), end_byte);

	while (start_byte < scan_end_byte) {
		start_byte = mapping_seek_hole_data(inode->i_mapping, start_byte, scan_end_byte, SEEK_DATA);
		// Nothing cached is left, so the remainder is one gap for the final punch.
		if (start_byte == -ENXIO || start_byte == scan_end_byte)
			break;
		if (WARN_ON_ONCE(start_byte < 0))
			return;
		WARN_ON_ONCE(start_byte < punch_start_byte);
		WARN_ON_ONCE(start_byte > scan_end_byte);
		loff_t data_end = mapping_seek_hole_data(inode->i_mapping, start_byte, scan_end_byte, SEEK_HOLE);
		if (WARN_ON_ONCE(data_end < 0))
			return;
		/* The data went away meanwhile: look again from here. */
		if (data_end == start_byte)
			continue;
		WARN_ON_ONCE(data_end < start_byte);
		WARN_ON_ONCE(data_end > scan_end_byte);
		iomap_write_delalloc_scan(inode, &punch_start_byte, start_byte, data_end, iomap, punch);
		start_byte = data_end;
	}
	if (punch_start_byte < end_byte)
		punch(inode, punch_start_byte, end_byte - punch_start_byte, iomap);
}

int iomap_zero_range(struct inode *inode, loff_t pos, loff_t len, bool *did_zero, const struct iomap_ops *ops)
{
	struct address_space *mapping = inode->i_mapping;
	struct iomap_iter iter = {};
	iter.inode = inode;
	iter.pos = pos;
	iter.len = (u64)len;
	iter.flags = IOMAP_ZERO;
	/* Dirty cached data over a hole or unwritten extent reads as data
	 * until it is written back: such a range is flushed once first. */
	bool range_dirty = mapping->nrpages &&
			   (mapping_tagged(mapping, PAGECACHE_MARK_DIRTY) ||
			    mapping_tagged(mapping, PAGECACHE_MARK_WRITEBACK)) &&
			   filemap_range_has_writeback(mapping, pos, pos + len - 1);
	int ret;
	while ((ret = iomap_iter(&iter, ops)) > 0) {
		const struct iomap *srcmap = iomap_iter_srcmap(&iter);
		if (srcmap->type == IOMAP_HOLE || srcmap->type == IOMAP_UNWRITTEN) {
			if (range_dirty) {
				// Cleared because the flush covers the rest of the range; holes found later are
				// skipped without another one.
				range_dirty = false;
				iter.processed = iomap_zero_iter_flush_and_stale(&iter);
			} else {
				// A hole or unwritten extent already reads as zeroes, so its length counts as
				// done.
				iter.processed = (s64)iomap_length(&iter);
			}
			continue;
		}
		iter.processed = iomap_zero_iter(&iter, did_zero);
	}
	return ret;
}

// Zeroes from pos to the end of its block: with 4096-byte blocks and pos 5000, off is 904 and 3192
// bytes are cleared. A pos on a block boundary needs nothing.
int iomap_truncate_page(struct inode *inode, loff_t pos, bool *did_zero, const struct iomap_ops *ops)
{
	const unsigned blocksize = i_blocksize(inode);
	const unsigned off = (unsigned)pos & (blocksize - 1);
	if (!off)
		return 0;
	return iomap_zero_range(inode, pos, blocksize - off, did_zero, ops);
}

int iomap_file_unshare(struct inode *inode, loff_t pos, loff_t len, const struct iomap_ops *ops)
{
	const loff_t size = i_size_read(inode);
	if (pos < 0 || pos >= size)
		return 0;
	struct iomap_iter iter = {};
	iter.inode = inode;
	iter.pos = pos;
	// Cut at the file size, since there is no data to copy beyond it.
	iter.len = (u64)min(len, size - pos);
	iter.flags = IOMAP_WRITE | IOMAP_UNSHARE;
	int ret;
	while ((ret = iomap_iter(&iter, ops)) > 0)
		iter.processed = iomap_unshare_iter(&iter);
	return ret;
}

vm_fault_t iomap_page_mkwrite(struct vm_fault *vmf, const struct iomap_ops *ops)
{
	struct iomap_iter iter = {};
	iter.inode = file_inode(vmf->vma->vm_file);
	iter.flags = IOMAP_WRITE | IOMAP_FAULT;
	struct folio *folio = page_folio(vmf->page);
	int ret;

	folio_lock(folio);
	const loff_t size = i_size_read(iter.inode);
	// The folio was not locked when the fault came in, so truncation may have taken it out of the
	// file; this has to be checked under the lock.
	if (folio->mapping != iter.inode->i_mapping || folio_pos(folio) >= size) {
		/* Truncated away: the fault is retried. */
		ret = -EFAULT;
		goto out_unlock;
	}
	iter.pos = folio_pos(folio);
	iter.len = folio_size(folio);
	// In the file's last folio just the part inside the file is mapped for writing.
	if (iter.pos + (loff_t)iter.len > size)
		iter.len = (u64)(size - iter.pos);
	while ((ret = iomap_iter(&iter, ops)) > 0)
		iter.processed = iomap_folio_mkwrite_iter(&iter, folio);
	if (ret < 0)
		goto out_unlock;
	// Waits for writeback that needs unchanging contents, so that the task does not alter the page
	// while it is being written out.
	folio_wait_stable(folio);
	// The folio stays locked on success, and this code tells the fault handler so.
	return VM_FAULT_LOCKED;
out_unlock:
	folio_unlock(folio);
	return vmf_fs_error(ret);
}

} // extern "C"
