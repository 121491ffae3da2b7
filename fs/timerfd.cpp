// Timer files: timer expirations delivered through a descriptor. A read
// returns how often the timer expired since the last read; the file is
// readable while that count is non-zero. Ordinary clocks run on a
// high-resolution timer, the two alarm clocks on an alarm timer.
//
// Periodic timers are re-armed lazily: the expiry callback only counts
// and wakes; the next read, gettime or settime forwards the timer past
// now and counts the periods it missed.
//
// An absolute real-time timer armed with cancel-on-set is told when the
// real-time clock is set: its contexts sit on cancel_list (RCU), the
// clock-set path marks them, and the next read, settime or set-ticks
// ioctl answers -ECANCELED once.
//
// Locks: a context's cancel_lock, then the global cancel_lock; the
// wait-queue lock (interrupts off; it guards ticks, expired and the
// timer) is never held while taking either.
#include <arch/special_insns.h>
#include <korvu/alarmtimer.h>
#include <korvu/anon_inodes.h>
#include <korvu/capability.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/file.h>
#include <korvu/fs.h>
#include <korvu/hrtimer.h>
#include <korvu/init.h>
#include <korvu/poll.h>
#include <korvu/rculist.h>
#include <korvu/sched.h>
#include <korvu/seq_file.h>
#include <korvu/slab.h>
#include <korvu/spinlock.h>
#include <korvu/syscalls.h>
#include <korvu/time.h>
#include <korvu/timekeeping.h>
#include <korvu/timerfd.h>
#include <korvu/uaccess.h>
#include <korvu/uio.h>
#include <korvu/wait.h>
#include <korvu/workqueue.h>
#include <uapi/korvu/timerfd.h>

#ifndef CLOCK_REALTIME_ALARM
#define CLOCK_REALTIME_ALARM 8
#define CLOCK_BOOTTIME_ALARM 9
#endif

constexpr int TFD_SHARED_FCNTL_FLAGS = TFD_CLOEXEC | TFD_NONBLOCK;
constexpr int TFD_CREATE_FLAGS = TFD_SHARED_FCNTL_FLAGS;
constexpr int TFD_SETTIME_FLAGS = TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET;
static_assert(TFD_CLOEXEC == O_CLOEXEC && TFD_NONBLOCK == O_NONBLOCK);

struct timerfd_ctx {
	union {
		struct hrtimer tmr;
		struct alarm alarm;
	} t;
	ktime_t tintv; /* 0: one-shot */
	ktime_t moffs; /* real minus monotonic when armed; KTIME_MAX once the clock was set */
	wait_queue_head_t wqh;
	u64 ticks;
	int clockid;
	unsigned short expired;
	unsigned short settime_flags;
	struct rcu_head rcu;
	struct list_head clist;
	spinlock_t cancel_lock; /* might_cancel and clist */
	bool might_cancel;
};

static LIST_HEAD(cancel_list);
static DEFINE_SPINLOCK(cancel_lock);

static inline bool isalarm(const struct timerfd_ctx *ctx)
{
	return ctx->clockid == CLOCK_REALTIME_ALARM || ctx->clockid == CLOCK_BOOTTIME_ALARM;
}

/* Counts one expiry and wakes the readers; runs in interrupt context. */
static void timerfd_triggered(struct timerfd_ctx *ctx)
{
	unsigned long flags;

	spin_lock_irqsave(&ctx->wqh.lock, flags);
	ctx->expired = 1;
	ctx->ticks++;
	wake_up_locked_poll(&ctx->wqh, POLLIN);
	spin_unlock_irqrestore(&ctx->wqh.lock, flags);
}

static enum hrtimer_restart timerfd_tmrproc(struct hrtimer *htmr)
{
	timerfd_triggered(container_of(htmr, struct timerfd_ctx, t.tmr));
	return HRTIMER_NORESTART;
}

static enum alarmtimer_restart timerfd_alarmproc(struct alarm *alarm, ktime_t now)
{
	timerfd_triggered(container_of(alarm, struct timerfd_ctx, t.alarm));
	return ALARMTIMER_NORESTART;
}

