/* Loss detection and its undo: RACK marks a sent buffer lost once a
 * buffer sent after it was delivered and a reordering window has passed
 * (the window widens with D-SACKs that show reordering); NewReno marks
 * the head for peers without SACK; the markers keep lost_out, retrans_out
 * and the hints consistent; a window reduction that proved spurious is
 * undone.
 *
 * rack.mstamp/end_seq name the most recently sent buffer known delivered;
 * the scan walks the time-ordered list of sent, unSACKed buffers up to
 * it. Everything here runs with the socket owned. */
#include <korvu/inet_connection_sock.h>
#include <korvu/jiffies.h>
#include <korvu/net_namespace.h>
#include <korvu/skbuff.h>
#include <korvu/snmp.h>
#include <korvu/tcp.h>
#include <korvu/win_minmax.h>

namespace {

constexpr int TCP_RACK_STATIC_REO_WND = 0x2;
constexpr int TCP_RACK_NO_DUPTHRESH = 0x4;
constexpr u8 TCP_RACK_RECOVERY_THRESH = 16;

inline u32 seg_seq(const struct sk_buff *skb) { return TCP_SKB_CB(skb)->seq; }
inline u32 seg_end(const struct sk_buff *skb) { return TCP_SKB_CB(skb)->end_seq; }

/* Whether t1/seq1 was sent after t2/seq2; equal times by sequence. */
bool tcp_rack_sent_after(u64 t1, u64 t2, u32 seq1, u32 seq2)
{
	return t1 > t2 || (t1 == t2 && after(seq1, seq2));
}

u32 tcp_rack_reo_wnd(const struct sock *sk)
{
	const struct tcp_sock *tp = tcp_sk(sk);

	if (!tp->reord_seen) {
		/* No reordering seen: trust the duplicate threshold, and in
		 * recovery do not wait at all. */
		if (inet_csk(sk)->icsk_ca_state >= TCP_CA_Recovery)
			return 0;
		if (tp->sacked_out >= tp->reordering &&
		    !(READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_recovery) & TCP_RACK_NO_DUPTHRESH))
			return 0;
	}
	return min((minmax_get(&tp->rtt_min) >> 2) * tp->rack.reo_wnd_steps, tp->srtt_us >> 3);
}

/* May a reduction be undone: every retransmission D-SACKed, or the
 * echo shows the originals arrived. */
bool tcp_packet_delayed(const struct sock *sk)
{
	const struct tcp_sock *tp = tcp_sk(sk);

	if (tp->retrans_stamp)
		return tp->rx_opt.saw_tstamp && tp->rx_opt.rcv_tsecr &&
		       (s32)(tp->rx_opt.rcv_tsecr - tp->retrans_stamp) < 0;
	/* Nothing resent: only the duplicate count made the window shrink. */
	return sk->sk_state != TCP_SYN_SENT && (tp->rx_opt.sack_ok || before(tp->snd_una, tp->high_seq));
}

bool tcp_may_undo(const struct sock *sk)
{
	const struct tcp_sock *tp = tcp_sk(sk);

	return tp->undo_marker && (!tp->undo_retrans || tcp_packet_delayed(sk));
}

/* Without SACK, the state holds at high_seq until data above it is
 * acknowledged, so a partial ACK is not taken for a new loss. */
bool tcp_hold_at_high_seq(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);

	if (tp->rx_opt.sack_ok || tp->snd_una != tp->high_seq)
		return false;
	struct sk_buff *head = skb_rb_first(&sk->tcp_rtx_queue);
	if (!tp->retrans_out && !(head && (TCP_SKB_CB(head)->sacked & TCPCB_EVER_RETRANS)))
		tp->retrans_stamp = 0;
	return true;
}

} // namespace

extern "C" {

s32 tcp_rack_skb_timeout(struct tcp_sock *tp, struct sk_buff *skb, u32 reo_wnd)
{
	s64 elapsed = (s64)(tp->tcp_mstamp - tcp_skb_timestamp_us(skb));

	return (s32)(tp->rack.rtt_us + reo_wnd - (u32)max_t(s64, 0, elapsed));
}

void tcp_rack_detect_loss(struct sock *sk, u32 *reo_timeout)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct sk_buff *skb, *n;
	const u32 reo_wnd = tcp_rack_reo_wnd(sk);

	*reo_timeout = 0;
	list_for_each_entry_safe(skb, n, &tp->tsorted_sent_queue, tcp_tsorted_anchor)
	{
		struct tcp_skb_cb *scb = TCP_SKB_CB(skb);

		/* Lost and not yet resent: nothing to decide. */
		if ((scb->sacked & TCPCB_LOST) && !(scb->sacked & TCPCB_SACKED_RETRANS))
			continue;
		if (!tcp_rack_sent_after(tp->rack.mstamp, tcp_skb_timestamp_us(skb), tp->rack.end_seq, scb->end_seq))
			break;
		const s32 remaining = tcp_rack_skb_timeout(tp, skb, reo_wnd);
		if (remaining <= 0) {
			tcp_mark_skb_lost(sk, skb);
			list_del_init(&skb->tcp_tsorted_anchor);
		} else {
			*reo_timeout = max(*reo_timeout, (u32)remaining);
		}
	}
}

