/* Readiness polling through rings: poll requests (one-shot or multishot)
 * and the retry of operations that would block on a pollable file, which
 * wait on the file's wait queues instead of occupying a worker and are
 * issued again from task work when the file is ready.
 *
 * Ownership: poll_refs counts references in bits 0-29, bit 30 asks the
 * owner to poll again, bit 31 cancels. Whoever raises the count from 0
 * owns the request: only the owner touches its poll state or queues its
 * task work, and it hands ownership back by subtracting the references it
 * saw, so that a wake-up arriving meanwhile makes it loop again. */
#include <korvu/errno.h>
#include <korvu/file.h>
#include <korvu/fs.h>
#include <korvu/net.h>
#include <korvu/poll.h>
#include <korvu/rculist.h>
#include <korvu/sched.h>
#include <korvu/sched/signal.h>
#include <korvu/slab.h>
#include <uapi/korvu/eventpoll.h>

#include "io_uring.h"
#include <trace/events/io_uring.h>

constexpr int IO_POLL_CANCEL_FLAG = (int)(1u << 31);
constexpr int IO_POLL_RETRY_FLAG = 1 << 30;
constexpr int IO_POLL_REF_MASK = (1 << 30) - 1;
/* A count this high means a flag is set or the count is implausible. */
constexpr unsigned int IO_POLL_REF_BIAS = 128;

/* Bit 0 of a registration's private pointer marks the second one. */
constexpr unsigned long IO_WQE_F_DOUBLE = 1;

/* Always reported, whatever was asked for. */
constexpr __poll_t IO_POLL_UNMASK = POLLERR | POLLHUP | POLLNVAL | POLLRDHUP;

enum {
	IOU_POLL_DONE = 0,
	IOU_POLL_NO_ACTION = 1,
	IOU_POLL_REMOVE_POLL_USE_RES = 2,
	IOU_POLL_REISSUE = 3,
	IOU_POLL_REQUEUE = 4,
};

struct io_poll_update {
	struct file *file;
	u64 old_user_data;
	u64 new_user_data;
	__poll_t events;
	bool update_events;
	bool update_user_data;
};

struct io_poll_table {
	struct poll_table_struct pt;
	struct io_kiocb *req;
	int nr_entries;
	int error;
	bool owning;
	__poll_t result_mask;
};

static_assert(sizeof(struct io_poll) <= sizeof(struct io_cmd_data));

static inline struct io_kiocb *wqe_to_req(struct wait_queue_entry *wqe)
{
	return (struct io_kiocb *)((unsigned long)wqe->private_ & ~IO_WQE_F_DOUBLE);
}

static inline bool wqe_is_double(struct wait_queue_entry *wqe)
{
	return (unsigned long)wqe->private_ & IO_WQE_F_DOUBLE;
}

static bool io_poll_get_ownership_slowpath(struct io_kiocb *req)
{
	int v = atomic_fetch_or(IO_POLL_RETRY_FLAG, &req->poll_refs);

	/* The owner sees the retry flag and polls once more. */
	if (v & IO_POLL_REF_MASK)
		return false;
	return !(atomic_fetch_add(1, &req->poll_refs) & IO_POLL_REF_MASK);
}

static inline bool io_poll_get_ownership(struct io_kiocb *req)
{
	if (unlikely((unsigned int)atomic_read(&req->poll_refs) >= IO_POLL_REF_BIAS))
		return io_poll_get_ownership_slowpath(req);
	return !(atomic_fetch_add(1, &req->poll_refs) & IO_POLL_REF_MASK);
}

static void io_poll_mark_cancelled(struct io_kiocb *req) { atomic_or(IO_POLL_CANCEL_FLAG, &req->poll_refs); }

static struct io_poll *io_poll_get_double(struct io_kiocb *req)
{
	if (req->opcode == IORING_OP_POLL_ADD)
		return (struct io_poll *)req->async_data;
	return req->apoll->double_poll;
}

static struct io_poll *io_poll_get_single(struct io_kiocb *req)
{
	if (req->opcode == IORING_OP_POLL_ADD)
		return io_kiocb_to_cmd<struct io_poll>(req);
	return &req->apoll->poll;
}

