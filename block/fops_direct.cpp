/* Direct I/O on block-device files: data moves between the caller's
 * memory and the device in bios, never through the page cache. Small
 * synchronous requests use one bio waited for on the stack; small
 * asynchronous ones one bio from blkdev_dio_pool; anything over 256 pages
 * a chain of bios tied together by one blkdev_dio record. */
#include <korvu/atomic.h>
#include <korvu/bio.h>
#include <korvu/blkdev.h>
#include <korvu/err.h>
#include <korvu/fs.h>
#include <korvu/init.h>
#include <korvu/sched.h>
#include <korvu/slab.h>
#include <korvu/uio.h>

namespace {

constexpr unsigned DIO_SHOULD_DIRTY = 1u << 0;
constexpr unsigned DIO_IS_SYNC = 1u << 1;
constexpr int DIO_INLINE_BIO_VECS = 4;

struct blkdev_dio {
	union {
		struct kiocb *iocb;
		struct task_struct *waiter;
	};
	size_t size;
	atomic_t ref;
	unsigned int flags;
	struct bio bio;
};

struct bio_set blkdev_dio_pool;

blkdev_dio *dio_of(struct bio *bio) { return container_of(bio, struct blkdev_dio, bio); }

blk_opf_t dio_bio_write_op(struct kiocb *iocb)
{
	blk_opf_t opf = REQ_OP_WRITE | REQ_SYNC | REQ_IDLE;
	struct inode *inode = iocb->ki_filp->f_inode;
	/* A data-sync write is durable when it completes. */
	if ((iocb->ki_flags & KI_F_DSYNC) || IS_SYNC(inode))
		opf |= REQ_FUA;
	return opf;
}

bool blkdev_dio_invalid(struct block_device *bdev, struct kiocb *iocb, struct iov_iter *iter)
{
	unsigned lbs = bdev_logical_block_size(bdev);
	unsigned dma = bdev_get_queue(bdev)->limits.dma_alignment;
	return (iocb->ki_pos & (lbs - 1)) || !iov_iter_is_aligned(iter, dma, lbs - 1);
}

void dio_bio_setup(struct bio *bio, struct kiocb *iocb, struct block_device *bdev, loff_t pos)
{
	bio->bi_iter.bi_sector = (sector_t)(pos >> 9);
	bio->bi_write_hint = iocb->ki_filp->f_inode->i_write_hint;
	bio->bi_ioprio = iocb->ki_ioprio;
	(void)bdev;
}

} // namespace

extern "C" {

/* One bio on the stack, waited for here. */
ssize_t __blkdev_direct_IO_simple(struct kiocb *iocb, struct iov_iter *iter, struct block_device *bdev,
				  unsigned int nr_pages)
{
	struct bio_vec inline_vecs[DIO_INLINE_BIO_VECS], *vecs;
	struct bio bio;
	loff_t pos = iocb->ki_pos;
	const bool is_read = iov_iter_rw(iter) == READ;
	if (nr_pages <= DIO_INLINE_BIO_VECS) {
		vecs = inline_vecs;
	} else {
		vecs = static_cast<struct bio_vec *>(kmalloc_array(nr_pages, sizeof(struct bio_vec), GFP_KERNEL));
		if (!vecs)
			return -ENOMEM;
	}
	bio_init(&bio, bdev, vecs, (unsigned short)nr_pages, is_read ? (blk_opf_t)REQ_OP_READ : dio_bio_write_op(iocb));
	dio_bio_setup(&bio, iocb, bdev, pos);
	if (iocb->ki_flags & KI_F_ATOMIC)
		bio.bi_opf |= REQ_ATOMIC;
	ssize_t ret = bio_iov_iter_get_pages(&bio, iter);
	if (unlikely(ret))
		goto out;
	/* Until per-task I/O accounting: the written bytes are charged to
	 * no task. */
	ret = bio.bi_iter.bi_size;
	if (iocb->ki_flags & KI_F_NOWAIT)
		bio.bi_opf |= REQ_NOWAIT;
	submit_bio_wait(&bio);
	bio_release_pages(&bio, is_read && user_backed_iter(iter));
	if (unlikely(bio.bi_status))
		ret = blk_status_to_errno(bio.bi_status);
out:
	if (vecs != inline_vecs)
		kfree(vecs);
	bio_uninit(&bio);
	return ret;
}

} // extern "C"

