/* Cancelling requests in flight: by user_data, by file, by opcode or all
 * of a ring, from a ring entry or synchronously through registration.
 * One match rule serves every place a request can wait: the worker pools
 * of the ring's tasks, armed polls and timeouts. */
#include <korvu/errno.h>
#include <korvu/file.h>
#include <korvu/hrtimer.h>
#include <korvu/ktime.h>
#include <korvu/nospec.h>
#include <korvu/timekeeping.h>
#include <korvu/sched.h>
#include <korvu/sched/signal.h>
#include <korvu/slab.h>
#include <korvu/time64.h>
#include <korvu/uaccess.h>

#include "io_uring.h"

// Turns a description of what to cancel into an io_cancel_data and searches for matches place by
// place. A ring entry passes through io_async_cancel_prep, which checks it and stores its fields
// in this struct, then io_async_cancel, which sets the result; io_sync_cancel starts from a user
// structure instead and may wait. Both reach __io_async_cancel, which calls io_try_cancel for the
// given task and then walks the pools of the ring's tasks. Passes share the ring's cancel_seq:
// each takes a new number, so a repeated search can tell the requests it has already found.
struct io_cancel {
	struct file *file;
	u64 addr;
	u32 flags;
	s32 fd;
	u8 opcode;
};

constexpr u32 CANCEL_FLAGS = IORING_CANCELF_ALL | IORING_CANCELF_FD | IORING_CANCELF_ANY | IORING_CANCELF_FD_FIXED |
			     IORING_CANCELF_USERDATA | IORING_CANCELF_OP;

extern "C" {

// The criteria given must all hold: FD with USERDATA needs both the file and the user_data to
// match, while FD alone accepts any user_data. With neither FD nor OP, user_data is compared even
// if USERDATA is not set. ANY skips every criterion except the ring. The sequence check comes
// last, so that only real matches are marked as seen.
bool io_cancel_req_match(struct io_kiocb *req, struct io_cancel_data *cd)
{
	bool match_user_data = cd->flags & IORING_CANCELF_USERDATA;

	if (req->ctx != cd->ctx)
		return false;
	if (!(cd->flags & (IORING_CANCELF_FD | IORING_CANCELF_OP)))
		match_user_data = true;
	if (cd->flags & IORING_CANCELF_ANY)
		goto check_seq;
	if ((cd->flags & IORING_CANCELF_FD) && req->file != cd->file)
		return false;
	if ((cd->flags & IORING_CANCELF_OP) && req->opcode != cd->opcode)
		return false;
	if (match_user_data && req->cqe.user_data != cd->data)
		return false;
	if (cd->flags & IORING_CANCELF_ALL) {
check_seq:
		/* Counted once per pass however often it is found. */
		if (io_cancel_match_sequence(req, cd->seq))
			return false;
	}
	return true;
}

} // extern "C"

static bool io_cancel_cb(struct io_wq_work *work, void *data)
{
	struct io_kiocb *req = container_of(work, struct io_kiocb, work);

	return io_cancel_req_match(req, (struct io_cancel_data *)data);
}

static int io_async_cancel_one(struct io_uring_task *tctx, struct io_cancel_data *cd)
{
	bool all = cd->flags & (IORING_CANCELF_ALL | IORING_CANCELF_ANY);

	// A task without a ring context or worker pool has nothing to cancel here, which callers treat
	// like a search without a match.
	if (!tctx || !tctx->io_wq)
		return -ENOENT;
	switch (io_wq_cancel_cb(tctx->io_wq, io_cancel_cb, cd, all)) {
	case IO_WQ_CANCEL_OK:
		return 0;
	case IO_WQ_CANCEL_RUNNING:
		return -EALREADY;
	case IO_WQ_CANCEL_NOTFOUND:
		return -ENOENT;
	}
	return -ENOENT;
}

extern "C" int io_try_cancel(struct io_uring_task *tctx, struct io_cancel_data *cd, unsigned int issue_flags)
{
	struct io_ring_ctx *ctx = cd->ctx;
	int ret;

	WARN_ON_ONCE(!io_wq_current_is_worker() && tctx != current->io_uring);

	ret = io_async_cancel_one(tctx, cd);
	/* A match running in a worker is told to stop; the other places
	 * are still searched. */
	if (!ret)
		return 0;

	// From here on -ENOENT means "try the next place", and any other result ends the search. An
	// -EALREADY from the pool is overwritten here; the caller's walk over the ring's pools can
	// report it again.
	ret = io_poll_cancel(ctx, cd, issue_flags);
	if (ret != -ENOENT)
		return ret;
	ret = io_futex_cancel(ctx, cd, issue_flags);
	if (ret != -ENOENT)
		return ret;
	ret = io_waitid_cancel(ctx, cd, issue_flags);
	if (ret != -ENOENT)
		return ret;

	// Timeouts are not searched by file; ret then still holds the -ENOENT of the previous search.
	if (!(cd->flags & IORING_CANCELF_FD)) {
		spin_lock(&ctx->completion_lock);
		ret = io_timeout_cancel(ctx, cd);
		spin_unlock(&ctx->completion_lock);
	}
	return ret;
}

