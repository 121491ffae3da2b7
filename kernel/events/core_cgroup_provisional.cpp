/* Until the performance-events core: the perf_event controller holds no
 * state, so no event counts per group. */
#include <korvu/cgroup.h>

extern "C" {
struct cgroup_subsys perf_event_cgrp_subsys = {
	.css_alloc = cgroup_plain_css_alloc,
	.css_free = cgroup_plain_css_free,
	.implicit_on_dfl = true,
	.threaded = true,
};
}
