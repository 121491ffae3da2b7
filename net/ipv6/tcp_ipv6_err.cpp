/* TCP over IPv6: ICMPv6 errors about segments this host sent, and the
 * smaller path MTU a Packet Too Big reports.
 *
 * The ICMPv6 receive path hands over the quoted IPv6 header at the
 * packet's data pointer and the offset of the quoted TCP header. Forged
 * or stale errors are filtered by the quoted sequence number; a Packet
 * Too Big lowers the MSS now, or from the owner's release when a task
 * holds the socket.
 */
#include <korvu/addrconf.h>
#include <korvu/dst.h>
#include <korvu/errno.h>
#include <korvu/icmpv6.h>
#include <korvu/inet6_connection_sock.h>
#include <korvu/inet6_hashtables.h>
#include <korvu/inet_connection_sock.h>
#include <korvu/inet_timewait_sock.h>
#include <korvu/ipv6.h>
#include <korvu/jump_label.h>
#include <korvu/ndisc.h>
#include <korvu/net_namespace.h>
#include <korvu/skbuff.h>
#include <korvu/snmp.h>
#include <korvu/sock.h>
#include <korvu/tcp.h>
#include <uapi/korvu/icmpv6.h>
#include <uapi/korvu/in6.h>

extern "C" {

void tcp_v6_mtu_reduced(struct sock *sk)
{
	if ((1 << sk->sk_state) & (TCPF_STATE(TCP_LISTEN) | TCPF_STATE(TCP_CLOSE)))
		return;

	const u32 mtu = READ_ONCE(tcp_sk(sk)->mtu_info);
	/* Only a reduction is taken: the MSS never grows from an error. */
	if (tcp_mtu_to_mss(sk, (int)mtu) >= (int)tcp_sk(sk)->mss_cache)
		return;

	struct dst_entry *dst = inet6_csk_update_pmtu(sk, mtu);
	if (!dst)
		return;
	if (inet_csk(sk)->icsk_pmtu_cookie > dst_mtu(dst)) {
		tcp_sync_mss(sk, dst_mtu(dst));
		/* What is in flight was too big for the path: send it again
		 * in segments that fit, without counting a loss. */
		tcp_simple_retransmit(sk);
	}
}

int tcp_v6_err(struct sk_buff *skb, struct inet6_skb_parm *opt, u8 type, u8 code, int offset, __be32 info)
{
	const auto *hdr = (const struct ipv6hdr *)skb->data;
	const auto *th = (const struct tcphdr *)(skb->data + offset);
	struct net *net = dev_net(skb->dev);
	struct request_sock *fastopen;
	struct ipv6_pinfo *np;
	struct tcp_sock *tp;
	u32 seq, snd_una;
	struct sock *sk;
	bool fatal;
	int err;

	(void)opt;
	sk = __inet6_lookup_established(net, net->ipv4.tcp_death_row->hashinfo, &hdr->daddr, th->dest, &hdr->saddr,
					ntohs(th->source), skb->dev->ifindex, tcp_v6_pkt_sdif(skb));
	if (!sk) {
		__ICMP6_INC_STATS(net, __in6_dev_get(skb->dev), ICMP6_MIB_INERRORS);
		return -ENOENT;
	}
	if (sk->sk_state == TCP_TIME_WAIT) {
		inet_twsk_put(inet_twsk(sk));
		return 0;
	}
	seq = ntohl(th->seq);
	fatal = icmpv6_err_convert(type, code, &err);
	if (sk->sk_state == TCP_NEW_SYN_RECV) {
		tcp_req_err(sk, seq, fatal);
		return 0;
	}

	bh_lock_sock(sk);
	/* An owned socket cannot take most errors now; they are still
	 * looked at, and recorded as soft errors below. */
	if (sock_owned_by_user(sk) && type != ICMPV6_PKT_TOOBIG)
		__NET_INC_STATS(net, KORVU_MIB_LOCKDROPPEDICMPS);
	if (sk->sk_state == TCP_CLOSE)
		goto out;

	np = inet6_sk(sk);
	if (static_branch_unlikely(&ip6_min_hopcount)) {
		if (unlikely(hdr->hop_limit < READ_ONCE(np->min_hopcount))) {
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

	if (type == NDISC_REDIRECT) {
		if (!sock_owned_by_user(sk)) {
			struct dst_entry *dst = __sk_dst_check(sk, np->dst_cookie);

			if (dst)
				dst->ops->redirect(dst, sk, skb);
		}
		goto out;
	}

	if (type == ICMPV6_PKT_TOOBIG) {
		const u32 mtu = ntohl(info);

		/* A listener has no path; these modes ignore reports; and no
		 * IPv6 path is narrower than the minimum MTU. */
		if (sk->sk_state == TCP_LISTEN)
			goto out;
		if (np->pmtudisc == IPV6_PMTUDISC_INTERFACE || np->pmtudisc == IPV6_PMTUDISC_OMIT)
			goto out;
		if (mtu < IPV6_MIN_MTU)
			goto out;
		WRITE_ONCE(tp->mtu_info, mtu);
		if (!sock_owned_by_user(sk))
			tcp_v6_mtu_reduced(sk);
		else if (!test_and_set_bit(TCP_MTU_REDUCED_DEFERRED, &sk->sk_tsq_flags))
			sock_hold(sk);
		goto out;
	}

	switch (sk->sk_state) {
	case TCP_SYN_SENT:
	case TCP_SYN_RECV:
		/* A passive fast-open child not yet accepted is treated as a
		 * connection: its listener owns the error. */
		if (fastopen && !fastopen->sk)
			break;
		ipv6_icmp_error(sk, skb, err, th->dest, ntohl(info), (u8 *)th);
		if (!sock_owned_by_user(sk))
			tcp_done_with_error(sk, err);
		else
			WRITE_ONCE(sk->sk_err_soft, err);
		goto out;
	case TCP_LISTEN:
		break;
	default:
		/* A route that just went away undoes one back-off step. */
		if (!fastopen && type == ICMPV6_DEST_UNREACH && code == ICMPV6_NOROUTE)
			tcp_ld_RTO_revert(sk, seq);
	}

	if (!sock_owned_by_user(sk) && inet_test_bit(INET_FLAGS_RECVERR6, sk)) {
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