bool tcp_rack_mark_lost(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);
	u32 timeout;

	if (!tp->rack.advanced)
		return false;
	tp->rack.advanced = 0;
	tcp_rack_detect_loss(sk, &timeout);
	if (timeout) {
		/* Some slack for the timer's own granularity. */
		timeout = (u32)usecs_to_jiffies(timeout + 2000);
		inet_csk_reset_xmit_timer(sk, ICSK_TIME_REO_TIMEOUT, timeout, inet_csk(sk)->icsk_rto);
	}
	return !!timeout;
}

void tcp_rack_advance(struct tcp_sock *tp, u8 sacked, u32 end_seq, u64 xmit_time)
{
	s64 d = (s64)(tp->tcp_mstamp - xmit_time);
	const u32 rtt_us = (u32)max_t(s64, 0, d);

	/* A resent buffer delivered sooner than any round trip: it was
	 * the original that arrived, which tells nothing about the copy. */
	if ((sacked & TCPCB_RETRANS) && rtt_us < minmax_get(&tp->rtt_min))
		return;
	tp->rack.advanced = 1;
	tp->rack.rtt_us = rtt_us;
	if (tcp_rack_sent_after(xmit_time, tp->rack.mstamp, end_seq, tp->rack.end_seq)) {
		tp->rack.mstamp = xmit_time;
		tp->rack.end_seq = end_seq;
	}
}

void tcp_rack_reo_timeout(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);
	const u32 lost = tp->lost;
	const u32 prior_inflight = tcp_packets_in_flight(tp);
	u32 timeout;

	tcp_rack_detect_loss(sk, &timeout);
	if (prior_inflight != tcp_packets_in_flight(tp)) {
		if (inet_csk(sk)->icsk_ca_state != TCP_CA_Recovery) {
			tcp_enter_recovery(sk, false);
			if (!inet_csk(sk)->icsk_ca_ops->cong_control)
				tcp_cwnd_reduction(sk, 1, (int)(tp->lost - lost), 0);
		}
		tcp_xmit_retransmit_queue(sk);
	}
	if (inet_csk(sk)->icsk_pending != ICSK_TIME_RETRANS)
		tcp_rearm_rto(sk);
}

void tcp_rack_update_reo_wnd(struct sock *sk, struct rate_sample *rs)
{
	struct tcp_sock *tp = tcp_sk(sk);

	if ((READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_recovery) & TCP_RACK_STATIC_REO_WND) || !rs->prior_delivered)
		return;
	/* A D-SACK from before the last widening is already answered. */
	if (before(rs->prior_delivered, tp->rack.last_delivered))
		tp->rack.dsack_seen = 0;
	if (tp->rack.dsack_seen) {
		tp->rack.reo_wnd_steps = min(0xFF, tp->rack.reo_wnd_steps + 1);
		tp->rack.dsack_seen = 0;
		tp->rack.last_delivered = tp->delivered;
		tp->rack.reo_wnd_persist = TCP_RACK_RECOVERY_THRESH;
	} else if (!tp->rack.reo_wnd_persist) {
		tp->rack.reo_wnd_steps = 1;
	}
}

void tcp_newreno_mark_lost(struct sock *sk, bool snd_una_advanced)
{
	const u8 state = inet_csk(sk)->icsk_ca_state;
	struct tcp_sock *tp = tcp_sk(sk);

	if ((state < TCP_CA_Recovery && tp->sacked_out >= tp->reordering) ||
	    (state == TCP_CA_Recovery && snd_una_advanced)) {
		struct sk_buff *skb = skb_rb_first(&sk->tcp_rtx_queue);

		if (!skb || (TCP_SKB_CB(skb)->sacked & TCPCB_LOST))
			return;
		const u32 mss = tcp_skb_mss(skb);
		if (tcp_skb_pcount(skb) > 1 && skb->len > mss)
			tcp_fragment(sk, TCP_FRAG_IN_RTX_QUEUE, skb, mss, mss, GFP_ATOMIC);
		tcp_mark_skb_lost(sk, skb);
	}
}