extern "C" void timerfd_clock_was_set(void)
{
	ktime_t moffs = ktime_mono_to_any(0, TK_OFFS_REAL);
	struct timerfd_ctx *ctx;
	unsigned long flags;

	rcu_read_lock();
	list_for_each_entry_rcu(ctx, &cancel_list, clist) {
		if (!ctx->might_cancel)
			continue;
		spin_lock_irqsave(&ctx->wqh.lock, flags);
		if (ctx->moffs != moffs) {
			ctx->moffs = KTIME_MAX;
			/* Blocked readers and pollers wake to see it. */
			ctx->ticks++;
			wake_up_locked_poll(&ctx->wqh, POLLIN);
		}
		spin_unlock_irqrestore(&ctx->wqh.lock, flags);
	}
	rcu_read_unlock();
}

static void timerfd_resume_work(struct work_struct *work) { timerfd_clock_was_set(); }

static DECLARE_WORK(timerfd_work, timerfd_resume_work);

extern "C" void timerfd_resume(void) { schedule_work(&timerfd_work); }

static void __timerfd_remove_cancel(struct timerfd_ctx *ctx)
{
	if (ctx->might_cancel) {
		ctx->might_cancel = false;
		spin_lock(&cancel_lock);
		list_del_rcu(&ctx->clist);
		spin_unlock(&cancel_lock);
	}
}

static void timerfd_remove_cancel(struct timerfd_ctx *ctx)
{
	spin_lock(&ctx->cancel_lock);
	__timerfd_remove_cancel(ctx);
	spin_unlock(&ctx->cancel_lock);
}

/* True once after each clock set, for a timer armed to be told. Caller
 * holds the wait-queue lock. */
static bool timerfd_canceled(struct timerfd_ctx *ctx)
{
	if (!ctx->might_cancel || ctx->moffs != KTIME_MAX)
		return false;
	ctx->moffs = ktime_mono_to_any(0, TK_OFFS_REAL);
	return true;
}

static void timerfd_setup_cancel(struct timerfd_ctx *ctx, int flags)
{
	spin_lock(&ctx->cancel_lock);
	if ((ctx->clockid == CLOCK_REALTIME || ctx->clockid == CLOCK_REALTIME_ALARM) &&
	    (flags & TFD_TIMER_ABSTIME) && (flags & TFD_TIMER_CANCEL_ON_SET)) {
		if (!ctx->might_cancel) {
			ctx->might_cancel = true;
			spin_lock(&cancel_lock);
			list_add_rcu(&ctx->clist, &cancel_list);
			spin_unlock(&cancel_lock);
		}
	} else {
		__timerfd_remove_cancel(ctx);
	}
	spin_unlock(&ctx->cancel_lock);
}

static ktime_t timerfd_get_remaining(struct timerfd_ctx *ctx)
{
	ktime_t remaining;

	if (isalarm(ctx))
		remaining = alarm_expires_remaining(&ctx->t.alarm);
	else
		remaining = hrtimer_get_remaining(&ctx->t.tmr);
	return remaining < 0 ? 0 : remaining;
}

/* Forwards an expired periodic timer past now; the periods skipped.
 * Caller holds the wait-queue lock. */
static u64 timerfd_forward(struct timerfd_ctx *ctx)
{
	if (isalarm(ctx))
		return alarm_forward_now(&ctx->t.alarm, ctx->tintv);
	return hrtimer_forward_now(&ctx->t.tmr, ctx->tintv);
}

static void timerfd_restart(struct timerfd_ctx *ctx)
{
	if (isalarm(ctx))
		alarm_restart(&ctx->t.alarm);
	else
		hrtimer_start_expires(&ctx->t.tmr, HRTIMER_MODE_ABS);
}

static int timerfd_setup(struct timerfd_ctx *ctx, int flags, const struct itimerspec64 *ktmr)
{
	enum hrtimer_mode htmode = (flags & TFD_TIMER_ABSTIME) ? HRTIMER_MODE_ABS : HRTIMER_MODE_REL;
	ktime_t texp = timespec64_to_ktime(ktmr->it_value);

	ctx->expired = 0;
	ctx->ticks = 0;
	ctx->tintv = timespec64_to_ktime(ktmr->it_interval);

	if (isalarm(ctx)) {
		alarm_init(&ctx->t.alarm, ctx->clockid == CLOCK_REALTIME_ALARM ? ALARM_REALTIME : ALARM_BOOTTIME,
			   timerfd_alarmproc);
	} else {
		hrtimer_init(&ctx->t.tmr, ctx->clockid, htmode);
		hrtimer_set_expires(&ctx->t.tmr, texp);
		ctx->t.tmr.function = timerfd_tmrproc;
	}

	if (texp != 0) {
		/* Until time namespaces: every task is in the initial one,
		 * whose absolute times are the host's. */
		if (isalarm(ctx)) {
			if (flags & TFD_TIMER_ABSTIME)
				alarm_start(&ctx->t.alarm, texp);
			else
				alarm_start_relative(&ctx->t.alarm, texp);
		} else {
			hrtimer_start(&ctx->t.tmr, texp, htmode);
		}
		if (timerfd_canceled(ctx))
			return -ECANCELED;
	}
	ctx->settime_flags = (unsigned short)(flags & TFD_SETTIME_FLAGS);
	return 0;
}

