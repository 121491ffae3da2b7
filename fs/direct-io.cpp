/* Direct I/O for file systems that map their blocks with a get_block
 * callback: the caller's pages are taken in batches of 64, mapped to disk
 * blocks a run at a time, gathered into sections of contiguous disk
 * blocks and sent in bios, without the page cache.
 *
 * A request (struct dio) lives from set-up to its completion. The
 * submitter holds one reference, every bio in flight another; bio_lock
 * (taken from completion context, interrupts off) guards the count, the
 * list of completed bios and the waiter. A synchronous request reaps its
 * bios and completes in the submitter; an asynchronous one completes
 * from its last bio, or from the super block's "dio/%s" work queue when
 * the completion may sleep.
 *
 * I/O is done in I/O blocks: the file system's block, or the device's
 * logical block when the request is aligned only to that. Blocks of a
 * new file-system block around a request that starts or ends inside it
 * are written as zeroes. Holes read as zeroes; a write stops at the
 * first hole and reports what it did. */
#include <korvu/bio.h>
#include <korvu/blkdev.h>
#include <korvu/buffer_head.h>
#include <korvu/direct-io.h>
#include <korvu/err.h>
#include <korvu/fs.h>
#include <korvu/fs_file.h>
#include <korvu/fs_super.h>
#include <korvu/highmem.h>
#include <korvu/init.h>
#include <korvu/mm.h>
#include <korvu/pagemap.h>
#include <korvu/sched.h>
#include <korvu/slab.h>
#include <korvu/spinlock.h>
#include <korvu/string.h>
#include <korvu/uio.h>
#include <korvu/wait_bit.h>
#include <korvu/workqueue.h>

