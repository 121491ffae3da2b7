// Loss recovery: entering window reduction (CWR, Recovery) and the loss
// state after a timeout, proportional rate reduction, the reordering
// estimate, duplicate-ACK counting for peers without SACK, and the
// retransmission accounting reset.
#include <korvu/jiffies.h>
#include <korvu/net_namespace.h>
#include <korvu/skbuff.h>
#include <korvu/snmp.h>
#include <korvu/tcp.h>

namespace {

constexpr bool seq_before(u32 a, u32 b) { return (s32)(a - b) < 0; }

u32 tcp_packets_in_flight(const struct tcp_sock *tp)
{
	return tp->packets_out - (tp->sacked_out + tp->lost_out) + tp->retrans_out;
}

u32 tcp_highest_sack_seq(const struct tcp_sock *tp)
{
	if (!tp->sacked_out)
		return tp->snd_una;
	if (!tp->highest_sack)
		return tp->snd_nxt;
	return TCP_SKB_CB(tp->highest_sack)->seq;
}

bool tcp_in_cwnd_reduction(const struct sock *sk)
{
	return ((1 << inet_csk(sk)->icsk_ca_state) & ((1 << TCP_CA_CWR) | (1 << TCP_CA_Recovery))) != 0;
}

void tcp_set_ca_state(struct sock *sk, const u8 ca_state)
{
	struct inet_connection_sock *icsk = inet_csk(sk);

	if (icsk->icsk_ca_ops && icsk->icsk_ca_ops->set_state)
		icsk->icsk_ca_ops->set_state(sk, ca_state);
	icsk->icsk_ca_state = ca_state & 0x1f;
}

void tcp_send_ca_event(struct sock *sk, const enum tcp_ca_event event)
{
	const struct inet_connection_sock *icsk = inet_csk(sk);

	if (icsk->icsk_ca_ops && icsk->icsk_ca_ops->cwnd_event)
		icsk->icsk_ca_ops->cwnd_event(sk, event);
}

/* What CWR and Recovery start from: the recovery point, the window to
 * reduce from and the module's new threshold. */
void tcp_init_cwnd_reduction(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);

	tp->high_seq = tp->snd_nxt;
	tp->tlp_high_seq = 0;
	tp->snd_cwnd_cnt = 0;
	tp->prior_cwnd = tcp_snd_cwnd(tp);
	tp->prr_delivered = 0;
	tp->prr_out = 0;
	tp->snd_ssthresh = inet_csk(sk)->icsk_ca_ops->ssthresh(sk);
	if (tp->ecn_flags & 1)
		tp->ecn_flags |= 2;
}

/* A reduction may be undone later if every retransmission proves
 * spurious; -1 stands for none outstanding. */
void tcp_init_undo(struct tcp_sock *tp)
{
	tp->undo_marker = tp->snd_una;
	tp->undo_retrans = (int)tp->retrans_out;
	if (tp->tlp_high_seq && tp->tlp_retrans)
		tp->undo_retrans++;
	if (!tp->undo_retrans)
		tp->undo_retrans = -1;
}

void tcp_retrans_stamp_cleanup(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct sk_buff *head = skb_rb_first(&sk->tcp_rtx_queue);

	if (!tp->retrans_out && !(head && (TCP_SKB_CB(head)->sacked & TCPCB_EVER_RETRANS)))
		tp->retrans_stamp = 0;
}

/* Until TCP's loss markers: a buffer marked lost stops counting as a
 * retransmission in flight. */
void tcp_mark_skb_lost(struct sock *sk, struct sk_buff *skb)
{
	struct tcp_sock *tp = tcp_sk(sk);
	u8 sacked = TCP_SKB_CB(skb)->sacked;
	u32 pcount = (u32)tcp_skb_pcount(skb);

	if (sacked & TCPCB_SACKED_ACKED)
		return;
	if (sacked & TCPCB_SACKED_RETRANS) {
		TCP_SKB_CB(skb)->sacked &= (u8)~TCPCB_SACKED_RETRANS;
		tp->retrans_out -= pcount;
	}
	if (!(TCP_SKB_CB(skb)->sacked & TCPCB_LOST)) {
		TCP_SKB_CB(skb)->sacked |= TCPCB_LOST;
		tp->lost_out += pcount;
	}
}

} // namespace

