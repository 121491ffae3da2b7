// In-kernel tests of the passive open on crafted segments over loopback:
// what a listener does with a SYN (a request and its SYN-ACK, a cookie,
// or a counted drop) across the queue limits and settings; the decision
// table of a segment for a request (retransmitted SYN, bad ACK, resets,
// challenges, deferred accept, a full accept queue); and the child the
// final ACK makes, end to end to the accept queue, with what it took
// from its request. The listener belongs to a test transport with a
// private table set, so each case can check it left nothing behind.
#include "csk_test_table.h"
#include "inet_row_net.h"
#include <korvu/bottom_half.h>
#include <korvu/dst.h>
#include <korvu/errno.h>
#include <korvu/fcntl.h>
#include <korvu/inet_common.h>
#include <korvu/inet_connection_sock.h>
#include <korvu/inet_hashtables.h>
#include <korvu/ip.h>
#include <korvu/jiffies.h>
#include <korvu/ktest.h>
#include <korvu/net.h>
#include <korvu/percpu.h>
#include <korvu/printk.h>
#include <korvu/sched.h>
#include <korvu/route.h>
#include <korvu/skbuff.h>
#include <korvu/slab.h>
#include <korvu/snmp.h>
#include <korvu/sock.h>
#include <korvu/tcp.h>
#include <korvu/user_namespace.h>
#include <uapi/korvu/in.h>
#include <uapi/korvu/rtnetlink.h>
#include <uapi/korvu/socket.h>

namespace tcp_passive_open_ktest {

namespace {

constexpr unsigned char PROTO = 246;
constexpr unsigned int BHASH = 8;
constexpr unsigned int EHASH = 64;
constexpr __be32 LOCAL = htonl(0x7f000001);
constexpr __be32 PEER = htonl(0x7f000002);
constexpr u16 LPORT = 8080;
constexpr u32 PEER_ISN = 0xfffffff0U; // the peer's numbers wrap at once
constexpr u32 OUR_ISN = 0x70000000U;
constexpr u32 COOKIE_ISN = 0x5000c00cU;
constexpr u32 TS_OFF = 1000;
constexpr u32 PEER_TSVAL = 5000;

csk_test_table table;
DEFINE_PER_CPU(unsigned int, t_orphans);

// What the family and request operations were asked to do.
struct synack_seen {
	int kind;
	const struct sock *sk;
	u32 snt_isn, rcv_nxt;
	u16 mss;
	u8 snd_wscale, rcv_wscale, wscale_ok, sack_ok, tstamp_ok, ecn_ok;
	u32 ts_recent, ts_off, rcv_wnd;
	bool hashed;
};
struct {
	int synacks;
	synack_seen last;
	int rtx, acks, resets, last_reset_reason;
	// SYN-ACKs the request's own timer re-sent, apart: a stall of the
	// host may let it run before the case looks.
	int timer_rtx;
	int init_seq, route_req, route_fail;
	int syn_recv, data_ready;
	bool refuse_child;
} rec;

int t_rtx(const struct sock *, struct request_sock *)
{
	if (in_serving_softirq())
		rec.timer_rtx++;
	else
		rec.rtx++;
	return 0;
}
void t_send_ack(const struct sock *, struct sk_buff *, struct request_sock *) { rec.acks++; }
void t_send_reset(const struct sock *, struct sk_buff *, int reason)
{
	rec.resets++;
	rec.last_reset_reason = reason;
}
void t_timeout(const struct request_sock *) {}

char req_cache_name[] = "ktest_tcpreq";
struct request_sock_ops req_ops = {
	.family = AF_INET,
	.obj_size = sizeof(struct tcp_request_sock),
	.slab_name = req_cache_name,
	.rtx_syn_ack = t_rtx,
	.send_ack = t_send_ack,
	.send_reset = t_send_reset,
	.syn_ack_timeout = t_timeout,
};

u32 t_cookie_seq(const struct sk_buff *, u16 *mss)
{
	*mss = 536;
	return COOKIE_ISN;
}

// As the IPv4 family does: the request's addresses from the packet, then
// the reply route.
struct dst_entry *t_route_req(const struct sock *sk, struct sk_buff *skb, struct flowi *fl, struct request_sock *req,
			      u32)
{
	rec.route_req++;
	struct inet_request_sock *ireq = inet_rsk(req);
	ireq->ir_loc_addr = ip_hdr(skb)->daddr;
	ireq->ir_rmt_addr = ip_hdr(skb)->saddr;
	if (rec.route_fail)
		return nullptr;
	return inet_csk_route_req(sk, &fl->u.ip4, req);
}

union tcp_seq_and_ts_off t_init_seq(const struct net *, const struct sk_buff *)
{
	rec.init_seq++;
	union tcp_seq_and_ts_off st;
	st.seq = OUR_ISN;
	st.ts_off = TS_OFF;
	return st;
}

int t_send_synack(const struct sock *sk, struct dst_entry *dst, struct flowi *, struct request_sock *req,
		  struct tcp_fastopen_cookie *, enum tcp_synack_type type, struct sk_buff *)
{
	const struct inet_request_sock *ireq = inet_rsk(req);
	rec.synacks++;
	rec.last = {(int)type,
		    sk,
		    tcp_rsk(req)->snt_isn,
		    tcp_rsk(req)->rcv_nxt,
		    req->mss,
		    (u8)ireq->snd_wscale,
		    (u8)ireq->rcv_wscale,
		    (u8)ireq->wscale_ok,
		    (u8)ireq->sack_ok,
		    (u8)ireq->tstamp_ok,
		    (u8)ireq->ecn_ok,
		    req->ts_recent,
		    tcp_rsk(req)->ts_off,
		    req->__req_common.skc_rcv_wnd,
		    !sk_unhashed(req_to_sk((struct request_sock *)req))};
	// The route is the SYN-ACK's to keep.
	dst_release(dst);
	return 0;
}

const struct tcp_request_sock_ops af_req_ops = {
	.mss_clamp = 1460,
	.cookie_init_seq = t_cookie_seq,
	.route_req = t_route_req,
	.init_seq_and_ts_off = t_init_seq,
	.send_synack = t_send_synack,
};

// The IPv4 family's child creation, as far as this transport needs it:
// refused when the accept queue is full, else the child with its
// addresses and route, in the request's place in the established hash.
struct sock *t_syn_recv_sock(const struct sock *sk, struct sk_buff *skb, struct request_sock *req,
			     struct dst_entry *dst, struct request_sock *req_unhash, bool *own_req)
{
	rec.syn_recv++;
	*own_req = false;
	if (sk_acceptq_is_full(sk)) {
		NET_INC_STATS(sock_net(sk), KORVU_MIB_LISTENOVERFLOWS);
		return nullptr;
	}
	if (rec.refuse_child)
		return nullptr;
	struct sock *newsk = tcp_create_openreq_child(sk, req, skb);
	if (!newsk)
		return nullptr;
	newsk->sk_rcv_saddr = inet_rsk(req)->ir_loc_addr;
	newsk->sk_daddr = inet_rsk(req)->ir_rmt_addr;
	inet_sk(newsk)->inet_saddr = inet_rsk(req)->ir_loc_addr;
	if (!dst)
		dst = inet_csk_route_child_sock(sk, newsk, req);
	if (!dst)
		goto put_and_exit;
	sk_dst_set(newsk, dst);
	tcp_ca_openreq_child(newsk, dst);
	tcp_sk(newsk)->advmss = 1460;
	tcp_sk(newsk)->mss_cache = 1460;
	if (__inet_inherit_port(sk, newsk) < 0)
		goto put_and_exit;
	*own_req = inet_ehash_nolisten(newsk, req_to_sk(req_unhash), nullptr);
	if (!*own_req)
		goto put_and_exit;
	return newsk;
put_and_exit:
	inet_csk_prepare_forced_close(newsk);
	inet_csk_destroy_sock(newsk);
	return nullptr;
}

int t_rebuild_header(struct sock *) { return 0; }
void t_rx_dst_set(struct sock *, const struct sk_buff *) {}

const struct inet_connection_sock_af_ops af_ops = {
	.rebuild_header = t_rebuild_header,
	.sk_rx_dst_set = t_rx_dst_set,
	.syn_recv_sock = t_syn_recv_sock,
	.net_header_len = sizeof(struct iphdr),
};

void t_destroy(struct sock *sk) { csk_test_destroy(sk); }

void t_close(struct sock *sk, long timeout)
{
	if (sk->sk_state == TCP_LISTEN) {
		inet_sk_state_store(sk, TCP_CLOSE);
		inet_csk_listen_stop(sk);
	}
	csk_test_close(sk, timeout);
}

// As a real disconnect: closed and out of the established hash.
int t_disconnect(struct sock *sk, int)
{
	inet_sk_state_store(sk, TCP_CLOSE);
	inet_unhash(sk);
	return 0;
}

struct timewait_sock_ops tw_ops = {.twsk_obj_size = sizeof(struct tcp_timewait_sock)};

struct proto stream_prot = {
	.close = t_close,
	.disconnect = t_disconnect,
	.accept = inet_csk_accept,
	.destroy = t_destroy,
	.hash = inet_hash,
	.unhash = inet_unhash,
	.get_port = inet_csk_get_port,
	.put_port = inet_put_port,
	.obj_size = sizeof(struct tcp_sock),
	.orphan_count = &t_orphans,
	.twsk_prot = &tw_ops,
	.h = {.hashinfo = &table.h},
	.name = "KTESTTCPOPEN",
};

bool registered;

struct inet_protosw row = {.type = SOCK_STREAM, .protocol = PROTO, .prot = &stream_prot, .ops = &inet_stream_ops,
			   .flags = INET_PROTOSW_ICSK};

// Children inherit the callback: only the listener's wake-ups count.
void t_data_ready(struct sock *sk)
{
	if (sk->sk_state == TCP_LISTEN)
		rec.data_ready++;
}

unsigned long mib(struct net *net, int field) { return snmp_fold_field(net->mib.net_statistics, field); }
unsigned long tcp_mib(struct net *net, int field) { return snmp_fold_field(net->mib.tcp_statistics, field); }

// The options a segment may carry.
struct seg_opts {
	u16 mss = 0;
	int wscale = -1;
	bool sack_perm = false;
	bool ts = false;
	u32 tsval = 0, tsecr = 0;
};

struct fixture : inet_row_net {
	struct ktest *t;
	struct socket *lsock = nullptr;
	struct sock *lsk = nullptr;

