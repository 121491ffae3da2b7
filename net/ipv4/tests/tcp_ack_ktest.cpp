// In-kernel tests of acknowledgement processing on crafted segments
// against a connection with a retransmission queue of real buffers:
// snd_una advance and what it frees, the acceptable range (old, too old,
// unsent), the window-update rules, a partial acknowledgement of a
// multi-segment buffer, duplicate ACKs, the RTT sample and window growth.
#include <korvu/bottom_half.h>
#include <korvu/ip.h>
#include <korvu/ktest.h>
#include <korvu/net_namespace.h>
#include <korvu/printk.h>
#include <korvu/rbtree.h>
#include <korvu/skbuff.h>
#include <korvu/slab.h>
#include <korvu/snmp.h>
#include <korvu/tcp.h>
#include "tcp_owned.h"

namespace tcp_ack_ktest {

namespace {

constexpr u32 ISS = 0xfffff000U; // the sequence space wraps inside the queue
constexpr u32 MSS = 1000;
constexpr u64 NOW_US = 5000000000ULL;
constexpr u64 SENT_AGO_US = 40000;

struct proto ack_prot = {.obj_size = sizeof(struct tcp_sock), .name = "KTESTACK"};

/* What the connection sends is counted and dropped. */
atomic_t segments_sent;
int drop_xmit(struct sock *, struct sk_buff *skb, struct flowi *)
{
	atomic_inc(&segments_sent);
	kfree_skb(skb);
	return 0;
}
void no_check(struct sock *, struct sk_buff *) {}
void no_write_space(struct sock *) {}
const struct inet_connection_sock_af_ops drop_ops = {
	.queue_xmit = drop_xmit, .send_check = no_check, .net_header_len = sizeof(struct iphdr)};

/* A synchronised connection that sent `segs` buffers of `per` segments
 * each, 40 ms ago, owned by this thread. */
struct conn : tcp_owned::owned_sock {
	struct tcp_sock *tp = nullptr;

