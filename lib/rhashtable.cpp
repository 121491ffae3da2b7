/* Resizable hash tables.
 *
 * Data model. A table (bucket_table) is a power-of-two array of bucket
 * words; a word holds the first entry's rhash_head address with bit 0 as
 * the bucket's lock, 0 when empty. Each chain ends in a marker: the
 * address of its own bucket word with bit 0 set. A reader that followed
 * an entry moved into another chain by a resize ends on a foreign marker
 * and starts its bucket again.
 *
 * A resize attaches a future table to the current one (future_tbl) and
 * the work item moves entries across, the last of each chain first, each
 * under both bucket locks, then publishes the future table and retires
 * the old one through RCU. While a future table exists insertions go to
 * it and lookups search both.
 *
 * Large tables that cannot be had in one piece without blocking are
 * nested: pages of 512 pointers, the top level indexed by the hash's low
 * `nest` bits, each level below by the next 9, the last holding bucket
 * words. Pages are added when an insertion first needs them.
 *
 * Locking: bucket bit locks with interrupts off for chains; ht->mutex for
 * resizing and destruction; ht->lock for the walkers lists. nelems is
 * atomic and counts entries in chains. */
#include <korvu/bitops.h>
#include <korvu/cpumask.h>
#include <korvu/errno.h>
#include <korvu/irqflags.h>
#include <korvu/jhash.h>
#include <korvu/kernel.h>
#include <korvu/mm.h>
#include <korvu/preempt.h>
#include <korvu/random.h>
#include <korvu/rhashtable.h>
#include <korvu/sched.h>
#include <korvu/slab.h>
#include <korvu/spinlock.h>
#include <korvu/string.h>

#define RHT_ELASTICITY 16U
#define HASH_DEFAULT_SIZE 64U
#define HASH_MIN_SIZE 4U
/* Pointers in one page of a nested table, and the hash bits it takes. */
#define RHT_NEST_SHIFT 9U
#define RHT_NEST_ENTRIES (1U << RHT_NEST_SHIFT)
/* Flat tables at least this large may be nested when memory is short. */
#define RHT_NEST_MIN_SIZE 1024U

using bucket_t = struct rhash_lock_head __rcu *;

/* The bucket every absent page of a nested table reads as. */
static bucket_t rhnull;

/* The chain end of bucket bkt. */
static inline struct rhash_head *rht_marker(const bucket_t *bkt)
{
	return (struct rhash_head *)((unsigned long)bkt | 1UL);
}

static inline bool rht_is_a_nulls(const struct rhash_head *p) { return (unsigned long)p & 1UL; }

static inline void *rht_obj(const struct rhashtable *ht, const struct rhash_head *he)
{
	return (char *)he - ht->p.head_offset;
}

/* First entry of bkt, or its marker; readable locked or under RCU. */
static inline struct rhash_head *rht_ptr(const bucket_t *bkt)
{
	unsigned long w = (unsigned long)READ_ONCE(*bkt) & ~1UL;

	return w ? (struct rhash_head *)w : rht_marker(bkt);
}

static inline unsigned long rht_lock(bucket_t *bkt)
{
	unsigned long flags;

	local_irq_save(flags);
	preempt_disable();
	while (test_and_set_bit_lock(0, (volatile unsigned long *)bkt)) {
		while (READ_ONCE(*(volatile unsigned long *)bkt) & 1UL)
			cpu_relax();
	}
	return flags;
}

static inline void rht_unlock(bucket_t *bkt, unsigned long flags)
{
	clear_bit_unlock(0, (volatile unsigned long *)bkt);
	preempt_enable();
	local_irq_restore(flags);
}

/* Makes obj (or nothing, for a marker) the head of locked bucket bkt,
 * keeping the lock. */
static inline void rht_assign_locked(bucket_t *bkt, struct rhash_head *obj)
{
	unsigned long w = rht_is_a_nulls(obj) ? 0 : (unsigned long)obj;

	smp_store_release((unsigned long *)bkt, w | 1UL);
}

/* As above and releases the lock with the same store. */
static inline void rht_assign_unlock(bucket_t *bkt, struct rhash_head *obj, unsigned long flags)
{
	unsigned long w = rht_is_a_nulls(obj) ? 0 : (unsigned long)obj;

	smp_store_release((unsigned long *)bkt, w);
	preempt_enable();
	local_irq_restore(flags);
}

static inline bucket_t *rht_bucket(const struct bucket_table *tbl, unsigned int hash)
{
	return tbl->nest ? rht_bucket_nested(tbl, hash) : (bucket_t *)&tbl->buckets[hash];
}

static inline bucket_t *rht_bucket_var(const struct bucket_table *tbl, unsigned int hash)
{
	return tbl->nest ? __rht_bucket_nested(tbl, hash) : (bucket_t *)&tbl->buckets[hash];
}

static inline bucket_t *rht_bucket_insert(struct rhashtable *ht, struct bucket_table *tbl, unsigned int hash)
{
	return tbl->nest ? rht_bucket_nested_insert(ht, tbl, hash) : (bucket_t *)&tbl->buckets[hash];
}

