// io_uring_register: changes a ring's configuration under its uring_lock.
#include <korvu/cpumask.h>
#include <korvu/cred.h>
#include <korvu/string.h>
#include <korvu/errno.h>
#include <korvu/file.h>
#include <korvu/fs_file.h>
#include <korvu/nospec.h>
#include <korvu/percpu-refcount.h>
#include <korvu/sched.h>
#include <korvu/slab.h>
#include <korvu/syscalls.h>
#include <korvu/uaccess.h>

#include "io_uring.h"
#include <trace/events/io_uring.h>

// The system call clears the registered-ring flag from the opcode, resolves the fd to a ring file,
// takes uring_lock and enters one switch, which checks the arguments and calls a handler. Handlers
// start with the lock held and must return with it held, even where they drop it on the way to
// park the submission thread. Their result goes back to user space unchanged: a negative errno,
// zero, or a positive value such as a personality id.
constexpr unsigned int IORING_PROBE_MAX = 256;

// The user's buffer is both input and output: it is read, checked, filled and copied back over
// itself. Asking for more entries than there are opcodes is no error; the surplus entries are
// neither read nor written.
static int io_probe(struct io_ring_ctx *ctx, void __user *arg, unsigned int nr_args)
{
	struct io_uring_probe *p;
	size_t size;
	int ret;

	if (nr_args > IORING_OP_LAST)
		nr_args = IORING_OP_LAST;
	size = sizeof(*p) + (size_t)nr_args * sizeof(struct io_uring_probe_op);
	p = (struct io_uring_probe *)kzalloc(size, GFP_KERNEL);
	if (!p)
		return -ENOMEM;
	ret = -EFAULT;
	if (copy_from_user(p, arg, size))
		goto out;
	ret = -EINVAL;
	// One non-zero byte in the header or the entries is refused, so a buffer filled by an earlier
	// probe must be cleared before it is used again.
	for (size_t i = 0; i < size; i++)
		if (((u8 *)p)[i])
			goto out;
	p->last_op = IORING_OP_LAST - 1;
	for (unsigned int i = 0; i < nr_args; i++) {
		p->ops[i].op = (u8)i;
		// An unsupported opcode still gets its number; its flags stay zero.
		if (io_uring_op_supported((u8)i))
			p->ops[i].flags = IO_URING_OP_SUPPORTED;
	}
	p->ops_len = (u8)nr_args;
	ret = 0;
	if (copy_to_user(arg, p, size))
		ret = -EFAULT;
out:
	kfree(p);
	return ret;
}

/* Registers the caller's credentials under a new id, given cyclically. */
static int io_register_personality(struct io_ring_ctx *ctx)
{
	// On success this reference belongs to the xarray entry, until io_unregister_personality drops
	// it.
	const struct cred *creds = get_cred(current_cred());
	u32 id;
	int ret;

	ret = xa_alloc_cyclic(&ctx->personalities, &id, (void *)creds, xa_limit_16b, &ctx->pers_next,
			      GFP_KERNEL);
	// xa_alloc_cyclic returns 1 when the ids wrapped round, which is still success, so only a
	// negative value is an error.
	if (ret < 0) {
		put_cred(creds);
		return ret;
	}
	return (int)id;
}

// xa_erase returns the entry it removed, so lookup and removal are one step, and an unknown or
// already removed id gives -EINVAL.
extern "C" int io_unregister_personality(struct io_ring_ctx *ctx, unsigned int id)
{
	const struct cred *creds = (const struct cred *)xa_erase(&ctx->personalities, id);

	if (!creds)
		return -EINVAL;
	put_cred(creds);
	return 0;
}

// Starts a ring that was set up disabled. A second call gets -EBADFD, since the first cleared the
// flag.
static int io_register_enable_rings(struct io_ring_ctx *ctx)
{
	if (!(ctx->flags & IORING_SETUPF_DISABLED))
		return -EBADFD;
	// The enabling task becomes the single submitter unless one is set; from then on
	// __io_uring_register refuses other tasks.
	if ((ctx->flags & IORING_SETUPF_ONE_SUBMITTER) && !ctx->submitter_task)
		ctx->submitter_task = get_task_struct(current);
	ctx->flags &= ~IORING_SETUPF_DISABLED;
	// The flag is cleared before the wake-up, so that the woken thread finds the ring enabled and
	// does not go back to sleep.
	if (ctx->sq_data && wq_has_sleeper(&ctx->sq_data->wait))
		wake_up(&ctx->sq_data->wait);
	return 0;
}

