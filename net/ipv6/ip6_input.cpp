/* The IPv6 receive path: header checks with their counters, the
 * pre-routing hook, the input route, and local delivery through the
 * next-header loop, where extension headers are handlers like the
 * transports and hand the packet on to what follows them.
 *
 * Runs in soft-interrupt context inside the device core's RCU read side;
 * counters are per-CPU; device records, the handler table and routes are
 * read under RCU. Nothing here takes a lock. */
#include <korvu/addrconf.h>
#include <korvu/icmpv6.h>
#include <korvu/init.h>
#include <korvu/ip.h>
#include <korvu/ip6_fib.h>
#include <korvu/ip6_route.h>
#include <korvu/ipv6.h>
#include <korvu/l3mdev.h>
#include <korvu/net_namespace.h>
#include <korvu/netdevice.h>
#include <korvu/netfilter.h>
#include <korvu/raw.h>
#include <korvu/skbuff.h>
#include <korvu/sock.h>
#include <korvu/tcp.h>
#include <korvu/timekeeping.h>
#include <korvu/udp.h>
#include <uapi/korvu/if_ether.h>
#include <uapi/korvu/if_packet.h>

#include "ip6_input_internal.h"

extern "C" {

} // extern "C"

namespace {

/* Until IPsec: no packet carries a secure path and no namespace has
 * inbound policies, so every packet passes. */
bool xfrm6_policy_check_in(struct sk_buff *skb)
{
	(void)skb;
	return true;
}

/* A delivered packet needs its connection-tracking entry no more. */
void drop_conntrack(struct sk_buff *skb)
{
	if (skb->_nfct) {
		nf_conntrack_put(skb->_nfct & NFCT_PTRMASK);
		skb->_nfct = 0;
	}
}

bool has_valid_route(const struct sk_buff *skb)
{
	struct dst_entry *dst = skb_dst(skb);
	return dst && !(dst->flags & DST_METADATA);
}

void list_take(struct sk_buff *skb)
{
	list_del(&skb->list);
	skb_mark_not_on_list(skb);
}

/* The low two bits of the traffic class. */
u8 ip6_ecn(const struct ipv6hdr *hdr) { return (hdr->flow_lbl[0] >> 4) & 3; }

/* A scope-1 or scope-0 multicast destination. */
u8 mc_scope(const struct in6_addr *a) { return a->s6_addr[1] & 0x0f; }

/* The L3 master of the receiving device takes the packet when it wants
 * it; NULL when it did. */
struct sk_buff *l3mdev_ip6_rcv(struct sk_buff *skb)
{
	struct net_device *master = nullptr;

