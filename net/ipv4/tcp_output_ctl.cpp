/* Segments that carry no new data, and the option area of every
 * segment: the SYN-ACK of a passive open (built for any address family
 * through the request operations) and of a simultaneous open, pure ACKs
 * (delayed, duplicate, the compressed-SACK flush), the FIN, the active
 * reset and the window probes; also the initial receive window and its
 * scale. Everything runs with the socket owned, except the SYN-ACK
 * builder and its retransmission, which run for a listener without its
 * lock: they read listener fields with single loads and write only the
 * request socket. */
#include <korvu/errno.h>
#include <korvu/inet_common.h>
#include <korvu/jiffies.h>
#include <korvu/net_namespace.h>
#include <korvu/printk.h>
#include <korvu/random.h>
#include <korvu/request_sock.h>
#include <korvu/skbuff.h>
#include <korvu/snmp.h>
#include <korvu/sock.h>
#include <korvu/string.h>
#include <korvu/tcp.h>
#include <korvu/timekeeping.h>
#include <korvu/dst.h>
#include <trace/events/tcp.h>

struct tracepoint __tracepoint_tcp_retransmit_synack = TRACEPOINT_INIT(tcp_retransmit_synack);
struct tracepoint __tracepoint_tcp_send_reset = TRACEPOINT_INIT(tcp_send_reset);

namespace {

constexpr u8 OPT_NOP = 1;
constexpr u8 OPT_MSS = 2;
constexpr u8 OPT_WINDOW = 3;
constexpr u8 OPT_SACK_PERM = 4;
constexpr u8 OPT_SACK = 5;
constexpr u8 OPT_TIMESTAMP = 8;
constexpr u8 OPT_MD5SIG = 19;
constexpr u8 OPT_FASTOPEN = 34;
constexpr u8 OPT_EXP = 254;
constexpr u16 OPT_FASTOPEN_MAGIC = 0xF989;

void put_be32(u8 *p, u32 v)
{
	p[0] = (u8)(v >> 24);
	p[1] = (u8)(v >> 16);
	p[2] = (u8)(v >> 8);
	p[3] = (u8)v;
}

void put_word(u8 *&p, u8 a, u8 b, u8 c, u8 d)
{
	p[0] = a;
	p[1] = b;
	p[2] = c;
	p[3] = d;
	p += 4;
}


/* ECN-capable transport, codepoint ECT(0), in the IPv4 TOS. */
constexpr u8 TOS_ECT_0 = 2;
/* The transmit-hash setting that lets a retransmission re-choose its path. */
constexpr u8 TXREHASH_ENABLED = 1;

/* Takes a sent buffer out of the retransmission queue and frees it. */
void rtx_queue_unlink_and_free(struct sk_buff *skb, struct sock *sk)
{
	list_del(&skb->tcp_tsorted_anchor);
	/* The link shares its words with the route and destructor. */
	memset(&skb->tcp_tsorted_anchor, 0, sizeof(skb->tcp_tsorted_anchor));
	rb_erase(&skb->rbnode, &sk->tcp_rtx_queue);
	sk_wmem_queued_add(sk, -(int)skb->truesize);
	sk_mem_uncharge(sk, (int)skb->truesize);
	__kfree_skb(skb);
}

/* The MSS a route advertises: its metric, or the family's default. */
unsigned int route_advmss(const struct dst_entry *dst)
{
	unsigned int advmss = dst_metric(dst, RTAX_ADVMSS);

	if (!advmss && dst->ops && dst->ops->default_advmss)
		advmss = dst->ops->default_advmss(dst);
	return advmss;
}

/* A SYN-ACK for a queued request holds the request (not a full socket)
 * until the device frees it. */
void skb_set_owner_edemux(struct sk_buff *skb, struct sock *sk)
{
	skb_orphan(skb);
	if (refcount_inc_not_zero(&sk->sk_refcnt)) {
		skb->sk = sk;
		skb->destructor = sock_edemux;
	}
}

/* The options of a SYN-ACK, chosen within the 40 bytes of option space;
 * returns the bytes they take. */
unsigned int synack_options(const struct sock *sk, struct request_sock *req, unsigned int mss, struct sk_buff *skb,
			    struct tcp_out_options *opts, struct tcp_fastopen_cookie *foc,
			    enum tcp_synack_type synack_type, struct sk_buff *syn_skb)
{
	struct inet_request_sock *ireq = inet_rsk(req);
	unsigned int remaining = MAX_TCP_OPTION_SPACE;

