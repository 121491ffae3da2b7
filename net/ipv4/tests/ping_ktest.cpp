// In-kernel tests of ping sockets: who may create them, how identifiers
// are handed out and bound, that sends carry the socket's identifier
// with a correct sum, and which echo replies reach a socket.
#include <korvu/cred.h>
#include <korvu/errno.h>
#include <korvu/errqueue.h>
#include <korvu/inet_sock.h>
#include <korvu/ip.h>
#include <korvu/jiffies.h>
#include <korvu/ktest.h>
#include <korvu/net.h>
#include <korvu/net_namespace.h>
#include <korvu/netdevice.h>
#include <korvu/ping.h>
#include <korvu/rtnetlink.h>
#include <korvu/seq_file.h>
#include <korvu/seqlock.h>
#include <korvu/slab.h>
#include <korvu/sprintf.h>
#include <korvu/skbuff.h>
#include <korvu/sock.h>
#include <korvu/string.h>
#include <korvu/uio.h>
#include <korvu/user_namespace.h>
#include <uapi/korvu/icmp.h>
#include <uapi/korvu/if_ether.h>
#include <uapi/korvu/in.h>
#include <uapi/korvu/socket.h>

#include "lo_net.h"

namespace ping_ktest {

namespace {

constexpr __be32 LOOP = htonl(0x7f000001);

void set_range(struct net *net, gid_t low, gid_t high)
{
	write_seqlock(&net->ipv4.ping_group_range.lock);
	net->ipv4.ping_group_range.range[0] = make_kgid(&init_user_ns, low);
	net->ipv4.ping_group_range.range[1] = make_kgid(&init_user_ns, high);
	write_sequnlock(&net->ipv4.ping_group_range.lock);
}

// A namespace of its own with loopback up; its sockets are released
// before it goes.
struct fixture : ktest_lo_net {
	struct socket *socks[8] = {};
	int n = 0;

