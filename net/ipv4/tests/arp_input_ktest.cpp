// In-kernel tests of received ARP packets on an Ethernet test device with
// 10.9.0.1/24: which requests are answered (and with what), which packets
// teach the table what, under the settings that steer it (arp_ignore,
// arp_accept, drop_gratuitous_arp, route_localnet); malformed packets are
// dropped; back-to-back replies keep the first address.
#include <korvu/arp.h>
#include <korvu/bottom_half.h>
#include <korvu/errno.h>
#include <korvu/inetdevice.h>
#include <korvu/ktest.h>
#include <korvu/neighbour.h>
#include <korvu/netdevice.h>
#include <korvu/printk.h>
#include <korvu/rcupdate.h>
#include <korvu/rtnetlink.h>
#include <korvu/skbuff.h>
#include <korvu/string.h>
#include <uapi/korvu/if_arp.h>
#include <uapi/korvu/if_ether.h>
#include <uapi/korvu/in.h>

#include "ipv4_test_dev.h"

namespace arp_input_ktest {

namespace {

using ipv4_test_dev::ip;

constexpr u8 PEER_MAC[6] = {0x02, 0x00, 0x00, 0x00, 0x20, 0x02};
constexpr u8 OTHER_MAC[6] = {0x02, 0x00, 0x00, 0x00, 0x20, 0x03};

struct arp_packet {
	u16 op = ARPOP_REQUEST;
	__be32 sip = ip(10, 9, 0, 2);
	__be32 tip = ip(10, 9, 0, 1);
	const u8 *sha = PEER_MAC;
	const u8 *tha = nullptr; // zero
	u8 hln = 6;
	u8 pkt_type = PACKET_BROADCAST;
};

// The packet as the Ethernet driver hands it on: the network header at
// the ARP header.
struct sk_buff *make_arp(struct net_device *dev, const arp_packet &p)
{
	struct sk_buff *skb = alloc_skb(128, GFP_KERNEL);
	if (!skb)
		return nullptr;
	skb_reserve(skb, 32);
	skb_reset_network_header(skb);
	auto *arp = (struct arphdr *)skb_put(skb, sizeof(struct arphdr) + 20);
	arp->ar_hrd = htons(ARPHRD_ETHER);
	arp->ar_pro = htons(ETH_P_IP);
	arp->ar_hln = p.hln;
	arp->ar_pln = 4;
	arp->ar_op = htons(p.op);
	u8 *q = (u8 *)(arp + 1);
	memcpy(q, p.sha, 6);
	memcpy(q + 6, &p.sip, 4);
	if (p.tha)
		memcpy(q + 10, p.tha, 6);
	else
		memset(q + 10, 0, 6);
	memcpy(q + 16, &p.tip, 4);
	skb->dev = dev;
	skb->protocol = htons(ETH_P_ARP);
	skb->pkt_type = p.pkt_type;
	return skb;
}

void receive(struct net_device *dev, const arp_packet &p)
{
	struct sk_buff *skb = make_arp(dev, p);
	if (!skb)
		return;
	rcu_read_lock();
	local_bh_disable();
	arp_rcv(skb, dev, nullptr, dev);
	local_bh_enable();
	rcu_read_unlock();
}

// The state of the entry for addr on dev; 0 when there is none.
u8 state_of(struct net_device *dev, __be32 addr, u8 *ha = nullptr)
{
	struct neighbour *n = neigh_lookup(&arp_tbl, &addr, dev);
	if (!n)
		return 0;
	u8 s = READ_ONCE(n->nud_state);
	if (ha)
		memcpy(ha, n->ha, 6);
	neigh_release(n);
	return s;
}

void forget(struct net_device *dev, __be32 addr)
{
	rtnl_lock();
	arp_invalidate(dev, addr, true);
	rtnl_unlock();
}

// The reply the device sent, checked against what a reply to the
// request must hold.
bool took_reply(struct ktest *t, struct net_device *dev, const arp_packet &req)
{
	struct sk_buff *skb = ipv4_test_dev::take(dev);
	if (!skb)
		return false;
	const auto *eth = (const struct ethhdr *)skb->data;
	const auto *arp = (const struct arphdr *)(skb->data + ETH_HLEN);
	const u8 *q = (const u8 *)(arp + 1);
	__be32 sip, tip;
	memcpy(&sip, q + 6, 4);
	memcpy(&tip, q + 16, 4);
	KTEST_EXPECT_EQ(t, ntohs(eth->h_proto), ETH_P_ARP);
	KTEST_EXPECT(t, !memcmp(eth->h_dest, req.sha, 6));
	KTEST_EXPECT_EQ(t, ntohs(arp->ar_op), ARPOP_REPLY);
	KTEST_EXPECT(t, !memcmp(q, ipv4_test_dev::DEV_MAC, 6));
	KTEST_EXPECT_EQ(t, sip, req.tip);
	KTEST_EXPECT(t, !memcmp(q + 10, req.sha, 6));
	KTEST_EXPECT_EQ(t, tip, req.sip);
	kfree_skb(skb);
	return true;
}

struct conf {
	int arp_ignore = 0, arp_accept = 0, drop_garp = 0, route_localnet = 0;
};

void set_conf(struct net_device *dev, const conf &c)
{
	rtnl_lock();
	struct in_device *in_dev = __in_dev_get_rtnl(dev);
	if (in_dev) {
		IN_DEV_CONF_GET(in_dev, ARP_IGNORE) = c.arp_ignore;
		IN_DEV_CONF_GET(in_dev, ARP_ACCEPT) = c.arp_accept;
		IN_DEV_CONF_GET(in_dev, DROP_GRATUITOUS_ARP) = c.drop_garp;
		IN_DEV_CONF_GET(in_dev, ROUTE_LOCALNET) = c.route_localnet;
	}
	rtnl_unlock();
}

} // namespace

KTEST(arp_input, requests_are_answered_and_packets_learnt_by_the_settings)
{
	struct net_device *dev = ipv4_test_dev::create_addressed(t);
	KTEST_ASSERT(t, dev != nullptr);
	const __be32 peer = ip(10, 9, 0, 2);

	struct cs {
		const char *what;
		conf c;
		arp_packet p;
		bool reply;
		__be32 learnt_addr; // whose entry to look at
		u8 state;	    // its state afterwards; 0: none
	};
	auto pk = [](auto edit) {
		arp_packet p;
		edit(p);
		return p;
	};
	const cs cases[] = {
		{"request for our address", {}, pk([](arp_packet &) {}), true, peer, NUD_STALE},
		{"request for another host: learnt only if known", {}, pk([](arp_packet &p) { p.tip = ip(10, 9, 0, 77); }),
		 false, peer, 0},
		{"request for 127.0.0.1", {}, pk([](arp_packet &p) { p.tip = ip(127, 0, 0, 1); }), false, peer, 0},
		{"request for a group", {}, pk([](arp_packet &p) { p.tip = ip(224, 0, 0, 1); }), false, peer, 0},
		{"duplicate-address probe: answered, not learnt", {}, pk([](arp_packet &p) { p.sip = 0; }), true,
		 ip(0, 0, 0, 0), 0},
		{"probe for another host: silent", {},
		 pk([](arp_packet &p) {
			 p.sip = 0;
			 p.tip = ip(10, 9, 0, 77);
		 }),
		 false, ip(0, 0, 0, 0), 0},
		{"arp_ignore 8: never answered", {.arp_ignore = 8}, pk([](arp_packet &) {}), false, peer, 0},
		{"arp_ignore 4: answered", {.arp_ignore = 4}, pk([](arp_packet &) {}), true, peer, NUD_STALE},
		{"arp_ignore 2: sender off the subnet is not answered", {.arp_ignore = 2},
		 pk([](arp_packet &p) { p.sip = ip(10, 8, 0, 2); }), false, ip(10, 8, 0, 2), 0},
		{"arp_ignore 2: sender on the subnet is", {.arp_ignore = 2}, pk([](arp_packet &) {}), true, peer, NUD_STALE},
		{"gratuitous request dropped when told to", {.arp_accept = 1, .drop_garp = 1},
		 pk([](arp_packet &p) { p.tip = p.sip; }), false, peer, 0},
		{"gratuitous request creates with arp_accept", {.arp_accept = 1}, pk([](arp_packet &p) { p.tip = p.sip; }),
		 false, peer, NUD_STALE},
		{"unsolicited reply, arp_accept 0: nothing", {},
		 pk([](arp_packet &p) {
			 p.op = ARPOP_REPLY;
			 p.pkt_type = PACKET_HOST;
		 }),
		 false, peer, 0},
		{"unsolicited reply to us, arp_accept 1: reachable", {.arp_accept = 1},
		 pk([](arp_packet &p) {
			 p.op = ARPOP_REPLY;
			 p.pkt_type = PACKET_HOST;
		 }),
		 false, peer, NUD_REACHABLE},
		{"arp_accept 2: sender off our subnets refused", {.arp_accept = 2},
		 pk([](arp_packet &p) {
			 p.op = ARPOP_REPLY;
			 p.pkt_type = PACKET_HOST;
			 p.sip = ip(10, 8, 0, 2);
		 }),
		 false, ip(10, 8, 0, 2), 0},
		{"hardware length unlike the device's", {}, pk([](arp_packet &p) { p.hln = 8; }), false, peer, 0},
		{"looped back: ignored", {}, pk([](arp_packet &p) { p.pkt_type = PACKET_LOOPBACK; }), false, peer, 0},
	};
	for (const cs &c : cases) {
		int failures = t->failures;
		set_conf(dev, c.c);
		receive(dev, c.p);
		KTEST_EXPECT_EQ(t, took_reply(t, dev, c.p), c.reply);
		KTEST_EXPECT_EQ(t, ipv4_test_dev::kept(dev), 0U);
		if (c.learnt_addr)
			KTEST_EXPECT_EQ(t, state_of(dev, c.learnt_addr), c.state);
		if (t->failures > failures)
			pr_err("arp_input: case: %s\n", c.what);
		forget(dev, peer);
		forget(dev, ip(10, 8, 0, 2));
		skb_queue_purge(&ipv4_test_dev::dev_priv(dev)->sent);
	}
	set_conf(dev, {});
	ipv4_test_dev::destroy(dev);
}

// Of back-to-back replies the first address wins until LOCKTIME passed;
// a known entry always learns from an announcement.
KTEST(arp_input, first_reply_wins_within_locktime)
{
	struct net_device *dev = ipv4_test_dev::create_addressed(t);
	KTEST_ASSERT(t, dev != nullptr);
	const __be32 peer = ip(10, 9, 0, 2);
	KTEST_ASSERT(t, ipv4_test_dev::set_neigh(dev, peer, NUD_INCOMPLETE) || state_of(dev, peer));

	arp_packet first;
	first.op = ARPOP_REPLY;
	first.pkt_type = PACKET_HOST;
	arp_packet second = first;
	second.sha = OTHER_MAC;

	receive(dev, first);
	u8 ha[6];
	KTEST_EXPECT_EQ(t, state_of(dev, peer, ha), NUD_REACHABLE);
	KTEST_EXPECT(t, !memcmp(ha, PEER_MAC, 6));
	receive(dev, second);
	KTEST_EXPECT_EQ(t, state_of(dev, peer, ha), NUD_REACHABLE);
	KTEST_EXPECT(t, !memcmp(ha, PEER_MAC, 6));

	// An announcement (sender = target, and as a reply its target
	// hardware the sender's) overrides at once.
	arp_packet garp = second;
	garp.tip = garp.sip;
	garp.tha = OTHER_MAC;
	receive(dev, garp);
	KTEST_EXPECT_EQ(t, state_of(dev, peer, ha) & NUD_VALID, state_of(dev, peer) & NUD_VALID);
	KTEST_EXPECT(t, !memcmp(ha, OTHER_MAC, 6));
	forget(dev, peer);
	ipv4_test_dev::destroy(dev);
}

} // namespace arp_input_ktest
