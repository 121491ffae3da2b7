// The ptrace system call and the requests every architecture shares:
// attach, seize and PTRACE_TRACEME, the freeze of a stopped tracee around
// each request, memory peeks and pokes, resuming, signal information, register
// sets and system-call information.
//
// A request other than attach, kill and interrupt needs the tracee in its
// traced stop: ptrace_check_attach freezes it there (JC_PTRACE_FROZEN, so
// that a fatal signal does not end the stop under the request's feet) and
// the request runs on its registers and memory without further locks;
// ptrace_unfreeze_traced lets a kill that arrived meanwhile take effect.
// Lock order of attach: the tracee's cred_guard_mutex, its alloc_lock
// (released before the next), tasklist_lock written, its siglock.
#include <korvu/binfmts.h>
#include <korvu/capability.h>
#include <korvu/cn_proc.h>
#include <korvu/compat.h>
#include <korvu/cred.h>
#include <korvu/errno.h>
#include <korvu/kernel.h>
#include <korvu/mm.h>
#include <korvu/mm_types.h>
#include <korvu/mutex.h>
#include <korvu/pid.h>
#include <korvu/pid_namespace.h>
#include <korvu/printk.h>
#include <korvu/ptrace.h>
#include <korvu/rcupdate.h>
#include <korvu/regset.h>
#include <korvu/rseq.h>
#include <korvu/sched/signal.h>
#include <korvu/sched/task.h>
#include <korvu/seccomp.h>
#include <korvu/security.h>
#include <korvu/signal.h>
#include <korvu/slab.h>
#include <korvu/syscalls.h>
#include <korvu/uaccess.h>
#include <korvu/uio.h>
#include <korvu/user_namespace.h>
#include <korvu/wait_bit.h>
#include <arch/ptrace.h>
#include <arch/syscall.h>
#include <uapi/korvu/seccomp.h>

#include "ptrace_internal.h"

/* Links child to new_parent with the caller's credentials. */
static void ptrace_link(struct task_struct *child, struct task_struct *new_parent)
{
	__ptrace_link(child, new_parent, current_cred());
}

/* Wakes t out of its traced stop. Caller holds its siglock. */
static void ptrace_wake_traced(struct task_struct *t)
{
	t->jobctl &= ~JC_TRACED;
	wake_up_state(t, __TASK_TRACED);
}

static int ptrace_attach(struct task_struct *task, long request, unsigned long addr, unsigned long flags)
{
	bool seize = request == PTRACE_SEIZE;
	int retval;

	if (seize) {
		if (addr != 0)
			return -EIO;
		/* The options must be known before anything is locked. */
		if (flags & ~(unsigned long)PTRACE_O_MASK)
			return -EIO;
		retval = check_ptrace_options(flags);
		if (retval)
			return retval;
		flags = PT_PTRACED | PT_SEIZED | (flags << PT_OPT_FLAG_SHIFT);
	} else {
		flags = PT_PTRACED;
	}

	if (unlikely(task->flags & PF_KTHREAD))
		return -EPERM;
	if (same_thread_group(task, current))
		return -EPERM;

	/* An exec computes its credentials entirely before or after the
	 * attach. */
	if (mutex_lock_interruptible(&task->signal->cred_guard_mutex))
		return -ERESTARTNOINTR;

	task_lock(task);
	retval = __ptrace_may_access(task, PTRACE_MODE_ATTACH_REALCREDS);
	task_unlock(task);
	if (retval)
		goto unlock_creds;

	write_lock_irq(&tasklist_lock);
	retval = -EPERM;
	if (unlikely(task->exit_state) || task->ptrace)
		goto unlock_tasklist;

	task->ptrace = (unsigned int)flags;
	ptrace_link(task, current);

	spin_lock(&task->sighand->siglock);
	/* A plain attach stops the tracee with SIGSTOP. */
	if (!seize)
		send_signal_locked(SIGSTOP, SINFO_PRIV, task, PIDTYPE_PID);

	/* A tracee already in a group stop re-stops as traced: the tracer's
	 * wait then sees the traced stop, not a running task. */
	if (task_is_stopped(task) && task_set_jobctl_pending(task, JC_TRAP_STOP | JC_TRAPPING)) {
		task->jobctl &= ~JC_STOPPED;
		signal_wake_up_state(task, __TASK_STOPPED);
	}
	spin_unlock(&task->sighand->siglock);
	retval = 0;
unlock_tasklist:
	write_unlock_irq(&tasklist_lock);
unlock_creds:
	mutex_unlock(&task->signal->cred_guard_mutex);
	if (!retval) {
		/* Until the tracee has left its group stop for the traced one;
		 * a kill ends the wait, the attach stands. */
		wait_on_bit(&task->jobctl, JC_TRAPPING_BIT, TASK_KILLABLE);
		proc_ptrace_connector(task, PROC_PTRACE_ATTACH);
	}
	return retval;
}

