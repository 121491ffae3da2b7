/* SYN cookies over IPv6: the cookie of a SYN to a listener whose queue
 * overflowed, its check in the returning ACK, and the request and child
 * rebuilt from that ACK. The cookie's arithmetic, the time-stamp option
 * encoding and the request's set-up are TCP's, shared with IPv4; what is
 * IPv6's own is the MSS table, the hash of the 40-byte tuple under keys
 * drawn once, and the route.
 */
#include <korvu/err.h>
#include <korvu/inet6_connection_sock.h>
#include <korvu/inet_connection_sock.h>
#include <korvu/ipv6.h>
#include <korvu/net_namespace.h>
#include <korvu/once.h>
#include <korvu/random.h>
#include <korvu/request_sock.h>
#include <korvu/secure_seq.h>
#include <korvu/siphash.h>
#include <korvu/skbuff.h>
#include <korvu/snmp.h>
#include <korvu/sock.h>
#include <korvu/tcp.h>
#include <korvu/security.h>
#include <uapi/korvu/in.h>

namespace {

siphash_key_t syncookie6_secret[2];

/* The usual MTUs 1280, 1480, 1500 and 9000 less 60 bytes of headers. */
constexpr u16 msstab6[] = {1220, 1420, 1440, 8940};

void syncookie6_secret_fill(void) { get_random_bytes(syncookie6_secret, sizeof(syncookie6_secret)); }

/* The tuple a cookie is bound to, as the SYN carried it. */
struct cookie_v6_tuple {
	const struct in6_addr *saddr, *daddr;
	__be16 sport, dport;
};

u32 cookie_v6_hash(const void *tuple, u32 count, int c)
{
	const auto *t = (const struct cookie_v6_tuple *)tuple;
	struct {
		struct in6_addr saddr, daddr;
		u32 count;
		__be16 sport, dport;
	} __aligned(SIPHASH_ALIGNMENT) combined;
	static_assert(sizeof(combined) == 40);

	DO_ONCE(syncookie6_secret_fill);
	combined.saddr = *t->saddr;
	combined.daddr = *t->daddr;
	combined.count = count;
	combined.sport = t->sport;
	combined.dport = t->dport;
	return (u32)siphash(&combined, sizeof(combined), &syncookie6_secret[c]);
}

} // namespace

extern "C" {

u32 __cookie_v6_init_sequence(const struct ipv6hdr *iph, const struct tcphdr *th, u16 *mssp)
{
	const u16 mss = *mssp;
	u32 mssind;

	for (mssind = ARRAY_SIZE(msstab6) - 1; mssind; mssind--)
		if (mss >= msstab6[mssind])
			break;
	*mssp = msstab6[mssind];
	const struct cookie_v6_tuple t = {&iph->saddr, &iph->daddr, th->source, th->dest};
	return tcp_syn_cookie_make(cookie_v6_hash, &t, ntohl(th->seq), mssind);
}

u32 cookie_v6_init_sequence(const struct sk_buff *skb, u16 *mssp)
{
	return __cookie_v6_init_sequence(ipv6_hdr(skb), tcp_hdr(skb), mssp);
}

int __cookie_v6_check(const struct ipv6hdr *iph, const struct tcphdr *th)
{
	const struct cookie_v6_tuple t = {&iph->saddr, &iph->daddr, th->source, th->dest};
	const u32 mssind = tcp_syn_cookie_check(cookie_v6_hash, &t, ntohl(th->ack_seq) - 1, ntohl(th->seq) - 1);

	return mssind < ARRAY_SIZE(msstab6) ? msstab6[mssind] : 0;
}

struct sock *cookie_v6_check(struct sock *sk, struct sk_buff *skb)
{
	const struct tcphdr *th = tcp_hdr(skb);
	struct ipv6_pinfo *np = inet6_sk(sk);
	struct net *net = sock_net(sk);
	struct tcp_options_received tcp_opt = {};
	enum skb_drop_reason reason = SKB_DROP_REASON_NO_SOCKET;
	struct inet_request_sock *ireq;
	struct request_sock *req;
	struct in6_addr final;
	struct dst_entry *dst;
	bool from_bpf = false;
	struct flowi6 fl6;
	struct sock *ret;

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

		const int mss = __cookie_v6_check(ipv6_hdr(skb), th);
		if (!mss) {
			__NET_INC_STATS(net, KORVU_MIB_SYNCOOKIESFAILED);
			return sk;
		}
		__NET_INC_STATS(net, KORVU_MIB_SYNCOOKIESRECV);

		tcp_parse_options(net, skb, &tcp_opt, 0, nullptr);
		u32 tsoff = 0;
		if (tcp_opt.saw_tstamp && tcp_opt.rcv_tsecr) {
			tsoff = tcp_v6_init_seq_and_ts_off(net, skb).ts_off;
			tcp_opt.rcv_tsecr -= tsoff;
		}
		if (!cookie_timestamp_decode(net, &tcp_opt))
			return sk;

		req = cookie_tcp_reqsk_alloc(&tcp6_request_sock_ops, sk, skb, &tcp_opt, mss, tsoff);
		if (!req)
			goto out_drop;
	}

	ireq = inet_rsk(req);
	ireq->pktopts = nullptr;
	memcpy(req->__req_common.skc_v6_daddr, &ipv6_hdr(skb)->saddr, 16);
	memcpy(req->__req_common.skc_v6_rcv_saddr, &ipv6_hdr(skb)->daddr, 16);
	if (security_inet_conn_request(sk, skb, req))
		goto out_free;

	if (ipv6_opt_accepted(sk, skb, tcp_v6_cb_h6(skb)) || np->rxopt.bits.rxinfo || np->rxopt.bits.rxoinfo ||
	    np->rxopt.bits.rxhlim || np->rxopt.bits.rxohlim) {
		refcount_inc(&skb->users);
		ireq->pktopts = skb;
	}
	/* An unbound listener learns a link-local peer's interface here. */
	if (!sk->sk_bound_dev_if && (ipv6_addr_type(&ipv6_hdr(skb)->saddr) & IPV6_ADDR_LINKLOCAL))
		ireq->ir_iif = tcp_v6_iif(skb);

	memset(&fl6, 0, sizeof(fl6));
	fl6.flowi6_proto = IPPROTO_TCP;
	memcpy(fl6.daddr, req->__req_common.skc_v6_daddr, 16);
	{
		rcu_read_lock();
		const struct in6_addr *final_p = fl6_update_dst(&fl6, rcu_dereference(np->opt), &final);
		rcu_read_unlock();
		memcpy(fl6.saddr, req->__req_common.skc_v6_rcv_saddr, 16);
		fl6.flowi6_oif = ireq->ir_iif;
		fl6.flowi6_mark = ireq->ir_mark;
		fl6.fl6_dport = ireq->ir_rmt_port;
		fl6.fl6_sport = inet_sk(sk)->inet_sport;
		fl6.flowi6_uid = sk->sk_uid;
		security_req_classify_flow(req, &fl6.__fl_common);
		dst = ip6_dst_lookup_flow(net, sk, &fl6, final_p);
	}
	if (IS_ERR(dst)) {
		reason = SKB_DROP_REASON_IP_OUTNOROUTES;
		goto out_free;
	}

	cookie_tcp_req_window(sk, req, dst, from_bpf);

	ret = tcp_get_cookie_sock(sk, skb, req, dst);
	if (!ret)
		goto out_drop;
	return ret;

out_free:
	reqsk_free(req);
out_drop:
	sk_skb_reason_drop(sk, skb, reason);
	return nullptr;
}

} // extern "C"
