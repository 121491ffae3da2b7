// The IPv6 routing tree: random adds, deletes and lookups against a plain
// model of prefixes and metrics, the tree's shape, counters and leaf
// references checked after every step; then the cases the shape depends
// on (the default route on the root, intermediate nodes, subtrees,
// replace without create) and the serial-number wrap.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <vector>

#include <korvu/errno.h>
#include <korvu/ip6_fib.h>
#include <korvu/ip6_route.h>
#include <korvu/jiffies.h>
#include <korvu/netdevice.h>
#include <korvu/net_namespace.h>
#include <korvu/rcupdate.h>
#include <korvu/slab.h>
#include <korvu/rwlock.h>
#include <korvu/spinlock.h>
#include <korvu/timer.h>
#include <uapi/korvu/netlink.h>
#include <uapi/korvu/route.h>
#include <uapi/korvu/rtnetlink.h>
#include <uapi/korvu/socket.h>

#include <trace/events/fib6.h>

#include "../ip6_fib_internal.h"

namespace ip6_fib_test {

namespace {

struct in6_addr addr_of(u64 hi, u64 lo = 0)
{
	struct in6_addr a;
	for (int i = 0; i < 8; i++) {
		a.s6_addr[i] = (u8)(hi >> (56 - 8 * i));
		a.s6_addr[8 + i] = (u8)(lo >> (56 - 8 * i));
	}
	return a;
}

/* The first plen bits of a, the rest cleared. */
struct in6_addr masked(const struct in6_addr &a, int plen)
{
	struct in6_addr m = a;
	for (int b = plen; b < 128; b++)
		m.s6_addr[b / 8] &= (u8) ~(0x80 >> (b % 8));
	return m;
}

/* A prefix as the model keys it. */
struct Prefix {
	struct in6_addr addr;
	int plen;
	bool operator<(const Prefix &o) const
	{
		if (plen != o.plen)
			return plen < o.plen;
		return memcmp(&addr, &o.addr, sizeof(addr)) < 0;
	}
	bool operator==(const Prefix &o) const { return plen == o.plen && !memcmp(&addr, &o.addr, sizeof(addr)); }
};

class Fib6 : public ::testing::Test {
protected:
	alignas(64) static inline unsigned char storage[sizeof(struct net)];
	struct net *net = nullptr;
	struct fib6_table *tb = nullptr;
	std::vector<struct fib6_info *> made;

	void SetUp() override
	{
		static bool once;
		if (!once) {
			once = true;
			ASSERT_EQ(fib6_init(), 0);
		}
		memset(storage, 0, sizeof(storage));
		net = (struct net *)storage;
		ASSERT_EQ(ip6_route_net_ops.init(net), 0);
		net->ipv6.rt6_stats = (struct rt6_statistics *)kzalloc(sizeof(struct rt6_statistics), GFP_KERNEL);
		net->ipv6.fib_table_hash =
			(struct hlist_head *)kcalloc(FIB6_TABLE_HASHSZ, sizeof(struct hlist_head), GFP_KERNEL);
		spin_lock_init(&net->ipv6.fib_table_hash_lock);
		INIT_LIST_HEAD(&net->ipv6.fib6_walkers);
		rwlock_init(&net->ipv6.fib6_walker_lock);
		spin_lock_init(&net->ipv6.fib6_gc_lock);
		timer_setup(&net->ipv6.ip6_fib_timer, fib6_gc_timer_cb, 0);
		atomic_set(&net->ipv6.fib6_sernum, 1);
		tb = fib6_new_table(net, 0);
		ASSERT_NE(tb, nullptr);
	}

	void TearDown() override
	{
		for (auto *rt : made) {
			if (rt->fib6_node) {
				EXPECT_EQ(del(rt), 0);
			}
		}
		EXPECT_EQ(net->ipv6.rt6_stats->fib_nodes, 0U);
		for (auto *rt : made)
			fib6_info_release(rt);
		rcu_barrier();
		for (unsigned int i = 0; i < FIB6_TABLE_HASHSZ; i++) {
			struct hlist_node *tmp;
			struct fib6_table *t;
			hlist_for_each_entry_safe (t, tmp, &net->ipv6.fib_table_hash[i], tb6_hlist) {
				hlist_del(&t->tb6_hlist);
				kfree(t);
			}
		}
		timer_delete_sync(&net->ipv6.ip6_fib_timer);
		kfree(net->ipv6.fib_table_hash);
		kfree(net->ipv6.rt6_stats);
		LIST_HEAD(exits);
		list_add(&net->exit_list, &exits);
		ip6_route_net_ops.exit_batch(&exits);
	}

	struct fib6_info *entry(const struct in6_addr &dst, int dlen, u32 metric,
				const struct in6_addr *src = nullptr, int slen = 0)
	{
		struct fib6_info *rt = fib6_info_alloc(GFP_KERNEL, true);
		EXPECT_NE(rt, nullptr);
		rt->fib6_table = tb;
		rt->fib6_dst.addr = masked(dst, dlen);
		rt->fib6_dst.plen = dlen;
		if (src) {
			rt->fib6_src.addr = masked(*src, slen);
			rt->fib6_src.plen = slen;
		}
		rt->fib6_metric = metric;
		rt->fib6_type = RTN_UNICAST;
		/* What every configured next hop has. */
		rt->fib6_nh->nh_common.nhc_weight = 1;
		made.push_back(rt);
		return rt;
	}

