/* Next-hop objects: the per-namespace id tree and device hash, the
 * choice of one member of a group for a flow, the hash-threshold weight
 * split, the checks of whether a route may use an object, and release. */
#include <korvu/arp.h>
#include <korvu/errno.h>
#include <korvu/init.h>
#include <korvu/ip_fib.h>
#include <korvu/jiffies.h>
#include <korvu/ndisc.h>
#include <korvu/neighbour.h>
#include <korvu/net_namespace.h>
#include <korvu/netdevice.h>
#include <korvu/netlink.h>
#include <korvu/ip6_fib.h>
#include <korvu/nexthop.h>
#include <korvu/notifier.h>
#include <korvu/percpu.h>
#include <korvu/printk.h>
#include <korvu/rbtree.h>
#include <korvu/rculist.h>
#include <korvu/rtnetlink.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <uapi/korvu/socket.h>

#include "fib_internal.h"

namespace {

// Stores next-hop objects and answers the routing code's questions about them. An object is either
// a single description (nh_info) or a group (nh_grp) of member objects, so code that handles both
// branches on is_group. nexthop_insert and nexthop_unpublish change the id tree and device hash
// under the routing-netlink lock, while lookups may run under RCU, which is why the last
// nexthop_put frees through call_rcu. To pick a group member, a flow hash is compared with the
// bounds from nh_hthr_group_rebalance or used to index a bucket table.
bool ipv6_addr_is_any(const struct in6_addr *a)
{
	static const struct in6_addr any = {};

	return memcmp(a, &any, sizeof(any)) == 0;
}

void nh_seq_bump(struct net *net)
{
	/* 0 means "not yet read" to a dump, so it is never a value. */
	if (++net->nexthop.seq == 0)
		++net->nexthop.seq;
}

// Preemption stays off from finding this CPU's slot to adding to it; a move in between could let
// two CPUs update one slot and lose a count.
void nh_grp_entry_count(struct nh_grp_entry *nhge)
{
	preempt_disable();
	(*this_cpu_ptr(nhge->stats))++;
	preempt_enable();
}

// A missing device or neighbour entry counts as good: only an entry in a state outside NUD_VALID
// rules the next hop out. The lookup takes no reference, so the state is read inside the RCU
// section.
bool nexthop_is_good_nh4(const struct nh_info *nhi)
{
	const struct fib_nh_common *nhc = &nhi->fib_nhc;
	struct net_device *dev = nhc->nhc_dev;
	struct neighbour *n;
	bool good = true;

	if (!dev)
		return true;
	rcu_read_lock();
	n = __ipv4_neigh_lookup_noref(dev, (u32)nhc->nhc_gw.ipv4);
	if (n)
		good = (READ_ONCE(n->nud_state) & NUD_VALID) != 0;
	rcu_read_unlock();
	return good;
}

// Picks by hash alone, with no reachability test. Reaching the warning means the hash was above
// the last bound, which a 31-bit hash can't be after a rebalance.
struct nexthop *nexthop_select_path_fdb(struct nh_group *nhg, int hash)
{
	for (int i = 0; i < nhg->num_nh; i++) {
		struct nh_grp_entry *nhge = &nhg->nh_entries[i];

		if (hash > atomic_read(&nhge->hthr.upper_bound))
			continue;
		nh_grp_entry_count(nhge);
		return nhge->nh;
	}
	WARN_ON_ONCE(1);
	return nullptr;
}

// Prefers the member whose range holds the hash, but skips unreachable ones. Take bounds
// 1073741823 and 2147483647: with the first member down, hash 5 goes to the second, being within
// that bound too. With the second down, hash 2000000000 matches nothing and falls back to nhge0,
// the first good member. With none good, entry 0 is used, so the flow still gets a next hop.
struct nexthop *nexthop_select_path_hthr(struct nh_group *nhg, int hash)
{
	struct nh_grp_entry *nhge0 = nullptr;

	if (nhg->fdb_nh)
		return nexthop_select_path_fdb(nhg, hash);

