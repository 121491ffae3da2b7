/* TCP over IPv4: ICMP errors about segments this host sent.
 *
 * The ICMP receive path hands over the quoted IP and TCP headers at the
 * packet's data pointer. Forged or stale errors are filtered by the
 * quoted sequence number; fragmentation-needed lowers the path MTU (now,
 * or from the owner's release when a task holds the socket); host and
 * network unreachables undo one step of RTO back-off; the
 * rest become socket errors.
 */
#include <korvu/errno.h>
#include <korvu/icmp.h>
#include <korvu/inet_connection_sock.h>
#include <korvu/inet_hashtables.h>
#include <korvu/inet_timewait_sock.h>
#include <korvu/ip.h>
#include <korvu/jump_label.h>
#include <korvu/net_namespace.h>
#include <korvu/route.h>
#include <korvu/skbuff.h>
#include <korvu/snmp.h>
#include <korvu/sock.h>
#include <korvu/tcp.h>
#include <uapi/korvu/icmp.h>
#include <uapi/korvu/in.h>

namespace {

inline const struct icmphdr *icmp_hdr(const struct sk_buff *skb)
{
	return (const struct icmphdr *)skb_transport_header(skb);
}

/* Whether the socket may not send anything larger than the path allows. */
bool tcp_v4_no_frag(const struct sock *sk, const struct dst_entry *dst)
{
	u8 pmtudisc = READ_ONCE(inet_sk(sk)->pmtudisc);

	return pmtudisc == IP_PMTUDISC_DO || pmtudisc == IP_PMTUDISC_PROBE ||
	       (pmtudisc == IP_PMTUDISC_WANT && !(dst_metric(dst, RTAX_LOCK) & (1U << RTAX_MTU)));
}

} // namespace

extern "C" {

void tcp_v4_mtu_reduced(struct sock *sk)
{
	struct inet_sock *inet = inet_sk(sk);
	struct dst_entry *dst;
	u32 mtu;

	if ((1 << sk->sk_state) & (TCPF_STATE(TCP_LISTEN) | TCPF_STATE(TCP_CLOSE)))
		return;
	mtu = READ_ONCE(tcp_sk(sk)->mtu_info);
	dst = inet_csk_update_pmtu(sk, mtu);
	if (!dst)
		return;

	/* Something bigger than the path went out and may not be split on
	 * the way: the socket hears of it. */
	if (mtu < dst_mtu(dst) && tcp_v4_no_frag(sk, dst))
		WRITE_ONCE(sk->sk_err_soft, EMSGSIZE);

	mtu = dst_mtu(dst);
	if (inet->pmtudisc != IP_PMTUDISC_DONT && inet->pmtudisc != IP_PMTUDISC_INTERFACE &&
	    inet->pmtudisc != IP_PMTUDISC_OMIT && inet_csk(sk)->icsk_pmtu_cookie > mtu) {
		tcp_sync_mss(sk, mtu);
		/* What is in flight was too big for the path: send it again
		 * now in segments that fit, without counting a loss. */
		tcp_simple_retransmit(sk);
	}
}

void tcp_ld_RTO_revert(struct sock *sk, u32 seq)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	struct tcp_sock *tp = tcp_sk(sk);
	struct sk_buff *skb;
	s32 remaining;
	u32 delta_us;

	if (sock_owned_by_user(sk))
		return;
	if (seq != tp->snd_una || !icsk->icsk_retransmits || !icsk->icsk_backoff)
		return;
	skb = tcp_rtx_queue_head(sk);
	if (WARN_ON_ONCE(!skb))
		return;

	icsk->icsk_backoff--;
	u64 rto = tp->srtt_us ? usecs_to_jiffies((tp->srtt_us >> 3) + tp->rttvar_us) : TCP_TIMEOUT_INIT;
	rto <<= icsk->icsk_backoff;
	icsk->icsk_rto = (u32)min(rto, (u64)TCP_RTO_MAX);

	tcp_mstamp_refresh(tp);
	delta_us = (u32)(tp->tcp_mstamp - skb->skb_mstamp_ns / NSEC_PER_USEC);
	remaining = (s32)(icsk->icsk_rto - usecs_to_jiffies(delta_us));
	if (remaining > 0)
		inet_csk_reset_xmit_timer(sk, ICSK_TIME_RETRANS, (unsigned long)remaining, TCP_RTO_MAX);
	else
		tcp_retransmit_timer(sk);
}

void tcp_req_err(struct sock *sk, u32 seq, bool abort)
{
	struct request_sock *req = inet_reqsk(sk);
	struct net *net = sock_net(sk);

	if (seq != tcp_rsk(req)->snt_isn) {
		__NET_INC_STATS(net, KORVU_MIB_OUTOFWINDOWICMPS);
	} else if (abort) {
		/* The handshake cannot finish; the child that would have come
		 * of it never hears of the error. */
		inet_csk_reqsk_queue_drop(req->rsk_listener, req);
		tcp_listendrop(req->rsk_listener);
	}
	reqsk_put(req);
}

