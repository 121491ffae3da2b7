/* TCP's transmit-timer dispatch and its socket-level timers: one
 * retransmit timer serves four kinds of event (icsk_pending: the
 * retransmission time-out, the zero-window probe, the tail loss probe
 * and RACK's reordering time-out); the keepalive timer also ends orphans
 * left in FIN-WAIT-2. Orphans that hold too much are killed.
 *
 * Timer callbacks run in soft-interrupt context under the socket spin
 * lock and never do protocol work while a task owns the socket: the
 * write timer defers to the owner's release (one socket reference per
 * deferral), the keepalive timer tries again shortly. Each armed timer
 * holds a socket reference, dropped by its callback. */
#include <korvu/inet_common.h>
#include <korvu/jiffies.h>
#include <korvu/net_namespace.h>
#include <korvu/printk.h>
#include <korvu/request_sock.h>
#include <korvu/snmp.h>
#include <korvu/sock.h>
#include <korvu/tcp.h>

namespace {

/* A last send this long ago makes an orphan cheap to kill. */
constexpr unsigned long TCP_ORPHAN_IDLE = 2 * TCP_RTO_MAX;

/* The zero-window probe timer: probing stops once data is in flight or
 * nothing waits, and gives up as retransmissions would. */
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
		if (tcp_out_of_resources(sk, true))
			return;
	}
	if (icsk->icsk_probes_out >= max_probes)
		tcp_write_err(sk);
	else
		tcp_send_probe0(sk);
}

/* An orphan in FIN-WAIT-2 whose keepalive timer ran out: the rest of its
 * lifetime goes to a time-wait socket, or it ends with a reset. */
void tcp_finish_orphan_fin_wait2(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);

	if (READ_ONCE(tp->linger2) >= 0) {
		const int tmo = tcp_fin_time(sk) - TCP_TIMEWAIT_LEN;

		if (tmo > 0) {
			tcp_time_wait(sk, TCP_FIN_WAIT2, tmo);
			return;
		}
	}
	tcp_send_active_reset(sk, GFP_ATOMIC, SK_RST_REASON_TCP_STATE);
	tcp_done(sk);
}

} // namespace

