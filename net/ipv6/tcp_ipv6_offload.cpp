/* TCP over IPv6 in segmentation and receive merging: the IPv6 halves
 * around TCP's family-independent steps, which are the pseudo-header
 * checksum and the fraglist decision.
 */
#include <korvu/err.h>
#include <korvu/gro.h>
#include <korvu/inet6_hashtables.h>
#include <korvu/inet_hashtables.h>
#include <korvu/ipv6.h>
#include <korvu/l3mdev.h>
#include <korvu/net_namespace.h>
#include <korvu/netdevice.h>
#include <korvu/protocol.h>
#include <korvu/skbuff.h>
#include <korvu/sock.h>
#include <korvu/tcp.h>
#include <uapi/korvu/in.h>

namespace {

const struct net_offload tcpv6_offload = {
	.callbacks = {.gso_segment = tcp6_gso_segment, .gro_receive = tcp6_gro_receive, .gro_complete = tcp6_gro_complete},
	.flags = 0,
	.secret = 0,
};

__wsum tcp6_gro_pseudo(const struct sk_buff *skb)
{
	const auto *iph = (const struct ipv6hdr *)skb_gro_network_header(skb);

	return (__force __wsum)(u16)~csum_ipv6_magic(&iph->saddr, &iph->daddr, skb_gro_len(skb), IPPROTO_TCP, 0);
}

/* Fraglist merging is for flows no local socket reads: those are
 * forwarded, and a chain splits back into the original packets. */
void tcp6_check_fraglist_gro(struct list_head *head, struct sk_buff *skb, struct tcphdr *th)
{
	if (likely(!(skb->dev->features & __NETIF_F(GRO_FRAGLIST))))
		return;

	struct sk_buff *p = tcp_gro_lookup(head, th);
	if (p) {
		NAPI_GRO_CB(skb)->is_flist = NAPI_GRO_CB(p)->is_flist;
		if (skb_is_gso(skb)) {
			NAPI_GRO_CB(skb)->is_flist = 0;
			if (NAPI_GRO_CB(p)->count == 1)
				NAPI_GRO_CB(p)->is_flist = 0;
		}
		return;
	}

	struct net *net = dev_net(skb->dev);
	int iif = skb->dev->ifindex, sdif = 0;
	if (netif_is_l3_slave(skb->dev)) {
		sdif = iif;
		iif = l3mdev_master_ifindex_by_index(net, sdif);
	}
	const auto *iph = (const struct ipv6hdr *)skb_gro_network_header(skb);
	struct sock *sk = __inet6_lookup_established(net, net->ipv4.tcp_death_row->hashinfo, &iph->saddr, th->source,
						     &iph->daddr, ntohs(th->dest), iif, sdif);
	NAPI_GRO_CB(skb)->is_flist = !sk && !skb_is_gso(skb);
	if (sk)
		sock_gen_put(sk);
}

/* The later packets of a split chain take the first's addresses and
 * ports when a translation on the way rewrote the head. */
struct sk_buff *tcp6_gso_segment_list(struct sk_buff *skb, netdev_features_t features)
{
	struct sk_buff *segs = skb_segment_list(skb, features, skb_mac_header_len(skb));
	if (IS_ERR(segs) || !segs->next)
		return segs;

	const struct tcphdr *th = tcp_hdr(segs);
	const struct ipv6hdr *iph = ipv6_hdr(segs);
	const struct tcphdr *th2 = tcp_hdr(segs->next);
	const struct ipv6hdr *iph2 = ipv6_hdr(segs->next);
	if (th->source == th2->source && th->dest == th2->dest && ipv6_addr_equal(&iph->saddr, &iph2->saddr) &&
	    ipv6_addr_equal(&iph->daddr, &iph2->daddr))
		return segs;

	for (struct sk_buff *seg = segs->next; seg; seg = seg->next) {
		struct tcphdr *t = tcp_hdr(seg);
		struct ipv6hdr *h = ipv6_hdr(seg);

		__tcpv6_gso_segment_csum(seg, &h->saddr, &iph->saddr, &t->source, th->source);
		__tcpv6_gso_segment_csum(seg, &h->daddr, &iph->daddr, &t->dest, th->dest);
	}
	return segs;
}

} // namespace

extern "C" {

struct sk_buff *tcp6_gso_segment(struct sk_buff *skb, netdev_features_t features)
{
	if (!(skb_shinfo(skb)->gso_type & SKB_GSO_TCPV6))
		return (struct sk_buff *)ERR_PTR(-EINVAL);
	if (!pskb_may_pull(skb, sizeof(struct tcphdr)))
		return (struct sk_buff *)ERR_PTR(-EINVAL);

	if (skb_shinfo(skb)->gso_type & SKB_GSO_FRAGLIST) {
		const struct tcphdr *th = tcp_hdr(skb);

		if (skb_pagelen(skb) - th->doff * 4 == skb_shinfo(skb)->gso_size &&
		    !(skb_shinfo(skb)->gso_type & SKB_GSO_DODGY))
			return tcp6_gso_segment_list(skb, features);
		skb->ip_summed = CHECKSUM_NONE;
	}

	if (unlikely(skb->ip_summed != CHECKSUM_PARTIAL)) {
		const struct ipv6hdr *ipv6h = ipv6_hdr(skb);

		/* The checksum is completed per segment from the pseudo
		 * header's sum. */
		tcp_hdr(skb)->check = 0;
		skb->ip_summed = CHECKSUM_PARTIAL;
		__tcp_v6_send_check(skb, &ipv6h->saddr, &ipv6h->daddr);
	}
	return tcp_gso_segment(skb, features);
}

struct sk_buff *tcp6_gro_receive(struct list_head *head, struct sk_buff *skb)
{
	/* Nothing to merge when the layers below already said flush. */
	if (!NAPI_GRO_CB(skb)->flush && skb_gro_checksum_validate(skb, false, 0, tcp6_gro_pseudo(skb)))
		goto flush;

	{
		struct tcphdr *th = tcp_gro_pull_header(skb);
		if (!th)
			goto flush;
		tcp6_check_fraglist_gro(head, skb, th);
		return tcp_gro_receive(head, skb, th);
	}

flush:
	NAPI_GRO_CB(skb)->flush = 1;
	return nullptr;
}

int tcp6_gro_complete(struct sk_buff *skb, int thoff)
{
	const u16 offset = NAPI_GRO_CB(skb)->network_offsets[skb->encapsulation];
	const auto *iph = (const struct ipv6hdr *)(skb->data + offset);
	struct tcphdr *th = tcp_hdr(skb);

	if (unlikely(NAPI_GRO_CB(skb)->is_flist)) {
		skb_shinfo(skb)->gso_type |= SKB_GSO_FRAGLIST | SKB_GSO_TCPV6;
		skb_shinfo(skb)->gso_segs = NAPI_GRO_CB(skb)->count;
		__skb_incr_checksum_unnecessary(skb);
		return 0;
	}

	th->check = (__sum16)~csum_ipv6_magic(&iph->saddr, &iph->daddr, skb->len - thoff, IPPROTO_TCP, 0);
	skb_shinfo(skb)->gso_type |= SKB_GSO_TCPV6;
	tcp_gro_complete(skb);
	return 0;
}

int tcpv6_offload_init(void) { return inet6_add_offload(&tcpv6_offload, IPPROTO_TCP); }

} // extern "C"
