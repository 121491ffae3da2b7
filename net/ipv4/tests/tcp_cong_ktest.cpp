// In-kernel tests of the segment size and MTU-probe start, the
// congestion-control framework (replacement, the allowed list, the
// per-socket choice, slow start and Reno) and attaching upper-layer
// protocols, on TCP socket records of their own.
#include <korvu/capability.h>
#include <korvu/errno.h>
#include <korvu/ktest.h>
#include <korvu/net_namespace.h>
#include <korvu/skbuff.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/tcp.h>

namespace tcp_cong_ktest {

namespace {

/* A bare TCP socket record in the initial namespace, closed. */
struct bare {
	struct tcp_sock *tp;
	struct sock *sk;

	bare()
	{
		tp = (struct tcp_sock *)kzalloc(sizeof(struct tcp_sock), GFP_KERNEL);
		sk = (struct sock *)tp;
		if (tp) {
			sock_net_set(sk, &init_net);
			sk->sk_state = TCP_CLOSE;
			inet_csk(sk)->icsk_ca_ops = &tcp_reno;
		}
	}
	~bare() { kfree(tp); }
};

u32 t_ssthresh(struct sock *) { return 2; }
u32 t_undo(struct sock *) { return 2; }
void t_avoid(struct sock *, u32, u32) {}

struct tcp_congestion_ops cc_old = {.ssthresh = t_ssthresh, .cong_avoid = t_avoid, .undo_cwnd = t_undo,
				     .name = "ktestrepl"};
struct tcp_congestion_ops cc_new = {.ssthresh = t_ssthresh, .cong_avoid = t_avoid, .undo_cwnd = t_undo,
				     .name = "ktestrepl"};
struct tcp_congestion_ops cc_other = {.ssthresh = t_ssthresh, .cong_avoid = t_avoid, .undo_cwnd = t_undo,
				       .name = "ktestother"};
struct tcp_congestion_ops cc_ecn = {.ssthresh = t_ssthresh, .cong_avoid = t_avoid, .undo_cwnd = t_undo,
				     .name = "ktestecn", .flags = TCP_CONG_NEEDS_ECN};

} // namespace

// MTU and MSS: the headers and fixed options come off, the peer's MSS
// and half its largest window bound the result, and probing starts from
// the base MSS.
KTEST(tcp_cong, mss_from_mtu_and_probe_start)
{
	struct Row {
		const char *what;
		int pmtu;
		u16 tcp_header_len;
		u32 max_window;
		int mtu_to_mss;
		unsigned int sync_mss;
	} rows[] = {
		{"1500, time stamps", 1500, 32, 0, 1448, 1448},
		{"1500, no options", 1500, 20, 0, 1460, 1460},
		{"peer window never above 1000", 1500, 20, 1000, 1460, 500},
		{"tiny path", 60, 20, 0, 48, 48},
		{"peer window of 100", 1500, 20, 100, 1460, 100},
	};
	for (const Row &r : rows) {
		pr_info("tcp_cong: mss, %s\n", r.what);
		bare b;
		KTEST_ASSERT(t, b.tp);
		b.tp->rx_opt.mss_clamp = 1460;
		b.tp->tcp_header_len = r.tcp_header_len;
		b.tp->max_window = r.max_window;
		inet_csk(b.sk)->icsk_mtup.search_high = 65535;
		KTEST_EXPECT_EQ(t, tcp_mtu_to_mss(b.sk, r.pmtu), r.mtu_to_mss);
		KTEST_EXPECT_EQ(t, tcp_mss_to_mtu(b.sk, r.mtu_to_mss), r.mtu_to_mss + r.tcp_header_len + 20);
		KTEST_EXPECT_EQ(t, tcp_sync_mss(b.sk, (u32)r.pmtu), r.sync_mss);
		KTEST_EXPECT_EQ(t, b.tp->mss_cache, r.sync_mss);
		KTEST_EXPECT_EQ(t, inet_csk(b.sk)->icsk_pmtu_cookie, (u32)r.pmtu);
		KTEST_EXPECT_EQ(t, inet_csk(b.sk)->icsk_mtup.search_high, r.pmtu);
	}

	/* Probing always on: the search runs from the base MSS's MTU to the
	 * peer's MSS plus headers, and caps the segment size meanwhile. */
	for (int probing = 0; probing <= 2; probing += 2) {
		bare b;
		KTEST_ASSERT(t, b.tp);
		b.tp->rx_opt.mss_clamp = 1460;
		b.tp->tcp_header_len = 20;
		const u8 saved = init_net.ipv4.sysctl_tcp_mtu_probing;
		init_net.ipv4.sysctl_tcp_mtu_probing = (u8)probing;
		tcp_mtup_init(b.sk);
		init_net.ipv4.sysctl_tcp_mtu_probing = saved;
		const struct inet_connection_sock *icsk = inet_csk(b.sk);
		KTEST_EXPECT_EQ(t, (int)icsk->icsk_mtup.enabled, probing > 1 ? 1 : 0);
		KTEST_EXPECT_EQ(t, icsk->icsk_mtup.search_low, 1064);
		KTEST_EXPECT_EQ(t, icsk->icsk_mtup.search_high, 1500);
		KTEST_EXPECT_EQ(t, (int)icsk->icsk_mtup.probe_size, 0);
		KTEST_EXPECT_EQ(t, tcp_sync_mss(b.sk, 1500), probing ? 1024u : 1460u);
	}
}

// Slow start and Reno: the threshold stops slow start and the rest goes
// to additive increase; Reno halves, never under 2, and undoes to the
// larger window.
KTEST(tcp_cong, slow_start_and_reno)
{
	struct Row {
		u32 cwnd, ssthresh, clamp, acked;
		u32 cwnd_after, left;
	} rows[] = {
		{10, 12, ~0U, 5, 12, 3},
		{10, 100, ~0U, 5, 15, 0},
		{10, 100, 12, 5, 12, 0},
		{12, 12, ~0U, 4, 12, 4},
	};
	for (const Row &r : rows) {
		bare b;
		KTEST_ASSERT(t, b.tp);
		b.tp->snd_cwnd = r.cwnd;
		b.tp->snd_ssthresh = r.ssthresh;
		b.tp->snd_cwnd_clamp = r.clamp;
		KTEST_EXPECT_EQ(t, tcp_slow_start(b.tp, r.acked), r.left);
		KTEST_EXPECT_EQ(t, b.tp->snd_cwnd, r.cwnd_after);
	}
	bare b;
	KTEST_ASSERT(t, b.tp);
	const u32 windows[][2] = {{3, 2}, {2, 2}, {1, 2}, {20, 10}, {21, 10}};
	for (const auto &w : windows) {
		b.tp->snd_cwnd = w[0];
		KTEST_EXPECT_EQ(t, tcp_reno_ssthresh(b.sk), w[1]);
	}
	b.tp->snd_cwnd = 5;
	b.tp->prior_cwnd = 9;
	KTEST_EXPECT_EQ(t, tcp_reno_undo_cwnd(b.sk), 9u);
	/* Not limited by the window: no growth. */
	b.tp->snd_cwnd = 10;
	b.tp->snd_ssthresh = 5;
	b.tp->snd_cwnd_clamp = ~0U;
	b.tp->is_cwnd_limited = 0;
	b.tp->max_packets_out = 0;
	tcp_reno_cong_avoid(b.sk, 0, 20);
	KTEST_EXPECT_EQ(t, b.tp->snd_cwnd, 10u);
	b.tp->is_cwnd_limited = 1;
	tcp_reno_cong_avoid(b.sk, 0, 20);
	KTEST_EXPECT_EQ(t, b.tp->snd_cwnd, 12u);
}

// Replacing a registered algorithm, the list of algorithms every user may
// choose, and the per-socket choice with its refusals and ECN marking.
KTEST(tcp_cong, replace_allow_and_choose)
{
	KTEST_ASSERT(t, tcp_register_congestion_control(&cc_old) == 0);
	KTEST_ASSERT(t, tcp_register_congestion_control(&cc_ecn) == 0);
	/* Not registered, other name, or not the record registered. */
	KTEST_EXPECT_EQ(t, tcp_update_congestion_control(&cc_other, &cc_other), -EINVAL);
	KTEST_EXPECT_EQ(t, tcp_update_congestion_control(&cc_other, &cc_old), -EINVAL);
	KTEST_EXPECT_EQ(t, tcp_update_congestion_control(&cc_new, &cc_new), -EINVAL);
	KTEST_EXPECT_EQ(t, tcp_update_congestion_control(&cc_new, &cc_old), 0);
	rcu_read_lock();
	KTEST_EXPECT(t, tcp_ca_find("ktestrepl") == &cc_new);
	rcu_read_unlock();

	/* One unknown name changes nothing. */
	char buf[128];
	char bad[] = "reno nosuchalgo";
	KTEST_EXPECT_EQ(t, tcp_set_allowed_congestion_control(bad), -ENOENT);
	tcp_get_allowed_congestion_control(buf, sizeof(buf));
	KTEST_EXPECT_STREQ(t, buf, "reno cubic");
	char good[] = "reno cubic ktestrepl";
	KTEST_EXPECT_EQ(t, tcp_set_allowed_congestion_control(good), 0);
	tcp_get_allowed_congestion_control(buf, sizeof(buf));
	KTEST_EXPECT_STREQ(t, buf, "reno cubic ktestrepl");

	struct Row {
		const char *what;
		const char *name;
		bool cap, dst_locked;
		int err;
		const struct tcp_congestion_ops *after;
	} rows[] = {
		{"allowed", "ktestrepl", false, false, 0, &cc_new},
		{"restricted, unprivileged", "ktestecn", false, false, -EPERM, &tcp_reno},
		{"restricted, administrator", "ktestecn", true, false, 0, &cc_ecn},
		{"unknown", "nosuchalgo", true, false, -ENOENT, &tcp_reno},
		{"fixed by the route", "reno", true, true, -EPERM, &tcp_reno},
		{"the same one", "reno", false, false, 0, &tcp_reno},
	};
	for (const Row &r : rows) {
		pr_info("tcp_cong: choose, %s\n", r.what);
		bare b;
		KTEST_ASSERT(t, b.tp);
		inet_csk(b.sk)->icsk_ca_dst_locked = r.dst_locked;
		inet_sk(b.sk)->tos = 0x10;
		KTEST_EXPECT_EQ(t, tcp_set_congestion_control(b.sk, r.name, false, r.cap), r.err);
		KTEST_EXPECT(t, inet_csk(b.sk)->icsk_ca_ops == r.after);
		KTEST_EXPECT_EQ(t, (int)inet_csk(b.sk)->icsk_ca_setsockopt, r.err == 0 ? 1 : 0);
		/* ECT(0) for an algorithm that needs ECN, no ECN bits otherwise. */
		if (r.err == 0 && r.after != &tcp_reno)
			KTEST_EXPECT_EQ(t, inet_sk(b.sk)->tos, r.after == &cc_ecn ? 0x12 : 0x10);
		tcp_cleanup_congestion_control(b.sk);
	}

	char restore[] = "reno cubic";
	KTEST_EXPECT_EQ(t, tcp_set_allowed_congestion_control(restore), 0);
	tcp_unregister_congestion_control(&cc_ecn);
	tcp_unregister_congestion_control(&cc_new);
}

namespace {

int ulp_inits;
int ulp_init(struct sock *) { return ++ulp_inits, 0; }
int ulp_init_fails(struct sock *) { return -ENOMEM; }
void ulp_clone(const struct request_sock *, struct sock *, const gfp_t) {}
int ulp_updates;
void ulp_update(struct sock *, struct proto *, void (*)(struct sock *)) { ulp_updates++; }
struct tcp_ulp_ops ulp_plain = {.init = ulp_init, .update = ulp_update, .name = "ktestplain"};
struct tcp_ulp_ops ulp_cloning = {.init = ulp_init, .clone = ulp_clone, .name = "ktestclone"};
struct tcp_ulp_ops ulp_failing = {.init = ulp_init_fails, .name = "ktestfail"};

} // namespace

// Attaching an upper-layer protocol: once per socket, known names only,
// listeners only for protocols that can clone, init's error passed on.
KTEST(tcp_cong, ulp_attach)
{
	KTEST_ASSERT(t, tcp_register_ulp(&ulp_plain) == 0);
	KTEST_ASSERT(t, tcp_register_ulp(&ulp_cloning) == 0);
	KTEST_ASSERT(t, tcp_register_ulp(&ulp_failing) == 0);
	struct Row {
		const char *what;
		int state;
		const char *first, *second;
		int err1, err2;
		const struct tcp_ulp_ops *after;
	} rows[] = {
		{"twice", TCP_CLOSE, "ktestplain", "ktestclone", 0, -EEXIST, &ulp_plain},
		{"unknown", TCP_CLOSE, "nosuchulp", nullptr, -ENOENT, 0, nullptr},
		{"listener, no clone", TCP_LISTEN, "ktestplain", nullptr, -ENOTCONN, 0, nullptr},
		{"listener, clone", TCP_LISTEN, "ktestclone", nullptr, 0, 0, &ulp_cloning},
		{"init fails", TCP_CLOSE, "ktestfail", "ktestplain", -ENOMEM, 0, &ulp_plain},
	};
	for (const Row &r : rows) {
		pr_info("tcp_cong: ulp, %s\n", r.what);
		bare b;
		KTEST_ASSERT(t, b.tp);
		b.sk->sk_state = (u8)r.state;
		KTEST_EXPECT_EQ(t, tcp_set_ulp(b.sk, r.first), r.err1);
		if (r.second)
			KTEST_EXPECT_EQ(t, tcp_set_ulp(b.sk, r.second), r.err2);
		KTEST_EXPECT(t, inet_csk(b.sk)->icsk_ulp_ops == r.after);
		const int updates = ulp_updates;
		tcp_update_ulp(b.sk, nullptr, nullptr);
		KTEST_EXPECT_EQ(t, ulp_updates, updates + (r.after == &ulp_plain ? 1 : 0));
		tcp_cleanup_ulp(b.sk);
	}
	tcp_unregister_ulp(&ulp_failing);
	tcp_unregister_ulp(&ulp_cloning);
	tcp_unregister_ulp(&ulp_plain);
}

namespace {

/* A sent buffer stamped by the sampler at departure, in microseconds. */
struct sk_buff *sent_at(struct sock *sk, u64 us, u32 seq)
{
	struct sk_buff *skb = alloc_skb(0, GFP_KERNEL);
	if (!skb)
		return nullptr;
	memset(skb->cb, 0, sizeof(skb->cb));
	skb->skb_mstamp_ns = us * NSEC_PER_USEC;
	TCP_SKB_CB(skb)->seq = seq;
	TCP_SKB_CB(skb)->end_seq = seq + 1000;
	tcp_rate_skb_sent(sk, skb);
	tcp_sk(sk)->packets_out++;
	return skb;
}

} // namespace

// Delivery-rate samples: the interval is the longer of the send and the
// acknowledgement phases (so compressed ACKs do not inflate the rate), a
// buffer SACKed and later acknowledged counts once, an interval under the
// minimum RTT is no sample, and an application-limited sample replaces
// the recorded one only with a higher rate.
KTEST(tcp_cong, rate_samples)
{
	struct Row {
		const char *what;
		u64 ack_at; // microseconds
		u64 earlier_delivery; // microseconds: delivered_mstamp before the second send, 0 none
		bool app_limited;
		u32 min_rtt;
		long interval; // microseconds, -1 none
		bool recorded;
	} rows[] = {
		{"acknowledgement phase longer", 10600, 0, false, 0, 600, true},
		{"compressed ACKs: send phase longer", 10600, 10400, false, 0, 500, true},
		{"under the minimum RTT", 10600, 0, false, 1000, -1, false},
		{"application limited, slower", 12000, 0, true, 0, 2000, false},
		{"application limited, faster", 10600, 0, true, 0, 600, true},
	};
	for (const Row &r : rows) {
		pr_info("tcp_cong: rate, %s\n", r.what);
		bare b;
		KTEST_ASSERT(t, b.tp);
		struct tcp_sock *tp = b.tp;
		minmax_reset(&tp->rtt_min, 0, r.min_rtt ? r.min_rtt : ~0U);
		if (!r.min_rtt)
			tp->rtt_min.s[0].v = 0;
		/* The recorded sample: 2 segments in 1000 us. */
		tp->rate_delivered = 2;
		tp->rate_interval_us = 1000;
		struct sk_buff *one = sent_at(b.sk, 10000, 0);
		KTEST_ASSERT(t, one);
		if (r.earlier_delivery)
			tp->delivered_mstamp = r.earlier_delivery;
		struct sk_buff *two = sent_at(b.sk, 10500, 1000);
		KTEST_ASSERT(t, two);
		tp->app_limited = r.app_limited ? 100 : 0;

		struct rate_sample rs = {};
		tp->tcp_mstamp = r.ack_at;
		tcp_rate_skb_delivered(b.sk, one, &rs);
		tcp_rate_skb_delivered(b.sk, two, &rs);
		tp->delivered += 2;
		rs.is_app_limited = r.app_limited;
		tcp_rate_gen(b.sk, 2, 0, false, &rs);
		KTEST_EXPECT_EQ(t, rs.interval_us, r.interval);
		KTEST_EXPECT_EQ(t, rs.acked_sacked, 2u);
		if (r.interval > 0)
			KTEST_EXPECT_EQ(t, rs.delivered, 2);
		KTEST_EXPECT_EQ(t, tp->rate_interval_us == (u32)r.interval, r.recorded);
		kfree_skb(one);
		kfree_skb(two);
	}

	/* SACKed, then acknowledged: its stamp is used once. */
	bare b;
	KTEST_ASSERT(t, b.tp);
	struct sk_buff *skb = sent_at(b.sk, 5000, 0);
	KTEST_ASSERT(t, skb);
	TCP_SKB_CB(skb)->sacked = TCPCB_SACKED_ACKED;
	struct rate_sample rs = {};
	tcp_rate_skb_delivered(b.sk, skb, &rs);
	KTEST_EXPECT_EQ(t, rs.prior_mstamp, 5000ull);
	KTEST_EXPECT_EQ(t, TCP_SKB_CB(skb)->tx.delivered_mstamp, 0ull);
	struct rate_sample later = {};
	tcp_rate_skb_delivered(b.sk, skb, &later);
	KTEST_EXPECT_EQ(t, later.prior_mstamp, 0ull);
	kfree_skb(skb);

	/* Nothing to send, window open: application limited from here. */
	b.tp->write_seq = b.tp->snd_nxt = 1000;
	b.tp->mss_cache = 1000;
	b.tp->snd_cwnd = 10;
	b.tp->packets_out = 2;
	b.tp->delivered = 7;
	tcp_rate_check_app_limited(b.sk);
	KTEST_EXPECT_EQ(t, b.tp->app_limited, 9u);
	b.tp->app_limited = 0;
	b.tp->write_seq += 1000; // a full segment waits: not limited
	tcp_rate_check_app_limited(b.sk);
	KTEST_EXPECT_EQ(t, b.tp->app_limited, 0u);
}

} // namespace tcp_cong_ktest
