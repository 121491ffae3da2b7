// Cgroup storage maps: a value per cgroup, or per cgroup and attach type
// with the 16-byte key, made when a program using the map is attached and
// found by programs through their effective array item, never looked up
// at run time. User space reads and overwrites existing storages through
// the element commands but can neither create nor delete them.
//
// The map's lock (taken with bottom halves off) guards its tree, its list
// and the insertion into a cgroup's list; attach, release and the map's
// free also hold cgroup_mutex, so a storage is never linked and unlinked
// at once. Shared values are replaced whole by an atomic exchange and
// freed after a grace period, as are storages and per-CPU areas.
#include <korvu/bpf-cgroup.h>
#include <korvu/bpf.h>
#include <korvu/btf.h>
#include <korvu/cgroup.h>
#include <korvu/cpumask.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/guard.h>
#include <korvu/kernel.h>
#include <korvu/numa.h>
#include <korvu/percpu.h>
#include <korvu/rbtree.h>
#include <korvu/rcupdate.h>
#include <korvu/seq_file.h>
#include <korvu/slab.h>
#include <korvu/spinlock.h>
#include <korvu/string.h>

#include "../cgroup/cgroup-internal.h"

// Keeps cgroup storages, each reachable by three links at once: a tree for finding it by key, a
// list in its map for walking keys and tearing the map down, and a list in its cgroup. A program
// is first tied to a map, then a storage is allocated for that map, linked under a cgroup and
// attach type, and later unlinked and freed, in that order. Readers search under the map's lock
// but go on using what they found after it is dropped, relying on RCU. Shared storages point to a
// replaceable buffer, while per-CPU ones are overwritten in place.
#define CGROUP_STORAGE_MAX_SHARED 65407
#define CGROUP_STORAGE_MAX_PERCPU 32768
#define LOCAL_STORAGE_CREATE_FLAG_MASK \
	(BPF_F_NUMA_NODE | BPF_F_RDONLY | BPF_F_WRONLY | BPF_F_RDONLY_PROG | BPF_F_WRONLY_PROG)

static struct bpf_cgroup_storage_map *map_to_storage(const struct bpf_map *map)
{
	return container_of(map, struct bpf_cgroup_storage_map, map);
}

static enum bpf_cgroup_storage_type cgroup_storage_type(const struct bpf_map *map)
{
	return map->map_type == BPF_MAP_TYPE_PERCPU_CGROUP_STORAGE ? BPF_CGROUP_STORAGE_PERCPU
								   : BPF_CGROUP_STORAGE_SHARED;
}

// The key size is the sole record of how the map tells storages apart. Map creation admits just
// two sizes, so false here means the key is a bare 64-bit cgroup id.
static bool attach_type_isolated(const struct bpf_map *map)
{
	return map->key_size == sizeof(struct bpf_cgroup_storage_key);
}

/* Unsigned order by id, then (with 16-byte keys) by attach type. */
static int bpf_cgroup_storage_key_cmp(const struct bpf_cgroup_storage_map *map, const void *_key1, const void *_key2)
{
	if (attach_type_isolated(&map->map)) {
		const struct bpf_cgroup_storage_key *key1 = (const struct bpf_cgroup_storage_key *)_key1;
		const struct bpf_cgroup_storage_key *key2 = (const struct bpf_cgroup_storage_key *)_key2;

		// Compared rather than subtracted, as a 64-bit difference does not fit the int result: ids
		// 1 and 0x100000001 differ by 2^32, whose low 32 bits are zero, and would pass for equal.
		if (key1->cgroup_inode_id != key2->cgroup_inode_id)
			return key1->cgroup_inode_id < key2->cgroup_inode_id ? -1 : 1;
		if (key1->attach_type != key2->attach_type)
			return key1->attach_type < key2->attach_type ? -1 : 1;
		return 0;
	}
	// Storages hold the full key structure even in these maps. Reading its first 8 bytes yields
	// the id, and the attach type behind it is ignored, so two attach types of one cgroup give the
	// same key.
	u64 id1 = *(const u64 *)_key1, id2 = *(const u64 *)_key2;

	return id1 == id2 ? 0 : id1 < id2 ? -1 : 1;
}

