// The freezer of the unified hierarchy. Freezing asks every user task of a
// subtree to park in the freezer trap of the signal path; a cgroup is
// frozen once all its own tasks are parked and all its descendants are
// frozen. CGRP_FREEZE, CGRP_FROZEN, the frozen counters and each task's
// frozen mark change under css_set_lock; the trap bit under the task's
// signal lock.
#include <korvu/cgroup.h>
#include <korvu/sched/signal.h>
#include <korvu/signal.h>
#include <trace/events/cgroup.h>

#include "cgroup-internal.h"

/* Propagates a change of the frozen state of cgrp to its ancestors. */
static void cgroup_propagate_frozen(struct cgroup *cgrp, bool frozen)
{
	int desc = 1;

	while ((cgrp = cgroup_parent(cgrp))) {
		if (frozen) {
			cgrp->freezer.nr_frozen_descendants += desc;
			if (!test_bit(CGRP_FROZEN, &cgrp->flags) && test_bit(CGRP_FREEZE, &cgrp->flags) &&
			    cgrp->freezer.nr_frozen_descendants == cgrp->nr_descendants) {
				set_bit(CGRP_FROZEN, &cgrp->flags);
				cgroup_file_notify(&cgrp->events_file);
				trace_cgroup_notify_frozen(cgrp, 1);
				desc++;
			}
		} else {
			cgrp->freezer.nr_frozen_descendants -= desc;
			if (test_bit(CGRP_FROZEN, &cgrp->flags)) {
				clear_bit(CGRP_FROZEN, &cgrp->flags);
				cgroup_file_notify(&cgrp->events_file);
				trace_cgroup_notify_frozen(cgrp, 0);
				desc++;
			}
		}
	}
}

extern "C" void cgroup_update_frozen(struct cgroup *cgrp)
{
	bool frozen;

	lockdep_assert_held(&css_set_lock);
	frozen = test_bit(CGRP_FREEZE, &cgrp->flags) && cgrp->freezer.nr_frozen_tasks == __cgroup_task_count(cgrp);
	if (frozen) {
		if (test_bit(CGRP_FROZEN, &cgrp->flags))
			return;
		set_bit(CGRP_FROZEN, &cgrp->flags);
	} else {
		if (!test_bit(CGRP_FROZEN, &cgrp->flags))
			return;
		clear_bit(CGRP_FROZEN, &cgrp->flags);
	}
	cgroup_file_notify(&cgrp->events_file);
	trace_cgroup_notify_frozen(cgrp, frozen);
	cgroup_propagate_frozen(cgrp, frozen);
}

static void cgroup_inc_frozen_cnt(struct cgroup *cgrp) { cgrp->freezer.nr_frozen_tasks++; }

static void cgroup_dec_frozen_cnt(struct cgroup *cgrp)
{
	cgrp->freezer.nr_frozen_tasks--;
	WARN_ON_ONCE(cgrp->freezer.nr_frozen_tasks < 0);
}

extern "C" {

void cgroup_enter_frozen(void)
{
	struct cgroup *cgrp;

	if (current->frozen)
		return;
	spin_lock_irq(&css_set_lock);
	current->frozen = true;
	cgrp = task_dfl_cgroup(current);
	cgroup_inc_frozen_cnt(cgrp);
	cgroup_update_frozen(cgrp);
	spin_unlock_irq(&css_set_lock);
}

void cgroup_leave_frozen(bool always_leave)
{
	struct cgroup *cgrp;

	spin_lock_irq(&css_set_lock);
	cgrp = task_dfl_cgroup(current);
	if (always_leave || !test_bit(CGRP_FREEZE, &cgrp->flags)) {
		cgroup_dec_frozen_cnt(cgrp);
		cgroup_update_frozen(cgrp);
		WARN_ON_ONCE(!current->frozen);
		current->frozen = false;
	} else if (!(current->jobctl & JC_TRAP_FREEZE)) {
		/* Still freezing: back into the trap, still counted. */
		spin_lock(&current->sighand->siglock);
		current->jobctl |= JC_TRAP_FREEZE;
		set_thread_flag(TIF_SIGPENDING);
		spin_unlock(&current->sighand->siglock);
	}
	spin_unlock_irq(&css_set_lock);
}

} // extern "C"

