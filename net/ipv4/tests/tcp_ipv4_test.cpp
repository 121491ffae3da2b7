// The receive backlog of an owned TCP socket and the checksum set-up of
// outgoing IPv4 segments: which consecutive segments merge (and what the
// merged one says), what refuses a merge, the checksum check with the
// socket unlocked, the backlog limit and its counter, and a completed
// checksum that verifies.
#include <gtest/gtest.h>

#include <korvu/dst.h>
#include <korvu/net_namespace.h>
#include <korvu/percpu.h>
#include <korvu/skbuff.h>
#include <korvu/slab.h>
#include <korvu/snmp.h>
#include <korvu/tcp.h>

#include "tcp_host_env.h"
#include <uapi/korvu/in.h>

namespace tcp_ipv4_test {

namespace {

constexpr u32 SADDR = 0x0100000aU, DADDR = 0x0200000aU; // 10.0.0.1 -> 10.0.0.2, network order

struct proto backlog_prot = {.obj_size = sizeof(struct tcp_sock), .name = "HOSTBLOG"};

unsigned long mib(int field) { return snmp_fold_field(init_net.mib.net_statistics, field); }
unsigned long tcp_mib_of(int field) { return snmp_fold_field(init_net.mib.tcp_statistics, field); }

/* What one test segment carries. */
struct Seg {
	u32 seq = 1000;
	u32 len = 0;
	u32 ack = 5000;
	u16 window = 100;
	u8 flags = TCPHDR_ACK;
	u8 dsfield = 0;
	u32 tsval = 7; // 0: no timestamp option
	bool decrypted = false;
};

struct sk_buff *segment(const Seg &s, unsigned tailroom = 4096)
{
	unsigned optlen = s.tsval ? 12 : 0;
	struct sk_buff *skb = alloc_skb(64 + sizeof(struct tcphdr) + optlen + s.len + tailroom, GFP_KERNEL);
	skb_reserve(skb, 64);
	auto *th = (struct tcphdr *)skb_put(skb, sizeof(struct tcphdr) + optlen);
	memset(th, 0, sizeof(*th) + optlen);
	skb_reset_transport_header(skb);
	th->doff = (u16)((sizeof(*th) + optlen) / 4);
	th->ack = !!(s.flags & TCPHDR_ACK);
	th->syn = !!(s.flags & TCPHDR_SYN);
	th->fin = !!(s.flags & TCPHDR_FIN);
	th->psh = !!(s.flags & TCPHDR_PSH);
	th->window = htons(s.window);
	if (s.tsval) {
		u8 *o = (u8 *)(th + 1);
		o[0] = 1;
		o[1] = 1;
		o[2] = 8;
		o[3] = 10;
		u32 v = htonl(s.tsval);
		memcpy(o + 4, &v, 4);
	}
	memset(skb_put(skb, s.len), 0x5a, s.len);
	struct tcp_skb_cb *cb = TCP_SKB_CB(skb);
	memset(cb, 0, sizeof(*cb));
	cb->seq = s.seq;
	cb->end_seq = s.seq + s.len + !!(s.flags & (TCPHDR_SYN | TCPHDR_FIN));
	cb->ack_seq = s.ack;
	cb->tcp_flags = s.flags;
	cb->ip_dsfield = s.dsfield;
	skb->decrypted = s.decrypted;
	skb->ip_summed = CHECKSUM_UNNECESSARY;
	return skb;
}

struct Owned {
	struct tcp_sock *tp;
	struct sock *sk;