// A caller that already holds map->lock must pass locked as true, or it would wait for itself.
// With false the lock is gone on return, so the caller needs an RCU read section to keep using the
// result. Null means no such key.
extern "C" struct bpf_cgroup_storage *cgroup_storage_lookup(struct bpf_cgroup_storage_map *map, void *key,
							    bool locked)
{
	struct bpf_cgroup_storage *found = nullptr;
	struct rb_node *node;

	Guard<spinlock_t, Bh> g(&map->lock, !locked);
	node = map->root.rb_node;
	while (node) {
		struct bpf_cgroup_storage *storage = container_of(node, struct bpf_cgroup_storage, node);
		int cmp = bpf_cgroup_storage_key_cmp(map, key, &storage->key);

		if (!cmp) {
			found = storage;
			break;
		}
		node = cmp < 0 ? node->rb_left : node->rb_right;
	}
	return found;
}

/* Caller holds map->lock. False when the key was already there. */
static bool cgroup_storage_insert(struct bpf_cgroup_storage_map *map, struct bpf_cgroup_storage *storage)
{
	// p points at the link to fill rather than at a node, so an empty tree and a free left or
	// right child are handled alike.
	struct rb_node **p = &map->root.rb_node, *parent = nullptr;

	while (*p) {
		struct bpf_cgroup_storage *other = container_of(*p, struct bpf_cgroup_storage, node);
		int cmp = bpf_cgroup_storage_key_cmp(map, &storage->key, &other->key);

		// Nothing has been written yet, so the refused storage's node stays marked empty, which is
		// what the unlink tests later.
		if (!cmp)
			return false;
		parent = *p;
		p = cmp < 0 ? &(*p)->rb_left : &(*p)->rb_right;
	}
	rb_link_node(&storage->node, parent, p);
	rb_insert_color(&storage->node, &map->root);
	return true;
}

static void *cgroup_storage_lookup_elem(struct bpf_map *_map, void *key)
{
	struct bpf_cgroup_storage *storage = cgroup_storage_lookup(map_to_storage(_map), key, false);

	// Hands out the live buffer, not a copy. If an update swaps the buffer meanwhile, this pointer
	// still shows the old value, and it is good only until the reader's RCU section ends.
	return storage ? rcu_dereference_raw(storage->buf)->data : nullptr;
}

static void free_shared_buffer_rcu(struct rcu_head *rcu) { kfree(container_of(rcu, struct bpf_storage_buffer, rcu)); }

static long cgroup_storage_update_elem(struct bpf_map *map, void *key, void *value, u64 flags)
{
	struct bpf_cgroup_storage *storage;
	struct bpf_storage_buffer *new_buf;

	// BPF_NOEXIST is refused because an update cannot create a storage. BPF_ANY is zero and
	// passes, but then behaves as BPF_EXIST: an absent key gives -ENOENT.
	if (unlikely(flags & ~(u64)(BPF_F_LOCK | BPF_EXIST)))
		return -EINVAL;
	if (unlikely((flags & BPF_F_LOCK) && !btf_record_has_field(map->record, BPF_SPIN_LOCK)))
		return -EINVAL;
	storage = cgroup_storage_lookup(map_to_storage(map), key, false);
	if (!storage)
		return -ENOENT;
	// Writes into the current buffer under the spin lock inside the value, so programs taking that
	// lock see the old or the new value whole. No buffer is allocated or retired on this path.
	if (flags & BPF_F_LOCK) {
		copy_map_value_locked(map, rcu_dereference(storage->buf)->data, value, false);
		return 0;
	}
	// The storage found above is held by RCU alone, so this allocation must not sleep. Zeroing
	// gives a defined content to bytes that the value copy leaves unwritten.
	new_buf = (struct bpf_storage_buffer *)bpf_map_kmalloc_node(
		map, sizeof(struct bpf_storage_buffer) + map->value_size, __GFP_ZERO | GFP_NOWAIT | __GFP_NOWARN,
		map->numa_node);
	if (!new_buf)
		return -ENOMEM;
	copy_map_value(map, new_buf->data, value);
	/* Programs holding the old buffer use it until their run ends. */
	new_buf = xchg(&storage->buf, new_buf);
	// After the exchange new_buf names the old buffer, so this retires the value just replaced and
	// not the new one.
	call_rcu(&new_buf->rcu, free_shared_buffer_rcu);
	return 0;
}

