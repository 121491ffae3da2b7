/* The hooks through which quality-of-service policies see a queue's I/O:
 * each walks the queue's chain and calls every policy that has the
 * operation. The chain's registration, the in-flight wait with its
 * in-order hand-over of slots, and the depth-scaling arithmetic; also
 * the per-queue statistics container and the diagnostic dump of a
 * request. */
#include <korvu/bio.h>
#include <korvu/blk-mq.h>
#include <korvu/bug.h>
#include <korvu/printk.h>
#include <korvu/sched.h>
#include <korvu/wait.h>
#include <korvu/slab.h>

#include "blk.h"

extern "C" {

void __rq_qos_throttle(struct rq_qos *rqos, struct bio *bio)
{
	for (; rqos; rqos = rqos->next)
		if (rqos->ops->throttle)
			rqos->ops->throttle(rqos, bio);
}

void __rq_qos_track(struct rq_qos *rqos, struct request *rq, struct bio *bio)
{
	for (; rqos; rqos = rqos->next)
		if (rqos->ops->track)
			rqos->ops->track(rqos, rq, bio);
}

void __rq_qos_merge(struct rq_qos *rqos, struct request *rq, struct bio *bio)
{
	for (; rqos; rqos = rqos->next)
		if (rqos->ops->merge)
			rqos->ops->merge(rqos, rq, bio);
}

void __rq_qos_issue(struct rq_qos *rqos, struct request *rq)
{
	for (; rqos; rqos = rqos->next)
		if (rqos->ops->issue)
			rqos->ops->issue(rqos, rq);
}

void __rq_qos_requeue(struct rq_qos *rqos, struct request *rq)
{
	for (; rqos; rqos = rqos->next)
		if (rqos->ops->requeue)
			rqos->ops->requeue(rqos, rq);
}

void __rq_qos_done(struct rq_qos *rqos, struct request *rq)
{
	for (; rqos; rqos = rqos->next)
		if (rqos->ops->done)
			rqos->ops->done(rqos, rq);
}

void __rq_qos_done_bio(struct rq_qos *rqos, struct bio *bio)
{
	for (; rqos; rqos = rqos->next)
		if (rqos->ops->done_bio)
			rqos->ops->done_bio(rqos, bio);
}

void __rq_qos_cleanup(struct rq_qos *rqos, struct bio *bio)
{
	for (; rqos; rqos = rqos->next)
		if (rqos->ops->cleanup)
			rqos->ops->cleanup(rqos, bio);
}

void __rq_qos_queue_depth_changed(struct rq_qos *rqos)
{
	for (; rqos; rqos = rqos->next)
		if (rqos->ops->queue_depth_changed)
			rqos->ops->queue_depth_changed(rqos);
}

int rq_qos_add(struct rq_qos *rqos, struct gendisk *disk, enum rq_qos_id id, const struct rq_qos_ops *ops)
{
	struct request_queue *q = disk->queue;
	rqos->disk = disk;
	rqos->id = id;
	rqos->ops = ops;
	/* No request sees a half-linked chain. */
	blk_mq_freeze_queue(q);
	for (struct rq_qos *r = q->rq_qos; r; r = r->next) {
		if (r->id == id) {
			blk_mq_unfreeze_queue(q);
			return -EBUSY;
		}
	}
	rqos->next = q->rq_qos;
	q->rq_qos = rqos;
	blk_mq_unfreeze_queue(q);
	return 0;
}

void rq_qos_del(struct rq_qos *rqos)
{
	struct request_queue *q = rqos->disk->queue;
	blk_mq_freeze_queue(q);
	for (struct rq_qos **cur = &q->rq_qos; *cur; cur = &(*cur)->next) {
		if (*cur == rqos) {
			*cur = rqos->next;
			break;
		}
	}
	blk_mq_unfreeze_queue(q);
}

void rq_qos_exit(struct request_queue *q)
{
	Guard<struct mutex> g(&q->rq_qos_mutex);
	while (q->rq_qos) {
		struct rq_qos *rqos = q->rq_qos;
		q->rq_qos = rqos->next;
		rqos->ops->exit(rqos);
	}
}

bool rq_wait_inc_below(struct rq_wait *rq_wait, unsigned int limit)
{
	int cur = atomic_read(&rq_wait->inflight);
	do {
		if ((unsigned int)cur >= limit)
			return false;
	} while (!atomic_try_cmpxchg(&rq_wait->inflight, &cur, cur + 1));
	return true;
}

struct rq_qos_wait_data {
	struct wait_queue_entry wq;
	struct task_struct *task;
	struct rq_wait *rqw;
	acquire_inflight_cb_t *cb;
	void *private_data;
	bool got_token;
};

int rq_qos_wake_function(struct wait_queue_entry *curr, unsigned int mode, int wake_flags, void *key)
{
	struct rq_qos_wait_data *data = container_of(curr, struct rq_qos_wait_data, wq);
	/* A failed acquire ends the walk: no later waiter overtakes. */
	if (!data->cb(data->rqw, data->private_data))
		return -1;
	data->got_token = true;
	smp_wmb();
	wake_up_process(data->task);
	list_del_init(&curr->entry);
	return 1;
}

void rq_qos_wait(struct rq_wait *rqw, void *private_data, acquire_inflight_cb_t *acquire_inflight_cb,
		 cleanup_cb_t *cleanup_cb)
{
	struct rq_qos_wait_data data = {};
	data.task = current;
	data.rqw = rqw;
	data.cb = acquire_inflight_cb;
	data.private_data = private_data;
	init_waitqueue_func_entry(&data.wq, rq_qos_wake_function);
	smp_mb();
	if (!wq_has_sleeper(&rqw->wait) && acquire_inflight_cb(rqw, private_data))
		return;
	bool first_waiter = prepare_to_wait_exclusive(&rqw->wait, &data.wq, TASK_UNINTERRUPTIBLE);
	bool has_sleeper = !first_waiter;
	do {
		smp_rmb();
		if (data.got_token)
			break;
		if (!has_sleeper && acquire_inflight_cb(rqw, private_data)) {
			finish_wait(&rqw->wait, &data.wq);
			/* A hand-over arrived meanwhile: one slot too many. */
			smp_rmb();
			if (data.got_token)
				cleanup_cb(rqw, private_data);
			return;
		}
		io_schedule();
		has_sleeper = true;
		set_current_state(TASK_UNINTERRUPTIBLE);
	} while (1);
	finish_wait(&rqw->wait, &data.wq);
}

bool rq_depth_calc_max_depth(struct rq_depth *rqd)
{
	unsigned int depth;
	bool ret = false;
	if (rqd->queue_depth == 1) {
		if (rqd->scale_step > 0) {
			rqd->max_depth = 1;
		} else {
			rqd->max_depth = 2;
			ret = true;
		}
		return ret;
	}
	depth = rqd->default_depth < rqd->queue_depth ? rqd->default_depth : rqd->queue_depth;
	if (rqd->scale_step > 0) {
		depth = 1 + ((depth - 1) >> (rqd->scale_step < 31 ? rqd->scale_step : 31));
	} else if (rqd->scale_step < 0) {
		unsigned int maxd = 3 * rqd->queue_depth / 4;
		depth = 1 + ((depth - 1) << -rqd->scale_step);
		if (depth > maxd) {
			depth = maxd;
			ret = true;
		}
	}
	rqd->max_depth = depth;
	return ret;
}

bool rq_depth_scale_up(struct rq_depth *rqd)
{
	/* The previous step already hit the ceiling. */
	if (rqd->scaled_max)
		return false;
	rqd->scale_step--;
	rqd->scaled_max = rq_depth_calc_max_depth(rqd);
	return true;
}

bool rq_depth_scale_down(struct rq_depth *rqd, bool hard_throttle)
{
	if (rqd->max_depth == 1)
		return false;
	if (rqd->scale_step < 0 && hard_throttle)
		rqd->scale_step = 0;
	else
		rqd->scale_step++;
	rqd->scaled_max = false;
	rq_depth_calc_max_depth(rqd);
	return true;
}

struct blk_queue_stats *blk_alloc_queue_stats(void)
{
	struct blk_queue_stats *stats = static_cast<struct blk_queue_stats *>(kmalloc(sizeof(*stats), GFP_KERNEL));
	if (!stats)
		return nullptr;
	INIT_LIST_HEAD(&stats->callbacks);
	spin_lock_init(&stats->lock);
	stats->accounting = 0;
	return stats;
}

void blk_free_queue_stats(struct blk_queue_stats *stats)
{
	if (!stats)
		return;
	WARN_ON(!list_empty(&stats->callbacks));
	kfree(stats);
}

void blk_dump_rq_flags(struct request *rq, const char *msg)
{
	pr_info("%s: dev %s: flags=%llx\n", msg, rq->q->disk ? rq->q->disk->disk_name : "?",
		(unsigned long long)rq->cmd_flags);
	unsigned int cur = 0;
	if (rq->bio) {
		struct bio_vec bv = bvec_iter_bvec(rq->bio->bi_io_vec, rq->bio->bi_iter);
		cur = bv.bv_len >> 9;
	}
	pr_info("  sector %llu, nr/cnr %u/%u\n", (unsigned long long)blk_rq_pos(rq), blk_rq_bytes(rq) >> 9, cur);
	pr_info("  bio %p, biotail %p, len %u\n", rq->bio, rq->biotail, blk_rq_bytes(rq));
}

unsigned int part_in_flight(struct block_device *part)
{
	long inflight = 0;
	unsigned int cpu;
	if (!part->bd_stats)
		return 0;
	for_each_possible_cpu(cpu) {
		inflight += per_cpu_ptr(part->bd_stats, cpu)->in_flight[0] + per_cpu_ptr(part->bd_stats, cpu)->in_flight[1];
	}
	return inflight < 0 ? 0 : (unsigned int)inflight;
}

} // extern "C"
