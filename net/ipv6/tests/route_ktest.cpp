// In-kernel tests of IPv6 route lookups and their cached entries, in a
// namespace of their own with a netkit pair: the longest prefix and the
// lowest metric win, reject routes answer their errors and count their
// drops, per-CPU copies are reused until a tree change invalidates their
// cookie, multipath siblings share flows by weight, path-MTU exceptions
// are made, found, aged and flushed, exception chains stay short, and
// flows with a known next hop get clones of their own that follow their
// device away; /proc/net/rt6_stats and net/ipv6/route read as they
// should.
#include <korvu/addrconf.h>
#include <korvu/bottom_half.h>
#include <korvu/dst_cache.h>
#include <korvu/errno.h>
#include <korvu/fs.h>
#include <korvu/fs_file.h>
#include <korvu/mount.h>
#include <korvu/string.h>
#include <korvu/guard.h>
#include <korvu/ip6_fib.h>
#include <korvu/ip6_route.h>
#include <korvu/ip_fib.h>
#include <korvu/ipv6.h>
#include <korvu/ipv6_stubs.h>
#include <korvu/jiffies.h>
#include <korvu/ktest.h>
#include <korvu/ndisc.h>
#include <korvu/neighbour.h>
#include <korvu/net_namespace.h>
#include <korvu/netdevice.h>
#include <korvu/netkit.h>
#include <korvu/preempt.h>
#include <korvu/printk.h>
#include <korvu/rtnetlink.h>
#include <korvu/seq_file.h>
#include <korvu/uio.h>
#include <korvu/sched.h>
#include <korvu/slab.h>
#include <korvu/user_namespace.h>
#include <uapi/korvu/if_ether.h>
#include <uapi/korvu/route.h>

#include "../../../fs/proc/tests/proc_fixture.h"
#include "../../core/tests/net_namespace_ktest.h"
#include "route_ktest_pair.h"

