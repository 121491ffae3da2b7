// Chained hash tables of the policy database.
#include <korvu/errno.h>
#include <korvu/kernel.h>
#include <korvu/sched.h>
#include <korvu/slab.h>

#include "hashtab.h"

// Implements insertion, lookup, traversal, duplication and teardown for tables whose chains are
// sorted by a caller-supplied compare function. hashtab_init fixes the number of chains, and the
// table never grows afterwards; a low hint only makes the chains longer. hashtab_insert finds the
// place in a chain and __hashtab_insert links the node there. The node cache is shared by all
// tables, so hashtab_cache_init must run before the first insertion.
static struct kmem_cache *hashtab_node_cachep;

/* The chain count for a hint: the next power of two, or none for 0 and for
 * hints no u32 power of two can hold. */
static u32 hashtab_compute_size(u32 nel)
{
	if (nel == 0 || nel > (1u << 31))
		return 0;
	u32 size = 1;
	// A hint of 5 steps through 1, 2 and 4 to 8. The limit above keeps the shift from overflowing
	// to 0 and looping forever.
	while (size < nel)
		size <<= 1;
	return size;
}

extern "C" int hashtab_init(struct hashtab *h, u32 nel_hint)
{
	u32 size = hashtab_compute_size(nel_hint);

	h->size = 0;
	h->nel = 0;
	h->htable = nullptr;
	if (size) {
		h->htable = static_cast<struct hashtab_node **>(kcalloc(size, sizeof(*h->htable), GFP_KERNEL));
		if (!h->htable)
			return -ENOMEM;
		// size is set only once the array exists, so a failed table still looks empty to search
		// and destroy.
		h->size = size;
	}
	return 0;
}

// dst is the link to insert at, either a chain head or some node's next. The caller must already
// have ruled out duplicates and chosen the sorted position, as neither is checked here.
extern "C" int __hashtab_insert(struct hashtab *h, struct hashtab_node **dst, void *key, void *datum)
{
	auto *node = static_cast<struct hashtab_node *>(kmem_cache_zalloc(hashtab_node_cachep, GFP_KERNEL));
	if (!node)
		return -ENOMEM;
	node->key = key;
	node->datum = datum;
	node->next = *dst;
	*dst = node;
	h->nel++;
	return 0;
}

int hashtab_insert(struct hashtab *h, void *key, void *datum, struct hashtab_key_params key_params)
{
	cond_resched();
	if (!h->size || h->nel == U32_MAX)
		return -EINVAL;

	// size is a power of two, so masking with size - 1 always yields a valid chain index.
	struct hashtab_node **dst = &h->htable[key_params.hash(key) & (h->size - 1)];
	for (struct hashtab_node *cur = *dst; cur; dst = &cur->next, cur = cur->next) {
		int cmp = key_params.cmp(key, cur->key);
		if (cmp == 0)
			return -EEXIST;
		if (cmp < 0)
			break;
	}
	return __hashtab_insert(h, dst, key, datum);
}

void *hashtab_search(const struct hashtab *h, const void *key, struct hashtab_key_params key_params)
{
	if (!h->size)
		return nullptr;
	for (struct hashtab_node *cur = h->htable[key_params.hash(key) & (h->size - 1)]; cur;
	     cur = cur->next) {
		int cmp = key_params.cmp(key, cur->key);
		if (cmp == 0)
			return cur->datum;
		if (cmp < 0)
			break;
	}
	return nullptr;
}

extern "C" void hashtab_destroy(struct hashtab *h)
{
	for (u32 i = 0; i < h->size; i++) {
		struct hashtab_node *cur = h->htable[i];
		while (cur) {
			struct hashtab_node *next = cur->next;
			kmem_cache_free(hashtab_node_cachep, cur);
			cur = next;
		}
		h->htable[i] = nullptr;
	}
	kfree(h->htable);
	h->htable = nullptr;
	h->size = 0;
	h->nel = 0;
}

extern "C" int hashtab_map(struct hashtab *h, int (*apply)(void *k, void *d, void *args), void *args)
{
	for (u32 i = 0; i < h->size; i++) {
		for (struct hashtab_node *cur = h->htable[i]; cur; cur = cur->next) {
			// The next pointer is read after this call, so apply must not free the node. A nonzero
			// return ends the walk and is passed back.
			int ret = apply(cur->key, cur->datum, args);
			if (ret)
				return ret;
		}
	}
	return 0;
}

extern "C" int hashtab_duplicate(struct hashtab *new_tab, const struct hashtab *orig,
				 int (*copy)(struct hashtab_node *new_node,
					     const struct hashtab_node *orig_node, void *args),
				 int (*destroy)(void *k, void *d, void *args), void *args)
{
	new_tab->size = 0;
	new_tab->nel = 0;
	new_tab->htable = nullptr;
	if (orig->size) {
		new_tab->htable = static_cast<struct hashtab_node **>(
			kcalloc(orig->size, sizeof(*new_tab->htable), GFP_KERNEL));
		if (!new_tab->htable)
			return -ENOMEM;
	}
	new_tab->size = orig->size;

	for (u32 i = 0; i < orig->size; i++) {
		struct hashtab_node **tail = &new_tab->htable[i];
		for (const struct hashtab_node *cur = orig->htable[i]; cur; cur = cur->next) {
			auto *node = static_cast<struct hashtab_node *>(
				kmem_cache_zalloc(hashtab_node_cachep, GFP_KERNEL));
			if (!node)
				goto error;
			// copy must leave next null, since the error path follows it. A node whose copy fails
			// never reaches destroy, so copy has to release its own partial work.
			if (copy(node, cur, args)) {
				kmem_cache_free(hashtab_node_cachep, node);
				goto error;
			}
			*tail = node;
			// Appending at the tail keeps the sorted order of the original chain without comparing
			// keys.
			tail = &node->next;
			new_tab->nel++;
		}
	}
	return 0;

error:
	for (u32 i = 0; i < new_tab->size; i++) {
		struct hashtab_node *cur = new_tab->htable[i];
		while (cur) {
			struct hashtab_node *next = cur->next;
			if (destroy)
				destroy(cur->key, cur->datum, args);
			kmem_cache_free(hashtab_node_cachep, cur);
			cur = next;
		}
	}
	kfree(new_tab->htable);
	new_tab->htable = nullptr;
	new_tab->size = 0;
	new_tab->nel = 0;
	return -ENOMEM;
}

extern "C" void hashtab_cache_init(void)
{
	hashtab_node_cachep = KMEM_CACHE(hashtab_node, SLAB_PANIC);
}
