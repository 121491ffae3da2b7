/* Messages between rings: a request on one ring posts a completion with
 * values of its choosing into another ring, or hands a file of its fixed
 * table over into the other ring's fixed table. The sender never waits
 * for the target's lock while it holds its own: it only tries, and a
 * failure sends the request to a worker, which may wait. A target whose
 * completions run only in its submitter gets a data message through its
 * own task-work list, a file as task work of its submitter. */
#include <korvu/errno.h>
#include <korvu/file.h>
#include <korvu/fs_file.h>
#include <korvu/nospec.h>
#include <korvu/percpu-refcount.h>
#include <korvu/sched.h>
#include <korvu/slab.h>
#include <korvu/task_work.h>

#include "io_uring.h"

enum { IORING_MSG_DATA = 0, IORING_MSG_SEND_FD = 1 };
constexpr u32 IORING_MSG_RINGF_CQE_SKIP = 1u << 0;
constexpr u32 IORING_MSG_RINGF_FLAGS_PASS = 1u << 1;

struct io_msg {
	struct file *file;
	struct file *src_file;
	/* Task work of a file passed to a ring run by its submitter alone. */
	struct callback_head tw;
	u64 user_data;
	u32 len;
	u32 cmd;
	u32 src_fd;
	union {
		u32 dst_fd;
		u32 cqe_flags;
	};
	u32 flags;
};

static inline struct io_ring_ctx *io_msg_target(struct io_msg *msg)
{
	return (struct io_ring_ctx *)msg->file->private_data;
}

static int io_lock_external_ctx(struct io_ring_ctx *octx, unsigned int issue_flags)
{
	/* Holding this ring's lock: never wait for a second ring's. */
	if (!(issue_flags & IO_URING_F_UNLOCKED)) {
		if (!mutex_trylock(&octx->uring_lock))
			return -EAGAIN;
		return 0;
	}
	mutex_lock(&octx->uring_lock);
	return 0;
}

/* In the target's submitter, with the target's uring_lock held by the
 * task-work run: the message's completion joins the ring's CQ, published
 * at the end of the run. */
static void io_msg_tw_complete(struct io_kiocb *req, struct io_tw_state *ts)
{
	struct io_ring_ctx *ctx = req->ctx;

	io_add_aux_cqe(ctx, req->cqe.user_data, req->cqe.res, req->cqe.flags);
	io_free_remote_req(req);
	percpu_ref_put(&ctx->refs);
}

/* A target that runs its completions in its submitter gets the message
 * through its own task-work list, as a request record of its own that
 * pins the ring until it has run. */
static int io_msg_data_remote(struct io_ring_ctx *target, struct io_msg *msg, u32 cflags)
{
	struct task_struct *task = READ_ONCE(target->submitter_task);
	struct io_kiocb *req;

	req = io_alloc_remote_req();
	if (!req)
		return -ENOMEM;
	if (!task) {
		io_free_remote_req(req);
		return -EOWNERDEAD;
	}
	req->ctx = target;
	req->task = task;
	req->opcode = IORING_OP_NOP;
	req->cqe.user_data = msg->user_data;
	req->cqe.res = (s32)msg->len;
	req->cqe.flags = cflags;
	percpu_ref_get(&target->refs);
	req->io_task_work.func = io_msg_tw_complete;
	io_req_task_work_add_remote(req, target, IOU_F_TWQ_LAZY_WAKE);
	return 0;
}

static int io_msg_ring_data(struct io_kiocb *req, unsigned int issue_flags)
{
	struct io_msg *msg = io_kiocb_to_cmd<struct io_msg>(req);
	struct io_ring_ctx *target = io_msg_target(msg);
	u32 flags = 0;

	if (msg->src_fd || msg->flags & ~IORING_MSG_RINGF_FLAGS_PASS)
		return -EINVAL;
	if (!(msg->flags & IORING_MSG_RINGF_FLAGS_PASS) && msg->dst_fd)
		return -EINVAL;
	if (target->flags & IORING_SETUPF_DISABLED)
		return -EBADFD;
	if (msg->flags & IORING_MSG_RINGF_FLAGS_PASS)
		flags = msg->cqe_flags;
	if (target->task_complete)
		return io_msg_data_remote(target, msg, flags);
	/* A polled ring's completions are posted under its lock. */
	if (target->flags & IORING_SETUPF_IOPOLL) {
		if (unlikely(io_lock_external_ctx(target, issue_flags)))
			return -EAGAIN;
	}
	const bool posted = io_post_aux_cqe(target, msg->user_data, (s32)msg->len, flags);
	if (target->flags & IORING_SETUPF_IOPOLL)
		mutex_unlock(&target->uring_lock);
	return posted ? 0 : -EOVERFLOW;
}

static int io_msg_grab_file(struct io_kiocb *req, unsigned int issue_flags)
{
	struct io_msg *msg = io_kiocb_to_cmd<struct io_msg>(req);
	struct io_ring_ctx *ctx = req->ctx;
	int ret = -EBADF;

	io_ring_submit_lock(ctx, issue_flags);
	if (likely(msg->src_fd < ctx->nr_user_files)) {
		struct file *file = io_slot_file(
			&ctx->file_table.files[array_index_nospec(msg->src_fd, ctx->nr_user_files)]);

		if (file) {
			msg->src_file = get_file(file);
			req->flags |= REQ_F_NEED_CLEANUP;
			ret = 0;
		}
	}
	io_ring_submit_unlock(ctx, issue_flags);
	return ret;
}

