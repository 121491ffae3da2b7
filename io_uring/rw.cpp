// Read and write operations: plain, vectored and registered-buffer forms.
// A request is first issued without blocking; a file that would block
// makes it return -EAGAIN, and the worker pool issues it again in
// blocking mode. Progress made before an -EAGAIN is kept in bytes_done
// and the iterator state, so one CQE reports the whole transfer. A file
// that queues the transfer to a device (direct I/O) answers -EIOCBQUEUED
// and completes it later through io_complete_rw, from the device's
// completion, by task work in the submitter. On a polled ring
// (IORING_SETUPF_IOPOLL) the device raises no interrupt for it: the
// request waits on the ring's iopoll_list until io_do_iopoll, called by
// the waiting submitter or the submission thread, polls the device and
// finds it done.
#include <korvu/blk-mq.h>
#include <korvu/errno.h>
#include <korvu/fs.h>
#include <korvu/fs_file.h>
#include <korvu/iocontext.h>
#include <korvu/poll.h>
#include <korvu/preempt.h>
#include <korvu/sched/signal.h>
#include <korvu/slab.h>
#include <korvu/uaccess.h>
#include <korvu/uio.h>
#include <uapi/korvu/poll.h>
#include <uapi/korvu/uio.h>

#include "io_uring.h"
#include <trace/events/io_uring.h>

struct io_rw {
	/* Must be first: its file pointer is the request's. */
	struct kiocb kiocb;
	u64 addr;
	u32 len;
	rwf_t flags;
};

struct io_async_rw {
	size_t bytes_done;
	struct iov_iter iter;
	struct iov_iter_state iter_state;
	struct iovec fast_iov;
	struct iovec *free_iovec;
	int free_iov_nr;
};
static_assert(sizeof(struct io_async_rw) <= 160);

static int io_import_vec(int ddir, struct io_kiocb *req, struct io_async_rw *io, const struct iovec __user *uvec,
			 unsigned int nr)
{
	struct iovec *iov = io->free_iovec ? io->free_iovec : &io->fast_iov;
	unsigned int fast = io->free_iovec ? (unsigned int)io->free_iov_nr : 1;
	ssize_t ret;

	if (nr > UIO_MAXIOV)
		return -EINVAL;
	ret = __import_iovec(ddir, uvec, nr, fast, &iov, &io->iter, req->ctx->compat);
	if (unlikely(ret < 0))
		return (int)ret;
	if (iov) {
		req->flags |= REQ_F_NEED_CLEANUP;
		if (io->free_iovec != iov)
			kfree(io->free_iovec);
		io->free_iovec = iov;
		io->free_iov_nr = (int)io->iter.nr_segs;
	}
	return 0;
}

static int __io_import_iovec(int ddir, struct io_kiocb *req, struct io_async_rw *io)
{
	const struct io_issue_def *def = &io_issue_defs[req->opcode];
	struct io_rw *rw = io_kiocb_to_cmd<struct io_rw>(req);

	if (!def->vectored)
		return import_ubuf(ddir, (void __user *)(unsigned long)rw->addr, rw->len, &io->iter);
	return io_import_vec(ddir, req, io, (const struct iovec __user *)(unsigned long)rw->addr, rw->len);
}

/* Preparation runs under uring_lock, so the ring's cache serves it. A
 * cached record keeps the iovec array it had, to be freed or reused. */
static struct io_async_rw *io_rw_alloc_async(struct io_kiocb *req)
{
	struct io_async_rw *io = (struct io_async_rw *)io_alloc_cache_get(&req->ctx->rw_cache);

	if (io) {
		if (io->free_iovec)
			req->flags |= REQ_F_NEED_CLEANUP;
	} else {
		io = (struct io_async_rw *)kmalloc(sizeof(*io), GFP_KERNEL);
		if (!io)
			return nullptr;
		io->free_iovec = nullptr;
		io->free_iov_nr = 0;
	}
	io->bytes_done = 0;
	req->async_data = io;
	req->flags |= REQ_F_ASYNC_DATA;
	return io;
}

/* Gives a finished request's record back to the ring. A request that went
 * through the worker pool may still be looked at there, and an unlocked
 * issue cannot touch the cache: those keep the record (only the iovec
 * array goes when unlocked) until the request is freed. */
