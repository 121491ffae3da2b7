// In-kernel tests of UDP over IPv6 on a fresh namespace with loopback
// up: which socket a datagram's addresses and ports find (exact address,
// wildcard, connected peer, IPv4-mapped and IPv6-only sockets seen from
// both families, a bound device, a reuse group); a zero checksum is refused unless the
// socket accepts it; a multicast datagram reaches every matching socket
// once; ICMPv6 errors reach the sending socket or are counted as nobody's;
// UDP-Lite keeps a datagram whose coverage is below the socket's minimum
// out and counts it in its own set.
#include <korvu/addrconf.h>
#include <korvu/bottom_half.h>
#include <korvu/errno.h>
#include <korvu/icmpv6.h>
#include <korvu/ipv6.h>
#include <korvu/ktest.h>
#include <korvu/net.h>
#include <korvu/net_namespace.h>
#include <korvu/netdevice.h>
#include <korvu/rcupdate.h>
#include <korvu/skbuff.h>
#include <korvu/snmp.h>
#include <korvu/sock.h>
#include <korvu/socket.h>
#include <korvu/string.h>
#include <korvu/udp.h>
#include <arch/checksum.h>
#include <uapi/korvu/icmpv6.h>
#include <uapi/korvu/if_ether.h>
#include <uapi/korvu/in.h>
#include <uapi/korvu/udp.h>

#include <initializer_list>

#include "../../ipv4/tests/lo_net.h"

namespace udp6_ktest {

namespace {

constexpr struct in6_addr a6(std::initializer_list<u8> bytes)
{
	struct in6_addr a = {};
	int i = 0;
	for (u8 b : bytes)
		a.s6_addr[i++] = b;
	return a;
}

constexpr struct in6_addr LOOP = a6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
constexpr struct in6_addr ANY = {};
constexpr struct in6_addr PEER1 = a6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
constexpr struct in6_addr PEER2 = a6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2});
constexpr struct in6_addr OTHER = a6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x99});
constexpr struct in6_addr MAPPED_LOOP = a6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1});
constexpr struct in6_addr ALL_NODES = a6({0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});

struct fixture : ktest_lo_net {
	struct socket *socks[8] = {};
	int nsocks = 0;

	explicit fixture(struct ktest *t) : ktest_lo_net(t) {}
	~fixture()
	{
		for (int i = 0; i < nsocks; i++)
			sock_release(socks[i]);
	}

	// An IPv6 UDP socket bound to addr:port, with the settings a bind
	// takes in first.
	struct sock *bound(struct ktest *t, const struct in6_addr &addr, u16 port, bool reuse = false,
			   bool v6only = false, int dev = 0)
	{
		struct socket *sock = nullptr;
		int err = sock_create_kern(net, PF_INET6, SOCK_DGRAM, IPPROTO_UDP, &sock);
		KTEST_EXPECT_EQ(t, err, 0);
		if (err)
			return nullptr;
		socks[nsocks++] = sock;
		sock->sk->sk_reuse = reuse;
		sock->sk->sk_ipv6only = v6only;
		sock->sk->sk_bound_dev_if = dev;
		struct sockaddr_in6 a = {};
		a.sin6_family = AF_INET6;
		a.sin6_addr = addr;
		a.sin6_port = htons(port);
		err = kernel_bind(sock, (struct sockaddr *)&a, sizeof(a));
		KTEST_EXPECT_EQ(t, err, 0);
		return sock->sk;
	}
	unsigned long udp6stat(int field) { return snmp_fold_field(net->mib.udp_stats_in6, field); }
	unsigned long lite6stat(int field) { return snmp_fold_field(net->mib.udplite_stats_in6, field); }
};

// A connected socket keeps its address slot: only the peer is recorded.
void pretend_connected(struct sock *sk, const struct in6_addr &peer, u16 port)
{
	memcpy(sk->sk_v6_daddr, &peer, 16);
	inet_sk(sk)->inet_dport = htons(port);
	sk->sk_state = TCP_ESTABLISHED;
}