	explicit fixture(struct ktest *tt, int backlog = 16) : inet_row_net(tt, &row), t(tt)
	{
		if (!registered) {
			req_ops.slab = kmem_cache_create(req_cache_name, sizeof(struct tcp_request_sock), 0, 0, nullptr);
			tw_ops.twsk_slab =
				kmem_cache_create("ktest_tcpopen_tw", sizeof(struct inet_timewait_sock), 0, 0, nullptr);
			registered = req_ops.slab && tw_ops.twsk_slab &&
				     table.init("ktest_tcpopen_bb", "ktest_tcpopen_bb2", BHASH, EHASH) &&
				     proto_register(&stream_prot, 1) == 0;
		}
		KTEST_EXPECT(t, registered);
		ok = ok && registered;
		rec = {};
		if (!ok)
			return;
		lsock = socket(t);
		if (!lsock) {
			ok = false;
			return;
		}
		lsk = lsock->sk;
		KTEST_EXPECT_EQ(t, csk_test_bind(lsock, LOCAL, LPORT), 0);
		inet_csk(lsk)->icsk_af_ops = &af_ops;
		inet_csk(lsk)->icsk_ca_ops = &tcp_reno;
		tcp_sk(lsk)->scaling_ratio = 128;
		tcp_sk(lsk)->rx_opt.user_mss = 0;
		tcp_sk(lsk)->snd_cwnd_clamp = ~0U;
		tcp_sk(lsk)->snd_ssthresh = TCP_INFINITE_SSTHRESH;
		tcp_sk(lsk)->mss_cache = TCP_MSS_DEFAULT;
		inet_csk(lsk)->icsk_rto = TCP_TIMEOUT_INIT;
		inet_csk(lsk)->icsk_rto_min = TCP_RTO_MIN;
		minmax_reset(&tcp_sk(lsk)->rtt_min, (u32)jiffies, ~0U);
		lsk->sk_data_ready = t_data_ready;
		int err = lsock->ops->listen(lsock, backlog);
		KTEST_EXPECT_EQ(t, err, 0);
		ok = err == 0;
	}
	~fixture()
	{
		// Requests still waiting go with their listener.
		for (u16 port = 3000; lsk && port < 4100; port++) {
			struct request_sock *req = request(port);
			if (!req)
				continue;
			refcount_inc(&req->rsk_refcnt);
			local_bh_disable();
			inet_csk_reqsk_queue_drop_and_put(lsk, req);
			local_bh_enable();
		}
		if (lsock)
			sock_release(lsock);
		KTEST_EXPECT(t, table.empty());
	}

	int qlen() const { return reqsk_queue_len(&inet_csk(lsk)->icsk_accept_queue); }

	// A segment from PEER:rport to the listener, with an IP header in
	// front as the receive path leaves it.
	struct sk_buff *segment(u16 rport, u32 seq, u32 ack, u8 flags, const seg_opts &o = {}, u32 len = 0,
				u16 window = 1000, u8 dsfield = 0)
	{
		struct sk_buff *skb = alloc_skb(256 + len, GFP_KERNEL);
		if (!skb)
			return nullptr;
		skb_reserve(skb, 128);
		u8 optbuf[40];
		unsigned int ol = 0;
		if (o.mss) {
			optbuf[ol++] = 2;
			optbuf[ol++] = 4;
			optbuf[ol++] = (u8)(o.mss >> 8);
			optbuf[ol++] = (u8)o.mss;
		}
		if (o.wscale >= 0) {
			optbuf[ol++] = 1;
			optbuf[ol++] = 3;
			optbuf[ol++] = 3;
			optbuf[ol++] = (u8)o.wscale;
		}
		if (o.sack_perm) {
			optbuf[ol++] = 1;
			optbuf[ol++] = 1;
			optbuf[ol++] = 4;
			optbuf[ol++] = 2;
		}
		if (o.ts) {
			optbuf[ol++] = 1;
			optbuf[ol++] = 1;
			optbuf[ol++] = 8;
			optbuf[ol++] = 10;
			for (int i = 3; i >= 0; i--)
				optbuf[ol++] = (u8)(o.tsval >> (8 * i));
			for (int i = 3; i >= 0; i--)
				optbuf[ol++] = (u8)(o.tsecr >> (8 * i));
		}
		struct iphdr *iph = ktest_put_iphdr(skb, IPPROTO_TCP, PEER, LOCAL, sizeof(struct tcphdr) + ol + len);
		iph->tos = dsfield;
		auto *th = (struct tcphdr *)skb_put(skb, sizeof(struct tcphdr) + ol);
		memset(th, 0, sizeof(*th));
		memcpy(th + 1, optbuf, ol);
		if (len)
			memset(skb_put(skb, len), 'x', len);
		skb_set_transport_header(skb, (int)sizeof(struct iphdr));
		__skb_pull(skb, sizeof(struct iphdr));
		ktest_from_loopback(skb, net);
		th->source = htons(rport);
		th->dest = htons(LPORT);
		th->seq = htonl(seq);
		th->ack_seq = htonl(ack);
		th->doff = (u16)((sizeof(struct tcphdr) + ol) / 4);
		th->syn = !!(flags & TCPHDR_SYN);
		th->ack = !!(flags & TCPHDR_ACK);
		th->rst = !!(flags & TCPHDR_RST);
		th->fin = !!(flags & TCPHDR_FIN);
		th->ece = !!(flags & TCPHDR_ECE);
		th->cwr = !!(flags & TCPHDR_CWR);
		th->window = htons(window);
		struct tcp_skb_cb *cb = TCP_SKB_CB(skb);
		memset(cb, 0, sizeof(*cb));
		cb->seq = seq;
		cb->end_seq = seq + len + !!(flags & TCPHDR_SYN) + !!(flags & TCPHDR_FIN);
		cb->ack_seq = ack;
		cb->tcp_flags = flags;
		cb->ip_dsfield = dsfield;
		cb->tcp_gso_segs = 1;
		return skb;
	}

