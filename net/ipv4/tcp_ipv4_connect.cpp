/* TCP over IPv4: opening connections.
 *
 * The active side routes, picks the source address and port, numbers
 * the connection and hands the SYN to tcp_connect. The passive side is
 * family-independent (tcp_conn_request) and calls back here through the
 * operations tables at the end of this file: routing a request, its
 * initial sequence number, the SYN-ACK, and the child when the handshake
 * completes. tcp_twsk_unique decides whether a new outgoing connection
 * may take a tuple a time-wait socket still holds.
 */
#include <korvu/bpf-cgroup.h>
#include <korvu/errno.h>
#include <korvu/inet_common.h>
#include <korvu/inet_connection_sock.h>
#include <korvu/inet_hashtables.h>
#include <korvu/inet_timewait_sock.h>
#include <korvu/ip.h>
#include <korvu/ipv6.h>
#include <korvu/net_namespace.h>
#include <korvu/random.h>
#include <korvu/rcupdate.h>
#include <korvu/route.h>
#include <korvu/secure_seq.h>
#include <korvu/skbuff.h>
#include <korvu/slab.h>
#include <korvu/snmp.h>
#include <korvu/sock.h>
#include <korvu/tcp.h>
#include <korvu/timekeeping.h>
#include <korvu/security.h>
#include <uapi/korvu/in.h>
#include <uapi/korvu/in_route.h>
#include <uapi/korvu/rtnetlink.h>

namespace {

constexpr u8 INET_ECN_MASK = 3;
constexpr u8 INET_ECN_ECT_0 = 2;
/* The route feature bit that asks for microsecond time stamps. */
constexpr u32 DST_FEATURE_TCP_USEC_TS = 1U << 4;
constexpr u32 TCP_TW_REUSE_GAP = 65535 + 2; // past any window the old peer could still accept

const struct ip_options *tcp_cb_ip_options(const struct sk_buff *skb)
{
	static_assert(sizeof(struct inet_skb_parm) <= sizeof(TCP_SKB_CB(skb)->header));
	return &((const struct inet_skb_parm *)TCP_SKB_CB(skb)->header)->opt;
}

bool ipv4_is_loopback_addr(__be32 addr) { return (ntohl(addr) >> 24) == 127; }

/* The flow of a connecting socket: its bound source, device and mark,
 * with whatever ports it has now, labelled by the security module (each
 * re-route with new ports keeps the label). */
void tcp_v4_connect_flow(struct sock *sk, struct flowi4 *fl4, __be32 nexthop, __be32 saddr, __be16 sport,
			 __be16 dport)
{
	struct inet_sock *inet = inet_sk(sk);

	inet_flow_init(fl4, sk, sk->sk_bound_dev_if, READ_ONCE(sk->sk_mark), READ_ONCE(inet->tos) & IPTOS_RT_MASK,
		       sock_flag(sk, SOCK_LOCALROUTE) ? RT_SCOPE_LINK : RT_SCOPE_UNIVERSE, IPPROTO_TCP,
		       inet_sk_flowi_flags(sk), nexthop, saddr);
	fl4->fl4_sport = sport;
	fl4->fl4_dport = dport;
	security_sk_classify_flow(sk, &fl4->__fl_common);
}

/* A route for the connection, first filling in a missing end. */
struct rtable *tcp_v4_route_connect(struct sock *sk, struct flowi4 *fl4, __be32 nexthop, __be32 saddr,
				    __be16 sport, __be16 dport)
{
	struct net *net = sock_net(sk);

	tcp_v4_connect_flow(sk, fl4, nexthop, saddr, sport, dport);
	if (!nexthop || !saddr) {
		struct rtable *rt = ip_route_output_key_hash(net, fl4, nullptr);

		if (IS_ERR(rt))
			return rt;
		ip_rt_put(rt);
		tcp_v4_connect_flow(sk, fl4, fl4->daddr, fl4->saddr, sport, dport);
	}
	return ip_route_output_flow(net, fl4, sk);
}

/* A request socket's TOS for its SYN-ACK and child: the SYN's DSCP when
 * reflecting, with the listener's ECN bits. */
u8 tcp_v4_reply_tos(const struct sock *sk, const struct request_sock *req)
{
	u8 tos = READ_ONCE(inet_sk(sk)->tos);

	if (READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_reflect_tos))
		tos = (u8)((tcp_rsk(req)->syn_tos & ~INET_ECN_MASK) | (tos & INET_ECN_MASK));
	return tos;
}

/* The child's options, detached from whichever of child or request does
 * not keep them. */
