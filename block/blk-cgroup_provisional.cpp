/* Until block cgroups: no I/O group exists, so none is ever congested. */
#include <korvu/blk-cgroup.h>
#include <korvu/compiler.h>

extern "C" {

__weak bool blk_cgroup_congested(void) { return false; }

} // extern "C"