static void io_req_rw_cleanup(struct io_kiocb *req, unsigned int issue_flags)
{
	struct io_async_rw *io = (struct io_async_rw *)req->async_data;

	if (!io || (req->flags & REQ_F_REFCOUNT))
		return;
	if (issue_flags & IO_URING_F_UNLOCKED) {
		kfree(io->free_iovec);
		io->free_iovec = nullptr;
		io->free_iov_nr = 0;
		req->flags &= ~REQ_F_NEED_CLEANUP;
		return;
	}
	io_req_async_data_recycle(req, &req->ctx->rw_cache);
}

void io_rw_cache_free(const void *entry)
{
	const struct io_async_rw *io = (const struct io_async_rw *)entry;

	kfree(io->free_iovec);
	kfree(io);
}

static int io_prep_rw(struct io_kiocb *req, const struct io_uring_sqe *sqe, int ddir, bool do_import)
{
	struct io_rw *rw = io_kiocb_to_cmd<struct io_rw>(req);
	struct io_async_rw *io;
	unsigned int ioprio;
	int ret;

	rw->kiocb.ki_pos = (loff_t)READ_ONCE(sqe->off);
	req->buf_index = READ_ONCE(sqe->buf_index);
	ioprio = READ_ONCE(sqe->ioprio);
	if (ioprio) {
		ret = ioprio_check_cap((int)ioprio);
		if (ret)
			return ret;
		rw->kiocb.ki_ioprio = (u16)ioprio;
	} else {
		rw->kiocb.ki_ioprio = get_current_ioprio();
	}
	rw->kiocb.dio_complete = nullptr;
	rw->addr = READ_ONCE(sqe->addr);
	rw->len = READ_ONCE(sqe->len);
	rw->flags = (rwf_t)READ_ONCE(sqe->rw_flags);

	io = io_rw_alloc_async(req);
	if (!io)
		return -ENOMEM;
	if (!do_import || (req->flags & REQ_F_BUFFER_SELECT))
		return 0;
	ret = __io_import_iovec(ddir, req, io);
	if (unlikely(ret < 0))
		return ret;
	iov_iter_save_state(&io->iter, &io->iter_state);
	return 0;
}

int io_prep_read(struct io_kiocb *req, const struct io_uring_sqe *sqe) { return io_prep_rw(req, sqe, ITER_DEST, true); }

int io_prep_write(struct io_kiocb *req, const struct io_uring_sqe *sqe)
{
	return io_prep_rw(req, sqe, ITER_SOURCE, true);
}

int io_prep_readv(struct io_kiocb *req, const struct io_uring_sqe *sqe)
{
	return io_prep_rw(req, sqe, ITER_DEST, true);
}

int io_prep_writev(struct io_kiocb *req, const struct io_uring_sqe *sqe)
{
	return io_prep_rw(req, sqe, ITER_SOURCE, true);
}

static int io_prep_rw_fixed(struct io_kiocb *req, const struct io_uring_sqe *sqe, int ddir)
{
	struct io_rw *rw = io_kiocb_to_cmd<struct io_rw>(req);
	struct io_async_rw *io;
	int ret;

	ret = io_prep_rw(req, sqe, ddir, false);
	if (unlikely(ret))
		return ret;
	ret = io_req_fixed_buf(req, req->buf_index);
	if (unlikely(ret))
		return ret;
	io = (struct io_async_rw *)req->async_data;
	ret = io_import_fixed(ddir, &io->iter, req->imu, rw->addr, rw->len);
	iov_iter_save_state(&io->iter, &io->iter_state);
	return ret;
}

int io_prep_read_fixed(struct io_kiocb *req, const struct io_uring_sqe *sqe)
{
	return io_prep_rw_fixed(req, sqe, ITER_DEST);
}

int io_prep_write_fixed(struct io_kiocb *req, const struct io_uring_sqe *sqe)
{
	return io_prep_rw_fixed(req, sqe, ITER_SOURCE);
}

void io_readv_writev_cleanup(struct io_kiocb *req)
{
	struct io_async_rw *io = (struct io_async_rw *)req->async_data;

	if (io) {
		kfree(io->free_iovec);
		io->free_iovec = nullptr;
	}
}

void io_rw_fail(struct io_kiocb *req)
{
	struct io_async_rw *io = (struct io_async_rw *)req->async_data;

	if (io && io->bytes_done) {
		int res = req->cqe.res;

		io_req_set_res(req, (s32)(res > 0 ? (int)io->bytes_done + res : (int)io->bytes_done), req->cqe.flags);
	}
}

