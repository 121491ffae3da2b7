// Submission rings: set-up, submission, issue, completion, waiting and
// teardown.
//
// A ring is a context (io_ring_ctx) with two queues in memory shared with
// one process: user space fills SQEs and advances the SQ tail, the kernel
// consumes them in io_uring_enter, turns each into a request (io_kiocb)
// and posts its result as a CQE. Requests are issued inline without
// blocking first; one that would block goes to the task's worker pool.
// Deferred steps run as task work in the submitting task, with the ring's
// uring_lock held, and completions made there are posted in batches.
//
// References: every request that exists for a ring, cached or in flight,
// holds one on the ring's refs; every in-flight request holds one on its
// task (taken from the task context's cache in bulk). The ring file holds
// the ring until its release kills refs; the teardown work then waits for
// the requests and frees the ring.
//
// Locks: uring_lock (mutex) guards submission, the request cache, the
// completion batch and registration; completion_lock (spinlock) guards
// CQ slots when posted outside uring_lock, the overflow list, cq_extra
// and defer_list. uring_lock nests outside completion_lock.
#include <korvu/anon_inodes.h>
#include <korvu/audit.h>
#include <korvu/bug.h>
#include <korvu/capability.h>
#include <korvu/cred.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/file.h>
#include <korvu/fs_file.h>
#include <korvu/hrtimer.h>
#include <korvu/init.h>
#include <korvu/io_uring.h>
#include <korvu/ktime.h>
#include <korvu/mm.h>
#include <korvu/mm_types.h>
#include <korvu/nospec.h>
#include <korvu/poll.h>
#include <korvu/printk.h>
#include <korvu/rcupdate.h>
#include <korvu/refcount.h>
#include <korvu/sched.h>
#include <korvu/sched/signal.h>
#include <korvu/sched/user.h>
#include <korvu/security.h>
#include <korvu/signal.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/syscalls.h>
#include <korvu/sysctl.h>
#include <korvu/task_work.h>
#include <korvu/timekeeping.h>
#include <korvu/uaccess.h>
#include <korvu/uidgid.h>
#include <korvu/workqueue.h>
#include <uapi/korvu/fcntl.h>
#include <uapi/korvu/poll.h>
#include <uapi/korvu/time_types.h>

#include "io_uring.h"
#include <trace/events/io_uring.h>

/* Requests allocated per cache refill, and task references cached. */
constexpr int IO_REQ_ALLOC_BATCH = 8;
constexpr int IO_TCTX_REFS_CACHE_NR = 1 << 10;
/* Wake key bit telling a poll or eventfd handler the wake-up comes from
 * a ring. */
/* Teardown's deadline and retry interval (ticks at 250 Hz). */
constexpr unsigned long IO_EXIT_DEADLINE = 75000;
constexpr unsigned long IO_EXIT_INTERVAL = 12;
constexpr unsigned long IO_EXIT_SLOW_INTERVAL = 15000;

static struct kmem_cache *req_cachep;
static struct workqueue_struct *iou_wq;

/* Admission of io_uring_setup: 0 everyone, 1 CAP_SYS_ADMIN or members of
 * io_uring_group, 2 nobody. */
static int sysctl_io_uring_disabled;
static int sysctl_io_uring_group = -1;
static int io_uring_disabled_max = 2;

static const struct ctl_table kernel_io_uring_disabled_table[] = {
	{
		.procname = "io_uring_disabled",
		.data = &sysctl_io_uring_disabled,
		.maxlen = sizeof(sysctl_io_uring_disabled),
		.mode = 0644,
		.proc_handler = proc_dointvec_minmax,
		.extra1 = SYSCTL_ZERO,
		.extra2 = &io_uring_disabled_max,
	},
	{
		.procname = "io_uring_group",
		.data = &sysctl_io_uring_group,
		.maxlen = sizeof(sysctl_io_uring_group),
		.mode = 0644,
		.proc_handler = proc_dointvec,
	},
};

static void io_queue_sqe(struct io_kiocb *req);
static void io_queue_sqe_fallback(struct io_kiocb *req);
static void __io_commit_cqring_flush(struct io_ring_ctx *ctx);
static void io_req_normal_work_add(struct io_kiocb *req);

/* ---- small helpers ---- */

static inline bool req_ref_put_and_test(struct io_kiocb *req)
{
	if (!(req->flags & REQ_F_REFCOUNT))
		return true;
	WARN_ON_ONCE(atomic_read(&req->refs) <= 0);
	return atomic_dec_and_test(&req->refs);
}

static inline void __io_req_set_refcount(struct io_kiocb *req, int nr)
{
	if (!(req->flags & REQ_F_REFCOUNT)) {
		req->flags |= REQ_F_REFCOUNT;
		atomic_set(&req->refs, nr);
	}
}

static inline void req_ref_get(struct io_kiocb *req)
{
	WARN_ON_ONCE(!(req->flags & REQ_F_REFCOUNT) || atomic_read(&req->refs) <= 0);
	atomic_inc(&req->refs);
}

static inline void io_tw_lock(struct io_ring_ctx *ctx) { lockdep_assert_held(&ctx->uring_lock); }

/* ---- request cache ---- */

static bool __io_alloc_req_refill(struct io_ring_ctx *ctx)
{
	void *reqs[IO_REQ_ALLOC_BATCH];
	int ret;

	ret = kmem_cache_alloc_bulk(req_cachep, GFP_KERNEL | __GFP_NOWARN, IO_REQ_ALLOC_BATCH, reqs);
	if (ret <= 0) {
		reqs[0] = kmem_cache_alloc(req_cachep, GFP_KERNEL | __GFP_NOWARN);
		if (!reqs[0])
			return false;
		ret = 1;
	}
	percpu_ref_get_many(&ctx->refs, ret);
	for (int i = 0; i < ret; i++) {
		struct io_kiocb *req = (struct io_kiocb *)reqs[i];

		memset(req, 0, sizeof(*req));
		req->ctx = ctx;
		req->comp_list.next = ctx->submit_state.free_list.next;
		ctx->submit_state.free_list.next = &req->comp_list;
	}
	return true;
}

static inline bool io_alloc_req(struct io_ring_ctx *ctx, struct io_kiocb **req)
{
	if (!ctx->submit_state.free_list.next && !__io_alloc_req_refill(ctx))
		return false;
	struct io_wq_work_node *node = ctx->submit_state.free_list.next;
	ctx->submit_state.free_list.next = node->next;
	*req = container_of(node, struct io_kiocb, comp_list);
	return true;
}

static inline void io_req_add_to_cache(struct io_kiocb *req, struct io_ring_ctx *ctx)
{
	req->comp_list.next = ctx->submit_state.free_list.next;
	ctx->submit_state.free_list.next = &req->comp_list;
}

static void io_req_caches_free(struct io_ring_ctx *ctx)
{
	int nr = 0;

	mutex_lock(&ctx->uring_lock);
	while (ctx->submit_state.free_list.next) {
		struct io_wq_work_node *node = ctx->submit_state.free_list.next;

		ctx->submit_state.free_list.next = node->next;
		kmem_cache_free(req_cachep, container_of(node, struct io_kiocb, comp_list));
		nr++;
	}
	if (nr)
		percpu_ref_put_many(&ctx->refs, nr);
	mutex_unlock(&ctx->uring_lock);
}

/* ---- task references ---- */

static void io_task_refs_refill(struct io_uring_task *tctx)
{
	int refill = -tctx->cached_refs + IO_TCTX_REFS_CACHE_NR;

	atomic_long_add(refill, &tctx->inflight);
	refcount_add(refill, &current->usage);
	tctx->cached_refs += refill;
}

static inline void io_get_task_refs(int nr)
{
	struct io_uring_task *tctx = current->io_uring;

	tctx->cached_refs -= nr;
	if (unlikely(tctx->cached_refs < 0))
		io_task_refs_refill(tctx);
}

/* A request record for the ring's own use (a notification), from its
 * cache, owned by the current task with one of its cached references;
 * NULL when memory ran out. Caller holds uring_lock. */
extern "C" struct io_kiocb *io_alloc_task_req(struct io_ring_ctx *ctx)
{
	struct io_kiocb *req;

	lockdep_assert_held(&ctx->uring_lock);
	if (unlikely(!io_alloc_req(ctx, &req)))
		return nullptr;
	req->task = current;
	io_get_task_refs(1);
	return req;
}

static void io_put_task_refs(struct task_struct *task, int nr)
{
	if (refcount_sub_and_test(nr, &task->usage))
		__put_task_struct(task);
}

extern "C" void io_uring_drop_tctx_refs(struct task_struct *task)
{
	struct io_uring_task *tctx = task->io_uring;
	int refs = tctx->cached_refs;

	if (refs) {
		tctx->cached_refs = 0;
		atomic_long_sub(refs, &tctx->inflight);
		io_put_task_refs(task, refs);
	}
}

static void io_put_task(struct io_kiocb *req)
{
	struct task_struct *task = req->task;

	if (likely(task == current)) {
		task->io_uring->cached_refs++;
		return;
	}
	struct io_uring_task *tctx = task->io_uring;

	atomic_long_dec(&tctx->inflight);
	if (unlikely(atomic_read(&tctx->in_cancel)))
		wake_up(&tctx->wait);
	put_task_struct(task);
}

/* ---- completion posting ---- */

static inline void io_cq_lock(struct io_ring_ctx *ctx) { spin_lock(&ctx->completion_lock); }

static inline void io_commit_cqring_flush(struct io_ring_ctx *ctx)
{
	if (unlikely(ctx->off_timeout_used || ctx->drain_active || ctx->has_evfd || ctx->poll_activated))
		__io_commit_cqring_flush(ctx);
}

static inline void io_cqring_wake(struct io_ring_ctx *ctx)
{
	/* Orders the tail store before the test for waiters. */
	smp_mb();
	if (wq_has_sleeper(&ctx->cq_wait))
		__wake_up(&ctx->cq_wait, TASK_NORMAL, 0, (void *)(POLLIN | EPOLL_RING_WAKE));
}

extern "C" void io_cq_unlock_post(struct io_ring_ctx *ctx)
{
	io_commit_cqring(ctx);
	spin_unlock(&ctx->completion_lock);
	io_cqring_wake(ctx);
	io_commit_cqring_flush(ctx);
}

static bool io_fill_cqe_aux_or_overflow(struct io_ring_ctx *ctx, u64 user_data, s32 res, u32 cflags)
{
	if (io_fill_cqe_aux(ctx, user_data, res, cflags))
		return true;
	return io_cqring_event_overflow(ctx, user_data, res, cflags, 0, 0);
}

extern "C" bool io_post_aux_cqe(struct io_ring_ctx *ctx, u64 user_data, s32 res, u32 cflags)
{
	bool filled;

	io_cq_lock(ctx);
	filled = io_fill_cqe_aux_or_overflow(ctx, user_data, res, cflags);
	io_cq_unlock_post(ctx);
	return filled;
}

/* An auxiliary CQE from a task-work run, which holds uring_lock: the
 * entry is written now (overflowed under completion_lock when the CQ is
 * full) and published when the run ends. */
extern "C" void io_add_aux_cqe(struct io_ring_ctx *ctx, u64 user_data, s32 res, u32 cflags)
{
	lockdep_assert_held(&ctx->uring_lock);
	if (!ctx->lockless_cq) {
		spin_lock(&ctx->completion_lock);
		io_fill_cqe_aux_or_overflow(ctx, user_data, res, cflags);
		spin_unlock(&ctx->completion_lock);
	} else if (!io_fill_cqe_aux(ctx, user_data, res, cflags)) {
		spin_lock(&ctx->completion_lock);
		io_cqring_event_overflow(ctx, user_data, res, cflags, 0, 0);
		spin_unlock(&ctx->completion_lock);
	}
	ctx->submit_state.cq_flush = true;
}