	for (int i = 0; i < nhg->num_nh; i++) {
		struct nh_grp_entry *nhge = &nhg->nh_entries[i];

		if (!nexthop_is_good_nh(nhge->nh))
			continue;
		if (!nhge0)
			nhge0 = nhge;
		if (hash > atomic_read(&nhge->hthr.upper_bound))
			continue;
		nh_grp_entry_count(nhge);
		return nhge->nh;
	}
	if (!nhge0)
		nhge0 = &nhg->nh_entries[0];
	nh_grp_entry_count(nhge0);
	return nhge0->nh;
}

// The hash picks a bucket, not a member: with 128 buckets, hash 1000 falls in bucket 1000 % 128 =
// 104 and follows whatever member that points to. Repointing one bucket leaves the flows of the
// others alone.
struct nexthop *nexthop_select_path_res(struct nh_group *nhg, int hash)
{
	struct nh_res_table *res_table = rcu_dereference(nhg->res_table);
	u16 bucket_index = (u16)((u32)hash % res_table->num_nh_buckets);
	struct nh_res_bucket *bucket = &res_table->nh_buckets[bucket_index];
	struct nh_grp_entry *nhge;

	/* Used buckets are what the balancer must not move while busy. */
	atomic_long_set(&bucket->used_time, (long)jiffies);
	nhge = rcu_dereference(bucket->nh_entry);
	nh_grp_entry_count(nhge);
	return nhge->nh;
}

/* Scope constraints of a single description for an IPv4 route. */
int nexthop_check_scope(const struct nh_info *nhi, u8 scope, struct netlink_ext_ack *extack)
{
	if (scope == RT_SCOPE_HOST && nhi->fib_nhc.nhc_gw_family) {
		NL_SET_ERR_MSG(extack, "Route with host scope can not have a gateway");
		return -EINVAL;
	}
	// Scope values grow as the reach narrows: universe is 0, link 253 and host 254. An on-link
	// next hop therefore needs a route scope below 253.
	if ((nhi->fib_nhc.nhc_flags & RTNH_F_ONLINK) && scope >= RT_SCOPE_LINK) {
		NL_SET_ERR_MSG(extack, "Scope mismatch with nexthop");
		return -EINVAL;
	}
	return 0;
}

// Runs from the RCU callback, when no reader can still see the group, so raw pointer reads
// suffice. Dropping a member's reference may in turn queue that member for release.
void nexthop_free_group(struct nexthop *nh)
{
	struct nh_group *nhg = rcu_dereference_raw(nh->nh_grp);

	WARN_ON(nhg->spare == nhg);
	for (int i = 0; i < nhg->num_nh; i++) {
		struct nh_grp_entry *nhge = &nhg->nh_entries[i];

		WARN_ON(!list_empty(&nhge->nh_list));
		free_percpu(nhge->stats);
		nexthop_put(nhge->nh);
	}
	if (nhg->resilient)
		kfree(rcu_dereference_raw(nhg->res_table));
	kfree(nhg->spare);
	kfree(nhg);
}

void nexthop_free_single(struct nexthop *nh)
{
	struct nh_info *nhi = rcu_dereference_raw(nh->nh_info);

	switch (nhi->family) {
	case AF_INET:
		fib_nh_release(nh->net, &nhi->fib_nh);
		break;
	case AF_INET6:
		/* Until next-hop requests: only a request builds an IPv6 next
		 * hop, so an IPv6 description holds nothing to release. */
		break;
	}
	kfree(nhi);
}

int nexthop_net_init(struct net *net)
{
	net->nexthop.rb_root = RB_ROOT;
	net->nexthop.devhash = (struct hlist_head *)kcalloc(NH_DEV_HASHSIZE, sizeof(struct hlist_head), GFP_KERNEL);
	if (!net->nexthop.devhash)
		return -ENOMEM;
	init_rwsem(&net->nexthop.notifier_chain.rwsem);
	net->nexthop.notifier_chain.head = nullptr;
	return 0;
}

void nexthop_net_exit(struct net *net)
{
	/* Until next-hop requests: objects are published only by their
	 * owners, which take them out again, so the tree is empty here. */
	WARN_ON(!RB_EMPTY_ROOT(&net->nexthop.rb_root));
	kfree(net->nexthop.devhash);
	net->nexthop.devhash = nullptr;
}

struct pernet_operations nexthop_net_ops = {
	.init = nexthop_net_init,
	.exit = nexthop_net_exit,
};

int nexthop_init(void) { return register_pernet_subsys(&nexthop_net_ops); }

} // namespace

subsys_initcall(nexthop_init);

// Folds three slices of the interface index together so that higher bits also affect the slot. The
// mask relies on the table size being a power of two.
unsigned int nh_dev_hashfn(unsigned int val)
{
	unsigned int mask = NH_DEV_HASHSIZE - 1;

	return (val ^ (val >> NH_DEV_HASHBITS) ^ (val >> (NH_DEV_HASHBITS * 2))) & mask;
}