void tcp_v4_child_opt_clear(struct sock *newsk)
{
	RCU_INIT_POINTER(inet_sk(newsk)->inet_opt, nullptr);
}

} // namespace

extern "C" {

struct ip_options_rcu *tcp_v4_save_options(struct net *net, struct sk_buff *skb)
{
	const struct ip_options *opt = tcp_cb_ip_options(skb);

	if (!opt->optlen)
		return nullptr;
	auto *dopt = (struct ip_options_rcu *)kmalloc(sizeof(struct ip_options_rcu) + opt->optlen, GFP_ATOMIC);
	if (dopt && __ip_options_echo(net, &dopt->opt, skb, opt)) {
		kfree(dopt);
		dopt = nullptr;
	}
	return dopt;
}

int tcp_v4_pre_connect(struct sock *sk, struct sockaddr *uaddr, int addr_len)
{
	if (addr_len < (int)sizeof(struct sockaddr_in))
		return -EINVAL;
	/* The caller holds the socket's lock. */
	return BPF_CGROUP_RUN_SA_PROG(sk, uaddr, &addr_len, CGROUP_INET4_CONNECT);
}

int tcp_v4_connect(struct sock *sk, struct sockaddr *uaddr, int addr_len)
{
	auto *usin = (struct sockaddr_in *)uaddr;
	struct inet_timewait_death_row *death_row;
	struct inet_sock *inet = inet_sk(sk);
	struct tcp_sock *tp = tcp_sk(sk);
	struct ip_options_rcu *inet_opt;
	struct net *net = sock_net(sk);
	__be16 orig_sport, orig_dport;
	__be32 daddr, nexthop;
	struct flowi4 *fl4;
	struct rtable *rt;
	int err;

	if (addr_len < (int)sizeof(struct sockaddr_in))
		return -EINVAL;
	if (usin->sin_family != AF_INET)
		return -EAFNOSUPPORT;

	nexthop = daddr = usin->sin_addr.s_addr;
	inet_opt = rcu_dereference_protected(inet->inet_opt, true);
	if (inet_opt && inet_opt->opt.srr) {
		if (!daddr)
			return -EINVAL;
		nexthop = inet_opt->opt.faddr;
	}

	orig_sport = inet->inet_sport;
	orig_dport = usin->sin_port;
	fl4 = &inet->cork.fl.u.ip4;
	rt = tcp_v4_route_connect(sk, fl4, nexthop, inet->inet_saddr, orig_sport, orig_dport);
	if (IS_ERR(rt)) {
		err = (int)PTR_ERR(rt);
		if (err == -ENETUNREACH)
			IP_INC_STATS(net, IPSTATS_MIB_OUTNOROUTES);
		return err;
	}
	if (rt->rt_flags & (RTCF_MULTICAST | RTCF_BROADCAST)) {
		ip_rt_put(rt);
		return -ENETUNREACH;
	}

	if (!inet_opt || !inet_opt->opt.srr)
		daddr = fl4->daddr;

	death_row = net->ipv4.tcp_death_row;
	if (!inet->inet_saddr) {
		err = inet_bhash2_update_saddr(sk, &fl4->saddr, AF_INET);
		if (err) {
			ip_rt_put(rt);
			return err;
		}
	} else {
		sk->sk_rcv_saddr = inet->inet_saddr;
	}

	if (tp->rx_opt.ts_recent_stamp && inet->inet_daddr != daddr) {
		/* A time stamp from another peer means nothing to this one. */
		tp->rx_opt.ts_recent = 0;
		tp->rx_opt.ts_recent_stamp = 0;
		if (likely(!tp->repair))
			WRITE_ONCE(tp->write_seq, 0);
	}

	inet->inet_dport = usin->sin_port;
	sk->sk_daddr = daddr;
	inet_csk(sk)->icsk_ext_hdr_len = inet_opt ? inet_opt->opt.optlen : 0;
	tp->rx_opt.mss_clamp = TCP_MSS_DEFAULT;

	/* Hashed in SYN-SENT before the SYN goes, so the SYN-ACK finds it;
	 * the port search may take over a time-wait tuple. */
	tcp_set_state(sk, TCP_SYN_SENT);
	err = inet_hash_connect(death_row, sk);
	if (err)
		goto failure;

	{
		u32 txhash = get_random_u32();
		WRITE_ONCE(sk->sk_txhash, txhash ? txhash : 1);
	}

	if (inet->inet_sport != orig_sport || inet->inet_dport != orig_dport) {
		ip_rt_put(rt);
		tcp_v4_connect_flow(sk, fl4, fl4->daddr, fl4->saddr, inet->inet_sport, inet->inet_dport);
		rt = ip_route_output_flow(net, fl4, sk);
		if (IS_ERR(rt)) {
			err = (int)PTR_ERR(rt);
			rt = nullptr;
			goto failure;
		}
	}
	tp->tcp_usec_ts = (dst_metric(&rt->dst, RTAX_FEATURES) & DST_FEATURE_TCP_USEC_TS) != 0;
	sk->sk_gso_type = SKB_GSO_TCPV4;
	sk_setup_caps(sk, &rt->dst);
	rt = nullptr;

	if (likely(!tp->repair)) {
		union tcp_seq_and_ts_off st = secure_tcp_seq_and_ts_off(net, inet->inet_saddr, inet->inet_daddr,
									inet->inet_sport, usin->sin_port);
		if (!tp->write_seq)
			WRITE_ONCE(tp->write_seq, st.seq);
		WRITE_ONCE(tp->tsoffset, st.ts_off);
	}

	atomic_set(&inet->inet_id, get_random_u16());

	if (tcp_fastopen_defer_connect(sk, &err))
		return err;
	if (err)
		goto failure;

	err = tcp_connect(sk);
	if (err)
		goto failure;
	return 0;

failure:
	/* Unhashed and the port released by the state change. */
	tcp_set_state(sk, TCP_CLOSE);
	inet_bhash2_reset_saddr(sk);
	if (rt)
		ip_rt_put(rt);
	sk->sk_route_caps = 0;
	inet->inet_dport = 0;
	return err;
}

union tcp_seq_and_ts_off tcp_v4_init_seq_and_ts_off(const struct net *net, const struct sk_buff *skb)
{
	const struct iphdr *iph = ip_hdr(skb);
	const struct tcphdr *th = tcp_hdr(skb);

	return secure_tcp_seq_and_ts_off(net, iph->daddr, iph->saddr, th->dest, th->source);
}

int tcp_v4_conn_request(struct sock *sk, struct sk_buff *skb)
{
	/* Never answer a SYN sent to a broadcast or multicast address. */
	if (skb_rtable(skb)->rt_flags & (RTCF_BROADCAST | RTCF_MULTICAST)) {
		tcp_listendrop(sk);
		return 0;
	}
	return tcp_conn_request(&tcp_request_sock_ops, &tcp_request_sock_ipv4_ops, sk, skb);
}

struct dst_entry *tcp_v4_route_req(const struct sock *sk, struct sk_buff *skb, struct flowi *fl,
				   struct request_sock *req, u32 tw_isn)
{
	struct inet_request_sock *ireq = inet_rsk(req);
	struct net *net = sock_net(sk);

	(void)tw_isn;
	ireq->ir_loc_addr = ip_hdr(skb)->daddr;
	ireq->ir_rmt_addr = ip_hdr(skb)->saddr;
	/* A dual-stack listener's request shows its ends as mapped IPv6
	 * addresses, as its child will. */
	if (sk->sk_family == AF_INET6) {
		inet_v6_addr_set_v4mapped(req->__req_common.skc_v6_daddr, ireq->ir_rmt_addr);
		inet_v6_addr_set_v4mapped(req->__req_common.skc_v6_rcv_saddr, ireq->ir_loc_addr);
	}
	RCU_INIT_POINTER(ireq->ireq_opt, tcp_v4_save_options(net, skb));
	/* A security module may label the request or refuse it. */
	if (security_inet_conn_request(sk, skb, req))
		return nullptr;
	return inet_csk_route_req(sk, &fl->u.ip4, req);
}

int tcp_v4_send_synack(const struct sock *sk, struct dst_entry *dst, struct flowi *fl, struct request_sock *req,
		       struct tcp_fastopen_cookie *foc, enum tcp_synack_type synack_type, struct sk_buff *syn_skb)
{
	const struct inet_request_sock *ireq = inet_rsk(req);
	struct flowi4 fl4;
	struct sk_buff *skb;
	int err = -1;

	if (!dst) {
		dst = inet_csk_route_req(sk, &fl4, req);
		if (!dst)
			return -1;
	}

	skb = tcp_make_synack(sk, dst, req, foc, synack_type, syn_skb);
	if (skb) {
		__tcp_v4_send_check(skb, ireq->ir_loc_addr, ireq->ir_rmt_addr);
		u8 tos = tcp_v4_reply_tos(sk, req);
		/* A control that needs ECN gets it even when the TOS does not
		 * ask. */
		const struct tcp_congestion_ops *ca = inet_csk(sk)->icsk_ca_ops;
		if (!(tos & INET_ECN_MASK) && ca && (ca->flags & TCP_CONG_NEEDS_ECN))
			tos |= INET_ECN_ECT_0;
		rcu_read_lock();
		err = ip_build_and_send_pkt(skb, sk, ireq->ir_loc_addr, ireq->ir_rmt_addr,
					    rcu_dereference(ireq->ireq_opt), tos);
		rcu_read_unlock();
		if (err == NET_XMIT_CN)
			err = 0;
	}
	(void)fl;
	return err;
}

void tcp_v4_reqsk_destructor(struct request_sock *req)
{
	kfree(rcu_dereference_protected(inet_rsk(req)->ireq_opt, true));
}

struct sock *tcp_v4_syn_recv_sock(const struct sock *sk, struct sk_buff *skb, struct request_sock *req,
				  struct dst_entry *dst, struct request_sock *req_unhash, bool *own_req)
{
	struct inet_request_sock *ireq;
	bool found_dup_sk = false;
	struct inet_sock *newinet;
	struct tcp_sock *newtp;
	struct sock *newsk;
	struct ip_options_rcu *inet_opt;

	if (sk_acceptq_is_full(sk))
		goto exit_overflow;

	newsk = tcp_create_openreq_child(sk, req, skb);
	if (!newsk)
		goto exit_nonewsk;

	newsk->sk_gso_type = SKB_GSO_TCPV4;
	inet_sk_rx_dst_set(newsk, skb);

	newtp = tcp_sk(newsk);
	newinet = inet_sk(newsk);
	ireq = inet_rsk(req);
	newsk->sk_daddr = ireq->ir_rmt_addr;
	newsk->sk_rcv_saddr = ireq->ir_loc_addr;
	newinet->inet_saddr = ireq->ir_loc_addr;
	inet_opt = rcu_dereference(ireq->ireq_opt);
	RCU_INIT_POINTER(newinet->inet_opt, inet_opt);
	newinet->mc_index = inet_iif(skb);
	newinet->mc_ttl = ip_hdr(skb)->ttl;
	newinet->rcv_tos = ip_hdr(skb)->tos;
	inet_csk(newsk)->icsk_ext_hdr_len = inet_opt ? inet_opt->opt.optlen : 0;
	atomic_set(&newinet->inet_id, get_random_u16());
	if (READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_reflect_tos))
		newinet->tos = (u8)(tcp_rsk(req)->syn_tos & ~INET_ECN_MASK);
	/* A dual-stack listener's child is IPv6 with an IPv4-mapped peer;
	 * its own IPv6 record is in place before anything can free it. */
	if (newsk->sk_family == AF_INET6)
		tcp_v6_mapped_child_init(newsk, sk);

	if (!dst) {
		dst = inet_csk_route_child_sock(sk, newsk, req);
		if (!dst)
			goto put_and_exit;
	}
	sk_setup_caps(newsk, dst);
	tcp_ca_openreq_child(newsk, dst);
	tcp_sync_mss(newsk, dst_mtu(dst));
	{
		u32 advmss = dst_metric_advmss(dst);
		u16 user_mss = READ_ONCE(tcp_sk(sk)->rx_opt.user_mss);
		if (user_mss && user_mss < advmss)
			advmss = user_mss;
		newtp->advmss = (u16)advmss;
	}
	tcp_initialize_rcv_mss(newsk);

	/* Until MD5 signature keys: no listener holds a key to copy. */

	if (__inet_inherit_port(sk, newsk) < 0)
		goto put_and_exit;
	*own_req = inet_ehash_nolisten(newsk, req_to_sk(req_unhash), &found_dup_sk);
	if (likely(*own_req)) {
		/* The saved SYN and the options now belong to the child. */
		newtp->saved_syn = req->saved_syn;
		req->saved_syn = nullptr;
		RCU_INIT_POINTER(ireq->ireq_opt, nullptr);
	} else {
		tcp_v4_child_opt_clear(newsk);
		if (!req_unhash && found_dup_sk) {
			/* A cookie ACK raced another: that child won. */
			bh_unlock_sock(newsk);
			sock_put(newsk);
			newsk = nullptr;
		}
	}
	return newsk;

exit_overflow:
	NET_INC_STATS(sock_net(sk), KORVU_MIB_LISTENOVERFLOWS);
exit_nonewsk:
	dst_release(dst);
exit:
	tcp_listendrop((struct sock *)sk);
	return nullptr;
put_and_exit:
	tcp_v4_child_opt_clear(newsk);
	inet_csk_prepare_forced_close(newsk);
	tcp_done(newsk);
	goto exit;
}