unsigned int queued(struct sock *sk)
{
	return skb_queue_len(&sk->sk_receive_queue) + skb_queue_len(&udp_sk(sk)->reader_queue);
}

struct sock *lookup6(struct fixture &f, const struct in6_addr &saddr, u16 sport, const struct in6_addr &daddr,
		     u16 dport, int dif)
{
	rcu_read_lock();
	struct sock *sk = __udp6_lib_lookup(f.net, &saddr, htons(sport), &daddr, htons(dport), dif, 0,
					    f.net->ipv4.udp_table, nullptr);
	rcu_read_unlock();
	return sk;
}

struct sock *lookup4(struct fixture &f, __be32 saddr, u16 sport, __be32 daddr, u16 dport)
{
	rcu_read_lock();
	struct sock *sk = __udp4_lib_lookup(f.net, saddr, htons(sport), daddr, htons(dport), f.lo->ifindex, 0,
					    f.net->ipv4.udp_table, nullptr);
	rcu_read_unlock();
	return sk;
}

// A datagram as IPv6's input hands it to UDP: data at the UDP header,
// the network header before it, the control block naming loopback.
struct sk_buff *datagram(struct fixture &f, const struct in6_addr &saddr, u16 sport, const struct in6_addr &daddr,
			 u16 dport, bool zero_csum = false, unsigned int payload = 16)
{
	const unsigned int ulen = sizeof(struct udphdr) + payload;
	struct sk_buff *skb = alloc_skb(64 + sizeof(struct ipv6hdr) + ulen, GFP_KERNEL);
	if (!skb)
		return nullptr;
	skb_reserve(skb, 32);
	skb_reset_network_header(skb);
	auto *ip6h = (struct ipv6hdr *)skb_put(skb, sizeof(struct ipv6hdr));
	memset(ip6h, 0, sizeof(*ip6h));
	ip6h->version = 6;
	ip6h->payload_len = htons(ulen);
	ip6h->nexthdr = IPPROTO_UDP;
	ip6h->hop_limit = 64;
	ip6h->saddr = saddr;
	ip6h->daddr = daddr;
	auto *uh = (struct udphdr *)skb_put(skb, ulen);
	uh->source = htons(sport);
	uh->dest = htons(dport);
	uh->len = htons(ulen);
	uh->check = 0;
	for (unsigned int i = 0; i < payload; i++)
		((u8 *)(uh + 1))[i] = (u8)(i * 3 + 1);
	if (!zero_csum) {
		uh->check = csum_ipv6_magic(&saddr, &daddr, ulen, IPPROTO_UDP, csum_partial(uh, ulen, 0));
		if (!uh->check)
			uh->check = CSUM_MANGLED_0;
	}
	skb_pull(skb, sizeof(struct ipv6hdr));
	skb_reset_transport_header(skb);
	skb->dev = f.lo;
	skb->skb_iif = f.lo->ifindex;
	skb->protocol = htons(ETH_P_IPV6);
	skb->pkt_type = ipv6_addr_is_multicast(&daddr) ? PACKET_MULTICAST : PACKET_HOST;
	memset(skb->cb, 0, sizeof(skb->cb));
	IP6CB(skb)->iif = f.lo->ifindex;
	return skb;
}

void receive(struct sk_buff *skb)
{
	rcu_read_lock();
	local_bh_disable();
	udpv6_rcv(skb);
	local_bh_enable();
	rcu_read_unlock();
}

} // namespace

