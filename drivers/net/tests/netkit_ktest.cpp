// In-kernel tests of netkit pairs: what one end transmits arrives on the
// other end's receive path with the type it has there and is counted on
// both ends; a peer that is down or a DROP policy drops and counts the
// drop; the end lookup of program attachment; deleting one end removes
// both.
#include <korvu/addrconf.h>
#include <korvu/delay.h>
#include <korvu/etherdevice.h>
#include <korvu/ktest.h>
#include <korvu/net_namespace.h>
#include <korvu/rcupdate.h>
#include <korvu/netdevice.h>
#include <korvu/netkit.h>
#include <korvu/netlink.h>
#include <korvu/rtnetlink.h>
#include <korvu/skbuff.h>
#include <korvu/string.h>
#include <korvu/user_namespace.h>
#include <uapi/korvu/if_ether.h>
#include <uapi/korvu/if_link.h>

namespace netkit_ktest {

namespace {

constexpr u16 TEST_TYPE = 0x88b5;
constexpr unsigned int PAYLOAD = 50;

struct name_attr {
	struct nlattr h;
	char name[IFNAMSIZ];
};

struct u32_attr {
	struct nlattr h;
	u32 v;
};

struct pair {
	struct net_device *primary;
	struct net_device *peer;
};

/* A default pair (layer 3, PASS both ways) made as a link request makes
 * one; the peer takes a name from "nk%d". */
void quiet_ipv6(struct net_device *dev)
{
	struct inet6_dev *idev = dev ? __in6_dev_get(dev) : nullptr;
	if (idev)
		idev->cnf.disable_ipv6 = 1;
}

int make_pair(const char *name, struct pair *p, struct nlattr **data = nullptr)
{
	struct nlattr *tb[IFLA_MAX + 1] = {};
	struct name_attr ifname = {};
	const struct rtnl_link_ops *ops;
	struct net_device *dev;
	int err;

	ifname.h.nla_len = NLA_HDRLEN + IFNAMSIZ;
	ifname.h.nla_type = IFLA_IFNAME;
	strscpy(ifname.name, name, IFNAMSIZ);
	tb[IFLA_IFNAME] = &ifname.h;

	rtnl_lock();
	ops = rtnl_link_ops_get("netkit");
	err = -ENOENT;
	if (!ops)
		goto out;
	dev = rtnl_create_link(&init_net, name, NET_NAME_USER, ops, tb, nullptr);
	err = IS_ERR(dev) ? (int)PTR_ERR(dev) : 0;
	if (err)
		goto out;
	err = ops->newlink(&init_net, dev, tb, data, nullptr);
	if (err) {
		free_netdev(dev);
		goto out;
	}
	err = rtnl_configure_link(dev, nullptr, 0, nullptr);
	p->primary = dev;
	p->peer = netkit_peer_dev(dev);
	/* The counts below are of the test's frames alone: IPv6 would
	 * add its own once the ends are up. */
	quiet_ipv6(p->primary);
	quiet_ipv6(p->peer);
out:
	rtnl_unlock();
	return err;
}

void delete_end(struct net_device *dev)
{
	LIST_HEAD(kill);

	rtnl_lock();
	dev->rtnl_link_ops->dellink(dev, &kill);
	unregister_netdevice_many(&kill);
	rtnl_unlock();
}

int set_up(struct net_device *dev, bool up)
{
	rtnl_lock();
	int err = dev_change_flags(dev, up ? dev->flags | IFF_UP : dev->flags & ~IFF_UP, nullptr);
	rtnl_unlock();
	return err;
}

int change_policy(struct net_device *dev, int type, u32 policy)
{
	struct nlattr *tb[IFLA_MAX + 1] = {};
	struct nlattr *data[IFLA_NETKIT_MAX + 1] = {};
	struct u32_attr a = {};

	a.h.nla_len = NLA_HDRLEN + sizeof(u32);
	a.h.nla_type = (u16)type;
	a.v = policy;
	data[type] = &a.h;
	rtnl_lock();
	int err = netkit_change_link(dev, tb, data, nullptr);
	rtnl_unlock();
	return err;
}

struct counting_handler {
	struct packet_type pt;
	int seen;
	struct net_device *last_dev;
	int last_pkt_type;
	unsigned int last_len;
	u32 last_mark, last_priority;
};

int handler_rcv(struct sk_buff *skb, struct net_device *dev, struct packet_type *pt, struct net_device *orig)
{
	auto *h = container_of(pt, struct counting_handler, pt);

	h->last_dev = skb->dev;
	h->last_pkt_type = skb->pkt_type;
	h->last_len = skb->len;
	h->last_mark = skb->mark;
	h->last_priority = skb->priority;
	WRITE_ONCE(h->seen, h->seen + 1);
	consume_skb(skb);
	return 0;
}

void add_handler(struct counting_handler *h, struct net_device *dev)
{
	memset(h, 0, sizeof(*h));
	h->pt.type = htons(TEST_TYPE);
	h->pt.dev = dev;
	h->pt.func = handler_rcv;
	dev_add_pack(&h->pt);
}

/* Sends one frame of the test type to dest from dev. */
int send_frame(struct net_device *dev, const u8 *dest, u32 mark = 0, u32 priority = 0)
{
	struct sk_buff *skb = alloc_skb(NET_SKB_PAD + ETH_HLEN + PAYLOAD, GFP_KERNEL);
	struct ethhdr *eth;

	if (!skb)
		return -ENOMEM;
	skb_reserve(skb, NET_SKB_PAD);
	eth = (struct ethhdr *)skb_put(skb, ETH_HLEN + PAYLOAD);
	memset(eth, 0x5a, ETH_HLEN + PAYLOAD);
	memcpy(eth->h_dest, dest, ETH_ALEN);
	memcpy(eth->h_source, dev->dev_addr, ETH_ALEN);
	eth->h_proto = htons(TEST_TYPE);
	skb->protocol = htons(TEST_TYPE);
	skb->mark = mark;
	skb->priority = priority;
	skb->dev = dev;
	skb_reset_mac_header(skb);
	return dev_queue_xmit(skb);
}

/* The backlog runs from a soft interrupt: give it time to deliver. */
bool wait_seen(struct counting_handler *h, int want)
{
	for (int i = 0; i < 500 && READ_ONCE(h->seen) < want; i++)
		msleep(10);
	return READ_ONCE(h->seen) == want;
}

struct rtnl_link_stats64 stats_of(struct net_device *dev)
{
	struct rtnl_link_stats64 s;

