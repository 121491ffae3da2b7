/* LRU lists of reclaimable objects for shrinkers.
 *
 * One list per NUMA node; each object embeds a list_head. A node's lock
 * guards its list and the walk calls the isolate function under it. There
 * is no memory cgroup in this kernel, so every object sits on its node's
 * own list and the cgroup arguments are accepted and ignored. */
#pragma once

#include <korvu/list.h>
#include <korvu/spinlock.h>
#include <korvu/types.h>

struct mem_cgroup;
struct shrinker;

enum lru_status {
	LRU_REMOVED = 0,
	LRU_REMOVED_RETRY = 1,
	LRU_ROTATE = 2,
	LRU_SKIP = 3,
	LRU_RETRY = 4,
	LRU_STOP = 5,
};

struct list_lru_one {
	/* Oldest at the head. */
	struct list_head list;
	long nr_items;
};

struct list_lru_node {
	/* Guards every list of this node. */
	spinlock_t lock;
	struct list_lru_one lru;
	long nr_items;
};

struct list_lru {
	struct list_lru_node *node;
	struct list_head list;
	int shrinker_id;
	bool memcg_aware;
};

typedef enum lru_status (*list_lru_walk_cb)(struct list_head *item, struct list_lru_one *list,
					    spinlock_t *lock, void *cb_arg);

extern "C" {
int __list_lru_init(struct list_lru *lru, bool memcg_aware, struct shrinker *shrinker);
void list_lru_destroy(struct list_lru *lru);
bool list_lru_add(struct list_lru *lru, struct list_head *item, int nid, struct mem_cgroup *memcg);
bool list_lru_del(struct list_lru *lru, struct list_head *item, int nid, struct mem_cgroup *memcg);
bool list_lru_add_obj(struct list_lru *lru, struct list_head *item);
bool list_lru_del_obj(struct list_lru *lru, struct list_head *item);
unsigned long list_lru_count_one(struct list_lru *lru, int nid, struct mem_cgroup *memcg);
unsigned long list_lru_count_node(struct list_lru *lru, int nid);
unsigned long list_lru_walk_one(struct list_lru *lru, int nid, struct mem_cgroup *memcg,
				list_lru_walk_cb isolate, void *cb_arg, unsigned long *nr_to_walk);
unsigned long list_lru_walk_one_irq(struct list_lru *lru, int nid, struct mem_cgroup *memcg,
				    list_lru_walk_cb isolate, void *cb_arg, unsigned long *nr_to_walk);
unsigned long list_lru_walk_node(struct list_lru *lru, int nid, list_lru_walk_cb isolate, void *cb_arg,
				 unsigned long *nr_to_walk);
void list_lru_isolate(struct list_lru_one *list, struct list_head *item);
void list_lru_isolate_move(struct list_lru_one *list, struct list_head *item, struct list_head *head);
}

static inline int list_lru_init(struct list_lru *lru) { return __list_lru_init(lru, false, nullptr); }
static inline int list_lru_init_memcg(struct list_lru *lru, struct shrinker *shrinker)
{
	return __list_lru_init(lru, true, shrinker);
}

/* All nodes together. */
unsigned long list_lru_count(struct list_lru *lru);
unsigned long list_lru_walk(struct list_lru *lru, list_lru_walk_cb isolate, void *cb_arg, unsigned long nr_to_walk);
