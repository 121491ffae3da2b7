/* Extension headers on receive: the options of hop-by-hop and
 * destination headers with their limits and unknown-option actions, the
 * routing header, and the handlers registered for them (and for "no next
 * header") in the next-header table.
 *
 * Runs in soft-interrupt context inside the receive path's RCU read side;
 * a header is rewritten only after a shared packet has been copied. */
#include <korvu/addrconf.h>
#include <korvu/calipso.h>
#include <korvu/icmpv6.h>
#include <korvu/ip6_route.h>
#include <korvu/ipv6.h>
#include <korvu/net.h>
#include <korvu/net_namespace.h>
#include <korvu/printk.h>
#include <korvu/skbuff.h>
#include <korvu/slab.h>
#include <korvu/timekeeping.h>
#include <uapi/korvu/if_packet.h>

#include "ip6_input_internal.h"

namespace {

struct ipv6_destopt_hao {
	u8 type;
	u8 length;
	struct in6_addr addr;
} __attribute__((packed));

struct net *skb_net(const struct sk_buff *skb) { return ip6_rcv_net(skb); }

/* A receive setting as "all" and the arriving device allow it: the
 * lower of the two. */
int ipv6_rcv_setting(struct net *net, const struct sk_buff *skb, s32 ipv6_devconf::*field)
{
	const int all = READ_ONCE(net->ipv6.devconf_all->*field);
	const struct inet6_dev *idev = ip6_rcv_idev(skb->dev);
	if (!idev)
		return all;
	const int own = READ_ONCE(idev->cnf.*field);
	return own < all ? own : all;
}

/* Until IPsec: no states, so every address check passes. */
bool xfrm6_input_addr_ok(struct sk_buff *skb)
{
	(void)skb;
	return true;
}

bool ipv6_hop_ra(struct sk_buff *skb, int optoff)
{
	const unsigned char *nh = skb_network_header(skb);

	if (nh[optoff + 1] == 2) {
		IP6CB(skb)->flags |= IP6SKB_ROUTERALERT;
		memcpy(&IP6CB(skb)->ra, nh + optoff + 2, sizeof(IP6CB(skb)->ra));
		return true;
	}
	if (net_ratelimit())
		pr_debug("ipv6_hop_ra: wrong RA length %d\n", nh[optoff + 1]);
	kfree_skb_reason(skb, SKB_DROP_REASON_IP_INHDR);
	return false;
}

bool ipv6_hop_jumbo(struct sk_buff *skb, int optoff)
{
	const unsigned char *nh = skb_network_header(skb);
	struct net *net = skb_net(skb);
	struct inet6_dev *idev = ip6_rcv_idev(skb->dev);
	__be32 raw;

	if (nh[optoff + 1] != 4 || (optoff & 3) != 2) {
		if (net_ratelimit())
			pr_debug("ipv6_hop_jumbo: wrong jumbo opt length/alignment %d\n", nh[optoff + 1]);
		IP6_INC_STATS(net, idev, IPSTATS_MIB_INHDRERRORS);
		goto drop;
	}
	memcpy(&raw, nh + optoff + 2, sizeof(raw));
	{
		const u32 pkt_len = ntohl(raw);
		if (pkt_len <= IPV6_MAXPLEN) {
			IP6_INC_STATS(net, idev, IPSTATS_MIB_INHDRERRORS);
			icmpv6_param_prob(skb, ICMPV6_HDR_FIELD, optoff + 2);
			return false;
		}
		if (ipv6_hdr(skb)->payload_len) {
			IP6_INC_STATS(net, idev, IPSTATS_MIB_INHDRERRORS);
			icmpv6_param_prob(skb, ICMPV6_HDR_FIELD, optoff);
			return false;
		}
		if (pkt_len > skb->len - sizeof(struct ipv6hdr)) {
			IP6_INC_STATS(net, idev, IPSTATS_MIB_INTRUNCATEDPKTS);
			kfree_skb_reason(skb, SKB_DROP_REASON_PKT_TOO_SMALL);
			return false;
		}
		if (pskb_trim_rcsum(skb, pkt_len + sizeof(struct ipv6hdr)))
			goto drop;
		IP6CB(skb)->flags |= IP6SKB_JUMBOGRAM;
		return true;
	}
drop:
	kfree_skb_reason(skb, SKB_DROP_REASON_IP_INHDR);
	return false;
}

/* A CALIPSO option whose lengths were checked passes when its checksum
 * holds and its DOI is known. */
bool ipv6_hop_calipso(struct sk_buff *skb, int optoff)
{
	if (calipso_validate(skb, skb_network_header(skb) + optoff))
		return true;
	kfree_skb_reason(skb, SKB_DROP_REASON_IP_INHDR);
	return false;
}

/* Until IOAM: no interface enables it, so a well-placed option on an
 * interface with an IPv6 record is passed over. */
bool ipv6_hop_ioam(struct sk_buff *skb, int optoff)
{
	if (optoff & 3) {
		kfree_skb_reason(skb, SKB_DROP_REASON_IP_INHDR);
		return false;
	}
	if (!ip6_rcv_idev(skb->dev)) {
		kfree_skb_reason(skb, SKB_DROP_REASON_IPV6DISABLED);
		return false;
	}
	return true;
}

bool ipv6_dest_hao(struct sk_buff *skb, int optoff)
{
	struct inet6_skb_parm *opt = IP6CB(skb);
	enum skb_drop_reason reason = SKB_DROP_REASON_NOT_SPECIFIED;

	if (opt->dsthao) {
		pr_debug("hao duplicated\n");
		goto discard;
	}
	opt->dsthao = opt->dst1;
	opt->dst1 = 0;

	{
		auto *hao = (struct ipv6_destopt_hao *)(skb_network_header(skb) + optoff);
		if (hao->length != 16) {
			pr_debug("hao invalid option length = %d\n", hao->length);
			reason = SKB_DROP_REASON_IP_INHDR;
			goto discard;
		}
		struct in6_addr home;
		memcpy(&home, &hao->addr, sizeof(home));
		if (!(ipv6_addr_type(&home) & IPV6_ADDR_UNICAST)) {
			pr_debug("hao is not an unicast addr: %pI6\n", &home);
			reason = SKB_DROP_REASON_INVALID_PROTO;
			goto discard;
		}
		if (!xfrm6_input_addr_ok(skb)) {
			reason = SKB_DROP_REASON_XFRM_POLICY;
			goto discard;
		}
		if (skb_cloned(skb)) {
			if (pskb_expand_head(skb, 0, 0, GFP_ATOMIC))
				goto discard;
			hao = (struct ipv6_destopt_hao *)(skb_network_header(skb) + optoff);
		}
		if (skb->ip_summed == CHECKSUM_COMPLETE)
			skb->ip_summed = CHECKSUM_NONE;
		struct ipv6hdr *ip6h = ipv6_hdr(skb);
		memcpy(&hao->addr, &ip6h->saddr, sizeof(home));
		ip6h->saddr = home;
		if (!skb->tstamp)
			__net_timestamp(skb);
		return true;
	}
discard:
	kfree_skb_reason(skb, reason);
	return false;
}

/* Hands the packet back to its route after its destination changed. */
int rthdr_forward(struct sk_buff *skb)
{
	skb_push(skb, skb->data - skb_network_header(skb));
	if (!skb_dst(skb)) {
		kfree_skb_reason(skb, SKB_DROP_REASON_IP_INNOROUTES);
		return -1;
	}
	skb_dst(skb)->input(skb);
	return -1;
}

/* Route again after the destination changed: -1 when the packet went
 * to its route; 0 when the new destination is this host and processing
 * goes on (hop limit spent and checked); -1 after a hop-limit error. */
int rthdr_reroute(struct sk_buff *skb, struct net *net, struct inet6_dev *idev)
{
	skb_dst_drop(skb);
	ip6_route_input(skb);
	struct dst_entry *dst = skb_dst(skb);
	if (!dst || dst->error || !(dst->dev->flags & IFF_LOOPBACK))
		return rthdr_forward(skb);
	if (ipv6_hdr(skb)->hop_limit <= 1) {
		IP6_INC_STATS(net, idev, IPSTATS_MIB_INHDRERRORS);
		icmpv6_send(skb, ICMPV6_TIME_EXCEED, ICMPV6_EXC_HOPLIMIT, 0);
		kfree_skb(skb);
		return -1;
	}
	ipv6_hdr(skb)->hop_limit--;
	return 0;
}

/* The routing header is done with: what follows it comes next. */
int rthdr_finish(struct sk_buff *skb)
{
	struct inet6_skb_parm *opt = IP6CB(skb);
	const struct ipv6_rt_hdr *hdr = (const struct ipv6_rt_hdr *)skb_transport_header(skb);

	opt->lastopt = opt->srcrt = (u16)skb_network_header_len(skb);
	skb->transport_header += ipv6_optlen(hdr);
	opt->dst0 = opt->dst1;
	opt->dst1 = 0;
	opt->nhoff = (u16)((const unsigned char *)hdr - skb_network_header(skb));
	return 1;
}

int ipv6_rpl_srh_rcv(struct sk_buff *skb)
{
	struct net *net = skb_net(skb);
	struct inet6_dev *idev = ip6_rcv_idev(skb->dev);
	struct ipv6_rpl_sr_hdr *hdr, *ohdr, *chdr;
	struct in6_addr addr;
	unsigned char *buf;
	int r, n, i, chdr_len;

	if (!idev) {
		kfree_skb_reason(skb, SKB_DROP_REASON_IPV6DISABLED);
		return -1;
	}
	if (!ipv6_rcv_setting(net, skb, &ipv6_devconf::rpl_seg_enabled)) {
		kfree_skb(skb);
		return -1;
	}

looped_back:
	hdr = (struct ipv6_rpl_sr_hdr *)skb_transport_header(skb);
	if (hdr->segments_left == 0) {
		if (hdr->nexthdr == NEXTHDR_IPV6) {
			/* Until IPv6 tunnels: an inner packet at the last
			 * segment is not taken out again. */
			kfree_skb(skb);
			return -1;
		}
		return rthdr_finish(skb);
	}

	n = (hdr->hdrlen << 3) - hdr->pad - (16 - hdr->cmpre);
	r = n % (16 - hdr->cmpri);
	n /= 16 - hdr->cmpri;
	/* A remainder means the header does not hold whole addresses. */
	if (r || (n + 1) > 127) {
		kfree_skb(skb);
		return -1;
	}
	if (hdr->segments_left > n + 1) {
		IP6_INC_STATS(net, idev, IPSTATS_MIB_INHDRERRORS);
		icmpv6_param_prob(skb, ICMPV6_HDR_FIELD,
				  (int)(((unsigned char *)&hdr->segments_left) - skb_network_header(skb)));
		return -1;
	}

	if (skb_cloned(skb) && pskb_expand_head(skb, 0, 0, GFP_ATOMIC)) {
		IP6_INC_STATS(net, ip6_route_idev(skb), IPSTATS_MIB_OUTDISCARDS);
		kfree_skb(skb);
		return -1;
	}
	hdr = (struct ipv6_rpl_sr_hdr *)skb_transport_header(skb);

	hdr->segments_left--;
	i = n - hdr->segments_left;

	buf = (unsigned char *)kcalloc(2, sizeof(*hdr) + 16 * (n + 2), GFP_ATOMIC);
	if (!buf) {
		kfree_skb(skb);
		return -1;
	}
	ohdr = (struct ipv6_rpl_sr_hdr *)buf;
	ipv6_rpl_srh_decompress(ohdr, hdr, &ipv6_hdr(skb)->daddr, (unsigned char)n);
	chdr = (struct ipv6_rpl_sr_hdr *)(buf + ((ohdr->hdrlen + 1) << 3));

	if (ipv6_addr_is_multicast(&rpl_segaddr(ohdr)[i])) {
		kfree_skb(skb);
		kfree(buf);
		return -1;
	}
	if (ipv6_chk_rpl_srh_loop(net, rpl_segaddr(ohdr), (unsigned char)(n + 1))) {
		kfree(buf);
		icmpv6_param_prob(skb, ICMPV6_HDR_FIELD, 0);
		return -1;
	}

	addr = ipv6_hdr(skb)->daddr;
	ipv6_hdr(skb)->daddr = rpl_segaddr(ohdr)[i];
	rpl_segaddr(ohdr)[i] = addr;
	ipv6_rpl_srh_compress(chdr, ohdr, &ipv6_hdr(skb)->daddr, (unsigned char)n);

	/* The old headers go; the fixed header and the new routing header
	 * are written back in front of the rest. */
	const int oldlen = ipv6_optlen((struct ipv6_rt_hdr *)hdr);
	const struct ipv6hdr fixed = *ipv6_hdr(skb);
	skb_pull(skb, oldlen);
	skb_postpull_rcsum(skb, skb_network_header(skb), sizeof(struct ipv6hdr) + oldlen);
	chdr_len = (chdr->hdrlen + 1) << 3;
	if (unlikely(!hdr->segments_left ||
		     skb_headroom(skb) < sizeof(struct ipv6hdr) + chdr_len + skb->dev->hard_header_len)) {
		if (pskb_expand_head(skb, sizeof(struct ipv6hdr) + chdr_len + skb->dev->hard_header_len, 0,
				     GFP_ATOMIC)) {
			IP6_INC_STATS(net, ip6_route_idev(skb), IPSTATS_MIB_OUTDISCARDS);
			kfree_skb(skb);
			kfree(buf);
			return -1;
		}
	}
	skb_push(skb, sizeof(struct ipv6hdr) + chdr_len);
	skb_reset_network_header(skb);
	skb_set_transport_header(skb, sizeof(struct ipv6hdr));
	memcpy(skb_network_header(skb), &fixed, sizeof(fixed));
	memcpy(skb_transport_header(skb), chdr, chdr_len);
	ipv6_hdr(skb)->payload_len = htons((u16)(skb->len - sizeof(struct ipv6hdr)));
	skb_postpush_rcsum(skb, ipv6_hdr(skb), sizeof(struct ipv6hdr) + chdr_len);
	kfree(buf);

	if (rthdr_reroute(skb, net, idev) < 0)
		return -1;
	skb_pull(skb, sizeof(struct ipv6hdr));
	goto looped_back;
}

/* Until segment routing: it is disabled everywhere, so its headers are
 * dropped. */
int ipv6_srh_rcv(struct sk_buff *skb)
{
	if (!ip6_rcv_idev(skb->dev)) {
		kfree_skb_reason(skb, SKB_DROP_REASON_IPV6DISABLED);
		return -1;
	}
	kfree_skb(skb);
	return -1;
}

const struct inet6_protocol rthdr_protocol = {
	.handler = ipv6_rthdr_rcv,
	.err_handler = nullptr,
	.flags = INET6_PROTO_NOPOLICY,
	.secret = 0,
};

const struct inet6_protocol destopt_protocol = {
	.handler = ipv6_destopt_rcv,
	.err_handler = nullptr,
	.flags = INET6_PROTO_NOPOLICY,
	.secret = 0,
};

const struct inet6_protocol nodata_protocol = {
	.handler = dst_discard,
	.err_handler = nullptr,
	.flags = INET6_PROTO_NOPOLICY,
	.secret = 0,
};

} // namespace

