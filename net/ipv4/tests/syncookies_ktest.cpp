// In-kernel tests of a listener taking the ACK of a cookie SYN-ACK: which
// segments are not for cookies at all (setting off, no ACK, RST, no
// recent SYN-queue overflow), a bad cookie counted as failed, and a good
// one rebuilding the request (ports, addresses, sequence numbers, MSS,
// the options echoed in the timestamp less the connection's offset, the
// reply's window) and queuing the child the listener's family made; a
// child that cannot be made drops the segment.
#include "lo_net.h"
#include <korvu/dst.h>
#include <korvu/inet_connection_sock.h>
#include <korvu/inet_sock.h>
#include <korvu/ip.h>
#include <korvu/jiffies.h>
#include <korvu/ktest.h>
#include <korvu/net_namespace.h>
#include <korvu/printk.h>
#include <korvu/request_sock.h>
#include <korvu/err.h>
#include <korvu/secure_seq.h>
#include <korvu/skbuff.h>
#include <korvu/slab.h>
#include <korvu/snmp.h>
#include <korvu/sock_reuseport.h>
#include <korvu/string.h>
#include <korvu/tcp.h>
#include <uapi/korvu/in.h>
#include <uapi/korvu/ip.h>

namespace syncookies_ktest {

namespace {

const __be32 LISTEN_ADDR = htonl(0x7F000001), PEER_ADDR = htonl(0x7F000002);
const __be16 LISTEN_PORT = htons(8080), PEER_PORT = htons(40000);
// The cookie is computed over this number and the ACK carries it plus one, so cookie_for and
// make_ack must both use it or no cookie would verify.
constexpr u32 PEER_ISN = 0x10203040;

/* What the listener's family was asked to make a child from. */
struct {
	// Cleared before each call to cookie_v4_check; still 0 afterwards means no child was asked
	// for.
	int calls;
	// Assigning {} to made clears this too, so a test that wants a refusal sets it after the
	// reset.
	bool refuse;
	u16 mss;
	u32 rcv_isn, snt_isn, ts_recent, ts_off, rcv_wnd;
	u16 lport;
	__be16 rport;
	__be32 loc, rmt;
	bool tstamp_ok, sack_ok, wscale_ok, ecn_ok;
	u8 snd_wscale, rcv_wscale;
	// Kept for comparison with what cookie_v4_check returns. The memory is freed through the
	// queued request, in ~listener.
	struct tcp_sock *child;
} made;

// Copies the fields of the rebuilt request into made, then returns a blank child or null. Copying
// the values lets a test compare them without relying on how long the request lives.
struct sock *test_syn_recv_sock(const struct sock *sk, struct sk_buff *skb, struct request_sock *req,
				struct dst_entry *dst, struct request_sock *req_unhash, bool *own_req)
{
	const struct inet_request_sock *ireq = inet_rsk(req);
	const struct tcp_request_sock *treq = tcp_rsk(req);

