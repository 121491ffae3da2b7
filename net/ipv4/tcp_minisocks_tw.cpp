/* TCP's time-wait sockets: the small record a closed connection leaves
 * behind to answer late segments, refuse old duplicates and let a new
 * connection reuse the tuple safely.
 *
 * Fields that other processors read locklessly (the sub-state, rcv_nxt
 * and the time stamps, read by tcp_twsk_unique) are written with single
 * stores.
 */
#include <korvu/bottom_half.h>
#include <korvu/dst.h>
#include <korvu/inet_hashtables.h>
#include <korvu/inet_timewait_sock.h>
#include <korvu/ipv6.h>
#include <korvu/jiffies.h>
#include <korvu/list.h>
#include <korvu/net_namespace.h>
#include <korvu/skbuff.h>
#include <korvu/snmp.h>
#include <korvu/string.h>
#include <korvu/tcp.h>
#include <korvu/timekeeping.h>
#include <uapi/korvu/rtnetlink.h>

namespace {

constexpr int TCP_PAWS_WRAP = 2147;  // seconds a peer's stamp stays comparable
constexpr int TCP_PAWS_MSL = 60;     // an older stamp no longer blocks a reset
constexpr u32 TCP_TW_REUSE_GAP = 65535 + 2;

inline u32 tw_rcv_nxt(const struct inet_timewait_sock *tw) { return tw->__tw_common.skc_tw_rcv_nxt; }
inline struct net *twsk_net(const struct inet_timewait_sock *tw) { return sock_net((const struct sock *)tw); }
inline void inet_twsk_reschedule(struct inet_timewait_sock *tw, int timeo) { __inet_twsk_schedule(tw, timeo, true); }

/* What is left of the window the connection last advertised. */
u32 tcp_tw_window_left(const struct tcp_sock *tp)
{
	s32 win = (s32)(tp->rcv_wup + tp->rcv_wnd - tp->rcv_nxt);

	return win < 0 ? 0 : (u32)win;
}

/* PAWS against the time-wait socket's last stamp: true when the segment
 * is an old duplicate. */
bool tcp_tw_paws_reject(const struct tcp_timewait_sock *tcptw, const struct tcp_options_received *rx, bool rst)
{
	u32 recent = tcptw->tw_ts_recent;
	int age = (int)(ktime_get_seconds() - tcptw->tw_ts_recent_stamp);

	if ((s32)(recent - rx->rcv_tsval) <= 0)
		return false;
	if (age >= TCP_PAWS_WRAP || !recent)
		return false;
	/* A reset after a long silence is believed whatever its stamp. */
	if (rst && age >= TCP_PAWS_MSL)
		return false;
	return true;
}

/* An out-of-window answer, limited unless it carries data without SYN. */
enum tcp_tw_status tcp_tw_ack_limited(struct inet_timewait_sock *tw, const struct sk_buff *skb, int mib)
{
	struct tcp_timewait_sock *tcptw = tcp_twsk((struct sock *)tw);

	if (tcp_oow_rate_limited(twsk_net(tw), skb, mib, &tcptw->tw_last_oow_ack_time)) {
		inet_twsk_put(tw);
		return TCP_TW_SUCCESS;
	}
	return TCP_TW_ACK;
}

} // namespace

