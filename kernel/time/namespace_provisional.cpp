// Offsets of the current task's time namespace.
//
// Until time namespaces: none can be created, so every task is in the
// initial one, whose offsets are zero.
#include <korvu/time_namespace.h>

extern "C" {

u64 timens_add_boottime_ns(u64 nsec) { return nsec; }

s64 timens_sub_boottime_sec(s64 boottime_sec) { return boottime_sec; }

/* Every task is in the initial time namespace, which has no page. */
__weak struct page *find_timens_vvar_page(struct vm_area_struct *vma) { return nullptr; }

ktime_t timens_ktime_to_host(clockid_t clockid, ktime_t tim) { return tim; }

} // extern "C"
