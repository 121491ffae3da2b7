/* Until TCP's transmit timers: the transmit-timer dispatch, the
 * retransmission time-out with its back-off and give-up rule, the
 * zero-window probe and keepalive timers in their smallest forms. A
 * loss-probe expiry sends the probe; the reordering time-out (no RACK
 * timer is armed) runs as a retransmission time-out; passive fast-open
 * SYN-ACK retransmission, thin-stream linear time-outs, black-hole MTU
 * probing, transmit-hash changes and the orphan resource check are left
 * out. */
#include <korvu/inet_common.h>
#include <korvu/jiffies.h>
#include <korvu/net_namespace.h>
#include <korvu/printk.h>
#include <korvu/snmp.h>
#include <korvu/sock.h>
#include <korvu/tcp.h>

namespace {

// The socket outlives tcp_done_with_error() here because the running timer or the deferral still
// holds its reference, so the counter can be bumped afterwards. A soft error recorded earlier is
// what the user sees; ETIMEDOUT stands in when there is none.
void tcp_write_err(struct sock *sk)
{
	tcp_done_with_error(sk, READ_ONCE(sk->sk_err_soft) ?: ETIMEDOUT);
	NET_INC_STATS(sock_net(sk), KORVU_MIB_TCPABORTONTIMEOUT);
}

/* Whether retransmission went on too long; ends the connection when it
 * did. */
bool tcp_write_timeout(struct sock *sk)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	struct net *net = sock_net(sk);
	bool expired = false;
	unsigned int retry_until;

	// A connection being set up is limited by a count of retransmissions as well as by time. With
	// 6 SYN retries and 4 linear time-outs, TCP_SYN_SENT allows 10 retransmissions, TCP_SYN_RECV
	// only 6.
	if ((1 << sk->sk_state) & (TCPF_STATE(TCP_SYN_SENT) | TCPF_STATE(TCP_SYN_RECV))) {
		retry_until = icsk->icsk_syn_retries ?: READ_ONCE(net->ipv4.sysctl_tcp_syn_retries);
		if (sk->sk_state == TCP_SYN_SENT)
			retry_until += READ_ONCE(net->ipv4.sysctl_tcp_syn_linear_timeouts);
		expired = icsk->icsk_retransmits >= retry_until;
	} else {
		retry_until = READ_ONCE(net->ipv4.sysctl_tcp_retries2);
		if (sock_flag(sk, SOCK_DEAD)) {
			const bool alive = icsk->icsk_rto < TCP_RTO_MAX;
			unsigned int retries = READ_ONCE(net->ipv4.sysctl_tcp_orphan_retries);
			// An orphan at the RTO ceiling with a soft error gets no more retries. One still below
			// the ceiling gets 8 when the sysctl is 0, since a literal 0 would end it after a
			// single base RTO.
			if (READ_ONCE(sk->sk_err_soft) && !alive)
				retries = 0;
			else if (!retries && alive)
				retries = 8;
			retry_until = retries;
		}
	}
	// retry_until becomes a time span here, unless a user time-out is set and replaces it: a
	// boundary of 3 stands for 1+2+4+8 = 15 base RTOs. Without an earlier retransmission the time
	// test is false, so the first expiry of an established connection never ends it.
	if (!expired)
		expired = retransmits_timed_out(sk, retry_until, READ_ONCE(icsk->icsk_user_timeout));
	if (expired) {
		tcp_write_err(sk);
		// True means the connection has ended: the caller must neither retransmit nor arm the
		// timer again.
		return true;
	}
	return false;
}

/* The retransmission timer clamped to what is left of the user
 * time-out. */
unsigned long tcp_clamp_rto_to_user_timeout(const struct sock *sk)
{
	const struct inet_connection_sock *icsk = inet_csk(sk);
	const u32 user_timeout = READ_ONCE(icsk->icsk_user_timeout);
	const struct tcp_sock *tp = tcp_sk(sk);

	// Without a user time-out, or before a retransmission start is stamped, there is nothing to
	// clamp against.
	if (!user_timeout || !tp->retrans_stamp)
		return icsk->icsk_rto;
	const u32 now_ms = tp->tcp_usec_ts ? (u32)(tp->tcp_mstamp / 1000) : tcp_time_stamp_ts(tp);
	const u32 start_ms = tp->tcp_usec_ts ? tp->retrans_stamp / 1000 : tp->retrans_stamp;
	// The signed result lets an overrun show as negative: a time-out of 5000 after 6000 ms leaves
	// -1000. The timer then fires within a jiffy, so that the give-up test runs at once. With 100
	// ms left, a longer RTO is cut to 100 ms.
	s32 remaining = (s32)(user_timeout - (now_ms - start_ms));
	if (remaining <= 0)
		return 1;
	return min((unsigned long)icsk->icsk_rto, msecs_to_jiffies((unsigned int)remaining));
}

