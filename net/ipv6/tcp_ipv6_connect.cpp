/* TCP over IPv6: opening connections, and the operation tables that make
 * a TCP socket IPv6 or IPv4-mapped.
 *
 * The active side routes, picks the source address and port, numbers the
 * connection and sends the SYN; a destination with an IPv4-mapped address
 * switches the socket to the IPv4 operations for good and lets IPv4's
 * connect do the rest. The passive side is TCP's own (tcp_conn_request,
 * tcp_check_req) calling back here: routing a request, its initial
 * sequence number, the SYN-ACK, and the child once the handshake ends.
 * An IPv4 SYN on a dual-stack listener is IPv4's from the start; its
 * child is made an IPv6 socket with a mapped peer before it is hashed.
 */
#include <korvu/addrconf.h>
#include <korvu/bpf-cgroup.h>
#include <korvu/errno.h>
#include <korvu/inet6_connection_sock.h>
#include <korvu/inet6_hashtables.h>
#include <korvu/inet_common.h>
#include <korvu/inet_connection_sock.h>
#include <korvu/inet_hashtables.h>
#include <korvu/ip.h>
#include <korvu/ip6_fib.h>
#include <korvu/ip6_route.h>
#include <korvu/ipv6.h>
#include <korvu/jiffies.h>
#include <korvu/l3mdev.h>
#include <korvu/net_namespace.h>
#include <korvu/random.h>
#include <korvu/rcupdate.h>
#include <korvu/secure_seq.h>
#include <korvu/skbuff.h>
#include <korvu/slab.h>
#include <korvu/snmp.h>
#include <korvu/sock.h>
#include <korvu/sock_reuseport.h>
#include <korvu/tcp.h>
#include <korvu/security.h>
#include <uapi/korvu/if_ether.h>
#include <uapi/korvu/in.h>
#include <uapi/korvu/in6.h>
#include <uapi/korvu/ipv6_route.h>
#include <uapi/korvu/rtnetlink.h>

namespace {

constexpr int SIN6_LEN_RFC2133 = 24;
constexpr u8 INET_ECN_MASK = 3;
constexpr u8 INET_ECN_ECT_0 = 2;
/* What an IPv6 socket keeps as its IPv4 address: no IPv4 peer meets it. */
constexpr __be32 LOOPBACK4_IPV6 = cpu_to_be32(0x7f000006);
/* The route feature bit that asks for microsecond time stamps. */
constexpr u32 DST_FEATURE_TCP_USEC_TS = 1U << 4;
/* Floor of an advertised MSS. */
constexpr u32 TCP_ADVMSS_MIN = 88;
/* Cookies are honoured for this long after the last overflow; a new
 * overflow is recorded at most this often. */
constexpr unsigned long SYNQ_OVERFLOW_STAMP_GAP = HZ;

inline struct ipv6_pinfo *tcp6_pinfo(struct sock *sk) { return &((struct tcp6_sock *)sk)->inet6; }

inline const struct in6_addr *req_v6_rmt(const struct request_sock *req)
{
	return (const struct in6_addr *)req->__req_common.skc_v6_daddr;
}
inline const struct in6_addr *req_v6_loc(const struct request_sock *req)
{
	return (const struct in6_addr *)req->__req_common.skc_v6_rcv_saddr;
}

/* The child's own IPv6 record starts as a copy of the listener's; what
 * belongs to the listener alone is emptied. */
struct ipv6_pinfo *tcp_v6_child_pinfo(struct sock *newsk, const struct sock *sk)
{
	struct ipv6_pinfo *newnp = tcp6_pinfo(newsk);

	inet_sk(newsk)->pinet6 = newnp;
	memcpy(newnp, inet6_sk(sk), sizeof(*newnp));
	newnp->ipv6_mc_list = nullptr;
	newnp->ipv6_ac_list = nullptr;
	newnp->ipv6_fl_list = nullptr;
	newnp->pktoptions = nullptr;
	newnp->rxpmtu = nullptr;
	newnp->opt = nullptr;
	return newnp;
}

void tcp_v6_listendrop(const struct sock *sk) { tcp_listendrop((struct sock *)sk); }

} // namespace

