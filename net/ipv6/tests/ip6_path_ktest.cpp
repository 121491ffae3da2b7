// In-kernel tests of IPv6 routing, receive and output working together
// on a fresh namespace whose loopback is up with an IPv6 record: a
// host route of the local table takes packets sent with ip6_local_out,
// and packets handed to the device core without a route, to a test
// next-header handler; a datagram above the device MTU is cut by the
// output path and put back together by the receive path byte for byte;
// packets with no route or a prohibit route are dropped and counted,
// and the ICMPv6 error each calls for comes back to the sender.
#include <korvu/addrconf.h>
#include <korvu/bottom_half.h>
#include <korvu/delay.h>
#include <korvu/errno.h>
#include <korvu/guard.h>
#include <korvu/icmpv6.h>
#include <korvu/ip6_fib.h>
#include <korvu/ip6_route.h>
#include <korvu/ipv6.h>
#include <korvu/ktest.h>
#include <korvu/net_namespace.h>
#include <korvu/netdevice.h>
#include <korvu/rtnetlink.h>
#include <korvu/skbuff.h>
#include <korvu/slab.h>
#include <korvu/snmp.h>
#include <korvu/string.h>
#include <uapi/korvu/if_addr.h>
#include <uapi/korvu/if_ether.h>
#include <uapi/korvu/ipv6_route.h>
#include <uapi/korvu/route.h>

#include "../../ipv4/tests/lo_net.h"

namespace ip6_path_ktest {

namespace {

// A next-header number no IPv6 protocol uses.
constexpr u8 PROTO = 252;
constexpr unsigned int MAX_DATA = 4096;
constexpr unsigned int HEADROOM = 128;

u8 pattern(unsigned int i) { return (u8)(i * 7 + 3); }

struct in6_addr doc(u16 w2, u8 last)
{
	struct in6_addr a = {};
	a.s6_addr[0] = 0x20;
	a.s6_addr[1] = 0x01;
	a.s6_addr[2] = 0x0d;
	a.s6_addr[3] = 0xb8;
	a.s6_addr[4] = (u8)(w2 >> 8);
	a.s6_addr[5] = (u8)w2;
	a.s6_addr[15] = last;
	return a;
}

// What the handler saw of the last packet it got.
struct seen_packet {
	atomic_t count;
	unsigned int len;
	u8 data[MAX_DATA];
	bool routed_local; // its route delivers here and is a local one
	u16 frag_max_size;
};
seen_packet seen;

int handler(struct sk_buff *skb)
{
	seen.len = skb->len;
	if (skb->len > MAX_DATA || skb_copy_bits(skb, 0, seen.data, skb->len))
		seen.len = 0;
	const struct dst_entry *dst = skb_dst(skb);
	seen.routed_local = dst && dst->input == ip6_input && (((const struct rt6_info *)dst)->rt6i_flags & RTF_LOCAL);
	seen.frag_max_size = IP6CB(skb)->frag_max_size;
	atomic_inc(&seen.count);
	consume_skb(skb);
	return 0;
}

// The destination-unreachable errors that came back about packets of
// PROTO, by code.
atomic_t unreach_back[8];

int err_handler(struct sk_buff *, struct inet6_skb_parm *, u8 type, u8 code, int, __be32)
{
	if (type == ICMPV6_DEST_UNREACH && code < ARRAY_SIZE(unreach_back))
		atomic_inc(&unreach_back[code]);
	return 0;
}

const struct inet6_protocol test_protocol = {
	.handler = handler,
	.err_handler = err_handler,
	.flags = INET6_PROTO_NOPOLICY | INET6_PROTO_FINAL,
	.secret = 0,
};

bool wait_count(int want)
{
	for (int waited = 0; waited < 5000; waited += 10) {
		if (atomic_read(&seen.count) >= want)
			return true;
		msleep(10);
	}
	return false;
}

u32 unreach_count(u8 code) { return (u32)atomic_read(&unreach_back[code]); }

// Waits for the count of code to pass before; true when it did.
bool wait_unreach(u8 code, u32 before)
{
	for (int waited = 0; waited < 2000; waited += 10) {
		if (unreach_count(code) != before)
			return true;
		msleep(10);
	}
	return false;
}

// The namespace's loopback with an IPv6 record, the test handler and
// the routes a test adds, all given back on every way out.
struct fixture : ktest_lo_net {
	struct inet6_dev *idev = nullptr;
	struct fib6_info *routes[4] = {};
	int nroutes = 0;
	// An address of loopback's record, which errors come from.
	struct inet6_ifaddr *ifa = nullptr;

