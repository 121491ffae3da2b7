// Walking IPv6 header chains built byte by byte: which values are
// extension headers, skipping to the upper layer (later fragments stop
// the walk), finding a header with the used-routing-header, fragment and
// authentication rules, finding options inside an options header, and
// the RPL routing header's compressed form against its expanded one.
#include <gtest/gtest.h>

#include <korvu/errno.h>
#include <korvu/ipv6.h>
#include <korvu/skbuff.h>

#include <vector>

namespace exthdrs_test {

namespace {

// One header of a chain: its type (the value the previous header names)
// and its bytes; the next-header byte is filled in from the next entry.
struct hdr {
	u8 type;
	std::vector<u8> bytes;
};

hdr opts(u8 type, std::vector<u8> body = {})
{
	std::vector<u8> b = {0, 0};
	b.insert(b.end(), body.begin(), body.end());
	while (b.size() % 8)
		b.push_back(0); // Pad1
	b[1] = (u8)(b.size() / 8 - 1);
	return {type, b};
}

hdr routing(u8 segments_left)
{
	std::vector<u8> b(24, 0);
	b[1] = 2;
	b[2] = 2;
	b[3] = segments_left;
	return {NEXTHDR_ROUTING, b};
}

hdr fragment(u16 offset, bool more)
{
	const u16 word = (u16)(offset | (more ? IP6_MF : 0));
	return {NEXTHDR_FRAGMENT, {0, 0, (u8)(word >> 8), (u8)word, 0, 0, 0, 1}};
}

hdr auth(u8 units)
{
	std::vector<u8> b((units + 2) * 4, 0);
	b[1] = units;
	return {NEXTHDR_AUTH, b};
}

// A packet: 14 bytes of link layer, the fixed header, the chain, then
// upper bytes of the last header's type.
struct sk_buff *packet(const std::vector<hdr> &chain, u8 upper, int upper_len = 20)
{
	static bool ready;
	if (!ready) {
		skb_init();
		ready = true;
	}
	struct sk_buff *skb = alloc_skb(1024, GFP_KERNEL);
	skb_reserve(skb, 2);
	skb_put(skb, 14);
	skb_set_network_header(skb, 14);
	auto *ip6 = (struct ipv6hdr *)skb_put(skb, sizeof(struct ipv6hdr));
	memset(ip6, 0, sizeof(*ip6));
	ip6->version = 6;
	ip6->nexthdr = chain.empty() ? upper : chain[0].type;
	for (size_t i = 0; i < chain.size(); i++) {
		u8 *p = (u8 *)skb_put(skb, chain[i].bytes.size());
		memcpy(p, chain[i].bytes.data(), chain[i].bytes.size());
		p[0] = i + 1 < chain.size() ? chain[i + 1].type : upper;
	}
	memset(skb_put(skb, upper_len), 0, upper_len);
	return skb;
}

TEST(ExtHdr, ClassifiesNextHeaderValues)
{
	for (int v = 0; v < 256; v++) {
		const bool ext = v == 0 || v == 43 || v == 44 || v == 51 || v == 59 || v == 60;
		EXPECT_EQ(ipv6_ext_hdr((u8)v), ext) << v;
	}
}

TEST(ExtHdr, SkipFindsUpperLayerOrStopsAtLaterFragment)
{
	struct skip_case {
		const char *what;
		std::vector<hdr> chain;
		u8 upper;
		int offset; // from the fixed header's end; -1 for failure
		u8 nexthdr;
		u16 frag_word;
	} cases[] = {
		{"no extension headers", {}, NEXTHDR_TCP, 0, NEXTHDR_TCP, 0},
		{"hop, dest, routing, first fragment, auth",
		 {opts(NEXTHDR_HOP, {1, 4, 0, 0, 0, 0}), opts(NEXTHDR_DEST), routing(0), fragment(0, true), auth(4)},
		 NEXTHDR_UDP, 8 + 8 + 24 + 8 + 24, NEXTHDR_UDP, IP6_MF},
		{"later fragment stops with 44", {opts(NEXTHDR_HOP), fragment(1280, true)}, NEXTHDR_TCP, 8,
		 NEXTHDR_FRAGMENT, 1280 | IP6_MF},
		{"no next header", {opts(NEXTHDR_DEST)}, NEXTHDR_NONE, -1, 0, 0},
		{"ESP is the upper layer", {opts(NEXTHDR_HOP)}, NEXTHDR_ESP, 8, NEXTHDR_ESP, 0},
	};
	for (const auto &c : cases) {
		struct sk_buff *skb = packet(c.chain, c.upper);
		u8 nexthdr = ipv6_hdr(skb)->nexthdr;
		__be16 frag = htons(0xffff);
		const int start = skb_network_offset(skb) + sizeof(struct ipv6hdr);
		const int ret = ipv6_skip_exthdr(skb, start, &nexthdr, &frag);
		if (c.offset < 0) {
			EXPECT_EQ(ret, -1) << c.what;
		} else {
			EXPECT_EQ(ret, start + c.offset) << c.what;
			EXPECT_EQ(nexthdr, c.nexthdr) << c.what;
			EXPECT_EQ(ntohs(frag), c.frag_word) << c.what;
		}
		kfree_skb(skb);
	}
}

TEST(ExtHdr, LongChainsAreWalkedToTheirEnd)
{
	// Thirty destination headers, then UDP; cut one byte short of the
	// last header's start, the walk fails instead of reading on.
	std::vector<hdr> chain;
	for (int i = 0; i < 30; i++)
		chain.push_back(opts(NEXTHDR_DEST));
	struct sk_buff *skb = packet(chain, NEXTHDR_UDP, 8);
	const int start = 14 + 40;
	u8 nexthdr = NEXTHDR_DEST;
	__be16 frag;
	EXPECT_EQ(ipv6_skip_exthdr(skb, start, &nexthdr, &frag), start + 30 * 8);
	EXPECT_EQ(nexthdr, NEXTHDR_UDP);
	unsigned int offset = 0;
	EXPECT_EQ(ipv6_find_hdr(skb, &offset, NEXTHDR_UDP, nullptr, nullptr), NEXTHDR_UDP);
	EXPECT_EQ(offset, (unsigned int)(start + 30 * 8));

	skb_trim(skb, start + 29 * 8 + 1);
	nexthdr = NEXTHDR_DEST;
	EXPECT_EQ(ipv6_skip_exthdr(skb, start, &nexthdr, &frag), -1);
	offset = 0;
	EXPECT_EQ(ipv6_find_hdr(skb, &offset, NEXTHDR_UDP, nullptr, nullptr), -EBADMSG);
	kfree_skb(skb);
}

TEST(ExtHdr, SkipFailsOnTruncatedChain)
{
	// A destination header claiming 64 bytes in a 40-byte tail.
	struct sk_buff *skb = packet({opts(NEXTHDR_DEST)}, NEXTHDR_HOP, 0);
	skb_network_header(skb)[40 + 1] = 7;
	u8 nexthdr = NEXTHDR_DEST;
	__be16 frag;
	EXPECT_EQ(ipv6_skip_exthdr(skb, 14 + 40, &nexthdr, &frag), -1);
	kfree_skb(skb);
}

TEST(ExtHdr, FindHonoursTargetsAndFlags)
{
	const int base = 14 + 40;
	struct find_case {
		const char *what;
		std::vector<hdr> chain;
		u8 upper;
		int target;
		int flags;
		int ret;
		int offset; // from the fixed header's end; -1: left alone
		int fragoff;
		int flags_after;
	} cases[] = {
		{"upper layer past a used routing header", {opts(NEXTHDR_HOP), routing(0)}, NEXTHDR_TCP, -1,
		 IP6_FH_F_SKIP_RH, NEXTHDR_TCP, 8 + 24, 0, IP6_FH_F_SKIP_RH},
		{"used routing header skipped for a later one", {routing(0), opts(NEXTHDR_DEST), routing(1)},
		 NEXTHDR_UDP, NEXTHDR_ROUTING, IP6_FH_F_SKIP_RH, NEXTHDR_ROUTING, 24 + 8, 0, IP6_FH_F_SKIP_RH},
		{"only a used routing header", {routing(0)}, NEXTHDR_UDP, NEXTHDR_ROUTING, IP6_FH_F_SKIP_RH, -ENOENT,
		 0, 0, IP6_FH_F_SKIP_RH},
		{"used routing header found without the flag", {routing(0)}, NEXTHDR_UDP, NEXTHDR_ROUTING, 0,
		 NEXTHDR_ROUTING, 0, 0, 0},
		{"later fragment of TCP", {opts(NEXTHDR_HOP), fragment(2048, false)}, NEXTHDR_TCP, -1, 0, NEXTHDR_TCP,
		 -1, 2048, IP6_FH_F_FRAG},
		{"later fragment of a destination header", {fragment(8, true)}, NEXTHDR_DEST, -1, 0, -ENOENT, 0, 0,
		 IP6_FH_F_FRAG},
		{"later fragment hides the target", {fragment(8, true)}, NEXTHDR_TCP, NEXTHDR_AUTH, 0, -ENOENT, 0, 0,
		 IP6_FH_F_FRAG},
		{"later fragment header as target", {opts(NEXTHDR_DEST), fragment(16, true)}, NEXTHDR_TCP,
		 NEXTHDR_FRAGMENT, 0, NEXTHDR_FRAGMENT, 8, 16, IP6_FH_F_FRAG},
		{"first fragment passed", {fragment(0, true), opts(NEXTHDR_DEST)}, NEXTHDR_UDP, NEXTHDR_UDP, 0,
		 NEXTHDR_UDP, 16, 0, IP6_FH_F_FRAG},
		{"stop at auth", {opts(NEXTHDR_HOP), auth(1)}, NEXTHDR_TCP, -1, IP6_FH_F_AUTH, NEXTHDR_AUTH, 8, 0,
		 IP6_FH_F_AUTH},
		{"auth length in 4-byte units", {auth(1), opts(NEXTHDR_DEST)}, NEXTHDR_TCP, NEXTHDR_TCP, 0, NEXTHDR_TCP,
		 12 + 8, 0, 0},
		{"absent target", {opts(NEXTHDR_HOP)}, NEXTHDR_TCP, NEXTHDR_DEST, 0, -ENOENT, 0, 0, 0},
		{"no next header", {opts(NEXTHDR_HOP)}, NEXTHDR_NONE, -1, 0, NEXTHDR_NONE, 8, 0, 0},
	};
	for (const auto &c : cases) {
		struct sk_buff *skb = packet(c.chain, c.upper);
		unsigned int offset = 0;
		unsigned short fragoff = 0xffff;
		int flags = c.flags;
		const int ret = ipv6_find_hdr(skb, &offset, c.target, &fragoff, &flags);
		EXPECT_EQ(ret, c.ret) << c.what;
		if (ret >= 0) {
			EXPECT_EQ(offset, c.offset < 0 ? 0u : (unsigned int)(base + c.offset)) << c.what;
		}
		EXPECT_EQ(fragoff, c.fragoff) << c.what;
		EXPECT_EQ(flags, c.flags_after) << c.what;
		kfree_skb(skb);
	}
}

TEST(ExtHdr, FindFromInnerHeaderNeedsVersionSix)
{
	// An inner packet after an outer fixed header and 8 bytes of
	// something: found through its own chain, refused when not IPv6.
	struct sk_buff *skb = packet({opts(NEXTHDR_DEST)}, NEXTHDR_IPV6, 0);
	const unsigned int inner = skb->len;
	auto *ip6 = (struct ipv6hdr *)skb_put(skb, sizeof(struct ipv6hdr) + 8 + 8);
	memset(ip6, 0, sizeof(*ip6) + 16);
	ip6->version = 6;
	ip6->nexthdr = NEXTHDR_HOP;
	((u8 *)(ip6 + 1))[0] = NEXTHDR_UDP;

	unsigned int offset = inner;
	EXPECT_EQ(ipv6_find_hdr(skb, &offset, -1, nullptr, nullptr), NEXTHDR_UDP);
	EXPECT_EQ(offset, inner + 40 + 8);

	ip6->version = 4;
	offset = inner;
	EXPECT_EQ(ipv6_find_hdr(skb, &offset, -1, nullptr, nullptr), -EBADMSG);
	offset = skb->len - 4; // not even 40 bytes left
	EXPECT_EQ(ipv6_find_hdr(skb, &offset, -1, nullptr, nullptr), -EBADMSG);
	kfree_skb(skb);
}

TEST(ExtHdr, FindTlvWalksOptionsWithinTheHeader)
{
	// Pad1, PadN(1), Router Alert, then type 0x3e with 2 bytes: 2 + 1 + 3
	// + 4 + 4 = 14 bytes, padded to 16 with two Pad1.
	struct sk_buff *skb = packet({opts(NEXTHDR_HOP, {0, 1, 1, 0, 5, 2, 0, 0, 0x3e, 2, 9, 9})}, NEXTHDR_TCP);
	EXPECT_EQ(ipv6_find_tlv(skb, 40, IPV6_TLV_ROUTERALERT), 40 + 6);
	EXPECT_EQ(ipv6_find_tlv(skb, 40, 0x3e), 40 + 10);
	EXPECT_EQ(ipv6_find_tlv(skb, 40, IPV6_TLV_PAD1), 40 + 2);
	EXPECT_EQ(ipv6_find_tlv(skb, 40, IPV6_TLV_PADN), 40 + 3);
	EXPECT_EQ(ipv6_find_tlv(skb, 40, IPV6_TLV_JUMBO), -1);

	// An option running past the header's end.
	skb_network_header(skb)[40 + 11] = 10;
	EXPECT_EQ(ipv6_find_tlv(skb, 40, IPV6_TLV_JUMBO), -1);
	EXPECT_EQ(ipv6_find_tlv(skb, 40, 0x3e), 40 + 10);
	kfree_skb(skb);

	// A header longer than the linear data.
	skb = packet({opts(NEXTHDR_HOP, {5, 2, 0, 0})}, NEXTHDR_TCP, 0);
	skb_network_header(skb)[40 + 1] = 1;
	EXPECT_EQ(ipv6_find_tlv(skb, 40, IPV6_TLV_ROUTERALERT), -1);
	skb_network_header(skb)[40 + 1] = 0;
	EXPECT_EQ(ipv6_find_tlv(skb, 40, IPV6_TLV_ROUTERALERT), 40 + 2);
	EXPECT_EQ(ipv6_find_tlv(skb, skb->len - 14 - 1, IPV6_TLV_ROUTERALERT), -1);
	kfree_skb(skb);
}

struct in6_addr a6(std::initializer_list<u8> bytes)
{
	struct in6_addr a = {};
	int i = 0;
	for (u8 b : bytes)
		a.s6_addr[i++] = b;
	return a;
}

// The expanded header of addrs, compressed against daddr and expanded
// back; the compressed form is checked against what is expected.
void round_trip(const struct in6_addr &daddr, const std::vector<struct in6_addr> &addrs, int cmpri, int cmpre,
		int hdrlen, int pad)
{
	const unsigned char n = (unsigned char)(addrs.size() - 1);
	alignas(8) u8 full[8 + 16 * 8] = {}, small[8 + 16 * 8], back[8 + 16 * 8];
	auto *in = (struct ipv6_rpl_sr_hdr *)full;
	in->nexthdr = NEXTHDR_UDP;
	in->type = IPV6_SRCRT_TYPE_3;
	in->segments_left = 2;
	in->hdrlen = (u8)(2 * addrs.size());
	memcpy(rpl_segaddr(in), addrs.data(), 16 * addrs.size());

	memset(small, 0xaa, sizeof(small));
	auto *c = (struct ipv6_rpl_sr_hdr *)small;
	ipv6_rpl_srh_compress(c, in, &daddr, n);
	EXPECT_EQ(c->cmpri, cmpri);
	EXPECT_EQ(c->cmpre, cmpre);
	EXPECT_EQ(c->hdrlen, hdrlen);
	EXPECT_EQ(c->pad, pad);
	EXPECT_EQ(c->nexthdr, NEXTHDR_UDP);
	EXPECT_EQ(c->type, IPV6_SRCRT_TYPE_3);
	EXPECT_EQ(c->segments_left, 2);
	EXPECT_EQ(c->reserved, 0);
	const int seglen = n * (16 - cmpri) + 16 - cmpre;
	EXPECT_EQ(seglen + pad, hdrlen * 8);
	EXPECT_EQ(small[8 + seglen], 0xaa) << "wrote past the carried bytes";

	memset(back, 0x55, sizeof(back));
	auto *e = (struct ipv6_rpl_sr_hdr *)back;
	ipv6_rpl_srh_decompress(e, c, &daddr, n);
	EXPECT_EQ(e->hdrlen, 2 * (n + 1));
	EXPECT_EQ(e->cmpri, 0);
	EXPECT_EQ(e->cmpre, 0);
	EXPECT_EQ(e->pad, 0);
	EXPECT_EQ(e->segments_left, 2);
	EXPECT_EQ(memcmp(rpl_segaddr(e), addrs.data(), 16 * addrs.size()), 0);
}

TEST(Rpl, CompressionElidesSharedPrefixesAndRoundTrips)
{
	const struct in6_addr d = a6({0x20, 1, 0xd, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
	auto with_tail = [&](std::initializer_list<std::pair<int, u8>> bytes) {
		struct in6_addr a = d;
		for (auto [i, v] : bytes)
			a.s6_addr[i] = v;
		return a;
	};
	// First 14 bytes shared (last one 15): 2 + 2 + 1 = 5 bytes, one unit.
	round_trip(d, {with_tail({{14, 1}}), with_tail({{14, 2}}), with_tail({{15, 9}})}, 14, 15, 1, 3);
	// The last address equal to the destination still carries a byte.
	round_trip(d, {with_tail({{8, 7}}), d}, 8, 15, 2, 7);
	// One address, nothing shared.
	round_trip(d, {a6({0xfe, 0x80, 1})}, 15, 0, 2, 0);
	// Addresses differ at different bytes: the earliest one counts.
	round_trip(d, {with_tail({{12, 1}}), with_tail({{3, 1}}), with_tail({{15, 3}}), with_tail({{0, 0x30}})}, 3, 0,
		   (3 * 13 + 16 + 7) / 8, 8 - (3 * 13 + 16) % 8);
}

} // namespace

} // namespace exthdrs_test
