/*
 * Write-back of file data to the device: folios become write bios, and
 * every bio of one write-back step belongs to one I/O-end record. The
 * record says what must follow the data onto the disk: blocks written as
 * unwritten extents are converted only after the last bio completed (in
 * the submitter, or on the "zid4-rsv-conversion" work queue when the last
 * bio completes in interrupt context), and the folios of such blocks stay
 * under write-back until then.
 */
#include <korvu/bio.h>
#include <korvu/blk-cgroup.h>
#include <korvu/blkdev.h>
#include <korvu/buffer_head.h>
#include <korvu/bug.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/fs.h>
#include <korvu/guard.h>
#include <korvu/highmem.h>
#include <korvu/mm.h>
#include <korvu/pagemap.h>
#include <korvu/printk.h>
#include <korvu/ratelimit.h>
#include <korvu/slab.h>
#include <korvu/spinlock.h>
#include <korvu/wait.h>
#include <korvu/workqueue.h>
#include <korvu/writeback.h>
#include <korvu/zov2.h>

#include "zid4.h"

static struct kmem_cache *io_end_cachep;
static struct kmem_cache *io_end_vec_cachep;

wait_queue_head_t zid4__ioend_wq[ZID4_IOEND_WQ_HASHSZ];

static wait_queue_head_t *zid4_ioend_wq(struct inode *inode)
{
	return &zid4__ioend_wq[(unsigned long)inode % ZID4_IOEND_WQ_HASHSZ];
}

int zid4_init_pageio(void)
{
	io_end_cachep = kmem_cache_create("zid4_io_end", sizeof(struct zid4_io_end), __alignof__(struct zid4_io_end),
					  SLAB_RECLAIM_ACCOUNT, nullptr);
	if (!io_end_cachep)
		return -ENOMEM;
	io_end_vec_cachep = kmem_cache_create("zid4_io_end_vec", sizeof(struct zid4_io_end_vec),
					      __alignof__(struct zid4_io_end_vec), SLAB_RECLAIM_ACCOUNT, nullptr);
	if (!io_end_vec_cachep) {
		kmem_cache_destroy(io_end_cachep);
		io_end_cachep = nullptr;
		return -ENOMEM;
	}
	for (auto &wq : zid4__ioend_wq)
		init_waitqueue_head(&wq);
	return 0;
}

void zid4_exit_pageio(void)
{
	kmem_cache_destroy(io_end_cachep);
	kmem_cache_destroy(io_end_vec_cachep);
	io_end_cachep = nullptr;
	io_end_vec_cachep = nullptr;
}

struct zid4_io_end_vec *zid4_alloc_io_end_vec(struct zid4_io_end *io_end)
{
	auto *vec = (struct zid4_io_end_vec *)kmem_cache_zalloc(io_end_vec_cachep, GFP_NOFS);
	if (!vec)
		return (struct zid4_io_end_vec *)ERR_PTR(-ENOMEM);
	INIT_LIST_HEAD(&vec->list);
	list_add_tail(&vec->list, &io_end->list_vec);
	return vec;
}

static void zid4_free_io_end_vec(struct zid4_io_end *io_end)
{
	struct zid4_io_end_vec *vec, *tmp;
	if (list_empty(&io_end->list_vec))
		return;
	list_for_each_entry_safe(vec, tmp, &io_end->list_vec, list) {
		list_del(&vec->list);
		kmem_cache_free(io_end_vec_cachep, vec);
	}
}

struct zid4_io_end_vec *zid4_last_io_end_vec(struct zid4_io_end *io_end)
{
	BUG_ON(list_empty(&io_end->list_vec));
	return list_last_entry(&io_end->list_vec, struct zid4_io_end_vec, list);
}

static DEFINE_RATELIMIT_STATE(buffer_io_error_rs, 5 * HZ, 10);

