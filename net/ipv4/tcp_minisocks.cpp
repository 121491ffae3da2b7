/* The passive side of the handshake after the SYN: what a segment for a
 * request socket does (re-send the SYN-ACK, ACK and drop, reset,
 * challenge, wait for data under deferred accept, or make the child),
 * how the child is set up from its listener and request, its congestion
 * control, and its first segment.
 *
 * tcp_check_req runs in the receive path under RCU without the
 * listener's lock, and several processors may handle ACKs for one
 * request at once: only the one whose child replaces the request in the
 * established hash owns it (own_req); the others learn it through
 * req_stolen and their child is released by the hand-over.
 */
#include <korvu/dst.h>
#include <korvu/inet_connection_sock.h>
#include <korvu/jiffies.h>
#include <korvu/module.h>
#include <korvu/net_namespace.h>
#include <korvu/skbuff.h>
#include <korvu/snmp.h>
#include <korvu/sock.h>
#include <korvu/tcp.h>
#include <korvu/timekeeping.h>
#include <korvu/time64.h>
#include <uapi/korvu/rtnetlink.h>

namespace {

/* The reset reason of an embryonic connection killed by a bad segment. */
constexpr int RST_REASON_INVALID_SYN = 10;
/* A time stamp this old can no longer be compared (microsecond clocks
 * wrap the sign in 2147 s); a RST 60 s after the last one is taken. */
constexpr s64 PAWS_STALE_SECONDS = 2147;
constexpr s64 PAWS_MSL_SECONDS = 60;

/* PAWS for a request: its ts_recent stamp is not kept, but estimated
 * from the SYN-ACK time-out that is running. */
bool tcp_paws_reject(const struct tcp_options_received *rx_opt, bool rst)
{
	s64 now = ktime_get_seconds();

	if ((s32)(rx_opt->ts_recent - rx_opt->rcv_tsval) <= 0)
		return false;
	if (now >= rx_opt->ts_recent_stamp + PAWS_STALE_SECONDS)
		return false;
	if (!rx_opt->ts_recent)
		return false;
	if (rst && now >= rx_opt->ts_recent_stamp + PAWS_MSL_SECONDS)
		return false;
	return true;
}

/* The SYN-ACK time-out now: the base doubled per time-out, capped. */
unsigned long reqsk_timeout_now(const struct request_sock *req)
{
	unsigned long timeout = req->timeout;
	unsigned int shift = req->num_timeout;

	if (shift >= 32 || (timeout << shift) >> shift != timeout)
		return TCP_RTO_MAX;
	return min(timeout << shift, (unsigned long)TCP_RTO_MAX);
}

/* The window the SYN-ACK offered, as the peer reads it unscaled. */
u32 tcp_synack_window(const struct request_sock *req)
{
	return min(req->__req_common.skc_rcv_wnd, 65535U);
}

/* Acceptable: starts at the left edge, overlaps the window, or is empty
 * exactly at its right edge. */
bool tcp_in_window(u32 seq, u32 end_seq, u32 s_win, u32 e_win)
{
	if (seq == s_win)
		return true;
	if (after(end_seq, s_win) && before(seq, e_win))
		return true;
	return seq == e_win && seq == end_seq;
}

u32 tcp_clock_ms() { return (u32)(ktime_get_ns() / NSEC_PER_MSEC); }
u64 tcp_clock_us() { return ktime_get_ns() / NSEC_PER_USEC; }

} // namespace

