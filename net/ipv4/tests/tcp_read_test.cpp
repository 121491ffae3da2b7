// Reading the receive queue with an actor: consuming every byte of the
// stream, stopping at the urgent mark and at a zero count, the FIN's
// sequence number, actors that refuse or over-report; the window-update
// ACK after reading; the queue-size ioctls and the readable-bytes hint;
// the zero-copy checks.
#include <gtest/gtest.h>

#include <vector>

#include <korvu/mm_types.h>
#include <korvu/tcp.h>
#include <uapi/korvu/socket.h>

#include "tcp_host_env.h"

namespace tcp_read_test {

namespace {

using tcp_host::Conn;
using tcp_host::ISN;
using tcp_host::stream_byte;

/* An actor that takes at most `take` bytes per call (all when 0), checks
 * them against the stream, and can answer with a fixed result instead. */
struct Reader {
	u32 take = 0;
	bool refuse = false;   // returns `fixed` without reading
	int fixed = 0;
	int extra = 0;         // added to what it reports
	size_t stop_after = 0; // sets count to 0 once this much was read
	int calls_before_failing = -1;
	std::vector<u8> got;
	std::vector<size_t> offered;
};

int actor(read_descriptor_t *desc, struct sk_buff *skb, unsigned int offset, size_t len)
{
	auto *r = (Reader *)desc->arg.data;
	r->offered.push_back(len);
	if (r->refuse || r->calls_before_failing-- == 0)
		return r->fixed;
	size_t n = r->take && r->take < len ? r->take : len;
	for (size_t i = 0; i < n; i++) {
		u8 b;
		EXPECT_EQ(skb_copy_bits(skb, (int)(offset + i), &b, 1), 0);
		r->got.push_back(b);
	}
	desc->written += n;
	if (r->stop_after && desc->written >= r->stop_after)
		desc->count = 0;
	return (int)n + r->extra;
}

int read_with(Conn &c, Reader &r, bool noack = false)
{
	read_descriptor_t desc = {};
	desc.count = 1 << 30;
	desc.arg.data = &r;
	return tcp_read_sock_noack(c.sk, &desc, actor, noack, &c.tp->copied_seq);
}

/* The stream from ISN + from, as the reader should have received it. */
void expect_stream(const Reader &r, u32 from)
{
	for (size_t i = 0; i < r.got.size(); i++)
		if (r.got[i] != stream_byte(ISN + from + (u32)i)) {
			ADD_FAILURE() << "byte " << i << " wrong";
			return;
		}
}

} // namespace

class TcpRead : public ::testing::Test {
protected:
	void SetUp() override
	{
		tcp_host_env_init();
		init_net.ipv4.sysctl_tcp_pingpong_thresh = 1;
	}
};

TEST_F(TcpRead, ActorConsumesTheQueue)
{
	struct Row {
		const char *what;
		u32 take;
	} rows[] = {
		{"whole buffers", 0},
		{"a few bytes per call", 7},
	};
	for (const auto &row : rows) {
		SCOPED_TRACE(row.what);
		Conn c;
		/* Three buffers that cannot merge, the middle one starting below
		 * what was read already. */
		c.rx(ISN, 1000);
		c.rx(ISN + 900, 600);
		c.rx(ISN + 1500, 500);
		ASSERT_EQ(skb_queue_len(&c.sk->sk_receive_queue), 3u);
		Reader r{.take = row.take};
		EXPECT_EQ(read_with(c, r), 2000);
		EXPECT_EQ(r.got.size(), 2000u);
		expect_stream(r, 0);
		EXPECT_EQ(c.tp->copied_seq, ISN + 2000);
		EXPECT_TRUE(skb_queue_empty(&c.sk->sk_receive_queue));
		EXPECT_EQ(atomic_read(&c.sk->sk_rmem_alloc), 0);
	}
}

/* A zero count stops the reader after the buffer in hand. */
TEST_F(TcpRead, CountZeroStopsAfterTheBuffer)
{
	Conn c;
	c.rx(ISN, 1000);
	c.rx(ISN + 900, 600);
	Reader r{.take = 100, .stop_after = 150};
	EXPECT_EQ(read_with(c, r), 1000);
	EXPECT_EQ(c.tp->copied_seq, ISN + 1000);
	EXPECT_EQ(skb_queue_len(&c.sk->sk_receive_queue), 1u);
	Reader rest;
	EXPECT_EQ(read_with(c, rest), 500);
	expect_stream(rest, 1000);
}

TEST_F(TcpRead, StopsAtTheUrgentMark)
{
	Conn c;
	c.rx(ISN, 1000);
	c.tp->urg_data = TCP_URG_VALID | 0x41;
	c.tp->urg_seq = ISN + 150;
	Reader r;
	EXPECT_EQ(read_with(c, r), 150);
	EXPECT_EQ(c.tp->copied_seq, ISN + 150);
	Reader at_mark;
	EXPECT_EQ(read_with(c, at_mark), 0);
	EXPECT_TRUE(at_mark.offered.empty()) << "the actor was called at the mark";
	c.tp->urg_data = 0;
	Reader rest;
	EXPECT_EQ(read_with(c, rest), 850);
	expect_stream(rest, 150);
}

/* A FIN-only buffer ends the read: one sequence number, no byte. */
TEST_F(TcpRead, FinCountsOneSequenceNumber)
{
	Conn c;
	c.rx(ISN, 1000);
	c.rx(ISN + 1000, 0, TCPHDR_ACK | TCPHDR_FIN);
	c.rx(ISN, 1000); // a retransmission changes nothing
	Reader r;
	EXPECT_EQ(read_with(c, r), 1000);
	EXPECT_EQ(c.tp->copied_seq, ISN + 1001);
	EXPECT_EQ(c.tp->copied_seq, c.tp->rcv_nxt);
	EXPECT_TRUE(skb_queue_empty(&c.sk->sk_receive_queue));
	for (size_t len : r.offered)
		EXPECT_GT(len, 0u) << "the FIN was offered as data";
}

/* What the actor answers decides the result. */
TEST_F(TcpRead, ActorResults)
{
	struct Row {
		const char *what;
		Reader reader;
		int result;
		u32 copied; // copied_seq after, from ISN
	} rows[] = {
		{"refuses at once", {.refuse = true, .fixed = 0}, 0, 0},
		{"fails at once", {.refuse = true, .fixed = -EFAULT}, -EFAULT, 0},
		/* Bytes already taken are the result when the actor then fails. */
		{"fails after taking some", {.take = 300, .fixed = -EFAULT, .calls_before_failing = 1}, 300, 300},
		/* Reports more than offered: a warning, then exactly what was
		 * offered. */
		{"over-reports", {.extra = 5}, 1000, 1000},
	};
	for (auto &row : rows) {
		SCOPED_TRACE(row.what);
		Conn c;
		c.rx(ISN, 1000);
		EXPECT_EQ(read_with(c, row.reader), row.result);
		EXPECT_EQ(c.tp->copied_seq, ISN + row.copied);
	}
}

TEST_F(TcpRead, ListenerIsNotConnected)
{
	Conn c;
	c.sk->sk_state = TCP_LISTEN;
	Reader r;
	EXPECT_EQ(read_with(c, r), -ENOTCONN);
}

/* When reading sends an ACK: owed ACKs once the reader took a pushed
 * segment, or a window that at least doubled. */
TEST_F(TcpRead, WindowUpdateAfterReading)
{
	struct Row {
		const char *what;
		u8 pending;
		u8 pingpong;
		u32 unacked;   // rcv_nxt - rcv_wup
		u32 window;    // receive window left
		int rmem;
		int copied;
		bool ack;
	} rows[] = {
		{"owed, more than a segment unacknowledged", ICSK_ACK_SCHED, 1, 1001, 40000, 1, 1, true},
		{"owed, a segment unacknowledged", ICSK_ACK_SCHED, 1, 1000, 40000, 1, 1, false},
		{"owed, pushed, buffer empty, not interactive", ICSK_ACK_SCHED | ICSK_ACK_PUSHED, 0, 0, 40000, 0, 1, true},
		{"owed, pushed, interactive", ICSK_ACK_SCHED | ICSK_ACK_PUSHED, 1, 0, 40000, 0, 1, false},
		{"owed, pushed twice, interactive", ICSK_ACK_SCHED | ICSK_ACK_PUSHED2, 1, 0, 40000, 0, 1, true},
		{"owed, pushed, data still queued", ICSK_ACK_SCHED | ICSK_ACK_PUSHED, 0, 0, 40000, 1, 1, false},
		{"owed, pushed, nothing read", ICSK_ACK_SCHED | ICSK_ACK_PUSHED, 0, 0, 40000, 0, 0, false},
		/* The window the peer sees: 65000 could be offered now. */
		{"window of 1000 reopened", 0, 0, 0, 1000, 0, 1, true},
		{"window of 32500 doubled exactly", 0, 0, 0, 32500, 0, 1, true},
		{"window of 32600 not doubled", 0, 0, 0, 32600, 0, 1, false},
		{"window over half the clamp", 0, 0, 0, 40000, 0, 1, false},
		{"window reopened, nothing read", 0, 0, 0, 1000, 0, 0, false},
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.what);
		Conn c;
		struct inet_connection_sock *icsk = inet_csk(c.sk);
		c.sk->sk_rcvbuf = 131072;
		c.tp->window_clamp = 65535;
		c.tp->rcv_ssthresh = 65535;
		icsk->icsk_ack.rcv_mss = 1000;
		c.tp->rcv_wup = ISN;
		c.tp->rcv_nxt = ISN + r.unacked;
		c.tp->rcv_wnd = r.unacked + r.window;
		/* A delayed ACK is armed: sending one clears it with the rest. */
		icsk->icsk_ack.pending = r.pending | ICSK_ACK_TIMER;
		icsk->icsk_ack.pingpong = r.pingpong;
		atomic_set(&c.sk->sk_rmem_alloc, r.rmem);
		__tcp_cleanup_rbuf(c.sk, r.copied);
		EXPECT_EQ(tcp_host::segments_sent, r.ack ? 1 : 0);
		EXPECT_EQ(icsk->icsk_ack.pending == 0, r.ack);
		atomic_set(&c.sk->sk_rmem_alloc, 0);
	}
}

