/* Extension headers on the way out and the option sets that hold them.
 *
 * A set is one allocation: the record, then a copy of each header padded
 * to 8 bytes; the record's pointers point into that area. Headers go in
 * front of a packet back to front, so that the last pushed is the first
 * after the fixed header: hop-by-hop, destination options (only with a
 * routing header), routing header, then, after any fragment header, the
 * destination options for the final destination. Sets are swapped into
 * a socket by one pointer exchange under the socket lock; senders read
 * them under RCU. */
#include <korvu/err.h>
#include <korvu/inet_connection_sock.h>
#include <korvu/ipv6.h>
#include <korvu/sock.h>
#include <korvu/string.h>
#include <uapi/korvu/in.h>

namespace {

/* A segment routing header: the segment list is stored last hop first;
 * segments_left indexes the next one to visit. */
struct sr_hdr {
	u8 nexthdr;
	u8 hdrlen;
	u8 type;
	u8 segments_left;
	u8 first_segment;
	u8 flags;
	__be16 tag;
	struct in6_addr segments[];
};
static_assert(sizeof(struct sr_hdr) == 8);

/* A routing header of the template rt in front of the packet: its
 * addresses shift by one, the current first hop goes last, and the first
 * hop becomes the template's first address. */
void push_rthdr(struct sk_buff *skb, u8 *proto, struct ipv6_rt_hdr *opt, struct in6_addr **addr_p)
{
	switch (opt->type) {
	case 0:
	case 1:
	case 2: {
		auto *ihdr = (struct rt0_hdr *)opt;
		auto *phdr = (struct rt0_hdr *)skb_push(skb, ipv6_optlen(opt));
		const int hops = ihdr->rt_hdr.hdrlen >> 1;

		memcpy(phdr, ihdr, sizeof(struct rt0_hdr));
		if (hops > 1)
			memcpy(phdr->addr, ihdr->addr + 1, (hops - 1) * sizeof(struct in6_addr));
		phdr->addr[hops - 1] = **addr_p;
		*addr_p = ihdr->addr;
		break;
	}
	case IPV6_SRCRT_TYPE_4: {
		auto *ihdr = (struct sr_hdr *)opt;
		const int plen = ipv6_optlen(opt);
		auto *phdr = (struct sr_hdr *)skb_push(skb, plen);
		const int hops = ihdr->first_segment + 1;

		memcpy(phdr, ihdr, sizeof(struct sr_hdr));
		if (hops > 1)
			memcpy(phdr->segments + 1, ihdr->segments + 1, (hops - 1) * sizeof(struct in6_addr));
		phdr->segments[0] = **addr_p;
		*addr_p = &ihdr->segments[ihdr->segments_left];
		if (ihdr->hdrlen > hops * 2) {
			const int tlvs_offset = (1 + hops * 2) << 3;
			const int tlvs_length = (ihdr->hdrlen - hops * 2) << 3;

			memcpy((u8 *)phdr + tlvs_offset, (u8 *)ihdr + tlvs_offset, tlvs_length);
		}
		/* Until segment routing: no HMAC key exists, so an HMAC TLV
		 * goes out as the template holds it. */
		break;
	}
	default:
		return;
	}
	((struct ipv6_rt_hdr *)skb->data)->nexthdr = *proto;
	*proto = NEXTHDR_ROUTING;
}

unsigned int padded_len(const struct ipv6_opt_hdr *h) { return h ? ALIGN(ipv6_optlen(h), 8) : 0; }

/* One slot of a renewed set: the new header for the selected slot, the
 * old one otherwise, copied to *p. */
void renew_slot(struct ipv6_opt_hdr **dest, struct ipv6_opt_hdr *old, struct ipv6_opt_hdr *newopt, bool selected,
		char **p)
{
	struct ipv6_opt_hdr *src = selected ? newopt : old;

	if (!src)
		return;
	memcpy(*p, src, ipv6_optlen(src));
	*dest = (struct ipv6_opt_hdr *)*p;
	*p += padded_len(src);
}

unsigned int optlen_or_0(const void *h) { return h ? ipv6_optlen((const struct ipv6_opt_hdr *)h) : 0; }

} // namespace