/* The caller's pool, or the submission thread's; parking that thread
 * must not happen under uring_lock. */
static int __io_register_iowq_aff(struct io_ring_ctx *ctx, struct cpumask *new_mask)
{
	int ret;

	if (!(ctx->flags & IORING_SETUPF_SQPOLL))
		return io_wq_cpu_affinity(current->io_uring, new_mask);
	// Ring state read before this may be stale once the lock is retaken; the callers touch only
	// their own mask afterwards.
	mutex_unlock(&ctx->uring_lock);
	ret = io_sqpoll_wq_cpu_affinity(ctx, new_mask);
	mutex_lock(&ctx->uring_lock);
	return ret;
}

/* The CPUs the caller's workers may run on; a shorter mask than the
 * kernel's leaves the rest clear. */
static int io_register_iowq_aff(struct io_ring_ctx *ctx, void __user *arg, unsigned int len)
{
	cpumask_var_t new_mask;
	int ret;

	if (!alloc_cpumask_var(&new_mask, GFP_KERNEL))
		return -ENOMEM;
	// With len 4 and an 8-byte kernel mask, the upper 4 bytes would otherwise hold leftover
	// memory.
	cpumask_clear(new_mask);
	if (len > cpumask_size())
		len = cpumask_size();
	if (copy_from_user(new_mask, arg, len)) {
		free_cpumask_var(new_mask);
		return -EFAULT;
	}
	ret = __io_register_iowq_aff(ctx, new_mask);
	free_cpumask_var(new_mask);
	return ret;
}

static int io_unregister_iowq_aff(struct io_ring_ctx *ctx) { return __io_register_iowq_aff(ctx, nullptr); }

/* Worker limits, bound then unbound: a non-zero count replaces the ring's
 * limit, which every member's pool takes (on a ring with a submission
 * thread, that thread's pool alone); the previous limits of the pool set
 * are written back (zeros without a pool). */
static int io_register_iowq_max_workers(struct io_ring_ctx *ctx, void __user *arg)
{
	struct io_uring_task *tctx = current->io_uring;
	struct io_sq_data *sqd = nullptr;
	struct io_tctx_node *node;
	u32 new_count[2];
	int ret = 0;

	if (copy_from_user(new_count, arg, sizeof(new_count)))
		return -EFAULT;
	for (int i = 0; i < 2; i++) {
		// The counts are passed on as int, where a larger value would turn negative.
		if (new_count[i] > INT_MAX)
			return -EINVAL;
	}
	if (ctx->flags & IORING_SETUPF_SQPOLL) {
		/* The thread's lock goes before uring_lock; parking takes it
		 * without waiting for the thread to go idle. */
		sqd = ctx->sq_data;
		if (sqd) {
			// This reference keeps sqd alive while uring_lock is dropped; io_put_sq_data below
			// returns it.
			refcount_inc(&sqd->refs);
			mutex_unlock(&ctx->uring_lock);
			io_sq_thread_park(sqd);
			mutex_lock(&ctx->uring_lock);
			// Read only once parked, and the thread may be gone, in which case there is no pool to
			// change.
			tctx = sqd->thread ? sqd->thread->io_uring : nullptr;
		}
	}
	for (int i = 0; i < 2; i++) {
		// Counts of {8, 0} set the bound limit to 8 and keep the unbound one.
		if (new_count[i])
			ctx->iowq_limits[i] = new_count[i];
	}
	ctx->iowq_limits_set = 1;
	if (tctx && tctx->io_wq)
		ret = io_wq_max_workers(tctx->io_wq, (int *)new_count);
	else
		memset(new_count, 0, sizeof(new_count));
	if (sqd) {
		io_sq_thread_unpark(sqd);
		io_put_sq_data(sqd);
	}
	if (ret)
		return ret;
	if (copy_to_user(arg, new_count, sizeof(new_count)))
		return -EFAULT;
	if (sqd)
		return 0;
	list_for_each_entry(node, &ctx->tctx_list, ctx_node)
	{
		struct io_uring_task *t = node->task->io_uring;

		if (WARN_ON_ONCE(!t || !t->io_wq))
			continue;
		// Refilled for each pool, because io_wq_max_workers writes the old limits back into the
		// array and the next pool would get those.
		for (int i = 0; i < 2; i++)
			new_count[i] = ctx->iowq_limits[i];
		io_wq_max_workers(t->io_wq, (int *)new_count);
	}
	return 0;
}

