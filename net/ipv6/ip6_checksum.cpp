/* The UDP checksum of IPv6: set-up of a received datagram's check (the
 * pseudo-header sum, UDP-Lite's coverage) and the field of an outgoing
 * one. A zero field is let through on receive; the socket decides. */
#include <korvu/ipv6.h>
#include <korvu/printk.h>
#include <korvu/skbuff.h>
#include <korvu/udp.h>
#include <uapi/korvu/in.h>
#include <uapi/korvu/udp.h>

namespace {

__wsum udp6_pseudo_sum(const struct sk_buff *skb, int proto)
{
	const struct ipv6hdr *ip6h = ipv6_hdr(skb);

	return ~csum_unfold(csum_ipv6_magic(&ip6h->saddr, &ip6h->daddr, skb->len, proto, 0));
}

} // namespace

extern "C" {

int udp6_csum_init(struct sk_buff *skb, struct udphdr *uh, int proto)
{
	UDP_SKB_CB(skb)->partial_cov = 0;
	UDP_SKB_CB(skb)->cscov = skb->len;

	if (proto == IPPROTO_UDPLITE) {
		u16 cscov = ntohs(uh->len);

		if (!uh->check) {
			if (net_ratelimit())
				pr_debug("UDPLite: zeroed checksum field\n");
			return 1;
		}
		if (cscov == 0)
			cscov = skb->len;
		if (cscov < sizeof(struct udphdr) || cscov > skb->len) {
			if (net_ratelimit())
				pr_debug("UDPLite: bad csum coverage %d/%d\n", cscov, skb->len);
			return 1;
		}
		if (cscov < skb->len) {
			UDP_SKB_CB(skb)->partial_cov = 1;
			UDP_SKB_CB(skb)->cscov = cscov;
			if (skb->ip_summed == CHECKSUM_COMPLETE)
				skb->ip_summed = CHECKSUM_NONE;
			skb->csum_valid = 0;
			skb->csum = udp6_pseudo_sum(skb, proto);
			return 0;
		}
	}

	skb->csum_valid = 0;
	if (skb_csum_unnecessary(skb) || !uh->check) {
		/* A zero field means the sender computed no checksum. */
		skb->csum_valid = 1;
		if (skb->ip_summed == CHECKSUM_UNNECESSARY) {
			if (skb->csum_level == 0)
				skb->ip_summed = CHECKSUM_NONE;
			else
				skb->csum_level--;
		}
	} else if (__skb_checksum_validate_complete(skb, false, udp6_pseudo_sum(skb, proto))) {
		return 1;
	}

	if (skb->ip_summed == CHECKSUM_COMPLETE && !skb->csum_valid) {
		/* A sum the software computed is final; a device's that did
		 * not verify is dropped and the datagram checked later. */
		if (skb->csum_complete_sw)
			return 1;
		skb->ip_summed = CHECKSUM_NONE;
	}
	return 0;
}

void udp6_set_csum(bool nocheck, struct sk_buff *skb, const struct in6_addr *saddr, const struct in6_addr *daddr,
		   int len)
{
	struct udphdr *uh = udp_hdr(skb);

	if (nocheck) {
		uh->check = 0;
	} else if (skb_is_gso(skb)) {
		uh->check = ~csum_ipv6_magic(saddr, daddr, len, IPPROTO_UDP, 0);
	} else if (skb->ip_summed == CHECKSUM_PARTIAL) {
		/* The inner checksum is the device's; the outer one is known
		 * from the sum of what lies between. */
		uh->check = 0;
		__wsum csum = skb_checksum(skb, skb_transport_offset(skb),
					   skb_checksum_start_offset(skb) - skb_transport_offset(skb), 0);
		csum = csum_add(csum, ~csum_unfold(*(__sum16 *)(skb_checksum_start(skb) + skb->csum_offset)));
		uh->check = csum_ipv6_magic(saddr, daddr, len, IPPROTO_UDP, csum);
		if (uh->check == 0)
			uh->check = CSUM_MANGLED_0;
	} else {
		skb->ip_summed = CHECKSUM_PARTIAL;
		skb->csum_start = skb_transport_header(skb) - skb->head;
		skb->csum_offset = offsetof(struct udphdr, check);
		uh->check = ~csum_ipv6_magic(saddr, daddr, len, IPPROTO_UDP, 0);
	}
}

} // extern "C"
