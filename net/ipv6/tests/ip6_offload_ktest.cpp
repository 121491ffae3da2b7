// In-kernel tests of IPv6 segmentation and receive merging of UDP: a
// segmentation-offload datagram cut into datagrams (lengths, checksums),
// the old fragmentation offload cut into IPv6 fragments (one
// identification, offsets, more-fragments, the next header after the
// fragment header, the datagram's checksum), and datagrams of one flow
// merged through a device's polling context while another flow label
// keeps a packet apart.
#include <korvu/bottom_half.h>
#include <korvu/gfp.h>
#include <korvu/gro.h>
#include <korvu/ipv6.h>
#include <korvu/ktest.h>
#include <korvu/netdevice.h>
#include <korvu/numa.h>
#include <korvu/skbuff.h>
#include <korvu/string.h>
#include <korvu/udp.h>
#include <arch/checksum.h>
#include <uapi/korvu/if_ether.h>
#include <uapi/korvu/in.h>
#include <uapi/korvu/udp.h>

namespace ip6_offload_ktest {

namespace {

constexpr struct in6_addr SADDR = {{{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}}};
constexpr struct in6_addr DADDR = {{{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}}};
constexpr unsigned int HLEN = ETH_HLEN + sizeof(struct ipv6hdr) + sizeof(struct udphdr);

inline u8 payload_byte(u32 i) { return (u8)(i * 7 + 3); }

/* An Ethernet frame with one UDP datagram over IPv6, its checksum
 * complete; data at the Ethernet header. */
struct sk_buff *build(struct net_device *dev, unsigned int payload, u32 flowlabel = 0, bool zero_csum = false)
{
	const unsigned int l4len = sizeof(struct udphdr) + payload;
	struct sk_buff *skb =
		__alloc_skb(ETH_HLEN + sizeof(struct ipv6hdr) + l4len + 64, GFP_KERNEL, 0, NUMA_NO_NODE);
	if (!skb)
		return nullptr;
	skb_reserve(skb, 32);
	auto *eth = (struct ethhdr *)skb_put(skb, ETH_HLEN);
	memset(eth->h_dest, 0x22, ETH_ALEN);
	memset(eth->h_source, 0x11, ETH_ALEN);
	eth->h_proto = htons(ETH_P_IPV6);
	skb_reset_mac_header(skb);

	skb_set_network_header(skb, ETH_HLEN);
	auto *ip6h = (struct ipv6hdr *)skb_put(skb, sizeof(struct ipv6hdr));
	const __be32 first = htonl(6u << 28 | (flowlabel & 0xFFFFF));
	memcpy(ip6h, &first, 4);
	ip6h->payload_len = htons((u16)l4len);
	ip6h->nexthdr = IPPROTO_UDP;
	ip6h->hop_limit = 64;
	ip6h->saddr = SADDR;
	ip6h->daddr = DADDR;

