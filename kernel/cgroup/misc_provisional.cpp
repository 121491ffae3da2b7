/* Until the misc controller: no resource type has a capacity, so no group
 * limits one. */
#include <korvu/cgroup.h>

extern "C" {
struct cgroup_subsys misc_cgrp_subsys = {
	.css_alloc = cgroup_plain_css_alloc,
	.css_free = cgroup_plain_css_free,
};
}
