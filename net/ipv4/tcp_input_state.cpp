/* The receive state machine of every state but ESTABLISHED: SYNs handed
 * from a listener to its family, the active open (with client fast open
 * and crossed SYNs), the end of a passive handshake, and the closing
 * states. Also the reaction to an accepted reset, the SYN-ACK round-trip
 * sample, the challenge ACK of a request and the SYN-flood decision.
 *
 * The caller owns the socket. A non-zero result is a drop reason that
 * tells the caller to answer with a reset; zero means the segment was
 * consumed here. */
#include <korvu/bottom_half.h>
#include <korvu/errno.h>
#include <korvu/inet_common.h>
#include <korvu/inet_connection_sock.h>
#include <korvu/jiffies.h>
#include <korvu/net_namespace.h>
#include <korvu/printk.h>
#include <korvu/rcupdate.h>
#include <korvu/request_sock.h>
#include <korvu/skbuff.h>
#include <korvu/snmp.h>
#include <korvu/sock.h>
#include <korvu/tcp.h>
#include <korvu/timekeeping.h>
#include <uapi/korvu/siginfo.h>

namespace {

constexpr s64 TCP_PAWS_24DAYS = 2147483647LL / 1000000;


bool tcp_in_pingpong(const struct sock *sk)
{
	return inet_csk(sk)->icsk_ack.pingpong >= READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_pingpong_thresh);
}

/* Everything sent, FIN included, is acknowledged. */
bool tcp_all_acked(const struct tcp_sock *tp) { return tp->snd_una == tp->write_seq; }

/* The time stamp of a segment that arrives with none stored yet fails
 * only against a stored one that is not too old. */
bool tcp_paws_reject_synsent(const struct tcp_options_received *rx)
{
	if ((s32)(rx->ts_recent - rx->rcv_tsval) <= 0)
		return false;
	if (ktime_get_seconds() >= (s64)rx->ts_recent_stamp + TCP_PAWS_24DAYS)
		return false;
	return rx->ts_recent != 0;
}

/* A SYN or SYN-ACK time-out was spurious when the answer echoes the
 * first transmission's stamp. */
void tcp_try_undo_spurious_syn(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);
	u32 syn_stamp = tp->retrans_stamp;

	if (tp->undo_marker && syn_stamp && tp->rx_opt.saw_tstamp && syn_stamp == tp->rx_opt.rcv_tsecr)
		tp->undo_marker = 0;
}

/* Forgets what a refused segment's options said. */
void tcp_clear_options(struct tcp_options_received *rx)
{
	rx->tstamp_ok = rx->sack_ok = 0;
	rx->wscale_ok = rx->snd_wscale = 0;
}

void tcp_data_snd_check(struct sock *sk)
{
	if (tcp_send_head(sk))
		__tcp_push_pending_frames(sk, tcp_current_mss(sk), tcp_sk(sk)->nonagle);
	tcp_check_space(sk);
}

void tcp_pred_flags_on(struct tcp_sock *tp)
{
	tp->pred_flags = htonl(((u32)(tp->tcp_header_len / 4) << 28) | 0x00100000U |
			       (tp->snd_wnd >> tp->rx_opt.snd_wscale));
}

/* The SYN-ACK of a client fast open: learn the cookie and the MSS, and
 * resend the SYN's data when the peer did not take it. True when it had
 * to be resent. */
