// CUBIC: the reduction on loss, the cubic curve the window follows after
// it, the growth bound of a first epoch, the idle shift, and both hybrid
// slow-start detectors.
#include <gtest/gtest.h>

#include <cmath>

#include <korvu/jiffies.h>
#include <korvu/net_namespace.h>
#include <korvu/percpu.h>
#include <korvu/snmp.h>
#include <korvu/tcp.h>

namespace tcp_cubic_test {

namespace {

struct CubicSock {
	struct tcp_sock tp = {};
	struct sock *sk() { return (struct sock *)&tp; }
	struct bictcp *ca() { return (struct bictcp *)inet_csk_ca(sk()); }
	CubicSock()
	{
		sk()->sk_net = &init_net;
		tp.snd_cwnd = 10;
		tp.snd_ssthresh = TCP_INFINITE_SSTHRESH;
		tp.snd_cwnd_clamp = ~0U;
		tp.is_cwnd_limited = 1;
		cubictcp_init(sk());
	}
};

unsigned long mib(int field) { return snmp_fold_field(init_net.mib.net_statistics, field); }

} // namespace

class Cubic : public ::testing::Test {
protected:
	u64 saved_jiffies;
	static void SetUpTestSuite()
	{
		if (!init_net.mib.net_statistics)
			init_net.mib.net_statistics = alloc_percpu(struct korvu_mib);
		int err = cubictcp_register();
		ASSERT_TRUE(err == 0 || err == -EEXIST);
	}
	void SetUp() override
	{
		saved_jiffies = jiffies_64;
		jiffies_64 = 1000000;
	}
	void TearDown() override { jiffies_64 = saved_jiffies; }
};

TEST_F(Cubic, LossReductionTable)
{
	struct {
		u32 cwnd, wmax, want_wmax, want_ssthresh;
	} cases[] = {
		{100, 120, 85, 70},    // shrinking between losses: fast convergence
		{100, 80, 100, 70},    // growing: Wmax is the window
		{2, 0, 2, 2},          // never below two segments
		{1000, 1000, 1000, 700}, // equal counts as not shrinking
	};
	for (auto c : cases) {
		CubicSock s;
		s.tp.snd_cwnd = c.cwnd;
		s.ca()->last_max_cwnd = c.wmax;
		s.ca()->epoch_start = 5;
		EXPECT_EQ(cubictcp_recalc_ssthresh(s.sk()), c.want_ssthresh) << c.cwnd << "/" << c.wmax;
		EXPECT_EQ(s.ca()->last_max_cwnd, c.want_wmax);
		EXPECT_EQ(s.ca()->epoch_start, 0U);
	}
}

// The origin's distance in time is the cube root of (Wmax - W) / C in
// 1/1024 s: 4316 for a gap of 30, and close to the real cube root for
// gaps across the range.
TEST_F(Cubic, EpochStartsWithCubeRootOfTheGap)
{
	const double cube_factor = 2681735677.0;
	for (u32 gap : {1U, 2U, 3U, 7U, 30U, 64U, 100U, 999U, 4096U, 65536U, 1000000U}) {
		CubicSock s;
		s.tp.snd_cwnd = 100;
		s.tp.snd_ssthresh = 100;
		s.ca()->last_max_cwnd = 100 + gap;
		cubictcp_cong_avoid(s.sk(), 0, 1);
		EXPECT_EQ(s.ca()->bic_origin_point, 100 + gap);
		EXPECT_EQ(s.ca()->epoch_start, (u32)jiffies);
		double k = std::cbrt(cube_factor * gap);
		EXPECT_NEAR(s.ca()->bic_K, k, k * 0.01) << gap;
		if (gap == 30) {
			EXPECT_EQ(s.ca()->bic_K, 4316U);
		}
	}
	// Already at or above Wmax: the curve starts at its origin now.
	CubicSock s;
	s.tp.snd_cwnd = s.tp.snd_ssthresh = 100;
	s.ca()->last_max_cwnd = 90;
	cubictcp_cong_avoid(s.sk(), 0, 1);
	EXPECT_EQ(s.ca()->bic_K, 0U);
	EXPECT_EQ(s.ca()->bic_origin_point, 100U);
}

// After a loss at 200 the window climbs the curve W(t) = 200 + C (t - K)^3,
// C = 0.4, one round trip (100 ms) ahead of the epoch's clock: concave up
// to the old maximum, flat around it, convex beyond.
TEST_F(Cubic, WindowFollowsTheCubicCurve)
{
	CubicSock s;
	s.tp.snd_cwnd = 200;
	u32 ssthresh = cubictcp_recalc_ssthresh(s.sk());
	ASSERT_EQ(ssthresh, 140U);
	s.tp.snd_cwnd = s.tp.snd_ssthresh = ssthresh;
	s.ca()->delay_min = 100000; // 100 ms
	const u32 rtt_j = HZ / 10;
	const double C = 410.0 / 1024, K = std::cbrt(60 / C);
	const u32 start = (u32)jiffies;
	bool saw_plateau = false;
	for (int round = 0; round < 90; round++) {
		u32 cwnd = tcp_snd_cwnd(&s.tp);
		for (u32 i = 0; i < cwnd; i++)
			cubictcp_cong_avoid(s.sk(), 0, 1);
		double t = (double)((u32)jiffies - start) / HZ + 0.1;
		double w = 200 + C * std::pow(t - K, 3);
		EXPECT_NEAR(tcp_snd_cwnd(&s.tp), w, 2.5) << "round " << round << " t " << t;
		if (std::fabs(t - K) < 0.5)
			saw_plateau = tcp_snd_cwnd(&s.tp) >= 198 && tcp_snd_cwnd(&s.tp) <= 202;
		jiffies_64 += rtt_j;
	}
	EXPECT_TRUE(saw_plateau);
	EXPECT_GT(tcp_snd_cwnd(&s.tp), 215U);
}

// Before any loss growth is at least 5% a round trip, and never more than
// one segment for every two acknowledged.
TEST_F(Cubic, GrowthBounds)
{
	CubicSock s;
	s.tp.snd_cwnd = s.tp.snd_ssthresh = 100;
	cubictcp_cong_avoid(s.sk(), 0, 1);
	EXPECT_EQ(s.ca()->cnt, 20U);

	// Far beyond the origin the curve asks for more than cwnd/2.
	CubicSock f;
	f.tp.snd_cwnd = f.tp.snd_ssthresh = 100;
	f.ca()->last_max_cwnd = 50;
	cubictcp_cong_avoid(f.sk(), 0, 1);
	jiffies_64 += 20 * HZ;
	f.tp.snd_cwnd = 101; // a new window: the curve is evaluated again
	cubictcp_cong_avoid(f.sk(), 0, 1);
	EXPECT_EQ(f.ca()->cnt, 2U);

	// Not window-limited: nothing moves.
	CubicSock a;
	a.tp.snd_cwnd = a.tp.snd_ssthresh = 100;
	a.tp.is_cwnd_limited = 0;
	cubictcp_cong_avoid(a.sk(), 0, 50);
	EXPECT_EQ(tcp_snd_cwnd(&a.tp), 100U);
	EXPECT_EQ(a.ca()->epoch_start, 0U);
}

// Idle time does not advance the curve, nor push its start past now.
TEST_F(Cubic, IdleShiftsTheEpoch)
{
	CubicSock s;
	const u32 now = (u32)jiffies;
	s.ca()->epoch_start = now - 100;
	s.tp.lsndtime = now - 30;
	cubictcp_cwnd_event(s.sk(), CA_EVENT_TX_START);
	EXPECT_EQ(s.ca()->epoch_start, now - 70);
	s.tp.lsndtime = now - 500;
	cubictcp_cwnd_event(s.sk(), CA_EVENT_TX_START);
	EXPECT_EQ(s.ca()->epoch_start, now);
	s.ca()->epoch_start = 0;
	cubictcp_cwnd_event(s.sk(), CA_EVENT_TX_START);
	EXPECT_EQ(s.ca()->epoch_start, 0U);
}

// The ACK-train detector: with a 40 ms minimum round trip, ACKs at most
// 2 ms apart end slow start once the round lasts more than half of it
// (no pacing) or all of it (pacing, rate unknown); wider spacing is no
// train.
TEST_F(Cubic, HystartAckTrain)
{
	struct {
		const char *what;
		u32 spacing_us;
		u32 pacing;
		int want_ack; // first ACK that ends slow start, 0 for none
	} cases[] = {
		{"1 ms apart", 1000, 0, 21},
		{"2 ms apart", 2000, 0, 11},
		{"3 ms apart", 3000, 0, 0},
		{"paced", 1000, 1, 41},
	};
	for (auto c : cases) {
		SCOPED_TRACE(c.what);
		CubicSock s;
		s.tp.snd_cwnd = 20;
		s.tp.tcp_mstamp = 5000000;
		cubictcp_init(s.sk());
		s.sk()->sk_pacing_status = c.pacing;
		unsigned long trains = mib(KORVU_MIB_TCPHYSTARTTRAINDETECT);
		int found_at = 0;
		for (int ack = 1; ack <= 60 && !found_at; ack++) {
			s.tp.tcp_mstamp += c.spacing_us;
			struct ack_sample sample = {1, 40000, 0};
			cubictcp_acked(s.sk(), &sample);
			if (s.ca()->found)
				found_at = ack;
		}
		EXPECT_EQ(found_at, c.want_ack);
		EXPECT_EQ(s.ca()->delay_min, 40000U);
		if (c.want_ack) {
			EXPECT_EQ(s.tp.snd_ssthresh, 20U);
			EXPECT_EQ(mib(KORVU_MIB_TCPHYSTARTTRAINDETECT), trains + 1);
		} else {
			EXPECT_EQ(s.tp.snd_ssthresh, (u32)TCP_INFINITE_SSTHRESH);
		}
	}
	// Below the low window HyStart waits.
	CubicSock small;
	small.tp.snd_cwnd = 15;
	for (int ack = 1; ack <= 60; ack++) {
		small.tp.tcp_mstamp += 1000;
		struct ack_sample sample = {1, 40000, 0};
		cubictcp_acked(small.sk(), &sample);
	}
	EXPECT_EQ(small.ca()->found, 0);
}

// The delay detector: after eight samples of a round, a round minimum
// more than delay_min/8 (within 4 to 16 ms) above delay_min ends slow
// start.
TEST_F(Cubic, HystartDelayIncrease)
{
	struct {
		u32 rtt_us;
		bool want;
	} cases[] = {{45000, false}, {45001, true}, {50000, true}};
	for (auto c : cases) {
		CubicSock s;
		s.tp.snd_cwnd = 32;
		s.tp.snd_nxt = 1000;
		cubictcp_init(s.sk());
		struct ack_sample first = {1, 40000, 0};
		s.tp.tcp_mstamp += 3000;
		cubictcp_acked(s.sk(), &first); // delay_min 40 ms
		s.tp.snd_una = 1001; // the next round, which ends at 2000
		s.tp.snd_nxt = 2000;
		unsigned long delays = mib(KORVU_MIB_TCPHYSTARTDELAYDETECT);
		for (int i = 0; i < 9; i++) {
			s.tp.tcp_mstamp += 3000; // spaced: no train
			struct ack_sample sample = {1, (s32)c.rtt_us, 0};
			cubictcp_acked(s.sk(), &sample);
			if (i < 8) {
				EXPECT_EQ(s.ca()->found, 0) << i;
			}
		}
		EXPECT_EQ(s.ca()->found, c.want) << c.rtt_us;
		EXPECT_EQ(mib(KORVU_MIB_TCPHYSTARTDELAYDETECT), delays + c.want);
		EXPECT_EQ(s.ca()->delay_min, 40000U);
	}
}

// Round trips within a second after a recovery do not lower delay_min;
// a negative sample is no sample.
TEST_F(Cubic, SamplesAfterRecoveryIgnored)
{
	CubicSock s;
	s.tp.snd_ssthresh = 5; // out of slow start
	s.ca()->delay_min = 50000;
	s.ca()->epoch_start = (u32)jiffies - (HZ - 1);
	struct ack_sample sample = {1, 30000, 0};
	cubictcp_acked(s.sk(), &sample);
	EXPECT_EQ(s.ca()->delay_min, 50000U);
	s.ca()->epoch_start = (u32)jiffies - HZ;
	cubictcp_acked(s.sk(), &sample);
	EXPECT_EQ(s.ca()->delay_min, 30000U);
	struct ack_sample none = {1, -1, 0};
	s.ca()->delay_min = 0;
	cubictcp_acked(s.sk(), &none);
	EXPECT_EQ(s.ca()->delay_min, 0U);
	// Loss resets the state and starts a round.
	s.ca()->last_max_cwnd = 77;
	s.tp.snd_nxt = 4242;
	cubictcp_state(s.sk(), TCP_CA_Loss);
	EXPECT_EQ(s.ca()->last_max_cwnd, 0U);
	EXPECT_EQ(s.ca()->end_seq, 4242U);
	EXPECT_EQ(s.ca()->curr_rtt, ~0U);
}

} // namespace tcp_cubic_test
