/* TCP's send side: the receive window a segment offers, the options it
 * carries, time-in-state accounting and the delayed-acknowledgement bound. */
#include <korvu/dst.h>
#include <korvu/jiffies.h>
#include <korvu/net_namespace.h>
#include <korvu/skbuff.h>
#include <korvu/snmp.h>
#include <korvu/tcp.h>

/* The sock-ops callback flag that asks for header-option callbacks. */
#define BPF_SOCK_OPS_WRITE_HDR_OPT_CB_FLAG (1 << 6)
#define TCPOPT_NOP 1

namespace {

struct dst_entry *tcp_dst(const struct sock *sk) { return rcu_dereference_protected(sk->sk_dst_cache, true); }

bool dst_metric_locked(const struct dst_entry *dst, int metric)
{
	return dst_metric(dst, RTAX_LOCK) & (1U << metric);
}

u32 tcp_now32() { return (u32)jiffies; }

/* What is still offered of the last advertised window. */
u32 tcp_receive_window(const struct tcp_sock *tp)
{
	s32 win = (s32)(tp->rcv_wup + tp->rcv_wnd - tp->rcv_nxt);
	return win < 0 ? 0 : (u32)win;
}

/* The MSS a SYN announces: never above the route's advertised-MSS
 * metric, which is remembered. */
u16 tcp_advertise_mss(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);
	const struct dst_entry *dst = tcp_dst(sk);
	u16 mss = tp->advmss;

	if (dst) {
		unsigned int metric = dst_metric(dst, RTAX_ADVMSS);
		if (!metric && dst->ops && dst->ops->default_advmss)
			metric = dst->ops->default_advmss(dst);
		metric = max(metric, (unsigned int)TCP_MIN_ADVMSS);
		if (metric < mss) {
			mss = (u16)metric;
			tp->advmss = mss;
		}
	}
	return mss;
}

void tcp_chrono_set(struct tcp_sock *tp, const enum tcp_chrono new_type)
{
	const u32 now = tcp_now32();
	const unsigned int old = tp->chrono_type;

	if (old > TCP_CHRONO_UNSPEC)
		tp->chrono_stat[old - 1] += now - tp->chrono_start;
	tp->chrono_start = now;
	tp->chrono_type = new_type;
}

} // namespace

extern "C" {

u32 __tcp_select_window(struct sock *sk)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	struct tcp_sock *tp = tcp_sk(sk);
	struct net *net = sock_net(sk);
	const int ws = tp->rx_opt.rcv_wscale;
	int mss = icsk->icsk_ack.rcv_mss;
	const s64 rcvbuf = READ_ONCE(sk->sk_rcvbuf);
	int free_space = tcp_win_from_space(sk, rcvbuf - (READ_ONCE(sk->sk_backlog.len) + atomic_read(&sk->sk_rmem_alloc)));
	const int allowed_space = tcp_win_from_space(sk, rcvbuf);
	const int full_space = min((int)min(tp->window_clamp, (u32)INT_MAX), allowed_space);

	if (unlikely(mss > full_space)) {
		mss = full_space;
		if (mss <= 0)
			return 0;
	}

	if (!READ_ONCE(net->ipv4.sysctl_tcp_shrink_window) || !ws) {
		if (free_space < (full_space >> 1)) {
			icsk->icsk_ack.quick = 0;
			if (tcp_under_memory_pressure(sk))
				tcp_adjust_rcv_ssthresh(sk);
			free_space = free_space & ~((1 << ws) - 1);
			if (free_space < (allowed_space >> 4) || free_space < mss)
				return 0;
		}
		if ((u32)free_space > tp->rcv_ssthresh)
			free_space = (int)tp->rcv_ssthresh;

		if (ws)
			return ((u32)free_space + (1U << ws) - 1) & ~((1U << ws) - 1);

		/* Unscaled: keep the offer steady unless it is a segment or
		 * more away from what fits, and offer whole segments. */
		u32 window = tp->rcv_wnd;
		if (window <= (u32)(free_space - mss) || window > (u32)free_space)
			window = mss > 0 ? (u32)(free_space / mss * mss) : (u32)free_space;
		else if (mss == full_space && free_space > (int)window + (full_space >> 1))
			window = (u32)free_space;
		return window;
	}

	free_space = free_space & ~((1 << ws) - 1);
	if (free_space < (full_space >> 1)) {
		icsk->icsk_ack.quick = 0;
		if (tcp_under_memory_pressure(sk))
			tcp_adjust_rcv_ssthresh(sk);
		if (free_space < (allowed_space >> 4) || free_space < mss || free_space < (1 << ws))
			return 0;
	}
	if ((u32)free_space > tp->rcv_ssthresh)
		free_space = (int)((tp->rcv_ssthresh + (1U << ws) - 1) & ~((1U << ws) - 1));
	return (u32)free_space;
}

