/* The active open: a socket that connect bound, routed and gave an
 * initial sequence number (write_seq) is set up from its route and the
 * namespace settings, its SYN goes out, followed by the first data when
 * fast open was asked for, and the retransmission timer runs. In repair
 * mode nothing is sent and the connection completes at once.
 *
 * The caller owns the socket.
 */
#include <korvu/dst.h>
#include <korvu/errno.h>
#include <korvu/inet_connection_sock.h>
#include <korvu/jiffies.h>
#include <korvu/mm.h>
#include <korvu/module.h>
#include <korvu/net_namespace.h>
#include <korvu/printk.h>
#include <korvu/skbuff.h>
#include <korvu/snmp.h>
#include <korvu/sock.h>
#include <korvu/socket.h>
#include <korvu/tcp.h>
#include <korvu/uio.h>
#include <uapi/korvu/rtnetlink.h>

namespace {

constexpr u32 DST_FEATURE_ECN = 1U << 0;
constexpr u8 INET_ECN_ECT_0 = 2;

struct dst_entry *tcp_dst(const struct sock *sk) { return rcu_dereference_protected(sk->sk_dst_cache, true); }

/* The whole receive buffer as window. */
u32 tcp_full_space(const struct sock *sk)
{
	int space = tcp_win_from_space(sk, READ_ONCE(sk->sk_rcvbuf));
	return space > 0 ? (u32)space : 0;
}

/* Until BPF control groups: no program answers, so every query
 * gets the "no reply" answer 0. */
int tcp_sock_ops_reply(struct sock *sk, int op)
{
	(void)sk;
	(void)op;
	return 0;
}

constexpr int BPF_SOCK_OPS_TIMEOUT_INIT = 1;
constexpr int BPF_SOCK_OPS_RWND_INIT = 2;
constexpr int BPF_SOCK_OPS_TCP_CONNECT_CB = 3;
constexpr int BPF_SOCK_OPS_NEEDS_ECN = 6;

/* The route may name a congestion control; it replaces the socket's
 * when its provider can be pinned. */
void tcp_ca_dst_init(struct sock *sk, const struct dst_entry *dst)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	u32 ca_key = dst_metric(dst, RTAX_CC_ALGO);

	if (ca_key == TCP_CA_UNSPEC)
		return;
	rcu_read_lock();
	const struct tcp_congestion_ops *ca = tcp_ca_find_key(ca_key);
	if (ca && try_module_get(ca->owner)) {
		if (icsk->icsk_ca_ops)
			module_put(icsk->icsk_ca_ops->owner);
		icsk->icsk_ca_dst_locked = (dst_metric(dst, RTAX_LOCK) & (1U << RTAX_CC_ALGO)) != 0;
		icsk->icsk_ca_ops = ca;
	}
	rcu_read_unlock();
}