// One table of sockets on one port, then which of them each datagram
// finds; IPv4 datagrams see the dual-stack sockets too.
KTEST(udp6, lookup_scores)
{
	fixture f(t);
	KTEST_ASSERT(t, f.ok);
	constexpr u16 P = 5000, Q = 5001, R = 5002;

	struct sock *wild = f.bound(t, ANY, P, true);
	struct sock *conn = f.bound(t, ANY, P, true);
	struct sock *exact = f.bound(t, LOOP, P, true);
	struct sock *mapped = f.bound(t, MAPPED_LOOP, P, true);
	struct sock *v6only = f.bound(t, ANY, Q, false, true);
	struct sock *on_lo = f.bound(t, ANY, R, false, false, f.lo->ifindex);
	KTEST_ASSERT(t, wild && conn && exact && mapped && v6only && on_lo);
	pretend_connected(conn, PEER1, 7);

	const int lo = f.lo->ifindex;
	static const struct {
		const struct in6_addr *saddr;
		u16 sport;
		const struct in6_addr *daddr;
		u16 dport;
		int dif;
		int want; // index into the row below, -1: none
	} cases[] = {
		{&PEER1, 7, &OTHER, P, lo, 1},	 // the connected peer wins the wildcard slot
		{&PEER1, 8, &OTHER, P, lo, 0},	 // another source port: not that peer
		{&PEER2, 7, &OTHER, P, lo, 0},	 // another source address
		{&PEER1, 7, &LOOP, P, lo, 2},	 // the exact address slot is searched first
		{&PEER1, 7, &MAPPED_LOOP, P, lo, 3}, // a mapped address is an address
		{&PEER1, 7, &LOOP, Q, lo, 4},	 // IPv6-only takes IPv6
		{&PEER1, 7, &LOOP, R, lo, 5},	 // bound to the arrival device
		{&PEER1, 7, &LOOP, R, lo + 100, -1}, // another device
		{&PEER1, 7, &LOOP, 5003, lo, -1},	 // nobody's port
	};
	struct sock *row[] = {wild, conn, exact, mapped, v6only, on_lo};
	for (const auto &c : cases) {
		struct sock *got = lookup6(f, *c.saddr, c.sport, *c.daddr, c.dport, c.dif);
		KTEST_EXPECT(t, got == (c.want < 0 ? nullptr : row[c.want]));
	}

	// IPv4 sees the mapped socket and the dual-stack wildcard one, never
	// the IPv6-only one.
	const __be32 loop4 = htonl(0x7f000001);
	KTEST_EXPECT(t, lookup4(f, loop4, 9, loop4, P) == mapped);
	KTEST_EXPECT(t, lookup4(f, loop4, 9, htonl(0x7f000002), P) == wild);
	KTEST_EXPECT(t, lookup4(f, loop4, 9, loop4, Q) == nullptr);

	// The referenced form finds the same and holds it.
	struct sock *held = udp6_lib_lookup(f.net, &PEER1, htons(7), &OTHER, htons(P), lo);
	KTEST_EXPECT(t, held == conn);
	if (held)
		sock_put(held);
}

// Four sockets of one reuse group on [::]:5500: flows from many source
// ports reach every member, and one flow always the same member.
KTEST(udp6, reuseport_group_spreads_flows)
{
	fixture f(t);
	KTEST_ASSERT(t, f.ok);
	struct sock *members[4];
	for (auto &m : members) {
		struct socket *sock = nullptr;
		KTEST_ASSERT_EQ(t, sock_create_kern(f.net, PF_INET6, SOCK_DGRAM, IPPROTO_UDP, &sock), 0);
		f.socks[f.nsocks++] = sock;
		sock->sk->sk_reuseport = 1;
		struct sockaddr_in6 a = {};
		a.sin6_family = AF_INET6;
		a.sin6_port = htons(5500);
		KTEST_ASSERT_EQ(t, kernel_bind(sock, (struct sockaddr *)&a, sizeof(a)), 0);
		m = sock->sk;
	}
	bool chosen[4] = {};
	for (u16 sport = 1; sport <= 256; sport++) {
		struct sock *got = lookup6(f, PEER1, sport, OTHER, 5500, f.lo->ifindex);
		struct sock *again = lookup6(f, PEER1, sport, OTHER, 5500, f.lo->ifindex);
		KTEST_EXPECT(t, got != nullptr && got == again);
		for (int i = 0; i < 4; i++)
			chosen[i] |= got == members[i];
	}
	for (bool c : chosen)
		KTEST_EXPECT(t, c);
}

