/* TCP over IPv6: segments sent without a full socket, and the checksum
 * set-up of every segment a connected socket sends.
 *
 * Resets, time-wait ACKs and request ACKs are one bare header (plus the
 * time-stamp block) built here and sent from the namespace's control
 * socket, with the addresses of the segment they answer swapped. They
 * are best effort: no memory or no route, and nothing goes out.
 */
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/inet6_hashtables.h>
#include <korvu/inet_timewait_sock.h>
#include <korvu/ip6_fib.h>
#include <korvu/ip6_route.h>
#include <korvu/ipv6.h>
#include <korvu/l3mdev.h>
#include <korvu/net_namespace.h>
#include <korvu/rstreason.h>
#include <korvu/security.h>
#include <korvu/skbuff.h>
#include <korvu/snmp.h>
#include <korvu/sock.h>
#include <korvu/sockptr.h>
#include <korvu/string.h>
#include <korvu/tcp.h>
#include <korvu/timekeeping.h>
#include <uapi/korvu/in.h>
#include <uapi/korvu/in6.h>
#include <uapi/korvu/ipv6_route.h>
#include <uapi/korvu/tcp.h>

namespace {

constexpr u8 INET_ECN_MASK = 3;
constexpr u32 TCP_OPT_NOP = 1, TCP_OPT_TIMESTAMP = 8, TCP_OPT_TIMESTAMP_LEN = 10;
constexpr unsigned int TCP_CSUM_FIELD = 16; // offset of the checksum in the header

/* The socket-option record of a signature key. */
struct tcp6_md5sig {
	u8 addr[128];
	u8 flags;
	u8 prefixlen;
	u16 keylen;
	int ifindex;
	u8 key[80];
};
static_assert(sizeof(struct tcp6_md5sig) == 216);
constexpr u8 MD5SIG_FLAG_PREFIX = 1, MD5SIG_FLAG_IFINDEX = 2;
constexpr unsigned int MD5SIG_MAXKEYLEN = 80;
/* net.ipv6.flowlabel_reflect: resets without a socket echo the label. */
constexpr int FLOWLABEL_REFLECT_TCP_RESET = 2;

inline u8 ipv6_get_dsfield(const struct ipv6hdr *hdr) { return ip6_tclass(ip6_flowinfo(hdr)); }

/* The time a reply leaves: with a transmit delay configured, now plus
 * the socket's delay. */
u64 tcp_v6_reply_time(const struct sock *sk)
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

} // namespace

