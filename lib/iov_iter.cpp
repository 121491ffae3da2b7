// Buffer iterators: the segment walk shared by every copy, the copies, and
// positioning, queries and faulting in. The walk is expanded per operation
// (a template over its two steps), so a step is inline code or a direct
// call, never an indirect one.
#include <korvu/bug.h>
#include <korvu/bvec.h>
#include <korvu/compat.h>
#include <korvu/err.h>
#include <korvu/folio_queue.h>
#include <korvu/highmem.h>
#include <korvu/kernel.h>
#include <korvu/mm.h>
#include <korvu/preempt.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/uaccess.h>
#include <korvu/uio.h>
#include <korvu/vmalloc.h>

#include "iov_iter.h"

/*
 * A step gets a segment address, the progress so far and a length, and
 * returns how many bytes it did NOT handle.
 */
template <typename UStep, typename KStep>
static __always_inline size_t iterate_and_advance2(struct iov_iter *i, size_t len, void *priv, void *priv2,
						   UStep ustep, KStep step)
{
	// Bytes handled so far over all segments. The steps use it as the offset into the caller's
	// flat buffer, and the iterator's count drops by its final value.
	size_t progress = 0;

	if (unlikely(i->count < len))
		len = i->count;
	if (unlikely(!len))
		return 0;

	switch (i->iter_type) {
	case ITER_UBUF: {
		/* The hot case of every read and write. */
		size_t remain = ustep((char __user *)i->ubuf + i->iov_offset, 0, len, priv, priv2);

		// A step that leaves 30 of 100 bytes moves the iterator by 70 and the caller sees 70.
		// There is no error code; a short count is the only sign of a fault.
		progress = len - remain;
		i->iov_offset += progress;
		i->count -= progress;
		return progress;
	}
	case ITER_IOVEC:
	case ITER_KVEC: {
		/* User and kernel vectors have the same layout. */
		const struct iovec *p = i->__iov;
		size_t skip = i->iov_offset;
		const bool user = i->iter_type == ITER_IOVEC;

		do {
			size_t part = min(len, p->iov_len - skip);

			// An empty entry, or one whose bytes are used up, gets no step call and is just passed
			// over.
			if (likely(part)) {
				char *base = (char *)p->iov_base + skip;
				size_t remain = user ? ustep(base, progress, part, priv, priv2)
						     : step(base, progress, part, priv, priv2);
				size_t consumed = part - remain;

				progress += consumed;
				skip += consumed;
				len -= consumed;
				/* A short step, or the end of the request inside
				 * this entry. */
				if (skip < p->iov_len)
					break;
			}
			p++;
			skip = 0;
		} while (len);

		// The pointer and the segment count move together. With entries of 4 and 8 bytes and a
		// request of 6, the walk ends with progress 6, nr_segs one lower and iov_offset 2 in the
		// second entry.
		i->nr_segs -= p - i->__iov;
		i->__iov = p;
		i->iov_offset = skip;
		i->count -= progress;
		return progress;
	}
	case ITER_BVEC: {
		const struct bio_vec *p = i->bvec;
		size_t skip = i->iov_offset;

		do {
			size_t offset = p->bv_offset + skip;
			// An entry may span several pages but one page is mapped at a time, so a part also
			// ends at the page edge. With 4,096-byte pages, offset 5,000 maps the second page at
			// 904 and allows at most 3,192 bytes.
			size_t part = min3(len, (size_t)(p->bv_len - skip), (size_t)(PAGE_SIZE - offset % PAGE_SIZE));
			char *kaddr = (char *)kmap_local_page(p->bv_page + offset / PAGE_SIZE);
			size_t remain = step(kaddr + offset % PAGE_SIZE, progress, part, priv, priv2);
			size_t consumed = part - remain;

			kunmap_local(kaddr);
			len -= consumed;
			progress += consumed;
			skip += consumed;
			if (skip >= p->bv_len) {
				skip = 0;
				p++;
			}
			// Tested after the position is updated, so the bytes the short step did handle are
			// counted.
			if (remain)
				break;
		} while (len);

		i->nr_segs -= p - i->bvec;
		i->bvec = p;
		i->iov_offset = skip;
		i->count -= progress;
		return progress;
	}
	case ITER_FOLIOQ: {
		const struct folio_queue *folioq = i->folioq;
		unsigned int slot = i->folioq_slot;
		size_t skip = i->iov_offset;

		/* The queue may have been extended since the iterator
		 * reached the end of its segment. */
		if (slot == folioq_nr_slots(folioq)) {
			folioq = folioq->next;
			slot = 0;
		}
		do {
			struct folio *folio = folioq_folio(folioq, slot);
			size_t fsize, remain = 0;

			if (!folio)
				break;
			fsize = folioq_folio_size(folioq, slot);
			if (skip < fsize) {
				size_t part = min(len, (size_t)(PAGE_SIZE - skip % PAGE_SIZE));
				char *base = (char *)kmap_local_folio(folio, skip);
				size_t consumed;

				remain = step(base, progress, part, priv, priv2);
				kunmap_local(base);
				consumed = part - remain;
				len -= consumed;
				progress += consumed;
				skip += consumed;
			}
			if (skip >= fsize) {
				skip = 0;
				slot++;
				if (slot == folioq_nr_slots(folioq)) {
					// At the end of the last segment the slot stays equal to the slot count. The
					// check before the loop then follows next once another segment has been
					// linked.
					if (!folioq->next)
						break;
					folioq = folioq->next;
					slot = 0;
				}
			}
			if (remain)
				break;
		} while (len);

		i->folioq_slot = slot;
		i->folioq = folioq;
		i->iov_offset = skip;
		i->count -= progress;
		return progress;
	}
	case ITER_XARRAY: {
		/* Positions are file bytes: a folio is aligned to its size in
		 * the file, so the position gives the offset inside it. */
		const loff_t start = i->xarray_start + i->iov_offset;

		// The callback returns false to end the walk. It captures progress by reference, so start
		// + progress is the current file position: in folios of 16,384 bytes, position 20,000 lies
		// at offset 3,616.
		iterate_xarray_folios(i->xarray, start / PAGE_SIZE, [&](struct folio *folio) {
			size_t fsize = folio_size(folio);
			size_t offset = (size_t)(start + progress) % fsize;
			size_t flen = min(fsize - offset, len);

			while (flen) {
				size_t part = min(flen, (size_t)(PAGE_SIZE - offset % PAGE_SIZE));
				char *base = (char *)kmap_local_folio(folio, offset);
				size_t remain = step(base, progress, part, priv, priv2);
				size_t consumed = part - remain;

				kunmap_local(base);
				progress += consumed;
				len -= consumed;
				if (remain || !len)
					return false;
				offset += consumed;
				flen -= consumed;
			}
			return true;
		});

		i->iov_offset += progress;
		i->count -= progress;
		return progress;
	}
	case ITER_DISCARD:
		// No step is called; the bytes simply count as done.
		i->count -= len;
		return len;
	default:
		WARN_ON_ONCE(1); /* not an iterator kind */
		return 0;
	}
}

template <typename UStep, typename KStep>
static __always_inline size_t iterate_and_advance(struct iov_iter *i, size_t len, void *priv, UStep ustep,
						  KStep step)
{
	return iterate_and_advance2(i, len, priv, nullptr, ustep, step);
}

/* ---- steps ---- */

static size_t copy_to_user_iter(void __user *iter_to, size_t progress, size_t len, void *from, void *priv2)
{
	// A refused range returns len unchanged, which means that nothing was copied, and the walk
	// ends as it does after a fault.
	if (access_ok(iter_to, len))
		len = raw_copy_to_user(iter_to, (const char *)from + progress, len);
	return len;
}