unsigned int tcp_established_options(struct sock *sk, struct sk_buff *skb, struct tcp_out_options *opts,
				     struct tcp_key *key)
{
	struct tcp_sock *tp = tcp_sk(sk);
	unsigned int size = 0;

	opts->options = 0;
	opts->num_sack_blocks = 0;
	opts->bpf_opt_len = 0;
	if (tcp_key_is_md5(key)) {
		opts->options |= OUTOPT_MD5;
		size += TCPOLEN_MD5SIG_ALIGNED;
	}
	if (likely(tp->rx_opt.tstamp_ok)) {
		opts->options |= OUTOPT_TIMESTAMP;
		opts->tsval = skb ? tcp_skb_timestamp_ts(tp->tcp_usec_ts, skb) + tp->tsoffset : 0;
		opts->tsecr = tp->rx_opt.ts_recent;
		size += TCPOLEN_TSTAMP_ALIGNED;
	}
	/* Until Multipath TCP: no connection is a subflow, so none asks for
	 * option space here. */

	const unsigned int eff_sacks = tp->rx_opt.num_sacks + tp->rx_opt.dsack;
	if (unlikely(eff_sacks)) {
		const unsigned int remaining = MAX_TCP_OPTION_SPACE - size;
		if (remaining >= TCPOLEN_SACK_BASE_ALIGNED + TCPOLEN_SACK_PERBLOCK) {
			opts->num_sack_blocks =
				(u8)min(eff_sacks, (remaining - TCPOLEN_SACK_BASE_ALIGNED) / TCPOLEN_SACK_PERBLOCK);
			size += TCPOLEN_SACK_BASE_ALIGNED + opts->num_sack_blocks * TCPOLEN_SACK_PERBLOCK;
		}
	}

	if (unlikely(tp->bpf_sock_ops_cb_flags & BPF_SOCK_OPS_WRITE_HDR_OPT_CB_FLAG)) {
		unsigned int remaining = MAX_TCP_OPTION_SPACE - size;
		bpf_skops_hdr_opt_len(sk, skb, nullptr, nullptr, 0, opts, &remaining);
		size = MAX_TCP_OPTION_SPACE - remaining;
	}
	return size;
}

/* Until cgroup BPF: no sock-ops program can be attached, so a
 * reservation request finds no program and reserves nothing. */
void bpf_skops_hdr_opt_len(struct sock *sk, struct sk_buff *skb, struct request_sock *req,
			   struct sk_buff *syn_skb, int synack_type, struct tcp_out_options *opts,
			   unsigned int *remaining)
{
	(void)skb;
	(void)req;
	(void)syn_skb;
	(void)synack_type;
	(void)opts;
	if (!(tcp_sk(sk)->bpf_sock_ops_cb_flags & BPF_SOCK_OPS_WRITE_HDR_OPT_CB_FLAG) || !*remaining)
		return;
}

/* The reserved tail of the header is filled with NOP options where no
 * program wrote; with no program every byte is a NOP. */
void bpf_skops_write_hdr_opt(struct sock *sk, struct sk_buff *skb, struct request_sock *req,
			     struct sk_buff *syn_skb, int synack_type, struct tcp_out_options *opts)
{
	(void)sk;
	(void)req;
	(void)syn_skb;
	(void)synack_type;
	const unsigned int len = opts->bpf_opt_len;
	if (!len)
		return;
	u8 *th = skb_transport_header(skb);
	const unsigned int hdrlen = (th[12] >> 4) * 4U;
	memset(th + hdrlen - len, TCPOPT_NOP, len);
}