extern "C" {

bool tcp_v6_unicast_destination(const struct sk_buff *skb)
{
	const auto *rt = (const struct rt6_info *)skb_dst(skb);
	return rt && (rt->rt6i_flags & RTF_LOCAL);
}

void __tcp_v6_send_check(struct sk_buff *skb, const struct in6_addr *saddr, const struct in6_addr *daddr)
{
	struct tcphdr *th = tcp_hdr(skb);

	/* The pseudo header's sum, uncomplemented: whoever completes the
	 * checksum adds the segment to it and folds. */
	th->check = (u16)~csum_ipv6_magic(saddr, daddr, skb->len, IPPROTO_TCP, 0);
	skb->csum_start = (u16)(skb_transport_header(skb) - skb->head);
	skb->csum_offset = TCP_CSUM_FIELD;
}

void tcp_v6_send_check(struct sock *sk, struct sk_buff *skb)
{
	__tcp_v6_send_check(skb, (const struct in6_addr *)sk->sk_v6_rcv_saddr,
			    (const struct in6_addr *)sk->sk_v6_daddr);
}

void tcp_v6_send_response(const struct sock *sk, struct sk_buff *skb, u32 seq, u32 ack, u32 win, u32 tsval,
			  u32 tsecr, int oif, int rst, u8 tclass, __be32 label, u32 priority, u32 txhash,
			  struct tcp_key *key)
{
	const struct tcphdr *th = tcp_hdr(skb);
	const struct ipv6hdr *ip6 = ipv6_hdr(skb);
	struct net *net = sk ? sock_net(sk) : dev_net(skb_dst(skb)->dev);
	struct sock *ctl_sk = net->ipv6.tcp_sk;
	unsigned int tot_len = sizeof(struct tcphdr);
	struct flowi6 fl6;
	u32 mark = 0;

	/* Until MD5 signature keys: no key is ever passed, so no reply is
	 * signed. */
	(void)key;
	if (tsecr)
		tot_len += TCPOLEN_TSTAMP_ALIGNED;

	struct sk_buff *buff = alloc_skb(MAX_TCP_HEADER, GFP_ATOMIC);
	if (!buff)
		return;
	skb_reserve(buff, MAX_TCP_HEADER);

	auto *t1 = (struct tcphdr *)skb_push(buff, tot_len);
	skb_reset_transport_header(buff);
	memset(t1, 0, sizeof(*t1));
	t1->dest = th->source;
	t1->source = th->dest;
	t1->doff = (u16)(tot_len / 4);
	t1->seq = htonl(seq);
	t1->ack_seq = htonl(ack);
	t1->ack = !rst || !th->ack;
	t1->rst = rst ? 1 : 0;
	t1->window = htons((u16)win);

	if (tsecr) {
		auto *opt = (__be32 *)(t1 + 1);
		opt[0] = htonl((TCP_OPT_NOP << 24) | (TCP_OPT_NOP << 16) | (TCP_OPT_TIMESTAMP << 8) |
			       TCP_OPT_TIMESTAMP_LEN);
		opt[1] = htonl(tsval);
		opt[2] = htonl(tsecr);
	}

	memset(&fl6, 0, sizeof(fl6));
	memcpy(fl6.daddr, &ip6->saddr, 16);
	memcpy(fl6.saddr, &ip6->daddr, 16);
	fl6.flowlabel = label;

	buff->ip_summed = CHECKSUM_PARTIAL;
	__tcp_v6_send_check(buff, (const struct in6_addr *)fl6.saddr, (const struct in6_addr *)fl6.daddr);

	fl6.flowi6_proto = IPPROTO_TCP;
	if (rt6_need_strict((const struct in6_addr *)fl6.daddr) && !oif) {
		fl6.flowi6_oif = tcp_v6_iif(skb);
	} else {
		if (!oif && netif_index_is_l3_master(net, skb->skb_iif))
			oif = skb->skb_iif;
		fl6.flowi6_oif = oif;
	}

	if (sk) {
		if (sk->sk_state == TCP_TIME_WAIT)
			mark = inet_twsk(sk)->tw_mark;
		else
			mark = READ_ONCE(sk->sk_mark);
		const u64 departure = tcp_v6_reply_time(sk);
		if (departure) {
			buff->tstamp = departure;
			buff->tstamp_type = SKB_CLOCK_MONOTONIC;
		}
	}
	if (txhash) {
		buff->hash = txhash;
		buff->l4_hash = 1;
	}
	fl6.flowi6_mark = (READ_ONCE(net->ipv6.sysctl.fwmark_reflect) && skb->mark) ? skb->mark : mark;
	fl6.fl6_dport = t1->dest;
	fl6.fl6_sport = t1->source;
	fl6.flowi6_uid = sock_net_uid(net, sk && sk_fullsock(sk) ? sk : nullptr);
	security_skb_classify_flow(skb, &fl6.__fl_common);

	/* A full socket's own settings choose the route; anything else
	 * routes as the control socket. */
	struct dst_entry *dst = ip6_dst_lookup_flow(net, sk && sk_fullsock(sk) ? sk : ctl_sk, &fl6, nullptr);
	if (IS_ERR(dst)) {
		kfree_skb(buff);
		return;
	}
	skb_dst_set(buff, dst);
	ip6_xmit(ctl_sk, buff, &fl6, fl6.flowi6_mark, nullptr, tclass & ~INET_ECN_MASK, priority);
	TCP_INC_STATS(net, TCP_MIB_OUTSEGS);
	if (rst)
		TCP_INC_STATS(net, TCP_MIB_OUTRSTS);
}

void tcp_v6_send_reset(const struct sock *sk, struct sk_buff *skb, int reason)
{
	const struct tcphdr *th = tcp_hdr(skb);
	const struct ipv6hdr *ipv6h = ipv6_hdr(skb);
	u32 seq = 0, ack_seq = 0, txhash = 0, priority = 0;
	__be32 label = 0;
	int oif = 0;

	(void)reason;
	/* Never answer a reset, and without a socket only what was sent to
	 * this host. */
	if (th->rst)
		return;
	if (!sk && !tcp_v6_unicast_destination(skb))
		return;

	/* Until MD5 signature keys: no key exists, so no reset is signed and
	 * none is withheld for a signature that does not verify. */
	struct net *net = sk ? sock_net(sk) : dev_net(skb_dst(skb)->dev);

	if (th->ack)
		seq = ntohl(th->ack_seq);
	else
		ack_seq = ntohl(th->seq) + th->syn + th->fin + skb->len - th->doff * 4U;

	if (sk) {
		oif = sk->sk_bound_dev_if;
		if (sk_fullsock(sk)) {
			if (inet_test_bit(INET_FLAGS_REPFLOW, sk))
				label = ip6_flowlabel(ipv6h);
			priority = READ_ONCE(sk->sk_priority);
			txhash = sk->sk_txhash;
		}
		if (sk->sk_state == TCP_TIME_WAIT) {
			label = cpu_to_be32(inet_twsk(sk)->tw_flowlabel);
			priority = inet_twsk(sk)->tw_priority;
			txhash = inet_twsk(sk)->tw_txhash;
		}
	} else if (READ_ONCE(net->ipv6.sysctl.flowlabel_reflect) & FLOWLABEL_REFLECT_TCP_RESET) {
		label = ip6_flowlabel(ipv6h);
	}

	tcp_v6_send_response(sk, skb, seq, ack_seq, 0, 0, 0, oif, 1, ipv6_get_dsfield(ipv6h), label, priority,
			     txhash, nullptr);
}

void tcp_v6_reqsk_send_ack(const struct sock *sk, struct sk_buff *skb, struct request_sock *req)
{
	const struct inet_request_sock *ireq = inet_rsk(req);
	const struct tcp_request_sock *treq = tcp_rsk(req);
	/* A listener's request answers for its SYN-ACK; a fast-open child
	 * for what it has sent since. */
	const u32 seq = sk->sk_state == TCP_LISTEN ? treq->snt_isn + 1 : tcp_sk(sk)->snd_nxt;
	const u32 win = min(req->__req_common.skc_rcv_wnd, 65535U) >> ireq->rcv_wscale;
	const u32 tsval = tcp_clock_ts(treq->req_usec_ts) + treq->ts_off;

	tcp_v6_send_response(sk, skb, seq, treq->rcv_nxt, win, tsval, req->ts_recent, sk->sk_bound_dev_if, 0,
			     ipv6_get_dsfield(ipv6_hdr(skb)), 0, READ_ONCE(sk->sk_priority), treq->txhash, nullptr);
}

struct tcp_md5sig_key *tcp_v6_md5_lookup(const struct sock *sk, const struct sock *addr_sk)
{
	/* Until MD5 signature keys: no socket holds a key. */
	(void)sk;
	(void)addr_sk;
	return nullptr;
}

int tcp_v6_md5_hash_skb(char *md5_hash, const struct tcp_md5sig_key *key, const struct sock *sk,
			const struct sk_buff *skb)
{
	/* Until MD5 signature keys: there is no signature pool to hash
	 * with, which is a failure. */
	(void)key;
	(void)sk;
	(void)skb;
	memset(md5_hash, 0, 16);
	return 1;
}

int tcp_v6_parse_md5_keys(struct sock *sk, int optname, sockptr_t optval, int optlen)
{
	struct tcp6_md5sig cmd;

	if (optlen < (int)sizeof(cmd))
		return -EINVAL;
	if (copy_from_sockptr(&cmd, optval, sizeof(cmd)))
		return -EFAULT;
	const auto *sin6 = (const struct sockaddr_in6 *)cmd.addr;
	if (sin6->sin6_family != AF_INET6)
		return -EINVAL;
	const bool mapped = ipv6_addr_v4mapped(&sin6->sin6_addr);

	if (optname == TCP_MD5SIG_EXT && (cmd.flags & MD5SIG_FLAG_PREFIX)) {
		if (cmd.prefixlen > 128 || (mapped && cmd.prefixlen > 32))
			return -EINVAL;
	}
	if (optname == TCP_MD5SIG_EXT && cmd.ifindex && (cmd.flags & MD5SIG_FLAG_IFINDEX)) {
		rcu_read_lock();
		struct net_device *dev = dev_get_by_index_rcu(sock_net(sk), cmd.ifindex);
		const bool master = dev && netif_is_l3_master(dev);
		rcu_read_unlock();
		if (!master)
			return -EINVAL;
	}
	if (cmd.keylen > MD5SIG_MAXKEYLEN)
		return -EINVAL;
	/* Until MD5 signature keys: the record is valid, but there is no key
	 * table to add it to or delete it from. */
	return -ENOPROTOOPT;
}

} // extern "C"