static int timerfd_release(struct inode *inode, struct file *file)
{
	struct timerfd_ctx *ctx = (struct timerfd_ctx *)file->private_data;

	timerfd_remove_cancel(ctx);
	if (isalarm(ctx))
		alarm_cancel(&ctx->t.alarm);
	else
		hrtimer_cancel(&ctx->t.tmr);
	/* The clock-set walk may still be looking at it. */
	kfree_rcu(ctx, rcu);
	return 0;
}

static __poll_t timerfd_poll(struct file *file, poll_table *wait)
{
	struct timerfd_ctx *ctx = (struct timerfd_ctx *)file->private_data;
	__poll_t events = 0;
	unsigned long flags;

	poll_wait(file, &ctx->wqh, wait);
	smp_mb();
	spin_lock_irqsave(&ctx->wqh.lock, flags);
	if (ctx->ticks)
		events |= POLLIN;
	spin_unlock_irqrestore(&ctx->wqh.lock, flags);
	return events;
}

static ssize_t timerfd_read_iter(struct kiocb *iocb, struct iov_iter *to)
{
	struct file *file = iocb->ki_filp;
	struct timerfd_ctx *ctx = (struct timerfd_ctx *)file->private_data;
	ssize_t res;
	u64 ticks = 0;

	if (iov_iter_count(to) < sizeof(ticks))
		return -EINVAL;

	spin_lock_irq(&ctx->wqh.lock);
	if ((file->f_flags & O_NONBLOCK) || (iocb->ki_flags & KI_F_NOWAIT))
		res = -EAGAIN;
	else
		res = wait_event_interruptible_locked_irq(ctx->wqh, ctx->ticks);

	/* After a clock set the program must arm the timer again. */
	if (timerfd_canceled(ctx)) {
		ctx->ticks = 0;
		ctx->expired = 0;
		res = -ECANCELED;
	}

	if (ctx->ticks) {
		ticks = ctx->ticks;
		if (ctx->expired && ctx->tintv) {
			/* The expiry counted one; the periods missed since
			 * count too. */
			ticks += timerfd_forward(ctx) - 1;
			timerfd_restart(ctx);
		}
		ctx->expired = 0;
		ctx->ticks = 0;
	}
	spin_unlock_irq(&ctx->wqh.lock);
	if (ticks) {
		res = copy_to_iter(&ticks, sizeof(ticks), to);
		if (!res)
			res = -EFAULT;
	}
	return res;
}

static void timerfd_show(struct seq_file *m, struct file *file)
{
	struct timerfd_ctx *ctx = (struct timerfd_ctx *)file->private_data;
	struct timespec64 value, interval;

	spin_lock_irq(&ctx->wqh.lock);
	value = ktime_to_timespec64(timerfd_get_remaining(ctx));
	interval = ktime_to_timespec64(ctx->tintv);
	spin_unlock_irq(&ctx->wqh.lock);

	seq_printf(m,
		   "clockid: %d\nticks: %llu\nsettime flags: 0%o\nit_value: (%llu, %llu)\nit_interval: (%llu, %llu)\n",
		   ctx->clockid, (unsigned long long)ctx->ticks, ctx->settime_flags,
		   (unsigned long long)value.tv_sec, (unsigned long long)value.tv_nsec,
		   (unsigned long long)interval.tv_sec, (unsigned long long)interval.tv_nsec);
}