namespace {

constexpr unsigned DIO_PAGES = 64;
/* Reap completed bios every this many new bios. */
constexpr unsigned DIO_REAP_EVERY = 64;

constexpr unsigned DIO_FINISH_KIOCB = 1u << 0;
constexpr unsigned DIO_FINISH_DROP_CACHE = 1u << 1;

struct dio_submit {
	struct bio *bio;
	unsigned blkbits;  /* log2 of the I/O block */
	unsigned blkfactor; /* file-system block bits minus blkbits */
	bool start_zero_done;
	int pages_in_io; /* pages still to go, sizing new bios */
	sector_t block_in_file; /* next I/O block of the file */
	unsigned blocks_available; /* I/O blocks left in the mapping */
	int reap_counter;
	sector_t final_block_in_request;
	bool boundary;
	get_block_t *get_block;
	loff_t logical_offset_in_bio;
	sector_t final_block_in_bio;
	sector_t next_block_for_io;
	/* The page section being gathered. */
	struct page *cur_page;
	unsigned cur_page_offset;
	unsigned cur_page_len;
	sector_t cur_page_block;
	loff_t cur_page_fs_offset;
	struct iov_iter *iter;
	/* The batch: pages[head..tail), bytes from `from` in the first and
	 * up to `to` in the last. */
	unsigned head, tail;
	size_t from, to;
};

struct dio {
	int flags;
	blk_opf_t opf;
	struct gendisk *bio_disk;
	struct inode *inode;
	loff_t i_size;
	dio_iodone_t *end_io;
	bool is_pinned;
	void *private_;
	spinlock_t bio_lock;
	int page_errors;
	bool is_async;
	bool defer_completion;
	bool should_dirty;
	int io_error;
	unsigned long refcount;
	struct bio *bio_list;
	struct task_struct *waiter;
	struct kiocb *iocb;
	ssize_t result;
	/* Only the fields above are cleared at allocation. */
	union {
		struct page *pages[DIO_PAGES];
		struct work_struct complete_work;
	};
};

struct kmem_cache *dio_cache;

enum req_op dio_op(const struct dio *dio) { return (enum req_op)(dio->opf & REQ_OP_MASK); }

void dio_pin_page(struct dio *dio, struct page *page)
{
	if (dio->is_pinned)
		folio_add_pin(page_folio(page));
}

void dio_unpin_page(struct dio *dio, struct page *page)
{
	if (dio->is_pinned)
		unpin_user_page(page);
}

unsigned dio_pages_present(const struct dio_submit *sdio) { return sdio->tail - sdio->head; }

int dio_set_defer_completion(struct dio *dio)
{
	struct super_block *sb = dio->inode->i_sb;
	if (dio->defer_completion)
		return 0;
	dio->defer_completion = true;
	return sb->s_dio_done_wq ? 0 : sb_init_dio_done_wq(sb);
}

int dio_refill_pages(struct dio *dio, struct dio_submit *sdio)
{
	struct page **pages = dio->pages;
	ssize_t ret = iov_iter_extract_pages(sdio->iter, &pages, LONG_MAX, DIO_PAGES, 0, &sdio->from);
	if (ret < 0 && sdio->blocks_available && dio_op(dio) == REQ_OP_WRITE) {
		/* The blocks already mapped get zeroes; the fault is reported
		 * when the request completes. */
		if (!dio->page_errors)
			dio->page_errors = (int)ret;
		dio->pages[0] = ZERO_PAGE(0);
		sdio->head = 0;
		sdio->tail = 1;
		sdio->from = 0;
		sdio->to = PAGE_SIZE;
		return 0;
	}
	if (ret < 0)
		return (int)ret;
	if (ret == 0)
		return -EFAULT;
	size_t total = (size_t)ret + sdio->from;
	sdio->head = 0;
	sdio->tail = (unsigned)((total + PAGE_SIZE - 1) / PAGE_SIZE);
	sdio->to = ((total - 1) & (PAGE_SIZE - 1)) + 1;
	return 0;
}

struct page *dio_get_page(struct dio *dio, struct dio_submit *sdio)
{
	if (!dio_pages_present(sdio)) {
		int ret = dio_refill_pages(dio, sdio);
		if (ret)
			return static_cast<struct page *>(ERR_PTR(ret));
	}
	return dio->pages[sdio->head];
}

void dio_cleanup(struct dio *dio, struct dio_submit *sdio)
{
	while (sdio->head < sdio->tail)
		dio_unpin_page(dio, dio->pages[sdio->head++]);
}

ssize_t dio_complete(struct dio *dio, ssize_t ret, unsigned flags);

void dio_aio_complete_work(struct work_struct *work)
{
	struct dio *dio = container_of(work, struct dio, complete_work);
	dio_complete(dio, 0, DIO_FINISH_KIOCB | DIO_FINISH_DROP_CACHE);
}

blk_status_t dio_bio_complete(struct dio *dio, struct bio *bio)
{
	blk_status_t err = bio->bi_status;
	bool should_dirty = dio_op(dio) == REQ_OP_READ && dio->should_dirty;
	if (err)
		dio->io_error = err == BLK_STS_AGAIN && (bio->bi_opf & REQ_NOWAIT) ? -EAGAIN : -EIO;
	if (dio->is_async && should_dirty) {
		bio_check_pages_dirty(bio);
	} else {
		bio_release_pages(bio, should_dirty);
		bio_put(bio);
	}
	return err;
}

void dio_bio_end_aio(struct bio *bio)
{
	auto *dio = static_cast<struct dio *>(bio->bi_private);
	dio_bio_complete(dio, bio);
	unsigned long remaining;
	{
		Guard<spinlock_t, IrqSave> g(&dio->bio_lock);
		remaining = --dio->refcount;
		if (remaining == 1 && dio->waiter)
			wake_up_process(dio->waiter);
	}
	if (remaining)
		return;
	bool defer = dio->result &&
		     (dio->defer_completion || (dio_op(dio) == REQ_OP_WRITE && dio->inode->i_mapping->nrpages));
	if (defer) {
		INIT_WORK(&dio->complete_work, dio_aio_complete_work);
		queue_work(dio->inode->i_sb->s_dio_done_wq, &dio->complete_work);
	} else {
		dio_complete(dio, 0, DIO_FINISH_KIOCB);
	}
}

/* Completed bios wait on bio_list for the submitter to reap them. */
void dio_bio_end_io(struct bio *bio)
{
	auto *dio = static_cast<struct dio *>(bio->bi_private);
	Guard<spinlock_t, IrqSave> g(&dio->bio_lock);
	bio->bi_private = dio->bio_list;
	dio->bio_list = bio;
	if (--dio->refcount == 1 && dio->waiter)
		wake_up_process(dio->waiter);
}

void dio_bio_alloc(struct dio *dio, struct dio_submit *sdio, struct block_device *bdev, sector_t first_sector,
		   int nr_vecs)
{
	struct bio *bio = bio_alloc(bdev, (unsigned short)nr_vecs, dio->opf, GFP_KERNEL);
	bio->bi_iter.bi_sector = first_sector;
	bio->bi_end_io = dio->is_async ? dio_bio_end_aio : dio_bio_end_io;
	if (dio->is_pinned)
		bio_set_flag(bio, BIO_PAGE_PINNED);
	bio->bi_write_hint = dio->inode->i_write_hint;
	sdio->bio = bio;
	sdio->logical_offset_in_bio = sdio->cur_page_fs_offset;
}

void dio_bio_submit(struct dio *dio, struct dio_submit *sdio)
{
	struct bio *bio = sdio->bio;
	bio->bi_private = dio;
	{
		Guard<spinlock_t, IrqSave> g(&dio->bio_lock);
		dio->refcount++;
	}
	if (dio->is_async && dio_op(dio) == REQ_OP_READ && dio->should_dirty)
		bio_set_pages_dirty(bio);
	dio->bio_disk = bio->bi_bdev->bd_disk;
	submit_bio(bio);
	sdio->bio = nullptr;
	sdio->boundary = false;
	sdio->logical_offset_in_bio = 0;
}

/* The next completed bio, waiting for one while bios are in flight;
 * NULL when none is left. */
struct bio *dio_await_one(struct dio *dio)
{
	struct bio *bio = nullptr;
	spin_lock_irq(&dio->bio_lock);
	while (dio->refcount > 1 && !dio->bio_list) {
		__set_current_state(TASK_UNINTERRUPTIBLE);
		dio->waiter = current;
		spin_unlock_irq(&dio->bio_lock);
		blk_io_schedule();
		spin_lock_irq(&dio->bio_lock);
		dio->waiter = nullptr;
	}
	if (dio->bio_list) {
		bio = dio->bio_list;
		dio->bio_list = static_cast<struct bio *>(bio->bi_private);
	}
	spin_unlock_irq(&dio->bio_lock);
	return bio;
}

void dio_await_completion(struct dio *dio)
{
	while (struct bio *bio = dio_await_one(dio))
		dio_bio_complete(dio, bio);
}

/* Every so often the bios already completed are reaped, so a long
 * request does not hold all its pages to the end. */
int dio_bio_reap(struct dio *dio, struct dio_submit *sdio)
{
	int ret = 0;
	if (sdio->reap_counter++ >= (int)DIO_REAP_EVERY) {
		for (;;) {
			struct bio *bio;
			{
				Guard<spinlock_t, IrqSave> g(&dio->bio_lock);
				bio = dio->bio_list;
				if (bio)
					dio->bio_list = static_cast<struct bio *>(bio->bi_private);
			}
			if (!bio)
				break;
			int ret2 = blk_status_to_errno(dio_bio_complete(dio, bio));
			if (!ret)
				ret = ret2;
		}
		sdio->reap_counter = 0;
	}
	return ret;
}

int dio_new_bio(struct dio *dio, struct dio_submit *sdio, sector_t start_block, struct buffer_head *map_bh)
{
	int ret = dio_bio_reap(dio, sdio);
	if (ret)
		return ret;
	sector_t sector = start_block << (sdio->blkbits - 9);
	int nr_pages = min(sdio->pages_in_io, (int)BIO_MAX_VECS);
	BUG_ON(nr_pages <= 0);
	dio_bio_alloc(dio, sdio, map_bh->b_bdev, sector, nr_pages);
	sdio->boundary = false;
	return 0;
}

/* 0 when the section went into the open bio, 1 when it is full. */
int dio_bio_add_page(struct dio *dio, struct dio_submit *sdio)
{
	unsigned ret = bio_add_page(sdio->bio, sdio->cur_page, sdio->cur_page_len, sdio->cur_page_offset);
	if (ret != sdio->cur_page_len)
		return 1;
	if (sdio->cur_page_len + sdio->cur_page_offset == PAGE_SIZE)
		sdio->pages_in_io--;
	dio_pin_page(dio, sdio->cur_page);
	sdio->final_block_in_bio = sdio->cur_page_block + (sdio->cur_page_len >> sdio->blkbits);
	return 0;
}

int dio_send_cur_page(struct dio *dio, struct dio_submit *sdio, struct buffer_head *map_bh)
{
	if (sdio->bio) {
		loff_t bio_next_offset = sdio->logical_offset_in_bio + sdio->bio->bi_iter.bi_size;
		/* A bio carries one run of disk blocks for one run of the file. */
		if (sdio->final_block_in_bio != sdio->cur_page_block || sdio->cur_page_fs_offset != bio_next_offset)
			dio_bio_submit(dio, sdio);
	}
	if (!sdio->bio) {
		int ret = dio_new_bio(dio, sdio, sdio->cur_page_block, map_bh);
		if (ret)
			return ret;
	}
	if (dio_bio_add_page(dio, sdio)) {
		dio_bio_submit(dio, sdio);
		int ret = dio_new_bio(dio, sdio, sdio->cur_page_block, map_bh);
		if (ret)
			return ret;
		BUG_ON(dio_bio_add_page(dio, sdio));
	}
	return 0;
}

/* Gathers a piece of a page bound for disk block blocknr into the
 * current section, or sends the section and starts a new one. */
int submit_page_section(struct dio *dio, struct dio_submit *sdio, struct page *page, unsigned offset, unsigned len,
			sector_t blocknr, struct buffer_head *map_bh)
{
	int ret = 0;
	/* Until per-task I/O accounting: written bytes are charged to no
	 * task. */
	if (sdio->cur_page == page && sdio->cur_page_offset + sdio->cur_page_len == offset &&
	    sdio->cur_page_block + (sdio->cur_page_len >> sdio->blkbits) == blocknr) {
		sdio->cur_page_len += len;
	} else {
		if (sdio->cur_page) {
			ret = dio_send_cur_page(dio, sdio, map_bh);
			dio_unpin_page(dio, sdio->cur_page);
			sdio->cur_page = nullptr;
			if (ret)
				return ret;
		}
		dio_pin_page(dio, page);
		sdio->cur_page = page;
		sdio->cur_page_offset = offset;
		sdio->cur_page_len = len;
		sdio->cur_page_block = blocknr;
		sdio->cur_page_fs_offset = (loff_t)(sdio->block_in_file << sdio->blkbits);
	}
	if (sdio->boundary) {
		ret = dio_send_cur_page(dio, sdio, map_bh);
		if (sdio->bio)
			dio_bio_submit(dio, sdio);
		dio_unpin_page(dio, sdio->cur_page);
		sdio->cur_page = nullptr;
	}
	return ret;
}

/* Zeroes the I/O blocks of a new file-system block before the request
 * (end false) or after it (end true). */
void dio_zero_block(struct dio *dio, struct dio_submit *sdio, bool end, struct buffer_head *map_bh)
{
	sdio->start_zero_done = true;
	if (!sdio->blkfactor || !buffer_new(map_bh))
		return;
	unsigned per_fs_block = 1u << sdio->blkfactor;
	unsigned n = (unsigned)(sdio->block_in_file & (per_fs_block - 1));
	if (!n)
		return;
	if (end)
		n = per_fs_block - n;
	if (submit_page_section(dio, sdio, ZERO_PAGE(0), 0, n << sdio->blkbits, sdio->next_block_for_io, map_bh))
		return;
	sdio->next_block_for_io += n;
}

int get_more_blocks(struct dio *dio, struct dio_submit *sdio, struct buffer_head *map_bh)
{
	int ret = dio->page_errors;
	if (ret)
		return ret;
	BUG_ON(sdio->block_in_file >= sdio->final_block_in_request);
	sector_t fs_startblk = sdio->block_in_file >> sdio->blkfactor;
	sector_t fs_endblk = (sdio->final_block_in_request - 1) >> sdio->blkfactor;
	sector_t fs_count = fs_endblk - fs_startblk + 1;
	map_bh->b_state = 0;
	map_bh->b_size = (size_t)(fs_count << dio->inode->i_blkbits);
	int create = dio_op(dio) == REQ_OP_WRITE;
	if (dio->flags & DIO_SKIP_HOLES) {
		loff_t i_size = i_size_read(dio->inode);
		if (i_size && fs_startblk <= (sector_t)((i_size - 1) >> dio->inode->i_blkbits))
			create = 0;
	}
	ret = sdio->get_block(dio->inode, fs_startblk, map_bh, create);
	dio->private_ = map_bh->b_private;
	if (!ret && buffer_defer_completion(map_bh))
		ret = dio_set_defer_completion(dio);
	return ret;
}

int do_direct_IO(struct dio *dio, struct dio_submit *sdio, struct buffer_head *map_bh)
{
	const unsigned blkbits = sdio->blkbits;
	const unsigned i_blkbits = blkbits + sdio->blkfactor;
	int ret = 0;
	while (sdio->block_in_file < sdio->final_block_in_request) {
		struct page *page = dio_get_page(dio, sdio);
		if (IS_ERR(page))
			return (int)PTR_ERR(page);
		size_t from = sdio->head ? 0 : sdio->from;
		size_t to = sdio->head == sdio->tail - 1 ? sdio->to : PAGE_SIZE;
		sdio->head++;
		while (from < to) {
			if (!sdio->blocks_available) {
				ret = get_more_blocks(dio, sdio, map_bh);
				if (ret) {
					dio_unpin_page(dio, page);
					return ret;
				}
				if (buffer_mapped(map_bh)) {
					sdio->blocks_available = (unsigned)(map_bh->b_size >> blkbits);
					sdio->next_block_for_io = map_bh->b_blocknr << sdio->blkfactor;
					if (buffer_new(map_bh))
						clean_bdev_aliases(map_bh->b_bdev, map_bh->b_blocknr,
								   map_bh->b_size >> i_blkbits);
					if (sdio->blkfactor) {
						/* The request starts inside a file-system block. */
						unsigned rem = (unsigned)(sdio->block_in_file & ((1u << sdio->blkfactor) - 1));
						if (!buffer_new(map_bh))
							sdio->next_block_for_io += rem;
						sdio->blocks_available -= rem;
					}
				}
			}
			if (!buffer_mapped(map_bh)) {
				if (dio_op(dio) == REQ_OP_WRITE) {
					dio_unpin_page(dio, page);
					return -ENOTBLK;
				}
				/* A hole past the end of the file is the end. */
				loff_t i_size_aligned = ALIGN(i_size_read(dio->inode), (loff_t)1 << blkbits);
				if (sdio->block_in_file >= (sector_t)(i_size_aligned >> blkbits)) {
					dio_unpin_page(dio, page);
					return 0;
				}
				memset((char *)kmap_local_page(page) + from, 0, 1u << blkbits);
				sdio->block_in_file++;
				from += 1u << blkbits;
				dio->result += 1 << blkbits;
			} else {
				if (unlikely(sdio->blkfactor && !sdio->start_zero_done))
					dio_zero_block(dio, sdio, false, map_bh);
				unsigned chunk = sdio->blocks_available;
				chunk = min(chunk, (unsigned)((to - from) >> blkbits));
				chunk = min(chunk, (unsigned)(sdio->final_block_in_request - sdio->block_in_file));
				unsigned bytes = chunk << blkbits;
				BUG_ON(!bytes);
				if (chunk == sdio->blocks_available)
					sdio->boundary = buffer_boundary(map_bh);
				ret = submit_page_section(dio, sdio, page, (unsigned)from, bytes, sdio->next_block_for_io,
							  map_bh);
				if (ret) {
					dio_unpin_page(dio, page);
					return ret;
				}
				sdio->next_block_for_io += chunk;
				sdio->block_in_file += chunk;
				from += bytes;
				dio->result += bytes;
				sdio->blocks_available -= chunk;
			}
			BUG_ON(sdio->block_in_file > sdio->final_block_in_request);
			if (sdio->block_in_file == sdio->final_block_in_request)
				break;
		}
		dio_unpin_page(dio, page);
	}
	return ret;
}

unsigned long drop_refcount(struct dio *dio)
{
	Guard<spinlock_t, IrqSave> g(&dio->bio_lock);
	return --dio->refcount;
}

void dio_inode_begin(struct inode *inode) { atomic_inc(&inode->i_dio_count); }

void dio_inode_end(struct inode *inode)
{
	if (atomic_dec_and_test(&inode->i_dio_count))
		wake_up_var(&inode->i_dio_count);
}

ssize_t dio_complete(struct dio *dio, ssize_t ret, unsigned flags)
{
	struct kiocb *iocb = dio->iocb;
	const loff_t offset = iocb->ki_pos;
	ssize_t transferred = 0;
	/* The submitter and the last completion raced. */
	if (ret == -EIOCBQUEUED)
		ret = 0;
	if (dio->result) {
		transferred = dio->result;
		if (dio_op(dio) == REQ_OP_READ && offset + transferred > dio->i_size)
			transferred = dio->i_size - offset;
		if (unlikely(ret == -EFAULT) && transferred)
			ret = 0;
	}
	if (!ret)
		ret = dio->page_errors;
	if (!ret)
		ret = dio->io_error;
	if (!ret)
		ret = transferred;
	if (dio->end_io) {
		int err = dio->end_io(iocb, offset, ret, dio->private_);
		if (err)
			ret = err;
	}
	if ((flags & DIO_FINISH_DROP_CACHE) && ret > 0 && dio_op(dio) == REQ_OP_WRITE)
		kiocb_invalidate_post_direct_write(iocb, (size_t)ret);
	dio_inode_end(dio->inode);
	if (flags & DIO_FINISH_KIOCB) {
		iocb->ki_pos += transferred;
		if (ret > 0 && dio_op(dio) == REQ_OP_WRITE &&
		    ((iocb->ki_flags & KI_F_DSYNC) || IS_SYNC(dio->inode))) {
			int err = vfs_fsync_range(iocb->ki_filp, iocb->ki_pos - ret, iocb->ki_pos - 1,
						  (iocb->ki_flags & KI_F_SYNC) ? 0 : 1);
			if (err)
				ret = err;
		}
		iocb->ki_complete(iocb, ret);
	}
	kmem_cache_free(dio_cache, dio);
	return ret;
}

} // namespace

