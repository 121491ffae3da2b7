/* Until next-hop objects: no object can be created, so no id is ever
 * found and a route always carries its own nexthops. */
#include <korvu/errno.h>
#include <korvu/nexthop.h>

extern "C" {

struct nexthop *nexthop_find_by_id(struct net *net, u32 id) { return nullptr; }
bool nexthop_get(struct nexthop *nh) { return false; }
void nexthop_put(struct nexthop *nh) {}
int nexthop_num_path(const struct nexthop *nh) { return 1; }
bool nexthop_is_blackhole(const struct nexthop *nh) { return false; }
struct fib_nh_common *nexthop_fib_nhc(struct nexthop *nh, int nhsel) { return nullptr; }
void nexthop_path_fib_result(struct fib_result *res, int hash) {}
int fib_check_nexthop(struct nexthop *nh, u8 scope, struct netlink_ext_ack *extack) { return -EINVAL; }
struct fib_nh_common *nexthop_get_nhc_lookup(const struct nexthop *nh, int fib_flags, const void *flp, int *nhsel)
{
	return nullptr;
}
bool nexthop_uses_dev(const struct nexthop *nh, const struct net_device *dev) { return false; }

} // extern "C"
