// In-kernel tests of the active open and of establishment: the SYN that
// tcp_connect queues and sends, field by field on the wire, across the
// namespace's option settings and a user MSS; what it leaves armed and
// counted; its errors and repair mode; the SYN-ACK that finishes the
// connection with the options both sides agreed; and, on bare sockets,
// the initial window, the receive segment estimate and the receive-space
// rules of the set-up both sides share.
#include "lo_net.h"
#include "tcp_owned.h"
#include <korvu/bottom_half.h>
#include <korvu/dst.h>
#include <korvu/errno.h>
#include <korvu/inet_common.h>
#include <korvu/ip.h>
#include <korvu/jiffies.h>
#include <korvu/ktest.h>
#include <korvu/net_namespace.h>
#include <korvu/netdevice.h>
#include <korvu/percpu_counter.h>
#include <korvu/printk.h>
#include <korvu/rtnetlink.h>
#include <korvu/secure_seq.h>
#include <korvu/skbuff.h>
#include <korvu/slab.h>
#include <korvu/snmp.h>
#include <korvu/sock.h>
#include <korvu/string.h>
#include <korvu/tcp.h>
#include <korvu/uio.h>
#include <korvu/vmalloc.h>
#include <korvu/user_namespace.h>
#include <uapi/korvu/in.h>
#include <uapi/korvu/rtnetlink.h>

namespace tcp_connect_ktest {

namespace {

constexpr __be32 LOCALHOST = htonl(0x7f000001);
constexpr __be32 UNROUTABLE = htonl(0x0a090807);
constexpr u16 SPORT = 40100, DPORT = 80;
constexpr u32 PEER_ISN = 0x20000000U;

u16 be16(const u8 *p) { return (u16)(p[0] << 8 | p[1]); }
u32 be32(const u8 *p) { return (u32)p[0] << 24 | (u32)p[1] << 16 | (u32)p[2] << 8 | p[3]; }

// The TCP header and options of each segment handed to the network.
struct seen {
	u8 hdr[60];
	u8 tos;
	unsigned int payload;
};
struct {
	int count;
	seen seg[4];
	int rx_dst_set;
} cap;

int t_queue_xmit(struct sock *sk, struct sk_buff *skb, struct flowi *)
{
	if (cap.count < 4) {
		const u8 *th = skb->data;
		unsigned int doff = (th[12] >> 4) * 4U;
		memcpy(cap.seg[cap.count].hdr, th, min(doff, 60U));
		cap.seg[cap.count].tos = inet_sk(sk)->tos;
		cap.seg[cap.count].payload = skb->len - doff;
	}
	cap.count++;
	consume_skb(skb);
	return 0;
}

void t_rx_dst_set(struct sock *, const struct sk_buff *) { cap.rx_dst_set++; }

const struct inet_connection_sock_af_ops af_ops = {
	.queue_xmit = t_queue_xmit,
	.send_check = tcp_v4_send_check,
	.rebuild_header = inet_sk_rebuild_header,
	.sk_rx_dst_set = t_rx_dst_set,
	.net_header_len = sizeof(struct iphdr),
};

int t_rebuild_ok(struct sock *) { return 0; }
const struct inet_connection_sock_af_ops bare_af_ops = {
	.rebuild_header = t_rebuild_ok,
	.net_header_len = sizeof(struct iphdr),
};

struct proto connect_prot = {.obj_size = sizeof(struct tcp_sock), .name = "KTESTCONNECT"};
bool registered;

unsigned long tcp_mib(struct net *net, int field) { return snmp_fold_field(net->mib.tcp_statistics, field); }

// The options of a captured header.
struct parsed {
	int mss = -1, wscale = -1;
	bool sack_perm = false, ts = false;
	u32 tsval = 0, tsecr = 0;
};
parsed parse(const u8 *th)
{
	parsed p;
	int len = (th[12] >> 4) * 4 - 20;
	const u8 *o = th + 20;
	while (len > 0) {
		if (o[0] == 0)
			break;
		if (o[0] == 1) {
			o++;
			len--;
			continue;
		}
		int ol = o[1];
		if (ol < 2 || ol > len)
			break;
		if (o[0] == 2 && ol == 4)
			p.mss = be16(o + 2);
		else if (o[0] == 3 && ol == 3)
			p.wscale = o[2];
		else if (o[0] == 4 && ol == 2)
			p.sack_perm = true;
		else if (o[0] == 8 && ol == 10) {
			p.ts = true;
			p.tsval = be32(o + 2);
			p.tsecr = be32(o + 6);
		}
		o += ol;
		len -= ol;
	}
	return p;
}

/* A socket as connect leaves it for tcp_connect: TCP's defaults, bound
 * to 127.0.0.1:40100 and aimed at daddr:80 in a fresh namespace with
 * loopback up, in SYN-SENT, numbered from the keyed sequence. */
struct client : ktest_lo_net, tcp_owned::owned_sock {
	struct ktest *t;
	struct tcp_sock *tp = nullptr;
	u32 isn = 0;