// nr_args is not always a count: it is the id when a personality is removed, the structure's size
// for the FILES2 and BUFFERS2 family, and a byte length for the CPU mask. An opcode without a case
// ends in -EINVAL.
static int __io_uring_register(struct io_ring_ctx *ctx, unsigned int opcode, void __user *arg,
			       unsigned int nr_args)
{
	if (WARN_ON_ONCE(percpu_ref_is_dying(&ctx->refs)))
		return -ENXIO;
	if (ctx->submitter_task && ctx->submitter_task != current)
		return -EEXIST;

	switch (opcode) {
	case IORING_REGISTER_BUFFERS:
		if (!arg)
			return -EFAULT;
		return io_sqe_buffers_register(ctx, arg, nr_args, nullptr);
	case IORING_UNREGISTER_BUFFERS:
		if (arg || nr_args)
			return -EINVAL;
		return io_sqe_buffers_unregister(ctx);
	case IORING_REGISTER_FILES:
		if (!arg)
			return -EFAULT;
		return io_sqe_files_register(ctx, arg, nr_args, nullptr);
	case IORING_UNREGISTER_FILES:
		if (arg || nr_args)
			return -EINVAL;
		return io_sqe_files_unregister(ctx);
	case IORING_REGISTER_FILES_UPDATE:
		return io_register_files_update(ctx, arg, nr_args);
	case IORING_REGISTER_PROBE:
		// The entries number their opcodes in a u8, which has 256 values.
		if (!arg || nr_args > IORING_PROBE_MAX)
			return -EINVAL;
		return io_probe(ctx, arg, nr_args);
	case IORING_REGISTER_PERSONALITY:
		if (arg || nr_args)
			return -EINVAL;
		return io_register_personality(ctx);
	case IORING_UNREGISTER_PERSONALITY:
		if (arg)
			return -EINVAL;
		return io_unregister_personality(ctx, nr_args);
	case IORING_REGISTER_ENABLE_RINGS:
		if (arg || nr_args)
			return -EINVAL;
		return io_register_enable_rings(ctx);
	case IORING_REGISTER_FILES2:
		return io_register_rsrc(ctx, arg, nr_args, IORING_RSRC_FILE);
	case IORING_REGISTER_FILES_UPDATE2:
		return io_register_rsrc_update(ctx, arg, nr_args, IORING_RSRC_FILE);
	case IORING_REGISTER_BUFFERS2:
		return io_register_rsrc(ctx, arg, nr_args, IORING_RSRC_BUFFER);
	case IORING_REGISTER_BUFFERS_UPDATE:
		return io_register_rsrc_update(ctx, arg, nr_args, IORING_RSRC_BUFFER);
	case IORING_REGISTER_FILE_ALLOC_RANGE:
		if (!arg || nr_args)
			return -EINVAL;
		return io_register_file_alloc_range(ctx, arg);
	case IORING_REGISTER_RING_FDS:
		return io_ringfd_register(ctx, arg, nr_args);
	case IORING_UNREGISTER_RING_FDS:
		return io_ringfd_unregister(ctx, arg, nr_args);
	case IORING_REGISTER_IOWQ_AFF:
		if (!arg || !nr_args)
			return -EINVAL;
		return io_register_iowq_aff(ctx, arg, nr_args);
	case IORING_UNREGISTER_IOWQ_AFF:
		if (arg || nr_args)
			return -EINVAL;
		return io_unregister_iowq_aff(ctx);
	case IORING_REGISTER_EVENTFD:
	case IORING_REGISTER_EVENTFD_ASYNC:
		if (nr_args != 1)
			return -EINVAL;
		return io_eventfd_register(ctx, arg, opcode == IORING_REGISTER_EVENTFD_ASYNC);
	case IORING_UNREGISTER_EVENTFD:
		if (arg || nr_args)
			return -EINVAL;
		return io_eventfd_unregister(ctx);
	case IORING_REGISTER_SYNC_CANCEL:
		if (!arg || nr_args != 1)
			return -EINVAL;
		return io_sync_cancel(ctx, arg);
	case IORING_REGISTER_PBUF_RING:
		if (!arg || nr_args != 1)
			return -EINVAL;
		return io_register_pbuf_ring(ctx, arg);
	case IORING_UNREGISTER_PBUF_RING:
		if (!arg || nr_args != 1)
			return -EINVAL;
		return io_unregister_pbuf_ring(ctx, arg);
	case IORING_REGISTER_PBUF_STATUS:
		if (!arg || nr_args != 1)
			return -EINVAL;
		return io_register_pbuf_status(ctx, arg);
	case IORING_REGISTER_IOWQ_MAX_WORKERS:
		if (!arg || nr_args != 2)
			return -EINVAL;
		return io_register_iowq_max_workers(ctx, arg);
	case IORING_REGISTER_NAPI:
		if (!arg || nr_args != 1)
			return -EINVAL;
		return io_register_napi(ctx, arg);
	case IORING_UNREGISTER_NAPI:
		if (nr_args != 1)
			return -EINVAL;
		return io_unregister_napi(ctx, arg);
	case IORING_REGISTER_CLONE_BUFFERS:
		if (!arg || nr_args != 1)
			return -EINVAL;
		return io_register_clone_buffers(ctx, arg);
	}
	/* Restrictions, provided
	 * buffer rings, cancellation and the clock are not offered. */
	return -EINVAL;
}

