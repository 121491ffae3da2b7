// Link-layer header editing, sequential reading, text search, scatter
// lists and range extraction, over packets built byte by byte: each edit is
// checked against the bytes and tag fields the packet must hold afterwards,
// and a complete checksum against the sum of the bytes it covers; the
// readers are checked against a byte model of packets with fragments and
// frag lists.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include <korvu/if_vlan.h>
#include <korvu/mm.h>
#include <korvu/netdevice.h>
#include <korvu/scatterlist.h>
#include <korvu/skbuff.h>
#include <korvu/textsearch.h>

namespace skbuff_edit_test {

namespace {

using Bytes = std::vector<u8>;

void init_once()
{
	static bool done;
	if (!done) {
		skb_init();
		done = true;
	}
}

Bytes contents(const struct sk_buff *skb)
{
	Bytes b(skb->len);
	EXPECT_EQ(skb_copy_bits(skb, 0, b.data(), (int)b.size()), 0);
	return b;
}

void put16(Bytes &b, u16 v)
{
	b.push_back(v >> 8);
	b.push_back(v & 0xff);
}

void put32(Bytes &b, u32 v)
{
	put16(b, v >> 16);
	put16(b, v & 0xffff);
}

const u8 dst_addr[ETH_ALEN] = { 0x02, 0x11, 0x11, 0x11, 0x11, 0x11 };
const u8 src_addr[ETH_ALEN] = { 0x02, 0x22, 0x22, 0x22, 0x22, 0x22 };

// The two addresses and a type.
Bytes ether(u16 type)
{
	Bytes b(dst_addr, dst_addr + ETH_ALEN);
	b.insert(b.end(), src_addr, src_addr + ETH_ALEN);
	put16(b, type);
	return b;
}

Bytes B(std::initializer_list<u8> bytes) { return Bytes(bytes); }

Bytes operator+(Bytes a, const Bytes &b)
{
	a.insert(a.end(), b.begin(), b.end());
	return a;
}

const Bytes payload = { 0x45, 0x00, 0x00, 0x1c, 'p', 'a', 'y', 'l', 'o', 'a', 'd', '!' };

// A linear packet holding b, with data at its first byte and the link
// header there, placed as a receiving driver places it: the network header
// of an Ethernet frame on a 4-byte boundary.
struct sk_buff *frame(const Bytes &b)
{
	init_once();
	struct sk_buff *skb = alloc_skb(64 + 2 + b.size(), GFP_KERNEL);
	EXPECT_NE(skb, nullptr);
	skb_reserve(skb, 64 + 2);
	memcpy(skb_put(skb, b.size()), b.data(), b.size());
	skb_reset_mac_header(skb);
	return skb;
}

// A complete checksum over the bytes from data, as a receiver would hold.
void set_complete(struct sk_buff *skb)
{
	skb->ip_summed = CHECKSUM_COMPLETE;
	skb->csum = csum_partial(skb->data, skb->len, 0);
}

::testing::AssertionResult checksum_true(const struct sk_buff *skb)
{
	Bytes b = contents(skb);
	__sum16 want = csum_fold(csum_partial(b.data(), b.size(), 0));
	if (csum_fold(skb->csum) == want)
		return ::testing::AssertionSuccess();
	return ::testing::AssertionFailure() << "csum folds to " << csum_fold(skb->csum) << ", bytes to " << want;
}

// An out-of-band tag and two in-band tags: popping clears the out-of-band
// tag and moves the outer in-band one out of band; pushing puts the
// present tag back into the data.
TEST(SkbEdit, VlanPopAndPush)
{
	Bytes inner = B({ 0x81, 0x00, 0x00, 0x07 }) + B({ 0x08, 0x00 }) + payload;
	struct sk_buff *skb = frame(ether(ETH_P_8021Q) + B({ 0x00, 0x05 }) + inner);

	skb_set_network_header(skb, ETH_HLEN);
	skb_reset_mac_len(skb);
	skb->protocol = htons(ETH_P_8021Q);
	set_complete(skb);
	__vlan_hwaccel_put_tag(skb, htons(ETH_P_8021AD), 9);

	ASSERT_EQ(skb_vlan_pop(skb), 0);
	EXPECT_TRUE(skb_vlan_tag_present(skb));
	EXPECT_EQ(skb->vlan_proto, htons(ETH_P_8021Q));
	EXPECT_EQ(skb_vlan_tag_get(skb), 5);
	EXPECT_EQ(skb->protocol, htons(ETH_P_8021Q));
	Bytes popped = Bytes(dst_addr, dst_addr + ETH_ALEN) + Bytes(src_addr, src_addr + ETH_ALEN) + inner;
	EXPECT_EQ(contents(skb), popped);
	EXPECT_EQ(skb->mac_len, (u16)ETH_HLEN);
	EXPECT_TRUE(checksum_true(skb));

	// The present tag goes back in front of the remaining one.
	ASSERT_EQ(skb_vlan_push(skb, htons(ETH_P_8021AD), 3), 0);
	EXPECT_EQ(contents(skb), ether(ETH_P_8021Q) + B({ 0x00, 0x05 }) + inner);
	EXPECT_EQ(skb->vlan_proto, htons(ETH_P_8021AD));
	EXPECT_EQ(skb_vlan_tag_get(skb), 3);
	EXPECT_EQ(skb->protocol, htons(ETH_P_8021Q));
	EXPECT_TRUE(checksum_true(skb));

	// Both in-band tags out: the last pop leaves no VLAN type behind.
	ASSERT_EQ(skb_vlan_pop(skb), 0);
	ASSERT_EQ(skb_vlan_pop(skb), 0);
	EXPECT_EQ(skb->protocol, htons(ETH_P_IP));
	EXPECT_EQ(contents(skb), ether(ETH_P_IP) + payload);
	EXPECT_TRUE(skb_vlan_tag_present(skb));
	EXPECT_EQ(skb_vlan_tag_get(skb), 7);
	EXPECT_TRUE(checksum_true(skb));
	ASSERT_EQ(skb_vlan_pop(skb), 0);
	EXPECT_FALSE(skb_vlan_tag_present(skb));
	EXPECT_EQ(skb_vlan_pop(skb), 0);
	kfree_skb(skb);

	// Not at the link header: refused, nothing changed.
	skb = frame(ether(ETH_P_8021Q) + B({ 0x00, 0x05 }) + B({ 0x08, 0x00 }) + payload);
	skb->protocol = htons(ETH_P_8021Q);
	__skb_pull(skb, 2);
	u16 tci;
	EXPECT_EQ(__skb_vlan_pop(skb, &tci), -EINVAL);
	EXPECT_EQ(skb->len, ETH_HLEN + 4 + payload.size() - 2);
	kfree_skb(skb);
}

// Untagging with data at the tag: the type behind it decides the protocol
// (values below 0x0600 are lengths), and the link header closes over the
// tag.
TEST(SkbEdit, VlanUntagSetsTheEncapsulatedProtocol)
{
	struct Case {
		u16 type;
		u16 first;
		u16 protocol;
	};
	static const Case cases[] = {
		{ 0x05DC, 0xFFFF, ETH_P_802_3 },
		{ 0x05DC, 0x4242, ETH_P_802_2 },
		{ ETH_P_IP, 0x4500, ETH_P_IP },
	};

	for (const Case &c : cases) {
		Bytes after;
		put16(after, c.first);
		after = after + payload;
		Bytes type;
		put16(type, c.type);
		struct sk_buff *skb = frame(ether(ETH_P_8021Q) + B({ 0x01, 0x23 }) + type + after);

		skb->protocol = htons(ETH_P_8021Q);
		skb_pull(skb, ETH_HLEN);
		skb = skb_vlan_untag(skb);
		ASSERT_NE(skb, nullptr);
		EXPECT_TRUE(skb_vlan_tag_present(skb));
		EXPECT_EQ(skb->vlan_proto, htons(ETH_P_8021Q));
		EXPECT_EQ(skb_vlan_tag_get(skb), 0x0123);
		EXPECT_EQ(skb->protocol, htons(c.protocol)) << std::hex << c.type << " " << c.first;
		EXPECT_EQ(contents(skb), after);
		EXPECT_EQ(skb->mac_len, (u16)ETH_HLEN);
		EXPECT_EQ(skb_network_offset(skb), 0);
		Bytes link(skb_mac_header(skb), skb_mac_header(skb) + ETH_HLEN);
		EXPECT_EQ(link, ether(c.type));
		kfree_skb(skb);
	}
}

u32 lse(u32 label, bool bottom, u8 ttl) { return label << 12 | (bottom ? 1 << 8 : 0) | ttl; }

// A label pushed and popped again leaves the frame as it was; in between
// the link header carries the MPLS type and the time to live counts down.
// A complete checksum stays true throughout.
TEST(SkbEdit, MplsPushTtlAndPop)
{
	Bytes original = ether(ETH_P_IP) + payload;
	struct sk_buff *skb = frame(original);

	skb_set_network_header(skb, ETH_HLEN);
	skb_reset_mac_len(skb);
	skb->protocol = htons(ETH_P_IP);
	set_complete(skb);

	// Not MPLS yet: nothing to pop or decrement.
	EXPECT_EQ(skb_mpls_pop(skb, htons(ETH_P_IP), ETH_HLEN, true), 0);
	EXPECT_EQ(contents(skb), original);
	EXPECT_EQ(skb_mpls_dec_ttl(skb), -EINVAL);
	EXPECT_EQ(skb_mpls_push(skb, htonl(lse(16, true, 64)), htons(ETH_P_IP), ETH_HLEN, true), -EINVAL);

	ASSERT_EQ(skb_mpls_push(skb, htonl(lse(16, true, 64)), htons(ETH_P_MPLS_UC), ETH_HLEN, true), 0);
	Bytes label;
	put32(label, lse(16, true, 64));
	EXPECT_EQ(contents(skb), ether(ETH_P_MPLS_UC) + label + payload);
	EXPECT_EQ(skb->protocol, htons(ETH_P_MPLS_UC));
	EXPECT_EQ(skb->inner_protocol, htons(ETH_P_IP));
	EXPECT_EQ(skb_network_offset(skb), ETH_HLEN);
	EXPECT_TRUE(checksum_true(skb));

	ASSERT_EQ(skb_mpls_dec_ttl(skb), 0);
	label.clear();
	put32(label, lse(16, true, 63));
	EXPECT_EQ(contents(skb), ether(ETH_P_MPLS_UC) + label + payload);
	EXPECT_TRUE(checksum_true(skb));

	ASSERT_EQ(skb_mpls_pop(skb, htons(ETH_P_IP), ETH_HLEN, true), 0);
	EXPECT_EQ(contents(skb), original);
	EXPECT_EQ(skb->protocol, htons(ETH_P_IP));
	EXPECT_EQ(skb->inner_protocol, 0);
	EXPECT_TRUE(checksum_true(skb));

	// A time to live of 1 cannot go on: the entry stays.
	ASSERT_EQ(skb_mpls_push(skb, htonl(lse(16, true, 1)), htons(ETH_P_MPLS_UC), ETH_HLEN, true), 0);
	label.clear();
	put32(label, lse(16, true, 1));
	EXPECT_EQ(skb_mpls_dec_ttl(skb), -EINVAL);
	EXPECT_EQ(contents(skb), ether(ETH_P_MPLS_UC) + label + payload);

	// A new entry in place, and a second label on top of the first.
	ASSERT_EQ(skb_mpls_update_lse(skb, htonl(lse(17, true, 9))), 0);
	Bytes outer;
	put32(outer, lse(40, false, 8));
	label.clear();
	put32(label, lse(17, true, 9));
	EXPECT_TRUE(checksum_true(skb));
	ASSERT_EQ(skb_mpls_push(skb, htonl(lse(40, false, 8)), htons(ETH_P_MPLS_UC), ETH_HLEN, true), 0);
	EXPECT_EQ(contents(skb), ether(ETH_P_MPLS_UC) + outer + label + payload);
	// The inner protocol is the first one's.
	EXPECT_EQ(skb->inner_protocol, htons(ETH_P_IP));
	ASSERT_EQ(skb_mpls_pop(skb, htons(ETH_P_MPLS_UC), ETH_HLEN, true), 0);
	EXPECT_EQ(skb->inner_protocol, htons(ETH_P_IP));
	EXPECT_EQ(contents(skb), ether(ETH_P_MPLS_UC) + label + payload);
	EXPECT_TRUE(checksum_true(skb));

	// A tunnel's packet takes no label.
	skb->encapsulation = 1;
	EXPECT_EQ(skb_mpls_push(skb, htonl(lse(1, true, 1)), htons(ETH_P_MPLS_UC), ETH_HLEN, true), -EINVAL);
	kfree_skb(skb);
}

// An Ethernet header goes on only where the network header starts and no
// out-of-band tag waits, and comes off only when a whole one is there.
TEST(SkbEdit, EthPushAndPop)
{
	struct sk_buff *skb = frame(payload);

	skb_reset_network_header(skb);
	skb->protocol = htons(ETH_P_IP);
	set_complete(skb);
	EXPECT_EQ(skb_eth_pop(skb), -EPROTO);

	ASSERT_EQ(skb_eth_push(skb, dst_addr, src_addr), 0);
	EXPECT_EQ(contents(skb), ether(ETH_P_IP) + payload);
	EXPECT_EQ(skb->mac_len, (u16)ETH_HLEN);
	EXPECT_EQ(skb_mac_header(skb), skb->data);
	EXPECT_TRUE(checksum_true(skb));
	// The network header is no longer at data.
	EXPECT_EQ(skb_eth_push(skb, dst_addr, src_addr), -EPROTO);

	ASSERT_EQ(skb_eth_pop(skb), 0);
	EXPECT_EQ(contents(skb), payload);
	EXPECT_EQ(skb->mac_len, 0);
	EXPECT_TRUE(checksum_true(skb));

	__vlan_hwaccel_put_tag(skb, htons(ETH_P_8021Q), 1);
	EXPECT_EQ(skb_eth_push(skb, dst_addr, src_addr), -EPROTO);
	EXPECT_EQ(contents(skb), payload);
	kfree_skb(skb);
}

Bytes random_bytes(std::mt19937 &rng, size_t n)
{
	Bytes b(n);
	for (auto &c : b)
		c = (u8)rng();
	return b;
}

struct sk_buff *linear(const Bytes &b)
{
	init_once();
	struct sk_buff *skb = alloc_skb(b.size(), GFP_KERNEL);
	EXPECT_NE(skb, nullptr);
	if (!b.empty())
		memcpy(skb_put(skb, b.size()), b.data(), b.size());
	return skb;
}

void add_frag(struct sk_buff *skb, const Bytes &b, unsigned int off)
{
	struct page *page = alloc_page(GFP_KERNEL);
	ASSERT_NE(page, nullptr);
	memcpy((u8 *)page_address(page) + off, b.data(), b.size());
	skb_add_rx_frag_netmem(skb, skb_shinfo(skb)->nr_frags, page_to_netmem(page), off, b.size(), PAGE_SIZE);
}

void add_member(struct sk_buff *skb, struct sk_buff *member)
{
	struct sk_buff **link = &skb_shinfo(skb)->frag_list;

	while (*link)
		link = &(*link)->next;
	*link = member;
	skb->len += member->len;
	skb->data_len += member->len;
	skb->truesize += member->truesize;
}

// Linear bytes, up to three fragments and up to two frag-list members
// (each linear, some with a fragment); model gets the same bytes.
struct sk_buff *random_packet(std::mt19937 &rng, Bytes &model)
{
	model = random_bytes(rng, rng() % 200);
	struct sk_buff *skb = linear(model);
	for (int i = rng() % 4; i > 0; i--) {
		Bytes f = random_bytes(rng, 1 + rng() % 1500);
		add_frag(skb, f, rng() % (PAGE_SIZE - f.size()));
		model = model + f;
	}
	for (int i = rng() % 3; i > 0; i--) {
		Bytes m = random_bytes(rng, 1 + rng() % 300);
		struct sk_buff *member = linear(m);
		if (rng() % 2) {
			Bytes f = random_bytes(rng, 1 + rng() % 700);
			add_frag(member, f, 0);
			m = m + f;
		}
		add_member(skb, member);
		model = model + m;
	}
	return skb;
}

// The blocks of a sequential read cover exactly the bytes of the range;
// copying through the reader gives the same bytes, and fails past the end.
TEST(SkbEdit, SequentialReadMatchesTheModel)
{
	std::mt19937 rng(89);

	for (int round = 0; round < 300; round++) {
		Bytes model;
		struct sk_buff *skb = random_packet(rng, model);
		unsigned int from = model.empty() ? 0 : rng() % model.size();
		unsigned int to = from + (model.size() == from ? 0 : rng() % (model.size() - from + 1));
		struct skb_seq_state st;
		const u8 *data;
		unsigned int consumed = 0, n;
		Bytes seen;

		skb_prepare_seq_read(skb, from, to, &st);
		while ((n = skb_seq_read(consumed, &data, &st)) != 0) {
			ASSERT_LE(from + consumed + n, model.size());
			seen.insert(seen.end(), data, data + n);
			consumed += n;
		}
		// Blocks may run past the range's end, never past the packet's.
		ASSERT_GE(seen.size(), to - from);
		seen.resize(to - from);
		EXPECT_EQ(seen, Bytes(model.begin() + from, model.begin() + to)) << "round " << round;

		if (model.size() > 1) {
			unsigned int off = rng() % model.size();
			unsigned int len = 1 + rng() % (model.size() - off);
			Bytes copy(len);

			skb_prepare_seq_read(skb, 0, model.size(), &st);
			ASSERT_EQ(skb_copy_seq_read(&st, off, copy.data(), len), 0);
			EXPECT_EQ(copy, Bytes(model.begin() + off, model.begin() + off + len));
			skb_abort_seq_read(&st);
			skb_prepare_seq_read(skb, 0, model.size(), &st);
			Bytes past(model.size() - off + 1);
			EXPECT_EQ(skb_copy_seq_read(&st, off, past.data(), past.size()), -EINVAL);
			skb_abort_seq_read(&st);
		}
		kfree_skb(skb);
	}
}

// A search algorithm that sees every block: it gathers the bytes the
// reader hands out, beyond the range's end too, and looks for the pattern.
struct gather_priv {
	unsigned int len;
	u8 pattern[16];
};

struct ts_config *gather_init(const void *pattern, unsigned int len, gfp_t gfp, int flags)
{
	struct ts_config *conf = alloc_ts_config(sizeof(gather_priv), gfp);
	if (IS_ERR(conf))
		return conf;
	auto *p = (gather_priv *)ts_config_priv(conf);
	p->len = len;
	memcpy(p->pattern, pattern, len);
	return conf;
}

unsigned int gather_find(struct ts_config *conf, struct ts_state *state)
{
	auto *p = (gather_priv *)ts_config_priv(conf);
	unsigned int start = state->offset, consumed = start, n;
	const u8 *data;
	Bytes seen;

	while ((n = conf->get_next_block(consumed, &data, conf, state)) != 0) {
		seen.insert(seen.end(), data, data + n);
		consumed += n;
	}
	for (size_t i = 0; i + p->len <= seen.size(); i++) {
		if (!memcmp(seen.data() + i, p->pattern, p->len)) {
			state->offset = start + i + p->len;
			return start + i;
		}
	}
	return UINT_MAX_NOT_FOUND;
}

void *gather_pattern(struct ts_config *conf) { return ((gather_priv *)ts_config_priv(conf))->pattern; }
unsigned int gather_pattern_len(struct ts_config *conf) { return ((gather_priv *)ts_config_priv(conf))->len; }

// A pattern across the linear area, a fragment and a member is found at
// its offset from the range's start; one that begins inside the range and
// ends past it is no match.
TEST(SkbEdit, FindTextAcrossBlocks)
{
	static struct ts_ops gather = { "skbedit_gather", gather_init, gather_find, nullptr, gather_pattern,
					gather_pattern_len, nullptr, {} };
	static bool registered;
	if (!registered) {
		ASSERT_EQ(textsearch_register(&gather), 0);
		registered = true;
	}

	Bytes head(40, 'a'), frag(30, 'b'), member(30, 'c');
	memcpy(head.data() + 38, "XY", 2);
	memcpy(frag.data(), "Z", 1);
	struct sk_buff *skb = linear(head);
	add_frag(skb, frag, 100);
	add_member(skb, linear(member));

	struct ts_config *conf = textsearch_prepare("skbedit_gather", "XYZ", 3, GFP_KERNEL, 0);
	ASSERT_FALSE(IS_ERR(conf));
	EXPECT_EQ(skb_find_text(skb, 0, 100, conf), 38u);
	EXPECT_EQ(skb_find_text(skb, 10, 100, conf), 28u);
	EXPECT_EQ(skb_find_text(skb, 10, 41, conf), 28u);
	// The match ends at 41: a range ending at 40 does not hold it.
	EXPECT_EQ(skb_find_text(skb, 10, 40, conf), UINT_MAX_NOT_FOUND);
	EXPECT_EQ(skb_find_text(skb, 39, 100, conf), UINT_MAX_NOT_FOUND);
	textsearch_destroy(conf);

	conf = textsearch_prepare("skbedit_gather", "bccc", 4, GFP_KERNEL, 0);
	ASSERT_FALSE(IS_ERR(conf));
	EXPECT_EQ(skb_find_text(skb, 0, 100, conf), 69u);
	textsearch_destroy(conf);
	kfree_skb(skb);
}

// A packet whose frag list nests members depth levels deep.
struct sk_buff *nested(int depth, Bytes &model)
{
	Bytes own(10, (u8)('a' + depth % 26));
	struct sk_buff *skb = linear(own);
	Bytes below;

