/* Scatterlists: a byte range lying in pieces of physical memory, as an
 * array of (page, offset, length) entries chained in chunks of at most 128
 * entries. */
#pragma once

#include <korvu/bug.h>
#include <korvu/gfp_types.h>
#include <korvu/mm.h>
#include <korvu/types.h>

/* Packs a page pointer and two marks into one word per entry, so that separately allocated arrays
   can be walked as one list. A table is allocated, its entries are filled through sg_set_page,
   which leaves the marks in place, and for_each_sg or the page iterators then walk it. The DMA
   address and length sit in fields of their own beside the page, offset and length. The code that
   allocates in chunks and the code that frees must agree on the chunk sizes, as the table does not
   record them. */
struct iov_iter;

struct scatterlist {
	/* The page record's address; bit 0 marks a chain entry, bit 1 the
	 * last entry. */
	unsigned long page_link;
	unsigned int offset;
	unsigned int length;
	dma_addr_t dma_address;
	unsigned int dma_length;
	unsigned int dma_flags;
};
/* SGL_PAGE_ENTRIES divides the page size by this: with 4096-byte pages, 32 bytes give 128 entries,
   the same as SG_CHUNK_SIZE. */
static_assert(sizeof(struct scatterlist) == 32);

/* dma_flags: the entry maps a bus address of a peer device. */
#define SG_DMA_BUS_ADDRESS 0x1u

#define SGL_LINK_CHAIN 0x01UL
#define SGL_LINK_END 0x02UL
/* Both marks live in the low two bits, so page records and chained arrays must be aligned to at
   least 4 bytes. */
#define SGL_LINK_MASK (SGL_LINK_CHAIN | SGL_LINK_END)

/* The entries that fill one page: the largest chunk allocated at once. */
#define SGL_PAGE_ENTRIES (PAGE_SIZE / sizeof(struct scatterlist))

/* The two counts can differ after DMA mapping, so a walk over the pages themselves goes by
   orig_nents and a walk over the mapped ranges by nents. */
struct sg_table {
	struct scatterlist *sgl;
	unsigned int nents;      /* in use (after DMA mapping maybe fewer) */
	unsigned int orig_nents; /* data entries allocated */
};

/* Carries the fill position from one append call to the next, so that a later call can go on
   behind prv. */
struct sg_append_table {
	struct sg_table sgt;
	struct scatterlist *prv; /* last entry filled, NULL before the first */
	unsigned int total_nents; /* entries allocated, chain slots included */
};

static inline bool sg_is_chain(const struct scatterlist *sg) { return sg->page_link & SGL_LINK_CHAIN; }
static inline bool sg_is_last(const struct scatterlist *sg) { return sg->page_link & SGL_LINK_END; }
/* Meaningful only where sg_is_chain holds; on a data entry the same bits are a page pointer. */
static inline struct scatterlist *sg_chain_ptr(const struct scatterlist *sg)
{
	return (struct scatterlist *)(sg->page_link & ~SGL_LINK_MASK);
}

/* For data entries: on a chain entry this would return the next array's address as if it were a
   page. */
static inline struct page *sg_page(const struct scatterlist *sg)
{
	return (struct page *)(sg->page_link & ~SGL_LINK_MASK);
}

/* Keeps the entry's chain and end bits. */
static inline void sg_assign_page(struct scatterlist *sg, struct page *page)
{
	unsigned long page_link = sg->page_link & SGL_LINK_MASK;

	/* A page address with a low bit set would turn into a chain or end mark. */
	BUG_ON((unsigned long)page & SGL_LINK_MASK);
	sg->page_link = page_link | (unsigned long)page;
}

/* Leaves the DMA fields as they were, so an entry that is filled again needs a new mapping before
   they are used. */
static inline void sg_set_page(struct scatterlist *sg, struct page *page, unsigned int len, unsigned int offset)
{
	sg_assign_page(sg, page);
	sg->offset = offset;
	sg->length = len;
}

/* Makes a single entry, so buf must lie in memory that virt_to_page can translate and be
   physically contiguous over buflen. An address 0x234 bytes into its page gives offset 0x234. */