static int ptrace_traceme(void)
{
	int ret = -EPERM;

	write_lock_irq(&tasklist_lock);
	if (!current->ptrace) {
		ret = security_ptrace_traceme(current->parent);
		/* A parent already on its way out has as good as detached. */
		if (!ret && !(current->real_parent->flags & PF_EXITING)) {
			current->ptrace = PT_PTRACED;
			ptrace_link(current, current->real_parent);
		}
	}
	write_unlock_irq(&tasklist_lock);
	return ret;
}

/* Freezes a stopped tracee for a request; false when it is not in a
 * traced stop the caller may work on. */
static bool ptrace_freeze_traced(struct task_struct *task)
{
	bool ret = false;

	/* Only the tracer sets the listening bit: no lock needed to read it. */
	if (task->jobctl & JC_LISTENING)
		return ret;

	spin_lock_irq(&task->sighand->siglock);
	/* After an exec by another thread, the tracer may name the thread by
	 * the leader's PID before it has waited for the exec report, whose
	 * message is the thread's PID before the exec: not this tracee yet. */
	if (task_is_traced(task) &&
	    !(task->exit_code == ((PTRACE_EVENT_EXEC << 8) | SIGTRAP) &&
	      task->ptrace_message != (unsigned long)task_pid_vnr(task)) &&
	    !__fatal_signal_pending(task)) {
		task->jobctl |= JC_PTRACE_FROZEN;
		ret = true;
	}
	spin_unlock_irq(&task->sighand->siglock);
	return ret;
}

static void ptrace_unfreeze_traced(struct task_struct *task)
{
	unsigned long flags;

	/* A task being released has no signal handlers to lock. */
	if (lock_task_sighand(task, &flags)) {
		task->jobctl &= ~JC_PTRACE_FROZEN;
		if (__fatal_signal_pending(task))
			ptrace_wake_traced(task);
		unlock_task_sighand(task, &flags);
	}
}

static int ptrace_check_attach(struct task_struct *child, bool ignore_state)
{
	int ret = -ESRCH;

	read_lock(&tasklist_lock);
	if (child->ptrace && child->parent == current) {
		if (ignore_state || ptrace_freeze_traced(child))
			ret = 0;
	}
	read_unlock(&tasklist_lock);

	if (!ret && !ignore_state && WARN_ON_ONCE(!wait_task_inactive(child, __TASK_TRACED | TASK_FROZEN)))
		ret = -ESRCH;
	return ret;
}

