/* SYN cookies: a listener whose SYN queue overflowed answers SYNs without
 * keeping state. The SYN-ACK's initial sequence number carries a minute
 * counter (top 8 bits) and a keyed hash of the connection's tuple plus the
 * peer's MSS class (low 24 bits); with timestamps, the low 6 bits of the
 * SYN-ACK's timestamp carry the window scale, SACK and ECN the peer asked
 * for. The returning ACK rebuilds the request from these and the child is
 * made at once.
 *
 * The two hash keys are drawn from the random generator once, at first
 * use, and never leave this file. Everything here runs in the receive path
 * under RCU, without the listener's lock.
 */
#include <korvu/err.h>
#include <korvu/inet_connection_sock.h>
#include <korvu/inet_sock.h>
#include <korvu/ip.h>
#include <korvu/jiffies.h>
#include <korvu/l3mdev.h>
#include <korvu/math64.h>
#include <korvu/net_namespace.h>
#include <korvu/once.h>
#include <korvu/random.h>
#include <korvu/request_sock.h>
#include <korvu/route.h>
#include <korvu/secure_seq.h>
#include <korvu/skbuff.h>
#include <korvu/slab.h>
#include <korvu/snmp.h>
#include <korvu/sock_reuseport.h>
#include <korvu/tcp.h>
#include <korvu/time64.h>
#include <korvu/security.h>
#include <uapi/korvu/ip.h>
#include <uapi/korvu/rtnetlink.h>

namespace {

siphash_key_t syncookie_secret[2];

/* The MSS classes a cookie can carry, indexed by its 2-bit class. */
constexpr u16 msstab[] = {536, 1300, 1440, 1460};

constexpr u32 COOKIEBITS = 24;
constexpr u32 COOKIEMASK = (1U << COOKIEBITS) - 1;
/* A cookie is good in the minute it was made and the next. */
constexpr u32 MAX_SYNCOOKIE_AGE = 2;

/* The options a cookie SYN-ACK's timestamp carries in its low bits. */
constexpr u32 TSBITS = 6;
constexpr u32 TS_OPT_WSCALE_MASK = 0xf;
constexpr u32 TS_OPT_SACK = 1U << 4;
constexpr u32 TS_OPT_ECN = 1U << 5;

/* The route's features metric: the path is known to carry ECN. */
constexpr u32 ROUTE_FEATURE_ECN = 1;

void syncookie_secret_fill(void) { get_random_bytes(syncookie_secret, sizeof(syncookie_secret)); }

u32 cookie_hash(__be32 saddr, __be32 daddr, __be16 sport, __be16 dport, u32 count, int c)
{
	DO_ONCE(syncookie_secret_fill);
	return (u32)siphash_2u64((u64)daddr << 32 | saddr, (u64)count << 32 | (u64)sport << 16 | dport,
				 &syncookie_secret[c]);
}

/* Minutes since boot, as the cookie's clock. */
u32 tcp_cookie_time(void) { return (u32)(get_jiffies_64() / (60 * HZ)); }

/* The IPv4 tuple a cookie is bound to, for the family-neutral steps. */
struct cookie_v4_tuple {
	__be32 saddr, daddr;
	__be16 sport, dport;
};

u32 cookie_v4_hash(const void *tuple, u32 count, int c)
{
	const auto *t = (const struct cookie_v4_tuple *)tuple;
	return cookie_hash(t->saddr, t->daddr, t->sport, t->dport, count, c);
}

} // namespace

extern "C" {

u32 tcp_syn_cookie_make(syncookie_hash_t hash, const void *tuple, u32 sseq, u32 data)
{
	const u32 count = tcp_cookie_time();

	return hash(tuple, 0, 0) + sseq + (count << COOKIEBITS) + ((hash(tuple, count, 1) + data) & COOKIEMASK);
}

u32 tcp_syn_cookie_check(syncookie_hash_t hash, const void *tuple, u32 cookie, u32 sseq)
{
	const u32 count = tcp_cookie_time();

	cookie -= hash(tuple, 0, 0) + sseq;
	const u32 diff = (count - (cookie >> COOKIEBITS)) & ((u32)-1 >> COOKIEBITS);
	if (diff >= MAX_SYNCOOKIE_AGE)
		return (u32)-1;
	return (cookie - hash(tuple, count - diff, 1)) & COOKIEMASK;
}

bool tcp_synq_no_recent_overflow(const struct sock *sk)
{
	unsigned int last_overflow;
	unsigned int now = (unsigned int)jiffies;

	last_overflow = (unsigned int)READ_ONCE(tcp_sk(sk)->rx_opt.ts_recent_stamp);
	if (sk->sk_reuseport) {
		rcu_read_lock();
		struct sock_reuseport *reuse = rcu_dereference(sk->sk_reuseport_cb);
		if (likely(reuse))
			last_overflow = READ_ONCE(reuse->synq_overflow_ts);
		rcu_read_unlock();
	}
	int since = (int)(now - last_overflow + HZ);
	return since < 0 || since > (int)(TCP_SYNCOOKIE_VALID + HZ);
}

} // extern "C"