extern "C" {

ssize_t __blockdev_direct_IO(struct kiocb *iocb, struct inode *inode, struct block_device *bdev,
			     struct iov_iter *iter, get_block_t get_block, dio_iodone_t end_io, int flags)
{
	const size_t count = iov_iter_count(iter);
	const loff_t offset = iocb->ki_pos;
	const loff_t end = offset + (loff_t)count;
	const bool is_read = iov_iter_rw(iter) == READ;
	const bool locked = (flags & DIO_LOCKING) && is_read;
	unsigned i_blkbits = READ_ONCE(inode->i_blkbits);
	unsigned blkbits = i_blkbits;
	struct buffer_head map_bh = {};
	struct dio_submit sdio = {};
	struct blk_plug plug;
	ssize_t retval = -EINVAL;

	if (is_read && !count)
		return 0;
	auto *dio = static_cast<struct dio *>(kmem_cache_alloc(dio_cache, GFP_KERNEL));
	if (!dio)
		return -ENOMEM;
	memset(dio, 0, offsetof(struct dio, pages));
	dio->flags = flags;
	if (locked)
		inode_lock(inode);
	dio->is_pinned = user_backed_iter(iter);
	dio->i_size = i_size_read(inode);
	if (is_read && offset >= dio->i_size) {
		retval = 0;
		goto fail_dio;
	}
	{
		/* Aligned to the file-system block, or at least to the
		 * device's logical block. */
		unsigned long align = (unsigned long)offset | iov_iter_alignment(iter);
		if (align & ((1ul << blkbits) - 1)) {
			if (!bdev)
				goto fail_dio;
			blkbits = (unsigned)ilog2(__roundup_pow_of_two(max(bdev_logical_block_size(bdev), 512u)));
			if (align & ((1ul << blkbits) - 1))
				goto fail_dio;
		}
	}
	if (locked) {
		retval = filemap_write_and_wait_range(iocb->ki_filp->f_mapping, offset, end - 1);
		if (retval)
			goto fail_dio;
	}
	/* A write that extends the file completes before the size moves
	 * past blocks that hold no data yet. */
	dio->is_async = !is_sync_kiocb(iocb) && !(!is_read && end > i_size_read(inode));
	dio->inode = inode;
	if (is_read) {
		dio->opf = REQ_OP_READ;
	} else {
		dio->opf = REQ_OP_WRITE | REQ_SYNC | REQ_IDLE;
		if (iocb->ki_flags & KI_F_NOWAIT)
			dio->opf |= REQ_NOWAIT;
	}
	if (dio->is_async && !is_read) {
		retval = 0;
		if ((iocb->ki_flags & KI_F_DSYNC) || IS_SYNC(inode))
			retval = dio_set_defer_completion(dio);
		else if (!inode->i_sb->s_dio_done_wq)
			retval = sb_init_dio_done_wq(inode->i_sb);
		if (retval)
			goto fail_dio;
	}

	dio_inode_begin(inode);
	sdio.blkbits = blkbits;
	sdio.blkfactor = i_blkbits - blkbits;
	sdio.block_in_file = (sector_t)(offset >> blkbits);
	sdio.get_block = get_block;
	dio->end_io = end_io;
	sdio.final_block_in_bio = (sector_t)-1;
	sdio.next_block_for_io = (sector_t)-1;
	dio->iocb = iocb;
	spin_lock_init(&dio->bio_lock);
	dio->refcount = 1;
	dio->should_dirty = user_backed_iter(iter) && is_read;
	sdio.iter = iter;
	sdio.final_block_in_request = (sector_t)(end >> blkbits);
	if (unlikely(sdio.blkfactor))
		sdio.pages_in_io = 2;
	sdio.pages_in_io += iov_iter_npages(iter, INT_MAX);

	blk_start_plug(&plug);
	retval = do_direct_IO(dio, &sdio, &map_bh);
	if (retval)
		dio_cleanup(dio, &sdio);
	if (retval == -ENOTBLK)
		retval = 0;
	dio_zero_block(dio, &sdio, true, &map_bh);
	if (sdio.cur_page) {
		ssize_t ret2 = dio_send_cur_page(dio, &sdio, &map_bh);
		if (!retval)
			retval = ret2;
		dio_unpin_page(dio, sdio.cur_page);
		sdio.cur_page = nullptr;
	}
	if (sdio.bio)
		dio_bio_submit(dio, &sdio);
	blk_finish_plug(&plug);
	dio_cleanup(dio, &sdio);
	/* Every block is looked up: the inode may change again. */
	if (locked)
		inode_unlock(inode);
	BUG_ON(retval == -EIOCBQUEUED);
	if (dio->is_async && !retval && dio->result && (is_read || dio->result == (ssize_t)count))
		retval = -EIOCBQUEUED;
	else
		dio_await_completion(dio);
	if (!drop_refcount(dio))
		retval = dio_complete(dio, retval, DIO_FINISH_DROP_CACHE);
	return retval;

fail_dio:
	if (locked)
		inode_unlock(inode);
	kmem_cache_free(dio_cache, dio);
	return retval;
}

int dio_init(void)
{
	dio_cache = kmem_cache_create("dio", sizeof(struct dio), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
	return 0;
}

} // extern "C"

device_initcall(dio_init);
