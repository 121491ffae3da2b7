// SPDX-License-Identifier: GPL-2.0
/*
 * Native multipath: a namespace shared by several controllers of one
 * subsystem is one head disk; each bio sent to it goes down one path
 * chosen by the subsystem's I/O policy ("numa", "round-robin" or
 * "queue-depth"). Bios that find no usable path wait on the head's
 * requeue list while a path may come back, and fail once none can.
 *
 * Paths and the per-node cache of current paths are read under the
 * head's srcu; writers (path set-up and removal) hold the subsystem's
 * lock and wait for readers. A cached path may be cleared at any time,
 * so readers re-check what they find.
 *
 * A controller that reports asymmetric access has its log read at each
 * identification and whenever a path's group is unknown; without one
 * every path counts as optimized.
 */
#include <korvu/bio.h>
#include <korvu/blk-mq.h>
#include <korvu/blkdev.h>
#include <korvu/dev_printk.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/fs.h>
#include <korvu/fs_file.h>
#include <korvu/guard.h>
#include <korvu/jiffies.h>
#include <korvu/mm.h>
#include <korvu/slab.h>
#include <korvu/timer.h>
#include <korvu/nodemask.h>
#include <korvu/nvme.h>
#include <korvu/printk.h>
#include <korvu/rculist.h>
#include <korvu/ratelimit.h>
#include <korvu/string.h>
#include <korvu/sysfs.h>
#include <korvu/topology.h>

#undef MODULE_PARAM_PREFIX
// Spreads the I/O of a shared namespace over its controllers and follows changes in path quality.
// A bio enters at nvme_ns_head_submit_bio, nvme_find_path picks a path by policy, and the bio goes
// on to that path's disk, is parked for nvme_requeue_work, or fails. Access states come from the
// ANA log, which is parsed into each namespace's ana_state; nvme_mpath_set_live then brings up the
// head disk and kicks parked bios. The numa and round-robin policies use the per-node current_path
// cache, while queue-depth compares the nr_active counts kept by the request start and end hooks.
#define MODULE_PARAM_PREFIX "nvme_core."
#include <korvu/moduleparam.h>

namespace {

// Cannot be written through sysfs. When false, no head disk is allocated and the ANA log is not
// read.
bool multipath = true;
module_param(multipath, bool, 0444);

// The default that nvme_mpath_default_iopolicy copies into a subsystem as it is set up. Changing
// it later leaves existing subsystems alone.
int iopolicy = NVME_IOPOLICY_NUMA;

int nvme_set_iopolicy(const char *val, const struct kernel_param *kp)
{
	if (!val)
		return -EINVAL;
	// Only a parsed policy is stored, so the value can index nvme_iopolicy_names without a check.
	int p = nvme_iopolicy_parse(val, true);
	if (p < 0)
		return p;
	*static_cast<int *>(kp->arg) = p;
	return 0;
}

int nvme_get_iopolicy(char *buf, const struct kernel_param *kp)
{
	return sprintf(buf, "%s\n", nvme_iopolicy_names[*static_cast<int *>(kp->arg)]);
}

const struct kernel_param_ops iopolicy_ops = {
	.set = nvme_set_iopolicy,
	.get = nvme_get_iopolicy,
};
module_param_cb(iopolicy, &iopolicy_ops, &iopolicy, 0644);

bool ctrl_usable(const struct nvme_ctrl *ctrl)
{
	u32 s = READ_ONCE(ctrl->state);
	return s == NVME_CTRL_LIVE || s == NVME_CTRL_DELETING;
}

// Under the other policies, or when the controller has no node, paths count as equally near. The
// strict comparisons in __nvme_find_path then keep the first one listed.
int path_distance(struct nvme_ns *ns, int node)
{
	if (ns->ctrl->numa_node != NUMA_NO_NODE && READ_ONCE(ns->head->subsys->iopolicy) == NVME_IOPOLICY_NUMA)
		return node_distance(node, ns->ctrl->numa_node);
	return LOCAL_DISTANCE;
}

/* The path after ns in the head's list, wrapping at the end. Caller is
 * inside the head's srcu section. */
struct nvme_ns *next_ns(struct nvme_ns_head *head, struct nvme_ns *ns)
{
	// The list head is not a path and has to be stepped over when the walk wraps. Null comes back
	// when the list is empty.
	struct list_head *next = READ_ONCE(ns->siblings.next);
	if (next == &head->list)
		next = READ_ONCE(head->list.next);
	if (next == &head->list)
		return nullptr;
	return list_entry(next, struct nvme_ns, siblings);
}

// Searches from the path after the cached one. The first optimized path wins; failing that, the
// last non-optimized one seen is a candidate. With A and C optimized, B not, and A cached, the
// walk passes B and takes C; the next call starts after C and takes A.
struct nvme_ns *round_robin_path(struct nvme_ns_head *head)
{
	int node = numa_node_id();
	struct nvme_ns *old = srcu_dereference(head->current_path[node], &head->srcu);
	if (!old)
		return __nvme_find_path(head, node);
	// With a single path there is nothing to rotate to, so it is used if it is enabled.
	if (list_is_singular(&head->list))
		return nvme_path_is_disabled(old) ? nullptr : old;

