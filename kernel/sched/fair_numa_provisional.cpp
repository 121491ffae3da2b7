// Until the scheduler's NUMA placement: hinting faults feed no per-task
// statistics, so no task is moved toward its memory; the scheduler's
// definition replaces this weak one.
#include <korvu/compiler.h>
#include <korvu/sched/numa_balancing.h>

extern "C" {

__weak void task_numa_fault(int last_cpupid, int mem_node, int pages, int flags) {}

} // extern "C"
