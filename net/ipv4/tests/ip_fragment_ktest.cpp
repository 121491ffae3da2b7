// In-kernel tests of IPv4 fragments on a fresh namespace with loopback up.
// Reassembly: crafted fragments of one datagram handed to ip_defrag in
// the orders and shapes of a table, each whole datagram compared byte for
// byte with what was cut, with its header (length, DF, ECN) and what the
// counters say; queues that time out (with and without their first
// fragment) and a datagram whose fragments come through ip_rcv to a UDP
// socket. Output: packets cut by ip_do_fragment on the copying path and
// on the frag-list path, fragments of fragments, the size limit of a
// reassembled datagram, and DF refusals.
#include <korvu/bottom_half.h>
#include <korvu/errno.h>
#include <korvu/inet_frag.h>
#include <korvu/ip.h>
#include <korvu/ktest.h>
#include <korvu/net.h>
#include <korvu/net_namespace.h>
#include <korvu/netdevice.h>
#include <korvu/printk.h>
#include <korvu/route.h>
#include <korvu/skbuff.h>
#include <korvu/snmp.h>
#include <korvu/sock.h>
#include <korvu/socket.h>
#include <korvu/string.h>
#include <korvu/timer.h>
#include <korvu/udp.h>
#include <korvu/uio.h>
#include <uapi/korvu/icmp.h>
#include <uapi/korvu/if_ether.h>
#include <uapi/korvu/in.h>
#include <uapi/korvu/udp.h>

#include "ipv4_test_dev.h"
#include "lo_net.h"

namespace ip_fragment_ktest {

namespace {

constexpr __be32 LOCALHOST = htonl(0x7f000001);
constexpr u8 PROTO_TEST = 253;

u8 pattern(unsigned int i, u16 id) { return (u8)(i * 7 + 1 + id); }

struct fixture : ktest_lo_net {
	explicit fixture(struct ktest *t) : ktest_lo_net(t) {}
	unsigned long ipstat(int field) { return snmp_fold_field(net->mib.ip_statistics, field); }
	long icmp_out(int type) { return atomic_long_read(&net->mib.icmpmsg_statistics->mibs[256 + type]); }

