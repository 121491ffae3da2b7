// In-kernel tests of raw IPv6 sockets: which sockets take a copy of a
// local packet, the ICMPv6 type filter, the checksum option on send and
// receive, what bind and send refuse.
#include <korvu/addrconf.h>
#include <korvu/bottom_half.h>
#include <korvu/errno.h>
#include <korvu/icmpv6.h>
#include <korvu/inet_sock.h>
#include <korvu/ipv6.h>
#include <korvu/jiffies.h>
#include <korvu/ktest.h>
#include <korvu/net.h>
#include <korvu/net_namespace.h>
#include <korvu/netdevice.h>
#include <korvu/raw.h>
#include <korvu/skbuff.h>
#include <korvu/sock.h>
#include <korvu/sockptr.h>
#include <korvu/string.h>
#include <korvu/uio.h>
#include <uapi/korvu/icmpv6.h>
#include <uapi/korvu/if_ether.h>
#include <uapi/korvu/in.h>
#include <uapi/korvu/in6.h>
#include <uapi/korvu/socket.h>

#include "../../ipv4/tests/lo_net.h"
#include "../icmp_internal.h"

namespace raw6_ktest {

namespace {

// A protocol number no handler takes.
constexpr int PROTO_TEST = 253;

struct in6_addr loopback6()
{
	struct in6_addr a = {};
	a.s6_addr[15] = 1;
	return a;
}

// A namespace with loopback up and raw IPv6 sockets of the test's own,
// released before it goes.
struct fixture : ktest_lo_net {
	struct socket *socks[6] = {};
	int n = 0;