u16 tcp_v4_get_syncookie(struct sock *sk, struct iphdr *iph, struct tcphdr *th, u32 *cookie)
{
	u16 mss = tcp_get_syncookie_mss(&tcp_request_sock_ops, &tcp_request_sock_ipv4_ops, sk, th);

	if (mss) {
		*cookie = __cookie_v4_init_sequence(iph, th, &mss);
		tcp_synq_overflow(sk);
	}
	return mss;
}

int tcp_twsk_unique(struct sock *sk, struct sock *sktw, void *twp)
{
	const struct inet_timewait_sock *tw = inet_twsk(sktw);
	const struct tcp_timewait_sock *tcptw = tcp_twsk(sktw);
	int reuse = READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_tw_reuse);
	struct tcp_sock *tp = tcp_sk(sk);

	if (READ_ONCE(tw->tw_substate) == TCP_FIN_WAIT2)
		reuse = 0;
	if (reuse == 2) {
		/* Loopback only: nothing on the wire can hold an old
		 * duplicate of a loopback connection. */
		bool loopback = tw->tw_bound_dev_if == LOOPBACK_IFINDEX;

		if (tw->tw_family == AF_INET || inet_v6_addr_v4mapped(tw->__tw_common.skc_v6_daddr))
			loopback = loopback || ipv4_is_loopback_addr(tw->tw_daddr) ||
				   ipv4_is_loopback_addr(tw->tw_rcv_saddr);
		else
			loopback = loopback ||
				   ipv6_addr_loopback((const struct in6_addr *)tw->__tw_common.skc_v6_daddr) ||
				   ipv6_addr_loopback((const struct in6_addr *)tw->__tw_common.skc_v6_rcv_saddr);
		if (!loopback)
			reuse = 0;
	}

	int stamp = READ_ONCE(tcptw->tw_ts_recent_stamp);
	if (stamp && (!twp || (reuse && (s32)((u32)stamp - (u32)ktime_get_seconds()) < 0))) {
		if (!refcount_inc_not_zero(&sktw->sk_refcnt))
			return 0;
		if (likely(!tp->repair)) {
			u32 seq = tw->__tw_common.skc_tw_snd_nxt + TCP_TW_REUSE_GAP;

			WRITE_ONCE(tp->write_seq, seq ? seq : 1);
			tp->rx_opt.ts_recent = READ_ONCE(tcptw->tw_ts_recent);
			tp->rx_opt.ts_recent_stamp = stamp;
		}
		return 1;
	}
	return 0;
}

