/* A SYN on a listening socket: whether to answer it, from a request
 * socket kept in the listener's SYN queue, from a stateless cookie, or
 * from a fast-open child made at once; and the same admission question
 * for cookie generators that keep no request.
 *
 * Runs in the receive soft interrupt with the listener unlocked: the
 * queue lengths are read without locks and may be slightly stale, the
 * flood warning is claimed with an atomic exchange and the overflow stamp
 * is a plain racy store (validation only asks whether it is recent).
 */
#include <korvu/dst.h>
#include <korvu/fib_metrics.h>
#include <korvu/inet_connection_sock.h>
#include <korvu/jiffies.h>
#include <korvu/l3mdev.h>
#include <korvu/net.h>
#include <korvu/net_namespace.h>
#include <korvu/printk.h>
#include <korvu/random.h>
#include <korvu/skbuff.h>
#include <korvu/slab.h>
#include <korvu/snmp.h>
#include <korvu/sock_reuseport.h>
#include <korvu/tcp.h>
#include <uapi/korvu/rtnetlink.h>

DEFINE_PER_CPU(u32, tcp_tw_isn);

namespace {

/* The route feature bit that asks for microsecond time stamps. */
constexpr u32 DST_FEATURE_TCP_USEC_TS = 1U << 4;
constexpr u32 DST_FEATURE_ECN = 1U << 0;
constexpr u8 INET_ECN_MASK = 3;

/* a lies in [b, c], modulo 2^32. */
bool time_between32(u32 a, u32 b, u32 c) { return c - b >= a - b; }

/* The SYN queue is over its limit: the accept backlog bounds it too. */
bool inet_csk_reqsk_queue_is_full(const struct sock *sk)
{
	return reqsk_queue_len(&inet_csk(sk)->icsk_accept_queue) > (int)READ_ONCE(sk->sk_max_ack_backlog);
}

void tcp_clear_options(struct tcp_options_received *rx_opt)
{
	rx_opt->tstamp_ok = rx_opt->sack_ok = 0;
	rx_opt->wscale_ok = rx_opt->snd_wscale = 0;
	rx_opt->smc_ok = 0;
}

u32 inet_request_mark(const struct sock *sk, const struct sk_buff *skb)
{
	u32 mark = READ_ONCE(sk->sk_mark);

	if (!mark && READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_fwmark_accept))
		return skb->mark;
	return mark;
}

void tcp_openreq_init(struct request_sock *req, const struct tcp_options_received *rx_opt, struct sk_buff *skb,
		      const struct sock *sk)
{
	struct inet_request_sock *ireq = inet_rsk(req);
	struct tcp_request_sock *treq = tcp_rsk(req);

	req->__req_common.skc_rcv_wnd = 0;
	treq->rcv_isn = TCP_SKB_CB(skb)->seq;
	treq->rcv_nxt = TCP_SKB_CB(skb)->seq + 1;
	treq->snt_synack = 0;
	treq->last_oow_ack_time = 0;
	req->mss = rx_opt->mss_clamp;
	req->ts_recent = rx_opt->saw_tstamp ? rx_opt->rcv_tsval : 0;
	ireq->tstamp_ok = rx_opt->tstamp_ok;
	ireq->sack_ok = rx_opt->sack_ok;
	ireq->snd_wscale = rx_opt->snd_wscale;
	ireq->wscale_ok = rx_opt->wscale_ok;
	ireq->acked = 0;
	ireq->ecn_ok = 0;
	ireq->ir_rmt_port = tcp_hdr(skb)->source;
	ireq->ir_num = ntohs(tcp_hdr(skb)->dest);
	ireq->ir_mark = inet_request_mark(sk, skb);
	const struct tcp_sock *ltp = tcp_sk(sk);
	ireq->smc_ok = rx_opt->smc_ok && !(ltp->smc_hs_congested && ltp->smc_hs_congested(sk));
}

/* ECN for the request: asked for by ECE and CWR on the SYN, taken when
 * this side allows it and the SYN does not look bleached or rewritten,
 * or when the congestion control or the route needs it. */