	conn(struct ktest *t, unsigned segs, unsigned per = 1)
	{
		tp = (struct tcp_sock *)kzalloc(sizeof(*tp), GFP_KERNEL);
		KTEST_ASSERT(t, tp);
		sk = (struct sock *)tp;
		sk->sk_prot = &ack_prot;
		sk->sk_net = &init_net;
		/* Armed timers and sent buffers hold references. */
		refcount_set(&sk->sk_refcnt, 1);
		refcount_set(&sk->sk_wmem_alloc, 1);
		spin_lock_init(&sk->sk_lock.slock);
		init_waitqueue_head(&sk->sk_lock.wq);
		sk->sk_write_space = no_write_space;
		sk->sk_rcvbuf = 1 << 20;
		sk->tcp_rtx_queue = RB_ROOT;
		skb_queue_head_init(&sk->sk_write_queue);
		INIT_LIST_HEAD(&tp->tsorted_sent_queue);
		struct inet_connection_sock *icsk = inet_csk(sk);
		icsk->icsk_af_ops = &drop_ops;
		tcp_init_xmit_timers(sk);
		icsk->icsk_ca_ops = &tcp_reno;
		icsk->icsk_rto_min = TCP_RTO_MIN;
		icsk->icsk_ack.ato = TCP_ATO_MIN;
		icsk->icsk_rto = TCP_TIMEOUT_INIT;
		icsk->icsk_retransmits = 2;
		tp->snd_cwnd = TCP_INIT_CWND;
		tp->snd_ssthresh = TCP_INFINITE_SSTHRESH;
		tp->mss_cache = MSS;
		/* What the handshake agreed: a resend that syncs the segment
		 * size to a route keeps it. */
		tp->rx_opt.mss_clamp = MSS;
		tp->reordering = 3;
		tp->tcp_header_len = 20;
		tp->snd_una = tp->snd_nxt = tp->write_seq = ISS;
		tp->snd_wl1 = 500;
		tp->rcv_nxt = tp->rcv_wup = 500;
		tp->snd_wnd = tp->max_window = 65535;
		tp->rcv_wnd = 65535;
		tp->tcp_mstamp = NOW_US;
		tp->is_cwnd_limited = 1;
		tp->snd_cwnd_clamp = ~0U;
		minmax_reset(&tp->rtt_min, (u32)jiffies, ~0U);

		struct rb_node **link = &sk->tcp_rtx_queue.rb_node, *parent = nullptr;
		for (unsigned i = 0; i < segs; i++) {
			/* Room for the headers, as the send path leaves it: a
			 * buffer found lost is sent again. */
			struct sk_buff *skb = alloc_skb(MAX_TCP_HEADER + MSS * per, GFP_KERNEL);
			KTEST_ASSERT(t, skb);
			skb_reserve(skb, MAX_TCP_HEADER);
			skb_put(skb, MSS * per);
			struct tcp_skb_cb *cb = TCP_SKB_CB(skb);
			memset(cb, 0, sizeof(*cb));
			cb->seq = tp->snd_nxt;
			cb->end_seq = tp->snd_nxt + MSS * per;
			cb->tcp_gso_segs = (u16)per;
			cb->tcp_gso_size = (u16)MSS;
			cb->tcp_flags = TCPHDR_ACK;
			skb->tstamp = (ktime_t)((NOW_US - SENT_AGO_US) * 1000);
			rb_link_node(&skb->rbnode, parent, link);
			rb_insert_color(&skb->rbnode, &sk->tcp_rtx_queue);
			parent = &skb->rbnode;
			link = &parent->rb_right;
			list_add_tail(&skb->tcp_tsorted_anchor, &tp->tsorted_sent_queue);
			tp->snd_nxt = cb->end_seq;
			tp->packets_out += per;
			sk->sk_wmem_queued += (int)skb->truesize;
		}
		tp->write_seq = tp->snd_nxt;
		/* Owned as the receive path owns it: the retransmission timer
		 * that an ACK of new data arms waits, however long the host
		 * holds this processor back before the case has judged. */
		hold();
	}
	~conn()
	{
		if (!sk)
			return;
		forget();
		struct sk_buff *skb;
		while ((skb = skb_rb_first(&sk->tcp_rtx_queue))) {
			rb_erase(&skb->rbnode, &sk->tcp_rtx_queue);
			list_del(&skb->tcp_tsorted_anchor);
			memset(&skb->tcp_tsorted_anchor, 0, sizeof(skb->tcp_tsorted_anchor));
			kfree_skb(skb);
		}
		kfree(tp);
	}
	unsigned queued() const
	{
		unsigned n = 0;
		for (struct sk_buff *skb = skb_rb_first(&sk->tcp_rtx_queue); skb; skb = skb_rb_next(skb))
			n++;
		return n;
	}
};

/* A segment from the peer: its sequence (no data unless len), its
 * acknowledgement number, window field and flags. */
struct sk_buff *segment(u32 seq, u32 ack, u16 window, u8 flags = TCPHDR_ACK, u32 len = 0)
{
	struct sk_buff *skb = alloc_skb(128, GFP_KERNEL);
	if (!skb)
		return nullptr;
	skb_reserve(skb, 64);
	auto *th = (struct tcphdr *)skb_put(skb, sizeof(struct tcphdr));
	memset(th, 0, sizeof(*th));
	skb_reset_transport_header(skb);
	th->doff = 5;
	th->ack = !!(flags & TCPHDR_ACK);
	th->syn = !!(flags & TCPHDR_SYN);
	th->ece = !!(flags & TCPHDR_ECE);
	th->cwr = !!(flags & TCPHDR_CWR);
	th->window = htons(window);
	struct tcp_skb_cb *cb = TCP_SKB_CB(skb);
	memset(cb, 0, sizeof(*cb));
	cb->seq = seq;
	cb->end_seq = seq + len;
	cb->ack_seq = ack;
	cb->tcp_flags = flags;
	cb->tcp_gso_segs = 1;
	return skb;
}

int ack_with(struct ktest *t, conn &c, u32 ack, int flag = ACKF_SLOWPATH, u16 window = 65535, u8 flags = TCPHDR_ACK)
{
	struct sk_buff *skb = segment(c.tp->rcv_nxt, ack, window, flags);
	if (!skb) {
		ktest_fail(t, __FILE__, __LINE__, "no segment");
		return -1;
	}
	int ret = tcp_ack(c.sk, skb, flag);
	kfree_skb(skb);
	return ret;
}

unsigned long mib(int field) { return snmp_fold_field(init_net.mib.net_statistics, field); }

} // namespace

KTEST(tcp_ack, cumulative_ack_advances_frees_samples_and_grows)
{
	struct Row {
		const char *what;
		int flag;
		u32 acked_segs;
		int hp_acks; // header-predicted ACKs counted
	} rows[] = {
		{"slow path, two of four", ACKF_SLOWPATH, 2, 0},
		{"fast path, one of four", 0, 1, 1},
		{"everything sent (ack == snd_nxt)", ACKF_SLOWPATH, 4, 0},
	};
	for (const auto &r : rows) {
		pr_info("tcp_ack: %s\n", r.what);
		conn c(t, 4);
		unsigned long hp = mib(KORVU_MIB_TCPHPACKS);
		u32 ack = ISS + r.acked_segs * MSS;
		KTEST_EXPECT_EQ(t, ack_with(t, c, ack, r.flag), 1);
		KTEST_EXPECT_EQ(t, c.tp->snd_una, ack);
		KTEST_EXPECT_EQ(t, c.tp->bytes_acked, (u64)r.acked_segs * MSS);
		KTEST_EXPECT_EQ(t, c.tp->snd_wl1, 500u);
		KTEST_EXPECT_EQ(t, c.tp->packets_out, 4 - r.acked_segs);
		KTEST_EXPECT_EQ(t, c.queued(), 4 - r.acked_segs);
		KTEST_EXPECT_EQ(t, (u32)inet_csk(c.sk)->icsk_retransmits, 0u);
		/* The oldest acknowledged buffer was sent 40 ms ago. */
		KTEST_EXPECT_EQ(t, c.tp->srtt_us, (u32)(SENT_AGO_US * 8));
		KTEST_EXPECT_EQ(t, minmax_get(&c.tp->rtt_min), (u32)SENT_AGO_US);
		KTEST_EXPECT_EQ(t, inet_csk(c.sk)->icsk_rto, (u32)usecs_to_jiffies(SENT_AGO_US + 200000));
		/* Slow start: one segment per acknowledged one. */
		KTEST_EXPECT_EQ(t, c.tp->snd_cwnd, TCP_INIT_CWND + r.acked_segs);
		KTEST_EXPECT_EQ(t, c.tp->delivered, r.acked_segs);
		KTEST_EXPECT_EQ(t, (int)(mib(KORVU_MIB_TCPHPACKS) - hp), r.hp_acks);
		KTEST_EXPECT_EQ(t, (u32)c.sk->sk_dst_pending_confirm, 1u);
		if (r.acked_segs < 4)
			KTEST_EXPECT_EQ(t, TCP_SKB_CB(skb_rb_first(&c.sk->tcp_rtx_queue))->seq, ack);
	}
}

KTEST(tcp_ack, acceptable_range)
{
	conn c(t, 4);
	KTEST_ASSERT(t, ack_with(t, c, ISS + 3 * MSS) == 1);
	/* One window back is min(max_window, bytes_acked) = 3000 bytes. */
	struct Row {
		u32 ack;
		int flag;
		int ret;
		int challenges;
	} rows[] = {
		{ISS + 4 * MSS + 1, ACKF_SLOWPATH, -(int)SKB_DROP_REASON_TCP_ACK_UNSENT_DATA, 0},
		{ISS, ACKF_SLOWPATH, 0, 0},
		{ISS + 2 * MSS, ACKF_SLOWPATH, 0, 0},
		{ISS - 1, ACKF_SLOWPATH, -(int)SKB_DROP_REASON_TCP_TOO_OLD_ACK, 1},
		{ISS - 1, ACKF_SLOWPATH | ACKF_NO_CHALLENGE_ACK, -(int)SKB_DROP_REASON_TCP_TOO_OLD_ACK, 0},
	};
	for (const auto &r : rows) {
		unsigned long ch = mib(KORVU_MIB_TCPCHALLENGEACK);
		KTEST_EXPECT_EQ(t, ack_with(t, c, r.ack, r.flag), r.ret);
		KTEST_EXPECT_EQ(t, (int)(mib(KORVU_MIB_TCPCHALLENGEACK) - ch), r.challenges);
		/* Nothing moved. */
		KTEST_EXPECT_EQ(t, c.tp->snd_una, ISS + 3 * MSS);
		KTEST_EXPECT_EQ(t, c.tp->packets_out, 1u);
		KTEST_EXPECT_EQ(t, c.tp->snd_wnd, 65535u);
	}
}

KTEST(tcp_ack, window_update_rules)
{
	constexpr u32 BASE = 40000;
	struct Row {
		const char *what;
		u32 seq; // the segment's sequence (snd_wl1 is 500)
		u16 window;
		u8 flags;
		u32 want_wnd;
	} rows[] = {
		{"same update, smaller window refused", 500, 100, TCPHDR_ACK, BASE},
		{"same update, zero window taken", 500, 0, TCPHDR_ACK, 0},
		{"same update, larger window taken", 500, 20000, TCPHDR_ACK, 80000},
		{"newer update, smaller window taken", 501, 100, TCPHDR_ACK, 400},
		{"older update refused", 499, 30000, TCPHDR_ACK, BASE},
		{"SYN window not scaled", 501, 100, TCPHDR_ACK | TCPHDR_SYN, 100},
		{"above the largest seen", 501, 65535, TCPHDR_ACK, 262140},
	};
	for (const auto &r : rows) {
		pr_info("tcp_ack: %s\n", r.what);
		conn c(t, 1);
		c.tp->rx_opt.snd_wscale = 2;
		c.tp->snd_wnd = BASE;
		c.tp->max_window = 200000;
		struct sk_buff *skb = segment(r.seq, ISS, r.window, r.flags);
		KTEST_ASSERT(t, skb);
		KTEST_EXPECT_EQ(t, tcp_ack(c.sk, skb, ACKF_SLOWPATH), 1);
		kfree_skb(skb);
		KTEST_EXPECT_EQ(t, c.tp->snd_wnd, r.want_wnd);
		KTEST_EXPECT_EQ(t, c.tp->snd_wl1, r.want_wnd != BASE ? r.seq : 500u);
		KTEST_EXPECT_EQ(t, c.tp->max_window, max(200000u, r.want_wnd == BASE ? 0u : r.want_wnd));
		/* A changed window re-arms header prediction with it. */
		if (r.want_wnd != BASE)
			KTEST_EXPECT_EQ(t, ntohl(c.tp->pred_flags), (5U << 28) | 0x00100000U | (r.want_wnd >> 2));
	}
}

KTEST(tcp_ack, partial_ack_of_a_multi_segment_buffer)
{
	conn c(t, 1, 3);
	KTEST_EXPECT_EQ(t, ack_with(t, c, ISS + 1500), 1);
	struct sk_buff *head = skb_rb_first(&c.sk->tcp_rtx_queue);
	KTEST_ASSERT(t, head);
	KTEST_EXPECT_EQ(t, TCP_SKB_CB(head)->seq, ISS + 1500);
	KTEST_EXPECT_EQ(t, head->len, 1500u);
	/* Only the one segment wholly acknowledged counts. */
	KTEST_EXPECT_EQ(t, tcp_skb_pcount(head), 2);
	KTEST_EXPECT_EQ(t, c.tp->packets_out, 2u);
	KTEST_EXPECT_EQ(t, c.tp->snd_una, ISS + 1500);
	KTEST_EXPECT_EQ(t, c.tp->snd_cwnd, TCP_INIT_CWND + 1);
	/* The rest arrives. */
	KTEST_EXPECT_EQ(t, ack_with(t, c, ISS + 3 * MSS), 1);
	KTEST_EXPECT_EQ(t, c.queued(), 0u);
	KTEST_EXPECT_EQ(t, c.tp->packets_out, 0u);
}

KTEST(tcp_ack, duplicate_ack_moves_nothing)
{
	conn c(t, 4);
	KTEST_ASSERT(t, ack_with(t, c, ISS + MSS) == 1);
	u32 cwnd = c.tp->snd_cwnd, srtt = c.tp->srtt_us;
	for (int i = 0; i < 3; i++) {
		KTEST_EXPECT_EQ(t, ack_with(t, c, ISS + MSS), 1);
		KTEST_EXPECT_EQ(t, c.tp->snd_una, ISS + MSS);
		KTEST_EXPECT_EQ(t, c.tp->packets_out, 3u);
		KTEST_EXPECT_EQ(t, c.queued(), 3u);
		/* No window growth and no RTT sample from a duplicate. */
		KTEST_EXPECT_EQ(t, c.tp->snd_cwnd, cwnd);
		KTEST_EXPECT_EQ(t, c.tp->srtt_us, srtt);
	}
}

} // namespace tcp_ack_ktest

