// In-kernel tests of IPv4 segmentation and receive merging: TCP and UDP
// segmentation-offload packets cut in software (sequence numbers,
// identifications, lengths, flags, checksums; refusals), the old UDP
// fragmentation offload, and the merge and flush rules of TCP and UDP
// flows through a device's polling context.
#include <korvu/bottom_half.h>
#include <korvu/gfp.h>
#include <korvu/gro.h>
#include <korvu/inet.h>
#include <korvu/ip.h>
#include <korvu/ktest.h>
#include <korvu/netdevice.h>
#include <korvu/numa.h>
#include <korvu/skbuff.h>
#include <korvu/string.h>
#include <korvu/tcp.h>
#include <korvu/udp.h>
#include <uapi/korvu/if_ether.h>
#include <uapi/korvu/in.h>
#include <uapi/korvu/udp.h>

namespace ip_offload_ktest {

namespace {

constexpr __be32 SADDR = 0x0100000a; /* 10.0.0.1 */
constexpr __be32 DADDR = 0x0200000a; /* 10.0.0.2 */
constexpr unsigned int TS_OPT_LEN = 12;

/* One packet of a flow, as a sender or a peer would build it. */
struct pkt {
	u8 proto = IPPROTO_TCP;
	u16 sport = 1000, dport = 2000;
	u32 seq = 5000, ack = 9000;
	u16 id = 100;
	u8 ttl = 64, tos = 0;
	bool df = true, mf = false;
	u8 ihl = 5;
	u8 flags = TCPHDR_ACK;
	u16 window = 500;
	u32 tsval = 77;
	bool ts = true;
	unsigned int payload = 100;
	bool bad_csum = false;
	bool zero_udp_csum = false;
	u8 encap = 0;		/* IP-in-IP headers around the packet */
	u16 outer_id = 300;
};

constexpr __be32 OUTER_SADDR = 0x010200c0, OUTER_DADDR = 0x020200c0; /* 192.0.2.1, .2 */

inline u8 payload_byte(u32 i) { return (u8)(i * 7 + 3); }

unsigned int l4_hlen(const pkt &p)
{
	return p.proto == IPPROTO_TCP ? sizeof(struct tcphdr) + (p.ts ? TS_OPT_LEN : 0) : sizeof(struct udphdr);
}

/* An Ethernet frame with the packet, headers set, checksums complete;
 * data at the Ethernet header. */
struct sk_buff *build(const pkt &p, struct net_device *dev)
{
	const unsigned int iplen = p.ihl * 4, l4len = l4_hlen(p) + p.payload;
	struct sk_buff *skb = __alloc_skb(ETH_HLEN + 20 * p.encap + iplen + l4len + 64, GFP_KERNEL, 0, NUMA_NO_NODE);
	if (!skb)
		return nullptr;
	skb_reserve(skb, 32);
	auto *eth = (struct ethhdr *)skb_put(skb, ETH_HLEN);
	memset(eth->h_dest, 0x22, ETH_ALEN);
	memset(eth->h_source, 0x11, ETH_ALEN);
	eth->h_proto = htons(ETH_P_IP);
	skb_reset_mac_header(skb);

	skb_set_network_header(skb, ETH_HLEN);
	for (unsigned int k = 0; k < p.encap; k++) {
		auto *oh = (struct iphdr *)skb_put(skb, 20);
		memset(oh, 0, 20);
		oh->version = 4;
		oh->ihl = 5;
		oh->tot_len = htons((u16)(20 * (p.encap - k) + iplen + l4len));
		oh->id = htons((u16)(p.outer_id + k));
		oh->frag_off = htons(IP_DF);
		oh->ttl = 64;
		oh->protocol = IPPROTO_IPIP;
		oh->saddr = OUTER_SADDR;
		oh->daddr = OUTER_DADDR;
		ip_send_check(oh);
	}
	auto *iph = (struct iphdr *)skb_put(skb, iplen);
	memset(iph, 0, iplen);
	iph->version = 4;
	iph->ihl = p.ihl;
	iph->tos = p.tos;
	iph->tot_len = htons((u16)(iplen + l4len));
	iph->id = htons(p.id);
	iph->frag_off = htons((u16)((p.df ? IP_DF : 0) | (p.mf ? IP_MF : 0)));
	iph->ttl = p.ttl;
	iph->protocol = p.proto;
	iph->saddr = SADDR;
	iph->daddr = DADDR;
	if (p.ihl > 5)
		((u8 *)iph)[20] = 1; /* no-operation options */
	ip_send_check(iph);