static void cgroup_freeze_task(struct task_struct *task, bool freeze)
{
	unsigned long flags;

	/* An exiting task is left alone; its exit recomputes the state. */
	if (!lock_task_sighand(task, &flags))
		return;
	if (freeze) {
		task->jobctl |= JC_TRAP_FREEZE;
		signal_wake_up_state(task, 0);
	} else {
		task->jobctl &= ~JC_TRAP_FREEZE;
		wake_up_process(task);
	}
	unlock_task_sighand(task, &flags);
}

static void cgroup_do_freeze(struct cgroup *cgrp, bool freeze)
{
	struct css_task_iter it;
	struct task_struct *task;

	lockdep_assert_held(&cgroup_mutex);
	spin_lock_irq(&css_set_lock);
	if (freeze)
		set_bit(CGRP_FREEZE, &cgrp->flags);
	else
		clear_bit(CGRP_FREEZE, &cgrp->flags);
	spin_unlock_irq(&css_set_lock);
	if (freeze)
		trace_cgroup_freeze(cgrp, nullptr);
	else
		trace_cgroup_unfreeze(cgrp, nullptr);

	css_task_iter_start(&cgrp->self, 0, &it);
	while ((task = css_task_iter_next(&it))) {
		if (task->flags & PF_KTHREAD)
			continue;
		cgroup_freeze_task(task, freeze);
	}
	css_task_iter_end(&it);

	spin_lock_irq(&css_set_lock);
	if (cgrp->nr_descendants == cgrp->freezer.nr_frozen_descendants)
		cgroup_update_frozen(cgrp);
	spin_unlock_irq(&css_set_lock);
}

extern "C" {

void cgroup_freezer_migrate_task(struct task_struct *task, struct cgroup *src, struct cgroup *dst)
{
	lockdep_assert_held(&css_set_lock);
	if (task->flags & PF_KTHREAD)
		return;
	if (!test_bit(CGRP_FREEZE, &src->flags) && !test_bit(CGRP_FREEZE, &dst->flags) && !task->frozen)
		return;
	/* A parked task stays counted where it goes until it resumes. */
	if (task->frozen) {
		cgroup_inc_frozen_cnt(dst);
		cgroup_dec_frozen_cnt(src);
	}
	cgroup_update_frozen(dst);
	cgroup_update_frozen(src);
	cgroup_freeze_task(task, test_bit(CGRP_FREEZE, &dst->flags));
}

void cgroup_freeze(struct cgroup *cgrp, bool freeze)
{
	struct cgroup_subsys_state *css;
	struct cgroup *dsct;
	bool applied = false;

	lockdep_assert_held(&cgroup_mutex);
	if (cgrp->freezer.freeze == freeze)
		return;
	cgrp->freezer.freeze = freeze;

	css_for_each_descendant_pre(css, &cgrp->self) {
		dsct = css->cgroup;
		if (cgroup_is_dead(dsct))
			continue;
		if (freeze) {
			dsct->freezer.e_freeze++;
			/* Already frozen through an ancestor. */
			if (dsct->freezer.e_freeze > 1)
				continue;
		} else {
			dsct->freezer.e_freeze--;
			if (dsct->freezer.e_freeze > 0)
				continue;
			WARN_ON_ONCE(dsct->freezer.e_freeze < 0);
		}
		cgroup_do_freeze(dsct, freeze);
		applied = true;
	}

	/* Pollers hear of the write even when an ancestor decides. */
	if (!applied) {
		trace_cgroup_notify_frozen(cgrp, test_bit(CGRP_FROZEN, &cgrp->flags));
		cgroup_file_notify(&cgrp->events_file);
	}
}

} // extern "C"
