// In-kernel tests of TCP's send side on a connection in a fresh namespace
// whose loopback is up (segments come back to a capture handler): the
// send call's buffers and size goal, Nagle, cork and its probe, the
// small-queue limit with the transmit destructor and its tasklet, the
// SYN-ACK byte by byte, the FIN and the reset on the wire, retransmission
// of lost data and the tail loss probe.
#include "tcp_xmit_conn.h"

#include <korvu/bvec.h>
#include <korvu/mm.h>
#include <korvu/request_sock.h>
#include <korvu/socket.h>
#include <korvu/uio.h>
#include <korvu/vmalloc.h>

namespace tcp_send_ktest {

using namespace tcp_xmit_conn;

namespace {

/* The connection with a user-side socket, as the send call needs one
 * (its flags and wait queue). */
struct user_conn : conn {
	struct socket sock = {};

	explicit user_conn(struct ktest *t) : conn(t)
	{
		if (!ok)
			return;
		init_waitqueue_head(&sock.wq.wait);
		sock.sk = sk;
		sock.type = SOCK_STREAM;
		sk->sk_socket = &sock;
		rcu_assign_pointer(sk->sk_wq, &sock.wq);
		/* No retransmission or probe fires while a case runs. */
		inet_csk(sk)->icsk_rto = 60 * HZ;
		tp->pushed_seq = ISS;
	}
	~user_conn()
	{
		if (sk) {
			sk->sk_socket = nullptr;
			rcu_assign_pointer(sk->sk_wq, nullptr);
		}
	}

	/* Sends len bytes (0x40 + the offset in this call) with flags. */
	int send(size_t len, int flags = 0)
	{
		u8 *buf = (u8 *)vmalloc(len ? len : 1);
		if (!buf)
			return -ENOMEM;
		for (size_t i = 0; i < len; i++)
			buf[i] = (u8)(0x40 + i);
		struct kvec v = {.iov_base = buf, .iov_len = len};
		struct msghdr msg = {};
		msg.msg_flags = (unsigned int)flags;
		iov_iter_kvec(&msg.msg_iter, ITER_SOURCE, &v, 1, len);
		const int ret = tcp_sendmsg(sk, &msg, len);
		vfree(buf);
		return ret;
	}

