/* A connection becoming established, on either side: the initial
 * congestion window, cached path metrics, the congestion module, the
 * receive space and window clamp, and the receive segment estimate that
 * delayed acknowledgements go by. Runs with the socket owned (locked by
 * the caller or its soft-interrupt lock).
 */
#include <korvu/dst.h>
#include <korvu/inet_connection_sock.h>
#include <korvu/jiffies.h>
#include <korvu/net_namespace.h>
#include <korvu/skbuff.h>
#include <korvu/sock.h>
#include <korvu/tcp.h>
#include <korvu/security.h>
#include <uapi/korvu/rtnetlink.h>

namespace {

/* The smallest receive segment estimate. */
constexpr unsigned int TCP_MIN_MSS = 88;

/* Receive space, window clamp and the first auto-tuning sample. The
 * clamp keeps a reserve for the application (a 2^-app_win share of the
 * buffer) and always one segment below the whole space. */
void tcp_init_buffer_space(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);
	unsigned int app_win = READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_app_win);
	u32 advmss = tp->advmss;

	if (!(sk->sk_userlocks & SOCK_SNDBUF_LOCK))
		tcp_sndbuf_expand(sk);
	tcp_mstamp_refresh(tp);
	tp->rcvq_space.time = tp->tcp_mstamp;
	tp->rcvq_space.seq = tp->copied_seq;

	int space = tcp_win_from_space(sk, READ_ONCE(sk->sk_rcvbuf));
	u32 maxwin = space > 0 ? (u32)space : 0;

	if (tp->window_clamp >= maxwin) {
		WRITE_ONCE(tp->window_clamp, maxwin);
		if (app_win && maxwin > 4 * advmss) {
			u32 reserve = app_win < 32 ? maxwin >> app_win : 0;
			WRITE_ONCE(tp->window_clamp, max(maxwin - reserve, 4 * advmss));
		}
	}
	if (app_win && tp->window_clamp > 2 * advmss && tp->window_clamp + advmss > maxwin)
		WRITE_ONCE(tp->window_clamp, max(2 * advmss, maxwin > advmss ? maxwin - advmss : 0));

	tp->rcv_ssthresh = min(tp->rcv_ssthresh, tp->window_clamp);
	tp->snd_cwnd_stamp = (u32)jiffies;
	tp->rcvq_space.space = (int)min(min(tp->rcv_ssthresh, tp->rcv_wnd), (u32)TCP_INIT_CWND * advmss);
}

/* Header prediction for a peer that does not scale its window: a
 * segment matching this word (header length, ACK, the window) takes the
 * fast path. */
void tcp_fast_path_on(struct tcp_sock *tp)
{
	tp->pred_flags = htonl(((u32)(tp->tcp_header_len / 4) << 28) | 0x00100000U | tp->snd_wnd);
}

} // namespace

extern "C" {

u32 tcp_init_cwnd(const struct tcp_sock *tp, const struct dst_entry *dst)
{
	u32 cwnd = dst ? dst_metric(dst, RTAX_INITCWND) : 0;

	if (!cwnd)
		cwnd = TCP_INIT_CWND;
	return min(cwnd, tp->snd_cwnd_clamp);
}

void tcp_initialize_rcv_mss(struct sock *sk)
{
	const struct tcp_sock *tp = tcp_sk(sk);
	unsigned int hint = min((unsigned int)tp->advmss, tp->mss_cache);

	hint = min(hint, tp->rcv_wnd / 2);
	hint = min(hint, TCP_MSS_DEFAULT);
	hint = max(hint, TCP_MIN_MSS);
	inet_csk(sk)->icsk_ack.rcv_mss = (u16)hint;
}

void tcp_init_transfer(struct sock *sk, int bpf_op, struct sk_buff *skb)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	struct tcp_sock *tp = tcp_sk(sk);

	tcp_mtup_init(sk);
	icsk->icsk_af_ops->rebuild_header(sk);
	tcp_init_metrics(sk);

	/* More than one lost SYN or SYN-ACK: the path is congested now, so
	 * start from one segment while the loss is not undone. */
	if (tp->total_retrans > 1 && tp->undo_marker)
		tcp_snd_cwnd_set(tp, 1);
	else
		tcp_snd_cwnd_set(tp, tcp_init_cwnd(tp, rcu_dereference_protected(sk->sk_dst_cache, true)));
	tp->snd_cwnd_stamp = (u32)jiffies;

	/* Until BPF control groups: no program hears of the event, so
	 * none can have set up the congestion module either. */
	(void)bpf_op;
	(void)skb;
	if (!icsk->icsk_ca_initialized)
		tcp_init_congestion_control(sk);
	tcp_init_buffer_space(sk);
}

void tcp_finish_connect(struct sock *sk, struct sk_buff *skb)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct inet_connection_sock *icsk = inet_csk(sk);

	tcp_set_state(sk, TCP_ESTABLISHED);
	icsk->icsk_ack.lrcvtime = (u32)jiffies;

	if (skb) {
		icsk->icsk_af_ops->sk_rx_dst_set(sk, skb);
		security_inet_conn_established(sk, skb);
		WRITE_ONCE(sk->sk_napi_id, skb->napi_id);
		if (skb_rx_queue_recorded(skb))
			WRITE_ONCE(sk->sk_rx_queue_mapping, skb_get_rx_queue(skb));
	}

	tcp_init_transfer(sk, BPF_SOCK_OPS_ACTIVE_ESTABLISHED_CB, skb);

	/* The first data must not look like a restart after idle. */
	tp->lsndtime = (u32)jiffies;

	if (sock_flag(sk, SOCK_KEEPOPEN)) {
		unsigned int when = tp->keepalive_time;
		if (!when)
			when = (unsigned int)READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_keepalive_time);
		inet_csk_reset_keepalive_timer(sk, when);
	}

	if (!tp->rx_opt.snd_wscale && !tp->is_mptcp)
		tcp_fast_path_on(tp);
	else
		tp->pred_flags = 0;
}

} // extern "C"
