// In-kernel tests of IPv6 reassembly: crafted fragments of one datagram
// received on a test device in the orders and shapes of a table, each
// whole datagram compared byte for byte at a registered handler with its
// control block, ECN and counters; fragments that draw parameter
// problems; link-local datagrams kept apart by interface; queues that
// time out with and without their first fragment; and the memory budget.
#include <korvu/delay.h>
#include <korvu/errno.h>
#include <korvu/icmpv6.h>
#include <korvu/inet_frag.h>
#include <korvu/ipv6.h>
#include <korvu/jiffies.h>
#include <korvu/ktest.h>
#include <korvu/printk.h>
#include <korvu/skbuff.h>

#include "ip6_input_test_env.h"

namespace reassembly_ktest {

using namespace ip6_input_test_env;

namespace {

u8 pattern(unsigned int i, u32 id) { return (u8)(i * 5 + 3 + id); }

// One fragment: datagram bytes [off, off + len), more-fragments, the ECN
// code point and the upper protocol the fragment header names.
struct piece {
	int off, len;
	bool mf;
	u8 ecn = 0;
};

struct sk_buff *fragment(struct net_device *dev, const piece &p, u32 id, u8 upper = PROTO_TEST,
			 const struct in6_addr &daddr = doc(2))
{
	pkt q;
	q.nexthdr = NEXTHDR_FRAGMENT;
	q.tclass = p.ecn;
	q.daddr = daddr;
	const u16 word = (u16)(p.off | (p.mf ? IP6_MF : 0));
	q.body = {upper, 0, (u8)(word >> 8), (u8)word, (u8)(id >> 24), (u8)(id >> 16), (u8)(id >> 8), (u8)id};
	for (int i = 0; i < p.len; i++)
		q.body.push_back(pattern(p.off + i, id));
	return build(dev, q);
}

struct counters {
	long reqds, oks, fails, overlaps, timeouts, hdrerr;
};

counters snapshot(env &e)
{
	return {(long)e.stat(IPSTATS_MIB_REASMREQDS),	 (long)e.stat(IPSTATS_MIB_REASMOKS),
		(long)e.stat(IPSTATS_MIB_REASMFAILS),	 (long)e.stat(IPSTATS_MIB_REASM_OVERLAPS),
		(long)e.stat(IPSTATS_MIB_REASMTIMEOUT), (long)e.stat(IPSTATS_MIB_INHDRERRORS)};
}

counters since(env &e, const counters &b)
{
	counters n = snapshot(e);
	return {n.reqds - b.reqds,	 n.oks - b.oks,		  n.fails - b.fails,
		n.overlaps - b.overlaps, n.timeouts - b.timeouts, n.hdrerr - b.hdrerr};
}

bool whole(const seen &s, u32 id, int len)
{
	if ((int)s.len != len || (int)s.data.size() != len)
		return false;
	for (int i = 0; i < len; i++)
		if (s.data[i] != pattern(i, id))
			return false;
	return true;
}

u32 next_id = 0x5000;

} // namespace

KTEST(ip6_reassembly, fragments_reassemble_or_fail_by_order_overlap_ecn)
{
	env e(t);
	KTEST_ASSERT(t, e.ok);

	struct reasm_case {
		const char *what;
		piece p[4];
		int n;
		int len; // of the datagram, when one is delivered
		long oks, fails, overlaps;
		u8 ecn; // of the delivered header
		u16 frag_max_size;
	} cases[] = {
		{"in order", {{0, 24, true}, {24, 24, true}, {48, 16, false}}, 3, 64, 1, 0, 0, 0, 40 + 8 + 24},
		{"out of order", {{48, 16, false}, {0, 24, true}, {24, 24, true}}, 3, 64, 1, 0, 0, 0, 40 + 8 + 24},
		{"duplicate dropped, datagram completes", {{0, 24, true}, {0, 24, true}, {24, 8, false}}, 3, 32, 1, 0,
		 0, 0, 40 + 8 + 24},
		{"overlap destroys the queue", {{0, 24, true}, {16, 24, false}}, 2, 0, 0, 1, 1, 0, 0},
		{"last fragment cutting what came", {{0, 32, true}, {16, 8, false}}, 2, 0, 0, 1, 0, 0, 0},
		{"CE with ECT(0) gives CE", {{0, 16, true, 3}, {16, 8, false, 2}}, 2, 24, 1, 0, 0, 3, 40 + 8 + 16},
		{"not-ECT with ECT(0) fails", {{0, 16, true, 0}, {16, 8, false, 2}}, 2, 0, 0, 1, 0, 0, 0},
	};
	for (auto &c : cases) {
		pr_info("ip6_reassembly test: %s\n", c.what);
		handler_seen = {};
		const u32 id = next_id++;
		counters b = snapshot(e);
		for (int i = 0; i < c.n; i++) {
			struct sk_buff *skb = fragment(e.dev, c.p[i], id);
			KTEST_ASSERT(t, skb);
			receive(e.dev, skb, &e.local);
		}
		counters d = since(e, b);
		KTEST_EXPECT_EQ(t, d.reqds, c.n);
		KTEST_EXPECT_EQ(t, d.oks, c.oks);
		KTEST_EXPECT_EQ(t, d.fails, c.fails);
		KTEST_EXPECT_EQ(t, d.overlaps, c.overlaps);
		KTEST_EXPECT_EQ(t, handler_seen.calls, c.len ? 1 : 0);
		if (!c.len)
			continue;
		KTEST_EXPECT(t, whole(handler_seen, id, c.len));
		KTEST_EXPECT(t, handler_seen.flags & IP6SKB_FRAGMENTED);
		KTEST_EXPECT_EQ(t, handler_seen.nhoff, 6);
		KTEST_EXPECT_EQ(t, handler_seen.frag_max_size, c.frag_max_size);
		KTEST_EXPECT_EQ(t, handler_seen.tclass & 3, c.ecn);
	}

	// An atomic fragment is a datagram at once, its fragment header
	// passed over.
	handler_seen = {};
	const u32 id = next_id++;
	counters b = snapshot(e);
	receive(e.dev, fragment(e.dev, {0, 20, false}, id), &e.local);
	KTEST_EXPECT_EQ(t, since(e, b).oks, 1);
	KTEST_EXPECT_EQ(t, handler_seen.calls, 1);
	KTEST_EXPECT(t, whole(handler_seen, id, 20));
	KTEST_EXPECT_EQ(t, handler_seen.nhoff, 40);
	KTEST_EXPECT(t, handler_seen.flags & IP6SKB_FRAGMENTED);
	KTEST_EXPECT_EQ(t, handler_seen.frag_max_size, 40 + 8 + 20);
}

KTEST(ip6_reassembly, bad_fragments_draw_problems)
{
	env e(t);
	KTEST_ASSERT(t, e.ok);

	struct prob_case {
		const char *what;
		piece p;
		u8 upper;
		u8 code;
		u32 pointer;
	} cases[] = {
		{"non-last fragment not a multiple of 8", {0, 20, true}, PROTO_TEST, ICMPV6_HDR_FIELD, 4},
		{"first fragment cutting the TCP header", {0, 16, true}, NEXTHDR_TCP, ICMPV6_HDR_INCOMP, 0},
		{"end past 65535", {65528, 16, false}, PROTO_TEST, ICMPV6_HDR_FIELD, 40 + 2},
	};
	for (auto &c : cases) {
		pr_info("ip6_reassembly test: %s\n", c.what);
		handler_seen = {};
		const u32 before = icmp_count(ICMPV6_PARAMPROB, c.code);
		counters b = snapshot(e);
		receive(e.dev, fragment(e.dev, c.p, next_id++, c.upper), &e.local);
		KTEST_EXPECT_EQ(t, icmp_count(ICMPV6_PARAMPROB, c.code) - before, 1u);
		KTEST_EXPECT_EQ(t, icmp_last_info(), c.pointer);
		KTEST_EXPECT_EQ(t, since(e, b).hdrerr, 1);
		KTEST_EXPECT_EQ(t, handler_seen.calls, 0);
	}
}

KTEST(ip6_reassembly, link_local_datagrams_are_kept_apart_by_interface)
{
	env e(t);
	KTEST_ASSERT(t, e.ok);

	const struct in6_addr ll = a6({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2});
	const u32 id = next_id++;
	receive(e.dev, fragment(e.dev, {0, 16, true}, id, PROTO_TEST, ll), &e.local);
	receive(e.lo, fragment(e.lo, {16, 8, false}, id, PROTO_TEST, ll), &e.local);
	KTEST_EXPECT_EQ(t, handler_seen.calls, 0);
	receive(e.dev, fragment(e.dev, {16, 8, false}, id, PROTO_TEST, ll), &e.local);
	KTEST_EXPECT_EQ(t, handler_seen.calls, 1);
	KTEST_EXPECT(t, whole(handler_seen, id, 24));
	receive(e.lo, fragment(e.lo, {0, 16, true}, id, PROTO_TEST, ll), &e.local);
	KTEST_EXPECT_EQ(t, handler_seen.calls, 2);
	KTEST_EXPECT(t, whole(handler_seen, id, 24));
}

KTEST(ip6_reassembly, queues_expire_and_respect_the_budget)
{
	env e(t);
	KTEST_ASSERT(t, e.ok);
	struct fqdir *dir = ip6_frags_dir(&init_net);
	KTEST_ASSERT(t, dir);
	KTEST_EXPECT_EQ(t, dir->timeout, 60 * HZ);
	const int timeout = dir->timeout;
	const long high = dir->high_thresh;

	// Time exceeded goes out only when the first fragment came.
	dir->timeout = HZ / 20;
	struct expire_case {
		piece p;
		u32 icmp;
	} cases[] = {{{0, 16, true}, 1}, {{16, 16, true}, 0}};
	for (auto &c : cases) {
		const long mem = frag_mem_limit(dir);
		const u32 before = icmp_count(ICMPV6_TIME_EXCEED, ICMPV6_EXC_FRAGTIME);
		counters b = snapshot(e);
		receive(e.dev, fragment(e.dev, c.p, next_id++), &e.local);
		KTEST_EXPECT(t, frag_mem_limit(dir) > mem);
		msleep(400);
		counters d = since(e, b);
		KTEST_EXPECT_EQ(t, d.timeouts, 1);
		KTEST_EXPECT_EQ(t, d.fails, 1);
		KTEST_EXPECT_EQ(t, icmp_count(ICMPV6_TIME_EXCEED, ICMPV6_EXC_FRAGTIME) - before, c.icmp);
		KTEST_EXPECT_EQ(t, frag_mem_limit(dir), mem);
	}
	dir->timeout = timeout;

	// No budget: no queue, the fragment fails at once.
	dir->high_thresh = 0;
	counters b = snapshot(e);
	receive(e.dev, fragment(e.dev, {0, 16, true}, next_id++), &e.local);
	KTEST_EXPECT_EQ(t, since(e, b).fails, 1);
	dir->high_thresh = high;
	// An atomic fragment needs no queue.
	handler_seen = {};
	dir->high_thresh = 0;
	receive(e.dev, fragment(e.dev, {0, 8, false}, next_id++), &e.local);
	dir->high_thresh = high;
	KTEST_EXPECT_EQ(t, handler_seen.calls, 1);
}

} // namespace reassembly_ktest