namespace {

/* Whoever waits, or the iocb's completion, learns the result of the
 * whole chain when its last bio completes. */
void dio_finish_bio_pages(struct bio *bio, bool should_dirty)
{
	if (should_dirty) {
		bio_check_pages_dirty(bio);
	} else {
		bio_release_pages(bio, false);
		bio_put(bio);
	}
}

ssize_t blkdev_direct_IO_async(struct kiocb *iocb, struct iov_iter *iter, struct block_device *bdev,
			       unsigned int nr_pages)
{
	bool is_read = iov_iter_rw(iter) == READ;
	blk_opf_t opf = is_read ? (blk_opf_t)REQ_OP_READ : dio_bio_write_op(iocb);
	if (iocb->ki_flags & KI_F_ALLOC_CACHE)
		opf |= REQ_ALLOC_CACHE;
	struct bio *bio = bio_alloc_bioset(bdev, (unsigned short)nr_pages, opf, GFP_KERNEL, &blkdev_dio_pool);
	blkdev_dio *dio = dio_of(bio);
	dio->flags = 0;
	dio->iocb = iocb;
	dio_bio_setup(bio, iocb, bdev, iocb->ki_pos);
	bio->bi_end_io = blkdev_bio_end_io_async;
	if (iov_iter_is_bvec(iter)) {
		/* Kernel pages are used as they are: nothing to pin. */
		bio_iov_bvec_set(bio, iter);
	} else {
		int ret = bio_iov_iter_get_pages(bio, iter);
		if (unlikely(ret)) {
			bio_put(bio);
			return ret;
		}
	}
	dio->size = bio->bi_iter.bi_size;
	if (is_read) {
		if (user_backed_iter(iter)) {
			dio->flags |= DIO_SHOULD_DIRTY;
			bio_set_pages_dirty(bio);
		}
	}
	if (iocb->ki_flags & KI_F_ATOMIC)
		bio->bi_opf |= REQ_ATOMIC;
	if (iocb->ki_flags & KI_F_NOWAIT)
		bio->bi_opf |= REQ_NOWAIT;
	if (iocb->ki_flags & KI_F_POLLED) {
		bio->bi_opf |= REQ_POLLED;
		submit_bio(bio);
		WRITE_ONCE(iocb->private_, bio);
	} else {
		submit_bio(bio);
	}
	return -EIOCBQUEUED;
}

ssize_t blkdev_direct_IO_multi(struct kiocb *iocb, struct iov_iter *iter, struct block_device *bdev,
			       unsigned int nr_pages)
{
	bool is_read = iov_iter_rw(iter) == READ;
	blk_opf_t opf = is_read ? (blk_opf_t)REQ_OP_READ : dio_bio_write_op(iocb);
	loff_t pos = iocb->ki_pos;
	int ret = 0;
	if (iocb->ki_flags & KI_F_ALLOC_CACHE)
		opf |= REQ_ALLOC_CACHE;
	struct bio *bio = bio_alloc_bioset(bdev, (unsigned short)nr_pages, opf, GFP_KERNEL, &blkdev_dio_pool);
	blkdev_dio *dio = dio_of(bio);
	atomic_set(&dio->ref, 1);
	/* The record lives in the first bio: keep it until the result is read. */
	bio_get(bio);
	bool is_sync = is_sync_kiocb(iocb);
	if (is_sync) {
		dio->flags = DIO_IS_SYNC;
		dio->waiter = current;
	} else {
		dio->flags = 0;
		dio->iocb = iocb;
	}
	dio->size = 0;
	if (is_read && user_backed_iter(iter))
		dio->flags |= DIO_SHOULD_DIRTY;
	struct blk_plug plug;
	blk_start_plug(&plug);
	for (;;) {
		dio_bio_setup(bio, iocb, bdev, pos);
		bio->bi_private = dio;
		bio->bi_end_io = blkdev_bio_end_io;
		ret = bio_iov_iter_get_pages(bio, iter);
		if (unlikely(ret)) {
			bio->bi_status = BLK_STS_IOERR;
			bio_endio(bio);
			break;
		}
		if (iocb->ki_flags & KI_F_NOWAIT) {
			/* Without waiting a request is all or nothing. */
			if (iov_iter_count(iter)) {
				/* Only the first bio gets here: drop it and its extra reference. */
				bio_release_pages(bio, false);
				bio_put(bio);
				bio_put(bio);
				blk_finish_plug(&plug);
				return -EAGAIN;
			}
			bio->bi_opf |= REQ_NOWAIT;
		}
		if (is_read && (dio->flags & DIO_SHOULD_DIRTY))
			bio_set_pages_dirty(bio);
		dio->size += bio->bi_iter.bi_size;
		pos += bio->bi_iter.bi_size;
		int npages = iov_iter_npages(iter, BIO_MAX_VECS);
		if (!npages) {
			submit_bio(bio);
			break;
		}
		atomic_inc(&dio->ref);
		submit_bio(bio);
		bio = bio_alloc_bioset(bdev, (unsigned short)npages, opf, GFP_KERNEL, &fs_bio_set);
	}
	blk_finish_plug(&plug);
	if (!is_sync)
		return -EIOCBQUEUED;
	for (;;) {
		set_current_state(TASK_UNINTERRUPTIBLE);
		if (!READ_ONCE(dio->waiter))
			break;
		blk_io_schedule();
	}
	__set_current_state(TASK_RUNNING);
	ssize_t result = ret;
	if (!result)
		result = dio->bio.bi_status ? blk_status_to_errno(dio->bio.bi_status) : (ssize_t)dio->size;
	bio_put(&dio->bio);
	return result;
}

} // namespace

