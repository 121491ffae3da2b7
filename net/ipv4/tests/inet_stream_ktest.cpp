// In-kernel tests of the IPv4 stream socket operations against a test
// transport that keeps its connections in the connection-socket tables:
// listen (port choice, backlog, refusals and the state put back), stream
// connect through its socket states (in progress, already, connected,
// refused, timed out, deferred, disconnect), accept's graft, and the
// re-routing of a connected socket.
#include "csk_test_table.h"
#include "inet_row_net.h"
#include <korvu/errno.h>
#include <korvu/fcntl.h>
#include <korvu/fs.h>
#include <korvu/inet_common.h>
#include <korvu/inet_connection_sock.h>
#include <korvu/inet_hashtables.h>
#include <korvu/ktest.h>
#include <korvu/net.h>
#include <korvu/percpu.h>
#include <korvu/printk.h>
#include <korvu/rcupdate.h>
#include <korvu/route.h>
#include <korvu/slab.h>
#include <korvu/sock.h>
#include <korvu/tcp.h>
#include <uapi/korvu/in.h>
#include <uapi/korvu/socket.h>

namespace inet_stream_ktest {

namespace {

// Runs the stream operations of a socket against a transport whose connect and accept do what the
// case has written into a shared struct. A fixture gives each case a fresh namespace, registers
// the transport on first use and zeroes that struct. The case then calls listen, connect or accept
// through the socket's ops and checks the result, the socket's state and the transport's state.
// Listening and binding use real tables private to this file, so each case closes and releases its
// sockets before the fixture checks that they are empty.
constexpr unsigned char PROTO = 249;
constexpr unsigned int BHASH = 8;
constexpr unsigned int EHASH = 16;

csk_test_table table;
DEFINE_PER_CPU(unsigned int, t_orphans);

// What the test transport does on connect and accept, set per case.
struct {
	int connect_ret;
	int connect_state;
	int connect_err;
	int disconnects;
	struct sock *accept_sk;
	int accept_err;
} tp;

int t_connect(struct sock *sk, struct sockaddr *, int)
{
	// A negative result is returned before anything changes, like a transport that refuses at
	// once. Otherwise the state and pending error are set first, so the caller finds the
	// connection already moved on when it comes to wait.
	if (tp.connect_ret < 0)
		return tp.connect_ret;
	inet_sk_state_store(sk, tp.connect_state);
	sk->sk_err = tp.connect_err;
	return tp.connect_ret;
}

int t_disconnect(struct sock *sk, int)
{
	tp.disconnects++;
	inet_sk_state_store(sk, TCP_CLOSE);
	return 0;
}

struct sock *t_accept(struct sock *, struct proto_accept_arg *arg)
{
	// arg->err is left alone when no error is set, which lets a case see what the caller reports
	// by default. The child is handed out once and then forgotten, so a second accept finds none.
	if (tp.accept_err)
		arg->err = tp.accept_err;
	struct sock *sk = tp.accept_sk;
	tp.accept_sk = nullptr;
	return sk;
}

struct proto stream_prot = {
	.close = csk_test_close,
	.connect = t_connect,
	.disconnect = t_disconnect,
	.accept = t_accept,
	.hash = inet_hash,
	.unhash = inet_unhash,
	.get_port = inet_csk_get_port,
	.put_port = inet_put_port,
	.obj_size = sizeof(struct inet_connection_sock),
	.orphan_count = &t_orphans,
	.h = {.hashinfo = &table.h},
	.name = "KTESTSTREAM",
};
bool registered;

struct inet_protosw row = {.type = SOCK_STREAM, .protocol = PROTO, .prot = &stream_prot, .ops = &inet_stream_ops,
			   .flags = INET_PROTOSW_ICSK};

constexpr __be32 ip(u8 a, u8 b, u8 c, u8 d) { return htonl((u32)a << 24 | (u32)b << 16 | (u32)c << 8 | d); }

struct fixture : inet_row_net {
	struct ktest *t;
	explicit fixture(struct ktest *tt) : inet_row_net(tt, &row), t(tt)
	{
		// Only the first successful fixture does this; later cases reuse the table and the
		// registered transport.
		if (!registered)
			registered = table.init("ktest_sbind_bucket", "ktest_sbind2_bucket", BHASH, EHASH) &&
				     proto_register(&stream_prot, 1) == 0;
		KTEST_EXPECT(t, registered);
		// Stops the case at its first assertion when the transport could not be registered.
		ok = ok && registered;
		tp = {};
	}
	~fixture() { KTEST_EXPECT(t, table.empty()); }
};

int bind_to(struct socket *sock, __be32 addr, u16 port) { return csk_test_bind(sock, addr, port); }

int connect_to(struct socket *sock, __be32 addr, u16 port, int flags)
{
	struct sockaddr_in a = csk_test_sin(addr, port);
	return sock->ops->connect(sock, (struct sockaddr *)&a, sizeof(a), flags);
}

KTEST(inet_stream, listen_chooses_a_port_keeps_the_backlog_and_refuses_what_cannot_listen)
{
	fixture f(t);
	KTEST_ASSERT(t, f.ok);
	struct socket *a = f.socket(t), *b = f.socket(t), *c = f.socket(t);
	if (!a || !b || !c)
		goto out;
	{
		// The work sits in its own block because C++ does not let the goto above jump over
		// initialised variables that are still in scope at the label.
		KTEST_EXPECT_EQ(t, a->ops->listen(a, 5), 0);
		struct sock *sk = a->sk;
		u16 port = inet_sk(sk)->inet_num;
		int lo, hi;
		// The socket was never bound, so listen had to pick a port from the namespace's local
		// range.
		inet_sk_get_local_port_range(sk, &lo, &hi);
		KTEST_EXPECT(t, port >= lo && port <= hi);
		KTEST_EXPECT_EQ(t, sk->sk_state, TCP_LISTEN);
		KTEST_EXPECT_EQ(t, ntohs(inet_sk(sk)->inet_sport), port);
		KTEST_EXPECT_EQ(t, sk->sk_max_ack_backlog, 5u);
		rcu_read_lock();
		struct sock *found = __inet_lookup_listener(f.net, &table.h, nullptr, 0, ip(127, 0, 0, 2), htons(999),
							    ip(127, 0, 0, 1), port, 1, 0);
		rcu_read_unlock();
		KTEST_EXPECT(t, found == sk);
		// A second listen changes only the backlog.
		KTEST_EXPECT_EQ(t, a->ops->listen(a, 9), 0);
		KTEST_EXPECT_EQ(t, sk->sk_max_ack_backlog, 9u);
		KTEST_EXPECT_EQ(t, inet_sk(sk)->inet_num, port);

		// A socket forced onto the listener's port cannot listen
		// there: its state is put back and it keeps its port.
		b->sk->sk_reuse = SK_FORCE_REUSE;
		KTEST_EXPECT_EQ(t, bind_to(b, 0, port), 0);
		// Forced reuse got the socket past the bind check. With ordinary reuse the port is checked
		// again at listen, and another listener on it is a conflict.
		b->sk->sk_reuse = SK_CAN_REUSE;
		KTEST_EXPECT_EQ(t, b->ops->listen(b, 5), -EADDRINUSE);
		KTEST_EXPECT_EQ(t, b->sk->sk_state, TCP_CLOSE);
		KTEST_EXPECT_EQ(t, inet_sk(b->sk)->inet_num, port);
		KTEST_EXPECT(t, sk_unhashed(b->sk));
		// An upper layer that cannot clone itself cannot listen.
		static const struct tcp_ulp_ops no_clone = {.name = "noclone"};
		inet_csk(c->sk)->icsk_ulp_ops = &no_clone;
		KTEST_EXPECT_EQ(t, c->ops->listen(c, 1), -EINVAL);
		KTEST_EXPECT_EQ(t, c->sk->sk_state, TCP_CLOSE);
		// Cleared so that the refusals below come from the socket or transport state and not from
		// the upper layer.
		inet_csk(c->sk)->icsk_ulp_ops = nullptr;
		// Neither a connected socket nor a busy transport listens.
		c->state = SS_CONNECTED;
		KTEST_EXPECT_EQ(t, c->ops->listen(c, 1), -EINVAL);
		c->state = SS_UNCONNECTED;
		inet_sk_state_store(c->sk, TCP_ESTABLISHED);
		KTEST_EXPECT_EQ(t, c->ops->listen(c, 1), -EINVAL);
		inet_sk_state_store(c->sk, TCP_CLOSE);
		// None of the refused calls got as far as choosing a port for this socket.
		KTEST_EXPECT_EQ(t, inet_sk(c->sk)->inet_num, 0);
	}
out:
	if (a)
		sock_release(a);
	if (b)
		sock_release(b);
	if (c)
		sock_release(c);
}

KTEST(inet_stream, listen_without_the_option_gets_a_fast_open_queue_and_key)
{
	fixture f(t);
	KTEST_ASSERT(t, f.ok);
	const int somaxconn = f.net->core.sysctl_somaxconn;
	// Both mode bits are needed: the server must be enabled and allowed to work without the socket
	// option. The queue limit then follows the backlog, cut to the namespace's maximum, so
	// somaxconn + 10 gives somaxconn.
	const struct {
		int mode, backlog, want_qlen;
		bool key;
	} rows[] = {
		{TFO_CLIENT_ENABLE, 5, 0, false},
		{TFO_SERVER_ENABLE, 5, 0, false},
		{TFO_SERVER_WO_SOCKOPT1, 5, 0, false},
		{TFO_SERVER_ENABLE | TFO_SERVER_WO_SOCKOPT1, 5, 5, true},
		{TFO_SERVER_ENABLE | TFO_SERVER_WO_SOCKOPT1, somaxconn + 10, somaxconn, true},
	};
	for (const auto &r : rows) {
		// Drops the key left by the row before, so the check below shows whether this listen made
		// one.
		tcp_fastopen_ctx_destroy(f.net);
		f.net->ipv4.sysctl_tcp_fastopen = r.mode;
		struct socket *a = f.socket(t);
		if (!a)
			break;
		KTEST_EXPECT_EQ(t, a->ops->listen(a, r.backlog), 0);
		KTEST_EXPECT_EQ(t, inet_csk(a->sk)->icsk_accept_queue.fastopenq.max_qlen, r.want_qlen);
		u64 key[4];
		KTEST_EXPECT_EQ(t, tcp_fastopen_get_cipher(f.net, nullptr, key), r.key ? 1 : 0);
		/* A second listen leaves the queue's limit alone. */
		KTEST_EXPECT_EQ(t, a->ops->listen(a, 1), 0);
		KTEST_EXPECT_EQ(t, inet_csk(a->sk)->icsk_accept_queue.fastopenq.max_qlen, r.want_qlen);
		sock_release(a);
	}
}

KTEST(inet_stream, connect_walks_the_socket_states)
{
	fixture f(t);
	KTEST_ASSERT(t, f.ok);
	const __be32 P = ip(127, 0, 0, 1);
	// One connect call: what the transport will do, how the call is made, and the result and
	// socket state expected. A sndtimeo of 0 goes with calls that should not wait; 1 or 2 jiffies
	// keep a blocking call short.
	struct step {
		const char *what;
		int ret, state, err; // what the transport does
		int flags;
		long sndtimeo;
		bool defer;
		int want;
		int sock_state;
	};
	struct scenario {
		const char *what;
		step steps[3];
		// How many of the three steps are in use; the rest are zero and are not run.
		int n;
	};
	const scenario scenarios[] = {
		{"non-blocking, then already, then connected",
		 {{"start", 0, TCP_SYN_SENT, 0, O_NONBLOCK, 0, false, -EINPROGRESS, SS_CONNECTING},
		  {"again", 0, TCP_SYN_SENT, 0, O_NONBLOCK, 0, false, -EALREADY, SS_CONNECTING},
		  {"established", 0, TCP_ESTABLISHED, 0, O_NONBLOCK, 0, false, 0, SS_CONNECTED}},
		 3},
		{"refused by the transport", {{"refused", -ECONNREFUSED, 0, 0, 0, 0, false, -ECONNREFUSED, SS_UNCONNECTED}}, 1},
		{"reset before the wait",
		 {{"reset", 0, TCP_CLOSE, ECONNREFUSED, 0, 1, false, -ECONNREFUSED, SS_UNCONNECTED}},
		 1},
		{"closed without an error", {{"closed", 0, TCP_CLOSE, 0, 0, 1, false, -ECONNABORTED, SS_UNCONNECTED}}, 1},
		{"blocking, times out", {{"wait", 0, TCP_SYN_SENT, 0, 0, 2, false, -EINPROGRESS, SS_CONNECTING}}, 1},
		{"deferred",
		 {{"defer", 0, TCP_SYN_SENT, 0, 0, 1, true, 0, SS_CONNECTING},
		  {"again", 0, TCP_SYN_SENT, 0, O_NONBLOCK, 0, true, -EISCONN, SS_CONNECTING}},
		 2},
		{"connected", {{"now", 0, TCP_ESTABLISHED, 0, 0, 1, false, 0, SS_CONNECTED},
			       {"again", 0, TCP_ESTABLISHED, 0, 0, 1, false, -EISCONN, SS_CONNECTED}},
		 2},
	};
	for (const scenario &sc : scenarios) {
		struct socket *sock = f.socket(t);
		KTEST_ASSERT(t, sock != nullptr);
		struct sock *sk = sock->sk;
		int disconnects = tp.disconnects;
		for (int i = 0; i < sc.n; i++) {
			const step &st = sc.steps[i];
			tp.connect_ret = st.ret;
			tp.connect_state = st.state;
			tp.connect_err = st.err;
			sk->sk_sndtimeo = st.sndtimeo;
			// Set on every step, since a flag left over from the step before would change what a
			// repeated connect returns.
			inet_assign_bit(INET_FLAGS_DEFER_CONNECT, sk, st.defer);
			// A step after the first moves the transport itself.
			if (i > 0)
				inet_sk_state_store(sk, st.state);
			int err = connect_to(sock, P, 80, st.flags);
			if (err != st.want || (int)sock->state != st.sock_state)
				pr_err("inet_stream: \"%s\", step \"%s\"\n", sc.what, st.what);
			KTEST_EXPECT_EQ(t, err, st.want);
			KTEST_EXPECT_EQ(t, (int)sock->state, st.sock_state);
		}
		// A reset takes the pending error and disconnects.
		if (sc.steps[0].state == TCP_CLOSE) {
			KTEST_EXPECT_EQ(t, sk->sk_err, 0);
			KTEST_EXPECT_EQ(t, tp.disconnects, disconnects + 1);
		}
		// The transport may still look connected or connecting, so it is closed by hand before the
		// release.
		inet_sk_state_store(sk, TCP_CLOSE);
		sock_release(sock);
	}

	// A send of a deferred connect is told it is still in progress.
	struct socket *sock = f.socket(t);
	KTEST_ASSERT(t, sock != nullptr);
	inet_set_bit(INET_FLAGS_DEFER_CONNECT, sock->sk);
	tp.connect_ret = 0;
	tp.connect_state = TCP_SYN_SENT;
	KTEST_EXPECT_EQ(t, connect_to(sock, P, 80, 0), 0);
	// The inner function expects its caller to hold the socket lock, which the ordinary connect
	// operation takes itself.
	lock_sock(sock->sk);
	// The last argument says the call comes from a send. The deferred scenario above makes the
	// same repeat without it and gets -EISCONN.
	KTEST_EXPECT_EQ(t, __inet_stream_connect(sock, nullptr, 0, O_NONBLOCK, 1), -EINPROGRESS);
	release_sock(sock->sk);

	// Family 0 disconnects; a short address is refused.
	struct sockaddr unspec = {};
	unspec.sa_family = AF_UNSPEC;
	int before = tp.disconnects, dis = sock->sk->sk_disconnects;
	KTEST_EXPECT_EQ(t, sock->ops->connect(sock, &unspec, sizeof(unspec), 0), 0);
	KTEST_EXPECT_EQ(t, tp.disconnects, before + 1);
	KTEST_EXPECT_EQ(t, sock->sk->sk_disconnects, dis + 1);
	KTEST_EXPECT_EQ(t, (int)sock->state, SS_UNCONNECTED);
	// One byte is too short to hold even the address family, so the length must be checked before
	// the family is read.
	KTEST_EXPECT_EQ(t, sock->ops->connect(sock, &unspec, 1, 0), -EINVAL);
	sock_release(sock);
}

KTEST(inet_stream, accept_grafts_the_transport_sock_onto_the_new_socket)
{
	fixture f(t);
	KTEST_ASSERT(t, f.ok);
	struct socket *l = f.socket(t), *donor = f.socket(t), *newsock = nullptr;
	if (!l || !donor)
		goto out;
	KTEST_EXPECT_EQ(t, l->ops->listen(l, 4), 0);
	// Makes a socket without a transport sock, which is what accept expects to fill. It has no
	// operations either, so it borrows the listener's below.
	KTEST_EXPECT_EQ(t, sock_create_lite(PF_INET, SOCK_STREAM, PROTO, &newsock), 0);
	if (!newsock)
		goto out;
	newsock->ops = l->ops;
	// An owner and a flag that the child does not have yet, so finding them afterwards shows that
	// accept carried them over.
	SOCK_INODE(newsock)->i_uid = KUIDT_INIT(1234);
	set_bit(SOCK_SUPPORT_ZC, &l->flags);
	{
		// Nothing to accept: the transport's reason, or -EINVAL when
		// it gives none.
		struct proto_accept_arg arg = {};
		KTEST_EXPECT_EQ(t, l->ops->accept(l, newsock, &arg), -EINVAL);
		tp.accept_err = -EAGAIN;
		KTEST_EXPECT_EQ(t, l->ops->accept(l, newsock, &arg), -EAGAIN);
		tp.accept_err = 0;

		// A child handed over by the transport.
		struct sock *child = donor->sk;
		lock_sock(child);
		// Cuts the child off from the socket it was made with, since a child waiting to be
		// accepted belongs to none. Clearing donor->sk then keeps the donor's release from closing
		// the child that newsock will own.
		sock_orphan(child);
		release_sock(child);
		donor->sk = nullptr;
		inet_sk_state_store(child, TCP_ESTABLISHED);
		tp.accept_sk = child;
		KTEST_EXPECT_EQ(t, l->ops->accept(l, newsock, &arg), 0);
		KTEST_EXPECT(t, newsock->sk == child);
		KTEST_EXPECT(t, child->sk_socket == newsock);
		KTEST_EXPECT_EQ(t, (int)newsock->state, SS_CONNECTED);
		KTEST_EXPECT(t, uid_eq(child->sk_uid, KUIDT_INIT(1234)));
		KTEST_EXPECT(t, test_bit(SOCK_SUPPORT_ZC, &newsock->flags));
		KTEST_EXPECT(t, rcu_access_pointer(child->sk_wq) == &newsock->wq);
		// Closed by hand so that releasing newsock does not have to deal with an established
		// connection.
		inet_sk_state_store(child, TCP_CLOSE);
	}
out:
	if (newsock)
		sock_release(newsock);
	if (donor)
		sock_release(donor);
	if (l)
		sock_release(l);
}

KTEST(inet_stream, rebuild_header_routes_again_and_moves_a_connecting_source)
{
	fixture f(t);
	KTEST_ASSERT(t, f.ok);
	const __be32 LO = ip(127, 0, 0, 1);
	struct socket *sock = f.socket(t);
	KTEST_ASSERT(t, sock != nullptr);
	struct sock *sk = sock->sk;
	KTEST_EXPECT_EQ(t, bind_to(sock, 0, 7600), 0);
	sk->sk_daddr = LO;
	sk->sk_dport = htons(80);
	inet_sk(sk)->inet_saddr = LO;
	// The first call has no cached route and must look one up; the second finds it in the cache.
	KTEST_EXPECT_EQ(t, inet_sk_rebuild_header(sk), 0);
	KTEST_EXPECT(t, rcu_access_pointer(sk->sk_dst_cache) != nullptr);
	KTEST_EXPECT_EQ(t, inet_sk_rebuild_header(sk), 0);

	// No route: the error is returned and kept as the soft error.
	sk_dst_reset(sk);
	sk->sk_daddr = ip(192, 0, 2, 1);
	int err = inet_sk_rebuild_header(sk);
	KTEST_EXPECT_LT(t, err, 0);
	// The soft error is kept as a positive number, while the function returns the negative one.
	KTEST_EXPECT_EQ(t, sk->sk_err_soft, -err);
	KTEST_EXPECT_EQ(t, sk->sk_route_caps, (netdev_features_t)0);

	// A connecting socket whose source is no longer local takes the
	// route's source when the namespace allows it, and moves to that
	// address's bind bucket.
	sk->sk_daddr = LO;
	__be32 gone = ip(10, 7, 7, 7);
	// Moves the socket to the bind bucket of an address this namespace does not have, as if the
	// address had been removed while connecting.
	KTEST_EXPECT_EQ(t, inet_bhash2_update_saddr(sk, &gone, AF_INET), 0);
	inet_sk_state_store(sk, TCP_SYN_SENT);
	// With the setting off the stale source is kept and the route lookup fails; with it at 1 the
	// same call may choose a new source.
	f.net->ipv4.sysctl_ip_dynaddr = 0;
	KTEST_EXPECT_LT(t, inet_sk_rebuild_header(sk), 0);
	f.net->ipv4.sysctl_ip_dynaddr = 1;
	err = inet_sk_rebuild_header(sk);
	f.net->ipv4.sysctl_ip_dynaddr = 0;
	KTEST_EXPECT_EQ(t, err, 0);
	KTEST_EXPECT_EQ(t, inet_sk(sk)->inet_saddr, LO);
	KTEST_EXPECT_EQ(t, sk->sk_rcv_saddr, LO);
	struct inet_bind2_bucket *tb2 = inet_csk(sk)->icsk_bind2_hash;
	KTEST_ASSERT(t, tb2 != nullptr);
	KTEST_EXPECT_EQ(t, inet_v6_addr_v4word(tb2->v6_rcv_saddr), LO);
	// Taken out of the hash before it is closed, so that the table is empty when the fixture
	// looks.
	inet_unhash(sk);
	inet_sk_state_store(sk, TCP_CLOSE);
	sock_release(sock);
}

} // namespace

} // namespace inet_stream_ktest