static inline u32 io_cancel_hash(u64 user_data, unsigned int bits)
{
	return (u32)((user_data * 0x61C8864680B583EBull) >> (64 - bits));
}

static void io_poll_req_insert(struct io_kiocb *req)
{
	struct io_hash_table *table = &req->ctx->cancel_table;
	struct io_hash_bucket *hb = &table->hbs[io_cancel_hash(req->cqe.user_data, table->hash_bits)];

	spin_lock(&hb->lock);
	hlist_add_head(&req->hash_node, &hb->list);
	spin_unlock(&hb->lock);
}

static void io_poll_req_delete(struct io_kiocb *req, struct io_ring_ctx *ctx)
{
	struct io_hash_table *table = &ctx->cancel_table;
	struct io_hash_bucket *hb = &table->hbs[io_cancel_hash(req->cqe.user_data, table->hash_bits)];

	spin_lock(&hb->lock);
	hlist_del_init(&req->hash_node);
	spin_unlock(&hb->lock);
}

static void io_poll_req_insert_locked(struct io_kiocb *req)
{
	struct io_hash_table *table = &req->ctx->cancel_table_locked;

	lockdep_assert_held(&req->ctx->uring_lock);
	hlist_add_head(&req->hash_node, &table->hbs[io_cancel_hash(req->cqe.user_data, table->hash_bits)].list);
}

static void io_poll_tw_hash_eject(struct io_kiocb *req)
{
	struct io_ring_ctx *ctx = req->ctx;

	if (req->flags & REQ_F_HASH_LOCKED) {
		/* Task work holds uring_lock. */
		hlist_del_init(&req->hash_node);
		req->flags &= ~REQ_F_HASH_LOCKED;
	} else {
		io_poll_req_delete(req, ctx);
	}
}

static int io_poll_wake(struct wait_queue_entry *wait, unsigned int mode, int sync, void *key);

/* Whether the arming thread may finish the request itself. */
static inline bool io_poll_can_finish_inline(struct io_kiocb *req, struct io_poll_table *pt)
{
	return pt->owning || io_poll_get_ownership(req);
}

static void io_poll_add_hash(struct io_kiocb *req)
{
	if (req->flags & REQ_F_HASH_LOCKED)
		io_poll_req_insert_locked(req);
	else
		io_poll_req_insert(req);
}

static void io_init_poll_iocb(struct io_poll *poll, __poll_t events)
{
	poll->head = nullptr;
	poll->events = events | IO_POLL_UNMASK;
	INIT_LIST_HEAD(&poll->wait.entry);
	init_waitqueue_func_entry(&poll->wait, io_poll_wake);
}

static inline void io_poll_remove_entry(struct io_poll *poll)
{
	struct wait_queue_head *head = smp_load_acquire(&poll->head);

	if (head) {
		unsigned long flags;

		spin_lock_irqsave(&head->lock, flags);
		list_del_init(&poll->wait.entry);
		poll->head = nullptr;
		spin_unlock_irqrestore(&head->lock, flags);
	}
}

static void io_poll_remove_entries(struct io_kiocb *req)
{
	if (!(req->flags & (REQ_F_SINGLE_POLL | REQ_F_DOUBLE_POLL)))
		return;
	/* A file freeing its wait queue delays the free by a grace period. */
	rcu_read_lock();
	if (req->flags & REQ_F_SINGLE_POLL)
		io_poll_remove_entry(io_poll_get_single(req));
	if (req->flags & REQ_F_DOUBLE_POLL)
		io_poll_remove_entry(io_poll_get_double(req));
	rcu_read_unlock();
}


static void __io_poll_execute(struct io_kiocb *req, int mask)
{
	trace_io_uring_task_add(req, mask);
	io_req_set_res(req, mask, 0);
	req->io_task_work.func = io_poll_task_func;
	__io_req_task_work_add(req, (req->flags & REQ_F_POLL_NO_LAZY) ? 0 : IOU_F_TWQ_LAZY_WAKE);
}

static inline void io_poll_execute(struct io_kiocb *req, int res)
{
	if (io_poll_get_ownership(req))
		__io_poll_execute(req, res);
}