namespace {

/* What a request rebuilt from an ACK takes from the packet and the
 * listener; shared by cookie requests and those a BPF program made. */
int cookie_tcp_reqsk_init(struct sock *sk, struct sk_buff *skb, struct request_sock *req)
{
	struct inet_request_sock *ireq = inet_rsk(req);
	struct tcp_request_sock *treq = tcp_rsk(req);
	const struct tcphdr *th = tcp_hdr(skb);
	struct net *net = sock_net(sk);

	req->num_retrans = 0;
	ireq->ir_num = ntohs(th->dest);
	ireq->ir_rmt_port = th->source;
	ireq->ir_iif = sk->sk_bound_dev_if;
	if (!ireq->ir_iif && READ_ONCE(net->ipv4.sysctl_tcp_l3mdev_accept))
		ireq->ir_iif = l3mdev_master_ifindex_by_index(net, skb->skb_iif);
	ireq->ir_mark = sk->sk_mark;
	if (!ireq->ir_mark && READ_ONCE(net->ipv4.sysctl_tcp_fwmark_accept))
		ireq->ir_mark = skb->mark;
	/* Until SMC: no connection offers it. */
	ireq->smc_ok = 0;

	treq->snt_synack = 0;
	treq->tfo_listener = false;
	do {
		treq->txhash = get_random_u32();
	} while (!treq->txhash);
	treq->rcv_isn = ntohl(th->seq) - 1;
	treq->snt_isn = ntohl(th->ack_seq) - 1;
	treq->syn_tos = TCP_SKB_CB(skb)->ip_dsfield;
	treq->req_usec_ts = false;
	/* Until Multipath TCP: a subflow request needs nothing of its own. */
	treq->is_mptcp = tcp_sk(sk)->is_mptcp;
	return 0;
}

} // namespace

