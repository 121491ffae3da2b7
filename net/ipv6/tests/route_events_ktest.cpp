// In-kernel tests of IPv6 routes following their devices, in a namespace
// of their own with a netkit pair: a device going down deletes its routes
// with or without route messages as the namespace asks, a multipath group
// loses its paths one by one and gets them back when the device comes up,
// carrier loss marks paths link-down, MTU changes carry along the routes
// and exceptions that followed the device, unregistering takes the
// device's routes, and lost routers and addresses leave their routes.
#include <korvu/addrconf.h>
#include <korvu/errno.h>
#include <korvu/guard.h>
#include <korvu/ip6_fib.h>
#include <korvu/ip6_route.h>
#include <korvu/ip_fib.h>
#include <korvu/ipv6.h>
#include <korvu/ktest.h>
#include <korvu/net_namespace.h>
#include <korvu/netdevice.h>
#include <korvu/netkit.h>
#include <korvu/rtnetlink.h>
#include <korvu/sch_generic.h>
#include <korvu/skbuff.h>
#include <korvu/slab.h>
#include <korvu/user_namespace.h>
#include <uapi/korvu/route.h>

#include "../../core/tests/net_namespace_ktest.h"
#include "ip6_fib_ktest.h"
#include "route_ktest_pair.h"

