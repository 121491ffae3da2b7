// The task freezer.
//
// freezer_lock makes "freezing" and "frozen" consistent: a task cannot miss
// a freezing condition that was set before it left the refrigerator's
// check. A sleeping task is frozen directly, with its old state kept in
// saved_state; a running one freezes itself at its next freezing point.
#include <korvu/cgroup.h>
#include <korvu/freezer.h>
#include <korvu/kernel.h>
#include <korvu/kthread.h>
#include <korvu/printk.h>
#include <korvu/spinlock.h>

static DEFINE_SPINLOCK(freezer_lock);

extern "C" {

bool freezer_active;
bool pm_freezing;
bool pm_nosig_freezing;

bool frozen(struct task_struct *p) { return READ_ONCE(p->__state) & TASK_FROZEN; }

bool freezing_slow_path(struct task_struct *p)
{
	if (p->flags & (PF_NOFREEZE | PF_SUSPEND_TASK))
		return false;
	if (pm_nosig_freezing)
		return true;
	if (pm_freezing && !(p->flags & PF_KTHREAD))
		return true;
	/* A frozen version-1 freezer cgroup. */
	return cgroup_freezing(p);
}

bool __refrigerator(bool check_kthr_stop)
{
	unsigned int state = READ_ONCE(current->__state);
	bool was_frozen = false;

	pr_debug("%s entered refrigerator\n", current->comm);
	WARN_ON_ONCE(state && !(state & TASK_NORMAL));
	for (;;) {
		unsigned long flags;
		bool freeze;

		raw_spin_lock_irqsave(&current->pi_lock, flags);
		WRITE_ONCE(current->__state, TASK_FROZEN);
		current->saved_state = TASK_RUNNING;
		raw_spin_unlock_irqrestore(&current->pi_lock, flags);

		spin_lock_irqsave(&freezer_lock, flags);
		freeze = freezing(current) && !(check_kthr_stop && kthread_should_stop());
		spin_unlock_irqrestore(&freezer_lock, flags);
		if (!freeze)
			break;
		was_frozen = true;
		schedule();
	}
	__set_current_state(TASK_RUNNING);
	pr_debug("%s left refrigerator\n", current->comm);
	return was_frozen;
}

/* Freezes a sleeping task in place; 0 if it is runnable or running. */
static int __set_task_frozen(struct task_struct *p, void *arg)
{
	unsigned int state = READ_ONCE(p->__state);

	if (p->on_rq && !p->se.sched_delayed)
		return 0;
	if (task_curr(p))
		return 0;
	if (!(state & (TASK_FREEZABLE | __TASK_STOPPED | __TASK_TRACED)))
		return 0;
	WARN_ON_ONCE((state & TASK_FREEZABLE) && !(state & TASK_NORMAL));
	p->saved_state = state;
	WRITE_ONCE(p->__state, TASK_FROZEN);
	return TASK_FROZEN;
}

bool freeze_task(struct task_struct *p)
{
	unsigned long flags;

	spin_lock_irqsave(&freezer_lock, flags);
	if (!freezing(p) || frozen(p) || task_call_func(p, __set_task_frozen, nullptr)) {
		spin_unlock_irqrestore(&freezer_lock, flags);
		return false;
	}
	/* Until freezing through signals: every task is woken from its
	 * normal sleep, none through the signal path. */
	wake_up_state(p, TASK_NORMAL);
	spin_unlock_irqrestore(&freezer_lock, flags);
	return true;
}

static int __restore_freezer_state(struct task_struct *p, void *arg)
{
	unsigned int state = p->saved_state;

	if (state != TASK_RUNNING) {
		WRITE_ONCE(p->__state, state);
		p->saved_state = TASK_RUNNING;
		return 1;
	}
	return 0;
}

void __thaw_task(struct task_struct *p)
{
	unsigned long flags;

	spin_lock_irqsave(&freezer_lock, flags);
	if (frozen(p) && !task_call_func(p, __restore_freezer_state, nullptr))
		wake_up_state(p, TASK_FROZEN);
	spin_unlock_irqrestore(&freezer_lock, flags);
}

bool set_freezable(void)
{
	unsigned long flags;

	might_sleep();
	spin_lock_irqsave(&freezer_lock, flags);
	current->flags &= ~PF_NOFREEZE;
	spin_unlock_irqrestore(&freezer_lock, flags);
	return try_to_freeze();
}

} // extern "C"
