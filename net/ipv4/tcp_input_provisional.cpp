/* Until TCP's engine half (SACK tagging, RACK, delivery-rate samples,
 * loss probes, pacing, retransmission of marked segments
 * and head trimming): an acknowledgement is taken by its cumulative part
 * only, nothing is retransmitted from here, and no ACK is sent. */
#include <korvu/errno.h>
#include <korvu/net_namespace.h>
#include <korvu/skbuff.h>
#include <korvu/snmp.h>
#include <korvu/tcp.h>

extern "C" {

int tcp_sacktag_write_queue(struct sock *sk, const struct sk_buff *ack_skb, u32 prior_snd_una,
			    struct tcp_sacktag_state *state)
{
	(void)sk;
	(void)ack_skb;
	(void)prior_snd_una;
	(void)state;
	return 0;
}

void tcp_xmit_recovery(struct sock *sk, int rexmit)
{
	(void)sk;
	(void)rexmit;
}

void tcp_rack_advance(struct tcp_sock *tp, u8 sacked, u32 end_seq, u64 xmit_time)
{
	(void)tp;
	(void)sacked;
	(void)end_seq;
	(void)xmit_time;
}

void tcp_rack_update_reo_wnd(struct sock *sk, struct rate_sample *rs)
{
	(void)sk;
	(void)rs;
}

/* Trims acknowledged bytes off a buffer's head, linear part first, then
 * its page fragments; the memory they held leaves the socket's queue. */
int tcp_trim_head(struct sock *sk, struct sk_buff *skb, u32 len)
{
	struct tcp_skb_cb *cb = TCP_SKB_CB(skb);

	if (len > skb->len)
		return -ENOMEM;
	if (skb_unclone_keeptruesize(skb, GFP_ATOMIC))
		return -ENOMEM;
	const u32 head = min(len, skb_headlen(skb));
	if (head)
		__skb_pull(skb, head);
	if (len > head)
		__pskb_trim_head(skb, (int)(len - head));
	cb->seq += len;
	skb->truesize -= len;
	sk_wmem_queued_add(sk, -(int)len);
	if (!skb_zcopy_pure(skb))
		sk_mem_uncharge(sk, (int)len);
	if (tcp_skb_pcount(skb) > 1)
		tcp_set_skb_tso_segs(skb, (unsigned int)tcp_skb_mss(skb));
	return 0;
}

/* Until TCP's engine half: the undo steps, the state changes and the
 * loss markers in their smallest forms. A reduction is undone only through
 * the module's undo_cwnd and prior_ssthresh; RACK marks nothing, so losses
 * are found by the duplicate-ACK threshold. */
/* A buffer marked lost stops counting as a retransmission in flight. */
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


void tcp_undo_cwnd_reduction(struct sock *sk, bool unmark_loss)
{
	struct tcp_sock *tp = tcp_sk(sk);
	const struct inet_connection_sock *icsk = inet_csk(sk);

	if (unmark_loss) {
		for (struct sk_buff *skb = skb_rb_first(&sk->tcp_rtx_queue); skb; skb = skb_rb_next(skb))
			TCP_SKB_CB(skb)->sacked &= (u8)~TCPCB_LOST;
		tp->lost_out = 0;
		tp->lost_skb_hint = nullptr;
		tp->retransmit_skb_hint = nullptr;
	}
	if (tp->prior_ssthresh) {
		tcp_snd_cwnd_set(tp, icsk->icsk_ca_ops->undo_cwnd(sk));
		if (tp->prior_ssthresh > tp->snd_ssthresh) {
			tp->snd_ssthresh = tp->prior_ssthresh;
			tp->ecn_flags &= (u8)~2;
		}
	}
	tp->rack.advanced = 1;
	tp->undo_marker = 0;
	tp->snd_cwnd_stamp = (u32)jiffies;
}

/* Spurious when every retransmission was answered for an earlier copy;
 * without timestamps or D-SACK nothing proves that here. */
bool tcp_try_undo_recovery(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);

	if (tp->undo_marker && !tp->undo_retrans) {
		tcp_undo_cwnd_reduction(sk, false);
		NET_INC_STATS(sock_net(sk), inet_csk(sk)->icsk_ca_state == TCP_CA_Loss ? KORVU_MIB_TCPLOSSUNDO
										      : KORVU_MIB_TCPFULLUNDO);
	}
	/* Without SACK, hold the state until data above the recovery point
	 * is acknowledged, so a partial ACK is not taken for a new loss. */
	if (tp->snd_una == tp->high_seq && !tp->rx_opt.sack_ok)
		return true;
	tcp_set_ca_state(sk, TCP_CA_Open);
	tp->is_sack_reneg = 0;
	return false;
}

bool tcp_try_undo_loss(struct sock *sk, bool frto_undo)
{
	struct tcp_sock *tp = tcp_sk(sk);

	if (!frto_undo && !(tp->undo_marker && !tp->undo_retrans))
		return false;
	tcp_undo_cwnd_reduction(sk, true);
	NET_INC_STATS(sock_net(sk), KORVU_MIB_TCPLOSSUNDO);
	inet_csk(sk)->icsk_retransmits = 0;
	tcp_set_ca_state(sk, TCP_CA_Open);
	return true;
}

void tcp_try_keep_open(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct sk_buff *head = skb_rb_first(&sk->tcp_rtx_queue);
	u8 state = TCP_CA_Open;

	if (tp->lost_out + tp->sacked_out || tp->retrans_out || (head && (TCP_SKB_CB(head)->sacked & TCPCB_EVER_RETRANS)))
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

/* The head is lost once the duplicate-ACK threshold is reached, and each
 * new head after a partial ACK in recovery. */
void tcp_newreno_mark_lost(struct sock *sk, bool snd_una_advanced)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct sk_buff *head = skb_rb_first(&sk->tcp_rtx_queue);

	if (!head || (TCP_SKB_CB(head)->sacked & TCPCB_LOST))
		return;
	if (tp->sacked_out + 1 > tp->reordering ||
	    (snd_una_advanced && inet_csk(sk)->icsk_ca_state == TCP_CA_Recovery))
		tcp_mark_skb_lost(sk, head);
}

bool tcp_rack_mark_lost(struct sock *sk)
{
	(void)sk;
	return false;
}

void tcp_mark_head_lost(struct sock *sk, int packets, int mark_head)
{
	int cnt = 0;

	for (struct sk_buff *skb = skb_rb_first(&sk->tcp_rtx_queue); skb; skb = skb_rb_next(skb)) {
		if (cnt >= packets || (mark_head && cnt))
			break;
		if (!(TCP_SKB_CB(skb)->sacked & TCPCB_SACKED_ACKED))
			tcp_mark_skb_lost(sk, skb);
		cnt += tcp_skb_pcount(skb);
	}
}

void tcp_simple_retransmit(struct sock *sk) { (void)sk; }

} // extern "C"
