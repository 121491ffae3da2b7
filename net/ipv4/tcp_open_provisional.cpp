/* What opening connections needs of the rest of TCP, in the smallest
 * forms that let a handshake run in the kernel. Weak, so each owner's own
 * version takes over once linked beside. */
#include <korvu/dst.h>
#include <korvu/errno.h>
#include <korvu/inet_common.h>
#include <korvu/inet_connection_sock.h>
#include <korvu/jiffies.h>
#include <korvu/net_namespace.h>
#include <korvu/printk.h>
#include <korvu/skbuff.h>
#include <korvu/snmp.h>
#include <korvu/sock.h>
#include <korvu/tcp.h>
#include <korvu/timekeeping.h>
#include <uapi/korvu/rtnetlink.h>

namespace {

constexpr int TCPOPT_EOL = 0;
constexpr int TCPOPT_NOP = 1;
constexpr int TCPOPT_SACK = 5;
constexpr int TCPOPT_MD5SIG = 19;
constexpr int TCPOPT_FASTOPEN = 34;
constexpr int TCPOPT_EXP = 254;
constexpr u16 TCPOPT_FASTOPEN_MAGIC = 0xF989;
constexpr unsigned long TCP_INVALID_RATELIMIT = HZ / 2;
constexpr u8 ACKF_SYN_ACKED_FLAG = 0x10;

u16 get_be16(const u8 *p) { return (u16)((p[0] << 8) | p[1]); }
u32 get_be32(const u8 *p) { return ((u32)p[0] << 24) | ((u32)p[1] << 16) | ((u32)p[2] << 8) | p[3]; }

void parse_fastopen(int len, const u8 *cookie, bool syn, struct tcp_fastopen_cookie *foc, bool exp)
{
	if (!foc || !syn || len < 0 || (len & 1))
		return;
	if (len >= TCP_FASTOPEN_COOKIE_MIN && len <= TCP_FASTOPEN_COOKIE_MAX)
		memcpy(foc->val, cookie, (size_t)len);
	else if (len != 0)
		len = -1;
	foc->len = (s8)len;
	foc->exp = exp;
}

/* Calls f(kind, length, value) for each option of the header; f
 * returning true ends the walk. A bad length ends it too. */
template <typename F> void walk_options(const struct tcphdr *th, F &&f)
{
	const u8 *ptr = (const u8 *)(th + 1);
	int length = th->doff * 4 - (int)sizeof(struct tcphdr);

	while (length > 0) {
		int opcode = *ptr++;
		if (opcode == TCPOPT_EOL)
			return;
		if (opcode == TCPOPT_NOP) {
			length--;
			continue;
		}
		if (length < 2)
			return;
		int opsize = *ptr++;
		if (opsize < 2 || opsize > length)
			return;
		if (f(opcode, opsize, ptr))
			return;
		ptr += opsize - 2;
		length -= opsize;
	}
}

} // namespace

/* Until TCP's receive state machine: options are parsed, out-of-window
 * replies limited, SYN floods decided, request challenges and SYN-ACK
 * samples taken as that machine does; of the states themselves only the
 * two ends of a handshake are handled here (a SYN-ACK accepted in
 * SYN-SENT, the final ACK in SYN-RECV with any data it carries), and a
 * RST ends the connection with the error of its state. */
