/* Until device cgroup: no group restricts devices, so every node may be
 * created. */
#include <korvu/compiler.h>
#include <korvu/device_cgroup.h>

extern "C" {

__weak int devcgroup_check_permission(short type, u32 major, u32 minor, short access) { return 0; }

} // extern "C"
