// The futex system calls: the multiplexed legacy call with its commands,
// flags and time-out rules, the four futex2 calls, and the robust-list
// registration. Everything below only decodes and checks arguments; the
// work is done by the wait/wake, requeue and PI code.
#include <korvu/compat.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/futex.h>
#include <korvu/kernel.h>
#include <korvu/pid.h>
#include <korvu/ptrace.h>
#include <korvu/rcupdate.h>
#include <korvu/rwsem.h>
#include <korvu/sched.h>
#include <korvu/sched/signal.h>
#include <korvu/slab.h>
#include <korvu/syscalls.h>
#include <korvu/time.h>
#include <korvu/time64.h>
#include <korvu/time_namespace.h>
#include <korvu/timekeeping.h>
#include <korvu/uaccess.h>

#include "futex.h"

/* The commands, inline in both callers: the system call's path to a
 * wake is then a tail call. */
static __always_inline long futex_command(u32 __user *uaddr, int op, u32 val, ktime_t *timeout, u32 __user *uaddr2,
					  u32 val2, u32 val3)
{
	unsigned int flags = futex_to_flags((unsigned int)op);
	int cmd = op & FUTEX_CMD_MASK;

	/* The real-time clock only where a time-out is absolute. */
	if (flags & FLAGS_CLOCKRT) {
		if (cmd != FUTEX_WAIT_BITSET && cmd != FUTEX_WAIT_REQUEUE_PI && cmd != FUTEX_LOCK_PI2)
			return -ENOSYS;
	}

	switch (cmd) {
	case FUTEX_WAIT:
		val3 = FUTEX_BITSET_MATCH_ANY;
		[[fallthrough]];
	case FUTEX_WAIT_BITSET:
		return futex_wait(uaddr, flags, val, timeout, val3);
	case FUTEX_WAKE:
		val3 = FUTEX_BITSET_MATCH_ANY;
		[[fallthrough]];
	case FUTEX_WAKE_BITSET:
		return futex_wake(uaddr, flags, (int)val, val3);
	case FUTEX_REQUEUE:
		return futex_requeue(uaddr, flags, uaddr2, flags, (int)val, (int)val2, nullptr, 0);
	case FUTEX_CMP_REQUEUE:
		return futex_requeue(uaddr, flags, uaddr2, flags, (int)val, (int)val2, &val3, 0);
	case FUTEX_WAKE_OP:
		return futex_wake_op(uaddr, flags, uaddr2, (int)val, (int)val2, (int)val3);
	case FUTEX_LOCK_PI:
		flags |= FLAGS_CLOCKRT;
		[[fallthrough]];
	case FUTEX_LOCK_PI2:
		return futex_lock_pi(uaddr, flags, timeout, 0);
	case FUTEX_UNLOCK_PI:
		return futex_unlock_pi(uaddr, flags);
	case FUTEX_TRYLOCK_PI:
		return futex_lock_pi(uaddr, flags, nullptr, 1);
	case FUTEX_WAIT_REQUEUE_PI:
		val3 = FUTEX_BITSET_MATCH_ANY;
		return futex_wait_requeue_pi(uaddr, flags, val, timeout, val3, uaddr2);
	case FUTEX_CMP_REQUEUE_PI:
		return futex_requeue(uaddr, flags, uaddr2, flags, (int)val, (int)val2, &val3, 1);
	}
	return -ENOSYS;
}

extern "C" {

long do_futex(u32 __user *uaddr, int op, u32 val, ktime_t *timeout, u32 __user *uaddr2, u32 val2, u32 val3)
{
	return futex_command(uaddr, op, val, timeout, uaddr2, val2, val3);
}

} // extern "C"

static bool futex_cmd_has_timeout(int cmd)
{
	switch (cmd) {
	case FUTEX_WAIT:
	case FUTEX_LOCK_PI:
	case FUTEX_LOCK_PI2:
	case FUTEX_WAIT_BITSET:
	case FUTEX_WAIT_REQUEUE_PI:
		return true;
	}
	return false;
}

/* A time record as the command takes it: FUTEX_WAIT's is relative to the
 * monotonic clock, FUTEX_LOCK_PI's an absolute real-time, the others
 * absolute on the clock their flag chooses. */
