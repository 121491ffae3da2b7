/* Bios: allocation from bio sets, chaining, cloning, adding pages,
 * advancing, trimming and splitting. */
#pragma once

#include <korvu/blk_types.h>
#include <korvu/gfp_types.h>
#include <korvu/list.h>
#include <korvu/mempool.h>
#include <korvu/mm.h>
#include <korvu/mm_types.h>
#include <korvu/spinlock_types.h>
#include <korvu/workqueue.h>

struct folio;
struct page;
struct request_queue;

struct bio_list {
	struct bio *head;
	struct bio *tail;
};

struct bio_alloc_cache {
	struct bio *free_list;
	struct bio *free_list_irq;
	unsigned int nr;
	unsigned int nr_irq;
};

struct bio_set {
	struct kmem_cache *bio_slab;
	unsigned int front_pad;
	struct bio_alloc_cache __percpu *cache;
	mempool_t *bio_pool;
	mempool_t *bvec_pool;
	mempool_t *bio_integrity_pool, *bvec_integrity_pool;
	unsigned int back_pad;
	spinlock_t rescue_lock;
	struct bio_list rescue_list;
	struct work_struct rescue_work;
	struct workqueue_struct *rescue_workqueue;
	struct hlist_node cpuhp_dead;
};

#define BIOSET_NEED_BVECS 1
#define BIOSET_NEED_RESCUER 2
#define BIOSET_PERCPU_CACHE 4

#define BIO_POOL_SIZE 2
/* The most bios one processor's cache keeps. */
#define ALLOC_CACHE_MAX 256
/* The interrupt list is drawn on only when it holds this many. */
#define ALLOC_CACHE_THRESHOLD 16

extern "C" {

extern struct bio_set fs_bio_set;

void bio_init(struct bio *bio, struct block_device *bdev, struct bio_vec *table, unsigned short max_vecs,
	      blk_opf_t opf);
void bio_reset(struct bio *bio, struct block_device *bdev, blk_opf_t opf);
void bio_uninit(struct bio *bio);
struct bio *bio_kmalloc(unsigned short nr_vecs, gfp_t gfp_mask);
struct bio *bio_alloc_bioset(struct block_device *bdev, unsigned short nr_vecs, blk_opf_t opf, gfp_t gfp_mask,
			     struct bio_set *bs);
void bio_put(struct bio *bio);
void bio_endio(struct bio *bio);
void bio_chain(struct bio *bio, struct bio *parent);
void bio_chain_endio(struct bio *bio);
struct bio *bio_alloc_clone(struct block_device *bdev, struct bio *bio_src, gfp_t gfp, struct bio_set *bs);
int bio_init_clone(struct block_device *bdev, struct bio *bio, struct bio *bio_src, gfp_t gfp);
unsigned int bio_add_page(struct bio *bio, struct page *page, unsigned int len, unsigned int off);
void __bio_add_page(struct bio *bio, struct page *page, unsigned int len, unsigned int off);
bool bio_add_folio(struct bio *bio, struct folio *folio, size_t len, size_t off);
void bio_add_folio_nofail(struct bio *bio, struct folio *folio, size_t len, size_t off);
void bio_add_virt_nofail(struct bio *bio, void *vaddr, unsigned int len);
/* Adding pages to a bio built for one queue's limits. */
int bio_add_hw_page(struct request_queue *q, struct bio *bio, struct page *page, unsigned int len, unsigned int offset,
		    unsigned int max_sectors, bool *same_page);
int bio_add_hw_folio(struct request_queue *q, struct bio *bio, struct folio *folio, size_t len, size_t offset,
		     unsigned int max_sectors, bool *same_page);
int bio_add_pc_page(struct request_queue *q, struct bio *bio, struct page *page, unsigned int len, unsigned int offset);
void __bio_advance(struct bio *bio, unsigned int bytes);
void bio_trim(struct bio *bio, sector_t offset, sector_t size);
struct bio *bio_split(struct bio *bio, int sectors, gfp_t gfp, struct bio_set *bs);
int bioset_init(struct bio_set *bs, unsigned int pool_size, unsigned int front_pad, int flags);
void bioset_exit(struct bio_set *bs);
int biovec_init_pool(mempool_t **pool, int pool_entry);
struct bio_vec *bvec_alloc(mempool_t *pool, unsigned short *nr_vecs, gfp_t gfp_mask);
void bvec_free(mempool_t *pool, struct bio_vec *bv, unsigned short nr_vecs);
bool bvec_try_merge_page(struct bio_vec *bv, struct page *page, unsigned int len, unsigned int offset,
			 bool *same_page);
int bio_cpu_dead(unsigned int cpu, struct hlist_node *node);
void bio_alloc_rescue(struct work_struct *work);
/* Creates the vector-table caches and fs_bio_set. */
int init_bio(void);
void punt_bios_to_rescuer(struct bio_set *bs);
bool bvec_try_merge_hw_page(struct request_queue *q, struct bio_vec *bv, struct page *page, unsigned int len,
			    unsigned int offset, bool *same_page);
int bio_add_zone_append_page(struct bio *bio, struct page *page, unsigned int len, unsigned int offset);
struct bio *bio_chain_and_submit(struct bio *prev, struct bio *newb);
void bio_await_chain(struct bio *bio);
struct iov_iter;
int bio_iov_iter_get_pages(struct bio *bio, struct iov_iter *iter);
void bio_iov_bvec_set(struct bio *bio, const struct iov_iter *iter);
void __bio_release_pages(struct bio *bio, bool mark_dirty);
void bio_set_pages_dirty(struct bio *bio);
void bio_check_pages_dirty(struct bio *bio);
void bio_dirty_fn(struct work_struct *work);
void bio_free_pages(struct bio *bio);
void bio_copy_data_iter(struct bio *dst, struct bvec_iter *dst_iter, struct bio *src, struct bvec_iter *src_iter);
void bio_copy_data(struct bio *dst, struct bio *src);
void guard_bio_eod(struct bio *bio);
void zero_fill_bio_iter(struct bio *bio, struct bvec_iter iter);
struct bio *blk_next_bio(struct bio *bio, struct block_device *bdev, unsigned int nr_pages, blk_opf_t opf,
			 gfp_t gfp);

} // extern "C"

