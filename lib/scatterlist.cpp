// Scatterlists: chained tables of page pieces, building them from page
// arrays, walking them page by page, mapping and copying, and describing
// the bytes under a buffer iterator as entries.
#include <korvu/bvec.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/folio_queue.h>
#include <korvu/gfp.h>
#include <korvu/highmem.h>
#include <korvu/kernel.h>
#include <korvu/scatterlist.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/uaccess.h>
#include <korvu/uio.h>
#include <korvu/vmalloc.h>

#include "iov_iter.h"

// Stores data buffers as chained arrays of page pieces and gives callers ways to build, walk, map,
// copy and free them. Tables come from chunked allocation, where the last slot of a full chunk may
// link to the next chunk, and sg_next hides that link from callers. Page iterators turn entries
// into single pages, the mapping iterator adds a temporary kernel mapping on top, and the copy
// helpers run on that mapping iterator. The extract helpers go the other way, appending entries
// for the memory under an iov_iter and moving the iterator past the bytes described. Entry counts
// must match the chunk layout, because freeing recomputes chunk sizes from them.
static_assert(SGL_PAGE_ENTRIES == 128);

/* A whole page for a full chunk, the object allocator otherwise. */
static struct scatterlist *sg_kmalloc(unsigned int nents, gfp_t gfp_mask)
{
	if (nents == SGL_PAGE_ENTRIES)
		return (struct scatterlist *)__get_free_page(gfp_mask);
	return (struct scatterlist *)kmalloc_array(nents, sizeof(struct scatterlist), gfp_mask);
}

// Must get the same count that sg_kmalloc got, since the count alone decides which allocator takes
// the memory back.
static void sg_kfree(struct scatterlist *sg, unsigned int nents)
{
	if (nents == SGL_PAGE_ENTRIES)
		free_page((unsigned long)sg);
	else
		kfree(sg);
}

static unsigned int sg_page_count(const struct scatterlist *sg)
{
	// The offset counts too, because it can push data over a page boundary. With 4096-byte pages,
	// offset 100 and length 4096 give 4196, aligned up to 8192, so 2 pages.
	return (unsigned int)(PAGE_ALIGN((unsigned long)sg->offset + sg->length) >> PAGE_SHIFT);
}

static unsigned int sg_dma_page_count(const struct scatterlist *sg)
{
	// Same sum, but on the DMA length, which mapping can make different from the CPU length when
	// entries are joined.
	return (unsigned int)(PAGE_ALIGN((unsigned long)sg->offset + sg_dma_len(sg)) >> PAGE_SHIFT);
}

/* The next slot for an append: the following entry, unless that is the
 * last slot of its chunk and more than one entry is still needed, in which
 * case a new chunk is chained there. */
static struct scatterlist *get_next_sg(struct sg_append_table *table, struct scatterlist *cur,
				       unsigned long needed_sges, gfp_t gfp_mask)
{
	struct scatterlist *new_sg, *next_sg = nullptr;
	unsigned int alloc_size;

	if (cur) {
		next_sg = cur + 1;
		// The end mark set by sg_init_table shows where the chunk stops. That slot may hold data
		// only if nothing more is needed; otherwise it has to be kept for the link.
		if (!sg_is_last(next_sg) || needed_sges == 1)
			return next_sg;
	}

	alloc_size = (unsigned int)min_t(unsigned long, needed_sges, SGL_PAGE_ENTRIES);
	new_sg = sg_kmalloc(alloc_size, gfp_mask);
	if (!new_sg)
		return (struct scatterlist *)ERR_PTR(-ENOMEM);
	sg_init_table(new_sg, alloc_size);
	if (cur) {
		// The old chunk's last slot turns into a link, so one slot is taken off the total. Chunks
		// of 128 and then 73 give 128 + 72 = 200 usable entries.
		table->total_nents += alloc_size - 1;
		__sg_chain(next_sg, new_sg);
	} else {
		table->sgt.sgl = new_sg;
		table->total_nents = alloc_size;
	}
	return new_sg;
}