// Sums over possible CPUs, not just online ones, so counts made on a CPU that has since gone
// offline are kept. Writers are not stopped, so the total may lag slightly.
u64 nh_grp_entry_stats_read(const struct nh_grp_entry *nhge)
{
	u64 __percpu *stats = nhge->stats;
	unsigned int cpu;
	u64 packets = 0;

	for_each_possible_cpu(cpu)
		packets += READ_ONCE(*per_cpu_ptr(stats, cpu));
	return packets;
}

bool nexthop_is_good_nh(const struct nexthop *nh)
{
	struct nh_info *nhi = rcu_dereference(nh->nh_info);

	switch (nhi->family) {
	case AF_INET:
		return nexthop_is_good_nh4(nhi);
	case AF_INET6: {
		/* A missing entry counts as good. */
		const struct fib_nh_common *nhc = &nhi->fib_nhc;
		bool good = true;
		if (!nhc->nhc_dev)
			return true;
		rcu_read_lock();
		struct neighbour *n = __neigh_lookup_noref(&nd_tbl, &nhc->nhc_gw.ipv6, nhc->nhc_dev);
		if (n)
			good = (READ_ONCE(n->nud_state) & NUD_VALID) != 0;
		rcu_read_unlock();
		return good;
	}
	}
	return false;
}

// Needs the routing-netlink lock. It takes no reference, yet nexthop_unpublish drops one, so the
// caller's reference passes to the tree. A duplicate id returns -EEXIST before anything is
// changed.
int nexthop_insert(struct nexthop *nh)
{
	struct net *net = nh->net;
	struct rb_node **pp = &net->nexthop.rb_root.rb_node, *parent = nullptr;

	while (*pp) {
		struct nexthop *cur = rb_entry(*pp, struct nexthop, rb_node);

		parent = *pp;
		if (nh->id < cur->id)
			pp = &(*pp)->rb_left;
		else if (nh->id > cur->id)
			pp = &(*pp)->rb_right;
		else
			return -EEXIST;
	}
	rb_link_node_rcu(&nh->rb_node, parent, pp);
	rb_insert_color(&nh->rb_node, &net->nexthop.rb_root);
	if (!nh->is_group) {
		struct nh_info *nhi = rtnl_dereference(nh->nh_info);
		struct net_device *dev = nhi->fib_nhc.nhc_dev;

		if (dev && !nhi->fdb_nh)
			hlist_add_head(&nhi->dev_hash, &net->nexthop.devhash[nh_dev_hashfn((unsigned int)dev->ifindex)]);
	}
	nh_seq_bump(net);
	return 0;
}

void nexthop_unpublish(struct nexthop *nh)
{
	struct net *net = nh->net;

	rb_erase(&nh->rb_node, &net->nexthop.rb_root);
	if (!nh->is_group) {
		struct nh_info *nhi = rtnl_dereference(nh->nh_info);

		// Objects without a device and fdb ones were never put in the hash, so membership is
		// tested first.
		if (!hlist_unhashed(&nhi->dev_hash))
			hlist_del_init(&nhi->dev_hash);
	}
	nh_seq_bump(net);
	// Last, because this may drop the final reference.
	nexthop_put(nh);
}

