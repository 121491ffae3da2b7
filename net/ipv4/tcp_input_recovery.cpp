// Loss recovery: entering window reduction (CWR, Recovery) and the loss
// state after a timeout, proportional rate reduction, the reordering
// estimate, duplicate-ACK counting for peers without SACK, and the
// retransmission accounting reset.
#include <korvu/jiffies.h>
#include <korvu/timer.h>
#include <korvu/net_namespace.h>
#include <korvu/skbuff.h>
#include <korvu/snmp.h>
#include <korvu/tcp.h>

namespace {

constexpr bool seq_before(u32 a, u32 b) { return (s32)(a - b) < 0; }
constexpr bool seq_after(u32 a, u32 b) { return seq_before(b, a); }

bool tcp_in_cwnd_reduction(const struct sock *sk)
{
	return ((1 << inet_csk(sk)->icsk_ca_state) & ((1 << TCP_CA_CWR) | (1 << TCP_CA_Recovery))) != 0;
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

bool tcp_is_rack(const struct sock *sk)
{
	return READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_recovery) & 1;
}

bool tcp_time_to_recover(const struct sock *sk)
{
	const struct tcp_sock *tp = tcp_sk(sk);

	if (tp->lost_out)
		return true;
	return !tcp_is_rack(sk) && tp->sacked_out + 1 > tp->reordering;
}

bool tcp_force_fast_retransmit(const struct sock *sk)
{
	const struct tcp_sock *tp = tcp_sk(sk);

	return seq_after(tcp_highest_sack_seq(tp), tp->snd_una + tp->reordering * tp->mss_cache);
}

/* Ends CWR or Recovery at the window the reduction aimed for. */
void tcp_end_cwnd_reduction(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);

	if (inet_csk(sk)->icsk_ca_ops->cong_control)
		return;
	if (tp->snd_ssthresh < TCP_INFINITE_SSTHRESH &&
	    (inet_csk(sk)->icsk_ca_state == TCP_CA_CWR || tp->undo_marker)) {
		tcp_snd_cwnd_set(tp, tp->snd_ssthresh);
		tp->snd_cwnd_stamp = (u32)jiffies;
	}
	tcp_send_ca_event(sk, CA_EVENT_COMPLETE_CWR);
}

/* Every retransmission was proven spurious by D-SACKs. */
bool tcp_try_undo_dsack(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);

	if (!tp->undo_marker || tp->undo_retrans)
		return false;
	tp->rack.reo_wnd_persist = min(16, tp->rack.reo_wnd_persist + 1) & 0x1f;
	tcp_undo_cwnd_reduction(sk, false);
	NET_INC_STATS(sock_net(sk), KORVU_MIB_TCPDSACKUNDO);
	return true;
}

/* A partial ACK in recovery: was the "lost" segment merely delayed? */
bool tcp_try_undo_partial(struct sock *sk, u32 prior_snd_una, bool *do_lost)
{
	struct tcp_sock *tp = tcp_sk(sk);
	bool delayed = false;

	if (tp->undo_marker) {
		if (tp->retrans_stamp)
			delayed = tp->rx_opt.saw_tstamp && tp->rx_opt.rcv_tsecr &&
				  seq_before(tp->rx_opt.rcv_tsecr, tp->retrans_stamp);
		else
			delayed = !(!tp->rx_opt.sack_ok && !seq_before(tp->snd_una, tp->high_seq)) &&
				  sk->sk_state != TCP_SYN_SENT;
	}
	if (delayed) {
		tcp_check_sack_reordering(sk, prior_snd_una, 1);
		if (tp->retrans_out)
			return true;
		tcp_retrans_stamp_cleanup(sk);
		tcp_undo_cwnd_reduction(sk, true);
		NET_INC_STATS(sock_net(sk), KORVU_MIB_TCPPARTIALUNDO);
		tcp_try_keep_open(sk);
		return false;
	}
	*do_lost = tcp_force_fast_retransmit(sk);
	return false;
}

/* F-RTO: after a timeout, whether the next ACKs show the original
 * segments arrived (spurious timeout) or new data may go first. */