	struct nvme_ns *found = nullptr;
	for (struct nvme_ns *ns = next_ns(head, old); ns && ns != old; ns = next_ns(head, ns)) {
		if (nvme_path_is_disabled(ns))
			continue;
		if (ns->ana_state == NVME_ANA_OPTIMIZED) {
			found = ns;
			goto out;
		}
		if (ns->ana_state == NVME_ANA_NONOPTIMIZED)
			found = ns;
	}
	/* The old path stays when it is still the best there is. */
	if (!nvme_path_is_disabled(old) &&
	    (old->ana_state == NVME_ANA_OPTIMIZED || (!found && old->ana_state == NVME_ANA_NONOPTIMIZED)))
		return old;
	if (!found)
		return nullptr;
out:
	// Moving the cached path is what makes the policy rotate, since the next call on this node
	// starts after it.
	rcu_assign_pointer(head->current_path[node], found);
	return found;
}

// Picks the path whose controller has the fewest counted requests. Optimized paths come first
// whatever their load: an optimized path with 9 requests beats a non-optimized one with 0.
struct nvme_ns *queue_depth_path(struct nvme_ns_head *head)
{
	struct nvme_ns *best_opt = nullptr, *best_nonopt = nullptr, *ns;
	unsigned int min_opt = ~0u, min_nonopt = ~0u;
	list_for_each_entry_rcu(ns, &head->list, siblings) {
		if (nvme_path_is_disabled(ns))
			continue;
		// The count belongs to the controller, so it includes requests for its other namespaces.
		unsigned int depth = (unsigned int)atomic_read(&ns->ctrl->nr_active);
		if (ns->ana_state == NVME_ANA_OPTIMIZED) {
			if (depth < min_opt) {
				min_opt = depth;
				best_opt = ns;
			}
		} else if (ns->ana_state == NVME_ANA_NONOPTIMIZED) {
			if (depth < min_nonopt) {
				min_nonopt = depth;
				best_nonopt = ns;
			}
		}
		// An idle optimized path cannot be beaten, so the rest of the list need not be walked.
		if (min_opt == 0)
			return best_opt;
	}
	return best_opt ? best_opt : best_nonopt;
}

struct nvme_ns *numa_path(struct nvme_ns_head *head)
{
	int node = numa_node_id();
	struct nvme_ns *ns = srcu_dereference(head->current_path[node], &head->srcu);
	if (!ns)
		return __nvme_find_path(head, node);
	// The cached path is reused only while it is live and optimized. A non-optimized one is looked
	// up again for each bio, so a better path is taken as soon as one appears.
	if (nvme_path_is_disabled(ns) || READ_ONCE(ns->ctrl->state) != NVME_CTRL_LIVE ||
	    ns->ana_state != NVME_ANA_OPTIMIZED)
		return __nvme_find_path(head, node);
	return ns;
}

/* A path may come back while the head disk is up and some controller is
 * live or on its way back. */
bool available_path(struct nvme_ns_head *head)
{
	// nvme_mpath_shutdown_disk clears this bit, after which parked bios fail when they are
	// resubmitted instead of being parked again.
	if (!test_bit(NVME_NSHEAD_DISK_LIVE, &head->flags))
		return false;
	struct nvme_ns *ns;
	list_for_each_entry_rcu(ns, &head->list, siblings) {
		// A controller whose fast-fail time has run out is no reason to keep bios waiting, even if
		// it is still reconnecting.
		if (test_bit(NVME_CTRL_FAILFAST_EXPIRED, &ns->ctrl->flags))
			continue;
		switch (READ_ONCE(ns->ctrl->state)) {
		case NVME_CTRL_LIVE:
		case NVME_CTRL_RESETTING:
		case NVME_CTRL_CONNECTING:
			return true;
		default:
			break;
		}
	}
	return false;
}

void head_kick(struct nvme_ns_head *head) { kblockd_schedule_work(&head->requeue_work); }

// An open disk holds a reference on the head, which nvme_ns_head_release drops. Opening fails once
// the head is already going away.
int nvme_ns_head_open(struct gendisk *disk, unsigned int mode)
{
	if (!nvme_tryget_ns_head(static_cast<struct nvme_ns_head *>(disk->private_data)))
		return -ENXIO;
	return 0;
}

void nvme_ns_head_release(struct gendisk *disk)
{
	nvme_put_ns_head(static_cast<struct nvme_ns_head *>(disk->private_data));
}

/* Until the passthrough ioctls: no command is known. */
int nvme_ns_head_ioctl(struct block_device *bdev, unsigned int mode, unsigned int cmd, unsigned long arg)
{
	return -ENOTTY;
}

int nvme_ns_head_chr_open(struct inode *inode, struct file *file)
{
	// The character device pins the head in the same way as the disk; its release function drops
	// the reference.
	if (!nvme_tryget_ns_head(container_of(inode->i_cdev, struct nvme_ns_head, cdev)))
		return -ENXIO;
	return 0;
}

int nvme_ns_head_chr_release(struct inode *inode, struct file *file)
{
	nvme_put_ns_head(container_of(inode->i_cdev, struct nvme_ns_head, cdev));
	return 0;
}

/* Until the passthrough ioctls: no command is known. */
long nvme_ns_head_chr_ioctl(struct file *file, unsigned int cmd, unsigned long arg) { return -ENOTTY; }

const struct file_operations nvme_ns_head_chr_fops = {
	.unlocked_ioctl = nvme_ns_head_chr_ioctl,
	.compat_ioctl = nvme_ns_head_chr_ioctl,
	.open = nvme_ns_head_chr_open,
	.release = nvme_ns_head_chr_release,
};

// A failure here is not reported, because the disk works without the character device.
// NVME_NSHEAD_CDEV_LIVE records success so that shutdown deletes only what was added.
void add_head_cdev(struct nvme_ns_head *head)
{
	head->cdev_device.parent = &head->subsys->dev;
	if (dev_set_name(&head->cdev_device, "ng%dn%d", head->subsys->instance, head->instance))
		return;
	if (!nvme_cdev_add(&head->cdev, &head->cdev_device, &nvme_ns_head_chr_fops, nullptr))
		set_bit(NVME_NSHEAD_CDEV_LIVE, &head->flags);
}

// Each message may appear 10 times in 5 seconds. Separate states keep a flood of one from
// silencing the other.
DEFINE_RATELIMIT_STATE(requeue_rs, 5 * HZ, 10);
DEFINE_RATELIMIT_STATE(fail_rs, 5 * HZ, 10);

} // namespace

