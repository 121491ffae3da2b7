// The packet parser every network check of the module shares: it fills
// the network audit data with a packet's addresses and, for the transports
// that have them, its ports, and names the address the check looks up.
// Headers are read from the linear area or copied out, so a packet split
// across fragments parses the same.
#include <korvu/errno.h>
#include <korvu/hvk_audit.h>
#include <korvu/in.h>
#include <korvu/ip.h>
#include <korvu/ipv6.h>
#include <korvu/printk.h>
#include <korvu/skbuff.h>
#include <uapi/korvu/in6.h>

#include "include/objsec.h"

namespace {

/* The first two 16-bit fields of each of these transports are the ports;
 * the length is what a header must have for them to be read. */
int transport_ports_len(u8 proto)
{
	switch (proto) {
	case IPPROTO_TCP:
		return 20;
	case IPPROTO_UDP:
		return 8;
	case IPPROTO_DCCP:
	case IPPROTO_SCTP:
		return 12;
	}
	return 0;
}

void parse_ports(const struct sk_buff *skb, int offset, u8 proto, struct hvk_network_audit *ad)
{
	int len = transport_ports_len(proto);
	if (!len)
		return;
	u8 buf[20];
	auto *ports = static_cast<const __be16 *>(skb_header_pointer(skb, offset, len, buf));
	if (!ports)
		return;
	ad->sport = ports[0];
	ad->dport = ports[1];
}

int sekorvu_parse_skb_ipv4(const struct sk_buff *skb, struct hvk_network_audit *ad, u8 *proto)
{
	int offset = skb_network_offset(skb);
	struct iphdr _iph;
	auto *ih = static_cast<const struct iphdr *>(skb_header_pointer(skb, offset, sizeof(_iph), &_iph));
	if (!ih)
		return -EINVAL;
	int ihlen = ih->ihl * 4;
	if (ihlen < (int)sizeof(_iph))
		return -EINVAL;
	ad->fam.v4.saddr = ih->saddr;
	ad->fam.v4.daddr = ih->daddr;
	if (proto)
		*proto = ih->protocol;
	/* Only the first fragment carries the transport header. */
	if (ntohs(ih->frag_off) & IP_OFFSET)
		return 0;
	parse_ports(skb, offset + ihlen, ih->protocol, ad);
	return 0;
}

int sekorvu_parse_skb_ipv6(const struct sk_buff *skb, struct hvk_network_audit *ad, u8 *proto)
{
	int offset = skb_network_offset(skb);
	struct ipv6hdr _ipv6h;
	auto *ip6 = static_cast<const struct ipv6hdr *>(skb_header_pointer(skb, offset, sizeof(_ipv6h), &_ipv6h));
	if (!ip6)
		return -EINVAL;
	ad->fam.v6.saddr = ip6->saddr;
	ad->fam.v6.daddr = ip6->daddr;
	u8 nexthdr = ip6->nexthdr;
	__be16 frag_off;
	offset = ipv6_skip_exthdr(skb, offset + sizeof(_ipv6h), &nexthdr, &frag_off);
	/* Unreadable extension headers leave the addresses alone to judge. */
	if (offset < 0)
		return 0;
	if (proto)
		*proto = nexthdr;
	parse_ports(skb, offset, nexthdr, ad);
	return 0;
}

} // namespace

extern "C" int sekorvu_parse_skb(struct sk_buff *skb, struct common_audit_data *ad, char **addrp, int src, u8 *proto)
{
	struct hvk_network_audit *net = ad->u.net;
	char *addr = nullptr;
	int rc = 0;

	switch (net->family) {
	case AF_INET:
		rc = sekorvu_parse_skb_ipv4(skb, net, proto);
		if (!rc)
			addr = reinterpret_cast<char *>(src ? &net->fam.v4.saddr : &net->fam.v4.daddr);
		break;
	case AF_INET6:
		rc = sekorvu_parse_skb_ipv6(skb, net, proto);
		if (!rc)
			addr = reinterpret_cast<char *>(src ? &net->fam.v6.saddr : &net->fam.v6.daddr);
		break;
	}
	if (rc) {
		pr_warn("SEKorvu: failure in sekorvu_parse_skb(), unable to parse packet\n");
		return -EINVAL;
	}
	if (addrp)
		*addrp = addr;
	return 0;
}