	// A route from loopback to loopback, as loopback's packets keep.
	bool route(struct sk_buff *skb)
	{
		struct flowi4 fl4 = {};
		fl4.daddr = LOCALHOST;
		fl4.saddr = LOCALHOST;
		struct rtable *rt = ip_route_output_key(net, &fl4);
		if (IS_ERR(rt))
			return false;
		skb_dst_set(skb, &rt->dst);
		return true;
	}
};

// One fragment: payload bytes [off, off + len) of the datagram, its
// MF and DF bits and the ECN code point of its
// TOS; ret is what ip_defrag must answer.
struct piece {
	int off, len;
	bool mf;
	u8 ecn;
	bool df;
	int ret;
};

// Makes the fragment with the datagram's pattern bytes; data of a given
// payload (the IP payload of the whole datagram), protocol proto.
struct sk_buff *make_fragment(fixture *f, const piece &p, u16 id, u8 proto, const u8 *payload = nullptr,
			      __be32 saddr = LOCALHOST, __be32 daddr = LOCALHOST)
{
	struct sk_buff *skb = alloc_skb(64 + 20 + p.len, GFP_KERNEL);
	if (!skb)
		return nullptr;
	skb_reserve(skb, 64);
	struct iphdr *iph = ktest_put_iphdr(skb, proto, saddr, daddr, p.len);
	iph->id = htons(id);
	iph->tos = p.ecn;
	iph->frag_off = htons((u16)((p.off >> 3) | (p.mf ? IP_MF : 0) | (p.df ? IP_DF : 0)));
	iph->check = ip_fast_csum((const u8 *)iph, 5);
	u8 *data = (u8 *)skb_put(skb, p.len);
	for (int i = 0; i < p.len; i++)
		data[i] = payload ? payload[p.off + i] : pattern(p.off + i, id);
	ktest_from_loopback(skb, f->net);
	skb->pkt_type = PACKET_HOST;
	if (saddr == LOCALHOST && !f->route(skb)) {
		kfree_skb(skb);
		return nullptr;
	}
	return skb;
}

int defrag(fixture *f, struct sk_buff *skb)
{
	local_bh_disable();
	int ret = ip_defrag(f->net, skb, IP_DEFRAG_LOCAL_DELIVER);
	local_bh_enable();
	return ret;
}

// Whether skb holds the whole datagram of id with len payload bytes.
bool bytes_match(struct sk_buff *skb, u16 id, int len)
{
	static u8 buf[4096];
	if ((int)skb->len != 20 + len || len > (int)sizeof(buf))
		return false;
	if (skb_copy_bits(skb, 20, buf, len))
		return false;
	for (int i = 0; i < len; i++)
		if (buf[i] != pattern(i, id))
			return false;
	return true;
}

} // namespace

KTEST(ip_fragment, fragments_reassemble_or_discard_by_order_overlap_ecn)
{
	fixture f(t);
	KTEST_ASSERT(t, f.ok);

	constexpr int INPROG = -EINPROGRESS;
	struct defrag_case {
		const char *what;
		piece p[5];
		int n;
		int len;	  // payload of the whole datagram (when one is made)
		int oks, fails, overlaps;
		u8 tos;		  // ECN of the datagram's header
		bool df;	  // DF (and frag-PMTU) on the datagram
		u16 frag_max_size;
	};
	const defrag_case cases[] = {
		{"two halves in order",
		 {{0, 1480, true, 0, false, INPROG}, {1480, 1520, false, 0, false, 0}}, 2, 3000, 1, 0, 0, 0, false, 1540},
		{"two halves, last first",
		 {{1480, 1520, false, 0, false, INPROG}, {0, 1480, true, 0, false, 0}}, 2, 3000, 1, 0, 0, 0, false, 1540},
		{"three out of order",
		 {{1000, 1000, true, 0, false, INPROG}, {2000, 8, false, 0, false, INPROG}, {0, 1000, true, 0, false, 0}},
		 3, 2008, 1, 0, 0, 0, false, 1020},
		{"an exact duplicate is only dropped",
		 {{0, 1000, true, 0, false, INPROG}, {0, 1000, true, 0, false, -EINVAL}, {1000, 500, false, 0, false, 0}},
		 3, 1500, 1, 0, 0, 0, false, 1020},
		{"a piece inside a run is a duplicate",
		 {{0, 1000, true, 0, false, INPROG}, {1000, 1000, true, 0, false, INPROG},
		  {1000, 16, true, 0, false, -EINVAL}, {2000, 40, false, 0, false, 0}},
		 4, 2040, 1, 0, 0, 0, false, 1020},
		{"overlap discards the datagram",
		 {{0, 1000, true, 0, false, INPROG}, {992, 16, true, 0, false, -EINVAL}}, 2, 0, 0, 1, 1, 0, false, 0},
		{"overlap before the tail",
		 {{1000, 1000, false, 0, false, INPROG}, {0, 1008, true, 0, false, -EINVAL}}, 2, 0, 0, 1, 1, 0, false, 0},
		{"two final fragments disagree",
		 {{2000, 1000, false, 0, false, INPROG}, {0, 1480, false, 0, false, -EINVAL}}, 2, 0, 0, 1, 0, 0, false, 0},
		{"data past the final fragment",
		 {{1000, 1000, false, 0, false, INPROG}, {2000, 8, true, 0, false, -EINVAL}}, 2, 0, 0, 1, 0, 0, false, 0},
		{"an empty fragment",
		 {{0, 1000, true, 0, false, INPROG}, {1000, 0, true, 0, false, -EINVAL}}, 2, 0, 0, 1, 0, 0, false, 0},
		{"a ragged middle piece is cut to 8 bytes",
		 {{0, 1484, true, 0, false, INPROG}, {1480, 520, false, 0, false, 0}}, 2, 2000, 1, 0, 0, 0, false, 1500},
		{"not-ECT with CE is refused",
		 {{0, 1480, true, 0, false, INPROG}, {1480, 20, false, 3, false, -EINVAL}}, 2, 0, 0, 1, 0, 0, false, 0},
		{"CE with ECT(0) marks the datagram",
		 {{0, 1480, true, 2, false, INPROG}, {1480, 20, false, 3, false, 0}}, 2, 1500, 1, 0, 0, 3, false, 1500},
		{"DF on the largest fragment",
		 {{0, 1480, true, 0, true, INPROG}, {1480, 20, false, 0, false, 0}}, 2, 1500, 1, 0, 0, 0, true, 1500},
		{"DF only on a smaller fragment",
		 {{0, 1480, true, 0, false, INPROG}, {1480, 20, false, 0, true, 0}}, 2, 1500, 1, 0, 0, 0, false, 1500},
	};
	u16 id = 100;
	for (const auto &c : cases) {
		int failures = t->failures;
		unsigned long oks = f.ipstat(IPSTATS_MIB_REASMOKS), fails = f.ipstat(IPSTATS_MIB_REASMFAILS);
		unsigned long overlaps = f.ipstat(IPSTATS_MIB_REASM_OVERLAPS), reqds = f.ipstat(IPSTATS_MIB_REASMREQDS);
		id++;
		for (int i = 0; i < c.n; i++) {
			struct sk_buff *skb = make_fragment(&f, c.p[i], id, PROTO_TEST);
			KTEST_ASSERT(t, skb != nullptr);
			int ret = defrag(&f, skb);
			KTEST_EXPECT_EQ(t, ret, c.p[i].ret);
			if (ret)
				continue;
			const struct iphdr *iph = ip_hdr(skb);
			KTEST_EXPECT(t, bytes_match(skb, id, c.len));
			KTEST_EXPECT_EQ(t, ntohs(iph->tot_len), 20 + c.len);
			KTEST_EXPECT_EQ(t, iph->tos & 3, c.tos);
			KTEST_EXPECT_EQ(t, ntohs(iph->frag_off), c.df ? IP_DF : 0);
			KTEST_EXPECT_EQ(t, !!(IPCB(skb)->flags & IPSKB_FRAG_PMTU), c.df);
			KTEST_EXPECT_EQ(t, IPCB(skb)->frag_max_size, c.frag_max_size);
			KTEST_EXPECT_EQ(t, ip_fast_csum((const u8 *)iph, 5), 0);
			kfree_skb(skb);
		}
		KTEST_EXPECT_EQ(t, f.ipstat(IPSTATS_MIB_REASMREQDS) - reqds, (unsigned long)c.n);
		KTEST_EXPECT_EQ(t, f.ipstat(IPSTATS_MIB_REASMOKS) - oks, (unsigned long)c.oks);
		KTEST_EXPECT_EQ(t, f.ipstat(IPSTATS_MIB_REASMFAILS) - fails, (unsigned long)c.fails);
		KTEST_EXPECT_EQ(t, f.ipstat(IPSTATS_MIB_REASM_OVERLAPS) - overlaps, (unsigned long)c.overlaps);
		if (t->failures > failures)
			pr_err("ip_fragment: case: %s\n", c.what);
	}
	// Discarded datagrams leave no queue behind: a later fragment of the
	// same identification starts afresh.
	struct sk_buff *skb = make_fragment(&f, {0, 8, true, 0, false, 0}, id, PROTO_TEST);
	KTEST_ASSERT(t, skb != nullptr);
	KTEST_EXPECT_EQ(t, defrag(&f, skb), -EINPROGRESS);
	// Everything but that queue was given back.
	KTEST_EXPECT(t, frag_mem_limit(f.net->ipv4.fqdir) < 4096);
}

// A queue lives for ipfrag_time: after it, the datagram is dropped and
// counted, and the sender hears "reassembly time exceeded" only when the
// first fragment had come.
KTEST(ip_fragment, expired_queues_are_counted_and_answered_only_with_their_head)
{
	fixture f(t);
	KTEST_ASSERT(t, f.ok);
	// Loopback's own addresses are never routed on input, and the
	// error is sent only for a datagram routed again: fragments from
	// a neighbour of loopback's second network.
	KTEST_ASSERT_EQ(t, ipv4_test_dev::add_addr(f.lo, ipv4_test_dev::ip(10, 9, 9, 1), 24), 0);
	f.net->ipv4.fqdir->timeout = 2;
	unsigned long fails = f.ipstat(IPSTATS_MIB_REASMFAILS), timeouts = f.ipstat(IPSTATS_MIB_REASMTIMEOUT);
	long exceeded = f.icmp_out(ICMP_TIME_EXCEEDED);

	const __be32 peer = ipv4_test_dev::ip(10, 9, 9, 2), local = ipv4_test_dev::ip(10, 9, 9, 1);
	struct sk_buff *head = make_fragment(&f, {0, 64, true, 0, false, 0}, 7, IPPROTO_UDP, nullptr, peer, local);
	struct sk_buff *tail = make_fragment(&f, {64, 64, false, 0, false, 0}, 8, IPPROTO_UDP, nullptr, peer, local);
	KTEST_ASSERT(t, head && tail);
	KTEST_EXPECT_EQ(t, defrag(&f, head), -EINPROGRESS);
	KTEST_EXPECT_EQ(t, defrag(&f, tail), -EINPROGRESS);
	for (int i = 0; i < 200 && f.ipstat(IPSTATS_MIB_REASMTIMEOUT) - timeouts < 2; i++)
		msleep(10);
	KTEST_EXPECT_EQ(t, f.ipstat(IPSTATS_MIB_REASMTIMEOUT) - timeouts, 2UL);
	KTEST_EXPECT_EQ(t, f.ipstat(IPSTATS_MIB_REASMFAILS) - fails, 2UL);
	KTEST_EXPECT_EQ(t, f.icmp_out(ICMP_TIME_EXCEEDED) - exceeded, 1L);
	// The late half of the datagram starts a queue of its own.
	tail = make_fragment(&f, {64, 64, false, 0, false, 0}, 7, IPPROTO_UDP, nullptr, peer, local);
	KTEST_ASSERT(t, tail != nullptr);
	KTEST_EXPECT_EQ(t, defrag(&f, tail), -EINPROGRESS);
	for (int i = 0; i < 200 && frag_mem_limit(f.net->ipv4.fqdir); i++)
		msleep(10);
	KTEST_EXPECT_EQ(t, frag_mem_limit(f.net->ipv4.fqdir), 0L);
}

// Fragments that come in through ip_rcv reach a UDP socket as one
// datagram, checksum and all.
KTEST(ip_fragment, datagram_through_receive_reaches_its_socket)
{
	fixture f(t);
	KTEST_ASSERT(t, f.ok);
	struct socket *sock = nullptr;
	KTEST_ASSERT_EQ(t, sock_create_kern(f.net, PF_INET, SOCK_DGRAM, IPPROTO_UDP, &sock), 0);
	struct sockaddr_in a = {};
	a.sin_family = AF_INET;
	a.sin_addr.s_addr = LOCALHOST;
	a.sin_port = htons(4242);
	KTEST_EXPECT_EQ(t, kernel_bind(sock, (struct sockaddr *)&a, sizeof(a)), 0);

	constexpr int PAYLOAD = 5000;
	static u8 dgram[8 + PAYLOAD];
	struct udphdr *uh = (struct udphdr *)dgram;
	uh->source = htons(9);
	uh->dest = htons(4242);
	uh->len = htons(sizeof(dgram));
	uh->check = 0;
	for (int i = 0; i < PAYLOAD; i++)
		dgram[8 + i] = (u8)(i * 13 + 5);
	uh->check = csum_tcpudp_magic(LOCALHOST, LOCALHOST, sizeof(dgram), IPPROTO_UDP,
				      csum_partial(dgram, sizeof(dgram), 0));

	// Last piece first, then the rest.
	const piece pieces[] = {{4440, 568, false, 0, false, 0}, {0, 1480, true, 0, false, 0},
				{2960, 1480, true, 0, false, 0}, {1480, 1480, true, 0, false, 0}};
	for (const auto &p : pieces) {
		struct sk_buff *skb = make_fragment(&f, p, 77, IPPROTO_UDP, dgram);
		KTEST_ASSERT(t, skb != nullptr);
		f.ip_receive(skb);
	}
	static u8 buf[PAYLOAD + 16];
	struct msghdr msg = {};
	struct kvec iov = {buf, sizeof(buf)};
	KTEST_EXPECT_EQ(t, kernel_recvmsg(sock, &msg, &iov, 1, sizeof(buf), MSG_DONTWAIT), PAYLOAD);
	KTEST_EXPECT(t, memcmp(buf, dgram + 8, PAYLOAD) == 0);
	sock_release(sock);
}

namespace {

struct sk_buff_head sent;

int keep_output(struct net *net, struct sock *sk, struct sk_buff *skb)
{
	(void)net;
	(void)sk;
	__skb_queue_tail(&sent, skb);
	return 0;
}

// A packet of hlen + payload bytes from loopback to loopback with its
// route, fragment field frag_off (host order) and, when not 0, a size
// limit as a reassembled datagram has one.
struct sk_buff *make_packet(fixture *f, int payload, u16 frag_off, u16 frag_max_size)
{
	struct sk_buff *skb = alloc_skb(128 + 20 + payload, GFP_KERNEL);
	if (!skb)
		return nullptr;
	skb_reserve(skb, 128);
	struct iphdr *iph = ktest_put_iphdr(skb, PROTO_TEST, LOCALHOST, LOCALHOST, payload);
	iph->id = htons(55);
	iph->frag_off = htons(frag_off);
	u8 *data = (u8 *)skb_put(skb, payload);
	for (int i = 0; i < payload; i++)
		data[i] = pattern(i, 55);
	memset(skb->cb, 0, sizeof(skb->cb));
	IPCB(skb)->frag_max_size = frag_max_size;
	if (!f->route(skb)) {
		kfree_skb(skb);
		return nullptr;
	}
	return skb;
}

// Checks the fragments sent: payload sizes, offsets (in 8-byte units from
// first_off) and MF bits, and that their payloads put together are the
// packet's.
void expect_fragments(struct ktest *t, const int *sizes, int n, u16 first_off, bool last_mf)
{
	KTEST_EXPECT_EQ(t, (int)skb_queue_len(&sent), n);
	int off = first_off * 8, i = 0;
	struct sk_buff *skb;
	while ((skb = __skb_dequeue(&sent))) {
		const struct iphdr *iph = ip_hdr(skb);
		u16 fo = ntohs(iph->frag_off);
		if (i < n) {
			KTEST_EXPECT_EQ(t, (int)ntohs(iph->tot_len), 20 + sizes[i]);
			KTEST_EXPECT_EQ(t, (int)skb->len - skb_network_offset(skb), 20 + sizes[i]);
			KTEST_EXPECT_EQ(t, (fo & IP_OFFSET) * 8, off);
			KTEST_EXPECT_EQ(t, !!(fo & IP_MF), i < n - 1 || last_mf);
			KTEST_EXPECT_EQ(t, ip_fast_csum((const u8 *)iph, 5), 0);
			u8 b[2];
			KTEST_EXPECT_EQ(t, skb_copy_bits(skb, skb_network_offset(skb) + 20, b, 1), 0);
			KTEST_EXPECT_EQ(t, b[0], pattern(off - first_off * 8, 55));
			KTEST_EXPECT_EQ(t, skb_copy_bits(skb, skb_network_offset(skb) + 20 + sizes[i] - 1, b, 1), 0);
			KTEST_EXPECT_EQ(t, b[0], pattern(off - first_off * 8 + sizes[i] - 1, 55));
			off += sizes[i];
		}
		i++;
		kfree_skb(skb);
	}
}

} // namespace

KTEST(ip_fragment, do_fragment_cuts_copies_at_eight_byte_boundaries)
{
	fixture f(t);
	KTEST_ASSERT(t, f.ok);
	__skb_queue_head_init(&sent);

	struct cut_case {
		const char *what;
		int payload;
		u16 frag_off, frag_max_size;
		int sizes[12];
		int n;
	};
	const cut_case cases[] = {
		{"4000 bytes over 1500", 4000, 0, 1500, {1480, 1480, 1040}, 3},
		{"a fragment of a fragment keeps its place and MF", 3000, IP_MF | 100, 1500, {1480, 1480, 40}, 3},
		{"a 576-byte limit", 1200, 0, 576, {552, 552, 96}, 3},
		{"just over: a short last fragment", 1481, 0, 1500, {1480, 1}, 2},
	};
	for (const auto &c : cases) {
		int failures = t->failures;
		unsigned long oks = f.ipstat(IPSTATS_MIB_FRAGOKS), creates = f.ipstat(IPSTATS_MIB_FRAGCREATES);
		struct sk_buff *skb = make_packet(&f, c.payload, c.frag_off, c.frag_max_size);
		KTEST_ASSERT(t, skb != nullptr);
		KTEST_EXPECT_EQ(t, ip_do_fragment(f.net, nullptr, skb, keep_output), 0);
		expect_fragments(t, c.sizes, c.n, c.frag_off & IP_OFFSET, c.frag_off & IP_MF);
		KTEST_EXPECT_EQ(t, f.ipstat(IPSTATS_MIB_FRAGOKS) - oks, 1UL);
		KTEST_EXPECT_EQ(t, f.ipstat(IPSTATS_MIB_FRAGCREATES) - creates, (unsigned long)c.n);
		if (t->failures > failures)
			pr_err("ip_fragment: case: %s\n", c.what);
	}
	// Too small a limit for a header and 8 bytes.
	unsigned long fails = f.ipstat(IPSTATS_MIB_FRAGFAILS);
	struct sk_buff *skb = make_packet(&f, 100, 0, 27);
	KTEST_ASSERT(t, skb != nullptr);
	KTEST_EXPECT_EQ(t, ip_do_fragment(f.net, nullptr, skb, keep_output), -EMSGSIZE);
	KTEST_EXPECT_EQ(t, f.ipstat(IPSTATS_MIB_FRAGFAILS) - fails, 1UL);
	KTEST_EXPECT_EQ(t, skb_queue_len(&sent), 0U);
}

// A packet whose frag list holds fragment-sized pieces goes out as those
// very buffers; a ragged piece in the middle makes the packet copied
// instead.
KTEST(ip_fragment, do_fragment_sends_frag_list_pieces_in_place)
{
	fixture f(t);
	KTEST_ASSERT(t, f.ok);
	__skb_queue_head_init(&sent);

	for (int ragged = 0; ragged < 2; ragged++) {
		int failures = t->failures;
		const int sizes[] = {1480, ragged ? 1476 : 1480, 600};
		struct sk_buff *skb = make_packet(&f, sizes[0], 0, 1500);
		KTEST_ASSERT(t, skb != nullptr);
		struct sk_buff *pieces[2], **link = &skb_shinfo(skb)->frag_list;
		int off = sizes[0];
		for (int i = 0; i < 2; i++) {
			struct sk_buff *p = alloc_skb(64 + sizes[i + 1], GFP_KERNEL);
			KTEST_ASSERT(t, p != nullptr);
			skb_reserve(p, 64);
			u8 *d = (u8 *)skb_put(p, sizes[i + 1]);
			for (int j = 0; j < sizes[i + 1]; j++)
				d[j] = pattern(off + j, 55);
			off += sizes[i + 1];
			skb->len += p->len;
			skb->data_len += p->len;
			skb->truesize += p->truesize;
			pieces[i] = p;
			*link = p;
			link = &p->next;
		}
		ip_hdr(skb)->tot_len = htons(20 + off);
		KTEST_EXPECT_EQ(t, ip_do_fragment(f.net, nullptr, skb, keep_output), 0);
		if (!ragged) {
			KTEST_EXPECT_EQ(t, (int)skb_queue_len(&sent), 3);
			KTEST_EXPECT(t, skb_peek(&sent) == skb);
			KTEST_EXPECT(t, skb_peek(&sent)->next == pieces[0]);
			KTEST_EXPECT(t, skb_peek_tail(&sent) == pieces[1]);
			expect_fragments(t, sizes, 3, 0, false);
		} else {
			const int copied[] = {1480, 1480, 596};
			expect_fragments(t, copied, 3, 0, false);
		}
		if (t->failures > failures)
			pr_err("ip_fragment: frag list, ragged %d\n", ragged);
	}
}

// DF forbids cutting unless the sender allowed it; a reassembled datagram
// never leaves in pieces larger than those it came in.
KTEST(ip_fragment, df_refuses_with_fragmentation_needed)
{
	fixture f(t);
	KTEST_ASSERT(t, f.ok);
	__skb_queue_head_init(&sent);

	struct df_case {
		const char *what;
		bool ignore_df;
		u16 frag_max_size;
		int ret;
	};
	const df_case cases[] = {
		{"DF: refused", false, 0, -EMSGSIZE},
		{"DF with ignore_df: cut", true, 0, 0},
		{"ignore_df but came in larger pieces: refused", true, 1600, -EMSGSIZE},
		{"ignore_df, came in pieces within the MTU: cut", true, 1400, 0},
	};
	for (const auto &c : cases) {
		int failures = t->failures;
		unsigned long fails = f.ipstat(IPSTATS_MIB_FRAGFAILS);
		long needed = f.icmp_out(ICMP_DEST_UNREACH);
		struct sk_buff *skb = make_packet(&f, 3000, IP_DF, c.frag_max_size);
		KTEST_ASSERT(t, skb != nullptr);
		skb->ignore_df = c.ignore_df;
		skb->dev = f.lo;
		local_bh_disable();
		int ret = ip_fragment(f.net, nullptr, skb, 1500, keep_output);
		local_bh_enable();
		KTEST_EXPECT_EQ(t, ret, c.ret);
		KTEST_EXPECT_EQ(t, f.ipstat(IPSTATS_MIB_FRAGFAILS) - fails, c.ret ? 1UL : 0UL);
		KTEST_EXPECT_EQ(t, f.icmp_out(ICMP_DEST_UNREACH) - needed, c.ret ? 1L : 0L);
		KTEST_EXPECT_EQ(t, skb_queue_len(&sent) > 0, c.ret == 0);
		skb_queue_purge(&sent);
		if (t->failures > failures)
			pr_err("ip_fragment: case: %s\n", c.what);
	}
}

} // namespace ip_fragment_ktest