/* What the task-work handler found: one of IOU_POLL_* or an error. */
static int io_poll_check_events(struct io_kiocb *req, struct io_tw_state *ts)
{
	int v;

	if (unlikely((current->flags & (PF_EXITING | PF_KTHREAD)) || percpu_ref_is_dying(&req->ctx->refs)))
		return -ECANCELED;

	do {
		v = atomic_read(&req->poll_refs);
		if (unlikely(v != 1)) {
			if (WARN_ON_ONCE(!(v & IO_POLL_REF_MASK)))
				return IOU_POLL_NO_ACTION;
			if (v & IO_POLL_CANCEL_FLAG)
				return -ECANCELED;
			/* Masks of other wake-ups were not kept: poll again. */
			if ((v & IO_POLL_REF_MASK) != 1)
				req->cqe.res = 0;
			if (v & IO_POLL_RETRY_FLAG) {
				req->cqe.res = 0;
				atomic_and(~IO_POLL_RETRY_FLAG, &req->poll_refs);
				v &= ~IO_POLL_RETRY_FLAG;
			}
		}

		if (!req->cqe.res) {
			struct poll_table_struct pt = {._qproc = nullptr, ._key = req->apoll_events};

			req->cqe.res = (s32)(vfs_poll(req->file, &pt) & req->apoll_events);
			/* Nothing ready: a spurious wake-up. */
			if (!req->cqe.res) {
				if (!(req->apoll_events & EPOLLONESHOT))
					goto release;
				return IOU_POLL_REISSUE;
			}
		}
		if (req->apoll_events & EPOLLONESHOT)
			return IOU_POLL_DONE;

		/* Multishot poll requests post a completion per edge. */
		if (!(req->flags & REQ_F_APOLL_MULTISHOT)) {
			__poll_t mask = (__poll_t)req->cqe.res & POLL_USER_MASK;

			if (!io_req_post_cqe(req, (s32)mask, IORING_CQEF_MORE)) {
				io_req_set_res(req, (s32)mask, 0);
				return IOU_POLL_REMOVE_POLL_USE_RES;
			}
		} else {
			int ret = io_poll_issue(req, ts);

			if (ret == IOU_STOP_MULTISHOT)
				return IOU_POLL_REMOVE_POLL_USE_RES;
			if (ret == IOU_REQUEUE)
				return IOU_POLL_REQUEUE;
			if (ret < 0)
				return ret;
			/* A hang-up may hide more data: loop once more. */
			if (((__poll_t)req->cqe.res & (POLLHUP | POLLRDHUP)) && v != 1)
				v--;
		}
release:
		req->cqe.res = 0;
		/* Drop the references seen; loop if more arrived. */
	} while (atomic_sub_return(v & IO_POLL_REF_MASK, &req->poll_refs) & IO_POLL_REF_MASK);
	return IOU_POLL_NO_ACTION;
}

extern "C" void io_poll_task_func(struct io_kiocb *req, struct io_tw_state *ts)
{
	int ret = io_poll_check_events(req, ts);

	if (ret == IOU_POLL_NO_ACTION)
		return;
	if (ret == IOU_POLL_REQUEUE) {
		__io_poll_execute(req, 0);
		return;
	}
	io_poll_remove_entries(req);
	io_poll_tw_hash_eject(req);

	if (req->opcode == IORING_OP_POLL_ADD) {
		if (ret == IOU_POLL_DONE) {
			struct io_poll *poll = io_kiocb_to_cmd<struct io_poll>(req);

			req->cqe.res = (s32)(((__poll_t)req->cqe.res & poll->events));
		} else if (ret == IOU_POLL_REISSUE) {
			io_req_task_submit(req, ts);
			return;
		} else if (ret != IOU_POLL_REMOVE_POLL_USE_RES) {
			req->cqe.res = ret;
			req_set_fail(req);
		}
		io_req_set_res(req, req->cqe.res, 0);
		io_req_task_complete(req, ts);
	} else {
		if (ret == IOU_POLL_REMOVE_POLL_USE_RES)
			io_req_task_complete(req, ts);
		else if (ret == IOU_POLL_DONE || ret == IOU_POLL_REISSUE)
			io_req_task_submit(req, ts);
		else
			io_req_defer_failed(req, ret);
	}
}