static inline bool bio_flagged(const struct bio *bio, unsigned int bit) { return bio->bi_flags & (1u << bit); }
static inline void bio_set_flag(struct bio *bio, unsigned int bit) { bio->bi_flags |= 1u << bit; }
static inline void bio_clear_flag(struct bio *bio, unsigned int bit) { bio->bi_flags &= ~(1u << bit); }

static inline unsigned int bio_sectors(const struct bio *bio) { return bio->bi_iter.bi_size >> 9; }
static inline sector_t bio_end_sector(const struct bio *bio) { return bio->bi_iter.bi_sector + bio_sectors(bio); }

/* Operations that move no data through the vector table. */
static inline bool bio_no_advance_iter(const struct bio *bio)
{
	enum req_op op = bio_op(bio);
	return op == REQ_OP_DISCARD || op == REQ_OP_SECURE_ERASE || op == REQ_OP_WRITE_ZEROES;
}

static inline bool op_is_zone_mgmt(enum req_op op)
{
	return op == REQ_OP_ZONE_OPEN || op == REQ_OP_ZONE_CLOSE || op == REQ_OP_ZONE_FINISH ||
	       op == REQ_OP_ZONE_RESET || op == REQ_OP_ZONE_RESET_ALL;
}

static inline bool bio_has_data(const struct bio *bio)
{
	return bio && bio->bi_iter.bi_size && bio_op(bio) != REQ_OP_DISCARD && bio_op(bio) != REQ_OP_SECURE_ERASE &&
	       bio_op(bio) != REQ_OP_WRITE_ZEROES;
}

static inline void bio_advance(struct bio *bio, unsigned int bytes)
{
	if (bytes == bio->bi_iter.bi_size) {
		bio->bi_iter.bi_sector += bytes >> 9;
		bio->bi_iter.bi_size = 0;
		return;
	}
	__bio_advance(bio, bytes);
}

static inline void bio_advance_iter(const struct bio *bio, struct bvec_iter *iter, unsigned int bytes)
{
	iter->bi_sector += bytes >> 9;
	if (bio_no_advance_iter(bio))
		iter->bi_size -= bytes;
	else
		bvec_iter_advance(bio->bi_io_vec, iter, bytes);
}

static inline void bio_get(struct bio *bio)
{
	bio->bi_flags |= 1u << BIO_REFFED;
	atomic_inc(&bio->__bi_cnt);
}

static inline void bio_inc_remaining(struct bio *bio)
{
	bio_set_flag(bio, BIO_CHAIN);
	atomic_inc(&bio->__bi_remaining);
}

static inline void bio_io_error(struct bio *bio)
{
	bio->bi_status = BLK_STS_IOERR;
	bio_endio(bio);
}

static inline struct bio *bio_alloc(struct block_device *bdev, unsigned short nr_vecs, blk_opf_t opf, gfp_t gfp)
{
	return bio_alloc_bioset(bdev, nr_vecs, opf, gfp, &fs_bio_set);
}

