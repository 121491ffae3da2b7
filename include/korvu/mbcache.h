/* A small index from a content hash to block or inode numbers, for file
 * systems that share identical metadata blocks. */
#pragma once

#include <korvu/atomic.h>
#include <korvu/list.h>
#include <korvu/list_bl.h>
#include <korvu/types.h>
#include <korvu/wait_bit.h>

struct mb_cache;

/* Used lately: survives one trim pass. */
#define MBE_REFERENCED_B 0
/* May be handed out by the find operations. */
#define MBE_REUSABLE_B 1

struct mb_cache_entry {
	struct list_head e_list;
	struct hlist_bl_node e_hash_list;
	atomic_t e_refcnt; /* the cache's own reference plus one per user; 0 while freed */
	u32 e_key;
	unsigned long e_flags;
	u64 e_value;
};

extern "C" {
struct mb_cache *mb_cache_create(int bucket_bits);
void mb_cache_destroy(struct mb_cache *cache);
int mb_cache_entry_create(struct mb_cache *cache, gfp_t mask, u32 key, u64 value, bool reusable);
void __mb_cache_entry_free(struct mb_cache *cache, struct mb_cache_entry *entry);
void mb_cache_entry_wait_unused(struct mb_cache_entry *entry);
struct mb_cache_entry *mb_cache_entry_delete_or_get(struct mb_cache *cache, u32 key, u64 value);
struct mb_cache_entry *mb_cache_entry_find_first(struct mb_cache *cache, u32 key);
struct mb_cache_entry *mb_cache_entry_find_next(struct mb_cache *cache, struct mb_cache_entry *entry);
struct mb_cache_entry *mb_cache_entry_get(struct mb_cache *cache, u32 key, u64 value);
void mb_cache_entry_touch(struct mb_cache *cache, struct mb_cache_entry *entry);
/* Entries the cache holds; trims up to nr unused ones, the number freed. */
unsigned long mb_cache_entry_count(struct mb_cache *cache);
unsigned long mb_cache_shrink(struct mb_cache *cache, unsigned long nr_to_scan);
int mbcache_init(void);
void mbcache_exit(void);
}

static inline void mb_cache_entry_put(struct mb_cache *cache, struct mb_cache_entry *entry)
{
	int cnt = atomic_dec_return(&entry->e_refcnt);
	if (cnt > 0) {
		/* The cache's reference and perhaps a waiter's are all that is left. */
		if (cnt <= 2)
			wake_up_var(&entry->e_refcnt);
		return;
	}
	__mb_cache_entry_free(cache, entry);
}
