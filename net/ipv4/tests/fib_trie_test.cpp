// Routing tables: the trie against a plain longest-prefix model over
// random inserts, deletes and lookups, with its shape checked as it goes;
// the alias order and the record sharing of identical routes.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include <korvu/errno.h>
#include <korvu/err.h>
#include <korvu/ip_fib.h>
#include <korvu/net_namespace.h>
#include <korvu/netdevice.h>
#include <korvu/radix-tree.h>
#include <korvu/rcupdate.h>
#include <korvu/rtnetlink.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <uapi/korvu/netlink.h>

#include "../fib_internal.h"
#include "../fib_trie_internal.h"

namespace fib_trie_test {

namespace {

void no_setup(struct net_device *dev) {}

/* A namespace holding one device and one table. */
class Trie : public ::testing::Test {
protected:
	struct net *net = nullptr;
	struct net_device *dev = nullptr;
	struct fib_table *tb = nullptr;

	static struct hlist_head *new_hash(unsigned int n)
	{
		auto *hash = (struct hlist_head *)kmalloc_array(n, sizeof(struct hlist_head), GFP_KERNEL);
		for (unsigned int i = 0; i < n; i++)
			INIT_HLIST_HEAD(&hash[i]);
		return hash;
	}

	void SetUp() override
	{
		static bool once;
		if (!once) {
			once = true;
			if (!radix_tree_node_cachep)
				radix_tree_init();
			/* Host programs map no virtual areas: a node above a
			 * page cannot be made, and its inflation is skipped as
			 * under memory pressure. */
			fib_trie_init();
		}
		/* A walk of the device list ends by computing a device
		 * address from the list head, which the sanitizer checks for
		 * alignment: place the namespace so that address is aligned. */
		alignas(SMP_CACHE_BYTES) static unsigned char storage[sizeof(struct net) + SMP_CACHE_BYTES];
		memset(storage, 0, sizeof(storage));
		size_t skew = (offsetof(struct net, dev_base_head) - offsetof(struct net_device, dev_list)) %
			      SMP_CACHE_BYTES;
		size_t delta = (SMP_CACHE_BYTES - skew) % SMP_CACHE_BYTES;
		ASSERT_EQ(delta % alignof(struct net), 0U);
		net = (struct net *)(storage + delta);
		INIT_LIST_HEAD(&net->dev_base_head);
		net->dev_name_head = new_hash(NETDEV_HASHENTRIES);
		net->dev_index_head = new_hash(NETDEV_HASHENTRIES);
		net->ipv4.fib_table_hash = new_hash(FIB_TABLE_HASHSZ);
		xa_init_flags(&net->dev_by_index, XA_FLAGS_ALLOC1);

		dev = alloc_netdev_mqs(0, "fib0", NET_NAME_USER, no_setup, 1, 1);
		ASSERT_NE(dev, nullptr);
		dev->nd_net = net;
		rtnl_lock();
		dev->name_node = netdev_name_node_head_alloc(dev);
		dev->ifindex = dev_index_reserve(net, 0);
		list_netdevice(dev);
		tb = fib_new_table(net, RT_TABLE_MAIN);
		__rtnl_unlock();
		ASSERT_NE(tb, nullptr);
	}

	void TearDown() override
	{
		rtnl_lock();
		fib_table_flush(net, tb, true);
		/* What flush keeps (live local routes) goes through delete. */
		for (auto &[k, v] : live) {
			if (v.type != RTN_LOCAL)
				continue;
			struct fib_config cfg = config(k.first, k.second, v.type, v.prio);
			EXPECT_EQ(fib_table_delete(net, tb, &cfg, nullptr), 0);
		}
		hlist_del_rcu(&tb->tb_hlist);
		fib_free_table(tb);
		unlist_netdevice(dev);
		dev_index_release(net, dev->ifindex);
		netdev_name_node_free_all(dev);
		__rtnl_unlock();
		rcu_barrier();
		free_netdev(dev);
		xa_destroy(&net->dev_by_index);
		kfree(net->dev_name_head);
		kfree(net->dev_index_head);
		kfree(net->ipv4.fib_table_hash);
	}

	struct route {
		u8 type;
		u32 prio;
	};
	/* The model: (key in host order, prefix length) to its route. */
	std::map<std::pair<u32, int>, route> live;