static size_t memcpy_to_iter(void *iter_to, size_t progress, size_t len, void *from, void *priv2)
{
	memcpy(iter_to, (const char *)from + progress, len);
	return 0;
}

static size_t copy_from_user_iter(void __user *iter_from, size_t progress, size_t len, void *to, void *priv2)
{
	size_t res = len;

	/* Bytes after a fault are left as they were in the destination. */
	if (access_ok(iter_from, len))
		res = raw_copy_from_user((char *)to + progress, iter_from, len);
	return res;
}

static size_t memcpy_from_iter(void *iter_from, size_t progress, size_t len, void *to, void *priv2)
{
	memcpy((char *)to + progress, iter_from, len);
	return 0;
}

static size_t copy_from_user_iter_nocache(void __user *iter_from, size_t progress, size_t len, void *to,
					  void *priv2)
{
	if (!access_ok(iter_from, len))
		return len;
	return copy_to_nontemporal((char *)to + progress, iter_from, len);
}

static size_t copy_from_user_iter_flushcache(void __user *iter_from, size_t progress, size_t len, void *to,
					     void *priv2)
{
	if (!access_ok(iter_from, len))
		return len;
	return copy_user_flushcache((char *)to + progress, iter_from, len);
}

static size_t memcpy_from_iter_flushcache(void *iter_from, size_t progress, size_t len, void *to, void *priv2)
{
	__memcpy_flushcache((char *)to + progress, iter_from, len);
	return 0;
}

static size_t copy_to_user_iter_mc(void __user *iter_to, size_t progress, size_t len, void *from, void *priv2)
{
	if (access_ok(iter_to, len))
		len = copy_mc_to_user(iter_to, (const char *)from + progress, len);
	return len;
}

static size_t memcpy_to_iter_mc(void *iter_to, size_t progress, size_t len, void *from, void *priv2)
{
	// Unlike memcpy_to_iter this kernel step can fall short: copy_mc_to_kernel reports the bytes
	// it did not copy when reading the source hits a memory error.
	return copy_mc_to_kernel(iter_to, (const char *)from + progress, len);
}

/* clear_user opens the user-access window that __clear_user expects. */
static size_t zero_to_user_iter(void __user *iter_to, size_t progress, size_t len, void *priv, void *priv2)
{
	return clear_user(iter_to, len);
}

static size_t zero_to_iter(void *iter_to, size_t progress, size_t len, void *priv, void *priv2)
{
	memset(iter_to, 0, len);
	return 0;
}

static size_t copy_to_user_iter_nofault(void __user *iter_to, size_t progress, size_t len, void *from,
					void *priv2)
{
	// The nofault copy may return a negative errno, but a step has to return a byte count, so an
	// error is turned into all len bytes left.
	long res = copy_to_user_nofault(iter_to, (const char *)from + progress, len);

	return res < 0 ? len : (size_t)res;
}

/* Whether [offset, offset + n) lies inside the page, or inside its folio
 * counted from the page. */
static bool page_copy_sane(struct page *page, size_t offset, size_t n)
{
	struct page *head;
	size_t v = n + offset;

	// The first comparison fails when n + offset has wrapped. A range within one page is accepted
	// here without a look at the folio.
	if (n <= v && v <= PAGE_SIZE)
		return true;

	head = compound_head(page);
	// Makes v count from the head page. For the third page of a folio with offset 100 and n 8,000,
	// v is 8,192 + 8,100 = 16,292, which fits a folio of 16,384 bytes.
	v += (page - head) << PAGE_SHIFT;
	if (WARN_ON(n > v || v > folio_size((struct folio *)head)))
		return false;
	return true;
}

/* Page by page through a range of a folio: each pass hands at most the
 * rest of one page to copy and stops when all is done or a pass moved
 * nothing. */
template <typename Copy>
static size_t copy_page_range(struct page *page, size_t offset, size_t bytes, Copy copy)
{
	size_t res = 0;

	// The offset may lie beyond the given page: 5,000 becomes the next page at offset 904.
	page += offset / PAGE_SIZE;
	offset %= PAGE_SIZE;
	for (;;) {
		char *kaddr = (char *)kmap_local_page(page);
		size_t n = min(bytes, (size_t)PAGE_SIZE - offset);

		n = copy(page, kaddr + offset, n);
		kunmap_local(kaddr);
		res += n;
		bytes -= n;
		if (!bytes || !n)
			break;
		offset += n;
		if (offset == PAGE_SIZE) {
			page++;
			offset = 0;
		}
	}
	return res;
}

