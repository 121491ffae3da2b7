// The signal system calls: actions, the blocked mask, the pending set,
// waiting for a signal, sending one, and the alternate signal stack.
//
// Actions, masks and the alternate stack change only in the thread itself,
// under its group's siglock (kernel/signal.cpp). Every user record is
// copied in full before anything changes, so a fault leaves the state as
// it was.
#include <arch/ptrace.h>
#include <korvu/compat.h>
#include <korvu/cred.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/file.h>
#include <korvu/hrtimer.h>
#include <korvu/pid_namespace.h>
#include <korvu/pidfs.h>
#include <korvu/proc_fs.h>
#include <korvu/sched.h>
#include <korvu/sched/signal.h>
#include <korvu/sched/task.h>
#include <korvu/signal.h>
#include <korvu/string.h>
#include <korvu/syscalls.h>
#include <korvu/time.h>
#include <korvu/uaccess.h>
#include <korvu/user_namespace.h>
#include <uapi/korvu/pidfd.h>

namespace {

/* The only signal-set size user space may pass. */
constexpr size_t USER_SIGSET_SIZE = sizeof(sigset_t);

// Reads the stack pointer saved when the thread entered the kernel, which is what decides whether
// the thread is on its alternate stack.
unsigned long current_user_sp(void) { return task_pt_regs(current)->sp; }

// Signal n is bit n - 1, so SIGKILL (9) and SIGSTOP (19) give 0x100 | 0x40000 = 0x40100. Masks
// from user space have these bits cleared, and do_sigtimedwait clears them from the set it waits
// for.
constexpr unsigned long KERNEL_ONLY_MASK = (1UL << (SIGKILL - 1)) | (1UL << (SIGSTOP - 1));

} // namespace