void tcp_update_rto_stats(struct sock *sk)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	struct tcp_sock *tp = tcp_sk(sk);

	// Only the first time-out of an episode counts as a new recovery, so this test must precede
	// the increment below.
	if (!icsk->icsk_retransmits) {
		tp->total_rto_recoveries++;
		tp->rto_stamp = (u32)(tp->tcp_mstamp / 1000);
	}
	icsk->icsk_retransmits++;
	tp->total_rto++;
}

void tcp_probe_timer(struct sock *sk)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	struct tcp_sock *tp = tcp_sk(sk);
	struct net *net = sock_net(sk);

	if (tp->packets_out || !tcp_send_head(sk)) {
		icsk->icsk_probes_out = 0;
		icsk->icsk_probes_tstamp = 0;
		return;
	}
	// Zero means that no probing episode is running; the first expiry stamps its start, against
	// which the user time-out is measured.
	if (!icsk->icsk_probes_tstamp) {
		icsk->icsk_probes_tstamp = (u32)jiffies;
	} else {
		const u32 user_timeout = READ_ONCE(icsk->icsk_user_timeout);
		if (user_timeout && (s32)((u32)jiffies - icsk->icsk_probes_tstamp) >= (s32)msecs_to_jiffies(user_timeout)) {
			tcp_write_err(sk);
			return;
		}
	}
	unsigned int max_probes = READ_ONCE(net->ipv4.sysctl_tcp_retries2);
	if (sock_flag(sk, SOCK_DEAD)) {
		// The wait is the RTO shifted by the back-off: 200 jiffies with a back-off of 3 makes
		// 1600. Once that reaches the ceiling, a limit of 0 ends the orphan at once, as any
		// back-off satisfies the test below.
		const bool alive = ((unsigned long)icsk->icsk_rto << icsk->icsk_backoff) < TCP_RTO_MAX;
		unsigned int retries = READ_ONCE(net->ipv4.sysctl_tcp_orphan_retries);
		if (READ_ONCE(sk->sk_err_soft) && !alive)
			retries = 0;
		else if (!retries && alive)
			retries = 8;
		max_probes = retries;
		if (!alive && icsk->icsk_backoff >= max_probes) {
			tcp_write_err(sk);
			return;
		}
	}
	if (icsk->icsk_probes_out >= max_probes)
		tcp_write_err(sk);
	else
		tcp_send_probe0(sk);
}

/* Arms the transmit timer, any pending pacing delay added. */
void tcp_reset_xmit_timer(struct sock *sk, int what, unsigned long when)
{
	const struct tcp_sock *tp = tcp_sk(sk);

	// The clock starts when pacing lets the segment go: a departure 5 ms ahead lengthens the
	// time-out by 5 ms, so time spent waiting locally is not taken for loss.
	if (tp->tcp_wstamp_ns > tp->tcp_clock_cache)
		when += nsecs_to_jiffies(tp->tcp_wstamp_ns - tp->tcp_clock_cache);
	inet_csk_reset_xmit_timer(sk, what, when, TCP_RTO_MAX);
}

} // namespace