static inline void sg_set_buf(struct scatterlist *sg, const void *buf, unsigned int buflen)
{
	sg_set_page(sg, virt_to_page(buf), buflen, (unsigned int)offset_in_page(buf));
}

static inline void __sg_chain(struct scatterlist *chain_sg, struct scatterlist *sgl)
{
	/* A chain entry carries no data. */
	chain_sg->offset = 0;
	chain_sg->length = 0;
	/* Replaces the whole word, so a page stored in this slot is lost. The end mark must be off or
	   a walk would stop here instead of going on into sgl. */
	chain_sg->page_link = ((unsigned long)sgl | SGL_LINK_CHAIN) & ~SGL_LINK_END;
}

/* Gives up the last slot of prv for the link: an array of 128 entries keeps 127 for data.
   prv_nents must be at least 1, since 0 would wrap the index. */
static inline void sg_chain(struct scatterlist *prv, unsigned int prv_nents, struct scatterlist *sgl)
{
	__sg_chain(&prv[prv_nents - 1], sgl);
}

/* Keeps the pointer bits, so it belongs on a data entry; a chain slot marked this way would have
   its link read as a page. */
static inline void sg_mark_end(struct scatterlist *sg)
{
	sg->page_link |= SGL_LINK_END;
	sg->page_link &= ~SGL_LINK_CHAIN;
}

/* Needed before a list grows past its former last entry, where a walk would otherwise stop. */
static inline void sg_unmark_end(struct scatterlist *sg) { sg->page_link &= ~SGL_LINK_END; }

/* With 4096-byte pages, frame 0x1234 and offset 0x80 give 0x1234080. */
static inline phys_addr_t sg_phys(const struct scatterlist *sg)
{
	return PFN_PHYS(page_to_pfn(sg_page(sg))) + sg->offset;
}

static inline void *sg_virt(const struct scatterlist *sg) { return (char *)page_address(sg_page(sg)) + sg->offset; }

/* Expands to the field itself, so mapping code can also assign through it. */
#define sg_dma_address(sg) ((sg)->dma_address)
#define sg_dma_len(sg) ((sg)->dma_length)

/* Advances sg before testing the count, so sg has already moved on when the loop ends, and the
   body must not free the entry it stands on. */
#define for_each_sg(sglist, sg, nr, __i) for (__i = 0, sg = (sglist); __i < (nr); __i++, sg = sg_next(sg))

typedef struct scatterlist *(sg_alloc_fn)(unsigned int nents, gfp_t gfp);
typedef void(sg_free_fn)(struct scatterlist *sgl, unsigned int nents);

/* Walking pages of a list. */
struct sg_page_iter {
	struct scatterlist *sg;
	/* Counted in pages from the entry's first page: 2 means the third page of an entry that spans
	   several. */
	unsigned int sg_pgoffset;
	unsigned int __nents;
	int __pg_advance;
};

/* A type of its own, so that a DMA walk cannot be passed by mistake to the functions that step
   over CPU pages. */
struct sg_dma_page_iter {
	struct sg_page_iter base;
};

#define SGL_ITER_ATOMIC 1
#define SGL_ITER_TO_LIST 2   /* the user writes into the list */
#define SGL_ITER_FROM_LIST 4 /* the user reads from the list */

struct sg_mapping_iter {
	struct page *page;
	void *addr;
	size_t length;
	size_t consumed;
	struct sg_page_iter piter;
	unsigned int __offset;
	unsigned int __remaining;
	unsigned int __flags;
};

static inline struct page *sg_page_iter_page(struct sg_page_iter *piter)
{
	return nth_page(sg_page(piter->sg), piter->sg_pgoffset);
}