/* A user value holds one slot per possible processor, each value_size
 * raised to a multiple of 8, copied in 8-byte words. */
static void copy_percpu_words(u64 *dst, const u64 *src, u32 size)
{
	// Single accesses keep a word from being torn, but words of one value may still come from
	// different moments when a program writes during the copy.
	for (u32 i = 0; i < size / 8; i++)
		WRITE_ONCE(dst[i], READ_ONCE(src[i]));
}

/* Copies between the user value and every processor's area of key's
 * storage, towards the areas when to_storage. */
static int percpu_storage_copy(struct bpf_map *_map, void *key, void *value, bool to_storage)
{
	struct bpf_cgroup_storage *storage;
	u32 size = round_up(_map->value_size, 8), off = 0;
	unsigned int cpu;

	// The lookup drops the map's lock before returning. This read section, opened before it, keeps
	// the storage and its per-CPU areas from being freed until the last copy is done.
	rcu_read_lock();
	storage = cgroup_storage_lookup(map_to_storage(_map), key, false);
	if (!storage) {
		rcu_read_unlock();
		return -ENOENT;
	}
	/* Programs keep running meanwhile: each word lands whole. */
	for_each_possible_cpu(cpu) {
		u64 *area = (u64 *)per_cpu_ptr(storage->percpu_buf, cpu), *user = (u64 *)((char *)value + off);

		if (to_storage)
			copy_percpu_words(area, user, size);
		else
			copy_percpu_words(user, area, size);
		// Slots follow the order of possible processors, not their numbers. With a value_size of
		// 12 the slots in the user value start at bytes 0, 16, 32 and so on, even if processor
		// numbers have gaps.
		off += size;
	}
	rcu_read_unlock();
	return 0;
}

extern "C" int bpf_percpu_cgroup_storage_copy(struct bpf_map *map, void *key, void *value)
{
	return percpu_storage_copy(map, key, value, false);
}

extern "C" int bpf_percpu_cgroup_storage_update(struct bpf_map *map, void *key, void *value, u64 map_flags)
{
	// BPF_ANY is accepted for convenience of the caller's flags but creates nothing: a missing key
	// still ends in -ENOENT.
	if (map_flags != BPF_ANY && map_flags != BPF_EXIST)
		return -EINVAL;
	return percpu_storage_copy(map, key, value, true);
}

static int cgroup_storage_get_next_key(struct bpf_map *_map, void *key, void *_next_key)
{
	struct bpf_cgroup_storage_map *map = map_to_storage(_map);
	struct bpf_cgroup_storage *storage;

	// Held across both the search and the step to the neighbour, so the storage found cannot leave
	// the list in between. The search below is therefore told that the lock is taken.
	Guard<spinlock_t, Bh> g(&map->lock);
	if (list_empty(&map->list))
		return -ENOENT;
	// The walk follows the map's list, where new storages enter at the head, so keys come newest
	// first and not in tree order. A null key starts the walk. A key that has since been unlinked
	// ends it with -ENOENT rather than restarting it.
	if (key) {
		storage = cgroup_storage_lookup(map, key, true);
		if (!storage)
			return -ENOENT;
		if (list_is_last(&storage->list_map, &map->list))
			return -ENOENT;
		storage = list_next_entry(storage, list_map);
	} else {
		storage = list_first_entry(&map->list, struct bpf_cgroup_storage, list_map);
	}
	// The output has room for key_size bytes, so copying the whole structure for an 8-byte key
	// would run past its end.
	if (attach_type_isolated(&map->map))
		memcpy(_next_key, &storage->key, sizeof(storage->key));
	else
		*(u64 *)_next_key = storage->key.cgroup_inode_id;
	return 0;
}

