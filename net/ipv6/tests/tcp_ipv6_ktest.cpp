// In-kernel tests of TCP over IPv6 in a namespace of the test's own with
// loopback up: the listener scoring of the IPv6 lookups (exact address
// over the wildcard, a bound device over none, an IPv6-only listener
// hidden from IPv4), an established socket found before its listener, a
// connection over ::1 carrying data both ways and closing, the resets a
// closed port answers with, a Packet Too Big lowering the MSS, and the
// SYN cookie's MSS classes and binding to the tuple.
#include "../../ipv4/tests/lo_net.h"
#include <korvu/addrconf.h>
#include <korvu/bottom_half.h>
#include <korvu/inet6_hashtables.h>
#include <korvu/inet_common.h>
#include <korvu/inet_connection_sock.h>
#include <korvu/inet_hashtables.h>
#include <korvu/ipv6.h>
#include <korvu/ktest.h>
#include <korvu/net.h>
#include <korvu/netdevice.h>
#include <korvu/rcupdate.h>
#include <korvu/skbuff.h>
#include <korvu/snmp.h>
#include <korvu/sock.h>
#include <korvu/string.h>
#include <korvu/tcp.h>
#include <uapi/korvu/icmpv6.h>
#include <uapi/korvu/if_ether.h>
#include <uapi/korvu/in.h>
#include <uapi/korvu/in6.h>
#include <uapi/korvu/socket.h>

namespace tcp_ipv6_ktest {

namespace {

struct in6_addr addr6(u8 last, u8 first = 0)
{
	struct in6_addr a = {};
	a.s6_addr[0] = first;
	a.s6_addr[15] = last;
	return a;
}

struct sockaddr_in6 sin6_of(const struct in6_addr &a, u16 port)
{
	struct sockaddr_in6 sin = {};
	sin.sin6_family = AF_INET6;
	sin.sin6_port = htons(port);
	sin.sin6_addr = a;
	return sin;
}

struct socket *tcp6_socket(struct ktest *t, struct net *net)
{
	struct socket *sock = nullptr;
	int err = sock_create_kern(net, PF_INET6, SOCK_STREAM, IPPROTO_TCP, &sock);
	KTEST_EXPECT_EQ(t, err, 0);
	return err ? nullptr : sock;
}

// A listener put straight into the listening hash, as bind and listen
// would leave it but without their conflict checks.
struct socket *fake_listener(struct ktest *t, struct net *net, const struct in6_addr &a, u16 port, int dev,
			     bool v6only)
{
	struct socket *sock = tcp6_socket(t, net);
	if (!sock)
		return nullptr;
	struct sock *sk = sock->sk;
	memcpy(sk->sk_v6_rcv_saddr, &a, 16);
	inet_sk(sk)->inet_num = port;
	inet_sk(sk)->inet_sport = htons(port);
	sk->sk_bound_dev_if = dev;
	sk->sk_ipv6only = v6only;
	/* Never this processor's: the incoming-CPU bonus stays out of it. */
	sk->sk_incoming_cpu = -1;
	inet_sk_state_store(sk, TCP_LISTEN);
	KTEST_EXPECT_EQ(t, __inet_hash(sk, nullptr), 0);
	return sock;
}

void fake_listener_release(struct socket *sock)
{
	if (!sock)
		return;
	inet_unhash(sock->sk);
	inet_sk_state_store(sock->sk, TCP_CLOSE);
	/* It never owned a bind bucket for its port. */
	inet_sk(sock->sk)->inet_num = 0;
	sock_release(sock);
}

// Closes with a reset: nothing is left behind as an orphan for other
// tests to count.
void abort_release(struct socket *sock)
{
	if (!sock)
		return;
	sock_set_flag(sock->sk, SOCK_LINGER);
	sock->sk->sk_lingertime = 0;
	sock_release(sock);
}

struct inet_hashinfo *tcp_hinfo(struct net *net) { return net->ipv4.tcp_death_row->hashinfo; }

struct sock *listener_for(struct net *net, const struct in6_addr &daddr, u16 port, int dif)
{
	const struct in6_addr peer = addr6(9, 0x20);
	rcu_read_lock();
	struct sock *sk = inet6_lookup_listener(net, tcp_hinfo(net), nullptr, 0, &peer, htons(40000), &daddr, port,
						dif, 0);
	rcu_read_unlock();
	return sk;
}

// A connection over ::1: the listener, the connecting end and the
// accepted end.
struct conn {
	struct socket *ls = nullptr, *cs = nullptr, *as = nullptr;
	u16 port = 0;

