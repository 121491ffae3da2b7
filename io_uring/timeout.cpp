// Timeout requests: a timer that completes with -ETIME, or with 0 once
// a given number of other completions has been posted, whichever comes
// first; optionally re-armed after each expiry; removed or given a new
// time by a remove request.
//
// Pending timeouts sit on the ring's timeout_list under timeout_lock
// (taken with interrupts off, since the timer callbacks run in hard
// interrupt context): counted ones first, in order of their targets,
// then pure timers and multishot ones. The callbacks only unlink and
// queue task work; completion happens there, under uring_lock.
#include <korvu/errno.h>
#include <korvu/hrtimer.h>
#include <korvu/sched.h>
#include <korvu/ktime.h>
#include <korvu/slab.h>
#include <korvu/spinlock.h>
#include <korvu/time64.h>
#include <korvu/uaccess.h>

#include "io_uring.h"

// A timeout request keeps its list entry and counters in its command area and its timer and time
// in async_data. Prep fills both, issue links the request and starts the timer, and after that the
// completion belongs either to the timer callback or to whoever stops the timer: a -1 from
// hrtimer_try_to_cancel means the callback is running, and the other side must not complete the
// request. Linked timeouts share the prep but are armed separately on ltimeout_list, and are
// disarmed when the guarded request finishes. Removal and update look up their target by user_data
// under timeout_lock.
struct io_timeout {
	struct file *file;
	u32 off;
	u32 target_seq;
	u32 repeats;
	struct list_head list;
	/* Linked timeout: the request it guards, until disarmed or fired. */
	struct io_kiocb *head;
	/* After expiry: the guarded request, referenced. */
	struct io_kiocb *prev;
};

// Hangs on req->async_data. The callbacks are handed only the hrtimer, so they reach this record
// with container_of and go on to the request through req. ts outlives the first start because a
// multishot timeout is started again from it.
struct io_timeout_data {
	struct io_kiocb *req;
	struct hrtimer timer;
	struct timespec64 ts;
	enum hrtimer_mode mode;
	u32 flags;
};

// The remove request's own command: addr is the user_data of the timeout to find, not a pointer,
// and ts is filled only when an update flag is set.
struct io_timeout_rem {
	struct file *file;
	u64 addr;
	struct timespec64 ts;
	u32 flags;
};

constexpr u32 IORING_TIMEOUT_CLOCK_MASK = IORING_TIMEOUTF_BOOTTIME | IORING_TIMEOUTF_REALTIME;
constexpr u32 IORING_TIMEOUT_UPDATE_MASK = IORING_TIMEOUTF_UPDATE | IORING_TIMEOUTF_LINK_UPDATE;

/* The command area is the start of the request. */
static inline struct io_kiocb *cmd_to_io_kiocb(void *cmd) { return reinterpret_cast<struct io_kiocb *>(cmd); }

// The CQ position without the completions counted in cq_timeouts, so that an expiring timeout does
// not push the others towards their targets. With cached_cq_tail 110 and cq_timeouts 4 the result
// is 106. It wraps as a u32, so only differences between such positions mean anything.
static inline u32 io_timeout_seq(struct io_ring_ctx *ctx)
{
	return ctx->cached_cq_tail - (u32)atomic_read(&ctx->cq_timeouts);
}

// For a multishot timeout off is a number of expiries, not of completions, so it is handled as a
// pure timer even with off set.
static inline bool io_timeout_counted(struct io_kiocb *req)
{
	struct io_timeout *timeout = io_kiocb_to_cmd<struct io_timeout>(req);
	struct io_timeout_data *data = (struct io_timeout_data *)req->async_data;

	return timeout->off && !(data->flags & IORING_TIMEOUTF_MULTISHOT);
}

static clockid_t io_timeout_get_clock(struct io_timeout_data *data)
{
	switch (data->flags & IORING_TIMEOUT_CLOCK_MASK) {
	case IORING_TIMEOUTF_BOOTTIME:
		return CLOCK_BOOTTIME;
	case IORING_TIMEOUTF_REALTIME:
		return CLOCK_REALTIME;
	// Prep refuses both clock flags together, so this is reached only when neither is set.
	default:
		return CLOCK_MONOTONIC;
	}
}

