/* Until hash table maps: a hash map of at most max_entries elements, each
 * allocated when it is inserted (charged to the map's memory group) and
 * freed after an RCU grace period when it is deleted or replaced, so that
 * a lookup (by a program or the system call) never sees freed memory.
 * One lock with interrupts saved serialises writers; lookups walk a bucket
 * under RCU. Updates honour BPF_ANY, BPF_NOEXIST and BPF_EXIST; keys
 * iterate bucket by bucket, a key that is gone restarting from the first;
 * lookup-and-delete and the generic batches work. No preallocation,
 * per-CPU or LRU variant, special fields or type check. */
#include <korvu/bpf.h>
#include <korvu/compiler.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/kernel.h>
#include <korvu/list.h>
#include <korvu/rculist.h>
#include <korvu/rcupdate.h>
#include <korvu/slab.h>
#include <korvu/spinlock.h>
#include <korvu/string.h>

struct htab_elem {
	struct hlist_node node;
	struct rcu_head rcu;
	u32 hash;
	char key[] __aligned(8);
};

struct bpf_htab {
	struct bpf_map map;
	raw_spinlock_t lock; /* the buckets' lists and count */
	u32 n_buckets;
	u32 count;
	u32 elem_size;
	struct hlist_head buckets[];
};

static struct bpf_htab *to_htab(const struct bpf_map *map) { return container_of(map, struct bpf_htab, map); }

static u32 htab_hash(const void *key, u32 len)
{
	const u8 *p = (const u8 *)key;
	u32 h = 2166136261u;

	for (u32 i = 0; i < len; i++)
		h = (h ^ p[i]) * 16777619u;
	return h;
}

static void *elem_value(const struct bpf_htab *htab, struct htab_elem *e)
{
	return e->key + round_up((u32)htab->map.key_size, 8u);
}

static int htab_map_alloc_check(union bpf_attr *attr)
{
	const u32 allowed = BPF_F_NUMA_NODE | BPF_F_RDONLY | BPF_F_WRONLY | BPF_F_RDONLY_PROG |
			    BPF_F_WRONLY_PROG | BPF_F_NO_PREALLOC | BPF_F_ZERO_SEED;

	if (!attr->max_entries || !attr->key_size || !attr->value_size || (attr->map_flags & ~allowed))
		return -EINVAL;
	if (attr->key_size > 512 || attr->value_size > (1u << 20))
		return -E2BIG;
	return 0;
}

static struct bpf_map *htab_map_alloc(union bpf_attr *attr)
{
	u32 n_buckets = attr->max_entries > (1u << 16) ? (1u << 16) : attr->max_entries;
	struct bpf_htab *htab;

	htab = (struct bpf_htab *)bpf_map_area_alloc(sizeof(*htab) + (u64)n_buckets * sizeof(struct hlist_head), -1);
	if (!htab)
		return (struct bpf_map *)ERR_PTR(-ENOMEM);
	bpf_map_init_from_attr(&htab->map, attr);
	raw_spin_lock_init(&htab->lock);
	htab->n_buckets = n_buckets;
	htab->elem_size = (u32)(sizeof(struct htab_elem) + round_up(attr->key_size, 8) + round_up(attr->value_size, 8));
	for (u32 i = 0; i < n_buckets; i++)
		INIT_HLIST_HEAD(&htab->buckets[i]);
	return &htab->map;
}

static void htab_elem_free_rcu(struct rcu_head *head) { kfree(container_of(head, struct htab_elem, rcu)); }

static void htab_map_free(struct bpf_map *map)
{
	struct bpf_htab *htab = to_htab(map);

	/* Nobody holds the map any more; elements deleted earlier free
	 * themselves after their grace period. */
	for (u32 i = 0; i < htab->n_buckets; i++) {
		struct hlist_node *n;
		struct htab_elem *e;

		hlist_for_each_entry_safe(e, n, &htab->buckets[i], node) {
			hlist_del(&e->node);
			kfree(e);
		}
	}
	bpf_map_area_free(htab);
}

static struct htab_elem *lookup_in(struct bpf_htab *htab, const void *key, u32 hash)
{
	struct htab_elem *e;

	hlist_for_each_entry_rcu(e, &htab->buckets[hash % htab->n_buckets], node)
		if (e->hash == hash && !memcmp(e->key, key, htab->map.key_size))
			return e;
	return nullptr;
}

static void *htab_map_lookup_elem(struct bpf_map *map, void *key)
{
	struct bpf_htab *htab = to_htab(map);
	struct htab_elem *e = lookup_in(htab, key, htab_hash(key, map->key_size));

	return e ? elem_value(htab, e) : nullptr;
}