extern "C" {

int ptrace_access_vm(struct task_struct *tsk, unsigned long addr, void *buf, int len, unsigned int gup_flags)
{
	struct mm_struct *mm;
	int ret;

	mm = get_task_mm(tsk);
	if (!mm)
		return 0;
	if (!tsk->ptrace || tsk->parent != current ||
	    ((get_dumpable(mm) != SUID_DUMP_USER) && !ptracer_capable(tsk, mm->user_ns))) {
		mmput(mm);
		return 0;
	}
	ret = access_remote_vm(mm, addr, buf, len, gup_flags);
	mmput(mm);
	return ret;
}

int ptrace_readdata(struct task_struct *tsk, unsigned long src, char __user *dst, int len)
{
	int copied = 0;

	while (len > 0) {
		char buf[PTRACE_CHUNK];
		int this_len, retval;

		this_len = len > (int)sizeof(buf) ? (int)sizeof(buf) : len;
		retval = ptrace_access_vm(tsk, src, buf, this_len, FOLL_FORCE);
		if (!retval)
			return copied ? copied : -EIO;
		if (copy_to_user(dst, buf, retval))
			return -EFAULT;
		copied += retval;
		src += retval;
		dst += retval;
		len -= retval;
	}
	return copied;
}

int ptrace_writedata(struct task_struct *tsk, const char __user *src, unsigned long dst, int len)
{
	int copied = 0;

	while (len > 0) {
		char buf[PTRACE_CHUNK];
		int this_len, retval;

		this_len = len > (int)sizeof(buf) ? (int)sizeof(buf) : len;
		if (copy_from_user(buf, src, this_len))
			return -EFAULT;
		retval = ptrace_access_vm(tsk, dst, buf, this_len, FOLL_FORCE | FOLL_WRITE);
		if (!retval)
			return copied ? copied : -EIO;
		copied += retval;
		src += retval;
		dst += retval;
		len -= retval;
	}
	return copied;
}

int generic_ptrace_peekdata(struct task_struct *tsk, unsigned long addr, unsigned long data)
{
	unsigned long tmp;
	int copied;

	copied = ptrace_access_vm(tsk, addr, &tmp, sizeof(tmp), FOLL_FORCE);
	if (copied != sizeof(tmp))
		return -EIO;
	return put_user(tmp, (unsigned long __user *)data);
}

int generic_ptrace_pokedata(struct task_struct *tsk, unsigned long addr, unsigned long data)
{
	int copied;

	copied = ptrace_access_vm(tsk, addr, &data, sizeof(data), FOLL_FORCE | FOLL_WRITE);
	return copied == sizeof(data) ? 0 : -EIO;
}

} // extern "C"

/* The option bits replace the old ones in one store: a reader never sees
 * a half-changed set. */
static int ptrace_setoptions(struct task_struct *child, unsigned long data)
{
	unsigned int flags;
	int ret;

	ret = check_ptrace_options(data);
	if (ret)
		return ret;
	flags = child->ptrace & ~(PTRACE_O_MASK << PT_OPT_FLAG_SHIFT);
	flags |= (unsigned int)(data << PT_OPT_FLAG_SHIFT);
	WRITE_ONCE(child->ptrace, flags);
	return 0;
}

static int ptrace_getsiginfo(struct task_struct *child, kernel_siginfo_t *info)
{
	unsigned long flags;
	int error = -ESRCH;

	if (lock_task_sighand(child, &flags)) {
		error = -EINVAL;
		if (likely(child->last_siginfo)) {
			copy_siginfo(info, child->last_siginfo);
			error = 0;
		}
		unlock_task_sighand(child, &flags);
	}
	return error;
}

static int ptrace_setsiginfo(struct task_struct *child, const kernel_siginfo_t *info)
{
	unsigned long flags;
	int error = -ESRCH;

	if (lock_task_sighand(child, &flags)) {
		error = -EINVAL;
		if (likely(child->last_siginfo)) {
			copy_siginfo(child->last_siginfo, info);
			error = 0;
		}
		unlock_task_sighand(child, &flags);
	}
	return error;
}

extern "C" int ptrace_peek_siginfo(struct task_struct *child, unsigned long addr, unsigned long data)
{
	struct ptrace_peeksiginfo_args arg;
	struct sigpending *pending;
	struct sigqueue *q;
	int ret = 0, i;

	if (copy_from_user(&arg, (void __user *)addr, sizeof(arg)))
		return -EFAULT;
	if (arg.flags & ~PTRACE_PEEKSIGINFO_SHARED)
		return -EINVAL;
	if (arg.nr < 0)
		return -EINVAL;
	/* The offset walks a list: refuse what would wrap it. */
	if (arg.off > (u64)INT_MAX)
		return 0;

	pending = (arg.flags & PTRACE_PEEKSIGINFO_SHARED) ? &child->signal->shared_pending : &child->pending;

	for (i = 0; i < arg.nr;) {
		kernel_siginfo_t info;
		unsigned long off = arg.off + i;
		bool found = false;

		spin_lock_irq(&child->sighand->siglock);
		list_for_each_entry(q, &pending->list, list) {
			if (!off--) {
				found = true;
				copy_siginfo(&info, &q->info);
				break;
			}
		}
		spin_unlock_irq(&child->sighand->siglock);

		if (!found)
			break;
		if (copy_siginfo_to_user((siginfo_t __user *)data, &info)) {
			ret = -EFAULT;
			break;
		}
		data += sizeof(siginfo_t);
		i++;
		if (signal_pending(current))
			break;
		cond_resched();
	}
	return i > 0 ? i : ret;
}

