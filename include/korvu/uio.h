/* The buffer iterator: a cursor over the bytes of one I/O operation,
 * whatever memory holds them. Copies return the bytes moved and advance by
 * exactly that; a short copy (a fault in user memory) stops early. */
#pragma once

#include <korvu/types.h>
#include <uapi/korvu/uio.h>

struct bio_vec;
struct folio_queue;
struct page;
struct xarray;

/* The kernel-memory counterpart of struct iovec: iov_base is a plain kernel pointer without the
   __user mark, so the two kinds of segment array are kept apart by type. */
struct kvec {
	void *iov_base;
	size_t iov_len;
};

/* The value decides which pointer in the iterator's union is meaningful. Reading another member
   reinterprets the same bytes, so test the type before touching the pointer. */
enum iter_type {
	ITER_UBUF,
	ITER_IOVEC,
	ITER_BVEC,
	ITER_KVEC,
	ITER_FOLIOQ,
	ITER_XARRAY,
	ITER_DISCARD,
};

#define ITER_SOURCE 1 /* data is copied out of the iterator (a write) */
#define ITER_DEST 0   /* data is copied into the iterator (a read) */
/* READ and WRITE have the same values as ITER_DEST and ITER_SOURCE, so iov_iter_rw's result can be
   compared with either pair. */
#define READ 0
#define WRITE 1

/* The largest byte count one operation moves: whole pages below 2 GiB. */
#define MAX_RW_COUNT 0x7ffff000UL

/* A snapshot of the position only. Neither the type nor the buffer pointer is kept, so a state
   makes sense only for the iterator it was taken from. */
struct iov_iter_state {
	size_t iov_offset;
	size_t count;
	unsigned long nr_segs;
};

struct iov_iter {
	/* Holds an enum iter_type value narrowed to one byte; iov_iter_type widens it back. */
	u8 iter_type;
	bool nofault;
	bool data_source;
	size_t iov_offset;
	/* The two views overlap on purpose: ubuf lies over iov_base and count over iov_len. A single
	   user buffer can therefore be read as a one-element iovec without building one. Moving or
	   inserting a field ahead of count would break that, and iter_iov with it. */
	union {
		/* The single user buffer: base and remaining length. */
		struct iovec __ubuf_iovec;
		struct {
			union {
				const struct iovec *__iov;
				const struct kvec *kvec;
				const struct bio_vec *bvec;
				const struct folio_queue *folioq;
				struct xarray *xarray;
				void __user *ubuf;
			};
			size_t count;
		};
	};
	/* These share storage too, so nr_segs is a segment count only for the types that have
	   segments. For a folio queue or an xarray the same bytes hold the slot or the start position. */
	union {
		unsigned long nr_segs;
		u8 folioq_slot;
		loff_t xarray_start;
	};
};

/* Extraction flag: the caller accepts peer-to-peer DMA memory. */
#define ITER_ALLOW_P2PDMA 0x01
typedef unsigned int iov_iter_extraction_t;

static inline enum iter_type iov_iter_type(const struct iov_iter *i) { return (enum iter_type)i->iter_type; }
static inline bool iter_is_ubuf(const struct iov_iter *i) { return iov_iter_type(i) == ITER_UBUF; }
static inline bool iter_is_iovec(const struct iov_iter *i) { return iov_iter_type(i) == ITER_IOVEC; }
static inline bool iov_iter_is_kvec(const struct iov_iter *i) { return iov_iter_type(i) == ITER_KVEC; }
static inline bool iov_iter_is_bvec(const struct iov_iter *i) { return iov_iter_type(i) == ITER_BVEC; }
static inline bool iov_iter_is_discard(const struct iov_iter *i) { return iov_iter_type(i) == ITER_DISCARD; }
static inline bool iov_iter_is_folioq(const struct iov_iter *i) { return iov_iter_type(i) == ITER_FOLIOQ; }
static inline bool iov_iter_is_xarray(const struct iov_iter *i) { return iov_iter_type(i) == ITER_XARRAY; }
/* Only these two types hold __user addresses. The others refer to kernel-side memory or, for
   ITER_DISCARD, to no buffer. */
