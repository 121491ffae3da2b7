// CALIPSO options against byte vectors written from the option format
// (the checksum computed here bit by bit from its definition): generation
// with its leading pad at each alignment, parsing back, the received
// check, hop-by-hop headers with the option put in and taken out again,
// packets labelled and unlabelled (a header made and removed whole, or
// other options kept), the label cache, and the call-throughs without a
// registered table.
#include <gtest/gtest.h>

#include <korvu/calipso.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/ipv6.h>
#include <korvu/skbuff.h>
#include <korvu/rcupdate.h>
#include <korvu/slab.h>
#include <korvu/zaridave.h>

#include <uapi/korvu/ipv6.h>

#include <string.h>

#include <initializer_list>
#include <vector>

namespace calipso_test {

namespace {

using Bytes = std::vector<unsigned char>;

/* The complement of the reflected CCITT CRC (0x8408, start 0xFFFF) over
 * the option with its checksum field read as zero. */
u16 reference_checksum(Bytes opt)
{
	opt[8] = opt[9] = 0;
	u16 crc = 0xffff;
	for (unsigned char b : opt) {
		crc ^= b;
		for (int i = 0; i < 8; i++)
			crc = (crc & 1) ? (u16)((crc >> 1) ^ 0x8408) : (u16)(crc >> 1);
	}
	return (u16)~crc;
}

/* An option of DOI, level and bitmap, with its checksum. */
Bytes option(u32 doi, u8 level, const Bytes &bitmap)
{
	Bytes o = {7, (unsigned char)(8 + bitmap.size()), (unsigned char)(doi >> 24), (unsigned char)(doi >> 16),
		   (unsigned char)(doi >> 8), (unsigned char)doi, (unsigned char)(bitmap.size() / 4), level, 0, 0};
	o.insert(o.end(), bitmap.begin(), bitmap.end());
	const u16 sum = reference_checksum(o);
	o[8] = (unsigned char)sum;
	o[9] = (unsigned char)(sum >> 8);
	return o;
}

struct Label {
	struct netlbl_hvk_secattr s;

	Label() { netlbl_secattr_init(&s); }
	~Label() { netlbl_secattr_destroy(&s); }
	Label &level(u32 l)
	{
		s.attr.mls.lvl = l;
		s.flags |= NLBL_SECATTR_F_MLS_LVL;
		return *this;
	}
	Label &cats(std::initializer_list<u32> list)
	{
		s.flags |= NLBL_SECATTR_F_MLS_CAT;
		for (u32 c : list)
			EXPECT_EQ(netlbl_catmap_setbit(&s.attr.mls.cat, c, GFP_KERNEL), 0);
		return *this;
	}
};

class Calipso : public ::testing::Test {
protected:
	void SetUp() override
	{
		ASSERT_EQ(calipso_init(), 0);
		doi = (struct calipso_doi *)kzalloc(sizeof(struct calipso_doi), GFP_KERNEL);
		doi->doi = 0x01020304;
		doi->type = CALIPSO_MAP_PASS;
		ASSERT_EQ(calipso_doi_add(doi, &audit), 0);
	}

	void TearDown() override
	{
		calipso_doi_remove(0x01020304, &audit);
		rcu_barrier();
	}

	Bytes gen(u32 start, const Label &l, int *err = nullptr)
	{
		unsigned char buf[300] = {};
		const int n = calipso_genopt(buf, start, sizeof(buf), doi, &l.s);
		if (err)
			*err = n < 0 ? n : 0;
		return n < 0 ? Bytes() : Bytes(buf + start, buf + start + n);
	}

