// In-kernel tests of TCP's transmit side on a connection in a fresh
// namespace whose loopback is up: segments built by __tcp_transmit_skb
// come back through loopback to a capture handler and are checked field
// by field (ports, numbers, data offset, flags, window, options,
// checksum, ECN), as are pure ACKs, retransmissions and their cuts;
// buffers split by tcp_fragment; the retransmission time-out's back-off
// and give-up; the delayed-ACK and compressed-ACK timers.
#include "tcp_xmit_conn.h"

namespace tcp_xmit_ktest {

using namespace tcp_xmit_conn;
using tcp_owned::due_within;

// An established data segment: header fields, the timestamp and two SACK
// blocks (a pending D-SACK first), the scaled window, the checksum, the
// counters and what happens to the queued buffer and the ACK state.
KTEST(tcp_xmit, data_segment_field_by_field)
{
	conn c(t);
	KTEST_ASSERT(t, c.ok);
	struct tcp_sock *tp = c.tp;
	struct inet_connection_sock *icsk = inet_csk(c.sk);
	tp->rx_opt.tstamp_ok = 1;
	tp->tsoffset = 0x01000000;
	tp->rx_opt.ts_recent = 0xcafe;
	tp->rx_opt.rcv_wscale = 7;
	tp->rx_opt.sack_ok = 1;
	tp->rx_opt.num_sacks = 1;
	tp->rx_opt.dsack = 1;
	tp->duplicate_sack[0] = {PEER_NXT - 100, PEER_NXT - 50};
	tp->selective_acks[0] = {PEER_NXT + 1000, PEER_NXT + 2000};
	tp->tcp_header_len = 20 + 12;
	icsk->icsk_ack.pending = ICSK_ACK_SCHED | ICSK_ACK_TIMER;
	icsk->icsk_ack.quick = 3;
	icsk->icsk_ack.lrcvtime = (u32)jiffies;
	icsk->icsk_ack.ato = 1000;

	c.hold();
	struct sk_buff *skb = c.data(ISS, 100, TCPHDR_ACK | TCPHDR_PSH);
	KTEST_ASSERT(t, skb);
	__skb_queue_tail(&c.sk->sk_write_queue, skb);
	tp->write_seq = ISS + 100;
	unsigned long out = tcpstat(c.net, TCP_MIB_OUTSEGS);

	const u32 before = (u32)jiffies;
	KTEST_EXPECT_EQ(t, tcp_transmit_skb(c.sk, skb, 1, GFP_KERNEL), 0);
	const u32 after = (u32)jiffies;
	KTEST_ASSERT(t, wait_segments(1));
	const seen_segment &s = cap.seg[0];
	KTEST_EXPECT_EQ(t, be16(s.hdr), SPORT);
	KTEST_EXPECT_EQ(t, be16(s.hdr + 2), DPORT);
	KTEST_EXPECT_EQ(t, be32(s.hdr + 4), ISS);
	KTEST_EXPECT_EQ(t, be32(s.hdr + 8), PEER_NXT);
	/* 20 + timestamp 12 + SACK 4 + 2 blocks of 8. */
	KTEST_EXPECT_EQ(t, doff(s), 52u);
	KTEST_EXPECT_EQ(t, s.hdr[13], TCPHDR_ACK | TCPHDR_PSH);
	KTEST_EXPECT_EQ(t, s.len, 52u + 100);
	KTEST_EXPECT_EQ(t, s.first_byte, 0x40);
	KTEST_EXPECT(t, s.checksum_ok);
	KTEST_EXPECT_EQ(t, be16(s.hdr + 18), 0);
	/* The offer (rcv_ssthresh 1 MiB within half the buffer, scaled by
	 * 128) is what rcv_wnd now holds, sent shifted. */
	KTEST_EXPECT_EQ(t, (u32)be16(s.hdr + 14), tp->rcv_wnd >> 7);
	KTEST_EXPECT_EQ(t, tp->rcv_wup, PEER_NXT);
	KTEST_EXPECT(t, tp->rcv_wnd > 65535u);

	const u32 tsval = (u32)(CLOCK_NS / 1000000) + 0x01000000;
	const u8 want[] = {1, 1, 8, 10, (u8)(tsval >> 24), (u8)(tsval >> 16), (u8)(tsval >> 8), (u8)tsval, 0, 0, 0xca,
			   0xfe, 1, 1, 5, 18,
			   // the D-SACK block, then the first SACK block
			   0, 0, 0xff, 0x9c, 0, 0, 0xff, 0xce, 0, 1, 0x03, 0xe8, 0, 1, 0x07, 0xd0};
	expect_bytes(t, options(s), want, sizeof(want), "timestamp and SACK options");
	KTEST_EXPECT_EQ(t, (u32)tp->rx_opt.dsack, 0u);

	KTEST_EXPECT_EQ(t, tcpstat(c.net, TCP_MIB_OUTSEGS) - out, 1ul);
	KTEST_EXPECT_EQ(t, tp->segs_out, 1u);
	KTEST_EXPECT_EQ(t, tp->data_segs_out, 1u);
	KTEST_EXPECT_EQ(t, tp->bytes_sent, 100ull);
	KTEST_EXPECT_LE(t, tp->lsndtime - before, after - before);
	/* Sent within ato of the last receive: one step toward interactive. */
	KTEST_EXPECT_EQ(t, (u32)icsk->icsk_ack.pingpong, 1u);
	/* The ACK it carries settles what was owed. */
	KTEST_EXPECT_EQ(t, (u32)icsk->icsk_ack.pending, 0u);
	KTEST_EXPECT_EQ(t, (u32)icsk->icsk_ack.quick, 2u);
	/* The queued buffer keeps its payload and gets its departure time. */
	KTEST_EXPECT_EQ(t, skb->len, 100u);
	KTEST_EXPECT_EQ(t, skb->skb_mstamp_ns, CLOCK_NS);
	KTEST_EXPECT_EQ(t, tp->tcp_wstamp_ns, CLOCK_NS);

	tcp_event_new_data_sent(c.sk, skb);
	KTEST_EXPECT_EQ(t, tp->snd_nxt, ISS + 100);
	KTEST_EXPECT_EQ(t, tp->packets_out, 1u);
	KTEST_EXPECT(t, tcp_rtx_queue_head(c.sk) == skb);
	KTEST_EXPECT(t, tcp_send_head(c.sk) == nullptr);
	KTEST_EXPECT(t, tp->highest_sack == skb);
	KTEST_EXPECT_EQ(t, (u32)icsk->icsk_pending, (u32)ICSK_TIME_RETRANS);
	KTEST_EXPECT(t, due_within(icsk->icsk_timeout, TCP_TIMEOUT_INIT));
}

// A SYN: MSS, timestamp with SACK-permitted, window scale in 20 bytes,
// an unscaled window, and the MSS lowered to the route's.
KTEST(tcp_xmit, syn_options_and_unscaled_window)
{
	conn c(t);
	KTEST_ASSERT(t, c.ok);
	struct tcp_sock *tp = c.tp;
	tp->rx_opt.rcv_wscale = 7;
	tp->rcv_wnd = 100000;
	tp->rx_opt.ts_recent = 0;
	tp->snd_una = tp->snd_nxt = tp->snd_up = ISS - 1;
	struct sk_buff *skb = c.data(ISS - 1, 0, TCPHDR_SYN);
	KTEST_ASSERT(t, skb);

	KTEST_EXPECT_EQ(t, tcp_transmit_skb(c.sk, skb, 1, GFP_KERNEL), 0);
	KTEST_ASSERT(t, wait_segments(1));
	const seen_segment &s = cap.seg[0];
	KTEST_EXPECT_EQ(t, doff(s), 40u);
	KTEST_EXPECT_EQ(t, s.hdr[13], TCPHDR_SYN);
	KTEST_EXPECT_EQ(t, be16(s.hdr + 14), 65535);
	KTEST_EXPECT(t, s.checksum_ok);
	const u16 mss = tp->advmss;
	const u32 tsval = (u32)(CLOCK_NS / 1000000);
	const u8 want[] = {2, 4, (u8)(mss >> 8), (u8)mss, 4, 2, 8, 10, (u8)(tsval >> 24), (u8)(tsval >> 16),
			   (u8)(tsval >> 8), (u8)tsval, 0, 0, 0, 0, 1, 3, 3, 7};
	expect_bytes(t, options(s), want, sizeof(want), "SYN options");
	/* The loopback route's MSS metric is far above 1460. */
	KTEST_EXPECT_EQ(t, mss, 1460);
	/* The window of a SYN moves no offer. */
	KTEST_EXPECT_EQ(t, tp->rcv_wnd, 100000u);
	c.drop(skb);
}

// Pure ACKs: the acceptable sequence (snd_nxt, or the right edge of a
// shrunken peer window), the acknowledgement given, and whether the owed
// ACK is settled (only for the socket's own rcv_nxt).
KTEST(tcp_xmit, pure_acks)
{
	struct Row {
		const char *what;
		u32 snd_wnd;
		u32 rcv_nxt_arg_delta;
		u32 want_seq_delta; // from snd_una
		bool settles;
	} rows[] = {
		{"window open", 65535, 0, 3000, true},
		{"peer window shrank below snd_nxt", 1000, 0, 1000, true},
		{"an earlier point of the stream", 65535, 500, 3000, false},
	};
	for (const Row &r : rows) {
		pr_info("tcp_xmit: ack, %s\n", r.what);
		conn c(t);
		KTEST_ASSERT(t, c.ok);
		struct tcp_sock *tp = c.tp;
		struct inet_connection_sock *icsk = inet_csk(c.sk);
		KTEST_ASSERT(t, c.sent(ISS, 3000));
		tp->snd_wnd = r.snd_wnd;
		icsk->icsk_ack.pending = ICSK_ACK_SCHED | ICSK_ACK_TIMER;
		const u32 wmem = (u32)sk_wmem_alloc_get(c.sk);

		__tcp_send_ack(c.sk, tp->rcv_nxt - r.rcv_nxt_arg_delta, 0);
		KTEST_ASSERT(t, wait_segments(1));
		const seen_segment &s = cap.seg[0];
		KTEST_EXPECT_EQ(t, s.len, 20u);
		KTEST_EXPECT_EQ(t, s.hdr[13], TCPHDR_ACK);
		KTEST_EXPECT_EQ(t, be32(s.hdr + 4), ISS + r.want_seq_delta);
		KTEST_EXPECT_EQ(t, be32(s.hdr + 8), PEER_NXT - r.rcv_nxt_arg_delta);
		KTEST_EXPECT(t, s.checksum_ok);
		KTEST_EXPECT_EQ(t, (u32)icsk->icsk_ack.pending,
				r.settles ? 0u : (u32)(ICSK_ACK_SCHED | ICSK_ACK_TIMER));
		/* Charged as a pure ACK and released when it was consumed. */
		KTEST_EXPECT_EQ(t, (u32)sk_wmem_alloc_get(c.sk), wmem);
		KTEST_EXPECT_EQ(t, tp->data_segs_out, 0u);
	}

	/* A closed socket sends nothing. */
	conn c(t);
	KTEST_ASSERT(t, c.ok);
	c.sk->sk_state = TCP_CLOSE;
	tcp_send_ack(c.sk);
	msleep(20);
	KTEST_EXPECT_EQ(t, atomic_read(&cap.count), 0);
}

// ECN: new data gets ECT(0) and a queued CWR once; a retransmission and a
// pure ACK leave the ECN field clear; ECE while the peer is owed a CWR.
KTEST(tcp_xmit, ecn_marks)
{
	conn c(t);
	KTEST_ASSERT(t, c.ok);
	struct tcp_sock *tp = c.tp;
	tp->ecn_flags = TCP_ECN_OK | TCP_ECN_QUEUE_CWR | TCP_ECN_DEMAND_CWR;
	struct sk_buff *old = c.sent(ISS, 100);
	KTEST_ASSERT(t, old);

	struct sk_buff *skb = c.data(ISS + 100, 100);
	KTEST_ASSERT(t, skb);
	__skb_queue_tail(&c.sk->sk_write_queue, skb);
	/* One at a time, so that no two wait on different processors. */
	KTEST_EXPECT_EQ(t, tcp_transmit_skb(c.sk, skb, 1, GFP_KERNEL), 0);
	KTEST_ASSERT(t, wait_segments(1));
	KTEST_EXPECT_EQ(t, tcp_transmit_skb(c.sk, old, 1, GFP_KERNEL), 0);
	KTEST_ASSERT(t, wait_segments(2));
	__tcp_send_ack(c.sk, tp->rcv_nxt, 0);
	KTEST_ASSERT(t, wait_segments(3));
	struct Row {
		const char *what;
		u8 flags;
		u8 ecn;
	} rows[] = {
		{"new data", TCPHDR_ACK | TCPHDR_CWR | TCPHDR_ECE, 2},
		{"retransmission", TCPHDR_ACK | TCPHDR_ECE, 0},
		{"pure ACK", TCPHDR_ACK | TCPHDR_ECE, 0},
	};
	for (int i = 0; i < 3; i++) {
		pr_info("tcp_xmit: ecn, %s\n", rows[i].what);
		KTEST_EXPECT_EQ(t, cap.seg[i].hdr[13], rows[i].flags);
		KTEST_EXPECT_EQ(t, cap.seg[i].tos & 3, rows[i].ecn);
	}
	KTEST_EXPECT_EQ(t, tp->ecn_flags & TCP_ECN_QUEUE_CWR, 0);
	c.drop(skb);
}

// The urgent pointer in urgent mode: the offset while within 64 KiB,
// 65535 beyond only while seq + 65535 is after snd_nxt.
KTEST(tcp_xmit, urgent_pointer)
{
	struct Row {
		const char *what;
		u32 up_delta; // snd_up - seq
		u32 nxt_delta; // snd_nxt - seq
		bool urg;
		u16 ptr;
	} rows[] = {
		{"within range", 500, 1000, true, 500},
		{"70000 ahead, snd_nxt near", 70000, 1000, true, 65535},
		{"70000 ahead, snd_nxt beyond 65535", 70000, 66000, false, 0},
	};
	for (const Row &r : rows) {
		pr_info("tcp_xmit: urgent, %s\n", r.what);
		conn c(t);
		KTEST_ASSERT(t, c.ok);
		struct tcp_sock *tp = c.tp;
		struct sk_buff *skb = c.data(ISS + 1, 10);
		KTEST_ASSERT(t, skb);
		tp->snd_una = ISS;
		tp->snd_nxt = ISS + 1 + r.nxt_delta;
		tp->snd_wnd = 1 << 20;
		tp->snd_up = ISS + 1 + r.up_delta;
		KTEST_EXPECT_EQ(t, tcp_transmit_skb(c.sk, skb, 1, GFP_KERNEL), 0);
		KTEST_ASSERT(t, wait_segments(1));
		KTEST_EXPECT_EQ(t, (cap.seg[0].hdr[13] & TCPHDR_URG) != 0, r.urg);
		KTEST_EXPECT_EQ(t, be16(cap.seg[0].hdr + 18), r.ptr);
		c.drop(skb);
	}
}

// Pushing the write queue: an open window sends and arms the
// retransmission timer; a closed one with nothing in flight arms the
// zero-window probe.
KTEST(tcp_xmit, push_pending_frames)
{
	struct Row {
		const char *what;
		u32 snd_wnd;
		int segments; // frames seen on loopback
		unsigned long segs; // TCP segments they stand for
		int pending;
	} rows[] = {
		{"open window", 65535, 1, 2, ICSK_TIME_RETRANS},
		{"zero window", 0, 0, 0, ICSK_TIME_PROBE0},
	};
	for (const Row &r : rows) {
		pr_info("tcp_xmit: push, %s\n", r.what);
		conn c(t);
		KTEST_ASSERT(t, c.ok);
		struct tcp_sock *tp = c.tp;
		c.hold();
		tp->snd_wnd = r.snd_wnd;
		struct sk_buff *skb = c.data(ISS, 1500);
		KTEST_ASSERT(t, skb);
		__skb_queue_tail(&c.sk->sk_write_queue, skb);
		tp->write_seq = ISS + 1500;
		unsigned long orig = netstat(c.net, KORVU_MIB_TCPORIGDATASENT);

		__tcp_push_pending_frames(c.sk, MSS, 0);
		if (r.segments)
			KTEST_ASSERT(t, wait_segments(r.segments));
		else
			msleep(20);
		KTEST_EXPECT_EQ(t, atomic_read(&cap.count), r.segments);
		KTEST_EXPECT_EQ(t, (int)inet_csk(c.sk)->icsk_pending, r.pending);
		KTEST_EXPECT_EQ(t, netstat(c.net, KORVU_MIB_TCPORIGDATASENT) - orig, r.segs);
		if (r.segments) {
			/* One burst of two MSS segments (1000 + 500): loopback
			 * takes it whole. */
			KTEST_EXPECT_EQ(t, cap.seg[0].len, 1520u);
			KTEST_EXPECT_EQ(t, tp->snd_nxt, ISS + 1500);
			KTEST_EXPECT_EQ(t, tp->packets_out, 2u);
			struct sk_buff *sent = tcp_rtx_queue_head(c.sk);
			KTEST_ASSERT(t, sent);
			KTEST_EXPECT_EQ(t, tcp_skb_pcount(sent), 2);
			KTEST_EXPECT_EQ(t, tcp_skb_mss(sent), (int)MSS);
		} else {
			KTEST_EXPECT(t, due_within(inet_csk(c.sk)->icsk_timeout, TCP_TIMEOUT_INIT));
			KTEST_EXPECT(t, tcp_send_head(c.sk) == skb);
		}
	}
}

// Splitting a buffer: sequence numbers, flags (PSH and FIN only on the
// second half), segment counts and the counters they move, SACK marks,
// departure time, rate sample and a time-stamp request, the queues.
KTEST(tcp_xmit, fragment_splits_a_buffer)
{
	struct Row {
		const char *what;
		bool sent;
		u32 len;
		u32 tskey_delta; // the stamped byte, from seq
		u16 pcount1, pcount2;
		u32 packets_out; // after the split
		bool tstamp_moves;
	} rows[] = {
		{"sent, on a segment boundary", true, 1000, 2500, 1, 2, 3, true},
		{"sent, off the boundary: one segment more", true, 1500, 500, 2, 2, 4, false},
		{"not yet sent: the counters stay", false, 1000, 1000, 1, 2, 0, true},
	};
	for (const Row &r : rows) {
		pr_info("tcp_xmit: fragment, %s\n", r.what);
		conn c(t);
		KTEST_ASSERT(t, c.ok);
		struct tcp_sock *tp = c.tp;
		tp->rx_opt.sack_ok = 1;
		const u8 flags = TCPHDR_ACK | TCPHDR_PSH | TCPHDR_FIN;
		struct sk_buff *skb;
		if (r.sent) {
			skb = c.sent(ISS, 3000, flags);
			KTEST_ASSERT(t, skb);
			TCP_SKB_CB(skb)->sacked = TCPCB_LOST | TCPCB_EVER_RETRANS;
			tp->lost_out = 3;
		} else {
			skb = c.data(ISS, 3000, flags);
			KTEST_ASSERT(t, skb);
			__skb_queue_tail(&c.sk->sk_write_queue, skb);
			skb->skb_mstamp_ns = CLOCK_NS - 40 * NSEC_PER_MSEC;
		}
		TCP_SKB_CB(skb)->tx.delivered = 77;
		TCP_SKB_CB(skb)->txstamp_ack = 1;
		skb_shinfo(skb)->tx_flags = SKBTX_SW_TSTAMP;
		skb_shinfo(skb)->tskey = ISS + r.tskey_delta;
		const u32 queued = (u32)c.sk->sk_wmem_queued;

		KTEST_EXPECT_EQ(t, tcp_fragment(c.sk, r.sent ? TCP_FRAG_IN_RTX_QUEUE : TCP_FRAG_IN_WRITE_QUEUE, skb, r.len,
						MSS, GFP_KERNEL),
				0);
		struct sk_buff *buff = r.sent ? skb_rb_next(skb) : skb_peek_next(skb, &c.sk->sk_write_queue);
		KTEST_ASSERT(t, buff);
		struct tcp_skb_cb *a = TCP_SKB_CB(skb), *b = TCP_SKB_CB(buff);
		KTEST_EXPECT_EQ(t, a->seq, ISS);
		KTEST_EXPECT_EQ(t, a->end_seq, ISS + r.len);
		KTEST_EXPECT_EQ(t, b->seq, ISS + r.len);
		KTEST_EXPECT_EQ(t, b->end_seq, ISS + 3001);
		KTEST_EXPECT_EQ(t, skb->len, r.len);
		KTEST_EXPECT_EQ(t, buff->len, 3000 - r.len);
		KTEST_EXPECT_EQ(t, buff->data[0], (u8)(0x40 + r.len));
		KTEST_EXPECT_EQ(t, a->tcp_flags, TCPHDR_ACK);
		KTEST_EXPECT_EQ(t, b->tcp_flags, flags);
		KTEST_EXPECT_EQ(t, (u32)tcp_skb_pcount(skb), (u32)r.pcount1);
		KTEST_EXPECT_EQ(t, (u32)tcp_skb_pcount(buff), (u32)r.pcount2);
		KTEST_EXPECT_EQ(t, tp->packets_out, r.packets_out);
		KTEST_EXPECT_EQ(t, tp->lost_out, r.sent ? r.packets_out : 0u);
		KTEST_EXPECT_EQ(t, b->sacked, a->sacked);
		KTEST_EXPECT_EQ(t, buff->skb_mstamp_ns, skb->skb_mstamp_ns);
		KTEST_EXPECT_EQ(t, b->tx.delivered, 77u);
		/* The request follows the stamped byte. */
		struct sk_buff *stamped = r.tstamp_moves ? buff : skb, *other = r.tstamp_moves ? skb : buff;
		KTEST_EXPECT_EQ(t, skb_shinfo(stamped)->tskey, ISS + r.tskey_delta);
		KTEST_EXPECT_EQ(t, skb_shinfo(stamped)->tx_flags & SKBTX_SW_TSTAMP, SKBTX_SW_TSTAMP);
		KTEST_EXPECT_EQ(t, skb_shinfo(other)->tx_flags & SKBTX_SW_TSTAMP, 0);
		KTEST_EXPECT_EQ(t, (u32)TCP_SKB_CB(stamped)->txstamp_ack, 1u);
		KTEST_EXPECT_EQ(t, (u32)TCP_SKB_CB(other)->txstamp_ack, 0u);
		/* Both halves are charged, and nothing else. */
		KTEST_EXPECT_EQ(t, (u32)c.sk->sk_wmem_queued, skb->truesize + buff->truesize);
		KTEST_EXPECT_GT(t, (u32)c.sk->sk_wmem_queued, queued);
		if (r.sent)
			KTEST_EXPECT(t, skb->tcp_tsorted_anchor.next == &buff->tcp_tsorted_anchor);
	}

	/* A cut beyond the end is refused and changes nothing. */
	conn c(t);
	KTEST_ASSERT(t, c.ok);
	struct sk_buff *skb = c.sent(ISS, 1000);
	KTEST_ASSERT(t, skb);
	ktest_expect_warnings(t, 1);
	KTEST_EXPECT_EQ(t, tcp_fragment(c.sk, TCP_FRAG_IN_RTX_QUEUE, skb, 1001, MSS, GFP_KERNEL), -EINVAL);
	KTEST_EXPECT(t, skb_rb_next(skb) == nullptr);
	KTEST_EXPECT_EQ(t, skb->len, 1000u);
}

// One retransmission: what may go into the peer's window and how the
// buffer is cut for it, an acknowledged SYN, a partly acknowledged
// buffer, and the refusals.
KTEST(tcp_xmit, retransmit_cuts_to_the_window)
{
	struct Row {
		const char *what;
		u32 snd_wnd;
		int segs;
		u32 una_delta; // snd_una - ISS
		bool syn;
		bool second; // retransmit the second buffer
		int ret;
		u32 sent_seq_delta;
		u32 sent_len; // payload, 0: nothing sent
		u8 sent_flags;
	} rows[] = {
		{"zero window, the head probes with one MSS", 0, 1, 0, false, false, 0, 0, 1000, TCPHDR_ACK},
		{"zero window, a later buffer waits", 0, 1, 0, false, true, -EAGAIN, 0, 0, 0},
		/* Two segments in one buffer push each of them. */
		{"3 segments, 2500 bytes of window: 2000", 2500, 3, 0, false, false, 0, 0, 2000, TCPHDR_ACK | TCPHDR_PSH},
		{"3 segments, 800 bytes of window: 800", 800, 3, 0, false, false, 0, 0, 800, TCPHDR_ACK},
		{"an acknowledged SYN goes as data", 65535, 1, 0, true, false, 0, 0, 1000, TCPHDR_ACK},
		{"partly acknowledged: the rest from snd_una", 65535, 1, 500, false, false, 0, 500, 1000, TCPHDR_ACK},
	};
	for (const Row &r : rows) {
		pr_info("tcp_xmit: retransmit, %s\n", r.what);
		conn c(t);
		KTEST_ASSERT(t, c.ok);
		struct tcp_sock *tp = c.tp;
		struct sk_buff *skb;
		if (r.syn) {
			/* SYN at ISS - 1 with data; the peer acknowledged the SYN. */
			skb = c.sent(ISS - 1, 3000, TCPHDR_SYN | TCPHDR_ACK);
			KTEST_ASSERT(t, skb);
			TCP_SKB_CB(skb)->end_seq = ISS + 3000;
			tp->snd_nxt = ISS + 3000;
		} else {
			skb = c.sent(ISS, 3000);
			KTEST_ASSERT(t, skb);
		}
		struct sk_buff *second = c.sent(ISS + 3000, 1000);
		KTEST_ASSERT(t, second);
		tp->snd_una = ISS + r.una_delta;
		tp->snd_wnd = r.snd_wnd;
		unsigned long retrans = tcpstat(c.net, TCP_MIB_RETRANSSEGS);
		unsigned long syn_retrans = netstat(c.net, KORVU_MIB_TCPSYNRETRANS);

		struct sk_buff *which = r.second ? second : skb;
		KTEST_EXPECT_EQ(t, __tcp_retransmit_skb(c.sk, which, r.segs), r.ret);
		if (!r.sent_len) {
			msleep(20);
			KTEST_EXPECT_EQ(t, atomic_read(&cap.count), 0);
			KTEST_EXPECT_EQ(t, TCP_SKB_CB(which)->sacked & TCPCB_EVER_RETRANS, 0);
			continue;
		}
		KTEST_ASSERT(t, wait_segments(1));
		const seen_segment &s = cap.seg[0];
		KTEST_EXPECT_EQ(t, be32(s.hdr + 4), ISS + r.sent_seq_delta);
		KTEST_EXPECT_EQ(t, s.len - doff(s), r.sent_len);
		KTEST_EXPECT_EQ(t, s.hdr[13], r.sent_flags);
		KTEST_EXPECT(t, s.checksum_ok);
		/* The queued buffer is cut to what was sent. */
		KTEST_EXPECT_EQ(t, skb->len, r.sent_len);
		KTEST_EXPECT_EQ(t, TCP_SKB_CB(skb)->seq, ISS + r.sent_seq_delta);
		KTEST_EXPECT_EQ(t, TCP_SKB_CB(skb)->sacked & TCPCB_EVER_RETRANS, TCPCB_EVER_RETRANS);
		const u32 segs = DIV_ROUND_UP(r.sent_len, MSS);
		KTEST_EXPECT_EQ(t, tcpstat(c.net, TCP_MIB_RETRANSSEGS) - retrans, (unsigned long)segs);
		KTEST_EXPECT_EQ(t, netstat(c.net, KORVU_MIB_TCPSYNRETRANS) - syn_retrans, 0ul);
		KTEST_EXPECT_EQ(t, tp->total_retrans, segs);
		KTEST_EXPECT_EQ(t, tp->bytes_retrans, (u64)r.sent_len);
	}
}

// Refusals that send nothing: a buffer wholly below snd_una, and one
// whose last transmission has not left this host yet.
KTEST(tcp_xmit, retransmit_refusals)
{
	conn c(t);
	KTEST_ASSERT(t, c.ok);
	struct tcp_sock *tp = c.tp;
	struct sk_buff *skb = c.sent(ISS, 1000);
	KTEST_ASSERT(t, skb);

	/* Its clone still waits in this host's queues. */
	struct list_head anchor = skb->tcp_tsorted_anchor;
	memset(&skb->tcp_tsorted_anchor, 0, sizeof(anchor));
	struct sk_buff *clone = skb_clone(skb, GFP_KERNEL);
	skb->tcp_tsorted_anchor = anchor;
	KTEST_ASSERT(t, clone);
	clone->sk = c.sk;
	unsigned long busy = netstat(c.net, KORVU_MIB_TCPSPURIOUS_RTX_HOSTQUEUES);
	unsigned long fail = netstat(c.net, KORVU_MIB_TCPRETRANSFAIL);
	KTEST_EXPECT_EQ(t, __tcp_retransmit_skb(c.sk, skb, 1), -EBUSY);
	KTEST_EXPECT_EQ(t, netstat(c.net, KORVU_MIB_TCPSPURIOUS_RTX_HOSTQUEUES) - busy, 1ul);
	KTEST_EXPECT_EQ(t, netstat(c.net, KORVU_MIB_TCPRETRANSFAIL) - fail, 0ul);
	KTEST_EXPECT(t, test_bit(TSQ_THROTTLED, &c.sk->sk_tsq_flags));
	clone->sk = nullptr;
	kfree_skb(clone);

	/* Wholly acknowledged: a fault of the caller. */
	tp->snd_una = ISS + 1001;
	ktest_expect_warnings(t, 1);
	KTEST_EXPECT_EQ(t, __tcp_retransmit_skb(c.sk, skb, 1), -EINVAL);
	msleep(20);
	KTEST_EXPECT_EQ(t, atomic_read(&cap.count), 0);
	tp->snd_una = ISS;
}

// The give-up test: how long boundary retransmissions take with the RTO
// doubling from 200 ms (1 s while connecting) to 120 s, or the time-out
// given, against the time since the first retransmission.
KTEST(tcp_timer, retransmits_timed_out_boundaries)
{
	struct Row {
		const char *what;
		int state;
		bool usec;
		unsigned int boundary, timeout;
		u32 start;
		u64 elapsed; // ms, or µs with usec
		bool want;
	} rows[] = {
		{"15 retries: 1023 x 200 ms + 6 x 120 s, just short", TCP_ESTABLISHED, false, 15, 0, 5000, 924599, false},
		{"15 retries: 924.6 s", TCP_ESTABLISHED, false, 15, 0, 5000, 924600, true},
		{"3 retries: 3 s, just short", TCP_ESTABLISHED, false, 3, 0, 5000, 2999, false},
		{"3 retries: 3 s", TCP_ESTABLISHED, false, 3, 0, 5000, 3000, true},
		{"9 retries: the last doubling, 204.6 s", TCP_ESTABLISHED, false, 9, 0, 5000, 204600, true},
		{"10 retries: one 120 s step more, short", TCP_ESTABLISHED, false, 10, 0, 5000, 324599, false},
		{"10 retries: 324.6 s", TCP_ESTABLISHED, false, 10, 0, 5000, 324600, true},
		{"SYN-SENT, 6 retries of 1 s: 127 s, short", TCP_SYN_SENT, false, 6, 0, 5000, 126999, false},
		{"SYN-SENT, 6 retries: 127 s", TCP_SYN_SENT, false, 6, 0, 5000, 127000, true},
		{"SYN-RECV, 1 retry: 3 s", TCP_SYN_RECV, false, 1, 0, 5000, 3000, true},
		{"a user time-out of 10 s, short", TCP_ESTABLISHED, false, 15, 10000, 5000, 9999, false},
		{"a user time-out of 10 s", TCP_ESTABLISHED, false, 15, 10000, 5000, 10000, true},
		{"the millisecond clock wraps", TCP_ESTABLISHED, false, 3, 0, 0xfffff000U, 3000, true},
		{"µs stamps: one jiffy of timer slack, short", TCP_ESTABLISHED, true, 3, 0, 5000000, 2995999, false},
		{"µs stamps: one jiffy of timer slack", TCP_ESTABLISHED, true, 3, 0, 5000000, 2996000, true},
	};
	conn c(t);
	KTEST_ASSERT(t, c.ok);
	struct tcp_sock *tp = c.tp;
	for (const Row &r : rows) {
		pr_info("tcp_timer: timed out, %s\n", r.what);
		c.sk->sk_state = (u8)r.state;
		tp->tcp_usec_ts = r.usec;
		tp->retrans_stamp = r.start;
		tp->tcp_mstamp = r.usec ? (u64)r.start + r.elapsed : ((u64)r.start + r.elapsed) * 1000;
		inet_csk(c.sk)->icsk_retransmits = 1;
		KTEST_EXPECT_EQ(t, retransmits_timed_out(c.sk, r.boundary, r.timeout), r.want);
		/* Without a retransmission nothing has timed out. */
		inet_csk(c.sk)->icsk_retransmits = 0;
		KTEST_EXPECT_EQ(t, retransmits_timed_out(c.sk, r.boundary, r.timeout), false);
	}
	c.sk->sk_state = TCP_ESTABLISHED;
}

// The retransmission time-out: each expiry resends the head and doubles
// the RTO up to 120 s (an active open keeps 1 s for its first four), and
// retransmission ends the connection once it has lasted too long.
KTEST(tcp_timer, rto_backs_off_then_gives_up)
{
	struct Row {
		const char *what;
		int state;
		int rounds;
		u32 rto[12]; // after each expiry
		u64 give_up_after_ms; // then: 0 = by count at the next expiry
	} rows[] = {
		{"established", TCP_ESTABLISHED, 8, {500, 1000, 2000, 4000, 8000, 16000, 30000, 30000}, 924600},
		{"active open", TCP_SYN_SENT, 10, {250, 250, 250, 250, 500, 1000, 2000, 4000, 8000, 16000}, 0},
	};
	for (const Row &r : rows) {
		pr_info("tcp_timer: back-off, %s\n", r.what);
		conn c(t);
		KTEST_ASSERT(t, c.ok);
		struct tcp_sock *tp = c.tp;
		struct inet_connection_sock *icsk = inet_csk(c.sk);
		c.hold();
		c.sk->sk_state = (u8)r.state;
		if (r.state == TCP_SYN_SENT) {
			tp->snd_una = tp->snd_nxt = tp->snd_up = ISS - 1;
			KTEST_ASSERT(t, c.sent(ISS - 1, 0, TCPHDR_SYN));
		} else {
			KTEST_ASSERT(t, c.sent(ISS, 1000));
		}
		unsigned long timeouts = netstat(c.net, KORVU_MIB_TCPTIMEOUTS);
		unsigned long aborts = netstat(c.net, KORVU_MIB_TCPABORTONTIMEOUT);
		for (int i = 0; i < r.rounds; i++) {
			local_bh_disable();
			tcp_retransmit_timer(c.sk);
			local_bh_enable();
			KTEST_ASSERT(t, wait_segments(i + 1));
			KTEST_EXPECT_EQ(t, icsk->icsk_rto, r.rto[i]);
			KTEST_EXPECT_EQ(t, (int)icsk->icsk_retransmits, i + 1);
			KTEST_EXPECT_EQ(t, (int)icsk->icsk_pending, ICSK_TIME_RETRANS);
			KTEST_EXPECT(t, due_within(icsk->icsk_timeout, r.rto[i]));
			KTEST_EXPECT_EQ(t, be32(cap.seg[i].hdr + 4), r.state == TCP_SYN_SENT ? ISS - 1 : ISS);
		}
		KTEST_EXPECT_EQ(t, (int)icsk->icsk_backoff, r.state == TCP_SYN_SENT ? r.rounds - 4 : r.rounds);
		KTEST_EXPECT_EQ(t, netstat(c.net, KORVU_MIB_TCPTIMEOUTS) - timeouts, (unsigned long)r.rounds);
		KTEST_EXPECT_EQ(t, tp->retrans_stamp, (u32)(CLOCK_NS / 1000000));
		if (r.give_up_after_ms) {
			/* One millisecond short: one retransmission more. */
			tp->tcp_mstamp = ((u64)tp->retrans_stamp + r.give_up_after_ms - 1) * 1000;
			local_bh_disable();
			tcp_retransmit_timer(c.sk);
			local_bh_enable();
			KTEST_ASSERT(t, wait_segments(r.rounds + 1));
			tp->tcp_mstamp += 1000;
		}
		local_bh_disable();
		tcp_retransmit_timer(c.sk);
		local_bh_enable();
		msleep(20);
		KTEST_EXPECT_EQ(t, atomic_read(&cap.count), r.rounds + (r.give_up_after_ms ? 1 : 0));
		KTEST_EXPECT_EQ(t, netstat(c.net, KORVU_MIB_TCPABORTONTIMEOUT) - aborts, 1ul);
		KTEST_EXPECT_EQ(t, c.sk->sk_err, ETIMEDOUT);
		KTEST_EXPECT_EQ(t, (int)c.sk->sk_state, TCP_CLOSE);
		KTEST_EXPECT_EQ(t, tp->packets_out, 0u);
	}
}

// Arming the delayed ACK: ato within the bounds the connection allows.
KTEST(tcp_timer, delayed_ack_timeout)
{
	struct Row {
		const char *what;
		u32 ato;
		u8 pingpong;
		u32 srtt_ms;
		u32 want;
	} rows[] = {
		{"the minimum", 10, 0, 0, 10},
		{"grown", 40, 0, 0, 40},
		{"interactive", 40, 1, 0, 40},
		{"above the RTO minimum's bound", 100, 0, 0, 49},
		{"a shorter round trip", 40, 0, 80, 20},
		{"a round trip under the minimum", 40, 0, 8, 10},
	};
	for (const Row &r : rows) {
		pr_info("tcp_timer: delayed ack, %s\n", r.what);
		conn c(t);
		KTEST_ASSERT(t, c.ok);
		struct inet_connection_sock *icsk = inet_csk(c.sk);
		icsk->icsk_ack.ato = r.ato;
		icsk->icsk_ack.pingpong = r.pingpong;
		c.tp->srtt_us = r.srtt_ms * 1000 * 8;
		const unsigned long before = jiffies;
		/* Read as armed before the timer can run: it is armed on this
		 * processor, whose soft interrupts stay off until then,
		 * however long the host holds it back. */
		local_bh_disable();
		tcp_send_delayed_ack(c.sk);
		const unsigned long after = jiffies;
		const u8 pending = icsk->icsk_ack.pending;
		const bool armed = timer_pending(&icsk->icsk_delack_timer);
		const unsigned int refs = refcount_read(&c.sk->sk_refcnt);
		local_bh_enable();
		KTEST_EXPECT_GE(t, icsk->icsk_ack.timeout - before, (unsigned long)r.want);
		KTEST_EXPECT_LE(t, icsk->icsk_ack.timeout - after, (unsigned long)r.want);
		KTEST_EXPECT_EQ(t, (u32)pending, (u32)(ICSK_ACK_SCHED | ICSK_ACK_TIMER));
		KTEST_EXPECT(t, armed);
		KTEST_EXPECT_EQ(t, refs, 2u);
	}

	/* Armed already: due within a quarter of ato, the ACK goes now;
	 * later, the earlier expiry stays. The timer only leaves its work
	 * for the owner, however long the host holds this processor back. */
	conn c(t);
	KTEST_ASSERT(t, c.ok);
	c.hold();
	struct inet_connection_sock *icsk = inet_csk(c.sk);
	/* Bounds wide enough that ato is 500 ms, a quarter 125 ms. */
	icsk->icsk_rto_min = icsk->icsk_delack_max = 1000;
	icsk->icsk_ack.ato = 400;
	icsk->icsk_ack.pending = ICSK_ACK_SCHED | ICSK_ACK_TIMER;
	icsk->icsk_ack.timeout = jiffies + 1000;
	send_delayed_ack(c.sk);
	KTEST_EXPECT(t, due_within(icsk->icsk_ack.timeout, 125));
	const unsigned long earlier = jiffies + 100;
	icsk->icsk_ack.timeout = earlier;
	send_delayed_ack(c.sk);
	KTEST_EXPECT_EQ(t, icsk->icsk_ack.timeout, earlier);
	icsk->icsk_ack.timeout = jiffies;
	send_delayed_ack(c.sk);
	KTEST_ASSERT(t, wait_segments(1));
	KTEST_EXPECT_EQ(t, (u32)icsk->icsk_ack.pending, 0u);
}

// The delayed-ACK handler: early, missed (ato grows within the RTO and
// 200 ms), interactive (ato back to the minimum), nothing scheduled, a
// closed socket, and a socket a task owns (deferred, one reference).
KTEST(tcp_timer, delayed_ack_handler)
{
	struct Row {
		const char *what;
		int state;
		long due; // jiffies from now
		u8 pending;
		u32 ato, rto;
		u8 pingpong;
		bool sent;
		u32 want_ato;
		u8 want_pending;
	} rows[] = {
		{"not due yet: re-armed", TCP_ESTABLISHED, 60 * HZ, ICSK_ACK_SCHED | ICSK_ACK_TIMER, 30, 250, 0, false, 30,
		 ICSK_ACK_SCHED | ICSK_ACK_TIMER},
		{"missed: ato doubles, at most 200 ms", TCP_ESTABLISHED, -1, ICSK_ACK_SCHED | ICSK_ACK_TIMER, 30, 250, 0, true,
		 50, 0},
		{"missed: ato doubles, at most the RTO", TCP_ESTABLISHED, -1, ICSK_ACK_SCHED | ICSK_ACK_TIMER, 20, 30, 0, true,
		 30, 0},
		{"interactive: prompt ACKs again", TCP_ESTABLISHED, -1, ICSK_ACK_SCHED | ICSK_ACK_TIMER, 40, 250, 1, true, 10,
		 0},
		{"timer without a scheduled ACK", TCP_ESTABLISHED, -1, ICSK_ACK_TIMER, 30, 250, 0, false, 30, 0},
		{"closed socket", TCP_CLOSE, -1, ICSK_ACK_SCHED | ICSK_ACK_TIMER, 30, 250, 0, false, 30,
		 ICSK_ACK_SCHED | ICSK_ACK_TIMER},
	};
	for (const Row &r : rows) {
		pr_info("tcp_timer: delayed ack handler, %s\n", r.what);
		conn c(t);
		KTEST_ASSERT(t, c.ok);
		struct inet_connection_sock *icsk = inet_csk(c.sk);
		c.sk->sk_state = (u8)r.state;
		icsk->icsk_ack.pending = r.pending;
		icsk->icsk_ack.timeout = jiffies + r.due;
		icsk->icsk_ack.ato = r.ato;
		icsk->icsk_rto = r.rto;
		icsk->icsk_ack.pingpong = r.pingpong;
		unsigned long delayed = netstat(c.net, KORVU_MIB_DELAYEDACKS);
		local_bh_disable();
		tcp_delack_timer_handler(c.sk);
		local_bh_enable();
		if (r.sent)
			KTEST_ASSERT(t, wait_segments(1));
		else
			msleep(20);
		KTEST_EXPECT_EQ(t, atomic_read(&cap.count), r.sent ? 1 : 0);
		KTEST_EXPECT_EQ(t, netstat(c.net, KORVU_MIB_DELAYEDACKS) - delayed, r.sent ? 1ul : 0ul);
		KTEST_EXPECT_EQ(t, icsk->icsk_ack.ato, r.want_ato);
		KTEST_EXPECT_EQ(t, (u32)icsk->icsk_ack.pending, (u32)r.want_pending);
		KTEST_EXPECT_EQ(t, timer_pending(&icsk->icsk_delack_timer), r.due > 0 && r.state != TCP_CLOSE);
		if (r.pingpong)
			KTEST_EXPECT_EQ(t, (u32)icsk->icsk_ack.pingpong, 0u);
	}

	/* A task owns the socket: the work waits for it, holding one
	 * reference, and nothing is sent. */
	conn c(t);
	KTEST_ASSERT(t, c.ok);
	struct inet_connection_sock *icsk = inet_csk(c.sk);
	icsk->icsk_ack.pending = ICSK_ACK_SCHED | ICSK_ACK_TIMER;
	icsk->icsk_ack.timeout = jiffies - 1;
	unsigned long locked = netstat(c.net, KORVU_MIB_DELAYEDACKLOCKED);
	c.sk->sk_lock.owned = 1;
	sock_hold(c.sk); // the armed timer's
	local_bh_disable();
	tcp_delack_timer(&icsk->icsk_delack_timer);
	local_bh_enable();
	c.sk->sk_lock.owned = 0;
	KTEST_EXPECT_EQ(t, netstat(c.net, KORVU_MIB_DELAYEDACKLOCKED) - locked, 1ul);
	KTEST_EXPECT(t, test_bit(TCP_DELACK_TIMER_DEFERRED, &c.sk->sk_tsq_flags));
	KTEST_EXPECT_EQ(t, refcount_read(&c.sk->sk_refcnt), 2u);
	KTEST_EXPECT_EQ(t, (u32)icsk->icsk_ack.pending, (u32)(ICSK_ACK_SCHED | ICSK_ACK_TIMER));
	msleep(20);
	KTEST_EXPECT_EQ(t, atomic_read(&cap.count), 0);

	/* The owner's release runs it: the ACK goes, the deferral's
	 * reference with it. */
	tcp_release_cb(c.sk);
	KTEST_ASSERT(t, wait_segments(1));
	KTEST_EXPECT_EQ(t, cap.seg[0].hdr[13], TCPHDR_ACK);
	KTEST_EXPECT(t, !test_bit(TCP_DELACK_TIMER_DEFERRED, &c.sk->sk_tsq_flags));
	KTEST_EXPECT_EQ(t, refcount_read(&c.sk->sk_refcnt), 1u);
	KTEST_EXPECT_EQ(t, (u32)icsk->icsk_ack.pending, 0u);
}

// A retransmission time-out that finds the socket owned waits for the
// owner, who resends on release.
KTEST(tcp_timer, write_timer_deferred_to_the_owner)
{
	conn c(t);
	KTEST_ASSERT(t, c.ok);
	struct inet_connection_sock *icsk = inet_csk(c.sk);
	KTEST_ASSERT(t, c.sent(ISS, 1000));
	/* Half a minute, so that the time-out the resend re-arms (doubled)
	 * cannot come before the case has judged. */
	const u32 rto0 = 30 * HZ;
	icsk->icsk_rto = rto0;
	icsk->icsk_pending = ICSK_TIME_RETRANS;
	icsk->icsk_timeout = jiffies - 1;
	c.sk->sk_lock.owned = 1;
	sock_hold(c.sk); // the armed timer's
	local_bh_disable();
	tcp_write_timer(&icsk->icsk_retransmit_timer);
	local_bh_enable();
	c.sk->sk_lock.owned = 0;
	KTEST_EXPECT(t, test_bit(TCP_WRITE_TIMER_DEFERRED, &c.sk->sk_tsq_flags));
	KTEST_EXPECT_EQ(t, refcount_read(&c.sk->sk_refcnt), 2u);
	msleep(20);
	KTEST_EXPECT_EQ(t, atomic_read(&cap.count), 0);
	KTEST_EXPECT_EQ(t, (int)icsk->icsk_retransmits, 0);

	local_bh_disable();
	tcp_release_cb(c.sk);
	local_bh_enable();
	KTEST_ASSERT(t, wait_segments(1));
	KTEST_EXPECT_EQ(t, be32(cap.seg[0].hdr + 4), ISS);
	KTEST_EXPECT_EQ(t, (int)icsk->icsk_retransmits, 1);
	KTEST_EXPECT_EQ(t, icsk->icsk_rto, 2 * rto0);
	/* The deferral's reference went; the re-armed timer holds one. */
	KTEST_EXPECT(t, !test_bit(TCP_WRITE_TIMER_DEFERRED, &c.sk->sk_tsq_flags));
	KTEST_EXPECT_EQ(t, refcount_read(&c.sk->sk_refcnt), 2u);
	KTEST_EXPECT(t, timer_pending(&icsk->icsk_retransmit_timer));
}

// The wheel runs the delayed ACK no earlier than its deadline, and the
// timer's reference goes with it.
KTEST(tcp_timer, delayed_ack_fires_at_its_deadline)
{
	conn c(t);
	KTEST_ASSERT(t, c.ok);
	struct inet_connection_sock *icsk = inet_csk(c.sk);
	icsk->icsk_ack.ato = TCP_ATO_MIN;
	send_delayed_ack(c.sk);
	const unsigned long deadline = icsk->icsk_ack.timeout;
	KTEST_ASSERT(t, wait_segments(1));
	KTEST_EXPECT(t, time_after_eq(cap.seg[0].at, deadline));
	KTEST_EXPECT_EQ(t, cap.seg[0].hdr[13], TCPHDR_ACK);
	KTEST_EXPECT_EQ(t, be32(cap.seg[0].hdr + 8), PEER_NXT);
	for (int i = 0; i < 100 && refcount_read(&c.sk->sk_refcnt) != 1; i++)
		msleep(5);
	KTEST_EXPECT_EQ(t, refcount_read(&c.sk->sk_refcnt), 1u);
	KTEST_EXPECT_EQ(t, (u32)icsk->icsk_ack.pending, 0u);
}

// The compressed-ACK timer sends one ACK for the ones it held back, and
// nothing when they were already sent.
KTEST(tcp_timer, compressed_ack_kick)
{
	struct Row {
		const char *what;
		u8 compressed;
		int sent;
		unsigned long counted;
	} rows[] = {
		{"three held back", 3, 1, 2},
		{"already sent", 0, 0, 0},
	};
	for (const Row &r : rows) {
		pr_info("tcp_timer: compressed, %s\n", r.what);
		conn c(t);
		KTEST_ASSERT(t, c.ok);
		c.tp->compressed_ack = r.compressed;
		unsigned long compressed = netstat(c.net, KORVU_MIB_TCPACKCOMPRESSED);
		sock_hold(c.sk); // the armed timer's
		local_bh_disable();
		KTEST_EXPECT_EQ(t, tcp_compressed_ack_kick(&c.tp->compressed_ack_timer), HRTIMER_NORESTART);
		local_bh_enable();
		if (r.sent)
			KTEST_ASSERT(t, wait_segments(r.sent));
		else
			msleep(20);
		KTEST_EXPECT_EQ(t, atomic_read(&cap.count), r.sent);
		KTEST_EXPECT_EQ(t, netstat(c.net, KORVU_MIB_TCPACKCOMPRESSED) - compressed, r.counted);
		KTEST_EXPECT_EQ(t, (u32)c.tp->compressed_ack, 0u);
		KTEST_EXPECT_EQ(t, refcount_read(&c.sk->sk_refcnt), 1u);
	}

	/* The delayed-ACK timer flushes held-back ACKs first: one goes, the
	 * others are counted, and the compressed-ACK timer's reference is
	 * given back with it. */
	conn c(t);
	KTEST_ASSERT(t, c.ok);
	c.tp->compressed_ack = 3;
	sock_hold(c.sk); // the compressed-ACK timer's
	hrtimer_start_range_ns(&c.tp->compressed_ack_timer, ns_to_ktime(NSEC_PER_SEC), 0, HRTIMER_MODE_REL_PINNED_SOFT);
	inet_csk(c.sk)->icsk_ack.pending = ICSK_ACK_TIMER;
	unsigned long compressed = netstat(c.net, KORVU_MIB_TCPACKCOMPRESSED);
	local_bh_disable();
	tcp_delack_timer_handler(c.sk);
	local_bh_enable();
	KTEST_ASSERT(t, wait_segments(1));
	KTEST_EXPECT_EQ(t, netstat(c.net, KORVU_MIB_TCPACKCOMPRESSED) - compressed, 2ul);
	KTEST_EXPECT_EQ(t, (u32)c.tp->compressed_ack, 0u);
	KTEST_EXPECT(t, !hrtimer_active(&c.tp->compressed_ack_timer));
	KTEST_EXPECT_EQ(t, refcount_read(&c.sk->sk_refcnt), 1u);
}

// Zero-window probes within a user time-out: never later than what is
// left of it, and never sooner than 2 jiffies.
KTEST(tcp_timer, probe0_within_user_timeout)
{
	struct Row {
		const char *what;
		u32 user_timeout_ms;
		long started; // jiffies ago; -1: not probing
		u32 when;
		u32 lo, hi;
	} rows[] = {
		{"no user time-out", 0, 100, 500, 500, 500},
		{"not probing yet", 1000, -1, 500, 500, 500},
		{"10 ms, probing long since: 2 jiffies still", 10, 10000, 500, 2, 2},
		{"1 s, just started: what is left", 1000, 0, 500, 150, 250},
		{"1 s, just started: a shorter interval stays", 1000, 0, 100, 100, 100},
	};
	conn c(t);
	KTEST_ASSERT(t, c.ok);
	struct inet_connection_sock *icsk = inet_csk(c.sk);
	for (const Row &r : rows) {
		pr_info("tcp_timer: probe0, %s\n", r.what);
		icsk->icsk_user_timeout = r.user_timeout_ms;
		icsk->icsk_probes_tstamp = r.started < 0 ? 0 : (u32)(jiffies - (unsigned long)r.started);
		if (r.started >= 0 && !icsk->icsk_probes_tstamp)
			icsk->icsk_probes_tstamp = 1;
		const u32 got = tcp_clamp_probe0_to_user_timeout(c.sk, r.when);
		KTEST_EXPECT_GE(t, got, r.lo);
		KTEST_EXPECT_LE(t, got, r.hi);
	}
}

// Acknowledged bytes off the front of a paged buffer: whole fragments
// released, the first partly eaten one moved on, the rest moved down.
KTEST(tcp_xmit, trim_head_of_a_paged_buffer)
{
	conn c(t);
	KTEST_ASSERT(t, c.ok);
	struct sk_buff *skb = c.paged(ISS, 3000, 1000);
	KTEST_ASSERT(t, skb);
	struct page *first = skb_frag_page(&skb_shinfo(skb)->frags[0]);
	get_page(first);
	const int refs = page_ref_count(first);

	KTEST_EXPECT_EQ(t, __pskb_trim_head(skb, 1500), 1500);
	KTEST_EXPECT_EQ(t, page_ref_count(first), refs - 1);
	put_page(first);
	const struct skb_shared_info *sh = skb_shinfo(skb);
	KTEST_EXPECT_EQ(t, (int)sh->nr_frags, 2);
	KTEST_EXPECT_EQ(t, skb_frag_size(&sh->frags[0]), 500u);
	KTEST_EXPECT_EQ(t, sh->frags[0].offset, 600u);
	KTEST_EXPECT_EQ(t, skb_frag_size(&sh->frags[1]), 1000u);
	KTEST_EXPECT_EQ(t, skb->len, 1500u);
	KTEST_EXPECT_EQ(t, skb->data_len, 1500u);
	u8 b = 0;
	KTEST_EXPECT_EQ(t, skb_copy_bits(skb, 0, &b, 1), 0);
	KTEST_EXPECT_EQ(t, b, (u8)(0x40 + 1500));

	/* Retransmitting it after the peer acknowledged 600 bytes more: the
	 * trim runs through the fragments and the rest goes from snd_una. */
	TCP_SKB_CB(skb)->seq = ISS + 1500;
	c.tp->snd_una = ISS + 2100;
	KTEST_EXPECT_EQ(t, __tcp_retransmit_skb(c.sk, skb, 1), 0);
	KTEST_ASSERT(t, wait_segments(1));
	KTEST_EXPECT_EQ(t, be32(cap.seg[0].hdr + 4), ISS + 2100);
	KTEST_EXPECT_EQ(t, cap.seg[0].len - doff(cap.seg[0]), 900u);
	KTEST_EXPECT_EQ(t, cap.seg[0].first_byte, (u8)(0x40 + 2100));
	KTEST_EXPECT(t, cap.seg[0].checksum_ok);
}

// Small buffers after a retransmitted one go with it while they fit its
// MSS and the peer's window, never over a SACKed one, and not at all
// when collapsing is off.
KTEST(tcp_xmit, retransmit_collapses_small_buffers)
{
	struct Row {
		const char *what;
		u32 snd_wnd;
		int sacked; // index of a SACKed buffer, -1 none
		u8 collapse;
		int merged; // buffers merged into the first
	} rows[] = {
		{"three of 300 fit one MSS", 65535, -1, 1, 2},
		{"the third would cross the window's edge", 650, -1, 1, 1},
		{"never over a SACKed buffer", 65535, 1, 1, 0},
		{"collapsing off", 65535, -1, 0, 0},
	};
	for (const Row &r : rows) {
		pr_info("tcp_xmit: collapse, %s\n", r.what);
		conn c(t);
		KTEST_ASSERT(t, c.ok);
		struct tcp_sock *tp = c.tp;
		c.net->ipv4.sysctl_tcp_retrans_collapse = r.collapse;
		tp->rx_opt.sack_ok = 1;
		struct sk_buff *b[4];
		for (int i = 0; i < 4; i++) {
			b[i] = c.paged(ISS + 300 * i, 300, 300, i == 2 ? (TCPHDR_ACK | TCPHDR_PSH) : TCPHDR_ACK);
			KTEST_ASSERT(t, b[i]);
		}
		/* The fourth is long enough never to fit. */
		if (r.sacked >= 0) {
			TCP_SKB_CB(b[r.sacked])->sacked |= TCPCB_SACKED_ACKED;
			tp->sacked_out = 1;
		}
		tp->snd_wnd = r.snd_wnd;
		const u32 packets = tp->packets_out;

		KTEST_EXPECT_EQ(t, __tcp_retransmit_skb(c.sk, b[0], 1), 0);
		KTEST_ASSERT(t, wait_segments(1));
		const u32 want_len = 300u * (u32)(1 + r.merged);
		KTEST_EXPECT_EQ(t, cap.seg[0].len - doff(cap.seg[0]), want_len);
		KTEST_EXPECT_EQ(t, TCP_SKB_CB(b[0])->end_seq, ISS + want_len);
		KTEST_EXPECT_EQ(t, b[0]->len, want_len);
		KTEST_EXPECT_EQ(t, tp->packets_out, packets - (u32)r.merged);
		/* PSH came over with the third buffer's data. */
		KTEST_EXPECT_EQ(t, (TCP_SKB_CB(b[0])->tcp_flags & TCPHDR_PSH) != 0, r.merged == 2);
		KTEST_EXPECT(t, skb_rb_next(b[0]) == b[1 + r.merged]);
		u8 last = 0;
		KTEST_EXPECT_EQ(t, skb_copy_bits(b[0], (int)want_len - 1, &last, 1), 0);
		KTEST_EXPECT_EQ(t, last, (u8)(0x40 + want_len - 1));
	}
}

// A buffer whose headroom reached 65535 bytes goes as a private copy
// with ordinary headroom; the queued one still gets its send time.
KTEST(tcp_xmit, retransmit_copies_a_buffer_with_huge_headroom)
{
	conn c(t);
	KTEST_ASSERT(t, c.ok);
	struct tcp_sock *tp = c.tp;
	struct sk_buff *skb = alloc_skb(66000 + 1000, GFP_KERNEL);
	KTEST_ASSERT(t, skb);
	skb_reserve(skb, 66000);
	memset(skb_put(skb, 1000), 0x77, 1000);
	skb->ip_summed = CHECKSUM_PARTIAL;
	struct tcp_skb_cb *cb = TCP_SKB_CB(skb);
	memset(cb, 0, sizeof(*cb));
	cb->seq = ISS;
	cb->end_seq = ISS + 1000;
	cb->tcp_flags = TCPHDR_ACK;
	cb->tcp_gso_segs = 1;
	sk_wmem_queued_add(c.sk, (int)skb->truesize);
	sk_mem_charge(c.sk, (int)skb->truesize);
	tcp_rbtree_insert(&c.sk->tcp_rtx_queue, skb);
	list_add_tail(&skb->tcp_tsorted_anchor, &tp->tsorted_sent_queue);
	tp->packets_out = 1;
	tp->snd_nxt = tp->write_seq = ISS + 1000;
	KTEST_ASSERT(t, c.sent(ISS + 1000, 100));
	skb->skb_mstamp_ns = 1;
	tp->tcp_wstamp_ns = CLOCK_NS + 7;

	KTEST_EXPECT_EQ(t, __tcp_retransmit_skb(c.sk, skb, 1), 0);
	KTEST_ASSERT(t, wait_segments(1));
	KTEST_EXPECT_EQ(t, cap.seg[0].len, 1020u);
	KTEST_EXPECT_EQ(t, cap.seg[0].first_byte, 0x77);
	KTEST_EXPECT(t, cap.seg[0].checksum_ok);
	/* Not cloned: the queued buffer's header room is untouched. */
	KTEST_EXPECT(t, !skb->cloned);
	KTEST_EXPECT_EQ(t, skb_headroom(skb), 66000u);
	KTEST_EXPECT_EQ(t, skb->skb_mstamp_ns, CLOCK_NS + 7);
	KTEST_EXPECT(t, tp->tsorted_sent_queue.prev == &skb->tcp_tsorted_anchor);
}

// A closed peer window with data waiting: each probe timer sends a probe
// below snd_una and backs off (doubling, within 120 s), until
// tcp_retries2 probes went unanswered; a user time-out ends it sooner.
KTEST(tcp_timer, zero_window_probes_back_off_then_give_up)
{
	struct Row {
		const char *what;
		u32 user_timeout_ms;
		int probes; // sent before giving up
	} rows[] = {
		{"tcp_retries2 probes", 0, 15},
		{"a user time-out of 10 ms", 10, 1},
	};
	for (const Row &r : rows) {
		pr_info("tcp_timer: zero window, %s\n", r.what);
		conn c(t);
		KTEST_ASSERT(t, c.ok);
		struct inet_connection_sock *icsk = inet_csk(c.sk);
		c.hold();
		struct sk_buff *skb = c.data(ISS, 500);
		KTEST_ASSERT(t, skb);
		__skb_queue_tail(&c.sk->sk_write_queue, skb);
		c.tp->write_seq = ISS + 500;
		c.tp->snd_wnd = 0;
		icsk->icsk_user_timeout = r.user_timeout_ms;
		unsigned long probes = netstat(c.net, KORVU_MIB_TCPWINPROBE);
		unsigned long aborts = netstat(c.net, KORVU_MIB_TCPABORTONTIMEOUT);
		for (int i = 0; i <= r.probes; i++) {
			icsk->icsk_pending = ICSK_TIME_PROBE0;
			icsk->icsk_timeout = jiffies - 1;
			if (r.user_timeout_ms && i == r.probes)
				icsk->icsk_probes_tstamp = (u32)jiffies - 1000;
			local_bh_disable();
			tcp_write_timer_handler(c.sk);
			local_bh_enable();
			if (i == r.probes)
				break;
			KTEST_EXPECT_EQ(t, (int)icsk->icsk_probes_out, i + 1);
			KTEST_EXPECT_EQ(t, (int)icsk->icsk_pending, ICSK_TIME_PROBE0);
			const unsigned long want = min((unsigned long)TCP_TIMEOUT_INIT << min(i + 1, 10), (unsigned long)TCP_RTO_MAX);
			if (!r.user_timeout_ms)
				KTEST_EXPECT(t, due_within(icsk->icsk_timeout, want));
			KTEST_EXPECT_NE(t, icsk->icsk_probes_tstamp, 0u);
			KTEST_ASSERT(t, wait_segments(i + 1));
			const seen_segment &s = cap.seg[i];
			KTEST_EXPECT_EQ(t, be32(s.hdr + 4), ISS - 1);
			KTEST_EXPECT_EQ(t, s.len, 20u);
		}
		msleep(20);
		KTEST_EXPECT_EQ(t, atomic_read(&cap.count), r.probes);
		KTEST_EXPECT_EQ(t, netstat(c.net, KORVU_MIB_TCPWINPROBE) - probes, (unsigned long)r.probes);
		KTEST_EXPECT_EQ(t, netstat(c.net, KORVU_MIB_TCPABORTONTIMEOUT) - aborts, 1ul);
		KTEST_EXPECT_EQ(t, c.sk->sk_err, ETIMEDOUT);
		KTEST_EXPECT_EQ(t, (int)c.sk->sk_state, TCP_CLOSE);
	}
}

// Keepalive: nothing before the idle time, probes every interval after
// it, and a reset with ETIMEDOUT once the probes went unanswered.
KTEST(tcp_timer, keepalive_probes_then_resets)
{
	conn c(t);
	KTEST_ASSERT(t, c.ok);
	struct tcp_sock *tp = c.tp;
	struct inet_connection_sock *icsk = inet_csk(c.sk);
	sock_set_flag(c.sk, SOCK_KEEPOPEN);
	/* The case calls the handler itself, and on a socket this thread
	 * owned it would only re-arm itself: so instead of holding the
	 * socket, every time here is far longer than a host holds this
	 * processor back, and the timer the handler arms never fires
	 * before the next call. */
	tp->keepalive_time = 100 * HZ;
	tp->keepalive_intvl = 50 * HZ;
	tp->keepalive_probes = 2;
	auto fire = [&] {
		sock_hold(c.sk); // the armed timer's
		local_bh_disable();
		tcp_keepalive_timer(&c.sk->sk_timer);
		local_bh_enable();
	};

	/* Idle 30 of 100 s: the timer waits for the rest. */
	tp->rcv_tstamp = icsk->icsk_ack.lrcvtime = (u32)jiffies - 30 * HZ;
	fire();
	KTEST_EXPECT(t, timer_pending(&c.sk->sk_timer));
	KTEST_EXPECT(t, due_within(c.sk->sk_timer.expires, 70 * HZ));
	KTEST_EXPECT(t, time_after(c.sk->sk_timer.expires, jiffies + 40 * HZ));

	/* Idle long enough: a probe each time, then the reset. */
	tp->rcv_tstamp = icsk->icsk_ack.lrcvtime = (u32)jiffies - 1000 * HZ;
	unsigned long keepalives = netstat(c.net, KORVU_MIB_TCPKEEPALIVE);
	unsigned long rsts = tcpstat(c.net, TCP_MIB_OUTRSTS);
	for (int i = 0; i < 2; i++) {
		fire();
		KTEST_EXPECT(t, due_within(c.sk->sk_timer.expires, 50 * HZ));
		KTEST_EXPECT_EQ(t, (int)icsk->icsk_probes_out, i + 1);
		KTEST_ASSERT(t, wait_segments(i + 1));
		KTEST_EXPECT_EQ(t, be32(cap.seg[i].hdr + 4), ISS - 1);
	}
	KTEST_EXPECT_EQ(t, netstat(c.net, KORVU_MIB_TCPKEEPALIVE) - keepalives, 2ul);
	/* Then the reset, really sent: ACK|RST at snd_nxt. */
	fire();
	KTEST_ASSERT(t, wait_segments(3));
	KTEST_EXPECT_EQ(t, cap.seg[2].hdr[13] & (TCPHDR_RST | TCPHDR_ACK | TCPHDR_SYN | TCPHDR_FIN),
			TCPHDR_RST | TCPHDR_ACK);
	KTEST_EXPECT_EQ(t, be32(cap.seg[2].hdr + 4), tp->snd_nxt);
	KTEST_EXPECT_EQ(t, cap.seg[2].len, (u32)(cap.seg[2].hdr[12] >> 4) * 4);
	KTEST_EXPECT_EQ(t, tcpstat(c.net, TCP_MIB_OUTRSTS) - rsts, 1ul);
	KTEST_EXPECT_EQ(t, c.sk->sk_err, ETIMEDOUT);
	KTEST_EXPECT_EQ(t, (int)c.sk->sk_state, TCP_CLOSE);
	/* Finishing stopped the timer and gave its reference back. */
	KTEST_EXPECT(t, !timer_pending(&c.sk->sk_timer));
	KTEST_EXPECT_EQ(t, refcount_read(&c.sk->sk_refcnt), 1u);
}

namespace {

struct task_struct *failing_task;
bool fail_skb_heads(struct kmem_cache *s, size_t, gfp_t)
{
	return current == failing_task && s == net_hotdata.skbuff_cache;
}

} // namespace

// No copy can be made of a buffer whose data an earlier clone still
// shares: -ENOBUFS, nothing sent, no header written, no counter or
// window moved; once the copy can be made it goes.
KTEST(tcp_xmit, no_copy_no_segment)
{
	conn c(t);
	KTEST_ASSERT(t, c.ok);
	struct tcp_sock *tp = c.tp;
	c.hold();
	struct sk_buff *skb = c.sent(ISS, 100);
	KTEST_ASSERT(t, skb);
	/* A clone still in flight shares the data. */
	struct list_head anchor = skb->tcp_tsorted_anchor;
	memset(&skb->tcp_tsorted_anchor, 0, sizeof(anchor));
	struct sk_buff *clone = skb_clone(skb, GFP_KERNEL);
	skb->tcp_tsorted_anchor = anchor;
	KTEST_ASSERT(t, clone);
	const u32 rcv_wnd = tp->rcv_wnd, segs_out = tp->segs_out;
	const unsigned long out = tcpstat(c.net, TCP_MIB_OUTSEGS);
	u8 cb[sizeof(skb->cb)];
	memcpy(cb, skb->cb, sizeof(cb));

	failing_task = current;
	failslab_hook = fail_skb_heads;
	const int err = tcp_transmit_skb(c.sk, skb, 1, GFP_ATOMIC);
	failslab_hook = nullptr;
	failing_task = nullptr;
	KTEST_EXPECT_EQ(t, err, -ENOBUFS);
	msleep(20);
	KTEST_EXPECT_EQ(t, atomic_read(&cap.count), 0);
	KTEST_EXPECT_EQ(t, skb->len, 100u);
	KTEST_EXPECT_EQ(t, skb_headroom(skb), MAX_TCP_HEADER);
	KTEST_EXPECT_EQ(t, memcmp(cb, skb->cb, sizeof(cb)), 0);
	KTEST_EXPECT_EQ(t, tp->rcv_wnd, rcv_wnd);
	KTEST_EXPECT_EQ(t, tp->segs_out, segs_out);
	KTEST_EXPECT_EQ(t, tcpstat(c.net, TCP_MIB_OUTSEGS), out);
	KTEST_EXPECT(t, tp->tsorted_sent_queue.next == &skb->tcp_tsorted_anchor);

	/* With memory the private copy goes, leaving the queued buffer's
	 * data to the clone. */
	KTEST_EXPECT_EQ(t, tcp_transmit_skb(c.sk, skb, 1, GFP_ATOMIC), 0);
	KTEST_ASSERT(t, wait_segments(1));
	KTEST_EXPECT_EQ(t, cap.seg[0].len, 120u);
	KTEST_EXPECT_EQ(t, cap.seg[0].first_byte, 0x40);
	KTEST_EXPECT(t, cap.seg[0].checksum_ok);
	KTEST_EXPECT_EQ(t, skb_headroom(skb), MAX_TCP_HEADER);
	kfree_skb(clone);
}


// Re-arming the retransmission timer: cleared with nothing in flight,
// the full time-out after a send, what is left of the head's time-out
// while a loss probe or reordering time-out holds the timer, untouched
// while a passive fast open's SYN-ACK owns it.
KTEST(tcp_timer, rearm_rto)
{
	struct Row {
		const char *what;
		bool in_flight;
		u8 pending;
		bool fastopen;
		u8 want_pending;
		unsigned long lo, hi; // jiffies from now
	} rows[] = {
		{"nothing in flight", false, ICSK_TIME_RETRANS, false, 0, 0, 0},
		{"after a send", true, 0, false, ICSK_TIME_RETRANS, TCP_TIMEOUT_INIT, TCP_TIMEOUT_INIT + 1},
		{"over a loss probe: the head's rest", true, ICSK_TIME_LOSS_PROBE, false, ICSK_TIME_RETRANS,
		 TCP_TIMEOUT_INIT - msecs_to_jiffies(40), TCP_TIMEOUT_INIT - msecs_to_jiffies(40) + 1},
		{"over a reordering time-out", true, ICSK_TIME_REO_TIMEOUT, false, ICSK_TIME_RETRANS,
		 TCP_TIMEOUT_INIT - msecs_to_jiffies(40), TCP_TIMEOUT_INIT - msecs_to_jiffies(40) + 1},
		{"a fast open's SYN-ACK", true, ICSK_TIME_LOSS_PROBE, true, ICSK_TIME_LOSS_PROBE, 0, 0},
	};
	conn c(t);
	KTEST_ASSERT(t, c.ok);
	/* Each row arms the retransmission timer: judged before it fires. */
	c.hold();
	KTEST_ASSERT(t, c.sent(ISS, 1000));
	const u32 packets_out = c.tp->packets_out;
	struct inet_connection_sock *icsk = inet_csk(c.sk);
	static struct request_sock fake_req;
	for (const Row &r : rows) {
		pr_info("tcp_timer: rearm, %s\n", r.what);
		c.tp->packets_out = r.in_flight ? packets_out : 0;
		icsk->icsk_pending = r.pending;
		icsk->icsk_timeout = 0;
		c.tp->fastopen_rsk = r.fastopen ? &fake_req : nullptr;
		// The timer is armed from the clock at some moment between the
		// two reads: a loaded host may let ticks pass in between.
		const unsigned long before = jiffies;
		tcp_rearm_rto(c.sk);
		const unsigned long after = jiffies;
		KTEST_EXPECT_EQ(t, (int)icsk->icsk_pending, (int)r.want_pending);
		if (r.want_pending == ICSK_TIME_RETRANS) {
			KTEST_EXPECT_GE(t, icsk->icsk_timeout - before, r.lo);
			KTEST_EXPECT_LE(t, icsk->icsk_timeout - after, r.hi);
		} else {
			KTEST_EXPECT_EQ(t, icsk->icsk_timeout, 0UL);
		}
	}
	c.tp->fastopen_rsk = nullptr;
	c.tp->packets_out = packets_out;
	inet_csk_clear_xmit_timers(c.sk);
}

// A SACK shift refuses to build a buffer of 65,535 x 8 bytes or more,
// or of more than 65,535 segments, and otherwise moves page data.
KTEST(tcp_xmit, sack_shift_limits)
{
	conn c(t);
	KTEST_ASSERT(t, c.ok);
	struct sk_buff *to = c.paged(ISS, 1000, 1000);
	struct sk_buff *from = c.paged(ISS + 1000, 1000, 1000);
	KTEST_ASSERT(t, to && from);

	struct Row {
		const char *what;
		unsigned int to_len; // what to's length is taken to be
		u16 to_segs;
		int shiftlen, want;
	} rows[] = {
		{"just below the byte limit", 524279 - 100, 1, 100, 100},
		{"at the byte limit", 524280 - 100, 1, 100, 0},
		{"too many segments", 1000, 65535, 100, 0},
		{"an ordinary shift", 1100, 1, 100, 100},
	};
	for (const Row &r : rows) {
		pr_info("tcp_xmit: shift, %s\n", r.what);
		/* Only the length is pretended: the shift adds to it. */
		const unsigned int real_len = to->len;
		const u16 real_segs = TCP_SKB_CB(to)->tcp_gso_segs;
		to->len = r.to_len;
		TCP_SKB_CB(to)->tcp_gso_segs = r.to_segs;
		const int got = tcp_skb_shift(to, from, 1, r.shiftlen);
		KTEST_EXPECT_EQ(t, got, r.want);
		KTEST_EXPECT_EQ(t, to->len, r.to_len + (unsigned int)got);
		to->len = real_len + (unsigned int)got;
		TCP_SKB_CB(to)->tcp_gso_segs = real_segs;
	}
	KTEST_EXPECT_EQ(t, to->len, 1200u);
	KTEST_EXPECT_EQ(t, from->len, 800u);
	u8 b = 0;
	KTEST_EXPECT_EQ(t, skb_copy_bits(to, 1199, &b, 1), 0);
	KTEST_EXPECT_EQ(t, b, (u8)(0x40 + 1199));
}

// Transmit time-stamp keys of a connection start at its oldest
// unacknowledged byte, or at the next byte to send when asked.
KTEST(tcp_xmit, timestamp_keys_start_at_the_stream)
{
	conn c(t);
	KTEST_ASSERT(t, c.ok);
	KTEST_ASSERT(t, c.sent(ISS, 1000));
	KTEST_ASSERT(t, c.tp->write_seq == ISS + 1000 && c.tp->snd_una == ISS);
	const struct {
		int flags;
		u32 want;
	} rows[] = {
		{SOF_TIMESTAMPING_OPT_ID, ISS},
		{SOF_TIMESTAMPING_OPT_ID | SOF_TIMESTAMPING_OPT_ID_TCP, ISS + 1000},
	};
	for (const auto &r : rows) {
		c.sk->sk_tsflags = 0;
		struct so_timestamping ts = {r.flags, 0};
		KTEST_EXPECT_EQ(t, sock_set_timestamping(c.sk, SO_TIMESTAMPING_NEW, ts), 0);
		KTEST_EXPECT_EQ(t, (u32)atomic_read(&c.sk->sk_tskey), r.want);
	}
	c.sk->sk_tsflags = 0;
}

// IP options on a connection count in its header length, so its
// segment size shrinks by their length, and grows back when they go.
KTEST(tcp_xmit, ip_options_make_room_in_the_segment)
{
	conn c(t);
	KTEST_ASSERT(t, c.ok);
	struct inet_connection_sock *icsk = inet_csk(c.sk);
	icsk->icsk_af_ops = &ipv4_specific;
	icsk->icsk_sync_mss = tcp_sync_mss;
	inet_set_bit(INET_FLAGS_IS_ICSK, c.sk);
	icsk->icsk_pmtu_cookie = 1500;
	c.tp->rx_opt.mss_clamp = 1460;
	c.tp->max_window = 1 << 20;
	tcp_sync_mss(c.sk, icsk->icsk_pmtu_cookie);
	const u32 mss = c.tp->mss_cache;

	static u8 nops[8] = {IPOPT_NOOP, IPOPT_NOOP, IPOPT_NOOP, IPOPT_NOOP,
			     IPOPT_NOOP, IPOPT_NOOP, IPOPT_NOOP, IPOPT_END};
	KTEST_EXPECT_EQ(t, ip_setsockopt(c.sk, IPPROTO_IP, IP_OPTIONS, KERNEL_SOCKPTR(nops), sizeof(nops)), 0);
	KTEST_EXPECT_EQ(t, (int)icsk->icsk_ext_hdr_len, 8);
	KTEST_EXPECT_EQ(t, c.tp->mss_cache, mss - 8);
	KTEST_EXPECT_EQ(t, ip_setsockopt(c.sk, IPPROTO_IP, IP_OPTIONS, KERNEL_SOCKPTR(nops), 0), 0);
	KTEST_EXPECT_EQ(t, (int)icsk->icsk_ext_hdr_len, 0);
	KTEST_EXPECT_EQ(t, c.tp->mss_cache, mss);
}

} // namespace tcp_xmit_ktest