extern "C" {

u8 ipv6_push_exthdr(struct sk_buff *skb, u8 proto, u8 type, struct ipv6_opt_hdr *opt)
{
	auto *h = (struct ipv6_opt_hdr *)skb_push(skb, ipv6_optlen(opt));

	memcpy(h, opt, ipv6_optlen(opt));
	h->nexthdr = proto;
	return type;
}

u8 ipv6_push_nfrag_opts(struct sk_buff *skb, struct ipv6_txoptions *opt, u8 proto, struct in6_addr **daddr,
			struct in6_addr *saddr)
{
	(void)saddr;
	if (opt->srcrt) {
		push_rthdr(skb, &proto, opt->srcrt, daddr);
		/* These destination options only make sense before a
		 * routing header. */
		if (opt->dst0opt)
			proto = ipv6_push_exthdr(skb, proto, NEXTHDR_DEST, opt->dst0opt);
	}
	if (opt->hopopt)
		proto = ipv6_push_exthdr(skb, proto, NEXTHDR_HOP, opt->hopopt);
	return proto;
}

u8 ipv6_push_frag_opts(struct sk_buff *skb, struct ipv6_txoptions *opt, u8 proto)
{
	if (opt->dst1opt)
		proto = ipv6_push_exthdr(skb, proto, NEXTHDR_DEST, opt->dst1opt);
	return proto;
}

struct ipv6_txoptions *ipv6_dup_options(struct sock *sk, struct ipv6_txoptions *opt)
{
	auto *opt2 = (struct ipv6_txoptions *)sock_kmalloc(sk, opt->tot_len, GFP_ATOMIC);
	if (!opt2)
		return nullptr;

	const long dif = (char *)opt2 - (char *)opt;
	memcpy(opt2, opt, opt->tot_len);
	if (opt2->hopopt)
		*((char **)&opt2->hopopt) += dif;
	if (opt2->dst0opt)
		*((char **)&opt2->dst0opt) += dif;
	if (opt2->dst1opt)
		*((char **)&opt2->dst1opt) += dif;
	if (opt2->srcrt)
		*((char **)&opt2->srcrt) += dif;
	refcount_set(&opt2->refcnt, 1);
	return opt2;
}

struct ipv6_txoptions *ipv6_renew_options(struct sock *sk, struct ipv6_txoptions *opt, int newtype,
					  struct ipv6_opt_hdr *newopt)
{
	struct ipv6_opt_hdr *old_hop = opt ? opt->hopopt : nullptr;
	struct ipv6_opt_hdr *old_dst0 = opt ? opt->dst0opt : nullptr;
	auto *old_rt = (struct ipv6_opt_hdr *)(opt ? opt->srcrt : nullptr);
	struct ipv6_opt_hdr *old_dst1 = opt ? opt->dst1opt : nullptr;

	unsigned int tot_len = 0;
	if (newtype != IPV6_HOPOPTS)
		tot_len += padded_len(old_hop);
	if (newtype != IPV6_RTHDRDSTOPTS)
		tot_len += padded_len(old_dst0);
	if (newtype != IPV6_RTHDR)
		tot_len += padded_len(old_rt);
	if (newtype != IPV6_DSTOPTS)
		tot_len += padded_len(old_dst1);
	tot_len += padded_len(newopt);
	if (!tot_len)
		return nullptr;

	tot_len += sizeof(struct ipv6_txoptions);
	auto *opt2 = (struct ipv6_txoptions *)sock_kmalloc(sk, tot_len, GFP_ATOMIC);
	if (!opt2)
		return (struct ipv6_txoptions *)ERR_PTR(-ENOBUFS);
	memset(opt2, 0, tot_len);
	refcount_set(&opt2->refcnt, 1);
	opt2->tot_len = tot_len;

	char *p = (char *)(opt2 + 1);
	renew_slot(&opt2->hopopt, old_hop, newopt, newtype == IPV6_HOPOPTS, &p);
	renew_slot(&opt2->dst0opt, old_dst0, newopt, newtype == IPV6_RTHDRDSTOPTS, &p);
	renew_slot((struct ipv6_opt_hdr **)&opt2->srcrt, old_rt, newopt, newtype == IPV6_RTHDR, &p);
	renew_slot(&opt2->dst1opt, old_dst1, newopt, newtype == IPV6_DSTOPTS, &p);

	opt2->opt_nflen = optlen_or_0(opt2->hopopt) + optlen_or_0(opt2->dst0opt) + optlen_or_0(opt2->srcrt);
	opt2->opt_flen = optlen_or_0(opt2->dst1opt);
	return opt2;
}

struct ipv6_txoptions *__ipv6_fixup_options(struct ipv6_txoptions *opt_space, struct ipv6_txoptions *opt)
{
	/* Destination options meant for the hops of a routing header go
	 * nowhere without one. */
	if (opt && opt->dst0opt && !opt->srcrt) {
		if (opt_space != opt) {
			memcpy(opt_space, opt, sizeof(*opt_space));
			opt = opt_space;
		}
		opt->opt_nflen -= ipv6_optlen(opt->dst0opt);
		opt->dst0opt = nullptr;
	}
	return opt;
}

struct in6_addr *fl6_update_dst(struct flowi6 *fl6, const struct ipv6_txoptions *opt, struct in6_addr *orig)
{
	if (!opt || !opt->srcrt)
		return nullptr;

	memcpy(orig, fl6->daddr, sizeof(*orig));
	switch (opt->srcrt->type) {
	case 0:
	case 1:
	case 2:
		memcpy(fl6->daddr, &((const struct rt0_hdr *)opt->srcrt)->addr[0], sizeof(fl6->daddr));
		break;
	case IPV6_SRCRT_TYPE_4: {
		const auto *srh = (const struct sr_hdr *)opt->srcrt;
		memcpy(fl6->daddr, &srh->segments[srh->segments_left], sizeof(fl6->daddr));
		break;
	}
	default:
		return nullptr;
	}
	return orig;
}

struct ipv6_txoptions *ipv6_update_options(struct sock *sk, struct ipv6_txoptions *opt)
{
	if (inet_test_bit(INET_FLAGS_IS_ICSK, sk)) {
		/* The IPv6-only marker in the IPv4 destination. */
		if (opt && !((1 << sk->sk_state) & ((1 << TCP_LISTEN) | (1 << TCP_CLOSE))) &&
		    inet_sk(sk)->inet_daddr != htonl(0x7f000006)) {
			struct inet_connection_sock *icsk = inet_csk(sk);

			icsk->icsk_ext_hdr_len = opt->opt_flen + opt->opt_nflen;
			icsk->icsk_sync_mss(sk, icsk->icsk_pmtu_cookie);
		}
	}
	opt = xchg(&inet6_sk(sk)->opt, opt);
	sk_dst_reset(sk);
	return opt;
}

bool ipv6_opt_accepted(const struct sock *sk, const struct sk_buff *skb, const struct inet6_skb_parm *opt)
{
	const struct ipv6_pinfo *np = inet6_sk(sk);

	if (!np->rxopt.all)
		return false;
	const auto &rx = np->rxopt.bits;
	return ((opt->flags & IP6SKB_HOPBYHOP) && (rx.hopopts || rx.ohopopts)) ||
	       (ip6_flowinfo((const struct ipv6hdr *)skb_network_header(skb)) && rx.rxflow) ||
	       (opt->srcrt && (rx.srcrt || rx.osrcrt)) ||
	       ((opt->dst1 || opt->dst0) && (rx.dstopts || rx.odstopts));
}

} // extern "C"
