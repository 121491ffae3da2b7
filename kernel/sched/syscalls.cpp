// Scheduling policies and parameters: the one path every change of a
// task's policy, priority or nice value takes, its in-kernel front ends,
// and the bodies of the scheduling system calls.
//
// A change takes the cpuset lock (deadline tasks only), then the task's
// pi_lock, then its run-queue lock, and moves the task off and back on its
// queue around the new values. Priority inheritance is respected: a task
// that holds a boosted priority keeps it until the boost ends, and the
// inheritance chain is walked again once both spin locks are dropped.
#include "sched.h"
#include "sched_attr.h"

#include <arch/ptrace.h>
#include <korvu/capability.h>
#include <korvu/compat.h>
#include <korvu/errno.h>
#include <korvu/jiffies.h>
#include <korvu/numa.h>
#include <korvu/rcupdate.h>
#include <korvu/rtmutex.h>
#include <korvu/security.h>
#include <korvu/slab.h>
#include <korvu/pid.h>
#include <korvu/time.h>
#include <korvu/uaccess.h>
#include <korvu/syscalls.h>

namespace {

/* Whether a request for p's own policy asks for anything p does not have
 * already; the idle policy has nothing to compare. */
bool request_changes_task(struct task_struct *p, int policy, const struct sched_attr *attr)
{
	switch (policy) {
	case SCHED_NORMAL:
	case SCHED_BATCH:
		return attr->sched_nice != PRIO_TO_NICE(p->static_prio) || attr->sched_runtime != p->se.slice;
	case SCHED_FIFO:
	case SCHED_RR:
		return attr->sched_priority != p->rt_priority;
	case SCHED_DEADLINE:
		return dl_param_changed(p, attr);
	default:
		return false;
	}
}

/* The task's own priority from its policy and parameters. */
int normal_prio_of(struct task_struct *p)
{
	if (p->policy == SCHED_DEADLINE)
		return -1;
	if (sched_policy_is_rt((int)p->policy))
		return MAX_RT_PRIO - 1 - (int)p->rt_priority;
	return p->static_prio;
}

/* Writes the request's values into p. Run queue locked, p off its queue. */
void set_sched_params(struct task_struct *p, int policy, const struct sched_attr *attr)
{
	p->policy = (unsigned int)policy;
	if (policy == SCHED_DEADLINE)
		__setparam_dl(p, attr);
	else if (policy == SCHED_NORMAL || policy == SCHED_BATCH) {
		p->static_prio = NICE_TO_PRIO(attr->sched_nice);
		if (attr->sched_runtime) {
			p->se.custom_slice = 1;
			p->se.slice = clamp(attr->sched_runtime, SCHED_SLICE_MIN, SCHED_SLICE_MAX);
		} else {
			p->se.custom_slice = 0;
			p->se.slice = sysctl_sched_base_slice;
		}
	}

	/* Real-time tasks get no timer slack; others get theirs back. */
	if (policy == SCHED_DEADLINE || sched_policy_is_rt(policy))
		p->timer_slack_ns = 0;
	else if (!p->timer_slack_ns)
		p->timer_slack_ns = p->default_timer_slack_ns;

	p->rt_priority = attr->sched_priority;
	p->normal_prio = normal_prio_of(p);
	set_load_weight(p, true);
}

/* The effective priority p may run with: prio, or its inheritance donor's
 * when that is more urgent. Caller holds p's pi_lock. */
int rt_effective_prio(struct task_struct *p, int prio)
{
	struct task_struct *pi_task = p->pi_top_task;

	return pi_task ? min(prio, pi_task->prio) : prio;
}

int setscheduler_from_param(struct task_struct *p, int policy, const struct sched_param *param, bool check)
{
	struct sched_attr attr = {};

	attr.sched_policy = (u32)policy;
	attr.sched_priority = (u32)param->sched_priority;
	attr.sched_nice = PRIO_TO_NICE(p->static_prio);
	if (p->se.custom_slice)
		attr.sched_runtime = p->se.slice;
	/* The legacy reset-on-fork bit rides on the policy number. */
	if (policy != SETPARAM_POLICY && (policy & SCHED_RESET_ON_FORK)) {
		attr.sched_flags |= SCHED_FLAG_RESET_ON_FORK;
		attr.sched_policy = (u32)(policy & ~SCHED_RESET_ON_FORK);
	}
	return __sched_setscheduler(p, &attr, check, true);
}

/* FIFO at prio for a kernel thread; a refusal leaves its policy as it was
 * and is worth one warning. */
void set_fifo_prio(struct task_struct *p, int prio)
{
	struct sched_param sp = { .sched_priority = prio };

	WARN_ON_ONCE(setscheduler_from_param(p, SCHED_FIFO, &sp, false) != 0);
}

/* The task a system call names: pid 0 is the caller. Under RCU. */
struct task_struct *find_process_by_pid(pid_t pid) { return pid ? find_task_by_vpid(pid) : current; }

/* Looks pid up and takes a reference, or NULL. */
struct task_struct *get_process_by_pid(pid_t pid)
{
	struct task_struct *p;

