/* Until the scheduler's wake list: wake-ups take the run-queue lock
 * directly and queue nothing on the cross-CPU call queue, so a wake-up
 * node arriving there is a fault, reported and dropped.
 * Until idle polling: no idle loop watches for wake-ups, so every CPU
 * needs the interrupt. */
#include <korvu/bug.h>
#include <korvu/compiler.h>
#include <korvu/sched.h>

extern "C" {

__weak void sched_ttwu_pending(void *arg) { WARN_ON_ONCE(arg); }

__weak bool call_function_single_prep_ipi(int cpu) { return true; }

} // extern "C"
