/* The io controller: one blkcg per cgroup, one group per cgroup and
 * request queue, the policies (at most BLKCG_MAX_POLS) that hang their
 * data off both, and the "MAJ:MIN rest" input of per-device files. */
#include <korvu/backing-dev.h>
#include <korvu/blk-cgroup.h>
#include <korvu/blk-mq.h>
#include <korvu/blkdev.h>
#include <korvu/ctype.h>
#include <korvu/delay.h>
#include <korvu/err.h>
#include <korvu/kdev_t.h>
#include <korvu/percpu.h>
#include <korvu/printk.h>
#include <korvu/sched.h>
#include <korvu/seq_file.h>
#include <korvu/slab.h>
#include <korvu/string.h>

#include "blk-cgroup-internal.h"
#include "blk-throttle.h"

extern "C" {

// Joins cgroups to request queues: a blkcg_gq stands for one such pair and carries a data slot per
// policy. The I/O path creates missing groups from the root downwards without sleeping,
// configuration writes do the same with sleeping allocations, and teardown may start from the
// cgroup or from the disk. A group passes from blkg_alloc through blkg_create and blkg_destroy to
// its last reference, a grace period and a work item that frees it. The queue lock nests outside
// the cgroup's lock, and both are held while a group is linked or unlinked.
struct blkcg blkcg_root;
struct cgroup_subsys_state *const blkcg_root_css = &blkcg_root.css;
// The index is the policy's plid. It also picks the policy's slot in a cgroup's cpd array and a
// group's pd array, and its bit in the queue's blkcg_pols.
struct blkcg_policy *blkcg_policy[BLKCG_MAX_POLS];
// Guarded by blkcg_pol_mutex: css allocation and freeing change the list, policy registration
// walks it to hand out cpds.
LIST_HEAD(all_blkcgs);
// Taken before blkcg_pol_mutex and held for a whole registration or removal, including the cftype
// calls made without the inner mutex.
DEFINE_MUTEX(blkcg_pol_register_mutex);
DEFINE_MUTEX(blkcg_pol_mutex);

} // extern "C"

/* Bits of the radix-tree nodes' allocations: groups are made on the I/O
 * path, which may not sleep. */
#define BLKG_TREE_GFP (GFP_NOWAIT | __GFP_NOWARN)

namespace {

// Needs blkcg_pol_mutex and a blkcg_policy slot that is still filled, since the free callback is
// reached through it. Skipping null entries lets it undo a registration that stopped partway down
// the list.
void free_cpds(int plid)
{
	struct blkcg *blkcg;
	list_for_each_entry(blkcg, &all_blkcgs, all_blkcgs_node) {
		if (blkcg->cpd[plid]) {
			blkcg_policy[plid]->cpd_free_fn(blkcg->cpd[plid]);
			blkcg->cpd[plid] = nullptr;
		}
	}
}

/* Takes pol's data off every group of q, offline first where it was
 * online; the caller holds the queue lock. */
void blkg_remove_policy_data(struct request_queue *q, const struct blkcg_policy *pol)
{
	struct blkcg_gq *blkg;

	// Destroyed groups stay on this list until their free work runs, so they are visited too.
	// blkg_destroy has cleared their online flag, which keeps pd_offline_fn from being called
	// twice.
	list_for_each_entry(blkg, &q->blkg_list, q_node) {
		struct blkcg *blkcg = blkg->blkcg;
		struct blkg_policy_data *pd;

		spin_lock(&blkcg->lock);
		pd = blkg->pd[pol->plid];
		if (pd) {
			if (pd->online && pol->pd_offline_fn)
				pol->pd_offline_fn(pd);
			pd->online = false;
			pol->pd_free_fn(pd);
			// A null slot tells blkg_free_workfn that there is nothing left to free here.
			blkg->pd[pol->plid] = nullptr;
		}
		spin_unlock(&blkcg->lock);
	}
}

bool blkcg_policy_enabled_slot(struct request_queue *q, int plid) { return test_bit(plid, &q->blkcg_pols); }

// Runs as work because it takes a mutex, while blkg_free is also called under the queue lock and
// from an RCU callback.
void blkg_free_workfn(struct work_struct *work)
{
	struct blkcg_gq *blkg = container_of(work, struct blkcg_gq, free_work);
	struct request_queue *q = blkg->q;

	/* Ordered against deactivation, which frees the same data. */
	mutex_lock(&q->blkcg_mutex);
	for (int i = 0; i < BLKCG_MAX_POLS; i++)
		if (blkg->pd[i])
			blkcg_policy[i]->pd_free_fn(blkg->pd[i]);
	// The child's reference has kept the parent until now; dropping it may start the parent's own
	// release.
	if (blkg->parent)
		blkg_put(blkg->parent);
	spin_lock_irq(&q->queue_lock);
	// The group leaves the queue's list here, not in blkg_destroy. For a group that was never
	// inserted this is harmless, as blkg_alloc made q_node an empty list head.
	list_del_init(&blkg->q_node);
	spin_unlock_irq(&q->queue_lock);
	mutex_unlock(&q->blkcg_mutex);

	// This put may free the queue, so it comes after the last use of the queue's mutex and lock.
	blk_put_queue(q);
	free_percpu(blkg->iostat_cpu);
	percpu_ref_exit(&blkg->refcnt);
	kfree(blkg);
}

/* Frees a group that was never created, or whose last reference went. */
void blkg_free(struct blkcg_gq *blkg)
{
	if (!blkg)
		return;
	INIT_WORK(&blkg->free_work, blkg_free_workfn);
	schedule_work(&blkg->free_work);
}

// Runs a grace period after the last reference went, when RCU readers that found the group are
// done with it. The css reference taken in blkg_create is given back here, so a cgroup outlives
// its groups.
void __blkg_release(struct rcu_head *rcu)
{
	struct blkcg_gq *blkg = container_of(rcu, struct blkcg_gq, callback_head);

	WARN_ON(!bio_list_empty(&blkg->async_bios));
	if (blkg->blkcg != &blkcg_root)
		css_put(&blkg->blkcg->css);
	blkg_free(blkg);
}

// Submits the bios parked on the group. They are moved to a list on the stack first, because
// submit_bio may sleep and cannot be called under the spinlock.
void blkg_async_bio_workfn(struct work_struct *work)
{
	struct blkcg_gq *blkg = container_of(work, struct blkcg_gq, async_bio_work);
	struct bio_list bios;
	struct blk_plug plug;
	struct bio *bio;
	bool need_plug = false;

	bio_list_init(&bios);
	spin_lock(&blkg->async_bio_lock);
	bio_list_merge(&bios, &blkg->async_bios);
	// The merge leaves the source list as it was; without this reset the same bios would be
	// submitted again.
	bio_list_init(&blkg->async_bios);
	spin_unlock(&blkg->async_bio_lock);

	/* A plug pays off only over more than one bio. */
	if (bios.head && bios.head->bi_next) {
		need_plug = true;
		blk_start_plug(&plug);
	}
	while ((bio = bio_list_pop(&bios)))
		submit_bio(bio);
	if (need_plug)
		blk_finish_plug(&plug);
}

// Builds an unlinked group with data for the policies enabled on the queue. On failure it returns
// null with the earlier steps undone. The result must go to blkg_create or blkg_free.
struct blkcg_gq *blkg_alloc(struct blkcg *blkcg, struct gendisk *disk, gfp_t gfp_mask)
{
	struct request_queue *q = disk->queue;
	// The zeroing matters: a null pd slot or parent is how later code knows that there is nothing
	// to initialise or release.
	struct blkcg_gq *blkg = static_cast<struct blkcg_gq *>(kzalloc_node(sizeof(*blkg), gfp_mask, q->node));
	int i;
	unsigned int cpu;