	u8 *l4 = (u8 *)skb_put(skb, l4len);
	memset(l4, 0, l4_hlen(p));
	skb_set_transport_header(skb, ETH_HLEN + 20 * p.encap + iplen);
	for (unsigned int i = 0; i < p.payload; i++)
		l4[l4_hlen(p) + i] = payload_byte(i);
	if (p.proto == IPPROTO_TCP) {
		auto *th = (struct tcphdr *)l4;
		th->source = htons(p.sport);
		th->dest = htons(p.dport);
		th->seq = htonl(p.seq);
		th->ack_seq = htonl(p.ack);
		th->doff = (u16)(l4_hlen(p) / 4);
		((u8 *)th)[13] = p.flags;
		th->window = htons(p.window);
		if (p.ts) {
			u8 *o = l4 + sizeof(*th);
			o[0] = o[1] = 1;
			o[2] = 8;
			o[3] = 10;
			*(__be32 *)(o + 4) = htonl(p.tsval);
			*(__be32 *)(o + 8) = htonl(1);
		}
		th->check = csum_tcpudp_magic(SADDR, DADDR, l4len, IPPROTO_TCP, csum_partial(l4, (int)l4len, 0));
		if (p.bad_csum)
			th->check ^= 0x0101;
	} else {
		auto *uh = (struct udphdr *)l4;
		uh->source = htons(p.sport);
		uh->dest = htons(p.dport);
		uh->len = htons((u16)l4len);
		if (!p.zero_udp_csum) {
			uh->check = csum_tcpudp_magic(SADDR, DADDR, l4len, IPPROTO_UDP, csum_partial(l4, (int)l4len, 0));
			if (!uh->check)
				uh->check = CSUM_MANGLED_0;
		}
	}
	skb->protocol = htons(ETH_P_IP);
	skb->dev = dev;
	return skb;
}

/* What a device finishing a partial checksum writes. */
void finish_partial(struct sk_buff *seg)
{
	if (seg->ip_summed != CHECKSUM_PARTIAL)
		return;
	const int off = skb_checksum_start_offset(seg);
	__sum16 *field = (__sum16 *)(skb_checksum_start(seg) + seg->csum_offset);
	*field = csum_fold(skb_checksum(seg, off, seg->len - off, 0));
}

bool l4_csum_ok(struct sk_buff *seg, u8 proto)
{
	const int off = skb_transport_offset(seg);
	const unsigned int len = seg->len - off;

	return csum_tcpudp_magic(SADDR, DADDR, len, proto, skb_checksum(seg, off, (int)len, 0)) == 0;
}

/* The payload bytes of a segment continue the original's at `from`. */
bool payload_continues(struct sk_buff *seg, unsigned int hlen, unsigned int from)
{
	u8 b;

	for (unsigned int i = 0; i + hlen < seg->len; i++) {
		if (skb_copy_bits(seg, (int)(hlen + i), &b, 1) || b != payload_byte(from + i))
			return false;
	}
	return true;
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

/* A segmentation-offload TCP packet of `payload` bytes cut by mss. */
struct sk_buff *tcp_gso_packet(struct net_device *dev, unsigned int payload, unsigned int mss, u8 flags,
			       unsigned int extra_type = 0, bool df = true)
{
	pkt p;
	p.payload = payload;
	p.flags = flags;
	p.df = df;
	struct sk_buff *skb = build(p, dev);
	if (!skb)
		return nullptr;
	struct tcphdr *th = tcp_hdr(skb);
	/* As TCP hands it down: a partial checksum from the pseudo header. */
	skb->ip_summed = CHECKSUM_PARTIAL;
	skb->csum_start = (u16)(skb_transport_header(skb) - skb->head);
	skb->csum_offset = offsetof(struct tcphdr, check);
	th->check = (__sum16)~csum_tcpudp_magic(SADDR, DADDR, l4_hlen(p) + payload, IPPROTO_TCP, 0);
	skb_shinfo(skb)->gso_size = (unsigned short)mss;
	skb_shinfo(skb)->gso_type = SKB_GSO_TCPV4 | extra_type;
	skb_shinfo(skb)->gso_segs = (unsigned short)DIV_ROUND_UP(payload, mss);
	return skb;
}

struct sk_buff *udp_gso_packet(struct net_device *dev, unsigned int payload, unsigned int mss, unsigned int type)
{
	pkt p;
	p.proto = IPPROTO_UDP;
	p.payload = payload;
	p.df = false;
	struct sk_buff *skb = build(p, dev);
	if (!skb)
		return nullptr;
	struct udphdr *uh = udp_hdr(skb);
	skb->ip_summed = CHECKSUM_PARTIAL;
	skb->csum_start = (u16)(skb_transport_header(skb) - skb->head);
	skb->csum_offset = offsetof(struct udphdr, check);
	uh->check = (__sum16)~csum_tcpudp_magic(SADDR, DADDR, sizeof(*uh) + payload, IPPROTO_UDP, 0);
	skb_shinfo(skb)->gso_size = (unsigned short)mss;
	skb_shinfo(skb)->gso_type = type;
	skb_shinfo(skb)->gso_segs = (unsigned short)DIV_ROUND_UP(payload, mss);
	return skb;
}

unsigned int count_segs(struct sk_buff *segs)
{
	unsigned int n = 0;

	for (; segs; segs = segs->next)
		n++;
	return n;
}

} // namespace

/* 2,500 bytes by 1,000 with FIN, PSH and CWR, with and without the
 * device's checksum and scatter-gather: three segments of 1,000, 1,000
 * and 500 bytes, sequence numbers 1,000 apart, identifications counting
 * up (or all equal for a fixed-id packet), FIN and PSH on the last only,
 * CWR on the first only, and both checksums right. */
KTEST(ip_gso, tcp_segments)
{
	struct net_device *dev = test_dev();
	KTEST_ASSERT(t, dev != nullptr);

	const struct {
		netdev_features_t features;
		bool fixedid;
	} cases[] = {
		{0, false},
		{NETIF_F_SG | NETIF_F_HW_CSUM, false},
		{NETIF_F_HW_CSUM, true},
	};
	const u8 flags = TCPHDR_ACK | TCPHDR_FIN | TCPHDR_PSH | TCPHDR_CWR;
	const unsigned int hlen = ETH_HLEN + 20 + sizeof(struct tcphdr) + TS_OPT_LEN;

	for (const auto &c : cases) {
		struct sk_buff *skb =
			tcp_gso_packet(dev, 2500, 1000, flags, c.fixedid ? SKB_GSO_TCP_FIXEDID : 0);
		KTEST_ASSERT(t, skb != nullptr);
		struct sk_buff *segs = __skb_gso_segment(skb, c.features, true);
		KTEST_ASSERT(t, !IS_ERR_OR_NULL(segs));
		KTEST_EXPECT_EQ(t, count_segs(segs), 3u);

		unsigned int i = 0;
		for (struct sk_buff *seg = segs; seg; seg = seg->next, i++) {
			const unsigned int want = i < 2 ? 1000 : 500;
			const struct iphdr *iph = ip_hdr(seg);
			const struct tcphdr *th = tcp_hdr(seg);

			KTEST_EXPECT_EQ(t, seg->len, hlen + want);
			KTEST_EXPECT_EQ(t, ntohs(iph->tot_len), seg->len - ETH_HLEN);
			KTEST_EXPECT_EQ(t, ntohs(iph->id), c.fixedid ? 100u : 100u + i);
			KTEST_EXPECT_EQ(t, ip_fast_csum(iph, iph->ihl), 0);
			KTEST_EXPECT_EQ(t, ntohl(th->seq), 5000u + 1000 * i);
			KTEST_EXPECT_EQ(t, (bool)th->fin, i == 2);
			KTEST_EXPECT_EQ(t, (bool)th->psh, i == 2);
			KTEST_EXPECT_EQ(t, (bool)th->cwr, i == 0);
			KTEST_EXPECT(t, th->ack);
			KTEST_EXPECT(t, payload_continues(seg, hlen, 1000 * i));
			KTEST_EXPECT_EQ(t, seg->ip_summed == CHECKSUM_PARTIAL, (c.features & NETIF_F_HW_CSUM) != 0);
			finish_partial(seg);
			KTEST_EXPECT(t, l4_csum_ok(seg, IPPROTO_TCP));
		}
		kfree_skb_list(segs);
		consume_skb(skb);
	}
}

/* A transmit time-stamp request goes with the segment holding the
 * stamped byte (TCP) or with the first datagram (UDP), key and all. */
KTEST(ip_gso, timestamp_request_follows)
{
	struct net_device *dev = test_dev();
	KTEST_ASSERT(t, dev != nullptr);

	const struct {
		bool tcp;
		u32 key;
		unsigned int stamped; /* the segment that carries the request */
	} cases[] = {
		{true, 5000, 0}, {true, 5000 + 1500, 1}, {true, 5000 + 2499, 2}, {false, 7, 0},
	};
	for (const auto &c : cases) {
		struct sk_buff *skb = c.tcp ? tcp_gso_packet(dev, 2500, 1000, TCPHDR_ACK)
					    : udp_gso_packet(dev, 2500, 1000, SKB_GSO_UDP_L4);
		KTEST_ASSERT(t, skb != nullptr);
		skb_shinfo(skb)->tx_flags = SKBTX_SW_TSTAMP;
		skb_shinfo(skb)->tskey = c.key;
		struct sk_buff *segs = __skb_gso_segment(skb, 0, true);
		KTEST_ASSERT(t, !IS_ERR_OR_NULL(segs));
		unsigned int i = 0;
		for (struct sk_buff *seg = segs; seg; seg = seg->next, i++) {
			const bool stamped = skb_shinfo(seg)->tx_flags & SKBTX_SW_TSTAMP;

			KTEST_EXPECT_EQ(t, stamped, i == c.stamped);
			if (stamped)
				KTEST_EXPECT_EQ(t, skb_shinfo(seg)->tskey, c.key);
		}
		kfree_skb_list(segs);
		consume_skb(skb);
	}
}

/* What segmentation refuses, and what it leaves to a device that can
 * segment itself. */
KTEST(ip_gso, tcp_refusals)
{
	struct net_device *dev = test_dev();
	KTEST_ASSERT(t, dev != nullptr);

	/* Not more than one segment: nothing to cut. */
	struct sk_buff *skb = tcp_gso_packet(dev, 1000, 1000, TCPHDR_ACK);
	KTEST_ASSERT(t, skb != nullptr);
	KTEST_EXPECT_EQ(t, PTR_ERR(__skb_gso_segment(skb, 0, true)), (long)-EINVAL);
	kfree_skb(skb);

	/* A fixed identification on packets that may be fragmented. */
	skb = tcp_gso_packet(dev, 3000, 1000, TCPHDR_ACK, SKB_GSO_TCP_FIXEDID, false);
	KTEST_ASSERT(t, skb != nullptr);
	KTEST_EXPECT_EQ(t, PTR_ERR(__skb_gso_segment(skb, 0, true)), (long)-EPROTONOSUPPORT);
	kfree_skb(skb);

	/* An IPv4 header shorter than 20 bytes. */
	skb = tcp_gso_packet(dev, 3000, 1000, TCPHDR_ACK);
	KTEST_ASSERT(t, skb != nullptr);
	ip_hdr(skb)->ihl = 4;
	KTEST_EXPECT_EQ(t, PTR_ERR(__skb_gso_segment(skb, 0, true)), (long)-EINVAL);
	kfree_skb(skb);

	/* A device doing TSO gets the packet whole, its count corrected. */
	skb = tcp_gso_packet(dev, 3001, 1000, TCPHDR_ACK);
	KTEST_ASSERT(t, skb != nullptr);
	skb_shinfo(skb)->gso_segs = 1;
	KTEST_EXPECT(t, __skb_gso_segment(skb, NETIF_F_SG | NETIF_F_HW_CSUM | NETIF_F_TSO, true) == nullptr);
	KTEST_EXPECT_EQ(t, skb_shinfo(skb)->gso_segs, 4);
	KTEST_EXPECT_EQ(t, skb_network_offset(skb), ETH_HLEN);
	kfree_skb(skb);
}

/* UDP by segment size: 3,000 bytes by 1,400 give datagrams of 1,400,
 * 1,400 and 200 bytes with their own lengths and checksums and counting
 * identifications; exactly one segment is refused. */
KTEST(ip_gso, udp_segments)
{
	struct net_device *dev = test_dev();
	KTEST_ASSERT(t, dev != nullptr);
	const unsigned int hlen = ETH_HLEN + 20 + sizeof(struct udphdr);

	const netdev_features_t feature_sets[] = {0, NETIF_F_SG | NETIF_F_HW_CSUM};
	for (netdev_features_t features : feature_sets) {
		struct sk_buff *skb = udp_gso_packet(dev, 3000, 1400, SKB_GSO_UDP_L4);
		KTEST_ASSERT(t, skb != nullptr);
		struct sk_buff *segs = __skb_gso_segment(skb, features, true);
		KTEST_ASSERT(t, !IS_ERR_OR_NULL(segs));
		KTEST_EXPECT_EQ(t, count_segs(segs), 3u);
		unsigned int i = 0;
		for (struct sk_buff *seg = segs; seg; seg = seg->next, i++) {
			const unsigned int want = i < 2 ? 1400 : 200;
			const struct iphdr *iph = ip_hdr(seg);

			KTEST_EXPECT_EQ(t, seg->len, hlen + want);
			KTEST_EXPECT_EQ(t, ntohs(udp_hdr(seg)->len), 8 + want);
			KTEST_EXPECT_EQ(t, ntohs(iph->tot_len), seg->len - ETH_HLEN);
			KTEST_EXPECT_EQ(t, ntohs(iph->id), 100u + i);
			KTEST_EXPECT_EQ(t, ip_fast_csum(iph, iph->ihl), 0);
			KTEST_EXPECT(t, payload_continues(seg, hlen, 1400 * i));
			finish_partial(seg);
			KTEST_EXPECT(t, l4_csum_ok(seg, IPPROTO_UDP));
		}
		kfree_skb_list(segs);
		consume_skb(skb);
	}

	struct sk_buff *skb = udp_gso_packet(dev, 1400, 1400, SKB_GSO_UDP_L4);
	KTEST_ASSERT(t, skb != nullptr);
	KTEST_EXPECT_EQ(t, PTR_ERR(__skb_gso_segment(skb, 0, true)), (long)-EINVAL);
	kfree_skb(skb);

	/* A device with UDP segmentation takes it whole. */
	skb = udp_gso_packet(dev, 3000, 1400, SKB_GSO_UDP_L4);
	KTEST_ASSERT(t, skb != nullptr);
	KTEST_EXPECT(t, __skb_gso_segment(skb, NETIF_F_SG | NETIF_F_HW_CSUM | __NETIF_F(GSO_UDP_L4), true) == nullptr);
	KTEST_EXPECT_EQ(t, skb_shinfo(skb)->gso_segs, 3);
	kfree_skb(skb);
}

/* The old fragmentation offload: one checksum over the whole datagram,
 * then IPv4 fragments whose offsets count 8-byte units and whose MF bit
 * is clear on the last only. */
KTEST(ip_gso, udp_fragments)
{
	struct net_device *dev = test_dev();
	KTEST_ASSERT(t, dev != nullptr);

	/* 8 + 3,000 bytes of datagram in pieces of 1,480. */
	struct sk_buff *skb = udp_gso_packet(dev, 3000, 1480, SKB_GSO_UDP);
	KTEST_ASSERT(t, skb != nullptr);
	struct sk_buff *segs = __skb_gso_segment(skb, 0, true);
	KTEST_ASSERT(t, !IS_ERR_OR_NULL(segs));
	KTEST_EXPECT_EQ(t, count_segs(segs), 3u);

	const unsigned int sizes[] = {1480, 1480, 48};
	unsigned int i = 0, offset = 0;
	__wsum sum = 0;
	for (struct sk_buff *seg = segs; seg; seg = seg->next, i++) {
		const struct iphdr *iph = ip_hdr(seg);
		const unsigned int frag = ntohs(iph->frag_off);

		KTEST_EXPECT_EQ(t, seg->len - ETH_HLEN - 20, sizes[i]);
		KTEST_EXPECT_EQ(t, (frag & IP_OFFSET) * 8, offset);
		KTEST_EXPECT_EQ(t, (frag & IP_MF) != 0, i < 2);
		KTEST_EXPECT_EQ(t, ntohs(iph->tot_len), seg->len - ETH_HLEN);
		KTEST_EXPECT_EQ(t, ip_fast_csum(iph, iph->ihl), 0);
		sum = csum_block_add(sum, skb_checksum(seg, ETH_HLEN + 20, (int)sizes[i], 0), (int)offset);
		offset += sizes[i];
	}
	/* Reassembled, the datagram's checksum is right. */
	KTEST_EXPECT_EQ(t, csum_tcpudp_magic(SADDR, DADDR, 3008, IPPROTO_UDP, sum), 0);
	kfree_skb_list(segs);
	consume_skb(skb);
}

namespace {

int poll_nothing(struct napi_struct *napi, int budget) { return 0; }

/* A polling context on a device with receive offload; merged packets
 * wait on rx_list, where the tests read and then drop them. */
struct gro_fixture {
	struct net_device *dev;
	struct napi_struct napi;
	int saved_batch;