static ktime_t io_timeout_ktime(const struct timespec64 *ts)
{
	/* Seconds beyond what the timer can hold mean "never". */
	if (ts->tv_sec >= KTIME_SEC_MAX)
		return KTIME_MAX;
	return timespec64_to_ktime(*ts);
}

// Reads into a local pair of 64-bit fields first, so ts stays untouched when the copy or the sign
// check fails.
static int io_get_timespec(struct timespec64 *ts, u64 uaddr)
{
	struct {
		s64 tv_sec;
		s64 tv_nsec;
	} kts;

	if (copy_from_user(&kts, (const void __user *)(unsigned long)uaddr, sizeof(kts)))
		return -EFAULT;
	if (kts.tv_sec < 0 || kts.tv_nsec < 0)
		return -EINVAL;
	ts->tv_sec = kts.tv_sec;
	ts->tv_nsec = (long)kts.tv_nsec;
	return 0;
}

static enum hrtimer_restart io_timeout_fn(struct hrtimer *timer);

// Task work queued by io_timeout_fn. A multishot expiry posts a CQE with IORING_CQEF_MORE and
// starts the timer again; the last expiry, or one whose CQE could not be posted, completes the
// request without that flag, which tells user space that nothing more follows.
static void io_timeout_complete(struct io_kiocb *req, struct io_tw_state *ts)
{
	struct io_timeout *timeout = io_kiocb_to_cmd<struct io_timeout>(req);
	struct io_timeout_data *data = (struct io_timeout_data *)req->async_data;
	struct io_ring_ctx *ctx = req->ctx;

	if (data->flags & IORING_TIMEOUTF_MULTISHOT) {
		// With off 0 the decrement is skipped and the timeout repeats without end. With off 3 the
		// first two expiries leave repeats at 2 and 1 and re-arm, and the third reaches 0 and
		// finishes.
		bool finished = timeout->off && !--timeout->repeats;

		if (!finished && req->cqe.res == -ETIME &&
		    io_req_post_cqe(req, -ETIME, IORING_CQEF_MORE)) {
			unsigned long flags;

			spin_lock_irqsave(&ctx->timeout_lock, flags);
			// The tail keeps it behind the counted timeouts. Linking and starting share one locked
			// section because the callback may fire at once and unlinks the entry under the same
			// lock.
			list_add_tail(&timeout->list, &ctx->timeout_list);
			hrtimer_start(&data->timer, io_timeout_ktime(&data->ts), data->mode);
			spin_unlock_irqrestore(&ctx->timeout_lock, flags);
			return;
		}
	}
	io_req_task_complete(req, ts);
}

/* Takes a pending timeout off the list with a result; false when its
 * timer is firing, which then completes it. Caller holds timeout_lock. */
static bool io_kill_timeout(struct io_kiocb *req, int status)
{
	struct io_timeout_data *data = (struct io_timeout_data *)req->async_data;
	struct io_timeout *timeout = io_kiocb_to_cmd<struct io_timeout>(req);

	if (hrtimer_try_to_cancel(&data->timer) == -1)
		return false;
	if (status)
		req_set_fail(req);
	// Raised before the CQE is posted, so that this completion does not count as an event for
	// other counted timeouts.
	atomic_inc(&req->ctx->cq_timeouts);
	list_del_init(&timeout->list);
	io_req_set_res(req, status, 0);
	// Not io_timeout_complete: a multishot timeout taken off here has to end and must not be
	// re-armed.
	req->io_task_work.func = io_req_task_complete;
	__io_req_task_work_add(req, 0);
	return true;
}

// Completes with 0 the counted timeouts whose targets have been reached. The list order lets the
// walk stop at the first one that still needs events or at the first uncounted one.
extern "C" void io_flush_timeouts(struct io_ring_ctx *ctx)
{
	struct io_timeout *timeout, *tmp;
	unsigned long flags;
	u32 seq;

	spin_lock_irqsave(&ctx->timeout_lock, flags);
	seq = io_timeout_seq(ctx);
	// The safe form is needed because io_kill_timeout unlinks the current entry.
	list_for_each_entry_safe(timeout, tmp, &ctx->timeout_list, list)
	{
		struct io_kiocb *req = cmd_to_io_kiocb(timeout);

		if (!io_timeout_counted(req))
			break;
		/* Unsigned: harmless across the wrap of the positions. */
		u32 needed = timeout->target_seq - ctx->cq_last_tm_flush;
		// Both distances start at the previous flush. With that at 0xfffffffe, a target of 1 and
		// seq 0xffffffff, needed is 3 and got is 1, so the timeout keeps waiting, where comparing
		// seq with the target directly would fire it too early.
		u32 got = seq - ctx->cq_last_tm_flush;

		if (got < needed)
			break;
		io_kill_timeout(req, 0);
	}
	// Moved only after the walk, since the distances above are measured from the old value.
	ctx->cq_last_tm_flush = seq;
	spin_unlock_irqrestore(&ctx->timeout_lock, flags);
}