namespace ip6_route_ktest {

namespace {

using namespace ip6_route_ktest_pair;

/* The dst of a flow, its reference dropped at once: callers compare
 * pointers of entries the namespace keeps alive. */
struct dst_entry *peek(struct net *net, const struct in6_addr &d)
{
	struct dst_entry *dst = out(net, d);
	dst_release(dst);
	return dst;
}

void report_pmtu(struct dst_entry *dst, const struct in6_addr &d, u32 mtu)
{
	struct ipv6hdr iph = {};
	iph.daddr = d;
	__ip6_rt_update_pmtu(dst, nullptr, &iph, mtu, false);
}

} // namespace

KTEST(ip6_route, lookups_pick_longest_prefix_then_metric)
{
	Fixture f;
	KTEST_ASSERT(t, setup(&f));
	struct net *net = f.net;
	struct fib6_table *tb = net->ipv6.fib6_main_tbl;

	const Route routes[] = {
		{addr(0x2001, 0xdb8, 0, 0), 32, 100, f.b, nullptr, 0},
		{addr(0x2001, 0xdb8, 1, 0), 48, 200, f.b, nullptr, 0},
		{addr(0x2001, 0xdb8, 1, 0), 48, 100, f.a, nullptr, 0},
		{addr(0x2001, 0xdb8, 0xd1, 0), 48, 1, f.a, nullptr, RTN_UNREACHABLE},
		{addr(0x2001, 0xdb8, 0xd2, 0), 48, 1, f.a, nullptr, RTN_PROHIBIT},
		{addr(0x2001, 0xdb8, 0xd3, 0), 48, 1, f.a, nullptr, RTN_BLACKHOLE},
	};
	struct fib6_info *fi[6] = {};
	for (int i = 0; i < 6; i++) {
		fi[i] = make(tb, routes[i]);
		KTEST_ASSERT(t, fi[i] != nullptr);
		KTEST_ASSERT_EQ(t, add(net, fi[i]), 0);
	}

	const struct {
		struct in6_addr d;
		struct net_device *dev; /* nullptr: only the error counts */
		int error;
	} cases[] = {
		{addr(0x2001, 0xdb8, 1, 5), f.a, 0},		/* /48, metric 100 beats 200 */
		{addr(0x2001, 0xdb8, 2, 5), f.b, 0},		/* only the /32 covers it */
		{addr(0x2002, 0, 0, 1), nullptr, -ENETUNREACH}, /* nothing: the null entry */
		{addr(0x2001, 0xdb8, 0xd1, 1), nullptr, -EHOSTUNREACH},
		{addr(0x2001, 0xdb8, 0xd2, 1), nullptr, -EACCES},
		{addr(0x2001, 0xdb8, 0xd3, 1), nullptr, -EINVAL},
	};
	for (const auto &c : cases) {
		struct dst_entry *dst = out(net, c.d);
		KTEST_ASSERT(t, dst != nullptr);
		KTEST_EXPECT_EQ(t, (int)dst->error, c.error);
		if (c.dev)
			KTEST_EXPECT(t, dst->dev == c.dev);
		if (c.error == -ENETUNREACH)
			KTEST_EXPECT(t, dst == &net->ipv6.ip6_null_entry->dst);
		dst_release(dst);
	}

	/* The simple lookup turns a reject route into nothing. */
	const struct in6_addr prohibited = addr(0x2001, 0xdb8, 0xd2, 1);
	const struct in6_addr reachable = addr(0x2001, 0xdb8, 1, 5);
	KTEST_EXPECT(t, rt6_lookup(net, &prohibited, nullptr, 0, nullptr, 0) == nullptr);
	struct rt6_info *simple = rt6_lookup(net, &reachable, nullptr, 0, nullptr, 0);
	KTEST_ASSERT(t, simple != nullptr);
	KTEST_EXPECT(t, simple->dst.dev == f.a);
	KTEST_EXPECT(t, !(simple->rt6i_flags & RTF_PCPU));
	dst_release(&simple->dst);

	/* Input routes forward; the received packet's route holds no
	 * reference. */
	struct flowi6 in = {};
	in.flowi6_iif = f.b->ifindex;
	memcpy(in.daddr, &reachable, 16);
	struct dst_entry *idst = ip6_route_input_lookup(net, f.b, &in, nullptr, RT6_LOOKUP_F_DST_NOREF);
	KTEST_EXPECT(t, idst->dev == f.a);
	KTEST_EXPECT(t, idst->input == ip6_forward);
	KTEST_EXPECT(t, idst->output == ip6_output);

	/* One copy per CPU, reused; a change below its node voids the
	 * cookie it was handed out with. */
	preempt_disable();
	struct dst_entry *first = peek(net, reachable);
	struct dst_entry *again = peek(net, reachable);
	preempt_enable();
	KTEST_EXPECT(t, first == again);
	KTEST_EXPECT(t, ((struct rt6_info *)first)->rt6i_flags & RTF_PCPU);
	const u32 cookie = rt6_get_cookie((struct rt6_info *)first);
	KTEST_EXPECT(t, ip6_dst_check(first, cookie) == first);
	struct fib6_info *deeper = make(tb, {addr(0x2001, 0xdb8, 1, 0x77), 128, 1, f.b, nullptr, 0});
	KTEST_ASSERT(t, deeper != nullptr);
	KTEST_ASSERT_EQ(t, add(net, deeper), 0);
	KTEST_EXPECT(t, ip6_dst_check(first, cookie) == nullptr);
	KTEST_EXPECT(t, ip6_dst_check(first, rt6_get_cookie((struct rt6_info *)first)) == first);

	/* The advertised MSS follows the device's IPv6 MTU. */
	rcu_dereference_protected(f.a->ip6_ptr, 1)->cnf.mtu6 = 9000;
	KTEST_EXPECT_EQ(t, ip6_default_advmss(first), 8940U);
	rcu_dereference_protected(f.a->ip6_ptr, 1)->cnf.mtu6 = 1500;

	KTEST_EXPECT_EQ(t, del(net, deeper), 0);
	for (int i = 0; i < 6; i++)
		KTEST_EXPECT_EQ(t, del(net, fi[i]), 0);
	/* A deleted route's copy is no longer valid under any cookie. */
	KTEST_EXPECT(t, ip6_dst_check(first, rt6_get_cookie((struct rt6_info *)first)) == nullptr);
	fib6_info_release(deeper);
	for (int i = 0; i < 6; i++)
		fib6_info_release(fi[i]);
	teardown(&f);
	KTEST_EXPECT(t, nets_settle_to(1));
}

/* A tunnel's per-processor route cache holds an output route across
 * lookups while the tree stays as it was, and misses once a route is
 * added below the node the cached one came from. */
KTEST(ip6_route, tunnel_route_cache_holds_until_the_tree_changes)
{
	Fixture f;
	KTEST_ASSERT(t, setup(&f));
	struct net *net = f.net;
	struct fib6_table *tb = net->ipv6.fib6_main_tbl;
	struct fib6_info *wide = make(tb, {addr(0x2001, 0xdb8, 7, 0), 48, 1, f.a, nullptr, 0});
	KTEST_ASSERT(t, wide != nullptr);
	KTEST_ASSERT_EQ(t, add(net, wide), 0);

	struct dst_cache cache = {};
	KTEST_ASSERT_EQ(t, dst_cache_init(&cache, GFP_KERNEL), 0);
	/* A slot stored in its cache's first jiffy is stale by design. */
	const unsigned long start = jiffies;
	while (jiffies == start)
		schedule_timeout_uninterruptible(1);

	const struct in6_addr d = addr(0x2001, 0xdb8, 7, 9);
	struct in6_addr src = addr(0x2001, 0xdb8, 7, 1), got = {};
	struct dst_entry *hit = nullptr, *after_change = nullptr;
	struct dst_entry *route = out(net, d);
	KTEST_ASSERT(t, route != nullptr && !route->error);
	local_bh_disable();
	struct dst_entry *first = dst_cache_get_ip6(&cache, &got);
	dst_cache_set_ip6(&cache, route, &src);
	hit = dst_cache_get_ip6(&cache, &got);
	local_bh_enable();
	KTEST_EXPECT(t, first == nullptr);
	KTEST_EXPECT(t, hit == route);
	KTEST_EXPECT(t, !memcmp(&got, &src, sizeof(got)));
	dst_release(hit);

	struct fib6_info *deeper = make(tb, {addr(0x2001, 0xdb8, 7, 0x77), 128, 1, f.b, nullptr, 0});
	KTEST_ASSERT(t, deeper != nullptr);
	KTEST_ASSERT_EQ(t, add(net, deeper), 0);
	local_bh_disable();
	after_change = dst_cache_get_ip6(&cache, &got);
	local_bh_enable();
	KTEST_EXPECT(t, after_change == nullptr);
	dst_release(after_change);

	dst_release(route);
	dst_cache_destroy(&cache);
	KTEST_EXPECT_EQ(t, del(net, deeper), 0);
	KTEST_EXPECT_EQ(t, del(net, wide), 0);
	fib6_info_release(deeper);
	fib6_info_release(wide);
	teardown(&f);
	KTEST_EXPECT(t, nets_settle_to(1));
}

KTEST(ip6_route, multipath_spreads_flows_by_weight)
{
	Fixture f;
	KTEST_ASSERT(t, setup(&f));
	struct net *net = f.net;
	struct fib6_table *tb = net->ipv6.fib6_main_tbl;
	const struct in6_addr gw[3] = {addr(0xfe80, 0, 0, 1), addr(0xfe80, 0, 0, 2), addr(0xfe80, 0, 0, 3)};
	const int weight[3] = {1, 1, 2};
	struct fib6_info *sib[3];
	for (int i = 0; i < 3; i++) {
		sib[i] = make(tb, {addr(0x2001, 0xdb8, 7, 0), 48, 10, f.a, &gw[i], 0});
		KTEST_ASSERT(t, sib[i] != nullptr);
		sib[i]->fib6_nh->nh_common.nhc_weight = weight[i];
		KTEST_ASSERT_EQ(t, add(net, sib[i]), 0);
	}
	KTEST_ASSERT_EQ(t, sib[0]->fib6_nsiblings, 2U);
	const int bounds[3] = {536870911, 1073741823, 2147483647};
	for (int i = 0; i < 3; i++)
		KTEST_EXPECT_EQ(t, atomic_read(&sib[i]->fib6_nh->nh_common.nhc_upper_bound), bounds[i]);

	/* Flows from many sources land on each path by its weight. */
	int hits[3] = {};
	for (u16 s = 0; s < 4000; s++) {
		const struct in6_addr src = addr(0x2001, 0xdb8, 0x99, (u16)(s + 1));
		struct dst_entry *dst = out(net, addr(0x2001, 0xdb8, 7, 1), &src);
		const auto *rt = (const struct rt6_info *)dst;
		for (int i = 0; i < 3; i++)
			hits[i] += ipv6_addr_equal(&rt->rt6i_gateway, &gw[i]);
		dst_release(dst);
	}
	KTEST_EXPECT_EQ(t, hits[0] + hits[1] + hits[2], 4000);
	KTEST_EXPECT(t, hits[0] > 800 && hits[0] < 1200);
	KTEST_EXPECT(t, hits[1] > 800 && hits[1] < 1200);
	KTEST_EXPECT(t, hits[2] > 1700 && hits[2] < 2300);

	/* A dead path gives its share to the live ones. */
	{
		Guard<spinlock_t, Bh> g(&tb->tb6_lock);
		sib[1]->fib6_nh->nh_common.nhc_flags |= RTNH_F_DEAD;
		rt6_multipath_rebalance(sib[0]);
	}
	const int dead_bounds[3] = {715827882, -1, 2147483647};
	for (int i = 0; i < 3; i++)
		KTEST_EXPECT_EQ(t, atomic_read(&sib[i]->fib6_nh->nh_common.nhc_upper_bound), dead_bounds[i]);

	for (int i = 0; i < 3; i++) {
		KTEST_EXPECT_EQ(t, del(net, sib[i]), 0);
		fib6_info_release(sib[i]);
	}
	teardown(&f);
	KTEST_EXPECT(t, nets_settle_to(1));
}

namespace {

/* A UDP datagram as it arrives, for hashing from the packet itself. */
struct sk_buff *udp6_packet(const struct in6_addr &src, const struct in6_addr &dst, u32 label, u16 sport,
			    u16 dport)
{
	struct sk_buff *skb = alloc_skb(128, GFP_KERNEL);
	if (!skb)
		return nullptr;
	skb_reserve(skb, 16);
	skb_reset_network_header(skb);
	u8 *h = (u8 *)skb_put(skb, 40 + 8 + 8);
	memset(h, 0, 56);
	h[0] = (u8)(0x60 | ((label >> 16) & 0xf));
	h[1] = (u8)(label >> 8);
	h[2] = (u8)label;
	h[5] = 16;
	h[6] = IPPROTO_UDP;
	h[7] = 64;
	memcpy(h + 8, &src, 16);
	memcpy(h + 24, &dst, 16);
	h[40] = (u8)(sport >> 8);
	h[41] = (u8)sport;
	h[42] = (u8)(dport >> 8);
	h[43] = (u8)dport;
	h[45] = 16;
	skb_set_transport_header(skb, 40);
	skb->protocol = htons(ETH_P_IPV6);
	return skb;
}

} // namespace

/* The multipath hash of a flow, from its description or from its packet,
 * takes part exactly the fields the namespace's policy names: changing a
 * field the policy leaves out never moves the flow, changing one it names
 * does. */
KTEST(ip6_route, multipath_hash_follows_the_policy_fields)
{
	Fixture f;
	KTEST_ASSERT(t, setup(&f));
	struct net *net = f.net;
	enum { SRC, DST, LABEL, PROTO, SPORT, DPORT, NFIELDS };
	static const char *const names[NFIELDS] = {"src", "dst", "label", "proto", "sport", "dport"};
	const struct {
		u8 policy;
		u32 fields;
		bool from_packet;
		bool used[NFIELDS];
	} cases[] = {
		{0, 0, false, {true, true, true, true, false, false}},
		{1, 0, false, {true, true, false, true, true, true}},
		{2, 0, false, {true, true, true, true, false, false}},
		{3, FIB_MULTIPATH_HASH_FIELD_SRC_IP | FIB_MULTIPATH_HASH_FIELD_DST_PORT, false,
		 {true, false, false, false, false, true}},
		{3, FIB_MULTIPATH_HASH_FIELD_FLOWLABEL | FIB_MULTIPATH_HASH_FIELD_IP_PROTO, false,
		 {false, false, true, true, false, false}},
		{3, FIB_MULTIPATH_HASH_FIELD_INNER_MASK, false, {false, false, false, false, false, false}},
		{1, 0, true, {true, true, false, false, true, true}},
		{3, FIB_MULTIPATH_HASH_FIELD_DST_IP | FIB_MULTIPATH_HASH_FIELD_SRC_PORT, true,
		 {false, true, false, false, true, false}},
		{3, FIB_MULTIPATH_HASH_FIELD_FLOWLABEL | FIB_MULTIPATH_HASH_FIELD_INNER_MASK, true,
		 {false, false, true, false, false, false}},
	};
	const u8 saved_policy = net->ipv6.sysctl.multipath_hash_policy;
	const u32 saved_fields = net->ipv6.sysctl.multipath_hash_fields;
	for (const auto &c : cases) {
		net->ipv6.sysctl.multipath_hash_policy = c.policy;
		net->ipv6.sysctl.multipath_hash_fields = c.fields;
		/* The flow with field `which` set to its variant v (0: the base). */
		auto hash = [&](int which, u16 v) -> u32 {
			struct in6_addr src = addr(0x2001, 0xdb8, 1, (u16)(which == SRC ? 0x100 + v : 1));
			struct in6_addr dst = addr(0x2001, 0xdb8, 2, (u16)(which == DST ? 0x100 + v : 2));
			const u32 label = which == LABEL ? 0x10000u + v : 0x12345u;
			const u16 sport = (u16)(which == SPORT ? 2000 + v : 1000);
			const u16 dport = (u16)(which == DPORT ? 3000 + v : 53);
			if (c.from_packet) {
				struct sk_buff *skb = udp6_packet(src, dst, label, sport, dport);
				if (!skb)
					return ~0u;
				const u32 h = rt6_multipath_hash(net, nullptr, skb, nullptr);
				kfree_skb(skb);
				return h;
			}
			struct flowi6 fl6 = {};
			memcpy(fl6.saddr, &src, 16);
			memcpy(fl6.daddr, &dst, 16);
			fl6.flowlabel = htonl(label);
			fl6.flowi6_proto = (u8)(which == PROTO ? 132 + v : IPPROTO_UDP);
			fl6.fl6_sport = htons(sport);
			fl6.fl6_dport = htons(dport);
			return rt6_multipath_hash(net, &fl6, nullptr, nullptr);
		};
		const u32 base = hash(-1, 0);
		for (int field = 0; field < NFIELDS; field++) {
			if (c.from_packet && field == PROTO)
				continue;
			int moved = 0;
			for (u16 v = 1; v <= 4; v++)
				moved += hash(field, v) != base;
			if (c.used[field])
				KTEST_EXPECT(t, moved >= 3);
			else
				KTEST_EXPECT_EQ(t, moved, 0);
			if (c.used[field] ? moved < 3 : moved != 0)
				pr_info("multipath hash: policy %u fields %#x packet %d: %s moved %d of 4\n", c.policy,
					c.fields, c.from_packet, names[field], moved);
		}
	}
	net->ipv6.sysctl.multipath_hash_policy = saved_policy;
	net->ipv6.sysctl.multipath_hash_fields = saved_fields;
	teardown(&f);
	KTEST_EXPECT(t, nets_settle_to(1));
}

KTEST(ip6_route, pmtu_exceptions_are_made_found_aged_and_flushed)
{
	Fixture f;
	KTEST_ASSERT(t, setup(&f));
	struct net *net = f.net;
	struct fib6_table *tb = net->ipv6.fib6_main_tbl;
	struct fib6_info *rt = make(tb, {addr(0x2001, 0xdb8, 5, 0), 48, 1, f.a, nullptr, 0});
	KTEST_ASSERT(t, rt != nullptr);
	KTEST_ASSERT_EQ(t, add(net, rt), 0);

	const struct in6_addr d = addr(0x2001, 0xdb8, 5, 9), d2 = addr(0x2001, 0xdb8, 5, 10);
	struct dst_entry *pcpu = out(net, d);
	KTEST_ASSERT_EQ(t, (int)pcpu->error, 0);
	KTEST_EXPECT_EQ(t, dst_mtu(pcpu), 1500U);
	const u32 cookie = rt6_get_cookie((struct rt6_info *)pcpu);

	/* Below the least IPv6 MTU, or not lowering it: nothing. */
	report_pmtu(pcpu, d2, 1279);
	report_pmtu(pcpu, d2, 1500);
	KTEST_EXPECT_EQ(t, net->ipv6.rt6_stats->fib_rt_cache, 0U);

	report_pmtu(pcpu, d, 1280);
	KTEST_EXPECT_EQ(t, net->ipv6.rt6_stats->fib_rt_cache, 1U);
	KTEST_EXPECT(t, ip6_dst_check(pcpu, cookie) == nullptr);
	struct dst_entry *ex = out(net, d);
	auto *ert = (struct rt6_info *)ex;
	KTEST_EXPECT(t, ex != pcpu);
	KTEST_EXPECT_EQ(t, dst_mtu(ex), 1280U);
	KTEST_EXPECT_EQ(t, ert->rt6i_flags & (RTF_CACHE | RTF_EXPIRES | RTF_MODIFIED),
			(u32)(RTF_CACHE | RTF_EXPIRES | RTF_MODIFIED));
	KTEST_EXPECT_EQ(t, ert->rt6i_dst.plen, 128);
	const long left = (long)(ex->expires - jiffies);
	KTEST_EXPECT(t, left > 590 * HZ && left <= 600 * HZ);
	/* Other destinations keep the route's own MTU. */
	struct dst_entry *other = out(net, d2);
	KTEST_EXPECT_EQ(t, dst_mtu(other), 1500U);
	dst_release(other);

	/* A second report replaces the entry rather than adding one. */
	report_pmtu(pcpu, d, 1400);
	KTEST_EXPECT_EQ(t, net->ipv6.rt6_stats->fib_rt_cache, 1U);
	struct dst_entry *ex2 = out(net, d);
	KTEST_EXPECT_EQ(t, dst_mtu(ex2), 1400U);
	KTEST_EXPECT(t, ip6_dst_check(ex, rt6_get_cookie(ert)) == nullptr);
	dst_release(ex);

	/* Ageing keeps an entry that has time left and drops it once its
	 * expiry passed. */
	struct fib6_gc_args gc = {HZ, 0};
	rt6_age_exceptions(rt, &gc, jiffies);
	KTEST_EXPECT_EQ(t, gc.more, 1);
	KTEST_EXPECT_EQ(t, net->ipv6.rt6_stats->fib_rt_cache, 1U);
	gc.more = 0;
	rt6_age_exceptions(rt, &gc, ex2->expires + 1);
	KTEST_EXPECT_EQ(t, gc.more, 0);
	KTEST_EXPECT_EQ(t, net->ipv6.rt6_stats->fib_rt_cache, 0U);
	KTEST_EXPECT(t, ex2->dev == blackhole_netdev);
	dst_release(ex2);
	dst_release(pcpu);

	/* An unused entry without expiry ages out after the timeout. */
	pcpu = out(net, d);
	report_pmtu(pcpu, d, 1300);
	struct dst_entry *ex3 = out(net, d);
	KTEST_ASSERT(t, ((struct rt6_info *)ex3)->rt6i_flags & RTF_CACHE);
	((struct rt6_info *)ex3)->rt6i_flags &= ~RTF_EXPIRES;
	gc = {100, 0};
	rt6_age_exceptions(rt, &gc, ex3->lastuse + 50);
	KTEST_EXPECT_EQ(t, net->ipv6.rt6_stats->fib_rt_cache, 1U);
	rt6_age_exceptions(rt, &gc, ex3->lastuse + 100);
	KTEST_EXPECT_EQ(t, net->ipv6.rt6_stats->fib_rt_cache, 0U);
	dst_release(ex3);

	/* Deleting the route flushes its exceptions. */
	report_pmtu(pcpu, d, 1300);
	KTEST_EXPECT_EQ(t, net->ipv6.rt6_stats->fib_rt_cache, 1U);
	dst_release(pcpu);
	KTEST_EXPECT_EQ(t, del(net, rt), 0);
	KTEST_EXPECT_EQ(t, net->ipv6.rt6_stats->fib_rt_cache, 0U);
	fib6_info_release(rt);
	teardown(&f);
	KTEST_EXPECT(t, nets_settle_to(1));
}

KTEST(ip6_route, exception_chains_stay_short_and_lose_the_oldest)
{
	Fixture f;
	KTEST_ASSERT(t, setup(&f));
	struct net *net = f.net;
	struct fib6_info *rt = make(net->ipv6.fib6_main_tbl, {addr(0x2001, 0xdb8, 6, 0), 48, 1, f.a, nullptr, 0});
	KTEST_ASSERT(t, rt != nullptr);
	KTEST_ASSERT_EQ(t, add(net, rt), 0);

	/* Eleven destinations of one bucket. */
	struct in6_addr same[11];
	int n = 0;
	const struct in6_addr first = addr(0x2001, 0xdb8, 6, 1);
	const u32 bucket = rt6_exception_hash(&first, nullptr);
	for (u32 i = 1; n < 11 && i < 200000; i++) {
		struct in6_addr d = addr(0x2001, 0xdb8, 6, 0);
		d.s6_addr[12] = (u8)(i >> 24);
		d.s6_addr[13] = (u8)(i >> 16);
		d.s6_addr[14] = (u8)(i >> 8);
		d.s6_addr[15] = (u8)i;
		if (rt6_exception_hash(&d, nullptr) == bucket)
			same[n++] = d;
	}
	KTEST_ASSERT_EQ(t, n, 11);

	struct dst_entry *pcpu = out(net, same[0]);
	for (int i = 0; i < 11; i++) {
		report_pmtu(pcpu, same[i], 1400);
		/* Distinct stamps: the oldest is unambiguous. */
		schedule_timeout_uninterruptible(1);
	}
	dst_release(pcpu);

	auto *buckets = (struct rt6_exception_bucket *)((unsigned long)rcu_dereference_protected(
								 rt->fib6_nh->rt6i_exception_bucket, 1) &
							 ~1UL);
	KTEST_ASSERT(t, buckets != nullptr);
	const int depth = buckets[bucket].depth;
	KTEST_EXPECT(t, depth >= 5 && depth <= 9);
	KTEST_EXPECT_EQ(t, net->ipv6.rt6_stats->fib_rt_cache, (u32)depth);

	/* The survivors are the newest: each lookup finds its exception
	 * exactly for the last `depth` destinations. */
	struct fib6_result res = {};
	res.f6i = rt;
	res.nh = rt->fib6_nh;
	rcu_read_lock();
	for (int i = 0; i < 11; i++) {
		const bool kept = rt6_find_cached_rt(&res, &same[i], nullptr) != nullptr;
		KTEST_EXPECT_EQ(t, kept, i >= 11 - depth);
	}
	rcu_read_unlock();

	KTEST_EXPECT_EQ(t, del(net, rt), 0);
	KTEST_EXPECT_EQ(t, net->ipv6.rt6_stats->fib_rt_cache, 0U);
	fib6_info_release(rt);
	teardown(&f);
	KTEST_EXPECT(t, nets_settle_to(1));
}

namespace {

u64 ip6_stat(struct net *net, int field)
{
	u64 sum = 0;
	unsigned int cpu;
	for_each_possible_cpu(cpu)
		sum += per_cpu_ptr(net->mib.ipv6_statistics, cpu)->mibs[field];
	return sum;
}

/* A packet received on dev for daddr, with dst attached. */
struct sk_buff *rx_packet(struct net_device *dev, const struct in6_addr &daddr, struct dst_entry *dst)
{
	struct sk_buff *skb = alloc_skb(256, GFP_KERNEL);
	if (!skb)
		return nullptr;
	skb_reset_network_header(skb);
	auto *iph = (struct ipv6hdr *)skb_put(skb, sizeof(struct ipv6hdr));
	memset(iph, 0, sizeof(*iph));
	ip6_flow_hdr(iph, 0, 0);
	iph->nexthdr = NEXTHDR_NONE;
	iph->hop_limit = 64;
	iph->daddr = daddr;
	skb->dev = dev;
	memset(IP6CB(skb), 0, sizeof(struct inet6_skb_parm));
	IP6CB(skb)->iif = dev->ifindex;
	dst_hold(dst);
	skb_dst_set(skb, dst);
	return skb;
}

} // namespace

KTEST(ip6_route, special_entries_and_reject_drops)
{
	Fixture f;
	KTEST_ASSERT(t, setup(&f));
	struct net *net = f.net;

	/* The namespace's loopback device carries its special entries. */
	KTEST_EXPECT(t, net->ipv6.ip6_null_entry->dst.dev == net->loopback_dev);
	KTEST_EXPECT(t, net->ipv6.ip6_prohibit_entry->dst.dev == net->loopback_dev);
	KTEST_EXPECT(t, net->ipv6.ip6_blk_hole_entry->dst.dev == net->loopback_dev);
	KTEST_EXPECT(t, net->ipv6.fib6_null_entry->fib6_nh->nh_common.nhc_dev == net->loopback_dev);
	KTEST_EXPECT_EQ(t, (int)net->ipv6.ip6_prohibit_entry->dst.error, -EACCES);
	KTEST_EXPECT_EQ(t, (int)net->ipv6.ip6_blk_hole_entry->dst.error, -EINVAL);
	KTEST_EXPECT_EQ(t, net->ipv6.sysctl.ip6_rt_min_advmss, 1220);
	KTEST_EXPECT_EQ(t, net->ipv6.sysctl.ip6_rt_gc_min_interval, HZ / 2);
	KTEST_EXPECT_EQ(t, net->ipv6.sysctl.ip6_rt_mtu_expires, 600 * HZ);

	struct fib6_info *unreach =
		make(net->ipv6.fib6_main_tbl, {addr(0x2001, 0xdb8, 0xd1, 0), 48, 1, f.a, nullptr, RTN_UNREACHABLE});
	KTEST_ASSERT(t, unreach != nullptr);
	KTEST_ASSERT_EQ(t, add(net, unreach), 0);

	/* A packet that meets the unreachable route is dropped and counted
	 * as unroutable; one to the unspecified address as an address
	 * error instead. */
	struct flowi6 fl6 = {};
	fl6.flowi6_iif = f.b->ifindex;
	const struct in6_addr to = addr(0x2001, 0xdb8, 0xd1, 1), none = {};
	memcpy(fl6.daddr, &to, 16);
	struct dst_entry *dst = ip6_route_input_lookup(net, f.b, &fl6, nullptr, 0);
	KTEST_ASSERT_EQ(t, (int)dst->error, -EHOSTUNREACH);
	KTEST_EXPECT(t, dst->input == ip6_pkt_discard);
	const struct {
		const struct in6_addr *daddr;
		u64 noroutes, addrerrors;
	} drops[] = {{&to, 1, 0}, {&none, 0, 1}};
	for (const auto &d : drops) {
		const u64 nr = ip6_stat(net, IPSTATS_MIB_INNOROUTES), ae = ip6_stat(net, IPSTATS_MIB_INADDRERRORS);
		struct sk_buff *skb = rx_packet(f.b, *d.daddr, dst);
		KTEST_ASSERT(t, skb != nullptr);
		KTEST_EXPECT_EQ(t, dst->input(skb), 0);
		KTEST_EXPECT_EQ(t, ip6_stat(net, IPSTATS_MIB_INNOROUTES) - nr, d.noroutes);
		KTEST_EXPECT_EQ(t, ip6_stat(net, IPSTATS_MIB_INADDRERRORS) - ae, d.addrerrors);
	}
	dst_release(dst);

	/* A blackhole copy keeps the route's shape and drops everything. */
	struct dst_entry *orig = out(net, addr(0x2001, 0xdb8, 0xd1, 1));
	const u32 orig_flags = ((struct rt6_info *)orig)->rt6i_flags;
	struct dst_entry *bh = ip6_blackhole_route(net, orig);
	KTEST_ASSERT(t, !IS_ERR(bh));
	KTEST_EXPECT_EQ(t, (int)bh->obsolete, DST_OBSOLETE_DEAD);
	KTEST_EXPECT(t, bh->output == dst_discard_out);
	KTEST_EXPECT(t, bh->dev == net->loopback_dev);
	KTEST_EXPECT_EQ(t, ((struct rt6_info *)bh)->rt6i_flags, orig_flags & ~RTF_PCPU);
	KTEST_EXPECT(t, ip6_dst_check(bh, 0) == nullptr);
	dst_release(bh);

	KTEST_EXPECT_EQ(t, del(net, unreach), 0);
	fib6_info_release(unreach);
	teardown(&f);
	KTEST_EXPECT(t, nets_settle_to(1));
}

KTEST(ip6_route, known_next_hop_clones_and_source_selection)
{
	Fixture f;
	KTEST_ASSERT(t, setup(&f));
	struct net *net = f.net;
	struct fib6_info *rt = make(net->ipv6.fib6_main_tbl, {addr(0x2001, 0xdb8, 8, 0), 48, 1, f.a, nullptr, 0});
	KTEST_ASSERT(t, rt != nullptr);
	const struct in6_addr pref = addr(0x2001, 0xdb8, 8, 0x55);
	rt->fib6_prefsrc.addr = pref;
	rt->fib6_prefsrc.plen = 128;
	KTEST_ASSERT_EQ(t, add(net, rt), 0);

	/* A flow without a source gets the route's preferred one. */
	struct flowi6 fl6 = {};
	const struct in6_addr d = addr(0x2001, 0xdb8, 8, 1);
	memcpy(fl6.daddr, &d, 16);
	struct dst_entry *dst = ip6_dst_lookup_flow(net, nullptr, &fl6, nullptr);
	KTEST_ASSERT(t, !IS_ERR(dst));
	KTEST_EXPECT(t, ipv6_addr_equal(fl6_saddr(&fl6), &pref));
	dst_release(dst);

	/* An IPv4-mapped source to a native destination is refused. */
	struct flowi6 mapped = {};
	memcpy(mapped.daddr, &d, 16);
	ipv6_addr_set_v4mapped(cpu_to_be32(0x0a000001), fl6_saddr(&mapped));
	dst = ip6_dst_lookup_flow(net, nullptr, &mapped, nullptr);
	KTEST_EXPECT(t, IS_ERR(dst) && PTR_ERR(dst) == -EAFNOSUPPORT);

	/* A flow whose next hop is known gets a clone of its own each time,
	 * even when it asks for no reference. */
	struct flowi6 known = {};
	memcpy(known.daddr, &d, 16);
	known.flowi6_flags = FLOWI_FLAG_KNOWN_NH;
	struct dst_entry *c1 = ip6_route_output_flags(net, nullptr, &known, 0);
	struct dst_entry *c2 = ip6_route_output_flags(net, nullptr, &known, RT6_LOOKUP_F_DST_NOREF);
	KTEST_EXPECT(t, c1 != c2);
	KTEST_EXPECT(t, !list_empty(&c1->rt_uncached) && !list_empty(&c2->rt_uncached));
	KTEST_EXPECT_EQ(t, ((struct rt6_info *)c1)->rt6i_flags & (RTF_CACHE | RTF_PCPU), (u32)RTF_CACHE);
	KTEST_EXPECT_EQ(t, ((struct rt6_info *)c1)->rt6i_dst.plen, 128);
	dst_release(c2);

	/* When the device loses IPv6 the clone a holder keeps points at the
	 * blackhole device and leaves its list. */
	rtnl_lock();
	rt6_disable_ip(f.a, NETDEV_DOWN);
	rtnl_unlock();
	KTEST_EXPECT(t, c1->dev == blackhole_netdev);
	KTEST_EXPECT(t, list_empty(&c1->rt_uncached));
	dst_release(c1);

	/* The device's route went with it. */
	KTEST_EXPECT(t, rcu_access_pointer(rt->fib6_node) == nullptr);
	KTEST_EXPECT_EQ(t, del(net, rt), -ENOENT);
	fib6_info_release(rt);
	teardown(&f);
	KTEST_EXPECT(t, nets_settle_to(1));
}

KTEST(ip6_route, router_preference_and_reachability_choose_the_path)
{
	Fixture f;
	KTEST_ASSERT(t, setup(&f));
	struct net *net = f.net;
	struct fib6_table *tb = net->ipv6.fib6_main_tbl;
	const struct in6_addr low_gw = addr(0xfe80, 0, 0, 0x11), high_gw = addr(0xfe80, 0, 0, 0x22);
	/* Learnt from advertisements: default routes that are no multipath
	 * group, one per router preference; the low one comes first. */
	struct fib6_info *low = make(tb, {addr(0, 0, 0, 0), 0, 1024, f.a, &low_gw, 0});
	struct fib6_info *high = make(tb, {addr(0, 0, 0, 0), 0, 1024, f.b, &high_gw, 0});
	KTEST_ASSERT(t, low && high);
	low->fib6_flags |= RTF_ADDRCONF | RTF_DEFAULT | RTF_PREF(3);
	high->fib6_flags |= RTF_ADDRCONF | RTF_DEFAULT | RTF_PREF(1);
	KTEST_ASSERT_EQ(t, add(net, low), 0);
	KTEST_ASSERT_EQ(t, add(net, high), 0);

	const struct {
		const struct fib6_nh *nh;
		u32 flags;
		int oif, strict, score;
	} scores[] = {
		{high->fib6_nh, high->fib6_flags, 0, 0, 14},
		{high->fib6_nh, high->fib6_flags, f.a->ifindex, 0, 12},
		{low->fib6_nh, low->fib6_flags, 0, 0, 6},
		{low->fib6_nh, low->fib6_flags, f.b->ifindex, 0, 4},
		{low->fib6_nh, low->fib6_flags, f.b->ifindex, RT6_LOOKUP_F_IFACE, RT6_NUD_FAIL_HARD},
	};
	for (const auto &c : scores)
		KTEST_EXPECT_EQ(t, rt6_score_route(c.nh, c.flags, c.oif, c.strict), c.score);

	const struct in6_addr far = addr(0x2a00, 1, 2, 3);
	struct dst_entry *dst = out(net, far);
	KTEST_EXPECT(t, dst->dev == f.b);
	dst_release(dst);
	/* The walk probed the router it may not reach, once an interval. */
	const unsigned long probed = READ_ONCE(high->fib6_nh->last_probe);
	KTEST_EXPECT(t, probed != 0);
	dst_release(out(net, far));
	KTEST_EXPECT_EQ(t, READ_ONCE(high->fib6_nh->last_probe), probed);

	/* A router whose neighbour entry failed loses to a worse one... */
	struct neighbour *n = __neigh_create(&nd_tbl, &high_gw, f.b, true);
	KTEST_ASSERT(t, !IS_ERR_OR_NULL(n));
	neigh_update(n, nullptr, NUD_FAILED, NEIGH_UPDATE_F_ADMIN, 0);
	KTEST_EXPECT_EQ(t, rt6_score_route(high->fib6_nh, high->fib6_flags, 0, RT6_LOOKUP_F_REACHABLE),
			RT6_NUD_FAIL_PROBE);
	dst = out(net, far);
	KTEST_EXPECT(t, dst->dev == f.a);
	dst_release(dst);

	/* ...but serves when it is the only one left. */
	KTEST_EXPECT_EQ(t, del(net, low), 0);
	dst = out(net, far);
	KTEST_EXPECT_EQ(t, (int)dst->error, 0);
	KTEST_EXPECT(t, dst->dev == f.b);
	dst_release(dst);
	neigh_release(n);

	KTEST_EXPECT_EQ(t, del(net, high), 0);
	fib6_info_release(low);
	fib6_info_release(high);
	teardown(&f);
	KTEST_EXPECT(t, nets_settle_to(1));
}

namespace {

/* The text of a file below the proc mount, or "" when it cannot be read. */
void read_proc(struct vfsmount *mnt, const char *path, char *buf, size_t size)
{
	buf[0] = 0;
	struct file *f = proc_fixture::open(mnt, path, O_RDONLY);
	if (IS_ERR(f))
		return;
	if (proc_fixture::read_all(f, buf, size) < 0)
		buf[0] = 0;
	fput(f);
}

int write_proc(struct vfsmount *mnt, const char *path, const char *text)
{
	struct file *f = proc_fixture::open(mnt, path, O_WRONLY);
	if (IS_ERR(f))
		return (int)PTR_ERR(f);
	loff_t pos = 0;
	const ssize_t n = kernel_write(f, text, strlen(text), &pos);
	fput(f);
	return n < 0 ? (int)n : 0;
}

} // namespace

KTEST(ip6_route, statistics_and_tunables_files)
{
	struct vfsmount *mnt = proc_fixture::mount();
	KTEST_ASSERT(t, !IS_ERR(mnt));
	char buf[128];

	/* Seven lower-case hexadecimal fields of at least four digits. */
	/* The file is read through its sequence-file reader. */
	struct file *sf = proc_fixture::open(mnt, "net/rt6_stats", O_RDONLY);
	KTEST_ASSERT(t, !IS_ERR(sf));
	struct kvec kv = {.iov_base = buf, .iov_len = sizeof(buf) - 1};
	struct iov_iter iter;
	struct kiocb kiocb;
	iov_iter_kvec(&iter, ITER_DEST, &kv, 1, sizeof(buf) - 1);
	init_sync_kiocb(&kiocb, sf);
	const ssize_t got = seq_read_iter(&kiocb, &iter);
	buf[got > 0 ? got : 0] = 0;
	fput(sf);
	KTEST_EXPECT_GT(t, got, 0L);
	unsigned int fields = 0, digits = 0;
	bool well_formed = buf[0] != 0;
	for (const char *p = buf; *p && well_formed; p++) {
		if ((*p >= '0' && *p <= '9') || (*p >= 'a' && *p <= 'f')) {
			digits++;
		} else if (*p == ' ' || *p == '\n') {
			well_formed = digits >= 4;
			fields++;
			digits = 0;
		} else {
			well_formed = false;
		}
	}
	KTEST_EXPECT(t, well_formed);
	KTEST_EXPECT_EQ(t, fields, 7U);

	/* One field in two units; "flush" can be written, not read. */
	const struct {
		const char *path, *text;
	} reads[] = {
		{"sys/net/ipv6/route/gc_min_interval", "0\n"},
		{"sys/net/ipv6/route/gc_min_interval_ms", "500\n"},
		{"sys/net/ipv6/route/mtu_expires", "600\n"},
		{"sys/net/ipv6/route/min_adv_mss", "1220\n"},
		{"sys/net/ipv6/route/gc_thresh", "1024\n"},
	};
	for (const auto &r : reads) {
		read_proc(mnt, r.path, buf, sizeof(buf));
		KTEST_EXPECT(t, !strcmp(buf, r.text));
	}
	KTEST_EXPECT_EQ(t, write_proc(mnt, "sys/net/ipv6/route/gc_min_interval_ms", "2000"), 0);
	read_proc(mnt, "sys/net/ipv6/route/gc_min_interval", buf, sizeof(buf));
	KTEST_EXPECT(t, !strcmp(buf, "2\n"));
	KTEST_EXPECT_EQ(t, write_proc(mnt, "sys/net/ipv6/route/gc_min_interval_ms", "500"), 0);
	KTEST_EXPECT_EQ(t, write_proc(mnt, "sys/net/ipv6/route/skip_notify_on_dev_down", "2"), -EINVAL);
	KTEST_EXPECT_EQ(t, write_proc(mnt, "sys/net/ipv6/route/flush", "0"), 0);
	kern_unmount(mnt);
}

KTEST(ip6_route, too_big_reports_and_negative_advice)
{
	Fixture f;
	KTEST_ASSERT(t, setup(&f));
	struct net *net = f.net;
	struct fib6_info *rt = make(net->ipv6.fib6_main_tbl, {addr(0x2001, 0xdb8, 9, 0), 48, 1, f.a, nullptr, 0});
	KTEST_ASSERT(t, rt != nullptr);
	KTEST_ASSERT_EQ(t, add(net, rt), 0);
	const struct in6_addr d = addr(0x2001, 0xdb8, 9, 7);

	/* A packet-too-big report quotes the header of the packet that
	 * did not fit; its MTU is in network order. */
	struct sk_buff *skb = alloc_skb(256, GFP_KERNEL);
	KTEST_ASSERT(t, skb != nullptr);
	auto *quoted = (struct ipv6hdr *)skb_put(skb, sizeof(struct ipv6hdr));
	memset(quoted, 0, sizeof(*quoted));
	ip6_flow_hdr(quoted, 0, 0);
	quoted->daddr = d;
	ip6_update_pmtu(skb, net, cpu_to_be32(1350), 0, 0, GLOBAL_ROOT_UID);
	kfree_skb(skb);
	struct dst_entry *ex = out(net, d);
	KTEST_EXPECT_EQ(t, dst_mtu(ex), 1350U);
	KTEST_ASSERT(t, ((struct rt6_info *)ex)->rt6i_flags & RTF_CACHE);

	/* A socket that distrusts a live exception keeps it; once the
	 * exception expired, the socket's cache and the exception go. */
	auto *sk = (struct sock *)kzalloc(sizeof(struct sock), GFP_KERNEL);
	KTEST_ASSERT(t, sk != nullptr);
	for (int round = 0; round < 2; round++) {
		dst_hold(ex);
		sk_dst_set(sk, ex);
		if (round)
			ex->expires = jiffies - 1;
		ip6_negative_advice(sk, ex);
		KTEST_EXPECT(t, rcu_access_pointer(sk->sk_dst_cache) == (round ? nullptr : ex));
		KTEST_EXPECT_EQ(t, net->ipv6.rt6_stats->fib_rt_cache, round ? 0U : 1U);
		sk_dst_reset(sk);
	}
	kfree(sk);
	dst_release(ex);

	KTEST_EXPECT_EQ(t, del(net, rt), 0);
	fib6_info_release(rt);
	teardown(&f);
	KTEST_EXPECT(t, nets_settle_to(1));
}

namespace {

/* A redirect message from router on dev: use target to reach dest. */
struct sk_buff *redirect_msg(struct net_device *dev, const struct in6_addr &router, const struct in6_addr &target,
			     const struct in6_addr &dest)
{
	struct sk_buff *skb = alloc_skb(256, GFP_KERNEL);
	if (!skb)
		return nullptr;
	skb_reset_network_header(skb);
	auto *iph = (struct ipv6hdr *)skb_put(skb, sizeof(struct ipv6hdr));
	memset(iph, 0, sizeof(*iph));
	ip6_flow_hdr(iph, 0, 0);
	iph->nexthdr = NEXTHDR_ICMP;
	iph->hop_limit = 255;
	iph->saddr = router;
	iph->daddr = addr(0xfe80, 0, 0, 0x100);
	skb_set_transport_header(skb, sizeof(struct ipv6hdr));
	u8 *msg = (u8 *)skb_put(skb, 40);
	memset(msg, 0, 40);
	msg[0] = 137;
	memcpy(msg + 8, &target, 16);
	memcpy(msg + 24, &dest, 16);
	skb->dev = dev;
	return skb;
}

} // namespace

KTEST(ip6_route, redirects_from_the_first_hop_only)
{
	Fixture f;
	KTEST_ASSERT(t, setup(&f));
	struct net *net = f.net;
	rcu_dereference_protected(f.a->ip6_ptr, 1)->cnf.accept_redirects = 1;
	const struct in6_addr router = addr(0xfe80, 0, 0, 1);
	struct fib6_info *rt = make(net->ipv6.fib6_main_tbl, {addr(0x2001, 0xdb8, 0xa, 0), 48, 1, f.a, &router, 0});
	KTEST_ASSERT(t, rt != nullptr);
	KTEST_ASSERT_EQ(t, add(net, rt), 0);

	const struct in6_addr d5 = addr(0x2001, 0xdb8, 0xa, 5), d6 = addr(0x2001, 0xdb8, 0xa, 6);
	const struct in6_addr better = addr(0xfe80, 0, 0, 0x99), best = addr(0xfe80, 0, 0, 0xaa);
	const struct in6_addr stranger = addr(0xfe80, 0, 0, 0x77);
	const struct {
		const struct in6_addr *from, *target, *dest;
		/* The first hop for dest afterwards; nullptr: on-link. */
		const struct in6_addr *hop;
		u32 exceptions;
	} steps[] = {
		{&router, &better, &d5, &better, 1},	  /* the route's router: believed */
		{&stranger, &best, &d6, &router, 1},	  /* not the first hop: refused */
		{&better, &best, &d5, &best, 1},	  /* installed by a redirect: believed */
		{&router, &d6, &d6, nullptr, 2},	  /* target = dest: on-link */
	};
	for (const auto &s : steps) {
		struct sk_buff *skb = redirect_msg(f.a, *s.from, *s.target, *s.dest);
		KTEST_ASSERT(t, skb != nullptr);
		ip6_redirect_no_header(skb, net, f.a->ifindex);
		kfree_skb(skb);
		KTEST_EXPECT_EQ(t, net->ipv6.rt6_stats->fib_rt_cache, s.exceptions);

		struct flowi6 fl6 = {};
		memcpy(fl6.daddr, s.dest, 16);
		fl6.flowi6_oif = f.a->ifindex;
		struct dst_entry *dst = ip6_route_output(net, nullptr, &fl6);
		const auto *r6 = (const struct rt6_info *)dst;
		if (s.hop) {
			KTEST_EXPECT(t, r6->rt6i_flags & RTF_GATEWAY);
			KTEST_EXPECT(t, ipv6_addr_equal(&r6->rt6i_gateway, s.hop));
		} else {
			KTEST_EXPECT(t, !(r6->rt6i_flags & RTF_GATEWAY));
			KTEST_EXPECT(t, ipv6_addr_equal(&r6->rt6i_gateway, s.dest));
		}
		dst_release(dst);
	}

	KTEST_EXPECT_EQ(t, del(net, rt), 0);
	fib6_info_release(rt);
	teardown(&f);
	KTEST_EXPECT(t, nets_settle_to(1));
}

KTEST(ip6_route, received_packets_get_input_routes)
{
	Fixture f;
	KTEST_ASSERT(t, setup(&f));
	struct net *net = f.net;
	struct fib6_info *fwd = make(net->ipv6.fib6_main_tbl, {addr(0x2001, 0xdb8, 0xb, 0), 48, 1, f.a, nullptr, 0});
	struct fib6_info *deny =
		make(net->ipv6.fib6_main_tbl, {addr(0x2001, 0xdb8, 0xc, 0), 48, 1, f.a, nullptr, RTN_PROHIBIT});
	KTEST_ASSERT(t, fwd && deny);
	KTEST_ASSERT_EQ(t, add(net, fwd), 0);
	KTEST_ASSERT_EQ(t, add(net, deny), 0);

	const struct {
		struct in6_addr daddr;
		int error;
		struct net_device *dev;
	} cases[] = {
		{addr(0x2001, 0xdb8, 0xb, 1), 0, f.a},
		{addr(0x2001, 0xdb8, 0xc, 1), -EACCES, nullptr},
		{addr(0x2002, 0, 0, 1), -ENETUNREACH, nullptr},
	};
	for (const auto &c : cases) {
		/* Any route the packet had is replaced. */
		struct sk_buff *skb = rx_packet(f.b, c.daddr, &net->ipv6.ip6_blk_hole_entry->dst);
		KTEST_ASSERT(t, skb != nullptr);
		KTEST_EXPECT_EQ(t, ipv6_route_input(skb), c.error);
		struct dst_entry *dst = skb_dst(skb);
		KTEST_ASSERT(t, dst != nullptr);
		if (c.dev)
			KTEST_EXPECT(t, dst->dev == c.dev && dst->input == ip6_forward);
		if (c.error == -EACCES)
			KTEST_EXPECT(t, dst->input == ip6_pkt_prohibit);
		kfree_skb(skb);
	}

	KTEST_EXPECT_EQ(t, del(net, fwd), 0);
	KTEST_EXPECT_EQ(t, del(net, deny), 0);
	fib6_info_release(fwd);
	fib6_info_release(deny);
	teardown(&f);
	KTEST_EXPECT(t, nets_settle_to(1));
}

/* Code outside IPv6 reaches it through its operation table: once IPv6
 * runs, the table answers with the namespace's own tables and routes, and
 * every new namespace starts with the receive and labelling defaults. */
KTEST(ip6_route, operation_table_reaches_the_running_stack)
{
	Fixture f;
	KTEST_ASSERT(t, setup(&f));
	struct net *net = f.net;
	const auto *ops = ipv6_stub;

	KTEST_EXPECT(t, ops->fib6_get_table(net, RT6_TABLE_MAIN) == net->ipv6.fib6_main_tbl);
	KTEST_EXPECT(t, ops->fib6_get_table(net, RT6_TABLE_LOCAL) == net->ipv6.fib6_local_tbl);
	KTEST_EXPECT(t, ops->fib6_get_table(&init_net, RT6_TABLE_MAIN) == init_net.ipv6.fib6_main_tbl);
	KTEST_EXPECT(t, ops->fib6_get_table(net, RT6_TABLE_MAIN) != init_net.ipv6.fib6_main_tbl);
	KTEST_EXPECT(t, ops->nd_tbl == &nd_tbl);
	KTEST_EXPECT(t, ops->ipv6_fragment == ip6_fragment);
	KTEST_EXPECT(t, ops->ip6_xmit == ip6_xmit);
	KTEST_EXPECT(t, ops->ipv6_dev_find == ipv6_dev_find);

	KTEST_EXPECT_EQ(t, net->ipv6.sysctl.max_hbh_opts_cnt, IP6_DEFAULT_MAX_HBH_OPTS_CNT);
	KTEST_EXPECT_EQ(t, net->ipv6.sysctl.max_dst_opts_cnt, IP6_DEFAULT_MAX_DST_OPTS_CNT);
	KTEST_EXPECT_EQ(t, net->ipv6.sysctl.max_hbh_opts_len, IP6_DEFAULT_MAX_HBH_OPTS_LEN);
	KTEST_EXPECT_EQ(t, net->ipv6.sysctl.max_dst_opts_len, IP6_DEFAULT_MAX_DST_OPTS_LEN);
	KTEST_EXPECT_EQ(t, (int)net->ipv6.sysctl.auto_flowlabels, 1);

	struct fib6_info *rt = make(net->ipv6.fib6_main_tbl, {addr(0x2001, 0xdb8, 0x5, 0), 48, 1, f.a, nullptr, 0});
	KTEST_ASSERT(t, rt != nullptr);
	/* The namespace has no addresses: the route names the source. */
	const struct in6_addr pref = addr(0x2001, 0xdb8, 0x5, 0x55);
	rt->fib6_prefsrc.addr = pref;
	rt->fib6_prefsrc.plen = 128;
	KTEST_ASSERT_EQ(t, add(net, rt), 0);
	rcu_dereference_protected(f.a->ip6_ptr, 1)->cnf.mtu6 = 1400;

	const struct in6_addr d = addr(0x2001, 0xdb8, 0x5, 1);
	struct flowi6 fl6 = {};
	memcpy(fl6.daddr, &d, 16);
	struct dst_entry *dst = ops->ipv6_dst_lookup_flow(net, nullptr, &fl6, nullptr);
	KTEST_EXPECT(t, !IS_ERR(dst));
	if (!IS_ERR(dst)) {
		KTEST_EXPECT(t, dst->dev == f.a);
		KTEST_EXPECT(t, rcu_access_pointer(((struct rt6_info *)dst)->from) == rt);
		KTEST_EXPECT(t, ipv6_addr_equal(fl6_saddr(&fl6), &pref));
		dst_release(dst);
	}

	struct fib6_result res = {};
	rcu_read_lock();
	KTEST_EXPECT_EQ(t, ops->fib6_lookup(net, 0, &fl6, &res, 0), 0);
	KTEST_EXPECT(t, res.f6i == rt);
	res = {};
	KTEST_EXPECT_EQ(t, ops->fib6_table_lookup(net, net->ipv6.fib6_main_tbl, 0, &fl6, &res, 0), 0);
	KTEST_EXPECT(t, res.f6i == rt && res.nh == rt->fib6_nh);
	if (res.f6i == rt)
		KTEST_EXPECT_EQ(t, ops->ip6_mtu_from_fib6(&res, &d, nullptr), 1400u);
	rcu_read_unlock();

	/* A new serial number invalidates what was cached under the old. */
	struct fib6_node *fn = rcu_dereference_protected(rt->fib6_node, 1);
	KTEST_ASSERT(t, fn != nullptr);
	const int sernum = READ_ONCE(fn->fn_sernum);
	ops->fib6_update_sernum(net, rt);
	KTEST_EXPECT(t, READ_ONCE(fn->fn_sernum) != sernum);

	struct sk_buff *skb = rx_packet(f.b, d, &net->ipv6.ip6_blk_hole_entry->dst);
	KTEST_ASSERT(t, skb != nullptr);
	KTEST_EXPECT_EQ(t, ops->ipv6_route_input(skb), 0);
	KTEST_EXPECT(t, skb_dst(skb) && skb_dst(skb)->dev == f.a && skb_dst(skb)->input == ip6_forward);
	kfree_skb(skb);

	/* Deleting through the table takes the caller's reference. */
	KTEST_EXPECT_EQ(t, ops->ip6_del_rt(net, rt, true), 0);
	dst = ops->ipv6_dst_lookup_flow(net, nullptr, &fl6, nullptr);
	KTEST_EXPECT(t, IS_ERR(dst) && PTR_ERR(dst) == -ENETUNREACH);
	if (!IS_ERR(dst))
		dst_release(dst);
	teardown(&f);
	KTEST_EXPECT(t, nets_settle_to(1));
}

} // namespace ip6_route_ktest