	/* Until MD5 signature keys: no key is ever configured, so no SYN-ACK
	 * is signed. */
	opts->mss = (u16)mss;
	remaining -= TCPOLEN_MSS_ALIGNED;
	if (likely(ireq->wscale_ok)) {
		opts->ws = ireq->rcv_wscale;
		opts->options |= OUTOPT_WSCALE;
		remaining -= TCPOLEN_WSCALE_ALIGNED;
	}
	if (likely(ireq->tstamp_ok)) {
		opts->options |= OUTOPT_TIMESTAMP;
		opts->tsval = tcp_skb_timestamp_ts(tcp_rsk(req)->req_usec_ts, skb) + tcp_rsk(req)->ts_off;
		opts->tsecr = READ_ONCE(req->ts_recent);
		remaining -= TCPOLEN_TSTAMP_ALIGNED;
	}
	if (likely(ireq->sack_ok)) {
		opts->options |= OUTOPT_SACK_PERM;
		/* With time stamps it shares their word. */
		if (unlikely(!ireq->tstamp_ok))
			remaining -= TCPOLEN_SACKPERM_ALIGNED;
	}
	if (foc && foc->len >= 0) {
		u32 need = (u32)foc->len;
		need += foc->exp ? TCPOLEN_EXP_FASTOPEN_BASE : TCPOLEN_FASTOPEN_BASE;
		need = (need + 3) & ~3U;
		if (remaining >= need) {
			opts->options |= OUTOPT_FASTOPEN_COOKIE;
			opts->fastopen_cookie = foc;
			remaining -= need;
		}
	}
	/* Until Multipath TCP and SMC: neither option is offered. */
	bpf_skops_hdr_opt_len((struct sock *)sk, skb, req, syn_skb, synack_type, opts, &remaining);
	return MAX_TCP_OPTION_SPACE - remaining;
}

/* Departure with the socket's artificial transmit delay. */
void add_tx_delay(struct sk_buff *skb, const struct tcp_sock *tp)
{
	if (unlikely(READ_ONCE(tcp_tx_delay_enabled)) && tp->tcp_tx_delay)
		skb->skb_mstamp_ns += (u64)tp->tcp_tx_delay * NSEC_PER_USEC;
}

/* A buffer without data: ACK, FIN or reset at seq. */
void init_nondata_skb(struct sk_buff *skb, u32 seq, u8 flags)
{
	struct tcp_skb_cb *cb = TCP_SKB_CB(skb);

	skb->ip_summed = CHECKSUM_PARTIAL;
	memset(cb, 0, sizeof(*cb));
	cb->tcp_flags = flags;
	tcp_skb_pcount_set(skb, 1);
	cb->seq = seq;
	if (flags & (TCPHDR_SYN | TCPHDR_FIN))
		seq++;
	cb->end_seq = seq;
}

/* Reports [seq, end_seq) as received twice (the D-SACK block). */
void dsack_set(struct sock *sk, u32 seq, u32 end_seq)
{
	struct tcp_sock *tp = tcp_sk(sk);

	NET_INC_STATS(sock_net(sk), before(seq, tp->rcv_nxt) ? KORVU_MIB_TCPDSACKOLDSENT : KORVU_MIB_TCPDSACKOFOSENT);
	tp->rx_opt.dsack = 1;
	tp->duplicate_sack[0].start_seq = seq;
	tp->duplicate_sack[0].end_seq = end_seq;
}

/* The ECN bits a SYN-ACK of a simultaneous open carries. */
void ecn_send_synack(struct sock *sk, struct sk_buff *skb)
{
	const struct tcp_sock *tp = tcp_sk(sk);

	TCP_SKB_CB(skb)->tcp_flags &= (u8)~TCPHDR_CWR;
	if (!(tp->ecn_flags & TCP_ECN_OK))
		TCP_SKB_CB(skb)->tcp_flags &= (u8)~TCPHDR_ECE;
	else if (inet_csk(sk)->icsk_ca_ops && (inet_csk(sk)->icsk_ca_ops->flags & TCP_CONG_NEEDS_ECN))
		inet_sk(sk)->tos = (u8)(inet_sk(sk)->tos | TOS_ECT_0);
}

} // namespace

