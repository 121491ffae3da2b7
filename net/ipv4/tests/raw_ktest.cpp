// In-kernel tests of raw IPv4 socket delivery: which hashed sockets get a
// copy of a local packet, the ICMP type filter, and full receive buffers.
#include <korvu/errno.h>
#include <korvu/errqueue.h>
#include <korvu/inet_sock.h>
#include <korvu/ip.h>
#include <korvu/ktest.h>
#include <korvu/net.h>
#include <korvu/net_namespace.h>
#include <korvu/netdevice.h>
#include <korvu/raw.h>
#include <korvu/rtnetlink.h>
#include <korvu/skbuff.h>
#include <korvu/sock.h>
#include <korvu/sockptr.h>
#include <korvu/string.h>
#include <korvu/uio.h>
#include <korvu/user_namespace.h>
#include <uapi/korvu/icmp.h>
#include <uapi/korvu/if_ether.h>
#include <uapi/korvu/in.h>
#include <uapi/korvu/socket.h>

#include "lo_net.h"

namespace raw_ktest {

namespace {

struct proto raw_test_prot = {
	.obj_size = sizeof(struct raw_sock),
	/* The table hashing goes by, as the real protocol's. */
	.h = {.raw_hash = &raw_v4_hashinfo},
	.name = "KTESTRAW",
};
bool registered;

struct raw_case_sock {
	__be32 bound = 0;
	__be32 peer = 0;
	u32 filter = 0;
	bool full = false;
	int num = IPPROTO_ICMP;
};

// A namespace with loopback up and hashed raw sockets; all undone on
// every way out.
struct fixture : ktest_lo_net {
	struct sock *sks[3] = {};
	int n = 0;

