/* TCP's segment transmission: every segment a full socket sends leaves
 * through __tcp_transmit_skb, which writes the header and options in the
 * headroom the caller reserved, chooses the window it offers, marks ECN,
 * charges the buffer to the socket and hands it to the IP layer. Callers
 * whose buffer stays queued for retransmission pass clone_it, and what
 * goes down is a clone (or a private copy while an earlier clone still
 * shares the data). All of it runs with the socket owned: a task holding
 * the socket lock, or softirq context holding its spin lock with no owner.
 */
#include <korvu/hrtimer.h>
#include <korvu/ip.h>
#include <korvu/jiffies.h>
#include <korvu/net_namespace.h>
#include <korvu/netdevice.h>
#include <korvu/skbuff.h>
#include <korvu/snmp.h>
#include <korvu/tcp.h>

namespace {

/* The ECN field of the IPv4 TOS byte. */
constexpr u8 INET_ECN_MASK = 3;
constexpr u8 INET_ECN_ECT_0 = 2;

/* The one-byte buffer's true size: below it in flight, the device may
 * move the flow to another queue without reordering it. */
constexpr int TCP_OOO_OKAY_BELOW = (int)SKB_TRUESIZE(1);

void tcp_ca_event(struct sock *sk, const enum tcp_ca_event event)
{
	const struct inet_connection_sock *icsk = inet_csk(sk);

	if (icsk->icsk_ca_ops && icsk->icsk_ca_ops->cwnd_event)
		icsk->icsk_ca_ops->cwnd_event(sk, event);
}

bool tcp_ca_needs_ecn(const struct sock *sk)
{
	const struct tcp_congestion_ops *ca = inet_csk(sk)->icsk_ca_ops;
	return ca && (ca->flags & TCP_CONG_NEEDS_ECN);
}

/* Sending data soon after receiving makes the connection look
 * interactive. */
void tcp_event_data_sent(struct tcp_sock *tp, struct sock *sk)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	const u32 now = (u32)jiffies;

	if (tcp_packets_in_flight(tp) == 0)
		tcp_ca_event(sk, CA_EVENT_TX_START);
	tp->lsndtime = now;
	if ((u32)(now - icsk->icsk_ack.lrcvtime) < icsk->icsk_ack.ato && icsk->icsk_ack.pingpong < 255)
		icsk->icsk_ack.pingpong++;
}

/* One scheduled ACK less owed in quick-ACK mode. */
void tcp_dec_quickack_mode(struct sock *sk)
{
	struct inet_connection_sock *icsk = inet_csk(sk);

	if (!icsk->icsk_ack.quick)
		return;
	const unsigned int pkts = (icsk->icsk_ack.pending & ICSK_ACK_SCHED) ? 1 : 0;
	if (pkts >= icsk->icsk_ack.quick) {
		icsk->icsk_ack.quick = 0;
		icsk->icsk_ack.ato = TCP_ATO_MIN;
	} else {
		icsk->icsk_ack.quick = (u8)(icsk->icsk_ack.quick - pkts);
	}
}

/* An ACK left: compressed ones it stood for are counted, and when it
 * acknowledges the current rcv_nxt nothing more is owed. */
void tcp_event_ack_sent(struct sock *sk, u32 rcv_nxt)
{
	struct tcp_sock *tp = tcp_sk(sk);

	if (unlikely(tp->compressed_ack)) {
		NET_ADD_STATS(sock_net(sk), KORVU_MIB_TCPACKCOMPRESSED, tp->compressed_ack);
		tp->compressed_ack = 0;
		/* The timer held a reference while armed. */
		if (hrtimer_try_to_cancel(&tp->compressed_ack_timer) == 1)
			__sock_put(sk);
	}
	if (unlikely(rcv_nxt != tp->rcv_nxt))
		return;
	tcp_dec_quickack_mode(sk);
	inet_csk_clear_xmit_timer(sk, ICSK_TIME_DACK);
}

/* ECT on new data (and CWR once when queued); the ECN bits off on pure
 * ACKs and retransmissions unless the congestion control needs them. */
