/* Until the hugetlb controller: no group limits huge pages. */
#include <korvu/cgroup.h>

extern "C" {
struct cgroup_subsys hugetlb_cgrp_subsys = {
	.css_alloc = cgroup_plain_css_alloc,
	.css_free = cgroup_plain_css_free,
};
}