extern "C" {

struct timewait_sock_ops tcp_timewait_sock_ops = {
	.twsk_slab = nullptr,
	.twsk_slab_name = nullptr,
	.twsk_obj_size = sizeof(struct tcp_timewait_sock),
	.twsk_destructor = tcp_twsk_destructor,
};

void tcp_time_wait(struct sock *sk, int state, int timeo)
{
	const struct inet_connection_sock *icsk = inet_csk(sk);
	struct tcp_sock *tp = tcp_sk(sk);
	struct net *net = sock_net(sk);
	struct inet_timewait_sock *tw;

	tw = inet_twsk_alloc(sk, net->ipv4.tcp_death_row, state);
	if (tw) {
		struct tcp_timewait_sock *tcptw = tcp_twsk((struct sock *)tw);

		tw->tw_transparent = inet_test_bit(INET_FLAGS_TRANSPARENT, sk);
		tw->tw_mark = sk->sk_mark;
		tw->tw_priority = READ_ONCE(sk->sk_priority);
		tw->tw_rcv_wscale = (u8)tp->rx_opt.rcv_wscale;
		tw->__tw_common.skc_tw_rcv_nxt = tp->rcv_nxt;
		tw->__tw_common.skc_tw_snd_nxt = tp->snd_nxt;
		tcptw->tw_rcv_wnd = tcp_tw_window_left(tp);
		tcptw->tw_ts_recent = tp->rx_opt.ts_recent;
		tcptw->tw_ts_recent_stamp = tp->rx_opt.ts_recent_stamp;
		tcptw->tw_ts_offset = tp->tsoffset;
		tw->tw_usec_ts = tp->tcp_usec_ts;
		tcptw->tw_last_oow_ack_time = 0;
		tcptw->tw_tx_delay = tp->tcp_tx_delay;
		tw->tw_txhash = sk->sk_txhash;
		tw->__tw_common.skc_tx_queue_mapping = sk->sk_tx_queue_mapping;
		tw->__tw_common.skc_rx_queue_mapping = sk->sk_rx_queue_mapping;
		/* An IPv6 connection's lookups and replies need its addresses,
		 * label and class. */
		if (tw->tw_family == PF_INET6) {
			const struct ipv6_pinfo *np = inet6_sk(sk);

			memcpy(tw->__tw_common.skc_v6_daddr, sk->sk_v6_daddr, 16);
			memcpy(tw->__tw_common.skc_v6_rcv_saddr, sk->sk_v6_rcv_saddr, 16);
			tw->tw_tos = np->tclass;
			tw->tw_flowlabel = be32_to_cpu(np->flow_label & IPV6_FLOWLABEL_MASK);
			tw->tw_ipv6only = sk->sk_ipv6only;
		}
		/* Until MD5 signature keys: no connection holds a key. */
		tcptw->tw_md5_key = nullptr;

		/* TIME-WAIT keeps the tuple for its whole length; FIN-WAIT-2
		 * at least as long as a retransmitted FIN may take. */
		if (state == TCP_TIME_WAIT)
			timeo = TCP_TIMEWAIT_LEN;
		else
			timeo = max(timeo, (int)(icsk->icsk_rto * 4 - icsk->icsk_rto / 2));

		local_bh_disable();
		inet_twsk_hashdance_schedule(tw, sk, net->ipv4.tcp_death_row->hashinfo, timeo);
		local_bh_enable();
	} else {
		/* Out of time-wait buckets: the connection simply closes. */
		NET_INC_STATS(net, KORVU_MIB_TCPTIMEWAITOVERFLOW);
	}

	tcp_update_metrics(sk);
	tcp_done(sk);
}

enum tcp_tw_status tcp_timewait_state_process(struct inet_timewait_sock *tw, struct sk_buff *skb,
					      const struct tcphdr *th, u32 *tw_isn)
{
	struct tcp_timewait_sock *tcptw = tcp_twsk((struct sock *)tw);
	const struct tcp_skb_cb *cb = TCP_SKB_CB(skb);
	struct tcp_options_received tmp_opt;
	bool paws_reject = false;

	tmp_opt.saw_tstamp = 0;
	if (th->doff > (sizeof(*th) >> 2) && tcptw->tw_ts_recent_stamp) {
		tcp_parse_options(twsk_net(tw), skb, &tmp_opt, 0, nullptr);
		if (tmp_opt.saw_tstamp) {
			if (tmp_opt.rcv_tsecr)
				tmp_opt.rcv_tsecr -= tcptw->tw_ts_offset;
			tmp_opt.ts_recent = tcptw->tw_ts_recent;
			tmp_opt.ts_recent_stamp = tcptw->tw_ts_recent_stamp;
			paws_reject = tcp_tw_paws_reject(tcptw, &tmp_opt, th->rst);
		}
	}

	if (READ_ONCE(tw->tw_substate) == TCP_FIN_WAIT2) {
		u32 rcv_nxt = tw_rcv_nxt(tw);
		bool in_window = cb->seq == rcv_nxt ||
				 (after(cb->end_seq, rcv_nxt) && before(cb->seq, rcv_nxt + tcptw->tw_rcv_wnd)) ||
				 (cb->seq == cb->end_seq && cb->seq == rcv_nxt + tcptw->tw_rcv_wnd);

		if (paws_reject || !in_window)
			return tcp_tw_ack_limited(tw, skb, KORVU_MIB_TCPACKSKIPPEDFINWAIT2);

		if (th->rst) {
			inet_twsk_deschedule_put(tw);
			return TCP_TW_SUCCESS;
		}
		if (th->syn && !before(cb->seq, rcv_nxt))
			return TCP_TW_RST;

		/* A duplicate ACK: nothing to answer. */
		if (!th->ack || !after(cb->end_seq, rcv_nxt) || cb->end_seq == cb->seq) {
			inet_twsk_put(tw);
			return TCP_TW_SUCCESS;
		}

		/* New data, or a FIN anywhere but right after what was read:
		 * the closed side cannot take it. */
		if (!th->fin || cb->end_seq != rcv_nxt + 1)
			return TCP_TW_RST;

		WRITE_ONCE(tw->tw_substate, TCP_TIME_WAIT);
		WRITE_ONCE(tw->__tw_common.skc_tw_rcv_nxt, cb->end_seq);
		if (tmp_opt.saw_tstamp) {
			WRITE_ONCE(tcptw->tw_ts_recent_stamp, (int)ktime_get_seconds());
			WRITE_ONCE(tcptw->tw_ts_recent, tmp_opt.rcv_tsval);
		}
		inet_twsk_reschedule(tw, TCP_TIMEWAIT_LEN);
		return TCP_TW_ACK;
	}

	/* TIME-WAIT proper. */
	if (!paws_reject && cb->seq == tw_rcv_nxt(tw) && (cb->seq == cb->end_seq || th->rst)) {
		if (th->rst) {
			/* Assassination by reset, unless refused. */
			if (!READ_ONCE(twsk_net(tw)->ipv4.sysctl_tcp_rfc1337)) {
				inet_twsk_deschedule_put(tw);
				return TCP_TW_SUCCESS;
			}
		} else {
			inet_twsk_reschedule(tw, TCP_TIMEWAIT_LEN);
		}
		if (tmp_opt.saw_tstamp) {
			WRITE_ONCE(tcptw->tw_ts_recent, tmp_opt.rcv_tsval);
			WRITE_ONCE(tcptw->tw_ts_recent_stamp, (int)ktime_get_seconds());
		}
		inet_twsk_put(tw);
		return TCP_TW_SUCCESS;
	}

	/* A new connection on the old tuple: safe when it starts past what
	 * was received, or its stamp is newer. */
	if (th->syn && !th->rst && !th->ack && !paws_reject &&
	    (after(cb->seq, tw_rcv_nxt(tw)) ||
	     (tmp_opt.saw_tstamp && (s32)(tcptw->tw_ts_recent - tmp_opt.rcv_tsval) < 0))) {
		u32 isn = tw->__tw_common.skc_tw_snd_nxt + TCP_TW_REUSE_GAP;

		*tw_isn = isn ? isn : 1;
		return TCP_TW_SYN;
	}

	if (paws_reject)
		__NET_INC_STATS(twsk_net(tw), KORVU_MIB_PAWSESTABREJECTED);

	if (!th->rst) {
		/* An old duplicate or a retransmitted FIN: keep the tuple for
		 * a full lifetime again and answer. */
		if (paws_reject || th->ack)
			inet_twsk_reschedule(tw, TCP_TIMEWAIT_LEN);
		return tcp_tw_ack_limited(tw, skb, KORVU_MIB_TCPACKSKIPPEDTIMEWAIT);
	}
	inet_twsk_put(tw);
	return TCP_TW_SUCCESS;
}

void tcp_twsk_destructor(struct sock *sk)
{
	/* Until MD5 signature keys: no time-wait socket holds a key copy. */
	(void)sk;
}

void tcp_twsk_purge(struct list_head *net_exit_list)
{
	bool purged_once = false;
	struct net *net;

	list_for_each_entry(net, net_exit_list, exit_list)
	{
		struct inet_hashinfo *hinfo = net->ipv4.tcp_death_row->hashinfo;

		if (hinfo->pernet) {
			inet_twsk_purge(hinfo);
		} else if (!purged_once) {
			/* The shared table holds every namespace's sockets:
			 * one walk serves them all. */
			inet_twsk_purge(&tcp_hashinfo);
			purged_once = true;
		}
	}
}

void tcp_openreq_init_rwin(struct request_sock *req, const struct sock *sk_listener, const struct dst_entry *dst)
{
	struct inet_request_sock *ireq = inet_rsk(req);
	const struct tcp_sock *tp = tcp_sk(sk_listener);
	int full_space = tcp_win_from_space(sk_listener, READ_ONCE(sk_listener->sk_rcvbuf));
	u32 mss = dst_metric(dst, RTAX_ADVMSS);
	u32 window_clamp;
	u8 rcv_wscale;

	if (!mss && dst->ops && dst->ops->default_advmss)
		mss = dst->ops->default_advmss(dst);
	mss = max(mss, (u32)TCP_MIN_ADVMSS);
	if (tp->rx_opt.user_mss && tp->rx_opt.user_mss < mss)
		mss = tp->rx_opt.user_mss;
	window_clamp = READ_ONCE(tp->window_clamp);
	if (!window_clamp)
		window_clamp = dst_metric(dst, RTAX_WINDOW);
	req->__req_common.skc_window_clamp = window_clamp;
	if ((sk_listener->sk_userlocks & SOCK_RCVBUF_LOCK) &&
	    (req->__req_common.skc_window_clamp > (u32)full_space || req->__req_common.skc_window_clamp == 0))
		req->__req_common.skc_window_clamp = (u32)full_space;

	/* Until BPF control groups: no program picks the initial window, so
	 * the route's hint decides. A hint larger than the buffer's space
	 * grows the space to fit it. */
	const u32 rcv_wnd = dst_metric(dst, RTAX_INITRWND);
	if (rcv_wnd && (u64)full_space < (u64)rcv_wnd * mss)
		full_space = (int)min((u64)rcv_wnd * mss, (u64)INT_MAX);

	tcp_select_initial_window(sk_listener, full_space, mss - (ireq->tstamp_ok ? TCPOLEN_TSTAMP_ALIGNED : 0),
				  &req->__req_common.skc_rcv_wnd, &req->__req_common.skc_window_clamp,
				  ireq->wscale_ok, &rcv_wscale, rcv_wnd);
	ireq->rcv_wscale = rcv_wscale & 0xf;
}

} // extern "C"