/* The ring an fd names: a descriptor, or with the flag an index of the
 * caller's registered rings (no reference taken then). */
extern "C" struct file *io_uring_register_get_file(unsigned int fd, bool registered)
{
	struct file *file;

	if (registered) {
		struct io_uring_task *tctx = current->io_uring;

		if (unlikely(!tctx || fd >= IO_RINGFD_REG_MAX))
			return (struct file *)ERR_PTR(-EINVAL);
		// Clamped again so that a mispredicted bounds check cannot load from beyond the table.
		fd = array_index_nospec(fd, IO_RINGFD_REG_MAX);
		file = tctx->registered_rings[fd];
		if (unlikely(!file))
			return (struct file *)ERR_PTR(-EBADF);
		return file;
	}
	file = fget(fd);
	if (unlikely(!file))
		return (struct file *)ERR_PTR(-EBADF);
	// The callers cast private_data to io_ring_ctx, which holds only for ring files.
	if (!io_is_uring_fops(file)) {
		fput(file);
		return (struct file *)ERR_PTR(-EOPNOTSUPP);
	}
	return file;
}

SYSCALL_DEFINE4(io_uring_register, unsigned int, fd, unsigned int, opcode, void __user *, arg, unsigned int,
		nr_args)
{
	bool use_registered_ring = !!(opcode & IORING_REGISTER_USE_REGISTERED_RING);
	struct io_ring_ctx *ctx;
	struct file *file;
	long ret;

	// Cleared before the range check, which would otherwise take the flag for part of the opcode.
	opcode &= ~IORING_REGISTER_USE_REGISTERED_RING;
	if (opcode >= IORING_REGISTER_LAST)
		return -EINVAL;
	file = io_uring_register_get_file(fd, use_registered_ring);
	if (IS_ERR(file))
		return PTR_ERR(file);
	ctx = (struct io_ring_ctx *)file->private_data;
	mutex_lock(&ctx->uring_lock);
	ret = __io_uring_register(ctx, opcode, arg, nr_args);
	// Traced before unlocking, so the counts show the state this call left behind.
	trace_io_uring_register(ctx, opcode, ctx->nr_user_files, ctx->nr_user_bufs, ret);
	mutex_unlock(&ctx->uring_lock);
	// A registered ring came without a reference; a put here would take away the one its table
	// relies on.
	if (!use_registered_ring)
		fput(file);
	return ret;
}