	// The request hashed for PEER:rport, or NULL.
	struct request_sock *request(u16 rport)
	{
		rcu_read_lock();
		struct sock *sk = __inet_lookup_established(net, &table.h, PEER, htons(rport), LOCAL, LPORT, 0, 0);
		rcu_read_unlock();
		if (!sk)
			return nullptr;
		sock_gen_put(sk);
		return sk->sk_state == TCP_NEW_SYN_RECV ? inet_reqsk(sk) : nullptr;
	}

	// Hands a SYN to the listener as the receive path does.
	void syn(u16 rport, const seg_opts &o = {}, u8 flags = TCPHDR_SYN, u8 dsfield = 0)
	{
		struct sk_buff *skb = segment(rport, PEER_ISN, 0, flags, o, 0, 1000, dsfield);
		KTEST_ASSERT(t, skb);
		local_bh_disable();
		int ret = tcp_conn_request(&req_ops, &af_req_ops, lsk, skb);
		local_bh_enable();
		KTEST_EXPECT_EQ(t, ret, 0);
		kfree_skb(skb);
	}

	// A request of PEER:rport that answered a SYN with the usual options.
	struct request_sock *pending(u16 rport)
	{
		seg_opts o;
		o.mss = 1400;
		o.wscale = 7;
		o.sack_perm = true;
		o.ts = true;
		o.tsval = PEER_TSVAL;
		syn(rport, o);
		return request(rport);
	}

	// Runs the request check on a segment; the segment is the caller's
	// to free unless a child took it.
	struct sock *check(struct request_sock *req, struct sk_buff *skb, bool *stolen)
	{
		*stolen = false;
		local_bh_disable();
		rcu_read_lock();
		struct sock *ret = tcp_check_req(lsk, skb, req, false, stolen);
		rcu_read_unlock();
		local_bh_enable();
		return ret;
	}

