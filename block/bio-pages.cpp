/* Bios built straight on the caller's memory: user buffers pinned page by
 * page (consecutive pages of one folio as one vector), kernel vector
 * arrays adopted as they are; pages dirtied after reads, in the
 * completion path or from a work item when that must sleep; and data
 * copied between bios. */
#include <korvu/bio.h>
#include <korvu/blkdev.h>
#include <korvu/bug.h>
#include <korvu/gfp.h>
#include <korvu/highmem.h>
#include <korvu/mm.h>
#include <korvu/pagemap.h>
#include <korvu/string.h>
#include <korvu/uio.h>
#include <korvu/workqueue.h>

namespace {

// Fills bios from an iov_iter, and later dirties, unpins or frees the pages behind them.
// bio_iov_iter_get_pages either borrows the iterator's own vector array or loops over
// __bio_iov_iter_get_pages, which extracts pages and packs them into vectors; BIO_PAGE_PINNED
// records that pins must be dropped later. bio_check_pages_dirty consumes the caller's reference:
// it releases a bio whose folios are still dirty at once and passes others through bio_dirty_list
// to bio_dirty_fn. The copy helpers stand apart and work on the iterators of two bios.
DEFINE_SPINLOCK(bio_dirty_lock);
// Linked through bi_private and guarded by bio_dirty_lock, so a queued bio must have no further
// use for its bi_private.
struct bio *bio_dirty_list;
DECLARE_WORK(bio_dirty_work, bio_dirty_fn);

void bio_release_page(struct bio *bio, struct page *page)
{
	if (bio_flagged(bio, BIO_PAGE_PINNED))
		unpin_user_page(page);
}

/* The folio ranges of a bio's vectors, one call per folio part. */
template <typename Fn> void bio_for_each_folio(struct bio *bio, Fn fn)
{
	// A vector may span folios, so it is cut at folio ends. With 4096-byte pages, 12288 bytes
	// starting on the last page of a 16384-byte folio give in_folio 12288 and len 4096, then a new
	// lookup with 8192 bytes left.
	for (unsigned int i = 0; i < bio->bi_vcnt; i++) {
		struct bio_vec *bv = &bio->bi_io_vec[i];
		size_t offset = bv->bv_offset;
		size_t left = bv->bv_len;
		struct page *page = bv->bv_page;
		while (left) {
			struct folio *folio = page_folio(page + offset / PAGE_SIZE);
			size_t in_folio = (size_t)(page + offset / PAGE_SIZE - folio_page(folio, 0)) * PAGE_SIZE +
					  offset % PAGE_SIZE;
			size_t len = folio_size(folio) - in_folio;
			if (len > left)
				len = left;
			fn(folio, in_folio, len);
			offset += len;
			left -= len;
		}
	}
}

/* How many bytes from offset of page lie in consecutive pages of one
 * folio, at most len. */
unsigned int get_contig_folio_len(unsigned int *num_pages, struct page **pages, unsigned int i, struct folio *folio,
				  size_t left, size_t offset)
{
	size_t bytes = left;
	// The first page gives only what lies past offset. With 4096-byte pages, offset 512 and left
	// 8192, the sum grows 3584, 7680, 8192 and num_pages ends at 3 if the pages run on.
	size_t contig_sz = PAGE_SIZE - offset < bytes ? PAGE_SIZE - offset : bytes;
	unsigned int j;
	*num_pages = 1;
	for (j = i + 1; j < i + (offset + bytes + PAGE_SIZE - 1) / PAGE_SIZE; j++) {
		struct page *next = nth_page(pages[i], j - i);
		if (page_folio(next) != folio || pages[j] != next)
			break;
		size_t n = bytes - contig_sz < PAGE_SIZE ? bytes - contig_sz : PAGE_SIZE;
		contig_sz += n;
		(*num_pages)++;
	}
	return (unsigned int)contig_sz;
}

int __bio_iov_iter_get_pages(struct bio *bio, struct iov_iter *iter)
{
	iov_iter_extraction_t extraction_flags = 0;
	unsigned short nr_pages = bio->bi_max_vecs - bio->bi_vcnt;
	unsigned short entries_left = bio->bi_max_vecs - bio->bi_vcnt;
	struct bio_vec *bv = bio->bi_io_vec + bio->bi_vcnt;
	/* The free tail of the vector table serves as the page array, laid
	 * out so that vectors written from the front never overwrite page
	 * pointers not yet used. */
	struct page **pages = (struct page **)bv;
	size_t offset;
	int ret = 0;
	// With 16-byte vectors, 8-byte pointers and 8 free entries, the array starts at pointer slot
	// 8. Vector 7, the last, covers slots 14 and 15, and slot 15 is pages[7], already read by
	// then.
	pages += entries_left * (sizeof(struct bio_vec) / sizeof(struct page *) - 1);
	if (bio->bi_bdev && bio->bi_bdev->bd_queue && (bio->bi_bdev->bd_queue->limits.features & (1u << 12)))
		extraction_flags |= ITER_ALLOW_P2PDMA;
	ssize_t size = iov_iter_extract_pages(iter, &pages, UINT32_MAX - bio->bi_iter.bi_size, nr_pages,
					      extraction_flags, &offset);
	// Zero bytes must count as an error, or the caller's loop would spin without progress.
	if (unlikely(size <= 0))
		return size ? (int)size : -EFAULT;
	// Counted before the trim below, so the loop at the end also releases pages that held nothing
	// but trimmed bytes.
	unsigned int nr = (unsigned int)((offset + (size_t)size + PAGE_SIZE - 1) / PAGE_SIZE);
	unsigned int i = 0;
	size_t left = 0;
	if (bio->bi_bdev && bio->bi_bdev->bd_queue) {
		// Only whole logical blocks are kept: with 512-byte blocks, 5000 bytes lose 392, and the
		// iterator is wound back by as many. The mask needs a power-of-two block size.
		size_t trim = (size_t)size & (bio->bi_bdev->bd_queue->limits.logical_block_size - 1);
		iov_iter_revert(iter, trim);
		size -= (ssize_t)trim;
	}
	if (unlikely(!size)) {
		ret = -EFAULT;
		goto out;
	}
	left = (size_t)size;
	{
		for (; left; ) {
			struct page *page = pages[i];
			struct folio *folio = page_folio(page);
			size_t folio_offset = (size_t)(page - folio_page(folio, 0)) * PAGE_SIZE + offset;
			size_t len = folio_size(folio) - folio_offset;
			if (len > left)
				len = left;
			unsigned int num_pages = 1;
			if (len > PAGE_SIZE - offset) {
				len = get_contig_folio_len(&num_pages, pages, i, folio, left, offset);
				folio_offset = (size_t)(page - folio_page(folio, 0)) * PAGE_SIZE + offset;
			}
			bool same_page = false;
			WARN_ON_ONCE((u64)bio->bi_iter.bi_size + len > UINT32_MAX);
			if (bio->bi_vcnt > 0 &&
			    bvec_try_merge_page(&bio->bi_io_vec[bio->bi_vcnt - 1], page, (unsigned int)len,
						(unsigned int)offset, &same_page)) {
				bio->bi_iter.bi_size += (unsigned int)len;
				/* The bio holds one pin per page. */
				if (same_page && bio_flagged(bio, BIO_PAGE_PINNED))
					unpin_user_folio(folio, 1);
			} else {
				// No slot check is needed: at most one page per free entry was extracted, and a
				// vector uses up at least one page.
				__bio_add_page(bio, page, (unsigned int)len, (unsigned int)offset);
			}
			offset = 0;
			left -= len;
			i += num_pages;
		}
	}
	iov_iter_revert(iter, left);
out:
	while (i < nr)
		bio_release_page(bio, pages[i++]);
	return ret;
}

} // namespace

