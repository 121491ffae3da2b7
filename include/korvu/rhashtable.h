/* Resizable hash tables of intrusive entries: each entry embeds a
 * struct rhash_head (or, in a table of lists, a struct rhlist_head) and
 * carries its key at a fixed offset; the table's parameters say where.
 *
 * Lookups run under RCU without a lock; insertions and removals lock one
 * bucket through bit 0 of its word. A work item grows the table above
 * three quarters full and, with automatic shrinking, shrinks it below
 * 30%, moving entries one at a time into the next table while readers
 * look in both. Plain tables hold one entry per key; tables of lists
 * chain further entries of a key behind its first. */
#pragma once

#include <korvu/atomic.h>
#include <korvu/err.h>
#include <korvu/gfp_types.h>
#include <korvu/list.h>
#include <korvu/lockdep_types.h>
#include <korvu/mutex.h>
#include <korvu/rcupdate.h>
#include <korvu/spinlock_types.h>
#include <korvu/types.h>
#include <korvu/workqueue.h>

struct rhash_head {
	struct rhash_head __rcu *next;
};

struct rhlist_head {
	struct rhash_head rhead;
	struct rhlist_head __rcu *next;
};

/* A bucket word: the first entry's rhash_head address, bit 0 its lock.
 * Only ever used through pointers. */
struct rhash_lock_head {};

struct bucket_table {
	unsigned int size;
	unsigned int nest;
	u32 hash_rnd;
	struct list_head walkers;
	struct rcu_head rcu;
	struct bucket_table __rcu *future_tbl;
	struct rhash_lock_head __rcu *buckets[];
};

struct rhashtable;

struct rhashtable_compare_arg {
	struct rhashtable *ht;
	const void *key;
};

typedef u32 (*rht_hashfn_t)(const void *data, u32 len, u32 seed);
typedef u32 (*rht_obj_hashfn_t)(const void *data, u32 len, u32 seed);
typedef int (*rht_obj_cmpfn_t)(struct rhashtable_compare_arg *arg, const void *obj);

struct rhashtable_params {
	u16 nelem_hint;
	u16 key_len;
	u16 key_offset;
	u16 head_offset;
	unsigned int max_size;
	u16 min_size;
	bool automatic_shrinking;
	rht_hashfn_t hashfn;
	rht_obj_hashfn_t obj_hashfn;
	rht_obj_cmpfn_t obj_cmpfn;
};

struct rhashtable {
	struct bucket_table __rcu *tbl;
	/* In 32-bit words when the default word hash was chosen. */
	unsigned int key_len;
	unsigned int max_elems;
	struct rhashtable_params p;
	bool rhlist;
	struct work_struct run_work;
	/* Serialises resizing and destruction. */
	struct mutex mutex;
	/* Guards every table's walkers list and a walker's return to it. */
	spinlock_t lock;
	/* Entries in bucket chains (in a table of lists: keys). */
	atomic_t nelems;
};

struct rhltable {
	struct rhashtable ht;
};

struct rhashtable_walker {
	struct list_head list;
	struct bucket_table *tbl;
};

struct rhashtable_iter {
	struct rhashtable *ht;
	struct rhash_head *p;
	struct rhlist_head *list;
	struct rhashtable_walker walker;
	unsigned int slot;
	unsigned int skip;
	bool end_of_table;
};

struct lock_class_key;

