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
	/* Until address records exist nothing calls this with one. */
	(void)ifp;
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