extern "C" {

bool ip6_tlvopt_unknown(struct sk_buff *skb, int optoff, bool disallow_unknowns)
{
	if (disallow_unknowns)
		goto drop;

	switch ((skb_network_header(skb)[optoff] & 0xC0) >> 6) {
	case 0: /* skip */
		return true;
	case 1: /* drop silently */
		break;
	case 3: /* an error, unless to a group */
		if (ipv6_addr_is_multicast(&ipv6_hdr(skb)->daddr))
			break;
		[[fallthrough]];
	case 2:
		icmpv6_send(skb, ICMPV6_PARAMPROB, ICMPV6_UNK_OPTION, optoff);
		break;
	}
drop:
	kfree_skb_reason(skb, SKB_DROP_REASON_UNHANDLED_PROTO);
	return false;
}

bool ip6_parse_tlv(bool hopbyhop, struct sk_buff *skb, int max_count)
{
	const unsigned char *nh = skb_network_header(skb);
	int off = skb_network_header_len(skb);
	int len = (skb_transport_header(skb)[1] + 1) << 3;
	const bool disallow_unknowns = max_count < 0;
	int tlv_count = 0;
	int padlen = 0;

	if (disallow_unknowns)
		max_count = -max_count;

	off += 2;
	len -= 2;
	while (len > 0) {
		const int type = nh[off];
		int optlen;

		if (type == IPV6_TLV_PAD1) {
			optlen = 1;
			/* More than 7 bytes of padding in a row is not padding. */
			if (++padlen > 7)
				goto bad;
		} else {
			if (len < 2)
				goto bad;
			optlen = nh[off + 1] + 2;
			if (optlen > len)
				goto bad;
			if (type == IPV6_TLV_PADN) {
				padlen += optlen;
				if (padlen > 7)
					goto bad;
				for (int i = 2; i < optlen; i++)
					if (nh[off + i])
						goto bad;
			} else {
				if (++tlv_count > max_count)
					goto bad;
				bool ok;
				if (hopbyhop) {
					switch (type) {
					case IPV6_TLV_ROUTERALERT:
						ok = ipv6_hop_ra(skb, off);
						break;
					case IPV6_TLV_IOAM:
						ok = ipv6_hop_ioam(skb, off);
						break;
					case IPV6_TLV_JUMBO:
						ok = ipv6_hop_jumbo(skb, off);
						break;
					case IPV6_TLV_CALIPSO:
						if (optlen < 8 || optlen < 8 + 4 * nh[off + 6])
							goto bad;
						ok = ipv6_hop_calipso(skb, off);
						break;
					default:
						ok = ip6_tlvopt_unknown(skb, off, disallow_unknowns);
						break;
					}
				} else if (type == IPV6_TLV_HAO) {
					ok = ipv6_dest_hao(skb, off);
				} else {
					ok = ip6_tlvopt_unknown(skb, off, disallow_unknowns);
				}
				if (!ok)
					return false;
				/* A handler may have moved the header. */
				nh = skb_network_header(skb);
				padlen = 0;
			}
		}
		off += optlen;
		len -= optlen;
	}
	if (len == 0)
		return true;
bad:
	kfree_skb_reason(skb, SKB_DROP_REASON_IP_INHDR);
	return false;
}

int ipv6_parse_hopopts(struct sk_buff *skb)
{
	const struct net *net = dev_net(skb->dev);
	struct inet6_skb_parm *opt = IP6CB(skb);

	/* The fixed header and the header's first 8 bytes, then all of it. */
	if (!pskb_may_pull(skb, sizeof(struct ipv6hdr) + 8) ||
	    !pskb_may_pull(skb, sizeof(struct ipv6hdr) + ((skb_transport_header(skb)[1] + 1) << 3))) {
		kfree_skb(skb);
		return -1;
	}
	const int extlen = (skb_transport_header(skb)[1] + 1) << 3;
	if (extlen > READ_ONCE(net->ipv6.sysctl.max_hbh_opts_len)) {
		kfree_skb(skb);
		return -1;
	}
	opt->flags |= IP6SKB_HOPBYHOP;
	if (ip6_parse_tlv(true, skb, READ_ONCE(net->ipv6.sysctl.max_hbh_opts_cnt))) {
		skb->transport_header += extlen;
		opt = IP6CB(skb);
		opt->nhoff = sizeof(struct ipv6hdr);
		return 1;
	}
	return -1;
}

int ipv6_destopt_rcv(struct sk_buff *skb)
{
	struct inet6_dev *idev = ip6_route_idev(skb);
	struct net *net = skb_net(skb);
	struct inet6_skb_parm *opt = IP6CB(skb);

	if (!pskb_may_pull(skb, skb_transport_offset(skb) + 8) ||
	    !pskb_may_pull(skb, skb_transport_offset(skb) + ((skb_transport_header(skb)[1] + 1) << 3))) {
		IP6_INC_STATS(net, idev, IPSTATS_MIB_INHDRERRORS);
		kfree_skb(skb);
		return -1;
	}
	const int extlen = (skb_transport_header(skb)[1] + 1) << 3;
	if (extlen > READ_ONCE(net->ipv6.sysctl.max_dst_opts_len)) {
		kfree_skb(skb);
		return -1;
	}
	opt->lastopt = opt->dst1 = (u16)skb_network_header_len(skb);
	const u16 dstbuf = opt->dst1;
	if (ip6_parse_tlv(false, skb, READ_ONCE(net->ipv6.sysctl.max_dst_opts_cnt))) {
		skb->transport_header += extlen;
		opt = IP6CB(skb);
		opt->nhoff = dstbuf;
		return 1;
	}
	IP6_INC_STATS(net, idev, IPSTATS_MIB_INHDRERRORS);
	return -1;
}

int ipv6_rthdr_rcv(struct sk_buff *skb)
{
	struct inet6_dev *idev = ip6_rcv_idev(skb->dev);
	struct net *net = skb_net(skb);
	struct ipv6_rt_hdr *hdr;
	int accept_source_route = ipv6_rcv_setting(net, skb, &ipv6_devconf::accept_source_route);
	bool worked_here = false;

	if (!pskb_may_pull(skb, skb_transport_offset(skb) + 8) ||
	    !pskb_may_pull(skb, skb_transport_offset(skb) + ((skb_transport_header(skb)[1] + 1) << 3))) {
		IP6_INC_STATS(net, idev, IPSTATS_MIB_INHDRERRORS);
		kfree_skb(skb);
		return -1;
	}
	hdr = (struct ipv6_rt_hdr *)skb_transport_header(skb);
	if (ipv6_addr_is_multicast(&ipv6_hdr(skb)->daddr) || skb->pkt_type != PACKET_HOST) {
		IP6_INC_STATS(net, idev, IPSTATS_MIB_INADDRERRORS);
		kfree_skb(skb);
		return -1;
	}

	switch (hdr->type) {
	case IPV6_SRCRT_TYPE_4:
		return ipv6_srh_rcv(skb);
	case IPV6_SRCRT_TYPE_3:
		return ipv6_rpl_srh_rcv(skb);
	default:
		break;
	}

looped_back:
	if (hdr->segments_left == 0) {
		if (hdr->type == IPV6_SRCRT_TYPE_2 && !worked_here) {
			/* A home address route that no hop here worked
			 * through is not this host's to pass over. */
			IP6_INC_STATS(net, idev, IPSTATS_MIB_INADDRERRORS);
			kfree_skb(skb);
			return -1;
		}
		return rthdr_finish(skb);
	}

	if (hdr->type != IPV6_SRCRT_TYPE_2 || accept_source_route < 0) {
		IP6_INC_STATS(net, idev, IPSTATS_MIB_INHDRERRORS);
		icmpv6_param_prob(skb, ICMPV6_HDR_FIELD,
				  (int)((&hdr->type) - skb_network_header(skb)));
		return -1;
	}
	if (hdr->hdrlen != 2 || hdr->segments_left != 1) {
		IP6_INC_STATS(net, idev, IPSTATS_MIB_INHDRERRORS);
		kfree_skb(skb);
		return -1;
	}

	if (skb_cloned(skb)) {
		if (pskb_expand_head(skb, 0, 0, GFP_ATOMIC)) {
			IP6_INC_STATS(net, ip6_route_idev(skb), IPSTATS_MIB_OUTDISCARDS);
			kfree_skb(skb);
			return -1;
		}
		hdr = (struct ipv6_rt_hdr *)skb_transport_header(skb);
	}
	if (skb->ip_summed == CHECKSUM_COMPLETE)
		skb->ip_summed = CHECKSUM_NONE;

	hdr->segments_left--;
	{
		struct in6_addr *addr = &((struct rt2_hdr *)hdr)->addr;
		struct in6_addr next;
		memcpy(&next, addr, sizeof(next));
		if (!xfrm6_input_addr_ok(skb) || ipv6_addr_is_multicast(&next) ||
		    !ipv6_chk_home_addr(net, &next)) {
			IP6_INC_STATS(net, idev, IPSTATS_MIB_INADDRERRORS);
			kfree_skb(skb);
			return -1;
		}
		memcpy(addr, &ipv6_hdr(skb)->daddr, sizeof(next));
		ipv6_hdr(skb)->daddr = next;
	}
	worked_here = true;
	if (rthdr_reroute(skb, net, idev) < 0)
		return -1;
	goto looped_back;
}

int ipv6_exthdrs_init(void)
{
	int ret = inet6_add_protocol(&rthdr_protocol, NEXTHDR_ROUTING);
	if (ret)
		return ret;
	ret = inet6_add_protocol(&destopt_protocol, NEXTHDR_DEST);
	if (ret)
		goto out_rthdr;
	ret = inet6_add_protocol(&nodata_protocol, NEXTHDR_NONE);
	if (ret)
		goto out_destopt;
	return 0;
out_destopt:
	inet6_del_protocol(&destopt_protocol, NEXTHDR_DEST);
out_rthdr:
	inet6_del_protocol(&rthdr_protocol, NEXTHDR_ROUTING);
	return ret;
}

void ipv6_exthdrs_exit(void)
{
	inet6_del_protocol(&nodata_protocol, NEXTHDR_NONE);
	inet6_del_protocol(&destopt_protocol, NEXTHDR_DEST);
	inet6_del_protocol(&rthdr_protocol, NEXTHDR_ROUTING);
}

} // extern "C"
