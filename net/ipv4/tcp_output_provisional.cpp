/* Until TCP's transmit engine: option writing, the sequence tree, the
 * clock and the send buffers are whole; the send engine sends the write
 * queue one MSS segment at a time within the congestion and peer windows,
 * with no Nagle, cork, TSO sizing, pacing or small-queue limit; send-time
 * bookkeeping moves the buffer to the tail of the time-sorted list and
 * spaces departures only when pacing is on; the transmit destructor gives
 * the memory back without small-queue throttling, so the owner's deferred
 * small-queue work only sends what the windows allow. */
#include <korvu/ip.h>
#include <korvu/jiffies.h>
#include <korvu/net_namespace.h>
#include <korvu/skbuff.h>
#include <korvu/snmp.h>
#include <korvu/sock.h>
#include <korvu/tcp.h>
#include <korvu/timekeeping.h>

namespace {

constexpr u8 OPT_NOP = 1;
constexpr u8 OPT_MSS = 2;
constexpr u8 OPT_WINDOW = 3;
constexpr u8 OPT_SACK_PERM = 4;
constexpr u8 OPT_SACK = 5;
constexpr u8 OPT_TIMESTAMP = 8;
constexpr u8 OPT_MD5SIG = 19;
constexpr u8 OPT_FASTOPEN = 34;
constexpr u8 OPT_EXP = 254;
constexpr u16 OPT_FASTOPEN_MAGIC = 0xF989;

void put_be32(u8 *p, u32 v)
{
	p[0] = (u8)(v >> 24);
	p[1] = (u8)(v >> 16);
	p[2] = (u8)(v >> 8);
	p[3] = (u8)v;
}

void put_word(u8 *&p, u8 a, u8 b, u8 c, u8 d)
{
	p[0] = a;
	p[1] = b;
	p[2] = c;
	p[3] = d;
	p += 4;
}

} // namespace

extern "C" {

void tcp_wfree(struct sk_buff *skb) { sock_wfree(skb); }

void tcp_options_write(struct tcphdr *th, struct tcp_sock *tp, const struct tcp_request_sock *tcprsk,
		       struct tcp_out_options *opts, struct tcp_key *key)
{
	(void)tcprsk;
	u8 *ptr = (u8 *)(th + 1);
	u16 options = opts->options;

	if (tcp_key_is_md5(key)) {
		put_word(ptr, OPT_NOP, OPT_NOP, OPT_MD5SIG, 18);
		opts->hash_location = ptr;
		ptr += 16;
	}
	if (unlikely(opts->mss))
		put_word(ptr, OPT_MSS, 4, (u8)(opts->mss >> 8), (u8)opts->mss);
	if (likely(options & OUTOPT_TIMESTAMP)) {
		if (unlikely(options & OUTOPT_SACK_PERM)) {
			put_word(ptr, OPT_SACK_PERM, 2, OPT_TIMESTAMP, 10);
			options &= (u16)~OUTOPT_SACK_PERM;
		} else {
			put_word(ptr, OPT_NOP, OPT_NOP, OPT_TIMESTAMP, 10);
		}
		put_be32(ptr, opts->tsval);
		put_be32(ptr + 4, opts->tsecr);
		ptr += 8;
	}
	if (unlikely(options & OUTOPT_SACK_PERM))
		put_word(ptr, OPT_NOP, OPT_NOP, OPT_SACK_PERM, 2);
	if (unlikely(options & OUTOPT_WSCALE))
		put_word(ptr, OPT_NOP, OPT_WINDOW, 3, opts->ws);
	if (unlikely(opts->num_sack_blocks)) {
		/* A pending D-SACK block goes first. */
		const unsigned int dsack = tp->rx_opt.dsack ? 1 : 0;
		put_word(ptr, OPT_NOP, OPT_NOP, OPT_SACK, (u8)(2 + opts->num_sack_blocks * 8));
		for (unsigned int i = 0; i < opts->num_sack_blocks; i++) {
			const struct tcp_sack_block *b =
				i < dsack ? &tp->duplicate_sack[0] : &tp->selective_acks[i - dsack];
			put_be32(ptr, b->start_seq);
			put_be32(ptr + 4, b->end_seq);
			ptr += 8;
		}
		tp->rx_opt.dsack = 0;
	}
	if (unlikely(options & OUTOPT_FASTOPEN_COOKIE)) {
		const struct tcp_fastopen_cookie *foc = opts->fastopen_cookie;
		u8 *start = ptr;
		const u32 len = foc->exp ? TCPOLEN_EXP_FASTOPEN_BASE + (u32)foc->len : TCPOLEN_FASTOPEN_BASE + (u32)foc->len;
		if (foc->exp) {
			put_word(ptr, OPT_EXP, (u8)len, (u8)(OPT_FASTOPEN_MAGIC >> 8), (u8)OPT_FASTOPEN_MAGIC);
		} else {
			ptr[0] = OPT_FASTOPEN;
			ptr[1] = (u8)len;
			ptr += 2;
		}
		memcpy(ptr, foc->val, (size_t)foc->len);
		ptr += foc->len;
		if ((len & 3) == 2) {
			ptr[0] = OPT_NOP;
			ptr[1] = OPT_NOP;
			ptr += 2;
		}
		ptr = start + ((len + 3) & ~3U);
	}
	/* Until SMC and Multipath TCP: neither option is ever selected. */
}

void tcp_update_skb_after_send(struct sock *sk, struct sk_buff *skb, u64 prior_wstamp)
{
	struct tcp_sock *tp = tcp_sk(sk);

	if (sk->sk_pacing_status != SK_PACING_NONE) {
		const unsigned long rate = READ_ONCE(sk->sk_pacing_rate);
		if (rate != ~0UL && rate && tp->data_segs_out >= 10) {
			const u64 len_ns = (u64)skb->len * NSEC_PER_SEC / rate;
			const u64 credit = tp->tcp_wstamp_ns - prior_wstamp;
			tp->tcp_wstamp_ns += len_ns - min(len_ns / 2, credit);
		}
	}
	list_move_tail(&skb->tcp_tsorted_anchor, &tp->tsorted_sent_queue);
}

void tcp_rate_skb_sent(struct sock *sk, struct sk_buff *skb)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct tcp_skb_cb *cb = TCP_SKB_CB(skb);

	/* A new flight starts its delivery clock at its first send. */
	if (!tp->packets_out) {
		const u64 tstamp = skb->skb_mstamp_ns / NSEC_PER_USEC;
		tp->first_tx_mstamp = tstamp;
		tp->delivered_mstamp = tstamp;
	}
	cb->tx.first_tx_mstamp = tp->first_tx_mstamp;
	cb->tx.delivered_mstamp = tp->delivered_mstamp;
	cb->tx.delivered = tp->delivered;
	cb->tx.delivered_ce = tp->delivered_ce & ((1U << 20) - 1);
	cb->tx.is_app_limited = tp->app_limited ? 1 : 0;
}