static enum hrtimer_restart io_timeout_fn(struct hrtimer *timer)
{
	struct io_timeout_data *data = container_of(timer, struct io_timeout_data, timer);
	struct io_kiocb *req = data->req;
	struct io_timeout *timeout = io_kiocb_to_cmd<struct io_timeout>(req);
	struct io_ring_ctx *ctx = req->ctx;
	unsigned long flags;

	// Until this lock is held, flush, cancel and update can still find the entry, but their
	// attempt to stop the timer returns -1 and they leave the completion to this callback. Once
	// unlinked, the request is out of their reach.
	spin_lock_irqsave(&ctx->timeout_lock, flags);
	list_del_init(&timeout->list);
	atomic_inc(&ctx->cq_timeouts);
	spin_unlock_irqrestore(&ctx->timeout_lock, flags);
	// A failed request breaks a plain chain behind it. IORING_TIMEOUTF_ETIME_SUCCESS lets the
	// chain go on, though the result is still -ETIME.
	if (!(data->flags & IORING_TIMEOUTF_ETIME_SUCCESS))
		req_set_fail(req);
	io_req_set_res(req, -ETIME, 0);
	req->io_task_work.func = io_timeout_complete;
	__io_req_task_work_add(req, 0);
	// A multishot timer is restarted from task work once its CQE is posted, not from here.
	return HRTIMER_NORESTART;
}

// Shared by plain and linked timeouts. Flags and counts are checked before anything is allocated;
// a failure after the allocation returns with the record still attached to the request and marked
// by REQ_F_ASYNC_DATA, so it must not be freed here.
static int __io_timeout_prep(struct io_kiocb *req, const struct io_uring_sqe *sqe, bool is_timeout_link)
{
	struct io_timeout *timeout = io_kiocb_to_cmd<struct io_timeout>(req);
	struct io_timeout_data *data;
	u32 off = READ_ONCE(sqe->off), flags;
	int ret;

	if (sqe->addr3 || sqe->__pad2[0] || sqe->buf_index || sqe->splice_fd_in)
		return -EINVAL;
	if (READ_ONCE(sqe->len) != 1)
		return -EINVAL;
	if (is_timeout_link && off)
		return -EINVAL;
	flags = READ_ONCE(sqe->timeout_flags);
	if (flags & ~(IORING_TIMEOUTF_ABS | IORING_TIMEOUT_CLOCK_MASK | IORING_TIMEOUTF_ETIME_SUCCESS |
		      IORING_TIMEOUTF_MULTISHOT))
		return -EINVAL;
	/* One clock only. */
	if ((flags & IORING_TIMEOUT_CLOCK_MASK) == IORING_TIMEOUT_CLOCK_MASK)
		return -EINVAL;
	// Every re-arm starts from the same ts, and an absolute time would already have passed at the
	// second start.
	if ((flags & IORING_TIMEOUTF_MULTISHOT) && (flags & IORING_TIMEOUTF_ABS))
		return -EINVAL;

	INIT_LIST_HEAD(&timeout->list);
	timeout->head = nullptr;
	timeout->prev = nullptr;
	timeout->off = off;
	if (off)
		req->ctx->off_timeout_used = true;
	timeout->repeats = (flags & IORING_TIMEOUTF_MULTISHOT) ? off : 0;

	if (WARN_ON_ONCE(req->async_data))
		return -EFAULT;
	data = (struct io_timeout_data *)kzalloc(sizeof(*data), GFP_KERNEL);
	if (!data)
		return -ENOMEM;
	req->async_data = data;
	req->flags |= REQ_F_ASYNC_DATA;
	data->req = req;
	data->flags = flags;
	ret = io_get_timespec(&data->ts, READ_ONCE(sqe->addr));
	if (ret)
		return ret;
	data->mode = (flags & IORING_TIMEOUTF_ABS) ? HRTIMER_MODE_ABS : HRTIMER_MODE_REL;
	hrtimer_init(&data->timer, io_timeout_get_clock(data), data->mode);

	if (is_timeout_link) {
		struct io_submit_link *link = &req->ctx->submit_state.link;

		/* It guards the request before it in an open chain. */
		if (!link->head || link->last->opcode == IORING_OP_LINK_TIMEOUT)
			return -EINVAL;
		// In a chain of A, B and this timeout, last is B, so B alone is guarded. The flag on B
		// marks the timeout as not yet armed, which io_disarm_next relies on when B finishes
		// early.
		timeout->head = link->last;
		link->last->flags |= REQ_F_ARM_LTIMEOUT;
	}
	return 0;
}

