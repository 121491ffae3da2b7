// Host stand-in for the scheduler core, which switches stacks and runs per
// CPU and so exists only in the image. The fair run queue's code, which
// the host library builds, asks one thing of it: a reschedule request for
// a run queue, which marks the queue's current task (there is no other CPU
// to interrupt). Long loops of the memory code offer to reschedule;
// there is nothing else to run on the host.
#include "../../kernel/sched/sched.h"

extern "C" {

void resched_curr(struct rq *rq)
{
	lockdep_assert_rq_held(rq);
	set_tsk_need_resched(rq->curr);
}

/* Nothing else runs on the host: offering to reschedule never switches. */
int cond_resched(void) { return 0; }

} // extern "C"