/* Draining a full buffer reopens the window: the read sends the ACK. */
TEST_F(TcpRead, DrainingAFullBufferSendsTheUpdate)
{
	Conn c;
	struct inet_connection_sock *icsk = inet_csk(c.sk);
	c.sk->sk_rcvbuf = 65536;
	c.tp->window_clamp = 32768;
	c.tp->rcv_ssthresh = 32768;
	c.tp->rcv_wnd = 32768;
	/* Segments of the known size leave the payload ratio, and so the
	 * clamp set above, alone. */
	icsk->icsk_ack.rcv_mss = 1000;
	for (u32 off = 0; off < 32000; off += 1000)
		c.rx(ISN + off, 1000);
	ASSERT_EQ(c.tp->rcv_nxt, ISN + 32000);
	/* The peer was told the window after the last update only. */
	c.tp->rcv_wup = c.tp->rcv_nxt;
	c.tp->rcv_wnd = 768;
	icsk->icsk_ack.rcv_mss = 1000;
	icsk->icsk_ack.pending = ICSK_ACK_TIMER;
	Reader r;
	EXPECT_EQ(read_with(c, r, true), 32000);
	EXPECT_EQ(tcp_host::segments_sent, 0) << "noack, yet an ACK went out";
	EXPECT_EQ(icsk->icsk_ack.pending, ICSK_ACK_TIMER);
	for (u32 off = 32000; off < 33000; off += 1000)
		c.rx(ISN + off, 1000);
	c.tp->rcv_wup = c.tp->rcv_nxt;
	c.tp->rcv_wnd = 768;
	icsk->icsk_ack.pending = ICSK_ACK_TIMER;
	Reader rest;
	EXPECT_EQ(read_with(c, rest), 1000);
	EXPECT_EQ(tcp_host::segments_sent, 1) << "no window update";
	EXPECT_EQ(icsk->icsk_ack.pending, 0);
}

