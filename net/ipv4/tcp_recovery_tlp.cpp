/* Tail loss probes: about two round trips after the last transmission,
 * one segment (new data, or the last one sent) goes out again so that
 * SACK or RACK can repair a lost tail without waiting for the
 * retransmission time-out; the ACK that answers it tells whether a loss
 * was repaired, and the window is then reduced. The caller owns the
 * socket. */
#include <korvu/jiffies.h>
#include <korvu/net_namespace.h>
#include <korvu/printk.h>
#include <korvu/skbuff.h>
#include <korvu/snmp.h>
#include <korvu/sock.h>
#include <korvu/tcp.h>

namespace {

/* Without an RTT estimate the probe waits a second. */
constexpr unsigned long TCP_TIMEOUT_INIT_TLP = HZ;
/* The slack added for a delayed ACK when several segments are out. */
constexpr u32 TCP_TLP_SLACK_US = 2000;

/* Ends the reduction a repaired tail loss started: the window falls to
 * the new threshold at once. */
void end_cwnd_reduction(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);
	const struct inet_connection_sock *icsk = inet_csk(sk);

	if (icsk->icsk_ca_ops->cong_control)
		return;
	if (tp->snd_ssthresh < TCP_INFINITE_SSTHRESH && (icsk->icsk_ca_state == TCP_CA_CWR || tp->undo_marker)) {
		tcp_snd_cwnd_set(tp, tp->snd_ssthresh);
		tp->snd_cwnd_stamp = (u32)jiffies;
	}
	if (icsk->icsk_ca_ops->cwnd_event)
		icsk->icsk_ca_ops->cwnd_event(sk, CA_EVENT_COMPLETE_CWR);
}

} // namespace

extern "C" {

bool tcp_schedule_loss_probe(struct sock *sk, bool advancing_rto)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	struct tcp_sock *tp = tcp_sk(sk);
	u32 timeout;

	/* The timer serves the SYN-ACK of a passive fast open. */
	if (rcu_access_pointer(tp->fastopen_rsk))
		return false;

	const u8 early_retrans = READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_early_retrans);
	if ((early_retrans != 3 && early_retrans != 4) || !tp->packets_out || !tp->rx_opt.sack_ok ||
	    (icsk->icsk_ca_state != TCP_CA_Open && icsk->icsk_ca_state != TCP_CA_CWR))
		return false;

	/* Two round trips; one segment alone waits for a delayed ACK as
	 * well. */
	if (tp->srtt_us) {
		u32 us = tp->srtt_us >> 2;
		if (tp->packets_out == 1)
			us += tcp_rto_min_us(sk);
		else
			us += TCP_TLP_SLACK_US;
		timeout = (u32)usecs_to_jiffies(us);
	} else {
		timeout = TCP_TIMEOUT_INIT_TLP;
	}

	/* Never later than the retransmission time-out would fire. */
	u32 rto_time_stamp_delta = icsk->icsk_rto;
	if (!advancing_rto) {
		const s64 delta_us = tcp_rto_delta_us(sk);
		if (delta_us > 0)
			rto_time_stamp_delta = (u32)usecs_to_jiffies((unsigned int)delta_us);
	}
	timeout = min(timeout, rto_time_stamp_delta);
	tcp_reset_xmit_timer(sk, ICSK_TIME_LOSS_PROBE, timeout, TCP_RTO_MAX);
	return true;
}

void tcp_send_loss_probe(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct sk_buff *skb;
	const int mss = (int)tcp_current_mss(sk);

	/* One probe at a time. */
	if (tp->tlp_high_seq)
		goto rearm_timer;

	tp->tlp_retrans = 0;
	skb = tcp_send_head(sk);
	if (skb && !after(TCP_SKB_CB(skb)->seq + (u32)min((int)skb->len, mss), tcp_wnd_end_seq(tp))) {
		const u32 pcount = tp->packets_out;
		tcp_write_xmit(sk, (unsigned int)mss, TCP_NAGLE_OFF, 2, GFP_ATOMIC);
		if (tp->packets_out > pcount)
			goto probe_sent;
		goto rearm_timer;
	}
	skb = tcp_rtx_queue_tail(sk);
	if (unlikely(!skb)) {
		WARN_ONCE(tp->packets_out, "invalid inflight: %u state %u cwnd %u mss %d\n", tp->packets_out,
			  sk->sk_state, tcp_snd_cwnd(tp), mss);
		inet_csk(sk)->icsk_pending = 0;
		return;
	}

	if (skb_still_in_host_queue(sk, skb))
		goto rearm_timer;

	{
		const int pcount = tcp_skb_pcount(skb);
		if (WARN_ON(!pcount))
			goto rearm_timer;
		/* Only the last segment of the last buffer is probed. */
		if (pcount > 1 && (int)skb->len > (pcount - 1) * mss) {
			if (unlikely(tcp_fragment(sk, TCP_FRAG_IN_RTX_QUEUE, skb, (u32)((pcount - 1) * mss),
						  (unsigned int)mss, GFP_ATOMIC)))
				goto rearm_timer;
			skb = skb_rb_next(skb);
		}
	}
	if (WARN_ON(!skb || !tcp_skb_pcount(skb)))
		goto rearm_timer;
	if (__tcp_retransmit_skb(sk, skb, 1))
		goto rearm_timer;
	tp->tlp_retrans = 1;

probe_sent:
	/* Recorded so the ACK that answers it can be judged. */
	tp->tlp_high_seq = tp->snd_nxt;
	NET_INC_STATS(sock_net(sk), KORVU_MIB_TCPLOSSPROBES);
	/* The retransmission timer restarts from now. */
	inet_csk(sk)->icsk_pending = 0;
rearm_timer:
	tcp_rearm_rto(sk);
}

void tcp_process_tlp_ack(struct sock *sk, u32 ack, int flag)
{
	struct tcp_sock *tp = tcp_sk(sk);

	if (before(ack, tp->tlp_high_seq))
		return;

	if (!tp->tlp_retrans) {
		/* New data: nothing to judge. */
		tp->tlp_high_seq = 0;
	} else if (flag & ACKF_DSACK_TLP) {
		/* Both the original and the probe arrived: no loss. */
		tp->tlp_high_seq = 0;
	} else if (after(ack, tp->tlp_high_seq)) {
		/* The probe repaired a loss: reduce the window once. */
		tcp_enter_cwr(sk);
		end_cwnd_reduction(sk);
		tcp_try_keep_open(sk);
		NET_INC_STATS(sock_net(sk), KORVU_MIB_TCPLOSSPROBERECOVERY);
	} else if (!(flag & (ACKF_SND_UNA_ADVANCED | ACKF_NOT_DUP | ACKF_DATA_SACKED))) {
		/* A pure duplicate ACK: both copies arrived. */
		tp->tlp_high_seq = 0;
	}
}

} // extern "C"
