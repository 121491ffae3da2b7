// In-kernel tests of the IPv6 routing tables: a new namespace gets its
// own main and local tables, routes in it reach the namespace's FIB
// listeners and route-message group, and the namespace goes away with
// its tables; hardware-flag reports follow the namespace's notify mode.
#include <korvu/errno.h>
#include <korvu/ip6_fib.h>
#include <korvu/jiffies.h>
#include <korvu/ktest.h>
#include <korvu/net.h>
#include <korvu/net_namespace.h>
#include <korvu/netlink.h>
#include <korvu/notifier.h>
#include <korvu/rwsem.h>
#include <korvu/sched.h>
#include <korvu/socket.h>
#include <korvu/uio.h>
#include <korvu/user_namespace.h>
#include <uapi/korvu/netlink.h>
#include <uapi/korvu/rtnetlink.h>

#include "../../core/tests/net_namespace_ktest.h"
#include "ip6_fib_ktest.h"

namespace ip6_fib_ktest {

namespace {

struct in6_addr prefix(u8 b0, u8 b1, u8 b2, u8 b3)
{
	struct in6_addr a = {};
	a.s6_addr[0] = b0;
	a.s6_addr[1] = b1;
	a.s6_addr[2] = b2;
	a.s6_addr[3] = b3;
	return a;
}

using namespace ip6_fib_ktest_util;




} // namespace

KTEST(ip6_fib, each_namespace_has_its_tables)
{
	KTEST_ASSERT(t, nets_settle_to(1));
	KTEST_ASSERT(t, fib6_get_table(&init_net, RT6_TABLE_MAIN) != nullptr);

	struct net *net = copy_net_ns(CL_NEW_NET_NS, &init_user_ns, &init_net);
	KTEST_ASSERT(t, !IS_ERR(net));
	struct fib6_table *main_tb = fib6_get_table(net, 0);
	struct fib6_table *local_tb = fib6_get_table(net, RT6_TABLE_LOCAL);
	KTEST_ASSERT(t, main_tb && local_tb);
	KTEST_EXPECT(t, main_tb != fib6_get_table(&init_net, RT6_TABLE_MAIN));
	KTEST_EXPECT_EQ(t, main_tb->tb6_id, 254U);
	KTEST_EXPECT_EQ(t, (int)main_tb->tb6_root.fn_flags, FN_TABLE_ROOT | FN_TREE_ROOT | FN_HAS_ROUTES);
	KTEST_EXPECT(t, main_tb->tb6_root.leaf == net->ipv6.fib6_null_entry);
	KTEST_EXPECT_EQ(t, net->ipv6.sysctl.multipath_hash_fields, 7U);
	KTEST_ASSERT(t, net->ipv6.notifier_ops != nullptr);
	KTEST_EXPECT_EQ(t, net->ipv6.notifier_ops->family, AF_INET6);

	struct fib6_table *extra = fib6_new_table(net, 1000);
	KTEST_ASSERT(t, extra != nullptr);
	KTEST_EXPECT(t, fib6_get_table(net, 1000) == extra);
	KTEST_EXPECT(t, fib6_get_table(&init_net, 1000) == nullptr);

	/* Routes reach the namespace's listeners and message group. */
	seen = {};
	KTEST_ASSERT_EQ(t, register_fib_notifier(net, &fib_nb, nullptr, nullptr), 0);
	struct socket *sock;
	KTEST_ASSERT_EQ(t, sock_create_kern(net, AF_NETLINK, SOCK_RAW, NETLINK_ROUTE, &sock), 0);
	KTEST_EXPECT_EQ(t, join(sock, RTNLGRP_IPV6_ROUTE), 0);

	struct fib6_info *a = route(extra, prefix(0x20, 0x01, 0x0d, 0xb8), 32, 10);
	struct fib6_info *b = route(extra, prefix(0x20, 0x01, 0x0d, 0xb8), 32, 20);
	KTEST_ASSERT(t, a && b);
	KTEST_EXPECT_EQ(t, add(net, a), 0);
	KTEST_EXPECT_EQ(t, add(net, b), 0);
	/* Only a new chain head is announced to listeners. */
	KTEST_EXPECT_EQ(t, seen.replace, 1);
	KTEST_EXPECT_EQ(t, next_message(sock), RTM_NEWROUTE);
	KTEST_EXPECT_EQ(t, next_message(sock), RTM_NEWROUTE);
	KTEST_EXPECT_EQ(t, extra->fib_seq, 1U);

	rcu_read_lock();
	struct fib6_node *fn = fib6_node_lookup(&extra->tb6_root, &a->fib6_dst.addr, nullptr);
	rcu_read_unlock();
	KTEST_EXPECT(t, fn == a->fib6_node);

	/* The head's removal announces its successor, the last one a
	 * deletion. */
	KTEST_EXPECT_EQ(t, del(net, a), 0);
	KTEST_EXPECT_EQ(t, seen.replace, 2);
	KTEST_EXPECT_EQ(t, del(net, b), 0);
	KTEST_EXPECT_EQ(t, seen.del, 1);
	KTEST_EXPECT_EQ(t, seen.other, 0);
	KTEST_EXPECT_EQ(t, seen.append, 0);
	KTEST_EXPECT_EQ(t, next_message(sock), RTM_DELROUTE);
	KTEST_EXPECT_EQ(t, next_message(sock), RTM_DELROUTE);
	KTEST_EXPECT_EQ(t, net->ipv6.rt6_stats->fib_nodes, 0U);
	KTEST_EXPECT_EQ(t, net->ipv6.rt6_stats->fib_discarded_routes, 2U);
	fib6_info_release(a);
	fib6_info_release(b);

	sock_release(sock);
	KTEST_EXPECT_EQ(t, unregister_fib_notifier(net, &fib_nb), 0);
	put_net(net);
	KTEST_EXPECT(t, nets_settle_to(1));
}

KTEST(ip6_fib, hardware_flags_follow_the_notify_mode)
{
	struct net *net = copy_net_ns(CL_NEW_NET_NS, &init_user_ns, &init_net);
	KTEST_ASSERT(t, !IS_ERR(net));
	struct socket *sock;
	KTEST_ASSERT_EQ(t, sock_create_kern(net, AF_NETLINK, SOCK_RAW, NETLINK_ROUTE, &sock), 0);
	KTEST_EXPECT_EQ(t, join(sock, RTNLGRP_IPV6_ROUTE), 0);
	struct fib6_info *rt = route(net->ipv6.fib6_main_tbl, prefix(0x20, 0x01, 0x0d, 0xb8), 48, 1);
	KTEST_ASSERT(t, rt != nullptr);
	KTEST_EXPECT_EQ(t, add(net, rt), 0);
	KTEST_EXPECT_EQ(t, next_message(sock), RTM_NEWROUTE);

	struct {
		u8 mode;
		bool offload, trap, failed;
		int message; /* 0: none */
	} const steps[] = {
		{0, true, false, false, 0},		/* mode 0 never reports */
		{1, true, true, false, RTM_NEWROUTE},   /* mode 1: any change */
		{1, true, true, false, 0},		/* no change, no report */
		{2, false, true, false, 0},		/* mode 2: offload alone is quiet */
		{2, false, true, true, RTM_NEWROUTE},   /* the failure flag reports */
	};
	for (auto &s : steps) {
		WRITE_ONCE(net->ipv6.sysctl.fib_notify_on_flag_change, s.mode);
		fib6_info_hw_flags_set(net, rt, s.offload, s.trap, s.failed);
		KTEST_EXPECT_EQ(t, (int)rt->offload, (int)s.offload);
		KTEST_EXPECT_EQ(t, (int)rt->trap, (int)s.trap);
		KTEST_EXPECT_EQ(t, next_message(sock), s.message);
	}

	/* A private metric copy for one entry; the others keep the shared
	 * defaults. */
	struct fib6_info *other = route(net->ipv6.fib6_main_tbl, prefix(0x20, 0x01, 0x0d, 0xb9), 48, 1);
	KTEST_ASSERT(t, other != nullptr);
	fib6_metric_set(rt, RTAX_MTU, 1280);
	KTEST_EXPECT(t, rt->fib6_metrics != &dst_default_metrics);
	KTEST_EXPECT_EQ(t, rt->fib6_metrics->metrics[RTAX_MTU - 1], 1280U);
	KTEST_EXPECT(t, other->fib6_metrics == &dst_default_metrics);
	KTEST_EXPECT_EQ(t, dst_default_metrics.metrics[RTAX_MTU - 1], 0U);
	fib6_info_release(other);

	KTEST_EXPECT_EQ(t, del(net, rt), 0);
	fib6_info_release(rt);
	sock_release(sock);
	put_net(net);
}

} // namespace ip6_fib_ktest
