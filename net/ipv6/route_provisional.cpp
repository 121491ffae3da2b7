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

/* Until routes from router advertisements: the learnt default router is
 * the ::/0 entry of the device's table with RTF_ADDRCONF and RTF_DEFAULT
 * through that gateway. */
struct fib6_info *rt6_get_dflt_router(struct net *net, const struct in6_addr *addr, struct net_device *dev)
{
	u32 tb_id = l3mdev_fib_table_rcu(dev);
	struct fib6_table *table = fib6_get_table(net, tb_id ? tb_id : RT6_TABLE_MAIN);
	struct fib6_info *rt;

	if (!table)
		return nullptr;
	rcu_read_lock();
	for (rt = rcu_dereference(table->tb6_root.leaf); rt; rt = rcu_dereference(rt->fib6_next)) {
		struct fib6_nh *nh = rt->fib6_nh;
		if (!rt->nh && nh->fib_nh_dev == dev &&
		    (rt->fib6_flags & (RTF_ADDRCONF | RTF_DEFAULT)) == (RTF_ADDRCONF | RTF_DEFAULT) &&
		    ipv6_addr_equal(&nh->fib_nh_gw6, addr))
			break;
	}
	if (rt && !fib6_info_hold_safe(rt))
		rt = nullptr;
	rcu_read_unlock();
	return rt;
}

/* Until routes from router advertisements: added as a plain route request. */
struct fib6_info *rt6_add_dflt_router(struct net *net, const struct in6_addr *gwaddr, struct net_device *dev,
				      unsigned int pref, u32 defrtr_usr_metric, int lifetime)
{
	struct fib6_config cfg = {};
	u32 tb_id = l3mdev_fib_table_rcu(dev);

	cfg.fc_table = tb_id ? tb_id : RT6_TABLE_MAIN;
	cfg.fc_metric = defrtr_usr_metric;
	cfg.fc_ifindex = dev->ifindex;
	cfg.fc_flags = RTF_GATEWAY | RTF_ADDRCONF | RTF_DEFAULT | RTF_UP | RTF_EXPIRES | RTF_PREF(pref);
	cfg.fc_protocol = RTPROT_RA;
	cfg.fc_type = RTN_UNICAST;
	cfg.fc_nlinfo.nl_net = net;
	cfg.fc_expires = (unsigned long)jiffies_to_clock_t((unsigned long)lifetime * HZ);
	cfg.fc_gateway = *gwaddr;
	if (!ip6_route_add(&cfg, GFP_ATOMIC, nullptr)) {
		struct fib6_table *table = fib6_get_table(net, cfg.fc_table);
		if (table)
			table->flags |= RT6_TABLE_HAS_DFLT_ROUTER;
	}
	return rt6_get_dflt_router(net, gwaddr, dev);
}

/* Until routes from router advertisements: Route Information options are
 * ignored. */
int rt6_route_rcv(struct net_device *, u8 *, int, const struct in6_addr *) { return 0; }

/* Until routes from router advertisements: forwarding switched on purges
 * no learnt default router. */
void rt6_purge_dflt_routers(struct net *) {}

} // extern "C"