	explicit fixture(struct ktest *t) : ktest_lo_net(t) {}
	~fixture()
	{
		for (int i = 0; i < n; i++)
			sock_release(socks[i]);
	}
	struct sock *raw(struct ktest *t, int protocol)
	{
		struct socket *sock = nullptr;
		int err = sock_create_kern(net, AF_INET6, SOCK_RAW, protocol, &sock);
		KTEST_EXPECT_EQ(t, err, 0);
		if (err)
			return nullptr;
		socks[n++] = sock;
		sock->sk->sk_rcvtimeo = 20 * HZ; // a lost datagram fails the case, not the boot
		return sock->sk;
	}
	fixture(const fixture &) = delete;
	fixture &operator=(const fixture &) = delete;
};

// A packet from ::1 to ::1 of protocol nexthdr with the given transport
// bytes, as IPv6's receive path holds it when raw sockets get it: data
// at the transport header. ICMPv6 gets a correct sum unless bad_sum.
struct sk_buff *packet(fixture &f, int nexthdr, const u8 *l4, unsigned int l4len, bool bad_sum = false)
{
	struct sk_buff *skb = alloc_skb(128 + 40 + l4len, GFP_KERNEL);
	if (!skb)
		return nullptr;
	skb_reserve(skb, 128);
	skb_reset_network_header(skb);
	auto *hdr = (struct ipv6hdr *)skb_put_zero(skb, sizeof(struct ipv6hdr));
	ip6_flow_hdr(hdr, 0, 0);
	hdr->payload_len = htons((u16)l4len);
	hdr->nexthdr = (u8)nexthdr;
	hdr->hop_limit = 64;
	hdr->saddr = loopback6();
	hdr->daddr = loopback6();
	u8 *data = (u8 *)skb_put(skb, l4len);
	memcpy(data, l4, l4len);
	if (nexthdr == IPPROTO_ICMPV6 && l4len >= 4) {
		data[2] = data[3] = 0;
		__sum16 sum = csum_ipv6_magic(&hdr->saddr, &hdr->daddr, l4len, IPPROTO_ICMPV6,
					      csum_partial(data, l4len, 0));
		if (bad_sum)
			sum = (__sum16)(sum ^ 0x1234);
		memcpy(data + 2, &sum, 2);
	}
	skb_set_transport_header(skb, sizeof(struct ipv6hdr));
	skb_pull(skb, sizeof(struct ipv6hdr));
	skb->dev = f.lo;
	skb->skb_iif = f.lo->ifindex;
	skb->protocol = htons(ETH_P_IPV6);
	memset(skb->cb, 0, sizeof(skb->cb));
	IP6CB(skb)->iif = f.lo->ifindex;
	skb->ip_summed = CHECKSUM_NONE;
	return skb;
}

bool deliver(fixture &f, int nexthdr, const u8 *l4, unsigned int l4len, bool bad_sum = false)
{
	struct sk_buff *skb = packet(f, nexthdr, l4, l4len, bad_sum);
	if (!skb)
		return false;
	rcu_read_lock();
	local_bh_disable();
	bool delivered = raw6_local_deliver(skb, nexthdr);
	local_bh_enable();
	rcu_read_unlock();
	kfree_skb(skb);
	return delivered;
}

int queued(struct sock *sk) { return (int)skb_queue_len(&sk->sk_receive_queue); }

int set_int(struct sock *sk, int level, int name, int val, unsigned int len = sizeof(int))
{
	return rawv6_setsockopt(sk, level, name, KERNEL_SOCKPTR(&val), len);
}

int send_to(struct sock *sk, const struct in6_addr &dst, u16 port, const void *data, size_t len, int flags = 0,
	    int namelen = sizeof(struct sockaddr_in6), sa_family_t family = AF_INET6)
{
	struct sockaddr_in6 sin6 = {};
	sin6.sin6_family = family;
	sin6.sin6_port = htons(port);
	sin6.sin6_addr = dst;
	struct msghdr msg = {};
	msg.msg_name = &sin6;
	msg.msg_namelen = namelen;
	msg.msg_flags = flags;
	struct kvec vec = {(void *)data, len};
	return kernel_sendmsg(sk->sk_socket, &msg, &vec, 1, len);
}

int recv_from(struct sock *sk, void *buf, size_t len, int flags = 0)
{
	struct msghdr msg = {};
	struct kvec vec = {buf, len};
	return kernel_recvmsg(sk->sk_socket, &msg, &vec, 1, len, flags);
}

// The sum of payload behind the ::1 to ::1 pseudo-header of protocol:
// 0 when the payload's own sum field is right.
u16 pseudo_fold(const u8 *payload, unsigned int len, u8 proto)
{
	const struct in6_addr lo = loopback6();
	return (u16)csum_ipv6_magic(&lo, &lo, len, proto, csum_partial(payload, len, 0));
}

} // namespace

// Every socket of the packet's protocol that matches takes its own copy,
// one of another protocol or bound elsewhere none; a full socket counts
// a drop and is not counted as delivered.
KTEST(raw6, delivery_to_each_matching_socket)
{
	fixture f(t);
	KTEST_ASSERT(t, f.ok);
	struct sock *a = f.raw(t, PROTO_TEST);
	struct sock *b = f.raw(t, PROTO_TEST);
	struct sock *other = f.raw(t, PROTO_TEST + 1);
	struct sock *elsewhere = f.raw(t, PROTO_TEST);
	KTEST_ASSERT(t, a && b && other && elsewhere);

	const struct in6_addr lo = loopback6();
	struct sockaddr_in6 sin6 = {};
	sin6.sin6_family = AF_INET6;
	sin6.sin6_addr = lo;
	KTEST_EXPECT_EQ(t, rawv6_bind(b, (struct sockaddr *)&sin6, sizeof(sin6)), 0);
	// Connected to another peer: packets from ::1 are not for it.
	struct in6_addr peer = {};
	peer.s6_addr[0] = 0x20;
	peer.s6_addr[15] = 9;
	memcpy(elsewhere->sk_v6_daddr, &peer, 16);

	const u8 payload[8] = {1, 2, 3, 4, 5, 6, 7, 8};
	KTEST_EXPECT(t, deliver(f, PROTO_TEST, payload, sizeof(payload)));
	KTEST_EXPECT_EQ(t, queued(a), 1);
	KTEST_EXPECT_EQ(t, queued(b), 1);
	KTEST_EXPECT_EQ(t, queued(other), 0);
	KTEST_EXPECT_EQ(t, queued(elsewhere), 0);

	u8 buf[16] = {};
	KTEST_EXPECT_EQ(t, recv_from(a, buf, sizeof(buf), MSG_DONTWAIT), (int)sizeof(payload));
	KTEST_EXPECT_EQ(t, memcmp(buf, payload, sizeof(payload)), 0);

	// Only full sockets match: nothing is delivered.
	a->sk_rcvbuf = 0;
	b->sk_rcvbuf = 0;
	const int drops = atomic_read(&a->sk_drops);
	KTEST_EXPECT(t, !deliver(f, PROTO_TEST, payload, sizeof(payload)));
	KTEST_EXPECT_EQ(t, atomic_read(&a->sk_drops), drops + 1);
	KTEST_EXPECT(t, !deliver(f, PROTO_TEST + 2, payload, sizeof(payload)));
}

// A set filter bit keeps its type away, yet the packet counts as
// delivered; a header too short to name a type is kept away too.
KTEST(raw6, icmpv6_filter_blocks_and_passes_types)
{
	fixture f(t);
	KTEST_ASSERT(t, f.ok);
	struct sock *sk = f.raw(t, IPPROTO_ICMPV6);
	KTEST_ASSERT(t, sk != nullptr);

	struct filter_case {
		int block; // type whose bit is set, or -1
		u8 type;
		unsigned int len;
		bool taken;
	};
	const filter_case cases[] = {
		{128, 128, 8, false}, {128, 129, 8, true}, {-1, 128, 8, true},
		{255, 255, 8, false}, {31, 31, 8, false},  {32, 31, 8, true},
		{-1, 128, 2, false},
	};
	for (const filter_case &c : cases) {
		struct icmp6_filter filt = {};
		if (c.block >= 0)
			filt.data[c.block >> 5] = 1u << (c.block & 31);
		KTEST_EXPECT_EQ(t, rawv6_setsockopt(sk, IPPROTO_ICMPV6, ICMPV6_FILTER, KERNEL_SOCKPTR(&filt), sizeof(filt)),
				0);
		const u8 msg[8] = {c.type, 0, 0, 0, 0, 1, 0, 1};
		KTEST_EXPECT(t, deliver(f, IPPROTO_ICMPV6, msg, c.len));
		KTEST_EXPECT_EQ(t, queued(sk), c.taken ? 1 : 0);
		skb_queue_purge(&sk->sk_receive_queue);
	}

	// The filter is an ICMPv6 socket's only option at its level.
	struct sock *other = f.raw(t, PROTO_TEST);
	KTEST_ASSERT(t, other != nullptr);
	struct icmp6_filter filt = {};
	KTEST_EXPECT_EQ(t, rawv6_setsockopt(other, IPPROTO_ICMPV6, ICMPV6_FILTER, KERNEL_SOCKPTR(&filt), sizeof(filt)),
			-EOPNOTSUPP);
	KTEST_EXPECT_EQ(t, rawv6_setsockopt(sk, IPPROTO_ICMPV6, 2, KERNEL_SOCKPTR(&filt), sizeof(filt)), -ENOPROTOOPT);
}

// The checksum option: even offsets or off, never odd, never for
// ICMPv6 at the IPv6 level (it is always on there), always 4 bytes.
KTEST(raw6, checksum_option_values)
{
	fixture f(t);
	KTEST_ASSERT(t, f.ok);
	struct sock *test = f.raw(t, PROTO_TEST);
	struct sock *icmp = f.raw(t, IPPROTO_ICMPV6);
	KTEST_ASSERT(t, test && icmp);
	KTEST_EXPECT_EQ(t, raw6_sk(icmp)->checksum, 1u);
	KTEST_EXPECT_EQ(t, raw6_sk(icmp)->offset, 2u);
	KTEST_EXPECT_EQ(t, raw6_sk(test)->checksum, 0u);

	struct opt_case {
		bool icmp;
		int level;
		int val;
		unsigned int len;
		int ret;
		u32 checksum; // after the call
		u32 offset;
	};
	const opt_case cases[] = {
		{false, IPPROTO_IPV6, 3, 4, -EINVAL, 0, 0},  {false, IPPROTO_IPV6, 4, 4, 0, 1, 4},
		{false, IPPROTO_IPV6, -1, 4, 0, 0, 4},       {false, IPPROTO_IPV6, 0, 4, 0, 1, 0},
		{false, SOL_RAW, 6, 4, 0, 1, 6},             {false, SOL_RAW, 8, 2, -EINVAL, 1, 6},
		{true, IPPROTO_IPV6, 2, 4, -EINVAL, 1, 2},   {true, IPPROTO_IPV6, -1, 4, -EINVAL, 1, 2},
		{true, SOL_RAW, 4, 4, 0, 1, 4},
	};
	for (const opt_case &c : cases) {
		struct sock *sk = c.icmp ? icmp : test;
		KTEST_EXPECT_EQ(t, set_int(sk, c.level, IPV6_CHECKSUM, c.val, c.len), c.ret);
		KTEST_EXPECT_EQ(t, raw6_sk(sk)->checksum, c.checksum);
		KTEST_EXPECT_EQ(t, raw6_sk(sk)->offset, c.offset);
	}
	KTEST_EXPECT_EQ(t, set_int(test, SOL_RAW, 99, 0), -ENOPROTOOPT);
}

// With the option on, a send carries a correct sum at the offset and a
// receiver with it on drops a packet whose sum is wrong, while one with
// it off takes it.
KTEST(raw6, checksum_computed_on_send_and_verified_on_receive)
{
	fixture f(t);
	KTEST_ASSERT(t, f.ok);
	struct sock *tx = f.raw(t, PROTO_TEST);
	struct sock *rx = f.raw(t, PROTO_TEST);
	struct sock *plain = f.raw(t, PROTO_TEST);
	KTEST_ASSERT(t, tx && rx && plain);
	const struct in6_addr lo = loopback6();
	KTEST_ASSERT(t, ipv6_chk_addr(f.net, &lo, f.lo, 0));

	KTEST_EXPECT_EQ(t, set_int(tx, IPPROTO_IPV6, IPV6_CHECKSUM, 4), 0);
	KTEST_EXPECT_EQ(t, set_int(rx, IPPROTO_IPV6, IPV6_CHECKSUM, 4), 0);

	u8 payload[20];
	for (unsigned int i = 0; i < sizeof(payload); i++)
		payload[i] = (u8)(i * 7 + 1);
	payload[4] = payload[5] = 0;
	KTEST_EXPECT_EQ(t, send_to(tx, loopback6(), 0, payload, sizeof(payload)), (int)sizeof(payload));

	u8 got[32] = {};
	KTEST_EXPECT_EQ(t, recv_from(rx, got, sizeof(got)), (int)sizeof(payload));
	KTEST_EXPECT(t, got[4] || got[5]);
	KTEST_EXPECT_EQ(t, pseudo_fold(got, sizeof(payload), PROTO_TEST), 0);
	KTEST_EXPECT_EQ(t, memcmp(got + 6, payload + 6, sizeof(payload) - 6), 0);
	KTEST_EXPECT_EQ(t, recv_from(plain, got, sizeof(got)), (int)sizeof(payload));
	KTEST_EXPECT_EQ(t, recv_from(tx, got, sizeof(got)), (int)sizeof(payload));

	// A wrong sum: the checking socket counts a drop, the other reads it.
	got[6] ^= 0xff;
	const int drops = atomic_read(&rx->sk_drops);
	KTEST_EXPECT(t, deliver(f, PROTO_TEST, got, sizeof(payload)));
	KTEST_EXPECT_EQ(t, queued(rx), 0);
	KTEST_EXPECT_EQ(t, atomic_read(&rx->sk_drops), drops + 1);
	KTEST_EXPECT_EQ(t, recv_from(rx, got, sizeof(got), MSG_DONTWAIT), -EAGAIN);
	KTEST_EXPECT_EQ(t, recv_from(plain, got, sizeof(got), MSG_DONTWAIT), (int)sizeof(payload));

	// The field must lie inside the payload.
	KTEST_EXPECT_EQ(t, set_int(tx, IPPROTO_IPV6, IPV6_CHECKSUM, 10), 0);
	KTEST_EXPECT_EQ(t, send_to(tx, loopback6(), 0, payload, 10), -EINVAL);
	KTEST_EXPECT_EQ(t, send_to(tx, loopback6(), 0, payload, 12), 12);
}

// Raw IPv6 sockets bind only this host's IPv6 addresses, scoped ones
// with an interface.
KTEST(raw6, bind_refuses_foreign_and_mapped_addresses)
{
	fixture f(t);
	KTEST_ASSERT(t, f.ok);

	struct bind_case {
		u8 addr[16];
		sa_family_t family;
		int len;
		bool on_lo; // the scope id names loopback
		int ret;
	};
	const bind_case cases[] = {
		{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 1}, AF_INET6, 28, false, -EADDRNOTAVAIL},
		{{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, AF_INET6, 28, false, -EADDRNOTAVAIL},
		{{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, AF_INET6, 28, false, -EINVAL},
		{{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, AF_INET6, 28, true, -EADDRNOTAVAIL},
		{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, AF_INET6, 20, false, -EINVAL},
		{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, AF_INET, 28, false, -EINVAL},
		{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, AF_INET6, 24, false, 0},
		{{0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, AF_INET6, 28, true, 0},
		{{}, AF_INET6, 28, false, 0},
	};
	for (const bind_case &c : cases) {
		struct sock *sk = f.raw(t, PROTO_TEST);
		KTEST_ASSERT(t, sk != nullptr);
		struct sockaddr_in6 sin6 = {};
		sin6.sin6_family = c.family;
		memcpy(&sin6.sin6_addr, c.addr, 16);
		sin6.sin6_scope_id = c.on_lo ? (u32)f.lo->ifindex : 0;
		KTEST_EXPECT_EQ(t, rawv6_bind(sk, (struct sockaddr *)&sin6, c.len), c.ret);
		if (c.ret == 0) {
			KTEST_EXPECT_EQ(t, memcmp(sk->sk_v6_rcv_saddr, c.addr, 16), 0);
			// A multicast bind leaves the source to the device.
			const u8 none[16] = {};
			KTEST_EXPECT_EQ(t, memcmp(&inet6_sk(sk)->saddr, c.addr[0] == 0xff ? none : c.addr, 16), 0);
		}
		sock_release(sk->sk_socket);
		f.n--;
	}
}

// What a send refuses before anything goes out.
KTEST(raw6, sendmsg_refusals)
{
	fixture f(t);
	KTEST_ASSERT(t, f.ok);
	struct sock *icmp = f.raw(t, IPPROTO_ICMPV6);
	struct sock *test = f.raw(t, PROTO_TEST);
	struct sock *any = f.raw(t, IPPROTO_RAW);
	KTEST_ASSERT(t, icmp && test && any);
	KTEST_EXPECT(t, inet_test_bit(INET_FLAGS_HDRINCL, any));

	const u8 data[64] = {128, 0};
	struct send_case {
		struct sock *sk;
		u16 port;
		size_t len;
		int flags;
		int namelen;
		sa_family_t family;
		int ret;
	};
	const send_case cases[] = {
		{icmp, 17, 8, 0, 28, AF_INET6, -EINVAL},        // another protocol than the socket's
		{test, 300, 8, 0, 28, AF_INET6, -EINVAL},       // no such protocol
		{test, 0, 8, MSG_OOB, 28, AF_INET6, -EOPNOTSUPP},
		{test, 0, 8, 0, 20, AF_INET6, -EINVAL},         // shorter than an IPv6 address
		{test, 0, 8, 0, 28, AF_INET, -EAFNOSUPPORT},
		{any, 0, 39, 0, 28, AF_INET6, -EINVAL},         // shorter than an IPv6 header
		{any, 0, 40, MSG_PROBE, 28, AF_INET6, 40},      // a probe sends nothing
		{icmp, 58, 8, 0, 28, AF_INET6, 8},
	};
	for (const send_case &c : cases)
		KTEST_EXPECT_EQ(t, send_to(c.sk, loopback6(), c.port, data, c.len, c.flags, c.namelen, c.family), c.ret);

	// Unconnected and without a name there is nowhere to send.
	struct msghdr msg = {};
	struct kvec vec = {(void *)data, 8};
	KTEST_EXPECT_EQ(t, kernel_sendmsg(test->sk_socket, &msg, &vec, 1, 8), -EDESTADDRREQ);

	// Header-included sends larger than the device fail locally.
	KTEST_EXPECT_EQ(t, send_to(any, loopback6(), 0, data, (size_t)f.lo->mtu + 1), -EMSGSIZE);

	// Protocol 255 sends any protocol when it builds no header.
	KTEST_EXPECT_EQ(t, set_int(any, IPPROTO_IPV6, IPV6_HDRINCL, 0), 0);
	struct sock *udp_rx = f.raw(t, IPPROTO_UDP);
	KTEST_ASSERT(t, udp_rx != nullptr);
	KTEST_EXPECT_EQ(t, send_to(any, loopback6(), IPPROTO_UDP, data, 8), 8);
	u8 got[16];
	KTEST_EXPECT_EQ(t, recv_from(udp_rx, got, sizeof(got)), 8);
}

// ICMPv6, neighbour discovery and MLD send from raw ICMPv6 sockets of
// their own, each with its hop limit, none of them in the raw table: an
// ICMPv6 packet finds no socket to copy it to.
KTEST(raw6, control_sockets_stay_out_of_the_table)
{
	fixture f(t);
	KTEST_ASSERT(t, f.ok);

	local_bh_disable();
	struct sock *icmp = icmpv6_xmit_lock(f.net);
	KTEST_EXPECT(t, icmp != nullptr);
	if (icmp) {
		KTEST_EXPECT(t, sk_unhashed(icmp));
		KTEST_EXPECT_EQ(t, icmp->sk_type, SOCK_RAW);
		KTEST_EXPECT_EQ(t, icmp->sk_protocol, IPPROTO_ICMPV6);
		icmpv6_xmit_unlock(icmp);
	}
	local_bh_enable();

	struct ctl_case {
		struct sock *sk;
		int hop_limit;
	};
	const ctl_case cases[] = {
		{f.net->ipv6.ndisc_sk, 255},
		{f.net->ipv6.igmp_sk, 1},
		{f.net->ipv6.mc_autojoin_sk, 1},
	};
	for (const ctl_case &c : cases) {
		KTEST_EXPECT(t, c.sk != nullptr);
		if (!c.sk)
			continue;
		KTEST_EXPECT(t, sk_unhashed(c.sk));
		KTEST_EXPECT_EQ(t, c.sk->sk_type, SOCK_RAW);
		KTEST_EXPECT_EQ(t, c.sk->sk_protocol, IPPROTO_ICMPV6);
		KTEST_EXPECT(t, net_eq(sock_net(c.sk), f.net));
		KTEST_EXPECT_EQ(t, inet6_sk(c.sk)->hop_limit, c.hop_limit);
	}

	const u8 echo[8] = {ICMPV6_ECHO_REQUEST, 0, 0, 0, 0, 1, 0, 1};
	KTEST_EXPECT(t, !deliver(f, IPPROTO_ICMPV6, echo, sizeof(echo)));
}

} // namespace raw6_ktest
