// In-kernel tests of receive offload with a test offload for a local
// Ethernet type: segments of one flow merge into the first held one and
// leave as one packet when flushed; a full bucket completes its oldest;
// packets nobody merges go to the receive core in batches; the merge
// helper refuses what it must.
#include <arch/hardirq.h>
#include <korvu/bottom_half.h>
#include <korvu/gfp.h>
#include <korvu/gro.h>
#include <korvu/ktest.h>
#include <korvu/mm.h>
#include <korvu/netdevice.h>
#include <korvu/skbuff.h>
#include <korvu/numa.h>
#include <korvu/string.h>
#include <uapi/korvu/if_ether.h>

namespace gro_ktest {

namespace {

/* Local experimental Ethernet types: one with the offload, one without. */
constexpr u16 MERGE_TYPE = 0x88b6;
constexpr u16 PLAIN_TYPE = 0x88b7;
/* The test header: a flow number and a flag asking not to merge. */
constexpr unsigned int HDR_LEN = 4;

int completes;

/* Same flow as a held packet when the pre-match agreed and the flow
 * numbers are equal; merged through the generic helper. */
struct sk_buff *test_gro_receive(struct list_head *head, struct sk_buff *skb)
{
	const u8 *h = (const u8 *)skb_gro_header(skb, HDR_LEN, skb_gro_offset(skb));
	struct sk_buff *p;

	if (!h) {
		NAPI_GRO_CB(skb)->flush = 1;
		return nullptr;
	}
	skb_gro_pull(skb, HDR_LEN);
	if (h[1] == 2) {
		/* The protocol takes the packet over. */
		kfree_skb(skb);
		return (struct sk_buff *)ERR_PTR(-EINPROGRESS);
	}
	list_for_each_entry(p, head, list) {
		if (!NAPI_GRO_CB(p)->same_flow)
			continue;
		if (p->data[0] != h[0]) {
			NAPI_GRO_CB(p)->same_flow = 0;
			continue;
		}
		if (h[1] == 1 || skb_gro_receive(p, skb)) {
			/* Not mergeable: the held one leaves now, this one
			 * goes on alone. */
			NAPI_GRO_CB(skb)->flush = 1;
			return p;
		}
		return nullptr;
	}
	return nullptr;
}

int test_gro_complete(struct sk_buff *skb, int nhoff)
{
	completes++;
	return 0;
}

struct packet_offload test_offload = {
	.type = htons(MERGE_TYPE),
	.priority = 10,
	.callbacks = {.gso_segment = nullptr, .gro_receive = test_gro_receive, .gro_complete = test_gro_complete},
	.list = {},
};

/* What the receive core delivered: packets, bytes and segments. */
struct delivered {
	int packets;
	unsigned int bytes;
	int segments;
	int lists; /* list deliveries */
} got;

int count_one(struct sk_buff *skb, struct net_device *dev, struct packet_type *pt, struct net_device *orig)
{
	got.packets++;
	got.bytes += skb->len;
	got.segments += skb_shinfo(skb)->gso_size ? (int)(skb->len - HDR_LEN) / skb_shinfo(skb)->gso_size : 1;
	consume_skb(skb);
	return 0;
}

void count_list(struct list_head *head, struct packet_type *pt, struct net_device *orig)
{
	struct sk_buff *skb, *next;

	got.lists++;
	list_for_each_entry_safe(skb, next, head, list) {
		list_del(&skb->list);
		skb->next = nullptr;
		count_one(skb, skb->dev, pt, orig);
	}
}

struct packet_type merged_handler, plain_handler;

int poll_nothing(struct napi_struct *napi, int budget) { return 0; }

struct fixture {
	struct net_device *dev;
	struct napi_struct napi;

	bool offload;

	/* With the offload, or without it to see what passes unmerged. */
	bool init(bool with_offload = true)
	{
		offload = with_offload;
		if (offload) {
			dev_add_offload(&test_offload);
			merged_handler = {};
			merged_handler.type = htons(MERGE_TYPE);
			merged_handler.func = count_one;
			merged_handler.list_func = count_list;
			dev_add_pack(&merged_handler);
		}
		dev = alloc_netdev_dummy(0);
		if (!dev)
			return false;
		dev->features |= NETIF_F_GRO;
		dev->hard_header_len = ETH_HLEN;
		memset(&napi, 0, sizeof(napi));
		netif_napi_add_weight(dev, &napi, poll_nothing, 64);
		completes = 0;
		memset(&got, 0, sizeof(got));
		return true;
	}