static inline unsigned int rht_key_hash(const struct rhashtable *ht, const struct bucket_table *tbl, const void *key)
{
	return ht->p.hashfn(key, ht->key_len, tbl->hash_rnd) & (tbl->size - 1);
}

static inline unsigned int rht_head_hash(const struct rhashtable *ht, const struct bucket_table *tbl,
					 const struct rhash_head *he)
{
	const char *obj = (const char *)rht_obj(ht, he);

	if (ht->p.obj_hashfn)
		return ht->p.obj_hashfn(obj, ht->key_len, tbl->hash_rnd) & (tbl->size - 1);
	return rht_key_hash(ht, tbl, obj + ht->p.key_offset);
}

/* Whether entry he holds key. */
static inline bool rht_key_equal(struct rhashtable *ht, const void *key, const struct rhash_head *he)
{
	const char *obj = (const char *)rht_obj(ht, he);

	if (ht->p.obj_cmpfn) {
		struct rhashtable_compare_arg arg = {.ht = ht, .key = key};

		return !ht->p.obj_cmpfn(&arg, obj);
	}
	return !memcmp(obj + ht->p.key_offset, key, ht->p.key_len);
}

static inline bool rht_may_grow(const struct rhashtable *ht, const struct bucket_table *tbl)
{
	return !ht->p.max_size || tbl->size < ht->p.max_size;
}

static inline bool rht_grow_above_75(const struct rhashtable *ht, const struct bucket_table *tbl)
{
	return (unsigned int)atomic_read(&ht->nelems) > tbl->size / 4 * 3 && rht_may_grow(ht, tbl);
}

static inline bool rht_grow_above_100(const struct rhashtable *ht, const struct bucket_table *tbl)
{
	return (unsigned int)atomic_read(&ht->nelems) > tbl->size && rht_may_grow(ht, tbl);
}

static inline bool rht_shrink_below_30(const struct rhashtable *ht, const struct bucket_table *tbl)
{
	return (unsigned int)atomic_read(&ht->nelems) < tbl->size * 3 / 10 && tbl->size > ht->p.min_size;
}

static inline struct bucket_table *rht_tbl(struct rhashtable *ht) { return rcu_dereference(ht->tbl); }

/* Nested tables. */

static void **rht_nested_top(const struct bucket_table *tbl) { return (void **)READ_ONCE(tbl->buckets[0]); }

/* Frees a page of a nested table and, above the last level, its pages;
 * levels is the number of levels below this page. */
static void rht_nested_free(void **page, unsigned int levels)
{
	if (!page)
		return;
	if (levels) {
		for (unsigned int i = 0; i < RHT_NEST_ENTRIES; i++)
			rht_nested_free((void **)page[i], levels - 1);
	}
	kfree(page);
}

static unsigned int rht_nested_levels(const struct bucket_table *tbl)
{
	return ((unsigned int)ilog2(tbl->size) - tbl->nest) / RHT_NEST_SHIFT;
}

static void bucket_table_free(struct bucket_table *tbl)
{
	if (tbl->nest) {
		void **top = rht_nested_top(tbl);
		unsigned int levels = rht_nested_levels(tbl);

		for (unsigned int i = 0; top && i < (1U << tbl->nest); i++)
			rht_nested_free((void **)top[i], levels - 1);
		kfree(top);
	}
	kvfree(tbl);
}

static void bucket_table_free_rcu(struct rcu_head *head)
{
	bucket_table_free(container_of(head, struct bucket_table, rcu));
}

static void rht_table_init_header(struct bucket_table *tbl, unsigned int size)
{
	tbl->size = size;
	INIT_LIST_HEAD(&tbl->walkers);
	/* func stays NULL until the table is handed to RCU. */
	tbl->rcu.func = nullptr;
	tbl->hash_rnd = get_random_u32();
}

static struct bucket_table *nested_bucket_table_alloc(unsigned int nbuckets, gfp_t gfp)
{
	struct bucket_table *tbl = (struct bucket_table *)kzalloc(sizeof(*tbl) + sizeof(tbl->buckets[0]), gfp);
	void **top;

	if (!tbl)
		return nullptr;
	top = (void **)kzalloc(PAGE_SIZE, gfp);
	if (!top) {
		kfree(tbl);
		return nullptr;
	}
	tbl->nest = ((unsigned int)ilog2(nbuckets) - 1) % RHT_NEST_SHIFT + 1;
	tbl->buckets[0] = (bucket_t)top;
	rht_table_init_header(tbl, nbuckets);
	return tbl;
}

static struct bucket_table *bucket_table_alloc(unsigned int nbuckets, gfp_t gfp)
{
	struct bucket_table *tbl =
		(struct bucket_table *)kvzalloc(sizeof(*tbl) + (size_t)nbuckets * sizeof(tbl->buckets[0]), gfp);

	if (!tbl) {
		if (!(gfp & __GFP_DIRECT_RECLAIM) && nbuckets >= RHT_NEST_MIN_SIZE)
			return nested_bucket_table_alloc(nbuckets, gfp);
		return nullptr;
	}
	rht_table_init_header(tbl, nbuckets);
	return tbl;
}

