/* Until the resizable hash tables of the core data structures: one
 * table behind one spin lock. Lookups, insertions and removals all take
 * the lock (the real table's lookups are lock-free under RCU and its
 * writers lock one bucket); the table doubles when it is three quarters
 * full and, with automatic shrinking, halves below a quarter, resized in
 * place under the lock with a non-blocking allocation (a failed one
 * keeps the old size). Keys are hashed with the lookup3 hash and a seed
 * fixed per table. */
#include <korvu/errno.h>
#include <korvu/jhash.h>
#include <korvu/kernel.h>
#include <korvu/rhashtable.h>
#include <korvu/slab.h>
#include <korvu/spinlock.h>
#include <korvu/string.h>

static u32 rht_default_hash(const void *data, u32 len, u32 seed)
{
	const u8 *k = (const u8 *)data;
	u32 h = seed;

	/* Whole words through jhash2, the tail byte by byte. */
	if (!(len & 3))
		return jhash2((const u32 *)data, len / 4, seed);
	for (u32 i = 0; i < len; i++)
		h = jhash_1word(k[i], h);
	return h;
}

static u32 rht_hash(const struct rhashtable *ht, const void *key)
{
	rht_hashfn_t fn = ht->p.hashfn ? ht->p.hashfn : rht_default_hash;

	return fn(key, ht->p.key_len, ht->seed) & (ht->size - 1);
}

static const void *rht_key(const struct rhashtable *ht, const struct rhash_head *he)
{
	return (const char *)he - ht->p.head_offset + ht->p.key_offset;
}

static unsigned int rht_pow2(unsigned int n)
{
	unsigned int p = 1;

	while (p < n)
		p <<= 1;
	return p;
}

/* Rehashes into size buckets. Caller holds the lock. */
static void rht_resize(struct rhashtable *ht, unsigned int size)
{
	struct rhash_head **nb = (struct rhash_head **)kcalloc(size, sizeof(*nb), GFP_ATOMIC | __GFP_NOWARN);
	struct rhash_head **ob = ht->buckets;
	unsigned int osize = ht->size;

	if (!nb)
		return;
	ht->buckets = nb;
	ht->size = size;
	for (unsigned int i = 0; i < osize; i++) {
		struct rhash_head *he = ob[i], *next;

		for (; he; he = next) {
			u32 b = rht_hash(ht, rht_key(ht, he));

			next = he->next;
			he->next = nb[b];
			nb[b] = he;
		}
	}
	kfree(ob);
}

extern "C" {

int rhashtable_init_noprof(struct rhashtable *ht, const struct rhashtable_params *params)
{
	unsigned int size;

	if (!params->key_len)
		return -EINVAL;
	memset(ht, 0, sizeof(*ht));
	spin_lock_init(&ht->lock);
	ht->p = *params;
	ht->p.min_size = (u16)max(rht_pow2(params->min_size), 4U);
	ht->max_elems = 1U << 31;
	if (params->max_size) {
		ht->p.max_size = rht_pow2(params->max_size + 1) >> 1;
		if (ht->p.max_size <= 1U << 30)
			ht->max_elems = ht->p.max_size * 2;
	}
	size = params->nelem_hint ? max((unsigned int)ht->p.min_size, rht_pow2(params->nelem_hint * 4 / 3))
				  : max((unsigned int)ht->p.min_size, 64U);
	ht->buckets = (struct rhash_head **)kcalloc(size, sizeof(*ht->buckets), GFP_KERNEL);
	if (!ht->buckets) {
		size = ht->p.min_size;
		ht->buckets = (struct rhash_head **)kcalloc(size, sizeof(*ht->buckets), GFP_KERNEL | __GFP_NOFAIL);
	}
	ht->size = size;
	ht->seed = jhash_1word((u32)(unsigned long)ht, JHASH_INITVAL);
	atomic_set(&ht->nelems, 0);
	return 0;
}

void rhashtable_free_and_destroy(struct rhashtable *ht, void (*free_fn)(void *ptr, void *arg), void *arg)
{
	if (free_fn) {
		for (unsigned int i = 0; i < ht->size; i++) {
			struct rhash_head *he = ht->buckets[i], *next;

			for (; he; he = next) {
				next = he->next;
				free_fn((char *)he - ht->p.head_offset, arg);
			}
		}
	}
	kfree(ht->buckets);
	ht->buckets = nullptr;
	ht->size = 0;
}

void rhashtable_destroy(struct rhashtable *ht) { rhashtable_free_and_destroy(ht, nullptr, nullptr); }

void *rhashtable_lookup_fast(struct rhashtable *ht, const void *key, const struct rhashtable_params params)
{
	struct rhash_head *he;
	void *found = nullptr;
	unsigned long flags;

	spin_lock_irqsave(&ht->lock, flags);
	for (he = ht->buckets[rht_hash(ht, key)]; he; he = he->next) {
		if (!memcmp(rht_key(ht, he), key, ht->p.key_len)) {
			found = (char *)he - ht->p.head_offset;
			break;
		}
	}
	spin_unlock_irqrestore(&ht->lock, flags);
	return found;
}

int rhashtable_lookup_insert_fast(struct rhashtable *ht, struct rhash_head *obj,
				  const struct rhashtable_params params)
{
	const void *key = rht_key(ht, obj);
	struct rhash_head *he;
	unsigned long flags;
	u32 b;

	spin_lock_irqsave(&ht->lock, flags);
	b = rht_hash(ht, key);
	for (he = ht->buckets[b]; he; he = he->next) {
		if (!memcmp(rht_key(ht, he), key, ht->p.key_len)) {
			spin_unlock_irqrestore(&ht->lock, flags);
			return -EEXIST;
		}
	}
	if ((unsigned int)atomic_read(&ht->nelems) >= ht->max_elems) {
		spin_unlock_irqrestore(&ht->lock, flags);
		return -E2BIG;
	}
	obj->next = ht->buckets[b];
	ht->buckets[b] = obj;
	atomic_inc(&ht->nelems);
	if ((unsigned int)atomic_read(&ht->nelems) > ht->size / 4 * 3 && (!ht->p.max_size || ht->size < ht->p.max_size))
		rht_resize(ht, ht->size * 2);
	spin_unlock_irqrestore(&ht->lock, flags);
	return 0;
}

int rhashtable_remove_fast(struct rhashtable *ht, struct rhash_head *obj, const struct rhashtable_params params)
{
	struct rhash_head **pp;
	unsigned long flags;
	int ret = -ENOENT;

	spin_lock_irqsave(&ht->lock, flags);
	for (pp = &ht->buckets[rht_hash(ht, rht_key(ht, obj))]; *pp; pp = &(*pp)->next) {
		if (*pp == obj) {
			*pp = obj->next;
			atomic_dec(&ht->nelems);
			ret = 0;
			break;
		}
	}
	if (!ret && ht->p.automatic_shrinking && ht->size > ht->p.min_size &&
	    (unsigned int)atomic_read(&ht->nelems) < ht->size / 4)
		rht_resize(ht, ht->size / 2);
	spin_unlock_irqrestore(&ht->lock, flags);
	return ret;
}

} // extern "C"
