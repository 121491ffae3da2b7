// Signal files: reading pending signals from a descriptor instead of
// taking them through handlers. A read takes signals of the reading
// thread and of its process that are in the file's set, each as a
// 128-byte record; the file is pollable, so signals can be waited for
// together with other events.
//
// The file is not bound to a task: every read and poll acts on the
// calling thread. Readers and pollers wait on the caller's signal-hand
// record (signalfd_wqh), which signal sending wakes; the pending sets are
// read under its siglock.
#include <korvu/anon_inodes.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/file.h>
#include <korvu/fs.h>
#include <korvu/poll.h>
#include <korvu/proc_fs.h>
#include <korvu/sched.h>
#include <korvu/sched/signal.h>
#include <korvu/seq_file.h>
#include <korvu/signal.h>
#include <korvu/signalfd.h>
#include <korvu/slab.h>
#include <korvu/syscalls.h>
#include <korvu/uaccess.h>
#include <korvu/uio.h>
#include <korvu/wait.h>
#include <uapi/korvu/signalfd.h>

static_assert(sizeof(struct signalfd_siginfo) == 128);
static_assert(offsetof(struct signalfd_siginfo, ssi_addr) == 72);
static_assert(offsetof(struct signalfd_siginfo, ssi_syscall) == 84);
static_assert(offsetof(struct signalfd_siginfo, ssi_arch) == 96);

struct signalfd_ctx {
	/* The complement of the wanted signals: a signal is read through
	 * the file when its bit is clear. */
	sigset_t sigmask;
};

static int signalfd_release(struct inode *inode, struct file *file)
{
	kfree(file->private_data);
	return 0;
}

static __poll_t signalfd_poll(struct file *file, poll_table *wait)
{
	struct signalfd_ctx *ctx = (struct signalfd_ctx *)file->private_data;
	__poll_t events = 0;

	poll_wait(file, &current->sighand->signalfd_wqh, wait);
	/* Pairs with the sender's queueing before its wake-up. */
	smp_mb();

	spin_lock_irq(&current->sighand->siglock);
	if (next_signal(&current->pending, &ctx->sigmask) ||
	    next_signal(&current->signal->shared_pending, &ctx->sigmask))
		events |= POLLIN;
	spin_unlock_irq(&current->sighand->siglock);
	return events;
}

/* Encodes one taken signal; 128 bytes copied, or -EFAULT. */
static int signalfd_copyinfo(struct iov_iter *to, const kernel_siginfo_t *kinfo)
{
	struct signalfd_siginfo n;

	memset(&n, 0, sizeof(n));
	n.ssi_signo = (u32)kinfo->si_signo;
	n.ssi_errno = kinfo->si_errno;
	n.ssi_code = kinfo->si_code;
	switch (siginfo_layout((unsigned int)kinfo->si_signo, kinfo->si_code)) {
	case SIL_KILL:
		n.ssi_pid = (u32)kinfo->si_pid;
		n.ssi_uid = kinfo->si_uid;
		break;
	case SIL_TIMER:
		n.ssi_tid = (u32)kinfo->si_tid;
		n.ssi_overrun = (u32)kinfo->si_overrun;
		n.ssi_ptr = (u64)(unsigned long)kinfo->si_ptr;
		n.ssi_int = kinfo->si_int;
		break;
	case SIL_POLL:
		n.ssi_band = (u32)kinfo->si_band;
		n.ssi_fd = kinfo->si_fd;
		break;
	case SIL_FAULT_BNDERR:
	case SIL_FAULT_PKUERR:
	case SIL_FAULT_PERF_EVENT:
	case SIL_FAULT:
		n.ssi_addr = (u64)(unsigned long)kinfo->si_addr;
		break;
	case SIL_FAULT_TRAPNO:
		n.ssi_addr = (u64)(unsigned long)kinfo->si_addr;
		n.ssi_trapno = (u32)kinfo->si_trapno;
		break;
	case SIL_FAULT_MCEERR:
		n.ssi_addr = (u64)(unsigned long)kinfo->si_addr;
		n.ssi_addr_lsb = (u16)kinfo->si_addr_lsb;
		break;
	case SIL_CHLD:
		n.ssi_pid = (u32)kinfo->si_pid;
		n.ssi_uid = kinfo->si_uid;
		n.ssi_status = kinfo->si_status;
		n.ssi_utime = (u64)kinfo->si_utime;
		n.ssi_stime = (u64)kinfo->si_stime;
		break;
	case SIL_RT:
		n.ssi_pid = (u32)kinfo->si_pid;
		n.ssi_uid = kinfo->si_uid;
		n.ssi_ptr = (u64)(unsigned long)kinfo->si_ptr;
		n.ssi_int = kinfo->si_int;
		break;
	case SIL_SYS:
		n.ssi_call_addr = (u64)(unsigned long)kinfo->si_call_addr;
		n.ssi_syscall = kinfo->si_syscall;
		n.ssi_arch = kinfo->si_arch;
		break;
	}
	if (copy_to_iter(&n, sizeof(n), to) != sizeof(n))
		return -EFAULT;
	return sizeof(n);
}

/* Takes the next wanted signal of the calling thread: its number, 0 when
 * none and nonblock, or a negative error. */
