/* Received ARP packets: checked, answered when they ask for one of this
 * host's addresses (or for one it proxies), and learnt from into the ARP
 * table. The device's IPv4 settings steer each decision: arp_ignore,
 * arp_filter, arp_accept, proxy_arp, proxy_arp_pvlan, medium_id,
 * route_localnet, drop_gratuitous_arp and forwarding.
 *
 * Runs in soft-interrupt context under RCU; entry updates lock inside
 * the neighbour code, and the proxy queue belongs to the table. */
#include <korvu/arp.h>
#include <korvu/errno.h>
#include <korvu/in.h>
#include <korvu/inetdevice.h>
#include <korvu/ip_fib.h>
#include <korvu/jiffies.h>
#include <korvu/l3mdev.h>
#include <korvu/neighbour.h>
#include <korvu/net_namespace.h>
#include <korvu/netdevice.h>
#include <korvu/netfilter.h>
#include <korvu/route.h>
#include <korvu/skbuff.h>
#include <korvu/snmp.h>
#include <korvu/string.h>
#include <uapi/korvu/if_arp.h>
#include <uapi/korvu/if_ether.h>
#include <uapi/korvu/rtnetlink.h>

/* AX.25 and NET/ROM carry IPv4 under their own protocol number. */
constexpr u16 AX25_P_IP = 0x00CC;

extern "C" {

int arp_ignore(struct in_device *in_dev, __be32 sip, __be32 tip)
{
	struct net *net = dev_net(in_dev->dev);
	int scope;

	switch (IN_DEV_ARP_IGNORE(in_dev)) {
	case 0:
		/* The target is known to be local already. */
		return 0;
	case 1:
		/* Only for an address of the receiving device. */
		sip = 0;
		scope = RT_SCOPE_HOST;
		break;
	case 2:
		/* Also from a sender on that address's subnet. */
		scope = RT_SCOPE_HOST;
		break;
	case 3:
		/* Any device's address that is not host-scoped. */
		sip = 0;
		scope = RT_SCOPE_LINK;
		in_dev = nullptr;
		break;
	case 8:
		return 1;
	default:
		return 0;
	}
	return !inet_confirm_addr(net, in_dev, sip, tip, scope);
}

int arp_accept(struct in_device *in_dev, __be32 sip)
{
	struct net *net = dev_net(in_dev->dev);

	switch (IN_DEV_ARP_ACCEPT(in_dev)) {
	case 1:
		return 1;
	case 2:
		/* Only from a sender on one of the device's subnets. */
		return inet_confirm_addr(net, in_dev, sip, 0, RT_SCOPE_LINK) ? 1 : 0;
	default:
		return 0;
	}
}

} // extern "C"

/* Whether the reply to sip would leave through another device than the
 * request came in on: then it is not sent. */
static int arp_filter(__be32 sip, __be32 tip, struct net_device *dev)
{
	struct net *net = dev_net(dev);
	struct flowi4 fl4 = {};
	struct rtable *rt;
	int flag = 0;

	fl4.daddr = sip;
	fl4.saddr = tip;
	fl4.flowi4_oif = l3mdev_master_ifindex_rcu(dev);
	fl4.flowi4_scope = RT_SCOPE_UNIVERSE;
	rt = ip_route_output_key(net, &fl4);
	if (IS_ERR(rt))
		return 1;
	if (rt->dst.dev != dev) {
		__NET_INC_STATS(net, KORVU_MIB_ARPFILTER);
		flag = 1;
	}
	ip_rt_put(rt);
	return flag;
}

/* Proxy ARP: answer for a target reached through another device, unless
 * both devices share a medium (and so hear each other's requests). */
static int arp_fwd_proxy(struct in_device *in_dev, struct net_device *dev, struct rtable *rt)
{
	struct in_device *out_dev;
	int imi, omi = -1;

	if (rt->dst.dev == dev)
		return 0;
	if (!IN_DEV_PROXY_ARP(in_dev))
		return 0;
	imi = IN_DEV_MEDIUM_ID(in_dev);
	if (imi == 0)
		return 1;
	if (imi == -1)
		return 0;
	out_dev = __in_dev_get_rcu(rt->dst.dev);
	if (out_dev)
		omi = IN_DEV_MEDIUM_ID(out_dev);
	return omi != imi && omi != -1;
}

/* Private-VLAN proxy: stations of one device that may not talk directly
 * reach each other through this host. */
