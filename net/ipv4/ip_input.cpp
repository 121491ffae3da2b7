/* The IPv4 receive path: header checks with their counters, the
 * pre-routing hook, the input route, options, and local delivery to raw
 * sockets and the registered transport handlers.
 *
 * Runs in soft-interrupt context inside the device core's RCU read side;
 * counters are per-CPU, and the handler table, the router-alert chain and
 * routes are read under RCU. Nothing here takes a lock. */
#include <korvu/icmp.h>
#include <korvu/inetdevice.h>
#include <korvu/ip.h>
#include <korvu/tcp.h>
#include <korvu/udp.h>
#include <korvu/ip_fib.h>
#include <korvu/l3mdev.h>
#include <korvu/net_namespace.h>
#include <korvu/netdevice.h>
#include <korvu/netfilter.h>
#include <korvu/printk.h>
#include <korvu/protocol.h>
#include <korvu/raw.h>
#include <korvu/route.h>
#include <korvu/skbuff.h>
#include <korvu/timekeeping.h>

namespace {

constexpr int ICMP_DEST_UNREACHABLE = 3;
constexpr int ICMP_PROTOCOL_UNREACHABLE = 2;

/* The inbound IPsec check of a delivered packet. Until IPsec: no packet
 * carries a secure path and no namespace has inbound policies, so every
 * packet passes. */
bool xfrm4_policy_check_in(struct sk_buff *skb)
{
	(void)skb;
	return true;
}

void drop(struct sk_buff *skb, enum skb_drop_reason reason) { kfree_skb_reason(skb, reason); }

/* A route that can carry the packet, as opposed to none or metadata. */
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

/* A delivered packet needs its connection-tracking entry no more. */
void drop_conntrack(struct sk_buff *skb)
{
	if (skb->_nfct) {
		nf_conntrack_put(skb->_nfct & NFCT_PTRMASK);
		skb->_nfct = 0;
	}
}

/* The header checks; the packet, possibly a private clone, or NULL when
 * it was dropped. */
struct sk_buff *ip_rcv_core(struct sk_buff *skb, struct net *net)
{
	enum skb_drop_reason drop_reason = SKB_DROP_REASON_NOT_SPECIFIED;
	const struct iphdr *iph;
	u32 len;

	/* A frame for another host, seen because the device listens to
	 * everything, is none of IP's business. */
	if (skb->pkt_type == PACKET_OTHERHOST) {
		netdev_core_stats_inc(skb->dev, offsetof(struct net_device_core_stats, rx_otherhost_dropped));
		drop_reason = SKB_DROP_REASON_OTHERHOST;
		goto drop;
	}

	__IP_UPD_PO_STATS(net, IPSTATS_MIB_IN, skb->len);

	skb = skb_share_check(skb, GFP_ATOMIC);
	if (!skb) {
		__IP_INC_STATS(net, IPSTATS_MIB_INDISCARDS);
		return nullptr;
	}

	drop_reason = SKB_DROP_REASON_IP_INHDR;
	if (!pskb_may_pull(skb, sizeof(struct iphdr)))
		goto inhdr_error;

	iph = ip_hdr(skb);
	if (iph->ihl < 5 || iph->version != 4)
		goto inhdr_error;

	__IP_ADD_STATS(net, IPSTATS_MIB_NOECTPKTS + (iph->tos & 3),
		       skb_shinfo(skb)->gso_segs > 1 ? skb_shinfo(skb)->gso_segs : 1);

	if (!pskb_may_pull(skb, iph->ihl * 4))
		goto inhdr_error;
	iph = ip_hdr(skb);

	if (unlikely(ip_fast_csum((const u8 *)iph, iph->ihl)))
		goto csum_error;

	len = ntohs(iph->tot_len);
	if (len == 0 && skb_is_gso(skb) && (skb_shinfo(skb)->gso_type & (SKB_GSO_TCPV4 | SKB_GSO_TCPV6)))
		len = skb->len - skb_network_offset(skb);
	if (skb->len < len) {
		drop_reason = SKB_DROP_REASON_PKT_TOO_SMALL;
		__IP_INC_STATS(net, IPSTATS_MIB_INTRUNCATEDPKTS);
		goto drop;
	} else if (len < (u32)(iph->ihl * 4)) {
		goto inhdr_error;
	}

	/* Link-layer padding beyond the datagram goes. */
	if (pskb_trim_rcsum(skb, len)) {
		__IP_INC_STATS(net, IPSTATS_MIB_INDISCARDS);
		drop_reason = SKB_DROP_REASON_NOT_SPECIFIED;
		goto drop;
	}

	iph = ip_hdr(skb);
	skb->transport_header = skb->network_header + iph->ihl * 4;

	memset(IPCB(skb), 0, sizeof(struct inet_skb_parm));
	IPCB(skb)->iif = skb->skb_iif;

