// In-kernel tests of whole-table passes over the IPv6 routing tables in a
// fresh namespace: the cleaner and the flush, the collector's timer
// deleting an expired route and telling listeners, the replay a new FIB
// listener gets, a lookup through a policy rule to a table of its own,
// and the /proc/net/ipv6_route lines, the main then the local table.
#include <korvu/errno.h>
#include <korvu/fib_rules.h>
#include <korvu/guard.h>
#include <korvu/ip6_fib.h>
#include <korvu/jiffies.h>
#include <korvu/ktest.h>
#include <korvu/net.h>
#include <korvu/net_namespace.h>
#include <korvu/netdevice.h>
#include <korvu/netlink.h>
#include <korvu/notifier.h>
#include <korvu/proc_fs.h>
#include <korvu/rtnetlink.h>
#include <korvu/sched.h>
#include <korvu/seq_file.h>
#include <korvu/skbuff.h>
#include <korvu/slab.h>
#include <korvu/socket.h>
#include <korvu/string.h>
#include <korvu/uio.h>
#include <korvu/user_namespace.h>
#include <initializer_list>
#include <uapi/korvu/netlink.h>
#include <uapi/korvu/route.h>
#include <uapi/korvu/rtnetlink.h>

#include "ip6_fib_ktest.h"

