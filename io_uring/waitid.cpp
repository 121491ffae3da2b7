// The waitid entry of a ring: instead of sleeping, the request puts a
// callback entry on the submitting process's child-exit queue; a child
// changing state queues task work that looks at the children again in
// the submitter. refs decides who completes: bits 0 to 30 count the
// owners (the issue, a waker, a canceller), bit 31 says a cancel was
// asked for. Waiting requests sit on the ring's waitid_list (under
// uring_lock).
#include <korvu/errno.h>
#include <korvu/pid.h>
#include <korvu/sched.h>
#include <korvu/sched/signal.h>
#include <korvu/slab.h>
#include <korvu/uaccess.h>
#include <korvu/wait.h>
#include <uapi/korvu/signal.h>

#include "../kernel/exit.h"
#include "io_uring.h"

constexpr int IO_WAITID_CANCEL_FLAG = (int)(1u << 31);
constexpr int IO_WAITID_REF_MASK = (int)((1u << 31) - 1);

struct io_waitid {
	struct file *file;
	int which;
	pid_t upid;
	int options;
	atomic_t refs;
	struct wait_queue_head *head;
	void __user *infop;
	struct waitid_info info;
};

struct io_waitid_async {
	struct io_kiocb *req;
	struct wait_opts wo;
};

/* The fields of the siginfo a waitid reports, at their native offsets. */
static bool io_waitid_copy_si(struct io_kiocb *req, int signo)
{
	struct io_waitid *iw = io_kiocb_to_cmd<struct io_waitid>(req);
	char __user *si = (char __user *)iw->infop;

	return !put_user(signo, (int __user *)(si + 0)) && !put_user(0, (int __user *)(si + 4)) &&
	       !put_user(iw->info.cause, (int __user *)(si + 8)) && !put_user(iw->info.pid, (int __user *)(si + 16)) &&
	       !put_user(iw->info.uid, (int __user *)(si + 20)) && !put_user(iw->info.status, (int __user *)(si + 24));
}

/* The request's result from the wait's: a child found reports 0 and its
 * siginfo. Caller holds uring_lock. */
static int io_waitid_finish(struct io_kiocb *req, int ret)
{
	struct io_waitid_async *iwa = (struct io_waitid_async *)req->async_data;
	struct io_waitid *iw = io_kiocb_to_cmd<struct io_waitid>(req);

	hlist_del_init(&req->hash_node);
	if (ret > 0) {
		ret = 0;
		if (iw->infop && !io_waitid_copy_si(req, SIGCHLD))
			ret = -EFAULT;
	}
	put_pid(iwa->wo.wo_pid);
	iwa->wo.wo_pid = nullptr;
	if (ret < 0)
		req_set_fail(req);
	io_req_set_res(req, ret, 0);
	return ret;
}

static void io_waitid_cb(struct io_kiocb *req, struct io_tw_state *ts);

/* Drops one owner reference; when another owner came meanwhile (it left
 * the completion to this one), the entry comes off and the work goes on
 * in task work. False when nobody else holds one. */
static bool io_waitid_drop_ref(struct io_kiocb *req)
{
	struct io_waitid_async *iwa = (struct io_waitid_async *)req->async_data;
	struct io_waitid *iw = io_kiocb_to_cmd<struct io_waitid>(req);

	if (!(atomic_sub_return(1, &iw->refs) & IO_WAITID_REF_MASK))
		return false;
	remove_wait_queue(iw->head, &iwa->wo.child_wait);
	req->io_task_work.func = io_waitid_cb;
	__io_req_task_work_add(req, 0);
	return true;
}

static void io_waitid_cb(struct io_kiocb *req, struct io_tw_state *ts)
{
	struct io_waitid_async *iwa = (struct io_waitid_async *)req->async_data;
	struct io_waitid *iw = io_kiocb_to_cmd<struct io_waitid>(req);
	long ret;

	lockdep_assert_held(&req->ctx->uring_lock);
	/* Run by the ring's fallback worker (the submitter is gone): the
	 * children examined would be the worker's, so the request ends. */
	if (unlikely(current->flags & (PF_EXITING | PF_KTHREAD))) {
		io_waitid_finish(req, -ECANCELED);
		io_req_task_complete(req, ts);
		return;
	}
	ret = __do_wait(&iwa->wo);
	if (ret == -ERESTARTSYS) {
		if (atomic_read(&iw->refs) & IO_WAITID_CANCEL_FLAG) {
			ret = -ECANCELED;
		} else {
			/* Not the change waited for: armed again. */
			add_wait_queue(iw->head, &iwa->wo.child_wait);
			ret = __do_wait(&iwa->wo);
			if (ret == -ERESTARTSYS) {
				io_waitid_drop_ref(req);
				return;
			}
			remove_wait_queue(iw->head, &iwa->wo.child_wait);
		}
	}
	io_waitid_finish(req, (int)ret);
	io_req_task_complete(req, ts);
}