	rcu_read_lock();
	p = find_process_by_pid(pid);
	if (p)
		get_task_struct(p);
	rcu_read_unlock();
	return p;
}

/* Runs fn on the task pid names, under RCU, if the security hook lets the
 * caller see its scheduling: fn's result, -ESRCH or the hook's error. */
template <typename F> long with_sched_target(pid_t pid, F fn)
{
	struct task_struct *p;
	long retval;

	rcu_read_lock();
	p = find_process_by_pid(pid);
	retval = p ? security_task_getscheduler(p) : -ESRCH;
	if (!retval)
		retval = fn(p);
	rcu_read_unlock();
	return retval;
}

long do_sched_setscheduler(pid_t pid, int policy, struct sched_param __user *param)
{
	struct sched_param lparam;
	struct task_struct *p;
	int retval;

	if (!param || pid < 0)
		return -EINVAL;
	if (copy_from_user(&lparam, param, sizeof(lparam)))
		return -EFAULT;
	p = get_process_by_pid(pid);
	if (!p)
		return -ESRCH;
	retval = setscheduler_from_param(p, policy, &lparam, true);
	put_task_struct(p);
	return retval;
}

void do_sched_yield(void)
{
	struct rq_flags rf;
	struct rq *rq;

	local_irq_disable();
	rq = this_rq();
	rq_lock(rq, &rf);
	update_rq_clock(rq);
	if (current->sched_class->yield_task)
		current->sched_class->yield_task(rq);
	preempt_disable();
	rq_unlock(rq, &rf);
	local_irq_enable_if_booted();
	sched_preempt_enable_no_resched();
	schedule();
}

/* The user's mask: a shorter one is taken as clear beyond its end, a
 * longer one is cut to the kernel's size (whole 64-bit words for the
 * possible CPUs). */
int get_user_cpu_mask(unsigned long __user *user_mask_ptr, unsigned int len, struct cpumask *new_mask)
{
	unsigned int size = cpumask_size();

	if (len < size)
		cpumask_clear(new_mask);
	else if (len > size)
		len = size;
	return copy_from_user(new_mask, user_mask_ptr, len) ? -EFAULT : 0;
}

} // namespace

