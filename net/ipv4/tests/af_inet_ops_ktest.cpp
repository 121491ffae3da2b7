// In-kernel tests of the IPv4 socket operations: bind's address, state
// and port rules, autobind before connect and send, getname, shutdown's
// masks, over a test transport in a namespace whose loopback is up with
// 127.0.0.1/8.
#include "inet_row_net.h"
#include <korvu/errno.h>
#include <korvu/inet_common.h>
#include <korvu/inet_sock.h>
#include <korvu/ktest.h>
#include <korvu/net.h>
#include <korvu/net_namespace.h>
#include <korvu/netdevice.h>
#include <korvu/printk.h>
#include <korvu/protocol.h>
#include <korvu/rtnetlink.h>
#include <korvu/snmp.h>
#include <korvu/sock.h>
#include <korvu/string.h>
#include <korvu/user_namespace.h>
#include <uapi/korvu/in.h>
#include <uapi/korvu/socket.h>

namespace af_inet_ops_ktest {

namespace {

constexpr unsigned char PROTO = 252;
constexpr unsigned short EPHEMERAL = 40000;

// What the test transport was asked, and what it answers.
struct calls {
	int get_port;
	unsigned short port_asked;
	int get_port_result;
	int connect;
	int disconnect;
	int shutdown_how;
};
calls seen;

int t_get_port(struct sock *sk, unsigned short snum)
{
	seen.get_port++;
	seen.port_asked = snum;
	if (seen.get_port_result)
		return seen.get_port_result;
	inet_sk(sk)->inet_num = snum ? snum : EPHEMERAL;
	return 0;
}

int t_connect(struct sock *sk, struct sockaddr *uaddr, int)
{
	auto *sin = (struct sockaddr_in *)uaddr;
	seen.connect++;
	inet_sk(sk)->inet_daddr = sin->sin_addr.s_addr;
	inet_sk(sk)->inet_dport = sin->sin_port;
	sk->sk_state = TCP_ESTABLISHED;
	return 0;
}

int t_disconnect(struct sock *sk, int)
{
	seen.disconnect++;
	inet_sk(sk)->inet_daddr = 0;
	inet_sk(sk)->inet_dport = 0;
	sk->sk_state = TCP_CLOSE;
	return 0;
}

void t_shutdown(struct sock *, int how) { seen.shutdown_how = how; }
void t_close(struct sock *sk, long) { sk_common_release(sk); }
int t_hash(struct sock *) { return 0; }
void t_unhash(struct sock *) {}

int rehashes;
void t_rehash(struct sock *) { rehashes++; }

struct proto ops_prot = {
	.close = t_close,
	.connect = t_connect,
	.disconnect = t_disconnect,
	.shutdown = t_shutdown,
	.hash = t_hash,
	.unhash = t_unhash,
	.get_port = t_get_port,
	.obj_size = sizeof(struct inet_sock),
	.name = "KTESTOPS",
};

// The same transport connecting as datagram sockets do.
struct proto dgram_prot = {
	.close = t_close,
	.connect = ip4_datagram_connect,
	.disconnect = t_disconnect,
	.shutdown = t_shutdown,
	.hash = t_hash,
	.unhash = t_unhash,
	.rehash = t_rehash,
	.get_port = t_get_port,
	.obj_size = sizeof(struct inet_sock),
	.name = "KTESTDGRAM",
};
bool registered;

// Type 6 has no IPv4 transport, so this row serves only these tests.
struct inet_protosw row = {.type = SOCK_DCCP, .protocol = PROTO, .prot = &ops_prot, .ops = &inet_dgram_ops,
			   .flags = 0};

constexpr __be32 ip(u8 a, u8 b, u8 c, u8 d) { return htonl((u32)a << 24 | (u32)b << 16 | (u32)c << 8 | d); }

struct sockaddr_in sin(__be32 addr, u16 port, unsigned short family = AF_INET)
{
	struct sockaddr_in s = {};
	s.sin_family = family;
	s.sin_port = htons(port);
	s.sin_addr.s_addr = addr;
	return s;
}

// A namespace with loopback up and the test row registered.
struct fixture : inet_row_net {
	explicit fixture(struct ktest *t) : inet_row_net(t, &row)
	{
		if (!registered)
			registered = proto_register(&ops_prot, 1) == 0 && proto_register(&dgram_prot, 1) == 0;
		KTEST_EXPECT(t, registered);
		memset(&seen, 0, sizeof(seen));
		ok = ok && registered;
	}
	struct socket *socket(struct ktest *t, struct proto *prot = &ops_prot)
	{
		row.prot = prot;
		return inet_row_net::socket(t);
	}
};

// A check of a table row that names the row when it fails.
#define ROW_EQ(a, b)                                                 \
	do {                                                         \
		if (!__KTEST_CMP(t, a, ==, b))                       \
			pr_err("inet_ops: in row \"%s\"\n", r.what); \
	} while (0)

KTEST(inet_ops, bind_checks_address_length_and_family)
{
	fixture f(t);
	KTEST_ASSERT(t, f.ok);

	struct row {
		const char *what;
		__be32 addr;
		unsigned short family;
		u16 port;
		int len;
		bool freebind;
		int err;
		__be32 rcv_saddr;
		__be32 saddr;
		u8 userlocks;
	};
	const row rows[] = {
		{"any address", 0, AF_INET, 0, 16, false, 0, 0, 0, 0},
		{"any address, family 0", 0, AF_UNSPEC, 0, 16, false, 0, 0, 0, 0},
		{"local address, family 0", ip(127, 0, 0, 1), AF_UNSPEC, 0, 16, false, -EAFNOSUPPORT, 0, 0, 0},
		{"other family", 0, AF_INET6, 0, 16, false, -EAFNOSUPPORT, 0, 0, 0},
		{"short address", 0, AF_INET, 0, 15, false, -EINVAL, 0, 0, 0},
		{"local address and port", ip(127, 0, 0, 1), AF_INET, 5000, 16, false, 0, ip(127, 0, 0, 1),
		 ip(127, 0, 0, 1), SOCK_BINDADDR_LOCK | SOCK_BINDPORT_LOCK},
		{"any address, port", 0, AF_INET, 5000, 16, false, 0, 0, 0, SOCK_BINDPORT_LOCK},
		{"another host's address", ip(10, 9, 9, 9), AF_INET, 0, 16, false, -EADDRNOTAVAIL, 0, 0, 0},
		{"another host's address, free bind", ip(10, 9, 9, 9), AF_INET, 0, 16, true, 0, ip(10, 9, 9, 9),
		 ip(10, 9, 9, 9), SOCK_BINDADDR_LOCK},
		// Broadcast and multicast bindings send from the device's address.
		{"subnet broadcast", ip(127, 255, 255, 255), AF_INET, 0, 16, false, 0, ip(127, 255, 255, 255), 0,
		 SOCK_BINDADDR_LOCK},
		{"limited broadcast", ip(255, 255, 255, 255), AF_INET, 0, 16, false, 0, ip(255, 255, 255, 255), 0,
		 SOCK_BINDADDR_LOCK},
		{"multicast", ip(224, 0, 0, 1), AF_INET, 0, 16, false, 0, ip(224, 0, 0, 1), 0, SOCK_BINDADDR_LOCK},
	};
	for (const row &r : rows) {
		struct socket *sock = f.socket(t);
		if (!sock)
			return;
		if (r.freebind)
			inet_set_bit(INET_FLAGS_FREEBIND, sock->sk);
		struct sockaddr_in a = sin(r.addr, r.port, r.family);
		int err = sock->ops->bind(sock, (struct sockaddr *)&a, r.len);
		ROW_EQ(err, r.err);
		struct inet_sock *inet = inet_sk(sock->sk);
		ROW_EQ(inet->inet_rcv_saddr, r.rcv_saddr);
		ROW_EQ(inet->inet_saddr, r.saddr);
		ROW_EQ(sock->sk->sk_userlocks, r.userlocks);
		u16 want_port = r.err ? 0 : (r.port ? r.port : EPHEMERAL);
		ROW_EQ(ntohs(inet->inet_sport), want_port);
		ROW_EQ(inet->inet_num, want_port);
		sock_release(sock);
	}
}

KTEST(inet_ops, bind_refuses_a_bound_socket_and_keeps_failures_unbound)
{
	fixture f(t);
	KTEST_ASSERT(t, f.ok);
	struct socket *sock = f.socket(t);
	KTEST_ASSERT(t, sock != nullptr);
	struct sockaddr_in a = sin(ip(127, 0, 0, 1), 6000);

	// The transport refusing the port leaves both addresses cleared.
	seen.get_port_result = -EADDRINUSE;
	KTEST_EXPECT_EQ(t, sock->ops->bind(sock, (struct sockaddr *)&a, sizeof(a)), -EADDRINUSE);
	KTEST_EXPECT_EQ(t, inet_sk(sock->sk)->inet_rcv_saddr, 0u);
	KTEST_EXPECT_EQ(t, inet_sk(sock->sk)->inet_saddr, 0u);
	KTEST_EXPECT_EQ(t, sock->sk->sk_userlocks, 0);
	KTEST_EXPECT_EQ(t, seen.port_asked, 6000);

	seen.get_port_result = 0;
	KTEST_EXPECT_EQ(t, sock->ops->bind(sock, (struct sockaddr *)&a, sizeof(a)), 0);
	// A second bind, even to another port, is refused and changes nothing.
	struct sockaddr_in b = sin(0, 6001);
	KTEST_EXPECT_EQ(t, sock->ops->bind(sock, (struct sockaddr *)&b, sizeof(b)), -EINVAL);
	KTEST_EXPECT_EQ(t, inet_sk(sock->sk)->inet_num, 6000);
	KTEST_EXPECT_EQ(t, inet_sk(sock->sk)->inet_rcv_saddr, ip(127, 0, 0, 1));
	sock_release(sock);

	// A socket whose transport state left TCP_CLOSE cannot be bound.
	sock = f.socket(t);
	KTEST_ASSERT(t, sock != nullptr);
	sock->sk->sk_state = TCP_LISTEN;
	KTEST_EXPECT_EQ(t, sock->ops->bind(sock, (struct sockaddr *)&b, sizeof(b)), -EINVAL);
	sock->sk->sk_state = TCP_CLOSE;
	sock_release(sock);
}

KTEST(inet_ops, bind_address_without_port_defers_the_port)
{
	fixture f(t);
	KTEST_ASSERT(t, f.ok);
	struct socket *sock = f.socket(t);
	KTEST_ASSERT(t, sock != nullptr);
	inet_set_bit(INET_FLAGS_BIND_ADDRESS_NO_PORT, sock->sk);
	struct sockaddr_in a = sin(ip(127, 0, 0, 1), 0);
	KTEST_EXPECT_EQ(t, sock->ops->bind(sock, (struct sockaddr *)&a, sizeof(a)), 0);
	KTEST_EXPECT_EQ(t, seen.get_port, 0);
	KTEST_EXPECT_EQ(t, inet_sk(sock->sk)->inet_num, 0);
	KTEST_EXPECT_EQ(t, sock->sk->sk_userlocks, SOCK_BINDADDR_LOCK);
	KTEST_EXPECT_EQ(t, inet_sk(sock->sk)->inet_rcv_saddr, ip(127, 0, 0, 1));

	// The port comes with the connect.
	struct sockaddr_in peer = sin(ip(127, 0, 0, 1), 7);
	KTEST_EXPECT_EQ(t, sock->ops->connect(sock, (struct sockaddr *)&peer, sizeof(peer), 0), 0);
	KTEST_EXPECT_EQ(t, seen.get_port, 1);
	KTEST_EXPECT_EQ(t, ntohs(inet_sk(sock->sk)->inet_sport), EPHEMERAL);
	sock_release(sock);

	// A nonzero port is taken at once even with the flag.
	sock = f.socket(t);
	KTEST_ASSERT(t, sock != nullptr);
	inet_set_bit(INET_FLAGS_BIND_ADDRESS_NO_PORT, sock->sk);
	a.sin_port = htons(6100);
	KTEST_EXPECT_EQ(t, sock->ops->bind(sock, (struct sockaddr *)&a, sizeof(a)), 0);
	KTEST_EXPECT_EQ(t, inet_sk(sock->sk)->inet_num, 6100);
	sock_release(sock);
}

KTEST(inet_ops, privileged_ports_follow_the_namespace_limit)
{
	fixture f(t);
	KTEST_ASSERT(t, f.ok);
	// This test runs with every capability; the limit is still consulted
	// and a bind below it succeeds.
	f.net->ipv4.sysctl_ip_prot_sock = 1024;
	struct socket *sock = f.socket(t);
	KTEST_ASSERT(t, sock != nullptr);
	struct sockaddr_in a = sin(0, 80);
	KTEST_EXPECT_EQ(t, sock->ops->bind(sock, (struct sockaddr *)&a, sizeof(a)), 0);
	KTEST_EXPECT_EQ(t, inet_sk(sock->sk)->inet_num, 80);
	sock_release(sock);
}

KTEST(inet_ops, connect_autobinds_and_family_zero_disconnects)
{
	fixture f(t);
	KTEST_ASSERT(t, f.ok);
	struct socket *sock = f.socket(t);
	KTEST_ASSERT(t, sock != nullptr);
	struct sockaddr_in peer = sin(ip(127, 0, 0, 1), 9);

	KTEST_EXPECT_EQ(t, sock->ops->connect(sock, (struct sockaddr *)&peer, 1, 0), -EINVAL);
	KTEST_EXPECT_EQ(t, seen.connect, 0);

	// An unbound socket whose transport has no port to give cannot connect.
	seen.get_port_result = -EADDRINUSE;
	KTEST_EXPECT_EQ(t, sock->ops->connect(sock, (struct sockaddr *)&peer, sizeof(peer), 0), -EAGAIN);
	KTEST_EXPECT_EQ(t, seen.connect, 0);
	seen.get_port_result = 0;

	KTEST_EXPECT_EQ(t, sock->ops->connect(sock, (struct sockaddr *)&peer, sizeof(peer), 0), 0);
	KTEST_EXPECT_EQ(t, seen.port_asked, 0);
	KTEST_EXPECT_EQ(t, seen.connect, 1);

	struct sockaddr_in got = {};
	KTEST_EXPECT_EQ(t, sock->ops->getname(sock, (struct sockaddr *)&got, 1), 16);
	KTEST_EXPECT_EQ(t, got.sin_family, AF_INET);
	KTEST_EXPECT_EQ(t, got.sin_addr.s_addr, ip(127, 0, 0, 1));
	KTEST_EXPECT_EQ(t, ntohs(got.sin_port), 9);
	memset(&got, 0xff, sizeof(got));
	KTEST_EXPECT_EQ(t, sock->ops->getname(sock, (struct sockaddr *)&got, 0), 16);
	KTEST_EXPECT_EQ(t, got.sin_addr.s_addr, 0u);
	KTEST_EXPECT_EQ(t, ntohs(got.sin_port), EPHEMERAL);
	const unsigned char zero[8] = {};
	KTEST_EXPECT(t, memcmp(got.__pad, zero, sizeof(zero)) == 0);

	// Family 0 hands the call to the transport's disconnect, bound or not.
	struct sockaddr_in unspec = sin(0, 0, AF_UNSPEC);
	KTEST_EXPECT_EQ(t, sock->ops->connect(sock, (struct sockaddr *)&unspec, sizeof(unspec), 0), 0);
	KTEST_EXPECT_EQ(t, seen.disconnect, 1);
	KTEST_EXPECT_EQ(t, sock->ops->getname(sock, (struct sockaddr *)&got, 1), -ENOTCONN);
	sock_release(sock);
}

KTEST(inet_ops, getname_of_an_unconnected_peer_is_refused)
{
	fixture f(t);
	KTEST_ASSERT(t, f.ok);
	struct socket *sock = f.socket(t);
	KTEST_ASSERT(t, sock != nullptr);
	struct sockaddr_in got = {};
	KTEST_EXPECT_EQ(t, sock->ops->getname(sock, (struct sockaddr *)&got, 1), -ENOTCONN);
	// A peer port with the transport still closed: only peer value 2
	// skips the state test.
	inet_sk(sock->sk)->inet_dport = htons(9);
	inet_sk(sock->sk)->inet_daddr = ip(127, 0, 0, 2);
	KTEST_EXPECT_EQ(t, sock->ops->getname(sock, (struct sockaddr *)&got, 1), -ENOTCONN);
	KTEST_EXPECT_EQ(t, sock->ops->getname(sock, (struct sockaddr *)&got, 2), 16);
	KTEST_EXPECT_EQ(t, got.sin_addr.s_addr, ip(127, 0, 0, 2));
	inet_sk(sock->sk)->inet_dport = 0;
	sock_release(sock);
}

KTEST(inet_ops, shutdown_masks_and_states)
{
	fixture f(t);
	KTEST_ASSERT(t, f.ok);
	struct row {
		int how;
		int state;
		int err;
		u8 mask;
	};
	const row rows[] = {
		{-1, TCP_CLOSE, -EINVAL, 0},
		{3, TCP_CLOSE, -EINVAL, 0},
		{0, TCP_CLOSE, -ENOTCONN, RCV_SHUTDOWN}, // still marked, so readers wake
		{1, TCP_ESTABLISHED, 0, SEND_SHUTDOWN},
		{2, TCP_ESTABLISHED, 0, RCV_SHUTDOWN | SEND_SHUTDOWN},
	};
	for (const row &r : rows) {
		struct socket *sock = f.socket(t);
		if (!sock)
			return;
		seen.shutdown_how = 0;
		sock->sk->sk_state = r.state;
		KTEST_EXPECT_EQ(t, sock->ops->shutdown(sock, r.how), r.err);
		KTEST_EXPECT_EQ(t, sock->sk->sk_shutdown, r.mask);
		KTEST_EXPECT_EQ(t, seen.shutdown_how, (int)r.mask);
		sock->sk->sk_state = TCP_CLOSE;
		sock_release(sock);
	}
}

unsigned long outnoroutes(struct net *net) { return snmp_fold_field(net->mib.ip_statistics, IPSTATS_MIB_OUTNOROUTES); }

KTEST(inet_ops, datagram_connect_fixes_peer_source_and_route)
{
	fixture f(t);
	KTEST_ASSERT(t, f.ok);
	struct row {
		const char *what;
		__be32 bound;
		__be32 peer;
		int len;
		unsigned short family;
		bool broadcast;
		int err;
		__be32 saddr; // after the call
		int rehashes;
	};
	const row rows[] = {
		{"unbound, to this host", 0, ip(127, 0, 0, 1), 16, AF_INET, false, 0, ip(127, 0, 0, 1), 1},
		{"another loopback address", 0, ip(127, 0, 0, 9), 16, AF_INET, false, 0, ip(127, 0, 0, 1), 1},
		// A bound address is kept and the socket stays in its chain.
		{"bound to its address", ip(127, 0, 0, 1), ip(127, 0, 0, 1), 16, AF_INET, false, 0, ip(127, 0, 0, 1), 0},
		{"broadcast without the option", 0, ip(127, 255, 255, 255), 16, AF_INET, false, -EACCES, 0, 0},
		{"broadcast with the option", 0, ip(127, 255, 255, 255), 16, AF_INET, true, 0, ip(127, 0, 0, 1), 1},
		{"short address", 0, ip(127, 0, 0, 1), 15, AF_INET, false, -EINVAL, 0, 0},
		{"other family", 0, ip(127, 0, 0, 1), 16, AF_INET6, false, -EAFNOSUPPORT, 0, 0},
	};
	for (const row &r : rows) {
		struct socket *sock = f.socket(t, &dgram_prot);
		if (!sock)
			return;
		rehashes = 0;
		struct sock *sk = sock->sk;
		if (r.bound) {
			struct sockaddr_in b = sin(r.bound, 0);
			ROW_EQ(sock->ops->bind(sock, (struct sockaddr *)&b, sizeof(b)), 0);
		}
		if (r.broadcast)
			sock_set_flag(sk, SOCK_BROADCAST);
		struct sockaddr_in peer = sin(r.peer, 53, r.family);
		ROW_EQ(sock->ops->connect(sock, (struct sockaddr *)&peer, r.len, 0), r.err);
		ROW_EQ(inet_sk(sk)->inet_saddr, r.saddr);
		ROW_EQ(inet_sk(sk)->inet_rcv_saddr, r.saddr);
		ROW_EQ(rehashes, r.rehashes);
		if (!r.err) {
			ROW_EQ(inet_sk(sk)->inet_daddr, r.peer);
			ROW_EQ(ntohs(inet_sk(sk)->inet_dport), 53);
			ROW_EQ((int)sk->sk_state, TCP_ESTABLISHED);
			ROW_EQ(sk->sk_txhash != 0, true);
			ROW_EQ(rcu_access_pointer(sk->sk_dst_cache) != nullptr, true);
			// Autobound before the transport's connect.
			ROW_EQ(ntohs(inet_sk(sk)->inet_sport), EPHEMERAL);
		} else {
			ROW_EQ((int)sk->sk_state, TCP_CLOSE);
			ROW_EQ(inet_sk(sk)->inet_dport, 0);
			ROW_EQ(rcu_access_pointer(sk->sk_dst_cache) == nullptr, true);
		}
		sk->sk_state = TCP_CLOSE;
		sock_release(sock);
	}

	// No route at all: counted as an output without route.
	struct socket *sock = f.socket(t, &dgram_prot);
	KTEST_ASSERT(t, sock != nullptr);
	unsigned long before = outnoroutes(f.net);
	struct sockaddr_in far = sin(ip(10, 1, 2, 3), 53);
	KTEST_EXPECT_EQ(t, sock->ops->connect(sock, (struct sockaddr *)&far, sizeof(far), 0), -ENETUNREACH);
	KTEST_EXPECT_EQ(t, outnoroutes(f.net), before + 1);
	KTEST_EXPECT_EQ(t, inet_sk(sock->sk)->inet_daddr, 0u);
	sock_release(sock);
}

} // namespace

} // namespace af_inet_ops_ktest