extern "C" {

struct rhash_lock_head __rcu **__rht_bucket_nested(const struct bucket_table *tbl, unsigned int hash)
{
	void **page = rht_nested_top(tbl);
	unsigned int idx = hash & ((1U << tbl->nest) - 1);
	unsigned int sub = hash >> tbl->nest;

	for (unsigned int levels = rht_nested_levels(tbl); levels; levels--) {
		page = (void **)READ_ONCE(page[idx]);
		if (!page)
			return nullptr;
		idx = sub & (RHT_NEST_ENTRIES - 1);
		sub >>= RHT_NEST_SHIFT;
	}
	return (bucket_t *)&page[idx];
}

struct rhash_lock_head __rcu **rht_bucket_nested(const struct bucket_table *tbl, unsigned int hash)
{
	bucket_t *bkt = __rht_bucket_nested(tbl, hash);

	return bkt ? bkt : &rhnull;
}

struct rhash_lock_head __rcu **rht_bucket_nested_insert(struct rhashtable *ht, struct bucket_table *tbl,
							 unsigned int hash)
{
	void **page = rht_nested_top(tbl);
	unsigned int idx = hash & ((1U << tbl->nest) - 1);
	unsigned int sub = hash >> tbl->nest;

	(void)ht;
	for (unsigned int levels = rht_nested_levels(tbl); levels; levels--) {
		void **next = (void **)READ_ONCE(page[idx]);

		if (!next) {
			void **fresh = (void **)kzalloc(PAGE_SIZE, GFP_ATOMIC);
			void **old;

			if (!fresh)
				return nullptr;
			/* A racing insertion may publish first: use its page. */
			old = (void **)cmpxchg(&page[idx], nullptr, (void *)fresh);
			if (old) {
				kfree(fresh);
				next = old;
			} else {
				next = fresh;
			}
		}
		page = next;
		idx = sub & (RHT_NEST_ENTRIES - 1);
		sub >>= RHT_NEST_SHIFT;
	}
	return (bucket_t *)&page[idx];
}

} // extern "C"

/* Resizing. */

static struct bucket_table *rht_last_table(struct bucket_table *tbl)
{
	struct bucket_table *next;

	while ((next = rcu_dereference_raw(tbl->future_tbl)))
		tbl = next;
	return tbl;
}

static int rht_attach(struct bucket_table *tbl, struct bucket_table *new_tbl)
{
	return cmpxchg(&tbl->future_tbl, (struct bucket_table *)nullptr, new_tbl) ? -EEXIST : 0;
}

/* Moves the last entry of locked old bucket bkt into the future table:
 * 0, -ENOENT when the bucket is empty, -ENOMEM when a nested future
 * table has no page for it. Caller holds ht->mutex. */
static int rht_rehash_one(struct rhashtable *ht, struct bucket_table *old_tbl, bucket_t *bkt)
{
	struct bucket_table *new_tbl = rcu_dereference_protected(old_tbl->future_tbl, 1);
	struct rhash_head __rcu **pprev = nullptr;
	struct rhash_head *entry = rht_ptr(bkt), *next;
	bucket_t *nbkt;
	unsigned long flags;

	if (rht_is_a_nulls(entry))
		return -ENOENT;
	for (;;) {
		next = rcu_dereference_protected(entry->next, 1);
		if (rht_is_a_nulls(next))
			break;
		pprev = &entry->next;
		entry = next;
	}
	nbkt = rht_bucket_insert(ht, new_tbl, rht_head_hash(ht, new_tbl, entry));
	if (!nbkt)
		return -ENOMEM;
	/* The old bucket's lock is held with interrupts off already. */
	flags = rht_lock(nbkt);
	WRITE_ONCE(entry->next, rht_ptr(nbkt));
	rht_assign_unlock(nbkt, entry, flags);
	if (pprev)
		rcu_assign_pointer(*pprev, next);
	else
		rht_assign_locked(bkt, next);
	return 0;
}

static int rht_rehash_chain(struct rhashtable *ht, struct bucket_table *old_tbl, unsigned int hash)
{
	bucket_t *bkt = rht_bucket_var(old_tbl, hash);
	unsigned long flags;
	int err;

	if (!bkt)
		return 0;
	flags = rht_lock(bkt);
	while (!(err = rht_rehash_one(ht, old_tbl, bkt)))
		;
	rht_unlock(bkt, flags);
	return err == -ENOENT ? 0 : err;
}

/* Moves every entry into the future table and makes it current: 0,
 * -EAGAIN when the new table has a future table of its own, or the error
 * that stopped the move. Caller holds ht->mutex. */
static int rht_rehash_table(struct rhashtable *ht)
{
	struct bucket_table *old_tbl = rcu_dereference_protected(ht->tbl, 1);
	struct bucket_table *new_tbl = rcu_dereference_protected(old_tbl->future_tbl, 1);
	struct rhashtable_walker *walker;
	int err;

	if (!new_tbl)
		return 0;
	for (unsigned int hash = 0; hash < old_tbl->size; hash++) {
		err = rht_rehash_chain(ht, old_tbl, hash);
		if (err)
			return err;
		cond_resched();
	}
	rcu_assign_pointer(ht->tbl, new_tbl);
	spin_lock(&ht->lock);
	list_for_each_entry(walker, &old_tbl->walkers, list)
		walker->tbl = nullptr;
	/* Under the lock, so a stopping walker sees the table retired or
	 * re-registers before it is. */
	call_rcu(&old_tbl->rcu, bucket_table_free_rcu);
	spin_unlock(&ht->lock);
	return rcu_dereference_protected(new_tbl->future_tbl, 1) ? -EAGAIN : 0;
}

