/* Tag sets and their CPU maps, request queues built on a set with one
 * software queue per CPU and one hardware context per hardware queue, the
 * sharing switch of a set between its queues, and the CPU hot-plug
 * callbacks that drain a context whose CPUs go away. */
#include <korvu/blk-mq.h>
#include <korvu/bug.h>
#include <korvu/cpu.h>
#include <korvu/cpuhotplug.h>
#include <korvu/delay.h>
#include <korvu/elevator.h>
#include <korvu/err.h>
#include <korvu/group_cpus.h>
#include <korvu/pci.h>
#include <korvu/printk.h>
#include <korvu/rcupdate.h>
#include <korvu/sched.h>
#include <korvu/sched/isolation.h>
#include <korvu/slab.h>
#include <korvu/srcu.h>
#include <korvu/suspend.h>
#include <korvu/topology.h>
#include <korvu/virtio_config.h>

#include "blk.h"

// Serialises adding and removing the contexts' hot-plug nodes. It is a mutex, so it must not be
// taken under a spinlock such as unused_hctx_lock.
static DEFINE_MUTEX(blk_mq_cpuhp_lock);

// Carries the context being drained into blk_mq_has_request() and the answer back out to
// blk_mq_hctx_notify_offline().
struct rq_iter_data {
	struct blk_mq_hw_ctx *hctx;
	bool has_rq;
};

namespace {

// Walks set->tags by index, so it must run while that array and nr_hw_queues are still valid. The
// shared map is freed last, after the per-queue entries.
void blk_mq_free_map_and_requests_all(struct blk_mq_tag_set *set)
{
	for (int i = (int)set->nr_hw_queues - 1; i >= 0; i--)
		__blk_mq_free_map_and_rqs(set, (unsigned int)i);
	if (blk_mq_is_shared_tags(set->flags) && set->shared_tags) {
		blk_mq_free_map_and_rqs(set, set->shared_tags, BLK_MQ_NO_HCTX_IDX);
		set->shared_tags = nullptr;
	}
}

// Either every hardware queue has its map on return or none is left behind, which lets the caller
// simply retry with a smaller depth.
int __blk_mq_alloc_rq_maps(struct blk_mq_tag_set *set)
{
	if (blk_mq_is_shared_tags(set->flags)) {
		set->shared_tags = blk_mq_alloc_map_and_rqs(set, BLK_MQ_NO_HCTX_IDX, set->queue_depth);
		if (!set->shared_tags)
			return -ENOMEM;
	}
	for (unsigned int i = 0; i < set->nr_hw_queues; i++) {
		if (!__blk_mq_alloc_map_and_rqs(set, (int)i)) {
			// The failed index holds nothing, so the countdown starts below it: a failure at i = 2
			// frees 1 and then 0.
			while (i--)
				__blk_mq_free_map_and_rqs(set, i);
			if (blk_mq_is_shared_tags(set->flags)) {
				blk_mq_free_map_and_rqs(set, set->shared_tags, BLK_MQ_NO_HCTX_IDX);
				set->shared_tags = nullptr;
			}
			return -ENOMEM;
		}
		cond_resched();
	}
	return 0;
}

/* Halves the depth until the maps fit. */
int blk_mq_alloc_set_map_and_rqs(struct blk_mq_tag_set *set)
{
	unsigned int depth = set->queue_depth;
	int err;
	do {
		err = __blk_mq_alloc_rq_maps(set);
		if (!err)
			break;
		set->queue_depth >>= 1;
		// At least one tag must remain beside the reserved ones. With 4 reserved, a depth of 16
		// may shrink to 8, but the next step to 4 is below 5 and ends the attempts.
		if (set->queue_depth < set->reserved_tags + 1) {
			err = -ENOMEM;
			break;
		}
	} while (set->queue_depth);
	if (!set->queue_depth || err) {
		pr_err("blk-mq: failed to allocate request map\n");
		return -ENOMEM;
	}
	if (depth != set->queue_depth)
		pr_info("blk-mq: reduced tag depth (%u -> %u)\n", depth, set->queue_depth);
	return 0;
}

// Only nodes that are not yet on a hot-plug list are added, so calling this again after a change
// in the number of contexts registers just the new ones. Stacking contexts get no online node, and
// so blk_mq_hctx_notify_offline() does not drain them.
void blk_mq_add_hw_queues_cpuhp(struct request_queue *q)
{
	struct blk_mq_hw_ctx *hctx;
	unsigned int i;
	Guard<struct mutex> g(&blk_mq_cpuhp_lock);
	queue_for_each_hw_ctx(q, hctx, i) {
		if (!(hctx->flags & BLK_MQ_F_STACKING) && hlist_unhashed(&hctx->cpuhp_online))
			cpuhp_state_add_instance_nocalls(CPUHP_AP_BLK_MQ_ONLINE, &hctx->cpuhp_online);
		if (hlist_unhashed(&hctx->cpuhp_dead))
			cpuhp_state_add_instance_nocalls(CPUHP_BLK_MQ_DEAD, &hctx->cpuhp_dead);
	}
}

// Unregisters the contexts parked on the unused list. They are moved to a private list first,
// because blk_mq_cpuhp_lock may sleep and cannot be taken while the spinlock is held; afterwards
// they go back to be reused or released.
void blk_mq_remove_hw_queues_cpuhp(struct request_queue *q)
{
	LIST_HEAD(hctx_list);
	{
		Guard<spinlock_t> g(&q->unused_hctx_lock);
		list_splice_init(&q->unused_hctx_list, &hctx_list);
	}
	{
		Guard<struct mutex> g(&blk_mq_cpuhp_lock);
		struct blk_mq_hw_ctx *hctx;
		list_for_each_entry(hctx, &hctx_list, hctx_list)
			__blk_mq_remove_cpuhp(hctx);
	}
	Guard<spinlock_t> g(&q->unused_hctx_lock);
	list_splice(&hctx_list, &q->unused_hctx_list);
}

/* The context's kobject owns it: the last reference frees it. */
void blk_mq_free_hctx(struct blk_mq_hw_ctx *hctx) { kobject_put(&hctx->kobj); }

// Builds a context that is not yet tied to a hardware queue number; blk_mq_init_hctx() does that.
// Failures unwind in reverse order through the labels. Once the kobject is initialised, the
// context must be dropped with blk_mq_free_hctx() and not with kfree().
struct blk_mq_hw_ctx *blk_mq_alloc_hctx(struct request_queue *q, struct blk_mq_tag_set *set, int node)
{
	// GFP_NOIO keeps memory reclaim from starting block I/O, which might have to wait for a queue
	// that is being set up or is frozen.
	const gfp_t gfp = GFP_NOIO | __GFP_NOWARN | __GFP_NORETRY;
	struct blk_mq_hw_ctx *hctx = static_cast<struct blk_mq_hw_ctx *>(kzalloc_node(sizeof(*hctx), gfp, node));
	if (!hctx)
		return nullptr;
	if (!zalloc_cpumask_var_node(&hctx->cpumask, gfp, node))
		goto free_hctx;
	atomic_set(&hctx->nr_active, 0);
	if (node == NUMA_NO_NODE)
		node = set->numa_node;
	hctx->numa_node = node;
	INIT_DELAYED_WORK(&hctx->run_work, blk_mq_run_work_fn);
	spin_lock_init(&hctx->lock);
	INIT_LIST_HEAD(&hctx->dispatch);
	INIT_HLIST_NODE(&hctx->cpuhp_dead);
	INIT_HLIST_NODE(&hctx->cpuhp_online);
	hctx->queue = q;
	// Whether tags are shared between queues is decided per queue later, by
	// queue_set_hctx_shared(), so the set's current state is not copied.
	hctx->flags = set->flags & ~BLK_MQ_F_TAG_QUEUE_SHARED;
	INIT_LIST_HEAD(&hctx->hctx_list);
	// Sized for every possible CPU, since blk_mq_map_swqueue() may map all of them to this one
	// context.
	hctx->ctxs = static_cast<struct blk_mq_ctx **>(kzalloc_node(nr_cpu_ids * sizeof(void *), gfp, node));
	if (!hctx->ctxs)
		goto free_cpumask;
	if (sbitmap_init_node(&hctx->ctx_map, nr_cpu_ids, 3, gfp, node, false, false))
		goto free_ctxs;
	hctx->nr_ctx = 0;
	spin_lock_init(&hctx->dispatch_wait_lock);
	init_waitqueue_func_entry(&hctx->dispatch_wait, blk_mq_dispatch_wake);
	INIT_LIST_HEAD(&hctx->dispatch_wait.entry);
	hctx->fq = blk_alloc_flush_queue(hctx->numa_node, (int)set->cmd_size, gfp);
	if (!hctx->fq)
		goto free_bitmap;
	blk_mq_hctx_kobj_init(hctx);
	return hctx;

free_bitmap:
	sbitmap_free(&hctx->ctx_map);
free_ctxs:
	kfree(hctx->ctxs);
free_cpumask:
	free_cpumask_var(hctx->cpumask);
free_hctx:
	kfree(hctx);
	return nullptr;
}

// Binds a context, new or reused, to one hardware queue. The context enters hctx_table only after
// both driver hooks have succeeded, so a failure leaves nothing in the table and the caller just
// drops the context.
int blk_mq_init_hctx(struct request_queue *q, struct blk_mq_tag_set *set, struct blk_mq_hw_ctx *hctx,
		     unsigned int hctx_idx)
{
	hctx->queue_num = hctx_idx;
	hctx->tags = set->tags[hctx_idx];
	if (set->ops->init_hctx && set->ops->init_hctx(hctx, set->driver_data, hctx_idx))
		return -1;
	/* The flush request is initialised like a pool slot. */
	if (set->ops->init_request &&
	    set->ops->init_request(set, hctx->fq->flush_rq, hctx_idx, (unsigned int)hctx->numa_node))
		goto exit_hctx;
	WRITE_ONCE(hctx->fq->flush_rq->state, MQ_RQ_IDLE);
	q->hctx_table[hctx_idx] = hctx;
	return 0;

exit_hctx:
	if (set->ops->exit_hctx)
		set->ops->exit_hctx(hctx, hctx_idx);
	return -1;
}

/* Whether another online CPU than cpu maps to this context. */
bool blk_mq_hctx_has_online_cpu(struct blk_mq_hw_ctx *hctx, unsigned int this_cpu)
{
	// The queue map is read here and not hctx->cpumask, because blk_mq_map_swqueue() removes CPUs
	// outside the housekeeping domain from that mask although they still submit to this context.
	struct blk_mq_queue_map *map = &hctx->queue->tag_set->map[hctx->type];
	unsigned int cpu;
	for_each_online_cpu(cpu) {
		if (cpu == this_cpu)
			continue;
		if (map->mq_map[cpu] == hctx->queue_num)
			return true;
	}
	return false;
}

bool blk_mq_cpu_mapped_to_hctx(unsigned int cpu, const struct blk_mq_hw_ctx *hctx)
{
	struct blk_mq_queue_map *map = &hctx->queue->tag_set->map[hctx->type];
	return map->mq_map[cpu] == hctx->queue_num;
}

} // namespace

