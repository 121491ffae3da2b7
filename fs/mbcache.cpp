/* The metadata block cache: a hash of bit-locked buckets from key to
 * (key, value) entries, an LRU list with second-chance trimming, and a
 * shrinker plus background work that keep it near 16 entries a bucket. */
#include <korvu/bitops.h>
#include <korvu/errno.h>
#include <korvu/init.h>
#include <korvu/mbcache.h>
#include <korvu/sched.h>
#include <korvu/shrinker.h>
#include <korvu/slab.h>
#include <korvu/spinlock.h>
#include <korvu/workqueue.h>

// Stores entries that callers look up by key and then hold by reference count. Creation hashes an
// entry under its bucket lock and afterwards puts it on the list under c_list_lock; in the code
// here the two locks are taken one after the other, not nested. Removal starts by moving the count
// to 0 atomically, which makes later lookups refuse the entry, then takes it off the list and
// finally unhashes and frees it. The shrinker callbacks and the work item both trim through
// mb_cache_shrink, so they must be stopped before the cache is torn down.
struct mb_cache {
	struct hlist_bl_head *c_hash;
	int c_bucket_bits;
	unsigned long c_max_entries;
	spinlock_t c_list_lock;
	struct list_head c_list;
	unsigned long c_entry_count;
	struct shrinker *c_shrink;
	struct work_struct c_shrink_work;
};

namespace {

struct kmem_cache *mb_entry_cache;

/* Entries creation trims at once past twice the limit. */
constexpr unsigned long SYNC_SHRINK_BATCH = 64;

struct hlist_bl_head *mb_cache_entry_head(struct mb_cache *cache, u32 key)
{
	// The product wraps at 32 bits and its top c_bucket_bits bits pick the bucket: with 10 bits,
	// key 1 gives 0x61C88647 >> 22 = 391 and key 2 gives 782.
	u32 bucket = (u32)(key * 0x61C88647u) >> (32 - cache->c_bucket_bits);
	return &cache->c_hash[bucket];
}

// Fails once the count is 0: such an entry can still be in its bucket while its remover is on the
// way to unhash it.
bool entry_get_unless_zero(struct mb_cache_entry *entry) { return atomic_inc_not_zero(&entry->e_refcnt); }

/* The next reusable entry of key after entry (from the start if entry is
 * nullptr or no longer hashed), referenced; the caller's reference on
 * entry is dropped. */
struct mb_cache_entry *__entry_find(struct mb_cache *cache, struct mb_cache_entry *entry, u32 key)
{
	struct mb_cache_entry *old_entry = entry;
	struct hlist_bl_head *head = mb_cache_entry_head(cache, key);
	struct hlist_bl_node *node;
	hlist_bl_lock(head);
	if (entry && !hlist_bl_unhashed(&entry->e_hash_list))
		node = entry->e_hash_list.next;
	else
		node = hlist_bl_first(head);
	for (; node; node = node->next) {
		entry = hlist_bl_entry(node, struct mb_cache_entry, e_hash_list);
		if (entry->e_key == key && test_bit(MBE_REUSABLE_B, &entry->e_flags) && entry_get_unless_zero(entry))
			goto out;
	}
	// After a full walk entry still points at the last node tried, so it is reset to report no
	// match.
	entry = nullptr;
out:
	// The old entry is put only after this, as its reference had to keep it valid while its next
	// pointer was read.
	hlist_bl_unlock(head);
	if (old_entry)
		mb_cache_entry_put(cache, old_entry);
	return entry;
}

unsigned long mb_cache_count(struct shrinker *shrink, struct shrink_control *sc)
{
	return mb_cache_entry_count(static_cast<struct mb_cache *>(shrink->private_data));
}

unsigned long mb_cache_scan(struct shrinker *shrink, struct shrink_control *sc)
{
	return mb_cache_shrink(static_cast<struct mb_cache *>(shrink->private_data), sc->nr_to_scan);
}

void mb_cache_shrink_worker(struct work_struct *work)
{
	struct mb_cache *cache = container_of(work, struct mb_cache, c_shrink_work);
	// With 1024 buckets the limit is 16384 entries, so one run visits at most 1024.
	mb_cache_shrink(cache, cache->c_max_entries / 16);
}

} // namespace