/* A request record for task work on another ring, zeroed. The requests'
 * cache keeps its memory typed across frees, so a lockless reader of a
 * task-work list may still look at a record freed meanwhile. */
extern "C" struct io_kiocb *io_alloc_remote_req(void)
{
	return (struct io_kiocb *)kmem_cache_zalloc(req_cachep, GFP_KERNEL);
}

extern "C" void io_free_remote_req(struct io_kiocb *req) { kmem_cache_free(req_cachep, req); }

extern "C" void __io_cqring_overflow_flush(struct io_ring_ctx *ctx, bool dying)
{
	lockdep_assert_held(&ctx->uring_lock);
	if (!dying && ctx->cached_cq_tail - READ_ONCE(ctx->rings->cq.head) == ctx->cq_entries)
		return;
	io_cq_lock(ctx);
	__io_cqring_overflow_move(ctx, dying);
	io_cq_unlock_post(ctx);
}

extern "C" void io_cqring_overflow_flush(struct io_ring_ctx *ctx)
{
	if (test_bit(IO_CHECK_CQ_OVERFLOW_BIT, &ctx->check_cq)) {
		mutex_lock(&ctx->uring_lock);
		__io_cqring_overflow_flush(ctx, false);
		mutex_unlock(&ctx->uring_lock);
	}
}

/* Releases drained requests whose earlier submissions have all posted. */
static void __io_commit_cqring_flush(struct io_ring_ctx *ctx)
{
	if (ctx->poll_activated && wq_has_sleeper(&ctx->poll_wq))
		__wake_up(&ctx->poll_wq, TASK_NORMAL, 0, (void *)(POLLIN | EPOLL_RING_WAKE));
	if (ctx->off_timeout_used)
		io_flush_timeouts(ctx);
	if (ctx->has_evfd)
		io_eventfd_flush_signal(ctx);
	if (ctx->drain_active) {
		spin_lock(&ctx->completion_lock);
		while (!list_empty(&ctx->defer_list)) {
			struct io_defer_entry *de = list_first_entry(&ctx->defer_list, struct io_defer_entry, list);

			if ((de->req->flags & REQ_F_IO_DRAIN) && de->seq + ctx->cq_extra != ctx->cached_cq_tail)
				break;
			list_del_init(&de->list);
			io_req_task_queue(de->req);
			kfree(de);
		}
		spin_unlock(&ctx->completion_lock);
	}
}

/* An extra CQE of a request that stays active, from task work. Earlier
 * batched completions go first; nothing is written when the CQ is full. */
extern "C" bool io_req_post_cqe(struct io_kiocb *req, s32 res, u32 cflags)
{
	struct io_ring_ctx *ctx = req->ctx;
	bool posted;

	lockdep_assert_held(&ctx->uring_lock);
	if (ctx->submit_state.compl_reqs.next)
		__io_submit_flush_completions(ctx);
	if (!ctx->lockless_cq)
		spin_lock(&ctx->completion_lock);
	posted = io_fill_cqe_aux(ctx, req->cqe.user_data, res, cflags);
	if (!posted)
		ctx->cq_extra--;
	if (!ctx->lockless_cq)
		spin_unlock(&ctx->completion_lock);
	ctx->submit_state.cq_flush = true;
	return posted;
}

static void io_clean_op(struct io_kiocb *req)
{
	if (req->flags & REQ_F_NEED_CLEANUP) {
		const struct io_cold_def *def = &io_cold_defs[req->opcode];

		if (def->cleanup)
			def->cleanup(req);
	}
	if (req->flags & REQ_F_POLLED)
		io_poll_free_apoll(req);
	if (req->flags & REQ_F_BUFFER_SELECTED)
		io_kbuf_drop_legacy(req);
	if (req->flags & REQ_F_INFLIGHT)
		atomic_dec(&req->task->io_uring->inflight_tracked);
	if (req->flags & REQ_F_CREDS)
		put_cred(req->creds);
	if (req->flags & REQ_F_ASYNC_DATA) {
		kfree(req->async_data);
		req->async_data = nullptr;
	}
	req->flags &= ~IO_REQ_CLEAN_FLAGS;
}

static inline void io_put_file(struct io_kiocb *req)
{
	if (req->file && !(req->flags & REQ_F_FIXED_FILE))
		fput(req->file);
}

static inline void io_put_rsrc_node(struct io_kiocb *req)
{
	struct io_rsrc_node *node = req->rsrc_node;

	if (node) {
		lockdep_assert_held(&req->ctx->uring_lock);
		if (!--node->refs)
			io_rsrc_node_ref_zero(node);
	}
}

/* Fails the rest of a chain after a failed member of a plain link. */
extern "C" void io_fail_links(struct io_kiocb *req)
{
	struct io_kiocb *link = req->link;
	bool ignore_cqes = req->flags & REQ_F_SKIP_LINK_CQES;

	req->link = nullptr;
	while (link) {
		struct io_kiocb *nxt = link->link;
		long res = -ECANCELED;

		trace_io_uring_fail_link(req, link);
		if (link->flags & REQ_F_FAIL)
			res = link->cqe.res;
		link->link = nullptr;
		io_req_set_res(link, (s32)res, 0);
		/* A cancelled request says what its failure hook says of any
		 * failure: a zero-copy send's notification still follows. */
		if (!(link->flags & REQ_F_FAIL) && io_cold_defs[link->opcode].fail)
			io_cold_defs[link->opcode].fail(link);
		if (ignore_cqes)
			link->flags |= REQ_F_CQE_SKIP;
		else
			link->flags &= ~REQ_F_CQE_SKIP;
		req_set_fail(link);
		link->io_task_work.func = io_req_task_complete;
		__io_req_task_work_add(link, 0);
		link = nxt;
	}
}

/* Takes the successor off a finished request; a failed member of a
 * plain link fails the rest instead. */
static struct io_kiocb *io_req_find_next(struct io_kiocb *req)
{
	struct io_kiocb *nxt;

	/* Caller holds completion_lock when any of these is set. */
	if (unlikely(req->flags & IO_DISARM_MASK))
		io_disarm_next(req);
	nxt = req->link;
	req->link = nullptr;
	return nxt;
}

static void io_queue_next(struct io_kiocb *req)
{
	struct io_kiocb *nxt;

	if (unlikely(req->flags & IO_DISARM_MASK)) {
		spin_lock(&req->ctx->completion_lock);
		nxt = io_req_find_next(req);
		spin_unlock(&req->ctx->completion_lock);
	} else {
		nxt = io_req_find_next(req);
	}
	if (nxt)
		io_req_task_queue(nxt);
}

/* A finished request's retry state goes back to the ring without its
 * second registration; a full cache leaves it to io_clean_op. */
static void io_apoll_recycle(struct io_ring_ctx *ctx, struct io_kiocb *req)
{
	struct async_poll *apoll = req->apoll;

	kfree(apoll->double_poll);
	apoll->double_poll = nullptr;
	if (io_alloc_cache_put(&ctx->apoll_cache, apoll)) {
		req->apoll = nullptr;
		req->flags &= ~REQ_F_POLLED;
	}
}

static void io_free_batch_list(struct io_ring_ctx *ctx, struct io_wq_work_node *node)
{
	while (node) {
		struct io_kiocb *req = container_of(node, struct io_kiocb, comp_list);

		node = req->comp_list.next;
		if (unlikely(req->flags & (REQ_F_REFCOUNT | IO_REQ_LINK_FLAGS | IO_REQ_CLEAN_FLAGS))) {
			if ((req->flags & REQ_F_REFCOUNT) && !req_ref_put_and_test(req))
				continue;
			if (req->flags & REQ_F_POLLED)
				io_apoll_recycle(ctx, req);
			if (req->flags & IO_REQ_LINK_FLAGS)
				io_queue_next(req);
			if (req->flags & IO_REQ_CLEAN_FLAGS)
				io_clean_op(req);
		}
		io_put_file(req);
		io_put_rsrc_node(req);
		req->rsrc_node = nullptr;
		io_put_task(req);
		io_req_add_to_cache(req, ctx);
	}
}

extern "C" void __io_submit_flush_completions(struct io_ring_ctx *ctx)
{
	struct io_submit_state *state = &ctx->submit_state;
	struct io_wq_work_node *node;

	lockdep_assert_held(&ctx->uring_lock);
	if (!ctx->lockless_cq)
		spin_lock(&ctx->completion_lock);
	for (node = state->compl_reqs.next; node; node = node->next) {
		struct io_kiocb *req = container_of(node, struct io_kiocb, comp_list);

		if (req->flags & REQ_F_CQE_SKIP)
			continue;
		if (unlikely(!io_fill_cqe_req(ctx, req))) {
			if (ctx->lockless_cq) {
				spin_lock(&ctx->completion_lock);
				io_req_cqe_overflow(req);
				spin_unlock(&ctx->completion_lock);
			} else {
				io_req_cqe_overflow(req);
			}
		}
	}
	io_commit_cqring(ctx);
	if (!ctx->task_complete) {
		if (!ctx->lockless_cq)
			spin_unlock(&ctx->completion_lock);
		if (!ctx->syscall_iopoll)
			io_cqring_wake(ctx);
	}
	io_commit_cqring_flush(ctx);

	node = state->compl_reqs.next;
	state->compl_reqs.next = nullptr;
	state->compl_last = nullptr;
	io_free_batch_list(ctx, node);
	state->cq_flush = false;
}

static inline void io_submit_flush_completions(struct io_ring_ctx *ctx)
{
	if (ctx->submit_state.compl_reqs.next || ctx->submit_state.cq_flush)
		__io_submit_flush_completions(ctx);
}

/* A completion posted outside uring_lock: only a worker gets here. */
static void io_req_complete_post(struct io_kiocb *req, unsigned int issue_flags)
{
	struct io_ring_ctx *ctx = req->ctx;

	if (ctx->lockless_cq) {
		req->io_task_work.func = io_req_task_complete;
		__io_req_task_work_add(req, 0);
		return;
	}
	io_cq_lock(ctx);
	if (!(req->flags & REQ_F_CQE_SKIP) && !io_fill_cqe_req(ctx, req))
		io_req_cqe_overflow(req);
	io_cq_unlock_post(ctx);
	/* The request itself is freed by the worker's free callback, which
	 * holds the other reference. */
	req_ref_put_and_test(req);
}

/* ---- task work ---- */

static void ctx_flush_and_put(struct io_ring_ctx *ctx, struct io_tw_state *ts)
{
	if (!ctx)
		return;
	if (ctx->flags & IORING_SETUPF_TASKRUN_HINT)
		atomic_and(~(int)(IORING_SQF_TASKRUN), &ctx->rings->sq_flags);
	io_submit_flush_completions(ctx);
	mutex_unlock(&ctx->uring_lock);
	percpu_ref_put(&ctx->refs);
}

/* Runs a list of task-work items in order, each ring under its lock. */
extern "C" struct llist_node *io_handle_tw_list(struct llist_node *node, unsigned int *count,
						 unsigned int max_entries)
{
	struct io_ring_ctx *ctx = nullptr;
	struct io_tw_state ts = {};

	do {
		struct llist_node *next = node->next;
		struct io_kiocb *req = container_of(node, struct io_kiocb, io_task_work.node);

		if (req->ctx != ctx) {
			ctx_flush_and_put(ctx, &ts);
			ctx = req->ctx;
			mutex_lock(&ctx->uring_lock);
			percpu_ref_get(&ctx->refs);
		}
		req->io_task_work.func(req, &ts);
		node = next;
		(*count)++;
		if (unlikely(need_resched())) {
			ctx_flush_and_put(ctx, &ts);
			ctx = nullptr;
			cond_resched();
		}
	} while (node && *count < max_entries);
	ctx_flush_and_put(ctx, &ts);
	return node;
}

