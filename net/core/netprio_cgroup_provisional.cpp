/* Until the network priority controller: no group maps priorities. */
#include <korvu/cgroup.h>

extern "C" {
struct cgroup_subsys net_prio_cgrp_subsys = {
	.css_alloc = cgroup_plain_css_alloc,
	.css_free = cgroup_plain_css_free,
};
}