extern "C" {

/* ---- initialisers ---- */

/* Every initialiser clears the record first: nofault off, offset 0. */
static void iov_iter_start(struct iov_iter *i, u8 type, unsigned int direction, size_t count)
{
	*i = {};
	i->iter_type = type;
	// The copy functions test this field: copying from an iterator needs it set, copying to one
	// needs it clear.
	i->data_source = direction;
	i->count = count;
}

/* The three vector kinds share one layout of the record. */
static void iov_iter_init_vec(struct iov_iter *i, u8 type, unsigned int direction, const void *vec,
			      unsigned long nr_segs, size_t count)
{
	WARN_ON(direction & ~(READ | WRITE));
	iov_iter_start(i, type, direction, count);
	// The walk later reads this pointer through i->bvec or i->kvec, so the three members must
	// occupy the same place in the record.
	i->__iov = (const struct iovec *)vec;
	i->nr_segs = nr_segs;
}

void iov_iter_init(struct iov_iter *i, unsigned int direction, const struct iovec *iov, unsigned long nr_segs,
		   size_t count)
{
	iov_iter_init_vec(i, ITER_IOVEC, direction, iov, nr_segs, count);
}

void iov_iter_kvec(struct iov_iter *i, unsigned int direction, const struct kvec *kvec, unsigned long nr_segs,
		   size_t count)
{
	iov_iter_init_vec(i, ITER_KVEC, direction, kvec, nr_segs, count);
}

void iov_iter_bvec(struct iov_iter *i, unsigned int direction, const struct bio_vec *bvec, unsigned long nr_segs,
		   size_t count)
{
	iov_iter_init_vec(i, ITER_BVEC, direction, bvec, nr_segs, count);
}

void iov_iter_folio_queue(struct iov_iter *i, unsigned int direction, const struct folio_queue *folioq,
			  unsigned int first_slot, unsigned int offset, size_t count)
{
	BUG_ON(direction & ~1);
	iov_iter_start(i, ITER_FOLIOQ, direction, count);
	i->folioq = folioq;
	i->iov_offset = offset;
	i->folioq_slot = (u8)first_slot;
}

void iov_iter_xarray(struct iov_iter *i, unsigned int direction, struct xarray *xarray, loff_t start,
		     size_t count)
{
	BUG_ON(direction & ~1);
	iov_iter_start(i, ITER_XARRAY, direction, count);
	i->xarray = xarray;
	i->xarray_start = start;
}

void iov_iter_discard(struct iov_iter *i, unsigned int direction, size_t count)
{
	// A discard iterator swallows data and has none to supply, so only the READ direction makes
	// sense.
	BUG_ON(direction != READ);
	iov_iter_start(i, ITER_DISCARD, READ, count);
}

int import_ubuf(int rw, void __user *buf, size_t len, struct iov_iter *i)
{
	// The length is cut before the address check, so just the shortened range has to be valid.
	if (len > MAX_RW_COUNT)
		len = MAX_RW_COUNT;
	if (unlikely(!access_ok(buf, len)))
		return -EFAULT;
	WARN_ON(rw & ~(READ | WRITE));
	iov_iter_ubuf(i, rw, buf, len);
	return 0;
}

/* ---- copies ---- */

size_t _copy_to_iter(const void *addr, size_t bytes, struct iov_iter *i)
{
	// An iterator that supplies data must not be written to. The call then copies nothing and
	// leaves the position alone.
	if (WARN_ON_ONCE(i->data_source))
		return 0;
	return iterate_and_advance(i, bytes, (void *)addr, copy_to_user_iter, memcpy_to_iter);
}

size_t _copy_from_iter(void *addr, size_t bytes, struct iov_iter *i)
{
	if (WARN_ON_ONCE(!i->data_source))
		return 0;
	return iterate_and_advance(i, bytes, addr, copy_from_user_iter, memcpy_from_iter);
}

// The uncached copy applies to user segments; the kernel kinds go through the plain memcpy step.
// The flushcache variant below has its own step for both.
size_t _copy_from_iter_nocache(void *addr, size_t bytes, struct iov_iter *i)
{
	if (WARN_ON_ONCE(!i->data_source))
		return 0;
	return iterate_and_advance(i, bytes, addr, copy_from_user_iter_nocache, memcpy_from_iter);
}

size_t _copy_from_iter_flushcache(void *addr, size_t bytes, struct iov_iter *i)
{
	if (WARN_ON_ONCE(!i->data_source))
		return 0;
	return iterate_and_advance(i, bytes, addr, copy_from_user_iter_flushcache, memcpy_from_iter_flushcache);
}

size_t _copy_mc_to_iter(const void *addr, size_t bytes, struct iov_iter *i)
{
	if (WARN_ON_ONCE(i->data_source))
		return 0;
	return iterate_and_advance(i, bytes, (void *)addr, copy_to_user_iter_mc, memcpy_to_iter_mc);
}

size_t iov_iter_zero(size_t bytes, struct iov_iter *i)
{
	return iterate_and_advance(i, bytes, nullptr, zero_to_user_iter, zero_to_iter);
}

size_t copy_page_to_iter(struct page *page, size_t offset, size_t bytes, struct iov_iter *i)
{
	if (!page_copy_sane(page, offset, bytes))
		return 0;
	if (WARN_ON_ONCE(i->data_source))
		return 0;
	return copy_page_range(page, offset, bytes,
			       [i](struct page *, char *kaddr, size_t n) { return _copy_to_iter(kaddr, n, i); });
}

// Works like copy_page_to_iter, except that a user page that would need faulting in ends the copy
// short.
size_t copy_page_to_iter_nofault(struct page *page, unsigned offset, size_t bytes, struct iov_iter *i)
{
	if (!page_copy_sane(page, offset, bytes))
		return 0;
	if (WARN_ON_ONCE(i->data_source))
		return 0;
	return copy_page_range(page, offset, bytes, [i](struct page *, char *kaddr, size_t n) {
		return iterate_and_advance(i, n, kaddr, copy_to_user_iter_nofault, memcpy_to_iter);
	});
}

size_t copy_page_from_iter(struct page *page, size_t offset, size_t bytes, struct iov_iter *i)
{
	if (!page_copy_sane(page, offset, bytes))
		return 0;
	// The direction is checked inside _copy_from_iter; its 0 for a wrong one ends the loop in
	// copy_page_range. The page was written through a kernel mapping, so its data cache is flushed
	// on each pass.
	return copy_page_range(page, offset, bytes, [i](struct page *pg, char *kaddr, size_t n) {
		n = _copy_from_iter(kaddr, n, i);
		flush_dcache_page(pg);
		return n;
	});
}

size_t copy_page_from_iter_atomic(struct page *page, size_t offset, size_t bytes, struct iov_iter *i)
{
	size_t n;

	if (!page_copy_sane(page, offset, bytes))
		return 0;
	if (WARN_ON_ONCE(!i->data_source))
		return 0;
	/* The pages of a folio are contiguous in the direct mapping. */
	preempt_disable();
	// With page faults off, a user page that is not present gives a short count instead of a
	// sleep. The caller can then fault it in, for example with fault_in_iov_iter_readable, and try
	// again.
	pagefault_disable();
	n = _copy_from_iter((char *)page_address(page) + offset, bytes, i);
	pagefault_enable();
	preempt_enable();
	return n;
}

/* ---- positioning ---- */

static void iov_iter_iovec_advance(struct iov_iter *i, size_t size)
{
	const struct iovec *iov, *end;

	if (!i->count)
		return;
	// iov_iter_advance has already cut size to the count, so this cannot go below zero.
	i->count -= size;

	size += i->iov_offset; /* from the start of the current entry */
	// Takes whole entries off until the rest falls inside one. With entries of 10 and 20 bytes,
	// iov_offset 4 and size 8, the sum is 12, and the iterator ends at byte 2 of the second entry.
	// Empty entries are passed too, as 0 < 0 is false.
	for (iov = iter_iov(i), end = iov + i->nr_segs; iov < end; iov++) {
		if (likely(size < iov->iov_len))
			break;
		size -= iov->iov_len;
	}
	i->iov_offset = size;
	i->nr_segs -= iov - iter_iov(i);
	i->__iov = iov;
}

static void iov_iter_bvec_advance(struct iov_iter *i, size_t size)
{
	const struct bio_vec *bvec, *end;

	if (!i->count)
		return;
	i->count -= size;

	size += i->iov_offset;
	for (bvec = i->bvec, end = bvec + i->nr_segs; bvec < end; bvec++) {
		if (likely(size < bvec->bv_len))
			break;
		size -= bvec->bv_len;
	}
	i->iov_offset = size;
	i->nr_segs -= bvec - i->bvec;
	i->bvec = bvec;
}

static void iov_iter_folioq_advance(struct iov_iter *i, size_t size)
{
	const struct folio_queue *folioq = i->folioq;
	unsigned int slot = i->folioq_slot;

	if (!i->count)
		return;
	i->count -= size;

	// The iterator may stand one past the last slot of a segment. Bytes are still left at this
	// point, so a further segment must have been linked by now and next is followed without a
	// test.
	if (slot >= folioq_nr_slots(folioq)) {
		folioq = folioq->next;
		slot = 0;
	}

	size += i->iov_offset;
	do {
		size_t fsize = folioq_folio_size(folioq, slot);

		if (likely(size < fsize))
			break;
		size -= fsize;
		slot++;
		if (slot >= folioq_nr_slots(folioq)) {
			// With no further segment the slot stays one past the end, the state that the check
			// above and the walk know how to resume from.
			if (!folioq->next)
				break;
			folioq = folioq->next;
			slot = 0;
		}
	} while (size);

	i->iov_offset = size;
	i->folioq_slot = (u8)slot;
	i->folioq = folioq;
}

void iov_iter_advance(struct iov_iter *i, size_t size)
{
	if (unlikely(i->count < size))
		size = i->count;
	// Both kinds are one flat range, so moving is plain addition with no segment to cross.
	if (likely(iter_is_ubuf(i)) || unlikely(iov_iter_is_xarray(i))) {
		i->iov_offset += size;
		i->count -= size;
	} else if (likely(iter_is_iovec(i) || iov_iter_is_kvec(i))) {
		iov_iter_iovec_advance(i, size);
	} else if (iov_iter_is_bvec(i)) {
		iov_iter_bvec_advance(i, size);
	} else if (iov_iter_is_folioq(i)) {
		iov_iter_folioq_advance(i, size);
	} else if (iov_iter_is_discard(i)) {
		i->count -= size;
	}
}

// Steps back over bytes consumed earlier. The caller must not ask for more than that, because the
// backward loops have no test for the first entry. With entries of 10 and 20 bytes, standing at
// byte 2 of the second, an unroll of 8 uses those 2 and puts the remaining 6 at offset 10 - 6 = 4
// of the first.
void iov_iter_revert(struct iov_iter *i, size_t unroll)
{
	if (!unroll)
		return;
	if (WARN_ON(unroll > MAX_RW_COUNT))
		return;
	i->count += unroll;
	if (unlikely(iov_iter_is_discard(i)))
		return;
	if (unroll <= i->iov_offset) {
		i->iov_offset -= unroll;
		return;
	}
	unroll -= i->iov_offset;
	if (iov_iter_is_xarray(i) || iter_is_ubuf(i)) {
		/* Pages before the start of the range may not be held. */
		BUG();
	} else if (iov_iter_is_bvec(i)) {
		const struct bio_vec *bvec = i->bvec;

		for (;;) {
			size_t n = (--bvec)->bv_len;

			i->nr_segs++;
			if (unroll <= n) {
				i->bvec = bvec;
				i->iov_offset = n - unroll;
				return;
			}
			unroll -= n;
		}
	} else if (iov_iter_is_folioq(i)) {
		const struct folio_queue *folioq = i->folioq;
		unsigned int slot = i->folioq_slot;

		i->iov_offset = 0;
		for (;;) {
			size_t fsize;

			// Slot 0 has nothing before it in this segment, so the walk goes on from the end of
			// the previous one. Segments already passed must therefore stay linked for as long as
			// a revert is possible.
			if (slot == 0) {
				folioq = folioq->prev;
				slot = folioq_nr_slots(folioq);
			}
			slot--;

			fsize = folioq_folio_size(folioq, slot);
			if (unroll <= fsize) {
				i->iov_offset = fsize - unroll;
				break;
			}
			unroll -= fsize;
		}
		i->folioq_slot = (u8)slot;
		i->folioq = folioq;
	} else {
		/* User and kernel vectors alike. */
		const struct iovec *iov = iter_iov(i);

		for (;;) {
			size_t n = (--iov)->iov_len;

			i->nr_segs++;
			if (unroll <= n) {
				i->__iov = iov;
				i->iov_offset = n - unroll;
				return;
			}
			unroll -= n;
		}
	}
}

void iov_iter_restore(struct iov_iter *i, struct iov_iter_state *state)
{
	/* Kernel vectors are restored, but callers should not rely on it. */
	if (WARN_ON_ONCE(!iov_iter_is_bvec(i) && !iter_is_iovec(i) && !iter_is_ubuf(i)) &&
	    !iov_iter_is_kvec(i))
		return;
	// The state must have been saved from this same iterator, with the vector array still in
	// place. A saved nr_segs of 5 against 3 now means that two entries were passed, so the pointer
	// goes back by two.
	i->iov_offset = state->iov_offset;
	i->count = state->count;
	if (iter_is_ubuf(i))
		return;
	/* Pointer and segment count move together. */
	if (iov_iter_is_bvec(i))
		i->bvec -= state->nr_segs - i->nr_segs;
	else
		i->__iov -= state->nr_segs - i->nr_segs;
	i->nr_segs = state->nr_segs;
}

/* ---- queries ---- */

size_t iov_iter_single_seg_count(const struct iov_iter *i)
{
	// Reports how much can be handled without leaving the current segment. With a single vector
	// the count alone answers that, so the test is for more than one.
	if (i->nr_segs > 1) {
		if (likely(iter_is_iovec(i) || iov_iter_is_kvec(i)))
			return min(i->count, iter_iov(i)->iov_len - i->iov_offset);
		if (iov_iter_is_bvec(i))
			return min(i->count, (size_t)(i->bvec->bv_len - i->iov_offset));
	}
	if (unlikely(iov_iter_is_folioq(i)))
		return !i->count ? 0 : min(folioq_folio_size(i->folioq, i->folioq_slot), i->count);
	return i->count;
}

// ORs the start and length of each piece, so a low bit set in one of them shows in the result.
// Pieces at 0x1000 of length 0x200 and at 0x3000 of length 0x400 give 0x3600, whose lowest set bit
// says that everything is a multiple of 512.
static unsigned long iov_iter_alignment_iovec(const struct iov_iter *i)
{
	const struct iovec *iov = iter_iov(i);
	unsigned long res = 0;
	size_t size = i->count;
	size_t skip = i->iov_offset;

	/* Only entries that hold remaining bytes are looked at. */
	while (size) {
		size_t len = iov->iov_len - skip;

		if (len) {
			res |= (unsigned long)iov->iov_base + skip;
			if (len > size)
				len = size;
			res |= len;
			size -= len;
		}
		iov++;
		skip = 0;
	}
	return res;
}

static unsigned long iov_iter_alignment_bvec(const struct iov_iter *i)
{
	const struct bio_vec *bvec = i->bvec;
	unsigned res = 0;
	size_t size = i->count;
	unsigned skip = (unsigned)i->iov_offset;

	while (size) {
		size_t len = bvec->bv_len - skip;

		// Pages start on a page boundary, so the offset stands in for the low bits of the address.
		res |= (unsigned long)bvec->bv_offset + skip;
		if (len > size)
			len = size;
		res |= len;
		bvec++;
		size -= len;
		skip = 0;
	}
	return res;
}

unsigned long iov_iter_alignment(const struct iov_iter *i)
{
	if (likely(iter_is_ubuf(i))) {
		size_t size = i->count;

		// An empty iterator puts no demand on alignment, so its address is left out.
		if (size)
			return ((unsigned long)i->ubuf + i->iov_offset) | size;
		return 0;
	}
	if (likely(iter_is_iovec(i) || iov_iter_is_kvec(i)))
		return iov_iter_alignment_iovec(i);
	if (iov_iter_is_bvec(i))
		return iov_iter_alignment_bvec(i);
	/* Folio queues and page-cache ranges hold whole folios. */
	if (iov_iter_is_folioq(i))
		return i->iov_offset | i->count;
	if (iov_iter_is_xarray(i))
		return (i->xarray_start + i->iov_offset) | i->count;
	return 0;
}

// Looks at the seams between user vectors: the end of one ORed with the start of the next. The
// first start and the last end are left out. A vector ending at 0x2000 followed by one at 0x5000
// gives 0x7000, so the seam lies on a 4,096-byte boundary. A single buffer has no seam and gives
// 0.
unsigned long iov_iter_gap_alignment(const struct iov_iter *i)
{
	unsigned long res = 0;
	unsigned long v = 0;
	bool have_prev = false;
	size_t size = i->count;

	if (iter_is_ubuf(i))
		return 0;
	if (WARN_ON(!iter_is_iovec(i)))
		return ~0U;

	for (unsigned long k = 0; k < i->nr_segs; k++) {
		const struct iovec *iov = iter_iov(i) + k;

		if (iov->iov_len) {
			unsigned long base = (unsigned long)iov->iov_base;

			/* This start and the previous end. */
			if (have_prev)
				res |= base | v;
			v = base + iov->iov_len;
			have_prev = true;
			if (size <= iov->iov_len)
				break;
			size -= iov->iov_len;
		}
	}
	return res;
}

// Tests each piece and gives up at the first that fails. The masks are the alignment minus one:
// with 511 a length of 1,024 passes, while 1,000 leaves 488 and fails. The last piece is judged by
// the bytes still to be used, not by its full iov_len.
static bool iov_iter_aligned_iovec(const struct iov_iter *i, unsigned addr_mask, unsigned len_mask)
{
	const struct iovec *iov = iter_iov(i);
	size_t size = i->count;
	size_t skip = i->iov_offset;

	while (size) {
		size_t len = iov->iov_len - skip;

		if (len > size)
			len = size;
		if (len & len_mask)
			return false;
		if ((unsigned long)((char *)iov->iov_base + skip) & addr_mask)
			return false;
		iov++;
		size -= len;
		skip = 0;
	}
	return true;
}

static bool iov_iter_aligned_bvec(const struct iov_iter *i, unsigned addr_mask, unsigned len_mask)
{
	const struct bio_vec *bvec = i->bvec;
	unsigned skip = (unsigned)i->iov_offset;
	size_t size = i->count;

	while (size) {
		size_t len = bvec->bv_len - skip;

		if (len > size)
			len = size;
		if (len & len_mask)
			return false;
		if ((unsigned long)(bvec->bv_offset + skip) & addr_mask)
			return false;
		bvec++;
		size -= len;
		skip = 0;
	}
	return true;
}

bool iov_iter_is_aligned(const struct iov_iter *i, unsigned addr_mask, unsigned len_mask)
{
	if (likely(iter_is_ubuf(i))) {
		if (i->count & len_mask)
			return false;
		if ((unsigned long)((char *)i->ubuf + i->iov_offset) & addr_mask)
			return false;
		return true;
	}
	if (likely(iter_is_iovec(i) || iov_iter_is_kvec(i)))
		return iov_iter_aligned_iovec(i, addr_mask, len_mask);
	if (iov_iter_is_bvec(i))
		return iov_iter_aligned_bvec(i, addr_mask, len_mask);
	if (iov_iter_is_folioq(i)) {
		if (i->count & len_mask)
			return false;
		if (i->iov_offset & addr_mask)
			return false;
		return true;
	}
	if (iov_iter_is_xarray(i)) {
		if (i->count & len_mask)
			return false;
		if ((i->xarray_start + i->iov_offset) & addr_mask)
			return false;
	}
	return true;
}

/* ---- duplication and faulting in ---- */

const void *dup_iter(struct iov_iter *new_, struct iov_iter *old, gfp_t flags)
{
	*new_ = *old;
	// The copied record still points at the old vector array, so the vector kinds get an array of
	// their own, which the caller must free; the buffers it describes stay shared. The copy begins
	// at the current entry, so the duplicate cannot be reverted to entries passed before. A null
	// result means a failed allocation for these kinds, but nothing to duplicate for the rest.
	if (iov_iter_is_bvec(new_))
		return new_->bvec = (const struct bio_vec *)kmemdup(new_->bvec, new_->nr_segs * sizeof(struct bio_vec),
								    flags);
	if (iov_iter_is_kvec(new_) || iter_is_iovec(new_))
		return new_->__iov = (const struct iovec *)kmemdup(new_->__iov, new_->nr_segs * sizeof(struct iovec),
								   flags);
	return nullptr;
}

// Returns how many of the size bytes were not faulted in, so 0 is success, and the iterator does
// not move. Bytes beyond the iterator's count are included: for size 100 and count 60, with all of
// those present, the result is 40. Kinds that are not user memory give 0.
static size_t fault_in_iov_iter(const struct iov_iter *i, size_t size,
				size_t (*fault_in)(const char __user *, size_t))
{
	if (iter_is_ubuf(i)) {
		size_t n = min(size, iov_iter_count(i));

		n -= fault_in((const char __user *)i->ubuf + i->iov_offset, n);
		return size - n;
	}
	if (iter_is_iovec(i)) {
		size_t count = min(size, iov_iter_count(i));
		const struct iovec *p;
		size_t skip;

		size -= count;
		for (p = iter_iov(i), skip = i->iov_offset; count; p++, skip = 0) {
			size_t len = min(count, p->iov_len - skip);
			size_t ret;

			if (unlikely(!len))
				continue;
			ret = fault_in((const char __user *)p->iov_base + skip, len);
			count -= len - ret;
			if (ret)
				break;
		}
		return count + size;
	}
	return 0;
}

size_t fault_in_iov_iter_readable(const struct iov_iter *i, size_t size)
{
	return fault_in_iov_iter(i, size, fault_in_readable);
}

size_t fault_in_iov_iter_writeable(const struct iov_iter *i, size_t size)
{
	return fault_in_iov_iter(i, size, fault_in_safe_writeable);
}

/* ---- importing user vectors ---- */

int copy_iovec_from_user(struct iovec *iov, const struct iovec __user *uiov, unsigned long nr_segs)
{
	int ret = -EFAULT;

	if (!access_ok(uiov, nr_segs * sizeof(*uiov)))
		return -EFAULT;
	// User access is opened once for the whole array rather than per field. From here on each way
	// out has to pass uaccess_end, which closes it again.
	if (!user_access_begin(uiov, nr_segs * sizeof(*uiov)))
		return -EFAULT;

	/* Entries copied before an error stay in the destination. */
	for (unsigned long k = 0; k < nr_segs; k++) {
		void __user *buf;
		ssize_t len;

		// A fault jumps to the label with ret still at its initial -EFAULT; that is why ret
		// becomes 0 only after the loop.
		unsafe_get_user(len, (const ssize_t __user *)&uiov[k].iov_len, uaccess_end);
		unsafe_get_user(buf, &uiov[k].iov_base, uaccess_end);

		/* A length must fit a signed size. */
		if (unlikely(len < 0)) {
			ret = -EINVAL;
			goto uaccess_end;
		}
		iov[k].iov_base = buf;
		iov[k].iov_len = len;
	}
	ret = 0;
uaccess_end:
	user_access_end();
	return ret;
}

// Widens entries with 32-bit pointers and lengths to the native form. The length is read as
// signed, so 0x80000000 and up is negative and refused before the cast to size_t could turn it
// into a huge value.
int copy_compat_iovec_from_user(struct iovec *iov, const struct iovec __user *uvec, unsigned long nr_segs)
{
	const struct compat_iovec __user *uiov = (const struct compat_iovec __user *)uvec;
	int ret = -EFAULT;

	if (!access_ok(uiov, nr_segs * sizeof(*uiov)))
		return -EFAULT;
	if (!user_access_begin(uiov, nr_segs * sizeof(*uiov)))
		return -EFAULT;

	for (unsigned long k = 0; k < nr_segs; k++) {
		compat_uptr_t buf;
		compat_ssize_t len;

		unsafe_get_user(len, (const compat_ssize_t __user *)&uiov[k].iov_len, uaccess_end);
		unsafe_get_user(buf, &uiov[k].iov_base, uaccess_end);

		if (len < 0) {
			ret = -EINVAL;
			goto uaccess_end;
		}
		iov[k].iov_base = compat_ptr(buf);
		iov[k].iov_len = (size_t)len;
	}
	ret = 0;
uaccess_end:
	user_access_end();
	return ret;
}

// Uses fast_iov when the vectors fit into it and an allocated array otherwise; the caller tells
// them apart by comparing pointers and must free the second kind. Failures come back as error
// pointers, with the allocation already released.
struct iovec *iovec_from_user(const struct iovec __user *uvec, unsigned long nr_segs, unsigned long fast_segs,
			      struct iovec *fast_iov, bool compat)
{
	struct iovec *iov = fast_iov;
	int ret;

	/* Zero vectors are no error. */
	if (nr_segs == 0)
		return iov;
	if (nr_segs > UIO_MAXIOV)
		return (struct iovec *)ERR_PTR(-EINVAL);
	if (nr_segs > fast_segs) {
		iov = (struct iovec *)kmalloc_array(nr_segs, sizeof(struct iovec), GFP_KERNEL);
		if (!iov)
			return (struct iovec *)ERR_PTR(-ENOMEM);
	}

	if (unlikely(compat))
		ret = copy_compat_iovec_from_user(iov, uvec, nr_segs);
	else
		ret = copy_iovec_from_user(iov, uvec, nr_segs);
	if (ret) {
		if (iov != fast_iov)
			kfree(iov);
		return (struct iovec *)ERR_PTR(ret);
	}
	return iov;
}

/* One vector: a single user buffer is simpler and faster to walk. */
static ssize_t __import_iovec_ubuf(int type, const struct iovec __user *uvec, struct iovec **iovp,
				   struct iov_iter *i, bool compat)
{
	// The caller's array serves as scratch space for the one entry. *iovp is then cleared, since
	// this path allocates nothing that the caller would have to free.
	struct iovec *iov = *iovp;
	ssize_t ret;

	*iovp = nullptr;
	if (compat)
		ret = copy_compat_iovec_from_user(iov, uvec, 1);
	else
		ret = copy_iovec_from_user(iov, uvec, 1);
	if (unlikely(ret))
		return ret;
	ret = import_ubuf(type, iov->iov_base, iov->iov_len, i);
	if (unlikely(ret))
		return ret;
	// This is the length after import_ubuf has cut it, so it can be smaller than iov_len.
	return i->count;
}

// On entry *iovp is the caller's own array of fast_segs entries. On return it is what the caller
// must kfree: the allocated array, or nullptr if the caller's array was enough or the import
// failed.
ssize_t __import_iovec(int type, const struct iovec __user *uvec, unsigned nr_segs, unsigned fast_segs,
		       struct iovec **iovp, struct iov_iter *i, bool compat)
{
	ssize_t total_len = 0;
	struct iovec *iov;

	if (nr_segs == 1)
		return __import_iovec_ubuf(type, uvec, iovp, i, compat);

	iov = iovec_from_user(uvec, nr_segs, fast_segs, *iovp, compat);
	if (IS_ERR(iov)) {
		*iovp = nullptr;
		return PTR_ERR(iov);
	}

	/* Every range is checked at its full length; the total is then
	 * clamped by shortening the vector that crosses the limit. */
	for (unsigned long seg = 0; seg < nr_segs; seg++) {
		ssize_t len = (ssize_t)iov[seg].iov_len;

		if (!access_ok(iov[seg].iov_base, len)) {
			if (iov != *iovp)
				kfree(iov);
			*iovp = nullptr;
			return -EFAULT;
		}
		// Once the limit is reached, later vectors get length 0 but stay in the array. The total
		// stays within MAX_RW_COUNT and so fits the signed result.
		if (len > (ssize_t)MAX_RW_COUNT - total_len) {
			len = MAX_RW_COUNT - total_len;
			iov[seg].iov_len = len;
		}
		total_len += len;
	}

	iov_iter_init(i, type, iov, nr_segs, total_len);
	if (iov == *iovp)
		*iovp = nullptr;
	else
		*iovp = iov;
	return total_len;
}

ssize_t import_iovec(int type, const struct iovec __user *uvec, unsigned nr_segs, unsigned fast_segs,
		     struct iovec **iovp, struct iov_iter *i)
{
	return __import_iovec(type, uvec, nr_segs, fast_segs, iovp, i, in_compat_syscall());
}

/* ---- counting and getting pages ---- */

static int iov_npages(const struct iov_iter *i, int maxpages)
{
	size_t skip = i->iov_offset, size = i->count;
	const struct iovec *p;
	int npages = 0;

	for (p = iter_iov(i); size; skip = 0, p++) {
		// Pages are counted per vector, so a page shared by two vectors counts twice. With
		// 4,096-byte pages, 200 bytes at in-page offset 4,000 reach to 4,200 and so count as two
		// pages.
		unsigned offs = offset_in_page((char *)p->iov_base + skip);
		size_t len = min(p->iov_len - skip, size);

		if (len) {
			size -= len;
			npages += DIV_ROUND_UP(offs + len, PAGE_SIZE);
			if (unlikely(npages > maxpages))
				return maxpages;
		}
	}
	return npages;
}

static int bvec_npages(const struct iov_iter *i, int maxpages)
{
	size_t skip = i->iov_offset, size = i->count;
	const struct bio_vec *p;
	int npages = 0;

	for (p = i->bvec; size; skip = 0, p++) {
		unsigned offs = (p->bv_offset + skip) % PAGE_SIZE;
		size_t len = min((size_t)(p->bv_len - skip), size);

		size -= len;
		npages += DIV_ROUND_UP(offs + len, PAGE_SIZE);
		if (unlikely(npages > maxpages))
			return maxpages;
	}
	return npages;
}

int iov_iter_npages(const struct iov_iter *i, int maxpages)
{
	if (unlikely(!i->count))
		return 0;
	if (likely(iter_is_ubuf(i))) {
		unsigned offs = offset_in_page((char *)i->ubuf + i->iov_offset);
		int npages = DIV_ROUND_UP(offs + i->count, PAGE_SIZE);

		return min(npages, maxpages);
	}
	if (likely(iter_is_iovec(i) || iov_iter_is_kvec(i)))
		return iov_npages(i, maxpages);
	if (iov_iter_is_bvec(i))
		return bvec_npages(i, maxpages);
	if (iov_iter_is_folioq(i)) {
		// Folios consist of whole pages, so only the offset in the first page matters and the rest
		// counts as one run.
		unsigned offset = i->iov_offset % PAGE_SIZE;
		int npages = DIV_ROUND_UP(offset + i->count, PAGE_SIZE);

		return min(npages, maxpages);
	}
	if (iov_iter_is_xarray(i)) {
		unsigned offset = (i->xarray_start + i->iov_offset) % PAGE_SIZE;
		int npages = DIV_ROUND_UP(offset + i->count, PAGE_SIZE);

		return min(npages, maxpages);
	}
	return 0;
}

/* The number of page slots for size bytes from in-page offset start, up
 * to maxpages; allocates the array when the caller gave none. 0 means
 * -ENOMEM to the caller. */
static unsigned int want_pages_array(struct page ***res, size_t size, size_t start, unsigned int maxpages)
{
	// The start offset belongs in the sum: 5,000 bytes from offset 4,000 end at 9,000 and need
	// three pages of 4,096 bytes, not two.
	size_t count = DIV_ROUND_UP(size + start, PAGE_SIZE);

	if (count > maxpages)
		count = maxpages;
	WARN_ON(!count);
	if (!count)
		return 0;
	if (!*res) {
		*res = (struct page **)kvmalloc(count * sizeof(struct page *), GFP_KERNEL);
		if (!*res)
			return 0;
	}
	return (unsigned int)count;
}

/* The first byte of the first vector with bytes left; cuts *size to what
 * that vector holds. */
static unsigned long first_iovec_segment(const struct iov_iter *i, size_t *size)
{
	size_t skip;

	if (iter_is_ubuf(i))
		return (unsigned long)i->ubuf + i->iov_offset;

	skip = i->iov_offset;
	for (unsigned long k = 0; k < i->nr_segs; k++, skip = 0) {
		const struct iovec *iov = iter_iov(i) + k;
		size_t len = iov->iov_len - skip;

		if (unlikely(!len))
			continue;
		if (*size > len)
			*size = len;
		return (unsigned long)iov->iov_base + skip;
	}
	BUG(); /* a non-empty iterator has a non-empty vector */
}

static struct page *first_bvec_segment(const struct iov_iter *i, size_t *size, size_t *start)
{
	size_t skip = i->iov_offset, len;

	len = i->bvec->bv_len - skip;
	if (*size > len)
		*size = len;
	// Now counts from the start of bv_page. A bv_offset of 4,000 and 200 bytes already used give
	// 4,200, which is the page after bv_page at offset 104.
	skip += i->bvec->bv_offset;
	*start = skip % PAGE_SIZE;
	return i->bvec->bv_page + skip / PAGE_SIZE;
}

/* Pages of a folio queue, with a reference each when get is set. */
static ssize_t iter_folioq_get_pages(struct iov_iter *iter, struct page ***ppages, size_t maxsize,
				     unsigned maxpages, size_t *_start_offset, bool get)
{
	const struct folio_queue *folioq = iter->folioq;
	struct page **pages;
	unsigned int slot = iter->folioq_slot;
	size_t extracted = 0, count = iter->count, iov_offset = iter->iov_offset;

	// The iterator may stand one past the last slot of a segment. It then continues at the start
	// of the next one, and a non-zero offset there would belong to no folio.
	if (slot >= folioq_nr_slots(folioq)) {
		folioq = folioq->next;
		slot = 0;
		if (WARN_ON(iov_offset != 0))
			return -EIO;
	}

	maxpages = want_pages_array(ppages, maxsize, iov_offset & ~PAGE_MASK, maxpages);
	if (!maxpages)
		return -ENOMEM;
	*_start_offset = iov_offset & ~PAGE_MASK;
	pages = *ppages;

	for (;;) {
		struct folio *folio = folioq_folio(folioq, slot);
		size_t offset = iov_offset, fsize = folioq_folio_size(folioq, slot);
		size_t part = PAGE_SIZE - offset % PAGE_SIZE;

		if (offset < fsize) {
			// Each pass yields one page, and the part ends at the page edge, the end of the
			// request or the end of the folio, whichever comes first.
			part = min3(part, maxsize - extracted, fsize - offset);
			count -= part;
			iov_offset += part;
			extracted += part;

			*pages = folio_page(folio, offset / PAGE_SIZE);
			if (get)
				get_page(*pages);
			pages++;
			maxpages--;
		}

		// This exit comes before the move to the next slot, so iov_offset may be left equal to the
		// folio size. A later call then takes no page from that folio and goes on to the next.
		// Both callers cut maxsize to the iterator's count, which ends the loop before the queue
		// runs out.
		if (maxpages == 0 || extracted >= maxsize)
			break;

		if (iov_offset >= fsize) {
			iov_offset = 0;
			slot++;
			if (slot == folioq_nr_slots(folioq) && folioq->next) {
				folioq = folioq->next;
				slot = 0;
			}
		}
	}

	iter->count = count;
	iter->iov_offset = iov_offset;
	iter->folioq = folioq;
	iter->folioq_slot = (u8)slot;
	return extracted;
}

/* The page of folio that holds file page index; a huge-TLB folio is
 * indexed in its own units and gives its first page. */
static struct page *folio_page_at_index(struct folio *folio, unsigned long index)
{
	if (folio_test_hugetlb(folio))
		return &folio->page;
	// The page count of a folio is a power of two and the folio is aligned to its size in the
	// file, so the low bits of the index select the page: index 21 in a folio of 16 pages is page
	// 5.
	return folio_page(folio, index & (folio_nr_pages(folio) - 1));
}

/* Pages at consecutive indices from index, up to nr_pages; an absent
 * index ends the run. */
static unsigned int iter_xarray_populate_pages(struct page **pages, struct xarray *xa, unsigned long index,
					       unsigned int nr_pages, bool get)
{
	XA_STATE(xas, xa, index);
	unsigned int ret = 0;
	void *entry;

	rcu_read_lock();
	for (entry = xas_load(&xas); entry; entry = xas_next(&xas)) {
		if (xas_retry(&xas, entry))
			continue;
		/* The folio moved or was split (or this slot only points
		 * at the head of a larger entry): read the slot again. */
		if (unlikely(entry != xas_reload(&xas))) {
			xas_reset(&xas);
			continue;
		}
		/* A value entry holds no page; taking it for one would hand
		 * out a wild pointer. */
		if (WARN_ON(xa_is_value(entry)))
			break;

		struct folio *folio = (struct folio *)entry;

		pages[ret] = folio_page_at_index(folio, xas.xa_index);
		// The reference is taken while the RCU read lock is still held. Without get, the caller
		// has to keep the folios in place by other means.
		if (get)
			folio_get(folio);
		if (++ret == nr_pages)
			break;
	}
	rcu_read_unlock();
	return ret;
}

/* Pages of a page-cache range, with a reference each when get is set. */
static ssize_t iter_xarray_get_pages(struct iov_iter *i, struct page ***pages, size_t maxsize,
				     unsigned int maxpages, size_t *_start_offset, bool get)
{
	loff_t pos = i->xarray_start + i->iov_offset;
	size_t offset = (size_t)pos % PAGE_SIZE;
	unsigned int count, nr;

	*_start_offset = offset;
	count = want_pages_array(pages, maxsize, offset, maxpages);
	if (!count)
		return -ENOMEM;
	nr = iter_xarray_populate_pages(*pages, i->xarray, pos / PAGE_SIZE, count, get);
	// No folio at the start of the range: the result is 0 and the iterator does not move.
	if (nr == 0)
		return 0;

	// Fewer pages than requested shorten the result. Two pages of 4,096 bytes from offset 100
	// cover 8,092 bytes, even if 10,000 were asked for.
	maxsize = min_t(size_t, nr * PAGE_SIZE - offset, maxsize);
	i->iov_offset += maxsize;
	i->count -= maxsize;
	return maxsize;
}

// Takes a reference on each page it returns and moves the iterator by the bytes covered, which is
// also the result. For user and page vectors one call covers at most one entry, so a caller that
// wants more has to loop. Kinds without a branch here, such as kernel vectors, give -EFAULT.
static ssize_t __iov_iter_get_pages_alloc(struct iov_iter *i, struct page ***pages, size_t maxsize,
					  unsigned int maxpages, size_t *start)
{
	unsigned int n, gup_flags = 0;

	if (maxsize > i->count)
		maxsize = i->count;
	if (!maxsize)
		return 0;
	if (maxsize > MAX_RW_COUNT)
		maxsize = MAX_RW_COUNT;

	if (likely(user_backed_iter(i))) {
		unsigned long addr;
		int res;

		// An iterator that is not a data source is going to have its pages written, so they are
		// requested as writable.
		if (iov_iter_rw(i) != WRITE)
			gup_flags |= FOLL_WRITE;
		if (i->nofault)
			gup_flags |= FOLL_NOFAULT;

		addr = first_iovec_segment(i, &maxsize);
		*start = addr % PAGE_SIZE;
		addr &= PAGE_MASK;
		n = want_pages_array(pages, maxsize, *start, maxpages);
		if (!n)
			return -ENOMEM;
		res = get_user_pages_fast(addr, n, gup_flags, *pages);
		if (unlikely(res <= 0))
			return res;
		// Fewer than n pages may have been obtained. With one page and a start of 1,000 at most
		// 3,096 bytes are covered, and the iterator must not move past them.
		maxsize = min_t(size_t, maxsize, res * PAGE_SIZE - *start);
		iov_iter_advance(i, maxsize);
		return maxsize;
	}
	if (iov_iter_is_bvec(i)) {
		struct page **p;
		struct page *page;

		page = first_bvec_segment(i, &maxsize, start);
		n = want_pages_array(pages, maxsize, *start, maxpages);
		if (!n)
			return -ENOMEM;
		p = *pages;
		for (unsigned int k = 0; k < n; k++) {
			p[k] = page + k;
			get_page(p[k]);
		}
		maxsize = min_t(size_t, maxsize, n * PAGE_SIZE - *start);
		i->count -= maxsize;
		i->iov_offset += maxsize;
		// first_bvec_segment cut maxsize to this entry, so the offset can reach its end but not
		// pass it.
		if (i->iov_offset == i->bvec->bv_len) {
			i->iov_offset = 0;
			i->bvec++;
			i->nr_segs--;
		}
		return maxsize;
	}
	if (iov_iter_is_folioq(i))
		return iter_folioq_get_pages(i, pages, maxsize, maxpages, start, true);
	if (iov_iter_is_xarray(i))
		return iter_xarray_get_pages(i, pages, maxsize, maxpages, start, true);
	return -EFAULT;
}

ssize_t iov_iter_get_pages2(struct iov_iter *i, struct page **pages, size_t maxsize, unsigned maxpages,
			    size_t *start)
{
	if (!maxpages)
		return 0;
	// The array is the caller's and must have room for maxpages entries; a null one would make
	// want_pages_array allocate, and that memory would be lost on return.
	BUG_ON(!pages);
	return __iov_iter_get_pages_alloc(i, &pages, maxsize, maxpages, start);
}

ssize_t iov_iter_get_pages_alloc2(struct iov_iter *i, struct page ***pages, size_t maxsize, size_t *start)
{
	ssize_t len;

	*pages = nullptr;
	len = __iov_iter_get_pages_alloc(i, pages, maxsize, ~0U, start);
	// On a positive result the array belongs to the caller, who releases it with kvfree. Otherwise
	// it is released here, including when pages were allocated for but none were found.
	if (len <= 0) {
		kvfree(*pages);
		*pages = nullptr;
	}
	return len;
}

/* ---- extracting pages for the life of an I/O ---- */

static ssize_t iov_iter_extract_user_pages(struct iov_iter *i, struct page ***pages, size_t maxsize,
					   unsigned int maxpages, iov_iter_extraction_t extraction_flags,
					   size_t *offset0)
{
	unsigned long addr;
	unsigned int gup_flags = 0;
	size_t offset;
	int res;

	if (i->data_source == ITER_DEST)
		gup_flags |= FOLL_WRITE;
	if (extraction_flags & ITER_ALLOW_P2PDMA)
		gup_flags |= FOLL_PCI_P2PDMA;
	if (i->nofault)
		gup_flags |= FOLL_NOFAULT;

	addr = first_iovec_segment(i, &maxsize);
	*offset0 = offset = addr % PAGE_SIZE;
	addr &= PAGE_MASK;
	maxpages = want_pages_array(pages, maxsize, offset, maxpages);
	if (!maxpages)
		return -ENOMEM;
	// These pages are pinned, not just referenced, so they have to be released with the unpin
	// functions.
	res = pin_user_pages_fast(addr, maxpages, gup_flags, *pages);
	if (unlikely(res <= 0))
		return res;
	maxsize = min_t(size_t, maxsize, res * PAGE_SIZE - offset);
	iov_iter_advance(i, maxsize);
	return maxsize;
}

static ssize_t iov_iter_extract_kvec_pages(struct iov_iter *i, struct page ***pages, size_t maxsize,
					   unsigned int maxpages, size_t *offset0)
{
	struct page **p;
	const char *kaddr;
	size_t skip = i->iov_offset, offset, size;

	/* Entries with nothing left are consumed. */
	for (;;) {
		if (i->nr_segs == 0)
			return 0;
		size = min(maxsize, i->kvec->iov_len - skip);
		if (size)
			break;
		// The iterator itself moves past the used-up entry, so these steps last even if the call
		// fails later on.
		i->iov_offset = 0;
		i->nr_segs--;
		i->kvec++;
		skip = 0;
	}

	kaddr = (const char *)i->kvec->iov_base + skip;
	offset = (unsigned long)kaddr & ~PAGE_MASK;
	*offset0 = offset;

	maxpages = want_pages_array(pages, size, offset, maxpages);
	if (!maxpages)
		return -ENOMEM;
	p = *pages;

	/* No references: the pages live as long as the buffer's owner
	 * keeps them. */
	kaddr -= offset;
	for (unsigned int k = 0; k < maxpages; k++, kaddr += PAGE_SIZE) {
		// Memory from vmalloc is contiguous in virtual addresses only, so each page is looked up
		// separately instead of counting up from the first.
		if (is_vmalloc_or_module_addr(kaddr))
			p[k] = vmalloc_to_page(kaddr);
		else
			p[k] = virt_to_page(kaddr);
	}

	size = min_t(size_t, size, maxpages * PAGE_SIZE - offset);
	iov_iter_advance(i, size);
	return size;
}

static ssize_t iov_iter_extract_bvec_pages(struct iov_iter *i, struct page ***pages, size_t maxsize,
					   unsigned int maxpages, size_t *offset0)
{
	struct page **p, *page;
	size_t skip = i->iov_offset, offset, size;

	for (;;) {
		if (i->nr_segs == 0)
			return 0;
		size = min(maxsize, (size_t)(i->bvec->bv_len - skip));
		if (size)
			break;
		i->iov_offset = 0;
		i->nr_segs--;
		i->bvec++;
		skip = 0;
	}

	skip += i->bvec->bv_offset;
	page = i->bvec->bv_page + skip / PAGE_SIZE;
	offset = skip % PAGE_SIZE;
	*offset0 = offset;

	maxpages = want_pages_array(pages, size, offset, maxpages);
	if (!maxpages)
		return -ENOMEM;
	p = *pages;
	// The pages of one entry are consecutive page structures, so counting up from the first is
	// enough. As with kernel vectors, no reference is taken.
	for (unsigned int k = 0; k < maxpages; k++)
		p[k] = page + k;

	size = min_t(size_t, size, maxpages * PAGE_SIZE - offset);
	iov_iter_advance(i, size);
	return size;
}

// What the caller must undo depends on the kind: pages of user-backed iterators are pinned, while
// the other kinds come without a pin or reference. An array allocated on the way stays in *pages
// even when an error is returned, so the caller frees it in both cases.
ssize_t iov_iter_extract_pages(struct iov_iter *i, struct page ***pages, size_t maxsize, unsigned int maxpages,
			       iov_iter_extraction_t extraction_flags, size_t *offset0)
{
	maxsize = min_t(size_t, min_t(size_t, maxsize, i->count), MAX_RW_COUNT);
	if (!maxsize)
		return 0;

	if (likely(user_backed_iter(i)))
		return iov_iter_extract_user_pages(i, pages, maxsize, maxpages, extraction_flags, offset0);
	if (iov_iter_is_kvec(i))
		return iov_iter_extract_kvec_pages(i, pages, maxsize, maxpages, offset0);
	if (iov_iter_is_bvec(i))
		return iov_iter_extract_bvec_pages(i, pages, maxsize, maxpages, offset0);
	if (iov_iter_is_folioq(i))
		return iter_folioq_get_pages(i, pages, maxsize, maxpages, offset0, false);
	/* The caller holds the range for the life of the I/O. */
	if (iov_iter_is_xarray(i))
		return iter_xarray_get_pages(i, pages, maxsize, maxpages, offset0, false);
	return -EFAULT;
}

} // extern "C"
