// Waiting for completions: io_uring_enter sleeps until enough CQEs are
// there, a time-out passes, a signal comes or a timeout request fires.
// The waiter runs the task work its requests need meanwhile, and holds
// no lock while it sleeps.
#include <korvu/hrtimer.h>
#include <korvu/ktime.h>
#include <korvu/sched.h>
#include <korvu/sched/signal.h>
#include <korvu/signal.h>
#include <korvu/task_work.h>
#include <korvu/timekeeping.h>
#include <korvu/uaccess.h>
#include <uapi/korvu/time_types.h>

#include "io_uring.h"
#include <trace/events/io_uring.h>

// Puts a task to sleep until the CQ tail reaches a wanted position, or, on a polled ring, has it
// drive the devices itself. io_cqring_wait keeps an io_wait_queue on its stack, shared with the
// wake function and the timer callbacks, so the queue entry and the timer must be gone before it
// returns. Each round publishes how many completions are wanted, marks the task as sleeping,
// checks again for work and only then sleeps; that order keeps a wake-up from being lost. Task
// work runs after each sleep, before the result is judged.
static inline bool io_task_work_pending(struct io_ring_ctx *ctx)
{
	return task_work_pending(current) || !llist_empty(&ctx->work_llist);
}

// With IORING_SETUPF_LOCAL_TASKRUN only the submitter task may run the ring's work; the waits
// below turn other tasks away with -EEXIST.
extern "C" bool io_allowed_run_tw(struct io_ring_ctx *ctx)
{
	return !(ctx->flags & IORING_SETUPF_LOCAL_TASKRUN) || ctx->submitter_task == current;
}

static int io_wake_function(struct wait_queue_entry *curr, unsigned int mode, int wake_flags, void *key)
{
	struct io_wait_queue *iowq = container_of(curr, struct io_wait_queue, wq);

	// Overflowed CQEs and queued local work wake the task whatever the count, because the waiter
	// itself has to deal with them.
	if (io_should_wake(iowq) || test_bit(IO_CHECK_CQ_OVERFLOW_BIT, &iowq->ctx->check_cq) ||
	    !llist_empty(&iowq->ctx->work_llist))
		return autoremove_wake_function(curr, mode, wake_flags, key);
	// A negative return ends the walk of the wait queue, so waiters further on are not looked at.
	return -1;
}

static enum hrtimer_restart io_cqring_timer_wakeup(struct hrtimer *timer)
{
	struct io_wait_queue *iowq = container_of(timer, struct io_wait_queue, t);

	WRITE_ONCE(iowq->hit_timeout, 1);
	// A further sleep in the same wait then uses the final timeout and not the minimum one.
	iowq->min_timeout = 0;
	wake_up_process((struct task_struct *)iowq->wq.private_);
	return HRTIMER_NORESTART;
}

static enum hrtimer_restart io_cqring_min_timer_wakeup(struct hrtimer *timer)
{
	struct io_wait_queue *iowq = container_of(timer, struct io_wait_queue, t);
	struct io_ring_ctx *ctx = iowq->ctx;

	/* The minimum wait ends the wait when something already came, or no
	 * later timeout exists; else one new CQE will do from now on. */
	if (iowq->timeout == KTIME_MAX || iowq->timeout <= iowq->min_timeout)
		goto out_wake;
	if (test_bit(IO_CHECK_CQ_OVERFLOW_BIT, &ctx->check_cq) || !llist_empty(&ctx->work_llist))
		goto out_wake;
	if (READ_ONCE(ctx->rings->cq.tail) != iowq->cq_min_tail)
		goto out_wake;
	if (ctx->cached_cq_tail != READ_ONCE(ctx->rings->cq.head))
		goto out_wake;
	if (ctx->flags & IORING_SETUPF_LOCAL_TASKRUN) {
		atomic_set(&ctx->cq_wait_nr, 1);
		// Keeps the check of work_llist from running ahead of the store to cq_wait_nr.
		smp_mb();
		if (!llist_empty(&ctx->work_llist))
			goto out_wake;
	}
	// If the queue was empty at position 40 and 8 events were wanted, the target drops from 48 to
	// 41.
	iowq->cq_tail = iowq->cq_min_tail + 1;
	timer->function = io_cqring_timer_wakeup;
	hrtimer_set_expires(timer, iowq->timeout);
	return HRTIMER_RESTART;
out_wake:
	return io_cqring_timer_wakeup(timer);
}