static inline loff_t *io_kiocb_update_pos(struct io_kiocb *req)
{
	struct io_rw *rw = io_kiocb_to_cmd<struct io_rw>(req);

	if (rw->kiocb.ki_pos != -1)
		return &rw->kiocb.ki_pos;
	if (!(req->file->f_mode & FM_STREAM)) {
		req->flags |= REQ_F_CUR_POS;
		rw->kiocb.ki_pos = req->file->f_pos;
		return &rw->kiocb.ki_pos;
	}
	rw->kiocb.ki_pos = 0;
	return nullptr;
}

static inline struct io_kiocb *io_rw_req(struct kiocb *kiocb)
{
	return container_of(reinterpret_cast<struct io_cmd_data *>(kiocb), struct io_kiocb, cmd);
}

static inline bool io_is_reg_or_blk(struct file *file)
{
	umode_t m = file_inode(file)->i_mode;

	return S_ISREG(m) || S_ISBLK(m);
}

static int io_fixup_rw_res(struct io_kiocb *req, ssize_t res);

/* A device that could not take the request now (-EAGAIN) is asked again
 * by the worker pool, blocking, when the answer came synchronously in the
 * submitting thread group; from interrupt context or elsewhere the
 * answer is the result. */
static bool io_rw_should_reissue(struct io_kiocb *req)
{
	if (!io_is_reg_or_blk(req->file) || (req->flags & REQ_F_NOWAIT))
		return false;
	if ((io_wq_current_is_worker() && !(req->ctx->flags & IORING_SETUPF_IOPOLL)) ||
	    percpu_ref_is_dying(&req->ctx->refs))
		return false;
	return in_task() && same_thread_group(req->task, current);
}

/* Task work of a transfer the device finished. */
static void io_req_rw_complete(struct io_kiocb *req, struct io_tw_state *ts)
{
	struct io_rw *rw = io_kiocb_to_cmd<struct io_rw>(req);

	if ((rw->kiocb.ki_flags & KI_F_WRITE) && S_ISREG(file_inode(req->file)->i_mode))
		kiocb_end_write(&rw->kiocb);
	if ((req->flags & REQ_F_CUR_POS) && req->cqe.res >= 0)
		req->file->f_pos = rw->kiocb.ki_pos;
	io_req_rw_cleanup(req, 0);
	io_req_task_complete(req, ts);
}

/* The device's completion; may run in interrupt context. */
static void io_complete_rw(struct kiocb *kiocb, long res)
{
	struct io_kiocb *req = io_rw_req(kiocb);

	if (res != req->cqe.res) {
		if ((res == -EAGAIN || res == -EOPNOTSUPP) && io_rw_should_reissue(req)) {
			req->flags |= REQ_F_REISSUE | REQ_F_BL_NO_RECYCLE;
			return;
		}
		if (res < 0)
			req_set_fail(req);
	}
	io_req_set_res(req, io_fixup_rw_res(req, res), 0);
	req->io_task_work.func = io_req_rw_complete;
	__io_req_task_work_add(req, IOU_F_TWQ_LAZY_WAKE);
}

/* The device's completion of a polled request, found by the poller (or,
 * for a transfer the device took on an interrupt-driven queue, from its
 * interrupt): only the result is stored; io_do_iopoll posts it. */
static void io_complete_rw_iopoll(struct kiocb *kiocb, long res)
{
	struct io_kiocb *req = io_rw_req(kiocb);

	if ((kiocb->ki_flags & KI_F_WRITE) && S_ISREG(file_inode(req->file)->i_mode))
		kiocb_end_write(kiocb);
	if (unlikely(res != req->cqe.res)) {
		if (res == -EAGAIN && io_rw_should_reissue(req))
			req->flags |= REQ_F_REISSUE | REQ_F_BL_NO_RECYCLE;
		else
			req->cqe.res = (s32)res;
	}
	if (req->cqe.res >= 0)
		req->cqe.res = io_fixup_rw_res(req, req->cqe.res);
	/* Pairs with the acquire in io_do_iopoll: the result is seen first. */
	smp_store_release(&req->iopoll_completed, 1);
}

/* What an issue does with the file's answer -EIOCBQUEUED: nothing until
 * the completion, unless that asked for the transfer to be reissued. */