static long htab_map_update_elem(struct bpf_map *map, void *key, void *value, u64 map_flags)
{
	struct bpf_htab *htab = to_htab(map);
	u32 hash = htab_hash(key, map->key_size);
	struct htab_elem *old, *e;
	unsigned long flags;

	if (unlikely(map_flags > BPF_EXIST))
		return -EINVAL;
	e = (struct htab_elem *)bpf_map_kzalloc(map, htab->elem_size, GFP_ATOMIC | __GFP_NOWARN);
	if (!e)
		return -ENOMEM;
	e->hash = hash;
	memcpy(e->key, key, map->key_size);
	memcpy(elem_value(htab, e), value, map->value_size);

	raw_spin_lock_irqsave(&htab->lock, flags);
	old = lookup_in(htab, key, hash);
	if ((old && map_flags == BPF_NOEXIST) || (!old && map_flags == BPF_EXIST)) {
		raw_spin_unlock_irqrestore(&htab->lock, flags);
		kfree(e);
		return old ? -EEXIST : -ENOENT;
	}
	if (!old && htab->count >= map->max_entries) {
		raw_spin_unlock_irqrestore(&htab->lock, flags);
		kfree(e);
		return -E2BIG;
	}
	hlist_add_head_rcu(&e->node, &htab->buckets[hash % htab->n_buckets]);
	if (old)
		hlist_del_rcu(&old->node);
	else
		htab->count++;
	raw_spin_unlock_irqrestore(&htab->lock, flags);
	if (old)
		call_rcu(&old->rcu, htab_elem_free_rcu);
	return 0;
}

static long htab_map_delete_elem(struct bpf_map *map, void *key)
{
	struct bpf_htab *htab = to_htab(map);
	struct htab_elem *e;
	unsigned long flags;

	raw_spin_lock_irqsave(&htab->lock, flags);
	e = lookup_in(htab, key, htab_hash(key, map->key_size));
	if (e) {
		hlist_del_rcu(&e->node);
		htab->count--;
	}
	raw_spin_unlock_irqrestore(&htab->lock, flags);
	if (!e)
		return -ENOENT;
	call_rcu(&e->rcu, htab_elem_free_rcu);
	return 0;
}

static int htab_map_lookup_and_delete_elem(struct bpf_map *map, void *key, void *value, u64 flags)
{
	struct bpf_htab *htab = to_htab(map);
	struct htab_elem *e;
	unsigned long irqflags;

	if (flags)
		return -EINVAL;
	raw_spin_lock_irqsave(&htab->lock, irqflags);
	e = lookup_in(htab, key, htab_hash(key, map->key_size));
	if (e) {
		memcpy(value, elem_value(htab, e), map->value_size);
		hlist_del_rcu(&e->node);
		htab->count--;
	}
	raw_spin_unlock_irqrestore(&htab->lock, irqflags);
	if (!e)
		return -ENOENT;
	call_rcu(&e->rcu, htab_elem_free_rcu);
	return 0;
}

static int htab_map_get_next_key(struct bpf_map *map, void *key, void *next_key)
{
	struct bpf_htab *htab = to_htab(map);
	struct htab_elem *e = nullptr;
	u32 bucket = 0;

	if (key) {
		u32 hash = htab_hash(key, map->key_size);

		e = lookup_in(htab, key, hash);
		if (e) {
			/* The next one in the same bucket, else the first of
			 * a later bucket. */
			struct htab_elem *n = hlist_entry_safe(READ_ONCE(e->node.next), struct htab_elem, node);
			if (n) {
				memcpy(next_key, n->key, map->key_size);
				return 0;
			}
			bucket = hash % htab->n_buckets + 1;
		}
	}
	for (; bucket < htab->n_buckets; bucket++) {
		hlist_for_each_entry_rcu(e, &htab->buckets[bucket], node) {
			memcpy(next_key, e->key, map->key_size);
			return 0;
		}
	}
	return -ENOENT;
}

static u64 htab_map_mem_usage(const struct bpf_map *map)
{
	const struct bpf_htab *htab = to_htab(map);

	return sizeof(*htab) + (u64)htab->n_buckets * sizeof(struct hlist_head) +
	       (u64)READ_ONCE(htab->count) * htab->elem_size;
}

extern "C" __weak const struct bpf_map_ops htab_map_ops = {
	.map_alloc_check = htab_map_alloc_check,
	.map_alloc = htab_map_alloc,
	.map_free = htab_map_free,
	.map_get_next_key = htab_map_get_next_key,
	.map_lookup_batch = generic_map_lookup_batch,
	.map_lookup_and_delete_elem = htab_map_lookup_and_delete_elem,
	.map_update_batch = generic_map_update_batch,
	.map_delete_batch = generic_map_delete_batch,
	.map_lookup_elem = htab_map_lookup_elem,
	.map_update_elem = htab_map_update_elem,
	.map_delete_elem = htab_map_delete_elem,
	.map_check_btf = map_check_no_btf,
	.map_mem_usage = htab_map_mem_usage,
};
