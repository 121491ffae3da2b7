// IPv6 option sets and the headers they put on a packet: renewing one
// header of a set (replace, add, remove, the last one gone), copies that
// must not point back into the original, the fix-up of destination
// options without a routing header, the first hop a routing header
// gives a flow, and the order and contents of pushed headers.
#include <gtest/gtest.h>

#include <vector>

#include <korvu/err.h>
#include <korvu/ipv6.h>
#include <korvu/net_namespace.h>
#include <korvu/skbuff.h>
#include <korvu/slab.h>
#include <korvu/sock.h>
#include <korvu/string.h>
#include <uapi/korvu/in.h>

namespace ip6_output_test {

namespace {

struct in6_addr addr(u8 last)
{
	struct in6_addr a = {};
	a.s6_addr[0] = 0x20;
	a.s6_addr[1] = 0x01;
	a.s6_addr[15] = last;
	return a;
}

// A header of units 8-byte units after the first 8, its bytes after
// the first two marked with fill.
std::vector<u8> header(u8 hdrlen, u8 fill)
{
	std::vector<u8> h((hdrlen + 1) * 8, fill);
	h[0] = 0xEE;
	h[1] = hdrlen;
	return h;
}

// A type-0 routing header listing the given hops.
std::vector<u8> rthdr0(std::initializer_list<u8> hops)
{
	std::vector<u8> h(8 + 16 * hops.size(), 0);
	h[0] = 0xEE;
	h[1] = (u8)(2 * hops.size());
	h[2] = 0;
	h[3] = (u8)hops.size();
	size_t i = 0;
	for (u8 hop : hops) {
		struct in6_addr a = addr(hop);
		memcpy(&h[8 + 16 * i++], &a, 16);
	}
	return h;
}

class OptionSets : public ::testing::Test {
protected:
	struct sock sk = {};