extern "C" {

int tcp_v6_pre_connect(struct sock *sk, struct sockaddr *uaddr, int addr_len)
{
	if (addr_len < SIN6_LEN_RFC2133)
		return -EINVAL;
	/* The caller holds the socket's lock. */
	return BPF_CGROUP_RUN_SA_PROG(sk, uaddr, &addr_len, CGROUP_INET6_CONNECT);
}

int tcp_v6_connect(struct sock *sk, struct sockaddr *uaddr, int addr_len)
{
	auto *usin = (struct sockaddr_in6 *)uaddr;
	struct inet_connection_sock *icsk = inet_csk(sk);
	struct in6_addr *saddr = nullptr, *final_p, final;
	struct inet_timewait_death_row *death_row;
	struct ipv6_pinfo *np = inet6_sk(sk);
	struct inet_sock *inet = inet_sk(sk);
	struct tcp_sock *tp = tcp_sk(sk);
	struct net *net = sock_net(sk);
	struct ipv6_txoptions *opt;
	struct dst_entry *dst;
	struct flowi6 fl6;
	int addr_type;
	int err;

	if (addr_len < SIN6_LEN_RFC2133)
		return -EINVAL;
	if (usin->sin6_family != AF_INET6)
		return -EAFNOSUPPORT;

	memset(&fl6, 0, sizeof(fl6));
	if (inet_test_bit(INET_FLAGS_SNDFLOW, sk)) {
		fl6.flowlabel = usin->sin6_flowinfo & IPV6_FLOWINFO_MASK & ~cpu_to_be32(0x00300000);
		if (fl6.flowlabel & IPV6_FLOWLABEL_MASK) {
			struct ip6_flowlabel *flowlabel = fl6_sock_lookup(sk, fl6.flowlabel);

			if (IS_ERR(flowlabel))
				return -EINVAL;
			fl6_sock_release(flowlabel);
		}
	}

	/* No destination means this host. */
	if (ipv6_addr_any(&usin->sin6_addr)) {
		if (inet_v6_addr_v4mapped(sk->sk_v6_rcv_saddr))
			ipv6_addr_set_v4mapped(htonl(0x7f000001), &usin->sin6_addr);
		else
			usin->sin6_addr = in6addr_loopback;
	}

	addr_type = ipv6_addr_type(&usin->sin6_addr);
	if (addr_type & IPV6_ADDR_MULTICAST)
		return -ENETUNREACH;

	if (addr_type & IPV6_ADDR_LINKLOCAL) {
		if (addr_len >= (int)sizeof(struct sockaddr_in6) && usin->sin6_scope_id) {
			const int scope = (int)usin->sin6_scope_id;

			/* A scope that names another interface than the bound
			 * one (or its layer-3 master) is a contradiction. */
			if (sk->sk_bound_dev_if && sk->sk_bound_dev_if != scope &&
			    l3mdev_master_ifindex_by_index(net, scope) != sk->sk_bound_dev_if)
				return -EINVAL;
			sk->sk_bound_dev_if = scope;
		}
		if (!sk->sk_bound_dev_if)
			return -EINVAL;
	}

	if (tp->rx_opt.ts_recent_stamp && memcmp(sk->sk_v6_daddr, &usin->sin6_addr, 16)) {
		/* A time stamp from another peer means nothing to this one. */
		tp->rx_opt.ts_recent = 0;
		tp->rx_opt.ts_recent_stamp = 0;
		WRITE_ONCE(tp->write_seq, 0);
	}

	memcpy(sk->sk_v6_daddr, &usin->sin6_addr, 16);
	np->flow_label = fl6.flowlabel;

	if (addr_type & IPV6_ADDR_MAPPED) {
		const u32 exthdrlen = icsk->icsk_ext_hdr_len;
		struct sockaddr_in sin;

		if (ipv6_only_sock(sk))
			return -ENETUNREACH;

		sin.sin_family = AF_INET;
		sin.sin_port = usin->sin6_port;
		memcpy(&sin.sin_addr.s_addr, &usin->sin6_addr.s6_addr[12], 4);

		/* Read without the lock by the socket-option code. */
		WRITE_ONCE(icsk->icsk_af_ops, &ipv6_mapped);
		sk->sk_backlog_rcv = tcp_v4_do_rcv;

		err = tcp_v4_connect(sk, (struct sockaddr *)&sin, sizeof(sin));
		if (err) {
			icsk->icsk_ext_hdr_len = exthdrlen;
			WRITE_ONCE(icsk->icsk_af_ops, &ipv6_specific);
			sk->sk_backlog_rcv = tcp_v6_do_rcv;
			goto failure;
		}
		np->saddr = *(const struct in6_addr *)sk->sk_v6_rcv_saddr;
		return err;
	}

	if (!ipv6_addr_any((const struct in6_addr *)sk->sk_v6_rcv_saddr))
		saddr = (struct in6_addr *)sk->sk_v6_rcv_saddr;

	fl6.flowi6_proto = IPPROTO_TCP;
	memcpy(fl6.daddr, sk->sk_v6_daddr, 16);
	memcpy(fl6.saddr, saddr ? saddr : &np->saddr, 16);
	fl6.flowlabel = htonl((u32)np->tclass << 20) | np->flow_label;
	fl6.flowi6_oif = sk->sk_bound_dev_if;
	fl6.flowi6_mark = sk->sk_mark;
	fl6.fl6_dport = usin->sin6_port;
	fl6.fl6_sport = inet->inet_sport;
	fl6.flowi6_uid = sk->sk_uid;

	opt = rcu_dereference_protected(np->opt, true);
	final_p = fl6_update_dst(&fl6, opt, &final);
	security_sk_classify_flow(sk, &fl6.__fl_common);

	dst = ip6_dst_lookup_flow(net, sk, &fl6, final_p);
	if (IS_ERR(dst)) {
		err = (int)PTR_ERR(dst);
		goto failure;
	}

	tp->tcp_usec_ts = (dst_metric(dst, RTAX_FEATURES) & DST_FEATURE_TCP_USEC_TS) != 0;
	death_row = net->ipv4.tcp_death_row;

	if (!saddr) {
		saddr = (struct in6_addr *)fl6.saddr;
		err = inet_bhash2_update_saddr(sk, saddr, AF_INET6);
		if (err) {
			dst_release(dst);
			goto failure;
		}
	}

	np->saddr = *saddr;
	inet->inet_rcv_saddr = LOOPBACK4_IPV6;

	sk->sk_gso_type = SKB_GSO_TCPV6;
	inet6_sk_dst_store(sk, dst);

	icsk->icsk_ext_hdr_len = opt ? opt->opt_flen + opt->opt_nflen : 0;
	tp->rx_opt.mss_clamp = TCP_V6_MSS_DEFAULT;
	inet->inet_dport = usin->sin6_port;

	tcp_set_state(sk, TCP_SYN_SENT);
	err = inet6_hash_connect(death_row, sk);
	if (err)
		goto late_failure;

	{
		const u32 txhash = get_random_u32();
		WRITE_ONCE(sk->sk_txhash, txhash ? txhash : 1);
	}

	if (likely(!tp->repair)) {
		const union tcp_seq_and_ts_off st =
			secure_tcpv6_seq_and_ts_off(net, (const __be32 *)&np->saddr, (const __be32 *)sk->sk_v6_daddr,
						    inet->inet_sport, inet->inet_dport);
		if (!tp->write_seq)
			WRITE_ONCE(tp->write_seq, st.seq);
		WRITE_ONCE(tp->tsoffset, st.ts_off);
	}

	if (tcp_fastopen_defer_connect(sk, &err))
		return err;
	if (err)
		goto late_failure;

	err = tcp_connect(sk);
	if (err)
		goto late_failure;
	return 0;

late_failure:
	/* Unhashed and the port released by the state change. */
	tcp_set_state(sk, TCP_CLOSE);
	inet_bhash2_reset_saddr(sk);
failure:
	inet->inet_dport = 0;
	sk->sk_route_caps = 0;
	return err;
}

union tcp_seq_and_ts_off tcp_v6_init_seq_and_ts_off(const struct net *net, const struct sk_buff *skb)
{
	const struct ipv6hdr *hdr = ipv6_hdr(skb);
	const struct tcphdr *th = tcp_hdr(skb);

	return secure_tcpv6_seq_and_ts_off(net, (const __be32 *)&hdr->daddr, (const __be32 *)&hdr->saddr, th->dest,
					   th->source);
}

int tcp_v6_conn_request(struct sock *sk, struct sk_buff *skb)
{
	if (skb->protocol == htons(ETH_P_IP))
		return tcp_v4_conn_request(sk, skb);

	if (!tcp_v6_unicast_destination(skb)) {
		tcp_listendrop(sk);
		return 0;
	}
	/* An IPv4 peer speaks IPv4: a mapped source in an IPv6 header is
	 * forged or broken. */
	if (ipv6_addr_v4mapped(&ipv6_hdr(skb)->saddr)) {
		__IP6_INC_STATS(sock_net(sk), nullptr, IPSTATS_MIB_INHDRERRORS);
		return 0;
	}
	return tcp_conn_request(&tcp6_request_sock_ops, &tcp_request_sock_ipv6_ops, sk, skb);
}

struct dst_entry *tcp_v6_route_req(const struct sock *sk, struct sk_buff *skb, struct flowi *fl,
				   struct request_sock *req, u32 tw_isn)
{
	struct inet_request_sock *ireq = inet_rsk(req);
	const struct ipv6_pinfo *np = inet6_sk(sk);
	const struct ipv6hdr *hdr = ipv6_hdr(skb);

	memcpy(req->__req_common.skc_v6_daddr, &hdr->saddr, 16);
	memcpy(req->__req_common.skc_v6_rcv_saddr, &hdr->daddr, 16);
	/* The request's allocation clears only the options pointer. */
	ireq->pktopts = nullptr;
	if ((!sk->sk_bound_dev_if || tcp_v6_l3_slave(skb)) &&
	    (ipv6_addr_type(&hdr->saddr) & IPV6_ADDR_LINKLOCAL))
		ireq->ir_iif = tcp_v6_iif(skb);

	if (!tw_isn && (ipv6_opt_accepted(sk, skb, tcp_v6_cb_h6(skb)) || np->rxopt.bits.rxinfo ||
			np->rxopt.bits.rxoinfo || np->rxopt.bits.rxhlim || np->rxopt.bits.rxohlim ||
			inet_test_bit(INET_FLAGS_REPFLOW, sk))) {
		refcount_inc(&skb->users);
		ireq->pktopts = skb;
	}
	/* A security module may label the request or refuse it. */
	if (security_inet_conn_request(sk, skb, req))
		return nullptr;
	return inet6_csk_route_req(sk, &fl->u.ip6, req, IPPROTO_TCP);
}

int tcp_v6_send_synack(const struct sock *sk, struct dst_entry *dst, struct flowi *fl, struct request_sock *req,
		       struct tcp_fastopen_cookie *foc, enum tcp_synack_type synack_type, struct sk_buff *syn_skb)
{
	struct inet_request_sock *ireq = inet_rsk(req);
	const struct ipv6_pinfo *np = inet6_sk(sk);
	struct flowi6 *fl6 = &fl->u.ip6;
	int err = -ENOMEM;
	u8 tclass;

	if (!dst) {
		dst = inet6_csk_route_req(sk, fl6, req, IPPROTO_TCP);
		if (!dst)
			return err;
	}

	struct sk_buff *skb = tcp_make_synack(sk, dst, req, foc, synack_type, syn_skb);
	if (!skb)
		return err;

	__tcp_v6_send_check(skb, req_v6_loc(req), req_v6_rmt(req));
	memcpy(fl6->daddr, req_v6_rmt(req), 16);
	if (inet_test_bit(INET_FLAGS_REPFLOW, sk) && ireq->pktopts)
		fl6->flowlabel = ip6_flowlabel(ipv6_hdr(ireq->pktopts));

	tclass = READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_reflect_tos)
			 ? (u8)((tcp_rsk(req)->syn_tos & ~INET_ECN_MASK) | (np->tclass & INET_ECN_MASK))
			 : np->tclass;
	/* A congestion control that needs ECN gets it even when the class
	 * does not ask. */
	const struct tcp_congestion_ops *ca = inet_csk(sk)->icsk_ca_ops;
	if (!(tclass & INET_ECN_ECT_0) && ca && (ca->flags & TCP_CONG_NEEDS_ECN))
		tclass |= INET_ECN_ECT_0;

	rcu_read_lock();
	struct ipv6_txoptions *opt = (struct ipv6_txoptions *)ireq->ipv6_opt;
	if (!opt)
		opt = rcu_dereference(np->opt);
	err = ip6_xmit(sk, skb, fl6, skb->mark ? skb->mark : READ_ONCE(sk->sk_mark), opt, tclass,
		       READ_ONCE(sk->sk_priority));
	rcu_read_unlock();
	return err == NET_XMIT_CN ? 0 : err;
}

