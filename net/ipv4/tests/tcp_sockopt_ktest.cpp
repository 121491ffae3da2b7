// In-kernel tests of the TCP socket options: a table of every integer
// option (valid values, refused values with their errors, the value read
// back), the option lengths, the names of the congestion control (cut at
// 15 bytes, restricted ones, unknown ones), the saved SYN, connection
// information cut to the caller's length, repair mode with its queues,
// window, timestamp and options, and the capability checks.
#include "tcp_sock_fixture.h"
#include <korvu/cred.h>
#include <korvu/errno.h>
#include <korvu/net.h>
#include <korvu/net_namespace.h>
#include <korvu/printk.h>
#include <korvu/request_sock.h>
#include <korvu/slab.h>
#include <korvu/sockptr.h>
#include <korvu/string.h>
#include <korvu/tcp.h>
#include <uapi/korvu/capability.h>
#include <uapi/korvu/in.h>

namespace tcp_sockopt_ktest {

using namespace tcp_sock_fixture;

namespace {

int set_int(struct sock *sk, int optname, int val)
{
	return do_tcp_setsockopt(sk, SOL_TCP, optname, KERNEL_SOCKPTR(&val), sizeof(val));
}

// The value read back, or the error in *err.
int get_int(struct sock *sk, int optname, int *err)
{
	int val = 0x5a5a5a5a, len = sizeof(val);
	*err = do_tcp_getsockopt(sk, SOL_TCP, optname, KERNEL_SOCKPTR(&val), KERNEL_SOCKPTR(&len));
	if (!*err && len != (int)sizeof(val))
		*err = -EMSGSIZE;
	return val;
}

int set_bytes(struct sock *sk, int optname, const void *buf, unsigned int len)
{
	return do_tcp_setsockopt(sk, SOL_TCP, optname, KERNEL_SOCKPTR((void *)buf), len);
}

int get_bytes(struct sock *sk, int optname, void *buf, int *len)
{
	return do_tcp_getsockopt(sk, SOL_TCP, optname, KERNEL_SOCKPTR(buf), KERNEL_SOCKPTR(len));
}

constexpr int SKIP = 0x7fffffff; // no read-back in this row

struct opt_case {
	int optname;
	int val;
	int set_err;
	int get; // the value read back after the set (SKIP: none)
};

// On a closed socket with default settings, in order: each row reads
// back what the rows before it left.
const struct opt_case opt_cases[] = {
	{TCP_NODELAY, 1, 0, 1},
	{TCP_NODELAY, 0, 0, 0},
	{TCP_MAXSEG, 87, -EINVAL, 536},
	{TCP_MAXSEG, 32768, -EINVAL, 536},
	{TCP_MAXSEG, 88, 0, 88},
	{TCP_MAXSEG, 32767, 0, 32767},
	{TCP_MAXSEG, 0, 0, 536}, // the user MSS cleared: the cached one
	{TCP_CORK, 5, 0, 1},
	{TCP_CORK, 0, 0, 0},
	{TCP_KEEPIDLE, 0, -EINVAL, 7200},
	{TCP_KEEPIDLE, 32768, -EINVAL, 7200},
	{TCP_KEEPIDLE, 1, 0, 1},
	{TCP_KEEPIDLE, 32767, 0, 32767},
	{TCP_KEEPINTVL, 0, -EINVAL, 75},
	{TCP_KEEPINTVL, 32768, -EINVAL, 75},
	{TCP_KEEPINTVL, 10, 0, 10},
	{TCP_KEEPCNT, 0, -EINVAL, 9},
	{TCP_KEEPCNT, 128, -EINVAL, 9},
	{TCP_KEEPCNT, 127, 0, 127},
	{TCP_SYNCNT, 0, -EINVAL, 6},
	{TCP_SYNCNT, 128, -EINVAL, 6},
	{TCP_SYNCNT, 3, 0, 3},
	{TCP_LINGER2, 0, 0, 60}, // the namespace's FIN time-out
	{TCP_LINGER2, 30, 0, 30},
	{TCP_LINGER2, 1000, 0, 120},
	{TCP_LINGER2, -5, 0, -1},
	{TCP_DEFER_ACCEPT, 10, 0, 15}, // 4 retransmissions: 1 + 2 + 4 + 8 s
	{TCP_DEFER_ACCEPT, 1, 0, 1},
	{TCP_DEFER_ACCEPT, 2, 0, 3},
	{TCP_DEFER_ACCEPT, -1, 0, 0},
	{TCP_WINDOW_CLAMP, 100, 0, 1152},
	{TCP_WINDOW_CLAMP, 5000, 0, 5000},
	{TCP_WINDOW_CLAMP, 0, 0, 0}, // allowed on a closed socket
	{TCP_QUICKACK, 0, 0, 0},
	{TCP_QUICKACK, 1, 0, 1},
	{TCP_THIN_LINEAR_TIMEOUTS, 2, -EINVAL, 0},
	{TCP_THIN_LINEAR_TIMEOUTS, 1, 0, 1},
	{TCP_THIN_DUPACK, 2, -EINVAL, 0},
	{TCP_THIN_DUPACK, 1, 0, 0},
	{TCP_USER_TIMEOUT, -1, -EINVAL, 0},
	{TCP_USER_TIMEOUT, 3000, 0, 3000},
	{TCP_FASTOPEN, -1, -EINVAL, 0},
	{TCP_FASTOPEN, 5, 0, 5},
	{TCP_FASTOPEN, 1 << 30, 0, 4096}, // at most the listen backlog cap
	{TCP_NOTSENT_LOWAT, 4096, 0, 4096},
	{TCP_SAVE_SYN, 3, -EINVAL, 0},
	{TCP_SAVE_SYN, 2, 0, 2},
	{TCP_FASTOPEN_CONNECT, 2, -EINVAL, 0},
	{TCP_FASTOPEN_CONNECT, 1, 0, 1},
	{TCP_FASTOPEN_NO_COOKIE, -1, -EINVAL, 0},
	{TCP_FASTOPEN_NO_COOKIE, 1, 0, 1},
	{TCP_INQ, 2, -EINVAL, 0},
	{TCP_INQ, 1, 0, 1},
	{TCP_TX_DELAY, 0, 0, 0},
	{TCP_REPAIR_QUEUE, 1, -EPERM, SKIP}, // not in repair mode
	{TCP_TIMESTAMP, 1, -EPERM, SKIP},
	{TCP_REPAIR_OPTIONS, 0, -EINVAL, SKIP},
	{TCP_QUEUE_SEQ, 5, -EINVAL, SKIP}, // no queue selected
	{TCP_INFO, 0, -ENOPROTOOPT, SKIP},
	{TCP_CC_INFO, 0, -ENOPROTOOPT, SKIP},
	{TCP_SAVED_SYN, 0, -ENOPROTOOPT, SKIP},
	{TCP_ZEROCOPY_RECEIVE, 0, -ENOPROTOOPT, SKIP},
	{TCP_AO_INFO, 0, -ENOPROTOOPT, SKIP},
	{TCP_AO_GET_KEYS, 0, -ENOPROTOOPT, SKIP},
	{TCP_AO_REPAIR, 0, -ENOPROTOOPT, SKIP},
	{TCP_IS_MPTCP, 1, -ENOPROTOOPT, 0},
	{15, 1, -ENOPROTOOPT, SKIP},
	{38, 1, -ENOPROTOOPT, SKIP},
	{39, 1, -ENOPROTOOPT, SKIP},
	{44, 1, -ENOPROTOOPT, SKIP},
};

// Options only a get refuses, and with what.
struct get_case {
	int optname;
	int err;
};

const struct get_case get_refusals[] = {
	{TCP_REPAIR_QUEUE, -EINVAL}, {TCP_QUEUE_SEQ, -EINVAL}, {TCP_MD5SIG, -ENOPROTOOPT},
	{TCP_REPAIR_OPTIONS, -ENOPROTOOPT}, {TCP_AO_INFO, -ENOPROTOOPT}, {TCP_AO_GET_KEYS, -ENOPROTOOPT},
	{TCP_AO_REPAIR, -ENOPROTOOPT}, {15, -ENOPROTOOPT}, {38, -ENOPROTOOPT}, {44, -ENOPROTOOPT},
};

// The current task without the network-administration capability.
struct no_net_admin {
	struct cred *cred;
	const struct cred *old;
	no_net_admin()
	{
		cred = prepare_creds();
		if (cred) {
			cap_lower(cred->cap_effective, CAP_NET_ADMIN);
			old = override_creds(cred);
		}
	}
	~no_net_admin()
	{
		if (cred) {
			revert_creds(old);
			put_cred(cred);
		}
	}
};

} // namespace

KTEST(tcp_sockopt, integer_options_table)
{
	fixture f(t);
	KTEST_ASSERT(t, f.ok);
	struct socket *sock = bound(t, f.net, 26001);
	KTEST_ASSERT(t, sock);
	struct sock *sk = sock->sk;

	for (const struct opt_case &c : opt_cases) {
		const int failures = t->failures;
		KTEST_EXPECT_EQ(t, set_int(sk, c.optname, c.val), c.set_err);
		if (c.get != SKIP) {
			int err;
			int val = get_int(sk, c.optname, &err);
			KTEST_EXPECT_EQ(t, err, 0);
			KTEST_EXPECT_EQ(t, val, c.get);
		}
		if (t->failures != failures)
			pr_err("tcp_sockopt: the failures above are of option %d set to %d\n", c.optname, c.val);
	}
	for (const struct get_case &c : get_refusals) {
		int err;
		get_int(sk, c.optname, &err);
		KTEST_EXPECT_EQ(t, err, c.err);
	}

	// Lengths: an integer needs four bytes to set; a get is cut to the
	// length asked, and a negative length is refused.
	int val = 1;
	KTEST_EXPECT_EQ(t, set_bytes(sk, TCP_NODELAY, &val, 3), -EINVAL);
	KTEST_EXPECT_EQ(t, set_int(sk, TCP_KEEPCNT, 0x12345), -EINVAL);
	KTEST_EXPECT_EQ(t, set_int(sk, TCP_SYNCNT, 0x201), -EINVAL);
	KTEST_EXPECT_EQ(t, set_int(sk, TCP_MAXSEG, 0x10101), -EINVAL);
	KTEST_EXPECT_EQ(t, set_int(sk, TCP_MAXSEG, 1000), 0);
	// Another level goes to the address family, not to TCP's table.
	int tos = 0x10;
	KTEST_EXPECT_EQ(t, tcp_setsockopt(sk, IPPROTO_IP, IP_TOS, KERNEL_SOCKPTR(&tos), sizeof(tos)), 0);
	KTEST_EXPECT_EQ(t, (int)inet_sk(sk)->tos, 0x10);
	KTEST_EXPECT_EQ(t, tcp_setsockopt(sk, SOL_TCP, TCP_MAXSEG, KERNEL_SOCKPTR(&tos), sizeof(tos)), -EINVAL);
	unsigned char two[4] = {0xee, 0xee, 0xee, 0xee};
	int len = 2;
	KTEST_EXPECT_EQ(t, get_bytes(sk, TCP_MAXSEG, two, &len), 0);
	KTEST_EXPECT_EQ(t, len, 2);
	KTEST_EXPECT_EQ(t, (int)(two[0] | two[1] << 8), 1000);
	KTEST_EXPECT_EQ(t, (int)two[2], 0xee);
	len = -1;
	KTEST_EXPECT_EQ(t, get_bytes(sk, TCP_MAXSEG, two, &len), -EINVAL);

	// No-delay asks for a push once; uncorking a no-delay socket asks
	// again; turning no-delay off keeps a pending push.
	struct tcp_sock *tp = tcp_sk(sk);
	tp->nonagle = 0;
	KTEST_EXPECT_EQ(t, set_int(sk, TCP_NODELAY, 1), 0);
	KTEST_EXPECT_EQ(t, (int)tp->nonagle, TCP_NAGLE_OFF | TCP_NAGLE_PUSH);
	tp->nonagle &= ~TCP_NAGLE_PUSH;
	KTEST_EXPECT_EQ(t, set_int(sk, TCP_CORK, 1), 0);
	KTEST_EXPECT_EQ(t, (int)tp->nonagle, TCP_NAGLE_OFF | TCP_NAGLE_CORK);
	KTEST_EXPECT_EQ(t, set_int(sk, TCP_CORK, 0), 0);
	KTEST_EXPECT_EQ(t, (int)tp->nonagle, TCP_NAGLE_OFF | TCP_NAGLE_PUSH);
	KTEST_EXPECT_EQ(t, set_int(sk, TCP_NODELAY, 0), 0);
	KTEST_EXPECT_EQ(t, (int)tp->nonagle, TCP_NAGLE_PUSH);
	tp->nonagle = 0;
	KTEST_EXPECT_EQ(t, set_int(sk, TCP_CORK, 1), 0);
	KTEST_EXPECT_EQ(t, set_int(sk, TCP_CORK, 0), 0);
	KTEST_EXPECT_EQ(t, (int)tp->nonagle, 0);

	// A listener: the user MSS is still what reads back; a window clamp
	// of 0 is refused on an open socket.
	KTEST_EXPECT_EQ(t, sock->ops->listen(sock, 4), 0);
	int err;
	KTEST_EXPECT_EQ(t, get_int(sk, TCP_MAXSEG, &err), 1000);
	KTEST_EXPECT_EQ(t, set_int(sk, TCP_WINDOW_CLAMP, 0), -EINVAL);
	KTEST_EXPECT_EQ(t, set_int(sk, TCP_FASTOPEN_CONNECT, 1), -EINVAL);
	KTEST_EXPECT_EQ(t, set_int(sk, TCP_FASTOPEN_NO_COOKIE, 0), 0);
	sock_release(sock);

	// An established socket reads its cached MSS, refuses fast-open
	// settings and keeps a clamp change to the ssthresh rules.
	sock = connected(t, f.net, 26002, 26003, TCP_ESTABLISHED);
	KTEST_ASSERT(t, sock);
	sk = sock->sk;
	KTEST_EXPECT_EQ(t, set_int(sk, TCP_MAXSEG, 1200), 0);
	KTEST_EXPECT_EQ(t, get_int(sk, TCP_MAXSEG, &err), 536);
	KTEST_EXPECT_EQ(t, set_int(sk, TCP_FASTOPEN, 3), -EINVAL);
	KTEST_EXPECT_EQ(t, set_int(sk, TCP_FASTOPEN_NO_COOKIE, 1), -EINVAL);
	tcp_sk(sk)->rcv_ssthresh = 60000;
	tcp_sk(sk)->rcv_wnd = 40000;
	tcp_sk(sk)->window_clamp = 65535;
	KTEST_EXPECT_EQ(t, set_int(sk, TCP_WINDOW_CLAMP, 20000), 0);
	KTEST_EXPECT_EQ(t, tcp_sk(sk)->rcv_ssthresh, 20000u);
	KTEST_EXPECT_EQ(t, set_int(sk, TCP_WINDOW_CLAMP, 100000), 0);
	KTEST_EXPECT_EQ(t, tcp_sk(sk)->rcv_ssthresh, 40000u);
	release_closed(sock);
}

KTEST(tcp_sockopt, congestion_control_names)
{
	fixture f(t);
	KTEST_ASSERT(t, f.ok);
	struct socket *sock = bound(t, f.net, 26011);
	KTEST_ASSERT(t, sock);
	struct sock *sk = sock->sk;
	char name[32];
	int len;

	// Fifteen bytes are taken: the sixteenth and later never reach the
	// lookup. The algorithm is restricted: only an administrator may
	// choose it.
	static struct tcp_congestion_ops fifteen = {
		.ssthresh = tcp_reno_ssthresh,
		.cong_avoid = tcp_reno_cong_avoid,
		.undo_cwnd = tcp_reno_undo_cwnd,
		.name = "ktest_fifteen_b",
	};
	static_assert(sizeof("ktest_fifteen_b") == 16);
	KTEST_ASSERT(t, tcp_register_congestion_control(&fifteen) == 0);

	KTEST_EXPECT_EQ(t, set_bytes(sk, TCP_CONGESTION, "reno", 0), -EINVAL);
	KTEST_EXPECT_EQ(t, set_bytes(sk, TCP_CONGESTION, "nosuch", 6), -ENOENT);
	KTEST_EXPECT_EQ(t, set_bytes(sk, TCP_CONGESTION, "reno\0ignored", 12), 0);
	len = sizeof(name);
	memset(name, 0x7f, sizeof(name));
	KTEST_EXPECT_EQ(t, get_bytes(sk, TCP_CONGESTION, name, &len), 0);
	KTEST_EXPECT_EQ(t, len, TCP_CA_NAME_MAX);
	KTEST_EXPECT_STREQ(t, name, "reno");
	len = 2;
	KTEST_EXPECT_EQ(t, get_bytes(sk, TCP_CONGESTION, name, &len), 0);
	KTEST_EXPECT_EQ(t, len, 2);

	{
		no_net_admin user;
		KTEST_EXPECT_EQ(t, set_bytes(sk, TCP_CONGESTION, "ktest_fifteen_bXXXXX", 20), -EPERM);
		// The current one may always be chosen again.
		KTEST_EXPECT_EQ(t, set_bytes(sk, TCP_CONGESTION, "reno", 4), 0);
	}
	KTEST_EXPECT_EQ(t, set_bytes(sk, TCP_CONGESTION, "ktest_fifteen_bXXXXX", 20), 0);
	len = sizeof(name);
	KTEST_EXPECT_EQ(t, get_bytes(sk, TCP_CONGESTION, name, &len), 0);
	KTEST_EXPECT_STREQ(t, name, "ktest_fifteen_b");
	KTEST_EXPECT(t, inet_csk(sk)->icsk_ca_ops == &fifteen);
	KTEST_EXPECT_EQ(t, set_bytes(sk, TCP_CONGESTION, "reno", 4), 0);
	KTEST_EXPECT(t, inet_csk(sk)->icsk_ca_ops == &tcp_reno);

	// No upper-layer protocol: an empty name reads back, unknown ones
	// are refused.
	len = sizeof(name);
	KTEST_EXPECT_EQ(t, get_bytes(sk, TCP_ULP, name, &len), 0);
	KTEST_EXPECT_EQ(t, len, 0);
	KTEST_EXPECT_EQ(t, set_bytes(sk, TCP_ULP, "tls", 0), -EINVAL);
	KTEST_EXPECT_EQ(t, set_bytes(sk, TCP_ULP, "nosuch", 6), -ENOENT);

	sock_release(sock);
	tcp_unregister_congestion_control(&fifteen);
}

KTEST(tcp_sockopt, connection_information_and_saved_syn)
{
	fixture f(t);
	KTEST_ASSERT(t, f.ok);
	struct socket *sock = connected(t, f.net, 26021, 26022, TCP_ESTABLISHED);
	KTEST_ASSERT(t, sock);
	struct sock *sk = sock->sk;
	struct tcp_sock *tp = tcp_sk(sk);

	// At most the record's 248 bytes, however many are asked for.
	static unsigned char buf[512];
	memset(buf, 0xcc, sizeof(buf));
	int len = 500;
	tp->snd_cwnd = 33;
	KTEST_EXPECT_EQ(t, get_bytes(sk, TCP_INFO, buf, &len), 0);
	KTEST_EXPECT_EQ(t, len, 248);
	KTEST_EXPECT_EQ(t, (int)((struct tcp_info *)buf)->tcpi_state, (int)TCP_ESTABLISHED);
	KTEST_EXPECT_EQ(t, ((struct tcp_info *)buf)->tcpi_snd_cwnd, 33u);
	KTEST_EXPECT_EQ(t, (int)buf[248], 0xcc);
	memset(buf, 0xcc, sizeof(buf));
	len = 5;
	KTEST_EXPECT_EQ(t, get_bytes(sk, TCP_INFO, buf, &len), 0);
	KTEST_EXPECT_EQ(t, len, 5);
	KTEST_EXPECT_EQ(t, (int)buf[0], (int)TCP_ESTABLISHED);
	KTEST_EXPECT_EQ(t, (int)buf[5], 0xcc);

	// No congestion information from reno: nothing is written.
	len = 64;
	KTEST_EXPECT_EQ(t, get_bytes(sk, TCP_CC_INFO, buf, &len), 0);
	KTEST_EXPECT_EQ(t, len, 0);

	// The saved SYN: nothing, a short buffer told the size, then the
	// headers once.
	len = sizeof(buf);
	KTEST_EXPECT_EQ(t, get_bytes(sk, TCP_SAVED_SYN, buf, &len), 0);
	KTEST_EXPECT_EQ(t, len, 0);
	auto *saved = (struct saved_syn *)kmalloc(sizeof(struct saved_syn) + 40, GFP_KERNEL);
	KTEST_ASSERT(t, saved);
	saved->mac_hdrlen = 0;
	saved->network_hdrlen = 20;
	saved->tcp_hdrlen = 20;
	for (int i = 0; i < 40; i++)
		saved->data[i] = (u8)(i + 1);
	tp->saved_syn = saved;
	len = 39;
	KTEST_EXPECT_EQ(t, get_bytes(sk, TCP_SAVED_SYN, buf, &len), -EINVAL);
	KTEST_EXPECT_EQ(t, len, 40);
	KTEST_EXPECT(t, tp->saved_syn == saved);
	len = sizeof(buf);
	memset(buf, 0, sizeof(buf));
	KTEST_EXPECT_EQ(t, get_bytes(sk, TCP_SAVED_SYN, buf, &len), 0);
	KTEST_EXPECT_EQ(t, len, 40);
	KTEST_EXPECT_EQ(t, (int)buf[0], 1);
	KTEST_EXPECT_EQ(t, (int)buf[39], 40);
	KTEST_EXPECT(t, tp->saved_syn == nullptr);

	// Zero-copy receive: the record's length rules.
	struct tcp_zerocopy_receive zc = {};
	len = 11;
	KTEST_EXPECT_EQ(t, get_bytes(sk, TCP_ZEROCOPY_RECEIVE, &zc, &len), -EINVAL);
	zc.reserved = 1;
	len = sizeof(zc);
	KTEST_EXPECT_EQ(t, get_bytes(sk, TCP_ZEROCOPY_RECEIVE, &zc, &len), -EINVAL);
	zc.reserved = 0;
	zc.msg_flags = 4;
	KTEST_EXPECT_EQ(t, get_bytes(sk, TCP_ZEROCOPY_RECEIVE, &zc, &len), -EINVAL);
	memset(buf, 0, sizeof(buf));
	buf[70] = 1;
	len = 72;
	KTEST_EXPECT_EQ(t, get_bytes(sk, TCP_ZEROCOPY_RECEIVE, buf, &len), -EINVAL);
	buf[70] = 0;
	((struct tcp_zerocopy_receive *)buf)->length = 4096;
	KTEST_EXPECT_EQ(t, get_bytes(sk, TCP_ZEROCOPY_RECEIVE, buf, &len), 0);
	KTEST_EXPECT_EQ(t, len, 64);
	KTEST_EXPECT_EQ(t, ((struct tcp_zerocopy_receive *)buf)->recv_skip_hint, 4096u);
	KTEST_EXPECT(t, tcp_bpf_bypass_getsockopt(SOL_TCP, TCP_ZEROCOPY_RECEIVE));
	KTEST_EXPECT(t, !tcp_bpf_bypass_getsockopt(SOL_TCP, TCP_INFO));
	KTEST_EXPECT(t, !tcp_bpf_bypass_getsockopt(SOL_SOCKET, TCP_ZEROCOPY_RECEIVE));
	release_closed(sock);
}

KTEST(tcp_sockopt, repair_mode)
{
	fixture f(t);
	KTEST_ASSERT(t, f.ok);
	struct socket *sock = bound(t, f.net, 26031);
	KTEST_ASSERT(t, sock);
	struct sock *sk = sock->sk;
	struct tcp_sock *tp = tcp_sk(sk);
	int err;

	{
		no_net_admin user;
		KTEST_EXPECT_EQ(t, set_int(sk, TCP_REPAIR, 1), -EPERM);
		KTEST_EXPECT_EQ(t, set_int(sk, TCP_AO_REPAIR, 0), -EPERM);
		int val, len = sizeof(val);
		KTEST_EXPECT_EQ(t, get_bytes(sk, TCP_AO_REPAIR, &val, &len), -EPERM);
	}
	KTEST_EXPECT_EQ(t, set_int(sk, TCP_REPAIR, 2), -EINVAL);
	KTEST_EXPECT_EQ(t, set_int(sk, TCP_REPAIR, 1), 0);
	KTEST_EXPECT_EQ(t, get_int(sk, TCP_REPAIR, &err), 1);
	KTEST_EXPECT_EQ(t, (int)sk->sk_reuse, SK_FORCE_REUSE);
	KTEST_EXPECT_EQ(t, set_int(sk, TCP_AO_REPAIR, 0), -ENOPROTOOPT);

	// Queues and their sequence numbers, on a closed socket.
	KTEST_EXPECT_EQ(t, set_int(sk, TCP_REPAIR_QUEUE, 3), -EINVAL);
	KTEST_EXPECT_EQ(t, set_int(sk, TCP_REPAIR_QUEUE, TCP_RECV_QUEUE), 0);
	KTEST_EXPECT_EQ(t, get_int(sk, TCP_REPAIR_QUEUE, &err), (int)TCP_RECV_QUEUE);
	KTEST_EXPECT_EQ(t, set_int(sk, TCP_QUEUE_SEQ, 777), 0);
	KTEST_EXPECT_EQ(t, tp->rcv_nxt, 777u);
	KTEST_EXPECT_EQ(t, tp->copied_seq, 777u);
	KTEST_EXPECT_EQ(t, get_int(sk, TCP_QUEUE_SEQ, &err), 777);
	tp->rcv_nxt = 800; // unread data: the receive sequence is fixed
	KTEST_EXPECT_EQ(t, set_int(sk, TCP_QUEUE_SEQ, 900), -EPERM);
	KTEST_EXPECT_EQ(t, set_int(sk, TCP_REPAIR_QUEUE, TCP_SEND_QUEUE), 0);
	KTEST_EXPECT_EQ(t, set_int(sk, TCP_QUEUE_SEQ, 5555), 0);
	KTEST_EXPECT_EQ(t, get_int(sk, TCP_QUEUE_SEQ, &err), 5555);
	KTEST_EXPECT_EQ(t, tp->write_seq, 5555u);

	// The window record: 20 bytes, checked against each other.
	struct tcp_repair_window w = {.snd_wl1 = 700, .snd_wnd = 1000, .max_window = 999, .rcv_wnd = 2000,
				      .rcv_wup = 790};
	KTEST_EXPECT_EQ(t, set_bytes(sk, TCP_REPAIR_WINDOW, &w, 19), -EINVAL);
	KTEST_EXPECT_EQ(t, set_bytes(sk, TCP_REPAIR_WINDOW, &w, sizeof(w)), -EINVAL);
	w.max_window = 4000;
	w.snd_wl1 = 800 + 2001;
	KTEST_EXPECT_EQ(t, set_bytes(sk, TCP_REPAIR_WINDOW, &w, sizeof(w)), -EINVAL);
	w.snd_wl1 = 800 + 2000;
	w.rcv_wup = 801;
	KTEST_EXPECT_EQ(t, set_bytes(sk, TCP_REPAIR_WINDOW, &w, sizeof(w)), -EINVAL);
	w.rcv_wup = 800;
	KTEST_EXPECT_EQ(t, set_bytes(sk, TCP_REPAIR_WINDOW, &w, sizeof(w)), 0);
	struct tcp_repair_window back = {};
	int len = sizeof(back) - 1;
	KTEST_EXPECT_EQ(t, get_bytes(sk, TCP_REPAIR_WINDOW, &back, &len), -EINVAL);
	len = sizeof(back);
	KTEST_EXPECT_EQ(t, get_bytes(sk, TCP_REPAIR_WINDOW, &back, &len), 0);
	KTEST_EXPECT_EQ(t, memcmp(&back, &w, sizeof(w)), 0);

	// The timestamp clock: bit 0 chooses microseconds.
	KTEST_EXPECT_EQ(t, set_int(sk, TCP_TIMESTAMP, 1000001), 0);
	KTEST_EXPECT_EQ(t, (int)tp->tcp_usec_ts, 1);
	int ts = get_int(sk, TCP_TIMESTAMP, &err);
	KTEST_EXPECT_EQ(t, ts & 1, 1);
	KTEST_EXPECT(t, (u32)ts - 1000001u < 10u * 1000 * 1000);
	KTEST_EXPECT_EQ(t, set_int(sk, TCP_TIMESTAMP, 5000), 0);
	ts = get_int(sk, TCP_TIMESTAMP, &err);
	KTEST_EXPECT_EQ(t, ts & 1, 0);
	KTEST_EXPECT(t, (u32)ts - 5000u < 10u * 1000);

	// Options only on an established socket that sent nothing.
	struct tcp_repair_opt opts[4] = {
		{TCPOPT_MSS, 1400}, {TCPOPT_WINDOW, 7 | 9 << 16}, {TCPOPT_SACK_PERM, 0}, {TCPOPT_TIMESTAMP, 0}};
	KTEST_EXPECT_EQ(t, set_bytes(sk, TCP_REPAIR_OPTIONS, opts, sizeof(opts)), -EPERM);
	KTEST_EXPECT_EQ(t, set_int(sk, TCP_REPAIR, -1), 0);
	KTEST_EXPECT_EQ(t, (int)tp->repair, 0);
	KTEST_EXPECT_EQ(t, (int)sk->sk_reuse, SK_NO_REUSE);
	sock_release(sock);

	sock = connected(t, f.net, 26032, 26033, TCP_ESTABLISHED);
	KTEST_ASSERT(t, sock);
	sk = sock->sk;
	tp = tcp_sk(sk);
	KTEST_EXPECT_EQ(t, set_int(sk, TCP_REPAIR, 1), 0);
	tp->rx_opt.mss_clamp = 536;
	tp->mss_cache = 536;
	KTEST_EXPECT_EQ(t, set_bytes(sk, TCP_REPAIR_OPTIONS, opts, sizeof(opts)), 0);
	KTEST_EXPECT_EQ(t, (int)tp->rx_opt.mss_clamp, 1400);
	KTEST_EXPECT_EQ(t, get_int(sk, TCP_MAXSEG, &err), 1400); // the clamp, in repair mode
	KTEST_EXPECT_EQ(t, (int)tp->rx_opt.snd_wscale, 7);
	KTEST_EXPECT_EQ(t, (int)tp->rx_opt.rcv_wscale, 9);
	KTEST_EXPECT_EQ(t, (int)tp->rx_opt.wscale_ok, 1);
	KTEST_EXPECT_EQ(t, (int)tp->rx_opt.sack_ok, 1);
	KTEST_EXPECT_EQ(t, (int)tp->rx_opt.tstamp_ok, 1);
	// The first bad entry ends the walk; the ones before stay.
	struct tcp_repair_opt bad[3] = {{TCPOPT_MSS, 1000}, {TCPOPT_WINDOW, 15}, {TCPOPT_MSS, 900}};
	KTEST_EXPECT_EQ(t, set_bytes(sk, TCP_REPAIR_OPTIONS, bad, sizeof(bad)), -EFBIG);
	KTEST_EXPECT_EQ(t, (int)tp->rx_opt.mss_clamp, 1000);
	struct tcp_repair_opt sack1 = {TCPOPT_SACK_PERM, 1};
	KTEST_EXPECT_EQ(t, set_bytes(sk, TCP_REPAIR_OPTIONS, &sack1, sizeof(sack1)), -EINVAL);
	tp->bytes_sent = 1;
	KTEST_EXPECT_EQ(t, set_bytes(sk, TCP_REPAIR_OPTIONS, opts, sizeof(opts)), -EPERM);
	KTEST_EXPECT_EQ(t, set_int(sk, TCP_REPAIR, 0), 0);
	release_closed(sock);

	// A listener cannot be repaired.
	sock = bound(t, f.net, 26034);
	KTEST_ASSERT(t, sock);
	KTEST_EXPECT_EQ(t, sock->ops->listen(sock, 4), 0);
	KTEST_EXPECT_EQ(t, set_int(sock->sk, TCP_REPAIR, 1), -EPERM);
	sock_release(sock);
}

} // namespace tcp_sockopt_ktest
