// In-kernel tests of ARP on an Ethernet test device whose driver keeps
// every frame: how new entries are classified, the group mappings, a
// resolution from the first request to the queued packet leaving with
// the answer's address, unicast probes turning to broadcast, the source
// of requests under each arp_announce level, a no-ARP device staying
// silent, and device events.
#include <korvu/addrconf.h>
#include <korvu/arp.h>
#include <korvu/errno.h>
#include <korvu/ip.h>
#include <korvu/ktest.h>
#include <korvu/net_namespace.h>
#include <korvu/route.h>
#include <korvu/sch_generic.h>
#include <korvu/slab.h>
#include <uapi/korvu/if_ether.h>

#include "ipv4_test_dev.h"

namespace arp_ktest {

namespace {

using ipv4_test_dev::DEV_MAC;
using ipv4_test_dev::ip;
using ipv4_test_dev::ip_packet;

constexpr u8 PEER_MAC[6] = {0x02, 0x00, 0x00, 0x00, 0x20, 0x02};
constexpr u8 BCAST[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

// What one ARP frame on an Ethernet link says.
struct arp_frame {
	u8 eth_dst[6];
	u8 eth_src[6];
	u16 eth_proto;
	u16 hrd, pro, op;
	u8 hln, pln;
	u8 sha[6];
	__be32 sip;
	u8 tha[6];
	__be32 tip;
};

bool parse_arp(struct sk_buff *skb, arp_frame *f)
{
	if (!skb || skb->len < ETH_HLEN + 28)
		return false;
	const u8 *p = skb->data;
	memcpy(f->eth_dst, p, 6);
	memcpy(f->eth_src, p + 6, 6);
	f->eth_proto = (u16)(p[12] << 8 | p[13]);
	p += ETH_HLEN;
	f->hrd = (u16)(p[0] << 8 | p[1]);
	f->pro = (u16)(p[2] << 8 | p[3]);
	f->hln = p[4];
	f->pln = p[5];
	f->op = (u16)(p[6] << 8 | p[7]);
	memcpy(f->sha, p + 8, 6);
	memcpy(&f->sip, p + 14, 4);
	memcpy(f->tha, p + 18, 6);
	memcpy(&f->tip, p + 24, 4);
	return true;
}

struct fixture {
	struct net_device *dev;
};

bool setup(struct ktest *t, fixture *f, unsigned int flags = 0)
{
	f->dev = ipv4_test_dev::create_addressed(t, flags);
	if (!f->dev)
		return false;
	// IPv6 on the device solicits routers; only ARP's frames count here.
	rtnl_lock();
	if (struct inet6_dev *idev = __in6_dev_get(f->dev))
		idev->cnf.rtr_solicits = 0;
	rtnl_unlock();
	while (struct sk_buff *skb = ipv4_test_dev::take(f->dev))
		kfree_skb(skb);
	return true;
}

struct neighbour *entry(struct net_device *dev, __be32 key)
{
	struct neighbour *n = neigh_create(&arp_tbl, &key, dev);
	return IS_ERR(n) ? nullptr : n;
}

__be32 key_of(const struct neighbour *n)
{
	__be32 k;
	memcpy(&k, n->primary_key, 4);
	return k;
}

} // namespace

KTEST(arp, constructor_classifies_keys)
{
	fixture f;
	KTEST_ASSERT(t, setup(t, &f));

	const struct {
		const char *what;
		__be32 key;
		u8 state;
		u8 ha[6];
	} cases[] = {
		{"link-local group", ip(224, 0, 0, 251), NUD_NOARP, {0x01, 0x00, 0x5e, 0x00, 0x00, 0xfb}},
		{"group past the 23 bits", ip(239, 129, 0, 1), NUD_NOARP, {0x01, 0x00, 0x5e, 0x01, 0x00, 0x01}},
		{"limited broadcast", ip(255, 255, 255, 255), NUD_NOARP, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
		{"a neighbour to resolve", ip(10, 9, 0, 2), NUD_NONE, {0, 0, 0, 0, 0, 0}},
	};
	for (const auto &c : cases) {
		struct neighbour *n = entry(f.dev, c.key);
		KTEST_EXPECT(t, n != nullptr);
		if (!n)
			continue;
		KTEST_EXPECT_EQ(t, key_of(n), c.key);
		KTEST_EXPECT_EQ(t, n->nud_state, c.state);
		if (c.state == NUD_NOARP) {
			KTEST_EXPECT(t, !memcmp(n->ha, c.ha, 6));
			KTEST_EXPECT(t, n->output == n->ops->connected_output);
		} else {
			KTEST_EXPECT(t, n->ops->solicit == arp_solicit);
			KTEST_EXPECT(t, n->output == neigh_resolve_output);
		}
		KTEST_EXPECT(t, n->parms == __in_dev_get_rcu(f.dev)->arp_parms);
		neigh_release(n);
	}

	// The device's set is what the table's per-device settings reach.
	rcu_read_lock();
	KTEST_EXPECT(t, neigh_get_dev_parms_rcu(f.dev, AF_INET) == __in_dev_get_rcu(f.dev)->arp_parms);
	rcu_read_unlock();

	// Loopback keeps one entry whatever the key.
	struct net_device *lo = init_net.loopback_dev;
	struct neighbour *a = entry(lo, ip(127, 0, 0, 5));
	struct neighbour *b = entry(lo, ip(10, 1, 1, 1));
	KTEST_EXPECT(t, a != nullptr && a == b);
	if (a) {
		KTEST_EXPECT_EQ(t, key_of(a), 0U);
		KTEST_EXPECT_EQ(t, a->nud_state, NUD_NOARP);
		neigh_release(a);
	}
	if (b)
		neigh_release(b);
	ipv4_test_dev::destroy(f.dev);
}

KTEST(arp, group_mapping_by_device_type)
{
	auto *dev = (struct net_device *)kzalloc(sizeof(struct net_device), GFP_KERNEL);
	KTEST_ASSERT(t, dev != nullptr);
	u8 out[MAX_ADDR_LEN];

	const struct {
		const char *what;
		unsigned short type;
		u8 bcast0; // first bytes of the broadcast address
		int dir;
		int ret;
		u8 len;
		u8 want[20];
	} cases[] = {
		{"ethernet", 1, 0, 0, 0, 6, {0x01, 0x00, 0x5e, 0x01, 0x02, 0x03}},
		{"ieee802", 6, 0, 0, 0, 6, {0x01, 0x00, 0x5e, 0x01, 0x02, 0x03}},
		{"fddi", 774, 0, 0, 0, 6, {0x01, 0x00, 0x5e, 0x01, 0x02, 0x03}},
		{"infiniband", 32, 0xAB, 0, 0, 20,
		 {0x00, 0xff, 0xff, 0xff, 0xff, 0x1B, 0x40, 0x1b, 0xAB, 0xAB, 0, 0, 0, 0, 0, 0, 0x0F, 0x81, 0x02, 0x03}},
		{"gre with a broadcast address", 778, 0xAB, 0, 0, 4, {0xAB, 0xAB, 0xAB, 0xAB}},
		{"gre without one: the group", 778, 0, 0, 0, 4, {0xEF, 0x81, 0x02, 0x03}},
		{"other type, broadcast allowed", 512, 0xCD, 1, 0, 6, {0xCD, 0xCD, 0xCD, 0xCD, 0xCD, 0xCD}},
		{"other type, no broadcast", 512, 0xCD, 0, -EINVAL, 0, {}},
	};
	for (const auto &c : cases) {
		dev->type = c.type;
		dev->addr_len = c.type == 32 ? 20 : c.type == 778 ? 4 : 6;
		memset(dev->broadcast, c.bcast0, sizeof(dev->broadcast));
		memset(out, 0x55, sizeof(out));
		KTEST_EXPECT_EQ(t, arp_mc_map(ip(239, 129, 2, 3), out, dev, c.dir), c.ret);
		if (c.ret == 0)
			KTEST_EXPECT(t, !memcmp(out, c.want, c.len));
	}
	kfree(dev);
}

KTEST(arp, resolution_sends_request_then_queued_packet)
{
	fixture f;
	KTEST_ASSERT(t, setup(t, &f));
	struct neighbour *n = entry(f.dev, ip(10, 9, 0, 2));
	KTEST_ASSERT(t, n != nullptr);

	struct sk_buff *skb = ip_packet(f.dev, ip(10, 9, 0, 1), ip(10, 9, 0, 2));
	KTEST_ASSERT(t, skb != nullptr);
	n->output(n, skb);
	KTEST_EXPECT_EQ(t, n->nud_state, NUD_INCOMPLETE);
	KTEST_EXPECT_EQ(t, skb_queue_len(&n->arp_queue), 1U);

	// The first request is a broadcast asking for 10.9.0.2.
	arp_frame a;
	struct sk_buff *req = ipv4_test_dev::take(f.dev);
	KTEST_ASSERT(t, parse_arp(req, &a));
	KTEST_EXPECT(t, !memcmp(a.eth_dst, BCAST, 6));
	KTEST_EXPECT(t, !memcmp(a.eth_src, DEV_MAC, 6));
	KTEST_EXPECT_EQ(t, a.eth_proto, (u16)ETH_P_ARP);
	KTEST_EXPECT_EQ(t, a.hrd, 1);
	KTEST_EXPECT_EQ(t, a.pro, (u16)ETH_P_IP);
	KTEST_EXPECT_EQ(t, a.hln, 6);
	KTEST_EXPECT_EQ(t, a.pln, 4);
	KTEST_EXPECT_EQ(t, a.op, ARPOP_REQUEST);
	KTEST_EXPECT(t, !memcmp(a.sha, DEV_MAC, 6));
	KTEST_EXPECT_EQ(t, a.sip, ip(10, 9, 0, 1));
	KTEST_EXPECT(t, !memcmp(a.tha, "\0\0\0\0\0\0", 6));
	KTEST_EXPECT_EQ(t, a.tip, ip(10, 9, 0, 2));
	kfree_skb(req);
	KTEST_EXPECT_EQ(t, ipv4_test_dev::kept(f.dev), 0U);

	// The answer, as the receive side records it, lets the packet go.
	KTEST_EXPECT_EQ(t, neigh_update(n, PEER_MAC, NUD_REACHABLE, NEIGH_UPDATE_F_OVERRIDE, 0), 0);
	KTEST_EXPECT_EQ(t, skb_queue_len(&n->arp_queue), 0U);
	struct sk_buff *out = ipv4_test_dev::take(f.dev);
	KTEST_ASSERT(t, out != nullptr);
	KTEST_EXPECT(t, !memcmp(out->data, PEER_MAC, 6));
	KTEST_EXPECT(t, !memcmp(out->data + 6, DEV_MAC, 6));
	KTEST_EXPECT_EQ(t, (u16)(out->data[12] << 8 | out->data[13]), (u16)ETH_P_IP);
	KTEST_EXPECT_EQ(t, ((const struct iphdr *)(out->data + ETH_HLEN))->daddr, ip(10, 9, 0, 2));
	kfree_skb(out);

	neigh_release(n);
	ipv4_test_dev::destroy(f.dev);
}

KTEST(arp, packet_path_waits_for_resolution)
{
	fixture f;
	KTEST_ASSERT(t, setup(t, &f));

	// A packet routed out of the device to an unresolved neighbour asks
	// the link first, then leaves when the answer comes.
	struct flowi4 fl4 = {};
	fl4.daddr = ip(10, 9, 0, 5);
	struct rtable *rt = ip_route_output_key(&init_net, &fl4);
	KTEST_ASSERT(t, !IS_ERR(rt));
	KTEST_EXPECT(t, rt->dst.dev == f.dev);
	struct sk_buff *skb = ip_packet(f.dev, fl4.saddr, fl4.daddr);
	KTEST_ASSERT(t, skb != nullptr);
	skb_dst_set(skb, &rt->dst);
	ip_local_out(&init_net, nullptr, skb);

	arp_frame a;
	struct sk_buff *req = ipv4_test_dev::take(f.dev);
	KTEST_ASSERT(t, parse_arp(req, &a));
	KTEST_EXPECT_EQ(t, a.op, ARPOP_REQUEST);
	KTEST_EXPECT_EQ(t, a.sip, ip(10, 9, 0, 1));
	KTEST_EXPECT_EQ(t, a.tip, ip(10, 9, 0, 5));
	kfree_skb(req);
	KTEST_EXPECT_EQ(t, ipv4_test_dev::kept(f.dev), 0U);

	__be32 key = ip(10, 9, 0, 5);
	struct neighbour *n = neigh_lookup(&arp_tbl, &key, f.dev);
	KTEST_ASSERT(t, n != nullptr);
	KTEST_EXPECT_EQ(t, n->nud_state, NUD_INCOMPLETE);
	KTEST_EXPECT_EQ(t, neigh_update(n, PEER_MAC, NUD_REACHABLE, NEIGH_UPDATE_F_OVERRIDE, 0), 0);
	struct sk_buff *out = ipv4_test_dev::take(f.dev);
	KTEST_ASSERT(t, out != nullptr);
	KTEST_EXPECT(t, !memcmp(out->data, PEER_MAC, 6));
	KTEST_EXPECT_EQ(t, (u16)(out->data[12] << 8 | out->data[13]), (u16)ETH_P_IP);
	const auto *iph = (const struct iphdr *)(out->data + ETH_HLEN);
	KTEST_EXPECT_EQ(t, iph->daddr, ip(10, 9, 0, 5));
	KTEST_EXPECT_EQ(t, iph->saddr, ip(10, 9, 0, 1));
	kfree_skb(out);
	neigh_release(n);
	ipv4_test_dev::destroy(f.dev);
}

KTEST(arp, unicast_probes_then_broadcast)
{
	fixture f;
	KTEST_ASSERT(t, setup(t, &f));
	struct neighbour *n = entry(f.dev, ip(10, 9, 0, 2));
	KTEST_ASSERT(t, n != nullptr);
	KTEST_EXPECT_EQ(t, neigh_update(n, PEER_MAC, NUD_STALE, NEIGH_UPDATE_F_OVERRIDE, 0), 0);

	// Re-validating a known entry: three probes to its address, then
	// the whole link.
	for (int probes = 0; probes < 5; probes++) {
		atomic_set(&n->probes, probes);
		arp_solicit(n, nullptr);
		arp_frame a;
		struct sk_buff *req = ipv4_test_dev::take(f.dev);
		KTEST_EXPECT(t, parse_arp(req, &a));
		if (!req)
			continue;
		KTEST_EXPECT(t, !memcmp(a.eth_dst, probes < 3 ? PEER_MAC : BCAST, 6));
		KTEST_EXPECT_EQ(t, a.op, ARPOP_REQUEST);
		KTEST_EXPECT_EQ(t, a.tip, ip(10, 9, 0, 2));
		kfree_skb(req);
	}
	neigh_release(n);
	ipv4_test_dev::destroy(f.dev);
}

KTEST(arp, announce_level_chooses_source)
{
	fixture f;
	KTEST_ASSERT(t, setup(t, &f));
	KTEST_EXPECT_EQ(t, ipv4_test_dev::add_addr(f.dev, ip(10, 9, 0, 3), 24), 0);
	KTEST_EXPECT_EQ(t, ipv4_test_dev::add_addr(f.dev, ip(10, 8, 0, 1), 24), 0);
	struct neighbour *n = entry(f.dev, ip(10, 9, 0, 2));
	KTEST_ASSERT(t, n != nullptr);
	struct in_device *in_dev = __in_dev_get_rcu(f.dev);
	int saved_all = IPV4_DEVCONF_ALL(&init_net, ARP_ANNOUNCE);

	const struct {
		const char *what;
		int all, dev;
		__be32 trigger;
		__be32 want;
	} cases[] = {
		{"0: a local source on another subnet", 0, 0, ip(10, 8, 0, 1), ip(10, 8, 0, 1)},
		{"0: a source not ours", 0, 0, ip(10, 7, 7, 7), ip(10, 9, 0, 1)},
		{"1: a local source on the target's subnet", 0, 1, ip(10, 9, 0, 3), ip(10, 9, 0, 3)},
		{"1: a local source on another subnet", 0, 1, ip(10, 8, 0, 1), ip(10, 9, 0, 1)},
		{"2: never the packet's source", 0, 2, ip(10, 9, 0, 3), ip(10, 9, 0, 1)},
		{"all at 2 outranks the device at 0", 2, 0, ip(10, 8, 0, 1), ip(10, 9, 0, 1)},
		{"unknown levels act as 0", 0, 7, ip(10, 8, 0, 1), ip(10, 8, 0, 1)},
	};
	for (const auto &c : cases) {
		IPV4_DEVCONF_ALL(&init_net, ARP_ANNOUNCE) = c.all;
		IN_DEV_CONF_GET(in_dev, ARP_ANNOUNCE) = c.dev;
		struct sk_buff *trigger = ip_packet(f.dev, c.trigger, ip(10, 9, 0, 2));
		KTEST_EXPECT(t, trigger != nullptr);
		if (!trigger)
			continue;
		atomic_set(&n->probes, 3);
		arp_solicit(n, trigger);
		kfree_skb(trigger);
		arp_frame a;
		struct sk_buff *req = ipv4_test_dev::take(f.dev);
		KTEST_EXPECT(t, parse_arp(req, &a));
		if (req)
			KTEST_EXPECT_EQ(t, a.sip, c.want);
		kfree_skb(req);
	}
	IPV4_DEVCONF_ALL(&init_net, ARP_ANNOUNCE) = saved_all;
	neigh_release(n);
	ipv4_test_dev::destroy(f.dev);
}

KTEST(arp, noarp_device_stays_silent)
{
	fixture f;
	KTEST_ASSERT(t, setup(t, &f, IFF_NOARP));

	arp_send(ARPOP_REQUEST, ETH_P_ARP, ip(10, 9, 0, 2), f.dev, ip(10, 9, 0, 1), nullptr, nullptr, nullptr);
	arp_send(ARPOP_REPLY, ETH_P_ARP, ip(10, 9, 0, 2), f.dev, ip(10, 9, 0, 1), PEER_MAC, nullptr, PEER_MAC);
	struct neighbour *n = entry(f.dev, ip(10, 9, 0, 2));
	KTEST_ASSERT(t, n != nullptr);
	KTEST_EXPECT_EQ(t, n->nud_state, NUD_NOARP);
	KTEST_EXPECT(t, !memcmp(n->ha, DEV_MAC, 6));
	arp_solicit(n, nullptr);
	KTEST_EXPECT_EQ(t, ipv4_test_dev::kept(f.dev), 0U);
	neigh_release(n);
	ipv4_test_dev::destroy(f.dev);
}

KTEST(arp, device_events)
{
	fixture f;
	KTEST_ASSERT(t, setup(t, &f));
	struct neighbour *dyn = entry(f.dev, ip(10, 9, 0, 2));
	struct neighbour *perm = entry(f.dev, ip(10, 9, 0, 4));
	KTEST_ASSERT(t, dyn && perm);
	KTEST_EXPECT_EQ(t, neigh_update(dyn, PEER_MAC, NUD_REACHABLE, NEIGH_UPDATE_F_OVERRIDE, 0), 0);
	KTEST_EXPECT_EQ(t, neigh_update(perm, PEER_MAC, NUD_PERMANENT, NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_ADMIN, 0),
			0);

	// Losing the carrier drops what was learned and keeps what was set.
	__be32 k_dyn = ip(10, 9, 0, 2), k_perm = ip(10, 9, 0, 4);
	neigh_release(dyn);
	neigh_release(perm);
	rtnl_lock();
	netif_carrier_off(f.dev);
	linkwatch_run_queue();
	rtnl_unlock();
	struct neighbour *n = neigh_lookup(&arp_tbl, &k_dyn, f.dev);
	KTEST_EXPECT(t, n == nullptr);
	if (n)
		neigh_release(n);
	n = neigh_lookup(&arp_tbl, &k_perm, f.dev);
	KTEST_EXPECT(t, n != nullptr);
	if (n)
		neigh_release(n);

	// A new link-layer address forgets every entry of the device and
	// invalidates every route of the namespace.
	int genid = rt_genid_ipv4(&init_net);
	rtnl_lock();
	call_netdevice_notifiers(NETDEV_CHANGEADDR, f.dev);
	rtnl_unlock();
	KTEST_EXPECT(t, rt_genid_ipv4(&init_net) != genid);
	n = neigh_lookup(&arp_tbl, &k_perm, f.dev);
	KTEST_EXPECT(t, n == nullptr);
	if (n)
		neigh_release(n);
	ipv4_test_dev::destroy(f.dev);
}

KTEST(arp, gratuitous_requests_on_address_change)
{
	fixture f;
	KTEST_ASSERT(t, setup(t, &f));
	KTEST_EXPECT_EQ(t, ipv4_test_dev::add_addr(f.dev, ip(10, 8, 0, 1), 24), 0);
	struct in_device *in_dev = __in_dev_get_rcu(f.dev);

	const struct {
		const char *what;
		unsigned long event;
		int arp_notify;
		unsigned int frames;
	} cases[] = {
		{"new link-layer address, arp_notify off", NETDEV_CHANGEADDR, 0, 0},
		{"new link-layer address, arp_notify on", NETDEV_CHANGEADDR, 1, 2},
		{"peers to be told, whatever arp_notify says", NETDEV_NOTIFY_PEERS, 0, 2},
	};
	for (const auto &c : cases) {
		IN_DEV_CONF_GET(in_dev, ARP_NOTIFY) = c.arp_notify;
		rtnl_lock();
		call_netdevice_notifiers(c.event, f.dev);
		rtnl_unlock();
		KTEST_EXPECT_EQ(t, ipv4_test_dev::kept(f.dev), c.frames);
		// One request per address, asking for the address itself.
		const __be32 addrs[] = {ip(10, 9, 0, 1), ip(10, 8, 0, 1)};
		for (unsigned int i = 0; i < c.frames; i++) {
			arp_frame a;
			struct sk_buff *req = ipv4_test_dev::take(f.dev);
			KTEST_EXPECT(t, parse_arp(req, &a));
			if (req) {
				KTEST_EXPECT_EQ(t, a.op, ARPOP_REQUEST);
				KTEST_EXPECT_EQ(t, a.sip, addrs[i]);
				KTEST_EXPECT_EQ(t, a.tip, addrs[i]);
				KTEST_EXPECT(t, !memcmp(a.eth_dst, BCAST, 6));
			}
			kfree_skb(req);
		}
	}
	IN_DEV_CONF_GET(in_dev, ARP_NOTIFY) = 0;
	ipv4_test_dev::destroy(f.dev);
}

} // namespace arp_ktest