extern "C" {

void tcp_options_write(struct tcphdr *th, struct tcp_sock *tp, const struct tcp_request_sock *tcprsk,
		       struct tcp_out_options *opts, struct tcp_key *key)
{
	(void)tcprsk;
	u8 *ptr = (u8 *)(th + 1);
	u16 options = opts->options;

	if (tcp_key_is_md5(key)) {
		put_word(ptr, OPT_NOP, OPT_NOP, OPT_MD5SIG, 18);
		opts->hash_location = ptr;
		ptr += 16;
	}
	if (unlikely(opts->mss))
		put_word(ptr, OPT_MSS, 4, (u8)(opts->mss >> 8), (u8)opts->mss);
	if (likely(options & OUTOPT_TIMESTAMP)) {
		if (unlikely(options & OUTOPT_SACK_PERM)) {
			put_word(ptr, OPT_SACK_PERM, 2, OPT_TIMESTAMP, 10);
			options &= (u16)~OUTOPT_SACK_PERM;
		} else {
			put_word(ptr, OPT_NOP, OPT_NOP, OPT_TIMESTAMP, 10);
		}
		put_be32(ptr, opts->tsval);
		put_be32(ptr + 4, opts->tsecr);
		ptr += 8;
	}
	if (unlikely(options & OUTOPT_SACK_PERM))
		put_word(ptr, OPT_NOP, OPT_NOP, OPT_SACK_PERM, 2);
	if (unlikely(options & OUTOPT_WSCALE))
		put_word(ptr, OPT_NOP, OPT_WINDOW, 3, opts->ws);
	if (unlikely(opts->num_sack_blocks)) {
		/* A pending D-SACK block goes first. */
		const unsigned int dsack = tp->rx_opt.dsack ? 1 : 0;
		put_word(ptr, OPT_NOP, OPT_NOP, OPT_SACK, (u8)(2 + opts->num_sack_blocks * 8));
		for (unsigned int i = 0; i < opts->num_sack_blocks; i++) {
			const struct tcp_sack_block *b =
				i < dsack ? &tp->duplicate_sack[0] : &tp->selective_acks[i - dsack];
			put_be32(ptr, b->start_seq);
			put_be32(ptr + 4, b->end_seq);
			ptr += 8;
		}
		tp->rx_opt.dsack = 0;
	}
	if (unlikely(options & OUTOPT_FASTOPEN_COOKIE)) {
		const struct tcp_fastopen_cookie *foc = opts->fastopen_cookie;
		u8 *start = ptr;
		const u32 len = foc->exp ? TCPOLEN_EXP_FASTOPEN_BASE + (u32)foc->len : TCPOLEN_FASTOPEN_BASE + (u32)foc->len;
		if (foc->exp) {
			put_word(ptr, OPT_EXP, (u8)len, (u8)(OPT_FASTOPEN_MAGIC >> 8), (u8)OPT_FASTOPEN_MAGIC);
		} else {
			ptr[0] = OPT_FASTOPEN;
			ptr[1] = (u8)len;
			ptr += 2;
		}
		memcpy(ptr, foc->val, (size_t)foc->len);
		ptr += foc->len;
		if ((len & 3) == 2) {
			ptr[0] = OPT_NOP;
			ptr[1] = OPT_NOP;
			ptr += 2;
		}
		ptr = start + ((len + 3) & ~3U);
	}
	/* Until SMC and Multipath TCP: neither option is ever selected. */
}

void tcp_sack_compress_send_ack(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);

	if (!tp->compressed_ack)
		return;
	if (hrtimer_try_to_cancel(&tp->compressed_ack_timer) == 1)
		__sock_put(sk);
	/* The ACK sent now stands for one of them. */
	NET_ADD_STATS(sock_net(sk), KORVU_MIB_TCPACKCOMPRESSED, tp->compressed_ack - 1);
	tp->compressed_ack = 0;
	tcp_send_ack(sk);
}