static long timerfd_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	struct timerfd_ctx *ctx = (struct timerfd_ctx *)file->private_data;
	u64 ticks;
	int ret = 0;

	if (cmd != TFD_IOC_SET_TICKS)
		return -ENOTTY;
	if (copy_from_user(&ticks, (u64 __user *)arg, sizeof(ticks)))
		return -EFAULT;
	if (!ticks)
		return -EINVAL;
	spin_lock_irq(&ctx->wqh.lock);
	if (!timerfd_canceled(ctx)) {
		ctx->ticks = ticks;
		wake_up_locked_poll(&ctx->wqh, POLLIN);
	} else {
		ret = -ECANCELED;
	}
	spin_unlock_irq(&ctx->wqh.lock);
	return ret;
}

static const struct file_operations timerfd_fops = {
	.llseek = noop_llseek,
	.read_iter = timerfd_read_iter,
	.poll = timerfd_poll,
	.unlocked_ioctl = timerfd_ioctl,
	.release = timerfd_release,
	.show_fdinfo = timerfd_show,
};

/* The timer file behind ufd with a reference, or an error pointer. */
static struct file *timerfd_fget(int ufd)
{
	struct file *file = fget((unsigned int)ufd);

	if (!file)
		return (struct file *)ERR_PTR(-EBADF);
	if (file->f_op != &timerfd_fops) {
		fput(file);
		return (struct file *)ERR_PTR(-EINVAL);
	}
	return file;
}

static bool clockid_valid(int clockid)
{
	return clockid == CLOCK_MONOTONIC || clockid == CLOCK_REALTIME || clockid == CLOCK_REALTIME_ALARM ||
	       clockid == CLOCK_BOOTTIME || clockid == CLOCK_BOOTTIME_ALARM;
}

static long do_timerfd_create(int clockid, int flags)
{
	struct timerfd_ctx *ctx;
	struct file *file;
	int ufd;

	if ((flags & ~TFD_CREATE_FLAGS) || !clockid_valid(clockid))
		return -EINVAL;
	if ((clockid == CLOCK_REALTIME_ALARM || clockid == CLOCK_BOOTTIME_ALARM) && !capable(CAP_WAKE_ALARM))
		return -EPERM;

	ctx = (struct timerfd_ctx *)kzalloc(sizeof(*ctx), GFP_KERNEL);
	if (!ctx)
		return -ENOMEM;
	init_waitqueue_head(&ctx->wqh);
	spin_lock_init(&ctx->cancel_lock);
	ctx->clockid = clockid;
	if (isalarm(ctx)) {
		alarm_init(&ctx->t.alarm, clockid == CLOCK_REALTIME_ALARM ? ALARM_REALTIME : ALARM_BOOTTIME,
			   timerfd_alarmproc);
	} else {
		hrtimer_init(&ctx->t.tmr, clockid, HRTIMER_MODE_ABS);
		ctx->t.tmr.function = timerfd_tmrproc;
	}
	ctx->moffs = ktime_mono_to_any(0, TK_OFFS_REAL);

	ufd = get_unused_fd_flags((unsigned int)(flags & O_CLOEXEC));
	if (ufd < 0) {
		kfree(ctx);
		return ufd;
	}
	file = anon_inode_getfile_fmode("[timerfd]", &timerfd_fops, ctx, O_RDWR | (flags & TFD_SHARED_FCNTL_FLAGS),
					FM_NOWAIT);
	if (IS_ERR(file)) {
		put_unused_fd((unsigned int)ufd);
		kfree(ctx);
		return PTR_ERR(file);
	}
	fd_install((unsigned int)ufd, file);
	return ufd;
}

static int do_timerfd_settime(int ufd, int flags, const struct itimerspec64 *new_value,
			      struct itimerspec64 *old_value)
{
	struct timerfd_ctx *ctx;
	struct file *file;
	int ret;

	if ((flags & ~TFD_SETTIME_FLAGS) || !timespec64_valid(&new_value->it_value) ||
	    !timespec64_valid(&new_value->it_interval))
		return -EINVAL;
	file = timerfd_fget(ufd);
	if (IS_ERR(file))
		return (int)PTR_ERR(file);
	ctx = (struct timerfd_ctx *)file->private_data;
	if (isalarm(ctx) && !capable(CAP_WAKE_ALARM)) {
		fput(file);
		return -EPERM;
	}

	timerfd_setup_cancel(ctx, flags);