bool tcp_write_xmit(struct sock *sk, unsigned int mss_now, int nonagle, int push_one, gfp_t gfp)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct sk_buff *skb;
	unsigned int sent_pkts = 0;

	(void)nonagle;
	tcp_mstamp_refresh(tp);
	while ((skb = tcp_send_head(sk))) {
		if (tcp_packets_in_flight(tp) >= tcp_snd_cwnd(tp) && push_one != 2)
			break;
		const u32 limit = min(skb->len, mss_now);
		if (after(TCP_SKB_CB(skb)->seq + limit, tp->snd_una + tp->snd_wnd))
			break;
		if (skb->len > limit && tcp_fragment(sk, TCP_FRAG_IN_WRITE_QUEUE, skb, limit, mss_now, gfp))
			break;
		tcp_set_skb_tso_segs(skb, mss_now);
		if (tcp_transmit_skb(sk, skb, 1, gfp))
			break;
		tcp_event_new_data_sent(sk, skb);
		sent_pkts += (unsigned int)tcp_skb_pcount(skb);
		if (push_one)
			break;
	}
	return !sent_pkts && !tp->packets_out && tcp_send_head(sk);
}

void tcp_rbtree_insert(struct rb_root *root, struct sk_buff *skb)
{
	struct rb_node **p = &root->rb_node;
	struct rb_node *parent = nullptr;

	while (*p) {
		parent = *p;
		struct sk_buff *skb1 = rb_entry(parent, struct sk_buff, rbnode);
		if (before(TCP_SKB_CB(skb)->seq, TCP_SKB_CB(skb1)->seq))
			p = &parent->rb_left;
		else
			p = &parent->rb_right;
	}
	rb_link_node(&skb->rbnode, parent, p);
	rb_insert_color(&skb->rbnode, root);
}

void tcp_mstamp_refresh(struct tcp_sock *tp)
{
	const u64 val = ktime_get_ns();

	tp->tcp_clock_cache = val;
	tp->tcp_mstamp = val / NSEC_PER_USEC;
}

void tcp_sack_compress_send_ack(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);

	if (!tp->compressed_ack)
		return;
	if (hrtimer_try_to_cancel(&tp->compressed_ack_timer) == 1)
		__sock_put(sk);
	/* The ACK sent now stands for one of them. */
	NET_ADD_STATS(sock_net(sk), KORVU_MIB_TCPACKCOMPRESSED, tp->compressed_ack - 1);
	tp->compressed_ack = 0;
	tcp_send_ack(sk);
}

