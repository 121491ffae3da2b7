/* Delivery-rate samples: every sent buffer is stamped with the
 * connection's delivery state; when it is acknowledged or selectively
 * acknowledged, the stamp of the most recently sent delivered buffer
 * starts the sample's interval. The interval is the longer of the send
 * and the acknowledgement phases, so compressed ACKs do not inflate the
 * rate, and samples taken while the application had nothing to send are
 * marked. The caller owns the socket. */
#include <korvu/net_namespace.h>
#include <korvu/printk.h>
#include <korvu/skbuff.h>
#include <korvu/sock.h>
#include <korvu/tcp.h>

namespace {

constexpr u32 DELIVERED_CE_MASK = (1U << 20) - 1;

u64 skb_timestamp_us(const struct sk_buff *skb) { return skb->skb_mstamp_ns / NSEC_PER_USEC; }

long stamp_us_delta(u64 t1, u64 t0) { return (long)max((s64)(t1 - t0), (s64)0); }

/* Whether skb left after the buffer that started the sample. */
bool skb_sent_after(u64 t1, u64 t2, u32 seq1, u32 seq2) { return t1 > t2 || (t1 == t2 && after(seq1, seq2)); }

} // namespace

extern "C" {

void tcp_rate_skb_sent(struct sock *sk, struct sk_buff *skb)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct tcp_skb_cb *cb = TCP_SKB_CB(skb);

	/* A new flight starts its delivery clock at its first send, so the
	 * idle time before it is not counted. */
	if (!tp->packets_out) {
		const u64 tstamp = skb_timestamp_us(skb);
		tp->first_tx_mstamp = tstamp;
		tp->delivered_mstamp = tstamp;
	}
	cb->tx.first_tx_mstamp = tp->first_tx_mstamp;
	cb->tx.delivered_mstamp = tp->delivered_mstamp;
	cb->tx.delivered = tp->delivered;
	cb->tx.delivered_ce = tp->delivered_ce & DELIVERED_CE_MASK;
	cb->tx.is_app_limited = tp->app_limited ? 1 : 0;
}

void tcp_rate_skb_delivered(struct sock *sk, struct sk_buff *skb, struct rate_sample *rs)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct tcp_skb_cb *scb = TCP_SKB_CB(skb);

	if (!scb->tx.delivered_mstamp)
		return;

	const u64 tx_tstamp = skb_timestamp_us(skb);
	if (!rs->prior_delivered ||
	    skb_sent_after(tx_tstamp, tp->first_tx_mstamp, scb->end_seq, rs->last_end_seq)) {
		rs->prior_delivered_ce = scb->tx.delivered_ce;
		rs->prior_delivered = scb->tx.delivered;
		rs->prior_mstamp = scb->tx.delivered_mstamp;
		rs->is_app_limited = scb->tx.is_app_limited;
		rs->is_retrans = scb->sacked & TCPCB_RETRANS;
		rs->last_end_seq = scb->end_seq;

		/* The send phase: from the first send of this buffer's
		 * flight to its own send. */
		tp->first_tx_mstamp = tx_tstamp;
		rs->interval_us = stamp_us_delta(tp->first_tx_mstamp, scb->tx.first_tx_mstamp);
	}
	/* Counted once: its later cumulative ACK must not count again. */
	if (scb->sacked & TCPCB_SACKED_ACKED)
		scb->tx.delivered_mstamp = 0;
}

void tcp_rate_gen(struct sock *sk, u32 delivered, u32 lost, bool is_sack_reneg, struct rate_sample *rs)
{
	struct tcp_sock *tp = tcp_sk(sk);

	if (tp->app_limited && after(tp->delivered, tp->app_limited))
		tp->app_limited = 0;

	if (delivered)
		tp->delivered_mstamp = tp->tcp_mstamp;
	rs->acked_sacked = delivered;
	rs->losses = (int)lost;

	if (!rs->prior_mstamp || is_sack_reneg) {
		rs->delivered = -1;
		rs->interval_us = -1;
		return;
	}
	rs->delivered = (s32)(tp->delivered - rs->prior_delivered);
	rs->delivered_ce = (s32)((tp->delivered_ce - rs->prior_delivered_ce) & DELIVERED_CE_MASK);

	const u32 snd_us = (u32)rs->interval_us;
	const u32 ack_us = (u32)stamp_us_delta(tp->tcp_mstamp, rs->prior_mstamp);
	rs->interval_us = (long)max(snd_us, ack_us);
	rs->snd_interval_us = snd_us;
	rs->rcv_interval_us = ack_us;

	/* Shorter than a round trip is impossible for a real delivery. */
	if (unlikely(rs->interval_us < (long)tcp_min_rtt(tp))) {
		if (!rs->is_retrans)
			pr_debug("tcp rate: %ld %d %u %u %u\n", rs->interval_us, rs->delivered,
				 inet_csk(sk)->icsk_ca_state, tp->rx_opt.sack_ok, tcp_min_rtt(tp));
		rs->interval_us = -1;
		return;
	}

	/* An application-limited sample replaces the recorded one only when
	 * its rate is higher. */
	if (!rs->is_app_limited ||
	    ((u64)rs->delivered * tp->rate_interval_us >= (u64)tp->rate_delivered * (u64)rs->interval_us)) {
		tp->rate_delivered = (u32)rs->delivered;
		tp->rate_interval_us = (u32)rs->interval_us;
		tp->rate_app_limited = rs->is_app_limited;
	}
}

void tcp_rate_check_app_limited(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);

	if (tp->write_seq - tp->snd_nxt < tp->mss_cache &&
	    sk_wmem_alloc_get(sk) < (int)SKB_TRUESIZE(1) &&
	    tcp_packets_in_flight(tp) < tcp_snd_cwnd(tp) &&
	    tp->lost_out <= tp->retrans_out) {
		const u32 mark = tp->delivered + tcp_packets_in_flight(tp);
		tp->app_limited = mark ? mark : 1;
	}
}

} // extern "C"