	/* A socket a BPF lookup attached in advance stays with the packet. */
	if (skb->destructor != sock_pfree)
		skb_orphan(skb);
	return skb;

csum_error:
	drop_reason = SKB_DROP_REASON_IP_CSUM;
	__IP_INC_STATS(net, IPSTATS_MIB_CSUMERRORS);
inhdr_error:
	__IP_INC_STATS(net, IPSTATS_MIB_INHDRERRORS);
drop:
	drop(skb, drop_reason);
	return nullptr;
}

/* The L3 master of the receiving device takes the packet when it wants
 * it; NULL when it did. */
struct sk_buff *l3mdev_ip_rcv(struct sk_buff *skb)
{
	struct net_device *master = nullptr;

	if (netif_is_l3_slave(skb->dev))
		master = netdev_master_upper_dev_get_rcu(skb->dev);
	else if (netif_is_l3_master(skb->dev))
		master = skb->dev;
	if (master && master->l3mdev_ops) {
		auto *ops = static_cast<const struct l3mdev_ops *>(master->l3mdev_ops);
		if (ops->l3mdev_l3_rcv)
			skb = ops->l3mdev_l3_rcv(master, skb, AF_INET);
	}
	return skb;
}

/* The options of a header longer than 20 bytes; false when the packet
 * must be dropped (it is not freed here). */
bool ip_rcv_options(struct sk_buff *skb, struct net_device *dev)
{
	struct ip_options *opt;
	const struct iphdr *iph;

	/* The options may be rewritten: the header must be private. */
	if (skb_cow(skb, skb_headroom(skb))) {
		__IP_INC_STATS(dev_net(dev), IPSTATS_MIB_INDISCARDS);
		return false;
	}

	iph = ip_hdr(skb);
	opt = &IPCB(skb)->opt;
	opt->optlen = iph->ihl * 4 - sizeof(struct iphdr);

	if (ip_options_compile(dev_net(dev), opt, skb)) {
		__IP_INC_STATS(dev_net(dev), IPSTATS_MIB_INHDRERRORS);
		return false;
	}

	if (unlikely(opt->srr)) {
		struct in_device *in_dev = __in_dev_get_rcu(dev);

		if (in_dev) {
			if (!IPV4_DEVCONF_ALL(dev_net(dev), ACCEPT_SOURCE_ROUTE) ||
			    !IN_DEV_CONF_GET(in_dev, ACCEPT_SOURCE_ROUTE)) {
				if (IN_DEV_ORCONF(in_dev, LOG_MARTIANS) && net_ratelimit())
					pr_info("IPv4: source route option %pI4 -> %pI4\n", &iph->saddr, &iph->daddr);
				return false;
			}
		}
		if (ip_options_rcv_srr(skb, dev))
			return false;
	}
	return true;
}

/* Route the packet and check what the route says about it; 0, or the
 * packet was dropped (freed here) and the result is NET_RX_DROP. */
int ip_rcv_finish_core(struct net *net, struct sk_buff *skb, struct net_device *dev, const struct sk_buff *hint)
{
	const struct iphdr *iph = ip_hdr(skb);
	enum skb_drop_reason drop_reason = SKB_DROP_REASON_NOT_SPECIFIED;
	struct rtable *rt;
	int err;

	if (hint && !has_valid_route(skb) && iph->daddr == ip_hdr(hint)->daddr && iph->tos == ip_hdr(hint)->tos) {
		err = ip_route_use_hint(skb, iph->daddr, iph->saddr, iph->tos, dev, hint);
		if (unlikely(err))
			goto drop_error;
	}

	/* A connected socket found ahead of routing lends its cached input
	 * route. */
	if (READ_ONCE(net->ipv4.sysctl_ip_early_demux) && !skb_dst(skb) && !skb->sk && !ip_is_fragment(iph)) {
		if (iph->protocol == IPPROTO_UDP && READ_ONCE(net->ipv4.sysctl_udp_early_demux))
			err = udp_v4_early_demux(skb);
		else if (iph->protocol == IPPROTO_TCP && READ_ONCE(net->ipv4.sysctl_tcp_early_demux))
			err = tcp_v4_early_demux(skb);
		else
			err = 0;
		if (unlikely(err))
			goto drop_error;
		/* The header may have moved. */
		iph = ip_hdr(skb);
	}

	if (!has_valid_route(skb)) {
		err = ip_route_input_noref(skb, iph->daddr, iph->saddr, iph->tos, dev);
		if (unlikely(err))
			goto drop_error;
	} else {
		struct in_device *in_dev = __in_dev_get_rcu(dev);

		if (in_dev && IN_DEV_ORCONF(in_dev, NOPOLICY))
			IPCB(skb)->flags |= IPSKB_NOPOLICY;
	}

	rt = skb_rtable(skb);
	if (unlikely(rt->dst.tclassid)) {
		struct ip_rt_acct *st = this_cpu_ptr(ip_rt_acct);
		u32 idx = rt->dst.tclassid;

		st[idx & 0xFF].o_packets++;
		st[idx & 0xFF].o_bytes += skb->len;
		st[(idx >> 16) & 0xFF].i_packets++;
		st[(idx >> 16) & 0xFF].i_bytes += skb->len;
	}

	if (iph->ihl > 5 && !ip_rcv_options(skb, dev))
		goto drop;

	if (rt->rt_type == RTN_MULTICAST) {
		__IP_UPD_PO_STATS(net, IPSTATS_MIB_INMCAST, skb->len);
	} else if (rt->rt_type == RTN_BROADCAST) {
		__IP_UPD_PO_STATS(net, IPSTATS_MIB_INBCAST, skb->len);
	} else if (skb->pkt_type == PACKET_BROADCAST || skb->pkt_type == PACKET_MULTICAST) {
		struct in_device *in_dev = __in_dev_get_rcu(dev);

		/* A unicast datagram in a link-layer broadcast or multicast
		 * frame is refused where the device is told to. */
		if (in_dev && IN_DEV_ORCONF(in_dev, DROP_UNICAST_IN_L2_MULTICAST)) {
			drop_reason = SKB_DROP_REASON_UNICAST_IN_L2_MULTICAST;
			goto drop;
		}
	}
	return NET_RX_SUCCESS;

drop:
	kfree_skb_reason(skb, drop_reason);
	return NET_RX_DROP;

drop_error:
	if (err == -EXDEV) {
		drop_reason = SKB_DROP_REASON_IP_RPFILTER;
		__NET_INC_STATS(net, KORVU_MIB_IPRPFILTER);
	}
	goto drop;
}

int dst_input(struct sk_buff *skb)
{
	if (skb_dst(skb)->input == ip_local_deliver)
		return ip_local_deliver(skb);
	return skb_dst(skb)->input(skb);
}

int ip_rcv_finish(struct net *net, struct sock *sk, struct sk_buff *skb)
{
	struct net_device *dev = skb->dev;
	int ret;

	skb = l3mdev_ip_rcv(skb);
	if (!skb)
		return NET_RX_SUCCESS;

	ret = ip_rcv_finish_core(net, skb, dev, nullptr);
	if (ret != NET_RX_DROP)
		ret = dst_input(skb);
	return ret;
}

void ip_sublist_rcv_finish(struct list_head *head)
{
	struct sk_buff *skb, *next;

	list_for_each_entry_safe(skb, next, head, list) {
		list_take(skb);
		dst_input(skb);
	}
}

/* A route of a packet that may stand for the next one to the same
 * destination; NULL when it may not. */
struct sk_buff *ip_extract_route_hint(const struct net *net, struct sk_buff *skb, int rt_type)
{
	(void)rt_type;
	if (fib4_has_custom_rules(net) || ip_hdr(skb)->daddr == htonl(0) || ip_hdr(skb)->daddr == htonl(0xffffffff) ||
	    (IPCB(skb)->flags & IPSKB_MULTIPATH))
		return nullptr;
	return skb;
}

void ip_list_rcv_finish(struct net *net, struct list_head *head)
{
	struct sk_buff *skb, *next, *hint = nullptr;
	struct dst_entry *curr_dst = nullptr;
	LIST_HEAD(sublist);

	list_for_each_entry_safe(skb, next, head, list) {
		struct net_device *dev = skb->dev;
		struct dst_entry *dst;

		list_take(skb);
		skb = l3mdev_ip_rcv(skb);
		if (!skb)
			continue;
		if (ip_rcv_finish_core(net, skb, dev, hint) == NET_RX_DROP)
			continue;

		dst = skb_dst(skb);
		if (curr_dst != dst) {
			hint = ip_extract_route_hint(net, skb, dst_rtable(dst)->rt_type);
			/* A new route: send what was gathered for the old. */
			if (!list_empty(&sublist))
				ip_sublist_rcv_finish(&sublist);
			INIT_LIST_HEAD(&sublist);
			curr_dst = dst;
		}
		list_add_tail(&skb->list, &sublist);
	}
	ip_sublist_rcv_finish(&sublist);
}

void ip_sublist_rcv(struct list_head *head, struct net_device *dev, struct net *net)
{
	NF_HOOK_LIST(NFPROTO_IPV4, NF_INET_PRE_ROUTING, net, nullptr, head, dev, nullptr, ip_rcv_finish);
	ip_list_rcv_finish(net, head);
}

int ip_local_deliver_finish(struct net *net, struct sock *sk, struct sk_buff *skb)
{
	(void)sk;
	/* A delivery time set on the way out becomes a receive time. */
	if (skb->tstamp_type != SKB_CLOCK_REALTIME) {
		skb->tstamp_type = SKB_CLOCK_REALTIME;
		skb->tstamp = static_branch_unlikely(&netstamp_needed_key) ? ktime_get_real() : 0;
	}
	__skb_pull(skb, skb_network_header_len(skb));

	rcu_read_lock();
	ip_protocol_deliver_rcu(net, skb, ip_hdr(skb)->protocol);
	rcu_read_unlock();
	return 0;
}

} // namespace

