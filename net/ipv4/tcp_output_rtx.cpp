/* Retransmission of data marked lost: the loop loss recovery runs after
 * each ACK, and the bookkeeping around one retransmission. The caller
 * owns the socket. */
#include <korvu/jiffies.h>
#include <korvu/net_namespace.h>
#include <korvu/printk.h>
#include <korvu/skbuff.h>
#include <korvu/snmp.h>
#include <korvu/sock.h>
#include <korvu/tcp.h>

namespace {

bool in_cwnd_reduction(const struct sock *sk)
{
	return ((1 << inet_csk(sk)->icsk_ca_state) & ((1 << TCP_CA_CWR) | (1 << TCP_CA_Recovery))) != 0;
}

} // namespace

extern "C" {

int tcp_retransmit_skb(struct sock *sk, struct sk_buff *skb, int segs)
{
	struct tcp_sock *tp = tcp_sk(sk);
	const int err = __tcp_retransmit_skb(sk, skb, segs);

	if (err == 0) {
		if (TCP_SKB_CB(skb)->sacked & TCPCB_SACKED_RETRANS)
			pr_debug("TCP: retrans_out leaked\n");
		TCP_SKB_CB(skb)->sacked |= TCPCB_RETRANS;
		tp->retrans_out += (u32)tcp_skb_pcount(skb);
	}
	/* The episode starts at the first attempt, sent or not. */
	if (!tp->retrans_stamp)
		tp->retrans_stamp = tcp_skb_timestamp_ts(tp->tcp_usec_ts, skb);
	if (tp->undo_retrans < 0)
		tp->undo_retrans = 0;
	tp->undo_retrans += tcp_skb_pcount(skb);
	return err;
}

void tcp_xmit_retransmit_queue(struct sock *sk)
{
	const struct inet_connection_sock *icsk = inet_csk(sk);
	struct tcp_sock *tp = tcp_sk(sk);
	struct sk_buff *hole = nullptr;
	bool rearm_timer = false;

	if (!tp->packets_out)
		return;

	struct sk_buff *rtx_head = tcp_rtx_queue_head(sk);
	struct sk_buff *skb = tp->retransmit_skb_hint ? tp->retransmit_skb_hint : rtx_head;
	const u32 max_segs = tcp_tso_segs(sk, tcp_current_mss(sk));

	for (; skb; skb = skb_rb_next(skb)) {
		if (tcp_pacing_check(sk))
			break;
		/* The next scan starts at the first hole, or here. */
		if (!hole)
			tp->retransmit_skb_hint = skb;

		int segs = (int)tcp_snd_cwnd(tp) - (int)tcp_packets_in_flight(tp);
		if (segs <= 0)
			break;
		segs = min(segs, (int)max_segs);
		const u8 sacked = TCP_SKB_CB(skb)->sacked;

		if (tp->retrans_out >= tp->lost_out)
			break;
		if (!(sacked & TCPCB_LOST)) {
			if (!hole && !(sacked & (TCPCB_SACKED_RETRANS | TCPCB_SACKED_ACKED)))
				hole = skb;
			continue;
		}
		const int mib_idx =
			icsk->icsk_ca_state != TCP_CA_Loss ? KORVU_MIB_TCPFASTRETRANS : KORVU_MIB_TCPSLOWSTARTRETRANS;
		if (sacked & (TCPCB_SACKED_ACKED | TCPCB_SACKED_RETRANS))
			continue;

		/* Retransmissions get twice the normal room below the stack. */
		if (tcp_small_queue_check(sk, skb, 1))
			break;
		if (tcp_retransmit_skb(sk, skb, segs))
			break;

		NET_ADD_STATS(sock_net(sk), mib_idx, tcp_skb_pcount(skb));
		if (in_cwnd_reduction(sk))
			tp->prr_out += (u32)tcp_skb_pcount(skb);
		if (skb == rtx_head && icsk->icsk_pending != ICSK_TIME_REO_TIMEOUT)
			rearm_timer = true;
	}
	if (rearm_timer)
		tcp_reset_xmit_timer(sk, ICSK_TIME_RETRANS, inet_csk(sk)->icsk_rto, TCP_RTO_MAX);
}

} // extern "C"
