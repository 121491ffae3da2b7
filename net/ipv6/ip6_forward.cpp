/* Forwarding: a received packet whose route leads to another host is
 * checked against the forwarding setting and its source, may tell its
 * sender of a better first hop, answers Packet Too Big when the next
 * link cannot carry it, has its hop limit spent and goes through the
 * forward hook to the route's output.
 *
 * Runs in soft-interrupt context under the receive path's RCU read side;
 * every refusal frees the packet. */
#include <korvu/errno.h>
#include <korvu/icmpv6.h>
#include <korvu/inetpeer.h>
#include <korvu/ip.h>
#include <korvu/ip6_fib.h>
#include <korvu/ipv6.h>
#include <korvu/ndisc.h>
#include <korvu/net_namespace.h>
#include <korvu/netdevice.h>
#include <korvu/netfilter.h>
#include <korvu/raw.h>
#include <korvu/skbuff.h>
#include <korvu/sock.h>
#include <uapi/korvu/if_packet.h>
#include <uapi/korvu/route.h>
#include <uapi/korvu/rtnetlink.h>

#include "ip6_input_internal.h"

namespace {

/* The MTU toward the packet's next hop, within IPv6's bounds. */
unsigned int ip6_forward_mtu(const struct dst_entry *dst)
{
	unsigned int mtu = dst_metric_raw(dst, RTAX_MTU);

	if (!mtu || !(dst_metric_raw(dst, RTAX_LOCK) & (1U << RTAX_MTU))) {
		const struct inet6_dev *idev = ip6_rcv_idev(dst->dev);
		mtu = idev ? READ_ONCE(idev->cnf.mtu6) : IPV6_MIN_MTU;
	}
	if (mtu > IP6_MAX_MTU)
		mtu = IP6_MAX_MTU;
	/* Until light-weight tunnels: no route's output adds headers. */
	if (mtu < IPV6_MIN_MTU)
		mtu = IPV6_MIN_MTU;
	return mtu;
}

bool ip6_pkt_too_big(const struct sk_buff *skb, unsigned int mtu)
{
	if (skb->len <= mtu)
		return false;
	/* A reassembled datagram is cut no finer than it came. */
	if (IP6CB(skb)->frag_max_size && IP6CB(skb)->frag_max_size > mtu)
		return true;
	if (skb->ignore_df)
		return false;
	if (skb_is_gso(skb) && skb_gso_validate_network_len(skb, mtu))
		return false;
	return true;
}

/* For a destination this host answers for by proxy: 1 when the packet
 * is a neighbour-discovery message to take in, -1 when it must go no
 * further (a link-local destination), else 0. */
int ip6_forward_proxy_check(struct sk_buff *skb)
{
	const struct ipv6hdr *hdr = ipv6_hdr(skb);
	u8 nexthdr = hdr->nexthdr;
	__be16 frag_off;

	if (ipv6_ext_hdr(nexthdr)) {
		int offset = ipv6_skip_exthdr(skb, sizeof(*hdr), &nexthdr, &frag_off);
		if (offset < 0)
			return 0;
		if (nexthdr == NEXTHDR_ICMP) {
			if (!pskb_may_pull(skb, (unsigned int)(skb_network_header(skb) + offset + 1 - skb->data)))
				return 0;
			u8 type = skb_network_header(skb)[offset];
			if (type >= NDISC_ROUTER_SOLICITATION && type <= NDISC_REDIRECT)
				return 1;
		}
	} else if (nexthdr == NEXTHDR_ICMP) {
		if (!pskb_may_pull(skb, (unsigned int)(skb_network_header(skb) + sizeof(*hdr) + 1 - skb->data)))
			return 0;
		u8 type = skb_network_header(skb)[sizeof(*hdr)];
		if (type >= NDISC_ROUTER_SOLICITATION && type <= NDISC_REDIRECT)
			return 1;
	}
	/* A proxied link-local address is never forwarded to. */
	if (ipv6_addr_type(&ipv6_hdr(skb)->daddr) & IPV6_ADDR_LINKLOCAL) {
		struct dst_entry *dst = skb_dst(skb);
		if (dst && dst->ops->link_failure)
			dst->ops->link_failure(skb);
		return -1;
	}
	return 0;
}

/* Hands a packet with a Router Alert option to the raw sockets that asked
 * for its value: clones to all but the last, the packet itself to that
 * one. False, with the packet untouched, when no socket wants it. */
bool ip6_call_ra_chain(struct sk_buff *skb, int sel)
{
	struct sock *last = nullptr;

	read_lock(&ip6_ra_lock);
	for (struct ip6_ra_chain *ra = ip6_ra_chain; ra; ra = ra->next) {
		struct sock *sk = ra->sk;
		if (!sk || ra->sel != sel)
			continue;
		if (sk->sk_bound_dev_if && sk->sk_bound_dev_if != skb->dev->ifindex)
			continue;
		if (inet_test_bit(INET_FLAGS_RTALERT_ISOLATE, sk) && !net_eq(sock_net(sk), dev_net(skb->dev)))
			continue;
		if (last) {
			struct sk_buff *clone = skb_clone(skb, GFP_ATOMIC);
			if (clone)
				rawv6_rcv(last, clone);
		}
		last = sk;
	}
	if (last) {
		rawv6_rcv(last, skb);
		read_unlock(&ip6_ra_lock);
		return true;
	}
	read_unlock(&ip6_ra_lock);
	return false;
}

} // namespace

