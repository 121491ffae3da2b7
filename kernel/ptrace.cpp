// Process tracing: the tracer-tracee link, its set-up at fork and the
// event stops that report a new child, and the access check that other
// subsystems use before they let one task look into another. The ptrace
// call and its requests are in ptrace_request.cpp.
//
// The link (ptrace, parent, ptrace_entry on the tracer's ptraced list) is
// changed under tasklist_lock written with interrupts off; the tracee's
// job-control bits, exit_code and last_siginfo under its siglock, inside
// it. Attach takes the tracee's cred_guard_mutex first, so that an exec
// computes its credentials wholly before or wholly after the attach.
//
// A request other than attach, kill and interrupt needs the tracee in its
// traced stop: ptrace_check_attach freezes it there (JC_PTRACE_FROZEN, so
// that a fatal signal does not end the stop under the request's feet) and
// the request runs on its registers and memory without further locks;
// ptrace_unfreeze_traced lets a kill that arrived meanwhile take effect.
#include <korvu/capability.h>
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
#include <arch/ptrace.h>
#include <arch/syscall.h>
#include <uapi/korvu/seccomp.h>

extern "C" {

/* Dumpable for the owning user: the mode in the low two bits of the
 * address space's flags. */
#define DUMPABLE_USER 1

/* Caller holds tasklist_lock for writing. */
void __ptrace_link(struct task_struct *child, struct task_struct *new_parent, const struct cred *ptracer_cred)
{
	BUG_ON(!list_empty(&child->ptrace_entry));
	list_add(&child->ptrace_entry, &new_parent->ptraced);
	child->parent = new_parent;
	child->ptracer_cred = get_cred(ptracer_cred);
}

/* Caller holds tasklist_lock for writing. */
void __ptrace_unlink(struct task_struct *child)
{
	const struct cred *old_cred;

	BUG_ON(!child->ptrace);
	clear_task_syscall_work(child, SYSCALL_WORK_BIT_SYSCALL_TRACE);
	clear_task_syscall_work(child, SYSCALL_WORK_BIT_SYSCALL_EMU);
	child->parent = child->real_parent;
	list_del_init(&child->ptrace_entry);
	old_cred = child->ptracer_cred;
	child->ptracer_cred = nullptr;
	put_cred(old_cred);

	spin_lock(&child->sighand->siglock);
	child->ptrace = 0;
	task_clear_jobctl_pending(child, JC_TRAP_MASK);
	task_clear_jobctl_trapping(child);

	/* A group stop the tracer kept it out of is taken up again. */
	if (!(child->flags & PF_EXITING) &&
	    ((child->signal->flags & SG_STOP_STOPPED) || child->signal->group_stop_count))
		child->jobctl |= JC_STOP_PENDING;

	/* Woken from the traced stop, it re-enters the stop it owes, if any. */
	if ((child->jobctl & JC_STOP_PENDING) || (child->jobctl & JC_TRACED)) {
		child->jobctl &= ~JC_TRACED;
		signal_wake_up_state(child, __TASK_TRACED);
	}
	spin_unlock(&child->sighand->siglock);
}

} // extern "C"

#include "ptrace_internal.h"

/* Whether the tracer's group ignores its children's exits. */
static bool ignoring_children(struct sighand_struct *sigh)
{
	bool ret;

	spin_lock(&sigh->siglock);
	ret = sigh->action[SIGCHLD - 1].sa_handler == SIG_IGN ||
	      (sigh->action[SIGCHLD - 1].sa_flags & SA_NOCLDWAIT);
	spin_unlock(&sigh->siglock);
	return ret;
}

/* Caller holds tasklist_lock for writing. */
bool __ptrace_detach(struct task_struct *tracer, struct task_struct *p)
{
	bool dead;

	__ptrace_unlink(p);
	if (p->exit_state != EXIT_ZOMBIE)
		return false;

	dead = !thread_group_leader(p);
	if (!dead && thread_group_empty(p)) {
		if (!same_thread_group(p->real_parent, tracer))
			dead = do_notify_parent(p, p->exit_signal);
		else if (ignoring_children(tracer->sighand)) {
			__wake_up_parent(p, tracer);
			dead = true;
		}
	}
	if (dead)
		p->exit_state = EXIT_DEAD;
	return dead;
}

