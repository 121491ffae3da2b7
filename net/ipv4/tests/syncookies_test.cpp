// Stateless SYN answers: every peer MSS maps to its class and back
// through the cookie; a cookie lives for the minute it was made and the
// next, across the 8-bit field's wrap and the 32-bit counter's; any change
// of the tuple or the peer's sequence number refuses it; the options in a
// cookie SYN-ACK's timestamp encode and decode as the namespace allows,
// and the encoded timestamp never runs ahead of the clock.
#include <gtest/gtest.h>

#include <korvu/jiffies.h>
#include <korvu/net_namespace.h>
#include <korvu/slab.h>
#include <korvu/tcp.h>
#include <uapi/korvu/ip.h>

namespace syncookies_test {

namespace {

constexpr u64 MINUTE = 60 * HZ;

struct jiffies_guard {
	u64 saved = jiffies_64;
	~jiffies_guard() { jiffies_64 = saved; }
};

/* A SYN from 192.0.2.7:40000 to 198.51.100.1:80 with sequence 1000. */
struct Syn {
	struct iphdr iph = {};
	struct tcphdr th = {};
	Syn()
	{
		iph.saddr = htonl(0xC0000207);
		iph.daddr = htonl(0xC6336401);
		th.source = htons(40000);
		th.dest = htons(80);
		th.seq = htonl(1000);
		th.syn = 1;
	}
};

/* The client's ACK of a SYN-ACK whose initial sequence is cookie. */
Syn ack_of(const Syn &syn, u32 cookie)
{
	Syn ack = syn;
	ack.th.syn = 0;
	ack.th.ack = 1;
	ack.th.seq = htonl(ntohl(syn.th.seq) + 1);
	ack.th.ack_seq = htonl(cookie + 1);
	return ack;
}

u32 make_cookie(const Syn &syn, u16 *mss) { return __cookie_v4_init_sequence(&syn.iph, &syn.th, mss); }

int check(const Syn &ack) { return __cookie_v4_check(&ack.iph, &ack.th); }

} // namespace

TEST(SynCookie, EveryPeerMssMapsToItsClassAndBack)
{
	jiffies_guard g;
	jiffies_64 = 7 * MINUTE + 123;
	const struct {
		u16 peer, encoded;
	} rows[] = {
		{0, 536},      {88, 536},     {536, 536},    {1299, 536},   {1300, 1300},  {1400, 1300},
		{1439, 1300},  {1440, 1440},  {1459, 1440},  {1460, 1460},  {1461, 1460},  {9000, 1460},
		{65535, 1460},
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.peer);
		Syn syn;
		u16 mss = r.peer;
		u32 cookie = make_cookie(syn, &mss);
		EXPECT_EQ(mss, r.encoded);
		EXPECT_EQ(check(ack_of(syn, cookie)), r.encoded);
		/* The same SYN again gives the same cookie within the minute. */
		mss = r.peer;
		EXPECT_EQ(make_cookie(syn, &mss), cookie);
	}
}

TEST(SynCookie, LivesForItsMinuteAndTheNextAcrossEveryWrap)
{
	jiffies_guard g;
	/* Start of the clock, the 8-bit field's wrap (minute 255 to 256), a
	 * later wrap, and the 32-bit minute counter's own wrap. */
	const u64 made_minutes[] = {1, 255, 511, 0xFFFFFFFEULL, 0xFFFFFFFFULL};
	const struct {
		u64 made_in_minute; // ticks into the minute the cookie was made
		s64 checked_after;  // ticks from making to checking
		bool valid;
	} rows[] = {
		{0, 0, true},
		{0, MINUTE - 1, true},		   // the same minute
		{0, MINUTE, true},		   // the next minute
		{0, 2 * MINUTE - 1, true},	   // the end of the next minute
		{0, 2 * MINUTE, false},		   // two counter steps
		{0, 2 * MINUTE + HZ, false},	   // two minutes and a second
		{MINUTE - 1, 1, true},		   // made at a minute's last tick
		{MINUTE - 1, MINUTE, true},
		{MINUTE - 1, MINUTE + 1, false},   // a minute and two ticks: two steps
		{0, 255 * MINUTE, false},	   // the field's age wraps to 1 step
		{0, 256 * MINUTE, false},	   // a whole turn of the field
		{0, -1, false},			   // the previous minute
		{MINUTE - 1, -(s64)(MINUTE - 1), true}, // the same minute, earlier
	};
	for (u64 minute : made_minutes) {
		for (const auto &r : rows) {
			u64 made = minute * MINUTE + r.made_in_minute;
			SCOPED_TRACE(testing::Message() << "minute " << minute << " +" << r.made_in_minute << " checked "
							<< r.checked_after);
			jiffies_64 = made;
			Syn syn;
			u16 mss = 1460;
			u32 cookie = make_cookie(syn, &mss);
			jiffies_64 = made + (u64)r.checked_after;
			EXPECT_EQ(check(ack_of(syn, cookie)), r.valid ? 1460 : 0);
		}
	}
}