static void io_fallback_req_func(struct work_struct *work)
{
	struct io_ring_ctx *ctx = container_of(work, struct io_ring_ctx, fallback_work);
	struct llist_node *node = llist_del_all(&ctx->fallback_llist);
	struct io_tw_state ts = {};

	percpu_ref_get(&ctx->refs);
	mutex_lock(&ctx->uring_lock);
	while (node) {
		struct llist_node *next = node->next;
		struct io_kiocb *req = container_of(node, struct io_kiocb, io_task_work.node);

		req->io_task_work.func(req, &ts);
		node = next;
	}
	io_submit_flush_completions(ctx);
	mutex_unlock(&ctx->uring_lock);
	percpu_ref_put(&ctx->refs);
}

/* Task work of a task that can no longer run it goes to a kernel worker
 * of each ring. */
static void io_fallback_tw(struct io_uring_task *tctx, bool sync)
{
	struct llist_node *node = llist_del_all(&tctx->task_list);
	struct io_ring_ctx *last_ctx = nullptr;

	node = llist_reverse_order(node);
	while (node) {
		struct llist_node *next = node->next;
		struct io_kiocb *req = container_of(node, struct io_kiocb, io_task_work.node);

		if (last_ctx != req->ctx) {
			if (last_ctx) {
				if (sync)
					flush_work(&last_ctx->fallback_work);
				percpu_ref_put(&last_ctx->refs);
			}
			last_ctx = req->ctx;
			percpu_ref_get(&last_ctx->refs);
		}
		if (llist_add(&req->io_task_work.node, &req->ctx->fallback_llist))
			queue_work(system_unbound_wq, &req->ctx->fallback_work);
		node = next;
	}
	if (last_ctx) {
		if (sync)
			flush_work(&last_ctx->fallback_work);
		percpu_ref_put(&last_ctx->refs);
	}
}

extern "C" struct llist_node *tctx_task_work_run(struct io_uring_task *tctx, unsigned int max_entries,
						  unsigned int *count)
{
	struct llist_node *node;

	if (unlikely(current->flags & PF_EXITING)) {
		io_fallback_tw(tctx, true);
		return nullptr;
	}
	node = llist_del_all(&tctx->task_list);
	if (node)
		node = io_handle_tw_list(llist_reverse_order(node), count, max_entries);
	if (unlikely(atomic_read(&tctx->in_cancel)))
		io_uring_drop_tctx_refs(current);
	trace_io_uring_task_work_run(tctx, *count);
	return node;
}

extern "C" void tctx_task_work(struct callback_head *cb)
{
	struct io_uring_task *tctx = container_of(cb, struct io_uring_task, task_work);
	unsigned int count = 0;

	tctx_task_work_run(tctx, UINT_MAX, &count);
}

static void io_req_normal_work_add(struct io_kiocb *req)
{
	struct io_uring_task *tctx = req->task->io_uring;
	struct io_ring_ctx *ctx = req->ctx;

	if (!llist_add(&req->io_task_work.node, &tctx->task_list))
		return;
	if (ctx->flags & IORING_SETUPF_TASKRUN_HINT)
		atomic_or(IORING_SQF_TASKRUN, &ctx->rings->sq_flags);
	/* The submission thread runs its list itself between passes: it only
	 * needs waking. */
	if (ctx->flags & IORING_SETUPF_SQPOLL) {
		if (!test_and_set_tsk_thread_flag(req->task, TF_NOTIFY_SIGNAL))
			wake_up_process(req->task);
		return;
	}
	if (likely(!task_work_add(req->task, &tctx->task_work, ctx->notify_method)))
		return;
	io_fallback_tw(tctx, false);
}

/* Local task work: queued on the ring, run only by its submitter when it
 * enters or waits. The waiter is woken once enough items for its wait
 * are queued. */
static void io_req_local_work_add(struct io_kiocb *req, struct io_ring_ctx *ctx, unsigned int flags)
{
	unsigned int nr_wait, nr_tw, nr_tw_prev;
	struct llist_node *head;

	if (req->flags & IO_REQ_LINK_FLAGS)
		flags &= ~IOU_F_TWQ_LAZY_WAKE;
	rcu_read_lock();
	head = READ_ONCE(ctx->work_llist.first);
	do {
		nr_tw_prev = 0;
		if (head) {
			struct io_kiocb *first = container_of(head, struct io_kiocb, io_task_work.node);

			nr_tw_prev = READ_ONCE(first->nr_tw);
		}
		nr_tw = nr_tw_prev + 1;
		if (!(flags & IOU_F_TWQ_LAZY_WAKE))
			nr_tw = INT_MAX;
		req->nr_tw = nr_tw;
		req->io_task_work.node.next = head;
	} while (!try_cmpxchg(&ctx->work_llist.first, &head, &req->io_task_work.node));

	if (!head) {
		if (ctx->flags & IORING_SETUPF_TASKRUN_HINT)
			atomic_or(IORING_SQF_TASKRUN, &ctx->rings->sq_flags);
		/* Completions on this ring wait for the submitter: tell the
		 * eventfd now. */
		if (ctx->has_evfd)
			io_eventfd_signal(ctx);
	}
	nr_wait = (unsigned int)atomic_read(&ctx->cq_wait_nr);
	if (nr_tw < nr_wait)
		goto out;
	if (nr_tw_prev >= nr_wait)
		goto out;
	wake_up_state(ctx->submitter_task, TASK_INTERRUPTIBLE);
out:
	rcu_read_unlock();
}

extern "C" void __io_req_task_work_add(struct io_kiocb *req, unsigned int flags)
{
	if (req->ctx->flags & IORING_SETUPF_LOCAL_TASKRUN)
		io_req_local_work_add(req, req->ctx, flags);
	else
		io_req_normal_work_add(req);
}

static inline void io_req_task_work_add(struct io_kiocb *req) { __io_req_task_work_add(req, 0); }

/* Task work for ring ctx, which need not be the request's ring: only a
 * ring that runs its task work in its submitter has a list to take it. */
extern "C" void io_req_task_work_add_remote(struct io_kiocb *req, struct io_ring_ctx *ctx, unsigned int flags)
{
	if (WARN_ON_ONCE(!(ctx->flags & IORING_SETUPF_LOCAL_TASKRUN)))
		return;
	io_req_local_work_add(req, ctx, flags);
}

static int __io_run_local_work(struct io_ring_ctx *ctx, struct io_tw_state *ts, int min_events)
{
	struct llist_node *node;
	unsigned int loops = 0;
	int ret = 0;

	if (WARN_ON_ONCE(ctx->submitter_task != current))
		return -EEXIST;
	if (ctx->flags & IORING_SETUPF_TASKRUN_HINT)
		atomic_and(~(int)(IORING_SQF_TASKRUN), &ctx->rings->sq_flags);
again:
	loops++;
	node = llist_reverse_order(llist_del_all(&ctx->work_llist));
	while (node) {
		struct llist_node *next = node->next;
		struct io_kiocb *req = container_of(node, struct io_kiocb, io_task_work.node);

		req->io_task_work.func(req, ts);
		ret++;
		node = next;
	}
	if (!llist_empty(&ctx->work_llist)) {
		if (ret < min_events)
			goto again;
		if (ctx->flags & IORING_SETUPF_TASKRUN_HINT)
			atomic_or(IORING_SQF_TASKRUN, &ctx->rings->sq_flags);
	}
	io_submit_flush_completions(ctx);
	if (!llist_empty(&ctx->work_llist) && ret < min_events)
		goto again;
	trace_io_uring_local_work_run(ctx, ret, loops);
	return ret;
}

extern "C" int io_run_local_work_locked(struct io_ring_ctx *ctx, int min_events)
{
	struct io_tw_state ts = {};

	if (llist_empty(&ctx->work_llist))
		return 0;
	return __io_run_local_work(ctx, &ts, min_events);
}

extern "C" int io_run_local_work(struct io_ring_ctx *ctx, int min_events)
{
	int ret;

	mutex_lock(&ctx->uring_lock);
	ret = io_run_local_work_locked(ctx, min_events);
	mutex_unlock(&ctx->uring_lock);
	return ret;
}

extern "C" bool io_run_task_work(void)
{
	bool ret = false;

	if (test_thread_flag(TF_NOTIFY_SIGNAL))
		clear_thread_flag(TF_NOTIFY_SIGNAL);
	if (task_work_pending(current)) {
		__set_current_state(TASK_RUNNING);
		task_work_run();
		ret = true;
	}
	return ret;
}

extern "C" int io_run_task_work_sig(struct io_ring_ctx *ctx)
{
	if (!llist_empty(&ctx->work_llist)) {
		__set_current_state(TASK_RUNNING);
		if (io_run_local_work(ctx, INT_MAX) > 0)
			return 0;
	}
	if (io_run_task_work())
		return 0;
	if (task_sigpending(current))
		return -EINTR;
	return 0;
}

extern "C" void io_req_task_complete(struct io_kiocb *req, struct io_tw_state *ts)
{
	io_tw_lock(req->ctx);
	io_req_add_compl_list(req);
}

static void io_req_task_cancel(struct io_kiocb *req, struct io_tw_state *ts)
{
	io_tw_lock(req->ctx);
	io_req_defer_failed(req, req->cqe.res);
}

extern "C" void io_req_task_queue_fail(struct io_kiocb *req, int ret)
{
	io_req_set_res(req, ret, 0);
	req->io_task_work.func = io_req_task_cancel;
	io_req_task_work_add(req);
}

/* Completes the request with res from its ring's task work. */
void io_req_queue_tw_complete(struct io_kiocb *req, s32 res)
{
	io_req_set_res(req, res, 0);
	req->io_task_work.func = io_req_task_complete;
	io_req_task_work_add(req);
}

extern "C" void io_req_task_queue(struct io_kiocb *req)
{
	req->io_task_work.func = io_req_task_submit;
	io_req_task_work_add(req);
}

/* Frees a request without a completion of its own. */
static void io_free_req(struct io_kiocb *req)
{
	req->flags &= ~REQ_F_REFCOUNT;
	req->flags |= REQ_F_CQE_SKIP;
	req->io_task_work.func = io_req_task_complete;
	io_req_task_work_add(req);
}

/* Drops a reference; the last frees the request and queues its
 * successor. */
extern "C" void io_put_req(struct io_kiocb *req)
{
	if (req_ref_put_and_test(req))
		io_free_req(req);
}

/* The guarded request of a linked timeout counts references from now
 * on, and the timeout holds one for its submission and one for its
 * completion. */
static struct io_kiocb *io_prep_linked_timeout(struct io_kiocb *req)
{
	struct io_kiocb *nxt = req->link;

	if (WARN_ON_ONCE(!nxt))
		return nullptr;
	req->flags &= ~REQ_F_ARM_LTIMEOUT;
	req->flags |= REQ_F_LINK_TIMEOUT;
	__io_req_set_refcount(req, 1);
	__io_req_set_refcount(nxt, 2);
	return nxt;
}

/* ---- issue ---- */

extern "C" u64 io_file_get_flags(struct file *file)
{
	u64 res = 0;

	if (S_ISREG(file_inode(file)->i_mode))
		res |= REQ_F_ISREG;
	if ((file->f_flags & OF_NONBLOCK) || (file->f_mode & FM_NOWAIT))
		res |= REQ_F_SUPPORT_NOWAIT;
	return res;
}

