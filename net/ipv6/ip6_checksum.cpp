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
	return __udp_csum_init(skb, uh, proto, udp6_pseudo_sum(skb, proto), "");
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