	int add(struct fib6_info *rt, u16 nlflags = 0)
	{
		struct nlmsghdr nlh = {};
		nlh.nlmsg_flags = nlflags;
		struct nl_info info = {};
		info.nlh = nlflags ? &nlh : nullptr;
		info.nl_net = net;
		info.skip_notify = 1;
		info.skip_notify_kernel = 1;
		spin_lock_bh(&tb->tb6_lock);
		int err = fib6_add(&tb->tb6_root, rt, &info, nullptr);
		spin_unlock_bh(&tb->tb6_lock);
		return err;
	}

	int del(struct fib6_info *rt)
	{
		struct nl_info info = {};
		info.nl_net = net;
		info.skip_notify = 1;
		info.skip_notify_kernel = 1;
		spin_lock_bh(&tb->tb6_lock);
		int err = fib6_del(rt, &info);
		spin_unlock_bh(&tb->tb6_lock);
		return err;
	}

	/* What the walk of the tree found. */
	struct Shape {
		unsigned int nodes = 0; /* allocated: all but the table root */
		unsigned int route_nodes = 0;
		unsigned int entries = 0;
		std::map<struct fib6_info *, unsigned int> borrowers;
		std::set<std::pair<Prefix, u32>> routes; /* main tree only */
	};

	/* Checks one tree (main: offset of fib6_dst, else a subtree). */
	void check_tree(struct fib6_node *root, size_t offset, Shape &shape)
	{
		std::vector<struct fib6_node *> todo{root};
		while (!todo.empty()) {
			struct fib6_node *fn = todo.back();
			todo.pop_back();
			struct fib6_info *leaf = fn->leaf;
			ASSERT_NE(leaf, nullptr) << "every node has a leaf";
			if (fn != &tb->tb6_root)
				shape.nodes++;
			const auto *fkey = (const struct rt6key *)((const u8 *)leaf + offset);

			if (fn->fn_flags & FN_HAS_ROUTES) {
				if (fn != &tb->tb6_root)
					shape.route_nodes++;
				u32 last_metric = 0;
				for (struct fib6_info *rt = leaf; rt; rt = rt->fib6_next) {
					if (rt == net->ipv6.fib6_null_entry) {
						EXPECT_EQ(fn, &tb->tb6_root) << "only an empty table root holds the null entry";
						continue;
					}
					const auto *key = (const struct rt6key *)((const u8 *)rt + offset);
					EXPECT_EQ(rt->fib6_node, fn);
					EXPECT_EQ(key->plen, fn->fn_bit) << "an entry has its node's prefix";
					EXPECT_GE(rt->fib6_metric, last_metric) << "chains go by ascending metric";
					last_metric = rt->fib6_metric;
					shape.entries++;
					if (offset == offsetof(struct fib6_info, fib6_dst) && !rt->fib6_src.plen)
						shape.routes.insert({{rt->fib6_dst.addr, rt->fib6_dst.plen}, rt->fib6_metric});
				}
			} else if (!(fn->fn_flags & FN_TREE_ROOT)) {
				/* An intermediate node separates two subtrees or owns
				 * a subtree, and borrows an entry. */
				EXPECT_TRUE((fn->left && fn->right) || fn->subtree) << "useless node at bit " << fn->fn_bit;
				if (leaf != net->ipv6.fib6_null_entry)
					shape.borrowers[leaf]++;
			} else if (leaf != net->ipv6.fib6_null_entry) {
				shape.borrowers[leaf]++;
			}

			struct fib6_node *kids[2] = {fn->left, fn->right};
			for (int dir = 0; dir < 2; dir++) {
				struct fib6_node *c = kids[dir];
				if (!c)
					continue;
				EXPECT_EQ(c->parent, fn);
				EXPECT_GT(c->fn_bit, fn->fn_bit) << "prefix lengths grow down the tree";
				const auto *ckey = (const struct rt6key *)((const u8 *)c->leaf + offset);
				EXPECT_TRUE(ipv6_prefix_equal(&ckey->addr, &fkey->addr, fn->fn_bit));
				EXPECT_EQ(ipv6_addr_bit_set(&ckey->addr, fn->fn_bit), dir) << "child on the wrong side";
				todo.push_back(c);
			}
			if (fn->subtree) {
				EXPECT_EQ(fn->subtree->parent, fn);
				EXPECT_TRUE(fn->subtree->fn_flags & FN_TREE_ROOT);
				check_tree(fn->subtree, offsetof(struct fib6_info, fib6_src), shape);
			}
		}
	}

	Shape check()
	{
		Shape shape;
		check_tree(&tb->tb6_root, offsetof(struct fib6_info, fib6_dst), shape);
		EXPECT_EQ(shape.nodes, net->ipv6.rt6_stats->fib_nodes);
		EXPECT_EQ(shape.route_nodes, net->ipv6.rt6_stats->fib_route_nodes);
		EXPECT_EQ(shape.entries, net->ipv6.rt6_stats->fib_rt_entries);
		/* Each entry: the test's reference, the tree's, one per
		 * borrower. */
		for (auto *rt : made) {
			const unsigned int want = 1 + (rt->fib6_node ? 1 : 0) + shape.borrowers[rt];
			EXPECT_EQ(refcount_read(&rt->fib6_ref), want);
		}
		return shape;
	}