static int rht_rehash_alloc(struct bucket_table *old_tbl, unsigned int size)
{
	struct bucket_table *new_tbl = bucket_table_alloc(size, GFP_KERNEL);
	int err;

	if (!new_tbl)
		return -ENOMEM;
	err = rht_attach(old_tbl, new_tbl);
	if (err)
		bucket_table_free(new_tbl);
	return err;
}

static int rht_shrink(struct rhashtable *ht)
{
	struct bucket_table *old_tbl = rcu_dereference_protected(ht->tbl, 1);
	unsigned int nelems = (unsigned int)atomic_read(&ht->nelems);
	unsigned int size = nelems ? (unsigned int)__roundup_pow_of_two(nelems * 3 / 2) : 0;

	if (size < ht->p.min_size)
		size = ht->p.min_size;
	if (old_tbl->size <= size)
		return 0;
	if (rcu_dereference_protected(old_tbl->future_tbl, 1))
		return -EEXIST;
	return rht_rehash_alloc(old_tbl, size);
}

static void rht_deferred_worker(struct work_struct *work)
{
	struct rhashtable *ht = container_of(work, struct rhashtable, run_work);
	struct bucket_table *tbl;
	int err = 0;

	mutex_lock(&ht->mutex);
	tbl = rht_last_table(rcu_dereference_protected(ht->tbl, 1));
	if (rht_grow_above_75(ht, tbl))
		err = rht_rehash_alloc(tbl, tbl->size * 2);
	else if (ht->p.automatic_shrinking && rht_shrink_below_30(ht, tbl))
		err = rht_shrink(ht);
	else if (tbl->nest)
		err = rht_rehash_alloc(tbl, tbl->size);
	if (!err || err == -EEXIST) {
		int nerr = rht_rehash_table(ht);

		err = err ? err : nerr;
	}
	mutex_unlock(&ht->mutex);
	if (err)
		schedule_work(&ht->run_work);
}

/* Attaches a table to tbl after an insertion found its chain too long or
 * the table overfull: 0 (retry the insertion), -EBUSY or -ENOMEM. Sets
 * *kick when the worker is to run. */
static int rht_insert_rehash(struct rhashtable *ht, struct bucket_table *tbl, bool *kick)
{
	struct bucket_table *old_tbl = rht_tbl(ht);
	struct bucket_table *new_tbl;
	unsigned int size = tbl->size;
	int err = -EBUSY;

	if (rht_grow_above_75(ht, tbl))
		size *= 2;
	else if (old_tbl != tbl)
		goto fail;
	err = -ENOMEM;
	new_tbl = bucket_table_alloc(size, GFP_ATOMIC | __GFP_NOWARN);
	if (!new_tbl)
		goto fail;
	err = rht_attach(tbl, new_tbl);
	if (err) {
		bucket_table_free(new_tbl);
		return err == -EEXIST ? 0 : err;
	}
	*kick = true;
	return 0;
fail:
	/* Someone else's rehash serves this insertion as well. */
	if (rcu_access_pointer(tbl->future_tbl))
		return 0;
	/* The worker retries the allocation where it may block. */
	if (err == -ENOMEM)
		*kick = true;
	return err;
}

/* Insertion. */

/* Outcome of one try in one table. */
enum class rht_try { inserted, existing, next_table, error };

/* Tries to put obj into tbl; with a key, an entry holding it is returned
 * in *found (plain tables) or obj joins its list (list tables). */
static rht_try rht_insert_in(struct rhashtable *ht, struct bucket_table *tbl, const void *key,
			     struct rhash_head *obj, void **found, int *err, bool *kick)
{
	unsigned int hash = rht_head_hash(ht, tbl, obj);
	bool has_future = rcu_access_pointer(tbl->future_tbl) != nullptr;
	bucket_t *bkt = has_future ? rht_bucket_var(tbl, hash) : rht_bucket_insert(ht, tbl, hash);
	struct rhash_head __rcu **pprev = nullptr;
	struct rhash_head *head, *p;
	unsigned int chain = 0;
	unsigned long flags;

