/* TCP's layer of the offload engines. On transmit a buffer standing for
 * many segments is cut into real ones with their own sequence numbers,
 * flags and checksums (or, for a chain of received packets held together,
 * split back into those packets). On receive, in-order segments of one
 * flow whose headers agree merge into one large buffer, which leaves as a
 * segmentation buffer the transmit side can cut again when forwarded.
 *
 * All of it runs in one device context on packets it owns: no locks.
 */
#include <korvu/bug.h>
#include <korvu/gro.h>
#include <korvu/inet_hashtables.h>
#include <korvu/inet.h>
#include <korvu/ip.h>
#include <korvu/l3mdev.h>
#include <korvu/net_namespace.h>
#include <korvu/netdevice.h>
#include <korvu/protocol.h>
#include <korvu/rcupdate.h>
#include <korvu/route.h>
#include <korvu/skbuff.h>
#include <korvu/sock.h>
#include <korvu/tcp.h>
#include <uapi/korvu/in.h>

namespace {

constexpr unsigned int TCP_CHECK_OFFSET = offsetof(struct tcphdr, check);

/* A fraglist flow is delivered after this many chained packets. */
constexpr unsigned int TCP_GRO_FLIST_MAX = 64;

const struct net_offload tcpv4_offload = {
	.callbacks = {.gso_segment = tcp4_gso_segment, .gro_receive = tcp4_gro_receive, .gro_complete = tcp4_gro_complete},
	.flags = 0,
	.secret = 0,
};

/* One's-complement sum of a checksum field and a 32-bit delta, refolded. */
inline __sum16 csum_add_delta(__sum16 check, __be32 delta)
{
	return (__sum16)~csum_fold(csum_add(csum_unfold(check), (__wsum)delta));
}

/* A segment's checksum: set up for the device, or done here. */
void tcp_gso_finish_csum(struct sk_buff *seg, struct tcphdr *th)
{
	if (seg->ip_summed == CHECKSUM_PARTIAL) {
		if (!seg->remcsum_offload)
			gso_reset_checksum(seg, ~th->check);
	} else {
		th->check = gso_make_checksum(seg, ~th->check);
	}
}

struct sk_buff *__tcp4_gso_segment_list(struct sk_buff *skb, netdev_features_t features)
{
	skb = skb_segment_list(skb, features, skb_mac_header_len(skb));
	if (IS_ERR(skb))
		return skb;
	return inet_gso_segment_list_csum(skb, __tcpv4_gso_segment_csum);
}

/* The interface a flow's socket would be looked up by. */
void tcp4_gro_iifs(const struct sk_buff *skb, int *iif, int *sdif)
{
	const struct rtable *rt = skb_rtable(skb);

	*iif = rt && rt->rt_iif ? rt->rt_iif : skb->skb_iif;
	if (!*iif)
		*iif = skb->dev->ifindex;
	*sdif = 0;
	if (netif_is_l3_slave(skb->dev)) {
		*sdif = *iif;
		*iif = l3mdev_master_ifindex_by_index(dev_net(skb->dev), *sdif);
	}
}

/* Fraglist merging is for flows no local socket reads: those are
 * forwarded, and a chain splits back into the original packets. */
void tcp4_check_fraglist_gro(struct list_head *head, struct sk_buff *skb, struct tcphdr *th)
{
	const struct iphdr *iph;
	struct sk_buff *p;
	struct sock *sk;
	int iif, sdif;

	if (likely(!(skb->dev->features & __NETIF_F(GRO_FRAGLIST))))
		return;

	p = tcp_gro_lookup(head, th);
	if (p) {
		NAPI_GRO_CB(skb)->is_flist = NAPI_GRO_CB(p)->is_flist;
		if (skb_is_gso(skb)) {
			NAPI_GRO_CB(skb)->is_flist = 0;
			if (NAPI_GRO_CB(p)->count == 1)
				NAPI_GRO_CB(p)->is_flist = 0;
		}
		return;
	}

	tcp4_gro_iifs(skb, &iif, &sdif);
	iph = (const struct iphdr *)skb_gro_network_header(skb);
	sk = __inet_lookup_established(dev_net(skb->dev), dev_net(skb->dev)->ipv4.tcp_death_row->hashinfo,
				       iph->saddr, th->source, iph->daddr, ntohs(th->dest), iif, sdif);
	NAPI_GRO_CB(skb)->is_flist = !sk && !skb_is_gso(skb);
	if (sk)
		sock_gen_put(sk);
}

} // namespace