	bool init(netdev_features_t extra = 0)
	{
		dev = alloc_netdev_dummy(0);
		if (!dev)
			return false;
		dev->features |= NETIF_F_GRO | extra;
		dev->hard_header_len = ETH_HLEN;
		memset(&napi, 0, sizeof(napi));
		netif_napi_add_weight(dev, &napi, poll_nothing, 64);
		/* Nothing is handed on to the stack during a test: the
		 * batch never fills. */
		saved_batch = READ_ONCE(net_hotdata.gro_normal_batch);
		WRITE_ONCE(net_hotdata.gro_normal_batch, 1 << 20);
		return true;
	}

	gro_result_t rx(const pkt &p)
	{
		struct sk_buff *skb = build(p, dev);
		if (!skb)
			return GRO_CONSUMED; /* not what any case expects */
		skb_pull(skb, ETH_HLEN);
		skb->hash = 0x42;
		return napi_gro_receive(&napi, skb);
	}

	struct list_head *held() { return &napi.gro_hash[0x42 & (GRO_HASH_BUCKETS - 1)].list; }
	int held_count() { return napi.gro_hash[0x42 & (GRO_HASH_BUCKETS - 1)].count; }
	struct sk_buff *first_held() { return list_first_entry(held(), struct sk_buff, list); }

