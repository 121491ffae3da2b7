/* What the IPv6 route cache's files share beyond <korvu/ip6_route.h>. */
#pragma once

#include <korvu/addrconf.h>
#include <korvu/ip6_route.h>
#include <korvu/ipv6.h>
#include <korvu/lwtunnel.h>
#include <korvu/net_namespace.h>
#include <uapi/korvu/rtnetlink.h>

/* A namespace's route-cache operations, with the way back to it. */
struct ip6_net_dst_ops {
	struct dst_ops ops;
	struct net *net;
};

/* The device's IPv6 MTU; without IPv6 state the least one. */
static inline unsigned int idev_mtu6(const struct net_device *dev)
{
	rcu_read_lock();
	struct inet6_dev *idev = dev ? __in6_dev_get(dev) : nullptr;
	unsigned int mtu = idev ? (unsigned int)READ_ONCE(idev->cnf.mtu6) : IPV6_MIN_MTU;
	rcu_read_unlock();
	return mtu;
}

/* The MTU a route's next hop gives: the route's metric, else the
 * device's IPv6 MTU; capped, less the encapsulation's headroom. */
static inline u32 fib6_route_mtu(const struct fib6_result *res)
{
	const struct fib6_nh *nh = res->nh;
	u32 mtu = res->f6i->fib6_metrics->metrics[RTAX_MTU - 1];

	if (!mtu)
		mtu = idev_mtu6(nh->nh_common.nhc_dev);
	if (mtu > IP6_MAX_MTU)
		mtu = IP6_MAX_MTU;
	return mtu - lwtunnel_headroom(nh->nh_common.nhc_lwtstate, mtu);
}

/* The source for daddr through rt: the route's preferred source, else
 * the one address selection picks on its device (kept within the l3mdev
 * master of that index when one is given); 0 or -EADDRNOTAVAIL. Under
 * RCU. */
int ip6_route_get_saddr(struct net *net, struct rt6_info *rt, const struct in6_addr *daddr, unsigned int prefs,
			int l3mdev_index, struct in6_addr *saddr);

/* Whether the next hop's device ignores routes whose link is down. */
static inline bool fib6_ignore_linkdown(const struct fib6_nh *nh)
{
	rcu_read_lock();
	const struct net_device *dev = nh->nh_common.nhc_dev;
	struct inet6_dev *idev = dev ? __in6_dev_get(dev) : nullptr;
	const bool ignore = !idev || READ_ONCE(idev->cnf.ignore_routes_with_linkdown);
	rcu_read_unlock();
	return ignore;
}

/* The all-devices forwarding setting; off until address configuration
 * gives one. */
static inline int ip6_forwarding(const struct net *net)
{
	return net->ipv6.devconf_all ? READ_ONCE(net->ipv6.devconf_all->forwarding) : 0;
}