/* Cancels one matching request of a list of waiting requests (linked
 * through hash_node) per call; the caller repeats for "all". Requests
 * waiting on no file match nothing by file. cancel says whether it took
 * the request before a wake-up did. */
extern "C" int io_cancel_remove(struct io_ring_ctx *ctx, struct io_cancel_data *cd, unsigned int issue_flags,
				struct hlist_head *list, bool (*cancel)(struct io_kiocb *req))
{
	struct hlist_node *tmp;
	struct io_kiocb *req;
	int ret = -ENOENT;

	if (cd->flags & (IORING_CANCELF_FD | IORING_CANCELF_FD_FIXED))
		return -ENOENT;
	io_ring_submit_lock(ctx, issue_flags);
	hlist_for_each_entry_safe(req, tmp, list, hash_node)
	{
		if (!io_cancel_req_match(req, cd))
			continue;
		// If cancel loses to a wake-up, the search goes on, as a later request may match too.
		if (cancel(req)) {
			ret = 0;
			break;
		}
	}
	io_ring_submit_unlock(ctx, issue_flags);
	return ret;
}

/* Cancels the requests of such a list that go with a task's exit (all of
 * them for no task). Caller holds uring_lock. */
extern "C" bool io_cancel_remove_all(struct io_ring_ctx *ctx, struct task_struct *task, bool cancel_all,
				     struct hlist_head *list, bool (*cancel)(struct io_kiocb *req))
{
	struct hlist_node *tmp;
	struct io_kiocb *req;
	bool found = false;

	lockdep_assert_held(&ctx->uring_lock);
	hlist_for_each_entry_safe(req, tmp, list, hash_node)
	{
		// The |= calls cancel for each match, even once found is true.
		if (io_match_task_safe(req, task, cancel_all))
			found |= cancel(req);
	}
	return found;
}

// Without ALL or ANY, returns 0 or an error for the first match. With them, returns how many
// attempts found something, 0 if none: two armed polls and then one pool with matches give 3,
// however many requests that pool held.
static int __io_async_cancel(struct io_cancel_data *cd, struct io_uring_task *tctx, unsigned int issue_flags)
{
	bool all = cd->flags & (IORING_CANCELF_ALL | IORING_CANCELF_ANY);
	struct io_ring_ctx *ctx = cd->ctx;
	struct io_tctx_node *node;
	int ret, nr = 0;

	do {
		ret = io_try_cancel(tctx, cd, issue_flags);
		if (ret == -ENOENT)
			break;
		if (!all)
			return ret;
		nr++;
	} while (1);

	/* The pools of the other tasks of the ring. */
	ret = -ENOENT;
	io_ring_submit_lock(ctx, issue_flags);
	list_for_each_entry(node, &ctx->tctx_list, ctx_node)
	{
		ret = io_async_cancel_one(node->task->io_uring, cd);
		if (ret != -ENOENT) {
			if (!all)
				break;
			nr++;
		}
	}
	io_ring_submit_unlock(ctx, issue_flags);
	return all ? nr : ret;
}

int io_async_cancel_prep(struct io_kiocb *req, const struct io_uring_sqe *sqe)
{
	struct io_cancel *cancel = io_kiocb_to_cmd<struct io_cancel>(req);

	if (unlikely(req->flags & REQ_F_BUFFER_SELECT))
		return -EINVAL;
	if (sqe->off || sqe->splice_fd_in)
		return -EINVAL;

	cancel->addr = READ_ONCE(sqe->addr);
	// Userspace can still write to the entry, so the flags are read once and the checks and the
	// later search use this one copy.
	cancel->flags = READ_ONCE(sqe->cancel_flags);
	if (cancel->flags & ~CANCEL_FLAGS)
		return -EINVAL;
	if (cancel->flags & IORING_CANCELF_FD) {
		if (cancel->flags & IORING_CANCELF_ANY)
			return -EINVAL;
		cancel->fd = READ_ONCE(sqe->fd);
	}
	if (cancel->flags & IORING_CANCELF_OP) {
		if (cancel->flags & IORING_CANCELF_ANY)
			return -EINVAL;
		cancel->opcode = (u8)READ_ONCE(sqe->len);
	}
	return 0;
}

int io_async_cancel(struct io_kiocb *req, unsigned int issue_flags)
{
	struct io_cancel *cancel = io_kiocb_to_cmd<struct io_cancel>(req);
	struct io_cancel_data cd = {
		.ctx = req->ctx,
		.data = cancel->addr,
		.file = nullptr,
		.opcode = cancel->opcode,
		.flags = cancel->flags,
		.seq = atomic_inc_return(&req->ctx->cancel_seq),
	};
	struct io_uring_task *tctx = req->task->io_uring;
	int ret;

	if (cd.flags & IORING_CANCELF_FD) {
		if ((req->flags & REQ_F_FIXED_FILE) || (cd.flags & IORING_CANCELF_FD_FIXED)) {
			// CANCELF_FD_FIXED alone also selects the fixed table, so the request must be marked
			// to agree with where its file came from.
			req->flags |= REQ_F_FIXED_FILE;
			req->file = io_file_get_fixed(req, cancel->fd, issue_flags);
		} else {
			req->file = io_file_get_normal(req, cancel->fd);
		}
		if (!req->file) {
			ret = -EBADF;
			goto done;
		}
		cd.file = req->file;
	}
	ret = __io_async_cancel(&cd, tctx, issue_flags);
done:
	if (ret < 0)
		req_set_fail(req);
	io_req_set_res(req, ret, 0);
	return IOU_OK;
}