extern "C" {

/* Tag sets. */

void blk_mq_map_queues(struct blk_mq_queue_map *qmap)
{
	// Returns one CPU mask per queue, in memory that is freed below. If it fails, every CPU is
	// sent to the map's first queue, which is slower but still valid.
	struct cpumask *masks = group_cpus_evenly(qmap->nr_queues);
	unsigned int cpu;
	if (!masks) {
		for_each_possible_cpu(cpu)
			qmap->mq_map[cpu] = qmap->queue_offset;
		return;
	}
	for (unsigned int queue = 0; queue < qmap->nr_queues; queue++) {
		// Entries are hardware queue numbers across the whole set: with queue_offset 4, the CPUs
		// of mask 1 get 5.
		for_each_cpu(cpu, &masks[queue])
			qmap->mq_map[cpu] = qmap->queue_offset + queue;
	}
	kfree(masks);
}

void blk_mq_map_hw_queues(struct blk_mq_queue_map *qmap, struct device *dev, unsigned int offset)
{
	/* No bus here offers interrupt affinity for a device. */
	blk_mq_map_queues(qmap);
}

// Follows the interrupt affinity, so that a CPU submits to the queue whose interrupt it serves.
// The offset selects the vector, while queue_offset selects the hardware queue, and the two may
// differ.
void blk_mq_pci_map_queues(struct blk_mq_queue_map *qmap, struct pci_dev *pdev, int offset)
{
	unsigned int cpu;
	for (unsigned int queue = 0; queue < qmap->nr_queues; queue++) {
		const struct cpumask *mask = pci_irq_get_affinity(pdev, (int)queue + offset);
		if (!mask)
			goto fallback;
		for_each_cpu(cpu, mask)
			qmap->mq_map[cpu] = qmap->queue_offset + queue;
	}
	return;
// A missing mask discards what was mapped so far: all possible CPUs are pointed at hardware queue
// 0, with a warning if there were more queues to spread over.
fallback:
	WARN_ON_ONCE(qmap->nr_queues > 1);
	for_each_possible_cpu(cpu)
		qmap->mq_map[cpu] = 0;
}

// Does for virtio what blk_mq_pci_map_queues() does for PCI, asking the transport for each
// virtqueue's affinity. first_vec is the number of the virtqueue that belongs to queue 0 of this
// map.
void blk_mq_virtio_map_queues(struct blk_mq_queue_map *qmap, struct virtio_device *vdev, int first_vec)
{
	if (!vdev->config->get_vq_affinity)
		goto fallback;
	for (unsigned int queue = 0; queue < qmap->nr_queues; queue++) {
		const struct cpumask *mask = vdev->config->get_vq_affinity(vdev, first_vec + (int)queue);
		if (!mask)
			goto fallback;
		unsigned int cpu;
		for_each_cpu(cpu, mask)
			qmap->mq_map[cpu] = qmap->queue_offset + queue;
	}
	return;
fallback:
	/* One queue without an affinity spoils the whole map. */
	blk_mq_map_queues(qmap);
}

void blk_mq_update_queue_map(struct blk_mq_tag_set *set)
{
	// With a single map its queue count must follow nr_hw_queues. With several maps the driver's
	// map_queues hook is where the queues can be divided among the types.
	if (set->nr_maps == 1)
		set->map[HCTX_TYPE_DEFAULT].nr_queues = set->nr_hw_queues;
	if (set->ops->map_queues) {
		/* Stale entries of CPUs the driver does not map point at 0. */
		for (unsigned int i = 0; i < set->nr_maps; i++) {
			unsigned int cpu;
			for_each_possible_cpu(cpu)
				set->map[i].mq_map[cpu] = 0;
		}
		set->ops->map_queues(set);
	} else {
		// The default spread fills only the first map, so a driver with more than one must supply
		// map_queues.
		BUG_ON(set->nr_maps > 1);
		blk_mq_map_queues(&set->map[HCTX_TYPE_DEFAULT]);
	}
}

// Checks and clamps the driver's settings, then allocates the tag array, the CPU maps and the
// requests. Depth, map count and queue count may all come back changed, so the driver has to read
// them again from the set.
int blk_mq_alloc_tag_set(struct blk_mq_tag_set *set)
{
	int ret;
	if (!set->nr_hw_queues || !set->queue_depth || set->queue_depth < set->reserved_tags + 1 || !set->ops->queue_rq)
		return -EINVAL;
	// The budget hooks come as a pair: each negation yields 0 or 1, and the exclusive or is 1 just
	// when one hook is present without the other.
	if (!set->ops->get_budget ^ !set->ops->put_budget)
		return -EINVAL;
	if (set->queue_depth > BLK_MQ_MAX_DEPTH) {
		pr_info("blk-mq: reduced tag depth to %u\n", BLK_MQ_MAX_DEPTH);
		set->queue_depth = BLK_MQ_MAX_DEPTH;
	}
	if (!set->nr_maps)
		set->nr_maps = 1;
	else if (set->nr_maps > HCTX_MAX_TYPES)
		return -EINVAL;
	// With one map, more hardware queues than CPUs would leave some without any submitter. Several
	// maps are exempt, since one CPU then uses a queue of each type.
	if (set->nr_maps == 1 && set->nr_hw_queues > nr_cpu_ids)
		set->nr_hw_queues = nr_cpu_ids;
	// Drivers whose queue_rq may sleep cannot be covered by plain RCU, so such a set carries its
	// own sleepable RCU domain.
	if (set->flags & BLK_MQ_F_BLOCKING) {
		set->srcu = static_cast<struct srcu_struct *>(kmalloc(sizeof(*set->srcu), GFP_KERNEL));
		if (!set->srcu)
			return -ENOMEM;
		ret = init_srcu_struct(set->srcu);
		if (ret)
			goto out_free_srcu;
	}
	ret = -ENOMEM;
	set->tags = static_cast<struct blk_mq_tags **>(
		kzalloc_node((size_t)(set->nr_hw_queues) * (sizeof(struct blk_mq_tags *)), GFP_KERNEL, set->numa_node));
	if (!set->tags)
		goto out_cleanup_srcu;
	for (unsigned int i = 0; i < set->nr_maps; i++) {
		set->map[i].mq_map = static_cast<unsigned int *>(
			kzalloc_node((size_t)(nr_cpu_ids) * (sizeof(set->map[i].mq_map[0])), GFP_KERNEL, set->numa_node));
		if (!set->map[i].mq_map)
			goto out_free_mq_map;
		set->map[i].nr_queues = set->nr_hw_queues;
	}
	// The CPU maps have to be filled before the tag maps are allocated, as the allocation may
	// consult them for the memory node.
	blk_mq_update_queue_map(set);
	ret = blk_mq_alloc_set_map_and_rqs(set);
	if (ret)
		goto out_free_mq_map;
	mutex_init(&set->tag_list_lock);
	INIT_LIST_HEAD(&set->tag_list);
	return 0;

// Every map is passed to kfree(), including those the loop did not reach. The set must therefore
// arrive with its unused fields zeroed, as blk_mq_alloc_sq_tag_set() ensures with its memset().
out_free_mq_map:
	for (unsigned int i = 0; i < set->nr_maps; i++) {
		kfree(set->map[i].mq_map);
		set->map[i].mq_map = nullptr;
	}
	kfree(set->tags);
	set->tags = nullptr;
out_cleanup_srcu:
	if (set->flags & BLK_MQ_F_BLOCKING)
		cleanup_srcu_struct(set->srcu);
// Reached directly when init_srcu_struct() fails, which skips cleaning up a domain that was never
// set up.
out_free_srcu:
	if (set->flags & BLK_MQ_F_BLOCKING) {
		kfree(set->srcu);
		set->srcu = nullptr;
	}
	return ret;
}

int blk_mq_alloc_sq_tag_set(struct blk_mq_tag_set *set, const struct blk_mq_ops *ops, unsigned int queue_depth,
			    unsigned int set_flags)
{
	memset(set, 0, sizeof(*set));
	set->ops = ops;
	set->nr_hw_queues = 1;
	set->nr_maps = 1;
	set->queue_depth = queue_depth;
	set->numa_node = NUMA_NO_NODE;
	set->flags = set_flags;
	return blk_mq_alloc_tag_set(set);
}

// The requests go before the arrays that lead to them. The queues built on the set must be gone by
// then, because their contexts point into these tag maps.
void blk_mq_free_tag_set(struct blk_mq_tag_set *set)
{
	blk_mq_free_map_and_requests_all(set);
	for (unsigned int j = 0; j < set->nr_maps; j++) {
		kfree(set->map[j].mq_map);
		set->map[j].mq_map = nullptr;
	}
	kfree(set->tags);
	set->tags = nullptr;
	if (set->flags & BLK_MQ_F_BLOCKING) {
		cleanup_srcu_struct(set->srcu);
		kfree(set->srcu);
	}
}

void queue_set_hctx_shared(struct request_queue *q, bool shared)
{
	struct blk_mq_hw_ctx *hctx;
	unsigned int i;
	queue_for_each_hw_ctx(q, hctx, i) {
		if (shared) {
			hctx->flags |= BLK_MQ_F_TAG_QUEUE_SHARED;
		} else {
			// The context gives up its active state while the flag still marks it as sharing;
			// after the flag is cleared, nothing would count it out again.
			if (hctx->flags & BLK_MQ_F_TAG_QUEUE_SHARED)
				__blk_mq_tag_idle(hctx);
			hctx->flags &= ~BLK_MQ_F_TAG_QUEUE_SHARED;
		}
	}
}

// Switches all queues on the set's list, each frozen meanwhile so that no request is in flight
// when its contexts change their way of accounting tags.
void blk_mq_update_tag_set_shared(struct blk_mq_tag_set *set, bool shared)
{
	struct request_queue *q;
	lockdep_assert_held(&set->tag_list_lock);
	list_for_each_entry(q, &set->tag_list, tag_set_list) {
		blk_mq_freeze_queue(q);
		queue_set_hctx_shared(q, shared);
		blk_mq_unfreeze_queue(q);
	}
}

/* Changing the number of hardware queues and the queue depth. */

void blk_mq_update_nr_hw_queues(struct blk_mq_tag_set *set, int nr_hw_queues)
{
	// Held to the end, so no queue can join or leave the set between the freezing and the
	// unfreezing loops.
	Guard<struct mutex> g(&set->tag_list_lock);
	struct request_queue *q;
	int prev_nr_hw_queues = (int)set->nr_hw_queues;
	if (set->nr_maps == 1 && nr_hw_queues > (int)nr_cpu_ids)
		nr_hw_queues = (int)nr_cpu_ids;
	if (nr_hw_queues < 1)
		return;
	// Only a single map allows this shortcut. With several, the driver may want to divide the same
	// total differently, so the work is done again.
	if (set->nr_maps == 1 && nr_hw_queues == prev_nr_hw_queues)
		return;
	list_for_each_entry(q, &set->tag_list, tag_set_list)
		blk_mq_freeze_queue(q);
	/* The hardware-queue directories go while the contexts change. */
	list_for_each_entry(q, &set->tag_list, tag_set_list)
		blk_mq_sysfs_unregister_hctxs(q);
	if (nr_hw_queues > prev_nr_hw_queues) {
		struct blk_mq_tags **new_tags = static_cast<struct blk_mq_tags **>(
			kzalloc_node((size_t)nr_hw_queues * sizeof(*new_tags), GFP_KERNEL, set->numa_node));
		if (!new_tags)
			goto reregister;
		// The existing maps carry over into the larger array; only the indices from the old count
		// upwards get new ones.
		memcpy(new_tags, set->tags, (size_t)prev_nr_hw_queues * sizeof(*new_tags));
		kfree(set->tags);
		set->tags = new_tags;
		for (int i = prev_nr_hw_queues; i < nr_hw_queues; i++) {
			if (!__blk_mq_alloc_map_and_rqs(set, i)) {
				// Undoes just this call's maps: growing from 4 to 8 and failing at 6 frees 5 and
				// 4. nr_hw_queues has not been changed yet, so the set goes on with its old count.
				while (--i >= prev_nr_hw_queues)
					__blk_mq_free_map_and_rqs(set, (unsigned int)i);
				goto reregister;
			}
			cond_resched();
		}
	}
fallback:
	set->nr_hw_queues = (unsigned int)nr_hw_queues;
	for (unsigned int i = 0; i < set->nr_maps; i++)
		set->map[i].nr_queues = set->nr_hw_queues;
	blk_mq_update_queue_map(set);
	list_for_each_entry(q, &set->tag_list, tag_set_list) {
		blk_mq_realloc_hw_ctxs(set, q);
		// blk_mq_realloc_hw_ctxs() returns nothing, so a count that differs from the set's is the
		// sign of failure. The added tag maps are freed and the loop starts over with the old
		// count, which also shrinks queues that had already grown.
		if (q->nr_hw_queues != set->nr_hw_queues) {
			int i = prev_nr_hw_queues;
			pr_warn("Increasing nr_hw_queues to %d fails, fallback to %d\n", nr_hw_queues, prev_nr_hw_queues);
			for (; i < (int)set->nr_hw_queues; i++)
				__blk_mq_free_map_and_rqs(set, (unsigned int)i);
			nr_hw_queues = prev_nr_hw_queues;
			goto fallback;
		}
		blk_mq_map_swqueue(q);
	}
reregister:
	list_for_each_entry(q, &set->tag_list, tag_set_list)
		blk_mq_sysfs_register_hctxs(q);
	list_for_each_entry(q, &set->tag_list, tag_set_list)
		blk_mq_unfreeze_queue(q);
	/* The maps of indices no longer in use go. */
	for (int i = (int)set->nr_hw_queues; i < prev_nr_hw_queues; i++)
		__blk_mq_free_map_and_rqs(set, (unsigned int)i);
}

// Needs a frozen queue, and quiesces it as well so that no dispatch runs during the change. With a
// scheduler the depth applies to its tags, otherwise to the driver's. nr_requests takes the new
// value only if every context accepted it.
int blk_mq_update_nr_requests(struct request_queue *q, unsigned int nr)
{
	struct blk_mq_tag_set *set = q->tag_set;
	struct blk_mq_hw_ctx *hctx;
	unsigned int i;
	int ret = 0;
	if (WARN_ON_ONCE(!q->mq_freeze_depth))
		return -EINVAL;
	if (!set)
		return -EINVAL;
	if (q->nr_requests == nr)
		return 0;
	blk_mq_quiesce_queue(q);
	queue_for_each_hw_ctx(q, hctx, i) {
		if (!hctx->tags)
			continue;
		if (hctx->sched_tags)
			ret = blk_mq_tag_update_depth(hctx, &hctx->sched_tags, nr, true);
		else
			ret = blk_mq_tag_update_depth(hctx, &hctx->tags, nr, false);
		if (ret)
			break;
	}
	if (!ret) {
		q->nr_requests = nr;
		if (blk_mq_is_shared_tags(set->flags)) {
			if (q->elevator)
				blk_mq_tag_update_sched_shared_tags(q);
			else
				blk_mq_tag_resize_shared_tags(set, nr);
		}
	}
	blk_mq_unquiesce_queue(q);
	return ret;
}

/* Queues and contexts. */

void __blk_mq_remove_cpuhp(struct blk_mq_hw_ctx *hctx)
{
	lockdep_assert_held(&blk_mq_cpuhp_lock);
	if (!(hctx->flags & BLK_MQ_F_STACKING) && !hlist_unhashed(&hctx->cpuhp_online)) {
		cpuhp_state_remove_instance_nocalls(CPUHP_AP_BLK_MQ_ONLINE, &hctx->cpuhp_online);
		// The node is reset so that hlist_unhashed() holds for it, which
		// blk_mq_add_hw_queues_cpuhp() and the reuse test in blk_mq_alloc_and_init_hctx() depend
		// on.
		INIT_HLIST_NODE(&hctx->cpuhp_online);
	}
	if (!hlist_unhashed(&hctx->cpuhp_dead)) {
		cpuhp_state_remove_instance_nocalls(CPUHP_BLK_MQ_DEAD, &hctx->cpuhp_dead);
		INIT_HLIST_NODE(&hctx->cpuhp_dead);
	}
}

// Detaches a context from its hardware queue without freeing it. It is parked on unused_hctx_list,
// from where it is either taken up again by blk_mq_alloc_and_init_hctx() or freed by
// blk_mq_release().
void blk_mq_exit_hctx(struct request_queue *q, struct blk_mq_tag_set *set, struct blk_mq_hw_ctx *hctx,
		      unsigned int hctx_idx)
{
	struct request *flush_rq = hctx->fq->flush_rq;
	if (blk_mq_hw_queue_mapped(hctx) && (hctx->flags & BLK_MQ_F_TAG_QUEUE_SHARED))
		__blk_mq_tag_idle(hctx);
	if (blk_queue_flag_test(QUEUE_FLAG_INIT_DONE, q) && set->tags[hctx_idx]) {
		struct blk_mq_tags *tags = set->tags[hctx_idx];
		WARN_ON_ONCE(atomic_read(&flush_rq->ref) != 0);
		for (unsigned int i = 0; i < set->queue_depth; i++) {
			// Set anew on each pass, because a failed exchange overwrites it with the value found.
			// Slots that hold some other request are left as they are.
			struct request *expected = flush_rq;
			__atomic_compare_exchange_n(&tags->rqs[i], &expected, nullptr, false, __ATOMIC_ACQ_REL,
						    __ATOMIC_RELAXED);
		}
		/* Lookups that found the old pointer have finished. */
		Guard<spinlock_t, IrqSave> g(&tags->lock);
	}
	// The driver hooks run in the reverse order of blk_mq_init_hctx(), so the flush request is
	// given up while the driver's context data still exists.
	if (set->ops->exit_request)
		set->ops->exit_request(set, flush_rq, hctx_idx);
	if (set->ops->exit_hctx)
		set->ops->exit_hctx(hctx, hctx_idx);
	q->hctx_table[hctx_idx] = nullptr;
	Guard<spinlock_t> g(&q->unused_hctx_lock);
	list_add(&hctx->hctx_list, &q->unused_hctx_list);
}

// Prefers a parked context on the same memory node over a new one. A parked context that is still
// registered for hot-plug is passed over, since a callback could run on it while it is set up
// again.
struct blk_mq_hw_ctx *blk_mq_alloc_and_init_hctx(struct blk_mq_tag_set *set, struct request_queue *q, int hctx_idx,
						 int node)
{
	struct blk_mq_hw_ctx *hctx = nullptr, *tmp;
	{
		Guard<spinlock_t> g(&q->unused_hctx_lock);
		list_for_each_entry(tmp, &q->unused_hctx_list, hctx_list) {
			if (tmp->numa_node == node && hlist_unhashed(&tmp->cpuhp_online) &&
			    hlist_unhashed(&tmp->cpuhp_dead)) {
				hctx = tmp;
				break;
			}
		}
		if (hctx)
			list_del_init(&hctx->hctx_list);
	}
	if (!hctx)
		hctx = blk_mq_alloc_hctx(q, set, node);
	if (!hctx)
		return nullptr;
	if (blk_mq_init_hctx(q, set, hctx, (unsigned int)hctx_idx)) {
		blk_mq_free_hctx(hctx);
		return nullptr;
	}
	return hctx;
}

// Brings the queue's contexts in line with set->nr_hw_queues, replacing existing ones on the way.
// It reports no error: callers look at q->nr_hw_queues, which keeps its former value if the table
// or an added context cannot be allocated.
void blk_mq_realloc_hw_ctxs(struct blk_mq_tag_set *set, struct request_queue *q)
{
	{
		Guard<struct mutex> g(&q->sysfs_lock);
		// The table only grows. After a shrink the spare slots stay, and hctx_table_size, not
		// nr_hw_queues, tells how far it reaches.
		if (set->nr_hw_queues > q->hctx_table_size) {
			struct blk_mq_hw_ctx **table = static_cast<struct blk_mq_hw_ctx **>(
				kcalloc(set->nr_hw_queues, sizeof(*table), GFP_KERNEL));
			if (!table)
				return;
			if (q->hctx_table)
				memcpy(table, q->hctx_table, q->hctx_table_size * sizeof(*table));
			kfree(q->hctx_table);
			q->hctx_table = table;
			q->hctx_table_size = set->nr_hw_queues;
		}
		unsigned int i;
		for (i = 0; i < set->nr_hw_queues; i++) {
			int old_node = NUMA_NO_NODE;
			int node = blk_mq_get_hctx_node(set, i);
			struct blk_mq_hw_ctx *old_hctx = i < q->nr_hw_queues ? q->hctx_table[i] : nullptr;
			if (old_hctx) {
				old_node = old_hctx->numa_node;
				blk_mq_exit_hctx(q, set, old_hctx, i);
			}
			struct blk_mq_hw_ctx *hctx = blk_mq_alloc_and_init_hctx(set, q, (int)i, node);
			if (!hctx) {
				if (!old_hctx)
					break;
				pr_warn("Allocate new hctx on node %d fails, fallback to previous one on node %d\n", node,
					old_node);
				hctx = blk_mq_alloc_and_init_hctx(set, q, (int)i, old_node);
				WARN_ON_ONCE(!hctx);
			}
		}
		// Stopping early keeps the old count, and the loop below removes what was added: growing
		// from 4 to 8 and failing at index 6 leaves nr = 4 and exits contexts 4 and 5. For a new
		// queue the old count is 0, so nothing remains.
		unsigned int nr = i == set->nr_hw_queues ? set->nr_hw_queues : q->nr_hw_queues;
		for (unsigned int j = nr; j < q->hctx_table_size; j++) {
			struct blk_mq_hw_ctx *hctx = q->hctx_table[j];
			if (hctx)
				blk_mq_exit_hctx(q, set, hctx, j);
		}
		q->nr_hw_queues = nr;
	}
	// Done in this order, and after the table is final: the parked contexts lose their hot-plug
	// callbacks, then the new ones gain theirs.
	blk_mq_remove_hw_queues_cpuhp(q);
	blk_mq_add_hw_queues_cpuhp(q);
}

// Rebuilds the links between software queues and contexts from the set's CPU maps. It first
// empties every context, then attaches each CPU once per map type, and finally drops the tags of
// contexts that got no CPU. It must run again after each change to the maps or to hctx_table.
void blk_mq_map_swqueue(struct request_queue *q)
{
	struct blk_mq_tag_set *set = q->tag_set;
	struct blk_mq_hw_ctx *hctx;
	unsigned int i, j;
	queue_for_each_hw_ctx(q, hctx, i) {
		cpumask_clear(hctx->cpumask);
		hctx->nr_ctx = 0;
		hctx->dispatch_from = nullptr;
	}
	for_each_possible_cpu(i) {
		struct blk_mq_ctx *ctx = per_cpu_ptr(q->queue_ctx, i);
		for (j = 0; j < set->nr_maps; j++) {
			// A type without queues of its own falls back to the default type's context, so
			// ctx->hctxs[] has no empty entry for the submission path.
			if (!set->map[j].nr_queues) {
				ctx->hctxs[j] = q->hctx_table[set->map[HCTX_TYPE_DEFAULT].mq_map[i]];
				continue;
			}
			unsigned int hctx_idx = set->map[j].mq_map[i];
			/* Context 0 always has tags. */
			if (!set->tags[hctx_idx] && !__blk_mq_alloc_map_and_rqs(set, (int)hctx_idx))
				set->map[j].mq_map[i] = 0;
			hctx = q->hctx_table[set->map[j].mq_map[i]];
			ctx->hctxs[j] = hctx;
			// Two map types may lead to the same context. The CPU is then already attached, and
			// adding it again would list its software queue twice.
			if (cpumask_test_cpu(i, hctx->cpumask))
				continue;
			cpumask_set_cpu(i, hctx->cpumask);
			hctx->type = (unsigned short)j;
			// Records the software queue's position in this context, which is also its bit in
			// ctx_map. The third CPU attached gets index 2, and blk_mq_hctx_notify_dead() clears
			// that bit.
			ctx->index_hw[hctx->type] = hctx->nr_ctx;
			hctx->ctxs[hctx->nr_ctx++] = ctx;
		}
		for (; j < HCTX_MAX_TYPES; j++)
			ctx->hctxs[j] = q->hctx_table[set->map[HCTX_TYPE_DEFAULT].mq_map[i]];
	}
	queue_for_each_hw_ctx(q, hctx, i) {
		if (!hctx->nr_ctx) {
			// Index 0 keeps its tags even when unmapped, since the loop above points a CPU there
			// when the tags for its own queue cannot be allocated.
			if (i)
				__blk_mq_free_map_and_rqs(set, i);
			hctx->tags = nullptr;
			continue;
		}
		hctx->tags = set->tags[i];
		WARN_ON(!hctx->tags);
		sbitmap_resize(&hctx->ctx_map, hctx->nr_ctx);
		// CPUs excluded from the housekeeping domain should not run the queue's work. They leave
		// the mask only now, after they have been attached as submitters.
		for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++)
			if (cpumask_test_cpu(cpu, hctx->cpumask) && !housekeeping_test_cpu((int)cpu, HK_TYPE_DOMAIN))
				cpumask_clear_cpu(cpu, hctx->cpumask);
		// The first online CPU of the mask is preferred; if none is online, the search returns
		// nr_cpu_ids or more and the first CPU of the mask is used instead.
		hctx->next_cpu = (int)cpumask_first_and(hctx->cpumask, cpu_online_mask);
		if (hctx->next_cpu >= (int)nr_cpu_ids)
			hctx->next_cpu = (int)cpumask_first(hctx->cpumask);
		hctx->next_cpu_batch = 8;
	}
}