	if (netif_is_l3_slave(skb->dev))
		master = netdev_master_upper_dev_get_rcu(skb->dev);
	else if (netif_is_l3_master(skb->dev))
		master = skb->dev;
	if (master && master->l3mdev_ops) {
		auto *ops = static_cast<const struct l3mdev_ops *>(master->l3mdev_ops);
		if (ops->l3mdev_l3_rcv)
			skb = ops->l3mdev_l3_rcv(master, skb, AF_INET6);
	}
	return skb;
}

/* The device a delivered packet counts as arriving on: the layer-3 slave
 * it came in through, or its own; NULL when that slave is gone. */
struct net_device *delivery_dev(struct net *net, struct sk_buff *skb)
{
	if (IP6CB(skb)->flags & IP6SKB_L3SLAVE)
		return dev_get_by_index_rcu(net, IP6CB(skb)->iif);
	return skb->dev;
}

int ip6_dst_input(struct sk_buff *skb)
{
	if (!skb_dst(skb)) {
		/* No route was attached: nowhere to take the packet. */
		kfree_skb_reason(skb, SKB_DROP_REASON_IP_INNOROUTES);
		return NET_RX_DROP;
	}
	if (skb_dst(skb)->input == ip6_input)
		return ip6_input(skb);
	if (skb_dst(skb)->input == ip_local_deliver)
		return ip_local_deliver(skb);
	return skb_dst(skb)->input(skb);
}

void ip6_sublist_rcv_finish(struct list_head *head)
{
	struct sk_buff *skb, *next;

	list_for_each_entry_safe(skb, next, head, list) {
		list_take(skb);
		ip6_dst_input(skb);
	}
}

/* A packet whose route may stand for the next one to the same
 * destination; NULL when routes may depend on more than that: rules of
 * the namespace's own may choose by source, mark or device. */
struct sk_buff *ip6_extract_route_hint(const struct net *net, struct sk_buff *skb)
{
	if (net->ipv6.fib6_has_custom_rules || net->ipv6.fib6_routes_require_src ||
	    (IP6CB(skb)->flags & IP6SKB_MULTIPATH))
		return nullptr;
	return skb;
}

void ip6_list_rcv_finish(struct net *net, struct list_head *head)
{
	struct sk_buff *skb, *next, *hint = nullptr;
	struct dst_entry *curr_dst = nullptr;
	LIST_HEAD(sublist);

	list_for_each_entry_safe(skb, next, head, list) {
		list_take(skb);
		skb = l3mdev_ip6_rcv(skb);
		if (!skb)
			continue;

		if (hint && !skb_dst(skb) && ipv6_addr_equal(&ipv6_hdr(hint)->daddr, &ipv6_hdr(skb)->daddr))
			skb_dst_copy(skb, hint);
		else
			ip6_rcv_finish_core(net, nullptr, skb);

		struct dst_entry *dst = skb_dst(skb);
		if (curr_dst != dst) {
			hint = dst ? ip6_extract_route_hint(net, skb) : nullptr;
			/* A new route: send what was gathered for the old. */
			if (!list_empty(&sublist))
				ip6_sublist_rcv_finish(&sublist);
			INIT_LIST_HEAD(&sublist);
			curr_dst = dst;
		}
		list_add_tail(&skb->list, &sublist);
	}
	ip6_sublist_rcv_finish(&sublist);
}

int ip6_input_finish(struct net *net, struct sock *sk, struct sk_buff *skb)
{
	(void)sk;
	/* A delivery time set on the way out becomes a receive time. */
	if (skb->tstamp_type != SKB_CLOCK_REALTIME) {
		skb->tstamp_type = SKB_CLOCK_REALTIME;
		skb->tstamp = static_branch_unlikely(&netstamp_needed_key) ? ktime_get_real() : 0;
	}
	rcu_read_lock();
	ip6_protocol_deliver_rcu(net, skb, 0, false);
	rcu_read_unlock();
	return 0;
}

struct packet_type ipv6_packet_type = {
	.type = htons(ETH_P_IPV6),
	.func = ipv6_rcv,
	.list_func = ipv6_list_rcv,
};

} // namespace

bool ip6_rcv_is_mld(struct sk_buff *skb, int nexthdr, int offset)
{
	u8 _type;

	if (nexthdr != NEXTHDR_ICMP)
		return false;
	const u8 *type = (const u8 *)skb_header_pointer(skb, offset, 1, &_type);
	if (!type || offset < 0 || (unsigned int)offset >= skb->len)
		return false;
	return *type == ICMPV6_MGM_QUERY || *type == ICMPV6_MGM_REPORT || *type == ICMPV6_MGM_REDUCTION ||
	       *type == ICMPV6_MLD2_REPORT;
}