void tcp_v6_reqsk_destructor(struct request_sock *req)
{
	struct inet_request_sock *ireq = inet_rsk(req);

	kfree(ireq->ipv6_opt);
	consume_skb(ireq->pktopts);
}

void tcp_v6_mapped_child_init(struct sock *child, const struct sock *sk)
{
	struct inet_sock *newinet = inet_sk(child);
	struct ipv6_pinfo *newnp = tcp_v6_child_pinfo(child, sk);

	inet_v6_addr_set_v4mapped(child->sk_v6_daddr, child->sk_daddr);
	inet_v6_addr_set_v4mapped(child->sk_v6_rcv_saddr, child->sk_rcv_saddr);
	newnp->saddr = *(const struct in6_addr *)child->sk_v6_rcv_saddr;
	WRITE_ONCE(inet_csk(child)->icsk_af_ops, &ipv6_mapped);
	child->sk_backlog_rcv = tcp_v4_do_rcv;
	newnp->mcast_oif = newinet->mc_index;
	newnp->mcast_hops = (u8)newinet->mc_ttl;
	newnp->rcv_flowinfo = 0;
	if (inet_test_bit(INET_FLAGS_REPFLOW, sk))
		newnp->flow_label = 0;
}

struct sock *tcp_v6_syn_recv_sock(const struct sock *sk, struct sk_buff *skb, struct request_sock *req,
				  struct dst_entry *dst, struct request_sock *req_unhash, bool *own_req)
{
	struct inet_request_sock *ireq = inet_rsk(req);
	const struct ipv6_pinfo *np = inet6_sk(sk);
	struct ipv6_txoptions *opt;
	struct ipv6_pinfo *newnp;
	bool found_dup_sk = false;
	struct tcp_sock *newtp;
	struct sock *newsk;

