/* The SID table of one loaded policy: security identifiers for its
 * contexts, the contexts back from them, and a cache of printed texts.
 *
 * SIDs 1 to 27 are the initial SIDs, in a fixed array; every other context
 * gets tree index i and SID i + 28. Readers take no lock: they run under
 * the policy object's read-side protection, read count with acquire order
 * and use only entries below it, and entries are never freed while the
 * table is in use. Writers hold lock with interrupts disabled. */
#pragma once

#include <korvu/list.h>
#include <korvu/spinlock.h>
#include <korvu/types.h>

#include "../include/classmap.h"
#include "context.h"

struct policydb;
struct sidtab_str_cache;

struct sidtab_entry {
	u32 sid;
	u32 hash;
	struct context context;
	struct sidtab_str_cache *cache; /* read under RCU */
	struct hlist_node list;
};

#define SIDTAB_NODE_ALLOC_SIZE 4096
#define SIDTAB_LEAF_ENTRIES 39
#define SIDTAB_INNER_SHIFT 9
#define SIDTAB_INNER_ENTRIES (1u << SIDTAB_INNER_SHIFT)
#define SIDTAB_MAX_LEVEL 3

static_assert(SIDTAB_LEAF_ENTRIES * sizeof(struct sidtab_entry) <= SIDTAB_NODE_ALLOC_SIZE);

struct sidtab_node_leaf {
	struct sidtab_entry entries[SIDTAB_LEAF_ENTRIES];
};

union sidtab_entry_inner {
	struct sidtab_node_inner *ptr_inner;
	struct sidtab_node_leaf *ptr_leaf;
};

struct sidtab_node_inner {
	union sidtab_entry_inner entries[SIDTAB_INNER_ENTRIES];
};

static_assert(sizeof(struct sidtab_node_inner) <= SIDTAB_NODE_ALLOC_SIZE);

struct sidtab_isid_entry {
	int set;
	struct sidtab_entry entry;
};

#define SIDTAB_HASH_BITS 9
#define SIDTAB_HASH_BUCKETS (1u << SIDTAB_HASH_BITS)
#define SIDTAB_CACHE_LEN 256

/* A conversion of a table into the table of the policy being loaded. */
struct convert_context_args {
	struct policydb *oldp;
	struct policydb *newp;
};

struct sidtab_convert_params {
	struct convert_context_args *args;
	struct sidtab *target;
};

struct sidtab {
	/* roots[l] is the root at height l; roots[l]'s child 0 is roots[l - 1]. */
	union sidtab_entry_inner roots[SIDTAB_MAX_LEVEL + 1];
	u32 count; /* entries below it are complete: release after filling */
	/* Set while a load converts this table: additions are converted too. */
	struct sidtab_convert_params *convert;
	bool frozen; /* the table's policy is being replaced: no additions */
	/* Serialises every writer of the tree, count, convert, frozen and the
	 * hash, the target's hash and its additions during a conversion. */
	spinlock_t lock;

	u32 cache_free_slots;
	struct list_head cache_lru_list; /* most recently used first */
	spinlock_t cache_lock; /* the cache list and free slots; never with lock */

	struct sidtab_isid_entry isids[SECINITSID_NUM];
	struct hlist_head context_to_sid[SIDTAB_HASH_BUCKETS];
};

extern "C" {
int sidtab_init(struct sidtab *s);
int sidtab_set_initial(struct sidtab *s, u32 sid, struct context *context);
struct sidtab_entry *sidtab_search_entry(struct sidtab *s, u32 sid);
struct sidtab_entry *sidtab_search_entry_force(struct sidtab *s, u32 sid);
struct context *sidtab_search(struct sidtab *s, u32 sid);
int sidtab_context_to_sid(struct sidtab *s, struct context *context, u32 *sid);
int sidtab_convert(struct sidtab *s, struct sidtab_convert_params *params);
void sidtab_cancel_convert(struct sidtab *s);
void sidtab_freeze_begin(struct sidtab *s, unsigned long *flags);
void sidtab_freeze_end(struct sidtab *s, unsigned long *flags);
void sidtab_destroy(struct sidtab *s);
int sidtab_sid2str_get(struct sidtab *s, struct sidtab_entry *entry, char **out, u32 *out_len);
void sidtab_sid2str_put(struct sidtab *s, struct sidtab_entry *entry, const char *str, u32 str_len);
int sidtab_hash_stats(struct sidtab *sidtab, char *page);
int sidtab_entry_to_string(struct policydb *p, struct sidtab *sidtab, struct sidtab_entry *entry, char **scontext,
			   u32 *scontext_len);
}

/* The SID of a context already in the table, without the lock; 0 when none. */
u32 context_to_sid(struct sidtab *s, struct context *context, u32 hash);
