/* Shared nexthop objects: nexthops a route names by id instead of
 * carrying its own. */
#pragma once

#include <korvu/list.h>
#include <korvu/refcount.h>
#include <korvu/types.h>

struct fib_info;
struct fib_nh_common;
struct fib_result;
struct net;
struct netlink_ext_ack;

struct nexthop {
	struct list_head fi_list;
	struct net *net;
	u32 id;
	u8 protocol;
	u8 nh_flags;
	bool is_group;
	bool dead;
	refcount_t refcnt;
};

extern "C" {
/* The object with that id in net, or none. Caller holds rtnl_mutex. */
struct nexthop *nexthop_find_by_id(struct net *net, u32 id);
/* A reference unless the object is being freed. */
bool nexthop_get(struct nexthop *nh);
void nexthop_put(struct nexthop *nh);
int nexthop_num_path(const struct nexthop *nh);
bool nexthop_is_blackhole(const struct nexthop *nh);
/* The nexthop of path nhsel, or none. */
struct fib_nh_common *nexthop_fib_nhc(struct nexthop *nh, int nhsel);
/* Chooses a member for a flow hash and points res at it. */
void nexthop_path_fib_result(struct fib_result *res, int hash);
/* Whether the object can serve a route of that scope. */
int fib_check_nexthop(struct nexthop *nh, u8 scope, struct netlink_ext_ack *extack);
/* The first usable member for a lookup, or none. */
struct fib_nh_common *nexthop_get_nhc_lookup(const struct nexthop *nh, int fib_flags, const void *flp, int *nhsel);
bool nexthop_uses_dev(const struct nexthop *nh, const struct net_device *dev);
}
