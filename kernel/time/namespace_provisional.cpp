// Offsets of the current task's time namespace.
//
// Provisional: time namespaces cannot be created yet, so every task is in
// the initial one, whose offsets are zero. The time-namespace code
// replaces this file with the same functions over the task's namespace.
#include <korvu/time_namespace.h>

extern "C" {

u64 timens_add_boottime_ns(u64 nsec) { return nsec; }

s64 timens_sub_boottime_sec(s64 boottime_sec) { return boottime_sec; }

ktime_t timens_ktime_to_host(clockid_t clockid, ktime_t tim) { return tim; }

} // extern "C"
