/* Forwarding: a received packet whose route leads to another host is checked,
 * has its TTL spent, may make this host tell its sender of a better first
 * hop, and goes through the forward hook to the route's output. Runs in
 * soft-interrupt context under the receive path's RCU read lock; every
 * refusal frees the packet and returns 1. */
#include <korvu/icmp.h>
#include <korvu/ip.h>
#include <korvu/net_namespace.h>
#include <korvu/netdevice.h>
#include <korvu/netfilter.h>
#include <korvu/route.h>
#include <korvu/skbuff.h>
#include <korvu/snmp.h>

namespace {

/* Buffer priority by TOS, for hosts that derive one. */
constexpr u8 ip_tos2prio[16] = {0, 0, 0, 0, 2, 2, 2, 2, 6, 6, 6, 6, 4, 4, 4, 4};

/* Whether a packet with DF set is too big for mtu. A reassembled
 * datagram counts by its largest fragment, and an aggregate by its
 * segments. */
bool ip_exceeds_mtu(const struct sk_buff *skb, unsigned int mtu)
{
	if (skb->len <= mtu)
		return false;
	if (!(ip_hdr(skb)->frag_off & htons(IP_DF)))
		return false;
	if (IPCB(skb)->frag_max_size && IPCB(skb)->frag_max_size > mtu)
		return true;
	if (skb->ignore_df)
		return false;
	if (skb_is_gso(skb) && skb_gso_validate_network_len(skb, mtu))
		return false;
	return true;
}

/* Takes one off the TTL and mends the header checksum for it. */
void ip_decrease_ttl(struct iphdr *iph)
{
	u32 check = (u32)iph->check;

	check += (u32)htons(0x0100);
	iph->check = (__sum16)(check + (check >= 0xFFFF));
	iph->ttl--;
}

void drop(struct sk_buff *skb, enum skb_drop_reason reason) { kfree_skb_reason(skb, reason); }

} // namespace

extern "C" {

int ip_forward_finish(struct net *net, struct sock *sk, struct sk_buff *skb)
{
	struct ip_options *opt = &(IPCB(skb)->opt);

	if (unlikely(opt->optlen))
		ip_forward_options(skb);
	/* A receive stamp means nothing on the way out; a delivery time
	 * does. */
	if (skb->tstamp_type == SKB_CLOCK_REALTIME)
		skb->tstamp = 0;
	return dst_output(net, sk, skb);
}

int ip_forward(struct sk_buff *skb)
{
	u32 mtu;
	struct iphdr *iph;
	struct rtable *rt;
	struct ip_options *opt = &(IPCB(skb)->opt);
	struct net *net;

	if (skb->pkt_type != PACKET_HOST) {
		drop(skb, SKB_DROP_REASON_NOT_SPECIFIED);
		return 1;
	}
	if (unlikely(skb->sk)) {
		drop(skb, SKB_DROP_REASON_NOT_SPECIFIED);
		return 1;
	}
	/* An aggregate of several received packets cannot be forwarded as
	 * one. */
	if (skb_is_nonlinear(skb) && skb_shinfo(skb)->gso_size && !skb_shinfo(skb)->gso_type) {
		__skb_warn_lro_forwarding(skb);
		drop(skb, SKB_DROP_REASON_NOT_SPECIFIED);
		return 1;
	}
	/* Until IPsec: no packet carries a secure path and no namespace has
	 * forward policies, so the forward policy accepts. */

	if (IPCB(skb)->opt.router_alert && ip_call_ra_chain(skb))
		return 0;

	/* The header is about to change under any device checksum. */
	if (skb->ip_summed == CHECKSUM_COMPLETE)
		skb->ip_summed = CHECKSUM_NONE;

	net = dev_net(skb->dev);
	if (ip_hdr(skb)->ttl <= 1) {
		__IP_INC_STATS(net, IPSTATS_MIB_INHDRERRORS);
		__icmp_send(skb, ICMP_TIME_EXCEEDED, ICMP_EXC_TTL, 0, opt);
		drop(skb, SKB_DROP_REASON_IP_INHDR);
		return 1;
	}

	rt = skb_rtable(skb);
	if (opt->is_strictroute && rt->rt_uses_gateway) {
		__icmp_send(skb, ICMP_DEST_UNREACH, ICMP_SR_FAILED, 0, opt);
		drop(skb, SKB_DROP_REASON_NOT_SPECIFIED);
		return 1;
	}

	__IP_INC_STATS(net, IPSTATS_MIB_OUTFORWDATAGRAMS);
	IPCB(skb)->flags |= IPSKB_FORWARDED;
	mtu = ip_skb_dst_mtu(nullptr, skb);
	if (ip_exceeds_mtu(skb, mtu)) {
		IP_INC_STATS(net, IPSTATS_MIB_FRAGFAILS);
		__icmp_send(skb, ICMP_DEST_UNREACH, ICMP_FRAG_NEEDED, htonl(mtu), opt);
		drop(skb, SKB_DROP_REASON_PKT_TOO_BIG);
		return 1;
	}

	/* The header must be private to change, with room for the next link's. */
	if (skb_cow(skb, ll_reserved_space(rt->dst.dev) + rt->dst.header_len)) {
		drop(skb, SKB_DROP_REASON_NOT_SPECIFIED);
		return 1;
	}
	iph = ip_hdr(skb);
	ip_decrease_ttl(iph);

	/* A sender on the link the packet goes back out of is told of the
	 * better first hop, unless it routed the packet itself. */
	if (IPCB(skb)->flags & IPSKB_DOREDIRECT && !opt->srr)
		ip_rt_send_redirect(skb);

	if (READ_ONCE(net->ipv4.sysctl_ip_fwd_update_priority))
		skb->priority = ip_tos2prio[(iph->tos >> 1) & 0xF];

	return NF_HOOK(NFPROTO_IPV4, NF_INET_FORWARD, net, nullptr, skb, skb->dev, rt->dst.dev, ip_forward_finish);
}

} // extern "C"
