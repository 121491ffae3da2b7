// Data reception on a connection record: in-sequence and out-of-order
// segments in any order against a model of the byte stream (holes filled
// in any order, overlaps trimmed, duplicates), the D-SACK block's edges,
// the SACK blocks' recency order, the windows that refuse data, FIN in
// every state, collapsing and pruning under a small receive buffer, and
// the reader and writer wake-ups.
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <vector>

#include <korvu/net_namespace.h>
#include <korvu/percpu.h>
#include <korvu/skbuff.h>
#include <korvu/slab.h>
#include <korvu/snmp.h>
#include <korvu/ipv6.h>
#include <korvu/string.h>
#include <korvu/tcp.h>
#include <uapi/korvu/if_ether.h>

#include "tcp_host_env.h"

namespace tcp_input_data_test {

namespace {

using tcp_host::Conn;
using tcp_host::ISN;
using tcp_host::data_ready_calls;
using tcp_host::error_report_calls;
using tcp_host::state_change_calls;
using tcp_host::write_space_calls;

unsigned long mib(int field) { return snmp_fold_field(init_net.mib.net_statistics, field); }

} // namespace

class TcpDataQueue : public ::testing::Test {
protected:
	void SetUp() override
	{
		tcp_host_env_init();
		init_net.ipv4.sysctl_tcp_dsack = 1;
		init_net.ipv4.sysctl_tcp_pingpong_thresh = 1;
		init_net.ipv4.sysctl_tcp_rmem[2] = 6 << 20;
	}
};

TEST_F(TcpDataQueue, InSequenceAdvancesMergesAndWakes)
{
	Conn c;
	unsigned long coalesced = mib(KORVU_MIB_TCPRCVCOALESCE);
	for (int i = 0; i < 3; i++)
		c.rx(ISN + 100 * i, 100, TCPHDR_ACK, 400);
	EXPECT_EQ(c.tp->rcv_nxt, ISN + 300);
	EXPECT_EQ(c.tp->bytes_received, 300u);
	EXPECT_EQ(c.readable(), 300u);
	/* The later two merged into the first buffer. */
	EXPECT_EQ(skb_queue_len(&c.sk->sk_receive_queue), 1u);
	EXPECT_EQ(mib(KORVU_MIB_TCPRCVCOALESCE) - coalesced, 2u);
	EXPECT_EQ(data_ready_calls, 3);
	EXPECT_EQ(c.tp->rx_opt.dsack, 0);
	EXPECT_NE(c.tp->pred_flags, 0u) << "header prediction re-armed";

	/* A segment of no sequence space is freed untouched. */
	c.rx(ISN + 300, 0);
	EXPECT_EQ(c.tp->rcv_nxt, ISN + 300);
	EXPECT_EQ(data_ready_calls, 3);
}

/* Random segmentations of a stream, delivered in random order with
 * duplicates and overlaps, always give back the whole stream; the tree,
 * the SACK blocks and the buffer accounting hold after every segment. */
TEST_F(TcpDataQueue, AnyOrderModel)
{
	for (unsigned seed = 1; seed <= 16; seed++) {
		std::mt19937 rng(seed);
		Conn c;
		const u32 total = 20000;
		struct Piece {
			u32 off, len;
		};
		std::vector<Piece> pieces;
		for (u32 off = 0; off < total;) {
			u32 len = 1 + rng() % 1500;
			if (len > total - off)
				len = total - off;
			pieces.push_back({off, len});
			off += len;
		}
		/* Overlapping and duplicate pieces on top. */
		for (int i = 0; i < 20; i++) {
			u32 off = rng() % total;
			u32 len = 1 + rng() % 3000;
			if (len > total - off)
				len = total - off;
			pieces.push_back({off, len});
		}
		for (size_t i = pieces.size() - 1; i > 0; i--) {
			size_t j = rng() % (i + 1);
			Piece t = pieces[i];
			pieces[i] = pieces[j];
			pieces[j] = t;
		}
		std::set<u32> seen; // stream offsets ever delivered
		for (const auto &p : pieces) {
			bool held = !RB_EMPTY_ROOT(&c.tp->out_of_order_queue);
			inet_csk(c.sk)->icsk_ack.pending = 0;
			c.rx(ISN + p.off, p.len);
			/* A filled gap is acknowledged at once. */
			if (held && RB_EMPTY_ROOT(&c.tp->out_of_order_queue)) {
				ASSERT_TRUE(inet_csk(c.sk)->icsk_ack.pending & ICSK_ACK_NOW) << "seed " << seed;
			}
			for (u32 i = 0; i < p.len; i++)
				seen.insert(p.off + i);
			/* rcv_nxt is the first offset not yet delivered. */
			u32 expect = 0;
			while (seen.count(expect))
				expect++;
			ASSERT_EQ(c.tp->rcv_nxt, ISN + expect) << "seed " << seed;
			c.check_ofo();
			if (::testing::Test::HasFailure())
				return;
		}
		EXPECT_EQ(c.readable(), total) << "seed " << seed;
		EXPECT_TRUE(RB_EMPTY_ROOT(&c.tp->out_of_order_queue));
		EXPECT_EQ(c.tp->rx_opt.num_sacks, 0);
		u32 truesize = 0;
		struct sk_buff *skb;
		skb_queue_walk(&c.sk->sk_receive_queue, skb) truesize += skb->truesize;
		EXPECT_EQ((u32)atomic_read(&c.sk->sk_rmem_alloc), truesize);
	}
}

/* The SACK blocks after each arrival, most recent first. */
TEST_F(TcpDataQueue, SackBlocksInRecencyOrder)
{
	struct Step {
		u32 off, len;
		std::vector<std::pair<u32, u32>> blocks; // offsets from ISN
	} steps[] = {
		{1000, 100, {{1000, 1100}}},
		{3000, 100, {{3000, 3100}, {1000, 1100}}},
		{5000, 100, {{5000, 5100}, {3000, 3100}, {1000, 1100}}},
		/* Extending the oldest block brings it to the front. */
		{1100, 100, {{1000, 1200}, {5000, 5100}, {3000, 3100}}},
		{7000, 100, {{7000, 7100}, {1000, 1200}, {5000, 5100}, {3000, 3100}}},
		/* A fifth range pushes out the oldest. */
		{9000, 100, {{9000, 9100}, {7000, 7100}, {1000, 1200}, {5000, 5100}}},
		/* Joining two blocks closes the gap: one block, at the front. */
		{5100, 1900, {{5000, 7100}, {9000, 9100}, {1000, 1200}}},
		/* Filling the front hole: blocks below rcv_nxt go, the rest keep
		 * their order. */
		{0, 1000, {{5000, 7100}, {9000, 9100}}},
	};
	Conn c;
	for (const auto &s : steps) {
		c.rx(ISN + s.off, s.len);
		ASSERT_EQ(c.tp->rx_opt.num_sacks, s.blocks.size()) << "after " << s.off;
		for (size_t i = 0; i < s.blocks.size(); i++) {
			EXPECT_EQ(c.tp->selective_acks[i].start_seq, ISN + s.blocks[i].first) << "after " << s.off << " block " << i;
			EXPECT_EQ(c.tp->selective_acks[i].end_seq, ISN + s.blocks[i].second) << "after " << s.off << " block " << i;
		}
		c.check_ofo();
	}
	EXPECT_EQ(c.tp->rcv_nxt, ISN + 1200);
}

/* D-SACK edges: each row delivers its set-up, then one segment, and
 * checks the block and what was kept. */
TEST_F(TcpDataQueue, DuplicatesGiveDsackBlocks)
{
	struct Row {
		const char *what;
		std::vector<std::pair<u32, u32>> setup; // (offset, length)
		u32 off, len;
		bool dsack;
		u32 dstart, dend;  // offsets
		u32 rcv_nxt;       // offset after
		unsigned ofo;      // buffers in the tree after
		int ofo_merges;    // TCPOFOMerge counted
	} rows[] = {
		{"wholly old", {{0, 1000}}, 200, 300, true, 200, 500, 1000, 0, 0},
		{"partly old: queued whole", {{0, 1000}}, 800, 400, true, 800, 1000, 1200, 0, 0},
		{"out of order, equal to one held", {{2000, 500}}, 2000, 500, true, 2000, 2500, 0, 1, 1},
		{"out of order, inside one held", {{2000, 500}}, 2100, 100, true, 2100, 2200, 0, 1, 1},
		{"out of order, covering one held", {{2100, 100}}, 2000, 500, true, 2100, 2200, 0, 1, 1},
		{"out of order, overlapping the left one", {{2000, 500}}, 2400, 300, true, 2400, 2500, 0, 2, 0},
				/* The later duplicates do not touch the first: no effect. */
		{"out of order, covering two and part of a third", {{2000, 100}, {2200, 100}, {2400, 200}}, 1900, 600, true, 2000, 2100, 0, 2, 2},
		{"gap filled, tree overlapping what came in", {{500, 1000}}, 0, 800, true, 500, 800, 1500, 0, 0},
		{"new data, nothing duplicated", {{2000, 500}}, 3000, 500, false, 0, 0, 0, 2, 0},
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.what);
		Conn c;
		for (const auto &p : r.setup)
			c.rx(ISN + p.first, p.second);
		unsigned long merges = mib(KORVU_MIB_TCPOFOMERGE);
		c.rx(ISN + r.off, r.len);
		if (r.dsack)
			c.expect_dsack(ISN + r.dstart, ISN + r.dend);
		else
			EXPECT_EQ(c.tp->rx_opt.dsack, 0);
		EXPECT_EQ(c.tp->rcv_nxt, ISN + r.rcv_nxt);
		EXPECT_EQ(c.ofo_count(), r.ofo);
		EXPECT_EQ((int)(mib(KORVU_MIB_TCPOFOMERGE) - merges), r.ofo_merges);
		c.readable();
		c.check_ofo();
	}
}

