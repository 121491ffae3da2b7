/* Retransmission: the loop loss recovery runs after each ACK to resend
 * data marked lost, the bookkeeping around one retransmission, and the
 * retransmission time-out with its back-off, give-up limits, zero-window
 * probing, the passive fast-open SYN-ACK and black-hole MTU detection.
 * The caller owns the socket (the time-out runs from the transmit timer
 * with the spin lock held and no task owning it). */
#include <korvu/dst.h>
#include <korvu/inet_connection_sock.h>
#include <korvu/jiffies.h>
#include <korvu/request_sock.h>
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

/* The route is doubted: its family may give up a cached path. */
void dst_negative_advice(struct sock *sk)
{
	struct dst_entry *dst = rcu_dereference_protected(sk->sk_dst_cache, true);

	if (dst && dst->ops && dst->ops->negative_advice)
		dst->ops->negative_advice(sk, dst);
}

/* A black hole eats large segments: switch probing on, or lower the
 * floor of the search, and resynchronise the segment size. */
void mtu_probing(struct inet_connection_sock *icsk, struct sock *sk)
{
	const struct net *net = sock_net(sk);

	if (!READ_ONCE(net->ipv4.sysctl_tcp_mtu_probing))
		return;
	if (!icsk->icsk_mtup.enabled) {
		icsk->icsk_mtup.enabled = 1;
		icsk->icsk_mtup.probe_timestamp = (u32)jiffies;
	} else {
		int mss = tcp_mtu_to_mss(sk, icsk->icsk_mtup.search_low) >> 1;
		mss = min(READ_ONCE(net->ipv4.sysctl_tcp_base_mss), mss);
		mss = max(mss, READ_ONCE(net->ipv4.sysctl_tcp_mtu_probe_floor));
		mss = max(mss, READ_ONCE(net->ipv4.sysctl_tcp_min_snd_mss));
		icsk->icsk_mtup.search_low = tcp_mss_to_mtu(sk, mss);
	}
	tcp_sync_mss(sk, icsk->icsk_pmtu_cookie);
}

/* An orphan's retries: none once it has a soft error and a maximal
 * RTO, about 100 s when the setting is 0 and it is still alive. */
unsigned int orphan_retries(const struct sock *sk, bool alive)
{
	unsigned int retries = READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_orphan_retries);

	if (READ_ONCE(sk->sk_err_soft) && !alive)
		retries = 0;
	if (retries == 0 && alive)
		retries = 8;
	return retries;
}

/* Whether retransmission went on too long; ends the connection when it
 * did, else may move the flow to another path. */
bool write_timeout(struct sock *sk)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	struct tcp_sock *tp = tcp_sk(sk);
	struct net *net = sock_net(sk);
	bool expired = false;
	unsigned int retry_until;

	if ((1 << sk->sk_state) & (TCPF_STATE(TCP_SYN_SENT) | TCPF_STATE(TCP_SYN_RECV))) {
		if (icsk->icsk_retransmits)
			dst_negative_advice(sk);
		retry_until = icsk->icsk_syn_retries ?: READ_ONCE(net->ipv4.sysctl_tcp_syn_retries);
		if (sk->sk_state == TCP_SYN_SENT)
			retry_until += READ_ONCE(net->ipv4.sysctl_tcp_syn_linear_timeouts);
		expired = icsk->icsk_retransmits >= retry_until;
	} else {
		if (retransmits_timed_out(sk, READ_ONCE(net->ipv4.sysctl_tcp_retries1), 0)) {
			mtu_probing(icsk, sk);
			dst_negative_advice(sk);
		}
		retry_until = READ_ONCE(net->ipv4.sysctl_tcp_retries2);
		if (sock_flag(sk, SOCK_DEAD)) {
			const bool alive = icsk->icsk_rto < TCP_RTO_MAX;
			retry_until = orphan_retries(sk, alive);
			const bool do_reset = alive || !retransmits_timed_out(sk, retry_until, 0);
			if (tcp_out_of_resources(sk, do_reset))
				return true;
		}
	}
	if (!expired)
		expired = retransmits_timed_out(sk, retry_until, READ_ONCE(icsk->icsk_user_timeout));
	tcp_fastopen_active_detect_blackhole(sk, expired);
	/* Until BPF control groups: no program asked for RTO callbacks. */
	if (expired) {
		tcp_write_err(sk);
		return true;
	}
	/* Another path may get through where this one does not. */
	if (sk_txhash_repath(sk)) {
		tp->timeout_rehash++;
		NET_INC_STATS(net, KORVU_MIB_TCPTIMEOUTREHASH);
	}
	return false;
}