/* The fragment at the iterator, whole as the table holds it (it may
 * span several pages of one folio). */
static inline struct bio_vec mp_bvec_iter_bvec(const struct bio_vec *bvec, struct bvec_iter iter)
{
	const struct bio_vec *bv = &bvec[iter.bi_idx];
	unsigned int len = bv->bv_len - iter.bi_bvec_done;
	if (len > iter.bi_size)
		len = iter.bi_size;
	struct bio_vec r = {bv->bv_page, len, bv->bv_offset + iter.bi_bvec_done};
	return r;
}

/* The same fragment cut to the page it starts in. */
static inline struct bio_vec bvec_iter_bvec(const struct bio_vec *bvec, struct bvec_iter iter)
{
	struct bio_vec r = mp_bvec_iter_bvec(bvec, iter);
	r.bv_page += r.bv_offset >> PAGE_SHIFT;
	r.bv_offset &= PAGE_SIZE - 1;
	if (r.bv_len > PAGE_SIZE - r.bv_offset)
		r.bv_len = (unsigned int)(PAGE_SIZE - r.bv_offset);
	return r;
}

#define for_each_bvec(bvl, bio_vec, iter, start)                                                          \
	for (iter = (start); (iter).bi_size && ((bvl = bvec_iter_bvec((bio_vec), (iter))), 1);           \
	     bvec_iter_advance((bio_vec), &(iter), (bvl).bv_len))

/* Single-page fragments from the iterator on, then the whole fragments. */
#define __bio_for_each_segment(bvl, bio, iter, start)                                                        \
	for (iter = (start); (iter).bi_size && ((bvl = bvec_iter_bvec((bio)->bi_io_vec, (iter))), 1);       \
	     bio_advance_iter((bio), &(iter), (bvl).bv_len))
#define bio_for_each_segment(bvl, bio, iter) __bio_for_each_segment(bvl, bio, iter, (bio)->bi_iter)
#define __bio_for_each_bvec(bvl, bio, iter, start)                                                           \
	for (iter = (start); (iter).bi_size && ((bvl = mp_bvec_iter_bvec((bio)->bi_io_vec, (iter))), 1);    \
	     bio_advance_iter((bio), &(iter), (bvl).bv_len))
#define bio_for_each_bvec(bvl, bio, iter) __bio_for_each_bvec(bvl, bio, iter, (bio)->bi_iter)

static inline void bio_list_init(struct bio_list *bl) { bl->head = bl->tail = nullptr; }
static inline bool bio_list_empty(const struct bio_list *bl) { return bl->head == nullptr; }
static inline void bio_list_add(struct bio_list *bl, struct bio *bio)
{
	bio->bi_next = nullptr;
	if (bl->tail)
		bl->tail->bi_next = bio;
	else
		bl->head = bio;
	bl->tail = bio;
}
static inline void bio_list_merge(struct bio_list *bl, struct bio_list *bl2)
{
	if (!bl2->head)
		return;
	if (bl->tail)
		bl->tail->bi_next = bl2->head;
	else
		bl->head = bl2->head;
	bl->tail = bl2->tail;
}

static inline struct bio *bio_list_pop(struct bio_list *bl)
{
	struct bio *bio = bl->head;
	if (bio) {
		bl->head = bio->bi_next;
		if (!bl->head)
			bl->tail = nullptr;
		bio->bi_next = nullptr;
	}
	return bio;
}

static inline void bio_release_pages(struct bio *bio, bool mark_dirty)
{
	if (bio_flagged(bio, BIO_PAGE_PINNED))
		__bio_release_pages(bio, mark_dirty);
}

/* Calls fn(folio, offset in folio, length) for each folio piece of the
 * bio's data; one segment may span folios that lie side by side. */
template <typename F> static inline void bio_for_each_folio_segment(struct bio *bio, F fn)
{
	for (unsigned short i = 0; i < bio->bi_vcnt; i++) {
		const struct bio_vec *bv = &bio->bi_io_vec[i];
		size_t done = 0;
		while (done < bv->bv_len) {
			size_t off = bv->bv_offset + done;
			struct page *page = nth_page(bv->bv_page, off >> PAGE_SHIFT);
			struct folio *folio = page_folio(page);
			size_t foff = ((size_t)(page - &folio->page) << PAGE_SHIFT) + (off & (PAGE_SIZE - 1));
			size_t len = bv->bv_len - done;
			if (len > folio_size(folio) - foff)
				len = folio_size(folio) - foff;
			fn(folio, foff, len);
			done += len;
		}
	}
}
