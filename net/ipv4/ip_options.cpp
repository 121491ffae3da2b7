/* IPv4 header options: parsing and checking (for received headers and for
 * the bytes a socket sets), the answer to a received set, writing a set
 * into an outgoing header, reducing it for fragments, the updates a
 * forwarded packet needs, and source routing on receive.
 *
 * Offsets in struct ip_options count from the start of the IPv4 header;
 * for options held outside a packet, from a header of 20 bytes assumed in
 * front of __data. Route and timestamp pointers (byte 2) are 1-based: the
 * next free slot starts at option offset pointer - 1. */
#include <korvu/capability.h>
#include <korvu/cipso_ipv4.h>
#include <korvu/icmp.h>
#include <korvu/ip.h>
#include <korvu/ip_fib.h>
#include <korvu/net_namespace.h>
#include <korvu/printk.h>
#include <korvu/route.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/uaccess.h>

namespace {

constexpr int PARAMETER_PROBLEM = 12;

// Option fields can start at any byte offset, so addresses go through memcpy; access through a
// __be32 pointer could be misaligned.
void put_be32(unsigned char *to, __be32 v) { memcpy(to, &v, 4); }
__be32 get_be32(const unsigned char *from)
{
	__be32 v;

	memcpy(&v, from, 4);
	return v;
}

/* Options a socket may set only with the raw-network capability. */
bool may_set_raw_options(struct net *net) { return ns_capable(net->user_ns, CAP_NET_RAW); }

} // namespace