	Owned()
	{
		tp = (struct tcp_sock *)kzalloc(sizeof(*tp), GFP_KERNEL);
		sk = (struct sock *)tp;
		sk->sk_prot = &backlog_prot;
		sk->sk_net = &init_net;
		sk->sk_rcvbuf = 1 << 16;
		sk->sk_sndbuf = 1 << 16;
		spin_lock_init(&sk->sk_lock.slock);
	}
	~Owned()
	{
		struct sk_buff *skb = sk->sk_backlog.head;
		while (skb) {
			struct sk_buff *next = skb->next;
			skb->next = nullptr;
			kfree_skb(skb);
			skb = next;
		}
		kfree(tp);
	}
	/* Offers a segment as the receive path does: the spin lock held;
	 * a refusal must have released it. */
	bool add(struct sk_buff *skb, enum skb_drop_reason *reason)
	{
		spin_lock(&sk->sk_lock.slock);
		bool drop = tcp_add_backlog(sk, skb, reason);
		if (drop) {
			EXPECT_FALSE(spin_is_locked(&sk->sk_lock.slock)) << "refused with the socket locked";
			kfree_skb(skb);
		} else {
			spin_unlock(&sk->sk_lock.slock);
		}
		return drop;
	}
	bool add(const Seg &s, enum skb_drop_reason *reason, unsigned tailroom = 4096)
	{
		return add(segment(s, tailroom), reason);
	}
	unsigned entries() const
	{
		unsigned n = 0;
		for (struct sk_buff *skb = sk->sk_backlog.head; skb; skb = skb->next)
			n++;
		return n;
	}
};

} // namespace

class TcpBacklog : public ::testing::Test {
protected:
	void SetUp() override
	{
		tcp_host_env_init();
	}
};

/* Two consecutive pure ACKs with the same options become one entry that
 * carries the later acknowledgement and window. */
TEST_F(TcpBacklog, PureAcksMerge)
{
	Owned o;
	enum skb_drop_reason reason = SKB_NOT_DROPPED_YET;
	unsigned long merged = mib(KORVU_MIB_TCPBACKLOGCOALESCE);
	EXPECT_FALSE(o.add(Seg{.ack = 5000, .window = 100}, &reason));
	int len = o.sk->sk_backlog.len;
	EXPECT_FALSE(o.add(Seg{.ack = 6000, .window = 200}, &reason));
	ASSERT_EQ(o.entries(), 1u);
	EXPECT_EQ(mib(KORVU_MIB_TCPBACKLOGCOALESCE) - merged, 1u);
	struct sk_buff *tail = o.sk->sk_backlog.tail;
	EXPECT_EQ(TCP_SKB_CB(tail)->ack_seq, 6000u);
	EXPECT_EQ(ntohs(tcp_hdr(tail)->window), 200);
	EXPECT_EQ(skb_shinfo(tail)->gso_segs, 2);
	EXPECT_EQ(o.sk->sk_backlog.len, len) << "a copy into tail room costs no true size";
	/* An older acknowledgement merges but leaves ack and window. */
	EXPECT_FALSE(o.add(Seg{.ack = 5500, .window = 50}, &reason));
	EXPECT_EQ(o.entries(), 1u);
	EXPECT_EQ(TCP_SKB_CB(tail)->ack_seq, 6000u);
	EXPECT_EQ(ntohs(tcp_hdr(tail)->window), 200);
	EXPECT_EQ(reason, SKB_NOT_DROPPED_YET);
}

/* Data merges in sequence: the tail's end moves, a FIN survives in the
 * header and the flags, the largest segment size and the summed count
 * stay, the count stopping at 65535. */
TEST_F(TcpBacklog, DataMerges)
{
	Owned o;
	enum skb_drop_reason reason;
	EXPECT_FALSE(o.add(Seg{.seq = 1000, .len = 300}, &reason));
	skb_shinfo(o.sk->sk_backlog.tail)->gso_segs = 65000;
	skb_shinfo(o.sk->sk_backlog.tail)->gso_size = 100;
	struct sk_buff *skb = segment(Seg{.seq = 1300, .len = 500, .flags = TCPHDR_ACK | TCPHDR_FIN | TCPHDR_PSH});
	skb_shinfo(skb)->gso_segs = 1000;
	EXPECT_FALSE(o.add(skb, &reason));
	ASSERT_EQ(o.entries(), 1u);
	struct sk_buff *tail = o.sk->sk_backlog.tail;
	EXPECT_EQ(TCP_SKB_CB(tail)->end_seq, 1801u);
	EXPECT_TRUE(tcp_hdr(tail)->fin);
	EXPECT_EQ(TCP_SKB_CB(tail)->tcp_flags, TCPHDR_ACK | TCPHDR_FIN | TCPHDR_PSH);
	EXPECT_EQ(skb_shinfo(tail)->gso_segs, 65535);
	EXPECT_EQ(skb_shinfo(tail)->gso_size, 500);
	EXPECT_EQ(tail->len, tcp_hdr(tail)->doff * 4U + 800);
}

/* What keeps a segment from merging into the tail. */
TEST_F(TcpBacklog, MergeRefusals)
{
	struct Row {
		const char *what;
		Seg first, second;
	} rows[] = {
		{"a gap in sequence", {}, {.seq = 1001}},
		{"different DS field", {}, {.dsfield = 4}},
		{"SYN", {}, {.flags = TCPHDR_ACK | TCPHDR_SYN}},
		{"RST", {}, {.flags = TCPHDR_ACK | TCPHDR_RST}},
		{"URG", {}, {.flags = TCPHDR_ACK | TCPHDR_URG}},
		{"no ACK", {}, {.flags = 0}},
		{"ECE in one only", {}, {.flags = TCPHDR_ACK | TCPHDR_ECE}},
		{"CWR in one only", {.flags = TCPHDR_ACK | TCPHDR_CWR}, {}},
		{"a different option length", {}, {.tsval = 0}},
		{"different option bytes", {}, {.tsval = 8}},
		{"decrypted and not", {}, {.decrypted = true}},
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.what);
		Owned o;
		enum skb_drop_reason reason;
		unsigned long merged = mib(KORVU_MIB_TCPBACKLOGCOALESCE);
		EXPECT_FALSE(o.add(r.first, &reason));
		EXPECT_FALSE(o.add(r.second, &reason));
		EXPECT_EQ(o.entries(), 2u);
		EXPECT_EQ(mib(KORVU_MIB_TCPBACKLOGCOALESCE) - merged, 0u);
		/* The refused one went on whole, its header in place. */
		struct sk_buff *tail = o.sk->sk_backlog.tail;
		EXPECT_EQ((u8 *)tcp_hdr(tail), tail->data);
	}
}

