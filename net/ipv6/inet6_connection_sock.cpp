/* What IPv6 gives connection transports: the route of a request's reply
 * and of a connected socket, the send of one segment, a smaller path MTU,
 * the peer's socket address and the input route early demultiplexing
 * reuses.
 *
 * A connected socket keeps its route with the cookie of the tree it came
 * from; each send checks the cookie and looks the route up again only
 * when the tree changed, so the common send costs one flow fill and one
 * check.
 */
#include <korvu/dst.h>
#include <korvu/err.h>
#include <korvu/inet6_connection_sock.h>
#include <korvu/inet_connection_sock.h>
#include <korvu/ip6_fib.h>
#include <korvu/ip6_route.h>
#include <korvu/ipv6.h>
#include <korvu/rcupdate.h>
#include <korvu/skbuff.h>
#include <korvu/sock.h>
#include <korvu/security.h>
#include <uapi/korvu/in6.h>

namespace {

constexpr u8 INET_ECN_ECT_0 = 0x02;
/* ECT(0) in the traffic-class bits of the flow information word. */
constexpr u32 FLOWINFO_ECT_0 = 0x00200000;

/* The flow of a connected socket; *final keeps the real destination when
 * a routing header sends the flow to a first hop. */
struct in6_addr *inet6_csk_flow(struct sock *sk, struct flowi6 *fl6, struct in6_addr *final)
{
	const struct inet_sock *inet = inet_sk(sk);
	struct ipv6_pinfo *np = inet6_sk(sk);

	memset(fl6, 0, sizeof(*fl6));
	fl6->flowi6_proto = sk->sk_protocol;
	memcpy(fl6->daddr, sk->sk_v6_daddr, 16);
	memcpy(fl6->saddr, &np->saddr, 16);
	fl6->flowlabel = np->flow_label;
	if (np->tclass & INET_ECN_ECT_0)
		fl6->flowlabel |= htonl(FLOWINFO_ECT_0);
	fl6->flowi6_oif = sk->sk_bound_dev_if;
	fl6->flowi6_mark = READ_ONCE(sk->sk_mark);
	fl6->fl6_sport = inet->inet_sport;
	fl6->fl6_dport = inet->inet_dport;
	fl6->flowi6_uid = sk->sk_uid;
	security_sk_classify_flow(sk, &fl6->__fl_common);
	rcu_read_lock();
	struct in6_addr *f = fl6_update_dst(fl6, rcu_dereference(np->opt), final);
	rcu_read_unlock();
	return f;
}

} // namespace

extern "C" {

struct dst_entry *inet6_csk_route_req(const struct sock *sk, struct flowi6 *fl6, const struct request_sock *req,
				      u8 proto)
{
	const struct inet_request_sock *ireq = inet_rsk(req);
	const struct ipv6_pinfo *np = inet6_sk(sk);
	struct in6_addr final;

	memset(fl6, 0, sizeof(*fl6));
	fl6->flowi6_proto = proto;
	memcpy(fl6->daddr, req->__req_common.skc_v6_daddr, 16);
	rcu_read_lock();
	struct in6_addr *final_p = fl6_update_dst(fl6, rcu_dereference(np->opt), &final);
	rcu_read_unlock();
	memcpy(fl6->saddr, req->__req_common.skc_v6_rcv_saddr, 16);
	fl6->flowi6_oif = ireq->ir_iif;
	fl6->flowi6_mark = ireq->ir_mark;
	fl6->fl6_dport = ireq->ir_rmt_port;
	fl6->fl6_sport = htons(ireq->ir_num);
	fl6->flowi6_uid = sk->sk_uid;
	security_req_classify_flow(req, &fl6->__fl_common);
	struct dst_entry *dst = ip6_dst_lookup_flow(sock_net(sk), sk, fl6, final_p);
	return IS_ERR(dst) ? nullptr : dst;
}

struct dst_entry *inet6_csk_route_socket(struct sock *sk, struct flowi6 *fl6)
{
	struct in6_addr final;
	struct in6_addr *final_p = inet6_csk_flow(sk, fl6, &final);

	struct dst_entry *dst = __sk_dst_check(sk, inet6_sk(sk)->dst_cookie);
	if (dst)
		return dst;
	dst = ip6_dst_lookup_flow(sock_net(sk), sk, fl6, final_p);
	if (!IS_ERR(dst))
		inet6_sk_dst_store(sk, dst);
	return dst;
}

int inet6_csk_xmit(struct sock *sk, struct sk_buff *skb, struct flowi *fl)
{
	struct ipv6_pinfo *np = inet6_sk(sk);
	struct flowi6 fl6;
	int res;

	(void)fl;
	struct dst_entry *dst = inet6_csk_route_socket(sk, &fl6);
	if (IS_ERR(dst)) {
		WRITE_ONCE(sk->sk_err_soft, -(int)PTR_ERR(dst));
		sk->sk_route_caps = 0;
		kfree_skb(skb);
		return (int)PTR_ERR(dst);
	}

	rcu_read_lock();
	skb_dst_set_noref(skb, dst);
	/* The header names the final destination, not a routing-header hop. */
	memcpy(fl6.daddr, sk->sk_v6_daddr, 16);
	res = ip6_xmit(sk, skb, &fl6, READ_ONCE(sk->sk_mark), rcu_dereference(np->opt), np->tclass,
		       READ_ONCE(sk->sk_priority));
	rcu_read_unlock();
	return res;
}

struct dst_entry *inet6_csk_update_pmtu(struct sock *sk, u32 mtu)
{
	struct flowi6 fl6;
	struct dst_entry *dst = inet6_csk_route_socket(sk, &fl6);

	if (IS_ERR(dst))
		return nullptr;
	dst->ops->update_pmtu(dst, sk, nullptr, mtu, true);
	dst = inet6_csk_route_socket(sk, &fl6);
	return IS_ERR(dst) ? nullptr : dst;
}

void inet6_csk_addr2sockaddr(struct sock *sk, struct sockaddr *uaddr)
{
	auto *sin6 = (struct sockaddr_in6 *)uaddr;

	sin6->sin6_family = AF_INET6;
	memcpy(&sin6->sin6_addr, sk->sk_v6_daddr, 16);
	sin6->sin6_port = inet_sk(sk)->inet_dport;
	sin6->sin6_flowinfo = 0;
	const int type = ipv6_addr_type(&sin6->sin6_addr);
	const bool scoped = (type & IPV6_ADDR_LINKLOCAL) ||
			    ((type & IPV6_ADDR_MULTICAST) && (sin6->sin6_addr.s6_addr[1] & 0x0f) <= 2);
	sin6->sin6_scope_id = scoped ? (u32)sk->sk_bound_dev_if : 0;
}

void inet6_sk_rx_dst_set(struct sock *sk, const struct sk_buff *skb)
{
	struct dst_entry *dst = skb_dst(skb);

	if (dst && dst_hold_safe(dst)) {
		rcu_assign_pointer(sk->sk_rx_dst, dst);
		sk->sk_rx_dst_ifindex = skb->skb_iif;
		sk->sk_rx_dst_cookie = rt6_get_cookie((const struct rt6_info *)dst);
	}
}

} // extern "C"
