/* How IPv6 routes follow their devices and addresses: a device coming
 * up, going down, losing IPv6 or changing its MTU, an address going
 * away, a router ceasing to be one. Each walks every route of the
 * namespace with a per-route rule; the loopback device's registration
 * binds the namespace's special entries. All run under the
 * routing-netlink lock. */
#include <korvu/ip6_route.h>

#include <korvu/addrconf.h>
#include <korvu/neighbour.h>
#include <korvu/ndisc.h>
#include <korvu/net_namespace.h>
#include <korvu/netdevice.h>
#include <korvu/nexthop.h>
#include <uapi/korvu/route.h>

#include "route_internal.h"

namespace {

/* Whether any path of rt's multipath group leaves by dev. */
bool rt6_multipath_uses_dev(const struct fib6_info *rt, const struct net_device *dev)
{
	if (rt->fib6_nh->nh_common.nhc_dev == dev)
		return true;
	struct fib6_info *iter;
	list_for_each_entry(iter, &rt->fib6_siblings, fib6_siblings) {
		if (iter->fib6_nh->nh_common.nhc_dev == dev)
			return true;
	}
	return false;
}

/* Whether every path of the group is dead once dev is gone. */
bool rt6_multipath_all_dead(const struct fib6_info *rt, const struct net_device *dev)
{
	auto dead = [dev](const struct fib6_info *f6i) {
		const struct fib_nh_common *nhc = &f6i->fib6_nh->nh_common;
		return nhc->nhc_dev == dev || (nhc->nhc_flags & RTNH_F_DEAD);
	};
	if (!dead(rt))
		return false;
	struct fib6_info *iter;
	list_for_each_entry(iter, &rt->fib6_siblings, fib6_siblings) {
		if (!dead(iter))
			return false;
	}
	return true;
}

/* The group goes as a whole: siblings still ahead of the walk are
 * deleted when it reaches them. */
void rt6_multipath_flush(struct fib6_info *rt)
{
	rt->should_flush = 1;
	struct fib6_info *iter;
	list_for_each_entry(iter, &rt->fib6_siblings, fib6_siblings)
		iter->should_flush = 1;
}

void rt6_multipath_nh_flags_set(struct fib6_info *rt, const struct net_device *dev, unsigned char nh_flags)
{
	if (rt->fib6_nh->nh_common.nhc_dev == dev)
		rt->fib6_nh->nh_common.nhc_flags |= nh_flags;
	struct fib6_info *iter;
	list_for_each_entry(iter, &rt->fib6_siblings, fib6_siblings) {
		if (iter->fib6_nh->nh_common.nhc_dev == dev)
			iter->fib6_nh->nh_common.nhc_flags |= nh_flags;
	}
}

/* Routes of the namespace with a next hop of their own; next-hop
 * objects follow their devices themselves. */
bool rt6_plain(const struct fib6_info *rt, const struct net *net)
{
	return !rt->nh && rt != net->ipv6.fib6_null_entry;
}

int rt6_mtu_change_route(struct fib6_info *f6i, void *p_arg)
{
	auto *arg = (struct rt6_mtu_change_arg *)p_arg;

	rcu_read_lock();
	struct inet6_dev *idev = __in6_dev_get(arg->dev);
	rcu_read_unlock();
	if (!idev)
		return 0;
	/* Advertisements and configuration never override a locked MTU;
	 * path-MTU discovery does not look at the lock. */
	if (f6i->fib6_metrics->metrics[RTAX_LOCK - 1] & (1U << RTAX_MTU))
		return 0;
	arg->f6i = f6i;
	if (f6i->nh)
		return nexthop_for_each_fib6_nh(f6i->nh, fib6_nh_mtu_change, arg);
	return fib6_nh_mtu_change(f6i->fib6_nh, arg);
}

void rt6_bind_special(struct net *net, struct net_device *dev)
{
	net->ipv6.fib6_null_entry->fib6_nh->nh_common.nhc_dev = dev;
	struct rt6_info *const entries[] = {net->ipv6.ip6_null_entry, net->ipv6.ip6_prohibit_entry,
					    net->ipv6.ip6_blk_hole_entry};
	for (struct rt6_info *rt : entries) {
		rt->dst.dev = dev;
		rt->rt6i_idev = in6_dev_get(dev);
	}
}

void rt6_unbind_special_idev(struct net *net)
{
	struct rt6_info *const entries[] = {net->ipv6.ip6_null_entry, net->ipv6.ip6_prohibit_entry,
					    net->ipv6.ip6_blk_hole_entry};
	for (struct rt6_info *rt : entries) {
		struct inet6_dev *idev = rt->rt6i_idev;
		rt->rt6i_idev = nullptr;
		if (idev)
			in6_dev_put(idev);
	}
}

} // namespace