static void io_poll_cancel_req(struct io_kiocb *req)
{
	io_poll_mark_cancelled(req);
	/* Kick the handler, whose event check completes it. */
	io_poll_execute(req, 0);
}

/* The last step of an unlinked registration: after it the request may be
 * freed at any moment. */
static void io_pollfree_wake(struct io_kiocb *req, struct io_poll *poll)
{
	io_poll_mark_cancelled(req);
	io_poll_execute(req, 0);
	list_del_init(&poll->wait.entry);
	smp_store_release(&poll->head, nullptr);
}

static int io_poll_wake(struct wait_queue_entry *wait, unsigned int mode, int sync, void *key)
{
	struct io_kiocb *req = wqe_to_req(wait);
	struct io_poll *poll = container_of(wait, struct io_poll, wait);
	__poll_t mask = key_to_poll(key);

	if (unlikely(mask & POLLFREE)) {
		io_pollfree_wake(req, poll);
		return 1;
	}
	/* Not an event this request waits for. */
	if (mask && !(mask & (poll->events & ~(EPOLLONESHOT | POLLPRI))))
		return 0;

	if (io_poll_get_ownership(req)) {
		/* A ring polling its own completions would wake itself for
		 * ever: the first self-wake makes it one-shot. */
		if (mask & EPOLL_RING_WAKE) {
			poll->events |= EPOLLONESHOT;
			req->apoll_events |= EPOLLONESHOT;
		}
		if (mask && (poll->events & EPOLLONESHOT)) {
			list_del_init(&poll->wait.entry);
			poll->head = nullptr;
			if (wqe_is_double(wait))
				req->flags &= ~REQ_F_DOUBLE_POLL;
			else
				req->flags &= ~REQ_F_SINGLE_POLL;
		}
		__io_poll_execute(req, (int)mask);
	}
	return 1;
}

/* Adds the second registration under the first's queue lock; false when
 * the request is completing already (the first is no longer queued). */
static bool io_poll_double_prepare(struct io_kiocb *req)
{
	struct io_poll *poll = io_poll_get_single(req);
	struct wait_queue_head *head;
	bool ret = true;

	rcu_read_lock();
	head = smp_load_acquire(&poll->head);
	if (head) {
		spin_lock_irq(&head->lock);
		req->flags |= REQ_F_DOUBLE_POLL;
		if (req->opcode == IORING_OP_POLL_ADD)
			req->flags |= REQ_F_ASYNC_DATA;
		spin_unlock_irq(&head->lock);
	} else {
		ret = false;
	}
	rcu_read_unlock();
	return ret;
}

static void __io_queue_proc(struct io_poll *poll, struct io_poll_table *pt, struct wait_queue_head *head,
			    struct io_poll **poll_ptr)
{
	struct io_kiocb *req = pt->req;
	unsigned long wqe_private = (unsigned long)req;

	if (unlikely(pt->nr_entries)) {
		struct io_poll *first = poll;

		/* The same queue again: nothing to add. */
		if (first->head == head)
			return;
		if (*poll_ptr) {
			if ((*poll_ptr)->head == head)
				return;
			/* A third queue is more than a request can wait on. */
			pt->error = -EINVAL;
			return;
		}
		poll = (struct io_poll *)kmalloc(sizeof(*poll), GFP_ATOMIC);
		if (!poll) {
			pt->error = -ENOMEM;
			return;
		}
		if (!io_poll_double_prepare(req)) {
			kfree(poll);
			return;
		}
		wqe_private |= IO_WQE_F_DOUBLE;
		io_init_poll_iocb(poll, first->events);
		*poll_ptr = poll;
	} else {
		req->flags |= REQ_F_SINGLE_POLL;
	}

	pt->nr_entries++;
	poll->head = head;
	poll->wait.private_ = (void *)wqe_private;
	if (poll->events & EPOLLEXCLUSIVE) {
		spin_lock_irq(&head->lock);
		poll->wait.flags |= WQ_FLAG_EXCLUSIVE;
		list_add_tail(&poll->wait.entry, &head->head);
		spin_unlock_irq(&head->lock);
	} else {
		poll->wait.flags &= ~WQ_FLAG_EXCLUSIVE;
		add_wait_queue(head, &poll->wait);
	}
}