/* Whether req resumes the tracee with stepping of some kind. */
static bool is_singlestep(long req) { return req == PTRACE_SINGLESTEP || req == PTRACE_SYSEMU_SINGLESTEP; }
static bool is_sysemu(long req) { return req == PTRACE_SYSEMU || req == PTRACE_SYSEMU_SINGLESTEP; }

static int ptrace_resume(struct task_struct *child, long request, unsigned long data)
{
	if (!valid_signal(data))
		return -EIO;

	if (request == PTRACE_SYSCALL)
		set_task_syscall_work(child, SYSCALL_WORK_BIT_SYSCALL_TRACE);
	else
		clear_task_syscall_work(child, SYSCALL_WORK_BIT_SYSCALL_TRACE);
	if (is_sysemu(request))
		set_task_syscall_work(child, SYSCALL_WORK_BIT_SYSCALL_EMU);
	else
		clear_task_syscall_work(child, SYSCALL_WORK_BIT_SYSCALL_EMU);

	if (request == PTRACE_SINGLEBLOCK)
		user_enable_block_step(child);
	else if (is_singlestep(request))
		user_enable_single_step(child);
	else
		user_disable_single_step(child);

	/* The code and the wake-up change together: a waiting tracer never
	 * takes the new code for another report. */
	spin_lock_irq(&child->sighand->siglock);
	child->exit_code = (int)data;
	ptrace_wake_traced(child);
	spin_unlock_irq(&child->sighand->siglock);
	return 0;
}

static int ptrace_detach(struct task_struct *child, unsigned int data)
{
	if (!valid_signal(data))
		return -EIO;

	ptrace_disable(child);

	write_lock_irq(&tasklist_lock);
	WARN_ON(!child->ptrace || child->exit_state);
	/* The signal the tracee resumes with. */
	child->exit_code = (int)data;
	__ptrace_detach(current, child);
	write_unlock_irq(&tasklist_lock);
	proc_ptrace_connector(child, PROC_PTRACE_DETACH);
	return 0;
}

extern "C" {

int ptrace_regset(struct task_struct *task, int req, unsigned int type, struct iovec *kiov)
{
	const struct user_regset_view *view = task_user_regset_view(task);
	const struct user_regset *regset = nullptr;
	unsigned int regset_size;

	for (unsigned int i = 0; i < view->n; i++) {
		if (view->regsets[i].core_note_type == type) {
			regset = &view->regsets[i];
			break;
		}
	}
	if (!regset || (kiov->iov_len % regset->size) != 0)
		return -EINVAL;

	regset_size = regset->n * regset->size;
	kiov->iov_len = kiov->iov_len < regset_size ? kiov->iov_len : regset_size;

	if (req == PTRACE_GETREGSET)
		return copy_regset_to_user(task, view, (unsigned int)(regset - view->regsets), 0,
					   (unsigned int)kiov->iov_len, kiov->iov_base);
	if (!regset->set)
		return -EOPNOTSUPP;
	if (!access_ok(kiov->iov_base, kiov->iov_len))
		return -EFAULT;
	return regset->set(task, regset, 0, (unsigned int)kiov->iov_len, nullptr, kiov->iov_base);
}

} // extern "C"

/* The system-call number and arguments of the stopped call, in the
 * call's own ABI. */
static void fill_syscall_args(struct task_struct *child, struct pt_regs *regs, uint64_t *nr, uint64_t args[6])
{
	unsigned long a[6];

	*nr = (uint64_t)(s64)(s32)syscall_get_nr(child, regs);
	syscall_get_arguments(child, regs, a);
	for (int i = 0; i < 6; i++)
		args[i] = a[i];
}