	void fini()
	{
		netif_napi_del(&napi);
		free_netdev(dev);
		if (offload) {
			dev_remove_pack(&merged_handler);
			dev_remove_offload(&test_offload);
		}
	}
};

/* An Ethernet frame with the test header and payload, pulled to the
 * network header as a driver hands it over. */
struct sk_buff *segment(struct net_device *dev, u16 type, u8 flow, u32 hash, unsigned int payload, u8 no_merge)
{
	struct sk_buff *skb = __alloc_skb(ETH_HLEN + HDR_LEN + payload + 64, GFP_KERNEL, 0, NUMA_NO_NODE);
	if (!skb)
		return nullptr;
	skb_reserve(skb, 32);
	auto *eth = (struct ethhdr *)skb_put(skb, ETH_HLEN);
	memset(eth, 0x11, 2 * ETH_ALEN);
	eth->h_proto = htons(type);
	u8 *h = (u8 *)skb_put(skb, HDR_LEN);
	h[0] = flow;
	h[1] = no_merge;
	h[2] = h[3] = 0;
	memset(skb_put(skb, payload), flow, payload);
	skb_reset_mac_header(skb);
	skb_pull(skb, ETH_HLEN);
	skb->protocol = htons(type);
	skb->dev = dev;
	skb->hash = hash;
	return skb;
}

} // namespace

/* Three segments of a flow make one held packet of three segments;
 * another flow in another bucket stays apart; flushing completes both,
 * the merged one through the protocol, and the receive core gets them as
 * one list. */
KTEST(gro, merge_and_flush)
{
	static struct fixture f;
	KTEST_ASSERT(t, f.init());

	gro_result_t want[] = {GRO_HELD, GRO_MERGED, GRO_MERGED, GRO_HELD};
	u8 flows[] = {1, 1, 1, 2};
	u32 hashes[] = {0x10, 0x10, 0x10, 0x11};

	local_bh_disable();
	for (unsigned int i = 0; i < ARRAY_SIZE(want); i++) {
		struct sk_buff *skb = segment(f.dev, MERGE_TYPE, flows[i], hashes[i], 100, false);
		KTEST_ASSERT(t, skb != nullptr);
		KTEST_EXPECT_EQ(t, napi_gro_receive(&f.napi, skb), want[i]);
	}
	KTEST_EXPECT_EQ(t, f.napi.gro_bitmask, 0x3ul);
	KTEST_EXPECT_EQ(t, f.napi.gro_hash[0].count, 1);
	KTEST_EXPECT_EQ(t, f.napi.gro_hash[1].count, 1);
	struct sk_buff *held = list_first_entry(&f.napi.gro_hash[0].list, struct sk_buff, list);
	KTEST_EXPECT_EQ(t, NAPI_GRO_CB(held)->count, 3);
	KTEST_EXPECT_EQ(t, held->len, HDR_LEN + 3 * 100u);
	KTEST_EXPECT_EQ(t, skb_shinfo(held)->gso_size, 100);

	napi_gro_flush(&f.napi, false);
	KTEST_EXPECT_EQ(t, f.napi.gro_bitmask, 0ul);
	KTEST_EXPECT_EQ(t, f.napi.gro_hash[0].count, 0);
	/* Only the merged packet needs its headers finished. */
	KTEST_EXPECT_EQ(t, completes, 1);
	KTEST_EXPECT_EQ(t, f.napi.rx_count, 4);
	KTEST_EXPECT_EQ(t, got.packets, 0);
	gro_normal_list(&f.napi);
	local_bh_enable();

	KTEST_EXPECT_EQ(t, got.packets, 2);
	KTEST_EXPECT_EQ(t, got.lists, 1);
	KTEST_EXPECT_EQ(t, got.bytes, 2 * HDR_LEN + 4 * 100u);
	KTEST_EXPECT_EQ(t, got.segments, 4);
	KTEST_EXPECT_EQ(t, f.napi.rx_count, 0);

	f.fini();
}

/* A segment that asks not to be merged completes the held packet and
 * goes on alone; a merge that would pass the device's size limit is
 * refused the same way. */
KTEST(gro, refused_merges_flush)
{
	static struct fixture f;
	KTEST_ASSERT(t, f.init());

	struct step {
		unsigned int payload;
		bool no_merge;
		gro_result_t want;
	} steps[] = {
		{100, false, GRO_HELD},
		{100, true, GRO_NORMAL},   /* flag: the held one leaves as well */
		{100, false, GRO_HELD},
		{100, false, GRO_MERGED},  /* 104 + 100 stays below 300 */
		{100, false, GRO_NORMAL},  /* 204 + 100 reaches it */
	};
	f.dev->gro_ipv4_max_size = 300;

	local_bh_disable();
	for (const auto &s : steps) {
		struct sk_buff *skb = segment(f.dev, MERGE_TYPE, 7, 0x5, s.payload, s.no_merge);
		KTEST_ASSERT(t, skb != nullptr);
		KTEST_EXPECT_EQ(t, napi_gro_receive(&f.napi, skb), s.want);
	}
	KTEST_EXPECT_EQ(t, f.napi.gro_hash[5].count, 0);
	KTEST_EXPECT_EQ(t, f.napi.gro_bitmask, 0ul);
	KTEST_EXPECT_EQ(t, completes, 1);
	/* Four packets, the merged one of two segments, are waiting. */
	KTEST_EXPECT_EQ(t, f.napi.rx_count, 5);
	gro_normal_list(&f.napi);
	local_bh_enable();
	KTEST_EXPECT_EQ(t, got.packets, 4);
	KTEST_EXPECT_EQ(t, got.bytes, 4 * HDR_LEN + 5 * 100u);

	f.fini();
}

/* Nine flows in one bucket: holding the ninth completes the first held,
 * unmerged, so without the protocol and with gso_size 0; the bucket keeps
 * eight. */
KTEST(gro, full_bucket_completes_oldest)
{
	static struct fixture f;
	KTEST_ASSERT(t, f.init());

	local_bh_disable();
	for (u8 flow = 1; flow <= 9; flow++) {
		/* Equal low bits: one bucket; unequal hashes: no pre-match. */
		struct sk_buff *skb = segment(f.dev, MERGE_TYPE, flow, 0x100 * flow + 3, 50, false);
		KTEST_ASSERT(t, skb != nullptr);
		KTEST_EXPECT_EQ(t, napi_gro_receive(&f.napi, skb), GRO_HELD);
	}
	KTEST_EXPECT_EQ(t, f.napi.gro_hash[3].count, 8);
	KTEST_EXPECT_EQ(t, f.napi.gro_bitmask, 1ul << 3);
	KTEST_EXPECT_EQ(t, f.napi.rx_count, 1);
	struct sk_buff *first = list_first_entry(&f.napi.rx_list, struct sk_buff, list);
	KTEST_EXPECT_EQ(t, first->data[0], 1);
	KTEST_EXPECT_EQ(t, skb_shinfo(first)->gso_size, 0);
	KTEST_EXPECT_EQ(t, completes, 0);
	/* The oldest remaining is the second held. */
	struct sk_buff *oldest = list_last_entry(&f.napi.gro_hash[3].list, struct sk_buff, list);
	KTEST_EXPECT_EQ(t, oldest->data[0], 2);

	napi_gro_flush(&f.napi, false);
	gro_normal_list(&f.napi);
	local_bh_enable();
	KTEST_EXPECT_EQ(t, got.packets, 9);
	KTEST_EXPECT_EQ(t, f.napi.gro_bitmask, 0ul);

	f.fini();
}

/* Packets no offload serves, or that reach a device without receive
 * offload, go to the receive core at once in batches of gro_normal_batch. */
KTEST(gro, unmerged_packets_go_in_batches)
{
	static struct fixture f;
	KTEST_ASSERT(t, f.init(false));
	plain_handler = {};
	plain_handler.type = htons(PLAIN_TYPE);
	plain_handler.func = count_one;
	plain_handler.list_func = count_list;
	dev_add_pack(&plain_handler);
	KTEST_ASSERT_EQ(t, READ_ONCE(net_hotdata.gro_normal_batch), 8);

	local_bh_disable();
	for (int i = 0; i < 7; i++) {
		struct sk_buff *skb = segment(f.dev, PLAIN_TYPE, 1, 0, 20, false);
		KTEST_ASSERT(t, skb != nullptr);
		KTEST_EXPECT_EQ(t, napi_gro_receive(&f.napi, skb), GRO_NORMAL);
	}
	KTEST_EXPECT_EQ(t, got.packets, 0);
	KTEST_EXPECT_EQ(t, f.napi.rx_count, 7);
	f.dev->features &= ~NETIF_F_GRO;
	struct sk_buff *skb = segment(f.dev, PLAIN_TYPE, 1, 0, 20, false);
	KTEST_ASSERT(t, skb != nullptr);
	KTEST_EXPECT_EQ(t, napi_gro_receive(&f.napi, skb), GRO_NORMAL);
	/* The eighth filled the batch: all eight in one list. */
	KTEST_EXPECT_EQ(t, got.packets, 8);
	KTEST_EXPECT_EQ(t, got.lists, 1);
	KTEST_EXPECT_EQ(t, f.napi.rx_count, 0);
	local_bh_enable();

	dev_remove_pack(&plain_handler);
	f.fini();
}

/* The merge helper refuses packets of page pools mixed with others and
 * merges past 64 KiB for anything but TCP; a flush mark refuses too. */
KTEST(gro, merge_helper_refusals)
{
	static struct fixture f;
	KTEST_ASSERT(t, f.init(false));
	f.dev->gro_ipv4_max_size = 1 << 20;

	struct case_t {
		bool pp_mismatch;
		bool flush;
		unsigned int held_len; /* made to look this long */
		int want;
	} cases[] = {
		{false, false, 0, 0},
		{true, false, 0, -ETOOMANYREFS},
		{false, true, 0, -E2BIG},
		{false, false, 65500, -E2BIG},
	};

	for (const auto &c : cases) {
		struct sk_buff *p = segment(f.dev, MERGE_TYPE, 1, 0, 100, false);
		struct sk_buff *skb = segment(f.dev, MERGE_TYPE, 1, 0, 100, false);
		KTEST_ASSERT(t, p && skb);
		memset(NAPI_GRO_CB(p), 0, sizeof(struct napi_gro_cb));
		memset(NAPI_GRO_CB(skb), 0, sizeof(struct napi_gro_cb));
		NAPI_GRO_CB(p)->last = p;
		NAPI_GRO_CB(p)->count = 1;
		NAPI_GRO_CB(skb)->count = 1;
		NAPI_GRO_CB(skb)->data_offset = HDR_LEN;
		NAPI_GRO_CB(skb)->flush = c.flush;
		NAPI_GRO_CB(skb)->proto = 17; /* UDP: no merge past 64 KiB */
		skb->pp_recycle = c.pp_mismatch;
		unsigned int saved_len = p->len;
		if (c.held_len)
			p->len = c.held_len;

		KTEST_EXPECT_EQ(t, skb_gro_receive(p, skb), c.want);
		if (c.want == 0) {
			KTEST_EXPECT_EQ(t, NAPI_GRO_CB(p)->count, 2);
			KTEST_EXPECT(t, NAPI_GRO_CB(skb)->same_flow);
			KTEST_EXPECT(t, skb_shinfo(p)->frag_list == skb);
			KTEST_EXPECT_EQ(t, p->len, saved_len + 100);
			kfree_skb(p); /* frees the chained segment with it */
		} else {
			KTEST_EXPECT(t, skb_shinfo(p)->frag_list == nullptr);
			p->len = saved_len;
			skb->pp_recycle = 0;
			kfree_skb(p);
			kfree_skb(skb);
		}
	}
	f.fini();
}

/* What the dispatcher decides before any merging: large packets only of
 * TCP the sender vouched for are held, as many segments as they carry;
 * a packet with a fragment list or on a device with an XDP program goes
 * on; one the protocol takes over is consumed. */
KTEST(gro, dispatch_decisions)
{
	static struct fixture f;
	KTEST_ASSERT(t, f.init());

	struct case_t {
		unsigned int gso_type; /* 0: not a large packet */
		bool frag_list;
		bool xdp;
		u8 mark;
		gro_result_t want;
	} cases[] = {
		{SKB_GSO_TCPV4, false, false, 0, GRO_HELD},
		{SKB_GSO_TCPV4 | SKB_GSO_DODGY, false, false, 0, GRO_NORMAL},
		{SKB_GSO_UDP_L4, false, false, 0, GRO_NORMAL},
		{0, true, false, 0, GRO_NORMAL},
		{0, false, true, 0, GRO_NORMAL},
		{0, false, false, 2, GRO_CONSUMED},
	};
	static int fake_prog;
	u32 hash = 0;
	for (const auto &c : cases) {
		struct sk_buff *skb = segment(f.dev, MERGE_TYPE, 3, hash++, 100, c.mark);
		KTEST_ASSERT(t, skb != nullptr);
		if (c.gso_type) {
			skb_shinfo(skb)->gso_size = 50;
			skb_shinfo(skb)->gso_segs = 2;
			skb_shinfo(skb)->gso_type = c.gso_type;
		}
		struct sk_buff *chained = nullptr;
		if (c.frag_list) {
			chained = segment(f.dev, MERGE_TYPE, 3, 0, 10, 0);
			KTEST_ASSERT(t, chained != nullptr);
			skb_shinfo(skb)->frag_list = chained;
		}
		rcu_assign_pointer(f.dev->xdp_prog, c.xdp ? (struct bpf_prog *)&fake_prog : nullptr);
		local_bh_disable();
		KTEST_EXPECT_EQ(t, napi_gro_receive(&f.napi, skb), c.want);
		if (c.want == GRO_HELD) {
			struct sk_buff *held = list_first_entry(&f.napi.gro_hash[(hash - 1) & 7].list, struct sk_buff, list);
			KTEST_EXPECT(t, held == skb);
			KTEST_EXPECT_EQ(t, NAPI_GRO_CB(held)->count, 2);
		}
		napi_gro_flush(&f.napi, false);
		gro_normal_list(&f.napi);
		local_bh_enable();
		/* Bits always follow the counts. */
		KTEST_EXPECT_EQ(t, f.napi.gro_bitmask, 0ul);
	}
	RCU_INIT_POINTER(f.dev->xdp_prog, nullptr);
	/* All but the consumed one reached the receive core. */
	KTEST_EXPECT_EQ(t, got.packets, 5);
	f.fini();
}

/* Of two offloads of one type and priority the first registered serves;
 * removing one never added warns and still waits. */
KTEST(gro, offload_registry_order)
{
	static struct packet_offload second;
	second = test_offload;
	second.list = {};
	dev_add_offload(&test_offload);
	dev_add_offload(&second);
	rcu_read_lock();
	KTEST_EXPECT(t, gro_find_receive_by_type(htons(MERGE_TYPE)) == &test_offload);
	KTEST_EXPECT(t, gro_find_complete_by_type(htons(MERGE_TYPE)) == &test_offload);
	KTEST_EXPECT(t, gso_find_segment_by_type(htons(MERGE_TYPE)) == nullptr);
	rcu_read_unlock();
	dev_remove_offload(&test_offload);
	rcu_read_lock();
	KTEST_EXPECT(t, gro_find_receive_by_type(htons(MERGE_TYPE)) == &second);
	rcu_read_unlock();
	dev_remove_offload(&second);
	dev_remove_offload(&second);
	rcu_read_lock();
	KTEST_EXPECT(t, gro_find_receive_by_type(htons(MERGE_TYPE)) == nullptr);
	rcu_read_unlock();
}

/* A frame of page fragments only: its Ethernet header is read in place
 * and moved into the linear part; a frame shorter than the header is
 * recycled into the context. */
KTEST(gro, fragment_frames)
{
	static struct fixture f;
	KTEST_ASSERT(t, f.init(false));
	plain_handler = {};
	plain_handler.type = htons(PLAIN_TYPE);
	plain_handler.func = count_one;
	dev_add_pack(&plain_handler);

	unsigned int lens[] = {ETH_HLEN + 100, 13};
	for (unsigned int len : lens) {
		local_bh_disable();
		struct sk_buff *skb = napi_get_frags(&f.napi);
		KTEST_ASSERT(t, skb != nullptr);
		KTEST_EXPECT_EQ(t, skb_headlen(skb), 0u);
		struct page *page = alloc_page(GFP_ATOMIC);
		KTEST_ASSERT(t, page != nullptr);
		u8 *frame = (u8 *)page_address(page);
		memset(frame, 0x22, len);
		if (len >= ETH_HLEN)
			((struct ethhdr *)frame)->h_proto = htons(PLAIN_TYPE);
		skb_add_rx_frag_netmem(skb, 0, page_to_netmem(page), 0, len, PAGE_SIZE);
		skb->dev = f.dev;

		gro_result_t r = napi_gro_frags(&f.napi);
		if (len >= ETH_HLEN) {
			KTEST_EXPECT_EQ(t, r, GRO_NORMAL);
			KTEST_EXPECT(t, f.napi.skb == nullptr);
			KTEST_EXPECT_EQ(t, skb->protocol, htons(PLAIN_TYPE));
			KTEST_EXPECT_EQ(t, skb_headlen(skb), 0u);
			KTEST_EXPECT_EQ(t, skb->len, 100u);
			KTEST_EXPECT_EQ(t, skb_mac_header(skb)[12], PLAIN_TYPE >> 8);
			gro_normal_list(&f.napi);
		} else {
			/* Recycled: the context has it back, for the next frame. */
			KTEST_EXPECT(t, f.napi.skb == skb);
		}
		local_bh_enable();
	}
	KTEST_EXPECT_EQ(t, got.packets, 1);
	KTEST_EXPECT_EQ(t, got.bytes, 100u);

	dev_remove_pack(&plain_handler);
	f.fini();
}

} // namespace gro_ktest