void tcp_ecn_create_request(struct request_sock *req, const struct sk_buff *skb, const struct sock *listen_sk,
			    const struct dst_entry *dst)
{
	const struct tcphdr *th = tcp_hdr(skb);
	const struct net *net = sock_net(listen_sk);

	if (!th->ece || !th->cwr)
		return;
	bool th_ecn = true;
	bool ect = (TCP_SKB_CB(skb)->ip_dsfield & INET_ECN_MASK) != 0;
	bool ecn_ok_dst = dst && (dst_metric(dst, RTAX_FEATURES) & DST_FEATURE_ECN);
	bool ecn_ok = READ_ONCE(net->ipv4.sysctl_tcp_ecn) || ecn_ok_dst;
	const struct tcp_congestion_ops *ca = inet_csk(listen_sk)->icsk_ca_ops;
	bool ca_needs = ca && (ca->flags & TCP_CONG_NEEDS_ECN);
	bool dst_needs = dst && (dst_metric(dst, RTAX_FEATURES) & DST_FEATURE_ECN_CA);

	if (((!ect || th->res1) && ecn_ok && th_ecn) || ca_needs || dst_needs)
		inet_rsk(req)->ecn_ok = 1;
	/* Until BPF control groups: no program can ask for ECN. */
}

/* The listener asked for the SYN's headers: the network and TCP header
 * (save_syn 1), also the MAC header (2). Best effort. */
void tcp_reqsk_record_syn(const struct sock *sk, struct request_sock *req, const struct sk_buff *skb)
{
	unsigned int save = tcp_sk(sk)->save_syn;

	if (!save)
		return;
	u32 mac_hdrlen = 0;
	const u8 *base = skb_network_header(skb);
	u32 len = (u32)(skb_transport_header(skb) - skb_network_header(skb)) + tcp_hdr(skb)->doff * 4;
	if (save == 2 && skb_mac_header_was_set(skb)) {
		mac_hdrlen = (u32)(skb_network_header(skb) - skb_mac_header(skb));
		base = skb_mac_header(skb);
		len += mac_hdrlen;
	}
	struct saved_syn *saved = (struct saved_syn *)kmalloc(sizeof(struct saved_syn) + len, GFP_ATOMIC);
	if (!saved)
		return;
	saved->mac_hdrlen = mac_hdrlen;
	saved->network_hdrlen = (u32)(skb_transport_header(skb) - skb_network_header(skb));
	saved->tcp_hdrlen = tcp_hdr(skb)->doff * 4;
	memcpy(saved->data, base, len);
	req->saved_syn = saved;
}

/* The first SYN-ACK time-out. Until BPF control groups: no program
 * chooses another, so it is the default. */
unsigned long tcp_timeout_init(const struct sock *sk)
{
	(void)sk;
	return TCP_TIMEOUT_INIT;
}

/* Whether the SYN may be answered with a cookie at all: cookies always,
 * or a full SYN queue with cookies allowed. Counts the flood. */
bool tcp_want_cookie(struct sock *sk, const char *proto)
{
	u8 syncookies = READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_syncookies);

	if (syncookies == 2 || inet_csk_reqsk_queue_is_full(sk))
		return tcp_syn_flood_action(sk, proto);
	return false;
}

} // namespace

extern "C" {

void tcp_listendrop(struct sock *sk)
{
	atomic_inc(&sk->sk_drops);
	__NET_INC_STATS(sock_net(sk), KORVU_MIB_LISTENDROPS);
}

/* Remembers when cookies were last sent, once per second at most, in the
 * reuse group when there is one so every member's validation sees it. */
void tcp_synq_overflow(const struct sock *sk)
{
	unsigned int now = (unsigned int)jiffies;

	if (sk->sk_reuseport) {
		rcu_read_lock();
		struct sock_reuseport *reuse = rcu_dereference(sk->sk_reuseport_cb);
		if (reuse) {
			unsigned int last = READ_ONCE(reuse->synq_overflow_ts);
			if (!time_between32(now, last, last + HZ))
				WRITE_ONCE(reuse->synq_overflow_ts, now);
			rcu_read_unlock();
			return;
		}
		rcu_read_unlock();
	}
	struct tcp_sock *tp = tcp_sk(sk);
	unsigned int last = (unsigned int)READ_ONCE(tp->rx_opt.ts_recent_stamp);
	if (!time_between32(now, last, last + HZ))
		WRITE_ONCE(tp->rx_opt.ts_recent_stamp, (int)now);
}

} // extern "C"