static int io_rw_queued(struct io_kiocb *req)
{
	struct io_async_rw *io = (struct io_async_rw *)req->async_data;

	if (!(req->flags & REQ_F_REISSUE))
		return IOU_ISSUE_SKIP_COMPLETE;
	req->flags &= ~REQ_F_REISSUE;
	iov_iter_restore(&io->iter, &io->iter_state);
	return -EAGAIN;
}

static int io_rw_init_file(struct io_kiocb *req, fmode_t mode, int rw_type)
{
	struct io_rw *rw = io_kiocb_to_cmd<struct io_rw>(req);
	struct kiocb *kiocb = &rw->kiocb;
	struct file *file = req->file;
	int ret;

	if (unlikely(!(file->f_mode & mode)))
		return -EBADF;
	if (!(req->flags & REQ_F_FIXED_FILE))
		req->flags |= io_file_get_flags(file);
	kiocb->ki_flags = (int)file->f_iocb_flags;
	ret = kiocb_set_rw_flags(kiocb, rw->flags, rw_type);
	if (unlikely(ret))
		return ret;
	if ((kiocb->ki_flags & KI_F_NOWAIT) || ((file->f_flags & OF_NONBLOCK) && !(file->f_mode & FM_NOWAIT)))
		req->flags |= REQ_F_NOWAIT;
	if (req->ctx->flags & IORING_SETUPF_IOPOLL) {
		/* Only a device transfer can be polled for. */
		if (!(kiocb->ki_flags & KI_F_DIRECT) || !file->f_op->iopoll)
			return -EOPNOTSUPP;
		kiocb->private_ = nullptr;
		kiocb->ki_flags |= KI_F_POLLED;
		kiocb->ki_complete = io_complete_rw_iopoll;
		req->iopoll_completed = 0;
		return 0;
	}
	if (kiocb->ki_flags & KI_F_POLLED)
		return -EINVAL;
	kiocb->ki_complete = io_complete_rw;
	return 0;
}

/* Whether a non-blocking attempt may go ahead: a file that serves
 * no-wait requests, or a pollable one that is ready now. */
static bool io_file_can_try_nowait(struct io_kiocb *req, __poll_t mask)
{
	if (req->flags & REQ_F_SUPPORT_NOWAIT)
		return true;
	if (req->file->f_op->poll) {
		req->flags |= REQ_F_CAN_POLL;
		return vfs_poll(req->file, nullptr) & mask;
	}
	return false;
}

static int io_fixup_rw_res(struct io_kiocb *req, ssize_t res)
{
	struct io_async_rw *io = (struct io_async_rw *)req->async_data;

	if (io->bytes_done > 0) {
		if (res < 0)
			res = (ssize_t)io->bytes_done;
		else
			res += (ssize_t)io->bytes_done;
	}
	return (int)res;
}

static int kiocb_done(struct io_kiocb *req, ssize_t ret, unsigned int issue_flags)
{
	struct io_rw *rw = io_kiocb_to_cmd<struct io_rw>(req);

	if (ret == -ERESTARTSYS || ret == -ERESTARTNOINTR || ret == -ERESTARTNOHAND || ret == -ERESTART_RESTARTBLOCK)
		ret = -EINTR;
	int final = io_fixup_rw_res(req, ret);

	if (final >= 0 && (req->flags & REQ_F_CUR_POS))
		req->file->f_pos = rw->kiocb.ki_pos;
	if (final < 0)
		req_set_fail(req);
	io_req_set_res(req, final, 0);
	io_req_rw_cleanup(req, issue_flags);
	return IOU_OK;
}

/* A short non-blocking transfer: the bytes moved are kept and -EAGAIN
 * sends the rest to the worker, which continues where this stopped. */
static int io_rw_keep_progress(struct io_kiocb *req, ssize_t done)
{
	struct io_rw *rw = io_kiocb_to_cmd<struct io_rw>(req);
	struct io_async_rw *io = (struct io_async_rw *)req->async_data;

	io->bytes_done += (size_t)done;
	iov_iter_save_state(&io->iter, &io->iter_state);
	if (req->flags & REQ_F_CUR_POS) {
		req->file->f_pos = rw->kiocb.ki_pos;
		rw->kiocb.ki_pos = -1;
	}
	return -EAGAIN;
}