	struct netlbl_audit audit = {};
	struct calipso_doi *doi = nullptr;
};

TEST_F(Calipso, GeneratedOptions)
{
	// Categories 0 and 33 need two words: 0x80 in byte 0, 0x40 in byte 4.
	const Bytes two_words = option(0x01020304, 5, {0x80, 0, 0, 0, 0x40, 0, 0, 0});
	EXPECT_EQ(gen(2, Label().level(5).cats({0, 33})), two_words);
	// The leading pad brings the option to 4n + 2.
	Bytes padn = {1, 0};
	padn.insert(padn.end(), two_words.begin(), two_words.end());
	EXPECT_EQ(gen(0, Label().level(5).cats({0, 33})), padn);
	Bytes pad1 = {0};
	pad1.insert(pad1.end(), two_words.begin(), two_words.end());
	EXPECT_EQ(gen(1, Label().level(5).cats({0, 33})), pad1);
	Bytes pad3 = {1, 1, 0};
	pad3.insert(pad3.end(), two_words.begin(), two_words.end());
	EXPECT_EQ(gen(3, Label().level(5).cats({0, 33})), pad3);
	// No categories flag: no bitmap; an empty map: one zero word.
	EXPECT_EQ(gen(2, Label().level(9)), option(0x01020304, 9, {}));
	EXPECT_EQ(gen(2, Label().level(9).cats({})), option(0x01020304, 9, {0, 0, 0, 0}));

	int err;
	EXPECT_TRUE(gen(2, Label(), &err).empty());
	EXPECT_EQ(err, -EPERM);
	EXPECT_TRUE(gen(2, Label().level(1).cats({1952}), &err).empty());
	EXPECT_EQ(err, -ENOSPC);
	EXPECT_EQ(gen(2, Label().level(1).cats({1951})).size(), 254u);
}

TEST_F(Calipso, ParsedAndChecked)
{
	const Bytes opt = option(0x01020304, 5, {0x80, 0, 0, 0, 0x40, 0, 0, 0});
	EXPECT_TRUE(calipso_validate(nullptr, opt.data()));
	Bytes flipped = opt;
	flipped[12] ^= 1;
	EXPECT_FALSE(calipso_validate(nullptr, flipped.data()));
	EXPECT_FALSE(calipso_validate(nullptr, option(9, 5, {}).data()));

	Label l;
	ASSERT_EQ(calipso_getattr(opt.data(), &l.s), 0);
	EXPECT_EQ(l.s.type, (u32)NLBL_PROTO_CALIPSO);
	EXPECT_EQ(l.s.attr.mls.lvl, 5u);
	EXPECT_EQ(netlbl_catmap_walk(l.s.attr.mls.cat, 0), 0);
	EXPECT_EQ(netlbl_catmap_walk(l.s.attr.mls.cat, 1), 33);
	EXPECT_EQ(netlbl_catmap_walk(l.s.attr.mls.cat, 34), -ENOENT);

	Label none;
	EXPECT_EQ(calipso_getattr(option(0x01020304, 2, {}).data(), &none.s), 0);
	EXPECT_FALSE(none.s.flags & NLBL_SECATTR_F_MLS_CAT);
	Bytes too_long = opt;
	too_long[6] = 3; // three words claimed, two present
	Label bad;
	EXPECT_EQ(calipso_getattr(too_long.data(), &bad.s), -EINVAL);
	EXPECT_EQ(calipso_getattr(option(9, 5, {}).data(), &bad.s), -ENOMSG);
}

TEST_F(Calipso, HopByHopHeaders)
{
	// Alone: the option after a 2-byte header needs no leading pad; its
	// 12 bytes with the header are padded to 16.
	struct ipv6_opt_hdr *hop = calipso_opt_insert(nullptr, doi, &Label().level(3).s);
	ASSERT_FALSE(IS_ERR(hop));
	const unsigned int len = (hop->hdrlen + 1u) * 8;
	EXPECT_EQ(len, 16u);
	const unsigned char *b = (const unsigned char *)hop;
	EXPECT_EQ(b[2], 7);
	unsigned int start, end;
	EXPECT_EQ(calipso_opt_find(hop, &start, &end), 0);
	EXPECT_EQ(start, 2u);
	EXPECT_EQ(end, len);
	struct ipv6_opt_hdr *gone = (struct ipv6_opt_hdr *)1;
	EXPECT_EQ(calipso_opt_del(hop, &gone), 0);
	EXPECT_EQ(gone, nullptr);
	kfree(hop);

	// After a router-alert option (type 5, 2 bytes of data) and its
	// padding, the label goes in; taking it out keeps the first option.
	alignas(8) unsigned char ra[8] = {0, 0, 5, 2, 0, 0, 1, 0};
	hop = calipso_opt_insert((struct ipv6_opt_hdr *)ra, doi, &Label().level(3).cats({7}).s);
	ASSERT_FALSE(IS_ERR(hop));
	b = (const unsigned char *)hop;
	EXPECT_EQ(b[2], 5);
	EXPECT_EQ(calipso_opt_find(hop, &start, &end), 0);
	EXPECT_EQ(start, 6u);
	struct ipv6_opt_hdr *back = nullptr;
	ASSERT_EQ(calipso_opt_del(hop, &back), 0);
	ASSERT_NE(back, nullptr);
	EXPECT_EQ((back->hdrlen + 1u) * 8, 8u);
	EXPECT_EQ(memcmp(back, ra, 6), 0);
	EXPECT_EQ(calipso_opt_find(back, &start, &end), -ENOENT);
	kfree(back);
	kfree(hop);

	// A header that runs past its end is malformed.
	alignas(8) unsigned char bad[8] = {0, 0, 5, 9, 0, 0, 0, 0};
	EXPECT_EQ(calipso_opt_find((struct ipv6_opt_hdr *)bad, &start, &end), -EINVAL);
}

TEST_F(Calipso, WithoutTable)
{
	calipso_exit();
	EXPECT_EQ(calipso_doi_getdef(0x01020304), nullptr);
	EXPECT_EQ(calipso_doi_add(doi, &audit), -ENOMSG);
	Label l;
	EXPECT_EQ(calipso_getattr(option(0x01020304, 5, {}).data(), &l.s), -ENOMSG);
	ASSERT_EQ(calipso_init(), 0);
	struct calipso_doi *held = calipso_doi_getdef(0x01020304);
	EXPECT_EQ(held, doi);
	calipso_doi_putdef(held);
}

TEST_F(Calipso, CallThroughsWithoutTable)
{
	calipso_exit();
	Label l;
	EXPECT_EQ(calipso_sock_getattr(nullptr, &l.s), -ENOMSG);
	EXPECT_EQ(calipso_optptr(nullptr), nullptr);
	EXPECT_EQ(calipso_skbuff_delattr(nullptr), -ENOMSG);
	EXPECT_EQ(calipso_cache_add(nullptr, &l.s), -ENOMSG);
	ASSERT_EQ(calipso_init(), 0);
}

/* A packet as the output path holds it: a 40-byte IPv6 header at the
 * start of the data (with the given hop-by-hop header after it, if any)
 * and 8 bytes of UDP payload, with room in front. */
struct sk_buff *packet(const Bytes &hop)
{
	static bool ready = (skb_init(), true);
	(void)ready;
	struct sk_buff *skb = alloc_skb(512, GFP_KERNEL);
	skb_reserve(skb, 256);
	skb_reset_network_header(skb);
	auto *ip6 = (struct ipv6hdr *)skb_put(skb, sizeof(struct ipv6hdr));
	memset(ip6, 0, sizeof(*ip6));
	ip6->version = 6;
	ip6->nexthdr = hop.empty() ? 17 : 0;
	ip6->hop_limit = 64;
	ip6->payload_len = htons((u16)(hop.size() + 8));
	if (!hop.empty())
		memcpy(skb_put(skb, hop.size()), hop.data(), hop.size());
	memcpy(skb_put(skb, 8), "payload", 8);
	return skb;
}

TEST_F(Calipso, PacketHeaderAddedAndRemoved)
{
	Label l;
	l.level(3).cats({1, 40});
	struct sk_buff *skb = packet({});
	ASSERT_EQ(calipso_skbuff_setattr(skb, doi, &l.s), 0);
	struct ipv6hdr *ip6 = ipv6_hdr(skb);
	EXPECT_EQ(skb_network_header(skb), skb->data);
	EXPECT_EQ(ip6->nexthdr, 0);
	auto *hop = (struct ipv6_opt_hdr *)(ip6 + 1);
	const unsigned int hop_len = (hop->hdrlen + 1u) * 8;
	EXPECT_EQ(hop->nexthdr, 17);
	// Pad 2, option 10 + 8 bytes of bitmap, pad 4: 24 bytes.
	EXPECT_EQ(hop_len, 24u);
	EXPECT_EQ(ntohs(ip6->payload_len), hop_len + 8);
	EXPECT_EQ(skb->len, 40 + hop_len + 8);
	EXPECT_EQ(memcmp(skb->data + 40 + hop_len, "payload", 8), 0);
	const unsigned char *opt = calipso_optptr(skb);
	ASSERT_NE(opt, nullptr);
	EXPECT_EQ(opt - skb->data, 42);
	EXPECT_EQ(Bytes(opt, opt + 18), option(0x01020304, 3, {0x40, 0, 0, 0, 0, 0x80, 0, 0}));
	Label back;
	EXPECT_EQ(calipso_getattr(opt, &back.s), 0);
	EXPECT_EQ(back.s.attr.mls.lvl, 3u);
	EXPECT_EQ(netlbl_catmap_walk(back.s.attr.mls.cat, 2), 40);

	ASSERT_EQ(calipso_skbuff_delattr(skb), 0);
	ip6 = ipv6_hdr(skb);
	EXPECT_EQ(skb_network_header(skb), skb->data);
	EXPECT_EQ(ip6->nexthdr, 17);
	EXPECT_EQ(ntohs(ip6->payload_len), 8);
	EXPECT_EQ(skb->len, 48u);
	EXPECT_EQ(memcmp(skb->data + 40, "payload", 8), 0);
	EXPECT_EQ(calipso_optptr(skb), nullptr);
	// Nothing to remove: nothing changes.
	EXPECT_EQ(calipso_skbuff_delattr(skb), 0);
	EXPECT_EQ(skb->len, 48u);
	kfree_skb(skb);
}

TEST_F(Calipso, PacketKeepsOtherOptions)
{
	// A hop-by-hop header of 8 bytes with a router alert (type 5, value 0)
	// and a 2-byte pad.
	const Bytes alert = {17, 0, 5, 2, 0, 0, 1, 0};
	struct sk_buff *skb = packet(alert);
	Label l;
	l.level(9);
	ASSERT_EQ(calipso_skbuff_setattr(skb, doi, &l.s), 0);
	auto *hop = (struct ipv6_opt_hdr *)(ipv6_hdr(skb) + 1);
	const unsigned int hop_len = (hop->hdrlen + 1u) * 8;
	EXPECT_EQ(hop_len % 8, 0u);
	EXPECT_EQ(ntohs(ipv6_hdr(skb)->payload_len), hop_len + 8);
	EXPECT_EQ(Bytes(skb->data + 40, skb->data + 46), Bytes({17, hop->hdrlen, 5, 2, 0, 0}));
	const unsigned char *opt = calipso_optptr(skb);
	ASSERT_NE(opt, nullptr);
	EXPECT_EQ(opt[0], CALIPSO_OPT_TYPE);
	EXPECT_EQ(memcmp(skb->data + 40 + hop_len, "payload", 8), 0);

	ASSERT_EQ(calipso_skbuff_delattr(skb), 0);
	hop = (struct ipv6_opt_hdr *)(ipv6_hdr(skb) + 1);
	EXPECT_EQ(ipv6_hdr(skb)->nexthdr, 0);
	EXPECT_EQ(Bytes(skb->data + 40, skb->data + 46), Bytes({17, hop->hdrlen, 5, 2, 0, 0}));
	EXPECT_EQ(calipso_optptr(skb), nullptr);
	const unsigned int left = (hop->hdrlen + 1u) * 8;
	EXPECT_EQ(ntohs(ipv6_hdr(skb)->payload_len), left + 8);
	EXPECT_EQ(skb->len, 40 + left + 8);
	EXPECT_EQ(memcmp(skb->data + 40 + left, "payload", 8), 0);
	kfree_skb(skb);
}

TEST_F(Calipso, LabelCache)
{
	const Bytes opt = option(0x01020304, 5, {0x80, 0, 0, 0});
	Label prepared;
	prepared.s.cache = netlbl_secattr_cache_alloc(GFP_KERNEL);
	ASSERT_NE(prepared.s.cache, nullptr);
	prepared.s.flags |= NLBL_SECATTR_F_CACHE;
	ASSERT_EQ(calipso_cache_add(opt.data(), &prepared.s), 0);

	Label hit;
	EXPECT_EQ(calipso_getattr(opt.data(), &hit.s), 0);
	EXPECT_TRUE(hit.s.flags & NLBL_SECATTR_F_CACHE);
	EXPECT_EQ(hit.s.cache, prepared.s.cache);
	EXPECT_EQ(hit.s.type, (u32)NLBL_PROTO_CALIPSO);

	// Another level is another key: parsed, not found.
	Label miss;
	EXPECT_EQ(calipso_getattr(option(0x01020304, 6, {0x80, 0, 0, 0}).data(), &miss.s), 0);
	EXPECT_FALSE(miss.s.flags & NLBL_SECATTR_F_CACHE);
	EXPECT_EQ(miss.s.attr.mls.lvl, 6u);

	calipso_cache_enabled = 0;
	Label off;
	EXPECT_EQ(calipso_getattr(opt.data(), &off.s), 0);
	EXPECT_FALSE(off.s.flags & NLBL_SECATTR_F_CACHE);
	calipso_cache_enabled = 1;

	calipso_cache_invalidate();
	Label gone;
	EXPECT_EQ(calipso_getattr(opt.data(), &gone.s), 0);
	EXPECT_FALSE(gone.s.flags & NLBL_SECATTR_F_CACHE);
	EXPECT_EQ(gone.s.attr.mls.lvl, 5u);
}

} // namespace

} // namespace calipso_test