	if (!blkg)
		return nullptr;
	// The counter starts with one reference, which percpu_ref_kill drops when the group is
	// destroyed.
	if (percpu_ref_init(&blkg->refcnt, blkg_release, 0, gfp_mask))
		goto out_free_blkg;
	blkg->iostat_cpu = alloc_percpu_gfp(struct blkg_iostat_set, gfp_mask);
	if (!blkg->iostat_cpu)
		goto out_exit_refcnt;
	// Refused for a dying queue. The reference is held until blkg_free_workfn.
	if (!blk_get_queue(q))
		goto out_free_iostat;

	blkg->q = q;
	INIT_LIST_HEAD(&blkg->q_node);
	blkg->blkcg = blkcg;
	blkg->iostat.blkg = blkg;
	for_each_possible_cpu(cpu) per_cpu_ptr(blkg->iostat_cpu, cpu)->blkg = blkg;
	spin_lock_init(&blkg->async_bio_lock);
	bio_list_init(&blkg->async_bios);
	INIT_WORK(&blkg->async_bio_work, blkg_async_bio_workfn);

	for (i = 0; i < BLKCG_MAX_POLS; i++) {
		struct blkcg_policy *pol = blkcg_policy[i];
		struct blkg_policy_data *pd;

		if (!pol || !blkcg_policy_enabled_slot(q, i))
			continue;
		pd = pol->pd_alloc_fn(disk, blkcg, gfp_mask);
		if (!pd)
			goto out_free_pds;
		blkg->pd[i] = pd;
		pd->blkg = blkg;
		pd->plid = i;
		pd->online = false;
	}
	return blkg;

out_free_pds:
	// i is the slot that failed, so freeing starts one below it: a failure at slot 3 goes through
	// 2, 1 and 0.
	while (--i >= 0)
		if (blkg->pd[i])
			blkcg_policy[i]->pd_free_fn(blkg->pd[i]);
	blk_put_queue(q);
out_free_iostat:
	free_percpu(blkg->iostat_cpu);
out_exit_refcnt:
	percpu_ref_exit(&blkg->refcnt);
out_free_blkg:
	kfree(blkg);
	return nullptr;
}

} // namespace

/* Groups */

struct blkcg_gq *blkg_create(struct blkcg *blkcg, struct gendisk *disk, struct blkcg_gq *new_blkg)
{
	// Takes over new_blkg on success and failure alike, so the caller must not free it afterwards.
	// Failure is reported as an error pointer, not as null. The css reference taken below belongs
	// to the group and goes with its release.
	struct request_queue *q = disk->queue;
	struct blkcg_gq *blkg;
	int i, ret;

