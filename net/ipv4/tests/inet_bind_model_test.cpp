// Port binding against a model: random binds, listens and closes of IPv4
// connection sockets with random addresses, address and port reuse, owners
// and bound devices. Every answer of the port allocator, fast-reuse
// summaries and address buckets included, must be the one a plain scan of
// all bound sockets with the pairwise sharing rule gives; after each step
// every socket sits in the buckets of its own port and address, and at the
// end the tables are empty.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "csk_test_table.h"
#include <korvu/fs.h>
#include <korvu/inet.h>
#include <korvu/inet_connection_sock.h>
#include <korvu/inet_hashtables.h>
#include <korvu/net.h>
#include <korvu/net_namespace.h>
#include <korvu/slab.h>
#include <korvu/sock.h>
#include <korvu/string.h>

namespace inet_bind_model_test {

namespace {

csk_test_table table;

struct proto model_prot = {
	.obj_size = sizeof(struct inet_connection_sock),
	.h = {.hashinfo = &table.h},
	.name = "MODELCSK",
};

struct Sock {
	struct inet_connection_sock *icsk;
	struct socket_alloc *owner;
	__be32 addr;
	bool reuse, reuseport, listening;
	uid_t uid;
	int dev;
	u16 port; // 0: not bound
	struct sock *sk() const { return &icsk->icsk_inet.sk; }
};

Sock make(__be32 addr, bool reuse, bool reuseport, uid_t uid, int dev)
{
	Sock s{};
	s.icsk = (struct inet_connection_sock *)kzalloc(sizeof(*s.icsk), GFP_KERNEL);
	s.owner = (struct socket_alloc *)kzalloc(sizeof(*s.owner), GFP_KERNEL);
	struct sock *sk = s.sk();
	sk->sk_family = AF_INET;
	sk->sk_net = &init_net;
	sk->sk_prot = &model_prot;
	sk->sk_state = TCP_CLOSE;
	sk->sk_reuse = reuse ? SK_CAN_REUSE : SK_NO_REUSE;
	sk->sk_reuseport = reuseport;
	sk->sk_bound_dev_if = dev;
	sk->sk_incoming_cpu = -1;
	rwlock_init(&sk->sk_callback_lock);
	refcount_set(&sk->sk_refcnt, 1);
	s.owner->vfs_inode.i_uid = KUIDT_INIT(uid);
	sk->sk_socket = &s.owner->socket;
	s.addr = addr;
	s.reuse = reuse;
	s.reuseport = reuseport;
	s.uid = uid;
	s.dev = dev;
	return s;
}

// The pairwise rule, scanned over every bound socket of the port.
bool model_conflict(const std::vector<Sock> &socks, const Sock &s, u16 port)
{
	for (const Sock &o : socks) {
		if (&o == &s || o.port != port)
			continue;
		if (s.dev && o.dev && s.dev != o.dev)
			continue;
		if (s.addr && o.addr && s.addr != o.addr)
			continue;
		bool shared_port = s.reuseport && o.reuseport && s.uid == o.uid;
		if (s.reuse && o.reuse && !o.listening)
			continue; // relaxed, port reuse allowed: shares
		if (!shared_port)
			return true;
	}
	return false;
}

// Each bound socket is an owner of the address bucket of its own
// address and port, which hangs off its port's first-level bucket.
void check_buckets(const std::vector<Sock> &socks)
{
	for (const Sock &s : socks) {
		const struct inet_connection_sock *icsk = s.icsk;
		if (!s.port) {
			EXPECT_EQ(icsk->icsk_bind_hash, nullptr);
			continue;
		}
		ASSERT_NE(icsk->icsk_bind_hash, nullptr);
		ASSERT_NE(icsk->icsk_bind2_hash, nullptr);
		EXPECT_EQ(icsk->icsk_bind_hash->port, s.port);
		EXPECT_EQ(icsk->icsk_bind2_hash->port, s.port);
		EXPECT_EQ(inet_v6_addr_v4word(icsk->icsk_bind2_hash->v6_rcv_saddr), s.addr);
		EXPECT_EQ(s.sk()->sk_num, s.port);
		bool found = false;
		struct inet_bind2_bucket *tb2;
		hlist_for_each_entry(tb2, &icsk->icsk_bind_hash->bhash2, bhash_node)
			found |= tb2 == icsk->icsk_bind2_hash;
		EXPECT_TRUE(found);
	}
}

// The bound sockets of a port and the candidate, for a failure message.
std::string describe(const std::vector<Sock> &socks, const Sock &s, u16 port)
{
	std::string out;
	auto one = [](const Sock &x) {
		char buf[96];
		snprintf(buf, sizeof(buf), "[addr %x reuse %d reuseport %d uid %u dev %d%s]", ntohl(x.addr), x.reuse,
			 x.reuseport, x.uid, x.dev, x.listening ? " listening" : "");
		return std::string(buf);
	};
	for (const Sock &o : socks)
		if (&o != &s && o.port == port)
			out += one(o) + " ";
	return out + "<- " + one(s);
}

void release(Sock &s)
{
	if (s.port)
		inet_put_port(s.sk());
	s.port = 0;
	kfree(s.icsk);
	kfree(s.owner);
}

TEST(InetBindModel, RandomBindsListensAndClosesAgreeWithThePairwiseRule)
{
	if (!table.h.bhash) {
		ASSERT_TRUE(table.init("model_bind_bucket", "model_bind2_bucket", 4, 16));
	}
	const __be32 addrs[] = {0, htonl(0x0a000001), htonl(0x0a000002)};
	const u16 ports[] = {5000, 5001, 5004};
	std::mt19937 rng(12345);
	auto pick = [&](int n) { return (int)(rng() % n); };

	for (int round = 0; round < 200; round++) {
		std::vector<Sock> socks;
		socks.reserve(64);
		int refused = 0, bound = 0;
		for (int step = 0; step < 120; step++) {
			int op = pick(10);
			if (op < 6 || socks.empty()) {
				socks.push_back(make(addrs[pick(3)], pick(2), pick(2), pick(4) ? 0 : 1000,
						     pick(5) ? 0 : 5 + pick(2)));
				Sock &s = socks.back();
				u16 port = ports[pick(3)];
				bool want = !model_conflict(socks, s, port);
				s.sk()->sk_rcv_saddr = s.addr;
				int err = inet_csk_get_port(s.sk(), port);
				ASSERT_EQ(err == 0, want) << "round " << round << " step " << step << " bind "
							  << describe(socks, s, port);
				if (err) {
					s.sk()->sk_rcv_saddr = 0;
					refused++;
				} else {
					s.port = port;
					bound++;
				}
			} else if (op < 8) {
				// Listen asks for its own port again.
				Sock &s = socks[pick(socks.size())];
				if (!s.port || s.listening)
					continue;
				bool want = !model_conflict(socks, s, s.port);
				s.sk()->sk_state = TCP_LISTEN;
				int err = inet_csk_get_port(s.sk(), s.port);
				ASSERT_EQ(err == 0, want) << "round " << round << " step " << step << " listen "
							  << describe(socks, s, s.port);
				if (err)
					s.sk()->sk_state = TCP_CLOSE;
				else
					s.listening = true;
			} else {
				size_t i = pick(socks.size());
				release(socks[i]);
				socks.erase(socks.begin() + i);
			}
			check_buckets(socks);
		}
		// Both outcomes occur, or the model checks nothing.
		EXPECT_GT(refused, 0);
		EXPECT_GT(bound, 0);
		for (Sock &s : socks)
			release(s);
		EXPECT_TRUE(table.empty());
	}
}

struct Addr {
	int family;
	const char *text;
	bool v6only;
};

// A socket of either family with port reuse under user 1000, its
// addresses as the family's bind leaves them: an IPv6 address also sets
// the IPv4 word, to the mapped address, 0 for the wildcard and
// 127.0.0.6 for any other.
Sock make_bound(const Addr &a)
{
	Sock s = make(0, false, true, 1000, 0);
	struct sock *sk = s.sk();

	sk->sk_family = (unsigned short)a.family;
	if (a.family == AF_INET) {
		EXPECT_EQ(in4_pton(a.text, -1, (u8 *)&sk->sk_rcv_saddr, -1, nullptr), 1) << a.text;
		return s;
	}
	EXPECT_EQ(in6_pton(a.text, -1, sk->sk_v6_rcv_saddr, -1, nullptr), 1) << a.text;
	sk->sk_ipv6only = a.v6only;
	if (inet_v6_addr_v4mapped(sk->sk_v6_rcv_saddr))
		memcpy(&sk->sk_rcv_saddr, sk->sk_v6_rcv_saddr + 12, 4);
	else if (!inet_v6_addr_any(sk->sk_v6_rcv_saddr))
		sk->sk_rcv_saddr = htonl(0x7f000006);
	return s;
}

bool records(const struct inet_bind_bucket *tb, const struct sock *sk)
{
	return tb->fast_sk_family == sk->sk_family && tb->fast_rcv_saddr == sk->sk_rcv_saddr &&
	       !memcmp(tb->fast_v6_rcv_saddr, sk->sk_v6_rcv_saddr, 16) && tb->fast_ipv6_only == ipv6_only_sock(sk);
}

// The strict port-reuse fast path (fastreuseport 2) lets a socket skip the
// conflict scan only when the recorded owner's address covers it, with
// the recorded side's wildcard alone matching; a socket it does not
// cover is scanned and, found free, becomes the recorded owner. Both
// families, IPv4-mapped addresses and IPv6-only owners. Each row binds
// the recorded owner, makes the bucket strict as an owner of another user
// would, and binds a second socket of the same user at another address,
// so that the record shows which way the fast path went.
TEST(InetBindModel, StrictPortReuseFastPathCoversWhatTheRecordedAddressCovers)
{
	if (!table.h.bhash) {
		ASSERT_TRUE(table.init("model_bind_bucket", "model_bind2_bucket", 4, 16));
	}
	struct Row {
		const char *what;
		Addr recorded, sock;
		bool covered;
	};
	const Row rows[] = {
		{"other IPv4 address", {AF_INET, "10.0.0.1"}, {AF_INET, "10.0.0.2"}, false},
		{"recorded IPv4 wildcard", {AF_INET, "0.0.0.0"}, {AF_INET, "10.0.0.2"}, true},
		{"the socket's IPv4 wildcard", {AF_INET, "10.0.0.1"}, {AF_INET, "0.0.0.0"}, false},
		{"other IPv6 address", {AF_INET6, "2000::1"}, {AF_INET6, "2000::2"}, false},
		{"recorded IPv6 wildcard", {AF_INET6, "::"}, {AF_INET6, "2000::2"}, true},
		{"the socket's IPv6 wildcard", {AF_INET6, "2000::1"}, {AF_INET6, "::"}, false},
		{"a dual-stack wildcard covers IPv4", {AF_INET6, "::"}, {AF_INET, "10.0.0.1"}, true},
		{"an IPv6-only wildcard does not", {AF_INET6, "::", true}, {AF_INET, "10.0.0.1"}, false},
		{"the IPv4 wildcard leaves IPv6", {AF_INET, "0.0.0.0"}, {AF_INET6, "2000::1"}, false},
		{"the IPv4 wildcard leaves the IPv6 one", {AF_INET, "0.0.0.0"}, {AF_INET6, "::"}, false},
		{"an IPv4 owner, its mapped address", {AF_INET, "10.0.0.1"}, {AF_INET6, "::ffff:10.0.0.1"}, true},
		{"a mapped owner, its IPv4 address", {AF_INET6, "::ffff:10.0.0.1"}, {AF_INET, "10.0.0.1"}, true},
		{"a mapped owner, another mapped address", {AF_INET6, "::ffff:10.0.0.1"}, {AF_INET6, "::ffff:10.0.0.2"}, false},
		{"an IPv6 owner, an IPv4 socket", {AF_INET6, "2000::1"}, {AF_INET, "10.0.0.1"}, false},
		{"IPv6-only owners, other addresses", {AF_INET6, "2000::1", true}, {AF_INET6, "2000::2", true}, false},
	};
	for (const Row &r : rows) {
		Sock owner = make_bound(r.recorded), other = make_bound(r.sock);

		ASSERT_EQ(inet_csk_get_port(owner.sk(), 6000), 0) << r.what;
		owner.port = 6000;
		struct inet_bind_bucket *tb = owner.icsk->icsk_bind_hash;
		ASSERT_NE(tb, nullptr) << r.what;
		EXPECT_EQ(tb->fastreuseport, 1) << r.what;
		EXPECT_TRUE(records(tb, owner.sk())) << r.what;
		tb->fastreuseport = 2;
		// Same user, port reuse: free either way; only the record tells.
		ASSERT_EQ(inet_csk_get_port(other.sk(), 6000), 0) << r.what;
		other.port = 6000;
		EXPECT_EQ(tb->fastreuseport, 2) << r.what;
		EXPECT_EQ(records(tb, owner.sk()), r.covered) << r.what;
		EXPECT_EQ(records(tb, other.sk()), !r.covered) << r.what;
		release(other);
		release(owner);
		EXPECT_TRUE(table.empty()) << r.what;
	}
}

// An IPv6 socket's address bucket keeps its address's type bits, scope
// left out: any 0, IPv4-mapped 0x1000, and the unicast, loopback,
// link-local and site-local classes with their own bits.
TEST(InetBindModel, AddressBucketsKeepTheIPv6TypeBits)
{
	if (!table.h.bhash) {
		ASSERT_TRUE(table.init("model_bind_bucket", "model_bind2_bucket", 4, 16));
	}
	const struct {
		const char *addr;
		unsigned short type;
	} rows[] = {
		{"::", 0},
		{"::ffff:10.0.0.1", 0x1000},
		{"2000::1", 0x0001},
		{"::1", 0x0011},
		{"fe80::1", 0x0021},
		{"fec0::1", 0x0041},
	};
	for (const auto &r : rows) {
		Sock s = make_bound({AF_INET6, r.addr});

		ASSERT_EQ(inet_csk_get_port(s.sk(), 6001), 0) << r.addr;
		s.port = 6001;
		ASSERT_NE(s.icsk->icsk_bind2_hash, nullptr) << r.addr;
		EXPECT_EQ(s.icsk->icsk_bind2_hash->addr_type, r.type) << r.addr;
		release(s);
	}
	EXPECT_TRUE(table.empty());
}

} // namespace

} // namespace inet_bind_model_test