	/* An IPv4 SYN on a dual-stack listener: IPv4 makes the child, which
	 * becomes IPv6 with a mapped peer before it is hashed. */
	if (skb->protocol == htons(ETH_P_IP))
		return tcp_v4_syn_recv_sock(sk, skb, req, dst, req_unhash, own_req);

	if (sk_acceptq_is_full(sk))
		goto exit_overflow;

	if (!dst) {
		struct flowi6 fl6;

		dst = inet6_csk_route_req(sk, &fl6, req, IPPROTO_TCP);
		if (!dst)
			goto exit;
	}

	newsk = tcp_create_openreq_child(sk, req, skb);
	if (!newsk)
		goto exit_nonewsk;

	newsk->sk_gso_type = SKB_GSO_TCPV6;
	inet6_sk_rx_dst_set(newsk, skb);

	newtp = tcp_sk(newsk);
	newnp = tcp_v6_child_pinfo(newsk, sk);
	inet6_sk_dst_store(newsk, dst);

	memcpy(newsk->sk_v6_daddr, req_v6_rmt(req), 16);
	newnp->saddr = *req_v6_loc(req);
	memcpy(newsk->sk_v6_rcv_saddr, req_v6_loc(req), 16);
	newsk->sk_bound_dev_if = ireq->ir_iif;
	/* No IPv4 peer ever meets this socket's IPv4 addresses. */
	RCU_INIT_POINTER(inet_sk(newsk)->inet_opt, nullptr);
	newnp->rxopt.all = np->rxopt.all;
	newnp->mcast_oif = tcp_v6_iif(skb);
	newnp->mcast_hops = ipv6_hdr(skb)->hop_limit;
	newnp->rcv_flowinfo = ip6_flowinfo(ipv6_hdr(skb));
	if (inet_test_bit(INET_FLAGS_REPFLOW, sk))
		newnp->flow_label = ip6_flowlabel(ipv6_hdr(skb));
	if (READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_reflect_tos))
		newnp->tclass = (u8)(tcp_rsk(req)->syn_tos & ~INET_ECN_MASK);

	/* The request's options, else the listener's, copied and charged
	 * to the child. */
	opt = (struct ipv6_txoptions *)ireq->ipv6_opt;
	if (!opt)
		opt = rcu_dereference(np->opt);
	if (opt) {
		opt = ipv6_dup_options(newsk, opt);
		RCU_INIT_POINTER(newnp->opt, opt);
	}
	inet_csk(newsk)->icsk_ext_hdr_len = opt ? opt->opt_nflen + opt->opt_flen : 0;

	tcp_ca_openreq_child(newsk, dst);
	tcp_sync_mss(newsk, dst_mtu(dst));
	{
		u32 advmss = max(dst_metric_advmss(dst), TCP_ADVMSS_MIN);
		const u16 user_mss = READ_ONCE(tcp_sk(sk)->rx_opt.user_mss);
		if (user_mss && user_mss < advmss)
			advmss = user_mss;
		newtp->advmss = (u16)advmss;
	}
	tcp_initialize_rcv_mss(newsk);
	newsk->sk_daddr = LOOPBACK4_IPV6;
	newsk->sk_rcv_saddr = LOOPBACK4_IPV6;
	inet_sk(newsk)->inet_saddr = LOOPBACK4_IPV6;

	/* Until MD5 signature keys: no listener holds a key to copy. */

	if (__inet_inherit_port(sk, newsk) < 0) {
		inet_csk_prepare_forced_close(newsk);
		tcp_done(newsk);
		goto exit;
	}
	*own_req = inet_ehash_nolisten(newsk, req_to_sk(req_unhash), &found_dup_sk);
	if (*own_req) {
		newtp->saved_syn = req->saved_syn;
		req->saved_syn = nullptr;
		/* The kept SYN now latches the child's options. */
		if (ireq->pktopts) {
			struct sk_buff *pkt = skb_clone(ireq->pktopts, GFP_ATOMIC);

			consume_skb(ireq->pktopts);
			ireq->pktopts = nullptr;
			if (pkt) {
				skb_set_owner_r(pkt, newsk);
				tcp_v6_restore_cb(pkt);
				newnp->pktoptions = pkt;
			}
		}
	} else if (!req_unhash && found_dup_sk) {
		/* A cookie ACK raced another: that child won. */
		bh_unlock_sock(newsk);
		sock_put(newsk);
		newsk = nullptr;
	}
	return newsk;