static void io_poll_queue_proc(struct file *file, struct wait_queue_head *head, struct poll_table_struct *p)
{
	struct io_poll_table *pt = container_of(p, struct io_poll_table, pt);
	struct io_poll *poll = io_kiocb_to_cmd<struct io_poll>(pt->req);

	__io_queue_proc(poll, pt, head, (struct io_poll **)&pt->req->async_data);
}

static void io_async_queue_proc(struct file *file, struct wait_queue_head *head, struct poll_table_struct *p)
{
	struct io_poll_table *pt = container_of(p, struct io_poll_table, pt);
	struct async_poll *apoll = pt->req->apoll;

	__io_queue_proc(&apoll->poll, pt, head, &apoll->double_poll);
}

/* Arms a registration: 0 when armed (or handed to the owner), 1 with
 * the ready events in result_mask when the caller completes now, or an
 * error. */
static int __io_arm_poll_handler(struct io_kiocb *req, struct io_poll *poll, struct io_poll_table *ipt,
				 __poll_t mask, unsigned int issue_flags)
{
	INIT_HLIST_NODE(&req->hash_node);
	io_init_poll_iocb(poll, mask);
	poll->file = req->file;
	req->apoll_events = poll->events;

	ipt->pt._key = mask;
	ipt->req = req;
	ipt->error = 0;
	ipt->nr_entries = 0;
	/* A worker arming does not hold uring_lock: it owns the request from
	 * the start, and only the locked table needs that lock. */
	ipt->owning = issue_flags & IO_URING_F_UNLOCKED;
	atomic_set(&req->poll_refs, (int)ipt->owning);
	if (ipt->owning)
		req->flags &= ~REQ_F_HASH_LOCKED;
	if (mask & EPOLLEXCLUSIVE)
		req->flags |= REQ_F_POLL_NO_LAZY;

	mask = vfs_poll(req->file, &ipt->pt) & poll->events;

	if (unlikely(ipt->error || !ipt->nr_entries)) {
		io_poll_remove_entries(req);
		if (!io_poll_can_finish_inline(req, ipt)) {
			io_poll_mark_cancelled(req);
			return 0;
		} else if (mask && (poll->events & EPOLLET)) {
			ipt->result_mask = mask;
			return 1;
		}
		return ipt->error ?: -EINVAL;
	}

	if (mask && ((poll->events & (EPOLLET | EPOLLONESHOT)) == (EPOLLET | EPOLLONESHOT))) {
		if (!io_poll_can_finish_inline(req, ipt)) {
			io_poll_add_hash(req);
			return 0;
		}
		io_poll_remove_entries(req);
		ipt->result_mask = mask;
		return 1;
	}

	io_poll_add_hash(req);

	if (mask && (poll->events & EPOLLET) && io_poll_can_finish_inline(req, ipt)) {
		__io_poll_execute(req, (int)mask);
		return 0;
	}

	/* The socket's receive queue, for busy polling. */
	if (READ_ONCE(req->ctx->napi_enabled)) {
		struct socket *sock = sock_from_file(req->file);

		if (sock)
			__io_napi_add(req->ctx, sock);
	}
	if (ipt->owning) {
		/* A wake-up while arming left a reference: run the handler. */
		if (atomic_cmpxchg(&req->poll_refs, 1, 0) != 1)
			__io_poll_execute(req, 0);
	}
	return 0;
}