/* The retransmission timer clamped to what is left of the user
 * time-out. */
unsigned long clamp_rto_to_user_timeout(const struct sock *sk)
{
	const struct inet_connection_sock *icsk = inet_csk(sk);
	const u32 user_timeout = READ_ONCE(icsk->icsk_user_timeout);
	const struct tcp_sock *tp = tcp_sk(sk);

	if (!user_timeout || !tp->retrans_stamp)
		return icsk->icsk_rto;
	const u32 now_ms = tp->tcp_usec_ts ? (u32)(tp->tcp_mstamp / 1000) : tcp_time_stamp_ts(tp);
	const u32 start_ms = tp->tcp_usec_ts ? tp->retrans_stamp / 1000 : tp->retrans_stamp;
	const s32 remaining = (s32)(user_timeout - (now_ms - start_ms));
	if (remaining <= 0)
		return 1;
	return min((unsigned long)icsk->icsk_rto, msecs_to_jiffies((unsigned int)remaining));
}

void update_rto_stats(struct sock *sk)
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

/* A passive fast-open child's time-out resends its SYN-ACK. */
void fastopen_synack_timer(struct sock *sk, struct request_sock *req)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	struct tcp_sock *tp = tcp_sk(sk);

	req->rsk_ops->syn_ack_timeout(req);
	const unsigned int max_retries =
		icsk->icsk_syn_retries ?: READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_synack_retries) + 1U;
	if (req->num_timeout >= max_retries) {
		tcp_write_err(sk);
		return;
	}
	/* The second time-out: the data sent with the SYN-ACK is lost too. */
	if (icsk->icsk_retransmits == 1)
		tcp_enter_loss(sk);
	inet_rtx_syn_ack(sk, req);
	req->num_timeout++;
	update_rto_stats(sk);
	if (!tp->retrans_stamp)
		tp->retrans_stamp = tcp_time_stamp_ts(tp);
	inet_csk_reset_xmit_timer(sk, ICSK_TIME_RETRANS, (unsigned long)req->timeout << req->num_timeout, TCP_RTO_MAX);
}

} // namespace