bool tcp_rcv_fastopen_synack(struct sock *sk, struct sk_buff *synack, struct tcp_fastopen_cookie *cookie)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct sk_buff *data = tp->syn_data ? skb_rb_first(&sk->tcp_rtx_queue) : nullptr;
	u16 mss = tp->rx_opt.mss_clamp;
	u16 try_exp = 0;
	bool syn_drop = false;

	if (mss == tp->rx_opt.user_mss) {
		struct tcp_options_received opt = {};

		/* The peer's own MSS, without the local cap. */
		tcp_parse_options(sock_net(sk), synack, &opt, 0, nullptr);
		mss = opt.mss_clamp;
	}
	if (!tp->syn_fastopen) {
		/* A cookie that was never asked for. */
		cookie->len = -1;
	} else if (tp->total_retrans) {
		/* SYNs with data may be dropped by middle boxes: lost ones
		 * without a cookie in reply mean so. */
		syn_drop = cookie->len < 0 && data;
	} else if (cookie->len < 0 && !tp->syn_data) {
		/* No cookie for a plain request: try the other option form. */
		try_exp = tp->syn_fastopen_exp ? 2 : 1;
	}
	tcp_fastopen_cache_set(sk, mss, cookie, syn_drop, try_exp);

	if (data) {
		/* Data of the SYN left unacknowledged. */
		tp->fastopen_client_fail = tp->total_retrans ? TFO_SYN_RETRANSMITTED : TFO_DATA_NOT_ACKED;
		for (struct sk_buff *skb = data; skb; skb = skb_rb_next(skb))
			tcp_mark_skb_lost(sk, skb);
		tcp_non_congestion_loss_retransmit(sk);
		NET_INC_STATS(sock_net(sk), KORVU_MIB_TCPFASTOPENACTIVEFAIL);
		return true;
	}
	tp->syn_data_acked = tp->syn_data;
	if (tp->syn_data_acked) {
		NET_INC_STATS(sock_net(sk), KORVU_MIB_TCPFASTOPENACTIVE);
		if (tp->delivered > 1)
			--tp->delivered;
	}
	tcp_fastopen_add_skb(sk, synack);
	return false;
}

/* SYN-SENT: a negative result (−1) asks the caller for the common tail
 * (urgent data, free, push); otherwise the result is final. */