TEST_F(TcpBacklog, BadChecksumDroppedUnlocked)
{
	Owned o;
	struct sk_buff *skb = segment(Seg{.len = 10});
	skb->ip_summed = CHECKSUM_NONE;
	skb->csum = 0; // a pseudo-header sum that cannot match
	tcp_hdr(skb)->check = 0x1234;
	unsigned long csum = tcp_mib_of(TCP_MIB_CSUMERRORS), inerrs = tcp_mib_of(TCP_MIB_INERRS);
	enum skb_drop_reason reason = SKB_NOT_DROPPED_YET;
	EXPECT_TRUE(o.add(skb, &reason));
	EXPECT_EQ(reason, SKB_DROP_REASON_TCP_CSUM);
	EXPECT_EQ(tcp_mib_of(TCP_MIB_CSUMERRORS) - csum, 1u);
	EXPECT_EQ(tcp_mib_of(TCP_MIB_INERRS) - inerrs, 1u);
	EXPECT_EQ(o.entries(), 0u);
}

/* Over the limit a segment is refused with its counter, but one that
 * merges into the tail is still taken. */
TEST_F(TcpBacklog, LimitRefusesButStillMerges)
{
	Owned o;
	o.sk->sk_rcvbuf = 2048;
	o.sk->sk_sndbuf = 2048;
	/* 2 x 2048 + 1024 + 65536 bytes. */
	const int limit = 2 * 2048 + 1024 + 65536;
	enum skb_drop_reason reason = SKB_NOT_DROPPED_YET;
	EXPECT_FALSE(o.add(Seg{}, &reason));
	atomic_set(&o.sk->sk_rmem_alloc, limit - o.sk->sk_backlog.len); // exactly at the limit
	unsigned long drops = mib(KORVU_MIB_TCPBACKLOGDROP);
	EXPECT_FALSE(o.add(Seg{.seq = 1000, .ack = 5001}, &reason)) << "a mergeable segment";
	EXPECT_EQ(o.entries(), 1u);
	atomic_inc(&o.sk->sk_rmem_alloc); // one byte over
	EXPECT_TRUE(o.add(Seg{.seq = 1000, .flags = TCPHDR_ACK | TCPHDR_SYN}, &reason));
	EXPECT_EQ(reason, SKB_DROP_REASON_SOCKET_BACKLOG);
	EXPECT_EQ(mib(KORVU_MIB_TCPBACKLOGDROP) - drops, 1u);
	EXPECT_EQ(o.entries(), 1u);
	atomic_set(&o.sk->sk_rmem_alloc, 0);
}