static int futex_init_timeout(int cmd, int op, struct timespec64 *ts, ktime_t *t)
{
	if (!timespec64_valid(ts))
		return -EINVAL;
	*t = timespec64_to_ktime(*ts);
	if (cmd == FUTEX_WAIT)
		*t = ktime_add_safe(ktime_get(), *t);
	else if (cmd != FUTEX_LOCK_PI && !(op & FUTEX_CLOCK_REALTIME))
		*t = timens_ktime_to_host(CLOCK_MONOTONIC, *t);
	return 0;
}

/* A command that waits with a time-out: read and converted first. */
static noinline long sys_futex_timed(u32 __user *uaddr, int op, u32 val,
						       const struct __kernel_timespec __user *utime, u32 __user *uaddr2,
						       u32 val3)
{
	struct timespec64 ts;
	ktime_t t;
	int ret;

	if (get_timespec64(&ts, utime))
		return -EFAULT;
	ret = futex_init_timeout(op & FUTEX_CMD_MASK, op, &ts, &t);
	if (ret)
		return ret;
	return do_futex(uaddr, op, val, &t, uaddr2, 0, val3);
}

static long sys_futex(u32 __user *uaddr, int op, u32 val, const struct __kernel_timespec __user *utime,
		      u32 __user *uaddr2, u32 val3)
{
	if (utime && futex_cmd_has_timeout(op & FUTEX_CMD_MASK))
		return sys_futex_timed(uaddr, op, val, utime, uaddr2, val3);
	/* Without a time-out the fourth argument is the second count. */
	return futex_command(uaddr, op, val, nullptr, uaddr2, (u32)(unsigned long)utime, val3);
}

/* The checks every futex2 call makes on its flags: size and private
 * only, 32-bit words only. */
static int futex2_flags(unsigned int flags2, unsigned int *flags)
{
	if (flags2 & ~FUTEX2_VALID_MASK)
		return -EINVAL;
	*flags = futex2_to_flags(flags2);
	if (!futex_flags_valid(*flags))
		return -EINVAL;
	return 0;
}

/* futex2's time-out: absolute on the real-time (0) or monotonic (1)
 * clock, no slack. */
static int futex2_setup_timeout(struct __kernel_timespec __user *timeout, clockid_t clockid,
				struct hrtimer_sleeper *to)
{
	unsigned int flag_clkid = 0;
	struct timespec64 ts;
	ktime_t t;

	if (clockid == CLOCK_REALTIME)
		flag_clkid = FLAGS_CLOCKRT;
	else if (clockid != CLOCK_MONOTONIC)
		return -EINVAL;
	if (get_timespec64(&ts, timeout))
		return -EFAULT;
	if (!timespec64_valid(&ts))
		return -EINVAL;
	t = timespec64_to_ktime(ts);
	if (clockid == CLOCK_MONOTONIC)
		t = timens_ktime_to_host(CLOCK_MONOTONIC, t);
	futex_setup_timer(&t, to, (int)flag_clkid, 0);
	return 0;
}

static long sys_futex_waitv(struct futex_waitv __user *waiters, unsigned int nr_futexes, unsigned int flags,
			    struct __kernel_timespec __user *timeout, clockid_t clockid)
{
	struct hrtimer_sleeper to;
	struct futex_vector *futexv;
	int ret;

	if (flags)
		return -EINVAL;
	if (!nr_futexes || nr_futexes > FUTEX_WAITV_MAX || !waiters)
		return -EINVAL;
	if (timeout) {
		ret = futex2_setup_timeout(timeout, clockid, &to);
		if (ret)
			return ret;
	}

	futexv = (struct futex_vector *)kcalloc(nr_futexes, sizeof(*futexv), GFP_KERNEL);
	ret = -ENOMEM;
	if (!futexv)
		goto destroy_timer;
	ret = futex_parse_waitv(futexv, waiters, nr_futexes, futex_wake_mark, nullptr);
	if (!ret)
		ret = futex_wait_multiple(futexv, nr_futexes, timeout ? &to : nullptr);
	kfree(futexv);

destroy_timer:
	if (timeout)
		hrtimer_cancel(&to.timer);
	return ret;
}