TEST_F(TcpDataQueue, OldDataAsksForAnImmediateAck)
{
	Conn c;
	c.rx(ISN, 1000);
	unsigned long lost = mib(KORVU_MIB_DELAYEDACKLOST);
	int drops = atomic_read(&c.sk->sk_drops);
	inet_csk(c.sk)->icsk_ack.pending = 0;
	inet_csk(c.sk)->icsk_ack.quick = 0;
	c.rx(ISN, 1000);
	EXPECT_EQ(mib(KORVU_MIB_DELAYEDACKLOST) - lost, 1u);
	EXPECT_EQ(atomic_read(&c.sk->sk_drops) - drops, 1);
	EXPECT_TRUE(inet_csk(c.sk)->icsk_ack.pending & ICSK_ACK_SCHED);
	EXPECT_GT(inet_csk(c.sk)->icsk_ack.quick, 0);
	c.expect_dsack(ISN, ISN + 1000);
	/* Without SACK nothing is reported. */
	c.tp->rx_opt.sack_ok = 0;
	c.rx(ISN, 500);
	EXPECT_EQ(c.tp->rx_opt.dsack, 0);
}

/* The segment at seq as it came over IPv6 under flow label `label`, or
 * over IPv4 for a label of -1. */
static struct sk_buff *over_ip(Conn &c, u32 seq, u32 len, int label)
{
	struct sk_buff *skb = c.segment(seq, len);
	if (label < 0) {
		skb->protocol = htons(ETH_P_IP);
		return skb;
	}
	auto *ip6 = (struct ipv6hdr *)skb_push(skb, sizeof(struct ipv6hdr));
	memset(ip6, 0, sizeof(*ip6));
	const __be32 word = cpu_to_be32(0x60000000U | (u32)label);
	memcpy(ip6, &word, sizeof(word));
	skb_reset_network_header(skb);
	skb_pull(skb, sizeof(struct ipv6hdr));
	skb->protocol = htons(ETH_P_IPV6);
	return skb;
}

