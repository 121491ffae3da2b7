// What host tests of TCP on buffers share: the buffer caches and the
// initial namespace's counters, set up once per process, and a
// synchronised connection record that receives a known byte stream.
#pragma once

#include <korvu/net_namespace.h>
#include <korvu/percpu.h>
#include <korvu/skbuff.h>
#include <korvu/inet_timewait_sock.h>
#include <korvu/slab.h>
#include <korvu/snmp.h>
#include <korvu/tcp.h>

#include <gtest/gtest.h>

#include "tcp_test_segment.h"

inline void tcp_host_env_init()
{
	static bool started;
	if (!started) {
		skb_init();
		started = true;
	}
	if (!init_net.mib.net_statistics)
		init_net.mib.net_statistics = alloc_percpu(struct korvu_mib);
	if (!init_net.mib.tcp_statistics)
		init_net.mib.tcp_statistics = alloc_percpu(struct tcp_mib);
	/* No room for time-wait sockets: a connection entering time-wait
	 * just ends, without a hash table to join. */
	static struct inet_timewait_death_row no_time_wait = {.tw_refcount = REFCOUNT_INIT(1)};
	if (!init_net.ipv4.tcp_death_row)
		init_net.ipv4.tcp_death_row = &no_time_wait;
}

namespace tcp_host {

constexpr u32 ISN = 0xffffff00U; // the stream wraps the sequence space early

inline u8 stream_byte(u32 s) { return tcp_test_stream_byte(s); }

inline struct proto data_prot = {.obj_size = sizeof(struct tcp_sock), .name = "HOSTDATA"};

/* The same transport with memory accounting whose limits admit nothing
 * beyond what a socket already holds; its account starts at zero. */
inline struct proto &no_memory_prot()
{
	static atomic_long_t allocated;
	static long limits[3] = {-1, -1, -1};
	static struct proto accounted = data_prot;
	accounted.memory_allocated = &allocated;
	accounted.sysctl_mem = limits;
	if (!accounted.per_cpu_fw_alloc)
		accounted.per_cpu_fw_alloc = alloc_percpu(int);
	atomic_long_set(&allocated, 0);
	return accounted;
}

inline int data_ready_calls, state_change_calls, write_space_calls, error_report_calls;
/* What the connection hands to the network layer: segments counted and
 * freed, so that sending an ACK is seen and goes nowhere. */
inline int segments_sent;
inline int capture_xmit(struct sock *, struct sk_buff *skb, struct flowi *)
{
	segments_sent++;
	kfree_skb(skb);
	return 0;
}
inline void no_send_check(struct sock *, struct sk_buff *) {}
inline const struct inet_connection_sock_af_ops capture_af_ops = {
	.queue_xmit = capture_xmit,
	.send_check = no_send_check,
	.net_header_len = 20,
};
inline void count_data_ready(struct sock *) { data_ready_calls++; }
inline void count_state_change(struct sock *) { state_change_calls++; }
inline void count_write_space(struct sock *) { write_space_calls++; }
inline void count_error_report(struct sock *) { error_report_calls++; }

/* A synchronised connection expecting ISN next, with SACK. */
struct Conn {
	struct tcp_sock *tp;
	struct sock *sk;

	Conn()
	{
		tp = (struct tcp_sock *)kzalloc(sizeof(*tp), GFP_KERNEL);
		sk = (struct sock *)tp;
		sk->sk_prot = &data_prot;
		sk->sk_net = &init_net;
		sk->sk_state = TCP_ESTABLISHED;
		sk->sk_rcvbuf = 1 << 20;
		sk->sk_sndbuf = 1 << 16;
		sk->sk_rcvlowat = 1;
		sk->tcp_rtx_queue = RB_ROOT;
		skb_queue_head_init(&sk->sk_receive_queue);
		skb_queue_head_init(&sk->sk_write_queue);
		sk->sk_data_ready = count_data_ready;
		sk->sk_state_change = count_state_change;
		sk->sk_write_space = count_write_space;
		sk->sk_error_report = count_error_report;
		INIT_LIST_HEAD(&tp->tsorted_sent_queue);
		tp->out_of_order_queue = RB_ROOT;
		tp->rcv_nxt = tp->rcv_wup = tp->copied_seq = ISN;
		tp->rcv_wnd = 1 << 18;
		tp->window_clamp = 1 << 18;
		tp->rcv_ssthresh = 1 << 18;
		tp->advmss = 1460;
		tp->tcp_header_len = 20;
		tp->scaling_ratio = 128;
		tp->rx_opt.sack_ok = 1;
		inet_csk(sk)->icsk_ack.rcv_mss = 536;
		inet_csk(sk)->icsk_rto = TCP_TIMEOUT_INIT;
		spin_lock_init(&sk->sk_lock.slock);
		tcp_init_xmit_timers(sk);
		inet_csk(sk)->icsk_af_ops = &capture_af_ops;
		refcount_set(&sk->sk_refcnt, 1);
		refcount_set(&sk->sk_wmem_alloc, 1);
		data_ready_calls = state_change_calls = write_space_calls = error_report_calls = segments_sent = 0;
	}
	~Conn()
	{
		skb_queue_purge(&sk->sk_receive_queue);
		skb_rbtree_purge(&tp->out_of_order_queue);
		EXPECT_EQ(atomic_read(&sk->sk_rmem_alloc), 0) << "receive memory left charged";
		kfree(tp);
	}

