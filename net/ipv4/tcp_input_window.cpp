/* What each segment of new data tells the receiver: how soon to
 * acknowledge, how long the peer's round trip is, whether the path marks
 * congestion, and whether the offered window may grow. */
#include <korvu/jiffies.h>
#include <korvu/net_namespace.h>
#include <korvu/skbuff.h>
#include <korvu/tcp.h>

#define INET_ECN_NOT_ECT 0
#define INET_ECN_CE 3
#define INET_ECN_MASK 3
/* What a buffer's head costs beyond its data area. */
#define TCP_SKB_HEAD_OVERHEAD 576U

namespace {

/* Only decreases count: a window-based sample includes the sender's
 * pauses, so the smallest is the closest to the path's. */
void tcp_rcv_rtt_measure(struct tcp_sock *tp)
{
	if (tp->rcv_rtt_est.time) {
		if (before(tp->rcv_nxt, tp->rcv_rtt_est.seq))
			return;
		s64 delta = (s64)(tp->tcp_mstamp - tp->rcv_rtt_est.time);
		u32 sample = delta < 1 ? 1 : (u32)delta;
		u32 m = sample << 3;
		if (!tp->rcv_rtt_est.rtt_us || tp->rcv_rtt_est.rtt_us > m)
			tp->rcv_rtt_est.rtt_us = m;
	}
	tp->rcv_rtt_est.seq = tp->rcv_nxt + tp->rcv_wnd;
	tp->rcv_rtt_est.time = tp->tcp_mstamp;
}

/* Whether the buffer's true size leaves room to grow past the current
 * threshold: the increment, or 0. */
unsigned int __tcp_grow_window(const struct sock *sk, const struct sk_buff *skb, unsigned int skbtruesize)
{
	const struct net *net = sock_net(sk);
	const struct tcp_sock *tp = tcp_sk(sk);
	int truesize = tcp_win_from_space(sk, skbtruesize) >> 1;
	int window = tcp_win_from_space(sk, READ_ONCE(net->ipv4.sysctl_tcp_rmem[2])) >> 1;

	while ((int)tp->rcv_ssthresh <= window) {
		if (truesize <= (int)skb->len)
			return 2U * inet_csk(sk)->icsk_ack.rcv_mss;
		truesize >>= 1;
		window >>= 1;
	}
	return 0;
}

} // namespace

extern "C" {

void tcp_grow_window(struct sock *sk, const struct sk_buff *skb, bool adjust)
{
	struct tcp_sock *tp = tcp_sk(sk);
	int space = tcp_win_from_space(sk, (s64)READ_ONCE(sk->sk_rcvbuf) - atomic_read(&sk->sk_rmem_alloc) -
						   READ_ONCE(sk->sk_backlog.len));
	s64 limit = min((s64)tp->window_clamp, (s64)space);
	s64 room = limit - (s64)tp->rcv_ssthresh;

	if (room <= 0)
		return;

	if (tcp_under_memory_pressure(sk)) {
		tcp_adjust_rcv_ssthresh(sk);
		return;
	}

	unsigned int truesize = skb->truesize;
	if (adjust && !skb_headlen(skb)) {
		unsigned int head = skb_end_offset(skb) + TCP_SKB_HEAD_OVERHEAD;
		/* A head cost above the payload means the estimate is off:
		 * keep the whole true size. */
		if (truesize > head && truesize - head >= skb->len)
			truesize -= head;
	}

	unsigned int incr;
	if (tcp_win_from_space(sk, truesize) <= (int)skb->len)
		incr = 2U * tp->advmss;
	else
		incr = __tcp_grow_window(sk, skb, truesize);

	if (incr) {
		incr = max(incr, 2U * skb->len);
		tp->rcv_ssthresh += (u32)min(room, (s64)incr);
		/* Let the larger window be known at once. */
		inet_csk(sk)->icsk_ack.quick |= 1;
	}
}

void __tcp_ecn_check_ce(struct sock *sk, const struct sk_buff *skb)
{
	struct tcp_sock *tp = tcp_sk(sk);
	const struct tcp_congestion_ops *ca = inet_csk(sk)->icsk_ca_ops;
	const bool needs_ecn = ca && (ca->flags & TCP_CONG_NEEDS_ECN) && ca->cwnd_event;

	switch (TCP_SKB_CB(skb)->ip_dsfield & INET_ECN_MASK) {
	case INET_ECN_NOT_ECT:
		/* An unmarked segment on a marking path is a retransmission
		 * that probably reached the peer's retransmit timer. */
		if (tp->ecn_flags & TCP_ECN_SEEN)
			tcp_enter_quickack_mode(sk, TCP_ECN_QUICKACKS);
		break;
	case INET_ECN_CE:
		if (needs_ecn)
			ca->cwnd_event(sk, CA_EVENT_ECN_IS_CE);
		if (!(tp->ecn_flags & TCP_ECN_DEMAND_CWR)) {
			tcp_enter_quickack_mode(sk, TCP_ECN_QUICKACKS);
			tp->ecn_flags |= TCP_ECN_DEMAND_CWR;
		}
		tp->ecn_flags |= TCP_ECN_SEEN;
		break;
	default:
		if (needs_ecn)
			ca->cwnd_event(sk, CA_EVENT_ECN_NO_CE);
		tp->ecn_flags |= TCP_ECN_SEEN;
		break;
	}
}

void tcp_event_data_recv(struct sock *sk, struct sk_buff *skb)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct inet_connection_sock *icsk = inet_csk(sk);

	icsk->icsk_ack.pending |= ICSK_ACK_SCHED;
	tcp_measure_rcv_mss(sk, skb);
	tcp_rcv_rtt_measure(tp);

	const u32 now = (u32)jiffies;
	if (!icsk->icsk_ack.ato) {
		/* The first data: acknowledge quickly while slow start
		 * needs it. */
		tcp_incr_quickack(sk, TCP_MAX_QUICKACKS);
		icsk->icsk_ack.ato = TCP_ATO_MIN;
	} else {
		const u32 m = now - icsk->icsk_ack.lrcvtime;

		if (m <= TCP_ATO_MIN / 2) {
			icsk->icsk_ack.ato = (icsk->icsk_ack.ato >> 1) + TCP_ATO_MIN / 2;
		} else if (m < icsk->icsk_ack.ato) {
			icsk->icsk_ack.ato = (icsk->icsk_ack.ato >> 1) + m;
			icsk->icsk_ack.ato = min(icsk->icsk_ack.ato, icsk->icsk_rto);
			icsk->icsk_ack.ato = min(icsk->icsk_ack.ato, (u32)(HZ / 5));
		} else if (m > icsk->icsk_rto) {
			/* The sender paused longer than a time-out: it is
			 * starting again, so acknowledge quickly again. */
			tcp_incr_quickack(sk, TCP_MAX_QUICKACKS);
		}
	}
	icsk->icsk_ack.lrcvtime = now;
	tcp_save_lrcv_flowlabel(sk, skb);

	if (tp->ecn_flags & TCP_ECN_OK)
		__tcp_ecn_check_ce(sk, skb);

	if (skb->len >= 128)
		tcp_grow_window(sk, skb, true);
}

} // extern "C"