extern "C" {

struct sock *tcp_check_req(struct sock *sk, struct sk_buff *skb, struct request_sock *req, bool fastopen,
			   bool *req_stolen)
{
	struct tcp_options_received tmp_opt = {};
	struct tcp_request_sock *treq = tcp_rsk(req);
	const struct tcphdr *th = tcp_hdr(skb);
	struct net *net = sock_net(sk);
	u32 seq = TCP_SKB_CB(skb)->seq;
	u8 flg = (u8)((th->rst ? TCPHDR_RST : 0) | (th->syn ? TCPHDR_SYN : 0) | (th->ack ? TCPHDR_ACK : 0));
	bool paws_reject = false;
	bool own_req;
	struct sock *child;

	if (th->doff > (sizeof(struct tcphdr) >> 2)) {
		tcp_parse_options(net, skb, &tmp_opt, 0, nullptr);
		if (tmp_opt.saw_tstamp) {
			tmp_opt.ts_recent = READ_ONCE(req->ts_recent);
			if (tmp_opt.rcv_tsecr)
				tmp_opt.rcv_tsecr -= treq->ts_off;
			tmp_opt.ts_recent_stamp = (int)(ktime_get_seconds() - (s64)(reqsk_timeout_now(req) / HZ));
			paws_reject = tcp_paws_reject(&tmp_opt, th->rst);
		}
	}

	/* A retransmitted SYN: the SYN-ACK was lost, send it again. */
	if (seq == treq->rcv_isn && flg == TCPHDR_SYN && !paws_reject) {
		if (!tcp_oow_rate_limited(net, skb, KORVU_MIB_TCPACKSKIPPEDSYNRECV, &treq->last_oow_ack_time) &&
		    !inet_rtx_syn_ack(sk, req)) {
			unsigned long expires = jiffies + reqsk_timeout_now(req);

			if (!fastopen)
				mod_timer_pending(&req->rsk_timer, expires);
			else
				req->rsk_timer.expires = expires;
		}
		return nullptr;
	}

	/* An ACK of something this side never sent: the caller resets. A
	 * fast-open child's SYN-ACK may be acknowledged with its data. */
	if ((flg & TCPHDR_ACK) && !fastopen && TCP_SKB_CB(skb)->ack_seq != treq->snt_isn + 1)
		return sk;

	if (paws_reject ||
	    !tcp_in_window(seq, TCP_SKB_CB(skb)->end_seq, treq->rcv_nxt, treq->rcv_nxt + tcp_synack_window(req))) {
		if (!(flg & TCPHDR_RST) &&
		    !tcp_oow_rate_limited(net, skb, KORVU_MIB_TCPACKSKIPPEDSYNRECV, &treq->last_oow_ack_time))
			req->rsk_ops->send_ack(sk, skb, req);
		if (paws_reject)
			NET_INC_STATS(net, KORVU_MIB_PAWSESTABREJECTED);
		return nullptr;
	}

	if (seq == treq->rcv_nxt) {
		if (flg & (TCPHDR_RST | TCPHDR_SYN)) {
			TCP_INC_STATS(net, TCP_MIB_ATTEMPTFAILS);
			goto embryonic_reset;
		}
	} else {
		/* The SYN lies outside the window, which starts after it. */
		if (seq == treq->rcv_isn)
			flg &= (u8)~TCPHDR_SYN;
		/* A blind RST inside the window must prove itself first. */
		if (flg & TCPHDR_RST) {
			tcp_reqsk_send_challenge_ack(sk, skb, req);
			return nullptr;
		}
		if (flg & TCPHDR_SYN) {
			TCP_INC_STATS(net, TCP_MIB_ATTEMPTFAILS);
			goto embryonic_reset;
		}
	}

	if (!(flg & TCPHDR_ACK))
		return nullptr;

	/* The child already exists; the caller goes on with it. */
	if (fastopen)
		return sk;

	/* Deferred accept: a bare ACK waits for data. */
	if (req->num_timeout < READ_ONCE(inet_csk(sk)->icsk_accept_queue.rskq_defer_accept) &&
	    TCP_SKB_CB(skb)->end_seq == treq->rcv_isn + 1) {
		inet_rsk(req)->acked = 1;
		NET_INC_STATS(net, KORVU_MIB_TCPDEFERACCEPTDROP);
		return nullptr;
	}

	child = inet_csk(sk)->icsk_af_ops->syn_recv_sock(sk, skb, req, nullptr, req, &own_req);
	if (!child)
		goto listen_overflow;

	if (own_req && tmp_opt.saw_tstamp && !after(seq, treq->rcv_nxt))
		tcp_sk(child)->rx_opt.ts_recent = tmp_opt.rcv_tsval;

	if (own_req && treq->drop_req) {
		inet_csk_reqsk_queue_drop_and_put(req->rsk_listener, req);
		return child;
	}

	if (skb->hash)
		WRITE_ONCE(child->sk_rxhash, skb->hash);
	tcp_synack_rtt_meas(child, req);
	*req_stolen = !own_req;
	return inet_csk_complete_hashdance(sk, child, req, own_req);

listen_overflow:
	if (sk != req->rsk_listener)
		NET_INC_STATS(net, KORVU_MIB_TCPMIGRATEREQFAILURE);
	if (!READ_ONCE(net->ipv4.sysctl_tcp_abort_on_overflow)) {
		/* Kept: the SYN-ACK timer tries again once there is room. */
		inet_rsk(req)->acked = 1;
		return nullptr;
	}

embryonic_reset:
	if (!(flg & TCPHDR_RST)) {
		req->rsk_ops->send_reset(sk, skb, RST_REASON_INVALID_SYN);
	} else if (fastopen) {
		reqsk_fastopen_remove(sk, req, true);
		tcp_reset(sk, skb);
	}
	if (!fastopen) {
		bool unlinked = inet_csk_reqsk_queue_drop(sk, req);

		if (unlinked)
			__NET_INC_STATS(net, KORVU_MIB_EMBRYONICRSTS);
		*req_stolen = !unlinked;
	}
	return nullptr;
}

struct sock *tcp_create_openreq_child(const struct sock *sk, struct request_sock *req, struct sk_buff *skb)
{
	struct sock *newsk = inet_csk_clone_lock(sk, req, GFP_ATOMIC);

	if (!newsk)
		return nullptr;

	const struct inet_request_sock *ireq = inet_rsk(req);
	struct tcp_request_sock *treq = tcp_rsk(req);
	struct inet_connection_sock *newicsk = inet_csk(newsk);
	const struct tcp_sock *oldtp = tcp_sk(sk);
	struct tcp_sock *newtp = tcp_sk(newsk);
	u32 now = (u32)jiffies;

	if (oldtp->syn_smc && !ireq->smc_ok)
		newtp->syn_smc = false;

	newtp->pred_flags = 0;
	newtp->rcv_wup = newtp->copied_seq = newtp->rcv_nxt = treq->rcv_isn + 1;
	newtp->segs_in = 1;
	newtp->snd_sml = newtp->snd_una = newtp->snd_nxt = newtp->snd_up = treq->snt_isn + 1;
	INIT_LIST_HEAD(&newtp->tsq_node);
	INIT_LIST_HEAD(&newtp->tsorted_sent_queue);
	newtp->snd_wl1 = treq->rcv_isn;
	minmax_reset(&newtp->rtt_min, now, ~0U);
	newicsk->icsk_ack.lrcvtime = now;
	newtp->lsndtime = now;
	newsk->sk_txhash = READ_ONCE(treq->txhash);
	newtp->total_retrans = req->num_retrans;

	tcp_init_xmit_timers(newsk);
	newtp->pushed_seq = treq->snt_isn + 1;
	WRITE_ONCE(newtp->write_seq, newtp->pushed_seq);
	if (sock_flag(newsk, SOCK_KEEPOPEN)) {
		unsigned int when = newtp->keepalive_time;
		if (!when)
			when = (unsigned int)READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_keepalive_time);
		inet_csk_reset_keepalive_timer(newsk, when);
	}

	newtp->rx_opt.tstamp_ok = ireq->tstamp_ok;
	newtp->rx_opt.sack_ok = ireq->sack_ok;
	newtp->window_clamp = req->__req_common.skc_window_clamp;
	newtp->rcv_ssthresh = req->__req_common.skc_rcv_wnd;
	newtp->rcv_wnd = req->__req_common.skc_rcv_wnd;
	newtp->rx_opt.wscale_ok = ireq->wscale_ok;
	if (newtp->rx_opt.wscale_ok) {
		newtp->rx_opt.snd_wscale = ireq->snd_wscale;
		newtp->rx_opt.rcv_wscale = ireq->rcv_wscale;
	} else {
		newtp->rx_opt.snd_wscale = newtp->rx_opt.rcv_wscale = 0;
		newtp->window_clamp = min(newtp->window_clamp, 65535U);
	}
	newtp->snd_wnd = (u32)ntohs(tcp_hdr(skb)->window) << newtp->rx_opt.snd_wscale;
	newtp->max_window = newtp->snd_wnd;

	if (newtp->rx_opt.tstamp_ok) {
		newtp->tcp_usec_ts = treq->req_usec_ts;
		newtp->rx_opt.ts_recent = READ_ONCE(req->ts_recent);
		newtp->rx_opt.ts_recent_stamp = (int)ktime_get_seconds();
		newtp->tcp_header_len = sizeof(struct tcphdr) + TCPOLEN_TSTAMP_ALIGNED;
	} else {
		newtp->tcp_usec_ts = 0;
		newtp->rx_opt.ts_recent_stamp = 0;
		newtp->tcp_header_len = sizeof(struct tcphdr);
	}

	/* SYN-ACK time-outs count as time-out recoveries of the child. */
	if (req->num_timeout) {
		newtp->total_rto = req->num_timeout;
		newtp->undo_marker = treq->snt_isn;
		newtp->total_rto_recoveries = 1;
		if (newtp->tcp_usec_ts) {
			newtp->retrans_stamp = (u32)treq->snt_synack;
			newtp->total_rto_time = (u32)(tcp_clock_us() - treq->snt_synack) / USEC_PER_MSEC;
		} else {
			newtp->retrans_stamp = (u32)(treq->snt_synack / USEC_PER_MSEC);
			newtp->total_rto_time = tcp_clock_ms() - newtp->retrans_stamp;
		}
	}

	newtp->tsoffset = treq->ts_off;
	/* Keys are copied by the address family once the child exists. */
	newtp->md5sig_info = nullptr;
	if (skb->len >= TCP_MSS_DEFAULT + newtp->tcp_header_len)
		newicsk->icsk_ack.last_seg_size = (u16)(skb->len - newtp->tcp_header_len);
	newtp->rx_opt.mss_clamp = req->mss;
	newtp->ecn_flags = ireq->ecn_ok ? TCP_ECN_OK : 0;
	newtp->fastopen_req = nullptr;
	RCU_INIT_POINTER(newtp->fastopen_rsk, nullptr);
	newtp->bpf_chg_cc_inprogress = 0;
	/* Until BPF socket maps: a listener in a map gives its child
	 * nothing to clone. */

	__TCP_INC_STATS(sock_net(sk), TCP_MIB_PASSIVEOPENS);
	xa_init_flags(&newsk->sk_user_frags, XA_FLAGS_ALLOC1);
	return newsk;
}