extern "C" int ptrace_get_syscall_info(struct task_struct *child, unsigned long user_size, void __user *datavp)
{
	struct pt_regs *regs = task_pt_regs(child);
	struct ptrace_syscall_info info = {};
	unsigned long actual_size = offsetof(struct ptrace_syscall_info, entry);
	unsigned long write_size;

	info.op = PTRACE_SYSCALL_INFO_NONE;
	info.arch = syscall_get_arch(child);
	info.instruction_pointer = instruction_pointer(regs);
	info.stack_pointer = user_stack_pointer(regs);

	/* The stop's signal information tells which call stop this is. */
	if (child->last_siginfo) {
		switch (child->last_siginfo->si_code) {
		case SIGTRAP | 0x80:
			if (child->ptrace_message == 1) {
				info.op = PTRACE_SYSCALL_INFO_ENTRY;
				fill_syscall_args(child, regs, &info.entry.nr, info.entry.args);
				actual_size = offsetof(struct ptrace_syscall_info, entry.args) + sizeof(info.entry.args);
			} else if (child->ptrace_message == 2) {
				info.op = PTRACE_SYSCALL_INFO_EXIT;
				info.exit.rval = syscall_get_error(child, regs);
				info.exit.is_error = !!info.exit.rval;
				if (!info.exit.is_error)
					info.exit.rval = (s64)syscall_get_return_value(child, regs);
				actual_size = offsetof(struct ptrace_syscall_info, exit.is_error) + sizeof(info.exit.is_error);
			}
			break;
		case (PTRACE_EVENT_SECCOMP << 8) | SIGTRAP:
			info.op = PTRACE_SYSCALL_INFO_SECCOMP;
			fill_syscall_args(child, regs, &info.seccomp.nr, info.seccomp.args);
			info.seccomp.ret_data = (u32)child->ptrace_message;
			actual_size = offsetof(struct ptrace_syscall_info, seccomp.ret_data) + sizeof(info.seccomp.ret_data);
			break;
		}
	}

	write_size = actual_size < user_size ? actual_size : user_size;
	return copy_to_user(datavp, &info, write_size) ? -EFAULT : (int)actual_size;
}

static long ptrace_rseq_configuration(struct task_struct *task, unsigned long size, void __user *data)
{
	struct ptrace_rseq_configuration conf = {
		.rseq_abi_pointer = (u64)(uintptr_t)task->rseq,
		.rseq_abi_size = task->rseq_len,
		.signature = task->rseq_sig,
		.flags = 0,
		.pad = 0,
	};

	size = size < sizeof(conf) ? size : sizeof(conf);
	if (copy_to_user(data, &conf, size))
		return -EFAULT;
	return sizeof(conf);
}

/* Sets a stop trap on a seized tracee, kicking it out of a listening stop. */
static long ptrace_interrupt(struct task_struct *child)
{
	unsigned long flags;

	if (unlikely(!(child->ptrace & PT_SEIZED)))
		return -EIO;
	if (unlikely(!lock_task_sighand(child, &flags)))
		return -EIO;
	/* An existing trap is left as it is; one more is no harm. */
	if (task_set_jobctl_pending(child, JC_TRAP_STOP)) {
		unsigned int state = 0;

		if (child->jobctl & JC_LISTENING) {
			child->jobctl &= ~JC_TRACED;
			state = __TASK_TRACED;
		}
		signal_wake_up_state(child, state);
	}
	unlock_task_sighand(child, &flags);
	return 0;
}

static long ptrace_listen(struct task_struct *child)
{
	unsigned long flags;
	kernel_siginfo_t *si;
	long ret = -EIO;

	if (unlikely(!(child->ptrace & PT_SEIZED)))
		return -EIO;
	if (unlikely(!lock_task_sighand(child, &flags)))
		return -EIO;
	si = child->last_siginfo;
	if (likely(si && (si->si_code >> 8) == PTRACE_EVENT_STOP)) {
		child->jobctl |= JC_LISTENING;
		/* A notification already waiting re-traps at once. */
		if (child->jobctl & JC_TRAP_NOTIFY)
			ptrace_wake_traced(child);
		ret = 0;
	}
	unlock_task_sighand(child, &flags);
	return ret;
}

