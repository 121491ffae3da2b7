/* What a scheduling request may ask, apart from the run queue: the checks
 * of a request and of the caller's rights, and the copying of the request
 * record to and from user memory. The set-scheduler path and the system
 * calls use them; they touch no run queue, so the host tests them alone. */
#pragma once

#include <korvu/sched.h>
#include <uapi/korvu/sched/types.h>

/* In-kernel only: the frequency governor's deadline worker. */
#define SCHED_FLAG_SUGOV 0x10000000
/* The flag bits a deadline task keeps in dl.flags. */
#define SCHED_DL_FLAGS (SCHED_FLAG_RECLAIM | SCHED_FLAG_DL_OVERRUN | SCHED_FLAG_SUGOV)

/* Policy value of a request that keeps the task's current policy. */
#define SETPARAM_POLICY (-1)

/* Slices a normal or batch task may ask for, in ns. */
#define SCHED_SLICE_MIN 100000ULL
#define SCHED_SLICE_MAX 100000000ULL

static inline bool sched_policy_is_fair(int policy)
{
	return policy == SCHED_NORMAL || policy == SCHED_BATCH || policy == SCHED_IDLE;
}
static inline bool sched_policy_is_rt(int policy) { return policy == SCHED_FIFO || policy == SCHED_RR; }
static inline bool sched_policy_is_valid(int policy)
{
	return sched_policy_is_fair(policy) || sched_policy_is_rt(policy) || policy == SCHED_DEADLINE;
}

/* The priority a policy and its parameters give: -1 deadline, 99 minus the
 * real-time priority, or the nice level's. */
static inline int sched_attr_prio(int policy, const struct sched_attr *attr)
{
	if (policy == SCHED_DEADLINE)
		return -1;
	if (sched_policy_is_rt(policy))
		return MAX_RT_PRIO - 1 - (int)attr->sched_priority;
	return NICE_TO_PRIO(attr->sched_nice);
}

/* The caller acts as the target's owner: its effective user is the
 * target's effective or real one. */
bool check_same_owner(struct task_struct *p);

extern "C" {
/* The deadline class's parameter check, and its parameters as a request
 * would give them. */
bool __checkparam_dl(const struct sched_attr *attr);
void __getparam_dl(struct task_struct *p, struct sched_attr *attr);

/* Checks a request against p that need no lock: the policy, flags and
 * parameter ranges, and with user set the caller's rights and the security
 * hook. policy is the resolved policy (never SETPARAM_POLICY) and
 * reset_on_fork the reset-on-fork state asked for. 0 or the error of the
 * first check that fails. */
int sched_check_request(struct task_struct *p, int policy, bool reset_on_fork, const struct sched_attr *attr,
			bool user);

/* Fills attr's parameters from p's current ones, as a keep-parameters
 * request and the attribute query see them. */
void get_params(struct task_struct *p, struct sched_attr *attr);

/* Copies a sized request record in: 0, -E2BIG (the user's size field then
 * reads the kernel's), -EFAULT or -EINVAL. */
int sched_copy_attr(struct sched_attr __user *uattr, struct sched_attr *attr);
/* Copies the record out for a caller that knows usize bytes of it. */
int sched_attr_copy_to_user(struct sched_attr __user *uattr, struct sched_attr *kattr, unsigned int usize);

long __do_sys_sched_get_priority_max(int policy);
long __do_sys_sched_get_priority_min(int policy);
}
