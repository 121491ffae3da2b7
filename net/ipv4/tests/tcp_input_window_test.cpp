// What a segment of new data does on the receive side: quick
// acknowledgements, the acknowledgement time-out estimate, the receiver's
// round-trip estimate, ECN marks, and growth of the window threshold.
#include <gtest/gtest.h>

#include <korvu/jiffies.h>
#include <korvu/net_namespace.h>
#include <korvu/skbuff.h>
#include <korvu/tcp.h>

namespace tcp_input_window_test {

namespace {

struct RcvSock {
	struct tcp_sock tp = {};
	struct sock *sk() { return (struct sock *)&tp; }
	struct inet_connection_sock *icsk() { return &tp.inet_conn; }
	RcvSock()
	{
		sk()->sk_net = &init_net;
		sk()->sk_rcvbuf = 1 << 20;
		tp.scaling_ratio = 128;
		tp.window_clamp = 1 << 30;
		tp.rcv_ssthresh = 14600;
		tp.advmss = 1460;
		tp.rcv_wnd = 65535;
		icsk()->icsk_ack.rcv_mss = 1460;
		icsk()->icsk_rto = HZ;
	}
};

struct Seg {
	struct sk_buff skb = {};
	/* A zeroed head: the receive-MSS estimate reads the shared info
	 * and the header's flags. */
	alignas(64) unsigned char head[2048 + sizeof(struct skb_shared_info)] = {};
	Seg(unsigned int len, unsigned int truesize, u8 ds = 0)
	{
		skb.len = len;
		skb.truesize = truesize;
		skb.head = skb.data = head;
		skb.end = 2048;
		TCP_SKB_CB(&skb)->ip_dsfield = ds;
	}
};

int ecn_events[6];
void count_event(struct sock *, enum tcp_ca_event ev) { ecn_events[ev]++; }
struct tcp_congestion_ops ecn_ca = {.cwnd_event = count_event, .name = "ecntest", .flags = TCP_CONG_NEEDS_ECN};

} // namespace

class RcvWindow : public ::testing::Test {
protected:
	u64 saved_jiffies;
	void SetUp() override
	{
		saved_jiffies = jiffies_64;
		jiffies_64 = 1000000;
	}
	void TearDown() override { jiffies_64 = saved_jiffies; }
};

TEST_F(RcvWindow, FirstDataAndAtoEstimate)
{
	RcvSock s;
	Seg seg(100, 768);
	tcp_event_data_recv(s.sk(), &seg.skb);
	// 65535 / 2920 = 22, capped at 16.
	EXPECT_EQ(s.icsk()->icsk_ack.quick, 16);
	EXPECT_EQ(s.icsk()->icsk_ack.ato, TCP_ATO_MIN);
	EXPECT_TRUE(s.icsk()->icsk_ack.pending & ICSK_ACK_SCHED);
	EXPECT_EQ(s.icsk()->icsk_ack.lrcvtime, (u32)jiffies);

	struct {
		const char *what;
		u32 ato, gap, rto;
		u32 want;
	} cases[] = {
		{"3 jiffies apart: toward the minimum", 40, 3, HZ, 25},
		{"at the minimum it stays", 10, 3, HZ, 10},
		{"within the estimate: halved plus the gap", 40, 12, HZ, 32},
		{"capped by the 200 ms bound", 90, 60, HZ, 50},
		{"capped by the time-out", 90, 80, 40, 40},
	};
	for (auto c : cases) {
		SCOPED_TRACE(c.what);
		RcvSock t;
		t.icsk()->icsk_ack.ato = c.ato;
		t.icsk()->icsk_ack.lrcvtime = (u32)jiffies - c.gap;
		t.icsk()->icsk_rto = c.rto;
		Seg d(100, 768);
		tcp_event_data_recv(t.sk(), &d.skb);
		EXPECT_EQ(t.icsk()->icsk_ack.ato, c.want);
		EXPECT_EQ(t.icsk()->icsk_ack.quick, 0);
	}
	// Segments 3 jiffies apart drive the estimate down to the minimum.
	RcvSock r;
	r.icsk()->icsk_ack.ato = 50;
	for (int i = 0; i < 8; i++) {
		r.icsk()->icsk_ack.lrcvtime = (u32)jiffies - 3;
		Seg d(100, 768);
		tcp_event_data_recv(r.sk(), &d.skb);
	}
	EXPECT_EQ(r.icsk()->icsk_ack.ato, TCP_ATO_MIN);
	// A pause longer than the time-out starts quick acknowledgements again;
	// one between the estimate and the time-out does not.
	for (u32 gap : {HZ / 2U, HZ + 1U}) {
		RcvSock t;
		t.icsk()->icsk_ack.ato = 40;
		t.icsk()->icsk_ack.lrcvtime = (u32)jiffies - gap;
		Seg d(100, 768);
		tcp_event_data_recv(t.sk(), &d.skb);
		EXPECT_EQ(t.icsk()->icsk_ack.quick, gap > HZ ? 16 : 0) << gap;
		EXPECT_EQ(t.icsk()->icsk_ack.ato, 40U);
	}
}

TEST_F(RcvWindow, ReceiverRoundTripTakesOnlyDecreases)
{
	RcvSock s;
	s.tp.rcv_nxt = 1000;
	s.tp.rcv_wnd = 5000;
	s.tp.tcp_mstamp = 1000000;
	Seg d(100, 768);
	tcp_event_data_recv(s.sk(), &d.skb);
	EXPECT_EQ(s.tp.rcv_rtt_est.rtt_us, 0U); // a measurement starts
	EXPECT_EQ(s.tp.rcv_rtt_est.seq, 6000U);
	// Before the window's end nothing moves.
	s.tp.rcv_nxt = 5999;
	s.tp.tcp_mstamp += 30000;
	tcp_event_data_recv(s.sk(), &d.skb);
	EXPECT_EQ(s.tp.rcv_rtt_est.rtt_us, 0U);
	EXPECT_EQ(s.tp.rcv_rtt_est.time, 1000000U);
	s.tp.rcv_nxt = 6000;
	tcp_event_data_recv(s.sk(), &d.skb);
	EXPECT_EQ(s.tp.rcv_rtt_est.rtt_us, 8U * 30000);
	EXPECT_EQ(s.tp.rcv_rtt_est.seq, 11000U);
	// A longer sample does not raise it; a shorter one lowers it.
	s.tp.rcv_nxt = 11000;
	s.tp.tcp_mstamp += 50000;
	tcp_event_data_recv(s.sk(), &d.skb);
	EXPECT_EQ(s.tp.rcv_rtt_est.rtt_us, 8U * 30000);
	s.tp.rcv_nxt = 16000;
	s.tp.tcp_mstamp += 20000;
	tcp_event_data_recv(s.sk(), &d.skb);
	EXPECT_EQ(s.tp.rcv_rtt_est.rtt_us, 8U * 20000);
}

TEST_F(RcvWindow, GrowWindowTable)
{
	struct {
		const char *what;
		unsigned int len, truesize;
		u32 ssthresh, clamp;
		int rmem;
		u32 want;
		bool quick;
	} cases[] = {
		{"small segment never grows", 100, 768, 14600, 1 << 30, 0, 14600, false},
		{"full segment, normal size: two advmss", 1460, 2304, 14600, 1 << 30, 0, 17520, true},
		{"limited by the clamp", 1460, 2304, 14600, 15000, 0, 15000, true},
		{"no room left", 1460, 2304, 14600, 14600, 0, 14600, false},
		{"buffer nearly full: no room", 1460, 2304, 14600, 1 << 30, (1 << 20) - 20000, 14600, false},
		// 64 KiB of true size for 536 bytes: halvings under the rmem
		// limit reach the segment, so it grows by two receive segments.
		{"fat buffer grows by rcv_mss", 536, 65536, 14600, 1 << 30, 0, 16600, true},
		// Too fat for any halving under the rmem limit: nothing.
		{"hugely fat buffer", 200, 1 << 22, 14600, 1 << 30, 0, 14600, false},
	};
	for (auto c : cases) {
		SCOPED_TRACE(c.what);
		RcvSock s;
		s.icsk()->icsk_ack.rcv_mss = 1000;
		init_net.ipv4.sysctl_tcp_rmem[2] = 6 << 20;
		s.tp.rcv_ssthresh = c.ssthresh;
		s.tp.window_clamp = c.clamp;
		atomic_set(&s.sk()->sk_rmem_alloc, c.rmem);
		Seg d(c.len, c.truesize);
		d.skb.data_len = c.len; // paged payload: the head overhead counts
		if (c.len >= 128)
			tcp_grow_window(s.sk(), &d.skb, true);
		else
			tcp_event_data_recv(s.sk(), &d.skb);
		EXPECT_EQ(s.tp.rcv_ssthresh, c.want);
		EXPECT_EQ(!!(s.icsk()->icsk_ack.quick & 1), c.quick || (c.len < 128 && s.icsk()->icsk_ack.quick & 1));
	}
}

// ECN marks by the segment's two ECN bits.
TEST_F(RcvWindow, EcnMarks)
{
	RcvSock s;
	s.icsk()->icsk_ca_ops = &ecn_ca;
	s.tp.ecn_flags = TCP_ECN_OK;
	Seg ect(100, 768, 0x02), ce(100, 768, 0x03), none(100, 768, 0x00);
	memset(ecn_events, 0, sizeof(ecn_events));

	// Unmarked before any ECT: nothing.
	__tcp_ecn_check_ce(s.sk(), &none.skb);
	EXPECT_EQ(s.tp.ecn_flags, TCP_ECN_OK);
	EXPECT_EQ(s.icsk()->icsk_ack.quick, 0);

	__tcp_ecn_check_ce(s.sk(), &ect.skb);
	EXPECT_EQ(s.tp.ecn_flags, TCP_ECN_OK | TCP_ECN_SEEN);
	EXPECT_EQ(ecn_events[CA_EVENT_ECN_NO_CE], 1);

	s.icsk()->icsk_ack.pingpong = 3;
	__tcp_ecn_check_ce(s.sk(), &ce.skb);
	EXPECT_TRUE(s.tp.ecn_flags & TCP_ECN_DEMAND_CWR);
	EXPECT_EQ(ecn_events[CA_EVENT_ECN_IS_CE], 1);
	EXPECT_EQ(s.icsk()->icsk_ack.quick, 2);
	EXPECT_EQ(s.icsk()->icsk_ack.pingpong, 0);
	EXPECT_EQ(s.icsk()->icsk_ack.ato, TCP_ATO_MIN);

	// CE again with CWR already demanded: no new quick-ACK mode.
	s.icsk()->icsk_ack.quick = 0;
	s.icsk()->icsk_ack.pingpong = 3;
	__tcp_ecn_check_ce(s.sk(), &ce.skb);
	EXPECT_EQ(s.icsk()->icsk_ack.quick, 0);
	EXPECT_EQ(s.icsk()->icsk_ack.pingpong, 3);
	EXPECT_EQ(ecn_events[CA_EVENT_ECN_IS_CE], 2);

	// Unmarked after ECT was seen: taken as a retransmission.
	__tcp_ecn_check_ce(s.sk(), &none.skb);
	EXPECT_EQ(s.icsk()->icsk_ack.quick, 2);

	// An algorithm that does not need ECN hears nothing.
	struct tcp_congestion_ops plain = {.cwnd_event = count_event, .name = "plain"};
	s.icsk()->icsk_ca_ops = &plain;
	__tcp_ecn_check_ce(s.sk(), &ce.skb);
	__tcp_ecn_check_ce(s.sk(), &ect.skb);
	EXPECT_EQ(ecn_events[CA_EVENT_ECN_IS_CE], 2);
	EXPECT_EQ(ecn_events[CA_EVENT_ECN_NO_CE], 1);
}

} // namespace tcp_input_window_test