	made.calls++;
	made.mss = req->mss;
	made.rcv_isn = treq->rcv_isn;
	made.snt_isn = treq->snt_isn;
	made.ts_recent = req->ts_recent;
	made.ts_off = treq->ts_off;
	made.rcv_wnd = req->__req_common.skc_rcv_wnd;
	made.lport = ireq->ir_num;
	made.rport = ireq->ir_rmt_port;
	made.loc = ireq->ir_loc_addr;
	made.rmt = ireq->ir_rmt_addr;
	made.tstamp_ok = ireq->tstamp_ok;
	made.sack_ok = ireq->sack_ok;
	made.wscale_ok = ireq->wscale_ok;
	made.ecn_ok = ireq->ecn_ok;
	made.snd_wscale = ireq->snd_wscale;
	made.rcv_wscale = ireq->rcv_wscale;
	// The child does not keep the route, so the reference is dropped here, ahead of the refusal
	// test, and both outcomes let it go.
	dst_release(dst);
	*own_req = true;
	if (made.refuse)
		return nullptr;
	// A zeroed block is enough, as the tests only compare its address and read the flow stored in
	// it. It has no resources of its own, so a plain kfree undoes it.
	made.child = (struct tcp_sock *)kzalloc(sizeof(struct tcp_sock), GFP_ATOMIC);
	return (struct sock *)made.child;
}

const struct inet_connection_sock_af_ops test_af_ops = {
	.syn_recv_sock = test_syn_recv_sock,
};

// Sums the per-CPU counters of the test's own namespace. Tests compare a reading from before the
// call with one from after, not absolute values.
unsigned long mib(const struct ktest_lo_net &ns, int field)
{
	return snmp_fold_field(ns.net->mib.net_statistics, field);
}

// A listening socket made by hand: zeroed memory with just the fields set here, never bound or
// hashed. If the allocation fails tp stays null and nothing is set, so tests assert l.tp before
// they use sk().
struct listener {
	struct tcp_sock *tp = (struct tcp_sock *)kzalloc(sizeof(struct tcp_sock), GFP_KERNEL);
	explicit listener(struct net *net)
	{
		if (!tp)
			return;
		struct sock *s = sk();
		// Ties the socket to the test's namespace, whose settings the rows change and whose
		// counters they read.
		s->sk_net = net;
		s->sk_family = AF_INET;
		s->sk_protocol = IPPROTO_TCP;
		s->sk_state = TCP_LISTEN;
		// The buffer size and the scaling_ratio below feed the receive window offered to the peer,
		// which the good-cookie test expects to be above zero.
		s->sk_rcvbuf = 131072;
		s->sk_max_ack_backlog = 128;
		refcount_set(&s->sk_refcnt, 1);
		tp->scaling_ratio = 128;
		// Queuing a child takes this lock, so it has to be initialised even though the rest of the
		// queue starts out as zeroes.
		spin_lock_init(&inet_csk(s)->icsk_accept_queue.rskq_lock);
		inet_csk(s)->icsk_af_ops = &test_af_ops;
		/* The SYN queue overflowed just now. */
		tp->rx_opt.ts_recent_stamp = (int)jiffies;
	}
	~listener()
	{
		/* Take back what the accept queue holds. */
		struct request_sock_queue *q = &inet_csk(sk())->icsk_accept_queue;
		while (struct request_sock *req = q->rskq_accept_head) {
			// The next link is read first, because the reqsk_put below may free the request that
			// holds it.
			q->rskq_accept_head = req->dl_next;
			kfree(req->sk);
			reqsk_put(req);
		}
		// Freed last, since the queue walked above lives inside this block.
		kfree(tp);
	}
	// The cast works because struct sock lies at the very start of tcp_sock.
	struct sock *sk() { return (struct sock *)tp; }
};

/* The client's ACK of a SYN-ACK whose sequence number was `cookie`, with
 * a timestamp option when tsecr is given. */
struct sk_buff *make_ack(struct net *net, u32 cookie, bool ack, bool rst, const u32 *tsval_tsecr)
{
	// The timestamp option takes 10 bytes; two bytes of padding make it 12, a multiple of 4 as the
	// header length field needs. doff below is then (20 + 12) / 4 = 8, or 5 without the option.
	const unsigned int optlen = tsval_tsecr ? 12 : 0;
	struct sk_buff *skb = alloc_skb(128, GFP_KERNEL);
	if (!skb)
		return nullptr;
	// With 32 bytes of headroom, 20 of IP header and at most 32 of TCP header, the packet uses 84
	// of the 128 bytes.
	skb_reserve(skb, 32);
	ktest_put_iphdr(skb, IPPROTO_TCP, PEER_ADDR, LISTEN_ADDR, sizeof(struct tcphdr) + optlen);
	skb_set_transport_header(skb, (int)sizeof(struct iphdr));
	auto *th = (struct tcphdr *)skb_put_zero(skb, sizeof(struct tcphdr) + optlen);
	th->source = PEER_PORT;
	th->dest = LISTEN_PORT;
	// A SYN takes up one sequence number, so the ACK that follows it carries 0x10203041, and the
	// check gets the SYN's number back by subtracting one. The same holds for ack_seq and the
	// cookie.
	th->seq = htonl(PEER_ISN + 1);
	th->ack_seq = htonl(cookie + 1);
	th->doff = (sizeof(struct tcphdr) + optlen) / 4;
	th->ack = ack;
	th->rst = rst;
	th->window = htons(1000);
	if (tsval_tsecr) {
		// Two no-operation bytes, then kind 8 and length 10, put the two 32-bit values at offsets
		// 4 and 8, both aligned.
		u8 *o = (u8 *)(th + 1);
		o[0] = 1;
		o[1] = 1;
		o[2] = 8;
		o[3] = 10;
		__be32 v = htonl(tsval_tsecr[0]), e = htonl(tsval_tsecr[1]);
		memcpy(o + 4, &v, 4);
		memcpy(o + 8, &e, 4);
	}
	ktest_from_loopback(skb, net);
	return skb;
}

/* The cookie this listener's SYN-ACK would have carried. */
u32 cookie_for(u16 peer_mss)
{
	// These stand for the headers of the peer's SYN, so the peer is the source. Addresses, ports
	// and sequence number are filled in; the rest stays zero.
	struct iphdr iph = {};
	struct tcphdr th = {};
	iph.saddr = PEER_ADDR;
	iph.daddr = LISTEN_ADDR;
	th.source = PEER_PORT;
	th.dest = LISTEN_PORT;
	th.seq = htonl(PEER_ISN);
	// The MSS is passed by pointer and may be rounded down to one the cookie can encode. Only this
	// function's copy changes, which is why the tests list the expected MSS separately.
	return __cookie_v4_init_sequence(&iph, &th, &peer_mss);
}

} // namespace

// Every row must return the listener with no child requested. The rows turned away early carry a
// valid cookie, so the setting, flag or overflow age is what stops them; the bad-cookie rows get
// as far as the check and raise the failure counter.
KTEST(syncookies, segments_not_for_cookies_go_to_the_listener)
{
	ktest_lo_net ns(t);
	KTEST_ASSERT(t, ns.ok);
	// Declared after ns and so destroyed before it, while the namespace it points to still exists.
	listener l(ns.net);
	KTEST_ASSERT(t, l.tp != nullptr);
	const u32 good = cookie_for(1460);
	const struct {
		const char *what;
		u8 setting;
		bool ack, rst;
		// A negative value puts the stamp ahead of the clock: -HZ means one second in the future.
		// The rows show both ends, 2 * 60 * HZ ago and HZ ahead, still counting as recent, and one
		// tick beyond either not.
		int overflow_ago; // ticks since the last overflow
		bool valid;
		int failed;
	} rows[] = {
		{"cookies switched off", 0, true, false, 0, true, 0},
		{"no ACK", 1, false, false, 0, true, 0},
		{"a reset", 1, true, true, 0, true, 0},
		{"overflow two minutes and a tick ago", 1, true, false, 2 * 60 * HZ + 1, true, 0},
		{"overflow more than a second ahead", 1, true, false, -HZ - 1, true, 0},
		{"a bad cookie", 1, true, false, 0, false, 1},
		{"a bad cookie at the window's end", 1, true, false, 2 * 60 * HZ, false, 1},
		{"a bad cookie a second before", 1, true, false, -HZ, false, 1},
	};
	for (const auto &r : rows) {
		pr_info("syncookies row: %s\n", r.what);
		ns.net->ipv4.sysctl_tcp_syncookies = r.setting;
		// Flipping a single bit of a valid cookie is enough to make it fail.
		struct sk_buff *skb = make_ack(ns.net, r.valid ? good : good ^ 0x00800000, r.ack, r.rst, nullptr);
		KTEST_ASSERT(t, skb != nullptr);
		/* The rows sit on the overflow window's edges to the tick: a
		 * tick passing between setting the stamp and the check moves
		 * the edge, so the row is judged on a try the clock stood
		 * still through (a loaded host may steal a few). */
		bool still = false;
		// Declared outside the loop because the expectations after it judge the last try.
		struct sock *got = nullptr;
		unsigned long failed = 0, recv = 0, failed_after = 0, recv_after = 0;
		// The same segment can be offered again on each try, since a call that returns the
		// listener has not consumed it.
		for (int attempt = 0; attempt < 100 && !still; attempt++) {
			const unsigned long before = jiffies;
			// The subtraction is done unsigned, so it stays well defined when the tick counter
			// wraps or the age is negative.
			l.tp->rx_opt.ts_recent_stamp = (int)((u32)before - (u32)r.overflow_ago);
			failed = mib(ns, KORVU_MIB_SYNCOOKIESFAILED);
			recv = mib(ns, KORVU_MIB_SYNCOOKIESRECV);
			made.calls = 0;
			got = cookie_v4_check(l.sk(), skb);
			failed_after = mib(ns, KORVU_MIB_SYNCOOKIESFAILED);
			recv_after = mib(ns, KORVU_MIB_SYNCOOKIESRECV);
			still = jiffies == before;
		}
		KTEST_EXPECT(t, still);
		KTEST_EXPECT(t, got == l.sk());
		KTEST_EXPECT_EQ(t, made.calls, 0);
		KTEST_EXPECT_EQ(t, failed_after, failed + (unsigned long)r.failed);
		KTEST_EXPECT_EQ(t, recv_after, recv);
		kfree_skb(skb);
	}
}

// Each row gets a listener of its own, so the accept queue starts empty and must hold exactly one
// child afterwards.
KTEST(syncookies, a_good_cookie_rebuilds_the_request_and_queues_the_child)
{
	ktest_lo_net ns(t);
	KTEST_ASSERT(t, ns.ok);
	// The rows depend on these two settings and do not set them, so a different default stops the
	// test here.
	KTEST_ASSERT(t, ns.net->ipv4.sysctl_tcp_syncookies == 1 && ns.net->ipv4.sysctl_tcp_timestamps == 1);
	// Derived from the same addresses and ports as the connection, seen from the listener's side,
	// so it matches the offset the check works out for itself.
	const u32 ts_off = secure_tcp_seq_and_ts_off(ns.net, LISTEN_ADDR, PEER_ADDR, LISTEN_PORT, PEER_PORT).ts_off;
	const struct {
		const char *what;
		// The MSS the peer offered and the one the cookie gives back: 1400 returns as 1300, while
		// 536, 1440 and 1460 come back unchanged.
		u16 peer_mss, mss;
		bool timestamp;
		// Six bits: the low four hold the window scale, with 15 for no scaling, 16 marks SACK and
		// 32 marks ECN. For example 7 | 16 = 23 means scale 7 with SACK.
		u32 echo_low; // the options in the SYN-ACK's timestamp
		u8 sack_setting;
		// When false, the cookie itself is good but its options are no longer allowed, so the
		// segment goes back to the listener.
		bool accepted, sack, wscale;
		u8 snd_wscale;
		bool ecn;
	} rows[] = {
		{"no timestamp", 1400, 1300, false, 0, 1, true, false, false, 0, false},
		{"window scale 7 and SACK", 1460, 1460, true, 7 | 16, 1, true, true, true, 7, false},
		{"no window scaling", 536, 536, true, 15, 1, true, false, false, 0, false},
		{"ECN asked for", 1440, 1440, true, 15 | 32, 1, true, false, false, 0, true},
		{"SACK switched off since the SYN", 1460, 1460, true, 15 | 16, 0, false, false, false, 0, false},
	};
	for (const auto &r : rows) {
		pr_info("syncookies row: %s\n", r.what);
		ns.net->ipv4.sysctl_tcp_sack = r.sack_setting;
		listener l(ns.net);
		KTEST_ASSERT(t, l.tp != nullptr);
		const u32 cookie = cookie_for(r.peer_mss);
		/* The SYN-ACK's clock value carries the options; the peer
		 * echoes it with the connection's offset added. */
		const u32 synack_ts = (0x5000U << 6) | r.echo_low;
		// The first value must come back as ts_recent. For low bits 23 the second is 0x140017 plus
		// the offset; the sum may wrap, and subtracting the offset wraps it back before the option
		// bits are read.
		u32 tsopt[2] = {0xABCD0001, synack_ts + ts_off};
		struct sk_buff *skb = make_ack(ns.net, cookie, true, false, r.timestamp ? tsopt : nullptr);
		KTEST_ASSERT(t, skb != nullptr);
		unsigned long recv = mib(ns, KORVU_MIB_SYNCOOKIESRECV);
		made = {};
		struct sock *ret = cookie_v4_check(l.sk(), skb);
		// Expected for the refused row as well: the cookie is verified and counted before the
		// echoed options are judged.
		KTEST_EXPECT_EQ(t, mib(ns, KORVU_MIB_SYNCOOKIESRECV), recv + 1);
		if (!r.accepted) {
			KTEST_EXPECT(t, ret == l.sk());
			KTEST_EXPECT_EQ(t, made.calls, 0);
			kfree_skb(skb);
			continue;
		}
		// The null test is needed because ret and made.child would also be equal if both were
		// null.
		KTEST_ASSERT(t, ret == (struct sock *)made.child && ret != nullptr);
		KTEST_EXPECT_EQ(t, made.calls, 1);
		KTEST_EXPECT_EQ(t, made.mss, r.mss);
		KTEST_EXPECT_EQ(t, made.rcv_isn, PEER_ISN);
		KTEST_EXPECT_EQ(t, made.snt_isn, cookie);
		KTEST_EXPECT_EQ(t, made.lport, ntohs(LISTEN_PORT));
		KTEST_EXPECT_EQ(t, made.rport, PEER_PORT);
		KTEST_EXPECT_EQ(t, made.loc, LISTEN_ADDR);
		KTEST_EXPECT_EQ(t, made.rmt, PEER_ADDR);
		KTEST_EXPECT_EQ(t, made.tstamp_ok, r.timestamp);
		KTEST_EXPECT_EQ(t, made.ts_recent, r.timestamp ? 0xABCD0001U : 0U);
		KTEST_EXPECT_EQ(t, made.ts_off, r.timestamp ? ts_off : 0U);
		KTEST_EXPECT_EQ(t, made.sack_ok, r.sack);
		KTEST_EXPECT_EQ(t, made.wscale_ok, r.wscale);
		KTEST_EXPECT_EQ(t, made.snd_wscale, r.snd_wscale);
		/* The namespace accepts ECN (its default 2). */
		KTEST_EXPECT_EQ(t, made.ecn_ok, r.ecn);
		KTEST_EXPECT_GT(t, made.rcv_wnd, 0U);
		/* The child is queued on the listener with its request, and
		 * keeps the reply's flow. */
		struct request_sock *req = inet_csk(l.sk())->icsk_accept_queue.rskq_accept_head;
		KTEST_ASSERT(t, req != nullptr);
		KTEST_EXPECT(t, req->sk == ret);
		// The one reference left is the queue's, which ~listener drops.
		KTEST_EXPECT_EQ(t, refcount_read(&req->rsk_refcnt), 1U);
		KTEST_EXPECT_EQ(t, l.sk()->sk_ack_backlog, 1U);
		// The flow is that of the reply, so its destination is the peer.
		KTEST_EXPECT_EQ(t, inet_sk(ret)->cork.fl.u.ip4.daddr, PEER_ADDR);
		KTEST_EXPECT_EQ(t, inet_sk(ret)->cork.fl.u.ip4.saddr, LISTEN_ADDR);
		kfree_skb(skb);
	}
}

// The cookie is good and the overflow recent, so the refusing hook is the only thing that can stop
// this segment.
KTEST(syncookies, a_child_that_cannot_be_made_drops_the_segment)
{
	ktest_lo_net ns(t);
	KTEST_ASSERT(t, ns.ok);
	listener l(ns.net);
	KTEST_ASSERT(t, l.tp != nullptr);
	struct sk_buff *skb = make_ack(ns.net, cookie_for(1460), true, false, nullptr);
	KTEST_ASSERT(t, skb != nullptr);
	made = {};
	made.refuse = true;
	/* The segment is consumed: NULL, nothing queued. */
	KTEST_EXPECT(t, cookie_v4_check(l.sk(), skb) == nullptr);
	// Shows that the null came from the refusal and not from an earlier exit.
	KTEST_EXPECT_EQ(t, made.calls, 1);
	KTEST_EXPECT(t, inet_csk(l.sk())->icsk_accept_queue.rskq_accept_head == nullptr);
	KTEST_EXPECT_EQ(t, l.sk()->sk_ack_backlog, 0U);
}

} // namespace syncookies_ktest

