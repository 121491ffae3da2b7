// In-kernel tests of what user space cannot reach directly: IPv4
// identification numbers as the clock moves, and the route message a dump
// of cloned routes makes of a learned exception, on an Ethernet test
// device holding 10.9.0.1/24.
#include <korvu/errno.h>
#include <korvu/ip.h>
#include <korvu/ip_fib.h>
#include <korvu/jiffies.h>
#include <korvu/ktest.h>
#include <korvu/net_namespace.h>
#include <korvu/netlink.h>
#include <korvu/route.h>
#include <korvu/rtnetlink.h>
#include <korvu/skbuff.h>
#include <uapi/korvu/rtnetlink.h>

#include "ipv4_test_dev.h"

namespace route_query_ktest {

namespace {

using ipv4_test_dev::ip;

// The identification of the next packet of the flow, and the jiffy it
// was taken in; false when the clock moved during the call, which makes
// the jiffy unknown.
bool ident(struct iphdr *iph, int segs, u16 *id, unsigned long *when)
{
	unsigned long before = jiffies;

	__ip_select_ident(&init_net, iph, segs);
	*id = ntohs(iph->id);
	*when = before;
	return jiffies == before;
}

void wait_for_jiffy(unsigned long j)
{
	while (time_before(jiffies, j))
		cpu_relax();
}

} // namespace

// Within one jiffy a flow's numbers follow each other, a burst taking
// one per segment; a flow idle for k jiffies skips a random amount below
// k, so exactly nothing after one jiffy.
KTEST(route_query, identifiers_follow_the_clock)
{
	struct iphdr iph = {};
	iph.daddr = ip(10, 60, 0, 1);
	iph.saddr = ip(10, 60, 0, 2);
	iph.protocol = 17;

	u16 a = 0, b = 0, c = 0;
	unsigned long ja = 0, jb = 0, jc = 0;
	int samples = 0;
	for (int tries = 0; tries < 100 && samples < 5; tries++) {
		if (!ident(&iph, 1, &a, &ja) || !ident(&iph, 3, &b, &jb) || !ident(&iph, 1, &c, &jc))
			continue;
		if (ja != jb || jb != jc)
			continue;
		KTEST_EXPECT_EQ(t, (u16)(b - a), 1);
		KTEST_EXPECT_EQ(t, (u16)(c - b), 3);
		samples++;
	}
	KTEST_EXPECT_EQ(t, samples, 5);

	// Idle gaps of 1 to 6 jiffies since the previous number.
	int measured = 0;
	for (int tries = 0; tries < 60 && measured < 12; tries++) {
		unsigned long k = 1 + (unsigned long)(tries % 6);
		u16 prev, next;
		unsigned long jprev, jnext;

		if (!ident(&iph, 1, &prev, &jprev))
			continue;
		wait_for_jiffy(jprev + k);
		if (!ident(&iph, 1, &next, &jnext))
			continue;
		unsigned long gap = jnext - jprev;
		u16 skipped = (u16)(next - prev - 1);
		KTEST_EXPECT_LT(t, (unsigned long)skipped, gap);
		if (gap == 1)
			KTEST_EXPECT_EQ(t, skipped, 0);
		measured++;
	}
	KTEST_EXPECT_EQ(t, measured, 12);

	// The namespace drew its key at the first use.
	KTEST_EXPECT(t, init_net.ipv4.ip_id_key.key[0] || init_net.ipv4.ip_id_key.key[1]);
}

// A live exception behind a route's next hop is dumped as a cloned
// host route carrying what was learned; one already passed by the start
// index is counted but not sent again, and an expired one is left out.
KTEST(route_query, exceptions_in_a_dump_of_cloned_routes)
{
	struct net_device *dev = ipv4_test_dev::create_addressed(t);
	KTEST_ASSERT(t, dev);
	const __be32 d = ip(10, 9, 0, 7), gone = ip(10, 9, 0, 8);

	struct flowi4 fl4 = {};
	fl4.daddr = d;
	struct fib_result res = {};
	rcu_read_lock();
	struct rtable *plain = ip_route_output_key_hash_rcu(&init_net, &fl4, &res, nullptr);
	rcu_read_unlock();
	KTEST_ASSERT(t, !IS_ERR(plain));
	KTEST_ASSERT(t, res.nhc && res.fi);
	struct fib_info *fi = res.fi;

	update_or_create_fnhe(res.nhc, d, 0, 1400, true, jiffies + 600 * HZ);
	update_or_create_fnhe(res.nhc, gone, 0, 1300, false, jiffies + 600 * HZ);
	// Entries bound to both exceptions, then the second one expires.
	struct rtable *learned = ip_route_output_key(&init_net, &fl4);
	struct flowi4 fl4_gone = {};
	fl4_gone.daddr = gone;
	struct rtable *gone_rt = ip_route_output_key(&init_net, &fl4_gone);
	KTEST_ASSERT(t, !IS_ERR(learned) && !IS_ERR(gone_rt));
	rcu_read_lock();
	struct fib_nh_exception *fnhe = find_exception(res.nhc, gone);
	KTEST_EXPECT(t, fnhe != nullptr);
	rcu_read_unlock();
	// Expired, but still in the bucket: only the dump's own test sees it.
	if (fnhe)
		fnhe->fnhe_expires = jiffies - 1;

	struct sk_buff *in = alloc_skb(64, GFP_KERNEL);
	struct sk_buff *out = alloc_skb(NLMSG_GOODSIZE, GFP_KERNEL);
	KTEST_ASSERT(t, in && out);
	in->sk = init_net.rtnl;
	NETLINK_CB(in).portid = 0;
	struct nlmsghdr req = {};
	req.nlmsg_seq = 77;
	struct netlink_callback cb = {};
	cb.skb = in;
	cb.nlh = &req;

	int index = 0;
	KTEST_EXPECT_EQ(t, fib_dump_info_fnhe(out, &cb, RT_TABLE_MAIN, fi, &index, 0, NLM_F_MULTI), 0);
	KTEST_EXPECT_EQ(t, index, 2);
	KTEST_ASSERT(t, out->len > 0);
	auto *nlh = (struct nlmsghdr *)out->data;
	KTEST_EXPECT_EQ(t, nlh->nlmsg_len, out->len);
	KTEST_EXPECT_EQ(t, nlh->nlmsg_type, RTM_NEWROUTE);
	KTEST_EXPECT_EQ(t, nlh->nlmsg_seq, 77U);
	KTEST_EXPECT(t, nlh->nlmsg_flags & NLM_F_MULTI);
	auto *rtm = (struct rtmsg *)nlmsg_data(nlh);
	KTEST_EXPECT_EQ(t, rtm->rtm_dst_len, 32);
	KTEST_EXPECT_EQ(t, rtm->rtm_type, RTN_UNICAST);
	KTEST_EXPECT(t, rtm->rtm_flags & RTM_F_CLONED);
	struct nlattr *tb[RTA_MAX + 1] = {};
	KTEST_ASSERT(t, nlmsg_parse_deprecated(nlh, sizeof(*rtm), tb, RTA_MAX, nullptr, nullptr) == 0);
	KTEST_EXPECT(t, tb[RTA_DST] && nla_get_in_addr(tb[RTA_DST]) == d);
	KTEST_EXPECT(t, tb[RTA_OIF] && (int)nla_get_u32(tb[RTA_OIF]) == dev->ifindex);
	KTEST_EXPECT(t, tb[RTA_TABLE] && nla_get_u32(tb[RTA_TABLE]) == RT_TABLE_MAIN);
	KTEST_EXPECT(t, !tb[RTA_SRC] && !tb[RTA_IIF] && !tb[RTA_PREFSRC]);
	KTEST_ASSERT(t, tb[RTA_METRICS] && tb[RTA_CACHEINFO]);
	struct nlattr *mx[RTAX_MAX + 1] = {};
	KTEST_ASSERT(t, nla_parse_nested_deprecated(mx, RTAX_MAX, tb[RTA_METRICS], nullptr, nullptr) == 0);
	KTEST_EXPECT(t, mx[RTAX_MTU] && nla_get_u32(mx[RTAX_MTU]) == 1400);
	KTEST_EXPECT(t, mx[RTAX_LOCK] && (nla_get_u32(mx[RTAX_LOCK]) & (1U << RTAX_MTU)));
	struct rta_cacheinfo ci;
	memcpy(&ci, nla_data(tb[RTA_CACHEINFO]), sizeof(ci));
	KTEST_EXPECT_GT(t, ci.rta_expires, 0);

	// Resuming after both sends nothing more.
	skb_trim(out, 0);
	index = 0;
	KTEST_EXPECT_EQ(t, fib_dump_info_fnhe(out, &cb, RT_TABLE_MAIN, fi, &index, 2, NLM_F_MULTI), 0);
	KTEST_EXPECT_EQ(t, index, 2);
	KTEST_EXPECT_EQ(t, out->len, 0U);
	// A full buffer stops the dump with -EMSGSIZE and leaves nothing half
	// written.
	skb_trim(out, 0);
	skb_put(out, skb_tailroom(out) - 40);
	unsigned int full = out->len;
	index = 0;
	KTEST_EXPECT_EQ(t, fib_dump_info_fnhe(out, &cb, RT_TABLE_MAIN, fi, &index, 0, NLM_F_MULTI), -EMSGSIZE);
	KTEST_EXPECT_EQ(t, out->len, full);

	kfree_skb(in);
	kfree_skb(out);
	ip_rt_put(plain);
	ip_rt_put(learned);
	ip_rt_put(gone_rt);
	ipv4_test_dev::destroy(dev);
}

} // namespace route_query_ktest
