// In-kernel tests of TCP's receive side on real sockets (the test
// transport of tcp_sock_fixture.h, in TCP's tables) whose transmissions
// are captured: the receive call (peeking, truncation, wait-all and the
// low-water mark, urgent data, errors), header prediction and its
// fall-back, the time-stamp replay check, resets and SYNs answered by
// challenge ACKs, the limit on out-of-window replies, and the
// non-established states' transitions.
#include <korvu/bottom_half.h>
#include <korvu/delay.h>
#include <korvu/kthread.h>
#include <korvu/ktest.h>
#include <korvu/net_namespace.h>
#include <korvu/printk.h>
#include <korvu/sched.h>
#include <korvu/skbuff.h>
#include <korvu/snmp.h>
#include <korvu/sock.h>
#include <korvu/string.h>
#include <korvu/tcp.h>
#include <korvu/timekeeping.h>
#include <korvu/uio.h>
#include <korvu/vmalloc.h>
#include <uapi/korvu/socket.h>

#include "tcp_owned.h"
#include "tcp_sock_fixture.h"
#include "tcp_test_segment.h"

namespace tcp_rcv_ktest {

namespace {

using namespace tcp_sock_fixture;

constexpr u32 ISS = 0xfffffff0U; // the socket's sequence space wraps soon after
constexpr u32 IRS = 0x7ffffff0U; // the peer's
constexpr u16 WINDOW = 65535;

// What the connection sent, header fields only.
struct seen {
	u32 seq, ack;
	u8 flags;
	u16 window;
	unsigned int len;
};
struct capture_state {
	int n;
	seen s[16];
} cap;

int capture_xmit(struct sock *, struct sk_buff *skb, struct flowi *)
{
	if (cap.n < 16 && skb->len >= sizeof(struct tcphdr)) {
		const u8 *p = skb->data;
		seen &s = cap.s[cap.n++];
		s.seq = (u32)p[4] << 24 | (u32)p[5] << 16 | (u32)p[6] << 8 | p[7];
		s.ack = (u32)p[8] << 24 | (u32)p[9] << 16 | (u32)p[10] << 8 | p[11];
		s.flags = p[13];
		s.window = (u16)(p[14] << 8 | p[15]);
		s.len = skb->len;
	}
	kfree_skb(skb);
	return 0;
}
void no_check(struct sock *, struct sk_buff *) {}
void no_rx_dst(struct sock *, const struct sk_buff *) {}
const struct inet_connection_sock_af_ops capture_ops = {
	.queue_xmit = capture_xmit,
	.send_check = no_check,
	.sk_rx_dst_set = no_rx_dst,
	.setsockopt = ip_setsockopt,
	.getsockopt = ip_getsockopt,
};

// A segment from the peer as the IPv4 entry hands it over: data starts
// at the TCP header, the control block filled, the checksum checked.
struct segspec {
	u32 seq = IRS;
	u32 ack = ISS;
	u8 flags = TCPHDR_ACK;
	u32 len = 0;
	u16 window = WINDOW;
	int ts = 0; // 0 none, 1 NOP NOP TS, 2 TS NOP NOP
	u32 tsval = 0, tsecr = 0;
	u16 urg_ptr = 0;
	bool reserved = false;
	int nsack = 0; // SACK blocks after NOP NOP
	u32 sack[4][2] = {};
};

void put32(u8 *p, u32 v)
{
	p[0] = (u8)(v >> 24);
	p[1] = (u8)(v >> 16);
	p[2] = (u8)(v >> 8);
	p[3] = (u8)v;
}

struct sk_buff *segment(const segspec &g)
{
	const unsigned int optlen = (g.ts ? 12 : 0) + (g.nsack ? 4 + 8 * (unsigned int)g.nsack : 0);
	struct sk_buff *skb = alloc_skb(MAX_TCP_HEADER + optlen + g.len + 64, GFP_KERNEL);
	if (!skb)
		return nullptr;
	skb_reserve(skb, MAX_TCP_HEADER);
	auto *th = (struct tcphdr *)skb_put(skb, sizeof(struct tcphdr) + optlen);
	memset(th, 0, sizeof(*th) + optlen);
	skb_reset_transport_header(skb);
	th->source = htons(24000);
	th->dest = htons(23000);
	th->seq = htonl(g.seq);
	th->ack_seq = htonl(g.ack);
	th->doff = (sizeof(struct tcphdr) + optlen) / 4;
	((u8 *)th)[13] = g.flags;
	if (g.reserved)
		((u8 *)th)[12] |= 0x01;
	th->window = htons(g.window);
	th->urg_ptr = htons(g.urg_ptr);
	u8 *o = (u8 *)(th + 1);
	if (g.ts == 1) {
		o[0] = 1, o[1] = 1, o[2] = 8, o[3] = 10;
		put32(o + 4, g.tsval);
		put32(o + 8, g.tsecr);
	} else if (g.ts == 2) {
		o[0] = 8, o[1] = 10;
		put32(o + 2, g.tsval);
		put32(o + 6, g.tsecr);
		o[10] = 1, o[11] = 1;
	}
	if (g.nsack) {
		u8 *q = o + (g.ts ? 12 : 0);
		q[0] = 1, q[1] = 1, q[2] = 5, q[3] = (u8)(2 + 8 * g.nsack);
		for (int i = 0; i < g.nsack; i++) {
			put32(q + 4 + 8 * i, g.sack[i][0]);
			put32(q + 8 + 8 * i, g.sack[i][1]);
		}
	}
	u8 *data = (u8 *)skb_put(skb, g.len);
	for (u32 i = 0; i < g.len; i++)
		data[i] = tcp_test_stream_byte(g.seq + i);
	struct tcp_skb_cb *cb = TCP_SKB_CB(skb);
	memset(cb, 0, sizeof(*cb));
	cb->seq = g.seq;
	cb->end_seq = g.seq + g.len + !!(g.flags & TCPHDR_SYN) + !!(g.flags & TCPHDR_FIN);
	cb->ack_seq = g.ack;
	cb->tcp_flags = g.flags;
	skb->ip_summed = CHECKSUM_UNNECESSARY;
	return skb;
}

// A synchronised connection 127.0.0.1:23000 <- 127.0.0.2:24000 in the
// given state, expecting IRS next, everything it sent acknowledged.
struct conn : tcp_owned::owned_sock {
	fixture f;
	struct socket *sock = nullptr;
	struct tcp_sock *tp = nullptr;
	bool ok = false;

	conn(struct ktest *t, int state = TCP_ESTABLISHED, bool ts = false, u16 port = 23000) : f(t)
	{
		memset(&cap, 0, sizeof(cap));
		if (!f.ok)
			return;
		// Closing connections leave nothing in the metrics cache, which
		// outlives the namespace until its dismantling work runs.
		f.net->ipv4.sysctl_tcp_nometrics_save = 1;
		sock = connected(t, f.net, port, 24000, state);
		if (!sock)
			return;
		sk = sock->sk;
		tp = tcp_sk(sk);
		struct inet_connection_sock *icsk = inet_csk(sk);
		icsk->icsk_af_ops = &capture_ops;
		tcp_init_congestion_control(sk);
		sk->sk_rcvbuf = 1 << 20;
		tp->rcv_nxt = tp->rcv_wup = tp->copied_seq = IRS;
		tp->rcv_wnd = tp->window_clamp = tp->rcv_ssthresh = WINDOW;
		tp->snd_una = tp->snd_nxt = tp->write_seq = tp->snd_up = ISS;
		tp->snd_wl1 = IRS;
		tp->snd_wnd = tp->max_window = WINDOW;
		tp->mss_cache = 1000;
		tp->advmss = 1460;
		icsk->icsk_ack.rcv_mss = 536;
		tp->rx_opt.sack_ok = 1;
		tp->rx_opt.tstamp_ok = ts;
		tp->tcp_header_len = ts ? sizeof(struct tcphdr) + TCPOLEN_TSTAMP_ALIGNED : sizeof(struct tcphdr);
		if (ts) {
			tp->rx_opt.ts_recent = 1000;
			tp->rx_opt.ts_recent_stamp = (int)ktime_get_seconds();
		}
		tcp_fast_path_check(sk);
		ok = true;
	}
	~conn()
	{
		if (held)
			release();
		if (sock)
			release_closed(sock);
	}

	// As the backlog runs it: the socket owned, soft interrupts off.
	int deliver(const segspec &g)
	{
		struct sk_buff *skb = segment(g);
		if (!skb)
			return -ENOMEM;
		int reason = 0;
		if (!held)
			lock_sock(sk);
		local_bh_disable();
		if (sk->sk_state == TCP_ESTABLISHED)
			tcp_rcv_established(sk, skb);
		else
			reason = tcp_rcv_state_process(sk, skb);
		if (reason)
			kfree_skb(skb);
		local_bh_enable();
		if (!held)
			release_sock(sk);
		return reason;
	}

	// Data in order; len bytes from rcv_nxt.
	void data(u32 len, u8 flags = TCPHDR_ACK | TCPHDR_PSH)
	{
		segspec g;
		g.seq = tp->rcv_nxt;
		g.len = len;
		g.flags = flags;
		deliver(g);
	}