	dev_get_stats(dev, &s);
	return s;
}

/* Until a device's reference count has held still for half a second
 * (the link's carrier report, address configuration and duplicate
 * detection hold references while they run), at most 10 s; the count. */
int settled_refs(struct net_device *dev)
{
	int last = netdev_refcnt_read(dev), still = 0;

	for (int i = 0; i < 200 && still < 10; i++) {
		synchronize_net();
		msleep(50);
		const int now = netdev_refcnt_read(dev);
		still = now == last ? still + 1 : 0;
		last = now;
	}
	return last;
}

} // namespace

/* Frames sent on the primary arrive on the peer as host, broadcast or
 * other-host frames; the primary counts them sent, the peer received,
 * and neither counts the other direction. */
KTEST(netkit, transmit_counts_on_peer)
{
	struct pair p = {};
	KTEST_ASSERT_EQ(t, make_pair("ktnk0", &p), 0);
	KTEST_ASSERT(t, p.peer != nullptr);
	KTEST_EXPECT_EQ(t, netkit_get_iflink(p.primary), p.peer->ifindex);
	KTEST_EXPECT_EQ(t, netkit_get_iflink(p.peer), p.primary->ifindex);

	/* Carrier only once both ends are up. */
	KTEST_ASSERT_EQ(t, set_up(p.primary, true), 0);
	KTEST_EXPECT(t, !netif_carrier_ok(p.primary));
	KTEST_ASSERT_EQ(t, set_up(p.peer, true), 0);
	KTEST_EXPECT(t, netif_carrier_ok(p.primary));
	KTEST_EXPECT(t, netif_carrier_ok(p.peer));

	static struct counting_handler h;
	add_handler(&h, p.peer);

	static const u8 other[ETH_ALEN] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
	struct {
		const u8 *dest;
		int pkt_type;
	} cases[] = {
		{p.peer->dev_addr, PACKET_HOST},
		{p.peer->broadcast, PACKET_BROADCAST},
		{other, PACKET_OTHERHOST},
	};
	int sent = 0;
	for (const auto &c : cases) {
		KTEST_EXPECT_EQ(t, send_frame(p.primary, c.dest), NETDEV_TX_OK);
		sent++;
		KTEST_EXPECT(t, wait_seen(&h, sent));
		KTEST_EXPECT(t, h.last_dev == p.peer);
		KTEST_EXPECT_EQ(t, h.last_pkt_type, c.pkt_type);
		/* The Ethernet header is gone by the time the handler runs. */
		KTEST_EXPECT_EQ(t, h.last_len, PAYLOAD);
	}

	struct rtnl_link_stats64 tx = stats_of(p.primary), rx = stats_of(p.peer);
	KTEST_EXPECT_EQ(t, tx.tx_packets, 3u);
	KTEST_EXPECT_EQ(t, tx.tx_bytes, 3u * (ETH_HLEN + PAYLOAD));
	KTEST_EXPECT_EQ(t, tx.rx_packets, 0u);
	KTEST_EXPECT_EQ(t, tx.tx_dropped, 0u);
	KTEST_EXPECT_EQ(t, rx.rx_packets, 3u);
	KTEST_EXPECT_EQ(t, rx.rx_bytes, 3u * (ETH_HLEN + PAYLOAD));
	KTEST_EXPECT_EQ(t, rx.tx_packets, 0u);

	dev_remove_pack(&h.pt);
	delete_end(p.primary);
}

/* A peer that is down and a DROP policy each drop the frame and count one
 * transmit drop on the sender; nothing reaches the peer. Only the primary
 * changes policies, and only to PASS or DROP. */
KTEST(netkit, drops_when_peer_down_or_policy_drop)
{
	struct pair p = {};
	KTEST_ASSERT_EQ(t, make_pair("ktnk1", &p), 0);
	static struct counting_handler h;
	add_handler(&h, p.peer);

	KTEST_ASSERT_EQ(t, set_up(p.primary, true), 0);
	KTEST_EXPECT_EQ(t, send_frame(p.primary, p.peer->dev_addr), NET_XMIT_DROP);
	KTEST_EXPECT_EQ(t, stats_of(p.primary).tx_dropped, 1u);
	KTEST_EXPECT_EQ(t, stats_of(p.primary).tx_packets, 0u);

	KTEST_ASSERT_EQ(t, set_up(p.peer, true), 0);
	KTEST_EXPECT_EQ(t, change_policy(p.primary, IFLA_NETKIT_POLICY, NETKIT_DROP), 0);
	KTEST_EXPECT_EQ(t, send_frame(p.primary, p.peer->dev_addr), NET_XMIT_DROP);
	KTEST_EXPECT_EQ(t, stats_of(p.primary).tx_dropped, 2u);

	/* The peer's own policy is set through the primary and rules what the
	 * peer sends. */
	KTEST_EXPECT_EQ(t, change_policy(p.peer, IFLA_NETKIT_POLICY, NETKIT_PASS), -EACCES);
	KTEST_EXPECT_EQ(t, change_policy(p.primary, IFLA_NETKIT_PEER_POLICY, NETKIT_DROP), 0);
	KTEST_EXPECT_EQ(t, send_frame(p.peer, p.primary->dev_addr), NET_XMIT_DROP);
	KTEST_EXPECT_EQ(t, stats_of(p.peer).tx_dropped, 1u);
	KTEST_EXPECT_EQ(t, change_policy(p.primary, IFLA_NETKIT_POLICY, NETKIT_REDIRECT), -EINVAL);
	KTEST_EXPECT_EQ(t, change_policy(p.primary, IFLA_NETKIT_PEER_POLICY, 1), -EINVAL);

	msleep(20);
	KTEST_EXPECT_EQ(t, READ_ONCE(h.seen), 0);
	KTEST_EXPECT_EQ(t, stats_of(p.peer).rx_packets, 0u);

	KTEST_EXPECT_EQ(t, change_policy(p.primary, IFLA_NETKIT_POLICY, NETKIT_PASS), 0);
	KTEST_EXPECT_EQ(t, send_frame(p.primary, p.peer->dev_addr), NETDEV_TX_OK);
	KTEST_EXPECT(t, wait_seen(&h, 1));
	KTEST_EXPECT_EQ(t, stats_of(p.primary).tx_dropped, 2u);
	KTEST_EXPECT_EQ(t, stats_of(p.peer).rx_packets, 1u);

	dev_remove_pack(&h.pt);
	delete_end(p.primary);
}

/* Into another namespace the default scrub clears mark and priority and
 * "none" keeps them; within one namespace both stay. */
KTEST(netkit, scrub_across_namespaces)
{
	struct case_t {
		u32 scrub;
		bool move;
		u32 want_mark, want_priority;
	} cases[] = {
		{NETKIT_SCRUB_DEFAULT, true, 0, 0},
		{NETKIT_SCRUB_NONE, true, 7, 3},
		{NETKIT_SCRUB_DEFAULT, false, 7, 3},
	};
	for (const auto &c : cases) {
		struct nlattr *data[IFLA_NETKIT_MAX + 1] = {};
		struct u32_attr scrub = {};
		struct pair p = {};

		scrub.h.nla_len = NLA_HDRLEN + sizeof(u32);
		scrub.h.nla_type = IFLA_NETKIT_SCRUB;
		scrub.v = c.scrub;
		data[IFLA_NETKIT_SCRUB] = &scrub.h;
		KTEST_ASSERT_EQ(t, make_pair("ktnk4", &p, data), 0);
		struct net *other = copy_net_ns(CL_NEW_NET_NS, &init_user_ns, &init_net);
		KTEST_ASSERT(t, !IS_ERR(other));
		if (c.move) {
			rtnl_lock();
			KTEST_EXPECT_EQ(t, __dev_change_net_namespace(p.peer, other, "nk%d", 0), 0);
			rtnl_unlock();
		}
		static struct counting_handler h;
		add_handler(&h, p.peer);
		KTEST_ASSERT_EQ(t, set_up(p.primary, true), 0);
		KTEST_ASSERT_EQ(t, set_up(p.peer, true), 0);
		KTEST_EXPECT_EQ(t, send_frame(p.primary, p.peer->dev_addr, 7, 3), NETDEV_TX_OK);
		KTEST_EXPECT(t, wait_seen(&h, 1));
		KTEST_EXPECT_EQ(t, h.last_mark, c.want_mark);
		KTEST_EXPECT_EQ(t, h.last_priority, c.want_priority);
		dev_remove_pack(&h.pt);
		delete_end(p.primary);
		put_net(other);
	}
}

/* Which end an attach type names, from which index. */
KTEST(netkit, attach_end_lookup)
{
	struct pair p = {};
	KTEST_ASSERT_EQ(t, make_pair("ktnk2", &p), 0);

	struct {
		int ifindex;
		u32 which;
		struct net_device *want;
		int err;
	} cases[] = {
		{p.primary->ifindex, BPF_NETKIT_PRIMARY, p.primary, 0},
		{p.primary->ifindex, BPF_NETKIT_PEER, p.peer, 0},
		{p.peer->ifindex, BPF_NETKIT_PEER, nullptr, -EACCES},
		{p.primary->ifindex, 53, nullptr, -EINVAL},
		{1, BPF_NETKIT_PRIMARY, nullptr, -ENXIO},
		{1 << 30, BPF_NETKIT_PRIMARY, nullptr, -ENODEV},
	};
	rtnl_lock();
	for (const auto &c : cases) {
		struct net_device *dev = netkit_dev_fetch(&init_net, (u32)c.ifindex, c.which);

		if (c.err)
			KTEST_EXPECT_EQ(t, IS_ERR(dev) ? PTR_ERR(dev) : 0, c.err);
		else
			KTEST_EXPECT(t, dev == c.want);
	}
	u64 revision = 0;
	KTEST_EXPECT_EQ(t, netkit_prog_count(p.primary, &revision), 0);
	KTEST_EXPECT_EQ(t, revision, 1u);
	rtnl_unlock();
	delete_end(p.primary);
}

/* Deleting either end removes both, in one batch. */
KTEST(netkit, deleting_one_end_removes_both)
{
	for (int which = 0; which < 2; which++) {
		struct pair p = {};
		char peer_name[IFNAMSIZ];

		KTEST_ASSERT_EQ(t, make_pair("ktnk3", &p), 0);
		strscpy(peer_name, p.peer->name, IFNAMSIZ);
		delete_end(which ? p.peer : p.primary);
		rtnl_lock();
		KTEST_EXPECT(t, __dev_get_by_name(&init_net, "ktnk3") == nullptr);
		KTEST_EXPECT(t, __dev_get_by_name(&init_net, peer_name) == nullptr);
		rtnl_unlock();
	}
}

/* MTU changes on both ends of a pair that is up, down to IPv6's minimum,
 * below it (which takes IPv6 off the devices) and back, leave each device
 * with the references it had once things settle, and deleting the pair
 * completes. */
KTEST(netkit, mtu_changes_leave_no_references)
{
	struct pair p = {};

	KTEST_ASSERT_EQ(t, make_pair("ktnk4", &p), 0);
	KTEST_EXPECT_EQ(t, set_up(p.primary, true), 0);
	KTEST_EXPECT_EQ(t, set_up(p.peer, true), 0);
	const int before[2] = {settled_refs(p.primary), settled_refs(p.peer)};
	static const int mtus[] = {1400, 9000, 1280, 1000, 1500};
	for (int mtu : mtus) {
		rtnl_lock();
		const int a = dev_set_mtu_ext(p.primary, mtu, nullptr);
		const int b = dev_set_mtu_ext(p.peer, mtu, nullptr);
		rtnl_unlock();
		KTEST_EXPECT_EQ(t, a, 0);
		KTEST_EXPECT_EQ(t, b, 0);
		KTEST_EXPECT_EQ(t, (int)READ_ONCE(p.primary->mtu), mtu);
	}
	/* The record made when the MTU grew back took the namespace's
	 * settings, IPv6 on; turned off again, it leaves nothing behind. */
	struct net_device *const ends[] = {p.primary, p.peer};
	rtnl_lock();
	for (struct net_device *dev : ends) {
		struct inet6_dev *idev = __in6_dev_get(dev);

		KTEST_EXPECT(t, idev && !idev->cnf.disable_ipv6);
		if (idev) {
			idev->cnf.disable_ipv6 = 1;
			dev_disable_change(idev);
		}
	}
	rtnl_unlock();
	KTEST_EXPECT_EQ(t, settled_refs(p.primary), before[0]);
	KTEST_EXPECT_EQ(t, settled_refs(p.peer), before[1]);
	delete_end(p.primary);
	rtnl_lock();
	KTEST_EXPECT(t, __dev_get_by_name(&init_net, "ktnk4") == nullptr);
	rtnl_unlock();
}

} // namespace netkit_ktest