	/* A segment from the peer: len payload bytes of the stream at seq,
	 * with `tailroom` bytes free behind it for merges. */
	struct sk_buff *segment(u32 seq, u32 len, u8 flags = TCPHDR_ACK, unsigned tailroom = 0)
	{
		return build(alloc_skb(64 + sizeof(struct tcphdr) + len + tailroom, GFP_KERNEL), 64, seq, len, flags);
	}
	/* A segment whose buffer fills one page: small payload, large true
	 * size, no room to merge into. */
	struct sk_buff *bloated(u32 seq, u32 len)
	{
		constexpr unsigned data = SKB_WITH_OVERHEAD(4096);
		struct sk_buff *skb = alloc_skb(data, GFP_KERNEL);
		skb = build(skb, data - sizeof(struct tcphdr) - len, seq, len, TCPHDR_ACK);
		EXPECT_EQ(skb_tailroom(skb), 0);
		return skb;
	}
	struct sk_buff *build(struct sk_buff *skb, unsigned headroom, u32 seq, u32 len, u8 flags)
	{
		return tcp_test_segment(skb, headroom, seq, len, flags);
	}
	void rx(u32 seq, u32 len, u8 flags = TCPHDR_ACK, unsigned tailroom = 0)
	{
		tcp_data_queue(sk, segment(seq, len, flags, tailroom));
	}

	/* Reads the receive queue from copied_seq as a reader would, checking
	 * every byte against the stream; the bytes readable. */
	u32 readable()
	{
		u32 at = tp->copied_seq;
		struct sk_buff *skb;
		skb_queue_walk(&sk->sk_receive_queue, skb)
		{
			u32 s = TCP_SKB_CB(skb)->seq;
			EXPECT_FALSE(after(s, at)) << "hole in the receive queue at " << at;
			u32 off = at - s;
			for (u32 i = off; i < skb->len; i++) {
				u8 b;
				EXPECT_EQ(skb_copy_bits(skb, (int)i, &b, 1), 0);
				if (b != stream_byte(s + i)) {
					ADD_FAILURE() << "byte at " << s + i << " wrong";
					return 0;
				}
			}
			if (skb->len > off)
				at = s + skb->len;
		}
		EXPECT_EQ(at, tp->rcv_nxt - (sock_flag(sk, SOCK_DONE) ? 1 : 0));
		return at - tp->copied_seq;
	}

	/* The out-of-order tree's invariants: ordered, above rcv_nxt,
	 * ooo_last_skb its rightmost, and every SACK block held data. */
	void check_ofo()
	{
		struct sk_buff *prev = nullptr;
		for (struct sk_buff *skb = skb_rb_first(&tp->out_of_order_queue); skb; skb = skb_rb_next(skb)) {
			EXPECT_TRUE(after(TCP_SKB_CB(skb)->seq, tp->rcv_nxt));
			EXPECT_EQ(TCP_SKB_CB(skb)->end_seq - TCP_SKB_CB(skb)->seq, skb->len);
			if (prev) {
				EXPECT_FALSE(before(TCP_SKB_CB(skb)->seq, TCP_SKB_CB(prev)->seq));
			}
			for (u32 i = 0; i < skb->len; i++) {
				u8 b;
				skb_copy_bits(skb, (int)i, &b, 1);
				if (b != stream_byte(TCP_SKB_CB(skb)->seq + i)) {
					ADD_FAILURE() << "out-of-order byte wrong";
					return;
				}
			}
			prev = skb;
		}
		EXPECT_EQ(tp->ooo_last_skb, prev ? prev : tp->ooo_last_skb);
		EXPECT_LE(tp->rx_opt.num_sacks, 4);
		if (!prev) {
			EXPECT_EQ(tp->rx_opt.num_sacks, 0);
		}
		for (int i = 0; i < tp->rx_opt.num_sacks; i++) {
			const auto &b = tp->selective_acks[i];
			EXPECT_TRUE(after(b.start_seq, tp->rcv_nxt)) << "block " << i;
			EXPECT_TRUE(holds(b.start_seq, b.end_seq)) << "block " << i << " reports data not held";
			for (int j = i + 1; j < tp->rx_opt.num_sacks; j++) {
				const auto &c = tp->selective_acks[j];
				EXPECT_TRUE(before(b.end_seq, c.start_seq) || before(c.end_seq, b.start_seq))
					<< "blocks " << i << " and " << j << " touch";
			}
		}
	}
	bool holds(u32 start, u32 end)
	{
		u32 at = start;
		for (struct sk_buff *skb = skb_rb_first(&tp->out_of_order_queue); skb; skb = skb_rb_next(skb))
			if (!after(TCP_SKB_CB(skb)->seq, at) && after(TCP_SKB_CB(skb)->end_seq, at))
				at = TCP_SKB_CB(skb)->end_seq;
		return !before(at, end);
	}
	unsigned ofo_count()
	{
		unsigned n = 0;
		for (struct sk_buff *skb = skb_rb_first(&tp->out_of_order_queue); skb; skb = skb_rb_next(skb))
			n++;
		return n;
	}
	void expect_dsack(u32 start, u32 end)
	{
		EXPECT_EQ(tp->rx_opt.dsack, 1);
		EXPECT_EQ(tp->duplicate_sack[0].start_seq, start);
		EXPECT_EQ(tp->duplicate_sack[0].end_seq, end);
	}
};


} // namespace tcp_host
