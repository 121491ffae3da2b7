/* Whether the calling process is the only user of its address space:
 * unsharing namespaces and changing security attributes are allowed only
 * then. A process sharing the memory without sharing the thread group
 * (a clone with the VM but not the thread flag) counts as a second user. */
#include <korvu/mm_types.h>
#include <korvu/rcupdate.h>
#include <korvu/sched.h>
#include <korvu/sched/signal.h>
#include <korvu/sched/task.h>

extern "C" bool current_is_single_threaded(void)
{
	struct task_struct *task = current, *p, *t;
	struct mm_struct *mm = task->mm;
	bool ret;

	if (atomic_read(&task->signal->live) != 1)
		return false;
	if (atomic_read(&mm->mm_users) == 1)
		return true;
	ret = true;
	rcu_read_lock();
	for_each_process(p) {
		if (unlikely(p->flags & PF_KTHREAD))
			continue;
		if (unlikely(p == task->group_leader))
			continue;
		for_each_thread(p, t) {
			if (unlikely(t->mm == mm)) {
				ret = false;
				goto found;
			}
			if (likely(t->mm))
				break;
			/* A thread without memory has exited: look at the
			 * next one of its group. */
		}
	}
found:
	rcu_read_unlock();
	return ret;
}
