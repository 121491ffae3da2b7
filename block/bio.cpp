/* Bios and bio sets.
 *
 * A pooled bio lives front_pad bytes into an object of its set's cache,
 * with room for four inline vectors behind it when the set carries
 * vectors; larger tables come from four size classes. Sets of one object
 * size share a cache, registered by size in bio_slabs under bio_slab_lock.
 * Each processor may keep recycled small bios of a set in two lists: one
 * filled from task context, one from hard interrupts (interrupts are off
 * there already), so neither needs a lock; the interrupt list moves over
 * with interrupts off when the task list is empty.
 *
 * Completion of a chain is a loop, never a recursion: a child's end
 * passes its status up and continues with the parent. */
#include <korvu/bio-integrity.h>
#include <korvu/bio.h>
#include <korvu/completion.h>
#include <korvu/blk-cgroup.h>
#include <korvu/blkdev.h>
#include <korvu/bug.h>
#include <korvu/compiler.h>
#include <korvu/cpuhotplug.h>
#include <korvu/cpumask.h>
#include <korvu/errno.h>
#include <korvu/guard.h>
#include <korvu/init.h>
#include <korvu/irqflags.h>
#include <korvu/mm.h>
#include <korvu/mutex.h>
#include <korvu/percpu.h>
#include <korvu/preempt.h>
#include <korvu/printk.h>
#include <korvu/sched.h>
#include <korvu/slab.h>
#include <korvu/sprintf.h>
#include <korvu/string.h>
#include <korvu/xarray.h>
#include <trace/events/block.h>

#include "blk.h"