extern "C" struct file *io_file_get_normal(struct io_kiocb *req, int fd)
{
	struct file *file = fget(fd);

	trace_io_uring_file_get(req, fd);
	/* A request holding a ring file keeps that ring alive: it must end
	 * before its task exits. */
	if (file && io_is_uring_fops(file)) {
		req->flags |= REQ_F_INFLIGHT;
		atomic_inc(&req->task->io_uring->inflight_tracked);
	}
	return file;
}

static bool io_assign_file(struct io_kiocb *req, const struct io_issue_def *def, unsigned int issue_flags)
{
	if (req->file || !def->needs_file)
		return true;
	if (req->flags & REQ_F_FIXED_FILE)
		req->file = io_file_get_fixed(req, req->cqe.fd, issue_flags);
	else
		req->file = io_file_get_normal(req, req->cqe.fd);
	return !!req->file;
}

/* A polled request the device took waits on the ring's list for the
 * poller; one that completed already goes first, where the reaper takes
 * it without asking the device. */
static void io_iopoll_req_issued(struct io_kiocb *req, unsigned int issue_flags)
{
	struct io_ring_ctx *ctx = req->ctx;
	const bool needs_lock = issue_flags & IO_URING_F_UNLOCKED;

	if (needs_lock)
		mutex_lock(&ctx->uring_lock);
	if (wq_list_empty(&ctx->iopoll_list)) {
		ctx->poll_multi_queue = false;
	} else if (!ctx->poll_multi_queue) {
		struct io_kiocb *first = container_of(ctx->iopoll_list.first, struct io_kiocb, comp_list);

		if (first->file != req->file)
			ctx->poll_multi_queue = true;
	}
	if (READ_ONCE(req->iopoll_completed))
		wq_list_add_head(&req->comp_list, &ctx->iopoll_list);
	else
		wq_list_add_tail(&req->comp_list, &ctx->iopoll_list);
	if (needs_lock) {
		/* The submission thread may sleep with nothing else to do. */
		if ((ctx->flags & IORING_SETUPF_SQPOLL) && wq_has_sleeper(&ctx->sq_data->wait))
			wake_up(&ctx->sq_data->wait);
		mutex_unlock(&ctx->uring_lock);
	}
}

extern "C" int io_issue_sqe(struct io_kiocb *req, unsigned int issue_flags)
{
	const struct io_issue_def *def = &io_issue_defs[req->opcode];
	const struct cred *creds = nullptr;
	struct io_kiocb *link_timeout = nullptr;
	int ret;

	if (unlikely(!io_assign_file(req, def, issue_flags)))
		return -EBADF;
	if (unlikely((req->flags & REQ_F_CREDS) && req->creds != current_cred()))
		creds = override_creds(req->creds);
	if (unlikely(req->flags & REQ_F_ARM_LTIMEOUT))
		link_timeout = io_prep_linked_timeout(req);
	if (!def->audit_skip)
		audit_uring_entry(req->opcode);
	ret = def->issue(req, issue_flags);
	if (!def->audit_skip)
		audit_uring_exit(!ret, ret);
	if (creds)
		revert_creds(creds);
	if (link_timeout)
		io_queue_linked_timeout(link_timeout);

	if (ret == IOU_OK) {
		if (issue_flags & IO_URING_F_COMPLETE_DEFER)
			io_req_add_compl_list(req);
		else
			io_req_complete_post(req, issue_flags);
		return 0;
	}
	if (ret == IOU_ISSUE_SKIP_COMPLETE) {
		if ((req->ctx->flags & IORING_SETUPF_IOPOLL) && def->iopoll_queue)
			io_iopoll_req_issued(req, issue_flags);
		return 0;
	}
	return ret;
}

/* A request punted before it ever ran inline (IOSQE_ASYNC, draining) has
 * no file yet, and only a known regular file gets hashed: without one,
 * writes sharing a file position would run side by side in unbound workers
 * and land on each other. A request going to the pool looks its descriptor
 * up now, as its inline issue would have; later members of a chain and
 * drained requests keep theirs for when they run, since an earlier request
 * may be what installs or closes it. No file yet is no error here: the
 * worker reports -EBADF as before. */
static void io_prep_async_file(struct io_kiocb *req, const struct io_issue_def *def)
{
	if (req->file || !def->needs_file || (req->flags & REQ_F_FIXED_FILE))
		return;
	req->file = io_file_get_normal(req, req->cqe.fd);
}

static void io_prep_async_work(struct io_kiocb *req)
{
	const struct io_issue_def *def = &io_issue_defs[req->opcode];
	struct io_ring_ctx *ctx = req->ctx;
	unsigned int flags = 0;

	if (!(req->flags & REQ_F_CREDS)) {
		req->flags |= REQ_F_CREDS;
		req->creds = get_cred(current_cred());
	}
	req->work.list.next = nullptr;
	if (req->flags & REQ_F_FORCE_ASYNC)
		flags |= IO_WQ_WORK_CONCURRENT;
	if (req->file && !(req->flags & REQ_F_FIXED_FILE))
		req->flags |= io_file_get_flags(req->file);
	if (req->file && !S_ISBLK(file_inode(req->file)->i_mode) && !(req->flags & REQ_F_ISREG)) {
		if (def->unbound_nonreg_file)
			flags |= IO_WQ_WORK_UNBOUND;
	} else if (!req->file && def->unbound_nonreg_file) {
		flags |= IO_WQ_WORK_UNBOUND;
	}
	atomic_set(&req->work.flags, (int)flags);
	/* Writes to one regular file run one at a time per ring, in order. */
	if (req->file && (req->flags & REQ_F_ISREG) &&
	    (def->hash_reg_file || (ctx->flags & IORING_SETUPF_IOPOLL)))
		io_wq_hash_work(&req->work, file_inode(req->file));
}

static void io_prep_async_link(struct io_kiocb *req)
{
	for (struct io_kiocb *cur = req; cur; cur = cur->link)
		io_prep_async_work(cur);
}

extern "C" void io_queue_iowq(struct io_kiocb *req)
{
	struct io_uring_task *tctx = req->task->io_uring;

	if ((current->flags & PF_KTHREAD) || !tctx || !tctx->io_wq) {
		io_req_task_queue_fail(req, -ECANCELED);
		return;
	}
	if (req->task->tgid == current->tgid)
		io_prep_async_file(req, &io_issue_defs[req->opcode]);
	io_prep_async_link(req);
	if (req->task->tgid != current->tgid)
		atomic_or(IO_WQ_WORK_CANCEL, &req->work.flags);
	trace_io_uring_queue_async_work(req, !!(atomic_read(&req->work.flags) & IO_WQ_WORK_HASHED));
	io_wq_enqueue(tctx->io_wq, &req->work);
}

extern "C" void io_req_defer_failed(struct io_kiocb *req, s32 res)
{
	const struct io_cold_def *def = &io_cold_defs[req->opcode];

	lockdep_assert_held(&req->ctx->uring_lock);
	req_set_fail(req);
	io_req_set_res(req, res, 0);
	if (def->fail)
		def->fail(req);
	io_req_add_compl_list(req);
}

static void io_queue_async(struct io_kiocb *req, int ret)
{
	if (ret != -EAGAIN || (req->flags & REQ_F_NOWAIT)) {
		io_req_defer_failed(req, ret);
		return;
	}
	/* The retry selects its buffer afresh. */
	io_kbuf_recycle(req, 0);
	switch (io_arm_poll_handler(req, 0)) {
	case IO_APOLL_READY:
		io_req_task_queue(req);
		break;
	case IO_APOLL_ABORTED:
		io_queue_iowq(req);
		break;
	case IO_APOLL_OK:
		break;
	}
}

/* Issues a request again from the poll path. */
extern "C" int io_poll_issue(struct io_kiocb *req, struct io_tw_state *ts)
{
	io_tw_lock(req->ctx);
	return io_issue_sqe(req, IO_URING_F_NONBLOCK | IO_URING_F_MULTISHOT | IO_URING_F_COMPLETE_DEFER);
}

static inline void io_queue_sqe(struct io_kiocb *req)
{
	int ret = io_issue_sqe(req, IO_URING_F_NONBLOCK | IO_URING_F_COMPLETE_DEFER);

	if (unlikely(ret))
		io_queue_async(req, ret);
}

extern "C" void io_req_task_submit(struct io_kiocb *req, struct io_tw_state *ts)
{
	io_tw_lock(req->ctx);
	if (unlikely((req->task->flags & PF_EXITING) || (current->flags & PF_KTHREAD) ||
		     percpu_ref_is_dying(&req->ctx->refs)))
		io_req_defer_failed(req, -EFAULT);
	else if (req->flags & REQ_F_FORCE_ASYNC)
		io_queue_iowq(req);
	else
		io_queue_sqe(req);
}

extern "C" struct io_wq_work *io_wq_free_work(struct io_wq_work *work)
{
	struct io_kiocb *req = container_of(work, struct io_kiocb, work);
	struct io_kiocb *nxt = nullptr;

	if (req_ref_put_and_test(req)) {
		if (req->flags & (IO_REQ_LINK_FLAGS | IO_DISARM_MASK)) {
			spin_lock(&req->ctx->completion_lock);
			nxt = io_req_find_next(req);
			spin_unlock(&req->ctx->completion_lock);
		}
		io_free_req(req);
	}
	return nxt ? &nxt->work : nullptr;
}

extern "C" void io_wq_submit_work(struct io_wq_work *work)
{
	struct io_kiocb *req = container_of(work, struct io_kiocb, work);
	const struct io_issue_def *def = &io_issue_defs[req->opcode];
	unsigned int issue_flags = IO_URING_F_UNLOCKED | IO_URING_F_IOWQ;
	bool needs_poll = false;
	int ret;

	/* The worker's own reference, dropped by io_wq_free_work. */
	if (!(req->flags & REQ_F_REFCOUNT))
		__io_req_set_refcount(req, 2);
	else
		req_ref_get(req);

	if (atomic_read(&work->flags) & IO_WQ_WORK_CANCEL) {
		io_req_task_queue_fail(req, -ECANCELED);
		return;
	}
	if (!io_assign_file(req, def, issue_flags)) {
		atomic_or(IO_WQ_WORK_CANCEL, &work->flags);
		io_req_task_queue_fail(req, -EBADF);
		return;
	}
	/* Multishot requests wait on readiness, never in a worker. */
	if (req->flags & (REQ_F_MULTISHOT | REQ_F_APOLL_MULTISHOT)) {
		bool opcode_poll = def->pollin || def->pollout;

		if (opcode_poll && io_file_can_poll(req)) {
			needs_poll = true;
			issue_flags |= IO_URING_F_NONBLOCK;
		}
		if (!needs_poll) {
			if (!io_file_can_poll(req)) {
				io_req_task_queue_fail(req, -EBADFD);
				return;
			}
			req->flags &= ~(REQ_F_MULTISHOT | REQ_F_APOLL_MULTISHOT);
		}
	}
	/* Forced here at once: try without blocking first if the file can
	 * say when it is ready. */
	if ((req->flags & REQ_F_FORCE_ASYNC) && (def->pollin || def->pollout) && io_file_can_poll(req)) {
		needs_poll = true;
		issue_flags |= IO_URING_F_NONBLOCK;
	}
	do {
		ret = io_issue_sqe(req, issue_flags);
		if (ret != -EAGAIN)
			break;
		if (req->flags & REQ_F_NOWAIT)
			break;
		if (!needs_poll) {
			/* Only polled I/O retries a blocking issue that said -EAGAIN. */
			if (!(req->ctx->flags & IORING_SETUPF_IOPOLL) || io_wq_worker_stopped())
				break;
			cond_resched();
			continue;
		}
		if (io_arm_poll_handler(req, issue_flags) == IO_APOLL_OK)
			return;
		/* Readiness polling failed: block instead. */
		needs_poll = false;
		issue_flags &= ~IO_URING_F_NONBLOCK;
	} while (1);
	if (ret)
		io_req_task_queue_fail(req, ret);
}

