// In-kernel tests of a listener's answer to a fast-open SYN: which SYNs
// get nothing (server off, no data and no cookie, queue disabled or full
// with no expired reset request), a cookie request answered with the
// primary key's cookie, a wrong cookie counted and answered with the
// right one, and a good cookie (primary or backup key, or none needed)
// making a child established at once, holding its request, with the
// SYN's data queued.
#include "lo_net.h"
#include <korvu/inet_connection_sock.h>
#include <korvu/inet_sock.h>
#include <korvu/ip.h>
#include <korvu/jiffies.h>
#include <korvu/ktest.h>
#include <korvu/net_namespace.h>
#include <korvu/printk.h>
#include <korvu/request_sock.h>
#include <korvu/skbuff.h>
#include <korvu/slab.h>
#include <korvu/snmp.h>
#include <korvu/string.h>
#include <korvu/tcp.h>
#include <korvu/timer.h>
#include <uapi/korvu/in.h>

namespace tcp_fastopen_ktest {

namespace {

// Both are in network byte order. The cookie depends on this address pair, so make_syn and
// cookie_under have to use the same two constants in the same order.
const __be32 SERVER = htonl(0x7F000001), CLIENT = htonl(0x7F000002);
// The SYN itself takes one sequence number, so its data starts at 5001.
constexpr u32 CLIENT_ISN = 5000;
// An odd value on purpose of recognition: snd_wnd and max_window must show it unscaled, which
// tells that the child took its window from the SYN.
constexpr u16 SYN_WINDOW = 4321;

struct proto child_prot = {};

int no_rebuild(struct sock *) { return 0; }
void no_state_change(struct sock *) {}
/* A child's timer does nothing but say it ran: a host stall may let it
 * run before the case looks. */
bool child_timer_ran;
void idle_timer(struct timer_list *) { WRITE_ONCE(child_timer_ran, true); }

// Declared ahead because child_af_ops points to this function, while its body stores the address
// of child_af_ops in the child.
struct sock *make_child(const struct sock *sk, struct sk_buff *skb, struct request_sock *req, struct dst_entry *dst,
			struct request_sock *req_unhash, bool *own_req);

// The listener and its children share this table; tcp_try_fastopen gets to make_child through the
// listener's copy of the pointer.
const struct inet_connection_sock_af_ops child_af_ops = {
	.rebuild_header = no_rebuild,
	.syn_recv_sock = make_child,
};

// While true, make_child returns null. The last part of the case raises it around a single call
// and lowers it again, since it outlives the case.
bool refuse_child;

// Builds by hand the few fields the fast-open path needs on a child, without hashing it anywhere.
// A null return, whether refused or out of memory, means that no child exists; own_req is already
// set by then.
struct sock *make_child(const struct sock *sk, struct sk_buff *skb, struct request_sock *req, struct dst_entry *dst,
			struct request_sock *req_unhash, bool *own_req)
{
	*own_req = true;
	if (refuse_child)
		return nullptr;
	auto *tp = (struct tcp_sock *)kzalloc(sizeof(struct tcp_sock), GFP_ATOMIC);
	if (!tp)
		return nullptr;
	struct sock *child = (struct sock *)tp;
	child->sk_net = sk->sk_net;
	child->sk_family = AF_INET;
	child->sk_prot = &child_prot;
	// The handshake is still open at this point: the child exists, but the client has not yet
	// acknowledged the SYN-ACK.
	child->sk_state = TCP_SYN_RECV;
	child->sk_rcvbuf = 131072;
	child->sk_sndbuf = 16384;
	child->sk_state_change = no_state_change;
	refcount_set(&child->sk_refcnt, 1);
	skb_queue_head_init(&child->sk_receive_queue);
	tp->out_of_order_queue = RB_ROOT;
	tp->scaling_ratio = 128;
	tp->advmss = 1460;
	tp->mss_cache = 1460;
	tp->snd_cwnd_clamp = ~0U;
	tp->rcv_wnd = 65535;
	tp->rcv_ssthresh = 65535;
	tp->window_clamp = 65535;
	struct inet_connection_sock *icsk = inet_csk(child);
	icsk->icsk_af_ops = &child_af_ops;
	icsk->icsk_ca_ops = &tcp_reno;
	icsk->icsk_ca_initialized = 1;
	icsk->icsk_rto_min = TCP_RTO_MIN;
	icsk->icsk_rto = TCP_TIMEOUT_INIT;
	// The handler sends nothing, so an expiry during the case cannot put a SYN-ACK re-send on the
	// wire; it only leaves a flag.
	timer_setup(&icsk->icsk_retransmit_timer, idle_timer, 0);
	return child;
}

// Undoes make_child. The timer is embedded in the child and the queued data is charged to it, so
// both go before the memory does. The reference count is not consulted.
void drop_child(struct sock *child)
{
	sk_stop_timer(child, &inet_csk(child)->icsk_retransmit_timer);
	skb_queue_purge(&child->sk_receive_queue);
	kfree(child);
}

// Adds up the per-CPU parts of a counter. The namespace lives through all rows, so callers compare
// with a value read beforehand, not with zero.
unsigned long mib(const ktest_lo_net &ns, int field) { return snmp_fold_field(ns.net->mib.net_statistics, field); }

/* A listener of the namespace whose fast-open queue takes max_qlen. */
struct listener {
	struct tcp_sock *tp = (struct tcp_sock *)kzalloc(sizeof(struct tcp_sock), GFP_KERNEL);
	// The allocation is done by the member initializer above. A failed one leaves the fields
	// untouched, and the case asserts on the pointer before using the listener.
	listener(struct net *net, int max_qlen)
	{
		if (!tp)
			return;
		struct sock *s = sk();
		s->sk_net = net;
		s->sk_family = AF_INET;
		s->sk_state = TCP_LISTEN;
		refcount_set(&s->sk_refcnt, 1);
		struct fastopen_queue *q = &inet_csk(s)->icsk_accept_queue.fastopenq;
		spin_lock_init(&q->lock);
		q->max_qlen = max_qlen;
		inet_csk(s)->icsk_af_ops = &child_af_ops;
	}
	~listener()
	{
		tcp_fastopen_destroy_cipher(sk());
		kfree(tp);
	}
	struct sock *sk() { return (struct sock *)tp; }
	struct fastopen_queue *q() { return &inet_csk(sk())->icsk_accept_queue.fastopenq; }
};

/* A fast-open SYN from the client with len bytes of data. */
struct sk_buff *make_syn(struct net *net, unsigned int len)
{
	// Room for 32 bytes of headroom, 20 of IP header, 20 of TCP header and the data: 72 + len out
	// of 128 + len.
	struct sk_buff *skb = alloc_skb(128 + len, GFP_KERNEL);
	if (!skb)
		return nullptr;
	skb_reserve(skb, 32);
	ktest_put_iphdr(skb, IPPROTO_TCP, CLIENT, SERVER, sizeof(struct tcphdr) + len);
	skb_set_transport_header(skb, (int)sizeof(struct iphdr));
	auto *th = (struct tcphdr *)skb_put_zero(skb, sizeof(struct tcphdr));
	th->source = htons(40000);
	th->dest = htons(80);
	th->seq = htonl(CLIENT_ISN);
	// Five words are the bare header, without options. The cookie is therefore not in the segment;
	// the case hands it to tcp_try_fastopen separately.
	th->doff = 5;
	th->syn = 1;
	th->window = htons(SYN_WINDOW);
	memset(skb_put(skb, len), 'x', len);
	ktest_from_loopback(skb, net);
	/* TCP sees the segment from its own header on. */
	__skb_pull(skb, sizeof(struct iphdr));
	TCP_SKB_CB(skb)->seq = CLIENT_ISN;
	// The SYN counts as one: with 10 bytes of data the end is 5000 + 1 + 10 = 5011, the rcv_nxt
	// expected of the child.
	TCP_SKB_CB(skb)->end_seq = CLIENT_ISN + 1 + len;
	TCP_SKB_CB(skb)->tcp_flags = TCPHDR_SYN;
	return skb;
}

u8 key_a[16], key_b[16];

// Computes the expected cookie from a context holding just this key, independent of the keys
// installed in the namespace.
struct tcp_fastopen_cookie cookie_under(const u8 *key)
{
	struct tcp_fastopen_context ctx = {};
	memcpy(&ctx.key[0], key, 16);
	ctx.num = 1;
	struct tcp_fastopen_cookie foc = {};
	tcp_fastopen_cookie_gen_v4(&ctx, 0, CLIENT, SERVER, &foc);
	return foc;
}

} // namespace

KTEST(tcp_fastopen, a_listener_answers_fast_open_syns)
{
	ktest_lo_net ns(t);
	KTEST_ASSERT(t, ns.ok);
	for (int i = 0; i < 16; i++) {
		key_a[i] = (u8)(i + 1);
		key_b[i] = (u8)(0xf0 - i);
	}
	const struct tcp_fastopen_cookie good_a = cookie_under(key_a), good_b = cookie_under(key_b);
	struct tcp_fastopen_cookie none = {}, request = {}, wrong = good_a;
	// Length -1 stands for a SYN without the option, 0 for an option that asks for a cookie. The
	// wrong cookie keeps its full length and differs in one bit.
	none.len = -1;
	request.len = 0;
	wrong.val[0] ^= 1;

	enum { OFF, ON, NO_COOKIE };
	enum { ROTATED = 1 };
	// Each row sets the mode and the keys anew and gets its own listener, so rows do not depend on
	// their order. The last five numbers are the expected increases of the counters, not their
	// totals.
	const struct {
		const char *what;
		int mode;
		int keys; // 0: primary a; ROTATED: primary b, backup a
		int max_qlen, qlen;
		int rst_age; // a reset request on the queue: ticks past its expiry (<0: not yet, by far)
		unsigned int data;
		struct tcp_fastopen_cookie presented;
		bool child;
		s8 answer_len; // the cookie the SYN-ACK offers
		bool answer_primary;
		int reqd, fail, overflow, passive, altkey;
	} rows[] = {
		{"server switched off", OFF, 0, 16, 0, 0, 10, good_a, false, -1, false, 0, 0, 0, 0, 0},
		{"no data, no cookie", ON, 0, 16, 0, 0, 0, none, false, -1, false, 0, 0, 0, 0, 0},
		{"queue disabled", ON, 0, 0, 0, 0, 10, good_a, false, -1, false, 0, 0, 0, 0, 0},
		{"queue full, reset not expired", ON, 0, 1, 1, -60 * HZ, 10, good_a, false, -1, false, 0, 0, 1, 0, 0},
		{"queue full, nothing to reclaim", ON, 0, 1, 1, 1000000, 10, good_a, false, -1, false, 0, 0, 1, 0, 0},
		{"queue full, an expired reset makes room", ON, 0, 1, 1, 5, 10, good_a, true, -1, false, 0, 0, 0, 1, 0},
		{"a cookie request", ON, 0, 16, 0, 0, 10, request, false, 8, true, 1, 0, 0, 0, 0},
		{"a wrong cookie", ON, 0, 16, 0, 0, 10, wrong, false, 8, true, 0, 1, 0, 0, 0},
		{"data without a cookie", ON, 0, 16, 0, 0, 10, none, false, -1, false, 0, 0, 0, 0, 0},
		{"a good cookie", ON, 0, 16, 0, 0, 10, good_a, true, -1, false, 0, 0, 0, 1, 0},
		{"a good cookie, no data", ON, 0, 16, 0, 0, 0, good_a, true, -1, false, 0, 0, 0, 1, 0},
		{"the backup key's cookie", ON, ROTATED, 16, 0, 0, 10, good_a, true, 8, true, 0, 0, 0, 1, 1},
		{"no cookie needed", NO_COOKIE, 0, 16, 0, 0, 10, none, true, -1, false, 0, 0, 0, 1, 0},
	};
	for (const auto &r : rows) {
		pr_info("tcp_fastopen row: %s\n", r.what);
		ns.net->ipv4.sysctl_tcp_fastopen = r.mode == OFF		? TFO_CLIENT_ENABLE
						   : r.mode == NO_COOKIE ? TFO_SERVER_ENABLE | TFO_SERVER_COOKIE_NOT_REQD
									 : TFO_SERVER_ENABLE;
		// With the keys rotated, good_a matches the backup. The child is still made, but the
		// altkey counter rises and the answer carries the cookie of key_b.
		if (r.keys == ROTATED)
			KTEST_ASSERT(t, tcp_fastopen_reset_cipher(ns.net, nullptr, key_b, key_a) == 0);
		else
			KTEST_ASSERT(t, tcp_fastopen_reset_cipher(ns.net, nullptr, key_a, nullptr) == 0);

		listener l(ns.net, r.max_qlen);
		KTEST_ASSERT(t, l.tp != nullptr);
		struct request_sock *rst = nullptr;
		if (r.qlen) {
			l.q()->qlen = r.qlen;
			// The value 1000000 is a marker, not an age: the queue counts as full, yet no reset
			// request hangs on it to be reclaimed.
			if (r.rst_age != 1000000) {
				rst = inet_reqsk_alloc(&tcp_request_sock_ops, l.sk(), false);
				KTEST_ASSERT(t, rst != nullptr);
				refcount_set(&rst->rsk_refcnt, 1);
				// A positive age lies in the past: 5 means expired five ticks ago. With -60 * HZ
				// the expiry is a minute ahead, so the place cannot be reclaimed.
				rst->rsk_timer.expires = jiffies - r.rst_age;
				rst->dl_next = nullptr;
				l.q()->rskq_rst_head = l.q()->rskq_rst_tail = rst;
			}
		}
		struct request_sock *req = inet_reqsk_alloc(&tcp_request_sock_ops, l.sk(), false);
		KTEST_ASSERT(t, req != nullptr);
		struct sk_buff *syn = make_syn(ns.net, r.data);
		KTEST_ASSERT(t, syn != nullptr);

		unsigned long reqd = mib(ns, KORVU_MIB_TCPFASTOPENCOOKIEREQD),
			      fail = mib(ns, KORVU_MIB_TCPFASTOPENPASSIVEFAIL),
			      overflow = mib(ns, KORVU_MIB_TCPFASTOPENLISTENOVERFLOW),
			      passive = mib(ns, KORVU_MIB_TCPFASTOPENPASSIVE),
			      altkey = mib(ns, KORVU_MIB_TCPFASTOPENPASSIVEALTKEY);
		// A copy, because the call uses it both ways: the presented cookie goes in, and the one to
		// offer comes out, with length -1 for none.
		struct tcp_fastopen_cookie foc = r.presented;
		// Cleared before the call, as the child's timer is armed inside it and could fire before
		// the checks below.
		WRITE_ONCE(child_timer_ran, false);
		struct sock *child = tcp_try_fastopen(l.sk(), syn, req, &foc, nullptr);

		KTEST_EXPECT_EQ(t, child != nullptr, r.child);
		KTEST_EXPECT_EQ(t, foc.len, r.answer_len);
		if (r.answer_primary) {
			struct tcp_fastopen_cookie primary = cookie_under(r.keys == ROTATED ? key_b : key_a);
			KTEST_EXPECT_EQ(t, foc.val[0], primary.val[0]);
		}
		KTEST_EXPECT_EQ(t, mib(ns, KORVU_MIB_TCPFASTOPENCOOKIEREQD), reqd + (unsigned long)r.reqd);
		KTEST_EXPECT_EQ(t, mib(ns, KORVU_MIB_TCPFASTOPENPASSIVEFAIL), fail + (unsigned long)r.fail);
		KTEST_EXPECT_EQ(t, mib(ns, KORVU_MIB_TCPFASTOPENLISTENOVERFLOW), overflow + (unsigned long)r.overflow);
		KTEST_EXPECT_EQ(t, mib(ns, KORVU_MIB_TCPFASTOPENPASSIVE), passive + (unsigned long)r.passive);
		KTEST_EXPECT_EQ(t, mib(ns, KORVU_MIB_TCPFASTOPENPASSIVEALTKEY), altkey + (unsigned long)r.altkey);

		if (child) {
			struct tcp_sock *ctp = tcp_sk(child);
			KTEST_EXPECT(t, rcu_access_pointer(ctp->fastopen_rsk) == req);
			KTEST_EXPECT(t, tcp_rsk(req)->tfo_listener);
			// Two references are out once the child holds the request; the two reqsk_put calls
			// below give them back.
			KTEST_EXPECT_EQ(t, refcount_read(&req->rsk_refcnt), 2U);
			KTEST_EXPECT_EQ(t, ctp->snd_wnd, (u32)SYN_WINDOW);
			KTEST_EXPECT_EQ(t, ctp->max_window, (u32)SYN_WINDOW);
			KTEST_EXPECT_EQ(t, req->timeout, TCP_TIMEOUT_INIT);
			/* Armed for the SYN-ACK's re-send. */
			KTEST_EXPECT_EQ(t, (int)inet_csk(child)->icsk_pending, ICSK_TIME_RETRANS);
			KTEST_EXPECT(t, timer_pending(&inet_csk(child)->icsk_retransmit_timer) || READ_ONCE(child_timer_ran));
			// 5001 for a bare SYN and 5011 with 10 bytes: the data is already accepted before the
			// handshake ends.
			KTEST_EXPECT_EQ(t, ctp->rcv_nxt, CLIENT_ISN + 1 + r.data);
			KTEST_EXPECT_EQ(t, ctp->rcv_wup, ctp->rcv_nxt);
			KTEST_EXPECT_EQ(t, tcp_rsk(req)->rcv_nxt, ctp->rcv_nxt);
			KTEST_EXPECT_EQ(t, skb_queue_len(&child->sk_receive_queue), r.data ? 1U : 0U);
			/* A reclaimed reset request gave its place. */
			KTEST_EXPECT_EQ(t, l.q()->qlen, r.qlen ? r.qlen : 1);
			if (rst)
				KTEST_EXPECT(t, l.q()->rskq_rst_head == nullptr);
			// The child goes first, since its fastopen_rsk still points to the request.
			drop_child(child);
			reqsk_put(req);
			reqsk_put(req);
		} else {
			// A refused SYN must not keep a place in the queue.
			KTEST_EXPECT_EQ(t, l.q()->qlen, r.qlen);
			// Without a child the request was not shared, so it is freed directly instead of by
			// dropping references.
			reqsk_free(req);
			// A reset request that was not reclaimed is still at the head and belongs to the case,
			// which drops its single reference.
			if (rst && l.q()->rskq_rst_head == rst)
				reqsk_put(rst);
		}
		kfree_skb(syn);
	}

	/* A child the family cannot make is a failure, and the SYN-ACK
	 * offers the valid cookie. */
	ns.net->ipv4.sysctl_tcp_fastopen = TFO_SERVER_ENABLE;
	KTEST_ASSERT(t, tcp_fastopen_reset_cipher(ns.net, nullptr, key_a, nullptr) == 0);
	listener l(ns.net, 16);
	struct request_sock *req = inet_reqsk_alloc(&tcp_request_sock_ops, l.sk(), false);
	struct sk_buff *syn = make_syn(ns.net, 10);
	KTEST_ASSERT(t, req != nullptr && syn != nullptr);
	unsigned long fail = mib(ns, KORVU_MIB_TCPFASTOPENPASSIVEFAIL);
	struct tcp_fastopen_cookie foc = good_a;
	// The cookie is good, so the refusal by make_child is the one reason left for the call to
	// fail.
	refuse_child = true;
	KTEST_EXPECT(t, tcp_try_fastopen(l.sk(), syn, req, &foc, nullptr) == nullptr);
	refuse_child = false;
	KTEST_EXPECT_EQ(t, mib(ns, KORVU_MIB_TCPFASTOPENPASSIVEFAIL), fail + 1);
	// After a success the length would be -1, as in the row with a good cookie; here 8 bytes
	// remain to be offered.
	KTEST_EXPECT_EQ(t, foc.len, 8);
	// The place taken for the attempted child has to be given back.
	KTEST_EXPECT_EQ(t, l.q()->qlen, 0);
	reqsk_free(req);
	kfree_skb(syn);
	(void)good_b;
}

} // namespace tcp_fastopen_ktest
