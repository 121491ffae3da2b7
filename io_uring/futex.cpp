// Futex entries of a ring: a wait on one futex word or on several, and a
// wake. A waiting request puts an entry on the futex bucket as a sleeping
// thread would, with a wake callback of its own that completes the
// request through task work instead of waking anybody. Waiting requests
// sit on the ring's futex_list (under uring_lock) for cancellation and
// teardown.
#include <korvu/bitops.h>
#include <korvu/errno.h>
#include <korvu/sched.h>
#include <korvu/slab.h>
#include <korvu/uaccess.h>
#include <uapi/korvu/futex.h>

#include "../kernel/futex/futex.h"
#include "io_uring.h"

struct io_futex {
	struct file *file;
	union {
		u32 __user *uaddr;
		struct futex_waitv __user *uwaitv;
	};
	unsigned long futex_val;
	unsigned long futex_mask;
	/* Bit 0: claimed by whoever completes a vector wait. */
	unsigned long futexv_owned;
	u32 futex_flags;
	unsigned int futex_nr;
	bool futexv_unqueued;
};

/* A single wait's entry on its bucket. */
struct io_futex_data {
	struct futex_q q;
	struct io_kiocb *req;
};

/* Task work runs with uring_lock held: the record goes back to the
 * ring's cache, or is freed with the request when the cache is full. */
static void io_futex_complete(struct io_kiocb *req, struct io_tw_state *ts)
{
	io_req_async_data_recycle(req, &req->ctx->futex_cache);
	hlist_del_init(&req->hash_node);
	io_req_task_complete(req, ts);
}

static void io_futexv_complete(struct io_kiocb *req, struct io_tw_state *ts)
{
	struct io_futex *iof = io_kiocb_to_cmd<struct io_futex>(req);
	struct futex_vector *futexv = (struct futex_vector *)req->async_data;

	if (!iof->futexv_unqueued) {
		int res = futex_unqueue_multiple(futexv, (int)iof->futex_nr);

		if (res != -1)
			io_req_set_res(req, res, 0);
	}
	hlist_del_init(&req->hash_node);
	io_req_task_complete(req, ts);
}

static bool io_futexv_claim(struct io_futex *iof)
{
	if (test_bit(0, &iof->futexv_owned) || test_and_set_bit_lock(0, &iof->futexv_owned))
		return false;
	return true;
}

/* Takes a waiting request off its bucket for cancellation; false when a
 * waker got there first (and completes it). */
static bool __io_futex_cancel(struct io_kiocb *req)
{
	if (req->opcode == IORING_OP_FUTEX_WAIT) {
		struct io_futex_data *ifd = (struct io_futex_data *)req->async_data;

		if (!futex_unqueue(&ifd->q))
			return false;
		req->io_task_work.func = io_futex_complete;
	} else {
		struct io_futex *iof = io_kiocb_to_cmd<struct io_futex>(req);

		if (!io_futexv_claim(iof))
			return false;
		req->io_task_work.func = io_futexv_complete;
	}
	hlist_del_init(&req->hash_node);
	req_set_fail(req);
	io_req_set_res(req, -ECANCELED, 0);
	__io_req_task_work_add(req, 0);
	return true;
}

extern "C" {

bool io_futex_cache_init(struct io_ring_ctx *ctx)
{
	return io_alloc_cache_init(&ctx->futex_cache, IO_FUTEX_ALLOC_CACHE_MAX);
}

void io_futex_cache_free(struct io_ring_ctx *ctx) { io_alloc_cache_free(&ctx->futex_cache, kfree); }

int io_futex_cancel(struct io_ring_ctx *ctx, struct io_cancel_data *cd, unsigned int issue_flags)
{
	return io_cancel_remove(ctx, cd, issue_flags, &ctx->futex_list, __io_futex_cancel);
}

bool io_futex_remove_all(struct io_ring_ctx *ctx, struct task_struct *task, bool cancel_all)
{
	return io_cancel_remove_all(ctx, task, cancel_all, &ctx->futex_list, __io_futex_cancel);
}

} // extern "C"

int io_futex_prep(struct io_kiocb *req, const struct io_uring_sqe *sqe)
{
	struct io_futex *iof = io_kiocb_to_cmd<struct io_futex>(req);
	u32 flags;

	if (unlikely(sqe->len || sqe->futex_flags || sqe->buf_index || sqe->file_index))
		return -EINVAL;
	iof->uaddr = (u32 __user *)(uintptr_t)READ_ONCE(sqe->addr);
	iof->futex_val = READ_ONCE(sqe->addr2);
	iof->futex_mask = READ_ONCE(sqe->addr3);
	flags = (u32)READ_ONCE(sqe->fd);
	if (flags & ~FUTEX2_VALID_MASK)
		return -EINVAL;
	iof->futex_flags = futex2_to_flags(flags);
	if (!futex_flags_valid(iof->futex_flags))
		return -EINVAL;
	if (!futex_validate_input(iof->futex_flags, iof->futex_val) ||
	    !futex_validate_input(iof->futex_flags, iof->futex_mask))
		return -EINVAL;
	return 0;
}

/* Runs in the waker with the bucket locked: only dequeue and hand the
 * completion to task work. */
static void io_futex_wake_fn(struct wake_q_head *wake_q, struct futex_q *q)
{
	struct io_futex_data *ifd = container_of(q, struct io_futex_data, q);
	struct io_kiocb *req = ifd->req;

	if (unlikely(!__futex_wake_mark(q)))
		return;
	io_req_set_res(req, 0, 0);
	req->io_task_work.func = io_futex_complete;
	__io_req_task_work_add(req, 0);
}

