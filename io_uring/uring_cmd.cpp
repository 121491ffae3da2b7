// Pass-through commands: a ring hands the SQE to the file's driver, which
// completes inline, later from its own completion (through the
// submitter's task work, or by being polled), or after a blocking
// reissue from a worker.
#include <korvu/bug.h>
#include <korvu/errno.h>
#include <korvu/fs_file.h>
#include <korvu/io_uring/cmd.h>
#include <korvu/sched.h>
#include <korvu/security.h>
#include <korvu/string.h>

#include "io_uring.h"

static_assert(sizeof(struct io_uring_cmd) <= sizeof(struct io_cmd_data));

/* The async record: room for the SQE of either size. */
struct io_uring_cmd_data {
	struct io_uring_sqe sqes[2];
};
static_assert(sizeof(struct io_uring_cmd_data) == 128);

static size_t uring_sqe_size(struct io_ring_ctx *ctx)
{
	return (ctx->flags & IORING_SETUPF_SQE128) ? 2 * sizeof(struct io_uring_sqe) : sizeof(struct io_uring_sqe);
}

/* The record goes back to the ring's cache only under uring_lock; a
 * command finished elsewhere keeps it, freed with the request. */
static void io_req_uring_cleanup(struct io_kiocb *req, unsigned int issue_flags)
{
	if (!req->async_data || (issue_flags & IO_URING_F_UNLOCKED))
		return;
	io_req_async_data_recycle(req, &req->ctx->uring_cache);
}

/* Points the command at a private copy of its SQE, once: the ring's
 * entry may be reused as soon as the submission call returns. */
static void io_uring_cmd_sqe_copy(struct io_kiocb *req)
{
	struct io_uring_cmd *ioucmd = io_kiocb_to_cmd<struct io_uring_cmd>(req);
	struct io_uring_cmd_data *cache = (struct io_uring_cmd_data *)req->async_data;

	/* No record: the driver already completed the command in line. */
	if (!cache || ioucmd->sqe == cache->sqes)
		return;
	memcpy(cache->sqes, ioucmd->sqe, uring_sqe_size(req->ctx));
	ioucmd->sqe = cache->sqes;
}

int io_uring_cmd_prep(struct io_kiocb *req, const struct io_uring_sqe *sqe)
{
	struct io_uring_cmd *ioucmd = io_kiocb_to_cmd<struct io_uring_cmd>(req);
	struct io_ring_ctx *ctx = req->ctx;

	if (READ_ONCE(sqe->__pad1))
		return -EINVAL;
	ioucmd->flags = READ_ONCE(sqe->uring_cmd_flags);
	if (ioucmd->flags & ~IORING_URING_CMD_FIXED)
		return -EINVAL;
	if (ioucmd->flags & IORING_URING_CMD_FIXED) {
		int ret;

		req->buf_index = READ_ONCE(sqe->buf_index);
		ret = io_req_fixed_buf(req, req->buf_index);
		if (ret)
			return ret;
	}
	ioucmd->cmd_op = READ_ONCE(sqe->cmd_op);
	ioucmd->task_work_cb = nullptr;

	void *cache = io_alloc_cache_get(&ctx->uring_cache);
	if (!cache)
		cache = kmalloc(sizeof(struct io_uring_cmd_data), GFP_KERNEL);
	if (!cache)
		return -ENOMEM;
	req->async_data = cache;
	req->flags |= REQ_F_ASYNC_DATA;
	ioucmd->sqe = sqe;
	/* What will not be issued inline in this call, a worker's request or
	 * one waiting in a chain or behind a drain, reads its own copy. */
	if ((req->flags & (REQ_F_FORCE_ASYNC | REQ_F_IO_DRAIN | IO_REQ_LINK_FLAGS)) || ctx->submit_state.link.head)
		io_uring_cmd_sqe_copy(req);
	return 0;
}

int io_uring_cmd(struct io_kiocb *req, unsigned int issue_flags)
{
	struct io_uring_cmd *ioucmd = io_kiocb_to_cmd<struct io_uring_cmd>(req);
	struct io_ring_ctx *ctx = req->ctx;
	struct file *file = req->file;
	int ret;

	if (!file->f_op->uring_cmd)
		return -EOPNOTSUPP;
	ret = security_uring_cmd(ioucmd);
	if (ret)
		return ret;
	if (ctx->flags & IORING_SETUPF_SQE128)
		issue_flags |= IO_URING_F_SQE128;
	if (io_cqe32(ctx))
		issue_flags |= IO_URING_F_CQE32;
	if (ctx->compat)
		issue_flags |= IO_URING_F_COMPAT;
	if (ctx->flags & IORING_SETUPF_IOPOLL) {
		if (!file->f_op->uring_cmd_iopoll)
			return -EOPNOTSUPP;
		issue_flags |= IO_URING_F_IOPOLL;
		req->iopoll_completed = 0;
	}

	ret = file->f_op->uring_cmd(ioucmd, issue_flags);
	if (ret == -EAGAIN || ret == -EIOCBQUEUED) {
		/* Retried or finished after this call: off the shared ring. */
		if (!(issue_flags & IO_URING_F_UNLOCKED))
			io_uring_cmd_sqe_copy(req);
		return ret == -EAGAIN ? -EAGAIN : IOU_ISSUE_SKIP_COMPLETE;
	}
	if (ret < 0)
		req_set_fail(req);
	io_req_uring_cleanup(req, issue_flags);
	io_req_set_res(req, ret, 0);
	return IOU_OK;
}