int io_timeout_prep(struct io_kiocb *req, const struct io_uring_sqe *sqe) { return __io_timeout_prep(req, sqe, false); }

int io_link_timeout_prep(struct io_kiocb *req, const struct io_uring_sqe *sqe)
{
	return __io_timeout_prep(req, sqe, true);
}

// Runs after a linked timeout has fired. It tries to cancel the guarded request by user_data and
// reports -ETIME when the cancel returns 0, otherwise the cancel's error. Without a prev there is
// nothing left to cancel and the result is plainly -ETIME.
static void io_req_task_link_timeout(struct io_kiocb *req, struct io_tw_state *ts)
{
	struct io_timeout *timeout = io_kiocb_to_cmd<struct io_timeout>(req);
	struct io_kiocb *prev = timeout->prev;
	// Stays the result when the task is exiting or the ring is dying, as no cancel is tried then.
	int ret = -ENOENT;

	if (prev) {
		if (!(req->task->flags & (PF_EXITING | PF_KTHREAD)) && !percpu_ref_is_dying(&req->ctx->refs)) {
			struct io_cancel_data cd = {.ctx = req->ctx, .data = prev->cqe.user_data};

			ret = io_try_cancel(req->task->io_uring, &cd, 0);
		}
		io_req_set_res(req, ret ?: -ETIME, 0);
		io_req_task_complete(req, ts);
		// Drops the reference taken in io_link_timeout_fn, which kept prev readable up to here.
		io_put_req(prev);
	} else {
		io_req_set_res(req, -ETIME, 0);
		io_req_task_complete(req, ts);
	}
}

/* Takes the linked timeout after req out of its chain. */
static void io_remove_next_linked(struct io_kiocb *req)
{
	// The caller must know that a linked request exists, since nxt is dereferenced without a
	// check.
	struct io_kiocb *nxt = req->link;

	req->link = nxt->link;
	nxt->link = nullptr;
}

// Taking head under timeout_lock settles the race with io_disarm_next: whichever side gets there
// first takes the timeout out of the chain, and the other finds nothing to unlink.
static enum hrtimer_restart io_link_timeout_fn(struct hrtimer *timer)
{
	struct io_timeout_data *data = container_of(timer, struct io_timeout_data, timer);
	struct io_kiocb *prev, *req = data->req;
	struct io_timeout *timeout = io_kiocb_to_cmd<struct io_timeout>(req);
	struct io_ring_ctx *ctx = req->ctx;
	unsigned long flags;

	spin_lock_irqsave(&ctx->timeout_lock, flags);
	prev = timeout->head;
	timeout->head = nullptr;
	if (prev) {
		io_remove_next_linked(prev);
		/* A guarded request being freed is gone already. */
		if (!atomic_inc_not_zero(&prev->refs))
			prev = nullptr;
	}
	list_del_init(&timeout->list);
	timeout->prev = prev;
	spin_unlock_irqrestore(&ctx->timeout_lock, flags);

	req->io_task_work.func = io_req_task_link_timeout;
	__io_req_task_work_add(req, 0);
	return HRTIMER_NORESTART;
}

extern "C" void io_queue_linked_timeout(struct io_kiocb *req)
{
	struct io_timeout *timeout = io_kiocb_to_cmd<struct io_timeout>(req);
	struct io_ring_ctx *ctx = req->ctx;
	unsigned long flags;

	spin_lock_irqsave(&ctx->timeout_lock, flags);
	/* Not armed when the guarded request has finished already. */
	if (timeout->head) {
		struct io_timeout_data *data = (struct io_timeout_data *)req->async_data;

		data->timer.function = io_link_timeout_fn;
		// Started and linked under the lock the callback takes first, so even a timer that expires
		// at once finds its entry on the list when it unlinks it.
		hrtimer_start(&data->timer, io_timeout_ktime(&data->ts), data->mode);
		list_add_tail(&timeout->list, &ctx->ltimeout_list);
	}
	spin_unlock_irqrestore(&ctx->timeout_lock, flags);
	/* The submission reference. */
	io_put_req(req);
}