void zid4_finish_bio(struct bio *bio)
{
	const int err = blk_status_to_errno(bio->bi_status);
	bio_for_each_folio_segment(bio, [&](struct folio *folio, size_t bio_start, size_t len) {
		/* Until zid4's file encryption: no bounce folios are written,
		 * every folio is the page cache's own. */
		const size_t bio_end = bio_start + len;
		if (err)
			mapping_set_error(folio->mapping, err);
		struct buffer_head *head = folio_buffers(folio), *bh = head;
		unsigned int under_io = 0;
		{
			/* Completions of other bios of the folio end it once. */
			Guard<spinlock_t, IrqSave> g(&head->b_uptodate_lock);
			do {
				if (bh_offset(bh) < bio_start || bh_offset(bh) + bh->b_size > bio_end) {
					if (buffer_async_write(bh))
						under_io++;
					continue;
				}
				clear_buffer_async_write(bh);
				if (err) {
					set_buffer_write_io_error(bh);
					if (___ratelimit(&buffer_io_error_rs, "buffer_io_error"))
						printk(KERN_ERR "Buffer I/O error on device %pg, logical block %llu\n",
						       bh->b_bdev, (unsigned long long)bh->b_blocknr);
				}
			} while ((bh = bh->b_this_page) != head);
		}
		if (!under_io)
			folio_end_writeback(folio);
	});
}

void zid4_release_io_end(struct zid4_io_end *io_end)
{
	BUG_ON(!list_empty(&io_end->list));
	BUG_ON(io_end->flag & ZID4_IO_END_UNWRITTEN);
	WARN_ON(io_end->handle);
	struct bio *next;
	for (struct bio *bio = io_end->bio; bio; bio = next) {
		next = (struct bio *)bio->bi_private;
		zid4_finish_bio(bio);
		bio_put(bio);
	}
	zid4_free_io_end_vec(io_end);
	kmem_cache_free(io_end_cachep, io_end);
}

/* The record's conversion is done (or given up): wake whoever waits for
 * the inode's conversions to drain. */
static void zid4_clear_io_unwritten_flag(struct zid4_io_end *io_end)
{
	struct inode *inode = io_end->inode;
	if (!(io_end->flag & ZID4_IO_END_UNWRITTEN))
		return;
	io_end->flag &= ~ZID4_IO_END_UNWRITTEN;
	if (atomic_dec_and_test(&ZID4_I(inode)->i_unwritten))
		wake_up_all(zid4_ioend_wq(inode));
}

/* Converts what the record wrote unwritten; a failed write leaves it
 * unwritten, so the blocks keep reading as zeroes. */
static int zid4_convert_io_end(struct zid4_io_end *io_end)
{
	struct zov2_journal_handle *handle = io_end->handle;
	io_end->handle = nullptr;
	if (io_end->flag & ZID4_IO_END_FAILED) {
		if (handle)
			zov2_journal_free_reserved(handle);
		return -EIO;
	}
	return zid4_convert_unwritten_io_end_vec(handle, io_end);
}

static int zid4_end_io_end(struct zid4_io_end *io_end)
{
	struct inode *inode = io_end->inode;
	int ret = zid4_convert_io_end(io_end);
	if (ret < 0 && !(ZID4_SB(inode->i_sb)->s_zid4_flags & ZID4_FLAGS_SHUTDOWN))
		zid4_msg(inode->i_sb, KERN_EMERG,
			 "failed to convert unwritten extents to written extents -- potential data loss!  (inode %lu, error %d)",
			 inode->i_ino, ret);
	zid4_clear_io_unwritten_flag(io_end);
	zid4_release_io_end(io_end);
	return ret;
}