extern "C" {

int io_arm_poll_handler(struct io_kiocb *req, unsigned int issue_flags)
{
	const struct io_issue_def *def = &io_issue_defs[req->opcode];
	struct io_ring_ctx *ctx = req->ctx;
	struct async_poll *apoll;
	struct io_poll_table ipt;
	__poll_t mask = POLLPRI | POLLERR | EPOLLET;
	int ret;

	req->flags |= REQ_F_HASH_LOCKED;
	if (!def->pollin && !def->pollout)
		return IO_APOLL_ABORTED;
	if (!io_file_can_poll(req))
		return IO_APOLL_ABORTED;
	if (!(req->flags & REQ_F_APOLL_MULTISHOT))
		mask |= EPOLLONESHOT;

	if (def->pollin) {
		mask |= POLLIN | POLLRDNORM;
		if (req->flags & REQ_F_CLEAR_POLLIN)
			mask &= ~POLLIN;
	} else {
		mask |= POLLOUT | POLLWRNORM;
	}
	if (def->poll_exclusive)
		mask |= EPOLLEXCLUSIVE;

	if (req->flags & REQ_F_POLLED) {
		apoll = req->apoll;
		kfree(apoll->double_poll);
	} else {
		/* The ring's cache needs uring_lock; without it, a fresh record. */
		apoll = nullptr;
		if (!(issue_flags & IO_URING_F_UNLOCKED))
			apoll = (struct async_poll *)io_alloc_cache_get(&ctx->apoll_cache);
		if (!apoll) {
			apoll = (struct async_poll *)kmalloc(sizeof(*apoll), GFP_ATOMIC);
			if (unlikely(!apoll))
				return IO_APOLL_ABORTED;
		}
		apoll->poll.retries = 128;
	}
	apoll->double_poll = nullptr;
	req->apoll = apoll;
	if (unlikely(!--apoll->poll.retries)) {
		req->flags |= REQ_F_POLLED;
		return IO_APOLL_ABORTED;
	}
	req->flags &= ~(REQ_F_SINGLE_POLL | REQ_F_DOUBLE_POLL);
	req->flags |= REQ_F_POLLED;
	init_poll_funcptr(&ipt.pt, io_async_queue_proc);

	/* Before arming: once armed, a wake-up may complete and free it. */
	trace_io_uring_poll_arm(req, (int)mask, (int)(mask | IO_POLL_UNMASK));
	ret = __io_arm_poll_handler(req, &apoll->poll, &ipt, mask, issue_flags);
	if (ret)
		return ret > 0 ? IO_APOLL_READY : IO_APOLL_ABORTED;
	return IO_APOLL_OK;
}

/* Frees the retry state of a request that used it. */
void io_poll_free_apoll(struct io_kiocb *req)
{
	if (req->flags & REQ_F_POLLED) {
		kfree(req->apoll->double_poll);
		kfree(req->apoll);
		req->apoll = nullptr;
	}
}

} // extern "C"

static bool io_poll_remove_all_table(struct task_struct *tsk, struct io_hash_table *table, bool cancel_all)
{
	unsigned int nr_buckets = 1u << table->hash_bits;
	struct hlist_node *tmp;
	struct io_kiocb *req;
	bool found = false;

	for (unsigned int i = 0; i < nr_buckets; i++) {
		struct io_hash_bucket *hb = &table->hbs[i];

		spin_lock(&hb->lock);
		hlist_for_each_entry_safe(req, tmp, &hb->list, hash_node)
		{
			if (io_match_task_safe(req, tsk, cancel_all)) {
				hlist_del_init(&req->hash_node);
				io_poll_cancel_req(req);
				found = true;
			}
		}
		spin_unlock(&hb->lock);
	}
	return found;
}

/* Finds a poll request by user_data (and, if a pass is given, not yet
 * counted in it). */
static struct io_kiocb *io_poll_find(struct io_ring_ctx *ctx, bool poll_only, struct io_cancel_data *cd,
				     struct io_hash_table *table, struct io_hash_bucket **out_bucket)
{
	struct io_hash_bucket *hb = &table->hbs[io_cancel_hash(cd->data, table->hash_bits)];
	struct io_kiocb *req;

	*out_bucket = nullptr;
	spin_lock(&hb->lock);
	hlist_for_each_entry(req, &hb->list, hash_node)
	{
		if (cd->data != req->cqe.user_data)
			continue;
		if (poll_only && req->opcode != IORING_OP_POLL_ADD)
			continue;
		if (cd->flags & IORING_CANCELF_ALL) {
			if (io_cancel_match_sequence(req, cd->seq))
				continue;
		}
		*out_bucket = hb;
		return req;
	}
	spin_unlock(&hb->lock);
	return nullptr;
}

static struct io_kiocb *io_poll_file_find(struct io_ring_ctx *ctx, struct io_cancel_data *cd,
					  struct io_hash_table *table, struct io_hash_bucket **out_bucket)
{
	unsigned int nr_buckets = 1u << table->hash_bits;
	struct io_kiocb *req;