static int arp_fwd_pvlan(struct in_device *in_dev, struct net_device *dev, struct rtable *rt, __be32 sip,
			 __be32 tip)
{
	if (rt->dst.dev != dev)
		return 0;
	if (sip == tip)
		return 0;
	return IN_DEV_PROXY_ARP_PVLAN(in_dev) ? 1 : 0;
}

static int arp_fwd(struct in_device *in_dev, struct net_device *dev, struct rtable *rt, __be32 sip, __be32 tip)
{
	return arp_fwd_proxy(in_dev, dev, rt) || arp_fwd_pvlan(in_dev, dev, rt, sip, tip);
}

/* A packet announcing the sender's own address. A reply counts only when
 * it also names the sender as its target hardware. */
static bool arp_is_garp(struct net *net, struct net_device *dev, int *addr_type, __be16 ar_op, __be32 sip,
			__be32 tip, const unsigned char *sha, const unsigned char *tha)
{
	bool is_garp = tip == sip;

	if (is_garp && ar_op == htons(ARPOP_REPLY))
		is_garp = tha && !memcmp(tha, sha, dev->addr_len);
	if (is_garp) {
		*addr_type = inet_addr_type_dev_table(net, dev, sip);
		if (*addr_type != RTN_UNICAST)
			is_garp = false;
	}
	return is_garp;
}

/* Whether the header's hardware and protocol types suit the device. */
static bool arp_types_match(const struct arphdr *arp, u16 dev_type)
{
	switch (dev_type) {
	case ARPHRD_ETHER:
	case ARPHRD_FDDI:
	case ARPHRD_IEEE802:
		return (arp->ar_hrd == htons(ARPHRD_ETHER) || arp->ar_hrd == htons(ARPHRD_IEEE802)) &&
		       arp->ar_pro == htons(ETH_P_IP);
	case ARPHRD_AX25:
		return arp->ar_pro == htons(AX25_P_IP) && arp->ar_hrd == htons(ARPHRD_AX25);
	case ARPHRD_NETROM:
		return arp->ar_pro == htons(AX25_P_IP) && arp->ar_hrd == htons(ARPHRD_NETROM);
	default:
		return arp->ar_pro == htons(ETH_P_IP) && htons(dev_type) == arp->ar_hrd;
	}
}

static void arp_reply(struct net_device *dev, __be32 sip, __be32 tip, const unsigned char *sha)
{
	arp_send_dst(ARPOP_REPLY, ETH_P_ARP, sip, dev, tip, sha, dev->dev_addr, sha, nullptr);
}

