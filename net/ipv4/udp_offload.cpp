/* UDP's layer of the offload engines. On transmit a datagram sent with a
 * segment size is cut into datagrams of that size, each with its own
 * length and checksum; a tunnel packet is cut by segmenting the inner
 * packet and rebuilding the outer headers; the old fragmentation offload
 * checksums the whole datagram once and lets IPv4 make fragments. On
 * receive, datagrams of one flow merge into one packet (payloads joined,
 * or the buffers chained as a list for forwarded flows), and packets for
 * a tunnel socket go to the tunnel's own merge handler.
 *
 * Runs in one device context on packets it owns: no locks. Socket
 * lookups are RCU reads without references.
 */
#include <korvu/bug.h>
#include <korvu/gro.h>
#include <korvu/inet.h>
#include <korvu/ip.h>
#include <korvu/ipv6_stubs.h>
#include <korvu/netdevice.h>
#include <korvu/protocol.h>
#include <korvu/rcupdate.h>
#include <korvu/skbuff.h>
#include <korvu/sock.h>
#include <korvu/string.h>
#include <korvu/udp.h>
#include <uapi/korvu/if_ether.h>
#include <uapi/korvu/in.h>
#include <uapi/korvu/in6.h>
#include <uapi/korvu/udp.h>

namespace {

/* At most this many datagrams merge into one packet. */
constexpr unsigned int UDP_GRO_CNT_MAX = 64;

constexpr unsigned int UDP_CHECK_OFFSET = offsetof(struct udphdr, check);

const struct net_offload udpv4_offload = {
	.callbacks = {.gso_segment = udp4_ufo_fragment, .gro_receive = udp4_gro_receive, .gro_complete = udp4_gro_complete},
	.flags = 0,
	.secret = 0,
};

/* The IPv6 header's addresses, by their place in it. */
inline struct in6_addr *ip6_saddr(const struct sk_buff *skb) { return (struct in6_addr *)(skb_network_header(skb) + 8); }
inline struct in6_addr *ip6_daddr(const struct sk_buff *skb) { return (struct in6_addr *)(skb_network_header(skb) + 24); }

/* The complemented pseudo-header sum a device (or gso_make_checksum)
 * finishes, for a datagram of len bytes. */
__sum16 udp_pseudo_check(const struct sk_buff *skb, unsigned int len, bool is_ipv6)
{
	if (is_ipv6)
		return (__sum16)~csum_ipv6_magic(ip6_saddr(skb), ip6_daddr(skb), len, IPPROTO_UDP, 0);
	return (__sum16)~csum_tcpudp_magic(ip_hdr(skb)->saddr, ip_hdr(skb)->daddr, len, IPPROTO_UDP, 0);
}

/* A segment's checksum from the shared start value: left to the device,
 * or completed here. */
void udp_gso_finish_csum(struct sk_buff *seg, struct udphdr *uh, __sum16 check)
{
	uh->check = check;
	if (seg->ip_summed == CHECKSUM_PARTIAL) {
		gso_reset_checksum(seg, ~check);
	} else {
		uh->check = gso_make_checksum(seg, ~check);
		if (!uh->check)
			uh->check = CSUM_MANGLED_0;
	}
}

struct sk_buff *__udpv6_gso_segment_list_csum(struct sk_buff *segs)
{
	struct sk_buff *seg = segs->next;

	if (!seg)
		return segs;
	const struct udphdr *uh = udp_hdr(segs);
	const struct udphdr *uh2 = udp_hdr(seg);
	if (!(*(const u32 *)&uh->source ^ *(const u32 *)&uh2->source) &&
	    !memcmp(ip6_saddr(segs), ip6_saddr(seg), 32))
		return segs;

	for (; seg; seg = seg->next) {
		struct udphdr *u = udp_hdr(seg);

		__udpv6_gso_segment_csum(seg, ip6_saddr(seg), ip6_saddr(segs), &u->source, uh->source);
		__udpv6_gso_segment_csum(seg, ip6_daddr(seg), ip6_daddr(segs), &u->dest, uh->dest);
	}
	return segs;
}

/* A chain of received datagrams splits back into them. */
struct sk_buff *__udp_gso_segment_list(struct sk_buff *skb, netdev_features_t features, bool is_ipv6)
{
	const unsigned int mss = skb_shinfo(skb)->gso_size;