// A zero checksum field: refused and counted unless the socket accepts
// zero checksums; with no socket at all it is a checksum error and no
// port-unreachable is sent.
KTEST(udp6, zero_checksum_refused)
{
	fixture f(t);
	KTEST_ASSERT(t, f.ok);
	struct sock *sk = f.bound(t, LOOP, 5100);
	KTEST_ASSERT(t, sk != nullptr);

	const unsigned long csum0 = f.udp6stat(UDP_MIB_CSUMERRORS), in0 = f.udp6stat(UDP_MIB_INERRORS);
	const unsigned long noports0 = f.udp6stat(UDP_MIB_NOPORTS), got0 = f.udp6stat(UDP_MIB_INDATAGRAMS);
	receive(datagram(f, LOOP, 9, LOOP, 5100, true));
	KTEST_EXPECT_EQ(t, queued(sk), 0u);
	KTEST_EXPECT_EQ(t, f.udp6stat(UDP_MIB_CSUMERRORS), csum0 + 1);
	KTEST_EXPECT_EQ(t, f.udp6stat(UDP_MIB_INERRORS), in0 + 1);

	receive(datagram(f, LOOP, 9, LOOP, 5100));
	KTEST_EXPECT_EQ(t, queued(sk), 1u);

	udp_set_bit(NO_CHECK6_RX, sk);
	receive(datagram(f, LOOP, 9, LOOP, 5100, true));
	KTEST_EXPECT_EQ(t, queued(sk), 2u);

	receive(datagram(f, LOOP, 9, LOOP, 5199, true));
	KTEST_EXPECT_EQ(t, f.udp6stat(UDP_MIB_CSUMERRORS), csum0 + 2);
	KTEST_EXPECT_EQ(t, f.udp6stat(UDP_MIB_INERRORS), in0 + 2);
	KTEST_EXPECT_EQ(t, f.udp6stat(UDP_MIB_NOPORTS), noports0);

	// A good datagram to nobody's port is answered, not an error. Its
	// sender is off-link, so the answer finds no route and no route is
	// made that could outlive the namespace.
	receive(datagram(f, PEER1, 9, LOOP, 5199));
	KTEST_EXPECT_EQ(t, f.udp6stat(UDP_MIB_NOPORTS), noports0 + 1);
	KTEST_EXPECT_EQ(t, f.udp6stat(UDP_MIB_INERRORS), in0 + 2);
	KTEST_EXPECT_EQ(t, f.udp6stat(UDP_MIB_INDATAGRAMS), got0);
}

// A length field that disagrees with the packet: too long or under 8
// bytes is a short packet, 0 takes the packet's length, shorter trims.
KTEST(udp6, length_field)
{
	fixture f(t);
	KTEST_ASSERT(t, f.ok);
	struct sock *sk = f.bound(t, LOOP, 5150);
	KTEST_ASSERT(t, sk != nullptr);
	udp_set_bit(NO_CHECK6_RX, sk);

	static const struct {
		int len;	   // the length field; -1: the true one plus 1
		bool delivered;
		unsigned int size; // of the queued datagram's payload
	} cases[] = {{-1, false, 0}, {4, false, 0}, {0, true, 16}, {8 + 10, true, 10}};
	const unsigned long in0 = f.udp6stat(UDP_MIB_INERRORS);
	unsigned long errors = 0;
	for (const auto &c : cases) {
		struct sk_buff *skb = datagram(f, LOOP, 9, LOOP, 5150, true);
		KTEST_ASSERT(t, skb != nullptr);
		udp_hdr(skb)->len = htons(c.len < 0 ? 8 + 16 + 1 : c.len);
		const unsigned int before = queued(sk);
		receive(skb);
		KTEST_EXPECT_EQ(t, queued(sk), before + c.delivered);
		errors += !c.delivered;
		if (c.delivered) {
			struct sk_buff *last = skb_peek_tail(&sk->sk_receive_queue);
			KTEST_EXPECT(t, last && last->len == c.size);
		}
	}
	KTEST_EXPECT_EQ(t, f.udp6stat(UDP_MIB_INERRORS), in0 + errors);
}