extern "C" {
struct scatterlist *sg_next(struct scatterlist *sg);
int sg_nents(struct scatterlist *sg);
int sg_nents_for_len(struct scatterlist *sg, u64 len);
struct scatterlist *sg_last(struct scatterlist *sgl, unsigned int nents);
void sg_init_table(struct scatterlist *sgl, unsigned int nents);
void sg_init_one(struct scatterlist *sg, const void *buf, unsigned int buflen);

int __sg_alloc_table(struct sg_table *table, unsigned int nents, unsigned int max_ents,
		     struct scatterlist *first_chunk, unsigned int nents_first_chunk, gfp_t gfp_mask,
		     sg_alloc_fn *alloc_fn);
/* max_ents and nents_first_chunk must match the values given to __sg_alloc_table, as they tell
   where one chunk ends and the next begins. */
void __sg_free_table(struct sg_table *table, unsigned int max_ents, unsigned int nents_first_chunk,
		     sg_free_fn *free_fn, unsigned int num_ents);
int sg_alloc_table(struct sg_table *table, unsigned int nents, gfp_t gfp_mask);
void sg_free_table(struct sg_table *table);
void sg_free_append_table(struct sg_append_table *table);

int sg_alloc_append_table_from_pages(struct sg_append_table *sgt_append, struct page **pages,
				     unsigned int n_pages, unsigned int offset, unsigned long size,
				     unsigned int max_segment, unsigned int left_pages, gfp_t gfp_mask);
int sg_alloc_table_from_pages_segment(struct sg_table *sgt, struct page **pages, unsigned int n_pages,
				      unsigned int offset, unsigned long size, unsigned int max_segment,
				      gfp_t gfp_mask);
bool pages_are_mergeable(struct page *a, struct page *b);

struct scatterlist *sgl_alloc_order(unsigned long long length, unsigned int order, bool chainable, gfp_t gfp,
				    unsigned int *nent_p);
struct scatterlist *sgl_alloc(unsigned long long length, gfp_t gfp, unsigned int *nent_p);
void sgl_free_n_order(struct scatterlist *sgl, int nents, int order);
void sgl_free_order(struct scatterlist *sgl, int order);
void sgl_free(struct scatterlist *sgl);

void __sg_page_iter_start(struct sg_page_iter *piter, struct scatterlist *sglist, unsigned int nents,
			  unsigned long pgoffset);
bool __sg_page_iter_next(struct sg_page_iter *piter);
bool __sg_page_iter_dma_next(struct sg_dma_page_iter *dma_iter);
void sg_miter_start(struct sg_mapping_iter *miter, struct scatterlist *sgl, unsigned int nents,
		    unsigned int flags);
bool sg_miter_skip(struct sg_mapping_iter *miter, off_t offset);
bool sg_miter_next(struct sg_mapping_iter *miter);
void sg_miter_stop(struct sg_mapping_iter *miter);
size_t sg_copy_buffer(struct scatterlist *sgl, unsigned int nents, void *buf, size_t buflen, off_t skip,
		      bool to_buffer);
size_t sg_copy_from_buffer(struct scatterlist *sgl, unsigned int nents, const void *buf, size_t buflen);
size_t sg_copy_to_buffer(struct scatterlist *sgl, unsigned int nents, void *buf, size_t buflen);
size_t sg_pcopy_from_buffer(struct scatterlist *sgl, unsigned int nents, const void *buf, size_t buflen,
			    off_t skip);
size_t sg_pcopy_to_buffer(struct scatterlist *sgl, unsigned int nents, void *buf, size_t buflen, off_t skip);
size_t sg_zero_buffer(struct scatterlist *sgl, unsigned int nents, size_t buflen, off_t skip);
ssize_t extract_iter_to_sg(struct iov_iter *iter, size_t maxsize, struct sg_table *sgtable, unsigned int sg_max,
			   unsigned int extraction_flags);

/* Pools of chunks for request paths that may not sleep. */
#define SG_CHUNK_SIZE 128
struct scatterlist *sg_pool_alloc(unsigned int nents, gfp_t gfp_mask);
void sg_pool_free(struct scatterlist *sgl, unsigned int nents);
int sg_alloc_table_chained(struct sg_table *table, int nents, struct scatterlist *first_chunk,
			   unsigned nents_first_chunk);
void sg_free_table_chained(struct sg_table *table, unsigned nents_first_chunk);
int sg_pool_init(void);
}

/* The advance runs before each pass, the first included, so the body can call sg_page_iter_page at
   once. */
#define for_each_sg_page(sglist, piter, nents, pgoffset) \
	for (__sg_page_iter_start((piter), (sglist), (nents), (pgoffset)); __sg_page_iter_next(piter);)
