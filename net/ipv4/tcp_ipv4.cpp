/* TCP over IPv4: the receive backlog of an owned socket, the socket
 * filter step, the cached input route and the checksum set-up of an
 * outgoing segment.
 *
 * tcp_add_backlog runs in the receive softirq with the socket's spin lock
 * held while a task owns the socket; every refusal releases that lock
 * before returning, so the caller only frees the segment. The backlog's
 * length is reset by the owner once it has drained the queue, which is
 * what bounds a backlog the owner is slow to drain. */
#include <korvu/dst.h>
#include <korvu/filter.h>
#include <korvu/inet_sock.h>
#include <korvu/net_namespace.h>
#include <korvu/skbuff.h>
#include <korvu/snmp.h>
#include <korvu/sock.h>
#include <korvu/tcp.h>
#include <trace/events/tcp.h>
#include <uapi/korvu/in.h>

struct tracepoint __tracepoint_tcp_bad_csum = TRACEPOINT_INIT(tcp_bad_csum);

namespace {

constexpr unsigned int TCP_CSUM_FIELD = 16; // offset of the checksum in the header

inline unsigned int tcp_hdrlen(const struct sk_buff *skb) { return tcp_hdr(skb)->doff * 4U; }

/* Whether the tail of the backlog and a new segment may become one: in
 * sequence, the same marks and flags that matter, and byte-identical
 * options, so that the merged header still tells the truth about both. */
bool backlog_mergeable(const struct sk_buff *tail, const struct sk_buff *skb)
{
	const struct tcp_skb_cb *tcb = TCP_SKB_CB(tail), *cb = TCP_SKB_CB(skb);
	const struct tcphdr *th = tcp_hdr(skb), *thtail = tcp_hdr(tail);
	constexpr u8 never = TCPHDR_SYN | TCPHDR_RST | TCPHDR_URG;
	constexpr u8 same = TCPHDR_ECE | TCPHDR_CWR;

	if (tcb->end_seq != cb->seq || tcb->ip_dsfield != cb->ip_dsfield)
		return false;
	if ((tcb->tcp_flags | cb->tcp_flags) & never)
		return false;
	if (!((tcb->tcp_flags & cb->tcp_flags) & TCPHDR_ACK))
		return false;
	if ((tcb->tcp_flags ^ cb->tcp_flags) & same)
		return false;
	if (tail->decrypted != skb->decrypted)
		return false;
	if (thtail->doff != th->doff)
		return false;
	unsigned int hdrlen = th->doff * 4U;
	return !memcmp((const u8 *)thtail + sizeof(*th), (const u8 *)th + sizeof(*th), hdrlen - sizeof(*th));
}

} // namespace