static struct bpf_map *cgroup_storage_map_alloc(union bpf_attr *attr)
{
	u32 max_value_size = CGROUP_STORAGE_MAX_SHARED;
	int numa_node = (attr->map_flags & BPF_F_NUMA_NODE) ? (int)attr->numa_node : NUMA_NO_NODE;
	struct bpf_cgroup_storage_map *map;

	if (attr->map_type == BPF_MAP_TYPE_PERCPU_CGROUP_STORAGE)
		max_value_size = CGROUP_STORAGE_MAX_PERCPU;
	if (attr->key_size != sizeof(struct bpf_cgroup_storage_key) && attr->key_size != sizeof(u64))
		return (struct bpf_map *)ERR_PTR(-EINVAL);
	if (!attr->value_size)
		return (struct bpf_map *)ERR_PTR(-EINVAL);
	if (attr->value_size > max_value_size)
		return (struct bpf_map *)ERR_PTR(-E2BIG);
	// Barring programs from both writing and reading would leave them no use of the map, so the
	// two program flags exclude each other.
	if ((attr->map_flags & ~(u32)LOCAL_STORAGE_CREATE_FLAG_MASK) ||
	    ((attr->map_flags & BPF_F_RDONLY_PROG) && (attr->map_flags & BPF_F_WRONLY_PROG)))
		return (struct bpf_map *)ERR_PTR(-EINVAL);
	// The number of storages follows from attachments, so a requested capacity is refused instead
	// of being silently ignored.
	if (attr->max_entries)
		return (struct bpf_map *)ERR_PTR(-EINVAL);
	map = (struct bpf_cgroup_storage_map *)bpf_map_area_alloc(sizeof(*map), numa_node);
	if (!map)
		return (struct bpf_map *)ERR_PTR(-ENOMEM);
	bpf_map_init_from_attr(&map->map, attr);
	spin_lock_init(&map->lock);
	map->root = RB_ROOT;
	INIT_LIST_HEAD(&map->list);
	return &map->map;
}

static void cgroup_storage_map_free(struct bpf_map *_map)
{
	struct bpf_cgroup_storage_map *map = map_to_storage(_map);
	struct bpf_cgroup_storage *storage, *stmp;

	{
		// The mutex is taken outside the map's spinlock, which each unlink below takes and drops
		// by itself. The safe form of the walk is needed because unlinking points a storage's list
		// entry back at itself, losing the way to the next one.
		Guard<struct mutex> g(&cgroup_mutex);
		/* Each storage also leaves its cgroup's list. */
		list_for_each_entry_safe(storage, stmp, &map->list, list_map) {
			bpf_cgroup_storage_unlink(storage);
			bpf_cgroup_storage_free(storage);
		}
	}
	WARN_ON(map->root.rb_node);
	WARN_ON(!list_empty(&map->list));
	// Storages may still be waiting for their grace period here. That is fine, as their callbacks
	// do not touch the map.
	bpf_map_area_free(map);
}

static long cgroup_storage_delete_elem(struct bpf_map *map, void *key) { return -EINVAL; }

/* A plain integer member of the given byte offset and size. */
static bool is_int_member(const struct btf *btf, const struct btf_type *parent, const struct btf_member *m,
			  u32 offset, u32 size)
{
	const struct btf_type *t = btf_type_by_id(btf, m->type);

	if (!t || !btf_type_is_int(t) || btf_member_bit_offset(parent, m) != offset * 8)
		return false;
	return BTF_INT_OFFSET(btf_type_int(t)) == 0 && BTF_INT_BITS(btf_type_int(t)) == size * 8 && t->size == size;
}

static int cgroup_storage_check_btf(const struct bpf_map *map, const struct btf *btf, const void *_key_type,
				    const void *value_type)
{
	const struct btf_type *key_type = (const struct btf_type *)_key_type;

	if (attach_type_isolated(map)) {
		const struct btf_member *m;

		if (!btf_type_is_struct(key_type) || btf_type_vlen(key_type) != 2)
			return -EINVAL;
		m = btf_type_member(key_type);
		// Members are judged by place and width, not by name: the first must start at bit 0 and
		// span 64 bits, the second must start at bit 64 and span 32.
		if (!is_int_member(btf, key_type, m, 0, 8) || !is_int_member(btf, key_type, m + 1, 8, 4))
			return -EINVAL;
		return 0;
	}
	if (!btf_type_is_int(key_type) || BTF_INT_BITS(btf_type_int(key_type)) != 64 ||
	    BTF_INT_OFFSET(btf_type_int(key_type)))
		return -EINVAL;
	return 0;
}