/* The family's part of a TCP request. */
const struct tcp_request_sock_ops tcp_request_sock_ipv4_ops = {
	.mss_clamp = TCP_MSS_DEFAULT,
	/* Until MD5 signature keys: no key is ever found. */
	.req_md5_lookup = nullptr,
	.calc_md5_hash = nullptr,
	.cookie_init_seq = cookie_v4_init_sequence,
	.route_req = tcp_v4_route_req,
	.init_seq_and_ts_off = tcp_v4_init_seq_and_ts_off,
	.send_synack = tcp_v4_send_synack,
};

struct request_sock_ops tcp_request_sock_ops = {
	.family = PF_INET,
	.obj_size = sizeof(struct tcp_request_sock),
	.slab = nullptr,
	.slab_name = nullptr,
	.rtx_syn_ack = tcp_rtx_synack,
	.send_ack = tcp_v4_reqsk_send_ack,
	.send_reset = tcp_v4_send_reset,
	.destructor = tcp_v4_reqsk_destructor,
	.syn_ack_timeout = tcp_syn_ack_timeout,
};

const struct inet_connection_sock_af_ops ipv4_specific = {
	.queue_xmit = ip_queue_xmit,
	.send_check = tcp_v4_send_check,
	.rebuild_header = inet_sk_rebuild_header,
	.sk_rx_dst_set = inet_sk_rx_dst_set,
	.conn_request = tcp_v4_conn_request,
	.syn_recv_sock = tcp_v4_syn_recv_sock,
	.net_header_len = sizeof(struct iphdr),
	.sockaddr_len = sizeof(struct sockaddr_in),
	.setsockopt = ip_setsockopt,
	.getsockopt = ip_getsockopt,
	.addr2sockaddr = inet_csk_addr2sockaddr,
	.mtu_reduced = tcp_v4_mtu_reduced,
};

} // extern "C"