// A multicast datagram reaches each matching socket once; one that
// matches nobody is counted as ignored, not as an error.
KTEST(udp6, multicast_delivery)
{
	fixture f(t);
	KTEST_ASSERT(t, f.ok);
	struct sock *a = f.bound(t, ANY, 5200, true);
	struct sock *b = f.bound(t, ANY, 5200, true);
	struct sock *other_port = f.bound(t, ANY, 5201, true);
	struct sock *other_peer = f.bound(t, ANY, 5200, true);
	KTEST_ASSERT(t, a && b && other_port && other_peer);
	pretend_connected(other_peer, PEER2, 7);

	receive(datagram(f, PEER1, 7, ALL_NODES, 5200));
	KTEST_EXPECT_EQ(t, queued(a), 1u);
	KTEST_EXPECT_EQ(t, queued(b), 1u);
	KTEST_EXPECT_EQ(t, queued(other_port), 0u);
	KTEST_EXPECT_EQ(t, queued(other_peer), 0u);

	const unsigned long ignored0 = f.udp6stat(UDP_MIB_IGNOREDMULTI), in0 = f.udp6stat(UDP_MIB_INERRORS);
	receive(datagram(f, PEER1, 7, ALL_NODES, 5299));
	KTEST_EXPECT_EQ(t, f.udp6stat(UDP_MIB_IGNOREDMULTI), ignored0 + 1);
	KTEST_EXPECT_EQ(t, f.udp6stat(UDP_MIB_INERRORS), in0);
}

// ICMPv6 errors quoting a datagram this host sent: the sender's socket
// learns a hard error once connected (not before), a too-big that
// the socket's path-MTU mode ignores changes nothing, and an error for a
// port nobody uses is counted and refused.
KTEST(udp6, icmp_errors_reach_the_sender)
{
	fixture f(t);
	KTEST_ASSERT(t, f.ok);
	struct sock *sk = f.bound(t, LOOP, 5300);
	KTEST_ASSERT(t, sk != nullptr);

	// The quoted datagram went from the socket (::1:5300) to ::1:5301.
	auto quote = [&](u16 sport) {
		struct sk_buff *skb = datagram(f, LOOP, sport, LOOP, 5301);
		if (skb)
			skb_push(skb, sizeof(struct ipv6hdr));
		return skb;
	};
	auto icmp = [&](struct sk_buff *skb, u8 type, u8 code, u32 info) {
		rcu_read_lock();
		local_bh_disable();
		int err = udpv6_err(skb, IP6CB(skb), type, code, sizeof(struct ipv6hdr), htonl(info));
		local_bh_enable();
		rcu_read_unlock();
		kfree_skb(skb);
		return err;
	};

	inet6_sk(sk)->pmtudisc = IPV6_PMTUDISC_INTERFACE;
	KTEST_EXPECT_EQ(t, icmp(quote(5300), ICMPV6_PKT_TOOBIG, 0, 1280), 0);
	KTEST_EXPECT_EQ(t, sk->sk_err, 0);

	// Unconnected, the socket talks to many peers: no error is set.
	KTEST_EXPECT_EQ(t, icmp(quote(5300), ICMPV6_DEST_UNREACH, ICMPV6_PORT_UNREACH, 0), 0);
	KTEST_EXPECT_EQ(t, sk->sk_err, 0);
	pretend_connected(sk, LOOP, 5301);
	KTEST_EXPECT_EQ(t, icmp(quote(5300), ICMPV6_DEST_UNREACH, ICMPV6_PORT_UNREACH, 0), 0);
	KTEST_EXPECT_EQ(t, sk->sk_err, ECONNREFUSED);

	const unsigned long inerr0 = snmp_fold_field(f.net->mib.icmpv6_statistics, ICMP6_MIB_INERRORS);
	KTEST_EXPECT_EQ(t, icmp(quote(5399), ICMPV6_DEST_UNREACH, ICMPV6_PORT_UNREACH, 0), -ENOENT);
	KTEST_EXPECT_EQ(t, snmp_fold_field(f.net->mib.icmpv6_statistics, ICMP6_MIB_INERRORS), inerr0 + 1);
}