void tcp_mark_skb_lost(struct sock *sk, struct sk_buff *skb)
{
	struct tcp_sock *tp = tcp_sk(sk);
	u8 sacked = TCP_SKB_CB(skb)->sacked;
	const u32 pcount = (u32)tcp_skb_pcount(skb);

	if (sacked & TCPCB_SACKED_ACKED)
		return;
	/* The retransmission hint: the earliest buffer to resend. */
	if ((!tp->retransmit_skb_hint && tp->retrans_out >= tp->lost_out) ||
	    (tp->retransmit_skb_hint && before(seg_seq(skb), seg_seq(tp->retransmit_skb_hint))))
		tp->retransmit_skb_hint = skb;
	if (sacked & TCPCB_LOST) {
		if (sacked & TCPCB_SACKED_RETRANS) {
			/* The retransmission was lost as well. */
			TCP_SKB_CB(skb)->sacked &= (u8)~TCPCB_SACKED_RETRANS;
			tp->retrans_out -= pcount;
			NET_ADD_STATS(sock_net(sk), KORVU_MIB_TCPLOSTRETRANSMIT, pcount);
			tp->lost += pcount;
		}
	} else {
		tp->lost_out += pcount;
		TCP_SKB_CB(skb)->sacked |= TCPCB_LOST;
		tp->lost += pcount;
	}
}

void tcp_mark_head_lost(struct sock *sk, int packets, int mark_head)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct sk_buff *skb;
	int cnt;
	const u32 loss_high = tp->snd_nxt;

	WARN_ON(packets > (int)tp->packets_out);
	skb = tp->lost_skb_hint;
	if (skb) {
		/* The head is marked already. */
		if (mark_head && after(seg_seq(skb), tp->snd_una))
			return;
		cnt = tp->lost_cnt_hint;
	} else {
		skb = skb_rb_first(&sk->tcp_rtx_queue);
		cnt = 0;
	}
	for (; skb; skb = skb_rb_next(skb)) {
		tp->lost_skb_hint = skb;
		tp->lost_cnt_hint = cnt;
		if (after(seg_end(skb), loss_high))
			break;
		if (TCP_SKB_CB(skb)->sacked & TCPCB_SACKED_ACKED)
			cnt += tcp_skb_pcount(skb);
		if (cnt > packets)
			break;
		if (!(TCP_SKB_CB(skb)->sacked & TCPCB_LOST))
			tcp_mark_skb_lost(sk, skb);
		if (mark_head)
			break;
	}
	WARN_ON_ONCE(tp->sacked_out + tp->lost_out > tp->packets_out);
}

void tcp_non_congestion_loss_retransmit(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);

	if (inet_csk(sk)->icsk_ca_state != TCP_CA_Loss) {
		tp->high_seq = tp->snd_nxt;
		tp->snd_ssthresh = tcp_current_ssthresh(sk);
		tp->prior_ssthresh = 0;
		tp->undo_marker = 0;
		tcp_set_ca_state(sk, TCP_CA_Loss);
	}
	tcp_xmit_retransmit_queue(sk);
}

void tcp_simple_retransmit(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);
	int mss;

	/* A fast-open SYN with data not yet answered: all of it. */
	if (tp->syn_data && sk->sk_state == TCP_SYN_SENT)
		mss = -1;
	else
		mss = (int)tcp_current_mss(sk);
	for (struct sk_buff *skb = skb_rb_first(&sk->tcp_rtx_queue); skb; skb = skb_rb_next(skb)) {
		const int seglen = tcp_skb_pcount(skb) == 1 ? (int)skb->len : tcp_skb_mss(skb);
		if (seglen > mss)
			tcp_mark_skb_lost(sk, skb);
	}
	tp->lost_skb_hint = nullptr;
	if (!tp->lost_out)
		return;
	if (!tp->rx_opt.sack_ok) {
		const u32 holes = max(tp->lost_out, 1U);
		if (tp->sacked_out + holes > tp->packets_out)
			tp->sacked_out = tp->packets_out > holes ? tp->packets_out - holes : 0;
	}
	tcp_non_congestion_loss_retransmit(sk);
}