extern "C" {

/* Caller holds tasklist_lock for writing. */
void exit_ptrace(struct task_struct *tracer, struct list_head *dead)
{
	struct task_struct *p, *n;

	list_for_each_entry_safe(p, n, &tracer->ptraced, ptrace_entry) {
		if (unlikely(p->ptrace & PT_EXITKILL))
			send_sig_info(SIGKILL, SINFO_PRIV, p);
		if (__ptrace_detach(tracer, p))
			list_add(&p->ptrace_entry, dead);
	}
}

} // extern "C"

static bool ptrace_has_cap(struct user_namespace *ns, unsigned int mode)
{
	if (mode & PTRACE_MODE_NOAUDIT)
		return ns_capable_noaudit(ns, CAP_SYS_PTRACE);
	return ns_capable(ns, CAP_SYS_PTRACE);
}

extern "C" {

/* Caller holds task's alloc_lock. */
int __ptrace_may_access(struct task_struct *task, unsigned int mode)
{
	const struct cred *cred = current_cred(), *tcred;
	struct mm_struct *mm;
	kuid_t caller_uid;
	kgid_t caller_gid;

	if (!(mode & PTRACE_MODE_FSCREDS) == !(mode & PTRACE_MODE_REALCREDS)) {
		WARN(1, "denying ptrace access check without PTRACE_MODE_*CREDS\n");
		return -EPERM;
	}

	/* A thread may always look at its own group. */
	if (same_thread_group(task, current))
		return 0;

	rcu_read_lock();
	if (mode & PTRACE_MODE_FSCREDS) {
		caller_uid = cred->fsuid;
		caller_gid = cred->fsgid;
	} else {
		caller_uid = cred->uid;
		caller_gid = cred->gid;
	}
	tcred = __task_cred(task);
	if (!(uid_eq(caller_uid, tcred->euid) && uid_eq(caller_uid, tcred->suid) && uid_eq(caller_uid, tcred->uid) &&
	      gid_eq(caller_gid, tcred->egid) && gid_eq(caller_gid, tcred->sgid) && gid_eq(caller_gid, tcred->gid)) &&
	    !ptrace_has_cap(tcred->user_ns, mode)) {
		rcu_read_unlock();
		return -EPERM;
	}
	rcu_read_unlock();

	/* Whether the target's memory may be shown is read after its
	 * credentials: an exec changes both in the other order. */
	smp_rmb();
	mm = task->mm;
	if (mm) {
		if ((mm->flags & 3) != DUMPABLE_USER && !ptrace_has_cap(mm->user_ns, mode))
			return -EPERM;
	} else if (!task->user_dumpable && !ptrace_has_cap(&init_user_ns, mode)) {
		return -EPERM;
	}
	return security_ptrace_access_check(task, mode);
}

bool ptrace_may_access(struct task_struct *task, unsigned int mode)
{
	int err;

	task_lock(task);
	err = __ptrace_may_access(task, mode);
	task_unlock(task);
	return !err;
}

int check_ptrace_options(unsigned long data)
{
	if (data & ~(unsigned long)PTRACE_O_MASK)
		return -EINVAL;
	if (unlikely(data & PTRACE_O_SUSPEND_SECCOMP)) {
		if (!capable(CAP_SYS_ADMIN) || current->seccomp.mode != SECCOMP_MODE_DISABLED ||
		    (current->ptrace & PT_SUSPEND_SECCOMP))
			return -EPERM;
	}
	return 0;
}

} // extern "C"

extern "C" {

void ptrace_event_pid(int event, struct pid *pid)
{
	unsigned long message = 0;
	struct pid_namespace *ns;

	rcu_read_lock();
	ns = task_active_pid_ns(rcu_dereference(current->parent));
	if (ns)
		message = (unsigned long)pid_nr_ns(pid, ns);
	rcu_read_unlock();
	ptrace_event(event, message);
}

/* Caller holds tasklist_lock for writing. */
void ptrace_init_task(struct task_struct *child, bool ptrace)
{
	INIT_LIST_HEAD(&child->ptrace_entry);
	INIT_LIST_HEAD(&child->ptraced);
	child->jobctl = 0;
	child->ptrace = 0;
	child->parent = child->real_parent;

	if (unlikely(ptrace) && current->ptrace) {
		child->ptrace = current->ptrace;
		__ptrace_link(child, current->parent, current->ptracer_cred);
		/* A seized tracer meets the child in a trap stop; an attached
		 * one sees it stop with SIGSTOP. */
		if (child->ptrace & PT_SEIZED)
			task_set_jobctl_pending(child, JC_TRAP_STOP);
		else
			sigaddset(&child->pending.signal, SIGSTOP);
	} else {
		child->ptracer_cred = nullptr;
	}
}

} // extern "C"