void tcp_ecn_send(struct sock *sk, struct sk_buff *skb, u8 *flags, unsigned int tcp_header_len)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct inet_sock *inet = inet_sk(sk);

	if (!(tp->ecn_flags & TCP_ECN_OK))
		return;
	if (skb->len != tcp_header_len && !before(TCP_SKB_CB(skb)->seq, tp->snd_nxt)) {
		inet->tos = (u8)((inet->tos & ~INET_ECN_MASK) | INET_ECN_ECT_0);
		if (tp->ecn_flags & TCP_ECN_QUEUE_CWR) {
			tp->ecn_flags &= (u8)~TCP_ECN_QUEUE_CWR;
			*flags |= TCPHDR_CWR;
			skb_shinfo(skb)->gso_type |= SKB_GSO_TCP_ECN;
		}
	} else if (!tcp_ca_needs_ecn(sk)) {
		inet->tos = (u8)(inet->tos & ~INET_ECN_MASK);
	}
	if (tp->ecn_flags & TCP_ECN_DEMAND_CWR)
		*flags |= TCPHDR_ECE;
}

/* The urgent pointer of a segment sent in urgent mode. */
void tcp_urgent(const struct tcp_sock *tp, const struct tcp_skb_cb *tcb, struct tcphdr *th, u8 *flags)
{
	if (likely(tp->snd_up == tp->snd_una) || !before(tcb->seq, tp->snd_up))
		return;
	if (before(tp->snd_up, tcb->seq + 0x10000)) {
		th->urg_ptr = htons((u16)(tp->snd_up - tcb->seq));
		*flags |= TCPHDR_URG;
	} else if (after(tcb->seq + 0xFFFF, tp->snd_nxt)) {
		th->urg_ptr = htons(0xFFFF);
		*flags |= TCPHDR_URG;
	}
}

/* The departure time on a buffer: the monotonic clock, or none. */
void tcp_set_departure(struct sk_buff *skb, u64 ns)
{
	skb->skb_mstamp_ns = ns;
	skb->tstamp_type = ns ? SKB_CLOCK_MONOTONIC : SKB_CLOCK_REALTIME;
}

int tcp_queue_xmit(struct sock *sk, struct sk_buff *skb)
{
	const struct inet_connection_sock_af_ops *af = inet_csk(sk)->icsk_af_ops;

	if (af && af->queue_xmit && af->queue_xmit != ip_queue_xmit)
		return af->queue_xmit(sk, skb, &inet_sk(sk)->cork.fl);
	return ip_queue_xmit(sk, skb, &inet_sk(sk)->cork.fl);
}

void tcp_send_check(struct sock *sk, struct sk_buff *skb)
{
	const struct inet_connection_sock_af_ops *af = inet_csk(sk)->icsk_af_ops;

	if (af && af->send_check && af->send_check != tcp_v4_send_check)
		af->send_check(sk, skb);
	else
		tcp_v4_send_check(sk, skb);
}

} // namespace

/* The sequence an ACK carries: snd_nxt, unless the peer's window shrank
 * below it; then its right edge. */
u32 tcp_acceptable_seq(const struct sock *sk)
{
	const struct tcp_sock *tp = tcp_sk(sk);
	const u32 wnd_end = tp->snd_una + tp->snd_wnd;

	if (!before(wnd_end, tp->snd_nxt) ||
	    (tp->rx_opt.wscale_ok && ((tp->snd_nxt - wnd_end) < (1U << tp->rx_opt.rcv_wscale))))
		return tp->snd_nxt;
	return wnd_end;
}

/* An allocation for the socket keeps its permission to use the emergency
 * reserves. */
gfp_t tcp_gfp(const struct sock *sk, gfp_t gfp) { return gfp | (sk->sk_allocation & __GFP_MEMALLOC); }