struct sk_buff *tcp_stream_alloc_skb(struct sock *sk, int size, gfp_t gfp, bool force_schedule)
{
	struct sk_buff *skb = alloc_skb_fclone(MAX_TCP_HEADER + (unsigned int)size, gfp);

	if (unlikely(!skb))
		return nullptr;
	if (force_schedule) {
		sk_forced_mem_schedule(sk, (int)skb->truesize);
	} else if (!sk_wmem_schedule(sk, (int)skb->truesize)) {
		__kfree_skb(skb);
		return nullptr;
	}
	skb_reserve(skb, MAX_TCP_HEADER);
	skb->ip_summed = CHECKSUM_PARTIAL;
	INIT_LIST_HEAD(&skb->tcp_tsorted_anchor);
	return skb;
}

bool tcp_skb_can_collapse(const struct sk_buff *to, const struct sk_buff *from)
{
	return !TCP_SKB_CB(to)->eor && skb_zcopy_pure(to) == skb_zcopy_pure(from) &&
	       skb_frags_readable(to) == skb_frags_readable(from);
}

int tcp_skb_shift(struct sk_buff *to, struct sk_buff *from, int pcount, int shiftlen)
{
	/* Segment counts and GSO lengths are 16 bits. */
	if (unlikely(to->len + shiftlen >= 65536 * TCP_MIN_SND_MSS))
		return 0;
	if (unlikely(tcp_skb_pcount(to) + pcount > 65535))
		return 0;
	return skb_shift(to, from, shiftlen);
}

void tcp_skb_collapse_tstamp(struct sk_buff *skb, const struct sk_buff *next_skb)
{
	const struct skb_shared_info *next = skb_shinfo(next_skb);

	if (unlikely((next->tx_flags & SKBTX_ANY_TSTAMP) || TCP_SKB_CB(next_skb)->txstamp_ack)) {
		skb_shinfo(skb)->tx_flags |= next->tx_flags & SKBTX_ANY_TSTAMP;
		skb_shinfo(skb)->tskey = next->tskey;
		TCP_SKB_CB(skb)->txstamp_ack |= TCP_SKB_CB(next_skb)->txstamp_ack;
	}
}

void tcp_send_delayed_ack(struct sock *sk)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	const struct tcp_sock *tp = tcp_sk(sk);
	int ato = (int)icsk->icsk_ack.ato;

	if (ato > (int)TCP_DELACK_MIN) {
		int max_ato = HZ / 2;
		if (icsk->icsk_ack.pingpong >= READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_pingpong_thresh) ||
		    (icsk->icsk_ack.pending & ICSK_ACK_PUSHED))
			max_ato = (int)TCP_DELACK_MAX;
		/* Never longer than about one round trip. */
		if (tp->srtt_us) {
			int rtt = max((int)usecs_to_jiffies(tp->srtt_us >> 3), (int)TCP_DELACK_MIN);
			if (rtt < max_ato)
				max_ato = rtt;
		}
		ato = min(ato, max_ato);
	}
	ato = min(ato, (int)tcp_delack_max(sk));

	unsigned long timeout = jiffies + (unsigned long)ato;
	if (icsk->icsk_ack.pending & ICSK_ACK_TIMER) {
		/* Due very soon anyway: send it now. */
		if (time_before_eq(icsk->icsk_ack.timeout, jiffies + (unsigned long)(ato >> 2))) {
			tcp_send_ack(sk);
			return;
		}
		if (!time_before(timeout, icsk->icsk_ack.timeout))
			timeout = icsk->icsk_ack.timeout;
	}
	icsk->icsk_ack.pending |= ICSK_ACK_SCHED | ICSK_ACK_TIMER;
	icsk->icsk_ack.timeout = timeout;
	sk_reset_timer(sk, &icsk->icsk_delack_timer, timeout);
}

void tcp_rearm_rto(struct sock *sk)
{
	const struct inet_connection_sock *icsk = inet_csk(sk);
	struct tcp_sock *tp = tcp_sk(sk);

	/* The timer serves the SYN-ACK of a passive fast open. */
	if (rcu_access_pointer(tp->fastopen_rsk))
		return;
	if (!tp->packets_out) {
		inet_csk_clear_xmit_timer(sk, ICSK_TIME_RETRANS);
		return;
	}
	unsigned long rto = icsk->icsk_rto;
	if (icsk->icsk_pending == ICSK_TIME_REO_TIMEOUT || icsk->icsk_pending == ICSK_TIME_LOSS_PROBE) {
		/* What is left of the head's own time-out. */
		struct sk_buff *head = tcp_rtx_queue_head(sk);
		if (head) {
			const s64 delta_us = (s64)(head->skb_mstamp_ns / NSEC_PER_USEC) +
					     (s64)jiffies_to_usecs(icsk->icsk_rto) - (s64)tp->tcp_mstamp;
			rto = usecs_to_jiffies((unsigned int)max(delta_us, (s64)1));
		}
	}
	if (tp->tcp_wstamp_ns > tp->tcp_clock_cache)
		rto += nsecs_to_jiffies(tp->tcp_wstamp_ns - tp->tcp_clock_cache);
	inet_csk_reset_xmit_timer(sk, ICSK_TIME_RETRANS, rto, TCP_RTO_MAX);
}

