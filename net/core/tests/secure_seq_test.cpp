// Keyed sequence numbers and port offsets: stable for one tuple, moving
// with the clock at one step per 64 ns, timestamp offsets only with
// timestamps set to 1, port offsets changing with the 10-second seed,
// and every result depending on the direction of the tuple.
#include <gtest/gtest.h>

#include <korvu/jiffies.h>
#include <korvu/net_namespace.h>
#include <korvu/secure_seq.h>
#include <korvu/timekeeping.h>

namespace secure_seq_test {

namespace {

const __be32 A = htonl(0x0A000001), B = htonl(0x0A000002);
const __be16 PA = htons(40000), PB = htons(80);
const __be32 A6[4] = {htonl(0x20010DB8), 0, 0, htonl(1)};
const __be32 B6[4] = {htonl(0x20010DB8), 0, 0, htonl(2)};

struct tcp_timestamps_guard {
	u8 saved = init_net.ipv4.sysctl_tcp_timestamps;
	~tcp_timestamps_guard() { init_net.ipv4.sysctl_tcp_timestamps = saved; }
};

} // namespace

TEST(SecureSeq, SequenceAdvancesWithTheClock)
{
	tcp_timestamps_guard g;
	init_net.ipv4.sysctl_tcp_timestamps = 1;

	for (int v6 = 0; v6 < 2; v6++) {
		u64 n0 = ktime_get_real_ns();
		auto s1 = v6 ? secure_tcpv6_seq_and_ts_off(&init_net, A6, B6, PA, PB)
			     : secure_tcp_seq_and_ts_off(&init_net, A, B, PA, PB);
		u64 n1 = ktime_get_real_ns();
		/* The wall clock a millisecond later. */
		struct timespec64 ms = {0, 1000000};
		ASSERT_EQ(timekeeping_inject_offset(&ms), 0);
		u64 n2 = ktime_get_real_ns();
		ASSERT_GE(n2, n1 + 1000000);
		auto s2 = v6 ? secure_tcpv6_seq_and_ts_off(&init_net, A6, B6, PA, PB)
			     : secure_tcp_seq_and_ts_off(&init_net, A, B, PA, PB);
		u64 n3 = ktime_get_real_ns();

		u32 step = s2.seq - s1.seq;
		EXPECT_GE(step, (u32)((n2 >> 6) - (n1 >> 6))) << v6;
		EXPECT_LE(step, (u32)((n3 >> 6) - (n0 >> 6))) << v6;
		EXPECT_GE(step, 15625u) << v6;
		if (n3 == n0 + 1000000) {
			EXPECT_EQ(step, 15625u) << v6;
		}
		EXPECT_EQ(s1.ts_off, s2.ts_off) << v6;
	}
}

TEST(SecureSeq, TimestampOffsetOnlyWithTimestampsOne)
{
	tcp_timestamps_guard g;
	int nonzero = 0;

	for (u8 setting : {0, 2}) {
		init_net.ipv4.sysctl_tcp_timestamps = setting;
		EXPECT_EQ(secure_tcp_seq_and_ts_off(&init_net, A, B, PA, PB).ts_off, 0u);
		EXPECT_EQ(secure_tcpv6_seq_and_ts_off(&init_net, A6, B6, PA, PB).ts_off, 0u);
	}
	init_net.ipv4.sysctl_tcp_timestamps = 1;
	for (u16 p = 1; p <= 8; p++)
		nonzero += secure_tcp_seq_and_ts_off(&init_net, A, B, htons(p), PB).ts_off != 0;
	/* A zero hash half is possible, eight in a row is not plausible. */
	EXPECT_GT(nonzero, 0);
}

TEST(SecureSeq, PortOffsetFollowsTheTenSecondSeed)
{
	u64 saved = jiffies_64;

	jiffies_64 = 250000;
	u64 v4 = secure_ipv4_port_ephemeral(A, B, PB);
	u64 v6 = secure_ipv6_port_ephemeral(A6, B6, PB);
	jiffies_64 = 250000 + 2499;
	EXPECT_EQ(secure_ipv4_port_ephemeral(A, B, PB), v4);
	EXPECT_EQ(secure_ipv6_port_ephemeral(A6, B6, PB), v6);
	jiffies_64 = 250000 + 2500;
	EXPECT_NE(secure_ipv4_port_ephemeral(A, B, PB), v4);
	EXPECT_NE(secure_ipv6_port_ephemeral(A6, B6, PB), v6);
	/* The port takes part. */
	EXPECT_NE(secure_ipv4_port_ephemeral(A, B, htons(81)), secure_ipv4_port_ephemeral(A, B, PB));
	jiffies_64 = saved;
}

TEST(SecureSeq, DirectionChangesEveryResult)
{
	tcp_timestamps_guard g;
	init_net.ipv4.sysctl_tcp_timestamps = 1;
	u64 saved = jiffies_64;
	jiffies_64 = 1000;

	auto fwd = secure_tcp_seq_and_ts_off(&init_net, A, B, PA, PB);
	auto rev = secure_tcp_seq_and_ts_off(&init_net, B, A, PB, PA);
	EXPECT_NE(fwd.ts_off, rev.ts_off);
	auto fwd6 = secure_tcpv6_seq_and_ts_off(&init_net, A6, B6, PA, PB);
	auto rev6 = secure_tcpv6_seq_and_ts_off(&init_net, B6, A6, PB, PA);
	EXPECT_NE(fwd6.ts_off, rev6.ts_off);
	EXPECT_NE(secure_ipv4_port_ephemeral(A, B, PB), secure_ipv4_port_ephemeral(B, A, PB));
	EXPECT_NE(secure_ipv6_port_ephemeral(A6, B6, PB), secure_ipv6_port_ephemeral(B6, A6, PB));

	/* DCCP numbers are 48 bits and differ by direction beyond what the
	 * clock between the calls explains. */
	u64 d1 = secure_dccp_sequence_number(A, B, PA, PB);
	u64 d2 = secure_dccp_sequence_number(B, A, PB, PA);
	EXPECT_LT(d1, 1ULL << 48);
	EXPECT_LT(d2, 1ULL << 48);
	EXPECT_GT(((d2 - d1) & ((1ULL << 48) - 1)), 1000000000ULL);
	__be32 a6[4], b6[4];
	memcpy(a6, A6, 16);
	memcpy(b6, B6, 16);
	EXPECT_LT(secure_dccpv6_sequence_number(a6, b6, PA, PB), 1ULL << 48);
	jiffies_64 = saved;
}

} // namespace secure_seq_test