int tcp_rcv_synsent_state_process(struct sock *sk, struct sk_buff *skb, const struct tcphdr *th)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	struct tcp_sock *tp = tcp_sk(sk);
	struct tcp_fastopen_cookie foc = {};
	const int saved_clamp = tp->rx_opt.mss_clamp;
	int reason = SKB_DROP_REASON_NOT_SPECIFIED;
	bool fastopen_fail;

	foc.len = -1;
	tcp_parse_options(sock_net(sk), skb, &tp->rx_opt, 0, &foc);
	if (tp->rx_opt.saw_tstamp && tp->rx_opt.rcv_tsecr)
		tp->rx_opt.rcv_tsecr -= tp->tsoffset;

	if (th->ack) {
		/* An ACK of anything but the SYN sent is answered with a reset. */
		if (!after(TCP_SKB_CB(skb)->ack_seq, tp->snd_una) || after(TCP_SKB_CB(skb)->ack_seq, tp->snd_nxt)) {
			if (icsk->icsk_retransmits == 0)
				inet_csk_reset_xmit_timer(sk, ICSK_TIME_RETRANS, TCP_TIMEOUT_MIN, TCP_RTO_MAX);
			reason = SKB_DROP_REASON_TCP_INVALID_ACK_SEQUENCE;
			goto reset_and_undo;
		}
		if (tp->rx_opt.saw_tstamp && tp->rx_opt.rcv_tsecr &&
		    !((s32)(tp->rx_opt.rcv_tsecr - tp->retrans_stamp) >= 0 &&
		      (s32)(tp->rx_opt.rcv_tsecr - tcp_time_stamp_ts(tp)) <= 0)) {
			NET_INC_STATS(sock_net(sk), KORVU_MIB_PAWSACTIVEREJECTED);
			reason = SKB_DROP_REASON_TCP_RFC7323_PAWS;
			goto reset_and_undo;
		}
		if (th->rst) {
			tcp_reset(sk, skb);
			consume_skb(skb);
			return 0;
		}
		if (!th->syn) {
			reason = SKB_DROP_REASON_TCP_FLAGS;
			goto discard_and_undo;
		}

		/* The SYN-ACK: the connection is synchronised. */
		if (!th->ece || th->cwr)
			tp->ecn_flags &= (u8)~TCP_ECN_OK;
		tp->snd_wl1 = TCP_SKB_CB(skb)->seq;
		tcp_try_undo_spurious_syn(sk);
		tcp_ack(sk, skb, ACKF_SLOWPATH);
		WRITE_ONCE(tp->rcv_nxt, TCP_SKB_CB(skb)->seq + 1);
		tp->rcv_wup = TCP_SKB_CB(skb)->seq + 1;
		/* A SYN-ACK's window is never scaled. */
		tp->snd_wnd = ntohs(th->window);
		if (!tp->rx_opt.wscale_ok) {
			tp->rx_opt.snd_wscale = tp->rx_opt.rcv_wscale = 0;
			tp->window_clamp = min(tp->window_clamp, 65535U);
		}
		if (tp->rx_opt.saw_tstamp) {
			tp->rx_opt.tstamp_ok = 1;
			tp->tcp_header_len = sizeof(struct tcphdr) + TCPOLEN_TSTAMP_ALIGNED;
			tp->advmss = (u16)(tp->advmss - TCPOLEN_TSTAMP_ALIGNED);
			tp->rx_opt.ts_recent = tp->rx_opt.rcv_tsval;
			tp->rx_opt.ts_recent_stamp = (int)ktime_get_seconds();
		} else {
			tp->tcp_header_len = sizeof(struct tcphdr);
		}
		tcp_sync_mss(sk, icsk->icsk_pmtu_cookie);
		tcp_initialize_rcv_mss(sk);
		WRITE_ONCE(tp->copied_seq, tp->rcv_nxt);
		/* Until SMC: no request for it was ever made. */
		smp_mb();
		tcp_finish_connect(sk, skb);

		fastopen_fail = (tp->syn_fastopen || tp->syn_data) && tcp_rcv_fastopen_synack(sk, skb, &foc);
		if (!sock_flag(sk, SOCK_DEAD)) {
			sk->sk_state_change(sk);
			sk_wake_async(sk, SOCK_WAKE_IO, POLL_OUT);
		}
		if (fastopen_fail)
			return -1;
		if (sk->sk_write_pending || READ_ONCE(icsk->icsk_accept_queue.rskq_defer_accept) ||
		    tcp_in_pingpong(sk)) {
			/* Data will follow soon: let it carry the ACK. */
			icsk->icsk_ack.pending |= ICSK_ACK_SCHED;
			tcp_enter_quickack_mode(sk, TCP_MAX_QUICKACKS);
			icsk->icsk_ack.ato = TCP_ATO_MIN;
			inet_csk_reset_xmit_timer(sk, ICSK_TIME_DACK, TCP_DELACK_MAX, TCP_RTO_MAX);
			consume_skb(skb);
			return 0;
		}
		tcp_send_ack(sk);
		return -1;
	}

	if (th->rst) {
		reason = SKB_DROP_REASON_TCP_RESET;
		goto discard_and_undo;
	}
	if (tp->rx_opt.ts_recent_stamp && tp->rx_opt.saw_tstamp && tcp_paws_reject_synsent(&tp->rx_opt)) {
		reason = SKB_DROP_REASON_TCP_RFC7323_PAWS;
		goto discard_and_undo;
	}
	if (th->syn) {
		/* Crossed SYNs: answer with a SYN-ACK of this side's own ISN. */
		tcp_set_state(sk, TCP_SYN_RECV);
		if (tp->rx_opt.saw_tstamp) {
			tp->rx_opt.tstamp_ok = 1;
			tp->rx_opt.ts_recent = tp->rx_opt.rcv_tsval;
			tp->rx_opt.ts_recent_stamp = (int)ktime_get_seconds();
			tp->tcp_header_len = sizeof(struct tcphdr) + TCPOLEN_TSTAMP_ALIGNED;
		} else {
			tp->tcp_header_len = sizeof(struct tcphdr);
		}
		WRITE_ONCE(tp->rcv_nxt, TCP_SKB_CB(skb)->seq + 1);
		WRITE_ONCE(tp->copied_seq, tp->rcv_nxt);
		tp->rcv_wup = TCP_SKB_CB(skb)->seq + 1;
		tp->snd_wnd = ntohs(th->window);
		tp->snd_wl1 = TCP_SKB_CB(skb)->seq;
		tp->max_window = tp->snd_wnd;
		if (!(th->ece && th->cwr))
			tp->ecn_flags &= (u8)~TCP_ECN_OK;
		tcp_mtup_init(sk);
		tcp_sync_mss(sk, icsk->icsk_pmtu_cookie);
		tcp_initialize_rcv_mss(sk);
		tcp_send_synack(sk);
		/* Data in a crossed SYN is not taken: the peer resends it. */
		consume_skb(skb);
		return 0;
	}
	goto discard_and_undo;

discard_and_undo:
	tcp_clear_options(&tp->rx_opt);
	tp->rx_opt.mss_clamp = (u16)saved_clamp;
	tcp_drop_reason(sk, skb, (enum skb_drop_reason)reason);
	return 0;

