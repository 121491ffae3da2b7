/* Time namespaces: the offsets a task's namespace adds to the monotonic
 * and boot-based clocks it reads. */
#pragma once

#include <korvu/hrtimer.h>
#include <korvu/ktime.h>
#include <korvu/types.h>

extern "C" {
/* Boot-based nanoseconds as seen in the current task's time namespace. */
u64 timens_add_boottime_ns(u64 nsec);
/* The wall-clock boot time, seconds, as seen there. */
s64 timens_sub_boottime_sec(s64 boottime_sec);
/* The current task's time-namespace data page for a "[vvar]" mapping of
 * its own address space, or NULL in the initial time namespace. */
struct page *find_timens_vvar_page(struct vm_area_struct *vma);
/* An absolute time of the current task's namespace on the host's clock
 * (the monotonic and boot-based clocks have offsets). */
ktime_t timens_ktime_to_host(clockid_t clockid, ktime_t tim);
}