void tcp_send_delayed_ack(struct sock *sk)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	const struct tcp_sock *tp = tcp_sk(sk);
	int ato = (int)icsk->icsk_ack.ato;

	if (ato > (int)TCP_DELACK_MIN) {
		int max_ato = HZ / 2;
		if (icsk->icsk_ack.pingpong >= READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_pingpong_thresh) ||
		    (icsk->icsk_ack.pending & ICSK_ACK_PUSHED))
			max_ato = (int)TCP_DELACK_MAX;
		/* Never longer than about one round trip. */
		if (tp->srtt_us) {
			int rtt = max((int)usecs_to_jiffies(tp->srtt_us >> 3), (int)TCP_DELACK_MIN);
			if (rtt < max_ato)
				max_ato = rtt;
		}
		ato = min(ato, max_ato);
	}
	ato = min(ato, (int)tcp_delack_max(sk));

	unsigned long timeout = jiffies + (unsigned long)ato;
	if (icsk->icsk_ack.pending & ICSK_ACK_TIMER) {
		/* Due very soon anyway: send it now. */
		if (time_before_eq(icsk->icsk_ack.timeout, jiffies + (unsigned long)(ato >> 2))) {
			tcp_send_ack(sk);
			return;
		}
		if (!time_before(timeout, icsk->icsk_ack.timeout))
			timeout = icsk->icsk_ack.timeout;
	}
	icsk->icsk_ack.pending |= ICSK_ACK_SCHED | ICSK_ACK_TIMER;
	icsk->icsk_ack.timeout = timeout;
	sk_reset_timer(sk, &icsk->icsk_delack_timer, timeout);
}

int tcp_xmit_probe_skb(struct sock *sk, int urgent, int mib)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct sk_buff *skb = alloc_skb(MAX_TCP_HEADER, GFP_ATOMIC | __GFP_NOWARN);

	if (!skb)
		return -1;
	skb_reserve(skb, MAX_TCP_HEADER);
	skb->ip_summed = CHECKSUM_PARTIAL;
	struct tcp_skb_cb *cb = TCP_SKB_CB(skb);
	memset(cb, 0, sizeof(*cb));
	/* An old sequence makes the peer answer with its window. */
	cb->seq = cb->end_seq = tp->snd_una - (urgent ? 0 : 1);
	cb->tcp_flags = TCPHDR_ACK;
	cb->tcp_gso_segs = 1;
	NET_INC_STATS(sock_net(sk), mib);
	return tcp_transmit_skb(sk, skb, 0, GFP_ATOMIC);
}

int tcp_write_wakeup(struct sock *sk, int mib)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct sk_buff *skb;

	if (sk->sk_state == TCP_CLOSE)
		return -1;
	skb = tcp_send_head(sk);
	if (skb && before(TCP_SKB_CB(skb)->seq, tp->snd_una + tp->snd_wnd)) {
		const unsigned int mss = tcp_current_mss(sk);
		const unsigned int seg_size = min(tp->snd_una + tp->snd_wnd - TCP_SKB_CB(skb)->seq, mss);

		if (before(tp->pushed_seq, TCP_SKB_CB(skb)->end_seq))
			tp->pushed_seq = TCP_SKB_CB(skb)->end_seq;
		if (seg_size < TCP_SKB_CB(skb)->end_seq - TCP_SKB_CB(skb)->seq || skb->len > mss) {
			TCP_SKB_CB(skb)->tcp_flags |= TCPHDR_PSH;
			if (tcp_fragment(sk, TCP_FRAG_IN_WRITE_QUEUE, skb, seg_size, mss, GFP_ATOMIC))
				return -1;
		} else if (!tcp_skb_pcount(skb)) {
			tcp_set_skb_tso_segs(skb, mss);
		}
		TCP_SKB_CB(skb)->tcp_flags |= TCPHDR_PSH;
		const int err = tcp_transmit_skb(sk, skb, 1, GFP_ATOMIC);
		if (!err)
			tcp_event_new_data_sent(sk, skb);
		return err;
	}
	if (between(tp->snd_up, tp->snd_una + 1, tp->snd_una + 0xFFFF))
		tcp_xmit_probe_skb(sk, 1, mib);
	return tcp_xmit_probe_skb(sk, 0, mib);
}

