// The arguments of a clone: which flag combinations are refused, and how
// clone3's extensible argument record is read and checked. Every check
// here runs before anything is allocated.
//
#include <korvu/capability.h>
#include <korvu/errno.h>
#include <korvu/nsproxy.h>
#include <korvu/pid.h>
#include <korvu/pid_namespace.h>
#include <korvu/sched.h>
#include <korvu/sched/signal.h>
#include <korvu/sched/task.h>
#include <korvu/string.h>
#include <korvu/uaccess.h>
#include <uapi/korvu/sched.h>

/* The largest clone3 record accepted: one page. */
#define CLONE_ARGS_SIZE_MAX 4096
/* Signals are numbered 1 to 64. */
#define CLONE_EXIT_SIGNAL_MAX 64
/* The low byte of clone3's flags may only ask for a new time namespace. */
#define CLONE3_REFUSED_LOW (CL_DETACHED | (CL_EXIT_SIGNAL_MASK & ~CL_NEW_TIME_NS))
/* Every flag clone3 knows: bits 0 to 33. */
#define CLONE3_KNOWN_FLAGS (CL_INTO_CGROUP | (CL_INTO_CGROUP - 1))

extern "C" {

/* Whether users without privilege may create user namespaces. */
int unprivileged_userns_clone = 1;

int clone_flags_check(u64 clone_flags)
{
	if ((clone_flags & (CL_NEW_MNT_NS | CL_SHARE_FS)) == (CL_NEW_MNT_NS | CL_SHARE_FS))
		return -EINVAL;
	if ((clone_flags & (CL_NEW_USER_NS | CL_SHARE_FS)) == (CL_NEW_USER_NS | CL_SHARE_FS))
		return -EINVAL;
	if ((clone_flags & CL_NEW_USER_NS) && !READ_ONCE(unprivileged_userns_clone) && !capable(CAP_SYS_ADMIN))
		return -EPERM;
	/* Threads share signal handlers; shared handlers need the shared
	 * address space they point into. */
	if ((clone_flags & CL_THREAD) && !(clone_flags & CL_SHARE_SIGHAND))
		return -EINVAL;
	if ((clone_flags & CL_SHARE_SIGHAND) && !(clone_flags & CL_SHARE_VM))
		return -EINVAL;
	/* A namespace's init has no parent inside it to give a sibling. */
	if ((clone_flags & CL_PARENT) && (current->signal->flags & SG_UNKILLABLE))
		return -EINVAL;
	/* A thread stays in its process's user and PID namespaces. */
	if (clone_flags & CL_THREAD) {
		if (clone_flags & (CL_NEW_USER_NS | CL_NEW_PID_NS))
			return -EINVAL;
		if (task_active_pid_ns(current) != current->nsproxy->pid_ns_for_children)
			return -EINVAL;
	}
	if ((clone_flags & CL_PIDFD) && (clone_flags & CL_DETACHED))
		return -EINVAL;
	return 0;
}

/* kargs->set_tid points at the caller's array of MAX_PID_NS_LEVEL ints. */
int copy_clone_args_from_user(struct kernel_clone_args *kargs, const struct clone_args __user *uargs, size_t usize)
{
	struct clone_args args;
	pid_t *kset_tid = kargs->set_tid;
	int err;

	if (unlikely(usize > CLONE_ARGS_SIZE_MAX))
		return -E2BIG;
	if (unlikely(usize < CLONE_ARGS_SIZE_VER0))
		return -EINVAL;
	err = copy_struct_from_user(&args, sizeof(args), uargs, usize);
	if (err)
		return err;

	if (unlikely(args.set_tid_size > MAX_PID_NS_LEVEL))
		return -EINVAL;
	if (unlikely(!args.set_tid && args.set_tid_size > 0))
		return -EINVAL;
	if (unlikely(args.set_tid && args.set_tid_size == 0))
		return -EINVAL;
	if (unlikely(args.exit_signal > CLONE_EXIT_SIGNAL_MAX))
		return -EINVAL;
	if ((args.flags & CL_INTO_CGROUP) && (args.cgroup > INT_MAX || usize < CLONE_ARGS_SIZE_VER2))
		return -EINVAL;

	*kargs = {};
	kargs->flags = args.flags;
	kargs->pidfd = (int __user *)(unsigned long)args.pidfd;
	kargs->child_tid = (int __user *)(unsigned long)args.child_tid;
	kargs->parent_tid = (int __user *)(unsigned long)args.parent_tid;
	kargs->exit_signal = (int)args.exit_signal;
	kargs->stack = (unsigned long)args.stack;
	kargs->stack_size = (unsigned long)args.stack_size;
	kargs->tls = (unsigned long)args.tls;
	kargs->set_tid_size = (size_t)args.set_tid_size;
	kargs->cgroup = (int)args.cgroup;
	kargs->set_tid = kset_tid;
	if (args.set_tid &&
	    copy_from_user(kset_tid, (const void __user *)(unsigned long)args.set_tid,
			   (unsigned long)args.set_tid_size * sizeof(pid_t)))
		return -EFAULT;
	return 0;
}

/* clone3's own refusals, after the record was read. A valid stack is
 * turned into the initial stack pointer (stacks grow down). */
bool clone3_args_valid(struct kernel_clone_args *kargs)
{
	if (kargs->flags & ~CLONE3_KNOWN_FLAGS)
		return false;
	if (kargs->flags & CLONE3_REFUSED_LOW)
		return false;
	if ((kargs->flags & (CL_SHARE_SIGHAND | CL_CLEAR_SIGHAND)) == (CL_SHARE_SIGHAND | CL_CLEAR_SIGHAND))
		return false;
	if ((kargs->flags & (CL_THREAD | CL_PARENT)) && kargs->exit_signal)
		return false;
	if (!kargs->stack) {
		if (kargs->stack_size)
			return false;
	} else {
		if (!kargs->stack_size)
			return false;
		if (kargs->stack + kargs->stack_size < kargs->stack)
			return false;
		if (kargs->stack + kargs->stack_size > TASK_SIZE_MAX)
			return false;
		kargs->stack += kargs->stack_size;
	}
	return true;
}

} // extern "C"
