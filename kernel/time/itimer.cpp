// The per-process interval timers and alarm: ITIMER_REAL counts monotonic
// time on the high-resolution timer in the process record and sends
// SIGALRM; ITIMER_VIRTUAL and ITIMER_PROF count the process's user and
// user + system CPU time in the CPU-timer state and send SIGVTALRM and
// SIGPROF from the CPU-timer expiry pass.
//
// All three are set and read under the process's siglock with interrupts
// off. The ITIMER_REAL callback runs in hard-interrupt context without
// that lock, so a setter that finds it running drops the lock and retries.
#include <korvu/compiler.h>
#include <korvu/errno.h>
#include <korvu/hrtimer.h>
#include <korvu/ktime.h>
#include <korvu/posix-timers.h>
#include <korvu/printk.h>
#include <korvu/sched.h>
#include <korvu/sched/signal.h>
#include <korvu/signal.h>
#include <korvu/string.h>
#include <korvu/syscalls.h>
#include <korvu/time.h>
#include <korvu/uaccess.h>
#include <arch/ptrace.h>
#include <trace/events/timer.h>

#include "itimer.h"

/* The granularity of the sampled CPU times: one tick. */
static constexpr u64 ITIMER_TICK_NSEC = NSEC_PER_SEC / HZ;

/* CPU-time values are u64; the records hold signed nanoseconds. */
static struct timespec64 cpu_ns_to_timespec64(u64 ns)
{
	return ns_to_timespec64(ns > (u64)KTIME_MAX ? KTIME_MAX : (s64)ns);
}

static void trace_itimer_setting(int which, const struct itimerspec64 *value, u64 expires)
{
	trace_itimer_state(which, expires, (long)value->it_value.tv_sec, value->it_value.tv_nsec,
			   (long)value->it_interval.tv_sec, value->it_interval.tv_nsec);
}

/* ITIMER_REAL's time left: a moment while it is armed but due, nothing
 * once it has expired. */
static struct timespec64 itimer_get_remtime(struct hrtimer *timer)
{
	ktime_t rem = __hrtimer_get_remaining(timer, true);

	if (hrtimer_active(timer)) {
		if (rem <= 0)
			rem = NSEC_PER_USEC;
	} else {
		rem = 0;
	}
	return ktime_to_timespec64(rem);
}

static void get_cpu_itimer(struct task_struct *tsk, unsigned int clock_id, struct itimerspec64 *const value)
{
	struct cpu_itimer *it = &tsk->signal->it[clock_id];
	u64 val, interval;

	spin_lock_irq(&tsk->sighand->siglock);
	val = it->expires;
	interval = it->incr;
	if (val) {
		u64 samples[CPUCLOCK_MAX];
		u64 t;

		thread_group_sample_cputime(tsk, samples);
		t = samples[clock_id];
		/* Past due: it fires at the next tick. */
		val = val < t ? ITIMER_TICK_NSEC : val - t;
	}
	spin_unlock_irq(&tsk->sighand->siglock);

	value->it_value = cpu_ns_to_timespec64(val);
	value->it_interval = cpu_ns_to_timespec64(interval);
}

extern "C" int do_getitimer(int which, struct itimerspec64 *value)
{
	struct task_struct *tsk = current;

	switch (which) {
	case ITIMER_REAL:
		spin_lock_irq(&tsk->sighand->siglock);
		value->it_value = itimer_get_remtime(&tsk->signal->real_timer);
		value->it_interval = ktime_to_timespec64(tsk->signal->it_real_incr);
		spin_unlock_irq(&tsk->sighand->siglock);
		break;
	case ITIMER_VIRTUAL:
		get_cpu_itimer(tsk, CPUCLOCK_VIRT, value);
		break;
	case ITIMER_PROF:
		get_cpu_itimer(tsk, CPUCLOCK_PROF, value);
		break;
	default:
		return -EINVAL;
	}
	return 0;
}

/* --- User records --- */

static bool timeval_ok(long sec, long usec) { return sec >= 0 && usec >= 0 && usec < USEC_PER_SEC; }