// Turns a bare queue into one served by the set. Contexts must exist before the software queues
// are mapped to them, and the queue joins the set's list before the mapping. On failure mq_ops is
// cleared, and the caller still has to put the queue.
int blk_mq_init_allocated_queue(struct blk_mq_tag_set *set, struct request_queue *q)
{
	q->tag_set = set;
	q->mq_ops = set->ops;
	q->mq_ctxs = static_cast<struct blk_mq_ctxs *>(kzalloc(sizeof(*q->mq_ctxs), GFP_KERNEL));
	if (!q->mq_ctxs)
		goto err_exit;
	q->queue_ctx = alloc_percpu(struct blk_mq_ctx);
	if (!q->queue_ctx) {
		kfree(q->mq_ctxs);
		q->mq_ctxs = nullptr;
		goto err_exit;
	}
	q->mq_ctxs->queue_ctx = q->queue_ctx;
	q->mq_kobj = &q->mq_ctxs->kobj;
	blk_mq_sysfs_init(q);
	{
		unsigned int cpu;
		for_each_possible_cpu(cpu)
			per_cpu_ptr(q->queue_ctx, cpu)->ctxs = q->mq_ctxs;
	}
	INIT_LIST_HEAD(&q->unused_hctx_list);
	spin_lock_init(&q->unused_hctx_lock);
	blk_mq_realloc_hw_ctxs(set, q);
	// Zero contexts is the only sign that the allocation failed.
	if (!q->nr_hw_queues)
		goto err_hctxs;
	INIT_WORK(&q->timeout_work, blk_mq_timeout_work);
	blk_queue_rq_timeout(q, set->timeout ? set->timeout : 30 * HZ);
	blk_queue_flag_set(QUEUE_FLAG_SAME_COMP, q);
	INIT_DELAYED_WORK(&q->requeue_work, blk_mq_requeue_work);
	INIT_LIST_HEAD(&q->flush_list);
	INIT_LIST_HEAD(&q->requeue_list);
	spin_lock_init(&q->requeue_lock);
	q->nr_requests = set->queue_depth;
	{
		unsigned int i;
		for_each_possible_cpu(i) {
			struct blk_mq_ctx *ctx = per_cpu_ptr(q->queue_ctx, i);
			ctx->cpu = i;
			spin_lock_init(&ctx->lock);
			for (unsigned int k = 0; k < HCTX_MAX_TYPES; k++)
				INIT_LIST_HEAD(&ctx->rq_lists[k]);
			ctx->queue = q;
			// With several hardware queues, a context without a node takes that of the first CPU
			// mapped to it. A lone context serves CPUs of all nodes, so it is not tied to one.
			if (set->nr_hw_queues > 1) {
				for (unsigned int j = 0; j < set->nr_maps; j++) {
					struct blk_mq_hw_ctx *hctx = q->hctx_table[set->map[j].mq_map[i]];
					if (hctx && hctx->numa_node == NUMA_NO_NODE)
						hctx->numa_node = cpu_to_node((int)i);
				}
			}
		}
	}
	{
		Guard<struct mutex> g(&set->tag_list_lock);
		// The second queue to join turns sharing on. The queues already listed may be busy and are
		// frozen for the switch; this one is not on the list yet, so it is set directly below.
		if (!list_empty(&set->tag_list) && !(set->flags & BLK_MQ_F_TAG_QUEUE_SHARED)) {
			set->flags |= BLK_MQ_F_TAG_QUEUE_SHARED;
			blk_mq_update_tag_set_shared(set, true);
		}
		if (set->flags & BLK_MQ_F_TAG_QUEUE_SHARED)
			queue_set_hctx_shared(q, true);
		list_add_tail(&q->tag_set_list, &set->tag_list);
	}
	blk_mq_map_swqueue(q);
	// From here on blk_mq_exit_hctx() also clears the flush request out of the tag map, which is
	// needless for a queue that never got this far.
	blk_queue_flag_set(QUEUE_FLAG_INIT_DONE, q);
	return 0;

err_hctxs:
	blk_mq_release(q);
err_exit:
	q->mq_ops = nullptr;
	return -ENOMEM;
}