exit_overflow:
	NET_INC_STATS(sock_net(sk), KORVU_MIB_LISTENOVERFLOWS);
exit_nonewsk:
	dst_release(dst);
exit:
	tcp_v6_listendrop(sk);
	return nullptr;
}

u16 tcp_v6_get_syncookie(struct sock *sk, struct ipv6hdr *iph, struct tcphdr *th, u32 *cookie)
{
	u16 mss = tcp_get_syncookie_mss(&tcp6_request_sock_ops, &tcp_request_sock_ipv6_ops, sk, th);

	if (mss) {
		*cookie = __cookie_v6_init_sequence(iph, th, &mss);
		tcp_synq_overflow(sk);
	}
	return mss;
}

const struct tcp_request_sock_ops tcp_request_sock_ipv6_ops = {
	.mss_clamp = TCP_V6_MSS_DEFAULT,
	/* Until MD5 signature keys: no key is ever found. */
	.req_md5_lookup = nullptr,
	.calc_md5_hash = nullptr,
	.cookie_init_seq = cookie_v6_init_sequence,
	.route_req = tcp_v6_route_req,
	.init_seq_and_ts_off = tcp_v6_init_seq_and_ts_off,
	.send_synack = tcp_v6_send_synack,
};

struct request_sock_ops tcp6_request_sock_ops = {
	.family = AF_INET6,
	.obj_size = sizeof(struct tcp_request_sock),
	.slab = nullptr,
	.slab_name = nullptr,
	.rtx_syn_ack = tcp_rtx_synack,
	.send_ack = tcp_v6_reqsk_send_ack,
	.send_reset = tcp_v6_send_reset,
	.destructor = tcp_v6_reqsk_destructor,
	.syn_ack_timeout = tcp_syn_ack_timeout,
};