extern "C" long ptrace_request(struct task_struct *child, long request, unsigned long addr, unsigned long data)
{
	void __user *datavp = (void __user *)data;
	unsigned long __user *datalp = (unsigned long __user *)datavp;
	kernel_siginfo_t siginfo;
	sigset_t new_set;
	int ret;

	switch (request) {
	case PTRACE_PEEKTEXT:
	case PTRACE_PEEKDATA:
		return generic_ptrace_peekdata(child, addr, data);
	case PTRACE_POKETEXT:
	case PTRACE_POKEDATA:
		return generic_ptrace_pokedata(child, addr, data);
	case PTRACE_OLDSETOPTIONS:
	case PTRACE_SETOPTIONS:
		return ptrace_setoptions(child, data);
	case PTRACE_GETEVENTMSG:
		return put_user(child->ptrace_message, datalp);
	case PTRACE_PEEKSIGINFO:
		return ptrace_peek_siginfo(child, addr, data);
	case PTRACE_GETSIGINFO:
		ret = ptrace_getsiginfo(child, &siginfo);
		if (!ret)
			ret = copy_siginfo_to_user((siginfo_t __user *)datavp, &siginfo);
		return ret;
	case PTRACE_SETSIGINFO:
		ret = copy_siginfo_from_user(&siginfo, (const siginfo_t __user *)datavp);
		if (!ret)
			ret = ptrace_setsiginfo(child, &siginfo);
		return ret;
	case PTRACE_GETSIGMASK: {
		sigset_t *mask;

		if (addr != sizeof(sigset_t))
			return -EINVAL;
		mask = child->restore_sigmask ? &child->saved_sigmask : &child->blocked;
		return copy_to_user(datavp, mask, sizeof(sigset_t)) ? -EFAULT : 0;
	}
	case PTRACE_SETSIGMASK:
		if (addr != sizeof(sigset_t))
			return -EINVAL;
		if (copy_from_user(&new_set, datavp, sizeof(sigset_t)))
			return -EFAULT;
		sigdelsetmask(&new_set, sigmask(SIGKILL) | sigmask(SIGSTOP));
		/* The tracee is frozen: nobody else changes its mask now. */
		spin_lock_irq(&child->sighand->siglock);
		child->blocked = new_set;
		spin_unlock_irq(&child->sighand->siglock);
		child->restore_sigmask = 0;
		return 0;
	case PTRACE_INTERRUPT:
		return ptrace_interrupt(child);
	case PTRACE_LISTEN:
		return ptrace_listen(child);
	case PTRACE_DETACH:
		return ptrace_detach(child, (unsigned int)data);
	case PTRACE_SINGLESTEP:
	case PTRACE_SINGLEBLOCK:
	case PTRACE_SYSEMU:
	case PTRACE_SYSEMU_SINGLESTEP:
	case PTRACE_SYSCALL:
	case PTRACE_CONT:
		return ptrace_resume(child, request, data);
	case PTRACE_KILL:
		send_sig_info(SIGKILL, SINFO_PRIV, child);
		return 0;
	case PTRACE_GETREGSET:
	case PTRACE_SETREGSET: {
		struct iovec kiov;
		struct iovec __user *uiov = (struct iovec __user *)datavp;

		if (!access_ok(uiov, sizeof(*uiov)))
			return -EFAULT;
		if (get_user(kiov.iov_base, &uiov->iov_base) || get_user(kiov.iov_len, &uiov->iov_len))
			return -EFAULT;
		ret = ptrace_regset(child, (int)request, (unsigned int)addr, &kiov);
		if (!ret)
			ret = put_user(kiov.iov_len, &uiov->iov_len);
		return ret;
	}
	case PTRACE_GET_SYSCALL_INFO:
		return ptrace_get_syscall_info(child, addr, datavp);
	case PTRACE_SECCOMP_GET_FILTER:
		return seccomp_get_filter(child, addr, datavp);
	case PTRACE_SECCOMP_GET_METADATA:
		return seccomp_get_metadata(child, addr, datavp);
	case PTRACE_GET_RSEQ_CONFIGURATION:
		return ptrace_rseq_configuration(child, addr, datavp);
	case PTRACE_SET_SYSCALL_USER_DISPATCH_CONFIG:
		return syscall_user_dispatch_set_config(child, addr, datavp);
	case PTRACE_GET_SYSCALL_USER_DISPATCH_CONFIG:
		return syscall_user_dispatch_get_config(child, addr, datavp);
	default:
		return -EIO;
	}
}

