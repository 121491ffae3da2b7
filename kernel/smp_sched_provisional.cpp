// Provisional: the scheduler's side of the cross-CPU call queue and of the
// CPU stoppers, until the scheduler provides them.
// - sched_ttwu_pending: nothing queues remote wake-ups on the call queue
//   yet (wake-ups take the run-queue lock directly), so a wake-up node
//   arriving here is a fault, reported and dropped.
// - call_function_single_prep_ipi: no idle loop polls for wake-ups yet, so
//   every CPU needs the interrupt.
// - sched_set_stop_task: a stopper becomes a FIFO task of the highest
//   real-time priority; the stop class, which pre-empts even that, takes
//   over with the scheduler's version.
#include <korvu/bug.h>
#include <korvu/sched.h>

extern "C" {

void sched_ttwu_pending(void *arg) { WARN_ON_ONCE(arg); }

bool call_function_single_prep_ipi(int cpu) { return true; }

#ifndef __KORVU_HOST__
void sched_set_stop_task(int cpu, struct task_struct *stop)
{
	if (stop)
		sched_setscheduler_nocheck(stop, SCHED_FIFO, MAX_RT_PRIO - 1);
}
#endif

} // extern "C"
