// The local storage core shared by every owner kind: map creation and
// freeing, elements and storages, the update flags, the lookup with its
// per-owner cache, and the removal of an owner's elements when it dies.
//
// An element is linked twice: into its owner's storage list (under the
// storage's lock) and into a bucket of its map (under the bucket's lock,
// taken inside the storage's, never the other way round). Readers walk
// both under RCU, or tasks-trace RCU for sleepable programs, so an
// element or storage that a program may still hold is freed only after
// the matching grace period; "reuse now" frees at once and is used only
// when no program can reach the object any more (its owner or its map is
// being destroyed, or it was never published).
#include <korvu/bitops.h>
#include <korvu/bpf.h>
#include <korvu/bpf_local_storage.h>
#include <korvu/bpf_mem_alloc.h>
#include <korvu/btf.h>
#include <korvu/cpumask.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/guard.h>
#include <korvu/kernel.h>
#include <korvu/numa.h>
#include <korvu/rculist.h>
#include <korvu/sched.h>
#include <korvu/slab.h>
#include <korvu/spinlock.h>
#include <korvu/string.h>

/* Elements spread over the buckets by their own address. */
static struct bpf_local_storage_map_bucket *select_bucket(struct bpf_local_storage_map *smap,
							  struct bpf_local_storage_elem *selem)
{
	return &smap->buckets[((u64)(unsigned long)selem * 0x61C8864680B583EBull) >> (64 - smap->bucket_log)];
}

static int mem_charge(struct bpf_local_storage_map *smap, void *owner, u32 size)
{
	struct bpf_map *map = &smap->map;

	if (!map->ops->map_local_storage_charge)
		return 0;
	return map->ops->map_local_storage_charge(smap, owner, size);
}

static void mem_uncharge(struct bpf_local_storage_map *smap, void *owner, u32 size)
{
	struct bpf_map *map = &smap->map;

	if (map->ops->map_local_storage_uncharge)
		map->ops->map_local_storage_uncharge(smap, owner, size);
}

static struct bpf_local_storage __rcu **owner_storage(struct bpf_local_storage_map *smap, void *owner)
{
	return (struct bpf_local_storage __rcu **)smap->map.ops->map_owner_storage_ptr(owner);
}

static bool selem_linked_to_storage_lockless(const struct bpf_local_storage_elem *selem)
{
	return !hlist_unhashed_lockless(&selem->snode);
}

static bool selem_linked_to_storage(const struct bpf_local_storage_elem *selem)
{
	return !hlist_unhashed(&selem->snode);
}

static bool selem_linked_to_map(const struct bpf_local_storage_elem *selem)
{
	return !hlist_unhashed(&selem->map_node);
}

static bool selem_has_spin_lock(const struct bpf_local_storage_map *smap)
{
	return btf_record_has_field(smap->map.record, BPF_SPIN_LOCK);
}

/* A zeroed element or storage record: from the map's object cache ma
 * when it has them, else from the general allocator charged to the map;
 * no warning on failure. */
static void *smap_obj_alloc(struct bpf_local_storage_map *smap, struct bpf_mem_alloc *ma, size_t size, gfp_t gfp_flags)
{
	void *obj;

	if (!smap->bpf_ma)
		return bpf_map_kmalloc_node(&smap->map, size, gfp_flags | __GFP_ZERO | __GFP_NOWARN, NUMA_NO_NODE);
	migrate_disable();
	obj = bpf_mem_cache_alloc_flags(ma, gfp_flags);
	migrate_enable();
	if (obj)
		memset(obj, 0, size);
	return obj;
}

/* ---- freeing ---- */

static void selem_free_rcu(struct rcu_head *rcu)
{
	kfree(container_of(rcu, struct bpf_local_storage_elem, rcu));
}

static void selem_mem_free_rcu(struct rcu_head *rcu)
{
	bpf_mem_cache_raw_free(container_of(rcu, struct bpf_local_storage_elem, rcu));
}

static void storage_free_rcu(struct rcu_head *rcu)
{
	kfree(container_of(rcu, struct bpf_local_storage, rcu));
}

static void storage_mem_free_rcu(struct rcu_head *rcu)
{
	bpf_mem_cache_raw_free(container_of(rcu, struct bpf_local_storage, rcu));
}