	/* The lengths of the write queue's buffers. */
	int queued(u32 *lens, int max)
	{
		int n = 0;
		struct sk_buff *skb;
		skb_queue_walk(&sk->sk_write_queue, skb)
			if (n < max)
				lens[n++] = skb->len;
		return n;
	}
};

} // namespace

// The send call: small writes coalesce into one buffer, a long write is cut
// into buffers of one size goal, push marks follow half the peer window,
// a zero-length send queues nothing, end-of-record starts a new buffer.
KTEST(tcp_send, sendmsg_builds_size_goal_buffers)
{
	struct Row {
		const char *what;
		int writes[4];
		int flags[4];
		int nbufs;
		int lens[4]; // -1: the size goal, -2: what is left
		bool tail_psh;
	} rows[] = {
		{"three small writes", {100, 100, 100}, {0, 0, 0}, 1, {300}, true},
		{"zero length", {0}, {0}, 0, {}, false},
		{"a long write", {1000, 70000}, {0, 0}, 3, {-1, -1, -2}, true},
		{"more to come", {500, 500}, {MSG_MORE, MSG_MORE}, 1, {1000}, false},
		{"end of record", {100, 100}, {MSG_EOR, 0}, 2, {100, 100}, true},
	};
	for (const Row &r : rows) {
		pr_info("tcp_send: sendmsg, %s\n", r.what);
		user_conn c(t);
		KTEST_ASSERT(t, c.ok);
		struct tcp_sock *tp = c.tp;
		/* A closed peer window: everything stays queued. */
		tp->snd_wnd = 0;
		int goal = 0;
		tcp_send_mss(c.sk, &goal, 0);
		KTEST_EXPECT_EQ(t, goal % (int)MSS, 0);
		KTEST_EXPECT_GE(t, goal, (int)(2 * MSS));

		int total = 0;
		for (int i = 0; i < 4 && (r.writes[i] || i == 0); i++) {
			const int n = r.writes[i];
			KTEST_EXPECT_EQ(t, c.send((size_t)n, r.flags[i]), n);
			total += n;
		}
		KTEST_EXPECT_EQ(t, tp->write_seq, ISS + (u32)total);
		u32 lens[8];
		const int nbufs = c.queued(lens, 8);
		KTEST_EXPECT_EQ(t, nbufs, r.nbufs);
		u32 seq = ISS, left = (u32)total;
		int i = 0;
		struct sk_buff *skb;
		skb_queue_walk(&c.sk->sk_write_queue, skb) {
			/* Contiguous, each at most one goal, all page fragments. */
			KTEST_EXPECT_EQ(t, TCP_SKB_CB(skb)->seq, seq);
			KTEST_EXPECT_EQ(t, TCP_SKB_CB(skb)->end_seq, seq + skb->len);
			KTEST_EXPECT_LE(t, skb->len, (u32)goal);
			KTEST_EXPECT_EQ(t, skb_headlen(skb), 0u);
			if (i < r.nbufs) {
				const u32 want = r.lens[i] == -1 ? (u32)goal : r.lens[i] == -2 ? left : (u32)r.lens[i];
				KTEST_EXPECT_EQ(t, skb->len, want);
			}
			seq += skb->len;
			left -= skb->len;
			i++;
		}
		KTEST_EXPECT_EQ(t, left, 0u);
		if (nbufs) {
			struct sk_buff *tail = skb_peek_tail(&c.sk->sk_write_queue);
			KTEST_EXPECT_EQ(t, (TCP_SKB_CB(tail)->tcp_flags & TCPHDR_PSH) != 0, r.tail_psh);
			if (r.flags[0] & MSG_EOR)
				KTEST_EXPECT(t, TCP_SKB_CB(skb_peek(&c.sk->sk_write_queue))->eor);
		}
		if (r.nbufs == 3) {
			/* More than half the peer's largest window since the last
			 * mark when the second buffer filled: it is marked, the
			 * first is not. */
			struct sk_buff *first = skb_peek(&c.sk->sk_write_queue);
			KTEST_EXPECT(t, !(TCP_SKB_CB(first)->tcp_flags & TCPHDR_PSH));
			KTEST_EXPECT(t, TCP_SKB_CB(first->next)->tcp_flags & TCPHDR_PSH);
			KTEST_EXPECT_EQ(t, tp->pushed_seq, ISS + (u32)total);
		}
		/* Nothing left before the window opened. */
		KTEST_EXPECT_EQ(t, atomic_read(&cap.count), 0);
		KTEST_EXPECT_EQ(t, tp->packets_out, 0u);
	}
}

// Send memory: a full send buffer with MSG_DONTWAIT gives -EAGAIN when
// nothing was accepted, the bytes accepted otherwise.
KTEST(tcp_send, sendmsg_full_send_buffer)
{
	user_conn c(t);
	KTEST_ASSERT(t, c.ok);
	c.tp->snd_wnd = 0;
	int goal = 0;
	tcp_send_mss(c.sk, &goal, 0);
	/* The first buffer is always granted. */
	c.sk->sk_sndbuf = 1;
	KTEST_EXPECT_EQ(t, c.send(100, MSG_DONTWAIT), 100);
	/* The queued buffer still takes bytes up to its goal; then the
	 * call stops with what it took. */
	KTEST_EXPECT_EQ(t, c.send((size_t)goal + 5000, MSG_DONTWAIT), goal - 100);
	KTEST_EXPECT(t, test_bit(SOCK_NOSPACE, &c.sock.flags));
	/* Nothing more fits: nothing is taken. */
	KTEST_EXPECT_EQ(t, c.send(100, MSG_DONTWAIT), -EAGAIN);
	KTEST_EXPECT_EQ(t, c.tp->write_seq, ISS + (u32)goal);
	KTEST_EXPECT_EQ(t, skb_queue_len(&c.sk->sk_write_queue), 1u);
	/* Room again: the send goes on. */
	c.sk->sk_sndbuf = 1 << 20;
	KTEST_EXPECT_EQ(t, c.send(100, MSG_DONTWAIT), 100);
	KTEST_EXPECT_EQ(t, skb_queue_len(&c.sk->sk_write_queue), 2u);
}

// Nagle: with data in flight, a second small segment waits until the
// first is acknowledged; a full segment and TCP_NODELAY send at once.
KTEST(tcp_send, nagle_holds_small_segments_in_flight)
{
	struct Row {
		const char *what;
		int second; // bytes of the second write
		bool nodelay_after;
		int sent_before; // segments sent before TCP_NODELAY
	} rows[] = {
		{"small while small in flight", 100, false, 1},
		{"small, then TCP_NODELAY", 100, true, 1},
		{"a full segment", (int)MSS, false, 2},
	};
	for (const Row &r : rows) {
		pr_info("tcp_send: nagle, %s\n", r.what);
		user_conn c(t);
		KTEST_ASSERT(t, c.ok);
		KTEST_EXPECT_EQ(t, c.send(100), 100);
		KTEST_ASSERT(t, wait_segments(1));
		KTEST_EXPECT_EQ(t, cap.seg[0].len, 120u);
		KTEST_EXPECT_EQ(t, c.tp->snd_sml, ISS + 100);
		KTEST_EXPECT_EQ(t, c.send((size_t)r.second), r.second);
		if (r.sent_before > 1)
			KTEST_ASSERT(t, wait_segments(r.sent_before));
		else
			msleep(20);
		KTEST_EXPECT_EQ(t, atomic_read(&cap.count), r.sent_before);
		KTEST_EXPECT_EQ(t, skb_queue_empty(&c.sk->sk_write_queue), r.sent_before > 1);
		if (r.nodelay_after) {
			lock_sock(c.sk);
			__tcp_sock_set_nodelay(c.sk, true);
			release_sock(c.sk);
			KTEST_ASSERT(t, wait_segments(2));
			KTEST_EXPECT_EQ(t, cap.seg[1].len, 120u);
			KTEST_EXPECT_EQ(t, be32(cap.seg[1].hdr + 4), ISS + 100);
			KTEST_EXPECT(t, skb_queue_empty(&c.sk->sk_write_queue));
		}
	}
}

// Cork: a partial segment waits while corked, with nothing in flight the
// probe timer is armed for the probe interval (200 ms at the smallest
// RTO); uncorking sends it, and so does the probe when it fires.
KTEST(tcp_send, cork_holds_until_uncorked_or_probed)
{
	for (int uncork = 0; uncork < 2; uncork++) {
		pr_info("tcp_send: cork, then %s\n", uncork ? "uncork" : "the probe");
		user_conn c(t);
		KTEST_ASSERT(t, c.ok);
		inet_csk(c.sk)->icsk_rto = TCP_RTO_MIN;
		__tcp_sock_set_cork(c.sk, true);
		KTEST_EXPECT_EQ(t, c.send(300), 300);
		/* From here the case is the owner: the armed probe defers to
		 * it if it fires. */
		c.hold();
		msleep(20);
		KTEST_EXPECT_EQ(t, atomic_read(&cap.count), 0);
		KTEST_EXPECT_EQ(t, (int)inet_csk(c.sk)->icsk_pending, ICSK_TIME_PROBE0);
		const long left = (long)(inet_csk(c.sk)->icsk_timeout - jiffies);
		KTEST_EXPECT_LE(t, left, (long)TCP_RTO_MIN);

		local_bh_disable();
		if (uncork)
			__tcp_sock_set_cork(c.sk, false);
		else
			tcp_send_probe0(c.sk); // what the timer runs when it fires
		local_bh_enable();
		KTEST_ASSERT(t, wait_segments(1));
		KTEST_EXPECT_EQ(t, cap.seg[0].len, 320u);
		KTEST_EXPECT(t, cap.seg[0].hdr[13] & TCPHDR_PSH);
		KTEST_EXPECT_EQ(t, c.tp->snd_nxt, ISS + 300);
	}
}

// The small-queue limit: two buffers' worth or one pacing quantum below
// the stack, capped when TCP does not pace, doubled for retransmissions;
// a lone buffer in the retransmission queue never waits.
KTEST(tcp_send, small_queue_check_limits)
{
	struct Row {
		const char *what;
		int in_rtx; // buffers in the retransmission queue
		int below; // bytes below the stack, in truesizes of the buffer (x100)
		unsigned long pacing_rate;
		int limit_output; // 0: the default
		unsigned int factor;
		bool wait;
	} rows[] = {
		{"nothing below", 2, 0, 0, 0, 0, false},
		{"two buffers' worth", 2, 200, 0, 0, 0, false},
		{"more than two buffers", 2, 201, 0, 0, 0, true},
		{"a lone buffer", 1, 500, 0, 0, 0, false},
		{"empty queue", 0, 500, 0, 0, 0, false},
		{"retransmission", 2, 300, 0, 0, 1, false},
		{"retransmission, beyond", 2, 401, 0, 0, 1, true},
		{"a pacing quantum", 2, 300, 100 << 20, 0, 0, false},
		{"capped output", 2, 300, 100 << 20, 1000, 0, true},
	};
	for (const Row &r : rows) {
		pr_info("tcp_send: small queue, %s\n", r.what);
		conn c(t);
		KTEST_ASSERT(t, c.ok);
		for (int i = 0; i < r.in_rtx; i++)
			KTEST_ASSERT(t, c.sent(ISS + (u32)i * MSS, MSS));
		struct sk_buff *skb = c.data(c.tp->snd_nxt, MSS);
		KTEST_ASSERT(t, skb);
		c.sk->sk_pacing_rate = r.pacing_rate;
		c.sk->sk_pacing_shift = 10;
		const int saved_limit = c.net->ipv4.sysctl_tcp_limit_output_bytes;
		if (r.limit_output)
			c.net->ipv4.sysctl_tcp_limit_output_bytes = r.limit_output;
		/* The count includes the socket's own unit. */
		const int extra = (int)((u64)skb->truesize * (u64)r.below / 100) - (int)refcount_read(&c.sk->sk_wmem_alloc);
		if (extra > 0)
			refcount_add(extra, &c.sk->sk_wmem_alloc);
		clear_bit(TSQ_THROTTLED, &c.sk->sk_tsq_flags);

		KTEST_EXPECT_EQ(t, tcp_small_queue_check(c.sk, skb, r.factor), r.wait);
		KTEST_EXPECT_EQ(t, test_bit(TSQ_THROTTLED, &c.sk->sk_tsq_flags), r.wait);

		if (extra > 0)
			KTEST_EXPECT(t, !refcount_sub_and_test(extra, &c.sk->sk_wmem_alloc));
		c.net->ipv4.sysctl_tcp_limit_output_bytes = saved_limit;
		c.drop(skb);
	}
}

// The limit in the send loop: with memory held below the stack, the
// third buffer waits; a transmit completion clears the throttle, queues
// the socket for this processor's tasklet, and the tasklet sends it.
KTEST(tcp_send, small_queue_throttles_then_completion_sends)
{
	conn c(t);
	KTEST_ASSERT(t, c.ok);
	struct tcp_sock *tp = c.tp;
	for (int i = 0; i < 3; i++) {
		struct sk_buff *skb = c.data(ISS + (u32)i * MSS, MSS);
		KTEST_ASSERT(t, skb);
		__skb_queue_tail(&c.sk->sk_write_queue, skb);
	}
	tp->write_seq = ISS + 3 * MSS;
	tp->nonagle = TCP_NAGLE_OFF;
	c.sk->sk_pacing_rate = 0;
	/* The socket stays unowned for the tasklet to send from, so the
	 * retransmission time-out is a minute: no stall of the host lets
	 * it resend the head before the completion sends the third. */
	inet_csk(c.sk)->icsk_rto = 60 * HZ;
	/* Pretend a megabyte sits in a device queue. */
	constexpr int HELD = 1 << 20;
	refcount_add(HELD, &c.sk->sk_wmem_alloc);

	local_bh_disable();
	tcp_write_xmit(c.sk, MSS, TCP_NAGLE_OFF, 0, GFP_ATOMIC);
	local_bh_enable();
	KTEST_ASSERT(t, wait_segments(2));
	msleep(20);
	KTEST_EXPECT_EQ(t, atomic_read(&cap.count), 2);
	KTEST_EXPECT_EQ(t, tp->packets_out, 2u);
	KTEST_EXPECT(t, test_bit(TSQ_THROTTLED, &c.sk->sk_tsq_flags));
	KTEST_EXPECT_EQ(t, skb_queue_len(&c.sk->sk_write_queue), 1u);

	/* The device gives the memory back: its last buffer's completion
	 * runs the transmit destructor. */
	KTEST_EXPECT(t, !refcount_sub_and_test(HELD, &c.sk->sk_wmem_alloc));
	struct sk_buff *done = alloc_skb(100, GFP_KERNEL);
	KTEST_ASSERT(t, done);
	done->sk = c.sk;
	done->destructor = tcp_wfree;
	refcount_add((int)done->truesize, &c.sk->sk_wmem_alloc);
	kfree_skb(done);
	KTEST_ASSERT(t, wait_segments(3));
	KTEST_EXPECT_EQ(t, be32(cap.seg[2].hdr + 4), ISS + 2 * MSS);
	KTEST_EXPECT(t, !test_bit(TSQ_THROTTLED, &c.sk->sk_tsq_flags));
	/* The tasklet cleared its mark and gave its unit back. */
	for (int i = 0; i < 100 && test_bit(TSQ_QUEUED, &c.sk->sk_tsq_flags); i++)
		msleep(5);
	KTEST_EXPECT(t, !test_bit(TSQ_QUEUED, &c.sk->sk_tsq_flags));
	KTEST_EXPECT(t, skb_queue_empty(&c.sk->sk_write_queue));
}

// TSO sizing in the send loop: with the window open, one pass sends
// bursts of at most half the congestion window, over several buffers,
// until the window is full.
KTEST(tcp_send, write_xmit_sends_half_window_bursts)
{
	{
		conn c(t);
		KTEST_ASSERT(t, c.ok);
		c.hold();
		struct tcp_sock *tp = c.tp;
		const unsigned int lens[] = {8 * MSS, 5 * MSS};
		u32 seq = ISS;
		for (unsigned int len : lens) {
			struct sk_buff *skb = c.data(seq, len);
			KTEST_ASSERT(t, skb);
			__skb_queue_tail(&c.sk->sk_write_queue, skb);
			seq += len;
		}
		tp->write_seq = seq;
		tp->snd_wnd = tp->max_window = 1 << 20;
		c.sk->sk_pacing_rate = ~0UL;
		KTEST_EXPECT_EQ(t, tcp_snd_cwnd(tp), 10u);

		local_bh_disable();
		KTEST_EXPECT(t, !tcp_write_xmit(c.sk, MSS, TCP_NAGLE_OFF, 0, GFP_ATOMIC));
		local_bh_enable();
		/* Half the window (5 segments) cut from the first buffer, then
		 * the rest of it (3); the last buffer waits for more window. */
		KTEST_ASSERT(t, wait_segments(2));
		msleep(20);
		KTEST_EXPECT_EQ(t, atomic_read(&cap.count), 2);
		KTEST_EXPECT_EQ(t, cap.seg[0].len, 20 + 5 * MSS);
		KTEST_EXPECT_EQ(t, cap.seg[1].len, 20 + 3 * MSS);
		KTEST_EXPECT_EQ(t, be32(cap.seg[1].hdr + 4), ISS + 5 * MSS);
		KTEST_EXPECT_EQ(t, tp->packets_out, 8u);
		KTEST_EXPECT_EQ(t, tp->snd_nxt, ISS + 8 * MSS);
		KTEST_EXPECT(t, tp->is_cwnd_limited);

		/* A loss probe sends one segment with the window full. */
		tp->snd_cwnd = 8;
		local_bh_disable();
		tcp_write_xmit(c.sk, MSS, TCP_NAGLE_OFF, 2, GFP_ATOMIC);
		local_bh_enable();
		KTEST_ASSERT(t, wait_segments(3));
		KTEST_EXPECT_EQ(t, cap.seg[2].len, 20 + MSS);
		KTEST_EXPECT_EQ(t, tp->packets_out, 9u);
	}
	{
		/* A closed window with nothing in flight asks for a probe. */
		conn z(t);
		KTEST_ASSERT(t, z.ok);
		z.hold();
		struct sk_buff *skb = z.data(ISS, MSS);
		KTEST_ASSERT(t, skb);
		__skb_queue_tail(&z.sk->sk_write_queue, skb);
		z.tp->write_seq = ISS + MSS;
		z.tp->snd_wnd = 0;
		KTEST_EXPECT(t, tcp_write_xmit(z.sk, MSS, 0, 0, GFP_KERNEL));
		KTEST_EXPECT_EQ(t, z.tp->packets_out, 0u);
	}
}

// A SYN-ACK byte by byte: flags, ports, numbers, the unscaled window, the
// option area for each set of negotiated options, the departure stamp
// and who owns the buffer.
KTEST(tcp_send, synack_field_by_field)
{
	static const u8 all_opts[] = {2, 4, 0x05, 0xb4, 4, 2, 8, 10, 0, 0, 0, 0, 0, 0, 0, 0, 1, 3, 3, 7};
	static const u8 sack_only[] = {2, 4, 0x05, 0xb4, 1, 1, 4, 2};
	static const u8 cookie[] = {2, 4, 0x05, 0xb4, 34, 10, 1, 2, 3, 4, 5, 6, 7, 8, 1, 1};
	struct Row {
		const char *what;
		bool tstamp, sack, wscale, ecn, with_cookie;
		enum tcp_synack_type type;
		const u8 *opts;
		unsigned int optlen;
	} rows[] = {
		{"mss, timestamps, sack, wscale", true, true, true, true, false, TCP_SYNACK_NORMAL, all_opts,
		 sizeof(all_opts)},
		{"sack without timestamps", false, true, false, false, false, TCP_SYNACK_NORMAL, sack_only,
		 sizeof(sack_only)},
		{"fast open cookie", false, false, false, false, true, TCP_SYNACK_FASTOPEN, cookie, sizeof(cookie)},
		{"syn cookie", true, true, true, false, false, TCP_SYNACK_COOKIE, all_opts, sizeof(all_opts)},
	};
	for (const Row &r : rows) {
		pr_info("tcp_send: synack, %s\n", r.what);
		conn c(t);
		KTEST_ASSERT(t, c.ok);
		c.tp->rx_opt.user_mss = 1460;
		struct request_sock *req = inet_reqsk_alloc(&tcp_request_sock_ops, c.sk, false);
		KTEST_ASSERT(t, req);
		refcount_set(&req->rsk_refcnt, 1);
		struct inet_request_sock *ireq = inet_rsk(req);
		struct tcp_request_sock *treq = tcp_rsk(req);
		ireq->ir_loc_addr = LOCALHOST;
		ireq->ir_rmt_addr = LOCALHOST;
		ireq->ir_num = DPORT;
		ireq->ir_rmt_port = htons(SPORT);
		ireq->tstamp_ok = r.tstamp;
		ireq->sack_ok = r.sack;
		ireq->wscale_ok = r.wscale;
		ireq->rcv_wscale = 7;
		ireq->ecn_ok = r.ecn;
		ireq->ir_mark = 0x55;
		treq->snt_isn = 0x11223344;
		treq->rcv_nxt = 0x55667788;
		treq->ts_off = 1000;
		treq->txhash = 0xabcd;
		treq->snt_synack = 0;
		req->ts_recent = 0x01020304;
		req->__req_common.skc_rcv_wnd = 70000;
		struct tcp_fastopen_cookie foc = {};
		memcpy(foc.val, "\x01\x02\x03\x04\x05\x06\x07\x08", 8);
		foc.len = 8;

		struct dst_entry *dst = rcu_dereference_protected(c.sk->sk_dst_cache, true);
		dst_hold(dst);
		const unsigned long outsegs = tcpstat(c.net, TCP_MIB_OUTSEGS);
		struct sk_buff *skb = tcp_make_synack(c.sk, dst, req,
						      r.with_cookie ? &foc : nullptr, r.type, nullptr);
		KTEST_ASSERT(t, skb);
		const u8 *th = skb->data;
		const unsigned int doff = (th[12] >> 4) * 4U;
		KTEST_EXPECT_EQ(t, doff, 20 + r.optlen);
		KTEST_EXPECT_EQ(t, skb->len, doff);
		KTEST_EXPECT_EQ(t, be16(th), DPORT);
		KTEST_EXPECT_EQ(t, be16(th + 2), SPORT);
		KTEST_EXPECT_EQ(t, be32(th + 4), 0x11223344u);
		KTEST_EXPECT_EQ(t, be32(th + 8), 0x55667788u);
		KTEST_EXPECT_EQ(t, th[13], (u8)(TCPHDR_SYN | TCPHDR_ACK | (r.ecn ? TCPHDR_ECE : 0)));
		KTEST_EXPECT_EQ(t, be16(th + 14), 65535);
		KTEST_EXPECT_EQ(t, be16(th + 18), 0);
		KTEST_EXPECT_EQ(t, skb->mark, 0x55u);
		KTEST_EXPECT_EQ(t, skb->hash, 0xabcdu);
		KTEST_EXPECT_EQ(t, (int)skb->ip_summed, CHECKSUM_PARTIAL);
		KTEST_EXPECT_EQ(t, tcpstat(c.net, TCP_MIB_OUTSEGS) - outsegs, 1ul);

		u8 want[40];
		memcpy(want, r.opts, r.optlen);
		if (r.tstamp) {
			/* TSval: the departure (or the cookie's stamp) in ms plus the
			 * offset; TSecr: the peer's last stamp. */
			const u32 tsval = be32(th + 20 + 8);
			if (r.type == TCP_SYNACK_COOKIE)
				KTEST_EXPECT_EQ(t, tsval, (u32)(cookie_init_timestamp(req, skb->skb_mstamp_ns) / NSEC_PER_MSEC) + 1000);
			else
				KTEST_EXPECT_EQ(t, tsval, (u32)(skb->skb_mstamp_ns / NSEC_PER_MSEC) + 1000);
			want[8] = (u8)(tsval >> 24);
			want[9] = (u8)(tsval >> 16);
			want[10] = (u8)(tsval >> 8);
			want[11] = (u8)tsval;
			want[12] = 1, want[13] = 2, want[14] = 3, want[15] = 4;
		}
		expect_bytes(t, th + 20, want, r.optlen, r.what);

		/* Who pays: the request, the listener, or nobody. */
		if (r.type == TCP_SYNACK_NORMAL) {
			KTEST_EXPECT(t, skb->sk == req_to_sk(req));
			KTEST_EXPECT_EQ(t, refcount_read(&req->rsk_refcnt), 2u);
			KTEST_EXPECT_EQ(t, treq->snt_synack, skb->skb_mstamp_ns / NSEC_PER_USEC);
		} else if (r.type == TCP_SYNACK_FASTOPEN) {
			KTEST_EXPECT(t, skb->sk == c.sk);
		} else {
			KTEST_EXPECT(t, skb->sk == nullptr);
			KTEST_EXPECT_EQ(t, treq->snt_synack, 0ull);
		}
		kfree_skb(skb);
		KTEST_EXPECT_EQ(t, refcount_read(&req->rsk_refcnt), 1u);
		reqsk_put(req);
	}
}

// The FIN leaves on the wire, alone or riding on the last queued data;
// the active reset leaves as ACK|RST at the acceptable sequence.
KTEST(tcp_send, fin_and_reset_are_sent)
{
	struct Row {
		const char *what;
		unsigned int queued; // unsent bytes before the FIN (0: none)
		bool reset;
		u32 nxt_beyond_window; // snd_nxt past the peer window's end
	} rows[] = {
		{"a FIN alone", 0, false, 0},
		{"a FIN on queued data", 300, false, 0},
		{"a reset", 0, true, 0},
		{"a reset, window shrunk", 0, true, 5000},
	};
	for (const Row &r : rows) {
		pr_info("tcp_send: %s\n", r.what);
		conn c(t);
		KTEST_ASSERT(t, c.ok);
		c.hold();
		struct tcp_sock *tp = c.tp;
		if (r.queued) {
			struct sk_buff *skb = c.data(ISS, r.queued);
			KTEST_ASSERT(t, skb);
			__skb_queue_tail(&c.sk->sk_write_queue, skb);
			tp->write_seq = ISS + r.queued;
			tp->nonagle = TCP_NAGLE_CORK; // held until the FIN
		}
		if (r.nxt_beyond_window) {
			tp->snd_wnd = 1000;
			tp->snd_nxt = tp->write_seq = ISS + 1000 + r.nxt_beyond_window;
		}
		const unsigned long rsts = tcpstat(c.net, TCP_MIB_OUTRSTS);
		local_bh_disable();
		if (r.reset)
			tcp_send_active_reset(c.sk, GFP_ATOMIC, SK_RST_REASON_NOT_SPECIFIED);
		else
			tcp_send_fin(c.sk);
		local_bh_enable();
		KTEST_ASSERT(t, wait_segments(1));
		const seen_segment &s = cap.seg[0];
		KTEST_EXPECT(t, s.checksum_ok);
		if (r.reset) {
			KTEST_EXPECT_EQ(t, s.hdr[13] & 0x3f, TCPHDR_RST | TCPHDR_ACK);
			KTEST_EXPECT_EQ(t, be32(s.hdr + 4), r.nxt_beyond_window ? ISS + 1000 : ISS);
			KTEST_EXPECT_EQ(t, s.len, doff(s));
			KTEST_EXPECT_EQ(t, tcpstat(c.net, TCP_MIB_OUTRSTS) - rsts, 1ul);
			/* Never retransmitted. */
			KTEST_EXPECT(t, RB_EMPTY_ROOT(&c.sk->tcp_rtx_queue));
		} else {
			KTEST_EXPECT_EQ(t, s.hdr[13] & (TCPHDR_FIN | TCPHDR_ACK), TCPHDR_FIN | TCPHDR_ACK);
			KTEST_EXPECT_EQ(t, be32(s.hdr + 4), ISS);
			KTEST_EXPECT_EQ(t, s.len, doff(s) + r.queued);
			KTEST_EXPECT_EQ(t, tp->write_seq, ISS + r.queued + 1);
			KTEST_EXPECT_EQ(t, tp->snd_nxt, ISS + r.queued + 1);
			/* Kept for retransmission, the timer armed. */
			struct sk_buff *head = tcp_rtx_queue_head(c.sk);
			KTEST_ASSERT(t, head);
			KTEST_EXPECT(t, TCP_SKB_CB(head)->tcp_flags & TCPHDR_FIN);
			KTEST_EXPECT_EQ(t, (int)inet_csk(c.sk)->icsk_pending, ICSK_TIME_RETRANS);
		}
	}
}

// Loss recovery resends what is marked lost, within the congestion
// window, skipping what was selectively acknowledged, counted by state.
KTEST(tcp_send, retransmit_queue_resends_lost_data)
{
	struct Row {
		const char *what;
		u8 marks[4]; // sacked bits of the four sent buffers
		u8 ca_state;
		u32 cwnd;
		int resent; // segments expected
		u32 first_seq_index;
		int mib;
	} rows[] = {
		{"two lost in recovery", {0, TCPCB_LOST, 0, TCPCB_LOST}, TCP_CA_Recovery, 10, 2, 1, KORVU_MIB_TCPFASTRETRANS},
		{"after a time-out", {TCPCB_LOST, TCPCB_LOST, 0, 0}, TCP_CA_Loss, 10, 2, 0, KORVU_MIB_TCPSLOWSTARTRETRANS},
		{"a lost one SACKed", {TCPCB_LOST | TCPCB_SACKED_ACKED, TCPCB_LOST, 0, 0}, TCP_CA_Recovery, 10, 1, 1,
		 KORVU_MIB_TCPFASTRETRANS},
		{"window full", {TCPCB_LOST, 0, 0, 0}, TCP_CA_Recovery, 3, 0, 0, KORVU_MIB_TCPFASTRETRANS},
	};
	for (const Row &r : rows) {
		pr_info("tcp_send: retransmit queue, %s\n", r.what);
		conn c(t);
		KTEST_ASSERT(t, c.ok);
		c.hold();
		struct tcp_sock *tp = c.tp;
		for (int i = 0; i < 4; i++) {
			struct sk_buff *skb = c.sent(ISS + (u32)i * MSS, MSS);
			KTEST_ASSERT(t, skb);
			TCP_SKB_CB(skb)->sacked = r.marks[i];
			if (r.marks[i] & TCPCB_LOST)
				tp->lost_out++;
			if (r.marks[i] & TCPCB_SACKED_ACKED)
				tp->sacked_out++;
		}
		inet_csk(c.sk)->icsk_ca_state = r.ca_state;
		tp->snd_cwnd = r.cwnd;
		const unsigned long counted = netstat(c.net, r.mib);
		local_bh_disable();
		tcp_xmit_retransmit_queue(c.sk);
		local_bh_enable();
		if (r.resent)
			KTEST_ASSERT(t, wait_segments(r.resent));
		msleep(20);
		KTEST_EXPECT_EQ(t, atomic_read(&cap.count), r.resent);
		KTEST_EXPECT_EQ(t, tp->retrans_out, (u32)r.resent);
		KTEST_EXPECT_EQ(t, netstat(c.net, r.mib) - counted, (unsigned long)r.resent);
		if (r.resent) {
			KTEST_EXPECT_EQ(t, be32(cap.seg[0].hdr + 4), ISS + r.first_seq_index * MSS);
			KTEST_EXPECT(t, tp->retrans_stamp != 0);
			if (r.ca_state == TCP_CA_Recovery)
				KTEST_EXPECT_EQ(t, tp->prr_out, (u32)r.resent);
		}
		/* The head resent: its time-out starts again. */
		if (r.resent && r.first_seq_index == 0)
			KTEST_EXPECT_EQ(t, (int)inet_csk(c.sk)->icsk_pending, ICSK_TIME_RETRANS);
	}
}

// The tail loss probe's time-out: two round trips, plus the minimum RTO
// with one segment out or 2 ms with more, never after the head's own
// RTO; none without SACK or outside Open and CWR.
KTEST(tcp_send, loss_probe_timeout)
{
	struct Row {
		const char *what;
		u32 srtt_ms;
		int out;
		unsigned int rto_ms;
		bool sack;
		u8 ca_state;
		bool armed;
		unsigned long jiffies_want;
	} rows[] = {
		{"one segment out", 10, 1, 1000, true, TCP_CA_Open, true, usecs_to_jiffies(20000 + 200000)},
		{"two segments out", 10, 2, 1000, true, TCP_CA_Open, true, usecs_to_jiffies(22000)},
		{"the RTO comes first", 10, 1, 100, true, TCP_CA_Open, true, msecs_to_jiffies(60)},
		{"no RTT yet", 0, 2, 3000, true, TCP_CA_CWR, true, HZ},
		{"no SACK", 10, 2, 1000, false, TCP_CA_Open, false, 0},
		{"in recovery", 10, 2, 1000, true, TCP_CA_Recovery, false, 0},
	};
	for (const Row &r : rows) {
		pr_info("tcp_send: loss probe time-out, %s\n", r.what);
		conn c(t);
		KTEST_ASSERT(t, c.ok);
		c.hold();
		struct tcp_sock *tp = c.tp;
		for (int i = 0; i < r.out; i++)
			KTEST_ASSERT(t, c.sent(ISS + (u32)i * MSS, MSS));
		tp->srtt_us = r.srtt_ms * 1000 * 8;
		tp->rx_opt.sack_ok = r.sack;
		inet_csk(c.sk)->icsk_ca_state = r.ca_state;
		inet_csk(c.sk)->icsk_rto = msecs_to_jiffies(r.rto_ms);
		inet_csk(c.sk)->icsk_rto_min = TCP_RTO_MIN;
		inet_csk(c.sk)->icsk_pending = 0;
		tp->tcp_wstamp_ns = tp->tcp_clock_cache;
		const unsigned long now = jiffies;
		KTEST_EXPECT_EQ(t, tcp_schedule_loss_probe(c.sk, false), r.armed);
		if (r.armed) {
			KTEST_EXPECT_EQ(t, (int)inet_csk(c.sk)->icsk_pending, ICSK_TIME_LOSS_PROBE);
			const unsigned long when = inet_csk(c.sk)->icsk_timeout - now;
			/* Within the ticks that passed meanwhile. */
			KTEST_EXPECT_GE(t, when, r.jiffies_want);
			KTEST_EXPECT_LE(t, when, r.jiffies_want + (jiffies - now));
		} else {
			KTEST_EXPECT_EQ(t, (int)inet_csk(c.sk)->icsk_pending, 0);
		}
	}
}

// What the probe sends when its time-out fires: new data when the peer's
// window allows it even with the congestion window full, else the last
// segment of the last sent buffer again.
KTEST(tcp_send, loss_probe_sends)
{
	for (int new_data = 0; new_data < 2; new_data++) {
		pr_info("tcp_send: loss probe, %s\n", new_data ? "new data" : "the last segment");
		conn c(t);
		KTEST_ASSERT(t, c.ok);
		c.hold();
		struct tcp_sock *tp = c.tp;
		/* One sent buffer of three segments. */
		struct sk_buff *last = c.sent(ISS, 3 * MSS);
		KTEST_ASSERT(t, last);
		tp->snd_cwnd = 3;
		tp->rx_opt.sack_ok = 1;
		if (new_data) {
			struct sk_buff *skb = c.data(ISS + 3 * MSS, 500);
			KTEST_ASSERT(t, skb);
			__skb_queue_tail(&c.sk->sk_write_queue, skb);
			tp->write_seq = ISS + 3 * MSS + 500;
		}
		const unsigned long probes = netstat(c.net, KORVU_MIB_TCPLOSSPROBES);
		/* Armed after the flight, then its time-out comes: the
		 * transmit timer's handler runs the probe. */
		KTEST_EXPECT(t, tcp_schedule_loss_probe(c.sk, false));
		KTEST_EXPECT_EQ(t, (int)inet_csk(c.sk)->icsk_pending, ICSK_TIME_LOSS_PROBE);
		inet_csk(c.sk)->icsk_timeout = jiffies;
		local_bh_disable();
		tcp_write_timer_handler(c.sk);
		local_bh_enable();
		KTEST_ASSERT(t, wait_segments(1));
		KTEST_EXPECT_EQ(t, netstat(c.net, KORVU_MIB_TCPLOSSPROBES) - probes, 1ul);
		KTEST_EXPECT_EQ(t, tp->tlp_high_seq, tp->snd_nxt);
		if (new_data) {
			KTEST_EXPECT_EQ(t, be32(cap.seg[0].hdr + 4), ISS + 3 * MSS);
			KTEST_EXPECT_EQ(t, cap.seg[0].len, 520u);
			KTEST_EXPECT_EQ(t, (int)tp->tlp_retrans, 0);
			KTEST_EXPECT_EQ(t, tp->packets_out, 4u);
		} else {
			/* Only the last MSS of the buffer goes again. */
			KTEST_EXPECT_EQ(t, be32(cap.seg[0].hdr + 4), ISS + 2 * MSS);
			KTEST_EXPECT_EQ(t, cap.seg[0].len, 20 + MSS);
			KTEST_EXPECT_EQ(t, (int)tp->tlp_retrans, 1);
			KTEST_EXPECT_EQ(t, tp->packets_out, 3u);
		}
		/* The retransmission timer restarts from now. */
		KTEST_EXPECT_EQ(t, (int)inet_csk(c.sk)->icsk_pending, ICSK_TIME_RETRANS);

		/* A second expiry while one is out only re-arms. */
		local_bh_disable();
		tcp_send_loss_probe(c.sk);
		local_bh_enable();
		msleep(20);
		KTEST_EXPECT_EQ(t, atomic_read(&cap.count), 1);
	}
}

// The retransmission time-out's special rules: a thin stream with linear
// time-outs keeps its RTO (from the RTT estimate, at least the minimum)
// for the first six, and doubles it without them; a
// connection that retransmitted past the first retry limit suspects a
// black hole: probing switches on, then its search floor is lowered.
KTEST(tcp_send, retransmit_timer_thin_streams_and_black_holes)
{
	struct Row {
		const char *what;
		u32 srtt_ms;
		bool thin_lto;
		u32 ssthresh;
		u32 rto_after; // jiffies
		unsigned int backoff;
	} rows[] = {
		{"thin, linear", 300, true, 20, (u32)usecs_to_jiffies(350000), 0},
		{"thin, linear, short RTT", 100, true, 20, (u32)usecs_to_jiffies(TCP_RTO_MIN * (USEC_PER_SEC / HZ)), 0},
		{"thin, linear off", 300, false, 20, 2 * HZ, 1},
	};
	for (const Row &r : rows) {
		pr_info("tcp_send: retransmission time-out, %s\n", r.what);
		conn c(t);
		KTEST_ASSERT(t, c.ok);
		c.hold();
		struct tcp_sock *tp = c.tp;
		struct inet_connection_sock *icsk = inet_csk(c.sk);
		for (int i = 0; i < 2; i++)
			KTEST_ASSERT(t, c.sent(ISS + (u32)i * MSS, MSS));
		tp->thin_lto = r.thin_lto;
		tp->snd_ssthresh = r.ssthresh;
		tp->srtt_us = (r.srtt_ms * 1000) << 3;
		tp->rttvar_us = 50000;
		icsk->icsk_rto = HZ;
		local_bh_disable();
		tcp_retransmit_timer(c.sk);
		local_bh_enable();
		KTEST_ASSERT(t, wait_segments(1));
		KTEST_EXPECT_EQ(t, icsk->icsk_rto, r.rto_after);
		KTEST_EXPECT_EQ(t, (unsigned int)icsk->icsk_backoff, r.backoff);
	}

	const u8 saved = init_net.ipv4.sysctl_tcp_mtu_probing;
	for (int second = 0; second < 2; second++) {
		pr_info("tcp_send: black hole, %s time\n", second ? "a second" : "the first");
		conn c(t);
		KTEST_ASSERT(t, c.ok);
		c.hold();
		struct tcp_sock *tp = c.tp;
		struct inet_connection_sock *icsk = inet_csk(c.sk);
		c.net->ipv4.sysctl_tcp_mtu_probing = 1;
		tp->rx_opt.mss_clamp = 1460;
		KTEST_ASSERT(t, c.sent(ISS, MSS));
		tcp_mtup_init(c.sk);
		KTEST_EXPECT_EQ(t, (int)icsk->icsk_mtup.enabled, 0);
		if (second)
			icsk->icsk_mtup.enabled = 1;
		/* Retransmitting for 4 s: past the 3 s the first three
		 * retries take, far from giving up. */
		icsk->icsk_retransmits = 3;
		tp->retrans_stamp = tcp_time_stamp_ts(tp) - 4000;
		local_bh_disable();
		tcp_retransmit_timer(c.sk);
		local_bh_enable();
		KTEST_ASSERT(t, wait_segments(1));
		KTEST_EXPECT_EQ(t, (int)c.sk->sk_state, TCP_ESTABLISHED);
		KTEST_EXPECT_EQ(t, (int)icsk->icsk_mtup.enabled, 1);
		/* The floor: half the MSS of the old one, as an MTU. */
		KTEST_EXPECT_EQ(t, icsk->icsk_mtup.search_low, second ? 512 + 40 : 1064);
		KTEST_EXPECT_LE(t, tp->mss_cache, second ? 512u : 1024u);
	}
	init_net.ipv4.sysctl_tcp_mtu_probing = saved;
}

// Splicing pages: the buffer takes the caller's page itself, no copy,
// marked as holding shared fragments unless the caller says they are
// not shared.
KTEST(tcp_send, sendmsg_splices_pages)
{
	for (int unshared = 0; unshared < 2; unshared++) {
		pr_info("tcp_send: splice, %s\n", unshared ? "not shared" : "shared");
		struct page *page = alloc_page(GFP_KERNEL);
		KTEST_ASSERT(t, page);
		memset(page_address(page), 0x5a, PAGE_SIZE);
		{
			user_conn c(t);
			KTEST_ASSERT(t, c.ok);
			c.tp->snd_wnd = 0;
			KTEST_EXPECT(t, c.sk->sk_route_caps & NETIF_F_SG);
			struct bio_vec bv;
			bvec_set_page(&bv, page, 3000, 100);
			struct msghdr msg = {};
			msg.msg_flags = MSG_SPLICE_PAGES | (unshared ? MSG_NO_SHARED_FRAGS : 0);
			iov_iter_bvec(&msg.msg_iter, ITER_SOURCE, &bv, 1, 3000);
			const int queued = c.sk->sk_wmem_queued;
			KTEST_EXPECT_EQ(t, tcp_sendmsg(c.sk, &msg, 3000), 3000);
			struct sk_buff *skb = skb_peek_tail(&c.sk->sk_write_queue);
			KTEST_ASSERT(t, skb);
			KTEST_EXPECT_EQ(t, skb->len, 3000u);
			KTEST_EXPECT_EQ(t, (int)skb_shinfo(skb)->nr_frags, 1);
			const skb_frag_t *frag = &skb_shinfo(skb)->frags[0];
			KTEST_EXPECT(t, skb_frag_page(frag) == page);
			KTEST_EXPECT_EQ(t, skb_frag_off(frag), 100u);
			KTEST_EXPECT_EQ(t, skb_frag_size(frag), 3000u);
			KTEST_EXPECT_EQ(t, (skb_shinfo(skb)->flags & SKBFL_SHARED_FRAG) != 0, !unshared);
			/* Charged like copied bytes: the buffer and its payload. */
			KTEST_EXPECT_EQ(t, c.sk->sk_wmem_queued - queued, (int)skb->truesize);
			KTEST_EXPECT_EQ(t, c.tp->write_seq, ISS + 3000);
		}
		/* The queue let its reference go with the connection. */
		KTEST_EXPECT_EQ(t, page_ref_count(page), 1);
		__free_page(page);
	}
}

} // namespace tcp_send_ktest