	skb = skb_segment_list(skb, features, skb_mac_header_len(skb));
	if (IS_ERR(skb))
		return skb;
	udp_hdr(skb)->len = htons((u16)(sizeof(struct udphdr) + mss));
	return is_ipv6 ? __udpv6_gso_segment_list_csum(skb) : inet_gso_segment_list_csum(skb, __udpv4_gso_segment_csum);
}

/* Where a tunnel packet's outer headers were, to put them back when the
 * inner segmentation fails. */
struct outer_headers {
	__be16 protocol;
	u16 mac_header, network_header, transport_header, mac_len;
	int tnl_hlen;
};

void udp_tunnel_unwind(struct sk_buff *skb, const struct outer_headers *o)
{
	skb->protocol = o->protocol;
	skb->encapsulation = 1;
	__skb_push(skb, o->tnl_hlen);
	skb->mac_header = o->mac_header;
	skb->network_header = o->network_header;
	skb->transport_header = o->transport_header;
	skb->mac_len = o->mac_len;
}

struct sk_buff *__skb_udp_tunnel_segment(struct sk_buff *skb, netdev_features_t features,
					 struct sk_buff *(*inner_segment)(struct sk_buff *, netdev_features_t),
					 __be16 new_protocol, bool is_ipv6)
{
	struct outer_headers o = {skb->protocol, skb->mac_header, skb->network_header, skb->transport_header,
				  skb->mac_len, (int)(skb->head + skb->inner_mac_header - skb_transport_header(skb))};
	struct sk_buff *segs = (struct sk_buff *)ERR_PTR(-EINVAL);
	struct udphdr *uh = udp_hdr(skb);
	bool remcsum, need_csum, offload_csum, gso_partial;
	int udp_offset, outer_hlen;
	__wsum partial;

	if (unlikely(!pskb_may_pull(skb, o.tnl_hlen)))
		return segs;

	/* The outer checksum of each segment starts from the header's
	 * pseudo sum with the old length taken out. */
	partial = (skb_shinfo(skb)->gso_type & SKB_GSO_PARTIAL) ? (__wsum)uh->len : (__wsum)htonl(skb->len);
	partial = csum_sub(csum_unfold(uh->check), partial);

	skb->encapsulation = 0;
	SKB_GSO_CB(skb)->encap_level = 0;
	__skb_pull(skb, o.tnl_hlen);
	skb_reset_mac_header(skb);
	skb->network_header = skb->inner_network_header;
	skb->transport_header = skb->inner_transport_header;
	skb->mac_len = (u16)(skb->inner_network_header - skb->mac_header);
	skb->protocol = new_protocol;

	need_csum = !!(skb_shinfo(skb)->gso_type & SKB_GSO_UDP_TUNNEL_CSUM);
	skb->encap_hdr_csum = need_csum;
	remcsum = !!(skb_shinfo(skb)->gso_type & SKB_GSO_TUNNEL_REMCSUM);
	skb->remcsum_offload = remcsum;

	/* Until IPsec: no route carries a transform and no packet a
	 * security path, so the outer checksum may always be offloaded. */
	offload_csum = need_csum &&
		       (skb->dev->features & (NETIF_F_HW_CSUM | (is_ipv6 ? NETIF_F_IPV6_CSUM : NETIF_F_IP_CSUM)));

	features &= skb->dev->hw_enc_features;
	if (need_csum)
		features &= ~NETIF_F_SCTP_CRC;
	/* With remote checksum offload only the outer checksum is the
	 * device's concern. */
	if (remcsum) {
		features &= ~NETIF_F_CSUM_MASK;
		if (!need_csum || offload_csum)
			features |= NETIF_F_HW_CSUM;
	}

	segs = inner_segment(skb, features);
	if (IS_ERR_OR_NULL(segs)) {
		udp_tunnel_unwind(skb, &o);
		return segs;
	}

	gso_partial = !!(skb_shinfo(segs)->gso_type & SKB_GSO_PARTIAL);
	outer_hlen = skb_tnl_header_len(skb);
	udp_offset = outer_hlen - o.tnl_hlen;
	for (skb = segs; skb; skb = skb->next) {
		unsigned int len;

		if (remcsum)
			skb->ip_summed = CHECKSUM_NONE;
		/* The device finishes the inner checksum: it needs to know
		 * where the inner headers are. */
		if (skb->ip_summed == CHECKSUM_PARTIAL) {
			skb_reset_inner_headers(skb);
			skb->encapsulation = 1;
		}
		skb->mac_len = o.mac_len;
		skb->protocol = o.protocol;

		__skb_push(skb, outer_hlen);
		skb_reset_mac_header(skb);
		skb_set_network_header(skb, o.mac_len);
		skb_set_transport_header(skb, udp_offset);
		len = skb->len - udp_offset;
		uh = udp_hdr(skb);

		/* A partial segment's inner header counts one full segment;
		 * the outer length does the same. */
		if (gso_partial && skb_is_gso(skb))
			uh->len = htons((u16)(skb_shinfo(skb)->gso_size + SKB_GSO_CB(skb)->data_offset + skb->head -
					      (unsigned char *)uh));
		else
			uh->len = htons((u16)len);

		if (!need_csum)
			continue;

		uh->check = (__sum16)~csum_fold(csum_add(partial, (__wsum)htonl(len)));
		if (skb->encapsulation || !offload_csum) {
			uh->check = gso_make_checksum(skb, ~uh->check);
			if (!uh->check)
				uh->check = CSUM_MANGLED_0;
		} else {
			skb->ip_summed = CHECKSUM_PARTIAL;
			skb->csum_start = (u16)(skb_transport_header(skb) - skb->head);
			skb->csum_offset = UDP_CHECK_OFFSET;
		}
	}
	return segs;
}

struct udphdr *udp_gro_udphdr(struct sk_buff *skb)
{
	const unsigned int off = skb_gro_offset(skb);