/* Data sent again under a new IPv6 flow label moves the connection to a
 * new path hash once, outside loss recovery and only in automatic mode;
 * every IPv6 segment, new or sent again, leaves its label behind. */
TEST_F(TcpDataQueue, DuplicateDataUnderANewFlowLabelRepaths)
{
	struct Row {
		const char *what;
		int label;	  /* of the duplicate; -1: it came over IPv4 */
		u8 rehash_mode;	  /* sk_txrehash */
		u32 txhash;	  /* before */
		u8 ca_state;
		bool repath;
		u32 label_after;
	} rows[] = {
		{"new label", 0x2222, 1, 0x1234, TCP_CA_Open, true, 0x2222},
		{"same label", 0x1111, 1, 0x1234, TCP_CA_Open, false, 0x1111},
		{"over IPv4", -1, 1, 0x1234, TCP_CA_Open, false, 0x1111},
		{"rehash off", 0x2222, 0, 0x1234, TCP_CA_Open, false, 0x2222},
		{"no hash", 0x2222, 1, 0, TCP_CA_Open, false, 0x2222},
		{"in loss recovery", 0x2222, 1, 0x1234, TCP_CA_Loss, false, 0x2222},
		{"in fast recovery", 0x2222, 1, 0x1234, TCP_CA_Recovery, true, 0x2222},
	};
	for (const Row &r : rows) {
		SCOPED_TRACE(r.what);
		Conn c;
		c.sk->sk_txhash = r.txhash;
		c.sk->sk_txrehash = r.rehash_mode;
		tcp_data_queue(c.sk, over_ip(c, ISN, 1000, 0x1111));
		ASSERT_EQ(c.tp->rcv_nxt, ISN + 1000);
		EXPECT_EQ(inet_csk(c.sk)->icsk_ack.lrcv_flowlabel, 0x1111u) << "new data leaves its label";

		inet_csk(c.sk)->icsk_ca_state = r.ca_state;
		unsigned long rehashed = mib(KORVU_MIB_TCPDUPLICATEDATAREHASH);
		tcp_data_queue(c.sk, over_ip(c, ISN, 1000, r.label));
		EXPECT_EQ(mib(KORVU_MIB_TCPDUPLICATEDATAREHASH) - rehashed, r.repath ? 1u : 0u);
		if (r.repath) {
			EXPECT_NE(c.sk->sk_txhash, r.txhash);
			EXPECT_NE(c.sk->sk_txhash, 0u);
		} else {
			EXPECT_EQ(c.sk->sk_txhash, r.txhash);
		}
		EXPECT_EQ(inet_csk(c.sk)->icsk_ack.lrcv_flowlabel, r.label_after);
		c.expect_dsack(ISN, ISN + 1000);
	}

	/* An out-of-order segment leaves its label too, and the label of a
	 * segment is only ever its low 20 bits. */
	Conn c;
	tcp_data_queue(c.sk, over_ip(c, ISN + 2000, 100, 0xfffff));
	EXPECT_EQ(c.ofo_count(), 1u);
	EXPECT_EQ(inet_csk(c.sk)->icsk_ack.lrcv_flowlabel, 0xfffffu);
}