static int io_cqring_schedule_timeout(struct io_wait_queue *iowq, clockid_t clock_id, ktime_t start_time)
{
	ktime_t timeout;

	hrtimer_init(&iowq->t, clock_id, HRTIMER_MODE_ABS);
	if (iowq->min_timeout) {
		// Counted from the start of the whole wait, so going round the loop does not lengthen it.
		timeout = ktime_add_ns(start_time, (u64)iowq->min_timeout);
		iowq->t.function = io_cqring_min_timer_wakeup;
	} else {
		timeout = iowq->timeout;
		iowq->t.function = io_cqring_timer_wakeup;
	}
	hrtimer_start_range_ns(&iowq->t, timeout, 0, HRTIMER_MODE_ABS);
	// The timer may have fired already, in which case sleeping could miss its wake-up.
	if (!READ_ONCE(iowq->hit_timeout))
		schedule();
	// Waits for a running callback too, which matters because the timer lives in the stack frame
	// of io_cqring_wait.
	hrtimer_cancel(&iowq->t);
	__set_current_state(TASK_RUNNING);
	return READ_ONCE(iowq->hit_timeout) ? -ETIME : 0;
}

// Returns 1 to look again without sleeping, 0 after a wake-up or when enough is there, and a
// negative error to end the wait. The task state is already set, so a wake-up that comes after
// these checks makes schedule return soon.
static int io_cqring_wait_schedule(struct io_ring_ctx *ctx, struct io_wait_queue *iowq, ktime_t start_time)
{
	struct io_uring_task *tctx = current->io_uring;
	int ret = 0;

	if (unlikely(READ_ONCE(ctx->check_cq)))
		return 1;
	if (unlikely(io_task_work_pending(ctx)))
		return 1;
	if (unlikely(task_sigpending(current)))
		return -EINTR;
	if (unlikely(io_should_wake(iowq)))
		return 0;
	// The sleep counts as I/O wait only while the task has requests in flight.
	if (tctx && atomic_long_read(&tctx->inflight) > 0)
		current->in_iowait = 1;
	if (iowq->timeout != KTIME_MAX || iowq->min_timeout)
		ret = io_cqring_schedule_timeout(iowq, CLOCK_MONOTONIC, start_time);
	else
		schedule();
	current->in_iowait = 0;
	return ret;
}