const struct inet_connection_sock_af_ops ipv6_specific = {
	.queue_xmit = inet6_csk_xmit,
	.send_check = tcp_v6_send_check,
	.rebuild_header = inet6_sk_rebuild_header,
	.sk_rx_dst_set = inet6_sk_rx_dst_set,
	.conn_request = tcp_v6_conn_request,
	.syn_recv_sock = tcp_v6_syn_recv_sock,
	.net_header_len = sizeof(struct ipv6hdr),
	.sockaddr_len = sizeof(struct sockaddr_in6),
	.setsockopt = ipv6_setsockopt,
	.getsockopt = ipv6_getsockopt,
	.addr2sockaddr = inet6_csk_addr2sockaddr,
	.mtu_reduced = tcp_v6_mtu_reduced,
};

const struct inet_connection_sock_af_ops ipv6_mapped = {
	.queue_xmit = ip_queue_xmit,
	.send_check = tcp_v4_send_check,
	.rebuild_header = inet_sk_rebuild_header,
	.sk_rx_dst_set = inet_sk_rx_dst_set,
	.conn_request = tcp_v6_conn_request,
	.syn_recv_sock = tcp_v6_syn_recv_sock,
	.net_header_len = sizeof(struct iphdr),
	.sockaddr_len = sizeof(struct sockaddr_in6),
	.setsockopt = ipv6_setsockopt,
	.getsockopt = ipv6_getsockopt,
	.addr2sockaddr = inet6_csk_addr2sockaddr,
	.mtu_reduced = tcp_v4_mtu_reduced,
};

} // extern "C"
