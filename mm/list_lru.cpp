/* LRU lists of reclaimable objects.
 *
 * Data model: one list_lru_node per possible node, each with its own lock
 * and one list (oldest item at the head). Items embed a list_head; an
 * empty (self-pointing) link means the item is on no list. Counts are kept
 * per list and per node so that a shrinker can count without walking.
 *
 * This kernel has no memory cgroups, so an LRU asked to be cgroup-aware is
 * set up as a plain per-node one and the cgroup arguments are ignored.
 *
 * Locking: a node's lock guards its list and both counts' changes; the
 * counts are read without it. A walk holds the lock across the isolate
 * calls; an isolate function that drops it says so with a retry result. */
#include <korvu/bug.h>
#include <korvu/list_lru.h>
#include <korvu/mm.h>
#include <korvu/mmzone.h>
#include <korvu/nodemask.h>
#include <korvu/shrinker.h>
#include <korvu/slab.h>

namespace {

struct list_lru_one *list_for(struct list_lru *lru, int nid) { return &lru->node[nid].lru; }

/* The node whose memory holds the object. */
int object_nid(const void *item)
{
	if (nr_node_ids == 1)
		return 0;
	return page_to_nid(virt_to_page(item));
}

unsigned long walk_one_locked(struct list_lru *lru, int nid, list_lru_walk_cb isolate, void *cb_arg,
			      unsigned long *nr_to_walk)
{
	struct list_lru_node *nlru = &lru->node[nid];
	struct list_lru_one *l = list_for(lru, nid);
	unsigned long isolated = 0;
	struct list_head *item, *n;

restart:
	list_for_each_safe(item, n, &l->list) {
		if (!*nr_to_walk)
			break;
		--*nr_to_walk;

		enum lru_status ret = isolate(item, l, &nlru->lock, cb_arg);
		switch (ret) {
		case LRU_REMOVED_RETRY:
			lockdep_assert_held(&nlru->lock);
			isolated++;
			nlru->nr_items--;
			goto restart;
		case LRU_REMOVED:
			isolated++;
			nlru->nr_items--;
			break;
		case LRU_ROTATE:
			list_move_tail(item, &l->list);
			break;
		case LRU_SKIP:
			break;
		case LRU_RETRY:
			lockdep_assert_held(&nlru->lock);
			goto restart;
		case LRU_STOP:
			lockdep_assert_held(&nlru->lock);
			return isolated;
		default:
			BUG();
		}
	}
	return isolated;
}

} // namespace

int __list_lru_init(struct list_lru *lru, bool memcg_aware, struct shrinker *shrinker)
{
	lru->shrinker_id = shrinker ? shrinker->id : -1;
	/* Without memory cgroups nothing can be cgroup-aware. */
	lru->memcg_aware = false;
	INIT_LIST_HEAD(&lru->list);

	lru->node = (struct list_lru_node *)kcalloc(nr_node_ids, sizeof(*lru->node), GFP_KERNEL);
	if (!lru->node)
		return -ENOMEM;
	for (unsigned int i = 0; i < nr_node_ids; i++) {
		spin_lock_init(&lru->node[i].lock);
		INIT_LIST_HEAD(&lru->node[i].lru.list);
		lru->node[i].lru.nr_items = 0;
		lru->node[i].nr_items = 0;
	}
	return 0;
}

void list_lru_destroy(struct list_lru *lru)
{
	if (!lru->node)
		return;
	kfree(lru->node);
	lru->node = nullptr;
	lru->shrinker_id = -1;
}

bool list_lru_add(struct list_lru *lru, struct list_head *item, int nid, struct mem_cgroup *memcg)
{
	struct list_lru_node *nlru = &lru->node[nid];
	Guard<spinlock_t> guard(&nlru->lock);

	if (!list_empty(item))
		return false;
	struct list_lru_one *l = list_for(lru, nid);
	list_add_tail(item, &l->list);
	l->nr_items++;
	nlru->nr_items++;
	return true;
}

bool list_lru_del(struct list_lru *lru, struct list_head *item, int nid, struct mem_cgroup *memcg)
{
	struct list_lru_node *nlru = &lru->node[nid];
	Guard<spinlock_t> guard(&nlru->lock);

	if (list_empty(item))
		return false;
	struct list_lru_one *l = list_for(lru, nid);
	list_del_init(item);
	l->nr_items--;
	nlru->nr_items--;
	return true;
}

bool list_lru_add_obj(struct list_lru *lru, struct list_head *item)
{
	return list_lru_add(lru, item, object_nid(item), nullptr);
}

bool list_lru_del_obj(struct list_lru *lru, struct list_head *item)
{
	return list_lru_del(lru, item, object_nid(item), nullptr);
}

unsigned long list_lru_count_one(struct list_lru *lru, int nid, struct mem_cgroup *memcg)
{
	long count = READ_ONCE(list_for(lru, nid)->nr_items);
	return count > 0 ? (unsigned long)count : 0;
}

unsigned long list_lru_count_node(struct list_lru *lru, int nid) { return READ_ONCE(lru->node[nid].nr_items); }

void list_lru_isolate(struct list_lru_one *list, struct list_head *item)
{
	list_del_init(item);
	list->nr_items--;
}

void list_lru_isolate_move(struct list_lru_one *list, struct list_head *item, struct list_head *head)
{
	list_move(item, head);
	list->nr_items--;
}

unsigned long list_lru_walk_one(struct list_lru *lru, int nid, struct mem_cgroup *memcg,
				list_lru_walk_cb isolate, void *cb_arg, unsigned long *nr_to_walk)
{
	Guard<spinlock_t> guard(&lru->node[nid].lock);
	return walk_one_locked(lru, nid, isolate, cb_arg, nr_to_walk);
}

unsigned long list_lru_walk_one_irq(struct list_lru *lru, int nid, struct mem_cgroup *memcg,
				    list_lru_walk_cb isolate, void *cb_arg, unsigned long *nr_to_walk)
{
	Guard<spinlock_t, IrqSave> guard(&lru->node[nid].lock);
	return walk_one_locked(lru, nid, isolate, cb_arg, nr_to_walk);
}

unsigned long list_lru_walk_node(struct list_lru *lru, int nid, list_lru_walk_cb isolate, void *cb_arg,
				 unsigned long *nr_to_walk)
{
	return list_lru_walk_one(lru, nid, nullptr, isolate, cb_arg, nr_to_walk);
}

unsigned long list_lru_count(struct list_lru *lru)
{
	unsigned long count = 0;
	for (unsigned int nid = 0; nid < nr_node_ids; nid++)
		count += list_lru_count_node(lru, (int)nid);
	return count;
}

unsigned long list_lru_walk(struct list_lru *lru, list_lru_walk_cb isolate, void *cb_arg, unsigned long nr_to_walk)
{
	unsigned long isolated = 0;
	for (unsigned int nid = 0; nid < nr_node_ids && nr_to_walk; nid++)
		isolated += list_lru_walk_node(lru, (int)nid, isolate, cb_arg, &nr_to_walk);
	return isolated;
}
