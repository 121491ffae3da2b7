/* The task freezer: tasks parked in the frozen state for suspend or a
 * frozen control group, until thawed. */
#pragma once

#include <korvu/kernel.h>
#include <korvu/sched.h>

extern "C" {
extern bool freezer_active;
extern bool pm_freezing;
extern bool pm_nosig_freezing;
bool freezing_slow_path(struct task_struct *p);
bool frozen(struct task_struct *p);
bool __refrigerator(bool check_kthr_stop);
bool freeze_task(struct task_struct *p);
void __thaw_task(struct task_struct *t);
bool set_freezable(void);
}

static inline bool freezing(struct task_struct *p)
{
	if (likely(!READ_ONCE(freezer_active)))
		return false;
	return freezing_slow_path(p);
}

/* A freezing point: the caller may sleep. */
static inline bool try_to_freeze(void)
{
	might_sleep();
	if (likely(!freezing(current)))
		return false;
	return __refrigerator(false);
}