// Indexed by policy value, and nvme_iopolicy_parse returns the index it matched, so names and enum
// values must stay in step.
const char *const nvme_iopolicy_names[] = {
	[NVME_IOPOLICY_NUMA] = "numa",
	[NVME_IOPOLICY_RR] = "round-robin",
	[NVME_IOPOLICY_QD] = "queue-depth",
};

// With prefix_match "numa0" is accepted as numa; without it only "numa" or "numa" and a newline
// is. Unknown text gives -EINVAL.
int nvme_iopolicy_parse(const char *val, bool prefix_match)
{
	for (int i = NVME_IOPOLICY_NUMA; i <= NVME_IOPOLICY_QD; i++) {
		const char *name = nvme_iopolicy_names[i];
		size_t n = strlen(name);
		if (strncmp(val, name, n))
			continue;
		/* The attribute takes the name with at most a newline after it;
		 * the parameter takes any text that begins with it. */
		if (prefix_match || !val[n] || (val[n] == '\n' && !val[n + 1]))
			return i;
	}
	return -EINVAL;
}

bool nvme_multipath_on(void) { return multipath; }

extern "C" {

bool nvme_path_is_disabled(struct nvme_ns *ns)
{
	// A controller being deleted still counts as a path, so I/O can go on through it until a later
	// state stops it.
	u32 s = READ_ONCE(ns->ctrl->state);
	if (s != NVME_CTRL_LIVE && s != NVME_CTRL_DELETING)
		return true;
	// A namespace whose access state is not yet known, or that has lost its ready mark, must not
	// receive I/O even on a live controller.
	if (test_bit(NVME_NS_ANA_PENDING, &ns->flags) || !test_bit(NVME_NS_READY, &ns->flags))
		return true;
	return false;
}

// Picks the nearest optimized path, or the nearest non-optimized one if there is none, and caches
// it for the node. An optimized path at distance 20 thus beats a non-optimized one at 10. When
// nothing is usable the old cache entry stays, which is one reason readers check what they find
// there. The caller must be inside the head's srcu section.
struct nvme_ns *__nvme_find_path(struct nvme_ns_head *head, int node)
{
	int found_distance = INT_MAX, fallback_distance = INT_MAX;
	struct nvme_ns *found = nullptr, *fallback = nullptr, *ns;
	list_for_each_entry_rcu(ns, &head->list, siblings) {
		if (!ctrl_usable(ns->ctrl) || nvme_path_is_disabled(ns))
			continue;
		int distance = path_distance(ns, node);
		switch (ns->ana_state) {
		case NVME_ANA_OPTIMIZED:
			if (distance < found_distance) {
				found_distance = distance;
				found = ns;
			}
			break;
		case NVME_ANA_NONOPTIMIZED:
			if (distance < fallback_distance) {
				fallback_distance = distance;
				fallback = ns;
			}
			break;
		default:
			break;
		}
	}
	if (!found)
		found = fallback;
	if (found)
		rcu_assign_pointer(head->current_path[node], found);
	return found;
}

struct nvme_ns *nvme_find_path(struct nvme_ns_head *head)
{
	// The policy is read once, so a change made meanwhile affects the next bio and not this
	// choice.
	switch (READ_ONCE(head->subsys->iopolicy)) {
	case NVME_IOPOLICY_QD:
		return queue_depth_path(head);
	case NVME_IOPOLICY_RR:
		return round_robin_path(head);
	default:
		return numa_path(head);
	}
}

void nvme_ns_head_submit_bio(struct bio *bio)
{
	struct nvme_ns_head *head = static_cast<struct nvme_ns_head *>(bio->bi_bdev->bd_disk->private_data);
	/* The path's queue splits the bio to its own limits, which the head's
	 * stacked limits never exceed. */
	int srcu_idx = srcu_read_lock(&head->srcu);
	// The srcu section lasts until the bio has been handed on, so removal of the chosen path waits
	// for this submission.
	struct nvme_ns *ns = nvme_find_path(head);
	if (likely(ns)) {
		bio->bi_bdev = ns->disk->part0;
		// The flag marks the request as coming through the head; nvme_mpath_start_request ignores
		// requests without it.
		bio->bi_opf |= REQ_DRV;
		bio_set_flag(bio, BIO_REMAPPED);
		submit_bio_noacct(bio);
	} else if (available_path(head)) {
		if (__ratelimit(&requeue_rs))
			dev_warn(disk_to_dev(head->disk), "no usable path - requeuing I/O\n");
		Guard<spinlock_t, IrqSave> g(&head->requeue_lock);
		// The bio still points at the head disk, so resubmitting it starts a new path search.
		bio_list_add(&head->requeue_list, bio);
	} else {
		if (__ratelimit(&fail_rs))
			dev_warn(disk_to_dev(head->disk), "no available path - failing I/O\n");
		bio_io_error(bio);
	}
	srcu_read_unlock(&head->srcu, srcu_idx);
}

// Takes the whole list under the lock and submits without it, because submission may need the same
// lock to park a bio again. Bios parked again land on the fresh list, so this loop ends.
void nvme_requeue_work(struct work_struct *work)
{
	struct nvme_ns_head *head = container_of(work, struct nvme_ns_head, requeue_work);
	struct bio *bio, *next;
	{
		Guard<spinlock_t, IrqSave> g(&head->requeue_lock);
		next = head->requeue_list.head;
		bio_list_init(&head->requeue_list);
	}
	while ((bio = next) != nullptr) {
		// The link must be read before submission, after which the bio may already have completed
		// and been freed.
		next = bio->bi_next;
		bio->bi_next = nullptr;
		submit_bio_noacct(bio);
	}
}

void nvme_partition_scan_work(struct work_struct *work)
{
	struct nvme_ns_head *head = container_of(work, struct nvme_ns_head, partition_scan_work);
	// nvme_mpath_alloc_disk sets the bit and the first scan clears it, so finding it clear means
	// the work ran twice.
	if (WARN_ON_ONCE(!test_and_clear_bit(GD_SUPPRESS_PART_SCAN, &head->disk->state)))
		return;
	Guard<struct mutex> g(&head->disk->open_mutex);
	bdev_disk_changed(head->disk, false);
}

void nvme_kick_requeue_lists(struct nvme_ctrl *ctrl)
{
	struct nvme_ns *ns;
	int srcu_idx = srcu_read_lock(&ctrl->srcu);
	list_for_each_entry_rcu(ns, &ctrl->namespaces, list) {
		if (!ns->head->disk)
			continue;
		head_kick(ns->head);
		// User space is told only when the controller is live, when looking at the disk again can
		// succeed.
		if (READ_ONCE(ctrl->state) == NVME_CTRL_LIVE)
			disk_uevent(ns->head->disk, KOBJ_CHANGE);
	}
	srcu_read_unlock(&ctrl->srcu, srcu_idx);
}

// Returns whether a node had this path cached. Clearing does not wait for readers; a caller about
// to free the path must do that itself.
bool nvme_mpath_clear_current_path(struct nvme_ns *ns)
{
	struct nvme_ns_head *head = ns->head;
	bool changed = false;
	if (!head)
		return false;
	// The same path can be the current one of several nodes, so the search does not stop at the
	// first hit.
	for (int node = 0; node < MAX_NUMNODES; node++) {
		if (ns == rcu_access_pointer(head->current_path[node])) {
			rcu_assign_pointer(head->current_path[node], nullptr);
			changed = true;
		}
	}
	return changed;
}

// Makes the heads reached through this controller choose again, and kicks parked bios so that they
// try the new choice.
void nvme_mpath_clear_ctrl_paths(struct nvme_ctrl *ctrl)
{
	struct nvme_ns *ns;
	int srcu_idx = srcu_read_lock(&ctrl->srcu);
	list_for_each_entry_rcu(ns, &ctrl->namespaces, list) {
		nvme_mpath_clear_current_path(ns);
		if (ns->head->disk)
			head_kick(ns->head);
	}
	srcu_read_unlock(&ctrl->srcu, srcu_idx);
}

void nvme_mpath_revalidate_paths(struct nvme_ns *ns)
{
	// Head and capacity are taken before the walk because ns is reused as its cursor and no longer
	// names the caller's path afterwards.
	struct nvme_ns_head *head = ns->head;
	sector_t capacity = get_capacity(head->disk);
	int srcu_idx = srcu_read_lock(&head->srcu);
	list_for_each_entry_rcu(ns, &head->list, siblings) {
		/* A path that sees another size is not the same namespace. */
		if (capacity != get_capacity(ns->disk))
			clear_bit(NVME_NS_READY, &ns->flags);
	}
	srcu_read_unlock(&head->srcu, srcu_idx);
	// Paths that just lost their ready mark may still be cached. Emptying the cache forces a new
	// search.
	for (int node = 0; node < MAX_NUMNODES; node++)
		rcu_assign_pointer(head->current_path[node], nullptr);
	head_kick(head);
}

// The lock, requeue list and work items are set up even when no head disk is wanted. Other
// functions test head->disk for null to tell the two cases apart.
int nvme_mpath_alloc_disk(struct nvme_ctrl *ctrl, struct nvme_ns_head *head)
{
	mutex_init(&head->lock);
	bio_list_init(&head->requeue_list);
	spin_lock_init(&head->requeue_lock);
	INIT_WORK(&head->requeue_work, nvme_requeue_work);
	INIT_WORK(&head->partition_scan_work, nvme_partition_scan_work);

	/* Only subsystems of several controllers get head disks. */
	if (!(ctrl->subsys->cmic & NVME_CTRL_CMIC_MULTI_CTRL) || !multipath)
		return 0;
	struct queue_limits lim;
	blk_set_stacking_limits(&lim);
	lim.dma_alignment = 3;
	lim.features |= QUEUE_FEAT_IO_STAT | QUEUE_FEAT_NOWAIT;
	lim.max_zone_append_sectors = 0;
	head->disk = __blk_alloc_disk(&lim, ctrl->numa_node, nullptr);
	if (IS_ERR(head->disk)) {
		int err = (int)PTR_ERR(head->disk);
		// The error pointer is replaced by null because the rest of the code tests the disk only
		// for null.
		head->disk = nullptr;
		return err;
	}
	head->disk->fops = &nvme_ns_head_ops;
	head->disk->private_data = head;
	/* Partitions are read once the first path is live, outside the scan. */
	set_bit(GD_SUPPRESS_PART_SCAN, &head->disk->state);
	snprintf(head->disk->disk_name, DISK_NAME_LEN, "nvme%dn%d", ctrl->subsys->instance, head->instance);
	return 0;
}

void nvme_mpath_set_live(struct nvme_ns *ns)
{
	struct nvme_ns_head *head = ns->head;
	if (!head->disk)
		return;
	// Several paths may come up at once; the atomic test lets one of them add the disk. If adding
	// fails the bit is cleared again, so a later path can retry.
	if (!test_and_set_bit(NVME_NSHEAD_DISK_LIVE, &head->flags)) {
		int rc = device_add_disk(&head->subsys->dev, head->disk, nvme_ns_attr_groups);
		if (rc) {
			clear_bit(NVME_NSHEAD_DISK_LIVE, &head->flags);
			return;
		}
		add_head_cdev(head);
		queue_work(nvme_wq, &head->partition_scan_work);
	}
	{
		Guard<struct mutex> g(&head->lock);
		// An optimized path on a live controller may be better than what is cached, so the choice
		// is refreshed for the online nodes. Other paths are found when a bio needs them.
		if (READ_ONCE(ns->ctrl->state) == NVME_CTRL_LIVE && ns->ana_state == NVME_ANA_OPTIMIZED) {
			int srcu_idx = srcu_read_lock(&head->srcu);
			int node;
			for_each_online_node(node)
				__nvme_find_path(head, node);
			srcu_read_unlock(&head->srcu, srcu_idx);
		}
	}
	// Readers that found no path may still be parking their bios. Waiting for them first means the
	// kick covers those bios too; an earlier kick could leave one stranded.
	synchronize_srcu(&head->srcu);
	head_kick(head);
}

void nvme_mpath_add_disk(struct nvme_ns *ns, u32 anagrpid)
{
	struct nvme_ctrl *ctrl = ns->ctrl;
	if (ctrl->ana_log_buf) {
		// Works both ways: the group number goes in, and the lookup fills in the rest of the
		// header. The lookup signals a match with -ENXIO, so that value is success here and 0
		// means the group was absent.
		struct nvme_ana_group_desc desc = {};
		desc.grpid = anagrpid;
		ns->ana_grpid = anagrpid;
		int found;
		{
			Guard<struct mutex> g(&ctrl->ana_lock);
			found = nvme_parse_ana_log(ctrl, &desc, nvme_lookup_ana_group_desc);
		}
		if (found == -ENXIO) {
			ns->ana_state = static_cast<enum nvme_ana_state>(desc.state);
			// Must precede nvme_mpath_set_live, whose path search skips namespaces with this bit
			// set.
			clear_bit(NVME_NS_ANA_PENDING, &ns->flags);
			if ((ns->ana_state == NVME_ANA_OPTIMIZED || ns->ana_state == NVME_ANA_NONOPTIMIZED) &&
			    READ_ONCE(ctrl->state) == NVME_CTRL_LIVE)
				nvme_mpath_set_live(ns);
		} else {
			/* The group is not in the log read: read it again. */
			set_bit(NVME_NS_ANA_PENDING, &ns->flags);
			queue_work(nvme_wq, &ctrl->ana_work);
		}
		return;
	}
	/* Without an asymmetric-access log every path is optimized. */
	ns->ana_grpid = anagrpid;
	ns->ana_state = NVME_ANA_OPTIMIZED;
	nvme_mpath_set_live(ns);
}

// The order matters: with the live bit cleared and earlier readers gone, no new bio is parked in
// hope of a path, and the kick makes those already waiting fail before the disk is deleted.
void nvme_mpath_shutdown_disk(struct nvme_ns_head *head)
{
	if (!head->disk)
		return;
	if (test_and_clear_bit(NVME_NSHEAD_DISK_LIVE, &head->flags)) {
		if (test_and_clear_bit(NVME_NSHEAD_CDEV_LIVE, &head->flags))
			nvme_cdev_del(&head->cdev, &head->cdev_device);
		synchronize_srcu(&head->srcu);
		head_kick(head);
		del_gendisk(head->disk);
	}
}

void nvme_mpath_remove_disk(struct nvme_ns_head *head)
{
	if (!head->disk)
		return;
	// One last run empties the requeue list. Both work items use the disk, so they must finish
	// before its reference is dropped.
	head_kick(head);
	flush_work(&head->requeue_work);
	flush_work(&head->partition_scan_work);
	put_disk(head->disk);
}

// Has to run before the first ANA log read, which takes the lock and may arm or cancel the timer.
void nvme_mpath_init_ctrl(struct nvme_ctrl *ctrl)
{
	mutex_init(&ctrl->ana_lock);
	timer_setup(&ctrl->anatt_timer, nvme_anatt_timeout, 0);
	INIT_WORK(&ctrl->ana_work, nvme_ana_work);
	atomic_set(&ctrl->nr_active, 0);
}

// Walks the log: a header, then group descriptors, each followed by its own list of namespace ids.
// A group with 3 ids therefore puts the next descriptor 12 bytes after the end of its own. A
// nonzero result from cb ends the walk and is returned. Callers hold ana_lock, as the buffer may
// otherwise be rewritten meanwhile.
int nvme_parse_ana_log(struct nvme_ctrl *ctrl, void *data,
		       int (*cb)(struct nvme_ctrl *ctrl, struct nvme_ana_group_desc *desc, void *data))
{
	void *base = ctrl->ana_log_buf;
	size_t offset = sizeof(struct nvme_ana_rsp_hdr);
	struct nvme_ana_rsp_hdr *hdr = static_cast<struct nvme_ana_rsp_hdr *>(base);
	if (ctrl->ana_log_size < sizeof(*hdr))
		return -EINVAL;
	for (unsigned int i = 0; i < hdr->ngrps; i++) {
		if (WARN_ON_ONCE(offset > ctrl->ana_log_size - sizeof(struct nvme_ana_group_desc)))
			return -EINVAL;
		auto *desc = reinterpret_cast<struct nvme_ana_group_desc *>(static_cast<u8 *>(base) + offset);
		u32 nr_nsids = desc->nnsids;
		size_t nsid_buf_size = (size_t)nr_nsids * sizeof(u32);
		// A malformed descriptor ends the walk with -EINVAL, but groups before it have already
		// been passed to cb.
		if (WARN_ON_ONCE(desc->grpid == 0) || WARN_ON_ONCE(desc->grpid > ctrl->anagrpmax) ||
		    WARN_ON_ONCE(desc->state == 0) || WARN_ON_ONCE(desc->state > NVME_ANA_CHANGE))
			return -EINVAL;
		offset += sizeof(*desc);
		// The id list must fit in what is left of the log before cb may read it.
		if (WARN_ON_ONCE(nsid_buf_size > ctrl->ana_log_size - offset))
			return -EINVAL;
		int error = cb(ctrl, desc, data);
		if (error)
			return error;
		offset += nsid_buf_size;
	}
	return 0;
}

// Applies one group's state to the controller's namespaces and counts groups in transition through
// data. With namespaces 1, 2 and 5 and a group listing 2 and 5, namespace 1 is skipped, 2 matches
// the first id, and 5 moves n on to the second.
int nvme_update_ana_state(struct nvme_ctrl *ctrl, struct nvme_ana_group_desc *desc, void *data)
{
	u32 nr_nsids = desc->nnsids, n = 0;
	dev_dbg(ctrl->device, "ANA group %d: %s.\n", desc->grpid, nvme_ana_state_name(desc->state));
	if (desc->state == NVME_ANA_CHANGE)
		(*static_cast<unsigned int *>(data))++;
	if (!nr_nsids)
		return 0;
	/* Both lists ascend: walk them side by side. */
	struct nvme_ns *ns;
	int srcu_idx = srcu_read_lock(&ctrl->srcu);
	list_for_each_entry_rcu(ns, &ctrl->namespaces, list) {
		while (n < nr_nsids && desc->nsids[n] < ns->head->ns_id)
			n++;
		// The group has no more ids, so the remaining namespaces belong to other groups.
		if (n == nr_nsids)
			break;
		if (desc->nsids[n] != ns->head->ns_id)
			continue;
		ns->ana_grpid = desc->grpid;
		ns->ana_state = static_cast<enum nvme_ana_state>(desc->state);
		clear_bit(NVME_NS_ANA_PENDING, &ns->flags);
		if ((ns->ana_state == NVME_ANA_OPTIMIZED || ns->ana_state == NVME_ANA_NONOPTIMIZED) &&
		    READ_ONCE(ctrl->state) == NVME_CTRL_LIVE)
			nvme_mpath_set_live(ns);
	}
	srcu_read_unlock(&ctrl->srcu, srcu_idx);
	return 0;
}

// Takes ana_lock for both the read and the parse, so a concurrent reader cannot replace the buffer
// halfway. The log buffer must already be allocated.
int nvme_read_ana_log(struct nvme_ctrl *ctrl)
{
	unsigned int nr_change_groups = 0;
	Guard<struct mutex> g(&ctrl->ana_lock);
	int error = nvme_get_log(ctrl, NVME_NSID_ALL, 0x0c /* asymmetric namespace access */, 0, 0, ctrl->ana_log_buf,
				 ctrl->ana_log_size, 0);
	if (error) {
		dev_warn(ctrl->device, "Failed to get ANA log: %d\n", error);
		return error;
	}
	// The parse also counts changing groups. If there are some, the controller gets twice its
	// ANATT to settle, 20 seconds for a value of 10, before the timer resets it; a log with none
	// stops the timer.
	error = nvme_parse_ana_log(ctrl, &nr_change_groups, nvme_update_ana_state);
	if (error)
		return error;
	/* One timer for every group in transition. */
	if (nr_change_groups)
		mod_timer(&ctrl->anatt_timer, jiffies + (unsigned long)ctrl->anatt * 2 * HZ);
	else
		timer_delete_sync(&ctrl->anatt_timer);
	return 0;
}

void nvme_ana_work(struct work_struct *work)
{
	struct nvme_ctrl *ctrl = container_of(work, struct nvme_ctrl, ana_work);
	// A controller that is not live is left alone; identification reads the log again on its way
	// back.
	if (READ_ONCE(ctrl->state) != NVME_CTRL_LIVE)
		return;
	nvme_read_ana_log(ctrl);
}

void nvme_anatt_timeout(struct timer_list *t)
{
	struct nvme_ctrl *ctrl = container_of(t, struct nvme_ctrl, anatt_timer);
	dev_info(ctrl->device, "ANATT timeout, resetting controller.\n");
	nvme_reset_ctrl(ctrl);
}

// Returns 0 both when ANA is set up and when it is not used; a null ana_log_buf tells the rest of
// the code which it is. It runs at each identification and reuses the buffer if that is large
// enough.
int nvme_mpath_init_identify(struct nvme_ctrl *ctrl, struct nvme_id_ctrl *id)
{
	if (!multipath || !ctrl->subsys || !(ctrl->subsys->cmic & NVME_CTRL_CMIC_ANA))
		return 0;
	atomic_set(&ctrl->nr_active, 0);
	// The namespace count sizes the log buffer below, so a zero or impossible value is refused.
	if (!ctrl->max_namespaces || ctrl->max_namespaces > id->nn) {
		dev_err(ctrl->device, "Invalid MNAN value %u\n", ctrl->max_namespaces);
		return -EINVAL;
	}
	ctrl->anacap = id->anacap;
	ctrl->anatt = id->anatt;
	ctrl->nanagrpid = id->nanagrpid;
	ctrl->anagrpmax = id->anagrpmax;
	// The largest log expected: the header, one descriptor per group and each namespace id once.
	// With 32 namespaces the ids take 128 bytes.
	size_t ana_log_size = sizeof(struct nvme_ana_rsp_hdr) +
			      ctrl->nanagrpid * sizeof(struct nvme_ana_group_desc) + ctrl->max_namespaces * sizeof(u32);
	// Sectors to bytes: 256 sectors are 131072 bytes. The log is read in one command, so it has to
	// fit in one transfer.
	size_t max_transfer_size = (size_t)ctrl->max_hw_sectors << 9;
	if (ana_log_size > max_transfer_size) {
		dev_err(ctrl->device, "ANA log page size (%zd) larger than MDTS (%zd).\n", ana_log_size,
			max_transfer_size);
		dev_err(ctrl->device, "disabling ANA support.\n");
		nvme_mpath_uninit(ctrl);
		return 0;
	}
	if (ana_log_size > ctrl->ana_log_size) {
		// The timer and the work must be stopped before the old buffer is freed, since the work
		// reads into it.
		nvme_mpath_stop(ctrl);
		nvme_mpath_uninit(ctrl);
		ctrl->ana_log_buf = kvmalloc(ana_log_size, GFP_KERNEL);
		if (!ctrl->ana_log_buf)
			return -ENOMEM;
	}
	ctrl->ana_log_size = ana_log_size;
	int error = nvme_read_ana_log(ctrl);
	if (error)
		nvme_mpath_uninit(ctrl);
	return error;
}

// Applies the log already in memory without asking the controller again. The count of changing
// groups is dropped, so the timer is left as it is.
void nvme_mpath_update(struct nvme_ctrl *ctrl)
{
	unsigned int nr_change_groups = 0;
	if (!ctrl->ana_log_buf)
		return;
	Guard<struct mutex> g(&ctrl->ana_lock);
	nvme_parse_ana_log(ctrl, &nr_change_groups, nvme_update_ana_state);
}

// Waits for a running timer callback or work item to finish. The caller must not hold ana_lock,
// which the work needs.
void nvme_mpath_stop(struct nvme_ctrl *ctrl)
{
	if (!ctrl->ana_log_buf)
		return;
	timer_delete_sync(&ctrl->anatt_timer);
	cancel_work_sync(&ctrl->ana_work);
}

// Clearing the pointer along with the size marks ANA as unused, and a repeated call finds nothing
// to free.
void nvme_mpath_uninit(struct nvme_ctrl *ctrl)
{
	kvfree(ctrl->ana_log_buf);
	ctrl->ana_log_buf = nullptr;
	ctrl->ana_log_size = 0;
}

const char *nvme_ana_state_name(unsigned int state)
{
	switch (state) {
	case NVME_ANA_OPTIMIZED:
		return "optimized";
	case NVME_ANA_NONOPTIMIZED:
		return "non-optimized";
	case NVME_ANA_INACCESSIBLE:
		return "inaccessible";
	case NVME_ANA_PERSISTENT_LOSS:
		return "persistent-loss";
	case NVME_ANA_CHANGE:
		return "change";
	default:
		return "invalid state";
	}
}

/* Copies the header of the group the namespace belongs to and stops. */
int nvme_lookup_ana_group_desc(struct nvme_ctrl *ctrl, struct nvme_ana_group_desc *desc, void *data)
{
	struct nvme_ana_group_desc *dst = static_cast<struct nvme_ana_group_desc *>(data);
	// Zero tells nvme_parse_ana_log to go on to the next group.
	if (desc->grpid != dst->grpid)
		return 0;
	*dst = *desc;
	return -ENXIO; /* just break out of the loop */
}

void nvme_mpath_default_iopolicy(struct nvme_subsystem *subsys)
{
	subsys->iopolicy = static_cast<enum nvme_iopolicy>(iopolicy);
}

void nvme_mpath_start_request(struct request *rq)
{
	if (!(rq->cmd_flags & REQ_DRV))
		return;
	struct nvme_ns *ns = static_cast<struct nvme_ns *>(rq->q->queuedata);
	struct nvme_request *nr = nvme_req(rq);
	/* Once per request, however often it is sent again. */
	if (READ_ONCE(ns->head->subsys->iopolicy) == NVME_IOPOLICY_QD && !(nr->flags & NVME_MPATH_CNT_ACTIVE)) {
		atomic_inc(&ns->ctrl->nr_active);
		nr->flags |= NVME_MPATH_CNT_ACTIVE;
	}
	// Statistics are charged to the head disk here, whichever path carries the request.
	struct gendisk *hd = ns->head->disk;
	if (hd && (hd->queue->limits.features & QUEUE_FEAT_IO_STAT) && !blk_rq_is_passthrough(rq) &&
	    !(nr->flags & NVME_MPATH_IO_STATS)) {
		nr->start_time = bdev_start_io_acct(hd->part0, req_op(rq), jiffies);
		nr->flags |= NVME_MPATH_IO_STATS;
	}
}

// Undoes what the flags say was counted, not what the current policy would count. A request
// started under queue-depth is therefore still subtracted after a switch to numa.
void nvme_mpath_end_request(struct request *rq)
{
	struct nvme_request *nr = nvme_req(rq);
	if (!(nr->flags & (NVME_MPATH_CNT_ACTIVE | NVME_MPATH_IO_STATS)))
		return;
	struct nvme_ns *ns = static_cast<struct nvme_ns *>(rq->q->queuedata);
	if (nr->flags & NVME_MPATH_CNT_ACTIVE) {
		/* Never below zero, even if the policy changed meanwhile. */
		int v = atomic_read(&ns->ctrl->nr_active);
		// A failed exchange reloads v, so the test for a positive count is repeated with the new
		// value.
		while (v > 0 && !atomic_try_cmpxchg(&ns->ctrl->nr_active, &v, v - 1))
			;
	}
	if (nr->flags & NVME_MPATH_IO_STATS)
		bdev_end_io_acct(ns->head->disk->part0, req_op(rq), blk_rq_bytes(rq) >> 9, nr->start_time);
	/* Ended once: a request sent again is counted again. */
	nr->flags &= ~(NVME_MPATH_CNT_ACTIVE | NVME_MPATH_IO_STATS);
}

// Only begins the freeze on each head; nvme_mpath_wait_freeze then waits, so the queues drain side
// by side. Each start needs one nvme_mpath_unfreeze, and subsys->lock keeps the list of heads
// stable.
void nvme_mpath_start_freeze(struct nvme_subsystem *subsys)
{
	struct nvme_ns_head *h;
	lockdep_assert_held(&subsys->lock);
	list_for_each_entry(h, &subsys->nsheads, entry)
		if (h->disk)
			blk_freeze_queue_start_non_owner(h->disk->queue);
}

void nvme_mpath_wait_freeze(struct nvme_subsystem *subsys)
{
	struct nvme_ns_head *h;
	lockdep_assert_held(&subsys->lock);
	list_for_each_entry(h, &subsys->nsheads, entry)
		if (h->disk)
			blk_mq_freeze_queue_wait(h->disk->queue);
}

// Must see the same heads that were frozen. A head added or removed in between would unbalance the
// freeze counts.
void nvme_mpath_unfreeze(struct nvme_subsystem *subsys)
{
	struct nvme_ns_head *h;
	lockdep_assert_held(&subsys->lock);
	list_for_each_entry(h, &subsys->nsheads, entry)
		if (h->disk)
			blk_mq_unfreeze_queue_non_owner(h->disk->queue);
}

ssize_t nvme_subsys_iopolicy_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	struct nvme_subsystem *subsys = container_of(dev, struct nvme_subsystem, dev);
	return sysfs_emit(buf, "%s\n", nvme_iopolicy_names[READ_ONCE(subsys->iopolicy)]);
}