void tcp_undo_cwnd_reduction(struct sock *sk, bool unmark_loss)
{
	struct tcp_sock *tp = tcp_sk(sk);

	if (unmark_loss) {
		for (struct sk_buff *skb = skb_rb_first(&sk->tcp_rtx_queue); skb; skb = skb_rb_next(skb))
			TCP_SKB_CB(skb)->sacked &= (u8)~TCPCB_LOST;
		tp->lost_out = 0;
		tp->lost_skb_hint = nullptr;
		tp->retransmit_skb_hint = nullptr;
	}
	if (tp->prior_ssthresh) {
		const struct inet_connection_sock *icsk = inet_csk(sk);
		const u32 cwnd = icsk->icsk_ca_ops->undo_cwnd(sk);

		WARN_ON_ONCE(!cwnd);
		tcp_snd_cwnd_set(tp, cwnd ?: 1);
		if (tp->prior_ssthresh > tp->snd_ssthresh) {
			tp->snd_ssthresh = tp->prior_ssthresh;
			tp->ecn_flags &= (u8)~TCP_ECN_QUEUE_CWR;
		}
	}
	tp->snd_cwnd_stamp = (u32)jiffies;
	tp->undo_marker = 0;
	tp->rack.advanced = 1;
}

bool tcp_try_undo_recovery(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);

	if (tcp_may_undo(sk)) {
		tcp_undo_cwnd_reduction(sk, false);
		NET_INC_STATS(sock_net(sk), inet_csk(sk)->icsk_ca_state == TCP_CA_Loss ? KORVU_MIB_TCPLOSSUNDO
										      : KORVU_MIB_TCPFULLUNDO);
	} else if (tp->rack.reo_wnd_persist) {
		tp->rack.reo_wnd_persist = (tp->rack.reo_wnd_persist - 1) & 0x1f;
	}
	if (tcp_hold_at_high_seq(sk))
		return true;
	tcp_set_ca_state(sk, TCP_CA_Open);
	tp->is_sack_reneg = 0;
	return false;
}

bool tcp_try_undo_loss(struct sock *sk, bool frto_undo)
{
	struct tcp_sock *tp = tcp_sk(sk);

	if (!frto_undo && !tcp_may_undo(sk))
		return false;
	tcp_undo_cwnd_reduction(sk, true);
	NET_INC_STATS(sock_net(sk), KORVU_MIB_TCPLOSSUNDO);
	if (frto_undo)
		NET_INC_STATS(sock_net(sk), KORVU_MIB_TCPSPURIOUSRTOS);
	inet_csk(sk)->icsk_retransmits = 0;
	if (tcp_hold_at_high_seq(sk))
		return true;
	if (frto_undo || tp->rx_opt.sack_ok) {
		tcp_set_ca_state(sk, TCP_CA_Open);
		tp->is_sack_reneg = 0;
	}
	return true;
}

void tcp_try_keep_open(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct sk_buff *head = skb_rb_first(&sk->tcp_rtx_queue);
	u8 state = TCP_CA_Open;

	if (tp->lost_out + tp->sacked_out || tp->retrans_out ||
	    (head && (TCP_SKB_CB(head)->sacked & TCPCB_EVER_RETRANS)))
		state = TCP_CA_Disorder;
	if (inet_csk(sk)->icsk_ca_state != state) {
		tcp_set_ca_state(sk, state);
		tp->high_seq = tp->snd_nxt;
	}
}

void tcp_try_to_open(struct sock *sk, int flag)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct sk_buff *head = skb_rb_first(&sk->tcp_rtx_queue);

	WARN_ON_ONCE(tp->sacked_out + tp->lost_out > tp->packets_out);
	if (!tp->retrans_out && !(head && (TCP_SKB_CB(head)->sacked & TCPCB_EVER_RETRANS)))
		tp->retrans_stamp = 0;
	if (flag & ACKF_ECE)
		tcp_enter_cwr(sk);
	if (inet_csk(sk)->icsk_ca_state != TCP_CA_CWR)
		tcp_try_keep_open(sk);
}

void tcp_xmit_recovery(struct sock *sk, int rexmit)
{
	struct tcp_sock *tp = tcp_sk(sk);

	if (rexmit == REXMIT_NONE || sk->sk_state == TCP_SYN_SENT)
		return;
	if (unlikely(rexmit == REXMIT_NEW)) {
		__tcp_push_pending_frames(sk, tcp_current_mss(sk), TCP_NAGLE_OFF);
		if (after(tp->snd_nxt, tp->high_seq))
			return;
		tp->frto = 0;
	}
	tcp_xmit_retransmit_queue(sk);
}

} // extern "C"
