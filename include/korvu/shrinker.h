/* Shrinkers: caches outside the LRU lists give memory back through a
 * count callback and a scan callback that reclaim calls in batches. Until
 * group-aware list_lru: a list_lru keeps one list a node for every group,
 * so a cgroup-aware shrinker would count and free other groups' objects
 * for a group's reclaim; such shrinkers are run as global ones and get no
 * id, and each group's records below map no shrinker. */
#pragma once

#include <korvu/atomic.h>
#include <korvu/completion.h>
#include <korvu/gfp_types.h>
#include <korvu/list.h>
#include <korvu/rcupdate.h>
#include <korvu/refcount.h>
#include <korvu/types.h>

struct mem_cgroup;

struct shrink_control {
	gfp_t gfp_mask;
	int nid;
	/* Objects to scan in this call. */
	unsigned long nr_to_scan;
	/* What was scanned; the shrinker may lower it. */
	unsigned long nr_scanned;
	struct mem_cgroup *memcg;
};

/* count_objects: nothing at all in the cache. */
#define SHRINK_EMPTY (~0UL - 1)
/* scan_objects: no progress possible now. */
#define SHRINK_STOP (~0UL)

#define DEFAULT_SEEKS 2

#define SHRINKER_REGISTERED 0x1u
#define SHRINKER_ALLOCATED 0x2u
#define SHRINKER_NUMA_AWARE 0x4u
#define SHRINKER_MEMCG_AWARE 0x8u
#define SHRINKER_NONSLAB 0x10u

struct shrinker {
	unsigned long (*count_objects)(struct shrinker *, struct shrink_control *sc);
	unsigned long (*scan_objects)(struct shrinker *, struct shrink_control *sc);
	long batch;
	int seeks;
	unsigned int flags;
	/* 1 while registered, plus one per running call. */
	refcount_t refcount;
	struct completion done;
	struct rcu_head rcu;
	void *private_data;
	struct list_head list;
	int id;
	atomic_long_t *nr_deferred;
};

/* Per memory group and node, in units of 64 cgroup-aware shrinkers: the
 * deferred work of each, and a bit for each that may have objects there. */
#define SHRINKER_UNIT_BITS 64
struct shrinker_info_unit {
	atomic_long_t nr_deferred[SHRINKER_UNIT_BITS];
	unsigned long map[1];
};

struct shrinker_info {
	struct rcu_head rcu;
	int map_nr_max; /* capacity in shrinker ids, a multiple of 64 */
	struct shrinker_info_unit *unit[];
};

extern "C" {
/* Memory-group life-cycle: the group's per-node records, and passing its
 * deferred work to its parent when it goes offline. */
int alloc_shrinker_info(struct mem_cgroup *memcg);
void free_shrinker_info(struct mem_cgroup *memcg);
void reparent_shrinker_deferred(struct mem_cgroup *memcg);
__printf(2, 3) struct shrinker *shrinker_alloc(unsigned int flags, const char *fmt, ...);
void shrinker_register(struct shrinker *shrinker);
void shrinker_free(struct shrinker *shrinker);
unsigned long shrink_slab(gfp_t gfp_mask, int nid, struct mem_cgroup *memcg, int priority);
void set_shrinker_bit(struct mem_cgroup *memcg, int nid, int shrinker_id);
}