extern "C" {

u32 __cookie_v4_init_sequence(const struct iphdr *iph, const struct tcphdr *th, u16 *mssp)
{
	const u16 mss = *mssp;
	u32 mssind;

	for (mssind = ARRAY_SIZE(msstab) - 1; mssind; mssind--)
		if (mss >= msstab[mssind])
			break;
	*mssp = msstab[mssind];
	const struct cookie_v4_tuple t = {iph->saddr, iph->daddr, th->source, th->dest};
	return tcp_syn_cookie_make(cookie_v4_hash, &t, ntohl(th->seq), mssind);
}

u32 cookie_v4_init_sequence(const struct sk_buff *skb, u16 *mssp)
{
	return __cookie_v4_init_sequence(ip_hdr(skb), tcp_hdr(skb), mssp);
}

int __cookie_v4_check(const struct iphdr *iph, const struct tcphdr *th)
{
	u32 cookie = ntohl(th->ack_seq) - 1;
	u32 seq = ntohl(th->seq) - 1;
	const struct cookie_v4_tuple t = {iph->saddr, iph->daddr, th->source, th->dest};
	u32 mssind = tcp_syn_cookie_check(cookie_v4_hash, &t, cookie, seq);

	return mssind < ARRAY_SIZE(msstab) ? msstab[mssind] : 0;
}

u64 cookie_init_timestamp(struct request_sock *req, u64 now)
{
	const struct inet_request_sock *ireq = inet_rsk(req);
	u64 ts_now = now / NSEC_PER_MSEC;
	u32 options = ireq->wscale_ok ? ireq->snd_wscale : TS_OPT_WSCALE_MASK;

	if (ireq->sack_ok)
		options |= TS_OPT_SACK;
	if (ireq->ecn_ok)
		options |= TS_OPT_ECN;

	u64 ts = ((ts_now >> TSBITS) << TSBITS) | options;
	/* Never ahead of the clock the peer will see. */
	if (ts > ts_now)
		ts -= 1ULL << TSBITS;
	if (tcp_rsk(req)->req_usec_ts)
		return ts * NSEC_PER_USEC;
	return ts * NSEC_PER_MSEC;
}

bool cookie_timestamp_decode(const struct net *net, struct tcp_options_received *opt)
{
	u32 options = opt->rcv_tsecr;

	if (!opt->saw_tstamp) {
		opt->tstamp_ok = 0;
		opt->sack_ok = 0;
		opt->wscale_ok = 0;
		opt->snd_wscale = 0;
		opt->smc_ok = 0;
		return true;
	}
	if (!READ_ONCE(net->ipv4.sysctl_tcp_timestamps))
		return false;

	opt->sack_ok = (options & TS_OPT_SACK) ? 1 : 0;
	if (opt->sack_ok && !READ_ONCE(net->ipv4.sysctl_tcp_sack))
		return false;

	if ((options & TS_OPT_WSCALE_MASK) == TS_OPT_WSCALE_MASK)
		return true;
	opt->wscale_ok = 1;
	opt->snd_wscale = options & TS_OPT_WSCALE_MASK;
	return READ_ONCE(net->ipv4.sysctl_tcp_window_scaling) != 0;
}

struct request_sock *cookie_tcp_reqsk_alloc(const struct request_sock_ops *ops, struct sock *sk,
					    struct sk_buff *skb, struct tcp_options_received *tcp_opt, int mss,
					    u32 tsoff)
{
	/* Until Multipath TCP: a Multipath listener's requests are plain
	 * ones. */
	struct request_sock *req = inet_reqsk_alloc(ops, sk, false);
	if (!req)
		return nullptr;
	if (cookie_tcp_reqsk_init(sk, skb, req)) {
		reqsk_free(req);
		return nullptr;
	}

	struct inet_request_sock *ireq = inet_rsk(req);
	req->mss = (u16)mss;
	req->ts_recent = tcp_opt->saw_tstamp ? tcp_opt->rcv_tsval : 0;
	ireq->snd_wscale = tcp_opt->snd_wscale;
	ireq->tstamp_ok = tcp_opt->saw_tstamp;
	ireq->sack_ok = tcp_opt->sack_ok;
	ireq->wscale_ok = tcp_opt->wscale_ok;
	ireq->ecn_ok = (tcp_opt->rcv_tsecr & TS_OPT_ECN) ? 1 : 0;
	tcp_rsk(req)->ts_off = tsoff;
	return req;
}

void cookie_tcp_req_window(struct sock *sk, struct request_sock *req, const struct dst_entry *dst, bool from_bpf)
{
	const struct tcp_sock *tp = tcp_sk(sk);
	struct inet_request_sock *ireq = inet_rsk(req);
	u32 *clamp = &req->__req_common.skc_window_clamp;

	*clamp = READ_ONCE(tp->window_clamp);
	if (!*clamp)
		*clamp = dst_metric(dst, RTAX_WINDOW);
	int full_space = tcp_win_from_space(sk, READ_ONCE(sk->sk_rcvbuf));
	if ((sk->sk_userlocks & SOCK_RCVBUF_LOCK) && (*clamp > (u32)full_space || *clamp == 0))
		*clamp = (u32)full_space;

	u8 rcv_wscale;
	u32 mss = req->mss - (ireq->tstamp_ok ? TCPOLEN_TSTAMP_ALIGNED : 0);
	tcp_select_initial_window(sk, full_space, mss, &req->__req_common.skc_rcv_wnd, clamp, ireq->wscale_ok,
				  &rcv_wscale, dst_metric(dst, RTAX_INITRWND));
	if (!from_bpf)
		ireq->rcv_wscale = rcv_wscale;
	if (ireq->ecn_ok && !READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_ecn) &&
	    !(dst_metric(dst, RTAX_FEATURES) & ROUTE_FEATURE_ECN))
		ireq->ecn_ok = 0;
}

