// The RTT estimator and the RTO it gives: a run of samples through the
// smoothing, deviation and per-round-trip decay; which sample is taken
// (cumulative, selective, echoed timestamp); the minimum RTO, its route
// lock and the RTO ceiling; back-off ends on a sample; the minimum-RTT
// filter.
#include <gtest/gtest.h>

#include <korvu/jiffies.h>
#include <korvu/net_namespace.h>
#include <korvu/slab.h>
#include <korvu/tcp.h>

namespace tcp_rtt_test {

namespace {

class TcpRtt : public ::testing::Test {
protected:
	struct tcp_sock *tp = nullptr;
	struct sock *sk = nullptr;
	int saved_wlen = 0;

	void SetUp() override
	{
		saved_wlen = init_net.ipv4.sysctl_tcp_min_rtt_wlen;
		init_net.ipv4.sysctl_tcp_min_rtt_wlen = 300;
		tp = (struct tcp_sock *)kzalloc(sizeof(*tp), GFP_KERNEL);
		sk = (struct sock *)tp;
		sk->sk_net = &init_net;
		inet_csk(sk)->icsk_rto_min = TCP_RTO_MIN;
		inet_csk(sk)->icsk_rto = TCP_TIMEOUT_INIT;
		minmax_reset(&tp->rtt_min, (u32)jiffies, ~0U);
		tp->snd_nxt = 1000;
	}
	void TearDown() override
	{
		kfree(tp);
		init_net.ipv4.sysctl_tcp_min_rtt_wlen = saved_wlen;
	}
};

struct EstimatorRow {
	long sample_us;
	bool round_trip_done; // snd_una passed rtt_seq before this sample
	u32 srtt_us, mdev_us, mdev_max_us, rttvar_us, rto;
};

/* First sample 100 ms: srtt 8m, mdev 2m, rttvar floored at the 200 ms
 * minimum RTO, RTO 300 ms (75 jiffies). A steady sample shrinks mdev; a
 * rise raises mdev and rttvar at once; a round trip ends with rttvar
 * decaying toward the round's high-water mark; a fall smaller than a
 * quarter of mdev lowers mdev, a larger one raises it by an eighth only. */
const EstimatorRow estimator_rows[] = {
	{100000, false, 800000, 200000, 200000, 200000, 75},
	{100000, false, 800000, 150000, 200000, 200000, 75},
	{300000, false, 1000000, 312500, 312500, 312500, 110},
	{300000, true, 1175000, 409375, 200000, 409375, 140},
	{50000, false, 1078125, 403907, 403907, 409375, 137},
	{50000, true, 993360, 387696, 200000, 408008, 134},
	{50000, true, 919190, 364942, 200000, 397242, 129},
	{1000, true, 805292, 367774, 200000, 389875, 123},
	{0, false, 704631, 368863, 368863, 389875, 120},
};

TEST_F(TcpRtt, EstimatorFollowsTheSampleRun)
{
	int i = 0;
	for (const auto &r : estimator_rows) {
		SCOPED_TRACE(i++);
		if (r.round_trip_done)
			tp->snd_una = tp->rtt_seq + 1;
		struct rate_sample rs = {};
		ASSERT_TRUE(tcp_ack_update_rtt(sk, ACKF_DATA_ACKED, r.sample_us, -1, r.sample_us, &rs));
		EXPECT_EQ(rs.rtt_us, r.sample_us);
		EXPECT_EQ(tp->srtt_us, r.srtt_us);
		EXPECT_EQ(tp->mdev_us, r.mdev_us);
		EXPECT_EQ(tp->mdev_max_us, r.mdev_max_us);
		EXPECT_EQ(tp->rttvar_us, r.rttvar_us);
		EXPECT_EQ(inet_csk(sk)->icsk_rto, r.rto);
		/* A round trip is measured from the sequence sent when it began. */
		if (r.round_trip_done || i == 1) {
			EXPECT_EQ(tp->rtt_seq, tp->snd_nxt);
		}
		tp->snd_nxt += 1000;
	}
}

TEST_F(TcpRtt, MinimumRtoFloorsRttvarAndRouteLockOverrides)
{
	struct Row {
		u32 rto_min; // jiffies
		u32 locked_ms; // 0: no route
		long sample_us;
		u32 rttvar_us, rto;
	} rows[] = {
		{TCP_RTO_MIN, 0, 1000, 200000, 51}, // 1 ms path, 200 ms floor
		{HZ / 25, 0, 1000, 40000, 11}, // 40 ms floor
		{HZ / 25, 0, 100000, 200000, 75}, // 2m above the floor
		{TCP_RTO_MIN, 20, 1000, 20000, 6}, // route lock: 20 ms
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.locked_ms * 1000000 + r.rto_min);
		tp->srtt_us = 0;
		inet_csk(sk)->icsk_rto_min = r.rto_min;
		alignas(8) static u32 metrics[RTAX_MAX];
		static struct dst_entry dst;
		if (r.locked_ms) {
			metrics[RTAX_LOCK - 1] = 1U << RTAX_RTO_MIN;
			metrics[RTAX_RTO_MIN - 1] = r.locked_ms;
			dst_init_metrics(&dst, metrics, true);
			sk->sk_dst_cache = &dst;
		}
		ASSERT_TRUE(tcp_ack_update_rtt(sk, ACKF_DATA_ACKED, r.sample_us, -1, r.sample_us, nullptr));
		sk->sk_dst_cache = nullptr;
		EXPECT_EQ(tp->rttvar_us, r.rttvar_us);
		EXPECT_EQ(inet_csk(sk)->icsk_rto, r.rto);
	}
}

TEST_F(TcpRtt, RtoIsCappedAndBackoffEndsOnASample)
{
	inet_csk(sk)->icsk_backoff = 6;
	ASSERT_TRUE(tcp_ack_update_rtt(sk, ACKF_DATA_ACKED, 200L * 1000000, -1, 200L * 1000000, nullptr));
	EXPECT_EQ(inet_csk(sk)->icsk_rto, TCP_RTO_MAX);
	EXPECT_EQ(inet_csk(sk)->icsk_backoff, 0);

	/* No sample at all: nothing changes, back-off included. */
	inet_csk(sk)->icsk_backoff = 3;
	u32 srtt = tp->srtt_us;
	struct rate_sample rs = {};
	EXPECT_FALSE(tcp_ack_update_rtt(sk, ACKF_DATA_ACKED, -1, -1, -1, &rs));
	EXPECT_EQ(rs.rtt_us, -1);
	EXPECT_EQ(tp->srtt_us, srtt);
	EXPECT_EQ(inet_csk(sk)->icsk_backoff, 3);
}

TEST_F(TcpRtt, SampleChoice)
{
	struct Row {
		const char *what;
		long seq_us, sack_us;
		bool saw_tstamp, usec_ts;
		u32 tsecr;
		u64 mstamp;
		int flag;
		long want_us; // -1: no sample
	} rows[] = {
		{"cumulative wins", 30000, 90000, false, false, 0, 0, ACKF_DATA_ACKED, 30000},
		{"selective when no cumulative", -1, 90000, false, false, 0, 0, ACKF_DATA_SACKED, 90000},
		{"echoed ms timestamp", -1, -1, true, false, 4900, 5000000, ACKF_DATA_ACKED, 100000},
		{"same ms counts as one", -1, -1, true, false, 5000, 5000400, ACKF_DATA_ACKED, 1000},
		{"ms echo too far back", -1, -1, true, false, 1, 2147483ULL * 1000 + 1000, ACKF_DATA_ACKED, -1},
		{"echo of zero is none", -1, -1, true, false, 0, 5000000, ACKF_DATA_ACKED, -1},
		{"echo needs new data acked", -1, -1, true, false, 4900, 5000000, ACKF_DATA_SACKED, -1},
		{"echoed us timestamp", -1, -1, true, true, 4000000, 4250000, ACKF_SYN_ACKED, 250000},
		{"us echo from the future", -1, -1, true, true, 4300000, 4250000, ACKF_DATA_ACKED, -1},
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.what);
		tp->srtt_us = 0;
		tp->rx_opt.saw_tstamp = r.saw_tstamp;
		tp->rx_opt.rcv_tsecr = r.tsecr;
		tp->tcp_usec_ts = r.usec_ts;
		tp->tcp_mstamp = r.mstamp;
		struct rate_sample rs = {};
		bool taken = tcp_ack_update_rtt(sk, r.flag, r.seq_us, r.sack_us, r.seq_us >= 0 ? r.seq_us : r.sack_us, &rs);
		EXPECT_EQ(taken, r.want_us >= 0);
		EXPECT_EQ(tp->srtt_us, r.want_us >= 0 ? (u32)(r.want_us * 8) : 0U);
	}
}

