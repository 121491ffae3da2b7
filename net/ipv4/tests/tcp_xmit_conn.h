// The fixture of the in-kernel tests of TCP's transmit side: an
// established connection 127.0.0.1:40000 -> 127.0.0.1:80 in a fresh
// namespace whose loopback is up, with a capture handler on TCP's
// protocol number that records every segment coming back, checksum
// verified.
#pragma once
#include <korvu/bottom_half.h>
#include <korvu/delay.h>
#include <korvu/hrtimer.h>
#include <korvu/ip.h>
#include <korvu/jiffies.h>
#include <korvu/ktest.h>
#include <korvu/net_namespace.h>
#include <korvu/mm.h>
#include <korvu/netdevice.h>
#include <korvu/printk.h>
#include <korvu/protocol.h>
#include <korvu/route.h>
#include <korvu/rtnetlink.h>
#include <korvu/skbuff.h>
#include <korvu/slab.h>
#include <korvu/snmp.h>
#include <korvu/sock.h>
#include <korvu/string.h>
#include <korvu/tcp.h>
#include <korvu/user_namespace.h>
#include <uapi/korvu/in.h>
#include "lo_net.h"
#include "tcp_owned.h"

namespace tcp_xmit_conn {

/* One test protocol for every file that uses the fixture: registered
 * once, never unregistered. */
inline struct proto xmit_prot = {.obj_size = sizeof(struct tcp_sock), .name = "KTESTXMIT"};
inline bool xmit_registered;

namespace {


constexpr __be32 LOCALHOST = 0x0100007f; // 127.0.0.1 in network order
constexpr u16 SPORT = 40000, DPORT = 80;
constexpr u32 ISS = 0xfffffc00U; // the sequence space wraps in the second kilobyte
constexpr u32 PEER_NXT = 0x10000;
constexpr u32 MSS = 1000;
constexpr u64 CLOCK_NS = 5000000000ULL; // the connection clock: 5 s

// What the capture handler saw of each segment, in arrival order.
struct seen_segment {
	u8 hdr[60];
	unsigned int len; // TCP header and payload
	u8 tos;
	bool checksum_ok;
	u8 first_byte;
	unsigned long at; // jiffies of arrival
};
constexpr int MAX_SEEN = 16;
struct capture_state {
	atomic_t count;
	seen_segment seg[MAX_SEEN];
} cap;

[[maybe_unused]] u16 be16(const u8 *p) { return (u16)(p[0] << 8 | p[1]); }
[[maybe_unused]] u32 be32(const u8 *p) { return (u32)p[0] << 24 | (u32)p[1] << 16 | (u32)p[2] << 8 | p[3]; }

u8 scratch[8192];

[[maybe_unused]] int capture_handler(struct sk_buff *skb)
{
	const struct iphdr *iph = ip_hdr(skb);
	const int n = atomic_read(&cap.count);

	if (n < MAX_SEEN && skb->len >= sizeof(struct tcphdr) && skb->len <= sizeof(scratch) &&
	    !skb_copy_bits(skb, 0, scratch, (int)skb->len)) {
		seen_segment *s = &cap.seg[n];
		const unsigned int doff = (scratch[12] >> 4) * 4U;
		s->len = skb->len;
		s->tos = iph->tos;
		memcpy(s->hdr, scratch, min(doff, (unsigned int)sizeof(s->hdr)));
		s->first_byte = skb->len > doff ? scratch[doff] : 0;
		/* A checksum left for completion holds the pseudo header's sum,
		 * and summing the segment as it is completes it; either way the
		 * finished segment must verify. */
		bool ok = true;
		if (skb->ip_summed == CHECKSUM_PARTIAL) {
			u16 field, pseudo = (u16)~csum_tcpudp_magic(iph->saddr, iph->daddr, skb->len, IPPROTO_TCP, 0);
			memcpy(&field, scratch + 16, 2);
			ok = field == pseudo;
			const __sum16 done = csum_fold(csum_partial(scratch, (int)skb->len, 0));
			memcpy(scratch + 16, &done, 2);
		}
		s->checksum_ok = ok && csum_tcpudp_magic(iph->saddr, iph->daddr, skb->len, IPPROTO_TCP,
							 csum_partial(scratch, (int)skb->len, 0)) == 0;
		s->at = jiffies;
		consume_skb(skb);
		atomic_inc(&cap.count);
		return 0;
	}
	consume_skb(skb);
	return 0;
}

const struct net_protocol capture_protocol = {.handler = capture_handler, .no_policy = 1};

[[maybe_unused]] bool wait_segments(int want)
{
	for (int waited = 0; waited < 30000; waited += 5) {
		if (atomic_read(&cap.count) >= want)
			return true;
		msleep(5);
	}
	return false;
}


/* An established connection 127.0.0.1:40000 -> 127.0.0.1:80 in a fresh
 * namespace, with its route, timers and empty queues, and the capture
 * handler on TCP's protocol number. */
struct conn : tcp_owned::owned_sock {
	struct ktest_lo_net lo;
	struct net *net = nullptr;
	struct tcp_sock *tp = nullptr;
	bool handler = false;
	bool tcp_displaced = false;
	bool ok = false;