TEST_F(TcpBacklog, EmergencyBuffersNeedPermission)
{
	Owned o;
	enum skb_drop_reason reason;
	struct sk_buff *skb = segment(Seg{});
	skb->pfmemalloc = 1;
	EXPECT_TRUE(o.add(skb, &reason));
	EXPECT_EQ(reason, SKB_DROP_REASON_SOCKET_BACKLOG);
	sock_set_flag(o.sk, SOCK_MEMALLOC);
	skb = segment(Seg{});
	skb->pfmemalloc = 1;
	EXPECT_FALSE(o.add(skb, &reason));
	EXPECT_EQ(o.entries(), 1u);
}

/* The input route is cached only while a reference can still be taken
 * on it; the socket then holds that reference. */
TEST_F(TcpBacklog, InputRouteCachedWhenAlive)
{
	struct Row {
		const char *what;
		bool route;
		unsigned refcnt; // bias form: RCUREF_DEAD for a released entry
		bool cached;
	} rows[] = {
		{"no route", false, 0, false},
		{"a live route", true, 0, true},
		{"a route being released", true, RCUREF_DEAD, false},
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.what);
		Owned o;
		struct dst_entry dst = {};
		atomic_set(&dst.__rcuref.refcnt, (int)r.refcnt);
		struct sk_buff *skb = segment(Seg{});
		if (r.route)
			skb_dst_set_noref(skb, &dst);
		skb->skb_iif = 7;
		o.sk->sk_rx_dst_ifindex = 3;
		inet_sk_rx_dst_set(o.sk, skb);
		EXPECT_EQ(rcu_access_pointer(o.sk->sk_rx_dst), r.cached ? &dst : nullptr);
		EXPECT_EQ(o.sk->sk_rx_dst_ifindex, r.cached ? 7 : 3);
		if (r.cached) {
			EXPECT_EQ(rcuref_read(&dst.__rcuref), 2u) << "the socket holds a reference";
		}
		skb_dst_set(skb, nullptr);
		kfree_skb(skb);
	}
}

/* The checksum field holds the pseudo header's sum; completing it over
 * the segment from the transport header gives a segment that verifies. */
TEST(TcpSendCheck, CompletedChecksumVerifies)
{
	tcp_host_env_init();
	for (u32 len : {0U, 1U, 2U, 513U, 1460U}) {
		SCOPED_TRACE(len);
		struct sk_buff *skb = segment(Seg{.len = len, .tsval = 0}, 0);
		memset(skb->data + 20, 0, len);
		for (u32 i = 0; i < len; i++)
			skb->data[20 + i] = (u8)(i * 37 + 11);
		__tcp_v4_send_check(skb, SADDR, DADDR);
		EXPECT_EQ(skb->csum_start, (u16)(skb_transport_header(skb) - skb->head));
		EXPECT_EQ(skb->csum_offset, 16);
		EXPECT_EQ(tcp_hdr(skb)->check, (u16)~csum_tcpudp_magic(SADDR, DADDR, skb->len, IPPROTO_TCP, 0));
		/* What a device does: sum from csum_start, fold, store. */
		__wsum sum = skb_checksum(skb, skb_checksum_start_offset(skb), (int)skb->len, 0);
		*(__sum16 *)(skb_checksum_start(skb) + skb->csum_offset) = csum_fold(sum);
		/* The receiver's check: segment plus pseudo header folds to 0. */
		EXPECT_EQ(csum_tcpudp_magic(SADDR, DADDR, skb->len, IPPROTO_TCP, skb_checksum(skb, 0, (int)skb->len, 0)),
			  0);
		kfree_skb(skb);
	}
}

} // namespace tcp_ipv4_test
