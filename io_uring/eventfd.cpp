/* A ring's registered eventfd: the counter goes up when new completions
 * have been posted (once per batch, not per entry), so that a program can
 * wait for ring completions through poll or epoll on the eventfd. The
 * record is read under RCU and counted, so a signal may run beside its
 * unregistration; a signal from inside another eventfd's wake-up is
 * deferred to an RCU callback. */
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/eventfd.h>
#include <korvu/poll.h>
#include <korvu/rcupdate.h>
#include <korvu/sched.h>
#include <korvu/slab.h>
#include <korvu/uaccess.h>

#include "io_uring.h"

struct io_ev_fd {
	struct eventfd_ctx *cq_ev_fd;
	unsigned int eventfd_async : 1;
	struct rcu_head rcu;
	refcount_t refs;
	unsigned long ops;
};

enum { IO_EVENTFD_OP_SIGNAL_BIT = 0 };

static void io_eventfd_free(struct rcu_head *rcu)
{
	struct io_ev_fd *ev_fd = container_of(rcu, struct io_ev_fd, rcu);

	eventfd_ctx_put(ev_fd->cq_ev_fd);
	kfree(ev_fd);
}

static void io_eventfd_put(struct io_ev_fd *ev_fd)
{
	if (refcount_dec_and_test(&ev_fd->refs))
		call_rcu(&ev_fd->rcu, io_eventfd_free);
}

extern "C" {

void io_eventfd_do_signal(struct rcu_head *rcu)
{
	struct io_ev_fd *ev_fd = container_of(rcu, struct io_ev_fd, rcu);

	/* Later nested signals may defer again. */
	clear_bit(IO_EVENTFD_OP_SIGNAL_BIT, &ev_fd->ops);
	eventfd_signal_mask(ev_fd->cq_ev_fd, POLLIN | EPOLL_RING_WAKE);
	io_eventfd_put(ev_fd);
}

void io_eventfd_signal(struct io_ring_ctx *ctx)
{
	struct io_ev_fd *ev_fd;

	if (READ_ONCE(ctx->rings->cq_flags) & IORING_CQF_EVENTFD_DISABLED)
		return;
	rcu_read_lock();
	ev_fd = rcu_dereference(ctx->io_ev_fd);
	if (!ev_fd || !refcount_inc_not_zero(&ev_fd->refs)) {
		rcu_read_unlock();
		return;
	}
	rcu_read_unlock();
	/* Async registrations count only what the workers complete. */
	if (ev_fd->eventfd_async && !io_wq_current_is_worker())
		goto out;
	if (!current->in_eventfd) {
		eventfd_signal_mask(ev_fd->cq_ev_fd, POLLIN | EPOLL_RING_WAKE);
	} else if (!test_and_set_bit(IO_EVENTFD_OP_SIGNAL_BIT, &ev_fd->ops)) {
		/* Inside another counter's wake-up: later, merged while pending. */
		call_rcu_hurry(&ev_fd->rcu, io_eventfd_do_signal);
		return;
	}
out:
	io_eventfd_put(ev_fd);
}

void io_eventfd_flush_signal(struct io_ring_ctx *ctx)
{
	bool skip;

	spin_lock(&ctx->completion_lock);
	/* Only a batch that posted something signals. */
	skip = ctx->cached_cq_tail == ctx->evfd_last_cq_tail;
	ctx->evfd_last_cq_tail = ctx->cached_cq_tail;
	spin_unlock(&ctx->completion_lock);
	if (skip)
		return;
	io_eventfd_signal(ctx);
}

int io_eventfd_register(struct io_ring_ctx *ctx, void __user *arg, unsigned int eventfd_async)
{
	struct io_ev_fd *ev_fd;
	int fd;

	if (rcu_dereference_protected(ctx->io_ev_fd, lockdep_is_held(&ctx->uring_lock)))
		return -EBUSY;
	if (copy_from_user(&fd, arg, sizeof(fd)))
		return -EFAULT;
	ev_fd = (struct io_ev_fd *)kzalloc(sizeof(*ev_fd), GFP_KERNEL);
	if (!ev_fd)
		return -ENOMEM;
	ev_fd->cq_ev_fd = eventfd_ctx_fdget(fd);
	if (IS_ERR(ev_fd->cq_ev_fd)) {
		int ret = (int)PTR_ERR(ev_fd->cq_ev_fd);

		kfree(ev_fd);
		return ret;
	}
	/* What is posted already is not signalled. */
	spin_lock(&ctx->completion_lock);
	ctx->evfd_last_cq_tail = ctx->cached_cq_tail;
	spin_unlock(&ctx->completion_lock);
	ev_fd->eventfd_async = !!eventfd_async;
	ctx->has_evfd = true;
	refcount_set(&ev_fd->refs, 1);
	ev_fd->ops = 0;
	rcu_assign_pointer(ctx->io_ev_fd, ev_fd);
	return 0;
}

int io_eventfd_unregister(struct io_ring_ctx *ctx)
{
	struct io_ev_fd *ev_fd = rcu_dereference_protected(ctx->io_ev_fd, lockdep_is_held(&ctx->uring_lock));

	if (!ev_fd)
		return -ENXIO;
	ctx->has_evfd = false;
	rcu_assign_pointer(ctx->io_ev_fd, nullptr);
	io_eventfd_put(ev_fd);
	return 0;
}

} // extern "C"
