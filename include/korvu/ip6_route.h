/* IPv6 route lookups as other code calls them. */
#pragma once

#include <korvu/dst.h>
#include <korvu/flow.h>
#include <korvu/list.h>
#include <korvu/rcupdate.h>
#include <korvu/types.h>

struct net;
struct sock;
struct pernet_operations;

struct fib6_nh;
struct fib6_info;
struct fib6_config;
struct netlink_ext_ack;
struct net_device;
struct rt6_info;
struct sk_buff;

/* Lookup flags. */
#define RT6_LOOKUP_F_IFACE 0x00000001
#define RT6_LOOKUP_F_REACHABLE 0x00000002
#define RT6_LOOKUP_F_HAS_SADDR 0x00000004
#define RT6_LOOKUP_F_IGNORE_LINKSTATE 0x00000040
#define RT6_LOOKUP_F_DST_NOREF 0x00000080

/* A next hop's exception routes: 1024 chains. */
#define FIB6_EXCEPTION_BUCKET_SIZE_SHIFT 10
#define FIB6_EXCEPTION_BUCKET_SIZE (1 << FIB6_EXCEPTION_BUCKET_SIZE_SHIFT)
struct rt6_exception_bucket {
	struct hlist_head chain;
	int depth;
};
struct rt6_exception {
	struct hlist_node hlist;
	struct rt6_info *rt6i;
	unsigned long stamp;
	struct rcu_head rcu;
};

extern "C" {
/* Sets a next hop up from a route request: device, gateway, per-CPU
 * slots. */
int fib6_nh_init(struct net *net, struct fib6_nh *fib6_nh, struct fib6_config *cfg, gfp_t gfp_flags,
		 struct netlink_ext_ack *extack);
/* Removes the exception route a delete request names from one next hop:
 * 0 when there is none, -ESRCH when the request's device or gateway rule
 * it out. */
int fib6_nh_del_cached_rt(struct fib6_nh *nh, void *arg);
bool rt6_check_expired(const struct rt6_info *rt);
/* The input route of a flow as a received packet on dev would get it. */
struct dst_entry *ip6_route_input_lookup(struct net *net, struct net_device *dev, struct flowi6 *fl6,
					 const struct sk_buff *skb, int flags);
/* A namespace's route state: its null entry. */
extern struct pernet_operations ip6_route_net_ops;
/* Never NULL: a failed lookup answers a route whose error is set. */
struct dst_entry *ip6_route_output_flags(struct net *net, const struct sock *sk, struct flowi6 *fl6, int flags);
}

static inline struct dst_entry *ip6_route_output(struct net *net, const struct sock *sk, struct flowi6 *fl6)
{
	return ip6_route_output_flags(net, sk, fl6, 0);
}
