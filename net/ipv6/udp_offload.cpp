/* UDP's offload callbacks over IPv6: merging received datagrams of one
 * flow (or handing them to an encapsulation socket's own merging), and
 * cutting an aggregate into datagrams, or for the old fragmentation
 * offload into IPv6 fragments. The family-independent steps are UDP's. */
#include <korvu/err.h>
#include <korvu/gro.h>
#include <korvu/ip6_offload.h>
#include <korvu/ipv6.h>
#include <korvu/netdevice.h>
#include <korvu/protocol.h>
#include <korvu/skbuff.h>
#include <korvu/udp.h>
#include <uapi/korvu/in.h>
#include <uapi/korvu/udp.h>

namespace {

const struct net_offload udpv6_offload = {
	.callbacks = {.gso_segment = udp6_ufo_fragment,
		      .gro_receive = udp6_gro_receive,
		      .gro_complete = udp6_gro_complete},
	.flags = 0,
	.secret = 0,
};

__wsum ip6_gro_compute_pseudo(const struct sk_buff *skb, int proto)
{
	const auto *iph = (const struct ipv6hdr *)skb_gro_network_header(skb);

	return ~csum_unfold(csum_ipv6_magic(&iph->saddr, &iph->daddr, skb_gro_len(skb), proto, 0));
}

/* The old fragmentation offload: a fragment header goes in after the
 * unfragmentable part, and the datagram's checksum is done here, once,
 * since the fragments carry no UDP header of their own. */
struct sk_buff *udp6_ufo_segment(struct sk_buff *skb, netdev_features_t features)
{
	const unsigned int mss = skb_shinfo(skb)->gso_size;
	if (unlikely(skb->len <= mss))
		return (struct sk_buff *)ERR_PTR(-EINVAL);

	const struct ipv6hdr *ipv6h = ipv6_hdr(skb);
	struct udphdr *uh = udp_hdr(skb);
	uh->check = 0;
	const __wsum csum = skb_checksum(skb, 0, skb->len, 0);
	uh->check = csum_ipv6_magic(&ipv6h->saddr, &ipv6h->daddr, skb->len, IPPROTO_UDP, csum);
	if (uh->check == 0)
		uh->check = CSUM_MANGLED_0;
	skb->ip_summed = CHECKSUM_UNNECESSARY;
	/* An outer header checksum of a tunnel still needs the software sum. */
	if (!skb->encap_hdr_csum)
		features |= NETIF_F_HW_CSUM;

	const unsigned int tnl_hlen = skb_tnl_header_len(skb);
	if (skb->mac_header < (u16)(tnl_hlen + sizeof(struct frag_hdr))) {
		const int room = tnl_hlen + sizeof(struct frag_hdr);
		const int head_before = skb_headroom(skb);
		if (pskb_expand_head(skb, room, 0, GFP_ATOMIC))
			return (struct sk_buff *)ERR_PTR(-EINVAL);
		/* The recorded link-header offset counts from the head. */
		SKB_GSO_CB(skb)->mac_offset += skb_headroom(skb) - head_before;
	}

	u8 *prevhdr;
	const int unfrag_ip6hlen = ip6_find_1stfragopt(skb, &prevhdr);
	if (unfrag_ip6hlen < 0)
		return (struct sk_buff *)ERR_PTR(unfrag_ip6hlen);
	const u8 nexthdr = *prevhdr;
	*prevhdr = NEXTHDR_FRAGMENT;
	const int unfrag_len = (skb_network_header(skb) - skb_mac_header(skb)) + unfrag_ip6hlen + tnl_hlen;
	u8 *packet_start = (u8 *)skb->head + SKB_GSO_CB(skb)->mac_offset;
	memmove(packet_start - sizeof(struct frag_hdr), packet_start, unfrag_len);

	SKB_GSO_CB(skb)->mac_offset -= sizeof(struct frag_hdr);
	skb->mac_header -= sizeof(struct frag_hdr);
	skb->network_header -= sizeof(struct frag_hdr);

	auto *fptr = (struct frag_hdr *)(skb_network_header(skb) + unfrag_ip6hlen);
	fptr->nexthdr = nexthdr;
	fptr->reserved = 0;
	fptr->frag_off = 0;
	fptr->identification = ipv6_proxy_select_ident(dev_net(skb->dev), skb);

	return skb_segment(skb, features);
}

} // namespace

extern "C" {

struct sk_buff *udp6_ufo_fragment(struct sk_buff *skb, netdev_features_t features)
{
	if (skb->encapsulation && (skb_shinfo(skb)->gso_type & (SKB_GSO_UDP_TUNNEL | SKB_GSO_UDP_TUNNEL_CSUM)))
		return skb_udp_tunnel_segment(skb, features, true);

	if (!(skb_shinfo(skb)->gso_type & (SKB_GSO_UDP | SKB_GSO_UDP_L4)))
		return (struct sk_buff *)ERR_PTR(-EINVAL);
	if (!pskb_may_pull(skb, sizeof(struct udphdr)))
		return (struct sk_buff *)ERR_PTR(-EINVAL);
	if (skb_shinfo(skb)->gso_type & SKB_GSO_UDP_L4)
		return __udp_gso_segment(skb, features, true);
	return udp6_ufo_segment(skb, features);
}

struct sk_buff *udp6_gro_receive(struct list_head *head, struct sk_buff *skb)
{
	return udp_gro_receive_family(head, skb, ip6_gro_compute_pseudo(skb, IPPROTO_UDP), true);
}

int udp6_gro_complete(struct sk_buff *skb, int nhoff)
{
	const u16 offset = NAPI_GRO_CB(skb)->network_offsets[skb->encapsulation];
	const auto *ipv6h = (const struct ipv6hdr *)(skb->data + offset);
	auto *uh = (struct udphdr *)(skb->data + nhoff);

	/* A chain is completed as one only outside any tunnel. */
	if (NAPI_GRO_CB(skb)->is_flist && !NAPI_GRO_CB(skb)->encap_mark) {
		uh->len = htons((u16)(skb->len - nhoff));
		skb_shinfo(skb)->gso_type |= SKB_GSO_FRAGLIST | SKB_GSO_UDP_L4;
		skb_shinfo(skb)->gso_segs = NAPI_GRO_CB(skb)->count;
		__skb_incr_checksum_unnecessary(skb);
		return 0;
	}

	if (uh->check)
		uh->check = (__sum16)~csum_ipv6_magic(&ipv6h->saddr, &ipv6h->daddr, skb->len - nhoff, IPPROTO_UDP, 0);
	return udp_gro_complete(skb, nhoff, udp6_lib_lookup_skb);
}

int udpv6_offload_init(void) { return inet6_add_offload(&udpv6_offload, IPPROTO_UDP); }

int udpv6_offload_exit(void) { return inet6_del_offload(&udpv6_offload, IPPROTO_UDP); }

} // extern "C"
