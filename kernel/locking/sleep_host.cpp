// Host programs: what the sleeping locks need of a scheduler.
//
// A host program has no scheduler and every thread runs as the one initial
// task, so a sleeping lock's waiter cannot be put to sleep: "sleeping"
// returns at once, as after a spurious wake-up, and the waiter's loop
// tests its condition again until another thread changes it. Wake-ups
// therefore have nothing to do (the reference a wake list would drop is
// the one task's, which never goes away). Each definition is weak: where the
// scheduler's own host stand-in exists, it is the one that counts.
#include <korvu/sched.h>

extern "C" {

__weak void schedule(void) { __builtin_ia32_pause(); }
__weak void schedule_preempt_disabled(void) { schedule(); }

__weak long schedule_timeout(long timeout)
{
	schedule();
	return timeout == MAX_SCHEDULE_TIMEOUT ? timeout : (timeout > 0 ? timeout - 1 : 0);
}

__weak int io_schedule_prepare(void) { return 0; }
__weak void io_schedule_finish(int token) {}
__weak int might_resched(void) { return 0; }

__weak int wake_up_process(struct task_struct *p)
{
	WRITE_ONCE(p->__state, TASK_RUNNING);
	return 1;
}

__weak void wake_q_add(struct wake_q_head *head, struct task_struct *task) {}
__weak void wake_q_add_safe(struct wake_q_head *head, struct task_struct *task) {}
__weak void wake_up_q(struct wake_q_head *head) {}

} // extern "C"