extern "C" {

int __tcp_transmit_skb(struct sock *sk, struct sk_buff *skb, int clone_it, gfp_t gfp_mask, u32 rcv_nxt)
{
	struct inet_sock *inet = inet_sk(sk);
	struct tcp_sock *tp = tcp_sk(sk);
	struct net *net = sock_net(sk);
	struct sk_buff *oskb = nullptr;
	struct tcp_out_options opts;
	struct tcp_key key;

	BUG_ON(!skb || !tcp_skb_pcount(skb));

	const u64 prior_wstamp = tp->tcp_wstamp_ns;
	tp->tcp_wstamp_ns = max(tp->tcp_wstamp_ns, tp->tcp_clock_cache);
	tcp_set_departure(skb, tp->tcp_wstamp_ns);

	if (clone_it) {
		oskb = skb;
		/* The time-sorted link shares its words with the route and
		 * destructor: the copy must not inherit it. */
		struct list_head saved = oskb->tcp_tsorted_anchor;
		memset(&oskb->tcp_tsorted_anchor, 0, sizeof(oskb->tcp_tsorted_anchor));
		if (unlikely(skb_cloned(oskb)))
			skb = pskb_copy(oskb, gfp_mask);
		else
			skb = skb_clone(oskb, gfp_mask);
		oskb->tcp_tsorted_anchor = saved;
		if (unlikely(!skb))
			return -ENOBUFS;
		/* The device pointer overlays the tree link of queued buffers. */
		skb->dev = nullptr;
	}

	struct tcp_skb_cb *tcb = TCP_SKB_CB(skb);
	memset(&opts, 0, sizeof(opts));
	/* Until MD5 signature keys: no key can be installed, so no segment
	 * is signed. */
	key.md5_key = nullptr;
	key.type = TCP_KEY_NONE;

	u8 flags = tcb->tcp_flags;
	unsigned int tcp_options_size;
	if (unlikely(flags & TCPHDR_SYN)) {
		tcp_options_size = tcp_syn_options(sk, skb, &opts, &key);
	} else {
		tcp_options_size = tcp_established_options(sk, skb, &opts, &key);
		/* A buffer cut into several segments pushes every one. */
		if (tcp_skb_pcount(skb) > 1)
			tcb->tcp_flags = flags = (u8)(flags | TCPHDR_PSH);
	}
	const unsigned int tcp_header_size = tcp_options_size + sizeof(struct tcphdr);

	skb->ooo_okay = sk_wmem_alloc_get(sk) < TCP_OOO_OKAY_BELOW || RB_EMPTY_ROOT(&sk->tcp_rtx_queue);
	skb->pfmemalloc = 0;
	skb_push(skb, tcp_header_size);
	skb_reset_transport_header(skb);

	WARN_ON_ONCE(skb->sk && !skb->destructor);
	skb_orphan(skb);
	skb->sk = sk;
	skb->destructor = skb_is_tcp_pure_ack(skb) ? __sock_wfree : tcp_wfree;
	refcount_add((int)skb->truesize, &sk->sk_wmem_alloc);
	skb->dst_pending_confirm = READ_ONCE(sk->sk_dst_pending_confirm) ? 1 : 0;

	auto *th = (struct tcphdr *)skb->data;
	th->source = inet->inet_sport;
	th->dest = inet->inet_dport;
	th->seq = htonl(tcb->seq);
	th->ack_seq = htonl(rcv_nxt);
	th->check = 0;
	th->urg_ptr = 0;

	tcp_urgent(tp, tcb, th, &flags);
	skb_shinfo(skb)->gso_type = sk->sk_gso_type;
	if (likely(!(flags & TCPHDR_SYN))) {
		th->window = htons(tcp_select_window(sk));
		tcp_ecn_send(sk, skb, &flags, tcp_header_size);
	} else {
		/* A SYN's window is never scaled. */
		th->window = htons((u16)min(tp->rcv_wnd, 65535U));
	}
	/* Byte 12 is the data offset, byte 13 the flags. */
	((u8 *)th)[12] = (u8)((tcp_header_size >> 2) << 4);
	((u8 *)th)[13] = flags;

	tcp_options_write(th, tp, nullptr, &opts, &key);
	bpf_skops_write_hdr_opt(sk, skb, nullptr, nullptr, 0, &opts);
	tcp_send_check(sk, skb);

	if (likely(flags & TCPHDR_ACK))
		tcp_event_ack_sent(sk, rcv_nxt);

	const u32 pcount = (u32)tcp_skb_pcount(skb);
	if (skb->len != tcp_header_size) {
		tcp_event_data_sent(tp, sk);
		tp->data_segs_out += pcount;
		tp->bytes_sent += skb->len - tcp_header_size;
	}
	if (after(tcb->end_seq, tp->snd_nxt) || tcb->seq == tcb->end_seq)
		TCP_ADD_STATS(net, TCP_MIB_OUTSEGS, pcount);
	tp->segs_out += pcount;

	if (sk->sk_txhash) {
		skb->hash = sk->sk_txhash;
		skb->l4_hash = 1;
		skb->sw_hash = 0;
	}
	skb_shinfo(skb)->gso_segs = (u16)pcount;
	skb_shinfo(skb)->gso_size = (u16)tcp_skb_mss(skb);

	/* The IP layer's per-packet area starts the control block; the
	 * departure time stays in the buffer. */
	static_assert(sizeof(struct inet_skb_parm) <= offsetof(struct tcp_skb_cb, tx) + sizeof(tcb->header));
	memset(skb->cb, 0, sizeof(struct inet_skb_parm));

	if (unlikely(tp->tcp_tx_delay))
		skb->skb_mstamp_ns += (u64)tp->tcp_tx_delay * NSEC_PER_USEC;

	int err = tcp_queue_xmit(sk, skb);
	if (unlikely(err > 0)) {
		tcp_enter_cwr(sk);
		err = err == NET_XMIT_CN ? 0 : err;
	}
	if (!err && oskb) {
		tcp_update_skb_after_send(sk, oskb, prior_wstamp);
		tcp_rate_skb_sent(sk, oskb);
	}
	return err;
}

void tcp_event_new_data_sent(struct sock *sk, struct sk_buff *skb)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	struct tcp_sock *tp = tcp_sk(sk);
	const unsigned int prior_packets = tp->packets_out;

	WRITE_ONCE(tp->snd_nxt, TCP_SKB_CB(skb)->end_seq);
	__skb_unlink(skb, &sk->sk_write_queue);
	tcp_rbtree_insert(&sk->tcp_rtx_queue, skb);
	if (!tp->highest_sack)
		tp->highest_sack = skb;
	tp->packets_out += (u32)tcp_skb_pcount(skb);
	if (!prior_packets || icsk->icsk_pending == ICSK_TIME_LOSS_PROBE)
		tcp_rearm_rto(sk);
	NET_ADD_STATS(sock_net(sk), KORVU_MIB_TCPORIGDATASENT, tcp_skb_pcount(skb));
	tcp_check_space(sk);
}