extern "C" {

int ip_rcv(struct sk_buff *skb, struct net_device *dev, struct packet_type *pt, struct net_device *orig_dev)
{
	struct net *net = dev_net(dev);

	(void)pt;
	(void)orig_dev;
	skb = ip_rcv_core(skb, net);
	if (!skb)
		return NET_RX_DROP;
	return NF_HOOK(NFPROTO_IPV4, NF_INET_PRE_ROUTING, net, nullptr, skb, dev, nullptr, ip_rcv_finish);
}

void ip_list_rcv(struct list_head *head, struct packet_type *pt, struct net_device *orig_dev)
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
		skb = ip_rcv_core(skb, net);
		if (!skb)
			continue;

		if (curr_dev != dev || curr_net != net) {
			/* Another device or namespace: finish the sub-list. */
			if (!list_empty(&sublist))
				ip_sublist_rcv(&sublist, curr_dev, curr_net);
			INIT_LIST_HEAD(&sublist);
			curr_dev = dev;
			curr_net = net;
		}
		list_add_tail(&skb->list, &sublist);
	}
	if (!list_empty(&sublist))
		ip_sublist_rcv(&sublist, curr_dev, curr_net);
}

int ip_local_deliver(struct sk_buff *skb)
{
	struct net *net = dev_net(skb->dev);

	if (ip_is_fragment(ip_hdr(skb))) {
		if (ip_defrag(net, skb, IP_DEFRAG_LOCAL_DELIVER))
			return 0;
	}
	return NF_HOOK(NFPROTO_IPV4, NF_INET_LOCAL_IN, net, nullptr, skb, skb->dev, nullptr, ip_local_deliver_finish);
}

