// In-kernel tests of TCP's start-up state: the global tables it made, the
// congestion-control registry (lookups by name and key, listings, the
// restricted flag, a namespace default with ECN marking), the additive
// increase step, the upper-layer protocol list, a new socket's defaults,
// and the "thash_entries=" parser.
#include "inet_row_net.h"
#include <korvu/errno.h>
#include <korvu/inet_common.h>
#include <korvu/inet_connection_sock.h>
#include <korvu/inet_hashtables.h>
#include <korvu/ktest.h>
#include <korvu/net.h>
#include <korvu/percpu_counter.h>
#include <korvu/printk.h>
#include <korvu/string.h>
#include <korvu/tcp.h>
#include <uapi/korvu/in.h>
#include <uapi/korvu/socket.h>

namespace tcp_init_ktest {

namespace {

// Checks the TCP state the running kernel really uses, not a private copy, so what one test
// registers is visible to the others until it is taken out again. The congestion-control tests
// share ktest_cc and each needs to register it afresh, which works only if the test before it
// unregistered it and left its flags as they were. The last test goes further and opens a socket:
// it puts a protocol built on TCP's own set-up routine into a separate namespace, then reads back
// the fields. Hook counters only grow, so tests compare them with a value saved just before the
// call.
KTEST(tcp_init, global_tables_are_sized_and_empty)
{
	KTEST_EXPECT(t, tcp_hashinfo.ehash != nullptr);
	// The two bind tables lie back to back: the second starts right after the bhash_size buckets
	// of the first.
	KTEST_EXPECT(t, tcp_hashinfo.bhash2 == tcp_hashinfo.bhash + tcp_hashinfo.bhash_size);
	// Powers of two, with no more locks than buckets.
	KTEST_EXPECT_EQ(t, (tcp_hashinfo.ehash_mask + 1) & tcp_hashinfo.ehash_mask, 0u);
	KTEST_EXPECT_EQ(t, tcp_hashinfo.bhash_size & (tcp_hashinfo.bhash_size - 1), 0u);
	KTEST_EXPECT_EQ(t, (tcp_hashinfo.lhash2_mask + 1) & tcp_hashinfo.lhash2_mask, 0u);
	KTEST_EXPECT_LE(t, tcp_hashinfo.ehash_locks_mask, tcp_hashinfo.ehash_mask);
	KTEST_EXPECT_LE(t, tcp_hashinfo.ehash_mask + 1, 524288u);
	KTEST_EXPECT(t, !tcp_hashinfo.pernet);
	// One orphan is allowed for every two buckets, so 524288 buckets give 262144.
	KTEST_EXPECT_EQ(t, sysctl_tcp_max_orphans, (int)(tcp_hashinfo.ehash_mask + 1) / 2);
	// The division comes first, so the rounding has to match: a middle value of 130 gives 130 / 4
	// * 3 = 96, not 97. At the floor of 128 the three limits are 96, 128 and 192.
	KTEST_EXPECT_EQ(t, sysctl_tcp_mem[1] / 4 * 3, sysctl_tcp_mem[0]);
	KTEST_EXPECT_EQ(t, sysctl_tcp_mem[2], 2 * sysctl_tcp_mem[0]);
	KTEST_EXPECT_GE(t, sysctl_tcp_mem[1], 128L);
	// Each chain ends in its own bucket's marker.
	for (unsigned int i = 0; i <= tcp_hashinfo.ehash_mask; i += 97)
		KTEST_EXPECT_EQ(t, get_nulls_value(tcp_hashinfo.ehash[i].chain.first), i);
	// Listening chains number their end markers from a base of their own, so bucket 0 ends in the
	// base itself, while bucket 0 of ehash ends in 0.
	KTEST_EXPECT_EQ(t, get_nulls_value(tcp_hashinfo.lhash2[0].nulls_head.first), LISTENING_NULLS_BASE);
	KTEST_EXPECT(t, init_net.ipv4.tcp_death_row && init_net.ipv4.tcp_death_row->hashinfo == &tcp_hashinfo);
}

KTEST(tcp_init, thash_entries_parses_numbers_in_any_base)
{
	const struct {
		const char *text;
		// 1 means the text was accepted. One trailing letter, as in "12k", refuses the whole
		// string.
		int ret;
	} rows[] = {{"0x2000", 1}, {"010", 1}, {"4096", 1}, {"", 0}, {"lots", 0}, {"12k", 0}};
	for (const auto &r : rows) {
		// The parser gets a writable copy, not the literal.
		char buf[16];
		strscpy(buf, r.text, sizeof(buf));
		KTEST_EXPECT_EQ(t, set_thash_entries(buf), r.ret);
	}
	KTEST_EXPECT_EQ(t, set_thash_entries(nullptr), 0);
}

KTEST(tcp_init, additive_increase_counts_acknowledged_segments)
{
	// In the first row 8 + 5 = 13 passes 10 once, leaving 3. In the second the old count of 6
	// already exceeds 4: the window grows by one and the count restarts at 0, not at 6 - 4 = 2. In
	// the third 7 / 2 gives three steps and leaves 1. In the fourth the count still drops to 14 -
	// 10 = 4 though the window can't grow.
	const struct {
		u32 w, cnt, cwnd, clamp, acked;
		u32 want_cwnd, want_cnt;
	} rows[] = {
		{10, 8, 20, ~0U, 5, 21, 3},   // crosses w once
		{4, 6, 20, ~0U, 0, 21, 0},    // credit from a larger w
		{2, 0, 20, ~0U, 7, 23, 1},    // several segments at once
		{10, 9, 30, 30, 5, 30, 4},    // held at the clamp
		{10, 0, 20, ~0U, 3, 20, 3},   // not enough yet
	};
	for (const auto &r : rows) {
		struct tcp_sock tp = {};
		tp.snd_cwnd_cnt = r.cnt;
		tp.snd_cwnd = r.cwnd;
		tp.snd_cwnd_clamp = r.clamp;
		tcp_cong_avoid_ai(&tp, r.w, r.acked);
		KTEST_EXPECT_EQ(t, tp.snd_cwnd, r.want_cwnd);
		KTEST_EXPECT_EQ(t, tp.snd_cwnd_cnt, r.want_cnt);
	}
}

int cc_inits, cc_releases;
void cc_init(struct sock *) { cc_inits++; }
void cc_release(struct sock *) { cc_releases++; }

// TCP_CONG_NON_RESTRICTED is left out on purpose: the registry test expects this algorithm to be
// available but not allowed, and the socket test sets the flag itself when it needs it.
struct tcp_congestion_ops ktest_cc = {
	.ssthresh = tcp_reno_ssthresh,
	.cong_avoid = tcp_reno_cong_avoid,
	.undo_cwnd = tcp_reno_undo_cwnd,
	.name = "ktestcc",
	.flags = TCP_CONG_NEEDS_ECN,
	.init = cc_init,
	.release = cc_release,
};
// A different object under the same name, so only the name can cause the refusal.
struct tcp_congestion_ops ktest_cc_twin = {
	.ssthresh = tcp_reno_ssthresh,
	.cong_avoid = tcp_reno_cong_avoid,
	.undo_cwnd = tcp_reno_undo_cwnd,
	.name = "ktestcc",
};
// Has neither a cong_avoid nor an undo_cwnd hook, so registration must refuse it.
struct tcp_congestion_ops ktest_cc_broken = {.ssthresh = tcp_reno_ssthresh, .name = "ktestbroken"};

KTEST(tcp_init, registry_finds_lists_and_keys_algorithms)
{
	char buf[64];
	// Start-up registers reno, then CUBIC, which becomes the default and
	// so open to every user.
	tcp_get_available_congestion_control(buf, sizeof(buf));
	KTEST_EXPECT_STREQ(t, buf, "reno cubic");
	tcp_get_default_congestion_control(&init_net, buf);
	KTEST_EXPECT_STREQ(t, buf, "cubic");
	tcp_get_allowed_congestion_control(buf, sizeof(buf));
	KTEST_EXPECT_STREQ(t, buf, "reno cubic");

	KTEST_EXPECT_EQ(t, tcp_register_congestion_control(&ktest_cc_broken), -EINVAL);
	KTEST_ASSERT(t, tcp_register_congestion_control(&ktest_cc) == 0);
	KTEST_EXPECT_EQ(t, tcp_register_congestion_control(&ktest_cc_twin), -EEXIST);

	tcp_get_available_congestion_control(buf, sizeof(buf));
	KTEST_EXPECT_STREQ(t, buf, "reno cubic ktestcc");
	// Only unrestricted algorithms are open to every user.
	tcp_get_allowed_congestion_control(buf, sizeof(buf));
	KTEST_EXPECT_STREQ(t, buf, "reno cubic");

	// Both find functions walk a list protected by RCU, so the caller has to hold the read lock.
	rcu_read_lock();
	KTEST_EXPECT(t, tcp_ca_find("ktestcc") == &ktest_cc);
	// A prefix of a registered name must not match.
	KTEST_EXPECT(t, tcp_ca_find("ktest") == nullptr);
	KTEST_EXPECT(t, tcp_ca_find_key(tcp_reno.key) == &tcp_reno);
	rcu_read_unlock();
	KTEST_EXPECT_NE(t, ktest_cc.key, tcp_reno.key);
	bool ecn = false;
	KTEST_EXPECT_EQ(t, tcp_ca_get_key_by_name("ktestcc", &ecn), ktest_cc.key);
	KTEST_EXPECT(t, ecn);
	// ecn is still true from the lookup before, so this also shows that the call writes false and
	// doesn't merely leave the flag alone.
	KTEST_EXPECT_EQ(t, tcp_ca_get_key_by_name("reno", &ecn), tcp_reno.key);
	KTEST_EXPECT(t, !ecn);
	KTEST_EXPECT_STREQ(t, tcp_ca_get_name_by_key(ktest_cc.key, buf), "ktestcc");
	KTEST_EXPECT(t, tcp_ca_get_name_by_key(ktest_cc.key ^ 1, buf) == nullptr);

	tcp_unregister_congestion_control(&ktest_cc);
	tcp_get_available_congestion_control(buf, sizeof(buf));
	KTEST_EXPECT_STREQ(t, buf, "reno cubic");
}

int ulp_releases;
void ulp_release(struct sock *) { ulp_releases++; }
struct tcp_ulp_ops ulp_a = {.release = ulp_release, .name = "ktestulp"};
struct tcp_ulp_ops ulp_b = {.name = "ktestulp2"};
struct tcp_ulp_ops ulp_a_twin = {.name = "ktestulp"};

KTEST(tcp_init, ulp_list_and_release)
{
	char buf[64];
	tcp_get_available_ulp(buf, sizeof(buf));
	KTEST_EXPECT_STREQ(t, buf, "");
	KTEST_ASSERT(t, tcp_register_ulp(&ulp_a) == 0);
	KTEST_EXPECT_EQ(t, tcp_register_ulp(&ulp_a_twin), -EEXIST);
	tcp_get_available_ulp(buf, sizeof(buf));
	KTEST_EXPECT_STREQ(t, buf, "ktestulp");
	// "ktestulp" is a prefix of this name, yet only an equal name counts as a duplicate.
	KTEST_EXPECT_EQ(t, tcp_register_ulp(&ulp_b), 0);
	tcp_get_available_ulp(buf, sizeof(buf));
	KTEST_EXPECT_STREQ(t, buf, "ktestulp ktestulp2");

	// The zeroed memory leaves icsk_ulp_ops null, which the first cleanup call below relies on.
	struct inet_connection_sock *icsk =
		(struct inet_connection_sock *)kzalloc(sizeof(struct inet_connection_sock), GFP_KERNEL);
	KTEST_ASSERT(t, icsk != nullptr);
	struct sock *sk = &icsk->icsk_inet.sk;
	// Without a protocol nothing happens; with one it is released.
	tcp_cleanup_ulp(sk);
	icsk->icsk_ulp_ops = &ulp_a;
	int before = ulp_releases;
	tcp_cleanup_ulp(sk);
	KTEST_EXPECT_EQ(t, ulp_releases, before + 1);
	// With the pointer cleared, a second cleanup would not release the protocol twice.
	KTEST_EXPECT(t, icsk->icsk_ulp_ops == nullptr);
	kfree(icsk);

	tcp_unregister_ulp(&ulp_b);
	tcp_unregister_ulp(&ulp_a);
	tcp_get_available_ulp(buf, sizeof(buf));
	KTEST_EXPECT_STREQ(t, buf, "");
}

// A transport whose sockets are TCP socket records set up by TCP's own
// defaults.
constexpr unsigned char PROTO = 248;

// Undoes what tcp_init_sock did: the algorithm's release hook runs and the count of allocated
// sockets goes back down. It is reached from sock_release through t_close and sk_common_release.
void t_destroy(struct sock *sk)
{
	tcp_cleanup_congestion_control(sk);
	percpu_counter_dec(&tcp_sockets_allocated);
}
void t_close(struct sock *sk, long) { sk_common_release(sk); }
int t_disconnect(struct sock *, int) { return 0; }
int t_init(struct sock *sk)
{
	tcp_init_sock(sk);
	return 0;
}

// obj_size must cover a whole tcp_sock, because tcp_init_sock fills in fields far beyond the plain
// sock.
struct proto tcpish_prot = {
	.close = t_close,
	.disconnect = t_disconnect,
	.init = t_init,
	.destroy = t_destroy,
	.hash = inet_hash,
	.unhash = inet_unhash,
	.get_port = inet_csk_get_port,
	.put_port = inet_put_port,
	.obj_size = sizeof(struct tcp_sock),
	.h = {.hashinfo = &tcp_hashinfo},
	.name = "KTESTTCPISH",
};
// Stays true once registration succeeds, so a repeated run does not register the protocol twice.
bool registered;
struct inet_protosw row = {.type = SOCK_STREAM, .protocol = PROTO, .prot = &tcpish_prot, .ops = &inet_stream_ops,
			   .flags = INET_PROTOSW_ICSK};

KTEST(tcp_init, new_socket_gets_the_defaults_and_the_namespace_algorithm)
{
	if (!registered)
		registered = proto_register(&tcpish_prot, 1) == 0;
	KTEST_ASSERT(t, registered);
	inet_row_net f(t, &row);
	KTEST_ASSERT(t, f.ok);
	KTEST_ASSERT(t, tcp_register_congestion_control(&ktest_cc) == 0);
	// Another namespace may not make a restricted algorithm its default;
	// an unknown one is not found.
	KTEST_EXPECT_EQ(t, tcp_set_default_congestion_control(f.net, "ktestcc"), -EPERM);
	KTEST_EXPECT_EQ(t, tcp_set_default_congestion_control(f.net, "ktestnone"), -ENOENT);
	// A failed change keeps the initial namespace's default it started with.
	char buf[TCP_CA_NAME_MAX];
	tcp_get_default_congestion_control(f.net, buf);
	KTEST_EXPECT_STREQ(t, buf, "cubic");
	ktest_cc.flags |= TCP_CONG_NON_RESTRICTED;
	KTEST_EXPECT_EQ(t, tcp_set_default_congestion_control(f.net, "ktestcc"), 0);
	tcp_get_default_congestion_control(f.net, buf);
	KTEST_EXPECT_STREQ(t, buf, "ktestcc");

	// The sum adds up every CPU's share; the cheaper approximate read could miss a change of one.
	s64 sockets = percpu_counter_sum(&tcp_sockets_allocated);
	struct socket *sock = f.socket(t);
	if (sock) {
		struct sock *sk = sock->sk;
		struct tcp_sock *tp = tcp_sk(sk);
		struct inet_connection_sock *icsk = inet_csk(sk);
		// HZ jiffies are one second, and HZ / 5 below is 200 ms.
		KTEST_EXPECT_EQ(t, icsk->icsk_rto, (u32)HZ);
		KTEST_EXPECT_EQ(t, icsk->icsk_delack_max, (u32)(HZ / 5));
		KTEST_EXPECT_EQ(t, icsk->icsk_rto_min, (u32)usecs_to_jiffies(f.net->ipv4.sysctl_tcp_rto_min_us));
		KTEST_EXPECT_EQ(t, tp->snd_cwnd, 10u);
		KTEST_EXPECT_EQ(t, tp->mss_cache, 536u);
		// A threshold this high keeps a new connection in slow start until its first loss.
		KTEST_EXPECT_EQ(t, tp->snd_ssthresh, 0x7fffffffu);
		KTEST_EXPECT_EQ(t, tp->snd_cwnd_clamp, ~0U);
		KTEST_EXPECT_EQ(t, tp->app_limited, ~0U);
		KTEST_EXPECT_EQ(t, tp->mdev_us, 1000000u);
		KTEST_EXPECT_EQ(t, tp->reordering, (u32)f.net->ipv4.sysctl_tcp_reordering);
		KTEST_EXPECT_EQ(t, tp->scaling_ratio, 128);
		KTEST_EXPECT_EQ(t, tp->rack.reo_wnd_steps, 1);
		// Element 1 of each triple is the default size, between the minimum and the maximum.
		KTEST_EXPECT_EQ(t, sk->sk_sndbuf, f.net->ipv4.sysctl_tcp_wmem[1]);
		KTEST_EXPECT_EQ(t, sk->sk_rcvbuf, f.net->ipv4.sysctl_tcp_rmem[1]);
		KTEST_EXPECT_EQ(t, f.net->ipv4.sysctl_tcp_wmem[1], 16384);
		KTEST_EXPECT_EQ(t, f.net->ipv4.sysctl_tcp_rmem[1], 131072);
		KTEST_EXPECT(t, sock_flag(sk, SOCK_USE_WRITE_QUEUE));
		KTEST_EXPECT(t, test_bit(SOCK_SUPPORT_ZC, &sock->flags));
		KTEST_EXPECT(t, sk->sk_write_space == sk_stream_write_space);
		KTEST_EXPECT_EQ(t, percpu_counter_sum(&tcp_sockets_allocated), sockets + 1);
		// The namespace's algorithm, with ECT marked since it asks for
		// ECN.
		KTEST_EXPECT(t, icsk->icsk_ca_ops == &ktest_cc);
		// The low two bits of the TOS byte are the ECN field, and 2 is ECT(0).
		KTEST_EXPECT_EQ(t, inet_sk(sk)->tos & 3, 2);
		int inits = cc_inits;
		// Creating the socket only assigned the algorithm. Its init hook runs here, and the
		// release hook counted below runs only for an algorithm that was initialised.
		tcp_init_congestion_control(sk);
		KTEST_EXPECT_EQ(t, cc_inits, inits + 1);
		KTEST_EXPECT(t, icsk->icsk_ca_initialized);
		int releases = cc_releases;
		sock_release(sock);
		KTEST_EXPECT_EQ(t, cc_releases, releases + 1);
	}

	// The namespace has to let go of ktest_cc before it is unregistered. Clearing the flag then
	// makes it restricted again for the registry test.
	KTEST_EXPECT_EQ(t, tcp_set_default_congestion_control(f.net, "reno"), 0);
	ktest_cc.flags &= ~TCP_CONG_NON_RESTRICTED;
	tcp_unregister_congestion_control(&ktest_cc);
}

} // namespace

} // namespace tcp_init_ktest
