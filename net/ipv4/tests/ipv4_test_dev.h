// A registered Ethernet test device whose driver keeps every frame it is
// given, for in-kernel tests of what IPv4 and ARP put on a link.
#pragma once

#include <korvu/arp.h>
#include <korvu/etherdevice.h>
#include <korvu/inetdevice.h>
#include <korvu/ip.h>
#include <korvu/ktest.h>
#include <korvu/neighbour.h>
#include <korvu/netdevice.h>
#include <korvu/printk.h>
#include <korvu/rtnetlink.h>
#include <korvu/skbuff.h>
#include <korvu/string.h>
#include <uapi/korvu/if_ether.h>

#include "lo_net.h"

namespace ipv4_test_dev {

struct priv {
	struct sk_buff_head sent;
	bool drop_ipv6;
};

inline priv *dev_priv(struct net_device *dev) { return (priv *)netdev_priv(dev); }

// IPv6 sends frames of its own on every Ethernet device that comes up
// (duplicate address detection, router solicitations, listener reports)
// whenever its timers fire; a device made for IPv4 drops them, so that a
// test finds only what IPv4 and ARP sent.
inline netdev_tx_t keep_xmit(struct sk_buff *skb, struct net_device *dev)
{
	if (dev_priv(dev)->drop_ipv6 && skb->len >= ETH_HLEN &&
	    ((const struct ethhdr *)skb->data)->h_proto == htons(ETH_P_IPV6)) {
		kfree_skb(skb);
		return NETDEV_TX_OK;
	}
	skb_queue_tail(&dev_priv(dev)->sent, skb);
	return NETDEV_TX_OK;
}

inline const struct net_device_ops keep_ops = {.ndo_start_xmit = keep_xmit};

constexpr __be32 ip(u8 a, u8 b, u8 c, u8 d) { return htonl((u32)a << 24 | (u32)b << 16 | (u32)c << 8 | d); }

constexpr u8 DEV_MAC[6] = {0x02, 0x00, 0x00, 0x00, 0x10, 0x01};

// Registers and opens the device in init_net (dropping what IPv6 sends on
// it when drop_ipv6); null when that fails.
inline struct net_device *create(unsigned int extra_flags = 0, bool drop_ipv6 = false)
{
	struct net_device *dev = alloc_etherdev_mqs(sizeof(priv), 1, 1);
	if (!dev)
		return nullptr;
	skb_queue_head_init(&dev_priv(dev)->sent);
	dev_priv(dev)->drop_ipv6 = drop_ipv6;
	dev->netdev_ops = &keep_ops;
	dev->flags |= extra_flags;
	strscpy(dev->name, "ipt%d", IFNAMSIZ);
	if (register_netdev(dev)) {
		free_netdev(dev);
		return nullptr;
	}
	rtnl_lock();
	dev_addr_mod(dev, 0, DEV_MAC, ETH_ALEN);
	int err = dev_change_flags(dev, dev->flags | IFF_UP, nullptr);
	rtnl_unlock();
	if (err) {
		unregister_netdev(dev);
		free_netdev(dev);
		return nullptr;
	}
	return dev;
}

// Gives the device local/prefixlen; 0 or the insertion's error.
inline int add_addr(struct net_device *dev, __be32 local, int prefixlen)
{
	rtnl_lock();
	struct in_device *in_dev = __in_dev_get_rtnl(dev);
	struct in_ifaddr *ifa = in_dev ? inet_alloc_ifa(in_dev) : nullptr;
	int err = -ENOMEM;
	if (ifa) {
		ifa->ifa_local = ifa->ifa_address = local;
		ifa->ifa_prefixlen = prefixlen;
		ifa->ifa_mask = inet_make_mask(prefixlen);
		ifa->ifa_broadcast = local | ~ifa->ifa_mask;
		ifa->ifa_scope = RT_SCOPE_UNIVERSE;
		memcpy(ifa->ifa_label, dev->name, IFNAMSIZ);
		set_ifa_lifetime(ifa, INFINITY_LIFE_TIME, INFINITY_LIFE_TIME);
		err = inet_insert_ifa(ifa);
	}
	rtnl_unlock();
	return err;
}

// The device with 10.9.0.1/24 on it and no IPv6 frames kept, or null with
// the failure recorded.
inline struct net_device *create_addressed(struct ktest *t, unsigned int extra_flags = 0)
{
	struct net_device *dev = create(extra_flags, true);
	KTEST_EXPECT(t, dev != nullptr);
	if (dev)
		KTEST_EXPECT_EQ(t, add_addr(dev, ip(10, 9, 0, 1), 24), 0);
	return dev;
}

inline void destroy(struct net_device *dev)
{
	unregister_netdev(dev);
	skb_queue_purge(&dev_priv(dev)->sent);
	free_netdev(dev);
}

// The oldest frame the driver kept, or null.
inline struct sk_buff *take(struct net_device *dev) { return skb_dequeue(&dev_priv(dev)->sent); }

inline unsigned int kept(struct net_device *dev) { return skb_queue_len(&dev_priv(dev)->sent); }

// An IPv4 packet from saddr to daddr received on or sent through dev,
// with room for a link-layer header in front.
inline struct sk_buff *ip_packet(struct net_device *dev, __be32 saddr, __be32 daddr, u8 protocol = 17)
{
	struct sk_buff *skb = alloc_skb(128, GFP_KERNEL);
	if (!skb)
		return nullptr;
	skb_reserve(skb, 64);
	skb_reset_network_header(skb);
	auto *iph = (struct iphdr *)skb_put(skb, sizeof(struct iphdr) + 8);
	memset(iph, 0, sizeof(*iph) + 8);
	iph->version = 4;
	iph->ihl = 5;
	iph->ttl = 64;
	iph->protocol = protocol;
	iph->saddr = saddr;
	iph->daddr = daddr;
	skb->protocol = htons(ETH_P_IP);
	skb->dev = dev;
	return skb;
}

// An IPv4 packet as dev hands it up: a checksummed header, then len bytes
// of body, addressed to this host.
inline struct sk_buff *rx_packet(struct net_device *dev, __be32 saddr, __be32 daddr, u8 protocol, const void *body,
				 unsigned int len, u8 ttl = 64, u8 tos = 0, __be16 frag_off = 0)
{
	struct sk_buff *skb = alloc_skb(128 + len, GFP_KERNEL);
	if (!skb)
		return nullptr;
	skb_reserve(skb, 64);
	struct iphdr *iph = ktest_put_iphdr(skb, protocol, saddr, daddr, len);
	iph->tos = tos;
	iph->ttl = ttl;
	iph->frag_off = frag_off;
	iph->check = ip_fast_csum(iph, 5);
	memcpy(skb_put(skb, len), body, len);
	skb->dev = dev;
	skb->skb_iif = dev->ifindex;
	skb->protocol = htons(ETH_P_IP);
	skb->pkt_type = PACKET_HOST;
	return skb;
}

// Hands skb to IPv4's receive path as dev's driver would.
inline void receive(struct net_device *dev, struct sk_buff *skb)
{
	rcu_read_lock();
	local_bh_disable();
	ip_rcv(skb, dev, nullptr, dev);
	local_bh_enable();
	rcu_read_unlock();
}

// The gateway's neighbour entry on dev, put in state.
inline bool set_neigh(struct net_device *dev, __be32 gw, u8 state)
{
	struct neighbour *n = neigh_lookup(&arp_tbl, &gw, dev);

	if (!n)
		n = neigh_create(&arp_tbl, &gw, dev);
	if (IS_ERR_OR_NULL(n))
		return false;
	static const u8 station[MAX_ADDR_LEN] = {0x02, 0, 0, 0, 0, 0x01};
	neigh_update(n, (state & NUD_VALID) ? station : nullptr, state, NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_ADMIN,
		     0);
	u8 now = READ_ONCE(n->nud_state);
	/* A delayed entry's timer may already have moved it on to probing:
	 * both are valid states. */
	bool ok = now == state || (state == NUD_DELAY && now == NUD_PROBE);
	if (!ok)
		pr_info("ipv4 test: neighbour state %#x, wanted %#x\n", now, state);
	neigh_release(n);
	return ok;
}

} // namespace ipv4_test_dev