extern "C" {

void tcp_retransmit_timer(struct sock *sk)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	struct tcp_sock *tp = tcp_sk(sk);
	struct net *net = sock_net(sk);

	if (!tp->packets_out)
		return;
	struct sk_buff *skb = tcp_rtx_queue_head(sk);
	if (WARN_ON_ONCE(!skb))
		return;

	// Connections being set up are excluded, as are orphans, which fall under the retry limits of
	// tcp_write_timeout().
	if (!tp->snd_wnd && !sock_flag(sk, SOCK_DEAD) &&
	    !((1 << sk->sk_state) & (TCPF_STATE(TCP_SYN_SENT) | TCPF_STATE(TCP_SYN_RECV)))) {
		/* A closed peer window: the retransmissions are its probes,
		 * given up only once the peer has been silent too long. */
		const u32 rtx_start = tp->retrans_stamp ?: tcp_skb_timestamp_ts(tp->tcp_usec_ts, skb);
		u32 rtx_delta = tcp_time_stamp_ts(tp) - rtx_start;
		if (tp->tcp_usec_ts)
			rtx_delta /= USEC_PER_MSEC;
		const u32 user_timeout = READ_ONCE(icsk->icsk_user_timeout);
		u32 limit_ms = jiffies_to_msecs(2 * TCP_RTO_MAX);
		if (user_timeout)
			limit_ms = min(limit_ms, user_timeout);
		// A user time-out ends the connection by itself, even if the peer still answers. Otherwise
		// both the peer's silence and the age of the retransmission must exceed limit_ms.
		if ((user_timeout && rtx_delta > user_timeout) ||
		    ((u32)jiffies - tp->rcv_tstamp > msecs_to_jiffies(limit_ms) && rtx_delta > limit_ms)) {
			tcp_write_err(sk);
			return;
		}
		tcp_enter_loss(sk);
		tcp_retransmit_skb(sk, skb, 1);
		__sk_dst_reset(sk);
		goto out_reset_timer;
	}

	NET_INC_STATS(net, KORVU_MIB_TCPTIMEOUTS);
	if (tcp_write_timeout(sk))
		return;

	// The failure is classified by the state the time-out interrupted, so this must run before
	// tcp_enter_loss() changes icsk_ca_state and before icsk_retransmits is raised.
	if (!icsk->icsk_retransmits) {
		int mib;
		if (icsk->icsk_ca_state == TCP_CA_Recovery)
			mib = tp->rx_opt.sack_ok ? KORVU_MIB_TCPSACKRECOVERYFAIL : KORVU_MIB_TCPRENORECOVERYFAIL;
		else if (icsk->icsk_ca_state == TCP_CA_Loss)
			mib = KORVU_MIB_TCPLOSSFAILURES;
		else if (icsk->icsk_ca_state == TCP_CA_Disorder || tp->sacked_out)
			mib = tp->rx_opt.sack_ok ? KORVU_MIB_TCPSACKFAILURES : KORVU_MIB_TCPRENOFAILURES;
		else
			mib = 0;
		if (mib)
			NET_INC_STATS(net, mib);
	}

	tcp_enter_loss(sk);
	tcp_update_rto_stats(sk);
	if (tcp_retransmit_skb(sk, tcp_rtx_queue_head(sk), 1) > 0) {
		/* Local congestion: retry soon, without backing off. */
		inet_csk_reset_xmit_timer(sk, ICSK_TIME_RETRANS, TCP_RESOURCE_PROBE_INTERVAL, TCP_RTO_MAX);
		return;
	}

	// total_rto already includes this time-out: with 4 linear time-outs, the first four SYN
	// expiries keep the RTO and the fifth doubles it.
	if (!(sk->sk_state == TCP_SYN_SENT &&
	      tp->total_rto <= READ_ONCE(net->ipv4.sysctl_tcp_syn_linear_timeouts))) {
		icsk->icsk_backoff++;
		icsk->icsk_rto = min(icsk->icsk_rto << 1, TCP_RTO_MAX);
	}

out_reset_timer:
	// The clamp shortens this one wait only; icsk_rto keeps its backed-off value.
	tcp_reset_xmit_timer(sk, ICSK_TIME_RETRANS, tcp_clamp_rto_to_user_timeout(sk));
	// The zero time-out asks for the computed span: with retries1 at 3 the boundary is 4, or 31
	// base RTOs. Past that the cached route is dropped, so that a later send looks up a new one.
	if (retransmits_timed_out(sk, READ_ONCE(net->ipv4.sysctl_tcp_retries1) + 1, 0))
		__sk_dst_reset(sk);
}

void tcp_write_timer_handler(struct sock *sk)
{
	struct inet_connection_sock *icsk = inet_csk(sk);

	// The handler may run late, from the owner's release, when the socket has closed or the event
	// has been cancelled.
	if (((1 << sk->sk_state) & (TCPF_STATE(TCP_CLOSE) | TCPF_STATE(TCP_LISTEN))) || !icsk->icsk_pending)
		return;
	if (time_after(icsk->icsk_timeout, jiffies)) {
		sk_reset_timer(sk, &icsk->icsk_retransmit_timer, icsk->icsk_timeout);
		return;
	}
	tcp_mstamp_refresh(tcp_sk(sk));
	const int event = icsk->icsk_pending;
	// Cleared before the dispatch because tcp_retransmit_timer() arms the next event; clearing
	// afterwards would wipe that out and its expiry would be ignored.
	icsk->icsk_pending = 0;
	if (event == ICSK_TIME_PROBE0)
		tcp_probe_timer(sk);
	else if (event == ICSK_TIME_LOSS_PROBE)
		tcp_send_loss_probe(sk);
	else
		tcp_retransmit_timer(sk);
}