static inline bool user_backed_iter(const struct iov_iter *i) { return iter_is_ubuf(i) || iter_is_iovec(i); }
static inline unsigned char iov_iter_rw(const struct iov_iter *i) { return i->data_source ? WRITE : READ; }
static inline size_t iov_iter_count(const struct iov_iter *i) { return i->count; }

/* Valid only for user-backed iterators; for other types __iov would reinterpret an unrelated
   pointer. For ITER_UBUF the result points into the iterator itself, so it must not outlive it,
   and its iov_len changes whenever count does: a buffer of 512 bytes truncated to 100 shows
   iov_len 100. */
static inline const struct iovec *iter_iov(const struct iov_iter *iter)
{
	if (iter->iter_type == ITER_UBUF)
		return (const struct iovec *)&iter->__ubuf_iovec;
	return iter->__iov;
}

static inline void iov_iter_save_state(const struct iov_iter *iter, struct iov_iter_state *state)
{
	state->iov_offset = iter->iov_offset;
	state->count = iter->count;
	/* Copied whatever the type is, even where the union holds something other than a segment
	   count. */
	state->nr_segs = iter->nr_segs;
}

/* Clears the whole iterator first, so iov_offset starts at 0 and nofault is false. Neither buf nor
   count is checked here. */
static inline void iov_iter_ubuf(struct iov_iter *i, unsigned int direction, void __user *buf, size_t count)
{
	*i = {};
	i->iter_type = ITER_UBUF;
	i->data_source = direction;
	i->ubuf = buf;
	i->count = count;
	/* One segment, matching the one-element view that iter_iov returns. */
	i->nr_segs = 1;
}

/* Cuts the remaining length to count (never lengthens it). */
static inline void iov_iter_truncate(struct iov_iter *i, u64 count)
{
	/* The comparison is done in 64 bits, so a large limit is not cut down before the test, and the
	   assignment runs only when the value fits count. With 4096 bytes left, a limit of 1000 leaves
	   1000, while 8192 changes nothing. */
	if (i->count > count)
		i->count = count;
}

/* Undoes a truncation, but sets count blindly: the caller must subtract what was consumed
   meanwhile. If 4096 was cut to 1000 and all 1000 were used, the value to pass is 3096. */
static inline void iov_iter_reexpand(struct iov_iter *i, size_t count) { i->count = count; }

