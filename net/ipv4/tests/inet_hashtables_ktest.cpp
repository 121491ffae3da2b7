// In-kernel tests of the connection-socket tables: the bind conflict table
// (addresses x SO_REUSEADDR x SO_REUSEPORT x owner x listening, in both
// orders), automatic ports across the range (odd offsets before even ones,
// the lower half first for reuse sockets, exhaustion, reserved ports,
// sharing once autobind reuse is on), bind-bucket lifetimes, source-address
// moves, established lookup and duplicate refusal, and listener scoring.
// Sockets come from a test row whose transport keeps a private table set,
// so the tests see nothing else and check that they leave it empty.
#include "csk_test_table.h"
#include "inet_row_net.h"
#include <korvu/bottom_half.h>
#include <korvu/errno.h>
#include <korvu/fs.h>
#include <korvu/inet_common.h>
#include <korvu/inet_connection_sock.h>
#include <korvu/inet_hashtables.h>
#include <korvu/ktest.h>
#include <korvu/net.h>
#include <korvu/percpu.h>
#include <korvu/printk.h>
#include <korvu/rcupdate.h>
#include <korvu/sched.h>
#include <korvu/slab.h>
#include <korvu/sock.h>
#include <korvu/sock_reuseport.h>
#include <uapi/korvu/in.h>
#include <uapi/korvu/socket.h>