	void SetUp() override
	{
		static bool skb_ready;
		if (!skb_ready) {
			skb_init();
			skb_ready = true;
		}
		init_net.core.sysctl_optmem_max = 1 << 20;
		sock_net_set(&sk, &init_net);
	}
	// A set holding copies of the given headers (nullptr: none).
	struct ipv6_txoptions *build(const std::vector<u8> *hop, const std::vector<u8> *dst0,
				     const std::vector<u8> *rt, const std::vector<u8> *dst1)
	{
		struct ipv6_txoptions *opt = nullptr;
		const std::pair<int, const std::vector<u8> *> slots[] = {
			{IPV6_HOPOPTS, hop}, {IPV6_RTHDRDSTOPTS, dst0}, {IPV6_RTHDR, rt}, {IPV6_DSTOPTS, dst1}};
		for (auto [type, h] : slots) {
			if (!h)
				continue;
			struct ipv6_txoptions *next =
				ipv6_renew_options(&sk, opt, type, (struct ipv6_opt_hdr *)const_cast<u8 *>(h->data()));
			EXPECT_FALSE(IS_ERR_OR_NULL(next));
			release(opt);
			opt = next;
		}
		return opt;
	}
	void release(struct ipv6_txoptions *opt)
	{
		if (opt)
			sock_kfree_s(&sk, opt, opt->tot_len);
	}
	// Every header lies inside the set's own allocation.
	static void expect_inside(const struct ipv6_txoptions *opt)
	{
		const u8 *lo = (const u8 *)(opt + 1), *hi = (const u8 *)opt + opt->tot_len;
		for (const void *p : {(const void *)opt->hopopt, (const void *)opt->dst0opt, (const void *)opt->srcrt,
				      (const void *)opt->dst1opt}) {
			if (!p)
				continue;
			const u8 *b = (const u8 *)p;
			EXPECT_GE(b, lo);
			EXPECT_LE(b + ipv6_optlen((const struct ipv6_opt_hdr *)p), hi);
		}
	}
	static bool same(const void *h, const std::vector<u8> &want)
	{
		return h && ipv6_optlen((const struct ipv6_opt_hdr *)h) == (int)want.size() &&
		       !memcmp(h, want.data(), want.size());
	}
};

TEST_F(OptionSets, RenewReplacesAddsAndRemovesOneHeader)
{
	const auto hop = header(0, 0x11), dst0 = header(1, 0x22), dst1 = header(2, 0x44);
	const auto rt = rthdr0({1, 2});
	struct ipv6_txoptions *opt = build(&hop, &dst0, &rt, &dst1);
	ASSERT_NE(opt, nullptr);
	EXPECT_EQ(opt->opt_nflen, hop.size() + dst0.size() + rt.size());
	EXPECT_EQ(opt->opt_flen, dst1.size());
	EXPECT_EQ(opt->tot_len, (int)(sizeof(*opt) + hop.size() + dst0.size() + rt.size() + dst1.size()));
	expect_inside(opt);

	const auto bigger = header(3, 0x55);
	struct renew_case {
		int type;
		const std::vector<u8> *newopt;
		// What each slot holds after: hop, dst0, rt, dst1.
		const std::vector<u8> *want[4];
	} cases[] = {
		{IPV6_HOPOPTS, &bigger, {&bigger, &dst0, &rt, &dst1}},
		{IPV6_RTHDRDSTOPTS, nullptr, {&hop, nullptr, &rt, &dst1}},
		{IPV6_RTHDR, nullptr, {&hop, &dst0, nullptr, &dst1}},
		{IPV6_DSTOPTS, &bigger, {&hop, &dst0, &rt, &bigger}},
		{IPV6_DSTOPTS, nullptr, {&hop, &dst0, &rt, nullptr}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.type);
		struct ipv6_txoptions *n =
			ipv6_renew_options(&sk, opt, c.type, (struct ipv6_opt_hdr *)(c.newopt ? c.newopt->data() : nullptr));
		ASSERT_FALSE(IS_ERR_OR_NULL(n));
		EXPECT_NE(n, opt);
		EXPECT_EQ(refcount_read(&n->refcnt), 1u);
		const void *got[4] = {n->hopopt, n->dst0opt, n->srcrt, n->dst1opt};
		size_t nflen = 0, total = sizeof(*n);
		for (int i = 0; i < 4; i++) {
			if (!c.want[i]) {
				EXPECT_EQ(got[i], nullptr) << i;
				continue;
			}
			EXPECT_TRUE(same(got[i], *c.want[i])) << i;
			total += c.want[i]->size();
			if (i < 3)
				nflen += c.want[i]->size();
		}
		EXPECT_EQ(n->opt_nflen, nflen);
		EXPECT_EQ(n->opt_flen, c.want[3] ? c.want[3]->size() : 0u);
		EXPECT_EQ(n->tot_len, (int)total);
		expect_inside(n);
		release(n);
	}
	// The original set is left as it was.
	EXPECT_TRUE(same(opt->hopopt, hop) && same(opt->dst0opt, dst0) && same(opt->srcrt, rt) && same(opt->dst1opt, dst1));
	release(opt);
}

TEST_F(OptionSets, RemovingTheLastHeaderLeavesNoSet)
{
	const auto hop = header(0, 0x11);
	struct ipv6_txoptions *opt = build(&hop, nullptr, nullptr, nullptr);
	ASSERT_NE(opt, nullptr);
	EXPECT_EQ(ipv6_renew_options(&sk, opt, IPV6_HOPOPTS, nullptr), nullptr);
	// Removing a header that is not there from no set is no set either.
	EXPECT_EQ(ipv6_renew_options(&sk, nullptr, IPV6_DSTOPTS, nullptr), nullptr);
	release(opt);
	EXPECT_EQ(atomic_read(&sk.sk_omem_alloc), 0);
}

TEST_F(OptionSets, RenewFailsWithoutOptionMemory)
{
	const auto hop = header(0, 0x11);
	init_net.core.sysctl_optmem_max = 16;
	EXPECT_EQ(ipv6_renew_options(&sk, nullptr, IPV6_HOPOPTS, (struct ipv6_opt_hdr *)hop.data()),
		  ERR_PTR(-ENOBUFS));
}

TEST_F(OptionSets, DuplicatePointsIntoItsOwnCopy)
{
	const auto hop = header(1, 0x11), dst0 = header(0, 0x22), dst1 = header(0, 0x44);
	const auto rt = rthdr0({7});
	struct ipv6_txoptions *opt = build(&hop, &dst0, &rt, &dst1);
	ASSERT_NE(opt, nullptr);
	refcount_set(&opt->refcnt, 5);

	struct ipv6_txoptions *dup = ipv6_dup_options(&sk, opt);
	ASSERT_NE(dup, nullptr);
	EXPECT_EQ(refcount_read(&dup->refcnt), 1u);
	EXPECT_EQ(dup->tot_len, opt->tot_len);
	EXPECT_EQ(dup->opt_nflen, opt->opt_nflen);
	EXPECT_EQ(dup->opt_flen, opt->opt_flen);
	expect_inside(dup);
	// Scribbling over the original must not show in the copy.
	memset(opt + 1, 0xAB, opt->tot_len - sizeof(*opt));
	EXPECT_TRUE(same(dup->hopopt, hop));
	EXPECT_TRUE(same(dup->dst0opt, dst0));
	EXPECT_TRUE(same(dup->srcrt, rt));
	EXPECT_TRUE(same(dup->dst1opt, dst1));
	release(dup);
	release(opt);
}

TEST_F(OptionSets, FixupDropsDestinationOptionsOnlyWithoutRoutingHeader)
{
	const auto hop = header(0, 0x11), dst0 = header(1, 0x22);
	const auto rt = rthdr0({3});
	struct ipv6_txoptions *lone = build(&hop, &dst0, nullptr, nullptr);
	struct ipv6_txoptions *routed = build(&hop, &dst0, &rt, nullptr);
	ASSERT_TRUE(lone && routed);

	struct ipv6_txoptions space;
	struct ipv6_txoptions *fixed = __ipv6_fixup_options(&space, lone);
	EXPECT_EQ(fixed, &space);
	EXPECT_EQ(fixed->dst0opt, nullptr);
	EXPECT_EQ(fixed->hopopt, lone->hopopt);
	EXPECT_EQ(fixed->opt_nflen, hop.size());
	// The caller's set is untouched.
	EXPECT_NE(lone->dst0opt, nullptr);
	EXPECT_EQ(lone->opt_nflen, hop.size() + dst0.size());

	EXPECT_EQ(__ipv6_fixup_options(&space, routed), routed);
	EXPECT_EQ(__ipv6_fixup_options(&space, nullptr), nullptr);
	release(lone);
	release(routed);
}

TEST_F(OptionSets, RoutingHeaderGivesTheFlowItsFirstHop)
{
	const auto rt = rthdr0({1, 2, 3});
	const auto hop = header(0, 0x11);
	struct ipv6_txoptions *routed = build(&hop, nullptr, &rt, nullptr);
	struct ipv6_txoptions *plain = build(&hop, nullptr, nullptr, nullptr);
	ASSERT_TRUE(routed && plain);

	struct flowi6 fl6 = {};
	const struct in6_addr final = addr(99), first = addr(1);
	memcpy(fl6.daddr, &final, 16);
	struct in6_addr orig = {};
	EXPECT_EQ(fl6_update_dst(&fl6, routed, &orig), &orig);
	EXPECT_TRUE(ipv6_addr_equal(&orig, &final));
	EXPECT_EQ(memcmp(fl6.daddr, &first, 16), 0);

	memcpy(fl6.daddr, &final, 16);
	EXPECT_EQ(fl6_update_dst(&fl6, plain, &orig), nullptr);
	EXPECT_EQ(fl6_update_dst(&fl6, nullptr, &orig), nullptr);
	EXPECT_EQ(memcmp(fl6.daddr, &final, 16), 0);

	// A segment list: the next segment is the one segments_left names.
	std::vector<u8> srh(8 + 3 * 16, 0);
	srh[1] = 6;
	srh[2] = 4;
	srh[3] = 1; // segments_left
	srh[4] = 2; // first_segment
	for (int i = 0; i < 3; i++) {
		struct in6_addr s = addr((u8)(50 + i));
		memcpy(&srh[8 + 16 * i], &s, 16);
	}
	routed->srcrt = (struct ipv6_rt_hdr *)srh.data();
	EXPECT_EQ(fl6_update_dst(&fl6, routed, &orig), &orig);
	const struct in6_addr seg1 = addr(51);
	EXPECT_EQ(memcmp(fl6.daddr, &seg1, 16), 0);
	routed->srcrt = nullptr;
	release(routed);
	release(plain);
}

TEST_F(OptionSets, PushedHeadersChainAndRouteThroughTheListedHops)
{
	const auto hop = header(0, 0x11), dst0 = header(1, 0x22), dst1 = header(0, 0x44);
	const auto rt = rthdr0({1, 2, 3});
	struct ipv6_txoptions *opt = build(&hop, &dst0, &rt, &dst1);
	ASSERT_NE(opt, nullptr);

	struct sk_buff *skb = alloc_skb(512, GFP_KERNEL);
	ASSERT_NE(skb, nullptr);
	skb_reserve(skb, 512);
	struct in6_addr final = addr(99), saddr = addr(42);
	struct in6_addr *first_hop = &final;

	u8 proto = ipv6_push_frag_opts(skb, opt, IPPROTO_UDP);
	EXPECT_EQ(proto, NEXTHDR_DEST);
	proto = ipv6_push_nfrag_opts(skb, opt, proto, &first_hop, &saddr);
	EXPECT_EQ(proto, NEXTHDR_HOP);
	ASSERT_EQ(skb->len, opt->opt_flen + opt->opt_nflen);

	// Hop-by-hop, destination options, routing header, destination options.
	const u8 *p = skb->data;
	EXPECT_EQ(memcmp(p + 1, hop.data() + 1, hop.size() - 1), 0);
	EXPECT_EQ(p[0], NEXTHDR_DEST);
	p += hop.size();
	EXPECT_EQ(memcmp(p + 1, dst0.data() + 1, dst0.size() - 1), 0);
	EXPECT_EQ(p[0], NEXTHDR_ROUTING);
	p += dst0.size();
	const auto *r = (const struct rt0_hdr *)p;
	EXPECT_EQ(r->rt_hdr.nexthdr, NEXTHDR_DEST);
	EXPECT_EQ(r->rt_hdr.segments_left, 3);
	// The packet visits hop 1 first, then 2, 3 and the destination.
	const struct in6_addr a1 = addr(1), a2 = addr(2), a3 = addr(3);
	EXPECT_TRUE(ipv6_addr_equal(first_hop, &a1));
	EXPECT_TRUE(ipv6_addr_equal(&r->addr[0], &a2));
	EXPECT_TRUE(ipv6_addr_equal(&r->addr[1], &a3));
	EXPECT_TRUE(ipv6_addr_equal(&r->addr[2], &final));
	p += rt.size();
	EXPECT_EQ(p[0], IPPROTO_UDP);
	EXPECT_EQ(memcmp(p + 1, dst1.data() + 1, dst1.size() - 1), 0);
	kfree_skb(skb);

	// Destination options meant for routing-header hops go nowhere
	// without one.
	struct ipv6_txoptions *lone = build(nullptr, &dst0, nullptr, nullptr);
	ASSERT_NE(lone, nullptr);
	skb = alloc_skb(128, GFP_KERNEL);
	ASSERT_NE(skb, nullptr);
	skb_reserve(skb, 128);
	first_hop = &final;
	EXPECT_EQ(ipv6_push_nfrag_opts(skb, lone, IPPROTO_TCP, &first_hop, &saddr), IPPROTO_TCP);
	EXPECT_EQ(skb->len, 0u);
	EXPECT_EQ(first_hop, &final);
	kfree_skb(skb);
	release(lone);
	release(opt);
}

} // namespace

} // namespace ip6_output_test