void tcp_connect_init(struct sock *sk)
{
	const struct dst_entry *dst = tcp_dst(sk);
	struct tcp_sock *tp = tcp_sk(sk);
	struct net *net = sock_net(sk);
	u8 rcv_wscale;
	u32 rcv_wnd;

	tp->tcp_header_len = sizeof(struct tcphdr);
	if (READ_ONCE(net->ipv4.sysctl_tcp_timestamps))
		tp->tcp_header_len += TCPOLEN_TSTAMP_ALIGNED;
	if (tp->rx_opt.user_mss)
		tp->rx_opt.mss_clamp = tp->rx_opt.user_mss;
	tp->max_window = 0;
	tcp_mtup_init(sk);
	tcp_sync_mss(sk, dst_mtu(dst));
	tcp_ca_dst_init(sk, dst);

	if (!tp->window_clamp)
		WRITE_ONCE(tp->window_clamp, dst_metric(dst, RTAX_WINDOW));
	u32 advmss = max(dst_metric_advmss(dst), (unsigned int)TCP_MIN_ADVMSS);
	if (tp->rx_opt.user_mss && tp->rx_opt.user_mss < advmss)
		advmss = tp->rx_opt.user_mss;
	tp->advmss = (u16)advmss;
	tcp_initialize_rcv_mss(sk);

	/* A receive buffer the user fixed bounds the window. */
	if ((sk->sk_userlocks & SOCK_RCVBUF_LOCK) && (!tp->window_clamp || tp->window_clamp > tcp_full_space(sk)))
		WRITE_ONCE(tp->window_clamp, tcp_full_space(sk));

	int hint = tcp_sock_ops_reply(sk, BPF_SOCK_OPS_RWND_INIT);
	rcv_wnd = hint > 0 ? (u32)hint : dst_metric(dst, RTAX_INITRWND);
	tcp_select_initial_window(sk, (int)tcp_full_space(sk),
				  tp->advmss - (tp->rx_opt.ts_recent_stamp ? tp->tcp_header_len - sizeof(struct tcphdr) : 0),
				  &tp->rcv_wnd, &tp->window_clamp, READ_ONCE(net->ipv4.sysctl_tcp_window_scaling),
				  &rcv_wscale, rcv_wnd);
	tp->rx_opt.rcv_wscale = rcv_wscale & 0xf;
	tp->rcv_ssthresh = tp->rcv_wnd;

	WRITE_ONCE(sk->sk_err, 0);
	sock_reset_flag(sk, SOCK_DONE);
	tp->snd_wnd = 0;
	tp->snd_wl1 = 0;
	tcp_write_queue_purge(sk);
	tp->snd_una = tp->write_seq;
	tp->snd_sml = tp->write_seq;
	tp->snd_up = tp->write_seq;
	WRITE_ONCE(tp->snd_nxt, tp->write_seq);

	if (!tp->repair)
		tp->rcv_nxt = 0;
	else
		tp->rcv_tstamp = (u32)jiffies;
	tp->rcv_wup = tp->rcv_nxt;
	WRITE_ONCE(tp->copied_seq, tp->rcv_nxt);

	int rto = tcp_sock_ops_reply(sk, BPF_SOCK_OPS_TIMEOUT_INIT);
	inet_csk(sk)->icsk_rto = rto > 0 ? min((u32)rto, TCP_RTO_MAX) : TCP_TIMEOUT_INIT;
	inet_csk(sk)->icsk_retransmits = 0;
	tcp_clear_retrans(tp);
}

/* A buffer carrying only control flags: SYN and FIN take one sequence
 * number each. */
void tcp_init_nondata_skb(struct sk_buff *skb, u32 seq, u8 flags)
{
	skb->ip_summed = CHECKSUM_PARTIAL;
	TCP_SKB_CB(skb)->tcp_flags = flags;
	TCP_SKB_CB(skb)->tcp_gso_segs = 1;
	TCP_SKB_CB(skb)->tcp_gso_size = 0;
	TCP_SKB_CB(skb)->seq = seq;
	if (flags & (TCPHDR_SYN | TCPHDR_FIN))
		seq++;
	TCP_SKB_CB(skb)->end_seq = seq;
}

/* Accounts a buffer of the opening exchange as queued and in flight. */
void tcp_connect_queue_skb(struct sock *sk, struct sk_buff *skb)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct tcp_skb_cb *tcb = TCP_SKB_CB(skb);

	tcb->end_seq += skb->len;
	skb->nohdr = 1;
	sk_wmem_queued_add(sk, (int)skb->truesize);
	sk_mem_charge(sk, (int)skb->truesize);
	WRITE_ONCE(tp->write_seq, tcb->end_seq);
	tp->packets_out += (u32)tcp_skb_pcount(skb);
}

bool tcp_ca_needs_ecn(const struct sock *sk)
{
	const struct tcp_congestion_ops *ca = inet_csk(sk)->icsk_ca_ops;
	return ca && (ca->flags & TCP_CONG_NEEDS_ECN);
}

/* ECN is asked for on the SYN with ECE and CWR. A congestion control
 * that depends on it marks the very first packets ECT already. */
void tcp_ecn_send_syn(struct sock *sk, struct sk_buff *skb)
{
	struct tcp_sock *tp = tcp_sk(sk);
	bool bpf_needs_ecn = tcp_sock_ops_reply(sk, BPF_SOCK_OPS_NEEDS_ECN) == 1;
	bool use_ecn = READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_ecn) == 1 || tcp_ca_needs_ecn(sk) || bpf_needs_ecn;

	if (!use_ecn) {
		const struct dst_entry *dst = tcp_dst(sk);
		if (dst && (dst_metric(dst, RTAX_FEATURES) & DST_FEATURE_ECN))
			use_ecn = true;
	}
	tp->ecn_flags = 0;
	if (use_ecn) {
		TCP_SKB_CB(skb)->tcp_flags |= TCPHDR_ECE | TCPHDR_CWR;
		tp->ecn_flags = TCP_ECN_OK;
		if (tcp_ca_needs_ecn(sk) || bpf_needs_ecn)
			inet_sk(sk)->tos = (u8)(inet_sk(sk)->tos | INET_ECN_ECT_0);
	}
}