	if (!bkt) {
		if (has_future)
			return rht_try::next_table;
		*err = rht_insert_rehash(ht, tbl, kick);
		if (!*err)
			*err = -EAGAIN;
		return rht_try::error;
	}
	flags = rht_lock(bkt);
	head = rht_ptr(bkt);
	for (p = head; !rht_is_a_nulls(p); pprev = &p->next, p = rcu_dereference_protected(p->next, 1)) {
		chain++;
		if (!key || !rht_key_equal(ht, key, p))
			continue;
		if (!ht->rhlist) {
			rht_unlock(bkt, flags);
			*found = rht_obj(ht, p);
			return rht_try::existing;
		}
		/* The new element takes the key's place in the chain, its
		 * list leading on to the old first element. */
		struct rhlist_head *list = container_of(obj, struct rhlist_head, rhead);
		struct rhlist_head *plist = container_of(p, struct rhlist_head, rhead);

		RCU_INIT_POINTER(list->next, plist);
		RCU_INIT_POINTER(obj->next, rcu_dereference_protected(p->next, 1));
		if (pprev)
			rcu_assign_pointer(*pprev, obj);
		else
			rht_assign_locked(bkt, obj);
		rht_unlock(bkt, flags);
		return rht_try::inserted;
	}
	/* Looked at again under the lock: a resize that attached its table
	 * after the first look may have moved this bucket already, and an
	 * entry put here now would be left behind. */
	if (has_future || rcu_access_pointer(tbl->future_tbl)) {
		rht_unlock(bkt, flags);
		return rht_try::next_table;
	}
	if ((unsigned int)atomic_read(&ht->nelems) >= ht->max_elems) {
		rht_unlock(bkt, flags);
		*err = -E2BIG;
		return rht_try::error;
	}
	if (chain >= RHT_ELASTICITY || rht_grow_above_100(ht, tbl)) {
		rht_unlock(bkt, flags);
		*err = rht_insert_rehash(ht, tbl, kick);
		if (!*err)
			*err = -EAGAIN;
		return rht_try::error;
	}
	if (ht->rhlist)
		RCU_INIT_POINTER(container_of(obj, struct rhlist_head, rhead)->next, nullptr);
	RCU_INIT_POINTER(obj->next, head);
	rht_assign_locked(bkt, obj);
	atomic_inc(&ht->nelems);
	rht_unlock(bkt, flags);
	if (rht_grow_above_75(ht, tbl))
		*kick = true;
	return rht_try::inserted;
}

extern "C" {

void *rhashtable_insert_slow(struct rhashtable *ht, const void *key, struct rhash_head *obj)
{
	for (;;) {
		void *found = nullptr;
		bool kick = false;
		int err = 0;
		rht_try r;

		rcu_read_lock();
		struct bucket_table *tbl = rht_tbl(ht);

		while ((r = rht_insert_in(ht, tbl, key, obj, &found, &err, &kick)) == rht_try::next_table)
			tbl = rcu_dereference(tbl->future_tbl);
		rcu_read_unlock();
		/* Outside the reader: where work runs at once, the worker
		 * takes the mutex. */
		if (kick)
			schedule_work(&ht->run_work);
		if (r == rht_try::inserted)
			return nullptr;
		if (r == rht_try::existing)
			return found;
		if (err != -EAGAIN)
			return ERR_PTR(err);
	}
}

int rhashtable_init_noprof(struct rhashtable *ht, const struct rhashtable_params *params)
{
	struct bucket_table *tbl;
	unsigned int size;

	if ((!params->key_len && !params->obj_hashfn) || (params->obj_hashfn && !params->obj_cmpfn))
		return -EINVAL;
	memset(ht, 0, sizeof(*ht));
	mutex_init(&ht->mutex);
	spin_lock_init(&ht->lock);
	ht->p = *params;
	if (params->min_size)
		ht->p.min_size = (u16)__roundup_pow_of_two(params->min_size);
	ht->max_elems = 1U << 31;
	if (params->max_size) {
		ht->p.max_size = 1U << ilog2(params->max_size);
		if (ht->p.max_size <= 1U << 30)
			ht->max_elems = ht->p.max_size * 2;
	}
	ht->p.min_size = max_t(u16, ht->p.min_size, HASH_MIN_SIZE);
	size = params->nelem_hint
		       ? max((unsigned int)ht->p.min_size,
			     (unsigned int)__roundup_pow_of_two((unsigned long)params->nelem_hint * 4 / 3))
		       : max((unsigned int)ht->p.min_size, HASH_DEFAULT_SIZE);
	ht->key_len = ht->p.key_len;
	if (!params->hashfn) {
		ht->p.hashfn = jhash;
		if (!(ht->key_len & 3)) {
			ht->key_len /= 4;
			ht->p.hashfn = rhashtable_jhash2;
		}
	}
	tbl = bucket_table_alloc(size, GFP_KERNEL);
	if (!tbl) {
		size = max((unsigned int)ht->p.min_size, HASH_MIN_SIZE);
		tbl = bucket_table_alloc(size, GFP_KERNEL | __GFP_NOFAIL);
	}
	atomic_set(&ht->nelems, 0);
	RCU_INIT_POINTER(ht->tbl, tbl);
	INIT_WORK(&ht->run_work, rht_deferred_worker);
	return 0;
}

int rhltable_init_noprof(struct rhltable *hlt, const struct rhashtable_params *params)
{
	int err = rhashtable_init_noprof(&hlt->ht, params);

	hlt->ht.rhlist = true;
	return err;
}

void rhashtable_free_and_destroy(struct rhashtable *ht, void (*free_fn)(void *ptr, void *arg), void *arg)
{
	struct bucket_table *tbl, *next_tbl;

	cancel_work_sync(&ht->run_work);
	mutex_lock(&ht->mutex);
	tbl = rcu_dereference_protected(ht->tbl, 1);
	for (; tbl; tbl = next_tbl) {
		for (unsigned int i = 0; free_fn && i < tbl->size; i++) {
			struct rhash_head *pos = rht_ptr(rht_bucket(tbl, i)), *next;

			cond_resched();
			for (; !rht_is_a_nulls(pos); pos = next) {
				next = rcu_dereference_protected(pos->next, 1);
				if (!ht->rhlist) {
					free_fn(rht_obj(ht, pos), arg);
					continue;
				}
				struct rhlist_head *list = container_of(pos, struct rhlist_head, rhead), *lnext;

				for (; list; list = lnext) {
					lnext = rcu_dereference_protected(list->next, 1);
					free_fn(rht_obj(ht, &list->rhead), arg);
				}
			}
		}
		next_tbl = rcu_dereference_protected(tbl->future_tbl, 1);
		bucket_table_free(tbl);
	}
	ht->tbl = nullptr;
	mutex_unlock(&ht->mutex);
}

void rhashtable_destroy(struct rhashtable *ht) { rhashtable_free_and_destroy(ht, nullptr, nullptr); }

u32 rhashtable_jhash2(const void *key, u32 length, u32 seed) { return jhash2((const u32 *)key, length, seed); }

u32 jhash(const void *key, u32 length, u32 initval)
{
	const u8 *k = (const u8 *)key;
	u32 a, b, c;

	a = b = c = JHASH_INITVAL + length + initval;
	while (length > 12) {
		a += k[0] | (u32)k[1] << 8 | (u32)k[2] << 16 | (u32)k[3] << 24;
		b += k[4] | (u32)k[5] << 8 | (u32)k[6] << 16 | (u32)k[7] << 24;
		c += k[8] | (u32)k[9] << 8 | (u32)k[10] << 16 | (u32)k[11] << 24;
		__jhash_mix(a, b, c);
		length -= 12;
		k += 12;
	}
	if (!length)
		return c;
	/* The last one to twelve bytes, each into its place in a, b or c. */
	for (u32 i = 0; i < length; i++) {
		u32 v = (u32)k[i] << (8 * (i & 3));

		if (i < 4)
			a += v;
		else if (i < 8)
			b += v;
		else
			c += v;
	}
	__jhash_final(a, b, c);
	return c;
}


} // extern "C"