int io_read(struct io_kiocb *req, unsigned int issue_flags)
{
	struct io_rw *rw = io_kiocb_to_cmd<struct io_rw>(req);
	struct io_async_rw *io = (struct io_async_rw *)req->async_data;
	bool force_nonblock = issue_flags & IO_URING_F_NONBLOCK;
	struct kiocb *kiocb = &rw->kiocb;
	loff_t *ppos;
	ssize_t ret;

	/* No provided-buffer groups exist to select from. */
	if (req->flags & REQ_F_BUFFER_SELECT) {
		req_set_fail(req);
		io_req_set_res(req, -ENOBUFS, 0);
		return IOU_OK;
	}
	ret = io_rw_init_file(req, FM_READ, READ);
	if (unlikely(ret))
		return (int)ret;
	req->cqe.res = (s32)iov_iter_count(&io->iter);
	if (force_nonblock) {
		if (!io_file_can_try_nowait(req, POLLIN | POLLRDNORM))
			return -EAGAIN;
		kiocb->ki_flags |= KI_F_NOWAIT;
	} else {
		kiocb->ki_flags &= ~KI_F_NOWAIT;
	}
	ppos = io_kiocb_update_pos(req);
	ret = rw_verify_area(READ, req->file, ppos, req->cqe.res);
	if (unlikely(ret))
		return (int)ret;
	if (req->file->f_op->read_iter)
		ret = req->file->f_op->read_iter(kiocb, &io->iter);
	else
		ret = -EINVAL;

	if (ret == -EIOCBQUEUED)
		return io_rw_queued(req);
	if (ret == -EOPNOTSUPP && force_nonblock)
		ret = -EAGAIN;
	if (req->flags & REQ_F_REISSUE) {
		req->flags &= ~REQ_F_REISSUE;
		ret = -EAGAIN;
	}
	if (ret == -EAGAIN) {
		/* A polled device that had no room now is asked again. */
		if ((!force_nonblock && !(req->ctx->flags & IORING_SETUPF_IOPOLL)) || (req->flags & REQ_F_NOWAIT))
			return kiocb_done(req, ret, issue_flags);
		iov_iter_restore(&io->iter, &io->iter_state);
		return -EAGAIN;
	}
	if (ret == req->cqe.res || ret <= 0 || !force_nonblock || (req->flags & REQ_F_NOWAIT) ||
	    !io_is_reg_or_blk(req->file))
		return kiocb_done(req, ret, issue_flags);
	return io_rw_keep_progress(req, ret);
}

int io_write(struct io_kiocb *req, unsigned int issue_flags)
{
	struct io_rw *rw = io_kiocb_to_cmd<struct io_rw>(req);
	struct io_async_rw *io = (struct io_async_rw *)req->async_data;
	bool force_nonblock = issue_flags & IO_URING_F_NONBLOCK;
	struct kiocb *kiocb = &rw->kiocb;
	loff_t *ppos;
	ssize_t ret;

	ret = io_rw_init_file(req, FM_WRITE, WRITE);
	if (unlikely(ret))
		return (int)ret;
	req->cqe.res = (s32)iov_iter_count(&io->iter);
	if (force_nonblock) {
		if (!io_file_can_try_nowait(req, POLLOUT | POLLWRNORM))
			return -EAGAIN;
		/* A buffered write may block unless the file system says not. */
		if (!(kiocb->ki_flags & KI_F_DIRECT) && S_ISREG(file_inode(req->file)->i_mode) &&
		    !(req->file->f_op->fop_flags & FOP_F_NOWAIT_BUFFERED_WRITE))
			return -EAGAIN;
		kiocb->ki_flags |= KI_F_NOWAIT;
	} else {
		kiocb->ki_flags &= ~KI_F_NOWAIT;
	}
	ppos = io_kiocb_update_pos(req);
	ret = rw_verify_area(WRITE, req->file, ppos, req->cqe.res);
	if (unlikely(ret))
		return (int)ret;
	if (S_ISREG(file_inode(req->file)->i_mode))
		kiocb_start_write(kiocb);
	kiocb->ki_flags |= KI_F_WRITE;
	if (req->file->f_op->write_iter)
		ret = req->file->f_op->write_iter(kiocb, &io->iter);
	else
		ret = -EINVAL;
	/* A queued write keeps its write reference until it completes. */
	if (ret == -EIOCBQUEUED && !(req->flags & REQ_F_REISSUE))
		return IOU_ISSUE_SKIP_COMPLETE;
	if (S_ISREG(file_inode(req->file)->i_mode))
		kiocb_end_write(kiocb);
	if (ret == -EIOCBQUEUED)
		return io_rw_queued(req);
	if (req->flags & REQ_F_REISSUE) {
		req->flags &= ~REQ_F_REISSUE;
		ret = -EAGAIN;
	}
	if (ret == -EOPNOTSUPP && (kiocb->ki_flags & KI_F_NOWAIT))
		ret = -EAGAIN;
	if (ret == -EAGAIN && (req->flags & REQ_F_NOWAIT))
		return kiocb_done(req, ret, issue_flags);
	if ((!force_nonblock || ret != -EAGAIN) && !(ret == -EAGAIN && (req->ctx->flags & IORING_SETUPF_IOPOLL))) {
		if (ret >= 0 && ret != req->cqe.res && force_nonblock && io_is_reg_or_blk(req->file)) {
			trace_io_uring_short_write(req->ctx, (u64)kiocb->ki_pos - (u64)ret, (u64)req->cqe.res, (u64)ret);
			return io_rw_keep_progress(req, ret);
		}
		return kiocb_done(req, ret, issue_flags);
	}
	iov_iter_restore(&io->iter, &io->iter_state);
	return -EAGAIN;
}