// Takes a full policy name with an optional newline and returns count on success. Writing the
// policy already in force leaves the cached paths alone.
ssize_t nvme_subsys_iopolicy_store(struct device *dev, struct device_attribute *attr, const char *buf, size_t count)
{
	struct nvme_subsystem *subsys = container_of(dev, struct nvme_subsystem, dev);
	int p = nvme_iopolicy_parse(buf, false);
	if (p < 0)
		return -EINVAL;
	int old = READ_ONCE(subsys->iopolicy);
	if (old == p)
		return (ssize_t)count;
	// The new policy is published before the caches are emptied. In the other order a reader could
	// refill them by the old policy.
	WRITE_ONCE(subsys->iopolicy, static_cast<enum nvme_iopolicy>(p));
	/* Cached paths were chosen by the old policy. */
	nvme_subsys_clear_paths(subsys);
	pr_notice("subsysnqn %s iopolicy changed from %s to %s\n", subsys->subnqn, nvme_iopolicy_names[old],
		  nvme_iopolicy_names[p]);
	return (ssize_t)count;
}

// Asks whichever path the policy gives. Without a usable one the result is -EWOULDBLOCK, and
// nothing is queued for later.
int nvme_ns_head_get_unique_id(struct gendisk *disk, u8 id[16], enum blk_unique_id type)
{
	struct nvme_ns_head *head = static_cast<struct nvme_ns_head *>(disk->private_data);
	int ret = -EWOULDBLOCK;
	int srcu_idx = srcu_read_lock(&head->srcu);
	struct nvme_ns *ns = nvme_find_path(head);
	if (ns)
		ret = nvme_ns_get_unique_id(ns, id, type);
	srcu_read_unlock(&head->srcu, srcu_idx);
	return ret;
}