namespace syncookies_ktest {

KTEST(syncookies, a_request_attached_by_bpf_is_used_as_it_is)
{
	ktest_lo_net ns(t);
	KTEST_ASSERT(t, ns.ok);
	listener l(ns.net);
	KTEST_ASSERT(t, l.tp != nullptr);
	/* No recent overflow and no valid cookie: only the attached request
	 * makes this segment a cookie ACK. */
	l.tp->rx_opt.ts_recent_stamp = (int)((u32)jiffies - 10 * 60 * HZ);
	// An arbitrary acknowledgement number, not made by cookie_for; it must come back unchanged as
	// snt_isn.
	struct sk_buff *skb = make_ack(ns.net, 0x12345678, true, false, nullptr);
	KTEST_ASSERT(t, skb != nullptr);
	struct request_sock *req = inet_reqsk_alloc(&tcp_request_sock_ops, l.sk(), false);
	KTEST_ASSERT(t, req != nullptr);
	// The MSS and the two scales are set here by hand and must reach the child as they are, since
	// this segment has no options to derive them from.
	req->mss = 1000;
	inet_rsk(req)->wscale_ok = 1;
	inet_rsk(req)->snd_wscale = 3;
	inet_rsk(req)->rcv_wscale = 5;
	// The request travels in the segment's socket field. The check takes it over and clears the
	// field, and the request ends up on the accept queue, where ~listener releases it.
	skb->sk = req_to_sk(req);

	made = {};
	unsigned long recv = mib(ns, KORVU_MIB_SYNCOOKIESRECV);
	struct sock *ret = cookie_v4_check(l.sk(), skb);
	KTEST_ASSERT(t, ret != nullptr && ret == (struct sock *)made.child);
	KTEST_EXPECT(t, skb->sk == nullptr);
	KTEST_EXPECT_EQ(t, made.mss, 1000);
	KTEST_EXPECT_EQ(t, made.snd_wscale, 3);
	KTEST_EXPECT_EQ(t, made.rcv_wscale, 5);
	/* What the packet decides is still taken from it. */
	KTEST_EXPECT_EQ(t, made.rcv_isn, PEER_ISN);
	KTEST_EXPECT_EQ(t, made.snt_isn, 0x12345678U);
	KTEST_EXPECT_EQ(t, made.lport, ntohs(LISTEN_PORT));
	KTEST_EXPECT_EQ(t, made.rmt, PEER_ADDR);
	// No cookie was verified, so none is counted as received.
	KTEST_EXPECT_EQ(t, mib(ns, KORVU_MIB_SYNCOOKIESRECV), recv);
	KTEST_EXPECT(t, inet_csk(l.sk())->icsk_accept_queue.rskq_accept_head == req);
	kfree_skb(skb);
}

} // namespace syncookies_ktest