TEST_F(TcpRead, QueueSizeIoctls)
{
	struct Row {
		const char *what;
		int state;
		u32 unread;     // rcv_nxt - copied_seq
		bool fin;
		u16 urg_data;
		u32 urg_at;     // urg_seq - copied_seq
		bool urginline;
		int inq, atmark, outq, outqnsd;
	} rows[] = {
		{"established", TCP_ESTABLISHED, 300, false, 0, 0, false, 300, 0, 5000, 2000},
		{"after the FIN", TCP_CLOSE_WAIT, 301, true, 0, 0, false, 300, 0, 5000, 2000},
		{"only the FIN", TCP_CLOSE_WAIT, 1, true, 0, 0, false, 0, 0, 5000, 2000},
		{"urgent byte ahead", TCP_ESTABLISHED, 300, false, TCP_URG_VALID, 100, false, 100, 0, 5000, 2000},
		{"urgent byte inline", TCP_ESTABLISHED, 300, false, TCP_URG_VALID, 100, true, 300, 0, 5000, 2000},
		{"at the urgent mark", TCP_ESTABLISHED, 300, false, TCP_URG_VALID, 0, false, 0, 1, 5000, 2000},
		{"handshake", TCP_SYN_RECV, 300, false, 0, 0, false, 0, 0, 0, 0},
		{"SYN sent", TCP_SYN_SENT, 0, false, 0, 0, false, 0, 0, 0, 0},
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.what);
		Conn c;
		c.sk->sk_state = (u8)r.state;
		c.tp->rcv_nxt = ISN + r.unread;
		if (r.fin)
			sock_set_flag(c.sk, SOCK_DONE);
		c.tp->urg_data = r.urg_data;
		c.tp->urg_seq = ISN + r.urg_at;
		if (r.urginline)
			sock_set_flag(c.sk, SOCK_URGINLINE);
		c.tp->snd_una = 1000;
		c.tp->snd_nxt = 4000;
		c.tp->write_seq = 6000;
		int v = -1;
		EXPECT_EQ(tcp_ioctl(c.sk, SIOCINQ, &v), 0);
		EXPECT_EQ(v, r.inq);
		EXPECT_EQ(tcp_ioctl(c.sk, SIOCATMARK, &v), 0);
		EXPECT_EQ(v, r.atmark);
		EXPECT_EQ(tcp_ioctl(c.sk, SIOCOUTQ, &v), 0);
		EXPECT_EQ(v, r.outq);
		EXPECT_EQ(tcp_ioctl(c.sk, SIOCOUTQNSD, &v), 0);
		EXPECT_EQ(v, r.outqnsd);
	}
	Conn c;
	c.sk->sk_state = TCP_LISTEN;
	int v = 77;
	for (int cmd : {SIOCINQ, SIOCOUTQ, SIOCOUTQNSD})
		EXPECT_EQ(tcp_ioctl(c.sk, cmd, &v), -EINVAL) << cmd;
	EXPECT_EQ(tcp_ioctl(c.sk, SIOCATMARK, &v), 0);
	EXPECT_EQ(tcp_ioctl(c.sk, 0x8901, &v), -ENOIOCTLCMD);
	EXPECT_EQ(v, 0);
}

