/* Cutting outgoing IPv6 packets into fragments.
 *
 * The unfragmentable part (the fixed header and the headers every hop
 * must see) is repeated in each fragment, followed by a fragment header.
 * A packet that carries a chain of fragment-sized buffers, as datagram
 * assembly makes them, is sent in place: each buffer only gets the
 * headers written into its headroom (the fast path). Anything else is
 * copied into new fragments (the slow path). Both walks are stepped
 * through a state on the caller's stack so other layers can drive them.
 * The source packet is consumed in every outcome; fragments already sent
 * stay sent. */
#include <korvu/errno.h>
#include <korvu/icmpv6.h>
#include <korvu/ip.h>
#include <korvu/ip6_fib.h>
#include <korvu/ipv6.h>
#include <korvu/net_namespace.h>
#include <korvu/netdevice.h>
#include <korvu/random.h>
#include <korvu/skbuff.h>
#include <korvu/slab.h>
#include <korvu/sock.h>
#include <korvu/string.h>

extern "C" {

int ip6_find_1stfragopt(struct sk_buff *skb, u8 **nexthdr)
{
	unsigned int offset = sizeof(struct ipv6hdr);
	const unsigned int packet_len = skb_tail_pointer(skb) - skb_network_header(skb);
	bool found_rhdr = false;

	*nexthdr = &ipv6_hdr(skb)->nexthdr;
	if (packet_len < sizeof(struct ipv6hdr))
		return -EINVAL;

	while (offset <= packet_len) {
		switch (**nexthdr) {
		case NEXTHDR_HOP:
			break;
		case NEXTHDR_ROUTING:
			found_rhdr = true;
			break;
		case NEXTHDR_DEST:
			/* Options for the hops of a routing header, or a home
			 * address, must be seen before reassembly. */
			if (ipv6_find_tlv(skb, offset, IPV6_TLV_HAO) >= 0)
				break;
			if (found_rhdr)
				return offset;
			break;
		default:
			return offset;
		}

		if (offset + sizeof(struct ipv6_opt_hdr) > packet_len)
			return -EINVAL;
		auto *exthdr = (struct ipv6_opt_hdr *)(skb_network_header(skb) + offset);
		offset += ipv6_optlen(exthdr);
		if (offset > IPV6_MAXPLEN)
			return -EINVAL;
		*nexthdr = &exthdr->nexthdr;
	}
	return -EINVAL;
}

__be32 ipv6_select_ident(struct net *net, const struct in6_addr *daddr, const struct in6_addr *saddr)
{
	(void)net;
	(void)daddr;
	(void)saddr;
	/* Random and never 0, which would read as "none chosen". */
	u32 id;
	do {
		id = get_random_u32();
	} while (!id);
	return htonl(id);
}

__be32 ipv6_proxy_select_ident(struct net *net, struct sk_buff *skb)
{
	struct in6_addr buf[2];
	auto *addrs = (struct in6_addr *)skb_header_pointer(
		skb, skb_network_offset(skb) + offsetof(struct ipv6hdr, saddr), sizeof(buf), buf);
	if (!addrs)
		return 0;
	return ipv6_select_ident(net, &addrs[1], &addrs[0]);
}

int ip6_fraglist_init(struct sk_buff *skb, unsigned int hlen, u8 *prevhdr, u8 nexthdr, __be32 frag_id,
		      struct ip6_fraglist_iter *iter)
{
	*prevhdr = NEXTHDR_FRAGMENT;
	iter->tmp_hdr = (struct ipv6hdr *)kmemdup(skb_network_header(skb), hlen, GFP_ATOMIC);
	if (!iter->tmp_hdr)
		return -ENOMEM;

	iter->frag = skb_shinfo(skb)->frag_list;
	skb_frag_list_init(skb);
	iter->offset = 0;
	iter->hlen = hlen;
	iter->frag_id = frag_id;
	iter->nexthdr = nexthdr;

	/* The fragment header goes between the unfragmentable part and
	 * the rest. */
	__skb_pull(skb, hlen);
	auto *fh = (struct frag_hdr *)__skb_push(skb, sizeof(struct frag_hdr));
	__skb_push(skb, hlen);
	skb_reset_network_header(skb);
	memcpy(skb_network_header(skb), iter->tmp_hdr, hlen);

	fh->nexthdr = nexthdr;
	fh->reserved = 0;
	fh->frag_off = htons(IP6_MF);
	fh->identification = frag_id;

	const unsigned int first_len = skb_pagelen(skb);
	skb->data_len = first_len - skb_headlen(skb);
	skb->len = first_len;
	ipv6_hdr(skb)->payload_len = htons(first_len - sizeof(struct ipv6hdr));
	return 0;
}

void ip6_fraglist_prepare(struct sk_buff *skb, struct ip6_fraglist_iter *iter)
{
	struct sk_buff *frag = iter->frag;
	const unsigned int hlen = iter->hlen;

	frag->ip_summed = CHECKSUM_NONE;
	skb_reset_transport_header(frag);
	auto *fh = (struct frag_hdr *)__skb_push(frag, sizeof(struct frag_hdr));
	__skb_push(frag, hlen);
	skb_reset_network_header(frag);
	memcpy(skb_network_header(frag), iter->tmp_hdr, hlen);
	iter->offset += skb->len - hlen - sizeof(struct frag_hdr);
	fh->nexthdr = iter->nexthdr;
	fh->reserved = 0;
	fh->frag_off = htons((u16)iter->offset);
	if (frag->next)
		fh->frag_off |= htons(IP6_MF);
	fh->identification = iter->frag_id;
	ipv6_hdr(frag)->payload_len = htons(frag->len - sizeof(struct ipv6hdr));
	ip_copy_metadata(frag, skb);
}

void ip6_frag_init(struct sk_buff *skb, unsigned int hlen, unsigned int mtu, unsigned short needed_tailroom,
		   int hdr_room, u8 *prevhdr, u8 nexthdr, __be32 frag_id, struct ip6_frag_state *state)
{
	state->prevhdr = prevhdr;
	state->nexthdr = nexthdr;
	state->frag_id = frag_id;
	state->hlen = hlen;
	state->mtu = mtu;
	state->left = skb->len - hlen;
	state->ptr = hlen;
	state->hroom = hdr_room;
	state->troom = needed_tailroom;
	state->offset = 0;
}

struct sk_buff *ip6_frag_next(struct sk_buff *skb, struct ip6_frag_state *state)
{
	unsigned int len = state->left;

	if (len > state->mtu)
		len = state->mtu;
	/* All but the last fragment carry a multiple of 8 bytes. */
	if (len < state->left)
		len &= ~7U;

	struct sk_buff *frag = alloc_skb(len + state->hlen + sizeof(struct frag_hdr) + state->hroom + state->troom,
					 GFP_ATOMIC);
	if (!frag)
		return (struct sk_buff *)ERR_PTR(-ENOMEM);

	ip_copy_metadata(frag, skb);
	skb_reserve(frag, state->hroom);
	skb_put(frag, len + state->hlen + sizeof(struct frag_hdr));
	skb_reset_network_header(frag);
	auto *fh = (struct frag_hdr *)(skb_network_header(frag) + state->hlen);
	frag->transport_header = frag->network_header + state->hlen + sizeof(struct frag_hdr);
	if (skb->sk)
		skb_set_owner_w(frag, skb->sk);

	memcpy(skb_network_header(frag), skb_network_header(skb), state->hlen);
	skb_network_header(frag)[state->prevhdr - skb_network_header(skb)] = NEXTHDR_FRAGMENT;
	fh->nexthdr = state->nexthdr;
	fh->reserved = 0;
	fh->identification = state->frag_id;

	if (skb_copy_bits(skb, state->ptr, skb_transport_header(frag), len))
		BUG();
	state->left -= len;

	fh->frag_off = htons((u16)state->offset);
	if (state->left > 0)
		fh->frag_off |= htons(IP6_MF);
	ipv6_hdr(frag)->payload_len = htons(frag->len - sizeof(struct ipv6hdr));

	state->ptr += len;
	state->offset += len;
	return frag;
}

int ip6_fragment(struct net *net, struct sock *sk, struct sk_buff *skb,
		 int (*output)(struct net *, struct sock *, struct sk_buff *))
{
	struct dst_entry *dst = skb_dst(skb);
	struct inet6_dev *idev = dst_rt6_info(dst)->rt6i_idev;
	const u8 tstamp_type = skb->tstamp_type;
	const ktime_t tstamp = skb->tstamp;
	unsigned int mtu, hlen;
	u8 *prevhdr;
	int err;

	err = ip6_find_1stfragopt(skb, &prevhdr);
	if (err < 0)
		goto fail;
	hlen = err;
	{
		const u8 nexthdr = *prevhdr;
		const long nexthdr_offset = prevhdr - skb_network_header(skb);

		mtu = ip6_skb_dst_mtu(sk, skb);
		if (unlikely(!skb->ignore_df && skb->len > mtu))
			goto fail_toobig;

		/* A reassembled packet goes on in pieces no larger than the
		 * ones it came in. */
		if (IP6CB(skb)->frag_max_size) {
			if (IP6CB(skb)->frag_max_size > mtu)
				goto fail_toobig;
			mtu = IP6CB(skb)->frag_max_size;
			if (mtu < IPV6_MIN_MTU)
				mtu = IPV6_MIN_MTU;
		}

		if (skb->sk && sk_fullsock(skb->sk) && inet6_sk(skb->sk) &&
		    dev_recursion_level() == 0) {
			const u32 frag_size = READ_ONCE(inet6_sk(skb->sk)->frag_size);

			if (frag_size && frag_size < mtu)
				mtu = frag_size;
		}
		if (mtu < hlen + sizeof(struct frag_hdr) + 8)
			goto fail_toobig;
		mtu -= hlen + sizeof(struct frag_hdr);

		const __be32 frag_id = ipv6_select_ident(net, &ipv6_hdr(skb)->daddr, &ipv6_hdr(skb)->saddr);

		if (skb->ip_summed == CHECKSUM_PARTIAL) {
			err = skb_checksum_help(skb);
			if (err)
				goto fail;
		}
		/* The sum may have moved the head. */
		prevhdr = skb_network_header(skb) + nexthdr_offset;
		const unsigned int hroom = ll_reserved_space(dst->dev);

		if (skb_has_frag_list(skb)) {
			const unsigned int first_len = skb_pagelen(skb);
			struct ip6_fraglist_iter iter;

			if (first_len - hlen > mtu || ((first_len - hlen) & 7) || skb_cloned(skb) ||
			    skb_headroom(skb) < hroom + sizeof(struct frag_hdr))
				goto slow_path;
			if (!ip_fraglist_usable(skb, hlen + sizeof(struct frag_hdr), mtu, hroom))
				goto slow_path;

			err = ip6_fraglist_init(skb, hlen, prevhdr, nexthdr, frag_id, &iter);
			if (err < 0)
				goto fail;

			rcu_read_lock();
			for (;;) {
				/* The next buffer's headers are ready before this
				 * one leaves. */
				if (iter.frag)
					ip6_fraglist_prepare(skb, &iter);
				skb->tstamp = tstamp;
				skb->tstamp_type = tstamp_type;
				err = output(net, sk, skb);
				if (!err)
					IP6_INC_STATS(net, idev, IPSTATS_MIB_FRAGCREATES);
				if (err || !iter.frag)
					break;
				skb = iter.frag;
				iter.frag = skb->next;
				skb_mark_not_on_list(skb);
			}
			kfree(iter.tmp_hdr);
			if (err == 0) {
				IP6_INC_STATS(net, idev, IPSTATS_MIB_FRAGOKS);
				rcu_read_unlock();
				return 0;
			}
			kfree_skb_list(iter.frag);
			IP6_INC_STATS(net, idev, IPSTATS_MIB_FRAGFAILS);
			rcu_read_unlock();
			return err;
		}

slow_path:
		struct ip6_frag_state state;
		ip6_frag_init(skb, hlen, mtu, dst->dev->needed_tailroom, hroom, prevhdr, nexthdr, frag_id, &state);
		while (state.left > 0) {
			struct sk_buff *frag = ip6_frag_next(skb, &state);

			if (IS_ERR(frag)) {
				err = PTR_ERR(frag);
				goto fail;
			}
			frag->tstamp = tstamp;
			frag->tstamp_type = tstamp_type;
			err = output(net, sk, frag);
			if (err)
				goto fail;
			IP6_INC_STATS(net, idev, IPSTATS_MIB_FRAGCREATES);
		}
		IP6_INC_STATS(net, idev, IPSTATS_MIB_FRAGOKS);
		consume_skb(skb);
		return 0;
	}

fail_toobig:
	icmpv6_send(skb, ICMPV6_PKT_TOOBIG, 0, mtu);
	err = -EMSGSIZE;
fail:
	IP6_INC_STATS(net, idev, IPSTATS_MIB_FRAGFAILS);
	kfree_skb(skb);
	return err;
}

} // extern "C"