	struct fib_config config(u32 key, int plen, u8 type, u32 prio, u32 flags = NLM_F_CREATE | NLM_F_EXCL)
	{
		struct fib_config cfg;

		memset(&cfg, 0, sizeof(cfg));
		cfg.fc_dst = htonl(key);
		cfg.fc_dst_len = (u8)plen;
		cfg.fc_type = type;
		cfg.fc_table = RT_TABLE_MAIN;
		cfg.fc_protocol = RTPROT_STATIC;
		cfg.fc_priority = prio;
		cfg.fc_nlflags = flags;
		cfg.fc_nlinfo.nl_net = net;
		if (type == RTN_LOCAL) {
			cfg.fc_scope = RT_SCOPE_HOST;
			cfg.fc_oif = dev->ifindex;
		} else {
			cfg.fc_scope = RT_SCOPE_UNIVERSE;
		}
		return cfg;
	}

	int insert(u32 key, int plen, u8 type, u32 prio, u32 flags = NLM_F_CREATE | NLM_F_EXCL)
	{
		struct fib_config cfg = config(key, plen, type, prio, flags);
		rtnl_lock();
		int err = fib_table_insert(net, tb, &cfg, nullptr);
		__rtnl_unlock();
		return err;
	}

	int remove(u32 key, int plen, u8 type = 0, u32 prio = 0)
	{
		struct fib_config cfg = config(key, plen, type, prio);
		cfg.fc_scope = RT_SCOPE_NOWHERE;
		cfg.fc_protocol = 0;
		cfg.fc_oif = 0;
		rtnl_lock();
		int err = fib_table_delete(net, tb, &cfg, nullptr);
		__rtnl_unlock();
		return err;
	}

	/* The lookup as "error" or "prefix/len". */
	std::string lookup(u32 addr, u8 tos = 0)
	{
		struct flowi4 fl4;
		struct fib_result res;

		memset(&fl4, 0, sizeof(fl4));
		memset(&res, 0, sizeof(res));
		fl4.daddr = htonl(addr);
		fl4.flowi4_tos = tos;
		rcu_read_lock();
		int err = fib_table_lookup(tb, &fl4, &res, FIB_LOOKUP_NOREF);
		rcu_read_unlock();
		if (err)
			return "error " + std::to_string(err);
		return std::to_string(ntohl(res.prefix)) + "/" + std::to_string(res.prefixlen);
	}

	std::string model_lookup(u32 addr)
	{
		for (int plen = 32; plen >= 0; plen--) {
			u32 key = plen ? addr & (0xFFFFFFFFU << (32 - plen)) : 0;
			auto it = live.find({key, plen});

			if (it == live.end())
				continue;
			if (it->second.type == RTN_UNREACHABLE)
				return "error " + std::to_string(-EHOSTUNREACH);
			return std::to_string(key) + "/" + std::to_string(plen);
		}
		return "error " + std::to_string(-EAGAIN);
	}