void zid4_end_io_rsv_work(struct work_struct *work)
{
	struct zid4_inode_info *ei = container_of(work, struct zid4_inode_info, i_rsv_conversion_work);
	LIST_HEAD(unwritten);
	{
		Guard<spinlock_t, IrqSave> g(&ei->i_completed_io_lock);
		list_replace_init(&ei->i_rsv_conversion_list, &unwritten);
	}
	while (!list_empty(&unwritten)) {
		struct zid4_io_end *io_end = list_first_entry(&unwritten, struct zid4_io_end, list);
		BUG_ON(!(io_end->flag & ZID4_IO_END_UNWRITTEN));
		list_del_init(&io_end->list);
		(void)zid4_end_io_end(io_end);
	}
}

struct zid4_io_end *zid4_init_io_end(struct inode *inode, gfp_t flags)
{
	auto *io_end = (struct zid4_io_end *)kmem_cache_zalloc(io_end_cachep, flags);
	if (!io_end)
		return nullptr;
	io_end->inode = inode;
	INIT_LIST_HEAD(&io_end->list);
	INIT_LIST_HEAD(&io_end->list_vec);
	refcount_set(&io_end->count, 1);
	return io_end;
}

struct zid4_io_end *zid4_get_io_end(struct zid4_io_end *io_end)
{
	refcount_inc(&io_end->count);
	return io_end;
}

int zid4_put_io_end(struct zid4_io_end *io_end)
{
	int err = 0;
	if (refcount_dec_and_test(&io_end->count)) {
		if (io_end->flag & ZID4_IO_END_UNWRITTEN) {
			err = zid4_convert_io_end(io_end);
			zid4_clear_io_unwritten_flag(io_end);
		}
		zid4_release_io_end(io_end);
	}
	return err;
}

void zid4_put_io_end_defer(struct zid4_io_end *io_end)
{
	if (!refcount_dec_and_test(&io_end->count))
		return;
	if (!(io_end->flag & ZID4_IO_END_UNWRITTEN) || list_empty(&io_end->list_vec)) {
		zid4_release_io_end(io_end);
		return;
	}
	struct zid4_inode_info *ei = ZID4_I(io_end->inode);
	struct zid4_sb_info *sbi = ZID4_SB(io_end->inode->i_sb);
	WARN_ON(!io_end->handle && sbi->s_journal);
	bool was_empty;
	{
		/* Bio completion: interrupts may be on or off here. */
		Guard<spinlock_t, IrqSave> g(&ei->i_completed_io_lock);
		was_empty = list_empty(&ei->i_rsv_conversion_list);
		list_add_tail(&io_end->list, &ei->i_rsv_conversion_list);
	}
	/* Queued outside the lock the worker takes first. */
	if (was_empty)
		queue_work(sbi->rsv_conversion_wq, &ei->i_rsv_conversion_work);
}

void zid4_end_bio(struct bio *bio)
{
	auto *io_end = (struct zid4_io_end *)bio->bi_private;
	const sector_t bi_sector = bio->bi_iter.bi_sector;
	if (WARN_ONCE(!io_end, "io_end is NULL: %pg: sector %Lu len %u err %d\n", bio->bi_bdev,
		      (unsigned long long)bio->bi_iter.bi_sector, bio_sectors(bio), (int)bio->bi_status)) {
		zid4_finish_bio(bio);
		bio_put(bio);
		return;
	}
	bio->bi_end_io = nullptr;
	if (bio->bi_status) {
		struct inode *inode = io_end->inode;
		__zid4_warning_inode(inode, "zid4_end_bio", 353, "I/O error %d writing to inode %lu starting block %llu)",
				     (int)bio->bi_status, inode->i_ino,
				     (unsigned long long)(bi_sector >> (inode->i_blkbits - 9)));
		io_end->flag |= ZID4_IO_END_FAILED;
		mapping_set_error(inode->i_mapping, blk_status_to_errno(bio->bi_status));
	}
	if (io_end->flag & ZID4_IO_END_UNWRITTEN) {
		/* The folios end write-back once the extents are converted. */
		bio->bi_private = xchg(&io_end->bio, bio);
		zid4_put_io_end_defer(io_end);
	} else {
		zid4_put_io_end_defer(io_end);
		zid4_finish_bio(bio);
		bio_put(bio);
	}
}