extern "C" {

__weak void tcp_parse_options(const struct net *net, const struct sk_buff *skb,
			      struct tcp_options_received *opt_rx, int estab, struct tcp_fastopen_cookie *foc)
{
	const struct tcphdr *th = tcp_hdr(skb);

	opt_rx->saw_tstamp = 0;
	opt_rx->saw_unknown = 0;
	walk_options(th, [&](int opcode, int opsize, const u8 *ptr) {
		switch (opcode) {
		case TCPOPT_MSS:
			if (opsize == 4 && th->syn && !estab) {
				u16 in_mss = get_be16(ptr);
				if (in_mss) {
					if (opt_rx->user_mss && opt_rx->user_mss < in_mss)
						in_mss = opt_rx->user_mss;
					opt_rx->mss_clamp = in_mss;
				}
			}
			break;
		case TCPOPT_WINDOW:
			if (opsize == 3 && th->syn && !estab && READ_ONCE(net->ipv4.sysctl_tcp_window_scaling)) {
				u8 snd_wscale = *ptr;
				opt_rx->wscale_ok = 1;
				if (snd_wscale > TCP_MAX_WSCALE) {
					pr_info_ratelimited("TCP: %s: Illegal window scaling value %d > %u received\n",
							    "tcp_parse_options", snd_wscale, TCP_MAX_WSCALE);
					snd_wscale = TCP_MAX_WSCALE;
				}
				opt_rx->snd_wscale = snd_wscale & 0xf;
			}
			break;
		case TCPOPT_TIMESTAMP:
			if (opsize == 10 && ((estab && opt_rx->tstamp_ok) ||
					     (!estab && READ_ONCE(net->ipv4.sysctl_tcp_timestamps)))) {
				opt_rx->saw_tstamp = 1;
				opt_rx->rcv_tsval = get_be32(ptr);
				opt_rx->rcv_tsecr = get_be32(ptr + 4);
			}
			break;
		case TCPOPT_SACK_PERM:
			if (opsize == 2 && th->syn && !estab && READ_ONCE(net->ipv4.sysctl_tcp_sack)) {
				opt_rx->sack_ok = 1;
				opt_rx->dsack = 0;
				opt_rx->num_sacks = 0;
			}
			break;
		case TCPOPT_SACK:
			if (opsize >= 10 && !((opsize - 2) % 8) && opt_rx->sack_ok)
				TCP_SKB_CB(skb)->sacked = (u8)((ptr - 2) - (const u8 *)th);
			break;
		case TCPOPT_MD5SIG:
			break;
		case TCPOPT_FASTOPEN:
			parse_fastopen(opsize - 2, ptr, th->syn, foc, false);
			break;
		case TCPOPT_EXP:
			if (opsize >= 4 && get_be16(ptr) == TCPOPT_FASTOPEN_MAGIC)
				parse_fastopen(opsize - 4, ptr + 2, th->syn, foc, true);
			else
				opt_rx->saw_unknown = 1;
			break;
		default:
			opt_rx->saw_unknown = 1;
			break;
		}
		return false;
	});
}

__weak u16 tcp_parse_mss_option(const struct tcphdr *th, u16 user_mss)
{
	u16 mss = 0;

	walk_options(th, [&](int opcode, int opsize, const u8 *ptr) {
		if (opcode != TCPOPT_MSS || opsize != 4 || !get_be16(ptr))
			return false;
		mss = get_be16(ptr);
		if (user_mss && user_mss < mss)
			mss = user_mss;
		return true;
	});
	return mss;
}

/* Data without SYN is never limited; any other reply at most once per
 * half second for the flow. */
__weak bool tcp_oow_rate_limited(struct net *net, const struct sk_buff *skb, int mib_idx, u32 *last_oow_ack_time)
{
	if (TCP_SKB_CB(skb)->seq != TCP_SKB_CB(skb)->end_seq && !tcp_hdr(skb)->syn)
		return false;
	u32 now = (u32)jiffies;
	u32 last = READ_ONCE(*last_oow_ack_time);
	if (last) {
		s32 elapsed = (s32)(now - last);
		if (elapsed >= 0 && (unsigned long)elapsed < TCP_INVALID_RATELIMIT) {
			NET_INC_STATS(net, mib_idx);
			return true;
		}
	}
	WRITE_ONCE(*last_oow_ack_time, now);
	return false;
}

__weak bool tcp_syn_flood_action(struct sock *sk, const char *proto)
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
	if (syncookies != 2 && !xchg(&queue->synflood_warned, 1U))
		pr_info_ratelimited("TCP: %s: Possible SYN flooding on port %pI4:%u. %s.\n", proto,
				    &sk->sk_rcv_saddr, sk->sk_num, msg);
	return want_cookie;
}

__weak void tcp_reqsk_send_challenge_ack(struct sock *sk, struct sk_buff *skb, struct request_sock *req)
{
	struct net *net = sock_net(sk);

	if (tcp_oow_rate_limited(net, skb, KORVU_MIB_TCPACKSKIPPEDCHALLENGE, &tcp_rsk(req)->last_oow_ack_time))
		return;
	if (!tcp_challenge_ack_allowed(net))
		return;
	NET_INC_STATS(net, KORVU_MIB_TCPCHALLENGEACK);
	req->rsk_ops->send_ack(sk, skb, req);
}

__weak void tcp_synack_rtt_meas(struct sock *sk, struct request_sock *req)
{
	struct rate_sample rs = {};
	long rtt_us = -1L;

	if (req && !req->num_retrans && tcp_rsk(req)->snt_synack) {
		s64 delta = (s64)(ktime_get_ns() / NSEC_PER_USEC - tcp_rsk(req)->snt_synack);
		rtt_us = delta > 0 ? (long)delta : 0;
	}
	tcp_ack_update_rtt(sk, ACKF_SYN_ACKED_FLAG, rtt_us, -1L, rtt_us, &rs);
}

__weak void tcp_reset(struct sock *sk, struct sk_buff *skb)
{
	(void)skb;
	int err;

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
	WRITE_ONCE(sk->sk_err, err);
	smp_wmb();
	tcp_write_queue_purge(sk);
	tcp_done(sk);
}

