/* Direct I/O through a file system's mappings: each mapped (or, for a
 * write, unwritten) extent becomes bios built on the caller's pages;
 * holes and unwritten extents read as zeroes; inline extents are copied.
 * One iomap_dio record counts the bios of a request and decides where its
 * completion runs: in the waiting submitter, in the bio completion (reads),
 * in the issuer's deferred context (pure overwrites) or on the super
 * block's completion queue. Until iomap trace events: nothing is traced. */
#include <korvu/atomic.h>
#include <korvu/bio.h>
#include <korvu/blkdev.h>
#include <korvu/err.h>
#include <korvu/fs.h>
#include <korvu/fs_super.h>
#include <korvu/init.h>
#include <korvu/iomap.h>
#include <korvu/mm.h>
#include <korvu/pagemap.h>
#include <korvu/printk.h>
#include <korvu/sched.h>
#include <korvu/slab.h>
#include <korvu/uio.h>
#include <korvu/wait_bit.h>
#include <korvu/workqueue.h>
#include <korvu/writeback.h>

/* One request, from submission to completion. */
struct iomap_dio {
	struct kiocb *iocb;
	const struct iomap_dio_ops *dops;
	loff_t i_size;
	// Counts bytes as they are handed to bios, zeroed or copied, not as the device finishes them;
	// iomap_dio_complete reports it only when no error was recorded.
	loff_t size;
	// Starts at 1 for the submitter and gains one per bio, so three bios make it 4. Whoever drops
	// it to 0 starts the completion, which cannot happen while bios are still being built.
	atomic_t ref;
	unsigned flags;
	int error;
	// Added to a positive result only, so an error or a zero result is returned unchanged.
	size_t done_before;
	bool wait_for_completion;
	// The two halves share storage. The submit half is valid while the submitter holds its
	// reference or waits; the work item may overwrite it only when the last reference is gone and
	// nobody waits.
	union {
		struct {
			struct iov_iter *iter;
			struct task_struct *waiter;
		} submit;
		struct {
			struct work_struct work;
		} aio;
	};
};