void tcp_send_probe0(struct sock *sk)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	struct tcp_sock *tp = tcp_sk(sk);
	struct net *net = sock_net(sk);
	unsigned long timeout;

	const int err = tcp_write_wakeup(sk, KORVU_MIB_TCPWINPROBE);
	if (tp->packets_out || !tcp_send_head(sk)) {
		/* Cancel probing: a window opened or nothing is left. */
		icsk->icsk_probes_out = 0;
		icsk->icsk_backoff = 0;
		icsk->icsk_probes_tstamp = 0;
		return;
	}
	icsk->icsk_probes_out++;
	if (err <= 0) {
		if (icsk->icsk_backoff < READ_ONCE(net->ipv4.sysctl_tcp_retries2))
			icsk->icsk_backoff++;
		timeout = min(tcp_probe0_base(sk) << min((unsigned int)icsk->icsk_backoff, 10U),
			      (unsigned long)TCP_RTO_MAX);
	} else {
		/* Local congestion: try again in 500 ms, no back-off. */
		timeout = TCP_RESOURCE_PROBE_INTERVAL;
	}
	timeout = tcp_clamp_probe0_to_user_timeout(sk, (u32)timeout);
	tcp_reset_xmit_timer(sk, ICSK_TIME_PROBE0, timeout, TCP_RTO_MAX);
}

void tcp_select_initial_window(const struct sock *sk, int space, u32 mss, u32 *rcv_wnd, u32 *window_clamp,
			       int wscale_ok, u8 *rcv_wscale, u32 init_rcv_wnd)
{
	u32 s = space > 0 ? (u32)space : 0;
	u32 clamp = *window_clamp ? *window_clamp : (65535U << TCP_MAX_WSCALE);

	s = min(s, clamp);
	if (s > mss)
		s -= s % mss;
	*rcv_wnd = READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_workaround_signed_windows) ? min(s, 32767U) : s;
	if (init_rcv_wnd)
		*rcv_wnd = min(*rcv_wnd, init_rcv_wnd * mss);
	*rcv_wscale = 0;
	if (wscale_ok) {
		u32 w = max(s, (u32)READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_rmem[2]));
		w = max(w, (u32)READ_ONCE(sysctl_rmem_max));
		w = min(w, clamp);
		int scale = w ? ilog2(w) - 15 : 0;
		*rcv_wscale = (u8)(scale < 0 ? 0 : scale > TCP_MAX_WSCALE ? TCP_MAX_WSCALE : scale);
	}
	*window_clamp = min(65535U << *rcv_wscale, clamp);
}


struct sk_buff *tcp_make_synack(const struct sock *sk, struct dst_entry *dst, struct request_sock *req,
				struct tcp_fastopen_cookie *foc, enum tcp_synack_type synack_type,
				struct sk_buff *syn_skb)
{
	struct inet_request_sock *ireq = inet_rsk(req);
	const struct tcp_sock *tp = tcp_sk(sk);
	struct tcp_out_options opts;
	struct tcp_key key = {};
	struct sk_buff *skb = alloc_skb(MAX_TCP_HEADER, GFP_ATOMIC);

	if (unlikely(!skb)) {
		dst_release(dst);
		return nullptr;
	}
	skb_reserve(skb, MAX_TCP_HEADER);

	switch (synack_type) {
	case TCP_SYNACK_NORMAL:
		skb_set_owner_edemux(skb, req_to_sk(req));
		break;
	case TCP_SYNACK_COOKIE:
		/* A cookie keeps no state to charge. */
		break;
	case TCP_SYNACK_FASTOPEN:
		/* The child does not exist yet: the listener pays. */
		skb_set_owner_w(skb, (struct sock *)sk);
		break;
	}
	skb_dst_set(skb, dst);

	unsigned int mss = route_advmss(dst);
	const u16 user_mss = READ_ONCE(tp->rx_opt.user_mss);
	mss = max(mss, (unsigned int)TCP_MIN_ADVMSS);
	if (user_mss && user_mss < mss)
		mss = user_mss;

	memset(&opts, 0, sizeof(opts));
	const u64 now = ktime_get_ns();
	if (unlikely(synack_type == TCP_SYNACK_COOKIE && ireq->tstamp_ok)) {
		/* The time stamp carries the options the cookie lost. */
		skb->skb_mstamp_ns = cookie_init_timestamp(req, now);
	} else {
		skb->skb_mstamp_ns = now;
		if (!tcp_rsk(req)->snt_synack)
			tcp_rsk(req)->snt_synack = skb->skb_mstamp_ns / NSEC_PER_USEC;
	}

	skb->l4_hash = 1;
	skb->sw_hash = 0;
	skb->hash = tcp_rsk(req)->txhash;
	TCP_SKB_CB(skb)->tcp_flags = TCPHDR_SYN | TCPHDR_ACK;

