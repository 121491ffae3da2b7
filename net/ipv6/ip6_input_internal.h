/* What the IPv6 receive files share among themselves. */
#pragma once

#include <korvu/dst.h>
#include <korvu/ipv6.h>
#include <korvu/netdevice.h>
#include <korvu/rcupdate.h>

/* The device's IPv6 record, under RCU; NULL when it has none. */
static inline struct inet6_dev *ip6_rcv_idev(const struct net_device *dev)
{
	return dev ? rcu_dereference(dev->ip6_ptr) : nullptr;
}

/* The record of the device the packet's route leads through. */
static inline struct inet6_dev *ip6_route_idev(const struct sk_buff *skb)
{
	const struct dst_entry *dst = skb_dst(skb);
	return ip6_rcv_idev(dst ? dst->dev : skb->dev);
}

/* The record of the interface the packet arrived on, by its index. */
static inline struct inet6_dev *ip6_iif_idev(struct net *net, const struct sk_buff *skb)
{
	return ip6_rcv_idev(dev_get_by_index_rcu(net, IP6CB(skb)->iif));
}

/* The namespace a received packet is counted in: its route's device's,
 * else its own device's. */
static inline struct net *ip6_rcv_net(const struct sk_buff *skb)
{
	const struct dst_entry *dst = skb_dst(skb);
	return dev_net(dst && dst->dev ? dst->dev : skb->dev);
}

/* Whether the packet is an MLD message: ICMPv6 of a listener type, its
 * header at offset from the data start. */
bool ip6_rcv_is_mld(struct sk_buff *skb, int nexthdr, int offset);