extern "C" long compat_ptrace_request(struct task_struct *child, long request, unsigned int addr, unsigned int data)
{
	compat_ulong_t __user *datap = (compat_ulong_t __user *)(unsigned long)data;
	compat_ulong_t word;
	kernel_siginfo_t siginfo;
	int ret;

	switch (request) {
	case PTRACE_PEEKTEXT:
	case PTRACE_PEEKDATA:
		ret = ptrace_access_vm(child, addr, &word, sizeof(word), FOLL_FORCE);
		if (ret != sizeof(word))
			return -EIO;
		return put_user(word, datap);
	case PTRACE_POKETEXT:
	case PTRACE_POKEDATA:
		ret = ptrace_access_vm(child, addr, &data, sizeof(data), FOLL_FORCE | FOLL_WRITE);
		return ret == sizeof(data) ? 0 : -EIO;
	case PTRACE_GETEVENTMSG:
		return put_user((compat_ulong_t)child->ptrace_message, datap);
	case PTRACE_GETSIGINFO:
		ret = ptrace_getsiginfo(child, &siginfo);
		if (!ret)
			ret = __copy_siginfo_to_user32((struct compat_siginfo __user *)datap, &siginfo);
		return ret;
	case PTRACE_SETSIGINFO:
		ret = copy_siginfo_from_user32(&siginfo, (struct compat_siginfo __user *)datap);
		if (!ret)
			ret = ptrace_setsiginfo(child, &siginfo);
		return ret;
	case PTRACE_GETREGSET:
	case PTRACE_SETREGSET: {
		struct iovec kiov;
		struct compat_iovec __user *uiov = (struct compat_iovec __user *)datap;
		compat_uptr_t ptr;
		compat_size_t len;

		if (!access_ok(uiov, sizeof(*uiov)))
			return -EFAULT;
		if (get_user(ptr, &uiov->iov_base) || get_user(len, &uiov->iov_len))
			return -EFAULT;
		kiov.iov_base = compat_ptr(ptr);
		kiov.iov_len = len;
		ret = ptrace_regset(child, (int)request, addr, &kiov);
		if (!ret)
			ret = put_user((compat_size_t)kiov.iov_len, &uiov->iov_len);
		return ret;
	}
	default:
		return ptrace_request(child, request, addr, data);
	}
}

extern "C" {

/* ptrace's body; a 32-bit tracer's requests go to the 32-bit register
 * and record layouts. */
static long ptrace_call(long request, long pid, unsigned long addr, unsigned long data, bool compat)
{
	struct task_struct *child;
	long ret;

	if (request == PTRACE_TRACEME)
		return ptrace_traceme();

	child = find_get_task_by_vpid((pid_t)pid);
	if (!child)
		return -ESRCH;

	if (request == PTRACE_ATTACH || request == PTRACE_SEIZE) {
		ret = ptrace_attach(child, request, addr, data);
		goto out_put_task_struct;
	}

	ret = ptrace_check_attach(child, request == PTRACE_KILL || request == PTRACE_INTERRUPT);
	if (ret < 0)
		goto out_put_task_struct;

	if (compat)
		ret = compat_arch_ptrace(child, request, (unsigned int)addr, (unsigned int)data);
	else
		ret = arch_ptrace(child, request, addr, data);
	if (ret || request != PTRACE_DETACH)
		ptrace_unfreeze_traced(child);

out_put_task_struct:
	put_task_struct(child);
	return ret;
}

long __do_sys_ptrace(long request, long pid, unsigned long addr, unsigned long data)
{
	return ptrace_call(request, pid, addr, data, false);
}

/* The 32-bit entry: four 32-bit values, sign-extended. */
long __ia32_compat_sys_ptrace(const struct pt_regs *regs)
{
	return ptrace_call((s32)regs->bx, (s32)regs->cx, (unsigned long)(long)(s32)regs->dx,
			   (unsigned long)(long)(s32)regs->si, true);
}

} // extern "C"

SYSCALL_WRAP4(ptrace, __do_sys_ptrace, long, request, long, pid, unsigned long, addr, unsigned long, data)