u32 tcp_current_ssthresh(const struct sock *sk)
{
	const struct tcp_sock *tp = tcp_sk(sk);

	if (tcp_in_cwnd_reduction(sk))
		return tp->snd_ssthresh;
	return max(tp->snd_ssthresh, (tp->snd_cwnd >> 1) + (tp->snd_cwnd >> 2));
}

extern "C" {

void tcp_clear_retrans(struct tcp_sock *tp)
{
	tp->retrans_out = 0;
	tp->lost_out = 0;
	tp->undo_marker = 0;
	tp->undo_retrans = -1;
	tp->sacked_out = 0;
	tp->rto_stamp = 0;
	tp->total_rto = 0;
	tp->total_rto_recoveries = 0;
	tp->total_rto_time = 0;
}

void tcp_enter_cwr(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);

	tp->prior_ssthresh = 0;
	if (inet_csk(sk)->icsk_ca_state < TCP_CA_CWR) {
		tp->undo_marker = 0;
		tcp_init_cwnd_reduction(sk);
		tcp_set_ca_state(sk, TCP_CA_CWR);
	}
}

void tcp_enter_recovery(struct sock *sk, bool ece_ack)
{
	struct tcp_sock *tp = tcp_sk(sk);

	tcp_retrans_stamp_cleanup(sk);
	NET_INC_STATS(sock_net(sk), tp->rx_opt.sack_ok ? KORVU_MIB_TCPSACKRECOVERY : KORVU_MIB_TCPRENORECOVERY);
	tp->prior_ssthresh = 0;
	tcp_init_undo(tp);
	if (!tcp_in_cwnd_reduction(sk)) {
		/* An ECN-signalled loss is real congestion: no undo. */
		if (!ece_ack)
			tp->prior_ssthresh = tcp_current_ssthresh(sk);
		tcp_init_cwnd_reduction(sk);
	}
	tcp_set_ca_state(sk, TCP_CA_Recovery);
}

void tcp_enter_loss(struct sock *sk)
{
	const struct inet_connection_sock *icsk = inet_csk(sk);
	struct tcp_sock *tp = tcp_sk(sk);
	struct net *net = sock_net(sk);
	const u8 prior_state = icsk->icsk_ca_state;
	struct sk_buff *head = skb_rb_first(&sk->tcp_rtx_queue);
	bool is_reneg = head && (TCP_SKB_CB(head)->sacked & TCPCB_SACKED_ACKED);

	/* Everything outstanding is taken for lost; a receiver that dropped
	 * what it SACKed loses its SACK marks too. */
	if (is_reneg) {
		NET_INC_STATS(net, KORVU_MIB_TCPSACKRENEGING);
		tp->sacked_out = 0;
		tp->is_sack_reneg = 1;
		for (struct sk_buff *skb = head; skb; skb = skb_rb_next(skb))
			TCP_SKB_CB(skb)->sacked &= (u8)~TCPCB_SACKED_ACKED;
	} else if (!tp->rx_opt.sack_ok) {
		tp->sacked_out = 0;
	}
	/* Until RACK: no buffer's reordering timeout can be told, so every
	 * one is marked, as without RACK. */
	for (struct sk_buff *skb = head; skb; skb = skb_rb_next(skb))
		tcp_mark_skb_lost(sk, skb);
	WARN_ON_ONCE(tp->sacked_out + tp->lost_out > tp->packets_out);
	tp->lost_skb_hint = nullptr;
	tp->retransmit_skb_hint = nullptr;

	/* A timeout during a timeout recovery that already retransmitted
	 * does not reduce again. */
	if (icsk->icsk_ca_state <= TCP_CA_Disorder || !seq_before(tp->snd_una, tp->high_seq) ||
	    (icsk->icsk_ca_state == TCP_CA_Loss && !icsk->icsk_retransmits)) {
		tp->prior_ssthresh = tcp_current_ssthresh(sk);
		tp->prior_cwnd = tcp_snd_cwnd(tp);
		tp->snd_ssthresh = icsk->icsk_ca_ops->ssthresh(sk);
		tcp_send_ca_event(sk, CA_EVENT_LOSS);
		tcp_init_undo(tp);
	}
	tcp_snd_cwnd_set(tp, tcp_packets_in_flight(tp) + 1);
	tp->snd_cwnd_cnt = 0;
	tp->snd_cwnd_stamp = (u32)jiffies;

	u32 reordering = (u32)READ_ONCE(net->ipv4.sysctl_tcp_reordering);
	if (icsk->icsk_ca_state <= TCP_CA_Disorder && tp->sacked_out >= reordering)
		tp->reordering = min(tp->reordering, reordering);

	tcp_set_ca_state(sk, TCP_CA_Loss);
	tp->high_seq = tp->snd_nxt;
	tp->tlp_high_seq = 0;
	if (tp->ecn_flags & 1)
		tp->ecn_flags |= 2;

	/* F-RTO may tell a spurious timeout from new data's fate. */
	tp->frto = READ_ONCE(net->ipv4.sysctl_tcp_frto) && (prior_state < TCP_CA_Recovery || icsk->icsk_retransmits) &&
		   !icsk->icsk_mtup.probe_size;
}

