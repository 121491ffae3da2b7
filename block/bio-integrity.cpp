/* Bio integrity payloads: the metadata buffer beside a bio's data, kept
 * in step with the bio as it is advanced, trimmed and cloned; automatic
 * protection of ordinary reads and writes (a buffer allocated, writes'
 * protection generated, reads' verified on "kintegrityd" after they
 * complete); and user metadata buffers of pass-through commands. */
#include <korvu/bio.h>
#include <korvu/blk-integrity.h>
#include <korvu/highmem.h>
#include <korvu/init.h>
#include <korvu/mempool.h>
#include <korvu/mm.h>
#include <korvu/printk.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/uio.h>
#include <korvu/workqueue.h>

#include "blk.h"

namespace {

// Attaches integrity metadata to bios in two ways. For ordinary I/O, bio_integrity_prep allocates
// a buffer and generates a write's protection before submission; at completion
// __bio_integrity_endio frees the payload, or queues a successful read for verification, which
// completes the bio a second time. For pass-through commands, bio_integrity_map_user attaches the
// caller's pages or a kernel copy, and bio_integrity_unmap_user settles them afterwards. Both
// build on bio_integrity_alloc, which takes payloads from the bio set's pools if it has them and
// from kmalloc otherwise; bio_integrity_free makes the same choice.
struct kmem_cache *bip_slab;
struct workqueue_struct *kintegrityd_wq;

constexpr unsigned int BIP_MAX_USER_PAGES = 256;
constexpr unsigned int BIP_STACK_PAGES = 8;

// Start of the buffer from the first vector, not from the iterator, so the result stays right for
// kfree after the payload was advanced.
void *bip_buf(struct bio_integrity_payload *bip)
{
	return static_cast<u8 *>(page_address(bip->bip_vec->bv_page)) + bip->bip_vec->bv_offset;
}

/* Metadata bytes of sectors of data. */
unsigned int bio_integrity_bytes(struct blk_integrity *bi, unsigned int sectors)
{
	// One tuple covers one interval of data. With 4096-byte intervals (interval_exp 12) and 8-byte
	// tuples, 16 sectors are 16 >> 3 = 2 intervals, or 16 bytes.
	return (sectors >> (bi->interval_exp - SECTOR_SHIFT)) * bi->tuple_size;
}

// Runs in process context on the workqueue. The buffer is freed before the payload, because its
// address is read from the payload's vector.
void bio_integrity_verify_fn(struct work_struct *work)
{
	struct bio_integrity_payload *bip = container_of(work, struct bio_integrity_payload, bip_work);
	struct bio *bio = bip->bip_bio;

	blk_integrity_verify(bio);
	kfree(bip_buf(bip));
	bio_integrity_free(bio);
	/* Without its payload the completion goes on to the submitter. */
	bio_endio(bio);
}

/* Unpins the pages of nr vectors. */
void bio_integrity_unpin_bvec(struct bio_vec *bv, int nr)
{
	for (int i = 0; i < nr; i++)
		for (unsigned int off = 0; off < bv[i].bv_offset % PAGE_SIZE + bv[i].bv_len; off += PAGE_SIZE)
			unpin_user_page(nth_page(bv[i].bv_page, (bv[i].bv_offset + off) / PAGE_SIZE));
}

/* Vectors over pinned pages: contiguous pages of one folio share one. */
int bvec_from_pages(struct bio_vec *bvec, struct page **pages, int nr_vecs, ssize_t bytes, ssize_t offset)
{
	unsigned int nr_bvecs = 0;
	// The first page holds at most what lies behind the offset. For 6000 bytes at offset 1000 with
	// 4096-byte pages that is 3096, and the next page takes the remaining 2904 from offset 0.
	size_t size = min_t(size_t, (size_t)bytes, PAGE_SIZE - (size_t)offset);

	bvec_set_page(&bvec[0], pages[0], (unsigned int)size, (unsigned int)offset);
	bytes -= (ssize_t)size;
	for (int i = 1; i < nr_vecs; i++) {
		size_t next = min_t(size_t, PAGE_SIZE, (size_t)bytes);

		// Being neighbours is not enough: the pages must belong to the same folio as well, or a
		// new vector is started.
		if (page_folio(pages[i - 1]) == page_folio(pages[i]) && pages[i] == nth_page(pages[i - 1], 1)) {
			bvec[nr_bvecs].bv_len += (unsigned int)next;
			unpin_user_page(pages[i]);
		} else {
			bvec_set_page(&bvec[++nr_bvecs], pages[i], (unsigned int)next, 0);
		}
		bytes -= (ssize_t)next;
	}
	return (int)nr_bvecs + 1;
}

// Uses the caller's pages directly as the metadata buffer. The vectors are copied, so the caller's
// array may be freed afterwards.
int bio_integrity_init_user(struct bio *bio, struct bio_vec *bvec, int nr_vecs, unsigned int len)
{
	struct bio_integrity_payload *bip = bio_integrity_alloc(bio, GFP_KERNEL, (unsigned int)nr_vecs);

	if (IS_ERR(bip))
		return (int)PTR_ERR(bip);
	memcpy(bip->bip_vec, bvec, (size_t)nr_vecs * sizeof(*bvec));
	bip->bip_iter.bi_size = len;
	bip->bip_vcnt = (unsigned short)nr_vecs;
	return 0;
}

/* A misaligned or too scattered user buffer goes through a kernel one:
 * written data is copied in now, read data out at unmap. */
int bio_integrity_copy_user(struct bio *bio, struct bio_vec *bvec, int nr_vecs, unsigned int len)
{
	bool write = op_is_write(bio_op(bio));
	struct bio_integrity_payload *bip;
	struct iov_iter iter;
	void *buf;
	int ret;

	buf = kmalloc(len, GFP_KERNEL);
	if (!buf)
		return -ENOMEM;
	if (write) {
		iov_iter_bvec(&iter, ITER_SOURCE, bvec, (unsigned long)nr_vecs, len);
		if (_copy_from_iter(buf, len, &iter) != len) {
			ret = -EFAULT;
			goto free_buf;
		}
		bip = bio_integrity_alloc(bio, GFP_KERNEL, 1);
	} else {
		// Cleared so that, if the device fills less than len, no old kernel memory is copied out
		// to the user.
		memset(buf, 0, len);
		/* The user's vectors stay behind the kernel buffer's. */
		bip = bio_integrity_alloc(bio, GFP_KERNEL, (unsigned int)nr_vecs + 1);
	}
	if (IS_ERR(bip)) {
		ret = (int)PTR_ERR(bip);
		goto free_buf;
	}
	if (write)
		bio_integrity_unpin_bvec(bvec, nr_vecs);
	else
		memcpy(&bip->bip_vec[1], bvec, (size_t)nr_vecs * sizeof(*bvec));
	// bip_vcnt is still 0, so the kernel buffer lands in slot 0, ahead of the user vectors already
	// placed from slot 1 on.
	ret = bio_integrity_add_page(bio, virt_to_page(buf), len, (unsigned int)offset_in_page(buf));
	if (ret != (int)len) {
		ret = -ENOMEM;
		goto free_bip;
	}
	bip->bip_flags |= BIP_COPY_USER;
	bip->bip_vcnt = (unsigned short)(write ? 1 : nr_vecs + 1);
	return 0;
free_bip:
	bio_integrity_free(bio);
free_buf:
	kfree(buf);
	return ret;
}

} // namespace