void tcp_process_loss(struct sock *sk, int flag, int num_dupack, int *rexmit)
{
	struct tcp_sock *tp = tcp_sk(sk);
	bool recovered = !seq_before(tp->snd_una, tp->high_seq);

	if ((flag & ACKF_SND_UNA_ADVANCED || rcu_access_pointer(tp->fastopen_rsk)) && tcp_try_undo_loss(sk, false))
		return;
	if (tp->frto) {
		if ((flag & ACKF_ORIG_SACK_ACKED) && tcp_try_undo_loss(sk, true))
			return;
		if (seq_after(tp->snd_nxt, tp->high_seq)) {
			if ((flag & ACKF_DATA_SACKED) || num_dupack)
				tp->frto = 0;
		} else if ((flag & ACKF_SND_UNA_ADVANCED) && !recovered) {
			tp->high_seq = tp->snd_nxt;
			if (tp->write_seq != tp->snd_nxt && seq_after(tp->snd_una + tp->snd_wnd, tp->snd_nxt)) {
				*rexmit = REXMIT_NEW;
				return;
			}
			tp->frto = 0;
		}
	}
	if (recovered) {
		tcp_try_undo_recovery(sk);
		return;
	}
	if (!tp->rx_opt.sack_ok) {
		if (seq_after(tp->snd_nxt, tp->high_seq) && num_dupack)
			tcp_add_reno_sack(sk, num_dupack, flag & ACKF_ECE);
		else if (flag & ACKF_SND_UNA_ADVANCED)
			tp->sacked_out = 0;
	}
	*rexmit = REXMIT_LOST;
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
	/* RACK leaves buffers sent too recently to have timed out. */
	const bool rack = !is_reneg && tcp_is_rack(sk);
	for (struct sk_buff *skb = head; skb; skb = skb_rb_next(skb)) {
		if (rack && skb != head && tcp_rack_skb_timeout(tp, skb, 0) > 0)
			continue;
		tcp_mark_skb_lost(sk, skb);
	}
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

void tcp_identify_packet_loss(struct sock *sk, int *ack_flag)
{
	struct tcp_sock *tp = tcp_sk(sk);

	if (RB_EMPTY_ROOT(&sk->tcp_rtx_queue))
		return;
	if (!tp->rx_opt.sack_ok) {
		tcp_newreno_mark_lost(sk, *ack_flag & ACKF_SND_UNA_ADVANCED);
	} else if (tcp_is_rack(sk)) {
		u32 prior_retrans = tp->retrans_out;
		if (tcp_rack_mark_lost(sk))
			*ack_flag &= ~ACKF_SET_XMIT_TIMER;
		if (prior_retrans > tp->retrans_out)
			*ack_flag |= ACKF_LOST_RETRANS;
	}
}

void tcp_fastretrans_alert(struct sock *sk, const u32 prior_snd_una, int num_dupack, int *ack_flag, int *rexmit)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	struct tcp_sock *tp = tcp_sk(sk);
	const bool ece_ack = *ack_flag & ACKF_ECE;
	bool do_lost = num_dupack || ((*ack_flag & ACKF_DATA_SACKED) && tcp_force_fast_retransmit(sk));
	int fast_rexmit = 0;

	if (!tp->packets_out && tp->sacked_out)
		tp->sacked_out = 0;
	if (ece_ack)
		tp->prior_ssthresh = 0;

	/* The receiver dropped what it SACKed: give it half an RTT to
	 * recover before the timeout retransmits. */
	if ((*ack_flag & (ACKF_SACK_RENEGING | ACKF_SND_UNA_ADVANCED)) == (ACKF_SACK_RENEGING | ACKF_SND_UNA_ADVANCED)) {
		unsigned long delay = max(usecs_to_jiffies(tp->srtt_us >> 4), msecs_to_jiffies(10));
		if (delay > TCP_RTO_MAX) {
			pr_debug("TCP: reset_xmit_timer: sk=%p %d when=0x%lx, caller=%p\n", sk, 1, delay,
				 __builtin_return_address(0));
			delay = TCP_RTO_MAX;
		}
		icsk->icsk_pending = 1;
		icsk->icsk_timeout = jiffies + delay;
		mod_timer(&icsk->icsk_retransmit_timer, icsk->icsk_timeout);
		*ack_flag &= ~ACKF_SET_XMIT_TIMER;
		return;
	}

	WARN_ON_ONCE(tp->sacked_out + tp->lost_out > tp->packets_out);

	if (icsk->icsk_ca_state == TCP_CA_Open) {
		WARN_ON_ONCE(tp->retrans_out != 0 && !tp->syn_data);
		tp->retrans_stamp = 0;
	} else if (!seq_before(tp->snd_una, tp->high_seq)) {
		switch (icsk->icsk_ca_state) {
		case TCP_CA_CWR:
			/* CWR ends only once something sent after it began is
			 * acknowledged. */
			if (tp->snd_una != tp->high_seq) {
				tcp_end_cwnd_reduction(sk);
				tcp_set_ca_state(sk, TCP_CA_Open);
			}
			break;
		case TCP_CA_Recovery:
			if (!tp->rx_opt.sack_ok)
				tp->sacked_out = 0;
			if (tcp_try_undo_recovery(sk))
				return;
			tcp_end_cwnd_reduction(sk);
			break;
		}
	}

	switch (icsk->icsk_ca_state) {
	case TCP_CA_Recovery:
		if (!(*ack_flag & ACKF_SND_UNA_ADVANCED)) {
			if (!tp->rx_opt.sack_ok)
				tcp_add_reno_sack(sk, num_dupack, ece_ack);
		} else if (tcp_try_undo_partial(sk, prior_snd_una, &do_lost)) {
			return;
		}
		if (tcp_try_undo_dsack(sk))
			tcp_try_to_open(sk, *ack_flag);
		tcp_identify_packet_loss(sk, ack_flag);
		if (icsk->icsk_ca_state != TCP_CA_Recovery) {
			if (!tcp_time_to_recover(sk))
				return;
			tcp_enter_recovery(sk, ece_ack);
		}
		break;
	case TCP_CA_Loss:
		tcp_process_loss(sk, *ack_flag, num_dupack, rexmit);
		if (icsk->icsk_ca_state != TCP_CA_Loss && tp->rto_stamp) {
			tp->total_rto_time += (u32)(tp->tcp_mstamp / 1000) - tp->rto_stamp;
			tp->rto_stamp = 0;
		}
		tcp_identify_packet_loss(sk, ack_flag);
		if (!(icsk->icsk_ca_state == TCP_CA_Open || (*ack_flag & ACKF_LOST_RETRANS)))
			return;
		[[fallthrough]];
	default:
		if (!tp->rx_opt.sack_ok) {
			if (*ack_flag & ACKF_SND_UNA_ADVANCED)
				tp->sacked_out = 0;
			tcp_add_reno_sack(sk, num_dupack, ece_ack);
		}
		if (icsk->icsk_ca_state <= TCP_CA_Disorder)
			tcp_try_undo_dsack(sk);
		tcp_identify_packet_loss(sk, ack_flag);
		if (!tcp_time_to_recover(sk)) {
			tcp_try_to_open(sk, *ack_flag);
			return;
		}
		/* A lost path-MTU probe: the path is smaller, not congested. */
		if (icsk->icsk_ca_state < TCP_CA_CWR && icsk->icsk_mtup.probe_size &&
		    tp->snd_una == tp->mtu_probe.probe_seq_start) {
			icsk->icsk_mtup.search_high = (int)icsk->icsk_mtup.probe_size - 1;
			icsk->icsk_mtup.probe_size = 0;
			NET_INC_STATS(sock_net(sk), KORVU_MIB_TCPMTUPFAIL);
			tcp_snd_cwnd_set(tp, tcp_snd_cwnd(tp) + 1);
			tcp_simple_retransmit(sk);
			return;
		}
		tcp_enter_recovery(sk, ece_ack);
		fast_rexmit = 1;
	}

	if (!tcp_is_rack(sk) && do_lost) {
		if (tp->rx_opt.sack_ok) {
			int n = (int)tp->sacked_out - (int)tp->reordering;
			if (n >= 0)
				tcp_mark_head_lost(sk, n, 0);
			else if (fast_rexmit)
				tcp_mark_head_lost(sk, 1, 1);
		}
	}
	*rexmit = REXMIT_LOST;
}

} // extern "C"