namespace {

// These private bits share the flags word with DIO_CONVERT_UNWRITTEN and DIO_SHARED_EXTENT, and
// the end_io hook receives the whole word. This bit begins as a permission from the issuer and is
// withdrawn as soon as an extent needs more work at completion.
constexpr unsigned DIO_CALLER_COMPLETION = 1u << 26;
constexpr unsigned DIO_INLINE_COMPLETION = 1u << 27;
// Provisional: the first bio-backed write extent that cannot use forced unit access clears it for
// the whole request. If it survives submission, the final sync is dropped.
constexpr unsigned DIO_WRITE_THROUGH = 1u << 28;
constexpr unsigned DIO_SYNC_AT_END = 1u << 29;
constexpr unsigned DIO_IS_WRITE = 1u << 30;
constexpr unsigned DIO_DIRTY_PAGES = 1u << 31;

constexpr unsigned ZERO_REGION_ORDER = 4; /* 64 KiB */
constexpr size_t ZERO_REGION_SIZE = PAGE_SIZE << ZERO_REGION_ORDER;
struct page *zero_region;

// Stores an error only while the field is still 0, so the first failure wins even when several
// bios and the submitter report at once.
void dio_set_error(struct iomap_dio *dio, int err)
{
	int zero = 0;
	__atomic_compare_exchange_n(&dio->error, &zero, err, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED);
}

void dio_begin_inode(struct inode *inode) { atomic_inc(&inode->i_dio_count); }

void dio_end_inode(struct inode *inode)
{
	if (atomic_dec_and_test(&inode->i_dio_count))
		wake_up_var(&inode->i_dio_count);
}

struct bio *dio_alloc_bio(const struct iomap_iter *iter, struct iomap_dio *dio, unsigned short nr_vecs, blk_opf_t opf)
{
	struct bio_set *bs = dio->dops && dio->dops->bio_set ? dio->dops->bio_set : &fs_bio_set;
	return bio_alloc_bioset(iter->iomap.bdev, nr_vecs, opf, GFP_KERNEL, bs);
}

// Takes the bio's reference before submission, because the bio may complete, and drop that
// reference, before the submit call returns.
void iomap_dio_submit_bio(const struct iomap_iter *iter, struct iomap_dio *dio, struct bio *bio, loff_t pos)
{
	struct kiocb *iocb = dio->iocb;
	atomic_inc(&dio->ref);
	/* Only a single bio of an asynchronous request can be polled. */
	if ((iocb->ki_flags & KI_F_POLLED) && !dio->wait_for_completion) {
		bio->bi_opf |= REQ_POLLED;
		// Publishes the bio so that the issuer can find it for polling; inline completion clears
		// the pointer again before the bio is released.
		WRITE_ONCE(iocb->private_, bio);
	}
	if (dio->dops && dio->dops->submit_io)
		dio->dops->submit_io(iter, bio, pos);
	else
		submit_bio(bio);
}

void iomap_dio_complete_work(struct work_struct *work)
{
	struct iomap_dio *dio = container_of(work, struct iomap_dio, aio.work);
	struct kiocb *iocb = dio->iocb;
	iocb->ki_complete(iocb, iomap_dio_complete(dio));
}

// Lets the issuer run the ordinary completion later through iocb->dio_complete; the real result
// comes from here, which is why ki_complete is first called with 0.
ssize_t iomap_dio_deferred_complete(void *data) { return iomap_dio_complete(static_cast<struct iomap_dio *>(data)); }

// Records the bio's error before dropping its reference, so that whoever completes the request
// sees it. Only the last bio to finish goes on to wake the waiter or complete the request; the
// pages and the bio itself are released for every bio.
void iomap_dio_bio_end_io(struct bio *bio)
{
	struct iomap_dio *dio = static_cast<struct iomap_dio *>(bio->bi_private);
	// Read before the reference is dropped: afterwards another context may complete and free the
	// record.
	bool should_dirty = dio->flags & DIO_DIRTY_PAGES;
	if (bio->bi_status)
		dio_set_error(dio, blk_status_to_errno(bio->bi_status));
	if (atomic_dec_and_test(&dio->ref)) {
		struct kiocb *iocb = dio->iocb;
		if (dio->wait_for_completion) {
			struct task_struct *waiter = dio->submit.waiter;
			// Clearing the waiter is the signal the submitter's loop tests for. From here on it
			// may free the record, so the wake-up uses the local copy.
			WRITE_ONCE(dio->submit.waiter, nullptr);
			if (waiter == current)
				__set_current_state(TASK_RUNNING);
			else
				wake_up_process(waiter);
		} else {
			if (dio->error)
				dio->flags &= ~DIO_INLINE_COMPLETION;
			if (dio->flags & DIO_INLINE_COMPLETION) {
				WRITE_ONCE(iocb->private_, nullptr);
				iocb->ki_complete(iocb, iomap_dio_complete(dio));
			} else if (dio->flags & DIO_CALLER_COMPLETION) {
				/* The issuer finishes it in its own context. */
				iocb->private_ = dio;
				iocb->dio_complete = iomap_dio_deferred_complete;
				iocb->ki_complete(iocb, 0);
			} else {
				struct inode *inode = file_inode(iocb->ki_filp);
				INIT_WORK(&dio->aio.work, iomap_dio_complete_work);
				queue_work(inode->i_sb->s_dio_done_wq, &dio->aio.work);
			}
		}
	}
	// bio_check_pages_dirty takes over the bio and its pages, so only the other branch releases
	// them here.
	if (should_dirty) {
		bio_check_pages_dirty(bio);
	} else {
		bio_release_pages(bio, false);
		bio_put(bio);
	}
}

// Writes len zero bytes at pos as a bio of its own, counted in the record's references but not in
// its size, since the caller did not ask for these bytes.
int iomap_dio_zero(const struct iomap_iter *iter, struct iomap_dio *dio, loff_t pos, unsigned len)
{
	if (WARN_ON_ONCE(len > ZERO_REGION_SIZE))
		return -EINVAL;
	// One vector is enough because the zero region is physically contiguous.
	struct bio *bio = dio_alloc_bio(iter, dio, 1, REQ_OP_WRITE | REQ_SYNC | REQ_IDLE);
	bio->bi_iter.bi_sector = iomap_sector(&iter->iomap, pos);
	bio->bi_private = dio;
	bio->bi_end_io = iomap_dio_bio_end_io;
	__bio_add_page(bio, zero_region, len, 0);
	iomap_dio_submit_bio(iter, dio, bio, pos);
	return 0;
}

// Turns one mapped extent, or an unwritten one on a write, into bios on the caller's pages, with
// zeroed padding around them where a block is only partly written. Returns the bytes submitted; an
// error is returned only if nothing was.
s64 iomap_dio_bio_iter(const struct iomap_iter *iter, struct iomap_dio *dio)
{
	const struct iomap *iomap = &iter->iomap;
	struct inode *inode = iter->inode;
	const unsigned fs_block_size = i_blocksize(inode);
	const loff_t length = (loff_t)iomap_length(iter);
	loff_t pos = iter->pos;
	const bool is_write = iter->flags & IOMAP_WRITE;
	blk_opf_t opf = REQ_OP_READ;
	bool need_zeroout = false, use_fua = false;
	s64 copied = 0;
	int ret = 0;
	unsigned lbs = bdev_logical_block_size(iomap->bdev);
	// Or-ing the two tests both at once: with 512-byte sectors, pos 1024 and length 700 leave 188
	// in the low bits and are refused. Memory alignment is checked against the device's DMA mask.
	if (((pos | length) & (lbs - 1)) ||
	    !iov_iter_is_aligned(dio->submit.iter, bdev_get_queue(iomap->bdev)->limits.dma_alignment, 0))
		return -EINVAL;
	if (is_write) {
		// The flag tells the end_io hook that the extent was unwritten. Its old disk content must
		// not show through once it counts as written, so the uncovered parts of the edge blocks
		// are zeroed.
		if (iomap->type == IOMAP_UNWRITTEN) {
			dio->flags |= DIO_CONVERT_UNWRITTEN;
			need_zeroout = true;
		}
		if (iomap->flags & IOMAP_F_SHARED)
			dio->flags |= DIO_SHARED_EXTENT;
		if (iomap->flags & IOMAP_F_NEW) {
			need_zeroout = true;
		} else if (iomap->type == IOMAP_MAPPED) {
			struct request_queue *q = bdev_get_queue(iomap->bdev);
			// Forced unit access replaces the final sync only for plain mapped extents with no
			// sharing or dirty metadata, and only if the device supports it or has no volatile
			// cache.
			if (!(iomap->flags & (IOMAP_F_SHARED | IOMAP_F_DIRTY)) && (dio->flags & DIO_WRITE_THROUGH) &&
			    (blk_queue_fua(q) || !blk_queue_has_volatile_cache(q)))
				use_fua = true;
			else if (dio->flags & DIO_SYNC_AT_END)
				dio->flags &= ~DIO_CALLER_COMPLETION;
		}
	}
	struct iov_iter *it = dio->submit.iter;
	size_t orig_count = iov_iter_count(it);
	// Limits the iterator to this mapping; the exit path restores the rest. With 10000 bytes left
	// and a 4096-byte mapping fully submitted, it is re-expanded to 5904.
	iov_iter_truncate(it, (u64)length);
	if (!iov_iter_count(it)) {
		iov_iter_reexpand(it, orig_count);
		return 0;
	}
	/* Completion in the issuer's context cannot zero, flush or grow the file. */
	if (need_zeroout || ((dio->flags & DIO_SYNC_AT_END) && !use_fua) ||
	    (is_write && pos + length > i_size_read(inode)))
		dio->flags &= ~DIO_CALLER_COMPLETION;
	if (!(dio->flags & (DIO_INLINE_COMPLETION | DIO_CALLER_COMPLETION)))
		dio->iocb->ki_flags &= ~KI_F_POLLED;
	if (need_zeroout) {
		// With 4096-byte blocks and a write of 1024 bytes at 5120, the head pad is 1024, covering
		// 4096 to 5119. The write ends at 6144, so the tail pad below is 2048, up to 8191.
		unsigned pad = (unsigned)(pos & (fs_block_size - 1));
		if (pad) {
			ret = iomap_dio_zero(iter, dio, pos - pad, pad);
			if (ret)
				goto out;
		}
	}
	if (is_write) {
		opf = REQ_OP_WRITE | REQ_SYNC | REQ_IDLE;
		if (use_fua)
			opf |= REQ_FUA;
		else
			dio->flags &= ~DIO_WRITE_THROUGH;
	}
	{
		// A bvec iterator counts as 0 pages here and below, so the loop body runs exactly once for
		// it.
		int nr_pages = iov_iter_is_bvec(it) ? 0 : iov_iter_npages(it, BIO_MAX_VECS);
		do {
			// An earlier bio has already failed, so building stops. The iterator goes back to the
			// start of this extent and 0 is returned, as the record already holds the error.
			if (dio->error) {
				iov_iter_revert(it, (size_t)copied);
				copied = ret = 0;
				goto out;
			}
			struct bio *bio = dio_alloc_bio(iter, dio, (unsigned short)nr_pages, opf);
			bio->bi_iter.bi_sector = iomap_sector(iomap, pos);
			bio->bi_write_hint = inode->i_write_hint;
			bio->bi_ioprio = dio->iocb->ki_ioprio;
			bio->bi_private = dio;
			bio->bi_end_io = iomap_dio_bio_end_io;
			// Fills the bio and advances the iterator. On failure this bio was never submitted and
			// holds no reference on the record, so a plain put is enough; bios sent earlier still
			// need their tail padding.
			ret = bio_iov_iter_get_pages(bio, it);
			if (unlikely(ret)) {
				bio_put(bio);
				goto zero_tail;
			}
			// Kept in a local because the bio may complete and be freed once it is submitted,
			// while pos is advanced after that.
			size_t n = bio->bi_iter.bi_size;
			if (!is_write && (dio->flags & DIO_DIRTY_PAGES))
				bio_set_pages_dirty(bio);
			dio->size += (loff_t)n;
			copied += (s64)n;
			nr_pages = iov_iter_is_bvec(it) ? 0 : iov_iter_npages(it, BIO_MAX_VECS);
			// Pages left over mean a second bio, so polling must be switched off before the submit
			// call below tests the flag.
			if (nr_pages)
				dio->iocb->ki_flags &= ~KI_F_POLLED;
			iomap_dio_submit_bio(iter, dio, bio, pos);
			pos += (loff_t)n;
		} while (nr_pages);
	}
zero_tail:
	// A write ending at or past the end of the file also needs its last block cleared, even in an
	// ordinary mapped extent, or stale disk bytes after the new end could be read.
	if (need_zeroout || (is_write && pos >= i_size_read(inode))) {
		unsigned pad = (unsigned)(pos & (fs_block_size - 1));
		if (pad)
			iomap_dio_zero(iter, dio, pos, fs_block_size - pad);
	}
out:
	iov_iter_reexpand(it, orig_count - (size_t)copied);
	if (copied)
		return copied;
	return ret;
}

// A short count is accepted as progress; only a buffer that takes no bytes at all gives -EFAULT.
s64 iomap_dio_hole_iter(const struct iomap_iter *iter, struct iomap_dio *dio)
{
	size_t length = iov_iter_zero((size_t)iomap_length(iter), dio->submit.iter);
	dio->size += (loff_t)length;
	if (!length)
		return -EFAULT;
	return (s64)length;
}

s64 iomap_dio_inline_iter(const struct iomap_iter *iomi, struct iomap_dio *dio)
{
	const struct iomap *iomap = &iomi->iomap;
	struct iov_iter *iter = dio->submit.iter;
	void *inline_data = static_cast<char *>(iomap->inline_data) + (iomi->pos - iomap->offset);
	loff_t length = (loff_t)iomap_length(iomi);
	loff_t pos = iomi->pos;
	// Inline data must lie within a single page, or the copies below would run past it.
	if (WARN_ON_ONCE(offset_in_page((unsigned long)iomap->inline_data) + iomap->length > PAGE_SIZE))
		return -EIO;
	size_t copied;
	if (dio->flags & DIO_IS_WRITE) {
		loff_t size = i_size_read(iomi->inode);
		if (pos > size)
			memset(static_cast<char *>(iomap->inline_data) + size, 0, (size_t)(pos - size));
		copied = copy_from_iter(inline_data, (size_t)length, iter);
		if (copied) {
			// The file grows only by what was really copied: at size 100, a copy of 50 bytes to
			// pos 80 makes it 130.
			if (pos + (loff_t)copied > size)
				i_size_write(iomi->inode, pos + (loff_t)copied);
			mark_inode_dirty(iomi->inode);
		}
	} else {
		copied = copy_to_iter(inline_data, (size_t)length, iter);
	}
	dio->size += (loff_t)copied;
	if (!copied)
		return -EFAULT;
	return (s64)copied;
}

s64 iomap_dio_iter(const struct iomap_iter *iter, struct iomap_dio *dio)
{
	switch (iter->iomap.type) {
	case IOMAP_HOLE:
		if (WARN_ON_ONCE(dio->flags & DIO_IS_WRITE))
			return -EIO;
		return iomap_dio_hole_iter(iter, dio);
	case IOMAP_UNWRITTEN:
		if (!(dio->flags & DIO_IS_WRITE))
			return iomap_dio_hole_iter(iter, dio);
		return iomap_dio_bio_iter(iter, dio);
	case IOMAP_MAPPED:
		return iomap_dio_bio_iter(iter, dio);
	case IOMAP_INLINE:
		return iomap_dio_inline_iter(iter, dio);
	case IOMAP_DELALLOC:
		/* A buffered write or a mapping raced with this request. */
		pr_warn_ratelimited("Direct I/O collision with buffered writes! File: %pD4 Comm: %.20s\n",
				    dio->iocb->ki_filp, current->comm);
		return -EIO;
	default:
		WARN_ON_ONCE(1);
		return -EIO;
	}
}

} // namespace

