/* Cutting outgoing IPv4 packets into fragments.
 *
 * A packet that carries a frag list of fragment-sized pieces, as datagram
 * assembly makes them, is sent in place: each piece only gets a header
 * written into its headroom (the fast path). Anything else is copied
 * into freshly allocated fragments (the slow path). Both walks are driven
 * through an iterator or a state record on the caller's stack, so that
 * other layers can step through them too. The source packet is consumed
 * in every outcome; fragments already sent stay sent. */
#include <korvu/errno.h>
#include <korvu/icmp.h>
#include <korvu/ip.h>
#include <korvu/kernel.h>
#include <korvu/net_namespace.h>
#include <korvu/netdevice.h>
#include <korvu/route.h>
#include <korvu/skbuff.h>
#include <korvu/sock.h>
#include <korvu/string.h>
#include <uapi/korvu/icmp.h>

extern "C" {

/* What every fragment inherits from the packet it was cut from. */
void ip_copy_metadata(struct sk_buff *to, struct sk_buff *from)
{
	to->pkt_type = from->pkt_type;
	to->priority = from->priority;
	to->protocol = from->protocol;
	to->skb_iif = from->skb_iif;
	skb_dst_drop(to);
	skb_dst_copy(to, from);
	to->dev = from->dev;
	to->mark = from->mark;
	to->hash = from->hash;
	to->sw_hash = from->sw_hash;
	to->l4_hash = from->l4_hash;
	to->tc_index = from->tc_index;
	/* The low bits carry the state, not part of the reference. */
	if (to->_nfct & NFCT_PTRMASK)
		nf_conntrack_put(to->_nfct & NFCT_PTRMASK);
	to->_nfct = from->_nfct;
	if (to->_nfct & NFCT_PTRMASK)
		nf_conntrack_get(to->_nfct & NFCT_PTRMASK);
	to->nf_trace = from->nf_trace;
	skb_ext_reset(to);
	if (from->active_extensions) {
		refcount_inc(&from->extensions->refcnt);
		to->extensions = from->extensions;
		to->active_extensions = from->active_extensions;
	}
	to->ipvs_property = from->ipvs_property;
	to->secmark = from->secmark;
}

void ip_fraglist_init(struct sk_buff *skb, struct iphdr *iph, unsigned int hlen, struct ip_fraglist_iter *iter)
{
	unsigned int first_len = skb_pagelen(skb);

	iter->frag = skb_shinfo(skb)->frag_list;
	skb_frag_list_init(skb);
	iter->offset = 0;
	iter->iph = iph;
	iter->hlen = hlen;

	skb->data_len = first_len - skb_headlen(skb);
	skb->len = first_len;
	iph->tot_len = htons(first_len);
	iph->frag_off = htons(IP_MF);
	ip_send_check(iph);
}

void ip_fraglist_prepare(struct sk_buff *skb, struct ip_fraglist_iter *iter)
{
	unsigned int hlen = iter->hlen;
	struct iphdr *iph = iter->iph;
	struct sk_buff *frag = iter->frag;

	frag->ip_summed = CHECKSUM_NONE;
	skb_reset_transport_header(frag);
	__skb_push(frag, hlen);
	skb_reset_network_header(frag);
	memcpy(skb_network_header(frag), iph, hlen);
	iter->iph = ip_hdr(frag);
	iph = iter->iph;
	iph->tot_len = htons(frag->len);
	ip_copy_metadata(frag, skb);
	iter->offset += skb->len - hlen;
	iph->frag_off = htons(iter->offset >> 3);
	if (frag->next)
		iph->frag_off |= htons(IP_MF);
	ip_send_check(iph);
}

void ip_frag_init(struct sk_buff *skb, unsigned int hlen, unsigned int ll_rs, unsigned int mtu, bool DF,
		  struct ip_frag_state *state)
{
	struct iphdr *iph = ip_hdr(skb);

	state->DF = DF;
	state->hlen = hlen;
	state->ll_rs = ll_rs;
	state->mtu = mtu;
	state->left = skb->len - hlen;
	state->ptr = hlen;
	/* Fragmenting a fragment keeps its place in the datagram. */
	state->offset = (ntohs(iph->frag_off) & IP_OFFSET) << 3;
	state->not_last_frag = iph->frag_off & htons(IP_MF);
}

struct sk_buff *ip_frag_next(struct sk_buff *skb, struct ip_frag_state *state)
{
	unsigned int len = state->left;
	struct sk_buff *skb2;
	struct iphdr *iph;

	if (len > state->mtu)
		len = state->mtu;
	/* All but the last fragment carry a multiple of 8 bytes. */
	if (len < state->left)
		len &= ~7U;

	skb2 = alloc_skb(len + state->hlen + state->ll_rs, GFP_ATOMIC);
	if (!skb2)
		return (struct sk_buff *)ERR_PTR(-ENOMEM);

	ip_copy_metadata(skb2, skb);
	skb_reserve(skb2, state->ll_rs);
	skb_put(skb2, len + state->hlen);
	skb_reset_network_header(skb2);
	skb2->transport_header = skb2->network_header + state->hlen;
	if (skb->sk)
		skb_set_owner_w(skb2, skb->sk);

	memcpy(skb_network_header(skb2), skb->data, state->hlen);
	if (skb_copy_bits(skb, state->ptr, skb_transport_header(skb2), len))
		BUG();
	state->left -= len;

	iph = ip_hdr(skb2);
	iph->frag_off = htons(state->offset >> 3);
	if (state->DF)
		iph->frag_off |= htons(IP_DF);
	if (state->left > 0 || state->not_last_frag)
		iph->frag_off |= htons(IP_MF);
	state->ptr += len;
	state->offset += len;
	iph->tot_len = htons(len + state->hlen);
	ip_send_check(iph);
	return skb2;
}

/* Whether the frag list can be sent as it is: every piece fits, all but
 * the last are multiples of 8, each has room for a header and is not
 * shared. Pieces that pass take the socket's charge; a failing walk gives
 * it back. */
bool ip_fraglist_usable(struct sk_buff *skb, unsigned int hlen, unsigned int mtu, unsigned int ll_rs)
{
	struct sk_buff *frag, *frag2;

	skb_walk_frags(skb, frag) {
		if (frag->len > mtu || ((frag->len & 7) && frag->next) ||
		    skb_headroom(frag) < hlen + ll_rs || skb_shared(frag))
			goto undo;
		if (skb->sk) {
			frag->sk = skb->sk;
			frag->destructor = sock_wfree;
		}
		skb->truesize -= frag->truesize;
	}
	return true;

undo:
	skb_walk_frags(skb, frag2) {
		if (frag2 == frag)
			break;
		frag2->sk = nullptr;
		frag2->destructor = nullptr;
		skb->truesize += frag2->truesize;
	}
	return false;
}

int ip_do_fragment(struct net *net, struct sock *sk, struct sk_buff *skb,
		   int (*output)(struct net *, struct sock *, struct sk_buff *))
{
	struct iphdr *iph;
	struct sk_buff *skb2;
	u8 tstamp_type = skb->tstamp_type;
	ktime_t tstamp = skb->tstamp;
	struct ip_frag_state state;
	struct rtable *rt = skb_rtable(skb);
	unsigned int mtu, hlen, ll_rs;
	int err = 0;

	if (skb->ip_summed == CHECKSUM_PARTIAL) {
		err = skb_checksum_help(skb);
		if (err)
			goto fail;
	}

	iph = ip_hdr(skb);
	mtu = ip_skb_dst_mtu(sk, skb);
	if (IPCB(skb)->frag_max_size && IPCB(skb)->frag_max_size < mtu)
		mtu = IPCB(skb)->frag_max_size;

	hlen = iph->ihl * 4;
	if (mtu < hlen + 8) {
		err = -EMSGSIZE;
		goto fail;
	}
	mtu = mtu - hlen;
	IPCB(skb)->flags |= IPSKB_FRAG_COMPLETE;
	ll_rs = ll_reserved_space(rt->dst.dev);

	if (skb_has_frag_list(skb)) {
		unsigned int first_len = skb_pagelen(skb);
		struct ip_fraglist_iter iter;

		if (first_len - hlen > mtu || ((first_len - hlen) & 7) || ip_is_fragment(iph) || skb_cloned(skb) ||
		    skb_headroom(skb) < ll_rs)
			goto slow_path;
		if (!ip_fraglist_usable(skb, hlen, mtu, ll_rs))
			goto slow_path;

		ip_fraglist_init(skb, iph, hlen, &iter);
		for (;;) {
			if (iter.frag) {
				bool first_frag = iter.offset == 0;

				IPCB(iter.frag)->flags = IPCB(skb)->flags;
				ip_fraglist_prepare(skb, &iter);
				if (first_frag && IPCB(skb)->opt.optlen) {
					/* Only the first fragment keeps the options
					 * that are not copied. */
					IPCB(iter.frag)->opt.optlen = IPCB(skb)->opt.optlen;
					ip_options_fragment(iter.frag);
					ip_send_check(iter.iph);
				}
			}
			skb->tstamp = tstamp;
			skb->tstamp_type = tstamp_type;
			err = output(net, sk, skb);
			if (!err)
				IP_INC_STATS(net, IPSTATS_MIB_FRAGCREATES);
			if (err || !iter.frag)
				break;
			skb = iter.frag;
			iter.frag = skb->next;
			skb_mark_not_on_list(skb);
		}
		if (err == 0) {
			IP_INC_STATS(net, IPSTATS_MIB_FRAGOKS);
			return 0;
		}
		kfree_skb_list(iter.frag);
		IP_INC_STATS(net, IPSTATS_MIB_FRAGFAILS);
		return err;
	}

slow_path:
	ip_frag_init(skb, hlen, ll_rs, mtu, IPCB(skb)->flags & IPSKB_FRAG_PMTU, &state);
	while (state.left > 0) {
		bool first_frag = state.offset == 0;

		skb2 = ip_frag_next(skb, &state);
		if (IS_ERR(skb2)) {
			err = PTR_ERR(skb2);
			goto fail;
		}
		IPCB(skb2)->flags = IPCB(skb)->flags;
		/* Later fragments are cut from the reduced options. */
		if (first_frag)
			ip_options_fragment(skb);
		skb2->tstamp = tstamp;
		skb2->tstamp_type = tstamp_type;
		err = output(net, sk, skb2);
		if (err)
			goto fail;
		IP_INC_STATS(net, IPSTATS_MIB_FRAGCREATES);
	}
	consume_skb(skb);
	IP_INC_STATS(net, IPSTATS_MIB_FRAGOKS);
	return err;

fail:
	kfree_skb(skb);
	IP_INC_STATS(net, IPSTATS_MIB_FRAGFAILS);
	return err;
}

int ip_fragment(struct net *net, struct sock *sk, struct sk_buff *skb, unsigned int mtu,
		int (*output)(struct net *, struct sock *, struct sk_buff *))
{
	struct iphdr *iph = ip_hdr(skb);

	if ((iph->frag_off & htons(IP_DF)) == 0)
		return ip_do_fragment(net, sk, skb, output);

	/* A local datagram may be cut despite DF when its socket allows it,
	 * unless it was reassembled from fragments larger than the MTU. */
	if (unlikely(!skb->ignore_df || (IPCB(skb)->frag_max_size && IPCB(skb)->frag_max_size > mtu))) {
		IP_INC_STATS(net, IPSTATS_MIB_FRAGFAILS);
		__icmp_send(skb, ICMP_DEST_UNREACH, ICMP_FRAG_NEEDED, htonl(mtu), &IPCB(skb)->opt);
		kfree_skb(skb);
		return -EMSGSIZE;
	}
	return ip_do_fragment(net, sk, skb, output);
}

} // extern "C"
