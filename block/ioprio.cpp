/* The I/O priority calls, and the check of a priority value that the
 * request paths share. */
#include <korvu/capability.h>
#include <korvu/errno.h>
#include <korvu/guard.h>
#include <korvu/iocontext.h>
#include <korvu/rcupdate.h>
#include <korvu/sched.h>
#include <korvu/sched/prio_walk.h>
#include <korvu/sched/task.h>
#include <korvu/security.h>
#include <korvu/syscalls.h>

extern "C" {

int ioprio_check_cap(int ioprio)
{
	unsigned cls = IOPRIO_PRIO_CLASS((unsigned)ioprio);

	switch (cls) {
	case IOPRIO_CLASS_RT:
		if (!capable(CAP_SYS_ADMIN) && !capable(CAP_SYS_NICE))
			return -EPERM;
		break;
	case IOPRIO_CLASS_BE:
	case IOPRIO_CLASS_IDLE:
		break;
	case IOPRIO_CLASS_NONE:
		if (IOPRIO_PRIO_LEVEL((unsigned)ioprio))
			return -EINVAL;
		break;
	default:
		return -EINVAL;
	}
	return 0;
}

int __get_task_ioprio(struct task_struct *p)
{
	int ioprio = p->io_context ? p->io_context->ioprio : 0;
	int level;
	unsigned cls;

	if (IOPRIO_PRIO_CLASS((unsigned)ioprio) != IOPRIO_CLASS_NONE)
		return ioprio;
	switch (p->policy) {
	case SCHED_IDLE:
		cls = IOPRIO_CLASS_IDLE;
		break;
	case SCHED_FIFO:
	case SCHED_RR:
	case SCHED_DEADLINE:
		cls = IOPRIO_CLASS_RT;
		break;
	default:
		cls = IOPRIO_CLASS_BE;
		break;
	}
	level = (p->static_prio - MAX_RT_PRIO) / 5;
	if (level < 0 || level >= (int)IOPRIO_NR_LEVELS)
		return IOPRIO_PRIO_VALUE(IOPRIO_CLASS_INVALID, 0);
	return IOPRIO_PRIO_VALUE(cls, (unsigned)level);
}

/* The priority walk's selector for an I/O priority one: the same three
 * kinds, numbered from 1 instead of 0. */
static int prio_which(int which) { return which - IOPRIO_WHO_PROCESS + PRIO_PROCESS; }

long __do_sys_ioprio_set(int which, int who, int ioprio)
{
	int ret = ioprio_check_cap(ioprio);

	if (ret)
		return ret;
	if (which < IOPRIO_WHO_PROCESS || which > IOPRIO_WHO_USER)
		return -EINVAL;
	ret = -ESRCH;
	rcu_read_lock();
	if (!for_each_prio_target(prio_which(which), who, [&](struct task_struct *p) {
		    ret = set_task_ioprio(p, ioprio);
		    return ret == 0;
	    }))
		ret = -ESRCH;
	rcu_read_unlock();
	return ret;
}

/* The stored value, or for a group or user the derived one of a task
 * that sets none; a task the security modules hide yields an error. */
static int get_task_ioprio(struct task_struct *p, bool derived)
{
	int ret = security_task_getioprio(p);

	if (ret)
		return ret;
	Guard<spinlock_t> guard(&p->alloc_lock);
	if (derived)
		return __get_task_ioprio(p);
	return p->io_context ? p->io_context->ioprio : 0;
}

long __do_sys_ioprio_get(int which, int who)
{
	int ret = -ESRCH;

	if (which < IOPRIO_WHO_PROCESS || which > IOPRIO_WHO_USER)
		return -EINVAL;
	rcu_read_lock();
	if (which == IOPRIO_WHO_PROCESS) {
		for_each_prio_target(prio_which(which), who, [&](struct task_struct *p) {
			ret = get_task_ioprio(p, false);
			return true;
		});
	} else {
		/* The best of the set: the numerically smallest value. */
		for_each_prio_target(prio_which(which), who, [&](struct task_struct *p) {
			int tmp = get_task_ioprio(p, true);

			if (tmp >= 0 && (ret == -ESRCH || (u16)tmp < (u16)ret))
				ret = tmp;
			return true;
		});
	}
	rcu_read_unlock();
	return ret;
}

} // extern "C"

SYSCALL_WRAP3(ioprio_set, __do_sys_ioprio_set, int, which, int, who, int, ioprio)
SYSCALL_WRAP2(ioprio_get, __do_sys_ioprio_get, int, which, int, who)