extern "C" {

// Runs once per submitted request, after the last reference is gone, and frees the record, so
// callers may use nothing but the returned count or error.
ssize_t iomap_dio_complete(struct iomap_dio *dio)
{
	const struct iomap_dio_ops *dops = dio->dops;
	struct kiocb *iocb = dio->iocb;
	loff_t offset = iocb->ki_pos;
	ssize_t ret = dio->error;
	// The hook sees the recorded error and its return value replaces it; anything but 0 suppresses
	// the byte count below.
	if (dops && dops->end_io)
		ret = dops->end_io(iocb, (ssize_t)dio->size, (int)ret, dio->flags);
	if (likely(!ret)) {
		// For a read at 8192 of a 10000-byte file, 4096 bytes submitted are cut to 1808.
		ret = (ssize_t)dio->size;
		/* A read stops at the end of the file as it was at the start. */
		if (offset + ret > dio->i_size && !(dio->flags & DIO_IS_WRITE))
			ret = (ssize_t)(dio->i_size - offset);
	}
	/* Readers may have cached the old data meanwhile. */
	if (!dio->error && dio->size && (dio->flags & DIO_IS_WRITE))
		kiocb_invalidate_post_direct_write(iocb, (size_t)dio->size);
	// Dropped only after the hook and the invalidation, so that those waiting for the inode's
	// direct I/O to drain find both done.
	dio_end_inode(file_inode(iocb->ki_filp));
	if (ret > 0) {
		iocb->ki_pos += ret;
		if (dio->flags & DIO_SYNC_AT_END) {
			struct inode *inode = file_inode(iocb->ki_filp);
			if ((iocb->ki_flags & KI_F_DSYNC) || IS_SYNC(inode)) {
				// ki_pos has already moved, so the range is worked out backwards: 8192 bytes
				// written at 4096 leave it at 12288, and 4096 to 12287 is synced. The last
				// argument, 1, asks for a data-only sync.
				int err = vfs_fsync_range(iocb->ki_filp, iocb->ki_pos - ret, iocb->ki_pos - 1,
							  (iocb->ki_flags & KI_F_SYNC) ? 0 : 1);
				if (err)
					ret = err;
			}
		}
		if (ret > 0)
			ret += (ssize_t)dio->done_before;
	}
	kfree(dio);
	return ret;
}

// Submits the whole request. Returns null when there is nothing to transfer, an error pointer on
// failure or when the request was queued, and otherwise a finished record that the caller must
// pass to iomap_dio_complete.
struct iomap_dio *__iomap_dio_rw(struct kiocb *iocb, struct iov_iter *iter, const struct iomap_ops *ops,
				 const struct iomap_dio_ops *dops, unsigned dio_flags, void *private_,
				 size_t done_before)
{
	struct inode *inode = file_inode(iocb->ki_filp);
	struct iomap_iter iomi = {};
	iomi.inode = inode;
	iomi.pos = iocb->ki_pos;
	iomi.len = iov_iter_count(iter);
	iomi.flags = IOMAP_DIRECT;
	iomi.private_ = private_;
	bool wait_for_completion = is_sync_kiocb(iocb) || (dio_flags & IOMAP_DIO_FORCE_WAIT);
	struct blk_plug plug;
	int ret = 0;
	if (!iomi.len)
		return nullptr;
	struct iomap_dio *dio = static_cast<struct iomap_dio *>(kzalloc(sizeof(*dio), GFP_KERNEL));
	if (!dio)
		return static_cast<struct iomap_dio *>(ERR_PTR(-ENOMEM));
	dio->iocb = iocb;
	atomic_set(&dio->ref, 1);
	dio->i_size = i_size_read(inode);
	dio->dops = dops;
	dio->done_before = done_before;
	dio->submit.iter = iter;
	dio->submit.waiter = current;
	if (iocb->ki_flags & KI_F_NOWAIT)
		iomi.flags |= IOMAP_NOWAIT;
	if (iov_iter_rw(iter) == READ) {
		dio->flags |= DIO_INLINE_COMPLETION;
		if (iomi.pos >= dio->i_size)
			goto out_free_dio;
		if (user_backed_iter(iter))
			dio->flags |= DIO_DIRTY_PAGES;
		// The disk must hold what the page cache has dirty in this range, or the read would return
		// older data.
		ret = kiocb_write_and_wait(iocb, iomi.len);
		if (ret)
			goto out_free_dio;
	} else {
		iomi.flags |= IOMAP_WRITE;
		dio->flags |= DIO_IS_WRITE;
		if (iocb->ki_flags & KI_F_CALLER_COMP)
			dio->flags |= DIO_CALLER_COMPLETION;
		if (dio_flags & IOMAP_DIO_OVERWRITE_ONLY) {
			// Preset for the check below: an overwrite-only request reaching past the end of the
			// file is refused before anything is submitted.
			ret = -EAGAIN;
			if (iomi.pos >= dio->i_size || iomi.pos + (loff_t)iomi.len > dio->i_size)
				goto out_free_dio;
			iomi.flags |= IOMAP_OVERWRITE_ONLY;
		}
		if ((iocb->ki_flags & KI_F_DSYNC) || IS_SYNC(inode)) {
			dio->flags |= DIO_SYNC_AT_END;
			/* Full sync needs the metadata too, which forced unit access does not give. */
			if (!(iocb->ki_flags & KI_F_SYNC))
				dio->flags |= DIO_WRITE_THROUGH;
		}
		ret = kiocb_invalidate_pages(iocb, iomi.len);
		if (ret) {
			/* Anything but "would block" falls back to buffered I/O. */
			if (ret != -EAGAIN)
				ret = -ENOTBLK;
			goto out_free_dio;
		}
		if (!wait_for_completion && !inode->i_sb->s_dio_done_wq) {
			ret = sb_init_dio_done_wq(inode->i_sb);
			if (ret < 0)
				goto out_free_dio;
		}
	}
	// From here on the error exits no longer free the record directly; errors are stored in it,
	// and iomap_dio_complete drops this count.
	dio_begin_inode(inode);
	blk_start_plug(&plug);
	while ((ret = iomap_iter(&iomi, ops)) > 0) {
		iomi.processed = iomap_dio_iter(&iomi, dio);
		/* Only a single bio can be polled. */
		iocb->ki_flags &= ~KI_F_POLLED;
	}
	// Sends out bios still held in the plug before the submitter may sleep waiting for them.
	blk_finish_plug(&plug);
	/* The iterator counts only what lies before the end of the file. */
	if (iov_iter_rw(iter) == READ && iomi.pos >= dio->i_size)
		iov_iter_revert(iter, (size_t)(iomi.pos - dio->i_size));
	// A fault after some progress becomes a short transfer, provided the caller allows partial
	// results. Waiting lets the caller learn the count now, except for a no-wait request.
	if (ret == -EFAULT && dio->size && (dio_flags & IOMAP_DIO_PARTIAL)) {
		if (!(iocb->ki_flags & KI_F_NOWAIT))
			wait_for_completion = true;
		ret = 0;
	}
	if (ret == -ENOTBLK) {
		wait_for_completion = true;
		ret = 0;
	}
	if (ret < 0)
		dio_set_error(dio, ret);
	if (dio->flags & DIO_WRITE_THROUGH)
		dio->flags &= ~DIO_SYNC_AT_END;
	// Must be set before the submitter's reference is dropped: the last bio decides by it whether
	// to wake a task or complete the request itself.
	WRITE_ONCE(dio->wait_for_completion, wait_for_completion);
	// If bios remain and nobody waits, the record may already be freed, so it is not touched
	// again; the local flag is tested instead.
	if (!atomic_dec_and_test(&dio->ref)) {
		if (!wait_for_completion)
			return static_cast<struct iomap_dio *>(ERR_PTR(-EIOCBQUEUED));
		for (;;) {
			// The state is set before the waiter is tested, so a wake-up arriving between the test
			// and the sleep is not lost.
			set_current_state(TASK_UNINTERRUPTIBLE);
			if (!READ_ONCE(dio->submit.waiter))
				break;
			blk_io_schedule();
		}
		__set_current_state(TASK_RUNNING);
	}
	return dio;

// Reached only before the inode's count is raised, so freeing the record is all there is to undo.
// A read starting at or past the end of the file arrives with ret 0 and yields null.
out_free_dio:
	kfree(dio);
	if (ret)
		return static_cast<struct iomap_dio *>(ERR_PTR(ret));
	return nullptr;
}

ssize_t iomap_dio_rw(struct kiocb *iocb, struct iov_iter *iter, const struct iomap_ops *ops,
		     const struct iomap_dio_ops *dops, unsigned dio_flags, void *private_, size_t done_before)
{
	struct iomap_dio *dio = __iomap_dio_rw(iocb, iter, ops, dops, dio_flags, private_, done_before);
	// Null becomes 0 and an error pointer its code, including -EIOCBQUEUED, after which the
	// completion belongs to the bios.
	if (IS_ERR_OR_NULL(dio))
		return PTR_ERR_OR_ZERO(dio);
	return iomap_dio_complete(dio);
}

int iomap_dio_init(void)
{
	zero_region = alloc_pages(GFP_KERNEL | __GFP_ZERO, ZERO_REGION_ORDER);
	return zero_region ? 0 : -ENOMEM;
}
fs_initcall(iomap_dio_init);

} // extern "C"