extern "C" {
int rhashtable_init_noprof(struct rhashtable *ht, const struct rhashtable_params *params);
int rhltable_init_noprof(struct rhltable *hlt, const struct rhashtable_params *params);
void rhashtable_destroy(struct rhashtable *ht);
void rhashtable_free_and_destroy(struct rhashtable *ht, void (*free_fn)(void *ptr, void *arg), void *arg);

/* NULL when obj went in, the entry already holding the key (plain
 * tables), or an error pointer: -E2BIG, -ENOMEM, -EBUSY. A NULL key
 * matches nothing. */
void *rhashtable_insert_slow(struct rhashtable *ht, const void *key, struct rhash_head *obj);

/* Buckets of nested tables: never NULL (an absent page reads as the
 * shared empty bucket), NULL when absent, NULL when a page could not be
 * allocated. */
struct rhash_lock_head __rcu **rht_bucket_nested(const struct bucket_table *tbl, unsigned int hash);
struct rhash_lock_head __rcu **__rht_bucket_nested(const struct bucket_table *tbl, unsigned int hash);
struct rhash_lock_head __rcu **rht_bucket_nested_insert(struct rhashtable *ht, struct bucket_table *tbl,
							 unsigned int hash);

/* Walks see every entry present throughout the walk at least once; one
 * that spans a resize may see entries twice, after an -EAGAIN. A stopped
 * walk finds its place again by the entry it holds: when that entry is
 * removed before the walk starts again, the walk resumes by a count of
 * the bucket's entries and may pass over one. Between start and stop the
 * caller is an RCU reader and may not sleep. */
void rhashtable_walk_enter(struct rhashtable *ht, struct rhashtable_iter *iter);
void rhashtable_walk_exit(struct rhashtable_iter *iter);
int rhashtable_walk_start_check(struct rhashtable_iter *iter);
void *rhashtable_walk_next(struct rhashtable_iter *iter);
void *rhashtable_walk_peek(struct rhashtable_iter *iter);
void rhashtable_walk_stop(struct rhashtable_iter *iter);

u32 rhashtable_jhash2(const void *key, u32 length, u32 seed);

int __alloc_bucket_spinlocks(spinlock_t **locks, unsigned int *locks_mask, size_t max_size, unsigned int cpu_mult,
			     gfp_t gfp, const char *name, struct lock_class_key *key);
void free_bucket_spinlocks(spinlock_t *locks);

/* The owners' paths. params must be the ones the table was set up with;
 * the table's normalised copy is what they use. */

/* The entry holding key, or NULL. rhashtable_lookup wants the caller in
 * an RCU read-side section; the _fast form enters one itself. */
void *rhashtable_lookup(struct rhashtable *ht, const void *key, const struct rhashtable_params params);
void *rhashtable_lookup_fast(struct rhashtable *ht, const void *key, const struct rhashtable_params params);
/* 0, -EEXIST (the key is present), -E2BIG, -ENOMEM or -EBUSY. */
int rhashtable_lookup_insert_fast(struct rhashtable *ht, struct rhash_head *obj,
				  const struct rhashtable_params params);
/* As above for a key that is not stored plainly in the entry. */
int rhashtable_lookup_insert_key(struct rhashtable *ht, const void *key, struct rhash_head *obj,
				 const struct rhashtable_params params);
/* NULL, the entry holding obj's key, or an error pointer. */
void *rhashtable_lookup_get_insert_fast(struct rhashtable *ht, struct rhash_head *obj,
					const struct rhashtable_params params);
/* Inserts without looking for the key: 0 or an error. */
int rhashtable_insert_fast(struct rhashtable *ht, struct rhash_head *obj, const struct rhashtable_params params);
/* 0, or -ENOENT when obj is not in the table. */
int rhashtable_remove_fast(struct rhashtable *ht, struct rhash_head *obj, const struct rhashtable_params params);

/* Tables of lists: the first element under key (follow ->next for the
 * rest, newest first), inserts that never fail for a present key. */
struct rhlist_head *rhltable_lookup(struct rhltable *hlt, const void *key, const struct rhashtable_params params);
int rhltable_insert_key(struct rhltable *hlt, const void *key, struct rhlist_head *list,
			const struct rhashtable_params params);
int rhltable_insert(struct rhltable *hlt, struct rhlist_head *list, const struct rhashtable_params params);
int rhltable_remove(struct rhltable *hlt, struct rhlist_head *list, const struct rhashtable_params params);
}

#define rhashtable_init(ht, params) rhashtable_init_noprof(ht, params)
#define rhltable_init(hlt, params) rhltable_init_noprof(hlt, params)
#define alloc_bucket_spinlocks(locks, mask, max, mult, gfp)                                  \
	({                                                                                   \
		static struct lock_class_key __key;                                          \
		__alloc_bucket_spinlocks(locks, mask, max, mult, gfp, #locks "_lock", &__key); \
	})

/* Start a walk, ignoring a table change (entries may come twice). */
static inline void rhashtable_walk_start(struct rhashtable_iter *iter) { (void)rhashtable_walk_start_check(iter); }

static inline void rhltable_walk_enter(struct rhltable *hlt, struct rhashtable_iter *iter)
{
	rhashtable_walk_enter(&hlt->ht, iter);
}

static inline void rhltable_destroy(struct rhltable *hlt) { rhashtable_destroy(&hlt->ht); }
static inline void rhltable_free_and_destroy(struct rhltable *hlt, void (*free_fn)(void *ptr, void *arg), void *arg)
{
	rhashtable_free_and_destroy(&hlt->ht, free_fn, arg);
}