static int __io_sync_cancel(struct io_uring_task *tctx, struct io_cancel_data *cd, int fd)
{
	struct io_ring_ctx *ctx = cd->ctx;

	/* The lock dropped between attempts: look the slot up anew. */
	if ((cd->flags & IORING_CANCELF_FD) && (cd->flags & IORING_CANCELF_FD_FIXED)) {
		struct file *file;

		// The cast turns a negative fd into a large number, so -1 fails this check as well.
		if (unlikely((unsigned int)fd >= ctx->nr_user_files))
			return -EBADF;
		file = io_slot_file(&ctx->file_table.files[array_index_nospec((unsigned int)fd, ctx->nr_user_files)]);
		if (!file)
			return -EBADF;
		cd->file = file;
	}
	return __io_async_cancel(cd, tctx, 0);
}

// Called with uring_lock held and returns with it held, though the wait loop drops it in between.
extern "C" int io_sync_cancel(struct io_ring_ctx *ctx, void __user *arg)
{
	struct io_cancel_data cd = {.ctx = ctx, .seq = atomic_inc_return(&ctx->cancel_seq)};
	ktime_t timeout = KTIME_MAX;
	struct io_uring_sync_cancel_reg sc;
	struct file *file = nullptr;
	DEFINE_WAIT(wait);
	int ret;

	if (copy_from_user(&sc, arg, sizeof(sc)))
		return -EFAULT;
	if (sc.flags & ~CANCEL_FLAGS)
		return -EINVAL;
	for (unsigned int i = 0; i < ARRAY_SIZE(sc.pad); i++)
		if (sc.pad[i])
			return -EINVAL;
	for (unsigned int i = 0; i < ARRAY_SIZE(sc.pad2); i++)
		if (sc.pad2[i])
			return -EINVAL;

	cd.data = sc.addr;
	cd.flags = sc.flags;
	cd.opcode = sc.opcode;

	if ((cd.flags & IORING_CANCELF_FD) && !(cd.flags & IORING_CANCELF_FD_FIXED)) {
		file = fget(sc.fd);
		if (!file)
			return -EBADF;
		cd.file = file;
	}

	ret = __io_sync_cancel(current->io_uring, &cd, sc.fd);
	if (ret != -EALREADY)
		goto out;

	// Both fields at -1 mean no time limit. Otherwise the relative timeout becomes an absolute
	// one, 2 s at clock 10 s giving 12 s, so repeated wake-ups do not extend it.
	if (sc.timeout.tv_sec != -1 || sc.timeout.tv_nsec != -1) {
		struct timespec64 ts = {.tv_sec = sc.timeout.tv_sec, .tv_nsec = sc.timeout.tv_nsec};

		timeout = ktime_add_ns(timespec64_to_ktime(ts), ktime_get_ns());
	}

	/* A match running in a worker: wait for it, woken by completions. */
	do {
		// A new number for each attempt, or requests marked in the last one would be passed over.
		cd.seq = atomic_inc_return(&ctx->cancel_seq);
		// Queued before the search, so a completion arriving between the search and the sleep
		// still wakes this task.
		prepare_to_wait(&ctx->cq_wait, &wait, TASK_INTERRUPTIBLE);
		ret = __io_sync_cancel(current->io_uring, &cd, sc.fd);
		// Dropped before task work and sleep. Each break below leaves the loop unlocked, which is
		// why the lock is taken again after it.
		mutex_unlock(&ctx->uring_lock);
		if (ret != -EALREADY)
			break;
		ret = io_run_task_work_sig(ctx);
		if (ret < 0)
			break;
		ret = schedule_hrtimeout(&timeout, HRTIMER_MODE_ABS);
		// Zero means that the timeout expired; any other result is a wake-up, and the search runs
		// again.
		if (!ret) {
			ret = -ETIME;
			break;
		}
		mutex_lock(&ctx->uring_lock);
	} while (1);

	finish_wait(&ctx->cq_wait, &wait);
	mutex_lock(&ctx->uring_lock);
	// After a wait, finding nothing means the request has finished, which counts as success. A
	// first attempt that finds nothing skips this and returns its -ENOENT.
	if (ret == -ENOENT || ret > 0)
		ret = 0;
out:
	if (file)
		fput(file);
	return ret;
}

// The caller provides hbs with room for at least size buckets; this only initialises their locks
// and lists.
extern "C" void init_hash_table(struct io_hash_table *table, unsigned int size)
{
	for (unsigned int i = 0; i < size; i++) {
		spin_lock_init(&table->hbs[i].lock);
		INIT_HLIST_HEAD(&table->hbs[i].list);
	}
}
