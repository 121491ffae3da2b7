// In-kernel tests of connection information: every field of the record
// from a crafted connection, a listener's queue fields, a datagram socket's
// empty record, the delivery rate, negative unsent bytes, the running
// chronograph, and the order, widths and values of the statistics that
// come with a transmit time stamp.
#include "tcp_sock_fixture.h"
#include <korvu/errqueue.h>
#include <korvu/jiffies.h>
#include <korvu/net.h>
#include <korvu/netlink.h>
#include <korvu/socket.h>
#include <korvu/uio.h>
#include <korvu/skbuff.h>
#include <korvu/string.h>
#include <korvu/tcp.h>
#include <korvu/timekeeping.h>
#include <uapi/korvu/if_ether.h>
#include <uapi/korvu/in.h>
#include <uapi/korvu/ip.h>
#include <uapi/korvu/socket.h>

namespace tcp_info_ktest {

using namespace tcp_sock_fixture;

namespace {

// A connection with a distinct value in every field the record reads;
// its times are counted back from the tick returned.
u32 craft(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct inet_connection_sock *icsk = inet_csk(sk);
	u32 now = (u32)jiffies;

	icsk->icsk_ca_state = TCP_CA_Recovery;
	icsk->icsk_retransmits = 3;
	icsk->icsk_probes_out = 4;
	icsk->icsk_backoff = 5;
	tp->rx_opt.tstamp_ok = 1;
	tp->rx_opt.sack_ok = 1;
	tp->rx_opt.wscale_ok = 1;
	tp->rx_opt.snd_wscale = 7;
	tp->rx_opt.rcv_wscale = 9;
	tp->ecn_flags = TCP_ECN_OK | TCP_ECN_SEEN;
	tp->syn_data_acked = 1;
	tp->tcp_usec_ts = 1;
	tp->rate_app_limited = 1;
	tp->fastopen_client_fail = 2;
	icsk->icsk_rto = 50;               // 200 ms
	icsk->icsk_ack.ato = 100;          // above the delayed-ACK bound
	icsk->icsk_delack_max = HZ / 5;
	icsk->icsk_rto_min = HZ / 5;
	tp->mss_cache = 1448;
	icsk->icsk_ack.rcv_mss = 1000;
	tp->packets_out = 11;
	tp->sacked_out = 12;
	tp->lost_out = 13;
	tp->retrans_out = 14;
	tp->lsndtime = now - 25;           // 100 ms
	icsk->icsk_ack.lrcvtime = now - 50; // 200 ms
	tp->rcv_tstamp = now - 75;          // 300 ms
	icsk->icsk_pmtu_cookie = 1500;
	tp->rcv_ssthresh = 64000;
	tp->srtt_us = 8 * 1234;
	tp->mdev_us = 4 * 567;
	tp->snd_ssthresh = 21;
	tp->snd_cwnd = 22;
	tp->advmss = 1460;
	tp->reordering = 6;
	tp->rcv_rtt_est.rtt_us = 8 * 999;
	tp->rcvq_space.space = 29200;
	tp->total_retrans = 15;
	sk->sk_pacing_rate = 1000000;
	sk->sk_max_pacing_rate = ~0UL;
	tp->bytes_acked = 1ULL << 33;
	tp->bytes_received = (1ULL << 34) + 1;
	tp->segs_out = 16;
	tp->segs_in = 17;
	tp->write_seq = 10000;
	tp->snd_nxt = 9000;
	tp->snd_una = 8000;
	minmax_reset(&tp->rtt_min, now, 777);
	tp->data_segs_in = 18;
	tp->data_segs_out = 19;
	tp->rate_delivered = 10;
	tp->rate_interval_us = 100000;     // 10 × 1448 bytes in 0.1 s
	tp->chrono_stat[0] = 100;
	tp->chrono_stat[1] = 200;
	tp->chrono_stat[2] = 300;
	tp->chrono_type = TCP_CHRONO_UNSPEC;
	tp->delivered = 20;
	tp->delivered_ce = 21;
	tp->bytes_sent = 1ULL << 35;
	tp->bytes_retrans = 123456;
	tp->dsack_dups = 22;
	tp->reord_seen = 23;
	tp->rcv_ooopack = 24;
	tp->snd_wnd = 65535;
	tp->rcv_wnd = 87380;
	tp->plb_rehash = 2;
	tp->timeout_rehash = 3;
	tp->total_rto = 4;
	tp->total_rto_recoveries = 5;
	tp->total_rto_time = 6000;
	tp->rto_stamp = 0;
	return now;
}

// Milliseconds from tick `since` until now, plus `extra` ticks.
u32 ms_until_now(u32 since, u32 extra) { return jiffies_to_msecs((u32)jiffies - since + extra); }

} // namespace

KTEST(tcp_info, fields_of_a_crafted_connection)
{
	fixture f(t);
	KTEST_ASSERT(t, f.ok);
	struct socket *sock = connected(t, f.net, 27001, 27002, TCP_ESTABLISHED);
	KTEST_ASSERT(t, sock);
	struct sock *sk = sock->sk;
	const u32 crafted = craft(sk);
	struct tcp_info i;
	tcp_get_info(sk, &i);

	KTEST_EXPECT_EQ(t, (int)i.tcpi_state, (int)TCP_ESTABLISHED);
	KTEST_EXPECT_EQ(t, (int)i.tcpi_ca_state, (int)TCP_CA_Recovery);
	KTEST_EXPECT_EQ(t, (int)i.tcpi_retransmits, 3);
	KTEST_EXPECT_EQ(t, (int)i.tcpi_probes, 4);
	KTEST_EXPECT_EQ(t, (int)i.tcpi_backoff, 5);
	KTEST_EXPECT_EQ(t, (int)i.tcpi_options, 1 | 2 | 4 | 8 | 16 | 32 | 64);
	KTEST_EXPECT_EQ(t, (int)i.tcpi_snd_wscale, 7);
	KTEST_EXPECT_EQ(t, (int)i.tcpi_rcv_wscale, 9);
	KTEST_EXPECT_EQ(t, (int)i.tcpi_delivery_rate_app_limited, 1);
	KTEST_EXPECT_EQ(t, (int)i.tcpi_fastopen_client_fail, 2);
	KTEST_EXPECT_EQ(t, i.tcpi_rto, 200000u);
	// Bound by the delayed-ACK maximum: one tick under the RTO minimum.
	KTEST_EXPECT_EQ(t, i.tcpi_ato, 196000u);
	KTEST_EXPECT_EQ(t, i.tcpi_snd_mss, 1448u);
	KTEST_EXPECT_EQ(t, i.tcpi_rcv_mss, 1000u);
	KTEST_EXPECT_EQ(t, i.tcpi_unacked, 11u);
	KTEST_EXPECT_EQ(t, i.tcpi_sacked, 12u);
	KTEST_EXPECT_EQ(t, i.tcpi_lost, 13u);
	KTEST_EXPECT_EQ(t, i.tcpi_retrans, 14u);
	KTEST_EXPECT_EQ(t, i.tcpi_fackets, 0u);
	// Ticks may pass between the crafting and the record.
	KTEST_EXPECT(t, i.tcpi_last_data_sent >= 100 && i.tcpi_last_data_sent <= ms_until_now(crafted, 25));
	KTEST_EXPECT_EQ(t, i.tcpi_last_ack_sent, 0u);
	KTEST_EXPECT(t, i.tcpi_last_data_recv >= 200 && i.tcpi_last_data_recv <= ms_until_now(crafted, 50));
	KTEST_EXPECT(t, i.tcpi_last_ack_recv >= 300 && i.tcpi_last_ack_recv <= ms_until_now(crafted, 75));
	KTEST_EXPECT_EQ(t, i.tcpi_pmtu, 1500u);
	KTEST_EXPECT_EQ(t, i.tcpi_rcv_ssthresh, 64000u);
	KTEST_EXPECT_EQ(t, i.tcpi_rtt, 1234u);
	KTEST_EXPECT_EQ(t, i.tcpi_rttvar, 567u);
	KTEST_EXPECT_EQ(t, i.tcpi_snd_ssthresh, 21u);
	KTEST_EXPECT_EQ(t, i.tcpi_snd_cwnd, 22u);
	KTEST_EXPECT_EQ(t, i.tcpi_advmss, 1460u);
	KTEST_EXPECT_EQ(t, i.tcpi_reordering, 6u);
	KTEST_EXPECT_EQ(t, i.tcpi_rcv_rtt, 999u);
	KTEST_EXPECT_EQ(t, i.tcpi_rcv_space, 29200u);
	KTEST_EXPECT_EQ(t, i.tcpi_total_retrans, 15u);
	KTEST_EXPECT_EQ(t, i.tcpi_pacing_rate, 1000000ull);
	KTEST_EXPECT_EQ(t, i.tcpi_max_pacing_rate, ~0ull);
	KTEST_EXPECT_EQ(t, i.tcpi_bytes_acked, 1ull << 33);
	KTEST_EXPECT_EQ(t, i.tcpi_bytes_received, (1ull << 34) + 1);
	KTEST_EXPECT_EQ(t, i.tcpi_segs_out, 16u);
	KTEST_EXPECT_EQ(t, i.tcpi_segs_in, 17u);
	KTEST_EXPECT_EQ(t, i.tcpi_notsent_bytes, 1000u);
	KTEST_EXPECT_EQ(t, i.tcpi_min_rtt, 777u);
	KTEST_EXPECT_EQ(t, i.tcpi_data_segs_in, 18u);
	KTEST_EXPECT_EQ(t, i.tcpi_data_segs_out, 19u);
	KTEST_EXPECT_EQ(t, i.tcpi_delivery_rate, 144800ull);
	KTEST_EXPECT_EQ(t, i.tcpi_busy_time, 600ull * 4000);
	KTEST_EXPECT_EQ(t, i.tcpi_rwnd_limited, 200ull * 4000);
	KTEST_EXPECT_EQ(t, i.tcpi_sndbuf_limited, 300ull * 4000);
	KTEST_EXPECT_EQ(t, i.tcpi_delivered, 20u);
	KTEST_EXPECT_EQ(t, i.tcpi_delivered_ce, 21u);
	KTEST_EXPECT_EQ(t, i.tcpi_bytes_sent, 1ull << 35);
	KTEST_EXPECT_EQ(t, i.tcpi_bytes_retrans, 123456ull);
	KTEST_EXPECT_EQ(t, i.tcpi_dsack_dups, 22u);
	KTEST_EXPECT_EQ(t, i.tcpi_reord_seen, 23u);
	KTEST_EXPECT_EQ(t, i.tcpi_rcv_ooopack, 24u);
	KTEST_EXPECT_EQ(t, i.tcpi_snd_wnd, 65535u);
	KTEST_EXPECT_EQ(t, i.tcpi_rcv_wnd, 87380u);
	KTEST_EXPECT_EQ(t, i.tcpi_rehash, 5u);
	KTEST_EXPECT_EQ(t, (int)i.tcpi_total_rto, 4);
	KTEST_EXPECT_EQ(t, (int)i.tcpi_total_rto_recoveries, 5);
	KTEST_EXPECT_EQ(t, i.tcpi_total_rto_time, 6000u);

	// Edge values: no rate sample; snd_nxt ahead of write_seq after a
	// repair; a running busy chronograph and a running timeout recovery;
	// window scales only with window scaling; a short ato kept.
	struct tcp_sock *tp = tcp_sk(sk);
	tp->rate_interval_us = 0;
	tp->write_seq = 100;
	tp->snd_nxt = 200;
	tp->chrono_type = TCP_CHRONO_BUSY;
	const u32 started = (u32)jiffies - 10;
	tp->chrono_start = started;
	const u32 rto_ms = (u32)(ktime_get_ns() / NSEC_PER_MSEC) - 500;
	tp->rto_stamp = rto_ms;
	tp->rx_opt.wscale_ok = 0;
	inet_csk(sk)->icsk_ack.ato = 10;
	tcp_get_info(sk, &i);
	const u64 busy_max = (600ull + ((u32)jiffies - started)) * 4000;
	const u32 rto_max = 6000 + (u32)(ktime_get_ns() / NSEC_PER_MSEC) - rto_ms;
	KTEST_EXPECT_EQ(t, i.tcpi_delivery_rate, 0ull);
	KTEST_EXPECT_EQ(t, i.tcpi_notsent_bytes, 0u);
	KTEST_EXPECT(t, i.tcpi_busy_time >= 610ull * 4000 && i.tcpi_busy_time <= busy_max);
	KTEST_EXPECT_EQ(t, i.tcpi_rwnd_limited, 200ull * 4000);
	KTEST_EXPECT(t, i.tcpi_total_rto_time >= 6500u && i.tcpi_total_rto_time <= rto_max);
	KTEST_EXPECT_EQ(t, (int)(i.tcpi_options & 4), 0);
	KTEST_EXPECT_EQ(t, (int)i.tcpi_snd_wscale, 0);
	KTEST_EXPECT_EQ(t, i.tcpi_ato, 40000u);
	release_closed(sock);
}

KTEST(tcp_info, listener_and_datagram_socket)
{
	fixture f(t);
	KTEST_ASSERT(t, f.ok);
	struct socket *sock = bound(t, f.net, 27011);
	KTEST_ASSERT(t, sock);
	KTEST_EXPECT_EQ(t, sock->ops->listen(sock, 37), 0);
	struct sock *sk = sock->sk;
	sk->sk_ack_backlog = 2;
	tcp_sk(sk)->srtt_us = 8000;
	tcp_sk(sk)->snd_cwnd = 10;
	struct tcp_info i;
	tcp_get_info(sk, &i);
	KTEST_EXPECT_EQ(t, (int)i.tcpi_state, (int)TCP_LISTEN);
	KTEST_EXPECT_EQ(t, i.tcpi_unacked, 2u);
	KTEST_EXPECT_EQ(t, i.tcpi_sacked, 37u);
	KTEST_EXPECT_EQ(t, i.tcpi_rtt, 0u);
	KTEST_EXPECT_EQ(t, i.tcpi_rto, 0u);
	KTEST_EXPECT_EQ(t, i.tcpi_snd_cwnd, 10u);
	sk->sk_ack_backlog = 0;
	sock_release(sock);

	struct socket *udp = nullptr;
	KTEST_ASSERT(t, sock_create_kern(f.net, PF_INET, SOCK_DGRAM, IPPROTO_UDP, &udp) == 0);
	memset(&i, 0xa5, sizeof(i));
	tcp_get_info(udp->sk, &i);
	static const struct tcp_info zero = {};
	KTEST_EXPECT_EQ(t, memcmp(&i, &zero, sizeof(i)), 0);
	sock_release(udp);
}

namespace {

struct want_attr {
	int type;
	int len;
	u64 value;
};

} // namespace

KTEST(tcp_info, timestamping_statistics)
{
	fixture f(t);
	KTEST_ASSERT(t, f.ok);
	struct socket *sock = connected(t, f.net, 27021, 27022, TCP_ESTABLISHED);
	KTEST_ASSERT(t, sock);
	struct sock *sk = sock->sk;
	craft(sk);

	struct sk_buff *sent = alloc_skb(64, GFP_KERNEL);
	struct sk_buff *ack = alloc_skb(128, GFP_KERNEL);
	KTEST_ASSERT(t, sent && ack);
	sent->skb_mstamp_ns = 123456789012ULL;
	skb_reset_network_header(ack);
	auto *iph = (struct iphdr *)skb_put(ack, sizeof(struct iphdr));
	memset(iph, 0, sizeof(*iph));
	iph->ttl = 61;
	ack->protocol = htons(ETH_P_IP);

	struct sk_buff *stats = tcp_get_timestamping_opt_stats(sk, sent, ack);
	KTEST_ASSERT(t, stats);
	const struct want_attr want[] = {
		{TCP_NLA_BUSY, 8, 600ull * 4000},
		{TCP_NLA_RWND_LIMITED, 8, 200ull * 4000},
		{TCP_NLA_SNDBUF_LIMITED, 8, 300ull * 4000},
		{TCP_NLA_DATA_SEGS_OUT, 8, 19},
		{TCP_NLA_TOTAL_RETRANS, 8, 15},
		{TCP_NLA_PACING_RATE, 8, 1000000},
		{TCP_NLA_DELIVERY_RATE, 8, 144800},
		{TCP_NLA_SND_CWND, 4, 22},
		{TCP_NLA_REORDERING, 4, 6},
		{TCP_NLA_MIN_RTT, 4, 777},
		{TCP_NLA_RECUR_RETRANS, 1, 3},
		{TCP_NLA_DELIVERY_RATE_APP_LMT, 1, 1},
		{TCP_NLA_SND_SSTHRESH, 4, 21},
		{TCP_NLA_DELIVERED, 4, 20},
		{TCP_NLA_DELIVERED_CE, 4, 21},
		{TCP_NLA_SNDQ_SIZE, 4, 2000},
		{TCP_NLA_CA_STATE, 1, TCP_CA_Recovery},
		{TCP_NLA_BYTES_SENT, 8, 1ull << 35},
		{TCP_NLA_BYTES_RETRANS, 8, 123456},
		{TCP_NLA_DSACK_DUPS, 4, 22},
		{TCP_NLA_REORD_SEEN, 4, 23},
		{TCP_NLA_SRTT, 4, 1234},
		{TCP_NLA_TIMEOUT_REHASH, 2, 3},
		{TCP_NLA_BYTES_NOTSENT, 4, 1000},
		{TCP_NLA_EDT, 8, 123456789012ULL},
		{TCP_NLA_TTL, 1, 61},
		{TCP_NLA_REHASH, 4, 5},
	};
	const u8 *p = stats->data;
	unsigned int left = stats->len;
	for (const struct want_attr &w : want) {
		KTEST_ASSERT(t, left >= NLA_HDRLEN);
		const auto *nla = (const struct nlattr *)p;
		KTEST_EXPECT_EQ(t, (int)nla->nla_type, w.type);
		KTEST_EXPECT_EQ(t, (int)nla->nla_len, NLA_HDRLEN + w.len);
		u64 v = 0;
		memcpy(&v, p + NLA_HDRLEN, (size_t)w.len);
		KTEST_EXPECT_EQ(t, v, w.value);
		unsigned int step = NLA_ALIGN(nla->nla_len);
		KTEST_ASSERT(t, step <= left);
		p += step;
		left -= step;
	}
	KTEST_EXPECT_EQ(t, left, 0u);
	kfree_skb(stats);

	// Without an ACK packet there is no TTL.
	stats = tcp_get_timestamping_opt_stats(sk, sent, nullptr);
	KTEST_ASSERT(t, stats);
	const auto *last = (const struct nlattr *)(stats->data + stats->len - NLA_HDRLEN - 4);
	KTEST_EXPECT_EQ(t, (int)last->nla_type, (int)TCP_NLA_REHASH);
	const auto *before = (const struct nlattr *)(stats->data + stats->len - 2 * NLA_HDRLEN - 4 - 8);
	KTEST_EXPECT_EQ(t, (int)before->nla_type, (int)TCP_NLA_EDT);
	kfree_skb(stats);
	kfree_skb(sent);
	kfree_skb(ack);
	release_closed(sock);
}

/* A connection asking for statistics with its data-less stamps gets them
 * as the report's bytes, and its reader gets them back in their own
 * control message beside the stamp; without the option, or on a socket
 * that is not TCP, the report is empty and there is no such message. */
KTEST(tcp_info, timestamp_reports_carry_the_statistics)
{
	fixture f(t);
	KTEST_ASSERT(t, f.ok);
	struct socket *sock = connected(t, f.net, 27023, 27024, TCP_ESTABLISHED);
	KTEST_ASSERT(t, sock);
	struct sock *sk = sock->sk;
	const u16 row_protocol = sk->sk_protocol;
	const u32 base = SOF_TIMESTAMPING_TX_ACK | SOF_TIMESTAMPING_SOFTWARE | SOF_TIMESTAMPING_OPT_TSONLY;
	const struct {
		bool stats_asked, tcp, stats_given;
	} rows[] = {{false, true, false}, {true, true, true}, {true, false, false}};

	for (const auto &r : rows) {
		/* The fixture's row has a protocol number of its own; reports
		 * know TCP by number 6. */
		sk->sk_protocol = r.tcp ? IPPROTO_TCP : row_protocol;
		WRITE_ONCE(sk->sk_tsflags, base | (r.stats_asked ? SOF_TIMESTAMPING_OPT_STATS : 0));
		struct sk_buff *sent = alloc_skb(64, GFP_KERNEL);
		KTEST_ASSERT(t, sent);
		__skb_tstamp_tx(sent, nullptr, nullptr, sk, SCM_TSTAMP_ACK);
		kfree_skb(sent);

		char data[16];
		union {
			char bytes[1024];
			long align;
		} control;
		struct kvec kv = {data, sizeof(data)};
		struct msghdr msg = {};
		iov_iter_kvec(&msg.msg_iter, ITER_DEST, &kv, 1, sizeof(data));
		msg.msg_control = control.bytes;
		msg.msg_controllen = sizeof(control.bytes);
		msg.msg_control_is_user = false;
		/* The statistics are longer than the reader's buffer. */
		const int want_len = r.stats_given ? (int)sizeof(data) : 0;
		KTEST_EXPECT_EQ(t, sock_recv_errqueue(sk, &msg, sizeof(data), IPPROTO_IP, IP_RECVERR), want_len);

		bool stamp = false;
		const struct nlattr *first = nullptr;
		size_t used = sizeof(control.bytes) - msg.msg_controllen;
		for (size_t off = 0; off + sizeof(struct cmsghdr) <= used;) {
			auto *cm = (struct cmsghdr *)(control.bytes + off);
			if (cm->cmsg_len < sizeof(struct cmsghdr))
				break;
			if (cm->cmsg_level == SOL_SOCKET && cm->cmsg_type == SCM_TIMESTAMPING)
				stamp = true;
			if (cm->cmsg_level == SOL_SOCKET && cm->cmsg_type == SCM_TIMESTAMPING_OPT_STATS)
				first = (const struct nlattr *)CMSG_DATA(cm);
			off += CMSG_ALIGN(cm->cmsg_len);
		}
		KTEST_EXPECT(t, stamp);
		KTEST_EXPECT_EQ(t, first != nullptr, r.stats_given);
		if (first)
			KTEST_EXPECT_EQ(t, (int)first->nla_type, (int)TCP_NLA_BUSY);
	}
	sk->sk_protocol = row_protocol;
	release_closed(sock);
}

} // namespace tcp_info_ktest
