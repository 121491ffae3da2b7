/* TCP's timers: a socket's transmit, delayed-ACK and keepalive timers on
 * the jiffy wheel, its pacing and compressed-ACK timers in high
 * resolution; the delayed-ACK and compressed-ACK handlers, the time-based
 * give-up test of retransmission and the zero-window probe interval
 * within the user time-out.
 *
 * Every handler runs in softirq context under the socket's spin lock and
 * never touches TCP state while a task owns the socket: it records the
 * deferral in sk_tsq_flags (one socket reference per deferral) and the
 * owner runs the work on release. An armed timer holds a socket
 * reference, which its handler drops. */
#include <korvu/hrtimer.h>
#include <korvu/jiffies.h>
#include <korvu/bitops.h>
#include <korvu/net_namespace.h>
#include <korvu/snmp.h>
#include <korvu/sock.h>
#include <korvu/tcp.h>

namespace {

/* The initial retransmission time-out of a connection being set up. */
unsigned int tcp_timeout_init(struct sock *sk)
{
	/* Until cgroup BPF: no sock-ops program can answer for the initial
	 * time-out, so it is the default. */
	(void)sk;
	return TCP_TIMEOUT_INIT;
}

/* Defers work to the socket's owner; the first deferral of that kind
 * holds a socket reference until the owner runs it. */
void tcp_defer_to_owner(struct sock *sk, int bit)
{
	if (!test_and_set_bit(bit, &sk->sk_tsq_flags))
		sock_hold(sk);
}

} // namespace

extern "C" {

void tcp_init_xmit_timers(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);

	inet_csk_init_xmit_timers(sk, &tcp_write_timer, &tcp_delack_timer, &tcp_keepalive_timer);
	hrtimer_init(&tp->pacing_timer, CLOCK_MONOTONIC, HRTIMER_MODE_ABS_PINNED_SOFT);
	tp->pacing_timer.function = &tcp_pace_kick;
	hrtimer_init(&tp->compressed_ack_timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL_PINNED_SOFT);
	tp->compressed_ack_timer.function = &tcp_compressed_ack_kick;
}

void tcp_delack_timer_handler(struct sock *sk)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	struct tcp_sock *tp = tcp_sk(sk);

	if ((1 << sk->sk_state) & (TCPF_STATE(TCP_CLOSE) | TCPF_STATE(TCP_LISTEN)))
		return;

	/* Compressed ACKs are flushed by this timer too. */
	if (tp->compressed_ack) {
		tcp_mstamp_refresh(tp);
		tcp_sack_compress_send_ack(sk);
		return;
	}

	if (!(icsk->icsk_ack.pending & ICSK_ACK_TIMER))
		return;
	if (time_after(icsk->icsk_ack.timeout, jiffies)) {
		sk_reset_timer(sk, &icsk->icsk_delack_timer, icsk->icsk_ack.timeout);
		return;
	}
	icsk->icsk_ack.pending &= (u8)~ICSK_ACK_TIMER;

	if (icsk->icsk_ack.pending & ICSK_ACK_SCHED) {
		if (icsk->icsk_ack.pingpong < READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_pingpong_thresh)) {
			/* The ACK waited in vain for data to ride on: wait
			 * longer next time, within the RTO and 200 ms. */
			icsk->icsk_ack.ato = min(icsk->icsk_ack.ato << 1, icsk->icsk_rto);
			icsk->icsk_ack.ato = min(icsk->icsk_ack.ato, (u32)TCP_DELACK_MAX);
		} else {
			/* Interactive no more: acknowledge promptly. */
			icsk->icsk_ack.pingpong = 0;
			icsk->icsk_ack.ato = TCP_ATO_MIN;
		}
		tcp_mstamp_refresh(tp);
		tcp_send_ack(sk);
		NET_INC_STATS(sock_net(sk), KORVU_MIB_DELAYEDACKS);
	}
}

void tcp_delack_timer(struct timer_list *t)
{
	struct inet_connection_sock *icsk = from_timer(icsk, t, icsk_delack_timer);
	struct sock *sk = &icsk->icsk_inet.sk;

	bh_lock_sock(sk);
	if (!sock_owned_by_user(sk)) {
		tcp_delack_timer_handler(sk);
	} else {
		NET_INC_STATS(sock_net(sk), KORVU_MIB_DELAYEDACKLOCKED);
		tcp_defer_to_owner(sk, TCP_DELACK_TIMER_DEFERRED);
	}
	bh_unlock_sock(sk);
	sock_put(sk);
}

enum hrtimer_restart tcp_compressed_ack_kick(struct hrtimer *timer)
{
	struct tcp_sock *tp = container_of(timer, struct tcp_sock, compressed_ack_timer);
	struct sock *sk = (struct sock *)tp;

	bh_lock_sock(sk);
	if (!sock_owned_by_user(sk)) {
		if (tp->compressed_ack) {
			/* The ACK sent now is not one of those counted as
			 * compressed. */
			tp->compressed_ack--;
			tcp_send_ack(sk);
		}
	} else {
		tcp_defer_to_owner(sk, TCP_DELACK_TIMER_DEFERRED);
	}
	bh_unlock_sock(sk);
	sock_put(sk);
	return HRTIMER_NORESTART;
}

bool retransmits_timed_out(struct sock *sk, unsigned int boundary, unsigned int timeout)
{
	const struct tcp_sock *tp = tcp_sk(sk);

	if (!inet_csk(sk)->icsk_retransmits)
		return false;

	const u32 start = tp->retrans_stamp;
	if (likely(timeout == 0)) {
		/* How long boundary retransmissions take with the RTO doubling
		 * from its base up to its ceiling. */
		unsigned int rto_base = TCP_RTO_MIN;
		if ((1 << sk->sk_state) & (TCPF_STATE(TCP_SYN_SENT) | TCPF_STATE(TCP_SYN_RECV)))
			rto_base = tcp_timeout_init(sk);
		const unsigned int linear_backoff_thresh = (unsigned int)ilog2(TCP_RTO_MAX / rto_base);
		u64 t;
		if (boundary <= linear_backoff_thresh)
			t = ((2ULL << boundary) - 1) * rto_base;
		else
			t = ((2ULL << linear_backoff_thresh) - 1) * rto_base +
			    (u64)(boundary - linear_backoff_thresh) * TCP_RTO_MAX;
		timeout = jiffies_to_msecs((unsigned long)t);
	}

	if (tp->tcp_usec_ts) {
		/* The timer may fire up to a jiffy late. */
		const u32 elapsed = (u32)(tp->tcp_mstamp - start + jiffies_to_usecs(1));
		return (s32)(elapsed - timeout * USEC_PER_MSEC) >= 0;
	}
	const u32 elapsed = (u32)(tp->tcp_mstamp / USEC_PER_MSEC) - start;
	return (s32)(elapsed - timeout) >= 0;
}

u32 tcp_clamp_probe0_to_user_timeout(const struct sock *sk, u32 when)
{
	const struct inet_connection_sock *icsk = inet_csk(sk);
	const u32 user_timeout = READ_ONCE(icsk->icsk_user_timeout);

	if (!user_timeout || !icsk->icsk_probes_tstamp)
		return when;
	s32 elapsed = (s32)((u32)jiffies - icsk->icsk_probes_tstamp);
	if (unlikely(elapsed < 0))
		elapsed = 0;
	s32 remaining = (s32)msecs_to_jiffies(user_timeout) - elapsed;
	remaining = max(remaining, (s32)TCP_TIMEOUT_MIN);
	return min(when, (u32)remaining);
}

} // extern "C"
