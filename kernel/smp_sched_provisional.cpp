// Provisional: the scheduler's side of the cross-CPU call queue, until the
// scheduler provides it.
// - sched_ttwu_pending: nothing queues remote wake-ups on the call queue
//   yet (wake-ups take the run-queue lock directly), so a wake-up node
//   arriving here is a fault, reported and dropped.
// - call_function_single_prep_ipi: no idle loop polls for wake-ups yet, so
//   every CPU needs the interrupt.
#include <korvu/bug.h>
#include <korvu/sched.h>

extern "C" {

void sched_ttwu_pending(void *arg) { WARN_ON_ONCE(arg); }

bool call_function_single_prep_ipi(int cpu) { return true; }

} // extern "C"
