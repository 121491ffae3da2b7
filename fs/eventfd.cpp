// Event counter files: one unsigned 64-bit counter per file. Writers add
// to it, readers take all of it (or one unit in semaphore mode), pollers
// see it readable while it is non-zero and writable while more can be
// added. Kernel users hold their own reference and may go on signalling
// after the file is closed.
//
// The counter is guarded by the spinlock of its wait queue, taken with
// interrupts off (signals may come from interrupt context), and every
// wake-up is made with that lock held. Blocked readers and writers share
// the queue; each wake-up wakes them all and each re-tests its own
// condition.
#include <korvu/anon_inodes.h>
#include <korvu/bug.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/eventfd.h>
#include <korvu/file.h>
#include <korvu/fs.h>
#include <korvu/idr.h>
#include <korvu/kref.h>
#include <korvu/poll.h>
#include <korvu/sched.h>
#include <korvu/seq_file.h>
#include <korvu/slab.h>
#include <korvu/syscalls.h>
#include <korvu/uaccess.h>
#include <korvu/uio.h>
#include <korvu/wait.h>
#include <uapi/korvu/eventfd.h>

constexpr int EFD_SHARED_FCNTL_FLAGS = O_CLOEXEC | O_NONBLOCK;
constexpr int EFD_FLAGS_SET = EFD_SHARED_FCNTL_FLAGS | EFD_SEMAPHORE;
static_assert(EFD_FLAGS_SET == 0x80801);

struct eventfd_ctx {
	struct kref kref;
	wait_queue_head_t wqh; /* its lock guards count */
	u64 count;
	unsigned int flags;
	int id; /* from eventfd_ida; negative when none could be had */
};

static DEFINE_IDA(eventfd_ida);

static void eventfd_free(struct kref *kref)
{
	struct eventfd_ctx *ctx = container_of(kref, struct eventfd_ctx, kref);

	if (ctx->id >= 0)
		ida_free(&eventfd_ida, (unsigned int)ctx->id);
	kfree(ctx);
}

/* Takes what a read takes; caller holds the lock. */
static u64 eventfd_take(struct eventfd_ctx *ctx)
{
	u64 cnt = (ctx->flags & EFD_SEMAPHORE) ? (ctx->count ? 1 : 0) : ctx->count;

	ctx->count -= cnt;
	return cnt;
}

extern "C" {

void eventfd_ctx_put(struct eventfd_ctx *ctx) { kref_put(&ctx->kref, eventfd_free); }

void eventfd_ctx_do_read(struct eventfd_ctx *ctx, u64 *cnt)
{
	lockdep_assert_held(&ctx->wqh.lock);
	*cnt = eventfd_take(ctx);
}

int eventfd_ctx_remove_wait_queue(struct eventfd_ctx *ctx, struct wait_queue_entry *wait, u64 *cnt)
{
	unsigned long flags;

	spin_lock_irqsave(&ctx->wqh.lock, flags);
	*cnt = eventfd_take(ctx);
	__remove_wait_queue(&ctx->wqh, wait);
	if (*cnt != 0 && waitqueue_active(&ctx->wqh))
		wake_up_locked_poll(&ctx->wqh, POLLOUT);
	spin_unlock_irqrestore(&ctx->wqh.lock, flags);
	return *cnt != 0 ? 0 : -EAGAIN;
}

void eventfd_signal_mask(struct eventfd_ctx *ctx, unsigned int mask)
{
	unsigned long flags;

	/* A wake-up handler that signals a counter again, directly or
	 * through a chain of handlers, would recurse without end. */
	if (WARN_ON_ONCE(current->in_eventfd))
		return;
	spin_lock_irqsave(&ctx->wqh.lock, flags);
	current->in_eventfd = 1;
	/* Saturates rather than wrapping. */
	if (ctx->count != ULLONG_MAX)
		ctx->count++;
	if (waitqueue_active(&ctx->wqh))
		wake_up_locked_poll(&ctx->wqh, POLLIN | mask);
	current->in_eventfd = 0;
	spin_unlock_irqrestore(&ctx->wqh.lock, flags);
}

} // extern "C"

static int eventfd_release(struct inode *inode, struct file *file)
{
	struct eventfd_ctx *ctx = (struct eventfd_ctx *)file->private_data;

	wake_up_poll(&ctx->wqh, POLLHUP);
	eventfd_ctx_put(ctx);
	return 0;
}

static __poll_t eventfd_poll(struct file *file, poll_table *wait)
{
	struct eventfd_ctx *ctx = (struct eventfd_ctx *)file->private_data;
	__poll_t events = 0;
	u64 count;

	poll_wait(file, &ctx->wqh, wait);
	/* Pairs with the locked update: a poller either sees the new value
	 * or is queued before the waker looks at the queue. */
	smp_mb();
	count = READ_ONCE(ctx->count);

	if (count > 0)
		events |= POLLIN;
	if (count == ULLONG_MAX)
		events |= POLLERR;
	if (ULLONG_MAX - 1 > count)
		events |= POLLOUT;
	return events;
}