	lockdep_assert_held(&q->queue_lock);
	if (blk_queue_dying(q)) {
		ret = -ENODEV;
		goto err_free_blkg;
	}
	/* The root cgroup's state is never counted and never goes offline. */
	if (blkcg != &blkcg_root && !css_tryget_online(&blkcg->css)) {
		ret = -ENODEV;
		goto err_free_blkg;
	}
	if (!new_blkg) {
		// The queue lock is held, so this allocation may not sleep.
		new_blkg = blkg_alloc(blkcg, disk, GFP_NOWAIT | __GFP_NOWARN);
		if (unlikely(!new_blkg)) {
			ret = -ENOMEM;
			goto err_put_css;
		}
	}
	blkg = new_blkg;

	if (blkcg_parent(blkcg)) {
		// Callers create groups from the top down, so the parent's group should exist by now. The
		// reference taken on it lasts until this group's free work.
		blkg->parent = blkg_lookup(blkcg_parent(blkcg), q);
		if (WARN_ON_ONCE(!blkg->parent)) {
			ret = -ENODEV;
			goto err_put_css;
		}
		blkg_get(blkg->parent);
	}

	// The init callbacks run before anyone can find the group, the online callbacks further down
	// only once it is linked.
	for (i = 0; i < BLKCG_MAX_POLS; i++) {
		struct blkcg_policy *pol = blkcg_policy[i];

		if (blkg->pd[i] && pol->pd_init_fn)
			pol->pd_init_fn(blkg->pd[i]);
	}

	spin_lock(&blkcg->lock);
	// The key is the queue's id, so a cgroup holds at most one group per queue. If the insert
	// fails, nothing has been linked.
	ret = radix_tree_insert(&blkcg->blkg_tree, q->id, blkg);
	if (likely(!ret)) {
		hlist_add_head_rcu(&blkg->blkcg_node, &blkcg->blkg_list);
		// Adding at the head keeps the newest group first, which is why blkcg_activate_policy
		// walks backwards to meet parents before children.
		list_add(&blkg->q_node, &q->blkg_list);
		for (i = 0; i < BLKCG_MAX_POLS; i++) {
			struct blkcg_policy *pol = blkcg_policy[i];

			if (blkg->pd[i]) {
				if (pol->pd_online_fn)
					pol->pd_online_fn(blkg->pd[i]);
				blkg->pd[i]->online = true;
			}
		}
		blkg->online = true;
	}
	spin_unlock(&blkcg->lock);
	if (!ret)
		return blkg;

	/* The parent and the css go with the ordinary release. */
	percpu_ref_kill(&blkg->refcnt);
	return static_cast<struct blkcg_gq *>(ERR_PTR(ret));

err_put_css:
	if (blkcg != &blkcg_root)
		css_put(&blkcg->css);
err_free_blkg:
	if (new_blkg) {
		if (new_blkg->parent) {
			blkg_put(new_blkg->parent);
			new_blkg->parent = nullptr;
		}
		blkg_free(new_blkg);
	}
	return static_cast<struct blkcg_gq *>(ERR_PTR(ret));
}

struct blkcg_gq *blkg_lookup_create(struct blkcg *blkcg, struct gendisk *disk)
{
	// Tries a lookup under RCU, then a second one under the queue lock in case another task
	// created the group meanwhile, and only then creates. Errors are not passed on: the caller
	// gets an ancestor's group instead.
	struct request_queue *q = disk->queue;
	struct blkcg_gq *blkg;
	unsigned long flags;

	WARN_ON_ONCE(!rcu_read_lock_held());
	blkg = blkg_lookup(blkcg, q);
	if (blkg)
		return blkg;

	spin_lock_irqsave(&q->queue_lock, flags);
	blkg = blkg_lookup(blkcg, q);
	if (blkg) {
		if (blkcg != &blkcg_root && blkg != rcu_dereference(blkcg->blkg_hint))
			rcu_assign_pointer(blkcg->blkg_hint, blkg);
		goto found;
	}

	/* From the top-most cgroup without a group down to blkcg; a failure
	 * leaves the bio with the closest ancestor that has one. */
	while (true) {
		// Each pass creates the highest group that is missing. If A has a group but its child B
		// and grandchild C have none, a request for C creates B first, and the next pass finds B
		// and creates C.
		struct blkcg *pos = blkcg;
		struct blkcg *parent = blkcg_parent(blkcg);
		struct blkcg_gq *ret_blkg = q->root_blkg;

		while (parent) {
			blkg = blkg_lookup(parent, q);
			if (blkg) {
				ret_blkg = blkg;
				break;
			}
			pos = parent;
			parent = blkcg_parent(parent);
		}
		blkg = blkg_create(pos, disk, nullptr);
		if (IS_ERR(blkg)) {
			blkg = ret_blkg;
			break;
		}
		if (pos == blkcg)
			break;
	}
found:
	spin_unlock_irqrestore(&q->queue_lock, flags);
	return blkg;
}