	/* The packets completed so far, oldest first, taken off the
	 * receive batch. */
	void drop_done()
	{
		struct sk_buff *skb, *next;

		list_for_each_entry_safe(skb, next, &napi.rx_list, list) {
			list_del(&skb->list);
			skb->next = nullptr;
			kfree_skb(skb);
		}
		napi.rx_count = 0;
	}

	int done()
	{
		int n = 0;
		struct sk_buff *skb;

		list_for_each_entry(skb, &napi.rx_list, list)
			n++;
		return n;
	}

	/* Called with bottom halves disabled. */
	void finish()
	{
		napi_gro_flush(&napi, false);
		drop_done();
		WRITE_ONCE(net_hotdata.gro_normal_batch, saved_batch);
	}

	void fini()
	{
		netif_napi_del(&napi);
		free_netdev(dev);
	}
};

} // namespace

/* A held segment and the next one of a table: whether the second
 * merges, and what stays held. */
KTEST(ip_gro, tcp_merge_rules)
{
	struct change {
		const char *what;
		void (*edit)(pkt &);
		gro_result_t want;
		int held_after;  /* packets held in the bucket afterwards */
		int done_after;  /* packets completed and waiting */
	} cases[] = {
		{"next segment", [](pkt &) {}, GRO_MERGED, 1, 0},
		{"fixed id with DF", [](pkt &p) { p.id = 100; }, GRO_MERGED, 1, 0},
		{"PSH merges and delivers", [](pkt &p) { p.flags |= TCPHDR_PSH; }, GRO_MERGED, 0, 1},
		{"short segment ends the train", [](pkt &p) { p.payload = 40; }, GRO_MERGED, 0, 1},
		{"window differs", [](pkt &p) { p.window = 501; }, GRO_HELD, 1, 1},
		{"timestamp differs", [](pkt &p) { p.tsval = 78; }, GRO_HELD, 1, 1},
		{"out of order", [](pkt &p) { p.seq += 100; }, GRO_HELD, 1, 1},
		{"acknowledgment differs", [](pkt &p) { p.ack += 1; }, GRO_HELD, 1, 1},
		{"TTL differs", [](pkt &p) { p.ttl = 63; }, GRO_HELD, 1, 1},
		{"TOS differs", [](pkt &p) { p.tos = 0x10; }, GRO_HELD, 1, 1},
		{"DF differs", [](pkt &p) { p.df = false; }, GRO_HELD, 1, 1},
		{"id jumps", [](pkt &p) { p.id = 105; }, GRO_HELD, 1, 1},
		{"larger than the MSS", [](pkt &p) { p.payload = 200; }, GRO_HELD, 1, 1},
		{"CWR", [](pkt &p) { p.flags |= TCPHDR_CWR; }, GRO_HELD, 1, 1},
		{"pure ACK", [](pkt &p) { p.payload = 0; }, GRO_NORMAL, 0, 2},
		{"RST", [](pkt &p) { p.flags |= TCPHDR_RST; }, GRO_NORMAL, 0, 2},
		{"other ports: another flow", [](pkt &p) { p.sport = 1001; }, GRO_HELD, 2, 0},
		{"IP options", [](pkt &p) { p.ihl = 6; }, GRO_NORMAL, 1, 1},
		{"fragment", [](pkt &p) { p.mf = true; p.df = false; }, GRO_NORMAL, 1, 1},
		{"bad checksum", [](pkt &p) { p.bad_csum = true; }, GRO_NORMAL, 1, 1},
	};

	for (const auto &c : cases) {
		static struct gro_fixture f;
		KTEST_ASSERT(t, f.init());
		pkt a, b;
		b.seq = a.seq + a.payload;
		b.id = (u16)(a.id + 1);
		c.edit(b);

		local_bh_disable();
		KTEST_EXPECT_EQ(t, f.rx(a), GRO_HELD);
		gro_result_t got = f.rx(b);
		if (got != c.want || f.held_count() != c.held_after || f.done() != c.done_after)
			pr_info("ip_gro: case \"%s\": result %d held %d done %d\n", c.what, got, f.held_count(),
				f.done());
		KTEST_EXPECT_EQ(t, got, c.want);
		KTEST_EXPECT_EQ(t, f.held_count(), c.held_after);
		KTEST_EXPECT_EQ(t, f.done(), c.done_after);
		f.finish();
		local_bh_enable();
		f.fini();
	}
}

/* Three segments merged and completed: one TCP segmentation packet of
 * three with the IPv4 length and checksum of the whole, the TCP checksum
 * set up for the device; a fixed-id flow says so. */
KTEST(ip_gro, tcp_complete)
{
	const bool fixed_ids[] = {false, true};
	for (bool fixed : fixed_ids) {
		static struct gro_fixture f;
		KTEST_ASSERT(t, f.init());
		local_bh_disable();
		for (u32 i = 0; i < 3; i++) {
			pkt p;
			p.seq += 100 * i;
			p.id = (u16)(fixed ? 100 : 100 + i);
			KTEST_EXPECT_EQ(t, f.rx(p), i ? GRO_MERGED : GRO_HELD);
		}
		KTEST_ASSERT_EQ(t, f.held_count(), 1);
		KTEST_EXPECT_EQ(t, NAPI_GRO_CB(f.first_held())->count, 3);
		napi_gro_flush(&f.napi, false);
		KTEST_ASSERT_EQ(t, f.done(), 1);

		struct sk_buff *skb = list_first_entry(&f.napi.rx_list, struct sk_buff, list);
		const struct iphdr *iph = (const struct iphdr *)skb->data;
		const unsigned int thlen = sizeof(struct tcphdr) + TS_OPT_LEN;
		KTEST_EXPECT_EQ(t, skb->len, 20 + thlen + 300);
		KTEST_EXPECT_EQ(t, ntohs(iph->tot_len), skb->len);
		KTEST_EXPECT_EQ(t, ip_fast_csum(iph, 5), 0);
		KTEST_EXPECT_EQ(t, skb_shinfo(skb)->gso_segs, 3);
		KTEST_EXPECT_EQ(t, skb_shinfo(skb)->gso_size, 100);
		KTEST_EXPECT(t, skb_shinfo(skb)->gso_type & SKB_GSO_TCPV4);
		KTEST_EXPECT_EQ(t, (skb_shinfo(skb)->gso_type & SKB_GSO_TCP_FIXEDID) != 0, fixed);
		KTEST_EXPECT_EQ(t, skb->ip_summed, CHECKSUM_PARTIAL);
		/* Finished as the device would, the checksum covers all 300 bytes. */
		finish_partial(skb);
		KTEST_EXPECT(t, l4_csum_ok(skb, IPPROTO_TCP));
		f.finish();
		local_bh_enable();
		f.fini();
	}
}

/* UDP flows merge on a device that merges forwarded datagrams: 1,000,
 * 1,000 and 500 bytes make one packet and a following 1,000 starts the
 * next; datagrams without a checksum are never merged; the 64th datagram
 * completes a packet at once. */
KTEST(ip_gro, udp_merge_rules)
{
	static struct gro_fixture f;
	KTEST_ASSERT(t, f.init(__NETIF_F(GRO_UDP_FWD)));

	struct step {
		unsigned int payload;
		bool zero_csum;
		gro_result_t want;
		int held, done;
	} steps[] = {
		{1000, false, GRO_HELD, 1, 0},
		{1000, false, GRO_MERGED, 1, 0},
		{500, false, GRO_MERGED, 0, 1},
		{1000, false, GRO_HELD, 1, 1},
		{1000, true, GRO_NORMAL, 1, 2},
	};
	pkt p;
	p.proto = IPPROTO_UDP;
	p.df = false;
	local_bh_disable();
	for (const auto &s : steps) {
		p.payload = s.payload;
		p.zero_udp_csum = s.zero_csum;
		KTEST_EXPECT_EQ(t, f.rx(p), s.want);
		KTEST_EXPECT_EQ(t, f.held_count(), s.held);
		KTEST_EXPECT_EQ(t, f.done(), s.done);
		p.id++;
	}
	/* The first completed: three datagrams as one UDP segmentation packet. */
	struct sk_buff *skb = list_first_entry(&f.napi.rx_list, struct sk_buff, list);
	KTEST_EXPECT_EQ(t, skb->len, 20 + 8 + 2500u);
	KTEST_EXPECT_EQ(t, ntohs(((const struct iphdr *)skb->data)->tot_len), skb->len);
	KTEST_EXPECT_EQ(t, ntohs(udp_hdr(skb)->len), 8 + 2500);
	KTEST_EXPECT_EQ(t, skb_shinfo(skb)->gso_segs, 3);
	KTEST_EXPECT_EQ(t, skb_shinfo(skb)->gso_size, 1000);
	KTEST_EXPECT(t, skb_shinfo(skb)->gso_type & SKB_GSO_UDP_L4);
	finish_partial(skb);
	KTEST_EXPECT(t, l4_csum_ok(skb, IPPROTO_UDP));
	napi_gro_flush(&f.napi, false);
	f.drop_done();

	/* 64 small datagrams: the 64th completes the packet, the 65th is
	 * held anew. */
	p.payload = 10;
	p.zero_udp_csum = false;
	for (int i = 1; i <= 65; i++) {
		gro_result_t got = f.rx(p);
		p.id++;
		KTEST_EXPECT_EQ(t, got, i == 1 || i == 65 ? GRO_HELD : GRO_MERGED);
	}
	KTEST_EXPECT_EQ(t, f.done(), 1);
	skb = list_first_entry(&f.napi.rx_list, struct sk_buff, list);
	KTEST_EXPECT_EQ(t, skb_shinfo(skb)->gso_segs, 64);
	KTEST_EXPECT_EQ(t, f.held_count(), 1);
	f.finish();
	local_bh_enable();
	f.fini();
}

/* A forwarded flow merged as a chain of the received packets, whose
 * head a translation then rewrote (new source address and port): cut
 * for transmit, the chain gives back its packets, every one with the
 * head's addresses and ports and both checksums right. */
KTEST(ip_gro, fraglist_split_after_translation)
{
	const u8 protos[] = {IPPROTO_TCP, IPPROTO_UDP};
	constexpr __be32 NEW_SADDR = 0x0900000a; /* 10.0.0.9 */
	const __be16 new_sport = htons(4444);

	for (u8 proto : protos) {
		static struct gro_fixture f;
		KTEST_ASSERT(t, f.init(__NETIF_F(GRO_FRAGLIST)));
		pkt p;
		p.proto = proto;
		p.df = proto == IPPROTO_TCP;
		local_bh_disable();
		for (u32 i = 0; i < 3; i++) {
			KTEST_EXPECT_EQ(t, f.rx(p), i ? GRO_MERGED : GRO_HELD);
			p.seq += p.payload;
			p.id++;
		}
		KTEST_ASSERT_EQ(t, f.held_count(), 1);
		napi_gro_flush(&f.napi, false);
		KTEST_ASSERT_EQ(t, f.done(), 1);
		struct sk_buff *skb = list_first_entry(&f.napi.rx_list, struct sk_buff, list);
		list_del(&skb->list);
		skb->next = nullptr;
		const unsigned int want_type = SKB_GSO_FRAGLIST | (proto == IPPROTO_TCP ? SKB_GSO_TCPV4 : SKB_GSO_UDP_L4);
		KTEST_EXPECT_EQ(t, skb_shinfo(skb)->gso_type & want_type, want_type);
		KTEST_EXPECT_EQ(t, skb_shinfo(skb)->gso_segs, 3);
		KTEST_EXPECT(t, skb_has_frag_list(skb));

		/* The translation touches the head only, fixing its sums. */
		struct iphdr *iph = ip_hdr(skb);
		__sum16 *check = proto == IPPROTO_TCP ? &tcp_hdr(skb)->check : &udp_hdr(skb)->check;
		__be16 *sport = proto == IPPROTO_TCP ? &tcp_hdr(skb)->source : &udp_hdr(skb)->source;
		inet_proto_csum_replace4(check, skb, iph->saddr, NEW_SADDR, true);
		inet_proto_csum_replace4(check, skb, (__be32)*sport, (__be32)new_sport, false);
		csum_replace4(&iph->check, iph->saddr, NEW_SADDR);
		iph->saddr = NEW_SADDR;
		*sport = new_sport;

		/* Out through a device without list or segmentation support. */
		skb_push(skb, ETH_HLEN);
		struct sk_buff *segs = __skb_gso_segment(skb, NETIF_F_SG, true);
		KTEST_ASSERT(t, !IS_ERR_OR_NULL(segs));
		KTEST_EXPECT_EQ(t, count_segs(segs), 3u);
		u32 i = 0;
		for (struct sk_buff *seg = segs; seg; seg = seg->next, i++) {
			const struct iphdr *sh = ip_hdr(seg);
			const unsigned int l4len = seg->len - skb_transport_offset(seg);

			KTEST_EXPECT_EQ(t, sh->saddr, NEW_SADDR);
			KTEST_EXPECT_EQ(t, ip_fast_csum(sh, sh->ihl), 0);
			KTEST_EXPECT_EQ(t, ntohs(sh->id), 100u + i);
			KTEST_EXPECT_EQ(t, l4len, l4_hlen(p) + p.payload);
			if (proto == IPPROTO_TCP) {
				KTEST_EXPECT_EQ(t, tcp_hdr(seg)->source, new_sport);
				KTEST_EXPECT_EQ(t, ntohl(tcp_hdr(seg)->seq), 5000u + 100 * i);
			} else {
				KTEST_EXPECT_EQ(t, udp_hdr(seg)->source, new_sport);
				KTEST_EXPECT_EQ(t, ntohs(udp_hdr(seg)->len), l4len);
			}
			KTEST_EXPECT_EQ(t, csum_tcpudp_magic(NEW_SADDR, DADDR, l4len, proto,
							     skb_checksum(seg, skb_transport_offset(seg), (int)l4len, 0)),
					0);
		}
		kfree_skb_list(segs);
		consume_skb(skb);
		f.finish();
		local_bh_enable();
		f.fini();
	}
}

/* One IP-in-IP layer merges through: three packets make one TCP
 * segmentation packet marked as IPv4 in IPv4, with both headers' lengths
 * right, which segmentation cuts back into three with both headers
 * fixed. A second IP-in-IP layer is not merged. */
KTEST(ip_gro, ipip)
{
	static struct gro_fixture f;
	KTEST_ASSERT(t, f.init());
	pkt p;
	p.encap = 1;
	local_bh_disable();
	for (u32 i = 0; i < 3; i++) {
		KTEST_EXPECT_EQ(t, f.rx(p), i ? GRO_MERGED : GRO_HELD);
		p.seq += p.payload;
		p.id++;
		p.outer_id++;
	}
	napi_gro_flush(&f.napi, false);
	KTEST_ASSERT_EQ(t, f.done(), 1);
	struct sk_buff *skb = list_first_entry(&f.napi.rx_list, struct sk_buff, list);
	list_del(&skb->list);
	skb->next = nullptr;
	const unsigned int thlen = sizeof(struct tcphdr) + TS_OPT_LEN;
	KTEST_EXPECT_EQ(t, skb->len, 40 + thlen + 300);
	KTEST_EXPECT_EQ(t, skb_shinfo(skb)->gso_type & (SKB_GSO_TCPV4 | SKB_GSO_IPXIP4),
			(unsigned int)(SKB_GSO_TCPV4 | SKB_GSO_IPXIP4));
	KTEST_EXPECT_EQ(t, skb_shinfo(skb)->gso_segs, 3);
	const struct iphdr *outer = (const struct iphdr *)skb->data, *inner = outer + 1;
	KTEST_EXPECT_EQ(t, ntohs(outer->tot_len), skb->len);
	KTEST_EXPECT_EQ(t, ntohs(inner->tot_len), skb->len - 20);
	KTEST_EXPECT_EQ(t, ip_fast_csum(outer, 5), 0);
	KTEST_EXPECT_EQ(t, ip_fast_csum(inner, 5), 0);
	KTEST_EXPECT(t, skb->encapsulation);

	skb_push(skb, ETH_HLEN);
	struct sk_buff *segs = __skb_gso_segment(skb, 0, true);
	KTEST_ASSERT(t, !IS_ERR_OR_NULL(segs));
	KTEST_EXPECT_EQ(t, count_segs(segs), 3u);
	u32 i = 0;
	for (struct sk_buff *seg = segs; seg; seg = seg->next, i++) {
		const struct iphdr *o = (const struct iphdr *)(seg->data + ETH_HLEN), *in = o + 1;
		const struct tcphdr *th = (const struct tcphdr *)(in + 1);
		const unsigned int l4len = seg->len - ETH_HLEN - 40;

		KTEST_EXPECT_EQ(t, ntohs(o->tot_len), seg->len - ETH_HLEN);
		KTEST_EXPECT_EQ(t, ntohs(in->tot_len), seg->len - ETH_HLEN - 20);
		KTEST_EXPECT_EQ(t, ntohs(o->id), 300u + i);
		KTEST_EXPECT_EQ(t, ntohs(in->id), 100u + i);
		KTEST_EXPECT_EQ(t, ip_fast_csum(o, 5), 0);
		KTEST_EXPECT_EQ(t, ip_fast_csum(in, 5), 0);
		KTEST_EXPECT_EQ(t, ntohl(th->seq), 5000u + 100 * i);
		KTEST_EXPECT_EQ(t, l4len, thlen + 100);
		KTEST_EXPECT_EQ(t, csum_tcpudp_magic(SADDR, DADDR, l4len, IPPROTO_TCP,
						     skb_checksum(seg, ETH_HLEN + 40, (int)l4len, 0)),
				0);
	}
	kfree_skb_list(segs);
	consume_skb(skb);

	/* Two layers: every packet passes alone. */
	p.encap = 2;
	for (u32 k = 0; k < 2; k++) {
		KTEST_EXPECT_EQ(t, f.rx(p), GRO_NORMAL);
		p.seq += p.payload;
		p.id++;
	}
	KTEST_EXPECT_EQ(t, f.held_count(), 0);
	f.finish();
	local_bh_enable();
	f.fini();
}

/* Merged past 64 KiB, the IPv4 total length reads 0 and the buffer's
 * length is the packet's. */
KTEST(ip_gro, tcp_above_64k)
{
	static struct gro_fixture f;
	KTEST_ASSERT(t, f.init());
	f.dev->gro_ipv4_max_size = 200000;
	pkt p;
	p.payload = 1400;
	local_bh_disable();
	for (u32 i = 0; i < 50; i++) {
		KTEST_EXPECT_EQ(t, f.rx(p), i ? GRO_MERGED : GRO_HELD);
		p.seq += p.payload;
		p.id++;
	}
	napi_gro_flush(&f.napi, false);
	KTEST_ASSERT_EQ(t, f.done(), 1);
	struct sk_buff *skb = list_first_entry(&f.napi.rx_list, struct sk_buff, list);
	const struct iphdr *iph = (const struct iphdr *)skb->data;
	KTEST_EXPECT_EQ(t, skb->len, 20 + sizeof(struct tcphdr) + TS_OPT_LEN + 70000);
	KTEST_EXPECT_EQ(t, iph->tot_len, 0);
	KTEST_EXPECT_EQ(t, ip_fast_csum(iph, 5), 0);
	KTEST_EXPECT_EQ(t, skb_shinfo(skb)->gso_segs, 50);
	f.finish();
	local_bh_enable();
	f.fini();
}

/* A chained TCP flow is completed when its 64th packet joins. */
KTEST(ip_gro, fraglist_limit)
{
	static struct gro_fixture f;
	KTEST_ASSERT(t, f.init(__NETIF_F(GRO_FRAGLIST)));
	pkt p;
	local_bh_disable();
	for (int i = 1; i <= 65; i++) {
		gro_result_t got = f.rx(p);
		KTEST_EXPECT_EQ(t, got, i == 1 || i == 65 ? GRO_HELD : GRO_MERGED);
		p.seq += p.payload;
		p.id++;
	}
	KTEST_EXPECT_EQ(t, f.done(), 1);
	struct sk_buff *skb = list_first_entry(&f.napi.rx_list, struct sk_buff, list);
	KTEST_EXPECT_EQ(t, skb_shinfo(skb)->gso_segs, 64);
	KTEST_EXPECT(t, skb_shinfo(skb)->gso_type & SKB_GSO_FRAGLIST);
	f.finish();
	local_bh_enable();
	f.fini();
}

/* Without a socket asking for merged datagrams or a forwarding device,
 * UDP datagrams pass one by one. */
KTEST(ip_gro, udp_not_asked)
{
	static struct gro_fixture f;
	KTEST_ASSERT(t, f.init());
	pkt p;
	p.proto = IPPROTO_UDP;
	p.payload = 1000;
	local_bh_disable();
	KTEST_EXPECT_EQ(t, f.rx(p), GRO_NORMAL);
	p.id++;
	KTEST_EXPECT_EQ(t, f.rx(p), GRO_NORMAL);
	KTEST_EXPECT_EQ(t, f.held_count(), 0);
	f.finish();
	local_bh_enable();
	f.fini();
}

} // namespace ip_offload_ktest