	*out_bucket = nullptr;
	for (unsigned int i = 0; i < nr_buckets; i++) {
		struct io_hash_bucket *hb = &table->hbs[i];

		spin_lock(&hb->lock);
		hlist_for_each_entry(req, &hb->list, hash_node)
		{
			if (io_cancel_req_match(req, cd)) {
				*out_bucket = hb;
				return req;
			}
		}
		spin_unlock(&hb->lock);
	}
	return nullptr;
}

/* Takes an armed request out: -EALREADY when it is completing. */
static int io_poll_disarm(struct io_kiocb *req)
{
	if (!req)
		return -ENOENT;
	if (!io_poll_get_ownership(req))
		return -EALREADY;
	io_poll_remove_entries(req);
	hlist_del_init(&req->hash_node);
	return 0;
}

static int __io_poll_cancel(struct io_ring_ctx *ctx, struct io_cancel_data *cd, struct io_hash_table *table)
{
	struct io_hash_bucket *bucket;
	struct io_kiocb *req;

	if (cd->flags & (IORING_CANCELF_FD | IORING_CANCELF_OP | IORING_CANCELF_ANY))
		req = io_poll_file_find(ctx, cd, table, &bucket);
	else
		req = io_poll_find(ctx, false, cd, table, &bucket);

	if (req)
		io_poll_cancel_req(req);
	if (bucket)
		spin_unlock(&bucket->lock);
	return req ? 0 : -ENOENT;
}

extern "C" {

int io_poll_cancel(struct io_ring_ctx *ctx, struct io_cancel_data *cd, unsigned int issue_flags)
{
	int ret = __io_poll_cancel(ctx, cd, &ctx->cancel_table);

	if (ret != -ENOENT)
		return ret;
	io_ring_submit_lock(ctx, issue_flags);
	ret = __io_poll_cancel(ctx, cd, &ctx->cancel_table_locked);
	io_ring_submit_unlock(ctx, issue_flags);
	return ret;
}

bool io_poll_remove_all(struct io_ring_ctx *ctx, struct task_struct *tsk, bool cancel_all)
{
	bool ret;

	/* The locked table's entries change only under uring_lock. */
	lockdep_assert_held(&ctx->uring_lock);
	ret = io_poll_remove_all_table(tsk, &ctx->cancel_table, cancel_all);
	ret |= io_poll_remove_all_table(tsk, &ctx->cancel_table_locked, cancel_all);
	return ret;
}

} // extern "C"

static __poll_t io_poll_parse_events(const struct io_uring_sqe *sqe, unsigned int flags)
{
	u32 events = READ_ONCE(sqe->poll32_events);

	events = (events & POLL_USER_MASK) | (events & EPOLLEXCLUSIVE);
	if (!(flags & IORING_POLLF_ADD_MULTI))
		events |= EPOLLONESHOT;
	return events | EPOLLET;
}

int io_poll_remove_prep(struct io_kiocb *req, const struct io_uring_sqe *sqe)
{
	struct io_poll_update *upd = io_kiocb_to_cmd<struct io_poll_update>(req);
	u32 flags;

	if (sqe->buf_index || sqe->splice_fd_in)
		return -EINVAL;
	flags = READ_ONCE(sqe->len);
	if (flags & ~(IORING_POLLF_UPDATE_EVENTS | IORING_POLLF_UPDATE_USER_DATA | IORING_POLLF_ADD_MULTI))
		return -EINVAL;
	/* Multishot alone means nothing to a removal. */
	if (flags == IORING_POLLF_ADD_MULTI)
		return -EINVAL;

	upd->old_user_data = READ_ONCE(sqe->addr);
	upd->update_events = flags & IORING_POLLF_UPDATE_EVENTS;
	upd->update_user_data = flags & IORING_POLLF_UPDATE_USER_DATA;

	upd->new_user_data = READ_ONCE(sqe->off);
	if (!upd->update_user_data && upd->new_user_data)
		return -EINVAL;
	if (upd->update_events)
		upd->events = io_poll_parse_events(sqe, flags);
	else if (sqe->poll32_events)
		return -EINVAL;
	return 0;
}