int tcp_v4_err(struct sk_buff *skb, u32 info)
{
	const struct iphdr *iph = (const struct iphdr *)skb->data;
	auto *th = (struct tcphdr *)(skb->data + (iph->ihl << 2));
	const struct icmphdr *icmph = icmp_hdr(skb);
	const int type = icmph->type, code = icmph->code;
	struct net *net = dev_net(skb->dev);
	struct request_sock *fastopen;
	struct tcp_sock *tp;
	struct sock *sk;
	u32 seq, snd_una;
	int err;

	sk = __inet_lookup_established(net, net->ipv4.tcp_death_row->hashinfo, iph->daddr, th->dest, iph->saddr,
				       ntohs(th->source), inet_iif(skb), 0);
	if (!sk) {
		__SNMP_INC_STATS(net->mib.icmp_statistics, ICMP_MIB_INERRORS);
		return -ENOENT;
	}
	if (sk->sk_state == TCP_TIME_WAIT) {
		inet_twsk_put(inet_twsk(sk));
		return 0;
	}
	seq = ntohl(th->seq);
	if (sk->sk_state == TCP_NEW_SYN_RECV) {
		tcp_req_err(sk, seq,
			    type == ICMP_PARAMETERPROB || type == ICMP_TIME_EXCEEDED ||
				    (type == ICMP_DEST_UNREACH && (code == ICMP_NET_UNREACH || code == ICMP_HOST_UNREACH)));
		return 0;
	}

	bh_lock_sock(sk);
	/* An owned socket cannot take most errors now; they are still
	 * looked at, and recorded as soft errors below. */
	if (sock_owned_by_user(sk) && !(type == ICMP_DEST_UNREACH && code == ICMP_FRAG_NEEDED))
		__NET_INC_STATS(net, KORVU_MIB_LOCKDROPPEDICMPS);
	if (sk->sk_state == TCP_CLOSE)
		goto out;

	if (static_branch_unlikely(&ip4_min_ttl)) {
		if (unlikely(iph->ttl < READ_ONCE(inet_sk(sk)->min_ttl))) {
			__NET_INC_STATS(net, KORVU_MIB_TCPMINTTLDROP);
			goto out;
		}
	}

	tp = tcp_sk(sk);
	fastopen = rcu_dereference(tp->fastopen_rsk);
	snd_una = fastopen ? tcp_rsk(fastopen)->snt_isn : tp->snd_una;
	if (sk->sk_state != TCP_LISTEN && !between(seq, snd_una, tp->snd_nxt)) {
		__NET_INC_STATS(net, KORVU_MIB_OUTOFWINDOWICMPS);
		goto out;
	}

	switch (type) {
	case ICMP_REDIRECT:
		if (!sock_owned_by_user(sk)) {
			struct dst_entry *dst = __sk_dst_check(sk, 0);

			if (dst)
				dst->ops->redirect(dst, sk, skb);
		}
		goto out;
	case ICMP_SOURCE_QUENCH:
		goto out;
	case ICMP_PARAMETERPROB:
		err = EPROTO;
		break;
	case ICMP_DEST_UNREACH:
		if (code > NR_ICMP_UNREACH)
			goto out;
		if (code == ICMP_FRAG_NEEDED) {
			if (sk->sk_state == TCP_LISTEN)
				goto out;
			WRITE_ONCE(tp->mtu_info, info);
			if (!sock_owned_by_user(sk))
				tcp_v4_mtu_reduced(sk);
			else if (!test_and_set_bit(TCP_MTU_REDUCED_DEFERRED, &sk->sk_tsq_flags))
				sock_hold(sk);
			goto out;
		}
		err = icmp_err_convert[code].errno;
		if (!fastopen && (code == ICMP_NET_UNREACH || code == ICMP_HOST_UNREACH))
			tcp_ld_RTO_revert(sk, seq);
		break;
	case ICMP_TIME_EXCEEDED:
		err = EHOSTUNREACH;
		break;
	default:
		goto out;
	}

	switch (sk->sk_state) {
	case TCP_SYN_SENT:
	case TCP_SYN_RECV:
		/* A passive fast-open child not yet accepted is treated as a
		 * connection: its listener owns the error. */
		if (fastopen && !fastopen->sk)
			break;
		if (inet_test_bit(INET_FLAGS_RECVERR, sk))
			ip_icmp_error(sk, skb, err, th->dest, info, (u8 *)th);
		if (!sock_owned_by_user(sk))
			tcp_done_with_error(sk, err);
		else
			WRITE_ONCE(sk->sk_err_soft, err);
		goto out;
	}

	if (!sock_owned_by_user(sk) && inet_test_bit(INET_FLAGS_RECVERR, sk)) {
		WRITE_ONCE(sk->sk_err, err);
		sk_error_report(sk);
	} else {
		WRITE_ONCE(sk->sk_err_soft, err);
	}

out:
	bh_unlock_sock(sk);
	sock_put(sk);
	return 0;
}

} // extern "C"