namespace tcp_ack_ktest {

namespace {

enum hrtimer_restart ack_timer_fired(struct hrtimer *) { return HRTIMER_NORESTART; }

} // namespace

/* When received data is acknowledged: now, deferred to the lock holder,
 * delayed, or compressed while out-of-order data is queued. */
KTEST(tcp_ack, ack_now_delayed_deferred_or_compressed)
{
	enum Want { NOW, DELAYED, DEFERRED };
	struct Row {
		const char *what;
		u32 unadvertised; // bytes since the last window advertisement
		u8 quick, pingpong, pending;
		bool owned;
		Want want;
	} rows[] = {
		{"nothing special", 100, 0, 0, 0, false, DELAYED},
		{"a full segment, window not shrinking", 1461, 0, 0, 0, false, NOW},
		{"exactly one segment", 1460, 0, 0, 0, false, DELAYED},
		{"quick mode", 100, 2, 0, 0, false, NOW},
		{"quick credit but interactive", 100, 2, 1, 0, false, DELAYED},
		{"owed now", 100, 0, 0, ICSK_ACK_NOW, false, NOW},
		{"owed now, socket owned", 100, 0, 0, ICSK_ACK_NOW, true, DEFERRED},
	};
	for (const auto &r : rows) {
		pr_info("tcp_ack: %s\n", r.what);
		conn c(t, 0);
		/* Who owns the socket is the row's: nothing is in flight. */
		c.release();
		struct inet_connection_sock *icsk = inet_csk(c.sk);
		icsk->icsk_ack.rcv_mss = 1460;
		icsk->icsk_ack.quick = r.quick;
		icsk->icsk_ack.pingpong = r.pingpong;
		icsk->icsk_ack.pending = (u8)(ICSK_ACK_SCHED | r.pending);
		c.tp->rcv_nxt = c.tp->rcv_wup + r.unadvertised;
		c.tp->copied_seq = c.tp->rcv_nxt;
		/* Nothing offered yet: whatever window is chosen now does not
		 * shrink it. */
		c.tp->rcv_wnd = 0;
		/* A delayed ACK is scheduled the same way whoever owns the
		 * socket; owned, its timer cannot send the ACK before the
		 * check below however long a loaded host stalls the case. */
		c.sk->sk_lock.owned = r.owned || r.want == DELAYED;
		/* As the receive path runs it: a timer armed here cannot fire
		 * before its reference is taken. */
		local_bh_disable();
		__tcp_ack_snd_check(c.sk, 1);
		local_bh_enable();
		/* Read while still owned: a stalled host may let the delayed
		 * ACK's timer run first, and unowned it would send the ACK. */
		bool deferred = test_bit(TCP_ACK_DEFERRED, &c.sk->sk_tsq_flags);
		u8 pending = icsk->icsk_ack.pending;
		c.sk->sk_lock.owned = 0;
		KTEST_EXPECT_EQ(t, deferred, r.want == DEFERRED);
		KTEST_EXPECT_EQ(t, pending == 0, r.want == NOW);
		KTEST_EXPECT_EQ(t, !!(pending & ICSK_ACK_TIMER), r.want == DELAYED);
	}

	/* Out-of-order data queued: without SACK every ACK goes out; with
	 * it the first three for one rcv_nxt do, later ones are compressed
	 * behind one timer, until a new rcv_nxt starts over. The timer is
	 * set many seconds out (the longest round trip, the bound raised
	 * meanwhile): had it fired while a loaded host stalled the case, the
	 * next compressed ACK would arm it again and take a second
	 * reference. */
	const unsigned long comp_delay = init_net.ipv4.sysctl_tcp_comp_sack_delay_ns;
	WRITE_ONCE(init_net.ipv4.sysctl_tcp_comp_sack_delay_ns, 3600 * NSEC_PER_SEC);
	for (int s = 0; s < 2; s++) {
		bool sack = s;
		conn c(t, 0);
		/* Unowned, so that the ACKs go out: nothing is in flight. */
		c.release();
		struct rb_node ofo_node;
		rb_link_node(&ofo_node, nullptr, &c.tp->out_of_order_queue.rb_node);
		rb_insert_color(&ofo_node, &c.tp->out_of_order_queue);
		hrtimer_init(&c.tp->compressed_ack_timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL_PINNED_SOFT);
		c.tp->compressed_ack_timer.function = ack_timer_fired;
		c.tp->rx_opt.sack_ok = sack;
		c.tp->srtt_us = U32_MAX;
		c.tp->rcv_rtt_est.rtt_us = U32_MAX;
		refcount_set(&c.sk->sk_refcnt, 1);
		unsigned long compressed = mib(KORVU_MIB_TCPACKCOMPRESSED);
		atomic_set(&segments_sent, 0);
		for (int i = 0; i < 5; i++) {
			inet_csk(c.sk)->icsk_ack.pending = ICSK_ACK_SCHED;
			local_bh_disable();
			__tcp_ack_snd_check(c.sk, 1);
			local_bh_enable();
			bool sent = inet_csk(c.sk)->icsk_ack.pending == 0;
			KTEST_EXPECT_EQ(t, sent, !sack || i < 3);
		}
		KTEST_EXPECT_EQ(t, atomic_read(&segments_sent), sack ? 3 : 5);
		KTEST_EXPECT_EQ(t, (u32)c.tp->compressed_ack, sack ? 2u : 0u);
		KTEST_EXPECT_EQ(t, hrtimer_is_queued(&c.tp->compressed_ack_timer), sack);
		/* One reference for the one timer. */
		KTEST_EXPECT_EQ(t, refcount_read(&c.sk->sk_refcnt), sack ? 2u : 1u);
		/* A new rcv_nxt is acknowledged at once, and that ACK stands for
		 * the compressed ones: counted, and their timer and its
		 * reference gone. */
		c.tp->rcv_nxt += 100;
		inet_csk(c.sk)->icsk_ack.pending = ICSK_ACK_SCHED;
		local_bh_disable();
		__tcp_ack_snd_check(c.sk, 1);
		local_bh_enable();
		KTEST_EXPECT_EQ(t, (u32)inet_csk(c.sk)->icsk_ack.pending, 0u);
		KTEST_EXPECT_EQ(t, atomic_read(&segments_sent), sack ? 4 : 6);
		KTEST_EXPECT_EQ(t, (u32)c.tp->compressed_ack, 0u);
		KTEST_EXPECT_EQ(t, hrtimer_is_queued(&c.tp->compressed_ack_timer), false);
		KTEST_EXPECT_EQ(t, refcount_read(&c.sk->sk_refcnt), 1u);
		KTEST_EXPECT_EQ(t, mib(KORVU_MIB_TCPACKCOMPRESSED) - compressed, sack ? 2ul : 0ul);
		hrtimer_cancel(&c.tp->compressed_ack_timer);
	}
	WRITE_ONCE(init_net.ipv4.sysctl_tcp_comp_sack_delay_ns, comp_delay);
}

} // namespace tcp_ack_ktest

