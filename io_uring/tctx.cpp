// The per-task context: which rings a task used, its worker pool, its
// normal task-work list and cached request references, its in-flight
// counts, and its table of registered ring descriptors. Everything here
// but the in-flight counts is used by the owning task only.
#include <korvu/bug.h>
#include <korvu/cpumask.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/file.h>
#include <korvu/fs_file.h>
#include <korvu/io_uring.h>
#include <korvu/nospec.h>
#include <korvu/sched.h>
#include <korvu/slab.h>
#include <korvu/uaccess.h>

#include "io_uring.h"

extern "C" {

/* The task's worker pool for its rings; the ring's hash record is shared
 * by the pools of all tasks that use the ring. */
static struct io_wq *io_init_wq_offload(struct io_ring_ctx *ctx, struct task_struct *task)
{
	struct io_wq_hash *hash;
	struct io_wq_data data;
	unsigned int concurrency;

	// Test and store of hash_map happen under one lock hold, so two tasks building pools for the
	// same ring at once share one record instead of each storing its own.
	mutex_lock(&ctx->uring_lock);
	hash = ctx->hash_map;
	if (!hash) {
		hash = (struct io_wq_hash *)kzalloc(sizeof(*hash), GFP_KERNEL);
		if (!hash) {
			mutex_unlock(&ctx->uring_lock);
			return (struct io_wq *)ERR_PTR(-ENOMEM);
		}
		refcount_set(&hash->refs, 1);
		init_waitqueue_head(&hash->wait);
		ctx->hash_map = hash;
	}
	mutex_unlock(&ctx->uring_lock);

	data.hash = hash;
	data.task = task;
	data.free_work = io_wq_free_work;
	data.do_work = io_wq_submit_work;
	// Bounded by both ring size and CPU count: with 8 CPUs online, a 4-entry ring gives 4, while a
	// 128-entry ring gives 32.
	concurrency = min(ctx->sq_entries, 4 * num_online_cpus());
	return io_wq_create(concurrency, &data);
}

// Returns 0 or a negative errno. The context is stored in the task only after everything is set
// up, so a failure leaves task->io_uring as it was. The pool is sized from the ring passed here,
// and later rings of the same task reuse it.
int io_uring_alloc_task_context(struct task_struct *task, struct io_ring_ctx *ctx)
{
	struct io_uring_task *tctx = (struct io_uring_task *)kzalloc(sizeof(*tctx), GFP_KERNEL);

	if (unlikely(!tctx))
		return -ENOMEM;
	tctx->io_wq = io_init_wq_offload(ctx, task);
	if (IS_ERR(tctx->io_wq)) {
		int ret = (int)PTR_ERR(tctx->io_wq);

		kfree(tctx);
		return ret;
	}
	INIT_LIST_HEAD(&tctx->ctx_nodes);
	init_waitqueue_head(&tctx->wait);
	atomic_set(&tctx->in_cancel, 0);
	atomic_set(&tctx->inflight_tracked, 0);
	atomic_long_set(&tctx->inflight, 0);
	init_llist_head(&tctx->task_list);
	init_task_work(&tctx->task_work, tctx_task_work);
	task->io_uring = tctx;
	return 0;
}

static struct io_tctx_node *io_tctx_find(struct io_uring_task *tctx, struct io_ring_ctx *ctx)
{
	struct io_tctx_node *node;

	list_for_each_entry(node, &tctx->ctx_nodes, task_node)
	{
		if (node->ctx == ctx)
			return node;
	}
	return nullptr;
}

// Creates the task's context if needed, then links task and ring through one node; a repeated call
// finds that node and returns 0. It takes uring_lock itself, so the caller must not hold it.
int __io_uring_add_tctx_node(struct io_ring_ctx *ctx)
{
	struct io_uring_task *tctx = current->io_uring;
	struct io_tctx_node *node;
	int ret;

	if (unlikely(!tctx)) {
		ret = io_uring_alloc_task_context(current, ctx);
		if (unlikely(ret))
			return ret;
		tctx = current->io_uring;
		// Only a pool created just now takes the ring's limits; a task that already has a context
		// skips this.
		if (ctx->iowq_limits_set) {
			int limits[2] = {(int)ctx->iowq_limits[0], (int)ctx->iowq_limits[1]};

			ret = io_wq_max_workers(tctx->io_wq, limits);
			if (ret)
				return ret;
		}
	}
	if (io_tctx_find(tctx, ctx))
		return 0;
	node = (struct io_tctx_node *)kmalloc(sizeof(*node), GFP_KERNEL);
	if (!node)
		return -ENOMEM;
	node->ctx = ctx;
	node->task = current;
	list_add(&node->task_node, &tctx->ctx_nodes);
	// The ring's list takes nodes from many tasks and so needs the ring's lock, unlike the task's
	// own list above.
	mutex_lock(&ctx->uring_lock);
	list_add(&node->ctx_node, &ctx->tctx_list);
	mutex_unlock(&ctx->uring_lock);
	return 0;
}

int __io_uring_add_tctx_node_from_submit(struct io_ring_ctx *ctx)
{
	struct io_uring_task *tctx = current->io_uring;
	int ret;

	// Repeated submits to one ring end here without a list search. Skipping the submitter test is
	// fine, since last is set below only after that test passed.
	if (likely(tctx && tctx->last == ctx))
		return 0;
	if ((ctx->flags & IORING_SETUPF_ONE_SUBMITTER) && ctx->submitter_task != current)
		return -EEXIST;
	ret = __io_uring_add_tctx_node(ctx);
	if (ret)
		return ret;
	// Read again through current, because the call above may have just created the context and the
	// local tctx would still be null.
	current->io_uring->last = ctx;
	return 0;
}

/* Removes the current task's membership of a ring (index: its address). */
void io_uring_del_tctx_node(unsigned long index)
{
	struct io_uring_task *tctx = current->io_uring;
	struct io_tctx_node *node;

	if (!tctx)
		return;
	// The address is only compared here, so a ring the task never joined is a no-op.
	node = io_tctx_find(tctx, (struct io_ring_ctx *)index);
	if (!node)
		return;
	WARN_ON_ONCE(current != node->task);
	list_del(&node->task_node);
	mutex_lock(&node->ctx->uring_lock);
	list_del(&node->ctx_node);
	mutex_unlock(&node->ctx->uring_lock);
	// A stale last would let a new ring allocated at the same address pass the submit shortcut
	// without a node.
	if (tctx->last == node->ctx)
		tctx->last = nullptr;
	kfree(node);
}

// tctx must be the current task's: the removal below works on current->io_uring, so with another
// task's context the list would never empty.
void io_uring_clean_tctx(struct io_uring_task *tctx)
{
	while (!list_empty(&tctx->ctx_nodes)) {
		struct io_tctx_node *node = list_first_entry(&tctx->ctx_nodes, struct io_tctx_node, task_node);

		io_uring_del_tctx_node((unsigned long)node->ctx);
	}
	if (tctx->io_wq) {
		io_wq_put_and_exit(tctx->io_wq);
		tctx->io_wq = nullptr;
	}
}

// Expects io_uring_clean_tctx to have run first, which empties the node list and clears io_wq.
void __io_uring_free(struct task_struct *tsk)
{
	struct io_uring_task *tctx = tsk->io_uring;

	if (!tctx)
		return;
	WARN_ON_ONCE(!list_empty(&tctx->ctx_nodes));
	WARN_ON_ONCE(tctx->io_wq);
	WARN_ON_ONCE(tctx->cached_refs);
	kfree(tctx);
	tsk->io_uring = nullptr;
}

// Puts file in the first free slot of [start, end) and returns that slot. The table then owns the
// caller's reference; on -EBUSY the caller still has to drop it.
int io_ring_add_registered_file(struct io_uring_task *tctx, struct file *file, int start, int end)
{
	for (int offset = start; offset < end; offset++) {
		// Leaves an in-range index unchanged, but keeps a mispredicted loop test from reading past
		// the table.
		offset = (int)array_index_nospec((unsigned int)offset, IO_RINGFD_REG_MAX);
		if (tctx->registered_rings[offset])
			continue;
		tctx->registered_rings[offset] = file;
		return offset;
	}
	return -EBUSY;
}

static int io_ring_add_registered_fd(struct io_uring_task *tctx, int fd, int start, int end)
{
	struct file *file = fget(fd);
	int offset;

	if (!file)
		return -EBADF;
	if (!io_is_uring_fops(file)) {
		fput(file);
		return -EOPNOTSUPP;
	}
	offset = io_ring_add_registered_file(tctx, file, start, end);
	if (offset < 0)
		fput(file);
	return offset;
}

/* Caller holds ctx->uring_lock. */
int io_ringfd_register(struct io_ring_ctx *ctx, void __user *__arg, unsigned int nr_args)
{
	struct io_uring_rsrc_update __user *arg = (struct io_uring_rsrc_update __user *)__arg;
	struct io_uring_rsrc_update reg;
	struct io_uring_task *tctx;
	int ret = 0;
	unsigned int i;

	if (!nr_args || nr_args > IO_RINGFD_REG_MAX)
		return -EINVAL;
	// Adding the node takes this same non-recursive mutex. It is retaken before ret is tested, so
	// the caller gets it back held on failure too.
	mutex_unlock(&ctx->uring_lock);
	ret = __io_uring_add_tctx_node(ctx);
	mutex_lock(&ctx->uring_lock);
	if (ret)
		return ret;
	tctx = current->io_uring;
	for (i = 0; i < nr_args; i++) {
		int start, end;

		if (copy_from_user(&reg, &arg[i], sizeof(reg))) {
			ret = -EFAULT;
			break;
		}
		if (reg.resv) {
			ret = -EINVAL;
			break;
		}
		// All ones asks for any free slot; otherwise an offset of 5 gives the range [5, 6), so a
		// taken slot yields -EBUSY rather than another slot.
		if (reg.offset == ~0u) {
			start = 0;
			end = IO_RINGFD_REG_MAX;
		} else {
			if (reg.offset >= IO_RINGFD_REG_MAX) {
				ret = -EINVAL;
				break;
			}
			start = (int)reg.offset;
			end = start + 1;
		}
		ret = io_ring_add_registered_fd(tctx, (int)reg.data, start, end);
		if (ret < 0)
			break;
		reg.offset = (u32)ret;
		// User space would never learn the slot number, so the registration is undone.
		if (copy_to_user(&arg[i], &reg, sizeof(reg))) {
			fput(tctx->registered_rings[reg.offset]);
			tctx->registered_rings[reg.offset] = nullptr;
			ret = -EFAULT;
			break;
		}
	}
	// Entries done before a failure win over the error: if the third of five fails, the result is
	// 2; if the first fails, it is the errno.
	return i ? (int)i : ret;
}

int io_ringfd_unregister(struct io_ring_ctx *ctx, void __user *__arg, unsigned int nr_args)
{
	struct io_uring_rsrc_update __user *arg = (struct io_uring_rsrc_update __user *)__arg;
	struct io_uring_task *tctx = current->io_uring;
	struct io_uring_rsrc_update reg;
	int ret = 0;
	unsigned int i;

	if (!nr_args || nr_args > IO_RINGFD_REG_MAX)
		return -EINVAL;
	if (!tctx)
		return 0;
	for (i = 0; i < nr_args; i++) {
		if (copy_from_user(&reg, &arg[i], sizeof(reg))) {
			ret = -EFAULT;
			break;
		}
		if (reg.resv || reg.data || reg.offset >= IO_RINGFD_REG_MAX) {
			ret = -EINVAL;
			break;
		}
		reg.offset = array_index_nospec(reg.offset, IO_RINGFD_REG_MAX);
		// An empty slot is not an error and still counts as handled.
		if (tctx->registered_rings[reg.offset]) {
			fput(tctx->registered_rings[reg.offset]);
			tctx->registered_rings[reg.offset] = nullptr;
		}
	}
	return i ? (int)i : ret;
}

// Drops every reference the table still holds. The current task must have a context, as the
// pointer is used without a null test.
void io_uring_unreg_ringfd(void)
{
	struct io_uring_task *tctx = current->io_uring;

	for (unsigned int i = 0; i < IO_RINGFD_REG_MAX; i++) {
		if (tctx->registered_rings[i]) {
			fput(tctx->registered_rings[i]);
			tctx->registered_rings[i] = nullptr;
		}
	}
}

} // extern "C"