/* What a closed or exceeded receive window refuses. */
TEST_F(TcpDataQueue, WindowEdges)
{
	struct Row {
		const char *what;
		u32 rcv_wnd;
		u32 off, len;
		u8 flags;
		bool taken;
		int zero_window_drops;
	} rows[] = {
		{"bare FIN at a closed window", 0, 0, 0, TCPHDR_ACK | TCPHDR_FIN, true, 0},
		{"FIN with data at a closed window", 0, 0, 10, TCPHDR_ACK | TCPHDR_FIN, false, 1},
		{"data at a closed window", 0, 0, 10, TCPHDR_ACK, false, 1},
		{"starts at the window's end", 1000, 1000, 10, TCPHDR_ACK, false, 0},
		{"starts just inside the window", 1000, 999, 10, TCPHDR_ACK, true, 0},
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.what);
		Conn c;
		c.tp->rcv_wnd = r.rcv_wnd;
		unsigned long zw = mib(KORVU_MIB_TCPZEROWINDOWDROP);
		int drops = atomic_read(&c.sk->sk_drops);
		c.rx(ISN + r.off, r.len, r.flags);
		EXPECT_EQ(atomic_read(&c.sk->sk_drops) - drops, r.taken ? 0 : 1);
		EXPECT_EQ((int)(mib(KORVU_MIB_TCPZEROWINDOWDROP) - zw), r.zero_window_drops);
		if (!r.taken) {
			EXPECT_TRUE(inet_csk(c.sk)->icsk_ack.pending & ICSK_ACK_SCHED);
		}
	}
}

/* A segment starting below rcv_nxt at a closed window is refused, though
 * its old part is still reported. */
TEST_F(TcpDataQueue, PartlyOldAtClosedWindow)
{
	Conn c;
	c.rx(ISN, 1000);
	c.tp->rcv_wup = c.tp->rcv_nxt;
	c.tp->rcv_wnd = 0;
	unsigned long zw = mib(KORVU_MIB_TCPZEROWINDOWDROP);
	c.rx(ISN + 500, 1000);
	EXPECT_EQ(c.tp->rcv_nxt, ISN + 1000);
	EXPECT_EQ(mib(KORVU_MIB_TCPZEROWINDOWDROP) - zw, 1u);
	c.expect_dsack(ISN + 500, ISN + 1000);
}