int io_futex_wait(struct io_kiocb *req, unsigned int issue_flags)
{
	struct io_futex *iof = io_kiocb_to_cmd<struct io_futex>(req);
	struct io_ring_ctx *ctx = req->ctx;
	struct futex_hash_bucket *hb;
	struct io_futex_data *ifd;
	int ret;

	if (!iof->futex_mask) {
		ret = -EINVAL;
		goto done;
	}
	io_ring_submit_lock(ctx, issue_flags);
	ifd = (struct io_futex_data *)io_alloc_cache_get(&ctx->futex_cache);
	if (!ifd)
		ifd = (struct io_futex_data *)kmalloc(sizeof(*ifd), GFP_NOWAIT | __GFP_NOWARN);
	if (!ifd) {
		ret = -ENOMEM;
		goto done_unlock;
	}
	req->async_data = ifd;
	req->flags |= REQ_F_ASYNC_DATA;
	ifd->q = futex_q_init;
	ifd->q.bitset = (u32)iof->futex_mask;
	ifd->q.wake = io_futex_wake_fn;
	ifd->q.wake_data = req;
	ifd->req = req;

	ret = futex_wait_setup(iof->uaddr, (u32)iof->futex_val, iof->futex_flags, &ifd->q, &hb);
	if (!ret) {
		hlist_add_head(&req->hash_node, &ctx->futex_list);
		io_ring_submit_unlock(ctx, issue_flags);
		futex_queue(&ifd->q, hb, current);
		return IOU_ISSUE_SKIP_COMPLETE;
	}
done_unlock:
	io_ring_submit_unlock(ctx, issue_flags);
done:
	if (ret < 0)
		req_set_fail(req);
	io_req_set_res(req, ret, 0);
	return IOU_OK;
}

int io_futex_wake(struct io_kiocb *req, unsigned int issue_flags)
{
	struct io_futex *iof = io_kiocb_to_cmd<struct io_futex>(req);
	int ret;

	/* Strict: waking nobody gives 0. */
	ret = futex_wake(iof->uaddr, FLAGS_STRICT | iof->futex_flags, (int)iof->futex_val, (u32)iof->futex_mask);
	if (ret < 0)
		req_set_fail(req);
	io_req_set_res(req, ret, 0);
	return IOU_OK;
}

/* A waker of any word of a vector wait; the first to claim it completes
 * it. */
static void io_futex_wakev_fn(struct wake_q_head *wake_q, struct futex_q *q)
{
	struct io_kiocb *req = (struct io_kiocb *)q->wake_data;
	struct io_futex *iof = io_kiocb_to_cmd<struct io_futex>(req);

	if (!io_futexv_claim(iof))
		return;
	if (unlikely(!__futex_wake_mark(q)))
		return;
	io_req_set_res(req, 0, 0);
	req->io_task_work.func = io_futexv_complete;
	__io_req_task_work_add(req, 0);
}

int io_futexv_prep(struct io_kiocb *req, const struct io_uring_sqe *sqe)
{
	struct io_futex *iof = io_kiocb_to_cmd<struct io_futex>(req);
	struct futex_vector *futexv;
	int ret;

	if (unlikely(sqe->fd || sqe->buf_index || sqe->file_index || sqe->addr2 || sqe->futex_flags || sqe->addr3))
		return -EINVAL;
	iof->uwaitv = (struct futex_waitv __user *)(uintptr_t)READ_ONCE(sqe->addr);
	iof->futex_nr = READ_ONCE(sqe->len);
	if (!iof->futex_nr || iof->futex_nr > FUTEX_WAITV_MAX)
		return -EINVAL;
	futexv = (struct futex_vector *)kcalloc(iof->futex_nr, sizeof(*futexv), GFP_KERNEL);
	if (!futexv)
		return -ENOMEM;
	ret = futex_parse_waitv(futexv, iof->uwaitv, iof->futex_nr, io_futex_wakev_fn, req);
	if (ret) {
		kfree(futexv);
		return ret;
	}
	iof->futexv_owned = 0;
	iof->futexv_unqueued = false;
	req->async_data = futexv;
	req->flags |= REQ_F_ASYNC_DATA;
	return 0;
}

int io_futexv_wait(struct io_kiocb *req, unsigned int issue_flags)
{
	struct io_futex *iof = io_kiocb_to_cmd<struct io_futex>(req);
	struct futex_vector *futexv = (struct futex_vector *)req->async_data;
	struct io_ring_ctx *ctx = req->ctx;
	int ret, woken = -1;

	io_ring_submit_lock(ctx, issue_flags);
	ret = futex_wait_multiple_setup(futexv, (int)iof->futex_nr, &woken);
	if (ret < 0) {
		io_ring_submit_unlock(ctx, issue_flags);
		req_set_fail(req);
		io_req_set_res(req, ret, 0);
		return IOU_OK;
	}
	if (!ret) {
		/* Set-up leaves the state a sleeper would want. */
		__set_current_state(TASK_RUNNING);
		hlist_add_head(&req->hash_node, &ctx->futex_list);
	} else {
		/* Woken during set-up, which dequeued every entry: the waker's
		 * task work completes it. */
		iof->futexv_unqueued = true;
		if (woken != -1)
			io_req_set_res(req, woken, 0);
	}
	io_ring_submit_unlock(ctx, issue_flags);
	return IOU_ISSUE_SKIP_COMPLETE;
}