static bool sg_miter_get_next_page(struct sg_mapping_iter *miter)
{
	// Bytes left from a partly consumed or partly skipped page are handed out first, without
	// moving the page iterator.
	if (!miter->__remaining) {
		struct scatterlist *sg;

		if (!__sg_page_iter_next(&miter->piter))
			return false;

		sg = miter->piter.sg;
		/* On an entry's first page whole pages of its offset are
		 * folded into the page index. */
		miter->__offset = miter->piter.sg_pgoffset ? 0 : sg->offset;
		miter->piter.sg_pgoffset += miter->__offset >> PAGE_SHIFT;
		miter->__offset &= PAGE_SIZE - 1;
		// Bytes from the current position to the entry's end, then cut to the page. With 4096-byte
		// pages, offset 5000 and length 6000, the first step has page index 1, page offset 904 and
		// 3192 bytes; the next has index 2, offset 0 and 11000 - 8192 = 2808 bytes.
		miter->__remaining = (unsigned int)((unsigned long)sg->offset + sg->length -
						    ((unsigned long)miter->piter.sg_pgoffset << PAGE_SHIFT) -
						    miter->__offset);
		miter->__remaining = (unsigned int)min_t(unsigned long, miter->__remaining,
							 PAGE_SIZE - miter->__offset);
	}
	return true;
}