	explicit conn(struct ktest *t) : lo(t)
	{
		memset(&cap, 0, sizeof(cap));
		net = lo.net;
		if (!lo.ok)
			return;
		/* The capture takes TCP's place on the protocol number for the
		 * case, and gives it back after. */
		tcp_displaced = inet_del_protocol(&tcp_protocol, IPPROTO_TCP) == 0;
		if (tcp_displaced)
			synchronize_net();
		handler = inet_add_protocol(&capture_protocol, IPPROTO_TCP) == 0;
		KTEST_EXPECT(t, handler);
		if (!xmit_registered)
			xmit_registered = proto_register(&xmit_prot, 1) == 0;
		if (!handler || !xmit_registered)
			return;
		sk = sk_alloc(net, PF_INET, GFP_KERNEL, &xmit_prot, 1);
		KTEST_EXPECT(t, sk != nullptr);
		if (!sk)
			return;
		sock_init_data(nullptr, sk);
		tp = tcp_sk(sk);
		sk->sk_protocol = IPPROTO_TCP;
		sk->sk_type = SOCK_STREAM;
		sk->sk_gso_type = SKB_GSO_TCPV4;
		sk->sk_sndbuf = sk->sk_rcvbuf = 1 << 20;
		sk->tcp_rtx_queue = RB_ROOT;
		INIT_LIST_HEAD(&tp->tsorted_sent_queue);
		tcp_init_xmit_timers(sk);

		struct inet_sock *inet = inet_sk(sk);
		inet->inet_saddr = inet->inet_rcv_saddr = LOCALHOST;
		inet->inet_daddr = LOCALHOST;
		inet->inet_sport = htons(SPORT);
		inet->inet_dport = htons(DPORT);
		inet->inet_num = SPORT;
		inet->uc_ttl = -1;
		struct flowi4 *fl4 = &inet->cork.fl.u.ip4;
		memset(fl4, 0, sizeof(*fl4));
		fl4->daddr = LOCALHOST;
		fl4->saddr = LOCALHOST;
		fl4->flowi4_proto = IPPROTO_TCP;
		struct rtable *rt = ip_route_output_key(net, fl4);
		KTEST_EXPECT(t, !IS_ERR(rt));
		if (IS_ERR(rt))
			return;
		sk_setup_caps(sk, &rt->dst);

		struct inet_connection_sock *icsk = inet_csk(sk);
		icsk->icsk_ca_ops = &tcp_reno;
		icsk->icsk_rto = TCP_TIMEOUT_INIT;
		icsk->icsk_rto_min = TCP_RTO_MIN;
		icsk->icsk_delack_max = TCP_DELACK_MAX;
		icsk->icsk_ack.rcv_mss = MSS;
		icsk->icsk_ack.ato = TCP_ATO_MIN;
		icsk->icsk_pmtu_cookie = rt->dst.ops->mtu(&rt->dst);
		sk->sk_state = TCP_ESTABLISHED;
		tp->mss_cache = MSS;
		tp->advmss = 1460;
		tp->tcp_header_len = sizeof(struct tcphdr);
		tp->snd_cwnd = TCP_INIT_CWND;
		tp->snd_cwnd_clamp = ~0U;
		tp->snd_ssthresh = TCP_INFINITE_SSTHRESH;
		tp->reordering = 3;
		tp->scaling_ratio = 128;
		tp->window_clamp = 1 << 20;
		tp->rcv_ssthresh = 1 << 20;
		tp->snd_una = tp->snd_nxt = tp->write_seq = tp->snd_up = ISS;
		tp->rcv_nxt = tp->rcv_wup = PEER_NXT;
		tp->rcv_wnd = 65535;
		tp->snd_wnd = tp->max_window = 65535;
		tp->tcp_clock_cache = CLOCK_NS;
		tp->tcp_mstamp = CLOCK_NS / 1000;
		ok = true;
	}
	~conn()
	{
		if (sk) {
			/* Armed timers hold references; stopping drops them. */
			forget();
			tcp_write_queue_purge(sk);
			sk_dst_reset(sk);
			sk_free(sk);
		}
		if (handler)
			inet_del_protocol(&capture_protocol, IPPROTO_TCP);
		if (tcp_displaced) {
			synchronize_net();
			inet_add_protocol(&tcp_protocol, IPPROTO_TCP);
		}
	}