/* Runs under the queue's lock in the task whose state changed. */
static int io_waitid_wait(struct wait_queue_entry *wait, unsigned int mode, int sync, void *key)
{
	struct wait_opts *wo = container_of(wait, struct wait_opts, child_wait);
	struct io_waitid_async *iwa = container_of(wo, struct io_waitid_async, wo);
	struct io_kiocb *req = iwa->req;
	struct io_waitid *iw = io_kiocb_to_cmd<struct io_waitid>(req);
	struct task_struct *p = (struct task_struct *)key;

	if (!pid_child_should_wake(wo, p))
		return 0;
	list_del_init(&wait->entry);
	/* Another owner completes it. */
	if (atomic_fetch_add(1, &iw->refs) & IO_WAITID_REF_MASK)
		return 1;
	req->io_task_work.func = io_waitid_cb;
	__io_req_task_work_add(req, 0);
	return 1;
}

static bool __io_waitid_cancel(struct io_kiocb *req)
{
	struct io_waitid_async *iwa = (struct io_waitid_async *)req->async_data;
	struct io_waitid *iw = io_kiocb_to_cmd<struct io_waitid>(req);

	/* Set whatever happens: a later spurious wake-up does not re-arm. */
	atomic_or(IO_WAITID_CANCEL_FLAG, &iw->refs);
	if (atomic_fetch_add(1, &iw->refs) & IO_WAITID_REF_MASK)
		return false;
	spin_lock_irq(&iw->head->lock);
	list_del_init(&iwa->wo.child_wait.entry);
	spin_unlock_irq(&iw->head->lock);
	io_waitid_finish(req, -ECANCELED);
	req->io_task_work.func = io_req_task_complete;
	__io_req_task_work_add(req, 0);
	return true;
}

extern "C" {

int io_waitid_cancel(struct io_ring_ctx *ctx, struct io_cancel_data *cd, unsigned int issue_flags)
{
	return io_cancel_remove(ctx, cd, issue_flags, &ctx->waitid_list, __io_waitid_cancel);
}

bool io_waitid_remove_all(struct io_ring_ctx *ctx, struct task_struct *task, bool cancel_all)
{
	return io_cancel_remove_all(ctx, task, cancel_all, &ctx->waitid_list, __io_waitid_cancel);
}

} // extern "C"

int io_waitid_prep(struct io_kiocb *req, const struct io_uring_sqe *sqe)
{
	struct io_waitid *iw = io_kiocb_to_cmd<struct io_waitid>(req);

	if (sqe->addr || sqe->buf_index || sqe->addr3 || sqe->waitid_flags)
		return -EINVAL;
	iw->which = (int)READ_ONCE(sqe->len);
	iw->upid = READ_ONCE(sqe->fd);
	iw->options = (int)READ_ONCE(sqe->file_index);
	iw->infop = (void __user *)(uintptr_t)READ_ONCE(sqe->addr2);
	memset(&iw->info, 0, sizeof(iw->info));
	return 0;
}

int io_waitid(struct io_kiocb *req, unsigned int issue_flags)
{
	struct io_waitid *iw = io_kiocb_to_cmd<struct io_waitid>(req);
	struct io_ring_ctx *ctx = req->ctx;
	struct io_waitid_async *iwa;
	long ret;

	iwa = (struct io_waitid_async *)kzalloc(sizeof(*iwa), GFP_KERNEL);
	if (!iwa) {
		req_set_fail(req);
		io_req_set_res(req, -ENOMEM, 0);
		return IOU_OK;
	}
	req->async_data = iwa;
	req->flags |= REQ_F_ASYNC_DATA;
	iwa->req = req;
	ret = kernel_waitid_prepare(&iwa->wo, iw->which, iw->upid, &iw->info, iw->options, nullptr);
	if (ret) {
		io_ring_submit_lock(ctx, issue_flags);
		io_waitid_finish(req, (int)ret);
		io_ring_submit_unlock(ctx, issue_flags);
		return IOU_OK;
	}

	/* The issue's own reference keeps a waker from completing it. */
	atomic_set(&iw->refs, 1);
	io_ring_submit_lock(ctx, issue_flags);
	hlist_add_head(&req->hash_node, &ctx->waitid_list);
	init_waitqueue_func_entry(&iwa->wo.child_wait, io_waitid_wait);
	iwa->wo.child_wait.private_ = req->task;
	/* The queue lives in the submitter's thread-group record, which its
	 * task record keeps and the request holds that: a teardown after the
	 * submitter exited and was reaped still finds it. */
	iw->head = &current->signal->wait_chldexit;
	add_wait_queue(iw->head, &iwa->wo.child_wait);

	ret = __do_wait(&iwa->wo);
	if (ret == -ERESTARTSYS) {
		io_waitid_drop_ref(req);
		io_ring_submit_unlock(ctx, issue_flags);
		return IOU_ISSUE_SKIP_COMPLETE;
	}
	remove_wait_queue(iw->head, &iwa->wo.child_wait);
	io_waitid_finish(req, (int)ret);
	io_ring_submit_unlock(ctx, issue_flags);
	return IOU_OK;
}