void tcp_chrono_start(struct sock *sk, const enum tcp_chrono type)
{
	struct tcp_sock *tp = tcp_sk(sk);

	/* The busiest reason wins: a later, lower one does not replace it. */
	if (type > tp->chrono_type)
		tcp_chrono_set(tp, type);
}

void tcp_chrono_stop(struct sock *sk, const enum tcp_chrono type)
{
	struct tcp_sock *tp = tcp_sk(sk);

	if (RB_EMPTY_ROOT(&sk->tcp_rtx_queue) && tp->write_seq == tp->snd_nxt)
		tcp_chrono_set(tp, TCP_CHRONO_UNSPEC);
	else if (type == tp->chrono_type)
		tcp_chrono_set(tp, TCP_CHRONO_BUSY);
}

u32 tcp_delack_max(const struct sock *sk)
{
	const struct dst_entry *dst = tcp_dst(sk);
	u32 rto_min = inet_csk(sk)->icsk_rto_min;

	if (dst && dst_metric_locked(dst, RTAX_RTO_MIN))
		rto_min = (u32)msecs_to_jiffies(dst_metric(dst, RTAX_RTO_MIN));
	return min(inet_csk(sk)->icsk_delack_max, max(rto_min, 2U) - 1);
}

unsigned int tcp_current_mss(struct sock *sk)
{
	const struct tcp_sock *tp = tcp_sk(sk);
	const struct dst_entry *dst = tcp_dst(sk);
	unsigned int mss_now = tp->mss_cache;

	if (dst && dst->ops && dst->ops->mtu) {
		u32 mtu = dst->ops->mtu(dst);
		if (mtu != inet_csk(sk)->icsk_pmtu_cookie)
			mss_now = tcp_sync_mss(sk, mtu);
	}

	/* The cached size assumed tcp_header_len; the options due now may
	 * take more room (SACK blocks) or less. */
	struct tcp_out_options opts = {};
	struct tcp_key key = {};
	key.type = TCP_KEY_NONE;
	const unsigned int header_len = tcp_established_options(sk, nullptr, &opts, &key) + 20;
	if (header_len != tp->tcp_header_len)
		mss_now -= (int)header_len - (int)tp->tcp_header_len;
	return mss_now;
}

void tcp_cwnd_restart(struct sock *sk, s32 delta)
{
	struct tcp_sock *tp = tcp_sk(sk);
	const struct inet_connection_sock *icsk = inet_csk(sk);
	u32 restart_cwnd = tcp_init_cwnd(tp, tcp_dst(sk));
	u32 cwnd = tcp_snd_cwnd(tp);

	if (icsk->icsk_ca_ops && icsk->icsk_ca_ops->cwnd_event)
		icsk->icsk_ca_ops->cwnd_event(sk, CA_EVENT_CWND_RESTART);

	/* Remember three quarters of the window unless it is being reduced
	 * already. */
	if (icsk->icsk_ca_state != TCP_CA_CWR && icsk->icsk_ca_state != TCP_CA_Recovery)
		tp->snd_ssthresh = max(tp->snd_ssthresh, (cwnd >> 1) + (cwnd >> 2));
	restart_cwnd = min(restart_cwnd, cwnd);

	/* Halve once for every time-out the sender stayed idle. */
	while ((delta -= (s32)icsk->icsk_rto) > 0 && cwnd > restart_cwnd)
		cwnd >>= 1;
	tcp_snd_cwnd_set(tp, max(cwnd, restart_cwnd));
	tp->snd_cwnd_stamp = (u32)jiffies;
	tp->snd_cwnd_used = 0;
}

} // extern "C"