/* ---- submission ---- */

static void io_init_drain(struct io_ring_ctx *ctx)
{
	struct io_kiocb *head = ctx->submit_state.link.head;

	ctx->drain_active = true;
	if (head) {
		head->flags |= REQ_F_IO_DRAIN | REQ_F_FORCE_ASYNC;
		ctx->drain_next = true;
	}
}

static int io_init_fail_req(struct io_kiocb *req, int err)
{
	memset(&req->cmd.data, 0, sizeof(req->cmd.data));
	return err;
}

constexpr u8 SQE_COMMON_FLAGS = IOSQE_FIXED_FILE | IOSQE_IO_LINK | IOSQE_IO_HARDLINK | IOSQE_ASYNC;
constexpr u8 SQE_VALID_FLAGS = SQE_COMMON_FLAGS | IOSQE_BUFFER_SELECT | IOSQE_IO_DRAIN | IOSQE_CQE_SKIP_SUCCESS;

static int io_init_req(struct io_ring_ctx *ctx, struct io_kiocb *req, const struct io_uring_sqe *sqe)
{
	const struct io_issue_def *def;
	unsigned int sqe_flags;
	int personality;
	u8 opcode;

	req->opcode = opcode = READ_ONCE(sqe->opcode);
	req->flags = sqe_flags = READ_ONCE(sqe->flags);
	req->cqe.user_data = READ_ONCE(sqe->user_data);
	req->file = nullptr;
	req->rsrc_node = nullptr;
	req->task = current;
	req->cancel_seq_set = false;

	if (unlikely(opcode >= IORING_OP_LAST)) {
		req->opcode = 0;
		return io_init_fail_req(req, -EINVAL);
	}
	opcode = (u8)array_index_nospec(opcode, (u8)IORING_OP_LAST);
	def = &io_issue_defs[opcode];
	if (unlikely(sqe_flags & ~SQE_COMMON_FLAGS)) {
		if (sqe_flags & ~SQE_VALID_FLAGS)
			return io_init_fail_req(req, -EINVAL);
		if (sqe_flags & IOSQE_BUFFER_SELECT) {
			if (!def->buffer_select)
				return io_init_fail_req(req, -EOPNOTSUPP);
			req->buf_index = READ_ONCE(sqe->buf_group);
		}
		if (sqe_flags & IOSQE_CQE_SKIP_SUCCESS)
			ctx->drain_disabled = true;
		if (sqe_flags & IOSQE_IO_DRAIN) {
			if (ctx->drain_disabled)
				return io_init_fail_req(req, -EOPNOTSUPP);
			io_init_drain(ctx);
		}
	}
	if (unlikely(ctx->drain_active || ctx->drain_next)) {
		if (ctx->drain_active)
			req->flags |= REQ_F_FORCE_ASYNC;
		/* The entry after a drained link waits for the link too. */
		if (ctx->drain_next && !ctx->submit_state.link.head) {
			ctx->drain_next = false;
			ctx->drain_active = true;
			req->flags |= REQ_F_IO_DRAIN | REQ_F_FORCE_ASYNC;
		}
	}
	if (!def->ioprio && READ_ONCE(sqe->ioprio))
		return io_init_fail_req(req, -EINVAL);
	if (!def->iopoll && (ctx->flags & IORING_SETUPF_IOPOLL))
		return io_init_fail_req(req, -EINVAL);
	if (def->needs_file)
		req->cqe.fd = READ_ONCE(sqe->fd);
	personality = READ_ONCE(sqe->personality);
	if (personality) {
		const struct cred *creds = (const struct cred *)xa_load(&ctx->personalities, (unsigned long)personality);

		if (!creds)
			return io_init_fail_req(req, -EINVAL);
		req->creds = get_cred(creds);
		int ret = security_uring_override_creds(req->creds);
		if (ret) {
			put_cred(req->creds);
			req->creds = nullptr;
			return io_init_fail_req(req, ret);
		}
		req->flags |= REQ_F_CREDS;
	}
	return def->prep(req, sqe);
}

static int io_submit_fail_init(const struct io_uring_sqe *sqe, struct io_kiocb *req, int ret)
{
	struct io_ring_ctx *ctx = req->ctx;
	struct io_submit_link *link = &ctx->submit_state.link;
	struct io_kiocb *head = link->head;

	trace_io_uring_req_failed(sqe, req, ret);
	req_set_fail(req);
	io_req_set_res(req, ret, 0);
	/* The head of an open link cancels with -ECANCELED unless it failed
	 * itself. */
	if (head && !(head->flags & REQ_F_FAIL)) {
		req_set_fail(head);
		io_req_set_res(head, -ECANCELED, 0);
	}
	if (req->flags & IO_REQ_LINK_FLAGS) {
		/* The chain is completed by the entries still to come. */
		if (head) {
			link->last->link = req;
			link->last = req;
		} else {
			link->head = link->last = req;
		}
		return 0;
	}
	if (head) {
		link->last->link = req;
		link->head = nullptr;
		req = head;
	}
	io_queue_sqe_fallback(req);
	return ret;
}

static inline int io_submit_sqe(struct io_ring_ctx *ctx, struct io_kiocb *req, const struct io_uring_sqe *sqe)
{
	struct io_submit_link *link = &ctx->submit_state.link;
	int ret = io_init_req(ctx, req, sqe);

	if (unlikely(ret))
		return io_submit_fail_init(sqe, req, ret);

	trace_io_uring_submit_req(req);
	if (unlikely(link->head)) {
		trace_io_uring_link(req, link->last);
		link->last->link = req;
		link->last = req;
		if (req->flags & IO_REQ_LINK_FLAGS)
			return 0;
		/* The last entry closes the chain; its head is issued. */
		req = link->head;
		link->head = nullptr;
		if (req->flags & (REQ_F_FORCE_ASYNC | REQ_F_FAIL))
			goto fallback;
	} else if (unlikely(req->flags & (IO_REQ_LINK_FLAGS | REQ_F_FORCE_ASYNC | REQ_F_FAIL))) {
		if (req->flags & IO_REQ_LINK_FLAGS) {
			link->head = req;
			link->last = req;
		} else {
fallback:
			io_queue_sqe_fallback(req);
		}
		return 0;
	}
	io_queue_sqe(req);
	return 0;
}

static u32 io_get_sequence(struct io_kiocb *req)
{
	u32 seq = req->ctx->cached_sq_head;

	for (struct io_kiocb *cur = req; cur; cur = cur->link)
		seq--;
	return seq;
}

static bool io_drain_req_needed(struct io_ring_ctx *ctx, struct io_kiocb *req, u32 seq)
{
	if ((req->flags & REQ_F_IO_DRAIN) && seq + ctx->cq_extra != ctx->cached_cq_tail)
		return true;
	return !list_empty(&ctx->defer_list);
}

static void io_drain_req(struct io_kiocb *req)
{
	struct io_ring_ctx *ctx = req->ctx;
	struct io_defer_entry *de;
	u32 seq = io_get_sequence(req);

	spin_lock(&ctx->completion_lock);
	if (!io_drain_req_needed(ctx, req, seq)) {
		spin_unlock(&ctx->completion_lock);
queue:
		ctx->drain_active = false;
		io_req_task_queue(req);
		return;
	}
	spin_unlock(&ctx->completion_lock);

	io_prep_async_link(req);
	de = (struct io_defer_entry *)kmalloc(sizeof(*de), GFP_KERNEL_ACCOUNT);
	if (!de) {
		io_req_defer_failed(req, -ENOMEM);
		return;
	}
	spin_lock(&ctx->completion_lock);
	if (!io_drain_req_needed(ctx, req, seq)) {
		spin_unlock(&ctx->completion_lock);
		kfree(de);
		goto queue;
	}
	trace_io_uring_defer(req);
	de->req = req;
	de->seq = seq;
	list_add_tail(&de->list, &ctx->defer_list);
	spin_unlock(&ctx->completion_lock);
}

static void io_queue_sqe_fallback(struct io_kiocb *req)
{
	if (unlikely(req->flags & REQ_F_FAIL)) {
		/* A failed head fails its whole chain, hard links too. */
		req->flags &= ~REQ_F_HARDLINK;
		req->flags |= REQ_F_LINK;
		io_req_defer_failed(req, req->cqe.res);
	} else if (unlikely(req->ctx->drain_active)) {
		io_drain_req(req);
	} else {
		io_queue_iowq(req);
	}
}

static void io_submit_state_end(struct io_ring_ctx *ctx)
{
	struct io_submit_state *state = &ctx->submit_state;

	if (unlikely(state->link.head)) {
		struct io_kiocb *head = state->link.head;

		state->link.head = nullptr;
		io_queue_sqe_fallback(head);
	}
	io_submit_flush_completions(ctx);
}

static void io_commit_sqring(struct io_ring_ctx *ctx)
{
	/* The entries were read before the head says so. */
	smp_store_release(&ctx->rings->sq.head, ctx->cached_sq_head);
}

extern "C" int io_submit_sqes(struct io_ring_ctx *ctx, unsigned int nr)
{
	unsigned int entries = io_sqring_entries(ctx);
	unsigned int left;
	int ret;

	lockdep_assert_held(&ctx->uring_lock);
	if (unlikely(!entries))
		return 0;
	ret = left = nr < entries ? nr : entries;
	io_get_task_refs((int)left);
	ctx->submit_state.link.head = nullptr;
	ctx->submit_state.need_plug = left > 2;
	ctx->submit_state.submit_nr = (u16)left;

	do {
		const struct io_uring_sqe *sqe;
		struct io_kiocb *req;

		if (unlikely(!io_alloc_req(ctx, &req)))
			break;
		if (unlikely(!io_get_sqe(ctx, &sqe))) {
			io_req_add_to_cache(req, ctx);
			break;
		}
		if (io_submit_sqe(ctx, req, sqe) && !(ctx->flags & IORING_SETUPF_SUBMIT_ALL)) {
			left--;
			break;
		}
	} while (--left);

	if (unlikely(left)) {
		ret -= (int)left;
		if (!ret && !ctx->submit_state.free_list.next)
			ret = -EAGAIN;
		current->io_uring->cached_refs += (int)left;
	}
	io_submit_state_end(ctx);
	io_commit_sqring(ctx);
	return ret;
}

/* ---- the ring file ---- */

static __poll_t io_uring_poll(struct file *file, struct poll_table_struct *wait);
static int io_uring_release(struct inode *inode, struct file *file);

static const struct file_operations io_uring_fops = {
	.poll = io_uring_poll,
	.mmap = io_uring_mmap,
	.release = io_uring_release,
	.get_unmapped_area = io_uring_get_unmapped_area,
	.show_fdinfo = io_uring_show_fdinfo,
};

extern "C" bool io_is_uring_fops(struct file *file) { return file->f_op == &io_uring_fops; }

static __poll_t io_uring_poll(struct file *file, struct poll_table_struct *wait)
{
	struct io_ring_ctx *ctx = (struct io_ring_ctx *)file->private_data;
	__poll_t mask = 0;

	/* Completions of a ring posted only by its submitter wake nobody;
	 * a poller of such a ring sees readiness when it looks. */
	poll_wait(file, &ctx->poll_wq, wait);
	if (!io_sqring_full(ctx))
		mask |= POLLOUT | POLLWRNORM;
	if (io_cqring_events(ctx) || test_bit(IO_CHECK_CQ_OVERFLOW_BIT, &ctx->check_cq) ||
	    !llist_empty(&ctx->work_llist))
		mask |= POLLIN | POLLRDNORM;
	return mask;
}