extern "C" int arp_process(struct net *net, struct sock *sk, struct sk_buff *skb)
{
	struct net_device *dev = skb->dev;
	struct in_device *in_dev = __in_dev_get_rcu(dev);
	const unsigned char *sha, *tha = nullptr;
	unsigned char *arp_ptr;
	struct arphdr *arp;
	struct neighbour *n;
	bool is_garp = false;
	__be32 sip, tip;
	int addr_type;

	(void)sk;
	if (!in_dev)
		goto out_free_skb;

	arp = arp_hdr(skb);
	if (!arp_types_match(arp, dev->type))
		goto out_free_skb;
	if (arp->ar_op != htons(ARPOP_REPLY) && arp->ar_op != htons(ARPOP_REQUEST))
		goto out_free_skb;

	arp_ptr = (unsigned char *)(arp + 1);
	sha = arp_ptr;
	arp_ptr += dev->addr_len;
	memcpy(&sip, arp_ptr, 4);
	arp_ptr += 4;
	tha = arp_ptr;
	arp_ptr += dev->addr_len;
	memcpy(&tip, arp_ptr, 4);

	/* Nobody answers for a group, nor for loopback's network from
	 * outside unless routing it is allowed. */
	if (ipv4_is_multicast(tip) || (!IN_DEV_ROUTE_LOCALNET(in_dev) && ipv4_is_loopback(tip)))
		goto out_free_skb;
	if (sip == tip && IN_DEV_ORCONF(in_dev, DROP_GRATUITOUS_ARP))
		goto out_free_skb;
	if (dev->type == ARPHRD_DLCI)
		sha = dev->broadcast;

	/* A duplicate-address probe: answered for a local address, never
	 * learnt from. */
	if (sip == 0) {
		if (arp->ar_op == htons(ARPOP_REQUEST) && inet_addr_type_dev_table(net, dev, tip) == RTN_LOCAL &&
		    !arp_ignore(in_dev, sip, tip))
			arp_reply(dev, sip, tip, sha);
		goto out_consume_skb;
	}

	if (arp->ar_op == htons(ARPOP_REQUEST) && ip_route_input_noref(skb, tip, sip, 0, dev) == 0) {
		struct rtable *rt = skb_rtable(skb);

		addr_type = rt->rt_type;
		if (addr_type == RTN_LOCAL) {
			int dont_send = arp_ignore(in_dev, sip, tip);

			if (!dont_send && IN_DEV_ARPFILTER(in_dev))
				dont_send = arp_filter(sip, tip, dev);
			if (!dont_send) {
				n = neigh_event_ns(&arp_tbl, (u8 *)sha, &sip, dev);
				if (n) {
					arp_reply(dev, sip, tip, sha);
					neigh_release(n);
				}
			}
			goto out_consume_skb;
		} else if (IN_DEV_FORWARD(in_dev)) {
			if (addr_type == RTN_UNICAST &&
			    (arp_fwd(in_dev, dev, rt, sip, tip) ||
			     (rt->dst.dev != dev && pneigh_lookup(&arp_tbl, net, &tip, dev, 0)))) {
				n = neigh_event_ns(&arp_tbl, (u8 *)sha, &sip, dev);
				if (n)
					neigh_release(n);
				if ((NEIGH_CB(skb)->flags & LOCALLY_ENQUEUED) || skb->pkt_type == PACKET_HOST ||
				    NEIGH_VAR(in_dev->arp_parms, PROXY_DELAY) == 0) {
					arp_reply(dev, sip, tip, sha);
				} else {
					/* Answered later through parp_redo. */
					pneigh_enqueue(&arp_tbl, in_dev->arp_parms, skb);
					return 0;
				}
				goto out_consume_skb;
			}
		}
	}

	/* Learn from the packet. */
	n = __neigh_lookup(&arp_tbl, &sip, dev, 0);
	addr_type = -1;
	if (n || arp_accept(in_dev, sip))
		is_garp = arp_is_garp(net, dev, &addr_type, arp->ar_op, sip, tip, sha, tha);

	/* Unsolicited packets create entries only where the settings
	 * allow. */
	if (!n && arp_accept(in_dev, sip) &&
	    (is_garp || (arp->ar_op == htons(ARPOP_REPLY) &&
			 (addr_type == RTN_UNICAST ||
			  (addr_type < 0 && inet_addr_type_dev_table(net, dev, sip) == RTN_UNICAST)))))
		n = __neigh_lookup(&arp_tbl, &sip, dev, 1);

	if (n) {
		unsigned int state = NUD_REACHABLE;
		/* Within LOCKTIME of an update only an announcement replaces
		 * the address: of back-to-back replies the first wins. */
		bool override = time_after(jiffies, n->updated + NEIGH_VAR(n->parms, LOCKTIME)) || is_garp;

		if (arp->ar_op != htons(ARPOP_REPLY) || skb->pkt_type != PACKET_HOST)
			state = NUD_STALE;
		neigh_update(n, sha, (u8)state, override ? NEIGH_UPDATE_F_OVERRIDE : 0, 0);
		neigh_release(n);
	}

out_consume_skb:
	consume_skb(skb);
	return 0;

out_free_skb:
	kfree_skb(skb);
	return 1;
}

static int arp_process_hook(struct net *net, struct sock *sk, struct sk_buff *skb) { return arp_process(net, sk, skb); }

extern "C" {

int arp_rcv(struct sk_buff *skb, struct net_device *dev, struct packet_type *pt, struct net_device *orig_dev)
{
	const struct arphdr *arp;

	(void)pt;
	(void)orig_dev;
	/* Packets ARP ignores are consumed, not counted as drops. */
	if ((dev->flags & IFF_NOARP) || skb->pkt_type == PACKET_OTHERHOST || skb->pkt_type == PACKET_LOOPBACK) {
		consume_skb(skb);
		return 0;
	}
	skb = skb_share_check(skb, GFP_ATOMIC);
	if (!skb)
		return 1;
	/* The header, two hardware and two IPv4 addresses. */
	if (!pskb_may_pull(skb, arp_hdr_len(dev)))
		goto freeskb;
	arp = arp_hdr(skb);
	if (arp->ar_hln != dev->addr_len || arp->ar_pln != 4)
		goto freeskb;
	memset(NEIGH_CB(skb), 0, sizeof(struct neighbour_cb));
	return NF_HOOK(NFPROTO_ARP, NF_ARP_IN, dev_net(dev), nullptr, skb, dev, nullptr, arp_process_hook);

freeskb:
	kfree_skb(skb);
	return 1;
}

void parp_redo(struct sk_buff *skb) { arp_process(dev_net(skb->dev), nullptr, skb); }

} // extern "C"