/* The block layer's polling flag: look once instead of spinning. */
constexpr unsigned int IO_POLL_ONESHOT = 1;

int io_do_iopoll(struct io_ring_ctx *ctx, bool force_nonspin)
{
	struct io_comp_batch iob = {};
	struct io_wq_work_node *pos;
	unsigned int poll_flags = 0;
	int nr_events = 0;

	lockdep_assert_held(&ctx->uring_lock);
	/* Spinning on one queue would starve the others. */
	if (ctx->poll_multi_queue || force_nonspin)
		poll_flags |= IO_POLL_ONESHOT;
	for (pos = ctx->iopoll_list.first; pos; pos = pos->next) {
		struct io_kiocb *req = container_of(pos, struct io_kiocb, comp_list);
		struct io_rw *rw = io_kiocb_to_cmd<struct io_rw>(req);
		int ret;

		/* Completed requests lead the list: the walk below takes them. */
		if (READ_ONCE(req->iopoll_completed))
			break;
		if (req->opcode == IORING_OP_URING_CMD)
			ret = req->file->f_op->uring_cmd_iopoll(io_kiocb_to_cmd<struct io_uring_cmd>(req), &iob,
								poll_flags);
		else
			ret = req->file->f_op->iopoll(&rw->kiocb, &iob, poll_flags);
		if (unlikely(ret < 0))
			return ret;
		if (ret)
			poll_flags |= IO_POLL_ONESHOT;
		if (!rq_list_empty(&iob.req_list) || READ_ONCE(req->iopoll_completed))
			break;
	}
	if (!rq_list_empty(&iob.req_list))
		iob.complete(&iob);

	while ((pos = ctx->iopoll_list.first)) {
		struct io_kiocb *req = container_of(pos, struct io_kiocb, comp_list);
		struct io_async_rw *io = (struct io_async_rw *)req->async_data;

		if (!smp_load_acquire(&req->iopoll_completed))
			break;
		wq_list_cut(&ctx->iopoll_list, pos, nullptr);
		/* The device had no room after all: a worker issues it again. */
		if (unlikely(req->flags & REQ_F_REISSUE)) {
			req->flags &= ~REQ_F_REISSUE;
			iov_iter_restore(&io->iter, &io->iter_state);
			io_queue_iowq(req);
			continue;
		}
		nr_events++;
		if (req->cqe.res < 0)
			req_set_fail(req);
		/* A command's record stays with it, freed with the request. */
		if (req->opcode != IORING_OP_URING_CMD)
			io_req_rw_cleanup(req, 0);
		io_req_add_compl_list(req);
	}
	if (nr_events)
		__io_submit_flush_completions(ctx);
	return nr_events;
}

/* Reaps what the devices have finished until the list is empty or a look
 * finds nothing done; for cancellation and ring teardown. */
void io_iopoll_try_reap_events(struct io_ring_ctx *ctx)
{
	if (!(ctx->flags & IORING_SETUPF_IOPOLL))
		return;
	mutex_lock(&ctx->uring_lock);
	while (!wq_list_empty(&ctx->iopoll_list)) {
		if (io_do_iopoll(ctx, true) <= 0)
			break;
		if (need_resched()) {
			mutex_unlock(&ctx->uring_lock);
			cond_resched();
			mutex_lock(&ctx->uring_lock);
		}
	}
	mutex_unlock(&ctx->uring_lock);
}
