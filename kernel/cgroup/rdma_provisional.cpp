/* Until the RDMA controller: no device is registered, so no group limits
 * RDMA resources. */
#include <korvu/cgroup.h>

extern "C" {
struct cgroup_subsys rdma_cgrp_subsys = {
	.css_alloc = cgroup_plain_css_alloc,
	.css_free = cgroup_plain_css_free,
};
}