	/* Every structural rule of the trie below root; returns the leaves. */
	size_t check_node(struct key_vector *n, struct key_vector *parent, unsigned char *slen)
	{
		struct tnode *tn = container_of(n, struct tnode, kv[0]);

		EXPECT_EQ(tn->parent, parent);
		if (!n->bits) {
			unsigned char max = 0;
			struct fib_alias *fa, *prev = nullptr;

			EXPECT_FALSE(hlist_empty(&n->leaf));
			hlist_for_each_entry(fa, &n->leaf, fa_list) {
				/* Host bits below each prefix are zero. */
				if (fa->fa_slen < 32) {
					EXPECT_EQ(n->key & ((1U << fa->fa_slen) - 1), 0U);
				}
				if (prev) {
					EXPECT_LE(prev->fa_slen, fa->fa_slen);
				}
				max = fa->fa_slen;
				prev = fa;
			}
			EXPECT_EQ(n->slen, max);
			*slen = max;
			return 1;
		}
		EXPECT_LE(n->pos + n->bits, 32);
		if (n->pos + n->bits < 32) {
			EXPECT_EQ(n->key & ((1ULL << (n->pos + n->bits)) - 1), 0U);
		}
		size_t leaves = 0;
		unsigned long empty = 0, full = 0, used = 0;
		unsigned char max = n->pos;
		for (unsigned long i = 0; i < (1UL << n->bits); i++) {
			struct key_vector *c = n->tnode[i];
			if (!c) {
				empty++;
				continue;
			}
			used++;
			/* The child sits in the slot its key selects. */
			EXPECT_EQ(((u64)(c->key ^ n->key)) >> n->pos, i);
			EXPECT_LT(c->pos + c->bits, n->pos + 1);
			if (c->bits && c->pos + c->bits == n->pos)
				full++;
			unsigned char cs;
			leaves += check_node(c, n, &cs);
			if (cs > max)
				max = cs;
		}
		/* Resizing is bounded in work, so a node may keep a single
		 * child for a while; an empty one would be a lost collapse. */
		EXPECT_GE(used, 1U) << "an empty tnode was left in the trie";
		EXPECT_EQ(tn->empty_children, (t_key)empty);
		EXPECT_EQ(tn->full_children, (t_key)full);
		/* Removing a leaf may leave its parent's suffix too long, which
		 * costs a lookup a step; too short would hide routes. */
		EXPECT_GE(n->slen, max);
		EXPECT_LE(n->slen, 32);
		*slen = n->slen;
		return leaves;
	}