int nvme_ns_head_report_zones(struct gendisk *disk, sector_t sector, unsigned int nr_zones, report_zones_cb cb,
			      void *data)
{
	struct nvme_ns_head *head = static_cast<struct nvme_ns_head *>(disk->private_data);
	int ret = -EWOULDBLOCK;
	// The section covers the whole report, including the calls to cb, because the path's disk is
	// in use throughout.
	int srcu_idx = srcu_read_lock(&head->srcu);
	struct nvme_ns *ns = nvme_find_path(head);
	if (ns)
		ret = nvme_report_zones(ns->disk, sector, nr_zones, cb, data);
	srcu_read_unlock(&head->srcu, srcu_idx);
	return ret;
}

// Bios reach the head through submit_bio without becoming requests first. That is why request
// counting happens on the path's queue.
const struct block_device_operations nvme_ns_head_ops = {
	.submit_bio = nvme_ns_head_submit_bio,
	.open = nvme_ns_head_open,
	.release = nvme_ns_head_release,
	.ioctl = nvme_ns_head_ioctl,
	.compat_ioctl = nvme_ns_head_ioctl,
	.getgeo = nvme_getgeo,
	.report_zones = nvme_ns_head_report_zones,
	.get_unique_id = nvme_ns_head_get_unique_id,
};

} // extern "C"