int io_poll_add_prep(struct io_kiocb *req, const struct io_uring_sqe *sqe)
{
	struct io_poll *poll = io_kiocb_to_cmd<struct io_poll>(req);
	u32 flags;

	if (sqe->buf_index || sqe->off || sqe->addr)
		return -EINVAL;
	flags = READ_ONCE(sqe->len);
	if (flags & ~IORING_POLLF_ADD_MULTI)
		return -EINVAL;
	if ((flags & IORING_POLLF_ADD_MULTI) && (req->flags & REQ_F_CQE_SKIP))
		return -EINVAL;
	poll->events = io_poll_parse_events(sqe, flags);
	return 0;
}

int io_poll_add(struct io_kiocb *req, unsigned int issue_flags)
{
	struct io_poll *poll = io_kiocb_to_cmd<struct io_poll>(req);
	struct io_poll_table ipt;
	int ret;

	init_poll_funcptr(&ipt.pt, io_poll_queue_proc);
	/* One submitter always holds uring_lock: the locked table serves. */
	if (req->ctx->flags & (IORING_SETUPF_SQPOLL | IORING_SETUPF_ONE_SUBMITTER))
		req->flags |= REQ_F_HASH_LOCKED;

	ret = __io_arm_poll_handler(req, poll, &ipt, poll->events, issue_flags);
	if (ret > 0) {
		io_req_set_res(req, (s32)(ipt.result_mask), 0);
		return IOU_OK;
	}
	return ret ?: IOU_ISSUE_SKIP_COMPLETE;
}

int io_poll_remove(struct io_kiocb *req, unsigned int issue_flags)
{
	struct io_poll_update *poll_update = io_kiocb_to_cmd<struct io_poll_update>(req);
	struct io_ring_ctx *ctx = req->ctx;
	struct io_cancel_data cd = {.ctx = ctx, .data = poll_update->old_user_data};
	struct io_hash_bucket *bucket;
	struct io_kiocb *preq;
	int ret2, ret = 0;

	io_ring_submit_lock(ctx, issue_flags);
	preq = io_poll_find(ctx, true, &cd, &ctx->cancel_table, &bucket);
	ret2 = io_poll_disarm(preq);
	if (bucket)
		spin_unlock(&bucket->lock);
	if (!ret2)
		goto found;
	if (ret2 != -ENOENT) {
		ret = ret2;
		goto out;
	}
	preq = io_poll_find(ctx, true, &cd, &ctx->cancel_table_locked, &bucket);
	ret2 = io_poll_disarm(preq);
	if (bucket)
		spin_unlock(&bucket->lock);
	if (ret2) {
		ret = ret2;
		goto out;
	}

found:
	if (WARN_ON_ONCE(preq->opcode != IORING_OP_POLL_ADD)) {
		ret = -EFAULT;
		goto out;
	}
	if (poll_update->update_events || poll_update->update_user_data) {
		if (poll_update->update_events) {
			struct io_poll *poll = io_kiocb_to_cmd<struct io_poll>(preq);

			poll->events &= ~0xffffu;
			poll->events |= poll_update->events & 0xffffu;
			poll->events |= IO_POLL_UNMASK;
		}
		if (poll_update->update_user_data)
			preq->cqe.user_data = poll_update->new_user_data;

		ret2 = io_poll_add(preq, issue_flags & ~IO_URING_F_UNLOCKED);
		/* Armed again: the poll request lives on. */
		if (ret2 == IOU_ISSUE_SKIP_COMPLETE)
			goto out;
		/* Ready at once: it completes with its events. */
		if (ret2 == IOU_OK) {
			preq->io_task_work.func = io_req_task_complete;
			__io_req_task_work_add(preq, 0);
			goto out;
		}
	}

	req_set_fail(preq);
	io_req_set_res(preq, -ECANCELED, 0);
	preq->io_task_work.func = io_req_task_complete;
	__io_req_task_work_add(preq, 0);
out:
	io_ring_submit_unlock(ctx, issue_flags);
	if (ret < 0) {
		req_set_fail(req);
		return ret;
	}
	io_req_set_res(req, ret, 0);
	return IOU_OK;
}
