/* Flush sequencing: a write that needs the cache flushed before it or its
 * data on stable storage after it runs as up to three steps (flush, data,
 * flush) on a device with a volatile cache, and the flush steps of many
 * requests share one flush request per hardware context. */
#include <korvu/bio.h>
#include <korvu/blk-mq.h>
#include <korvu/bug.h>
#include <korvu/jiffies.h>
#include <korvu/slab.h>

#include "blk.h"

namespace {

// Splits a write into flush and data steps and drives it from one to the next. blk_insert_flush
// picks the steps; blk_flush_complete_seq records a finished step and files the request for its
// next one, until it ends with its saved end_io. Requests waiting for a flush sit in two lists
// under mq_flush_lock: one collects waiters while the other is served by the flush in flight.
// blk_kick_flush switches the collecting side and queues the shared flush request, and
// flush_end_io switches the running side and moves the served waiters on.
struct blk_flush_queue *blk_get_flush_queue(struct blk_mq_ctx *ctx) { return ctx->hctxs[HCTX_TYPE_DEFAULT]->fq; }

// Steps are single bits taken from low to high, so the next one is the lowest clear bit: seq 0b011
// yields 0b100.
unsigned int blk_flush_cur_seq(struct request *rq) { return 1u << __builtin_ctz(~rq->flush.seq); }

void blk_flush_restore_request(struct request *rq)
{
	/* The data step left bio at NULL without ending it. */
	rq->bio = rq->biotail;
	if (rq->bio)
		rq->__sector = rq->bio->bi_iter.bi_sector;
	rq->rq_flags &= ~RQF_FLUSH_SEQ;
	// Must precede blk_mq_end_request, which would otherwise run mq_flush_data_end_io again and
	// not the request's own handler.
	rq->end_io = rq->flush.saved_end_io;
}

void blk_flush_queue_rq(struct request *rq, bool add_front)
{
	struct request_queue *q = rq->q;
	{
		Guard<spinlock_t> g(&q->requeue_lock);
		if (add_front)
			list_add(&rq->queuelist, &q->requeue_list);
		else
			list_add_tail(&rq->queuelist, &q->requeue_list);
	}
	blk_mq_kick_requeue_list(q);
}

// An 8-sector write with REQ_PREFLUSH and REQ_FUA takes all three steps on a volatile cache
// without FUA support. FUA support saves the post-flush, and without a volatile cache only the
// data step is left.
unsigned int blk_flush_policy(const struct request_queue *q, struct request *rq)
{
	unsigned int policy = 0;
	blk_opf_t fflags = rq->cmd_flags;
	if (blk_rq_sectors(rq))
		policy |= REQ_FSEQ_DATA;
	if (blk_queue_has_volatile_cache(q)) {
		if (fflags & REQ_PREFLUSH)
			policy |= REQ_FSEQ_PREFLUSH;
		if ((fflags & REQ_FUA) && !blk_queue_fua(q))
			policy |= REQ_FSEQ_POSTFLUSH;
	}
	return policy;
}

void blk_rq_init_flush(struct request *rq)
{
	rq->flush.seq = 0;
	rq->rq_flags |= RQF_FLUSH_SEQ;
	rq->flush.saved_end_io = rq->end_io;
	rq->end_io = mq_flush_data_end_io;
}

// Runs under mq_flush_lock. Differing indices mean a flush is in flight, so nothing is started.
// Data in flight holds a flush back only until FLUSH_PENDING_TIMEOUT after the first waiter
// arrived.
void blk_kick_flush(struct request_queue *q, struct blk_flush_queue *fq, blk_opf_t flags)
{
	struct list_head *pending = &fq->flush_queue[fq->flush_pending_idx];
	if (fq->flush_pending_idx != fq->flush_running_idx || list_empty(pending))
		return;
	/* Data writes in flight complete soon and kick again; a flush now
	 * would have to be repeated for them. */
	if (fq->flush_data_in_flight && time_before(jiffies, fq->flush_pending_since + FLUSH_PENDING_TIMEOUT))
		return;
	// New waiters now gather in the other list, since this flush may not cover them; the local
	// pending still points at the list being served.
	fq->flush_pending_idx ^= 1;
	struct request *first_rq = list_first_entry(pending, struct request, queuelist);
	struct request *flush_rq = fq->flush_rq;
	blk_rq_init(q, flush_rq);
	flush_rq->mq_ctx = first_rq->mq_ctx;
	flush_rq->mq_hctx = first_rq->mq_hctx;
	/* The flush borrows the first waiter's tag. */
	if (!q->elevator)
		flush_rq->tag = first_rq->tag;
	else
		flush_rq->internal_tag = first_rq->internal_tag;
	flush_rq->cmd_flags = REQ_OP_FLUSH | REQ_PREFLUSH;
	flush_rq->cmd_flags |= (flags & REQ_DRV) | (flags & (REQ_FAILFAST_DEV | REQ_FAILFAST_TRANSPORT | REQ_FAILFAST_DRIVER));
	flush_rq->rq_flags |= RQF_FLUSH_SEQ;
	flush_rq->end_io = flush_end_io;
	/* Tag lookup must see the new end_io once it sees the reference. */
	smp_wmb();
	atomic_set(&flush_rq->ref, 1);
	{
		Guard<spinlock_t> g(&q->requeue_lock);
		list_add_tail(&flush_rq->queuelist, &q->flush_list);
	}
	blk_mq_kick_requeue_list(q);
}

} // namespace