// Unlinks the group from its cgroup and drops the initial reference; the memory stays until other
// holders let go. q_node is left alone, so walks of the queue's list can still meet the group.
void blkg_destroy(struct blkcg_gq *blkg)
{
	struct blkcg *blkcg = blkg->blkcg;

	lockdep_assert_held(&blkg->q->queue_lock);
	lockdep_assert_held(&blkcg->lock);
	/* The cgroup side and the disk side may both ask. */
	if (hlist_unhashed(&blkg->blkcg_node))
		return;
	for (int i = 0; i < BLKCG_MAX_POLS; i++) {
		struct blkcg_policy *pol = blkcg_policy[i];

		if (blkg->pd[i] && blkg->pd[i]->online) {
			blkg->pd[i]->online = false;
			if (pol->pd_offline_fn)
				pol->pd_offline_fn(blkg->pd[i]);
		}
	}
	blkg->online = false;
	radix_tree_delete(&blkcg->blkg_tree, blkg->q->id);
	// This leaves the node unhashed, the mark by which the check above and the queue list walks
	// recognise a destroyed group.
	hlist_del_init_rcu(&blkg->blkcg_node);
	// A hint left behind would point at a group that is going away.
	if (rcu_access_pointer(blkcg->blkg_hint) == blkg)
		rcu_assign_pointer(blkcg->blkg_hint, nullptr);
	percpu_ref_kill(&blkg->refcnt);
}

// The last reference may be dropped where sleeping is not allowed, so the freeing is left to the
// RCU callback and the work item behind it.
extern "C" void blkg_release(struct percpu_ref *ref)
{
	struct blkcg_gq *blkg = container_of(ref, struct blkcg_gq, refcnt);
	unsigned int cpu;

	/* Counts still queued on some CPU reach the parent before the group
	 * goes; the root cgroup's lists never hold any. */
	if (blkg->blkcg != &blkcg_root)
		for_each_possible_cpu(cpu) __blkcg_rstat_flush(blkg->blkcg, cpu);
	call_rcu(&blkg->callback_head, __blkg_release);
}

namespace {

// Destroys the groups in batches of 64. Once the lock has been dropped the position in the list
// means nothing, so the walk restarts at the head and passes over groups that are already
// unhashed.
void blkg_destroy_all(struct gendisk *disk)
{
	struct request_queue *q = disk->queue;
	struct blkcg_gq *blkg;
	int count = 64;

restart:
	spin_lock_irq(&q->queue_lock);
	list_for_each_entry(blkg, &q->blkg_list, q_node) {
		struct blkcg *blkcg = blkg->blkcg;

		if (hlist_unhashed(&blkg->blkcg_node))
			continue;
		spin_lock(&blkcg->lock);
		blkg_destroy(blkg);
		spin_unlock(&blkcg->lock);
		/* Other lock holders get their turn on a disk with many groups. */
		if (!(--count)) {
			count = 64;
			spin_unlock_irq(&q->queue_lock);
			cond_resched();
			goto restart;
		}
	}
	for (int i = 0; i < BLKCG_MAX_POLS; i++)
		if (blkcg_policy[i])
			__clear_bit(i, &q->blkcg_pols);
	// blkcg_init_disk waits for this pointer to turn null before it sets up the queue's next disk.
	q->root_blkg = nullptr;
	spin_unlock_irq(&q->queue_lock);
}

DECLARE_WAIT_QUEUE_HEAD(blkg_root_waitq);

// The list head is read afresh in each round, since the list may change while the lock is dropped.
// blkg_destroy removes the entry it is given, so the loop comes to an end.
void blkcg_destroy_blkgs(struct blkcg *blkcg)
{
	might_sleep();
	spin_lock_irq(&blkcg->lock);
	while (!hlist_empty(&blkcg->blkg_list)) {
		struct blkcg_gq *blkg = hlist_entry(blkcg->blkg_list.first, struct blkcg_gq, blkcg_node);
		struct request_queue *q = blkg->q;

		/* The queue lock comes first in the order: only try it here. */
		if (need_resched() || !spin_trylock(&q->queue_lock)) {
			spin_unlock_irq(&blkcg->lock);
			cond_resched();
			spin_lock_irq(&blkcg->lock);
			continue;
		}
		blkg_destroy(blkg);
		spin_unlock(&q->queue_lock);
	}
	spin_unlock_irq(&blkcg->lock);
}

} // namespace