extern "C" {

int dl_task_check_affinity(struct task_struct *p, const struct cpumask *mask)
{
	int ret = 0;

	/* A deadline task's bandwidth was admitted for its whole root
	 * domain: it may not shrink below that while bandwidth counts. */
	if (p->policy != SCHED_DEADLINE || sysctl_sched_rt_runtime < 0)
		return 0;
	rcu_read_lock();
	if (!cpumask_subset(task_rq(p)->rd->span, mask))
		ret = -EBUSY;
	rcu_read_unlock();
	return ret;
}

int __sched_setaffinity(struct task_struct *p, struct affinity_context *ctx)
{
	cpumask_var_t cpus_allowed, new_mask;
	int retval;

	if (!alloc_cpumask_var(&cpus_allowed, GFP_KERNEL))
		return -ENOMEM;
	if (!alloc_cpumask_var(&new_mask, GFP_KERNEL)) {
		retval = -ENOMEM;
		goto out_free_cpus_allowed;
	}
	cpuset_cpus_allowed(p, cpus_allowed);
	cpumask_and(new_mask, ctx->new_mask, cpus_allowed);
	ctx->new_mask = new_mask;
	ctx->flags |= AFFINITY_CHECK;

	retval = dl_task_check_affinity(p, new_mask);
	if (retval)
		goto out_free_new_mask;
	retval = __set_cpus_allowed_ptr(p, ctx);
	if (retval)
		goto out_free_new_mask;

	/* The cpuset changed meanwhile: fall back to what it allows now,
	 * within what was asked for when that still overlaps. */
	cpuset_cpus_allowed(p, cpus_allowed);
	if (!cpumask_subset(new_mask, cpus_allowed)) {
		cpumask_copy(new_mask, cpus_allowed);
		if ((ctx->flags & AFFINITY_USER) && ctx->user_mask && !cpumask_and(new_mask, new_mask, ctx->user_mask))
			cpumask_copy(new_mask, cpus_allowed);
		(void)__set_cpus_allowed_ptr(p, ctx);
		retval = -EINVAL;
	}
out_free_new_mask:
	free_cpumask_var(new_mask);
out_free_cpus_allowed:
	free_cpumask_var(cpus_allowed);
	return retval;
}

long sched_setaffinity(pid_t pid, const struct cpumask *in_mask)
{
	struct affinity_context ac;
	struct cpumask *user_mask;
	struct task_struct *p;
	int retval;

	p = get_process_by_pid(pid);
	if (!p)
		return -ESRCH;
	if (p->flags & PF_NO_SETAFFINITY) {
		retval = -EINVAL;
		goto out_put_task;
	}
	if (!check_same_owner(p)) {
		bool capable;

		rcu_read_lock();
		capable = ns_capable(__task_cred(p)->user_ns, CAP_SYS_NICE);
		rcu_read_unlock();
		if (!capable) {
			retval = -EPERM;
			goto out_put_task;
		}
	}
	retval = security_task_setscheduler(p);
	if (retval)
		goto out_put_task;

	user_mask = alloc_user_cpus_ptr(NUMA_NO_NODE);
	if (!user_mask) {
		retval = -ENOMEM;
		goto out_put_task;
	}
	cpumask_copy(user_mask, in_mask);
	ac = { .new_mask = in_mask, .user_mask = user_mask, .flags = AFFINITY_USER };
	retval = __sched_setaffinity(p, &ac);
	/* The task's previous user mask, if the affinity code swapped it in. */
	kfree(ac.user_mask);
out_put_task:
	put_task_struct(p);
	return retval;
}

long sched_getaffinity(pid_t pid, struct cpumask *mask)
{
	return with_sched_target(pid, [mask](struct task_struct *p) -> long {
		unsigned long flags;

		/* pi_lock orders the read after any affinity change. */
		raw_spin_lock_irqsave(&p->pi_lock, flags);
		cpumask_and(mask, &p->cpus_mask, cpu_active_mask);
		raw_spin_unlock_irqrestore(&p->pi_lock, flags);
		return 0;
	});
}

int yield_to(struct task_struct *p, bool preempt)
{
	struct task_struct *curr = current;
	struct rq *rq, *p_rq;
	unsigned long flags;
	int yielded = 0;

	raw_spin_lock_irqsave(&p->pi_lock, flags);
	rq = this_rq();
again:
	p_rq = task_rq(p);
	/* Nobody else to run on either side: the caller keeps the CPU. */
	if (rq->nr_running == 1 && p_rq->nr_running == 1) {
		yielded = -ESRCH;
		goto out_irq;
	}
	double_rq_lock(rq, p_rq);
	if (task_rq(p) != p_rq) {
		double_rq_unlock(rq, p_rq);
		goto again;
	}
	if (!curr->sched_class->yield_to_task || curr->sched_class != p->sched_class)
		goto out_unlock;
	if (READ_ONCE(p->on_cpu) || !task_is_running(p))
		goto out_unlock;
	yielded = curr->sched_class->yield_to_task(rq, p);
	if (yielded && preempt && rq != p_rq)
		resched_curr(p_rq);
out_unlock:
	double_rq_unlock(rq, p_rq);
out_irq:
	raw_spin_unlock_irqrestore(&p->pi_lock, flags);
	if (yielded > 0)
		schedule();
	return yielded;
}

int __sched_setscheduler(struct task_struct *p, const struct sched_attr *attr, bool user, bool pi)
{
	int oldpolicy = SETPARAM_POLICY, policy = (int)attr->sched_policy;
	int retval, oldprio, newprio, queue_flags = DEQUEUE_SAVE | DEQUEUE_MOVE | DEQUEUE_NOCLOCK;
	const struct sched_class *prev_class, *next_class;
	struct balance_callback *head;
	bool queued, running, reset_on_fork, cpuset_locked = false;
	struct rq_flags rf;
	struct rq *rq;

	/* The inheritance walk afterwards may sleep. */
	BUG_ON(pi && !in_task());
recheck:
	if (policy < 0) {
		reset_on_fork = p->sched_reset_on_fork;
		policy = oldpolicy = (int)p->policy;
	} else {
		reset_on_fork = !!(attr->sched_flags & SCHED_FLAG_RESET_ON_FORK);
	}
	retval = sched_check_request(p, policy, reset_on_fork, attr, user);
	if (retval)
		return retval;

	/* Deadline bandwidth follows the cpusets, which must hold still. */
	if (policy == SCHED_DEADLINE || p->policy == SCHED_DEADLINE) {
		cpuset_locked = true;
		cpuset_lock();
	}

	rq = task_rq_lock(p, &rf);
	update_rq_clock(rq);

	if (p == rq->stop) {
		retval = -EINVAL;
		goto unlock;
	}

	if ((int)p->policy == policy && !request_changes_task(p, policy, attr)) {
		p->sched_reset_on_fork = reset_on_fork;
		retval = 0;
		goto unlock;
	}

	/* Someone else changed the policy that was to be kept: start over. */
	if (unlikely(oldpolicy != SETPARAM_POLICY && oldpolicy != (int)p->policy)) {
		policy = oldpolicy = SETPARAM_POLICY;
		task_rq_unlock(rq, p, &rf);
		if (cpuset_locked) {
			cpuset_unlock();
			cpuset_locked = false;
		}
		goto recheck;
	}

	if ((policy == SCHED_DEADLINE || dl_prio(p->prio)) && sched_dl_overflow(p, policy, attr)) {
		retval = -EBUSY;
		goto unlock;
	}

	p->sched_reset_on_fork = reset_on_fork;
	oldprio = p->prio;
	newprio = sched_attr_prio(policy, attr);
	if (pi) {
		/* A boosted task keeps its boost; its queue place only moves
		 * when its effective priority does. */
		newprio = rt_effective_prio(p, newprio);
		if (newprio == oldprio)
			queue_flags &= ~DEQUEUE_MOVE;
	}

	prev_class = p->sched_class;
	next_class = __setscheduler_class(policy, newprio);
	sched_change_dequeue(rq, p, next_class, queue_flags, &queued, &running);

	if (!(attr->sched_flags & SCHED_FLAG_KEEP_PARAMS))
		set_sched_params(p, policy, attr);
	p->prio = newprio;
	p->sched_class = next_class;
	check_class_changing(rq, p, prev_class);

	if (queued) {
		/* A task that lost urgency runs first among its new peers. */
		if (oldprio < p->prio)
			queue_flags |= ENQUEUE_HEAD;
		enqueue_task(rq, p, queue_flags);
	}
	if (running)
		set_next_task(rq, p);
	check_class_changed(rq, p, prev_class, oldprio);

	/* The balance callbacks run before anything else may take the run
	 * queue. */
	preempt_disable();
	head = splice_balance_callbacks(rq);
	task_rq_unlock(rq, p, &rf);
	if (cpuset_locked)
		cpuset_unlock();
	if (pi)
		rt_mutex_adjust_pi(p);
	balance_callbacks(rq, head);
	preempt_enable();
	return 0;

unlock:
	task_rq_unlock(rq, p, &rf);
	if (cpuset_locked)
		cpuset_unlock();
	return retval;
}

int sched_setscheduler(struct task_struct *p, int policy, const struct sched_param *param)
{
	return setscheduler_from_param(p, policy, param, true);
}

int sched_setscheduler_nocheck(struct task_struct *p, int policy, const struct sched_param *param)
{
	return setscheduler_from_param(p, policy, param, false);
}

int sched_setattr(struct task_struct *p, const struct sched_attr *attr)
{
	return __sched_setscheduler(p, attr, true, true);
}

int sched_setattr_nocheck(struct task_struct *p, const struct sched_attr *attr)
{
	return __sched_setscheduler(p, attr, false, true);
}

/* Kernel threads that need real-time service take one of these, never a
 * priority of their own choosing: the middle of the range, which leaves
 * user space room above, or the bottom. */
void sched_set_fifo(struct task_struct *p) { set_fifo_prio(p, MAX_RT_PRIO / 2); }

void sched_set_fifo_low(struct task_struct *p) { set_fifo_prio(p, 1); }

void sched_set_normal(struct task_struct *p, int nice)
{
	struct sched_attr attr = {};

	attr.sched_policy = SCHED_NORMAL;
	attr.sched_nice = nice;
	WARN_ON_ONCE(sched_setattr_nocheck(p, &attr) != 0);
}

void set_user_nice(struct task_struct *p, long nice)
{
	bool queued, running;
	struct rq_flags rf;
	int old_prio;
	struct rq *rq;

	if (nice < -20 || nice > 19 || PRIO_TO_NICE(p->static_prio) == nice)
		return;
	rq = task_rq_lock(p, &rf);
	update_rq_clock(rq);

	/* A real-time or deadline task keeps the nice value for when it
	 * returns to a fair policy. */
	if (p->policy == SCHED_DEADLINE || sched_policy_is_rt((int)p->policy)) {
		p->static_prio = NICE_TO_PRIO(nice);
		goto out_unlock;
	}

	sched_change_dequeue(rq, p, p->sched_class, DEQUEUE_SAVE | DEQUEUE_NOCLOCK, &queued, &running);
	p->static_prio = NICE_TO_PRIO(nice);
	set_load_weight(p, true);
	old_prio = p->prio;
	p->normal_prio = normal_prio_of(p);
	/* A boost by inheritance stays until the lock is released. */
	if (p->prio >= MAX_RT_PRIO)
		p->prio = p->normal_prio;
	if (queued)
		enqueue_task(rq, p, ENQUEUE_RESTORE | ENQUEUE_NOCLOCK);
	if (running)
		set_next_task(rq, p);
	if (p->sched_class->prio_changed)
		p->sched_class->prio_changed(rq, p, old_prio);
out_unlock:
	task_rq_unlock(rq, p, &rf);
}

void yield(void)
{
	__set_current_state(TASK_RUNNING);
	do_sched_yield();
}

/* --- System calls --- */

static long __do_sys_sched_yield(void)
{
	do_sched_yield();
	return 0;
}

long __do_sys_nice(int increment)
{
	long nice;
	int retval;

	increment = clamp(increment, -40, 40);
	nice = clamp((long)PRIO_TO_NICE(current->static_prio) + increment, -20L, 19L);
	if (increment < 0 && !can_nice(current, (int)nice))
		return -EPERM;
	retval = security_task_setnice(current, (int)nice);
	if (retval)
		return retval;
	set_user_nice(current, nice);
	return 0;
}

static long __do_sys_sched_setscheduler(pid_t pid, int policy, struct sched_param __user *param)
{
	if (policy < 0)
		return -EINVAL;
	return do_sched_setscheduler(pid, policy, param);
}

static long __do_sys_sched_setparam(pid_t pid, struct sched_param __user *param)
{
	return do_sched_setscheduler(pid, SETPARAM_POLICY, param);
}

static long __do_sys_sched_setattr(pid_t pid, struct sched_attr __user *uattr, unsigned int flags)
{
	struct sched_attr attr;
	struct task_struct *p;
	int retval;

	if (!uattr || pid < 0 || flags)
		return -EINVAL;
	retval = sched_copy_attr(uattr, &attr);
	if (retval)
		return retval;
	if ((int)attr.sched_policy < 0)
		return -EINVAL;
	if (attr.sched_flags & SCHED_FLAG_KEEP_POLICY)
		attr.sched_policy = (u32)SETPARAM_POLICY;

	p = get_process_by_pid(pid);
	if (!p)
		return -ESRCH;
	if (attr.sched_flags & SCHED_FLAG_KEEP_PARAMS)
		get_params(p, &attr);
	retval = sched_setattr(p, &attr);
	put_task_struct(p);
	return retval;
}

long __do_sys_sched_getscheduler(pid_t pid)
{
	if (pid < 0)
		return -EINVAL;
	return with_sched_target(pid, [](struct task_struct *p) -> long {
		return p->policy | (p->sched_reset_on_fork ? SCHED_RESET_ON_FORK : 0);
	});
}

static long __do_sys_sched_getparam(pid_t pid, struct sched_param __user *param)
{
	struct sched_param lp = { .sched_priority = 0 };
	long retval;

	if (!param || pid < 0)
		return -EINVAL;
	retval = with_sched_target(pid, [&lp](struct task_struct *p) -> long {
		if (sched_policy_is_rt((int)p->policy))
			lp.sched_priority = (int)p->rt_priority;
		return 0;
	});
	if (retval)
		return retval;
	return copy_to_user(param, &lp, sizeof(lp)) ? -EFAULT : 0;
}

static long __do_sys_sched_getattr(pid_t pid, struct sched_attr __user *uattr, unsigned int usize, unsigned int flags)
{
	struct sched_attr kattr = {};
	long retval;

	if (!uattr || pid < 0 || usize > 4096 || usize < SCHED_ATTR_SIZE_VER0 || flags)
		return -EINVAL;
	retval = with_sched_target(pid, [&kattr](struct task_struct *p) -> long {
		kattr.sched_policy = p->policy;
		if (p->sched_reset_on_fork)
			kattr.sched_flags |= SCHED_FLAG_RESET_ON_FORK;
		get_params(p, &kattr);
		/* The governor's flag is never shown. */
		kattr.sched_flags &= SCHED_FLAG_ALL;
		return 0;
	});
	if (retval)
		return retval;
	return sched_attr_copy_to_user(uattr, &kattr, usize);
}

/* The task's round-robin slice, in either time layout. */
static long rr_get_interval(pid_t pid, void __user *interval, bool time32)
{
	unsigned int time_slice = 0;
	struct timespec64 t;
	long retval;

	if (pid < 0)
		return -EINVAL;
	retval = with_sched_target(pid, [&time_slice](struct task_struct *p) -> long {
		struct rq_flags rf;
		struct rq *rq = task_rq_lock(p, &rf);

		if (p->sched_class->get_rr_interval)
			time_slice = p->sched_class->get_rr_interval(rq, p);
		task_rq_unlock(rq, p, &rf);
		return 0;
	});
	if (retval)
		return retval;
	jiffies_to_timespec64(time_slice, &t);
	if (time32)
		return put_old_timespec32(&t, interval);
	return put_timespec64(&t, (struct __kernel_timespec __user *)interval);
}

static long __do_sys_sched_rr_get_interval(pid_t pid, struct __kernel_timespec __user *interval)
{
	return rr_get_interval(pid, interval, false);
}

static long sched_rr_get_interval_time32(pid_t pid, void __user *interval)
{
	return rr_get_interval(pid, interval, true);
}

static long __do_sys_sched_setaffinity(pid_t pid, unsigned int len, unsigned long __user *user_mask_ptr)
{
	cpumask_var_t new_mask;
	long retval;

	if (!alloc_cpumask_var(&new_mask, GFP_KERNEL))
		return -ENOMEM;
	retval = get_user_cpu_mask(user_mask_ptr, len, new_mask);
	if (retval == 0)
		retval = sched_setaffinity(pid, new_mask);
	free_cpumask_var(new_mask);
	return retval;
}

static long __do_sys_sched_getaffinity(pid_t pid, unsigned int len, unsigned long __user *user_mask_ptr)
{
	unsigned int retlen = min(len, cpumask_size());
	cpumask_var_t mask;
	long ret;

	/* The buffer holds whole 64-bit words for every possible CPU. */
	if ((len * BITS_PER_BYTE) < nr_cpu_ids || (len & (sizeof(unsigned long) - 1)))
		return -EINVAL;
	if (!zalloc_cpumask_var(&mask, GFP_KERNEL))
		return -ENOMEM;
	ret = sched_getaffinity(pid, mask);
	if (ret == 0)
		ret = copy_to_user(user_mask_ptr, cpumask_bits(mask), retlen) ? -EFAULT : (long)retlen;
	free_cpumask_var(mask);
	return ret;
}

/* The 32-bit affinity calls: masks of 32-bit words, arguments in bx, cx
 * and dx. */
long __ia32_compat_sys_sched_getaffinity(const struct pt_regs *regs)
{
	pid_t pid = (pid_t)regs->bx;
	unsigned int len = (unsigned int)regs->cx;
	compat_ulong_t __user *umask = (compat_ulong_t __user *)compat_ptr((compat_uptr_t)regs->dx);
	cpumask_var_t mask;
	long ret;

	if ((unsigned long)len * BITS_PER_BYTE < nr_cpu_ids || (len & (sizeof(compat_ulong_t) - 1)))
		return -EINVAL;
	if (!zalloc_cpumask_var(&mask, GFP_KERNEL))
		return -ENOMEM;
	ret = sched_getaffinity(pid, mask);
	if (!ret) {
		unsigned int retlen = min(len, cpumask_size());

		ret = compat_put_bitmap(umask, cpumask_bits(mask), (unsigned long)retlen * BITS_PER_BYTE) ? -EFAULT
												   : (long)retlen;
	}
	free_cpumask_var(mask);
	return ret;
}

long __ia32_compat_sys_sched_setaffinity(const struct pt_regs *regs)
{
	pid_t pid = (pid_t)regs->bx;
	unsigned int len = (unsigned int)regs->cx;
	const compat_ulong_t __user *umask = (const compat_ulong_t __user *)compat_ptr((compat_uptr_t)regs->dx);
	cpumask_var_t mask;
	long ret;

	if (!alloc_cpumask_var(&mask, GFP_KERNEL))
		return -ENOMEM;
	/* A short mask leaves the CPUs past its end out. */
	if (len < cpumask_size())
		cpumask_clear(mask);
	else
		len = cpumask_size();
	ret = compat_get_bitmap(cpumask_bits(mask), umask, (unsigned long)len * BITS_PER_BYTE);
	if (!ret)
		ret = sched_setaffinity(pid, mask);
	free_cpumask_var(mask);
	return ret;
}

} // extern "C"