namespace ip6_fib_walk_ktest {

namespace {

// Groups 3 to 6 stay zero, so addr(0x2001, 0x0db8, 5, 1) is 2001:db8:5::1. Leaving out the last
// two arguments gives a bare prefix such as 2001:db8::.
struct in6_addr addr(u16 g0, u16 g1, u16 g2 = 0, u16 g7 = 0)
{
	struct in6_addr a = {};
	const u16 g[8] = {g0, g1, g2, 0, 0, 0, 0, g7};
	for (int i = 0; i < 8; i++) {
		// Addresses are kept in network order, high byte first: 0x0db8 as group 1 puts 0x0d in
		// byte 2 and 0xb8 in byte 3.
		a.s6_addr[2 * i] = (u8)(g[i] >> 8);
		a.s6_addr[2 * i + 1] = (u8)g[i];
	}
	return a;
}

using namespace ip6_fib_ktest_util;




/* Every node of a table's trees. */
template <typename F> void each_node(struct fib6_node *root, F f)
{
	// An explicit stack instead of recursion keeps kernel stack use fixed. The 256 slots bound the
	// nodes waiting at one moment, not the nodes visited.
	struct fib6_node *todo[256];
	int n = 0;
	todo[n++] = root;
	while (n) {
		struct fib6_node *fn = todo[--n];
		f(fn);
		for (struct fib6_node *c : {fn->left, fn->right, fn->subtree})
			if (c && n < 256)
				todo[n++] = c;
	}
}

/* An empty table root lists its null entry. */
#define NULL_LINE                                                                                              \
	"00000000000000000000000000000000 00 00000000000000000000000000000000 00 "                             \
	"00000000000000000000000000000000 ffffffff 00000001 00000000 00200200         \n"

/* A rule request as `ip -6 rule` sends it. */
int rule_request(struct net *net, int type, u32 prio, u32 table, const struct in6_addr *src, u8 src_len, u8 tos,
		 int dscp)
{
	// Builds the netlink message by hand and calls the rule handler directly, returning its error.
	// A negative dscp leaves FRA_DSCP out, so that 0 can still be sent as a real value; src may be
	// null when src_len is 0.
	struct sk_buff *skb = nlmsg_new(512, GFP_KERNEL);
	struct netlink_ext_ack extack = {};
	if (!skb)
		return -ENOMEM;
	struct nlmsghdr *nlh = nlmsg_put(skb, 0, 1, type, sizeof(struct fib_rule_hdr), NLM_F_REQUEST | NLM_F_CREATE);
	auto *frh = (struct fib_rule_hdr *)nlmsg_data(nlh);
	memset(frh, 0, sizeof(*frh));
	frh->family = AF_INET6;
	frh->action = FR_ACT_TO_TBL;
	frh->src_len = src_len;
	frh->tos = tos;
	nla_put_u32(skb, FRA_PRIORITY, prio);
	nla_put_u32(skb, FRA_TABLE, table);
	if (src_len)
		nla_put(skb, FRA_SRC, 16, src);
	if (dscp >= 0)
		nla_put_u8(skb, FRA_DSCP, (u8)dscp);
	nlmsg_end(skb, nlh);
	// The handlers get no namespace argument and find it through the message's socket, so this
	// must be the tested namespace's own rtnetlink socket.
	skb->sk = net->rtnl;
	NETLINK_CB(skb).portid = 0;
	// A direct call bypasses the rtnetlink dispatch that would take this lock, so it is taken
	// here.
	rtnl_lock();
	const int err = type == RTM_NEWRULE ? fib_nl_newrule(skb, nlh, &extack) : fib_nl_delrule(skb, nlh, &extack);
	rtnl_unlock();
	kfree_skb(skb);
	return err;
}

struct fib_rule *rule_of_any(struct net *net)
{
	// list_first_entry does not check for an empty list, so at least one rule must exist when this
	// is called.
	return list_first_entry(&net->ipv6.fib6_rules_ops->rules_list, struct fib_rule, list);
}

// Gives the entry a full lookup picks, or null on error. No reference is taken and the RCU section
// is over on return, so the result is good for comparing with entries the caller holds, not for
// keeping.
struct fib6_info *lookup(struct net *net, const struct in6_addr &d, const struct in6_addr &s)
{
	struct flowi6 fl6 = {};
	struct fib6_result res = {};
	memcpy(fl6.daddr, &d, 16);
	memcpy(fl6.saddr, &s, 16);
	rcu_read_lock();
	// The flag says that saddr is filled in. Without it a rule with a source prefix would not
	// match, and the policy rule test would see main's route for both sources.
	const int err = fib6_lookup(net, 0, &fl6, &res, RT6_LOOKUP_F_HAS_SADDR);
	rcu_read_unlock();
	return err ? nullptr : res.f6i;
}

} // namespace

KTEST(ip6_fib_walk, cleaner_deletes_skips_groups_and_flush_stamps_every_node)
{
	struct net *net = copy_net_ns(CL_NEW_NET_NS, &init_user_ns, &init_net);
	KTEST_ASSERT(t, !IS_ERR(net));
	struct fib6_table *tb = net->ipv6.fib6_main_tbl;
	struct fib6_info *rts[6];
	const u16 g1[3] = {0x0db8, 0x0db9, 0x8db8};
	for (int i = 0; i < 3; i++) {
		rts[i] = route(tb, addr(0x2001, g1[i]), 48, 1, (u16)(i + 1));
		KTEST_ASSERT(t, rts[i] != nullptr);
		// The protocol field serves as a tag for the cleaner's callback below: 9 is deleted, 3 is
		// kept and 7 marks the group.
		rts[i]->fib6_protocol = (u8)(i == 1 ? 9 : 3);
		KTEST_ASSERT_EQ(t, add(net, rts[i]), 0);
	}
	/* A three-member group the callback is asked about once. */
	for (int i = 3; i < 6; i++) {
		// Same prefix and metric with different gateways, which is what makes the three entries
		// siblings of one group.
		rts[i] = route(tb, addr(0x2001, 0x0dba), 40, 5, (u16)(100 + i));
		KTEST_ASSERT(t, rts[i] != nullptr);
		rts[i]->fib6_protocol = 7;
		KTEST_ASSERT_EQ(t, add(net, rts[i]), 0);
	}
	// The count leaves out the entry itself, so a group of three shows 2.
	KTEST_EXPECT_EQ(t, rts[3]->fib6_nsiblings, 2U);

	// The callback is passed as a plain function pointer and cannot capture, so its counter is
	// static. It is cleared by hand because it would keep its value if the test ran again.
	static int group_calls;
	group_calls = 0;
	fib6_clean_all(
		net,
		[](struct fib6_info *rt, void *) {
			if (rt->fib6_protocol == 7) {
				group_calls++;
				// Skips the rest of the group; with a plain keep the callback would run for each
				// member and group_calls would be 3.
				return FIB6_CLEAN_SKIP_SIBLINGS;
			}
			return rt->fib6_protocol == 9 ? FIB6_CLEAN_DELETE : FIB6_CLEAN_KEEP;
		},
		nullptr);
	KTEST_EXPECT_EQ(t, group_calls, 1);
	KTEST_EXPECT(t, rts[0]->fib6_node != nullptr);
	// A null fib6_node means the entry is out of the tree. It can still be read because the test
	// holds its own reference.
	KTEST_EXPECT(t, rts[1]->fib6_node == nullptr);
	KTEST_EXPECT(t, rts[2]->fib6_node != nullptr);
	for (int i = 3; i < 6; i++)
		KTEST_EXPECT(t, rts[i]->fib6_node != nullptr);
	// A running pass links its walker here so that tree changes can adjust it; one left linked
	// would be followed after its pass had ended.
	KTEST_EXPECT(t, list_empty(&net->ipv6.fib6_walkers));

	fib6_flush_trees(net);
	// Read after the flush, this is the number the flush handed out, as nothing else changes
	// routes in this namespace.
	const int sernum = atomic_read(&net->ipv6.fib6_sernum);
	/* Cached routes check the serial number of their entry's node:
	 * every node with routes gets the new one. */
	unsigned int nodes = 0, stamped = 0;
	each_node(&tb->tb6_root, [&](struct fib6_node *fn) {
		if (fn->fn_flags & FN_HAS_ROUTES) {
			nodes++;
			stamped += fn->fn_sernum == sernum;
		}
	});
	// The four are the root with its null entry, the two /48 nodes the cleaner left, and the /40
	// node shared by the group. Nodes that only join branches carry no routes and are not counted.
	KTEST_EXPECT_EQ(t, nodes, 4U);
	KTEST_EXPECT_EQ(t, stamped, nodes);
	KTEST_EXPECT_EQ(t, net->ipv6.fib6_local_tbl->tb6_root.fn_sernum, sernum);

	for (auto *rt : rts) {
		// The cleaner has already taken rts[1] out, so only linked entries are deleted, while the
		// test's reference is dropped for all six.
		if (rt->fib6_node)
			KTEST_EXPECT_EQ(t, del(net, rt), 0);
		fib6_info_release(rt);
	}
	put_net(net);
}

KTEST(ip6_fib_walk, collector_timer_deletes_expired_routes)
{
	struct net *net = copy_net_ns(CL_NEW_NET_NS, &init_user_ns, &init_net);
	KTEST_ASSERT(t, !IS_ERR(net));
	struct socket *sock;
	KTEST_ASSERT_EQ(t, sock_create_kern(net, AF_NETLINK, SOCK_RAW, NETLINK_ROUTE, &sock), 0);
	KTEST_EXPECT_EQ(t, join(sock, RTNLGRP_IPV6_ROUTE), 0);
	seen = {};
	KTEST_ASSERT_EQ(t, register_fib_notifier(net, &fib_nb, nullptr, nullptr), 0);
	// Set before the adds, since adding an expiring route arms the timer with this interval. At a
	// tenth of a second, many runs fit into the five seconds allowed below.
	net->ipv6.sysctl.ip6_rt_gc_interval = HZ / 10;

	struct fib6_table *tb = net->ipv6.fib6_main_tbl;
	struct fib6_info *soon = route(tb, addr(0x2001, 0x0db8, 1), 48, 1);
	struct fib6_info *later = route(tb, addr(0x2001, 0x0db8, 2), 48, 1);
	struct fib6_info *plain = route(tb, addr(0x2001, 0x0db8, 3), 48, 1);
	KTEST_ASSERT(t, soon && later && plain);
	// Flag and time are set before the add, which is when an entry is put on the table's list for
	// the collector. This one expires after 50 ms, ahead of the first run at about 100 ms; the
	// next lasts an hour and keeps the timer needed.
	soon->fib6_flags |= RTF_EXPIRES;
	soon->expires = jiffies + HZ / 20;
	later->fib6_flags |= RTF_EXPIRES;
	later->expires = jiffies + 3600 * HZ;
	for (auto *rt : {soon, later, plain}) {
		KTEST_ASSERT_EQ(t, add(net, rt), 0);
		// Taking each message as it comes leaves the queue empty, so the next one read after the
		// wait must be the collector's delete.
		KTEST_EXPECT_EQ(t, next_message(sock), RTM_NEWROUTE);
	}
	KTEST_EXPECT(t, timer_pending(&net->ipv6.ip6_fib_timer));

	/* The timer fires (more than once: one route still expires). */
	const unsigned long deadline = jiffies + 5 * HZ;
	// The deadline turns a timer that never fires into failed checks rather than a hang;
	// time_before also copes with jiffies wrapping.
	while (soon->fib6_node && time_before(jiffies, deadline))
		schedule_timeout_uninterruptible(HZ / 20);
	/* The route leaves in the middle of a collection on another
	 * processor, which re-arms the timer and stamps its run only at its
	 * end: wait for that end. */
	spin_lock_bh(&net->ipv6.fib6_gc_lock);
	spin_unlock_bh(&net->ipv6.fib6_gc_lock);
	KTEST_EXPECT(t, soon->fib6_node == nullptr);
	KTEST_EXPECT(t, later->fib6_node != nullptr);
	KTEST_EXPECT(t, plain->fib6_node != nullptr);
	KTEST_EXPECT_EQ(t, next_message(sock), RTM_DELROUTE);
	KTEST_EXPECT_EQ(t, seen.del, 1);
	KTEST_EXPECT(t, timer_pending(&net->ipv6.ip6_fib_timer));
	KTEST_EXPECT(t, net->ipv6.ip6_rt_last_gc != 0);

	/* Nothing left to watch: the next collection stops the timer. */
	KTEST_EXPECT_EQ(t, del(net, later), 0);
	// Force makes the pass wait for fib6_gc_lock. An unforced one gives up when the lock is busy
	// and re-arms the timer, which would upset the next check.
	fib6_run_gc(0, net, true);
	KTEST_EXPECT(t, !timer_pending(&net->ipv6.ip6_fib_timer));
	KTEST_EXPECT(t, hlist_empty(&tb->tb6_gc_hlist));
	// Arms the timer even though no entry is waiting to expire.
	fib6_force_start_gc(net);
	KTEST_EXPECT(t, timer_pending(&net->ipv6.ip6_fib_timer));

	KTEST_EXPECT_EQ(t, del(net, plain), 0);
	// The collector already unlinked the first route and the test deleted the other two, so only
	// the references remain.
	for (auto *rt : {soon, later, plain})
		fib6_info_release(rt);
	KTEST_EXPECT_EQ(t, unregister_fib_notifier(net, &fib_nb), 0);
	sock_release(sock);
	put_net(net);
}

KTEST(ip6_fib_walk, new_listener_gets_one_replace_per_route_node)
{
	struct net *net = copy_net_ns(CL_NEW_NET_NS, &init_user_ns, &init_net);
	KTEST_ASSERT(t, !IS_ERR(net));
	struct fib6_table *tb = net->ipv6.fib6_main_tbl;
	struct fib6_table *extra = fib6_new_table(net, 100);
	KTEST_ASSERT(t, extra != nullptr);
	// Five routes on three nodes: two metrics under 2001:db8::/32, a group of two gateways under
	// 2001:db9::/48, and a default route on the root of table 100.
	struct fib6_info *rts[5] = {
		route(tb, addr(0x2001, 0x0db8), 32, 1),	   route(tb, addr(0x2001, 0x0db8), 32, 2),
		route(tb, addr(0x2001, 0x0db9), 48, 1, 1), route(tb, addr(0x2001, 0x0db9), 48, 1, 2),
		route(extra, addr(0, 0), 0, 1),
	};
	for (auto *rt : rts) {
		KTEST_ASSERT(t, rt != nullptr);
		KTEST_ASSERT_EQ(t, add(net, rt), 0);
	}
	// Cleared after the adds, and registered only now, so the counts come from the replay alone.
	seen = {};
	KTEST_ASSERT_EQ(t, register_fib_notifier(net, &fib_nb, nullptr, nullptr), 0);
	/* Three nodes with routes; the local table's empty root is silent. */
	KTEST_EXPECT_EQ(t, seen.replace, 3);
	// The group travels whole in its replace event, and the metric 2 route behind the first one is
	// not announced.
	KTEST_EXPECT_EQ(t, seen.append, 0);
	KTEST_EXPECT(t, list_empty(&net->ipv6.fib6_walkers));
	KTEST_EXPECT_EQ(t, unregister_fib_notifier(net, &fib_nb), 0);
	for (auto *rt : rts) {
		KTEST_EXPECT_EQ(t, del(net, rt), 0);
		fib6_info_release(rt);
	}
	put_net(net);
}

KTEST(ip6_fib_walk, listeners_hear_of_heads_and_their_groups)
{
	struct net *net = copy_net_ns(CL_NEW_NET_NS, &init_user_ns, &init_net);
	KTEST_ASSERT(t, !IS_ERR(net));
	struct fib6_table *tb = net->ipv6.fib6_main_tbl;
	seen = {};
	KTEST_ASSERT_EQ(t, register_fib_notifier(net, &fib_nb, nullptr, nullptr), 0);

	/* A plain head, then a gateway group of the next metric: no event
	 * until the group's prefix has no other head. */
	struct fib6_info *head = route(tb, addr(0x2001, 0x0db8), 48, 1);
	struct fib6_info *g1 = route(tb, addr(0x2001, 0x0db8), 48, 2, 1);
	struct fib6_info *g2 = route(tb, addr(0x2001, 0x0db8), 48, 2, 2);
	KTEST_ASSERT(t, head && g1 && g2);
	KTEST_ASSERT_EQ(t, add(net, head), 0);
	KTEST_EXPECT_EQ(t, seen.replace, 1);
	KTEST_ASSERT_EQ(t, add(net, g1), 0);
	KTEST_ASSERT_EQ(t, add(net, g2), 0);
	KTEST_EXPECT_EQ(t, seen.replace, 1);
	/* A group behind the head is not announced. */
	KTEST_EXPECT_EQ(t, seen.append, 0);

	/* The group becomes the head; a member joining it is appended. */
	KTEST_EXPECT_EQ(t, del(net, head), 0);
	// Removing a head with another route behind it is told as a replace by that route, not as a
	// delete; seen.del is still 0 until the group member goes below.
	KTEST_EXPECT_EQ(t, seen.replace, 2);
	struct fib6_info *g3 = route(tb, addr(0x2001, 0x0db8), 48, 2, 3);
	KTEST_ASSERT(t, g3 != nullptr);
	KTEST_ASSERT_EQ(t, add(net, g3), 0);
	KTEST_EXPECT_EQ(t, seen.append, 1);
	KTEST_EXPECT_EQ(t, seen.replace, 2);
	/* Deleting a member of the head's group is announced as such. */
	KTEST_EXPECT_EQ(t, del(net, g3), 0);
	KTEST_EXPECT_EQ(t, seen.del, 1);

	// Unregistered first, so the cleanup deletes reach no listener. Only g1 and g2 are still
	// linked, but all four references are dropped.
	KTEST_EXPECT_EQ(t, unregister_fib_notifier(net, &fib_nb), 0);
	for (auto *rt : {g1, g2})
		KTEST_EXPECT_EQ(t, del(net, rt), 0);
	for (auto *rt : {head, g1, g2, g3})
		fib6_info_release(rt);

	/* A listener's veto fails the add and leaves no node behind. */
	struct notifier_block veto = {};
	veto.notifier_call = [](struct notifier_block *, unsigned long event, void *ptr) {
		// The chain also carries other families and event types, so the veto is limited to IPv6
		// replaces.
		if (((struct fib_notifier_info *)ptr)->family == AF_INET6 && event == FIB_EVENT_ENTRY_REPLACE)
			return notifier_from_errno(-EBUSY);
		return NOTIFY_DONE;
	};
	// The tables are empty by now. Registering replays existing routes, and the veto would fail
	// the registration itself if there were one.
	KTEST_ASSERT_EQ(t, register_fib_notifier(net, &veto, nullptr, nullptr), 0);
	struct fib6_info *vetoed = route(tb, addr(0x2001, 0x0db8, 7), 64, 1);
	KTEST_ASSERT(t, vetoed != nullptr);
	KTEST_EXPECT_EQ(t, add(net, vetoed), -EBUSY);
	KTEST_EXPECT(t, vetoed->fib6_node == nullptr);
	// Earlier routes are all deleted, so zero shows that the failed add undid its node; the root
	// is not in this count.
	KTEST_EXPECT_EQ(t, net->ipv6.rt6_stats->fib_nodes, 0U);
	KTEST_EXPECT_EQ(t, net->ipv6.rt6_stats->fib_rt_entries, 0U);
	KTEST_EXPECT_EQ(t, unregister_fib_notifier(net, &veto), 0);
	fib6_info_release(vetoed);
	put_net(net);
}

KTEST(ip6_fib_walk, rule_sends_a_source_to_its_table)
{
	struct net *net = copy_net_ns(CL_NEW_NET_NS, &init_user_ns, &init_net);
	KTEST_ASSERT(t, !IS_ERR(net));
	KTEST_ASSERT(t, net->ipv6.fib6_rules_ops != nullptr);
	KTEST_EXPECT(t, !net->ipv6.fib6_has_custom_rules);
	/* The two default rules pick the local, then the main table. */
	int defaults = 0;
	struct fib_rule *r;
	// fib6_rule_default gives true or false, so the sum is the number of default rules.
	list_for_each_entry (r, &net->ipv6.fib6_rules_ops->rules_list, list)
		defaults += fib6_rule_default(r);
	KTEST_EXPECT_EQ(t, defaults, 2);

	struct fib6_info *in_main = route(net->ipv6.fib6_main_tbl, addr(0x2001, 0x0db8), 32, 1);
	KTEST_ASSERT(t, in_main != nullptr);
	KTEST_ASSERT_EQ(t, add(net, in_main), 0);
	const struct in6_addr dst = addr(0x2001, 0x0db8, 5, 1);
	// The rule below covers fd00:1::/32, so fd00:1::7 falls under it and fd00:2::7 does not.
	const struct in6_addr inside = addr(0xfd00, 1, 0, 7), outside = addr(0xfd00, 2, 0, 7);
	KTEST_EXPECT(t, lookup(net, dst, inside) == in_main);

	const struct in6_addr from = addr(0xfd00, 1);
	// Priority 100 puts the rule after the local table's at 0 and before main's at 32766, so it is
	// asked before main.
	KTEST_EXPECT_EQ(t, rule_request(net, RTM_NEWRULE, 100, 100, &from, 32, 0, -1), 0);
	KTEST_EXPECT(t, net->ipv6.fib6_has_custom_rules);
	// The test never creates table 100; configuring the rule did.
	struct fib6_table *t100 = fib6_get_table(net, 100);
	KTEST_ASSERT(t, t100 != nullptr);
	/* Table 100 has nothing yet: the lookup goes on to main. */
	KTEST_EXPECT(t, lookup(net, dst, inside) == in_main);
	// Same prefix and metric as the route in main, so only the pointer tells which table answered.
	struct fib6_info *in_100 = route(t100, addr(0x2001, 0x0db8), 32, 1);
	KTEST_ASSERT(t, in_100 != nullptr);
	KTEST_ASSERT_EQ(t, add(net, in_100), 0);
	KTEST_EXPECT(t, lookup(net, dst, inside) == in_100);
	KTEST_EXPECT(t, lookup(net, dst, outside) == in_main);
	/* Without the rule the engine still answers, from main. */
	KTEST_EXPECT_EQ(t, rule_request(net, RTM_DELRULE, 100, 100, &from, 32, 0, -1), 0);
	// The flag stays set after the rule is gone, so the next lookup still runs through the rules
	// rather than going straight to the local and main tables.
	KTEST_EXPECT(t, net->ipv6.fib6_has_custom_rules);
	KTEST_EXPECT(t, lookup(net, dst, inside) == in_main);

	/* ECN bits, and TOS with DSCP, are refused. */
	KTEST_EXPECT_EQ(t, rule_request(net, RTM_NEWRULE, 200, 100, nullptr, 0, 0x03, -1), -EINVAL);
	// 0x10 has no ECN bits and would pass alone; it is the pairing with a DSCP that is refused.
	KTEST_EXPECT_EQ(t, rule_request(net, RTM_NEWRULE, 201, 100, nullptr, 0, 0x10, 46), -EINVAL);

	/* A DSCP given whole is reported whole, with TOS 0; one given as a
	 * TOS byte is reported as that byte, without the attribute. */
	KTEST_EXPECT_EQ(t, rule_request(net, RTM_NEWRULE, 300, 100, nullptr, 0, 0, 46), 0);
	// 0xb8 is 46 shifted left by two, the same DSCP as rule 300 but given in the older form.
	KTEST_EXPECT_EQ(t, rule_request(net, RTM_NEWRULE, 301, 100, nullptr, 0, 0xb8, -1), 0);
	struct {
		u32 pref;
		u8 tos;
		int dscp; /* -1: no attribute */
	} const fills[] = {{300, 0, 46}, {301, 0xb8, -1}};
	for (auto &f : fills) {
		struct fib_rule *rule = nullptr, *r2;
		list_for_each_entry (r2, &net->ipv6.fib6_rules_ops->rules_list, list)
			if (r2->pref == f.pref)
				rule = r2;
		KTEST_ASSERT(t, rule != nullptr);
		struct sk_buff *skb = nlmsg_new(256, GFP_KERNEL);
		KTEST_ASSERT(t, skb != nullptr);
		struct nlmsghdr *nlh = nlmsg_put(skb, 0, 0, RTM_NEWRULE, sizeof(struct fib_rule_hdr), 0);
		auto *frh = (struct fib_rule_hdr *)nlmsg_data(nlh);
		// Filled with ones so that a field the callback fails to write shows up: tos and src_len
		// must both be set, even to 0.
		memset(frh, 0xff, sizeof(*frh));
		KTEST_EXPECT_EQ(t, net->ipv6.fib6_rules_ops->fill(rule, skb, frh), 0);
		// Sets the message length to cover what fill appended; the attribute search below relies
		// on it.
		nlmsg_end(skb, nlh);
		KTEST_EXPECT_EQ(t, (int)frh->tos, (int)f.tos);
		KTEST_EXPECT_EQ(t, (int)frh->src_len, 0);
		struct nlattr *dscp = nlmsg_find_attr(nlh, sizeof(struct fib_rule_hdr), FRA_DSCP);
		KTEST_EXPECT_EQ(t, dscp ? (int)nla_get_u8(dscp) : -1, f.dscp);
		kfree_skb(skb);
	}
	// 48 is room for two address attributes of 20 bytes each and a one-byte DSCP attribute padded
	// to 8.
	KTEST_EXPECT_EQ(t, (int)net->ipv6.fib6_rules_ops->nlmsg_payload(rule_of_any(net)), 48);

	KTEST_EXPECT_EQ(t, del(net, in_main), 0);
	KTEST_EXPECT_EQ(t, del(net, in_100), 0);
	fib6_info_release(in_main);
	fib6_info_release(in_100);
	put_net(net);
}

KTEST(ip6_fib_walk, route_listing_lines)
{
	struct net *net = copy_net_ns(CL_NEW_NET_NS, &init_user_ns, &init_net);
	KTEST_ASSERT(t, !IS_ERR(net));
	struct fib6_table *tb = net->ipv6.fib6_main_tbl;
	struct fib6_info *via = route(tb, addr(0x2001, 0x0db8), 32, 1024, 1);
	struct fib6_info *direct = route(tb, addr(0x2001, 0x0db9), 48, 256);
	KTEST_ASSERT(t, via && direct);
	// Flags are overwritten so the listed value is known. The listing adds the gateway bit itself:
	// 1 becomes 3 for this route and stays 1 for the direct one.
	via->fib6_flags = RTF_UP;
	direct->fib6_flags = RTF_UP;
	direct->fib6_nh->nh_common.nhc_dev = net->loopback_dev;
	// The next hop drops a device reference when the entry is freed, so it has to be given one
	// here.
	dev_hold(net->loopback_dev);
	KTEST_ASSERT_EQ(t, add(net, via), 0);
	KTEST_ASSERT_EQ(t, add(net, direct), 0);

	struct seq_file seq = {};
	// A line is 150 characters, so the four lines and the terminating zero fit with ample room.
	seq.size = 4096;
	seq.buf = (char *)kzalloc(seq.size, GFP_KERNEL);
	// No file is opened, so the iterator state that opening would set up is allocated and linked
	// to the namespace by hand.
	auto *iter = (struct seq_net_private *)kzalloc(ipv6_route_iter_size, GFP_KERNEL);
	KTEST_ASSERT(t, seq.buf && iter);
	iter->net = net;
	seq.private_ = iter;

	/* One pass, then one route per read as a tiny buffer reads. */
	for (int piecewise = 0; piecewise < 2; piecewise++) {
		seq.count = 0;
		loff_t pos = 0;
		int lines = 0;
		for (;;) {
			// The callbacks advance the copy, while pos counts only lines shown and tells the next
			// read where to resume.
			loff_t start = pos;
			void *v = ipv6_route_seq_ops.start(&seq, &start);
			if (!v) {
				// A start that finds nothing still needs its stop, which ends the RCU section
				// start began.
				ipv6_route_seq_ops.stop(&seq, v);
				break;
			}
			do {
				KTEST_EXPECT_EQ(t, ipv6_route_seq_ops.show(&seq, v), 0);
				lines++;
				pos++;
				// Piecewise, a null here ends the read after one line: starts at 0 to 3 show a
				// line each, and the start at 4 returns null.
				v = piecewise ? nullptr : ipv6_route_seq_ops.next(&seq, v, &start);
			} while (v);
			ipv6_route_seq_ops.stop(&seq, v);
			// Checked after each read, because a read that stops midway must unlink its walker
			// too.
			KTEST_EXPECT(t, list_empty(&net->ipv6.fib6_walkers));
			if (!piecewise)
				break;
		}
		KTEST_EXPECT_EQ(t, lines, 4);
		seq.buf[seq.count] = 0;
		// Fields are prefix, source, gateway, metric, references, use, flags and device, in hex:
		// 1024 is 400 and /48 is 30. The gateway route has three references: the test's, its
		// node's, and that of the /31 node joining both prefixes. Children are walked before their
		// parent, so main's null entry follows its routes.
		const char *want =
			"20010db8000000000000000000000000 20 00000000000000000000000000000000 00 "
			"fe800000000000000000000000000001 00000400 00000003 00000000 00000003         \n"
			"20010db9000000000000000000000000 30 00000000000000000000000000000000 00 "
			"00000000000000000000000000000000 00000100 00000002 00000000 00000001       lo\n" NULL_LINE
			NULL_LINE;
		KTEST_EXPECT(t, strcmp(seq.buf, want) == 0);
		if (strcmp(seq.buf, want))
			pr_info("listing:\n%s", seq.buf);
	}

	kfree(seq.buf);
	kfree(iter);
	KTEST_EXPECT_EQ(t, del(net, via), 0);
	KTEST_EXPECT_EQ(t, del(net, direct), 0);
	fib6_info_release(via);
	fib6_info_release(direct);
	put_net(net);
}

} // namespace ip6_fib_walk_ktest
