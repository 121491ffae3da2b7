// SPDX-License-Identifier: GPL-2.0
/*
 * The shape of a controller's tag sets, and the controller-wide
 * operations over its queues that reset and error recovery use:
 * quiesce and resume, freeze and unfreeze, sync.
 *
 * Quiesce and resume are idempotent through the controller's flag bits,
 * never counted, so several recovery paths may call them at once:
 * exactly one quiesces and exactly one resumes. Namespace walks take the
 * controller's srcu read side only.
 */
#include <korvu/blk-mq.h>
#include <korvu/blkdev.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/nvme.h>
#include <korvu/rculist.h>
#include <korvu/string.h>

namespace {

constexpr unsigned int NVME_ADMIN_QUEUE_DEPTH = 30;
constexpr unsigned int NVME_IO_QUEUE_MAX_DEPTH = 10239;
/* Tags the admin queue keeps when it shares them with the I/O queue. */
constexpr unsigned int NVME_AQ_DEPTH_TAGS = 32;

} // namespace

// The smaller of sqsize and the cap: 1023 stays 1023, 65535 becomes 10239.
unsigned int nvme_io_tag_set_depth(u16 sqsize) { return sqsize < NVME_IO_QUEUE_MAX_DEPTH ? sqsize : NVME_IO_QUEUE_MAX_DEPTH; }

