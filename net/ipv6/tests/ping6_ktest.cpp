// In-kernel tests of ICMPv6 echo sockets: replies and errors reach the
// IPv6 socket of their identifier and no IPv4 one, errors by their
// conversion; each request carries the socket's identifier.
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
#include <korvu/ping.h>
#include <korvu/raw.h>
#include <korvu/seqlock.h>
#include <korvu/skbuff.h>
#include <korvu/sock.h>
#include <korvu/string.h>
#include <korvu/uio.h>
#include <uapi/korvu/icmpv6.h>
#include <uapi/korvu/if_ether.h>
#include <uapi/korvu/in.h>
#include <uapi/korvu/in6.h>
#include <uapi/korvu/socket.h>

#include "../../ipv4/tests/lo_net.h"

namespace ping6_ktest {

namespace {

struct in6_addr loopback6()
{
	struct in6_addr a = {};
	a.s6_addr[15] = 1;
	return a;
}

// A namespace whose every group may make ping sockets, with sockets of
// the test's own released before it goes.
struct fixture : ktest_lo_net {
	struct socket *socks[4] = {};
	int n = 0;

	explicit fixture(struct ktest *t) : ktest_lo_net(t)
	{
		if (!net)
			return;
		write_seqlock(&net->ipv4.ping_group_range.lock);
		net->ipv4.ping_group_range.range[0] = make_kgid(&init_user_ns, 0);
		net->ipv4.ping_group_range.range[1] = make_kgid(&init_user_ns, 0);
		write_sequnlock(&net->ipv4.ping_group_range.lock);
	}
	~fixture()
	{
		for (int i = 0; i < n; i++)
			sock_release(socks[i]);
	}
	struct sock *create(struct ktest *t, int family, int type, int protocol)
	{
		struct socket *sock = nullptr;
		int err = sock_create_kern(net, family, type, protocol, &sock);
		KTEST_EXPECT_EQ(t, err, 0);
		if (err)
			return nullptr;
		socks[n++] = sock;
		sock->sk->sk_rcvtimeo = 20 * HZ; // a lost datagram fails the case, not the boot
		return sock->sk;
	}
	// An IPv6 ping socket bound to identifier ident.
	struct sock *ping6(struct ktest *t, u16 ident)
	{
		struct sock *sk = create(t, AF_INET6, SOCK_DGRAM, IPPROTO_ICMPV6);
		if (!sk)
			return nullptr;
		struct sockaddr_in6 sin6 = {};
		sin6.sin6_family = AF_INET6;
		sin6.sin6_port = htons(ident);
		KTEST_EXPECT_EQ(t, kernel_bind(sk->sk_socket, (struct sockaddr *)&sin6, sizeof(sin6)), 0);
		return sk;
	}
	fixture(const fixture &) = delete;
	fixture &operator=(const fixture &) = delete;
};

// An ICMPv6 message from ::1 to ::1 as ICMPv6's receive path holds it,
// transport header at the message: an echo reply of identifier ident,
// or an error of type and code quoting an echo request of ident.
struct sk_buff *icmp6_packet(fixture &f, u8 type, u8 code, u16 ident)
{
	const bool error = type < 128;
	const unsigned int len = sizeof(struct icmp6hdr) + (error ? sizeof(struct ipv6hdr) + 8 : 8);
	struct sk_buff *skb = alloc_skb(128 + 40 + len, GFP_KERNEL);
	if (!skb)
		return nullptr;
	skb_reserve(skb, 128);
	skb_reset_network_header(skb);
	auto *hdr = (struct ipv6hdr *)skb_put_zero(skb, sizeof(struct ipv6hdr));
	ip6_flow_hdr(hdr, 0, 0);
	hdr->payload_len = htons((u16)len);
	hdr->nexthdr = IPPROTO_ICMPV6;
	hdr->hop_limit = 64;
	hdr->saddr = loopback6();
	hdr->daddr = loopback6();
	skb_set_transport_header(skb, sizeof(struct ipv6hdr));
	auto *icmp = (struct icmp6hdr *)skb_put_zero(skb, sizeof(struct icmp6hdr));
	icmp->icmp6_type = type;
	icmp->icmp6_code = code;
	struct icmp6hdr *echo = icmp;
	if (error) {
		auto *inner = (struct ipv6hdr *)skb_put_zero(skb, sizeof(struct ipv6hdr));
		*inner = *hdr;
		inner->payload_len = htons(8);
		echo = (struct icmp6hdr *)skb_put_zero(skb, sizeof(struct icmp6hdr));
		echo->icmp6_type = ICMPV6_ECHO_REQUEST;
	} else {
		skb_put_zero(skb, 8);
	}
	echo->icmp6_identifier = htons(ident);
	echo->icmp6_sequence = htons(3);
	skb_pull(skb, sizeof(struct ipv6hdr) + sizeof(struct icmp6hdr));
	skb->dev = f.lo;
	skb->skb_iif = f.lo->ifindex;
	skb->protocol = htons(ETH_P_IPV6);
	memset(skb->cb, 0, sizeof(skb->cb));
	IP6CB(skb)->iif = f.lo->ifindex;
	return skb;
}

int queued(struct sock *sk) { return (int)skb_queue_len(&sk->sk_receive_queue); }

} // namespace

// An echo reply reaches the IPv6 socket of its identifier only, not an
// IPv4 one holding the same identifier nor another IPv6 one.
KTEST(ping6, reply_reaches_its_identifier_and_family)
{
	fixture f(t);
	KTEST_ASSERT(t, f.ok);
	struct sock *mine = f.ping6(t, 5000);
	struct sock *other = f.ping6(t, 5001);
	struct sock *v4 = f.create(t, AF_INET, SOCK_DGRAM, IPPROTO_ICMP);
	KTEST_ASSERT(t, mine && other && v4);
	struct sockaddr_in sin = {};
	sin.sin_family = AF_INET;
	sin.sin_port = htons(5002);
	KTEST_EXPECT_EQ(t, kernel_bind(v4->sk_socket, (struct sockaddr *)&sin, sizeof(sin)), 0);

	struct reply_case {
		u16 ident;
		int mine, other;
		bool taken;
	};
	const reply_case cases[] = {
		{5000, 1, 0, true},
		{5001, 0, 1, true},
		{5002, 0, 0, false}, // the IPv4 socket's identifier
		{5003, 0, 0, false},
	};
	for (const reply_case &c : cases) {
		struct sk_buff *skb = icmp6_packet(f, ICMPV6_ECHO_REPLY, 0, c.ident);
		KTEST_ASSERT(t, skb != nullptr);
		rcu_read_lock();
		local_bh_disable();
		const enum skb_drop_reason reason = ping_rcv(skb);
		local_bh_enable();
		rcu_read_unlock();
		kfree_skb(skb);
		KTEST_EXPECT_EQ(t, reason == SKB_NOT_DROPPED_YET, c.taken);
		KTEST_EXPECT_EQ(t, queued(mine), c.mine);
		KTEST_EXPECT_EQ(t, queued(other), c.other);
		KTEST_EXPECT_EQ(t, queued(v4), 0);
		skb_queue_purge(&mine->sk_receive_queue);
		skb_queue_purge(&other->sk_receive_queue);
	}
}

// An error about an echo request fails a connected socket when it is
// hard; soft ones and unconnected sockets without the error queue are
// left alone.
KTEST(ping6, errors_by_their_conversion)
{
	struct err_case {
		u8 type, code;
		bool connected;
		int sk_err;
	};
	const err_case cases[] = {
		{ICMPV6_DEST_UNREACH, ICMPV6_PORT_UNREACH, true, ECONNREFUSED},
		{ICMPV6_DEST_UNREACH, ICMPV6_ADM_PROHIBITED, true, EACCES},
		{ICMPV6_PARAMPROB, 0, true, EPROTO},
		{ICMPV6_DEST_UNREACH, ICMPV6_NOROUTE, true, 0}, // soft
		{ICMPV6_TIME_EXCEED, 0, true, 0},                 // soft
		{ICMPV6_DEST_UNREACH, ICMPV6_PORT_UNREACH, false, 0},
	};
	for (const err_case &c : cases) {
		fixture f(t);
		KTEST_ASSERT(t, f.ok);
		struct sock *sk = f.ping6(t, 6000);
		KTEST_ASSERT(t, sk != nullptr);
		if (c.connected)
			sk->sk_state = TCP_ESTABLISHED;
		struct sk_buff *skb = icmp6_packet(f, c.type, c.code, 6000);
		KTEST_ASSERT(t, skb != nullptr);
		rcu_read_lock();
		local_bh_disable();
		ping_err(skb, sizeof(struct ipv6hdr), 0);
		local_bh_enable();
		rcu_read_unlock();
		kfree_skb(skb);
		KTEST_EXPECT_EQ(t, READ_ONCE(sk->sk_err), c.sk_err);
		sk->sk_state = TCP_CLOSE;
	}
}

// Whatever identifier the caller writes, the request carries the
// socket's, with a correct sum; a raw ICMPv6 socket sees it go by.
KTEST(ping6, request_carries_the_socket_identifier)
{
	fixture f(t);
	KTEST_ASSERT(t, f.ok);
	struct sock *sk = f.ping6(t, 7000);
	struct sock *raw = f.create(t, AF_INET6, SOCK_RAW, IPPROTO_ICMPV6);
	KTEST_ASSERT(t, sk && raw);

	u8 req[16] = {ICMPV6_ECHO_REQUEST, 0, 0, 0, 0x12, 0x34, 0, 9};
	memcpy(req + 8, "korvu v6", 8);
	struct sockaddr_in6 to = {};
	to.sin6_family = AF_INET6;
	to.sin6_addr = loopback6();
	struct msghdr msg = {};
	msg.msg_name = &to;
	msg.msg_namelen = sizeof(to);
	struct kvec vec = {req, sizeof(req)};
	KTEST_EXPECT_EQ(t, kernel_sendmsg(sk->sk_socket, &msg, &vec, 1, sizeof(req)), (int)sizeof(req));

	// The raw socket sees the request, then the reply.
	const u8 types[] = {ICMPV6_ECHO_REQUEST, ICMPV6_ECHO_REPLY};
	for (u8 type : types) {
		u8 got[32] = {};
		struct msghdr rmsg = {};
		struct kvec rvec = {got, sizeof(got)};
		KTEST_EXPECT_EQ(t, kernel_recvmsg(raw->sk_socket, &rmsg, &rvec, 1, sizeof(got), 0), (int)sizeof(req));
		KTEST_EXPECT_EQ(t, got[0], type);
		KTEST_EXPECT_EQ(t, (got[4] << 8) | got[5], 7000);
		KTEST_EXPECT_EQ(t, got[7], 9);
		KTEST_EXPECT_EQ(t, memcmp(got + 8, req + 8, 8), 0);
		const struct in6_addr lo = loopback6();
		KTEST_EXPECT_EQ(t, (u16)csum_ipv6_magic(&lo, &lo, sizeof(req), IPPROTO_ICMPV6,
						       csum_partial(got, sizeof(req), 0)),
				0);
	}
	u8 got[32] = {};
	struct msghdr rmsg = {};
	struct kvec rvec = {got, sizeof(got)};
	KTEST_EXPECT_EQ(t, kernel_recvmsg(sk->sk_socket, &rmsg, &rvec, 1, sizeof(got), 0), (int)sizeof(req));
	KTEST_EXPECT_EQ(t, got[0], ICMPV6_ECHO_REPLY);
	KTEST_EXPECT_EQ(t, (got[4] << 8) | got[5], 7000);
}

} // namespace ping6_ktest