	explicit fixture(struct ktest *t) : ktest_lo_net(t)
	{
		memset(&seen, 0, sizeof(seen));
		if (!ok)
			return;
		// Loopback's own record, which it got when it was made.
		idev = in6_dev_get(lo);
		KTEST_EXPECT(t, idev != nullptr);
		if (!idev) {
			ok = false;
			return;
		}
		const bool added = inet6_add_protocol(&test_protocol, PROTO) == 0;
		KTEST_EXPECT(t, added);
		ok = added;
		net->ipv6.sysctl.auto_flowlabels = IP6_AUTO_FLOW_LABEL_OFF;
	}
	~fixture()
	{
		inet6_del_protocol(&test_protocol, PROTO);
		if (ifa) {
			rtnl_lock();
			ipv6_del_addr(ifa);
			rtnl_unlock();
		}
		for (int i = 0; i < nroutes; i++) {
			struct nl_info info = {};
			info.nl_net = net;
			{
				Guard<spinlock_t, Bh> g(&routes[i]->fib6_table->tb6_lock);
				fib6_del(routes[i], &info);
			}
			fib6_info_release(routes[i]);
		}
		/* The routes' copies hold the record; let them go first. */
		synchronize_rcu();
		rcu_barrier();
		if (idev)
			in6_dev_put(idev);
	}
	fixture(const fixture &) = delete;
	fixture &operator=(const fixture &) = delete;

	bool add_addr(const struct in6_addr &addr)
	{
		struct ifa6_config cfg = {};
		cfg.pfx = &addr;
		cfg.plen = 128;
		cfg.ifa_flags = IFA_F_PERMANENT | IFA_F_NODAD | IFA_F_NOPREFIXROUTE;
		cfg.valid_lft = INFINITY_LIFE_TIME;
		cfg.preferred_lft = INFINITY_LIFE_TIME;
		rtnl_lock();
		ifa = ipv6_add_addr(idev, &cfg, true, nullptr);
		if (IS_ERR(ifa))
			ifa = nullptr;
		else
			addrconf_dad_start(ifa);
		rtnl_unlock();
		return ifa != nullptr;
	}

	// A host or prefix route on loopback of the given type, in tb.
	bool add(struct fib6_table *tb, const struct in6_addr &dst, int plen, u8 type)
	{
		struct fib6_info *rt = fib6_info_alloc(GFP_KERNEL, true);
		if (!rt)
			return false;
		rt->fib6_table = tb;
		rt->fib6_dst.addr = dst;
		rt->fib6_dst.plen = plen;
		rt->fib6_metric = 0;
		rt->fib6_type = type;
		rt->fib6_protocol = RTPROT_KERNEL;
		rt->fib6_flags = RTF_UP | RTF_NONEXTHOP;
		if (type == RTN_LOCAL)
			rt->fib6_flags |= RTF_LOCAL;
		else if (type == RTN_PROHIBIT)
			rt->fib6_flags |= RTF_REJECT;
		struct fib6_nh *nh = rt->fib6_nh;
		nh->nh_common.nhc_dev = lo;
		dev_hold(lo);
		nh->nh_common.nhc_oif = lo->ifindex;
		nh->nh_common.nhc_family = AF_INET6;
		nh->nh_common.nhc_weight = 1;
		nh->rt6i_pcpu = alloc_percpu_gfp(struct rt6_info *, GFP_KERNEL);
		if (!nh->rt6i_pcpu) {
			fib6_info_release(rt);
			return false;
		}
		struct nl_info info = {};
		info.nl_net = net;
		int err;
		{
			Guard<spinlock_t, Bh> g(&tb->tb6_lock);
			err = fib6_add(&tb->tb6_root, rt, &info, nullptr);
		}
		if (err) {
			fib6_info_release(rt);
			return false;
		}
		routes[nroutes++] = rt;
		return true;
	}

