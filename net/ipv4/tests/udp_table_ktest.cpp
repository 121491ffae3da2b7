// In-kernel tests of UDP port binding: the conflict table of two binds
// (addresses x SO_REUSEADDR x SO_REUSEPORT x owner), reuse groups, the
// address-slot scan of a crowded port, automatic ports within the
// namespace range and outside the reserved ports, rehash on connect and
// unhash on close. Sockets are made through a test row whose transport
// binds in the UDP table.
#include "inet_row_net.h"
#include <korvu/errno.h>
#include <korvu/fs.h>
#include <korvu/inet_common.h>
#include <korvu/ktest.h>
#include <korvu/net.h>
#include <korvu/net_namespace.h>
#include <korvu/netdevice.h>
#include <korvu/printk.h>
#include <korvu/protocol.h>
#include <korvu/rtnetlink.h>
#include <korvu/slab.h>
#include <korvu/sock.h>
#include <korvu/string.h>
#include <korvu/udp.h>
#include <korvu/user_namespace.h>
#include <uapi/korvu/in.h>
#include <uapi/korvu/socket.h>

namespace udp_table_ktest {

namespace {

constexpr unsigned char PROTO = 251;

int t_disconnect(struct sock *, int) { return 0; }

struct proto table_prot = {
	.close = udp_lib_close,
	.connect = ip4_datagram_connect,
	.disconnect = t_disconnect,
	.hash = udp_lib_hash,
	.unhash = udp_lib_unhash,
	.rehash = udp_v4_rehash,
	.get_port = udp_v4_get_port,
	.put_port = udp_lib_unhash,
	.obj_size = sizeof(struct udp_sock),
	.name = "KTESTUDPTAB",
};
bool registered;

struct inet_protosw row = {.type = SOCK_DCCP, .protocol = PROTO, .prot = &table_prot, .ops = &inet_dgram_ops,
			   .flags = 0};

constexpr __be32 ip(u8 a, u8 b, u8 c, u8 d) { return htonl((u32)a << 24 | (u32)b << 16 | (u32)c << 8 | d); }

struct fixture : inet_row_net {
	explicit fixture(struct ktest *t) : inet_row_net(t, &row)
	{
		if (!registered)
			registered = proto_register(&table_prot, 1) == 0;
		KTEST_EXPECT(t, registered);
		ok = ok && registered;
	}
	// Free bind lets the tests use addresses no device has.
	struct socket *socket(struct ktest *t)
	{
		struct socket *sock = inet_row_net::socket(t);
		if (sock)
			inet_set_bit(INET_FLAGS_FREEBIND, sock->sk);
		return sock;
	}
};

int bind_to(struct socket *sock, __be32 addr, u16 port)
{
	struct sockaddr_in a = {};
	a.sin_family = AF_INET;
	a.sin_addr.s_addr = addr;
	a.sin_port = htons(port);
	return sock->ops->bind(sock, (struct sockaddr *)&a, sizeof(a));
}

struct binder {
	__be32 addr;
	bool reuseaddr;
	bool reuseport;
	uid_t owner;
};

struct socket *make(struct ktest *t, fixture &f, const binder &b)
{
	struct socket *sock = f.socket(t);
	if (!sock)
		return nullptr;
	sock->sk->sk_reuse = b.reuseaddr ? 1 : 0;
	sock->sk->sk_reuseport = b.reuseport;
	SOCK_INODE(sock)->i_uid = KUIDT_INIT(b.owner);
	return sock;
}

KTEST(udp_table, second_bind_conflicts_by_address_and_reuse_flags)
{
	fixture f(t);
	KTEST_ASSERT(t, f.ok);
	const __be32 A = ip(10, 0, 0, 1), B = ip(10, 0, 0, 2), ANY = 0;
	struct row {
		const char *what;
		binder first;
		binder second;
		int err;
	};
	const row rows[] = {
		{"same address", {A, false, false, 0}, {A, false, false, 0}, -EADDRINUSE},
		{"other address", {A, false, false, 0}, {B, false, false, 0}, 0},
		{"address, then any", {A, false, false, 0}, {ANY, false, false, 0}, -EADDRINUSE},
		{"any, then address", {ANY, false, false, 0}, {A, false, false, 0}, -EADDRINUSE},
		{"any twice", {ANY, false, false, 0}, {ANY, false, false, 0}, -EADDRINUSE},
		{"reuseaddr on both", {A, true, false, 0}, {A, true, false, 0}, 0},
		{"reuseaddr on both, any", {ANY, true, false, 0}, {A, true, false, 0}, 0},
		{"reuseaddr on the first only", {A, true, false, 0}, {A, false, false, 0}, -EADDRINUSE},
		{"reuseaddr on the second only", {A, false, false, 0}, {A, true, false, 0}, -EADDRINUSE},
		{"reuseport on both, one owner", {A, false, true, 0}, {A, false, true, 0}, 0},
		{"reuseport on both, two owners", {A, false, true, 0}, {A, false, true, 1000}, -EADDRINUSE},
		{"reuseport on the first only", {A, false, true, 0}, {A, false, false, 0}, -EADDRINUSE},
		{"reuseport on the second only", {A, false, false, 0}, {A, false, true, 0}, -EADDRINUSE},
		{"reuseport, any then address", {ANY, false, true, 0}, {A, false, true, 0}, 0},
		{"reuseaddr and reuseport, two owners", {A, true, true, 0}, {A, true, true, 1000}, 0},
	};
	u16 port = 5000;
	for (const row &r : rows) {
		port++;
		struct socket *s1 = make(t, f, r.first);
		struct socket *s2 = make(t, f, r.second);
		if (s1 && s2) {
			if (bind_to(s1, r.first.addr, port) != 0)
				pr_err("udp_table: first bind failed in row \"%s\"\n", r.what);
			int err = bind_to(s2, r.second.addr, port);
			if (err != r.err)
				pr_err("udp_table: in row \"%s\"\n", r.what);
			KTEST_EXPECT_EQ(t, err, r.err);
			// A refused socket is left unbound and out of the table.
			if (err) {
				KTEST_EXPECT_EQ(t, inet_sk(s2->sk)->inet_num, 0);
				KTEST_EXPECT(t, sk_unhashed(s2->sk));
			} else {
				KTEST_EXPECT_EQ(t, inet_sk(s2->sk)->inet_num, port);
			}
		}
		if (s2)
			sock_release(s2);
		if (s1)
			sock_release(s1);
	}
}

KTEST(udp_table, reuseport_sockets_share_one_group)
{
	fixture f(t);
	KTEST_ASSERT(t, f.ok);
	struct socket *socks[4] = {};
	for (auto &s : socks) {
		s = make(t, f, {0, false, true, 0});
		KTEST_ASSERT(t, s != nullptr);
		KTEST_EXPECT_EQ(t, bind_to(s, 0, 6000), 0);
	}
	struct sock_reuseport *group = rcu_access_pointer(socks[0]->sk->sk_reuseport_cb);
	KTEST_EXPECT(t, group != nullptr);
	for (auto &s : socks)
		KTEST_EXPECT(t, rcu_access_pointer(s->sk->sk_reuseport_cb) == group);
	// Flows spread over every member; one flow always meets the same one.
	bool chosen[4] = {};
	for (u16 sport = 1; sport <= 256; sport++) {
		struct sock *got = udp4_lib_lookup(f.net, ip(10, 9, 9, 9), htons(sport), ip(127, 0, 0, 1), htons(6000), 0);
		struct sock *again = udp4_lib_lookup(f.net, ip(10, 9, 9, 9), htons(sport), ip(127, 0, 0, 1), htons(6000), 0);
		KTEST_EXPECT(t, got != nullptr && got == again);
		for (int i = 0; i < 4; i++)
			chosen[i] |= got == socks[i]->sk;
		if (got)
			sock_put(got);
		if (again)
			sock_put(again);
	}
	for (bool c : chosen)
		KTEST_EXPECT(t, c);
	// Connecting takes the route's source, which changes the address
	// slot's key, and leaves the group.
	struct sockaddr_in peer = {};
	peer.sin_family = AF_INET;
	peer.sin_addr.s_addr = ip(127, 0, 0, 1);
	peer.sin_port = htons(9);
	KTEST_EXPECT_EQ(t, socks[3]->ops->connect(socks[3], (struct sockaddr *)&peer, sizeof(peer), 0), 0);
	KTEST_EXPECT(t, rcu_access_pointer(socks[3]->sk->sk_reuseport_cb) == nullptr);
	for (auto &s : socks)
		sock_release(s);
}

KTEST(udp_table, crowded_port_still_refuses_the_wildcard)
{
	fixture f(t);
	KTEST_ASSERT(t, f.ok);
	// 3 keeps the primary scan; 30 makes a bind use the address slots.
	const int crowds[] = {3, 30};
	for (int crowd : crowds) {
		struct socket *socks[30] = {};
		u16 port = crowd == 3 ? 7003 : 7030;
		for (int i = 0; i < crowd; i++) {
			socks[i] = make(t, f, {ip(10, 0, 1, (u8)(i + 1)), false, false, 0});
			KTEST_ASSERT(t, socks[i] != nullptr);
			KTEST_EXPECT_EQ(t, bind_to(socks[i], ip(10, 0, 1, (u8)(i + 1)), port), 0);
		}
		struct socket *any = make(t, f, {0, false, false, 0});
		KTEST_ASSERT(t, any != nullptr);
		KTEST_EXPECT_EQ(t, bind_to(any, 0, port), -EADDRINUSE);
		sock_release(any);
		// A taken address is refused, a free one taken, in both scans.
		struct socket *again = make(t, f, {ip(10, 0, 1, 1), false, false, 0});
		KTEST_ASSERT(t, again != nullptr);
		KTEST_EXPECT_EQ(t, bind_to(again, ip(10, 0, 1, 1), port), -EADDRINUSE);
		KTEST_EXPECT_EQ(t, bind_to(again, ip(10, 0, 2, 1), port), 0);
		sock_release(again);
		for (int i = 0; i < crowd; i++)
			sock_release(socks[i]);
	}
	// The any address first, then a crowd: the specific binds are refused.
	struct socket *any = make(t, f, {0, false, false, 0});
	KTEST_ASSERT(t, any != nullptr);
	KTEST_EXPECT_EQ(t, bind_to(any, 0, 7100), 0);
	struct socket *one = make(t, f, {ip(10, 0, 3, 1), false, false, 0});
	KTEST_ASSERT(t, one != nullptr);
	KTEST_EXPECT_EQ(t, bind_to(one, ip(10, 0, 3, 1), 7100), -EADDRINUSE);
	sock_release(one);
	sock_release(any);
}

KTEST(udp_table, automatic_ports_stay_in_the_namespace_range)
{
	fixture f(t);
	KTEST_ASSERT(t, f.ok);
	auto set_range = [&](int lo, int hi) {
		write_seqlock(&f.net->ipv4.ip_local_ports.lock);
		f.net->ipv4.ip_local_ports.range[0] = lo;
		f.net->ipv4.ip_local_ports.range[1] = hi;
		write_sequnlock(&f.net->ipv4.ip_local_ports.lock);
	};
	// A range of one port: one automatic bind succeeds, the next fails.
	set_range(40123, 40123);
	struct socket *a = make(t, f, {0, false, false, 0});
	struct socket *b = make(t, f, {0, false, false, 0});
	KTEST_ASSERT(t, a && b);
	KTEST_EXPECT_EQ(t, bind_to(a, 0, 0), 0);
	KTEST_EXPECT_EQ(t, inet_sk(a->sk)->inet_num, 40123);
	KTEST_EXPECT_EQ(t, ntohs(inet_sk(a->sk)->inet_sport), 40123);
	KTEST_EXPECT_EQ(t, bind_to(b, 0, 0), -EADDRINUSE);
	KTEST_EXPECT_EQ(t, inet_sk(b->sk)->inet_num, 0);
	// Closing the first frees the port for the second.
	sock_release(a);
	KTEST_EXPECT_EQ(t, bind_to(b, 0, 0), 0);
	KTEST_EXPECT_EQ(t, inet_sk(b->sk)->inet_num, 40123);
	sock_release(b);

	// A wider range: 64 automatic binds are distinct and inside it.
	set_range(41000, 41099);
	struct socket *many[64] = {};
	for (auto &s : many) {
		s = make(t, f, {0, false, false, 0});
		KTEST_ASSERT(t, s != nullptr);
		KTEST_EXPECT_EQ(t, bind_to(s, 0, 0), 0);
		u16 p = inet_sk(s->sk)->inet_num;
		KTEST_EXPECT(t, p >= 41000 && p <= 41099);
	}
	for (int i = 0; i < 64; i++)
		for (int j = i + 1; j < 64; j++)
			KTEST_EXPECT_NE(t, inet_sk(many[i]->sk)->inet_num, inet_sk(many[j]->sk)->inet_num);
	for (auto &s : many)
		sock_release(s);

	// Reserved ports are never chosen automatically: with all of a range
	// but one reserved, the first bind gets that one and the next finds
	// none; a reserved port can still be asked for by number.
	set_range(42000, 42015);
	unsigned long *map = (unsigned long *)kzalloc(65536 / 8, GFP_KERNEL);
	KTEST_ASSERT(t, map != nullptr);
	for (int p = 42000; p <= 42015; p++)
		if (p != 42009)
			set_bit(p, map);
	unsigned long *saved = f.net->ipv4.sysctl_local_reserved_ports;
	WRITE_ONCE(f.net->ipv4.sysctl_local_reserved_ports, map);
	struct socket *r[2] = {make(t, f, {0, false, false, 0}), make(t, f, {0, false, false, 0})};
	if (r[0] && r[1]) {
		KTEST_EXPECT_EQ(t, bind_to(r[0], 0, 0), 0);
		KTEST_EXPECT_EQ(t, inet_sk(r[0]->sk)->inet_num, 42009);
		KTEST_EXPECT_EQ(t, bind_to(r[1], 0, 0), -EADDRINUSE);
		KTEST_EXPECT_EQ(t, bind_to(r[1], 0, 42003), 0);
	}
	for (struct socket *s : r)
		if (s)
			sock_release(s);
	WRITE_ONCE(f.net->ipv4.sysctl_local_reserved_ports, saved);
	kfree(map);
}

KTEST(udp_table, connect_moves_a_wildcard_socket_to_its_address_slot)
{
	fixture f(t);
	KTEST_ASSERT(t, f.ok);
	struct socket *s = make(t, f, {0, false, false, 0});
	KTEST_ASSERT(t, s != nullptr);
	KTEST_EXPECT_EQ(t, bind_to(s, 0, 8000), 0);
	struct net *net = f.net;
	KTEST_EXPECT_EQ(t, s->sk->udp_portaddr_hash, (u16)ipv4_portaddr_hash(net, 0, 8000));
	struct sockaddr_in peer = {};
	peer.sin_family = AF_INET;
	peer.sin_addr.s_addr = ip(127, 0, 0, 1);
	peer.sin_port = htons(9);
	KTEST_EXPECT_EQ(t, s->ops->connect(s, (struct sockaddr *)&peer, sizeof(peer), 0), 0);
	u16 want = (u16)ipv4_portaddr_hash(net, ip(127, 0, 0, 1), 8000);
	KTEST_EXPECT_EQ(t, s->sk->udp_portaddr_hash, want);
	// It is now in the slot of its new key and nowhere else.
	struct udp_table *table = net->ipv4.udp_table;
	bool found = false;
	struct sock *sk2;
	hlist_for_each_entry(sk2, &udp_hashslot2(table, want)->head, __sk_common.skc_portaddr_node)
		found |= sk2 == s->sk;
	KTEST_EXPECT(t, found);
	// Now bound to 127.0.0.1, it blocks a specific bind there.
	struct socket *other = make(t, f, {ip(127, 0, 0, 1), false, false, 0});
	KTEST_ASSERT(t, other != nullptr);
	KTEST_EXPECT_EQ(t, bind_to(other, ip(127, 0, 0, 1), 8000), -EADDRINUSE);
	sock_release(other);
	sock_release(s);
}

// Connects a socket to a peer without routing: the fields the lookup
// scores on.
void set_peer(struct socket *s, __be32 addr, u16 port)
{
	inet_sk(s->sk)->inet_daddr = addr;
	inet_sk(s->sk)->inet_dport = htons(port);
	s->sk->sk_state = TCP_ESTABLISHED;
}

KTEST(udp_table, lookup_prefers_the_most_specific_socket)
{
	fixture f(t);
	KTEST_ASSERT(t, f.ok);
	const __be32 A = ip(10, 0, 0, 1), B = ip(10, 0, 0, 2), PEER = ip(192, 0, 2, 1);
	const int lo = f.net->loopback_dev->ifindex;

	// On port 53: one socket on A, one on the wildcard, one on the
	// wildcard connected to PEER:1000, one on the wildcard bound to
	// loopback.
	struct socket *on_a = make(t, f, {A, true, false, 0});
	struct socket *any = make(t, f, {0, true, false, 0});
	struct socket *conn = make(t, f, {0, true, false, 0});
	struct socket *dev = make(t, f, {0, true, false, 0});
	KTEST_ASSERT(t, on_a && any && conn && dev);
	dev->sk->sk_bound_dev_if = lo;
	KTEST_EXPECT_EQ(t, bind_to(any, 0, 53), 0);
	KTEST_EXPECT_EQ(t, bind_to(on_a, A, 53), 0);
	KTEST_EXPECT_EQ(t, bind_to(conn, 0, 53), 0);
	set_peer(conn, PEER, 1000);
	// Bound on a device and on port 54, so it only competes there.
	KTEST_EXPECT_EQ(t, bind_to(dev, 0, 54), 0);
	struct socket *any54 = make(t, f, {0, true, false, 0});
	KTEST_ASSERT(t, any54 != nullptr);
	KTEST_EXPECT_EQ(t, bind_to(any54, 0, 54), 0);

	struct row {
		const char *what;
		__be32 saddr;
		u16 sport;
		__be32 daddr;
		u16 dport;
		int dif;
		struct socket *want;
	};
	const row rows[] = {
		{"to A: the exact address", ip(10, 9, 9, 9), 7, A, 53, 0, on_a},
		{"to B: the wildcard", ip(10, 9, 9, 9), 7, B, 53, 0, any},
		{"from the peer: the connected socket", PEER, 1000, B, 53, 0, conn},
		{"from the peer's address, other port", PEER, 1001, B, 53, 0, any},
		// The exact address slot's socket ends the lookup before the
		// wildcard slot, where the connected one is, is scored.
		{"from the peer to A: the exact address still", PEER, 1000, A, 53, 0, on_a},
		{"other port: nothing", ip(10, 9, 9, 9), 7, A, 55, 0, nullptr},
		{"arrived on loopback: the bound device", ip(10, 9, 9, 9), 7, B, 54, lo, dev},
		{"arrived elsewhere: the unbound one", ip(10, 9, 9, 9), 7, B, 54, lo + 100, any54},
	};
	for (const row &r : rows) {
		struct sock *got = udp4_lib_lookup(f.net, r.saddr, htons(r.sport), r.daddr, htons(r.dport), r.dif);
		struct sock *want = r.want ? r.want->sk : nullptr;
		if (got != want)
			pr_err("udp_table: lookup row \"%s\"\n", r.what);
		KTEST_EXPECT(t, got == want);
		if (got)
			sock_put(got);
	}
	// Another namespace's identical socket is never found.
	struct net *other = copy_net_ns(CL_NEW_NET_NS, &init_user_ns, &init_net);
	KTEST_EXPECT(t, !IS_ERR(other));
	if (!IS_ERR(other)) {
		KTEST_EXPECT(t, udp4_lib_lookup(other, ip(10, 9, 9, 9), htons(7), A, htons(53), 0) == nullptr);
		put_net(other);
	}

	conn->sk->sk_state = TCP_CLOSE;
	struct socket *all[] = {on_a, any, conn, dev, any54};
	for (struct socket *s : all)
		sock_release(s);
}

KTEST(udp_table, peek_offset_marks_the_socket)
{
	fixture f(t);
	KTEST_ASSERT(t, f.ok);
	struct socket *s = make(t, f, {0, false, false, 0});
	KTEST_ASSERT(t, s != nullptr);
	const int offsets[] = {0, 100, -1};
	for (int off : offsets) {
		KTEST_EXPECT_EQ(t, s->ops->set_peek_off(s->sk, off), 0);
		KTEST_EXPECT_EQ(t, s->sk->sk_peek_off, off);
		KTEST_EXPECT_EQ(t, udp_sk(s->sk)->peeking_with_offset, off >= 0);
	}
	sock_release(s);
}

KTEST(udp_table, boot_parameter_takes_numbers_only)
{
	char bad[] = "many";
	KTEST_EXPECT_EQ(t, set_uhash_entries(bad), 0);
	char good[] = "0";
	KTEST_EXPECT_EQ(t, set_uhash_entries(good), 1);
}

} // namespace

} // namespace udp_table_ktest