TEST_F(TcpRtt, MinimumRttFilter)
{
	ASSERT_TRUE(tcp_ack_update_rtt(sk, ACKF_DATA_ACKED, 50000, -1, 50000, nullptr));
	EXPECT_EQ(minmax_get(&tp->rtt_min), 50000U);
	/* A possibly delayed ACK below the minimum still lowers it. */
	ASSERT_TRUE(tcp_ack_update_rtt(sk, ACKF_DATA_ACKED | ACKF_ACK_MAYBE_DELAYED, 40000, -1, 40000, nullptr));
	EXPECT_EQ(minmax_get(&tp->rtt_min), 40000U);
	ASSERT_TRUE(tcp_ack_update_rtt(sk, ACKF_DATA_ACKED, 30000, -1, 30000, nullptr));
	EXPECT_EQ(minmax_get(&tp->rtt_min), 30000U);
	/* A zero sample counts as one jiffy. */
	ASSERT_TRUE(tcp_ack_update_rtt(sk, ACKF_DATA_ACKED, 0, -1, 0, nullptr));
	EXPECT_EQ(minmax_get(&tp->rtt_min), 4000U);
}

} // namespace

} // namespace tcp_rtt_test

namespace tcp_challenge_ack_test {

/* The default limit never consults the budget; a limit gives at least
 * half of it plus a random part below it per second, then refuses. */
TEST(TcpChallengeAck, BudgetPerSecond)
{
	struct net *net = &init_net;
	int saved = net->ipv4.sysctl_tcp_challenge_ack_limit;

	net->ipv4.sysctl_tcp_challenge_ack_limit = INT_MAX;
	net->ipv4.tcp_challenge_count = 0;
	net->ipv4.tcp_challenge_timestamp = (u32)(jiffies / HZ);
	for (int i = 0; i < 1000; i++)
		ASSERT_TRUE(tcp_challenge_ack_allowed(net));
	EXPECT_EQ(net->ipv4.tcp_challenge_count, 0U);

	for (u32 limit : {1U, 10U, 1000U}) {
		net->ipv4.sysctl_tcp_challenge_ack_limit = (int)limit;
		net->ipv4.tcp_challenge_timestamp = (u32)(jiffies / HZ) - 1;
		u32 allowed = 0;
		while (tcp_challenge_ack_allowed(net) && allowed <= 2 * limit)
			allowed++;
		/* The second cannot turn between refusals here: the clock is
		 * the host's fixed jiffies. */
		EXPECT_GE(allowed, (limit + 1) / 2) << limit;
		EXPECT_LT(allowed, (limit + 1) / 2 + limit) << limit;
		EXPECT_FALSE(tcp_challenge_ack_allowed(net));
	}
	net->ipv4.sysctl_tcp_challenge_ack_limit = saved;
}

} // namespace tcp_challenge_ack_test
