// In-kernel tests of closing a TCP connection: close in every state (the
// transition table, a FIN queued or a reset counted, unread data, an
// unread FIN, SO_LINGER with 0 and with a linger time, FIN-WAIT-2 with
// each lifetime rule, repair mode, too many orphans), disconnect's first
// match and the record it resets, abort on full, time-wait and listening
// sockets, tcp_done's count, the orphan and memory test and the memory
// pressure switch.
#include "tcp_sock_fixture.h"
#include <korvu/bottom_half.h>
#include <korvu/errno.h>
#include <korvu/inet_common.h>
#include <korvu/inet_hashtables.h>
#include <korvu/inet_timewait_sock.h>
#include <korvu/jiffies.h>
#include <korvu/net.h>
#include <korvu/printk.h>
#include <korvu/skbuff.h>
#include <korvu/snmp.h>
#include <korvu/tcp.h>

namespace tcp_close_ktest {

using namespace tcp_sock_fixture;

namespace {

enum : unsigned {
	UNREAD_DATA = 1 << 0,
	UNREAD_FIN = 1 << 1,
	LINGER_ZERO = 1 << 2,
	LINGER_TIME = 1 << 3,
	LINGER2_NEG = 1 << 4,
	LINGER2_LONG = 1 << 5,
	NO_ORPHANS = 1 << 6,
	REPAIR = 1 << 7,
	LISTENING = 1 << 8,
	UNBOUND_STATE = 1 << 9,
};

constexpr int NONE = -1;

struct close_case {
	const char *name;
	int state;
	unsigned setup;
	int after;     // the orphan's state, or TCP_CLOSE when destroyed
	bool fin;      // a FIN was queued
	int rsts;      // resets sent
	int counter;   // the abort counter raised, or NONE
	bool timewait; // a time-wait socket took its place
	bool disconnected;
};

const struct close_case close_cases[] = {
	{"listener", TCP_LISTEN, LISTENING, TCP_CLOSE, false, 0, NONE, false},
	{"syn sent", TCP_SYN_SENT, 0, TCP_CLOSE, false, 0, NONE, false},
	{"syn recv", TCP_SYN_RECV, 0, TCP_FIN_WAIT1, true, 0, NONE, false},
	{"established", TCP_ESTABLISHED, 0, TCP_FIN_WAIT1, true, 0, NONE, false},
	{"established, unread data", TCP_ESTABLISHED, UNREAD_DATA, TCP_CLOSE, false, 1, KORVU_MIB_TCPABORTONCLOSE,
	 false},
	{"established, unread FIN only", TCP_ESTABLISHED, UNREAD_FIN, TCP_FIN_WAIT1, true, 0, NONE, false},
	{"established, linger 0", TCP_ESTABLISHED, LINGER_ZERO, TCP_CLOSE, false, 1, KORVU_MIB_TCPABORTONDATA,
	 false, true},
	{"established, linger time", TCP_ESTABLISHED, LINGER_TIME, TCP_FIN_WAIT1, true, 0, NONE, false},
	{"established, repair", TCP_ESTABLISHED, REPAIR, TCP_CLOSE, false, 0, NONE, false, true},
	{"established, too many orphans", TCP_ESTABLISHED, NO_ORPHANS, TCP_CLOSE, true, 1,
	 KORVU_MIB_TCPABORTONMEMORY, false},
	{"close wait", TCP_CLOSE_WAIT, 0, TCP_LAST_ACK, true, 0, NONE, false},
	{"close wait, unread data", TCP_CLOSE_WAIT, UNREAD_DATA, TCP_CLOSE, false, 1, KORVU_MIB_TCPABORTONCLOSE,
	 false},
	{"fin wait1", TCP_FIN_WAIT1, 0, TCP_FIN_WAIT1, false, 0, NONE, false},
	{"fin wait2, default lifetime", TCP_FIN_WAIT2, 0, TCP_CLOSE, false, 0, NONE, true},
	{"fin wait2, linger2 -1", TCP_FIN_WAIT2, LINGER2_NEG, TCP_CLOSE, false, 1, KORVU_MIB_TCPABORTONLINGER,
	 false},
	{"fin wait2, linger2 120 s", TCP_FIN_WAIT2, LINGER2_LONG, TCP_FIN_WAIT2, false, 0, NONE, false},
	{"last ack", TCP_LAST_ACK, 0, TCP_LAST_ACK, false, 0, NONE, false},
	{"closing", TCP_CLOSING, 0, TCP_CLOSING, false, 0, NONE, false},
	{"closed", TCP_CLOSE, UNBOUND_STATE, TCP_CLOSE, false, 0, NONE, false},
};

struct sk_buff *rcv_segment(u32 seq, u32 len, u8 flags)
{
	struct sk_buff *skb = alloc_skb(len + 16, GFP_KERNEL);
	if (!skb)
		return nullptr;
	skb_put(skb, len);
	struct tcp_skb_cb *cb = TCP_SKB_CB(skb);
	memset(cb, 0, sizeof(*cb));
	cb->seq = seq;
	cb->end_seq = seq + len + ((flags & TCPHDR_FIN) ? 1 : 0);
	cb->tcp_flags = flags;
	return skb;
}

// Finishes an orphan the protocol would finish later.
void finish(struct sock *sk)
{
	local_bh_disable();
	bh_lock_sock(sk);
	tcp_done(sk);
	bh_unlock_sock(sk);
	local_bh_enable();
}

struct sock *lookup(struct net *net, u16 port, u16 rport)
{
	rcu_read_lock();
	struct sock *sk = __inet_lookup_established(net, &tcp_hashinfo, PEER, htons(rport), LOCAL, port, 0, 0);
	rcu_read_unlock();
	return sk;
}

} // namespace

KTEST(tcp_close, close_in_every_state)
{
	fixture f(t);
	KTEST_ASSERT(t, f.ok);
	const int max_orphans = sysctl_tcp_max_orphans;
	u16 port = 21000;

	for (const struct close_case &c : close_cases) {
		port++;
		const u16 rport = (u16)(port + 1000);
		struct socket *sock = (c.setup & (LISTENING | UNBOUND_STATE)) ? bound(t, f.net, port)
										: connected(t, f.net, port, rport, c.state);
		KTEST_ASSERT(t, sock);
		if (c.setup & LISTENING)
			KTEST_EXPECT_EQ(t, sock->ops->listen(sock, 8), 0);
		struct sock *sk = sock->sk;
		struct tcp_sock *tp = tcp_sk(sk);
		tp->rcv_nxt = tp->copied_seq = 1000;
		tp->snd_una = tp->snd_nxt = tp->write_seq = 5000;
		if (c.setup & UNREAD_DATA) {
			tp->rcv_nxt = 1100;
			skb_queue_tail(&sk->sk_receive_queue, rcv_segment(1000, 100, TCPHDR_ACK));
		}
		if (c.setup & UNREAD_FIN) {
			tp->rcv_nxt = 1001;
			skb_queue_tail(&sk->sk_receive_queue, rcv_segment(1000, 0, TCPHDR_ACK | TCPHDR_FIN));
		}
		if (c.setup & (LINGER_ZERO | LINGER_TIME)) {
			sock_set_flag(sk, SOCK_LINGER);
			sk->sk_lingertime = (c.setup & LINGER_TIME) ? 1 : 0;
		}
		if (c.setup & LINGER2_NEG)
			tp->linger2 = -1;
		if (c.setup & LINGER2_LONG)
			tp->linger2 = 120 * HZ;
		if (c.setup & REPAIR)
			tp->repair = 1;
		if (c.setup & NO_ORPHANS)
			sysctl_tcp_max_orphans = -1;

		const int orphans_before = orphans();
		const unsigned long rsts = tcp_stat(f.net, TCP_MIB_OUTRSTS);
		const unsigned long counted = c.counter == NONE ? 0 : net_mib(f.net, c.counter);
		sock_hold(sk);
		const unsigned long closed_at = jiffies;
		sock_release(sock);
		sysctl_tcp_max_orphans = max_orphans;

		const int failures = t->failures;
		KTEST_EXPECT_EQ(t, (int)sk->sk_state, c.after);
		KTEST_EXPECT(t, sock_flag(sk, SOCK_DEAD));
		// A disconnect makes the socket reusable and moves its sequence
		// space on.
		KTEST_EXPECT_EQ(t, (int)sk->sk_shutdown, c.disconnected ? 0 : SHUTDOWN_MASK);
		KTEST_EXPECT_EQ(t, tp->write_seq, c.disconnected ? 5002u : c.fin ? 5001u : 5000u);
		KTEST_EXPECT_EQ(t, (int)(tcp_stat(f.net, TCP_MIB_OUTRSTS) - rsts), c.rsts);
		if (c.counter != NONE)
			KTEST_EXPECT_EQ(t, net_mib(f.net, c.counter) - counted, 1ul);
		KTEST_EXPECT(t, skb_queue_empty(&sk->sk_receive_queue));

		if (c.after == TCP_CLOSE) {
			// Destroyed: only this test's reference is left.
			KTEST_EXPECT_EQ(t, refcount_read(&sk->sk_refcnt), 1);
			KTEST_EXPECT(t, sk_unhashed(sk));
			KTEST_EXPECT_EQ(t, orphans(), orphans_before);
		} else {
			KTEST_EXPECT_EQ(t, orphans(), orphans_before + 1);
			KTEST_EXPECT(t, !sk_unhashed(sk));
			if (c.fin) {
				struct sk_buff *tail = skb_peek_tail(&sk->sk_write_queue);
				KTEST_EXPECT(t, tail && (TCP_SKB_CB(tail)->tcp_flags & TCPHDR_FIN));
			}
			if (c.setup & LINGER2_LONG) {
				// Kept whole; the keepalive timer takes over 60 s
				// before the lifetime ends.
				KTEST_EXPECT(t, timer_pending(&sk->sk_timer));
				KTEST_EXPECT(t, !time_before(sk->sk_timer.expires, closed_at + 60 * HZ));
				KTEST_EXPECT(t, !time_after(sk->sk_timer.expires, jiffies + 60 * HZ));
			}
			finish(sk);
			KTEST_EXPECT_EQ(t, refcount_read(&sk->sk_refcnt), 1);
			KTEST_EXPECT_EQ(t, orphans(), orphans_before);
		}

		struct sock *tw = lookup(f.net, port, rport);
		KTEST_EXPECT_EQ(t, tw != nullptr, c.timewait);
		if (tw) {
			KTEST_EXPECT_EQ(t, (int)tw->sk_state, (int)TCP_TIME_WAIT);
			KTEST_EXPECT_EQ(t, (int)inet_twsk(tw)->tw_substate, (int)TCP_FIN_WAIT2);
			inet_twsk_deschedule_put(inet_twsk(tw));
		}
		if (t->failures != failures)
			pr_err("tcp_close: the failures above are of \"%s\"\n", c.name);
		sock_put(sk);
	}
	KTEST_EXPECT_EQ(t, orphans(), 0);
}

namespace {

struct disconnect_case {
	const char *name;
	int state;
	bool repair;
	bool unsent;
	int rsts;
	int err;
};

const struct disconnect_case disconnect_cases[] = {
	{"listener", TCP_LISTEN, false, false, 0, 0},
	{"repair", TCP_ESTABLISHED, true, false, 0, ECONNABORTED},
	{"established", TCP_ESTABLISHED, false, false, 1, ECONNRESET},
	{"syn recv", TCP_SYN_RECV, false, false, 1, ECONNRESET},
	{"fin wait1", TCP_FIN_WAIT1, false, true, 1, ECONNRESET},
	{"fin wait2", TCP_FIN_WAIT2, false, false, 1, ECONNRESET},
	{"close wait", TCP_CLOSE_WAIT, false, false, 1, ECONNRESET},
	{"closing with unsent data", TCP_CLOSING, false, true, 1, ECONNRESET},
	{"last ack with unsent data", TCP_LAST_ACK, false, true, 1, ECONNRESET},
	{"closing, all sent", TCP_CLOSING, false, false, 0, 0},
	{"syn sent", TCP_SYN_SENT, false, false, 0, ECONNRESET},
	{"time wait", TCP_TIME_WAIT, false, false, 0, 0},
};

} // namespace

KTEST(tcp_close, disconnect_answers_by_the_old_state)
{
	fixture f(t);
	KTEST_ASSERT(t, f.ok);
	u16 port = 22000;

	for (const struct disconnect_case &c : disconnect_cases) {
		port++;
		struct socket *sock = c.state == TCP_LISTEN ? bound(t, f.net, port)
							    : connected(t, f.net, port, (u16)(port + 1000), c.state);
		KTEST_ASSERT(t, sock);
		if (c.state == TCP_LISTEN)
			KTEST_EXPECT_EQ(t, sock->ops->listen(sock, 8), 0);
		struct sock *sk = sock->sk;
		tcp_sk(sk)->repair = c.repair;
		tcp_sk(sk)->snd_nxt = 100;
		tcp_sk(sk)->write_seq = c.unsent ? 200 : 100;
		const unsigned long rsts = tcp_stat(f.net, TCP_MIB_OUTRSTS);

		lock_sock(sk);
		KTEST_EXPECT_EQ(t, tcp_disconnect(sk, 0), 0);
		release_sock(sk);

		const int failures = t->failures;
		KTEST_EXPECT_EQ(t, (int)sk->sk_state, (int)TCP_CLOSE);
		KTEST_EXPECT(t, sk_unhashed(sk));
		KTEST_EXPECT_EQ(t, sk->sk_err, c.err);
		KTEST_EXPECT_EQ(t, (int)(tcp_stat(f.net, TCP_MIB_OUTRSTS) - rsts), c.rsts);
		// The explicitly bound port stays for a reconnection.
		KTEST_EXPECT(t, inet_csk(sk)->icsk_bind_hash != nullptr);
		if (t->failures != failures)
			pr_err("tcp_close: the failures above are of \"%s\"\n", c.name);
		sock_release(sock);
	}
	KTEST_EXPECT_EQ(t, orphans(), 0);
}

KTEST(tcp_close, disconnect_resets_the_record)
{
	fixture f(t);
	KTEST_ASSERT(t, f.ok);
	struct socket *sock = connected(t, f.net, 23001, 23002, TCP_ESTABLISHED);
	KTEST_ASSERT(t, sock);
	struct sock *sk = sock->sk;
	struct tcp_sock *tp = tcp_sk(sk);
	struct inet_connection_sock *icsk = inet_csk(sk);

	tp->rcv_nxt = 7000;
	tp->copied_seq = 6000;
	skb_queue_tail(&sk->sk_receive_queue, rcv_segment(6000, 1000, TCPHDR_ACK));
	tp->write_seq = tp->snd_nxt = 1000;
	tp->max_window = 65535;
	tp->srtt_us = 800;
	tp->mdev_us = 9;
	tp->urg_data = 0x100;
	tp->snd_ssthresh = 20;
	tp->snd_cwnd = 40;
	tp->snd_cwnd_cnt = 3;
	tp->window_clamp = 9999;
	tp->delivered = tp->delivered_ce = 5;
	tp->total_retrans = 4;
	tp->bytes_sent = tp->bytes_acked = tp->bytes_received = 123;
	tp->segs_in = tp->segs_out = 7;
	tp->rack.reo_wnd_steps = 9;
	tp->app_limited = 0;
	tp->rate_app_limited = 0;
	tp->rx_opt.tstamp_ok = 1;
	tp->rx_opt.mss_clamp = 1460;
	icsk->icsk_backoff = 3;
	icsk->icsk_probes_out = 2;
	icsk->icsk_rto = 3 * HZ;
	icsk->icsk_ack.ato = 77;
	icsk->icsk_ack.rcv_mss = 1400;
	sk->sk_shutdown = SHUTDOWN_MASK;
	sock_set_flag(sk, SOCK_DONE);

	lock_sock(sk);
	tcp_disconnect(sk, 0);
	release_sock(sk);

	KTEST_EXPECT(t, skb_queue_empty(&sk->sk_receive_queue));
	KTEST_EXPECT_EQ(t, tp->copied_seq, 7000u);
	KTEST_EXPECT_EQ(t, (u32)tp->urg_data, 0u);
	KTEST_EXPECT_EQ(t, sk->sk_peek_off, -1);
	KTEST_EXPECT_EQ(t, inet_sk(sk)->inet_dport, (__be16)0);
	KTEST_EXPECT_EQ(t, (int)sk->sk_shutdown, 0);
	KTEST_EXPECT(t, !sock_flag(sk, SOCK_DONE));
	KTEST_EXPECT_EQ(t, tp->srtt_us, 0u);
	KTEST_EXPECT_EQ(t, tp->mdev_us, 1000000u);
	KTEST_EXPECT_EQ(t, tp->write_seq, 1000u + 65535u + 2u);
	KTEST_EXPECT_EQ(t, (int)icsk->icsk_backoff, 0);
	KTEST_EXPECT_EQ(t, (int)icsk->icsk_probes_out, 0);
	KTEST_EXPECT_EQ(t, icsk->icsk_rto, (u32)HZ);
	KTEST_EXPECT_EQ(t, icsk->icsk_rto_min, (u32)(HZ / 5));
	KTEST_EXPECT_EQ(t, icsk->icsk_delack_max, (u32)(HZ / 5));
	KTEST_EXPECT_EQ(t, tp->snd_ssthresh, (u32)TCP_INFINITE_SSTHRESH);
	KTEST_EXPECT_EQ(t, tp->snd_cwnd, 10u);
	KTEST_EXPECT_EQ(t, tp->snd_cwnd_cnt, 0u);
	KTEST_EXPECT_EQ(t, tp->window_clamp, 0u);
	KTEST_EXPECT_EQ(t, tp->delivered + tp->delivered_ce + tp->total_retrans, 0u);
	KTEST_EXPECT_EQ(t, (int)icsk->icsk_ca_state, (int)TCP_CA_Open);
	KTEST_EXPECT_EQ(t, icsk->icsk_ack.ato, 0u);
	KTEST_EXPECT_EQ(t, (int)icsk->icsk_ack.rcv_mss, 88);
	KTEST_EXPECT_EQ(t, (int)tp->rx_opt.tstamp_ok, 0);
	KTEST_EXPECT_EQ(t, (int)tp->rx_opt.mss_clamp, 0);
	KTEST_EXPECT_EQ(t, tp->bytes_sent + tp->bytes_acked + tp->bytes_received, 0ull);
	KTEST_EXPECT_EQ(t, tp->segs_in + tp->segs_out, 0u);
	KTEST_EXPECT_EQ(t, (int)tp->rack.reo_wnd_steps, 1);
	KTEST_EXPECT_EQ(t, tp->app_limited, ~0u);
	KTEST_EXPECT_EQ(t, (int)tp->rate_app_limited, 1);
	KTEST_EXPECT_EQ(t, sk->sk_err, ECONNRESET);

	// The next sequence space never wraps to 0, which means unset.
	tp->max_window = 100;
	tp->write_seq = tp->snd_nxt = (u32)0 - 102;
	lock_sock(sk);
	tcp_disconnect(sk, 0);
	release_sock(sk);
	KTEST_EXPECT_EQ(t, tp->write_seq, 1u);
	sock_release(sock);
}

KTEST(tcp_close, abort_full_listening_and_time_wait_sockets)
{
	fixture f(t);
	KTEST_ASSERT(t, f.ok);

	// A connection: reset, the error reported, finished but not dead.
	struct socket *sock = connected(t, f.net, 24001, 24002, TCP_ESTABLISHED);
	KTEST_ASSERT(t, sock);
	struct sock *sk = sock->sk;
	unsigned long rsts = tcp_stat(f.net, TCP_MIB_OUTRSTS);
	KTEST_EXPECT_EQ(t, tcp_abort(sk, ETIMEDOUT), 0);
	KTEST_EXPECT_EQ(t, (int)(tcp_stat(f.net, TCP_MIB_OUTRSTS) - rsts), 1);
	KTEST_EXPECT_EQ(t, sk->sk_err, ETIMEDOUT);
	KTEST_EXPECT_EQ(t, (int)sk->sk_state, (int)TCP_CLOSE);
	KTEST_EXPECT_EQ(t, (int)sk->sk_shutdown, SHUTDOWN_MASK);
	KTEST_EXPECT(t, sk_unhashed(sk));
	KTEST_EXPECT(t, !sock_flag(sk, SOCK_DEAD));
	// Already closed: nothing changes.
	KTEST_EXPECT_EQ(t, tcp_abort(sk, EPIPE), -ENOENT);
	KTEST_EXPECT_EQ(t, sk->sk_err, ETIMEDOUT);
	KTEST_EXPECT_EQ(t, (int)(tcp_stat(f.net, TCP_MIB_OUTRSTS) - rsts), 1);
	sock_release(sock);

	// A connect in progress: a failed attempt, no reset.
	sock = connected(t, f.net, 24003, 24004, TCP_SYN_SENT);
	KTEST_ASSERT(t, sock);
	unsigned long fails = tcp_stat(f.net, TCP_MIB_ATTEMPTFAILS);
	rsts = tcp_stat(f.net, TCP_MIB_OUTRSTS);
	KTEST_EXPECT_EQ(t, tcp_abort(sock->sk, ECONNABORTED), 0);
	KTEST_EXPECT_EQ(t, tcp_stat(f.net, TCP_MIB_ATTEMPTFAILS) - fails, 1ul);
	KTEST_EXPECT_EQ(t, tcp_stat(f.net, TCP_MIB_OUTRSTS) - rsts, 0ul);
	KTEST_EXPECT_EQ(t, sock->sk->sk_err, ECONNABORTED);
	sock_release(sock);

	// A listener stops listening and is closed without a reset.
	sock = bound(t, f.net, 24005);
	KTEST_ASSERT(t, sock);
	KTEST_EXPECT_EQ(t, sock->ops->listen(sock, 8), 0);
	KTEST_EXPECT_EQ(t, tcp_abort(sock->sk, ECONNABORTED), 0);
	KTEST_EXPECT_EQ(t, (int)sock->sk->sk_state, (int)TCP_CLOSE);
	KTEST_EXPECT_EQ(t, tcp_stat(f.net, TCP_MIB_OUTRSTS) - rsts, 0ul);
	sock_release(sock);

	// A time-wait socket goes at once.
	sock = connected(t, f.net, 24007, 24008, TCP_FIN_WAIT2);
	KTEST_ASSERT(t, sock);
	sock_release(sock);
	struct sock *tw = lookup(f.net, 24007, 24008);
	KTEST_ASSERT(t, tw);
	KTEST_EXPECT_EQ(t, tcp_abort(tw, ECONNABORTED), 0);
	KTEST_EXPECT(t, !lookup(f.net, 24007, 24008));
	inet_twsk_put(inet_twsk(tw));
	KTEST_EXPECT_EQ(t, orphans(), 0);
}

namespace {

struct oom_case {
	int max_orphans;
	int wmem_queued;
	long allocated;
	long limit;
	bool oom;
};

const struct oom_case oom_cases[] = {
	{100, 4609, 10, 5, true},   // queued over 4608 and memory over the hard limit
	{100, 4608, 10, 5, false},  // 4608 queued is not over
	{100, 4609, 5, 5, false},   // at the limit is not over
	{100, 4609, -3, 0, false},  // a negative count reads as 0
	{100, 4609, 1, 0, true},
	{-1, 0, 0, 5, true},        // too many orphans alone
	{0, 0, 0, 5, false},        // no orphans is not more than 0
};

} // namespace

KTEST(tcp_close, orphan_and_memory_test)
{
	fixture f(t);
	KTEST_ASSERT(t, f.ok);
	struct socket *sock = bound(t, f.net, 25001);
	KTEST_ASSERT(t, sock);
	struct sock *sk = sock->sk;
	const int max_orphans = sysctl_tcp_max_orphans;
	const long limit = sysctl_mem[2];

	for (const struct oom_case &c : oom_cases) {
		sysctl_tcp_max_orphans = c.max_orphans;
		sk->sk_wmem_queued = c.wmem_queued;
		atomic_long_set(&memory_allocated, c.allocated);
		sysctl_mem[2] = c.limit;
		KTEST_EXPECT_EQ(t, tcp_check_oom(sk, 0), c.oom);
	}
	sysctl_tcp_max_orphans = max_orphans;
	sysctl_mem[2] = limit;
	atomic_long_set(&memory_allocated, 0);
	sk->sk_wmem_queued = 0;
	sock_release(sock);
}

KTEST(tcp_close, memory_pressure_is_counted_once_per_episode)
{
	fixture f(t);
	KTEST_ASSERT(t, f.ok);
	struct socket *sock = bound(t, f.net, 25002);
	KTEST_ASSERT(t, sock);
	const unsigned long saved = tcp_memory_pressure;
	const unsigned long before = net_mib(f.net, KORVU_MIB_TCPMEMORYPRESSURES);

	WRITE_ONCE(tcp_memory_pressure, 0UL);
	tcp_enter_memory_pressure(sock->sk);
	const unsigned long since = READ_ONCE(tcp_memory_pressure);
	tcp_enter_memory_pressure(sock->sk);
	KTEST_EXPECT(t, since != 0);
	KTEST_EXPECT_EQ(t, READ_ONCE(tcp_memory_pressure), since);
	KTEST_EXPECT_EQ(t, net_mib(f.net, KORVU_MIB_TCPMEMORYPRESSURES) - before, 1ul);
	WRITE_ONCE(tcp_memory_pressure, saved);
	sock_release(sock);
}

} // namespace tcp_close_ktest
