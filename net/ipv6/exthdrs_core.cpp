/* Walking the chain of IPv6 extension headers of a packet: what counts as
 * one, skipping to the upper layer, finding a header of a given type and
 * an option inside an options header.
 *
 * Nothing here allocates or locks: bytes in the linear area are read in
 * place, others are copied to a small buffer on the stack, and a packet
 * too short for what is read ends the walk. */
#include <korvu/errno.h>
#include <korvu/ipv6.h>
#include <korvu/skbuff.h>

namespace {

/* Bytes of an extension header from its first two bytes. */
int exthdr_len(u8 nexthdr, const struct ipv6_opt_hdr *hp)
{
	if (nexthdr == NEXTHDR_FRAGMENT)
		return 8;
	if (nexthdr == NEXTHDR_AUTH)
		return ipv6_authlen(hp);
	return ipv6_optlen(hp);
}

} // namespace

extern "C" {

bool ipv6_ext_hdr(u8 nexthdr)
{
	return nexthdr == NEXTHDR_HOP || nexthdr == NEXTHDR_ROUTING || nexthdr == NEXTHDR_FRAGMENT ||
	       nexthdr == NEXTHDR_AUTH || nexthdr == NEXTHDR_NONE || nexthdr == NEXTHDR_DEST;
}

int ipv6_skip_exthdr(const struct sk_buff *skb, int start, u8 *nexthdrp, __be16 *frag_offp)
{
	u8 nexthdr = *nexthdrp;

	*frag_offp = 0;
	while (ipv6_ext_hdr(nexthdr)) {
		struct ipv6_opt_hdr _hdr;

		if (nexthdr == NEXTHDR_NONE)
			return -1;
		const auto *hp = (const struct ipv6_opt_hdr *)skb_header_pointer(skb, start, sizeof(_hdr), &_hdr);
		if (!hp)
			return -1;
		if (nexthdr == NEXTHDR_FRAGMENT) {
			__be16 _off;
			const auto *fp = (const __be16 *)skb_header_pointer(
				skb, start + (int)offsetof(struct frag_hdr, frag_off), sizeof(_off), &_off);
			if (!fp)
				return -1;
			*frag_offp = *fp;
			/* A later fragment: what follows is data, not headers. */
			if (ntohs(*frag_offp) & ~0x7)
				break;
		}
		const int hdrlen = exthdr_len(nexthdr, hp);
		nexthdr = hp->nexthdr;
		start += hdrlen;
	}
	*nexthdrp = nexthdr;
	return start;
}

int ipv6_find_hdr(const struct sk_buff *skb, unsigned int *offset, int target, unsigned short *fragoff, int *flags)
{
	unsigned int start = skb_network_offset(skb) + sizeof(struct ipv6hdr);
	u8 nexthdr = ipv6_hdr(skb)->nexthdr;
	bool found;

	if (fragoff)
		*fragoff = 0;

	if (*offset) {
		struct ipv6hdr _ip6;
		const auto *ip6 = (const struct ipv6hdr *)skb_header_pointer(skb, *offset, sizeof(_ip6), &_ip6);
		if (!ip6 || ip6->version != 6)
			return -EBADMSG;
		start = *offset + sizeof(struct ipv6hdr);
		nexthdr = ip6->nexthdr;
	}

	do {
		struct ipv6_opt_hdr _hdr;
		unsigned int hdrlen;

		found = nexthdr == target;
		if (!ipv6_ext_hdr(nexthdr) || nexthdr == NEXTHDR_NONE) {
			if (target < 0 || found)
				break;
			return -ENOENT;
		}

		const auto *hp = (const struct ipv6_opt_hdr *)skb_header_pointer(skb, start, sizeof(_hdr), &_hdr);
		if (!hp)
			return -EBADMSG;

		if (nexthdr == NEXTHDR_ROUTING) {
			struct ipv6_rt_hdr _rh;
			const auto *rh = (const struct ipv6_rt_hdr *)skb_header_pointer(skb, start, sizeof(_rh), &_rh);
			if (!rh)
				return -EBADMSG;
			if (flags && (*flags & IP6_FH_F_SKIP_RH) && rh->segments_left == 0)
				found = false;
		}

		if (nexthdr == NEXTHDR_FRAGMENT) {
			__be16 _off;
			if (flags)
				*flags |= IP6_FH_F_FRAG;
			const auto *fp = (const __be16 *)skb_header_pointer(
				skb, start + offsetof(struct frag_hdr, frag_off), sizeof(_off), &_off);
			if (!fp)
				return -EBADMSG;
			const unsigned short off = ntohs(*fp) & ~0x7;
			if (off) {
				if (target < 0 && (!ipv6_ext_hdr(hp->nexthdr) || hp->nexthdr == NEXTHDR_NONE)) {
					if (fragoff)
						*fragoff = off;
					return hp->nexthdr;
				}
				if (!found)
					return -ENOENT;
				if (fragoff)
					*fragoff = off;
				break;
			}
			hdrlen = 8;
		} else if (nexthdr == NEXTHDR_AUTH) {
			if (flags && (*flags & IP6_FH_F_AUTH) && target < 0)
				break;
			hdrlen = ipv6_authlen(hp);
		} else {
			hdrlen = ipv6_optlen(hp);
		}

		if (!found) {
			nexthdr = hp->nexthdr;
			start += hdrlen;
		}
	} while (!found);

	*offset = start;
	return nexthdr;
}

int ipv6_find_tlv(const struct sk_buff *skb, int offset, int type)
{
	const unsigned char *nh = skb_network_header(skb);
	const int packet_len = (int)(skb_tail_pointer(skb) - skb_network_header(skb));

	if (offset + 2 > packet_len)
		return -1;
	const auto *hdr = (const struct ipv6_opt_hdr *)(nh + offset);
	int len = ipv6_optlen(hdr);
	if (offset + len > packet_len)
		return -1;

	offset += 2;
	len -= 2;
	while (len > 0) {
		const int opttype = nh[offset];
		if (opttype == type)
			return offset;
		int optlen;
		if (opttype == IPV6_TLV_PAD1) {
			optlen = 1;
		} else {
			if (len < 2)
				return -1;
			optlen = nh[offset + 1] + 2;
			if (optlen > len)
				return -1;
		}
		offset += optlen;
		len -= optlen;
	}
	return -1;
}

} // extern "C"
