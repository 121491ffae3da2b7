/* Attaching an I/O scheduler to a queue: scheduler tag maps with their
 * request pools per hardware context (or one shared map), the elevator's
 * per-context hooks, and taking it all down again. */
#include <korvu/blk-mq.h>
#include <korvu/bug.h>
#include <korvu/elevator.h>
#include <korvu/sbitmap.h>
#include <korvu/spinlock.h>
#include <korvu/string.h>

#include <korvu/kobject.h>

#include "blk.h"

namespace {

// Caps the device depth that blk_mq_init_sched() doubles, so the default scheduler depth never
// exceeds 256.
constexpr unsigned int BLKDEV_DEFAULT_RQ_DEPTH = 128;

// With shared tags a context only borrows the queue's map, which must therefore exist before this
// runs. Otherwise it gets a map of its own with nr_requests entries.
int blk_mq_sched_alloc_map_and_rqs(struct request_queue *q, struct blk_mq_hw_ctx *hctx, unsigned int hctx_idx)
{
	if (blk_mq_is_shared_tags(q->tag_set->flags)) {
		hctx->sched_tags = q->sched_shared_tags;
		return 0;
	}
	hctx->sched_tags = blk_mq_alloc_map_and_rqs(q->tag_set, hctx_idx, (unsigned int)q->nr_requests);
	return hctx->sched_tags ? 0 : -ENOMEM;
}

int blk_mq_init_sched_shared_tags(struct request_queue *queue)
{
	struct blk_mq_tag_set *set = queue->tag_set;
	/* Made at its largest, so that a later depth change never needs a
	 * new map. */
	queue->sched_shared_tags = blk_mq_alloc_map_and_rqs(set, BLK_MQ_NO_HCTX_IDX, BLKDEV_MAX_SCHED_DEPTH);
	if (!queue->sched_shared_tags)
		return -ENOMEM;
	// Only the bitmap is narrowed to the current depth, less the reserved tags; the map behind it
	// keeps its full size.
	sbitmap_queue_resize(&queue->sched_shared_tags->bitmap_tags, (unsigned int)queue->nr_requests - set->reserved_tags);
	return 0;
}

} // namespace

extern "C" {

// Frees the requests but leaves the maps, through which they are found. It therefore has to run
// before blk_mq_sched_tags_teardown().
void blk_mq_sched_free_rqs(struct request_queue *q)
{
	struct blk_mq_hw_ctx *hctx;
	unsigned int i;
	if (blk_mq_is_shared_tags(q->tag_set->flags)) {
		blk_mq_free_rqs(q->tag_set, q->sched_shared_tags, BLK_MQ_NO_HCTX_IDX);
	} else {
		queue_for_each_hw_ctx(q, hctx, i) {
			if (hctx->sched_tags)
				blk_mq_free_rqs(q->tag_set, hctx->sched_tags, i);
		}
	}
}

void blk_mq_sched_tags_teardown(struct request_queue *q, unsigned int flags)
{
	struct blk_mq_hw_ctx *hctx;
	unsigned int i;
	queue_for_each_hw_ctx(q, hctx, i) {
		if (hctx->sched_tags) {
			// Shared contexts all point at one map, so it is freed once after the loop and not per
			// context.
			if (!blk_mq_is_shared_tags(flags))
				blk_mq_free_rq_map(hctx->sched_tags);
			hctx->sched_tags = nullptr;
		}
	}
	if (blk_mq_is_shared_tags(flags)) {
		blk_mq_free_rq_map(q->sched_shared_tags);
		q->sched_shared_tags = nullptr;
	}
}

int blk_mq_init_sched(struct request_queue *q, struct elevator_type *e)
{
	unsigned int flags = q->tag_set->flags;
	struct blk_mq_hw_ctx *hctx;
	unsigned int i;
	int ret;
	unsigned int depth = q->tag_set->queue_depth < BLKDEV_DEFAULT_RQ_DEPTH ? q->tag_set->queue_depth
										  : BLKDEV_DEFAULT_RQ_DEPTH;
	// Twice the capped device depth: a queue_depth of 32 gives 64, and one of 1024 gives 2 * 128 =
	// 256.
	q->nr_requests = 2 * depth;
	if (blk_mq_is_shared_tags(flags)) {
		ret = blk_mq_init_sched_shared_tags(q);
		if (ret)
			return ret;
	}
	queue_for_each_hw_ctx(q, hctx, i) {
		ret = blk_mq_sched_alloc_map_and_rqs(q, hctx, i);
		if (ret)
			goto err_free_map_and_rqs;
	}
	ret = e->ops.init_sched(q, e);
	if (ret)
		goto err_free_map_and_rqs;
	/* Until debugfs: the scheduler has no files to register. */
	queue_for_each_hw_ctx(q, hctx, i) {
		if (e->ops.init_hctx) {
			ret = e->ops.init_hctx(hctx, i);
			if (ret) {
				// blk_mq_exit_sched() clears q->elevator, so the pointer is kept for the final
				// kobject_put(). The requests go first because that function releases only the
				// maps.
				struct elevator_queue *eq = q->elevator;
				blk_mq_sched_free_rqs(q);
				blk_mq_exit_sched(q, eq);
				kobject_put(&eq->kobj);
				return ret;
			}
		}
	}
	return 0;

// The scheduler's init_sched has not succeeded on this path, so none of its exit hooks are called.
err_free_map_and_rqs:
	blk_mq_sched_free_rqs(q);
	blk_mq_sched_tags_teardown(q, flags);
	q->elevator = nullptr;
	return ret;
}

void blk_mq_exit_sched(struct request_queue *q, struct elevator_queue *e)
{
	struct blk_mq_hw_ctx *hctx;
	unsigned int i;
	unsigned int flags = 0;
	queue_for_each_hw_ctx(q, hctx, i) {
		// After a partly failed start, contexts without sched_data are skipped.
		if (e->type->ops.exit_hctx && hctx->sched_data) {
			e->type->ops.exit_hctx(hctx, i);
			hctx->sched_data = nullptr;
		}
		flags = (unsigned int)hctx->flags;
	}
	if (e->type->ops.exit_sched)
		e->type->ops.exit_sched(e);
	blk_mq_sched_tags_teardown(q, flags);
	q->elevator = nullptr;
}

} // extern "C"
