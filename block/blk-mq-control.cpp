/* Stopping and restarting the flow of a queue's requests: freezing
 * (nothing enters, everything that entered drains), quiescing (nothing is
 * dispatched), requeueing a request the driver gave back, and the
 * per-queue time-out scan. */
#include <korvu/blk-mq.h>
#include <korvu/bug.h>
#include <korvu/elevator.h>
#include <korvu/init.h>
#include <korvu/jiffies.h>
#include <korvu/rcupdate.h>
#include <korvu/sched.h>
#include <korvu/srcu.h>
#include <korvu/wait.h>

#include <trace/events/block.h>
#include "blk.h"

// Slack in jiffies for the queue timer: mask plus one is added to its target, so nearby deadlines
// share one firing.
unsigned long blk_timeout_mask;

namespace {

// Besides answering, this records in expired->next the nearest deadline not yet reached, which
// blk_mq_timeout_work uses to set the timer again.
bool blk_mq_req_expired(struct request *rq, struct blk_expired_data *expired)
{
	if (blk_mq_rq_state(rq) != MQ_RQ_IN_FLIGHT)
		return false;
	if (rq->rq_flags & RQF_TIMED_OUT)
		return false;
	unsigned long deadline = READ_ONCE(rq->deadline);
	// Compares with the time taken when the scan began, not the current one, so both passes judge
	// by the same moment.
	if (time_after_eq(expired->timeout_start, deadline))
		return true;
	// Zero means no deadline recorded yet. Pending deadlines of 500 and then 300 leave next at
	// 300.
	if (expired->next == 0 || time_after(expired->next, deadline))
		expired->next = deadline;
	return false;
}

void blk_mq_rq_timed_out(struct request *req)
{
	// Set before the driver is called, so that another scan skips the request while its time-out
	// is being handled.
	req->rq_flags |= RQF_TIMED_OUT;
	if (req->q->mq_ops->timeout) {
		enum blk_eh_timer_return ret = req->q->mq_ops->timeout(req);
		// The driver has taken charge of the request, which may already be completed, so it is not
		// touched again.
		if (ret == BLK_EH_DONE)
			return;
		WARN_ON_ONCE(ret != BLK_EH_RESET_TIMER);
	}
	// The driver wants more time, or has no handler: a new deadline is set and blk_add_timer
	// clears the timed-out flag.
	blk_add_timer(req);
}

} // namespace