extern "C" {

// Returns an error pointer, not null, on failure, and attaches the payload to the bio only on
// success. The new payload holds no data yet; nr_vecs of 0 leaves bip_vec null for
// bio_integrity_clone to fill in.
struct bio_integrity_payload *bio_integrity_alloc(struct bio *bio, gfp_t gfp_mask, unsigned int nr_vecs)
{
	struct bio_set *bs = bio->bi_pool;
	struct bio_integrity_payload *bip;
	unsigned int inline_vecs;

	if (bs && bs->bio_integrity_pool) {
		bip = static_cast<struct bio_integrity_payload *>(mempool_alloc_noprof(bs->bio_integrity_pool, gfp_mask));
		inline_vecs = BIO_INLINE_INTEGRITY_VECS;
	} else {
		bip = static_cast<struct bio_integrity_payload *>(
			kmalloc(sizeof(*bip) + nr_vecs * sizeof(struct bio_vec), gfp_mask));
		// Without a pool the vectors sit right behind the payload, however many there are, so the
		// branch that needs the bio set's vector pool is not reached with a null bs.
		inline_vecs = nr_vecs;
	}
	if (unlikely(!bip))
		return static_cast<struct bio_integrity_payload *>(ERR_PTR(-ENOMEM));
	memset(bip, 0, sizeof(*bip));
	bip->bip_max_vcnt = (unsigned short)nr_vecs;
	if (nr_vecs > inline_vecs) {
		bip->bip_vec = bvec_alloc(bs->bvec_integrity_pool, &bip->bip_max_vcnt, gfp_mask);
		if (!bip->bip_vec) {
			if (bs && bs->bio_integrity_pool)
				mempool_free(bip, bs->bio_integrity_pool);
			else
				kfree(bip);
			return static_cast<struct bio_integrity_payload *>(ERR_PTR(-ENOMEM));
		}
	} else if (nr_vecs) {
		bip->bip_vec = bip->bip_inline_vecs;
	}
	bip->bip_bio = bio;
	bio->bi_integrity = bip;
	bio->bi_opf |= REQ_INTEGRITY;
	return bip;
}

// Returns len if the whole range was taken and 0 if none was; there is no partial result. A range
// that continues the last vector is merged and uses no new slot.
int bio_integrity_add_page(struct bio *bio, struct page *page, unsigned int len, unsigned int offset)
{
	struct request_queue *q = bdev_get_queue(bio->bi_bdev);
	struct bio_integrity_payload *bip = bio_integrity(bio);

	if (bip->bip_vcnt > 0) {
		struct bio_vec *bv = &bip->bip_vec[bip->bip_vcnt - 1];
		bool same_page = false;

		if (bvec_try_merge_hw_page(q, bv, page, len, offset, &same_page)) {
			bip->bip_iter.bi_size += len;
			return (int)len;
		}
		if (bip->bip_vcnt >= min_t(unsigned int, bip->bip_max_vcnt, q->limits.max_integrity_segments))
			return 0;
		/* A gap to the last vector the device cannot take. */
		if (bvec_gap_to_prev(&q->limits, bv, offset))
			return 0;
	}
	bvec_set_page(&bip->bip_vec[bip->bip_vcnt], page, len, offset);
	bip->bip_vcnt++;
	bip->bip_iter.bi_size += len;
	return (int)len;
}

void bio_integrity_free(struct bio *bio)
{
	struct bio_integrity_payload *bip = bio_integrity(bio);
	struct bio_set *bs = bio->bi_pool;

	if (bs && bs->bio_integrity_pool) {
		// Inline vectors go with the payload itself. A clone points at its source's vectors but
		// was allocated with a count of 0, and that count is what is passed on here.
		if (bip->bip_vec && bip->bip_vec != bip->bip_inline_vecs)
			bvec_free(bs->bvec_integrity_pool, bip->bip_vec, bip->bip_max_vcnt);
		mempool_free(bip, bs->bio_integrity_pool);
	} else {
		kfree(bip);
	}
	// Clearing pointer and flag makes the bio look unprotected, which lets bio_endio after
	// verification pass it on. The metadata buffer is not freed here; that is left to the callers.
	bio->bi_integrity = nullptr;
	bio->bi_opf &= ~REQ_INTEGRITY;
}

// Returns true if the bio may go on, with or without a payload. False means that it has already
// been completed with BLK_STS_RESOURCE and must not be touched again.
bool bio_integrity_prep(struct bio *bio)
{
	struct bio_integrity_payload *bip;
	struct blk_integrity *bi = blk_get_integrity(bio->bi_bdev->bd_disk);
	unsigned int len;
	void *buf;
	gfp_t gfp = GFP_NOIO;

	// A bio that already has a payload is left alone, so metadata supplied by the submitter is not
	// replaced.
	if (!bi || !bio_sectors(bio) || bio_integrity(bio))
		return true;
	switch (bio_op(bio)) {
	case REQ_OP_READ:
		if (bi->flags & BLK_INTEGRITY_NOVERIFY)
			return true;
		break;
	case REQ_OP_WRITE:
		if (bi->flags & BLK_INTEGRITY_NOGENERATE)
			return true;
		/* No stale memory reaches the disk as metadata. */
		if (bi->csum_type == BLK_INTEGRITY_CSUM_NONE)
			gfp |= __GFP_ZERO;
		break;
	default:
		return true;
	}
	len = bio_integrity_bytes(bi, bio_sectors(bio));
	buf = kmalloc(len, gfp);
	if (unlikely(!buf))
		goto err_end_io;
	bip = bio_integrity_alloc(bio, GFP_NOIO, 1);
	if (IS_ERR(bip)) {
		kfree(buf);
		goto err_end_io;
	}
	bip->bip_flags |= BIP_BLOCK_INTEGRITY;
	bip_set_seed(bip, bio->bi_iter.bi_sector);
	if (bi->csum_type == BLK_INTEGRITY_CSUM_IP)
		bip->bip_flags |= BIP_IP_CHECKSUM;
	if (bio_integrity_add_page(bio, virt_to_page(buf), len, (unsigned int)offset_in_page(buf)) < (int)len) {
		pr_err("could not attach integrity payload\n");
		bio_integrity_free(bio);
		kfree(buf);
		goto err_end_io;
	}
	// A write's data is final now, so its protection is computed here. A read is checked after
	// completion, when bi_iter has moved on, so its starting position is saved.
	if (op_is_write(bio_op(bio)))
		blk_integrity_generate(bio);
	else
		bip->bio_iter = bio->bi_iter;
	return true;

err_end_io:
	bio->bi_status = BLK_STS_RESOURCE;
	bio_endio(bio);
	return false;
}

// Returns true if completion may continue. False means that the bio now belongs to the verify
// work, which calls bio_endio itself. Failed reads and writes have nothing to verify and are freed
// at once.
bool __bio_integrity_endio(struct bio *bio)
{
	struct blk_integrity *bi = blk_get_integrity(bio->bi_bdev->bd_disk);
	struct bio_integrity_payload *bip = bio_integrity(bio);

	if (bio_op(bio) == REQ_OP_READ && !bio->bi_status && bi && bi->csum_type != BLK_INTEGRITY_CSUM_NONE) {
		INIT_WORK(&bip->bip_work, bio_integrity_verify_fn);
		queue_work(kintegrityd_wq, &bip->bip_work);
		return false;
	}
	kfree(bip_buf(bip));
	bio_integrity_free(bio);
	return true;
}

void bio_integrity_advance(struct bio *bio, unsigned int bytes_done)
{
	struct bio_integrity_payload *bip = bio_integrity(bio);
	struct blk_integrity *bi = blk_get_integrity(bio->bi_bdev->bd_disk);
	// Turns finished data bytes into intervals: 8192 bytes are 16 sectors, and with 4096-byte
	// intervals 16 >> 3 = 2, so with 8-byte tuples the metadata moves on by 16 bytes.
	unsigned int intervals = (bytes_done >> SECTOR_SHIFT) >> (bi->interval_exp - SECTOR_SHIFT);

	bip->bip_iter.bi_sector += intervals;
	if (!bvec_iter_advance(bip->bip_vec, &bip->bip_iter, intervals * bi->tuple_size))
		WARN_ONCE(1, "Attempted to advance past end of bvec iter\n");
}

void bio_integrity_trim(struct bio *bio)
{
	struct bio_integrity_payload *bip = bio_integrity(bio);
	struct blk_integrity *bi = blk_get_integrity(bio->bi_bdev->bd_disk);

	// Recomputed from the bio's present length, so the bio itself must be trimmed first.
	bip->bip_iter.bi_size = bio_integrity_bytes(bi, bio_sectors(bio));
}

int bio_integrity_clone(struct bio *bio, struct bio *bio_src, gfp_t gfp_mask)
{
	struct bio_integrity_payload *bip_src = bio_integrity(bio_src);
	struct bio_integrity_payload *bip;

	BUG_ON(bip_src == nullptr);
	bip = bio_integrity_alloc(bio, gfp_mask, 0);
	if (IS_ERR(bip))
		return (int)PTR_ERR(bip);
	/* The clone shares the source's buffer and never frees or verifies
	 * it on its own. */
	bip->bip_vec = bip_src->bip_vec;
	bip->bip_iter = bip_src->bip_iter;
	// Without BIP_BLOCK_INTEGRITY the clone is not taken for an owner of the buffer. The source
	// must outlive the clone, as its vectors are borrowed.
	bip->bip_flags = bip_src->bip_flags & ~BIP_BLOCK_INTEGRITY;
	return 0;
}

int bioset_integrity_create(struct bio_set *bs, int pool_size)
{
	if (bs->bio_integrity_pool)
		return 0;
	bs->bio_integrity_pool = mempool_create_slab_pool(pool_size, bip_slab);
	if (!bs->bio_integrity_pool)
		return -1;
	// Both pools or neither: bio_integrity_alloc looks at bio_integrity_pool alone and then relies
	// on the vector pool being there too.
	if (biovec_init_pool(&bs->bvec_integrity_pool, pool_size)) {
		mempool_destroy(bs->bio_integrity_pool);
		bs->bio_integrity_pool = nullptr;
		return -1;
	}
	return 0;
}

void bioset_integrity_free(struct bio_set *bs)
{
	if (bs->bio_integrity_pool)
		mempool_destroy(bs->bio_integrity_pool);
	if (bs->bvec_integrity_pool)
		mempool_destroy(bs->bvec_integrity_pool);
	// Nulled so that a second call does nothing and the set can be given pools again.
	bs->bio_integrity_pool = bs->bvec_integrity_pool = nullptr;
}

// Waits for verifications queued so far. They read the disk's integrity profile, so it must not go
// away before them.
void blk_flush_integrity(void) { flush_workqueue(kintegrityd_wq); }

// Returns 0 with the metadata attached, or a negative error. A direct mapping is used if address
// and length fit the device's DMA alignment and the vectors fit its segment limit; otherwise the
// data goes through a kernel copy.
int bio_integrity_map_user(struct bio *bio, struct iov_iter *iter)
{
	struct request_queue *q = bdev_get_queue(bio->bi_bdev);
	unsigned int align = q->limits.dma_alignment | q->limits.dma_pad_mask;
	struct page *stack_pages[BIP_STACK_PAGES], **pages = stack_pages;
	struct bio_vec stack_vec[BIP_STACK_PAGES], *bvec = stack_vec;
	size_t offset, bytes = iov_iter_count(iter);
	unsigned int nr_bvecs;
	int ret, nr_vecs;
	bool copy;

	if (bio_integrity(bio))
		return -EINVAL;
	if (bytes >> SECTOR_SHIFT > queue_max_hw_sectors(q))
		return -E2BIG;
	// Asking for one page more than the limit lets the count exceed it, so a buffer that is too
	// long is told apart from one of exactly 256 pages.
	nr_vecs = iov_iter_npages(iter, BIP_MAX_USER_PAGES + 1);
	if (nr_vecs > (int)BIP_MAX_USER_PAGES)
		return -E2BIG;
	if (nr_vecs > (int)BIP_STACK_PAGES) {
		bvec = static_cast<struct bio_vec *>(kcalloc((size_t)nr_vecs, sizeof(*bvec), GFP_KERNEL));
		if (!bvec)
			return -ENOMEM;
		// A null pointer makes the extraction allocate the page array itself, which is why it is
		// freed with kvfree when it is not the stack array.
		pages = nullptr;
	}
	// Has to be tested before the extraction, which advances the iterator past the buffer.
	copy = !iov_iter_is_aligned(iter, align, align);
	ret = (int)iov_iter_extract_pages(iter, &pages, bytes, (unsigned int)nr_vecs, 0, &offset);
	if (unlikely(ret < 0))
		goto free_bvec;
	if ((size_t)ret < bytes) {
		/* A short pin of a user buffer: give back what was pinned. */
		for (unsigned int i = 0; i < (offset + (size_t)ret + PAGE_SIZE - 1) / PAGE_SIZE; i++)
			unpin_user_page(pages[i]);
		ret = -EFAULT;
		goto free_pages;
	}
	nr_bvecs = (unsigned int)bvec_from_pages(bvec, pages, nr_vecs, (ssize_t)bytes, (ssize_t)offset);
	if (pages != stack_pages)
		kvfree(pages);
	// Only known after neighbouring pages were merged: a buffer of many pages may still fit if
	// they form few vectors.
	if (nr_bvecs > q->limits.max_integrity_segments)
		copy = true;
	if (copy)
		ret = bio_integrity_copy_user(bio, bvec, (int)nr_bvecs, (unsigned int)bytes);
	else
		ret = bio_integrity_init_user(bio, bvec, (int)nr_bvecs, (unsigned int)bytes);
	if (ret)
		goto release_pages;
	if (bvec != stack_vec)
		kfree(bvec);
	return 0;

release_pages:
	bio_integrity_unpin_bvec(bvec, (int)nr_bvecs);
	goto free_bvec;
free_pages:
	if (pages != stack_pages)
		kvfree(pages);
free_bvec:
	if (bvec != stack_vec)
		kfree(bvec);
	return ret;
}

// Called once the command has finished. For a copied read the result is first written to the
// user's pages, then the kernel buffer is freed; a copied write needs just the latter. The payload
// itself stays attached.
void bio_integrity_unmap_user(struct bio *bio)
{
	struct bio_integrity_payload *bip = bio_integrity(bio);

	if (bip->bip_flags & BIP_COPY_USER) {
		void *buf = bip_buf(bip);

		if (!op_is_write(bio_op(bio))) {
			struct iov_iter iter;
			unsigned int len = bip->bip_vec->bv_len;

			// Slot 0 is the kernel buffer, so the user's vectors start at slot 1 and the count is
			// one less.
			iov_iter_bvec(&iter, ITER_DEST, &bip->bip_vec[1], bip->bip_max_vcnt - 1u, len);
			WARN_ON_ONCE(_copy_to_iter(buf, len, &iter) != len);
			bio_integrity_unpin_bvec(&bip->bip_vec[1], bip->bip_max_vcnt - 1);
		}
		kfree(buf);
		return;
	}
	bio_integrity_unpin_bvec(bip->bip_vec, bip->bip_max_vcnt);
}

int bio_integrity_init(void)
{
	if (kintegrityd_wq)
		return 0;
	// WQ_MEM_RECLAIM gives the queue a rescuer thread, so reads can still be verified and
	// completed when memory is too short to start new workers.
	kintegrityd_wq = alloc_workqueue("kintegrityd", WQ_MEM_RECLAIM | WQ_HIGHPRI | WQ_CPU_INTENSIVE, 1);
	if (!kintegrityd_wq)
		panic("Failed to create kintegrityd\n");
	bip_slab = kmem_cache_create("bio_integrity_payload",
				     sizeof(struct bio_integrity_payload) +
					     sizeof(struct bio_vec) * BIO_INLINE_INTEGRITY_VECS,
				     0, SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
	return 0;
}

} // extern "C"