/* The driver's callback, run in the submitter's task. */
static void io_uring_cmd_work(struct io_kiocb *req, struct io_tw_state *ts)
{
	struct io_uring_cmd *ioucmd = io_kiocb_to_cmd<struct io_uring_cmd>(req);
	unsigned int flags = IO_URING_F_COMPLETE_DEFER;

	/* A task that cannot take completions: the driver only cleans up. */
	if (current->flags & (PF_EXITING | PF_KTHREAD))
		flags |= IO_URING_F_TASK_DEAD;
	ioucmd->task_work_cb(ioucmd, flags);
}

static void io_uring_cmd_to_iowq(struct io_kiocb *req, struct io_tw_state *ts) { io_queue_iowq(req); }

extern "C" {

void io_uring_cmd_done(struct io_uring_cmd *ioucmd, ssize_t ret, u64 res2, unsigned int issue_flags)
{
	struct io_kiocb *req = cmd_to_io_kiocb(ioucmd);
	struct io_ring_ctx *ctx = req->ctx;

	if ((issue_flags & (IO_URING_F_COMPLETE_DEFER | IO_URING_F_UNLOCKED)) ==
	    (IO_URING_F_COMPLETE_DEFER | IO_URING_F_UNLOCKED)) {
		WARN_ONCE(1, "io_uring: a deferred completion without the ring lock\n");
		return;
	}
	if (ioucmd->flags & IORING_URING_CMDF_CANCELABLE) {
		io_ring_submit_lock(ctx, issue_flags);
		ioucmd->flags &= ~IORING_URING_CMDF_CANCELABLE;
		hlist_del(&req->hash_node);
		io_ring_submit_unlock(ctx, issue_flags);
	}
	if (ret < 0)
		req_set_fail(req);
	io_req_set_res(req, (s32)ret, 0);
	if (io_cqe32(ctx)) {
		req->big_cqe.extra1 = res2;
		req->big_cqe.extra2 = 0;
	}
	if (ctx->flags & IORING_SETUPF_IOPOLL) {
		/* The polling loop posts it, and owns the record from here. */
		smp_store_release(&req->iopoll_completed, 1);
	} else if (issue_flags & IO_URING_F_COMPLETE_DEFER) {
		io_req_uring_cleanup(req, issue_flags);
		io_req_add_compl_list(req);
	} else {
		req->io_task_work.func = io_req_task_complete;
		__io_req_task_work_add(req, 0);
	}
}

void __io_uring_cmd_do_in_task(struct io_uring_cmd *ioucmd, io_uring_cmd_tw_t task_work_cb, unsigned int flags)
{
	struct io_kiocb *req = cmd_to_io_kiocb(ioucmd);

	ioucmd->task_work_cb = task_work_cb;
	req->io_task_work.func = io_uring_cmd_work;
	__io_req_task_work_add(req, flags);
}

/* From the submitter's task: a driver may ask from interrupt context. */
void io_uring_cmd_issue_blocking(struct io_uring_cmd *ioucmd)
{
	struct io_kiocb *req = cmd_to_io_kiocb(ioucmd);

	req->io_task_work.func = io_uring_cmd_to_iowq;
	__io_req_task_work_add(req, 0);
}

int io_uring_cmd_import_fixed(u64 ubuf, unsigned long len, int rw, struct iov_iter *iter, struct io_uring_cmd *ioucmd)
{
	struct io_kiocb *req = cmd_to_io_kiocb(ioucmd);

	if (!(ioucmd->flags & IORING_URING_CMD_FIXED) || !req->imu)
		return -EFAULT;
	return io_import_fixed(rw, iter, req->imu, ubuf, len);
}

void io_uring_cmd_mark_cancelable(struct io_uring_cmd *ioucmd, unsigned int issue_flags)
{
	struct io_kiocb *req = cmd_to_io_kiocb(ioucmd);
	struct io_ring_ctx *ctx = req->ctx;

	io_ring_submit_lock(ctx, issue_flags);
	if (!(ioucmd->flags & IORING_URING_CMDF_CANCELABLE)) {
		ioucmd->flags |= IORING_URING_CMDF_CANCELABLE;
		hlist_add_head(&req->hash_node, &ctx->cancelable_uring_cmd);
	}
	io_ring_submit_unlock(ctx, issue_flags);
}

} // extern "C"

/* Asks the drivers of the ring's cancelable commands (of task, or all) to
 * cancel and complete them; uring_lock held. */
bool io_uring_try_cancel_uring_cmd(struct io_ring_ctx *ctx, struct task_struct *task, bool cancel_all)
{
	struct hlist_node *tmp;
	struct io_kiocb *req;
	bool ret = false;

	lockdep_assert_held(&ctx->uring_lock);
	hlist_for_each_entry_safe(req, tmp, &ctx->cancelable_uring_cmd, hash_node)
	{
		struct io_uring_cmd *cmd = io_kiocb_to_cmd<struct io_uring_cmd>(req);
		struct file *file = req->file;

		if (!cancel_all && req->task != task)
			continue;
		if (cmd->flags & IORING_URING_CMDF_CANCELABLE) {
			file->f_op->uring_cmd(cmd, IO_URING_F_CANCEL | IO_URING_F_COMPLETE_DEFER);
			ret = true;
		}
	}
	if (ctx->submit_state.compl_reqs.next)
		__io_submit_flush_completions(ctx);
	return ret;
}