extern "C" {

void bpf_selem_free(struct bpf_local_storage_elem *selem, struct bpf_local_storage_map *smap, bool reuse_now)
{
	bpf_obj_free_fields(smap->map.record, selem->sdata.data);
	if (!smap->bpf_ma) {
		if (reuse_now)
			call_rcu(&selem->rcu, selem_free_rcu);
		else
			call_rcu_tasks_trace(&selem->rcu, selem_free_rcu);
		return;
	}
	if (reuse_now) {
		migrate_disable();
		bpf_mem_cache_free(&smap->selem_ma, selem);
		migrate_enable();
		return;
	}
	/* Sleepable readers may still hold it: back to the general
	 * allocator after their grace period. */
	call_rcu_tasks_trace(&selem->rcu, selem_mem_free_rcu);
}

void bpf_local_storage_free(struct bpf_local_storage *local_storage, struct bpf_local_storage_map *smap, bool bpf_ma,
			    bool reuse_now)
{
	if (!local_storage)
		return;
	if (!bpf_ma) {
		if (reuse_now)
			call_rcu(&local_storage->rcu, storage_free_rcu);
		else
			call_rcu_tasks_trace(&local_storage->rcu, storage_free_rcu);
		return;
	}
	if (reuse_now && smap) {
		migrate_disable();
		bpf_mem_cache_free(&smap->storage_ma, local_storage);
		migrate_enable();
		return;
	}
	if (reuse_now)
		call_rcu(&local_storage->rcu, storage_mem_free_rcu);
	else
		call_rcu_tasks_trace(&local_storage->rcu, storage_mem_free_rcu);
}

/* ---- elements ---- */

struct bpf_local_storage_elem *bpf_selem_alloc(struct bpf_local_storage_map *smap, void *owner, void *value,
					       bool charge_mem, gfp_t gfp_flags)
{
	struct bpf_local_storage_elem *selem;

	if (charge_mem && mem_charge(smap, owner, smap->elem_size))
		return nullptr;
	selem = (struct bpf_local_storage_elem *)smap_obj_alloc(smap, &smap->selem_ma, smap->elem_size, gfp_flags);
	if (!selem) {
		if (charge_mem)
			mem_uncharge(smap, owner, smap->elem_size);
		return nullptr;
	}
	INIT_HLIST_NODE(&selem->map_node);
	INIT_HLIST_NODE(&selem->snode);
	/* The special fields stay zeroed: copy_map_value skips them. */
	if (value)
		copy_map_value(&smap->map, selem->sdata.data, value);
	return selem;
}

void bpf_selem_link_map(struct bpf_local_storage_map *smap, struct bpf_local_storage_elem *selem)
{
	struct bpf_local_storage_map_bucket *b = select_bucket(smap, selem);

	RCU_INIT_POINTER(selem->sdata.smap, smap);
	Guard<raw_spinlock_t, IrqSave> g(&b->lock);
	hlist_add_head_rcu(&selem->map_node, &b->list);
}

void bpf_selem_unlink_map(struct bpf_local_storage_elem *selem)
{
	struct bpf_local_storage_map *smap;
	struct bpf_local_storage_map_bucket *b;

	if (!selem_linked_to_map(selem))
		return;
	smap = rcu_dereference_raw(selem->sdata.smap);
	b = select_bucket(smap, selem);
	Guard<raw_spinlock_t, IrqSave> g(&b->lock);
	if (selem_linked_to_map(selem))
		hlist_del_init_rcu(&selem->map_node);
}

/* Caller holds local_storage->lock. */
void bpf_selem_link_storage_nolock(struct bpf_local_storage *local_storage, struct bpf_local_storage_elem *selem)
{
	RCU_INIT_POINTER(selem->local_storage, local_storage);
	hlist_add_head_rcu(&selem->snode, &local_storage->list);
}

/* Caller holds local_storage->lock. True when the storage lost its last
 * element and must be freed by the caller once the lock is dropped. */
bool bpf_selem_unlink_storage_nolock(struct bpf_local_storage *local_storage, struct bpf_local_storage_elem *selem,
				     bool uncharge_mem, bool reuse_now)
{
	struct bpf_local_storage_map *smap = rcu_dereference_raw(selem->sdata.smap);
	void *owner = local_storage->owner;
	bool free_local_storage;

	/* The only element: the storage leaves its owner with it. */
	free_local_storage = local_storage->list.first == &selem->snode && !selem->snode.next;
	if (uncharge_mem) {
		mem_uncharge(smap, owner, smap->elem_size);
		if (free_local_storage)
			mem_uncharge(smap, owner, sizeof(struct bpf_local_storage));
	}
	if (free_local_storage) {
		/* From here on the owner may be freed. */
		local_storage->owner = nullptr;
		RCU_INIT_POINTER(*owner_storage(smap, owner), nullptr);
	}
	hlist_del_init_rcu(&selem->snode);
	if (rcu_access_pointer(local_storage->cache[smap->cache_idx]) == &selem->sdata)
		RCU_INIT_POINTER(local_storage->cache[smap->cache_idx], nullptr);
	bpf_selem_free(selem, smap, reuse_now);
	if (rcu_access_pointer(local_storage->smap) == smap)
		RCU_INIT_POINTER(local_storage->smap, nullptr);
	return free_local_storage;
}

} // extern "C"