namespace tcp_ack_ktest {

/* Proportional rate reduction: one segment for every two delivered while
 * in flight exceeds the threshold, and always one on the first ACK. */
KTEST(tcp_recovery, rate_reduction_paces_by_delivery)
{
	conn c(t, 0);
	struct tcp_sock *tp = c.tp;
	tp->snd_ssthresh = 10;
	tp->prior_cwnd = 20;
	tp->packets_out = 20;
	u32 sent = 0;
	for (int ack = 1; ack <= 10; ack++) {
		tp->packets_out -= 1;
		tcp_cwnd_reduction(c.sk, 1, 0, ACKF_SND_UNA_ADVANCED);
		u32 sndcnt = tp->snd_cwnd - tp->packets_out;
		KTEST_EXPECT_EQ(t, sndcnt, ack % 2 ? 1u : 0u);
		tp->packets_out += sndcnt;
		tp->prr_out += sndcnt;
		sent += sndcnt;
	}
	KTEST_EXPECT_EQ(t, sent, 5u);
	KTEST_EXPECT_EQ(t, tp->prr_delivered, 10u);

	struct Row {
		u32 in_flight, prr_out;
		int newly, lost, flag;
		u32 want_sndcnt;
	} rows[] = {
		{10, 0, 1, 0, 0, 1}, // at the threshold, first ACK: forced 1
		{10, 1, 1, 0, 0, 0}, // at the threshold later: nothing
		{6, 1, 1, 0, ACKF_SND_UNA_ADVANCED, 2}, // below: delivered + 1
		{6, 1, 1, 1, ACKF_SND_UNA_ADVANCED, 1}, // no bonus with a new loss
		{9, 0, 3, 0, ACKF_SND_UNA_ADVANCED, 1}, // capped by the gap (1)
	};
	for (const auto &r : rows) {
		tp->packets_out = r.in_flight;
		tp->prr_out = r.prr_out;
		tp->prr_delivered = r.prr_out;
		tcp_cwnd_reduction(c.sk, r.newly, r.lost, r.flag);
		KTEST_EXPECT_EQ(t, tp->snd_cwnd - r.in_flight, r.want_sndcnt);
	}
	/* Nothing delivered: the window stays. */
	tp->snd_cwnd = 7;
	tcp_cwnd_reduction(c.sk, 0, 0, ACKF_SND_UNA_ADVANCED);
	KTEST_EXPECT_EQ(t, tp->snd_cwnd, 7u);
}

KTEST(tcp_recovery, reordering_estimate)
{
	conn c(t, 0);
	struct tcp_sock *tp = c.tp;
	int saved = init_net.ipv4.sysctl_tcp_max_reordering;
	tp->mss_cache = 1448;
	tp->reordering = 3;
	tp->snd_una = 1000;
	tp->snd_nxt = 1000 + 14480;
	tp->sacked_out = 1; // highest SACK: snd_nxt
	unsigned long sack = mib(KORVU_MIB_TCPSACKREORDER), ts = mib(KORVU_MIB_TCPTSREORDER);
	tcp_check_sack_reordering(c.sk, 1000, 0);
	KTEST_EXPECT_EQ(t, tp->reordering, 10u);
	KTEST_EXPECT_EQ(t, tp->reord_seen, 1u);
	/* Less than the current degree: counted, not raised. */
	tcp_check_sack_reordering(c.sk, 1000 + 2 * 1448, 1);
	KTEST_EXPECT_EQ(t, tp->reordering, 10u);
	KTEST_EXPECT_EQ(t, tp->reord_seen, 2u);
	/* At or past the highest SACK: nothing. */
	tcp_check_sack_reordering(c.sk, tp->snd_nxt, 0);
	KTEST_EXPECT_EQ(t, tp->reord_seen, 2u);
	KTEST_EXPECT_EQ(t, mib(KORVU_MIB_TCPSACKREORDER) - sack, 1ul);
	KTEST_EXPECT_EQ(t, mib(KORVU_MIB_TCPTSREORDER) - ts, 1ul);
	/* The configured ceiling. */
	init_net.ipv4.sysctl_tcp_max_reordering = 6;
	tp->reordering = 3;
	tcp_check_sack_reordering(c.sk, 1000, 0);
	KTEST_EXPECT_EQ(t, tp->reordering, 6u);
	init_net.ipv4.sysctl_tcp_max_reordering = saved;

	/* Without SACK, duplicate ACKs stand for SACKed segments until more
	 * arrive than the holes allow: that is reordering. */
	conn r(t, 4);
	for (u32 i = 1; i <= 3; i++) {
		tcp_add_reno_sack(r.sk, 1, false);
		KTEST_EXPECT_EQ(t, r.tp->sacked_out, i);
		KTEST_EXPECT_EQ(t, r.tp->delivered, i);
	}
	tcp_add_reno_sack(r.sk, 1, true);
	KTEST_EXPECT_EQ(t, r.tp->sacked_out, 3u);
	KTEST_EXPECT_EQ(t, r.tp->reordering, 4u);
	KTEST_EXPECT_EQ(t, r.tp->reord_seen, 1u);
	KTEST_EXPECT_EQ(t, r.tp->delivered, 3u);
	tcp_add_reno_sack(r.sk, 0, false);
	KTEST_EXPECT_EQ(t, r.tp->sacked_out, 3u);
}

KTEST(tcp_recovery, entering_cwr_recovery_and_loss)
{
	{
		conn c(t, 4);
		c.tp->snd_cwnd = 20;
		c.tp->ecn_flags = 1;
		tcp_enter_cwr(c.sk);
		KTEST_EXPECT_EQ(t, (u32)inet_csk(c.sk)->icsk_ca_state, (u32)TCP_CA_CWR);
		KTEST_EXPECT_EQ(t, c.tp->snd_ssthresh, 10u);
		KTEST_EXPECT_EQ(t, c.tp->prior_cwnd, 20u);
		KTEST_EXPECT_EQ(t, c.tp->high_seq, c.tp->snd_nxt);
		KTEST_EXPECT_EQ(t, c.tp->undo_marker, 0u);
		KTEST_EXPECT_EQ(t, (u32)c.tp->ecn_flags, 3u);
		/* Already reducing: nothing starts again. */
		c.tp->snd_nxt += 100;
		c.tp->snd_cwnd = 8;
		tcp_enter_cwr(c.sk);
		KTEST_EXPECT_EQ(t, c.tp->snd_ssthresh, 10u);
		KTEST_EXPECT_NE(t, c.tp->high_seq, c.tp->snd_nxt);
	}
	for (int ece = 0; ece < 2; ece++) {
		conn c(t, 4);
		c.tp->snd_cwnd = 20;
		c.tp->snd_ssthresh = 12;
		c.tp->retrans_out = 0;
		tcp_enter_recovery(c.sk, ece);
		KTEST_EXPECT_EQ(t, (u32)inet_csk(c.sk)->icsk_ca_state, (u32)TCP_CA_Recovery);
		KTEST_EXPECT_EQ(t, c.tp->snd_ssthresh, 10u);
		/* Undo needs the old threshold; an ECN echo forbids it. */
		KTEST_EXPECT_EQ(t, c.tp->prior_ssthresh, ece ? 0u : 15u);
		KTEST_EXPECT_EQ(t, c.tp->undo_marker, c.tp->snd_una);
		KTEST_EXPECT_EQ(t, c.tp->undo_retrans, -1);
	}
	{
		conn c(t, 4);
		c.tp->snd_cwnd = 20;
		c.tp->snd_ssthresh = 12;
		tcp_enter_loss(c.sk);
		KTEST_EXPECT_EQ(t, (u32)inet_csk(c.sk)->icsk_ca_state, (u32)TCP_CA_Loss);
		KTEST_EXPECT_EQ(t, c.tp->lost_out, 4u);
		KTEST_EXPECT_EQ(t, c.tp->snd_cwnd, 1u);
		KTEST_EXPECT_EQ(t, c.tp->snd_ssthresh, 10u);
		KTEST_EXPECT_EQ(t, c.tp->prior_ssthresh, 15u);
		KTEST_EXPECT_EQ(t, c.tp->high_seq, c.tp->snd_nxt);
		KTEST_EXPECT_EQ(t, c.tp->undo_marker, c.tp->snd_una);
		KTEST_EXPECT(t, c.tp->frto);
		for (struct sk_buff *skb = skb_rb_first(&c.sk->tcp_rtx_queue); skb; skb = skb_rb_next(skb))
			KTEST_EXPECT(t, TCP_SKB_CB(skb)->sacked & TCPCB_LOST);
		/* Timing out again after retransmitting keeps the threshold;
		 * before any retransmission it is reduced once more. */
		inet_csk(c.sk)->icsk_retransmits = 1;
		tcp_enter_loss(c.sk);
		KTEST_EXPECT_EQ(t, c.tp->snd_ssthresh, 10u);
		KTEST_EXPECT_EQ(t, c.tp->lost_out, 4u);
		inet_csk(c.sk)->icsk_retransmits = 0;
		tcp_enter_loss(c.sk);
		KTEST_EXPECT_EQ(t, c.tp->snd_ssthresh, 2u);
	}
	{
		/* With RACK, buffers too recent to have timed out stay unmarked,
		 * the head excepted; without it every one is lost. */
		for (int recovery = 0; recovery < 2; recovery++) {
			conn c(t, 4);
			c.tp->rack.rtt_us = 10 * USEC_PER_SEC;
			WRITE_ONCE(sock_net(c.sk)->ipv4.sysctl_tcp_recovery, recovery);
			tcp_enter_loss(c.sk);
			KTEST_EXPECT_EQ(t, c.tp->lost_out, recovery ? 1u : 4u);
			KTEST_EXPECT(t, TCP_SKB_CB(skb_rb_first(&c.sk->tcp_rtx_queue))->sacked & TCPCB_LOST);
			WRITE_ONCE(sock_net(c.sk)->ipv4.sysctl_tcp_recovery, 1);
		}
	}
	{
		/* A head the receiver SACKed and then dropped: its marks go. */
		conn c(t, 2);
		c.tp->rx_opt.sack_ok = 1;
		struct sk_buff *head = skb_rb_first(&c.sk->tcp_rtx_queue);
		TCP_SKB_CB(head)->sacked = TCPCB_SACKED_ACKED;
		c.tp->sacked_out = 1;
		tcp_enter_loss(c.sk);
		KTEST_EXPECT_EQ(t, c.tp->sacked_out, 0u);
		KTEST_EXPECT(t, c.tp->is_sack_reneg);
		KTEST_EXPECT_EQ(t, c.tp->lost_out, 2u);
	}
	struct tcp_sock tp = {};
	tp.retrans_out = tp.lost_out = tp.sacked_out = tp.undo_marker = 5;
	tcp_clear_retrans(&tp);
	KTEST_EXPECT_EQ(t, tp.retrans_out + tp.lost_out + tp.sacked_out + tp.undo_marker, 0u);
	KTEST_EXPECT_EQ(t, tp.undo_retrans, -1);
}

} // namespace tcp_ack_ktest