extern "C" {

void blkdev_bio_end_io_async(struct bio *bio)
{
	blkdev_dio *dio = dio_of(bio);
	struct kiocb *iocb = dio->iocb;
	WRITE_ONCE(iocb->private_, nullptr);
	ssize_t ret;
	if (likely(!bio->bi_status)) {
		ret = (ssize_t)dio->size;
		iocb->ki_pos += ret;
	} else {
		ret = blk_status_to_errno(bio->bi_status);
	}
	iocb->ki_complete(iocb, ret);
	dio_finish_bio_pages(bio, dio->flags & DIO_SHOULD_DIRTY);
}

void blkdev_bio_end_io(struct bio *bio)
{
	blkdev_dio *dio = static_cast<blkdev_dio *>(bio->bi_private);
	bool should_dirty = dio->flags & DIO_SHOULD_DIRTY;
	/* The first failure is the one reported. */
	if (bio->bi_status && !dio->bio.bi_status)
		dio->bio.bi_status = bio->bi_status;
	if (atomic_dec_and_test(&dio->ref)) {
		if (!(dio->flags & DIO_IS_SYNC)) {
			struct kiocb *iocb = dio->iocb;
			ssize_t ret;
			WRITE_ONCE(iocb->private_, nullptr);
			if (likely(!dio->bio.bi_status)) {
				ret = (ssize_t)dio->size;
				iocb->ki_pos += ret;
			} else {
				ret = blk_status_to_errno(dio->bio.bi_status);
			}
			iocb->ki_complete(iocb, ret);
			bio_put(&dio->bio);
		} else {
			struct task_struct *waiter = dio->waiter;
			WRITE_ONCE(dio->waiter, nullptr);
			if (waiter == current)
				__set_current_state(TASK_RUNNING);
			else
				wake_up_process(waiter);
		}
	}
	dio_finish_bio_pages(bio, should_dirty);
}

ssize_t blkdev_direct_IO(struct kiocb *iocb, struct iov_iter *iter)
{
	struct block_device *bdev = I_BDEV(iocb->ki_filp->f_mapping->host);
	if (!iov_iter_count(iter))
		return 0;
	if (blkdev_dio_invalid(bdev, iocb, iter))
		return -EINVAL;
	unsigned int nr_pages = iov_iter_is_bvec(iter) ? 0 : (unsigned int)iov_iter_npages(iter, BIO_MAX_VECS + 1);
	if (likely(nr_pages <= BIO_MAX_VECS)) {
		if (is_sync_kiocb(iocb))
			return __blkdev_direct_IO_simple(iocb, iter, bdev, nr_pages);
		return blkdev_direct_IO_async(iocb, iter, bdev, nr_pages);
	}
	/* An atomic write is never split over several bios. */
	if (iocb->ki_flags & KI_F_ATOMIC)
		return -EINVAL;
	return blkdev_direct_IO_multi(iocb, iter, bdev, BIO_MAX_VECS);
}

int blkdev_init(void)
{
	return bioset_init(&blkdev_dio_pool, 4, offsetof(struct blkdev_dio, bio),
			   BIOSET_NEED_BVECS | BIOSET_PERCPU_CACHE);
}
device_initcall(blkdev_init);

} // extern "C"