	int read(u8 *buf, size_t len, int flags, int *msg_flags = nullptr)
	{
		struct msghdr msg = {};
		struct kvec kv = {buf, len};
		int addr_len = 0;
		iov_iter_kvec(&msg.msg_iter, ITER_DEST, &kv, 1, len);
		int r = tcp_recvmsg(sk, &msg, len, flags, &addr_len);
		if (msg_flags)
			*msg_flags = (int)msg.msg_flags;
		return r;
	}
};

bool stream_at(const u8 *buf, u32 seq, int n)
{
	for (int i = 0; i < n; i++)
		if (buf[i] != tcp_test_stream_byte(seq + (u32)i))
			return false;
	return true;
}

} // namespace

// The receive call on a queue of 300 bytes and a FIN.
KTEST(tcp_rcv, recvmsg_peek_trunc_and_end)
{
	const struct {
		const char *what;
		int flags;
		int peek_off; // -1: none
		size_t len;
		int ret;
		u32 from;     // offset of the first byte returned
		u32 consumed; // copied_seq advance
	} rows[] = {
		{"plain read", MSG_DONTWAIT, -1, 150, 150, 0, 150},
		{"peek", MSG_PEEK | MSG_DONTWAIT, -1, 150, 150, 0, 0},
		{"peek at offset 50", MSG_PEEK | MSG_DONTWAIT, 50, 100, 100, 50, 0},
		{"truncate", MSG_TRUNC | MSG_DONTWAIT, -1, 120, 120, 0, 120},
		{"more than queued: all of it and the FIN", MSG_DONTWAIT, -1, 1000, 300, 0, 301},
		{"wait-all without waiting", MSG_WAITALL | MSG_DONTWAIT, -1, 1000, 300, 0, 301},
	};
	for (const auto &r : rows) {
		pr_info("tcp_rcv row: %s\n", r.what);
		conn c(t);
		KTEST_ASSERT(t, c.ok);
		c.data(100, TCPHDR_ACK);
		c.data(200, TCPHDR_ACK | TCPHDR_PSH | TCPHDR_FIN);
		KTEST_EXPECT_EQ(t, c.tp->rcv_nxt, IRS + 301);
		KTEST_EXPECT_EQ(t, (int)c.sk->sk_state, (int)TCP_CLOSE_WAIT);
		if (r.peek_off >= 0)
			KTEST_EXPECT_EQ(t, sk_set_peek_off(c.sk, r.peek_off), 0);
		static u8 buf[1024];
		memset(buf, 0xee, sizeof(buf));
		int got = c.read(buf, r.len, r.flags);
		KTEST_EXPECT_EQ(t, got, r.ret);
		if (r.flags & MSG_TRUNC)
			KTEST_EXPECT_EQ(t, buf[0], 0xee);
		else
			KTEST_EXPECT(t, got > 0 && stream_at(buf, IRS + r.from, got));
		KTEST_EXPECT_EQ(t, c.tp->copied_seq - IRS, r.consumed);
		if (r.peek_off >= 0)
			KTEST_EXPECT_EQ(t, (u32)READ_ONCE(c.sk->sk_peek_off), (u32)(r.peek_off + got));
		if (r.flags & MSG_PEEK) {
			// The peeked bytes are still the reader's.
			got = c.read(buf, 10, MSG_DONTWAIT);
			KTEST_EXPECT(t, got == 10 && stream_at(buf, IRS, 10));
		}
		if (r.consumed == 301) {
			// After the FIN: end of file, again and again.
			KTEST_EXPECT_EQ(t, c.read(buf, 10, MSG_DONTWAIT), 0);
			KTEST_EXPECT_EQ(t, c.read(buf, 10, 0), 0);
			KTEST_EXPECT_EQ(t, c.sk->sk_receive_queue.qlen, 0u);
		}
	}
}

// Nothing to read: the errors by state.
KTEST(tcp_rcv, recvmsg_errors)
{
	static u8 buf[16];
	{
		conn c(t);
		KTEST_ASSERT(t, c.ok);
		KTEST_EXPECT_EQ(t, c.read(buf, 16, MSG_DONTWAIT), -EAGAIN);
		WRITE_ONCE(c.sk->sk_err, ECONNRESET);
		KTEST_EXPECT_EQ(t, c.read(buf, 16, MSG_DONTWAIT), -ECONNRESET);
		// The error is reported once.
		KTEST_EXPECT_EQ(t, c.read(buf, 16, MSG_DONTWAIT), -EAGAIN);
		c.data(5);
		WRITE_ONCE(c.sk->sk_err, ECONNRESET);
		// Data first; the error waits for the next call.
		KTEST_EXPECT_EQ(t, c.read(buf, 16, MSG_DONTWAIT), 5);
		KTEST_EXPECT_EQ(t, c.read(buf, 16, MSG_DONTWAIT), -ECONNRESET);
		// Receiving shut down: end of file.
		c.sk->sk_shutdown |= RCV_SHUTDOWN;
		KTEST_EXPECT_EQ(t, c.read(buf, 16, 0), 0);
	}
	{
		conn c(t, TCP_LISTEN);
		KTEST_ASSERT(t, c.ok);
		KTEST_EXPECT_EQ(t, c.read(buf, 16, MSG_DONTWAIT), -ENOTCONN);
	}
	{
		conn c(t, TCP_CLOSE);
		KTEST_ASSERT(t, c.ok);
		KTEST_EXPECT_EQ(t, c.read(buf, 16, MSG_DONTWAIT), -ENOTCONN);
	}
}

namespace {

// Delivers more bytes once the reader sleeps on the socket.
struct late_data {
	conn *c;
	u32 len;
	bool delivered;
};
int deliver_when_waiting(void *arg)
{
	auto *ld = (late_data *)arg;
	struct sock *sk = ld->c->sk;
	for (int i = 0; i < 20000 && !wq_has_sleeper(sk_sleep(sk)); i++)
		msleep(1);
	ld->c->data(ld->len);
	WRITE_ONCE(ld->delivered, true);
	while (!kthread_should_stop())
		msleep(1);
	return 0;
}

} // namespace

// A blocking read returns at the low-water mark or with all it asked
// for under wait-all, not with the first bytes; without either it takes
// what is there. The data that arrives meanwhile wakes it when the
// queue reaches the mark.
KTEST(tcp_rcv, recvmsg_waits_for_lowat_and_waitall)
{
	const struct {
		const char *what;
		int lowat;
		int flags;
		size_t len;
		u32 late; // bytes arriving while the reader waits
		int ret;
	} rows[] = {
		{"no mark: what is there", 1, 0, 1000, 0, 200},
		{"low-water mark 250", 250, 0, 1000, 300, 500},
		{"wait-all for 300", 1, MSG_WAITALL, 300, 100, 300},
		{"wait-all for 250 of 300 arriving", 1, MSG_WAITALL, 250, 300, 250},
		{"low-water mark above the length", 5000, 0, 150, 0, 150},
	};
	for (const auto &r : rows) {
		pr_info("tcp_rcv row: %s\n", r.what);
		conn c(t);
		KTEST_ASSERT(t, c.ok);
		c.data(200);
		WRITE_ONCE(c.sk->sk_rcvlowat, r.lowat);
		// A bound on a wait that would otherwise never end.
		constexpr long TIMEOUT = 30 * HZ;
		WRITE_ONCE(c.sk->sk_rcvtimeo, TIMEOUT);
		late_data ld = {&c, r.late, false};
		struct task_struct *k = nullptr;
		if (r.late) {
			k = kthread_run(deliver_when_waiting, &ld, "ktest-tcp-rcv");
			KTEST_ASSERT(t, !IS_ERR(k));
		}
		static u8 buf[1024];
		const unsigned long start = jiffies;
		int got = c.read(buf, r.len, r.flags);
		const unsigned long waited = jiffies - start;
		if (k)
			kthread_stop(k);
		KTEST_EXPECT_EQ(t, got, r.ret);
		KTEST_EXPECT(t, got > 0 && stream_at(buf, IRS, got));
		KTEST_EXPECT_EQ(t, READ_ONCE(ld.delivered), r.late != 0);
		// Woken by the data, not ended by the time-out.
		KTEST_EXPECT(t, waited < (unsigned long)TIMEOUT);
	}
}

// An urgent byte not read inline: ordinary reads stop at it and step
// over it, an out-of-band read returns it once.
KTEST(tcp_rcv, urgent_data)
{
	static u8 buf[256];
	int mflags = 0;
	{
		conn c(t);
		KTEST_ASSERT(t, c.ok);
		segspec g;
		g.len = 100;
		g.flags = TCPHDR_ACK | TCPHDR_PSH | TCPHDR_URG;
		g.urg_ptr = 41; // the urgent byte is the 41st: offset 40
		c.deliver(g);
		KTEST_EXPECT_EQ(t, c.tp->urg_data, (u16)(TCP_URG_VALID | tcp_test_stream_byte(IRS + 40)));
		KTEST_EXPECT_EQ(t, c.tp->urg_seq, IRS + 40);
		// The readable count stops at the mark.
		KTEST_EXPECT_EQ(t, tcp_peek_len(c.sock), 40);
		KTEST_EXPECT_EQ(t, c.read(buf, 256, MSG_DONTWAIT), 40);
		KTEST_EXPECT(t, stream_at(buf, IRS, 40));
		// Out of band: the one byte, flagged; peeking leaves it.
		KTEST_EXPECT_EQ(t, c.read(buf, 1, MSG_OOB | MSG_PEEK, &mflags), 1);
		KTEST_EXPECT(t, mflags & MSG_OOB);
		KTEST_EXPECT_EQ(t, c.read(buf, 0, MSG_OOB | MSG_PEEK, &mflags), 0);
		KTEST_EXPECT(t, mflags & MSG_TRUNC);
		KTEST_EXPECT_EQ(t, c.read(buf, 1, MSG_OOB, &mflags), 1);
		KTEST_EXPECT_EQ(t, buf[0], tcp_test_stream_byte(IRS + 40));
		KTEST_EXPECT_EQ(t, c.read(buf, 1, MSG_OOB), -EINVAL);
		// The ordinary read goes on after it.
		KTEST_EXPECT_EQ(t, c.read(buf, 256, MSG_DONTWAIT), 59);
		KTEST_EXPECT(t, stream_at(buf, IRS + 41, 59));
		KTEST_EXPECT_EQ(t, c.tp->urg_data, 0);
	}
	{
		conn c(t);
		KTEST_ASSERT(t, c.ok);
		sock_set_flag(c.sk, SOCK_URGINLINE);
		segspec g;
		g.len = 100;
		g.flags = TCPHDR_ACK | TCPHDR_URG;
		g.urg_ptr = 41;
		c.deliver(g);
		// Inline: no out-of-band read, and the byte stays in the stream.
		KTEST_EXPECT_EQ(t, c.read(buf, 1, MSG_OOB), -EINVAL);
		int got = c.read(buf, 256, MSG_DONTWAIT);
		got += c.read(buf + got, (size_t)(256 - got), MSG_DONTWAIT);
		KTEST_EXPECT_EQ(t, got, 100);
		KTEST_EXPECT(t, stream_at(buf, IRS, 100));
	}
	{
		conn c(t);
		KTEST_ASSERT(t, c.ok);
		// No urgent data at all.
		KTEST_EXPECT_EQ(t, c.read(buf, 1, MSG_OOB), -EINVAL);
	}
}

// Header prediction takes in-order segments of the expected shape and
// leaves the rest to the full path, which still accepts them.
KTEST(tcp_rcv, established_fast_path_and_fall_back)
{
	const struct {
		const char *what;
		bool ts_conn;
		segspec g;
		u32 seq_off;  // from rcv_nxt
		int hits;     // TCPHPHits added
		u32 advance;  // rcv_nxt moved by
		u32 ts_recent;
	} rows[] = {
		{"plain data", false, {.len = 100}, 0, 1, 100, 0},
		{"PSH does not matter", false, {.flags = TCPHDR_ACK | TCPHDR_PSH, .len = 100}, 0, 1, 100, 0},
		{"nor do the reserved bits", false, {.len = 100, .reserved = true}, 0, 1, 100, 0},
		{"ECE does", false, {.flags = TCPHDR_ACK | TCPHDR_ECE, .len = 100}, 0, 0, 100, 0},
		{"another window", false, {.len = 100, .window = 30000}, 0, 0, 100, 0},
		{"NOP NOP TS", true, {.len = 100, .ts = 1, .tsval = 2000}, 0, 1, 100, 2000},
		{"TS NOP NOP", true, {.len = 100, .ts = 2, .tsval = 2000}, 0, 0, 100, 2000},
		{"out of order", false, {.len = 100}, 100, 0, 0, 0},
	};
	for (const auto &r : rows) {
		pr_info("tcp_rcv row: %s\n", r.what);
		conn c(t, TCP_ESTABLISHED, r.ts_conn);
		KTEST_ASSERT(t, c.ok);
		KTEST_EXPECT(t, c.tp->pred_flags != 0);
		// A running connection has receive memory in hand; and a new
		// window is taken only from a newer segment.
		KTEST_EXPECT(t, __sk_mem_schedule(c.sk, 64 * 1024, SK_MEM_RECV));
		if (r.g.window != WINDOW)
			c.tp->snd_wl1 = IRS - 1;
		segspec g = r.g;
		g.seq = c.tp->rcv_nxt + r.seq_off;
		const unsigned long hits0 = net_mib(c.f.net, KORVU_MIB_TCPHPHITS);
		c.deliver(g);
		KTEST_EXPECT_EQ(t, net_mib(c.f.net, KORVU_MIB_TCPHPHITS) - hits0, (unsigned long)r.hits);
		KTEST_EXPECT_EQ(t, c.tp->rcv_nxt - IRS, r.advance);
		if (r.ts_conn)
			KTEST_EXPECT_EQ(t, c.tp->rx_opt.ts_recent, r.ts_recent);
		if (r.g.window != WINDOW)
			KTEST_EXPECT_EQ(t, c.tp->snd_wnd, (u32)r.g.window);
		if (r.seq_off)
			KTEST_EXPECT(t, !RB_EMPTY_ROOT(&c.tp->out_of_order_queue));
		else
			KTEST_EXPECT_EQ(t, c.sk->sk_receive_queue.qlen, 1u);
	}
}

// A time stamp older than the newest seen is a replay: dropped with a
// duplicate ACK, unless it is a reset or a harmless reordered ACK.
KTEST(tcp_rcv, paws_rejects_an_old_timestamp)
{
	const struct {
		const char *what;
		segspec g;
		bool rejected;
		int acks; // segments sent in reply
		bool reset;
	} rows[] = {
		{"old data", {.len = 100, .ts = 1, .tsval = 900}, true, 1, false},
		{"newer data", {.len = 100, .ts = 1, .tsval = 1001}, false, 0, false},
		{"one tick back", {.len = 100, .ts = 1, .tsval = 999}, false, 0, false},
		{"reordered pure ACK", {.ts = 1, .tsval = 990}, false, 0, false},
		{"old pure ACK closing the window", {.window = 0, .ts = 1, .tsval = 900}, true, 1, false},
		{"old pure ACK shrinking it: reordered", {.window = 1000, .ts = 1, .tsval = 990}, false, 0, false},
		{"reordered but older than the replay window", {.ts = 1, .tsval = (u32)-1000}, true, 1, false},
		{"old reset", {.flags = TCPHDR_RST | TCPHDR_ACK, .ts = 1, .tsval = 900}, false, 0, true},
	};
	for (const auto &r : rows) {
		pr_info("tcp_rcv row: %s\n", r.what);
		conn c(t, TCP_ESTABLISHED, true);
		KTEST_ASSERT(t, c.ok);
		const unsigned long paws0 = net_mib(c.f.net, KORVU_MIB_PAWSESTABREJECTED);
		c.deliver(r.g);
		KTEST_EXPECT_EQ(t, net_mib(c.f.net, KORVU_MIB_PAWSESTABREJECTED) - paws0, (unsigned long)r.rejected);
		// Duplicate ACKs: for rcv_nxt unmoved (taken data is
		// acknowledged as usual).
		int dups = 0;
		for (int i = 0; i < cap.n; i++)
			dups += cap.s[i].ack == IRS && cap.s[i].flags == TCPHDR_ACK;
		KTEST_EXPECT_EQ(t, dups, r.acks);
		if (r.rejected)
			KTEST_EXPECT_EQ(t, c.tp->rcv_nxt, IRS);
		KTEST_EXPECT_EQ(t, c.sk->sk_state == TCP_CLOSE, r.reset);
		if (r.reset)
			KTEST_EXPECT_EQ(t, c.sk->sk_err, ECONNRESET);
	}
}

// Resets and SYNs: only an exact reset ends the connection; others in
// the window and every SYN draw a challenge ACK.
KTEST(tcp_rcv, resets_and_syns_draw_challenge_acks)
{
	const struct {
		const char *what;
		int state;
		u8 flags;
		s32 seq_off;
		bool sack_block; // the socket advertises a block ending at rcv_nxt + 500
		bool reset;
		int err;
		int challenges;
		int syn_challenges;
	} rows[] = {
		{"reset at rcv_nxt", TCP_ESTABLISHED, TCPHDR_RST, 0, false, true, ECONNRESET, 0, 0},
		{"reset one past", TCP_ESTABLISHED, TCPHDR_RST, 1, false, false, 0, 1, 0},
		{"reset deep in the window", TCP_ESTABLISHED, TCPHDR_RST | TCPHDR_ACK, 30000, false, false, 0, 1, 0},
		{"reset one before", TCP_ESTABLISHED, TCPHDR_RST, -1, false, false, 0, 0, 0},
		{"reset beyond the window", TCP_ESTABLISHED, TCPHDR_RST, 70000, false, false, 0, 0, 0},
		{"reset one before in CLOSE_WAIT", TCP_CLOSE_WAIT, TCPHDR_RST, -1, false, true, EPIPE, 0, 0},
		{"reset one before in LAST_ACK", TCP_LAST_ACK, TCPHDR_RST | TCPHDR_ACK, -1, false, true, ECONNRESET, 0, 0},
		{"reset at the SACK edge", TCP_ESTABLISHED, TCPHDR_RST, 500, true, true, ECONNRESET, 0, 0},
		{"SYN in the window", TCP_ESTABLISHED, TCPHDR_SYN, 10, false, false, 0, 1, 1},
		{"SYN-ACK in the window", TCP_ESTABLISHED, TCPHDR_SYN | TCPHDR_ACK, 0, false, false, 0, 1, 1},
		{"SYN before the window", TCP_ESTABLISHED, TCPHDR_SYN, -5000, false, false, 0, 1, 1},
		{"SYN in FIN_WAIT2", TCP_FIN_WAIT2, TCPHDR_SYN | TCPHDR_ACK, 10, false, false, 0, 1, 1},
	};
	for (const auto &r : rows) {
		pr_info("tcp_rcv row: %s\n", r.what);
		conn c(t, r.state);
		KTEST_ASSERT(t, c.ok);
		if (r.sack_block) {
			c.tp->rx_opt.num_sacks = 1;
			c.tp->selective_acks[0].start_seq = IRS + 100;
			c.tp->selective_acks[0].end_seq = IRS + 500;
		}
		const unsigned long ch0 = net_mib(c.f.net, KORVU_MIB_TCPCHALLENGEACK);
		const unsigned long syn0 = net_mib(c.f.net, KORVU_MIB_TCPSYNCHALLENGE);
		segspec g;
		g.seq = IRS + (u32)r.seq_off;
		g.flags = r.flags;
		c.deliver(g);
		KTEST_EXPECT_EQ(t, c.sk->sk_state == TCP_CLOSE, r.reset);
		KTEST_EXPECT_EQ(t, c.sk->sk_err, r.err);
		KTEST_EXPECT_EQ(t, net_mib(c.f.net, KORVU_MIB_TCPCHALLENGEACK) - ch0, (unsigned long)r.challenges);
		KTEST_EXPECT_EQ(t, net_mib(c.f.net, KORVU_MIB_TCPSYNCHALLENGE) - syn0, (unsigned long)r.syn_challenges);
		KTEST_EXPECT_EQ(t, cap.n, r.challenges);
		if (r.challenges)
			KTEST_EXPECT(t, cap.s[0].ack == IRS && cap.s[0].seq == ISS && cap.s[0].flags == TCPHDR_ACK);
	}
	{
		// A second challenge within the limit's interval is held back
		// (a minute in this namespace, not half a second, so that no
		// stall of the host between the two ends it).
		conn c(t);
		KTEST_ASSERT(t, c.ok);
		c.f.net->ipv4.sysctl_tcp_invalid_ratelimit = 60 * HZ;
		segspec g;
		g.seq = IRS + 1;
		g.flags = TCPHDR_RST;
		c.deliver(g);
		const unsigned long skipped0 = net_mib(c.f.net, KORVU_MIB_TCPACKSKIPPEDCHALLENGE);
		c.deliver(g);
		KTEST_EXPECT_EQ(t, cap.n, 1);
		KTEST_EXPECT_EQ(t, net_mib(c.f.net, KORVU_MIB_TCPACKSKIPPEDCHALLENGE) - skipped0, 1ul);
	}
}

// Out-of-window segments: one duplicate ACK per interval for bare ones,
// every one for data. The interval is a minute in this namespace, so
// that no stall of the host between the two segments ends it.
KTEST(tcp_rcv, out_of_window_replies_are_limited)
{
	static const u32 lens[] = {0, 10};
	for (u32 len : lens) {
		conn c(t);
		KTEST_ASSERT(t, c.ok);
		c.f.net->ipv4.sysctl_tcp_invalid_ratelimit = 60 * HZ;
		const unsigned long skipped0 = net_mib(c.f.net, KORVU_MIB_TCPACKSKIPPEDSEQ);
		segspec g;
		g.seq = IRS + 100000;
		g.len = len;
		c.deliver(g);
		c.deliver(g);
		KTEST_EXPECT_EQ(t, cap.n, len ? 2 : 1);
		KTEST_EXPECT_EQ(t, net_mib(c.f.net, KORVU_MIB_TCPACKSKIPPEDSEQ) - skipped0, len ? 0ul : 1ul);
		KTEST_EXPECT_EQ(t, c.tp->rcv_nxt, IRS);
	}
}

// The closing states, a listener and an active open, segment by segment.
KTEST(tcp_rcv, state_machine_table)
{
	const struct {
		const char *what;
		int state;
		bool fin_sent;   // the socket's FIN is out: write_seq = snd_nxt = ISS + 1
		bool rcv_shut;   // receiving was shut down
		segspec g;
		int next;        // state afterwards
		bool refused;    // a reason for a reset came back
		u32 advance;     // rcv_nxt moved by
	} rows[] = {
		{"FIN_WAIT1: our FIN acknowledged", TCP_FIN_WAIT1, true, false, {.ack = ISS + 1}, TCP_FIN_WAIT2, false, 0},
		{"FIN_WAIT1: FIN not yet acknowledged", TCP_FIN_WAIT1, true, false, {.ack = ISS}, TCP_FIN_WAIT1, false, 0},
		{"FIN_WAIT1: crossed FINs", TCP_FIN_WAIT1, true, false, {.ack = ISS, .flags = TCPHDR_ACK | TCPHDR_FIN},
		 TCP_CLOSING, false, 1},
		{"FIN_WAIT2: data", TCP_FIN_WAIT2, true, false, {.ack = ISS + 1, .len = 50}, TCP_FIN_WAIT2, false, 50},
		{"FIN_WAIT2: data after receive shutdown", TCP_FIN_WAIT2, true, true, {.ack = ISS + 1, .len = 50}, TCP_CLOSE,
		 true, 0},
		{"FIN_WAIT2: the peer's FIN", TCP_FIN_WAIT2, true, false, {.ack = ISS + 1, .flags = TCPHDR_ACK | TCPHDR_FIN},
		 TCP_CLOSE, false, 1},
		{"CLOSING: our FIN acknowledged", TCP_CLOSING, true, false, {.ack = ISS + 1}, TCP_CLOSE, false, 0},
		{"CLOSING: not yet", TCP_CLOSING, true, false, {.ack = ISS}, TCP_CLOSING, false, 0},
		{"LAST_ACK: our FIN acknowledged", TCP_LAST_ACK, true, false, {.ack = ISS + 1}, TCP_CLOSE, false, 0},
		{"LAST_ACK: not yet", TCP_LAST_ACK, true, false, {.ack = ISS}, TCP_LAST_ACK, false, 0},
		{"CLOSE_WAIT: new data is not taken", TCP_CLOSE_WAIT, false, false, {.len = 50}, TCP_CLOSE_WAIT, false, 0},
		{"CLOSE_WAIT: an ACK", TCP_CLOSE_WAIT, false, false, {}, TCP_CLOSE_WAIT, false, 0},
		{"LISTEN: an ACK is reset", TCP_LISTEN, false, false, {}, TCP_LISTEN, true, 0},
		{"LISTEN: a reset is dropped", TCP_LISTEN, false, false, {.flags = TCPHDR_RST}, TCP_LISTEN, false, 0},
		{"LISTEN: no SYN", TCP_LISTEN, false, false, {.flags = TCPHDR_FIN}, TCP_LISTEN, false, 0},
		{"CLOSE: dropped", TCP_CLOSE, false, false, {}, TCP_CLOSE, false, 0},
	};
	for (const auto &r : rows) {
		pr_info("tcp_rcv row: %s\n", r.what);
		conn c(t, r.state);
		KTEST_ASSERT(t, c.ok);
		if (r.fin_sent)
			c.tp->snd_nxt = c.tp->write_seq = ISS + 1;
		if (r.rcv_shut)
			c.sk->sk_shutdown |= RCV_SHUTDOWN;
		int reason = c.deliver(r.g);
		KTEST_EXPECT_EQ(t, (int)c.sk->sk_state, r.next);
		KTEST_EXPECT_EQ(t, reason != 0, r.refused);
		KTEST_EXPECT_EQ(t, c.tp->rcv_nxt - IRS, r.advance);
		if (r.next == TCP_FIN_WAIT2 && r.state == TCP_FIN_WAIT1)
			KTEST_EXPECT(t, c.sk->sk_shutdown & SEND_SHUTDOWN);
		if (r.rcv_shut && r.refused)
			KTEST_EXPECT_EQ(t, c.sk->sk_err, ECONNRESET);
	}
}

// An active open: resets and ACKs of what was never sent.
KTEST(tcp_rcv, syn_sent_refusals)
{
	const struct {
		const char *what;
		segspec g;
		int next;
		bool refused;
		int err;
	} rows[] = {
		{"RST without ACK is ignored", {.ack = ISS, .flags = TCPHDR_RST}, TCP_SYN_SENT, false, 0},
		{"RST with our ACK refuses", {.ack = ISS + 1, .flags = TCPHDR_RST | TCPHDR_ACK}, TCP_CLOSE, false, ECONNREFUSED},
		{"ACK of the ISN itself", {.ack = ISS, .flags = TCPHDR_SYN | TCPHDR_ACK}, TCP_SYN_SENT, true, 0},
		{"ACK beyond the SYN", {.ack = ISS + 2, .flags = TCPHDR_SYN | TCPHDR_ACK}, TCP_SYN_SENT, true, 0},
		{"ACK without SYN", {.ack = ISS + 1}, TCP_SYN_SENT, false, 0},
	};
	for (const auto &r : rows) {
		pr_info("tcp_rcv row: %s\n", r.what);
		conn c(t, TCP_SYN_SENT);
		KTEST_ASSERT(t, c.ok);
		c.tp->snd_nxt = c.tp->write_seq = ISS + 1;
		// Judged before the release: the timer re-armed to fire at once
		// would otherwise run first whenever this thread waits a tick.
		c.hold();
		int reason = c.deliver(r.g);
		KTEST_EXPECT_EQ(t, (int)c.sk->sk_state, r.next);
		KTEST_EXPECT_EQ(t, reason != 0, r.refused);
		KTEST_EXPECT_EQ(t, c.sk->sk_err, r.err);
		if (r.refused) {
			// No SYN was retransmitted yet: the timer is re-armed to send
			// the SYN again at once.
			KTEST_EXPECT_EQ(t, reason, (int)SKB_DROP_REASON_TCP_INVALID_ACK_SEQUENCE);
			KTEST_EXPECT(t, inet_csk(c.sk)->icsk_pending == ICSK_TIME_RETRANS);
			KTEST_EXPECT(t, time_before_eq(inet_csk(c.sk)->icsk_timeout, jiffies + TCP_TIMEOUT_MIN));
		}
	}
}

} // namespace tcp_rcv_ktest

