/* Range operations and request data mapping: discarding and zeroing a
 * sector range as a chain of bios within the device's limits, and
 * mapping or copying a caller's buffer for a passthrough request. */
#include <korvu/bio.h>
#include <korvu/blk-mq.h>
#include <korvu/bug.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/mm.h>
#include <korvu/sched.h>
#include <korvu/sched/signal.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/uio.h>
#include <korvu/vmalloc.h>

#include "blk.h"

namespace {

/* The largest multiple of the logical block that fits 32 bits of bytes,
 * in sectors. */
sector_t bio_discard_limit(struct block_device *bdev, sector_t sector)
{
	unsigned int discard_granularity = bdev_get_queue(bdev)->limits.discard_granularity;
	// The granule grid is counted from the start of the whole disk, so a partition-relative sector
	// is shifted by the partition's start before it is rounded.
	if (bdev_is_partition(bdev))
		sector += bdev->bd_start_sect;
	sector_t granularity_aligned_sector = sector;
	unsigned int g = discard_granularity >> 9;
	// A granularity under 512 bytes gives g of 0, where the mask below would turn every sector
	// into 0; such a range counts as already aligned. Otherwise the first piece runs only up to
	// the next granule: with 1 MiB granules (g 2048), sector 1000 rounds up to 2048 and the piece
	// is 1048 sectors.
	if (g)
		granularity_aligned_sector = (sector + g - 1) & ~((sector_t)g - 1);
	/* Later pieces start on a granule. */
	if (granularity_aligned_sector != sector)
		return granularity_aligned_sector - sector;
	unsigned int gbytes = discard_granularity ? discard_granularity : 512;
	// Dividing before multiplying trims the cap to whole granules, so the next piece starts
	// aligned too. For 1 MiB granules this is 4095 * 2048 = 8386560 sectors.
	return ((UINT32_MAX / gbytes) * gbytes) >> 9;
}

// Zero means the device has no write-zeroes command, and the callers use it to pick their path.
// The cap keeps the byte count within 32 bits and on a logical block: with 4096-byte blocks the
// mask is 7, and 8388607 becomes 8388600.
unsigned int bio_write_zeroes_limit(struct block_device *bdev)
{
	const struct queue_limits *lim = &bdev_get_queue(bdev)->limits;
	unsigned int bs_mask = (lim->logical_block_size >> 9) - 1;
	unsigned int cap = (UINT32_MAX >> 9) & ~bs_mask;
	return lim->max_write_zeroes_sectors < cap ? lim->max_write_zeroes_sectors : cap;
}

// Leaves the new bio in *biop, not yet submitted. Whoever owns the chain must submit or wait for
// that last one.
void bio_chain_and_submit_prev(struct bio **biop, struct bio *bio) { *biop = bio_chain_and_submit(*biop, bio); }

// A device with no disk attached counts as writable; the pointer is tested first.
bool bdev_is_read_only(struct block_device *bdev) { return bdev->bd_disk && bdev_read_only(bdev); }

// bi_size is a 32-bit byte count, which holds 8388607 whole sectors. That is an odd number, so
// users with larger blocks must still mask it down.
constexpr sector_t BIO_MAX_SECTORS = UINT32_MAX >> 9;

// ORing the start and the length tests both at once, since a stray low bit in either survives.
// With 4096-byte blocks the mask is 7: start 8 and length 12 give 12, and 12 & 7 is 4, so the
// range is refused.
bool range_aligned(struct block_device *bdev, sector_t sector, sector_t nr_sects)
{
	sector_t bs_mask = (bdev_logical_block_size(bdev) >> 9) - 1;
	return !((sector | nr_sects) & bs_mask);
}

/* Waits for the last bio of a chain; a killable wait with a fatal
 * signal pending ends it unissued after the rest completed. */
int await_last(struct bio *bio, bool killable)
{
	// An empty range builds no bio and counts as success.
	if (!bio)
		return 0;
	if (killable && fatal_signal_pending(current)) {
		bio_await_chain(bio);
		return -EINTR;
	}
	int ret = submit_bio_wait(bio);
	// submit_bio_wait leaves the caller's reference in place, so it is dropped here.
	bio_put(bio);
	return ret;
}

} // namespace

