/* A connection socket's life around its transport: the child made from a
 * listener and a request, its three timers, the routes of its SYN-ACK and
 * of the child, re-routing after a path-MTU change, and destruction
 * (including the forced close of a child that must be abandoned). */
#include <korvu/err.h>
#include <korvu/inet_common.h>
#include <korvu/inet_connection_sock.h>
#include <korvu/inet_sock.h>
#include <korvu/ip.h>
#include <korvu/net_namespace.h>
#include <korvu/percpu.h>
#include <korvu/rcupdate.h>
#include <korvu/route.h>
#include <korvu/snmp.h>
#include <korvu/sock.h>
#include <korvu/tcp.h>
#include <korvu/security.h>
#include <uapi/korvu/in.h>
#include <uapi/korvu/rtnetlink.h>

namespace {

/* The flow of an IPv4 connection socket or of the reply to a request:
 * addresses, ports and the listener's routing settings. */
void csk_flow(struct flowi4 *fl4, const struct sock *sk, int oif, u32 mark, __be32 daddr, __be32 saddr,
	      __be16 dport, __be16 sport)
{
	const struct inet_sock *inet = inet_sk(sk);

	inet_flow_init(fl4, sk, oif, mark, READ_ONCE(inet->tos) & IPTOS_RT_MASK,
		       sock_flag(sk, SOCK_LOCALROUTE) ? RT_SCOPE_LINK : RT_SCOPE_UNIVERSE, sk->sk_protocol,
		       inet_sk_flowi_flags(sk), daddr, saddr);
	fl4->fl4_dport = dport;
	fl4->fl4_sport = sport;
}

/* The route of a request's reply, into fl4; a gateway route refused when
 * the request's options ask for strict source routing. */
struct dst_entry *route_request(const struct sock *sk, struct flowi4 *fl4, const struct request_sock *req)
{
	const struct inet_request_sock *ireq = inet_rsk(req);
	struct net *net = sock_net((const struct sock *)req);
	struct ip_options_rcu *opt;
	struct rtable *rt;

	rcu_read_lock();
	opt = rcu_dereference(ireq->ireq_opt);
	csk_flow(fl4, sk, ireq->ir_iif, ireq->ir_mark, opt && opt->opt.srr ? opt->opt.faddr : ireq->ir_rmt_addr,
		 ireq->ir_loc_addr, ireq->ir_rmt_port, htons(ireq->ir_num));
	security_req_classify_flow(req, &fl4->__fl_common);
	rt = ip_route_output_flow(net, fl4, sk);
	if (IS_ERR(rt))
		goto no_route;
	if (opt && opt->opt.is_strictroute && rt->rt_uses_gateway)
		goto route_err;
	rcu_read_unlock();
	return &rt->dst;

route_err:
	ip_rt_put(rt);
no_route:
	rcu_read_unlock();
	__IP_INC_STATS(net, IPSTATS_MIB_OUTNOROUTES);
	return nullptr;
}

/* A new route from the socket's own addresses, installed on it. */
struct dst_entry *inet_csk_rebuild_route(struct sock *sk, struct flowi *fl)
{
	const struct inet_sock *inet = inet_sk(sk);
	const struct ip_options_rcu *inet_opt;
	__be32 daddr = inet->inet_daddr;
	struct flowi4 *fl4 = &fl->u.ip4;
	struct rtable *rt;

	rcu_read_lock();
	inet_opt = rcu_dereference(inet->inet_opt);
	if (inet_opt && inet_opt->opt.srr)
		daddr = inet_opt->opt.faddr;
	csk_flow(fl4, sk, sk->sk_bound_dev_if, READ_ONCE(sk->sk_mark), daddr, inet->inet_saddr, inet->inet_dport,
		 inet->inet_sport);
	rt = ip_route_output_flow(sock_net(sk), fl4, sk);
	if (IS_ERR(rt))
		rt = nullptr;
	if (rt)
		sk_setup_caps(sk, &rt->dst);
	rcu_read_unlock();
	return rt ? &rt->dst : nullptr;
}

} // namespace

