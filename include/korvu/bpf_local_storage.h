/* BPF local storage: one value per map attached to each object of a kind
 * (a task, a cgroup, an inode, a socket) through a single pointer the
 * object carries, instead of a table indexed by key.
 *
 * An owner's bpf_local_storage lists its elements, at most one per map,
 * and caches recent ones in 16 slots; each map keeps all its elements in
 * a small hash table of buckets so that freeing the map finds them. Lock
 * order: a storage's lock may be held while a bucket's is taken, never the
 * reverse; both are raw spin locks taken with interrupts off. */
#pragma once

#include <korvu/bpf.h>
#include <korvu/bpf_mem_alloc.h>
#include <korvu/list.h>
#include <korvu/rcupdate.h>
#include <korvu/spinlock_types.h>
#include <korvu/types.h>

#define BPF_LOCAL_STORAGE_CACHE_SIZE 16
/* The largest value: what keeps an element within a 64 KiB allocation. */
#define BPF_LOCAL_STORAGE_MAX_VALUE_SIZE 65407

struct bpf_local_storage_map_bucket {
	struct hlist_head list; /* elements, under lock */
	raw_spinlock_t lock;
};

struct bpf_local_storage_map {
	struct bpf_map map;
	struct bpf_local_storage_map_bucket *buckets;
	u32 bucket_log;
	u16 elem_size;
	u16 cache_idx;
	struct bpf_mem_alloc selem_ma;
	struct bpf_mem_alloc storage_ma;
	bool bpf_ma;
};

struct bpf_local_storage_data {
	struct bpf_local_storage_map __rcu *smap;
	u8 data[] __attribute__((aligned(8)));
};

struct bpf_local_storage;

struct bpf_local_storage_elem {
	struct hlist_node map_node; /* in a bucket of the map, under its lock */
	struct hlist_node snode;    /* in the owner's storage, under its lock */
	struct bpf_local_storage __rcu *local_storage;
	struct rcu_head rcu;
	/* The value starts on its own cache line: programs write it while
	 * the links above are read by other processors. */
	struct bpf_local_storage_data sdata __attribute__((aligned(64)));
};

struct bpf_local_storage {
	struct bpf_local_storage_data __rcu *cache[BPF_LOCAL_STORAGE_CACHE_SIZE];
	struct bpf_local_storage_map __rcu *smap;
	struct hlist_head list; /* elements, newest first, under lock */
	void *owner;		/* cleared under lock when the last element goes */
	struct rcu_head rcu;
	raw_spinlock_t lock;	/* list, owner and cache publication */
};

/* The cache slots of one owner kind: how many maps use each. */
struct bpf_local_storage_cache {
	spinlock_t idx_lock;
	u64 idx_usage_counts[BPF_LOCAL_STORAGE_CACHE_SIZE];
};

#define DEFINE_BPF_STORAGE_CACHE(name) \
	struct bpf_local_storage_cache name = {.idx_lock = __SPIN_LOCK_UNLOCKED(name.idx_lock)}

static inline struct bpf_local_storage_map *bpf_local_storage_smap(const struct bpf_map *map)
{
	return container_of(map, struct bpf_local_storage_map, map);
}

static inline struct bpf_local_storage_elem *selem_of(struct bpf_local_storage_data *sdata)
{
	return container_of(sdata, struct bpf_local_storage_elem, sdata);
}