namespace tcp_rcv_ktest {

// Repair mode: data written into the receive queue, in page fragments
// past the first page, and read back only by peeking.
KTEST(tcp_rcv, repair_receive_queue)
{
	conn c(t);
	KTEST_ASSERT(t, c.ok);
	c.tp->repair = 1;
	c.tp->repair_queue = TCP_RECV_QUEUE;
	const struct {
		size_t size;
		unsigned int linear, paged;
	} rows[] = {
		{0, 0, 0},
		{1000, 1000, 0},
		{10000, 1808, 8192},
	};
	u8 *src = (u8 *)vmalloc(10000);
	KTEST_ASSERT(t, src);
	u32 at = IRS;
	for (const auto &r : rows) {
		for (size_t i = 0; i < r.size; i++)
			src[i] = tcp_test_stream_byte(at + (u32)i);
		struct msghdr msg = {};
		struct kvec kv = {src, r.size};
		iov_iter_kvec(&msg.msg_iter, ITER_SOURCE, &kv, 1, r.size);
		lock_sock(c.sk);
		int n = tcp_send_rcvq(c.sk, &msg, r.size);
		release_sock(c.sk);
		KTEST_EXPECT_EQ(t, n, (int)r.size);
		at += (u32)r.size;
		KTEST_EXPECT_EQ(t, c.tp->rcv_nxt, at);
		if (!r.size)
			continue;
		struct sk_buff *tail = skb_peek_tail(&c.sk->sk_receive_queue);
		KTEST_ASSERT(t, tail);
		KTEST_EXPECT_EQ(t, TCP_SKB_CB(tail)->end_seq, at);
		KTEST_EXPECT_EQ(t, TCP_SKB_CB(tail)->ack_seq, c.tp->snd_una - 1);
		if (r.paged) {
			// Not merged into the earlier buffer: its own shape.
			KTEST_EXPECT_EQ(t, skb_headlen(tail), r.linear);
			KTEST_EXPECT_EQ(t, tail->data_len, r.paged);
		}
	}
	vfree(src);
	static u8 buf[11000];
	KTEST_EXPECT_EQ(t, c.read(buf, sizeof(buf), MSG_DONTWAIT), -EPERM);
	KTEST_EXPECT_EQ(t, c.read(buf, sizeof(buf), MSG_DONTWAIT | MSG_PEEK), 11000);
	KTEST_EXPECT(t, stream_at(buf, IRS, 11000));
	c.tp->repair_queue = TCP_NO_QUEUE;
	KTEST_EXPECT_EQ(t, c.read(buf, 10, MSG_DONTWAIT | MSG_PEEK), -EINVAL);
	c.tp->repair = 0;
}

} // namespace tcp_rcv_ktest