/* After the peer's FIN with nothing left, the ioctl says 0 readable
 * bytes and the hint says 1, so a reader goes on to see the end. */
TEST_F(TcpRead, InqHint)
{
	Conn c;
	c.rx(ISN, 700);
	EXPECT_EQ(tcp_inq_hint(c.sk), 700);
	c.rx(ISN + 700, 0, TCPHDR_ACK | TCPHDR_FIN);
	int v = -1;
	EXPECT_EQ(tcp_ioctl(c.sk, SIOCINQ, &v), 0);
	EXPECT_EQ(v, 700);
	Reader r;
	EXPECT_EQ(read_with(c, r), 700);
	EXPECT_EQ(tcp_ioctl(c.sk, SIOCINQ, &v), 0);
	EXPECT_EQ(v, 0);
	EXPECT_EQ(tcp_inq_hint(c.sk), 1);
}

TEST_F(TcpRead, MappableFragments)
{
	static struct page plain, head, tail, filed;
	plain = {};
	head = {};
	tail = {};
	filed = {};
	__SetPageHead(&head);
	tail.compound_head = (unsigned long)&head | 1;
	filed.mapping = (struct address_space *)&filed; // any file mapping
	struct Row {
		const char *what;
		netmem_ref netmem;
		bool mappable;
	} rows[] = {
		{"a plain page", (netmem_ref)&plain, true},
		{"a compound head", (netmem_ref)&head, false},
		{"a compound tail", (netmem_ref)&tail, false},
		{"a page of a file", (netmem_ref)&filed, false},
		{"device memory", (netmem_ref)&plain | NET_IOV, false},
	};
	for (const auto &r : rows) {
		skb_frag_t frag = {};
		skb_frag_fill_netmem_desc(&frag, r.netmem, 0, PAGE_SIZE);
		EXPECT_EQ(can_map_frag(&frag), r.mappable) << r.what;
	}
}

/* A purely zero-copy buffer becomes an ordinary one once its paged part
 * is charged: from the forward allocation first, then the protocol, which
 * may refuse; a refusal leaves the buffer as it was. */
TEST_F(TcpRead, DowngradePureZeroCopy)
{
	struct Row {
		const char *what;
		bool accounted;
		int forward_alloc;
		bool pure;
		int result;
		int forward_after;
	} rows[] = {
		{"an ordinary buffer", true, 0, false, 0, 0},
		{"no accounting", false, 0, true, 0, 0},
		{"paid from the forward allocation", true, 12288, true, 0, 12288 - 8192},
		{"refused by the protocol", true, 4096, true, -ENOMEM, 4096},
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.what);
		Conn c;
		if (r.accounted)
			c.sk->sk_prot = &tcp_host::no_memory_prot();
		c.sk->sk_type = SOCK_STREAM;
		c.sk->sk_sndbuf = 1 << 20;
		c.sk->sk_forward_alloc = r.forward_alloc;
		struct sk_buff *skb = alloc_skb(128, GFP_KERNEL);
		const unsigned int linear = skb->truesize;
		if (r.pure) {
			skb_shinfo(skb)->flags |= SKBFL_PURE_ZEROCOPY;
			skb->truesize += 8192; // paged data never charged
		}
		EXPECT_EQ(tcp_downgrade_zcopy_pure(c.sk, skb), r.result);
		EXPECT_EQ(skb_zcopy_pure(skb), r.pure && r.result != 0);
		EXPECT_EQ(c.sk->sk_forward_alloc, r.forward_after);
		skb_shinfo(skb)->flags &= ~SKBFL_PURE_ZEROCOPY;
		skb->truesize = linear;
		kfree_skb(skb);
		c.sk->sk_forward_alloc = 0;
	}
}

} // namespace tcp_read_test
