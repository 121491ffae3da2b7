// In-kernel tests of next-hop objects on an Ethernet test device holding
// 10.9.0.1/24, with objects for the gateways 10.9.0.2 and 10.9.0.3 built
// and published the way object requests do: hash-threshold bounds from
// weights, the member a flow hash selects and the packets counted on it,
// members judged by their ARP entries, resilient buckets, the checks of
// which routes may use an object, and a route that names one.
#include <korvu/errno.h>
#include <korvu/ip_fib.h>
#include <korvu/ktest.h>
#include <korvu/neighbour.h>
#include <korvu/net_namespace.h>
#include <korvu/netlink.h>
#include <korvu/ip6_fib.h>
#include <korvu/nexthop.h>
#include <korvu/rcupdate.h>
#include <korvu/route.h>
#include <korvu/rtnetlink.h>
#include <korvu/slab.h>
#include <korvu/string.h>

#include "ipv4_test_dev.h"

namespace nexthop_ktest {

namespace {

using ipv4_test_dev::ip;
using ipv4_test_dev::set_neigh;

// A single IPv4 object through gw on dev (no gateway when gw is 0),
// published under id; none with the failure recorded.
struct nexthop *make_single(struct ktest *t, u32 id, struct net_device *dev, __be32 gw, u32 flags = 0)
{
	struct nexthop *nh = nexthop_alloc();
	auto *nhi = (struct nh_info *)kzalloc(sizeof(struct nh_info), GFP_KERNEL);
	struct fib_config cfg = {};
	int err;

