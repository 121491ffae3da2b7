/* Until IPv6 routes: each namespace gets its null entry (the reject
 * route every empty tree root holds) and the gc interval's default here;
 * every output and input lookup answers one shared unreachable route
 * (-ENETUNREACH); a next hop is set up with its device, gateway and
 * per-CPU slots only, without the gateway's reachability, device state
 * or address checks; multipath groups keep their weights unspread (no
 * IPv6 path selection reads them yet); no next hop has cached exception
 * routes, so there are none to flush or delete. Route messages are
 * encoded by the route configuration code. */
#include <korvu/errno.h>
#include <korvu/init.h>
#include <korvu/ip6_fib.h>
#include <korvu/ip6_route.h>
#include <korvu/ipv6.h>
#include <korvu/jiffies.h>
#include <korvu/net_namespace.h>
#include <korvu/netdevice.h>
#include <korvu/netlink.h>
#include <korvu/rtnetlink.h>
#include <korvu/slab.h>
#include <uapi/korvu/ipv6_route.h>
#include <uapi/korvu/route.h>
#include <uapi/korvu/rtnetlink.h>
#include <uapi/korvu/socket.h>

namespace {

int ip6_route_net_init(struct net *net)
{
	struct fib6_info *null_entry = fib6_info_alloc(GFP_KERNEL, false);
	if (!null_entry)
		return -ENOMEM;
	null_entry->fib6_flags = RTF_REJECT | RTF_NONEXTHOP;
	null_entry->fib6_protocol = RTPROT_KERNEL;
	null_entry->fib6_metric = ~0U;
	null_entry->fib6_type = RTN_UNREACHABLE;
	net->ipv6.fib6_null_entry = null_entry;
	net->ipv6.sysctl.ip6_rt_gc_interval = 30 * HZ;
	return 0;
}

void ip6_route_net_exit(struct net *net)
{
	kfree(net->ipv6.fib6_null_entry);
	net->ipv6.fib6_null_entry = nullptr;
}

} // namespace

extern "C" {

struct pernet_operations ip6_route_net_ops = {
	.init = ip6_route_net_init,
	.exit = ip6_route_net_exit,
};

struct dst_entry *ip6_route_output_flags(struct net *, const struct sock *, struct flowi6 *, int)
{
	static struct dst_entry unreachable;
	static bool ready;

	if (!ready) {
		/* The first reference is never dropped. */
		dst_init(&unreachable, &dst_blackhole_ops, nullptr, DST_OBSOLETE_NONE, DST_NOCOUNT);
		unreachable.error = -ENETUNREACH;
		ready = true;
	}
	dst_hold(&unreachable);
	return &unreachable;
}

int fib6_nh_init(struct net *net, struct fib6_nh *fib6_nh, struct fib6_config *cfg, gfp_t gfp_flags,
		 struct netlink_ext_ack *extack)
{
	struct fib_nh_common *nhc = &fib6_nh->nh_common;
	struct net_device *dev = nullptr;
	struct inet6_dev *idev = nullptr;

	nhc->nhc_family = AF_INET6;
	if (cfg->fc_ifindex) {
		dev = netdev_get_by_index(net, cfg->fc_ifindex, &nhc->nhc_dev_tracker, gfp_flags);
		if (!dev)
			return -ENODEV;
	} else if (cfg->fc_flags & RTF_GATEWAY) {
		const int err = ip6_route_check_nh(net, cfg, &dev, &nhc->nhc_dev_tracker, &idev);
		if (err)
			return err;
	} else {
		NL_SET_ERR_MSG(extack, "Egress device not specified");
		return -ENODEV;
	}
	nhc->nhc_dev = dev;
	nhc->nhc_oif = dev->ifindex;
	nhc->nhc_weight = 1;
	if (cfg->fc_flags & RTNH_F_ONLINK)
		nhc->nhc_flags |= RTNH_F_ONLINK;
	if (cfg->fc_flags & RTF_GATEWAY) {
		nhc->nhc_gw.ipv6 = cfg->fc_gateway;
		nhc->nhc_gw_family = AF_INET6;
	}
	int err = fib_nh_common_init(net, nhc, cfg->fc_encap, cfg->fc_encap_type, cfg, gfp_flags, extack);
	if (!err) {
		fib6_nh->rt6i_pcpu = (struct rt6_info *__rcu *__percpu)__alloc_percpu_gfp(
			sizeof(struct rt6_info *), alignof(struct rt6_info *), gfp_flags);
		if (!fib6_nh->rt6i_pcpu)
			err = -ENOMEM;
	}
	if (err) {
		/* Drops the device too. */
		fib_nh_common_release(nhc);
	}
	return err;
}

int fib6_nh_del_cached_rt(struct fib6_nh *, void *) { return 0; }

bool rt6_check_expired(const struct rt6_info *rt)
{
	return (rt->rt6i_flags & RTF_EXPIRES) && time_after(jiffies, rt->dst.expires);
}

struct dst_entry *ip6_route_input_lookup(struct net *net, struct net_device *, struct flowi6 *fl6,
					 const struct sk_buff *, int flags)
{
	return ip6_route_output_flags(net, nullptr, fl6, flags);
}

void rt6_multipath_rebalance(struct fib6_info *) {}

void rt6_flush_exceptions_nh(struct fib6_nh *, struct fib6_info *) {}

} // extern "C"