extern "C" {

struct sk_buff *ip6_rcv_core(struct sk_buff *skb, struct net_device *dev, struct net *net)
{
	enum skb_drop_reason reason = SKB_DROP_REASON_NOT_SPECIFIED;
	const struct ipv6hdr *hdr;
	struct inet6_dev *idev;
	u32 pkt_len;

	if (skb->pkt_type == PACKET_OTHERHOST) {
		netdev_core_stats_inc(dev, offsetof(struct net_device_core_stats, rx_otherhost_dropped));
		kfree_skb_reason(skb, SKB_DROP_REASON_OTHERHOST);
		return nullptr;
	}

	rcu_read_lock();
	idev = ip6_rcv_idev(skb->dev);
	IP6_UPD_PO_STATS(net, idev, IPSTATS_MIB_IN, skb->len);

	skb = skb_share_check(skb, GFP_ATOMIC);
	if (!skb || !idev || READ_ONCE(idev->cnf.disable_ipv6)) {
		IP6_INC_STATS(net, idev, IPSTATS_MIB_INDISCARDS);
		if (idev && READ_ONCE(idev->cnf.disable_ipv6))
			reason = SKB_DROP_REASON_IPV6DISABLED;
		goto drop;
	}

	memset(IP6CB(skb), 0, sizeof(struct inet6_skb_parm));
	IP6CB(skb)->iif = has_valid_route(skb) ? skb_dst(skb)->dev->ifindex : dev->ifindex;

	if (!pskb_may_pull(skb, sizeof(*hdr)))
		goto err;
	hdr = ipv6_hdr(skb);
	if (hdr->version != 6) {
		reason = SKB_DROP_REASON_UNHANDLED_PROTO;
		goto err_reason;
	}

	IP6_ADD_STATS(net, idev, IPSTATS_MIB_NOECTPKTS + ip6_ecn(hdr),
		      skb_shinfo(skb)->gso_segs > 1 ? skb_shinfo(skb)->gso_segs : 1);

	/* ::1 belongs to loopback alone. */
	if ((ipv6_addr_loopback(&hdr->saddr) || ipv6_addr_loopback(&hdr->daddr)) &&
	    !(dev->flags & IFF_LOOPBACK) && !netif_is_l3_master(dev))
		goto err;

	/* Interface-local multicast never comes off a wire. */
	if (ipv6_addr_is_multicast(&hdr->daddr) && mc_scope(&hdr->daddr) == 1 &&
	    skb->pkt_type != PACKET_LOOPBACK && !(dev->flags & IFF_LOOPBACK))
		goto err;

	if (!ipv6_addr_is_multicast(&hdr->daddr) &&
	    (skb->pkt_type == PACKET_BROADCAST || skb->pkt_type == PACKET_MULTICAST) &&
	    READ_ONCE(idev->cnf.drop_unicast_in_l2_multicast)) {
		reason = SKB_DROP_REASON_UNICAST_IN_L2_MULTICAST;
		goto err_reason;
	}

	/* Scope 0 is reserved; a group is never a source. */
	if (ipv6_addr_is_multicast(&hdr->daddr) && mc_scope(&hdr->daddr) == 0)
		goto err;
	if (ipv6_addr_is_multicast(&hdr->saddr))
		goto err;

	skb->transport_header = skb->network_header + sizeof(*hdr);
	IP6CB(skb)->nhoff = offsetof(struct ipv6hdr, nexthdr);

	pkt_len = ntohs(hdr->payload_len);
	/* A zero length with hop-by-hop options waits for a jumbo payload
	 * option to give the real one. */
	if (pkt_len || hdr->nexthdr != NEXTHDR_HOP) {
		if (pkt_len + sizeof(struct ipv6hdr) > skb->len) {
			IP6_INC_STATS(net, idev, IPSTATS_MIB_INTRUNCATEDPKTS);
			reason = SKB_DROP_REASON_PKT_TOO_SMALL;
			goto drop;
		}
		if (pskb_trim_rcsum(skb, pkt_len + sizeof(struct ipv6hdr)))
			goto err;
		hdr = ipv6_hdr(skb);
	}

	if (hdr->nexthdr == NEXTHDR_HOP) {
		if (ipv6_parse_hopopts(skb) < 0) {
			IP6_INC_STATS(net, idev, IPSTATS_MIB_INHDRERRORS);
			rcu_read_unlock();
			return nullptr;
		}
	}
	rcu_read_unlock();

	/* A socket a BPF lookup attached in advance stays with the packet. */
	if (skb->destructor != sock_pfree)
		skb_orphan(skb);
	return skb;

err:
	reason = SKB_DROP_REASON_IP_INHDR;
err_reason:
	IP6_INC_STATS(net, idev, IPSTATS_MIB_INHDRERRORS);
drop:
	rcu_read_unlock();
	kfree_skb_reason(skb, reason);
	return nullptr;
}

void ip6_rcv_finish_core(struct net *net, struct sock *sk, struct sk_buff *skb)
{
	(void)sk;
	/* A connected TCP or UDP flow's socket, and the input route it
	 * kept, are found ahead of routing. */
	if (READ_ONCE(net->ipv4.sysctl_ip_early_demux) && !skb_dst(skb) && !skb->sk) {
		const u8 nexthdr = ipv6_hdr(skb)->nexthdr;

		if (nexthdr == IPPROTO_TCP && READ_ONCE(net->ipv4.sysctl_tcp_early_demux))
			tcp_v6_early_demux(skb);
		else if (nexthdr == IPPROTO_UDP && READ_ONCE(net->ipv4.sysctl_udp_early_demux))
			udp_v6_early_demux(skb);
	}
	if (!has_valid_route(skb))
		ip6_route_input(skb);
}

int ip6_rcv_finish(struct net *net, struct sock *sk, struct sk_buff *skb)
{
	skb = l3mdev_ip6_rcv(skb);
	if (!skb)
		return NET_RX_SUCCESS;
	ip6_rcv_finish_core(net, sk, skb);
	return ip6_dst_input(skb);
}

int ipv6_rcv(struct sk_buff *skb, struct net_device *dev, struct packet_type *pt, struct net_device *orig_dev)
{
	struct net *net = dev_net(skb->dev);

	(void)pt;
	(void)orig_dev;
	skb = ip6_rcv_core(skb, dev, net);
	if (!skb)
		return NET_RX_DROP;
	return NF_HOOK(NFPROTO_IPV6, NF_INET_PRE_ROUTING, net, nullptr, skb, dev, nullptr, ip6_rcv_finish);
}

void ip6_sublist_rcv(struct list_head *head, struct net_device *dev, struct net *net)
{
	NF_HOOK_LIST(NFPROTO_IPV6, NF_INET_PRE_ROUTING, net, nullptr, head, dev, nullptr, ip6_rcv_finish);
	ip6_list_rcv_finish(net, head);
}

void ipv6_list_rcv(struct list_head *head, struct packet_type *pt, struct net_device *orig_dev)
{
	struct net_device *curr_dev = nullptr;
	struct net *curr_net = nullptr;
	struct sk_buff *skb, *next;
	LIST_HEAD(sublist);

	(void)pt;
	(void)orig_dev;
	list_for_each_entry_safe(skb, next, head, list) {
		struct net_device *dev = skb->dev;
		struct net *net = dev_net(dev);

		list_take(skb);
		skb = ip6_rcv_core(skb, dev, net);
		if (!skb)
			continue;
		if (curr_dev != dev || curr_net != net) {
			/* Another device or namespace: finish the sub-list. */
			if (!list_empty(&sublist))
				ip6_sublist_rcv(&sublist, curr_dev, curr_net);
			INIT_LIST_HEAD(&sublist);
			curr_dev = dev;
			curr_net = net;
		}
		list_add_tail(&skb->list, &sublist);
	}
	if (!list_empty(&sublist))
		ip6_sublist_rcv(&sublist, curr_dev, curr_net);
}

void ip6_protocol_deliver_rcu(struct net *net, struct sk_buff *skb, int nexthdr, bool have_final)
{
	enum skb_drop_reason reason = SKB_DROP_REASON_NOT_SPECIFIED;
	const struct inet6_protocol *ipprot;
	struct inet6_dev *idev = ip6_route_idev(skb);
	bool raw;
	int ret;

resubmit:
	if (!have_final) {
		if (!pskb_pull(skb, skb_transport_offset(skb)))
			goto discard;
		nexthdr = skb_network_header(skb)[IP6CB(skb)->nhoff];
	}
resubmit_final:
	raw = raw6_local_deliver(skb, nexthdr);
	ipprot = rcu_dereference(inet6_protos[nexthdr]);
	if (!ipprot) {
		if (raw) {
			IP6_INC_STATS(net, idev, IPSTATS_MIB_INDELIVERS);
			consume_skb(skb);
			return;
		}
		if (!xfrm6_policy_check_in(skb)) {
			kfree_skb_reason(skb, SKB_DROP_REASON_XFRM_POLICY);
			return;
		}
		IP6_INC_STATS(net, idev, IPSTATS_MIB_INUNKNOWNPROTOS);
		icmpv6_send(skb, ICMPV6_PARAMPROB, ICMPV6_UNK_NEXTHDR, IP6CB(skb)->nhoff);
		kfree_skb_reason(skb, SKB_DROP_REASON_IP_NOPROTO);
		return;
	}

	if (have_final && !(ipprot->flags & INET6_PROTO_FINAL))
		goto discard;

	if ((ipprot->flags & INET6_PROTO_FINAL) && !have_final) {
		have_final = true;
		/* The headers before the transport are out of its sum. */
		skb_postpull_rcsum(skb, skb_network_header(skb), skb_network_header_len(skb));
		const struct ipv6hdr *hdr = ipv6_hdr(skb);
		struct net_device *dev = delivery_dev(net, skb);
		if (!dev)
			goto discard;
		/* MLD reaches its code even for groups not joined. */
		if (ipv6_addr_is_multicast(&hdr->daddr) && !ipv6_chk_mcast_addr(dev, &hdr->daddr, &hdr->saddr) &&
		    !ip6_rcv_is_mld(skb, nexthdr, 0)) {
			reason = SKB_DROP_REASON_IP_INADDRERRORS;
			goto discard;
		}
	}

	if (!(ipprot->flags & INET6_PROTO_NOPOLICY)) {
		if (!xfrm6_policy_check_in(skb)) {
			reason = SKB_DROP_REASON_XFRM_POLICY;
			goto discard;
		}
		drop_conntrack(skb);
	}

	ret = ipprot->handler(skb);
	if (ret > 0) {
		if (ipprot->flags & INET6_PROTO_FINAL) {
			/* An encapsulated payload, named by the transport. */
			nexthdr = ret;
			goto resubmit_final;
		}
		goto resubmit;
	}
	if (ret == 0)
		IP6_INC_STATS(net, idev, IPSTATS_MIB_INDELIVERS);
	return;

discard:
	IP6_INC_STATS(net, idev, IPSTATS_MIB_INDISCARDS);
	kfree_skb_reason(skb, reason);
}

int ip6_input(struct sk_buff *skb)
{
	return NF_HOOK(NFPROTO_IPV6, NF_INET_LOCAL_IN, dev_net(skb->dev), nullptr, skb, skb->dev, nullptr,
		       ip6_input_finish);
}

int ip6_mc_input(struct sk_buff *skb)
{
	const struct ipv6hdr *hdr = ipv6_hdr(skb);
	struct net *net = ip6_rcv_net(skb);

	IP6_UPD_PO_STATS(net, ip6_rcv_idev(skb->dev), IPSTATS_MIB_INMCAST, skb->len);

	struct net_device *dev = delivery_dev(net, skb);
	if (!dev) {
		kfree_skb(skb);
		return -ENODEV;
	}
	/* Until IPv6 multicast routing: no namespace forwards multicast, so
	 * only what this host listens to is taken. */
	if (ipv6_chk_mcast_addr(dev, &hdr->daddr, nullptr))
		ip6_input(skb);
	else
		kfree_skb(skb);
	return 0;
}

int ipv6_packet_init(void)
{
	int err = ipv6_exthdrs_init();
	if (err)
		return err;
	err = ipv6_frag_init();
	if (err) {
		ipv6_exthdrs_exit();
		return err;
	}
	dev_add_pack(&ipv6_packet_type);
	return 0;
}

void ipv6_packet_cleanup(void)
{
	dev_remove_pack(&ipv6_packet_type);
	ipv6_frag_exit();
	ipv6_exthdrs_exit();
}

} // extern "C"