extern "C" {

unsigned long mb_cache_entry_count(struct mb_cache *cache) { return READ_ONCE(cache->c_entry_count); }

// Returns 0, -ENOMEM, or -EBUSY if the same key and value are already hashed. The limits are soft:
// past them trimming is started, but the entry is still added.
int mb_cache_entry_create(struct mb_cache *cache, gfp_t mask, u32 key, u64 value, bool reusable)
{
	if (cache->c_entry_count >= cache->c_max_entries)
		schedule_work(&cache->c_shrink_work);
	if (cache->c_entry_count >= 2 * cache->c_max_entries)
		mb_cache_shrink(cache, SYNC_SHRINK_BATCH);
	// Allocated before the bucket lock is taken, since mask may allow sleeping and the bit lock
	// may not be held across that.
	struct mb_cache_entry *entry = static_cast<struct mb_cache_entry *>(kmem_cache_alloc(mb_entry_cache, mask));
	if (!entry)
		return -ENOMEM;
	INIT_LIST_HEAD(&entry->e_list);
	INIT_HLIST_BL_NODE(&entry->e_hash_list);
	/* The hash's reference and the creator's. */
	atomic_set(&entry->e_refcnt, 2);
	entry->e_key = key;
	entry->e_value = value;
	entry->e_flags = 0;
	if (reusable)
		set_bit(MBE_REUSABLE_B, &entry->e_flags);
	struct hlist_bl_head *head = mb_cache_entry_head(cache, key);
	struct hlist_bl_node *node;
	struct mb_cache_entry *dup;
	hlist_bl_lock(head);
	hlist_bl_for_each_entry(dup, node, head, e_hash_list) {
		// Entries may share a key as long as their values differ.
		if (dup->e_key == key && dup->e_value == value) {
			hlist_bl_unlock(head);
			kmem_cache_free(mb_entry_cache, entry);
			return -EBUSY;
		}
	}
	hlist_bl_add_head(&entry->e_hash_list, head);
	hlist_bl_unlock(head);
	{
		// The entry can already be found through the hash here. The creator's reference covers the
		// gap: a concurrent mb_cache_entry_delete_or_get sees at least 3, not 2, and cannot free
		// it before it is listed.
		Guard<spinlock_t> g(&cache->c_list_lock);
		list_add_tail(&entry->e_list, &cache->c_list);
		cache->c_entry_count++;
	}
	mb_cache_entry_put(cache, entry);
	return 0;
}

// The count must already be 0 and the entry off the list. Lookups walk the bucket under the same
// lock, so none can be standing on the entry when it is freed.
void __mb_cache_entry_free(struct mb_cache *cache, struct mb_cache_entry *entry)
{
	struct hlist_bl_head *head = mb_cache_entry_head(cache, entry->e_key);
	hlist_bl_lock(head);
	hlist_bl_del(&entry->e_hash_list);
	hlist_bl_unlock(head);
	kmem_cache_free(mb_entry_cache, entry);
}

void mb_cache_entry_wait_unused(struct mb_cache_entry *entry)
{
	// Two covers the hash's reference and the one of a caller that holds the entry while waiting.
	wait_var_event(&entry->e_refcnt, atomic_read(&entry->e_refcnt) <= 2);
}

struct mb_cache_entry *mb_cache_entry_find_first(struct mb_cache *cache, u32 key)
{
	return __entry_find(cache, nullptr, key);
}

struct mb_cache_entry *mb_cache_entry_find_next(struct mb_cache *cache, struct mb_cache_entry *entry)
{
	return __entry_find(cache, entry, entry->e_key);
}

// Ignores the reusable flag, unlike the lookup by key alone.
struct mb_cache_entry *mb_cache_entry_get(struct mb_cache *cache, u32 key, u64 value)
{
	struct hlist_bl_head *head = mb_cache_entry_head(cache, key);
	struct hlist_bl_node *node;
	struct mb_cache_entry *entry;
	hlist_bl_lock(head);
	hlist_bl_for_each_entry(entry, node, head, e_hash_list) {
		if (entry->e_key == key && entry->e_value == value && entry_get_unless_zero(entry))
			goto out;
	}
	entry = nullptr;
out:
	hlist_bl_unlock(head);
	return entry;
}

// A returned entry is still in use elsewhere and carries a reference the caller must put; nullptr
// means it was absent or has been deleted.
struct mb_cache_entry *mb_cache_entry_delete_or_get(struct mb_cache *cache, u32 key, u64 value)
{
	struct mb_cache_entry *entry = mb_cache_entry_get(cache, key, value);
	if (!entry)
		return nullptr;
	/* Only the cache and this caller hold it: it goes. */
	int two = 2;
	if (!__atomic_compare_exchange_n(&entry->e_refcnt.counter, &two, 0, false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED))
		return entry;
	{
		Guard<spinlock_t> g(&cache->c_list_lock);
		if (!list_empty(&entry->e_list))
			list_del_init(&entry->e_list);
		cache->c_entry_count--;
	}
	__mb_cache_entry_free(cache, entry);
	return nullptr;
}

void mb_cache_entry_touch(struct mb_cache *cache, struct mb_cache_entry *entry)
{
	// Buys the entry one more trip through the list, as mb_cache_shrink clears the bit instead of
	// freeing.
	set_bit(MBE_REFERENCED_B, &entry->e_flags);
}

unsigned long mb_cache_shrink(struct mb_cache *cache, unsigned long nr_to_scan)
{
	unsigned long shrunk = 0;
	spin_lock(&cache->c_list_lock);
	// The budget counts entries visited, not freed, so the loop ends even if every entry is held.
	while (nr_to_scan-- && !list_empty(&cache->c_list)) {
		struct mb_cache_entry *entry = list_first_entry(&cache->c_list, struct mb_cache_entry, e_list);
		// Set anew each round, because a failed exchange overwrites it with the count found.
		int one = 1;
		/* A used or held entry gets another pass. */
		if (test_bit(MBE_REFERENCED_B, &entry->e_flags) ||
		    !__atomic_compare_exchange_n(&entry->e_refcnt.counter, &one, 0, false, __ATOMIC_ACQ_REL,
						 __ATOMIC_RELAXED)) {
			clear_bit(MBE_REFERENCED_B, &entry->e_flags);
			list_move_tail(&entry->e_list, &cache->c_list);
			continue;
		}
		list_del_init(&entry->e_list);
		cache->c_entry_count--;
		// Freeing takes the bucket lock and cond_resched may sleep, so the list lock is dropped;
		// the next round starts again from the head.
		spin_unlock(&cache->c_list_lock);
		__mb_cache_entry_free(cache, entry);
		shrunk++;
		cond_resched();
		spin_lock(&cache->c_list_lock);
	}
	spin_unlock(&cache->c_list_lock);
	return shrunk;
}

struct mb_cache *mb_cache_create(int bucket_bits)
{
	unsigned long bucket_count = 1ul << bucket_bits;
	struct mb_cache *cache = static_cast<struct mb_cache *>(kzalloc(sizeof(*cache), GFP_KERNEL));
	if (!cache)
		return nullptr;
	cache->c_bucket_bits = bucket_bits;
	cache->c_max_entries = bucket_count << 4;
	INIT_LIST_HEAD(&cache->c_list);
	spin_lock_init(&cache->c_list_lock);
	cache->c_hash = static_cast<struct hlist_bl_head *>(
		kmalloc_array(bucket_count, sizeof(struct hlist_bl_head), GFP_KERNEL));
	if (!cache->c_hash)
		goto err_free;
	// kmalloc_array does not zero the memory, so each bucket is set up by hand.
	for (unsigned long i = 0; i < bucket_count; i++)
		INIT_HLIST_BL_HEAD(&cache->c_hash[i]);
	cache->c_shrink = shrinker_alloc(0, "mbcache-shrinker");
	if (!cache->c_shrink)
		goto err_free_hash;
	cache->c_shrink->count_objects = mb_cache_count;
	cache->c_shrink->scan_objects = mb_cache_scan;
	cache->c_shrink->private_data = cache;
	// The callbacks can run from here on, so the list, hash and private_data are ready before it.
	shrinker_register(cache->c_shrink);
	INIT_WORK(&cache->c_shrink_work, mb_cache_shrink_worker);
	return cache;
err_free_hash:
	kfree(cache->c_hash);
err_free:
	kfree(cache);
	return nullptr;
}

void mb_cache_destroy(struct mb_cache *cache)
{
	// The work and the shrinker walk the same list, so both are stopped before it is emptied
	// without locks.
	cancel_work_sync(&cache->c_shrink_work);
	shrinker_free(cache->c_shrink);
	/* Nobody uses the cache any more: no locking. */
	while (!list_empty(&cache->c_list)) {
		struct mb_cache_entry *entry = list_first_entry(&cache->c_list, struct mb_cache_entry, e_list);
		list_del_init(&entry->e_list);
		// Only the hash's reference should be left; more means a caller still holds the entry.
		WARN_ON(atomic_read(&entry->e_refcnt) != 1);
		mb_cache_entry_put(cache, entry);
	}
	// Goes after the entries, since unhashing one locks its bucket.
	kfree(cache->c_hash);
	kfree(cache);
}

int mbcache_init(void)
{
	// One slab cache serves the entries of every mb_cache.
	mb_entry_cache = kmem_cache_create("mb_cache_entry", sizeof(struct mb_cache_entry),
					   alignof(struct mb_cache_entry), SLAB_RECLAIM_ACCOUNT, nullptr);
	return mb_entry_cache ? 0 : -ENOMEM;
}
device_initcall(mbcache_init);

// Every mb_cache must be destroyed first, as a slab cache may not go while objects from it are
// live.
void mbcache_exit(void) { kmem_cache_destroy(mb_entry_cache); }

} // extern "C"