/* ---- system-call entries ---- */

SYSCALL_WRAP0(sched_yield, __do_sys_sched_yield)
SYSCALL_WRAP3(sched_setscheduler, __do_sys_sched_setscheduler, pid_t, pid, int, policy, struct sched_param __user *, param)
SYSCALL_WRAP2(sched_setparam, __do_sys_sched_setparam, pid_t, pid, struct sched_param __user *, param)
SYSCALL_WRAP3(sched_setattr, __do_sys_sched_setattr, pid_t, pid, struct sched_attr __user *, uattr, unsigned int, flags)
SYSCALL_WRAP1(sched_getscheduler, __do_sys_sched_getscheduler, pid_t, pid)
SYSCALL_WRAP2(sched_getparam, __do_sys_sched_getparam, pid_t, pid, struct sched_param __user *, param)
SYSCALL_WRAP4(sched_getattr, __do_sys_sched_getattr, pid_t, pid, struct sched_attr __user *, uattr, unsigned int, usize, unsigned int, flags)
SYSCALL_WRAP3(sched_setaffinity, __do_sys_sched_setaffinity, pid_t, pid, unsigned int, len, unsigned long __user *, user_mask_ptr)
SYSCALL_WRAP3(sched_getaffinity, __do_sys_sched_getaffinity, pid_t, pid, unsigned int, len, unsigned long __user *, user_mask_ptr)
SYSCALL_WRAP2(sched_rr_get_interval, __do_sys_sched_rr_get_interval, pid_t, pid, struct __kernel_timespec __user *, interval)
SYSCALL_WRAP_IA32(2, sched_rr_get_interval_time32, sched_rr_get_interval_time32, pid_t, void __user *)
SYSCALL_WRAP_IA32(1, nice, __do_sys_nice, int)