	/* A buffer of len payload bytes (0x40 + its index) at seq, as the
	 * send path builds it. */
	struct sk_buff *data(u32 seq, unsigned int len, u8 flags = TCPHDR_ACK)
	{
		struct sk_buff *skb = tcp_stream_alloc_skb(sk, (int)len, GFP_KERNEL, true);
		if (!skb)
			return nullptr;
		u8 *p = (u8 *)skb_put(skb, len);
		for (unsigned int i = 0; i < len; i++)
			p[i] = (u8)(0x40 + i);
		struct tcp_skb_cb *cb = TCP_SKB_CB(skb);
		memset(cb, 0, sizeof(*cb));
		cb->seq = seq;
		cb->end_seq = seq + len + ((flags & (TCPHDR_SYN | TCPHDR_FIN)) ? 1 : 0);
		cb->tcp_flags = flags;
		tcp_set_skb_tso_segs(skb, MSS);
		sk_wmem_queued_add(sk, (int)skb->truesize);
		sk_mem_charge(sk, (int)skb->truesize);
		return skb;
	}

	/* A sent buffer whose payload lies in page fragments of fraglen
	 * bytes each (0x40 + the byte's offset in the stream from ISS). */
	struct sk_buff *paged(u32 seq, unsigned int len, unsigned int fraglen, u8 flags = TCPHDR_ACK)
	{
		struct sk_buff *skb = tcp_stream_alloc_skb(sk, 0, GFP_KERNEL, true);
		if (!skb)
			return nullptr;
		for (unsigned int off = 0, i = 0; off < len; off += fraglen, i++) {
			struct page *page = alloc_page(GFP_KERNEL);
			if (!page) {
				kfree_skb(skb);
				return nullptr;
			}
			const unsigned int n = min(fraglen, len - off);
			u8 *p = (u8 *)page_address(page);
			for (unsigned int k = 0; k < n; k++)
				p[100 + k] = (u8)(0x40 + (seq - ISS) + off + k);
			skb_fill_page_desc_noacc(skb, (int)i, page, 100, (int)n);
			skb->len += n;
			skb->data_len += n;
			skb->truesize += PAGE_SIZE;
		}
		struct tcp_skb_cb *cb = TCP_SKB_CB(skb);
		memset(cb, 0, sizeof(*cb));
		cb->seq = seq;
		cb->end_seq = seq + len + ((flags & TCPHDR_FIN) ? 1 : 0);
		cb->tcp_flags = flags;
		tcp_set_skb_tso_segs(skb, MSS);
		sk_wmem_queued_add(sk, (int)skb->truesize);
		sk_mem_charge(sk, (int)skb->truesize);
		tcp_rbtree_insert(&sk->tcp_rtx_queue, skb);
		list_add_tail(&skb->tcp_tsorted_anchor, &tp->tsorted_sent_queue);
		skb->skb_mstamp_ns = CLOCK_NS - 40 * NSEC_PER_MSEC;
		tp->packets_out += (u32)tcp_skb_pcount(skb);
		if (after(cb->end_seq, tp->snd_nxt))
			tp->snd_nxt = tp->write_seq = cb->end_seq;
		return skb;
	}