reset_and_undo:
	tcp_clear_options(&tp->rx_opt);
	tp->rx_opt.mss_clamp = (u16)saved_clamp;
	return reason;
}

} // namespace

extern "C" {

void tcp_reset(struct sock *sk, struct sk_buff *skb)
{
	int err;

	(void)skb;
	/* Until Multipath TCP: no subflow reads the reset's options. */
	switch (sk->sk_state) {
	case TCP_SYN_SENT:
		err = ECONNREFUSED;
		break;
	case TCP_CLOSE_WAIT:
		err = EPIPE;
		break;
	case TCP_CLOSE:
		return;
	default:
		err = ECONNRESET;
	}
	tcp_done_with_error(sk, err);
}

void tcp_synack_rtt_meas(struct sock *sk, struct request_sock *req)
{
	struct rate_sample rs = {};
	long rtt_us = -1L;

	if (req && !req->num_retrans && tcp_rsk(req)->snt_synack) {
		s64 delta = (s64)(ktime_get_ns() / NSEC_PER_USEC - tcp_rsk(req)->snt_synack);
		rtt_us = delta > 0 ? (long)delta : 0;
	}
	tcp_ack_update_rtt(sk, ACKF_SYN_ACKED, rtt_us, -1L, rtt_us, &rs);
}

void tcp_rcv_synrecv_state_fastopen(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct request_sock *req;

	if (inet_csk(sk)->icsk_ca_state == TCP_CA_Loss && !tp->packets_out)
		tcp_try_undo_recovery(sk);
	if (tp->rto_stamp) {
		tp->total_rto_time += (u32)(ktime_get_ns() / NSEC_PER_MSEC - tp->rto_stamp);
		tp->rto_stamp = 0;
	}
	inet_csk(sk)->icsk_retransmits = 0;
	/* Keep the stamp while any retransmission may still be answered. */
	if (!tp->total_retrans)
		tp->retrans_stamp = 0;
	req = rcu_dereference_protected(tp->fastopen_rsk, true);
	reqsk_fastopen_remove(sk, req, false);
	/* The SYN-ACK timer becomes the data's. */
	tcp_rearm_rto(sk);
}

void tcp_reqsk_send_challenge_ack(struct sock *sk, struct sk_buff *skb, struct request_sock *req)
{
	struct net *net = sock_net(sk);

	if (tcp_oow_rate_limited(net, skb, KORVU_MIB_TCPACKSKIPPEDCHALLENGE, &tcp_rsk(req)->last_oow_ack_time))
		return;
	if (!tcp_challenge_ack_allowed(net))
		return;
	NET_INC_STATS(net, KORVU_MIB_TCPCHALLENGEACK);
	req->rsk_ops->send_ack(sk, skb, req);
}

bool tcp_syn_flood_action(struct sock *sk, const char *proto)
{
	struct request_sock_queue *queue = &inet_csk(sk)->icsk_accept_queue;
	struct net *net = sock_net(sk);
	u8 syncookies = READ_ONCE(net->ipv4.sysctl_tcp_syncookies);
	const char *msg = "Dropping request";
	bool want_cookie = false;

	if (syncookies) {
		msg = "Sending cookies";
		want_cookie = true;
		__NET_INC_STATS(net, KORVU_MIB_TCPREQQFULLDOCOOKIES);
	} else {
		__NET_INC_STATS(net, KORVU_MIB_TCPREQQFULLDROP);
	}
	if (syncookies != 2 && !xchg(&queue->synflood_warned, 1U)) {
		if (sk->sk_family == AF_INET6)
			pr_info_ratelimited("TCP: %s: Possible SYN flooding on port [%pI6c]:%u. %s.\n", proto,
					    sk->sk_v6_rcv_saddr, sk->sk_num, msg);
		else
			pr_info_ratelimited("TCP: %s: Possible SYN flooding on port %pI4:%u. %s.\n", proto,
					    &sk->sk_rcv_saddr, sk->sk_num, msg);
	}
	return want_cookie;
}

int tcp_rcv_state_process(struct sock *sk, struct sk_buff *skb)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct inet_connection_sock *icsk = inet_csk(sk);
	const struct tcphdr *th = tcp_hdr(skb);
	struct request_sock *req;
	int reason = SKB_DROP_REASON_NOT_SPECIFIED;
	int queued = 0;

	switch (sk->sk_state) {
	case TCP_CLOSE:
		reason = SKB_DROP_REASON_TCP_CLOSE;
		goto discard;

	case TCP_LISTEN:
		if (th->ack)
			return SKB_DROP_REASON_TCP_FLAGS;
		if (th->rst) {
			reason = SKB_DROP_REASON_TCP_RESET;
			goto discard;
		}
		if (th->syn) {
			if (th->fin) {
				reason = SKB_DROP_REASON_TCP_FLAGS;
				goto discard;
			}
			/* From the backlog too, so soft interrupts are held
			 * off around the request's creation. */
			rcu_read_lock();
			local_bh_disable();
			icsk->icsk_af_ops->conn_request(sk, skb);
			local_bh_enable();
			rcu_read_unlock();
			consume_skb(skb);
			return 0;
		}
		reason = SKB_DROP_REASON_TCP_FLAGS;
		goto discard;

	case TCP_SYN_SENT: {
		tp->rx_opt.saw_tstamp = 0;
		tcp_mstamp_refresh(tp);
		int r = tcp_rcv_synsent_state_process(sk, skb, th);
		if (r >= 0)
			return r;
		tcp_urg(sk, skb, th);
		__kfree_skb(skb);
		tcp_data_snd_check(sk);
		return 0;
	}
	default:
		break;
	}

	tcp_mstamp_refresh(tp);
	tp->rx_opt.saw_tstamp = 0;
	req = rcu_dereference_protected(tp->fastopen_rsk, true);
	if (req) {
		bool req_stolen;

		WARN_ON_ONCE(sk->sk_state != TCP_SYN_RECV && sk->sk_state != TCP_FIN_WAIT1);
		if (!tcp_check_req(sk, skb, req, true, &req_stolen)) {
			reason = SKB_DROP_REASON_TCP_FASTOPEN;
			goto discard;
		}
	}

	if (!th->ack && !th->rst && !th->syn) {
		reason = SKB_DROP_REASON_TCP_FLAGS;
		goto discard;
	}
	if (!tcp_validate_incoming(sk, skb, th, 0))
		return 0;

	{
		int acceptable = tcp_ack(sk, skb, ACKF_SLOWPATH | ACKF_UPDATE_TS_RECENT | ACKF_NO_CHALLENGE_ACK);

		if (acceptable <= 0) {
			if (sk->sk_state == TCP_SYN_RECV)
				return acceptable < 0 ? -acceptable : (int)SKB_DROP_REASON_TCP_OLD_ACK;
			/* An old ACK is fine while closing. */
			if (acceptable < 0) {
				tcp_send_challenge_ack(sk);
				reason = -acceptable;
				goto discard;
			}
		}
	}

	switch (sk->sk_state) {
	case TCP_SYN_RECV:
		tp->delivered++;
		if (!tp->srtt_us)
			tcp_synack_rtt_meas(sk, req);
		if (req) {
			tcp_rcv_synrecv_state_fastopen(sk);
		} else {
			tcp_try_undo_spurious_syn(sk);
			tp->retrans_stamp = 0;
			tcp_init_transfer(sk, BPF_SOCK_OPS_PASSIVE_ESTABLISHED_CB, skb);
			WRITE_ONCE(tp->copied_seq, tp->rcv_nxt);
		}
		smp_mb();
		tcp_set_state(sk, TCP_ESTABLISHED);
		sk->sk_state_change(sk);
		if (sk->sk_socket)
			sk_wake_async(sk, SOCK_WAKE_IO, POLL_OUT);
		tp->snd_una = TCP_SKB_CB(skb)->ack_seq;
		tp->snd_wnd = (u32)ntohs(th->window) << tp->rx_opt.snd_wscale;
		tp->snd_wl1 = TCP_SKB_CB(skb)->seq;
		if (tp->rx_opt.tstamp_ok)
			tp->advmss = (u16)(tp->advmss - TCPOLEN_TSTAMP_ALIGNED);
		if (!icsk->icsk_ca_ops || !icsk->icsk_ca_ops->cong_control)
			tcp_update_pacing_rate(sk);
		tp->lsndtime = (u32)jiffies;
		tcp_initialize_rcv_mss(sk);
		tcp_pred_flags_on(tp);
		if (sk->sk_shutdown & SEND_SHUTDOWN)
			tcp_shutdown(sk, SEND_SHUTDOWN);
		break;

	case TCP_FIN_WAIT1: {
		if (req)
			tcp_rcv_synrecv_state_fastopen(sk);
		if (!tcp_all_acked(tp))
			break;
		tcp_set_state(sk, TCP_FIN_WAIT2);
		WRITE_ONCE(sk->sk_shutdown, sk->sk_shutdown | SEND_SHUTDOWN);
		WRITE_ONCE(sk->sk_dst_pending_confirm, 1);
		if (!sock_flag(sk, SOCK_DEAD)) {
			/* The lingering close waits for this. */
			sk->sk_state_change(sk);
			break;
		}
		if (READ_ONCE(tp->linger2) < 0) {
			tcp_done(sk);
			NET_INC_STATS(sock_net(sk), KORVU_MIB_TCPABORTONDATA);
			return SKB_DROP_REASON_TCP_ABORT_ON_DATA;
		}
		if (TCP_SKB_CB(skb)->end_seq != TCP_SKB_CB(skb)->seq &&
		    after(TCP_SKB_CB(skb)->end_seq - th->fin, tp->rcv_nxt)) {
			/* Data for a socket nobody can read any more. */
			if (tp->syn_fastopen && th->fin)
				tcp_fastopen_active_disable(sk);
			tcp_done(sk);
			NET_INC_STATS(sock_net(sk), KORVU_MIB_TCPABORTONDATA);
			return SKB_DROP_REASON_TCP_ABORT_ON_DATA;
		}
		int tmo = tcp_fin_time(sk);
		if (tmo > TCP_TIMEWAIT_LEN) {
			inet_csk_reset_keepalive_timer(sk, (unsigned long)(tmo - TCP_TIMEWAIT_LEN));
		} else if (th->fin || sock_owned_by_user(sk)) {
			/* A FIN to come, or the owner may still run: the
			 * keepalive timer hands the rest to time-wait. */
			inet_csk_reset_keepalive_timer(sk, (unsigned long)tmo);
		} else {
			tcp_time_wait(sk, TCP_FIN_WAIT2, tmo);
			goto consume;
		}
		break;
	}
	case TCP_CLOSING:
		if (tcp_all_acked(tp)) {
			tcp_time_wait(sk, TCP_TIME_WAIT, 0);
			goto consume;
		}
		break;

	case TCP_LAST_ACK:
		if (tcp_all_acked(tp)) {
			tcp_update_metrics(sk);
			tcp_done(sk);
			goto consume;
		}
		break;
	default:
		break;
	}

	tcp_urg(sk, skb, th);

	switch (sk->sk_state) {
	case TCP_CLOSE_WAIT:
	case TCP_CLOSING:
	case TCP_LAST_ACK:
		if (!before(TCP_SKB_CB(skb)->seq, tp->rcv_nxt)) {
			/* Until Multipath TCP: no subflow to drop it for. */
			break;
		}
		[[fallthrough]];
	case TCP_FIN_WAIT1:
	case TCP_FIN_WAIT2:
		if (sk->sk_shutdown & RCV_SHUTDOWN) {
			if (TCP_SKB_CB(skb)->end_seq != TCP_SKB_CB(skb)->seq &&
			    after(TCP_SKB_CB(skb)->end_seq - th->fin, tp->rcv_nxt)) {
				NET_INC_STATS(sock_net(sk), KORVU_MIB_TCPABORTONDATA);
				tcp_reset(sk, skb);
				return SKB_DROP_REASON_TCP_ABORT_ON_DATA;
			}
		}
		[[fallthrough]];
	case TCP_ESTABLISHED:
		tcp_data_queue(sk, skb);
		queued = 1;
		break;
	default:
		break;
	}

	if (sk->sk_state != TCP_CLOSE) {
		tcp_data_snd_check(sk);
		if (icsk->icsk_ack.pending & ICSK_ACK_SCHED)
			__tcp_ack_snd_check(sk, 1);
	}
	if (!queued) {
discard:
		tcp_drop_reason(sk, skb, (enum skb_drop_reason)reason);
	}
	return 0;

consume:
	__kfree_skb(skb);
	return 0;
}

} // extern "C"