static int io_msg_install_complete(struct io_kiocb *req, unsigned int issue_flags)
{
	struct io_msg *msg = io_kiocb_to_cmd<struct io_msg>(req);
	struct io_ring_ctx *target = io_msg_target(msg);
	int ret;

	if (unlikely(io_lock_external_ctx(target, issue_flags)))
		return -EAGAIN;
	ret = __io_fixed_fd_install(target, msg->src_file, msg->dst_fd);
	if (ret < 0)
		goto out;
	/* The reference belongs to the target's table now. */
	msg->src_file = nullptr;
	req->flags &= ~REQ_F_NEED_CLEANUP;
	if (!(msg->flags & IORING_MSG_RINGF_CQE_SKIP) && !io_post_aux_cqe(target, msg->user_data, ret, 0))
		ret = -EOVERFLOW;
out:
	mutex_unlock(&target->uring_lock);
	return ret;
}

/* In the target's submitter: the file goes into the target's table as if
 * from a worker, and the sending request completes through its own
 * ring's task work. */
static void io_msg_tw_fd_complete(struct callback_head *head)
{
	struct io_msg *msg = container_of(head, struct io_msg, tw);
	struct io_kiocb *req = cmd_to_io_kiocb(msg);
	int ret = -EOWNERDEAD;

	if (!(current->flags & PF_EXITING))
		ret = io_msg_install_complete(req, IO_URING_F_UNLOCKED);
	if (ret < 0)
		req_set_fail(req);
	io_req_queue_tw_complete(req, ret);
}

/* A target that runs its completions in its submitter takes the file in
 * that task, told at once as by a signal. */
static int io_msg_fd_remote(struct io_kiocb *req)
{
	struct io_msg *msg = io_kiocb_to_cmd<struct io_msg>(req);
	struct task_struct *task = READ_ONCE(io_msg_target(msg)->submitter_task);

	if (unlikely(!task))
		return -EOWNERDEAD;
	init_task_work(&msg->tw, io_msg_tw_fd_complete);
	if (task_work_add(task, &msg->tw, TWA_SIGNAL))
		return -EOWNERDEAD;
	return IOU_ISSUE_SKIP_COMPLETE;
}

static int io_msg_send_fd(struct io_kiocb *req, unsigned int issue_flags)
{
	struct io_msg *msg = io_kiocb_to_cmd<struct io_msg>(req);
	struct io_ring_ctx *target = io_msg_target(msg);

	if (msg->len)
		return -EINVAL;
	if (target == req->ctx)
		return -EINVAL;
	if (target->flags & IORING_SETUPF_DISABLED)
		return -EBADFD;
	if (!msg->src_file) {
		int ret = io_msg_grab_file(req, issue_flags);

		if (unlikely(ret))
			return ret;
	}
	if (target->task_complete)
		return io_msg_fd_remote(req);
	return io_msg_install_complete(req, issue_flags);
}

int io_msg_ring_prep(struct io_kiocb *req, const struct io_uring_sqe *sqe)
{
	struct io_msg *msg = io_kiocb_to_cmd<struct io_msg>(req);

	if (unlikely(sqe->buf_index || sqe->personality))
		return -EINVAL;
	msg->src_file = nullptr;
	msg->user_data = READ_ONCE(sqe->off);
	msg->len = READ_ONCE(sqe->len);
	msg->cmd = (u32)READ_ONCE(sqe->addr);
	msg->src_fd = (u32)READ_ONCE(sqe->addr3);
	msg->dst_fd = READ_ONCE(sqe->file_index);
	msg->flags = READ_ONCE(sqe->msg_ring_flags);
	if (msg->flags & ~(IORING_MSG_RINGF_CQE_SKIP | IORING_MSG_RINGF_FLAGS_PASS))
		return -EINVAL;
	return 0;
}

int io_msg_ring(struct io_kiocb *req, unsigned int issue_flags)
{
	struct io_msg *msg = io_kiocb_to_cmd<struct io_msg>(req);
	int ret;

	ret = -EBADFD;
	if (!io_is_uring_fops(req->file))
		goto done;
	switch (msg->cmd) {
	case IORING_MSG_DATA:
		ret = io_msg_ring_data(req, issue_flags);
		break;
	case IORING_MSG_SEND_FD:
		ret = io_msg_send_fd(req, issue_flags);
		break;
	default:
		ret = -EINVAL;
		break;
	}
done:
	if (ret < 0) {
		if (ret == -EAGAIN || ret == IOU_ISSUE_SKIP_COMPLETE)
			return ret;
		req_set_fail(req);
	}
	io_req_set_res(req, ret, 0);
	return IOU_OK;
}

void io_msg_ring_cleanup(struct io_kiocb *req)
{
	struct io_msg *msg = io_kiocb_to_cmd<struct io_msg>(req);

	if (msg->src_file) {
		fput(msg->src_file);
		msg->src_file = nullptr;
	}
}