	conn(struct ktest *t, struct net *net)
	{
		const struct in6_addr lo6 = addr6(1);
		ls = tcp6_socket(t, net);
		cs = tcp6_socket(t, net);
		if (!ls || !cs)
			return;
		struct sockaddr_in6 sin = sin6_of(lo6, 0);
		KTEST_EXPECT_EQ(t, kernel_bind(ls, (struct sockaddr *)&sin, sizeof(sin)), 0);
		KTEST_EXPECT_EQ(t, kernel_listen(ls, 4), 0);
		KTEST_EXPECT_EQ(t, kernel_getsockname(ls, (struct sockaddr *)&sin), (int)sizeof(sin));
		port = ntohs(sin.sin6_port);
		KTEST_EXPECT_EQ(t, kernel_connect(cs, (struct sockaddr *)&sin, sizeof(sin), 0), 0);
		KTEST_EXPECT_EQ(t, kernel_accept(ls, &as, 0), 0);
	}
	~conn()
	{
		abort_release(as);
		abort_release(cs);
		if (ls)
			sock_release(ls);
	}
	bool ok() const { return ls && cs && as; }
};

int send_text(struct socket *sock, const char *text)
{
	struct kvec iov = {(void *)text, strlen(text)};
	struct msghdr msg = {};
	return kernel_sendmsg(sock, &msg, &iov, 1, iov.iov_len);
}

int recv_text(struct socket *sock, char *buf, size_t len)
{
	struct kvec iov = {buf, len};
	struct msghdr msg = {};
	return kernel_recvmsg(sock, &msg, &iov, 1, len, 0);
}

// Every TCP segment loopback sends, as it leaves.
struct tcp_tap {
	struct seg {
		u32 seq, ack;
		u8 flags;
		u16 sport, dport;
	} segs[16];
	int n = 0;
	struct packet_type pt = {};

	static int rcv(struct sk_buff *skb, struct net_device *, struct packet_type *pt, struct net_device *);