static long sys_futex_wake(void __user *uaddr, unsigned long mask, int nr, unsigned int flags2)
{
	unsigned int flags;

	if (futex2_flags(flags2, &flags))
		return -EINVAL;
	if (!futex_validate_input(flags, mask))
		return -EINVAL;
	return futex_wake((u32 __user *)uaddr, FLAGS_STRICT | flags, nr, (u32)mask);
}

static long sys_futex_wait(void __user *uaddr, unsigned long val, unsigned long mask, unsigned int flags2,
			   struct __kernel_timespec __user *timeout, clockid_t clockid)
{
	struct hrtimer_sleeper to;
	unsigned int flags;
	int ret;

	if (futex2_flags(flags2, &flags))
		return -EINVAL;
	if (!futex_validate_input(flags, val) || !futex_validate_input(flags, mask))
		return -EINVAL;
	if (timeout) {
		ret = futex2_setup_timeout(timeout, clockid, &to);
		if (ret)
			return ret;
	}
	ret = __futex_wait((u32 __user *)uaddr, flags, (u32)val, timeout ? &to : nullptr, (u32)mask);
	if (timeout)
		hrtimer_cancel(&to.timer);
	return ret;
}

static long sys_futex_requeue(struct futex_waitv __user *waiters, unsigned int flags, int nr_wake,
			      int nr_requeue)
{
	struct futex_vector futexes[2];
	u32 cmpval;
	int ret;

	if (flags)
		return -EINVAL;
	if (!waiters)
		return -EINVAL;
	ret = futex_parse_waitv(futexes, waiters, 2, futex_wake_mark, nullptr);
	if (ret)
		return ret;
	cmpval = (u32)futexes[0].w.val;
	/* Both words of one kind. */
	if (futexes[0].w.flags != futexes[1].w.flags)
		return -EINVAL;
	return futex_requeue(futex_uaddr(futexes[0].w.uaddr), futexes[0].w.flags, futex_uaddr(futexes[1].w.uaddr),
			     futexes[1].w.flags, nr_wake, nr_requeue, &cmpval, 0);
}

/* --- Robust lists --- */

static long sys_set_robust_list(struct robust_list_head __user *head, size_t len)
{
	/* Stored unread: the walk at exit reads it. */
	if (unlikely(len != sizeof(*head)))
		return -EINVAL;
	current->robust_list = head;
	return 0;
}

/* The registered head of pid (0: the caller), if the caller may read the
 * task's memory. */
static void __user *futex_get_robust_list_common(int pid, bool compat)
{
	struct task_struct *p;
	void __user *head;
	int ret;

	p = current;
	if (likely(!pid)) {
		get_task_struct(p);
	} else {
		rcu_read_lock();
		p = find_task_by_vpid(pid);
		if (p)
			get_task_struct(p);
		rcu_read_unlock();
		if (!p)
			return (void __user *)ERR_PTR(-ESRCH);
	}

	/* An exec between the check and the read would hand out another
	 * program's list. */
	ret = down_read_killable(&p->signal->exec_update_lock);
	if (ret)
		goto err_put;
	ret = -EPERM;
	if (!ptrace_may_access(p, PTRACE_MODE_READ_REALCREDS))
		goto err_unlock;
	head = compat ? (void __user *)p->compat_robust_list : (void __user *)p->robust_list;
	up_read(&p->signal->exec_update_lock);
	put_task_struct(p);
	return head;

err_unlock:
	up_read(&p->signal->exec_update_lock);
err_put:
	put_task_struct(p);
	return (void __user *)ERR_PTR(ret);
}

static long sys_get_robust_list(int pid, struct robust_list_head __user * __user *head_ptr,
				size_t __user *len_ptr)
{
	struct robust_list_head __user *head =
		(struct robust_list_head __user *)futex_get_robust_list_common(pid, false);

	if (IS_ERR(head))
		return PTR_ERR(head);
	if (put_user(sizeof(*head), len_ptr))
		return -EFAULT;
	return put_user(head, head_ptr) ? -EFAULT : 0;
}