static int io_uring_release(struct inode *inode, struct file *file)
{
	struct io_ring_ctx *ctx = (struct io_ring_ctx *)file->private_data;

	file->private_data = nullptr;
	io_ring_ctx_wait_and_kill(ctx);
	return 0;
}

/* ---- teardown ---- */

static void io_ring_ctx_ref_free(struct percpu_ref *ref)
{
	struct io_ring_ctx *ctx = container_of(ref, struct io_ring_ctx, refs);

	complete(&ctx->ref_comp);
}

/* The per-ring record caches; false when memory ran out (whatever was
 * set up is undone by io_ring_caches_free and freeing rsrc_node_cache). */
static bool io_ring_caches_init(struct io_ring_ctx *ctx)
{
	return io_alloc_cache_init(&ctx->rw_cache, IO_ALLOC_CACHE_MAX) &&
	       io_alloc_cache_init(&ctx->netmsg_cache, IO_ALLOC_CACHE_MAX) &&
	       io_alloc_cache_init(&ctx->apoll_cache, IO_POLL_ALLOC_CACHE_MAX) &&
	       io_alloc_cache_init(&ctx->uring_cache, IO_ALLOC_CACHE_MAX) &&
	       io_futex_cache_init(ctx) &&
	       io_alloc_cache_init(&ctx->rsrc_node_cache, IO_RSRC_NODE_CACHE_MAX);
}

static void io_apoll_cache_free(const void *entry)
{
	const struct async_poll *apoll = (const struct async_poll *)entry;

	kfree(apoll->double_poll);
	kfree(apoll);
}

/* Every cache but the resource nodes', which outlive the last node
 * destroyed at teardown. Caller holds uring_lock, or owns the ring alone. */
static void io_ring_caches_free(struct io_ring_ctx *ctx)
{
	io_alloc_cache_free(&ctx->rw_cache, io_rw_cache_free);
	io_alloc_cache_free(&ctx->netmsg_cache, io_netmsg_cache_free);
	io_alloc_cache_free(&ctx->apoll_cache, io_apoll_cache_free);
	io_alloc_cache_free(&ctx->uring_cache, kfree);
	io_futex_cache_free(ctx);
}

static void io_ring_ctx_free(struct io_ring_ctx *ctx)
{
	io_sq_thread_finish(ctx);
	mutex_lock(&ctx->uring_lock);
	if (ctx->buf_data)
		__io_sqe_buffers_unregister(ctx);
	if (ctx->file_data)
		__io_sqe_files_unregister(ctx);
	if (ctx->rings)
		__io_cqring_overflow_flush(ctx, true);
	io_eventfd_unregister(ctx);
	io_ring_caches_free(ctx);
	io_destroy_buffers(ctx);
	mutex_unlock(&ctx->uring_lock);
	if (ctx->sq_creds)
		put_cred(ctx->sq_creds);
	if (ctx->submitter_task)
		put_task_struct(ctx->submitter_task);
	if (ctx->rsrc_node)
		io_rsrc_node_destroy(ctx, ctx->rsrc_node);
	WARN_ON_ONCE(!list_empty(&ctx->rsrc_ref_list));
	io_alloc_cache_free(&ctx->rsrc_node_cache, kfree);
	if (ctx->mm_account) {
		mmdrop(ctx->mm_account);
		ctx->mm_account = nullptr;
	}
	io_rings_free(ctx);
	percpu_ref_exit(&ctx->refs);
	xa_destroy(&ctx->personalities);
	if (ctx->user)
		free_uid(ctx->user);
	io_req_caches_free(ctx);
	if (ctx->hash_map)
		io_wq_put_hash(ctx->hash_map);
	io_napi_free(ctx);
	kfree(ctx->cancel_table.hbs);
	kfree(ctx->cancel_table_locked.hbs);
	kfree(ctx);
}

/* The cancellation tables: 2^b buckets, b = log2(CQ size) - 5 within
 * 1..8. */
static int io_alloc_hash_table(struct io_hash_table *table, unsigned int bits)
{
	table->hbs = (struct io_hash_bucket *)kmalloc_array(1u << bits, sizeof(table->hbs[0]), GFP_KERNEL);
	if (!table->hbs)
		return -ENOMEM;
	table->hash_bits = bits;
	init_hash_table(table, 1u << bits);
	return 0;
}

/* Whether a request chain goes with a cancellation of a task's
 * requests: at exit only chains holding a ring file must end. */
extern "C" bool io_match_task_safe(struct io_kiocb *head, struct task_struct *task, bool cancel_all)
{
	bool matched = false;

	if (task && head->task != task)
		return false;
	if (cancel_all)
		return true;
	if (head->flags & REQ_F_LINK_TIMEOUT) {
		unsigned long flags;

		spin_lock_irqsave(&head->ctx->timeout_lock, flags);
		for (struct io_kiocb *req = head; req; req = req->link)
			matched |= !!(req->flags & REQ_F_INFLIGHT);
		spin_unlock_irqrestore(&head->ctx->timeout_lock, flags);
		return matched;
	}
	for (struct io_kiocb *req = head; req; req = req->link)
		matched |= !!(req->flags & REQ_F_INFLIGHT);
	return matched;
}

struct io_task_cancel {
	struct task_struct *task;
	bool all;
};

extern "C" bool io_cancel_ctx_cb(struct io_wq_work *work, void *data)
{
	struct io_kiocb *req = container_of(work, struct io_kiocb, work);

	return req->ctx == data;
}

static bool io_cancel_task_cb(struct io_wq_work *work, void *data)
{
	struct io_kiocb *req = container_of(work, struct io_kiocb, work);
	struct io_task_cancel *cancel = (struct io_task_cancel *)data;

	return io_match_task_safe(req, cancel->task, cancel->all);
}

/* Cancels what a ring or a task still has queued on it; true when
 * something was found. */
static bool io_uring_try_cancel_requests(struct io_ring_ctx *ctx, struct task_struct *task, bool cancel_all)
{
	bool ret = false;

	if (ctx->flags & IORING_SETUPF_LOCAL_TASKRUN) {
		atomic_set(&ctx->cq_wait_nr, 1);
		smp_mb();
	}
	if (!ctx->rings)
		return false;
	/* Work in the worker pools: of the ring in every member's pool, or
	 * the task's own in its pool. */
	if (!task) {
		struct io_tctx_node *node;

		mutex_lock(&ctx->uring_lock);
		list_for_each_entry(node, &ctx->tctx_list, ctx_node)
		{
			struct io_uring_task *tctx = node->task->io_uring;

			if (!tctx || !tctx->io_wq)
				continue;
			ret |= io_wq_cancel_cb(tctx->io_wq, io_cancel_ctx_cb, ctx, true) != IO_WQ_CANCEL_NOTFOUND;
		}
		mutex_unlock(&ctx->uring_lock);
	} else if (task->io_uring && task->io_uring->io_wq) {
		struct io_task_cancel cancel = {.task = task, .all = cancel_all};

		ret |= io_wq_cancel_cb(task->io_uring->io_wq, io_cancel_task_cb, &cancel, true) != IO_WQ_CANCEL_NOTFOUND;
	}
	/* Polled requests are reaped by whoever polls: the submitter at the
	 * ring's end, or the submission thread. */
	if ((!ctx->sq_data && cancel_all) || (ctx->sq_data && ctx->sq_data->thread == current)) {
		while (!wq_list_empty(&ctx->iopoll_list)) {
			io_iopoll_try_reap_events(ctx);
			ret = true;
			cond_resched();
		}
	}
	if ((ctx->flags & IORING_SETUPF_LOCAL_TASKRUN) && ctx->submitter_task == current)
		ret |= io_run_local_work(ctx, INT_MAX) > 0;

	/* Drained requests of the task go with -ECANCELED. */
	spin_lock(&ctx->completion_lock);
	{
		struct io_defer_entry *de, *tmp;
		LIST_HEAD(list);

		list_for_each_entry_safe(de, tmp, &ctx->defer_list, list)
		{
			if (task && de->req->task != task)
				continue;
			list_move_tail(&de->list, &list);
		}
		spin_unlock(&ctx->completion_lock);
		list_for_each_entry_safe(de, tmp, &list, list)
		{
			list_del(&de->list);
			io_req_task_queue_fail(de->req, -ECANCELED);
			kfree(de);
			ret = true;
		}
	}
	mutex_lock(&ctx->uring_lock);
	ret |= io_poll_remove_all(ctx, task, cancel_all);
	ret |= io_futex_remove_all(ctx, task, cancel_all);
	ret |= io_waitid_remove_all(ctx, task, cancel_all);
	ret |= io_uring_try_cancel_uring_cmd(ctx, task, cancel_all);
	mutex_unlock(&ctx->uring_lock);
	ret |= io_kill_timeouts(ctx, task, cancel_all);
	if (task)
		ret |= io_run_task_work();
	else
		ret |= flush_work(&ctx->fallback_work);
	return ret;
}

struct io_tctx_exit {
	struct callback_head task_work;
	struct completion completion;
	struct io_ring_ctx *ctx;
};

/* Run by each member task of a ring being freed: leaves the ring. */
static void io_tctx_exit_cb(struct callback_head *cb)
{
	struct io_uring_task *tctx = current->io_uring;
	struct io_tctx_exit *work = container_of(cb, struct io_tctx_exit, task_work);

	if (tctx && !atomic_read(&tctx->in_cancel))
		io_uring_del_tctx_node((unsigned long)work->ctx);
	complete(&work->completion);
}

static void io_ring_exit_work(struct work_struct *work)
{
	struct io_ring_ctx *ctx = container_of(work, struct io_ring_ctx, exit_work);
	unsigned long timeout = jiffies + IO_EXIT_DEADLINE;
	unsigned long interval = IO_EXIT_INTERVAL;
	struct io_tctx_exit exit;
	struct io_tctx_node *node;
	int ret;

	do {
		if (test_bit(IO_CHECK_CQ_OVERFLOW_BIT, &ctx->check_cq)) {
			mutex_lock(&ctx->uring_lock);
			__io_cqring_overflow_flush(ctx, true);
			mutex_unlock(&ctx->uring_lock);
		}
		if (ctx->flags & IORING_SETUPF_LOCAL_TASKRUN) {
			/* The submitter no longer runs the ring's own list. */
			struct llist_node *n = llist_reverse_order(llist_del_all(&ctx->work_llist));

			while (n) {
				struct llist_node *next = n->next;

				io_req_normal_work_add(container_of(n, struct io_kiocb, io_task_work.node));
				n = next;
			}
		}
		while (io_uring_try_cancel_requests(ctx, nullptr, true))
			cond_resched();
		/* The submission thread's pool is no member's: search it with
		 * the thread kept between passes. */
		if (ctx->sq_data) {
			struct io_sq_data *sqd = ctx->sq_data;
			struct task_struct *tsk;

			io_sq_thread_park(sqd);
			tsk = sqd->thread;
			if (tsk && tsk->io_uring && tsk->io_uring->io_wq)
				io_wq_cancel_cb(tsk->io_uring->io_wq, io_cancel_ctx_cb, ctx, true);
			io_sq_thread_unpark(sqd);
		}
		io_req_caches_free(ctx);
		if (time_after(jiffies, timeout)) {
			WARN_ONCE(1, "io_uring: ring teardown is taking long\n");
			interval = IO_EXIT_SLOW_INTERVAL;
			timeout = ULONG_MAX;
		}
	} while (!wait_for_completion_interruptible_timeout(&ctx->ref_comp, interval));

	init_completion(&exit.completion);
	init_task_work(&exit.task_work, io_tctx_exit_cb);
	exit.ctx = ctx;
	mutex_lock(&ctx->uring_lock);
	while (!list_empty(&ctx->tctx_list)) {
		node = list_first_entry(&ctx->tctx_list, struct io_tctx_node, ctx_node);
		list_move_tail(&node->ctx_node, &ctx->tctx_list);
		ret = task_work_add(node->task, &exit.task_work, TWA_SIGNAL);
		if (WARN_ON_ONCE(ret))
			continue;
		mutex_unlock(&ctx->uring_lock);
		wait_for_completion_interruptible(&exit.completion);
		reinit_completion(&exit.completion);
		mutex_lock(&ctx->uring_lock);
	}
	mutex_unlock(&ctx->uring_lock);
	spin_lock(&ctx->completion_lock);
	spin_unlock(&ctx->completion_lock);
	if (ctx->flags & IORING_SETUPF_LOCAL_TASKRUN)
		synchronize_rcu();
	io_ring_ctx_free(ctx);
}