extern "C" {

/* ---- segmentation ---- */

void __tcpv4_gso_segment_csum(struct sk_buff *seg, __be32 *oldip, __be32 newip, __be16 *oldport, __be16 newport)
{
	struct tcphdr *th;
	struct iphdr *iph;

	if (*oldip == newip && *oldport == newport)
		return;

	th = tcp_hdr(seg);
	iph = ip_hdr(seg);

	inet_proto_csum_replace4(&th->check, seg, *oldip, newip, true);
	/* A port is one 16-bit word of the sum; the zero half of the widened
	 * value adds nothing. */
	inet_proto_csum_replace4(&th->check, seg, (__be32)*oldport, (__be32)newport, false);
	*oldport = newport;

	csum_replace4(&iph->check, *oldip, newip);
	*oldip = newip;
}

struct sk_buff *tcp_gso_segment(struct sk_buff *skb, netdev_features_t features)
{
	struct sk_buff *segs = (struct sk_buff *)ERR_PTR(-EINVAL);
	unsigned int sum_truesize = 0;
	struct tcphdr *th;
	unsigned int thlen;
	unsigned int seq;
	unsigned int oldlen;
	unsigned int mss;
	struct sk_buff *gso_skb = skb;
	__sum16 newcheck;
	bool ooo_okay, copy_destructor;
	__be32 delta;

	th = tcp_hdr(skb);
	thlen = th->doff * 4;
	if (thlen < sizeof(*th))
		goto out;
	if (unlikely(skb_checksum_start(skb) != skb_transport_header(skb)))
		goto out;
	if (!pskb_may_pull(skb, thlen))
		goto out;

	oldlen = ~skb->len;
	__skb_pull(skb, thlen);

	mss = skb_shinfo(skb)->gso_size;
	if (unlikely(skb->len <= mss))
		goto out;

	if (skb_gso_ok(skb, features | __NETIF_F(GSO_ROBUST))) {
		/* The device cuts it; only the count is made right. */
		skb_shinfo(skb)->gso_segs = (unsigned short)DIV_ROUND_UP(skb->len, mss);
		segs = nullptr;
		goto out;
	}

	copy_destructor = gso_skb->destructor == tcp_wfree;
	ooo_okay = gso_skb->ooo_okay;
	/* Only the first segment may start a new queue choice. */
	skb->ooo_okay = 0;

	segs = skb_segment(skb, features);
	if (IS_ERR(segs))
		goto out;

	segs->ooo_okay = ooo_okay;

	/* Segments that are themselves segmentation buffers stand for
	 * gso_segs wire segments each. */
	if (skb_is_gso(segs))
		mss *= skb_shinfo(segs)->gso_segs;

	delta = (__be32)htonl(oldlen + (thlen + mss));

	skb = segs;
	th = tcp_hdr(skb);
	seq = ntohl(th->seq);

	if (unlikely(skb_shinfo(gso_skb)->tx_flags & SKBTX_ANY_TSTAMP)) {
		/* The stamp goes with the segment holding the stamped byte. */
		const u32 tskey = skb_shinfo(gso_skb)->tskey;
		struct sk_buff *s = segs;
		u32 s_seq = seq;

		while (s->next && (int)(tskey - (s_seq + mss)) >= 0) {
			s = s->next;
			s_seq += mss;
		}
		skb_shinfo(s)->tx_flags |= skb_shinfo(gso_skb)->tx_flags & SKBTX_ANY_TSTAMP;
		skb_shinfo(s)->tskey = tskey;
	}

	newcheck = csum_add_delta(th->check, delta);

	do {
		th->fin = th->psh = 0;
		th->check = newcheck;

		tcp_gso_finish_csum(skb, th);

		seq += mss;
		if (copy_destructor) {
			skb->destructor = gso_skb->destructor;
			skb->sk = gso_skb->sk;
			sum_truesize += skb->truesize;
		}
		skb = skb->next;
		th = tcp_hdr(skb);

		th->seq = htonl(seq);
		th->cwr = 0;
	} while (skb->next);

	if (copy_destructor) {
		/* The last segment returns the send memory at transmit
		 * completion; the original buffer is freed without it. */
		int delta_truesize;

		{
			void (*d)(struct sk_buff *) = gso_skb->destructor;
			struct sock *s = gso_skb->sk;

			gso_skb->destructor = skb->destructor;
			gso_skb->sk = skb->sk;
			skb->destructor = d;
			skb->sk = s;
		}
		sum_truesize += skb->truesize;
		delta_truesize = (int)(sum_truesize - gso_skb->truesize);
		if (likely(delta_truesize >= 0))
			refcount_add(delta_truesize, &skb->sk->sk_wmem_alloc);
		else
			WARN_ON_ONCE(refcount_sub_and_test(-delta_truesize, &skb->sk->sk_wmem_alloc));
	}

	delta = (__be32)htonl(oldlen + (skb_tail_pointer(skb) - skb_transport_header(skb)) + skb->data_len);
	th->check = csum_add_delta(th->check, delta);
	tcp_gso_finish_csum(skb, th);
out:
	return segs;
}

struct sk_buff *tcp4_gso_segment(struct sk_buff *skb, netdev_features_t features)
{
	struct tcphdr *th;

	if (!(skb_shinfo(skb)->gso_type & SKB_GSO_TCPV4))
		return (struct sk_buff *)ERR_PTR(-EINVAL);
	if (!pskb_may_pull(skb, sizeof(struct tcphdr)))
		return (struct sk_buff *)ERR_PTR(-EINVAL);

	if (skb_shinfo(skb)->gso_type & SKB_GSO_FRAGLIST) {
		th = tcp_hdr(skb);
		if (skb_pagelen(skb) - th->doff * 4 == skb_shinfo(skb)->gso_size &&
		    !(skb_shinfo(skb)->gso_type & SKB_GSO_DODGY))
			return __tcp4_gso_segment_list(skb, features);
		skb->ip_summed = CHECKSUM_NONE;
	}

	if (unlikely(skb->ip_summed != CHECKSUM_PARTIAL)) {
		const struct iphdr *iph = ip_hdr(skb);

		th = tcp_hdr(skb);
		/* The checksum is completed per segment from the pseudo
		 * header's sum. */
		th->check = 0;
		skb->ip_summed = CHECKSUM_PARTIAL;
		__tcp_v4_send_check(skb, iph->saddr, iph->daddr);
	}
	return tcp_gso_segment(skb, features);
}

/* ---- receive merging ---- */

struct tcphdr *tcp_gro_pull_header(struct sk_buff *skb)
{
	unsigned int thlen, hlen, off;
	struct tcphdr *th;

	off = skb_gro_offset(skb);
	hlen = off + sizeof(*th);
	th = (struct tcphdr *)skb_gro_header(skb, hlen, off);
	if (unlikely(!th))
		return nullptr;

	thlen = th->doff * 4;
	if (thlen < sizeof(*th))
		return nullptr;

	hlen = off + thlen;
	if (!skb_gro_may_pull(skb, hlen)) {
		th = (struct tcphdr *)skb_gro_header_slow(skb, hlen, off);
		if (unlikely(!th))
			return nullptr;
	}

	skb_gro_pull(skb, thlen);
	return th;
}

struct sk_buff *tcp_gro_lookup(struct list_head *head, struct tcphdr *th)
{
	struct tcphdr *th2;
	struct sk_buff *p;

	list_for_each_entry(p, head, list) {
		if (!NAPI_GRO_CB(p)->same_flow)
			continue;
		th2 = tcp_hdr(p);
		if (*(u32 *)&th->source ^ *(u32 *)&th2->source) {
			NAPI_GRO_CB(p)->same_flow = 0;
			continue;
		}
		return p;
	}
	return nullptr;
}

struct sk_buff *tcp_gro_receive(struct list_head *head, struct sk_buff *skb, struct tcphdr *th)
{
	unsigned int thlen = th->doff * 4;
	struct sk_buff *pp = nullptr;
	struct sk_buff *p;
	struct tcphdr *th2;
	unsigned int len;
	__be32 flags;
	unsigned int mss = 1;
	int flush = 1;
	unsigned int i;

	len = skb_gro_len(skb);
	flags = tcp_flag_word(th);

	p = tcp_gro_lookup(head, th);
	if (!p)
		goto out_check_final;

	th2 = tcp_hdr(p);
	flush = (__force int)(flags & tcp_flag_word_bits(TCPHDR_CWR));
	flush |= (__force int)((flags ^ tcp_flag_word(th2)) & ~tcp_flag_word_bits(TCPHDR_CWR | TCPHDR_FIN | TCPHDR_PSH));
	flush |= (__force int)(th->ack_seq ^ th2->ack_seq);
	for (i = sizeof(*th); i < thlen; i += 4)
		flush |= *(u32 *)((u8 *)th + i) ^ *(u32 *)((u8 *)th2 + i);

	flush |= __gro_receive_network_flush(th, th2, p);

	mss = skb_shinfo(p)->gso_size;

	/* A merged segmentation buffer keeps its size; a plain segment
	 * above it (or empty: len - 1 wraps) does not fit. */
	if (unlikely(skb_is_gso(skb)))
		flush |= (mss != skb_shinfo(skb)->gso_size);
	else
		flush |= (len - 1) >= mss;

	flush |= (ntohl(th2->seq) + skb_gro_len(p)) ^ ntohl(th->seq);
	flush |= skb->decrypted ^ p->decrypted;

	if (unlikely(NAPI_GRO_CB(p)->is_flist)) {
		flush |= (__force int)(flags ^ tcp_flag_word(th2));
		flush |= skb->ip_summed != p->ip_summed;
		flush |= skb->csum_level != p->csum_level;
		flush |= NAPI_GRO_CB(p)->is_flist != NAPI_GRO_CB(skb)->is_flist;
		flush |= NAPI_GRO_CB(p)->count >= TCP_GRO_FLIST_MAX;

		/* Split again later, the packet needs its own headers found. */
		skb_set_network_header(skb, skb_gro_receive_network_offset(skb));
		if (flush || skb_gro_receive_list(p, skb))
			mss = 1;
		goto out_check_final;
	}

	if (flush || skb_gro_receive(p, skb)) {
		mss = 1;
		goto out_check_final;
	}

	((__be32 *)th2)[3] |= flags & tcp_flag_word_bits(TCPHDR_FIN | TCPHDR_PSH);

out_check_final:
	/* A short segment ends the train; so does any flag that asks for
	 * prompt handling. */
	if (unlikely(skb_is_gso(skb)))
		flush = len != (unsigned int)NAPI_GRO_CB(skb)->count * skb_shinfo(skb)->gso_size;
	else
		flush = len < mss;

	flush |= (__force int)(flags & tcp_flag_word_bits(TCPHDR_URG | TCPHDR_PSH | TCPHDR_RST | TCPHDR_SYN | TCPHDR_FIN));

	if (p && (!NAPI_GRO_CB(skb)->same_flow || flush))
		pp = p;

	NAPI_GRO_CB(skb)->flush |= (flush != 0);
	return pp;
}

struct sk_buff *tcp4_gro_receive(struct list_head *head, struct sk_buff *skb)
{
	struct tcphdr *th;

	/* Nothing to merge when the layers below already said flush. */
	if (!NAPI_GRO_CB(skb)->flush &&
	    skb_gro_checksum_validate(skb, false, 0, inet_gro_compute_pseudo(skb, IPPROTO_TCP)))
		goto flush;

	th = tcp_gro_pull_header(skb);
	if (!th)
		goto flush;

	tcp4_check_fraglist_gro(head, skb, th);
	return tcp_gro_receive(head, skb, th);

flush:
	NAPI_GRO_CB(skb)->flush = 1;
	return nullptr;
}

void tcp_gro_complete(struct sk_buff *skb)
{
	struct tcphdr *th = tcp_hdr(skb);
	struct skb_shared_info *shinfo;

	if (skb->encapsulation)
		skb->inner_transport_header = skb->transport_header;

	skb->csum_start = (u16)((unsigned char *)th - skb->head);
	skb->csum_offset = TCP_CHECK_OFFSET;
	skb->ip_summed = CHECKSUM_PARTIAL;

	shinfo = skb_shinfo(skb);
	shinfo->gso_segs = NAPI_GRO_CB(skb)->count;
	if (th->cwr)
		shinfo->gso_type |= SKB_GSO_TCP_ECN;
}

int tcp4_gro_complete(struct sk_buff *skb, int thoff)
{
	const u16 offset = NAPI_GRO_CB(skb)->network_offsets[skb->encapsulation];
	const struct iphdr *iph = (const struct iphdr *)(skb->data + offset);
	struct tcphdr *th = tcp_hdr(skb);

	if (unlikely(NAPI_GRO_CB(skb)->is_flist)) {
		skb_shinfo(skb)->gso_type |= SKB_GSO_FRAGLIST | SKB_GSO_TCPV4;
		skb_shinfo(skb)->gso_segs = NAPI_GRO_CB(skb)->count;
		__skb_incr_checksum_unnecessary(skb);
		return 0;
	}

	th->check = (__sum16)~csum_tcpudp_magic(iph->saddr, iph->daddr, skb->len - thoff, IPPROTO_TCP, 0);
	skb_shinfo(skb)->gso_type |= SKB_GSO_TCPV4 | (NAPI_GRO_CB(skb)->ip_fixedid * SKB_GSO_TCP_FIXEDID);
	tcp_gro_complete(skb);
	return 0;
}

int tcpv4_offload_init(void) { return inet_add_offload(&tcpv4_offload, IPPROTO_TCP); }

} // extern "C"