	return (struct udphdr *)skb_gro_header(skb, off + sizeof(struct udphdr), off);
}

/* Merging of plain datagrams: equal ports, equal lengths but for a
 * shorter last one, and network headers the merge rules accept. */
struct sk_buff *udp_gro_receive_segment(struct list_head *head, struct sk_buff *skb)
{
	struct udphdr *uh = udp_gro_udphdr(skb);
	struct sk_buff *pp = nullptr;
	struct sk_buff *p;
	unsigned int ulen;
	int ret = 0;

	/* A datagram without a checksum could not be cut back into ones
	 * with a checksum each. */
	if (!uh->check) {
		NAPI_GRO_CB(skb)->flush = 1;
		return nullptr;
	}
	/* Padded or inconsistent datagrams are left alone. */
	ulen = ntohs(uh->len);
	if (ulen <= sizeof(*uh) || ulen != skb_gro_len(skb)) {
		NAPI_GRO_CB(skb)->flush = 1;
		return nullptr;
	}
	skb_gro_pull(skb, sizeof(struct udphdr));

	list_for_each_entry(p, head, list) {
		struct udphdr *uh2;

		if (!NAPI_GRO_CB(p)->same_flow)
			continue;
		uh2 = udp_hdr(p);
		if (*(u32 *)&uh->source != *(u32 *)&uh2->source) {
			NAPI_GRO_CB(p)->same_flow = 0;
			continue;
		}
		if (NAPI_GRO_CB(skb)->is_flist != NAPI_GRO_CB(p)->is_flist) {
			NAPI_GRO_CB(skb)->flush = 1;
			return p;
		}

		if (ulen > ntohs(uh2->len) || __gro_receive_network_flush(uh, uh2, p)) {
			pp = p;
		} else if (NAPI_GRO_CB(skb)->is_flist) {
			if (!pskb_may_pull(skb, skb_gro_offset(skb)) || skb->ip_summed != p->ip_summed ||
			    skb->csum_level != p->csum_level) {
				NAPI_GRO_CB(skb)->flush = 1;
				return nullptr;
			}
			skb_set_network_header(skb, skb_gro_receive_network_offset(skb));
			ret = skb_gro_receive_list(p, skb);
		} else {
			skb_gro_postpull_rcsum(skb, uh, sizeof(struct udphdr));
			ret = skb_gro_receive(p, skb);
		}

		/* A shorter datagram ends the flow; so does a full packet. */
		if (ret || ulen != ntohs(uh2->len) || NAPI_GRO_CB(p)->count >= UDP_GRO_CNT_MAX)
			pp = p;
		return pp;
	}
	/* A new flow. */
	return nullptr;
}

int udp_gro_complete_segment(struct sk_buff *skb)
{
	struct udphdr *uh = udp_hdr(skb);

	skb->csum_start = (u16)((unsigned char *)uh - skb->head);
	skb->csum_offset = UDP_CHECK_OFFSET;
	skb->ip_summed = CHECKSUM_PARTIAL;

	skb_shinfo(skb)->gso_segs = NAPI_GRO_CB(skb)->count;
	skb_shinfo(skb)->gso_type |= SKB_GSO_UDP_L4;

	if (skb->encapsulation)
		skb->inner_transport_header = skb->transport_header;
	return 0;
}

} // namespace