/* Walking. */

/* Makes chain entry p (and, in a list table, its element list) the
 * walk's position and returns the entry it stands for. */
static void *rht_walk_hold(struct rhashtable_iter *iter, struct rhash_head *p, struct rhlist_head *list)
{
	iter->skip++;
	iter->p = p;
	iter->list = list;
	return rht_obj(iter->ht, iter->ht->rhlist ? &list->rhead : p);
}

/* Continues from (slot, skip) in the walker's table. */
static void *rht_walk_find_next(struct rhashtable_iter *iter)
{
	struct bucket_table *tbl = iter->walker.tbl;
	struct rhashtable *ht = iter->ht;
	struct rhlist_head *list = nullptr;
	struct rhash_head *p = nullptr;
	bool rhlist = ht->rhlist;

	if (!tbl)
		return nullptr;
	for (; iter->slot < tbl->size; iter->slot++) {
		unsigned int skip = iter->skip;
		bucket_t *bkt = rht_bucket(tbl, iter->slot);

		for (p = rht_ptr(bkt); !rht_is_a_nulls(p); p = rcu_dereference(p->next)) {
			if (rhlist) {
				for (list = container_of(p, struct rhlist_head, rhead); list;
				     list = rcu_dereference(list->next)) {
					if (!skip)
						goto found;
					skip--;
				}
				continue;
			}
			if (!skip)
				break;
			skip--;
		}
	found:
		if (!rht_is_a_nulls(p))
			return rht_walk_hold(iter, p, list);
		iter->skip = 0;
	}
	iter->p = nullptr;
	/* The chains were read before the future table is looked at. */
	smp_rmb();
	iter->walker.tbl = rcu_dereference(tbl->future_tbl);
	if (iter->walker.tbl) {
		iter->slot = 0;
		iter->skip = 0;
		return ERR_PTR(-EAGAIN);
	}
	iter->end_of_table = true;
	return nullptr;
}