	auto *uh = (struct udphdr *)skb_put(skb, l4len);
	skb_set_transport_header(skb, ETH_HLEN + sizeof(struct ipv6hdr));
	uh->source = htons(1000);
	uh->dest = htons(2000);
	uh->len = htons((u16)l4len);
	uh->check = 0;
	for (unsigned int i = 0; i < payload; i++)
		((u8 *)(uh + 1))[i] = payload_byte(i);
	if (!zero_csum) {
		uh->check = csum_ipv6_magic(&SADDR, &DADDR, l4len, IPPROTO_UDP, csum_partial(uh, (int)l4len, 0));
		if (!uh->check)
			uh->check = CSUM_MANGLED_0;
	}
	skb->protocol = htons(ETH_P_IPV6);
	skb->dev = dev;
	return skb;
}

/* As UDP hands an aggregate down: a partial checksum from the pseudo
 * header. */
struct sk_buff *gso_packet(struct net_device *dev, unsigned int payload, unsigned int mss, unsigned int type)
{
	struct sk_buff *skb = build(dev, payload);
	if (!skb)
		return nullptr;
	struct udphdr *uh = udp_hdr(skb);
	skb->ip_summed = CHECKSUM_PARTIAL;
	skb->csum_start = (u16)(skb_transport_header(skb) - skb->head);
	skb->csum_offset = offsetof(struct udphdr, check);
	uh->check = (__sum16)~csum_ipv6_magic(&SADDR, &DADDR, sizeof(*uh) + payload, IPPROTO_UDP, 0);
	skb_shinfo(skb)->gso_size = (unsigned short)mss;
	skb_shinfo(skb)->gso_type = type;
	skb_shinfo(skb)->gso_segs = (unsigned short)DIV_ROUND_UP(payload, mss);
	return skb;
}

void finish_partial(struct sk_buff *seg)
{
	if (seg->ip_summed != CHECKSUM_PARTIAL)
		return;
	const int off = skb_checksum_start_offset(seg);
	__sum16 *field = (__sum16 *)(skb_checksum_start(seg) + seg->csum_offset);
	*field = csum_fold(skb_checksum(seg, off, seg->len - off, 0));
}

bool udp_csum_ok(struct sk_buff *seg)
{
	const int off = skb_transport_offset(seg);
	const unsigned int len = seg->len - off;
	return csum_ipv6_magic(&SADDR, &DADDR, len, IPPROTO_UDP, skb_checksum(seg, off, (int)len, 0)) == 0;
}

bool payload_continues(struct sk_buff *seg, unsigned int hlen, unsigned int from)
{
	u8 b;
	for (unsigned int i = 0; i + hlen < seg->len; i++)
		if (skb_copy_bits(seg, (int)(hlen + i), &b, 1) || b != payload_byte(from + i))
			return false;
	return true;
}

unsigned int count_segs(struct sk_buff *segs)
{
	unsigned int n = 0;
	for (; segs; segs = segs->next)
		n++;
	return n;
}

struct net_device *test_dev()
{
	static struct net_device *dev;
	if (!dev) {
		dev = alloc_netdev_dummy(0);
		if (dev)
			dev->hard_header_len = ETH_HLEN;
	}
	return dev;
}

} // namespace

/* 2,500 bytes by 1,000, with and without the device's checksum and
 * scatter-gather: datagrams of 1,000, 1,000 and 500 bytes, each with its
 * own lengths and a right checksum; a device that segments UDP takes it
 * whole. */
KTEST(ip6_gso, udp_segments)
{
	struct net_device *dev = test_dev();
	KTEST_ASSERT(t, dev != nullptr);

	const netdev_features_t feature_sets[] = {0, NETIF_F_SG | NETIF_F_HW_CSUM};
	for (netdev_features_t features : feature_sets) {
		struct sk_buff *skb = gso_packet(dev, 2500, 1000, SKB_GSO_UDP_L4);
		KTEST_ASSERT(t, skb != nullptr);
		struct sk_buff *segs = __skb_gso_segment(skb, features, true);
		KTEST_ASSERT(t, !IS_ERR_OR_NULL(segs));
		KTEST_EXPECT_EQ(t, count_segs(segs), 3u);
		unsigned int i = 0;
		for (struct sk_buff *seg = segs; seg; seg = seg->next, i++) {
			const unsigned int want = i < 2 ? 1000 : 500;
			KTEST_EXPECT_EQ(t, seg->len, HLEN + want);
			KTEST_EXPECT_EQ(t, ntohs(ipv6_hdr(seg)->payload_len), 8 + want);
			KTEST_EXPECT_EQ(t, ntohs(udp_hdr(seg)->len), 8 + want);
			KTEST_EXPECT(t, payload_continues(seg, HLEN, 1000 * i));
			finish_partial(seg);
			KTEST_EXPECT(t, udp_csum_ok(seg));
		}
		kfree_skb_list(segs);
		consume_skb(skb);
	}

	struct sk_buff *skb = gso_packet(dev, 3000, 1000, SKB_GSO_UDP_L4);
	KTEST_ASSERT(t, skb != nullptr);
	KTEST_EXPECT(t, __skb_gso_segment(skb, NETIF_F_SG | NETIF_F_HW_CSUM | __NETIF_F(GSO_UDP_L4), true) == nullptr);
	KTEST_EXPECT_EQ(t, skb_shinfo(skb)->gso_segs, 3);
	kfree_skb(skb);
}

/* The old fragmentation offload, 3,000 bytes by 1,000: the datagram
 * (header included) in IPv6 fragments of 1,000 bytes, all with one
 * identification and UDP after the fragment header, offsets advancing
 * by each fragment's payload less the fragment header, more-fragments
 * on all but the last, and the reassembled datagram's checksum right. */
KTEST(ip6_gso, udp_fragments)
{
	struct net_device *dev = test_dev();
	KTEST_ASSERT(t, dev != nullptr);

	struct sk_buff *skb = gso_packet(dev, 3000, 1000, SKB_GSO_UDP);
	KTEST_ASSERT(t, skb != nullptr);
	struct sk_buff *segs = __skb_gso_segment(skb, 0, true);
	KTEST_ASSERT(t, !IS_ERR_OR_NULL(segs));
	KTEST_EXPECT_EQ(t, count_segs(segs), 4u);

	const unsigned int sizes[] = {1000, 1000, 1000, 8};
	const unsigned int fhoff = ETH_HLEN + sizeof(struct ipv6hdr);
	unsigned int i = 0, offset = 0;
	__be32 ident = 0;
	__wsum sum = 0;
	for (struct sk_buff *seg = segs; seg && i < 4; seg = seg->next, i++) {
		const struct ipv6hdr *ip6h = (const struct ipv6hdr *)(seg->data + ETH_HLEN);
		const auto *fh = (const struct frag_hdr *)(seg->data + fhoff);
		const unsigned int frag = ntohs(fh->frag_off);

		KTEST_EXPECT_EQ(t, ip6h->nexthdr, NEXTHDR_FRAGMENT);
		KTEST_EXPECT_EQ(t, fh->nexthdr, IPPROTO_UDP);
		KTEST_EXPECT_EQ(t, seg->len, fhoff + sizeof(*fh) + sizes[i]);
		KTEST_EXPECT_EQ(t, ntohs(ip6h->payload_len), sizeof(*fh) + sizes[i]);
		KTEST_EXPECT_EQ(t, frag & IP6_OFFSET, offset);
		KTEST_EXPECT_EQ(t, (frag & IP6_MF) != 0, i < 3);
		if (i == 0)
			ident = fh->identification;
		KTEST_EXPECT_EQ(t, fh->identification, ident);
		sum = csum_block_add(sum, skb_checksum(seg, fhoff + sizeof(*fh), (int)sizes[i], 0), (int)offset);
		offset += sizes[i];
	}
	KTEST_EXPECT_EQ(t, csum_ipv6_magic(&SADDR, &DADDR, 3008, IPPROTO_UDP, sum), 0);
	kfree_skb_list(segs);
	consume_skb(skb);
}

namespace {

int poll_nothing(struct napi_struct *napi, int budget) { return 0; }

/* A polling context on a device with receive offload; merged packets
 * wait on rx_list, where the test reads and then drops them. */
struct gro_fixture {
	struct net_device *dev;
	struct napi_struct napi;
	int saved_batch;

