/* TCP over IPv4: replies without a full socket.
 *
 * Resets to segments nobody wants, and ACKs from time-wait and request
 * sockets, are a bare header with a few options sent through the IPv4
 * reply primitive on this processor's control socket. Soft interrupts
 * are off and the socket's spin lock is held while its namespace, mark
 * and priority are lent to the reply.
 */
#include <korvu/bottom_half.h>
#include <korvu/inet_timewait_sock.h>
#include <korvu/ip.h>
#include <korvu/net_namespace.h>
#include <korvu/percpu.h>
#include <korvu/route.h>
#include <korvu/rstreason.h>
#include <korvu/skbuff.h>
#include <korvu/snmp.h>
#include <korvu/sock.h>
#include <korvu/string.h>
#include <korvu/tcp.h>
#include <uapi/korvu/in.h>
#include <uapi/korvu/rtnetlink.h>

DEFINE_PER_CPU(struct sock *, ipv4_tcp_sk);

namespace {

constexpr unsigned int TCP_TS_BLOCK_WORDS = 3;
constexpr u32 TCP_OPT_NOP = 1, TCP_OPT_TIMESTAMP = 8, TCP_OPT_TIMESTAMP_LEN = 10;

/* The received segment's IP options, which a reply echoes. */
const struct ip_options *tcp_v4_cb_opt(const struct sk_buff *skb)
{
	static_assert(sizeof(struct inet_skb_parm) <= sizeof(TCP_SKB_CB(skb)->header));
	return &((const struct inet_skb_parm *)TCP_SKB_CB(skb)->header)->opt;
}

bool tcp_v4_transparent(const struct sock *sk)
{
	if (sk->sk_state == TCP_TIME_WAIT)
		return inet_twsk(sk)->tw_transparent;
	return sk_fullsock(sk) && inet_test_bit(INET_FLAGS_TRANSPARENT, sk);
}

/* The header and the time-stamp block, all a reply here carries. */
struct tcp_v4_reply {
	struct tcphdr th;
	__be32 opt[TCP_TS_BLOCK_WORDS];
};
static_assert(sizeof(struct tcp_v4_reply) == 32);

/* The time a reply leaves: with a transmit delay configured, now plus
 * the socket's delay. */
u64 tcp_v4_reply_time(const struct sock *sk)
{
	u32 delay;

	if (!sk)
		return 0;
	if (sk->sk_state == TCP_TIME_WAIT)
		delay = tcp_twsk(sk)->tw_tx_delay;
	else if (sk_fullsock(sk))
		delay = tcp_sk(sk)->tcp_tx_delay;
	else
		return 0;
	return delay ? ktime_get_ns() + (u64)delay * NSEC_PER_USEC : 0;
}

/* Sends one reply from this processor's control socket, lent to the
 * namespace and the socket's mark and priority. */
void tcp_v4_reply_send(struct net *net, const struct sock *sk, struct sk_buff *skb, struct ip_reply_arg *arg,
		       unsigned int len, u32 txhash)
{
	local_bh_disable();
	struct sock *ctl_sk = this_cpu_read(ipv4_tcp_sk);
	spin_lock(&ctl_sk->sk_lock.slock);
	sock_net_set(ctl_sk, net);
	u64 transmit_time = 0;
	if (sk) {
		if (sk->sk_state == TCP_TIME_WAIT) {
			ctl_sk->sk_mark = inet_twsk(sk)->tw_mark;
			ctl_sk->sk_priority = inet_twsk(sk)->tw_priority;
		} else {
			ctl_sk->sk_mark = READ_ONCE(sk->sk_mark);
			ctl_sk->sk_priority = READ_ONCE(sk->sk_priority);
		}
		transmit_time = tcp_v4_reply_time(sk);
		/* Until IPsec: no socket policy to clone onto the reply. */
	} else {
		ctl_sk->sk_mark = 0;
		ctl_sk->sk_priority = 0;
	}
	ip_send_unicast_reply(ctl_sk, sk, skb, tcp_v4_cb_opt(skb),
			      ip_hdr(skb)->saddr, ip_hdr(skb)->daddr, arg, len, transmit_time, txhash);
	ctl_sk->sk_mark = 0;
	sock_net_set(ctl_sk, &init_net);
	spin_unlock(&ctl_sk->sk_lock.slock);
	local_bh_enable();
}

} // namespace