namespace inet_hashtables_ktest {

namespace {

constexpr unsigned char PROTO = 250;
constexpr unsigned int BHASH = 16;
constexpr unsigned int EHASH = 64;

csk_test_table table;
DEFINE_PER_CPU(unsigned int, t_orphans);

int t_disconnect(struct sock *, int) { return 0; }

struct proto csk_prot = {
	.close = csk_test_close,
	.disconnect = t_disconnect,
	.destroy = csk_test_destroy,
	.hash = inet_hash,
	.unhash = inet_unhash,
	.get_port = inet_csk_get_port,
	.put_port = inet_put_port,
	.obj_size = sizeof(struct inet_connection_sock),
	.orphan_count = &t_orphans,
	.h = {.hashinfo = &table.h},
	.name = "KTESTCSK",
};
bool registered;

struct inet_protosw row = {.type = SOCK_DCCP, .protocol = PROTO, .prot = &csk_prot, .ops = &inet_dgram_ops,
			   .flags = INET_PROTOSW_ICSK};

constexpr __be32 ip(u8 a, u8 b, u8 c, u8 d) { return htonl((u32)a << 24 | (u32)b << 16 | (u32)c << 8 | d); }

struct fixture : inet_row_net {
	struct ktest *t;
	explicit fixture(struct ktest *tt) : inet_row_net(tt, &row), t(tt)
	{
		if (!registered)
			registered = table.init("ktest_bind_bucket", "ktest_bind2_bucket", BHASH, EHASH) &&
				     proto_register(&csk_prot, 1) == 0;
		KTEST_EXPECT(t, registered);
		ok = ok && registered;
	}
	~fixture() { KTEST_EXPECT(t, table.empty()); }
	// Free bind lets the tests use addresses no device has.
	struct socket *socket()
	{
		struct socket *sock = inet_row_net::socket(t);
		if (sock)
			inet_set_bit(INET_FLAGS_FREEBIND, sock->sk);
		return sock;
	}
	void set_range(int lo, int hi)
	{
		write_seqlock_bh(&net->ipv4.ip_local_ports.lock);
		net->ipv4.ip_local_ports.range[0] = lo;
		net->ipv4.ip_local_ports.range[1] = hi;
		write_sequnlock_bh(&net->ipv4.ip_local_ports.lock);
	}
};

int bind_to(struct socket *sock, __be32 addr, u16 port) { return csk_test_bind(sock, addr, port); }

// Listening as far as the tables see it: the state, the port asked for
// again (which updates its bucket's summary), then the listener hash.
int listen_on(struct socket *sock)
{
	struct sock *sk = sock->sk;
	inet_sk_state_store(sk, TCP_LISTEN);
	int err = sk->sk_prot->get_port(sk, inet_sk(sk)->inet_num);
	return err ? err : sk->sk_prot->hash(sk);
}

struct binder {
	__be32 addr;
	bool reuseaddr;
	bool reuseport;
	uid_t owner;
	int dev;
	bool listening;
};

struct socket *make(fixture &f, const binder &b)
{
	struct socket *sock = f.socket();
	if (!sock)
		return nullptr;
	sock->sk->sk_reuse = b.reuseaddr ? SK_CAN_REUSE : SK_NO_REUSE;
	sock->sk->sk_reuseport = b.reuseport;
	sock->sk->sk_bound_dev_if = b.dev;
	SOCK_INODE(sock)->i_uid = KUIDT_INIT(b.owner);
	return sock;
}

void release_all(struct socket **socks, int n)
{
	for (int i = 0; i < n; i++)
		if (socks[i])
			sock_release(socks[i]);
}

KTEST(inet_hashtables, second_bind_conflicts_by_address_reuse_and_listening_in_both_orders)
{
	fixture f(t);
	KTEST_ASSERT(t, f.ok);
	const __be32 A = ip(10, 0, 0, 1), B = ip(10, 0, 0, 2), ANY = 0;
	struct rowc {
		const char *what;
		binder x;
		binder y;
		int err_xy; // y bound after x
		int err_yx; // x bound after y
	};
	const rowc rows[] = {
		{"same address", {A}, {A}, -EADDRINUSE, -EADDRINUSE},
		{"other address", {A}, {B}, 0, 0},
		{"address and any", {A}, {ANY}, -EADDRINUSE, -EADDRINUSE},
		{"any twice", {ANY}, {ANY}, -EADDRINUSE, -EADDRINUSE},
		{"reuseaddr on both", {A, true}, {A, true}, 0, 0},
		{"reuseaddr on both, address and any", {A, true}, {ANY, true}, 0, 0},
		{"reuseaddr on one side", {A, true}, {A}, -EADDRINUSE, -EADDRINUSE},
		{"reuseaddr on both, one listening", {A, true, false, 0, 0, true}, {A, true}, -EADDRINUSE, 0},
		{"reuseaddr, listening, any", {ANY, true, false, 0, 0, true}, {A, true}, -EADDRINUSE, 0},
		{"reuseport on both, one owner", {A, false, true}, {A, false, true}, 0, 0},
		{"reuseport on both, two owners", {A, false, true}, {A, false, true, 1000}, -EADDRINUSE, -EADDRINUSE},
		{"reuseport on one side", {A, false, true}, {A}, -EADDRINUSE, -EADDRINUSE},
		{"reuseport, address and any", {A, false, true}, {ANY, false, true}, 0, 0},
		{"reuseport, listening, one owner", {A, false, true, 0, 0, true}, {A, false, true}, 0, 0},
		{"reuseaddr and reuseport, two owners", {A, true, true}, {A, true, true, 1000}, 0, 0},
		{"two devices", {A, false, false, 0, 5}, {A, false, false, 0, 6}, 0, 0},
		{"one device, one unbound", {A, false, false, 0, 5}, {A}, -EADDRINUSE, -EADDRINUSE},
		{"two devices, any", {ANY, false, false, 0, 5}, {A, false, false, 0, 6}, 0, 0},
	};
	u16 port = 6000;
	for (const rowc &r : rows) {
		for (int order = 0; order < 2; order++) {
			port++;
			const binder &first = order ? r.y : r.x;
			const binder &second = order ? r.x : r.y;
			const int want = order ? r.err_yx : r.err_xy;
			struct socket *s[2] = {make(f, first), make(f, second)};
			if (!s[0] || !s[1]) {
				release_all(s, 2);
				KTEST_ASSERT(t, false);
			}
			KTEST_EXPECT_EQ(t, bind_to(s[0], first.addr, port), 0);
			if (first.listening)
				KTEST_EXPECT_EQ(t, listen_on(s[0]), 0);
			int err = bind_to(s[1], second.addr, port);
			if (err != want)
				pr_err("inet_hashtables: row \"%s\", order %d\n", r.what, order);
			KTEST_EXPECT_EQ(t, err, want);
			if (err) {
				// A refused socket keeps no port and no bucket.
				KTEST_EXPECT_EQ(t, inet_sk(s[1]->sk)->inet_num, 0);
				KTEST_EXPECT(t, !inet_csk(s[1]->sk)->icsk_bind_hash);
				KTEST_EXPECT(t, !inet_csk(s[1]->sk)->icsk_bind2_hash);
			} else {
				KTEST_EXPECT_EQ(t, inet_sk(s[1]->sk)->inet_num, port);
				KTEST_EXPECT(t, inet_csk(s[0]->sk)->icsk_bind_hash == inet_csk(s[1]->sk)->icsk_bind_hash);
			}
			release_all(s, 2);
		}
	}
}

// A bucket's summary lets a third socket skip the scan only when it is
// as shareable as the owners were; a listening owner turns the address
// fast path off.
KTEST(inet_hashtables, fast_reuse_summary_follows_the_owners)
{
	fixture f(t);
	KTEST_ASSERT(t, f.ok);
	const __be32 A = ip(10, 0, 0, 1), B = ip(10, 0, 0, 2);
	struct socket *s[4] = {make(f, {A, true, true}), make(f, {A, true, true}), make(f, {B, true, false}),
			       make(f, {A, true, true, 1000})};
	if (!s[0] || !s[1] || !s[2] || !s[3]) {
		release_all(s, 4);
		KTEST_ASSERT(t, false);
	}
	KTEST_EXPECT_EQ(t, bind_to(s[0], A, 7001), 0);
	struct inet_bind_bucket *tb = inet_csk(s[0]->sk)->icsk_bind_hash;
	KTEST_ASSERT(t, tb != nullptr);
	KTEST_EXPECT_EQ(t, tb->fastreuse, 1);
	KTEST_EXPECT_EQ(t, tb->fastreuseport, 1);
	KTEST_EXPECT_EQ(t, tb->fast_rcv_saddr, A);
	KTEST_EXPECT_EQ(t, bind_to(s[1], A, 7001), 0);
	KTEST_EXPECT_EQ(t, tb->fastreuseport, 1);
	// Without port reuse the port-reuse fast path is gone for good.
	KTEST_EXPECT_EQ(t, bind_to(s[2], B, 7001), 0);
	KTEST_EXPECT_EQ(t, tb->fastreuse, 1);
	KTEST_EXPECT_EQ(t, tb->fastreuseport, 0);
	// Address reuse still shares the port with another owner.
	KTEST_EXPECT_EQ(t, bind_to(s[3], A, 7001), 0);
	release_all(s, 4);

	struct socket *l[2] = {make(f, {A, true}), make(f, {A, true})};
	if (!l[0] || !l[1]) {
		release_all(l, 2);
		KTEST_ASSERT(t, false);
	}
	KTEST_EXPECT_EQ(t, bind_to(l[0], A, 7002), 0);
	struct inet_bind_bucket *ltb = inet_csk(l[0]->sk)->icsk_bind_hash;
	KTEST_EXPECT_EQ(t, ltb->fastreuse, 1);
	// Listen asks for its own port again and keeps its buckets.
	KTEST_EXPECT_EQ(t, listen_on(l[0]), 0);
	KTEST_EXPECT(t, inet_csk(l[0]->sk)->icsk_bind_hash == ltb);
	KTEST_EXPECT_EQ(t, inet_csk(l[0]->sk)->icsk_bind_hash->fastreuse, 0);
	KTEST_EXPECT_EQ(t, bind_to(l[1], A, 7002), -EADDRINUSE);
	release_all(l, 2);
}

// Automatic ports: odd offsets from the range's start before even ones;
// a reuse socket searches the lower half first; a full range refuses,
// skips reserved ports, and with autobind reuse shares with reuse
// sockets that are not listening.
KTEST(inet_hashtables, automatic_ports_cover_the_range_by_parity_and_half)
{
	fixture f(t);
	KTEST_ASSERT(t, f.ok);
	constexpr int LO = 40000, N = 10;
	f.set_range(LO, LO + N - 1);

	struct case_ {
		const char *what;
		bool reuse;
		// The sets of offsets from LO filled one after the other.
		int groups[4][6];
	};
	const case_ cases[] = {
		{"plain", false, {{1, 3, 5, 7, 9, -1}, {0, 2, 4, 6, 8, -1}, {-1}, {-1}}},
		{"address reuse", true, {{1, 3, -1}, {0, 2, -1}, {5, 7, 9, -1}, {4, 6, 8, -1}}},
	};
	for (const case_ &c : cases) {
		struct socket *s[N + 1] = {};
		int n = 0;
		for (const auto &g : c.groups) {
			int size = 0;
			while (size < 6 && g[size] >= 0)
				size++;
			for (int k = 0; k < size; k++, n++) {
				s[n] = make(f, {0, c.reuse});
				KTEST_ASSERT(t, s[n] != nullptr);
				KTEST_EXPECT_EQ(t, bind_to(s[n], 0, 0), 0);
				int off = inet_sk(s[n]->sk)->inet_num - LO;
				bool in_group = false;
				for (int j = 0; j < size; j++)
					in_group |= g[j] == off;
				if (!in_group)
					pr_err("inet_hashtables: %s: port offset %d out of turn\n", c.what, off);
				KTEST_EXPECT(t, in_group);
			}
		}
		KTEST_EXPECT_EQ(t, n, N);
		s[N] = make(f, {0, c.reuse});
		KTEST_EXPECT_EQ(t, bind_to(s[N], 0, 0), -EADDRINUSE);
		KTEST_EXPECT_EQ(t, inet_sk(s[N]->sk)->inet_num, 0);

		// With autobind reuse a full range shares with reuse sockets
		// only.
		f.net->ipv4.sysctl_ip_autobind_reuse = 1;
		int err = bind_to(s[N], 0, 0);
		f.net->ipv4.sysctl_ip_autobind_reuse = 0;
		KTEST_EXPECT_EQ(t, err, c.reuse ? 0 : -EADDRINUSE);
		release_all(s, N + 1);
	}

	// Reserved ports are never chosen: with all but one reserved, every
	// automatic bind gets that one until it is taken.
	unsigned long *map = (unsigned long *)kzalloc(65536 / 8, GFP_KERNEL);
	KTEST_ASSERT(t, map != nullptr);
	for (int p = LO; p < LO + N; p++)
		if (p != LO + 6)
			set_bit(p, map);
	unsigned long *saved = f.net->ipv4.sysctl_local_reserved_ports;
	WRITE_ONCE(f.net->ipv4.sysctl_local_reserved_ports, map);
	struct socket *r[2] = {make(f, {0}), make(f, {0})};
	if (r[0] && r[1]) {
		KTEST_EXPECT_EQ(t, bind_to(r[0], 0, 0), 0);
		KTEST_EXPECT_EQ(t, inet_sk(r[0]->sk)->inet_num, LO + 6);
		KTEST_EXPECT_EQ(t, bind_to(r[1], 0, 0), -EADDRINUSE);
		// A reserved port can still be asked for by number.
		KTEST_EXPECT_EQ(t, bind_to(r[1], 0, LO + 1), 0);
	}
	release_all(r, 2);
	WRITE_ONCE(f.net->ipv4.sysctl_local_reserved_ports, saved);
	kfree(map);
}

int bind2_buckets_of_port(u16 port)
{
	int n = 0;
	for (unsigned int i = 0; i < BHASH; i++) {
		struct inet_bind_bucket *tb;
		hlist_for_each_entry(tb, &table.h.bhash[i].chain, node)
			if (tb->port == port) {
				struct inet_bind2_bucket *tb2;
				hlist_for_each_entry(tb2, &tb->bhash2, bhash_node)
					n++;
			}
	}
	return n;
}

bool port_bucket_exists(u16 port)
{
	for (unsigned int i = 0; i < BHASH; i++) {
		struct inet_bind_bucket *tb;
		hlist_for_each_entry(tb, &table.h.bhash[i].chain, node)
			if (tb->port == port)
				return true;
	}
	return false;
}

KTEST(inet_hashtables, buckets_live_while_they_have_owners_and_follow_address_moves)
{
	fixture f(t);
	KTEST_ASSERT(t, f.ok);
	const __be32 A = ip(10, 0, 0, 1), B = ip(10, 0, 0, 2);
	struct socket *s[3] = {make(f, {A}), make(f, {B}), make(f, {0})};
	if (!s[0] || !s[1] || !s[2]) {
		release_all(s, 3);
		KTEST_ASSERT(t, false);
	}
	KTEST_EXPECT_EQ(t, bind_to(s[0], A, 7100), 0);
	KTEST_EXPECT_EQ(t, bind_to(s[1], B, 7100), 0);
	KTEST_EXPECT_EQ(t, bind2_buckets_of_port(7100), 2);
	sock_release(s[0]);
	s[0] = nullptr;
	KTEST_EXPECT_EQ(t, bind2_buckets_of_port(7100), 1);
	KTEST_EXPECT(t, port_bucket_exists(7100));
	sock_release(s[1]);
	s[1] = nullptr;
	KTEST_EXPECT(t, !port_bucket_exists(7100));

	// A wildcard socket given a source address moves to that address's
	// bucket: a later bind of the address meets it there, and the any
	// address is free again.
	KTEST_EXPECT_EQ(t, bind_to(s[2], 0, 7101), 0);
	__be32 a = A;
	KTEST_EXPECT_EQ(t, inet_bhash2_update_saddr(s[2]->sk, &a, AF_INET), 0);
	KTEST_EXPECT_EQ(t, s[2]->sk->sk_rcv_saddr, A);
	KTEST_EXPECT_EQ(t, inet_sk(s[2]->sk)->inet_saddr, A);
	struct inet_bind2_bucket *tb2 = inet_csk(s[2]->sk)->icsk_bind2_hash;
	KTEST_ASSERT(t, tb2 != nullptr);
	KTEST_EXPECT_EQ(t, tb2->addr_type, IPV6_ADDR_MAPPED);
	KTEST_EXPECT_EQ(t, inet_v6_addr_v4word(tb2->v6_rcv_saddr), A);
	KTEST_EXPECT_EQ(t, bind2_buckets_of_port(7101), 1);
	struct socket *o[2] = {make(f, {A}), make(f, {B})};
	if (o[0] && o[1]) {
		KTEST_EXPECT_EQ(t, bind_to(o[0], A, 7101), -EADDRINUSE);
		KTEST_EXPECT_EQ(t, bind_to(o[1], B, 7101), 0);
	}
	release_all(o, 2);
	// A reset goes back to the any address unless the address was bound.
	inet_bhash2_reset_saddr(s[2]->sk);
	KTEST_EXPECT_EQ(t, s[2]->sk->sk_rcv_saddr, 0);
	KTEST_EXPECT_EQ(t, inet_v6_addr_v4word(inet_csk(s[2]->sk)->icsk_bind2_hash->v6_rcv_saddr), 0);
	KTEST_EXPECT_EQ(t, bind2_buckets_of_port(7101), 1);
	release_all(s, 3);
}

int owners_of(const struct inet_bind2_bucket *tb2)
{
	int n = 0;
	struct sock *sk;
	sk_for_each_bound(sk, &tb2->owners)
		n++;
	return n;
}

// Puts a bound socket in the established hash as a flow to peer:pport.
void establish(struct socket *sock, __be32 peer, u16 pport)
{
	struct sock *sk = sock->sk;
	sk->sk_daddr = peer;
	sk->sk_dport = htons(pport);
	inet_sk_state_store(sk, TCP_ESTABLISHED);
}

KTEST(inet_hashtables, established_lookup_matches_the_four_tuple_and_device)
{
	fixture f(t);
	KTEST_ASSERT(t, f.ok);
	const __be32 L = ip(10, 0, 0, 1), P = ip(10, 9, 9, 9);
	struct socket *s[2] = {make(f, {L}), make(f, {L, false, false, 0, 5})};
	if (!s[0] || !s[1]) {
		release_all(s, 2);
		KTEST_ASSERT(t, false);
	}
	KTEST_EXPECT_EQ(t, bind_to(s[0], L, 7200), 0);
	KTEST_EXPECT_EQ(t, bind_to(s[1], L, 7201), 0);
	establish(s[0], P, 9000);
	establish(s[1], P, 9000);
	int inuse = sock_prot_inuse_get(f.net, &csk_prot);
	for (struct socket *sock : s) {
		bool dup = true;
		KTEST_EXPECT(t, inet_ehash_nolisten(sock->sk, nullptr, &dup));
		KTEST_EXPECT(t, !dup);
	}
	KTEST_EXPECT_EQ(t, sock_prot_inuse_get(f.net, &csk_prot), inuse + 2);

	struct lrow {
		const char *what;
		struct net *net;
		__be32 saddr;
		u16 sport;
		__be32 daddr;
		u16 dport;
		int dif, sdif;
		int want; // index into s, or -1
	};
	struct net *other = &init_net;
	const lrow rows[] = {
		{"exact", f.net, P, 9000, L, 7200, 1, 0, 0},
		{"unbound, any device", f.net, P, 9000, L, 7200, 7, 0, 0},
		{"unbound, behind a master", f.net, P, 9000, L, 7200, 7, 8, -1},
		{"peer port", f.net, P, 9001, L, 7200, 1, 0, -1},
		{"peer address", f.net, ip(10, 9, 9, 8), 9000, L, 7200, 1, 0, -1},
		{"local address", f.net, P, 9000, ip(10, 0, 0, 2), 7200, 1, 0, -1},
		{"local port", f.net, P, 9000, L, 7202, 1, 0, -1},
		{"other namespace", other, P, 9000, L, 7200, 1, 0, -1},
		{"bound, its device", f.net, P, 9000, L, 7201, 5, 0, 1},
		{"bound, its device as master", f.net, P, 9000, L, 7201, 3, 5, 1},
		{"bound, other device", f.net, P, 9000, L, 7201, 6, 0, -1},
	};
	for (const lrow &r : rows) {
		rcu_read_lock();
		struct sock *sk = __inet_lookup_established(r.net, &table.h, r.saddr, htons(r.sport), r.daddr, r.dport,
							    r.dif, r.sdif);
		rcu_read_unlock();
		struct sock *want = r.want < 0 ? nullptr : s[r.want]->sk;
		if (sk != want)
			pr_err("inet_hashtables: established row \"%s\"\n", r.what);
		KTEST_EXPECT(t, sk == want);
		if (sk)
			sock_gen_put(sk);
	}
	// The master setting lets an unbound flow match behind a master.
	f.net->ipv4.sysctl_tcp_l3mdev_accept = 1;
	rcu_read_lock();
	struct sock *sk = __inet_lookup_established(f.net, &table.h, P, htons(9000), L, 7200, 7, 8);
	rcu_read_unlock();
	f.net->ipv4.sysctl_tcp_l3mdev_accept = 0;
	KTEST_EXPECT(t, sk == s[0]->sk);
	if (sk)
		sock_gen_put(sk);

	release_all(s, 2);
	KTEST_EXPECT_EQ(t, sock_prot_inuse_get(f.net, &csk_prot), inuse);
}

// A second connection with a 4-tuple already present is refused with the
// flag set, destroyed, and its port released; replacing a hashed socket
// puts the new one in its place.
KTEST(inet_hashtables, duplicate_flow_is_refused_and_destroyed_and_replacement_takes_the_place)
{
	fixture f(t);
	KTEST_ASSERT(t, f.ok);
	const __be32 L = ip(10, 0, 0, 1), P = ip(10, 9, 9, 9);
	struct socket *s[3] = {make(f, {L, true}), make(f, {L, true}), make(f, {L, true})};
	if (!s[0] || !s[1] || !s[2]) {
		release_all(s, 3);
		KTEST_ASSERT(t, false);
	}
	for (struct socket *sock : s) {
		KTEST_EXPECT_EQ(t, bind_to(sock, L, 7300), 0);
		establish(sock, P, 9100);
	}
	bool dup = true;
	KTEST_EXPECT(t, inet_ehash_nolisten(s[0]->sk, nullptr, &dup));
	KTEST_EXPECT(t, !dup);

	// The duplicate leaves its socket structure first: the table then
	// owns the last reference and drops it.
	struct sock *d = s[1]->sk;
	lock_sock(d);
	sock_orphan(d);
	release_sock(d);
	s[1]->sk = nullptr;
	sock_release(s[1]);
	s[1] = nullptr;
	int inuse = sock_prot_inuse_get(f.net, &csk_prot);
	struct inet_bind2_bucket *tb2 = inet_csk(d)->icsk_bind2_hash;
	KTEST_EXPECT_EQ(t, owners_of(tb2), 3);
	KTEST_EXPECT(t, !inet_ehash_nolisten(d, nullptr, &dup));
	KTEST_EXPECT(t, dup);
	KTEST_EXPECT_EQ(t, sock_prot_inuse_get(f.net, &csk_prot), inuse);
	// The destroyed duplicate gave its port back.
	KTEST_EXPECT_EQ(t, owners_of(tb2), 2);
	rcu_read_lock();
	struct sock *sk = __inet_lookup_established(f.net, &table.h, P, htons(9100), L, 7300, 1, 0);
	rcu_read_unlock();
	KTEST_EXPECT(t, sk == s[0]->sk);
	if (sk)
		sock_gen_put(sk);

	// Replacement: the new socket takes the old one's place and the
	// chain's reference on the old one is given back.
	struct sock *old = s[0]->sk;
	sock_hold(old);
	int refs = refcount_read(&old->sk_refcnt);
	KTEST_EXPECT(t, inet_ehash_insert(s[2]->sk, old, nullptr));
	KTEST_EXPECT(t, sk_unhashed(old));
	KTEST_EXPECT_EQ(t, refcount_read(&old->sk_refcnt), refs - 1);
	rcu_read_lock();
	sk = __inet_lookup_established(f.net, &table.h, P, htons(9100), L, 7300, 1, 0);
	rcu_read_unlock();
	KTEST_EXPECT(t, sk == s[2]->sk);
	if (sk)
		sock_gen_put(sk);
	// An old socket no longer hashed is not replaced.
	inet_unhash(s[2]->sk);
	KTEST_EXPECT(t, !inet_ehash_insert(s[2]->sk, old, nullptr));
	KTEST_EXPECT(t, sk_unhashed(s[2]->sk));
	release_all(s, 3);
}

// Connects give each 4-tuple its own port: to one destination the range's
// even distances from its start are used before the odd ones; a port an
// explicit bind holds, or a reserved one, is never taken; other
// destinations share connect-only ports; a one-port socket range and a
// bound socket only get their 4-tuple checked.
KTEST(inet_hashtables, connect_ports_are_unique_per_four_tuple)
{
	fixture f(t);
	KTEST_ASSERT(t, f.ok);
	struct inet_timewait_death_row dr = {};
	dr.hashinfo = &table.h;
	const __be32 L = ip(10, 0, 0, 1), P = ip(10, 9, 9, 9), P2 = ip(10, 9, 9, 10);
	constexpr int LO = 41000, N = 10;
	f.set_range(LO, LO + N - 1);

	auto connecting = [&](const binder &b, __be32 peer) {
		struct socket *sock = make(f, b);
		if (sock) {
			sock->sk->sk_rcv_saddr = inet_sk(sock->sk)->inet_saddr = L;
			sock->sk->sk_daddr = peer;
			sock->sk->sk_dport = htons(80);
			inet_sk_state_store(sock->sk, TCP_SYN_SENT);
		}
		return sock;
	};

	struct socket *s[N + 2] = {};
	bool seen[N] = {};
	for (int n = 0; n < N; n++) {
		s[n] = connecting({}, P);
		KTEST_ASSERT(t, s[n] != nullptr);
		KTEST_EXPECT_EQ(t, inet_hash_connect(&dr, s[n]->sk), 0);
		int off = inet_sk(s[n]->sk)->inet_num - LO;
		KTEST_ASSERT(t, off >= 0 && off < N);
		KTEST_EXPECT(t, !seen[off]);
		seen[off] = true;
		// Even distances first, then odd.
		KTEST_EXPECT_EQ(t, off & 1, n < N / 2 ? 0 : 1);
		KTEST_EXPECT(t, sk_hashed(s[n]->sk));
		KTEST_EXPECT_EQ(t, ntohs(inet_sk(s[n]->sk)->inet_sport), LO + off);
		KTEST_EXPECT_EQ(t, inet_csk(s[n]->sk)->icsk_bind_hash->fastreuse, -1);
	}
	s[N] = connecting({}, P);
	KTEST_EXPECT_EQ(t, inet_hash_connect(&dr, s[N]->sk), -EADDRNOTAVAIL);
	KTEST_EXPECT_EQ(t, inet_sk(s[N]->sk)->inet_num, 0);
	KTEST_EXPECT(t, sk_unhashed(s[N]->sk));
	// Another destination shares a connect-only port.
	s[N + 1] = connecting({}, P2);
	KTEST_EXPECT_EQ(t, inet_hash_connect(&dr, s[N + 1]->sk), 0);
	// An explicit bind cannot share a connect-only port either.
	struct socket *b = make(f, {L});
	if (b)
		KTEST_EXPECT_EQ(t, bind_to(b, L, LO), -EADDRINUSE);
	if (b)
		sock_release(b);
	release_all(s, N + 2);

	// Explicitly bound and reserved ports are passed over.
	f.set_range(LO, LO + 3);
	unsigned long *map = (unsigned long *)kzalloc(65536 / 8, GFP_KERNEL);
	KTEST_ASSERT(t, map != nullptr);
	set_bit(LO + 1, map);
	unsigned long *saved = f.net->ipv4.sysctl_local_reserved_ports;
	WRITE_ONCE(f.net->ipv4.sysctl_local_reserved_ports, map);
	struct socket *held[2] = {make(f, {0}), make(f, {0})};
	struct socket *c[3] = {connecting({}, P), connecting({}, P), connecting({}, P)};
	if (held[0] && held[1] && c[0] && c[1] && c[2]) {
		KTEST_EXPECT_EQ(t, bind_to(held[0], 0, LO), 0);
		KTEST_EXPECT_EQ(t, bind_to(held[1], 0, LO + 2), 0);
		KTEST_EXPECT_EQ(t, inet_hash_connect(&dr, c[0]->sk), 0);
		KTEST_EXPECT_EQ(t, inet_sk(c[0]->sk)->inet_num, LO + 3);
		KTEST_EXPECT_EQ(t, inet_hash_connect(&dr, c[1]->sk), -EADDRNOTAVAIL);
		// A one-port range of the socket's own: tried once.
		inet_sk(c[2]->sk)->local_port_range = (u32)(LO + 3) << 16 | (LO + 3);
		KTEST_EXPECT_EQ(t, inet_hash_connect(&dr, c[2]->sk), -EADDRNOTAVAIL);
		inet_sk(c[2]->sk)->local_port_range = 0;
	}
	release_all(c, 3);
	release_all(held, 2);
	WRITE_ONCE(f.net->ipv4.sysctl_local_reserved_ports, saved);
	kfree(map);

	// A bound socket keeps its port; only its 4-tuple is checked.
	struct socket *bs[2] = {make(f, {L, true}), make(f, {L, true})};
	if (bs[0] && bs[1]) {
		KTEST_EXPECT_EQ(t, bind_to(bs[0], L, 7700), 0);
		KTEST_EXPECT_EQ(t, bind_to(bs[1], L, 7700), 0);
		for (struct socket *sock : bs) {
			inet_sk_state_store(sock->sk, TCP_SYN_SENT);
			sock->sk->sk_daddr = P;
			sock->sk->sk_dport = htons(80);
		}
		KTEST_EXPECT_EQ(t, inet_hash_connect(&dr, bs[0]->sk), 0);
		KTEST_EXPECT_EQ(t, inet_sk(bs[0]->sk)->inet_num, 7700);
		KTEST_EXPECT(t, sk_hashed(bs[0]->sk));
		KTEST_EXPECT_EQ(t, inet_hash_connect(&dr, bs[1]->sk), -EADDRNOTAVAIL);
		KTEST_EXPECT(t, sk_unhashed(bs[1]->sk));
	}
	release_all(bs, 2);
}

// A listener's child takes the listener's port buckets, with its own
// address bucket when its address differs, and its own port bucket when a
// proxy sent it to another port; a listener without buckets has nothing
// to give.
KTEST(inet_hashtables, children_inherit_the_listeners_port)
{
	fixture f(t);
	KTEST_ASSERT(t, f.ok);
	const __be32 A = ip(10, 0, 0, 1);
	struct socket *l = make(f, {0}), *lone = make(f, {0});
	struct socket *c[3] = {make(f, {}), make(f, {}), make(f, {})};
	if (l && lone && c[0] && c[1] && c[2]) {
		KTEST_EXPECT_EQ(t, bind_to(l, 0, 7800), 0);
		KTEST_EXPECT_EQ(t, listen_on(l), 0);
		const __be32 addr[3] = {A, 0, A};
		const u16 port[3] = {7800, 7800, 7801};
		for (int i = 0; i < 3; i++) {
			c[i]->sk->sk_rcv_saddr = addr[i];
			inet_sk(c[i]->sk)->inet_num = port[i];
			local_bh_disable();
			KTEST_EXPECT_EQ(t, __inet_inherit_port(l->sk, c[i]->sk), 0);
			local_bh_enable();
		}
		struct inet_connection_sock *li = inet_csk(l->sk);
		KTEST_EXPECT(t, inet_csk(c[0]->sk)->icsk_bind_hash == li->icsk_bind_hash);
		KTEST_EXPECT(t, inet_csk(c[0]->sk)->icsk_bind2_hash != li->icsk_bind2_hash);
		KTEST_EXPECT_EQ(t, inet_v6_addr_v4word(inet_csk(c[0]->sk)->icsk_bind2_hash->v6_rcv_saddr), A);
		KTEST_EXPECT(t, inet_csk(c[1]->sk)->icsk_bind2_hash == li->icsk_bind2_hash);
		KTEST_EXPECT_EQ(t, owners_of(li->icsk_bind2_hash), 2);
		struct inet_bind_bucket *tb = inet_csk(c[2]->sk)->icsk_bind_hash;
		KTEST_ASSERT(t, tb != nullptr);
		KTEST_EXPECT_EQ(t, tb->port, 7801);
		KTEST_EXPECT_EQ(t, inet_sk(c[2]->sk)->inet_num, 7801);
		KTEST_EXPECT_EQ(t, bind2_buckets_of_port(7800), 2);
		KTEST_EXPECT_EQ(t, bind2_buckets_of_port(7801), 1);
		local_bh_disable();
		KTEST_EXPECT_EQ(t, __inet_inherit_port(lone->sk, c[0]->sk), -ENOENT);
		local_bh_enable();
	}
	release_all(c, 3);
	if (l)
		sock_release(l);
	if (lone)
		sock_release(lone);
}

// A namespace's private established hash shares the template's bind and
// listener hashes; freeing the global set does nothing.
KTEST(inet_hashtables, private_established_hash_shares_the_rest)
{
	struct inet_hashinfo *h = inet_pernet_hashinfo_alloc(&tcp_hashinfo, 128);
	KTEST_ASSERT(t, h != nullptr);
	KTEST_EXPECT(t, h->pernet);
	KTEST_EXPECT_EQ(t, h->ehash_mask, 127u);
	KTEST_EXPECT(t, h->ehash != tcp_hashinfo.ehash);
	KTEST_EXPECT(t, h->bhash == tcp_hashinfo.bhash && h->lhash2 == tcp_hashinfo.lhash2);
	KTEST_EXPECT_LE(t, h->ehash_locks_mask, 127u);
	for (unsigned int i = 0; i < 128; i++)
		KTEST_EXPECT_EQ(t, get_nulls_value(h->ehash[i].chain.first), i);
	inet_pernet_hashinfo_free(h);
	inet_pernet_hashinfo_free(&tcp_hashinfo);
	KTEST_EXPECT(t, tcp_hashinfo.ehash != nullptr && tcp_hashinfo.ehash_locks != nullptr);
}

struct listener {
	__be32 addr;
	int dev;
	bool this_cpu;
};

KTEST(inet_hashtables, listener_lookup_scores_address_device_and_processor)
{
	fixture f(t);
	KTEST_ASSERT(t, f.ok);
	const __be32 A = ip(10, 0, 0, 1), P = ip(10, 9, 9, 9);
	struct lcase {
		const char *what;
		listener ls[3];
		int n;
		__be32 daddr;
		int dif, sdif;
		int want;
	};
	// Listeners are hashed in order; each case uses its own port.
	const lcase cases[] = {
		{"specific before any", {{0}, {A}}, 2, A, 1, 0, 1},
		{"specific before any, hashed first", {{A}, {0}}, 2, A, 1, 0, 0},
		{"any for another address", {{0}, {A}}, 2, ip(10, 0, 0, 2), 1, 0, 0},
		{"bound device beats unbound", {{0}, {0, 5}}, 2, A, 5, 0, 1},
		{"unbound on another device", {{0}, {0, 5}}, 2, A, 6, 0, 0},
		{"bound device as master", {{0}, {0, 5}}, 2, A, 3, 5, 1},
		{"unbound refused behind a master", {{0}}, 1, A, 3, 5, -1},
		{"this processor", {{0}, {0, 0, true}, {0}}, 3, A, 1, 0, 1},
		{"tie: the earlier in the chain", {{0}, {0}}, 2, A, 1, 0, 1},
		{"no listener", {}, 0, A, 1, 0, -1},
	};
	u16 port = 7400;
	migrate_disable();
	for (const lcase &c : cases) {
		port++;
		struct socket *s[3] = {};
		for (int i = 0; i < c.n; i++) {
			s[i] = make(f, {c.ls[i].addr, false, false, 0, c.ls[i].dev});
			KTEST_ASSERT(t, s[i] != nullptr);
			s[i]->sk->sk_reuse = SK_FORCE_REUSE;
			KTEST_EXPECT_EQ(t, bind_to(s[i], c.ls[i].addr, port), 0);
			s[i]->sk->sk_incoming_cpu = c.ls[i].this_cpu ? (int)raw_smp_processor_id() : -1;
			KTEST_EXPECT_EQ(t, listen_on(s[i]), 0);
		}
		rcu_read_lock();
		struct sock *sk = __inet_lookup_listener(f.net, &table.h, nullptr, 0, P, htons(9200), c.daddr, port,
							 c.dif, c.sdif);
		rcu_read_unlock();
		struct sock *want = c.want < 0 ? nullptr : s[c.want]->sk;
		if (sk != want)
			pr_err("inet_hashtables: listener case \"%s\"\n", c.what);
		KTEST_EXPECT(t, sk == want);
		release_all(s, 3);
	}
	migrate_enable();
}

// Port-reuse listeners of one owner form one group; flows spread over all
// of them and a flow always meets the same one. A closed member leaves the
// group.
KTEST(inet_hashtables, reuseport_listeners_share_flows)
{
	fixture f(t);
	KTEST_ASSERT(t, f.ok);
	constexpr int N = 4;
	struct socket *s[N] = {};
	for (int i = 0; i < N; i++) {
		s[i] = make(f, {0, false, true});
		KTEST_ASSERT(t, s[i] != nullptr);
		KTEST_EXPECT_EQ(t, bind_to(s[i], 0, 7500), 0);
		KTEST_EXPECT_EQ(t, listen_on(s[i]), 0);
	}
	struct sock_reuseport *group = rcu_dereference_protected(s[0]->sk->sk_reuseport_cb, true);
	KTEST_ASSERT(t, group != nullptr);
	KTEST_EXPECT_EQ(t, group->num_socks, N);
	int hits[N] = {};
	for (int flow = 0; flow < 256; flow++) {
		rcu_read_lock();
		struct sock *a = __inet_lookup_listener(f.net, &table.h, nullptr, 0, ip(10, 9, 0, flow), htons(1000 + flow),
							ip(10, 0, 0, 1), 7500, 1, 0);
		struct sock *b = __inet_lookup_listener(f.net, &table.h, nullptr, 0, ip(10, 9, 0, flow), htons(1000 + flow),
							ip(10, 0, 0, 1), 7500, 1, 0);
		rcu_read_unlock();
		KTEST_EXPECT(t, a == b);
		for (int i = 0; i < N; i++)
			hits[i] += a == s[i]->sk;
	}
	for (int i = 0; i < N; i++)
		KTEST_EXPECT_GT(t, hits[i], 0);
	sock_release(s[0]);
	s[0] = nullptr;
	group = rcu_dereference_protected(s[1]->sk->sk_reuseport_cb, true);
	KTEST_EXPECT_EQ(t, group->num_socks, N - 1);
	release_all(s, N);
}

} // namespace

} // namespace inet_hashtables_ktest