static void io_complete_cancelled(struct io_kiocb *link)
{
	io_req_set_res(link, -ECANCELED, 0);
	link->io_task_work.func = io_req_task_complete;
	__io_req_task_work_add(link, 0);
}

/* A finishing request: its linked timeout is cancelled, and a failed
 * plain link fails the rest of its chain. Caller holds completion_lock. */
extern "C" void io_disarm_next(struct io_kiocb *req)
{
	struct io_kiocb *link = nullptr;

	if (req->flags & REQ_F_ARM_LTIMEOUT) {
		/* Never armed: its guarded request was not issued. */
		link = req->link;
		req->flags &= ~REQ_F_ARM_LTIMEOUT;
		if (link && link->opcode == IORING_OP_LINK_TIMEOUT) {
			io_remove_next_linked(req);
			io_complete_cancelled(link);
		}
	} else if (req->flags & REQ_F_LINK_TIMEOUT) {
		struct io_ring_ctx *ctx = req->ctx;
		unsigned long flags;

		spin_lock_irqsave(&ctx->timeout_lock, flags);
		// Read under the lock, because a firing timer may be taking the timeout out of the chain
		// at this moment.
		link = req->link;
		if (link && link->opcode == IORING_OP_LINK_TIMEOUT) {
			struct io_timeout *timeout = io_kiocb_to_cmd<struct io_timeout>(link);
			struct io_timeout_data *data = (struct io_timeout_data *)link->async_data;

			io_remove_next_linked(req);
			timeout->head = nullptr;
			/* A firing timer finds head cleared and reports -ETIME. */
			if (hrtimer_try_to_cancel(&data->timer) != -1) {
				// Also right for a timeout not queued yet: its idle timer is not reported as
				// firing, and its entry has pointed at itself since prep. io_queue_linked_timeout
				// later finds head null and does not arm it.
				list_del_init(&timeout->list);
				io_complete_cancelled(link);
			}
		}
		spin_unlock_irqrestore(&ctx->timeout_lock, flags);
	}
	if (unlikely((req->flags & REQ_F_FAIL) && !(req->flags & REQ_F_HARDLINK)))
		io_fail_links(req);
}

// Links the request in its place and starts the timer. IOU_ISSUE_SKIP_COMPLETE leaves the
// completion to the timer, a flush or a cancel.
int io_timeout(struct io_kiocb *req, unsigned int issue_flags)
{
	struct io_timeout *timeout = io_kiocb_to_cmd<struct io_timeout>(req);
	struct io_timeout_data *data = (struct io_timeout_data *)req->async_data;
	struct io_ring_ctx *ctx = req->ctx;
	struct list_head *entry;
	unsigned long flags;
	u32 tail, off = timeout->off;

	spin_lock_irqsave(&ctx->timeout_lock, flags);
	if (!io_timeout_counted(req)) {
		// Inserting after the last entry appends, which keeps uncounted timeouts behind the
		// counted ones.
		entry = ctx->timeout_list.prev;
		goto add;
	}
	tail = io_timeout_seq(ctx);
	// With tail 100 and off 5 the target is 105. The next flush then measures its distances from
	// this tail.
	timeout->target_seq = tail + off;
	ctx->cq_last_tm_flush = tail;
	/* Counted timeouts stay in order of their targets, ahead of the
	 * pure timers. */
	list_for_each_prev(entry, &ctx->timeout_list)
	{
		struct io_timeout *nxt = list_entry(entry, struct io_timeout, list);
		struct io_kiocb *nxt_req = cmd_to_io_kiocb(nxt);

		if (!io_timeout_counted(nxt_req))
			continue;
		// Compared as distances from tail, so a wrap does no harm. With tail 100 and targets 103
		// and 110 queued, off 5 passes 110 (5 < 10) and stops at 103 (5 >= 3), landing between
		// them. Equal targets keep their order of arrival. If nothing stops the walk, entry ends
		// as the list head and the request goes first.
		if (off >= nxt->target_seq - tail)
			break;
	}
add:
	list_add(&timeout->list, entry);
	data->timer.function = io_timeout_fn;
	hrtimer_start(&data->timer, io_timeout_ktime(&data->ts), data->mode);
	spin_unlock_irqrestore(&ctx->timeout_lock, flags);
	return IOU_ISSUE_SKIP_COMPLETE;
}

