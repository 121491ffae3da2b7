// The sender's half of TCP input: round-trip samples and the RTO they
// give, the congestion module's view of an acknowledgement, the
// challenge-ACK budget and the hook of upper-layer offloads.
#include <korvu/atomic.h>
#include <korvu/dst.h>
#include <korvu/jiffies.h>
#include <korvu/net_namespace.h>
#include <korvu/random.h>
#include <korvu/tcp.h>

namespace {

/* Counts the connections with a clean-acked hook; read on every ACK. */
atomic_t clean_acked_data_enabled = ATOMIC_INIT(0);

/* The windowed minimum RTT; a sample that may hide a delayed ACK cannot
 * lower it, and a zero sample counts as one jiffy. */
void tcp_update_rtt_min(struct sock *sk, u32 rtt_us, const int flag)
{
	struct tcp_sock *tp = tcp_sk(sk);
	u32 wlen = (u32)READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_min_rtt_wlen) * HZ;

	if ((flag & ACKF_ACK_MAYBE_DELAYED) && rtt_us > minmax_get(&tp->rtt_min))
		return;
	minmax_running_min(&tp->rtt_min, wlen, (u32)jiffies, rtt_us ? rtt_us : jiffies_to_usecs(1));
}

/* Until BPF socket operations: no cgroup program can ask for RTT
 * callbacks, so a connection that set the flag has nobody to tell. */
void tcp_call_rtt_cb(struct sock *sk, long m, u32 srtt)
{
	(void)sk;
	(void)m;
	(void)srtt;
}

/* The smoothed RTT (8x) and mean deviation (4x), with the deviation's
 * high-water mark of this round trip feeding rttvar, which decays by a
 * quarter of its excess once per round trip. */
void tcp_rtt_estimator(struct sock *sk, long mrtt_us)
{
	struct tcp_sock *tp = tcp_sk(sk);
	long m = mrtt_us;
	u32 srtt = tp->srtt_us;

	if (srtt != 0) {
		m -= (long)(srtt >> 3);
		srtt += (u32)m;
		if (m < 0) {
			m = -m;
			m -= (long)(tp->mdev_us >> 2);
			/* A falling RTT must not inflate the deviation as
			 * much as a rising one. */
			if (m > 0)
				m >>= 3;
		} else {
			m -= (long)(tp->mdev_us >> 2);
		}
		tp->mdev_us += (u32)m;
		if (tp->mdev_us > tp->mdev_max_us) {
			tp->mdev_max_us = tp->mdev_us;
			if (tp->mdev_max_us > tp->rttvar_us)
				tp->rttvar_us = tp->mdev_max_us;
		}
		if ((s32)(tp->snd_una - tp->rtt_seq) > 0) {
			if (tp->mdev_max_us < tp->rttvar_us)
				tp->rttvar_us -= (tp->rttvar_us - tp->mdev_max_us) >> 2;
			tp->rtt_seq = tp->snd_nxt;
			tp->mdev_max_us = tcp_rto_min_us(sk);
			if (tp->bpf_sock_ops_cb_flags & BPF_SOCK_OPS_RTT_CB_FLAG)
				tcp_call_rtt_cb(sk, mrtt_us, srtt);
		}
	} else {
		srtt = (u32)(m << 3);
		tp->mdev_us = (u32)(m << 1);
		tp->rttvar_us = max(tp->mdev_us, tcp_rto_min_us(sk));
		tp->mdev_max_us = tp->rttvar_us;
		tp->rtt_seq = tp->snd_nxt;
		if (tp->bpf_sock_ops_cb_flags & BPF_SOCK_OPS_RTT_CB_FLAG)
			tcp_call_rtt_cb(sk, mrtt_us, srtt);
	}
	tp->srtt_us = max(1U, srtt);
}

void tcp_set_rto(struct sock *sk)
{
	const struct tcp_sock *tp = tcp_sk(sk);
	unsigned long rto = usecs_to_jiffies((tp->srtt_us >> 3) + tp->rttvar_us);

	inet_csk(sk)->icsk_rto = (u32)min(rto, (unsigned long)TCP_RTO_MAX);
}

} // namespace