struct request_sock *cookie_bpf_check(struct sock *sk, struct sk_buff *skb)
{
	struct sock *held = skb->sk;

	if (!held || held->sk_state != TCP_NEW_SYN_RECV)
		return nullptr;
	struct request_sock *req = inet_reqsk(held);
	skb->sk = nullptr;
	skb->destructor = nullptr;
	if (cookie_tcp_reqsk_init(sk, skb, req)) {
		reqsk_free(req);
		return nullptr;
	}
	return req;
}

struct sock *tcp_get_cookie_sock(struct sock *sk, struct sk_buff *skb, struct request_sock *req,
				 struct dst_entry *dst)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	bool own_req;

	struct sock *child = icsk->icsk_af_ops->syn_recv_sock(sk, skb, req, dst, nullptr, &own_req);
	if (child) {
		refcount_set(&req->rsk_refcnt, 1);
		child->sk_rxhash = skb->hash;
		if (tcp_rsk(req)->drop_req) {
			reqsk_put(req);
			return child;
		}
		if (inet_csk_reqsk_queue_add(sk, req, child))
			return child;
		bh_unlock_sock(child);
		sock_put(child);
	}
	reqsk_free(req);
	return nullptr;
}

struct sock *cookie_v4_check(struct sock *sk, struct sk_buff *skb)
{
	const struct tcphdr *th = tcp_hdr(skb);
	struct net *net = sock_net(sk);
	struct tcp_options_received tcp_opt = {};
	struct inet_request_sock *ireq;
	struct request_sock *req;
	struct flowi4 fl4;
	struct dst_entry *dst;
	struct sock *ret = sk;
	enum skb_drop_reason reason = SKB_DROP_REASON_NO_SOCKET;
	bool from_bpf = false;

	if (!READ_ONCE(net->ipv4.sysctl_tcp_syncookies) || !th->ack || th->rst)
		return sk;

	if (skb->sk && skb->sk->sk_state == TCP_NEW_SYN_RECV) {
		/* A request a BPF program made and attached. */
		req = cookie_bpf_check(sk, skb);
		if (!req)
			goto out_drop;
		from_bpf = true;
	} else {
		if (tcp_synq_no_recent_overflow(sk))
			return sk;

		int mss = __cookie_v4_check(ip_hdr(skb), th);
		if (!mss) {
			__NET_INC_STATS(net, KORVU_MIB_SYNCOOKIESFAILED);
			return sk;
		}
		__NET_INC_STATS(net, KORVU_MIB_SYNCOOKIESRECV);

		tcp_parse_options(net, skb, &tcp_opt, 0, nullptr);
		u32 tsoff = 0;
		if (tcp_opt.saw_tstamp && tcp_opt.rcv_tsecr) {
			const struct iphdr *iph = ip_hdr(skb);
			tsoff = secure_tcp_seq_and_ts_off(net, iph->daddr, iph->saddr, th->dest, th->source).ts_off;
			tcp_opt.rcv_tsecr -= tsoff;
		}
		if (!cookie_timestamp_decode(net, &tcp_opt))
			return sk;

		req = cookie_tcp_reqsk_alloc(&tcp_request_sock_ops, sk, skb, &tcp_opt, mss, tsoff);
		if (!req)
			goto out_drop;
	}

	ireq = inet_rsk(req);
	ireq->ir_loc_addr = ip_hdr(skb)->daddr;
	ireq->ir_rmt_addr = ip_hdr(skb)->saddr;
	RCU_INIT_POINTER(ireq->ireq_opt, tcp_v4_save_options(net, skb));

	/* A security module may label the request or refuse it; the route
	 * look-up classifies its flow. */
	if (security_inet_conn_request(sk, skb, req))
		goto out_free;

	dst = inet_csk_route_req(sk, &fl4, req);
	if (!dst) {
		reason = SKB_DROP_REASON_IP_OUTNOROUTES;
		goto out_free;
	}

	cookie_tcp_req_window(sk, req, dst, from_bpf);

	ret = tcp_get_cookie_sock(sk, skb, req, dst);
	if (!ret)
		goto out_drop;
	inet_sk(ret)->cork.fl.u.ip4 = fl4;
	return ret;

out_free:
	reqsk_free(req);
out_drop:
	sk_skb_reason_drop(sk, skb, reason);
	return nullptr;
}

} // extern "C"