static ssize_t eventfd_read(struct kiocb *iocb, struct iov_iter *to)
{
	struct file *file = iocb->ki_filp;
	struct eventfd_ctx *ctx = (struct eventfd_ctx *)file->private_data;
	u64 ucnt = 0;

	if (iov_iter_count(to) < sizeof(ucnt))
		return -EINVAL;
	spin_lock_irq(&ctx->wqh.lock);
	if (!ctx->count) {
		if ((file->f_flags & O_NONBLOCK) || (iocb->ki_flags & KI_F_NOWAIT)) {
			spin_unlock_irq(&ctx->wqh.lock);
			return -EAGAIN;
		}
		if (wait_event_interruptible_locked_irq(ctx->wqh, ctx->count)) {
			spin_unlock_irq(&ctx->wqh.lock);
			return -ERESTARTSYS;
		}
	}
	ucnt = eventfd_take(ctx);
	current->in_eventfd = 1;
	if (waitqueue_active(&ctx->wqh))
		wake_up_locked_poll(&ctx->wqh, POLLOUT);
	current->in_eventfd = 0;
	spin_unlock_irq(&ctx->wqh.lock);
	if (unlikely(copy_to_iter(&ucnt, sizeof(ucnt), to) != sizeof(ucnt)))
		return -EFAULT;
	return sizeof(ucnt);
}

static ssize_t eventfd_write(struct file *file, const char __user *buf, size_t count, loff_t *ppos)
{
	struct eventfd_ctx *ctx = (struct eventfd_ctx *)file->private_data;
	u64 ucnt;

	if (count != sizeof(ucnt))
		return -EINVAL;
	if (copy_from_user(&ucnt, buf, sizeof(ucnt)))
		return -EFAULT;
	if (ucnt == ULLONG_MAX)
		return -EINVAL;
	spin_lock_irq(&ctx->wqh.lock);
	/* Writes keep the counter at or below 2^64 - 2. */
	if (ULLONG_MAX - ctx->count <= ucnt) {
		if (file->f_flags & O_NONBLOCK) {
			spin_unlock_irq(&ctx->wqh.lock);
			return -EAGAIN;
		}
		int res = wait_event_interruptible_locked_irq(ctx->wqh, ULLONG_MAX - ctx->count > ucnt);
		if (res) {
			spin_unlock_irq(&ctx->wqh.lock);
			return res;
		}
	}
	ctx->count += ucnt;
	current->in_eventfd = 1;
	if (waitqueue_active(&ctx->wqh))
		wake_up_locked_poll(&ctx->wqh, POLLIN);
	current->in_eventfd = 0;
	spin_unlock_irq(&ctx->wqh.lock);
	return sizeof(ucnt);
}

static void eventfd_show_fdinfo(struct seq_file *m, struct file *f)
{
	struct eventfd_ctx *ctx = (struct eventfd_ctx *)f->private_data;
	unsigned long long cnt;

	spin_lock_irq(&ctx->wqh.lock);
	cnt = ctx->count;
	spin_unlock_irq(&ctx->wqh.lock);
	seq_printf(m, "eventfd-count: %16llx\neventfd-id: %d\neventfd-semaphore: %d\n", cnt, ctx->id,
		   !!(ctx->flags & EFD_SEMAPHORE));
}

static const struct file_operations eventfd_fops = {
	.llseek = noop_llseek,
	.write = eventfd_write,
	.read_iter = eventfd_read,
	.poll = eventfd_poll,
	.release = eventfd_release,
	.show_fdinfo = eventfd_show_fdinfo,
};

extern "C" {

struct file *eventfd_fget(int fd)
{
	struct file *file = fget((unsigned int)fd);

	if (!file)
		return (struct file *)ERR_PTR(-EBADF);
	if (file->f_op != &eventfd_fops) {
		fput(file);
		return (struct file *)ERR_PTR(-EINVAL);
	}
	return file;
}

struct eventfd_ctx *eventfd_ctx_fileget(struct file *file)
{
	struct eventfd_ctx *ctx;

	if (file->f_op != &eventfd_fops)
		return (struct eventfd_ctx *)ERR_PTR(-EINVAL);
	ctx = (struct eventfd_ctx *)file->private_data;
	kref_get(&ctx->kref);
	return ctx;
}

struct eventfd_ctx *eventfd_ctx_fdget(int fd)
{
	struct fd f = fdget((unsigned int)fd);
	struct eventfd_ctx *ctx;

	if (fd_empty(f))
		return (struct eventfd_ctx *)ERR_PTR(-EBADF);
	ctx = eventfd_ctx_fileget(fd_file(f));
	fdput(f);
	return ctx;
}

int do_eventfd(unsigned int count, int flags)
{
	struct eventfd_ctx *ctx;
	struct file *file;
	int fd;

	if (flags & ~EFD_FLAGS_SET)
		return -EINVAL;
	ctx = (struct eventfd_ctx *)kmalloc(sizeof(*ctx), GFP_KERNEL);
	if (!ctx)
		return -ENOMEM;
	kref_init(&ctx->kref);
	init_waitqueue_head(&ctx->wqh);
	ctx->count = count;
	ctx->flags = (unsigned int)flags;
	ctx->id = ida_alloc(&eventfd_ida, GFP_KERNEL);

	flags &= EFD_SHARED_FCNTL_FLAGS;
	flags |= O_RDWR;
	fd = get_unused_fd_flags((unsigned int)flags);
	if (fd < 0)
		goto err;
	file = anon_inode_getfile_fmode("[eventfd]", &eventfd_fops, ctx, flags, FM_NOWAIT);
	if (IS_ERR(file)) {
		put_unused_fd((unsigned int)fd);
		fd = (int)PTR_ERR(file);
		goto err;
	}
	fd_install((unsigned int)fd, file);
	return fd;
err:
	eventfd_free(&ctx->kref);
	return fd;
}

} // extern "C"

SYSCALL_DEFINE2(eventfd2, unsigned int, count, int, flags) { return do_eventfd(count, flags); }

SYSCALL_DEFINE1(eventfd, unsigned int, count) { return do_eventfd(count, 0); }