/* The retransmission timer for the SYN, capped at the largest RTO. */
void tcp_reset_xmit_timer(struct sock *sk, unsigned long when)
{
	if (when > TCP_RTO_MAX)
		pr_debug("TCP: reset_xmit_timer: sk=%p %d when=0x%lx, caller=%p\n", sk, ICSK_TIME_RETRANS, when,
			 __builtin_return_address(0));
	inet_csk_reset_xmit_timer(sk, ICSK_TIME_RETRANS, when, TCP_RTO_MAX);
}

/* The MSS the path MTU leaves, within the clamp and the namespace's
 * smallest. */
int tcp_mtu_to_mss_now(struct sock *sk, u32 pmtu)
{
	const struct tcp_sock *tp = tcp_sk(sk);
	const struct inet_connection_sock *icsk = inet_csk(sk);
	int mss = (int)pmtu - (int)icsk->icsk_af_ops->net_header_len - (int)sizeof(struct tcphdr);

	if (mss > tp->rx_opt.mss_clamp)
		mss = tp->rx_opt.mss_clamp;
	mss -= icsk->icsk_ext_hdr_len;
	return max(mss, READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_min_snd_mss));
}

/* A fast-open SYN: the data goes in a second buffer that still carries
 * the SYN flag and sequence, so the first transmission is SYN+data; once
 * sent it becomes the data segment right after the SYN. Anything going
 * wrong falls back to a plain SYN asking for a cookie. */
int tcp_send_syn_data(struct sock *sk, struct sk_buff *syn)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	struct tcp_sock *tp = tcp_sk(sk);
	auto *fo = (struct tcp_fastopen_request *)tp->fastopen_req;
	/* Until tasks carry a page fragment: the socket's own serves. */
	struct page_frag *pfrag = &sk->sk_frag;
	struct sk_buff *syn_data;
	int space, err = 0;

	tp->rx_opt.mss_clamp = tp->advmss;
	if (!tcp_fastopen_cookie_check(sk, &tp->rx_opt.mss_clamp, &fo->cookie))
		goto fallback;

	if (tp->rx_opt.user_mss && tp->rx_opt.user_mss < tp->rx_opt.mss_clamp)
		tp->rx_opt.mss_clamp = tp->rx_opt.user_mss;
	tcp_sync_mss(sk, icsk->icsk_pmtu_cookie);

	space = tcp_mtu_to_mss_now(sk, icsk->icsk_pmtu_cookie) - MAX_TCP_OPTION_SPACE;
	space = (int)min((size_t)max(space, 0), fo->size);

	if (space > 0 && !sk_page_frag_refill(sk, pfrag))
		goto fallback;
	syn_data = tcp_stream_alloc_skb(sk, 0, sk->sk_allocation, false);
	if (!syn_data)
		goto fallback;
	memcpy(syn_data->cb, syn->cb, sizeof(syn->cb));
	if (space > 0) {
		space = min(space, (int)(pfrag->size - pfrag->offset));
		space = tcp_wmem_schedule(sk, space);
	}
	if (space > 0) {
		space = (int)copy_page_from_iter(pfrag->page, pfrag->offset, (size_t)space, &fo->data->msg_iter);
		if (space <= 0) {
			/* The fresh buffer's empty time-sorted link lies in the
			 * words of its route and destructor. */
			memset(&syn_data->tcp_tsorted_anchor, 0, sizeof(syn_data->tcp_tsorted_anchor));
			kfree_skb(syn_data);
			goto fallback;
		}
		skb_fill_page_desc_noacc(syn_data, 0, pfrag->page, (int)pfrag->offset, space);
		page_ref_inc(pfrag->page);
		pfrag->offset += (u32)space;
		syn_data->len += (unsigned int)space;
		syn_data->data_len += (unsigned int)space;
		syn_data->truesize += (unsigned int)space;
		/* Charged with the rest of the buffer when it is queued. */
		syn_data->pfmemalloc = page_is_pfmemalloc(pfrag->page);
		if (fo->uarg) {
			net_zcopy_get(fo->uarg);
			skb_shinfo(syn_data)->destructor_arg = fo->uarg;
			skb_shinfo(syn_data)->flags |= fo->uarg->flags;
		}
	}
	/* Everything offered fitted: the caller's message is not needed any
	 * more. */
	if ((size_t)space == fo->size)
		fo->data = nullptr;
	fo->copied = space;

	tcp_connect_queue_skb(sk, syn_data);
	if (syn_data->len)
		tcp_chrono_start(sk, TCP_CHRONO_BUSY);

	err = __tcp_transmit_skb(sk, syn_data, 1, sk->sk_allocation, tp->rcv_nxt);

	syn->skb_mstamp_ns = syn_data->skb_mstamp_ns;

	/* From here on it is the first data segment; the SYN buffer alone
	 * is retransmitted as the SYN. */
	TCP_SKB_CB(syn_data)->seq++;
	TCP_SKB_CB(syn_data)->tcp_flags = TCPHDR_ACK | TCPHDR_PSH;
	if (!err) {
		tp->syn_data = (fo->copied > 0);
		tcp_rbtree_insert(&sk->tcp_rtx_queue, syn_data);
		NET_INC_STATS(sock_net(sk), KORVU_MIB_TCPORIGDATASENT);
		goto done;
	}

	/* Not sent: the data waits in the write queue for the handshake. */
	__skb_queue_tail(&sk->sk_write_queue, syn_data);
	tp->packets_out -= (u32)tcp_skb_pcount(syn_data);