namespace {

// Creates bio sets, hands out and takes back their bios, fills them with pages, clones, splits and
// completes them. init_bio builds the vector caches and then fs_bio_set through bioset_init;
// bio_alloc_bioset draws from a per-processor list or from the set's mempools, and bio_put returns
// a bio to one or the other. The release path relies on bi_pool, bi_max_vecs and REQ_ALLOC_CACHE
// in the bio itself, so these must stay true to how it was allocated. Chained bios are counted in
// __bi_remaining, and bio_endio completes a parent when that count runs out.
struct biovec_slab {
	int nr_vecs;
	const char *name;
	struct kmem_cache *slab;
};

// Must stay sorted by size with BIO_MAX_VECS last: biovec_slab takes the first class that fits,
// and bvec_free finds a table's cache by the same search.
struct biovec_slab bvec_slabs[] = {
	{16, "biovec-16", nullptr},
	{64, "biovec-64", nullptr},
	{128, "biovec-128", nullptr},
	{(int)BIO_MAX_VECS, "biovec-max", nullptr},
};

// slab_ref counts the sets using this object size; the last bio_put_slab destroys the cache and
// the entry.
struct bio_slab {
	struct kmem_cache *slab;
	unsigned int slab_ref;
	unsigned int slab_size;
	char name[12];
};

DEFINE_MUTEX(bio_slab_lock);
DEFINE_XARRAY(bio_slabs);

struct biovec_slab *biovec_slab(unsigned short nr_vecs)
{
	for (struct biovec_slab &s : bvec_slabs)
		if (nr_vecs <= s.nr_vecs)
			return &s;
	return nullptr;
}

// This sum is the key into bio_slabs, so front_pad and back_pad must not change between
// bioset_init and bioset_exit, or bio_put_slab would miss the entry.
unsigned int bs_bio_slab_size(const struct bio_set *bs) { return bs->front_pad + sizeof(struct bio) + bs->back_pad; }

struct kmem_cache *bio_find_or_create_slab(struct bio_set *bs)
{
	unsigned int size = bs_bio_slab_size(bs);
	// Held over both lookup and creation, so that two sets with the same new size cannot each
	// create a cache.
	Guard<struct mutex> g(&bio_slab_lock);
	struct bio_slab *bslab = static_cast<struct bio_slab *>(xa_load(&bio_slabs, size));
	if (bslab) {
		bslab->slab_ref++;
		return bslab->slab;
	}
	bslab = static_cast<struct bio_slab *>(kzalloc(sizeof(*bslab), GFP_KERNEL));
	if (!bslab)
		return nullptr;
	snprintf(bslab->name, sizeof(bslab->name), "bio-%u", size);
	bslab->slab = kmem_cache_create(bslab->name, size, 8, SLAB_HWCACHE_ALIGN | SLAB_TYPESAFE_BY_RCU, nullptr);
	if (!bslab->slab)
		goto fail;
	bslab->slab_ref = 1;
	bslab->slab_size = size;
	if (xa_is_err(xa_store(&bio_slabs, size, bslab, GFP_KERNEL)))
		goto fail_destroy;
	return bslab->slab;
fail_destroy:
	kmem_cache_destroy(bslab->slab);
fail:
	kfree(bslab);
	return nullptr;
}

void bio_put_slab(struct bio_set *bs)
{
	unsigned int size = bs_bio_slab_size(bs);
	Guard<struct mutex> g(&bio_slab_lock);
	struct bio_slab *bslab = static_cast<struct bio_slab *>(xa_load(&bio_slabs, size));
	if (WARN(!bslab, KERN_ERR "bio: unable to find slab!\n"))
		return;
	WARN_ON_ONCE(bslab->slab != bs->bio_slab);
	if (WARN_ON(!bslab->slab_ref))
		return;
	if (--bslab->slab_ref)
		return;
	xa_erase(&bio_slabs, size);
	kmem_cache_destroy(bslab->slab);
	kfree(bslab);
}

// The mempool must get back the pointer it gave out, which lies front_pad bytes before the bio.
void *bio_to_object(struct bio *bio) { return reinterpret_cast<char *>(bio) - bio->bi_pool->front_pad; }

void bio_free(struct bio *bio)
{
	struct bio_set *bs = bio->bi_pool;
	if (WARN_ON_ONCE(!bs))
		return;
	bio_uninit(bio);
	// The table goes first: its address and size are read from the bio, whose memory belongs to
	// the pool after the next call.
	bvec_free(bs->bvec_pool, bio->bi_io_vec, bio->bi_max_vecs);
	mempool_free(bio_to_object(bio), bs->bio_pool);
}

/* Caller has pre-emption off; the list is this processor's. */
void bio_alloc_irq_cache_splice(struct bio_alloc_cache *cache)
{
	// Bios still on the task list would be overwritten and lost.
	if (WARN_ON_ONCE(cache->free_list))
		return;
	unsigned long flags;
	// A hard interrupt on this processor pushes onto the same list; one arriving between the copy
	// and the clearing would lose its bio.
	local_irq_save(flags);
	cache->free_list = cache->free_list_irq;
	cache->free_list_irq = nullptr;
	cache->nr += cache->nr_irq;
	cache->nr_irq = 0;
	local_irq_restore(flags);
}

struct bio *bio_alloc_percpu_cache(struct block_device *bdev, unsigned short nr_vecs, blk_opf_t opf, gfp_t gfp,
				   struct bio_set *bs)
{
	preempt_disable();
	struct bio_alloc_cache *cache = this_cpu_ptr(bs->cache);
	// Fewer than ALLOC_CACHE_THRESHOLD bios on the interrupt list stay there, which spares
	// switching interrupts off for a small gain; the caller then goes to the mempool.
	if (!cache->free_list && cache->nr_irq >= ALLOC_CACHE_THRESHOLD)
		bio_alloc_irq_cache_splice(cache);
	struct bio *bio = cache->free_list;
	if (!bio) {
		preempt_enable();
		return nullptr;
	}
	cache->free_list = bio->bi_next;
	cache->nr--;
	preempt_enable();
	bio_init(bio, bdev, nr_vecs ? bio->bi_inline_vecs : nullptr, nr_vecs, opf);
	// Set after bio_init, which clears bi_pool; without it bio_free would refuse the bio.
	bio->bi_pool = bs;
	return bio;
}

// Empties both lists, moving the interrupt list over once the task list is used up. Nobody else
// may touch the cache meanwhile: its processor is dead or the set is being torn down.
void bio_alloc_cache_prune(struct bio_alloc_cache *cache)
{
	for (;;) {
		struct bio *bio;
		while ((bio = cache->free_list)) {
			cache->free_list = bio->bi_next;
			cache->nr--;
			bio_free(bio);
		}
		if (!cache->free_list_irq)
			return;
		bio_alloc_irq_cache_splice(cache);
	}
}

void bio_put_percpu_cache(struct bio *bio)
{
	preempt_disable();
	struct bio_alloc_cache *cache = this_cpu_ptr(bio->bi_pool->cache);
	// Both lists count towards the limit. The test comes before the addition, so together they can
	// reach ALLOC_CACHE_MAX + 1.
	if (cache->nr + cache->nr_irq > ALLOC_CACHE_MAX) {
		preempt_enable();
		bio_free(bio);
		return;
	}
	if (in_task()) {
		bio_uninit(bio);
		bio->bi_bdev = nullptr;
		bio->bi_next = cache->free_list;
		cache->free_list = bio;
		cache->nr++;
	} else if (in_hardirq() && !in_nmi()) {
		bio_uninit(bio);
		bio->bi_next = cache->free_list_irq;
		cache->free_list_irq = bio;
		cache->nr_irq++;
	} else {
		// A soft interrupt could break into a task that is changing free_list with only
		// pre-emption off, and an NMI into either list, so such bios go straight to the mempool.
		preempt_enable();
		bio_free(bio);
		return;
	}
	preempt_enable();
}

// Copies position and attributes but not the vector table, which the callers set. On failure the
// caller must undo the bio, as the group association may already be made.
int __bio_clone(struct bio *bio, struct bio *bio_src, gfp_t gfp)
{
	bio_set_flag(bio, BIO_CLONED);
	// The flag speaks of the source's device, so it carries over only to a clone on the same one.
	if (bio->bi_bdev == bio_src->bi_bdev && bio_flagged(bio_src, BIO_REMAPPED))
		bio_set_flag(bio, BIO_REMAPPED);
	bio->bi_ioprio = bio_src->bi_ioprio;
	bio->bi_write_hint = bio_src->bi_write_hint;
	bio->bi_iter = bio_src->bi_iter;
	if (bio->bi_bdev)
		bio_clone_blkg_association(bio, bio_src);
	if ((bio_src->bi_opf & REQ_INTEGRITY) && bio_src->bi_integrity && bio_integrity_clone(bio, bio_src, gfp) < 0)
		return -ENOMEM;
	return 0;
}

bool pages_contiguous(const struct bio_vec *bv, struct page *page, unsigned int off)
{
	// Compared by physical address: a vector in the page at 0x5000 with offset 0 and length 512
	// ends at 0x51ff, so data at offset 512 of that page follows on directly.
	phys_addr_t vec_end = page_to_phys(bv->bv_page) + bv->bv_offset + bv->bv_len - 1;
	phys_addr_t page_addr = page_to_phys(page);
	return vec_end + 1 == page_addr + off;
}

} // namespace