namespace tcp_rcv_ktest {

namespace {

// Queues a sent buffer of segs segments of 1000 bytes at snd_nxt, its
// payload in one page fragment as the send path builds it.
struct sk_buff *sent_paged(conn &c, unsigned int segs)
{
	constexpr unsigned int SEG = 1000;
	struct sk_buff *skb = tcp_stream_alloc_skb(c.sk, 0, GFP_KERNEL, true);
	if (!skb)
		return nullptr;
	struct page *page = alloc_pages(GFP_KERNEL | __GFP_COMP, 2);
	if (!page) {
		kfree_skb(skb);
		return nullptr;
	}
	skb_fill_page_desc_noacc(skb, 0, page, 0, (int)(segs * SEG));
	skb->len += segs * SEG;
	skb->data_len += segs * SEG;
	skb->truesize += PAGE_SIZE << 2;
	struct tcp_skb_cb *cb = TCP_SKB_CB(skb);
	memset(cb, 0, sizeof(*cb));
	cb->seq = c.tp->snd_nxt;
	cb->end_seq = cb->seq + segs * SEG;
	cb->tcp_flags = TCPHDR_ACK;
	tcp_set_skb_tso_segs(skb, SEG);
	sk_wmem_queued_add(c.sk, (int)skb->truesize);
	sk_mem_charge(c.sk, (int)skb->truesize);
	tcp_rbtree_insert(&c.sk->tcp_rtx_queue, skb);
	list_add_tail(&skb->tcp_tsorted_anchor, &c.tp->tsorted_sent_queue);
	skb->skb_mstamp_ns = ktime_get_ns();
	c.tp->packets_out += segs;
	c.tp->snd_nxt = c.tp->write_seq = cb->end_seq;
	return skb;
}

unsigned int rtx_buffers(struct sock *sk)
{
	unsigned int n = 0;
	for (struct sk_buff *skb = skb_rb_first(&sk->tcp_rtx_queue); skb; skb = skb_rb_next(skb))
		n++;
	return n;
}

// The SACKed segments of the queue, by the marks.
u32 marked_sacked(struct sock *sk)
{
	u32 n = 0;
	for (struct sk_buff *skb = skb_rb_first(&sk->tcp_rtx_queue); skb; skb = skb_rb_next(skb))
		if (TCP_SKB_CB(skb)->sacked & TCPCB_SACKED_ACKED)
			n += (u32)tcp_skb_pcount(skb);
	return n;
}

} // namespace

// SACK blocks mark the queue: a block, a growing block shifted into its
// SACKed neighbour, blocks beyond what was sent, D-SACKs believed and
// not, a block cutting a multi-segment buffer, and four blocks at once.
KTEST(tcp_rcv, sack_scoreboard)
{
	constexpr int MAXACKS = 3;
	struct ackspec {
		u32 ack; // from ISS
		int nsack;
		u32 sack[4][2]; // from ISS
	};
	const struct {
		const char *what;
		unsigned int bufs, segs; // the queue: bufs buffers of segs segments
		u32 total_retrans;
		ackspec acks[MAXACKS];
		int nacks;
		u32 sacked_out;
		unsigned int buffers; // in the queue afterwards
		int discard, dsack, dsack_segs, dubious, shifted, merged;
		int reorder;
	} rows[] = {
		{"one block", 10, 1, 0, {{0, 1, {{2000, 3000}}}}, 1, 1, 10, 0, 0, 0, 0, 0, 0, 0},
		{"a growing block joins its neighbour", 10, 1, 0,
		 {{0, 1, {{2000, 3000}}}, {0, 1, {{2000, 4000}}}, {0, 1, {{2000, 5000}}}}, 3, 3, 8, 0, 0, 0, 0, 0, 2, 0},
		{"beyond snd_nxt", 10, 1, 0, {{0, 1, {{9000, 11000}}}}, 1, 0, 10, 1, 0, 0, 0, 0, 0, 0},
		{"D-SACK of a retransmission", 10, 1, 1, {{3000, 2, {{1000, 2000}, {5000, 6000}}}}, 1, 1, 7, 0, 1, 1, 0,
		 0, 0, 0},
		// Not believed, it is an ordinary block below snd_una.
		{"D-SACK of more than was resent", 10, 1, 0, {{3000, 2, {{1000, 2000}, {5000, 6000}}}}, 1, 1, 7, 1, 1, 0, 1,
		 0, 0, 0},
		{"D-SACK of three segments", 10, 1, 3, {{4000, 1, {{1000, 4000}}}}, 1, 0, 6, 0, 1, 3, 0, 0, 0, 0},
		{"a block inside a ten-segment buffer", 1, 10, 0, {{0, 1, {{2500, 10000}}}}, 1, 7, 2, 0, 0, 0, 0, 0, 0, 0},
		{"four blocks", 10, 1, 0, {{0, 4, {{1000, 2000}, {3000, 4000}, {5000, 6000}, {7000, 8000}}}}, 1, 4, 10, 0, 0,
		 0, 0, 0, 0, 0},
		{"an original SACKed below the highest: reordering", 10, 1, 0,
		 {{0, 1, {{5000, 6000}}}, {0, 2, {{3000, 4000}, {5000, 6000}}}}, 2, 2, 10, 0, 0, 0, 0, 0, 0, 1},
	};
	for (const auto &r : rows) {
		pr_info("tcp_rcv row: %s\n", r.what);
		conn c(t);
		KTEST_ASSERT(t, c.ok);
		// The marks alone: neither RACK nor the duplicate threshold
		// may start recovery and resend (this namespace only), nor may
		// the loss probe (a few milliseconds out) or the retransmission
		// timer that an ACK of new data arms: the row is judged before
		// the release.
		c.f.net->ipv4.sysctl_tcp_recovery = 0;
		c.hold();
		c.tp->reordering = 127;
		c.tp->mss_cache = 1000;
		c.tp->total_retrans = r.total_retrans;
		for (unsigned int i = 0; i < r.bufs; i++)
			KTEST_ASSERT(t, sent_paged(c, r.segs));
		struct net *net = c.f.net;
		const unsigned long discard0 = net_mib(net, KORVU_MIB_TCPSACKDISCARD);
		const unsigned long dsack0 = net_mib(net, KORVU_MIB_TCPDSACKRECV);
		const unsigned long segs0 = net_mib(net, KORVU_MIB_TCPDSACKRECVSEGS);
		const unsigned long dubious0 = net_mib(net, KORVU_MIB_TCPDSACKIGNOREDDUBIOUS);
		const unsigned long shifted0 = net_mib(net, KORVU_MIB_SACKSHIFTED);
		const unsigned long merged0 = net_mib(net, KORVU_MIB_SACKMERGED);
		const unsigned long reorder0 = net_mib(net, KORVU_MIB_TCPSACKREORDER);
		for (int a = 0; a < r.nacks; a++) {
			segspec g;
			g.ack = ISS + r.acks[a].ack;
			g.nsack = r.acks[a].nsack;
			for (int b = 0; b < g.nsack; b++) {
				g.sack[b][0] = ISS + r.acks[a].sack[b][0];
				g.sack[b][1] = ISS + r.acks[a].sack[b][1];
			}
			c.deliver(g);
		}
		KTEST_EXPECT_EQ(t, c.tp->sacked_out, r.sacked_out);
		KTEST_EXPECT_EQ(t, marked_sacked(c.sk), r.sacked_out);
		KTEST_EXPECT_EQ(t, rtx_buffers(c.sk), r.buffers);
		KTEST_EXPECT_EQ(t, net_mib(net, KORVU_MIB_TCPSACKDISCARD) - discard0, (unsigned long)r.discard);
		KTEST_EXPECT_EQ(t, net_mib(net, KORVU_MIB_TCPDSACKRECV) - dsack0, (unsigned long)r.dsack);
		KTEST_EXPECT_EQ(t, net_mib(net, KORVU_MIB_TCPDSACKRECVSEGS) - segs0, (unsigned long)r.dsack_segs);
		KTEST_EXPECT_EQ(t, net_mib(net, KORVU_MIB_TCPDSACKIGNOREDDUBIOUS) - dubious0, (unsigned long)r.dubious);
		KTEST_EXPECT_EQ(t, net_mib(net, KORVU_MIB_SACKSHIFTED) - shifted0, (unsigned long)r.shifted);
		KTEST_EXPECT_EQ(t, net_mib(net, KORVU_MIB_SACKMERGED) - merged0, (unsigned long)r.merged);
		KTEST_EXPECT_EQ(t, net_mib(net, KORVU_MIB_TCPSACKREORDER) - reorder0, (unsigned long)r.reorder);
		// Sequence space stays whole and ordered whatever was split or
		// merged.
		u32 at = c.tp->snd_una;
		for (struct sk_buff *skb = skb_rb_first(&c.sk->tcp_rtx_queue); skb; skb = skb_rb_next(skb)) {
			KTEST_EXPECT_EQ(t, TCP_SKB_CB(skb)->seq, at);
			KTEST_EXPECT_EQ(t, TCP_SKB_CB(skb)->end_seq - TCP_SKB_CB(skb)->seq, skb->len);
			at = TCP_SKB_CB(skb)->end_seq;
		}
		KTEST_EXPECT_EQ(t, at, c.tp->snd_nxt);
		if (r.segs == 10) {
			// Cut after three whole segments; the tail is SACKed.
			struct sk_buff *head = skb_rb_first(&c.sk->tcp_rtx_queue);
			KTEST_EXPECT_EQ(t, head->len, 3000u);
			KTEST_EXPECT(t, !(TCP_SKB_CB(head)->sacked & TCPCB_SACKED_ACKED));
		}
	}
}

} // namespace tcp_rcv_ktest

