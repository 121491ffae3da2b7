// What the in-kernel IPv6 route tests share: a namespace with a netkit
// pair that has IPv6 records, routes made by hand on it, and output
// lookups.
#pragma once

#include <korvu/addrconf.h>
#include <korvu/errno.h>
#include <korvu/guard.h>
#include <korvu/ip6_fib.h>
#include <korvu/ip6_route.h>
#include <korvu/ipv6.h>
#include <korvu/net_namespace.h>
#include <korvu/netdevice.h>
#include <korvu/netkit.h>
#include <korvu/rtnetlink.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/user_namespace.h>
#include <uapi/korvu/route.h>

#include "ip6_fib_ktest.h"

namespace ip6_route_ktest_pair {

inline struct in6_addr addr(u16 a0, u16 a1, u16 a2, u16 a7)
{
	struct in6_addr a = {};
	const u16 w[8] = {a0, a1, a2, 0, 0, 0, 0, a7};
	for (int i = 0; i < 8; i++) {
		a.s6_addr[2 * i] = (u8)(w[i] >> 8);
		a.s6_addr[2 * i + 1] = (u8)w[i];
	}
	return a;
}

/* A namespace with both ends of a netkit pair up, each with an IPv6
 * record of MTU 1500 unless asked otherwise. */
struct Fixture {
	struct net *net = nullptr;
	struct net_device *a = nullptr, *b = nullptr;
};

/* Devices get their own records when made; only one without is given a
 * bare one here, which drop_idev takes back. */
inline void give_idev(struct net_device *dev, int mtu6)
{
	struct inet6_dev *own = rcu_dereference_protected(dev->ip6_ptr, 1);
	if (own) {
		own->cnf.mtu6 = mtu6;
		return;
	}
	auto *idev = (struct inet6_dev *)kzalloc(sizeof(struct inet6_dev), GFP_KERNEL);
	if (!idev)
		return;
	idev->dev = dev;
	dev_hold(dev);
	INIT_LIST_HEAD(&idev->addr_list);
	refcount_set(&idev->refcnt, 1);
	idev->cnf.mtu6 = mtu6;
	idev->cnf.rtr_probe_interval = 60 * HZ;
	rcu_assign_pointer(dev->ip6_ptr, idev);
}

inline void drop_idev(struct net_device *dev)
{
	struct inet6_dev *idev = rcu_dereference_protected(dev->ip6_ptr, 1);
	if (!idev || idev->nd_parms)
		return;
	RCU_INIT_POINTER(dev->ip6_ptr, nullptr);
	idev->dead = 1;
	in6_dev_put(idev);
}

inline bool setup(struct Fixture *f, int mtu6 = 1500)
{
	f->net = copy_net_ns(CL_NEW_NET_NS, &init_user_ns, &init_net);
	if (IS_ERR(f->net)) {
		f->net = nullptr;
		return false;
	}
	struct nlattr *tb[IFLA_MAX + 1] = {};
	rtnl_lock();
	const struct rtnl_link_ops *ops = rtnl_link_ops_get("netkit");
	if (ops) {
		struct net_device *dev = rtnl_create_link(f->net, "r6nk0", NET_NAME_USER, ops, tb, nullptr);
		if (!IS_ERR(dev) && !ops->newlink(f->net, dev, tb, nullptr, nullptr)) {
			/* Address configuration would add and delete routes of its
			 * own on the pair, mixing with the ones the tests make. */
			struct net_device *const ends[2] = {dev, netkit_peer_dev(dev)};
			for (struct net_device *end : ends) {
				struct inet6_dev *own = end ? __in6_dev_get(end) : nullptr;
				if (own)
					own->cnf.disable_ipv6 = 1;
			}
			rtnl_configure_link(dev, nullptr, 0, nullptr);
			dev_change_flags(dev, dev->flags | IFF_UP, nullptr);
			f->a = dev;
			f->b = netkit_peer_dev(dev);
			if (f->b)
				dev_change_flags(f->b, f->b->flags | IFF_UP, nullptr);
		} else if (!IS_ERR(dev)) {
			free_netdev(dev);
		}
	}
	rtnl_unlock();
	if (!f->a || !f->b)
		return false;
	give_idev(f->a, mtu6);
	give_idev(f->b, mtu6);
	return true;
}

inline void teardown(struct Fixture *f)
{
	if (f->a) {
		/* Let go of the routes' copies before the records go. */
		synchronize_rcu();
		rcu_barrier();
		drop_idev(f->a);
		drop_idev(f->b);
		LIST_HEAD(kill);
		rtnl_lock();
		f->a->rtnl_link_ops->dellink(f->a, &kill);
		unregister_netdevice_many(&kill);
		rtnl_unlock();
	}
	if (f->net)
		put_net(f->net);
}

struct Route {
	struct in6_addr dst;
	int plen;
	u32 metric;
	struct net_device *dev;
	const struct in6_addr *gw;
	u8 type;
};

inline struct fib6_info *make(struct fib6_table *tb, const Route &r)
{
	struct fib6_info *rt = fib6_info_alloc(GFP_KERNEL, true);
	if (!rt)
		return nullptr;
	rt->fib6_table = tb;
	rt->fib6_dst.addr = r.dst;
	rt->fib6_dst.plen = r.plen;
	rt->fib6_metric = r.metric;
	rt->fib6_type = r.type ? r.type : (u8)RTN_UNICAST;
	rt->fib6_protocol = RTPROT_STATIC;
	rt->fib6_flags = RTF_UP;
	if (rt->fib6_type == RTN_UNREACHABLE || rt->fib6_type == RTN_PROHIBIT || rt->fib6_type == RTN_BLACKHOLE)
		rt->fib6_flags |= RTF_REJECT | RTF_NONEXTHOP;
	struct fib6_nh *nh = rt->fib6_nh;
	nh->nh_common.nhc_dev = r.dev;
	dev_hold(r.dev);
	nh->nh_common.nhc_oif = r.dev->ifindex;
	nh->nh_common.nhc_family = AF_INET6;
	nh->nh_common.nhc_weight = 1;
	if (r.gw) {
		nh->nh_common.nhc_gw_family = AF_INET6;
		nh->nh_common.nhc_gw.ipv6 = *r.gw;
		rt->fib6_flags |= RTF_GATEWAY;
	}
	nh->rt6i_pcpu = alloc_percpu_gfp(struct rt6_info *, GFP_KERNEL);
	if (!nh->rt6i_pcpu) {
		fib6_info_release(rt);
		return nullptr;
	}
	return rt;
}

/* Added and deleted as route requests without a header are. */
using ip6_fib_ktest_util::add;
using ip6_fib_ktest_util::del;

inline struct dst_entry *out(struct net *net, const struct in6_addr &d, const struct in6_addr *s = nullptr)
{
	struct flowi6 fl6 = {};
	memcpy(fl6.daddr, &d, 16);
	if (s)
		memcpy(fl6.saddr, s, 16);
	return ip6_route_output(net, nullptr, &fl6);
}

} // namespace ip6_route_ktest_pair