void tcp_cwnd_reduction(struct sock *sk, int newly_acked_sacked, int newly_lost, int flag)
{
	struct tcp_sock *tp = tcp_sk(sk);
	int sndcnt = 0;

	if (newly_acked_sacked <= 0 || WARN_ON_ONCE(!tp->prior_cwnd))
		return;

	int delta = (int)(tp->snd_ssthresh - tcp_packets_in_flight(tp));
	tp->prr_delivered += (u32)newly_acked_sacked;
	if (delta < 0) {
		u64 dividend = (u64)tp->snd_ssthresh * tp->prr_delivered + tp->prior_cwnd - 1;
		sndcnt = (int)(dividend / tp->prior_cwnd) - (int)tp->prr_out;
	} else {
		sndcnt = max((int)(tp->prr_delivered - tp->prr_out), newly_acked_sacked);
		if ((flag & ACKF_SND_UNA_ADVANCED) && !newly_lost)
			sndcnt++;
		sndcnt = min(delta, sndcnt);
	}
	/* The first ACK of a recovery always lets one retransmission out. */
	sndcnt = max(sndcnt, tp->prr_out ? 0 : 1);
	tcp_snd_cwnd_set(tp, tcp_packets_in_flight(tp) + (u32)sndcnt);
}

void tcp_check_sack_reordering(struct sock *sk, const u32 low_seq, const int ts)
{
	struct tcp_sock *tp = tcp_sk(sk);
	const u32 fack = tcp_highest_sack_seq(tp);

	if (!seq_before(low_seq, fack))
		return;
	u32 metric = fack - low_seq;
	if (tp->mss_cache && metric > tp->reordering * tp->mss_cache)
		tp->reordering = min((u32)DIV_ROUND_UP(metric, tp->mss_cache),
				     (u32)READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_max_reordering));
	tp->reord_seen++;
	NET_INC_STATS(sock_net(sk), ts ? KORVU_MIB_TCPTSREORDER : KORVU_MIB_TCPSACKREORDER);
}

void tcp_add_reno_sack(struct sock *sk, int num_dupack, bool ece_ack)
{
	if (!num_dupack)
		return;
	struct tcp_sock *tp = tcp_sk(sk);
	u32 prior = tp->sacked_out;

	tp->sacked_out += (u32)num_dupack;
	u32 holes = min(max(tp->lost_out, 1U), tp->packets_out);
	if (tp->sacked_out + holes > tp->packets_out) {
		tp->sacked_out = tp->packets_out - holes;
		tp->reordering = min(tp->packets_out, (u32)READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_max_reordering));
		tp->reord_seen++;
		NET_INC_STATS(sock_net(sk), KORVU_MIB_TCPRENOREORDER);
	}
	int delivered = (int)(tp->sacked_out - prior);
	if (delivered > 0) {
		tp->delivered += (u32)delivered;
		if (ece_ack)
			tp->delivered_ce += (u32)delivered;
	}
	WARN_ON_ONCE(tp->sacked_out + tp->lost_out > tp->packets_out);
}

} // extern "C"