fallback:
	/* Send a regular SYN with a cookie request. */
	if (fo->cookie.len > 0)
		fo->cookie.len = 0;
	err = __tcp_transmit_skb(sk, syn, 1, sk->sk_allocation, tp->rcv_nxt);
	if (err)
		tp->syn_fastopen = 0;
done:
	/* Retransmitted SYNs carry no fast-open option. */
	fo->cookie.len = -1;
	return err;
}

} // namespace

extern "C" {

int tcp_connect(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct sk_buff *buff;
	int err;

	tcp_sock_ops_reply(sk, BPF_SOCK_OPS_TCP_CONNECT_CB);

	if (inet_csk(sk)->icsk_af_ops->rebuild_header(sk))
		return -EHOSTUNREACH;

	tcp_connect_init(sk);

	if (tp->repair) {
		tcp_finish_connect(sk, nullptr);
		return 0;
	}

	buff = tcp_stream_alloc_skb(sk, 0, sk->sk_allocation, true);
	if (!buff)
		return -ENOBUFS;

	tcp_init_nondata_skb(buff, tp->write_seq++, TCPHDR_SYN);
	tcp_mstamp_refresh(tp);
	tp->retrans_stamp = tp->tcp_usec_ts ? (u32)tp->tcp_mstamp : (u32)(tp->tcp_mstamp / USEC_PER_MSEC);
	tcp_connect_queue_skb(sk, buff);
	tcp_ecn_send_syn(sk, buff);
	tcp_rbtree_insert(&sk->tcp_rtx_queue, buff);

	err = tp->fastopen_req ? tcp_send_syn_data(sk, buff)
			       : __tcp_transmit_skb(sk, buff, 1, sk->sk_allocation, tp->rcv_nxt);
	if (err == -ECONNREFUSED)
		return err;

	/* A fast-open data buffer that could not go waits in the write
	 * queue: sending resumes from it. */
	WRITE_ONCE(tp->snd_nxt, tp->write_seq);
	tp->pushed_seq = tp->write_seq;
	buff = skb_peek(&sk->sk_write_queue);
	if (buff) {
		WRITE_ONCE(tp->snd_nxt, TCP_SKB_CB(buff)->seq);
		tp->pushed_seq = TCP_SKB_CB(buff)->seq;
	}
	TCP_INC_STATS(sock_net(sk), TCP_MIB_ACTIVEOPENS);

	tcp_reset_xmit_timer(sk, inet_csk(sk)->icsk_rto);
	return 0;
}

} // extern "C"
