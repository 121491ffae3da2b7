/* Until the legacy freezer: version-1 freezer groups keep no state and
 * freeze nothing. */
#include <korvu/cgroup.h>

extern "C" {
struct cgroup_subsys freezer_cgrp_subsys = {
	.css_alloc = cgroup_plain_css_alloc,
	.css_free = cgroup_plain_css_free,
};
}