extern "C" {

/* Policies */

int blkcg_policy_register(struct blkcg_policy *pol)
{
	struct blkcg *blkcg;
	int i, ret;

	// The negations turn pointers into truth values, so the exclusive or is true when just one
	// callback of a pair is set.
	if ((!pol->cpd_alloc_fn) ^ (!pol->cpd_free_fn))
		return -EINVAL;
	if ((!pol->pd_alloc_fn) ^ (!pol->pd_free_fn))
		return -EINVAL;

	mutex_lock(&blkcg_pol_register_mutex);
	mutex_lock(&blkcg_pol_mutex);
	for (i = 0; i < BLKCG_MAX_POLS; i++)
		if (!blkcg_policy[i])
			break;
	if (i >= BLKCG_MAX_POLS) {
		pr_warn("blkcg_policy_register: BLKCG_MAX_POLS too small\n");
		ret = -ENOSPC;
		goto err_unlock;
	}
	pol->plid = i;
	// Filled before the cpd loop because free_cpds reaches the free callback through this slot if
	// an allocation fails.
	blkcg_policy[pol->plid] = pol;

	if (pol->cpd_alloc_fn) {
		// Existing cgroups get their cpd here, later ones in blkcg_css_alloc. Both hold
		// blkcg_pol_mutex, so no cgroup falls between the two.
		list_for_each_entry(blkcg, &all_blkcgs, all_blkcgs_node) {
			struct blkcg_policy_data *cpd = pol->cpd_alloc_fn(GFP_KERNEL);

			if (!cpd) {
				free_cpds(pol->plid);
				blkcg_policy[pol->plid] = nullptr;
				ret = -ENOMEM;
				goto err_unlock;
			}
			blkcg->cpd[pol->plid] = cpd;
			cpd->blkcg = blkcg;
			cpd->plid = pol->plid;
		}
	}
	mutex_unlock(&blkcg_pol_mutex);

	// The files appear after the cgroups have their cpds, so a handler finds its data in place.
	if (pol->dfl_cftypes)
		WARN_ON(cgroup_add_dfl_cftypes(&io_cgrp_subsys, pol->dfl_cftypes));
	if (pol->legacy_cftypes)
		WARN_ON(cgroup_add_legacy_cftypes(&io_cgrp_subsys, pol->legacy_cftypes));
	mutex_unlock(&blkcg_pol_register_mutex);
	return 0;

err_unlock:
	mutex_unlock(&blkcg_pol_mutex);
	mutex_unlock(&blkcg_pol_register_mutex);
	return ret;
}

void blkcg_policy_unregister(struct blkcg_policy *pol)
{
	mutex_lock(&blkcg_pol_register_mutex);
	if (WARN_ON(pol->plid < 0 || pol->plid >= BLKCG_MAX_POLS || blkcg_policy[pol->plid] != pol))
		goto out_unlock;
	// The reverse of registration: files first, then the data behind them, and the slot last
	// because free_cpds still needs it.
	if (pol->dfl_cftypes)
		cgroup_rm_cftypes(pol->dfl_cftypes);
	if (pol->legacy_cftypes)
		cgroup_rm_cftypes(pol->legacy_cftypes);
	mutex_lock(&blkcg_pol_mutex);
	if (pol->cpd_free_fn)
		free_cpds(pol->plid);
	blkcg_policy[pol->plid] = nullptr;
	mutex_unlock(&blkcg_pol_mutex);
out_unlock:
	mutex_unlock(&blkcg_pol_register_mutex);
}

// Gives the queue's existing groups their policy data and then sets the bit that makes blkg_alloc
// do so for later ones. Enabling a policy twice returns 0 at once.
int blkcg_activate_policy(struct gendisk *disk, const struct blkcg_policy *pol)
{
	struct request_queue *q = disk->queue;
	struct blkg_policy_data *pd_prealloc = nullptr;
	struct blkcg_gq *blkg, *pinned_blkg = nullptr;
	int ret;

	if (blkcg_policy_enabled(q, pol))
		return 0;
	if (WARN_ON_ONCE(!pol->pd_alloc_fn || !pol->pd_free_fn))
		return -EINVAL;

	if (queue_is_mq(q))
		blk_mq_freeze_queue(q);
retry:
	spin_lock_irq(&q->queue_lock);
	/* Oldest first: a parent gets its data before its children. */
	list_for_each_entry_reverse(blkg, &q->blkg_list, q_node) {
		struct blkg_policy_data *pd;

		// Groups served before a retry already have data, so the new walk skips to the one that
		// failed. Destroyed groups waiting for their free work get none.
		if (blkg->pd[pol->plid] || hlist_unhashed(&blkg->blkcg_node))
			continue;
		// The spare was allocated for this group's cgroup and is used for no other. If the group
		// was destroyed in the meantime, the spare is freed at the end.
		if (blkg == pinned_blkg) {
			pd = pd_prealloc;
			pd_prealloc = nullptr;
		} else {
			pd = pol->pd_alloc_fn(disk, blkg->blkcg, GFP_NOWAIT | __GFP_NOWARN);
		}
		if (!pd) {
			/* Sleep for this one with the lock dropped, then go on
			 * where the walk stopped. */
			if (pinned_blkg)
				blkg_put(pinned_blkg);
			// The reference keeps the group's memory from being reused during the sleep, so
			// comparing pointers after the retry is meaningful.
			blkg_get(blkg);
			pinned_blkg = blkg;
			spin_unlock_irq(&q->queue_lock);
			if (pd_prealloc)
				pol->pd_free_fn(pd_prealloc);
			pd_prealloc = pol->pd_alloc_fn(disk, blkg->blkcg, GFP_KERNEL);
			if (pd_prealloc)
				goto retry;
			goto enomem;
		}

		spin_lock(&blkg->blkcg->lock);
		pd->blkg = blkg;
		pd->plid = pol->plid;
		blkg->pd[pol->plid] = pd;
		if (pol->pd_init_fn)
			pol->pd_init_fn(pd);
		if (pol->pd_online_fn)
			pol->pd_online_fn(pd);
		pd->online = true;
		spin_unlock(&blkg->blkcg->lock);
	}
	// Set under the same hold of the lock that finished the walk, so blkg_create cannot link a
	// group in between.
	__set_bit(pol->plid, &q->blkcg_pols);
	ret = 0;
	spin_unlock_irq(&q->queue_lock);
out:
	if (queue_is_mq(q))
		blk_mq_unfreeze_queue(q);
	if (pinned_blkg)
		blkg_put(pinned_blkg);
	if (pd_prealloc)
		pol->pd_free_fn(pd_prealloc);
	return ret;

enomem:
	spin_lock_irq(&q->queue_lock);
	blkg_remove_policy_data(q, pol);
	spin_unlock_irq(&q->queue_lock);
	ret = -ENOMEM;
	goto out;
}

void blkcg_deactivate_policy(struct gendisk *disk, const struct blkcg_policy *pol)
{
	struct request_queue *q = disk->queue;

	if (!blkcg_policy_enabled(q, pol))
		return;
	if (queue_is_mq(q))
		blk_mq_freeze_queue(q);
	// Shuts out blkg_free_workfn, which frees the same data, and comes before the queue lock in
	// the order.
	mutex_lock(&q->blkcg_mutex);
	spin_lock_irq(&q->queue_lock);
	// Bit and data change under one hold of the queue lock, so blkcg_print_blkgs cannot see the
	// bit set with the data already gone.
	__clear_bit(pol->plid, &q->blkcg_pols);
	blkg_remove_policy_data(q, pol);
	spin_unlock_irq(&q->queue_lock);
	mutex_unlock(&q->blkcg_mutex);
	if (queue_is_mq(q))
		blk_mq_unfreeze_queue(q);
}

/* Disks and queues */

void blkg_init_queue(struct request_queue *q)
{
	INIT_LIST_HEAD(&q->blkg_list);
	mutex_init(&q->blkcg_mutex);
}

// Creates the root cgroup's group, which blkg_create needs as an ancestor for other groups on this
// queue. Allocation and preload may sleep, so they come before the queue lock.
int blkcg_init_disk(struct gendisk *disk)
{
	struct request_queue *q = disk->queue;
	struct blkcg_gq *new_blkg, *blkg;
	bool preloaded;

	/* A previous disk of this queue may still be tearing its groups down. */
	wait_event(blkg_root_waitq, !READ_ONCE(q->root_blkg));
	new_blkg = blkg_alloc(&blkcg_root, disk, GFP_KERNEL);
	if (!new_blkg)
		return -ENOMEM;
	// A failed preload is not fatal, as the insert can still try the tree's own allocation. A
	// successful one keeps preemption off until radix_tree_preload_end, hence the flag.
	preloaded = !radix_tree_preload(GFP_KERNEL);

	rcu_read_lock();
	spin_lock_irq(&q->queue_lock);
	blkg = blkg_create(&blkcg_root, disk, new_blkg);
	if (!IS_ERR(blkg))
		q->root_blkg = blkg;
	spin_unlock_irq(&q->queue_lock);
	rcu_read_unlock();
	if (preloaded)
		radix_tree_preload_end();
	return IS_ERR(blkg) ? PTR_ERR(blkg) : 0;
}

void blkcg_exit_disk(struct gendisk *disk)
{
	blkg_destroy_all(disk);
	wake_up_all(&blkg_root_waitq);
	blk_throtl_exit(disk);
}

/* Write-back contexts */

void blkcg_pin_online(struct cgroup_subsys_state *blkcg_css) { refcount_inc(&css_to_blkcg(blkcg_css)->online_pin); }

// A cgroup has one pin of its own and one per online child. With one child the parent holds 2: its
// own offline leaves 1, and the child's later offline empties the child and then takes the parent
// to 0.
void blkcg_unpin_online(struct cgroup_subsys_state *blkcg_css)
{
	struct blkcg *blkcg = css_to_blkcg(blkcg_css);

	/* The pins unwind towards the root: a cgroup's groups go only after
	 * every descendant's. */
	do {
		if (!refcount_dec_and_test(&blkcg->online_pin))
			break;
		blkcg_destroy_blkgs(blkcg);
		blkcg = blkcg_parent(blkcg);
	} while (blkcg);
}

struct list_head *blkcg_get_cgwb_list(struct cgroup_subsys_state *css) { return &css_to_blkcg(css)->cgwb_list; }

/* Configuration input */

void blkg_conf_init(struct blkg_conf_ctx *ctx, char *input)
{
	*ctx = (struct blkg_conf_ctx){.input = input};
}

// On success the device reference and rq_qos_mutex are held until blkg_conf_exit; on failure
// nothing is. A second call with the same context returns 0 without parsing again.
int blkg_conf_open_bdev(struct blkg_conf_ctx *ctx)
{
	char *input = ctx->input;
	unsigned int major, minor;
	struct block_device *bdev;
	int key_len;

	if (ctx->bdev)
		return 0;
	// %n does not count as a conversion, so 2 means both numbers were read. For "8:16 rest"
	// key_len is 4, a space follows, and body will point at "rest"; "8:16x" is refused.
	if (sscanf(input, "%u:%u%n", &major, &minor, &key_len) != 2)
		return -EINVAL;
	input += key_len;
	if (!isspace(*input))
		return -EINVAL;
	input = skip_spaces(input);

	/* Numbers that do not fit a device number name no device. */
	if (major > (~0u >> MINORBITS) || minor > MINORMASK)
		return -ENODEV;
	bdev = blkdev_get_no_open(MKDEV(major, minor));
	if (!bdev)
		return -ENODEV;
	if (bdev_is_partition(bdev)) {
		blkdev_put_no_open(bdev);
		return -ENODEV;
	}
	mutex_lock(&bdev->bd_queue->rq_qos_mutex);
	// Tested under the mutex, as the disk may have gone since the device was looked up.
	if (!disk_live(bdev->bd_disk)) {
		mutex_unlock(&bdev->bd_queue->rq_qos_mutex);
		blkdev_put_no_open(bdev);
		return -ENODEV;
	}
	ctx->body = input;
	ctx->bdev = bdev;
	return 0;
}

// Success returns with the RCU read lock and the queue lock held and interrupts off, so the caller
// may not sleep before blkg_conf_exit. After a failure these are released, but a device opened
// here stays in ctx, so blkg_conf_exit is needed then as well.
int blkg_conf_prep(struct blkcg *blkcg, const struct blkcg_policy *pol, struct blkg_conf_ctx *ctx)
{
	struct gendisk *disk;
	struct request_queue *q;
	struct blkcg_gq *blkg;
	int ret;

	ret = blkg_conf_open_bdev(ctx);
	if (ret)
		return ret;
	disk = ctx->bdev->bd_disk;
	q = disk->queue;

	mutex_lock(&q->blkcg_mutex);
	rcu_read_lock();
	spin_lock_irq(&q->queue_lock);
	if (!blkcg_policy_enabled(q, pol)) {
		ret = -EOPNOTSUPP;
		goto fail_unlock;
	}
	blkg = blkg_lookup(blkcg, q);
	if (blkg)
		goto success;

	/* Down from the top-most cgroup without a group, one at a time. */
	while (true) {
		struct blkcg *pos = blkcg;
		struct blkcg *parent;
		struct blkcg_gq *new_blkg;

		parent = blkcg_parent(blkcg);
		while (parent && !blkg_lookup(parent, q)) {
			pos = parent;
			parent = blkcg_parent(parent);
		}

		// The locks are dropped so that the allocations may sleep. What was learned under them is
		// stale afterwards, so the policy bit and the group are checked again.
		spin_unlock_irq(&q->queue_lock);
		rcu_read_unlock();

		new_blkg = blkg_alloc(pos, disk, GFP_NOIO);
		if (unlikely(!new_blkg)) {
			ret = -ENOMEM;
			goto fail_exit;
		}
		if (radix_tree_preload(GFP_KERNEL)) {
			blkg_free(new_blkg);
			ret = -ENOMEM;
			goto fail_exit;
		}

		rcu_read_lock();
		spin_lock_irq(&q->queue_lock);
		if (!blkcg_policy_enabled(q, pol)) {
			blkg_free(new_blkg);
			ret = -EOPNOTSUPP;
			goto fail_preloaded;
		}
		blkg = blkg_lookup(pos, q);
		// Another task got there first: its group is used and the spare is freed.
		if (blkg) {
			blkg_free(new_blkg);
		} else {
			blkg = blkg_create(pos, disk, new_blkg);
			if (IS_ERR(blkg)) {
				ret = PTR_ERR(blkg);
				goto fail_preloaded;
			}
		}
		radix_tree_preload_end();
		if (pos == blkcg)
			goto success;
	}
success:
	mutex_unlock(&q->blkcg_mutex);
	ctx->blkg = blkg;
	return 0;

fail_preloaded:
	radix_tree_preload_end();
fail_unlock:
	spin_unlock_irq(&q->queue_lock);
	rcu_read_unlock();
fail_exit:
	mutex_unlock(&q->blkcg_mutex);
	/* A racing change of the queue: the write is tried again. */
	if (ret == -EBUSY) {
		msleep(10);
		// Makes the system call start over without user space noticing.
		ret = -ERESTARTNOINTR;
	}
	return ret;
}

void blkg_conf_exit(struct blkg_conf_ctx *ctx)
{
	if (ctx->blkg) {
		// The queue is reached through bdev, so its lock is released before the device reference
		// goes.
		spin_unlock_irq(&bdev_get_queue(ctx->bdev)->queue_lock);
		rcu_read_unlock();
		ctx->blkg = nullptr;
	}
	if (ctx->bdev) {
		mutex_unlock(&ctx->bdev->bd_queue->rq_qos_mutex);
		blkdev_put_no_open(ctx->bdev);
		ctx->body = nullptr;
		ctx->bdev = nullptr;
	}
}

/* Printing */

const char *blkg_dev_name(struct blkcg_gq *blkg)
{
	struct gendisk *disk = blkg->q->disk;

	// Callers must cope with null; __blkg_prfill_u64 prints no line and adds 0 to the total.
	if (!disk || !disk->bdi || !disk->bdi->dev)
		return nullptr;
	return bdi_dev_name(disk->bdi);
}

void blkcg_print_blkgs(struct seq_file *sf, struct blkcg *blkcg,
		       u64 (*prfill)(struct seq_file *, struct blkg_policy_data *, int), const struct blkcg_policy *pol,
		       int data, bool show_total)
{
	struct blkcg_gq *blkg;
	u64 total = 0;

	rcu_read_lock();
	// RCU keeps the list walkable, while each queue's lock keeps the policy data in place during
	// prfill.
	hlist_for_each_entry_rcu(blkg, &blkcg->blkg_list, blkcg_node) {
		spin_lock_irq(&blkg->q->queue_lock);
		if (blkcg_policy_enabled(blkg->q, pol))
			total += prfill(sf, blkg->pd[pol->plid], data);
		spin_unlock_irq(&blkg->q->queue_lock);
	}
	rcu_read_unlock();
	if (show_total)
		seq_printf(sf, "Total %llu\n", (unsigned long long)total);
}

u64 __blkg_prfill_u64(struct seq_file *sf, struct blkg_policy_data *pd, u64 v)
{
	const char *dname = blkg_dev_name(pd->blkg);

	if (!dname)
		return 0;
	seq_printf(sf, "%s %llu\n", dname, (unsigned long long)v);
	return v;
}

} // extern "C"