namespace syncookies_ktest {

// A bad cookie serves as the probe. The listener is returned either way, so only the failure
// counter tells whether the overflow was recent enough for the cookie to be examined.
KTEST(syncookies, a_reuse_group_listener_goes_by_the_groups_overflow)
{
	ktest_lo_net ns(t);
	KTEST_ASSERT(t, ns.ok);
	listener l(ns.net);
	KTEST_ASSERT(t, l.tp != nullptr);
	auto *reuse = (struct sock_reuseport *)kzalloc(sizeof(struct sock_reuseport), GFP_KERNEL);
	KTEST_ASSERT(t, reuse != nullptr);
	l.sk()->sk_reuseport = 1;
	RCU_INIT_POINTER(l.sk()->sk_reuseport_cb, reuse);
	const u32 bad = cookie_for(1460) ^ 0x00800000;
	// Ten minutes lies well outside the two-minute overflow window.
	const u32 now = (u32)jiffies, long_ago = now - 10 * 60 * HZ;
	const struct {
		const char *what;
		u32 own, group;
		int failed;
	} rows[] = {
		{"the group overflowed, the listener long ago", long_ago, now, 1},
		{"the listener overflowed, the group long ago", now, long_ago, 0},
	};
	for (const auto &r : rows) {
		pr_info("syncookies row: %s\n", r.what);
		l.tp->rx_opt.ts_recent_stamp = (int)r.own;
		reuse->synq_overflow_ts = r.group;
		struct sk_buff *skb = make_ack(ns.net, bad, true, false, nullptr);
		KTEST_ASSERT(t, skb != nullptr);
		unsigned long failed = mib(ns, KORVU_MIB_SYNCOOKIESFAILED);
		KTEST_EXPECT(t, cookie_v4_check(l.sk(), skb) == l.sk());
		KTEST_EXPECT_EQ(t, mib(ns, KORVU_MIB_SYNCOOKIESFAILED), failed + (unsigned long)r.failed);
		kfree_skb(skb);
	}
	// Detached before it is freed, so the listener does not keep a pointer to freed memory.
	RCU_INIT_POINTER(l.sk()->sk_reuseport_cb, nullptr);
	kfree(reuse);
}

} // namespace syncookies_ktest

