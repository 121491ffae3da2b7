// Process tracing: the tracer-tracee link and the access check that other
// subsystems use before they let one task look into another.
//
// The link (ptrace, parent, ptrace_entry on the tracer's ptraced list) is
// changed under tasklist_lock written with interrupts off; the tracee's
// job-control bits under its siglock, inside it.
//
// Provisional: the ptrace system call and its requests come later; so do
// the security modules' say in the access check.
#include <korvu/capability.h>
#include <korvu/cred.h>
#include <korvu/errno.h>
#include <korvu/kernel.h>
#include <korvu/mm_types.h>
#include <korvu/printk.h>
#include <korvu/ptrace.h>
#include <korvu/rcupdate.h>
#include <korvu/sched/signal.h>
#include <korvu/sched/task.h>
#include <korvu/signal.h>
#include <korvu/user_namespace.h>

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

/* Detaches p from tracer; true when p is a zombie nobody else will reap.
 * Caller holds tasklist_lock for writing. */
static bool __ptrace_detach(struct task_struct *tracer, struct task_struct *p)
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

static bool ptrace_has_cap(struct user_namespace *ns, unsigned int mode)
{
	if (mode & PTRACE_MODE_NOAUDIT)
		return ns_capable_noaudit(ns, CAP_SYS_PTRACE);
	return ns_capable(ns, CAP_SYS_PTRACE);
}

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
	return 0;
}

bool ptrace_may_access(struct task_struct *task, unsigned int mode)
{
	int err;

	task_lock(task);
	err = __ptrace_may_access(task, mode);
	task_unlock(task);
	return !err;
}

} // extern "C"