/* The map that says how the storage is freed: the one whose element
 * created it, or while that one is gone, any element's. */
static struct bpf_local_storage_map *storage_rules(struct bpf_local_storage *local_storage,
						  struct bpf_local_storage_elem *selem)
{
	struct bpf_local_storage_map *smap = rcu_dereference_raw(local_storage->smap);

	return smap ? smap : rcu_dereference_raw(selem->sdata.smap);
}

extern "C" {

void bpf_selem_unlink_storage(struct bpf_local_storage_elem *selem, bool reuse_now)
{
	struct bpf_local_storage *local_storage;
	struct bpf_local_storage_map *rules;
	bool free_local_storage = false;
	unsigned long flags;

	if (!selem_linked_to_storage_lockless(selem))
		return;
	local_storage = rcu_dereference_raw(selem->local_storage);
	rules = storage_rules(local_storage, selem);
	raw_spin_lock_irqsave(&local_storage->lock, flags);
	if (selem_linked_to_storage(selem))
		free_local_storage = bpf_selem_unlink_storage_nolock(local_storage, selem, true, reuse_now);
	raw_spin_unlock_irqrestore(&local_storage->lock, flags);
	if (free_local_storage)
		bpf_local_storage_free(local_storage, rules, rules->bpf_ma, reuse_now);
}

void bpf_selem_unlink(struct bpf_local_storage_elem *selem, bool reuse_now)
{
	bpf_selem_unlink_map(selem);
	bpf_selem_unlink_storage(selem, reuse_now);
}

void __bpf_local_storage_insert_cache(struct bpf_local_storage *local_storage, struct bpf_local_storage_map *smap,
				      struct bpf_local_storage_elem *selem)
{
	Guard<raw_spinlock_t, IrqSave> g(&local_storage->lock);
	/* A deleted element never enters the cache. */
	if (selem_linked_to_storage(selem))
		rcu_assign_pointer(local_storage->cache[smap->cache_idx], &selem->sdata);
}

struct bpf_local_storage_data *bpf_local_storage_lookup(struct bpf_local_storage *local_storage,
							struct bpf_local_storage_map *smap, bool cacheit_lockit)
{
	struct bpf_local_storage_data *sdata;
	struct bpf_local_storage_elem *selem;

	/* A slot shared with another map holds that map's data at times. */
	sdata = rcu_dereference_raw(local_storage->cache[smap->cache_idx]);
	if (sdata && rcu_access_pointer(sdata->smap) == smap)
		return sdata;
	hlist_for_each_entry_rcu(selem, &local_storage->list, snode)
		if (rcu_access_pointer(selem->sdata.smap) == smap)
			break;
	if (!selem)
		return nullptr;
	if (cacheit_lockit)
		__bpf_local_storage_insert_cache(local_storage, smap, selem);
	return &selem->sdata;
}

/* ---- storages ---- */

int bpf_local_storage_alloc(void *owner, struct bpf_local_storage_map *smap, struct bpf_local_storage_elem *first_selem,
			    gfp_t gfp_flags)
{
	struct bpf_local_storage *prev, *storage, **owner_storage_ptr;
	int err;

	err = mem_charge(smap, owner, sizeof(*storage));
	if (err)
		return err;
	storage = (struct bpf_local_storage *)smap_obj_alloc(smap, &smap->storage_ma, sizeof(*storage), gfp_flags);
	if (!storage) {
		mem_uncharge(smap, owner, sizeof(*storage));
		return -ENOMEM;
	}
	RCU_INIT_POINTER(storage->smap, smap);
	INIT_HLIST_HEAD(&storage->list);
	raw_spin_lock_init(&storage->lock);
	storage->owner = owner;

	bpf_selem_link_storage_nolock(storage, first_selem);
	bpf_selem_link_map(smap, first_selem);

	/* Published without any lock of the owner: the first creator wins
	 * and the others undo and report -EAGAIN. */
	owner_storage_ptr = (struct bpf_local_storage **)owner_storage(smap, owner);
	prev = cmpxchg(owner_storage_ptr, (struct bpf_local_storage *)nullptr, storage);
	if (unlikely(prev)) {
		bpf_selem_unlink_map(first_selem);
		/* Never published: nobody else can hold it. */
		bpf_local_storage_free(storage, smap, smap->bpf_ma, true);
		mem_uncharge(smap, owner, sizeof(*storage));
		return -EAGAIN;
	}
	return 0;
}

} // extern "C"