	if (depth > 0)
		add_member(skb, nested(depth - 1, below));
	model = own + below;
	return skb;
}

// One entry per part in packet order, the last one marked; members nested
// 24 levels deep are refused.
TEST(SkbEdit, ScatterListsAndTheirDepth)
{
	std::mt19937 rng(24);

	for (int round = 0; round < 100; round++) {
		Bytes model;
		struct sk_buff *skb = random_packet(rng, model);
		struct scatterlist sg[32];

		if (model.empty()) {
			kfree_skb(skb);
			continue;
		}
		unsigned int off = rng() % model.size();
		unsigned int len = 1 + rng() % (model.size() - off);
		sg_init_table(sg, 32);
		int n = skb_to_sgvec(skb, sg, off, len);
		ASSERT_GT(n, 0);
		Bytes seen;
		for (int i = 0; i < n; i++) {
			const u8 *at = (const u8 *)sg_virt(&sg[i]);
			seen.insert(seen.end(), at, at + sg[i].length);
			EXPECT_EQ(sg_is_last(&sg[i]), i == n - 1);
		}
		EXPECT_EQ(seen, Bytes(model.begin() + off, model.begin() + off + len)) << "round " << round;
		kfree_skb(skb);
	}

	for (int depth : { 23, 24 }) {
		Bytes model;
		struct sk_buff *skb = nested(depth, model);
		struct scatterlist sg[32];

		sg_init_table(sg, 32);
		int n = skb_to_sgvec_nomark(skb, sg, 0, model.size());
		if (depth == 23)
			EXPECT_EQ(n, 24);
		else
			EXPECT_EQ(n, -EMSGSIZE);
		kfree_skb(skb);
	}
}

// The clone holds exactly the range, wherever it starts.
TEST(SkbEdit, ExtractHoldsTheRange)
{
	std::mt19937 rng(7);

	for (int round = 0; round < 200; round++) {
		Bytes model;
		struct sk_buff *skb = random_packet(rng, model);

		if (model.size() < 2) {
			kfree_skb(skb);
			continue;
		}
		int off = rng() % (model.size() - 1);
		int len = 1 + rng() % (model.size() - off - 1);
		struct sk_buff *part = pskb_extract(skb, off, len, GFP_KERNEL);
		ASSERT_NE(part, nullptr);
		EXPECT_EQ(contents(part), Bytes(model.begin() + off, model.begin() + off + len)) << "round " << round;
		// The original is untouched.
		EXPECT_EQ(contents(skb), model);
		kfree_skb(part);
		kfree_skb(skb);
	}
}

} // namespace

} // namespace skbuff_edit_test