void zid4_io_submit(struct zid4_io_submit *io)
{
	struct bio *bio = io->io_bio;
	if (bio) {
		if (io->io_wbc->sync_mode == WB_SYNC_ALL)
			bio->bi_opf |= REQ_SYNC;
		submit_bio(bio);
	}
	io->io_bio = nullptr;
}

void zid4_io_submit_init(struct zid4_io_submit *io, struct writeback_control *wbc)
{
	io->io_wbc = wbc;
	io->io_bio = nullptr;
	io->io_end = nullptr;
}

static void io_submit_init_bio(struct zid4_io_submit *io, struct buffer_head *bh)
{
	struct bio *bio = bio_alloc(bh->b_bdev, BIO_MAX_VECS, REQ_OP_WRITE, GFP_NOIO);
	bio->bi_iter.bi_sector = (sector_t)bh->b_blocknr * (bh->b_size >> 9);
	bio->bi_end_io = zid4_end_bio;
	bio->bi_private = zid4_get_io_end(io->io_end);
	io->io_bio = bio;
	io->io_next_block = bh->b_blocknr;
	bio_associate_blkg(bio);
}

static void io_submit_add_bh(struct zid4_io_submit *io, struct folio *folio, struct buffer_head *bh)
{
	if (io->io_bio && bh->b_blocknr != io->io_next_block)
		zid4_io_submit(io);
	for (;;) {
		if (!io->io_bio)
			io_submit_init_bio(io, bh);
		if (bio_add_folio(io->io_bio, folio, bh->b_size, bh_offset(bh)))
			break;
		zid4_io_submit(io);
	}
	wbc_account_cgroup_owner(io->io_wbc, folio, bh->b_size);
	io->io_next_block++;
}

int zid4_bio_write_folio(struct zid4_io_submit *io, struct folio *folio, size_t len)
{
	struct writeback_control *wbc = io->io_wbc;
	bool keep_towrite = false;
	int nr_to_submit = 0;

	BUG_ON(!folio_test_locked(folio));
	BUG_ON(folio_test_writeback(folio));
	/* What lies past the end of the file goes out as zeroes. */
	if (len < folio_size(folio))
		folio_zero_segment(folio, len, folio_size(folio));
	struct buffer_head *head = folio_buffers(folio), *bh = head;
	/* Mark every buffer first: a completing bio must not end the
	 * folio's write-back while later buffers are still being added. */
	do {
		if (bh_offset(bh) >= len) {
			clear_buffer_dirty(bh);
			set_buffer_uptodate(bh);
			continue;
		}
		if (!buffer_dirty(bh) || buffer_delay(bh) || !buffer_mapped(bh) || buffer_unwritten(bh)) {
			if (!buffer_mapped(bh))
				clear_buffer_dirty(bh);
			/* Kept dirty for later: so must the folio and its tag. */
			if (buffer_dirty(bh) || (buffer_jbd(bh) && buffer_jbddirty(bh))) {
				if (!folio_test_dirty(folio))
					folio_redirty_for_writepage(wbc, folio);
				keep_towrite = true;
			}
			continue;
		}
		if (buffer_new(bh))
			clear_buffer_new(bh);
		set_buffer_async_write(bh);
		clear_buffer_dirty(bh);
		nr_to_submit++;
	} while ((bh = bh->b_this_page) != head);

	__folio_start_writeback(folio, keep_towrite);
	if (!nr_to_submit) {
		folio_end_writeback(folio);
		return 0;
	}
	/* Until zid4's file encryption: the folio itself is written. */
	bh = head;
	do {
		if (buffer_async_write(bh))
			io_submit_add_bh(io, folio, bh);
	} while ((bh = bh->b_this_page) != head);
	return 0;
}