extern "C" {

// The object is zeroed, so its reference count is 0 and nexthop_get fails until the caller sets
// it. The id, net and description or group must also be filled in before nexthop_insert.
struct nexthop *nexthop_alloc(void)
{
	auto *nh = (struct nexthop *)kzalloc(sizeof(struct nexthop), GFP_KERNEL);

	if (nh) {
		INIT_LIST_HEAD(&nh->fi_list);
		INIT_LIST_HEAD(&nh->f6i_list);
		INIT_LIST_HEAD(&nh->grp_list);
		INIT_LIST_HEAD(&nh->fdb_list);
	}
	return nh;
}

void nexthop_free_rcu(struct rcu_head *head)
{
	struct nexthop *nh = container_of(head, struct nexthop, rcu);

	if (nh->is_group)
		nexthop_free_group(nh);
	else
		nexthop_free_single(nh);
	kfree(nh);
}

// The result carries no reference: the caller stays under RCU or the lock, or calls nexthop_get to
// keep it. A lockless walk that overlaps a tree change may miss an entry.
struct nexthop *nexthop_find_by_id(struct net *net, u32 id)
{
	struct rb_node *node = READ_ONCE(net->nexthop.rb_root.rb_node);

	while (node) {
		struct nexthop *nh = rb_entry(node, struct nexthop, rb_node);

		if (id < nh->id)
			node = READ_ONCE(node->rb_left);
		else if (id > nh->id)
			node = READ_ONCE(node->rb_right);
		else
			return nh;
	}
	return nullptr;
}

// Fails once the count has reached 0, so an object found under RCU while its release is pending
// can't be revived.
bool nexthop_get(struct nexthop *nh) { return refcount_inc_not_zero(&nh->refcnt); }

void nexthop_put(struct nexthop *nh)
{
	if (refcount_dec_and_test(&nh->refcnt))
		call_rcu(&nh->rcu, nexthop_free_rcu);
}

int nexthop_num_path(const struct nexthop *nh)
{
	if (nh->is_group) {
		struct nh_group *nhg = rcu_dereference_rtnl(nh->nh_grp);

		if (nhg->is_multipath)
			return nhg->num_nh;
	}
	return 1;
}

bool nexthop_is_blackhole(const struct nexthop *nh)
{
	if (nh->is_group) {
		struct nh_group *nhg = rcu_dereference_rtnl(nh->nh_grp);

		/* A blackhole is allowed only as a group's single member. */
		if (nhg->num_nh > 1)
			return false;
		nh = nhg->nh_entries[0].nh;
	}
	return rcu_dereference_rtnl(nh->nh_info)->reject_nh;
}

struct fib_nh_common *nexthop_fib_nhc(struct nexthop *nh, int nhsel)
{
	if (nh->is_group) {
		struct nh_group *nhg = rcu_dereference_rtnl(nh->nh_grp);

		if (nhg->is_multipath) {
			if (nhsel >= nhg->num_nh)
				return nullptr;
			nh = nhg->nh_entries[nhsel].nh;
		}
	}
	return &rcu_dereference_rtnl(nh->nh_info)->fib_nhc;
}

void nexthop_path_fib_result(struct fib_result *res, int hash)
{
	struct nexthop *nh = nexthop_select_path(res->fi->nh, hash);

	if (nh)
		res->nhc = &rcu_dereference(nh->nh_info)->fib_nhc;
}

// Takes the first usable member in group order, with no flow hash involved, and writes *nhsel only
// on success.
struct fib_nh_common *nexthop_get_nhc_lookup(const struct nexthop *nh, int fib_flags, const void *flp, int *nhsel)
{
	const auto *fl4 = (const struct flowi4 *)flp;

	if (nh->is_group) {
		struct nh_group *nhg = rcu_dereference(nh->nh_grp);

		for (int i = 0; i < nhg->num_nh; i++) {
			struct nh_info *nhi = rcu_dereference(nhg->nh_entries[i].nh->nh_info);

			if (fib_lookup_good_nhc(&nhi->fib_nhc, fib_flags, fl4)) {
				*nhsel = i;
				return &nhi->fib_nhc;
			}
		}
		return nullptr;
	}
	struct nh_info *nhi = rcu_dereference(nh->nh_info);

	if (fib_lookup_good_nhc(&nhi->fib_nhc, fib_flags, fl4)) {
		*nhsel = 0;
		return &nhi->fib_nhc;
	}
	return nullptr;
}

bool nexthop_uses_dev(const struct nexthop *nh, const struct net_device *dev)
{
	if (nh->is_group) {
		struct nh_group *nhg = rcu_dereference(nh->nh_grp);

		for (int i = 0; i < nhg->num_nh; i++)
			if (rcu_dereference(nhg->nh_entries[i].nh->nh_info)->fib_nhc.nhc_dev == dev)
				return true;
		return false;
	}
	return rcu_dereference(nh->nh_info)->fib_nhc.nhc_dev == dev;
}

struct nexthop *nexthop_select_path(struct nexthop *nh, int hash)
{
	struct nh_group *nhg;

	if (!nh->is_group)
		return nh;
	nhg = rcu_dereference(nh->nh_grp);
	if (nhg->hash_threshold)
		return nexthop_select_path_hthr(nhg, hash);
	if (nhg->resilient)
		return nexthop_select_path_res(nhg, hash);
	/* Every group has one of the two flavours. */
	return nullptr;
}

// Turns weights into cumulative bounds, so a member's share of the hash range follows its weight.
// Weights 1 and 3 give 2^31 / 4 - 1 = 536870911 and 2147483647, so a quarter of the hashes go to
// the first. The sums are 64-bit because w << 31 would overflow 32 bits. At least one weight must
// be nonzero, as total is the divisor.
void nh_hthr_group_rebalance(struct nh_group *nhg)
{
	u64 total = 0, w = 0;

	for (int i = 0; i < nhg->num_nh; i++)
		total += nhg->nh_entries[i].weight;
	for (int i = 0; i < nhg->num_nh; i++) {
		struct nh_grp_entry *nhge = &nhg->nh_entries[i];
		int upper_bound;

		w += nhge->weight;
		/* w * 2^31 / total, rounded, minus 1: the last bound is the
		 * largest 31-bit hash. */
		upper_bound = (int)(((w << 31) + total / 2) / total) - 1;
		atomic_set(&nhge->hthr.upper_bound, upper_bound);
	}
}

int fib_check_nexthop(struct nexthop *nh, u8 scope, struct netlink_ext_ack *extack)
{
	struct nh_info *nhi;

	if (nh->is_group) {
		struct nh_group *nhg = rtnl_dereference(nh->nh_grp);

		if (nhg->fdb_nh) {
			NL_SET_ERR_MSG(extack, "Route cannot point to a fdb nexthop");
			return -EINVAL;
		}
		// Host scope is refused for a group whatever its size, before its members are looked at.
		if (scope == RT_SCOPE_HOST) {
			NL_SET_ERR_MSG(extack, "Route with host scope can not have multiple nexthops");
			return -EINVAL;
		}
		/* Members of a group share their scope constraints. */
		nhi = rtnl_dereference(nhg->nh_entries[0].nh->nh_info);
		return nexthop_check_scope(nhi, scope, extack);
	}
	nhi = rtnl_dereference(nh->nh_info);
	if (nhi->fdb_nh) {
		NL_SET_ERR_MSG(extack, "Route cannot point to a fdb nexthop");
		return -EINVAL;
	}
	return nexthop_check_scope(nhi, scope, extack);
}

// cfg may be null, which skips the source address test. has_v4 lets a group be refused without
// walking its members.
int fib6_check_nexthop(struct nexthop *nh, struct fib6_config *cfg, struct netlink_ext_ack *extack)
{
	bool is_fdb_nh;

	if (cfg && !ipv6_addr_is_any(&cfg->fc_src)) {
		NL_SET_ERR_MSG(extack, "IPv6 routes using source address can not use nexthop objects");
		return -EINVAL;
	}
	if (nh->is_group) {
		struct nh_group *nhg = rtnl_dereference(nh->nh_grp);

		if (nhg->has_v4)
			goto no_v4_nh;
		is_fdb_nh = nhg->fdb_nh;
	} else {
		struct nh_info *nhi = rtnl_dereference(nh->nh_info);

		if (nhi->family == AF_INET)
			goto no_v4_nh;
		is_fdb_nh = nhi->fdb_nh;
	}
	if (is_fdb_nh) {
		NL_SET_ERR_MSG(extack, "Route cannot point to a fdb nexthop");
		return -EINVAL;
	}
	return 0;

no_v4_nh:
	NL_SET_ERR_MSG(extack, "IPv6 routes can not use an IPv4 nexthop");
	return -EINVAL;
}

int fib6_check_nh_list(struct nexthop *old, struct nexthop *nh, struct netlink_ext_ack *extack)
{
	struct fib6_info *f6i;

	list_for_each_entry(f6i, &old->f6i_list, nh_list) {
		if (!ipv6_addr_is_any(&f6i->fib6_src.addr)) {
			NL_SET_ERR_MSG(extack, "IPv6 routes using source address can not use nexthop objects");
			return -EINVAL;
		}
	}
	// No configuration is passed, since the loop has already checked the source address of the
	// routes on the old object.
	return fib6_check_nexthop(nh, nullptr, extack);
}

// Stops at the first nonzero result from cb and returns it. The family is not checked, so the
// caller must know that the descriptions are IPv6.
int nexthop_for_each_fib6_nh(struct nexthop *nh, int (*cb)(struct fib6_nh *nh, void *arg), void *arg)
{
	if (nh->is_group) {
		struct nh_group *nhg = rcu_dereference_rtnl(nh->nh_grp);

		for (int i = 0; i < nhg->num_nh; i++) {
			struct nh_info *nhi = rcu_dereference_rtnl(nhg->nh_entries[i].nh->nh_info);
			int err = cb(&nhi->fib6_nh, arg);

			if (err)
				return err;
		}
		return 0;
	}
	return cb(&rcu_dereference_rtnl(nh->nh_info)->fib6_nh, arg);
}

// Deltas add up over repeated reports. nh_idx is not checked and must lie within the stats array.
void nh_grp_hw_stats_report_delta(struct nh_notifier_grp_hw_stats_info *info, unsigned int nh_idx, u64 delta_packets)
{
	info->hw_stats_used = true;
	info->stats[nh_idx].packets += delta_packets;
}

} // extern "C"