	const unsigned int tcp_header_size =
		synack_options(sk, req, mss, skb, &opts, foc, synack_type, syn_skb) + sizeof(struct tcphdr);
	skb_push(skb, tcp_header_size);
	skb_reset_transport_header(skb);

	struct tcphdr *th = (struct tcphdr *)skb->data;
	memset(th, 0, sizeof(struct tcphdr));
	th->syn = 1;
	th->ack = 1;
	if (ireq->ecn_ok)
		th->ece = 1;
	th->source = htons(ireq->ir_num);
	th->dest = ireq->ir_rmt_port;
	skb->mark = ireq->ir_mark;
	skb->ip_summed = CHECKSUM_PARTIAL;
	th->seq = htonl(tcp_rsk(req)->snt_isn);
	th->ack_seq = htonl(tcp_rsk(req)->rcv_nxt);
	/* A SYN-ACK's window is never scaled. */
	th->window = htons((u16)min(req->__req_common.skc_rcv_wnd, 65535U));
	tcp_options_write(th, nullptr, tcp_rsk(req), &opts, &key);
	th->doff = (u16)(tcp_header_size >> 2);
	TCP_INC_STATS(sock_net(sk), TCP_MIB_OUTSEGS);

	bpf_skops_write_hdr_opt((struct sock *)sk, skb, req, syn_skb, synack_type, &opts);
	skb->skb_mstamp_ns = now;
	add_tx_delay(skb, tp);
	return skb;
}

int tcp_rtx_synack(const struct sock *sk, struct request_sock *req)
{
	const struct tcp_request_sock_ops *af_ops = tcp_rsk(req)->af_specific;
	struct flowi fl;

	/* A new path for the retransmission when the listener allows it. */
	if (READ_ONCE(sk->sk_txrehash) == TXREHASH_ENABLED) {
		u32 hash;
		do {
			hash = get_random_u32();
		} while (!hash);
		WRITE_ONCE(tcp_rsk(req)->txhash, hash);
	}
	const int res = af_ops->send_synack(sk, nullptr, &fl, req, nullptr, TCP_SYNACK_NORMAL, nullptr);
	if (!res) {
		TCP_INC_STATS(sock_net(sk), TCP_MIB_RETRANSSEGS);
		NET_INC_STATS(sock_net(sk), KORVU_MIB_TCPSYNRETRANS);
		if (unlikely(sk->sk_state == TCP_SYN_RECV && rcu_access_pointer(tcp_sk(sk)->fastopen_rsk)))
			tcp_sk((struct sock *)sk)->total_retrans++;
		trace_tcp_retransmit_synack(sk, req);
	}
	return res;
}

int tcp_send_synack(struct sock *sk)
{
	struct sk_buff *skb = tcp_rtx_queue_head(sk);

	if (!skb || !(TCP_SKB_CB(skb)->tcp_flags & TCPHDR_SYN)) {
		pr_err("TCP: %s: wrong queue state\n", __func__);
		return -EFAULT;
	}
	if (!(TCP_SKB_CB(skb)->tcp_flags & TCPHDR_ACK)) {
		if (skb_cloned(skb)) {
			/* The SYN still sits below the stack: send a private
			 * copy, which takes its place in the queue. The
			 * time-sorted link overlays the route and destructor,
			 * so it is set aside for the copy. */
			struct list_head saved = skb->tcp_tsorted_anchor;
			memset(&skb->tcp_tsorted_anchor, 0, sizeof(skb->tcp_tsorted_anchor));
			struct sk_buff *nskb = skb_copy(skb, GFP_ATOMIC);
			skb->tcp_tsorted_anchor = saved;
			if (!nskb)
				return -ENOMEM;
			INIT_LIST_HEAD(&nskb->tcp_tsorted_anchor);
			if (tcp_sk(sk)->highest_sack == skb)
				tcp_sk(sk)->highest_sack = nskb;
			rtx_queue_unlink_and_free(skb, sk);
			nskb->nohdr = 1;
			tcp_rbtree_insert(&sk->tcp_rtx_queue, nskb);
			sk_wmem_queued_add(sk, (int)nskb->truesize);
			sk_mem_charge(sk, (int)nskb->truesize);
			skb = nskb;
		}
		TCP_SKB_CB(skb)->tcp_flags |= TCPHDR_ACK;
		ecn_send_synack(sk, skb);
	}
	return tcp_transmit_skb(sk, skb, 1, GFP_ATOMIC);
}