extern "C" {

// Clears set before filling it, so it must not be a set still in use. ctrl->admin_tagset is stored
// only once both set and queue exist; a failure leaves it unchanged.
int nvme_alloc_admin_tag_set(struct nvme_ctrl *ctrl, struct blk_mq_tag_set *set, const struct blk_mq_ops *ops,
			     unsigned int cmd_size)
{
	memset(set, 0, sizeof(*set));
	set->ops = ops;
	set->queue_depth = NVME_ADMIN_QUEUE_DEPTH;
	if (ctrl->ops->flags & NVME_F_FABRICS)
		set->reserved_tags = 2;
	set->numa_node = ctrl->numa_node;
	set->flags = BLK_MQ_F_NO_SCHED;
	if (ctrl->ops->flags & NVME_F_BLOCKING)
		set->flags |= BLK_MQ_F_BLOCKING;
	set->cmd_size = cmd_size;
	set->driver_data = ctrl;
	set->nr_hw_queues = 1;
	set->timeout = nvme_core_admin_timeout() * HZ;
	int ret = blk_mq_alloc_tag_set(set);
	if (ret)
		return ret;
	// nvme_remove_admin_tag_set destroys the queue but keeps the pointer, so a queue from an
	// earlier set-up gives up its reference here, before the pointer is overwritten.
	if (ctrl->admin_q)
		blk_put_queue(ctrl->admin_q);
	ctrl->admin_q = blk_mq_alloc_queue(set, nullptr, nullptr);
	if (IS_ERR(ctrl->admin_q)) {
		ret = (int)PTR_ERR(ctrl->admin_q);
		goto out_free_tagset;
	}
	ctrl->admin_tagset = set;
	return 0;
out_free_tagset:
	blk_mq_free_tag_set(set);
	// admin_q holds an error pointer at this point; nvme_sync_queues and nvme_dev_disable test it
	// only against null and would use it.
	ctrl->admin_q = nullptr;
	ctrl->fabrics_q = nullptr;
	return ret;
}

void nvme_remove_admin_tag_set(struct nvme_ctrl *ctrl)
{
	/* No keep-alive may run while the queue goes. */
	nvme_stop_keep_alive(ctrl);
	// Queues go before their tag set, because a live queue still uses its tags.
	blk_mq_destroy_queue(ctrl->admin_q);
	if (ctrl->fabrics_q)
		blk_mq_destroy_queue(ctrl->fabrics_q);
	blk_mq_free_tag_set(ctrl->admin_tagset);
}

int nvme_alloc_io_tag_set(struct nvme_ctrl *ctrl, struct blk_mq_tag_set *set, const struct blk_mq_ops *ops,
			  unsigned int nr_maps, unsigned int cmd_size)
{
	memset(set, 0, sizeof(*set));
	set->ops = ops;
	// Reserved tags are part of this depth, not added to it: with sqsize 1023 and shared tags,
	// 1023 - 32 = 991 remain for ordinary requests.
	set->queue_depth = nvme_io_tag_set_depth(ctrl->sqsize);
	/* Tags unique across the admin queue and the one I/O queue. */
	if (ctrl->quirks & NVME_QUIRK_SHARED_TAGS)
		set->reserved_tags = NVME_AQ_DEPTH_TAGS;
	else if (ctrl->ops->flags & NVME_F_FABRICS)
		set->reserved_tags = 1;
	set->numa_node = ctrl->numa_node;
	set->flags = BLK_MQ_F_SHOULD_MERGE;
	if (ctrl->ops->flags & NVME_F_BLOCKING)
		set->flags |= BLK_MQ_F_BLOCKING;
	set->cmd_size = cmd_size;
	set->driver_data = ctrl;
	// queue_count includes the admin queue, so 9 queues give 8 hardware contexts here.
	set->nr_hw_queues = ctrl->queue_count - 1;
	set->timeout = nvme_core_io_timeout() * HZ;
	set->nr_maps = nr_maps;
	int ret = blk_mq_alloc_tag_set(set);
	if (ret)
		return ret;
	ctrl->tagset = set;
	return 0;
}

void nvme_remove_io_tag_set(struct nvme_ctrl *ctrl)
{
	blk_mq_free_tag_set(ctrl->tagset);
	// With the pointer null, later quiesce, unquiesce and cancel calls do nothing instead of
	// touching the freed set.
	ctrl->tagset = nullptr;
}

void nvme_quiesce_admin_queue(struct nvme_ctrl *ctrl)
{
	// blk-mq counts quiesces, so a second one would outlast the single unquiesce. A caller that
	// finds the bit set only waits for dispatches under way.
	if (!test_and_set_bit(NVME_CTRL_ADMIN_Q_STOPPED, &ctrl->flags))
		blk_mq_quiesce_queue(ctrl->admin_q);
	else
		blk_mq_wait_quiesce_done(ctrl->admin_q->tag_set);
}

void nvme_unquiesce_admin_queue(struct nvme_ctrl *ctrl)
{
	if (test_and_clear_bit(NVME_CTRL_ADMIN_Q_STOPPED, &ctrl->flags))
		blk_mq_unquiesce_queue(ctrl->admin_q);
}

void nvme_quiesce_io_queues(struct nvme_ctrl *ctrl)
{
	// A controller can be disabled while it has no I/O tag set; the flag then stays as it was.
	if (!ctrl->tagset)
		return;
	if (!test_and_set_bit(NVME_CTRL_STOPPED, &ctrl->flags))
		blk_mq_quiesce_tagset(ctrl->tagset);
	else
		blk_mq_wait_quiesce_done(ctrl->tagset);
}

void nvme_unquiesce_io_queues(struct nvme_ctrl *ctrl)
{
	if (!ctrl->tagset)
		return;
	if (test_and_clear_bit(NVME_CTRL_STOPPED, &ctrl->flags))
		blk_mq_unquiesce_tagset(ctrl->tagset);
}

// Stops new requests from entering and returns without waiting for those already inside. Freezes
// nest, so each start needs its own nvme_unfreeze, which may come from another task; hence the
// non-owner calls.
void nvme_start_freeze(struct nvme_ctrl *ctrl)
{
	set_bit(NVME_CTRL_FROZEN, &ctrl->flags);
	struct nvme_ns *ns;
	int idx = srcu_read_lock(&ctrl->srcu);
	list_for_each_entry_rcu(ns, &ctrl->namespaces, list)
		blk_freeze_queue_start_non_owner(ns->queue);
	srcu_read_unlock(&ctrl->srcu, idx);
}

// Needs nvme_start_freeze first, or the wait may never end. Sleeping inside the walk is allowed
// because the read side is SRCU.
void nvme_wait_freeze(struct nvme_ctrl *ctrl)
{
	struct nvme_ns *ns;
	int idx = srcu_read_lock(&ctrl->srcu);
	list_for_each_entry_rcu(ns, &ctrl->namespaces, list)
		blk_mq_freeze_queue_wait(ns->queue);
	srcu_read_unlock(&ctrl->srcu, idx);
}

// All namespaces share one budget in jiffies: of 3000, if the first takes 1000, the second gets
// 2000. Returns what is left, zero or less once it runs out, and the remaining queues are then not
// waited for.
int nvme_wait_freeze_timeout(struct nvme_ctrl *ctrl, long timeout)
{
	struct nvme_ns *ns;
	int idx = srcu_read_lock(&ctrl->srcu);
	list_for_each_entry_rcu(ns, &ctrl->namespaces, list) {
		timeout = blk_mq_freeze_queue_wait_timeout(ns->queue, (unsigned long)timeout);
		if (timeout <= 0)
			break;
	}
	srcu_read_unlock(&ctrl->srcu, idx);
	return (int)timeout;
}

void nvme_unfreeze(struct nvme_ctrl *ctrl)
{
	struct nvme_ns *ns;
	int idx = srcu_read_lock(&ctrl->srcu);
	list_for_each_entry_rcu(ns, &ctrl->namespaces, list)
		blk_mq_unfreeze_queue_non_owner(ns->queue);
	srcu_read_unlock(&ctrl->srcu, idx);
	clear_bit(NVME_CTRL_FROZEN, &ctrl->flags);
}

// Waits for running time-out work, so calling it from nvme_timeout would deadlock.
void nvme_sync_io_queues(struct nvme_ctrl *ctrl)
{
	struct nvme_ns *ns;
	int idx = srcu_read_lock(&ctrl->srcu);
	list_for_each_entry_rcu(ns, &ctrl->namespaces, list)
		blk_sync_queue(ns->queue);
	srcu_read_unlock(&ctrl->srcu, idx);
}

void nvme_sync_queues(struct nvme_ctrl *ctrl)
{
	nvme_sync_io_queues(ctrl);
	if (ctrl->admin_q)
		blk_sync_queue(ctrl->admin_q);
}

// Ends the started requests from the host side. nvme_dev_disable calls it after quiescing and
// suspending the queues, so that neither new dispatches nor the controller's own completions
// interfere.
void nvme_cancel_tagset(struct nvme_ctrl *ctrl)
{
	if (ctrl->tagset) {
		blk_mq_tagset_busy_iter(ctrl->tagset, nvme_cancel_request, ctrl);
		// Completions may still be running on other CPUs after the walk; this waits for them.
		blk_mq_tagset_wait_completed_request(ctrl->tagset);
	}
}

void nvme_cancel_admin_tagset(struct nvme_ctrl *ctrl)
{
	if (ctrl->admin_tagset) {
		blk_mq_tagset_busy_iter(ctrl->admin_tagset, nvme_cancel_request, ctrl);
		blk_mq_tagset_wait_completed_request(ctrl->admin_tagset);
	}
}

} // extern "C"