extern "C" void io_ring_ctx_wait_and_kill(struct io_ring_ctx *ctx)
{
	unsigned long index;
	void *creds;

	mutex_lock(&ctx->uring_lock);
	percpu_ref_kill(&ctx->refs);
	xa_for_each(&ctx->personalities, index, creds)
		io_unregister_personality(ctx, (unsigned int)index);
	mutex_unlock(&ctx->uring_lock);
	flush_work(&ctx->fallback_work);
	INIT_WORK(&ctx->exit_work, io_ring_exit_work);
	queue_work(iou_wq, &ctx->exit_work);
}

/* The requests a task must see end before it exits (those holding ring
 * files) or, at exec, all of them. */
static s64 tctx_inflight(struct io_uring_task *tctx, bool tracked)
{
	if (tracked)
		return atomic_read(&tctx->inflight_tracked);
	return atomic_long_read(&tctx->inflight);
}

/* Cancels the current task's requests and waits for them; with sqd the
 * task is that submission thread and the rings are the ones it serves. */
extern "C" void io_uring_cancel_generic(bool cancel_all, struct io_sq_data *sqd)
{
	struct io_uring_task *tctx = current->io_uring;
	DEFINE_WAIT(wait);
	s64 inflight;

	if (!tctx)
		return;
	if (tctx->io_wq)
		io_wq_exit_start(tctx->io_wq);
	atomic_inc(&tctx->in_cancel);
	do {
		struct io_tctx_node *node;
		bool loop = false;

		io_uring_drop_tctx_refs(current);
		if (!tctx_inflight(tctx, !cancel_all))
			break;
		inflight = tctx_inflight(tctx, false);
		if (!inflight)
			break;
		if (!sqd) {
			/* A submission thread cancels its rings' requests itself. */
			list_for_each_entry(node, &tctx->ctx_nodes, task_node)
			{
				if (node->ctx->sq_data)
					continue;
				loop |= io_uring_try_cancel_requests(node->ctx, current, cancel_all);
			}
		} else {
			struct io_ring_ctx *ctx;

			list_for_each_entry(ctx, &sqd->ctx_list, sqd_list)
				loop |= io_uring_try_cancel_requests(ctx, current, cancel_all);
		}
		if (loop) {
			cond_resched();
			continue;
		}
		prepare_to_wait(&tctx->wait, &wait, TASK_INTERRUPTIBLE);
		io_run_task_work();
		/* A submission thread's ring task work waits on its own list. */
		if (sqd) {
			unsigned int count = 0;

			tctx_task_work_run(tctx, UINT_MAX, &count);
		}
		io_uring_drop_tctx_refs(current);
		bool local_pending = false;
		list_for_each_entry(node, &tctx->ctx_nodes, task_node)
			local_pending |= !llist_empty(&node->ctx->work_llist);
		if (!local_pending && inflight == tctx_inflight(tctx, false))
			schedule();
		finish_wait(&tctx->wait, &wait);
	} while (1);

	io_uring_clean_tctx(tctx);
	if (cancel_all) {
		atomic_dec(&tctx->in_cancel);
		__io_uring_free(current);
	}
}

extern "C" void __io_uring_cancel(bool cancel_all)
{
	if (!current->io_uring)
		return;
	io_uring_unreg_ringfd();
	io_uring_cancel_generic(cancel_all, nullptr);
}

/* ---- set-up ---- */

static struct io_ring_ctx *io_ring_ctx_alloc(struct io_uring_params *p)
{
	struct io_ring_ctx *ctx = (struct io_ring_ctx *)kzalloc(sizeof(*ctx), GFP_KERNEL);

	if (!ctx)
		return nullptr;
	if (percpu_ref_init(&ctx->refs, io_ring_ctx_ref_free, 0, GFP_KERNEL)) {
		kfree(ctx);
		return nullptr;
	}
	ctx->flags = p->flags;
	{
		int bits = (int)ilog2(p->cq_entries) - 5;

		bits = bits < 1 ? 1 : bits > 8 ? 8 : bits;
		if (io_alloc_hash_table(&ctx->cancel_table, (unsigned int)bits) ||
		    io_alloc_hash_table(&ctx->cancel_table_locked, (unsigned int)bits) || !io_ring_caches_init(ctx)) {
			io_ring_caches_free(ctx);
			kfree(ctx->rsrc_node_cache.entries);
			kfree(ctx->cancel_table.hbs);
			kfree(ctx->cancel_table_locked.hbs);
			percpu_ref_exit(&ctx->refs);
			kfree(ctx);
			return nullptr;
		}
	}
	atomic_set(&ctx->cq_wait_nr, -1);
	io_napi_init(ctx);
	init_waitqueue_head(&ctx->sqo_sq_wait);
	init_waitqueue_head(&ctx->cq_wait);
	init_waitqueue_head(&ctx->poll_wq);
	INIT_LIST_HEAD(&ctx->sqd_list);
	init_waitqueue_head(&ctx->rsrc_quiesce_wq);
	init_completion(&ctx->ref_comp);
	mutex_init(&ctx->uring_lock);
	spin_lock_init(&ctx->completion_lock);
	INIT_LIST_HEAD(&ctx->cq_overflow_list);
	INIT_LIST_HEAD(&ctx->defer_list);
	INIT_LIST_HEAD(&ctx->rsrc_ref_list);
	INIT_LIST_HEAD(&ctx->tctx_list);
	xa_init_flags(&ctx->personalities, XA_FLAGS_ALLOC1);
	xa_init(&ctx->io_bl_xa);
	INIT_HLIST_HEAD(&ctx->futex_list);
	INIT_HLIST_HEAD(&ctx->cancelable_uring_cmd);
	INIT_HLIST_HEAD(&ctx->waitid_list);
	spin_lock_init(&ctx->timeout_lock);
	INIT_LIST_HEAD(&ctx->timeout_list);
	INIT_LIST_HEAD(&ctx->ltimeout_list);
	init_llist_head(&ctx->work_llist);
	init_llist_head(&ctx->fallback_llist);
	INIT_WORK(&ctx->fallback_work, io_fallback_req_func);
	ctx->clockid = CLOCK_MONOTONIC;
	ctx->clock_offset = 0;
	return ctx;
}

static int io_allocate_scq_urings(struct io_ring_ctx *ctx, struct io_uring_params *p)
{
	struct io_rings *rings;
	size_t size, sq_array_offset;
	void *ptr;

	ctx->sq_entries = p->sq_entries;
	ctx->cq_entries = p->cq_entries;
	size = rings_size(ctx->flags, p->sq_entries, p->cq_entries, &sq_array_offset);
	if (ctx->flags & IORING_SETUPF_USER_MEMORY)
		ptr = __io_uaddr_map(&ctx->ring_pages, &ctx->n_ring_pages, (unsigned long)p->cq_off.user_addr, size);
	else
		ptr = io_pages_map(&ctx->ring_pages, &ctx->n_ring_pages, size);
	if (IS_ERR(ptr))
		return (int)PTR_ERR(ptr);
	ctx->rings = rings = (struct io_rings *)ptr;
	if (!(ctx->flags & IORING_SETUPF_NO_SQ_ARRAY))
		ctx->sq_array = (u32 *)((char *)rings + sq_array_offset);
	rings->sq_ring_mask = p->sq_entries - 1;
	rings->cq_ring_mask = p->cq_entries - 1;
	rings->sq_ring_entries = p->sq_entries;
	rings->cq_ring_entries = p->cq_entries;

	size = (size_t)p->sq_entries * sizeof(struct io_uring_sqe) * ((ctx->flags & IORING_SETUPF_SQE128) ? 2 : 1);
	if (ctx->flags & IORING_SETUPF_USER_MEMORY)
		ptr = __io_uaddr_map(&ctx->sqe_pages, &ctx->n_sqe_pages, (unsigned long)p->sq_off.user_addr, size);
	else
		ptr = io_pages_map(&ctx->sqe_pages, &ctx->n_sqe_pages, size);
	if (IS_ERR(ptr)) {
		io_rings_free(ctx);
		ctx->sq_array = nullptr;
		return (int)PTR_ERR(ptr);
	}
	ctx->sq_sqes = (struct io_uring_sqe *)ptr;
	return 0;
}

/* Checks and sizes the parameters; nothing is allocated. */
static int io_uring_fill_params(unsigned int entries, struct io_uring_params *p)
{
	if (!entries)
		return -EINVAL;
	if (entries > IORING_MAX_ENTRIES) {
		if (!(p->flags & IORING_SETUPF_CLAMP))
			return -EINVAL;
		entries = IORING_MAX_ENTRIES;
	}
	if ((p->flags & IORING_SETUPF_NO_RING_FD) && !(p->flags & IORING_SETUPF_USER_MEMORY))
		return -EINVAL;
	p->sq_entries = (u32)__roundup_pow_of_two(entries);
	if (p->flags & IORING_SETUPF_CQ_SIZE) {
		if (!p->cq_entries)
			return -EINVAL;
		if (p->cq_entries > IORING_MAX_CQ_ENTRIES) {
			if (!(p->flags & IORING_SETUPF_CLAMP))
				return -EINVAL;
			p->cq_entries = IORING_MAX_CQ_ENTRIES;
		}
		p->cq_entries = (u32)__roundup_pow_of_two(p->cq_entries);
		if (p->cq_entries < p->sq_entries)
			return -EINVAL;
	} else {
		p->cq_entries = 2 * p->sq_entries;
	}
	return 0;
}

static int io_uring_install_fd(struct file *file)
{
	int fd = get_unused_fd_flags(O_RDWR | O_CLOEXEC);

	if (fd < 0)
		return fd;
	fd_install(fd, file);
	return fd;
}