extern "C" {

/* --- The alternate signal stack --- */

int do_sigaltstack(const stack_t *ss, stack_t *oss, unsigned long sp, size_t min_ss_size)
{
	struct task_struct *t = current;

	// The old settings are filled in before any check of the new ones, so oss describes the state
	// before this call even when the change is then refused.
	if (oss) {
		// On 64-bit, stack_t has padding after ss_flags. It is cleared because callers copy the
		// whole record to user space, and stale kernel stack bytes would go with it.
		memset(oss, 0, sizeof(*oss));
		oss->ss_sp = (void __user *)t->sas_ss_sp;
		oss->ss_size = t->sas_ss_size;
		// The mode is worked out from sp at this moment, while the SS_FLAG_BITS part comes from
		// what was stored when the stack was set.
		oss->ss_flags = sas_ss_flags(sp) | (t->sas_ss_flags & SS_FLAG_BITS);
	}
	if (!ss)
		return 0;

	unsigned long ss_sp = (unsigned long)ss->ss_sp;
	size_t ss_size = ss->ss_size;
	unsigned int ss_flags = ss->ss_flags;
	// The modifier bits are split off so that the mode can be compared as a plain value. The full
	// ss_flags is what gets stored.
	unsigned int ss_mode = ss_flags & ~SS_FLAG_BITS;
	int ret = 0;

	/* The stack in use cannot change under the handler running on it. */
	if (on_sig_stack(sp))
		return -EPERM;
	// SS_ONSTACK and 0 both ask for the stack to be enabled and take the same path below.
	if (ss_mode != SS_DISABLE && ss_mode != SS_ONSTACK && ss_mode != 0)
		return -EINVAL;
	// Setting the same stack again succeeds without the lock and without a new size check.
	if (t->sas_ss_sp == ss_sp && t->sas_ss_size == ss_size && t->sas_ss_flags == ss_flags)
		return 0;

	spin_lock_irq(&t->sighand->siglock);
	// Disabling ignores the caller's address and size, so neither can cause -ENOMEM. The flags are
	// still stored, with SS_DISABLE in them.
	if (ss_mode == SS_DISABLE) {
		ss_size = 0;
		ss_sp = 0;
	} else if (unlikely(ss_size < min_ss_size) || !sigaltstack_size_valid(ss_size)) {
		ret = -ENOMEM;
	}
	// The three fields change together or not at all. A size that was refused leaves the previous
	// stack in force.
	if (!ret) {
		t->sas_ss_sp = ss_sp;
		t->sas_ss_size = ss_size;
		t->sas_ss_flags = ss_flags;
	}
	spin_unlock_irq(&t->sighand->siglock);
	return ret;
}

// Puts back the stack settings that a signal frame recorded. The check for a stack in use reads
// the saved user registers, so it matters whether the caller has already restored them.
int restore_altstack(const stack_t __user *uss)
{
	stack_t new_stack;

	if (copy_from_user(&new_stack, uss, sizeof(stack_t)))
		return -EFAULT;
	/* A frame a handler changed cannot make sigreturn fail here. */
	(void)do_sigaltstack(&new_stack, nullptr, current_user_sp(), MIN_ALTSTACK_SIZE);
	return 0;
}

// Writes the settings into a signal frame for restore_altstack to read back. The flags go out as
// stored, without the on-stack state that do_sigaltstack reports, so they can be set again
// unchanged.
int __save_altstack(stack_t __user *uss, unsigned long sp)
{
	struct task_struct *t = current;
	int err = put_user((void __user *)t->sas_ss_sp, &uss->ss_sp);

	// Each put_user gives 0 or -EFAULT, so or-ing the results yields -EFAULT if one or more failed
	// and 0 otherwise.
	err |= put_user((int)t->sas_ss_flags, &uss->ss_flags);
	err |= put_user(t->sas_ss_size, &uss->ss_size);
	return err;
}

// Widens the 32-bit record, runs the common code on it and narrows the old settings again. Both
// user pointers may be null.
static int do_compat_sigaltstack(const compat_stack_t __user *uss_ptr, compat_stack_t __user *uoss_ptr)
{
	stack_t uss, uoss;
	int ret;

	if (uss_ptr) {
		compat_stack_t uss32;

		if (copy_from_user(&uss32, uss_ptr, sizeof(compat_stack_t)))
			return -EFAULT;
		uss.ss_sp = (void __user *)(unsigned long)uss32.ss_sp;
		uss.ss_flags = uss32.ss_flags;
		uss.ss_size = uss32.ss_size;
	}
	// The old settings are always collected in uoss, but they reach user space only if the caller
	// gave a place for them.
	ret = do_sigaltstack(uss_ptr ? &uss : nullptr, &uoss, current_user_sp(), MIN_ALTSTACK_SIZE);
	if (ret >= 0 && uoss_ptr) {
		compat_stack_t old;

		memset(&old, 0, sizeof(old));
		old.ss_sp = (u32)(unsigned long)uoss.ss_sp;
		old.ss_flags = uoss.ss_flags;
		old.ss_size = (u32)uoss.ss_size;
		if (copy_to_user(uoss_ptr, &old, sizeof(compat_stack_t)))
			ret = -EFAULT;
	}
	return ret;
}

// With no output pointer, -EFAULT can come only from reading uss. The -EPERM, -EINVAL and -ENOMEM
// of do_sigaltstack are dropped, as in restore_altstack.
int compat_restore_altstack(const compat_stack_t __user *uss)
{
	int err = do_compat_sigaltstack(uss, nullptr);

	/* Only a fault reading the record counts. */
	return err == -EFAULT ? err : 0;
}

// The 32-bit form of __save_altstack: address and size are cut to their low 32 bits to fit the
// record.
int __compat_save_altstack(compat_stack_t __user *uss, unsigned long sp)
{
	struct task_struct *t = current;
	int err = put_user((u32)t->sas_ss_sp, &uss->ss_sp);

	err |= put_user((int)t->sas_ss_flags, &uss->ss_flags);
	err |= put_user((u32)t->sas_ss_size, &uss->ss_size);
	return err;
}

/* --- Masks installed for the length of one call --- */

static int set_saved_sigmask(sigset_t *kmask)
{
	// The old mask has to be saved before set_current_blocked overwrites it. The flag tells the
	// return to user mode that saved_sigmask holds a mask to put back.
	current->restore_sigmask = 1;
	current->saved_sigmask = current->blocked;
	set_current_blocked(kmask);
	return 0;
}

// For calls that take a temporary mask. A null umask succeeds and leaves both the mask and
// restore_sigmask alone, and the size is not looked at in that case.
int set_user_sigmask(const sigset_t __user *umask, size_t sigsetsize)
{
	sigset_t kmask;

	if (!umask)
		return 0;
	if (sigsetsize != USER_SIGSET_SIZE)
		return -EINVAL;
	if (copy_from_user(&kmask, umask, sizeof(sigset_t)))
		return -EFAULT;
	return set_saved_sigmask(&kmask);
}

static int get_compat_sigset(sigset_t *set, const compat_sigset_t __user *compat)
{
	compat_sigset_t v;

	if (copy_from_user(&v, compat, sizeof(compat_sigset_t)))
		return -EFAULT;
	// The first word holds signals 1 to 32 and the second 33 to 64. Signal 34 is bit 1 of sig[1],
	// so 2 << 32 sets bit 33. The cast comes first because shifting a 32-bit value by 32 is
	// undefined.
	set->sig = v.sig[0] | ((unsigned long)v.sig[1] << 32);
	return 0;
}

// Same contract as set_user_sigmask, with the mask read as two 32-bit words.
int set_compat_user_sigmask(const compat_sigset_t __user *umask, size_t sigsetsize)
{
	sigset_t kmask;

	if (!umask)
		return 0;
	if (sigsetsize != sizeof(compat_sigset_t))
		return -EINVAL;
	if (get_compat_sigset(&kmask, umask))
		return -EFAULT;
	return set_saved_sigmask(&kmask);
}

/* --- System calls --- */

static long sys_rt_sigaction(int sig, const struct sigaction __user *act, struct sigaction __user *oact,
			     size_t sigsetsize)
{
	// new_ka is filled only when act is given and old_ka only when oact is, so do_sigaction gets a
	// null pointer for whichever is not in use.
	struct k_sigaction new_ka, old_ka;
	int ret;

	if (sigsetsize != USER_SIGSET_SIZE)
		return -EINVAL;
	if (act) {
		struct sigaction ua;

		if (copy_from_user(&ua, act, sizeof(ua)))
			return -EFAULT;
		new_ka.sa_handler = ua.sa_handler;
		new_ka.sa_flags = ua.sa_flags;
		new_ka.sa_restorer = ua.sa_restorer;
		new_ka.sa_mask.sig = ua.sa_mask;
	}
	ret = do_sigaction(sig, act ? &new_ka : nullptr, oact ? &old_ka : nullptr);
	// By now the new action is installed, so a fault while writing the old one returns -EFAULT
	// with the change in effect.
	if (!ret && oact) {
		struct sigaction ua = {
			.sa_handler = old_ka.sa_handler,
			.sa_flags = old_ka.sa_flags,
			.sa_restorer = old_ka.sa_restorer,
			.sa_mask = old_ka.sa_mask.sig,
		};

		if (copy_to_user(oact, &ua, sizeof(ua)))
			return -EFAULT;
	}
	return ret;
}

long __x64_sys_rt_sigaction(const struct pt_regs *regs)
{
	// The fourth argument comes in r10, because the syscall instruction itself overwrites rcx.
	return sys_rt_sigaction((int)regs->di, (const struct sigaction __user *)regs->si,
				(struct sigaction __user *)regs->dx, regs->r10);
}

static long sys_rt_sigprocmask(int how, sigset_t __user *nset, sigset_t __user *oset, size_t sigsetsize)
{
	sigset_t old_set, new_set;
	int error;

	if (sigsetsize != USER_SIGSET_SIZE)
		return -EINVAL;
	// Taken before the mask changes, so oset receives the earlier mask even when it points to the
	// same memory as nset.
	old_set = current->blocked;
	if (nset) {
		if (copy_from_user(&new_set, nset, sizeof(sigset_t)))
			return -EFAULT;
		// Asking to block SIGKILL or SIGSTOP is not an error; the two bits are dropped without
		// notice.
		sigdelsetmask(&new_set, KERNEL_ONLY_MASK);
		error = sigprocmask(how, &new_set, nullptr);
		if (error)
			return error;
	}
	if (oset && copy_to_user(oset, &old_set, sizeof(sigset_t)))
		return -EFAULT;
	return 0;
}

long __x64_sys_rt_sigprocmask(const struct pt_regs *regs)
{
	return sys_rt_sigprocmask((int)regs->di, (sigset_t __user *)regs->si, (sigset_t __user *)regs->dx,
				  regs->r10);
}

/* The blocked signals that wait, private or shared. */
static void do_sigpending(sigset_t *set)
{
	// The lock keeps both pending sets still while they are merged. The blocked mask is read after
	// it is released, since only this thread changes it.
	spin_lock_irq(&current->sighand->siglock);
	sigorsets(set, &current->pending.signal, &current->signal->shared_pending.signal);
	spin_unlock_irq(&current->sighand->siglock);
	sigandsets(set, &current->blocked, set);
}

long __x64_sys_rt_sigpending(const struct pt_regs *regs)
{
	sigset_t __user *uset = (sigset_t __user *)regs->di;
	size_t sigsetsize = regs->si;
	sigset_t set;

	// A shorter size is allowed, unlike in the other calls, and copies just that many leading
	// bytes: with 4, the caller gets signals 1 to 32.
	if (sigsetsize > sizeof(*uset))
		return -EINVAL;
	do_sigpending(&set);
	if (copy_to_user(uset, &set, sigsetsize))
		return -EFAULT;
	return 0;
}

/* Sleeps until a signal or a notification is pending. */
static void wait_for_signal(void)
{
	for (;;) {
		// The state is set before the check. A signal that arrives after the check then makes the
		// thread runnable again and schedule() returns; the other way round, that wake-up would be
		// lost and the thread could sleep on.
		set_current_state(TASK_INTERRUPTIBLE);
		if (signal_pending(current))
			break;
		schedule();
	}
	// The loop is left with the state still set to sleeping, so it has to be reset before the
	// thread goes on.
	__set_current_state(TASK_RUNNING);
}

static long sigsuspend(sigset_t *set)
{
	// Saved first, because the next line replaces the mask that must come back later.
	current->saved_sigmask = current->blocked;
	set_current_blocked(set);
	wait_for_signal();
	/* The mask in force while waiting stays until the return to user
	 * mode, where a handler's frame saves the old one or it comes back. */
	current->restore_sigmask = 1;
	// If a handler runs, the caller sees -EINTR. If none does, the call is restarted and waits
	// again.
	return -ERESTARTNOHAND;
}

long __x64_sys_rt_sigsuspend(const struct pt_regs *regs)
{
	sigset_t newset;

	if (regs->si != USER_SIGSET_SIZE)
		return -EINVAL;
	if (copy_from_user(&newset, (const sigset_t __user *)regs->di, sizeof(newset)))
		return -EFAULT;
	return sigsuspend(&newset);
}

/* Takes one of the signals in which, waiting up to ts (no limit without
 * one) while they are unblocked. Returns the signal, -EAGAIN when the time
 * ran out and -EINTR when something else woke the thread. */
int do_sigtimedwait(const sigset_t *which, kernel_siginfo_t *info, const struct timespec64 *ts)
{
	struct task_struct *tsk = current;
	ktime_t timeout = KTIME_MAX, *to = nullptr;
	sigset_t mask = *which;
	enum pid_type type;
	int sig, ret = 0;

	if (ts) {
		if (!timespec64_valid(ts))
			return -EINVAL;
		// A zero timeout makes this a poll: the sleep below is skipped, ret stays 0 and the result
		// is -EAGAIN when nothing was pending.
		timeout = timespec64_to_ns(ts);
		/* A timeout past the clock's range is no timeout. */
		if (timeout != KTIME_MAX)
			to = &timeout;
	}

	/* The signals that may not be waited for are never taken here. */
	sigdelsetmask(&mask, KERNEL_ONLY_MASK);
	// dequeue_signal takes a mask of signals to leave alone, so the wanted set is inverted.
	// Waiting for signal 10 turns 0x200 into every bit but bit 9. SIGKILL and SIGSTOP, removed
	// just before, end up among those left alone.
	signotset(&mask);

	spin_lock_irq(&tsk->sighand->siglock);
	sig = dequeue_signal(&mask, info, &type);
	if (!sig && timeout) {
		/* The awaited signals are unblocked while asleep so that their
		 * arrival wakes the thread; real_blocked keeps the mask for
		 * anyone looking at what the thread truly blocks. */
		tsk->real_blocked = tsk->blocked;
		// Only the awaited signals are unblocked. With 10 and 12 blocked and 10 awaited, 12 stays
		// blocked.
		sigandsets(&tsk->blocked, &tsk->blocked, &mask);
		// Whether a signal counts as pending depends on the blocked mask, so this is worked out
		// again under the same hold of the lock that changed it.
		recalc_sigpending();
		spin_unlock_irq(&tsk->sighand->siglock);

		__set_current_state(TASK_INTERRUPTIBLE | TASK_FREEZABLE);
		// Returns 0 when the time ran out and -EINTR when the thread was woken earlier. A null to
		// sleeps without a limit, and the slack lets the timer fire together with others.
		ret = schedule_hrtimeout_range(to, tsk->timer_slack_ns, HRTIMER_MODE_REL);

		spin_lock_irq(&tsk->sighand->siglock);
		// The true mask goes back before real_blocked is emptied, as that is its only copy.
		__set_task_blocked(tsk, &tsk->real_blocked);
		sigemptyset(&tsk->real_blocked);
		// A second look is needed after every sleep, even one that timed out, since a signal may
		// have come just then. A signal found here wins over ret.
		sig = dequeue_signal(&mask, info, &type);
	}
	spin_unlock_irq(&tsk->sighand->siglock);

	if (sig)
		return sig;
	return ret ? -EINTR : -EAGAIN;
}

/* rt_sigtimedwait's body: time32 reads a time-out with 32-bit seconds,
 * compat writes the 32-bit signal record (the set has the same bytes in
 * either mode). */
static long sigtimedwait_common(const sigset_t __user *uthese, void __user *uinfo, const void __user *uts,
				size_t sigsetsize, bool time32, bool compat)
{
	struct timespec64 ts;
	kernel_siginfo_t info;
	sigset_t these;
	int ret;

	// Checks and copies all input before do_sigtimedwait can take a signal, so bad arguments never
	// cost the caller one.
	if (sigsetsize != USER_SIGSET_SIZE)
		return -EINVAL;
	if (copy_from_user(&these, uthese, sizeof(these)))
		return -EFAULT;
	if (uts && (time32 ? get_old_timespec32(&ts, uts)
			   : get_timespec64(&ts, (const struct __kernel_timespec __user *)uts)))
		return -EFAULT;
	ret = do_sigtimedwait(&these, &info, uts ? &ts : nullptr);
	/* The signal is taken even when its record cannot be written. */
	if (ret > 0 && uinfo &&
	    (compat ? __copy_siginfo_to_user32((struct compat_siginfo __user *)uinfo, &info)
		    : copy_siginfo_to_user((siginfo_t __user *)uinfo, &info)))
		ret = -EFAULT;
	return ret;
}

SYSCALL_DEFINE4(rt_sigtimedwait, const sigset_t __user *, uthese, siginfo_t __user *, uinfo,
		const struct __kernel_timespec __user *, uts, size_t, sigsetsize)
{
	return sigtimedwait_common(uthese, uinfo, uts, sigsetsize, false, false);
}

// Each register is cut to 32 bits before it becomes a pointer or a size. Both 32-bit entries share
// this and differ only in the layout of the time-out.
static long compat_rt_sigtimedwait(const struct pt_regs *regs, bool time32)
{
	return sigtimedwait_common((const sigset_t __user *)compat_ptr((u32)regs->bx), compat_ptr((u32)regs->cx),
				   compat_ptr((u32)regs->dx), (u32)regs->si, time32, true);
}

extern "C" long __ia32_compat_sys_rt_sigtimedwait_time32(const struct pt_regs *regs)
{
	return compat_rt_sigtimedwait(regs, true);
}
extern "C" long __ia32_compat_sys_rt_sigtimedwait_time64(const struct pt_regs *regs)
{
	return compat_rt_sigtimedwait(regs, false);
}

long __x64_sys_pause(const struct pt_regs *)
{
	// The blocked mask is left as it is, so, unlike in sigsuspend, there is nothing to restore.
	wait_for_signal();
	return -ERESTARTNOHAND;
}

long __x64_sys_sigaltstack(const struct pt_regs *regs)
{
	const stack_t __user *uss = (const stack_t __user *)regs->di;
	stack_t __user *uoss = (stack_t __user *)regs->si;
	stack_t new_stack, old;
	int err;

	if (uss && copy_from_user(&new_stack, uss, sizeof(stack_t)))
		return -EFAULT;
	// Works on kernel copies in both directions. The old settings are written out only on success,
	// so an error leaves the caller's record untouched.
	err = do_sigaltstack(uss ? &new_stack : nullptr, uoss ? &old : nullptr, current_user_sp(),
			     MIN_ALTSTACK_SIZE);
	if (!err && uoss && copy_to_user(uoss, &old, sizeof(stack_t)))
		err = -EFAULT;
	return err;
}

/* The record of a signal sent by kill and its relatives. */
static void prepare_kill_siginfo(int sig, kernel_siginfo_t *info, int code)
{
	// The record is a union with gaps, so it is cleared first; otherwise old stack bytes could
	// reach the receiver.
	clear_siginfo(info);
	info->si_signo = sig;
	info->si_errno = 0;
	info->si_code = code;
	// The sender's process id, not its thread id, as seen in the sender's own PID namespace. The
	// next line gives the overflow uid when the user namespace has no mapping.
	info->si_pid = task_tgid_vnr(current);
	info->si_uid = from_kuid_munged(current_user_ns(), current_uid());
}

long __x64_sys_kill(const struct pt_regs *regs)
{
	pid_t pid = (pid_t)regs->di;
	int sig = (int)regs->si;
	kernel_siginfo_t info;

	// Zero and negative pid values are passed through unchecked; kill_something_info picks the
	// targets.
	prepare_kill_siginfo(sig, &info, SI_USER);
	return kill_something_info(sig, &info, pid);
}

// A tgid of 0 comes only from tkill, which names a thread without its process; tgkill refuses 0
// itself.
static long do_tkill(pid_t tgid, pid_t pid, int sig)
{
	kernel_siginfo_t info;

	prepare_kill_siginfo(sig, &info, SCODE_TKILL);
	return do_send_specific(tgid, pid, sig, &info);
}

long __x64_sys_tgkill(const struct pt_regs *regs)
{
	pid_t tgid = (pid_t)regs->di, pid = (pid_t)regs->si;

	if (pid <= 0 || tgid <= 0)
		return -EINVAL;
	return do_tkill(tgid, pid, (int)regs->dx);
}

long __x64_sys_tkill(const struct pt_regs *regs)
{
	pid_t pid = (pid_t)regs->di;

	if (pid <= 0)
		return -EINVAL;
	return do_tkill(0, pid, (int)regs->si);
}

long __x64_sys_rt_sigqueueinfo(const struct pt_regs *regs)
{
	kernel_siginfo_t info;
	int sig = (int)regs->si;
	// The whole record is read before the send, so a bad pointer returns an error with no signal
	// queued.
	int ret = __copy_siginfo_from_user(sig, &info, (const siginfo_t __user *)regs->dx);

	if (ret)
		return ret;
	return do_rt_sigqueueinfo((pid_t)regs->di, sig, &info);
}

long __x64_sys_rt_tgsigqueueinfo(const struct pt_regs *regs)
{
	kernel_siginfo_t info;
	int sig = (int)regs->dx;
	int ret = __copy_siginfo_from_user(sig, &info, (const siginfo_t __user *)regs->r10);

	if (ret)
		return ret;
	return do_rt_tgsigqueueinfo((pid_t)regs->di, (pid_t)regs->si, sig, &info);
}

long __x64_sys_restart_syscall(const struct pt_regs *) { return __do_sys_restart_syscall(); }
long __ia32_sys_restart_syscall(const struct pt_regs *) { return __do_sys_restart_syscall(); }

/* --- The 32-bit calls: 32-bit records, arguments in bx, cx, dx, si, di --- */

/* rt_sigaction's record for 32-bit callers. */
struct compat_sigaction {
	// Three words and a two-word mask make 20 bytes. The mask is built from u32 parts, so it needs
	// no 8-byte alignment and no padding appears.
	u32 sa_handler;
	u32 sa_flags;
	u32 sa_restorer;
	compat_sigset_t sa_mask;
};
static_assert(sizeof(struct compat_sigaction) == 20);

/* sigaction's older record: one mask word for signals 1 to 32. */
struct compat_old_sigaction {
	// The mask comes second here but last in compat_sigaction, so the two records cannot share a
	// copy.
	u32 sa_handler;
	u32 sa_mask;
	u32 sa_flags;
	u32 sa_restorer;
};
static_assert(sizeof(struct compat_old_sigaction) == 16);

static inline void __user *ia32_arg_ptr(const struct pt_regs *regs, unsigned long reg)
{
	return compat_ptr((compat_uptr_t)reg);
}

long __ia32_compat_sys_rt_sigaction(const struct pt_regs *regs)
{
	const struct compat_sigaction __user *act = (const struct compat_sigaction __user *)ia32_arg_ptr(regs, regs->cx);
	struct compat_sigaction __user *oact = (struct compat_sigaction __user *)ia32_arg_ptr(regs, regs->dx);
	struct k_sigaction new_ka, old_ka;
	int ret;

	// Only the low half of the register counts for a 32-bit caller, so the upper half is cut off
	// before comparing.
	if ((u32)regs->si != sizeof(compat_sigset_t))
		return -EINVAL;
	if (act) {
		struct compat_sigaction ua;

		if (copy_from_user(&ua, act, sizeof(ua)))
			return -EFAULT;
		new_ka.sa_handler = (__sighandler_t)compat_ptr(ua.sa_handler);
		new_ka.sa_flags = ua.sa_flags;
		new_ka.sa_restorer = (__sigrestore_t)compat_ptr(ua.sa_restorer);
		// The two words are joined in the order get_compat_sigset uses and split the same way for
		// oact below.
		new_ka.sa_mask.sig = ua.sa_mask.sig[0] | ((unsigned long)ua.sa_mask.sig[1] << 32);
	}
	ret = do_sigaction((int)regs->bx, act ? &new_ka : nullptr, oact ? &old_ka : nullptr);
	if (!ret && oact) {
		struct compat_sigaction ua = {
			.sa_handler = (u32)(unsigned long)old_ka.sa_handler,
			.sa_flags = (u32)old_ka.sa_flags,
			.sa_restorer = (u32)(unsigned long)old_ka.sa_restorer,
			.sa_mask = {{(u32)old_ka.sa_mask.sig, (u32)(old_ka.sa_mask.sig >> 32)}},
		};

		if (copy_to_user(oact, &ua, sizeof(ua)))
			return -EFAULT;
	}
	return ret;
}

long __ia32_compat_sys_sigaction(const struct pt_regs *regs)
{
	const struct compat_old_sigaction __user *act =
		(const struct compat_old_sigaction __user *)ia32_arg_ptr(regs, regs->cx);
	struct compat_old_sigaction __user *oact = (struct compat_old_sigaction __user *)ia32_arg_ptr(regs, regs->dx);
	struct k_sigaction new_ka, old_ka;
	int ret;

	if (act) {
		struct compat_old_sigaction ua;

		if (!access_ok(act, sizeof(*act)) || copy_from_user(&ua, act, sizeof(ua)))
			return -EFAULT;
		new_ka.sa_handler = (__sighandler_t)compat_ptr(ua.sa_handler);
		new_ka.sa_flags = ua.sa_flags;
		new_ka.sa_restorer = (__sigrestore_t)compat_ptr(ua.sa_restorer);
		// The single word is zero-extended, so signals 33 to 64 are not blocked while the handler
		// runs.
		new_ka.sa_mask.sig = ua.sa_mask;
	}
	ret = do_sigaction((int)regs->bx, act ? &new_ka : nullptr, oact ? &old_ka : nullptr);
	if (!ret && oact) {
		// Only the low mask word fits this record, so blocked signals above 32 in the old action
		// are not reported.
		struct compat_old_sigaction ua = {
			.sa_handler = (u32)(unsigned long)old_ka.sa_handler,
			.sa_mask = (u32)old_ka.sa_mask.sig,
			.sa_flags = (u32)old_ka.sa_flags,
			.sa_restorer = (u32)(unsigned long)old_ka.sa_restorer,
		};

		if (!access_ok(oact, sizeof(*oact)) || copy_to_user(oact, &ua, sizeof(ua)))
			return -EFAULT;
	}
	return ret;
}

long __ia32_compat_sys_rt_sigprocmask(const struct pt_regs *regs)
{
	const compat_sigset_t __user *nset = (const compat_sigset_t __user *)ia32_arg_ptr(regs, regs->cx);
	compat_sigset_t __user *oset = (compat_sigset_t __user *)ia32_arg_ptr(regs, regs->dx);
	// Copied before the mask can change, so oset gets the earlier one.
	sigset_t old_set = current->blocked, new_set;
	int error;

	if ((u32)regs->si != sizeof(compat_sigset_t))
		return -EINVAL;
	if (nset) {
		if (get_compat_sigset(&new_set, nset))
			return -EFAULT;
		sigdelsetmask(&new_set, KERNEL_ONLY_MASK);
		error = sigprocmask((int)regs->bx, &new_set, nullptr);
		if (error)
			return error;
	}
	if (oset) {
		compat_sigset_t v = {{(u32)old_set.sig, (u32)(old_set.sig >> 32)}};

		if (copy_to_user(oset, &v, sizeof(v)))
			return -EFAULT;
	}
	return 0;
}

long __ia32_compat_sys_rt_sigpending(const struct pt_regs *regs)
{
	compat_sigset_t __user *uset = (compat_sigset_t __user *)ia32_arg_ptr(regs, regs->bx);
	u32 sigsetsize = (u32)regs->cx;
	sigset_t set;

	if (sigsetsize > sizeof(*uset))
		return -EINVAL;
	do_sigpending(&set);
	// Both words are built whatever the size, then sigsetsize bytes are copied: 4 gives signals 1
	// to 32 and 8 gives them all.
	compat_sigset_t v = {{(u32)set.sig, (u32)(set.sig >> 32)}};
	if (copy_to_user(uset, &v, sigsetsize))
		return -EFAULT;
	return 0;
}

long __ia32_compat_sys_sigpending(const struct pt_regs *regs)
{
	sigset_t set;

	do_sigpending(&set);
	// This older call has room for one word, so waiting signals above 32 do not show.
	if (put_user((u32)set.sig, (u32 __user *)ia32_arg_ptr(regs, regs->bx)))
		return -EFAULT;
	return 0;
}

long __ia32_compat_sys_rt_sigsuspend(const struct pt_regs *regs)
{
	sigset_t newset;

	if ((u32)regs->cx != sizeof(compat_sigset_t))
		return -EINVAL;
	if (get_compat_sigset(&newset, (const compat_sigset_t __user *)ia32_arg_ptr(regs, regs->bx)))
		return -EFAULT;
	return sigsuspend(&newset);
}

/* The mask is the third argument, a value; the first two are ignored. */
long __ia32_sys_sigsuspend(const struct pt_regs *regs)
{
	sigset_t newset;

	// Zero-extended, so signals 33 to 64 are unblocked during the wait whatever the caller had
	// blocked before.
	newset.sig = (u32)regs->dx;
	return sigsuspend(&newset);
}

long __ia32_compat_sys_sigaltstack(const struct pt_regs *regs)
{
	return do_compat_sigaltstack((const compat_stack_t __user *)ia32_arg_ptr(regs, regs->bx),
				     (compat_stack_t __user *)ia32_arg_ptr(regs, regs->cx));
}

long __ia32_compat_sys_rt_sigqueueinfo(const struct pt_regs *regs)
{
	kernel_siginfo_t info;
	int sig = (int)regs->cx;
	int ret = __copy_siginfo_from_user32(sig, &info, (const struct compat_siginfo __user *)ia32_arg_ptr(regs, regs->dx));

	if (ret)
		return ret;
	return do_rt_sigqueueinfo((pid_t)regs->bx, sig, &info);
}

long __ia32_compat_sys_rt_tgsigqueueinfo(const struct pt_regs *regs)
{
	kernel_siginfo_t info;
	int sig = (int)regs->dx;
	int ret = __copy_siginfo_from_user32(sig, &info, (const struct compat_siginfo __user *)ia32_arg_ptr(regs, regs->si));

	if (ret)
		return ret;
	return do_rt_tgsigqueueinfo((pid_t)regs->bx, (pid_t)regs->cx, sig, &info);
}

/* The old one-call handler: reset on delivery, never deferred. */
long __ia32_sys_signal(const struct pt_regs *regs)
{
	struct k_sigaction new_sa, old_sa;
	int ret;

	new_sa.sa_handler = (__sighandler_t)compat_ptr((compat_uptr_t)regs->cx);
	new_sa.sa_flags = SA_RESETHAND | SA_NODEFER;
	new_sa.sa_restorer = nullptr;
	sigemptyset(&new_sa.sa_mask);
	// The old action is always requested because its handler is the return value.
	ret = do_sigaction((int)regs->bx, &new_sa, &old_sa);
	// The handler is zero-extended, so an address such as 0xf7001000 stays a positive long, while
	// errors are negative.
	return ret ? ret : (long)(u32)(unsigned long)old_sa.sa_handler;
}

long __ia32_sys_sgetmask(const struct pt_regs *) { return (long)current->blocked.sig; }

long __ia32_sys_ssetmask(const struct pt_regs *regs)
{
	// Read before the mask is replaced; only signals 1 to 32 fit the result.
	int old = (int)current->blocked.sig;
	sigset_t newset;

	// The argument is sign-extended: with bit 31 set (signal 32), bits 32 to 63 are set as well,
	// so signals 33 to 64 are blocked too.
	newset.sig = (unsigned long)(long)(int)regs->bx;
	sigdelsetmask(&newset, KERNEL_ONLY_MASK);
	set_current_blocked(&newset);
	return old;
}

} // extern "C"