extern "C" {

int tcp_conn_request(struct request_sock_ops *rsk_ops, const struct tcp_request_sock_ops *af_ops, struct sock *sk,
		     struct sk_buff *skb)
{
	struct tcp_fastopen_cookie foc = {.len = -1};
	struct tcp_options_received tmp_opt;
	struct tcp_sock *tp = tcp_sk(sk);
	struct net *net = sock_net(sk);
	struct sock *fastopen_sk = nullptr;
	struct request_sock *req;
	bool want_cookie = false;
	struct dst_entry *dst;
	struct flowi fl;
	union tcp_seq_and_ts_off st = {};
	u8 syncookies;

	u32 isn = __this_cpu_read(tcp_tw_isn);
	if (isn) {
		/* A time-wait tuple taken over for this SYN is trusted. */
		__this_cpu_write(tcp_tw_isn, 0);
	} else {
		syncookies = READ_ONCE(net->ipv4.sysctl_tcp_syncookies);
		if (syncookies == 2 || inet_csk_reqsk_queue_is_full(sk)) {
			want_cookie = tcp_syn_flood_action(sk, rsk_ops->slab_name);
			if (!want_cookie)
				goto drop;
		}
	}

	if (sk_acceptq_is_full(sk)) {
		NET_INC_STATS(net, KORVU_MIB_LISTENOVERFLOWS);
		goto drop;
	}

	req = inet_reqsk_alloc(rsk_ops, sk, !want_cookie);
	if (!req)
		goto drop;

	req->syncookie = want_cookie;
	tcp_rsk(req)->af_specific = af_ops;
	tcp_rsk(req)->ts_off = 0;
	tcp_rsk(req)->req_usec_ts = false;
	tcp_rsk(req)->is_mptcp = false;

	memset(&tmp_opt, 0, sizeof(tmp_opt));
	tcp_clear_options(&tmp_opt);
	tmp_opt.mss_clamp = af_ops->mss_clamp;
	tmp_opt.user_mss = READ_ONCE(tp->rx_opt.user_mss);
	tcp_parse_options(net, skb, &tmp_opt, 0, want_cookie ? nullptr : &foc);

	/* A cookie carries window scale and SACK only inside the time stamp. */
	if (want_cookie && !tmp_opt.saw_tstamp)
		tcp_clear_options(&tmp_opt);
	if (want_cookie)
		tmp_opt.smc_ok = 0;
	tmp_opt.tstamp_ok = tmp_opt.saw_tstamp;
	tcp_openreq_init(req, &tmp_opt, skb, sk);
	inet_rsk(req)->no_srccheck = inet_test_bit(INET_FLAGS_TRANSPARENT, sk);

	/* A listener bound to no device hears its VRF's traffic when the
	 * namespace allows it. */
	inet_rsk(req)->ir_iif = READ_ONCE(sk->sk_bound_dev_if);
	if (!inet_rsk(req)->ir_iif && READ_ONCE(net->ipv4.sysctl_tcp_l3mdev_accept) && skb->dev)
		inet_rsk(req)->ir_iif = l3mdev_master_ifindex_by_index(net, skb->dev->ifindex);

	dst = af_ops->route_req(sk, skb, &fl, req, isn);
	if (!dst)
		goto drop_and_free;

	if (tmp_opt.tstamp_ok || (!want_cookie && !isn))
		st = af_ops->init_seq_and_ts_off(net, skb);

	if (tmp_opt.tstamp_ok) {
		tcp_rsk(req)->req_usec_ts = (dst_metric(dst, RTAX_FEATURES) & DST_FEATURE_TCP_USEC_TS) != 0;
		tcp_rsk(req)->ts_off = st.ts_off;
	}
	if (!want_cookie && !isn) {
		int max_syn_backlog = READ_ONCE(net->ipv4.sysctl_max_syn_backlog);

		/* Without cookies, the last quarter of the SYN queue is kept
		 * for peers the metrics cache has seen alive. */
		if (!READ_ONCE(net->ipv4.sysctl_tcp_syncookies) &&
		    (max_syn_backlog - reqsk_queue_len(&inet_csk(sk)->icsk_accept_queue) < (max_syn_backlog >> 2)) &&
		    !tcp_peer_is_proven(req, dst)) {
			pr_debug("TCP: drop open request from %pI4/%u\n", &inet_rsk(req)->ir_rmt_addr,
				 ntohs(tcp_hdr(skb)->source));
			dst_release(dst);
			goto drop_and_free;
		}
		isn = st.seq;
	}

	tcp_ecn_create_request(req, skb, sk, dst);

	if (want_cookie) {
		tcp_synq_overflow(sk);
		__NET_INC_STATS(net, KORVU_MIB_SYNCOOKIESSENT);
		isn = af_ops->cookie_init_seq(skb, &req->mss);
		if (!tmp_opt.tstamp_ok)
			inet_rsk(req)->ecn_ok = 0;
	}

	tcp_rsk(req)->snt_isn = isn;
	do {
		tcp_rsk(req)->txhash = get_random_u32();
	} while (!tcp_rsk(req)->txhash);
	tcp_rsk(req)->syn_tos = TCP_SKB_CB(skb)->ip_dsfield;
	tcp_openreq_init_rwin(req, sk, dst);
	if (skb_rx_queue_recorded(skb))
		req_to_sk(req)->sk_rx_queue_mapping = skb_get_rx_queue(skb);
	if (!want_cookie) {
		tcp_reqsk_record_syn(sk, req, skb);
		fastopen_sk = tcp_try_fastopen(sk, skb, req, &foc, dst);
	}
	if (fastopen_sk) {
		af_ops->send_synack(fastopen_sk, dst, &fl, req, &foc, TCP_SYNACK_FASTOPEN, skb);
		/* The child is queued now: its data is readable already. A
		 * listener that stopped has destroyed it. */
		bool queued = inet_csk_reqsk_queue_add(sk, req, fastopen_sk) != nullptr;
		if (queued)
			sk->sk_data_ready(sk);
		bh_unlock_sock(fastopen_sk);
		sock_put(fastopen_sk);
		if (!queued)
			goto drop_and_free;
	} else {
		tcp_rsk(req)->tfo_listener = false;
		if (!want_cookie) {
			req->timeout = (u32)min(tcp_timeout_init(sk), (unsigned long)TCP_RTO_MAX);
			if (!inet_csk_reqsk_queue_hash_add(sk, req, req->timeout)) {
				reqsk_free(req);
				dst_release(dst);
				return 0;
			}
		}
		af_ops->send_synack(sk, dst, &fl, req, &foc, !want_cookie ? TCP_SYNACK_NORMAL : TCP_SYNACK_COOKIE,
				    skb);
		if (want_cookie) {
			reqsk_free(req);
			return 0;
		}
	}
	reqsk_put(req);
	return 0;

drop_and_free:
	reqsk_free(req);
drop:
	tcp_listendrop(sk);
	return 0;
}

u16 tcp_get_syncookie_mss(struct request_sock_ops *rsk_ops, const struct tcp_request_sock_ops *af_ops,
			  struct sock *sk, struct tcphdr *th)
{
	struct tcp_sock *tp = tcp_sk(sk);

	if (!tcp_want_cookie(sk, rsk_ops->slab_name))
		return 0;
	if (sk_acceptq_is_full(sk)) {
		NET_INC_STATS(sock_net(sk), KORVU_MIB_LISTENOVERFLOWS);
		return 0;
	}
	u16 mss = tcp_parse_mss_option(th, READ_ONCE(tp->rx_opt.user_mss));
	if (!mss)
		mss = af_ops->mss_clamp;
	return mss;
}

} // extern "C"