static long io_uring_create(unsigned int entries, struct io_uring_params *p, struct io_uring_params __user *params)
{
	struct io_ring_ctx *ctx;
	struct io_uring_task *tctx;
	struct file *file;
	int ret;

	ret = io_uring_fill_params(entries, p);
	if (ret)
		return ret;
	ctx = io_ring_ctx_alloc(p);
	if (!ctx)
		return -ENOMEM;
	ctx->task_complete = (ctx->flags & IORING_SETUPF_LOCAL_TASKRUN) &&
			     !(ctx->flags & (IORING_SETUPF_IOPOLL | IORING_SETUPF_SQPOLL));
	ctx->lockless_cq = ctx->task_complete || (ctx->flags & IORING_SETUPF_IOPOLL);
	ctx->poll_activated = !ctx->task_complete;
	ctx->syscall_iopoll = (ctx->flags & IORING_SETUPF_IOPOLL) && !(ctx->flags & IORING_SETUPF_SQPOLL);
	if (!ns_capable_noaudit(&init_user_ns, CAP_IPC_LOCK))
		ctx->user = get_uid(current_user());

	ret = -EINVAL;
	if (ctx->flags & IORING_SETUPF_SQPOLL) {
		/* The submission thread is woken by its flag, never interrupted
		 * (the flags it excludes were refused before sizing). */
		ctx->notify_method = TWA_SIGNAL_NO_IPI;
	} else if (ctx->flags & IORING_SETUPF_NO_IPI) {
		ctx->notify_method = TWA_SIGNAL_NO_IPI;
	} else {
		if ((ctx->flags & IORING_SETUPF_TASKRUN_HINT) && !(ctx->flags & IORING_SETUPF_LOCAL_TASKRUN))
			goto err;
		ctx->notify_method = TWA_SIGNAL;
	}
	if (!(ctx->flags & IORING_SETUPF_SQPOLL) && (ctx->flags & IORING_SETUPF_LOCAL_TASKRUN) &&
	    !(ctx->flags & IORING_SETUPF_ONE_SUBMITTER))
		goto err;

	mmgrab(current->mm);
	ctx->mm_account = current->mm;

	ret = io_allocate_scq_urings(ctx, p);
	if (ret)
		goto err;
	ret = io_sq_offload_create(ctx, p);
	if (ret)
		goto err;
	ctx->rsrc_node = io_rsrc_node_alloc(ctx);
	if (!ctx->rsrc_node) {
		ret = -ENOMEM;
		goto err;
	}

	p->features = 0xffff;
	p->sq_off.head = offsetof(struct io_rings, sq.head);
	p->sq_off.tail = offsetof(struct io_rings, sq.tail);
	p->sq_off.ring_mask = offsetof(struct io_rings, sq_ring_mask);
	p->sq_off.ring_entries = offsetof(struct io_rings, sq_ring_entries);
	p->sq_off.flags = offsetof(struct io_rings, sq_flags);
	p->sq_off.dropped = offsetof(struct io_rings, sq_dropped);
	if (!(ctx->flags & IORING_SETUPF_NO_SQ_ARRAY))
		p->sq_off.array = (u32)((char *)ctx->sq_array - (char *)ctx->rings);
	p->sq_off.resv1 = 0;
	if (!(ctx->flags & IORING_SETUPF_USER_MEMORY))
		p->sq_off.user_addr = 0;
	p->cq_off.head = offsetof(struct io_rings, cq.head);
	p->cq_off.tail = offsetof(struct io_rings, cq.tail);
	p->cq_off.ring_mask = offsetof(struct io_rings, cq_ring_mask);
	p->cq_off.ring_entries = offsetof(struct io_rings, cq_ring_entries);
	p->cq_off.overflow = offsetof(struct io_rings, cq_overflow);
	p->cq_off.cqes = offsetof(struct io_rings, cqes);
	p->cq_off.flags = offsetof(struct io_rings, cq_flags);
	p->cq_off.resv1 = 0;
	if (!(ctx->flags & IORING_SETUPF_USER_MEMORY))
		p->cq_off.user_addr = 0;
	if (copy_to_user(params, p, sizeof(*p))) {
		ret = -EFAULT;
		goto err;
	}
	if ((ctx->flags & IORING_SETUPF_ONE_SUBMITTER) && !(ctx->flags & IORING_SETUPF_DISABLED))
		ctx->submitter_task = get_task_struct(current);

	file = anon_inode_create_getfile("[io_uring]", &io_uring_fops, ctx, O_RDWR | O_CLOEXEC, nullptr);
	if (IS_ERR(file)) {
		ret = (int)PTR_ERR(file);
		goto err;
	}
	ret = __io_uring_add_tctx_node(ctx);
	if (ret)
		goto err_fput;
	tctx = current->io_uring;
	if (p->flags & IORING_SETUPF_NO_RING_FD)
		ret = io_ring_add_registered_file(tctx, file, 0, IO_RINGFD_REG_MAX);
	else
		ret = io_uring_install_fd(file);
	if (ret < 0)
		goto err_fput;
	trace_io_uring_create(ret, ctx, p->sq_entries, p->cq_entries, p->flags);
	return ret;
err:
	io_ring_ctx_wait_and_kill(ctx);
	return ret;
err_fput:
	fput(file);
	return ret;
}

/* Admission by the "io_uring_disabled" and "io_uring_group" sysctls. */
static bool io_uring_allowed(void)
{
	int disabled = READ_ONCE(sysctl_io_uring_disabled);
	kgid_t io_uring_group;

	if (disabled == 2)
		return false;
	if (disabled == 0 || capable(CAP_SYS_ADMIN))
		return true;
	io_uring_group = make_kgid(&init_user_ns, (gid_t)READ_ONCE(sysctl_io_uring_group));
	if (!gid_valid(io_uring_group))
		return false;
	return in_group_p(io_uring_group);
}

extern "C" long io_uring_setup(u32 entries, struct io_uring_params __user *params)
{
	struct io_uring_params p;

	if (copy_from_user(&p, params, sizeof(p)))
		return -EFAULT;
	for (unsigned int i = 0; i < ARRAY_SIZE(p.resv); i++)
		if (p.resv[i])
			return -EINVAL;
	if (p.flags & ~IORING_SETUP_FLAGS_MASK)
		return -EINVAL;
	/* The submission-thread flag combinations are checked before sizing. */
	if ((p.flags & IORING_SETUPF_SQ_CPU) && !(p.flags & IORING_SETUPF_SQPOLL))
		return -EINVAL;
	if ((p.flags & IORING_SETUPF_SQPOLL) &&
	    (p.flags & (IORING_SETUPF_NO_IPI | IORING_SETUPF_TASKRUN_HINT | IORING_SETUPF_LOCAL_TASKRUN)))
		return -EINVAL;
	return io_uring_create(entries, &p, params);
}

SYSCALL_DEFINE2(io_uring_setup, u32, entries, struct io_uring_params __user *, params)
{
	if (!io_uring_allowed())
		return -EPERM;
	return io_uring_setup(entries, params);
}

/* ---- enter ---- */

static int io_get_ext_arg(unsigned int flags, const void __user *argp, struct ext_arg *ext_arg)
{
	struct io_uring_getevents_arg arg;

	if (!(flags & IORING_ENTERF_EXT_ARG)) {
		ext_arg->sig = (const sigset_t __user *)argp;
		ext_arg->ts = nullptr;
		return 0;
	}
	if (ext_arg->argsz != sizeof(arg))
		return -EINVAL;
	if (copy_from_user(&arg, argp, sizeof(arg)))
		return -EFAULT;
	ext_arg->min_time = (ktime_t)arg.min_wait_usec * NSEC_PER_USEC;
	ext_arg->sig = (const sigset_t __user *)(unsigned long)arg.sigmask;
	ext_arg->argsz = arg.sigmask_sz;
	ext_arg->ts = (const struct __kernel_timespec __user *)(unsigned long)arg.ts;
	return 0;
}

SYSCALL_DEFINE6(io_uring_enter, unsigned int, fd, u32, to_submit, u32, min_complete, u32, flags, const void __user *,
		argp, size_t, argsz)
{
	struct io_ring_ctx *ctx;
	bool locked = false;
	struct file *file;
	long ret;

	if (unlikely(flags & ~IORING_ENTER_FLAGS_MASK))
		return -EINVAL;
	if (flags & IORING_ENTERF_REGISTERED_RING) {
		struct io_uring_task *tctx = current->io_uring;

		if (unlikely(!tctx || fd >= IO_RINGFD_REG_MAX))
			return -EINVAL;
		fd = array_index_nospec(fd, IO_RINGFD_REG_MAX);
		file = tctx->registered_rings[fd];
		if (unlikely(!file))
			return -EBADF;
	} else {
		file = fget(fd);
		if (unlikely(!file))
			return -EBADF;
		ret = -EOPNOTSUPP;
		if (unlikely(!io_is_uring_fops(file)))
			goto out;
	}
	ctx = (struct io_ring_ctx *)file->private_data;
	ret = -EBADFD;
	if (unlikely(ctx->flags & IORING_SETUPF_DISABLED))
		goto out;

	ret = 0;
	if (ctx->flags & IORING_SETUPF_SQPOLL) {
		/* The thread takes the entries: the call only wakes it or waits
		 * for SQ space. */
		struct io_sq_data *sqd = ctx->sq_data;

		ret = -EOWNERDEAD;
		if (unlikely(!READ_ONCE(sqd->thread)))
			goto out;
		if (flags & IORING_ENTERF_SQ_WAKEUP)
			wake_up(&sqd->wait);
		if (flags & IORING_ENTERF_SQ_WAIT)
			io_sqpoll_wait_sq(ctx);
		ret = to_submit;
	} else if (to_submit) {
		ret = __io_uring_add_tctx_node_from_submit(ctx);
		if (unlikely(ret))
			goto out;
		mutex_lock(&ctx->uring_lock);
		ret = io_submit_sqes(ctx, to_submit);
		if (ret != (long)to_submit) {
			mutex_unlock(&ctx->uring_lock);
			goto out;
		}
		if ((flags & IORING_ENTERF_GET_EVENTS) && ctx->syscall_iopoll) {
			/* The reaping below goes on under the same lock. */
			locked = true;
		} else {
			if ((flags & IORING_ENTERF_GET_EVENTS) && !llist_empty(&ctx->work_llist) &&
			    ctx->submitter_task == current)
				(void)io_run_local_work_locked(ctx, (int)min_complete);
			mutex_unlock(&ctx->uring_lock);
		}
	}
	if (flags & IORING_ENTERF_GET_EVENTS) {
		struct ext_arg ext_arg = {.argsz = argsz};
		int ret2;

		if (ctx->syscall_iopoll) {
			/* A polled ring polls its devices instead of sleeping. */
			if (!locked)
				mutex_lock(&ctx->uring_lock);
			ret2 = io_get_ext_arg(flags, argp, &ext_arg);
			if (likely(!ret2))
				ret2 = io_iopoll_check(ctx, min_complete < ctx->cq_entries ? min_complete : ctx->cq_entries);
			mutex_unlock(&ctx->uring_lock);
		} else {
			ret2 = io_get_ext_arg(flags, argp, &ext_arg);
			if (likely(!ret2)) {
				if (min_complete > ctx->cq_entries)
					min_complete = ctx->cq_entries;
				ret2 = io_cqring_wait(ctx, (int)min_complete, flags, &ext_arg);
			}
		}
		if (!ret) {
			ret = ret2;
			/* The loss is reported once. */
			if (ret == -EBADR)
				clear_bit(IO_CHECK_CQ_DROPPED_BIT, &ctx->check_cq);
		}
	}
out:
	if (!(flags & IORING_ENTERF_REGISTERED_RING))
		fput(file);
	return ret;
}

/* ---- start-up ---- */

static int __init io_uring_init(void)
{
	io_uring_optable_init();
	req_cachep = kmem_cache_create("io_kiocb", sizeof(struct io_kiocb), 0,
				       SLAB_HWCACHE_ALIGN | SLAB_PANIC | SLAB_ACCOUNT | SLAB_TYPESAFE_BY_RCU, nullptr);
	iou_wq = alloc_workqueue("iou_exit", WQ_UNBOUND, 64);
	BUG_ON(!iou_wq);
	register_sysctl_init("kernel", kernel_io_uring_disabled_table);
	return 0;
}
device_initcall(io_uring_init);