extern "C" {

/* --- 64-bit entries --- */

long __x64_sys_futex(const struct pt_regs *regs)
{
	return sys_futex((u32 __user *)regs->di, (int)regs->si, (u32)regs->dx,
			 (const struct __kernel_timespec __user *)regs->r10, (u32 __user *)regs->r8, (u32)regs->r9);
}

long __x64_sys_futex_waitv(const struct pt_regs *regs)
{
	return sys_futex_waitv((struct futex_waitv __user *)regs->di, (unsigned int)regs->si,
			       (unsigned int)regs->dx, (struct __kernel_timespec __user *)regs->r10,
			       (clockid_t)regs->r8);
}

long __x64_sys_futex_wake(const struct pt_regs *regs)
{
	return sys_futex_wake((void __user *)regs->di, regs->si, (int)regs->dx, (unsigned int)regs->r10);
}

long __x64_sys_futex_wait(const struct pt_regs *regs)
{
	return sys_futex_wait((void __user *)regs->di, regs->si, regs->dx, (unsigned int)regs->r10,
			      (struct __kernel_timespec __user *)regs->r8, (clockid_t)regs->r9);
}

long __x64_sys_futex_requeue(const struct pt_regs *regs)
{
	return sys_futex_requeue((struct futex_waitv __user *)regs->di, (unsigned int)regs->si, (int)regs->dx,
				 (int)regs->r10);
}

long __x64_sys_set_robust_list(const struct pt_regs *regs)
{
	return sys_set_robust_list((struct robust_list_head __user *)regs->di, (size_t)regs->si);
}

long __x64_sys_get_robust_list(const struct pt_regs *regs)
{
	return sys_get_robust_list((int)regs->di, (struct robust_list_head __user * __user *)regs->si,
				   (size_t __user *)regs->dx);
}

/* --- 32-bit entries: 32-bit records and pointers --- */

long __ia32_sys_futex_time32(const struct pt_regs *regs)
{
	u32 __user *uaddr = (u32 __user *)(unsigned long)(u32)regs->bx;
	int op = (int)regs->cx, cmd = op & FUTEX_CMD_MASK;
	unsigned long utime = (u32)regs->si;
	ktime_t t, *tp = nullptr;
	struct timespec64 ts;

	if (utime && futex_cmd_has_timeout(cmd)) {
		int ret;

		if (get_old_timespec32(&ts, (const void __user *)utime))
			return -EFAULT;
		ret = futex_init_timeout(cmd, op, &ts, &t);
		if (ret)
			return ret;
		tp = &t;
	}
	return do_futex(uaddr, op, (u32)regs->dx, tp, (u32 __user *)(unsigned long)(u32)regs->di, (u32)utime,
			(u32)regs->bp);
}

long __ia32_sys_futex(const struct pt_regs *regs)
{
	return sys_futex((u32 __user *)(unsigned long)(u32)regs->bx, (int)regs->cx, (u32)regs->dx,
			 (const struct __kernel_timespec __user *)(unsigned long)(u32)regs->si,
			 (u32 __user *)(unsigned long)(u32)regs->di, (u32)regs->bp);
}

long __ia32_compat_sys_set_robust_list(const struct pt_regs *regs)
{
	struct compat_robust_list_head __user *head =
		(struct compat_robust_list_head __user *)(unsigned long)(u32)regs->bx;

	if (unlikely((u32)regs->cx != sizeof(*head)))
		return -EINVAL;
	current->compat_robust_list = head;
	return 0;
}

long __ia32_compat_sys_get_robust_list(const struct pt_regs *regs)
{
	compat_uptr_t __user *head_ptr = (compat_uptr_t __user *)(unsigned long)(u32)regs->cx;
	compat_size_t __user *len_ptr = (compat_size_t __user *)(unsigned long)(u32)regs->dx;
	void __user *head = futex_get_robust_list_common((int)regs->bx, true);

	if (IS_ERR(head))
		return PTR_ERR(head);
	if (put_user((compat_size_t)sizeof(struct compat_robust_list_head), len_ptr))
		return -EFAULT;
	return put_user((compat_uptr_t)(unsigned long)head, head_ptr) ? -EFAULT : 0;
}

} // extern "C"

/* 32-bit callers pass the same integers and pointers. */
SYSCALL_IA32_AS_X64(futex_wake)
SYSCALL_IA32_AS_X64(futex_wait)

/* The waiter records hold 64-bit addresses in either mode, and every other
 * argument is cut to 32 bits by the 64-bit entry. */
SYSCALL_IA32_AS_X64(futex_waitv)
SYSCALL_IA32_AS_X64(futex_requeue)