extern "C" {

int ip6_forward_finish(struct net *net, struct sock *sk, struct sk_buff *skb)
{
	/* A receive stamp means nothing on the way out; a delivery time
	 * does. */
	if (skb->tstamp_type == SKB_CLOCK_REALTIME)
		skb->tstamp = 0;
	return dst_output(net, sk, skb);
}

int ip6_forward(struct sk_buff *skb)
{
	enum skb_drop_reason reason = SKB_DROP_REASON_NOT_SPECIFIED;
	struct dst_entry *dst = skb_dst(skb);
	struct net *net = dev_net(dst->dev);
	struct inet6_dev *idev = ip6_iif_idev(net, skb);
	struct inet6_skb_parm *opt = IP6CB(skb);
	struct ipv6hdr *hdr = ipv6_hdr(skb);
	unsigned int mtu;

	if (!READ_ONCE(net->ipv6.devconf_all->forwarding))
		goto error;
	if (skb->pkt_type != PACKET_HOST || unlikely(skb->sk))
		goto drop;
	/* An aggregate of several received packets cannot be forwarded as
	 * one. */
	if (skb_is_nonlinear(skb) && skb_shinfo(skb)->gso_size && !skb_shinfo(skb)->gso_type) {
		__skb_warn_lro_forwarding(skb);
		goto drop;
	}
	/* Until IPsec: no namespace has forward policies, so every packet
	 * passes them and keeps its route. */

	/* The header is about to change under any device checksum. */
	if (skb->ip_summed == CHECKSUM_COMPLETE)
		skb->ip_summed = CHECKSUM_NONE;

	/* A Router Alert asks the hosts on the way to look at the packet:
	 * a socket that wants its value takes it instead of the next hop. */
	if ((opt->flags & IP6SKB_ROUTERALERT) && ip6_call_ra_chain(skb, ntohs(opt->ra)))
		return 0;

	if (hdr->hop_limit <= 1) {
		icmpv6_send(skb, ICMPV6_TIME_EXCEED, ICMPV6_EXC_HOPLIMIT, 0);
		__IP6_INC_STATS(net, idev, IPSTATS_MIB_INHDRERRORS);
		kfree_skb_reason(skb, SKB_DROP_REASON_IP_INHDR);
		return -ETIMEDOUT;
	}

	{
		const struct ipv6_devconf *all = net->ipv6.devconf_all;
		if (all && READ_ONCE(all->proxy_ndp) && pneigh_lookup(&nd_tbl, net, &hdr->daddr, skb->dev, 0)) {
			int proxied = ip6_forward_proxy_check(skb);
			/* Taken in, not forwarded: the hop limit stays. */
			if (proxied > 0)
				return ip6_input(skb);
			if (proxied < 0) {
				__IP6_INC_STATS(net, idev, IPSTATS_MIB_INDISCARDS);
				goto drop;
			}
			hdr = ipv6_hdr(skb);
		}
	}

	if (IP6CB(skb)->iif == dst->dev->ifindex && opt->srcrt == 0) {
		/* Out where it came in: tell the sender of the better first
		 * hop, at most once a second per destination. */
		struct rt6_info *rt = dst_rt6_info(dst);
		const struct in6_addr *target = (rt->rt6i_flags & RTF_GATEWAY) ? &rt->rt6i_gateway : &hdr->daddr;
		struct inetpeer_addr key = {};
		key.a6 = hdr->daddr;
		key.family = AF_INET6;
		if (inet_peer_xrlim_allow(inet_getpeer(net->ipv6.peers, &key), 1 * HZ))
			ndisc_send_redirect(skb, target);
	} else {
		const int addrtype = ipv6_addr_type(&hdr->saddr);
		if (addrtype == IPV6_ADDR_ANY || (addrtype & (IPV6_ADDR_MULTICAST | IPV6_ADDR_LOOPBACK)))
			goto error;
		if (addrtype & IPV6_ADDR_LINKLOCAL) {
			icmpv6_send(skb, ICMPV6_DEST_UNREACH, ICMPV6_NOT_NEIGHBOUR, 0);
			goto error;
		}
	}

	__IP6_INC_STATS(net, ip6_rcv_idev(dst->dev), IPSTATS_MIB_OUTFORWDATAGRAMS);

	mtu = ip6_forward_mtu(dst);
	if (ip6_pkt_too_big(skb, mtu)) {
		/* The error's source is chosen on the outgoing link. */
		skb->dev = dst->dev;
		icmpv6_send(skb, ICMPV6_PKT_TOOBIG, 0, mtu);
		__IP6_INC_STATS(net, idev, IPSTATS_MIB_INTOOBIGERRORS);
		__IP6_INC_STATS(net, ip6_rcv_idev(dst->dev), IPSTATS_MIB_FRAGFAILS);
		kfree_skb_reason(skb, SKB_DROP_REASON_PKT_TOO_BIG);
		return -EMSGSIZE;
	}

	if (skb_cow(skb, dst->dev->hard_header_len)) {
		__IP6_INC_STATS(net, ip6_rcv_idev(dst->dev), IPSTATS_MIB_OUTDISCARDS);
		goto drop;
	}
	hdr = ipv6_hdr(skb);
	/* Spent only now that the header is private. */
	hdr->hop_limit--;

	return NF_HOOK(NFPROTO_IPV6, NF_INET_FORWARD, net, nullptr, skb, skb->dev, dst->dev, ip6_forward_finish);

error:
	__IP6_INC_STATS(net, idev, IPSTATS_MIB_INADDRERRORS);
	reason = SKB_DROP_REASON_IP_INADDRERRORS;
drop:
	kfree_skb_reason(skb, reason);
	return -EINVAL;
}

} // extern "C"