extern "C" {
void iov_iter_init(struct iov_iter *i, unsigned int direction, const struct iovec *iov, unsigned long nr_segs,
		   size_t count);
void iov_iter_kvec(struct iov_iter *i, unsigned int direction, const struct kvec *kvec, unsigned long nr_segs,
		   size_t count);
void iov_iter_bvec(struct iov_iter *i, unsigned int direction, const struct bio_vec *bvec, unsigned long nr_segs,
		   size_t count);
/* first_slot has to fit the iterator's one-byte folioq_slot, so it must be below 256. */
void iov_iter_folio_queue(struct iov_iter *i, unsigned int direction, const struct folio_queue *folioq,
			  unsigned int first_slot, unsigned int offset, size_t count);
void iov_iter_xarray(struct iov_iter *i, unsigned int direction, struct xarray *xarray, loff_t start,
		     size_t count);
void iov_iter_discard(struct iov_iter *i, unsigned int direction, size_t count);
int import_ubuf(int rw, void __user *buf, size_t len, struct iov_iter *i);

size_t _copy_to_iter(const void *addr, size_t bytes, struct iov_iter *i);
size_t _copy_from_iter(void *addr, size_t bytes, struct iov_iter *i);
size_t _copy_from_iter_nocache(void *addr, size_t bytes, struct iov_iter *i);
size_t _copy_from_iter_flushcache(void *addr, size_t bytes, struct iov_iter *i);
size_t _copy_mc_to_iter(const void *addr, size_t bytes, struct iov_iter *i);
size_t iov_iter_zero(size_t bytes, struct iov_iter *i);
size_t copy_page_to_iter(struct page *page, size_t offset, size_t bytes, struct iov_iter *i);
size_t copy_page_from_iter(struct page *page, size_t offset, size_t bytes, struct iov_iter *i);
size_t copy_page_to_iter_nofault(struct page *page, unsigned offset, size_t bytes, struct iov_iter *i);
size_t copy_page_from_iter_atomic(struct page *page, size_t offset, size_t bytes, struct iov_iter *i);

void iov_iter_advance(struct iov_iter *i, size_t bytes);
void iov_iter_revert(struct iov_iter *i, size_t bytes);
void iov_iter_restore(struct iov_iter *i, struct iov_iter_state *state);
size_t iov_iter_single_seg_count(const struct iov_iter *i);
unsigned long iov_iter_alignment(const struct iov_iter *i);
unsigned long iov_iter_gap_alignment(const struct iov_iter *i);
bool iov_iter_is_aligned(const struct iov_iter *i, unsigned addr_mask, unsigned len_mask);
const void *dup_iter(struct iov_iter *new_, struct iov_iter *old, gfp_t flags);
size_t fault_in_iov_iter_readable(const struct iov_iter *i, size_t bytes);
size_t fault_in_iov_iter_writeable(const struct iov_iter *i, size_t bytes);

ssize_t import_iovec(int type, const struct iovec __user *uvec, unsigned nr_segs, unsigned fast_segs,
		     struct iovec **iovp, struct iov_iter *i);
ssize_t __import_iovec(int type, const struct iovec __user *uvec, unsigned nr_segs, unsigned fast_segs,
		       struct iovec **iovp, struct iov_iter *i, bool compat);
struct iovec *iovec_from_user(const struct iovec __user *uvec, unsigned long nr_segs, unsigned long fast_segs,
			      struct iovec *fast_iov, bool compat);
int copy_iovec_from_user(struct iovec *iov, const struct iovec __user *uiov, unsigned long nr_segs);
int copy_compat_iovec_from_user(struct iovec *iov, const struct iovec __user *uvec, unsigned long nr_segs);
int iov_iter_npages(const struct iov_iter *i, int maxpages);
ssize_t iov_iter_get_pages2(struct iov_iter *i, struct page **pages, size_t maxsize, unsigned maxpages,
			    size_t *start);
ssize_t iov_iter_get_pages_alloc2(struct iov_iter *i, struct page ***pages, size_t maxsize, size_t *start);
ssize_t iov_iter_extract_pages(struct iov_iter *i, struct page ***pages, size_t maxsize, unsigned int maxpages,
			       iov_iter_extraction_t extraction_flags, size_t *offset0);
}

static inline size_t copy_to_iter(const void *addr, size_t bytes, struct iov_iter *i)
{
	return _copy_to_iter(addr, bytes, i);
}

static inline size_t copy_from_iter(void *addr, size_t bytes, struct iov_iter *i)
{
	return _copy_from_iter(addr, bytes, i);
}

/* Whether the whole request was moved (the iterator is reverted if not). */
static inline bool copy_from_iter_full(void *addr, size_t bytes, struct iov_iter *i)
{
	/* May be less than bytes; a request for 0 bytes that moves 0 counts as complete. */
	size_t copied = copy_from_iter(addr, bytes, i);

	if (copied == bytes)
		return true;
	/* Steps back by copied, not bytes, because the copy advanced only that far. If 40 of 64 bytes
	   arrive, the iterator goes back 40, but those 40 bytes stay in addr, so its contents must not
	   be used after false. */
	iov_iter_revert(i, copied);
	return false;
}