// Returns the queue or an error pointer, never null. A lim passed in is modified: the feature
// flags are added to the caller's own structure.
struct request_queue *blk_mq_alloc_queue(struct blk_mq_tag_set *set, struct queue_limits *lim, void *queuedata)
{
	struct queue_limits default_lim = {};
	if (!lim)
		lim = &default_lim;
	lim->features |= QUEUE_FEAT_IO_STAT | QUEUE_FEAT_NOWAIT;
	// Map types are numbered from the default up, so a count above HCTX_TYPE_POLL means that a
	// polling map is present.
	if (set->nr_maps > HCTX_TYPE_POLL)
		lim->features |= QUEUE_FEAT_POLL;
	struct request_queue *q = blk_alloc_queue(lim, set->numa_node);
	if (IS_ERR(q))
		return q;
	q->queuedata = queuedata;
	if (blk_mq_init_allocated_queue(set, q) < 0) {
		blk_put_queue(q);
		return static_cast<struct request_queue *>(ERR_PTR(-ENOMEM));
	}
	return q;
}

// Takes the queue off its set. Each context leaves the hot-plug lists before it is torn down, so
// that no callback can find it half dismantled.
void blk_mq_exit_queue(struct request_queue *q)
{
	struct blk_mq_tag_set *set = q->tag_set;
	struct blk_mq_hw_ctx *hctx;
	unsigned int i;
	queue_for_each_hw_ctx(q, hctx, i) {
		{
			Guard<struct mutex> g(&blk_mq_cpuhp_lock);
			__blk_mq_remove_cpuhp(hctx);
		}
		blk_mq_exit_hctx(q, set, hctx, i);
	}
	Guard<struct mutex> g(&set->tag_list_lock);
	// Removed before the test, so the list counts only the queues that stay. Going from three to
	// two keeps sharing on; going from two to one ends it.
	list_del(&q->tag_set_list);
	if (list_is_singular(&set->tag_list)) {
		/* Just one queue left: no more sharing. */
		set->flags &= ~BLK_MQ_F_TAG_QUEUE_SHARED;
		blk_mq_update_tag_set_shared(set, false);
	}
	INIT_LIST_HEAD(&q->tag_set_list);
}