void ip_protocol_deliver_rcu(struct net *net, struct sk_buff *skb, int protocol)
{
	const struct net_protocol *ipprot;
	int raw, ret;

resubmit:
	raw = raw_local_deliver(skb, protocol);

	ipprot = rcu_dereference(inet_protos[protocol]);
	if (ipprot) {
		if (!ipprot->no_policy) {
			if (!xfrm4_policy_check_in(skb)) {
				kfree_skb_reason(skb, SKB_DROP_REASON_XFRM_POLICY);
				return;
			}
			drop_conntrack(skb);
		}
		ret = ipprot->handler(skb);
		if (ret < 0) {
			protocol = -ret;
			goto resubmit;
		}
		__IP_INC_STATS(net, IPSTATS_MIB_INDELIVERS);
	} else {
		if (!raw) {
			if (xfrm4_policy_check_in(skb)) {
				__IP_INC_STATS(net, IPSTATS_MIB_INUNKNOWNPROTOS);
				__icmp_send(skb, ICMP_DEST_UNREACHABLE, ICMP_PROTOCOL_UNREACHABLE, 0, &IPCB(skb)->opt);
			}
			kfree_skb_reason(skb, SKB_DROP_REASON_IP_NOPROTO);
		} else {
			__IP_INC_STATS(net, IPSTATS_MIB_INDELIVERS);
			consume_skb(skb);
		}
	}
}

bool ip_call_ra_chain(struct sk_buff *skb)
{
	struct ip_ra_chain *ra;
	u8 protocol = ip_hdr(skb)->protocol;
	struct sock *last = nullptr;
	struct net_device *dev = skb->dev;
	struct net *net = dev_net(dev);

	for (ra = rcu_dereference(net->ipv4.ra_chain); ra; ra = rcu_dereference(ra->next)) {
		struct sock *sk = ra->sk;

		if (sk && inet_sk(sk)->inet_num == protocol &&
		    (!sk->sk_bound_dev_if || sk->sk_bound_dev_if == dev->ifindex)) {
			if (ip_is_fragment(ip_hdr(skb))) {
				if (ip_defrag(net, skb, IP_DEFRAG_CALL_RA_CHAIN))
					return true;
			}
			if (last) {
				struct sk_buff *skb2 = skb_clone(skb, GFP_ATOMIC);

				if (skb2)
					raw_rcv(last, skb2);
			}
			last = sk;
		}
	}
	if (last) {
		raw_rcv(last, skb);
		return true;
	}
	return false;
}

} // extern "C"