	explicit fixture(struct ktest *t) : ktest_lo_net(t) {}
	~fixture()
	{
		for (int i = 0; i < n; i++)
			sock_release(socks[i]);
	}
	// A new socket, or the creation error.
	int create(int type, int protocol, struct sock **out)
	{
		struct socket *sock;
		int err = sock_create_kern(net, AF_INET, type, protocol, &sock);
		if (err)
			return err;
		socks[n++] = sock;
		sock->sk->sk_rcvtimeo = 20 * HZ; // a lost datagram fails the case, not the boot
		*out = sock->sk;
		return 0;
	}
	struct sock *ping(struct ktest *t)
	{
		struct sock *sk = nullptr;
		KTEST_EXPECT_EQ(t, create(SOCK_DGRAM, IPPROTO_ICMP, &sk), 0);
		return sk;
	}
};

int bind_to(struct sock *sk, sa_family_t family, __be32 addr, u16 ident)
{
	struct sockaddr_in sin = {};
	sin.sin_family = family;
	sin.sin_addr.s_addr = addr;
	sin.sin_port = htons(ident);
	return kernel_bind(sk->sk_socket, (struct sockaddr *)&sin, sizeof(sin));
}

u16 ident_of(const struct sock *sk) { return inet_sk(sk)->inet_num; }

// The folded ones' complement sum of len bytes: 0 over a correct packet.
u16 fold_sum(const u8 *p, unsigned int len) { return csum_fold(csum_partial(p, len, 0)); }

int send_to(struct sock *sk, const void *data, size_t len, int flags)
{
	struct sockaddr_in sin = {};
	sin.sin_family = AF_INET;
	sin.sin_addr.s_addr = LOOP;
	struct msghdr msg = {};
	msg.msg_name = &sin;
	msg.msg_namelen = sizeof(sin);
	msg.msg_flags = flags;
	struct kvec vec = {(void *)data, len};
	return kernel_sendmsg(sk->sk_socket, &msg, &vec, 1, len);
}

int recv_from(struct sock *sk, void *buf, size_t len, int flags, struct sockaddr_in *from, int *msg_flags)
{
	struct msghdr msg = {};
	msg.msg_name = from;
	msg.msg_namelen = from ? sizeof(*from) : 0;
	struct kvec vec = {buf, len};
	int rc = kernel_recvmsg(sk->sk_socket, &msg, &vec, 1, len, flags);
	if (msg_flags)
		*msg_flags = msg.msg_flags;
	return rc;
}

// An echo reply with identifier ident from 127.0.0.1 to daddr, as ICMP's
// receive path hands it over: transport header at the ICMP header, data
// behind it.
struct sk_buff *echo_reply(struct net *net, u16 ident, __be32 daddr, const u8 *payload, unsigned int plen)
{
	struct sk_buff *skb = alloc_skb(128 + plen, GFP_KERNEL);
	if (!skb)
		return nullptr;
	ktest_put_iphdr(skb, IPPROTO_ICMP, LOOP, daddr, sizeof(struct icmphdr) + plen);
	skb_pull(skb, sizeof(struct iphdr));
	skb_reset_transport_header(skb);
	auto *icmph = (struct icmphdr *)skb_put(skb, sizeof(struct icmphdr));
	memset(icmph, 0, sizeof(*icmph));
	icmph->type = ICMP_ECHOREPLY;
	icmph->un.echo.id = htons(ident);
	icmph->un.echo.sequence = htons(7);
	memcpy(skb_put(skb, plen), payload, plen);
	skb_pull(skb, sizeof(struct icmphdr));
	ktest_from_loopback(skb, net);
	return skb;
}

} // namespace

// Creation needs the effective group or a supplementary group inside the
// namespace's range; the default range (1, 0) admits nobody, group 0 too.
KTEST(ping, group_range_gate)
{
	struct cs {
		gid_t low, high;
		gid_t egid;
		gid_t groups[2];
		int ngroups;
		int err;
	};
	const cs cases[] = {
		{1, 0, 0, {}, 0, -EACCES},           // the default
		{0, 0, 0, {}, 0, 0},                 // group 0 admitted
		{100, 200, 150, {}, 0, 0},           // effective group inside
		{100, 200, 0, {150}, 1, 0},          // only a supplementary group inside
		{100, 200, 0, {99, 201}, 2, -EACCES}, // both just outside
		{100, 200, 200, {}, 0, 0},           // the upper bound is inside
	};
	for (const cs &c : cases) {
		fixture f(t);
		set_range(f.net, c.low, c.high);
		struct cred *cred = prepare_creds();
		KTEST_ASSERT(t, cred != nullptr);
		struct group_info *gi = groups_alloc(c.ngroups);
		KTEST_ASSERT(t, gi != nullptr);
		for (int i = 0; i < c.ngroups; i++)
			gi->gid[i] = make_kgid(&init_user_ns, c.groups[i]);
		groups_sort(gi);
		set_groups(cred, gi);
		put_group_info(gi);
		cred->egid = make_kgid(&init_user_ns, c.egid);
		const struct cred *old = override_creds(cred);
		struct sock *sk = nullptr;
		int err = f.create(SOCK_DGRAM, IPPROTO_ICMP, &sk);
		revert_creds(old);
		put_cred(cred);
		KTEST_EXPECT_EQ(t, err, c.err);
	}
}

// Automatic identifiers follow one another, skip those held in the
// namespace, and never clash with an explicit bind; another namespace
// may hold the same identifier; held identifiers are shared only between
// sockets that both allow reuse.
KTEST(ping, identifier_allocation)
{
	fixture f(t);
	fixture g(t);
	set_range(f.net, 0, 0);
	set_range(g.net, 0, 0);
	struct sock *a = f.ping(t), *b = f.ping(t), *c = f.ping(t), *d = f.ping(t), *e = f.ping(t);
	struct sock *other = g.ping(t);
	KTEST_ASSERT(t, a && b && c && d && e && other);

	KTEST_ASSERT_EQ(t, bind_to(a, AF_INET, 0, 0), 0);
	u16 first = ident_of(a);
	KTEST_EXPECT_NE(t, first, 0);
	u16 next = first == 65535 ? 1 : first + 1;
	u16 after = next == 65535 ? 1 : next + 1;
	KTEST_EXPECT_EQ(t, bind_to(b, AF_INET, 0, next), 0); // taken explicitly first
	KTEST_EXPECT_EQ(t, bind_to(c, AF_INET, 0, 0), 0);
	KTEST_EXPECT_EQ(t, ident_of(c), after);
	KTEST_EXPECT_EQ(t, ntohs(inet_sk(c)->inet_sport), after);

	// A second bind is refused; so is an identifier held by a socket
	// when either side refuses reuse.
	KTEST_EXPECT_EQ(t, bind_to(a, AF_INET, 0, 0), -EINVAL);
	d->sk_reuse = 0;
	KTEST_EXPECT_EQ(t, bind_to(d, AF_INET, 0, first), -EADDRINUSE);
	KTEST_EXPECT_EQ(t, ident_of(d), 0);
	KTEST_EXPECT_EQ(t, bind_to(e, AF_INET, 0, first), 0); // both allow reuse
	KTEST_EXPECT_EQ(t, bind_to(other, AF_INET, 0, first), 0);
	// Replies to a shared identifier go to the socket bound last.
	const u8 payload[4] = {1, 2, 3, 4};
	struct sk_buff *skb = echo_reply(f.net, first, LOOP, payload, sizeof(payload));
	KTEST_ASSERT(t, skb != nullptr);
	KTEST_EXPECT_EQ(t, ping_rcv(skb), SKB_NOT_DROPPED_YET);
	kfree_skb(skb);
	KTEST_EXPECT_EQ(t, skb_queue_len(&e->sk_receive_queue), 1u);
	KTEST_EXPECT_EQ(t, skb_queue_len(&a->sk_receive_queue), 0u);
	KTEST_EXPECT_EQ(t, skb_queue_len(&other->sk_receive_queue), 0u);

	// A bind with identifier and address fixes both.
	KTEST_EXPECT_EQ(t, bind_to(d, AF_INET, LOOP, (u16)(after + 100)), 0);
	KTEST_EXPECT_EQ(t, inet_sk(d)->inet_rcv_saddr, LOOP);
	KTEST_EXPECT_EQ(t, d->sk_userlocks & (SOCK_BINDADDR_LOCK | SOCK_BINDPORT_LOCK),
			SOCK_BINDADDR_LOCK | SOCK_BINDPORT_LOCK);
	KTEST_EXPECT_EQ(t, a->sk_userlocks & (SOCK_BINDADDR_LOCK | SOCK_BINDPORT_LOCK), 0);

	// Release frees the identifier for the next bind.
	ping_unhash(b);
	KTEST_EXPECT_EQ(t, ident_of(b), 0);
	struct sock *h = f.ping(t);
	KTEST_ASSERT(t, h != nullptr);
	h->sk_reuse = 0;
	KTEST_EXPECT_EQ(t, bind_to(h, AF_INET, 0, next), 0);
}

// Addresses a ping socket may not be bound to.
KTEST(ping, bind_address_checks)
{
	fixture f(t);
	set_range(f.net, 0, 0);
	struct cs {
		sa_family_t family;
		__be32 addr;
		int len;
		int err;
	};
	const cs cases[] = {
		{AF_INET, htonl(0xffffffff), 16, -EADDRNOTAVAIL}, // broadcast
		{AF_INET, htonl(0xe0000001), 16, -EADDRNOTAVAIL}, // multicast
		{AF_INET, htonl(0x0a090909), 16, -EADDRNOTAVAIL}, // not local
		{AF_UNSPEC, LOOP, 16, -EAFNOSUPPORT},              // family 0 only with any address
		{AF_INET6, 0, 16, -EAFNOSUPPORT},
		{AF_INET, LOOP, 15, -EINVAL},
		{AF_UNSPEC, 0, 16, 0},
		{AF_INET, htonl(0x7f000005), 16, 0},
	};
	for (const cs &c : cases) {
		struct sock *sk = f.ping(t);
		KTEST_ASSERT(t, sk != nullptr);
		struct sockaddr_in sin = {};
		sin.sin_family = c.family;
		sin.sin_addr.s_addr = c.addr;
		KTEST_EXPECT_EQ(t, kernel_bind(sk->sk_socket, (struct sockaddr *)&sin, c.len), c.err);
		if (c.err)
			KTEST_EXPECT_EQ(t, ident_of(sk), 0);
	}
}

// What a send carries: the caller's type, code, sequence and payload,
// the socket's identifier in place of the caller's, and a correct sum;
// and the requests it refuses.
KTEST(ping, send_carries_socket_identifier)
{
	fixture f(t);
	set_range(f.net, 0, 0);
	struct sock *p = f.ping(t);
	struct sock *raw = nullptr;
	KTEST_ASSERT_EQ(t, f.create(SOCK_RAW, IPPROTO_ICMP, &raw), 0);
	KTEST_ASSERT(t, p != nullptr);

	u8 req[32];
	for (unsigned int i = 0; i < sizeof(req); i++)
		req[i] = (u8)(0xa0 + i);
	auto *h = (struct icmphdr *)req;
	h->type = ICMP_ECHO;
	h->code = 0;
	h->checksum = htons(0xdead);
	h->un.echo.id = htons(0x1234);
	h->un.echo.sequence = htons(0x0042);

	// Nothing goes out for a probe, which still reports the length.
	KTEST_EXPECT_EQ(t, send_to(p, req, sizeof(req), MSG_PROBE), (int)sizeof(req));
	KTEST_EXPECT_EQ(t, send_to(p, req, sizeof(req), 0), (int)sizeof(req));
	u16 ident = ident_of(p); // autobound by the send
	KTEST_EXPECT_NE(t, ident, 0);
	KTEST_EXPECT_NE(t, ident, 0x1234);

	u8 got[128];
	int n = recv_from(raw, got, sizeof(got), 0, nullptr, nullptr);
	KTEST_ASSERT_EQ(t, n, (int)(20 + sizeof(req)));
	KTEST_EXPECT_EQ(t, got[9], IPPROTO_ICMP);
	auto *gh = (const struct icmphdr *)(got + 20);
	KTEST_EXPECT_EQ(t, gh->type, ICMP_ECHO);
	KTEST_EXPECT_EQ(t, ntohs(gh->un.echo.id), ident);
	KTEST_EXPECT_EQ(t, ntohs(gh->un.echo.sequence), 0x42);
	KTEST_EXPECT_EQ(t, fold_sum(got + 20, sizeof(req)), 0);
	KTEST_EXPECT_EQ(t, memcmp(got + 28, req + 8, sizeof(req) - 8), 0);

	// ICMP answers it; the reply comes back to the socket, ICMP header
	// first.
	struct sockaddr_in from = {};
	n = recv_from(p, got, sizeof(got), 0, &from, nullptr);
	KTEST_ASSERT_EQ(t, n, (int)sizeof(req));
	auto *rh = (const struct icmphdr *)got;
	KTEST_EXPECT_EQ(t, rh->type, ICMP_ECHOREPLY);
	KTEST_EXPECT_EQ(t, ntohs(rh->un.echo.id), ident);
	KTEST_EXPECT_EQ(t, ntohs(rh->un.echo.sequence), 0x42);
	KTEST_EXPECT_EQ(t, memcmp(got + 8, req + 8, sizeof(req) - 8), 0);
	KTEST_EXPECT_EQ(t, from.sin_addr.s_addr, LOOP);

	struct cs {
		u8 type, code;
		size_t len;
		int want;
	};
	const cs cases[] = {
		{ICMP_ECHO, 0, 7, -EINVAL},
		{ICMP_ECHOREPLY, 0, 16, -EINVAL},
		{ICMP_ECHO, 1, 16, -EINVAL},
		{ICMP_EXT_ECHO, 0, 16, 16},
		{ICMP_ECHO, 0, 65536, -EMSGSIZE},
	};
	static u8 big[65536];
	for (const cs &c : cases) {
		memset(big, 0, 16);
		big[0] = c.type;
		big[1] = c.code;
		KTEST_EXPECT_EQ(t, send_to(p, big, c.len, 0), c.want);
	}
	KTEST_EXPECT_EQ(t, send_to(p, big, 16, MSG_OOB), -EOPNOTSUPP);
}

// Echo replies reach the socket holding their identifier, ICMP header
// first, unless its bound address or interface says otherwise.
KTEST(ping, reply_delivery)
{
	fixture f(t);
	set_range(f.net, 0, 0);
	struct sock *q = f.ping(t), *bound = f.ping(t);
	KTEST_ASSERT(t, q && bound);
	KTEST_ASSERT_EQ(t, bind_to(q, AF_INET, 0, 0), 0);
	KTEST_ASSERT_EQ(t, bind_to(bound, AF_INET, LOOP, 0), 0);

	const u8 payload[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
	struct cs {
		struct sock *sk;
		u16 ident;
		__be32 daddr;
		int bound_dev_if;
		enum skb_drop_reason want;
	};
	const cs cases[] = {
		{q, ident_of(q), LOOP, 0, SKB_NOT_DROPPED_YET},
		{q, (u16)(ident_of(q) ^ 0x8000), LOOP, 0, SKB_DROP_REASON_NO_SOCKET},
		{bound, ident_of(bound), LOOP, 0, SKB_NOT_DROPPED_YET},
		{bound, ident_of(bound), htonl(0x7f000002), 0, SKB_DROP_REASON_NO_SOCKET}, // another local address
		{q, ident_of(q), LOOP, 999, SKB_DROP_REASON_NO_SOCKET},                   // bound to another device
	};
	for (const cs &c : cases) {
		c.sk->sk_bound_dev_if = c.bound_dev_if;
		struct sk_buff *skb = echo_reply(f.net, c.ident, c.daddr, payload, sizeof(payload));
		KTEST_ASSERT(t, skb != nullptr);
		KTEST_EXPECT_EQ(t, ping_rcv(skb), c.want);
		kfree_skb(skb);
		c.sk->sk_bound_dev_if = 0;
		if (c.want != SKB_NOT_DROPPED_YET)
			continue;
		u8 got[64];
		struct sockaddr_in from = {};
		int flags = 0;
		KTEST_EXPECT_EQ(t, recv_from(c.sk, got, sizeof(got), 0, &from, &flags), 20);
		KTEST_EXPECT_EQ(t, got[0], ICMP_ECHOREPLY);
		KTEST_EXPECT_EQ(t, ntohs(((struct icmphdr *)got)->un.echo.id), c.ident);
		KTEST_EXPECT_EQ(t, memcmp(got + 8, payload, sizeof(payload)), 0);
		KTEST_EXPECT_EQ(t, from.sin_family, AF_INET);
		KTEST_EXPECT_EQ(t, from.sin_addr.s_addr, LOOP);
		KTEST_EXPECT_EQ(t, flags & MSG_TRUNC, 0);
	}

	// A short buffer gets what fits and the truncation flag.
	struct sk_buff *skb = echo_reply(f.net, ident_of(q), LOOP, payload, sizeof(payload));
	KTEST_ASSERT(t, skb != nullptr);
	KTEST_EXPECT_EQ(t, ping_rcv(skb), SKB_NOT_DROPPED_YET);
	kfree_skb(skb);
	u8 small[4];
	int flags = 0;
	KTEST_EXPECT_EQ(t, recv_from(q, small, sizeof(small), 0, nullptr, &flags), 4);
	KTEST_EXPECT_NE(t, flags & MSG_TRUNC, 0);
	KTEST_EXPECT_EQ(t, recv_from(q, small, sizeof(small), MSG_DONTWAIT, nullptr, nullptr), -EAGAIN);
}

// Connecting fixes the peer only; disconnecting gives back an identifier
// the socket got automatically and keeps one that bind fixed.
KTEST(ping, disconnect_and_identifiers)
{
	fixture f(t);
	set_range(f.net, 0, 0);
	struct sock *autob = f.ping(t), *fixed = f.ping(t);
	KTEST_ASSERT(t, autob && fixed);
	KTEST_ASSERT_EQ(t, bind_to(fixed, AF_INET, 0, 0), 0);
	u16 auto_ident = ident_of(fixed) == 65535 ? 1 : ident_of(fixed) + 1;
	KTEST_ASSERT_EQ(t, bind_to(fixed, AF_INET, 0, 0), -EINVAL);
	fixed->sk_userlocks |= SOCK_BINDPORT_LOCK; // as an explicit identifier would
	u16 fixed_ident = ident_of(fixed);

	struct sockaddr_in peer = {};
	peer.sin_family = AF_INET;
	peer.sin_addr.s_addr = LOOP;
	KTEST_ASSERT_EQ(t, kernel_connect(autob->sk_socket, (struct sockaddr *)&peer, sizeof(peer), 0), 0);
	KTEST_EXPECT_EQ(t, ident_of(autob), auto_ident); // autobound by connect
	KTEST_EXPECT_EQ(t, autob->sk_state, TCP_ESTABLISHED);
	KTEST_EXPECT_EQ(t, inet_sk(autob)->inet_daddr, LOOP);
	KTEST_ASSERT_EQ(t, kernel_connect(fixed->sk_socket, (struct sockaddr *)&peer, sizeof(peer), 0), 0);

	struct sockaddr unspec = {};
	unspec.sa_family = AF_UNSPEC;
	KTEST_EXPECT_EQ(t, kernel_connect(autob->sk_socket, &unspec, sizeof(unspec), 0), 0);
	KTEST_EXPECT_EQ(t, autob->sk_state, TCP_CLOSE);
	KTEST_EXPECT_EQ(t, ident_of(autob), 0);
	KTEST_EXPECT_EQ(t, inet_sk(autob)->inet_sport, 0);
	KTEST_EXPECT_EQ(t, kernel_connect(fixed->sk_socket, &unspec, sizeof(unspec), 0), 0);
	KTEST_EXPECT_EQ(t, ident_of(fixed), fixed_ident);
	KTEST_EXPECT_EQ(t, inet_sk(fixed)->inet_daddr, 0);
}

namespace {

// An ICMP error from 10.9.9.9 about a datagram 127.0.0.1 sent to
// 192.0.2.1, whose first 8 bytes are inner: data at the embedded header,
// transport header at the outer ICMP header.
struct sk_buff *icmp_error(struct net *net, u8 type, u8 code, u8 protocol, const u8 inner[8])
{
	struct sk_buff *skb = alloc_skb(256, GFP_KERNEL);
	if (!skb)
		return nullptr;
	skb_reset_network_header(skb);
	auto *outer = (struct iphdr *)skb_put(skb, sizeof(struct iphdr));
	memset(outer, 0, sizeof(*outer));
	outer->version = 4;
	outer->ihl = 5;
	outer->ttl = 64;
	outer->protocol = IPPROTO_ICMP;
	outer->saddr = htonl(0x0a090909);
	outer->daddr = LOOP;
	outer->tot_len = htons(20 + 8 + 20 + 8);
	skb_pull(skb, sizeof(*outer));
	skb_reset_transport_header(skb);
	auto *icmph = (struct icmphdr *)skb_put(skb, sizeof(struct icmphdr));
	memset(icmph, 0, sizeof(*icmph));
	icmph->type = type;
	icmph->code = code;
	skb_pull(skb, sizeof(*icmph));
	auto *iph = (struct iphdr *)skb_put(skb, sizeof(struct iphdr));
	memset(iph, 0, sizeof(*iph));
	iph->version = 4;
	iph->ihl = 5;
	iph->ttl = 1;
	iph->protocol = protocol;
	iph->saddr = LOOP;
	iph->daddr = htonl(0xc0000201);
	iph->tot_len = htons(20 + 8);
	memcpy(skb_put(skb, 8), inner, 8);
	ktest_from_loopback(skb, net);
	return skb;
}

// The errno of the oldest error-queue record, 0 for none; the record
// is consumed.
int take_queued_error(struct sock *sk)
{
	struct sk_buff *skb = skb_dequeue(&sk->sk_error_queue);
	if (!skb)
		return 0;
	int err = (int)SKB_EXT_ERR(skb)->ee.ee_errno;
	kfree_skb(skb);
	return err;
}

} // namespace

// Which ICMP errors about an echo request reach the socket that sent
// it, as what error, and where.
KTEST(ping, errors_reach_the_sender)
{
	struct cs {
		u8 type, code;
		u8 inner_type;
		bool other_ident;
		bool recverr;
		bool connected;
		u8 pmtudisc;
		int queued; // errno on the error queue, 0 for none
		int sk_err;
	};
	const cs cases[] = {
		{ICMP_DEST_UNREACH, ICMP_HOST_UNREACH, ICMP_ECHO, false, true, false, IP_PMTUDISC_WANT, EHOSTUNREACH, EHOSTUNREACH},
		{ICMP_DEST_UNREACH, ICMP_HOST_UNREACH, ICMP_ECHO, false, false, false, IP_PMTUDISC_WANT, 0, 0},
		{ICMP_DEST_UNREACH, ICMP_HOST_UNREACH, ICMP_ECHO, false, false, true, IP_PMTUDISC_WANT, 0, 0},
		{ICMP_DEST_UNREACH, ICMP_PORT_UNREACH, ICMP_ECHO, false, false, true, IP_PMTUDISC_WANT, 0, ECONNREFUSED},
		{ICMP_DEST_UNREACH, 20, ICMP_ECHO, false, true, false, IP_PMTUDISC_WANT, EHOSTUNREACH, EHOSTUNREACH},
		{ICMP_SOURCE_QUENCH, 0, ICMP_ECHO, false, true, false, IP_PMTUDISC_WANT, EREMOTEIO, EREMOTEIO},
		{ICMP_SOURCE_QUENCH, 0, ICMP_ECHO, false, false, true, IP_PMTUDISC_WANT, 0, 0},
		{ICMP_PARAMETERPROB, 0, ICMP_ECHO, false, false, true, IP_PMTUDISC_WANT, 0, EPROTO},
		{ICMP_TIME_EXCEEDED, 0, ICMP_ECHO, false, true, false, IP_PMTUDISC_WANT, EHOSTUNREACH, EHOSTUNREACH},
		{ICMP_DEST_UNREACH, ICMP_FRAG_NEEDED, ICMP_ECHO, false, true, false, IP_PMTUDISC_DONT, 0, 0},
		{ICMP_DEST_UNREACH, ICMP_FRAG_NEEDED, ICMP_ECHO, false, true, false, IP_PMTUDISC_WANT, EMSGSIZE, EMSGSIZE},
		{ICMP_DEST_UNREACH, ICMP_HOST_UNREACH, ICMP_EXT_ECHO, false, true, false, IP_PMTUDISC_WANT, EHOSTUNREACH, EHOSTUNREACH},
		// Not about a request, or about another socket's: ignored.
		{ICMP_DEST_UNREACH, ICMP_HOST_UNREACH, ICMP_ECHOREPLY, false, true, false, IP_PMTUDISC_WANT, 0, 0},
		{ICMP_DEST_UNREACH, ICMP_HOST_UNREACH, ICMP_ECHO, true, true, false, IP_PMTUDISC_WANT, 0, 0},
	};
	fixture f(t);
	set_range(f.net, 0, 0);
	struct sock *p = f.ping(t);
	KTEST_ASSERT(t, p != nullptr);
	KTEST_ASSERT_EQ(t, bind_to(p, AF_INET, 0, 0), 0);
	u16 ident = ident_of(p);
	for (const cs &c : cases) {
		u8 inner[8] = {c.inner_type, 0, 0, 0, 0, 0, 0, 9};
		u16 id = c.other_ident ? (u16)(ident ^ 0x8000) : ident;
		inner[4] = (u8)(id >> 8);
		inner[5] = (u8)id;
		inet_assign_bit(INET_FLAGS_RECVERR, p, c.recverr);
		p->sk_state = c.connected ? TCP_ESTABLISHED : TCP_CLOSE;
		inet_sk(p)->pmtudisc = c.pmtudisc;
		p->sk_err = 0;
		struct sk_buff *skb = icmp_error(f.net, c.type, c.code, IPPROTO_ICMP, inner);
		KTEST_ASSERT(t, skb != nullptr);
		ping_err(skb, 20, c.type == ICMP_DEST_UNREACH && c.code == ICMP_FRAG_NEEDED ? 1200 : 0);
		kfree_skb(skb);
		KTEST_EXPECT_EQ(t, take_queued_error(p), c.queued);
		KTEST_EXPECT_EQ(t, READ_ONCE(p->sk_err), c.sk_err);
	}
	p->sk_state = TCP_CLOSE;
	p->sk_err = 0;
}

// The file "icmp": a header and one line per IPv4 ping socket of the
// reader's namespace, every line padded to 127 columns.
KTEST(ping, proc_file_lines)
{
	fixture f(t);
	fixture g(t);
	set_range(f.net, 0, 0);
	set_range(g.net, 0, 0);
	struct sock *bound = f.ping(t), *conn = f.ping(t), *unbound = f.ping(t), *elsewhere = g.ping(t);
	KTEST_ASSERT(t, bound && conn && unbound && elsewhere);
	KTEST_ASSERT_EQ(t, bind_to(bound, AF_INET, LOOP, 0), 0);
	struct sockaddr_in peer = {};
	peer.sin_family = AF_INET;
	peer.sin_addr.s_addr = htonl(0x7f000002);
	KTEST_ASSERT_EQ(t, kernel_connect(conn->sk_socket, (struct sockaddr *)&peer, sizeof(peer), 0), 0);
	KTEST_ASSERT_EQ(t, bind_to(elsewhere, AF_INET, 0, 0), 0);

	struct seq_file m = {};
	struct ping_iter_state state = {};
	state.p.net = f.net;
	m.private_ = &state;
	m.size = 4096;
	m.buf = (char *)kzalloc(m.size, GFP_KERNEL);
	KTEST_ASSERT(t, m.buf != nullptr);
	loff_t pos = 0;
	int lines = 0;
	for (void *v = ping_v4_seq_ops.start(&m, &pos); v; v = ping_v4_seq_ops.next(&m, v, &pos)) {
		KTEST_EXPECT_EQ(t, ping_v4_seq_ops.show(&m, v), 0);
		lines++;
	}
	ping_v4_seq_ops.stop(&m, nullptr);
	KTEST_EXPECT_EQ(t, lines, 3); // the header, bound and conn
	KTEST_EXPECT_EQ(t, m.count, 3u * 128);
	for (int i = 0; i < lines; i++)
		KTEST_EXPECT_EQ(t, m.buf[i * 128 + 127], '\n');
	m.buf[m.count < m.size ? m.count : m.size - 1] = 0;
	KTEST_EXPECT_EQ(t, strncmp(m.buf, "  sl  local_address rem_address   st tx_queue rx_queue", 54), 0);
	char want[64];
	snprintf(want, sizeof(want), ": 0100007F:%04X 00000000:0000 07 ", ident_of(bound));
	KTEST_EXPECT(t, strstr(m.buf, want) != nullptr);
	snprintf(want, sizeof(want), ": 0100007F:%04X 0200007F:0000 01 ", ident_of(conn));
	KTEST_EXPECT(t, strstr(m.buf, want) != nullptr);
	kfree(m.buf);
}

} // namespace ping_ktest