TEST(SynCookie, ChangedTupleOrSequenceIsRefused)
{
	jiffies_guard g;
	jiffies_64 = 42 * MINUTE;
	Syn syn;
	u16 mss = 1440;
	u32 cookie = make_cookie(syn, &mss);
	ASSERT_EQ(check(ack_of(syn, cookie)), 1440);

	const struct {
		const char *what;
		void (*change)(Syn &);
	} rows[] = {
		{"source address", [](Syn &s) { s.iph.saddr = htonl(0xC0000208); }},
		{"destination address", [](Syn &s) { s.iph.daddr = htonl(0xC6336402); }},
		{"source port", [](Syn &s) { s.th.source = htons(40001); }},
		{"destination port", [](Syn &s) { s.th.dest = htons(81); }},
		{"addresses swapped", [](Syn &s) { std::swap(s.iph.saddr, s.iph.daddr); }},
		{"ports swapped", [](Syn &s) { std::swap(s.th.source, s.th.dest); }},
		/* The sequence numbers add into the class bits, so only a
		 * change that leaves the four classes is refused. */
		{"peer sequence", [](Syn &s) { s.th.seq = htonl(ntohl(s.th.seq) + 1000); }},
		{"acknowledgement", [](Syn &s) { s.th.ack_seq = htonl(ntohl(s.th.ack_seq) + 1000); }},
		{"class bits", [](Syn &s) { s.th.ack_seq = htonl(ntohl(s.th.ack_seq) + 2); }},
		{"minute bits", [](Syn &s) { s.th.ack_seq = htonl(ntohl(s.th.ack_seq) + (1U << 24)); }},
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.what);
		Syn ack = ack_of(syn, cookie);
		r.change(ack);
		EXPECT_EQ(check(ack), 0);
	}
}

namespace {

struct request_guard {
	struct tcp_request_sock *treq = (struct tcp_request_sock *)kzalloc(sizeof(*treq), GFP_KERNEL);
	~request_guard() { kfree(treq); }
	struct request_sock *req() { return (struct request_sock *)treq; }
};

struct sysctl_guard {
	u8 ts = init_net.ipv4.sysctl_tcp_timestamps, sack = init_net.ipv4.sysctl_tcp_sack,
	   ws = init_net.ipv4.sysctl_tcp_window_scaling;
	~sysctl_guard()
	{
		init_net.ipv4.sysctl_tcp_timestamps = ts;
		init_net.ipv4.sysctl_tcp_sack = sack;
		init_net.ipv4.sysctl_tcp_window_scaling = ws;
	}
};

} // namespace

TEST(SynCookie, TimestampCarriesTheOptionsAndNeverRunsAhead)
{
	const struct {
		bool wscale_ok;
		u8 snd_wscale;
		bool sack, ecn;
		u32 low_bits;
	} rows[] = {
		{false, 0, false, false, 15},  {false, 9, false, false, 15}, {true, 0, false, false, 0},
		{true, 7, false, false, 7},    {true, 14, true, false, 30},  {false, 0, true, false, 31},
		{false, 0, true, true, 63},    {true, 3, false, true, 35},
	};
	/* Milliseconds whose low 6 bits are 0, 40 and 63. */
	const u64 now_ms[] = {64000, 1000, 1023, 0xFFFFFFFFULL};
	for (const auto &r : rows) {
		for (u64 ms : now_ms) {
			for (bool usec : {false, true}) {
				SCOPED_TRACE(testing::Message() << r.low_bits << " at " << ms << " usec " << usec);
				request_guard rg;
				struct inet_request_sock *ireq = inet_rsk(rg.req());
				ireq->wscale_ok = r.wscale_ok;
				ireq->snd_wscale = r.snd_wscale;
				ireq->sack_ok = r.sack;
				ireq->ecn_ok = r.ecn;
				rg.treq->req_usec_ts = usec;
				u64 now_ns = ms * NSEC_PER_MSEC + 999999;
				u64 ts_ns = cookie_init_timestamp(rg.req(), now_ns);
				u64 unit = usec ? NSEC_PER_USEC : NSEC_PER_MSEC;
				ASSERT_EQ(ts_ns % unit, 0U);
				u64 ts = ts_ns / unit;
				EXPECT_EQ(ts & 63, r.low_bits);
				EXPECT_LE(ts, ms);
				EXPECT_GT(ts + 64, ms);
			}
		}
	}
}