namespace syncookies_ktest {

// A round trip: the options are encoded by cookie_init_timestamp rather than by hand, echoed in
// the ACK and read back by cookie_v4_check, so the two sides must agree on the layout.
KTEST(syncookies, the_options_a_cookie_syn_ack_sent_come_back_with_its_ack)
{
	ktest_lo_net ns(t);
	KTEST_ASSERT(t, ns.ok);
	const u32 ts_off = secure_tcp_seq_and_ts_off(ns.net, LISTEN_ADDR, PEER_ADDR, LISTEN_PORT, PEER_PORT).ts_off;
	const struct {
		bool wscale_ok;
		u8 snd_wscale;
		bool sack, ecn;
	} rows[] = {
		{false, 0, false, false}, {true, 0, false, false}, {true, 14, true, false},
		{false, 0, true, true},	  {true, 9, false, true},
	};
	for (const auto &r : rows) {
		pr_info("syncookies row: wscale %d/%u sack %d ecn %d\n", r.wscale_ok, r.snd_wscale, r.sack, r.ecn);
		/* What the listener agreed with the SYN, encoded in the SYN-ACK's
		 * clock; the peer echoes that clock plus the offset. */
		auto *syn_req = (struct tcp_request_sock *)kzalloc(sizeof(struct tcp_request_sock), GFP_KERNEL);
		KTEST_ASSERT(t, syn_req != nullptr);
		struct inet_request_sock *sireq = &syn_req->req;
		sireq->wscale_ok = r.wscale_ok;
		sireq->snd_wscale = r.snd_wscale;
		sireq->sack_ok = r.sack;
		sireq->ecn_ok = r.ecn;
		// The time goes in and comes back in nanoseconds, with the options placed in the low bits
		// of its millisecond value. Dividing by NSEC_PER_MSEC below gives the number a SYN-ACK
		// would carry.
		u64 ts_ns = cookie_init_timestamp((struct request_sock *)syn_req, 987654321ULL * NSEC_PER_MSEC);
		kfree(syn_req);
		u32 tsopt[2] = {0x11110000, (u32)(ts_ns / NSEC_PER_MSEC) + ts_off};

		listener l(ns.net);
		KTEST_ASSERT(t, l.tp != nullptr);
		struct sk_buff *skb = make_ack(ns.net, cookie_for(1460), true, false, tsopt);
		KTEST_ASSERT(t, skb != nullptr);
		made = {};
		struct sock *ret = cookie_v4_check(l.sk(), skb);
		KTEST_ASSERT(t, ret != nullptr && ret == (struct sock *)made.child);
		KTEST_EXPECT(t, made.tstamp_ok);
		KTEST_EXPECT_EQ(t, made.wscale_ok, r.wscale_ok);
		// A scale means something only if scaling was agreed; otherwise the request must hold 0.
		KTEST_EXPECT_EQ(t, made.snd_wscale, r.wscale_ok ? r.snd_wscale : 0);
		KTEST_EXPECT_EQ(t, made.sack_ok, r.sack);
		KTEST_EXPECT_EQ(t, made.ecn_ok, r.ecn);
		KTEST_EXPECT_EQ(t, made.ts_recent, 0x11110000U);
		KTEST_EXPECT_EQ(t, made.ts_off, ts_off);
		kfree_skb(skb);
	}
}

} // namespace syncookies_ktest
