// In-kernel tests of IPv6 datagram connect and the IPv6 error queue, on
// UDP-like sockets of a fresh namespace with loopback up: refused
// addresses, the wildcard meaning this host, mapped peers through the
// IPv4 connect, a failed route keeping the old peer, the source the route
// chose becoming the receive address, disconnect, a stale route renewed
// on lock release; local errors, ICMPv6 errors built as the receive path
// hands them over and path-MTU notices, read back with their records,
// names and control messages; what a full queue does.
#include <korvu/addrconf.h>
#include <korvu/errno.h>
#include <korvu/errqueue.h>
#include <korvu/inet_common.h>
#include <korvu/ip6_route.h>
#include <korvu/ipv6.h>
#include <korvu/ktest.h>
#include <korvu/net.h>
#include <korvu/net_namespace.h>
#include <korvu/seq_file.h>
#include <korvu/netdevice.h>
#include <korvu/skbuff.h>
#include <korvu/sock.h>
#include <korvu/socket.h>
#include <korvu/string.h>
#include <korvu/udp.h>
#include <korvu/uio.h>
#include <uapi/korvu/icmpv6.h>
#include <uapi/korvu/in.h>
#include <uapi/korvu/in6.h>

#include "datagram_sock.h"

namespace ip6_datagram_ktest {

using namespace ip6_dgram_sock;

// Addresses a connect refuses, each on a fresh socket, and that a refusal
// leaves the socket unconnected.
KTEST(ip6_datagram, connect_refuses_what_it_cannot_reach)
{
	struct case_ {
		const char *what;
		u16 family;
		struct in6_addr addr;
		u32 scope;
		int len;
		bool v6only;
		bool v6only_entry;
		int err;
	};
	const case_ cases[] = {
		{"IPv4 family on an IPv6-only socket", AF_INET, {}, 0, 16, true, false, -EAFNOSUPPORT},
		{"IPv4 family through the IPv6-only entry", AF_INET, {}, 0, 16, false, true, -EAFNOSUPPORT},
		{"shorter than the RFC 2133 address", AF_INET6, addr6(0, 1), 0, 23, false, false, -EINVAL},
		{"another family", AF_UNIX, addr6(0, 1), 0, 28, false, false, -EAFNOSUPPORT},
		{"mapped peer on an IPv6-only socket", AF_INET6, mapped(htonl(0x7f000001)), 0, 28, true, false,
		 -ENETUNREACH},
		{"link-local without a scope", AF_INET6, addr6(0xfe80, 1), 0, 28, false, false, -EINVAL},
		{"link-local scope past a 24-byte address", AF_INET6, addr6(0xfe80, 1), 1, 24, false, false, -EINVAL},
		{"link-scoped multicast without a scope", AF_INET6, addr6(0xff02, 1), 0, 28, false, false, -EINVAL},
		{"scope of another device than the bound one", AF_INET6, addr6(0xfe80, 1), 77, 28, false, false,
		 -EINVAL},
		{"no route", AF_INET6, addr6(0x2001, 1), 0, 28, false, false, -ENETUNREACH},
	};
	for (int i = 0; i < (int)ARRAY_SIZE(cases); i++) {
		const case_ &c = cases[i];
		dgram d(t);
		KTEST_ASSERT(t, d.ok);
		d.sk->sk_ipv6only = c.v6only;
		if (c.scope == 77)
			d.sk->sk_bound_dev_if = d.lo->ifindex;
		struct sockaddr_in6 a = sin6(c.addr, 53, c.scope);
		a.sin6_family = c.family;
		if (c.family == AF_INET) {
			auto *in = (struct sockaddr_in *)&a;
			in->sin_addr.s_addr = htonl(0x7f000001);
		}
		const int err = c.v6only_entry ? ip6_datagram_connect_v6_only(d.sk, (struct sockaddr *)&a, c.len)
					       : d.connect(a, c.len);
		KTEST_EXPECT_EQ(t, row(i, err), row(i, c.err));
		KTEST_EXPECT_EQ(t, row(i, d.sk->sk_state), row(i, TCP_CLOSE));
		KTEST_EXPECT_EQ(t, row(i, rehashes), row(i, 0));
	}
}

// Connecting to the wildcard reaches this host: ::1 from an IPv6 socket,
// with the source the route chose as source and receive address (and
// 127.0.0.6 as the IPv4 receive address of an IPv6-only binding); the
// mapped loopback from a socket bound to a mapped address.
KTEST(ip6_datagram, the_wildcard_is_this_host)
{
	{
		dgram d(t);
		KTEST_ASSERT(t, d.ok);
		KTEST_ASSERT(t, d.connect(sin6(in6addr_any, 53)) == 0);
		KTEST_EXPECT(t, eq(d.peer(), in6addr_loopback));
		KTEST_EXPECT(t, eq(d.np()->saddr, in6addr_loopback));
		KTEST_EXPECT(t, eq(d.rcv(), in6addr_loopback));
		KTEST_EXPECT_EQ(t, inet_sk(d.sk)->inet_rcv_saddr, htonl(0x7f000006));
		KTEST_EXPECT_EQ(t, inet_sk(d.sk)->inet_dport, htons(53));
		KTEST_EXPECT_EQ(t, d.sk->sk_state, TCP_ESTABLISHED);
		KTEST_EXPECT_NE(t, d.sk->sk_txhash, 0u);
		KTEST_EXPECT_EQ(t, rehashes, 1);
		KTEST_EXPECT(t, d.sk->sk_dst_cache != nullptr);
	}
	{
		dgram d(t);
		KTEST_ASSERT(t, d.ok);
		const struct in6_addr bound = mapped(htonl(0x7f000001));
		memcpy(d.sk->sk_v6_rcv_saddr, &bound, 16);
		inet_sk(d.sk)->inet_rcv_saddr = htonl(0x7f000001);
		inet_sk(d.sk)->inet_saddr = htonl(0x7f000001);
		KTEST_ASSERT(t, d.connect(sin6(in6addr_any, 53)) == 0);
		KTEST_EXPECT(t, eq(d.peer(), mapped(htonl(0x7f000001))));
		KTEST_EXPECT_EQ(t, inet_sk(d.sk)->inet_daddr, htonl(0x7f000001));
		KTEST_EXPECT_EQ(t, inet_sk(d.sk)->inet_dport, htons(53));
		KTEST_EXPECT_EQ(t, d.sk->sk_state, TCP_ESTABLISHED);
	}
}

// An IPv4 or mapped peer connects over IPv4; afterwards the peer and the
// unset local addresses read in their mapped forms.
KTEST(ip6_datagram, ipv4_peers_connect_over_ipv4_and_read_mapped)
{
	for (int form = 0; form < 2; form++) {
		dgram d(t);
		KTEST_ASSERT(t, d.ok);
		int err;
		if (form == 0) {
			struct sockaddr_in in = {};
			in.sin_family = AF_INET;
			in.sin_port = htons(9);
			in.sin_addr.s_addr = htonl(0x7f000002);
			err = ip6_datagram_connect(d.sk, (struct sockaddr *)&in, sizeof(in));
		} else {
			err = d.connect(sin6(mapped(htonl(0x7f000002)), 9));
		}
		KTEST_ASSERT(t, err == 0);
		KTEST_EXPECT(t, eq(d.peer(), mapped(htonl(0x7f000002))));
		KTEST_EXPECT(t, eq(d.np()->saddr, mapped(inet_sk(d.sk)->inet_saddr)));
		KTEST_EXPECT(t, eq(d.rcv(), mapped(inet_sk(d.sk)->inet_rcv_saddr)));
		KTEST_EXPECT_NE(t, inet_sk(d.sk)->inet_rcv_saddr, 0u);
		KTEST_EXPECT_EQ(t, inet_sk(d.sk)->inet_dport, htons(9));
		KTEST_EXPECT_EQ(t, d.sk->sk_state, TCP_ESTABLISHED);
		// The IPv4 connect moves the socket once, the mapped fix-up again.
		KTEST_EXPECT_EQ(t, rehashes, 2);
	}
}

// A connect whose route fails keeps the peer, port and flow label of the
// last one; the flow label comes from the address only with
// IPV6_FLOWINFO_SEND, masked to class and label.
KTEST(ip6_datagram, failed_connect_keeps_the_previous_peer)
{
	dgram d(t);
	KTEST_ASSERT(t, d.ok);
	inet_set_bit(INET_FLAGS_SNDFLOW, d.sk);
	KTEST_ASSERT(t, d.connect(sin6(in6addr_loopback, 7, 0, 0xf2345678)) == 0);
	KTEST_EXPECT_EQ(t, d.np()->flow_label, htonl(0x02345678));

	KTEST_EXPECT_EQ(t, d.connect(sin6(addr6(0x2001, 9), 8, 0, 0x00011111)), -ENETUNREACH);
	KTEST_EXPECT(t, eq(d.peer(), in6addr_loopback));
	KTEST_EXPECT_EQ(t, inet_sk(d.sk)->inet_dport, htons(7));
	KTEST_EXPECT_EQ(t, d.np()->flow_label, htonl(0x02345678));
	KTEST_EXPECT_EQ(t, d.sk->sk_state, TCP_ESTABLISHED);

	inet_clear_bit(INET_FLAGS_SNDFLOW, d.sk);
	KTEST_ASSERT(t, d.connect(sin6(in6addr_loopback, 7, 0, 0x00011111)) == 0);
	KTEST_EXPECT_EQ(t, d.np()->flow_label, 0u);
}

// A scoped peer binds the socket to the interface its scope names; an
// AF_UNSPEC connect disconnects.
KTEST(ip6_datagram, scope_binds_and_unspec_disconnects)
{
	dgram d(t);
	KTEST_ASSERT(t, d.ok);
	struct sockaddr_in6 a = sin6(addr6(0xff02, 1), 99, (u32)d.lo->ifindex);
	const int err = d.connect(a);
	// Whether loopback routes link-scoped multicast is the routing's
	// business; the binding is this connect's.
	KTEST_EXPECT(t, err == 0 || err == -ENETUNREACH);
	KTEST_EXPECT_EQ(t, d.sk->sk_bound_dev_if, d.lo->ifindex);

	KTEST_ASSERT(t, d.connect(sin6(in6addr_loopback, 7)) == 0);
	struct socket sock = {};
	sock.sk = d.sk;
	struct sockaddr unspec = {};
	unspec.sa_family = AF_UNSPEC;
	KTEST_EXPECT_EQ(t, inet_dgram_connect(&sock, &unspec, sizeof(unspec), 0), 0);
	KTEST_EXPECT_EQ(t, d.sk->sk_state, TCP_CLOSE);
	KTEST_EXPECT_EQ(t, inet_sk(d.sk)->inet_dport, 0);
}

// A cached route that no longer checks out is looked up again when the
// socket lock goes; a mapped peer's route is IPv4's to renew.
KTEST(ip6_datagram, release_renews_a_stale_route)
{
	dgram d(t);
	KTEST_ASSERT(t, d.ok);
	KTEST_ASSERT(t, d.connect(sin6(in6addr_loopback, 7)) == 0);
	const u32 cookie = d.np()->dst_cookie;
	struct dst_entry *old = rcu_access_pointer(d.sk->sk_dst_cache);
	KTEST_ASSERT(t, old != nullptr);
	KTEST_ASSERT(t, old->obsolete != DST_OBSOLETE_NONE);

	d.np()->dst_cookie = cookie + 1000;
	ip6_datagram_release_cb(d.sk);
	KTEST_EXPECT_EQ(t, d.np()->dst_cookie, cookie);
	KTEST_EXPECT(t, rcu_access_pointer(d.sk->sk_dst_cache) != nullptr);

	dgram m(t);
	KTEST_ASSERT(t, m.ok);
	KTEST_ASSERT(t, m.connect(sin6(mapped(htonl(0x7f000001)), 7)) == 0);
	struct dst_entry *v4 = rcu_access_pointer(m.sk->sk_dst_cache);
	m.np()->dst_cookie = 12345;
	ip6_datagram_release_cb(m.sk);
	KTEST_EXPECT(t, rcu_access_pointer(m.sk->sk_dst_cache) == v4);
	KTEST_EXPECT_EQ(t, m.np()->dst_cookie, 12345u);
}

namespace {

// What one read of the error queue or the path-MTU notice gave.
struct err_read {
	int ret;
	unsigned int flags;
	struct sockaddr_in6 name;
	int namelen;
	u8 data[64];
	int records;
	int level, type, len;
	struct sock_extended_err ee;
	struct sockaddr_in6 offender;
	struct ip6_mtuinfo mtu;
};

err_read read_queue(struct sock *sk, size_t room, bool pmtu = false)
{
	err_read r = {};
	alignas(8) u8 control[256] = {};
	struct kvec vec = {r.data, room};
	struct msghdr msg = {};

	msg.msg_name = &r.name;
	msg.msg_control = control;
	msg.msg_controllen = sizeof(control);
	iov_iter_kvec(&msg.msg_iter, ITER_DEST, &vec, 1, room);
	r.ret = pmtu ? ipv6_recv_rxpmtu(sk, &msg, (int)room, &r.namelen) : ipv6_recv_error(sk, &msg, (int)room, &r.namelen);
	r.flags = msg.msg_flags;
	const size_t used = sizeof(control) - msg.msg_controllen;
	for (size_t at = 0; at + sizeof(struct cmsghdr) <= used;) {
		struct cmsghdr *c = (struct cmsghdr *)(control + at);
		r.records++;
		r.level = c->cmsg_level;
		r.type = c->cmsg_type;
		r.len = (int)c->cmsg_len;
		if (c->cmsg_type == IPV6_RECVERR && c->cmsg_len == CMSG_LEN(44)) {
			memcpy(&r.ee, CMSG_DATA(c), sizeof(r.ee));
			memcpy(&r.offender, (u8 *)CMSG_DATA(c) + sizeof(r.ee), sizeof(r.offender));
		}
		if (c->cmsg_type == IPV6_PATHMTU && c->cmsg_len == CMSG_LEN(32))
			memcpy(&r.mtu, CMSG_DATA(c), sizeof(r.mtu));
		at += CMSG_ALIGN(c->cmsg_len);
	}
	return r;
}

struct flowi6 flow_to(const struct in6_addr &dst, u16 port, int oif = 0)
{
	struct flowi6 fl6 = {};
	memcpy(fl6.daddr, &dst, 16);
	fl6.fl6_dport = htons(port);
	fl6.flowi6_oif = oif;
	return fl6;
}

constexpr int QUOTED = 12;

// An ICMPv6 error from reporter about a UDP datagram to dst (flow label
// label), as the receive path hands it to a transport: the network
// header at the outer header, the transport header at the ICMPv6 header,
// the arrival interface in the control block. *payload: the quoted
// datagram's data.
struct sk_buff *icmp_error(const struct in6_addr &reporter, const struct in6_addr &dst, u32 label, u8 type, u8 code,
			   int iif, u8 **payload, int quoted = QUOTED, bool extension = false)
{
	struct sk_buff *skb = alloc_skb(512, GFP_KERNEL);
	if (!skb)
		return nullptr;
	skb->protocol = htons(ETH_P_IPV6);
	skb_reset_network_header(skb);
	u8 *p = (u8 *)skb_put(skb, 40 + 8 + 40 + 8 + quoted + (extension ? 4 : 0));
	memset(p, 0, skb->len);
	auto *outer = (struct ipv6hdr *)p;
	ip6_flow_hdr(outer, 0, 0);
	outer->nexthdr = IPPROTO_ICMPV6;
	outer->saddr = reporter;
	outer->daddr = in6addr_loopback;
	skb_set_transport_header(skb, 40);
	auto *icmp = (struct icmp6hdr *)(p + 40);
	icmp->icmp6_type = type;
	icmp->icmp6_code = code;
	auto *inner = (struct ipv6hdr *)(icmp + 1);
	ip6_flow_hdr(inner, 0, htonl(label));
	inner->nexthdr = IPPROTO_UDP;
	inner->saddr = in6addr_loopback;
	inner->daddr = dst;
	*payload = (u8 *)(inner + 1) + 8;
	for (int i = 0; i < quoted; i++)
		(*payload)[i] = (u8)(0xa0 + i);
	if (extension) {
		// The quoted datagram's length in 8-byte units, then a version-2
		// extension header without a checksum or objects.
		icmp->icmp6_dataun.un_data8[0] = (u8)((40 + 8 + quoted) / 8);
		(*payload)[quoted] = 0x20;
	}
	memset(skb->cb, 0, sizeof(skb->cb));
	IP6CB(skb)->iif = iif;
	return skb;
}

} // namespace

// A local error reaches only sockets that asked for extended errors:
// origin local, the MTU as information, the destination and port as the
// name, no offender, no data; an empty queue reads -EAGAIN.
KTEST(ip6_datagram, local_errors_queue_for_recverr_sockets)
{
	dgram d(t);
	KTEST_ASSERT(t, d.ok);
	struct flowi6 fl6 = flow_to(addr6(0x2001, 5), 7);

	ipv6_local_error(d.sk, EMSGSIZE, &fl6, 1400);
	KTEST_EXPECT(t, skb_queue_empty(&d.sk->sk_error_queue));
	KTEST_EXPECT_EQ(t, read_queue(d.sk, 16).ret, -EAGAIN);

	inet_set_bit(INET_FLAGS_RECVERR6, d.sk);
	ipv6_local_error(d.sk, EMSGSIZE, &fl6, 1400);
	err_read r = read_queue(d.sk, 16);
	KTEST_EXPECT_EQ(t, r.ret, 0);
	KTEST_EXPECT(t, r.flags & MSG_ERRQUEUE);
	KTEST_EXPECT_EQ(t, r.records, 1);
	KTEST_EXPECT_EQ(t, r.level, IPPROTO_IPV6);
	KTEST_EXPECT_EQ(t, r.type, IPV6_RECVERR);
	KTEST_EXPECT_EQ(t, r.len, (int)CMSG_LEN(44));
	KTEST_EXPECT_EQ(t, r.ee.ee_errno, (u32)EMSGSIZE);
	KTEST_EXPECT_EQ(t, r.ee.ee_origin, SO_EE_ORIGIN_LOCAL);
	KTEST_EXPECT_EQ(t, r.ee.ee_type, 0);
	KTEST_EXPECT_EQ(t, r.ee.ee_code, 0);
	KTEST_EXPECT_EQ(t, r.ee.ee_info, 1400u);
	KTEST_EXPECT_EQ(t, r.namelen, (int)sizeof(struct sockaddr_in6));
	KTEST_EXPECT_EQ(t, r.name.sin6_family, AF_INET6);
	KTEST_EXPECT(t, eq(r.name.sin6_addr, addr6(0x2001, 5)));
	KTEST_EXPECT_EQ(t, r.name.sin6_port, htons(7));
	KTEST_EXPECT_EQ(t, r.offender.sin6_family, 0);
	KTEST_EXPECT_EQ(t, read_queue(d.sk, 16).ret, -EAGAIN);
}

// ICMPv6 errors: the record from the ICMPv6 header, the quoted datagram's
// data cut to the reader's buffer, the quoted destination as the name
// (its flow information only for sockets that send flow labels, a scope
// only where it needs one), the reporter as offender.
KTEST(ip6_datagram, icmp_errors_carry_the_reporting_node)
{
	struct case_ {
		struct in6_addr reporter, dst;
		bool sndflow;
		size_t room;
	};
	const case_ cases[] = {
		{addr6(0x2001, 9), addr6(0x2001, 5), false, 4},
		{addr6(0xfe80, 9), addr6(0xfe80, 5), true, 64},
	};
	for (const case_ &c : cases) {
		dgram d(t);
		KTEST_ASSERT(t, d.ok);
		const int iif = d.lo->ifindex;
		u8 *payload;
		struct sk_buff *skb = icmp_error(c.reporter, c.dst, 0x12345, ICMPV6_DEST_UNREACH, 4, iif, &payload);
		KTEST_ASSERT(t, skb != nullptr);

		ipv6_icmp_error(d.sk, skb, ECONNREFUSED, htons(4242), 0, payload);
		KTEST_EXPECT(t, skb_queue_empty(&d.sk->sk_error_queue));

		inet_set_bit(INET_FLAGS_RECVERR6, d.sk);
		inet_assign_bit(INET_FLAGS_SNDFLOW, d.sk, c.sndflow);
		ipv6_icmp_error(d.sk, skb, ECONNREFUSED, htons(4242), 0, payload);
		kfree_skb(skb);

		err_read r = read_queue(d.sk, c.room);
		const int want = c.room < QUOTED ? (int)c.room : QUOTED;
		KTEST_EXPECT_EQ(t, r.ret, want);
		KTEST_EXPECT_EQ(t, !!(r.flags & MSG_TRUNC), c.room < QUOTED);
		KTEST_EXPECT(t, r.flags & MSG_ERRQUEUE);
		KTEST_EXPECT_EQ(t, r.data[0], 0xa0);
		KTEST_EXPECT_EQ(t, r.data[want - 1], 0xa0 + want - 1);
		KTEST_EXPECT_EQ(t, r.ee.ee_errno, (u32)ECONNREFUSED);
		KTEST_EXPECT_EQ(t, r.ee.ee_origin, SO_EE_ORIGIN_ICMP6);
		KTEST_EXPECT_EQ(t, r.ee.ee_type, ICMPV6_DEST_UNREACH);
		KTEST_EXPECT_EQ(t, r.ee.ee_code, 4);
		KTEST_EXPECT(t, eq(r.name.sin6_addr, c.dst));
		KTEST_EXPECT_EQ(t, r.name.sin6_port, htons(4242));
		KTEST_EXPECT_EQ(t, r.name.sin6_flowinfo, c.sndflow ? htonl(0x12345) : 0u);
		const u32 scope = c.dst.s6_addr[0] == 0xfe ? (u32)iif : 0;
		KTEST_EXPECT_EQ(t, r.name.sin6_scope_id, scope);
		KTEST_EXPECT_EQ(t, r.offender.sin6_family, AF_INET6);
		KTEST_EXPECT(t, eq(r.offender.sin6_addr, c.reporter));
		KTEST_EXPECT_EQ(t, r.offender.sin6_scope_id, scope);
		KTEST_EXPECT_EQ(t, read_queue(d.sk, 16).ret, -EAGAIN);
	}
}

// The queue takes reports while the receive buffer has room; later ones
// are dropped, and the ones kept read in order.
KTEST(ip6_datagram, a_full_error_queue_drops_newer_reports)
{
	dgram d(t);
	KTEST_ASSERT(t, d.ok);
	inet_set_bit(INET_FLAGS_RECVERR6, d.sk);
	struct flowi6 fl6 = flow_to(addr6(0x2001, 5), 7);

	ipv6_local_error(d.sk, EMSGSIZE, &fl6, 1);
	KTEST_ASSERT(t, skb_queue_len(&d.sk->sk_error_queue) == 1);
	// Room for what is queued and not one more.
	d.sk->sk_rcvbuf = atomic_read(&d.sk->sk_rmem_alloc) + 1;
	for (u32 info = 2; info < 5; info++)
		ipv6_local_error(d.sk, EMSGSIZE, &fl6, info);
	KTEST_EXPECT_EQ(t, skb_queue_len(&d.sk->sk_error_queue), 1u);
	KTEST_EXPECT_EQ(t, read_queue(d.sk, 16).ee.ee_info, 1u);
	KTEST_EXPECT_EQ(t, read_queue(d.sk, 16).ret, -EAGAIN);

	d.sk->sk_rcvbuf = 1 << 20;
	for (u32 info = 10; info < 13; info++)
		ipv6_local_error(d.sk, EMSGSIZE, &fl6, info);
	for (u32 info = 10; info < 13; info++)
		KTEST_EXPECT_EQ(t, read_queue(d.sk, 16).ee.ee_info, info);
}

// Path-MTU notices: only for sockets that asked; a newer one replaces an
// unread one; read with the destination and interface as name and the
// IPV6_PATHMTU record.
KTEST(ip6_datagram, path_mtu_notices_keep_the_newest)
{
	dgram d(t);
	KTEST_ASSERT(t, d.ok);
	struct flowi6 fl6 = flow_to(addr6(0xfe80, 5), 7, d.lo->ifindex);

	ipv6_local_rxpmtu(d.sk, &fl6, 1300);
	KTEST_EXPECT(t, d.np()->rxpmtu == nullptr);
	KTEST_EXPECT_EQ(t, read_queue(d.sk, 16, true).ret, -EAGAIN);

	d.np()->rxopt.bits.rxpmtu = 1;
	ipv6_local_rxpmtu(d.sk, &fl6, 1300);
	ipv6_local_rxpmtu(d.sk, &fl6, 1280);
	err_read r = read_queue(d.sk, 16, true);
	KTEST_EXPECT_EQ(t, r.ret, 0);
	KTEST_EXPECT_EQ(t, r.records, 1);
	KTEST_EXPECT_EQ(t, r.level, IPPROTO_IPV6);
	KTEST_EXPECT_EQ(t, r.type, IPV6_PATHMTU);
	KTEST_EXPECT_EQ(t, r.mtu.ip6m_mtu, 1280u);
	KTEST_EXPECT_EQ(t, r.mtu.ip6m_addr.sin6_family, AF_INET6);
	KTEST_EXPECT_EQ(t, r.mtu.ip6m_addr.sin6_port, 0);
	KTEST_EXPECT_EQ(t, r.mtu.ip6m_addr.sin6_flowinfo, 0u);
	KTEST_EXPECT_EQ(t, r.mtu.ip6m_addr.sin6_scope_id, (u32)d.lo->ifindex);
	KTEST_EXPECT(t, eq(r.mtu.ip6m_addr.sin6_addr, addr6(0xfe80, 5)));
	KTEST_EXPECT_EQ(t, r.namelen, (int)sizeof(struct sockaddr_in6));
	KTEST_EXPECT(t, eq(r.name.sin6_addr, addr6(0xfe80, 5)));
	KTEST_EXPECT_EQ(t, r.name.sin6_scope_id, (u32)d.lo->ifindex);
	KTEST_EXPECT_EQ(t, r.name.sin6_port, 0);
	KTEST_EXPECT_EQ(t, read_queue(d.sk, 16, true).ret, -EAGAIN);
}

// The /proc line of a connected socket: addresses as their four words
// read in host order, ports and the queue sizes in hexadecimal, the timer
// columns empty, then owner, inode, references and drops.
KTEST(ip6_datagram, proc_line_shows_both_ends)
{
	dgram d(t);
	KTEST_ASSERT(t, d.ok);
	KTEST_ASSERT(t, d.connect(sin6(in6addr_loopback, 7)) == 0);
	atomic_set(&d.sk->sk_drops, 3);

	char buf[256] = {};
	struct seq_file seq = {};
	seq.buf = buf;
	seq.size = sizeof(buf);
	__ip6_dgram_sock_seq_show(&seq, d.sk, 5000, 7, 77, 12);
	KTEST_ASSERT(t, seq.count < sizeof(buf));
	buf[seq.count] = 0;
	const char head[] = "   12: 00000000000000000000000001000000:1388 00000000000000000000000001000000:0007 01 "
			    "00000000:0000004D 00:00000000 00000000     0        0 0 ";
	KTEST_EXPECT_EQ(t, strncmp(buf, head, sizeof(head) - 1), 0);
	KTEST_EXPECT_EQ(t, buf[seq.count - 1], '\n');
	// References, the socket's address, drops.
	const char *tail = strrchr(buf, ' ');
	KTEST_ASSERT(t, tail != nullptr);
	KTEST_EXPECT_STREQ(t, tail, " 3\n");
}

// A socket that asked for ICMP extension structures learns where they start in
// what it reads, for unreachable errors only.
KTEST(ip6_datagram, icmp_extensions_are_found_behind_the_quoted_datagram)
{
	struct case_ {
		u8 type;
		bool rfc4884;
		u16 len;
	};
	const case_ cases[] = {
		{ICMPV6_DEST_UNREACH, true, 80},
		{ICMPV6_DEST_UNREACH, false, 0},
		{ICMPV6_PKT_TOOBIG, true, 0},
	};
	for (int i = 0; i < (int)ARRAY_SIZE(cases); i++) {
		const case_ &c = cases[i];
		dgram d(t);
		KTEST_ASSERT(t, d.ok);
		inet_set_bit(INET_FLAGS_RECVERR6, d.sk);
		inet_assign_bit(INET_FLAGS_RECVERR6_RFC4884, d.sk, c.rfc4884);
		u8 *payload;
		struct sk_buff *skb =
			icmp_error(addr6(0x2001, 9), addr6(0x2001, 5), 0, c.type, 0, d.lo->ifindex, &payload, 80, true);
		KTEST_ASSERT(t, skb != nullptr);
		ipv6_icmp_error(d.sk, skb, EHOSTUNREACH, htons(1), 0, payload);
		kfree_skb(skb);
		err_read r = read_queue(d.sk, 128);
		KTEST_EXPECT_EQ(t, row(i, r.ret), row(i, 84));
		KTEST_EXPECT_EQ(t, row(i, r.ee.ee_rfc4884.len), row(i, c.len));
		KTEST_EXPECT_EQ(t, row(i, r.ee.ee_rfc4884.flags), row(i, 0));
	}
}

} // namespace ip6_datagram_ktest