/* The native and the 32-bit records differ only in their field widths. */
template <typename Rec> static int itimerval_in(struct itimerspec64 *o, const Rec __user *i)
{
	Rec v;

	if (copy_from_user(&v, i, sizeof(v)))
		return -EFAULT;
	if (!timeval_ok(v.it_value.tv_sec, v.it_value.tv_usec) ||
	    !timeval_ok(v.it_interval.tv_sec, v.it_interval.tv_usec))
		return -EINVAL;
	o->it_interval.tv_sec = v.it_interval.tv_sec;
	o->it_interval.tv_nsec = v.it_interval.tv_usec * NSEC_PER_USEC;
	o->it_value.tv_sec = v.it_value.tv_sec;
	o->it_value.tv_nsec = v.it_value.tv_usec * NSEC_PER_USEC;
	return 0;
}

template <typename Rec> static int itimerval_out(Rec __user *o, const struct itimerspec64 *i)
{
	using Sec = decltype(o->it_value.tv_sec);
	using Usec = decltype(o->it_value.tv_usec);
	Rec v;

	v.it_interval.tv_sec = (Sec)i->it_interval.tv_sec;
	v.it_interval.tv_usec = (Usec)(i->it_interval.tv_nsec / NSEC_PER_USEC);
	v.it_value.tv_sec = (Sec)i->it_value.tv_sec;
	v.it_value.tv_usec = (Usec)(i->it_value.tv_nsec / NSEC_PER_USEC);
	return copy_to_user(o, &v, sizeof(v)) ? -EFAULT : 0;
}

extern "C" {

int get_itimerval(struct itimerspec64 *o, const struct __kernel_old_itimerval __user *i)
{
	return itimerval_in(o, i);
}

int put_itimerval(struct __kernel_old_itimerval __user *o, const struct itimerspec64 *i)
{
	return itimerval_out(o, i);
}

int get_old_itimerval32(struct itimerspec64 *o, const struct old_itimerval32 __user *i)
{
	return itimerval_in(o, i);
}

int put_old_itimerval32(struct old_itimerval32 __user *o, const struct itimerspec64 *i)
{
	return itimerval_out(o, i);
}

} // extern "C"

/* --- Expiry and setting --- */

extern "C" enum hrtimer_restart it_real_fn(struct hrtimer *timer)
{
	struct signal_struct *sig = container_of(timer, struct signal_struct, real_timer);
	struct pid *leader_pid = sig->pids[PIDTYPE_TGID];

	trace_itimer_expire(ITIMER_REAL, pid_nr(leader_pid), 0);
	/* A periodic timer is re-armed when the signal is taken. */
	kill_pid_info(SIGALRM, SINFO_PRIV, leader_pid);
	return HRTIMER_NORESTART;
}

static void set_cpu_itimer(struct task_struct *tsk, unsigned int clock_id, const struct itimerspec64 *const value,
			   struct itimerspec64 *const ovalue)
{
	struct cpu_itimer *it = &tsk->signal->it[clock_id];
	u64 oval, nval, ointerval, ninterval;

	nval = (u64)timespec64_to_ns(&value->it_value);
	ninterval = (u64)timespec64_to_ns(&value->it_interval);

	spin_lock_irq(&tsk->sighand->siglock);
	oval = it->expires;
	ointerval = it->incr;
	if (oval || nval) {
		/* One tick more, so that it never fires before the time asked
		 * for has been used: the times are sampled per tick. */
		if (nval)
			nval += ITIMER_TICK_NSEC;
		set_process_cpu_timer(tsk, clock_id, &nval, &oval);
	}
	it->expires = nval;
	it->incr = ninterval;
	trace_itimer_setting(clock_id == CPUCLOCK_VIRT ? ITIMER_VIRTUAL : ITIMER_PROF, value, nval);
	spin_unlock_irq(&tsk->sighand->siglock);

	if (ovalue) {
		ovalue->it_value = cpu_ns_to_timespec64(oval);
		ovalue->it_interval = cpu_ns_to_timespec64(ointerval);
	}
}

