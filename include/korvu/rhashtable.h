/* Resizable hash tables of intrusive entries: each entry embeds a
 * struct rhash_head and carries its key at a fixed offset; the table's
 * parameters say where. Insertions of a key already present fail with
 * -EEXIST. */
#pragma once

#include <korvu/atomic.h>
#include <korvu/spinlock_types.h>
#include <korvu/types.h>

struct rhash_head {
	struct rhash_head *next;
};

typedef u32 (*rht_hashfn_t)(const void *data, u32 len, u32 seed);

struct rhashtable_params {
	u16 nelem_hint;
	u16 key_len;
	u16 key_offset;
	u16 head_offset;
	unsigned int max_size;
	u16 min_size;
	bool automatic_shrinking;
	rht_hashfn_t hashfn;
};

struct rhashtable {
	/* Guards everything below: the buckets, their chains, the size. */
	spinlock_t lock;
	struct rhash_head **buckets;
	unsigned int size;
	unsigned int max_elems;
	u32 seed;
	struct rhashtable_params p;
	atomic_t nelems;
};

extern "C" {
int rhashtable_init_noprof(struct rhashtable *ht, const struct rhashtable_params *params);
void rhashtable_destroy(struct rhashtable *ht);
void rhashtable_free_and_destroy(struct rhashtable *ht, void (*free_fn)(void *ptr, void *arg), void *arg);
/* The entry whose key equals key, or NULL. Callable under RCU. */
void *rhashtable_lookup_fast(struct rhashtable *ht, const void *key, const struct rhashtable_params params);
/* 0, -EEXIST (an entry with that key is present), -E2BIG (the table is
 * full) or -ENOMEM. */
int rhashtable_lookup_insert_fast(struct rhashtable *ht, struct rhash_head *obj,
				  const struct rhashtable_params params);
/* 0, or -ENOENT when obj is not in the table. */
int rhashtable_remove_fast(struct rhashtable *ht, struct rhash_head *obj, const struct rhashtable_params params);
}

#define rhashtable_init(ht, params) rhashtable_init_noprof(ht, params)