unsigned int tcp_syn_options(struct sock *sk, struct sk_buff *skb, struct tcp_out_options *opts, struct tcp_key *key)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct net *net = sock_net(sk);
	unsigned int remaining = MAX_TCP_OPTION_SPACE;
	auto *fastopen = (struct tcp_fastopen_request *)tp->fastopen_req;
	bool timestamps = READ_ONCE(net->ipv4.sysctl_tcp_timestamps);

	opts->options = 0;
	opts->bpf_opt_len = 0;
	if (tcp_key_is_md5(key)) {
		/* A signed SYN leaves no room worth spending on time stamps. */
		timestamps = false;
		opts->options |= OUTOPT_MD5;
		remaining -= TCPOLEN_MD5SIG_ALIGNED;
	}

	opts->mss = tcp_advertise_mss(sk);
	remaining -= TCPOLEN_MSS_ALIGNED;

	if (timestamps) {
		opts->options |= OUTOPT_TIMESTAMP;
		opts->tsval = tcp_skb_timestamp_ts(tp->tcp_usec_ts, skb) + tp->tsoffset;
		opts->tsecr = tp->rx_opt.ts_recent;
		remaining -= TCPOLEN_TSTAMP_ALIGNED;
	}
	if (READ_ONCE(net->ipv4.sysctl_tcp_window_scaling)) {
		opts->ws = tp->rx_opt.rcv_wscale;
		opts->options |= OUTOPT_WSCALE;
		remaining -= TCPOLEN_WSCALE_ALIGNED;
	}
	if (READ_ONCE(net->ipv4.sysctl_tcp_sack)) {
		opts->options |= OUTOPT_SACK_PERM;
		/* Without time stamps it needs an alignment of its own. */
		if (!(opts->options & OUTOPT_TIMESTAMP))
			remaining -= TCPOLEN_SACKPERM_ALIGNED;
	}

	if (fastopen && fastopen->cookie.len >= 0) {
		u32 need = (u32)fastopen->cookie.len;
		need += fastopen->cookie.exp ? TCPOLEN_EXP_FASTOPEN_BASE : TCPOLEN_FASTOPEN_BASE;
		need = (need + 3) & ~3U;
		if (remaining >= need) {
			opts->options |= OUTOPT_FASTOPEN_COOKIE;
			opts->fastopen_cookie = &fastopen->cookie;
			remaining -= need;
			tp->syn_fastopen = 1;
			tp->syn_fastopen_exp = fastopen->cookie.exp ? 1 : 0;
		}
	}
	/* Until SMC: the capability option is never offered, since no SMC
	 * support is built. Until Multipath TCP: no socket asks for its
	 * option. */

	bpf_skops_hdr_opt_len(sk, skb, nullptr, nullptr, 0, opts, &remaining);
	return MAX_TCP_OPTION_SPACE - remaining;
}

u16 tcp_select_window(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct net *net = sock_net(sk);
	const u32 old_win = tp->rcv_wnd;
	const int ws = tp->rx_opt.rcv_wscale;

	if (unlikely(inet_csk(sk)->icsk_ack.pending & ICSK_ACK_NOMEM)) {
		tp->pred_flags = 0;
		tp->rcv_wnd = 0;
		tp->rcv_wup = tp->rcv_nxt;
		return 0;
	}

	const u32 cur_win = tcp_receive_window(tp);
	u32 new_win = __tcp_select_window(sk);
	if (new_win < cur_win && (!READ_ONCE(net->ipv4.sysctl_tcp_shrink_window) || !ws)) {
		/* An offered window never retracts: the peer may already be
		 * sending into it. */
		if (new_win == 0)
			NET_INC_STATS(net, KORVU_MIB_TCPWANTZEROWINDOWADV);
		new_win = (cur_win + (1U << ws) - 1) & ~((1U << ws) - 1);
	}
	tp->rcv_wnd = new_win;
	tp->rcv_wup = tp->rcv_nxt;

	if (!ws && READ_ONCE(net->ipv4.sysctl_tcp_workaround_signed_windows))
		new_win = min(new_win, MAX_TCP_WINDOW);
	else
		new_win = min(new_win, 65535U << ws);
	new_win >>= ws;

	if (new_win == 0) {
		tp->pred_flags = 0;
		if (old_win)
			NET_INC_STATS(net, KORVU_MIB_TCPTOZEROWINDOWADV);
	} else if (old_win == 0) {
		NET_INC_STATS(net, KORVU_MIB_TCPFROMZEROWINDOWADV);
	}
	return (u16)new_win;
}