namespace tcp_rcv_ktest {

namespace {

// Sent buffers of one segment, the i-th sent ago_us[i] microseconds
// before the connection's clock.
void sent_at(conn &c, const u32 *ago_us, int n, u64 now_us)
{
	for (int i = 0; i < n; i++) {
		struct sk_buff *skb = sent_paged(c, 1);
		skb->skb_mstamp_ns = (now_us - ago_us[i]) * NSEC_PER_USEC;
	}
	c.tp->tcp_mstamp = now_us;
}

struct sk_buff *nth(struct sock *sk, int i)
{
	struct sk_buff *skb = skb_rb_first(&sk->tcp_rtx_queue);
	while (skb && i--)
		skb = skb_rb_next(skb);
	return skb;
}

} // namespace

// RACK: a buffer sent before one that was delivered is lost once the
// reordering window has passed; before that a timer is armed for the
// rest of it.
KTEST(tcp_rcv, rack_marks_lost_after_reordering)
{
	constexpr u64 NOW = 10000000; // µs
	{
		// No reordering seen, three SACKed: no window at all.
		conn c(t);
		KTEST_ASSERT(t, c.ok);
		static const u32 ago[] = {60000, 59000, 58000, 57000, 56000, 50000};
		sent_at(c, ago, 6, NOW);
		c.tp->reordering = 3;
		minmax_reset(&c.tp->rtt_min, (u32)jiffies, 40000);
		c.tp->srtt_us = 50000 << 3;
		struct tcp_sacktag_state st = {};
		st.reord = c.tp->snd_nxt;
		for (int i = 3; i < 6; i++) {
			struct sk_buff *skb = nth(c.sk, i);
			TCP_SKB_CB(skb)->sacked = tcp_sacktag_one(c.sk, &st, TCP_SKB_CB(skb)->sacked, TCP_SKB_CB(skb)->seq,
								  TCP_SKB_CB(skb)->end_seq, 0, 1,
								  tcp_skb_timestamp_us(skb));
			list_del_init(&skb->tcp_tsorted_anchor);
		}
		KTEST_EXPECT_EQ(t, c.tp->sacked_out, 3u);
		KTEST_EXPECT(t, c.tp->rack.advanced);
		KTEST_EXPECT_EQ(t, c.tp->rack.rtt_us, 50000u);
		KTEST_EXPECT(t, !tcp_rack_mark_lost(c.sk));
		KTEST_EXPECT_EQ(t, c.tp->lost_out, 3u);
		for (int i = 0; i < 3; i++)
			KTEST_EXPECT(t, TCP_SKB_CB(nth(c.sk, i))->sacked & TCPCB_LOST);
		// A second scan without news does nothing.
		KTEST_EXPECT(t, !tcp_rack_mark_lost(c.sk));
	}
	{
		// Reordering seen: a 10 ms window (min RTT 40 ms / 4); the
		// reference was sent 50 ms ago and took 50 ms.
		const struct {
			u32 ago; // the unSACKed buffer's
			bool lost;
			u32 left_us;
		} rows[] = {
			{55000, false, 5000},
			{59999, false, 1},
			{60000, true, 0},
			{70000, true, 0},
		};
		for (const auto &r : rows) {
			conn c(t);
			KTEST_ASSERT(t, c.ok);
			// The reordering timer is due in a few milliseconds: judged
			// before the release.
			c.hold();
			const u32 ago[] = {r.ago, 50000};
			sent_at(c, ago, 2, NOW);
			c.tp->reord_seen = 1;
			c.tp->rack.reo_wnd_steps = 1;
			minmax_reset(&c.tp->rtt_min, (u32)jiffies, 40000);
			c.tp->srtt_us = 50000 << 3;
			struct sk_buff *b0 = nth(c.sk, 0);
			tcp_rack_advance(c.tp, 0, TCP_SKB_CB(nth(c.sk, 1))->end_seq, NOW - 50000);
			KTEST_EXPECT_EQ(t, c.tp->rack.rtt_us, 50000u);
			KTEST_EXPECT_EQ(t, tcp_rack_skb_timeout(c.tp, b0, 10000), (s32)(60000 - r.ago));
			u32 timeout = 1;
			tcp_rack_detect_loss(c.sk, &timeout);
			KTEST_EXPECT_EQ(t, !!(TCP_SKB_CB(b0)->sacked & TCPCB_LOST), r.lost);
			KTEST_EXPECT_EQ(t, timeout, r.left_us);
			if (r.left_us) {
				// The reordering timer: the rest plus 2 ms.
				c.tp->rack.advanced = 1;
				const unsigned long before_j = jiffies;
				KTEST_EXPECT(t, tcp_rack_mark_lost(c.sk));
				KTEST_EXPECT_EQ(t, inet_csk(c.sk)->icsk_pending, (u8)ICSK_TIME_REO_TIMEOUT);
				const unsigned long due = inet_csk(c.sk)->icsk_timeout;
				const unsigned long wait = usecs_to_jiffies(r.left_us + 2000);
				KTEST_EXPECT(t, time_after_eq(due, before_j + wait) && time_before_eq(due, jiffies + wait));
				inet_csk_clear_xmit_timer(c.sk, ICSK_TIME_REO_TIMEOUT);
			}
		}
	}
	{
		// A resent buffer SACKed sooner than any round trip: the
		// original arrived; the reference stays.
		conn c(t);
		KTEST_ASSERT(t, c.ok);
		c.tp->tcp_mstamp = NOW;
		minmax_reset(&c.tp->rtt_min, (u32)jiffies, 40000);
		c.tp->rack.mstamp = NOW - 100000;
		c.tp->rack.end_seq = ISS;
		tcp_rack_advance(c.tp, TCPCB_SACKED_RETRANS | TCPCB_EVER_RETRANS, ISS + 1000, NOW - 1000);
		KTEST_EXPECT(t, !c.tp->rack.advanced);
		KTEST_EXPECT_EQ(t, c.tp->rack.mstamp, NOW - 100000);
		// Not resent: it moves.
		tcp_rack_advance(c.tp, 0, ISS + 1000, NOW - 1000);
		KTEST_EXPECT(t, c.tp->rack.advanced);
		KTEST_EXPECT_EQ(t, c.tp->rack.mstamp, NOW - 1000);
		KTEST_EXPECT_EQ(t, c.tp->rack.end_seq, ISS + 1000);
	}
}

// The reordering window grows a step per D-SACK round and is kept for
// sixteen recoveries, then falls back to one step.
KTEST(tcp_rcv, rack_window_follows_dsacks)
{
	conn c(t);
	KTEST_ASSERT(t, c.ok);
	struct tcp_sock *tp = c.tp;
	struct rate_sample rs = {};
	tp->rack.reo_wnd_steps = 1;
	tp->delivered = 100;
	rs.prior_delivered = 100;
	for (int i = 0; i < 3; i++) {
		tp->rack.dsack_seen = 1;
		tp->delivered += 10;
		rs.prior_delivered = tp->delivered;
		tcp_rack_update_reo_wnd(c.sk, &rs);
	}
	KTEST_EXPECT_EQ(t, (int)tp->rack.reo_wnd_steps, 4);
	KTEST_EXPECT_EQ(t, (int)tp->rack.reo_wnd_persist, 16);
	// A D-SACK older than the last widening is already answered.
	tp->rack.dsack_seen = 1;
	rs.prior_delivered = tp->rack.last_delivered - 1;
	tcp_rack_update_reo_wnd(c.sk, &rs);
	KTEST_EXPECT_EQ(t, (int)tp->rack.reo_wnd_steps, 4);
	// Sixteen recoveries that cannot undo use the persistence up.
	tp->undo_marker = 0;
	tp->rx_opt.sack_ok = 1;
	for (int i = 0; i < 16; i++) {
		tcp_set_ca_state(c.sk, TCP_CA_Recovery);
		tcp_try_undo_recovery(c.sk);
	}
	KTEST_EXPECT_EQ(t, (int)tp->rack.reo_wnd_persist, 0);
	rs.prior_delivered = tp->delivered;
	tcp_rack_update_reo_wnd(c.sk, &rs);
	KTEST_EXPECT_EQ(t, (int)tp->rack.reo_wnd_steps, 1);
	// Capped at 255 steps.
	tp->rack.reo_wnd_steps = 255;
	tp->rack.dsack_seen = 1;
	tcp_rack_update_reo_wnd(c.sk, &rs);
	KTEST_EXPECT_EQ(t, (int)tp->rack.reo_wnd_steps, 255);
}

// Undoing a time-out: the echo predates the first retransmission.
KTEST(tcp_rcv, undo_after_a_spurious_timeout)
{
	const struct {
		const char *what;
		u32 tsecr; // the echo, against a first retransmission at 5000
		bool undone;
	} rows[] = {
		{"echo of the original", 4000, true},
		{"echo of the retransmission", 5000, false},
		{"no echo", 0, false},
	};
	for (const auto &r : rows) {
		pr_info("tcp_rcv row: %s\n", r.what);
		conn c(t);
		KTEST_ASSERT(t, c.ok);
		struct tcp_sock *tp = c.tp;
		KTEST_ASSERT(t, sent_paged(c, 1));
		tcp_snd_cwnd_set(tp, 1);
		tp->snd_ssthresh = 5;
		tp->prior_ssthresh = 20;
		tp->prior_cwnd = 10;
		tp->undo_marker = tp->snd_una;
		tp->undo_retrans = 1;
		tp->retrans_stamp = 5000;
		tp->high_seq = tp->snd_nxt;
		tp->rx_opt.saw_tstamp = 1;
		tp->rx_opt.rcv_tsecr = r.tsecr;
		tcp_mark_skb_lost(c.sk, nth(c.sk, 0));
		KTEST_EXPECT_EQ(t, tp->lost_out, 1u);
		tcp_set_ca_state(c.sk, TCP_CA_Loss);
		const unsigned long undo0 = net_mib(c.f.net, KORVU_MIB_TCPLOSSUNDO);
		KTEST_EXPECT_EQ(t, tcp_try_undo_loss(c.sk, false), r.undone);
		KTEST_EXPECT_EQ(t, net_mib(c.f.net, KORVU_MIB_TCPLOSSUNDO) - undo0, (unsigned long)r.undone);
		if (r.undone) {
			KTEST_EXPECT_EQ(t, tp->lost_out, 0u);
			KTEST_EXPECT(t, !(TCP_SKB_CB(nth(c.sk, 0))->sacked & TCPCB_LOST));
			KTEST_EXPECT_EQ(t, tp->snd_ssthresh, 20u);
			KTEST_EXPECT(t, tcp_snd_cwnd(tp) > 1);
			KTEST_EXPECT_EQ(t, tp->undo_marker, 0u);
			KTEST_EXPECT_EQ(t, (int)inet_csk(c.sk)->icsk_ca_state, (int)TCP_CA_Open);
		} else {
			KTEST_EXPECT_EQ(t, tp->lost_out, 1u);
			KTEST_EXPECT_EQ(t, tcp_snd_cwnd(tp), 1u);
		}
	}
}

} // namespace tcp_rcv_ktest