extern "C" int do_setitimer(int which, struct itimerspec64 *value, struct itimerspec64 *ovalue)
{
	struct task_struct *tsk = current;
	struct hrtimer *timer;
	ktime_t expires;

	switch (which) {
	case ITIMER_REAL:
		for (;;) {
			spin_lock_irq(&tsk->sighand->siglock);
			timer = &tsk->signal->real_timer;
			if (ovalue) {
				ovalue->it_value = itimer_get_remtime(timer);
				ovalue->it_interval = ktime_to_timespec64(tsk->signal->it_real_incr);
			}
			/* The callback may be waiting for this lock to signal. */
			if (hrtimer_try_to_cancel(timer) >= 0)
				break;
			spin_unlock_irq(&tsk->sighand->siglock);
			cpu_relax();
		}
		expires = timespec64_to_ktime(value->it_value);
		if (expires) {
			tsk->signal->it_real_incr = timespec64_to_ktime(value->it_interval);
			hrtimer_start(timer, expires, HRTIMER_MODE_REL);
		} else {
			tsk->signal->it_real_incr = 0;
		}
		trace_itimer_setting(ITIMER_REAL, value, 0);
		spin_unlock_irq(&tsk->sighand->siglock);
		break;
	case ITIMER_VIRTUAL:
		set_cpu_itimer(tsk, CPUCLOCK_VIRT, value, ovalue);
		break;
	case ITIMER_PROF:
		set_cpu_itimer(tsk, CPUCLOCK_PROF, value, ovalue);
		break;
	default:
		return -EINVAL;
	}
	return 0;
}

extern "C" void clear_itimer(void)
{
	struct itimerspec64 v = {};

	for (int which = ITIMER_REAL; which <= ITIMER_PROF; which++)
		do_setitimer(which, &v, nullptr);
}

/* --- System calls --- */

template <typename Rec> static long getitimer_rec(int which, Rec __user *value)
{
	struct itimerspec64 get_buffer;
	int error = do_getitimer(which, &get_buffer);

	if (!error && itimerval_out(value, &get_buffer))
		error = -EFAULT;
	return error;
}

/* A NULL new value disarms, as it always did, with a warning once per
 * boot: the native entries share one warning, the 32-bit one has its own. */
static bool setitimer_null_warned[2];

template <typename Rec> static long setitimer_rec(int which, Rec __user *value, Rec __user *ovalue, bool compat)
{
	struct itimerspec64 set_buffer, get_buffer;
	int error;

	if (value) {
		error = itimerval_in(&set_buffer, value);
		if (error)
			return error;
	} else {
		memset(&set_buffer, 0, sizeof(set_buffer));
		if (!xchg(&setitimer_null_warned[compat], true))
			pr_warn("%s calls setitimer() with new_value NULL pointer. Misfeature support will be removed\n",
				current->comm);
	}
	error = do_setitimer(which, &set_buffer, ovalue ? &get_buffer : nullptr);
	if (error || !ovalue)
		return error;
	/* The new setting stays in force even if the old one cannot be
	 * reported. */
	return itimerval_out(ovalue, &get_buffer);
}

static unsigned int alarm_setitimer(unsigned int seconds)
{
	struct itimerspec64 it_new = {}, it_old;

	it_new.it_value.tv_sec = seconds;
	do_setitimer(ITIMER_REAL, &it_new, &it_old);
	return alarm_seconds_left(&it_old.it_value);
}

SYSCALL_DEFINE2(getitimer, int, which, struct __kernel_old_itimerval __user *, value)
{
	return getitimer_rec(which, value);
}

SYSCALL_DEFINE3(setitimer, int, which, struct __kernel_old_itimerval __user *, value,
		struct __kernel_old_itimerval __user *, ovalue)
{
	return setitimer_rec(which, value, ovalue, false);
}

SYSCALL_DEFINE1(alarm, unsigned int, seconds) { return alarm_setitimer(seconds); }

/* The compatibility entries take their arguments from bx, cx and dx. */
#define ARG32(regs, n) ((unsigned long)(u32)(regs)->n)

extern "C" {

long __ia32_compat_sys_getitimer(const struct pt_regs *regs)
{
	return getitimer_rec((int)regs->bx, (struct old_itimerval32 __user *)ARG32(regs, cx));
}

long __ia32_compat_sys_setitimer(const struct pt_regs *regs)
{
	return setitimer_rec((int)regs->bx, (struct old_itimerval32 __user *)ARG32(regs, cx),
			     (struct old_itimerval32 __user *)ARG32(regs, dx), true);
}

} // extern "C"