static void cgroup_storage_seq_show_elem(struct bpf_map *map, void *key, struct seq_file *m)
{
	struct bpf_cgroup_storage *storage;
	unsigned int cpu;

	rcu_read_lock();
	// The key may have been unlinked since the walk produced it, so the search comes before any
	// output and a vanished entry prints nothing at all.
	storage = cgroup_storage_lookup(map_to_storage(map), key, false);
	if (!storage) {
		rcu_read_unlock();
		return;
	}
	btf_type_seq_show(map->btf, map->btf_key_type_id, key, m);
	if (cgroup_storage_type(map) == BPF_CGROUP_STORAGE_SHARED) {
		seq_puts(m, ": ");
		btf_type_seq_show(map->btf, map->btf_value_type_id, rcu_dereference(storage->buf)->data, m);
		seq_puts(m, "\n");
	} else {
		seq_puts(m, ": {\n");
		for_each_possible_cpu(cpu) {
			seq_printf(m, "\tcpu%d: ", (int)cpu);
			btf_type_seq_show(map->btf, map->btf_value_type_id, per_cpu_ptr(storage->percpu_buf, cpu), m);
			seq_puts(m, "\n");
		}
		seq_puts(m, "}\n");
	}
	rcu_read_unlock();
}

/* The storages are charged on their own. */
static u64 cgroup_storage_map_usage(const struct bpf_map *map) { return sizeof(struct bpf_cgroup_storage_map); }

extern "C" {

const struct bpf_map_ops cgroup_storage_map_ops = {
	.map_alloc = cgroup_storage_map_alloc,
	.map_free = cgroup_storage_map_free,
	.map_get_next_key = cgroup_storage_get_next_key,
	.map_lookup_elem = cgroup_storage_lookup_elem,
	.map_update_elem = cgroup_storage_update_elem,
	.map_delete_elem = cgroup_storage_delete_elem,
	.map_seq_show_elem = cgroup_storage_seq_show_elem,
	.map_check_btf = cgroup_storage_check_btf,
	.map_mem_usage = cgroup_storage_map_usage,
};

// A program has one slot for a shared map and one for a per-CPU map, so it can use one of each.
// Assigning the same map again succeeds, while a second map of the same kind gets -EBUSY.
int bpf_cgroup_storage_assign(struct bpf_prog_aux *aux, struct bpf_map *map)
{
	enum bpf_cgroup_storage_type stype = cgroup_storage_type(map);

	if (aux->cgroup_storage[stype] && aux->cgroup_storage[stype] != map)
		return -EBUSY;
	aux->cgroup_storage[stype] = map;
	return 0;
}

// There are three outcomes: null when the program uses no map of this kind, an error pointer when
// memory runs out, or an unlinked storage the caller owns. Link, unlink and free accept null but
// would dereference an error pointer, so callers must sort that out first. The allocations may
// sleep.
struct bpf_cgroup_storage *bpf_cgroup_storage_alloc(struct bpf_prog *prog, enum bpf_cgroup_storage_type stype)
{
	const gfp_t gfp = __GFP_ZERO | GFP_USER | __GFP_NOWARN;
	struct bpf_cgroup_storage *storage;
	struct bpf_map *map = prog->aux->cgroup_storage[stype];

	if (!map)
		return nullptr;
	storage = (struct bpf_cgroup_storage *)bpf_map_kmalloc_node(map, sizeof(*storage), gfp, map->numa_node);
	if (!storage)
		return (struct bpf_cgroup_storage *)ERR_PTR(-ENOMEM);
	if (stype == BPF_CGROUP_STORAGE_SHARED) {
		struct bpf_storage_buffer *buf = (struct bpf_storage_buffer *)bpf_map_kmalloc_node(
			map, sizeof(*buf) + map->value_size, gfp, map->numa_node);

		if (!buf) {
			kfree(storage);
			return (struct bpf_cgroup_storage *)ERR_PTR(-ENOMEM);
		}
		/* Zeroed: the special fields start as they must. */
		RCU_INIT_POINTER(storage->buf, buf);
	} else {
		storage->percpu_buf = bpf_map_alloc_percpu(map, map->value_size, 8, gfp);
		if (!storage->percpu_buf) {
			kfree(storage);
			return (struct bpf_cgroup_storage *)ERR_PTR(-ENOMEM);
		}
	}
	storage->map = map_to_storage(map);
	// An empty tree node and self-pointing list entries let a storage that was never linked go
	// through the unlink without harm. The key stays zero until the storage is linked.
	RB_CLEAR_NODE(&storage->node);
	INIT_LIST_HEAD(&storage->list_map);
	INIT_LIST_HEAD(&storage->list_cg);
	return storage;
}

} // extern "C"