extern "C" {

/* ---- walking and counting ---- */

struct scatterlist *sg_next(struct scatterlist *sg)
{
	// The end mark is tested before stepping, so nothing past the last entry is read.
	if (sg_is_last(sg))
		return nullptr;
	sg++;
	// A link entry carries no data, so the walk goes straight to the first entry of the chunk it
	// points to.
	if (unlikely(sg_is_chain(sg)))
		sg = sg_chain_ptr(sg);
	return sg;
}

int sg_nents(struct scatterlist *sg)
{
	int nents;

	for (nents = 0; sg; sg = sg_next(sg))
		nents++;
	return nents;
}

// Counts how many leading entries are needed to cover len bytes. Two entries of 4096 and a len of
// 5000 give 2; a list shorter than len gives -EINVAL, and a len of 0 gives 0.
int sg_nents_for_len(struct scatterlist *sg, u64 len)
{
	int nents;
	u64 total;

	if (!len)
		return 0;
	for (nents = 0, total = 0; sg; sg = sg_next(sg)) {
		nents++;
		total += sg->length;
		if (total >= len)
			return nents;
	}
	return -EINVAL;
}

struct scatterlist *sg_last(struct scatterlist *sgl, unsigned int nents)
{
	struct scatterlist *sg, *ret = nullptr;
	unsigned int i;

	for_each_sg(sgl, sg, nents, i)
		ret = sg;
	// nents must be the exact length of the list: a count of zero or one that stops before the end
	// mark is fatal here.
	BUG_ON(!ret || !sg_is_last(ret));
	return ret;
}

// nents must be at least 1, because the end mark goes into entry nents - 1. Clearing first also
// wipes old link and end marks, so this must run before entries are filled or chained.
void sg_init_table(struct scatterlist *sgl, unsigned int nents)
{
	memset(sgl, 0, sizeof(*sgl) * nents);
	sg_mark_end(&sgl[nents - 1]);
}

void sg_init_one(struct scatterlist *sg, const void *buf, unsigned int buflen)
{
	sg_init_table(sg, 1);
	sg_set_buf(sg, buf, buflen);
}

/* ---- tables ---- */

void __sg_free_table(struct sg_table *table, unsigned int max_ents, unsigned int nents_first_chunk,
		     sg_free_fn *free_fn, unsigned int num_ents)
{
	struct scatterlist *sgl, *next;
	// Repeats the sizing rule of __sg_alloc_table, so max_ents and nents_first_chunk must be the
	// values used to allocate. For 200 entries and a limit of 128, the first chunk accounts for
	// 127 entries and the second for the remaining 73.
	unsigned int curr_max_ents = nents_first_chunk ?: max_ents;

	if (unlikely(!table->sgl))
		return;

	sgl = table->sgl;
	while (num_ents) {
		unsigned int alloc_size = num_ents;
		unsigned int sg_size;

		/* A chunk of more than the limit continues at the chain
		 * entry in its last slot. */
		if (alloc_size > curr_max_ents) {
			// The link has to be read before free_fn releases the chunk that holds it.
			next = sg_chain_ptr(&sgl[curr_max_ents - 1]);
			alloc_size = curr_max_ents;
			sg_size = alloc_size - 1;
		} else {
			sg_size = alloc_size;
			next = nullptr;
		}

		num_ents -= sg_size;
		if (nents_first_chunk)
			nents_first_chunk = 0; /* the caller's own chunk */
		else
			free_fn(sgl, alloc_size);
		sgl = next;
		curr_max_ents = max_ents;
	}

	// Makes a second free of the same table return at the check above.
	table->sgl = nullptr;
}

void sg_free_append_table(struct sg_append_table *table)
{
	// Frees by total_nents, the slots allocated, and not by the entries filled: merged pages or a
	// failed append can leave allocated slots unused.
	__sg_free_table(&table->sgt, SGL_PAGE_ENTRIES, 0, sg_kfree, table->total_nents);
}

void sg_free_table(struct sg_table *table)
{
	__sg_free_table(table, SGL_PAGE_ENTRIES, 0, sg_kfree, table->orig_nents);
}

// Builds the chain chunk by chunk. On failure the chunks already linked stay in the table, with
// counts that let __sg_free_table release them, so the caller must do that. The table is cleared
// first, which makes freeing harmless even when nothing was allocated.
int __sg_alloc_table(struct sg_table *table, unsigned int nents, unsigned int max_ents,
		     struct scatterlist *first_chunk, unsigned int nents_first_chunk, gfp_t gfp_mask,
		     sg_alloc_fn *alloc_fn)
{
	struct scatterlist *sg, *prv;
	unsigned int left;
	unsigned int curr_max_ents = nents_first_chunk ?: max_ents;
	unsigned int prv_max_ents = 0;

	memset(table, 0, sizeof(*table));
	if (nents == 0)
		return -EINVAL;

	left = nents;
	prv = nullptr;
	do {
		unsigned int sg_size, alloc_size = left;

		if (alloc_size > curr_max_ents) {
			alloc_size = curr_max_ents;
			// One slot is held back for the link whenever more entries follow. For 200 entries
			// with a limit of 128, the first chunk supplies 127 and leaves 73 for the second.
			sg_size = alloc_size - 1;
		} else {
			sg_size = alloc_size;
		}

		left -= sg_size;

		if (first_chunk) {
			sg = first_chunk;
			first_chunk = nullptr;
		} else {
			sg = alloc_fn(alloc_size, gfp_mask);
		}
		// The extra count also keeps the chunk size right when freeing. If the second chunk fails
		// after a full one of 128, the count goes from 127 to 128, so sg_kfree gets 128 and
		// returns a page; with 127 it would pick the object allocator.
		if (unlikely(!sg)) {
			/* Count the previous chunk's last slot, which no chunk
			 * follows, so that freeing frees every chunk. */
			if (prv)
				table->nents = ++table->orig_nents;
			return -ENOMEM;
		}

		sg_init_table(sg, alloc_size);
		table->nents = table->orig_nents += sg_size;

		// Linking turns the previous chunk's last slot into a link, which also drops the end mark
		// sg_init_table put there.
		if (prv)
			sg_chain(prv, prv_max_ents, sg);
		else
			table->sgl = sg;

		if (!left)
			sg_mark_end(&sg[sg_size - 1]);

		prv = sg;
		prv_max_ents = curr_max_ents;
		curr_max_ents = max_ents;
	} while (left);

	return 0;
}

int sg_alloc_table(struct sg_table *table, unsigned int nents, gfp_t gfp_mask)
{
	int ret = __sg_alloc_table(table, nents, SGL_PAGE_ENTRIES, nullptr, 0, gfp_mask, sg_kmalloc);

	// Partial chunks are released here, so a caller that gets an error has nothing to free.
	if (unlikely(ret))
		sg_free_table(table);
	return ret;
}

// The order of arguments matters: a must be the page directly after b. Device pages must also
// share the same pgmap, even when their frame numbers are adjacent.
bool pages_are_mergeable(struct page *a, struct page *b)
{
	if (page_to_pfn(a) != page_to_pfn(b) + 1)
		return false;
	if (!zone_device_pages_have_same_pgmap(a, b))
		return false;
	return true;
}

// Adds pages after the entry saved in prv, or starts a new list if there is none. left_pages tells
// how many pages later calls will bring: it sizes new chunks, and only a value of 0 puts the end
// mark on the last entry. On failure the chunks stay in the table for sg_free_append_table.
int sg_alloc_append_table_from_pages(struct sg_append_table *sgt_append, struct page **pages,
				     unsigned int n_pages, unsigned int offset, unsigned long size,
				     unsigned int max_segment, unsigned int left_pages, gfp_t gfp_mask)
{
	unsigned int chunks, cur_page, seg_len, i, prv_len = 0;
	unsigned int added_nents = 0;
	struct scatterlist *s = sgt_append->prv;

	/* Whole pages only, so that a segment never overshoots. */
	max_segment = ALIGN_DOWN(max_segment, (unsigned int)PAGE_SIZE);
	if (WARN_ON(max_segment < PAGE_SIZE))
		return -EINVAL;

	if (sgt_append->prv) {
		unsigned long next_pfn;
		struct page *last_pg;

		// A later batch must start at a page boundary, since its data has to continue directly
		// after the earlier batch.
		if (WARN_ON(offset))
			return -EINVAL;

		/* Pages that continue the last entry's data grow it. */
		prv_len = sgt_append->prv->length;
		next_pfn = (unsigned long)((sg_phys(sgt_append->prv) + prv_len) / PAGE_SIZE);
		if (page_to_pfn(pages[0]) == next_pfn) {
			last_pg = pfn_to_page(next_pfn - 1);
			while (n_pages && pages_are_mergeable(pages[0], last_pg)) {
				if (sgt_append->prv->length + PAGE_SIZE > max_segment)
					break;
				sgt_append->prv->length += PAGE_SIZE;
				last_pg = pages[0];
				pages++;
				n_pages--;
			}
			if (!n_pages)
				goto out;
		}
	}

	/* Count the physically contiguous chunks. */
	chunks = 1;
	seg_len = 0;
	// Uses the same break test as the filling loop below, and the two must stay in step. With
	// three contiguous 4096-byte pages and a limit of 8192, the sum reaches 8192 at i = 2, giving
	// 2 chunks: two pages, then one.
	for (i = 1; i < n_pages; i++) {
		seg_len += PAGE_SIZE;
		if (seg_len >= max_segment || !pages_are_mergeable(pages[i], pages[i - 1])) {
			chunks++;
			seg_len = 0;
		}
	}

	cur_page = 0;
	for (i = 0; i < chunks; i++) {
		unsigned int j, chunk_size;

		seg_len = 0;
		for (j = cur_page + 1; j < n_pages; j++) {
			seg_len += PAGE_SIZE;
			if (seg_len >= max_segment || !pages_are_mergeable(pages[j], pages[j - 1]))
				break;
		}

		// The upper bound on entries still to come, this one included, decides whether the last
		// slot of a chunk is used for data or for a link.
		s = get_next_sg(sgt_append, s, chunks - i + left_pages, gfp_mask);
		if (IS_ERR(s)) {
			if (sgt_append->prv)
				sgt_append->prv->length = prv_len;
			return (int)PTR_ERR(s);
		}
		// Only the first chunk starts inside a page. Two 4096-byte pages with offset 100 hold 8192
		// - 100 = 8092 bytes, and the remaining size may cut the last chunk shorter.
		chunk_size = ((j - cur_page) << PAGE_SHIFT) - offset;
		sg_set_page(s, pages[cur_page], (unsigned int)min_t(unsigned long, size, chunk_size), offset);
		added_nents++;
		size -= min_t(unsigned long, size, chunk_size);
		offset = 0;
		cur_page = j;
	}
	sgt_append->sgt.nents += added_nents;
	sgt_append->sgt.orig_nents = sgt_append->sgt.nents;
	// prv moves only after the whole batch succeeded, so the error path above still sees the old
	// last entry.
	sgt_append->prv = s;
out:
	if (!left_pages)
		sg_mark_end(s);
	return 0;
}

int sg_alloc_table_from_pages_segment(struct sg_table *sgt, struct page **pages, unsigned int n_pages,
				      unsigned int offset, unsigned long size, unsigned int max_segment,
				      gfp_t gfp_mask)
{
	struct sg_append_table append = {};
	int err;

	err = sg_alloc_append_table_from_pages(&append, pages, n_pages, offset, size, max_segment, 0, gfp_mask);
	if (err) {
		sg_free_append_table(&append);
		return err;
	}
	memcpy(sgt, &append.sgt, sizeof(*sgt));
	// With a single batch the chunk count is exact, so slots and entries agree. sg_free_table
	// relies on this, because it frees by orig_nents and the append table is gone by then.
	WARN_ON(append.total_nents != sgt->orig_nents);
	return 0;
}

/* ---- lists with their data pages ---- */

struct scatterlist *sgl_alloc_order(unsigned long long length, unsigned int order, bool chainable, gfp_t gfp,
				    unsigned int *nent_p)
{
	struct scatterlist *sgl, *sg;
	unsigned int nent, nalloc;
	const unsigned long long elem = PAGE_SIZE << order;

	nent = (unsigned int)(round_up(length, elem) >> (PAGE_SHIFT + order));
	/* The total must fit in 32 bits. */
	if (length > (u32)(nent << (PAGE_SHIFT + order)))
		return nullptr;
	nalloc = nent;
	if (chainable) {
		/* A spare last entry for a later chain link. */
		if (nalloc + 1 < nalloc)
			return nullptr;
		nalloc++;
	}
	// GFP_DMA is meant for the data pages only, so it is removed for the entry array.
	sgl = (struct scatterlist *)kmalloc_array(nalloc, sizeof(struct scatterlist), gfp & ~GFP_DMA);
	if (!sgl)
		return nullptr;

	sg_init_table(sgl, nalloc);
	sg = sgl;
	while (length) {
		u32 elem_len = (u32)min_t(u64, length, elem);
		struct page *page = alloc_pages(gfp, order);

		if (!page) {
			// Entries not reached yet still have a null page from sg_init_table, which lets the
			// free routine handle a half-built list.
			sgl_free_order(sgl, order);
			return nullptr;
		}
		sg_set_page(sg, page, elem_len, 0);
		length -= elem_len;
		sg = sg_next(sg);
	}
	if (nent_p)
		*nent_p = nent;
	return sgl;
}

struct scatterlist *sgl_alloc(unsigned long long length, gfp_t gfp, unsigned int *nent_p)
{
	return sgl_alloc_order(length, 0, false, gfp, nent_p);
}

void sgl_free_n_order(struct scatterlist *sgl, int nents, int order)
{
	struct scatterlist *sg;
	int i;

	for_each_sg(sgl, sg, nents, i) {
		// Callers may pass INT_MAX as the count, so the end of the list has to stop the loop.
		if (!sg)
			break;
		// Entries without a page, such as the spare chain slot, are passed over. The array itself
		// is freed last because the walk reads it.
		if (sg_page(sg))
			__free_pages(sg_page(sg), order);
	}
	kfree(sgl);
}

void sgl_free_order(struct scatterlist *sgl, int order) { sgl_free_n_order(sgl, INT_MAX, order); }

void sgl_free(struct scatterlist *sgl) { sgl_free_order(sgl, 0); }

/* ---- page iteration and mapping ---- */

void __sg_page_iter_start(struct sg_page_iter *piter, struct scatterlist *sglist, unsigned int nents,
			  unsigned long pgoffset)
{
	// The first step must not advance, so that iteration begins at pgoffset itself; the next
	// function sets this to 1 for later steps.
	piter->__pg_advance = 0;
	piter->__nents = nents;
	piter->sg = sglist;
	piter->sg_pgoffset = (unsigned int)pgoffset;
}

bool __sg_page_iter_next(struct sg_page_iter *piter)
{
	if (!piter->__nents || !piter->sg)
		return false;

	piter->sg_pgoffset += piter->__pg_advance;
	piter->__pg_advance = 1;

	// A page index beyond this entry carries over into the following ones. Index 5 over entries of
	// 2 and 4 pages ends at page 3 of the second. Entries with no pages are passed over by the
	// same test.
	while (piter->sg_pgoffset >= sg_page_count(piter->sg)) {
		piter->sg_pgoffset -= sg_page_count(piter->sg);
		piter->sg = sg_next(piter->sg);
		if (!--piter->__nents || !piter->sg)
			return false;
	}
	return true;
}

// Same walk as __sg_page_iter_next, but measured in DMA lengths, so nents here should be the count
// of DMA-mapped entries.
bool __sg_page_iter_dma_next(struct sg_dma_page_iter *dma_iter)
{
	struct sg_page_iter *piter = &dma_iter->base;

	if (!piter->__nents || !piter->sg)
		return false;

	piter->sg_pgoffset += piter->__pg_advance;
	piter->__pg_advance = 1;

	while (piter->sg_pgoffset >= sg_dma_page_count(piter->sg)) {
		piter->sg_pgoffset -= sg_dma_page_count(piter->sg);
		piter->sg = sg_next(piter->sg);
		if (!--piter->__nents || !piter->sg)
			return false;
	}
	return true;
}

void sg_miter_start(struct sg_mapping_iter *miter, struct scatterlist *sgl, unsigned int nents,
		    unsigned int flags)
{
	memset(miter, 0, sizeof(struct sg_mapping_iter));
	__sg_page_iter_start(&miter->piter, sgl, nents, 0);
	WARN_ON(!(flags & (SGL_ITER_TO_LIST | SGL_ITER_FROM_LIST)));
	miter->__flags = flags;
}

// Ends the current mapping and may be called again without effect, since addr is null afterwards.
// sg_miter_next and sg_miter_skip call it first, so a caller needs it only when leaving the loop,
// and must not use addr after it.
void sg_miter_stop(struct sg_mapping_iter *miter)
{
	WARN_ON(miter->consumed > miter->length);

	if (miter->addr) {
		/* A user that consumed less gets the rest of the page next. */
		miter->__offset += (unsigned int)miter->consumed;
		miter->__remaining -= (unsigned int)miter->consumed;

		// Must come before page is cleared; it makes data written through the kernel mapping
		// visible to other mappings of the page.
		if (miter->__flags & SGL_ITER_TO_LIST)
			flush_dcache_page(miter->page);

		if (miter->__flags & SGL_ITER_ATOMIC) {
			WARN_ON_ONCE(!pagefault_disabled());
			kunmap_atomic(miter->addr);
		} else {
			kunmap_local(miter->addr);
		}

		miter->page = nullptr;
		miter->addr = nullptr;
		miter->length = 0;
		miter->consumed = 0;
	}
}

// Moves forward without mapping anything. It may stop inside a page, and the next sg_miter_next
// then maps just the rest of that page. Returns false if the list ends before offset bytes were
// passed.
bool sg_miter_skip(struct sg_mapping_iter *miter, off_t offset)
{
	sg_miter_stop(miter);

	while (offset) {
		off_t consumed;

		if (!sg_miter_get_next_page(miter))
			return false;

		consumed = min_t(off_t, offset, miter->__remaining);
		miter->__offset += (unsigned int)consumed;
		miter->__remaining -= (unsigned int)consumed;
		offset -= consumed;
	}
	return true;
}

bool sg_miter_next(struct sg_mapping_iter *miter)
{
	sg_miter_stop(miter);

	if (!sg_miter_get_next_page(miter))
		return false;

	miter->page = sg_page_iter_page(&miter->piter);
	// consumed starts as the full length, so a caller that does not touch it moves on to the next
	// page. Lowering it before the next step makes the unread tail come back.
	miter->consumed = miter->length = miter->__remaining;

	if (miter->__flags & SGL_ITER_ATOMIC)
		miter->addr = (char *)kmap_atomic(miter->page) + miter->__offset;
	else
		miter->addr = (char *)kmap_local_page(miter->page) + miter->__offset;
	return true;
}

/* ---- copies ---- */

size_t sg_copy_buffer(struct scatterlist *sgl, unsigned int nents, void *buf, size_t buflen, off_t skip,
		      bool to_buffer)
{
	unsigned int offset = 0;
	struct sg_mapping_iter miter;
	// Pages are mapped atomically, so the loop body must not sleep; it does plain memory copies
	// only.
	unsigned int sg_flags = SGL_ITER_ATOMIC;

	if (to_buffer)
		sg_flags |= SGL_ITER_FROM_LIST;
	else
		sg_flags |= SGL_ITER_TO_LIST;

	sg_miter_start(&miter, sgl, nents, sg_flags);

	if (!sg_miter_skip(&miter, skip))
		return 0;

	while ((offset < buflen) && sg_miter_next(&miter)) {
		unsigned int len = (unsigned int)min(miter.length, buflen - offset);

		if (to_buffer)
			memcpy((char *)buf + offset, miter.addr, len);
		else
			memcpy(miter.addr, (char *)buf + offset, len);

		offset += len;
	}

	// The loop can end with a page still mapped, when buflen is reached, so the mapping is dropped
	// here.
	sg_miter_stop(&miter);
	return offset;
}

size_t sg_copy_from_buffer(struct scatterlist *sgl, unsigned int nents, const void *buf, size_t buflen)
{
	return sg_copy_buffer(sgl, nents, (void *)buf, buflen, 0, false);
}

size_t sg_copy_to_buffer(struct scatterlist *sgl, unsigned int nents, void *buf, size_t buflen)
{
	return sg_copy_buffer(sgl, nents, buf, buflen, 0, true);
}

size_t sg_pcopy_from_buffer(struct scatterlist *sgl, unsigned int nents, const void *buf, size_t buflen,
			    off_t skip)
{
	return sg_copy_buffer(sgl, nents, (void *)buf, buflen, skip, false);
}

size_t sg_pcopy_to_buffer(struct scatterlist *sgl, unsigned int nents, void *buf, size_t buflen, off_t skip)
{
	return sg_copy_buffer(sgl, nents, buf, buflen, skip, true);
}

size_t sg_zero_buffer(struct scatterlist *sgl, unsigned int nents, size_t buflen, off_t skip)
{
	unsigned int offset = 0;
	struct sg_mapping_iter miter;
	// Zeroing writes to the pages, so the to-list flag is needed for the cache flush in
	// sg_miter_stop.
	unsigned int sg_flags = SGL_ITER_ATOMIC | SGL_ITER_TO_LIST;

	sg_miter_start(&miter, sgl, nents, sg_flags);

	if (!sg_miter_skip(&miter, skip))
		return false;

	while (offset < buflen && sg_miter_next(&miter)) {
		unsigned int len = (unsigned int)min(miter.length, buflen - offset);

		memset(miter.addr, 0, len);
		offset += len;
	}

	sg_miter_stop(&miter);
	return offset;
}

/* ---- describing an iterator as entries ---- */

static ssize_t extract_user_to_sg(struct iov_iter *iter, ssize_t maxsize, struct sg_table *sgtable,
				  unsigned int sg_max, iov_iter_extraction_t extraction_flags)
{
	struct scatterlist *sg = sgtable->sgl + sgtable->nents;
	struct page **pages;
	ssize_t ret = 0, res;
	size_t len, off;

	/* The page pointers live at the end of the free entries
	 * themselves; each entry is written only after the pointers under
	 * it were read. */
	pages = (struct page **)((char *)sg + sg_max * sizeof(struct scatterlist)) - sg_max;

	do {
		unsigned int npages;

		res = iov_iter_extract_pages(iter, &pages, maxsize, sg_max, extraction_flags, &off);
		if (res <= 0)
			goto failed;

		len = res;
		maxsize -= len;
		ret += len;
		// The offset into the first page counts as well: offset 4000 and 200 bytes touch two
		// 4096-byte pages.
		npages = (unsigned int)DIV_ROUND_UP(off + len, PAGE_SIZE);
		sg_max -= npages;

		for (; npages > 0; npages--) {
			struct page *page = *pages;
			size_t seg = min_t(size_t, PAGE_SIZE - off, len);

			*pages++ = nullptr;
			sg_set_page(sg, page, (unsigned int)seg, (unsigned int)off);
			sgtable->nents++;
			sg++;
			len -= seg;
			off = 0;
		}
	} while (maxsize > 0 && sg_max > 0);

	return ret;

failed:
	while (sgtable->nents > sgtable->orig_nents)
		unpin_user_page(sg_page(&sgtable->sgl[--sgtable->nents]));
	return res;
}

static ssize_t extract_bvec_to_sg(struct iov_iter *iter, ssize_t maxsize, struct sg_table *sgtable,
				  unsigned int sg_max)
{
	const struct bio_vec *bv = iter->bvec;
	struct scatterlist *sg = sgtable->sgl + sgtable->nents;
	unsigned long start = iter->iov_offset;
	ssize_t ret = 0;

	for (unsigned long i = 0; i < iter->nr_segs; i++) {
		size_t off, len = bv[i].bv_len;

		// Skips segments that lie wholly before the iterator's position. With a start of 5000 and
		// segments of 4096 each, the first leaves 904, and the second yields 3192 bytes from
		// there.
		if (start >= len) {
			start -= len;
			continue;
		}
		len = min_t(size_t, maxsize, len - start);
		off = bv[i].bv_offset + start;

		// A segment becomes one entry even if it spans several pages; no page references are taken
		// here.
		sg_set_page(sg, bv[i].bv_page, (unsigned int)len, (unsigned int)off);
		sgtable->nents++;
		sg++;
		sg_max--;

		ret += len;
		maxsize -= len;
		if (maxsize <= 0 || sg_max == 0)
			break;
		start = 0;
	}

	// The iterator moves once, after the loop, because the loop reads its segment array and count
	// directly.
	if (ret > 0)
		iov_iter_advance(iter, ret);
	return ret;
}

static ssize_t extract_kvec_to_sg(struct iov_iter *iter, ssize_t maxsize, struct sg_table *sgtable,
				  unsigned int sg_max)
{
	const struct kvec *kv = iter->kvec;
	struct scatterlist *sg = sgtable->sgl + sgtable->nents;
	unsigned long start = iter->iov_offset;
	ssize_t ret = 0;

	for (unsigned long i = 0; i < iter->nr_segs; i++) {
		unsigned long kaddr;
		size_t off, len = kv[i].iov_len;

		if (start >= len) {
			start -= len;
			continue;
		}

		kaddr = (unsigned long)kv[i].iov_base + start;
		off = kaddr & ~PAGE_MASK;
		len = min_t(size_t, maxsize, len - start);
		kaddr &= PAGE_MASK;

		/* One entry per page; only bytes that got an entry count. */
		do {
			size_t seg = min_t(size_t, len, PAGE_SIZE - off);
			struct page *page;

			// Vmalloc memory is contiguous only in virtual addresses, so its pages are looked up
			// one at a time, and this is why entries are split at page boundaries.
			if (is_vmalloc_or_module_addr((void *)kaddr))
				page = vmalloc_to_page((void *)kaddr);
			else
				page = virt_to_page((void *)kaddr);

			sg_set_page(sg, page, (unsigned int)seg, (unsigned int)off);
			sgtable->nents++;
			sg++;
			sg_max--;

			len -= seg;
			ret += seg;
			maxsize -= seg;
			kaddr += PAGE_SIZE;
			off = 0;
		} while (len > 0 && sg_max > 0);

		if (maxsize <= 0 || sg_max == 0)
			break;
		start = 0;
	}

	if (ret > 0)
		iov_iter_advance(iter, ret);
	return ret;
}

static ssize_t extract_folioq_to_sg(struct iov_iter *iter, ssize_t maxsize, struct sg_table *sgtable,
				    unsigned int sg_max)
{
	const struct folio_queue *folioq = iter->folioq;
	struct scatterlist *sg = sgtable->sgl + sgtable->nents;
	unsigned int slot = iter->folioq_slot;
	ssize_t ret = 0;
	size_t offset = iter->iov_offset;

	BUG_ON(!folioq);

	// An earlier call may have stopped just past the last slot when no next segment existed yet;
	// the walk resumes in the segment added since.
	if (slot >= folioq_nr_slots(folioq)) {
		folioq = folioq->next;
		if (WARN_ON_ONCE(!folioq))
			return 0;
		slot = 0;
	}

	do {
		struct folio *folio = folioq_folio(folioq, slot);
		size_t fsize = folioq_folio_size(folioq, slot);

		/* A NULL folio ends the data, as in every other walk. */
		if (!folio)
			break;
		if (offset < fsize) {
			size_t part = min_t(size_t, maxsize - ret, fsize - offset);

			sg_set_page(sg, folio_page(folio, 0), (unsigned int)part, (unsigned int)offset);
			sgtable->nents++;
			sg++;
			sg_max--;
			// Moves offset to the folio's end only if the whole rest was taken, so a partly used
			// folio remains the current slot.
			offset += part;
			ret += part;
		}

		if (offset >= fsize) {
			offset = 0;
			slot++;
			if (slot >= folioq_nr_slots(folioq)) {
				if (!folioq->next) {
					WARN_ON_ONCE(ret < (ssize_t)iter->count);
					break;
				}
				folioq = folioq->next;
				slot = 0;
			}
		}
	} while (sg_max > 0 && ret < maxsize);

	// The position is written back directly instead of through iov_iter_advance, since the loop
	// has already worked out the segment, slot and offset.
	iter->folioq = folioq;
	iter->folioq_slot = (u8)slot;
	iter->iov_offset = offset;
	iter->count -= ret;
	return ret;
}

/* One entry per folio of a page-cache range; the caller holds the range. */
static ssize_t extract_xarray_to_sg(struct iov_iter *iter, ssize_t maxsize, struct sg_table *sgtable,
				    unsigned int sg_max)
{
	struct scatterlist *sg = sgtable->sgl + sgtable->nents;
	const loff_t start = iter->xarray_start + iter->iov_offset;
	ssize_t ret = 0;

	iterate_xarray_folios(iter->xarray, start / PAGE_SIZE, [&](struct folio *folio) {
		size_t fsize = folio_size(folio);
		// Position within the folio, taken from the file position. In a 16384-byte folio, position
		// 20480 gives offset 4096. After the first folio this is 0, as ret ends on a folio
		// boundary.
		size_t offset = (size_t)(start + ret) % fsize;
		size_t len = min_t(size_t, maxsize - ret, fsize - offset);

		sg_set_page(sg, folio_page(folio, 0), (unsigned int)len, (unsigned int)offset);
		sgtable->nents++;
		sg++;
		sg_max--;
		ret += len;
		// Returning false ends the walk, either when enough bytes are described or when no free
		// entry is left.
		return ret < maxsize && sg_max > 0;
	});

	iov_iter_advance(iter, ret);
	return ret;
}

// Appends after the nents entries already in the table, which must have room for sg_max more. The
// result is the number of bytes described and can be less than maxsize when entries run out. No
// end mark is placed here, so that remains for the caller. Only user memory uses extraction_flags.
ssize_t extract_iter_to_sg(struct iov_iter *iter, size_t maxsize, struct sg_table *sgtable, unsigned int sg_max,
			   unsigned int extraction_flags)
{
	// The helpers fill an entry before they test the limits, so zero limits must be caught here.
	if (maxsize == 0 || sg_max == 0)
		return 0;

	switch (iov_iter_type(iter)) {
	case ITER_UBUF:
	case ITER_IOVEC:
		return extract_user_to_sg(iter, maxsize, sgtable, sg_max, extraction_flags);
	case ITER_BVEC:
		return extract_bvec_to_sg(iter, maxsize, sgtable, sg_max);
	case ITER_KVEC:
		return extract_kvec_to_sg(iter, maxsize, sgtable, sg_max);
	case ITER_FOLIOQ:
		return extract_folioq_to_sg(iter, maxsize, sgtable, sg_max);
	case ITER_XARRAY:
		return extract_xarray_to_sg(iter, maxsize, sgtable, sg_max);
	default:
		pr_err("%s(%u) unsupported\n", "extract_iter_to_sg", (unsigned int)iov_iter_type(iter));
		WARN_ON_ONCE(1);
		return -EIO;
	}
}

} // extern "C"
