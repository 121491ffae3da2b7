/* Until the full next-hop setup of route requests: a next hop gets its
 * device, gateway and per-CPU slots only, without the gateway's
 * reachability, device state or address checks. */
#include <korvu/errno.h>
#include <korvu/ip6_fib.h>
#include <korvu/ip6_route.h>
#include <korvu/ipv6.h>
#include <korvu/jiffies.h>
#include <korvu/l3mdev.h>
#include <korvu/net_namespace.h>
#include <korvu/netdevice.h>
#include <korvu/netlink.h>
#include <korvu/percpu.h>
#include <uapi/korvu/ipv6_route.h>
#include <uapi/korvu/route.h>
#include <uapi/korvu/rtnetlink.h>

extern "C" {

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

} // extern "C"