void tcp_ca_openreq_child(struct sock *sk, const struct dst_entry *dst)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	u32 ca_key = dst ? dst_metric(dst, RTAX_CC_ALGO) : TCP_CA_UNSPEC;
	bool ca_got_dst = false;

	if (ca_key != TCP_CA_UNSPEC) {
		rcu_read_lock();
		const struct tcp_congestion_ops *ca = tcp_ca_find_key(ca_key);
		if (ca && try_module_get(ca->owner)) {
			icsk->icsk_ca_dst_locked = (dst_metric(dst, RTAX_LOCK) & (1U << RTAX_CC_ALGO)) != 0;
			icsk->icsk_ca_ops = ca;
			ca_got_dst = true;
		}
		rcu_read_unlock();
	}

	/* A control the listener's user chose is kept when it can still
	 * be pinned; otherwise the namespace's default. */
	if (!ca_got_dst && (!icsk->icsk_ca_setsockopt || !try_module_get(icsk->icsk_ca_ops->owner)))
		tcp_assign_congestion_control(sk);

	tcp_set_ca_state(sk, TCP_CA_Open);
}

int tcp_child_process(struct sock *parent, struct sock *child, struct sk_buff *skb)
{
	int reason = SKB_NOT_DROPPED_YET;
	int state = child->sk_state;
	struct tcp_sock *tp = tcp_sk(child);

	WRITE_ONCE(child->sk_napi_id, skb->napi_id);
	if (skb_rx_queue_recorded(skb))
		WRITE_ONCE(child->sk_rx_queue_mapping, skb_get_rx_queue(skb));

	u32 segs = skb_shinfo(skb)->gso_segs ? skb_shinfo(skb)->gso_segs : 1;
	tp->segs_in += segs;
	if (skb->len > (unsigned int)tcp_hdr(skb)->doff * 4)
		tp->data_segs_in += segs;

	if (!sock_owned_by_user(child)) {
		reason = tcp_rcv_state_process(child, skb);
		if (state == TCP_SYN_RECV && child->sk_state != state)
			parent->sk_data_ready(parent);
	} else {
		/* The child is hashed already, so a task may hold it. */
		skb_dst_force(skb);
		sk_add_backlog_tail(child, skb);
		child->sk_backlog.len += (int)skb->truesize;
	}

	bh_unlock_sock(child);
	sock_put(child);
	return reason;
}

} // extern "C"