extern "C" {

struct bio_set fs_bio_set;

void bio_uninit(struct bio *bio)
{
	if (bio->bi_blkg) {
		blkg_put(bio->bi_blkg);
		// Cleared because this function can run twice on one bio, first when it enters a
		// per-processor list and again in bio_free when that list is pruned; the reference must be
		// dropped once.
		bio->bi_blkg = nullptr;
	}
	if ((bio->bi_opf & REQ_INTEGRITY) && bio->bi_integrity)
		bio_integrity_free(bio);
}

// Overwrites the bio without looking at it, so one that was in use needs bio_uninit first, or its
// group reference leaks. Both counts start at 1: one completion outstanding, one holder.
void bio_init(struct bio *bio, struct block_device *bdev, struct bio_vec *table, unsigned short max_vecs,
	      blk_opf_t opf)
{
	memset(bio, 0, sizeof(*bio));
	bio->bi_bdev = bdev;
	bio->bi_opf = opf;
	if (bdev)
		bio_associate_blkg(bio);
	atomic_set(&bio->__bi_remaining, 1);
	atomic_set(&bio->__bi_cnt, 1);
	bio->bi_cookie = ~0u;
	bio->bi_max_vecs = max_vecs;
	bio->bi_io_vec = table;
	bio->bi_pool = nullptr;
}

void bio_reset(struct bio *bio, struct block_device *bdev, blk_opf_t opf)
{
	// Must precede the memset, which wipes the pointers it works from. Holder count, vector table
	// and set are not stored again below, unlike in bio_init, so they have to lie beyond
	// BIO_RESET_BYTES.
	bio_uninit(bio);
	memset(bio, 0, BIO_RESET_BYTES);
	atomic_set(&bio->__bi_remaining, 1);
	bio->bi_bdev = bdev;
	if (bdev)
		bio_associate_blkg(bio);
	bio->bi_opf = opf;
}

// Returns raw memory with room for nr_vecs vectors behind the bio. The caller runs bio_init and
// later frees the memory itself, since bio_free refuses a bio without a set.
struct bio *bio_kmalloc(unsigned short nr_vecs, gfp_t gfp_mask)
{
	if (nr_vecs > 1024)
		return nullptr;
	return static_cast<struct bio *>(kmalloc(sizeof(struct bio) + nr_vecs * sizeof(struct bio_vec), gfp_mask));
}

// Rounds *nr_vecs up to the class size and hands it back, because bvec_free picks the cache by
// that number: a request for 20 becomes 64. If the class cache fails and the caller may sleep, the
// mempool supplies a table of BIO_MAX_VECS and *nr_vecs says so.
struct bio_vec *bvec_alloc(mempool_t *pool, unsigned short *nr_vecs, gfp_t gfp_mask)
{
	struct biovec_slab *bvs = biovec_slab(*nr_vecs);
	if (WARN_ON_ONCE(!bvs))
		return nullptr;
	*nr_vecs = bvs->nr_vecs;
	if (bvs->nr_vecs < (int)BIO_MAX_VECS) {
		// A quick try without reclaim, warnings or emergency reserves; for callers that may wait,
		// the mempool stands behind it.
		gfp_t flags = (gfp_mask & ~(__GFP_DIRECT_RECLAIM | __GFP_IO)) | __GFP_NOMEMALLOC | __GFP_NORETRY |
			      __GFP_NOWARN;
		void *bv = kmem_cache_alloc(bvs->slab, flags);
		if (bv || !(gfp_mask & __GFP_DIRECT_RECLAIM))
			return static_cast<struct bio_vec *>(bv);
		*nr_vecs = BIO_MAX_VECS;
	}
	return static_cast<struct bio_vec *>(mempool_alloc_noprof(pool, gfp_mask));
}

void bvec_free(mempool_t *pool, struct bio_vec *bv, unsigned short nr_vecs)
{
	// Inline vectors are part of the bio's own object, and a clone comes with 0 because its table
	// belongs to the source.
	if (nr_vecs <= BIO_INLINE_VECS)
		return;
	if (nr_vecs == BIO_MAX_VECS)
		mempool_free(bv, pool);
	else
		kmem_cache_free(biovec_slab(nr_vecs)->slab, bv);
}

// Returns null for vectors from a set without a vector pool, or when memory fails. The vector
// count may be raised: 3 becomes BIO_INLINE_VECS in the mempool path, and 20 becomes 64, or
// BIO_MAX_VECS if the mempool had to help.
struct bio *bio_alloc_bioset(struct block_device *bdev, unsigned short nr_vecs, blk_opf_t opf, gfp_t gfp_mask,
			     struct bio_set *bs)
{
	if (WARN_ON_ONCE(!bs->bvec_pool && nr_vecs > 0))
		return nullptr;
	if (opf & REQ_ALLOC_CACHE) {
		if (bs->cache && nr_vecs <= BIO_INLINE_VECS) {
			struct bio *bio = bio_alloc_percpu_cache(bdev, nr_vecs, opf, gfp_mask, bs);
			if (bio)
				return bio;
		} else {
			// With the flag left on, bio_put could place a bio with a separate table on a
			// per-processor list; the next user would switch it to inline vectors and the table
			// would be lost.
			opf &= ~REQ_ALLOC_CACHE;
		}
	}
	/* Bios this task has queued but not yet submitted may be the very
	 * ones that would give the pool back its objects: try without
	 * sleeping first, and hand them to the set's rescuer before waiting. */
	gfp_t saved_gfp = gfp_mask;
	if (current->bio_list &&
	    (!bio_list_empty(&current->bio_list[0]) || !bio_list_empty(&current->bio_list[1])) &&
	    bs->rescue_workqueue)
		gfp_mask &= ~__GFP_DIRECT_RECLAIM;
	void *p = mempool_alloc_noprof(bs->bio_pool, gfp_mask);
	if (!p && gfp_mask != saved_gfp) {
		punt_bios_to_rescuer(bs);
		gfp_mask = saved_gfp;
		p = mempool_alloc_noprof(bs->bio_pool, gfp_mask);
	}
	if (!p)
		return nullptr;
	// While the reserve is short, this bio must return to the mempool when freed, where waiters
	// can get it, instead of resting on one processor's list.
	if (bs->bio_pool->curr_nr < bs->bio_pool->min_nr)
		opf &= ~REQ_ALLOC_CACHE;
	struct bio *bio = reinterpret_cast<struct bio *>(static_cast<char *>(p) + bs->front_pad);
	struct bio_vec *bvl = nullptr;
	if (nr_vecs > BIO_INLINE_VECS) {
		bvl = bvec_alloc(bs->bvec_pool, &nr_vecs, gfp_mask);
		if (!bvl && gfp_mask != saved_gfp) {
			punt_bios_to_rescuer(bs);
			gfp_mask = saved_gfp;
			// The first try may have raised nr_vecs to its class size already; the second lands in
			// the same class.
			bvl = bvec_alloc(bs->bvec_pool, &nr_vecs, gfp_mask);
		}
		if (!bvl) {
			mempool_free(p, bs->bio_pool);
			return nullptr;
		}
	} else if (nr_vecs) {
		bvl = bio->bi_inline_vecs;
		nr_vecs = BIO_INLINE_VECS;
	}
	bio_init(bio, bdev, bvl, nr_vecs, opf);
	bio->bi_pool = bs;
	return bio;
}

// __bi_cnt matters only once BIO_REFFED is set; without that flag the first put releases the bio.
void bio_put(struct bio *bio)
{
	if (unlikely(bio_flagged(bio, BIO_REFFED))) {
		BUG_ON(!atomic_read(&bio->__bi_cnt));
		if (!atomic_dec_and_test(&bio->__bi_cnt))
			return;
	}
	if ((bio->bi_opf & REQ_ALLOC_CACHE) && bio->bi_pool && bio->bi_pool->cache)
		bio_put_percpu_cache(bio);
	else
		bio_free(bio);
}

// The count starts at 1 for the bio itself and grows by one per chained child. With two children
// it is 3, so two calls return false and the third returns true, whichever party comes last.
static bool bio_remaining_done(struct bio *bio)
{
	if (!bio_flagged(bio, BIO_CHAIN))
		return true;
	BUG_ON(atomic_read(&bio->__bi_remaining) <= 0);
	if (atomic_dec_and_test(&bio->__bi_remaining)) {
		// With the flag gone, a later bio_endio on the same bio passes straight through instead of
		// tripping the BUG_ON above.
		bio_clear_flag(bio, BIO_CHAIN);
		return true;
	}
	return false;
}

static struct bio *__bio_chain_endio(struct bio *bio)
{
	struct bio *parent = static_cast<struct bio *>(bio->bi_private);
	// The first error to arrive stays; later ones do not replace it. The parent was read
	// beforehand because bio_put may free the child.
	if (bio->bi_status && !parent->bi_status)
		parent->bi_status = bio->bi_status;
	bio_put(bio);
	return parent;
}

// bio_endio knows this function by its address and does not call it for a chained bio; a direct
// call enters the same loop at the parent.
void bio_chain_endio(struct bio *bio) { bio_endio(__bio_chain_endio(bio)); }

void bio_endio(struct bio *bio)
{
	for (;;) {
		if (!bio_remaining_done(bio))
			return;
		if ((bio->bi_opf & REQ_INTEGRITY) && bio->bi_integrity && !__bio_integrity_endio(bio))
			return;
		/* A zoned write's plug lets the next write of its zone go; a zone
		 * operation moves the plugs' write pointers. */
		if (bio->bi_bdev && bio_flagged(bio, BIO_ZONE_WRITE_PLUGGING))
			blk_zone_write_plug_bio_endio(bio);
		else if (bio->bi_bdev && op_is_zone_mgmt(bio_op(bio)))
			blk_zone_mgmt_bio_endio(bio);
		/* A bio the queue's policies saw tells them it is done. */
		if (bio->bi_bdev && (bio_flagged(bio, BIO_QOS_THROTTLED) || bio_flagged(bio, BIO_QOS_MERGED))) {
			struct request_queue *q = bdev_get_queue(bio->bi_bdev);

			if (q->rq_qos)
				__rq_qos_done_bio(q->rq_qos, bio);
		}
		if (bio->bi_bdev && bio_flagged(bio, BIO_TRACE_COMPLETION)) {
			trace_block_bio_complete(bdev_get_queue(bio->bi_bdev), bio);
			// Cleared so that a bio ended again does not report its completion twice.
			bio_clear_flag(bio, BIO_TRACE_COMPLETION);
		}
		if (bio->bi_end_io == bio_chain_endio) {
			// The child may be gone after this. The parent's own count, tested at the top of the
			// loop, decides whether it ends now.
			bio = __bio_chain_endio(bio);
			continue;
		}
		/* The group is done with once its hooks have run. */
		if (bio->bi_blkg) {
			blkg_put(bio->bi_blkg);
			bio->bi_blkg = nullptr;
		}
		// The handler may free the bio, so nothing may touch it afterwards.
		if (bio->bi_end_io)
			bio->bi_end_io(bio);
		return;
	}
}

// Call it before bio is submitted and while parent is still unfinished. The parent's end then
// waits for bio, and an error of bio shows up in the parent's status.
void bio_chain(struct bio *bio, struct bio *parent)
{
	BUG_ON(bio->bi_private || bio->bi_end_io);
	bio->bi_private = parent;
	bio->bi_end_io = bio_chain_endio;
	bio_inc_remaining(parent);
}

// The clone borrows the source's vector table, so the table must outlive it. Asking for 0 vectors
// leaves bi_max_vecs at 0, which keeps bvec_free away from the borrowed table.
struct bio *bio_alloc_clone(struct block_device *bdev, struct bio *bio_src, gfp_t gfp, struct bio_set *bs)
{
	struct bio *bio = bio_alloc_bioset(bdev, 0, bio_src->bi_opf, gfp, bs);
	if (!bio)
		return nullptr;
	if (__bio_clone(bio, bio_src, gfp) < 0) {
		bio_put(bio);
		return nullptr;
	}
	bio->bi_io_vec = bio_src->bi_io_vec;
	return bio;
}

// For a bio in memory the caller owns: bi_pool stays null, so it is given up with bio_uninit and
// not with bio_put.
int bio_init_clone(struct block_device *bdev, struct bio *bio, struct bio *bio_src, gfp_t gfp)
{
	bio_init(bio, bdev, bio_src->bi_io_vec, 0, bio_src->bi_opf);
	if (__bio_clone(bio, bio_src, gfp) < 0) {
		bio_uninit(bio);
		return -ENOMEM;
	}
	return 0;
}

bool bvec_try_merge_page(struct bio_vec *bv, struct page *page, unsigned int len, unsigned int offset,
			 bool *same_page)
{
	if (!pages_contiguous(bv, page, offset))
		return false;
	// Device memory of different owners must not end up in one vector.
	if (!zone_device_pages_have_same_pgmap(bv->bv_page, page))
		return false;
	phys_addr_t vec_end = page_to_phys(bv->bv_page) + bv->bv_offset + bv->bv_len - 1;
	*same_page = (vec_end & PAGE_MASK) == ((page_to_phys(page) + offset) & PAGE_MASK);
	// Physically adjacent pages can still have unrelated page structs, yet users step through a
	// vector by page pointer. With 4096-byte pages, a vector of offset 0 and length 4096 has
	// end_page equal to bv_page, so the new data must start at bv_page + 1. Within one page the
	// question does not arise.
	if (!*same_page) {
		struct page *end_page = bv->bv_page + ((bv->bv_offset + bv->bv_len - 1) >> PAGE_SHIFT);
		if (end_page + 1 != page + (offset >> PAGE_SHIFT))
			return false;
	}
	bv->bv_len += len;
	return true;
}

// Warns but does not refuse: the caller must know that a vector slot is free, or the write lands
// past the table.
void __bio_add_page(struct bio *bio, struct page *page, unsigned int len, unsigned int off)
{
	WARN_ON_ONCE(bio_flagged(bio, BIO_CLONED));
	WARN_ON_ONCE(bio->bi_vcnt >= bio->bi_max_vecs);
	bvec_set_page(&bio->bi_io_vec[bio->bi_vcnt], page, len, off);
	bio->bi_iter.bi_size += len;
	bio->bi_vcnt++;
}

// Takes all of len or nothing. Merging is tried before the slot check, so a bio with a full table
// can still grow its last vector.
unsigned int bio_add_page(struct bio *bio, struct page *page, unsigned int len, unsigned int offset)
{
	bool same_page = false;

	if (WARN_ON_ONCE(bio_flagged(bio, BIO_CLONED)))
		return 0;
	// Written as a subtraction because bi_size + len could wrap around.
	if (bio->bi_iter.bi_size > UINT_MAX - len)
		return 0;
	if (bio->bi_vcnt > 0 && bvec_try_merge_page(&bio->bi_io_vec[bio->bi_vcnt - 1], page, len, offset, &same_page)) {
		bio->bi_iter.bi_size += len;
		return len;
	}
	if (bio->bi_vcnt >= bio->bi_max_vecs)
		return 0;
	__bio_add_page(bio, page, len, offset);
	return len;
}

bool bvec_try_merge_hw_page(struct request_queue *q, struct bio_vec *bv, struct page *page, unsigned int len,
			    unsigned int offset, bool *same_page)
{
	// Start and end must agree in the bits above the mask. With mask 0xffff, a vector from 0x1e000
	// may grow to 0x1ffff, but not to 0x20fff, since 0x1ffff and 0x2ffff differ.
	unsigned long mask = queue_segment_boundary(q);
	phys_addr_t addr1 = page_to_phys(bv->bv_page) + bv->bv_offset;
	phys_addr_t addr2 = page_to_phys(page) + offset + len - 1;
	/* The merged fragment must stay one segment. */
	if ((addr1 | mask) != (addr2 | mask))
		return false;
	if (bv->bv_len + len > queue_max_segment_size(q))
		return false;
	return bvec_try_merge_page(bv, page, len, offset, same_page);
}

int bio_add_zone_append_page(struct bio *bio, struct page *page, unsigned int len, unsigned int offset)
{
	struct request_queue *q = bdev_get_queue(bio->bi_bdev);
	bool same_page = false;
	if (WARN_ON_ONCE(bio_op(bio) != REQ_OP_ZONE_APPEND))
		return 0;
	if (WARN_ON_ONCE(!(q->limits.features & QUEUE_FEAT_ZONED)))
		return 0;
	// The smaller limit wins, and a max_zone_append_sectors of 0 gives way to the chunk: zones of
	// 524288 sectors with max_hw_sectors 512 make chunk 512, which also cuts an append limit of
	// 1024 to 512.
	unsigned int chunk = q->limits.chunk_sectors < q->limits.max_hw_sectors ? q->limits.chunk_sectors
										 : q->limits.max_hw_sectors;
	unsigned int max = q->limits.max_zone_append_sectors;
	if (!max || (chunk && chunk < max))
		max = chunk;
	return bio_add_hw_page(q, bio, page, len, offset, max, &same_page);
}

// prev becomes the child of newb, so a run of bios hangs off the newest one, whose completion then
// stands for the whole run. newb is returned unsubmitted.
struct bio *bio_chain_and_submit(struct bio *prev, struct bio *newb)
{
	if (prev) {
		bio_chain(prev, newb);
		submit_bio(prev);
	}
	return newb;
}

static void bio_wait_end_io(struct bio *bio)
{
	complete(static_cast<struct completion *>(bio->bi_private));
	bio_put(bio);
}

// Ends bio here instead of submitting it, then waits for its chained children. bio_wait_end_io
// drops the reference, so the caller must not touch the bio afterwards.
void bio_await_chain(struct bio *bio)
{
	struct completion done;
	init_completion(&done);
	bio->bi_private = &done;
	bio->bi_end_io = bio_wait_end_io;
	/* The waiter's own share of the chain's count goes here. */
	bio_endio(bio);
	blk_wait_io(&done);
}

// Cuts len to the segment size and to max_sectors first, then wants the result to fit whole. With
// max_sectors 8 and larger segments allowed, an empty bio takes 4096 of 8192 bytes, while one
// already holding 2048 takes none. Callers must go by the returned count, which can be below len.
int bio_add_hw_page(struct request_queue *q, struct bio *bio, struct page *page, unsigned int len, unsigned int offset,
		    unsigned int max_sectors, bool *same_page)
{
	unsigned int max_size = max_sectors << 9;

	if (WARN_ON_ONCE(bio_flagged(bio, BIO_CLONED)))
		return 0;
	if (len > queue_max_segment_size(q))
		len = queue_max_segment_size(q);
	if (len > max_size)
		len = max_size;
	if (len > max_size - bio->bi_iter.bi_size)
		return 0;
	if (bio->bi_vcnt > 0) {
		struct bio_vec *bv = &bio->bi_io_vec[bio->bi_vcnt - 1];
		if (bvec_try_merge_hw_page(q, bv, page, len, offset, same_page)) {
			bio->bi_iter.bi_size += len;
			return len;
		}
		unsigned int max_vecs = bio->bi_max_vecs < queue_max_segments(q) ? bio->bi_max_vecs : queue_max_segments(q);
		if (bio->bi_vcnt >= max_vecs)
			return 0;
		// No gaps across the boundary: with mask 4095, the last vector must end and the new one
		// start on a multiple of 4096, so a vector ending at 512 rules out another.
		if (queue_virt_boundary(q) &&
		    ((offset | (bv->bv_offset + bv->bv_len)) & queue_virt_boundary(q)))
			return 0;
	}
	bvec_set_page(&bio->bi_io_vec[bio->bi_vcnt], page, len, offset);
	bio->bi_vcnt++;
	bio->bi_iter.bi_size += len;
	return len;
}

int bio_add_hw_folio(struct request_queue *q, struct bio *bio, struct folio *folio, size_t len, size_t offset,
		     unsigned int max_sectors, bool *same_page)
{
	if (len > UINT_MAX || offset > UINT_MAX)
		return 0;
	// The first page goes in with the whole offset, so bv_offset may exceed a page, unlike in
	// bio_add_folio.
	return bio_add_hw_page(q, bio, &folio->page, (unsigned int)len, (unsigned int)offset, max_sectors, same_page);
}

int bio_add_pc_page(struct request_queue *q, struct bio *bio, struct page *page, unsigned int len, unsigned int offset)
{
	bool same_page = false;
	return bio_add_hw_page(q, bio, page, len, offset, queue_max_hw_sectors(q), &same_page);
}

bool bio_add_folio(struct bio *bio, struct folio *folio, size_t len, size_t off)
{
	if (len > UINT_MAX || off > UINT_MAX)
		return false;
	// With 4096-byte pages, off 5000 becomes page 1 of the folio and offset 904.
	struct page *page = folio_page(folio, off >> PAGE_SHIFT);
	return bio_add_page(bio, page, (unsigned int)len, (unsigned int)(off & (PAGE_SIZE - 1))) > 0;
}

// No merge is tried, so a free vector slot is used up on each call and must be there beforehand.
void bio_add_folio_nofail(struct bio *bio, struct folio *folio, size_t len, size_t off)
{
	WARN_ON_ONCE(len > UINT_MAX || off > UINT_MAX);
	__bio_add_page(bio, folio_page(folio, off >> PAGE_SHIFT), (unsigned int)len,
		       (unsigned int)(off & (PAGE_SIZE - 1)));
}

void bio_add_virt_nofail(struct bio *bio, void *vaddr, unsigned int len)
{
	// virt_to_page holds only for addresses in the kernel's direct mapping, so vmalloc memory does
	// not qualify.
	__bio_add_page(bio, virt_to_page(vaddr), len, (unsigned int)offset_in_page(vaddr));
}

void __bio_advance(struct bio *bio, unsigned int bytes)
{
	if ((bio->bi_opf & REQ_INTEGRITY) && bio->bi_integrity)
		bio_integrity_advance(bio, bytes);
	bio->bi_iter.bi_sector += bytes >> 9;
	// Operations without data to step through, such as discards, move only sector and size; their
	// vectors must not be walked.
	if (bio_no_advance_iter(bio)) {
		bio->bi_iter.bi_size -= bytes;
		return;
	}
	if (bytes > bio->bi_iter.bi_size) {
		WARN_ONCE(1, "Attempted to advance past end of bvec iter\n");
		bio->bi_iter.bi_size = 0;
		return;
	}
	bvec_iter_advance(bio->bi_io_vec, &bio->bi_iter, bytes);
}

void bio_trim(struct bio *bio, sector_t offset, sector_t size)
{
	// Offset and size count sectors; this limit keeps the shifts by 9 below within 32 bits.
	// Cutting 16 sectors to offset 4 and size 8 advances 2048 bytes and then sets bi_size to 4096.
	const sector_t max = UINT_MAX >> 9;
	if (WARN_ON_ONCE(offset > max || size > max || offset + size > bio_sectors(bio)))
		return;
	if (offset == 0 && size == bio_sectors(bio))
		return;
	bio_advance(bio, (unsigned int)(offset << 9));
	bio->bi_iter.bi_size = (unsigned int)(size << 9);
	if ((bio->bi_opf & REQ_INTEGRITY) && bio->bi_integrity)
		bio_integrity_trim(bio);
}

// The new bio gets the front and the old one keeps the rest: splitting 6 off 16 sectors at sector
// 100 gives 100 to 105 and leaves 10 sectors from 106. Both use the old bio's vector table, so
// that table must last until the new bio is finished.
struct bio *bio_split(struct bio *bio, int sectors, gfp_t gfp, struct bio_set *bs)
{
	BUG_ON(sectors <= 0);
	BUG_ON((unsigned int)sectors >= bio_sectors(bio));
	if (WARN_ON_ONCE(bio_op(bio) == REQ_OP_ZONE_APPEND))
		return nullptr;
	struct bio *split = bio_alloc_clone(bio->bi_bdev, bio, gfp, bs);
	if (!split)
		return nullptr;
	split->bi_iter.bi_size = (unsigned int)sectors << 9;
	if ((split->bi_opf & REQ_INTEGRITY) && split->bi_integrity)
		bio_integrity_trim(split);
	bio_advance(bio, split->bi_iter.bi_size);
	if (bio_flagged(bio, BIO_TRACE_COMPLETION))
		bio_set_flag(split, BIO_TRACE_COMPLETION);
	return split;
}

// init_bio must have created the BIO_MAX_VECS cache already. Entries have the largest size, so
// that bvec_alloc can use one in place of a smaller class.
int biovec_init_pool(mempool_t **pool, int pool_entry)
{
	*pool = mempool_create_slab_pool(pool_entry, biovec_slab(BIO_MAX_VECS)->slab);
	return *pool ? 0 : -ENOMEM;
}

// Order matters. The hotplug instance goes first, so bio_cpu_dead cannot prune the same lists; the
// lists are emptied while the mempools still exist to take the bios; the pools go before the cache
// they draw from. Pointers are cleared on the way, so a half-built or already closed set passes
// through.
void bioset_exit(struct bio_set *bs)
{
	if (bs->cache) {
		unsigned int cpu;
		cpuhp_state_remove_instance_nocalls(CPUHP_BIO_DEAD, &bs->cpuhp_dead);
		for_each_possible_cpu(cpu)
			bio_alloc_cache_prune(per_cpu_ptr(bs->cache, cpu));
		free_percpu(bs->cache);
		bs->cache = nullptr;
	}
	if (bs->rescue_workqueue) {
		destroy_workqueue(bs->rescue_workqueue);
		bs->rescue_workqueue = nullptr;
	}
	if (bs->bio_pool)
		mempool_destroy(bs->bio_pool);
	if (bs->bvec_pool)
		mempool_destroy(bs->bvec_pool);
	bs->bio_pool = bs->bvec_pool = nullptr;
	bioset_integrity_free(bs);
	if (bs->bio_slab)
		bio_put_slab(bs);
	bs->bio_slab = nullptr;
}

int bioset_init(struct bio_set *bs, unsigned int pool_size, unsigned int front_pad, int flags)
{
	memset(bs, 0, sizeof(*bs));
	bs->front_pad = front_pad;
	// Must be known before the cache is looked up, since it is part of the object size.
	bs->back_pad = (flags & BIOSET_NEED_BVECS) ? BIO_INLINE_VECS * sizeof(struct bio_vec) : 0;
	spin_lock_init(&bs->rescue_lock);
	bio_list_init(&bs->rescue_list);
	INIT_WORK(&bs->rescue_work, bio_alloc_rescue);

	bs->bio_slab = bio_find_or_create_slab(bs);
	if (!bs->bio_slab)
		return -ENOMEM;
	bs->bio_pool = mempool_create_slab_pool(pool_size, bs->bio_slab);
	if (!bs->bio_pool)
		goto bad;
	if ((flags & BIOSET_NEED_BVECS) && biovec_init_pool(&bs->bvec_pool, pool_size))
		goto bad;
	if (flags & BIOSET_NEED_RESCUER) {
		// WQ_MEM_RECLAIM guarantees a worker even when memory is short, which is when the rescuer
		// is needed.
		bs->rescue_workqueue = alloc_workqueue("bioset", WQ_MEM_RECLAIM, 0);
		if (!bs->rescue_workqueue)
			goto bad;
	}
	if (flags & BIOSET_PERCPU_CACHE) {
		bs->cache = alloc_percpu(struct bio_alloc_cache);
		if (!bs->cache)
			goto bad;
		if (cpuhp_state_add_instance_nocalls(CPUHP_BIO_DEAD, &bs->cpuhp_dead)) {
			free_percpu(bs->cache);
			// Keeps bioset_exit from removing a hotplug instance that was never added.
			bs->cache = nullptr;
			goto bad;
		}
	}
	return 0;
bad:
	bioset_exit(bs);
	return -ENOMEM;
}

// The dead processor can no longer touch its lists, so another one may empty them without a lock.
int bio_cpu_dead(unsigned int cpu, struct hlist_node *node)
{
	struct bio_set *bs = container_of(node, struct bio_set, cpuhp_dead);
	if (bs->cache)
		bio_alloc_cache_prune(per_cpu_ptr(bs->cache, cpu));
	return 0;
}

void bio_alloc_rescue(struct work_struct *work)
{
	struct bio_set *bs = container_of(work, struct bio_set, rescue_work);
	for (;;) {
		struct bio *bio;
		{
			// Held for one pop at a time and dropped before submission, which may sleep and may
			// itself need this set.
			Guard<spinlock_t> g(&bs->rescue_lock);
			bio = bio_list_pop(&bs->rescue_list);
		}
		if (!bio)
			break;
		submit_bio_noacct(bio);
	}
}

void punt_bios_to_rescuer(struct bio_set *bs)
{
	if (WARN_ON_ONCE(!bs->rescue_workqueue))
		return;
	struct bio_list punt, nopunt;
	bio_list_init(&punt);
	/* Only this set's bios go; the others keep their order. */
	for (int i = 0; i < 2; i++) {
		// current->bio_list belongs to this task alone and needs no lock; rescue_list is shared
		// with the worker, hence the lock further down.
		struct bio *bio;
		bio_list_init(&nopunt);
		while ((bio = bio_list_pop(&current->bio_list[i])))
			bio_list_add(bio->bi_pool == bs ? &punt : &nopunt, bio);
		current->bio_list[i] = nopunt;
	}
	{
		Guard<spinlock_t> g(&bs->rescue_lock);
		bio_list_merge(&bs->rescue_list, &punt);
	}
	queue_work(bs->rescue_workqueue, &bs->rescue_work);
}

// Cuts a bio that runs past the device's end. With 1001 sectors and 4096 bytes at sector 1000, one
// sector is left: bi_size becomes 512, and for a read the other 3584 bytes are zeroed.
void guard_bio_eod(struct bio *bio)
{
	sector_t maxsector = bio->bi_bdev ? bio->bi_bdev->bd_nr_sectors : 0;
	if (!maxsector)
		return;
	/* A bio starting at or past the end is for submission to refuse. */
	if (unlikely(bio->bi_iter.bi_sector >= maxsector))
		return;
	maxsector -= bio->bi_iter.bi_sector;
	if (likely((bio->bi_iter.bi_size >> 9) <= maxsector))
		return;
	unsigned int new_size = (unsigned int)(maxsector << 9);
	if (bio_op(bio) == REQ_OP_READ) {
		// Done on a copy while bi_size still has its full length, because the copy's remaining
		// size decides how far the zeroing goes.
		struct bvec_iter iter = bio->bi_iter;
		bio_advance_iter(bio, &iter, new_size);
		zero_fill_bio_iter(bio, iter);
	}
	bio->bi_iter.bi_size = new_size;
}

void zero_fill_bio_iter(struct bio *bio, struct bvec_iter start)
{
	struct bio_vec bv;
	struct bvec_iter iter;
	__bio_for_each_segment(bv, bio, iter, start)
		memset(static_cast<char *>(page_address(bv.bv_page)) + bv.bv_offset, 0, bv.bv_len);
}

// bio may be null for the first of a run; otherwise it is chained to the new one and submitted.
struct bio *blk_next_bio(struct bio *bio, struct block_device *bdev, unsigned int nr_pages, blk_opf_t opf,
			 gfp_t gfp)
{
	return bio_chain_and_submit(bio, bio_alloc(bdev, (unsigned short)nr_pages, opf, gfp));
}

static void submit_bio_wait_endio(struct bio *bio) { complete(static_cast<struct completion *>(bio->bi_private)); }

// Takes over bi_private and bi_end_io, so the caller must not rely on its own. The bio is not put:
// the caller keeps its reference, and the status is read from it after the wait.
int submit_bio_wait(struct bio *bio)
{
	struct completion done;
	init_completion(&done);
	bio->bi_private = &done;
	bio->bi_end_io = submit_bio_wait_endio;
	bio->bi_opf |= REQ_SYNC;
	submit_bio(bio);
	blk_wait_io(&done);
	return blk_status_to_errno(bio->bi_status);
}

// Can be run again after a failure, as finished steps are skipped. The hotplug state must exist
// before bioset_init adds an instance to it, and the vector caches before biovec_init_pool draws
// on the largest.
int init_bio(void)
{
	static bool hotplug_ready;
	if (!hotplug_ready) {
		if (cpuhp_setup_state_multi(CPUHP_BIO_DEAD, "block/bio:dead", nullptr, bio_cpu_dead))
			return -ENOMEM;
		hotplug_ready = true;
	}
	for (struct biovec_slab &s : bvec_slabs) {
		if (s.slab)
			continue;
		s.slab = kmem_cache_create(s.name, s.nr_vecs * sizeof(struct bio_vec), 0, SLAB_HWCACHE_ALIGN, nullptr);
		if (!s.slab)
			return -ENOMEM;
	}
	bio_integrity_init();
	if (fs_bio_set.bio_slab)
		return 0;
	return bioset_init(&fs_bio_set, BIO_POOL_SIZE, 0, BIOSET_NEED_BVECS | BIOSET_PERCPU_CACHE);
}

} // extern "C"
subsys_initcall(init_bio);