	KTEST_EXPECT(t, nh && nhi);
	if (!nh || !nhi) {
		kfree(nh);
		kfree(nhi);
		return nullptr;
	}
	cfg.fc_oif = dev->ifindex;
	cfg.fc_gw4 = gw;
	cfg.fc_gw_family = gw ? AF_INET : 0;
	cfg.fc_flags = flags;
	cfg.fc_nlinfo.nl_net = &init_net;
	nhi->family = AF_INET;
	nhi->nh_parent = nh;
	nh->net = &init_net;
	nh->id = id;
	refcount_set(&nh->refcnt, 1);
	rtnl_lock();
	err = fib_nh_init(&init_net, &nhi->fib_nh, &cfg, 1, nullptr);
	if (!err)
		err = fib_check_nh(&init_net, &nhi->fib_nh, RT_TABLE_MAIN, RT_SCOPE_UNIVERSE, nullptr);
	rcu_assign_pointer(nh->nh_info, nhi);
	if (!err)
		err = nexthop_insert(nh);
	rtnl_unlock();
	KTEST_EXPECT_EQ(t, err, 0);
	if (err) {
		nexthop_put(nh);
		return nullptr;
	}
	return nh;
}

// A group of the members with their weights, published under id; its
// spare record is allocated beside it, as creation does.
struct nexthop *make_group(struct ktest *t, u32 id, struct nexthop *const *members, const u16 *weights, int n,
			   u16 buckets = 0)
{
	size_t size = sizeof(struct nh_group) + (size_t)n * sizeof(struct nh_grp_entry);
	struct nexthop *nh = nexthop_alloc();
	auto *nhg = (struct nh_group *)kzalloc(size, GFP_KERNEL);
	auto *spare = (struct nh_group *)kzalloc(size, GFP_KERNEL);

	KTEST_EXPECT(t, nh && nhg && spare);
	if (!nh || !nhg || !spare) {
		kfree(nh);
		kfree(nhg);
		kfree(spare);
		return nullptr;
	}
	nhg->spare = spare;
	spare->spare = nhg;
	nhg->num_nh = (u16)n;
	nhg->is_multipath = true;
	nhg->hash_threshold = buckets == 0;
	nhg->resilient = buckets != 0;
	nh->net = &init_net;
	nh->id = id;
	nh->is_group = true;
	refcount_set(&nh->refcnt, 1);
	for (int i = 0; i < n; i++) {
		struct nh_grp_entry *nhge = &nhg->nh_entries[i];

		KTEST_EXPECT(t, nexthop_get(members[i]));
		nhge->nh = members[i];
		nhge->weight = weights[i];
		nhge->nh_parent = nh;
		nhge->stats = alloc_percpu(u64);
		list_add(&nhge->nh_list, &members[i]->grp_list);
		if (rcu_dereference_raw(members[i]->nh_info)->family == AF_INET)
			nhg->has_v4 = true;
	}
	if (buckets) {
		// Buckets dealt round-robin over the members.
		auto *res = (struct nh_res_table *)kzalloc(sizeof(struct nh_res_table) +
								   buckets * sizeof(struct nh_res_bucket),
							   GFP_KERNEL);
		KTEST_EXPECT(t, res != nullptr);
		if (!res)
			return nullptr;
		res->net = &init_net;
		res->nhg_id = id;
		res->num_nh_buckets = buckets;
		for (u16 b = 0; b < buckets; b++) {
			rcu_assign_pointer(res->nh_buckets[b].nh_entry, &nhg->nh_entries[b % n]);
			res->nh_buckets[b].occupied = true;
		}
		rcu_assign_pointer(nhg->res_table, res);
	} else {
		nh_hthr_group_rebalance(nhg);
	}
	rcu_assign_pointer(nh->nh_grp, nhg);
	rtnl_lock();
	int err = nexthop_insert(nh);
	rtnl_unlock();
	KTEST_EXPECT_EQ(t, err, 0);
	return nh;
}

// What removing a group does to its members before the last put.
void remove_group(struct nexthop *nh)
{
	struct nh_group *nhg = rcu_dereference_raw(nh->nh_grp);

	rtnl_lock();
	for (int i = 0; i < nhg->num_nh; i++)
		list_del_init(&nhg->nh_entries[i].nh_list);
	nexthop_unpublish(nh);
	rtnl_unlock();
}

void remove_single(struct nexthop *nh)
{
	rtnl_lock();
	nexthop_unpublish(nh);
	rtnl_unlock();
}

int upper_bound(struct nexthop *grp, int i)
{
	return atomic_read(&rcu_dereference_raw(grp->nh_grp)->nh_entries[i].hthr.upper_bound);
}

u64 packets(struct nexthop *grp, int i)
{
	return nh_grp_entry_stats_read(&rcu_dereference_raw(grp->nh_grp)->nh_entries[i]);
}

struct nexthop *select(struct nexthop *nh, int hash)
{
	rcu_read_lock();
	struct nexthop *r = nexthop_select_path(nh, hash);
	rcu_read_unlock();
	return r;
}

struct fixture {
	struct net_device *dev;
	struct nexthop *a, *b;
};

bool setup(struct ktest *t, fixture *f)
{
	f->dev = ipv4_test_dev::create_addressed(t);
	if (!f->dev)
		return false;
	f->a = make_single(t, 1, f->dev, ip(10, 9, 0, 2));
	f->b = make_single(t, 2, f->dev, ip(10, 9, 0, 3));
	return f->a && f->b;
}

void teardown(fixture *f)
{
	if (f->a)
		remove_single(f->a);
	if (f->b)
		remove_single(f->b);
	rcu_barrier();
	ipv4_test_dev::destroy(f->dev);
}

} // namespace

// The bounds split the 31-bit hash space by weight, rounded, and the last
// always ends at the top; the id tree finds what was published and
// refuses a taken id.
KTEST(nexthop, hash_threshold_bounds_and_the_id_tree)
{
	fixture f;
	KTEST_ASSERT(t, setup(t, &f));

	const struct {
		u16 weights[3];
		int n;
		int bounds[3];
	} cases[] = {
		{{1, 1}, 2, {1073741823, 2147483647}},
		{{1, 3}, 2, {536870911, 2147483647}},
		{{1, 2, 1}, 3, {536870911, 1610612735, 2147483647}},
		{{65535, 1}, 2, {2147450879, 2147483647}},
		{{7}, 1, {2147483647}},
	};
	u32 id = 100;
	for (const auto &c : cases) {
		struct nexthop *members[3] = {f.a, f.b, f.a};
		struct nexthop *g = make_group(t, id++, members, c.weights, c.n);
		KTEST_ASSERT(t, g);
		for (int i = 0; i < c.n; i++)
			KTEST_EXPECT_EQ(t, upper_bound(g, i), c.bounds[i]);
		KTEST_EXPECT_EQ(t, nexthop_num_path(g), c.n);
		remove_group(g);
	}

	rtnl_lock();
	KTEST_EXPECT(t, nexthop_find_by_id(&init_net, 1) == f.a);
	KTEST_EXPECT(t, nexthop_find_by_id(&init_net, 2) == f.b);
	KTEST_EXPECT(t, nexthop_find_by_id(&init_net, 3) == nullptr);
	KTEST_EXPECT(t, nexthop_find_by_id(&init_net, 100) == nullptr);
	struct nexthop *dup = nexthop_alloc();
	KTEST_ASSERT(t, dup);
	dup->net = &init_net;
	dup->id = 2;
	dup->is_group = true;
	KTEST_EXPECT_EQ(t, nexthop_insert(dup), -EEXIST);
	kfree(dup);
	// A single object with a device sits in the device hash.
	struct nh_info *nhi = rtnl_dereference(f.a->nh_info);
	bool hashed = false;
	struct nh_info *pos;
	hlist_for_each_entry(pos, &init_net.nexthop.devhash[nh_dev_hashfn((unsigned int)f.dev->ifindex)], dev_hash)
		hashed |= pos == nhi;
	KTEST_EXPECT(t, hashed);
	rtnl_unlock();
	// The bucket function folds the index's three low bytes.
	KTEST_EXPECT_EQ(t, nh_dev_hashfn(0x010203), (0x010203U ^ 0x0102 ^ 0x01) & 0xFF);

	teardown(&f);
}

// A flow hash picks the first good member whose bound covers it and
// counts a packet on it; members whose gateway is known to have failed
// are passed over; when none is good, entry 0 carries everything.
KTEST(nexthop, path_selection_follows_weights_and_neighbours)
{
	fixture f;
	KTEST_ASSERT(t, setup(t, &f));
	struct nexthop *members[2] = {f.a, f.b};
	const u16 weights[2] = {1, 3};
	struct nexthop *g = make_group(t, 10, members, weights, 2);
	KTEST_ASSERT(t, g);

	// No neighbour entries yet: missing counts as good, weights decide.
	KTEST_EXPECT(t, select(f.a, 12345) == f.a);
	const struct {
		int hash;
		int want;
	} by_hash[] = {{0, 0}, {536870911, 0}, {536870912, 1}, {2147483647, 1}, {1073741824, 1}};
	for (const auto &c : by_hash)
		KTEST_EXPECT(t, select(g, c.hash) == members[c.want]);
	KTEST_EXPECT_EQ(t, packets(g, 0), 2ULL);
	KTEST_EXPECT_EQ(t, packets(g, 1), 3ULL);

	// 400 hashes spread over the space split 1:3.
	int got[2] = {};
	for (int i = 0; i < 400; i++)
		got[select(g, (int)((u32)i * 5368710U)) == f.b]++;
	KTEST_EXPECT_EQ(t, got[0], 100);
	KTEST_EXPECT_EQ(t, got[1], 300);

	// States: valid ones are good, failed and incomplete are not.
	const struct {
		u8 a_state, b_state;
		int hash;
		int want;
	} states[] = {
		{NUD_FAILED, NUD_REACHABLE, 0, 1},
		{NUD_FAILED, NUD_STALE, 100, 1},
		{NUD_REACHABLE, NUD_FAILED, 2000000000, 0},
		{NUD_PERMANENT, NUD_FAILED, 2000000000, 0},
		{NUD_FAILED, NUD_FAILED, 2000000000, 0},
		{NUD_FAILED, NUD_INCOMPLETE, 0, 0},
		{NUD_DELAY, NUD_PROBE, 2000000000, 1},
	};
	for (const auto &c : states) {
		KTEST_ASSERT(t, set_neigh(f.dev, ip(10, 9, 0, 2), c.a_state));
		KTEST_ASSERT(t, set_neigh(f.dev, ip(10, 9, 0, 3), c.b_state));
		u64 before = packets(g, c.want);
		KTEST_EXPECT(t, select(g, c.hash) == members[c.want]);
		KTEST_EXPECT_EQ(t, packets(g, c.want), before + 1);
	}
	// Only the second good: every hash goes there.
	KTEST_ASSERT(t, set_neigh(f.dev, ip(10, 9, 0, 2), NUD_FAILED));
	KTEST_ASSERT(t, set_neigh(f.dev, ip(10, 9, 0, 3), NUD_REACHABLE));
	for (int h = 0; h < 2147483647 - 99999999; h += 99999999)
		KTEST_EXPECT(t, select(g, h) == f.b);

	// A point-to-point device's member is judged by the entry of key 0.
	f.dev->flags |= IFF_POINTOPOINT;
	KTEST_ASSERT(t, set_neigh(f.dev, 0, NUD_FAILED));
	rcu_read_lock();
	KTEST_EXPECT(t, !nexthop_is_good_nh(f.b));
	rcu_read_unlock();
	KTEST_ASSERT(t, set_neigh(f.dev, 0, NUD_NOARP));
	rcu_read_lock();
	KTEST_EXPECT(t, nexthop_is_good_nh(f.a));
	rcu_read_unlock();
	f.dev->flags &= ~IFF_POINTOPOINT;

	remove_group(g);
	neigh_ifdown(&arp_tbl, f.dev);
	teardown(&f);
}

// A resilient group answers by bucket: hash mod buckets, the bucket's
// owner, whatever its neighbour says, and the bucket is marked used.
KTEST(nexthop, resilient_buckets_select_their_owner)
{
	fixture f;
	KTEST_ASSERT(t, setup(t, &f));
	struct nexthop *members[2] = {f.a, f.b};
	const u16 weights[2] = {1, 1};
	struct nexthop *g = make_group(t, 11, members, weights, 2, 8);
	KTEST_ASSERT(t, g);
	KTEST_ASSERT(t, set_neigh(f.dev, ip(10, 9, 0, 3), NUD_FAILED));

	struct nh_res_table *res = rcu_dereference_raw(rcu_dereference_raw(g->nh_grp)->res_table);
	const struct {
		int hash;
		int bucket;
	} cases[] = {{0, 0}, {1, 1}, {13, 5}, {16, 0}, {2147483647, 7}};
	for (const auto &c : cases) {
		atomic_long_set(&res->nh_buckets[c.bucket].used_time, 0);
		KTEST_EXPECT(t, select(g, c.hash) == members[c.bucket % 2]);
		KTEST_EXPECT(t, atomic_long_read(&res->nh_buckets[c.bucket].used_time) != 0);
	}
	KTEST_EXPECT_EQ(t, packets(g, 0), 2ULL);
	KTEST_EXPECT_EQ(t, packets(g, 1), 3ULL);

	remove_group(g);
	neigh_ifdown(&arp_tbl, f.dev);
	teardown(&f);
}

// Which routes may use which objects, each refusal with its message.
KTEST(nexthop, route_checks)
{
	fixture f;
	KTEST_ASSERT(t, setup(t, &f));
	struct nexthop *onlink = make_single(t, 3, f.dev, ip(10, 9, 0, 4), RTNH_F_ONLINK);
	struct nexthop *nogw = make_single(t, 4, f.dev, 0);
	KTEST_ASSERT(t, onlink && nogw);
	struct nexthop *members[2] = {f.a, f.b};
	const u16 weights[2] = {1, 1};
	struct nexthop *g = make_group(t, 12, members, weights, 2);
	KTEST_ASSERT(t, g);

	struct netlink_ext_ack extack;
	const struct {
		struct nexthop *nh;
		u8 scope;
		int err;
		const char *msg;
	} v4[] = {
		{g, RT_SCOPE_HOST, -EINVAL, "Route with host scope can not have multiple nexthops"},
		{g, RT_SCOPE_UNIVERSE, 0, nullptr},
		{f.a, RT_SCOPE_HOST, -EINVAL, "Route with host scope can not have a gateway"},
		{f.a, RT_SCOPE_LINK, 0, nullptr},
		{nogw, RT_SCOPE_HOST, 0, nullptr},
		{onlink, RT_SCOPE_LINK, -EINVAL, "Scope mismatch with nexthop"},
		{onlink, RT_SCOPE_UNIVERSE, 0, nullptr},
	};
	rtnl_lock();
	for (const auto &c : v4) {
		memset(&extack, 0, sizeof(extack));
		KTEST_EXPECT_EQ(t, fib_check_nexthop(c.nh, c.scope, &extack), c.err);
		if (c.msg)
			KTEST_EXPECT(t, extack._msg && strcmp(extack._msg, c.msg) == 0);
	}

	// IPv6 routes: a source prefix refuses any object, an IPv4 member
	// refuses the whole group.
	struct fib6_config cfg6 = {};
	cfg6.fc_src.s6_addr[0] = 0x20;
	memset(&extack, 0, sizeof(extack));
	KTEST_EXPECT_EQ(t, fib6_check_nexthop(nogw, &cfg6, &extack), -EINVAL);
	KTEST_EXPECT(t, extack._msg && strcmp(extack._msg, "IPv6 routes using source address can not use nexthop objects") == 0);
	memset(&extack, 0, sizeof(extack));
	KTEST_EXPECT_EQ(t, fib6_check_nexthop(g, nullptr, &extack), -EINVAL);
	KTEST_EXPECT(t, extack._msg && strcmp(extack._msg, "IPv6 routes can not use an IPv4 nexthop") == 0);
	memset(&extack, 0, sizeof(extack));
	KTEST_EXPECT_EQ(t, fib6_check_nh_list(f.a, f.b, &extack), -EINVAL);
	KTEST_EXPECT(t, extack._msg && strcmp(extack._msg, "IPv6 routes can not use an IPv4 nexthop") == 0);

	// An FDB object serves no route of either family.
	rtnl_dereference(nogw->nh_info)->fdb_nh = true;
	rtnl_dereference(nogw->nh_info)->family = AF_INET6;
	memset(&extack, 0, sizeof(extack));
	KTEST_EXPECT_EQ(t, fib_check_nexthop(nogw, RT_SCOPE_UNIVERSE, &extack), -EINVAL);
	KTEST_EXPECT(t, extack._msg && strcmp(extack._msg, "Route cannot point to a fdb nexthop") == 0);
	memset(&extack, 0, sizeof(extack));
	KTEST_EXPECT_EQ(t, fib6_check_nexthop(nogw, nullptr, &extack), -EINVAL);
	KTEST_EXPECT(t, extack._msg && strcmp(extack._msg, "Route cannot point to a fdb nexthop") == 0);
	rtnl_dereference(nogw->nh_info)->fdb_nh = false;
	rtnl_dereference(nogw->nh_info)->family = AF_INET;
	rtnl_unlock();

	remove_group(g);
	remove_single(onlink);
	remove_single(nogw);
	teardown(&f);
}

// A route naming an object resolves through it, holds a reference on it
// while it exists, and reports the id; a group spreads its flows.
KTEST(nexthop, a_route_uses_an_object)
{
	fixture f;
	KTEST_ASSERT(t, setup(t, &f));
	struct nexthop *members[2] = {f.a, f.b};
	const u16 weights[2] = {2, 5};
	struct nexthop *g = make_group(t, 13, members, weights, 2);
	KTEST_ASSERT(t, g);

	struct fib_config cfg = {};
	cfg.fc_dst = ip(10, 50, 0, 0);
	cfg.fc_dst_len = 16;
	cfg.fc_table = RT_TABLE_MAIN;
	cfg.fc_type = RTN_UNICAST;
	cfg.fc_scope = RT_SCOPE_UNIVERSE;
	cfg.fc_protocol = RTPROT_STATIC;
	cfg.fc_nlflags = NLM_F_CREATE | NLM_F_EXCL;
	cfg.fc_nlinfo.nl_net = &init_net;
	cfg.fc_nh_id = 1;
	struct fib_config cfg_g = cfg;
	cfg_g.fc_dst = ip(10, 51, 0, 0);
	cfg_g.fc_nh_id = 13;
	struct fib_config cfg_missing = cfg;
	cfg_missing.fc_dst = ip(10, 52, 0, 0);
	cfg_missing.fc_nh_id = 77;

	unsigned int refs_a = refcount_read(&f.a->refcnt);
	rtnl_lock();
	struct fib_table *tb = fib_get_table(&init_net, RT_TABLE_MAIN);
	KTEST_EXPECT(t, tb != nullptr);
	KTEST_EXPECT_EQ(t, fib_table_insert(&init_net, tb, &cfg, nullptr), 0);
	KTEST_EXPECT_EQ(t, fib_table_insert(&init_net, tb, &cfg_g, nullptr), 0);
	struct netlink_ext_ack extack = {};
	KTEST_EXPECT_EQ(t, fib_table_insert(&init_net, tb, &cfg_missing, &extack), -EINVAL);
	KTEST_EXPECT(t, extack._msg && strcmp(extack._msg, "Nexthop id does not exist") == 0);
	rtnl_unlock();
	KTEST_EXPECT_EQ(t, refcount_read(&f.a->refcnt), refs_a + 1);

	// Out through the object's gateway.
	struct flowi4 fl4 = {};
	fl4.daddr = ip(10, 50, 1, 1);
	struct rtable *rt = ip_route_output_key(&init_net, &fl4);
	KTEST_ASSERT(t, !IS_ERR(rt));
	KTEST_EXPECT(t, rt->dst.dev == f.dev);
	KTEST_EXPECT_EQ(t, rt->rt_gw4, ip(10, 9, 0, 2));
	KTEST_EXPECT_EQ(t, fl4.saddr, ip(10, 9, 0, 1));
	ip_rt_put(rt);

	// Through the group, flows take both gateways, as the group's own
	// selection says for their hash.
	int seen[2] = {};
	for (int i = 0; i < 64; i++) {
		struct fib_result res = {};
		fl4 = {};
		fl4.daddr = ip(10, 51, (u8)i, 1);
		fl4.saddr = ip(10, 9, 0, 1);
		rcu_read_lock();
		KTEST_EXPECT_EQ(t, fib_lookup(&init_net, &fl4, &res, 0), 0);
		KTEST_EXPECT(t, res.fi && res.fi->nh == g);
		int hash = (int)fib_multipath_hash(&init_net, &fl4, nullptr, nullptr);
		struct nexthop *want = nexthop_select_path(g, hash);
		fib_select_path(&init_net, &res, &fl4, nullptr);
		KTEST_EXPECT(t, res.nhc == &rcu_dereference(want->nh_info)->fib_nhc);
		seen[res.nhc == &rcu_dereference(f.b->nh_info)->fib_nhc]++;
		rcu_read_unlock();
	}
	KTEST_EXPECT(t, seen[0] > 0 && seen[1] > 0);

	// The route's message names the object and, for old tools, its
	// members with the group's weights; without the compatibility
	// setting only the id.
	struct sk_buff *skb = alloc_skb(NLMSG_GOODSIZE, GFP_KERNEL);
	KTEST_ASSERT(t, skb);
	for (int compat = 1; compat >= 0; compat--) {
		init_net.ipv4.sysctl_nexthop_compat_mode = (u8)compat;
		skb_trim(skb, 0);
		struct fib_result res = {};
		fl4 = {};
		fl4.daddr = ip(10, 51, 0, 1);
		rcu_read_lock();
		KTEST_EXPECT_EQ(t, fib_lookup(&init_net, &fl4, &res, 0), 0);
		struct fib_rt_info fri = {};
		fri.fi = res.fi;
		fri.tb_id = RT_TABLE_MAIN;
		fri.dst = ip(10, 51, 0, 0);
		fri.dst_len = 16;
		fri.type = RTN_UNICAST;
		KTEST_EXPECT_EQ(t, fib_dump_info(skb, 0, 1, RTM_NEWROUTE, &fri, 0), 0);
		rcu_read_unlock();
		auto *nlh = (struct nlmsghdr *)skb->data;
		struct nlattr *tb[RTA_MAX + 1] = {};
		KTEST_ASSERT(t, nlmsg_parse_deprecated(nlh, sizeof(struct rtmsg), tb, RTA_MAX, nullptr, nullptr) == 0);
		KTEST_EXPECT(t, tb[RTA_NH_ID] && nla_get_u32(tb[RTA_NH_ID]) == 13);
		KTEST_EXPECT(t, !tb[RTA_GATEWAY] && !tb[RTA_OIF]);
		KTEST_EXPECT_EQ(t, tb[RTA_MULTIPATH] != nullptr, compat == 1);
		if (!tb[RTA_MULTIPATH] || !compat)
			continue;
		auto *rtnh = (struct rtnexthop *)nla_data(tb[RTA_MULTIPATH]);
		int left = nla_len(tb[RTA_MULTIPATH]), paths = 0;
		const __be32 gws[2] = {ip(10, 9, 0, 2), ip(10, 9, 0, 3)};
		while (RTNH_OK(rtnh, left) && paths < 2) {
			struct nlattr *nt[RTA_MAX + 1] = {};
			KTEST_EXPECT_EQ(t, rtnh->rtnh_hops, weights[paths] - 1);
			KTEST_EXPECT_EQ(t, rtnh->rtnh_ifindex, f.dev->ifindex);
			__nla_parse(nt, RTA_MAX, (const struct nlattr *)RTNH_DATA(rtnh), rtnh->rtnh_len - (int)sizeof(*rtnh), nullptr,
				    NL_VALIDATE_LIBERAL, nullptr);
			KTEST_EXPECT(t, nt[RTA_GATEWAY] && nla_get_in_addr(nt[RTA_GATEWAY]) == gws[paths]);
			KTEST_EXPECT(t, !nt[RTA_FLOW]);
			paths++;
			left -= RTNH_ALIGN(rtnh->rtnh_len);
			rtnh = RTNH_NEXT(rtnh);
		}
		KTEST_EXPECT_EQ(t, paths, 2);
	}
	init_net.ipv4.sysctl_nexthop_compat_mode = 1;
	kfree_skb(skb);

	// A lookup that names a device finds the member on it.
	KTEST_EXPECT(t, nexthop_uses_dev(g, f.dev));
	KTEST_EXPECT(t, !nexthop_uses_dev(g, init_net.loopback_dev));

	rtnl_lock();
	cfg.fc_nlflags = 0;
	cfg_g.fc_nlflags = 0;
	KTEST_EXPECT_EQ(t, fib_table_delete(&init_net, tb, &cfg, nullptr), 0);
	KTEST_EXPECT_EQ(t, fib_table_delete(&init_net, tb, &cfg_g, nullptr), 0);
	rtnl_unlock();
	// The route gives its reference back after a grace period.
	rcu_barrier();
	KTEST_EXPECT_EQ(t, refcount_read(&f.a->refcnt), refs_a);

	remove_group(g);
	// Freeing the group gives the members' references back.
	rcu_barrier();
	KTEST_EXPECT_EQ(t, refcount_read(&f.a->refcnt), 1U);
	KTEST_EXPECT_EQ(t, refcount_read(&f.b->refcnt), 1U);
	teardown(&f);
}

} // namespace nexthop_ktest
