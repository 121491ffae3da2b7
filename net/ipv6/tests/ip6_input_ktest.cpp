// In-kernel tests of the IPv6 receive path with crafted packets on an
// Ethernet test device: the header checks and the counters they bump,
// delivery through the next-header loop to a registered handler (and the
// parameter problem for a next header nobody handles), hop-by-hop and
// destination options with their limits and unknown-option actions,
// routing headers on receive, batches (with their route hint), and
// forwarding decisions (with Router Alert sockets).
#include <korvu/errno.h>
#include <korvu/fib_rules.h>
#include <korvu/icmpv6.h>
#include <korvu/ipv6.h>
#include <korvu/ktest.h>
#include <korvu/list.h>
#include <korvu/net.h>
#include <korvu/netlink.h>
#include <korvu/printk.h>
#include <korvu/rtnetlink.h>
#include <korvu/skbuff.h>
#include <korvu/sock.h>
#include <uapi/korvu/fib_rules.h>

#include "ip6_input_test_env.h"

namespace ip6_input_ktest {

using namespace ip6_input_test_env;

namespace {

struct deltas {
	long hdrerr, truncated, delivers, discards, inpkts, addrerr, unknown;
};

deltas snapshot(env &e)
{
	return {(long)e.stat(IPSTATS_MIB_INHDRERRORS), (long)e.stat(IPSTATS_MIB_INTRUNCATEDPKTS),
		(long)e.stat(IPSTATS_MIB_INDELIVERS),  (long)e.stat(IPSTATS_MIB_INDISCARDS),
		(long)e.stat(IPSTATS_MIB_INPKTS),      (long)e.stat(IPSTATS_MIB_INADDRERRORS),
		(long)e.stat(IPSTATS_MIB_INUNKNOWNPROTOS)};
}

deltas since(env &e, const deltas &b)
{
	deltas n = snapshot(e);
	return {n.hdrerr - b.hdrerr,   n.truncated - b.truncated, n.delivers - b.delivers, n.discards - b.discards,
		n.inpkts - b.inpkts, n.addrerr - b.addrerr,	  n.unknown - b.unknown};
}

// Adds or removes the rule "from <src>/128 lookup <table>" at priority 100
// in init_net, as a netlink request would.
int source_rule(int type, const struct in6_addr &src, u32 table)
{
	struct sk_buff *skb = nlmsg_new(256, GFP_KERNEL);
	struct netlink_ext_ack extack = {};
	if (!skb)
		return -ENOMEM;
	struct nlmsghdr *nlh = nlmsg_put(skb, 0, 1, type, sizeof(struct fib_rule_hdr), NLM_F_REQUEST | NLM_F_CREATE);
	auto *frh = (struct fib_rule_hdr *)nlmsg_data(nlh);
	memset(frh, 0, sizeof(*frh));
	frh->family = AF_INET6;
	frh->action = FR_ACT_TO_TBL;
	frh->src_len = 128;
	nla_put_u32(skb, FRA_PRIORITY, 100);
	nla_put_u32(skb, FRA_TABLE, table);
	nla_put(skb, FRA_SRC, 16, &src);
	nlmsg_end(skb, nlh);
	skb->sk = init_net.rtnl;
	rtnl_lock();
	const int err = type == RTM_NEWRULE ? fib_nl_newrule(skb, nlh, &extack) : fib_nl_delrule(skb, nlh, &extack);
	rtnl_unlock();
	kfree_skb(skb);
	return err;
}

} // namespace

KTEST(ip6_input, header_checks_count_and_drop)
{
	env e(t);
	KTEST_ASSERT(t, e.ok);

	struct hdr_case {
		const char *what;
		pkt p;
		bool on_loopback;
		int delivered;
		long hdrerr, truncated, inpkts;
		unsigned int delivered_len; // of the transport part
	} cases[] = {
		{"good packet, link padding trimmed", {.trailer = 6}, false, 1, 0, 0, 1, 8},
		{"version 4", {.version = 4}, false, 0, 1, 0, 1, 0},
		{"payload length past the data", {.payload_len = 9}, false, 0, 0, 1, 1, 0},
		{"multicast source", {.saddr = a6({0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1})}, false, 0,
		 1, 0, 1, 0},
		{"scope-0 multicast destination", {.daddr = a6({0xff, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1})},
		 false, 0, 1, 0, 1, 0},
		{"interface-local multicast from the wire",
		 {.daddr = a6({0xff, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1})}, false, 0, 1, 0, 1, 0},
		{"::1 source off loopback", {.saddr = a6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1})}, false, 0,
		 1, 0, 1, 0},
		{"::1 to ::1 on loopback",
		 {.saddr = a6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}),
		  .daddr = a6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1})},
		 true, 1, 0, 0, 1, 8},
		{"shorter than the fixed header", {.body = {}}, false, 0, 1, 0, 1, 0},
		{"another host's frame", {.pkt_type = PACKET_OTHERHOST}, false, 0, 0, 0, 0, 0},
		{"unicast in a link broadcast", {.pkt_type = PACKET_BROADCAST}, false, 1, 0, 0, 1, 8},
	};
	for (auto &c : cases) {
		handler_seen = {};
		struct net_device *dev = c.on_loopback ? e.lo : e.dev;
		struct sk_buff *skb = build(dev, c.p);
		KTEST_ASSERT(t, skb);
		if (!c.p.body.size())
			skb_trim(skb, 30);
		deltas b = snapshot(e);
		const unsigned long dev_in = e.dev_stat(IPSTATS_MIB_INPKTS);
		receive(dev, skb, &e.local);
		deltas d = since(e, b);
		pr_info("ip6_input test: %s\n", c.what);
		KTEST_EXPECT_EQ(t, handler_seen.calls, c.delivered);
		KTEST_EXPECT_EQ(t, d.delivers, c.delivered);
		KTEST_EXPECT_EQ(t, d.hdrerr, c.hdrerr);
		KTEST_EXPECT_EQ(t, d.truncated, c.truncated);
		KTEST_EXPECT_EQ(t, d.inpkts, c.inpkts);
		if (c.delivered)
			KTEST_EXPECT_EQ(t, handler_seen.len, c.delivered_len);
		// The device's record counts along with the namespace.
		if (!c.on_loopback)
			KTEST_EXPECT_EQ(t, (long)(e.dev_stat(IPSTATS_MIB_INPKTS) - dev_in), c.inpkts);
	}

	// The interface's setting refuses unicast in link-layer broadcasts.
	e.set_conf(&ipv6_devconf::drop_unicast_in_l2_multicast, 1);
	handler_seen = {};
	deltas b = snapshot(e);
	receive(e.dev, build(e.dev, {.pkt_type = PACKET_MULTICAST}), &e.local);
	KTEST_EXPECT_EQ(t, handler_seen.calls, 0);
	KTEST_EXPECT_EQ(t, since(e, b).hdrerr, 1);
	e.set_conf(&ipv6_devconf::drop_unicast_in_l2_multicast, 0);

	// A device without an IPv6 record takes nothing: one whose MTU is too
	// small for IPv6 loses the record it was given.
	struct net_device *bare = ipv4_test_dev::create(IFF_NOARP);
	KTEST_ASSERT(t, bare != nullptr);
	rtnl_lock();
	KTEST_EXPECT_EQ(t, dev_set_mtu(bare, 1000), 0);
	rtnl_unlock();
	KTEST_EXPECT(t, __in6_dev_get(bare) == nullptr);
	handler_seen = {};
	b = snapshot(e);
	receive(bare, build(bare, {}), &e.local);
	KTEST_EXPECT_EQ(t, handler_seen.calls, 0);
	KTEST_EXPECT_EQ(t, since(e, b).discards, 1);
	ipv4_test_dev::destroy(bare);
}

