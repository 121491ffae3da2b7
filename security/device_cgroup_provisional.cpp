/* Until device cgroup: no group restricts devices, so every node may be
 * created. */
#include <korvu/cgroup.h>
#include <korvu/compiler.h>
#include <korvu/device_cgroup.h>

extern "C" {

__weak int devcgroup_check_permission(short type, u32 major, u32 minor, short access) { return 0; }

} // extern "C"

/* The devices controller holds no rules: every device is allowed. */
extern "C" {
struct cgroup_subsys devices_cgrp_subsys = {
	.css_alloc = cgroup_plain_css_alloc,
	.css_free = cgroup_plain_css_free,
};
}
