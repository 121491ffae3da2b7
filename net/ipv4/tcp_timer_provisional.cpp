/* Until TCP's transmit timers: the transmit-timer dispatch and the
 * zero-window probe and keepalive timers in their smallest forms. A
 * loss-probe expiry sends the probe; the reordering time-out (no RACK
 * timer is armed) runs as a retransmission time-out; the orphan resource
 * check is left out. */
#include <korvu/inet_common.h>
#include <korvu/jiffies.h>
#include <korvu/net_namespace.h>
#include <korvu/printk.h>
#include <korvu/snmp.h>
#include <korvu/sock.h>
#include <korvu/tcp.h>

namespace {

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
	}
	if (icsk->icsk_probes_out >= max_probes)
		tcp_write_err(sk);
	else
		tcp_send_probe0(sk);
}

} // namespace

extern "C" {

void tcp_write_timer_handler(struct sock *sk)
{
	struct inet_connection_sock *icsk = inet_csk(sk);

	if (((1 << sk->sk_state) & (TCPF_STATE(TCP_CLOSE) | TCPF_STATE(TCP_LISTEN))) || !icsk->icsk_pending)
		return;
	if (time_after(icsk->icsk_timeout, jiffies)) {
		sk_reset_timer(sk, &icsk->icsk_retransmit_timer, icsk->icsk_timeout);
		return;
	}
	tcp_mstamp_refresh(tcp_sk(sk));
	const int event = icsk->icsk_pending;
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