extern "C" {

void rhashtable_walk_enter(struct rhashtable *ht, struct rhashtable_iter *iter)
{
	iter->ht = ht;
	iter->p = nullptr;
	iter->list = nullptr;
	iter->slot = 0;
	iter->skip = 0;
	iter->end_of_table = false;
	spin_lock(&ht->lock);
	iter->walker.tbl = rcu_dereference_protected(ht->tbl, 1);
	list_add(&iter->walker.list, &iter->walker.tbl->walkers);
	spin_unlock(&ht->lock);
}

void rhashtable_walk_exit(struct rhashtable_iter *iter)
{
	spin_lock(&iter->ht->lock);
	if (iter->walker.tbl)
		list_del(&iter->walker.list);
	spin_unlock(&iter->ht->lock);
}

int rhashtable_walk_start_check(struct rhashtable_iter *iter)
{
	struct rhashtable *ht = iter->ht;
	bool rhlist = ht->rhlist;

	rcu_read_lock();
	spin_lock(&ht->lock);
	if (iter->walker.tbl)
		list_del(&iter->walker.list);
	spin_unlock(&ht->lock);
	if (iter->end_of_table)
		return 0;
	if (!iter->walker.tbl) {
		/* The table was retired: the held position means nothing in
		 * the new one. */
		iter->walker.tbl = rht_tbl(ht);
		iter->p = nullptr;
		iter->list = nullptr;
		iter->slot = 0;
		iter->skip = 0;
		return -EAGAIN;
	}
	if (iter->p) {
		/* The held entry may have gone meanwhile: find it again and
		 * count what precedes it in its bucket. */
		struct rhash_head *p;
		unsigned int skip = 0;

		for (p = rht_ptr(rht_bucket(iter->walker.tbl, iter->slot)); !rht_is_a_nulls(p);
		     p = rcu_dereference(p->next)) {
			if (!rhlist) {
				skip++;
				if (p == iter->p) {
					iter->skip = skip;
					return 0;
				}
				continue;
			}
			for (struct rhlist_head *list = container_of(p, struct rhlist_head, rhead); list;
			     list = rcu_dereference(list->next)) {
				skip++;
				if (list == iter->list) {
					iter->p = p;
					iter->skip = skip;
					return 0;
				}
			}
		}
		iter->p = nullptr;
	}
	return 0;
}

void *rhashtable_walk_next(struct rhashtable_iter *iter)
{
	struct rhlist_head *list = iter->list;
	struct rhashtable *ht = iter->ht;
	struct rhash_head *p = iter->p;
	bool rhlist = ht->rhlist;

	if (p) {
		if (!rhlist || !(list = rcu_dereference(list->next))) {
			p = rcu_dereference(p->next);
			list = container_of(p, struct rhlist_head, rhead);
		}
		if (!rht_is_a_nulls(p))
			return rht_walk_hold(iter, p, list);
		iter->skip = 0;
		iter->slot++;
	}
	return rht_walk_find_next(iter);
}

void *rhashtable_walk_peek(struct rhashtable_iter *iter)
{
	struct rhashtable *ht = iter->ht;

	if (iter->p)
		return rht_obj(ht, ht->rhlist ? &iter->list->rhead : iter->p);
	/* skip counts the entry last returned: search from it again. */
	if (iter->skip)
		iter->skip--;
	return rht_walk_find_next(iter);
}

void rhashtable_walk_stop(struct rhashtable_iter *iter)
{
	struct bucket_table *tbl = iter->walker.tbl;
	struct rhashtable *ht = iter->ht;

	if (tbl) {
		spin_lock(&ht->lock);
		if (READ_ONCE(tbl->rcu.func) == bucket_table_free_rcu)
			iter->walker.tbl = nullptr;
		else
			list_add(&iter->walker.list, &tbl->walkers);
		spin_unlock(&ht->lock);
	}
	rcu_read_unlock();
}

/* The owners' paths. */

void *rhashtable_lookup(struct rhashtable *ht, const void *key, const struct rhashtable_params params)
{
	struct bucket_table *tbl = rht_tbl(ht);

	(void)params;
	do {
		bucket_t *bkt = rht_bucket(tbl, rht_key_hash(ht, tbl, key));
		struct rhash_head *he;

		do {
			for (he = rht_ptr(bkt); !rht_is_a_nulls(he); he = rcu_dereference(he->next)) {
				if (rht_key_equal(ht, key, he))
					return rht_obj(ht, he);
			}
			/* Ended in another chain: an entry moved during the walk. */
		} while (he != rht_marker(bkt));
		/* A resize may have moved the entry on: look there too. */
		smp_rmb();
		tbl = rcu_dereference(tbl->future_tbl);
	} while (tbl);
	return nullptr;
}

void *rhashtable_lookup_fast(struct rhashtable *ht, const void *key, const struct rhashtable_params params)
{
	void *obj;

	rcu_read_lock();
	obj = rhashtable_lookup(ht, key, params);
	rcu_read_unlock();
	return obj;
}

struct rhlist_head *rhltable_lookup(struct rhltable *hlt, const void *key, const struct rhashtable_params params)
{
	void *obj = rhashtable_lookup(&hlt->ht, key, params);

	return obj ? (struct rhlist_head *)((char *)obj + hlt->ht.p.head_offset) : nullptr;
}

static int rht_insert_result(void *r)
{
	if (IS_ERR(r))
		return (int)PTR_ERR(r);
	return r ? -EEXIST : 0;
}

int rhashtable_lookup_insert_fast(struct rhashtable *ht, struct rhash_head *obj, const struct rhashtable_params params)
{
	(void)params;
	return rht_insert_result(rhashtable_insert_slow(ht, (const char *)rht_obj(ht, obj) + ht->p.key_offset, obj));
}

int rhashtable_lookup_insert_key(struct rhashtable *ht, const void *key, struct rhash_head *obj,
				 const struct rhashtable_params params)
{
	(void)params;
	return rht_insert_result(rhashtable_insert_slow(ht, key, obj));
}

void *rhashtable_lookup_get_insert_fast(struct rhashtable *ht, struct rhash_head *obj,
					const struct rhashtable_params params)
{
	(void)params;
	return rhashtable_insert_slow(ht, (const char *)rht_obj(ht, obj) + ht->p.key_offset, obj);
}

int rhashtable_insert_fast(struct rhashtable *ht, struct rhash_head *obj, const struct rhashtable_params params)
{
	(void)params;
	return rht_insert_result(rhashtable_insert_slow(ht, nullptr, obj));
}

int rhltable_insert_key(struct rhltable *hlt, const void *key, struct rhlist_head *list,
			const struct rhashtable_params params)
{
	(void)params;
	return rht_insert_result(rhashtable_insert_slow(&hlt->ht, key, &list->rhead));
}

int rhltable_insert(struct rhltable *hlt, struct rhlist_head *list, const struct rhashtable_params params)
{
	return rhltable_insert_key(hlt, (const char *)rht_obj(&hlt->ht, &list->rhead) + hlt->ht.p.key_offset, list,
				   params);
}

} // extern "C"