extern "C" {

bool is_flush_rq(struct request *rq) { return rq->end_io == flush_end_io; }

void blk_flush_complete_seq(struct request *rq, struct blk_flush_queue *fq, unsigned int seq, blk_status_t error)
{
	struct request_queue *q = rq->q;
	struct list_head *pending = &fq->flush_queue[fq->flush_pending_idx];
	blk_opf_t cmd_flags;
	BUG_ON(rq->flush.seq & seq);
	rq->flush.seq |= seq;
	// Read now, because the request may be ended below and must not be touched afterwards.
	cmd_flags = rq->cmd_flags;
	if (likely(!error))
		seq = blk_flush_cur_seq(rq);
	else
		seq = REQ_FSEQ_DONE;
	switch (seq) {
	case REQ_FSEQ_PREFLUSH:
	case REQ_FSEQ_POSTFLUSH:
		if (list_empty(pending))
			fq->flush_pending_since = jiffies;
		list_add_tail(&rq->queuelist, pending);
		break;
	case REQ_FSEQ_DATA:
		fq->flush_data_in_flight++;
		list_del_init(&rq->queuelist);
		blk_flush_queue_rq(rq, true);
		break;
	case REQ_FSEQ_DONE:
		list_del_init(&rq->queuelist);
		blk_flush_restore_request(rq);
		blk_mq_end_request(rq, error);
		break;
	default:
		BUG();
	}
	blk_kick_flush(q, fq, cmd_flags);
}

enum rq_end_io_ret flush_end_io(struct request *flush_rq, blk_status_t error)
{
	struct request_queue *q = flush_rq->q;
	struct blk_flush_queue *fq = blk_get_flush_queue(flush_rq->mq_ctx);
	Guard<spinlock_t, IrqSave> g(&fq->mq_flush_lock);
	int old = atomic_fetch_sub(1, &flush_rq->ref);
	WARN_ON_ONCE(old <= 0);
	if (old != 1) {
		/* The time-out path still holds it; it finishes the flush. */
		fq->rq_status = error;
		return RQ_END_IO_NONE;
	}
	struct block_device *part0 = q->disk ? q->disk->part0 : nullptr;
	if (part0 && part0->bd_stats) {
		preempt_disable();
		this_cpu_ptr(part0->bd_stats)->ios[STAT_FLUSH]++;
		this_cpu_ptr(part0->bd_stats)->nsecs[STAT_FLUSH] += blk_time_get_ns() - flush_rq->start_time_ns;
		preempt_enable();
	}
	WRITE_ONCE(flush_rq->state, MQ_RQ_IDLE);
	// A status left by an earlier call that did not drop the last reference wins, and is cleared
	// so that it does not fail the next flush.
	if (fq->rq_status != BLK_STS_OK) {
		error = fq->rq_status;
		fq->rq_status = BLK_STS_OK;
	}
	// A borrowed tag still belongs to the waiter, so it is only forgotten; with an elevator the
	// flush has a driver tag to give back.
	if (!q->elevator) {
		flush_rq->tag = BLK_MQ_NO_TAG;
	} else {
		blk_mq_put_driver_tag(flush_rq);
		flush_rq->internal_tag = BLK_MQ_NO_TAG;
	}
	struct list_head *running = &fq->flush_queue[fq->flush_running_idx];
	BUG_ON(fq->flush_pending_idx == fq->flush_running_idx);
	// Equal indices allow the next flush: with pending 1 and running 0, both become 1. This must
	// come before the loop, where blk_flush_complete_seq may already kick that flush.
	fq->flush_running_idx ^= 1;
	struct request *rq, *n;
	list_for_each_entry_safe(rq, n, running, queuelist) {
		unsigned int seq = blk_flush_cur_seq(rq);
		BUG_ON(seq != REQ_FSEQ_PREFLUSH && seq != REQ_FSEQ_POSTFLUSH);
		list_del_init(&rq->queuelist);
		blk_flush_complete_seq(rq, fq, seq, error);
	}
	return RQ_END_IO_NONE;
}

enum rq_end_io_ret mq_flush_data_end_io(struct request *rq, blk_status_t error)
{
	struct request_queue *q = rq->q;
	// Fetched up front, since blk_flush_complete_seq may end the request before the restart needs
	// hctx.
	struct blk_mq_hw_ctx *hctx = rq->mq_hctx;
	struct blk_flush_queue *fq = blk_get_flush_queue(rq->mq_ctx);
	if (q->elevator) {
		WARN_ON(rq->tag < 0);
		blk_mq_put_driver_tag(rq);
	}
	{
		Guard<spinlock_t, IrqSave> g(&fq->mq_flush_lock);
		fq->flush_data_in_flight--;
		/* Its storage may have served as a singly linked link. */
		INIT_LIST_HEAD(&rq->queuelist);
		blk_flush_complete_seq(rq, fq, REQ_FSEQ_DATA, error);
	}
	if (test_bit(BLK_MQ_S_SCHED_RESTART, &hctx->state))
		__blk_mq_sched_restart(hctx);
	return RQ_END_IO_NONE;
}

bool blk_insert_flush(struct request *rq)
{
	struct request_queue *q = rq->q;
	struct blk_flush_queue *fq = blk_get_flush_queue(rq->mq_ctx);
	bool supports_fua = blk_queue_fua(q);
	unsigned int policy = blk_flush_policy(q, rq);
	/* Flush requests are never merged. */
	WARN_ON_ONCE(rq->bio != rq->biotail);
	// Cleared only after blk_flush_policy has read the flags: the flushes run as steps of their
	// own, so the data write must not ask for them again.
	rq->cmd_flags &= ~REQ_PREFLUSH;
	if (!supports_fua)
		rq->cmd_flags &= ~REQ_FUA;
	rq->cmd_flags |= REQ_SYNC;
	switch (policy) {
	case 0:
		/* An empty flush on a device without a volatile cache. */
		blk_mq_end_request(rq, BLK_STS_OK);
		return true;
	case REQ_FSEQ_DATA:
		return false;
	case REQ_FSEQ_DATA | REQ_FSEQ_POSTFLUSH: {
		blk_rq_init_flush(rq);
		// No flush is needed first, so that step counts as done; once the data completes, the
		// lowest clear bit is the post-flush.
		rq->flush.seq |= REQ_FSEQ_PREFLUSH;
		Guard<spinlock_t, Irq> g(&fq->mq_flush_lock);
		// Balances the decrement in mq_flush_data_end_io, as this path bypasses the data case of
		// blk_flush_complete_seq.
		fq->flush_data_in_flight++;
		return false;
	}
	default: {
		blk_rq_init_flush(rq);
		Guard<spinlock_t, Irq> g(&fq->mq_flush_lock);
		// Marking the unneeded steps as done starts the first needed one: for an empty flush, data
		// and post-flush are marked and the request waits for its pre-flush.
		blk_flush_complete_seq(rq, fq, REQ_FSEQ_ACTIONS & ~policy, BLK_STS_OK);
		return true;
	}
	}
}

struct blk_flush_queue *blk_alloc_flush_queue(int node, int cmd_size, gfp_t flags)
{
	// Zeroed memory makes both list indices start equal, meaning no flush is in flight.
	struct blk_flush_queue *fq = static_cast<struct blk_flush_queue *>(kzalloc_node(sizeof(*fq), flags, node));
	if (!fq)
		return nullptr;
	spin_lock_init(&fq->mq_flush_lock);
	size_t rq_sz = ALIGN(sizeof(struct request) + (size_t)cmd_size, BLK_SLOT_ALIGN);
	fq->flush_rq = static_cast<struct request *>(kzalloc_node(rq_sz, flags, node));
	if (!fq->flush_rq) {
		kfree(fq);
		return nullptr;
	}
	INIT_LIST_HEAD(&fq->flush_queue[0]);
	INIT_LIST_HEAD(&fq->flush_queue[1]);
	return fq;
}

void blk_free_flush_queue(struct blk_flush_queue *fq)
{
	if (!fq)
		return;
	kfree(fq->flush_rq);
	kfree(fq);
}

int blkdev_issue_flush(struct block_device *bdev)
{
	struct bio bio;
	// Without data the policy has no data step. The bio can live on the stack because
	// submit_bio_wait returns only after it completes.
	bio_init(&bio, bdev, nullptr, 0, REQ_OP_WRITE | REQ_PREFLUSH);
	return submit_bio_wait(&bio);
}

} // extern "C"