	/* A callback running right now must finish before the timer can be
	 * set up again. */
	for (;;) {
		spin_lock_irq(&ctx->wqh.lock);
		if (isalarm(ctx)) {
			if (alarm_try_to_cancel(&ctx->t.alarm) >= 0)
				break;
		} else {
			if (hrtimer_try_to_cancel(&ctx->t.tmr) >= 0)
				break;
		}
		spin_unlock_irq(&ctx->wqh.lock);
		cpu_relax();
	}

	/* The old value shows the next expiry, not one long past. */
	if (ctx->expired && ctx->tintv)
		timerfd_forward(ctx);
	old_value->it_value = ktime_to_timespec64(timerfd_get_remaining(ctx));
	old_value->it_interval = ktime_to_timespec64(ctx->tintv);

	ret = timerfd_setup(ctx, flags, new_value);
	spin_unlock_irq(&ctx->wqh.lock);
	fput(file);
	return ret;
}

static int do_timerfd_gettime(int ufd, struct itimerspec64 *t)
{
	struct timerfd_ctx *ctx;
	struct file *file = timerfd_fget(ufd);

	if (IS_ERR(file))
		return (int)PTR_ERR(file);
	ctx = (struct timerfd_ctx *)file->private_data;

	spin_lock_irq(&ctx->wqh.lock);
	if (ctx->expired && ctx->tintv) {
		ctx->expired = 0;
		ctx->ticks += timerfd_forward(ctx) - 1;
		timerfd_restart(ctx);
	}
	t->it_value = ktime_to_timespec64(timerfd_get_remaining(ctx));
	t->it_interval = ktime_to_timespec64(ctx->tintv);
	spin_unlock_irq(&ctx->wqh.lock);
	fput(file);
	return 0;
}

SYSCALL_DEFINE2(timerfd_create, int, clockid, int, flags) { return do_timerfd_create(clockid, flags); }

/* settime and gettime in the 64-bit-time layout or, for the 32-bit
 * table's time32 forms, with 32-bit seconds. */
static int get_user_itimerspec(struct itimerspec64 *v, const void __user *u, bool time32)
{
	if (time32)
		return get_old_itimerspec32(v, (const struct old_itimerspec32 __user *)u);
	return get_itimerspec64(v, (const struct __kernel_itimerspec __user *)u);
}

static int put_user_itimerspec(const struct itimerspec64 *v, void __user *u, bool time32)
{
	if (time32)
		return put_old_itimerspec32(v, (struct old_itimerspec32 __user *)u);
	return put_itimerspec64(v, (struct __kernel_itimerspec __user *)u);
}

static long timerfd_settime_common(int ufd, int flags, const void __user *utmr, void __user *otmr, bool time32)
{
	struct itimerspec64 new_value, old_value;
	int ret;

	if (get_user_itimerspec(&new_value, utmr, time32))
		return -EFAULT;
	ret = do_timerfd_settime(ufd, flags, &new_value, &old_value);
	if (ret)
		return ret;
	if (otmr && put_user_itimerspec(&old_value, otmr, time32))
		return -EFAULT;
	return ret;
}

static long timerfd_gettime_common(int ufd, void __user *otmr, bool time32)
{
	struct itimerspec64 kotmr;
	int ret = do_timerfd_gettime(ufd, &kotmr);

	if (ret)
		return ret;
	return put_user_itimerspec(&kotmr, otmr, time32) ? -EFAULT : 0;
}

SYSCALL_DEFINE4(timerfd_settime, int, ufd, int, flags, const struct __kernel_itimerspec __user *, utmr,
		struct __kernel_itimerspec __user *, otmr)
{
	return timerfd_settime_common(ufd, flags, utmr, otmr, false);
}

SYSCALL_DEFINE2(timerfd_gettime, int, ufd, struct __kernel_itimerspec __user *, otmr)
{
	return timerfd_gettime_common(ufd, otmr, false);
}

static long timerfd_settime32(int ufd, int flags, const void __user *utmr, void __user *otmr)
{
	return timerfd_settime_common(ufd, flags, utmr, otmr, true);
}

static long timerfd_gettime32(int ufd, void __user *otmr) { return timerfd_gettime_common(ufd, otmr, true); }

SYSCALL_WRAP_IA32(4, timerfd_settime32, timerfd_settime32, int, int, const void __user *, void __user *)
SYSCALL_WRAP_IA32(2, timerfd_gettime32, timerfd_gettime32, int, void __user *)