	bool init()
	{
		dev = alloc_netdev_dummy(0);
		if (!dev)
			return false;
		dev->features |= NETIF_F_GRO | __NETIF_F(GRO_UDP_FWD);
		dev->hard_header_len = ETH_HLEN;
		memset(&napi, 0, sizeof(napi));
		netif_napi_add_weight(dev, &napi, poll_nothing, 64);
		saved_batch = READ_ONCE(net_hotdata.gro_normal_batch);
		WRITE_ONCE(net_hotdata.gro_normal_batch, 1 << 20);
		return true;
	}
	gro_result_t rx(unsigned int payload, u32 flowlabel, bool zero_csum = false)
	{
		struct sk_buff *skb = build(dev, payload, flowlabel, zero_csum);
		if (!skb)
			return GRO_CONSUMED;
		skb_pull(skb, ETH_HLEN);
		skb->hash = 0x42;
		return napi_gro_receive(&napi, skb);
	}
	int held_count() { return napi.gro_hash[0x42 & (GRO_HASH_BUCKETS - 1)].count; }
	int done()
	{
		int n = 0;
		struct sk_buff *skb;
		list_for_each_entry(skb, &napi.rx_list, list)
			n++;
		return n;
	}
	void finish()
	{
		napi_gro_flush(&napi, false);
		struct sk_buff *skb, *next;
		list_for_each_entry_safe(skb, next, &napi.rx_list, list) {
			list_del(&skb->list);
			skb->next = nullptr;
			kfree_skb(skb);
		}
		napi.rx_count = 0;
		WRITE_ONCE(net_hotdata.gro_normal_batch, saved_batch);
	}
	void fini()
	{
		netif_napi_del(&napi);
		free_netdev(dev);
	}
};

} // namespace

/* Datagrams of one flow merge until a short one ends the aggregate;
 * another flow label is another flow; a datagram without a checksum
 * passes unmerged, since its pieces could not be checked again. The
 * aggregate completes as one UDP segmentation packet whose lengths
 * cover it. */
KTEST(ip6_gro, udp_merge)
{
	static struct gro_fixture f;
	KTEST_ASSERT(t, f.init());

	static const struct {
		unsigned int payload;
		u32 label;
		bool zero_csum;
		gro_result_t want;
		int held, done;
	} steps[] = {
		{1000, 1, false, GRO_HELD, 1, 0},
		{1000, 1, false, GRO_MERGED, 1, 0},
		{1000, 2, false, GRO_HELD, 2, 0},
		{500, 1, false, GRO_MERGED, 1, 1},
		{1000, 3, true, GRO_NORMAL, 1, 2},
	};
	local_bh_disable();
	for (const auto &s : steps) {
		KTEST_EXPECT_EQ(t, f.rx(s.payload, s.label, s.zero_csum), s.want);
		KTEST_EXPECT_EQ(t, f.held_count(), s.held);
		KTEST_EXPECT_EQ(t, f.done(), s.done);
	}
	struct sk_buff *skb = list_first_entry(&f.napi.rx_list, struct sk_buff, list);
	KTEST_EXPECT_EQ(t, skb->len, sizeof(struct ipv6hdr) + 8 + 2500u);
	KTEST_EXPECT_EQ(t, ntohs(((const struct ipv6hdr *)skb->data)->payload_len), 8 + 2500);
	KTEST_EXPECT_EQ(t, ntohs(udp_hdr(skb)->len), 8 + 2500);
	KTEST_EXPECT_EQ(t, skb_shinfo(skb)->gso_segs, 3);
	KTEST_EXPECT_EQ(t, skb_shinfo(skb)->gso_size, 1000);
	KTEST_EXPECT(t, skb_shinfo(skb)->gso_type & SKB_GSO_UDP_L4);
	finish_partial(skb);
	KTEST_EXPECT(t, udp_csum_ok(skb));
	f.finish();
	local_bh_enable();
	f.fini();
}

} // namespace ip6_offload_ktest