/* The controller's cgroup side */

namespace {

// A null parent means the root, which uses the static blkcg_root and is therefore spared from
// kfree here and in blkcg_css_free. Holding blkcg_pol_mutex throughout means that a policy
// registered at the same time either finds this cgroup listed or is found by the loop below.
struct cgroup_subsys_state *blkcg_css_alloc(struct cgroup_subsys_state *parent_css)
{
	struct blkcg *blkcg;
	int i;
	unsigned int cpu;

	mutex_lock(&blkcg_pol_mutex);
	if (!parent_css) {
		blkcg = &blkcg_root;
	} else {
		blkcg = static_cast<struct blkcg *>(kzalloc(sizeof(*blkcg), GFP_KERNEL));
		if (!blkcg)
			goto unlock;
	}
	blkcg->lhead = alloc_percpu_gfp(struct llist_head, GFP_KERNEL);
	if (!blkcg->lhead)
		goto free_blkcg;
	for_each_possible_cpu(cpu) init_llist_head(per_cpu_ptr(blkcg->lhead, cpu));

	for (i = 0; i < BLKCG_MAX_POLS; i++) {
		struct blkcg_policy *pol = blkcg_policy[i];
		struct blkcg_policy_data *cpd;

		if (!pol || !pol->cpd_alloc_fn)
			continue;
		cpd = pol->cpd_alloc_fn(GFP_KERNEL);
		if (!cpd)
			goto free_pd_blkcg;
		blkcg->cpd[i] = cpd;
		cpd->blkcg = blkcg;
		cpd->plid = i;
	}