extern "C" {

int bpf_local_storage_map_alloc_check(union bpf_attr *attr);
struct bpf_map *bpf_local_storage_map_alloc(union bpf_attr *attr, struct bpf_local_storage_cache *cache, bool bpf_ma);
void bpf_local_storage_map_free(struct bpf_map *map, struct bpf_local_storage_cache *cache, int __percpu *busy_counter);
int bpf_local_storage_map_check_btf(const struct bpf_map *map, const struct btf *btf, const void *key_type,
				    const void *value_type);
u64 bpf_local_storage_map_mem_usage(const struct bpf_map *map);

struct bpf_local_storage_data *bpf_local_storage_update(void *owner, struct bpf_local_storage_map *smap, void *value,
							u64 map_flags, gfp_t gfp_flags);
int bpf_local_storage_alloc(void *owner, struct bpf_local_storage_map *smap, struct bpf_local_storage_elem *first_selem,
			    gfp_t gfp_flags);
struct bpf_local_storage_elem *bpf_selem_alloc(struct bpf_local_storage_map *smap, void *owner, void *value,
					       bool charge_mem, gfp_t gfp_flags);
void bpf_selem_free(struct bpf_local_storage_elem *selem, struct bpf_local_storage_map *smap, bool reuse_now);
void bpf_selem_link_map(struct bpf_local_storage_map *smap, struct bpf_local_storage_elem *selem);
void bpf_selem_unlink_map(struct bpf_local_storage_elem *selem);
void bpf_selem_link_storage_nolock(struct bpf_local_storage *local_storage, struct bpf_local_storage_elem *selem);
bool bpf_selem_unlink_storage_nolock(struct bpf_local_storage *local_storage, struct bpf_local_storage_elem *selem,
				     bool uncharge_mem, bool reuse_now);
void bpf_selem_unlink_storage(struct bpf_local_storage_elem *selem, bool reuse_now);
void bpf_selem_unlink(struct bpf_local_storage_elem *selem, bool reuse_now);
void __bpf_local_storage_insert_cache(struct bpf_local_storage *local_storage, struct bpf_local_storage_map *smap,
				      struct bpf_local_storage_elem *selem);
void bpf_local_storage_destroy(struct bpf_local_storage *local_storage);
void bpf_local_storage_free(struct bpf_local_storage *local_storage, struct bpf_local_storage_map *smap, bool bpf_ma,
			    bool reuse_now);
/* The element of smap in an owner's storage, or NULL; cacheit_lockit
 * publishes a slow-path hit in the storage's cache. Caller is in an RCU
 * (or tasks-trace RCU) read section. */
struct bpf_local_storage_data *bpf_local_storage_lookup(struct bpf_local_storage *local_storage,
							struct bpf_local_storage_map *smap, bool cacheit_lockit);

/* Task and cgroup storage's busy counters (see bpf_storage_busy_lock). */
DECLARE_PER_CPU(int, bpf_task_storage_busy);
DECLARE_PER_CPU(int, bpf_cgrp_storage_busy);

/* The owner kinds' map types. */
extern const struct bpf_map_ops task_storage_map_ops;
extern const struct bpf_map_ops cgrp_storage_map_ops;
extern const struct bpf_map_ops inode_storage_map_ops;
extern const struct bpf_func_proto bpf_task_storage_get_proto;
extern const struct bpf_func_proto bpf_task_storage_get_recur_proto;
extern const struct bpf_func_proto bpf_task_storage_delete_proto;
extern const struct bpf_func_proto bpf_task_storage_delete_recur_proto;
extern const struct bpf_func_proto bpf_cgrp_storage_get_proto;
extern const struct bpf_func_proto bpf_cgrp_storage_delete_proto;
extern const struct bpf_func_proto bpf_inode_storage_get_proto;
extern const struct bpf_func_proto bpf_inode_storage_delete_proto;
/* The helpers; the get helpers' fifth argument is the allocation flags,
 * filled in by the verifier. */
u64 bpf_task_storage_get(u64 map, u64 task, u64 value, u64 flags, u64 gfp_flags);
u64 bpf_task_storage_get_recur(u64 map, u64 task, u64 value, u64 flags, u64 gfp_flags);
u64 bpf_task_storage_delete(u64 map, u64 task, u64, u64, u64);
u64 bpf_task_storage_delete_recur(u64 map, u64 task, u64, u64, u64);
u64 bpf_cgrp_storage_get(u64 map, u64 cgroup, u64 value, u64 flags, u64 gfp_flags);
u64 bpf_cgrp_storage_delete(u64 map, u64 cgroup, u64, u64, u64);
u64 bpf_inode_storage_get(u64 map, u64 inode, u64 value, u64 flags, u64 gfp_flags);
u64 bpf_inode_storage_delete(u64 map, u64 inode, u64, u64, u64);
/* The BTF ids of the owners' types, found at start-up. */
extern u32 bpf_cgroup_btf_id;
extern u32 bpf_inode_btf_id;

/* Maps whose elements cannot be walked by key. */
int notsupp_get_next_key(struct bpf_map *map, void *key, void *next_key);

} // extern "C"

/* An owner kind's per-processor busy counter: held while this processor
 * is inside a storage operation of the kind, so that a program run from
 * within it (a tracing program on a function the operation calls) backs
 * off instead of waiting on the locks held below it. Migration stays
 * disabled while it is held. */
static inline void bpf_storage_busy_lock(int __percpu *busy)
{
	migrate_disable();
	this_cpu_inc(*busy);
}

static inline void bpf_storage_busy_unlock(int __percpu *busy)
{
	this_cpu_dec(*busy);
	migrate_enable();
}

/* False, with nothing held, when the processor was already inside. */
static inline bool bpf_storage_busy_trylock(int __percpu *busy)
{
	migrate_disable();
	this_cpu_inc(*busy);
	/* An interrupt between the two steps gives the count back before
	 * this one reads it. */
	if (this_cpu_read(*busy) != 1) {
		this_cpu_dec(*busy);
		migrate_enable();
		return false;
	}
	return true;
}

/* The prototypes of the owner kinds' helpers: get(map, owner or NULL,
 * initial value or NULL, flags) and delete(map, owner or NULL). */
static constexpr struct bpf_func_proto storage_get_proto(u64 (*fn)(u64, u64, u64, u64, u64), u32 *owner_btf_id)
{
	struct bpf_func_proto proto = {};

	proto.func = fn;
	proto.ret_type = RET_PTR_TO_MAP_VALUE_OR_NULL;
	proto.arg1_type = ARG_CONST_MAP_PTR;
	proto.arg2_type = ARG_PTR_TO_BTF_ID_OR_NULL;
	proto.arg3_type = ARG_PTR_TO_MAP_VALUE_OR_NULL;
	proto.arg4_type = ARG_ANYTHING;
	proto.arg2_btf_id = owner_btf_id;
	return proto;
}

static constexpr struct bpf_func_proto storage_delete_proto(u64 (*fn)(u64, u64, u64, u64, u64), u32 *owner_btf_id)
{
	struct bpf_func_proto proto = {};

	proto.func = fn;
	proto.ret_type = RET_INTEGER;
	proto.arg1_type = ARG_CONST_MAP_PTR;
	proto.arg2_type = ARG_PTR_TO_BTF_ID_OR_NULL;
	proto.arg2_btf_id = owner_btf_id;
	return proto;
}