KTEST(ip6_input, next_headers_chain_to_the_handler_or_draw_a_problem)
{
	env e(t);
	KTEST_ASSERT(t, e.ok);

	// Destination options, then the test protocol: the handler sees the
	// transport part only and nhoff at the options header.
	pkt p;
	p.nexthdr = NEXTHDR_DEST;
	p.body = opts_hdr(PROTO_TEST, {}) + bytes{9, 8, 7};
	deltas b = snapshot(e);
	receive(e.dev, build(e.dev, p), &e.local);
	KTEST_EXPECT_EQ(t, handler_seen.calls, 1);
	KTEST_EXPECT_EQ(t, handler_seen.len, 3u);
	KTEST_EXPECT_EQ(t, handler_seen.nhoff, 40);
	KTEST_EXPECT(t, handler_seen.data == (bytes{9, 8, 7}));
	KTEST_EXPECT_EQ(t, since(e, b).delivers, 1);

	// Nobody handles 252: the problem points at the byte naming it.
	struct nohandler_case {
		u8 first;
		bytes body;
		u32 pointer;
	} nh_cases[] = {
		{252, {0, 0, 0, 0}, 6},
		{NEXTHDR_DEST, opts_hdr(252, {}) + bytes{0, 0}, 40},
		{NEXTHDR_HOP, opts_hdr(NEXTHDR_DEST, {}) + opts_hdr(252, {}), 48},
	};
	for (auto &c : nh_cases) {
		pkt q;
		q.nexthdr = c.first;
		q.body = c.body;
		const u32 before = icmp_count(ICMPV6_PARAMPROB, ICMPV6_UNK_NEXTHDR);
		b = snapshot(e);
		receive(e.dev, build(e.dev, q), &e.local);
		KTEST_EXPECT_EQ(t, icmp_count(ICMPV6_PARAMPROB, ICMPV6_UNK_NEXTHDR) - before, 1u);
		KTEST_EXPECT_EQ(t, icmp_last_info(), c.pointer);
		KTEST_EXPECT_EQ(t, since(e, b).unknown, 1);
		KTEST_EXPECT_EQ(t, since(e, b).delivers, 0);
	}

	// A final handler asking for another pass names an encapsulated
	// payload: an extension header there is refused.
	handler_seen = {};
	handler_seen.ret = NEXTHDR_DEST;
	b = snapshot(e);
	receive(e.dev, build(e.dev, {.body = opts_hdr(PROTO_TEST, {})}), &e.local);
	KTEST_EXPECT_EQ(t, handler_seen.calls, 1);
	KTEST_EXPECT_EQ(t, since(e, b).discards, 1);
	KTEST_EXPECT_EQ(t, since(e, b).delivers, 0);

	// To a group not joined only MLD gets through, to ICMPv6 (ff02::1
	// is joined on every device).
	const struct in6_addr unjoined = a6({0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x12, 0x34});
	const u8 icmp_types[] = {ICMPV6_MGM_QUERY, ICMPV6_MLD2_REPORT, 128};
	for (u8 type : icmp_types) {
		b = snapshot(e);
		pkt m;
		m.daddr = unjoined;
		m.nexthdr = NEXTHDR_ICMP;
		m.body = {type, 0, 0, 0, 0, 0, 0, 0};
		const unsigned long icmp_in = snmp_fold_field(init_net.mib.icmpv6_statistics, ICMP6_MIB_INMSGS);
		receive(e.dev, build(e.dev, m), &e.local);
		KTEST_EXPECT_EQ(t, since(e, b).delivers, type == 128 ? 0 : 1);
		KTEST_EXPECT_EQ(t, since(e, b).discards, type == 128 ? 1 : 0);
		KTEST_EXPECT_EQ(t, snmp_fold_field(init_net.mib.icmpv6_statistics, ICMP6_MIB_INMSGS) - icmp_in,
				type == 128 ? 0UL : 1UL);
	}

	// "No next header" swallows the packet; it counts as delivered.
	handler_seen = {};
	b = snapshot(e);
	receive(e.dev, build(e.dev, {.nexthdr = NEXTHDR_NONE}), &e.local);
	KTEST_EXPECT_EQ(t, since(e, b).unknown, 0);

	// Without a route the packet goes nowhere: the device's own address
	// has its local route, so this goes to one outside every route.
	b = snapshot(e);
	receive(e.dev, build(e.dev, {.daddr = a6({0x20, 0x01, 0x0d, 0xb8, 0, 0x99, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2})}));
	KTEST_EXPECT_EQ(t, handler_seen.calls, 0);
	KTEST_EXPECT_EQ(t, since(e, b).delivers, 0);
}