// Stops new I/O, waits for what is running, and only then takes the queue apart. It does not drop
// the caller's reference, which needs a separate blk_put_queue().
void blk_mq_destroy_queue(struct request_queue *q)
{
	WARN_ON_ONCE(!queue_is_mq(q));
	WARN_ON_ONCE(blk_queue_registered(q));
	blk_queue_flag_set(QUEUE_FLAG_DYING, q);
	blk_queue_start_drain(q);
	blk_mq_freeze_queue_wait(q);
	/* The completion that dropped the last usage reference may still be
	 * running (a flush sequence kicks its queue after ending the request);
	 * interrupt and soft-interrupt context are RCU readers. */
	synchronize_rcu();
	blk_sync_queue(q);
	blk_mq_cancel_work_sync(q);
	// The scheduler goes while hctx_table is still filled, because blk_mq_exit_sched() reaches its
	// per-context data through it.
	elevator_exit(q);
	blk_mq_exit_queue(q);
}

// Frees what blk_mq_exit_hctx() parked. Each context must have been exited before, so an entry
// still in the table draws a warning. Also used by blk_mq_init_allocated_queue() to undo a failed
// start.
void blk_mq_release(struct request_queue *q)
{
	struct blk_mq_hw_ctx *hctx, *next;
	for (unsigned int i = 0; i < q->hctx_table_size; i++)
		WARN_ON_ONCE(q->hctx_table && q->hctx_table[i]);
	list_for_each_entry_safe(hctx, next, &q->unused_hctx_list, hctx_list) {
		list_del_init(&hctx->hctx_list);
		blk_mq_free_hctx(hctx);
	}
	kfree(q->hctx_table);
	q->hctx_table = nullptr;
	q->hctx_table_size = 0;
	/* The software queues go with the last of their kobjects. */
	blk_mq_sysfs_deinit(q);
	q->queue_ctx = nullptr;
	q->mq_ctxs = nullptr;
	q->mq_kobj = nullptr;
}

