/* Until the network class controller: no group sets a class id. */
#include <korvu/cgroup.h>

extern "C" {
struct cgroup_subsys net_cls_cgrp_subsys = {
	.css_alloc = cgroup_plain_css_alloc,
	.css_free = cgroup_plain_css_free,
};
}