	size_t check_trie()
	{
		struct key_vector *root = fib_trie_root(tb);
		struct key_vector *top = root->tnode[0];
		if (!top)
			return 0;
		unsigned char slen;
		return check_node(top, root, &slen);
	}
};

TEST_F(Trie, RandomOperationsMatchLongestPrefixModel)
{
	std::mt19937 rng(0x5eed);
	/* A few clusters of nearby prefixes make deep, crowded nodes; a
	 * share of fully random keys makes sparse ones. */
	const u32 clusters[] = {0x0A000000, 0x0A010000, 0xC0A80100, 0xAC100000, 0x7F000000, 0xFFFFFF00};
	auto pick_addr = [&]() -> u32 {
		u32 r = rng();
		if (r % 4 == 0)
			return rng();
		u32 base = clusters[rng() % (sizeof(clusters) / sizeof(clusters[0]))];
		return base | (rng() & 0x3FFF);
	};
	auto pick_plen = [&]() -> int {
		static const int lens[] = {0, 8, 16, 20, 22, 24, 25, 26, 28, 30, 31, 32, 32, 32};
		return lens[rng() % (sizeof(lens) / sizeof(lens[0]))];
	};

	std::vector<std::pair<u32, int>> keys;
	size_t peak = 0;
	for (int step = 0; step < 100000; step++) {
		if (live.size() > peak)
			peak = live.size();
		/* Growing in the first half, shrinking in the second. */
		unsigned int op = rng() % 10;
		unsigned int inserts = step < 50000 ? 5 : 3;
		if (op < inserts) {
			int plen = pick_plen();
			u32 key = plen ? pick_addr() & (0xFFFFFFFFU << (32 - plen)) : 0;
			u8 type = (rng() % 5 == 0) ? RTN_UNREACHABLE : RTN_LOCAL;
			bool exists = live.count({key, plen});
			int err = insert(key, plen, type, 0);
			if (exists) {
				ASSERT_EQ(err, -EEXIST) << "step " << step;
			} else {
				ASSERT_EQ(err, 0) << "step " << step;
				live[{key, plen}] = {type, 0};
				keys.push_back({key, plen});
			}
		} else if (op < 8 && !keys.empty()) {
			size_t i = rng() % keys.size();
			auto k = keys[i];
			bool exists = live.count(k);
			int err = remove(k.first, k.second);
			ASSERT_EQ(err, exists ? 0 : -ESRCH) << "step " << step;
			live.erase(k);
			keys[i] = keys.back();
			keys.pop_back();
		} else {
			u32 addr = pick_addr();
			ASSERT_EQ(lookup(addr), model_lookup(addr)) << "step " << step << " addr " << std::hex << addr;
		}
		if (step % 500 == 0) {
			std::map<u32, int> leaves;
			for (auto &e : live)
				leaves[e.first.first]++;
			ASSERT_EQ(check_trie(), leaves.size()) << "step " << step;
			if (::testing::Test::HasFailure())
				return;
		}
	}
	/* The table grew large enough for many levels of nodes. */
	EXPECT_GT(peak, 1000U);
	check_trie();
	/* Every live prefix is found by its own first address. */
	for (auto &e : live)
		EXPECT_EQ(lookup(e.first.first), model_lookup(e.first.first));
}

TEST_F(Trie, EmptyTableAndBacktracking)
{
	EXPECT_EQ(lookup(0x0A010203), "error " + std::to_string(-EAGAIN));
	ASSERT_EQ(insert(0, 0, RTN_LOCAL, 0), 0);
	ASSERT_EQ(insert(0x0A000000, 8, RTN_LOCAL, 0), 0);
	ASSERT_EQ(insert(0x0A010000, 16, RTN_LOCAL, 0), 0);
	live[{0, 0}] = {RTN_LOCAL, 0};
	live[{0x0A000000, 8}] = {RTN_LOCAL, 0};
	live[{0x0A010000, 16}] = {RTN_LOCAL, 0};
	EXPECT_EQ(lookup(0x0A010203), std::to_string(0x0A010000) + "/16");
	EXPECT_EQ(lookup(0x0A020001), std::to_string(0x0A000000) + "/8");
	EXPECT_EQ(lookup(0xC0A80101), "0/0");
	EXPECT_EQ(tb->tb_num_default, 1);
}

TEST_F(Trie, FourHostRoutesMakeOneTwoBitNode)
{
	for (u32 i = 0; i < 4; i++) {
		ASSERT_EQ(insert(0x0A000000 + i, 32, RTN_LOCAL, 0), 0);
		live[{0x0A000000 + i, 32}] = {RTN_LOCAL, 0};
	}
	struct key_vector *top = fib_trie_root(tb)->tnode[0];
	ASSERT_NE(top, nullptr);
	EXPECT_EQ(top->pos, 0);
	EXPECT_EQ(top->bits, 2);
	EXPECT_EQ(check_trie(), 4U);
}

TEST_F(Trie, UnreachableReturnsItsErrorWithoutFillingResult)
{
	ASSERT_EQ(insert(0x0A000000, 8, RTN_UNREACHABLE, 0), 0);
	live[{0x0A000000, 8}] = {RTN_UNREACHABLE, 0};
	struct flowi4 fl4;
	struct fib_result res;
	memset(&fl4, 0, sizeof(fl4));
	memset(&res, 0xA5, sizeof(res));
	fl4.daddr = htonl(0x0A000001);
	rcu_read_lock();
	EXPECT_EQ(fib_table_lookup(tb, &fl4, &res, FIB_LOOKUP_NOREF), -EHOSTUNREACH);
	rcu_read_unlock();
	EXPECT_EQ(res.prefixlen, 0xA5);
}

TEST_F(Trie, DscpSelectorComparesMaskedTos)
{
	/* 0xB8 has bits outside the compared 0x1C and never matches; 0x10
	 * matches any TOS whose 0x1C bits are 0x10. */
	struct {
		u8 dscp;
		u8 tos;
		bool match;
	} cases[] = {
		{0xB8, 0xB8, false}, {0xB8, 0x18, false}, {0x10, 0x10, true}, {0x10, 0x13, true},
		{0x10, 0x30, true},  {0x10, 0x08, false}, {0x10, 0x00, false},
	};
	for (auto &c : cases) {
		struct fib_config cfg = config(0x0A000000, 8, RTN_LOCAL, 0);
		cfg.fc_dscp = c.dscp;
		rtnl_lock();
		ASSERT_EQ(fib_table_insert(net, tb, &cfg, nullptr), 0);
		__rtnl_unlock();
		EXPECT_EQ(lookup(0x0A000001, c.tos) != "error " + std::to_string(-EAGAIN), c.match)
			<< "dscp " << (int)c.dscp << " tos " << (int)c.tos;
		cfg.fc_scope = RT_SCOPE_NOWHERE;
		rtnl_lock();
		ASSERT_EQ(fib_table_delete(net, tb, &cfg, nullptr), 0);
		__rtnl_unlock();
	}
}

TEST_F(Trie, ExistingRoutesExclusiveReplaceAndAppend)
{
	ASSERT_EQ(insert(0x0A000000, 8, RTN_LOCAL, 5), 0);
	/* The same route again: neither exclusive nor replace gives -EEXIST,
	 * replace returns 0 and changes nothing. */
	EXPECT_EQ(insert(0x0A000000, 8, RTN_LOCAL, 5, NLM_F_CREATE), -EEXIST);
	EXPECT_EQ(insert(0x0A000000, 8, RTN_LOCAL, 5, NLM_F_CREATE | NLM_F_EXCL), -EEXIST);
	EXPECT_EQ(insert(0x0A000000, 8, RTN_LOCAL, 5, NLM_F_CREATE | NLM_F_REPLACE), 0);
	/* Without create nothing new is made. */
	EXPECT_EQ(insert(0x0B000000, 8, RTN_LOCAL, 5, 0), -ENOENT);
	/* Append an unreachable route of the same key: it goes last, so the
	 * local route still answers. */
	EXPECT_EQ(insert(0x0A000000, 8, RTN_UNREACHABLE, 5, NLM_F_CREATE | NLM_F_APPEND), 0);
	EXPECT_EQ(lookup(0x0A000001), std::to_string(0x0A000000) + "/8");
	/* Replacing the first of the group with an unreachable one keeps the
	 * place: now the lookup fails. */
	struct fib_config cfg = config(0x0A000000, 8, RTN_BLACKHOLE, 5, NLM_F_REPLACE);
	rtnl_lock();
	ASSERT_EQ(fib_table_insert(net, tb, &cfg, nullptr), 0);
	__rtnl_unlock();
	EXPECT_EQ(lookup(0x0A000001), "error " + std::to_string(-EINVAL));
	/* A lower metric goes in front. */
	EXPECT_EQ(insert(0x0A000000, 8, RTN_LOCAL, 1), 0);
	EXPECT_EQ(lookup(0x0A000001), std::to_string(0x0A000000) + "/8");
	EXPECT_EQ(remove(0x0A000000, 8, RTN_LOCAL, 1), 0);
	EXPECT_EQ(remove(0x0A000000, 8, RTN_BLACKHOLE), 0);
	EXPECT_EQ(lookup(0x0A000001), "error " + std::to_string(-EHOSTUNREACH));
	EXPECT_EQ(remove(0x0A000000, 8), 0);
	EXPECT_EQ(remove(0x0A000000, 8), -ESRCH);
	EXPECT_EQ(check_trie(), 0U);
}

TEST_F(Trie, BadPrefixesAreRefused)
{
	EXPECT_EQ(insert(0x0A000001, 8, RTN_LOCAL, 0), -EINVAL);
	EXPECT_EQ(insert(0x0A000000, 33, RTN_LOCAL, 0), -EINVAL);
	EXPECT_EQ(remove(0x0A000001, 8), -EINVAL);
}

TEST_F(Trie, IdenticalRoutesShareOneRecord)
{
	ASSERT_EQ(insert(0x0A000000, 8, RTN_LOCAL, 7), 0);
	ASSERT_EQ(insert(0x0B000000, 8, RTN_LOCAL, 7), 0);
	live[{0x0A000000, 8}] = {RTN_LOCAL, 7};
	struct flowi4 fl4;
	struct fib_result a, b;
	memset(&fl4, 0, sizeof(fl4));
	fl4.daddr = htonl(0x0A000001);
	rcu_read_lock();
	ASSERT_EQ(fib_table_lookup(tb, &fl4, &a, FIB_LOOKUP_NOREF), 0);
	fl4.daddr = htonl(0x0B000001);
	ASSERT_EQ(fib_table_lookup(tb, &fl4, &b, FIB_LOOKUP_NOREF), 0);
	rcu_read_unlock();
	EXPECT_EQ(a.fi, b.fi);
	EXPECT_EQ(refcount_read(&a.fi->fib_treeref), 2U);
	/* Deleting one leaves the other working. */
	EXPECT_EQ(remove(0x0B000000, 8), 0);
	EXPECT_EQ(refcount_read(&a.fi->fib_treeref), 1U);
	EXPECT_EQ(lookup(0x0A000001), std::to_string(0x0A000000) + "/8");
}

} // namespace

} // namespace fib_trie_test