// A UDP-Lite socket that wants at least 20 bytes covered: coverage 12
// is dropped and counted in UDP-Lite's set (not UDP's), coverage 24 and
// full coverage are queued.
KTEST(udp6, udplite_minimum_coverage)
{
	fixture f(t);
	KTEST_ASSERT(t, f.ok);
	struct socket *sock = nullptr;
	KTEST_ASSERT_EQ(t, sock_create_kern(f.net, PF_INET6, SOCK_DGRAM, IPPROTO_UDPLITE, &sock), 0);
	f.socks[f.nsocks++] = sock;
	struct sockaddr_in6 a = {};
	a.sin6_family = AF_INET6;
	a.sin6_addr = LOOP;
	a.sin6_port = htons(5400);
	KTEST_ASSERT_EQ(t, kernel_bind(sock, (struct sockaddr *)&a, sizeof(a)), 0);
	struct sock *sk = sock->sk;
	udp_sk(sk)->pcrlen = 20;
	udp_set_bit(UDPLITE_RECV_CC, sk);

	// The UDP datagram made over again as UDP-Lite covering cscov bytes.
	auto lite = [&](unsigned int cscov) {
		struct sk_buff *skb = datagram(f, LOOP, 9, LOOP, 5400, false, 40);
		if (!skb)
			return skb;
		ipv6_hdr(skb)->nexthdr = IPPROTO_UDPLITE;
		struct udphdr *uh = udp_hdr(skb);
		uh->len = htons(cscov);
		uh->check = 0;
		const unsigned int covered = cscov ? cscov : skb->len;
		uh->check = csum_ipv6_magic(&LOOP, &LOOP, skb->len, IPPROTO_UDPLITE, csum_partial(uh, covered, 0));
		if (!uh->check)
			uh->check = CSUM_MANGLED_0;
		return skb;
	};
	auto rcv = [](struct sk_buff *skb) {
		rcu_read_lock();
		local_bh_disable();
		udplitev6_rcv(skb);
		local_bh_enable();
		rcu_read_unlock();
	};

	const unsigned long lite0 = f.lite6stat(UDP_MIB_INERRORS), udp0 = f.udp6stat(UDP_MIB_INERRORS);
	rcv(lite(12));
	KTEST_EXPECT_EQ(t, queued(sk), 0u);
	KTEST_EXPECT_EQ(t, f.lite6stat(UDP_MIB_INERRORS), lite0 + 1);
	KTEST_EXPECT_EQ(t, f.udp6stat(UDP_MIB_INERRORS), udp0);
	rcv(lite(24));
	KTEST_EXPECT_EQ(t, queued(sk), 1u);
	rcv(lite(0));
	KTEST_EXPECT_EQ(t, queued(sk), 2u);
	// Coverage shorter than the header is malformed.
	rcv(lite(7));
	KTEST_EXPECT_EQ(t, queued(sk), 2u);
	KTEST_EXPECT_EQ(t, f.lite6stat(UDP_MIB_INERRORS), lite0 + 2);
}

} // namespace udp6_ktest
