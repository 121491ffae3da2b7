/* Choosing one path of a route and keeping nexthop state current as
 * devices and addresses change.
 *
 * The sync operations run under rtnl_mutex; they change flag bytes that
 * lookups read without locks, and the multipath bounds are atomics. */
#include <korvu/errno.h>
#include <korvu/inetdevice.h>
#include <korvu/ip_fib.h>
#include <korvu/l3mdev.h>
#include <korvu/rculist.h>
#include <korvu/rtnetlink.h>
#include <uapi/korvu/socket.h>

#include "fib_internal.h"

extern "C" {

void fib_rebalance(struct fib_info *fi)
{
	int total;
	int w;

	if (fib_info_nhc_count(fi) < 2)
		return;
	/* Nexthop objects keep their own bounds. */
	if (fi->nh)
		return;

	total = 0;
	for (int i = 0; i < fi->fib_nhs; i++) {
		const struct fib_nh_common *nhc = &fi->fib_nh[i].nh_common;

		if (nhc->nhc_flags & RTNH_F_DEAD)
			continue;
		if (nhc->nhc_dev && fib_ignore_linkdown(nhc->nhc_dev) && (nhc->nhc_flags & RTNH_F_LINKDOWN))
			continue;
		total += nhc->nhc_weight;
	}

	w = 0;
	for (int i = 0; i < fi->fib_nhs; i++) {
		struct fib_nh_common *nhc = &fi->fib_nh[i].nh_common;
		int upper_bound;

		if (nhc->nhc_flags & RTNH_F_DEAD) {
			upper_bound = -1;
		} else if (nhc->nhc_dev && fib_ignore_linkdown(nhc->nhc_dev) && (nhc->nhc_flags & RTNH_F_LINKDOWN)) {
			upper_bound = -1;
		} else {
			w += nhc->nhc_weight;
			upper_bound = (int)(((u64)w << 31) + total / 2) / total - 1;
		}
		atomic_set(&nhc->nhc_upper_bound, upper_bound);
	}
}

} // extern "C"