extern "C" {

/* Freezing. */

bool __blk_freeze_queue_start(struct request_queue *q, struct task_struct *owner)
{
	bool freeze;
	mutex_lock(&q->mq_freeze_lock);
	// Freezes nest. The first one kills the usage reference, later ones just raise the depth, and
	// the result tells the caller whether it was the first.
	freeze = ++q->mq_freeze_depth == 1;
	if (freeze) {
		// Done under the lock that also covers the resurrect in __blk_mq_unfreeze_queue, so the
		// reference and the depth cannot get out of step.
		percpu_ref_kill(&q->q_usage_counter);
		mutex_unlock(&q->mq_freeze_lock);
		/* Requests waiting in software queues drain. */
		if (queue_is_mq(q))
			blk_mq_run_hw_queues(q, false);
	} else {
		mutex_unlock(&q->mq_freeze_lock);
	}
	return freeze;
}

bool blk_freeze_queue_start(struct request_queue *q) { return __blk_freeze_queue_start(q, current); }

bool blk_freeze_queue_start_non_owner(struct request_queue *q) { return __blk_freeze_queue_start(q, nullptr); }

void blk_mq_freeze_queue_wait(struct request_queue *q)
{
	wait_event(q->mq_freeze_wq, percpu_ref_is_zero(&q->q_usage_counter));
}

int blk_mq_freeze_queue_wait_timeout(struct request_queue *q, unsigned long timeout)
{
	// Returns 0 if the queue was still in use when the time ran out, otherwise the jiffies left,
	// at least 1.
	return (int)wait_event_timeout(q->mq_freeze_wq, percpu_ref_is_zero(&q->q_usage_counter), (long)timeout);
}

void blk_freeze_queue(struct request_queue *q)
{
	blk_freeze_queue_start(q);
	blk_mq_freeze_queue_wait(q);
}

void blk_mq_freeze_queue(struct request_queue *q) { blk_freeze_queue(q); }

void __blk_mq_unfreeze_queue(struct request_queue *q, bool force_atomic)
{
	Guard<struct mutex> g(&q->mq_freeze_lock);
	// Must be set before the resurrect below, which looks at it to decide whether the counter goes
	// back to per-CPU mode.
	if (force_atomic)
		q->q_usage_counter.data->force_atomic = true;
	q->mq_freeze_depth--;
	if (WARN_ON_ONCE(q->mq_freeze_depth < 0)) {
		/* An unbalanced unfreeze leaves the depth as it was. */
		q->mq_freeze_depth = 0;
		return;
	}
	// The last unfreeze makes the reference live again before waking, so that woken tasks find the
	// queue open when they check it.
	if (!q->mq_freeze_depth) {
		percpu_ref_resurrect(&q->q_usage_counter);
		wake_up_all(&q->mq_freeze_wq);
	}
}

void blk_mq_unfreeze_queue(struct request_queue *q) { __blk_mq_unfreeze_queue(q, false); }

void blk_mq_unfreeze_queue_non_owner(struct request_queue *q) { __blk_mq_unfreeze_queue(q, false); }

/* Quiescing. */

void blk_mq_quiesce_queue_nowait(struct request_queue *q)
{
	// Sets the flag and returns; a dispatch already under way may still be running. Use
	// blk_mq_quiesce_queue when it must have finished.
	Guard<spinlock_t, IrqSave> g(&q->queue_lock);
	if (!q->quiesce_depth++)
		blk_queue_flag_set(QUEUE_FLAG_QUIESCED, q);
}

void blk_mq_wait_quiesce_done(struct blk_mq_tag_set *set)
{
	// Dispatch runs in an SRCU section when the driver may sleep and in a plain RCU section
	// otherwise, so the wait must be of the matching kind.
	if (set->flags & BLK_MQ_F_BLOCKING)
		synchronize_srcu(set->srcu);
	else
		synchronize_rcu();
}

void blk_mq_quiesce_queue(struct request_queue *q)
{
	// The flag comes first and the wait second: a dispatch that missed the flag began before the
	// wait, which therefore covers it.
	blk_mq_quiesce_queue_nowait(q);
	if (queue_is_mq(q))
		blk_mq_wait_quiesce_done(q->tag_set);
}

void blk_mq_unquiesce_queue(struct request_queue *q)
{
	bool run_queue = false;
	{
		Guard<spinlock_t, IrqSave> g(&q->queue_lock);
		if (WARN_ON_ONCE(q->quiesce_depth <= 0)) {
			;
		} else if (!--q->quiesce_depth) {
			blk_queue_flag_clear(QUEUE_FLAG_QUIESCED, q);
			run_queue = true;
		}
	}
	// Restarts what was held back during the quiesce. It runs after queue_lock is released, and
	// asynchronously, so the caller does not dispatch here itself.
	if (run_queue)
		blk_mq_run_hw_queues(q, true);
}

void blk_mq_quiesce_tagset(struct blk_mq_tag_set *set)
{
	struct request_queue *q;
	{
		Guard<struct mutex> g(&set->tag_list_lock);
		// Marks the queues first and then waits once for the whole set, instead of one grace
		// period per queue. Queues that opted out are passed over here and in
		// blk_mq_unquiesce_tagset, which keeps their depths balanced.
		list_for_each_entry(q, &set->tag_list, tag_set_list) {
			if (!(q->limits.features & QUEUE_FEAT_NO_TAGSET_QUIESCE))
				blk_mq_quiesce_queue_nowait(q);
		}
	}
	blk_mq_wait_quiesce_done(set);
}

void blk_mq_unquiesce_tagset(struct blk_mq_tag_set *set)
{
	struct request_queue *q;
	Guard<struct mutex> g(&set->tag_list_lock);
	list_for_each_entry(q, &set->tag_list, tag_set_list) {
		if (!(q->limits.features & QUEUE_FEAT_NO_TAGSET_QUIESCE))
			blk_mq_unquiesce_queue(q);
	}
}

void blk_mq_wake_waiters(struct request_queue *q)
{
	struct blk_mq_hw_ctx *hctx;
	unsigned int i;
	queue_for_each_hw_ctx(q, hctx, i) {
		if (blk_mq_hw_queue_mapped(hctx))
			blk_mq_tag_wakeup_all(hctx->tags, true);
	}
}

/* Requeueing. */

void __blk_mq_requeue_request(struct request *rq)
{
	struct request_queue *q = rq->q;
	// The driver tag goes back first, so that another request can use it while this one waits.
	blk_mq_put_driver_tag(rq);
	trace_block_rq_requeue(rq);
	if (q->rq_qos)
		__rq_qos_requeue(q->rq_qos, rq);
	// Back to idle, so the time-out scan ignores the request until it is issued again, and without
	// the old timed-out mark that would hide it afterwards.
	if (blk_mq_request_started(rq)) {
		WRITE_ONCE(rq->state, MQ_RQ_IDLE);
		rq->rq_flags &= ~RQF_TIMED_OUT;
	}
}

void blk_mq_requeue_request(struct request *rq, bool kick_requeue_list)
{
	struct request_queue *q = rq->q;
	__blk_mq_requeue_request(rq);
	if ((rq->rq_flags & RQF_USE_SCHED) && q->elevator->type->ops.requeue_request)
		q->elevator->type->ops.requeue_request(rq);
	{
		// Without a kick the request just sits on this list until someone calls one of the kick
		// functions or another requeue does.
		Guard<spinlock_t, IrqSave> g(&q->requeue_lock);
		list_add_tail(&rq->queuelist, &q->requeue_list);
	}
	if (kick_requeue_list)
		blk_mq_kick_requeue_list(q);
}

void blk_mq_kick_requeue_list(struct request_queue *q)
{
	// Modifying the delayed work rather than queueing it brings forward a run that was scheduled
	// for later.
	kblockd_mod_delayed_work_on(WORK_CPU_UNBOUND, &q->requeue_work, 0);
}

void blk_mq_delay_kick_requeue_list(struct request_queue *q, unsigned long msecs)
{
	kblockd_mod_delayed_work_on(WORK_CPU_UNBOUND, &q->requeue_work, msecs_to_jiffies((unsigned int)msecs));
}

void blk_mq_requeue_work(struct work_struct *work)
{
	struct request_queue *q = container_of(work, struct request_queue, requeue_work.work);
	LIST_HEAD(rq_list);
	LIST_HEAD(flush_list);
	{
		// Takes both lists over in one short locked step, so the insertions below run without
		// requeue_lock and new requeues can go on meanwhile.
		Guard<spinlock_t, Irq> g(&q->requeue_lock);
		list_splice_init(&q->requeue_list, &rq_list);
		list_splice_init(&q->flush_list, &flush_list);
	}
	while (!list_empty(&rq_list)) {
		struct request *rq = list_first_entry(&rq_list, struct request, queuelist);
		/* A prepared request may hold driver resources: it goes to the
		 * end of dispatch and is not merged again. */
		if (rq->rq_flags & RQF_DONTPREP) {
			list_del_init(&rq->queuelist);
			Guard<spinlock_t> g(&rq->mq_hctx->lock);
			list_add_tail(&rq->queuelist, &rq->mq_hctx->dispatch);
		} else {
			// The insert uses the same list node, so the request must be off the private list
			// first.
			list_del_init(&rq->queuelist);
			blk_mq_insert_request(rq, BLK_MQ_INSERT_AT_HEAD);
		}
	}
	while (!list_empty(&flush_list)) {
		struct request *rq = list_first_entry(&flush_list, struct request, queuelist);
		list_del_init(&rq->queuelist);
		blk_mq_insert_request(rq, 0);
	}
	blk_mq_run_hw_queues(q, false);
}

void blk_mq_cancel_work_sync(struct request_queue *q)
{
	// The requeue work comes first because it runs the hardware queues and could schedule run_work
	// again after that had been cancelled.
	cancel_delayed_work_sync(&q->requeue_work);
	struct blk_mq_hw_ctx *hctx;
	unsigned int i;
	queue_for_each_hw_ctx(q, hctx, i)
		cancel_delayed_work_sync(&hctx->run_work);
}

/* Time-outs. */

unsigned long blk_rq_timeout(unsigned long timeout)
{
	// Limits an absolute expiry to a little over five seconds from now. With HZ 1000 and a mask of
	// 255, that is jiffies + 5257.
	unsigned long maxt = jiffies + blk_timeout_mask + 1 + 5 * HZ + 1;
	if (time_after(timeout, maxt))
		timeout = maxt;
	return timeout;
}

void blk_add_timer(struct request *req)
{
	struct request_queue *q = req->q;
	if (!req->timeout)
		req->timeout = q->rq_timeout;
	req->rq_flags &= ~RQF_TIMED_OUT;
	unsigned long expiry = jiffies + req->timeout;
	WRITE_ONCE(req->deadline, expiry);
	/* One timer per queue, moved in coarse steps. */
	unsigned long cap = jiffies + 5 * HZ;
	// With HZ 1000 and a 30-second timeout, the target is 5000 + 256 jiffies ahead, well before
	// the deadline. The early scan finds nothing expired and sets the timer from expired->next.
	unsigned long target = (time_before(expiry, cap) ? expiry : cap) + blk_timeout_mask + 1;
	if (timer_pending(&q->timeout) && !time_after(q->timeout.expires, target))
		return;
	// A pending timer is pulled forward if it would fire at least half a second late. Smaller
	// differences are ignored, which spares a timer update on most requests.
	if (!timer_pending(&q->timeout) || time_after_eq(q->timeout.expires, target + HZ / 2))
		mod_timer(&q->timeout, target);
}

void blk_abort_request(struct request *req)
{
	// Makes the deadline now and runs the scan at once, so the abort goes through the same path as
	// an ordinary time-out.
	WRITE_ONCE(req->deadline, jiffies);
	kblockd_schedule_work(&req->q->timeout_work);
}

bool blk_mq_check_expired(struct request *rq, void *priv)
{
	struct blk_expired_data *expired = static_cast<struct blk_expired_data *>(priv);
	if (blk_mq_req_expired(rq, expired)) {
		expired->has_timedout_rq = true;
		// Returning false ends the iteration: one expired request is enough to call for the second
		// pass.
		return false;
	}
	return true;
}

bool blk_mq_handle_expired(struct request *rq, void *priv)
{
	struct blk_expired_data *expired = static_cast<struct blk_expired_data *>(priv);
	if (blk_mq_req_expired(rq, expired))
		blk_mq_rq_timed_out(rq);
	return true;
}

void blk_mq_timeout_work(struct work_struct *work)
{
	struct request_queue *q = container_of(work, struct request_queue, timeout_work);
	struct blk_expired_data expired = {};
	expired.timeout_start = jiffies;
	/* A plain reference: a freeze waiting on a stuck request is still
	 * resolved by its time-out. */
	if (!percpu_ref_tryget(&q->q_usage_counter))
		return;
	// The first pass just looks, so the costly grace period is paid when something has really
	// expired.
	blk_mq_queue_tag_busy_iter(q, blk_mq_check_expired, &expired);
	if (expired.has_timedout_rq) {
		/* A request whose issue is still running is not timed out
		 * under its dispatcher. */
		blk_mq_wait_quiesce_done(q->tag_set);
		// The first pass may have stopped early, so its nearest deadline is incomplete and the
		// second pass collects it afresh.
		expired.next = 0;
		blk_mq_queue_tag_busy_iter(q, blk_mq_handle_expired, &expired);
	}
	if (expired.next != 0) {
		mod_timer(&q->timeout, expired.next);
	} else {
		// No request is waiting for a deadline, so contexts sharing tags are marked idle and no
		// longer count as active users of the shared tags.
		struct blk_mq_hw_ctx *hctx;
		unsigned int i;
		queue_for_each_hw_ctx(q, hctx, i) {
			if (blk_mq_hw_queue_mapped(hctx) && (hctx->flags & BLK_MQ_F_TAG_QUEUE_SHARED))
				__blk_mq_tag_idle(hctx);
		}
	}
	blk_queue_exit(q);
}

int blk_timeout_init(void)
{
	blk_timeout_mask = 255;
	return 0;
}

} // extern "C"
late_initcall(blk_timeout_init);