extern "C" int io_cqring_wait(struct io_ring_ctx *ctx, int min_events, u32 flags, struct ext_arg *ext_arg)
{
	struct io_wait_queue iowq;
	struct io_rings *rings = ctx->rings;
	ktime_t start_time;
	int ret;

	if (!io_allowed_run_tw(ctx))
		return -EEXIST;
	// Work that is ready may post the wanted CQEs, and then the call returns without reading the
	// caller's time or signal mask.
	if (!llist_empty(&ctx->work_llist))
		io_run_local_work(ctx, min_events);
	io_run_task_work();
	io_cqring_overflow_flush(ctx);
	if (io_cqring_events(ctx) >= (unsigned int)min_events)
		return 0;

	init_waitqueue_func_entry(&iowq.wq, io_wake_function);
	iowq.wq.private_ = current;
	INIT_LIST_HEAD(&iowq.wq.entry);
	iowq.ctx = ctx;
	// Counted from head, so unread CQEs count too: with head 10, tail 12 and min_events 5 the
	// target is 15, three more than now.
	iowq.cq_tail = READ_ONCE(rings->cq.head) + (unsigned int)min_events;
	iowq.cq_min_tail = READ_ONCE(rings->cq.tail);
	iowq.nr_timeouts = (unsigned int)atomic_read(&ctx->cq_timeouts);
	iowq.hit_timeout = 0;
	iowq.min_timeout = ext_arg->min_time;
	iowq.timeout = KTIME_MAX;
	start_time = io_get_time(ctx);

	if (ext_arg->ts) {
		struct __kernel_timespec kts;

		if (copy_from_user(&kts, ext_arg->ts, sizeof(kts)))
			return -EFAULT;
		if (kts.tv_sec < 0 || kts.tv_nsec < 0 || kts.tv_nsec >= NSEC_PER_SEC)
			return -EINVAL;
		iowq.timeout = kts.tv_sec >= KTIME_SEC_MAX ? KTIME_MAX : ktime_set(kts.tv_sec, kts.tv_nsec);
		// A relative time becomes a fixed end point, while KTIME_MAX, meaning no limit, is not
		// shifted.
		if (!(flags & IORING_ENTERF_ABS_TIMER) && iowq.timeout != KTIME_MAX)
			iowq.timeout = ktime_add_safe(iowq.timeout, start_time);
		else if ((flags & IORING_ENTERF_ABS_TIMER) && ctx->clockid != CLOCK_MONOTONIC &&
			 iowq.timeout != KTIME_MAX)
			/* Timers run on the monotonic clock. */
			iowq.timeout -= ctx->clock_offset;
	}
	// Nothing may return early after this succeeds, as the mask is restored only at the end.
	if (ext_arg->sig) {
		ret = set_user_sigmask(ext_arg->sig, ext_arg->argsz);
		if (ret)
			return ret;
	}
	if (!list_empty_careful(&ctx->napi_list))
		__io_napi_busy_loop(ctx, &iowq);

	trace_io_uring_cqring_wait(ctx, min_events);
	do {
		unsigned long check_cq;
		int nr_wait;

		if (!READ_ONCE(iowq.hit_timeout))
			nr_wait = (int)(iowq.cq_tail - READ_ONCE(rings->cq.tail));
		else
			nr_wait = 1;
		// Only the submitter can wait here, so it stays off cq_wait and is woken as a task.
		if (ctx->flags & IORING_SETUPF_LOCAL_TASKRUN) {
			atomic_set(&ctx->cq_wait_nr, nr_wait);
			set_current_state(TASK_INTERRUPTIBLE);
		} else {
			prepare_to_wait_exclusive(&ctx->cq_wait, &iowq.wq, TASK_INTERRUPTIBLE);
		}
		ret = io_cqring_wait_schedule(ctx, &iowq, start_time);
		__set_current_state(TASK_RUNNING);
		atomic_set(&ctx->cq_wait_nr, -1);

		// Done even after a time-out or signal, as CQEs posted now still turn the result into
		// success.
		if (!llist_empty(&ctx->work_llist))
			io_run_local_work(ctx, nr_wait);
		io_run_task_work();
		if (ret < 0)
			break;
		check_cq = READ_ONCE(ctx->check_cq);
		if (unlikely(check_cq)) {
			if (check_cq & (1ul << IO_CHECK_CQ_OVERFLOW_BIT))
				io_cqring_overflow_flush(ctx);
			if (check_cq & (1ul << IO_CHECK_CQ_DROPPED_BIT)) {
				ret = -EBADR;
				break;
			}
		}
		if (io_should_wake(&iowq)) {
			ret = 0;
			break;
		}
		cond_resched();
	} while (1);

	if (!(ctx->flags & IORING_SETUPF_LOCAL_TASKRUN))
		finish_wait(&ctx->cq_wait, &iowq.wq);
	// On -EINTR the temporary mask stays, so that the signal is delivered under it.
	restore_saved_sigmask_unless(ret == -EINTR);
	// An error is reported only when the ring is empty.
	return READ_ONCE(rings->cq.head) == READ_ONCE(rings->cq.tail) ? ret : 0;
}

/* Waiting on a polled ring (uring_lock held): no interrupt will come, so
 * the waiter polls the devices itself until min_events completions were
 * reaped, running task work between looks. */
extern "C" int io_iopoll_check(struct io_ring_ctx *ctx, unsigned int min_events)
{
	unsigned int nr_events = 0;
	unsigned long check_cq;

	if (!io_allowed_run_tw(ctx))
		return -EEXIST;
	check_cq = READ_ONCE(ctx->check_cq);
	if (unlikely(check_cq)) {
		if (check_cq & (1ul << IO_CHECK_CQ_OVERFLOW_BIT))
			__io_cqring_overflow_flush(ctx, false);
		if (check_cq & (1ul << IO_CHECK_CQ_DROPPED_BIT))
			return -EBADR;
	}
	/* CQEs not yet reaped by user space end the wait at once. */
	if (io_cqring_events(ctx))
		return 0;
	// With min_events 0 the body runs just once.
	do {
		if (wq_list_empty(&ctx->iopoll_list) || io_task_work_pending(ctx)) {
			unsigned int tail = ctx->cached_cq_tail;

			(void)io_run_local_work_locked(ctx, (int)min_events);
			if (task_work_pending(current) || wq_list_empty(&ctx->iopoll_list)) {
				// Task work may need uring_lock itself, so it cannot run with the lock held.
				mutex_unlock(&ctx->uring_lock);
				io_run_task_work();
				mutex_lock(&ctx->uring_lock);
			}
			/* Task work that posted, or nothing left to poll for. */
			if (tail != ctx->cached_cq_tail || wq_list_empty(&ctx->iopoll_list))
				break;
		}
		int ret = io_do_iopoll(ctx, !min_events);

		if (unlikely(ret < 0))
			return ret;
		if (task_sigpending(current))
			return -EINTR;
		// Ends the wait with 0, possibly short of min_events, so the caller cannot take 0 as proof
		// of the count.
		if (need_resched())
			break;
		nr_events += (unsigned int)ret;
	} while (nr_events < min_events);
	return 0;
}
