/* The hooks through which quality-of-service policies see a queue's I/O:
 * each walks the queue's chain and calls every policy that has the
 * operation. Also the per-queue statistics container and the diagnostic
 * dump of a request. */
#include <korvu/bio.h>
#include <korvu/blk-mq.h>
#include <korvu/bug.h>
#include <korvu/printk.h>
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

void blk_stat_add(struct request *rq, u64 now)
{
	/* Until request statistics: no callback is ever registered. */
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