extern "C" {

void tcp_rearm_rto(struct sock *sk)
{
	const struct inet_connection_sock *icsk = inet_csk(sk);
	struct tcp_sock *tp = tcp_sk(sk);

	/* The timer serves the SYN-ACK of a passive fast open. */
	if (rcu_access_pointer(tp->fastopen_rsk))
		return;
	if (!tp->packets_out) {
		inet_csk_clear_xmit_timer(sk, ICSK_TIME_RETRANS);
		return;
	}
	unsigned long rto = icsk->icsk_rto;
	/* A probe or reordering time-out armed the timer: keep the head's
	 * own deadline rather than restarting the full time-out. */
	if (icsk->icsk_pending == ICSK_TIME_REO_TIMEOUT || icsk->icsk_pending == ICSK_TIME_LOSS_PROBE)
		rto = usecs_to_jiffies((unsigned int)max(tcp_rto_delta_us(sk), (s64)1));
	const unsigned long when = rto + tcp_pacing_delay(sk);
	if (when > TCP_RTO_MAX)
		pr_debug("TCP: retransmission timer of %p capped: wanted %lu jiffies\n", sk, when);
	tcp_reset_xmit_timer(sk, ICSK_TIME_RETRANS, rto, TCP_RTO_MAX);
}

s64 tcp_rto_delta_us(const struct sock *sk)
{
	const struct inet_connection_sock *icsk = inet_csk(sk);
	const struct tcp_sock *tp = tcp_sk(sk);
	const struct sk_buff *head = tcp_rtx_queue_head(sk);

	if (WARN_ONCE(!head,
		      "rtx queue emtpy: out:%u sacked:%u lost:%u retrans:%u tlp_high_seq:%u sk_state:%u "
		      "ca_state:%u advmss:%u mss_cache:%u pmtu:%u\n",
		      tp->packets_out, tp->sacked_out, tp->lost_out, tp->retrans_out, tp->tlp_high_seq,
		      sk->sk_state, icsk->icsk_ca_state, tp->advmss, tp->mss_cache, icsk->icsk_pmtu_cookie))
		return (s64)jiffies_to_usecs(icsk->icsk_rto);
	return (s64)(head->skb_mstamp_ns / NSEC_PER_USEC) + (s64)jiffies_to_usecs(icsk->icsk_rto) -
	       (s64)tp->tcp_mstamp;
}

void tcp_write_err(struct sock *sk)
{
	tcp_done_with_error(sk, READ_ONCE(sk->sk_err_soft) ?: ETIMEDOUT);
	NET_INC_STATS(sock_net(sk), KORVU_MIB_TCPABORTONTIMEOUT);
}

int tcp_out_of_resources(struct sock *sk, bool do_reset)
{
	struct tcp_sock *tp = tcp_sk(sk);
	int shift = 0;

	/* An orphan long silent, or one that would not be reset, counts double;
	 * one with an error pending double again. */
	if ((s32)((u32)jiffies - tp->lsndtime) > (s32)TCP_ORPHAN_IDLE || !do_reset)
		shift++;
	if (READ_ONCE(sk->sk_err_soft))
		shift++;

	if (tcp_check_oom(sk, shift)) {
		/* Tell the peer unless it went quiet long ago or cannot
		 * listen (closed window, nothing in flight). */
		if ((s32)((u32)jiffies - tp->lsndtime) <= (s32)TCP_TIMEWAIT_LEN || (!tp->snd_wnd && !tp->packets_out))
			do_reset = true;
		if (do_reset)
			tcp_send_active_reset(sk, GFP_ATOMIC, SK_RST_REASON_TCP_ABORT_ON_MEMORY);
		tcp_done(sk);
		NET_INC_STATS(sock_net(sk), KORVU_MIB_TCPABORTONMEMORY);
		return 1;
	}
	if (!check_net(sock_net(sk))) {
		/* The namespace is going: no reset. */
		tcp_done(sk);
		return 1;
	}
	return 0;
}

void tcp_syn_ack_timeout(const struct request_sock *req)
{
	struct net *net = inet_rsk(req)->ireq_net;

	__NET_INC_STATS(net, KORVU_MIB_TCPTIMEOUTS);
}

void tcp_write_timer_handler(struct sock *sk)
{
	struct inet_connection_sock *icsk = inet_csk(sk);

	if (((1 << sk->sk_state) & (TCPF_STATE(TCP_CLOSE) | TCPF_STATE(TCP_LISTEN))) || !icsk->icsk_pending)
		return;
	if (time_after(icsk->icsk_timeout, jiffies)) {
		/* Fired early, or the event moved: wait for it. */
		sk_reset_timer(sk, &icsk->icsk_retransmit_timer, icsk->icsk_timeout);
		return;
	}
	tcp_mstamp_refresh(tcp_sk(sk));
	switch (icsk->icsk_pending) {
	case ICSK_TIME_REO_TIMEOUT:
		tcp_rack_reo_timeout(sk);
		break;
	case ICSK_TIME_LOSS_PROBE:
		tcp_send_loss_probe(sk);
		break;
	case ICSK_TIME_RETRANS:
		icsk->icsk_pending = 0;
		tcp_retransmit_timer(sk);
		break;
	case ICSK_TIME_PROBE0:
		icsk->icsk_pending = 0;
		tcp_probe_timer(sk);
		break;
	default:
		break;
	}
}

void tcp_write_timer(struct timer_list *t)
{
	struct inet_connection_sock *icsk = from_timer(icsk, t, icsk_retransmit_timer);
	struct sock *sk = &icsk->icsk_inet.sk;

	bh_lock_sock(sk);
	if (!sock_owned_by_user(sk)) {
		tcp_write_timer_handler(sk);
	} else if (!test_and_set_bit(TCP_WRITE_TIMER_DEFERRED, &sk->sk_tsq_flags)) {
		/* The owner's release runs it; that deferral holds a reference. */
		sock_hold(sk);
	}
	bh_unlock_sock(sk);
	sock_put(sk);
}

void tcp_set_keepalive(struct sock *sk, int val)
{
	if ((1 << sk->sk_state) & (TCPF_STATE(TCP_CLOSE) | TCPF_STATE(TCP_LISTEN)))
		return;
	if (val && !sock_flag(sk, SOCK_KEEPOPEN)) {
		const struct tcp_sock *tp = tcp_sk(sk);
		const u32 when = tp->keepalive_time ?: (u32)READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_keepalive_time);

		inet_csk_reset_keepalive_timer(sk, when);
	} else if (!val) {
		inet_csk_delete_keepalive_timer(sk);
	}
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
	if (sk->sk_state == TCP_FIN_WAIT2 && sock_flag(sk, SOCK_DEAD)) {
		tcp_finish_orphan_fin_wait2(sk);
		goto out;
	}
	if (!sock_flag(sk, SOCK_KEEPOPEN) || ((1 << sk->sk_state) & (TCPF_STATE(TCP_CLOSE) | TCPF_STATE(TCP_SYN_SENT))))
		goto out;
	{
		const u32 keepalive_time = tp->keepalive_time ?: (u32)READ_ONCE(net->ipv4.sysctl_tcp_keepalive_time);
		const u32 keepalive_intvl = tp->keepalive_intvl ?: (u32)READ_ONCE(net->ipv4.sysctl_tcp_keepalive_intvl);
		const u32 keepalive_probes = tp->keepalive_probes ?: READ_ONCE(net->ipv4.sysctl_tcp_keepalive_probes);
		u32 elapsed = keepalive_time;

		if (!tp->packets_out && !tcp_send_head(sk)) {
			const u32 now = (u32)jiffies;
			elapsed = min(now - icsk->icsk_ack.lrcvtime, now - tp->rcv_tstamp);
			if (elapsed >= keepalive_time) {
				const u32 user_timeout = READ_ONCE(icsk->icsk_user_timeout);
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
					/* Local congestion: soon, not a probe's time. */
					elapsed = TCP_RESOURCE_PROBE_INTERVAL;
				}
			} else {
				elapsed = keepalive_time - elapsed;
			}
		}
		inet_csk_reset_keepalive_timer(sk, elapsed);
	}
out:
	bh_unlock_sock(sk);
	sock_put(sk);
}

} // extern "C"