	fixture(struct ktest *t, const raw_case_sock *specs, int count) : ktest_lo_net(t)
	{
		if (!registered)
			registered = proto_register(&raw_test_prot, 1) == 0;
		KTEST_ASSERT(t, registered);
		KTEST_ASSERT(t, net != nullptr);
		for (; n < count; n++) {
			struct sock *sk = sk_alloc(net, PF_INET, GFP_KERNEL, &raw_test_prot, 1);
			KTEST_ASSERT(t, sk != nullptr);
			sock_init_data(nullptr, sk);
			sk->sk_type = SOCK_RAW;
			sk->sk_protocol = specs[n].num;
			inet_sk(sk)->inet_num = specs[n].num;
			inet_sk(sk)->inet_rcv_saddr = specs[n].bound;
			inet_sk(sk)->inet_daddr = specs[n].peer;
			raw_sk(sk)->filter.data = specs[n].filter;
			if (specs[n].full)
				sk->sk_rcvbuf = 0;
			raw_hash_sk(sk);
			sks[n] = sk;
		}
	}
	~fixture()
	{
		for (int i = 0; i < n; i++) {
			raw_unhash_sk(sks[i]);
			skb_queue_purge(&sks[i]->sk_receive_queue);
			sk_free(sks[i]);
		}
	}
};

// A packet from 127.0.0.5 to 127.0.0.1 of the given protocol whose
// transport part is the given bytes, as the receive path holds it.
struct sk_buff *packet(struct net *net, int protocol, const u8 *l4, unsigned int l4len)
{
	struct sk_buff *skb = alloc_skb(128, GFP_KERNEL);
	if (!skb)
		return nullptr;
	ktest_put_iphdr(skb, (u8)protocol, htonl(0x7f000005), htonl(0x7f000001), l4len);
	memcpy(skb_put(skb, l4len), l4, l4len);
	skb_pull(skb, sizeof(struct iphdr));
	skb_reset_transport_header(skb);
	ktest_from_loopback(skb, net);
	return skb;
}

} // namespace

// Which sockets get the packet, and whether it counts as delivered.
KTEST(raw, delivery_by_address_filter_and_room)
{
	const u8 echo[8] = {8, 0, 0, 0, 0, 1, 0, 1};
	const u8 type40[8] = {40, 0, 0, 0, 0, 0, 0, 0};
	const u8 shortic[4] = {0, 0, 0, 0};
	const __be32 other = htonl(0x7f000009);

	struct cs {
		raw_case_sock socks[2];
		const u8 *l4;
		unsigned int l4len;
		int protocol;
		int delivered;
		unsigned int queued[2];
		int drops[2];
	};
	const cs cases[] = {
		// Both ICMP sockets, one filtering echo requests: both count.
		{{{0, 0, 1u << 8, false, IPPROTO_ICMP}, {}}, echo, 8, IPPROTO_ICMP, 1, {0, 1}, {0, 0}},
		// Types from 32 up pass every filter.
		{{{0, 0, ~0u, false, IPPROTO_ICMP}, {}}, type40, 8, IPPROTO_ICMP, 1, {1, 1}, {0, 0}},
		// A header too short for a type reaches no ICMP socket.
		{{{}, {}}, shortic, 4, IPPROTO_ICMP, 1, {0, 0}, {0, 0}},
		// Bound and connected addresses must match the packet.
		{{{other, 0, 0, false, IPPROTO_ICMP}, {0, htonl(0x7f000005), 0, false, IPPROTO_ICMP}}, echo, 8,
		 IPPROTO_ICMP, 1, {0, 1}, {0, 0}},
		{{{0, other, 0, false, IPPROTO_ICMP}, {htonl(0x7f000001), 0, 0, false, IPPROTO_ICMP}}, echo, 8,
		 IPPROTO_ICMP, 1, {0, 1}, {0, 0}},
		// A full socket counts a drop and no delivery.
		{{{0, 0, 0, true, IPPROTO_ICMP}, {other, 0, 0, false, IPPROTO_ICMP}}, echo, 8, IPPROTO_ICMP, 0, {0, 0},
		 {1, 0}},
		// Other protocols go only to their own sockets, unfiltered.
		{{{0, 0, ~0u, false, IPPROTO_UDP}, {0, 0, 0, false, IPPROTO_ICMP}}, echo, 8, IPPROTO_UDP, 1, {1, 0},
		 {0, 0}},
	};
	for (const cs &c : cases) {
		fixture f(t, c.socks, 2);
		KTEST_ASSERT(t, f.n == 2);
		struct sk_buff *skb = packet(f.net, c.protocol, c.l4, c.l4len);
		KTEST_ASSERT(t, skb != nullptr);
		KTEST_EXPECT_EQ(t, raw_local_deliver(skb, c.protocol), c.delivered);
		for (int i = 0; i < 2; i++) {
			KTEST_EXPECT_EQ(t, skb_queue_len(&f.sks[i]->sk_receive_queue), c.queued[i]);
			KTEST_EXPECT_EQ(t, atomic_read(&f.sks[i]->sk_drops), c.drops[i]);
		}
		// A copy starts at the IP header.
		struct sk_buff *got = skb_peek(&f.sks[1]->sk_receive_queue);
		if (got) {
			KTEST_EXPECT_EQ(t, got->len, sizeof(struct iphdr) + c.l4len);
			KTEST_EXPECT_EQ(t, got->data[0], 0x45);
		}
		kfree_skb(skb);
	}
}

// Sockets of another namespace never match.
KTEST(raw, match_keeps_to_its_namespace)
{
	raw_case_sock spec = {};
	fixture a(t, &spec, 1);
	fixture b(t, &spec, 1);
	KTEST_ASSERT(t, a.n == 1 && b.n == 1);
	KTEST_EXPECT(t, raw_v4_match(a.net, a.sks[0], IPPROTO_ICMP, 1, 2, 1, 0));
	KTEST_EXPECT(t, !raw_v4_match(b.net, a.sks[0], IPPROTO_ICMP, 1, 2, 1, 0));
	KTEST_EXPECT(t, !raw_v4_match(a.net, a.sks[0], IPPROTO_UDP, 1, 2, 1, 0));
	a.sks[0]->sk_bound_dev_if = 3;
	KTEST_EXPECT(t, !raw_v4_match(a.net, a.sks[0], IPPROTO_ICMP, 1, 2, 1, 0));
	KTEST_EXPECT(t, raw_v4_match(a.net, a.sks[0], IPPROTO_ICMP, 1, 2, 3, 0));
	KTEST_EXPECT(t, raw_v4_match(a.net, a.sks[0], IPPROTO_ICMP, 1, 2, 1, 3));
	a.sks[0]->sk_bound_dev_if = 0;
}

// The ICMP filter option: only on ICMP sockets, a short value replaces
// only its leading bytes, a long one is cut to the filter; other levels
// are the IPv4 options.
KTEST(raw, icmp_filter_option)
{
	raw_case_sock specs[2] = {{0, 0, 0xffffffffu, false, IPPROTO_ICMP}, {0, 0, 0, false, IPPROTO_TCP}};
	fixture f(t, specs, 2);
	KTEST_ASSERT(t, f.n == 2);
	struct sock *icmp = f.sks[0];

	const u8 two[2] = {0x01, 0x00};
	KTEST_EXPECT_EQ(t, raw_setsockopt(icmp, SOL_RAW, ICMP_FILTER, KERNEL_SOCKPTR((void *)two), 2), 0);
	KTEST_EXPECT_EQ(t, raw_sk(icmp)->filter.data, 0xffff0001u);
	const u8 eight[8] = {0x00, 0x01, 0x00, 0x00, 0xee, 0xee, 0xee, 0xee};
	KTEST_EXPECT_EQ(t, raw_setsockopt(icmp, SOL_RAW, ICMP_FILTER, KERNEL_SOCKPTR((void *)eight), 8), 0);
	KTEST_EXPECT_EQ(t, raw_sk(icmp)->filter.data, 0x00000100u);
	KTEST_EXPECT_EQ(t, raw_setsockopt(icmp, SOL_RAW, 2, KERNEL_SOCKPTR((void *)eight), 4), -ENOPROTOOPT);
	KTEST_EXPECT_EQ(t, raw_setsockopt(f.sks[1], SOL_RAW, ICMP_FILTER, KERNEL_SOCKPTR((void *)eight), 4),
			-EOPNOTSUPP);

	int ttl = 9;
	KTEST_EXPECT_EQ(t, raw_setsockopt(icmp, 0, IP_TTL, KERNEL_SOCKPTR(&ttl), sizeof(ttl)), 0);
	KTEST_EXPECT_EQ(t, inet_sk(icmp)->uc_ttl, 9);
	int one = 1;
	KTEST_EXPECT_EQ(t, raw_setsockopt(icmp, 0, IP_HDRINCL, KERNEL_SOCKPTR(&one), sizeof(one)), 0);
	KTEST_EXPECT(t, inet_test_bit(INET_FLAGS_HDRINCL, icmp));

	// Init clears the filter of an ICMP socket only.
	raw_sk(f.sks[1])->filter.data = 5;
	KTEST_EXPECT_EQ(t, raw_sk_init(icmp), 0);
	KTEST_EXPECT_EQ(t, raw_sk_init(f.sks[1]), 0);
	KTEST_EXPECT_EQ(t, raw_sk(icmp)->filter.data, 0u);
	KTEST_EXPECT_EQ(t, raw_sk(f.sks[1])->filter.data, 5u);
}

// A received datagram reads back whole, IP header first, with its source
// as the name; a short buffer truncates and MSG_TRUNC reports the length.
KTEST(raw, recvmsg_returns_the_datagram)
{
	raw_case_sock spec = {};
	fixture f(t, &spec, 1);
	KTEST_ASSERT(t, f.n == 1);
	const u8 echo[8] = {8, 0, 0, 0, 0, 1, 0, 1};

	for (int round = 0; round < 2; round++) {
		struct sk_buff *skb = packet(f.net, IPPROTO_ICMP, echo, sizeof(echo));
		KTEST_ASSERT(t, skb != nullptr);
		KTEST_EXPECT_EQ(t, raw_local_deliver(skb, IPPROTO_ICMP), 1);
		kfree_skb(skb);
	}

	struct recv_case {
		size_t room;
		int flags;
		int ret;
		bool trunc;
	};
	const recv_case cases[] = {
		{10, MSG_TRUNC | MSG_DONTWAIT, 28, true},
		{64, MSG_DONTWAIT, 28, false},
		{64, MSG_DONTWAIT, -EAGAIN, false},
		{64, MSG_OOB, -EOPNOTSUPP, false},
	};
	for (const recv_case &c : cases) {
		u8 data[64] = {};
		struct sockaddr_in name = {};
		int namelen = 0;
		struct kvec vec = {data, c.room};
		struct msghdr msg = {};
		msg.msg_name = &name;
		iov_iter_kvec(&msg.msg_iter, ITER_DEST, &vec, 1, c.room);
		int ret = raw_recvmsg(f.sks[0], &msg, c.room, c.flags, &namelen);
		KTEST_EXPECT_EQ(t, ret, c.ret);
		KTEST_EXPECT_EQ(t, !!(msg.msg_flags & MSG_TRUNC), c.trunc);
		if (ret > 0) {
			KTEST_EXPECT_EQ(t, data[0], 0x45);
			KTEST_EXPECT_EQ(t, namelen, (int)sizeof(name));
			KTEST_EXPECT_EQ(t, name.sin_family, AF_INET);
			KTEST_EXPECT_EQ(t, name.sin_addr.s_addr, htonl(0x7f000005));
		}
	}
}

// Binding takes local, zero and broadcast addresses (the last with no
// source) and refuses others unless non-local binding is asked for.
KTEST(raw, bind_checks_the_address)
{
	struct cs {
		__be32 addr;
		int len;
		bool freebind;
		int err;
		__be32 saddr;
	};
	const cs cases[] = {
		{htonl(0x7f000001), 16, false, 0, htonl(0x7f000001)},
		{0, 16, false, 0, 0},
		{htonl(0xffffffff), 16, false, 0, 0},
		{htonl(0x0a010203), 16, false, -EADDRNOTAVAIL, 0},
		{htonl(0x0a010203), 16, true, 0, htonl(0x0a010203)},
		{htonl(0x7f000001), 8, false, -EINVAL, 0},
	};
	for (const cs &c : cases) {
		raw_case_sock spec = {};
		fixture f(t, &spec, 1);
		KTEST_ASSERT(t, f.n == 1);
		if (c.freebind)
			ip_sock_set_freebind(f.sks[0]);
		struct sockaddr_in sin = {};
		sin.sin_family = AF_INET;
		sin.sin_addr.s_addr = c.addr;
		KTEST_EXPECT_EQ(t, raw_bind(f.sks[0], (struct sockaddr *)&sin, c.len), c.err);
		if (c.err)
			continue;
		KTEST_EXPECT_EQ(t, inet_sk(f.sks[0])->inet_rcv_saddr, c.addr);
		KTEST_EXPECT_EQ(t, inet_sk(f.sks[0])->inet_saddr, c.saddr);
	}
}

// An abort fails the socket with the error and dissolves its
// association.
KTEST(raw, abort_fails_and_disconnects)
{
	struct net *net = copy_net_ns(CL_NEW_NET_NS, &init_user_ns, &init_net);
	KTEST_ASSERT(t, !IS_ERR(net));
	struct socket *sock = nullptr;
	KTEST_EXPECT_EQ(t, sock_create_kern(net, AF_INET, SOCK_RAW, IPPROTO_ICMP, &sock), 0);
	if (sock) {
		struct sock *sk = sock->sk;
		KTEST_EXPECT(t, sk_hashed(sk));
		inet_sk(sk)->inet_daddr = htonl(0x7f000002);
		sk->sk_state = TCP_ESTABLISHED;
		KTEST_EXPECT_EQ(t, sk->sk_prot->diag_destroy(sk, ECONNABORTED), 0);
		KTEST_EXPECT_EQ(t, sk->sk_err, ECONNABORTED);
		KTEST_EXPECT_EQ(t, sk->sk_state, TCP_CLOSE);
		KTEST_EXPECT_EQ(t, inet_sk(sk)->inet_daddr, 0);
		sock_release(sock);
	}
	put_net(net);
}

namespace {

// An ICMP error from 10.9.9.9 about a datagram of protocol that
// 127.0.0.1 sent to 192.0.2.1 with 8 bytes behind its header, as ICMP
// hands it to raw sockets: data at the embedded header.
struct sk_buff *icmp_error(struct net *net, u8 type, u8 code, u8 protocol)
{
	struct sk_buff *skb = alloc_skb(256, GFP_KERNEL);
	if (!skb)
		return nullptr;
	skb_reset_network_header(skb);
	auto *outer = (struct iphdr *)skb_put(skb, sizeof(struct iphdr));
	memset(outer, 0, sizeof(*outer));
	outer->version = 4;
	outer->ihl = 5;
	outer->protocol = IPPROTO_ICMP;
	outer->saddr = htonl(0x0a090909);
	outer->daddr = htonl(0x7f000001);
	skb_pull(skb, sizeof(*outer));
	skb_reset_transport_header(skb);
	u8 *icmph = (u8 *)skb_put(skb, 8);
	memset(icmph, 0, 8);
	icmph[0] = type;
	icmph[1] = code;
	skb_pull(skb, 8);
	auto *iph = (struct iphdr *)skb_put(skb, sizeof(struct iphdr));
	memset(iph, 0, sizeof(*iph));
	iph->version = 4;
	iph->ihl = 5;
	iph->protocol = protocol;
	iph->saddr = htonl(0x7f000001);
	iph->daddr = htonl(0xc0000201);
	memset(skb_put(skb, 8), 0x77, 8);
	ktest_from_loopback(skb, net);
	return skb;
}

} // namespace

// Which ICMP errors a raw socket hears of, as what, and what part of the
// offending datagram its error queue holds.
KTEST(raw, icmp_error_fan_out)
{
	struct cs {
		u8 type, code;
		int num;
		bool recverr, connected, hdrincl;
		u8 pmtudisc;
		int queued;         // errno on the error queue, 0 for none
		unsigned int qlen;  // bytes of the datagram the record holds
		int sk_err;
	};
	const cs cases[] = {
		{ICMP_DEST_UNREACH, ICMP_HOST_UNREACH, IPPROTO_ICMP, true, false, false, 1, EHOSTUNREACH, 8, EHOSTUNREACH},
		{ICMP_DEST_UNREACH, ICMP_HOST_UNREACH, IPPROTO_ICMP, true, false, true, 1, EHOSTUNREACH, 28, EHOSTUNREACH},
		{ICMP_DEST_UNREACH, ICMP_HOST_UNREACH, IPPROTO_ICMP, false, false, false, 1, 0, 0, 0},
		{ICMP_DEST_UNREACH, ICMP_HOST_UNREACH, IPPROTO_ICMP, false, true, false, 1, 0, 0, 0},
		{ICMP_DEST_UNREACH, ICMP_PORT_UNREACH, IPPROTO_ICMP, false, true, false, 1, 0, 0, ECONNREFUSED},
		{ICMP_DEST_UNREACH, 16, IPPROTO_ICMP, true, false, false, 1, EHOSTUNREACH, 8, EHOSTUNREACH},
		{ICMP_DEST_UNREACH, ICMP_FRAG_NEEDED, IPPROTO_ICMP, false, true, false, 0, 0, 0, 0},
		{ICMP_DEST_UNREACH, ICMP_FRAG_NEEDED, IPPROTO_ICMP, false, true, false, 1, 0, 0, EMSGSIZE},
		{ICMP_SOURCE_QUENCH, 0, IPPROTO_ICMP, true, true, false, 1, 0, 0, 0},
		{ICMP_REDIRECT, 0, IPPROTO_ICMP, true, true, false, 1, 0, 0, 0},
		{ICMP_PARAMETERPROB, 0, IPPROTO_ICMP, false, true, false, 1, 0, 0, EPROTO},
		{ICMP_TIME_EXCEEDED, 0, IPPROTO_ICMP, true, false, false, 1, EHOSTUNREACH, 8, EHOSTUNREACH},
		// A socket of another protocol hears nothing.
		{ICMP_DEST_UNREACH, ICMP_HOST_UNREACH, IPPROTO_UDP, true, true, false, 1, 0, 0, 0},
	};
	for (const cs &c : cases) {
		raw_case_sock spec = {};
		spec.num = c.num;
		fixture f(t, &spec, 1);
		KTEST_ASSERT(t, f.n == 1);
		struct sock *sk = f.sks[0];
		inet_assign_bit(INET_FLAGS_RECVERR, sk, c.recverr);
		inet_assign_bit(INET_FLAGS_HDRINCL, sk, c.hdrincl);
		sk->sk_state = c.connected ? TCP_ESTABLISHED : TCP_CLOSE;
		inet_sk(sk)->pmtudisc = c.pmtudisc;
		struct sk_buff *skb = icmp_error(f.net, c.type, c.code, IPPROTO_ICMP);
		KTEST_ASSERT(t, skb != nullptr);
		raw_icmp_error(skb, IPPROTO_ICMP, c.code == ICMP_FRAG_NEEDED ? 1200 : 0);
		kfree_skb(skb);
		struct sk_buff *err = skb_dequeue(&sk->sk_error_queue);
		KTEST_EXPECT_EQ(t, err ? (int)SKB_EXT_ERR(err)->ee.ee_errno : 0, c.queued);
		KTEST_EXPECT_EQ(t, err ? err->len : 0u, c.qlen);
		if (err)
			kfree_skb(err);
		KTEST_EXPECT_EQ(t, READ_ONCE(sk->sk_err), c.sk_err);
		sk->sk_state = TCP_CLOSE;
	}
}

} // namespace raw_ktest