/* The peer's FIN in each state. */
TEST_F(TcpDataQueue, FinInEachState)
{
	struct Row {
		int state, after;
		bool pingpong;
		int acks; // sent at once
	} rows[] = {
		{TCP_ESTABLISHED, TCP_CLOSE_WAIT, true, 0},
		{TCP_SYN_RECV, TCP_CLOSE_WAIT, true, 0},
		{TCP_CLOSE_WAIT, TCP_CLOSE_WAIT, false, 0},
		{TCP_CLOSING, TCP_CLOSING, false, 0},
		{TCP_LAST_ACK, TCP_LAST_ACK, false, 0},
		{TCP_FIN_WAIT1, TCP_CLOSING, false, 1},
		/* Time-wait takes over: the full socket is finished. */
		{TCP_FIN_WAIT2, TCP_CLOSE, false, 1},
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.state);
		Conn c;
		c.sk->sk_state = (u8)r.state;
		c.rx(ISN + 2000, 100); // out-of-order data
		c.rx(ISN, 100, TCPHDR_ACK | TCPHDR_FIN);
		EXPECT_EQ(c.sk->sk_state, r.after);
		EXPECT_EQ(tcp_host::segments_sent, r.acks);
		EXPECT_EQ(c.tp->rcv_nxt, ISN + 101);
		EXPECT_TRUE(c.sk->sk_shutdown & RCV_SHUTDOWN);
		EXPECT_TRUE(sock_flag(c.sk, SOCK_DONE));
		EXPECT_EQ(inet_csk(c.sk)->icsk_ack.pingpong != 0, r.pingpong);
		/* Data after the FIN is gone, and so are its SACK blocks. */
		EXPECT_TRUE(RB_EMPTY_ROOT(&c.tp->out_of_order_queue));
		EXPECT_EQ(c.tp->rx_opt.num_sacks, 0);
		EXPECT_GE(state_change_calls, 1);
		EXPECT_EQ(c.readable(), 100u);
	}
}

/* A FIN taken from the out-of-order queue ends the drain; what lay
 * beyond it is discarded. */
TEST_F(TcpDataQueue, FinFromTheOutOfOrderQueue)
{
	Conn c;
	c.rx(ISN + 1000, 500, TCPHDR_ACK | TCPHDR_FIN); // ends at 1501
	c.rx(ISN + 3000, 500);                         // beyond the FIN
	EXPECT_EQ(c.ofo_count(), 2u);
	c.rx(ISN, 1000);
	EXPECT_EQ(c.sk->sk_state, TCP_CLOSE_WAIT);
	EXPECT_EQ(c.tp->rcv_nxt, ISN + 1501);
	EXPECT_TRUE(RB_EMPTY_ROOT(&c.tp->out_of_order_queue));
	EXPECT_EQ(c.readable(), 1500u);
}

/* A small receive buffer: collapsing rewrites bloated buffers, in the
 * tree and on the receive queue, into compact ones without losing a
 * byte. */
TEST_F(TcpDataQueue, CollapseUnderSmallBufferKeepsEveryByte)
{
	Conn c;
	c.sk->sk_rcvbuf = 64 * 1024;
	c.sk->sk_userlocks |= SOCK_RCVBUF_LOCK; // no growing out of it
	unsigned long collapsed = mib(KORVU_MIB_TCPRCVCOLLAPSED), pruned = mib(KORVU_MIB_PRUNECALLED);
	const u32 seg = 100, n = 24;
	/* The second half first: one run of touching buffers in the tree. */
	for (u32 i = n / 2; i < n; i++)
		tcp_data_queue(c.sk, c.bloated(ISN + i * seg, seg));
	EXPECT_EQ(c.ofo_count(), n / 2);
	unsigned fewest = n;
	for (u32 i = 0; i < n / 2; i++) {
		tcp_data_queue(c.sk, c.bloated(ISN + i * seg, seg));
		c.check_ofo();
		if (c.ofo_count() && c.ofo_count() < fewest)
			fewest = c.ofo_count();
	}
	EXPECT_GT(mib(KORVU_MIB_PRUNECALLED) - pruned, 0u);
	EXPECT_GE(mib(KORVU_MIB_TCPRCVCOLLAPSED) - collapsed, n / 2);
	EXPECT_EQ(fewest, 1u) << "the tree's run was not rewritten into one buffer";
	EXPECT_EQ(c.tp->rcv_nxt, ISN + n * seg) << "a segment was refused";
	EXPECT_EQ(c.readable(), n * seg);
	EXPECT_LE(atomic_read(&c.sk->sk_rmem_alloc), c.sk->sk_rcvbuf);
}