TEST(SynCookie, EchoedOptionsDecodeAsTheNamespaceAllows)
{
	sysctl_guard g;
	const struct {
		bool saw_tstamp;
		u32 echo_low;
		u8 timestamps, sack, window_scaling;
		bool accepted, sack_ok, wscale_ok;
		u8 snd_wscale;
	} rows[] = {
		/* No timestamp: accepted without any of the options. */
		{false, 0x3f, 1, 1, 1, true, false, false, 0},
		{true, 15, 0, 1, 1, false, false, false, 0},	// timestamps switched off
		{true, 15, 1, 1, 1, true, false, false, 0},	// 15: no window scaling
		{true, 15, 1, 1, 0, true, false, false, 0},	// needs no scaling setting
		{true, 7, 1, 1, 1, true, false, true, 7},
		{true, 0, 1, 1, 1, true, false, true, 0},
		{true, 14 | 16, 1, 1, 1, true, true, true, 14},
		{true, 15 | 16, 1, 0, 1, false, true, false, 0}, // SACK off since the SYN
		{true, 15 | 16, 1, 1, 1, true, true, false, 0},
		{true, 7, 1, 1, 0, false, false, true, 7},	// scaling off since the SYN
		{true, 15 | 32, 1, 1, 1, true, false, false, 0}, // ECN is the request's
	};
	int i = 0;
	for (const auto &r : rows) {
		SCOPED_TRACE(i++);
		init_net.ipv4.sysctl_tcp_timestamps = r.timestamps;
		init_net.ipv4.sysctl_tcp_sack = r.sack;
		init_net.ipv4.sysctl_tcp_window_scaling = r.window_scaling;
		struct tcp_options_received opt = {};
		opt.saw_tstamp = r.saw_tstamp;
		/* An ACK's parse leaves the SYN-only options clear; without a
		 * timestamp they start set, to show they are cleared. */
		opt.tstamp_ok = 1;
		opt.smc_ok = 1;
		opt.sack_ok = r.saw_tstamp ? 0 : 1;
		opt.wscale_ok = r.saw_tstamp ? 0 : 1;
		opt.snd_wscale = r.saw_tstamp ? 0 : 9;
		opt.rcv_tsecr = 0x12345600 | r.echo_low;
		EXPECT_EQ(cookie_timestamp_decode(&init_net, &opt), r.accepted);
		if (!r.accepted)
			continue;
		EXPECT_EQ(opt.sack_ok != 0, r.sack_ok);
		EXPECT_EQ(opt.wscale_ok != 0, r.wscale_ok);
		EXPECT_EQ(opt.snd_wscale, r.snd_wscale);
		if (!r.saw_tstamp) {
			EXPECT_EQ(opt.tstamp_ok, 0);
			EXPECT_EQ(opt.smc_ok, 0);
		}
	}
}

TEST(SynCookie, EncodedOptionsSurviveTheRoundTrip)
{
	sysctl_guard g;
	init_net.ipv4.sysctl_tcp_timestamps = 1;
	init_net.ipv4.sysctl_tcp_sack = 1;
	init_net.ipv4.sysctl_tcp_window_scaling = 1;
	for (int ws = -1; ws <= 14; ws++) {
		for (bool sack : {false, true}) {
			SCOPED_TRACE(testing::Message() << "wscale " << ws << " sack " << sack);
			request_guard rg;
			struct inet_request_sock *ireq = inet_rsk(rg.req());
			ireq->wscale_ok = ws >= 0;
			ireq->snd_wscale = ws >= 0 ? ws : 0;
			ireq->sack_ok = sack;
			u64 ts = cookie_init_timestamp(rg.req(), 5000000ULL * NSEC_PER_MSEC);
			struct tcp_options_received opt = {};
			opt.saw_tstamp = 1;
			opt.rcv_tsecr = (u32)(ts / NSEC_PER_MSEC);
			ASSERT_TRUE(cookie_timestamp_decode(&init_net, &opt));
			EXPECT_EQ(opt.wscale_ok != 0, ws >= 0);
			if (ws >= 0) {
				EXPECT_EQ(opt.snd_wscale, ws);
			}
			EXPECT_EQ(opt.sack_ok != 0, sack);
		}
	}
}

} // namespace syncookies_test