/* The update flags against what the owner has: -EEXIST, -ENOENT or 0. */
static int check_flags(const struct bpf_local_storage_data *old_sdata, u64 map_flags)
{
	if (old_sdata && (map_flags & ~BPF_F_LOCK) == BPF_NOEXIST)
		return -EEXIST;
	if (!old_sdata && (map_flags & ~BPF_F_LOCK) == BPF_EXIST)
		return -ENOENT;
	return 0;
}

/* An element that was never linked goes back at once. */
static void selem_discard(struct bpf_local_storage_map *smap, void *owner, struct bpf_local_storage_elem *selem)
{
	mem_uncharge(smap, owner, smap->elem_size);
	bpf_selem_free(selem, smap, true);
}

extern "C" {

struct bpf_local_storage_data *bpf_local_storage_update(void *owner, struct bpf_local_storage_map *smap, void *value,
							u64 map_flags, gfp_t gfp_flags)
{
	struct bpf_local_storage_data *old_sdata = nullptr;
	struct bpf_local_storage_elem *alloc_selem, *selem = nullptr;
	struct bpf_local_storage *local_storage;
	unsigned long flags;
	int err;

	if (unlikely((map_flags & ~BPF_F_LOCK) > BPF_EXIST) ||
	    unlikely((map_flags & BPF_F_LOCK) && !selem_has_spin_lock(smap)))
		return (struct bpf_local_storage_data *)ERR_PTR(-EINVAL);
	/* A sleeping allocation comes only from the get helpers' creation. */
	if (gfp_flags == GFP_KERNEL && (map_flags & ~BPF_F_LOCK) != BPF_NOEXIST)
		return (struct bpf_local_storage_data *)ERR_PTR(-EINVAL);

	local_storage = rcu_dereference_raw(*owner_storage(smap, owner));
	if (!local_storage || hlist_empty(&local_storage->list)) {
		err = check_flags(nullptr, map_flags);
		if (err)
			return (struct bpf_local_storage_data *)ERR_PTR(err);
		selem = bpf_selem_alloc(smap, owner, value, true, gfp_flags);
		if (!selem)
			return (struct bpf_local_storage_data *)ERR_PTR(-ENOMEM);
		err = bpf_local_storage_alloc(owner, smap, selem, gfp_flags);
		if (err) {
			selem_discard(smap, owner, selem);
			return (struct bpf_local_storage_data *)ERR_PTR(err);
		}
		return &selem->sdata;
	}

	/* A locked update of an element that exists changes it in place,
	 * without allocating. */
	if ((map_flags & BPF_F_LOCK) && !(map_flags & BPF_NOEXIST)) {
		old_sdata = bpf_local_storage_lookup(local_storage, smap, false);
		err = check_flags(old_sdata, map_flags);
		if (err)
			return (struct bpf_local_storage_data *)ERR_PTR(err);
		if (old_sdata && selem_linked_to_storage_lockless(selem_of(old_sdata))) {
			copy_map_value_locked(&smap->map, old_sdata->data, value, false);
			return old_sdata;
		}
	}

	alloc_selem = selem = bpf_selem_alloc(smap, owner, value, true, gfp_flags);
	if (!alloc_selem)
		return (struct bpf_local_storage_data *)ERR_PTR(-ENOMEM);

	raw_spin_lock_irqsave(&local_storage->lock, flags);
	/* Emptied meanwhile: a concurrent delete is tearing it down. */
	if (unlikely(hlist_empty(&local_storage->list))) {
		err = -EAGAIN;
		goto unlock;
	}
	old_sdata = bpf_local_storage_lookup(local_storage, smap, false);
	err = check_flags(old_sdata, map_flags);
	if (err)
		goto unlock;
	/* Made by another writer since the search without the lock: the
	 * old element takes the value and the new one is not used. */
	if (old_sdata && (map_flags & BPF_F_LOCK)) {
		copy_map_value_locked(&smap->map, old_sdata->data, value, false);
		selem = selem_of(old_sdata);
		goto unlock;
	}
	/* The new element is published before the old one goes, so that a
	 * reader finds one of the two. */
	bpf_selem_link_map(smap, selem);
	bpf_selem_link_storage_nolock(local_storage, selem);
	if (old_sdata) {
		bpf_selem_unlink_map(selem_of(old_sdata));
		bpf_selem_unlink_storage_nolock(local_storage, selem_of(old_sdata), true, false);
	}
	alloc_selem = nullptr;
unlock:
	raw_spin_unlock_irqrestore(&local_storage->lock, flags);
	if (alloc_selem) {
		selem_discard(smap, owner, alloc_selem);
		if (err)
			return (struct bpf_local_storage_data *)ERR_PTR(err);
	}
	return &selem->sdata;
}

void bpf_local_storage_destroy(struct bpf_local_storage *local_storage)
{
	struct bpf_local_storage_elem *selem;
	struct bpf_local_storage_map *rules = nullptr;
	struct hlist_node *n;
	bool free_storage = false;
	unsigned long flags;

	raw_spin_lock_irqsave(&local_storage->lock, flags);
	hlist_for_each_entry_safe(selem, n, &local_storage->list, snode) {
		if (!rules)
			rules = storage_rules(local_storage, selem);
		/* The owner is going away: no program reaches its elements. */
		bpf_selem_unlink_map(selem);
		free_storage = bpf_selem_unlink_storage_nolock(local_storage, selem, true, true);
	}
	raw_spin_unlock_irqrestore(&local_storage->lock, flags);
	if (free_storage)
		bpf_local_storage_free(local_storage, rules, rules->bpf_ma, true);
}

/* ---- maps ---- */

int bpf_local_storage_map_alloc_check(union bpf_attr *attr)
{
	if ((attr->map_flags & ~(u32)(BPF_F_NO_PREALLOC | BPF_F_CLONE)) || !(attr->map_flags & BPF_F_NO_PREALLOC) ||
	    attr->max_entries || attr->key_size != sizeof(int) || !attr->value_size ||
	    /* Only the type information tells a lock apart in the value. */
	    !attr->btf_key_type_id || !attr->btf_value_type_id)
		return -EINVAL;
	if (attr->value_size > BPF_LOCAL_STORAGE_MAX_VALUE_SIZE)
		return -E2BIG;
	return 0;
}

} // extern "C"