/* When collapsing is not enough, out-of-order data goes from the top,
 * never below the segment being admitted; the SACK blocks are cleared. */
TEST_F(TcpDataQueue, PruneDropsOutOfOrderFromTheTop)
{
	Conn c;
	c.sk->sk_rcvbuf = 32 * 1024;
	c.sk->sk_userlocks |= SOCK_RCVBUF_LOCK;
	/* The tree: 10 compact 1400-byte buffers well above rcv_nxt. */
	for (u32 i = 0; i < 10; i++)
		c.rx(ISN + 100000 + i * 3000, 1400);
	EXPECT_EQ(c.ofo_count(), 10u);
	/* Unread in-sequence data fills the buffer, up to the first prune. */
	unsigned long ofo_pruned = mib(KORVU_MIB_OFOPRUNED);
	u32 lowest = ISN + 100000;
	for (u32 i = 0; i < 20 && mib(KORVU_MIB_OFOPRUNED) == ofo_pruned; i++)
		c.rx(ISN + i * 1400, 1400);
	ASSERT_GT(mib(KORVU_MIB_OFOPRUNED) - ofo_pruned, 0u);
	/* What stayed is the bottom of the tree. */
	ASSERT_GT(c.ofo_count(), 0u);
	EXPECT_LT(c.ofo_count(), 10u);
	EXPECT_EQ(TCP_SKB_CB(skb_rb_first(&c.tp->out_of_order_queue))->seq, lowest);
	c.check_ofo();
	c.readable();
}

/* Pruning for an out-of-order arrival keeps what lies below it. */
TEST_F(TcpDataQueue, PruneSparesDataBelowTheArrival)
{
	Conn c;
	c.sk->sk_rcvbuf = 16 * 1024;
	c.sk->sk_userlocks |= SOCK_RCVBUF_LOCK;
	unsigned long ofodrop = mib(KORVU_MIB_TCPOFODROP);
	u32 i = 0;
	for (; i < 40 && mib(KORVU_MIB_TCPOFODROP) == ofodrop; i++)
		c.rx(ISN + 2000 + i * 2000, 1400);
	/* The arrival that found no room was refused; everything below it
	 * stayed. */
	ASSERT_GT(mib(KORVU_MIB_TCPOFODROP) - ofodrop, 0u);
	EXPECT_EQ(c.ofo_count(), i - 1);
	c.check_ofo();
}

/* A protocol whose memory limits admit nothing: an in-sequence segment
 * that finds the receive queue empty is still taken, over the limit, so
 * the connection moves; the next is dropped and the sender told at once. */