extern "C" {

int fib6_ifup(struct fib6_info *rt, void *p_arg)
{
	auto *arg = (const struct arg_netdev_event *)p_arg;
	struct net *net = dev_net(arg->dev);

	if (rt6_plain(rt, net) && rt->fib6_nh->nh_common.nhc_dev == arg->dev) {
		rt->fib6_nh->nh_common.nhc_flags &= ~arg->nh_flags;
		fib6_update_sernum_upto_root(net, rt);
		rt6_multipath_rebalance(rt);
	}
	return FIB6_CLEAN_KEEP;
}

int fib6_ifdown(struct fib6_info *rt, void *p_arg)
{
	auto *arg = (const struct arg_netdev_event *)p_arg;
	const struct net_device *dev = arg->dev;
	struct net *net = dev_net(dev);
	struct fib_nh_common *nhc = &rt->fib6_nh->nh_common;

	if (!rt6_plain(rt, net))
		return FIB6_CLEAN_KEEP;
	switch (arg->event) {
	case NETDEV_UNREGISTER:
		return nhc->nhc_dev == dev ? FIB6_CLEAN_DELETE : FIB6_CLEAN_KEEP;
	case NETDEV_DOWN:
		if (rt->should_flush)
			return FIB6_CLEAN_DELETE;
		if (!rt->fib6_nsiblings)
			return nhc->nhc_dev == dev ? FIB6_CLEAN_DELETE : FIB6_CLEAN_KEEP;
		if (rt6_multipath_uses_dev(rt, dev)) {
			if (rt6_multipath_all_dead(rt, dev)) {
				rt6_multipath_flush(rt);
				return FIB6_CLEAN_DELETE;
			}
			rt6_multipath_nh_flags_set(rt, dev, RTNH_F_DEAD | RTNH_F_LINKDOWN);
			fib6_update_sernum(net, rt);
			rt6_multipath_rebalance(rt);
		}
		/* The group was judged as a whole. */
		return FIB6_CLEAN_SKIP_SIBLINGS;
	case NETDEV_CHANGE:
		if (nhc->nhc_dev != dev || (rt->fib6_flags & (RTF_LOCAL | RTF_ANYCAST)))
			break;
		nhc->nhc_flags |= RTNH_F_LINKDOWN;
		rt6_multipath_rebalance(rt);
		break;
	}
	return FIB6_CLEAN_KEEP;
}

int fib6_remove_prefsrc(struct fib6_info *rt, void *p_arg)
{
	auto *arg = (const struct arg_dev_net_ip *)p_arg;
	struct net_device *dev = rt->nh ? nullptr : rt->fib6_nh->nh_common.nhc_dev;

	if (!rt6_plain(rt, arg->net) || !ipv6_addr_equal(arg->addr, &rt->fib6_prefsrc.addr) ||
	    ipv6_chk_addr(arg->net, arg->addr, dev, 0))
		return FIB6_CLEAN_KEEP;
	/* The walk holds the table lock; lookups read the length unlocked. */
	WRITE_ONCE(rt->fib6_prefsrc.plen, 0);
	return FIB6_CLEAN_KEEP;
}

int fib6_clean_tohost(struct fib6_info *rt, void *p_arg)
{
	const auto *gateway = (const struct in6_addr *)p_arg;
	constexpr u32 kLearntDefault = RTF_DEFAULT | RTF_ADDRCONF;

	if (rt->nh)
		return FIB6_CLEAN_KEEP;
	struct fib6_nh *nh = rt->fib6_nh;
	if ((rt->fib6_flags & kLearntDefault) == kLearntDefault && nh->nh_common.nhc_gw_family &&
	    ipv6_addr_equal(gateway, &nh->nh_common.nhc_gw.ipv6))
		return FIB6_CLEAN_DELETE;
	rt6_exceptions_clean_tohost(nh, gateway);
	return FIB6_CLEAN_KEEP;
}

int fib6_nh_mtu_change(struct fib6_nh *nh, void *p_arg)
{
	auto *arg = (struct rt6_mtu_change_arg *)p_arg;

	if (nh->nh_common.nhc_dev != arg->dev)
		return 0;
	rcu_read_lock();
	struct inet6_dev *idev = __in6_dev_get(arg->dev);
	rcu_read_unlock();
	if (!idev)
		return 0;
	struct fib6_info *f6i = arg->f6i;
	/* mtu6 still holds the device's old MTU: routes that followed it
	 * follow it up, and none may stay above the new one. */
	const u32 mtu = f6i->fib6_metrics->metrics[RTAX_MTU - 1];
	if (mtu >= arg->mtu || mtu == (u32)idev->cnf.mtu6)
		fib6_metric_set(f6i, RTAX_MTU, arg->mtu);
	rt6_exceptions_update_pmtu(idev, nh, (int)arg->mtu);
	return 0;
}

void rt6_sync_up(struct net_device *dev, unsigned char nh_flags)
{
	struct arg_netdev_event arg = {};

	arg.dev = dev;
	arg.nh_flags = nh_flags;
	if ((nh_flags & RTNH_F_DEAD) && netif_carrier_ok(dev))
		arg.nh_flags |= RTNH_F_LINKDOWN;
	fib6_clean_all(dev_net(dev), fib6_ifup, &arg);
}

void rt6_sync_down_dev(struct net_device *dev, unsigned long event)
{
	struct arg_netdev_event arg = {};
	struct net *net = dev_net(dev);

	arg.dev = dev;
	arg.event = event;
	if (READ_ONCE(net->ipv6.sysctl.skip_notify_on_dev_down))
		fib6_clean_all_skip_notify(net, fib6_ifdown, &arg);
	else
		fib6_clean_all(net, fib6_ifdown, &arg);
}

void rt6_disable_ip(struct net_device *dev, unsigned long event)
{
	rt6_sync_down_dev(dev, event);
	rt6_uncached_list_flush_dev(dev);
	neigh_ifdown(&nd_tbl, dev);
}

void rt6_remove_prefsrc(struct inet6_ifaddr *ifp)
{
	struct net *net = dev_net(ifp->idev->dev);
	struct arg_dev_net_ip arg = {net, &ifp->addr};

	fib6_clean_all(net, fib6_remove_prefsrc, &arg);
}

void rt6_clean_tohost(struct net *net, struct in6_addr *gateway)
{
	fib6_clean_all(net, fib6_clean_tohost, gateway);
}

void rt6_mtu_change(struct net_device *dev, unsigned int mtu)
{
	struct rt6_mtu_change_arg arg = {dev, mtu, nullptr};

	fib6_clean_all(dev_net(dev), rt6_mtu_change_route, &arg);
}

int ip6_route_dev_notify(struct notifier_block *, unsigned long event, void *ptr)
{
	struct net_device *dev = ((struct netdev_notifier_info *)ptr)->dev;
	struct net *net = dev_net(dev);

	if (!(dev->flags & IFF_LOOPBACK))
		return NOTIFY_OK;
	if (event == NETDEV_REGISTER) {
		rt6_bind_special(net, dev);
	} else if (event == NETDEV_UNREGISTER && dev->reg_state != NETREG_UNREGISTERED) {
		/* The event repeats while references drain. */
		rt6_unbind_special_idev(net);
	}
	return NOTIFY_OK;
}

} // extern "C"
