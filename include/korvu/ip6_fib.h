/* IPv6 route records, as far as next-hop objects use them; reached
 * through <korvu/nexthop.h>, whose records embed them. Until IPv6
 * routes: only the records exist, nothing builds them, so no IPv6 route
 * or next hop is ever seen. */
#pragma once

#include <korvu/ip_fib.h>
#include <korvu/list.h>
#include <korvu/types.h>
#include <uapi/korvu/in6.h>

/* An IPv6 next hop. */
struct fib6_nh {
	struct fib_nh_common nh_common;
};

struct rt6key {
	struct in6_addr addr;
	int plen;
};

/* An IPv6 route entry. */
struct fib6_info {
	/* Link on the user list of the next-hop object it names. */
	struct list_head nh_list;
	struct rt6key fib6_src;
};

/* An IPv6 route request, from netlink or an ioctl. */
struct fib6_config {
	u32 fc_table;
	u32 fc_metric;
	int fc_dst_len;
	int fc_src_len;
	int fc_ifindex;
	u32 fc_flags;
	u32 fc_protocol;
	u16 fc_type;
	u16 fc_delete_all_nh;
	u16 fc_ignore_dev_down;
	u16 __unused;
	u32 fc_nh_id;
	struct in6_addr fc_dst;
	struct in6_addr fc_src;
	struct in6_addr fc_prefsrc;
	struct in6_addr fc_gateway;
	unsigned long fc_expires;
	struct nlattr *fc_mx;
	int fc_mx_len;
	int fc_mp_len;
	struct nlattr *fc_mp;
	struct nl_info fc_nlinfo;
	struct nlattr *fc_encap;
	u16 fc_encap_type;
	bool fc_is_fdb;
};