// The disk owns the queue made here, as GD_OWNS_QUEUE records. An error pointer from the queue is
// passed on unchanged under the disk's type, so callers test the result with IS_ERR().
struct gendisk *__blk_mq_alloc_disk(struct blk_mq_tag_set *set, struct queue_limits *lim, void *queuedata,
				    struct lock_class_key *lkclass)
{
	struct request_queue *q = blk_mq_alloc_queue(set, lim, queuedata);
	if (IS_ERR(q))
		return static_cast<struct gendisk *>(static_cast<void *>(q));
	struct gendisk *disk = __alloc_disk_node(q, set->numa_node, lkclass);
	if (!disk) {
		blk_mq_destroy_queue(q);
		blk_put_queue(q);
		return static_cast<struct gendisk *>(ERR_PTR(-ENOMEM));
	}
	set_bit(GD_OWNS_QUEUE, &disk->state);
	return disk;
}

// The disk gets an extra reference on an existing queue and does not own it. Unlike
// __blk_mq_alloc_disk(), this reports failure as null, and the reference is returned if no disk
// could be made.
struct gendisk *blk_mq_alloc_disk_for_queue(struct request_queue *q, struct lock_class_key *lkclass)
{
	if (!blk_get_queue(q))
		return nullptr;
	struct gendisk *disk = __alloc_disk_node(q, NUMA_NO_NODE, lkclass);
	if (!disk)
		blk_put_queue(q);
	return disk;
}

