// In-kernel tests of the IPv4 route lookups through the routing tables,
// on an Ethernet test device holding 10.9.0.1/24: local, on-link and
// unreachable destinations out; an entry reused from its next hop's slot
// until the cache is flushed or an address changes; a learned path MTU
// carried by a fresh entry until it expires; and packets coming in for
// this host, for nowhere, and to be forwarded back out of the same link.
#include <korvu/errno.h>
#include <korvu/ip.h>
#include <korvu/ip_fib.h>
#include <korvu/jiffies.h>
#include <korvu/ktest.h>
#include <korvu/net_namespace.h>
#include <korvu/preempt.h>
#include <korvu/neighbour.h>
#include <korvu/route.h>
#include <korvu/rtnetlink.h>
#include <korvu/snmp.h>
#include <uapi/korvu/if_ether.h>

#include "ipv4_test_dev.h"

namespace route_lookup_ktest {

namespace {

using ipv4_test_dev::ip;
using ipv4_test_dev::ip_packet;

struct fixture {
	struct net_device *dev;
};

bool setup(struct ktest *t, fixture *f)
{
	f->dev = ipv4_test_dev::create_addressed(t);
	return f->dev != nullptr;
}

struct rtable *out(__be32 daddr, __be32 saddr = 0, int oif = 0)
{
	struct flowi4 fl4 = {};
	fl4.daddr = daddr;
	fl4.saddr = saddr;
	fl4.flowi4_oif = oif;
	return ip_route_output_key(&init_net, &fl4);
}

} // namespace

KTEST(route_lookup, output_local_onlink_and_unreachable)
{
	fixture f;
	KTEST_ASSERT(t, setup(t, &f));

	// One of this host's addresses: through loopback, from itself.
	struct flowi4 fl4 = {};
	fl4.daddr = ip(10, 9, 0, 1);
	struct rtable *rt = ip_route_output_key(&init_net, &fl4);
	KTEST_ASSERT(t, !IS_ERR(rt));
	KTEST_EXPECT(t, rt->dst.dev == init_net.loopback_dev);
	KTEST_EXPECT_EQ(t, rt->rt_type, RTN_LOCAL);
	KTEST_EXPECT(t, rt->rt_flags & RTCF_LOCAL);
	KTEST_EXPECT_EQ(t, fl4.saddr, ip(10, 9, 0, 1));
	KTEST_EXPECT_EQ(t, rt->rt_iif, f.dev->ifindex);
	KTEST_EXPECT(t, rt->dst.input == ip_local_deliver);
	ip_rt_put(rt);

	// A neighbour on the link: out of the device, from its address.
	fl4 = {};
	fl4.daddr = ip(10, 9, 0, 2);
	rt = ip_route_output_key(&init_net, &fl4);
	KTEST_ASSERT(t, !IS_ERR(rt));
	KTEST_EXPECT(t, rt->dst.dev == f.dev);
	KTEST_EXPECT_EQ(t, rt->rt_type, RTN_UNICAST);
	KTEST_EXPECT_EQ(t, rt->rt_flags & RTCF_LOCAL, 0U);
	KTEST_EXPECT_EQ(t, fl4.saddr, ip(10, 9, 0, 1));
	KTEST_EXPECT(t, !rt->rt_uses_gateway);
	KTEST_EXPECT(t, rt->dst.output == ip_output);
	KTEST_EXPECT_EQ(t, rt_nexthop(rt, fl4.daddr), ip(10, 9, 0, 2));
	ip_rt_put(rt);

	// Nowhere: no route covers it.
	rt = out(ip(192, 0, 2, 1));
	KTEST_EXPECT(t, IS_ERR(rt) && PTR_ERR(rt) == -ENETUNREACH);
	if (!IS_ERR(rt))
		ip_rt_put(rt);

	// Nowhere, but through a named device: taken to be on its link.
	fl4 = {};
	fl4.daddr = ip(192, 0, 2, 1);
	fl4.flowi4_oif = f.dev->ifindex;
	rt = ip_route_output_key(&init_net, &fl4);
	KTEST_ASSERT(t, !IS_ERR(rt));
	KTEST_EXPECT(t, rt->dst.dev == f.dev);
	KTEST_EXPECT_EQ(t, rt->rt_type, RTN_UNICAST);
	KTEST_EXPECT_EQ(t, fl4.saddr, ip(10, 9, 0, 1));
	ip_rt_put(rt);

	ipv4_test_dev::destroy(f.dev);
}

KTEST(route_lookup, cached_entry_until_flush_or_address_change)
{
	fixture f;
	KTEST_ASSERT(t, setup(t, &f));

	// One CPU's slot serves both lookups.
	preempt_disable();
	struct rtable *a = out(ip(10, 9, 0, 2));
	struct rtable *b = out(ip(10, 9, 0, 2));
	preempt_enable();
	KTEST_ASSERT(t, !IS_ERR(a) && !IS_ERR(b));
	KTEST_EXPECT(t, a == b);
	KTEST_EXPECT(t, ipv4_dst_check(&a->dst, 0) == &a->dst);

	rt_cache_flush(&init_net);
	KTEST_EXPECT(t, ipv4_dst_check(&a->dst, 0) == nullptr);
	struct rtable *c = out(ip(10, 9, 0, 2));
	KTEST_ASSERT(t, !IS_ERR(c));
	KTEST_EXPECT(t, c != a);

	// A new address anywhere changes what routes mean.
	KTEST_EXPECT_EQ(t, ipv4_test_dev::add_addr(f.dev, ip(10, 8, 0, 1), 24), 0);
	KTEST_EXPECT(t, ipv4_dst_check(&c->dst, 0) == nullptr);

	ip_rt_put(a);
	ip_rt_put(b);
	ip_rt_put(c);
	ipv4_test_dev::destroy(f.dev);
}

KTEST(route_lookup, learned_mtu_until_it_expires)
{
	fixture f;
	KTEST_ASSERT(t, setup(t, &f));
	const __be32 d = ip(10, 9, 0, 7);

	struct flowi4 fl4 = {};
	fl4.daddr = d;
	struct fib_result res = {};
	rcu_read_lock();
	struct rtable *before = ip_route_output_key_hash_rcu(&init_net, &fl4, &res, nullptr);
	rcu_read_unlock();
	KTEST_ASSERT(t, !IS_ERR(before));
	KTEST_ASSERT(t, res.nhc != nullptr);
	KTEST_EXPECT_EQ(t, ipv4_mtu(&before->dst), 1500U);

	update_or_create_fnhe(res.nhc, d, 0, 1400, false, jiffies + 600 * HZ);
	KTEST_EXPECT(t, ipv4_dst_check(&before->dst, 0) == nullptr);
	struct rtable *learned = out(d);
	KTEST_ASSERT(t, !IS_ERR(learned));
	KTEST_EXPECT(t, learned != before);
	KTEST_EXPECT_EQ(t, learned->rt_pmtu, 1400U);
	KTEST_EXPECT_EQ(t, ipv4_mtu(&learned->dst), 1400U);
	// Another destination behind the same next hop learned nothing.
	struct rtable *other = out(ip(10, 9, 0, 8));
	KTEST_ASSERT(t, !IS_ERR(other));
	KTEST_EXPECT_EQ(t, ipv4_mtu(&other->dst), 1500U);

	// Past its expiry the exception goes, and the next entry is plain.
	rcu_read_lock();
	struct fib_nh_exception *fnhe = find_exception(res.nhc, d);
	KTEST_EXPECT(t, fnhe != nullptr);
	if (fnhe)
		fnhe->fnhe_expires = jiffies - 1;
	rcu_read_unlock();
	struct rtable *after = out(d);
	KTEST_ASSERT(t, !IS_ERR(after));
	KTEST_EXPECT_EQ(t, after->rt_pmtu, 0U);
	KTEST_EXPECT_EQ(t, ipv4_mtu(&after->dst), 1500U);
	rcu_read_lock();
	KTEST_EXPECT(t, find_exception(res.nhc, d) == nullptr);
	rcu_read_unlock();
	// The entry bound to it was let go with it.
	KTEST_EXPECT(t, ipv4_dst_check(&learned->dst, 0) == nullptr);

	// A device MTU below what was learned wins over it.
	update_or_create_fnhe(res.nhc, d, 0, 1400, false, jiffies + 600 * HZ);
	rtnl_lock();
	dev_set_mtu_ext(f.dev, 1300, nullptr);
	rtnl_unlock();
	rcu_read_lock();
	fnhe = find_exception(res.nhc, d);
	KTEST_EXPECT(t, fnhe && fnhe->fnhe_pmtu == 1300U);
	rcu_read_unlock();

	ip_rt_put(before);
	ip_rt_put(learned);
	ip_rt_put(other);
	ip_rt_put(after);
	ipv4_test_dev::destroy(f.dev);
}

KTEST(route_lookup, input_local_unreachable_and_redirect)
{
	fixture f;
	KTEST_ASSERT(t, setup(t, &f));
	struct in_device *in_dev = __in_dev_get_rcu(f.dev);

	// For this host: a local entry, the second time from the slot.
	struct sk_buff *p1 = ip_packet(f.dev, ip(10, 9, 0, 2), ip(10, 9, 0, 1));
	struct sk_buff *p2 = ip_packet(f.dev, ip(10, 9, 0, 2), ip(10, 9, 0, 1));
	KTEST_ASSERT(t, p1 && p2);
	rcu_read_lock();
	KTEST_EXPECT_EQ(t, ip_route_input_noref(p1, ip(10, 9, 0, 1), ip(10, 9, 0, 2), 0, f.dev), 0);
	KTEST_EXPECT_EQ(t, ip_route_input_noref(p2, ip(10, 9, 0, 1), ip(10, 9, 0, 2), 0, f.dev), 0);
	struct rtable *r1 = skb_rtable(p1), *r2 = skb_rtable(p2);
	KTEST_EXPECT(t, r1 && r1 == r2);
	if (r1) {
		KTEST_EXPECT_EQ(t, r1->rt_type, RTN_LOCAL);
		KTEST_EXPECT(t, r1->dst.input == ip_local_deliver);
		KTEST_EXPECT(t, r1->dst.output == ip_rt_bug);
		KTEST_EXPECT(t, r1->dst.dev == init_net.loopback_dev);
	}
	KTEST_EXPECT(t, p2->_skb_refdst & SKB_DST_NOREF);
	kfree_skb(p1);
	kfree_skb(p2);
	rcu_read_unlock();

	// For nowhere: an unreachable entry whose error says why, consumed
	// by ip_error.
	const struct {
		const char *what;
		int forwarding;
		short error;
		int counter;
	} unreachable[] = {
		{"not forwarding: host unreachable", 0, EHOSTUNREACH, IPSTATS_MIB_INADDRERRORS},
		{"forwarding: network unreachable", 1, ENETUNREACH, IPSTATS_MIB_INNOROUTES},
	};
	for (const auto &c : unreachable) {
		IN_DEV_CONF_GET(in_dev, FORWARDING) = c.forwarding;
		struct sk_buff *skb = ip_packet(f.dev, ip(10, 9, 0, 2), ip(192, 0, 2, 9));
		KTEST_EXPECT(t, skb != nullptr);
		if (!skb)
			continue;
		u32 no_route = 0;
		unsigned int cpu;
		for_each_possible_cpu(cpu)
			no_route += per_cpu_ptr(&rt_cache_stat, cpu)->in_no_route;
		KTEST_EXPECT_EQ(t, ip_route_input_noref(skb, ip(192, 0, 2, 9), ip(10, 9, 0, 2), 0, f.dev), 0);
		struct rtable *rt = skb_rtable(skb);
		KTEST_EXPECT(t, rt != nullptr);
		if (rt) {
			KTEST_EXPECT_EQ(t, rt->rt_type, RTN_UNREACHABLE);
			KTEST_EXPECT_EQ(t, rt->dst.error, c.error);
			KTEST_EXPECT(t, rt->dst.input == ip_error);
			KTEST_EXPECT_EQ(t, rt->rt_flags & RTCF_LOCAL, 0U);
		}
		u32 now_no_route = 0;
		for_each_possible_cpu(cpu)
			now_no_route += per_cpu_ptr(&rt_cache_stat, cpu)->in_no_route;
		KTEST_EXPECT_EQ(t, now_no_route, no_route + 1);
		unsigned long mib = snmp_fold_field(init_net.mib.ip_statistics, c.counter);
		KTEST_EXPECT_EQ(t, skb_dst(skb)->input(skb), 0);
		KTEST_EXPECT_EQ(t, snmp_fold_field(init_net.mib.ip_statistics, c.counter), mib + 1);
	}

	// Forwarded back out of the link it came in on, to a sender on that
	// link: a redirect candidate, unless redirects are off.
	IN_DEV_CONF_GET(in_dev, FORWARDING) = 1;
	const struct {
		int send_redirects;
		bool marked;
	} redirects[] = {{1, true}, {0, false}};
	int saved_all = IPV4_DEVCONF_ALL(&init_net, SEND_REDIRECTS);
	IPV4_DEVCONF_ALL(&init_net, SEND_REDIRECTS) = 0;
	for (const auto &c : redirects) {
		IN_DEV_CONF_GET(in_dev, SEND_REDIRECTS) = c.send_redirects;
		struct sk_buff *skb = ip_packet(f.dev, ip(10, 9, 0, 2), ip(10, 9, 0, 3));
		KTEST_EXPECT(t, skb != nullptr);
		if (!skb)
			continue;
		IPCB(skb)->flags = 0;
		KTEST_EXPECT_EQ(t, ip_route_input_noref(skb, ip(10, 9, 0, 3), ip(10, 9, 0, 2), 0, f.dev), 0);
		struct rtable *rt = skb_rtable(skb);
		KTEST_EXPECT(t, rt && rt->dst.input == ip_forward && rt->dst.dev == f.dev);
		KTEST_EXPECT_EQ(t, (IPCB(skb)->flags & IPSKB_DOREDIRECT) != 0, c.marked);
		kfree_skb(skb);
	}
	IPV4_DEVCONF_ALL(&init_net, SEND_REDIRECTS) = saved_all;
	IN_DEV_CONF_GET(in_dev, SEND_REDIRECTS) = 1;
	IN_DEV_CONF_GET(in_dev, FORWARDING) = 0;

	ipv4_test_dev::destroy(f.dev);
}

KTEST(route_lookup, entry_held_past_its_device)
{
	fixture f;
	KTEST_ASSERT(t, setup(t, &f));

	// A broadcast entry sits in no slot; holding it must not keep the
	// device from going.
	struct flowi4 fl4 = {};
	fl4.daddr = ip(255, 255, 255, 255);
	fl4.flowi4_oif = f.dev->ifindex;
	struct rtable *rt = ip_route_output_key(&init_net, &fl4);
	KTEST_ASSERT(t, !IS_ERR(rt));
	KTEST_EXPECT(t, rt->dst.dev == f.dev);
	ipv4_test_dev::destroy(f.dev);
	KTEST_EXPECT(t, rt->dst.dev == blackhole_netdev);
	ip_rt_put(rt);
}

KTEST(route_lookup, known_next_hop_flow_is_not_cached)
{
	fixture f;
	KTEST_ASSERT(t, setup(t, &f));

	// A caller that names the next hop itself gets an entry of its own.
	struct rtable *e[2];
	for (auto &rt : e) {
		struct flowi4 fl4 = {};
		fl4.daddr = ip(10, 9, 0, 2);
		fl4.flowi4_flags = FLOWI_FLAG_KNOWN_NH;
		rt = ip_route_output_key(&init_net, &fl4);
		KTEST_ASSERT(t, !IS_ERR(rt));
		KTEST_EXPECT(t, !list_empty(&rt->dst.rt_uncached));
		KTEST_EXPECT_EQ(t, rt->rt_gw4, ip(10, 9, 0, 2));
	}
	KTEST_EXPECT(t, e[0] != e[1]);
	ip_rt_put(e[0]);
	ip_rt_put(e[1]);
	ipv4_test_dev::destroy(f.dev);
}

KTEST(route_lookup, through_a_netkit_pair)
{
	const struct rtnl_link_ops *ops;
	struct nlattr *tb[IFLA_MAX + 1] = {};
	struct net_device *dev = nullptr;

	rtnl_lock();
	ops = rtnl_link_ops_get("netkit");
	if (ops) {
		dev = rtnl_create_link(&init_net, "rtnk0", NET_NAME_USER, ops, tb, nullptr);
		if (IS_ERR(dev)) {
			dev = nullptr;
		} else if (ops->newlink(&init_net, dev, tb, nullptr, nullptr)) {
			free_netdev(dev);
			dev = nullptr;
		} else {
			rtnl_configure_link(dev, nullptr, 0, nullptr);
			dev_change_flags(dev, dev->flags | IFF_UP, nullptr);
			/* Its carrier report (the peer is down) flushes the
			 * device's neighbours: let it land before the lookup. */
			linkwatch_sync_dev(dev);
		}
	}
	rtnl_unlock();
	KTEST_ASSERT(t, dev != nullptr);
	KTEST_EXPECT_EQ(t, ipv4_test_dev::add_addr(dev, ip(10, 77, 0, 1), 24), 0);

	// Out through the pair, from its address; its neighbours need no
	// resolution.
	struct flowi4 fl4 = {};
	fl4.daddr = ip(10, 77, 0, 2);
	struct rtable *rt = ip_route_output_key(&init_net, &fl4);
	KTEST_ASSERT(t, !IS_ERR(rt));
	KTEST_EXPECT(t, rt->dst.dev == dev);
	KTEST_EXPECT_EQ(t, fl4.saddr, ip(10, 77, 0, 1));
	struct neighbour *n = rt->dst.ops->neigh_lookup(&rt->dst, nullptr, &fl4.daddr);
	KTEST_EXPECT(t, n != nullptr);
	if (n) {
		KTEST_EXPECT(t, n->nud_state & NUD_NOARP);
		neigh_release(n);
	}
	ip_rt_put(rt);

	LIST_HEAD(kill);
	rtnl_lock();
	dev->rtnl_link_ops->dellink(dev, &kill);
	unregister_netdevice_many(&kill);
	rtnl_unlock();
}

} // namespace route_lookup_ktest