__weak int tcp_rcv_state_process(struct sock *sk, struct sk_buff *skb)
{
	struct tcp_sock *tp = tcp_sk(sk);
	const struct tcphdr *th = tcp_hdr(skb);
	struct tcp_skb_cb *cb = TCP_SKB_CB(skb);
	int reason = SKB_DROP_REASON_NOT_SPECIFIED;

	tcp_mstamp_refresh(tp);
	if (sk->sk_state == TCP_SYN_SENT) {
		u16 saved_clamp = tp->rx_opt.mss_clamp;

		tcp_parse_options(sock_net(sk), skb, &tp->rx_opt, 0, nullptr);
		if (tp->rx_opt.saw_tstamp && tp->rx_opt.rcv_tsecr)
			tp->rx_opt.rcv_tsecr -= tp->tsoffset;
		if (!th->ack || !after(cb->ack_seq, tp->snd_una) || after(cb->ack_seq, tp->snd_nxt)) {
			tp->rx_opt.mss_clamp = saved_clamp;
			goto drop;
		}
		if (th->rst) {
			tcp_reset(sk, skb);
			goto consumed;
		}
		if (!th->syn) {
			tp->rx_opt.mss_clamp = saved_clamp;
			goto drop;
		}
		if (!th->ece || th->cwr)
			tp->ecn_flags &= (u8)~TCP_ECN_OK;
		tp->snd_wl1 = cb->seq;
		tcp_ack(sk, skb, ACKF_SLOWPATH);
		tp->rcv_nxt = tp->rcv_wup = cb->seq + 1;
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
		tcp_sync_mss(sk, inet_csk(sk)->icsk_pmtu_cookie);
		tcp_initialize_rcv_mss(sk);
		tp->copied_seq = tp->rcv_nxt;
		smp_mb();
		tcp_finish_connect(sk, skb);
		if (!sock_flag(sk, SOCK_DEAD))
			sk->sk_state_change(sk);
		tcp_send_ack(sk);
		goto consumed;
	}
	if (sk->sk_state == TCP_SYN_RECV && th->ack && !th->rst && !th->syn) {
		if (cb->ack_seq != tp->snd_nxt && !after(cb->ack_seq, tp->snd_una))
			return SKB_DROP_REASON_TCP_OLD_ACK;
		tp->delivered++;
		tp->retrans_stamp = 0;
		tcp_init_transfer(sk, BPF_SOCK_OPS_PASSIVE_ESTABLISHED_CB, skb);
		tp->copied_seq = tp->rcv_nxt;
		smp_mb();
		tcp_set_state(sk, TCP_ESTABLISHED);
		sk->sk_state_change(sk);
		tp->snd_una = cb->ack_seq;
		tp->snd_wnd = (u32)ntohs(th->window) << tp->rx_opt.snd_wscale;
		tp->snd_wl1 = cb->seq;
		if (tp->rx_opt.tstamp_ok)
			tp->advmss = (u16)(tp->advmss - TCPOLEN_TSTAMP_ALIGNED);
		tp->lsndtime = (u32)jiffies;
		tcp_initialize_rcv_mss(sk);
		tp->pred_flags = htonl(((u32)(tp->tcp_header_len / 4) << 28) | 0x00100000U |
				       (tp->snd_wnd >> tp->rx_opt.snd_wscale));
		/* Data on the final ACK is the connection's first. */
		if (cb->end_seq != cb->seq) {
			tcp_data_queue(sk, skb);
			__tcp_ack_snd_check(sk, 1);
			return SKB_NOT_DROPPED_YET;
		}
		goto consumed;
	}
drop:
	kfree_skb(skb);
	return reason;
consumed:
	consume_skb(skb);
	return SKB_NOT_DROPPED_YET;
}

} // extern "C"

/* Until TCP's transmit engine: the initial window choice and the
 * request's window as that engine makes them; send memory is granted
 * whole or not at all. */
extern "C" {

__weak void tcp_openreq_init_rwin(struct request_sock *req, const struct sock *sk_listener,
				  const struct dst_entry *dst)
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
	/* Until BPF control groups: the route's hint only. */
	u32 rcv_wnd = dst_metric(dst, RTAX_INITRWND);
	tcp_select_initial_window(sk_listener, full_space, mss - (ireq->tstamp_ok ? TCPOLEN_TSTAMP_ALIGNED : 0),
				  &req->__req_common.skc_rcv_wnd, &req->__req_common.skc_window_clamp,
				  ireq->wscale_ok, &rcv_wscale, rcv_wnd);
	ireq->rcv_wscale = rcv_wscale & 0xf;
}

} // extern "C"