/* Lock classes are not tracked per flush queue. */
void blk_mq_hctx_set_fq_lock_class(struct blk_mq_hw_ctx *hctx, struct lock_class_key *key) {}

/* CPU hot-plug. */

bool blk_mq_has_request(struct request *rq, void *data)
{
	struct rq_iter_data *iter_data = static_cast<struct rq_iter_data *>(data);
	// Shared tags also bring up requests of other contexts. For those the walk goes on; the first
	// match ends it, as one is enough to keep waiting.
	if (rq->mq_hctx != iter_data->hctx)
		return true;
	iter_data->has_rq = true;
	return false;
}

// Undoes blk_mq_hctx_notify_offline(): once one of its CPUs is back, the context may hand out tags
// again.
int blk_mq_hctx_notify_online(unsigned int cpu, struct hlist_node *node)
{
	struct blk_mq_hw_ctx *hctx = hlist_entry_safe(node, struct blk_mq_hw_ctx, cpuhp_online);
	if (blk_mq_cpu_mapped_to_hctx(cpu, hctx))
		clear_bit(BLK_MQ_S_INACTIVE, &hctx->state);
	return 0;
}

// Runs while the CPU is still going down. If it is the last online one for this context, the
// context is marked inactive and its outstanding requests are waited for. Contexts without
// software queues have nothing to drain.
int blk_mq_hctx_notify_offline(unsigned int cpu, struct hlist_node *node)
{
	struct blk_mq_hw_ctx *hctx = hlist_entry_safe(node, struct blk_mq_hw_ctx, cpuhp_online);
	if (!hctx->nr_ctx || blk_mq_hctx_has_online_cpu(hctx, cpu))
		return 0;
	set_bit(BLK_MQ_S_INACTIVE, &hctx->state);
	/* A tag allocator that took a tag sees the flag and returns it. */
	smp_mb();
	// This fails once the queue's usage count has dropped to zero, and the wait is then skipped.
	// When it succeeds, the reference keeps the queue from finishing a freeze during the loop.
	if (percpu_ref_tryget(&hctx->queue->q_usage_counter)) {
		for (;;) {
			struct rq_iter_data data = {hctx, false};
			// With a scheduler, requests are allocated from its tags and may not hold a driver tag
			// yet, so those are the ones to search.
			struct blk_mq_tags *tags = hctx->sched_tags ? hctx->sched_tags : hctx->tags;
			blk_mq_all_tag_iter(tags, blk_mq_has_request, &data);
			if (!data.has_rq)
				break;
			/* The wake-up interrupt is not served during suspend. */
			if (pm_wakeup_pending()) {
				clear_bit(BLK_MQ_S_INACTIVE, &hctx->state);
				percpu_ref_put(&hctx->queue->q_usage_counter);
				return -EBUSY;
			}
			msleep(5);
		}
		percpu_ref_put(&hctx->queue->q_usage_counter);
	}
	return 0;
}