/* The least-used cache slot, the lowest of equals; a free one ends the
 * search. */
static u16 cache_idx_get(struct bpf_local_storage_cache *cache)
{
	u64 min_usage = U64_MAX;
	u16 res = 0;

	Guard<spinlock_t> g(&cache->idx_lock);
	for (u16 i = 0; i < BPF_LOCAL_STORAGE_CACHE_SIZE; i++) {
		if (cache->idx_usage_counts[i] < min_usage) {
			min_usage = cache->idx_usage_counts[i];
			res = i;
			if (!min_usage)
				break;
		}
	}
	cache->idx_usage_counts[res]++;
	return res;
}

static void cache_idx_free(struct bpf_local_storage_cache *cache, u16 idx)
{
	Guard<spinlock_t> g(&cache->idx_lock);
	cache->idx_usage_counts[idx]--;
}

extern "C" {

struct bpf_map *bpf_local_storage_map_alloc(union bpf_attr *attr, struct bpf_local_storage_cache *cache, bool bpf_ma)
{
	struct bpf_local_storage_map *smap;
	u32 nbuckets;
	int err;

	smap = (struct bpf_local_storage_map *)bpf_map_area_alloc(sizeof(*smap), NUMA_NO_NODE);
	if (!smap)
		return (struct bpf_map *)ERR_PTR(-ENOMEM);
	bpf_map_init_from_attr(&smap->map, attr);

	/* As many buckets as processors could update at once, at least 2. */
	nbuckets = (u32)__roundup_pow_of_two(num_possible_cpus());
	nbuckets = max_t(u32, 2, nbuckets);
	smap->bucket_log = (u32)ilog2(nbuckets);
	smap->buckets = (struct bpf_local_storage_map_bucket *)bpf_map_area_alloc(
		(u64)nbuckets * sizeof(*smap->buckets), NUMA_NO_NODE);
	if (!smap->buckets) {
		err = -ENOMEM;
		goto free_smap;
	}
	for (u32 i = 0; i < nbuckets; i++) {
		INIT_HLIST_HEAD(&smap->buckets[i].list);
		raw_spin_lock_init(&smap->buckets[i].lock);
	}
	smap->elem_size = (u16)(sizeof(struct bpf_local_storage_elem) + attr->value_size);
	smap->bpf_ma = bpf_ma;
	if (bpf_ma) {
		err = bpf_mem_alloc_init(&smap->selem_ma, smap->elem_size, false);
		if (err)
			goto free_buckets;
		err = bpf_mem_alloc_init(&smap->storage_ma, sizeof(struct bpf_local_storage), false);
		if (err) {
			bpf_mem_alloc_destroy(&smap->selem_ma);
			goto free_buckets;
		}
	}
	smap->cache_idx = cache_idx_get(cache);
	return &smap->map;

free_buckets:
	bpf_map_area_free(smap->buckets);
free_smap:
	bpf_map_area_free(smap);
	return (struct bpf_map *)ERR_PTR(err);
}

void bpf_local_storage_map_free(struct bpf_map *map, struct bpf_local_storage_cache *cache, int __percpu *busy_counter)
{
	struct bpf_local_storage_map *smap = bpf_local_storage_smap(map);
	u32 nbuckets = 1U << smap->bucket_log;

	cache_idx_free(cache, smap->cache_idx);
	/* Readers that reached the map under RCU finish first. */
	synchronize_rcu();
	for (u32 i = 0; i < nbuckets; i++) {
		struct bpf_local_storage_map_bucket *b = &smap->buckets[i];
		struct bpf_local_storage_elem *selem;

		rcu_read_lock();
		while ((selem = hlist_entry_safe(READ_ONCE(b->list.first), struct bpf_local_storage_elem, map_node))) {
			/* A helper of the kind running here meanwhile finds the
			 * storage busy rather than waiting on its locks. */
			if (busy_counter) {
				migrate_disable();
				this_cpu_inc(*busy_counter);
			}
			bpf_selem_unlink(selem, true);
			if (busy_counter) {
				this_cpu_dec(*busy_counter);
				migrate_enable();
			}
		}
		rcu_read_unlock();
	}
	/* Owners removing elements of this map concurrently still read its
	 * elem_size and cache_idx. */
	synchronize_rcu();
	if (smap->bpf_ma) {
		bpf_mem_alloc_destroy(&smap->selem_ma);
		bpf_mem_alloc_destroy(&smap->storage_ma);
	}
	bpf_map_area_free(smap->buckets);
	bpf_map_area_free(smap);
}

int bpf_local_storage_map_check_btf(const struct bpf_map *map, const struct btf *btf, const void *key_type,
				    const void *value_type)
{
	const struct btf_type *t = (const struct btf_type *)key_type;
	u32 int_data;

	if (BTF_INFO_KIND(t->info) != BTF_KIND_INT)
		return -EINVAL;
	int_data = *(const u32 *)(t + 1);
	if (BTF_INT_BITS(int_data) != 32 || BTF_INT_OFFSET(int_data))
		return -EINVAL;
	return 0;
}

u64 bpf_local_storage_map_mem_usage(const struct bpf_map *map)
{
	const struct bpf_local_storage_map *smap = bpf_local_storage_smap(map);

	return sizeof(*smap) + sizeof(*smap->buckets) * (1ULL << smap->bucket_log);
}

int notsupp_get_next_key(struct bpf_map *map, void *key, void *next_key) { return -ENOTSUPP; }

} // extern "C"