extern "C" {

struct sock *inet_csk_clone_lock(const struct sock *sk, const struct request_sock *req, const gfp_t priority)
{
	struct sock *newsk = sk_clone_lock(sk, priority);

	if (!newsk)
		return nullptr;

	struct inet_connection_sock *newicsk = inet_csk(newsk);
	const struct inet_request_sock *ireq = inet_rsk(req);

	inet_sk_set_state(newsk, TCP_SYN_RECV);
	/* The port is the listener's, but the buckets come only with port
	 * inheritance. */
	newicsk->icsk_bind_hash = nullptr;
	newicsk->icsk_bind2_hash = nullptr;
	inet_sk(newsk)->inet_dport = ireq->ir_rmt_port;
	inet_sk(newsk)->inet_num = ireq->ir_num;
	inet_sk(newsk)->inet_sport = htons(ireq->ir_num);
	/* Children are freed without a grace period. */
	sock_reset_flag(newsk, SOCK_RCU_FREE);
	inet_sk(newsk)->mc_list = nullptr;
	newsk->sk_mark = inet_rsk(req)->ir_mark;
	atomic64_set(&newsk->sk_cookie, atomic64_read(&inet_rsk(req)->ir_cookie));

	newicsk->icsk_retransmits = 0;
	newicsk->icsk_backoff = 0;
	newicsk->icsk_probes_out = 0;
	newicsk->icsk_probes_tstamp = 0;
	memset(&newicsk->icsk_accept_queue, 0, sizeof(newicsk->icsk_accept_queue));

	if (newicsk->icsk_ulp_ops && newicsk->icsk_ulp_ops->clone)
		newicsk->icsk_ulp_ops->clone(req, newsk, priority);
	security_inet_csk_clone(newsk, req);
	return newsk;
}

void inet_csk_init_xmit_timers(struct sock *sk, void (*retransmit_handler)(struct timer_list *t),
			       void (*delack_handler)(struct timer_list *t),
			       void (*keepalive_handler)(struct timer_list *t))
{
	struct inet_connection_sock *icsk = inet_csk(sk);

	timer_setup(&icsk->icsk_retransmit_timer, retransmit_handler, 0);
	timer_setup(&icsk->icsk_delack_timer, delack_handler, 0);
	timer_setup(&sk->sk_timer, keepalive_handler, 0);
	icsk->icsk_pending = 0;
	icsk->icsk_ack.pending = 0;
}

void inet_csk_clear_xmit_timers(struct sock *sk)
{
	struct inet_connection_sock *icsk = inet_csk(sk);

	icsk->icsk_pending = 0;
	icsk->icsk_ack.pending = 0;
	sk_stop_timer(sk, &icsk->icsk_retransmit_timer);
	sk_stop_timer(sk, &icsk->icsk_delack_timer);
	sk_stop_timer(sk, &sk->sk_timer);
}

void inet_csk_clear_xmit_timers_sync(struct sock *sk)
{
	struct inet_connection_sock *icsk = inet_csk(sk);

	icsk->icsk_pending = 0;
	icsk->icsk_ack.pending = 0;
	sk_stop_timer_sync(sk, &icsk->icsk_retransmit_timer);
	sk_stop_timer_sync(sk, &icsk->icsk_delack_timer);
	sk_stop_timer_sync(sk, &sk->sk_timer);
}

void inet_csk_delete_keepalive_timer(struct sock *sk) { sk_stop_timer(sk, &sk->sk_timer); }

void inet_csk_reset_keepalive_timer(struct sock *sk, unsigned long len)
{
	sk_reset_timer(sk, &sk->sk_timer, jiffies + len);
}

struct dst_entry *inet_csk_route_req(const struct sock *sk, struct flowi4 *fl4, const struct request_sock *req)
{
	return route_request(sk, fl4, req);
}

struct dst_entry *inet_csk_route_child_sock(const struct sock *sk, struct sock *newsk,
					    const struct request_sock *req)
{
	return route_request(sk, &inet_sk(newsk)->cork.fl.u.ip4, req);
}

struct dst_entry *inet_csk_update_pmtu(struct sock *sk, u32 mtu)
{
	struct dst_entry *dst = __sk_dst_check(sk, 0);
	struct inet_sock *inet = inet_sk(sk);

	if (!dst) {
		dst = inet_csk_rebuild_route(sk, &inet->cork.fl);
		if (!dst)
			return nullptr;
	}
	dst->ops->update_pmtu(dst, sk, nullptr, mtu, true);

	/* The update may have replaced the route. */
	dst = __sk_dst_check(sk, 0);
	if (!dst)
		dst = inet_csk_rebuild_route(sk, &inet->cork.fl);
	return dst;
}

void inet_csk_addr2sockaddr(struct sock *sk, struct sockaddr *uaddr)
{
	struct sockaddr_in *sin = (struct sockaddr_in *)uaddr;

	sin->sin_family = AF_INET;
	sin->sin_addr.s_addr = sk->sk_daddr;
	sin->sin_port = sk->sk_dport;
}

void inet_csk_destroy_sock(struct sock *sk)
{
	WARN_ON(sk->sk_state != TCP_CLOSE);
	WARN_ON(!sock_flag(sk, SOCK_DEAD));
	WARN_ON(!sk_unhashed(sk));
	/* A socket with a port must still own its bucket, or the port was
	 * released twice. */
	WARN_ON(inet_sk(sk)->inet_num && !inet_csk(sk)->icsk_bind_hash);

	if (sk->sk_prot->destroy)
		sk->sk_prot->destroy(sk);
	sk_stream_kill_queues(sk);
	/* Until IPsec: a socket holds no per-socket policies to delete. */
	this_cpu_dec(*sk->sk_prot->orphan_count);
	sock_put(sk);
}

void inet_csk_prepare_for_destroy_sock(struct sock *sk)
{
	if (sk->sk_protocol == IPPROTO_TCP)
		tcp_sk(sk)->bpf_sock_ops_cb_flags = 0;
	sock_set_flag(sk, SOCK_DEAD);
	this_cpu_inc(*sk->sk_prot->orphan_count);
}

void inet_csk_prepare_forced_close(struct sock *sk)
{
	/* The copy's lock and its extra reference. */
	bh_unlock_sock(sk);
	sock_put(sk);
	inet_csk_prepare_for_destroy_sock(sk);
	inet_sk(sk)->inet_num = 0;
}

} // extern "C"