	explicit tcp_tap(struct net_device *dev)
	{
		pt.type = htons(ETH_P_ALL);
		pt.dev = dev;
		pt.func = rcv;
		pt.af_packet_priv = this;
		dev_add_pack(&pt);
	}
	~tcp_tap() { dev_remove_pack(&pt); }
	const seg *find(u8 flags) const
	{
		for (int i = 0; i < n; i++)
			if ((segs[i].flags & flags) == flags)
				return &segs[i];
		return nullptr;
	}
};

int tcp_tap::rcv(struct sk_buff *skb, struct net_device *, struct packet_type *pt, struct net_device *)
{
	auto *tap = (tcp_tap *)pt->af_packet_priv;
	const unsigned int hdr = skb_network_offset(skb) + sizeof(struct ipv6hdr);

	if (skb->pkt_type == PACKET_OUTGOING && skb->protocol == htons(ETH_P_IPV6) && tap->n < 16 &&
	    pskb_may_pull(skb, hdr + sizeof(struct tcphdr)) && ipv6_hdr(skb)->nexthdr == IPPROTO_TCP) {
		const auto *th = (const struct tcphdr *)(skb_network_header(skb) + sizeof(struct ipv6hdr));
		tap->segs[tap->n++] = {ntohl(th->seq), ntohl(th->ack_seq), tcp_flag_byte(th), ntohs(th->source),
				       ntohs(th->dest)};
	}
	kfree_skb(skb);
	return 0;
}

// A segment from ::1 to ::1 into IPv6's receive, as loopback hands it on.
void inject(struct net *net, u16 sport, u16 dport, u32 seq, u32 ack, u8 flags, unsigned int doff)
{
	struct sk_buff *skb = alloc_skb(MAX_TCP_HEADER + 64, GFP_KERNEL);
	if (!skb)
		return;
	skb_reserve(skb, MAX_TCP_HEADER);
	skb_reset_network_header(skb);
	auto *ip6 = (struct ipv6hdr *)skb_put(skb, sizeof(struct ipv6hdr));
	memset(ip6, 0, sizeof(*ip6));
	ip6_flow_hdr(ip6, 0, 0);
	ip6->payload_len = htons(sizeof(struct tcphdr));
	ip6->nexthdr = IPPROTO_TCP;
	ip6->hop_limit = 64;
	ip6->saddr = addr6(1);
	ip6->daddr = addr6(1);
	auto *th = (struct tcphdr *)skb_put(skb, sizeof(struct tcphdr));
	memset(th, 0, sizeof(*th));
	th->source = htons(sport);
	th->dest = htons(dport);
	th->seq = htonl(seq);
	th->ack_seq = htonl(ack);
	((u8 *)th)[13] = flags;
	th->doff = (u16)doff;
	th->window = htons(1024);
	th->check = csum_ipv6_magic(&ip6->saddr, &ip6->daddr, sizeof(*th), IPPROTO_TCP,
				    csum_partial(th, sizeof(*th), 0));
	skb->dev = net->loopback_dev;
	skb->skb_iif = net->loopback_dev->ifindex;
	skb->protocol = htons(ETH_P_IPV6);
	skb->pkt_type = PACKET_HOST;
	rcu_read_lock();
	local_bh_disable();
	ipv6_rcv(skb, net->loopback_dev, nullptr, net->loopback_dev);
	local_bh_enable();
	rcu_read_unlock();
}

unsigned long tcp_mib(struct net *net, int field) { return snmp_fold_field(net->mib.tcp_statistics, field); }

} // namespace

KTEST(tcp_ipv6, listener_scoring)
{
	ktest_lo_net ln(t);
	KTEST_ASSERT(t, ln.ok);
	const int lo = ln.lo->ifindex;
	const struct in6_addr any = {}, lo6 = addr6(1), other = addr6(2, 0x20);
	constexpr u16 P = 5001, Q = 5002;

	// Port P: the wildcard and ::1. Port Q: the wildcard unbound and
	// bound to loopback.
	struct socket *wild = fake_listener(t, ln.net, any, P, 0, false);
	struct socket *exact = fake_listener(t, ln.net, lo6, P, 0, true);
	struct socket *q_any = fake_listener(t, ln.net, any, Q, 0, false);
	struct socket *q_dev = fake_listener(t, ln.net, any, Q, lo, false);
	KTEST_ASSERT(t, wild && exact && q_any && q_dev);

	static const struct {
		int daddr; // 0 ::1, 1 another address
		u16 port;
		int dif; // 0 loopback, 1 an interface nothing is bound to
		int want; // 0 wild, 1 exact, 2 q_any, 3 q_dev, -1 none
	} rows[] = {
		{0, P, 0, 1}, // the exact address beats the wildcard
		{1, P, 0, 0}, // no specific listener: the wildcard
		{0, Q, 0, 3}, // bound to the arriving device: 2 beats 1
		{0, Q, 1, 2}, // another device: the bound one does not fit
		{0, 5003, 0, -1},
	};
	struct socket *socks[] = {wild, exact, q_any, q_dev};
	for (const auto &r : rows) {
		struct sock *sk = listener_for(ln.net, r.daddr ? other : lo6, r.port, r.dif ? 77 : lo);
		KTEST_EXPECT(t, sk == (r.want < 0 ? nullptr : socks[r.want]->sk));
	}

	// IPv4 finds the dual-stack wildcard but never the IPv6-only one.
	rcu_read_lock();
	struct sock *v4 = __inet_lookup_listener(ln.net, tcp_hinfo(ln.net), nullptr, 0, htonl(0x7f000002), htons(1),
						 htonl(0x7f000001), P, lo, 0);
	rcu_read_unlock();
	KTEST_EXPECT(t, v4 == wild->sk);
	wild->sk->sk_ipv6only = 1;
	rcu_read_lock();
	v4 = __inet_lookup_listener(ln.net, tcp_hinfo(ln.net), nullptr, 0, htonl(0x7f000002), htons(1),
				    htonl(0x7f000001), P, lo, 0);
	rcu_read_unlock();
	KTEST_EXPECT(t, v4 == nullptr);

	for (struct socket *s : socks)
		fake_listener_release(s);
}

KTEST(tcp_ipv6, loopback_round_trip)
{
	ktest_lo_net ln(t);
	KTEST_ASSERT(t, ln.ok);
	const int inuse = sock_prot_inuse_get(ln.net, &tcpv6_prot);
	conn c(t, ln.net);
	KTEST_ASSERT(t, c.ok());

	// The listener and both ends are IPv6 sockets in use.
	KTEST_EXPECT_EQ(t, sock_prot_inuse_get(ln.net, &tcpv6_prot), inuse + 3);
	KTEST_EXPECT_EQ(t, c.as->sk->sk_family, AF_INET6);
	KTEST_EXPECT(t, inet_csk(c.as->sk)->icsk_af_ops == &ipv6_specific);
	KTEST_EXPECT(t, !memcmp(c.as->sk->sk_v6_daddr, &in6addr_loopback, 16));
	KTEST_EXPECT_EQ(t, c.as->sk->sk_state, TCP_ESTABLISHED);

	char buf[32] = {};
	KTEST_EXPECT_EQ(t, send_text(c.cs, "over six"), 8);
	KTEST_EXPECT_EQ(t, recv_text(c.as, buf, sizeof(buf)), 8);
	KTEST_EXPECT(t, !memcmp(buf, "over six", 8));
	KTEST_EXPECT_EQ(t, send_text(c.as, "and back"), 8);
	KTEST_EXPECT_EQ(t, recv_text(c.cs, buf, sizeof(buf)), 8);
	KTEST_EXPECT(t, !memcmp(buf, "and back", 8));

	// The established child is found before its listener; another peer
	// port finds the listener.
	const u16 cport = ntohs(inet_sk(c.cs->sk)->inet_sport);
	rcu_read_lock();
	struct sock *e = inet6_lookup(ln.net, tcp_hinfo(ln.net), nullptr, 0, &in6addr_loopback, htons(cport),
				      &in6addr_loopback, htons(c.port), ln.lo->ifindex);
	struct sock *l = inet6_lookup(ln.net, tcp_hinfo(ln.net), nullptr, 0, &in6addr_loopback, htons(cport + 1),
				      &in6addr_loopback, htons(c.port), ln.lo->ifindex);
	rcu_read_unlock();
	KTEST_EXPECT(t, e == c.as->sk);
	KTEST_EXPECT(t, l == c.ls->sk);
	if (e)
		sock_gen_put(e);
	if (l)
		sock_put(l);

	// An orderly close: the peer reads the end of the stream.
	kernel_sock_shutdown(c.cs, SHUT_WR);
	KTEST_EXPECT_EQ(t, recv_text(c.as, buf, sizeof(buf)), 0);
}

KTEST(tcp_ipv6, dual_stack_ipv4_client)
{
	ktest_lo_net ln(t);
	KTEST_ASSERT(t, ln.ok);
	struct socket *ls = tcp6_socket(t, ln.net), *cs = nullptr, *as = nullptr;
	KTEST_ASSERT(t, ls);
	KTEST_EXPECT_EQ(t, sock_create_kern(ln.net, PF_INET, SOCK_STREAM, IPPROTO_TCP, &cs), 0);
	struct sockaddr_in6 sin6 = sin6_of(in6addr_any, 0);
	KTEST_EXPECT_EQ(t, kernel_bind(ls, (struct sockaddr *)&sin6, sizeof(sin6)), 0);
	KTEST_EXPECT_EQ(t, kernel_listen(ls, 4), 0);
	KTEST_EXPECT_EQ(t, kernel_getsockname(ls, (struct sockaddr *)&sin6), (int)sizeof(sin6));
	struct sockaddr_in sin = {};
	sin.sin_family = AF_INET;
	sin.sin_port = sin6.sin6_port;
	sin.sin_addr.s_addr = htonl(0x7f000001);
	if (cs) {
		KTEST_EXPECT_EQ(t, kernel_connect(cs, (struct sockaddr *)&sin, sizeof(sin), 0), 0);
		KTEST_EXPECT_EQ(t, kernel_accept(ls, &as, 0), 0);
	}
	if (as) {
		// The child is IPv6 with the IPv4 peer as a mapped address,
		// and runs the IPv4 operations.
		struct in6_addr mapped;
		ipv6_addr_set_v4mapped(htonl(0x7f000001), &mapped);
		KTEST_EXPECT_EQ(t, as->sk->sk_family, AF_INET6);
		KTEST_EXPECT(t, !memcmp(as->sk->sk_v6_daddr, &mapped, 16));
		KTEST_EXPECT(t, inet_csk(as->sk)->icsk_af_ops == &ipv6_mapped);
		KTEST_EXPECT(t, inet6_sk(as->sk) == &((struct tcp6_sock *)as->sk)->inet6);
		char buf[8] = {};
		KTEST_EXPECT_EQ(t, send_text(cs, "four"), 4);
		KTEST_EXPECT_EQ(t, recv_text(as, buf, sizeof(buf)), 4);
		KTEST_EXPECT_EQ(t, send_text(as, "back"), 4);
		KTEST_EXPECT_EQ(t, recv_text(cs, buf, sizeof(buf)), 4);
		KTEST_EXPECT(t, !memcmp(buf, "back", 4));
		abort_release(as);
	}
	abort_release(cs);
	sock_release(ls);
}

KTEST(tcp_ipv6, closed_port_resets)
{
	ktest_lo_net ln(t);
	KTEST_ASSERT(t, ln.ok);
	if (!ln.net->ipv6.tcp_sk)
		KTEST_SKIP(t, "no control socket");
	constexpr u16 CLOSED = 5999, PEER = 40001;

	static const struct {
		u8 flags;
		u32 seq, ack;
		unsigned int doff;
		bool reset;
		u32 want_seq, want_ack;
		u8 want_flags;
	} rows[] = {
		// A SYN: sequence 0, acknowledging the SYN.
		{TCPHDR_SYN, 1000, 0, 5, true, 0, 1001, TCPHDR_RST | TCPHDR_ACK},
		// An ACK: its acknowledgement becomes the sequence, no ACK.
		{TCPHDR_ACK, 1000, 5000, 5, true, 5000, 0, TCPHDR_RST},
		// A reset is never answered.
		{TCPHDR_RST, 1000, 0, 5, false, 0, 0, 0},
		// A data offset below 5 is a bad header, dropped unanswered.
		{TCPHDR_SYN, 1000, 0, 4, false, 0, 0, 0},
	};
	for (const auto &r : rows) {
		tcp_tap tap(ln.lo);
		const unsigned long inerrs = tcp_mib(ln.net, TCP_MIB_INERRS), insegs = tcp_mib(ln.net, TCP_MIB_INSEGS);
		inject(ln.net, PEER, CLOSED, r.seq, r.ack, r.flags, r.doff);
		const tcp_tap::seg *rst = tap.find(TCPHDR_RST);
		KTEST_EXPECT_EQ(t, rst != nullptr, r.reset);
		KTEST_EXPECT(t, tcp_mib(ln.net, TCP_MIB_INSEGS) >= insegs + 1);
		KTEST_EXPECT_EQ(t, tcp_mib(ln.net, TCP_MIB_INERRS), inerrs + (r.doff < 5 ? 1 : 0));
		if (!rst || !r.reset)
			continue;
		KTEST_EXPECT_EQ(t, rst->seq, r.want_seq);
		KTEST_EXPECT_EQ(t, rst->ack, r.want_ack);
		KTEST_EXPECT_EQ(t, rst->flags, r.want_flags);
		KTEST_EXPECT_EQ(t, rst->sport, CLOSED);
		KTEST_EXPECT_EQ(t, rst->dport, PEER);
	}
}

KTEST(tcp_ipv6, packet_too_big_lowers_mss)
{
	ktest_lo_net ln(t);
	KTEST_ASSERT(t, ln.ok);

	static const struct {
		u32 mtu;
		bool lowered;
	} rows[] = {
		{1279, false}, // below the IPv6 minimum: ignored
		{1280, true},
	};
	for (const auto &r : rows) {
		conn c(t, ln.net);
		KTEST_ASSERT(t, c.ok());
		struct sock *sk = c.cs->sk;
		const u32 before = tcp_sk(sk)->mss_cache;
		KTEST_EXPECT(t, before > 1280);

		// The error quotes the connection's own segment at snd_una.
		struct sk_buff *skb = alloc_skb(128, GFP_KERNEL);
		KTEST_ASSERT(t, skb);
		auto *ip6 = (struct ipv6hdr *)skb_put(skb, sizeof(struct ipv6hdr));
		memset(ip6, 0, sizeof(*ip6));
		ip6_flow_hdr(ip6, 0, 0);
		ip6->nexthdr = IPPROTO_TCP;
		ip6->hop_limit = 64;
		memcpy(&ip6->saddr, sk->sk_v6_rcv_saddr, 16);
		memcpy(&ip6->daddr, sk->sk_v6_daddr, 16);
		auto *th = (struct tcphdr *)skb_put(skb, sizeof(struct tcphdr));
		memset(th, 0, sizeof(*th));
		th->source = inet_sk(sk)->inet_sport;
		th->dest = inet_sk(sk)->inet_dport;
		th->seq = htonl(tcp_sk(sk)->snd_una);
		skb->dev = ln.lo;
		rcu_read_lock();
		local_bh_disable();
		KTEST_EXPECT_EQ(t, tcp_v6_err(skb, IP6CB(skb), ICMPV6_PKT_TOOBIG, 0, sizeof(struct ipv6hdr), htonl(r.mtu)),
				0);
		local_bh_enable();
		rcu_read_unlock();
		kfree_skb(skb);

		const u32 after = tcp_sk(sk)->mss_cache;
		if (r.lowered)
			KTEST_EXPECT(t, after <= r.mtu - sizeof(struct ipv6hdr) - sizeof(struct tcphdr));
		else
			KTEST_EXPECT_EQ(t, after, before);
	}
}

KTEST(tcp_ipv6, syncookie_mss_and_tuple)
{
	struct ipv6hdr ip6 = {};
	struct tcphdr th = {};
	ip6.saddr = addr6(7, 0x20);
	ip6.daddr = addr6(8, 0x20);
	th.source = htons(40000);
	th.dest = htons(80);
	th.seq = htonl(0x12345678);

	static const struct {
		u16 peer_mss, encoded;
	} rows[] = {
		{536, 1220}, {1219, 1220}, {1419, 1220}, {1420, 1420}, {1439, 1420},
		{1440, 1440}, {8939, 1440}, {8940, 8940}, {9000, 8940}, {65535, 8940},
	};
	for (const auto &r : rows) {
		u16 mss = r.peer_mss;
		const u32 cookie = __cookie_v6_init_sequence(&ip6, &th, &mss);
		KTEST_EXPECT_EQ(t, mss, r.encoded);

		// The ACK that returns it: the cookie plus one, the peer's
		// sequence past its SYN.
		struct tcphdr ack = th;
		ack.seq = htonl(ntohl(th.seq) + 1);
		ack.ack_seq = htonl(cookie + 1);
		KTEST_EXPECT_EQ(t, __cookie_v6_check(&ip6, &ack), (int)r.encoded);

		// Another port or another address: no MSS.
		struct tcphdr other = ack;
		other.source = htons(40001);
		KTEST_EXPECT_EQ(t, __cookie_v6_check(&ip6, &other), 0);
		struct ipv6hdr moved = ip6;
		moved.saddr.s6_addr[15] ^= 1;
		KTEST_EXPECT_EQ(t, __cookie_v6_check(&moved, &ack), 0);
	}
}

} // namespace tcp_ipv6_ktest