/* The calls whose 64-bit entries read plain integers and pointers. */
SYSCALL_IA32_AS_X64(kill)
SYSCALL_IA32_AS_X64(tkill)
SYSCALL_IA32_AS_X64(tgkill)
SYSCALL_IA32_AS_X64(pause)

/* Whether the process of a descriptor lives in the caller's PID namespace
 * or below it. */
static bool access_pidfd_pidns(struct pid *pid)
{
	struct pid_namespace *active = task_active_pid_ns(current);
	// Starts at the deepest namespace the pid belongs to and climbs through the parents. A target
	// at level 2 is reached by a caller in its level 1 parent; a caller at level 2 never meets a
	// target at level 1, and the climb ends at null.
	struct pid_namespace *p = pid->numbers[pid->level].ns;

	for (;;) {
		if (!p)
			return false;
		if (p == active)
			break;
		p = p->parent;
	}
	return true;
}

/* The pid a descriptor names: a pidfd, or a process directory of /proc. */
static struct pid *pidfd_to_pid(const struct file *file)
{
	// No reference is taken on the result, so the caller must hold the file for as long as it uses
	// the pid. If the file is neither kind, the error of the second lookup is returned.
	struct pid *pid = pidfd_pid(file);

	if (!IS_ERR(pid))
		return pid;
	return tgid_pidfd_to_pid(file);
}