void __tcp_push_pending_frames(struct sock *sk, unsigned int cur_mss, int nonagle)
{
	if (unlikely(sk->sk_state == TCP_CLOSE))
		return;
	if (!tcp_write_xmit(sk, cur_mss, nonagle, 0, tcp_gfp(sk, GFP_ATOMIC)))
		return;

	/* Nothing could go and nothing is in flight: probe the window. */
	struct inet_connection_sock *icsk = inet_csk(sk);
	struct tcp_sock *tp = tcp_sk(sk);
	if (tp->packets_out || icsk->icsk_pending)
		return;
	unsigned long when = tcp_probe0_base(sk);
	if (tp->tcp_wstamp_ns > tp->tcp_clock_cache)
		when += nsecs_to_jiffies(tp->tcp_wstamp_ns - tp->tcp_clock_cache);
	if (when > TCP_RTO_MAX)
		pr_debug("TCP: reset_xmit_timer: sk=%p %d when=0x%lx, caller=%p\n", sk, ICSK_TIME_PROBE0, when,
			 __builtin_return_address(0));
	inet_csk_reset_xmit_timer(sk, ICSK_TIME_PROBE0, when, TCP_RTO_MAX);
}

void __tcp_send_ack(struct sock *sk, u32 rcv_nxt, u16 flags)
{
	if (sk->sk_state == TCP_CLOSE)
		return;

	struct sk_buff *buff = alloc_skb(MAX_TCP_HEADER, tcp_gfp(sk, GFP_ATOMIC | __GFP_NOWARN));
	if (unlikely(!buff)) {
		/* Try again from the delayed-ACK timer, backing off. */
		struct inet_connection_sock *icsk = inet_csk(sk);
		unsigned long delay = (unsigned long)TCP_DELACK_MAX << icsk->icsk_ack.retry;
		if (delay < TCP_RTO_MAX)
			icsk->icsk_ack.retry++;
		icsk->icsk_ack.pending |= ICSK_ACK_SCHED;
		icsk->icsk_ack.ato = TCP_ATO_MIN;
		inet_csk_reset_xmit_timer(sk, ICSK_TIME_DACK, delay, TCP_RTO_MAX);
		return;
	}

	skb_reserve(buff, MAX_TCP_HEADER);
	buff->ip_summed = CHECKSUM_PARTIAL;
	struct tcp_skb_cb *cb = TCP_SKB_CB(buff);
	memset(cb, 0, sizeof(*cb));
	const u32 seq = tcp_acceptable_seq(sk);
	cb->seq = seq;
	cb->end_seq = seq + ((flags & (TCPHDR_SYN | TCPHDR_FIN)) ? 1 : 0);
	cb->tcp_flags = (u8)(TCPHDR_ACK | flags);
	cb->tcp_gso_segs = 1;
	skb_set_tcp_pure_ack(buff);
	__tcp_transmit_skb(sk, buff, 0, GFP_ATOMIC, rcv_nxt);
}

void tcp_send_ack(struct sock *sk) { __tcp_send_ack(sk, tcp_sk(sk)->rcv_nxt, 0); }

} // extern "C"
