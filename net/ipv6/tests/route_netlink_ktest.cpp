// In-kernel tests of IPv6 route configuration and route messages: the
// route ioctls add (metric 0 becoming 1024, a loopback route becoming a
// reject route) and delete by request; the protocol switch refuses bad
// types and any row taking a permanent row's protocol; a route's dump that fills its
// buffer inside the route's exceptions resumes with the next one, skipping
// expired ones without repeating or losing any.
#include <korvu/errno.h>
#include <korvu/ip6_fib.h>
#include <korvu/ip6_route.h>
#include <korvu/ipv6.h>
#include <korvu/jiffies.h>
#include <korvu/ktest.h>
#include <korvu/net_namespace.h>
#include <korvu/netdevice.h>
#include <korvu/netlink.h>
#include <korvu/protocol.h>
#include <korvu/rculist.h>
#include <korvu/skbuff.h>
#include <korvu/slab.h>
#include <korvu/user_namespace.h>
#include <uapi/korvu/ipv6_route.h>
#include <uapi/korvu/netlink.h>
#include <uapi/korvu/route.h>
#include <uapi/korvu/rtnetlink.h>
#include <uapi/korvu/sockios.h>

#include "../../core/tests/net_namespace_ktest.h"

namespace route_netlink_ktest {

namespace {

struct in6_addr addr(u8 b0, u8 b1, u8 b2, u8 b3, u8 last = 0)
{
	struct in6_addr a = {};
	a.s6_addr[0] = b0;
	a.s6_addr[1] = b1;
	a.s6_addr[2] = b2;
	a.s6_addr[3] = b3;
	a.s6_addr[15] = last;
	return a;
}

struct fib6_info *locate(struct fib6_table *tb, const struct in6_addr &dst, int plen)
{
	rcu_read_lock();
	struct fib6_node *fn = fib6_locate(&tb->tb6_root, &dst, plen, nullptr, 0, true);
	struct fib6_info *leaf = fn ? rcu_dereference(fn->leaf) : nullptr;
	rcu_read_unlock();
	return leaf;
}

/* The messages in a buffer: how many, and the last one's header. */
int messages(struct sk_buff *skb, int from, const struct nlmsghdr **last)
{
	int n = 0, len = (int)skb->len - from;
	for (auto *nlh = (const struct nlmsghdr *)(skb->data + from); NLMSG_OK(nlh, len); nlh = NLMSG_NEXT(nlh, len)) {
		*last = nlh;
		n++;
	}
	return n;
}

} // namespace

KTEST(route_netlink, route_ioctls_add_and_delete)
{
	struct net *net = copy_net_ns(CL_NEW_NET_NS, &init_user_ns, &init_net);
	KTEST_ASSERT(t, !IS_ERR(net));
	KTEST_ASSERT(t, net->loopback_dev != nullptr);

	struct in6_rtmsg m = {};
	m.rtmsg_dst = addr(0x20, 0x01, 0x0d, 0xb8);
	m.rtmsg_dst_len = 64;
	m.rtmsg_flags = RTF_UP;
	m.rtmsg_ifindex = net->loopback_dev->ifindex;

	KTEST_EXPECT_EQ(t, ipv6_route_ioctl(net, SIOCGIFADDR, &m), -EINVAL);
	KTEST_ASSERT_EQ(t, ipv6_route_ioctl(net, SIOCADDRT, &m), 0);
	struct fib6_info *rt = locate(net->ipv6.fib6_main_tbl, m.rtmsg_dst, 64);
	KTEST_ASSERT(t, rt != nullptr && rt != net->ipv6.fib6_null_entry);
	KTEST_EXPECT_EQ(t, rt->fib6_metric, 1024U);
	KTEST_EXPECT_EQ(t, rt->fib6_table->tb6_id, (u32)RT6_TABLE_MAIN);
	KTEST_EXPECT_EQ(t, (int)rt->fib6_protocol, RTPROT_BOOT);
	/* Through loopback to a non-loopback prefix would loop. */
	KTEST_EXPECT_EQ(t, rt->fib6_flags, (u32)(RTF_REJECT | RTF_NONEXTHOP));

	/* The same route again: it exists; then deleted, then not found. */
	KTEST_EXPECT_EQ(t, ipv6_route_ioctl(net, SIOCADDRT, &m), -EEXIST);
	KTEST_EXPECT_EQ(t, ipv6_route_ioctl(net, SIOCDELRT, &m), 0);
	KTEST_EXPECT(t, locate(net->ipv6.fib6_main_tbl, m.rtmsg_dst, 64) != rt);
	KTEST_EXPECT_EQ(t, ipv6_route_ioctl(net, SIOCDELRT, &m), -ESRCH);

	/* Bits past the prefix are not part of the key. */
	m.rtmsg_dst.s6_addr[9] = 0xff;
	m.rtmsg_metric = 5;
	KTEST_ASSERT_EQ(t, ipv6_route_ioctl(net, SIOCADDRT, &m), 0);
	rt = locate(net->ipv6.fib6_main_tbl, addr(0x20, 0x01, 0x0d, 0xb8), 64);
	KTEST_ASSERT(t, rt != nullptr && rt != net->ipv6.fib6_null_entry);
	KTEST_EXPECT_EQ(t, rt->fib6_metric, 5U);
	KTEST_EXPECT_EQ(t, (int)rt->fib6_dst.addr.s6_addr[9], 0);
	KTEST_EXPECT_EQ(t, ipv6_route_ioctl(net, SIOCDELRT, &m), 0);

	put_net(net);
	KTEST_EXPECT(t, nets_settle_to(1));
}

KTEST(route_netlink, protocol_switch_guards_its_rows)
{
	static struct proto fake_prot = {};
	static struct inet_protosw permanent = {};
	static struct inet_protosw again = {};
	static struct inet_protosw later = {};
	static struct inet_protosw bad = {};
	static bool registered;

	/* Rows of an otherwise unused type; a permanent row stays for good,
	 * so it is registered once per boot. */
	permanent.type = SOCK_PACKET;
	permanent.protocol = 200;
	permanent.prot = &fake_prot;
	permanent.flags = INET_PROTOSW_PERMANENT;
	if (!registered) {
		KTEST_EXPECT_EQ(t, inet6_register_protosw(&permanent), 0);
		registered = true;
	}
	again = permanent;
	KTEST_EXPECT_EQ(t, inet6_register_protosw(&again), -EPERM);

	/* No row may take a permanent row's protocol; another protocol goes
	 * behind the permanent rows and leaves again. */
	later.type = SOCK_PACKET;
	later.protocol = 200;
	later.prot = &fake_prot;
	later.flags = 0;
	KTEST_EXPECT_EQ(t, inet6_register_protosw(&later), -EPERM);
	later.protocol = 201;
	KTEST_ASSERT_EQ(t, inet6_register_protosw(&later), 0);
	inet6_unregister_protosw(&later);
	KTEST_EXPECT_EQ(t, inet6_register_protosw(&later), 0);
	inet6_unregister_protosw(&later);

	bad.type = 11;
	bad.protocol = 1;
	bad.prot = &fake_prot;
	KTEST_EXPECT_EQ(t, inet6_register_protosw(&bad), -EINVAL);

	/* A permanent row is not unregistered. */
	inet6_unregister_protosw(&permanent);
	KTEST_EXPECT_EQ(t, inet6_register_protosw(&again), -EPERM);
}

KTEST(route_netlink, exception_dump_resumes_after_the_last_sent)
{
	struct net *net = copy_net_ns(CL_NEW_NET_NS, &init_user_ns, &init_net);
	KTEST_ASSERT(t, !IS_ERR(net));

	struct fib6_info *rt = fib6_info_alloc(GFP_KERNEL, true);
	KTEST_ASSERT(t, rt != nullptr);
	rt->fib6_table = net->ipv6.fib6_main_tbl;
	rt->fib6_dst.addr = addr(0x20, 0x01, 0x0d, 0xb8);
	rt->fib6_dst.plen = 64;
	rt->fib6_metric = 1024;
	rt->fib6_type = RTN_UNICAST;
	rt->fib6_protocol = RTPROT_STATIC;

	/* Three exceptions in one chain, the middle one expired. */
	auto *bucket = (struct rt6_exception_bucket *)kzalloc(
		sizeof(struct rt6_exception_bucket) * FIB6_EXCEPTION_BUCKET_SIZE, GFP_KERNEL);
	KTEST_ASSERT(t, bucket != nullptr);
	struct rt6_exception ex[3] = {};
	struct rt6_info *clone[3] = {};
	for (int i = 2; i >= 0; i--) {
		clone[i] = (struct rt6_info *)kzalloc(sizeof(struct rt6_info), GFP_KERNEL);
		KTEST_ASSERT(t, clone[i] != nullptr);
		dst_init(&clone[i]->dst, &dst_blackhole_ops, nullptr, DST_OBSOLETE_NONE, DST_NOCOUNT);
		clone[i]->rt6i_dst.addr = addr(0x20, 0x01, 0x0d, 0xb8, (u8)(i + 1));
		clone[i]->rt6i_dst.plen = 128;
		clone[i]->rt6i_flags = RTF_CACHE | RTF_EXPIRES;
		clone[i]->dst.expires = i == 1 ? jiffies - 1 : jiffies + 100 * HZ;
		ex[i].rt6i = clone[i];
		hlist_add_head_rcu(&ex[i].hlist, &bucket[0].chain);
	}
	rcu_assign_pointer(rt->fib6_nh->rt6i_exception_bucket, bucket);

	struct nlmsghdr req = {};
	req.nlmsg_seq = 42;
	struct netlink_callback cb = {};
	cb.nlh = &req;
	cb.skb = alloc_skb(64, GFP_KERNEL);
	KTEST_ASSERT(t, cb.skb != nullptr);

	struct rt6_rtnl_dump_arg arg = {};
	arg.cb = &cb;
	arg.net = net;
	arg.filter.dump_routes = true;
	arg.filter.dump_exceptions = true;

	/* The sizes of the route's message and of one exception's. */
	struct sk_buff *probe = alloc_skb(8192, GFP_KERNEL);
	KTEST_ASSERT(t, probe != nullptr);
	arg.skb = probe;
	KTEST_EXPECT_EQ(t, rt6_dump_route(rt, &arg, 0), -1);
	const struct nlmsghdr *last = nullptr;
	KTEST_ASSERT_EQ(t, messages(probe, 0, &last), 3);
	const unsigned int route_len = NLMSG_ALIGN(((const struct nlmsghdr *)probe->data)->nlmsg_len);
	const unsigned int ex_len = NLMSG_ALIGN(last->nlmsg_len);
	kfree_skb(probe);

	/* Room for the route and one exception and a half. */
	struct sk_buff *skb = alloc_skb(8192, GFP_KERNEL);
	KTEST_ASSERT(t, skb != nullptr);
	const unsigned int pad = skb_tailroom(skb) - (route_len + ex_len + ex_len / 2);
	skb_put(skb, pad);
	arg.skb = skb;
	/* Sent: the route and the first exception; passed: the expired
	 * one. */
	KTEST_EXPECT_EQ(t, rt6_dump_route(rt, &arg, 0), 3);
	KTEST_EXPECT_EQ(t, messages(skb, (int)pad, &last), 2);
	kfree_skb(skb);

	skb = alloc_skb(8192, GFP_KERNEL);
	KTEST_ASSERT(t, skb != nullptr);
	arg.skb = skb;
	KTEST_EXPECT_EQ(t, rt6_dump_route(rt, &arg, 3), -1);
	KTEST_ASSERT_EQ(t, messages(skb, 0, &last), 1);
	const auto *rtm = (const struct rtmsg *)nlmsg_data(last);
	KTEST_EXPECT_EQ(t, (int)rtm->rtm_dst_len, 128);
	KTEST_EXPECT(t, rtm->rtm_flags & RTM_F_CLONED);
	KTEST_EXPECT_EQ(t, last->nlmsg_seq, 42U);
	KTEST_EXPECT(t, last->nlmsg_flags & NLM_F_MULTI);
	const struct nlattr *dst = nlmsg_find_attr(last, sizeof(struct rtmsg), RTA_DST);
	KTEST_ASSERT(t, dst != nullptr);
	KTEST_EXPECT_EQ(t, (int)((const u8 *)nla_data(dst))[15], 3);
	kfree_skb(skb);

	/* Exceptions only: the route's own message is left out and the
	 * messages say they were filtered. */
	arg.filter.dump_routes = false;
	skb = alloc_skb(8192, GFP_KERNEL);
	KTEST_ASSERT(t, skb != nullptr);
	arg.skb = skb;
	KTEST_EXPECT_EQ(t, rt6_dump_route(rt, &arg, 0), -1);
	KTEST_EXPECT_EQ(t, messages(skb, 0, &last), 2);
	KTEST_EXPECT(t, last->nlmsg_flags & NLM_F_DUMP_FILTERED);
	kfree_skb(skb);
	kfree_skb(cb.skb);

	/* The entry frees the buckets; the entries are the test's own. */
	for (int i = 0; i < 3; i++)
		hlist_del_rcu(&ex[i].hlist);
	fib6_info_release(rt);
	synchronize_rcu();
	for (int i = 0; i < 3; i++)
		kfree(clone[i]);
	put_net(net);
	KTEST_EXPECT(t, nets_settle_to(1));
}

} // namespace route_netlink_ktest