/* Finds a pending timeout by user_data and stops its timer. Caller holds
 * timeout_lock. */
static struct io_kiocb *io_timeout_extract(struct io_ring_ctx *ctx, struct io_cancel_data *cd)
{
	struct io_timeout *timeout;

	list_for_each_entry(timeout, &ctx->timeout_list, list)
	{
		struct io_kiocb *req = cmd_to_io_kiocb(timeout);
		struct io_timeout_data *data = (struct io_timeout_data *)req->async_data;

		if (!io_cancel_req_match(req, cd))
			continue;
		// The search ends at the first match, even when its timer is already firing.
		if (hrtimer_try_to_cancel(&data->timer) == -1)
			return (struct io_kiocb *)ERR_PTR(-EALREADY);
		// The request now belongs to the caller, who has to complete it or link and start it
		// again.
		list_del_init(&timeout->list);
		return req;
	}
	return (struct io_kiocb *)ERR_PTR(-ENOENT);
}

/* Cancels a pending timeout that matches; caller holds completion_lock. */
extern "C" int io_timeout_cancel(struct io_ring_ctx *ctx, struct io_cancel_data *cd)
{
	struct io_kiocb *req;
	unsigned long flags;

	spin_lock_irqsave(&ctx->timeout_lock, flags);
	req = io_timeout_extract(ctx, cd);
	spin_unlock_irqrestore(&ctx->timeout_lock, flags);
	if (IS_ERR(req))
		return (int)PTR_ERR(req);
	/* Counts as an event for other counted timeouts. */
	req_set_fail(req);
	io_req_set_res(req, -ECANCELED, 0);
	req->io_task_work.func = io_req_task_complete;
	__io_req_task_work_add(req, 0);
	return 0;
}

// Changes the time and mode of a pending timeout but not its clock, which still comes from the
// flags given at prep. Returns -ENOENT when nothing matches and -EALREADY when the timer is
// firing.
static int io_timeout_update(struct io_ring_ctx *ctx, u64 user_data, struct timespec64 *ts, enum hrtimer_mode mode)
{
	struct io_kiocb *req;
	unsigned long flags;
	int ret = 0;

	struct io_cancel_data cd = {.ctx = ctx, .data = user_data};

	spin_lock_irqsave(&ctx->timeout_lock, flags);
	req = io_timeout_extract(ctx, &cd);
	if (IS_ERR(req)) {
		ret = (int)PTR_ERR(req);
	} else {
		struct io_timeout *timeout = io_kiocb_to_cmd<struct io_timeout>(req);
		struct io_timeout_data *data = (struct io_timeout_data *)req->async_data;

		/* It becomes a pure timer with the new time. */
		timeout->off = 0;
		data->ts = *ts;
		data->mode = mode;
		// With off now 0 the request is uncounted, so it has to leave its sorted place for the
		// tail.
		list_add_tail(&timeout->list, &ctx->timeout_list);
		hrtimer_init(&data->timer, io_timeout_get_clock(data), mode);
		data->timer.function = io_timeout_fn;
		hrtimer_start(&data->timer, io_timeout_ktime(&data->ts), mode);
	}
	spin_unlock_irqrestore(&ctx->timeout_lock, flags);
	return ret;
}

/* A new time for an armed linked timeout; its stored time stays. */
static int io_linked_timeout_update(struct io_ring_ctx *ctx, u64 user_data, struct timespec64 *ts,
				    enum hrtimer_mode mode)
{
	struct io_timeout *timeout;
	unsigned long flags;
	int ret = -ENOENT;

