// The receive window TCP offers and the option space its segments use:
// window selection with and without scaling and shrinking, the clamp of
// the header field, and the option sizing of SYNs and established
// segments, including what is dropped when space runs out.
#include <gtest/gtest.h>

#include <korvu/net_namespace.h>
#include <korvu/percpu.h>
#include <korvu/skbuff.h>
#include <korvu/snmp.h>
#include <korvu/tcp.h>

namespace tcp_output_test {

namespace {

struct TcpSock {
	struct tcp_sock tp = {};
	struct sock *sk() { return (struct sock *)&tp; }
	TcpSock()
	{
		sk()->sk_net = &init_net;
		tp.scaling_ratio = 128; // half of the buffer holds payload
		tp.window_clamp = 0xffffffff;
		tp.rcv_ssthresh = 0xffffffff;
		tp.advmss = 1460;
		tp.inet_conn.icsk_ack.rcv_mss = 1000;
	}
};

unsigned long mib(int field) { return snmp_fold_field(init_net.mib.net_statistics, field); }

} // namespace

class TcpOutput : public ::testing::Test {
protected:
	u8 saved[5];
	void SetUp() override
	{
		if (!init_net.mib.net_statistics)
			init_net.mib.net_statistics = alloc_percpu(struct korvu_mib);
		auto &v4 = init_net.ipv4;
		saved[0] = v4.sysctl_tcp_shrink_window;
		saved[1] = v4.sysctl_tcp_workaround_signed_windows;
		saved[2] = v4.sysctl_tcp_timestamps;
		saved[3] = v4.sysctl_tcp_window_scaling;
		saved[4] = v4.sysctl_tcp_sack;
		v4.sysctl_tcp_shrink_window = 0;
		v4.sysctl_tcp_workaround_signed_windows = 0;
		v4.sysctl_tcp_timestamps = 1;
		v4.sysctl_tcp_window_scaling = 1;
		v4.sysctl_tcp_sack = 1;
	}
	void TearDown() override
	{
		auto &v4 = init_net.ipv4;
		v4.sysctl_tcp_shrink_window = saved[0];
		v4.sysctl_tcp_workaround_signed_windows = saved[1];
		v4.sysctl_tcp_timestamps = saved[2];
		v4.sysctl_tcp_window_scaling = saved[3];
		v4.sysctl_tcp_sack = saved[4];
	}
};

// __tcp_select_window over buffer space, queued memory, scaling, the
// slow-start threshold, shrinking and memory pressure.
TEST_F(TcpOutput, SelectWindowTable)
{
	struct Case {
		const char *what;
		int rcvbuf, rmem;
		u8 ws;
		u32 rcv_wnd, ssthresh, clamp;
		u16 rcv_mss;
		bool shrink;
		u32 want;
	} cases[] = {
		// 100000 of buffer is 50000 of window; whole segments unscaled.
		{"unscaled, empty, whole segments", 100000, 0, 0, 0, 0xffffffff, 0xffffffff, 1000, false, 50000},
		{"unscaled, odd space rounds down", 100999, 0, 0, 0, 0xffffffff, 0xffffffff, 1000, false, 50000},
		// A current offer within a segment of what fits stays.
		{"unscaled, steady offer kept", 100000, 0, 0, 49500, 0xffffffff, 0xffffffff, 1000, false, 49500},
		{"unscaled, offer above space replaced", 100000, 0, 0, 60000, 0xffffffff, 0xffffffff, 1000, false, 50000},
		{"capped by rcv_ssthresh", 100000, 0, 0, 0, 20000, 0xffffffff, 1000, false, 20000},
		// Half full: free 25000 is not below full/2 = 25000.
		{"half the buffer queued", 100000, 50000, 0, 0, 0xffffffff, 0xffffffff, 1000, false, 25000},
		// Free below full/2 and below one segment: nothing offered.
		{"almost full gives zero", 100000, 99000, 0, 0, 0xffffffff, 0xffffffff, 1000, false, 0},
		// Free below full/2 but above allowed/16 and mss: offered.
		{"low but usable space", 100000, 70000, 0, 0, 0xffffffff, 0xffffffff, 1000, false, 15000},
		// Scaled: rounded up to the scale unit.
		{"scaled rounds up", 100000, 0, 7, 0, 20001, 0xffffffff, 1000, false, 20096},
		// A clamp below the segment size lowers the rounding unit.
		{"clamp lowers the segment", 100999, 0, 0, 0, 0xffffffff, 700, 1000, false, 50400},
		// rcv_mss above the clamp is lowered to it; clamp 0 gives 0.
		{"zero clamp", 100000, 0, 0, 0, 0xffffffff, 0, 1000, false, 0},
		// Shrinking allowed: free rounded down, ssthresh rounded up.
		{"shrink, rounded down", 100000, 30001, 7, 0, 0xffffffff, 0xffffffff, 1000, true, 34944},
		{"shrink, ssthresh rounded up", 100000, 0, 7, 0, 20001, 0xffffffff, 1000, true, 20096},
		{"shrink, below a segment", 100000, 98000, 7, 0, 0xffffffff, 0xffffffff, 1000, true, 0},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		TcpSock s;
		s.sk()->sk_rcvbuf = c.rcvbuf;
		atomic_set(&s.sk()->sk_rmem_alloc, c.rmem);
		s.tp.rx_opt.rcv_wscale = c.ws;
		s.tp.rcv_wnd = c.rcv_wnd;
		s.tp.rcv_ssthresh = c.ssthresh;
		s.tp.window_clamp = c.clamp;
		s.tp.inet_conn.icsk_ack.rcv_mss = c.rcv_mss;
		s.tp.inet_conn.icsk_ack.quick = 3;
		init_net.ipv4.sysctl_tcp_shrink_window = c.shrink;
		EXPECT_EQ(__tcp_select_window(s.sk()), c.want);
	}
}

// Low space ends quick acknowledgements; plenty leaves them.
TEST_F(TcpOutput, LowSpaceEndsQuickAck)
{
	TcpSock s;
	s.sk()->sk_rcvbuf = 100000;
	s.tp.inet_conn.icsk_ack.quick = 3;
	__tcp_select_window(s.sk());
	EXPECT_EQ(s.tp.inet_conn.icsk_ack.quick, 3);
	atomic_set(&s.sk()->sk_rmem_alloc, 70000);
	__tcp_select_window(s.sk());
	EXPECT_EQ(s.tp.inet_conn.icsk_ack.quick, 0);
}

// The header field: never retracting an offer, scaling, the signed-window
// workaround, the 16-bit clamp and the zero-window counters.
TEST_F(TcpOutput, WindowFieldAndScaling)
{
	// Scale 7: 1 MiB of buffer gives 512 KiB, field 4096.
	{
		TcpSock s;
		s.sk()->sk_rcvbuf = 1 << 20;
		s.tp.rx_opt.rcv_wscale = 7;
		s.tp.rcv_nxt = 5000;
		EXPECT_EQ(tcp_select_window(s.sk()), 4096);
		EXPECT_EQ(s.tp.rcv_wnd, 1U << 19);
		EXPECT_EQ(s.tp.rcv_wup, 5000U);
	}
	// The new value below the current offer: the offer stays, rounded up
	// to the scale unit; a non-zero new value counts nothing.
	{
		TcpSock s;
		s.sk()->sk_rcvbuf = 100000;
		s.tp.rx_opt.rcv_wscale = 7;
		s.tp.rcv_wup = 1000;
		s.tp.rcv_nxt = 1000;
		s.tp.rcv_wnd = 60001;
		atomic_set(&s.sk()->sk_rmem_alloc, 50000); // new 25088
		unsigned long want0 = mib(KORVU_MIB_TCPWANTZEROWINDOWADV);
		EXPECT_EQ(tcp_select_window(s.sk()), 60032 >> 7);
		EXPECT_EQ(s.tp.rcv_wnd, 60032U);
		EXPECT_EQ(mib(KORVU_MIB_TCPWANTZEROWINDOWADV), want0);
		// Now the buffer is full: the new value is 0, counted, and the
		// old offer less what arrived since still stands.
		s.tp.rcv_nxt = 1000 + 60032 - 1280;
		atomic_set(&s.sk()->sk_rmem_alloc, 100000);
		EXPECT_EQ(tcp_select_window(s.sk()), 10);
		EXPECT_EQ(mib(KORVU_MIB_TCPWANTZEROWINDOWADV), want0 + 1);
	}
	// Shrinking allowed with a scale: the smaller value is taken.
	{
		TcpSock s;
		init_net.ipv4.sysctl_tcp_shrink_window = 1;
		s.sk()->sk_rcvbuf = 100000;
		s.tp.rx_opt.rcv_wscale = 7;
		s.tp.rcv_wnd = 60032;
		atomic_set(&s.sk()->sk_rmem_alloc, 50000);
		EXPECT_EQ(tcp_select_window(s.sk()), 24960 >> 7);
		EXPECT_EQ(s.tp.rcv_wnd, 24960U);
		init_net.ipv4.sysctl_tcp_shrink_window = 0;
	}
	// Unscaled: 65535 is the most the field says; with the workaround,
	// 32767.
	for (bool workaround : {false, true}) {
		SCOPED_TRACE(workaround);
		TcpSock s;
		init_net.ipv4.sysctl_tcp_workaround_signed_windows = workaround;
		s.sk()->sk_rcvbuf = 1 << 20;
		s.tp.inet_conn.icsk_ack.rcv_mss = 1;
		EXPECT_EQ(tcp_select_window(s.sk()), workaround ? 32767 : 65535);
		init_net.ipv4.sysctl_tcp_workaround_signed_windows = 0;
	}
	// Scale 14: the field is capped at 65535 units.
	{
		TcpSock s;
		s.sk()->sk_rcvbuf = INT_MAX;
		s.tp.rx_opt.rcv_wscale = 14;
		EXPECT_EQ(tcp_select_window(s.sk()), 65535);
		EXPECT_EQ(s.tp.rcv_wnd, 1U << 30);
	}
	// Zero and back: counted once each way, and prediction is off.
	{
		TcpSock s;
		s.sk()->sk_rcvbuf = 100000;
		s.tp.rcv_wnd = 0;
		s.tp.pred_flags = 1;
		atomic_set(&s.sk()->sk_rmem_alloc, 100000);
		unsigned long to0 = mib(KORVU_MIB_TCPTOZEROWINDOWADV), from0 = mib(KORVU_MIB_TCPFROMZEROWINDOWADV);
		EXPECT_EQ(tcp_select_window(s.sk()), 0);
		EXPECT_EQ(s.tp.pred_flags, 0U);
		EXPECT_EQ(mib(KORVU_MIB_TCPTOZEROWINDOWADV), to0);
		atomic_set(&s.sk()->sk_rmem_alloc, 0);
		EXPECT_EQ(tcp_select_window(s.sk()), 50000);
		EXPECT_EQ(mib(KORVU_MIB_TCPFROMZEROWINDOWADV), from0 + 1);
		s.tp.rcv_nxt = 50000; // the peer filled the offer
		atomic_set(&s.sk()->sk_rmem_alloc, 100000);
		EXPECT_EQ(tcp_select_window(s.sk()), 0);
		EXPECT_EQ(mib(KORVU_MIB_TCPTOZEROWINDOWADV), to0 + 1);
	}
	// A refused receive for memory: zero, whatever the space.
	{
		TcpSock s;
		s.sk()->sk_rcvbuf = 100000;
		s.tp.rcv_wnd = 30000;
		s.tp.rcv_nxt = 77;
		s.tp.inet_conn.icsk_ack.pending = ICSK_ACK_NOMEM;
		EXPECT_EQ(tcp_select_window(s.sk()), 0);
		EXPECT_EQ(s.tp.rcv_wnd, 0U);
		EXPECT_EQ(s.tp.rcv_wup, 77U);
	}
}

// The option bytes of a SYN for the combinations of signing, time stamps,
// scaling, SACK and a fast-open cookie.
TEST_F(TcpOutput, SynOptionsTable)
{
	struct Case {
		const char *what;
		bool md5, ts, wscale, sack;
		int cookie_len;
		bool exp;
		unsigned int want_size;
		u16 want_opts;
	} cases[] = {
		{"MSS only", false, false, false, false, -1, false, 4, 0},
		{"ts, wscale, sack", false, true, true, true, -1, false, 20,
		 OUTOPT_TIMESTAMP | OUTOPT_WSCALE | OUTOPT_SACK_PERM},
		{"sack without ts aligns alone", false, false, true, true, -1, false, 12, OUTOPT_WSCALE | OUTOPT_SACK_PERM},
		{"md5 drops time stamps", true, true, true, true, -1, false, 32,
		 OUTOPT_MD5 | OUTOPT_WSCALE | OUTOPT_SACK_PERM},
		{"cookie 16 fits after ts and wscale", false, true, true, true, 16, false, 40,
		 OUTOPT_TIMESTAMP | OUTOPT_WSCALE | OUTOPT_SACK_PERM | OUTOPT_FASTOPEN_COOKIE},
		{"cookie 16 left out with md5", true, true, true, true, 16, false, 32,
		 OUTOPT_MD5 | OUTOPT_WSCALE | OUTOPT_SACK_PERM},
		{"experimental cookie 8", false, true, true, true, 8, true, 32,
		 OUTOPT_TIMESTAMP | OUTOPT_WSCALE | OUTOPT_SACK_PERM | OUTOPT_FASTOPEN_COOKIE},
		{"empty cookie asks for one", false, true, false, false, 0, false, 20,
		 OUTOPT_TIMESTAMP | OUTOPT_FASTOPEN_COOKIE},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		TcpSock s;
		s.tp.rx_opt.rcv_wscale = 9;
		s.tp.rx_opt.ts_recent = 0xabcd;
		s.tp.tsoffset = 100;
		init_net.ipv4.sysctl_tcp_timestamps = c.ts;
		init_net.ipv4.sysctl_tcp_window_scaling = c.wscale;
		init_net.ipv4.sysctl_tcp_sack = c.sack;
		struct tcp_fastopen_request fo = {};
		if (c.cookie_len >= 0) {
			fo.cookie.len = (s8)c.cookie_len;
			fo.cookie.exp = c.exp;
			s.tp.fastopen_req = &fo;
		}
		struct sk_buff skb = {};
		skb.skb_mstamp_ns = 7000000000ULL;
		struct tcp_out_options opts = {};
		struct tcp_key key = {};
		key.type = c.md5 ? TCP_KEY_MD5 : TCP_KEY_NONE;
		EXPECT_EQ(tcp_syn_options(s.sk(), &skb, &opts, &key), c.want_size);
		EXPECT_EQ(opts.options, c.want_opts);
		EXPECT_EQ(opts.mss, 1460);
		if (c.want_opts & OUTOPT_TIMESTAMP) {
			EXPECT_EQ(opts.tsval, 7000U + 100);
			EXPECT_EQ(opts.tsecr, 0xabcdU);
		}
		if (c.want_opts & OUTOPT_WSCALE) {
			EXPECT_EQ(opts.ws, 9);
		}
		bool cookie = c.want_opts & OUTOPT_FASTOPEN_COOKIE;
		EXPECT_EQ(s.tp.syn_fastopen, cookie ? 1 : 0);
		if (cookie) {
			EXPECT_EQ(opts.fastopen_cookie, &fo.cookie);
			EXPECT_EQ(s.tp.syn_fastopen_exp, c.exp ? 1 : 0);
		}
	}
}

// Established segments: signing, time stamps in milli- or microseconds,
// and as many SACK blocks as the rest of the space takes.
TEST_F(TcpOutput, EstablishedOptionsTable)
{
	struct Case {
		const char *what;
		bool md5, ts;
		u8 sacks;
		bool dsack;
		unsigned int want_size;
		u8 want_blocks;
	} cases[] = {
		{"nothing", false, false, 0, false, 0, 0},
		{"ts only", false, true, 0, false, 12, 0},
		{"4 sacks alone", false, false, 4, false, 36, 4},
		{"ts and 4 sacks send 3", false, true, 4, false, 40, 3},
		{"ts, 3 sacks and a dsack send 3", false, true, 3, true, 40, 3},
		{"dsack alone", false, true, 0, true, 24, 1},
		{"md5 and ts leave no room", true, true, 2, false, 32, 0},
		{"md5 leaves 2 blocks", true, false, 4, false, 40, 2},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		TcpSock s;
		s.tp.rx_opt.tstamp_ok = c.ts;
		s.tp.rx_opt.num_sacks = c.sacks;
		s.tp.rx_opt.dsack = c.dsack;
		s.tp.rx_opt.ts_recent = 42;
		struct tcp_out_options opts = {};
		struct tcp_key key = {};
		key.type = c.md5 ? TCP_KEY_MD5 : TCP_KEY_NONE;
		EXPECT_EQ(tcp_established_options(s.sk(), nullptr, &opts, &key), c.want_size);
		EXPECT_EQ(opts.num_sack_blocks, c.want_blocks);
		EXPECT_EQ(!!(opts.options & OUTOPT_MD5), c.md5);
		EXPECT_EQ(!!(opts.options & OUTOPT_TIMESTAMP), c.ts);
		if (c.ts) {
			EXPECT_EQ(opts.tsval, 0U); // no buffer: MSS computation
		}
	}
	// With a buffer, the stamp follows the clock unit.
	for (bool usec : {false, true}) {
		TcpSock s;
		s.tp.rx_opt.tstamp_ok = 1;
		s.tp.tcp_usec_ts = usec;
		s.tp.tsoffset = 0xfffffff0; // wraps
		struct sk_buff skb = {};
		skb.skb_mstamp_ns = 123456789000ULL;
		struct tcp_out_options opts = {};
		struct tcp_key key = {};
		tcp_established_options(s.sk(), &skb, &opts, &key);
		EXPECT_EQ(opts.tsval, (u32)((usec ? 123456789U : 123456U) + 0xfffffff0U));
	}
}

// Time-in-state accounting and the delayed-acknowledgement bound.
TEST_F(TcpOutput, ChronoAndDelackMax)
{
	TcpSock s;
	s.tp.write_seq = 10;
	s.tp.snd_nxt = 0;
	tcp_chrono_start(s.sk(), TCP_CHRONO_RWND_LIMITED);
	EXPECT_EQ(s.tp.chrono_type, TCP_CHRONO_RWND_LIMITED);
	// A lower reason does not replace a higher one.
	tcp_chrono_start(s.sk(), TCP_CHRONO_BUSY);
	EXPECT_EQ(s.tp.chrono_type, TCP_CHRONO_RWND_LIMITED);
	s.tp.chrono_start -= 7; // seven jiffies in the state
	tcp_chrono_stop(s.sk(), TCP_CHRONO_SNDBUF_LIMITED);
	EXPECT_EQ(s.tp.chrono_type, TCP_CHRONO_RWND_LIMITED);
	tcp_chrono_stop(s.sk(), TCP_CHRONO_RWND_LIMITED);
	EXPECT_EQ(s.tp.chrono_type, TCP_CHRONO_BUSY);
	EXPECT_EQ(s.tp.chrono_stat[TCP_CHRONO_RWND_LIMITED - 1], 7U);
	s.tp.snd_nxt = 10; // everything sent and acknowledged
	tcp_chrono_stop(s.sk(), TCP_CHRONO_SNDBUF_LIMITED);
	EXPECT_EQ(s.tp.chrono_type, TCP_CHRONO_UNSPEC);

	struct {
		u32 delack_max, rto_min, want;
	} cases[] = {{50, 200, 50}, {50, 20, 19}, {50, 1, 1}, {50, 0, 1}};
	for (auto c : cases) {
		TcpSock t;
		t.tp.inet_conn.icsk_delack_max = c.delack_max;
		t.tp.inet_conn.icsk_rto_min = c.rto_min;
		EXPECT_EQ(tcp_delack_max(t.sk()), c.want);
	}
}

// The segment size follows the options due now: SACK blocks take room
// from it, fewer options than the cached header give room back.
TEST_F(TcpOutput, CurrentMssFollowsTheOptions)
{
	struct {
		const char *what;
		bool ts;
		u8 sacks;
		u16 header_len;
		unsigned int want;
	} cases[] = {
		{"as cached", true, 0, 32, 1448},
		{"three SACK blocks", true, 3, 32, 1420},
		{"one SACK block", true, 1, 32, 1436},
		{"no time stamps after all", false, 0, 32, 1460},
	};
	for (auto c : cases) {
		SCOPED_TRACE(c.what);
		TcpSock s;
		s.tp.mss_cache = 1448;
		s.tp.tcp_header_len = c.header_len;
		s.tp.rx_opt.tstamp_ok = c.ts;
		s.tp.rx_opt.num_sacks = c.sacks;
		EXPECT_EQ(tcp_current_mss(s.sk()), c.want);
	}
}

// After idleness the window halves once for every time-out passed, down
// to the initial window, and keeps three quarters of itself as the
// threshold unless it is being reduced.
TEST_F(TcpOutput, CwndRestartAfterIdle)
{
	struct {
		const char *what;
		u32 cwnd, ssthresh;
		u8 state;
		s32 idle; // in time-outs of HZ, plus one jiffy
		u32 want_cwnd, want_ssthresh;
	} cases[] = {
		{"less than a time-out", 40, 20, TCP_CA_Open, 0, 40, 30},
		{"one time-out", 40, 20, TCP_CA_Open, 1, 20, 30},
		{"two time-outs", 40, 20, TCP_CA_Open, 2, 10, 30},
		{"long idle stops at the initial window", 80, 20, TCP_CA_Open, 9, 10, 60},
		{"a small window stays", 4, 2, TCP_CA_Open, 5, 4, 3},
		{"higher threshold kept", 40, 100, TCP_CA_Open, 1, 20, 100},
		{"in recovery the threshold stays", 40, 20, TCP_CA_Recovery, 1, 20, 20},
		{"in CWR the threshold stays", 40, 20, TCP_CA_CWR, 1, 20, 20},
	};
	for (auto c : cases) {
		SCOPED_TRACE(c.what);
		TcpSock s;
		s.tp.snd_cwnd = c.cwnd;
		s.tp.snd_ssthresh = c.ssthresh;
		s.tp.snd_cwnd_clamp = ~0U;
		s.tp.snd_cwnd_used = 5;
		s.tp.inet_conn.icsk_ca_state = c.state;
		s.tp.inet_conn.icsk_rto = HZ;
		tcp_cwnd_restart(s.sk(), c.idle * (s32)HZ + 1);
		EXPECT_EQ(s.tp.snd_cwnd, c.want_cwnd);
		EXPECT_EQ(s.tp.snd_ssthresh, c.want_ssthresh);
		EXPECT_EQ(s.tp.snd_cwnd_used, 0U);
		EXPECT_EQ(s.tp.snd_cwnd_stamp, (u32)jiffies);
	}
}

} // namespace tcp_output_test
