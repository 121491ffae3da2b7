/* Shrinkers: how caches outside the page LRUs give memory back.
 *
 * Each registered shrinker counts its freeable objects and scans (frees)
 * up to a given number. shrink_slab works out each shrinker's share from
 * the reclaim priority and its seek cost, scans in batches, and carries
 * the work it could not do over to the next call (nr_deferred, per node
 * for NUMA-aware shrinkers).
 *
 * Until group-aware list_lru: a list_lru keeps one list a node for all
 * groups, so cgroup-aware shrinkers are run as global ones and get no id;
 * every memory group has its per-group records (shrinker_info), which
 * map no shrinker while no id is handed out.
 *
 * Locking: shrinker_mutex serialises registration and freeing;
 * shrink_slab never takes it. Walkers find shrinkers on shrinker_list
 * under RCU and pin them with refcount before calling out (the callbacks
 * may sleep); shrinker_free waits for the pins to go, then frees after a
 * grace period, so a walker that re-enters RCU before unpinning can
 * continue along the list. */
#include <korvu/bug.h>
#include <korvu/memcontrol.h>
#include <korvu/mutex.h>
#include <korvu/nodemask.h>
#include <korvu/printk.h>
#include <korvu/rculist.h>
#include <korvu/sched.h>
#include <korvu/shrinker.h>
#include <korvu/slab.h>
#include <korvu/vmstat.h>

static LIST_HEAD(shrinker_list);
static DEFINE_MUTEX(shrinker_mutex);

namespace {

constexpr long default_batch = 128;

bool shrinker_try_get(struct shrinker *shrinker) { return refcount_inc_not_zero(&shrinker->refcount); }

void shrinker_put(struct shrinker *shrinker)
{
	if (refcount_dec_and_test(&shrinker->refcount))
		complete(&shrinker->done);
}

atomic_long_t *deferred_slot(struct shrinker *shrinker, struct shrink_control *sc)
{
	int nid = (shrinker->flags & SHRINKER_NUMA_AWARE) ? sc->nid : 0;
	return &shrinker->nr_deferred[nid];
}

unsigned long do_shrink_slab(struct shrink_control *sc, struct shrinker *shrinker, int priority)
{
	unsigned long freed = 0;
	long batch = shrinker->batch ? shrinker->batch : default_batch;
	long scanned = 0;

	long freeable = (long)shrinker->count_objects(shrinker, sc);
	if (freeable == 0 || freeable == (long)SHRINK_EMPTY)
		return (unsigned long)freeable;

	atomic_long_t *slot = deferred_slot(shrinker, sc);
	long nr = atomic_long_xchg(slot, 0);

	u64 delta;
	if (shrinker->seeks) {
		delta = (u64)(freeable >> priority) * 4;
		delta /= (u64)shrinker->seeks;
	} else {
		delta = (u64)freeable / 2;
	}

	long total_scan = (nr >> priority) + (long)delta;
	total_scan = min(total_scan, 2 * freeable);

	while (total_scan >= batch || total_scan >= freeable) {
		unsigned long nr_to_scan = (unsigned long)min(batch, total_scan);

		sc->nr_to_scan = nr_to_scan;
		sc->nr_scanned = nr_to_scan;
		unsigned long ret = shrinker->scan_objects(shrinker, sc);
		if (ret == SHRINK_STOP)
			break;
		freed += ret;
		count_vm_events(SLABS_SCANNED, sc->nr_scanned);
		total_scan -= (long)sc->nr_scanned;
		scanned += (long)sc->nr_scanned;
		cond_resched();
	}

	long next_deferred = max(nr + (long)delta - scanned, 0L);
	next_deferred = min(next_deferred, 2 * freeable);
	atomic_long_add(next_deferred, slot);
	return freed;
}

} // namespace

struct shrinker *shrinker_alloc(unsigned int flags, const char *fmt, ...)
{
	struct shrinker *shrinker = (struct shrinker *)kzalloc(sizeof(*shrinker), GFP_KERNEL);
	if (!shrinker)
		return nullptr;

	/* No memory cgroups: a cgroup-aware shrinker is a global one. */
	shrinker->flags = (flags & ~SHRINKER_MEMCG_AWARE) | SHRINKER_ALLOCATED;
	shrinker->seeks = DEFAULT_SEEKS;
	shrinker->id = -1;

	unsigned int size = (shrinker->flags & SHRINKER_NUMA_AWARE) ? nr_node_ids : 1;
	shrinker->nr_deferred = (atomic_long_t *)kcalloc(size, sizeof(atomic_long_t), GFP_KERNEL);
	if (!shrinker->nr_deferred) {
		kfree(shrinker);
		return nullptr;
	}
	return shrinker;
}

void shrinker_register(struct shrinker *shrinker)
{
	if (!(shrinker->flags & SHRINKER_ALLOCATED)) {
		pr_warn("Must use shrinker_alloc() to dynamically allocate the shrinker");
		return;
	}

	mutex_lock(&shrinker_mutex);
	list_add_tail_rcu(&shrinker->list, &shrinker_list);
	shrinker->flags |= SHRINKER_REGISTERED;
	mutex_unlock(&shrinker_mutex);

	init_completion(&shrinker->done);
	/* From here walkers can pin it. */
	refcount_set(&shrinker->refcount, 1);
}

static void shrinker_free_rcu_cb(struct rcu_head *head)
{
	struct shrinker *shrinker = container_of(head, struct shrinker, rcu);

	kfree(shrinker->nr_deferred);
	kfree(shrinker);
}