extern "C" {

/* ---- segmentation ---- */

void __udpv4_gso_segment_csum(struct sk_buff *seg, __be32 *oldip, __be32 newip, __be16 *oldport, __be16 newport)
{
	struct udphdr *uh;
	struct iphdr *iph;

	if (*oldip == newip && *oldport == newport)
		return;

	uh = udp_hdr(seg);
	iph = ip_hdr(seg);

	if (uh->check) {
		inet_proto_csum_replace4(&uh->check, seg, *oldip, newip, true);
		/* A port is one 16-bit word of the sum. */
		inet_proto_csum_replace4(&uh->check, seg, (__be32)*oldport, (__be32)newport, false);
		if (!uh->check)
			uh->check = CSUM_MANGLED_0;
	}
	*oldport = newport;

	csum_replace4(&iph->check, *oldip, newip);
	*oldip = newip;
}

void __udpv6_gso_segment_csum(struct sk_buff *seg, struct in6_addr *oldip, const struct in6_addr *newip,
			      __be16 *oldport, __be16 newport)
{
	struct udphdr *uh = udp_hdr(seg);

	if (!memcmp(oldip, newip, sizeof(*newip)) && *oldport == newport)
		return;

	if (uh->check) {
		inet_proto_csum_replace16(&uh->check, seg, oldip->s6_addr32, newip->s6_addr32, true);
		inet_proto_csum_replace4(&uh->check, seg, (__be32)*oldport, (__be32)newport, false);
		if (!uh->check)
			uh->check = CSUM_MANGLED_0;
	}
	*oldip = *newip;
	*oldport = newport;
}

struct sk_buff *__udp_gso_segment(struct sk_buff *gso_skb, netdev_features_t features, bool is_ipv6)
{
	struct sock *sk = gso_skb->sk;
	unsigned int sum_truesize = 0;
	struct sk_buff *segs, *seg;
	struct udphdr *uh;
	unsigned int mss;
	bool copy_dtor;
	__sum16 check;
	__be16 newlen;

	mss = skb_shinfo(gso_skb)->gso_size;
	if (gso_skb->len <= sizeof(*uh) + mss)
		return (struct sk_buff *)ERR_PTR(-EINVAL);

	if (unlikely(skb_checksum_start(gso_skb) != skb_transport_header(gso_skb) &&
		     !(skb_shinfo(gso_skb)->gso_type & SKB_GSO_FRAGLIST)))
		return (struct sk_buff *)ERR_PTR(-EINVAL);

	/* Without a checksum to finish, the device does none of it. */
	if (gso_skb->ip_summed != CHECKSUM_PARTIAL)
		features &= ~(__NETIF_F(GSO_UDP_L4) | NETIF_F_CSUM_MASK);

	if (skb_gso_ok(gso_skb, features | __NETIF_F(GSO_ROBUST))) {
		skb_shinfo(gso_skb)->gso_segs = (unsigned short)DIV_ROUND_UP(gso_skb->len - sizeof(*uh), mss);
		return nullptr;
	}

	if (skb_shinfo(gso_skb)->gso_type & SKB_GSO_FRAGLIST) {
		/* Unchanged since it was merged: the received datagrams
		 * come back as they were. */
		if (skb_pagelen(gso_skb) - sizeof(*uh) == skb_shinfo(gso_skb)->gso_size &&
		    !(skb_shinfo(gso_skb)->gso_type & SKB_GSO_DODGY))
			return __udp_gso_segment_list(gso_skb, features, is_ipv6);

		if (__skb_linearize(gso_skb))
			return (struct sk_buff *)ERR_PTR(-ENOMEM);
		/* Merging as a list set up no checksum: start one now. */
		gso_skb->csum_start = (u16)(skb_transport_header(gso_skb) - gso_skb->head);
		gso_skb->csum_offset = UDP_CHECK_OFFSET;
		gso_skb->ip_summed = CHECKSUM_PARTIAL;
		udp_hdr(gso_skb)->check = udp_pseudo_check(gso_skb, gso_skb->len, is_ipv6);
	}

	skb_pull(gso_skb, sizeof(*uh));

	/* The segments take over the send-memory charge one by one. */
	copy_dtor = gso_skb->destructor == sock_wfree;
	if (copy_dtor) {
		gso_skb->destructor = nullptr;
		gso_skb->sk = nullptr;
	}

	segs = skb_segment(gso_skb, features);
	if (IS_ERR_OR_NULL(segs)) {
		if (copy_dtor) {
			gso_skb->destructor = sock_wfree;
			gso_skb->sk = sk;
		}
		return segs;
	}

	/* Segments that are themselves segmentation packets each stand for
	 * gso_segs datagrams. */
	if (skb_is_gso(segs))
		mss *= skb_shinfo(segs)->gso_segs;

	seg = segs;
	uh = udp_hdr(seg);

	skb_shinfo(seg)->tskey = skb_shinfo(gso_skb)->tskey;
	skb_shinfo(seg)->tx_flags |= skb_shinfo(gso_skb)->tx_flags & SKBTX_ANY_TSTAMP;

	newlen = htons((u16)(sizeof(*uh) + mss));
	check = csum16_add(csum16_sub(uh->check, uh->len), newlen);

	for (;;) {
		if (copy_dtor) {
			seg->destructor = sock_wfree;
			seg->sk = sk;
			sum_truesize += seg->truesize;
		}
		if (!seg->next)
			break;

		uh->len = newlen;
		udp_gso_finish_csum(seg, uh, check);

		seg = seg->next;
		uh = udp_hdr(seg);
	}

	/* The last datagram may be shorter: its own length and sum. */
	newlen = htons((u16)(skb_tail_pointer(seg) - skb_transport_header(seg) + seg->data_len));
	check = csum16_add(csum16_sub(uh->check, uh->len), newlen);
	uh->len = newlen;
	udp_gso_finish_csum(seg, uh, check);

	if (copy_dtor) {
		const int delta = (int)(sum_truesize - gso_skb->truesize);

		if (delta > 0)
			refcount_add(delta, &sk->sk_wmem_alloc);
		else if (delta < 0)
			WARN_ON_ONCE(refcount_sub_and_test(-delta, &sk->sk_wmem_alloc));
	}
	return segs;
}

struct sk_buff *skb_udp_tunnel_segment(struct sk_buff *skb, netdev_features_t features, bool is_ipv6)
{
	struct sk_buff *segs = (struct sk_buff *)ERR_PTR(-EINVAL);
	const struct net_offload *ops;
	const struct net_offload __rcu **offloads;
	struct sk_buff *(*inner_segment)(struct sk_buff *, netdev_features_t);
	__be16 protocol = skb->protocol;

	rcu_read_lock();
	switch (skb->inner_protocol_type) {
	case ENCAP_TYPE_ETHER:
		protocol = skb->inner_protocol;
		inner_segment = skb_mac_gso_segment;
		break;
	case ENCAP_TYPE_IPPROTO:
		offloads = is_ipv6 ? inet6_offloads : inet_offloads;
		ops = rcu_dereference(offloads[skb->inner_ipproto]);
		if (!ops || !ops->callbacks.gso_segment)
			goto out_unlock;
		inner_segment = ops->callbacks.gso_segment;
		break;
	default:
		goto out_unlock;
	}

	segs = __skb_udp_tunnel_segment(skb, features, inner_segment, protocol, is_ipv6);

out_unlock:
	rcu_read_unlock();
	return segs;
}

struct sk_buff *udp4_ufo_fragment(struct sk_buff *skb, netdev_features_t features)
{
	struct sk_buff *segs = (struct sk_buff *)ERR_PTR(-EINVAL);
	unsigned int mss;
	__wsum csum;
	struct udphdr *uh;
	struct iphdr *iph;

	if (skb->encapsulation && (skb_shinfo(skb)->gso_type & (SKB_GSO_UDP_TUNNEL | SKB_GSO_UDP_TUNNEL_CSUM)))
		return skb_udp_tunnel_segment(skb, features, false);

	if (!(skb_shinfo(skb)->gso_type & (SKB_GSO_UDP | SKB_GSO_UDP_L4)))
		return segs;
	if (!pskb_may_pull(skb, sizeof(struct udphdr)))
		return segs;

	if (skb_shinfo(skb)->gso_type & SKB_GSO_UDP_L4)
		return __udp_gso_segment(skb, features, false);

	mss = skb_shinfo(skb)->gso_size;
	if (unlikely(skb->len <= mss))
		return segs;

	/* Fragments carry no UDP header of their own: the checksum over
	 * the whole datagram is done here, once. */
	uh = udp_hdr(skb);
	iph = ip_hdr(skb);
	uh->check = 0;
	csum = skb_checksum(skb, 0, skb->len, 0);
	uh->check = csum_tcpudp_magic(iph->saddr, iph->daddr, skb->len, IPPROTO_UDP, csum);
	if (!uh->check)
		uh->check = CSUM_MANGLED_0;
	skb->ip_summed = CHECKSUM_UNNECESSARY;

	/* An outer header checksum of a tunnel still needs the software sum. */
	if (!skb->encap_hdr_csum)
		features |= NETIF_F_HW_CSUM;

	return skb_segment(skb, features);
}

/* ---- receive merging ---- */

struct sk_buff *udp_gro_receive(struct list_head *head, struct sk_buff *skb, struct udphdr *uh, struct sock *sk)
{
	const unsigned int off = skb_gro_offset(skb);
	struct sk_buff *pp = nullptr;
	struct sk_buff *p;
	int flush = 1;

	NAPI_GRO_CB(skb)->is_flist = 0;
	if (!sk || !udp_sk(sk)->gro_receive) {
		/* A tunnel packet built here is not merged again. */
		if (skb->encapsulation)
			goto out;

		if (skb->dev->features & __NETIF_F(GRO_FRAGLIST))
			NAPI_GRO_CB(skb)->is_flist = sk ? !udp_test_bit(GRO_ENABLED, sk) : 1;

		if ((!sk && (skb->dev->features & __NETIF_F(GRO_UDP_FWD))) || (sk && udp_test_bit(GRO_ENABLED, sk)) ||
		    NAPI_GRO_CB(skb)->is_flist)
			return call_gro_receive(udp_gro_receive_segment, head, skb);
		goto out;
	}

	/* One pass through a tunnel handler; a checksum nobody vouched
	 * for is not carried into the merged packet. */
	if (NAPI_GRO_CB(skb)->encap_mark ||
	    (uh->check && skb->ip_summed != CHECKSUM_PARTIAL && NAPI_GRO_CB(skb)->csum_cnt == 0 &&
	     !NAPI_GRO_CB(skb)->csum_valid))
		goto out;

	NAPI_GRO_CB(skb)->encap_mark = 1;
	flush = 0;

	list_for_each_entry(p, head, list) {
		const struct udphdr *uh2;

		if (!NAPI_GRO_CB(p)->same_flow)
			continue;
		uh2 = (const struct udphdr *)(p->data + off);
		/* Same ports, and checksums both present or both absent. */
		if (*(const u32 *)&uh->source != *(const u32 *)&uh2->source || (!uh->check ^ !uh2->check)) {
			NAPI_GRO_CB(p)->same_flow = 0;
			continue;
		}
	}

	skb_gro_pull(skb, sizeof(struct udphdr));
	skb_gro_postpull_rcsum(skb, uh, sizeof(struct udphdr));
	pp = call_gro_receive_sk(udp_sk(sk)->gro_receive, sk, head, skb);

out:
	if (PTR_ERR(pp) != -EINPROGRESS)
		NAPI_GRO_CB(skb)->flush |= flush;
	return pp;
}

struct sk_buff *udp_gro_receive_family(struct list_head *head, struct sk_buff *skb, __wsum psum, bool is_ipv6)
{
	struct udphdr *uh = udp_gro_udphdr(skb);
	struct sock *sk = nullptr;

	if (unlikely(!uh))
		goto flush;

	if (!NAPI_GRO_CB(skb)->flush) {
		if (skb_gro_checksum_validate(skb, true, uh->check, psum))
			goto flush;
		/* A checksum checked here is kept as a device-style sum
		 * for the layers after. */
		if (uh->check && NAPI_GRO_CB(skb)->csum_cnt == 0 && !NAPI_GRO_CB(skb)->csum_valid) {
			NAPI_GRO_CB(skb)->csum = ~psum;
			NAPI_GRO_CB(skb)->csum_valid = 1;
		}
	}

	NAPI_GRO_CB(skb)->is_ipv6 = is_ipv6;
	if (is_ipv6 ? static_branch_unlikely(&udpv6_encap_needed_key) : static_branch_unlikely(&udp_encap_needed_key))
		sk = (is_ipv6 ? udp6_lib_lookup_skb : udp4_lib_lookup_skb)(skb, uh->source, uh->dest);

	return udp_gro_receive(head, skb, uh, sk);

flush:
	NAPI_GRO_CB(skb)->flush = 1;
	return nullptr;
}

struct sk_buff *udp4_gro_receive(struct list_head *head, struct sk_buff *skb)
{
	return udp_gro_receive_family(head, skb, inet_gro_compute_pseudo(skb, IPPROTO_UDP), false);
}

int udp_gro_complete(struct sk_buff *skb, int nhoff, udp_lookup_t lookup)
{
	struct udphdr *uh = (struct udphdr *)(skb->data + nhoff);
	struct sock *sk;
	int err;

	uh->len = htons((u16)(skb->len - nhoff));

	sk = lookup(skb, uh->source, uh->dest);
	if (sk && udp_sk(sk)->gro_complete) {
		skb_shinfo(skb)->gso_type = uh->check ? SKB_GSO_UDP_TUNNEL_CSUM : SKB_GSO_UDP_TUNNEL;
		/* The inner layers complete as unencapsulated ones would,
		 * and record their offsets as inner ones. */
		NAPI_GRO_CB(skb)->encap_mark = 0;
		skb->encapsulation = 1;
		err = udp_sk(sk)->gro_complete(sk, skb, nhoff + sizeof(struct udphdr));
	} else {
		err = udp_gro_complete_segment(skb);
	}

	if (skb->remcsum_offload)
		skb_shinfo(skb)->gso_type |= SKB_GSO_TUNNEL_REMCSUM;
	return err;
}

int udp4_gro_complete(struct sk_buff *skb, int nhoff)
{
	const u16 offset = NAPI_GRO_CB(skb)->network_offsets[skb->encapsulation];
	const struct iphdr *iph = (const struct iphdr *)(skb->data + offset);
	struct udphdr *uh = (struct udphdr *)(skb->data + nhoff);

	/* A chain is completed as one only outside any tunnel. */
	if (NAPI_GRO_CB(skb)->is_flist && !NAPI_GRO_CB(skb)->encap_mark) {
		uh->len = htons((u16)(skb->len - nhoff));
		skb_shinfo(skb)->gso_type |= SKB_GSO_FRAGLIST | SKB_GSO_UDP_L4;
		skb_shinfo(skb)->gso_segs = NAPI_GRO_CB(skb)->count;
		__skb_incr_checksum_unnecessary(skb);
		return 0;
	}

	if (uh->check)
		uh->check = (__sum16)~csum_tcpudp_magic(iph->saddr, iph->daddr, skb->len - nhoff, IPPROTO_UDP, 0);
	return udp_gro_complete(skb, nhoff, udp4_lib_lookup_skb);
}

int udpv4_offload_init(void) { return inet_add_offload(&udpv4_offload, IPPROTO_UDP); }

} // extern "C"
