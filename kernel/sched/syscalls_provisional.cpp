// Provisional weak stand-ins for the names of syscalls_provisional.h and
// for the deadline parameter check. Until the deadline class exists no
// request for the deadline policy passes its parameter check, so no task
// is ever admitted to it and admission has nothing to refuse; no cpuset
// exists, so its lock guards nothing.
#include <korvu/compiler.h>

#include "sched_attr.h"
#include "syscalls_provisional.h"

extern "C" {

__weak bool __checkparam_dl(const struct sched_attr *attr) { return false; }
__weak int sched_dl_overflow(struct task_struct *p, int policy, const struct sched_attr *attr) { return 0; }
__weak unsigned long to_ratio(u64 period, u64 runtime) { return 0; }
__weak int sysctl_sched_rt_runtime = 950000;
__weak void cpuset_lock(void) {}
__weak void cpuset_unlock(void) {}

} // extern "C"