namespace tcp_rcv_ktest {

namespace {

// Runs a timer callback as the wheel would, with the reference the
// armed timer held.
void fire_keepalive(struct sock *sk)
{
	sock_hold(sk);
	local_bh_disable();
	tcp_keepalive_timer(&sk->sk_timer);
	local_bh_enable();
}

} // namespace

// Keepalive under a user time-out: it gives up once the time-out passed
// with a probe unanswered, well before the probe count.
KTEST(tcp_rcv, keepalive_with_a_user_timeout)
{
	const struct {
		const char *what;
		u32 idle;     // jiffies since the last segment
		u8 probes_out;
		bool gives_up;
	} rows[] = {
		{"idle past the time-out, no probe yet: probe", 200 * HZ, 0, false},
		{"idle past the time-out, a probe unanswered: give up", 200 * HZ, 1, true},
		{"idle within the time-out, a probe unanswered: probe", 40 * HZ, 1, false},
	};
	for (const auto &r : rows) {
		pr_info("tcp_rcv row: %s\n", r.what);
		conn c(t);
		KTEST_ASSERT(t, c.ok);
		struct inet_connection_sock *icsk = inet_csk(c.sk);
		sock_set_flag(c.sk, SOCK_KEEPOPEN);
		// The handler is called directly, and on a socket this thread
		// owned it would only re-arm itself: so instead of holding the
		// socket, every time here is far longer than a host holds this
		// processor back, and the next probe is due later still.
		c.tp->keepalive_time = 20 * HZ;
		c.tp->keepalive_intvl = 600 * HZ;
		c.tp->keepalive_probes = 9;
		WRITE_ONCE(icsk->icsk_user_timeout, jiffies_to_msecs(60 * HZ));
		icsk->icsk_probes_out = r.probes_out;
		c.tp->rcv_tstamp = icsk->icsk_ack.lrcvtime = (u32)jiffies - r.idle;
		fire_keepalive(c.sk);
		KTEST_EXPECT_EQ(t, (int)c.sk->sk_state, r.gives_up ? TCP_CLOSE : TCP_ESTABLISHED);
		KTEST_EXPECT_EQ(t, c.sk->sk_err, r.gives_up ? ETIMEDOUT : 0);
		KTEST_EXPECT_EQ(t, cap.n, 1);
		if (r.gives_up) {
			KTEST_EXPECT_EQ(t, cap.s[0].flags & (TCPHDR_RST | TCPHDR_ACK), TCPHDR_RST | TCPHDR_ACK);
			KTEST_EXPECT(t, !timer_pending(&c.sk->sk_timer));
		} else {
			// The probe: an old sequence number the peer must answer.
			KTEST_EXPECT_EQ(t, cap.s[0].seq, ISS - 1);
			KTEST_EXPECT_EQ(t, (int)icsk->icsk_probes_out, r.probes_out + 1);
			KTEST_EXPECT(t, timer_pending(&c.sk->sk_timer));
			inet_csk_delete_keepalive_timer(c.sk);
		}
	}
}

// The keepalive option arms the timer for the idle time and stops it;
// listeners and closed sockets keep no timer.
KTEST(tcp_rcv, set_keepalive)
{
	{
		conn c(t);
		KTEST_ASSERT(t, c.ok);
		// Due long after any stall of the host.
		constexpr u32 IDLE = 60 * HZ;
		c.tp->keepalive_time = IDLE;
		const unsigned long before_j = jiffies;
		tcp_set_keepalive(c.sk, 1);
		KTEST_EXPECT(t, timer_pending(&c.sk->sk_timer));
		KTEST_EXPECT(t, time_after_eq(c.sk->sk_timer.expires, before_j + IDLE) &&
					time_before_eq(c.sk->sk_timer.expires, jiffies + IDLE));
		tcp_set_keepalive(c.sk, 0);
		KTEST_EXPECT(t, !timer_pending(&c.sk->sk_timer));
	}
	const int states[] = {TCP_LISTEN, TCP_CLOSE};
	for (int state : states) {
		conn c(t, state);
		KTEST_ASSERT(t, c.ok);
		tcp_set_keepalive(c.sk, 1);
		KTEST_EXPECT(t, !timer_pending(&c.sk->sk_timer));
	}
}

// Killing a connection that holds too much: with the protocol over its
// hard limit and more than a minimum send buffer queued.
KTEST(tcp_rcv, out_of_resources)
{
	const struct {
		const char *what;
		int queued;
		bool over_limit;
		u32 last_send_ago;
		bool do_reset;
		int killed;
		bool reset_sent;
	} rows[] = {
		{"within the limit", 5000, false, 0, true, 0, false},
		{"little queued", 4000, true, 0, true, 0, false},
		{"over, a recent sender: reset", 5000, true, 0, true, 1, true},
		{"over, no reset asked but a recent send", 5000, true, 0, false, 1, true},
		{"over, quiet for long, no reset asked", 5000, true, 300 * HZ, false, 1, false},
	};
	for (const auto &r : rows) {
		pr_info("tcp_rcv row: %s\n", r.what);
		conn c(t);
		KTEST_ASSERT(t, c.ok);
		c.tp->packets_out = 1; // something in flight: the window rule does not apply
		c.tp->lsndtime = (u32)jiffies - r.last_send_ago;
		const int queued0 = c.sk->sk_wmem_queued;
		c.sk->sk_wmem_queued = r.queued;
		const long limit0 = sysctl_mem[2];
		if (r.over_limit)
			sysctl_mem[2] = -1;
		const unsigned long abort0 = net_mib(c.f.net, KORVU_MIB_TCPABORTONMEMORY);
		local_bh_disable();
		const int killed = tcp_out_of_resources(c.sk, r.do_reset);
		local_bh_enable();
		sysctl_mem[2] = limit0;
		c.sk->sk_wmem_queued = queued0;
		c.tp->packets_out = 0;
		KTEST_EXPECT_EQ(t, killed, r.killed);
		KTEST_EXPECT_EQ(t, net_mib(c.f.net, KORVU_MIB_TCPABORTONMEMORY) - abort0, (unsigned long)r.killed);
		KTEST_EXPECT_EQ(t, (int)c.sk->sk_state, r.killed ? TCP_CLOSE : TCP_ESTABLISHED);
		KTEST_EXPECT_EQ(t, cap.n, r.reset_sent ? 1 : 0);
		if (r.reset_sent)
			KTEST_EXPECT(t, cap.s[0].flags & TCPHDR_RST);
	}
}

// The write timer: each kind goes to its handler; an early expiry waits;
// an owned socket gets the work on release.
KTEST(tcp_rcv, write_timer_dispatch)
{
	{
		// A reordering time-out: RACK's scan marks the overdue buffer
		// lost, recovery starts, it is resent.
		conn c(t);
		KTEST_ASSERT(t, c.ok);
		const u64 now = ktime_get_ns() / NSEC_PER_USEC;
		static const u32 ago[] = {100000, 50000};
		sent_at(c, ago, 2, now);
		c.tp->reord_seen = 1;
		minmax_reset(&c.tp->rtt_min, (u32)jiffies, 40000);
		c.tp->srtt_us = 50000 << 3;
		c.tp->rx_opt.mss_clamp = 1000;
		tcp_rack_advance(c.tp, 0, TCP_SKB_CB(nth(c.sk, 1))->end_seq, now - 50000);
		struct inet_connection_sock *icsk = inet_csk(c.sk);
		icsk->icsk_pending = ICSK_TIME_REO_TIMEOUT;
		icsk->icsk_timeout = jiffies;
		// Judged before the retransmission timer it arms can fire.
		c.hold();
		local_bh_disable();
		bh_lock_sock(c.sk);
		tcp_write_timer_handler(c.sk);
		bh_unlock_sock(c.sk);
		local_bh_enable();
		KTEST_EXPECT(t, TCP_SKB_CB(nth(c.sk, 0))->sacked & TCPCB_LOST);
		KTEST_EXPECT_EQ(t, (int)icsk->icsk_ca_state, (int)TCP_CA_Recovery);
		KTEST_EXPECT_EQ(t, cap.n, 1);
		KTEST_EXPECT_EQ(t, cap.s[0].seq, ISS);
		// The retransmission timer takes over.
		KTEST_EXPECT_EQ(t, icsk->icsk_pending, (u8)ICSK_TIME_RETRANS);
		inet_csk_clear_xmit_timers_sync(c.sk);
	}
	{
		// Early: re-armed for the event, nothing run.
		conn c(t);
		KTEST_ASSERT(t, c.ok);
		KTEST_ASSERT(t, sent_paged(c, 1));
		struct inet_connection_sock *icsk = inet_csk(c.sk);
		icsk->icsk_pending = ICSK_TIME_RETRANS;
		icsk->icsk_timeout = jiffies + 10 * HZ;
		const unsigned long timeouts0 = net_mib(c.f.net, KORVU_MIB_TCPTIMEOUTS);
		local_bh_disable();
		bh_lock_sock(c.sk);
		tcp_write_timer_handler(c.sk);
		bh_unlock_sock(c.sk);
		local_bh_enable();
		KTEST_EXPECT_EQ(t, net_mib(c.f.net, KORVU_MIB_TCPTIMEOUTS), timeouts0);
		KTEST_EXPECT(t, timer_pending(&icsk->icsk_retransmit_timer));
		KTEST_EXPECT_EQ(t, icsk->icsk_pending, (u8)ICSK_TIME_RETRANS);
		inet_csk_clear_xmit_timers_sync(c.sk);
	}
	{
		// Owned: deferred with one reference, run by the release.
		conn c(t);
		KTEST_ASSERT(t, c.ok);
		KTEST_ASSERT(t, sent_paged(c, 1));
		struct inet_connection_sock *icsk = inet_csk(c.sk);
		icsk->icsk_pending = ICSK_TIME_RETRANS;
		icsk->icsk_timeout = jiffies;
		const unsigned long timeouts0 = net_mib(c.f.net, KORVU_MIB_TCPTIMEOUTS);
		lock_sock(c.sk);
		const unsigned int refs = refcount_read(&c.sk->sk_refcnt);
		sock_hold(c.sk); // the armed timer's
		local_bh_disable();
		tcp_write_timer(&icsk->icsk_retransmit_timer);
		local_bh_enable();
		KTEST_EXPECT(t, test_bit(TCP_WRITE_TIMER_DEFERRED, &c.sk->sk_tsq_flags));
		KTEST_EXPECT_EQ(t, refcount_read(&c.sk->sk_refcnt), refs + 1);
		KTEST_EXPECT_EQ(t, net_mib(c.f.net, KORVU_MIB_TCPTIMEOUTS), timeouts0);
		release_sock(c.sk);
		KTEST_EXPECT(t, !test_bit(TCP_WRITE_TIMER_DEFERRED, &c.sk->sk_tsq_flags));
		KTEST_EXPECT_EQ(t, net_mib(c.f.net, KORVU_MIB_TCPTIMEOUTS) - timeouts0, 1ul);
		KTEST_EXPECT_EQ(t, cap.n, 1);
		inet_csk_clear_xmit_timers_sync(c.sk);
		KTEST_EXPECT_EQ(t, refcount_read(&c.sk->sk_refcnt), refs);
	}
}

} // namespace tcp_rcv_ktest