extern "C" {

// Walks the options and records where each known one starts. With skb the packet's own bytes are
// updated in place; without it the bytes are a socket's in __data, and stricter rules and
// capability checks apply. The caller sets opt->optlen and leaves srr, rr, ts and cipso zero,
// since a nonzero offset there is taken for a duplicate and refused. Malformed input gives
// -EINVAL, with the position of the bad byte in info.
int __ip_options_compile(struct net *net, struct ip_options *opt, struct sk_buff *skb, __be32 *info)
{
	__be32 spec_dst = 0;
	bool have_spec_dst = false;
	unsigned char *pp_ptr = nullptr;
	struct rtable *rt = nullptr;
	unsigned char *optptr;
	unsigned char *iph;
	int optlen, l;

	if (skb) {
		rt = skb_rtable(skb);
		optptr = (unsigned char *)&ip_hdr(skb)[1];
	} else {
		optptr = opt->__data;
	}
	// Used for offset arithmetic only, never read through: for a socket it points 20 bytes before
	// __data. The first option therefore has offset 20 in both cases, which lets zero mean absent.
	iph = optptr - sizeof(struct iphdr);

	/* The address a reply would come from, looked up once per packet. */
	auto local_address = [&]() {
		if (!have_spec_dst) {
			spec_dst = fib_compute_spec_dst(skb);
			have_spec_dst = true;
		}
		return spec_dst;
	};

	for (l = opt->optlen; l > 0;) {
		switch (*optptr) {
		case IPOPT_END:
			/* The rest is padding: make it so. */
			for (optptr++, l--; l > 0; optptr++, l--) {
				if (*optptr != IPOPT_END) {
					*optptr = IPOPT_END;
					opt->is_changed = 1;
				}
			}
			goto eol;
		case IPOPT_NOOP:
			l--;
			optptr++;
			continue;
		}
		if (unlikely(l < 2)) {
			pp_ptr = optptr;
			goto error;
		}
		optlen = optptr[1];
		// The length counts the type and length bytes, so 2 is the least. A length of 0 would keep
		// the walk from advancing, and one above l would run past the options.
		if (optlen < 2 || optlen > l) {
			pp_ptr = optptr;
			goto error;
		}
		switch (*optptr) {
		case IPOPT_SSRR:
		case IPOPT_LSRR:
			if (optlen < 3) {
				pp_ptr = optptr + 1;
				goto error;
			}
			// Type, length and pointer take the first three bytes, so the first slot has the
			// 1-based position 4.
			if (optptr[2] < 4) {
				pp_ptr = optptr + 2;
				goto error;
			}
			if (opt->srr) {
				pp_ptr = optptr;
				goto error;
			}
			if (!skb) {
				/* A socket's route: the first hop becomes the
				 * routing destination and leaves the list. */
				if (optptr[2] != 4 || optlen < 7 || ((optlen - 3) & 3)) {
					pp_ptr = optptr + 1;
					goto error;
				}
				// With optlen 11 and hops A, B: faddr becomes A and B moves to bytes 3-6. Bytes
				// 7-10 are then free for the final destination, which ip_options_build writes
				// there. ip_options_undo reverses this.
				opt->faddr = get_be32(&optptr[3]);
				if (optlen > 7)
					memmove(&optptr[3], &optptr[7], optlen - 7);
			}
			opt->is_strictroute = (optptr[0] == IPOPT_SSRR);
			opt->srr = optptr - iph;
			break;
		case IPOPT_RR:
			if (opt->rr) {
				pp_ptr = optptr;
				goto error;
			}
			if (optlen < 3) {
				pp_ptr = optptr + 1;
				goto error;
			}
			if (optptr[2] < 4) {
				pp_ptr = optptr + 2;
				goto error;
			}
			// A pointer beyond optlen means a full record, which is accepted unchanged. With
			// optlen 7, pointer 4 has room for one address, 5 is an error because 5 + 3 exceeds 7,
			// and 8 is full.
			if (optptr[2] <= optlen) {
				if (optptr[2] + 3 > optlen) {
					pp_ptr = optptr + 2;
					goto error;
				}
				if (rt) {
					put_be32(&optptr[optptr[2] - 1], local_address());
					opt->is_changed = 1;
				}
				// The pointer moves on even when no address was written. rr_needaddr tells
				// ip_options_build or ip_forward_options to fill the slot now just behind the
				// pointer.
				optptr[2] += 4;
				opt->rr_needaddr = 1;
			}
			opt->rr = optptr - iph;
			break;
		case IPOPT_TIMESTAMP:
			if (opt->ts) {
				pp_ptr = optptr;
				goto error;
			}
			if (optlen < 4) {
				pp_ptr = optptr + 1;
				goto error;
			}
			if (optptr[2] < 5) {
				pp_ptr = optptr + 2;
				goto error;
			}
			if (optptr[2] <= optlen) {
				unsigned char *timeptr = nullptr;

				if (optptr[2] + 3 > optlen) {
					pp_ptr = optptr + 2;
					goto error;
				}
				switch (optptr[3] & 0xF) {
				case IPOPT_TS_TSONLY:
					if (skb)
						timeptr = &optptr[optptr[2] - 1];
					opt->ts_needtime = 1;
					optptr[2] += 4;
					break;
				case IPOPT_TS_TSANDADDR:
					// This form needs eight bytes, address then time. With pointer 5 the address
					// fills bytes 4-7 and the time bytes 8-11.
					if (optptr[2] + 7 > optlen) {
						pp_ptr = optptr + 2;
						goto error;
					}
					if (rt) {
						put_be32(&optptr[optptr[2] - 1], local_address());
						timeptr = &optptr[optptr[2] + 3];
					}
					opt->ts_needaddr = 1;
					opt->ts_needtime = 1;
					optptr[2] += 8;
					break;
				case IPOPT_TS_PRESPEC:
					if (optptr[2] + 7 > optlen) {
						pp_ptr = optptr + 2;
						goto error;
					}
					/* A slot named for another host is not this
					 * host's to stamp. */
					if (inet_addr_type(net, get_be32(&optptr[optptr[2] - 1])) == RTN_UNICAST)
						break;
					if (skb)
						timeptr = &optptr[optptr[2] + 3];
					opt->ts_needtime = 1;
					optptr[2] += 8;
					break;
				default:
					// In a received packet an unknown timestamp form is kept and left unstamped; a
					// socket needs the capability to set one.
					if (!skb && !may_set_raw_options(net)) {
						pp_ptr = optptr + 3;
						goto error;
					}
					break;
				}
				if (timeptr) {
					put_be32(timeptr, inet_current_timestamp());
					opt->is_changed = 1;
				}
			} else if ((optptr[3] & 0xF) != IPOPT_TS_PRESPEC) {
				/* Full: count the hop in the overflow nibble. */
				unsigned int overflow = optptr[3] >> 4;

				// The counter has four bits, so a sixteenth missed hop would wrap it to 0; the
				// header is refused instead.
				if (overflow == 15) {
					pp_ptr = optptr + 3;
					goto error;
				}
				if (skb) {
					optptr[3] = (optptr[3] & 0xF) | ((overflow + 1) << 4);
					opt->is_changed = 1;
				}
			}
			opt->ts = optptr - iph;
			break;
		case IPOPT_RA:
			if (optlen < 4) {
				pp_ptr = optptr + 1;
				goto error;
			}
			// Other values of this option are left in the header without being recorded.
			if (optptr[2] == 0 && optptr[3] == 0)
				opt->router_alert = optptr - iph;
			break;
		case IPOPT_CIPSO:
			if ((!skb && !may_set_raw_options(net)) || opt->cipso) {
				pp_ptr = optptr;
				goto error;
			}
			opt->cipso = optptr - iph;
			// The validator gets the address of optptr, so the error position is read from optptr
			// after the call.
			if (cipso_v4_validate(skb, &optptr)) {
				pp_ptr = optptr;
				goto error;
			}
			break;
		default:
			if (!skb && !may_set_raw_options(net)) {
				pp_ptr = optptr;
				goto error;
			}
			break;
		}
		l -= optlen;
		optptr += optlen;
	}

eol:
	if (!pp_ptr)
		return 0;

error:
	// The offset of the bad byte goes into the top byte, as an ICMP parameter problem carries it.
	// A bad pointer byte in an option at offset 20 gives 22 << 24.
	if (info)
		*info = htonl((u32)(pp_ptr - iph) << 24);
	return -EINVAL;
}

// Reports a malformed packet to its sender but does not free it; that stays with the caller.
// Without skb no message is sent.
int ip_options_compile(struct net *net, struct ip_options *opt, struct sk_buff *skb)
{
	__be32 info = 0;
	int ret = __ip_options_compile(net, opt, skb, &info);

	if (ret != 0 && skb)
		__icmp_send(skb, PARAMETER_PROBLEM, 0, info, &IPCB(skb)->opt);
	return ret;
}

// Builds the answer's options in dopt from the packet's bytes and the offsets parsed into sopt.
// They come out as record route, timestamp, source route, CIPSO, whatever order they arrived in.
// The storage behind dopt must hold them all plus padding, and on -EINVAL dopt is left partly
// filled.
int __ip_options_echo(struct net *net, struct ip_options *dopt, struct sk_buff *skb, const struct ip_options *sopt)
{
	unsigned char *sptr, *dptr;
	int soffset, doffset;
	int optlen;

	memset(dopt, 0, sizeof(struct ip_options));
	if (sopt->optlen == 0)
		return 0;

	sptr = skb_network_header(skb);
	dptr = dopt->__data;

	if (sopt->rr) {
		optlen = sptr[sopt->rr + 1];
		soffset = sptr[sopt->rr + 2];
		dopt->rr = dopt->optlen + sizeof(struct iphdr);
		memcpy(dptr, sptr + sopt->rr, optlen);
		// The pointer in the packet is already past this host's receive entry, so one more slot is
		// reserved for the answer. A pointer of 8 becomes 12, and ip_options_build later writes
		// bytes 7-10.
		if (sopt->rr_needaddr && soffset <= optlen) {
			if (soffset + 3 > optlen)
				return -EINVAL;
			dptr[2] = soffset + 4;
			dopt->rr_needaddr = 1;
		}
		dptr += optlen;
		dopt->optlen += optlen;
	}
	if (sopt->ts) {
		optlen = sptr[sopt->ts + 1];
		soffset = sptr[sopt->ts + 2];
		dopt->ts = dopt->optlen + sizeof(struct iphdr);
		memcpy(dptr, sptr + sopt->ts, optlen);
		if (soffset <= optlen) {
			if (sopt->ts_needaddr) {
				if (soffset + 3 > optlen)
					return -EINVAL;
				dopt->ts_needaddr = 1;
				soffset += 4;
			}
			if (sopt->ts_needtime) {
				if (soffset + 3 > optlen)
					return -EINVAL;
				if ((dptr[3] & 0xF) != IPOPT_TS_PRESPEC) {
					dopt->ts_needtime = 1;
					soffset += 4;
				} else {
					// With prespecified addresses a time is due only if the next named address is
					// not a plain unicast one by inet_addr_type; otherwise the pointer stays.
					dopt->ts_needtime = 0;
					if (soffset + 7 <= optlen &&
					    inet_addr_type(net, get_be32(dptr + soffset - 1)) != RTN_UNICAST) {
						dopt->ts_needtime = 1;
						soffset += 8;
					}
				}
			}
			dptr[2] = soffset;
		}
		dptr += optlen;
		dopt->optlen += optlen;
	}
	if (sopt->srr) {
		unsigned char *start = sptr + sopt->srr;
		__be32 faddr = 0;

		optlen = start[1];
		soffset = start[2];
		doffset = 0;
		if (soffset > optlen)
			soffset = optlen + 1;
		// Steps back to the last visited hop. With optlen 11, hops A, B and pointer 12 this gives
		// 8: faddr is B, A is copied to bytes 3-6, and doffset ends at 8. The new length is 11,
		// one slot for A and one for the destination.
		soffset -= 4;
		if (soffset > 3) {
			/* The visited hops, last first; the last becomes the
			 * first hop back. One slot stays for the destination. */
			faddr = get_be32(&start[soffset - 1]);
			for (soffset -= 4, doffset = 4; soffset > 3; soffset -= 4, doffset += 4)
				memcpy(&dptr[doffset - 1], &start[soffset - 1], 4);
			/* A route whose first hop was the sender itself would
			 * name it twice. */
			if (memcmp(&ip_hdr(skb)->saddr, &start[soffset + 3], 4) == 0)
				doffset -= 4;
		}
		if (doffset > 3) {
			dopt->faddr = faddr;
			dptr[0] = start[0];
			dptr[1] = doffset + 3;
			dptr[2] = 4;
			dptr += doffset + 3;
			dopt->srr = dopt->optlen + sizeof(struct iphdr);
			dopt->optlen += doffset + 3;
			dopt->is_strictroute = sopt->is_strictroute;
		}
	}
	if (sopt->cipso) {
		optlen = sptr[sopt->cipso + 1];
		dopt->cipso = dopt->optlen + sizeof(struct iphdr);
		memcpy(dptr, sptr + sopt->cipso, optlen);
		dptr += optlen;
		dopt->optlen += optlen;
	}
	// The header length is counted in 4-byte words, so 11 bytes of options are padded to 12.
	while (dopt->optlen & 3) {
		*dptr++ = IPOPT_END;
		dopt->optlen++;
	}
	return 0;
}

// The caller has already pushed room for the options. The header checksum must be computed
// afterwards, as __ip_local_out does, because slots are filled here.
void ip_options_build(struct sk_buff *skb, struct ip_options *opt, __be32 daddr, struct rtable *rt)
{
	unsigned char *iph = skb_network_header(skb);

	memcpy(&IPCB(skb)->opt, opt, sizeof(struct ip_options));
	memcpy(iph + sizeof(struct iphdr), opt->__data, opt->optlen);
	opt = &IPCB(skb)->opt;

	// The header's own destination is the first hop, so the final one travels in the last slot:
	// bytes 7-10 of an 11-byte option.
	if (opt->srr)
		put_be32(iph + opt->srr + iph[opt->srr + 1] - 4, daddr);
	if (opt->rr_needaddr)
		ip_rt_get_source(iph + opt->rr + iph[opt->rr + 2] - 5, skb, rt);
	// The pointer already stands behind the reserved slot. At 13, the address goes to byte 4 and
	// the time below to byte 8.
	if (opt->ts_needaddr)
		ip_rt_get_source(iph + opt->ts + iph[opt->ts + 2] - 9, skb, rt);
	if (opt->ts_needtime)
		put_be32(iph + opt->ts + iph[opt->ts + 2] - 5, inet_current_timestamp());
}

void ip_options_fragment(struct sk_buff *skb)
{
	unsigned char *optptr = skb_network_header(skb) + sizeof(struct iphdr);
	struct ip_options *opt = &IPCB(skb)->opt;
	int l = opt->optlen;
	int optlen;

	while (l > 0) {
		switch (*optptr) {
		case IPOPT_END:
			return;
		case IPOPT_NOOP:
			l--;
			optptr++;
			continue;
		}
		if (l < 2)
			return;
		optlen = optptr[1];
		if (optlen < 2 || optlen > l)
			return;
		// Overwriting with no-ops keeps the header length and the positions of the copied options.
		if (!IPOPT_COPIED(*optptr))
			memset(optptr, IPOPT_NOOP, optlen);
		l -= optlen;
		optptr += optlen;
	}
	// Reached when the walk has used up all option bytes. Left set, these fields would make
	// ip_forward_options write addresses over the no-ops.
	opt->ts = 0;
	opt->rr = 0;
	opt->rr_needaddr = 0;
	opt->ts_needaddr = 0;
	opt->ts_needtime = 0;
}

// Runs once the output route is known, because ip_rt_get_source needs it to give the address
// recorded in the slots.
void ip_forward_options(struct sk_buff *skb)
{
	struct ip_options *opt = &IPCB(skb)->opt;
	struct rtable *rt = skb_rtable(skb);
	unsigned char *raw = skb_network_header(skb);
	unsigned char *optptr;

	if (opt->rr_needaddr) {
		optptr = raw + opt->rr;
		ip_rt_get_source(&optptr[optptr[2] - 5], skb, rt);
		opt->is_changed = 1;
	}
	if (opt->srr_is_hit) {
		int srrptr, srrspace;

		optptr = raw + opt->srr;
		// Searches for the next hop instead of using the pointer directly, since
		// ip_options_rcv_srr may have stepped over slots naming this host. If the hop is found at
		// position 8, bytes 7-10 take this host's address and the pointer becomes 12.
		for (srrptr = optptr[2], srrspace = optptr[1]; srrptr <= srrspace; srrptr += 4) {
			if (srrptr + 3 > srrspace)
				break;
			if (memcmp(&opt->nexthop, &optptr[srrptr - 1], 4) == 0)
				break;
		}
		if (srrptr + 3 <= srrspace) {
			opt->is_changed = 1;
			ip_hdr(skb)->daddr = opt->nexthop;
			ip_rt_get_source(&optptr[srrptr - 1], skb, rt);
			optptr[2] = srrptr + 4;
		} else if (net_ratelimit()) {
			pr_crit("IPv4: %s(): Argh! Destination lost!\n", __func__);
		}
		if (opt->ts_needaddr) {
			optptr = raw + opt->ts;
			ip_rt_get_source(&optptr[optptr[2] - 9], skb, rt);
			opt->is_changed = 1;
		}
	}
	// The flag may also come from parsing or source routing on receive, so one checksum here
	// covers all those edits.
	if (opt->is_changed) {
		opt->is_changed = 0;
		ip_send_check(ip_hdr(skb));
	}
}

// Picks the next hop once the packet has reached the address it was sent to. It returns 0 to go
// on, or -EINVAL for the caller to drop the packet.
int ip_options_rcv_srr(struct sk_buff *skb, struct net_device *dev)
{
	struct ip_options *opt = &IPCB(skb)->opt;
	int srrspace, srrptr;
	__be32 nexthop = 0;
	struct iphdr *iph = ip_hdr(skb);
	unsigned char *optptr = skb_network_header(skb) + opt->srr;
	struct rtable *rt = skb_rtable(skb);
	struct rtable *rt2;
	unsigned long orefdst;
	int err;

	if (!rt)
		return 0;
	if (skb->pkt_type != PACKET_HOST)
		return -EINVAL;
	if (rt->rt_type == RTN_UNICAST) {
		/* Forwarded as usual: a loose route allows that, a strict one
		 * does not. */
		if (!opt->is_strictroute)
			return 0;
		// 16 is the offset of the destination address in the IPv4 header, the field that breaks
		// the strict route.
		__icmp_send(skb, PARAMETER_PROBLEM, 0, htonl(16 << 24), opt);
		return -EINVAL;
	}
	if (rt->rt_type != RTN_LOCAL)
		return -EINVAL;

	for (srrptr = optptr[2], srrspace = optptr[1]; srrptr <= srrspace; srrptr += 4) {
		if (srrptr + 3 > srrspace) {
			__icmp_send(skb, PARAMETER_PROBLEM, 0, htonl((u32)(opt->srr + 2) << 24), opt);
			return -EINVAL;
		}
		nexthop = get_be32(&optptr[srrptr - 1]);

		// The old route is set aside so that the lookup can attach another. A failure puts it
		// back; success releases it, unless it was held without a reference.
		orefdst = skb->_skb_refdst;
		skb->_skb_refdst = 0;
		err = ip_route_input_noref(skb, nexthop, iph->saddr, iph->tos & IPTOS_RT_MASK, dev);
		rt2 = skb_rtable(skb);
		if (err || !rt2 || (rt2->rt_type != RTN_UNICAST && rt2->rt_type != RTN_LOCAL)) {
			skb_dst_drop(skb);
			skb->_skb_refdst = orefdst;
			return -EINVAL;
		}
		if (!(orefdst & SKB_DST_NOREF))
			dst_release((struct dst_entry *)(orefdst & SKB_DST_PTRMASK));
		if (rt2->rt_type != RTN_LOCAL)
			break;
		/* This host is the next hop too: step over it at once. */
		iph->daddr = nexthop;
		opt->is_changed = 1;
	}
	// True after the break, with a hop still to visit. If the list ran out, each remaining hop was
	// this host and the packet is delivered here.
	if (srrptr <= srrspace) {
		opt->srr_is_hit = 1;
		opt->nexthop = nexthop;
		opt->is_changed = 1;
	}
	return 0;
}

// On success *optp is freed and replaced; on failure it is untouched. The old set is freed at
// once, so no reader may still be using it.
int ip_options_get(struct net *net, struct ip_options_rcu **optp, sockptr_t data, int optlen)
{
	struct ip_options_rcu *opt;

	if (optlen < 0 || optlen > MAX_IPOPTLEN)
		return -EINVAL;
	// Rounds up for the padding, so 5 bytes take 8. Zeroed memory gives the parser the clear
	// offsets it needs.
	opt = (struct ip_options_rcu *)kzalloc(sizeof(*opt) + ((optlen + 3) & ~3), GFP_KERNEL);
	if (!opt)
		return -ENOMEM;
	if (optlen && copy_from_sockptr(opt->opt.__data, data, optlen)) {
		kfree(opt);
		return -EFAULT;
	}
	while (optlen & 3)
		opt->opt.__data[optlen++] = IPOPT_END;
	opt->opt.optlen = optlen;
	if (optlen && ip_options_compile(net, &opt->opt, nullptr)) {
		kfree(opt);
		return -EINVAL;
	}
	if (opt->opt.srr && !may_set_raw_options(net)) {
		kfree(opt);
		return -EPERM;
	}
	kfree(*optp);
	*optp = opt;
	return 0;
}

// Turns a socket's parsed options back into the bytes that were set, undoing the edits
// __ip_options_compile made without a packet.
void ip_options_undo(struct ip_options *opt)
{
	if (opt->srr) {
		unsigned char *optptr = opt->__data + opt->srr - sizeof(struct iphdr);

		// The remaining hops move back from byte 3 to byte 7 before faddr takes the first slot
		// again; the other order would overwrite a hop.
		memmove(optptr + 7, optptr + 3, optptr[1] - 7);
		put_be32(optptr + 3, opt->faddr);
	}
	if (opt->rr_needaddr) {
		unsigned char *optptr = opt->__data + opt->rr - sizeof(struct iphdr);

		optptr[2] -= 4;
		memset(&optptr[optptr[2] - 1], 0, 4);
	}
	if (opt->ts) {
		unsigned char *optptr = opt->__data + opt->ts - sizeof(struct iphdr);

		// The time lies behind the address, so it is undone first. Pointer 13 drops to 9 and bytes
		// 8-11 are cleared, then to 5 with bytes 4-7 cleared. For prespecified addresses the
		// second step moves the pointer only, keeping the address.
		if (opt->ts_needtime) {
			optptr[2] -= 4;
			memset(&optptr[optptr[2] - 1], 0, 4);
			if ((optptr[3] & 0xF) == IPOPT_TS_PRESPEC)
				optptr[2] -= 4;
		}
		if (opt->ts_needaddr) {
			optptr[2] -= 4;
			memset(&optptr[optptr[2] - 1], 0, 4);
		}
	}
}

} // extern "C"
