/* The multi-queue engine's road of one request: allocation from a tag,
 * the plug, insertion into a software queue or the dispatch list, the
 * hardware context's run into the driver, and completion back to the
 * bios. */
#include <korvu/bio.h>
#include <korvu/bio-integrity.h>
#include <korvu/blk-mq.h>
#include <korvu/bug.h>
#include <korvu/cpu.h>
#include <korvu/delay.h>
#include <korvu/elevator.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/hardirq.h>
#include <korvu/init.h>
#include <korvu/interrupt.h>
#include <korvu/jiffies.h>
#include <korvu/percpu.h>
#include <korvu/printk.h>
#include <korvu/ratelimit.h>
#include <korvu/sched.h>
#include <korvu/smp.h>
#include <korvu/topology.h>

#include <trace/events/block.h>
#include "blk.h"

namespace {

// Completions wait here for the block softirq of one CPU. The lists are lock-free because
// blk_mq_complete_send_ipi pushes onto another CPU's list. llist_add tells whether the list was
// empty, so the pusher that finds it empty raises the softirq or sends the IPI, and later pushers
// rely on that signal.
DEFINE_PER_CPU(struct llist_head, blk_cpu_done);
DEFINE_PER_CPU(call_single_data_t, blk_cpu_csd);

// The delay before a rerun when the driver or the budget ran short while the restart bit was set.
// The bit covers a freed request of this context; a shortage may end without one, so a timed rerun
// keeps the context from stalling.
#define BLK_MQ_RESOURCE_DELAY 3 /* ms */
// The delay before running the contexts again after a budget was taken but no request was found
// for it. Another context may have been refused the budget in that moment.
#define BLK_MQ_BUDGET_DELAY 3	/* ms */

/* The CPU for the run work: the context's CPUs in turn, eight runs on
 * each, or any CPU for a single context. */
int blk_mq_hctx_next_cpu(struct blk_mq_hw_ctx *hctx)
{
	// Allows one reselection. If the CPU chosen the second time is offline too, the work goes out
	// unbound instead of looping.
	bool tried = false;
	int next_cpu = hctx->next_cpu;
	if (hctx->queue->nr_hw_queues == 1 || next_cpu >= (int)nr_cpu_ids)
		return WORK_CPU_UNBOUND;
	// A selection sets the batch to 8 and uses the CPU for that run. The next seven calls count
	// down from 7 to 1 and keep it, and the eighth reaches 0 and moves on.
	if (--hctx->next_cpu_batch <= 0) {
	select_cpu:
		next_cpu = (int)cpumask_next_and((unsigned int)next_cpu, hctx->cpumask, cpu_online_mask);
		if (next_cpu >= (int)nr_cpu_ids)
			next_cpu = (int)cpumask_first_and(hctx->cpumask, cpu_online_mask);
		// None of the context's CPUs is online. An offline one keeps next_cpu a valid index, and
		// the online test below catches it.
		if (next_cpu >= (int)nr_cpu_ids)
			next_cpu = (int)cpumask_first(hctx->cpumask);
		hctx->next_cpu_batch = 8;
	}
	if (!cpu_online((unsigned int)next_cpu)) {
		if (!tried) {
			tried = true;
			goto select_cpu;
		}
		// With a batch of 1 the next call counts down to 0 and selects again at once, so the
		// context returns to its own CPUs soon after one comes online.
		hctx->next_cpu = next_cpu;
		hctx->next_cpu_batch = 1;
		return WORK_CPU_UNBOUND;
	}
	hctx->next_cpu = next_cpu;
	return next_cpu;
}

/* A refused request waits at the end of its context's dispatch list. */
void blk_mq_park_on_dispatch(struct request *rq)
{
	// The dispatch list is also spliced by the runs of the context, so it changes under
	// hctx->lock. Nothing is run from here: the callers see to a later run, or the request would
	// sit on the list.
	Guard<spinlock_t> g(&rq->mq_hctx->lock);
	list_add_tail(&rq->queuelist, &rq->mq_hctx->dispatch);
}

// Keeps a moving average of busy dispatches, seven parts old to one part new, in integers. From 0
// a busy result gives 16 / 8 = 2, the next (14 + 16) / 8 = 3, and the value levels off at 9. Idle
// results bring 2 down to 14 / 8 = 1 and then 7 / 8 = 0. Other code tests just for zero, so a
// single busy result is remembered for two good ones.
void blk_mq_update_dispatch_busy(struct blk_mq_hw_ctx *hctx, bool busy)
{
	unsigned int ewma = hctx->dispatch_busy;
	if (!ewma && !busy)
		return;
	ewma = (ewma * 7 + (busy ? 16 : 0)) / 8;
	hctx->dispatch_busy = ewma;
}

// Stamps a request as it is handed out. alloc_time_ns is taken by the caller before it looks for a
// tag, so the wait for the tag can be told from the rest; 0 means there was no such wait, and the
// start time stands in. A start time of 0 means that nothing needed the clock.
void blk_mq_rq_time_init(struct request *rq, u64 alloc_time_ns)
{
	if (blk_mq_need_time_stamp(rq))
		rq->start_time_ns = blk_time_get_ns();
	else
		rq->start_time_ns = 0;
	if (blk_queue_flag_test(QUEUE_FLAG_RQ_ALLOC_TIME, rq->q))
		rq->alloc_time_ns = alloc_time_ns ? alloc_time_ns : rq->start_time_ns;
	else
		rq->alloc_time_ns = 0;
}

// Takes several tags in one go. blk_mq_get_tags returns a mask relative to tag_offset: a mask of
// 1011 binary with offset 64 gives tags 64, 65 and 67, so nr is 3. The requests are pushed at the
// head of the cache and the head is popped for the caller, here the one with tag 67; the others
// stay cached. Returns nullptr with nothing changed in the cache when no tag was free.
struct request *__blk_mq_alloc_requests_batch(struct blk_mq_alloc_data *data)
{
	unsigned int tag_offset;
	struct blk_mq_tags *tags = blk_mq_tags_from_data(data);
	unsigned long tag_mask = blk_mq_get_tags(data, (int)data->nr_tags, &tag_offset);
	if (!tag_mask)
		return nullptr;
	int nr = 0;
	for (unsigned int i = 0; tag_mask; i++) {
		if (!(tag_mask & (1UL << i)))
			continue;
		tag_mask &= ~(1UL << i);
		__builtin_prefetch(tags->static_rqs[tag_offset + i]);
		struct request *rq = blk_mq_rq_ctx_init(data, tags, tag_offset + i);
		rq_list_add_head(data->cached_rqs, rq);
		nr++;
	}
	// With scheduler tags the requests hold no driver tag yet, so they do not count as active
	// here.
	if (!(data->rq_flags & RQF_SCHED_TAGS))
		blk_mq_add_active_requests(data->hctx, nr);
	/* The caller entered the queue once for all of them. */
	percpu_ref_get_many(&data->q->q_usage_counter, (unsigned long)(nr - 1));
	// By now each of the nr requests owns one queue reference. It is dropped when that request is
	// freed, not when the caller is done with the batch.
	data->nr_tags -= (unsigned int)nr;
	return rq_list_pop(data->cached_rqs);
}

/* A request from the plug's cache, if its head fits the operation. */
struct request *blk_mq_rq_cache_fill(struct request_queue *q, struct blk_plug *plug, blk_opf_t opf,
				     blk_mq_req_flags_t flags)
{
	// Despite its place beside the cache lookups this tests no cached head: it allocates up to
	// plug->nr_ios requests, returns one and leaves the others in plug->cached_rqs.
	struct blk_mq_alloc_data data = {};
	data.q = q;
	data.flags = flags;
	data.cmd_flags = opf;
	data.nr_tags = plug->nr_ios;
	data.cached_rqs = &plug->cached_rqs;
	if (blk_queue_enter(q, flags))
		return nullptr;
	// The batch is asked for once. After this the plug serves from its cache, and when that is
	// empty nr_ios == 1 sends callers to a single allocation.
	plug->nr_ios = 1;
	struct request *rq = __blk_mq_alloc_requests(&data);
	// No request was made that could own the reference taken above, so it is given back here.
	if (unlikely(!rq))
		blk_queue_exit(q);
	return rq;
}

// Looks at the head of the plug's cache alone and does not search further. A nullptr is no error:
// it tells blk_mq_alloc_request to enter the queue and allocate by itself. A request returned from
// here already carries its queue reference.
struct request *blk_mq_alloc_cached_request(struct request_queue *q, blk_opf_t opf, blk_mq_req_flags_t flags)
{
	struct blk_plug *plug = current->plug;
	if (!plug)
		return nullptr;
	struct request *rq;
	if (rq_list_empty(&plug->cached_rqs)) {
		if (plug->nr_ios == 1)
			return nullptr;
		rq = blk_mq_rq_cache_fill(q, plug, opf, flags);
		if (!rq)
			return nullptr;
	} else {
		rq = rq_list_peek(&plug->cached_rqs);
		if (!rq || rq->q != q)
			return nullptr;
		// The type must match exactly here, unlike in blk_mq_peek_cached_request, which lets a
		// read use a default context.
		if (blk_mq_get_hctx_type(opf) != rq->mq_hctx->type)
			return nullptr;
		if (op_is_flush(rq->cmd_flags) != op_is_flush(opf))
			return nullptr;
		rq_list_pop(&plug->cached_rqs);
		// A batch allocation stamps just the request it returns. The cached ones get their time
		// when they are taken, so their idle time in the plug is not counted as I/O time.
		blk_mq_rq_time_init(rq, 0);
	}
	rq->cmd_flags = opf;
	INIT_LIST_HEAD(&rq->queuelist);
	return rq;
}

/* The cached request for a bio, taken off the plug's list. */
struct request *blk_mq_peek_cached_request(struct blk_plug *plug, struct request_queue *q, blk_opf_t opf)
{
	// The request stays at the head of the list until blk_mq_use_cached_rq pops it. A bio that is
	// merged, split away or ended with an error in between leaves the cache as it was.
	if (!plug)
		return nullptr;
	struct request *rq = rq_list_peek(&plug->cached_rqs);
	if (!rq || rq->q != q)
		return nullptr;
	enum hctx_type type = blk_mq_get_hctx_type(opf);
	enum hctx_type hctx_type = (enum hctx_type)rq->mq_hctx->type;
	// A read may use a request of a default context. Other differences of type are refused, since
	// the request is already bound to its hardware context and tag.
	if (type != hctx_type && !(type == HCTX_TYPE_READ && hctx_type == HCTX_TYPE_DEFAULT))
		return nullptr;
	if (op_is_flush(rq->cmd_flags) != op_is_flush(opf))
		return nullptr;
	return rq;
}

// Makes the peeked request the bio's own. The operation given at allocation is replaced by the
// bio's, and the queue reference from the batch carries over, so the submitter does not enter the
// queue for it.
void blk_mq_use_cached_rq(struct request *rq, struct blk_plug *plug, struct bio *bio)
{
	if (WARN_ON_ONCE(rq_list_pop(&plug->cached_rqs) != rq))
		return;
	blk_mq_rq_time_init(rq, 0);
	rq->cmd_flags = bio->bi_opf;
	INIT_LIST_HEAD(&rq->queuelist);
}

void blk_complete_request_list(struct llist_node *entry)
{
	/* The list was pushed newest first: completions run in order. */
	entry = llist_reverse_order(entry);
	while (entry) {
		struct request *rq = llist_entry(entry, struct request, ipi_list);
		// The link is read before the driver's complete call, which may free the request or let it
		// be used again.
		entry = entry->next;
		rq->q->mq_ops->complete(rq);
	}
}

// The whole list is detached in one atomic step. A completion pushed after that finds the list
// empty and raises the softirq again, so it is not left behind.
void blk_done_softirq(void) { blk_complete_request_list(llist_del_all(this_cpu_ptr(&blk_cpu_done))); }

// Runs on the target CPU inside the IPI, where interrupts are off, as the irqoff variant requires.
// It just raises the softirq; that CPU's blk_cpu_done list carries the requests.
void __blk_mq_complete_request_remote(void *data) { __raise_softirq_irqoff(BLOCK_SOFTIRQ); }

// Decides whether the completion should move to the CPU that submitted the request. For a request
// submitted on CPU 2 and completing on CPU 3 with a shared cache, it stays on 3, unless
// QUEUE_FLAG_SAME_FORCE asks for CPU 2 itself. An offline submitter cannot take the IPI, so the
// completion stays here.
bool blk_mq_complete_need_ipi(struct request *rq)
{
	int cpu = raw_smp_processor_id();
	if (!blk_queue_flag_test(QUEUE_FLAG_SAME_COMP, rq->q))
		return false;
	if (cpu == (int)rq->mq_ctx->cpu)
		return false;
	if (!blk_queue_flag_test(QUEUE_FLAG_SAME_FORCE, rq->q) && cpus_share_cache(cpu, (int)rq->mq_ctx->cpu))
		return false;
	return cpu_online(rq->mq_ctx->cpu);
}

void blk_mq_complete_send_ipi(struct request *rq)
{
	unsigned int cpu = rq->mq_ctx->cpu;
	if (llist_add(&rq->ipi_list, &per_cpu(blk_cpu_done, cpu)))
		smp_call_function_single_async((int)cpu, &per_cpu(blk_cpu_csd, cpu));
}

void blk_mq_raise_softirq(struct request *rq)
{
	// The push and the raise must happen on one CPU. A migration between them would raise the
	// softirq where the list is empty and leave the request waiting on the other.
	preempt_disable();
	struct llist_head *list = this_cpu_ptr(&blk_cpu_done);
	if (llist_add(&rq->ipi_list, list))
		raise_softirq(BLOCK_SOFTIRQ);
	preempt_enable();
}

void blk_print_req_error(struct request *req, blk_status_t status)
{
	// The limit of ten messages in five seconds is one static state, so it is shared by all disks:
	// a flood from one can hide the errors of another.
	static DEFINE_RATELIMIT_STATE(rs, 5 * HZ, 10);
	if (!__ratelimit(&rs))
		return;
	pr_err("%s error, dev %s, sector %llu op 0x%x:(%s) flags 0x%x phys_seg %u prio class %u\n",
	       blk_status_to_str(status), req->q->disk ? req->q->disk->disk_name : "?",
	       (unsigned long long)blk_rq_pos(req), (unsigned int)req_op(req), blk_op_str(req_op(req)),
	       (unsigned int)(req->cmd_flags & ~REQ_OP_MASK), req->nr_phys_segments,
	       req->bio ? (unsigned int)(req->bio->bi_ioprio >> 13) : 0u);
}

// The size of the piece the request stands at. Discards, secure erases and write-zeroes have no
// data vector to measure, so the whole rest of the bio counts; otherwise it is the current vector.
// blk_update_request uses it as the least length a continued request can have.
unsigned int blk_rq_cur_bytes(struct request *rq)
{
	if (!rq->bio)
		return 0;
	enum req_op op = req_op(rq);
	if (op == REQ_OP_DISCARD || op == REQ_OP_SECURE_ERASE || op == REQ_OP_WRITE_ZEROES)
		return rq->bio->bi_iter.bi_size;
	struct bio_vec bv = bvec_iter_bvec(rq->bio->bi_io_vec, rq->bio->bi_iter);
	return bv.bv_len;
}

// Gives back what a batch of requests of one context held. The queue references go last: they keep
// the queue from finishing a freeze while its context and tags are still in use here.
void blk_mq_flush_tag_batch(struct blk_mq_hw_ctx *hctx, int *tag_array, int nr_tags)
{
	struct request_queue *q = hctx->queue;
	blk_mq_sub_active_requests(hctx, nr_tags);
	blk_mq_put_tags(hctx->tags, tag_array, nr_tags);
	percpu_ref_put_many(&q->q_usage_counter, (unsigned long)nr_tags);
}

// The batch's short form of blk_update_request: it ends every bio whole, with no error argument
// and no partial progress. Bios of a flush sequence are not ended here, since the sequence still
// needs them.
void blk_complete_request(struct request *req)
{
	const bool is_flush = (req->rq_flags & RQF_FLUSH_SEQ) != 0;
	int total_bytes = (int)blk_rq_bytes(req);
	struct bio *bio = req->bio;
	if (!bio)
		return;
	blk_account_io_completion(req, (unsigned int)total_bytes);
	do {
		// bio_endio may free the bio, so the link is read first.
		struct bio *next = bio->bi_next;
		bio_clear_flag(bio, BIO_TRACE_COMPLETION);
		// For a zone append the device chooses the place. The sector held by the request is handed
		// back through the bio before its owner is told.
		if (req_op(req) == REQ_OP_ZONE_APPEND || bio_flagged(bio, BIO_EMULATES_ZONE_APPEND))
			bio->bi_iter.bi_sector = req->__sector;
		if (!is_flush)
			bio_endio(bio);
		bio = next;
	} while (bio);
	// With an end_io handler the request keeps its bio pointer and length for the handler to read.
	// Without one they are cleared, as the bios may be gone by now.
	if (!req->end_io) {
		req->bio = nullptr;
		req->__data_len = 0;
	}
}

// Must run before blk_mq_finish_request, which clears RQF_USE_SCHED; after that the scheduler
// would miss the completed_request call. The time comes from the caller so that a batch can share
// one reading of the clock.
void __blk_mq_end_request_acct(struct request *rq, u64 now)
{
	if (rq->rq_flags & RQF_STATS)
		blk_stat_add(rq, now);
	if ((rq->rq_flags & RQF_USE_SCHED) && rq->q->elevator->type->ops.completed_request)
		rq->q->elevator->type->ops.completed_request(rq, now);
	blk_account_io_done(rq, now);
}

void blk_mq_insert_requests(struct blk_mq_hw_ctx *hctx, struct blk_mq_ctx *ctx, struct list_head *list,
			    bool run_queue_async)
{
	struct request *rq;
	/* A mismatch is a fatal inconsistency of the grouping. */
	list_for_each_entry(rq, list, queuelist)
		BUG_ON(rq->mq_ctx != ctx);
	// One REQ_NOWAIT request is enough to make the run asynchronous for the whole list, so its
	// submitter does not get held up in the driver.
	list_for_each_entry(rq, list, queuelist) {
		trace_block_rq_insert(rq);
		if (rq->cmd_flags & REQ_NOWAIT)
			run_queue_async = true;
	}
	{
		// The splice and the pending bit belong under one hold of ctx->lock. The dispatch side
		// clears the bit under the same lock, so the bit cannot be cleared while new requests sit
		// in the list.
		Guard<spinlock_t> g(&ctx->lock);
		list_splice_tail_init(list, &ctx->rq_lists[hctx->type]);
		blk_mq_hctx_mark_pending(hctx, ctx);
	}
	blk_mq_run_hw_queue(hctx, run_queue_async);
}

// Sends one group per call: the requests that share context, software queue and passthrough kind
// with the first one. From A1 A2 B1 A3 it sends A1 A2 A3 and leaves B1 in the plug, and
// blk_mq_flush_plug_list calls again until nothing is left. Order within a group is kept. The plug
// must not be empty, because the first pop is not tested.
void blk_mq_dispatch_plug_list(struct blk_plug *plug, bool from_sched)
{
	struct blk_mq_hw_ctx *this_hctx = nullptr;
	struct blk_mq_ctx *this_ctx = nullptr;
	struct rq_list requeue_list = {};
	unsigned int depth = 0;
	bool is_passthrough = false;
	LIST_HEAD(list);

	do {
		struct request *rq = rq_list_pop(&plug->mq_list);
		if (!this_hctx) {
			this_hctx = rq->mq_hctx;
			this_ctx = rq->mq_ctx;
			is_passthrough = blk_rq_is_passthrough(rq);
		} else if (this_hctx != rq->mq_hctx || this_ctx != rq->mq_ctx ||
			   is_passthrough != blk_rq_is_passthrough(rq)) {
			rq_list_add_tail(&requeue_list, rq);
			continue;
		}
		list_add_tail(&rq->queuelist, &list);
		depth++;
	} while (!rq_list_empty(&plug->mq_list));

	plug->mq_list = requeue_list;
	struct request_queue *q = this_hctx->queue;
	// Once handed over, the requests can complete and drop their own references at any moment.
	// This one keeps the queue usable until the last run below.
	percpu_ref_get(&q->q_usage_counter);
	// Passthrough requests go straight to the dispatch list, past the scheduler and the software
	// queues, where they could be merged or reordered.
	if (is_passthrough) {
		{
			Guard<spinlock_t> g(&this_hctx->lock);
			list_splice_tail_init(&list, &this_hctx->dispatch);
		}
		blk_mq_run_hw_queue(this_hctx, from_sched);
	} else if (q->elevator) {
		q->elevator->type->ops.insert_requests(this_hctx, &list, 0);
		blk_mq_run_hw_queue(this_hctx, from_sched);
	} else {
		// Direct issue is tried when the context has had no recent refusals and the caller is not
		// on its way into the scheduler. Whatever it leaves in the list was not tried and takes
		// the normal insertion below.
		if (this_hctx->dispatch_busy == 0 && !from_sched) {
			{
				blk_dispatch_section ds(q);
				blk_mq_try_issue_list_directly(this_hctx, &list);
			}
			if (list_empty(&list)) {
				// The plug's requests are gone, but the context may hold others, and this run
				// picks those up.
				blk_mq_run_hw_queue(this_hctx, false);
				percpu_ref_put(&q->q_usage_counter);
				return;
			}
		}
		blk_mq_insert_requests(this_hctx, this_ctx, &list, from_sched);
	}
	percpu_ref_put(&q->q_usage_counter);
}

// Sends a plug's requests in order, telling the driver with last when no more follow. With
// contexts h0 h0 h1 the flags are false, false, true, so h0 never sees a last one; the change to
// h1 therefore commits the 2 requests queued on h0. The caller has made sure that the plug spans
// one queue and holds no scheduler requests.
void blk_mq_plug_issue_direct(struct blk_plug *plug)
{
	struct blk_mq_hw_ctx *hctx = nullptr;
	int queued = 0;
	blk_status_t ret = BLK_STS_OK;
	struct request *rq;
	while ((rq = rq_list_pop(&plug->mq_list))) {
		bool last = rq_list_empty(&plug->mq_list);
		if (hctx != rq->mq_hctx) {
			if (hctx) {
				blk_mq_commit_rqs(hctx, queued, false);
				queued = 0;
			}
			hctx = rq->mq_hctx;
		}
		ret = blk_mq_request_issue_directly(rq, last);
		switch (ret) {
		case BLK_STS_OK:
			queued++;
			break;
		case BLK_STS_RESOURCE:
		case BLK_STS_DEV_RESOURCE:
			// The refused request is kept on the dispatch list. Those behind it stay in the plug
			// for blk_mq_dispatch_plug_list.
			blk_mq_park_on_dispatch(rq);
			blk_mq_run_hw_queue(hctx, false);
			goto out;
		default:
			blk_mq_end_request(rq, ret);
			break;
		}
	}
out:
	// The final attempt failed, so the driver may still be holding earlier requests back for one
	// marked last. The commit tells it to start them.
	if (ret != BLK_STS_OK)
		blk_mq_commit_rqs(hctx, queued, false);
}

// Arranges a rerun for a request that got no driver tag, then tries once more; true means that the
// second try got the tag. With private tags the restart bit is set before the retry, so a tag
// freed in between is seen either by the retry or through the bit. With shared tags a request of
// another queue may free the tag, which would not restart this context, so it waits on the tag map
// itself.
bool blk_mq_mark_tag_wait(struct blk_mq_hw_ctx *hctx, struct request *rq)
{
	if (!(hctx->flags & (BLK_MQ_F_TAG_QUEUE_SHARED | BLK_MQ_F_TAG_HCTX_SHARED))) {
		blk_mq_sched_mark_restart_hctx(hctx);
		/* A freed request of this context will run it. */
		return blk_mq_get_driver_tag(rq);
	}
	struct wait_queue_entry *wait = &hctx->dispatch_wait;
	// The context is already waiting for a tag, and the wake will run it for this request as well.
	if (!list_empty_careful(&wait->entry))
		return false;
	struct sbitmap_queue *sbq = &hctx->tags->bitmap_tags;
	if (rq->internal_tag != BLK_MQ_NO_TAG && hctx->sched_tags &&
	    blk_mq_tag_is_reserved(hctx->sched_tags, (unsigned int)rq->internal_tag))
		sbq = &hctx->tags->breserved_tags;
	struct wait_queue_head *wq = &sbq_wait_ptr(sbq, &hctx->wait_index)->wait;
	// The wait queue's lock is taken outside dispatch_wait_lock. The wake function is called with
	// the first held and takes the second, so the opposite order could deadlock. The entry is
	// tested again because another CPU may have queued it since the unlocked look.
	spin_lock_irq(&wq->lock);
	spin_lock(&hctx->dispatch_wait_lock);
	if (!list_empty(&wait->entry)) {
		spin_unlock(&hctx->dispatch_wait_lock);
		spin_unlock_irq(&wq->lock);
		return false;
	}
	atomic_inc(&sbq->ws_active);
	// As a non-exclusive waiter this entry does not use up a wakeup meant for a task sleeping on a
	// tag.
	wait->flags &= ~WQ_FLAG_EXCLUSIVE;
	__add_wait_queue(wq, wait);
	// The entry must be visible before the tag is tried again. Otherwise a tag freed in between
	// could be missed by the retry while its freer sees no waiter.
	smp_mb();
	bool ret = blk_mq_get_driver_tag(rq);
	// The entry stays queued on purpose: blk_mq_dispatch_wake removes it and runs the context.
	if (!ret) {
		spin_unlock(&hctx->dispatch_wait_lock);
		spin_unlock_irq(&wq->lock);
		return false;
	}
	// The tag was found after all, so the wait is undone, its share of ws_active included.
	list_del_init(&wait->entry);
	atomic_dec(&sbq->ws_active);
	spin_unlock(&hctx->dispatch_wait_lock);
	spin_unlock_irq(&wq->lock);
	return true;
}

// The two failures are kept apart because they recover differently: a missing tag has a restart or
// a waiter arranged, while a missing budget needs the delayed rerun in blk_mq_dispatch_rq_list.
enum prep_dispatch {
	PREP_DISPATCH_OK,
	PREP_DISPATCH_NO_TAG,
	PREP_DISPATCH_NO_BUDGET,
};

// Gets what a request needs before the driver may see it: first the budget, unless the caller took
// it already, then the driver tag.
enum prep_dispatch blk_mq_prep_dispatch_rq(struct request *rq, bool need_budget)
{
	int budget_token = -1;
	if (need_budget) {
		budget_token = blk_mq_get_dispatch_budget(rq->q);
		if (budget_token < 0) {
			// The request may hold a driver tag from an earlier attempt. It gives the tag up so
			// that others can use it while this one waits for budget.
			blk_mq_put_driver_tag(rq);
			return PREP_DISPATCH_NO_BUDGET;
		}
		blk_mq_set_rq_budget_token(rq, budget_token);
	}
	if (!blk_mq_get_driver_tag(rq)) {
		if (!blk_mq_mark_tag_wait(rq->mq_hctx, rq)) {
			/* Only the budget taken here is given back. */
			if (need_budget)
				blk_mq_put_dispatch_budget(rq->q, budget_token);
			return PREP_DISPATCH_NO_TAG;
		}
	}
	return PREP_DISPATCH_OK;
}

// Returns the budgets of requests that were prepared but not sent. A negative token means that the
// request holds none.
void blk_mq_release_budgets(struct request_queue *q, struct list_head *list)
{
	struct request *rq;
	list_for_each_entry(rq, list, queuelist) {
		int budget_token = blk_mq_get_rq_budget_token(rq);
		if (budget_token >= 0)
			blk_mq_put_dispatch_budget(q, budget_token);
	}
}

// Feeds the driver one request at a time, in turn from each software queue, for a context that has
// been busy. The rest stay in the software queues, where bios can still be merged into them.
// Returns -EAGAIN when requests appeared on the dispatch list, which must go first.
int blk_mq_do_dispatch_ctx(struct blk_mq_hw_ctx *hctx)
{
	struct request_queue *q = hctx->queue;
	LIST_HEAD(rq_list);
	struct blk_mq_ctx *ctx = READ_ONCE(hctx->dispatch_from);
	struct request *rq;
	int ret = 0;
	do {
		if (!list_empty_careful(&hctx->dispatch)) {
			ret = -EAGAIN;
			break;
		}
		if (!sbitmap_any_bit_set(&hctx->ctx_map))
			break;
		// The budget comes before the request. A request taken out with no budget would have to be
		// put back.
		int budget_token = blk_mq_get_dispatch_budget(q);
		if (budget_token < 0)
			break;
		rq = blk_mq_dequeue_from_ctx(hctx, ctx);
		if (!rq) {
			blk_mq_put_dispatch_budget(q, budget_token);
			blk_mq_delay_run_hw_queues(q, BLK_MQ_BUDGET_DELAY);
			break;
		}
		blk_mq_set_rq_budget_token(rq, budget_token);
		list_add(&rq->queuelist, &rq_list);
		// The next turn belongs to the software queue after the one just served. With 4 queues,
		// index 1 is followed by 2, and index 3 gives 4, which wraps to 0.
		unsigned int next = rq->mq_ctx->index_hw[hctx->type] + 1u;
		ctx = hctx->ctxs[next < hctx->nr_ctx ? next : 0];
	} while (blk_mq_dispatch_rq_list(rq->mq_hctx, &rq_list, 1));
	// The place is saved on each way out, so the next run goes on from there and does not favour
	// the first queues.
	WRITE_ONCE(hctx->dispatch_from, ctx);
	return ret;
}

/* Sends the leading run of one context's requests. */
bool blk_mq_dispatch_hctx_list(struct list_head *rq_list)
{
	// The list must not be empty and must be sorted by context. From h0 h0 h1 the first call cuts
	// off the two of h0 and the next call sends h1. The count goes along as the number of budgets,
	// since each of these requests already holds one.
	struct blk_mq_hw_ctx *hctx = list_first_entry(rq_list, struct request, queuelist)->mq_hctx;
	struct request *rq;
	LIST_HEAD(hctx_list);
	unsigned int count = 0;
	list_for_each_entry(rq, rq_list, queuelist) {
		if (rq->mq_hctx != hctx) {
			list_cut_before(&hctx_list, rq_list, &rq->queuelist);
			goto dispatch;
		}
		count++;
	}
	list_splice_tail_init(rq_list, &hctx_list);
dispatch:
	return blk_mq_dispatch_rq_list(hctx, &hctx_list, count);
}

// Collects requests from the scheduler and sends them. Returns 1 if a list was sent completely, 0
// if there is nothing more to do now, and -EAGAIN if the dispatch list filled up meanwhile.
int __blk_mq_do_dispatch_sched(struct blk_mq_hw_ctx *hctx)
{
	struct request_queue *q = hctx->queue;
	struct elevator_queue *e = q->elevator;
	bool multi_hctxs = false, run_queue = false;
	bool dispatched = false, busy = false;
	// A busy context takes one request per round, so the scheduler keeps the others and can still
	// sort and merge them.
	unsigned int max_dispatch = hctx->dispatch_busy ? 1 : (unsigned int)q->nr_requests;
	LIST_HEAD(rq_list);
	unsigned int count = 0;
	do {
		if (e->type->ops.has_work && !e->type->ops.has_work(hctx))
			break;
		if (!list_empty_careful(&hctx->dispatch)) {
			busy = true;
			break;
		}
		int budget_token = blk_mq_get_dispatch_budget(q);
		if (budget_token < 0)
			break;
		struct request *rq = e->type->ops.dispatch_request(hctx);
		if (!rq) {
			blk_mq_put_dispatch_budget(q, budget_token);
			/* The budget held briefly may have blocked others. */
			run_queue = true;
			break;
		}
		blk_mq_set_rq_budget_token(rq, budget_token);
		list_add_tail(&rq->queuelist, &rq_list);
		count++;
		if (rq->mq_hctx != hctx)
			multi_hctxs = true;
		// The request is on the list and counted although it has no tag: blk_mq_prep_dispatch_rq
		// tries again and arranges the wait. Collecting more would be pointless while tags are
		// short.
		if (!blk_mq_get_driver_tag(rq))
			break;
	} while (count < max_dispatch);
	if (!count) {
		if (run_queue)
			blk_mq_delay_run_hw_queues(q, BLK_MQ_BUDGET_DELAY);
	} else if (multi_hctxs) {
		// A scheduler may hand out requests of other contexts, while blk_mq_dispatch_rq_list takes
		// those of one. Sorting puts each context's requests side by side so that they can be cut
		// into runs.
		list_sort(nullptr, &rq_list, sched_rq_cmp);
		do {
			dispatched |= blk_mq_dispatch_hctx_list(&rq_list);
		} while (!list_empty(&rq_list));
	} else {
		dispatched = blk_mq_dispatch_rq_list(hctx, &rq_list, count);
	}
	if (busy)
		return -EAGAIN;
	return !!dispatched;
}

int blk_mq_do_dispatch_sched(struct blk_mq_hw_ctx *hctx)
{
	unsigned long end = jiffies + HZ;
	int ret;
	do {
		ret = __blk_mq_do_dispatch_sched(hctx);
		// Just 1, meaning progress, asks for another round. -EAGAIN is passed up so that
		// blk_mq_sched_dispatch_requests makes its second pass.
		if (ret != 1)
			break;
		/* Longer than a second, or a reschedule due: the run work
		 * takes the rest. */
		if (need_resched() || time_is_before_jiffies(end)) {
			blk_mq_delay_run_hw_queue(hctx, 0);
			break;
		}
	} while (1);
	return ret;
}

} // namespace