static int signalfd_dequeue(struct signalfd_ctx *ctx, kernel_siginfo_t *info, bool nonblock)
{
	struct sighand_struct *sighand = current->sighand;
	enum pid_type type;
	int ret;
	DECLARE_WAITQUEUE(wait, current);

	spin_lock_irq(&sighand->siglock);
	ret = dequeue_signal(&ctx->sigmask, info, &type);
	switch (ret) {
	case 0:
		if (!nonblock)
			break;
		ret = -EAGAIN;
		/* fall through */
	default:
		spin_unlock_irq(&sighand->siglock);
		return ret;
	}

	add_wait_queue(&sighand->signalfd_wqh, &wait);
	for (;;) {
		set_current_state(TASK_INTERRUPTIBLE);
		ret = dequeue_signal(&ctx->sigmask, info, &type);
		if (ret != 0)
			break;
		/* Any signal the thread does not block ends the wait. */
		if (signal_pending(current)) {
			ret = -ERESTARTSYS;
			break;
		}
		spin_unlock_irq(&sighand->siglock);
		schedule();
		spin_lock_irq(&sighand->siglock);
	}
	spin_unlock_irq(&sighand->siglock);
	remove_wait_queue(&sighand->signalfd_wqh, &wait);
	__set_current_state(TASK_RUNNING);
	return ret;
}

static ssize_t signalfd_read_iter(struct kiocb *iocb, struct iov_iter *to)
{
	struct file *file = iocb->ki_filp;
	struct signalfd_ctx *ctx = (struct signalfd_ctx *)file->private_data;
	size_t count = iov_iter_count(to) / sizeof(struct signalfd_siginfo);
	bool nonblock = (file->f_flags & O_NONBLOCK) || (iocb->ki_flags & KI_F_NOWAIT);
	ssize_t ret, total = 0;
	kernel_siginfo_t info;

	if (!count)
		return -EINVAL;
	do {
		ret = signalfd_dequeue(ctx, &info, nonblock);
		if (unlikely(ret <= 0))
			break;
		ret = signalfd_copyinfo(to, &info);
		if (ret < 0)
			break;
		total += ret;
		/* Only the first record is waited for. */
		nonblock = true;
	} while (--count);
	return total ? total : ret;
}

static void signalfd_show_fdinfo(struct seq_file *m, struct file *f)
{
	struct signalfd_ctx *ctx = (struct signalfd_ctx *)f->private_data;
	sigset_t sigmask = ctx->sigmask;

	signotset(&sigmask);
	render_sigset_t(m, "sigmask:\t", &sigmask);
}

static const struct file_operations signalfd_fops = {
	.llseek = noop_llseek,
	.read_iter = signalfd_read_iter,
	.poll = signalfd_poll,
	.release = signalfd_release,
	.show_fdinfo = signalfd_show_fdinfo,
};

extern "C" {

void signalfd_cleanup(struct sighand_struct *sighand)
{
	wake_up_pollfree(&sighand->signalfd_wqh);
}

int do_signalfd4(int ufd, sigset_t *mask, int flags)
{
	struct signalfd_ctx *ctx;

	static_assert(SFD_CLOEXEC == O_CLOEXEC && SFD_NONBLOCK == O_NONBLOCK);
	if (flags & ~(SFD_CLOEXEC | SFD_NONBLOCK))
		return -EINVAL;

	/* The kill and stop signals are never read through a file. */
	sigdelsetmask(mask, sigmask(SIGKILL) | sigmask(SIGSTOP));
	signotset(mask);

	if (ufd == -1) {
		struct file *file;

		ctx = (struct signalfd_ctx *)kmalloc(sizeof(*ctx), GFP_KERNEL);
		if (!ctx)
			return -ENOMEM;
		ctx->sigmask = *mask;
		ufd = get_unused_fd_flags((unsigned int)(flags & O_CLOEXEC));
		if (ufd < 0) {
			kfree(ctx);
			return ufd;
		}
		file = anon_inode_getfile_fmode("[signalfd]", &signalfd_fops, ctx, O_RDWR | (flags & O_NONBLOCK),
						FM_NOWAIT);
		if (IS_ERR(file)) {
			put_unused_fd((unsigned int)ufd);
			kfree(ctx);
			return (int)PTR_ERR(file);
		}
		fd_install((unsigned int)ufd, file);
		return ufd;
	}

	struct fd f = fdget((unsigned int)ufd);
	if (fd_empty(f))
		return -EBADF;
	if (fd_file(f)->f_op != &signalfd_fops) {
		fdput(f);
		return -EINVAL;
	}
	ctx = (struct signalfd_ctx *)fd_file(f)->private_data;
	spin_lock_irq(&current->sighand->siglock);
	ctx->sigmask = *mask;
	spin_unlock_irq(&current->sighand->siglock);
	/* Readers and pollers re-test with the new set. */
	wake_up(&current->sighand->signalfd_wqh);
	fdput(f);
	return ufd;
}

} // extern "C"

static long do_signalfd_call(int ufd, const sigset_t __user *user_mask, size_t sizemask, int flags)
{
	sigset_t mask;

	if (sizemask != sizeof(sigset_t))
		return -EINVAL;
	if (copy_from_user(&mask, user_mask, sizeof(mask)))
		return -EFAULT;
	return do_signalfd4(ufd, &mask, flags);
}

SYSCALL_DEFINE4(signalfd4, int, ufd, const sigset_t __user *, user_mask, size_t, sizemask, int, flags)
{
	return do_signalfd_call(ufd, user_mask, sizemask, flags);
}

SYSCALL_DEFINE3(signalfd, int, ufd, const sigset_t __user *, user_mask, size_t, sizemask)
{
	return do_signalfd_call(ufd, user_mask, sizemask, 0);
}

/* A 32-bit program's signal set has the same eight bytes. */
extern "C" long __ia32_compat_sys_signalfd(const struct pt_regs *regs) { return __ia32_sys_signalfd(regs); }
extern "C" long __ia32_compat_sys_signalfd4(const struct pt_regs *regs) { return __ia32_sys_signalfd4(regs); }