extern "C" {

void __tcp_v4_send_check(struct sk_buff *skb, __be32 saddr, __be32 daddr)
{
	struct tcphdr *th = tcp_hdr(skb);

	/* The pseudo header's sum, left uncomplemented: whoever completes the
	 * checksum adds the segment's bytes to it and folds. */
	th->check = (u16)~csum_tcpudp_magic(saddr, daddr, skb->len, IPPROTO_TCP, 0);
	skb->csum_start = (u16)(skb_transport_header(skb) - skb->head);
	skb->csum_offset = TCP_CSUM_FIELD;
}

void tcp_v4_send_check(struct sock *sk, struct sk_buff *skb)
{
	const struct inet_sock *inet = inet_sk(sk);

	__tcp_v4_send_check(skb, inet->inet_saddr, inet->inet_daddr);
}

int tcp_filter(struct sock *sk, struct sk_buff *skb)
{
	const struct tcphdr *th = (const struct tcphdr *)skb->data;

	return sk_filter_trim_cap(sk, skb, th->doff * 4U);
}

void inet_sk_rx_dst_set(struct sock *sk, const struct sk_buff *skb)
{
	struct dst_entry *dst = skb_dst(skb);

	if (dst && dst_hold_safe(dst)) {
		rcu_assign_pointer(sk->sk_rx_dst, dst);
		sk->sk_rx_dst_ifindex = skb->skb_iif;
	}
}

bool tcp_add_backlog(struct sock *sk, struct sk_buff *skb, enum skb_drop_reason *reason)
{
	u32 limit, tail_gso_size, tail_gso_segs;
	struct skb_shared_info *shinfo;
	struct sk_buff *tail;
	unsigned int hdrlen;
	bool fragstolen;
	int delta;

	skb_condense(skb);
	skb_dst_drop(skb);

	if (!skb_csum_unnecessary(skb) && __skb_checksum_complete(skb)) {
		bh_unlock_sock(sk);
		trace_tcp_bad_csum(skb);
		*reason = SKB_DROP_REASON_TCP_CSUM;
		TCP_INC_STATS(sock_net(sk), TCP_MIB_CSUMERRORS);
		TCP_INC_STATS(sock_net(sk), TCP_MIB_INERRS);
		return true;
	}

	/* Tried even over the limit: a merge never grows the backlog past
	 * what one buffer's fragments hold. */
	tail = sk->sk_backlog.tail;
	if (!tail || !backlog_mergeable(tail, skb))
		goto no_coalesce;

	hdrlen = tcp_hdrlen(skb);
	__skb_pull(skb, hdrlen);

	shinfo = skb_shinfo(skb);
	if (!shinfo->gso_size)
		shinfo->gso_size = (unsigned short)skb->len;
	if (!shinfo->gso_segs)
		shinfo->gso_segs = 1;

	shinfo = skb_shinfo(tail);
	tail_gso_size = shinfo->gso_size ? shinfo->gso_size : tail->len - hdrlen;
	tail_gso_segs = shinfo->gso_segs ? shinfo->gso_segs : 1;

	if (skb_try_coalesce(tail, skb, &fragstolen, &delta)) {
		struct tcp_skb_cb *tcb = TCP_SKB_CB(tail), *cb = TCP_SKB_CB(skb);
		struct tcphdr *thtail = tcp_hdr(tail);

		tcb->end_seq = cb->end_seq;
		if (!before(cb->ack_seq, tcb->ack_seq)) {
			tcb->ack_seq = cb->ack_seq;
			thtail->window = tcp_hdr(skb)->window;
		}
		/* A FIN ends the merged segment; it must survive the merge. */
		thtail->fin |= tcp_hdr(skb)->fin;
		tcb->tcp_flags |= cb->tcp_flags;

		if (cb->has_rxtstamp) {
			tcb->has_rxtstamp = true;
			tail->tstamp = skb->tstamp;
			skb_hwtstamps(tail)->hwtstamp = skb_hwtstamps(skb)->hwtstamp;
		}

		shinfo->gso_size = (unsigned short)max(skb_shinfo(skb)->gso_size, (unsigned short)tail_gso_size);
		u32 segs = tail_gso_segs + skb_shinfo(skb)->gso_segs;
		shinfo->gso_segs = (unsigned short)min(segs, 0xFFFFU);

		sk->sk_backlog.len += delta;
		__NET_INC_STATS(sock_net(sk), KORVU_MIB_TCPBACKLOGCOALESCE);
		kfree_skb_partial(skb, fragstolen);
		return false;
	}
	__skb_push(skb, hdrlen);

no_coalesce:
	/* Twice the receive buffer leaves room for the owner's processing;
	 * half the send buffer lets pure ACKs through while it writes. */
	u64 lim = (u64)READ_ONCE(sk->sk_rcvbuf) * 2 + (u64)(READ_ONCE(sk->sk_sndbuf) >> 1) + 64 * 1024;
	limit = (u32)min(lim, (u64)0xFFFFFFFFU);

	if (sk_rcvqueues_full(sk, limit) || (skb_pfmemalloc(skb) && !sock_flag(sk, SOCK_MEMALLOC))) {
		bh_unlock_sock(sk);
		*reason = SKB_DROP_REASON_SOCKET_BACKLOG;
		__NET_INC_STATS(sock_net(sk), KORVU_MIB_TCPBACKLOGDROP);
		return true;
	}
	sk_add_backlog_tail(sk, skb);
	sk->sk_backlog.len += (int)skb->truesize;
	return false;
}

} // extern "C"