/* Takes obj out of tbl: 1 when a chain entry left (nelems drops), 0 when
 * only a list element did, -ENOENT when obj is not there. */
static int rht_remove_one(struct rhashtable *ht, struct bucket_table *tbl, struct rhash_head *obj)
{
	bucket_t *bkt = rht_bucket_var(tbl, rht_head_hash(ht, tbl, obj));
	struct rhash_head __rcu **pprev = nullptr;
	struct rhash_head *he;
	unsigned long flags;

	if (!bkt)
		return -ENOENT;
	flags = rht_lock(bkt);
	for (he = rht_ptr(bkt); !rht_is_a_nulls(he); pprev = &he->next, he = rcu_dereference_protected(he->next, 1)) {
		if (he != obj) {
			if (!ht->rhlist)
				continue;
			/* A later element of this key's list? */
			struct rhlist_head __rcu **lpprev = &container_of(he, struct rhlist_head, rhead)->next;
			struct rhlist_head *list = container_of(obj, struct rhlist_head, rhead), *l;

			for (; (l = rcu_dereference_protected(*lpprev, 1)); lpprev = &l->next) {
				if (l == list) {
					rcu_assign_pointer(*lpprev, rcu_dereference_protected(list->next, 1));
					rht_unlock(bkt, flags);
					return 0;
				}
			}
			continue;
		}
		struct rhash_head *next = rcu_dereference_protected(he->next, 1);
		int ret = 1;

		if (ht->rhlist) {
			struct rhlist_head *lnext =
				rcu_dereference_protected(container_of(obj, struct rhlist_head, rhead)->next, 1);

			/* The key's next element takes its place in the chain. */
			if (lnext) {
				RCU_INIT_POINTER(lnext->rhead.next, next);
				next = &lnext->rhead;
				ret = 0;
			}
		}
		if (pprev)
			rcu_assign_pointer(*pprev, next);
		else
			rht_assign_locked(bkt, next);
		rht_unlock(bkt, flags);
		return ret;
	}
	rht_unlock(bkt, flags);
	return -ENOENT;
}

static int rht_remove(struct rhashtable *ht, struct rhash_head *obj)
{
	struct bucket_table *tbl;
	bool kick = false;
	int err;

	rcu_read_lock();
	tbl = rht_tbl(ht);
	/* A resize may have moved it to the future table. */
	while ((err = rht_remove_one(ht, tbl, obj)) < 0 && (tbl = rcu_dereference(tbl->future_tbl)))
		;
	if (err > 0) {
		atomic_dec(&ht->nelems);
		kick = ht->p.automatic_shrinking && rht_shrink_below_30(ht, tbl);
	}
	rcu_read_unlock();
	if (kick)
		schedule_work(&ht->run_work);
	return err < 0 ? err : 0;
}

extern "C" {

int rhashtable_remove_fast(struct rhashtable *ht, struct rhash_head *obj, const struct rhashtable_params params)
{
	(void)params;
	return rht_remove(ht, obj);
}

int rhltable_remove(struct rhltable *hlt, struct rhlist_head *list, const struct rhashtable_params params)
{
	(void)params;
	return rht_remove(&hlt->ht, &list->rhead);
}

/* Arrays of spinlocks for other hash tables. */

int __alloc_bucket_spinlocks(spinlock_t **locks, unsigned int *locks_mask, size_t max_size, unsigned int cpu_mult,
			     gfp_t gfp, const char *name, struct lock_class_key *key)
{
	unsigned int size = (unsigned int)max_size;
	spinlock_t *tlocks;

	(void)name;
	(void)key;
	if (cpu_mult) {
		unsigned int cpus = min(num_possible_cpus(), 64U);

		size = (unsigned int)min((size_t)cpus * cpu_mult, max_size);
	}
	tlocks = (spinlock_t *)kvmalloc_array(size, sizeof(spinlock_t), gfp);
	if (!tlocks)
		return -ENOMEM;
	for (unsigned int i = 0; i < size; i++)
		spin_lock_init(&tlocks[i]);
	*locks = tlocks;
	*locks_mask = size - 1;
	return 0;
}

void free_bucket_spinlocks(spinlock_t *locks) { kvfree(locks); }

} // extern "C"
