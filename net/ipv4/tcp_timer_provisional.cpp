/* Until TCP's retransmission queue: the retransmission time-out with
 * its back-off and give-up rule (orphans that hold too much are killed
 * first, a fast-open child resends its SYN-ACK, thin streams back off
 * linearly); black-hole MTU probing and transmit-hash changes are left
 * out. */
#include <korvu/inet_common.h>
#include <korvu/jiffies.h>
#include <korvu/net_namespace.h>
#include <korvu/printk.h>
#include <korvu/request_sock.h>
#include <korvu/snmp.h>
#include <korvu/sock.h>
#include <korvu/tcp.h>

namespace {

/* Time-outs a thin stream takes without backing off. */
constexpr unsigned int TCP_THIN_LINEAR_RETRIES = 6;

/* Whether retransmission went on too long; ends the connection when it
 * did. */
bool tcp_write_timeout(struct sock *sk)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	struct net *net = sock_net(sk);
	bool expired = false;
	unsigned int retry_until;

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
			if (READ_ONCE(sk->sk_err_soft) && !alive)
				retries = 0;
			else if (!retries && alive)
				retries = 8;
			retry_until = retries;
			/* An orphan that holds too much goes now. */
			if (tcp_out_of_resources(sk, alive || !retransmits_timed_out(sk, retry_until, 0)))
				return true;
		}
	}
	if (!expired)
		expired = retransmits_timed_out(sk, retry_until, READ_ONCE(icsk->icsk_user_timeout));
	if (expired) {
		tcp_write_err(sk);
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

	if (!user_timeout || !tp->retrans_stamp)
		return icsk->icsk_rto;
	const u32 now_ms = tp->tcp_usec_ts ? (u32)(tp->tcp_mstamp / 1000) : tcp_time_stamp_ts(tp);
	const u32 start_ms = tp->tcp_usec_ts ? tp->retrans_stamp / 1000 : tp->retrans_stamp;
	s32 remaining = (s32)(user_timeout - (now_ms - start_ms));
	if (remaining <= 0)
		return 1;
	return min((unsigned long)icsk->icsk_rto, msecs_to_jiffies((unsigned int)remaining));
}

void tcp_update_rto_stats(struct sock *sk)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	struct tcp_sock *tp = tcp_sk(sk);

	if (!icsk->icsk_retransmits) {
		tp->total_rto_recoveries++;
		tp->rto_stamp = (u32)(tp->tcp_mstamp / 1000);
	}
	icsk->icsk_retransmits++;
	tp->total_rto++;
}


/* Arms the transmit timer, any pending pacing delay added. */
void tcp_reset_xmit_timer(struct sock *sk, int what, unsigned long when)
{
	const struct tcp_sock *tp = tcp_sk(sk);

	if (tp->tcp_wstamp_ns > tp->tcp_clock_cache)
		when += nsecs_to_jiffies(tp->tcp_wstamp_ns - tp->tcp_clock_cache);
	inet_csk_reset_xmit_timer(sk, what, when, TCP_RTO_MAX);
}

/* A fast-open child still waiting for its handshake's end: the timer
 * resends the SYN-ACK, with the request's own back-off. */
void tcp_fastopen_synack_timer(struct sock *sk, struct request_sock *req)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	struct tcp_sock *tp = tcp_sk(sk);
	const int max_retries = icsk->icsk_syn_retries ?: READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_synack_retries) + 1;

	if (req->rsk_ops->syn_ack_timeout)
		req->rsk_ops->syn_ack_timeout(req);
	if (req->num_timeout >= max_retries) {
		tcp_write_err(sk);
		return;
	}
	/* The second time-out: the data sent meanwhile is lost too. */
	if (icsk->icsk_retransmits == 1)
		tcp_enter_loss(sk);
	inet_rtx_syn_ack(sk, req);
	req->num_timeout++;
	tcp_update_rto_stats(sk);
	if (!tp->retrans_stamp)
		tp->retrans_stamp = tcp_time_stamp_ts(tp);
	inet_csk_reset_xmit_timer(sk, ICSK_TIME_RETRANS, (unsigned long)req->timeout << req->num_timeout, TCP_RTO_MAX);
}

/* A thin stream (few segments in flight, past slow start) waits for a
 * lost segment no longer than it would for the first one. */
bool tcp_thin_linear_timeout(const struct sock *sk)
{
	const struct tcp_sock *tp = tcp_sk(sk);

	return sk->sk_state == TCP_ESTABLISHED &&
	       (tp->thin_lto || READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_thin_linear_timeouts)) &&
	       tp->packets_out < 4 && tp->snd_ssthresh < TCP_INFINITE_SSTHRESH &&
	       inet_csk(sk)->icsk_retransmits <= TCP_THIN_LINEAR_RETRIES;
}

} // namespace

extern "C" {

void tcp_retransmit_timer(struct sock *sk)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	struct tcp_sock *tp = tcp_sk(sk);
	struct net *net = sock_net(sk);
	struct request_sock *req = rcu_dereference_protected(tp->fastopen_rsk, true);

	if (req) {
		WARN_ON_ONCE(sk->sk_state != TCP_SYN_RECV && sk->sk_state != TCP_FIN_WAIT1);
		tcp_fastopen_synack_timer(sk, req);
		return;
	}
	if (!tp->packets_out)
		return;
	struct sk_buff *skb = tcp_rtx_queue_head(sk);
	if (WARN_ON_ONCE(!skb))
		return;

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

	if (tcp_thin_linear_timeout(sk)) {
		icsk->icsk_backoff = 0;
		const unsigned long rto = usecs_to_jiffies((tp->srtt_us >> 3) + tp->rttvar_us);
		icsk->icsk_rto = (u32)clamp(rto, (unsigned long)usecs_to_jiffies(tcp_rto_min_us(sk)),
					    (unsigned long)TCP_RTO_MAX);
	} else if (!(sk->sk_state == TCP_SYN_SENT &&
		     tp->total_rto <= READ_ONCE(net->ipv4.sysctl_tcp_syn_linear_timeouts))) {
		icsk->icsk_backoff++;
		icsk->icsk_rto = min(icsk->icsk_rto << 1, TCP_RTO_MAX);
	}

out_reset_timer:
	tcp_reset_xmit_timer(sk, ICSK_TIME_RETRANS, tcp_clamp_rto_to_user_timeout(sk));
	if (retransmits_timed_out(sk, READ_ONCE(net->ipv4.sysctl_tcp_retries1) + 1, 0))
		__sk_dst_reset(sk);
}




} // extern "C"