	spin_lock_init(&blkcg->lock);
	refcount_set(&blkcg->online_pin, 1);
	INIT_RADIX_TREE(&blkcg->blkg_tree, BLKG_TREE_GFP);
	INIT_HLIST_HEAD(&blkcg->blkg_list);
	INIT_LIST_HEAD(&blkcg->cgwb_list);
	list_add_tail(&blkcg->all_blkcgs_node, &all_blkcgs);
	mutex_unlock(&blkcg_pol_mutex);
	return &blkcg->css;

free_pd_blkcg:
	for (i--; i >= 0; i--)
		if (blkcg->cpd[i]) {
			blkcg_policy[i]->cpd_free_fn(blkcg->cpd[i]);
			blkcg->cpd[i] = nullptr;
		}
	free_percpu(blkcg->lhead);
	blkcg->lhead = nullptr;
free_blkcg:
	if (blkcg != &blkcg_root)
		kfree(blkcg);
unlock:
	mutex_unlock(&blkcg_pol_mutex);
	return static_cast<struct cgroup_subsys_state *>(ERR_PTR(-ENOMEM));
}

int blkcg_css_online(struct cgroup_subsys_state *css)
{
	struct blkcg *parent = blkcg_parent(css_to_blkcg(css));

	if (parent)
		blkcg_pin_online(&parent->css);
	return 0;
}

void blkcg_css_offline(struct cgroup_subsys_state *css)
{
	/* No per-cgroup write-back context exists to be shut down first, so
	 * this drops the last pin but those of online children. */
	blkcg_unpin_online(css);
}

void blkcg_css_free(struct cgroup_subsys_state *css)
{
	struct blkcg *blkcg = css_to_blkcg(css);

	mutex_lock(&blkcg_pol_mutex);
	list_del(&blkcg->all_blkcgs_node);
	for (int i = 0; i < BLKCG_MAX_POLS; i++)
		if (blkcg->cpd[i]) {
			blkcg_policy[i]->cpd_free_fn(blkcg->cpd[i]);
			blkcg->cpd[i] = nullptr;
		}
	mutex_unlock(&blkcg_pol_mutex);
	free_percpu(blkcg->lhead);
	blkcg->lhead = nullptr;
	if (blkcg != &blkcg_root)
		kfree(blkcg);
}

struct cftype blkcg_files[] = {
	{
		.name = "stat",
		.seq_show = blkcg_print_stat,
	},
	{},
};

struct cftype blkcg_legacy_files[] = {
	{
		.name = "reset_stats",
		.write_u64 = blkcg_reset_stats,
	},
	{},
};

} // namespace

extern "C" {

struct cgroup_subsys io_cgrp_subsys = {
	.css_alloc = blkcg_css_alloc,
	.css_online = blkcg_css_online,
	.css_offline = blkcg_css_offline,
	.css_free = blkcg_css_free,
	.css_rstat_flush = blkcg_rstat_flush,
	.exit = blkcg_exit,
	.legacy_name = "blkio",
	.dfl_cftypes = blkcg_files,
	.legacy_cftypes = blkcg_legacy_files,
	/* Write-back of a cgroup's pages needs both controllers. */
	.depends_on = 1 << memory_cgrp_id,
};

} // extern "C"