namespace tcp_rcv_ktest {

// A retransmission time-out backs off by doubling, except for a thin
// stream asking for linear time-outs, which keeps the measured RTO for
// its first six.
KTEST(tcp_rcv, thin_streams_back_off_linearly)
{
	const struct {
		const char *what;
		bool thin_lto;
		unsigned int bufs;
		u8 retransmits;
		bool linear;
	} rows[] = {
		{"thin, asked", true, 2, 0, true},
		{"thin, asked, sixth time-out", true, 2, 5, true},
		{"thin, asked, seventh", true, 2, 6, false},
		{"not asked", false, 2, 0, false},
		{"four in flight: not thin", true, 4, 0, false},
	};
	for (const auto &r : rows) {
		pr_info("tcp_rcv row: %s\n", r.what);
		conn c(t);
		KTEST_ASSERT(t, c.ok);
		for (unsigned int i = 0; i < r.bufs; i++)
			KTEST_ASSERT(t, sent_paged(c, 1));
		struct inet_connection_sock *icsk = inet_csk(c.sk);
		c.tp->thin_lto = r.thin_lto;
		c.tp->snd_ssthresh = 10; // past slow start
		c.tp->srtt_us = 100000 << 3;
		c.tp->rttvar_us = 200000;
		c.tp->rx_opt.mss_clamp = 1000;
		c.tp->rcv_tstamp = (u32)jiffies;
		icsk->icsk_rto = HZ;
		icsk->icsk_retransmits = r.retransmits;
		const u32 rto0 = icsk->icsk_rto;
		// Judged before the next time-out, 300 ms on, can fire.
		c.hold();
		local_bh_disable();
		bh_lock_sock(c.sk);
		tcp_retransmit_timer(c.sk);
		bh_unlock_sock(c.sk);
		local_bh_enable();
		if (r.linear) {
			KTEST_EXPECT_EQ(t, (int)icsk->icsk_backoff, 0);
			KTEST_EXPECT_EQ(t, icsk->icsk_rto, (u32)usecs_to_jiffies(300000));
		} else {
			KTEST_EXPECT_EQ(t, (int)icsk->icsk_backoff, 1);
			KTEST_EXPECT_EQ(t, icsk->icsk_rto, 2 * rto0);
		}
		// The head went again either way.
		KTEST_EXPECT(t, cap.n >= 1 && cap.s[0].seq == ISS);
		inet_csk_clear_xmit_timers_sync(c.sk);
	}
}

} // namespace tcp_rcv_ktest