	/* Frees a buffer that is in no queue, or in the write queue; the
	 * time-sorted link shares its words with the route and destructor. */
	void drop(struct sk_buff *skb)
	{
		if (skb->next && skb->prev)
			__skb_unlink(skb, &sk->sk_write_queue);
		if (skb->tcp_tsorted_anchor.next)
			list_del(&skb->tcp_tsorted_anchor);
		memset(&skb->tcp_tsorted_anchor, 0, sizeof(skb->tcp_tsorted_anchor));
		sk_wmem_queued_add(sk, -(int)skb->truesize);
		sk_mem_uncharge(sk, (int)skb->truesize);
		kfree_skb(skb);
	}

	/* Queues a buffer as sent: in the tree and on the time-sorted list. */
	struct sk_buff *sent(u32 seq, unsigned int len, u8 flags = TCPHDR_ACK)
	{
		struct sk_buff *skb = data(seq, len, flags);
		if (!skb)
			return nullptr;
		tcp_rbtree_insert(&sk->tcp_rtx_queue, skb);
		list_add_tail(&skb->tcp_tsorted_anchor, &tp->tsorted_sent_queue);
		skb->skb_mstamp_ns = CLOCK_NS - 40 * NSEC_PER_MSEC;
		tp->packets_out += (u32)tcp_skb_pcount(skb);
		if (after(TCP_SKB_CB(skb)->end_seq, tp->snd_nxt))
			tp->snd_nxt = tp->write_seq = TCP_SKB_CB(skb)->end_seq;
		return skb;
	}
};

/* Arms the delayed ACK as the receive path does, in softirq context: the
 * timer cannot fire before its reference is taken. */
[[maybe_unused]] void send_delayed_ack(struct sock *sk)
{
	local_bh_disable();
	tcp_send_delayed_ack(sk);
	local_bh_enable();
}

[[maybe_unused]] unsigned long netstat(struct net *net, int field) { return snmp_fold_field(net->mib.net_statistics, field); }
[[maybe_unused]] unsigned long tcpstat(struct net *net, int field) { return snmp_fold_field(net->mib.tcp_statistics, field); }

/* The option bytes of a captured segment. */
[[maybe_unused]] const u8 *options(const seen_segment &s) { return s.hdr + 20; }
[[maybe_unused]] unsigned int doff(const seen_segment &s) { return (s.hdr[12] >> 4) * 4U; }

[[maybe_unused]] void expect_bytes(struct ktest *t, const u8 *got, const u8 *want, unsigned int n, const char *what)
{
	for (unsigned int i = 0; i < n; i++) {
		if (got[i] != want[i]) {
			pr_info("tcp_xmit: %s: byte %u is %#x, want %#x\n", what, i, got[i], want[i]);
			KTEST_EXPECT_EQ(t, got[i], want[i]);
			return;
		}
	}
}


} // namespace

} // namespace tcp_xmit_conn