extern "C" {

int tcp_trim_head(struct sock *sk, struct sk_buff *skb, u32 len)
{
	struct tcp_skb_cb *cb = TCP_SKB_CB(skb);

	if (WARN_ON(len > skb->len))
		return -ENOMEM;
	/* A clone still below the stack keeps the old data. */
	if (skb_unclone_keeptruesize(skb, GFP_ATOMIC))
		return -ENOMEM;
	/* The linear part first, then the page fragments. */
	const u32 head = min(len, skb_headlen(skb));
	if (head)
		__skb_pull(skb, head);
	if (len > head)
		__pskb_trim_head(skb, (int)(len - head));
	const int delta_truesize = (int)len;
	cb->seq += len;
	if (delta_truesize) {
		skb->truesize -= (unsigned int)delta_truesize;
		sk_wmem_queued_add(sk, -delta_truesize);
		/* User pages of a pure zero-copy buffer were never charged. */
		if (!skb_zcopy_pure(skb))
			sk_mem_uncharge(sk, delta_truesize);
	}
	/* Any segment count other than 1 is recomputed. */
	if (tcp_skb_pcount(skb) > 1)
		tcp_set_skb_tso_segs(skb, (unsigned int)tcp_skb_mss(skb));
	return 0;
}

void tcp_retransmit_timer(struct sock *sk)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	struct tcp_sock *tp = tcp_sk(sk);
	struct net *net = sock_net(sk);

	struct request_sock *req = rcu_dereference_protected(tp->fastopen_rsk, true);
	if (req) {
		WARN_ON_ONCE(sk->sk_state != TCP_SYN_RECV && sk->sk_state != TCP_FIN_WAIT1);
		fastopen_synack_timer(sk, req);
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
		const struct inet_sock *inet = inet_sk(sk);
		if (sk->sk_family == AF_INET)
			pr_debug("Probing zero-window on %pI4:%u/%u, seq=%u:%u, recv %ums ago, lasting %ums\n",
				 &inet->inet_daddr, ntohs(inet->inet_dport), inet->inet_num, tp->snd_una, tp->snd_nxt,
				 jiffies_to_msecs(jiffies - tp->rcv_tstamp), rtx_delta);
		const u32 user_timeout = READ_ONCE(icsk->icsk_user_timeout);
		u32 limit_ms = jiffies_to_msecs(2 * TCP_RTO_MAX);
		if (user_timeout)
			limit_ms = min(limit_ms, user_timeout);
		if ((user_timeout && rtx_delta > user_timeout) ||
		    ((u32)(icsk->icsk_timeout - tp->rcv_tstamp) > msecs_to_jiffies(limit_ms) && rtx_delta > limit_ms)) {
			tcp_write_err(sk);
			return;
		}
		tcp_enter_loss(sk);
		tcp_retransmit_skb(sk, skb, 1);
		__sk_dst_reset(sk);
		goto out_reset_timer;
	}

	NET_INC_STATS(net, KORVU_MIB_TCPTIMEOUTS);
	if (write_timeout(sk))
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
	update_rto_stats(sk);
	if (tcp_retransmit_skb(sk, tcp_rtx_queue_head(sk), 1) > 0) {
		/* Local congestion: retry soon, without backing off. */
		inet_csk_reset_xmit_timer(sk, ICSK_TIME_RETRANS, TCP_RESOURCE_PROBE_INTERVAL, TCP_RTO_MAX);
		return;
	}

	if (sk->sk_state == TCP_ESTABLISHED &&
	    (tp->thin_lto || READ_ONCE(net->ipv4.sysctl_tcp_thin_linear_timeouts)) &&
	    tp->packets_out < 4 && tp->snd_ssthresh < TCP_INFINITE_SSTHRESH &&
	    icsk->icsk_retransmits <= 6) {
		/* A thin stream (few segments sent and unacknowledged; what
		 * is in flight is nothing once the loss state marked it all)
		 * cannot trigger fast retransmit: its first time-outs stay
		 * linear. */
		icsk->icsk_backoff = 0;
		const u32 rto = (u32)usecs_to_jiffies((tp->srtt_us >> 3) + tp->rttvar_us);
		icsk->icsk_rto = clamp(rto, (u32)usecs_to_jiffies(tcp_rto_min_us(sk)), (u32)TCP_RTO_MAX);
	} else if (!(sk->sk_state == TCP_SYN_SENT &&
		     tp->total_rto <= READ_ONCE(net->ipv4.sysctl_tcp_syn_linear_timeouts))) {
		icsk->icsk_backoff++;
		icsk->icsk_rto = min(icsk->icsk_rto << 1, TCP_RTO_MAX);
	}

out_reset_timer:
	tcp_reset_xmit_timer(sk, ICSK_TIME_RETRANS, clamp_rto_to_user_timeout(sk), TCP_RTO_MAX);
	if (retransmits_timed_out(sk, READ_ONCE(net->ipv4.sysctl_tcp_retries1) + 1, 0))
		__sk_dst_reset(sk);
}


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
