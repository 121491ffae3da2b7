// Host stand-in for the scheduler core, which switches stacks and runs per
// CPU and so exists only in the image. The fair run queue's code, which
// the host library builds, asks one thing of it: a reschedule request for
// a run queue, which marks the queue's current task (there is no other CPU
// to interrupt).
#include "../../kernel/sched/sched.h"

extern "C" {

void resched_curr(struct rq *rq)
{
	lockdep_assert_rq_held(rq);
	set_tsk_need_resched(rq->curr);
}

/* A host program's only task is the initial one, whose last reference is
 * never dropped; code that drops a task reference (a sleeping lock's wake
 * function) still has to link. Task freeing itself lives in the image. */
__weak void __put_task_struct(struct task_struct *t) {}

} // extern "C"