extern "C" {

void bio_iov_bvec_set(struct bio *bio, const struct iov_iter *iter)
{
	// A table of the bio's own would be lost here, and bvec_free would later be handed the
	// borrowed one.
	WARN_ON_ONCE(bio->bi_max_vecs);
	bio->bi_vcnt = (u16)iter->nr_segs;
	bio->bi_io_vec = const_cast<struct bio_vec *>(iter->bvec);
	bio->bi_iter.bi_bvec_done = (unsigned int)iter->iov_offset;
	bio->bi_iter.bi_size = (unsigned int)iov_iter_count(iter);
	bio_set_flag(bio, BIO_CLONED);
}

int bio_iov_iter_get_pages(struct bio *bio, struct iov_iter *iter)
{
	int ret = 0;
	if (WARN_ON_ONCE(bio_flagged(bio, BIO_CLONED)))
		return -EIO;
	if (iov_iter_is_bvec(iter)) {
		bio_iov_bvec_set(bio, iter);
		iov_iter_advance(iter, bio->bi_iter.bi_size);
		return 0;
	}
	if (user_backed_iter(iter))
		bio_set_flag(bio, BIO_PAGE_PINNED);
	// An error after some vectors were added is not reported: the result is 0, and what is left in
	// the iterator tells the caller that more remains.
	do {
		ret = __bio_iov_iter_get_pages(bio, iter);
	} while (!ret && iov_iter_count(iter) && bio->bi_vcnt < bio->bi_max_vecs);
	return bio->bi_vcnt ? 0 : ret;
}

void __bio_release_pages(struct bio *bio, bool mark_dirty)
{
	WARN_ON_ONCE(bio_flagged(bio, BIO_CLONED));
	bio_for_each_folio(bio, [&](struct folio *folio, size_t offset, size_t length) {
		if (mark_dirty) {
			// folio_lock may sleep, so mark_dirty is for process context only.
			folio_lock(folio);
			folio_mark_dirty(folio);
			folio_unlock(folio);
		}
		// Pins are counted per page touched: offset 4000 and length 200 touch pages 0 and 1, so
		// two pins go.
		unsigned long first = offset / PAGE_SIZE;
		unsigned long last = (offset + length - 1) / PAGE_SIZE;
		unpin_user_folio(folio, last - first + 1);
	});
}

void bio_set_pages_dirty(struct bio *bio)
{
	WARN_ON_ONCE(bio_flagged(bio, BIO_CLONED));
	bio_for_each_folio(bio, [](struct folio *folio, size_t, size_t) {
		folio_lock(folio);
		folio_mark_dirty(folio);
		folio_unlock(folio);
	});
}

void bio_dirty_fn(struct work_struct *work)
{
	struct bio *bio, *next;
	{
		// The whole list is detached at once, because releasing with mark_dirty may sleep and
		// cannot run under the spinlock.
		Guard<spinlock_t, Irq> g(&bio_dirty_lock);
		next = bio_dirty_list;
		bio_dirty_list = nullptr;
	}
	while ((bio = next) != nullptr) {
		// The link is read first, as bio_put may free the bio.
		next = static_cast<struct bio *>(bio->bi_private);
		bio_release_pages(bio, true);
		bio_put(bio);
	}
}

void bio_check_pages_dirty(struct bio *bio)
{
	bool all_dirty = true;
	bio_for_each_folio(bio, [&](struct folio *folio, size_t, size_t) {
		if (!folio_test_dirty(folio))
			all_dirty = false;
	});
	if (all_dirty) {
		bio_release_pages(bio, false);
		bio_put(bio);
		return;
	}
	/* Marking dirty may sleep: the work item does it. */
	{
		Guard<spinlock_t, IrqSave> g(&bio_dirty_lock);
		bio->bi_private = bio_dirty_list;
		bio_dirty_list = bio;
	}
	schedule_work(&bio_dirty_work);
}

void bio_free_pages(struct bio *bio)
{
	// Frees page by page, so the pages must come from single-page allocations.
	for (unsigned int i = 0; i < bio->bi_vcnt; i++) {
		struct bio_vec *bv = &bio->bi_io_vec[i];
		unsigned int first = bv->bv_offset / PAGE_SIZE;
		unsigned int last = (bv->bv_offset + bv->bv_len - 1) / PAGE_SIZE;
		for (unsigned int p = first; p <= last; p++)
			__free_page(nth_page(bv->bv_page, p));
	}
}

void bio_copy_data_iter(struct bio *dst, struct bvec_iter *dst_iter, struct bio *src, struct bvec_iter *src_iter)
{
	// Both iterators move by the shorter segment, so the layouts may differ; copying ends with the
	// shorter bio.
	while (src_iter->bi_size && dst_iter->bi_size) {
		struct bio_vec src_bv = bvec_iter_bvec(src->bi_io_vec, *src_iter);
		struct bio_vec dst_bv = bvec_iter_bvec(dst->bi_io_vec, *dst_iter);
		unsigned int bytes = src_bv.bv_len < dst_bv.bv_len ? src_bv.bv_len : dst_bv.bv_len;
		void *src_buf = static_cast<char *>(page_address(src_bv.bv_page)) + src_bv.bv_offset;
		void *dst_buf = static_cast<char *>(page_address(dst_bv.bv_page)) + dst_bv.bv_offset;
		memcpy(dst_buf, src_buf, bytes);
		bio_advance_iter(src, src_iter, bytes);
		bio_advance_iter(dst, dst_iter, bytes);
	}
}

void bio_copy_data(struct bio *dst, struct bio *src)
{
	// Copies, so that neither bio itself advances.
	struct bvec_iter src_iter = src->bi_iter;
	struct bvec_iter dst_iter = dst->bi_iter;
	bio_copy_data_iter(dst, &dst_iter, src, &src_iter);
}

} // extern "C"
