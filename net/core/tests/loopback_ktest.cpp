// In-kernel tests of the loopback device and the receive backlog: every
// namespace has its own "lo" at index 1; a frame sent through it comes
// back through the backlog once to each tap and handler of its type and
// is counted once as sent and received; a backlog admits max_backlog + 1
// packets and drops the next.
#include <korvu/bottom_half.h>
#include <korvu/errno.h>
#include <korvu/ktest.h>
#include <korvu/mii_timestamper.h>
#include <korvu/neighbour.h>
#include <korvu/net_namespace.h>
#include <korvu/netdevice.h>
#include <korvu/rtnetlink.h>
#include <korvu/sched.h>
#include <korvu/skbuff.h>
#include <korvu/string.h>
#include <korvu/timer.h>
#include <korvu/user_namespace.h>
#include <uapi/korvu/if_arp.h>
#include <uapi/korvu/if_ether.h>

namespace loopback_ktest {

namespace {

/* A local experimental Ethernet type nothing else handles. */
constexpr u16 TEST_TYPE = 0x88b5;

struct counting_tap {
	struct packet_type pt;
	struct net_device *want; /* counts only this device's packets */
	atomic_t seen;		 /* received */
	atomic_t sent;		 /* copies of transmitted packets */
};

int count_packet(struct sk_buff *skb, struct net_device *dev, struct packet_type *pt, struct net_device *orig)
{
	auto *tap = container_of(pt, struct counting_tap, pt);

	if (dev == tap->want)
		atomic_inc(skb->pkt_type == PACKET_OUTGOING ? &tap->sent : &tap->seen);
	consume_skb(skb);
	return 0;
}

void tap_init(struct counting_tap *tap, u16 type, struct net_device *bound, struct net_device *want)
{
	memset(tap, 0, sizeof(*tap));
	tap->pt.type = htons(type);
	tap->pt.dev = bound;
	tap->pt.func = count_packet;
	tap->want = want;
}

struct sk_buff *test_frame(struct net_device *dev, unsigned int payload)
{
	struct sk_buff *skb = __alloc_skb(ETH_HLEN + payload, GFP_KERNEL, 0, NUMA_NO_NODE);
	if (!skb)
		return nullptr;
	auto *eth = (struct ethhdr *)skb_put(skb, ETH_HLEN);
	memset(eth->h_dest, 0, ETH_ALEN);
	memset(eth->h_source, 0, ETH_ALEN);
	eth->h_proto = htons(TEST_TYPE);
	memset(skb_put(skb, payload), 0xab, payload);
	skb_reset_mac_header(skb);
	skb->dev = dev;
	return skb;
}

/* Until device open: the test starts the device by hand. */
void start(struct net_device *dev)
{
	dev->flags |= IFF_UP;
	set_bit(__LINK_STATE_START, &dev->state);
}

void stop(struct net_device *dev)
{
	clear_bit(__LINK_STATE_START, &dev->state);
	dev->flags &= ~IFF_UP;
}

bool wait_seen(atomic_t *v, int want)
{
	for (int waited = 0; waited < 30000; waited += 10) {
		if (atomic_read(v) >= want)
			return true;
		msleep(10);
	}
	return false;
}

} // namespace

KTEST(loopback, one_per_namespace)
{
	struct net *net = copy_net_ns(CL_NEW_NET_NS, &init_user_ns, &init_net);
	KTEST_ASSERT(t, !IS_ERR(net));
	struct net *nets[] = {&init_net, net};

	for (struct net *n : nets) {
		struct net_device *lo = n->loopback_dev;
		KTEST_ASSERT(t, lo != nullptr);
		KTEST_EXPECT_EQ(t, lo->ifindex, 1);
		KTEST_EXPECT_STREQ(t, lo->name, "lo");
		KTEST_EXPECT(t, dev_net(lo) == n);
		KTEST_EXPECT_EQ(t, lo->mtu, 65536u);
		KTEST_EXPECT_EQ(t, lo->type, (unsigned short)ARPHRD_LOOPBACK);
		KTEST_EXPECT_EQ(t, lo->flags & ~IFF_UP, (unsigned int)IFF_LOOPBACK);
		KTEST_EXPECT(t, lo->netns_local);
		KTEST_EXPECT(t, lo->priv_flags & IFF_NO_QUEUE);
		KTEST_EXPECT(t, !(lo->priv_flags & IFF_XMIT_DST_RELEASE));
		/* Its own features, plus what registration turns on. */
		KTEST_EXPECT_EQ(t, lo->features & 0x516401D0469ULL, 0x516401D0469ULL);
		KTEST_EXPECT(t, lo->features & __NETIF_F(GRO));
		KTEST_EXPECT(t, !(lo->hw_features & __NETIF_F(NOCACHE_COPY)));
		KTEST_EXPECT_EQ(t, lo->tso_max_size, 524280u);
		KTEST_EXPECT(t, lo->lstats != nullptr);
		rtnl_lock();
		KTEST_EXPECT(t, __dev_get_by_index(n, 1) == lo);
		rtnl_unlock();
	}
	KTEST_EXPECT(t, nets[0]->loopback_dev != nets[1]->loopback_dev);
	put_net(net);
}

/* Sent once, seen once by a tap of every type, once by a tap bound to
 * the device, once by the handler of its type; counted once each way. */
KTEST(loopback, frame_comes_back_once)
{
	struct net *net = copy_net_ns(CL_NEW_NET_NS, &init_user_ns, &init_net);
	KTEST_ASSERT(t, !IS_ERR(net));
	struct net_device *lo = net->loopback_dev;
	KTEST_ASSERT(t, lo != nullptr);

	static struct counting_tap all, bound, handler, other;
	tap_init(&all, ETH_P_ALL, nullptr, lo);
	tap_init(&bound, ETH_P_ALL, lo, lo);
	tap_init(&handler, TEST_TYPE, nullptr, lo);
	tap_init(&other, TEST_TYPE + 1, nullptr, lo);
	dev_add_pack(&all.pt);
	dev_add_pack(&bound.pt);
	dev_add_pack(&handler.pt);
	dev_add_pack(&other.pt);

	/* A device that is down takes nothing and counts the drop. */
	struct rtnl_link_stats64 before = {};
	dev_get_stats(lo, &before);
	struct sk_buff *skb = test_frame(lo, 50);
	KTEST_ASSERT(t, skb != nullptr);
	KTEST_EXPECT_EQ(t, dev_queue_xmit(skb), -ENOMEM);
	struct rtnl_link_stats64 after = {};
	dev_get_stats(lo, &after);
	KTEST_EXPECT_EQ(t, after.tx_dropped - before.tx_dropped, 1ull);
	KTEST_EXPECT_EQ(t, atomic_read(&all.sent), 0);

	start(lo);
	skb = test_frame(lo, 50);
	KTEST_ASSERT(t, skb != nullptr);
	/* Counted without the Ethernet header the receive side strips. */
	unsigned int len = skb->len - ETH_HLEN;
	KTEST_EXPECT_EQ(t, dev_queue_xmit(skb), 0);
	KTEST_EXPECT(t, wait_seen(&handler.seen, 1));
	/* Each tap sees it once going out and once coming back; handlers
	 * of a type see only what comes back. */
	KTEST_EXPECT_EQ(t, atomic_read(&all.seen), 1);
	KTEST_EXPECT_EQ(t, atomic_read(&all.sent), 1);
	KTEST_EXPECT_EQ(t, atomic_read(&bound.seen), 1);
	KTEST_EXPECT_EQ(t, atomic_read(&bound.sent), 1);
	KTEST_EXPECT_EQ(t, atomic_read(&handler.seen), 1);
	KTEST_EXPECT_EQ(t, atomic_read(&handler.sent), 0);
	KTEST_EXPECT_EQ(t, atomic_read(&other.seen), 0);

	struct rtnl_link_stats64 stats = {};
	loopback_get_stats64(lo, &stats);
	KTEST_EXPECT_EQ(t, stats.tx_packets, 1ull);
	KTEST_EXPECT_EQ(t, stats.rx_packets, 1ull);
	KTEST_EXPECT_EQ(t, stats.tx_bytes, (u64)len);
	KTEST_EXPECT_EQ(t, stats.rx_bytes, (u64)len);

	dev_remove_pack(&all.pt);
	dev_remove_pack(&bound.pt);
	dev_remove_pack(&handler.pt);
	dev_remove_pack(&other.pt);
	stop(lo);
	put_net(net);
}

/* With the soft interrupt held off, the backlog takes max_backlog + 1
 * packets and drops the next; all it took are then delivered in order. */
KTEST(loopback, backlog_admission)
{
	struct net *net = copy_net_ns(CL_NEW_NET_NS, &init_user_ns, &init_net);
	KTEST_ASSERT(t, !IS_ERR(net));
	struct net_device *lo = net->loopback_dev;
	KTEST_ASSERT(t, lo != nullptr);
	int max = READ_ONCE(net_hotdata.max_backlog);
	KTEST_ASSERT(t, max == 1000);

	static struct counting_tap handler;
	tap_init(&handler, TEST_TYPE, nullptr, lo);
	dev_add_pack(&handler.pt);
	start(lo);

	/* Frames made beforehand: the loop below must not sleep. */
	static struct sk_buff *frames[1002];
	for (auto &f : frames) {
		f = test_frame(lo, 10);
		KTEST_ASSERT(t, f != nullptr);
		f->protocol = htons(TEST_TYPE);
	}

	int results[2] = {0, 0};
	local_bh_disable();
	struct softnet_data *sd = this_cpu_ptr(&softnet_data);
	unsigned int dropped = READ_ONCE(sd->dropped);
	KTEST_EXPECT_EQ(t, skb_queue_len(&sd->input_pkt_queue), 0u);
	int last = -1;
	for (int i = 0; i < 1002; i++) {
		int r = netif_rx_internal(frames[i]);
		results[r ? 1 : 0]++;
		if (i == 1000)
			KTEST_EXPECT_EQ(t, r, NET_RX_SUCCESS); /* the 1,001st */
		last = r;
	}
	unsigned int dropped_now = READ_ONCE(sd->dropped);
	local_bh_enable();

	KTEST_EXPECT_EQ(t, last, NET_RX_DROP); /* the 1,002nd */
	KTEST_EXPECT_EQ(t, results[0], max + 1);
	KTEST_EXPECT_EQ(t, results[1], 1);
	KTEST_EXPECT_EQ(t, dropped_now - dropped, 1u);
	KTEST_EXPECT(t, wait_seen(&handler.seen, max + 1));
	KTEST_EXPECT_EQ(t, atomic_read(&handler.seen), max + 1);

	dev_remove_pack(&handler.pt);
	stop(lo);
	put_net(net);
}

/* The blackhole device is up, never registered, and frees what it is
 * given, by transmit or through a neighbour, reporting success. */
KTEST(loopback, blackhole_swallows)
{
	struct net_device *bh = blackhole_netdev;
	KTEST_ASSERT(t, bh != nullptr);
	KTEST_EXPECT_STREQ(t, bh->name, "blackhole_dev");
	KTEST_EXPECT_EQ(t, bh->reg_state, (u8)NETREG_UNINITIALIZED);
	KTEST_EXPECT_EQ(t, bh->flags & (IFF_UP | IFF_RUNNING | IFF_LOOPBACK),
			(unsigned int)(IFF_UP | IFF_RUNNING | IFF_LOOPBACK));
	KTEST_EXPECT_EQ(t, bh->mtu, 68u);
	KTEST_EXPECT(t, bh->lltx);
	KTEST_EXPECT(t, !(bh->priv_flags & IFF_XMIT_DST_RELEASE));

	static struct counting_tap all;
	tap_init(&all, ETH_P_ALL, nullptr, bh);
	dev_add_pack(&all.pt);
	struct sk_buff *skb = test_frame(bh, 20);
	KTEST_ASSERT(t, skb != nullptr);
	KTEST_EXPECT_EQ(t, dev_queue_xmit(skb), NETDEV_TX_OK);
	dev_remove_pack(&all.pt);
	/* It went out (the taps saw it) and was dropped there. */
	KTEST_EXPECT_EQ(t, atomic_read(&all.sent), 1);
	KTEST_EXPECT_EQ(t, atomic_read(&all.seen), 0);

	struct neighbour n = {};
	KTEST_EXPECT_EQ(t, bh->netdev_ops->ndo_neigh_construct(bh, &n), 0);
	KTEST_ASSERT(t, n.output != nullptr);
	skb = test_frame(bh, 20);
	KTEST_ASSERT(t, skb != nullptr);
	KTEST_EXPECT_EQ(t, n.output(&n, skb), 0);
}

namespace {

struct mii_timestamper channel;
int probes, releases;
unsigned int probed_port;

struct mii_timestamper *probe_channel(struct device *device, unsigned int port)
{
	probes++;
	probed_port = port;
	if (port == 9)
		return (struct mii_timestamper *)ERR_PTR(-ENODEV);
	return &channel;
}

void release_channel(struct device *device, struct mii_timestamper *mii_ts) { releases++; }

struct mii_timestamping_ctrl ctrl = {.probe_channel = probe_channel, .release_channel = release_channel};

} // namespace

/* A channel comes from the controller of the named firmware node, which
 * stays referenced until the channel is given back; a node without a
 * controller defers, and a probe's error passes through. */
KTEST(loopback, mii_timestamper_registry)
{
	static struct device controller;
	static int node_a, node_b;
	controller = {};
	device_initialize(&controller);
	controller.fwnode = (struct fwnode_handle *)&node_a;
	probes = releases = 0;

	KTEST_ASSERT_EQ(t, register_mii_tstamp_controller(&controller, &ctrl), 0);
	int refs = kref_read(&controller.kobj.kref);

	struct mii_timestamper *ts = register_mii_timestamper((struct fwnode_handle *)&node_b, 1);
	KTEST_EXPECT_EQ(t, PTR_ERR(ts), (long)-EPROBE_DEFER);
	KTEST_EXPECT_EQ(t, probes, 0);

	ts = register_mii_timestamper((struct fwnode_handle *)&node_a, 9);
	KTEST_EXPECT_EQ(t, PTR_ERR(ts), (long)-ENODEV);
	KTEST_EXPECT_EQ(t, kref_read(&controller.kobj.kref), refs);

	ts = register_mii_timestamper((struct fwnode_handle *)&node_a, 3);
	KTEST_ASSERT(t, ts == &channel);
	KTEST_EXPECT_EQ(t, probed_port, 3u);
	KTEST_EXPECT(t, ts->device == &controller);
	KTEST_EXPECT_EQ(t, kref_read(&controller.kobj.kref), refs + 1);

	unregister_mii_timestamper(ts);
	KTEST_EXPECT_EQ(t, releases, 1);
	KTEST_EXPECT_EQ(t, kref_read(&controller.kobj.kref), refs);
	/* A stamper of a PHY driver's own is not the registry's. */
	struct mii_timestamper own = {};
	unregister_mii_timestamper(&own);
	unregister_mii_timestamper(nullptr);
	KTEST_EXPECT_EQ(t, releases, 1);

	unregister_mii_tstamp_controller(&controller);
	ts = register_mii_timestamper((struct fwnode_handle *)&node_a, 3);
	KTEST_EXPECT_EQ(t, PTR_ERR(ts), (long)-EPROBE_DEFER);
}

} // namespace loopback_ktest