	unsigned long stat(int field) { return snmp_fold_field(net->mib.ipv6_statistics, field); }
};

// A packet of PROTO from and to addr with payload bytes of pattern();
// payload_len is left for local output to write.
struct sk_buff *packet(struct fixture &f, const struct in6_addr &saddr, const struct in6_addr &daddr,
		       unsigned int payload)
{
	struct sk_buff *skb = alloc_skb(HEADROOM + sizeof(struct ipv6hdr) + payload, GFP_KERNEL);
	if (!skb)
		return nullptr;
	skb_reserve(skb, HEADROOM);
	skb_reset_network_header(skb);
	auto *hdr = (struct ipv6hdr *)skb_put(skb, sizeof(struct ipv6hdr));
	memset(hdr, 0, sizeof(*hdr));
	ip6_flow_hdr(hdr, 0, 0);
	hdr->nexthdr = PROTO;
	hdr->hop_limit = 64;
	hdr->saddr = saddr;
	hdr->daddr = daddr;
	u8 *p = (u8 *)skb_put(skb, payload);
	for (unsigned int i = 0; i < payload; i++)
		p[i] = pattern(i);
	skb->protocol = htons(ETH_P_IPV6);
	skb->dev = f.lo;
	return skb;
}

// Routed for output and sent with ip6_local_out.
int send_out(struct fixture &f, struct sk_buff *skb)
{
	struct flowi6 fl6 = {};
	memcpy(fl6.daddr, &ipv6_hdr(skb)->daddr, 16);
	memcpy(fl6.saddr, &ipv6_hdr(skb)->saddr, 16);
	skb_dst_set(skb, ip6_route_output(f.net, nullptr, &fl6));
	/* A local datagram may be cut to the path's MTU. */
	skb->ignore_df = 1;
	local_bh_disable();
	const int err = ip6_local_out(f.net, nullptr, skb);
	local_bh_enable();
	return err;
}

// Handed to the device core as loopback's driver would, without a
// route, so that the receive path looks one up.
void receive(struct sk_buff *skb)
{
	ipv6_hdr(skb)->payload_len = htons((u16)(skb->len - sizeof(struct ipv6hdr)));
	local_bh_disable();
	netif_rx(skb);
	local_bh_enable();
}

bool payload_is_pattern(unsigned int len)
{
	for (unsigned int i = 0; i < len; i++)
		if (seen.data[i] != pattern(i))
			return false;
	return true;
}

} // namespace

KTEST(ip6_path, local_route_delivers_sent_and_received_packets)
{
	fixture f(t);
	KTEST_ASSERT(t, f.ok);
	const struct in6_addr me = doc(0, 1);
	KTEST_ASSERT(t, f.add(f.net->ipv6.fib6_local_tbl, me, 128, RTN_LOCAL));

	const unsigned long delivers = f.stat(IPSTATS_MIB_INDELIVERS), outs = f.stat(IPSTATS_MIB_OUTPKTS);
	struct sk_buff *skb = packet(f, me, me, 100);
	KTEST_ASSERT(t, skb != nullptr);
	KTEST_EXPECT_EQ(t, send_out(f, skb), 0);
	KTEST_ASSERT(t, wait_count(1));
	KTEST_EXPECT_EQ(t, seen.len, 100U);
	KTEST_EXPECT(t, payload_is_pattern(100));
	KTEST_EXPECT(t, seen.routed_local);
	KTEST_EXPECT_EQ(t, f.stat(IPSTATS_MIB_OUTPKTS) - outs, 1UL);
	KTEST_EXPECT_EQ(t, f.stat(IPSTATS_MIB_INDELIVERS) - delivers, 1UL);

	/* Arriving without a route, the packet gets the local one from the
	 * tables. */
	seen.routed_local = false;
	skb = packet(f, doc(9, 9), me, 300);
	KTEST_ASSERT(t, skb != nullptr);
	receive(skb);
	KTEST_ASSERT(t, wait_count(2));
	KTEST_EXPECT_EQ(t, seen.len, 300U);
	KTEST_EXPECT(t, payload_is_pattern(300));
	KTEST_EXPECT(t, seen.routed_local);
	KTEST_EXPECT_EQ(t, f.stat(IPSTATS_MIB_INDELIVERS) - delivers, 2UL);
}

KTEST(ip6_path, datagram_above_the_mtu_is_cut_and_put_back_together)
{
	fixture f(t);
	KTEST_ASSERT(t, f.ok);
	rtnl_lock();
	const int mtu_err = dev_set_mtu(f.lo, IPV6_MIN_MTU);
	rtnl_unlock();
	KTEST_ASSERT_EQ(t, mtu_err, 0);
	f.idev->cnf.mtu6 = IPV6_MIN_MTU;
	const struct in6_addr me = doc(0, 2);
	KTEST_ASSERT(t, f.add(f.net->ipv6.fib6_local_tbl, me, 128, RTN_LOCAL));

	/* 3000 bytes of payload in fragments of at most 1232 data bytes. */
	const unsigned int payload = 3000;
	const unsigned long creates = f.stat(IPSTATS_MIB_FRAGCREATES), oks = f.stat(IPSTATS_MIB_FRAGOKS),
			    reasm = f.stat(IPSTATS_MIB_REASMOKS), reqds = f.stat(IPSTATS_MIB_REASMREQDS);
	struct sk_buff *skb = packet(f, me, me, payload);
	KTEST_ASSERT(t, skb != nullptr);
	KTEST_EXPECT_EQ(t, send_out(f, skb), 0);
	KTEST_ASSERT(t, wait_count(1));
	KTEST_EXPECT_EQ(t, atomic_read(&seen.count), 1);
	KTEST_EXPECT_EQ(t, seen.len, payload);
	KTEST_EXPECT(t, payload_is_pattern(payload));
	KTEST_EXPECT(t, seen.routed_local);
	/* The largest fragment's size is remembered for a forwarder. */
	KTEST_EXPECT_EQ(t, seen.frag_max_size, (u16)IPV6_MIN_MTU);
	KTEST_EXPECT_EQ(t, f.stat(IPSTATS_MIB_FRAGOKS) - oks, 1UL);
	KTEST_EXPECT_EQ(t, f.stat(IPSTATS_MIB_FRAGCREATES) - creates, 3UL);
	KTEST_EXPECT_EQ(t, f.stat(IPSTATS_MIB_REASMREQDS) - reqds, 3UL);
	KTEST_EXPECT_EQ(t, f.stat(IPSTATS_MIB_REASMOKS) - reasm, 1UL);
}

KTEST(ip6_path, unroutable_and_prohibited_packets_are_dropped_and_counted)
{
	fixture f(t);
	KTEST_ASSERT(t, f.ok);
	const struct in6_addr me = doc(0, 3), denied = doc(0xd2, 1), nowhere = doc(0xee, 1);
	KTEST_ASSERT(t, f.add(f.net->ipv6.fib6_local_tbl, me, 128, RTN_LOCAL));
	KTEST_ASSERT(t, f.add(f.net->ipv6.fib6_main_tbl, doc(0xd2, 0), 48, RTN_PROHIBIT));
	KTEST_ASSERT(t, f.add_addr(me));

	const struct {
		const struct in6_addr *daddr;
		bool outgoing;
		int stat;
		u8 code;
	} cases[] = {
		{&nowhere, false, IPSTATS_MIB_INNOROUTES, ICMPV6_NOROUTE},
		{&denied, false, IPSTATS_MIB_INNOROUTES, ICMPV6_ADM_PROHIBITED},
		{&nowhere, true, IPSTATS_MIB_OUTNOROUTES, ICMPV6_NOROUTE},
		{&denied, true, IPSTATS_MIB_OUTNOROUTES, ICMPV6_ADM_PROHIBITED},
	};
	for (const auto &c : cases) {
		const unsigned long before = f.stat(c.stat), delivers = f.stat(IPSTATS_MIB_INDELIVERS);
		const u32 icmp = unreach_count(c.code), other = unreach_count(c.code ^ 1);
		struct sk_buff *skb = packet(f, me, *c.daddr, 64);
		KTEST_ASSERT(t, skb != nullptr);
		if (c.outgoing) {
			/* The drop is the route's answer, not an error. */
			KTEST_EXPECT_EQ(t, send_out(f, skb), 0);
		} else {
			receive(skb);
			for (int waited = 0; f.stat(c.stat) == before && waited < 2000; waited += 10)
				msleep(10);
		}
		KTEST_EXPECT_EQ(t, f.stat(c.stat) - before, 1UL);
		/* The error comes back over loopback to the sender. */
		KTEST_EXPECT(t, wait_unreach(c.code, icmp));
		KTEST_EXPECT_EQ(t, unreach_count(c.code) - icmp, 1U);
		KTEST_EXPECT_EQ(t, unreach_count(c.code ^ 1) - other, 0U);
		/* Only the error is delivered, not the packet. */
		KTEST_EXPECT_EQ(t, f.stat(IPSTATS_MIB_INDELIVERS) - delivers, 1UL);
	}
	KTEST_EXPECT_EQ(t, atomic_read(&seen.count), 0);
}


// The address code's host route: made in the local table, it carries a
// packet to its address once inserted; anycast gets the anycast kind.
// ICMPv6's route is an uncached /128 through the device, or -ENODEV for
// a device without an IPv6 record.
KTEST(ip6_path, host_routes_for_addresses_and_icmpv6)
{
	fixture f(t);
	KTEST_ASSERT(t, f.ok);
	const struct in6_addr me = doc(0, 7);

	struct fib6_info *any = addrconf_f6i_alloc(f.net, f.idev, &me, true, GFP_KERNEL, nullptr);
	KTEST_ASSERT(t, !IS_ERR(any));
	KTEST_EXPECT_EQ(t, (int)any->fib6_type, RTN_ANYCAST);
	KTEST_EXPECT(t, any->fib6_flags & RTF_ANYCAST);
	KTEST_EXPECT(t, !(any->fib6_flags & RTF_LOCAL));
	fib6_info_release(any);

	struct fib6_info *local = addrconf_f6i_alloc(f.net, f.idev, &me, false, GFP_KERNEL, nullptr);
	KTEST_ASSERT(t, !IS_ERR(local));
	KTEST_EXPECT(t, local->fib6_table == f.net->ipv6.fib6_local_tbl);
	KTEST_EXPECT_EQ(t, (int)local->fib6_type, RTN_LOCAL);
	KTEST_EXPECT_EQ(t, local->fib6_flags & (RTF_UP | RTF_NONEXTHOP | RTF_LOCAL),
			(u32)(RTF_UP | RTF_NONEXTHOP | RTF_LOCAL));
	KTEST_EXPECT_EQ(t, local->fib6_dst.plen, 128);
	KTEST_EXPECT(t, ipv6_addr_equal(&local->fib6_dst.addr, &me));
	KTEST_EXPECT_EQ(t, (int)local->fib6_protocol, RTPROT_KERNEL);
	KTEST_EXPECT(t, local->dst_nocount);
	KTEST_EXPECT(t, !local->dst_nopolicy);
	rtnl_lock();
	const int inserted = ip6_ins_rt(f.net, local);
	rtnl_unlock();
	KTEST_EXPECT_EQ(t, inserted, 0);
	struct sk_buff *skb = packet(f, me, me, 64);
	KTEST_ASSERT(t, skb != nullptr);
	KTEST_EXPECT_EQ(t, send_out(f, skb), 0);
	KTEST_EXPECT(t, wait_count(1));
	KTEST_EXPECT(t, seen.routed_local);
	/* Takes the case's reference with it. */
	KTEST_EXPECT_EQ(t, ip6_del_rt(f.net, local, false), 0);

	struct flowi6 fl6 = {};
	memcpy(fl6.daddr, &me, 16);
	struct dst_entry *dst = icmp6_dst_alloc(f.lo, &fl6);
	KTEST_ASSERT(t, !IS_ERR(dst));
	struct rt6_info *rt = dst_rt6_info(dst);
	KTEST_EXPECT(t, dst->dev == f.lo);
	KTEST_EXPECT(t, dst->input == ip6_input);
	KTEST_EXPECT(t, dst->output == ip6_output);
	KTEST_EXPECT_EQ(t, (int)dst->obsolete, DST_OBSOLETE_FORCE_CHK);
	KTEST_EXPECT_EQ(t, rt->rt6i_dst.plen, 128);
	KTEST_EXPECT(t, ipv6_addr_equal(&rt->rt6i_dst.addr, &me));
	KTEST_EXPECT(t, ipv6_addr_equal(&rt->rt6i_gateway, &me));
	KTEST_EXPECT(t, rt->rt6i_idev == f.idev);
	dst_release(dst);

	RCU_INIT_POINTER(f.lo->ip6_ptr, nullptr);
	dst = icmp6_dst_alloc(f.lo, &fl6);
	rcu_assign_pointer(f.lo->ip6_ptr, f.idev);
	KTEST_EXPECT_EQ(t, PTR_ERR(dst), (long)-ENODEV);
}

} // namespace ip6_path_ktest
