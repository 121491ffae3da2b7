// What a scheduling request may ask, checked before any lock is taken: the
// policy and parameter ranges, the caller's rights (the nice and real-time
// priority limits, the capability that lifts them), and the sized request
// record's copy rules. The set-scheduler path repeats nothing of this under
// its locks; what can change meanwhile (the policy itself) it re-checks.
#include "sched_attr.h"

#include <korvu/capability.h>
#include <korvu/cred.h>
#include <korvu/errno.h>
#include <korvu/rcupdate.h>
#include <korvu/sched/signal.h>
#include <korvu/security.h>
#include <korvu/string.h>
#include <korvu/uaccess.h>
#include <uapi/korvu/resource.h>
#include <korvu/syscalls.h>

namespace {

constexpr u64 SCHED_FLAGS_VALID = SCHED_FLAG_ALL | SCHED_FLAG_SUGOV;
constexpr unsigned int SCHED_ATTR_SIZE_LIMIT = 4096; /* a page */
/* A policy number no set call takes, that the range queries still
 * answer. */
constexpr int SCHED_POLICY_RESERVED = 7;

int task_nice_of(const struct task_struct *p) { return PRIO_TO_NICE(p->static_prio); }

/* Whether p's soft "Max nice priority" limit admits nice. */
bool nice_within_rlimit(const struct task_struct *p, int nice)
{
	return (unsigned long)(20 - nice) <= task_rlimit(p, RLIMIT_NICE);
}


/* Whether the request needs the sys_nice capability: the first rule that
 * does not hold asks for it, and nothing after it is tried. */
bool request_needs_privilege(struct task_struct *p, int policy, bool reset_on_fork, const struct sched_attr *attr)
{
	if (policy == SCHED_NORMAL || policy == SCHED_BATCH) {
		if (attr->sched_nice < task_nice_of(p) && !nice_within_rlimit(p, attr->sched_nice))
			return true;
	}
	if (sched_policy_is_rt(policy)) {
		unsigned long rlim_rtprio = task_rlimit(p, RLIMIT_RTPRIO);

		if ((int)p->policy != policy && !rlim_rtprio)
			return true;
		if (attr->sched_priority > p->rt_priority && attr->sched_priority > rlim_rtprio)
			return true;
	}
	if (policy == SCHED_DEADLINE)
		return true;
	/* Leaving the idle policy raises the task to its nice level. */
	if (p->policy == SCHED_IDLE && policy != SCHED_IDLE && !nice_within_rlimit(p, task_nice_of(p)))
		return true;
	if (!check_same_owner(p))
		return true;
	/* Reset-on-fork keeps children from inheriting what the parent got;
	 * only privilege takes that away. */
	return p->sched_reset_on_fork && !reset_on_fork;
}

} // namespace

/* The caller acts as the target's owner: its effective user is the
 * target's effective or real one. */
bool check_same_owner(struct task_struct *p)
{
	const struct cred *cred = current_cred(), *pcred;
	bool match;

	rcu_read_lock();
	pcred = __task_cred(p);
	match = uid_eq(cred->euid, pcred->euid) || uid_eq(cred->euid, pcred->uid);
	rcu_read_unlock();
	return match;
}

extern "C" {

int sched_check_request(struct task_struct *p, int policy, bool reset_on_fork, const struct sched_attr *attr,
			bool user)
{
	int retval;

	if (!sched_policy_is_valid(policy))
		return -EINVAL;
	if (attr->sched_flags & ~SCHED_FLAGS_VALID)
		return -EINVAL;
	if (attr->sched_priority > MAX_RT_PRIO - 1)
		return -EINVAL;
	if (policy == SCHED_DEADLINE) {
		if (!__checkparam_dl(attr) || attr->sched_priority)
			return -EINVAL;
	} else if (sched_policy_is_rt(policy) != (attr->sched_priority != 0)) {
		return -EINVAL;
	}

	if (user) {
		if (request_needs_privilege(p, policy, reset_on_fork, attr) && !capable(CAP_SYS_NICE))
			return -EPERM;
		/* The governor's flag is the kernel's own. */
		if (attr->sched_flags & SCHED_FLAG_SUGOV)
			return -EINVAL;
		retval = security_task_setscheduler(p);
		if (retval)
			return retval;
	}

	/* Utilisation clamping is not supported. */
	if (attr->sched_flags & SCHED_FLAG_UTIL_CLAMP)
		return -EOPNOTSUPP;
	return 0;
}

void get_params(struct task_struct *p, struct sched_attr *attr)
{
	if (p->policy == SCHED_DEADLINE)
		__getparam_dl(p, attr);
	else if (sched_policy_is_rt((int)p->policy)) {
		attr->sched_priority = p->rt_priority;
	} else {
		attr->sched_nice = task_nice_of(p);
		attr->sched_runtime = p->se.slice;
	}
}

int sched_copy_attr(struct sched_attr __user *uattr, struct sched_attr *attr)
{
	u32 size;

	memset(attr, 0, sizeof(*attr));
	if (get_user(size, &uattr->size))
		return -EFAULT;
	if (!size)
		size = SCHED_ATTR_SIZE_VER0;
	if (size < SCHED_ATTR_SIZE_VER0 || size > SCHED_ATTR_SIZE_LIMIT)
		goto err_size;

	if (size > sizeof(*attr)) {
		/* Fields this kernel does not know must be left at zero. */
		int zeroed = check_zeroed_user((const char __user *)uattr + sizeof(*attr), size - sizeof(*attr));

		if (zeroed < 0)
			return zeroed;
		if (!zeroed)
			goto err_size;
		size = sizeof(*attr);
	}
	if (copy_from_user(attr, uattr, size))
		return -EFAULT;
	attr->size = size;

	if ((attr->sched_flags & SCHED_FLAG_UTIL_CLAMP) && size < SCHED_ATTR_SIZE_VER1)
		return -EINVAL;
	attr->sched_nice = clamp(attr->sched_nice, -20, 19);
	return 0;

err_size:
	/* Tell the caller the size the kernel knows; a fault here changes
	 * nothing. */
	(void)put_user((u32)sizeof(*attr), &uattr->size);
	return -E2BIG;
}

int sched_attr_copy_to_user(struct sched_attr __user *uattr, struct sched_attr *kattr, unsigned int usize)
{
	unsigned int ksize = sizeof(*kattr);

	if (!access_ok(uattr, usize))
		return -EFAULT;
	kattr->size = min(usize, ksize);
	if (copy_to_user(uattr, kattr, kattr->size))
		return -EFAULT;
	return 0;
}

bool can_nice(const struct task_struct *p, const int nice)
{
	return nice_within_rlimit(p, nice) || capable(CAP_SYS_NICE);
}

int task_prio(const struct task_struct *p) { return p->prio - MAX_RT_PRIO; }

long __do_sys_sched_get_priority_max(int policy)
{
	if (sched_policy_is_rt(policy))
		return MAX_RT_PRIO - 1;
	if (sched_policy_is_valid(policy) || policy == SCHED_POLICY_RESERVED)
		return 0;
	return -EINVAL;
}

long __do_sys_sched_get_priority_min(int policy)
{
	if (sched_policy_is_rt(policy))
		return 1;
	if (sched_policy_is_valid(policy) || policy == SCHED_POLICY_RESERVED)
		return 0;
	return -EINVAL;
}

} // extern "C"

/* ---- system-call entries ---- */

SYSCALL_WRAP1(sched_get_priority_max, __do_sys_sched_get_priority_max, int, policy)
SYSCALL_WRAP1(sched_get_priority_min, __do_sys_sched_get_priority_min, int, policy)