static long do_pidfd_send_signal(int pidfd, int sig, siginfo_t __user *info, unsigned int flags)
{
	kernel_siginfo_t kinfo;
	enum pid_type type;
	struct pid *pid;
	struct fd f;
	long ret;

	if (flags & ~(PIDFD_SIGNAL_THREAD | PIDFD_SIGNAL_THREAD_GROUP | PIDFD_SIGNAL_PROCESS_GROUP))
		return -EINVAL;
	/* At most one scope. */
	if (flags & (flags - 1))
		return -EINVAL;

	// Once the descriptor is held, each exit goes through out so that it is released.
	f = fdget((unsigned int)pidfd);
	if (fd_empty(f))
		return -EBADF;
	pid = pidfd_to_pid(fd_file(f));
	if (IS_ERR(pid)) {
		ret = PTR_ERR(pid);
		goto out;
	}
	ret = -EINVAL;
	if (!access_pidfd_pidns(pid))
		goto out;

	switch (flags) {
	case 0:
		// Without a scope flag, the way the descriptor was opened decides: one opened for a thread
		// signals that thread, others the whole process.
		type = (fd_file(f)->f_flags & PIDFD_THREAD_FLAG) ? PIDTYPE_PID : PIDTYPE_TGID;
		break;
	case PIDFD_SIGNAL_THREAD:
		type = PIDTYPE_PID;
		break;
	case PIDFD_SIGNAL_THREAD_GROUP:
		type = PIDTYPE_TGID;
		break;
	// The checks above leave 0 or a single known bit, so only PIDFD_SIGNAL_PROCESS_GROUP gets
	// here.
	default:
		type = PIDTYPE_PGID;
		break;
	}

	if (info) {
		ret = copy_siginfo_from_user(&kinfo, info);
		if (unlikely(ret))
			goto out;
		// The record must name the same signal as the argument, or the receiver would be told of a
		// different one.
		ret = -EINVAL;
		if (unlikely(sig != kinfo.si_signo))
			goto out;
		/* Only the own thread or process may be sent forged codes. */
		ret = -EPERM;
		// Codes of 0 and up mark signals from kill or the kernel, and SCODE_TKILL marks tkill;
		// other negative codes pass. The comparison uses the calling thread's pid, so a thread
		// that is not the leader counts as foreign to its own process here. A group send never
		// counts as own.
		if ((task_pid(current) != pid || type > PIDTYPE_TGID) &&
		    (kinfo.si_code >= 0 || kinfo.si_code == SCODE_TKILL))
			goto out;
	} else {
		// Without a record, the signal looks as if tgkill or kill had sent it, depending on the
		// scope.
		prepare_kill_siginfo(sig, &kinfo, type == PIDTYPE_PID ? SCODE_TKILL : SI_USER);
	}

	if (type == PIDTYPE_PGID) {
		// The lock keeps the group's members from changing while the signal goes to each of them.
		read_lock(&tasklist_lock);
		ret = __kill_pgrp_info(sig, &kinfo, pid);
		read_unlock(&tasklist_lock);
	} else {
		ret = kill_pid_info_type(sig, &kinfo, pid, type);
	}
out:
	fdput(f);
	return ret;
}

SYSCALL_DEFINE4(pidfd_send_signal, int, pidfd, int, sig, siginfo_t __user *, info, unsigned int, flags)
{
	return do_pidfd_send_signal(pidfd, sig, info, flags);
}