// The dead CPU's software queue will not be run from there any more, so its requests move to the
// context's dispatch list and the context is run asynchronously. The private list in between
// avoids holding both locks at once.
int blk_mq_hctx_notify_dead(unsigned int cpu, struct hlist_node *node)
{
	struct blk_mq_hw_ctx *hctx = hlist_entry_safe(node, struct blk_mq_hw_ctx, cpuhp_dead);
	if (!blk_mq_cpu_mapped_to_hctx(cpu, hctx))
		return 0;
	struct blk_mq_ctx *ctx = blk_mq_get_ctx_on(hctx->queue, cpu);
	enum hctx_type type = (enum hctx_type)hctx->type;
	LIST_HEAD(tmp);
	{
		Guard<spinlock_t> g(&ctx->lock);
		if (!list_empty(&ctx->rq_lists[type])) {
			list_splice_init(&ctx->rq_lists[type], &tmp);
			sbitmap_clear_bit(&hctx->ctx_map, ctx->index_hw[hctx->type]);
		}
	}
	if (list_empty(&tmp))
		return 0;
	{
		Guard<spinlock_t> g(&hctx->lock);
		list_splice_tail_init(&tmp, &hctx->dispatch);
	}
	blk_mq_run_hw_queue(hctx, true);
	return 0;
}

/* Merging into software queues. */

bool blk_mq_sched_bio_merge(struct request_queue *q, struct bio *bio, unsigned int nr_segs)
{
	struct elevator_queue *e = q->elevator;
	// A scheduler with its own hook decides alone; the software queues are searched only without
	// one.
	if (e && e->type->ops.bio_merge)
		return e->type->ops.bio_merge(q, bio, nr_segs);
	struct blk_mq_ctx *ctx = blk_mq_get_ctx_on(q, raw_smp_processor_id());
	struct blk_mq_hw_ctx *hctx = blk_mq_map_queue(bio->bi_opf, ctx);
	enum hctx_type type = (enum hctx_type)hctx->type;
	// The emptiness test takes no lock and is only a hint that saves locking in the common case.
	// The list is searched under the lock below.
	if (!(hctx->flags & BLK_MQ_F_SHOULD_MERGE) || list_empty_careful(&ctx->rq_lists[type]))
		return false;
	Guard<spinlock_t> g(&ctx->lock);
	return blk_bio_list_merge(q, &ctx->rq_lists[type], bio, nr_segs);
}

bool blk_mq_sched_try_insert_merge(struct request_queue *q, struct request *rq, struct list_head *free)
{
	if (!rq_mergeable(rq))
		return false;
	return elv_attempt_insert_merge(q, rq, free);
}

// Tries to add the bio to a request the elevator finds. True means the bio was absorbed.
// merged_request is written only for successful back and front merges, so a caller that reads it
// must start it as null.
bool blk_mq_sched_try_merge(struct request_queue *q, struct bio *bio, unsigned int nr_segs, struct request **merged_request)
{
	struct request *rq = nullptr;
	struct elevator_queue *e = q->elevator;
	switch (elv_merge(q, &rq, bio)) {
	case ELEVATOR_BACK_MERGE:
		if ((rq->rq_flags & RQF_USE_SCHED) && e && e->type->ops.allow_merge && !e->type->ops.allow_merge(q, rq, bio))
			return false;
		if (bio_attempt_back_merge(rq, bio, nr_segs) != BIO_MERGE_OK)
			return false;
		*merged_request = nullptr;
		// The request has grown at its end and may now touch its successor: sectors 0-7 plus a bio
		// for 8-15 meet a request that starts at 16. If those two join, the result goes out
		// through merged_request; otherwise the elevator is told of the new size.
		if (struct request *next = elv_latter_request(q, rq))
			*merged_request = attempt_merge(q, rq, next);
		if (!*merged_request)
			elv_merged_request(q, rq, ELEVATOR_BACK_MERGE);
		return true;
	case ELEVATOR_FRONT_MERGE:
		if ((rq->rq_flags & RQF_USE_SCHED) && e && e->type->ops.allow_merge && !e->type->ops.allow_merge(q, rq, bio))
			return false;
		if (bio_attempt_front_merge(rq, bio, nr_segs) != BIO_MERGE_OK)
			return false;
		*merged_request = nullptr;
		// The mirror case: growth at the front may close the gap to the preceding request, and
		// that one absorbs rq, hence the swapped arguments.
		if (struct request *prev = elv_former_request(q, rq))
			*merged_request = attempt_merge(q, prev, rq);
		if (!*merged_request)
			elv_merged_request(q, rq, ELEVATOR_FRONT_MERGE);
		return true;
	case ELEVATOR_DISCARD_MERGE:
		return bio_attempt_discard_merge(q, rq, bio) == BIO_MERGE_OK;
	default:
		return false;
	}
}

} // extern "C"