u32 tcp_rto_min_us(const struct sock *sk)
{
	u32 rto_min = inet_csk(sk)->icsk_rto_min;
	const struct dst_entry *dst = rcu_access_pointer(sk->sk_dst_cache);

	if (dst && (dst_metric_raw(dst, RTAX_LOCK) & (1U << RTAX_RTO_MIN)))
		rto_min = (u32)msecs_to_jiffies(dst_metric_raw(dst, RTAX_RTO_MIN));
	return jiffies_to_usecs(rto_min);
}

extern "C" {

bool tcp_ack_update_rtt(struct sock *sk, const int flag, long seq_rtt_us, long sack_rtt_us, long ca_rtt_us,
			struct rate_sample *rs)
{
	struct tcp_sock *tp = tcp_sk(sk);

	/* A cumulative sample is better than a selective one: it covers the
	 * receiver's delayed ACK. */
	if (seq_rtt_us < 0)
		seq_rtt_us = sack_rtt_us;

	/* Without a send-time sample, the echoed timestamp of an ACK that
	 * acknowledged new data still measures one round trip. */
	if (seq_rtt_us < 0 && tp->rx_opt.saw_tstamp && tp->rx_opt.rcv_tsecr && (flag & ACKF_ACKED)) {
		if (tp->tcp_usec_ts) {
			s32 delta = (s32)((u32)tp->tcp_mstamp - tp->rx_opt.rcv_tsecr);
			if (delta >= 0)
				seq_rtt_us = ca_rtt_us = delta;
		} else {
			u32 delta = (u32)(tp->tcp_mstamp / 1000) - tp->rx_opt.rcv_tsecr;
			if (delta < 2147483U) {
				if (!delta)
					delta = 1;
				seq_rtt_us = ca_rtt_us = (long)delta * 1000;
			}
		}
	}

	if (rs)
		rs->rtt_us = ca_rtt_us;
	if (seq_rtt_us < 0)
		return false;

	tcp_update_rtt_min(sk, (u32)ca_rtt_us, flag);
	tcp_rtt_estimator(sk, seq_rtt_us);
	tcp_set_rto(sk);

	/* A fresh sample ends any back-off: the path answers again. */
	inet_csk(sk)->icsk_backoff = 0;
	return true;
}

void tcp_in_ack_event(struct sock *sk, int flag)
{
	const struct inet_connection_sock *icsk = inet_csk(sk);

	if (!icsk->icsk_ca_ops || !icsk->icsk_ca_ops->in_ack_event)
		return;

	u32 ack_ev_flags = 0;
	if (flag & ACKF_WIN_UPDATE)
		ack_ev_flags |= CA_ACK_WIN_UPDATE;
	if (flag & ACKF_SLOWPATH) {
		ack_ev_flags |= CA_ACK_SLOWPATH;
		if (flag & ACKF_ECE)
			ack_ev_flags |= CA_ACK_ECE;
	}
	icsk->icsk_ca_ops->in_ack_event(sk, ack_ev_flags);
}

bool tcp_challenge_ack_allowed(struct net *net)
{
	u32 limit = (u32)READ_ONCE(net->ipv4.sysctl_tcp_challenge_ack_limit);

	/* The default means no limit; the budget is not even read. */
	if (limit >= INT_MAX)
		return true;

	/* A random part keeps the budget from being a side channel an
	 * off-path sender could count; races only blur it. */
	u32 now = (u32)(jiffies / HZ);
	if (now != READ_ONCE(net->ipv4.tcp_challenge_timestamp)) {
		WRITE_ONCE(net->ipv4.tcp_challenge_timestamp, now);
		WRITE_ONCE(net->ipv4.tcp_challenge_count, (limit + 1) / 2 + (limit ? get_random_u32_below(limit) : 0));
	}
	u32 count = READ_ONCE(net->ipv4.tcp_challenge_count);
	if (count == 0)
		return false;
	WRITE_ONCE(net->ipv4.tcp_challenge_count, count - 1);
	return true;
}

void clean_acked_data_enable(struct inet_connection_sock *icsk, void (*cad)(struct sock *sk, u32 ack_seq))
{
	icsk->icsk_clean_acked = cad;
	atomic_inc(&clean_acked_data_enabled);
}

void clean_acked_data_disable(struct inet_connection_sock *icsk)
{
	atomic_dec(&clean_acked_data_enabled);
	icsk->icsk_clean_acked = nullptr;
}

/* The switch is a plain counter: nothing is ever left pending. */
void clean_acked_data_flush(void) {}

} // extern "C"