void tcp_send_dupack(struct sock *sk, const struct sk_buff *skb)
{
	struct tcp_sock *tp = tcp_sk(sk);

	/* Data held already: the peer retransmitted, perhaps because the
	 * ACK was lost. */
	if (TCP_SKB_CB(skb)->end_seq != TCP_SKB_CB(skb)->seq && before(TCP_SKB_CB(skb)->seq, tp->rcv_nxt)) {
		NET_INC_STATS(sock_net(sk), KORVU_MIB_DELAYEDACKLOST);
		tcp_enter_quickack_mode(sk, TCP_MAX_QUICKACKS);
		if (tp->rx_opt.sack_ok && READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_dsack)) {
			u32 end_seq = TCP_SKB_CB(skb)->end_seq;
			tcp_rcv_spurious_retrans(sk, skb);
			if (after(end_seq, tp->rcv_nxt))
				end_seq = tp->rcv_nxt;
			dsack_set(sk, TCP_SKB_CB(skb)->seq, end_seq);
		}
	}
	tcp_send_ack(sk);
}

void tcp_send_fin(struct sock *sk)
{
	struct sk_buff *tail = tcp_write_queue_tail(sk);
	struct tcp_sock *tp = tcp_sk(sk);
	struct sk_buff *tskb = tail;

	/* Under memory pressure the FIN rides on the last sent buffer and
	 * leaves with its next retransmission. */
	if (!tskb && tcp_under_memory_pressure(sk))
		tskb = tcp_rtx_queue_tail(sk);
	if (tskb) {
		TCP_SKB_CB(tskb)->tcp_flags |= TCPHDR_FIN;
		TCP_SKB_CB(tskb)->end_seq++;
		WRITE_ONCE(tp->write_seq, tp->write_seq + 1);
		if (!tail) {
			WRITE_ONCE(tp->snd_nxt, tp->snd_nxt + 1);
			return;
		}
	} else {
		struct sk_buff *skb = alloc_skb_fclone(MAX_TCP_HEADER, tcp_gfp(sk, GFP_ATOMIC | __GFP_NOWARN));
		if (unlikely(!skb))
			return;
		INIT_LIST_HEAD(&skb->tcp_tsorted_anchor);
		skb_reserve(skb, MAX_TCP_HEADER);
		sk_forced_mem_schedule(sk, (int)skb->truesize);
		init_nondata_skb(skb, tp->write_seq, TCPHDR_ACK | TCPHDR_FIN);
		WRITE_ONCE(tp->write_seq, TCP_SKB_CB(skb)->end_seq);
		skb->nohdr = 1;
		__skb_queue_tail(&sk->sk_write_queue, skb);
		sk_wmem_queued_add(sk, (int)skb->truesize);
		sk_mem_charge(sk, (int)skb->truesize);
	}
	__tcp_push_pending_frames(sk, tcp_current_mss(sk), TCP_NAGLE_OFF);
}

void tcp_send_active_reset(struct sock *sk, gfp_t priority, enum sk_rst_reason reason)
{
	TCP_INC_STATS(sock_net(sk), TCP_MIB_OUTRSTS);

	struct sk_buff *skb = alloc_skb(MAX_TCP_HEADER, priority);
	if (!skb) {
		NET_INC_STATS(sock_net(sk), KORVU_MIB_TCPABORTFAILED);
		return;
	}
	skb_reserve(skb, MAX_TCP_HEADER);
	init_nondata_skb(skb, tcp_acceptable_seq(sk), TCPHDR_ACK | TCPHDR_RST);
	tcp_mstamp_refresh(tcp_sk(sk));
	/* Never retransmitted: a lost reset is answered by the peer's next
	 * segment. */
	if (tcp_transmit_skb(sk, skb, 0, priority))
		NET_INC_STATS(sock_net(sk), KORVU_MIB_TCPABORTFAILED);
	trace_tcp_send_reset(sk, nullptr, (int)reason);
}

void tcp_send_window_probe(struct sock *sk)
{
	if (sk->sk_state == TCP_ESTABLISHED) {
		tcp_sk(sk)->snd_wl1 = tcp_sk(sk)->rcv_nxt - 1;
		tcp_mstamp_refresh(tcp_sk(sk));
		tcp_xmit_probe_skb(sk, 0, KORVU_MIB_TCPWINPROBE);
	}
}

} // extern "C"