static void free_shared_cgroup_storage_rcu(struct rcu_head *rcu)
{
	struct bpf_cgroup_storage *storage = container_of(rcu, struct bpf_cgroup_storage, rcu);

	// The buffer goes first because its pointer is read from the storage. No read lock is needed,
	// since the grace period has passed and no reader is left.
	kfree(rcu_dereference_raw(storage->buf));
	kfree(storage);
}

static void free_percpu_cgroup_storage_rcu(struct rcu_head *rcu)
{
	struct bpf_cgroup_storage *storage = container_of(rcu, struct bpf_cgroup_storage, rcu);

	free_percpu(storage->percpu_buf);
	kfree(storage);
}

extern "C" {

// Must follow the unlink: a reader that found the storage after the grace period began would not
// be waited for. The map is consulted now, to choose the callback, and not when the callback runs.
void bpf_cgroup_storage_free(struct bpf_cgroup_storage *storage)
{
	if (!storage)
		return;
	if (cgroup_storage_type(&storage->map->map) == BPF_CGROUP_STORAGE_SHARED)
		call_rcu(&storage->rcu, free_shared_cgroup_storage_rcu);
	else
		call_rcu(&storage->rcu, free_percpu_cgroup_storage_rcu);
}

void bpf_cgroup_storage_link(struct bpf_cgroup_storage *storage, struct cgroup *cgroup, enum bpf_attach_type type)
{
	struct bpf_cgroup_storage_map *map;

	if (!storage)
		return;
	// The key is filled in before the lock is taken, which is fine while no one else can reach the
	// storage, and it must be complete before the insertion compares it. The attach type is stored
	// even where the map's keys ignore it.
	storage->key.attach_type = type;
	storage->key.cgroup_inode_id = cgroup_id(cgroup);
	map = storage->map;
	Guard<spinlock_t, Bh> g(&map->lock);
	/* A second storage of one key stays out of the tree, so that the
	 * unlink never takes the first one out by mistake. */
	WARN_ON(!cgroup_storage_insert(map, storage));
	list_add(&storage->list_map, &map->list);
	// Storages of other maps share this list under locks of their own, so between maps it is the
	// caller's cgroup_mutex that keeps changes apart.
	list_add(&storage->list_cg, &cgroup->bpf.storages);
}

void bpf_cgroup_storage_unlink(struct bpf_cgroup_storage *storage)
{
	struct bpf_cgroup_storage_map *map;

	if (!storage)
		return;
	map = storage->map;
	Guard<spinlock_t, Bh> g(&map->lock);
	// The node is empty for a storage that was never linked, was refused as a duplicate or is
	// already unlinked, and erasing it then would corrupt the tree. Clearing it, and
	// reinitialising the list entries below, makes a second call harmless.
	if (!RB_EMPTY_NODE(&storage->node)) {
		rb_erase(&storage->node, &map->root);
		RB_CLEAR_NODE(&storage->node);
	}
	list_del_init(&storage->list_map);
	list_del_init(&storage->list_cg);
}

} // extern "C"