/* The deferred-work bits the owner takes over, and the one ACK bit. */
#define TCP_DEFERRED_ALL                                                                                \
	((1UL << TCP_TSQ_DEFERRED) | (1UL << TCP_WRITE_TIMER_DEFERRED) | (1UL << TCP_DELACK_TIMER_DEFERRED) | \
	 (1UL << TCP_MTU_REDUCED_DEFERRED) | (1UL << TCP_ACK_DEFERRED))

void tcp_release_cb(struct sock *sk)
{
	unsigned long flags = smp_load_acquire(&sk->sk_tsq_flags);
	unsigned long nflags;

	do {
		if (!(flags & TCP_DEFERRED_ALL))
			return;
		nflags = flags & ~TCP_DEFERRED_ALL;
	} while (!try_cmpxchg(&sk->sk_tsq_flags, &flags, nflags));

	/* Each of the first four held a socket reference while deferred. */
	if (flags & (1UL << TCP_TSQ_DEFERRED)) {
		if ((1 << sk->sk_state) & (TCPF_STATE(TCP_ESTABLISHED) | TCPF_STATE(TCP_FIN_WAIT1) |
					   TCPF_STATE(TCP_CLOSE_WAIT) | TCPF_STATE(TCP_LAST_ACK) |
					   TCPF_STATE(TCP_CLOSING)))
			tcp_write_xmit(sk, tcp_current_mss(sk), tcp_sk(sk)->nonagle, 0, GFP_ATOMIC);
		__sock_put(sk);
	}
	if (flags & (1UL << TCP_WRITE_TIMER_DEFERRED)) {
		tcp_write_timer_handler(sk);
		__sock_put(sk);
	}
	if (flags & (1UL << TCP_DELACK_TIMER_DEFERRED)) {
		tcp_delack_timer_handler(sk);
		__sock_put(sk);
	}
	if (flags & (1UL << TCP_MTU_REDUCED_DEFERRED)) {
		const struct inet_connection_sock_af_ops *af = inet_csk(sk)->icsk_af_ops;
		if (af && af->mtu_reduced)
			af->mtu_reduced(sk);
		__sock_put(sk);
	}
	if ((flags & (1UL << TCP_ACK_DEFERRED)) && (inet_csk(sk)->icsk_ack.pending & ICSK_ACK_SCHED))
		tcp_send_ack(sk);
}

} // extern "C"

/* Until TCP's control-segment senders: the SYN-ACK of crossed SYNs is the
 * queued SYN sent again with ACK set; a SYN still owned by a clone in the
 * device queue is not copied first. */
extern "C" __weak int tcp_send_synack(struct sock *sk)
{
	struct sk_buff *skb = tcp_rtx_queue_head(sk);

	if (!skb || !(TCP_SKB_CB(skb)->tcp_flags & TCPHDR_SYN))
		return -EFAULT;
	TCP_SKB_CB(skb)->tcp_flags |= TCPHDR_ACK;
	return __tcp_transmit_skb(sk, skb, 1, GFP_ATOMIC, tcp_sk(sk)->rcv_nxt);
}

/* Until TCP's retransmission queue: the buffers marked lost are resent
 * from the head, one at a time while the window has room; no new data
 * goes out in their place and no pacing or small-queue limit applies. */
extern "C" __weak void tcp_xmit_retransmit_queue(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);

	if (!tp->packets_out)
		return;
	for (struct sk_buff *skb = tcp_rtx_queue_head(sk); skb; skb = skb_rb_next(skb)) {
		const u8 sacked = TCP_SKB_CB(skb)->sacked;

		if (tcp_packets_in_flight(tp) >= tcp_snd_cwnd(tp))
			break;
		if (!(sacked & TCPCB_LOST) || (sacked & (TCPCB_SACKED_ACKED | TCPCB_SACKED_RETRANS)))
			continue;
		if (tcp_retransmit_skb(sk, skb, 1))
			break;
		if (skb == tcp_rtx_queue_head(sk))
			inet_csk_reset_xmit_timer(sk, ICSK_TIME_RETRANS, inet_csk(sk)->icsk_rto, TCP_RTO_MAX);
	}
}