	struct fib6_node *lookup(const struct in6_addr &d, const struct in6_addr *s = nullptr)
	{
		rcu_read_lock();
		struct fib6_node *fn = fib6_node_lookup(&tb->tb6_root, &d, s);
		rcu_read_unlock();
		return fn;
	}

	struct fib6_node *locate(const struct in6_addr &d, int dlen, bool exact, const struct in6_addr *s = nullptr,
				 int slen = 0)
	{
		rcu_read_lock();
		struct fib6_node *fn = fib6_locate(&tb->tb6_root, &d, dlen, s, slen, exact);
		rcu_read_unlock();
		return fn;
	}
};

TEST_F(Fib6, RandomAgainstModel)
{
	std::mt19937_64 rng(0x6f1b);
	/* Few base addresses, so prefixes nest and split each other. */
	const struct in6_addr bases[] = {
		addr_of(0x20010db800000000ULL), addr_of(0x20010db800010000ULL), addr_of(0x20010db880000000ULL),
		addr_of(0x2001000000000000ULL), addr_of(0xfe80000000000000ULL, 1), addr_of(0x20010db800000000ULL, 0xff),
	};
	const int lens[] = {0, 1, 16, 32, 33, 47, 48, 64, 65, 96, 127, 128};
	std::map<std::pair<Prefix, u32>, struct fib6_info *> model;

	auto random_addr = [&]() {
		struct in6_addr a = bases[rng() % std::size(bases)];
		/* Flip one bit now and then, so keys differ anywhere. */
		if (rng() % 2) {
			const unsigned int b = (unsigned int)(rng() % 128);
			a.s6_addr[b / 8] ^= (u8)(0x80 >> (b % 8));
		}
		return a;
	};

	for (int step = 0; step < 2000; step++) {
		const unsigned int op = (unsigned int)(rng() % 10);
		if (op < 5) {
			const int plen = lens[rng() % std::size(lens)];
			const Prefix p{masked(random_addr(), plen), plen};
			const u32 metric = 1 + (u32)(rng() % 3);
			struct fib6_info *rt = entry(p.addr, p.plen, metric);
			const bool exists = model.count({p, metric});
			ASSERT_EQ(add(rt), exists ? -EEXIST : 0) << "step " << step;
			if (!exists)
				model[{p, metric}] = rt;
		} else if (op < 8 && !model.empty()) {
			auto it = model.begin();
			std::advance(it, (long)(rng() % model.size()));
			ASSERT_EQ(del(it->second), 0);
			EXPECT_EQ(del(it->second), -ENOENT) << "an unlinked entry";
			model.erase(it);
		} else {
			const struct in6_addr d = random_addr();
			/* The model's longest matching prefix, or the root. */
			int best = -1;
			for (auto &[k, rt] : model)
				if (k.first.plen > best && ipv6_prefix_equal(&k.first.addr, &d, (unsigned int)k.first.plen))
					best = k.first.plen;
			struct fib6_node *fn = lookup(d);
			if (best <= 0) {
				EXPECT_EQ(fn, &tb->tb6_root);
			} else {
				EXPECT_EQ(fn->fn_bit, best);
				EXPECT_TRUE(ipv6_prefix_equal(&fn->leaf->fib6_dst.addr, &d, (unsigned int)best));
			}

			/* Exact and enclosing location of a random prefix. */
			const int plen = lens[rng() % std::size(lens)];
			const Prefix p{masked(d, plen), plen};
			bool present = p.plen == 0;
			int enclosing = 0;
			for (auto &[k, rt] : model) {
				if (!(k.first < p) && !(p < k.first))
					present = true;
				if (k.first.plen < plen && k.first.plen > enclosing &&
				    ipv6_prefix_equal(&k.first.addr, &p.addr, (unsigned int)k.first.plen))
					enclosing = k.first.plen;
			}
			struct fib6_node *exact = locate(p.addr, p.plen, true);
			if (present) {
				ASSERT_NE(exact, nullptr);
				EXPECT_EQ(exact->fn_bit, p.plen);
			} else {
				EXPECT_EQ(exact, nullptr);
				struct fib6_node *near = locate(p.addr, p.plen, false);
				ASSERT_NE(near, nullptr);
				EXPECT_EQ(near->fn_bit, enclosing);
			}
		}

		Shape shape = check();
		if (HasFailure())
			FAIL() << "after step " << step;
		std::set<std::pair<Prefix, u32>> want;
		for (auto &[k, rt] : model)
			want.insert(k);
		ASSERT_EQ(shape.routes, want) << "step " << step;
	}
}

TEST_F(Fib6, DefaultRouteLivesOnTheRoot)
{
	struct fib6_info *dflt = entry(addr_of(0), 0, 1024);
	ASSERT_EQ(add(dflt), 0);
	EXPECT_EQ(tb->tb6_root.leaf, dflt) << "the null leaf is replaced, no node is added";
	EXPECT_EQ(net->ipv6.rt6_stats->fib_nodes, 0U);
	EXPECT_EQ(lookup(addr_of(0x20010db8ULL << 32)), &tb->tb6_root);
	check();

	ASSERT_EQ(del(dflt), 0);
	EXPECT_EQ(tb->tb6_root.leaf, net->ipv6.fib6_null_entry);
	EXPECT_TRUE(tb->tb6_root.fn_flags & FN_HAS_ROUTES);
	check();
}

TEST_F(Fib6, IntermediateNodeBorrowsAndGoes)
{
	struct fib6_info *a = entry(addr_of(0x20010db800000000ULL), 32, 1);
	struct fib6_info *b = entry(addr_of(0x20010db800000000ULL), 48, 1);
	ASSERT_EQ(add(a), 0);
	ASSERT_EQ(add(b), 0);
	EXPECT_EQ(net->ipv6.rt6_stats->fib_nodes, 2U) << "a /48 below a /32 needs no intermediate node";

	struct fib6_info *c = entry(addr_of(0x20010db800010000ULL), 48, 1);
	ASSERT_EQ(add(c), 0);
	EXPECT_EQ(net->ipv6.rt6_stats->fib_nodes, 4U);
	struct fib6_node *in = a->fib6_node->left;
	ASSERT_NE(in, nullptr);
	EXPECT_EQ(in->fn_bit, 47) << "split at the first differing bit";
	EXPECT_FALSE(in->fn_flags & FN_HAS_ROUTES);
	EXPECT_TRUE(in->leaf == b || in->leaf == c);
	check();

	/* Deleting the borrowed entry moves the borrow; deleting the other
	 * /48 removes the intermediate node too. */
	struct fib6_info *lent = in->leaf;
	ASSERT_EQ(del(lent), 0);
	EXPECT_EQ(net->ipv6.rt6_stats->fib_nodes, 2U);
	check();
	ASSERT_EQ(del(lent == b ? c : b), 0);
	EXPECT_EQ(net->ipv6.rt6_stats->fib_nodes, 1U);
	EXPECT_EQ(a->fib6_node->left, nullptr);
	EXPECT_EQ(a->fib6_node->right, nullptr);
	check();
}

TEST_F(Fib6, SourceRoutesLiveInASubtree)
{
	const struct in6_addr dst = addr_of(0x20010db800000000ULL);
	const struct in6_addr src = addr_of(0xfd00000000000000ULL);
	struct fib6_info *plain = entry(dst, 32, 1);
	struct fib6_info *sr = entry(dst, 32, 1, &src, 8);
	ASSERT_EQ(add(plain), 0);
	ASSERT_EQ(add(sr), 0);
	struct fib6_node *dn = plain->fib6_node;
	ASSERT_NE(dn->subtree, nullptr);
	EXPECT_EQ(sr->fib6_node->fn_bit, 8);
	EXPECT_EQ(net->ipv6.fib6_routes_require_src, 1U);
	check();

	const struct in6_addr inside = addr_of(0xfd12000000000000ULL);
	EXPECT_EQ(lookup(addr_of(0x20010db8ffff0000ULL), &inside), sr->fib6_node);
	EXPECT_EQ(locate(dst, 32, true, &src, 8), sr->fib6_node);
	EXPECT_EQ(locate(dst, 32, true), dn);

	ASSERT_EQ(del(sr), 0);
	EXPECT_EQ(dn->subtree, nullptr) << "the empty subtree is removed";
	EXPECT_EQ(net->ipv6.fib6_routes_require_src, 0U);
	check();
}

TEST_F(Fib6, RequestFlags)
{
	const struct in6_addr dst = addr_of(0x20010db800000000ULL);
	struct {
		u16 flags;
		int want;
	} const cases[] = {
		{NLM_F_REPLACE, -ENOENT},		  /* nothing to replace */
		{NLM_F_REPLACE | NLM_F_CREATE, 0}, /* replace or add: adds */
		{NLM_F_CREATE | NLM_F_EXCL, -EEXIST},
		{NLM_F_CREATE, -EEXIST}, /* the same next hop again */
	};
	for (auto &c : cases) {
		struct fib6_info *rt = entry(dst, 48, 7);
		EXPECT_EQ(add(rt, c.flags), c.want) << "flags " << std::hex << c.flags;
		check();
	}
	/* A replace swaps the entry in place. */
	struct fib6_info *old = made[1];
	struct fib6_info *rt = entry(dst, 48, 7);
	ASSERT_EQ(add(rt, NLM_F_REPLACE), 0);
	EXPECT_EQ(old->fib6_node, nullptr);
	EXPECT_EQ(rt->fib6_node->leaf, rt);
	check();
}

TEST_F(Fib6, TablesAndSerialNumbers)
{
	EXPECT_EQ(fib6_get_table(net, 0), tb) << "id 0 is the main table";
	struct fib6_table *t510 = fib6_new_table(net, 510);
	ASSERT_NE(t510, nullptr);
	EXPECT_NE(t510, tb) << "254 and 510 share a bucket";
	EXPECT_EQ(fib6_get_table(net, 510), t510);
	EXPECT_EQ(fib6_get_table(net, 254), tb);
	EXPECT_EQ(fib6_new_table(net, 510), t510);
	EXPECT_EQ(fib6_get_table(net, 7), nullptr);

	struct fib6_info *rt = entry(addr_of(0x20010db800000000ULL), 64, 1);
	ASSERT_EQ(add(rt), 0);
	struct fib6_node *fn = rt->fib6_node;
	EXPECT_EQ(fn->fn_sernum, atomic_read(&net->ipv6.fib6_sernum));
	EXPECT_EQ(tb->tb6_root.fn_sernum, fn->fn_sernum) << "stamped up to the root";

	atomic_set(&net->ipv6.fib6_sernum, INT_MAX);
	fib6_update_sernum_stub(net, rt);
	EXPECT_EQ(fn->fn_sernum, 1) << "the number after the largest is 1";
	EXPECT_EQ(atomic_read(&net->ipv6.fib6_sernum), 1);
}

/* An entry through a gateway: a multipath candidate. */
void set_gateway(struct fib6_info *rt, u64 gw_lo)
{
	rt->fib6_nh->nh_common.nhc_gw_family = AF_INET6;
	rt->fib6_nh->nh_common.nhc_gw.ipv6 = addr_of(0xfe80000000000000ULL, gw_lo);
}

/* Random routes, some with source prefixes, gateways, dead next hops and
 * past expiries; every lookup is compared with a brute-force choice: the
 * longest destination, then the longest source, then the first live
 * entry of the lowest metric. */
TEST_F(Fib6, SelectionAgainstModel)
{
	std::mt19937_64 rng(0x5e1ec7);
	const struct in6_addr bases[] = {addr_of(0x20010db800000000ULL), addr_of(0x20010db800010000ULL),
					 addr_of(0x20010db880000000ULL), addr_of(0x2001000000000000ULL)};
	const struct in6_addr srcs[] = {addr_of(0xfd00000000000000ULL), addr_of(0xfd00000100000000ULL),
					addr_of(0xfc00000000000000ULL)};
	const int dlens[] = {0, 16, 32, 33, 48, 64, 128};
	const int slens[] = {0, 0, 8, 16, 40, 64};
	std::vector<struct fib6_info *> live; /* in insertion order */
	u64 gw = 1;

	auto near = [&](const struct in6_addr *pool, size_t n) {
		struct in6_addr a = pool[rng() % n];
		if (rng() % 2) {
			const unsigned int b = (unsigned int)(rng() % 128);
			a.s6_addr[b / 8] ^= (u8)(0x80 >> (b % 8));
		}
		return a;
	};

	for (int step = 0; step < 1500; step++) {
		const unsigned int op = (unsigned int)(rng() % 10);
		if (op < 4) {
			const struct in6_addr d = near(bases, std::size(bases));
			const int dlen = dlens[rng() % std::size(dlens)];
			const struct in6_addr sa = near(srcs, std::size(srcs));
			int slen = slens[rng() % std::size(slens)];
			/* A lookup climbs past a node whose source tree does not
			 * match, its own plain routes included; the model keeps
			 * a prefix to one kind so that stays out of its way. */
			for (auto *o : live) {
				if (o->fib6_dst.plen == dlen &&
				    ipv6_prefix_equal(&o->fib6_dst.addr, &d, (unsigned int)dlen) &&
				    !o->fib6_src.plen != !slen)
					slen = o->fib6_src.plen ? 8 : 0;
			}
			struct fib6_info *rt = entry(d, dlen, 1 + (u32)(rng() % 3), slen ? &sa : nullptr, slen);
			set_gateway(rt, gw++);
			if (rng() % 5 == 0)
				rt->fib6_nh->nh_common.nhc_flags |= RTNH_F_DEAD;
			if (rng() % 8 == 0) {
				rt->fib6_flags |= RTF_EXPIRES;
				rt->expires = jiffies - 10;
			}
			ASSERT_EQ(add(rt), 0) << "step " << step;
			live.push_back(rt);
		} else if (op < 6 && !live.empty()) {
			const size_t i = (size_t)(rng() % live.size());
			/* A node whose source tree loses the entry it lends gets
			 * a leaf from below, which a lookup's climb does not
			 * match: the model deletes a source route only as the
			 * last of its destination. */
			bool alone = true;
			for (auto *o : live)
				if (o != live[i] && o->fib6_dst.plen == live[i]->fib6_dst.plen &&
				    ipv6_addr_equal(&o->fib6_dst.addr, &live[i]->fib6_dst.addr))
					alone = false;
			if (live[i]->fib6_src.plen && !alone)
				continue;
			ASSERT_EQ(del(live[i]), 0);
			live.erase(live.begin() + (long)i);
		} else {
			const struct in6_addr d = near(bases, std::size(bases));
			const struct in6_addr sa = near(srcs, std::size(srcs));
			struct fib6_info *want = nullptr;
			for (auto *rt : live) {
				if (rt->fib6_nh->nh_common.nhc_flags & RTNH_F_DEAD)
					continue;
				if ((rt->fib6_flags & RTF_EXPIRES) && time_after(jiffies, rt->expires))
					continue;
				if (!ipv6_prefix_equal(&rt->fib6_dst.addr, &d, (unsigned int)rt->fib6_dst.plen) ||
				    !ipv6_prefix_equal(&rt->fib6_src.addr, &sa, (unsigned int)rt->fib6_src.plen))
					continue;
				if (!want || rt->fib6_dst.plen > want->fib6_dst.plen ||
				    (rt->fib6_dst.plen == want->fib6_dst.plen &&
				     (rt->fib6_src.plen > want->fib6_src.plen ||
				      (rt->fib6_src.plen == want->fib6_src.plen && rt->fib6_metric < want->fib6_metric))))
					want = rt;
			}
			struct flowi6 fl6 = {};
			memcpy(fl6.daddr, &d, 16);
			memcpy(fl6.saddr, &sa, 16);
			struct fib6_result res = {};
			rcu_read_lock();
			ASSERT_EQ(fib6_table_lookup(net, tb, 0, &fl6, &res, RT6_LOOKUP_F_HAS_SADDR), 0);
			rcu_read_unlock();
			if (!want) {
				EXPECT_EQ(res.f6i, net->ipv6.fib6_null_entry) << "step " << step;
			} else {
				ASSERT_NE(res.f6i, net->ipv6.fib6_null_entry) << "step " << step;
				EXPECT_EQ(res.f6i->fib6_dst.plen, want->fib6_dst.plen) << "step " << step;
				EXPECT_EQ(res.f6i->fib6_src.plen, want->fib6_src.plen) << "step " << step;
				EXPECT_EQ(res.f6i, want) << "step " << step;
				EXPECT_EQ(res.nh, res.f6i->fib6_nh);
			}
		}
		if (HasFailure())
			FAIL() << "after step " << step;
	}
}

/* Random adds under every request flag combination, replaces and deletes
 * on a few nested prefixes, entries with and without gateways (so
 * duplicates and multipath groups form), each node's chain compared
 * with a model of the insertion rules: equal metrics keep their order,
 * an exclusive add or a duplicate next hop is refused, a replace takes
 * the first entry of its own kind (or else of the other) and removes the
 * rest of a replaced group, and every gateway entry of one metric is in
 * one sibling ring. */
TEST_F(Fib6, ChainsAgainstModel)
{
	std::mt19937_64 rng(0xc4a1);
	const Prefix prefixes[] = {{addr_of(0), 0},
				   {addr_of(0x20010db800000000ULL), 32},
				   {addr_of(0x20010db800000000ULL), 48},
				   {addr_of(0x20010db800010000ULL), 48}};
	const u16 flag_sets[] = {NLM_F_CREATE,	NLM_F_CREATE | NLM_F_EXCL,    NLM_F_CREATE | NLM_F_APPEND,
				 NLM_F_REPLACE, NLM_F_REPLACE | NLM_F_CREATE, NLM_F_REPLACE | NLM_F_EXCL};
	struct Entry {
		struct fib6_info *rt;
		u32 metric;
		u64 gw; /* 0: none */
	};
	std::vector<Entry> chains[std::size(prefixes)];

	for (int step = 0; step < 3000; step++) {
		const size_t pi = (size_t)(rng() % std::size(prefixes));
		auto &chain = chains[pi];
		if (rng() % 4 == 0 && !chain.empty()) {
			const size_t i = (size_t)(rng() % chain.size());
			ASSERT_EQ(del(chain[i].rt), 0);
			chain.erase(chain.begin() + (long)i);
		} else {
			const u16 flags = flag_sets[rng() % std::size(flag_sets)];
			const u32 metric = 1 + (u32)(rng() % 2);
			const u64 gw = rng() % 4;
			struct fib6_info *rt = entry(prefixes[pi].addr, prefixes[pi].plen, metric);
			if (gw)
				set_gateway(rt, gw);

			/* What the model expects. */
			int want = 0;
			size_t ins = chain.size(), match = chain.size(), fallback = chain.size();
			bool same_metric = false;
			for (size_t i = 0; i < chain.size(); i++) {
				if (chain[i].metric > metric) {
					ins = i;
					break;
				}
				if (chain[i].metric != metric)
					continue;
				same_metric = true;
				if (flags & NLM_F_REPLACE) {
					if (!chain[i].gw == !gw && match == chain.size())
						match = i;
					else if (fallback == chain.size())
						fallback = i;
				} else if (chain[i].gw == gw && !want) {
					want = -EEXIST;
				}
			}
			if ((flags & NLM_F_EXCL) && same_metric)
				want = -EEXIST;
			if (match == chain.size())
				match = fallback;
			const bool replacing = (flags & NLM_F_REPLACE) && !want && match < chain.size();
			if ((flags & NLM_F_REPLACE) && !want && !replacing && !(flags & NLM_F_CREATE))
				want = -ENOENT;

			ASSERT_EQ(add(rt, flags), want) << "step " << step << " flags " << std::hex << flags;
			if (!want && replacing) {
				const bool group = chain[match].gw != 0;
				chain[match] = {rt, metric, gw};
				/* The rest of a replaced group goes too. */
				if (group) {
					for (size_t i = 0; i < chain.size();) {
						if (i != match && chain[i].metric == metric && chain[i].gw)
							chain.erase(chain.begin() + (long)i);
						else
							i++;
					}
				}
			} else if (!want) {
				chain.insert(chain.begin() + (long)ins, Entry{rt, metric, gw});
			}
		}

		/* The tree's chains and rings against the model. */
		for (size_t p = 0; p < std::size(prefixes); p++) {
			std::vector<struct fib6_info *> got;
			struct fib6_node *fn = locate(prefixes[p].addr, prefixes[p].plen, true);
			if (fn) {
				for (struct fib6_info *rt = fn->leaf; rt; rt = rt->fib6_next)
					if (rt != net->ipv6.fib6_null_entry)
						got.push_back(rt);
			}
			std::vector<struct fib6_info *> want;
			for (auto &e : chains[p])
				want.push_back(e.rt);
			ASSERT_EQ(got, want) << "step " << step << " prefix " << p;
			for (auto &e : chains[p]) {
				std::set<struct fib6_info *> ring, model_ring;
				struct fib6_info *sib;
				list_for_each_entry (sib, &e.rt->fib6_siblings, fib6_siblings)
					ring.insert(sib);
				if (e.gw)
					for (auto &o : chains[p])
						if (o.rt != e.rt && o.gw && o.metric == e.metric)
							model_ring.insert(o.rt);
				EXPECT_EQ(ring, model_ring) << "step " << step;
				EXPECT_EQ(e.rt->fib6_nsiblings, model_ring.size()) << "step " << step;
			}
		}
		check();
		if (HasFailure())
			FAIL() << "after step " << step;
	}
}

/* The outgoing interface decides between equal metrics; a strict
 * interface lookup refuses others and falls back to the null entry. */
TEST_F(Fib6, SelectionScoresInterface)
{
	static struct net_device devs[2];
	devs[0].ifindex = 3;
	devs[1].ifindex = 4;
	const struct in6_addr dst = addr_of(0x20010db800000000ULL);
	struct fib6_info *a = entry(dst, 48, 1024);
	struct fib6_info *b = entry(dst, 48, 1024);
	set_gateway(a, 1);
	set_gateway(b, 2);
	a->fib6_nh->nh_common.nhc_dev = &devs[0];
	b->fib6_nh->nh_common.nhc_dev = &devs[1];
	ASSERT_EQ(add(a), 0);
	ASSERT_EQ(add(b), 0);

	struct flowi6 fl6 = {};
	memcpy(fl6.daddr, &dst, 16);
	struct {
		int oif, strict;
		struct fib6_info *want;
	} const cases[] = {
		{0, 0, a}, {4, 0, b}, {3, 0, a}, {9, 0, a}, {4, RT6_LOOKUP_F_IFACE, b},
		{9, RT6_LOOKUP_F_IFACE, nullptr},
	};
	/* Each lookup reports its table and result to the trace event. */
	static struct {
		int calls;
		const struct fib6_info *f6i;
		const struct fib6_table *table;
	} traced;
	traced = {};
	const fib6_table_lookup_probe_t probe = [](void *, const struct net *, const struct fib6_result *res,
						   struct fib6_table *table, const struct flowi6 *) {
		traced.calls++;
		traced.f6i = res->f6i;
		traced.table = table;
	};
	ASSERT_EQ(register_trace_fib6_table_lookup(probe, nullptr), 0);
	for (auto &c : cases) {
		struct fib6_result res = {};
		rcu_read_lock();
		fib6_table_lookup(net, tb, c.oif, &fl6, &res, c.strict);
		rcu_read_unlock();
		EXPECT_EQ(res.f6i, c.want ? c.want : net->ipv6.fib6_null_entry) << "oif " << c.oif << " strict " << c.strict;
		EXPECT_EQ(traced.f6i, res.f6i);
		EXPECT_EQ(traced.table, tb);
	}
	EXPECT_EQ(traced.calls, (int)std::size(cases)) << "once per lookup, backtracking included";
	unregister_trace_fib6_table_lookup(probe, nullptr);

	/* A next hop whose link is down counts only when the lookup says
	 * to ignore link state. */
	a->fib6_nh->nh_common.nhc_flags |= RTNH_F_LINKDOWN;
	for (int strict : {0, RT6_LOOKUP_F_IGNORE_LINKSTATE}) {
		struct fib6_result res = {};
		rcu_read_lock();
		fib6_table_lookup(net, tb, 0, &fl6, &res, strict);
		rcu_read_unlock();
		EXPECT_EQ(res.f6i, strict ? a : b) << "strict " << strict;
	}
	/* The devices hold no counts to release. */
	a->fib6_nh->nh_common.nhc_dev = nullptr;
	b->fib6_nh->nh_common.nhc_dev = nullptr;
}

/* Three gateways of one prefix and metric form a group; the flow hash
 * picks the member by upper bounds, the same hash always the same one;
 * replacing one member drops the whole group. */
TEST_F(Fib6, MultipathGroup)
{
	const struct in6_addr dst = addr_of(0x20010db800000000ULL);
	struct fib6_info *m[3];
	for (int i = 0; i < 3; i++) {
		m[i] = entry(dst, 64, 1024);
		set_gateway(m[i], 10 + (u64)i);
		ASSERT_EQ(add(m[i], NLM_F_CREATE | (i ? NLM_F_APPEND : 0)), 0);
	}
	struct fib6_info *other = entry(dst, 64, 1024); /* no gateway: not a member */
	ASSERT_EQ(add(other), 0);
	for (int i = 0; i < 3; i++)
		EXPECT_EQ(m[i]->fib6_nsiblings, 2U);
	EXPECT_EQ(other->fib6_nsiblings, 0U);
	check();

	const int bounds[3] = {0x1fffffff, 0x4fffffff, 0x7fffffff};
	for (int i = 0; i < 3; i++)
		atomic_set(&m[i]->fib6_nh->nh_common.nhc_upper_bound, bounds[i]);
	const struct {
		u32 hash;
		int member;
	} cases[] = {{1, 0}, {0x1fffffff, 0}, {0x20000000, 1}, {0x4fffffff, 1}, {0x50000000, 2}, {0x7fffffff, 2}};
	for (auto &c : cases) {
		for (int again = 0; again < 2; again++) {
			struct flowi6 fl6 = {};
			memcpy(fl6.daddr, &dst, 16);
			fl6.mp_hash = c.hash;
			struct fib6_result res = {};
			rcu_read_lock();
			fib6_table_lookup(net, tb, 0, &fl6, &res, 0);
			ASSERT_EQ(res.f6i, m[0]);
			fib6_select_path(net, &res, &fl6, 0, false, nullptr, 0);
			rcu_read_unlock();
			EXPECT_EQ(res.f6i, m[c.member]) << std::hex << c.hash;
			EXPECT_EQ(res.nh, m[c.member]->fib6_nh);
			EXPECT_EQ(fl6.mp_hash, c.hash) << "a hash already there is kept";
		}
	}

	struct fib6_info *repl = entry(dst, 64, 1024);
	set_gateway(repl, 99);
	ASSERT_EQ(add(repl, NLM_F_REPLACE), 0);
	for (int i = 0; i < 3; i++)
		EXPECT_EQ(m[i]->fib6_node, nullptr) << "member " << i;
	EXPECT_NE(other->fib6_node, nullptr) << "the entry outside the group stays";
	EXPECT_EQ(repl->fib6_nsiblings, 0U);
	check();
}

/* A walk suspended at every entry while routes come and go between the
 * steps: a route present throughout is visited exactly once, none twice,
 * none after its deletion, and the walker never stands on a freed node
 * (the sanitizer checks). */
TEST_F(Fib6, WalkerSurvivesChanges)
{
	std::mt19937_64 rng(0x3a1c);
	const struct in6_addr bases[] = {addr_of(0x20010db800000000ULL), addr_of(0x20010db800010000ULL),
					 addr_of(0x20010db880000000ULL), addr_of(0x2001000000000000ULL)};
	const struct in6_addr src = addr_of(0xfd00000000000000ULL);
	const int lens[] = {0, 16, 32, 33, 47, 48, 64, 127, 128};
	std::vector<struct fib6_info *> live;
	u64 gw = 1;

	auto random_route = [&]() {
		struct in6_addr a = bases[rng() % std::size(bases)];
		const unsigned int b = (unsigned int)(rng() % 128);
		a.s6_addr[b / 8] ^= (u8)(0x80 >> (b % 8));
		const int slen = rng() % 4 == 0 ? 8 + (int)(rng() % 3) * 8 : 0;
		struct fib6_info *rt = entry(a, lens[rng() % std::size(lens)], 1 + (u32)(rng() % 2),
					     slen ? &src : nullptr, slen);
		set_gateway(rt, gw++);
		return rt;
	};

	for (int round = 0; round < 40; round++) {
		for (auto *rt : live) {
			if (rt->fib6_node) {
				ASSERT_EQ(del(rt), 0);
			}
		}
		live.clear();
		for (int i = 0; i < 60; i++) {
			struct fib6_info *rt = random_route();
			ASSERT_EQ(add(rt), 0);
			live.push_back(rt);
		}

		/* The walk yields one entry per step, as a listing does, so
		 * deletions also hit the entry it is about to visit. */
		struct Visits {
			std::map<struct fib6_info *, int> seen;
			std::set<struct fib6_info *> gone;
			int after_deletion = 0;
		} visits;
		auto &seen = visits.seen;
		struct fib6_walker w = {};
		w.root = &tb->tb6_root;
		w.args = &visits;
		w.func = [](struct fib6_walker *w) {
			auto *v = (Visits *)w->args;
			v->seen[w->leaf]++;
			v->after_deletion += v->gone.count(w->leaf) != 0;
			w->leaf = w->leaf->fib6_next;
			return 1;
		};
		std::set<struct fib6_info *> kept(live.begin(), live.end());

		spin_lock_bh(&tb->tb6_lock);
		int r = fib6_walk(net, &w);
		spin_unlock_bh(&tb->tb6_lock);
		while (r > 0) {
			/* Change the tree between two steps. */
			for (int k = (int)(rng() % 3); k > 0; k--) {
				if (rng() % 2 && !live.empty()) {
					const size_t i = (size_t)(rng() % live.size());
					ASSERT_EQ(del(live[i]), 0);
					kept.erase(live[i]);
					visits.gone.insert(live[i]);
					live.erase(live.begin() + (long)i);
				} else {
					struct fib6_info *rt = random_route();
					ASSERT_EQ(add(rt), 0);
					live.push_back(rt);
				}
			}
			spin_lock_bh(&tb->tb6_lock);
			r = fib6_walk_continue(&w);
			spin_unlock_bh(&tb->tb6_lock);
		}
		ASSERT_EQ(r, 0);
		fib6_walker_unlink(net, &w);
		EXPECT_TRUE(list_empty(&net->ipv6.fib6_walkers));

		for (auto &[rt, n] : seen)
			EXPECT_EQ(n, 1) << "round " << round << ": an entry visited twice";
		EXPECT_EQ(visits.after_deletion, 0) << "round " << round << ": a deleted entry visited";
		for (auto *rt : kept)
			EXPECT_EQ(seen.count(rt), 1U) << "round " << round << ": an entry missed";
		if (HasFailure())
			FAIL() << "round " << round;
		check();
	}
}

} // namespace

} // namespace ip6_fib_test