	// Gives an accepted child back.
	void release_child(struct sock *sk)
	{
		sock_set_flag(sk, SOCK_DEAD);
		inet_sk_state_store(sk, TCP_CLOSE);
		inet_unhash(sk);
		csk_test_destroy(sk);
		sock_put(sk);
	}
};

seg_opts ts_only(u32 tsval, u32 tsecr = 0)
{
	seg_opts o;
	o.ts = true;
	o.tsval = tsval;
	o.tsecr = tsecr;
	return o;
}

} // namespace

// The request a SYN leaves, the SYN-ACK it is answered with, and the
// table of what makes a listener answer with a cookie or drop instead.
KTEST(tcp_passive_open, syn_becomes_a_request_and_its_synack)
{
	fixture f(t);
	KTEST_ASSERT(t, f.ok);

	struct request_sock *req = f.pending(4000);
	KTEST_ASSERT(t, req);
	KTEST_EXPECT_EQ(t, rec.synacks, 1);
	KTEST_EXPECT_EQ(t, rec.last.kind, (int)TCP_SYNACK_NORMAL);
	KTEST_EXPECT(t, rec.last.sk == f.lsk);
	// Hashed before its SYN-ACK went out, so the answer can find it.
	KTEST_EXPECT(t, rec.last.hashed);
	KTEST_EXPECT_EQ(t, f.qlen(), 1);
	KTEST_EXPECT_EQ(t, rec.init_seq, 1);

	const struct tcp_request_sock *treq = tcp_rsk(req);
	const struct inet_request_sock *ireq = inet_rsk(req);
	KTEST_EXPECT_EQ(t, treq->rcv_isn, PEER_ISN);
	KTEST_EXPECT_EQ(t, treq->rcv_nxt, PEER_ISN + 1);
	KTEST_EXPECT_EQ(t, treq->snt_isn, OUR_ISN);
	KTEST_EXPECT_EQ(t, treq->ts_off, TS_OFF);
	KTEST_EXPECT(t, treq->txhash != 0);
	KTEST_EXPECT(t, treq->af_specific == &af_req_ops);
	KTEST_EXPECT_EQ(t, (int)req->mss, 1400);
	KTEST_EXPECT_EQ(t, req->ts_recent, PEER_TSVAL);
	KTEST_EXPECT_EQ(t, req->timeout, (u32)TCP_TIMEOUT_INIT);
	KTEST_EXPECT(t, timer_pending(&req->rsk_timer));
	KTEST_EXPECT_EQ(t, (int)ireq->snd_wscale, 7);
	KTEST_EXPECT(t, ireq->wscale_ok && ireq->sack_ok && ireq->tstamp_ok);
	KTEST_EXPECT(t, !ireq->ecn_ok && !ireq->acked);
	KTEST_EXPECT_EQ(t, (int)ireq->ir_num, (int)LPORT);
	KTEST_EXPECT_EQ(t, ireq->ir_rmt_port, htons(4000));
	KTEST_EXPECT_EQ(t, ireq->ir_rmt_addr, PEER);
	KTEST_EXPECT_EQ(t, ireq->ir_loc_addr, LOCAL);
	// A window offered, and a scale able to reach the largest buffer.
	KTEST_EXPECT(t, req->__req_common.skc_rcv_wnd > 0);
	KTEST_EXPECT_LE(t, req->__req_common.skc_rcv_wnd, req->__req_common.skc_window_clamp);
	KTEST_EXPECT(t, ireq->rcv_wscale > 0);
}

KTEST(tcp_passive_open, listener_admission_table)
{
	enum how { QUEUED, COOKIE, DROPPED };
	const struct {
		const char *what;
		u8 syncookies;
		int backlog;      // listen backlog
		int fill;         // requests queued first
		int max_syn_backlog;
		bool accept_full; // accept queue over its limit
		bool no_ts;       // SYN without time stamps
		bool route_fail;
		u8 ecn_sysctl;
		u8 dsfield;
		u8 extra_flags;
		how want;
		bool ecn_ok;
		unsigned long overflows, drops, cookies_sent, qfull_cookies, qfull_drops;
		bool warned; // the flood warning was claimed
	} rows[] = {
		{"plain", 1, 16, 0, 256, false, false, false, 2, 0, 0, QUEUED, false, 0, 0, 0, 0, 0, false},
		{"always cookies", 2, 16, 0, 256, false, false, false, 2, 0, 0, COOKIE, false, 0, 0, 1, 1, 0, false},
		{"always cookies, no stamps", 2, 16, 0, 256, false, true, false, 2, 0, TCPHDR_ECE | TCPHDR_CWR, COOKIE,
		 false, 0, 0, 1, 1, 0, false},
		{"SYN queue full, cookies", 1, 1, 2, 256, false, false, false, 2, 0, 0, COOKIE, false, 0, 0, 1, 1, 0, true},
		{"SYN queue full, no cookies", 0, 1, 2, 256, false, false, false, 2, 0, 0, DROPPED, false, 0, 1, 0, 0, 1, true},
		{"accept queue full, always cookies", 2, 16, 0, 256, true, false, false, 2, 0, 0, DROPPED, false, 1, 1, 0,
		 1, 0, false},
		{"accept queue full", 1, 16, 0, 256, true, false, false, 2, 0, 0, DROPPED, false, 1, 1, 0, 0, 0, false},
		{"last quarter kept for proven peers", 0, 16, 7, 8, false, false, false, 2, 0, 0, DROPPED, false, 0, 1,
		 0, 0, 0, false},
		{"a quarter still free", 0, 16, 5, 8, false, false, false, 2, 0, 0, QUEUED, false, 0, 0, 0, 0, 0, false},
		{"no route", 1, 16, 0, 256, false, false, true, 2, 0, 0, DROPPED, false, 0, 1, 0, 0, 0, false},
		{"ECN asked", 1, 16, 0, 256, false, false, false, 2, 0, TCPHDR_ECE | TCPHDR_CWR, QUEUED, true, 0, 0, 0,
		 0, 0, false},
		{"ECN off", 1, 16, 0, 256, false, false, false, 0, 0, TCPHDR_ECE | TCPHDR_CWR, QUEUED, false, 0, 0, 0,
		 0, 0, false},
		{"ECN asked from an ECT packet", 1, 16, 0, 256, false, false, false, 2, 2, TCPHDR_ECE | TCPHDR_CWR, QUEUED,
		 false, 0, 0, 0, 0, 0, false},
		{"ECE alone", 1, 16, 0, 256, false, false, false, 2, 0, TCPHDR_ECE, QUEUED, false, 0, 0, 0, 0, 0, false},
	};
	for (const auto &r : rows) {
		pr_info("tcp_passive_open row: %s\n", r.what);
		fixture f(t, r.backlog);
		KTEST_ASSERT(t, f.ok);
		f.net->ipv4.sysctl_tcp_syncookies = 1;
		for (int i = 0; i < r.fill; i++)
			KTEST_ASSERT(t, f.pending((u16)(3000 + i)));
		f.net->ipv4.sysctl_tcp_syncookies = r.syncookies;
		f.net->ipv4.sysctl_max_syn_backlog = r.max_syn_backlog;
		f.net->ipv4.sysctl_tcp_ecn = r.ecn_sysctl;
		if (r.accept_full)
			WRITE_ONCE(f.lsk->sk_ack_backlog, f.lsk->sk_max_ack_backlog + 1);
		rec = {};
		rec.route_fail = r.route_fail;
		unsigned long o0 = mib(f.net, KORVU_MIB_LISTENOVERFLOWS), d0 = mib(f.net, KORVU_MIB_LISTENDROPS);
		unsigned long c0 = mib(f.net, KORVU_MIB_SYNCOOKIESSENT), qc0 = mib(f.net, KORVU_MIB_TCPREQQFULLDOCOOKIES);
		unsigned long qd0 = mib(f.net, KORVU_MIB_TCPREQQFULLDROP);
		int drops0 = atomic_read(&f.lsk->sk_drops);
		int q0 = f.qlen();

		seg_opts o;
		o.mss = 1400;
		o.wscale = 7;
		o.sack_perm = true;
		o.ts = !r.no_ts;
		o.tsval = PEER_TSVAL;
		f.syn(4000, o, (u8)(TCPHDR_SYN | r.extra_flags), r.dsfield);

		int want_synacks = r.want == DROPPED ? 0 : 1;
		KTEST_EXPECT_EQ(t, rec.synacks, want_synacks);
		KTEST_EXPECT_EQ(t, f.qlen(), q0 + (r.want == QUEUED ? 1 : 0));
		KTEST_EXPECT_EQ(t, f.request(4000) != nullptr, r.want == QUEUED);
		if (want_synacks) {
			KTEST_EXPECT_EQ(t, rec.last.kind, (int)(r.want == COOKIE ? TCP_SYNACK_COOKIE : TCP_SYNACK_NORMAL));
			KTEST_EXPECT_EQ(t, rec.last.snt_isn, r.want == COOKIE ? COOKIE_ISN : OUR_ISN);
			KTEST_EXPECT_EQ(t, (bool)rec.last.ecn_ok, r.ecn_ok);
			if (r.want == COOKIE) {
				// The cookie's MSS class; no state is kept.
				KTEST_EXPECT_EQ(t, (int)rec.last.mss, 536);
				KTEST_EXPECT(t, !rec.last.hashed);
				// Scale and SACK ride inside the time stamp only.
				KTEST_EXPECT_EQ(t, (bool)rec.last.wscale_ok, !r.no_ts);
				KTEST_EXPECT_EQ(t, (bool)rec.last.sack_ok, !r.no_ts);
				KTEST_EXPECT_EQ(t, (bool)rec.last.tstamp_ok, !r.no_ts);
			}
		}
		KTEST_EXPECT_EQ(t, mib(f.net, KORVU_MIB_LISTENOVERFLOWS) - o0, r.overflows);
		KTEST_EXPECT_EQ(t, mib(f.net, KORVU_MIB_LISTENDROPS) - d0, r.drops);
		KTEST_EXPECT_EQ(t, (unsigned long)(atomic_read(&f.lsk->sk_drops) - drops0), r.drops);
		KTEST_EXPECT_EQ(t, mib(f.net, KORVU_MIB_SYNCOOKIESSENT) - c0, r.cookies_sent);
		KTEST_EXPECT_EQ(t, mib(f.net, KORVU_MIB_TCPREQQFULLDOCOOKIES) - qc0, r.qfull_cookies);
		KTEST_EXPECT_EQ(t, mib(f.net, KORVU_MIB_TCPREQQFULLDROP) - qd0, r.qfull_drops);
		KTEST_EXPECT_EQ(t, inet_csk(f.lsk)->icsk_accept_queue.synflood_warned != 0, r.warned);
		if (r.accept_full)
			WRITE_ONCE(f.lsk->sk_ack_backlog, 0);
	}
}

// What a request keeps of its SYN and listener: the SYN's headers when
// the listener asked (best effort), the listener's mark or, when it has
// none and the namespace allows it, the packet's, and the transparent
// listener's source-check exemption.
KTEST(tcp_passive_open, request_records_headers_and_mark)
{
	const struct {
		const char *what;
		u8 save_syn;
		u32 listener_mark, packet_mark;
		u8 fwmark_accept;
		bool transparent;
		u32 want_mark;
	} rows[] = {
		{"nothing asked", 0, 0, 7, 0, false, 0},
		{"network and TCP headers", 1, 0, 7, 1, false, 7},
		{"with the MAC header too", 2, 5, 7, 1, false, 5},
		{"listener's mark", 0, 5, 7, 0, true, 5},
	};
	for (const auto &r : rows) {
		pr_info("tcp_passive_open row: %s\n", r.what);
		fixture f(t);
		KTEST_ASSERT(t, f.ok);
		tcp_sk(f.lsk)->save_syn = r.save_syn & 3;
		f.lsk->sk_mark = r.listener_mark;
		f.net->ipv4.sysctl_tcp_fwmark_accept = r.fwmark_accept;
		inet_assign_bit(INET_FLAGS_TRANSPARENT, f.lsk, r.transparent);
		seg_opts o = ts_only(PEER_TSVAL);
		o.mss = 1400;
		struct sk_buff *skb = f.segment(4000, PEER_ISN, 0, TCPHDR_SYN, o);
		KTEST_ASSERT(t, skb);
		skb->mark = r.packet_mark;
		local_bh_disable();
		tcp_conn_request(&req_ops, &af_req_ops, f.lsk, skb);
		local_bh_enable();
		struct request_sock *req = f.request(4000);
		KTEST_ASSERT(t, req);
		KTEST_EXPECT_EQ(t, inet_rsk(req)->ir_mark, r.want_mark);
		KTEST_EXPECT_EQ(t, (bool)inet_rsk(req)->no_srccheck, r.transparent);
		KTEST_EXPECT_EQ(t, req->saved_syn != nullptr, r.save_syn != 0);
		if (req->saved_syn) {
			// No MAC header was recorded for this packet, so none is saved.
			const unsigned int tcplen = tcp_hdr(skb)->doff * 4U;
			KTEST_EXPECT_EQ(t, req->saved_syn->mac_hdrlen, 0u);
			KTEST_EXPECT_EQ(t, req->saved_syn->network_hdrlen, (u32)sizeof(struct iphdr));
			KTEST_EXPECT_EQ(t, req->saved_syn->tcp_hdrlen, tcplen);
			KTEST_EXPECT_EQ(t, memcmp(req->saved_syn->data, skb_network_header(skb), sizeof(struct iphdr) + tcplen), 0);
		}
		kfree_skb(skb);
		inet_assign_bit(INET_FLAGS_TRANSPARENT, f.lsk, false);
	}
}

// A time-wait tuple handed over on this processor brings its own initial
// sequence number: no admission test, no new number, and it is used once.
KTEST(tcp_passive_open, time_wait_isn_is_taken_once)
{
	fixture f(t, 1);
	KTEST_ASSERT(t, f.ok);
	for (int i = 0; i < 2; i++)
		KTEST_ASSERT(t, f.pending((u16)(3000 + i)));
	f.net->ipv4.sysctl_tcp_syncookies = 0;
	rec = {};

	// The SYN queue is over its limit, but the tuple is trusted.
	migrate_disable();
	this_cpu_write(tcp_tw_isn, 0x12345678U);
	f.syn(4000, ts_only(PEER_TSVAL));
	u32 left = this_cpu_read(tcp_tw_isn);
	migrate_enable();
	KTEST_EXPECT_EQ(t, left, 0u);
	KTEST_EXPECT_EQ(t, rec.synacks, 1);
	KTEST_EXPECT_EQ(t, rec.last.snt_isn, 0x12345678U);
	// Only the time-stamp offset was asked for.
	KTEST_EXPECT_EQ(t, rec.init_seq, 1);
	KTEST_EXPECT(t, f.request(4000) != nullptr);

	// The next SYN meets the full queue again.
	f.syn(4001, ts_only(PEER_TSVAL));
	KTEST_EXPECT_EQ(t, rec.synacks, 1);
}

// The MSS a cookie generator without a request would encode: only when
// cookies are due, never past a full accept queue, the SYN's MSS within
// the user's, or the family's largest.
KTEST(tcp_passive_open, syncookie_mss_for_stateless_generators)
{
	const struct {
		const char *what;
		u8 syncookies;
		bool syn_queue_full, accept_full;
		u16 mss_option, user_mss;
		u16 want;
		unsigned long overflows;
	} rows[] = {
		{"cookies not due", 1, false, false, 1400, 0, 0, 0},
		{"always cookies", 2, false, false, 1400, 0, 1400, 0},
		{"always cookies, smaller user MSS", 2, false, false, 1400, 1000, 1000, 0},
		{"no MSS option", 2, false, false, 0, 0, 1460, 0},
		{"SYN queue full", 1, true, false, 1300, 0, 1300, 0},
		{"SYN queue full, cookies off", 0, true, false, 1300, 0, 0, 0},
		{"accept queue full", 2, false, true, 1400, 0, 0, 1},
	};
	for (const auto &r : rows) {
		pr_info("tcp_passive_open row: %s\n", r.what);
		fixture f(t, 1);
		KTEST_ASSERT(t, f.ok);
		if (r.syn_queue_full)
			for (int i = 0; i < 2; i++)
				KTEST_ASSERT(t, f.pending((u16)(3000 + i)));
		f.net->ipv4.sysctl_tcp_syncookies = r.syncookies;
		tcp_sk(f.lsk)->rx_opt.user_mss = r.user_mss;
		if (r.accept_full)
			WRITE_ONCE(f.lsk->sk_ack_backlog, f.lsk->sk_max_ack_backlog + 1);
		unsigned long o0 = mib(f.net, KORVU_MIB_LISTENOVERFLOWS);
		seg_opts o;
		o.mss = r.mss_option;
		struct sk_buff *skb = f.segment(4000, PEER_ISN, 0, TCPHDR_SYN, o);
		KTEST_ASSERT(t, skb);
		u16 mss = tcp_get_syncookie_mss(&req_ops, &af_req_ops, f.lsk, tcp_hdr(skb));
		KTEST_EXPECT_EQ(t, (int)mss, (int)r.want);
		KTEST_EXPECT_EQ(t, mib(f.net, KORVU_MIB_LISTENOVERFLOWS) - o0, r.overflows);
		// Nothing is kept for the SYN.
		KTEST_EXPECT(t, f.request(4000) == nullptr);
		kfree_skb(skb);
		if (r.accept_full)
			WRITE_ONCE(f.lsk->sk_ack_backlog, 0);
	}
}

// A child's congestion control: the one its route names, pinned and
// locked as the route says; else one the user chose on the listener;
// else the namespace's default. It starts in the open state.
KTEST(tcp_passive_open, child_congestion_control_from_route_or_default)
{
	struct net *net = copy_net_ns(CL_NEW_NET_NS, &init_user_ns, &init_net);
	KTEST_ASSERT(t, !IS_ERR(net));
	const struct tcp_congestion_ops *deflt = rcu_dereference_protected(net->ipv4.tcp_congestion_control, true);
	KTEST_ASSERT(t, deflt && deflt != &tcp_reno);
	const struct {
		const char *what;
		bool route;
		u32 key;
		bool lock;
		bool user_choice;
		const struct tcp_congestion_ops *want;
		bool want_locked;
	} rows[] = {
		{"no route metric", true, 0, false, false, deflt, false},
		{"route names reno", true, tcp_reno.key, false, false, &tcp_reno, false},
		{"route names and locks reno", true, tcp_reno.key, true, false, &tcp_reno, true},
		{"route names an unknown key", true, 0x5eed, false, false, deflt, false},
		{"the listener's user chose reno", true, 0, false, true, &tcp_reno, false},
		{"no route", false, 0, false, false, deflt, false},
	};
	for (const auto &r : rows) {
		pr_info("tcp_passive_open row: %s\n", r.what);
		auto *tp = (struct tcp_sock *)kzalloc(sizeof(struct tcp_sock), GFP_KERNEL);
		KTEST_ASSERT(t, tp);
		struct sock *sk = (struct sock *)tp;
		sk->sk_net = net;
		struct inet_connection_sock *icsk = inet_csk(sk);
		// As cloned from a listener that ran reno.
		icsk->icsk_ca_ops = &tcp_reno;
		icsk->icsk_ca_setsockopt = r.user_choice;
		icsk->icsk_ca_state = TCP_CA_Loss;
		struct dst_entry dst = {};
		u32 metrics[RTAX_MAX] = {};
		metrics[RTAX_CC_ALGO - 1] = r.key;
		if (r.lock)
			metrics[RTAX_LOCK - 1] = 1U << RTAX_CC_ALGO;
		dst_init_metrics(&dst, metrics, true);
		tcp_ca_openreq_child(sk, r.route ? &dst : nullptr);
		KTEST_EXPECT(t, icsk->icsk_ca_ops == r.want);
		KTEST_EXPECT_EQ(t, (bool)icsk->icsk_ca_dst_locked, r.want_locked);
		KTEST_EXPECT_EQ(t, (int)icsk->icsk_ca_state, (int)TCP_CA_Open);
		kfree(tp);
	}
	put_net(net);
}

// The window a SYN-ACK offers: the listener's buffer space, cut to the
// route's initial-window hint, and grown to the hint when the space is
// smaller; a locked small buffer bounds the clamp.
KTEST(tcp_passive_open, request_window_from_space_and_route_hint)
{
	struct net *net = copy_net_ns(CL_NEW_NET_NS, &init_user_ns, &init_net);
	KTEST_ASSERT(t, !IS_ERR(net));
	constexpr u32 MSS = 1000;
	const struct {
		const char *what;
		int rcvbuf;
		u32 initrwnd;
		bool locked;
		u32 want_wnd; // 0: the buffer's space, cut to whole segments
	} rows[] = {
		{"no hint: the space", 256 * 1024, 0, false, 0},
		{"a hint below the space cuts", 256 * 1024, 10, false, 10 * MSS},
		{"a hint above the space grows it", 8 * 1024, 100, false, 100 * MSS},
		{"a locked small buffer clamps", 8 * 1024, 0, true, 0},
	};
	for (const auto &r : rows) {
		pr_info("tcp_passive_open row: %s\n", r.what);
		auto *tp = (struct tcp_sock *)kzalloc(sizeof(struct tcp_sock), GFP_KERNEL);
		auto *req = (struct request_sock *)kzalloc(sizeof(struct tcp_request_sock), GFP_KERNEL);
		KTEST_ASSERT(t, tp && req);
		struct sock *sk = (struct sock *)tp;
		sk->sk_net = net;
		sk->sk_rcvbuf = r.rcvbuf;
		if (r.locked)
			sk->sk_userlocks |= SOCK_RCVBUF_LOCK;
		tp->scaling_ratio = 128; // half the buffer is payload, as a new socket assumes
		inet_rsk(req)->wscale_ok = 1;
		struct dst_entry dst = {};
		u32 metrics[RTAX_MAX] = {};
		metrics[RTAX_ADVMSS - 1] = MSS;
		metrics[RTAX_INITRWND - 1] = r.initrwnd;
		dst_init_metrics(&dst, metrics, true);

		tcp_openreq_init_rwin(req, sk, &dst);
		const u32 space = (u32)tcp_win_from_space(sk, r.rcvbuf);
		const u32 want = r.want_wnd ? r.want_wnd : space - space % MSS;
		KTEST_EXPECT_EQ(t, req->__req_common.skc_rcv_wnd, want);
		if (r.locked)
			KTEST_EXPECT_LE(t, req->__req_common.skc_window_clamp, space);
		kfree(req);
		kfree(tp);
	}
	put_net(net);
}

// What one segment does to a pending request, row by row.
KTEST(tcp_passive_open, request_check_decision_table)
{
	enum result { NONE, LISTENER, CHILD };
	const struct {
		const char *what;
		s32 seq_off; // from the peer's ISN
		s32 ack_off; // from the listener's ISN + 1
		u8 flags;
		u32 len;
		int ts;      // -1 none, else tsval offset from the SYN's
		u8 defer;    // deferred accept, in SYN-ACK time-outs
		bool accept_full;
		u8 abort_on_overflow;
		result want;
		int rtx, acks, resets;
		bool kept, acked;
		unsigned long attempt_fails, embryonic, paws, defer_drops, challenges;
	} rows[] = {
		{"retransmitted SYN", 0, 0, TCPHDR_SYN, 0, -1, 0, false, 0, NONE, 1, 0, 0, true, false, 0, 0, 0, 0, 0},
		{"retransmitted SYN, stamp older", 0, 0, TCPHDR_SYN, 0, -10, 0, false, 0, NONE, 0, 1, 0, true, false, 0, 0,
		 1, 0, 0},
		{"ACK of something not sent", 1, 4, TCPHDR_ACK, 0, -1, 0, false, 0, LISTENER, 0, 0, 0, true, false, 0, 0,
		 0, 0, 0},
		{"RST at rcv_nxt", 1, 0, TCPHDR_RST, 0, -1, 0, false, 0, NONE, 0, 0, 0, false, false, 1, 1, 0, 0, 0},
		{"RST inside the window", 11, 0, TCPHDR_RST, 0, -1, 0, false, 0, NONE, 0, 1, 0, true, false, 0, 0, 0, 0,
		 1},
		{"RST beyond the window", 1 << 20, 0, TCPHDR_RST, 0, -1, 0, false, 0, NONE, 0, 0, 0, true, false, 0, 0, 0,
		 0, 0},
		{"ACK beyond the window", 1 << 20, 0, TCPHDR_ACK, 0, -1, 0, false, 0, NONE, 0, 1, 0, true, false, 0, 0, 0,
		 0, 0},
		{"stale stamp on the final ACK", 1, 0, TCPHDR_ACK, 0, -10, 0, false, 0, NONE, 0, 1, 0, true, false, 0, 0,
		 1, 0, 0},
		{"new SYN at rcv_nxt", 1, 0, TCPHDR_SYN, 0, -1, 0, false, 0, NONE, 0, 0, 1, false, false, 1, 1, 0, 0, 0},
		{"SYN inside the window", 11, 0, TCPHDR_SYN, 0, -1, 0, false, 0, NONE, 0, 0, 1, false, false, 1, 1, 0, 0,
		 0},
		{"no flags", 1, 0, 0, 0, -1, 0, false, 0, NONE, 0, 0, 0, true, false, 0, 0, 0, 0, 0},
		{"bare ACK under deferred accept", 1, 0, TCPHDR_ACK, 0, -1, 5, false, 0, NONE, 0, 0, 0, true, true, 0, 0, 0,
		 1, 0},
		{"data under deferred accept", 1, 0, TCPHDR_ACK | TCPHDR_PSH, 100, -1, 5, false, 0, CHILD, 0, 0, 0, false,
		 false, 0, 0, 0, 0, 0},
		{"accept queue full", 1, 0, TCPHDR_ACK, 0, -1, 0, true, 0, NONE, 0, 0, 0, true, true, 0, 0, 0, 0, 0},
		{"accept queue full, abort", 1, 0, TCPHDR_ACK, 0, -1, 0, true, 1, NONE, 0, 0, 1, false, false, 0, 1, 0, 0,
		 0},
		{"final ACK", 1, 0, TCPHDR_ACK, 0, 1, 0, false, 0, CHILD, 0, 0, 0, false, false, 0, 0, 0, 0, 0},
	};
	u16 port = 4000;
	for (const auto &r : rows) {
		pr_info("tcp_passive_open row: %s\n", r.what);
		fixture f(t);
		KTEST_ASSERT(t, f.ok);
		struct request_sock *req = f.pending(port);
		KTEST_ASSERT(t, req);
		refcount_inc(&req->rsk_refcnt); // the lookup's reference, as the receive path holds one
		inet_csk(f.lsk)->icsk_accept_queue.rskq_defer_accept = r.defer;
		f.net->ipv4.sysctl_tcp_abort_on_overflow = r.abort_on_overflow;
		if (r.accept_full)
			WRITE_ONCE(f.lsk->sk_ack_backlog, f.lsk->sk_max_ack_backlog + 1);
		rec = {};
		unsigned long af0 = tcp_mib(f.net, TCP_MIB_ATTEMPTFAILS), em0 = mib(f.net, KORVU_MIB_EMBRYONICRSTS);
		unsigned long pa0 = mib(f.net, KORVU_MIB_PAWSESTABREJECTED), de0 = mib(f.net, KORVU_MIB_TCPDEFERACCEPTDROP);
		unsigned long ch0 = mib(f.net, KORVU_MIB_TCPCHALLENGEACK);
		u8 nretrans = req->num_retrans;

		seg_opts o;
		if (r.ts >= 0 || r.ts < -1)
			o = ts_only(PEER_TSVAL + (u32)r.ts, OUR_ISN);
		struct sk_buff *skb = f.segment(port, PEER_ISN + (u32)r.seq_off, OUR_ISN + 1 + (u32)r.ack_off, r.flags, o,
						r.len);
		KTEST_ASSERT(t, skb);
		bool stolen;
		struct sock *ret = f.check(req, skb, &stolen);

		result got = !ret ? NONE : ret == f.lsk ? LISTENER : CHILD;
		KTEST_EXPECT_EQ(t, (int)got, (int)r.want);
		KTEST_EXPECT(t, !stolen);
		KTEST_EXPECT_EQ(t, rec.rtx, r.rtx);
		KTEST_EXPECT_EQ(t, rec.acks, r.acks);
		KTEST_EXPECT_EQ(t, rec.resets, r.resets);
		if (r.resets)
			KTEST_EXPECT_EQ(t, rec.last_reset_reason, 10);
		KTEST_EXPECT_EQ(t, req->num_retrans, (u8)(nretrans + r.rtx + rec.timer_rtx));
		KTEST_EXPECT_EQ(t, f.request(port) != nullptr, r.kept);
		KTEST_EXPECT_EQ(t, f.qlen(), r.kept ? 1 : 0);
		KTEST_EXPECT_EQ(t, (bool)inet_rsk(req)->acked, r.acked);
		KTEST_EXPECT_EQ(t, tcp_mib(f.net, TCP_MIB_ATTEMPTFAILS) - af0, r.attempt_fails);
		KTEST_EXPECT_EQ(t, mib(f.net, KORVU_MIB_EMBRYONICRSTS) - em0, r.embryonic);
		KTEST_EXPECT_EQ(t, mib(f.net, KORVU_MIB_PAWSESTABREJECTED) - pa0, r.paws);
		KTEST_EXPECT_EQ(t, mib(f.net, KORVU_MIB_TCPDEFERACCEPTDROP) - de0, r.defer_drops);
		KTEST_EXPECT_EQ(t, mib(f.net, KORVU_MIB_TCPCHALLENGEACK) - ch0, r.challenges);
		if (r.accept_full)
			WRITE_ONCE(f.lsk->sk_ack_backlog, 0);
		if (got == CHILD) {
			// Locked and on the accept queue, in the request's place.
			KTEST_EXPECT(t, spin_is_locked(&ret->sk_lock.slock));
			KTEST_EXPECT(t, !reqsk_queue_empty(&inet_csk(f.lsk)->icsk_accept_queue));
			bh_unlock_sock(ret);
			sock_put(ret);
		}
		kfree_skb(skb);
		// A child's accept-queue entry took over the lookup's reference.
		if (got != CHILD)
			reqsk_put(req);
		port++;
	}
}

// A request handed to another listener of its reuse group whose child
// cannot be made counts as a failed migration, and waits as any request
// whose child was refused.
KTEST(tcp_passive_open, migrated_request_without_a_child)
{
	fixture f(t);
	KTEST_ASSERT(t, f.ok);
	struct socket *other = f.socket(t);
	KTEST_ASSERT(t, other);
	KTEST_EXPECT_EQ(t, csk_test_bind(other, LOCAL, LPORT + 1), 0);
	inet_csk(other->sk)->icsk_af_ops = &af_ops;
	KTEST_EXPECT_EQ(t, other->ops->listen(other, 16), 0);

	struct request_sock *req = f.pending(4000);
	KTEST_ASSERT(t, req);
	refcount_inc(&req->rsk_refcnt);
	rec.refuse_child = true;
	unsigned long m0 = mib(f.net, KORVU_MIB_TCPMIGRATEREQFAILURE);
	struct sk_buff *skb = f.segment(4000, PEER_ISN + 1, OUR_ISN + 1, TCPHDR_ACK);
	KTEST_ASSERT(t, skb);
	bool stolen = false;
	local_bh_disable();
	rcu_read_lock();
	struct sock *ret = tcp_check_req(other->sk, skb, req, false, &stolen);
	rcu_read_unlock();
	local_bh_enable();
	KTEST_EXPECT(t, ret == nullptr);
	KTEST_EXPECT(t, !stolen);
	KTEST_EXPECT_EQ(t, rec.syn_recv, 1);
	KTEST_EXPECT_EQ(t, mib(f.net, KORVU_MIB_TCPMIGRATEREQFAILURE) - m0, 1ul);
	KTEST_EXPECT(t, inet_rsk(req)->acked);
	KTEST_EXPECT(t, f.request(4000) == req);
	KTEST_EXPECT_EQ(t, rec.resets, 0);

	// The request's own listener is no migration.
	inet_rsk(req)->acked = 0;
	stolen = false;
	KTEST_EXPECT(t, f.check(req, skb, &stolen) == nullptr);
	KTEST_EXPECT_EQ(t, mib(f.net, KORVU_MIB_TCPMIGRATEREQFAILURE) - m0, 1ul);
	KTEST_EXPECT(t, inet_rsk(req)->acked);
	kfree_skb(skb);
	reqsk_put(req);
	sock_release(other);
}

// A retransmitted SYN arriving again at once is not answered a second
// time: the flow's out-of-window budget allows one reply per interval (a
// minute in this namespace, not half a second, so that no stall of the
// host between the two ends it).
KTEST(tcp_passive_open, repeated_syn_is_rate_limited)
{
	fixture f(t);
	KTEST_ASSERT(t, f.ok);
	f.net->ipv4.sysctl_tcp_invalid_ratelimit = 60 * HZ;
	struct request_sock *req = f.pending(4000);
	KTEST_ASSERT(t, req);
	unsigned long s0 = mib(f.net, KORVU_MIB_TCPACKSKIPPEDSYNRECV);
	unsigned long expires0 = req->rsk_timer.expires;
	for (int i = 0; i < 2; i++) {
		struct sk_buff *skb = f.segment(4000, PEER_ISN, 0, TCPHDR_SYN);
		KTEST_ASSERT(t, skb);
		bool stolen;
		KTEST_EXPECT(t, f.check(req, skb, &stolen) == nullptr);
		kfree_skb(skb);
	}
	KTEST_EXPECT_EQ(t, rec.rtx, 1);
	KTEST_EXPECT_EQ(t, mib(f.net, KORVU_MIB_TCPACKSKIPPEDSYNRECV) - s0, 1ul);
	// The re-sent SYN-ACK waits a whole time-out (now doubled) again.
	KTEST_EXPECT(t, timer_pending(&req->rsk_timer));
	KTEST_EXPECT(t, !time_before(req->rsk_timer.expires, expires0));
	KTEST_EXPECT_EQ(t, rec.resets, 0);
}

// End to end: SYN, SYN-ACK, final ACK, the child established on the
// accept queue with what it took from its request and listener, the
// listener woken, and the child accepted.
KTEST(tcp_passive_open, final_ack_makes_an_established_child)
{
	const struct {
		const char *what;
		u8 num_timeout, num_retrans;
		bool wscale, ts;
		u32 want_cwnd;
		u32 data;
	} rows[] = {
		{"first SYN-ACK answered", 0, 0, true, true, TCP_INIT_CWND, 0},
		{"after two SYN-ACK time-outs", 2, 2, true, true, 1, 0},
		{"one re-sent SYN-ACK", 1, 1, false, false, TCP_INIT_CWND, 0},
		{"data on the final ACK", 0, 0, true, true, TCP_INIT_CWND, 200},
	};
	for (const auto &r : rows) {
		pr_info("tcp_passive_open row: %s\n", r.what);
		fixture f(t);
		KTEST_ASSERT(t, f.ok);
		seg_opts o;
		o.mss = 1400;
		o.wscale = r.wscale ? 7 : -1;
		o.sack_perm = true;
		o.ts = r.ts;
		o.tsval = PEER_TSVAL;
		f.syn(4000, o);
		struct request_sock *req = f.request(4000);
		KTEST_ASSERT(t, req);
		/* The SYN-ACK's re-send a minute out: no stall of the host
		 * before the final ACK lets it count one more. */
		mod_timer(&req->rsk_timer, jiffies + 60 * HZ);
		u32 req_wnd = req->__req_common.skc_rcv_wnd;
		u8 req_rcv_wscale = inet_rsk(req)->rcv_wscale;
		req->num_timeout = r.num_timeout & 0x7f;
		req->num_retrans = r.num_retrans;
		refcount_inc(&req->rsk_refcnt);
		unsigned long passive0 = tcp_mib(f.net, TCP_MIB_PASSIVEOPENS);

		struct sk_buff *skb =
			f.segment(4000, PEER_ISN + 1, OUR_ISN + 1, r.data ? TCPHDR_ACK | TCPHDR_PSH : TCPHDR_ACK,
				  r.ts ? ts_only(PEER_TSVAL + 1, OUR_ISN) : seg_opts{}, r.data, 300);
		KTEST_ASSERT(t, skb);
		bool stolen;
		struct sock *child = f.check(req, skb, &stolen);
		KTEST_ASSERT(t, child && child != f.lsk);
		KTEST_EXPECT(t, !stolen);
		KTEST_EXPECT_EQ(t, (int)child->sk_state, (int)TCP_SYN_RECV);
		KTEST_EXPECT_EQ(t, tcp_mib(f.net, TCP_MIB_PASSIVEOPENS) - passive0, 1ul);
		KTEST_EXPECT_EQ(t, f.qlen(), 0);

		struct tcp_sock *tp = tcp_sk(child);
		KTEST_EXPECT_EQ(t, tp->rcv_nxt, PEER_ISN + 1);
		KTEST_EXPECT_EQ(t, tp->snd_una, OUR_ISN + 1);
		KTEST_EXPECT_EQ(t, tp->snd_nxt, OUR_ISN + 1);
		KTEST_EXPECT_EQ(t, tp->write_seq, OUR_ISN + 1);
		KTEST_EXPECT_EQ(t, tp->snd_wl1, PEER_ISN);
		KTEST_EXPECT_EQ(t, tp->rcv_wnd, req_wnd);
		KTEST_EXPECT_EQ(t, (int)tp->rx_opt.mss_clamp, 1400);
		KTEST_EXPECT_EQ(t, (bool)tp->rx_opt.wscale_ok, r.wscale);
		KTEST_EXPECT_EQ(t, (int)tp->rx_opt.snd_wscale, r.wscale ? 7 : 0);
		KTEST_EXPECT_EQ(t, (int)tp->rx_opt.rcv_wscale, r.wscale ? (int)req_rcv_wscale : 0);
		KTEST_EXPECT_EQ(t, tp->snd_wnd, 300u << (r.wscale ? 7 : 0));
		KTEST_EXPECT_EQ(t, tp->max_window, tp->snd_wnd);
		if (!r.wscale)
			KTEST_EXPECT_LE(t, tp->window_clamp, 65535u);
		KTEST_EXPECT_EQ(t, (bool)tp->rx_opt.tstamp_ok, r.ts);
		KTEST_EXPECT_EQ(t, (int)tp->tcp_header_len, r.ts ? 32 : 20);
		if (r.ts) {
			// The final ACK's stamp, not the SYN's.
			KTEST_EXPECT_EQ(t, tp->rx_opt.ts_recent, PEER_TSVAL + 1);
			KTEST_EXPECT_EQ(t, tp->tsoffset, TS_OFF);
		}
		KTEST_EXPECT_EQ(t, tp->total_retrans, (u32)r.num_retrans);
		KTEST_EXPECT_EQ(t, (int)tp->total_rto, (int)r.num_timeout);
		KTEST_EXPECT_EQ(t, (int)tp->total_rto_recoveries, r.num_timeout ? 1 : 0);
		KTEST_EXPECT_EQ(t, tp->undo_marker, r.num_timeout ? OUR_ISN : 0u);
		KTEST_EXPECT(t, child->sk_txhash != 0);
		KTEST_EXPECT(t, inet_csk(child)->icsk_ca_ops != nullptr);
		KTEST_EXPECT_EQ(t, (int)inet_csk(child)->icsk_ca_state, (int)TCP_CA_Open);

		// The child takes the segment and becomes established; the
		// listener hears of it.
		rec.data_ready = 0;
		skb->napi_id = 91;
		skb_record_rx_queue(skb, 2);
		int reason = tcp_child_process(f.lsk, child, skb);
		KTEST_EXPECT_EQ(t, reason, 0);
		KTEST_EXPECT_EQ(t, rec.data_ready, 1);

		struct proto_accept_arg arg = {.flags = O_NONBLOCK};
		struct sock *accepted = inet_csk_accept(f.lsk, &arg);
		KTEST_ASSERT(t, accepted == child);
		KTEST_EXPECT_EQ(t, (int)child->sk_state, (int)TCP_ESTABLISHED);
		KTEST_EXPECT_EQ(t, tp->snd_cwnd, r.want_cwnd);
		KTEST_EXPECT(t, inet_csk(child)->icsk_ca_initialized);
		KTEST_EXPECT_EQ(t, tp->segs_in, 2u);
		// Data that came with the final ACK is received, not lost.
		KTEST_EXPECT_EQ(t, tp->rcv_nxt, PEER_ISN + 1 + r.data);
		KTEST_EXPECT_EQ(t, tp->data_segs_in, r.data ? 1u : 0u);
		KTEST_EXPECT_EQ(t, child->sk_receive_queue.qlen, r.data ? 1u : 0u);
		KTEST_EXPECT_EQ(t, child->sk_napi_id, 91u);
		KTEST_EXPECT_EQ(t, (int)child->sk_rx_queue_mapping, 2);
		inet_csk_clear_xmit_timers(child);
		sk_stream_kill_queues(child);
		child->sk_forward_alloc = 0;
		f.release_child(child);
	}
}

// A fast-open SYN that needs no cookie makes its child at once: the
// SYN-ACK goes out for the child, the child waits on the accept queue
// with the SYN's data already received, and the listener is woken. With
// the listener's fast-open queue off, the same SYN only makes a request.
KTEST(tcp_passive_open, fast_open_syn_queues_its_child_at_once)
{
	const int qlens[] = {4, 0};
	for (int max_qlen : qlens) {
		pr_info("tcp_passive_open row: fast-open queue of %d\n", max_qlen);
		fixture f(t);
		KTEST_ASSERT(t, f.ok);
		f.net->ipv4.sysctl_tcp_fastopen = TFO_SERVER_ENABLE | TFO_SERVER_COOKIE_NOT_REQD;
		struct request_sock_queue *q = &inet_csk(f.lsk)->icsk_accept_queue;
		q->fastopenq.max_qlen = max_qlen;
		// Fast-open requests are TCP's: the listener says it is TCP.
		f.lsk->sk_protocol = IPPROTO_TCP;
		unsigned long passive0 = mib(f.net, KORVU_MIB_TCPFASTOPENPASSIVE);
		seg_opts o = ts_only(PEER_TSVAL);
		o.mss = 1400;
		struct sk_buff *skb = f.segment(4000, PEER_ISN, 0, TCPHDR_SYN, o, 100);
		KTEST_ASSERT(t, skb);
		local_bh_disable();
		tcp_conn_request(&req_ops, &af_req_ops, f.lsk, skb);
		local_bh_enable();
		kfree_skb(skb);

		KTEST_EXPECT_EQ(t, rec.synacks, 1);
		if (!max_qlen) {
			KTEST_EXPECT_EQ(t, rec.last.kind, (int)TCP_SYNACK_NORMAL);
			KTEST_EXPECT(t, f.request(4000) != nullptr);
			KTEST_EXPECT(t, reqsk_queue_empty(q));
			KTEST_EXPECT_EQ(t, mib(f.net, KORVU_MIB_TCPFASTOPENPASSIVE), passive0);
			continue;
		}
		KTEST_EXPECT_EQ(t, rec.last.kind, (int)TCP_SYNACK_FASTOPEN);
		KTEST_EXPECT_EQ(t, rec.data_ready, 1);
		KTEST_EXPECT_EQ(t, mib(f.net, KORVU_MIB_TCPFASTOPENPASSIVE) - passive0, 1ul);
		// No request waits in the SYN queue: the child holds it.
		KTEST_EXPECT_EQ(t, f.qlen(), 0);
		KTEST_EXPECT_EQ(t, q->fastopenq.qlen, 1);
		struct proto_accept_arg arg = {.flags = O_NONBLOCK};
		struct sock *child = inet_csk_accept(f.lsk, &arg);
		KTEST_ASSERT(t, child);
		KTEST_EXPECT(t, rec.last.sk == child);
		KTEST_EXPECT_EQ(t, (int)child->sk_state, (int)TCP_SYN_RECV);
		struct tcp_sock *tp = tcp_sk(child);
		KTEST_EXPECT_EQ(t, tp->rcv_nxt, PEER_ISN + 1 + 100);
		KTEST_EXPECT_EQ(t, tp->snd_nxt, OUR_ISN + 1);
		KTEST_EXPECT_EQ(t, child->sk_receive_queue.qlen, 1u);
		struct request_sock *req = rcu_dereference_protected(tp->fastopen_rsk, true);
		KTEST_ASSERT(t, req);
		KTEST_EXPECT(t, tcp_rsk(req)->tfo_listener);
		KTEST_EXPECT_EQ(t, refcount_read(&req->rsk_refcnt), 1);

		// The handshake's end would let the request go; here it goes by
		// hand, with the child's timers and data.
		reqsk_fastopen_remove(child, req, false);
		KTEST_EXPECT_EQ(t, q->fastopenq.qlen, 0);
		inet_csk_clear_xmit_timers(child);
		sk_stream_kill_queues(child);
		// The test transport keeps no memory account, but the forced
		// charge of the SYN's data raised the allowance all the same.
		child->sk_forward_alloc = 0;
		f.release_child(child);
	}
}

// A child that is owned by a task when its first segment comes keeps the
// segment on its backlog.
KTEST(tcp_passive_open, owned_child_backlogs_its_first_segment)
{
	fixture f(t);
	KTEST_ASSERT(t, f.ok);
	struct request_sock *req = f.pending(4000);
	KTEST_ASSERT(t, req);
	refcount_inc(&req->rsk_refcnt);
	struct sk_buff *skb = f.segment(4000, PEER_ISN + 1, OUR_ISN + 1, TCPHDR_ACK, ts_only(PEER_TSVAL, OUR_ISN), 10);
	KTEST_ASSERT(t, skb);
	bool stolen;
	struct sock *child = f.check(req, skb, &stolen);
	KTEST_ASSERT(t, child && child != f.lsk);
	child->sk_lock.owned = 1;
	sock_hold(child);
	rec.data_ready = 0;
	KTEST_EXPECT_EQ(t, tcp_child_process(f.lsk, child, skb), 0);
	KTEST_EXPECT(t, child->sk_backlog.head == skb);
	KTEST_EXPECT_EQ(t, (int)child->sk_state, (int)TCP_SYN_RECV);
	KTEST_EXPECT_EQ(t, rec.data_ready, 0);
	KTEST_EXPECT_EQ(t, tcp_sk(child)->data_segs_in, 1u);
	child->sk_backlog.head = child->sk_backlog.tail = nullptr;
	child->sk_backlog.len = 0;
	child->sk_lock.owned = 0;
	kfree_skb(skb);

	struct proto_accept_arg arg = {.flags = O_NONBLOCK};
	KTEST_ASSERT(t, inet_csk_accept(f.lsk, &arg) == child);
	sock_put(child);
	f.release_child(child);
}

} // namespace tcp_passive_open_ktest