extern "C" {

// Cuts one discard bio off the front of the range and moves *sector and *nr_sects past it. Null
// means either that the range is used up or that allocation failed; *nr_sects is still nonzero in
// the second case, as both are changed only once a bio exists.
struct bio *blk_alloc_discard_bio(struct block_device *bdev, sector_t *sector, sector_t *nr_sects, gfp_t gfp_mask)
{
	sector_t bio_sects = bio_discard_limit(bdev, *sector);
	if (bio_sects > *nr_sects)
		bio_sects = *nr_sects;
	if (!bio_sects)
		return nullptr;
	struct bio *bio = bio_alloc(bdev, 0, REQ_OP_DISCARD, gfp_mask);
	if (!bio)
		return nullptr;
	bio->bi_iter.bi_sector = *sector;
	bio->bi_iter.bi_size = (unsigned int)(bio_sects << 9);
	*sector += bio_sects;
	*nr_sects -= bio_sects;
	/* Whole-device discards must not monopolise the processor. */
	cond_resched();
	return bio;
}

// Repeats until no bio comes back, leaving the last one in *biop. With 1 MiB granules, 5000
// sectors from disk sector 1000 become a piece of 1048 up to the granule and one of 3952 from
// there.
int __blkdev_issue_discard(struct block_device *bdev, sector_t sector, sector_t nr_sects, gfp_t gfp_mask,
			   struct bio **biop)
{
	struct bio *bio;
	while ((bio = blk_alloc_discard_bio(bdev, &sector, &nr_sects, gfp_mask)))
		bio_chain_and_submit_prev(biop, bio);
	return 0;
}

// limit is the largest piece in sectors. It must be nonzero, or nr_sects would never shrink, and
// small enough that its byte count fits the 32-bit bi_size, as bio_write_zeroes_limit ensures.
void __blkdev_issue_write_zeroes(struct block_device *bdev, sector_t sector, sector_t nr_sects, gfp_t gfp_mask,
				 struct bio **biop, unsigned int flags, sector_t limit)
{
	while (nr_sects) {
		// Stopping here leaves the bios already chained in *biop; the caller still has to wait for
		// them.
		if ((flags & BLKDEV_ZERO_KILLABLE) && fatal_signal_pending(current))
			break;
		sector_t len = nr_sects < limit ? nr_sects : limit;
		struct bio *bio = bio_alloc(bdev, 0, REQ_OP_WRITE_ZEROES, gfp_mask);
		bio->bi_iter.bi_sector = sector;
		// Asks the device to keep the blocks allocated, not to zero them by unmapping.
		if (flags & BLKDEV_ZERO_NOUNMAP)
			bio->bi_opf |= REQ_NOUNMAP;
		bio->bi_iter.bi_size = (unsigned int)(len << 9);
		bio_chain_and_submit_prev(biop, bio);
		nr_sects -= len;
		sector += len;
		cond_resched();
	}
}

// The fallback for devices without write-zeroes: ordinary writes whose vectors all point at the
// one shared zero page, so completion has no data pages to free.
void __blkdev_issue_zero_pages(struct block_device *bdev, sector_t sector, sector_t nr_sects, gfp_t gfp_mask,
			       struct bio **biop, unsigned int flags)
{
	while (nr_sects) {
		if ((flags & BLKDEV_ZERO_KILLABLE) && fatal_signal_pending(current))
			break;
		// One vector per 8 sectors, a 4096-byte page, rounded up: 20 sectors need 3 vectors,
		// filled with 4096, 4096 and 2048 bytes. A longer range is spread over several bios by the
		// outer loop.
		sector_t vecs = (nr_sects + 7) / 8;
		struct bio *bio = bio_alloc(bdev, (unsigned short)(vecs < BIO_MAX_VECS ? vecs : BIO_MAX_VECS), REQ_OP_WRITE,
					    gfp_mask);
		bio->bi_iter.bi_sector = sector;
		do {
			unsigned int len = nr_sects << 9 < PAGE_SIZE ? (unsigned int)(nr_sects << 9) : PAGE_SIZE;
			unsigned int added = bio_add_page(bio, ZERO_PAGE(0), len, 0);
			// The bio is full. The range has not been advanced for this page, so the next bio
			// starts with it.
			if (added < len)
				break;
			nr_sects -= added >> 9;
			sector += added >> 9;
		} while (nr_sects);
		bio_chain_and_submit_prev(biop, bio);
		cond_resched();
	}
}

// Picks the method once, from the device's limit, and returns without waiting: the last bio stays
// in *biop. A device that rejects the command at completion is therefore not retried with zero
// pages here, as blkdev_issue_zeroout does.
int __blkdev_issue_zeroout(struct block_device *bdev, sector_t sector, sector_t nr_sects, gfp_t gfp_mask,
			   struct bio **biop, unsigned int flags)
{
	sector_t limit = bio_write_zeroes_limit(bdev);
	if (bdev_is_read_only(bdev))
		return -EPERM;
	if (limit) {
		__blkdev_issue_write_zeroes(bdev, sector, nr_sects, gfp_mask, biop, flags, limit);
	} else {
		if (flags & BLKDEV_ZERO_NOFALLBACK)
			return -EOPNOTSUPP;
		__blkdev_issue_zero_pages(bdev, sector, nr_sects, gfp_mask, biop, flags);
	}
	return 0;
}

// The bio comes from the shared bio set or from kmalloc, and each must be freed its own way.
// REQ_ALLOC_CACHE in bi_opf records which, and blk_mq_map_bio_put reads it.
struct bio *blk_rq_map_bio_alloc(struct request *rq, unsigned int nr_vecs, gfp_t gfp_mask)
{
	struct bio *bio;
	if ((rq->cmd_flags & REQ_ALLOC_CACHE) && nr_vecs <= BIO_INLINE_VECS) {
		bio = bio_alloc_bioset(nullptr, (unsigned short)nr_vecs, rq->cmd_flags, gfp_mask, &fs_bio_set);
		if (!bio)
			return nullptr;
	} else {
		bio = bio_kmalloc((unsigned short)nr_vecs, gfp_mask);
		if (!bio)
			return nullptr;
		// Only the operation is passed, not the request's flags. A copied REQ_ALLOC_CACHE would
		// make blk_mq_map_bio_put treat this kmalloc'ed bio as one from the bio set.
		bio_init(bio, nullptr, bio->bi_inline_vecs, (unsigned short)nr_vecs, req_op(rq));
	}
	return bio;
}

static void blk_mq_map_bio_put(struct bio *bio)
{
	if (bio->bi_opf & REQ_ALLOC_CACHE) {
		bio_put(bio);
	} else {
		bio_uninit(bio);
		kfree(bio);
	}
}

// Links the bio at the request's tail and adds its bytes and segments. On any error the request is
// unchanged and the bio still belongs to the caller, who must free it.
int blk_rq_append_bio(struct request *rq, struct bio *bio)
{
	const struct queue_limits *lim = &rq->q->limits;
	unsigned int max_bytes = lim->max_hw_sectors << 9;
	unsigned int nr_segs = 0;
	int ret = bio_split_rw_at(bio, lim, &nr_segs, max_bytes);
	/* Passthrough data is never split. */
	if (ret)
		return ret < 0 ? ret : -EINVAL;
	if (rq->bio) {
		// The bio fits the limits by itself, but the request's total must fit too: with
		// max_segments 128, a request holding 100 refuses a bio of 30.
		if (rq->nr_phys_segments + nr_segs > lim->max_segments)
			return -EINVAL;
		rq->biotail->bi_next = bio;
		rq->biotail = bio;
		rq->__data_len += bio->bi_iter.bi_size;
	} else {
		rq->bio = rq->biotail = bio;
		rq->__data_len = bio->bi_iter.bi_size;
	}
	rq->nr_phys_segments = (u16)(rq->nr_phys_segments + nr_segs);
	return 0;
}

// Maps as much of the iterator as fits one bio and appends it to the request. Success may leave
// data in the iterator, which then stands at the first unmapped byte, so a caller with a long
// buffer calls again until it is empty.
int bio_map_user_iov(struct request *rq, struct iov_iter *iter, gfp_t gfp_mask)
{
	struct request_queue *q = rq->q;
	iov_iter_extraction_t extraction_flags = 0;
	unsigned int max_sectors = q->limits.max_hw_sectors;
	if (!iov_iter_count(iter))
		return -EINVAL;
	int nr_vecs = iov_iter_npages(iter, BIO_MAX_VECS);
	struct bio *bio = blk_rq_map_bio_alloc(rq, (unsigned int)nr_vecs, gfp_mask);
	if (!bio)
		return -ENOMEM;
	if (q->limits.features & (1u << 12))
		extraction_flags |= ITER_ALLOW_P2PDMA;
	// Extraction pins pages only for user-backed iterators. The flag makes the unpinning below,
	// and the release of the bio's pages, match that.
	if (user_backed_iter(iter))
		bio_set_flag(bio, BIO_PAGE_PINNED);
	int ret = 0;
	while (iov_iter_count(iter)) {
		struct page *stack_pages[8];
		struct page **pages = stack_pages;
		size_t offs;
		ssize_t bytes;
		unsigned int npages;
		// With a null array, iov_iter_extract_pages allocates one itself; it is freed after each
		// pass below.
		if ((unsigned int)nr_vecs > ARRAY_SIZE(stack_pages))
			pages = nullptr;
		bytes = iov_iter_extract_pages(iter, &pages, LONG_MAX, (unsigned int)nr_vecs, extraction_flags, &offs);
		if (unlikely(bytes <= 0)) {
			ret = bytes ? (int)bytes : -EFAULT;
			goto out_unmap;
		}
		// Counts the pages touched, including the partial first one: 6000 bytes at offset 512 span
		// 2 pages, added as 3584 and 2416 bytes.
		npages = (unsigned int)((offs + (size_t)bytes + PAGE_SIZE - 1) / PAGE_SIZE);
		unsigned int j = 0;
		// A misaligned start adds no page, so every extracted page is released below and bytes
		// stays whole for the revert.
		if (unlikely(offs & q->limits.dma_alignment)) {
			j = 0;
		} else {
			for (j = 0; j < npages; j++) {
				struct page *page = pages[j];
				unsigned int n = PAGE_SIZE - (unsigned int)offs;
				bool same_page = false;
				if (n > (size_t)bytes)
					n = (unsigned int)bytes;
				if (!bio_add_hw_page(q, bio, page, n, (unsigned int)offs, max_sectors, &same_page))
					break;
				// The data was merged into a page the bio already holds with its own pin, so this
				// second pin is surplus.
				if (same_page && bio_flagged(bio, BIO_PAGE_PINNED))
					unpin_user_page(page);
				bytes -= n;
				offs = 0;
			}
		}
		/* Pages extracted but not added go back. */
		while (j < npages) {
			if (bio_flagged(bio, BIO_PAGE_PINNED))
				unpin_user_page(pages[j]);
			j++;
		}
		if (pages != stack_pages)
			kvfree(pages);
		// What remains in bytes was extracted but not added. The iterator has already moved past
		// it and is wound back.
		if (bytes) {
			iov_iter_revert(iter, (size_t)bytes);
			break;
		}
	}
	ret = blk_rq_append_bio(rq, bio);
	if (ret)
		goto out_unmap;
	return 0;

out_unmap:
	// Unpins the pages that did get into the bio, without marking them dirty, as no data was
	// transferred.
	bio_release_pages(bio, false);
	blk_mq_map_bio_put(bio);
	return ret;
}

int bio_copy_from_iter(struct bio *bio, struct iov_iter *iter)
{
	struct bio_vec bvec;
	struct bvec_iter bi;
	bio_for_each_segment(bvec, bio, bi) {
		size_t ret = copy_page_from_iter(bvec.bv_page, bvec.bv_offset, bvec.bv_len, iter);
		// Tested before the short-copy check, because running out of source data is not an error:
		// 5000 bytes into two 4096-byte pages copy 904 into the second and return 0. A short copy
		// with data left means the source could not be read.
		if (!iov_iter_count(iter))
			break;
		if (ret < bvec.bv_len)
			return -EFAULT;
	}
	return 0;
}

// Frees the bio alone; its pages are the caller's own buffer.
void bio_map_kern_endio(struct bio *bio)
{
	bio_uninit(bio);
	kfree(bio);
}

void bio_copy_kern_endio(struct bio *bio)
{
	bio_free_pages(bio);
	bio_uninit(bio);
	kfree(bio);
}

// Completion of a copied read. bi_private holds the caller's buffer, which must stay valid until
// now, and the copy must come before the bounce pages are freed.
void bio_copy_kern_endio_read(struct bio *bio)
{
	char *p = static_cast<char *>(bio->bi_private);
	/* The caller's buffer is filled whatever the status. Every vector
	 * counts: completion has already advanced the bio's iterator. */
	for (unsigned int i = 0; i < bio->bi_vcnt; i++) {
		const struct bio_vec *bv = &bio->bi_io_vec[i];
		memcpy(p, static_cast<char *>(page_address(bv->bv_page)) + bv->bv_offset, bv->bv_len);
		p += bv->bv_len;
	}
	bio_copy_kern_endio(bio);
}

/* A kernel buffer the device may not reach directly (misaligned, or on a
 * stack that may be freed or remapped) goes through pages of its own. */
static bool kern_buf_needs_copy(struct request_queue *q, const void *kbuf, unsigned int len)
{
	unsigned long mask = q->limits.dma_alignment | q->limits.dma_pad_mask;
	unsigned long addr = (unsigned long)kbuf;
	const char *stack = static_cast<const char *>(task_stack_page(current));
	constexpr unsigned long stack_size = 16384;
	// Address and length are tested together, so an aligned buffer with an odd tail is copied too:
	// with a mask of 511, a length of 100 is enough.
	if ((addr | len) & mask)
		return true;
	return stack && addr >= (unsigned long)stack && addr < (unsigned long)stack + stack_size;
}

// Builds a bio over freshly allocated pages. Writes copy the data in here; reads copy it out in
// the completion handler.
static struct bio *bio_copy_kern(struct request *rq, void *kbuf, unsigned int len, gfp_t gfp)
{
	// Counts the pages kbuf spans, which is never fewer than the copy needs, since the copy starts
	// at offset 0 of its first page.
	unsigned long start = (unsigned long)kbuf >> PAGE_SHIFT;
	unsigned long end = ((unsigned long)kbuf + len + PAGE_SIZE - 1) >> PAGE_SHIFT;
	if (end < start)
		return static_cast<struct bio *>(ERR_PTR(-EINVAL));
	bool reading = !op_is_write(req_op(rq));
	struct bio *bio = bio_kmalloc((unsigned short)(end - start), gfp);
	if (!bio)
		return static_cast<struct bio *>(ERR_PTR(-ENOMEM));
	bio_init(bio, nullptr, bio->bi_inline_vecs, (unsigned short)(end - start), req_op(rq));
	char *p = static_cast<char *>(kbuf);
	while (len) {
		unsigned int bytes = len < PAGE_SIZE ? len : (unsigned int)PAGE_SIZE;
		// Zeroed pages matter for reads: bytes the device does not fill reach the caller as zeros,
		// not as old kernel memory.
		struct page *page = alloc_page(GFP_NOIO | __GFP_ZERO | gfp);
		if (!page)
			goto cleanup;
		if (!reading)
			memcpy(page_address(page), p, bytes);
		if (bio_add_pc_page(rq->q, bio, page, bytes, 0) < (int)bytes) {
			__free_page(page);
			break;
		}
		len -= bytes;
		p += bytes;
	}
	if (reading) {
		bio->bi_end_io = bio_copy_kern_endio_read;
		bio->bi_private = kbuf;
	} else {
		bio->bi_end_io = bio_copy_kern_endio;
	}
	return bio;
cleanup:
	// Frees the pages attached so far; the one that failed to allocate was never added.
	bio_free_pages(bio);
	bio_uninit(bio);
	kfree(bio);
	return static_cast<struct bio *>(ERR_PTR(-ENOMEM));
}

// Points the bio straight at kbuf's pages, so the buffer must outlive the request. Only the first
// page has an offset: 5000 bytes from offset 1000 become 3096 and 1904.
static struct bio *bio_map_kern(struct request *rq, void *kbuf, unsigned int len, gfp_t gfp)
{
	unsigned long addr = (unsigned long)kbuf;
	unsigned long start = addr >> PAGE_SHIFT;
	unsigned long end = (addr + len + PAGE_SIZE - 1) >> PAGE_SHIFT;
	bool is_vmalloc = is_vmalloc_addr(kbuf);
	struct bio *bio = bio_kmalloc((unsigned short)(end - start), gfp);
	if (!bio)
		return static_cast<struct bio *>(ERR_PTR(-ENOMEM));
	bio_init(bio, nullptr, bio->bi_inline_vecs, (unsigned short)(end - start), req_op(rq));
	if (is_vmalloc)
		bio->bi_private = kbuf;
	unsigned int offset = (unsigned int)offset_in_page(kbuf);
	char *p = static_cast<char *>(kbuf);
	while (len) {
		unsigned int bytes = PAGE_SIZE - offset;
		if (bytes > len)
			bytes = len;
		// vmalloc memory is contiguous only in virtual addresses, so each page is looked up
		// separately.
		struct page *page = is_vmalloc ? vmalloc_to_page(p) : virt_to_page(p);
		if (bio_add_pc_page(rq->q, bio, page, bytes, offset) < (int)bytes) {
			bio_uninit(bio);
			kfree(bio);
			return static_cast<struct bio *>(ERR_PTR(-EINVAL));
		}
		p += bytes;
		len -= bytes;
		offset = 0;
	}
	bio->bi_end_io = bio_map_kern_endio;
	return bio;
}

// Attaches a kernel buffer to a passthrough request, directly when the device can reach it and
// through copied pages otherwise. The buffer must fit one bio within max_hw_sectors.
int blk_rq_map_kern(struct request_queue *q, struct request *rq, void *kbuf, unsigned int len, gfp_t gfp_mask)
{
	if (!len || len > (q->limits.max_hw_sectors << 9) || !kbuf)
		return -EINVAL;
	bool copy = kern_buf_needs_copy(q, kbuf, len);
	struct bio *bio = copy ? bio_copy_kern(rq, kbuf, len, gfp_mask) : bio_map_kern(rq, kbuf, len, gfp_mask);
	if (IS_ERR(bio))
		return (int)PTR_ERR(bio);
	bio->bi_opf &= ~REQ_OP_MASK;
	bio->bi_opf |= req_op(rq);
	int ret = blk_rq_append_bio(rq, bio);
	// The bio was never submitted, so it is taken apart by hand. Its completion handler would, for
	// a copied read, overwrite kbuf.
	if (unlikely(ret)) {
		if (copy)
			bio_free_pages(bio);
		bio_uninit(bio);
		kfree(bio);
	}
	return ret;
}

int blkdev_issue_discard(struct block_device *bdev, sector_t sector, sector_t nr_sects, gfp_t gfp_mask)
{
	struct bio *bio = nullptr;
	struct blk_plug plug;
	blk_start_plug(&plug);
	__blkdev_issue_discard(bdev, sector, nr_sects, gfp_mask, &bio);
	int ret = 0;
	if (bio) {
		ret = submit_bio_wait(bio);
		// Discard is only a hint, so a device that does not support it is no failure to the
		// caller.
		if (ret == -EOPNOTSUPP)
			ret = 0;
		bio_put(bio);
	}
	blk_finish_plug(&plug);
	return ret;
}

// Unlike a discard, an unsupported erase is reported, because the caller relies on the data being
// gone.
int blkdev_issue_secure_erase(struct block_device *bdev, sector_t sector, sector_t nr_sects, gfp_t gfp)
{
	sector_t bs_mask = (bdev_logical_block_size(bdev) >> 9) - 1;
	sector_t max_sectors = bdev_get_queue(bdev)->limits.max_secure_erase_sectors;
	if (max_sectors > BIO_MAX_SECTORS)
		max_sectors = BIO_MAX_SECTORS;
	// Keeps each piece a whole number of logical blocks. A device limit of zero, or below one
	// block, ends up as zero and means unsupported.
	max_sectors &= ~bs_mask;
	if (!max_sectors)
		return -EOPNOTSUPP;
	if (!range_aligned(bdev, sector, nr_sects))
		return -EINVAL;
	if (bdev_is_read_only(bdev))
		return -EPERM;
	struct bio *bio = nullptr;
	struct blk_plug plug;
	blk_start_plug(&plug);
	while (nr_sects) {
		sector_t len = nr_sects < max_sectors ? nr_sects : max_sectors;
		// Submits the previous bio chained to the new one, so after the loop only the last is left
		// to submit and wait for.
		bio = blk_next_bio(bio, bdev, 0, REQ_OP_SECURE_ERASE, gfp);
		bio->bi_iter.bi_sector = sector;
		bio->bi_iter.bi_size = (unsigned int)(len << 9);
		sector += len;
		nr_sects -= len;
		cond_resched();
	}
	int ret = await_last(bio, false);
	blk_finish_plug(&plug);
	return ret;
}

// Waits for the result, which lets it see a device reject write-zeroes at completion and then
// write the range as zero pages, unless BLKDEV_ZERO_NOFALLBACK forbids that.
int blkdev_issue_zeroout(struct block_device *bdev, sector_t sector, sector_t nr_sects, gfp_t gfp_mask,
			 unsigned int flags)
{
	if (!range_aligned(bdev, sector, nr_sects))
		return -EINVAL;
	if (bdev_is_read_only(bdev))
		return -EPERM;
	bool killable = flags & BLKDEV_ZERO_KILLABLE;
	struct blk_plug plug;
	int ret;
	if (bio_write_zeroes_limit(bdev)) {
		struct bio *bio = nullptr;
		blk_start_plug(&plug);
		__blkdev_issue_write_zeroes(bdev, sector, nr_sects, gfp_mask, &bio, flags, bio_write_zeroes_limit(bdev));
		ret = await_last(bio, killable);
		blk_finish_plug(&plug);
		/* A device that turned out not to zero falls back to zero pages. */
		if (!ret || (ret != -EOPNOTSUPP && bio_write_zeroes_limit(bdev)))
			return ret;
	}
	if (flags & BLKDEV_ZERO_NOFALLBACK)
		return -EOPNOTSUPP;
	// sector and nr_sects were passed by value above, so this pass covers the whole range again,
	// including parts the first attempt may have zeroed.
	struct bio *bio = nullptr;
	blk_start_plug(&plug);
	__blkdev_issue_zero_pages(bdev, sector, nr_sects, gfp_mask, &bio, flags);
	ret = await_last(bio, killable);
	blk_finish_plug(&plug);
	return ret;
}

} // extern "C"