namespace ip6_route_events_ktest {

namespace {

using ip6_fib_ktest_util::join;
using ip6_fib_ktest_util::next_message;
using namespace ip6_route_ktest_pair;

struct inet6_dev *idev_of(struct net_device *dev) { return rcu_dereference_protected(dev->ip6_ptr, 1); }

/* A unicast route of the main table on dev, through gw when given, in
 * the tree; the caller keeps a reference of its own. */
struct fib6_info *route(struct net *net, const struct in6_addr &dst, int plen, struct net_device *dev,
			const struct in6_addr *gw = nullptr, u32 flags = 0)
{
	struct fib6_info *rt = make(net->ipv6.fib6_main_tbl, {dst, plen, 1024, dev, gw, 0});
	if (!rt)
		return nullptr;
	rt->fib6_flags |= flags;
	if (add(net, rt)) {
		fib6_info_release(rt);
		return nullptr;
	}
	return rt;
}

/* Two paths to 2001:db8:7::/48, through fe80::a on one end of the
 * pair and fe80::b on the other. */
struct Group {
	struct in6_addr gw_a, gw_b;
	struct fib6_info *a, *b;
};

Group group(struct Fixture *p)
{
	Group g = {addr(0xfe80, 0, 0, 0xa), addr(0xfe80, 0, 0, 0xb), nullptr, nullptr};
	g.a = route(p->net, addr(0x2001, 0xdb8, 7, 0), 48, p->a, &g.gw_a);
	g.b = route(p->net, addr(0x2001, 0xdb8, 7, 0), 48, p->b, &g.gw_b);
	return g;
}

bool in_tree(const struct fib6_info *rt) { return rcu_access_pointer(rt->fib6_node) != nullptr; }

/* Deletes what is still in the tree and drops the caller's reference. */
void drop_one(struct net *net, struct fib6_info *rt)
{
	if (in_tree(rt))
		del(net, rt);
	fib6_info_release(rt);
}

template <typename... R> void drop(struct net *net, R... rts) { (drop_one(net, rts), ...); }

void down(struct net_device *dev, unsigned long event)
{
	rtnl_lock();
	rt6_sync_down_dev(dev, event);
	rtnl_unlock();
}

void up(struct net_device *dev, unsigned char nh_flags)
{
	rtnl_lock();
	rt6_sync_up(dev, nh_flags);
	rtnl_unlock();
}

/* The device's own MTU change: its notification carries the routes
 * along, and the record follows. */
int mtu_change(struct net_device *dev, unsigned int mtu)
{
	rtnl_lock();
	const int err = dev_set_mtu_ext(dev, (int)mtu, nullptr);
	rtnl_unlock();
	return err;
}

u32 nh_flags(const struct fib6_info *rt) { return rt->fib6_nh->nh_common.nhc_flags; }
int bound(const struct fib6_info *rt) { return atomic_read(&rt->fib6_nh->nh_common.nhc_upper_bound); }
u32 mtu_metric(const struct fib6_info *rt) { return rt->fib6_metrics->metrics[RTAX_MTU - 1]; }

} // namespace

KTEST(ip6_route_events, device_down_deletes_its_routes_announced_as_asked)
{
	const struct {
		u8 skip_notify;
		int message;
	} cases[] = {{0, RTM_DELROUTE}, {1, 0}};
	for (const auto &c : cases) {
		Fixture p;
		KTEST_ASSERT(t, setup(&p));
		struct net *net = p.net;
		struct fib6_info *on_a = route(net, addr(0x2001, 0xdb8, 1, 0), 48, p.a);
		struct fib6_info *on_b = route(net, addr(0x2001, 0xdb8, 2, 0), 48, p.b);
		KTEST_ASSERT(t, on_a && on_b);
		struct socket *sock;
		KTEST_ASSERT_EQ(t, sock_create_kern(net, AF_NETLINK, SOCK_RAW, NETLINK_ROUTE, &sock), 0);
		KTEST_EXPECT_EQ(t, join(sock, RTNLGRP_IPV6_ROUTE), 0);
		net->ipv6.sysctl.skip_notify_on_dev_down = c.skip_notify;

		down(p.a, NETDEV_DOWN);
		KTEST_EXPECT(t, !in_tree(on_a));
		KTEST_EXPECT(t, in_tree(on_b));
		KTEST_EXPECT_EQ(t, next_message(sock), c.message);
		/* Nothing more: the other device's route stays unannounced. */
		if (c.message)
			KTEST_EXPECT_EQ(t, next_message(sock), 0);
		struct dst_entry *dst = out(net, addr(0x2001, 0xdb8, 1, 5));
		KTEST_EXPECT_EQ(t, (int)dst->error, -ENETUNREACH);
		dst_release(dst);

		sock_release(sock);
		drop(net, on_a, on_b);
		teardown(&p);
	}
	KTEST_EXPECT(t, nets_settle_to(1));
}

KTEST(ip6_route_events, multipath_loses_and_regains_paths_with_its_devices)
{
	Fixture p;
	KTEST_ASSERT(t, setup(&p));
	struct net *net = p.net;
	const Group g = group(&p);
	const struct in6_addr &gw_a = g.gw_a, &gw_b = g.gw_b;
	struct fib6_info *sib_a = g.a, *sib_b = g.b;
	KTEST_ASSERT(t, sib_a && sib_b);
	KTEST_ASSERT_EQ(t, sib_a->fib6_nsiblings, 1U);

	/* Where flows from many sources go, as counts per path. */
	auto spread = [&](int *via_a, int *via_b) {
		*via_a = *via_b = 0;
		for (u16 s = 1; s <= 200; s++) {
			const struct in6_addr src = addr(0x2001, 0xdb8, 0x99, s);
			struct dst_entry *d = out(net, addr(0x2001, 0xdb8, 7, 1), &src);
			const auto *rt = (const struct rt6_info *)d;
			*via_a += d->dev == p.a && ipv6_addr_equal(&rt->rt6i_gateway, &gw_a);
			*via_b += d->dev == p.b && ipv6_addr_equal(&rt->rt6i_gateway, &gw_b);
			dst_release(d);
		}
	};
	int via_a, via_b;
	spread(&via_a, &via_b);
	KTEST_EXPECT(t, via_a > 50 && via_b > 50 && via_a + via_b == 200);

	down(p.a, NETDEV_DOWN);
	KTEST_EXPECT(t, in_tree(sib_a) && in_tree(sib_b));
	KTEST_EXPECT_EQ(t, nh_flags(sib_a), (u32)(RTNH_F_DEAD | RTNH_F_LINKDOWN));
	KTEST_EXPECT_EQ(t, nh_flags(sib_b), 0U);
	KTEST_EXPECT_EQ(t, bound(sib_a), -1);
	KTEST_EXPECT_EQ(t, bound(sib_b), 2147483647);
	spread(&via_a, &via_b);
	KTEST_EXPECT_EQ(t, via_a, 0);
	KTEST_EXPECT_EQ(t, via_b, 200);

	/* Coming back up with carrier clears both marks and the share. */
	up(p.a, RTNH_F_DEAD);
	KTEST_EXPECT_EQ(t, nh_flags(sib_a), 0U);
	KTEST_EXPECT_EQ(t, bound(sib_a), 1073741823);
	spread(&via_a, &via_b);
	KTEST_EXPECT(t, via_a > 50 && via_b > 50 && via_a + via_b == 200);

	/* Losing one path and then the other takes the whole group. */
	down(p.a, NETDEV_DOWN);
	KTEST_EXPECT(t, in_tree(sib_a));
	down(p.b, NETDEV_DOWN);
	KTEST_EXPECT(t, !in_tree(sib_a));
	KTEST_EXPECT(t, !in_tree(sib_b));
	struct dst_entry *d = out(net, addr(0x2001, 0xdb8, 7, 1));
	KTEST_EXPECT_EQ(t, (int)d->error, -ENETUNREACH);
	dst_release(d);

	drop(net, sib_a, sib_b);
	teardown(&p);
	KTEST_EXPECT(t, nets_settle_to(1));
}

KTEST(ip6_route_events, carrier_loss_marks_paths_link_down)
{
	Fixture p;
	KTEST_ASSERT(t, setup(&p));
	struct net *net = p.net;
	const Group g = group(&p);
	struct fib6_info *sib_a = g.a, *sib_b = g.b;
	struct fib6_info *local = route(net, addr(0x2001, 0xdb8, 8, 1), 128, p.a, nullptr, RTF_LOCAL);
	KTEST_ASSERT(t, sib_a && sib_b && local);
	/* A device that ignores link-down paths takes them out of the
	 * spread. */
	idev_of(p.a)->cnf.ignore_routes_with_linkdown = 1;

	down(p.a, NETDEV_CHANGE);
	KTEST_EXPECT(t, in_tree(sib_a) && in_tree(sib_b) && in_tree(local));
	KTEST_EXPECT_EQ(t, nh_flags(sib_a), (u32)RTNH_F_LINKDOWN);
	KTEST_EXPECT_EQ(t, nh_flags(sib_b), 0U);
	KTEST_EXPECT_EQ(t, nh_flags(local), 0U);
	KTEST_EXPECT_EQ(t, bound(sib_a), -1);
	KTEST_EXPECT_EQ(t, bound(sib_b), 2147483647);

	/* Up without carrier clears dead only; with carrier, link-down
	 * too. */
	rtnl_lock();
	netif_carrier_off(p.a);
	rtnl_unlock();
	sib_a->fib6_nh->nh_common.nhc_flags |= RTNH_F_DEAD;
	up(p.a, RTNH_F_DEAD);
	KTEST_EXPECT_EQ(t, nh_flags(sib_a), (u32)RTNH_F_LINKDOWN);
	rtnl_lock();
	netif_carrier_on(p.a);
	rtnl_unlock();
	up(p.a, RTNH_F_LINKDOWN);
	KTEST_EXPECT_EQ(t, nh_flags(sib_a), 0U);
	KTEST_EXPECT_EQ(t, bound(sib_a), 1073741823);

	drop(net, sib_a, sib_b, local);
	teardown(&p);
	KTEST_EXPECT(t, nets_settle_to(1));
}

/* A link-down path is reported dead too only where its device ignores
 * link-down routes. */
KTEST(ip6_route_events, link_down_paths_report_dead_where_the_device_ignores_them)
{
	Fixture p;
	KTEST_ASSERT(t, setup(&p));
	struct net *net = p.net;
	struct fib6_info *rt = route(net, addr(0x2001, 0xdb8, 9, 0), 48, p.a);
	KTEST_ASSERT(t, rt);
	down(p.a, NETDEV_CHANGE);
	KTEST_EXPECT_EQ(t, nh_flags(rt), (u32)RTNH_F_LINKDOWN);
	for (int ignore = 0; ignore <= 1; ignore++) {
		idev_of(p.a)->cnf.ignore_routes_with_linkdown = ignore;
		struct sk_buff *skb = alloc_skb(256, GFP_KERNEL);
		KTEST_ASSERT(t, skb);
		unsigned char flags = 0;
		KTEST_EXPECT_EQ(t, fib_nexthop_info(skb, &rt->fib6_nh->nh_common, AF_INET6, &flags, false), 0);
		KTEST_EXPECT_EQ(t, flags, (unsigned char)(ignore ? RTNH_F_LINKDOWN | RTNH_F_DEAD : RTNH_F_LINKDOWN));
		kfree_skb(skb);
	}
	idev_of(p.a)->cnf.ignore_routes_with_linkdown = 0;
	drop(net, rt);
	teardown(&p);
	KTEST_EXPECT(t, nets_settle_to(1));
}

KTEST(ip6_route_events, mtu_changes_carry_routes_and_exceptions_that_followed_the_device)
{
	Fixture p;
	KTEST_ASSERT(t, setup(&p));
	KTEST_ASSERT_EQ(t, mtu_change(p.a, 1600), 0);
	KTEST_ASSERT_EQ(t, idev_of(p.a)->cnf.mtu6, 1600);
	struct net *net = p.net;
	struct fib6_info *followed = route(net, addr(0x2001, 0xdb8, 1, 0), 48, p.a);
	struct fib6_info *none = route(net, addr(0x2001, 0xdb8, 2, 0), 48, p.a);
	struct fib6_info *locked = route(net, addr(0x2001, 0xdb8, 3, 0), 48, p.a);
	struct fib6_info *other = route(net, addr(0x2001, 0xdb8, 4, 0), 48, p.b);
	KTEST_ASSERT(t, followed && none && locked && other);
	fib6_metric_set(followed, RTAX_MTU, 1500);
	fib6_metric_set(locked, RTAX_MTU, 1500);
	fib6_metric_set(locked, RTAX_LOCK, 1U << RTAX_MTU);
	fib6_metric_set(other, RTAX_MTU, 1500);

	/* Exceptions of 1500 and 1400 below the route without a metric. */
	const struct in6_addr ex_dst[2] = {addr(0x2001, 0xdb8, 2, 0x15), addr(0x2001, 0xdb8, 2, 0x14)};
	const u32 ex_mtu[2] = {1500, 1400};
	for (int i = 0; i < 2; i++) {
		struct dst_entry *d = out(net, ex_dst[i]);
		KTEST_ASSERT_EQ(t, dst_mtu(d), 1600U);
		struct ipv6hdr iph = {};
		iph.daddr = ex_dst[i];
		__ip6_rt_update_pmtu(d, nullptr, &iph, ex_mtu[i], false);
		dst_release(d);
	}
	auto exception_mtu = [&](int i) {
		struct dst_entry *d = out(net, ex_dst[i]);
		const u32 mtu = (((struct rt6_info *)d)->rt6i_flags & RTF_CACHE) ? dst_metric_raw(d, RTAX_MTU) : 0;
		dst_release(d);
		return mtu;
	};
	KTEST_ASSERT_EQ(t, exception_mtu(0), 1500U);
	KTEST_ASSERT_EQ(t, exception_mtu(1), 1400U);

	KTEST_EXPECT_EQ(t, mtu_change(p.a, 1500), 0);
	const struct {
		unsigned int mtu;
		u32 followed, ex0, ex1;
	} steps[] = {
		{1500, 1500, 1500, 1400},
		/* Up: what equalled the old device MTU follows. */
		{9000, 9000, 9000, 1400},
		/* Down: nothing stays above the new MTU. */
		{1280, 1280, 1280, 1280},
	};
	for (const auto &s : steps) {
		if (s.mtu != 1500)
			KTEST_EXPECT_EQ(t, mtu_change(p.a, s.mtu), 0);
		KTEST_EXPECT_EQ(t, mtu_metric(followed), s.followed);
		KTEST_EXPECT_EQ(t, exception_mtu(0), s.ex0);
		KTEST_EXPECT_EQ(t, exception_mtu(1), s.ex1);
		KTEST_EXPECT_EQ(t, mtu_metric(none), 0U);
		KTEST_EXPECT_EQ(t, mtu_metric(locked), 1500U);
		KTEST_EXPECT_EQ(t, mtu_metric(other), 1500U);
	}

	drop(net, followed, none, locked, other);
	teardown(&p);
	KTEST_EXPECT(t, nets_settle_to(1));
}

KTEST(ip6_route_events, unregister_takes_every_route_on_the_device)
{
	Fixture p;
	KTEST_ASSERT(t, setup(&p));
	struct net *net = p.net;
	struct fib6_info *single = route(net, addr(0x2001, 0xdb8, 1, 0), 48, p.a);
	const Group g = group(&p);
	struct fib6_info *sib_a = g.a, *sib_b = g.b;
	struct fib6_info *on_b = route(net, addr(0x2001, 0xdb8, 2, 0), 48, p.b);
	KTEST_ASSERT(t, single && sib_a && sib_b && on_b);
	/* Marked for flushing by an earlier pass: only a down event acts on
	 * the mark. */
	on_b->should_flush = 1;

	down(p.a, NETDEV_UNREGISTER);
	KTEST_EXPECT(t, !in_tree(single));
	KTEST_EXPECT(t, !in_tree(sib_a));
	KTEST_EXPECT(t, in_tree(sib_b));
	KTEST_EXPECT(t, in_tree(on_b));
	KTEST_EXPECT_EQ(t, sib_b->fib6_nsiblings, 0U);

	down(p.b, NETDEV_DOWN);
	KTEST_EXPECT(t, !in_tree(sib_b));
	KTEST_EXPECT(t, !in_tree(on_b));

	drop(net, single, sib_a, sib_b, on_b);
	teardown(&p);
	KTEST_EXPECT(t, nets_settle_to(1));
}

KTEST(ip6_route_events, lost_routers_and_addresses_leave_their_routes)
{
	Fixture p;
	KTEST_ASSERT(t, setup(&p));
	struct net *net = p.net;
	const struct in6_addr router = addr(0xfe80, 0, 0, 1), other_router = addr(0xfe80, 0, 0, 2);
	const struct in6_addr any = {};
	struct fib6_info *learnt = route(net, any, 0, p.a, &router, RTF_ADDRCONF | RTF_DEFAULT);
	struct fib6_info *learnt_other = route(net, any, 0, p.b, &other_router, RTF_ADDRCONF | RTF_DEFAULT);
	struct fib6_info *configured = route(net, addr(0x2001, 0xdb8, 3, 0), 48, p.a, &router);
	KTEST_ASSERT(t, learnt && learnt_other && configured);

	rtnl_lock();
	rt6_clean_tohost(net, const_cast<struct in6_addr *>(&router));
	rtnl_unlock();
	KTEST_EXPECT(t, !in_tree(learnt));
	KTEST_EXPECT(t, in_tree(learnt_other));
	KTEST_EXPECT(t, in_tree(configured));

	/* A removed address no device has any more stops being the
	 * preferred source of the routes that named it, and only of
	 * those. */
	struct in6_addr gone = addr(0x2001, 0xdb8, 3, 0x55), kept = addr(0x2001, 0xdb8, 3, 0x66);
	configured->fib6_prefsrc = {gone, 128};
	learnt_other->fib6_prefsrc = {kept, 128};
	struct arg_dev_net_ip arg = {net, &gone};
	rtnl_lock();
	fib6_clean_all(net, fib6_remove_prefsrc, &arg);
	rtnl_unlock();
	KTEST_EXPECT_EQ(t, configured->fib6_prefsrc.plen, 0);
	KTEST_EXPECT_EQ(t, learnt_other->fib6_prefsrc.plen, 128);
	KTEST_EXPECT(t, in_tree(configured));

	drop(net, learnt, learnt_other, configured);
	teardown(&p);
	KTEST_EXPECT(t, nets_settle_to(1));
}

} // namespace ip6_route_events_ktest