namespace tcp_ack_ktest {

/* Without SACK: two duplicate ACKs put the connection in disorder, the
 * third starts fast recovery with the head marked lost, the threshold
 * halved and the window paced down by rate reduction. */
KTEST(tcp_recovery, third_duplicate_ack_starts_fast_recovery)
{
	conn c(t, 6);
	struct tcp_sock *tp = c.tp;
	KTEST_ASSERT(t, ack_with(t, c, ISS + MSS) == 1);
	KTEST_EXPECT_EQ(t, tp->snd_cwnd, 11u);
	unsigned long recoveries = mib(KORVU_MIB_TCPRENORECOVERY);
	const u8 want_state[] = {TCP_CA_Disorder, TCP_CA_Disorder, TCP_CA_Recovery};
	for (int i = 0; i < 3; i++) {
		KTEST_EXPECT_EQ(t, ack_with(t, c, ISS + MSS), 1);
		KTEST_EXPECT_EQ(t, (u32)inet_csk(c.sk)->icsk_ca_state, (u32)want_state[i]);
		KTEST_EXPECT_EQ(t, tp->sacked_out, (u32)i + 1);
		KTEST_EXPECT_EQ(t, tp->packets_out, 5u);
	}
	KTEST_EXPECT_EQ(t, mib(KORVU_MIB_TCPRENORECOVERY) - recoveries, 1ul);
	KTEST_EXPECT_EQ(t, tp->lost_out, 1u);
	struct sk_buff *head = skb_rb_first(&c.sk->tcp_rtx_queue);
	KTEST_EXPECT(t, head && (TCP_SKB_CB(head)->sacked & TCPCB_LOST));
	KTEST_EXPECT(t, !(TCP_SKB_CB(skb_rb_next(head))->sacked & TCPCB_LOST));
	KTEST_EXPECT_EQ(t, tp->snd_ssthresh, 5u);
	KTEST_EXPECT_EQ(t, tp->prior_cwnd, 11u);
	KTEST_EXPECT_EQ(t, tp->high_seq, tp->snd_nxt);
	KTEST_EXPECT_EQ(t, tp->undo_marker, ISS + MSS);
	/* In flight 5 - (3 + 1) = 1; the first reduction step sends one. */
	KTEST_EXPECT_EQ(t, tp->snd_cwnd, 2u);
	KTEST_EXPECT_EQ(t, tp->snd_una, ISS + MSS);

	/* ECE with the duplicates: CWR-style reduction, no undo threshold. */
	conn e(t, 6);
	e.tp->ecn_flags = 1;
	KTEST_ASSERT(t, ack_with(t, e, ISS + MSS) == 1);
	for (int i = 0; i < 3; i++)
		ack_with(t, e, ISS + MSS, ACKF_SLOWPATH, 65535, TCPHDR_ACK | TCPHDR_ECE);
	KTEST_EXPECT_EQ(t, (u32)inet_csk(e.sk)->icsk_ca_state, (u32)TCP_CA_Recovery);
	KTEST_EXPECT_EQ(t, e.tp->prior_ssthresh, 0u);
}

/* In CWR an ACK exactly at the recovery point keeps the state; one
 * beyond it ends the reduction at the threshold. */
KTEST(tcp_recovery, cwr_ends_past_the_recovery_point)
{
	conn c(t, 4);
	struct tcp_sock *tp = c.tp;
	tp->snd_cwnd = 20;
	KTEST_ASSERT(t, ack_with(t, c, ISS + MSS) == 1);
	tcp_enter_cwr(c.sk);
	u32 ssthresh = tp->snd_ssthresh;
	KTEST_EXPECT_EQ(t, tp->high_seq, ISS + 4 * MSS);
	tp->snd_nxt += MSS; // one more segment went out during CWR
	tp->packets_out += 1;
	KTEST_EXPECT_EQ(t, ack_with(t, c, tp->high_seq), 1);
	KTEST_EXPECT_EQ(t, (u32)inet_csk(c.sk)->icsk_ca_state, (u32)TCP_CA_CWR);
	KTEST_EXPECT_EQ(t, tp->snd_una, tp->high_seq);
	int flag = ACKF_SND_UNA_ADVANCED, rexmit = 0;
	tp->snd_una = tp->high_seq + 1;
	tcp_fastretrans_alert(c.sk, tp->high_seq, 0, &flag, &rexmit);
	KTEST_EXPECT_EQ(t, (u32)inet_csk(c.sk)->icsk_ca_state, (u32)TCP_CA_Open);
	KTEST_EXPECT_EQ(t, tp->snd_cwnd, ssthresh);
}

} // namespace tcp_ack_ktest