	spin_lock_irqsave(&ctx->timeout_lock, flags);
	list_for_each_entry(timeout, &ctx->ltimeout_list, list)
	{
		struct io_kiocb *req = cmd_to_io_kiocb(timeout);
		struct io_timeout_data *data = (struct io_timeout_data *)req->async_data;

		if (req->cqe.user_data != user_data)
			continue;
		if (hrtimer_try_to_cancel(&data->timer) == -1) {
			ret = -EALREADY;
			break;
		}
		// The entry stayed on ltimeout_list, so only the timer is set up anew, with its callback,
		// as the mode may differ.
		hrtimer_init(&data->timer, io_timeout_get_clock(data), mode);
		data->timer.function = io_link_timeout_fn;
		hrtimer_start(&data->timer, io_timeout_ktime(ts), mode);
		ret = 0;
		break;
	}
	spin_unlock_irqrestore(&ctx->timeout_lock, flags);
	return ret;
}

int io_timeout_remove_prep(struct io_kiocb *req, const struct io_uring_sqe *sqe)
{
	struct io_timeout_rem *tr = io_kiocb_to_cmd<struct io_timeout_rem>(req);

	if (req->flags & (REQ_F_FIXED_FILE | REQ_F_BUFFER_SELECT))
		return -EINVAL;
	if (sqe->buf_index || sqe->len || sqe->splice_fd_in || sqe->addr3 || sqe->__pad2[0])
		return -EINVAL;
	tr->addr = READ_ONCE(sqe->addr);
	tr->flags = READ_ONCE(sqe->timeout_flags);
	// An update may add only IORING_TIMEOUTF_ABS; clock flags are refused because the target keeps
	// its own clock. A plain removal takes no flags.
	if (tr->flags & IORING_TIMEOUT_UPDATE_MASK) {
		if (tr->flags & ~(IORING_TIMEOUT_UPDATE_MASK | IORING_TIMEOUTF_ABS))
			return -EINVAL;
		// The new time comes from addr2, since addr already carries the target's user_data.
		return io_get_timespec(&tr->ts, READ_ONCE(sqe->addr2));
	}
	if (tr->flags)
		return -EINVAL;
	return 0;
}

int io_timeout_remove(struct io_kiocb *req, unsigned int issue_flags)
{
	struct io_timeout_rem *tr = io_kiocb_to_cmd<struct io_timeout_rem>(req);
	struct io_ring_ctx *ctx = req->ctx;
	int ret;

	if (!(tr->flags & IORING_TIMEOUTF_UPDATE)) {
		struct io_cancel_data cd = {.ctx = ctx, .data = tr->addr};

		// Taken outside timeout_lock, the same order as in io_kill_timeouts; keep it so, or the
		// two can deadlock.
		spin_lock(&ctx->completion_lock);
		ret = io_timeout_cancel(ctx, &cd);
		spin_unlock(&ctx->completion_lock);
	} else if (tr->flags & IORING_TIMEOUTF_LINK_UPDATE)
		ret = io_linked_timeout_update(ctx, tr->addr, &tr->ts,
					       (tr->flags & IORING_TIMEOUTF_ABS) ? HRTIMER_MODE_ABS : HRTIMER_MODE_REL);
	else
		ret = io_timeout_update(ctx, tr->addr, &tr->ts,
					(tr->flags & IORING_TIMEOUTF_ABS) ? HRTIMER_MODE_ABS : HRTIMER_MODE_REL);
	if (ret < 0)
		req_set_fail(req);
	// This is the remove request's own result; a cancelled target gets a separate completion with
	// -ECANCELED.
	io_req_set_res(req, ret, 0);
	return IOU_OK;
}

/* Cancels the pending timeouts of a task (any task when NULL) at
 * teardown; true when it found any. */
extern "C" bool io_kill_timeouts(struct io_ring_ctx *ctx, struct task_struct *task, bool cancel_all)
{
	struct io_timeout *timeout, *tmp;
	unsigned long flags;
	int canceled = 0;

	spin_lock(&ctx->completion_lock);
	spin_lock_irqsave(&ctx->timeout_lock, flags);
	list_for_each_entry_safe(timeout, tmp, &ctx->timeout_list, list)
	{
		struct io_kiocb *req = cmd_to_io_kiocb(timeout);

		if (task && req->task != task)
			continue;
		if (!cancel_all && !(req->flags & REQ_F_INFLIGHT))
			continue;
		// A timeout whose timer is firing is not counted, so false can be returned while one is
		// still on its way to completion.
		if (io_kill_timeout(req, -ECANCELED))
			canceled++;
	}
	spin_unlock_irqrestore(&ctx->timeout_lock, flags);
	spin_unlock(&ctx->completion_lock);
	return canceled != 0;
}
