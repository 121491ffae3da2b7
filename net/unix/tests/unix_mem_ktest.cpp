// In-kernel tests of what local sockets charge: every buffer a sender
// queues is charged to its write memory until the reader takes it or the
// receiving socket goes; a pending connection is charged to its embryo;
// and the socket counts come back to where they were once every socket of
// a case is released.
#include <korvu/af_unix.h>
#include <korvu/errno.h>
#include <korvu/fcntl.h>
#include <korvu/ktest.h>
#include <korvu/net.h>
#include <korvu/net_namespace.h>
#include <korvu/sock.h>
#include <korvu/socket.h>
#include <korvu/uio.h>
#include <uapi/korvu/un.h>

namespace unix_mem_ktest {

/* The counts a case must leave as it found them. */
struct Counts {
	long unix_socks;
	int in_use;
	unsigned int in_flight;

	static Counts now()
	{
		return { atomic_long_read(&unix_nr_socks_count), sock_inuse_get(&init_net),
			 READ_ONCE(unix_tot_inflight) };
	}
};

static void expect_same(struct ktest *t, const Counts &before)
{
	Counts after = Counts::now();

	KTEST_EXPECT_EQ(t, after.unix_socks, before.unix_socks);
	KTEST_EXPECT_EQ(t, after.in_use, before.in_use);
	KTEST_EXPECT_EQ(t, after.in_flight, before.in_flight);
}

static int send_bytes(struct socket *sock, size_t len)
{
	static char data[4096];
	struct kvec vec = { data, len };
	struct msghdr msg = {};

	msg.msg_flags = MSG_DONTWAIT;
	return kernel_sendmsg(sock, &msg, &vec, 1, len);
}

static int recv_bytes(struct socket *sock, size_t len)
{
	static char data[4096];
	struct kvec vec = { data, len };
	struct msghdr msg = {};

	return kernel_recvmsg(sock, &msg, &vec, 1, len, MSG_DONTWAIT);
}

/* No charge of any kind left on a socket. */
static void expect_uncharged(struct ktest *t, struct sock *sk)
{
	KTEST_EXPECT_EQ(t, sk_wmem_alloc_get(sk), 0);
	KTEST_EXPECT_EQ(t, sk_rmem_alloc_get(sk), 0);
	KTEST_EXPECT_EQ(t, atomic_read(&sk->sk_omem_alloc), 0);
	KTEST_EXPECT_EQ(t, sk->sk_forward_alloc, 0);
}

static bool make_pair(int type, struct socket **a, struct socket **b)
{
	if (sock_create_kern(&init_net, AF_UNIX, type, 0, a))
		return false;
	if (sock_create_kern(&init_net, AF_UNIX, type, 0, b)) {
		sock_release(*a);
		return false;
	}
	if ((*a)->ops->socketpair(*a, *b)) {
		sock_release(*a);
		sock_release(*b);
		return false;
	}
	return true;
}

/* Each kind of pair: sending charges the sender by at least what it
 * sent; reading everything, or releasing the reader with data queued,
 * gives it all back; the counts return after both are released. */
KTEST(unix_mem, charges_of_queued_data_return_to_zero)
{
	static const int types[] = { SOCK_STREAM, SOCK_DGRAM, SOCK_SEQPACKET };

	for (int type : types) {
		Counts before = Counts::now();
		struct socket *a, *b;

		KTEST_ASSERT(t, make_pair(type, &a, &b));
		KTEST_EXPECT_EQ(t, atomic_long_read(&unix_nr_socks_count), before.unix_socks + 2);
		struct sock *sa = a->sk;
		sock_hold(sa);

		KTEST_EXPECT_EQ(t, send_bytes(a, 1000), 1000);
		KTEST_EXPECT_EQ(t, send_bytes(a, 3000), 3000);
		KTEST_EXPECT_GE(t, sk_wmem_alloc_get(sa), 4000);
		KTEST_EXPECT_EQ(t, recv_bytes(b, 1000), 1000);
		KTEST_EXPECT_EQ(t, recv_bytes(b, 3000), 3000);
		KTEST_EXPECT_EQ(t, recv_bytes(b, 1), -EAGAIN);
		expect_uncharged(t, sa);
		expect_uncharged(t, b->sk);

		/* Unread data dies with its reader and uncharges the sender. */
		KTEST_EXPECT_EQ(t, send_bytes(a, 2000), 2000);
		KTEST_EXPECT_GE(t, sk_wmem_alloc_get(sa), 2000);
		sock_release(b);
		expect_uncharged(t, sa);
		sock_release(a);
		expect_uncharged(t, sa);
		sock_put(sa);
		expect_same(t, before);
	}
}

/* A sender that fills the peer's queue until it is refused holds at
 * most its send buffer, and gets it all back. */
KTEST(unix_mem, a_full_send_buffer_is_bounded_and_returned)
{
	Counts before = Counts::now();
	struct socket *a, *b;

	KTEST_ASSERT(t, make_pair(SOCK_STREAM, &a, &b));
	int sent = 0, r;
	while ((r = send_bytes(a, 4096)) > 0)
		sent += r;
	KTEST_EXPECT_EQ(t, r, -EAGAIN);
	KTEST_EXPECT_GT(t, sent, 0);
	/* One buffer may pass the limit, not more. */
	KTEST_EXPECT_LE(t, sk_wmem_alloc_get(a->sk), READ_ONCE(a->sk->sk_sndbuf) + 8192);
	while (sent > 0 && (r = recv_bytes(b, 4096)) > 0)
		sent -= r;
	KTEST_EXPECT_EQ(t, sent, 0);
	expect_uncharged(t, a->sk);
	sock_release(a);
	sock_release(b);
	expect_same(t, before);
}

/* A pending connection is charged to its embryo; a listener released
 * with it pending frees the embryo and resets the client. */
KTEST(unix_mem, pending_connections_die_with_their_listener)
{
	Counts before = Counts::now();
	struct sockaddr_un sun = {};
	struct socket *l, *c;
	int len = (int)offsetof(struct sockaddr_un, sun_path) + 1 + 12;

	sun.sun_family = AF_UNIX;
	memcpy(sun.sun_path + 1, "unix_mem.lst", 12);
	KTEST_ASSERT_EQ(t, sock_create_kern(&init_net, AF_UNIX, SOCK_STREAM, 0, &l), 0);
	KTEST_ASSERT_EQ(t, sock_create_kern(&init_net, AF_UNIX, SOCK_STREAM, 0, &c), 0);
	KTEST_EXPECT_EQ(t, kernel_bind(l, (struct sockaddr *)&sun, len), 0);
	KTEST_EXPECT_EQ(t, kernel_listen(l, 4), 0);
	KTEST_EXPECT_EQ(t, kernel_connect(c, (struct sockaddr *)&sun, len, O_NONBLOCK), 0);
	/* The client, the listener and the embryo. */
	KTEST_EXPECT_EQ(t, atomic_long_read(&unix_nr_socks_count), before.unix_socks + 3);
	KTEST_EXPECT_EQ(t, send_bytes(c, 500), 500);
	KTEST_EXPECT_GE(t, sk_wmem_alloc_get(c->sk), 500);
	sock_release(l);
	expect_uncharged(t, c->sk);
	/* The dead embryo's record lives on as the client's peer until the
	 * client goes. */
	KTEST_EXPECT_EQ(t, atomic_long_read(&unix_nr_socks_count), before.unix_socks + 2);
	KTEST_EXPECT_EQ(t, recv_bytes(c, 1), -ECONNRESET);
	sock_release(c);
	expect_same(t, before);
}

/* A datagram send that fails keeps no reference on its receiver: a
 * message too long for the send buffer, and a send to a connected
 * receiver that was released (refused once, then not connected). Both
 * receivers go with their last release. */
KTEST(unix_mem, failed_datagram_sends_keep_no_receiver)
{
	Counts before = Counts::now();
	struct sockaddr_un sun = {};
	struct socket *a, *b;
	int len = (int)offsetof(struct sockaddr_un, sun_path) + 1 + 12;

	KTEST_ASSERT(t, make_pair(SOCK_DGRAM, &a, &b));
	WRITE_ONCE(a->sk->sk_sndbuf, 2048);
	KTEST_EXPECT_EQ(t, send_bytes(a, 4096), -EMSGSIZE);
	sock_release(b);
	sock_release(a);
	expect_same(t, before);

	sun.sun_family = AF_UNIX;
	memcpy(sun.sun_path + 1, "unix_mem.dgr", 12);
	KTEST_ASSERT_EQ(t, sock_create_kern(&init_net, AF_UNIX, SOCK_DGRAM, 0, &a), 0);
	KTEST_ASSERT_EQ(t, sock_create_kern(&init_net, AF_UNIX, SOCK_DGRAM, 0, &b), 0);
	KTEST_EXPECT_EQ(t, kernel_bind(b, (struct sockaddr *)&sun, len), 0);
	KTEST_EXPECT_EQ(t, kernel_connect(a, (struct sockaddr *)&sun, len, 0), 0);
	sock_release(b);
	KTEST_EXPECT_EQ(t, send_bytes(a, 10), -ECONNREFUSED);
	KTEST_EXPECT_EQ(t, send_bytes(a, 10), -ENOTCONN);
	sock_release(a);
	expect_same(t, before);
}

/* An accepted connection: the request buffer is freed at accept, and
 * both ends come back to nothing. */
KTEST(unix_mem, accepted_connections_release_every_charge)
{
	Counts before = Counts::now();
	struct sockaddr_un sun = {};
	struct socket *l, *c, *a;
	int len = (int)offsetof(struct sockaddr_un, sun_path) + 1 + 12;

	sun.sun_family = AF_UNIX;
	memcpy(sun.sun_path + 1, "unix_mem.acc", 12);
	KTEST_ASSERT_EQ(t, sock_create_kern(&init_net, AF_UNIX, SOCK_SEQPACKET, 0, &l), 0);
	KTEST_ASSERT_EQ(t, sock_create_kern(&init_net, AF_UNIX, SOCK_SEQPACKET, 0, &c), 0);
	KTEST_EXPECT_EQ(t, kernel_bind(l, (struct sockaddr *)&sun, len), 0);
	KTEST_EXPECT_EQ(t, kernel_listen(l, 4), 0);
	KTEST_EXPECT_EQ(t, kernel_connect(c, (struct sockaddr *)&sun, len, 0), 0);
	KTEST_ASSERT_EQ(t, kernel_accept(l, &a, O_NONBLOCK), 0);
	expect_uncharged(t, a->sk);
	expect_uncharged(t, l->sk);
	KTEST_EXPECT_EQ(t, send_bytes(a, 700), 700);
	KTEST_EXPECT_EQ(t, recv_bytes(c, 700), 700);
	expect_uncharged(t, a->sk);
	expect_uncharged(t, c->sk);
	sock_release(a);
	sock_release(c);
	sock_release(l);
	expect_same(t, before);
}

} // namespace unix_mem_ktest