extern "C" {

/* Allocation. */

struct request *blk_mq_rq_ctx_init(struct blk_mq_alloc_data *data, struct blk_mq_tags *tags, unsigned int tag)
{
	struct blk_mq_ctx *ctx = data->ctx;
	struct blk_mq_hw_ctx *hctx = data->hctx;
	struct request_queue *q = data->q;
	// The requests are allocated beforehand, one for each tag, so this one still holds values of
	// its last use. The fields below are reset for that reason.
	struct request *rq = tags->static_rqs[tag];
	rq->q = q;
	rq->mq_ctx = ctx;
	rq->mq_hctx = hctx;
	rq->cmd_flags = data->cmd_flags;
	if (data->flags & BLK_MQ_REQ_PM)
		data->rq_flags |= RQF_PM;
	if (q->limits.features & QUEUE_FEAT_IO_STAT)
		data->rq_flags |= RQF_IO_STAT;
	rq->rq_flags = data->rq_flags;
	// One of the two tags is set. A request with a scheduler tag gets its driver tag later, in
	// blk_mq_get_driver_tag, when it is about to be sent.
	if (data->rq_flags & RQF_SCHED_TAGS) {
		rq->tag = BLK_MQ_NO_TAG;
		rq->internal_tag = (int)tag;
	} else {
		rq->tag = (int)tag;
		rq->internal_tag = BLK_MQ_NO_TAG;
	}
	rq->timeout = 0;
	rq->part = nullptr;
	rq->io_start_time_ns = 0;
	rq->stats_sectors = 0;
	rq->nr_phys_segments = 0;
	rq->nr_integrity_segments = 0;
	rq->end_io = nullptr;
	rq->end_io_data = nullptr;
	rq->deadline = 0;
	rq->bio = rq->biotail = nullptr;
	INIT_LIST_HEAD(&rq->queuelist);
	// The owner's reference, dropped by blk_mq_free_request. Code that looks at requests through
	// the tags may hold more.
	atomic_set(&rq->ref, 1);
	if (rq->rq_flags & RQF_USE_SCHED) {
		struct elevator_queue *e = data->q->elevator;
		INIT_HLIST_NODE(&rq->hash);
		RB_CLEAR_NODE(&rq->rb_node);
		if (e->type->ops.prepare_request)
			e->type->ops.prepare_request(rq);
	}
	return rq;
}

// The caller must hold a queue reference, which passes to the returned request. On nullptr it
// remains with the caller, who has to drop it.
struct request *__blk_mq_alloc_requests(struct blk_mq_alloc_data *data)
{
	struct request_queue *q = data->q;
	u64 alloc_time_ns = 0;
	if (blk_queue_flag_test(QUEUE_FLAG_RQ_ALLOC_TIME, q))
		alloc_time_ns = blk_time_get_ns();
	if (data->cmd_flags & REQ_NOWAIT)
		data->flags |= BLK_MQ_REQ_NOWAIT;
retry:
	// Done again on each retry: after the sleep the task may be on another CPU, with another
	// software queue and hardware context.
	data->ctx = blk_mq_get_ctx_on(q, raw_smp_processor_id());
	data->hctx = blk_mq_map_queue(data->cmd_flags, data->ctx);
	if (q->elevator) {
		/* Flushes and passthrough requests take scheduler tags but do
		 * not go through the scheduler. */
		data->rq_flags |= RQF_SCHED_TAGS;
		if (bio_op_of(data->cmd_flags) != REQ_OP_FLUSH && !blk_op_is_passthrough(data->cmd_flags)) {
			struct elevator_mq_ops *ops = &q->elevator->type->ops;
			data->rq_flags |= RQF_USE_SCHED;
			WARN_ON_ONCE(data->flags & BLK_MQ_REQ_RESERVED);
			if (ops->limit_depth)
				ops->limit_depth(data->cmd_flags, data);
		}
	} else if (data->hctx->flags & BLK_MQ_F_TAG_QUEUE_SHARED) {
		__blk_mq_tag_busy(data->hctx);
	}
	if (data->flags & BLK_MQ_REQ_RESERVED)
		data->rq_flags |= RQF_RESV;
	if (data->nr_tags > 1) {
		struct request *rq = __blk_mq_alloc_requests_batch(data);
		if (rq) {
			blk_mq_rq_time_init(rq, alloc_time_ns);
			return rq;
		}
		// A failed batch is no failure of the allocation. The single path below may wait for a tag
		// where the flags allow it.
		data->nr_tags = 1;
	}
	unsigned int tag = blk_mq_get_tag(data);
	if (tag == (unsigned int)BLK_MQ_NO_TAG) {
		if (data->flags & BLK_MQ_REQ_NOWAIT)
			return nullptr;
		/* The context went inactive under CPU hot-unplug: let the
		 * task move off the dying CPU, then try again. */
		msleep(3);
		goto retry;
	}
	if (!(data->rq_flags & RQF_SCHED_TAGS))
		blk_mq_inc_active_requests(data->hctx);
	struct request *rq = blk_mq_rq_ctx_init(data, blk_mq_tags_from_data(data), tag);
	blk_mq_rq_time_init(rq, alloc_time_ns);
	return rq;
}

// Failures come back as an ERR_PTR, not as nullptr: the error of entering the queue, or
// -EWOULDBLOCK when no tag could be had.
struct request *blk_mq_alloc_request(struct request_queue *q, blk_opf_t opf, blk_mq_req_flags_t flags)
{
	struct request *rq = blk_mq_alloc_cached_request(q, opf, flags);
	if (!rq) {
		struct blk_mq_alloc_data data = {};
		data.q = q;
		data.flags = flags;
		data.cmd_flags = opf;
		data.nr_tags = 1;
		int ret = blk_queue_enter(q, flags);
		if (ret)
			return static_cast<struct request *>(ERR_PTR(ret));
		rq = __blk_mq_alloc_requests(&data);
		if (!rq) {
			blk_queue_exit(q);
			return static_cast<struct request *>(ERR_PTR(-EWOULDBLOCK));
		}
	}
	// blk_mq_rq_ctx_init leaves the length and sector alone, so they are cleared of the last use
	// here. The sector of -1 marks a request with no position.
	rq->__data_len = 0;
	rq->__sector = (sector_t)-1;
	rq->bio = rq->biotail = nullptr;
	return rq;
}

// Allocates on one given hardware context instead of the one of the current CPU. It takes reserved
// tags and must not wait, so a shortage gives -EWOULDBLOCK. A context that has no CPUs mapped, or
// none online, gives -EXDEV.
struct request *blk_mq_alloc_request_hctx(struct request_queue *q, blk_opf_t opf, blk_mq_req_flags_t flags,
					  unsigned int hctx_idx)
{
	if (WARN_ON_ONCE(!(flags & BLK_MQ_REQ_NOWAIT) || !(flags & BLK_MQ_REQ_RESERVED)))
		return static_cast<struct request *>(ERR_PTR(-EINVAL));
	if (hctx_idx >= q->nr_hw_queues)
		return static_cast<struct request *>(ERR_PTR(-EIO));
	int ret = blk_queue_enter(q, flags);
	if (ret)
		return static_cast<struct request *>(ERR_PTR(ret));
	struct blk_mq_alloc_data data = {};
	data.q = q;
	data.flags = flags;
	data.cmd_flags = opf;
	data.nr_tags = 1;
	u64 alloc_time_ns = blk_queue_flag_test(QUEUE_FLAG_RQ_ALLOC_TIME, q) ? blk_time_get_ns() : 0;
	data.hctx = q->hctx_table[hctx_idx];
	unsigned int cpu;
	unsigned int tag;
	struct request *rq;
	if (!blk_mq_hw_queue_mapped(data.hctx)) {
		ret = -EXDEV;
		goto out_queue_exit;
	}
	// The software queue must belong to an online CPU of this very context, which need not be the
	// CPU running here.
	cpu = cpumask_first_and(data.hctx->cpumask, cpu_online_mask);
	if (cpu >= nr_cpu_ids) {
		ret = -EXDEV;
		goto out_queue_exit;
	}
	data.ctx = blk_mq_get_ctx_on(q, cpu);
	if (q->elevator)
		data.rq_flags |= RQF_SCHED_TAGS;
	else if (data.hctx->flags & BLK_MQ_F_TAG_QUEUE_SHARED)
		__blk_mq_tag_busy(data.hctx);
	data.rq_flags |= RQF_RESV;
	// Set before the attempt, for the jump taken when no tag is free.
	ret = -EWOULDBLOCK;
	tag = blk_mq_get_tag(&data);
	if (tag == (unsigned int)BLK_MQ_NO_TAG)
		goto out_queue_exit;
	if (!(data.rq_flags & RQF_SCHED_TAGS))
		blk_mq_inc_active_requests(data.hctx);
	rq = blk_mq_rq_ctx_init(&data, blk_mq_tags_from_data(&data), tag);
	blk_mq_rq_time_init(rq, alloc_time_ns);
	rq->__data_len = 0;
	rq->__sector = (sector_t)-1;
	rq->bio = rq->biotail = nullptr;
	return rq;

out_queue_exit:
	blk_queue_exit(q);
	return static_cast<struct request *>(ERR_PTR(ret));
}

void blk_mq_finish_request(struct request *rq)
{
	struct request_queue *q = rq->q;
	if (rq->rq_flags & RQF_ZONE_WRITE_PLUGGING)
		blk_zone_write_plug_finish_request(rq);
	if (rq->rq_flags & RQF_USE_SCHED) {
		q->elevator->type->ops.finish_request(rq);
		/* A flush data request is finished twice; report it once. */
		rq->rq_flags &= ~RQF_USE_SCHED;
	}
}

// Runs when the last reference is gone. The context and the scheduler tag are copied first,
// because a tag is the claim on a request's memory: once it is put back, the request may be handed
// out again.
void __blk_mq_free_request(struct request *rq)
{
	struct request_queue *q = rq->q;
	struct blk_mq_ctx *ctx = rq->mq_ctx;
	struct blk_mq_hw_ctx *hctx = rq->mq_hctx;
	const int sched_tag = rq->internal_tag;
	rq->mq_hctx = nullptr;
	if (rq->tag != BLK_MQ_NO_TAG) {
		blk_mq_dec_active_requests(hctx);
		blk_mq_put_tag(hctx->tags, ctx, (unsigned int)rq->tag);
	}
	if (sched_tag != BLK_MQ_NO_TAG)
		blk_mq_put_tag(hctx->sched_tags, ctx, (unsigned int)sched_tag);
	// Some request may be waiting for what was just freed. The restart comes after the tags are
	// back, so that the run can get them.
	if (test_bit(BLK_MQ_S_SCHED_RESTART, &hctx->state))
		__blk_mq_sched_restart(hctx);
	// Last, because the context and its tags are used up to here, and they need the queue.
	blk_queue_exit(q);
}

void blk_mq_free_request(struct request *rq)
{
	struct request_queue *q = rq->q;
	blk_mq_finish_request(rq);
	if (q->rq_qos && !blk_rq_is_passthrough(rq))
		__rq_qos_done(q->rq_qos, rq);
	// The state goes to idle before the reference is dropped, so a holder of another reference
	// does not take the request for one still in flight.
	WRITE_ONCE(rq->state, MQ_RQ_IDLE);
	int old = atomic_fetch_sub(1, &rq->ref);
	WARN_ON_ONCE(old <= 0);
	// If someone else still holds a reference, the tag stays taken until blk_mq_put_rq_ref drops
	// the last one.
	if (old == 1)
		__blk_mq_free_request(rq);
}

void blk_mq_put_rq_ref(struct request *rq)
{
	// A flush request is not freed by its count here; its end_io handler settles the reference and
	// says whether to free it.
	if (is_flush_rq(rq)) {
		if (rq->end_io(rq, 0) == RQ_END_IO_FREE)
			blk_mq_free_request(rq);
	} else if (atomic_dec_and_test(&rq->ref)) {
		__blk_mq_free_request(rq);
	}
}

void blk_mq_free_plug_rqs(struct blk_plug *plug)
{
	struct request *rq;
	// Each cached request holds a tag and a queue reference, so left in the plug they would hold
	// up a freeze of the queue.
	while ((rq = rq_list_pop(&plug->cached_rqs)) != nullptr)
		blk_mq_free_request(rq);
}

// Prepares a request that did not come from a tag set. Zero is a valid tag, so after clearing the
// memory both tags must be set to BLK_MQ_NO_TAG.
void blk_rq_init(struct request_queue *q, struct request *rq)
{
	memset(rq, 0, sizeof(*rq));
	INIT_LIST_HEAD(&rq->queuelist);
	rq->q = q;
	rq->__sector = (sector_t)-1;
	RB_CLEAR_NODE(&rq->rb_node);
	rq->tag = BLK_MQ_NO_TAG;
	rq->internal_tag = BLK_MQ_NO_TAG;
	rq->start_time_ns = blk_time_get_ns();
	rq->part = nullptr;
}

/* Dispatch. */

bool blk_mq_hctx_has_pending(struct blk_mq_hw_ctx *hctx)
{
	// Work can wait on the dispatch list, in the software queues or in the scheduler. A scheduler
	// without has_work counts as having some, which costs an idle run but loses nothing. The tests
	// take no locks, so the answer may be out of date at once.
	struct elevator_queue *e = hctx->queue->elevator;
	if (!list_empty_careful(&hctx->dispatch) || sbitmap_any_bit_set(&hctx->ctx_map))
		return true;
	return e && (!e->type->ops.has_work || e->type->ops.has_work(hctx));
}

// The test spares the shared map a write when the bit is already set. Both callers here hold
// ctx->lock, which keeps the bit and the list in step.
void blk_mq_hctx_mark_pending(struct blk_mq_hw_ctx *hctx, struct blk_mq_ctx *ctx)
{
	const unsigned int bit = ctx->index_hw[hctx->type];
	if (!sbitmap_test_bit(&hctx->ctx_map, bit))
		sbitmap_set_bit(&hctx->ctx_map, bit);
}

void blk_mq_flush_busy_ctxs(struct blk_mq_hw_ctx *hctx, struct list_head *list)
{
	struct sbitmap *sb = &hctx->ctx_map;
	for (unsigned int bit = 0; bit < sb->depth; bit++) {
		if (!sbitmap_test_bit(sb, bit))
			continue;
		struct blk_mq_ctx *ctx = hctx->ctxs[bit];
		// The list is emptied and the bit cleared under one hold of the lock. A request added
		// later finds the bit clear and sets it again.
		Guard<spinlock_t> g(&ctx->lock);
		list_splice_tail_init(&ctx->rq_lists[hctx->type], list);
		sbitmap_clear_bit(sb, bit);
	}
}

// Takes one request, searching from start and wrapping round: with a depth of 4 and a start at 2
// the order is 2, 3, 0, 1. A null start, or one past the map, begins at 0. Returns nullptr if no
// marked software queue has a request.
struct request *blk_mq_dequeue_from_ctx(struct blk_mq_hw_ctx *hctx, struct blk_mq_ctx *start)
{
	unsigned int off = start ? start->index_hw[hctx->type] : 0;
	struct sbitmap *sb = &hctx->ctx_map;
	if (off >= sb->depth)
		off = 0;
	for (unsigned int n = 0; n < sb->depth; n++) {
		unsigned int bit = (off + n) % sb->depth;
		if (!sbitmap_test_bit(sb, bit))
			continue;
		struct blk_mq_ctx *ctx = hctx->ctxs[bit];
		Guard<spinlock_t> g(&ctx->lock);
		struct list_head *head = &ctx->rq_lists[hctx->type];
		if (!list_empty(head)) {
			struct request *rq = list_first_entry(head, struct request, queuelist);
			list_del_init(&rq->queuelist);
			// The bit stays set while requests remain, so the next search still finds this queue.
			if (list_empty(head))
				sbitmap_clear_bit(sb, bit);
			return rq;
		}
	}
	return nullptr;
}

void blk_mq_sched_mark_restart_hctx(struct blk_mq_hw_ctx *hctx)
{
	if (test_bit(BLK_MQ_S_SCHED_RESTART, &hctx->state))
		return;
	set_bit(BLK_MQ_S_SCHED_RESTART, &hctx->state);
}

void __blk_mq_sched_restart(struct blk_mq_hw_ctx *hctx)
{
	// The bit is cleared before looking for work, while blk_mq_dispatch_rq_list adds its requests
	// before testing the bit. With a barrier on each side at least one of the two sees the other's
	// write: this run finds the requests, or the dispatcher finds the bit clear and runs the
	// context itself.
	clear_bit(BLK_MQ_S_SCHED_RESTART, &hctx->state);
	/* Pairs with the barrier after parking requests on dispatch. */
	smp_mb();
	blk_mq_run_hw_queue(hctx, true);
}

// Called by the wait queue when a tag is freed. The entry is tested under the lock because
// blk_mq_mark_tag_wait may have removed it after getting a tag. The run is asynchronous, since a
// wakeup is no place to enter the driver.
int blk_mq_dispatch_wake(struct wait_queue_entry *wait, unsigned int mode, int flags, void *key)
{
	struct blk_mq_hw_ctx *hctx = container_of(wait, struct blk_mq_hw_ctx, dispatch_wait);
	spin_lock(&hctx->dispatch_wait_lock);
	if (!list_empty(&wait->entry)) {
		list_del_init(&wait->entry);
		struct sbitmap_queue *sbq = &hctx->tags->bitmap_tags;
		atomic_dec(&sbq->ws_active);
	}
	spin_unlock(&hctx->dispatch_wait_lock);
	blk_mq_run_hw_queue(hctx, true);
	return 1;
}

// Tells a driver to start what it has accepted although no request marked last came. With nothing
// queued there is nothing to start.
void blk_mq_commit_rqs(struct blk_mq_hw_ctx *hctx, int queued, bool from_schedule)
{
	if (hctx->queue->mq_ops->commit_rqs && queued) {
		trace_block_unplug(hctx->queue, (unsigned int)queued, !from_schedule);
		hctx->queue->mq_ops->commit_rqs(hctx);
	}
}

// Sends a list of one context's requests until it is empty or one has to wait; true means that the
// list was emptied. nr_budgets tells how many requests at the front already hold a budget, and 0
// makes each get its own here. What is left goes to the dispatch list, so the caller's list is
// empty afterwards in both cases.
bool blk_mq_dispatch_rq_list(struct blk_mq_hw_ctx *hctx, struct list_head *list, unsigned int nr_budgets)
{
	enum prep_dispatch prep = PREP_DISPATCH_OK;
	struct request_queue *q = hctx->queue;
	struct request *rq;
	int queued = 0;
	blk_status_t ret = BLK_STS_OK;
	bool needs_resource = false;

	if (list_empty(list))
		return false;
	do {
		struct blk_mq_queue_data bd;
		rq = list_first_entry(list, struct request, queuelist);
		WARN_ON_ONCE(hctx != rq->mq_hctx);
		prep = blk_mq_prep_dispatch_rq(rq, !nr_budgets);
		if (prep != PREP_DISPATCH_OK)
			break;
		// Taken off before queue_rq: once accepted, the request belongs to the driver and may
		// complete, and be used again, before the call returns.
		list_del_init(&rq->queuelist);
		bd.rq = rq;
		bd.last = list_empty(list);
		if (nr_budgets)
			nr_budgets--;
		ret = q->mq_ops->queue_rq(hctx, &bd);
		switch (ret) {
		case BLK_STS_OK:
			queued++;
			break;
		case BLK_STS_RESOURCE:
			needs_resource = true;
			[[fallthrough]];
		case BLK_STS_DEV_RESOURCE:
			// Back at the front, so the order is kept when the list moves to the dispatch list.
			list_add(&rq->queuelist, list);
			__blk_mq_requeue_request(rq);
			goto out;
		default:
			// Any other status is final for this request alone. It is ended with that error and
			// the loop goes on with the next.
			blk_mq_end_request(rq, ret);
		}
	} while (!list_empty(list));
out:
	/* The driver may have been told more would follow. */
	if (!list_empty(list) || ret != BLK_STS_OK)
		blk_mq_commit_rqs(hctx, queued, false);
	if (list_empty(list)) {
		blk_mq_update_dispatch_busy(hctx, false);
		return true;
	}
	{
		bool no_tag = prep == PREP_DISPATCH_NO_TAG &&
			      (hctx->flags & (BLK_MQ_F_TAG_QUEUE_SHARED | BLK_MQ_F_TAG_HCTX_SHARED));
		bool no_budget_avail = prep == PREP_DISPATCH_NO_BUDGET;
		// Some budgets taken by the caller were not used. With 5 of them and the third request
		// refused, 2 are left over, and keeping them could starve other contexts.
		if (nr_budgets)
			blk_mq_release_budgets(q, list);
		{
			Guard<spinlock_t> g(&hctx->lock);
			list_splice_tail_init(list, &hctx->dispatch);
		}
		/* Pairs with the barrier of __blk_mq_sched_restart. */
		smp_mb();
		needs_resource |= no_budget_avail;
		// With the restart bit clear no completion will run this context, so it is run now. The
		// same holds if the tag wait has already fired, perhaps before the requests were on the
		// dispatch list. With the bit set a completion will run it, and a lack of driver resources
		// or budget adds the delayed run in case none comes.
		if (!test_bit(BLK_MQ_S_SCHED_RESTART, &hctx->state) ||
		    (no_tag && list_empty_careful(&hctx->dispatch_wait.entry)))
			blk_mq_run_hw_queue(hctx, true);
		else if (needs_resource)
			blk_mq_delay_run_hw_queue(hctx, BLK_MQ_RESOURCE_DELAY);
		blk_mq_update_dispatch_busy(hctx, true);
		return false;
	}
}

// One pass over a context's work. Requests refused earlier go first, and while any of them has to
// wait nothing new is taken, so new ones cannot overtake them. Then the scheduler, or else the
// software queues, are served.
int __blk_mq_sched_dispatch_requests(struct blk_mq_hw_ctx *hctx)
{
	bool need_dispatch = false;
	LIST_HEAD(rq_list);
	if (!list_empty_careful(&hctx->dispatch)) {
		Guard<spinlock_t> g(&hctx->lock);
		// The whole list moves to a local one, so that the driver is called without hctx->lock.
		if (!list_empty(&hctx->dispatch))
			list_splice_init(&hctx->dispatch, &rq_list);
	}
	if (!list_empty(&rq_list)) {
		// Set before sending, so that a completion during the dispatch already leads to another
		// run.
		blk_mq_sched_mark_restart_hctx(hctx);
		if (!blk_mq_dispatch_rq_list(hctx, &rq_list, 0))
			return 0;
		need_dispatch = true;
	} else {
		// After leftovers, or with recent refusals, requests are taken one by one. Emptying the
		// software queues at once would just move them to the dispatch list, where they can no
		// longer be merged.
		need_dispatch = hctx->dispatch_busy != 0;
	}
	if (hctx->queue->elevator)
		return blk_mq_do_dispatch_sched(hctx);
	if (need_dispatch)
		return blk_mq_do_dispatch_ctx(hctx);
	// The context keeps up, so all waiting requests go in one list and the driver sees a long run
	// before the last one. They hold no budgets, hence the 0.
	blk_mq_flush_busy_ctxs(hctx, &rq_list);
	blk_mq_dispatch_rq_list(hctx, &rq_list, 0);
	return 0;
}

void blk_mq_sched_dispatch_requests(struct blk_mq_hw_ctx *hctx)
{
	struct request_queue *q = hctx->queue;
	// The requests stay where they are. Starting a stopped context runs it again, so nothing is
	// lost by returning.
	if (unlikely(blk_mq_hctx_stopped(hctx) || blk_queue_quiesced(q)))
		return;
	/* Requests refilled on dispatch are not starved: a second pass,
	 * then a run of its own. */
	if (__blk_mq_sched_dispatch_requests(hctx) == -EAGAIN) {
		if (__blk_mq_sched_dispatch_requests(hctx) == -EAGAIN)
			blk_mq_run_hw_queue(hctx, true);
	}
}

void blk_mq_run_hw_queue(struct blk_mq_hw_ctx *hctx, bool async)
{
	bool need_run;
	WARN_ON_ONCE(!async && in_interrupt());
	{
		blk_dispatch_section ds(hctx->queue);
		need_run = !blk_queue_quiesced(hctx->queue) && blk_mq_hctx_has_pending(hctx);
	}
	if (!need_run) {
		/* Orders the test against unquiescing, which clears the flag
		 * under the same lock and then runs the queues. */
		Guard<spinlock_t, IrqSave> g(&hctx->queue->queue_lock);
		need_run = !blk_queue_quiesced(hctx->queue) && blk_mq_hctx_has_pending(hctx);
		if (!need_run)
			return;
	}
	// A direct run is allowed on the context's own CPUs. From elsewhere, or when asked to be
	// asynchronous, the work is handed to kblockd.
	if (async || !cpumask_test_cpu(raw_smp_processor_id(), hctx->cpumask)) {
		blk_mq_delay_run_hw_queue(hctx, 0);
		return;
	}
	blk_dispatch_section ds(hctx->queue);
	blk_mq_sched_dispatch_requests(hctx);
}

void blk_mq_delay_run_hw_queue(struct blk_mq_hw_ctx *hctx, unsigned long msecs)
{
	if (unlikely(blk_mq_hctx_stopped(hctx)))
		return;
	int cpu = blk_mq_hctx_next_cpu(hctx);
	// Changes the time of work that is already pending, so a run with no delay overtakes one set
	// for 3 ms.
	kblockd_mod_delayed_work_on(cpu, &hctx->run_work, msecs_to_jiffies((unsigned int)msecs));
}

void blk_mq_run_hw_queues(struct request_queue *q, bool async)
{
	struct blk_mq_hw_ctx *hctx;
	unsigned int i;
	queue_for_each_hw_ctx(q, hctx, i) {
		if (blk_mq_hctx_stopped(hctx))
			continue;
		blk_mq_run_hw_queue(hctx, async);
	}
}

void blk_mq_delay_run_hw_queues(struct request_queue *q, unsigned long msecs)
{
	struct blk_mq_hw_ctx *hctx;
	unsigned int i;
	queue_for_each_hw_ctx(q, hctx, i) {
		if (blk_mq_hctx_stopped(hctx))
			continue;
		// Pending work is left alone. Setting it again would push a run that is due at once back
		// by msecs.
		if (delayed_work_pending(&hctx->run_work))
			continue;
		blk_mq_delay_run_hw_queue(hctx, msecs);
	}
}

void blk_mq_run_work_fn(struct work_struct *work)
{
	struct blk_mq_hw_ctx *hctx = container_of(work, struct blk_mq_hw_ctx, run_work.work);
	blk_dispatch_section ds(hctx->queue);
	blk_mq_sched_dispatch_requests(hctx);
}

// The cancel does not wait for a run already in progress, and such a run may still send requests.
// The bit holds back runs that begin later.
void blk_mq_stop_hw_queue(struct blk_mq_hw_ctx *hctx)
{
	cancel_delayed_work(&hctx->run_work);
	set_bit(BLK_MQ_S_STOPPED, &hctx->state);
}

void blk_mq_stop_hw_queues(struct request_queue *q)
{
	struct blk_mq_hw_ctx *hctx;
	unsigned int i;
	queue_for_each_hw_ctx(q, hctx, i)
		blk_mq_stop_hw_queue(hctx);
}

void blk_mq_start_hw_queue(struct blk_mq_hw_ctx *hctx)
{
	clear_bit(BLK_MQ_S_STOPPED, &hctx->state);
	// A driver that may sleep in queue_rq is run from the work, as the caller may not be allowed
	// to sleep.
	blk_mq_run_hw_queue(hctx, hctx->flags & BLK_MQ_F_BLOCKING);
}

void blk_mq_start_hw_queues(struct request_queue *q)
{
	struct blk_mq_hw_ctx *hctx;
	unsigned int i;
	queue_for_each_hw_ctx(q, hctx, i)
		blk_mq_start_hw_queue(hctx);
}

void blk_mq_start_stopped_hw_queue(struct blk_mq_hw_ctx *hctx, bool async)
{
	if (!blk_mq_hctx_stopped(hctx))
		return;
	clear_bit(BLK_MQ_S_STOPPED, &hctx->state);
	// The cleared bit must be visible before the run looks for work. Otherwise a request added
	// meanwhile by someone who still saw the context stopped could be missed by both.
	smp_mb();
	blk_mq_run_hw_queue(hctx, async);
}

void blk_mq_start_stopped_hw_queues(struct request_queue *q, bool async)
{
	struct blk_mq_hw_ctx *hctx;
	unsigned int i;
	queue_for_each_hw_ctx(q, hctx, i)
		blk_mq_start_stopped_hw_queue(hctx, async || (hctx->flags & BLK_MQ_F_BLOCKING));
}

/* Completion. */

bool blk_mq_complete_request_remote(struct request *rq)
{
	// True means that the IPI or the softirq will call the driver's complete; false leaves that
	// call to the caller. The state is set first, before another CPU can pick up the request.
	WRITE_ONCE(rq->state, MQ_RQ_COMPLETE);
	/* One software queue on this CPU, or a polled request: here. */
	if ((rq->mq_hctx->nr_ctx == 1 && rq->mq_ctx->cpu == (unsigned int)raw_smp_processor_id()) || (rq->cmd_flags & REQ_POLLED))
		return false;
	if (blk_mq_complete_need_ipi(rq)) {
		blk_mq_complete_send_ipi(rq);
		return true;
	}
	// A single hardware queue takes the completions of all CPUs, so the work is moved out of the
	// interrupt into the softirq.
	if (rq->q->nr_hw_queues == 1) {
		blk_mq_raise_softirq(rq);
		return true;
	}
	return false;
}

void blk_mq_complete_request(struct request *rq)
{
	if (!blk_mq_complete_request_remote(rq))
		rq->q->mq_ops->complete(rq);
}

// Ends a request whose bios have been dealt with. An end_io handler decides by its return value
// whether the request is freed here or stays with its owner, so after RQ_END_IO_NONE it must not
// be touched.
void __blk_mq_end_request(struct request *rq, blk_status_t error)
{
	if (blk_mq_need_time_stamp(rq))
		__blk_mq_end_request_acct(rq, blk_time_get_ns());
	blk_mq_finish_request(rq);
	if (rq->end_io) {
		if (rq->q->rq_qos && !blk_rq_is_passthrough(rq))
			__rq_qos_done(rq->q->rq_qos, rq);
		if (rq->end_io(rq, error) == RQ_END_IO_FREE)
			blk_mq_free_request(rq);
	} else {
		blk_mq_free_request(rq);
	}
}

void blk_mq_end_request(struct request *rq, blk_status_t error)
{
	// All remaining bytes are reported, so bytes left over mean that the length and the bios
	// disagree.
	if (blk_update_request(rq, error, blk_rq_bytes(rq)))
		BUG();
	__blk_mq_end_request(rq, error);
}

// Ends many successful requests and returns their tags together, up to 32 of one context at a
// time. With 40 requests on one context the 33rd triggers a flush of 32, and the last 8 follow
// after the loop. Just driver tags are put back, so requests with scheduler tags must not be in
// the batch.
void blk_mq_end_request_batch(struct io_comp_batch *iob)
{
	int tags[32];
	int nr_tags = 0;
	struct blk_mq_hw_ctx *cur_hctx = nullptr;
	u64 now = iob->need_ts ? blk_time_get_ns() : 0;
	struct request *rq;
	while ((rq = rq_list_pop(&iob->req_list)) != nullptr) {
		if (rq->bio)
			__builtin_prefetch(rq->bio);
		if (rq->rq_next)
			__builtin_prefetch(rq->rq_next);
		blk_complete_request(rq);
		if (iob->need_ts && blk_mq_need_time_stamp(rq))
			__blk_mq_end_request_acct(rq, now);
		blk_mq_finish_request(rq);
		if (rq->q->rq_qos && !blk_rq_is_passthrough(rq))
			__rq_qos_done(rq->q->rq_qos, rq);
		// The handler kept the request, so its tag and queue reference must stay with it.
		if (rq->end_io && rq->end_io(rq, 0) == RQ_END_IO_NONE)
			continue;
		WRITE_ONCE(rq->state, MQ_RQ_IDLE);
		int old = atomic_fetch_sub(1, &rq->ref);
		WARN_ON_ONCE(old <= 0);
		// Another holder remains and will free the request, tag included, when it drops its
		// reference.
		if (old != 1)
			continue;
		// A tag belongs to the tag set of its context, so one array cannot mix two contexts.
		if (nr_tags == 32 || cur_hctx != rq->mq_hctx) {
			if (cur_hctx)
				blk_mq_flush_tag_batch(cur_hctx, tags, nr_tags);
			nr_tags = 0;
			cur_hctx = rq->mq_hctx;
		}
		tags[nr_tags++] = rq->tag;
	}
	if (nr_tags)
		blk_mq_flush_tag_batch(cur_hctx, tags, nr_tags);
}

void blk_account_io_start(struct request *req)
{
	if (!(req->rq_flags & RQF_IO_STAT) || blk_rq_is_passthrough(req))
		return;
	trace_block_io_start(req);
	// The request is charged to its bio's device, which may be a partition. With no bio the whole
	// disk stands in. The later accounting steps skip requests whose part is null.
	if (req->bio)
		req->part = req->bio->bi_bdev;
	else
		req->part = req->q->disk->part0;
	if (!req->part || !req->part->bd_stats)
		return;
	preempt_disable();
	update_io_ticks(req->part, jiffies, false);
	// The completion may lower the count on another CPU, so a single CPU's value says little and
	// just the sum counts.
	this_cpu_ptr(req->part->bd_stats)->in_flight[op_is_write(req->cmd_flags)]++;
	preempt_enable();
}

void blk_account_io_completion(struct request *req, unsigned int bytes)
{
	if (req->part && (req->rq_flags & RQF_IO_STAT) && !blk_rq_is_passthrough(req) && req->part->bd_stats) {
		const int sgrp = op_stat_group(req->cmd_flags);
		preempt_disable();
		// A partition's I/O is counted on the partition and then on the whole disk, where the loop
		// ends. Sectors are 512 bytes, so 4096 bytes add 8.
		for (struct block_device *b = req->part;; b = b->bd_disk->part0) {
			this_cpu_ptr(b->bd_stats)->sectors[sgrp] += bytes >> 9;
			if (!bdev_is_partition(b))
				break;
		}
		preempt_enable();
	}
}

void blk_account_io_done(struct request *req, u64 now)
{
	// The comparison demands RQF_IO_STAT set and RQF_FLUSH_SEQ clear, so a step of a flush
	// sequence is not counted as an I/O of its own.
	if ((req->rq_flags & (RQF_IO_STAT | RQF_FLUSH_SEQ)) == RQF_IO_STAT && req->part && !blk_rq_is_passthrough(req) &&
	    req->part->bd_stats) {
		const int sgrp = op_stat_group(req->cmd_flags);
		trace_block_io_done(req);
		preempt_disable();
		update_io_ticks(req->part, jiffies, true);
		for (struct block_device *b = req->part;; b = b->bd_disk->part0) {
			struct disk_stats *st = this_cpu_ptr(b->bd_stats);
			st->ios[sgrp]++;
			st->nsecs[sgrp] += now - req->start_time_ns;
			if (!bdev_is_partition(b))
				break;
		}
		this_cpu_ptr(req->part->bd_stats)->in_flight[op_is_write(req->cmd_flags)]--;
		preempt_enable();
	}
}

// Called for a request that holds its driver tag, which is used as an index below. From here on
// the request can time out.
void blk_mq_start_request(struct request *rq)
{
	struct request_queue *q = rq->q;
	trace_block_rq_issue(rq);
	if (blk_queue_flag_test(QUEUE_FLAG_STATS, q) && !blk_rq_is_passthrough(rq)) {
		rq->io_start_time_ns = blk_time_get_ns();
		// The field has 16 bits, so the size is capped: 70000 sectors are stored as 65535 instead
		// of wrapping to 4464.
		rq->stats_sectors = (u16)(blk_rq_sectors(rq) > 0xffff ? 0xffff : blk_rq_sectors(rq));
		rq->rq_flags |= RQF_STATS;
		if (q->rq_qos)
			__rq_qos_issue(q->rq_qos, rq);
	}
	WARN_ON_ONCE(blk_mq_rq_state(rq) != MQ_RQ_IDLE);
	// The timer is set before the state becomes in flight, so whoever sees that state also finds
	// the deadline of this issue.
	blk_add_timer(rq);
	WRITE_ONCE(rq->state, MQ_RQ_IN_FLIGHT);
	// Lets a driver tag be turned back into its request. Under a scheduler the pairing changes
	// with each issue, so it is written each time.
	rq->mq_hctx->tags->rqs[rq->tag] = rq;
	// The cookie is the number of the hardware queue, which blk_mq_poll uses as its index into
	// hctx_table.
	if (rq->bio && (rq->bio->bi_opf & REQ_POLLED))
		WRITE_ONCE(rq->bio->bi_cookie, rq->mq_hctx->queue_num);
}

// Completes nr_bytes from the front and returns true if part of the request remains. With bios of
// 4096 and 8192 bytes and 8192 done, the first is ended and the second advanced by 4096. The
// request keeps 12288 - 8192 = 4096 bytes and its sector moves on by 16.
bool blk_update_request(struct request *req, blk_status_t error, unsigned int nr_bytes)
{
	bool is_flush = (req->rq_flags & RQF_FLUSH_SEQ) != 0;
	bool quiet = (req->rq_flags & RQF_QUIET) != 0;
	unsigned int total_bytes = 0;
	trace_block_rq_complete(req, error, nr_bytes);
	if (!req->bio)
		return false;
	/* A step of a flush sequence reports nothing: the sequence ends the
	 * request again with the same status once it has been restored, and
	 * that end reports the error once, with the request's own sector. */
	if (unlikely(error && !is_flush && !blk_rq_is_passthrough(req) && !quiet &&
		     !(req->q->disk && test_bit(GD_DEAD, &req->q->disk->state)))) {
		blk_print_req_error(req, error);
		trace_block_rq_error(req, error, nr_bytes);
	}
	blk_account_io_completion(req, nr_bytes);
	while (req->bio) {
		struct bio *bio = req->bio;
		unsigned int bio_bytes = bio->bi_iter.bi_size < nr_bytes ? bio->bi_iter.bi_size : nr_bytes;
		if (unlikely(error))
			bio->bi_status = error;
		// The request moves on before the bio is ended, since the bio may be gone afterwards. A
		// bio done in part stays at the front.
		if (bio_bytes == bio->bi_iter.bi_size) {
			req->bio = bio->bi_next;
		} else if (bio_op(bio) == REQ_OP_ZONE_APPEND || bio_flagged(bio, BIO_EMULATES_ZONE_APPEND)) {
			/* A zone append cannot complete in part. */
			if (!error)
				bio->bi_status = BLK_STS_IOERR;
		}
		bio_clear_flag(bio, BIO_TRACE_COMPLETION);
		if (unlikely(quiet))
			bio_set_flag(bio, BIO_QUIET);
		/* A bio done whole keeps its start sector, which a flush
		 * sequence restores its request from. */
		if (bio_bytes == bio->bi_iter.bi_size)
			bio->bi_iter.bi_size = 0;
		else
			__bio_advance(bio, bio_bytes);
		if (!bio->bi_iter.bi_size) {
			if (req_op(req) == REQ_OP_ZONE_APPEND || bio_flagged(bio, BIO_EMULATES_ZONE_APPEND))
				bio->bi_iter.bi_sector = req->__sector;
			// Within a flush sequence the bio is still needed and its owner is told later, when
			// the sequence ends.
			if (!is_flush)
				bio_endio(bio);
		}
		total_bytes += bio_bytes;
		nr_bytes -= bio_bytes;
		if (!nr_bytes)
			break;
	}
	if (!req->bio) {
		req->__data_len = 0;
		return false;
	}
	req->__data_len -= total_bytes;
	if (!blk_rq_is_passthrough(req))
		req->__sector += total_bytes >> 9;
	// The request was merged from bios with different failfast flags. It follows those of its
	// front bio, which has just changed.
	if (req->rq_flags & RQF_MIXED_MERGE) {
		req->cmd_flags &= ~(REQ_FAILFAST_DEV | REQ_FAILFAST_TRANSPORT | REQ_FAILFAST_DRIVER);
		req->cmd_flags |= req->bio->bi_opf & (REQ_FAILFAST_DEV | REQ_FAILFAST_TRANSPORT | REQ_FAILFAST_DRIVER);
	}
	if (!(req->rq_flags & RQF_SPECIAL_PAYLOAD)) {
		// A request shorter than its first segment contradicts itself. It is reported and
		// lengthened to that segment.
		if (blk_rq_bytes(req) < blk_rq_cur_bytes(req)) {
			blk_dump_rq_flags(req, "request botched");
			req->__data_len = blk_rq_cur_bytes(req);
		}
		// Finished segments must not be counted for the next issue. A special payload lies in
		// special_vec and not in the bios, so it is left out.
		req->nr_phys_segments = (u16)blk_recalc_rq_segments(req);
	}
	return true;
}

unsigned int blk_mq_in_flight(struct request_queue *q, struct block_device *part)
{
	unsigned int inflight[2] = {};
	blk_mq_in_flight_rw(q, part, inflight);
	return inflight[0] + inflight[1];
}

void blk_mq_in_flight_rw(struct request_queue *q, struct block_device *part, unsigned int inflight[2])
{
	struct mq_inflight {
		struct block_device *part;
		unsigned int inflight[2];
	} mi = {part, {0, 0}};
	blk_mq_queue_tag_busy_iter(
		q,
		[](struct request *rq, void *priv) {
			auto *m = static_cast<struct mq_inflight *>(priv);
			// Partition number 0 stands for the whole disk and matches requests of all its
			// partitions. Index 0 of the result counts reads and index 1 writes.
			if (rq->part && (rq->rq_flags & RQF_IO_STAT) && !blk_rq_is_passthrough(rq) &&
			    blk_mq_rq_state(rq) == MQ_RQ_IN_FLIGHT && (!bdev_partno(m->part) || rq->part == m->part))
				m->inflight[op_is_write(rq->cmd_flags)]++;
			return true;
		},
		&mi);
	inflight[0] = mi.inflight[0];
	inflight[1] = mi.inflight[1];
}

bool blk_mq_queue_inflight(struct request_queue *q)
{
	bool busy = false;
	blk_mq_queue_tag_busy_iter(
		q,
		[](struct request *rq, void *priv) {
			// A data request of a flush sequence that has completed while the queue is quiesced
			// does not count as in flight. The first request that counts ends the walk, as one is
			// enough.
			if (blk_mq_request_started(rq) &&
			    !((rq->rq_flags & RQF_FLUSH_SEQ) && !is_flush_rq(rq) && blk_queue_quiesced(rq->q) &&
			      blk_mq_rq_state(rq) == MQ_RQ_COMPLETE)) {
				*static_cast<bool *>(priv) = true;
				return false;
			}
			return true;
		},
		&busy);
	return busy;
}

// Polls until completions are found, the task is woken or the CPU is wanted. A caller that waits
// has set a sleeping state; its wakeup makes it running, which ends the loop with 1. A caller
// already running therefore polls once and also gets 1 if nothing was found.
int blk_hctx_poll(struct request_queue *q, struct blk_mq_hw_ctx *hctx, struct io_comp_batch *iob, unsigned int flags)
{
	unsigned int state = READ_ONCE(current->__state);
	int ret;
	do {
		ret = q->mq_ops->poll(hctx, iob);
		if (ret > 0) {
			__set_current_state(TASK_RUNNING);
			return ret;
		}
		if (signal_pending_state(state, current))
			__set_current_state(TASK_RUNNING);
		if (task_is_running(current))
			return 1;
		// An error of the driver or bit 0 of flags ends the polling after one pass.
		if (ret < 0 || (flags & 1))
			break;
		cpu_relax();
	} while (!need_resched());
	__set_current_state(TASK_RUNNING);
	return 0;
}

int blk_mq_poll(struct request_queue *q, blk_qc_t cookie, struct io_comp_batch *iob, unsigned int flags)
{
	if (!(q->limits.features & QUEUE_FEAT_POLL) || !q->tag_set->map[HCTX_TYPE_POLL].nr_queues)
		return 0;
	if (cookie >= q->nr_hw_queues || !q->mq_ops->poll)
		return 0;
	return blk_hctx_poll(q, q->hctx_table[cookie], iob, flags);
}

bool blk_rq_is_poll(struct request *rq)
{
	return rq->mq_hctx && rq->mq_hctx->type == HCTX_TYPE_POLL;
}

int blk_rq_poll(struct request *rq, struct io_comp_batch *iob, unsigned int poll_flags)
{
	struct request_queue *q = rq->q;
	if (!blk_rq_is_poll(rq))
		return 0;
	// The caller may not own a reference to the queue, and a count already at zero must not be
	// raised again. In that case there is nothing to poll.
	if (!percpu_ref_tryget(&q->q_usage_counter))
		return 0;
	int ret = blk_hctx_poll(q, rq->mq_hctx, iob, poll_flags);
	blk_queue_exit(q);
	return ret;
}

// Appends the request's whole bio chain to the list in one step. The request is left with no bios
// and no length, so it can be ended without completing what was taken.
void blk_steal_bios(struct bio_list *list, struct request *rq)
{
	if (rq->bio) {
		if (list->tail)
			list->tail->bi_next = rq->bio;
		else
			list->head = rq->bio;
		list->tail = rq->biotail;
		rq->bio = nullptr;
		rq->biotail = nullptr;
	}
	rq->__data_len = 0;
}

void blk_rq_unprep_clone(struct request *rq)
{
	struct bio *bio;
	while ((bio = rq->bio) != nullptr) {
		rq->bio = bio->bi_next;
		bio_put(bio);
	}
}

// Gives rq its own clones of the source's bios, in the same order. Either all are cloned or those
// already made are released again, and the result is -ENOMEM even if the constructor failed with
// another code.
int blk_rq_prep_clone(struct request *rq, struct request *rq_src, struct bio_set *bs, gfp_t gfp_mask,
		      int (*bio_ctr)(struct bio *, struct bio *, void *), void *data)
{
	if (!bs)
		bs = &fs_bio_set;
	for (struct bio *bio_src = rq_src->bio; bio_src; bio_src = bio_src->bi_next) {
		struct bio *bio = bio_alloc_clone(rq->q->disk->part0, bio_src, gfp_mask, bs);
		if (!bio)
			goto free_and_out;
		if (bio_ctr && bio_ctr(bio, bio_src, data)) {
			// This clone is not linked to the request yet, so the cleanup below would not find it.
			bio_put(bio);
			goto free_and_out;
		}
		if (rq->bio) {
			rq->biotail->bi_next = bio;
			rq->biotail = bio;
		} else {
			rq->bio = rq->biotail = bio;
		}
		bio = nullptr;
	}
	rq->__sector = blk_rq_pos(rq_src);
	rq->__data_len = blk_rq_bytes(rq_src);
	if (rq_src->rq_flags & RQF_SPECIAL_PAYLOAD) {
		rq->rq_flags |= RQF_SPECIAL_PAYLOAD;
		rq->special_vec = rq_src->special_vec;
	}
	rq->nr_phys_segments = rq_src->nr_phys_segments;
	rq->nr_integrity_segments = rq_src->nr_integrity_segments;
	return 0;

free_and_out:
	blk_rq_unprep_clone(rq);
	return -ENOMEM;
}

int blk_softirq_cpu_dead(unsigned int cpu)
{
	// The dead CPU will not run its softirq any more, so its waiting completions are finished on
	// this one.
	blk_complete_request_list(llist_del_all(&per_cpu(blk_cpu_done, cpu)));
	return 0;
}

/* Synchronous passthrough execution. */

struct blk_rq_wait {
	// Lives on the stack of the waiting blk_execute_rq and is reached through end_io_data.
	struct completion done;
	blk_status_t ret;
};

static enum rq_end_io_ret blk_end_sync_rq(struct request *rq, blk_status_t ret)
{
	struct blk_rq_wait *wait = static_cast<struct blk_rq_wait *>(rq->end_io_data);
	// The status is stored before the completion is signalled, because the waiter may return at
	// once and its stack frame with it. RQ_END_IO_NONE leaves the request to the waiter, who can
	// still read it.
	wait->ret = ret;
	complete(&wait->done);
	return RQ_END_IO_NONE;
}

// Sends a passthrough request and sleeps until it is done, so interrupts must be on. The caller
// still owns the request afterwards and has to free it.
blk_status_t blk_execute_rq(struct request *rq, bool at_head)
{
	struct blk_mq_hw_ctx *hctx = rq->mq_hctx;
	struct blk_rq_wait wait = {};
	init_completion(&wait.done);
	WARN_ON(irqs_disabled());
	WARN_ON(!blk_rq_is_passthrough(rq));
	rq->end_io_data = &wait;
	rq->end_io = blk_end_sync_rq;
	blk_account_io_start(rq);
	blk_mq_insert_request(rq, at_head ? BLK_MQ_INSERT_AT_HEAD : 0);
	blk_mq_run_hw_queue(hctx, false);
	// A polled completion is not announced by an interrupt, so the waiter has to look for it.
	if (blk_rq_is_poll(rq)) {
		while (!completion_done(&wait.done)) {
			blk_hctx_poll(rq->q, hctx, nullptr, 0);
			cond_resched();
		}
	} else {
		blk_wait_io(&wait.done);
	}
	return wait.ret;
}

void blk_execute_rq_nowait(struct request *rq, bool at_head)
{
	// Read before the request is inserted, since it may complete and be freed before the run
	// below.
	struct blk_mq_hw_ctx *hctx = rq->mq_hctx;
	WARN_ON_ONCE(irqs_disabled());
	WARN_ON_ONCE(!blk_rq_is_passthrough(rq));
	blk_account_io_start(rq);
	if (current->plug && !at_head) {
		blk_add_rq_to_plug(current->plug, rq);
		return;
	}
	blk_mq_insert_request(rq, BLK_MQ_INSERT_AT_HEAD);
	blk_mq_run_hw_queue(hctx, hctx->flags & BLK_MQ_F_BLOCKING);
}

/* Plugging, insertion and direct issue. */

void blk_add_rq_to_plug(struct blk_plug *plug, struct request *rq)
{
	struct request *last = rq_list_peek(&plug->mq_list);
	if (!plug->rq_count) {
		trace_block_plug(rq->q);
	} else {
		// A plug that spans several queues may grow twice as long, as its requests are shared out
		// among them at the flush.
		unsigned int limit = plug->multiple_queues ? BLK_MAX_REQUEST_COUNT * 2 : BLK_MAX_REQUEST_COUNT;
		if (plug->rq_count >= limit ||
		    (!blk_queue_nomerges(rq->q) && last && blk_rq_bytes(last) >= BLK_PLUG_FLUSH_SIZE)) {
			blk_mq_flush_plug_list(plug, false);
			last = nullptr;
			trace_block_plug(rq->q);
		}
	}
	if (!plug->multiple_queues && last && last->q != rq->q)
		plug->multiple_queues = true;
	// Requests with scheduler tags have no driver tag and must go through insertion. The mark
	// closes the direct path in blk_mq_flush_plug_list for the whole plug.
	if (!plug->has_elevator && (rq->rq_flags & RQF_SCHED_TAGS))
		plug->has_elevator = true;
	rq_list_add_tail(&plug->mq_list, rq);
	plug->rq_count++;
}

void blk_mq_flush_plug_list(struct blk_plug *plug, bool from_schedule)
{
	/* queue_rq may sleep and come back here through the scheduler;
	 * that call finds nothing to do. */
	unsigned short depth = plug->rq_count;
	if (!depth)
		return;
	plug->rq_count = 0;
	// The direct path needs a single queue, no scheduler requests, and a caller who is not about
	// to sleep.
	if (!plug->multiple_queues && !plug->has_elevator && !from_schedule) {
		struct request_queue *q = rq_list_peek(&plug->mq_list)->q;
		trace_block_unplug(q, depth, true);
		// The driver takes what it can from the list and leaves the rest, which is then tried one
		// by one and at last inserted.
		if (q->mq_ops->queue_rqs) {
			blk_dispatch_section ds(q);
			if (!blk_queue_quiesced(q))
				q->mq_ops->queue_rqs(&plug->mq_list);
		}
		if (rq_list_empty(&plug->mq_list))
			return;
		{
			blk_dispatch_section ds(q);
			blk_mq_plug_issue_direct(plug);
		}
		if (rq_list_empty(&plug->mq_list))
			return;
	}
	do {
		blk_mq_dispatch_plug_list(plug, from_schedule);
	} while (!rq_list_empty(&plug->mq_list));
}

// Puts a request where a later run will find it, but does not start that run; the callers do.
// After insertion another CPU may send and complete the request at any time.
void blk_mq_insert_request(struct request *rq, blk_insert_t flags)
{
	struct blk_mq_ctx *ctx = rq->mq_ctx;
	struct blk_mq_hw_ctx *hctx = rq->mq_hctx;
	trace_block_rq_insert(rq);
	if (blk_rq_is_passthrough(rq)) {
		Guard<spinlock_t> g(&hctx->lock);
		if (flags & BLK_MQ_INSERT_AT_HEAD)
			list_add(&rq->queuelist, &hctx->dispatch);
		else
			list_add_tail(&rq->queuelist, &hctx->dispatch);
	} else if (req_op(rq) == REQ_OP_FLUSH) {
		/* At most one flush per context is in flight; first in line
		 * lets more flushes merge behind the restart. */
		Guard<spinlock_t> g(&hctx->lock);
		list_add(&rq->queuelist, &hctx->dispatch);
	} else if (rq->q->elevator) {
		LIST_HEAD(list);
		// The scheduler may hold a request for long, and a driver tag held meanwhile would be lost
		// to the others.
		WARN_ON_ONCE(rq->tag != BLK_MQ_NO_TAG);
		list_add(&rq->queuelist, &list);
		rq->q->elevator->type->ops.insert_requests(hctx, &list, flags);
	} else {
		Guard<spinlock_t> g(&ctx->lock);
		if (flags & BLK_MQ_INSERT_AT_HEAD)
			list_add(&rq->queuelist, &ctx->rq_lists[hctx->type]);
		else
			list_add_tail(&rq->queuelist, &ctx->rq_lists[hctx->type]);
		blk_mq_hctx_mark_pending(hctx, ctx);
	}
}

static blk_status_t __blk_mq_issue_directly(struct blk_mq_hw_ctx *hctx, struct request *rq, bool last)
{
	struct blk_mq_queue_data bd = {rq, last};
	blk_status_t ret = rq->q->mq_ops->queue_rq(hctx, &bd);
	switch (ret) {
	case BLK_STS_OK:
		blk_mq_update_dispatch_busy(hctx, false);
		break;
	case BLK_STS_RESOURCE:
	case BLK_STS_DEV_RESOURCE:
		blk_mq_update_dispatch_busy(hctx, true);
		// Undoes the start of the request but puts it on no list, so the caller must place it or
		// it is lost.
		__blk_mq_requeue_request(rq);
		break;
	default:
		blk_mq_update_dispatch_busy(hctx, false);
		break;
	}
	return ret;
}

// BLK_STS_OK also covers a request that was just inserted because the context is stopped or
// quiesced; either way the caller is done with it. After BLK_STS_RESOURCE the caller still has it
// and must park it.
blk_status_t blk_mq_request_issue_directly(struct request *rq, bool last)
{
	struct blk_mq_hw_ctx *hctx = rq->mq_hctx;
	if (blk_mq_hctx_stopped(hctx) || blk_queue_quiesced(rq->q)) {
		blk_mq_insert_request(rq, 0);
		blk_mq_run_hw_queue(hctx, false);
		return BLK_STS_OK;
	}
	if (!blk_mq_get_budget_and_tag(rq))
		return BLK_STS_RESOURCE;
	return __blk_mq_issue_directly(hctx, rq, last);
}

void blk_mq_try_issue_directly(struct blk_mq_hw_ctx *hctx, struct request *rq)
{
	if (blk_mq_hctx_stopped(hctx) || blk_queue_quiesced(rq->q)) {
		blk_mq_insert_request(rq, 0);
		blk_mq_run_hw_queue(hctx, false);
		return;
	}
	// A request the scheduler should see, or one without budget or tag, was not shown to the
	// driver and takes the normal insertion. A refusal by the driver below goes to the dispatch
	// list instead, so it is served first.
	if ((rq->rq_flags & RQF_USE_SCHED) || !blk_mq_get_budget_and_tag(rq)) {
		blk_mq_insert_request(rq, 0);
		blk_mq_run_hw_queue(hctx, rq->cmd_flags & REQ_NOWAIT);
		return;
	}
	blk_status_t ret = __blk_mq_issue_directly(hctx, rq, true);
	switch (ret) {
	case BLK_STS_OK:
		break;
	case BLK_STS_RESOURCE:
	case BLK_STS_DEV_RESOURCE:
		blk_mq_park_on_dispatch(rq);
		blk_mq_run_hw_queue(hctx, false);
		break;
	default:
		blk_mq_end_request(rq, ret);
		break;
	}
}

void blk_mq_try_issue_list_directly(struct blk_mq_hw_ctx *hctx, struct list_head *list)
{
	int queued = 0;
	blk_status_t ret = BLK_STS_OK;
	while (!list_empty(list)) {
		struct request *rq = list_first_entry(list, struct request, queuelist);
		list_del_init(&rq->queuelist);
		ret = blk_mq_request_issue_directly(rq, list_empty(list));
		switch (ret) {
		case BLK_STS_OK:
			queued++;
			break;
		case BLK_STS_RESOURCE:
		case BLK_STS_DEV_RESOURCE:
			blk_mq_park_on_dispatch(rq);
			// If others remain, blk_mq_dispatch_plug_list inserts them and runs the context
			// afterwards, so a run here would be one too many.
			if (list_empty(list))
				blk_mq_run_hw_queue(hctx, false);
			goto out;
		default:
			blk_mq_end_request(rq, ret);
			break;
		}
	}
out:
	if (ret != BLK_STS_OK)
		blk_mq_commit_rqs(hctx, queued, false);
}

// Sends a request prepared for a stacked device to the queue below it. That queue may have tighter
// limits, so size and segments are checked against its own before anything is counted or issued.
blk_status_t blk_insert_cloned_request(struct request *rq)
{
	struct request_queue *q = rq->q;
	unsigned int max_sectors;
	unsigned int max_segments = q->limits.max_segments;
	switch (req_op(rq)) {
	case REQ_OP_DISCARD:
		max_sectors = q->limits.max_discard_sectors < 8388607u ? q->limits.max_discard_sectors : 8388607u;
		max_segments = q->limits.max_discard_segments;
		break;
	case REQ_OP_SECURE_ERASE:
		max_sectors = q->limits.max_secure_erase_sectors < 8388607u ? q->limits.max_secure_erase_sectors
									    : 8388607u;
		max_segments = q->limits.max_discard_segments;
		break;
	case REQ_OP_WRITE_ZEROES:
		max_sectors = q->limits.max_write_zeroes_sectors;
		break;
	default:
		max_sectors = (rq->cmd_flags & REQ_ATOMIC) ? q->limits.atomic_write_max_sectors : q->limits.max_sectors;
		break;
	}
	if (blk_rq_sectors(rq) > max_sectors) {
		/* The lower device switched the operation off. */
		if (max_sectors == 0)
			return BLK_STS_NOTSUPP;
		pr_err("%s: over max size limit. (%u > %u)\n", "blk_insert_cloned_request", blk_rq_sectors(rq),
		       max_sectors);
		return BLK_STS_IOERR;
	}
	// Counted again by the rules of this queue, as the number copied from the source may not hold
	// here.
	rq->nr_phys_segments = (u16)blk_recalc_rq_segments(rq);
	if (rq->nr_phys_segments > max_segments) {
		pr_err("%s: over max segments limit. (%u > %u)\n", "blk_insert_cloned_request", rq->nr_phys_segments,
		       max_segments);
		return BLK_STS_IOERR;
	}
	blk_account_io_start(rq);
	blk_status_t ret;
	{
		blk_dispatch_section ds(q);
		ret = blk_mq_request_issue_directly(rq, true);
	}
	// Any status but OK means that the request was not taken, being busy included. The caller
	// keeps it, so the start counted above is closed again.
	if (ret)
		blk_account_io_done(rq, blk_time_get_ns());
	return ret;
}

/* Submission of one bio. */

void blk_mq_submit_bio(struct bio *bio)
{
	struct request_queue *q = bdev_get_queue(bio->bi_bdev);
	struct blk_plug *plug = current->plug;
	const int is_sync = op_is_sync(bio->bi_opf);
	struct blk_mq_hw_ctx *hctx;
	unsigned int nr_segs = 0;
	struct request *rq = nullptr;

	/* A zoned write its plug submits now was split and checked when it
	 * was queued, and holds the queue's usage since. */
	if (bio_flagged(bio, BIO_ZONE_WRITE_PLUGGING)) {
		nr_segs = bio->__bi_nr_segments;
		goto new_request;
	}
	rq = blk_mq_peek_cached_request(plug, q, bio->bi_opf);
	if (!rq) {
		// Without a cached request a queue reference is taken here. It passes to the new request,
		// or is dropped at queue_exit if the bio needs none.
		if (unlikely(!blk_queue_enter_live(q)) && __bio_queue_enter(q, bio))
			return;
	}
	// Start in bytes and size are tested together: a low bit set in either fails. With blocks of
	// 4096 bytes, sector 4 starts at 2048 and is refused, while sector 8 with 4096 bytes passes.
	if (unlikely(((bio->bi_iter.bi_sector << 9) | bio->bi_iter.bi_size) & (q->limits.logical_block_size - 1))) {
		bio->bi_status = BLK_STS_IOERR;
		bio_endio(bio);
		goto queue_exit;
	}
	if ((bio->bi_opf & REQ_POLLED) &&
	    (!(q->limits.features & QUEUE_FEAT_POLL) || !q->tag_set->map[HCTX_TYPE_POLL].nr_queues)) {
		bio->bi_status = BLK_STS_NOTSUPP;
		bio_endio(bio);
		goto queue_exit;
	}
	switch (bio_op(bio)) {
	case REQ_OP_READ:
	case REQ_OP_WRITE:
		/* Single-page bios need no splitting. */
		if (bio->bi_vcnt == 1 && !q->limits.chunk_sectors &&
		    bio->bi_io_vec[0].bv_offset + bio->bi_io_vec[0].bv_len <= PAGE_SIZE) {
			nr_segs = 1;
			break;
		}
		bio = bio_split_rw(bio, &q->limits, &nr_segs);
		break;
	default:
		bio = bio_split_to_limits(bio);
		break;
	}
	// Nothing is left to submit from this call, so just the queue reference remains to be settled.
	if (!bio)
		goto queue_exit;
	/* A zoned write waits in its zone's plug, or fails there. */
	if (q->disk && q->disk->zone_wplugs_hash && blk_zone_plug_bio(bio, nr_segs))
		goto queue_exit;
	// Merging comes before allocation, because a merged bio travels in an existing request and
	// needs no tag. The plug is tried first, as it belongs to this task.
	if (!blk_queue_nomerges(q) && blk_rq_merge_ok_flags(bio->bi_opf)) {
		if (blk_attempt_plug_merge(q, bio, nr_segs))
			goto queue_exit;
		if (blk_mq_sched_bio_merge(q, bio, nr_segs))
			goto queue_exit;
	}
new_request:
	if (rq) {
		if (q->rq_qos) {
			bio_set_flag(bio, BIO_QOS_THROTTLED);
			__rq_qos_throttle(q->rq_qos, bio);
		}
		blk_mq_use_cached_rq(rq, plug, bio);
	} else {
		struct blk_mq_alloc_data data = {};
		data.q = q;
		data.nr_tags = 1;
		data.cmd_flags = bio->bi_opf;
		if (q->rq_qos) {
			bio_set_flag(bio, BIO_QOS_THROTTLED);
			__rq_qos_throttle(q->rq_qos, bio);
		}
		if (plug) {
			// The number of requests the plug expects is used for one batch and then reset. The
			// extra ones go to the plug's cache for the bios that follow.
			data.nr_tags = plug->nr_ios;
			plug->nr_ios = 1;
			data.cached_rqs = &plug->cached_rqs;
		}
		rq = __blk_mq_alloc_requests(&data);
		if (unlikely(!rq)) {
			// The bio was counted by the throttling above, and this takes it back, as no request
			// will complete it.
			if (q->rq_qos)
				__rq_qos_cleanup(q->rq_qos, bio);
			if (bio->bi_opf & REQ_NOWAIT) {
				bio_set_flag(bio, BIO_QUIET);
				bio->bi_status = BLK_STS_AGAIN;
				bio_endio(bio);
			}
			blk_queue_exit(q);
			return;
		}
	}
	trace_block_getrq(bio);
	if (q->rq_qos)
		__rq_qos_track(q->rq_qos, rq, bio);

	// Nobody waits for readahead, so it should fail quickly instead of being retried.
	if (bio->bi_opf & REQ_RAHEAD)
		rq->cmd_flags |= REQ_FAILFAST_DEV | REQ_FAILFAST_TRANSPORT | REQ_FAILFAST_DRIVER;
	rq->nr_phys_segments = (u16)nr_segs;
	rq->__sector = bio->bi_iter.bi_sector;
	rq->__data_len = bio->bi_iter.bi_size;
	rq->bio = rq->biotail = bio;
	if (bio_flagged(bio, BIO_ZONE_WRITE_PLUGGING))
		blk_zone_write_plug_init_request(rq);
	blk_account_io_start(rq);

	if (op_is_flush(bio->bi_opf) && blk_insert_flush(rq))
		return;
	// The request waits in the plug for neighbours and is sent at the flush.
	if (plug) {
		blk_add_rq_to_plug(plug, rq);
		return;
	}
	hctx = rq->mq_hctx;
	// A scheduler must see its requests, and a busy context gains from letting an asynchronous one
	// wait and merge. A synchronous request on a device with several hardware queues is still sent
	// directly, to save time.
	if ((rq->rq_flags & RQF_USE_SCHED) || (hctx->dispatch_busy && (q->nr_hw_queues == 1 || !is_sync))) {
		blk_mq_insert_request(rq, 0);
		blk_mq_run_hw_queue(hctx, true);
	} else {
		blk_dispatch_section ds(q);
		blk_mq_try_issue_directly(hctx, rq);
	}
	return;

queue_exit:
	/* A cached request stays in the plug with its usage reference. */
	if (!rq)
		blk_queue_exit(q);
}

int blk_mq_init(void)
{
	static bool done;
	// A second call must not reset the completion lists or register the handlers again.
	if (done)
		return 0;
	done = true;
	unsigned int i;
	for_each_possible_cpu(i) {
		init_llist_head(&per_cpu(blk_cpu_done, i));
		INIT_CSD(&per_cpu(blk_cpu_csd, i), __blk_mq_complete_request_remote, nullptr);
	}
	open_softirq(BLOCK_SOFTIRQ, blk_done_softirq);
	cpuhp_setup_state_nocalls(CPUHP_BLOCK_SOFTIRQ_DEAD, "block/softirq:dead", nullptr, blk_softirq_cpu_dead);
	cpuhp_setup_state_multi(CPUHP_BLK_MQ_DEAD, "block/mq:dead", nullptr, blk_mq_hctx_notify_dead);
	cpuhp_setup_state_multi(CPUHP_AP_BLK_MQ_ONLINE, "block/mq:online", blk_mq_hctx_notify_online,
				blk_mq_hctx_notify_offline);
	return 0;
}

} // extern "C"
subsys_initcall(blk_mq_init);