KTEST(ip6_input, options_limits_and_unknown_actions)
{
	env e(t);
	KTEST_ASSERT(t, e.ok);

	auto unknown = [](u8 type) { return bytes{type, 1, 0}; };
	auto many = [&](int n) {
		bytes v;
		for (int i = 0; i < n; i++)
			v = v + unknown(0x1e);
		return v;
	};
	const struct in6_addr group = a6({0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
	struct opt_case {
		const char *what;
		bool hop;	      // hop-by-hop, else destination options
		bytes opts; // the options, before padding
		int max_count;
		bool delivered;
		u8 icmp_code; // 0xff: none
		u32 pointer;
		bool multicast = false;
	} cases[] = {
		{"eight options", true, many(8), 8, true, 0xff, 0},
		{"nine options", true, many(9), 8, false, 0xff, 0},
		{"nine destination options", false, many(9), 8, false, 0xff, 0},
		{"seven Pad1", true, {0, 0, 0, 0, 0, 0, 0, 0x1e, 1, 0}, 8, true, 0xff, 0},
		{"eight Pad1", true, {0, 0, 0, 0, 0, 0, 0, 0, 0x1e, 1, 0}, 8, false, 0xff, 0},
		{"PadN with a non-zero byte", true, {1, 2, 0, 7}, 8, false, 0xff, 0},
		{"option past the header's end", true, {0x1e, 9, 0, 0}, 8, false, 0xff, 0},
		{"unknown 00 skipped", true, unknown(0x1e), 8, true, 0xff, 0},
		{"unknown 00 refused by a negative limit", true, unknown(0x1e), -8, false, 0xff, 0},
		{"unknown 01 dropped silently", true, unknown(0x5e), 8, false, 0xff, 0},
		{"unknown 10 draws a problem", false, {0, 0x9e, 1, 0}, 8, false, ICMPV6_UNK_OPTION, 40 + 3},
		{"unknown 11 draws a problem", true, unknown(0xde), 8, false, ICMPV6_UNK_OPTION, 40 + 2},
		{"unknown 11 to a group: silent", true, unknown(0xde), 8, false, 0xff, 0, true},
		{"unknown 10 to a group: still a problem", true, unknown(0x9e), 8, false, ICMPV6_UNK_OPTION, 40 + 2,
		 true},
		{"jumbo of 65535", true, {IPV6_TLV_JUMBO, 4, 0, 0, 0xff, 0xff}, 8, false, ICMPV6_HDR_FIELD, 40 + 2 + 2},
		{"jumbo out of alignment", true, {0, 0, IPV6_TLV_JUMBO, 4, 0, 1, 0, 0}, 8, false, 0xff, 0},
		{"jumbo with a payload length", true, {IPV6_TLV_JUMBO, 4, 0, 1, 0, 0}, 8, false, ICMPV6_HDR_FIELD, 40 + 2},
	};
	for (auto &c : cases) {
		handler_seen = {};
		e.limits().max_hbh_opts_cnt = c.max_count;
		e.limits().max_dst_opts_cnt = c.max_count;
		pkt p;
		p.nexthdr = c.hop ? NEXTHDR_HOP : NEXTHDR_DEST;
		p.body = opts_hdr(PROTO_TEST, c.opts) + bytes{1, 2, 3, 4};
		if (c.multicast)
			p.daddr = group;
		const u32 before = c.icmp_code == 0xff ? 0 : icmp_count(ICMPV6_PARAMPROB, c.icmp_code);
		u32 all_before = 0;
		for (int code = 0; code < 4; code++)
			all_before += icmp_count(ICMPV6_PARAMPROB, code);
		receive(e.dev, build(e.dev, p), &e.local);
		pr_info("ip6_input test: %s\n", c.what);
		KTEST_EXPECT_EQ(t, handler_seen.calls, c.delivered ? 1 : 0);
		u32 all_after = 0;
		for (int code = 0; code < 4; code++)
			all_after += icmp_count(ICMPV6_PARAMPROB, code);
		if (c.icmp_code == 0xff) {
			KTEST_EXPECT_EQ(t, all_after, all_before);
		} else {
			KTEST_EXPECT_EQ(t, icmp_count(ICMPV6_PARAMPROB, c.icmp_code) - before, 1u);
			KTEST_EXPECT_EQ(t, icmp_last_info(), c.pointer);
		}
	}
	e.limits().max_hbh_opts_cnt = IP6_DEFAULT_MAX_HBH_OPTS_CNT;
	e.limits().max_dst_opts_cnt = IP6_DEFAULT_MAX_DST_OPTS_CNT;

	// A router alert is noted in the control block; the header's bytes
	// are beyond the handler's view and nhoff is 40.
	handler_seen = {};
	pkt ra;
	ra.nexthdr = NEXTHDR_HOP;
	ra.body = opts_hdr(PROTO_TEST, {IPV6_TLV_ROUTERALERT, 2, 0, 0}) + bytes{5};
	receive(e.dev, build(e.dev, ra), &e.local);
	KTEST_EXPECT_EQ(t, handler_seen.calls, 1);
	KTEST_EXPECT(t, handler_seen.flags & IP6SKB_ROUTERALERT);
	KTEST_EXPECT(t, handler_seen.flags & IP6SKB_HOPBYHOP);
	KTEST_EXPECT_EQ(t, handler_seen.nhoff, 40);
	KTEST_EXPECT_EQ(t, handler_seen.len, 1u);

	// A home address option trades places with the source; a second one,
	// or a group as home, ends the packet.
	auto hao = [](const struct in6_addr &home) {
		bytes o = {IPV6_TLV_HAO, 16};
		for (u8 v : home.s6_addr)
			o.push_back(v);
		return o;
	};
	const struct in6_addr home = doc(9);
	struct hao_case {
		const char *what;
		bytes opts;
		bool delivered;
	} hao_cases[] = {
		{"home address", hao(home), true},
		{"two home addresses", hao(home) + hao(home), false},
		{"a group as home", hao(group), false},
	};
	for (auto &c : hao_cases) {
		pr_info("ip6_input test: %s\n", c.what);
		handler_seen = {};
		pkt h;
		h.nexthdr = NEXTHDR_DEST;
		h.body = opts_hdr(PROTO_TEST, bytes{0, 0} + c.opts) + bytes{1};
		receive(e.dev, build(e.dev, h), &e.local);
		KTEST_EXPECT_EQ(t, handler_seen.calls, c.delivered ? 1 : 0);
		if (c.delivered)
			KTEST_EXPECT(t, ipv6_addr_equal(&handler_seen.saddr, &home));
	}

	// A header longer than the length limit goes.
	e.limits().max_dst_opts_len = 8;
	handler_seen = {};
	pkt big;
	big.nexthdr = NEXTHDR_DEST;
	big.body = opts_hdr(PROTO_TEST, many(3));
	receive(e.dev, build(e.dev, big), &e.local);
	KTEST_EXPECT_EQ(t, handler_seen.calls, 0);
}

KTEST(ip6_input, routing_headers_on_receive)
{
	env e(t);
	KTEST_ASSERT(t, e.ok);

	auto rt = [](u8 type, u8 segs, u8 units) {
		bytes h = filled((units + 1) * 8, 0);
		h[0] = PROTO_TEST;
		h[1] = units;
		h[2] = type;
		h[3] = segs;
		return h;
	};
	struct rt_case {
		const char *what;
		bytes hdr;
		bool delivered;
		long hdrerr, addrerr;
		bool problem; // pointing at the type byte
	} cases[] = {
		{"type 0, no segments left: passed over", rt(0, 0, 2), true, 0, 0, false},
		{"type 0 with a segment left", rt(0, 1, 2), false, 1, 0, true},
		{"unknown type with a segment left", rt(9, 1, 2), false, 1, 0, true},
		{"type 2 not worked here", rt(2, 0, 2), false, 0, 1, false},
		{"type 2 of a wrong length", rt(2, 1, 4), false, 1, 0, false},
		{"type 2 to an address not ours", rt(2, 1, 2), false, 0, 1, false},
		{"segment routing is off", rt(4, 1, 2), false, 0, 0, false},
		{"RPL is off", rt(3, 1, 2), false, 0, 0, false},
	};
	for (auto &c : cases) {
		handler_seen = {};
		pkt p;
		p.nexthdr = NEXTHDR_ROUTING;
		p.body = c.hdr + bytes{1, 2};
		if (c.hdr[2] == 2 && c.hdr[1] == 2)
			memcpy(&p.body[8], doc(7).s6_addr, 16);
		const u32 before = icmp_count(ICMPV6_PARAMPROB, ICMPV6_HDR_FIELD);
		deltas b = snapshot(e);
		receive(e.dev, build(e.dev, p), &e.local);
		deltas d = since(e, b);
		pr_info("ip6_input test: %s\n", c.what);
		KTEST_EXPECT_EQ(t, handler_seen.calls, c.delivered ? 1 : 0);
		KTEST_EXPECT_EQ(t, d.hdrerr, c.hdrerr);
		KTEST_EXPECT_EQ(t, d.addrerr, c.addrerr);
		KTEST_EXPECT_EQ(t, icmp_count(ICMPV6_PARAMPROB, ICMPV6_HDR_FIELD) - before, c.problem ? 1u : 0u);
		if (c.problem)
			KTEST_EXPECT_EQ(t, icmp_last_info(), 42u);
		if (c.delivered) {
			KTEST_EXPECT_EQ(t, handler_seen.nhoff, 40);
			KTEST_EXPECT_EQ(t, handler_seen.len, 2u);
		}
	}

	// Negative accept_source_route refuses type 2 with segments left
	// with a problem instead of checking the address.
	e.set_conf(&ipv6_devconf::accept_source_route, -1);
	pkt p;
	p.nexthdr = NEXTHDR_ROUTING;
	p.body = rt(2, 1, 2);
	const u32 before = icmp_count(ICMPV6_PARAMPROB, ICMPV6_HDR_FIELD);
	receive(e.dev, build(e.dev, p), &e.local);
	KTEST_EXPECT_EQ(t, icmp_count(ICMPV6_PARAMPROB, ICMPV6_HDR_FIELD) - before, 1u);
}

KTEST(ip6_input, rpl_headers_count_their_addresses)
{
	env e(t);
	KTEST_ASSERT(t, e.ok);
	e.set_conf(&ipv6_devconf::rpl_seg_enabled, 1);

	// cmpri/cmpre bytes elided; the addresses themselves are filler.
	struct rpl_case {
		const char *what;
		u8 hdrlen, segments_left, cmpri, cmpre, pad;
		bool delivered, problem;
	} cases[] = {
		{"no segments left", 2, 0, 0, 0, 0, true, false},
		{"126 addresses, too many segments left", 16, 200, 15, 15, 1, false, true},
		{"127 addresses: refused silently", 16, 200, 15, 15, 0, false, false},
		{"not whole addresses", 1, 1, 14, 15, 0, false, false},
		// Rewritten in full, then dropped: no input route exists.
		{"one hop worked through", 4, 1, 0, 0, 0, false, false},
		{"last hop worked through, compressed", 4, 2, 0, 0, 0, false, false},
	};
	for (auto &c : cases) {
		pr_info("ip6_input test: %s\n", c.what);
		handler_seen = {};
		pkt p;
		p.nexthdr = NEXTHDR_ROUTING;
		p.fill = 8 + c.hdrlen * 8 + 2;
		struct sk_buff *skb = build(e.dev, p);
		KTEST_ASSERT(t, skb);
		u8 *h = skb_network_header(skb) + sizeof(struct ipv6hdr);
		const u8 start[8] = {PROTO_TEST, c.hdrlen, IPV6_SRCRT_TYPE_3, c.segments_left,
				     (u8)(c.cmpri << 4 | c.cmpre), (u8)(c.pad << 4), 0, 0};
		memcpy(h, start, sizeof(start));
		const u32 before = icmp_count(ICMPV6_PARAMPROB, ICMPV6_HDR_FIELD);
		deltas b = snapshot(e);
		receive(e.dev, skb, &e.local);
		KTEST_EXPECT_EQ(t, handler_seen.calls, c.delivered ? 1 : 0);
		KTEST_EXPECT_EQ(t, icmp_count(ICMPV6_PARAMPROB, ICMPV6_HDR_FIELD) - before, c.problem ? 1u : 0u);
		KTEST_EXPECT_EQ(t, since(e, b).hdrerr, c.problem ? 1 : 0);
		if (c.problem)
			KTEST_EXPECT_EQ(t, icmp_last_info(), 43u);
		if (c.delivered)
			KTEST_EXPECT_EQ(t, handler_seen.nhoff, 40);
	}
}

KTEST(ip6_input, a_batch_is_delivered_in_order)
{
	env e(t);
	KTEST_ASSERT(t, e.ok);

	LIST_HEAD(head);
	for (u8 i = 0; i < 4; i++) {
		pkt p;
		p.body = {i};
		if (i == 2)
			p.version = 5;
		struct sk_buff *skb = build(e.dev, p);
		KTEST_ASSERT(t, skb);
		dst_hold(&e.local);
		skb_dst_set(skb, &e.local);
		list_add_tail(&skb->list, &head);
	}
	deltas b = snapshot(e);
	rcu_read_lock();
	local_bh_disable();
	ipv6_list_rcv(&head, nullptr, e.dev);
	local_bh_enable();
	rcu_read_unlock();
	deltas d = since(e, b);
	KTEST_EXPECT_EQ(t, d.delivers, 3);
	KTEST_EXPECT_EQ(t, d.hdrerr, 1);
	KTEST_EXPECT_EQ(t, handler_seen.calls, 3);
	KTEST_EXPECT(t, handler_seen.data == (bytes{3}));
}

// A rule sends one source to a table where the destination is local;
// from any other source the main table forwards it (here refused, since
// forwarding is off). In a batch each packet must take its own rule's
// route, whichever source comes first: a route taken from the packet
// before it would deliver both or neither.
KTEST(ip6_input, a_batch_under_source_rules_routes_each_packet_by_its_rule)
{
	env e(t);
	KTEST_ASSERT(t, e.ok);
	e.set_conf(&ipv6_devconf::forwarding, 0);

	const struct in6_addr ruled = doc(7), other = doc(1), dest = doc(5);
	const bool had_rules = init_net.ipv6.fib6_has_custom_rules;
	KTEST_ASSERT_EQ(t, source_rule(RTM_NEWRULE, ruled, 100), 0);
	struct fib6_config cfg = env::on_link(e.dev, dest);
	cfg.fc_table = 100;
	cfg.fc_dst_len = 128;
	cfg.fc_type = RTN_LOCAL;
	cfg.fc_flags |= RTF_LOCAL;
	KTEST_EXPECT_EQ(t, ip6_route_add(&cfg, GFP_KERNEL, nullptr), 0);

	const struct in6_addr orders[2][2] = {{ruled, other}, {other, ruled}};
	for (const auto &order : orders) {
		handler_seen = {};
		LIST_HEAD(head);
		for (const auto &src : order) {
			pkt p;
			p.saddr = src;
			p.daddr = dest;
			struct sk_buff *skb = build(e.dev, p);
			KTEST_ASSERT(t, skb);
			list_add_tail(&skb->list, &head);
		}
		deltas b = snapshot(e);
		rcu_read_lock();
		local_bh_disable();
		ipv6_list_rcv(&head, nullptr, e.dev);
		local_bh_enable();
		rcu_read_unlock();
		deltas d = since(e, b);
		KTEST_EXPECT_EQ(t, handler_seen.calls, 1);
		KTEST_EXPECT(t, ipv6_addr_equal(&handler_seen.saddr, &ruled));
		KTEST_EXPECT_EQ(t, d.delivers, 1);
		KTEST_EXPECT_EQ(t, d.addrerr, 1);
	}

	ip6_route_del(&cfg, nullptr);
	KTEST_EXPECT_EQ(t, source_rule(RTM_DELRULE, ruled, 100), 0);
	// The rule is gone: later tests find the namespace as it was.
	init_net.ipv6.fib6_has_custom_rules = had_rules;
}

KTEST(ip6_input, forwarding_decisions)
{
	env e(t);
	KTEST_ASSERT(t, e.ok);

	const struct in6_addr link_local = a6({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5});
	struct fwd_case {
		const char *what;
		int forwarding;
		pkt p;
		unsigned int body_len;
		u16 frag_max_size;
		bool ignore_df; // the host may cut it up itself
		int ret;
		u8 icmp_type, icmp_code; // type 0: none
		u32 info;
		long addrerr, hdrerr, toobig;
	} cases[] = {
		{"forwarding off", 0, {}, 8, 0, false, -EINVAL, 0, 0, 0, 1, 0, 0},
		{"hop limit 2 leaves with 1", 1, {.hop_limit = 2}, 8, 0, false, 0, 0, 0, 0, 0, 0, 0},
		{"hop limit 1", 1, {.hop_limit = 1}, 8, 0, false, -ETIMEDOUT, ICMPV6_TIME_EXCEED, ICMPV6_EXC_HOPLIMIT, 0,
		 0, 1, 0},
		{"link-local source", 1, {.saddr = link_local}, 8, 0, false, -EINVAL, ICMPV6_DEST_UNREACH,
		 ICMPV6_NOT_NEIGHBOUR, 0, 1, 0, 0},
		{"unspecified source", 1, {.saddr = {}}, 8, 0, false, -EINVAL, 0, 0, 0, 1, 0, 0},
		{"too big for the link", 1, {}, 1500 - 40, 0, false, -EMSGSIZE, ICMPV6_PKT_TOOBIG, 0, 1280, 0, 0, 1},
		{"too big, but the host may cut it", 1, {}, 1500 - 40, 0, true, 0, 0, 0, 0, 0, 0, 0},
		{"reassembled, pieces fit", 1, {}, 1500 - 40, 1280, true, 0, 0, 0, 0, 0, 0, 0},
		{"reassembled, pieces too big", 1, {}, 1500 - 40, 1400, true, -EMSGSIZE, ICMPV6_PKT_TOOBIG, 0, 1280, 0, 0,
		 1},
	};
	// The link's IPv6 MTU, below its device's, is the one forwarding
	// keeps to.
	const s32 mtu6 = e.idev->cnf.mtu6;
	KTEST_EXPECT_EQ(t, e.dev->mtu, 1500u);
	e.idev->cnf.mtu6 = 1280;
	for (auto &c : cases) {
		e.set_conf(&ipv6_devconf::forwarding, c.forwarding);
		pkt p = c.p;
		p.fill = c.body_len;
		struct sk_buff *skb = build(e.dev, p);
		KTEST_ASSERT(t, skb);
		skb_set_transport_header(skb, sizeof(struct ipv6hdr));
		dst_hold(&e.out);
		skb_dst_set(skb, &e.out);
		memset(IP6CB(skb), 0, sizeof(struct inet6_skb_parm));
		IP6CB(skb)->iif = e.lo->ifindex; // came in elsewhere
		IP6CB(skb)->frag_max_size = c.frag_max_size;
		skb->ignore_df = c.ignore_df;
		const u32 before = c.icmp_type ? icmp_count(c.icmp_type, c.icmp_code) : 0;
		deltas b = snapshot(e);
		const long toobig = (long)e.stat(IPSTATS_MIB_INTOOBIGERRORS);
		rcu_read_lock();
		local_bh_disable();
		int ret = ip6_forward(skb);
		local_bh_enable();
		rcu_read_unlock();
		deltas d = since(e, b);
		pr_info("ip6_input test: %s\n", c.what);
		KTEST_EXPECT_EQ(t, ret, c.ret);
		KTEST_EXPECT_EQ(t, d.addrerr, c.addrerr);
		KTEST_EXPECT_EQ(t, d.hdrerr, c.hdrerr);
		KTEST_EXPECT_EQ(t, (long)e.stat(IPSTATS_MIB_INTOOBIGERRORS) - toobig, c.toobig);
		if (c.icmp_type) {
			KTEST_EXPECT_EQ(t, icmp_count(c.icmp_type, c.icmp_code) - before, 1u);
			KTEST_EXPECT_EQ(t, icmp_last_info(), c.info);
		}
		struct sk_buff *sent = skb_dequeue(&e.sent);
		KTEST_EXPECT_EQ(t, sent != nullptr, c.ret == 0);
		if (sent) {
			KTEST_EXPECT_EQ(t, ipv6_hdr(sent)->hop_limit, (u8)(c.p.hop_limit - 1));
			kfree_skb(sent);
		}
	}
	e.idev->cnf.mtu6 = mtu6;
}

// A forwarded packet with a Router Alert goes to every raw socket that
// asked for its value on its arrival device, instead of on; any other
// packet is forwarded.
KTEST(ip6_input, router_alerts_go_to_the_sockets_that_want_them)
{
	env e(t);
	KTEST_ASSERT(t, e.ok);
	e.set_conf(&ipv6_devconf::forwarding, 1);

	struct alert_sock {
		int sel;
		int bound; // 0 none, 1 the arrival device, 2 another
		struct socket *sock;
	} socks[] = {{0, 0, nullptr}, {0, 1, nullptr}, {5, 2, nullptr}};
	for (auto &a : socks) {
		KTEST_ASSERT_EQ(t, sock_create_kern(&init_net, AF_INET6, SOCK_RAW, IPPROTO_RAW, &a.sock), 0);
		if (a.bound)
			a.sock->sk->sk_bound_dev_if = a.bound == 1 ? e.dev->ifindex : e.lo->ifindex;
		KTEST_EXPECT_EQ(t, ip6_ra_control(a.sock->sk, a.sel), 0);
	}
	struct alert_case {
		const char *what;
		bool alert;
		u16 value;
		bool forwarded;
		int queued[3];
	} cases[] = {
		{"alert 0: both sockets for 0 on this device", true, 0, false, {1, 1, 0}},
		{"alert 5: its socket is bound elsewhere", true, 5, true, {0, 0, 0}},
		{"alert 7: nobody asked", true, 7, true, {0, 0, 0}},
		{"no alert", false, 0, true, {0, 0, 0}},
	};
	for (auto &c : cases) {
		pr_info("ip6_input test: %s\n", c.what);
		struct sk_buff *skb = build(e.dev, pkt{});
		KTEST_ASSERT(t, skb);
		skb_set_transport_header(skb, sizeof(struct ipv6hdr));
		dst_hold(&e.out);
		skb_dst_set(skb, &e.out);
		memset(IP6CB(skb), 0, sizeof(struct inet6_skb_parm));
		IP6CB(skb)->iif = e.lo->ifindex;
		if (c.alert) {
			IP6CB(skb)->flags |= IP6SKB_ROUTERALERT;
			IP6CB(skb)->ra = htons(c.value);
		}
		rcu_read_lock();
		local_bh_disable();
		KTEST_EXPECT_EQ(t, ip6_forward(skb), 0);
		local_bh_enable();
		rcu_read_unlock();
		struct sk_buff *sent = skb_dequeue(&e.sent);
		KTEST_EXPECT_EQ(t, sent != nullptr, c.forwarded);
		if (sent)
			kfree_skb(sent);
		for (int i = 0; i < 3; i++) {
			struct sk_buff_head *q = &socks[i].sock->sk->sk_receive_queue;
			KTEST_EXPECT_EQ(t, (int)skb_queue_len(q), c.queued[i]);
			skb_queue_purge(q);
		}
	}
	for (auto &a : socks)
		sock_release(a.sock);
}

} // namespace ip6_input_ktest