TEST_F(TcpDataQueue, MemoryShortage)
{
	struct proto &accounted = tcp_host::no_memory_prot();
	atomic_long_t &allocated = *accounted.memory_allocated;
	{
		Conn c;
		c.sk->sk_prot = &accounted;
		struct inet_connection_sock *icsk = inet_csk(c.sk);
		unsigned long qdrop = mib(KORVU_MIB_TCPRCVQDROP), ofodrop = mib(KORVU_MIB_TCPOFODROP);

		c.rx(ISN, 1000);
		EXPECT_EQ(c.tp->rcv_nxt, ISN + 1000) << "the first segment must be taken";
		EXPECT_EQ(icsk->icsk_ack.pending & (ICSK_ACK_NOMEM | ICSK_ACK_NOW | ICSK_ACK_SCHED),
			  ICSK_ACK_NOMEM | ICSK_ACK_NOW | ICSK_ACK_SCHED);
		EXPECT_GE(c.sk->sk_forward_alloc, 0);
		EXPECT_GT(data_ready_calls, 0);

		icsk->icsk_ack.pending = 0;
		int drops = atomic_read(&c.sk->sk_drops);
		c.rx(ISN + 1000, 1000);
		EXPECT_EQ(c.tp->rcv_nxt, ISN + 1000);
		EXPECT_EQ(mib(KORVU_MIB_TCPRCVQDROP) - qdrop, 1u);
		EXPECT_EQ(atomic_read(&c.sk->sk_drops) - drops, 1);
		EXPECT_TRUE(icsk->icsk_ack.pending & ICSK_ACK_NOW);

		c.rx(ISN + 5000, 1000);
		EXPECT_EQ(mib(KORVU_MIB_TCPOFODROP) - ofodrop, 1u);
		EXPECT_TRUE(RB_EMPTY_ROOT(&c.tp->out_of_order_queue));

		/* A bare FIN costs nothing: it is taken behind the data. */
		c.rx(ISN + 1000, 0, TCPHDR_ACK | TCPHDR_FIN);
		EXPECT_EQ(c.tp->rcv_nxt, ISN + 1001);
		EXPECT_EQ(c.sk->sk_state, TCP_CLOSE_WAIT);
		EXPECT_EQ(c.readable(), 1000u);
	}
	/* Everything charged came back once the buffers were freed. */
	int cached = 0;
	unsigned int cpu;
	for_each_possible_cpu(cpu) cached += *per_cpu_ptr(accounted.per_cpu_fw_alloc, cpu);
	EXPECT_EQ(atomic_long_read(&allocated) + cached, 0);
}

/* When the reader is woken. */
TEST_F(TcpDataQueue, DataReadyThresholds)
{
	struct Row {
		const char *what;
		int rcvlowat;
		u32 avail;
		int rmem;       // receive memory in use
		u32 window;     // receive window left
		bool done;
		bool wake;
	} rows[] = {
		{"nothing queued", 1, 0, 0, 60000, false, false},
		{"at the low-water mark", 100, 100, 0, 60000, false, true},
		{"below it", 100, 99, 0, 60000, false, false},
		{"below it, buffer seven-eighths full", 100, 99, 7 * 8192 + 1, 60000, false, true},
		{"below it, window down to one segment", 100, 99, 0, 536, false, true},
		{"end of stream", 100, 0, 0, 60000, true, true},
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.what);
		Conn c;
		c.sk->sk_rcvbuf = 8 * 8192;
		c.sk->sk_rcvlowat = r.rcvlowat;
		c.tp->rcv_nxt = ISN + r.avail;
		c.tp->rcv_wup = c.tp->rcv_nxt;
		c.tp->rcv_wnd = r.window;
		atomic_set(&c.sk->sk_rmem_alloc, r.rmem);
		if (r.done)
			sock_set_flag(c.sk, SOCK_DONE);
		tcp_data_ready(c.sk);
		EXPECT_EQ(data_ready_calls, r.wake ? 1 : 0);
		atomic_set(&c.sk->sk_rmem_alloc, 0);
	}
}

TEST_F(TcpDataQueue, CheckSpaceWakesWritersThatWaited)
{
	struct socket sock = {};
	Conn c;
	c.sk->sk_socket = &sock;
	c.tp->snd_cwnd = 10;
	c.tp->mss_cache = 1000;
	tcp_check_space(c.sk);
	EXPECT_EQ(write_space_calls, 0) << "no writer found the buffer full";

	set_bit(SOCK_NOSPACE, &sock.flags);
	int before_sndbuf = c.sk->sk_sndbuf;
	tcp_check_space(c.sk);
	EXPECT_EQ(write_space_calls, 1);
	EXPECT_GE(c.sk->sk_sndbuf, before_sndbuf);

	/* A fixed send buffer stays as the user set it. */
	c.sk->sk_userlocks |= SOCK_SNDBUF_LOCK;
	c.sk->sk_sndbuf = 4096;
	tcp_check_space(c.sk);
	EXPECT_EQ(write_space_calls, 2);
	EXPECT_EQ(c.sk->sk_sndbuf, 4096);
}

TEST_F(TcpDataQueue, DoneWithErrorReportsIt)
{
	Conn c;
	tcp_done_with_error(c.sk, ECONNRESET);
	EXPECT_EQ(c.sk->sk_err, ECONNRESET);
	EXPECT_EQ(c.sk->sk_state, TCP_CLOSE);
	EXPECT_EQ(c.sk->sk_shutdown, SHUTDOWN_MASK);
	EXPECT_EQ(error_report_calls, 1);
}

} // namespace tcp_input_data_test