void tcp_write_timer(struct timer_list *t)
{
	struct inet_connection_sock *icsk = from_timer(icsk, t, icsk_retransmit_timer);
	struct sock *sk = &icsk->icsk_inet.sk;

	bh_lock_sock(sk);
	if (!sock_owned_by_user(sk)) {
		tcp_write_timer_handler(sk);
	} else if (!test_and_set_bit(TCP_WRITE_TIMER_DEFERRED, &sk->sk_tsq_flags)) {
		// This reference belongs to the deferral, apart from the timer's own, which is dropped
		// below. If the bit was already set, the earlier deferral holds one.
		sock_hold(sk);
	}
	bh_unlock_sock(sk);
	sock_put(sk);
}

void tcp_keepalive_timer(struct timer_list *t)
{
	struct sock *sk = from_timer(sk, t, sk_timer);
	struct inet_connection_sock *icsk = inet_csk(sk);
	struct tcp_sock *tp = tcp_sk(sk);
	struct net *net = sock_net(sk);

	bh_lock_sock(sk);
	if (sock_owned_by_user(sk)) {
		/* Try again soon. */
		inet_csk_reset_keepalive_timer(sk, HZ / 20);
		goto out;
	}
	if (sk->sk_state == TCP_LISTEN) {
		pr_err("Hmm... keepalive on a LISTEN ???\n");
		goto out;
	}
	tcp_mstamp_refresh(tp);
	/* Until the time-wait hand-over: an orphan in FIN-WAIT-2 is left to
	 * its close path. */
	if (!sock_flag(sk, SOCK_KEEPOPEN) || ((1 << sk->sk_state) & (TCPF_STATE(TCP_CLOSE) | TCPF_STATE(TCP_SYN_SENT))))
		goto out;
	{
		const u32 keepalive_time =
			tp->keepalive_time ?: (u32)READ_ONCE(net->ipv4.sysctl_tcp_keepalive_time);
		const u32 keepalive_intvl =
			tp->keepalive_intvl ?: (u32)READ_ONCE(net->ipv4.sysctl_tcp_keepalive_intvl);
		const u32 keepalive_probes = tp->keepalive_probes ?: READ_ONCE(net->ipv4.sysctl_tcp_keepalive_probes);
		// With data in flight or queued, other timers test the peer, so keepalive just waits
		// another full period.
		u32 elapsed = keepalive_time;

		if (!tp->packets_out && !tcp_send_head(sk)) {
			const u32 now = (u32)jiffies;
			// Idle time runs from the latest sign of the peer: data 500 jiffies ago and an ACK 300
			// ago give 300. Unsigned subtraction survives a jiffies wrap.
			elapsed = min(now - icsk->icsk_ack.lrcvtime, now - tp->rcv_tstamp);
			if (elapsed >= keepalive_time) {
				const u32 user_timeout = READ_ONCE(icsk->icsk_user_timeout);
				// A user time-out replaces the probe count but needs at least one probe sent.
				// Without it, 7200 s idle, 75 s intervals and 9 probes end a silent connection
				// after 7200 + 9 * 75 = 7875 s.
				if ((user_timeout && elapsed >= msecs_to_jiffies(user_timeout) && icsk->icsk_probes_out > 0) ||
				    (!user_timeout && icsk->icsk_probes_out >= keepalive_probes)) {
					tcp_send_active_reset(sk, GFP_ATOMIC, SK_RST_REASON_TCP_KEEPALIVE_TIMEOUT);
					tcp_write_err(sk);
					goto out;
				}
				if (tcp_write_wakeup(sk, KORVU_MIB_TCPKEEPALIVE) <= 0) {
					icsk->icsk_probes_out++;
					elapsed = keepalive_intvl;
				} else {
					// Local congestion kept the probe from going out, so it is not counted against
					// the peer and is tried again soon.
					elapsed = TCP_RESOURCE_PROBE_INTERVAL;
				}
			} else {
				// Sleep only for the rest of the period: idle for 5000 of 7200 leaves 2200.
				elapsed = keepalive_time - elapsed;
			}
		}
		inet_csk_reset_keepalive_timer(sk, elapsed);
	}
out:
	bh_unlock_sock(sk);
	// Dropped after the unlock, as this may be the last reference; a timer armed again above holds
	// its own.
	sock_put(sk);
}

} // extern "C"
