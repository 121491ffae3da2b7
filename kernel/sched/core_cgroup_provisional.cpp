/* Until the scheduler's cpu controller: the cpu and cpuacct controllers
 * hold no state, so every group shares the root's weight and bandwidth
 * and no usage is counted per group. */
#include <korvu/cgroup.h>

extern "C" {
struct cgroup_subsys cpu_cgrp_subsys = {
	.css_alloc = cgroup_plain_css_alloc,
	.css_free = cgroup_plain_css_free,
	.early_init = true,
	.threaded = true,
};
}

extern "C" {
struct cgroup_subsys cpuacct_cgrp_subsys = {
	.css_alloc = cgroup_plain_css_alloc,
	.css_free = cgroup_plain_css_free,
	.early_init = true,
};
}