namespace tcp_rcv_ktest {

namespace {

int skbs_taken;
unsigned int bytes_taken;
int take_skb(struct sock *sk, struct sk_buff *skb)
{
	(void)sk;
	skbs_taken++;
	bytes_taken += skb->len;
	const int len = (int)skb->len;
	kfree_skb(skb);
	return len;
}
int refuse_skb(struct sock *, struct sk_buff *skb)
{
	kfree_skb(skb);
	return -ENOBUFS;
}

} // namespace

// In-kernel readers: whole buffers handed to an actor up to the FIN, and
// bytes consumed elsewhere given back to the queue by count.
KTEST(tcp_rcv, read_skb_and_read_done)
{
	{
		conn c(t);
		KTEST_ASSERT(t, c.ok);
		c.data(100, TCPHDR_ACK);
		// Not coalesced: a FIN buffer of its own after it.
		segspec g;
		g.seq = c.tp->rcv_nxt;
		g.flags = TCPHDR_ACK | TCPHDR_FIN;
		c.deliver(g);
		skbs_taken = 0;
		bytes_taken = 0;
		lock_sock(c.sk);
		const int n = tcp_read_skb(c.sk, take_skb);
		release_sock(c.sk);
		KTEST_EXPECT_EQ(t, n, 100);
		KTEST_EXPECT_EQ(t, bytes_taken, 100u);
		KTEST_EXPECT_EQ(t, c.sk->sk_receive_queue.qlen, 0u);
	}
	{
		// The actor's refusal with nothing taken is the answer.
		conn c(t);
		KTEST_ASSERT(t, c.ok);
		c.data(10);
		lock_sock(c.sk);
		KTEST_EXPECT_EQ(t, tcp_read_skb(c.sk, refuse_skb), -ENOBUFS);
		release_sock(c.sk);
	}
	{
		conn c(t, TCP_LISTEN);
		KTEST_ASSERT(t, c.ok);
		KTEST_EXPECT_EQ(t, tcp_read_skb(c.sk, take_skb), -ENOTCONN);
	}
	{
		// Consumed in pieces: a buffer goes once all of it is used; the
		// FIN counts one sequence number.
		conn c(t);
		KTEST_ASSERT(t, c.ok);
		c.data(100, TCPHDR_ACK);
		c.data(50, TCPHDR_ACK | TCPHDR_FIN);
		lock_sock(c.sk);
		tcp_read_done(c.sk, 60);
		KTEST_EXPECT_EQ(t, c.tp->copied_seq, IRS + 60);
		KTEST_EXPECT_EQ(t, tcp_inq(c.sk), 90);
		tcp_read_done(c.sk, 90);
		KTEST_EXPECT_EQ(t, c.tp->copied_seq, IRS + 151);
		KTEST_EXPECT_EQ(t, c.sk->sk_receive_queue.qlen, 0u);
		release_sock(c.sk);
	}
}

} // namespace tcp_rcv_ktest