extern "C" {

void tcp_v4_send_reset(const struct sock *sk, struct sk_buff *skb, int reason)
{
	const struct tcphdr *th = tcp_hdr(skb);
	struct tcp_v4_reply rep;
	struct ip_reply_arg arg;
	struct net *net;

	(void)reason;
	/* Never answer a reset, and without a socket only what was sent to
	 * this host. */
	if (th->rst)
		return;
	if (!sk && skb_rtable(skb)->rt_type != RTN_LOCAL)
		return;

	memset(&rep, 0, sizeof(rep));
	rep.th.dest = th->source;
	rep.th.source = th->dest;
	rep.th.doff = sizeof(struct tcphdr) / 4;
	rep.th.rst = 1;
	if (th->ack) {
		rep.th.seq = th->ack_seq;
	} else {
		rep.th.ack = 1;
		rep.th.ack_seq = htonl(ntohl(th->seq) + th->syn + th->fin + skb->len - th->doff * 4U);
	}

	memset(&arg, 0, sizeof(arg));
	arg.iov[0].iov_base = (unsigned char *)&rep;
	arg.iov[0].iov_len = sizeof(rep.th);
	net = sk ? sock_net(sk) : dev_net(skb_dst(skb)->dev);

	/* Until MD5 and AO signatures: no key exists, so no reset is signed
	 * and none is withheld for a bad signature. Until multipath TCP: no
	 * reset option word. */

	arg.csum = csum_tcpudp_nofold(ip_hdr(skb)->saddr, ip_hdr(skb)->daddr, arg.iov[0].iov_len, IPPROTO_TCP, 0);
	arg.csumoffset = offsetof(struct tcphdr, check) / 2;
	arg.flags = (sk && tcp_v4_transparent(sk)) ? IP_REPLY_ARG_NOSRCCHECK : 0;
	if (sk)
		arg.bound_dev_if = sk->sk_bound_dev_if;
	arg.tos = ip_hdr(skb)->tos;
	arg.uid = sock_net_uid(net, sk && sk_fullsock(sk) ? sk : nullptr);

	u32 txhash = 0;
	if (sk)
		txhash = sk->sk_state == TCP_TIME_WAIT ? inet_twsk(sk)->tw_txhash : sk->sk_txhash;
	tcp_v4_reply_send(net, sk, skb, &arg, (unsigned int)arg.iov[0].iov_len, txhash);

	__TCP_INC_STATS(net, TCP_MIB_OUTSEGS);
	__TCP_INC_STATS(net, TCP_MIB_OUTRSTS);
}

void tcp_v4_send_ack(const struct sock *sk, struct sk_buff *skb, u32 seq, u32 ack, u32 win, u32 tsval, u32 tsecr,
		     int oif, struct tcp_key *key, int reply_flags, u8 tos, u32 txhash)
{
	const struct tcphdr *th = tcp_hdr(skb);
	struct net *net = sock_net(sk);
	struct tcp_v4_reply rep;
	struct ip_reply_arg arg;

	/* Until MD5 and AO signatures: no key is ever passed. */
	(void)key;
	memset(&rep, 0, sizeof(rep));
	memset(&arg, 0, sizeof(arg));
	arg.iov[0].iov_base = (unsigned char *)&rep;
	arg.iov[0].iov_len = sizeof(rep.th);
	if (tsecr) {
		rep.opt[0] = htonl((TCP_OPT_NOP << 24) | (TCP_OPT_NOP << 16) | (TCP_OPT_TIMESTAMP << 8) |
				   TCP_OPT_TIMESTAMP_LEN);
		rep.opt[1] = htonl(tsval);
		rep.opt[2] = htonl(tsecr);
		arg.iov[0].iov_len += TCPOLEN_TSTAMP_ALIGNED;
	}

	rep.th.dest = th->source;
	rep.th.source = th->dest;
	rep.th.doff = (u16)(arg.iov[0].iov_len / 4);
	rep.th.seq = htonl(seq);
	rep.th.ack_seq = htonl(ack);
	rep.th.ack = 1;
	rep.th.window = htons((u16)win);

	arg.flags = reply_flags;
	arg.csum = csum_tcpudp_nofold(ip_hdr(skb)->saddr, ip_hdr(skb)->daddr, arg.iov[0].iov_len, IPPROTO_TCP, 0);
	arg.csumoffset = offsetof(struct tcphdr, check) / 2;
	if (oif)
		arg.bound_dev_if = oif;
	arg.tos = tos;
	arg.uid = sock_net_uid(net, sk_fullsock(sk) ? sk : nullptr);

	tcp_v4_reply_send(net, sk, skb, &arg, (unsigned int)arg.iov[0].iov_len, txhash);
	__TCP_INC_STATS(net, TCP_MIB_OUTSEGS);
}

void tcp_v4_reqsk_send_ack(const struct sock *sk, struct sk_buff *skb, struct request_sock *req)
{
	const struct inet_request_sock *ireq = inet_rsk(req);
	const struct tcp_request_sock *treq = tcp_rsk(req);
	/* A listener's request answers for its SYN-ACK; a fast-open child
	 * for what it has sent since. */
	u32 seq = sk->sk_state == TCP_LISTEN ? treq->snt_isn + 1 : tcp_sk(sk)->snd_nxt;
	u32 win = min(req->__req_common.skc_rcv_wnd, 65535U) >> ireq->rcv_wscale;
	u32 tsval = tcp_clock_ts(treq->req_usec_ts) + treq->ts_off;

	tcp_v4_send_ack(sk, skb, seq, treq->rcv_nxt, win, tsval, req->ts_recent, 0, nullptr,
			ireq->no_srccheck ? IP_REPLY_ARG_NOSRCCHECK : 0, ip_hdr(skb)->tos, treq->txhash);
}

} // extern "C"