void shrinker_free(struct shrinker *shrinker)
{
	if (!shrinker)
		return;

	if (shrinker->flags & SHRINKER_REGISTERED) {
		/* Drop the registration's pin and wait out running calls. */
		shrinker_put(shrinker);
		wait_for_completion(&shrinker->done);
	}

	mutex_lock(&shrinker_mutex);
	if (shrinker->flags & SHRINKER_REGISTERED) {
		list_del_rcu(&shrinker->list);
		shrinker->flags &= ~SHRINKER_REGISTERED;
	}
	mutex_unlock(&shrinker_mutex);

	call_rcu(&shrinker->rcu, shrinker_free_rcu_cb);
}

unsigned long shrink_slab(gfp_t gfp_mask, int nid, struct mem_cgroup *memcg, int priority)
{
	unsigned long freed = 0;
	struct shrinker *shrinker;

	rcu_read_lock();
	list_for_each_entry_rcu(shrinker, &shrinker_list, list) {
		struct shrink_control sc = {
			.gfp_mask = gfp_mask,
			.nid = nid,
			.nr_to_scan = 0,
			.nr_scanned = 0,
			.memcg = memcg,
		};

		if (!shrinker_try_get(shrinker))
			continue;
		rcu_read_unlock();

		unsigned long ret = do_shrink_slab(&sc, shrinker, priority);
		if (ret == SHRINK_EMPTY)
			ret = 0;
		freed += ret;

		/* Unpin inside RCU: a concurrent free waits for the pin and then
		 * for a grace period, so the list link stays valid. */
		rcu_read_lock();
		shrinker_put(shrinker);
	}
	rcu_read_unlock();
	cond_resched();
	return freed;
}

void set_shrinker_bit(struct mem_cgroup *memcg, int nid, int shrinker_id)
{
	struct shrinker_info **slot;
	struct shrinker_info *info;

	if (shrinker_id < 0 || !memcg || mem_cgroup_is_root(memcg))
		return;
	slot = mem_cgroup_shrinker_info_slot(memcg, nid);
	if (!slot)
		return;
	rcu_read_lock();
	info = rcu_dereference(*slot);
	if (info && !WARN_ON_ONCE(shrinker_id >= info->map_nr_max)) {
		struct shrinker_info_unit *unit = info->unit[shrinker_id / SHRINKER_UNIT_BITS];

		/* Pairs with the barrier between clearing a bit and asking the
		 * shrinker again in the group walk. */
		smp_mb();
		set_bit(shrinker_id % SHRINKER_UNIT_BITS, unit->map);
	}
	rcu_read_unlock();
}

/* Capacity in shrinker ids of every group's records: a multiple of 64. */
static int shrinker_nr_max;

static int shrinker_unit_count(int nr_max) { return (nr_max + SHRINKER_UNIT_BITS - 1) / SHRINKER_UNIT_BITS; }

static void free_info(struct shrinker_info *info)
{
	for (int i = 0; i < shrinker_unit_count(info->map_nr_max); i++)
		kfree(info->unit[i]);
	kfree(info);
}

int alloc_shrinker_info(struct mem_cgroup *memcg)
{
	const int nr = shrinker_unit_count(shrinker_nr_max);
	int nid;

	mutex_lock(&shrinker_mutex);
	for_each_node(nid) {
		struct shrinker_info **slot = mem_cgroup_shrinker_info_slot(memcg, nid);
		struct shrinker_info *info;

		if (!slot)
			continue;
		info = (struct shrinker_info *)kzalloc_node(sizeof(*info) + nr * sizeof(info->unit[0]), GFP_KERNEL,
							    nid);
		if (!info)
			goto err;
		info->map_nr_max = shrinker_nr_max;
		for (int i = 0; i < nr; i++) {
			info->unit[i] = (struct shrinker_info_unit *)kzalloc_node(sizeof(*info->unit[i]), GFP_KERNEL,
										  nid);
			if (!info->unit[i]) {
				free_info(info);
				goto err;
			}
		}
		rcu_assign_pointer(*slot, info);
	}
	mutex_unlock(&shrinker_mutex);
	return 0;
err:
	mutex_unlock(&shrinker_mutex);
	free_shrinker_info(memcg);
	return -ENOMEM;
}

void free_shrinker_info(struct mem_cgroup *memcg)
{
	int nid;

	mutex_lock(&shrinker_mutex);
	for_each_node(nid) {
		struct shrinker_info **slot = mem_cgroup_shrinker_info_slot(memcg, nid);

		if (!slot || !*slot)
			continue;
		free_info(*slot);
		*slot = nullptr;
	}
	mutex_unlock(&shrinker_mutex);
}

void reparent_shrinker_deferred(struct mem_cgroup *memcg)
{
	struct mem_cgroup *parent = parent_mem_cgroup(memcg);
	int nid;

	mutex_lock(&shrinker_mutex);
	for_each_node(nid) {
		struct shrinker_info **child_slot = mem_cgroup_shrinker_info_slot(memcg, nid);
		struct shrinker_info **parent_slot = mem_cgroup_shrinker_info_slot(parent, nid);
		struct shrinker_info *child, *to;

		if (!child_slot || !parent_slot || !*child_slot || !*parent_slot)
			continue;
		child = *child_slot;
		to = *parent_slot;
		for (int i = 0; i < shrinker_unit_count(child->map_nr_max) && i < shrinker_unit_count(to->map_nr_max);
		     i++)
			for (int b = 0; b < SHRINKER_UNIT_BITS; b++)
				atomic_long_add(atomic_long_read(&child->unit[i]->nr_deferred[b]),
						&to->unit[i]->nr_deferred[b]);
	}
	mutex_unlock(&shrinker_mutex);
}
