/* Until the performance-events core: a task has no counting events, so
 * switching them all off or on has nothing to do. */
#include <korvu/perf_event.h>

extern "C" {

int perf_event_task_disable(void) { return 0; }

int perf_event_task_enable(void) { return 0; }

} // extern "C"