	client(struct ktest *tt, __be32 daddr = LOCALHOST) : ktest_lo_net(tt), t(tt)
	{
		memset(&cap, 0, sizeof(cap));
		if (!registered)
			registered = proto_register(&connect_prot, 1) == 0;
		if (!ok || !registered) {
			ok = false;
			return;
		}
		ok = false;
		sk = sk_alloc(net, PF_INET, GFP_KERNEL, &connect_prot, 1);
		KTEST_EXPECT(t, sk != nullptr);
		if (!sk)
			return;
		sock_init_data(nullptr, sk);
		sk->sk_protocol = IPPROTO_TCP;
		sk->sk_type = SOCK_STREAM;
		tcp_init_sock(sk);
		tp = tcp_sk(sk);
		inet_csk(sk)->icsk_af_ops = &af_ops;
		struct inet_sock *inet = inet_sk(sk);
		inet->inet_saddr = inet->inet_rcv_saddr = LOCALHOST;
		inet->inet_daddr = daddr;
		inet->inet_sport = htons(SPORT);
		inet->inet_dport = htons(DPORT);
		inet->inet_num = SPORT;
		inet->uc_ttl = -1;
		inet_sk_state_store(sk, TCP_SYN_SENT);
		union tcp_seq_and_ts_off st =
			secure_tcp_seq_and_ts_off(net, inet->inet_saddr, inet->inet_daddr, inet->inet_sport,
						  inet->inet_dport);
		isn = st.seq;
		tp->write_seq = isn;
		tp->tsoffset = st.ts_off;
		ok = true;
	}
	~client()
	{
		if (sk) {
			if (held)
				forget();
			inet_csk_clear_xmit_timers(sk);
			inet_csk_delete_keepalive_timer(sk);
			tcp_write_queue_purge(sk);
			tcp_cleanup_congestion_control(sk);
			percpu_counter_add_batch(&tcp_sockets_allocated, -1, 16);
			inet_sk_state_store(sk, TCP_CLOSE);
			sk_dst_reset(sk);
			sk_free(sk);
		}
	}
	// As a system call runs it, with the socket owned; held, it stays so.
	int connect()
	{
		if (!held)
			lock_sock(sk);
		int err = tcp_connect(sk);
		if (!held)
			release_sock(sk);
		return err;
	}
	unsigned queued() const
	{
		unsigned n = 0;
		for (struct sk_buff *skb = skb_rb_first(&sk->tcp_rtx_queue); skb; skb = skb_rb_next(skb))
			n++;
		return n;
	}
	// The peer's SYN-ACK, with or without window scale and stamps.
	struct sk_buff *synack(int wscale, bool ts, u32 tsecr, u16 window = 2000, u8 flags = TCPHDR_SYN | TCPHDR_ACK)
	{
		struct sk_buff *skb = alloc_skb(128, GFP_KERNEL);
		if (!skb)
			return nullptr;
		skb_reserve(skb, 64);
		u8 opt[20];
		unsigned int ol = 0;
		opt[ol++] = 2;
		opt[ol++] = 4;
		opt[ol++] = 1200 >> 8;
		opt[ol++] = 1200 & 0xff;
		if (wscale >= 0) {
			opt[ol++] = 1;
			opt[ol++] = 3;
			opt[ol++] = 3;
			opt[ol++] = (u8)wscale;
		}
		if (ts) {
			opt[ol++] = 1;
			opt[ol++] = 1;
			opt[ol++] = 8;
			opt[ol++] = 10;
			u32 v[2] = {7000, tsecr};
			for (u32 w : v)
				for (int i = 3; i >= 0; i--)
					opt[ol++] = (u8)(w >> (8 * i));
		}
		auto *th = (struct tcphdr *)skb_put(skb, sizeof(struct tcphdr) + ol);
		memset(th, 0, sizeof(*th));
		memcpy(th + 1, opt, ol);
		skb_reset_transport_header(skb);
		th->source = htons(DPORT);
		th->dest = htons(SPORT);
		th->seq = htonl(PEER_ISN);
		th->ack_seq = htonl(isn + 1);
		th->doff = (u16)((sizeof(struct tcphdr) + ol) / 4);
		th->syn = !!(flags & TCPHDR_SYN);
		th->ack = !!(flags & TCPHDR_ACK);
		th->rst = !!(flags & TCPHDR_RST);
		th->ece = !!(flags & TCPHDR_ECE);
		th->window = htons(window);
		struct tcp_skb_cb *cb = TCP_SKB_CB(skb);
		memset(cb, 0, sizeof(*cb));
		cb->seq = PEER_ISN;
		cb->end_seq = PEER_ISN + 1;
		cb->ack_seq = isn + 1;
		cb->tcp_flags = flags;
		cb->tcp_gso_segs = 1;
		return skb;
	}
};

} // namespace

// The SYN on the wire and the state it leaves, over the settings a
// namespace and the user choose.
KTEST(tcp_connect, syn_field_by_field)
{
	const struct {
		const char *what;
		u8 timestamps, wscale, sack, ecn;
		u16 user_mss;
	} rows[] = {
		{"defaults", 1, 1, 1, 2, 0},
		{"no time stamps", 0, 1, 1, 2, 0},
		{"no window scaling", 1, 0, 1, 2, 0},
		{"no SACK, no stamps", 0, 1, 0, 2, 0},
		{"ECN asked", 1, 1, 1, 1, 0},
		{"user MSS", 1, 1, 1, 0, 1000},
	};
	for (const auto &r : rows) {
		pr_info("tcp_connect row: %s\n", r.what);
		client c(t);
		KTEST_ASSERT(t, c.ok);
		c.net->ipv4.sysctl_tcp_timestamps = r.timestamps;
		c.net->ipv4.sysctl_tcp_window_scaling = r.wscale;
		c.net->ipv4.sysctl_tcp_sack = r.sack;
		c.net->ipv4.sysctl_tcp_ecn = r.ecn;
		c.tp->rx_opt.user_mss = r.user_mss;
		unsigned long opens0 = tcp_mib(c.net, TCP_MIB_ACTIVEOPENS);
		unsigned long before = jiffies;
		// The SYN's retransmission timer, due in a second, waits for
		// the release: the state it leaves is judged first.
		c.hold();

		KTEST_EXPECT_EQ(t, c.connect(), 0);
		unsigned long after = jiffies;
		struct tcp_sock *tp = c.tp;

		// The connection's own numbers.
		KTEST_EXPECT_EQ(t, (int)tp->tcp_header_len, r.timestamps ? 32 : 20);
		KTEST_EXPECT_EQ(t, tp->snd_una, c.isn);
		KTEST_EXPECT_EQ(t, tp->snd_nxt, c.isn + 1);
		KTEST_EXPECT_EQ(t, tp->write_seq, c.isn + 1);
		KTEST_EXPECT_EQ(t, tp->pushed_seq, c.isn + 1);
		KTEST_EXPECT_EQ(t, tp->rcv_nxt, 0u);
		KTEST_EXPECT_EQ(t, tp->snd_wnd, 0u);
		KTEST_EXPECT_EQ(t, tp->max_window, 0u);
		KTEST_EXPECT_EQ(t, tp->packets_out, 1u);
		KTEST_EXPECT_EQ(t, tp->rcv_ssthresh, tp->rcv_wnd);
		// The route's advertised MSS, unless the user asked for less.
		struct dst_entry *dst = sk_dst_get(c.sk);
		KTEST_ASSERT(t, dst);
		u32 route_advmss = dst->ops->default_advmss(dst);
		dst_release(dst);
		KTEST_EXPECT_EQ(t, (u32)tp->advmss, r.user_mss ? (u32)r.user_mss : route_advmss);
		if (r.user_mss)
			KTEST_EXPECT_EQ(t, (int)tp->rx_opt.mss_clamp, (int)r.user_mss);
		KTEST_EXPECT(t, r.wscale ? tp->rx_opt.rcv_wscale > 0 : tp->rx_opt.rcv_wscale == 0);
		if (!r.wscale)
			KTEST_EXPECT_LE(t, tp->window_clamp, 65535u);
		KTEST_EXPECT_EQ(t, (int)tp->ecn_flags, r.ecn == 1 ? TCP_ECN_OK : 0);
		KTEST_EXPECT_EQ(t, tcp_mib(c.net, TCP_MIB_ACTIVEOPENS) - opens0, 1ul);
		// The SYN stays queued for retransmission behind its timer.
		KTEST_EXPECT_EQ(t, c.queued(), 1u);
		struct sk_buff *syn = skb_rb_first(&c.sk->tcp_rtx_queue);
		KTEST_ASSERT(t, syn);
		KTEST_EXPECT_EQ(t, TCP_SKB_CB(syn)->seq, c.isn);
		KTEST_EXPECT_EQ(t, TCP_SKB_CB(syn)->end_seq, c.isn + 1);
		KTEST_EXPECT_EQ(t, (int)TCP_SKB_CB(syn)->tcp_flags,
				(int)(TCPHDR_SYN | (r.ecn == 1 ? TCPHDR_ECE | TCPHDR_CWR : 0)));
		KTEST_EXPECT_EQ(t, tcp_skb_pcount(syn), 1);
		KTEST_EXPECT_EQ(t, inet_csk(c.sk)->icsk_rto, (u32)TCP_TIMEOUT_INIT);
		KTEST_EXPECT_EQ(t, (int)inet_csk(c.sk)->icsk_pending, ICSK_TIME_RETRANS);
		KTEST_EXPECT(t, tcp_owned::xmit_timer_armed(c.sk));
		KTEST_EXPECT(t, !time_before(inet_csk(c.sk)->icsk_timeout, before + TCP_TIMEOUT_INIT));
		KTEST_EXPECT(t, !time_after(inet_csk(c.sk)->icsk_timeout, after + TCP_TIMEOUT_INIT));

		// The segment itself.
		KTEST_ASSERT(t, cap.count == 1);
		const u8 *th = cap.seg[0].hdr;
		KTEST_EXPECT_EQ(t, be16(th), SPORT);
		KTEST_EXPECT_EQ(t, be16(th + 2), DPORT);
		KTEST_EXPECT_EQ(t, be32(th + 4), c.isn);
		KTEST_EXPECT_EQ(t, be32(th + 8), 0u);
		KTEST_EXPECT_EQ(t, (int)th[13], (int)TCP_SKB_CB(syn)->tcp_flags);
		// A SYN's window is never scaled.
		KTEST_EXPECT_EQ(t, (u32)be16(th + 14), min(tp->rcv_wnd, 65535u));
		parsed p = parse(th);
		int want_doff = 5 + 1 + (r.timestamps ? 3 : 0) + (r.wscale ? 1 : 0) + (r.sack && !r.timestamps ? 1 : 0);
		KTEST_EXPECT_EQ(t, (int)(th[12] >> 4), want_doff);
		KTEST_EXPECT_EQ(t, p.mss, (int)tp->advmss);
		KTEST_EXPECT_EQ(t, p.wscale, r.wscale ? (int)tp->rx_opt.rcv_wscale : -1);
		KTEST_EXPECT_EQ(t, p.sack_perm, (bool)r.sack);
		KTEST_EXPECT_EQ(t, p.ts, (bool)r.timestamps);
		if (r.timestamps)
			KTEST_EXPECT_EQ(t, p.tsecr, 0u);
	}
}

// The keyed sequence numbers connect hands over: one per address and port
// tuple, each used as the SYN's own.
KTEST(tcp_connect, isn_comes_from_the_keyed_sequence)
{
	client a(t), b(t);
	KTEST_ASSERT(t, a.ok && b.ok);
	// Another source port: another number for an otherwise equal tuple.
	inet_sk(b.sk)->inet_sport = htons(SPORT + 1);
	b.isn = secure_tcp_seq_and_ts_off(b.net, LOCALHOST, LOCALHOST, htons(SPORT + 1), htons(DPORT)).seq;
	b.tp->write_seq = b.isn;
	KTEST_EXPECT(t, a.isn != b.isn);
	// The SYNs' retransmissions, due in a second, wait for the release.
	a.hold();
	b.hold();
	KTEST_EXPECT_EQ(t, a.connect(), 0);
	KTEST_EXPECT_EQ(t, b.connect(), 0);
	KTEST_ASSERT(t, cap.count == 2);
	KTEST_EXPECT_EQ(t, be32(cap.seg[0].hdr + 4), a.isn);
	KTEST_EXPECT_EQ(t, be32(cap.seg[1].hdr + 4), b.isn);
}

KTEST(tcp_connect, unroutable_peer_and_repair_mode)
{
	{
		client c(t, UNROUTABLE);
		KTEST_ASSERT(t, c.ok);
		unsigned long opens0 = tcp_mib(c.net, TCP_MIB_ACTIVEOPENS);
		KTEST_EXPECT_EQ(t, c.connect(), -EHOSTUNREACH);
		KTEST_EXPECT_EQ(t, c.queued(), 0u);
		KTEST_EXPECT_EQ(t, c.tp->packets_out, 0u);
		KTEST_EXPECT_EQ(t, cap.count, 0);
		KTEST_EXPECT(t, !timer_pending(&inet_csk(c.sk)->icsk_retransmit_timer));
		KTEST_EXPECT_EQ(t, tcp_mib(c.net, TCP_MIB_ACTIVEOPENS), opens0);
	}
	{
		// A restored connection completes at once with its numbers.
		client c(t);
		KTEST_ASSERT(t, c.ok);
		c.tp->repair = 1;
		c.tp->rcv_nxt = 777;
		KTEST_EXPECT_EQ(t, c.connect(), 0);
		KTEST_EXPECT_EQ(t, (int)c.sk->sk_state, (int)TCP_ESTABLISHED);
		KTEST_EXPECT_EQ(t, c.tp->rcv_nxt, 777u);
		KTEST_EXPECT_EQ(t, c.tp->copied_seq, 777u);
		KTEST_EXPECT_EQ(t, c.tp->snd_nxt, c.isn);
		KTEST_EXPECT_EQ(t, c.queued(), 0u);
		KTEST_EXPECT_EQ(t, cap.count, 0);
		KTEST_EXPECT(t, inet_csk(c.sk)->icsk_ca_initialized);
	}
}

// The SYN-ACK finishes the connection with what both sides offered.
KTEST(tcp_connect, synack_finishes_with_the_negotiated_options)
{
	const struct {
		const char *what;
		int wscale;
		bool ts;
		bool keepalive;
	} rows[] = {
		{"scale and stamps", 6, true, false},
		{"no scale: header prediction on", -1, true, true},
		{"no stamps", 6, false, false},
	};
	for (const auto &r : rows) {
		pr_info("tcp_connect row: %s\n", r.what);
		client c(t);
		KTEST_ASSERT(t, c.ok);
		if (r.keepalive)
			sock_set_flag(c.sk, SOCK_KEEPOPEN);
		// Owned from the SYN to the judgement, as by the process that
		// connects: its retransmission, due in a second, waits.
		c.hold();
		KTEST_EXPECT_EQ(t, c.connect(), 0);
		struct tcp_sock *tp = c.tp;
		u16 advmss0 = tp->advmss;
		// The peer echoes the SYN's stamp: an echo outside the time
		// since the SYN would be refused.
		struct sk_buff *skb = c.synack(r.wscale, r.ts, tp->retrans_stamp + tp->tsoffset);
		KTEST_ASSERT(t, skb);
		// The receive queue and NAPI instance the SYN-ACK came by.
		skb->napi_id = 77;
		skb_record_rx_queue(skb, 3);
		unsigned long estab0 = tcp_mib(c.net, TCP_MIB_CURRESTAB);

		local_bh_disable();
		int reason = tcp_rcv_state_process(c.sk, skb);
		local_bh_enable();

		KTEST_EXPECT_EQ(t, reason, 0);
		KTEST_EXPECT_EQ(t, (int)c.sk->sk_state, (int)TCP_ESTABLISHED);
		KTEST_EXPECT_EQ(t, tcp_mib(c.net, TCP_MIB_CURRESTAB) - estab0, 1ul);
		KTEST_EXPECT_EQ(t, cap.rx_dst_set, 1);
		KTEST_EXPECT_EQ(t, c.sk->sk_napi_id, 77u);
		KTEST_EXPECT_EQ(t, (int)c.sk->sk_rx_queue_mapping, 3);
		KTEST_EXPECT_EQ(t, tp->snd_una, c.isn + 1);
		KTEST_EXPECT_EQ(t, tp->rcv_nxt, PEER_ISN + 1);
		KTEST_EXPECT_EQ(t, tp->copied_seq, PEER_ISN + 1);
		KTEST_EXPECT_EQ(t, (bool)tp->rx_opt.wscale_ok, r.wscale >= 0);
		KTEST_EXPECT_EQ(t, (int)tp->rx_opt.snd_wscale, r.wscale >= 0 ? r.wscale : 0);
		KTEST_EXPECT_EQ(t, (bool)tp->rx_opt.tstamp_ok, r.ts);
		KTEST_EXPECT_EQ(t, (int)tp->tcp_header_len, r.ts ? 32 : 20);
		KTEST_EXPECT_EQ(t, (int)tp->advmss, (int)advmss0 - (r.ts ? TCPOLEN_TSTAMP_ALIGNED : 0));
		KTEST_EXPECT_EQ(t, (int)tp->rx_opt.mss_clamp, 1200);
		if (r.ts)
			KTEST_EXPECT_EQ(t, tp->rx_opt.ts_recent, 7000u);
		// A SYN-ACK's window is not scaled.
		KTEST_EXPECT_EQ(t, tp->snd_wnd, 2000u);
		KTEST_EXPECT_EQ(t, tp->pred_flags,
				r.wscale < 0 ? htonl((u32)(tp->tcp_header_len / 4) << 28 | 0x00100000U | 2000U) : 0U);
		KTEST_EXPECT_EQ(t, tp->snd_cwnd, (u32)TCP_INIT_CWND);
		KTEST_EXPECT(t, inet_csk(c.sk)->icsk_ca_initialized);
		KTEST_EXPECT_LE(t, tp->rcv_ssthresh, tp->window_clamp);
		KTEST_EXPECT_EQ(t, (u32)tp->rcvq_space.space,
				min(min(tp->rcv_ssthresh, tp->rcv_wnd), (u32)TCP_INIT_CWND * tp->advmss));
		KTEST_EXPECT_EQ(t, tp->rcvq_space.seq, tp->copied_seq);
		KTEST_EXPECT_EQ(t, timer_pending(&c.sk->sk_timer), r.keepalive);
		// The handshake's last ACK went out.
		KTEST_ASSERT(t, cap.count == 2);
		const u8 *ack = cap.seg[1].hdr;
		KTEST_EXPECT_EQ(t, be32(ack + 4), c.isn + 1);
		KTEST_EXPECT_EQ(t, be32(ack + 8), PEER_ISN + 1);
		KTEST_EXPECT_EQ(t, (int)ack[13], (int)TCPHDR_ACK);
	}
}

// An ACK of something never sent, or a SYN-ACK refused by RST, leaves
// the connection where it was.
KTEST(tcp_connect, synack_with_a_bad_ack_or_a_reset)
{
	{
		client c(t);
		KTEST_ASSERT(t, c.ok);
		KTEST_EXPECT_EQ(t, c.connect(), 0);
		struct sk_buff *skb = c.synack(6, true, 0);
		KTEST_ASSERT(t, skb);
		TCP_SKB_CB(skb)->ack_seq = c.isn + 2;
		lock_sock(c.sk);
		int reason = tcp_rcv_state_process(c.sk, skb);
		release_sock(c.sk);
		KTEST_EXPECT(t, reason != 0);
		KTEST_EXPECT_EQ(t, (int)c.sk->sk_state, (int)TCP_SYN_SENT);
		KTEST_EXPECT_EQ(t, c.tp->snd_una, c.isn);
	}
	{
		client c(t);
		KTEST_ASSERT(t, c.ok);
		KTEST_EXPECT_EQ(t, c.connect(), 0);
		struct sk_buff *skb = c.synack(-1, false, 0, 0, TCPHDR_RST | TCPHDR_ACK);
		KTEST_ASSERT(t, skb);
		lock_sock(c.sk);
		KTEST_EXPECT_EQ(t, tcp_rcv_state_process(c.sk, skb), 0);
		release_sock(c.sk);
		KTEST_EXPECT_EQ(t, (int)c.sk->sk_state, (int)TCP_CLOSE);
		KTEST_EXPECT_EQ(t, c.sk->sk_err, ECONNREFUSED);
	}
}

// Fast open without a cookie needed: the data rides in a second buffer
// that goes out as the SYN, then stays queued as the first data segment;
// what did not fit stays with the caller.
KTEST(tcp_connect, fast_open_sends_data_with_the_syn)
{
	const struct {
		const char *what;
		size_t size;
		bool all_fit;
	} rows[] = {
		{"cookie only, no data", 0, true},
		{"data that fits", 100, true},
		{"more than a segment", 100000, false},
	};
	constexpr size_t BUF = 100000;
	auto *buf = (u8 *)vmalloc(BUF);
	KTEST_ASSERT(t, buf);
	for (size_t i = 0; i < BUF; i++)
		buf[i] = (u8)i;
	for (const auto &r : rows) {
		pr_info("tcp_connect row: %s\n", r.what);
		client c(t);
		KTEST_ASSERT(t, c.ok);
		c.net->ipv4.sysctl_tcp_fastopen = TFO_CLIENT_ENABLE | TFO_CLIENT_NO_COOKIE;
		// The path MTU this socket already learnt.
		inet_csk(c.sk)->icsk_pmtu_cookie = 1500;
		struct msghdr msg = {};
		struct kvec kv = {buf, r.size};
		iov_iter_kvec(&msg.msg_iter, ITER_SOURCE, &kv, 1, r.size);
		auto *fo = (struct tcp_fastopen_request *)kzalloc(sizeof(struct tcp_fastopen_request), GFP_KERNEL);
		KTEST_ASSERT(t, fo);
		fo->cookie.len = 0;
		fo->data = &msg;
		fo->size = r.size;
		c.tp->fastopen_req = fo;
		unsigned long sent0 = snmp_fold_field(c.net->mib.net_statistics, KORVU_MIB_TCPORIGDATASENT);
		// The SYN's retransmission, due in a second, waits for the
		// release: one segment is all the case may see.
		c.hold();

		KTEST_EXPECT_EQ(t, c.connect(), 0);
		struct tcp_sock *tp = c.tp;

		// One segment: the SYN with the data.
		KTEST_ASSERT(t, cap.count == 1);
		const u8 *th = cap.seg[0].hdr;
		KTEST_EXPECT_EQ(t, be32(th + 4), c.isn);
		KTEST_EXPECT_EQ(t, (int)(th[13] & (TCPHDR_SYN | TCPHDR_ACK)), (int)TCPHDR_SYN);
		KTEST_EXPECT_EQ(t, cap.seg[0].payload, (unsigned int)fo->copied);
		if (r.all_fit)
			KTEST_EXPECT_EQ(t, (size_t)fo->copied, r.size);
		else
			KTEST_EXPECT(t, fo->copied > 0 && (size_t)fo->copied < r.size);
		// All of it fitted: the caller's message is let go.
		KTEST_EXPECT_EQ(t, fo->data == nullptr, r.all_fit);
		KTEST_EXPECT_EQ(t, msg_data_left(&msg), r.size - (size_t)fo->copied);
		KTEST_EXPECT_EQ(t, (bool)tp->syn_data, fo->copied > 0);
		// Retransmitted SYNs carry no fast-open option.
		KTEST_EXPECT_EQ(t, (int)fo->cookie.len, -1);
		KTEST_EXPECT_EQ(t, snmp_fold_field(c.net->mib.net_statistics, KORVU_MIB_TCPORIGDATASENT) - sent0, 1ul);

		// The SYN alone, then the data one byte after it.
		KTEST_EXPECT_EQ(t, c.queued(), 2u);
		KTEST_EXPECT_EQ(t, tp->packets_out, 2u);
		struct sk_buff *syn = skb_rb_first(&c.sk->tcp_rtx_queue);
		KTEST_ASSERT(t, syn);
		struct sk_buff *data = skb_rb_next(syn);
		KTEST_ASSERT(t, data);
		KTEST_EXPECT_EQ(t, TCP_SKB_CB(syn)->seq, c.isn);
		KTEST_EXPECT_EQ(t, (int)TCP_SKB_CB(syn)->tcp_flags, (int)TCPHDR_SYN);
		KTEST_EXPECT_EQ(t, syn->len, 0u);
		KTEST_EXPECT_EQ(t, TCP_SKB_CB(data)->seq, c.isn + 1);
		KTEST_EXPECT_EQ(t, TCP_SKB_CB(data)->end_seq, c.isn + 1 + (u32)fo->copied);
		KTEST_EXPECT_EQ(t, (int)TCP_SKB_CB(data)->tcp_flags, (int)(TCPHDR_ACK | TCPHDR_PSH));
		KTEST_EXPECT_EQ(t, data->len, (unsigned int)fo->copied);
		KTEST_EXPECT_EQ(t, tp->write_seq, c.isn + 1 + (u32)fo->copied);
		KTEST_EXPECT_EQ(t, tp->snd_nxt, tp->write_seq);
		if (fo->copied > 0) {
			u8 first = 0, last = 0;
			KTEST_EXPECT_EQ(t, skb_copy_bits(data, 0, &first, 1), 0);
			KTEST_EXPECT_EQ(t, skb_copy_bits(data, fo->copied - 1, &last, 1), 0);
			KTEST_EXPECT_EQ(t, (int)first, 0);
			KTEST_EXPECT_EQ(t, (int)last, (int)(u8)(fo->copied - 1));
		}
		c.tp->fastopen_req = nullptr;
		kfree(fo);
	}
	vfree(buf);
}

// The initial window: the route's metric or 10, within the clamp.
KTEST(tcp_connect, initial_window_from_the_route)
{
	const struct {
		u32 metric, clamp, want;
		bool route;
	} rows[] = {
		{0, ~0U, 10, true}, {4, ~0U, 4, true}, {4, 2, 2, true}, {0, 2, 2, true}, {0, ~0U, 10, false}, {40, 30, 30, true},
	};
	for (const auto &r : rows) {
		struct tcp_sock tp = {};
		tp.snd_cwnd_clamp = r.clamp;
		struct dst_entry dst = {};
		u32 metrics[RTAX_MAX] = {};
		metrics[RTAX_INITCWND - 1] = r.metric;
		dst_init_metrics(&dst, metrics, true);
		KTEST_EXPECT_EQ(t, tcp_init_cwnd(&tp, r.route ? &dst : nullptr), r.want);
	}
}

KTEST(tcp_connect, receive_segment_estimate)
{
	const struct {
		u16 advmss;
		u32 mss_cache, rcv_wnd;
		u16 want;
	} rows[] = {
		{1460, 1460, 100, 88},    // half a tiny window, raised to the floor
		{1460, 1460, 65535, 536}, // never above the default MSS
		{400, 1460, 65535, 400},  // the advertised MSS
		{1460, 300, 65535, 300},  // the cached MSS
		{1460, 1460, 700, 350},   // half the window
		{60, 1460, 65535, 88},    // the floor again
	};
	for (const auto &r : rows) {
		struct tcp_sock tp = {};
		tp.advmss = r.advmss;
		tp.mss_cache = r.mss_cache;
		tp.rcv_wnd = r.rcv_wnd;
		tcp_initialize_rcv_mss((struct sock *)&tp);
		KTEST_EXPECT_EQ(t, (int)tp.inet_conn.icsk_ack.rcv_mss, (int)r.want);
	}
}

// The set-up both sides share, on a bare connection: the window after
// lost handshake segments, the window clamp with its application
// reserve and its one-segment reserve, and the first receive space.
KTEST(tcp_connect, transfer_setup_windows_and_space)
{
	const struct {
		const char *what;
		u32 total_retrans, undo_marker;
		int rcvbuf;
		u32 window_clamp;
		u8 app_win;
		u32 want_cwnd, want_clamp;
	} rows[] = {
		{"two lost SYNs, undo pending", 2, 1, 131072, ~0U, 31, 1, 64076},
		{"two lost SYNs, undone", 2, 0, 131072, ~0U, 31, 10, 64076},
		{"one lost SYN", 1, 1, 131072, ~0U, 31, 10, 64076},
		{"no application reserve", 0, 0, 131072, ~0U, 0, 10, 65536},
		{"a quarter for the application", 0, 0, 131072, ~0U, 2, 10, 49152},
		{"a small clamp stays", 0, 0, 131072, 10000, 31, 10, 10000},
		{"a small buffer keeps two segments", 0, 0, 8192, ~0U, 31, 10, 2920},
		{"a huge reserve shift", 0, 0, 131072, ~0U, 200, 10, 64076},
	};
	struct net *net = copy_net_ns(CL_NEW_NET_NS, &init_user_ns, &init_net);
	KTEST_ASSERT(t, !IS_ERR(net));
	for (const auto &r : rows) {
		pr_info("tcp_connect row: %s\n", r.what);
		auto *tp = (struct tcp_sock *)kzalloc(sizeof(struct tcp_sock), GFP_KERNEL);
		KTEST_ASSERT(t, tp);
		struct sock *sk = (struct sock *)tp;
		sk->sk_net = net;
		sk->sk_prot = &connect_prot;
		sk->sk_userlocks = SOCK_SNDBUF_LOCK;
		sk->sk_rcvbuf = r.rcvbuf;
		inet_csk(sk)->icsk_af_ops = &bare_af_ops;
		inet_csk(sk)->icsk_ca_ops = &tcp_reno;
		net->ipv4.sysctl_tcp_app_win = r.app_win;
		tp->scaling_ratio = 128;
		tp->advmss = 1460;
		tp->mss_cache = 1460;
		tp->snd_cwnd_clamp = ~0U;
		tp->snd_cwnd = 3;
		tp->window_clamp = r.window_clamp;
		tp->rcv_wnd = 29200;
		tp->rcv_ssthresh = 1 << 20;
		tp->copied_seq = 4242;
		tp->total_retrans = r.total_retrans;
		tp->undo_marker = r.undo_marker;

		tcp_init_transfer(sk, BPF_SOCK_OPS_PASSIVE_ESTABLISHED_CB, nullptr);

		KTEST_EXPECT_EQ(t, tp->snd_cwnd, r.want_cwnd);
		KTEST_EXPECT_EQ(t, tp->window_clamp, r.want_clamp);
		KTEST_EXPECT_EQ(t, tp->rcv_ssthresh, r.want_clamp);
		KTEST_EXPECT_EQ(t, (u32)tp->rcvq_space.space, min(min(r.want_clamp, 29200u), 14600u));
		KTEST_EXPECT_EQ(t, tp->rcvq_space.seq, 4242u);
		KTEST_EXPECT(t, tp->rcvq_space.time != 0);
		KTEST_EXPECT(t, inet_csk(sk)->icsk_ca_initialized);
		kfree(tp);
	}
	put_net(net);
}

} // namespace tcp_connect_ktest
