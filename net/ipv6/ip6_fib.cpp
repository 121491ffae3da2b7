/* The IPv6 routing tables and their trees.
 *
 * A namespace keeps its tables in a hash of FIB6_TABLE_HASHSZ buckets
 * (bucket = id & 255); the main (254) and local (255) tables always
 * exist, others are added on demand and live until the namespace goes.
 * Each table's main tree is a binary radix tree on destination prefixes
 * rooted at tb6_root; a node whose routes also carry a source prefix owns
 * a subtree on source prefixes. A node's fn_bit is its prefix length and
 * the bit its children are chosen by; it grows down the tree.
 *
 * Locking: tb6_lock (bottom halves disabled) serialises every change of
 * one table's trees and the rt6_stats counters those changes move.
 * Readers walk under RCU: a node or entry is published only once it is
 * complete and freed only after a grace period. Serial numbers are drawn
 * lock-free from the namespace counter. */
#include <korvu/bug.h>
#include <korvu/errno.h>
#include <korvu/guard.h>
#include <korvu/ip6_fib.h>
#include <korvu/ipv6_stubs.h>
#include <korvu/lwtunnel.h>
#include <korvu/net_namespace.h>
#include <korvu/netlink.h>
#include <korvu/printk.h>
#include <korvu/rcupdate.h>
#include <korvu/rwlock.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/timer.h>
#include <uapi/korvu/netlink.h>

#include "ip6_fib_internal.h"

namespace {

struct kmem_cache *fib6_node_kmem;

/* Multipath-hash fields a namespace starts with: source and destination
 * addresses and the protocol. */
constexpr u32 FIB6_MULTIPATH_HASH_DEFAULT = 7;

struct fib6_node *node_alloc(struct net *net)
{
	auto *fn = (struct fib6_node *)kmem_cache_zalloc(fib6_node_kmem, GFP_ATOMIC);
	if (fn)
		net->ipv6.rt6_stats->fib_nodes++;
	return fn;
}

void node_free_immediate(struct net *net, struct fib6_node *fn)
{
	kmem_cache_free(fib6_node_kmem, fn);
	net->ipv6.rt6_stats->fib_nodes--;
}

void node_free_rcu(struct rcu_head *head)
{
	kmem_cache_free(fib6_node_kmem, container_of(head, struct fib6_node, rcu));
}

void node_free(struct net *net, struct fib6_node *fn)
{
	call_rcu(&fn->rcu, node_free_rcu);
	net->ipv6.rt6_stats->fib_nodes--;
}

/* The key a node's leaf carries at offset: fib6_dst or fib6_src. */
inline const struct rt6key *leaf_key(const struct fib6_info *leaf, size_t offset)
{
	return (const struct rt6key *)((const u8 *)leaf + offset);
}

void fib6_link_table(struct net *net, struct fib6_table *tb)
{
	/* The root's null leaf must be visible before the table is. */
	hlist_add_head_rcu(&tb->tb6_hlist, &net->ipv6.fib_table_hash[tb->tb6_id & (FIB6_TABLE_HASHSZ - 1)]);
}

struct fib6_table *fib6_alloc_table(struct net *net, u32 id)
{
	auto *table = (struct fib6_table *)kzalloc(sizeof(struct fib6_table), GFP_ATOMIC);
	if (!table)
		return nullptr;
	table->tb6_id = id;
	rcu_assign_pointer(table->tb6_root.leaf, net->ipv6.fib6_null_entry);
	table->tb6_root.fn_flags = FN_HAS_ROUTES | FN_TABLE_ROOT | FN_TREE_ROOT;
	spin_lock_init(&table->tb6_lock);
	inet_peer_base_init(&table->tb6_peers);
	INIT_HLIST_HEAD(&table->tb6_gc_hlist);
	return table;
}


/*
 * Exact lookup.
 */

struct fib6_node *fib6_locate_1(struct fib6_node *root, const struct in6_addr *addr, int plen, size_t offset,
				bool exact_match)
{
	struct fib6_node *prev = nullptr;

	for (struct fib6_node *fn = root; fn;) {
		struct fib6_info *leaf = rcu_dereference(fn->leaf);

		/* A node being deleted. */
		if (!leaf) {
			if (plen <= fn->fn_bit)
				break;
			goto next;
		}
		if (plen < fn->fn_bit || !ipv6_prefix_equal(&leaf_key(leaf, offset)->addr, addr, fn->fn_bit))
			break;
		if (plen == fn->fn_bit) {
			/* An intermediate node with the very prefix carries no
			 * route: a near match is still the enclosing one. */
			if (exact_match || (fn->fn_flags & FN_HAS_ROUTES) || rcu_access_pointer(fn->subtree))
				return fn;
			break;
		}
		if (fn->fn_flags & FN_HAS_ROUTES)
			prev = fn;
	next:
		fn = ipv6_addr_bit_set(addr, fn->fn_bit) ? rcu_dereference(fn->right) : rcu_dereference(fn->left);
	}
	return exact_match ? nullptr : prev;
}

/*
 * Longest-prefix lookup.
 */

struct lookup_args {
	size_t offset; /* 0 ends the list */
	const struct in6_addr *addr;
};

struct fib6_node *fib6_node_lookup_1(struct fib6_node *root, const struct lookup_args *args)
{
	if (!args->offset)
		return nullptr;

	struct fib6_node *fn = root;
	for (;;) {
		struct fib6_node *next = ipv6_addr_bit_set(args->addr, fn->fn_bit) ? rcu_dereference(fn->right)
										 : rcu_dereference(fn->left);
		if (!next)
			break;
		fn = next;
	}

	while (fn) {
		struct fib6_node *subtree = rcu_dereference(fn->subtree);
		struct fib6_info *leaf = rcu_dereference(fn->leaf);

		if ((subtree || (fn->fn_flags & FN_HAS_ROUTES)) && leaf) {
			const struct rt6key *key = leaf_key(leaf, args->offset);
			if (ipv6_prefix_equal(&key->addr, args->addr, key->plen)) {
				if (subtree) {
					struct fib6_node *sfn = fib6_node_lookup_1(subtree, args + 1);
					if (!sfn)
						goto backtrack;
					fn = sfn;
				}
				if (fn->fn_flags & FN_HAS_ROUTES)
					return fn;
			}
		}
	backtrack:
		if (fn->fn_flags & FN_TREE_ROOT)
			break;
		fn = rcu_dereference(fn->parent);
	}
	return nullptr;
}

/*
 * Insertion.
 */

/* Publishes fn as pn's child on side dir (1: right). */
inline void fib6_set_child(struct fib6_node *pn, int dir, struct fib6_node *fn)
{
	if (dir)
		rcu_assign_pointer(pn->right, fn);
	else
		rcu_assign_pointer(pn->left, fn);
}

/* Whether a node missing for the request may be made. */
bool fib6_may_create(bool allow_create, bool replace_required, struct netlink_ext_ack *extack)
{
	if (allow_create)
		return true;
	if (replace_required) {
		NL_SET_ERR_MSG(extack, "Can not replace route - no match found");
		pr_warn("IPv6: Can't replace route, no match found\n");
		return false;
	}
	pr_warn("IPv6: NLM_F_CREATE should be set when creating new route\n");
	return true;
}

/* Finds or makes the node of (addr, plen) in the tree under root, the
 * key read at offset of each leaf. */
struct fib6_node *fib6_add_1(struct net *net, struct fib6_table *table, struct fib6_node *root,
			     const struct in6_addr *addr, int plen, size_t offset, bool allow_create,
			     bool replace_required, struct netlink_ext_ack *extack)
{
	struct fib6_node *fn = root, *pn = nullptr;
	const struct rt6key *key = nullptr;
	int dir = 0;

	do {
		struct fib6_info *leaf = rcu_dereference_protected(fn->leaf, lockdep_is_held(&table->tb6_lock));
		key = leaf_key(leaf, offset);

		if (plen < fn->fn_bit || !ipv6_prefix_equal(&key->addr, addr, fn->fn_bit)) {
			if (!fib6_may_create(allow_create, replace_required, extack))
				return (struct fib6_node *)ERR_PTR(-ENOENT);
			goto insert_above;
		}

		if (plen == fn->fn_bit) {
			/* The borrowed leaf gives way to the node's own routes. */
			if (!(fn->fn_flags & FN_HAS_ROUTES)) {
				RCU_INIT_POINTER(fn->leaf, nullptr);
				fib6_info_release(leaf);
			} else if ((fn->fn_flags & FN_TABLE_ROOT) && leaf == net->ipv6.fib6_null_entry) {
				RCU_INIT_POINTER(fn->leaf, nullptr);
			}
			return fn;
		}

		dir = ipv6_addr_bit_set(addr, fn->fn_bit);
		pn = fn;
		fn = dir ? rcu_dereference_protected(fn->right, lockdep_is_held(&table->tb6_lock))
			 : rcu_dereference_protected(fn->left, lockdep_is_held(&table->tb6_lock));
	} while (fn);

	if (!fib6_may_create(allow_create, replace_required, extack))
		return (struct fib6_node *)ERR_PTR(-ENOENT);
	{
		struct fib6_node *ln = node_alloc(net);
		if (!ln)
			return (struct fib6_node *)ERR_PTR(-ENOMEM);
		ln->fn_bit = (u16)plen;
		RCU_INIT_POINTER(ln->parent, pn);
		fib6_set_child(pn, dir, ln);
		return ln;
	}

insert_above:
	/* fn is never a root here: a root tests no bit, so every key
	 * matches it. */
	pn = rcu_dereference_protected(fn->parent, lockdep_is_held(&table->tb6_lock));
	{
		const int bit = ipv6_addr_diff(addr, &key->addr);

		if (plen > bit) {
			struct fib6_node *in = node_alloc(net);
			struct fib6_node *ln = node_alloc(net);
			if (!in || !ln) {
				if (in)
					node_free_immediate(net, in);
				if (ln)
					node_free_immediate(net, ln);
				return (struct fib6_node *)ERR_PTR(-ENOMEM);
			}
			/* The intermediate node borrows fn's leaf. */
			in->fn_bit = (u16)bit;
			RCU_INIT_POINTER(in->parent, pn);
			struct fib6_info *leaf = rcu_dereference_protected(fn->leaf, lockdep_is_held(&table->tb6_lock));
			fib6_info_hold(leaf);
			RCU_INIT_POINTER(in->leaf, leaf);
			ln->fn_bit = (u16)plen;
			RCU_INIT_POINTER(ln->parent, in);
			if (ipv6_addr_bit_set(addr, bit)) {
				RCU_INIT_POINTER(in->right, ln);
				RCU_INIT_POINTER(in->left, fn);
			} else {
				RCU_INIT_POINTER(in->left, ln);
				RCU_INIT_POINTER(in->right, fn);
			}
			rcu_assign_pointer(fn->parent, in);
			fib6_set_child(pn, dir, in);
			return ln;
		}

		struct fib6_node *ln = node_alloc(net);
		if (!ln)
			return (struct fib6_node *)ERR_PTR(-ENOMEM);
		ln->fn_bit = (u16)plen;
		RCU_INIT_POINTER(ln->parent, pn);
		if (ipv6_addr_bit_set(&key->addr, plen))
			RCU_INIT_POINTER(ln->right, fn);
		else
			RCU_INIT_POINTER(ln->left, fn);
		rcu_assign_pointer(fn->parent, ln);
		fib6_set_child(pn, dir, ln);
		return ln;
	}
}


/* The nearest-prefix search: an entry some node below fn carries. */
struct fib6_info *fib6_find_prefix(struct net *net, struct fib6_table *table, struct fib6_node *fn)
{
	if (fn->fn_flags & FN_TREE_ROOT)
		return net->ipv6.fib6_null_entry;
	while (fn) {
		struct fib6_node *child_left = rcu_dereference_protected(fn->left, lockdep_is_held(&table->tb6_lock));
		struct fib6_node *child_right = rcu_dereference_protected(fn->right, lockdep_is_held(&table->tb6_lock));
		if (child_left)
			return rcu_dereference_protected(child_left->leaf, lockdep_is_held(&table->tb6_lock));
		if (child_right)
			return rcu_dereference_protected(child_right->leaf, lockdep_is_held(&table->tb6_lock));
		fn = FIB6_SUBTREE(fn);
	}
	return nullptr;
}



void fib6_start_gc(struct net *net, struct fib6_info *rt)
{
	if (!timer_pending(&net->ipv6.ip6_fib_timer) && (rt->fib6_flags & RTF_EXPIRES))
		mod_timer(&net->ipv6.ip6_fib_timer, jiffies + (unsigned long)net->ipv6.sysctl.ip6_rt_gc_interval);
}

/* Takes rt out of its multipath group. */
void fib6_unlink_siblings(struct fib6_info *rt)
{
	struct fib6_info *sibling, *next;

	list_for_each_entry_safe(sibling, next, &rt->fib6_siblings, fib6_siblings)
		sibling->fib6_nsiblings--;
	rt->fib6_nsiblings = 0;
	list_del_rcu(&rt->fib6_siblings);
	INIT_LIST_HEAD(&rt->fib6_siblings);
}

int fib6_drop_exceptions_cb(struct fib6_nh *nh, void *arg)
{
	rt6_flush_exceptions_nh(nh, (struct fib6_info *)arg);
	return 0;
}

/* Releases what an unlinked entry still ties to the tree and the route
 * cache; fn is the node it left. */
void fib6_purge_rt(struct fib6_info *rt, struct fib6_node *fn, struct net *net)
{
	struct fib6_table *table = rt->fib6_table;

	if (rt->nh)
		nexthop_for_each_fib6_nh(rt->nh, fib6_drop_exceptions_cb, rt);
	else
		rt6_flush_exceptions_nh(rt->fib6_nh, rt);

	/* No per-CPU copy may be attached once the slots are scanned. */
	rt->fib6_destroying = 1;
	smp_mb();
	if (rt->nh)
		nexthop_for_each_fib6_nh(rt->nh, fib6_nh_drop_pcpu_from, rt);
	else
		fib6_nh_drop_pcpu_from(rt->fib6_nh, rt);

	if (rt->nh && !list_empty(&rt->nh_list))
		list_del_init(&rt->nh_list);

	/* Intermediate nodes that borrowed rt take another leaf. */
	if (refcount_read(&rt->fib6_ref) != 1) {
		while (fn) {
			struct fib6_info *leaf = rcu_dereference_protected(fn->leaf, lockdep_is_held(&table->tb6_lock));
			if (!(fn->fn_flags & FN_HAS_ROUTES) && leaf == rt) {
				struct fib6_info *new_leaf = fib6_find_prefix(net, table, fn);
				if (!new_leaf)
					new_leaf = net->ipv6.fib6_null_entry;
				fib6_info_hold(new_leaf);
				rcu_assign_pointer(fn->leaf, new_leaf);
				fib6_info_release(rt);
			}
			fn = rcu_dereference_protected(fn->parent, lockdep_is_held(&table->tb6_lock));
		}
	}

	fib6_clean_expires(rt);
	fib6_remove_gc_list(rt);
}

/* Links rt into fn's chain, by metric, honouring the request's create,
 * replace, exclusive and append flags. */
int fib6_add_rt2node(struct fib6_node *fn, struct fib6_info *rt, struct nl_info *info,
		     struct netlink_ext_ack *extack)
{
	[[maybe_unused]] struct fib6_table *table = rt->fib6_table;
	struct net *net = info->nl_net;
	const bool replace = info->nlh && (info->nlh->nlmsg_flags & NLM_F_REPLACE);
	const bool add = !info->nlh || (info->nlh->nlmsg_flags & NLM_F_CREATE);
	const bool rt_can_ecmp = rt6_qualify_for_ecmp(rt);
	unsigned int nlflags = NLM_F_EXCL;
	struct fib6_info *iter = nullptr, *fallback_ins = nullptr;
	struct fib6_info __rcu **ins, **fallback_ins_link = nullptr;
	bool found = false, notify_sibling_rt = false;
	u16 nsiblings = 0;
	int err;

	if (info->nlh && (info->nlh->nlmsg_flags & NLM_F_APPEND))
		nlflags |= NLM_F_APPEND;

	ins = &fn->leaf;
	for (iter = rcu_dereference_protected(*ins, lockdep_is_held(&table->tb6_lock)); iter;
	     iter = rcu_dereference_protected(iter->fib6_next, lockdep_is_held(&table->tb6_lock))) {
		if (iter->fib6_metric == rt->fib6_metric) {
			if (info->nlh && (info->nlh->nlmsg_flags & NLM_F_EXCL))
				return -EEXIST;
			nlflags &= ~NLM_F_EXCL;
			if (replace) {
				if (rt_can_ecmp == rt6_qualify_for_ecmp(iter)) {
					found = true;
					break;
				}
				if (!fallback_ins) {
					fallback_ins = iter;
					fallback_ins_link = ins;
				}
				goto next_iter;
			}
			if (rt6_duplicate_nexthop(iter, rt)) {
				if (rt->fib6_nsiblings)
					rt->fib6_nsiblings = 0;
				if (!(iter->fib6_flags & RTF_EXPIRES))
					return -EEXIST;
				if (!(rt->fib6_flags & RTF_EXPIRES)) {
					fib6_clean_expires(iter);
					/* It stays watched while it has live
					 * exceptions. */
					if (!hlist_unhashed(&iter->gc_link)) {
						struct fib6_gc_args gc_args = {net->ipv6.sysctl.ip6_rt_gc_interval, 0};
						fib6_age_exceptions(iter, &gc_args, jiffies);
					}
				} else {
					fib6_set_expires(iter, rt->expires);
					fib6_add_gc_list(iter);
				}
				if (!(rt->fib6_flags & (RTF_ADDRCONF | RTF_PREFIX_RT)) &&
				    (iter->nh || !iter->fib6_nh->nh_common.nhc_gw_family)) {
					iter->fib6_flags &= ~RTF_ADDRCONF;
					iter->fib6_flags &= ~RTF_PREFIX_RT;
				}
				if (rt->fib6_metrics->metrics[RTAX_MTU - 1])
					fib6_metric_set(iter, RTAX_MTU, rt->fib6_metrics->metrics[RTAX_MTU - 1]);
				return -EEXIST;
			}
			if (rt_can_ecmp && rt6_qualify_for_ecmp(iter))
				rt->fib6_nsiblings++;
		}
		if (iter->fib6_metric > rt->fib6_metric)
			break;
	next_iter:
		ins = &iter->fib6_next;
	}

	if (fallback_ins && !found) {
		/* No ECMP-compatible entry to replace: take the first of the
		 * metric's other kind. */
		iter = fallback_ins;
		ins = fallback_ins_link;
		found = true;
	}

	if (ins == &fn->leaf)
		fn->rr_ptr = nullptr;

	if (rt->fib6_nsiblings) {
		/* Join the group of the first ECMP entry of this metric;
		 * listeners hear of it only when that entry is the head. */
		struct fib6_info *sibling = rcu_dereference_protected(fn->leaf, lockdep_is_held(&table->tb6_lock));
		notify_sibling_rt = true;
		while (sibling) {
			if (sibling->fib6_metric == rt->fib6_metric && rt6_qualify_for_ecmp(sibling)) {
				list_add_tail_rcu(&rt->fib6_siblings, &sibling->fib6_siblings);
				break;
			}
			sibling = rcu_dereference_protected(sibling->fib6_next, lockdep_is_held(&table->tb6_lock));
			notify_sibling_rt = false;
		}
		WARN_ON(!sibling);
		struct fib6_info *s, *tmp;
		list_for_each_entry_safe(s, tmp, &rt->fib6_siblings, fib6_siblings) {
			s->fib6_nsiblings++;
			WARN_ON(s->fib6_nsiblings != rt->fib6_nsiblings);
			nsiblings++;
		}
		WARN_ON(nsiblings != rt->fib6_nsiblings);
		rt6_multipath_rebalance(rt);
	}

	if (!replace) {
		if (!add)
			pr_warn("IPv6: NLM_F_CREATE should be set when creating new route\n");
	add:
		nlflags |= NLM_F_CREATE;

		/* Listeners see only chain heads and their groups. */
		if (!info->skip_notify_kernel && (notify_sibling_rt || ins == &fn->leaf)) {
			enum fib_event_type fib_event = notify_sibling_rt ? FIB_EVENT_ENTRY_APPEND : FIB_EVENT_ENTRY_REPLACE;
			err = call_fib6_entry_notifiers(net, fib_event, rt, extack);
			if (err) {
				if (rt->fib6_nsiblings) {
					fib6_unlink_siblings(rt);
					struct fib6_info *s = rcu_dereference_protected(fn->leaf,
										lockdep_is_held(&table->tb6_lock));
					for (; s; s = rcu_dereference_protected(s->fib6_next,
										lockdep_is_held(&table->tb6_lock))) {
						if (s->fib6_metric == rt->fib6_metric && rt6_qualify_for_ecmp(s)) {
							rt6_multipath_rebalance(s);
							break;
						}
					}
				}
				return err;
			}
		}

		fib6_info_hold(rt);
		rcu_assign_pointer(rt->fib6_node, fn);
		rcu_assign_pointer(rt->fib6_next, iter);
		rcu_assign_pointer(*ins, rt);
		if (!info->skip_notify)
			inet6_rt_notify(RTM_NEWROUTE, rt, info, nlflags);
		net->ipv6.rt6_stats->fib_rt_entries++;
		if (!(fn->fn_flags & FN_HAS_ROUTES)) {
			net->ipv6.rt6_stats->fib_route_nodes++;
			fn->fn_flags |= FN_HAS_ROUTES;
		}
		return 0;
	}

	if (!found) {
		if (add)
			goto add;
		pr_warn("IPv6: NLM_F_REPLACE set, but no existing node found!\n");
		return -ENOENT;
	}

	/* Replace iter by rt. */
	if (!info->skip_notify_kernel && ins == &fn->leaf) {
		err = call_fib6_entry_notifiers(net, FIB_EVENT_ENTRY_REPLACE, rt, extack);
		if (err)
			return err;
	}
	fib6_info_hold(rt);
	rcu_assign_pointer(rt->fib6_node, fn);
	rt->fib6_next = iter->fib6_next;
	rcu_assign_pointer(*ins, rt);
	if (!info->skip_notify)
		inet6_rt_notify(RTM_NEWROUTE, rt, info, NLM_F_REPLACE);
	if (!(fn->fn_flags & FN_HAS_ROUTES)) {
		net->ipv6.rt6_stats->fib_route_nodes++;
		fn->fn_flags |= FN_HAS_ROUTES;
	}
	const unsigned int old_nsiblings = iter->fib6_nsiblings;
	RCU_INIT_POINTER(iter->fib6_node, nullptr);
	fib6_purge_rt(iter, fn, net);
	if (rcu_access_pointer(fn->rr_ptr) == iter)
		fn->rr_ptr = nullptr;
	fib6_info_release(iter);

	if (old_nsiblings) {
		/* The rest of the old group goes too. */
		unsigned int left = old_nsiblings;
		ins = &rt->fib6_next;
		iter = rcu_dereference_protected(*ins, lockdep_is_held(&table->tb6_lock));
		while (iter && left) {
			if (iter->fib6_metric > rt->fib6_metric)
				break;
			if (rt6_qualify_for_ecmp(iter)) {
				*ins = iter->fib6_next;
				RCU_INIT_POINTER(iter->fib6_node, nullptr);
				fib6_purge_rt(iter, fn, net);
				if (rcu_access_pointer(fn->rr_ptr) == iter)
					fn->rr_ptr = nullptr;
				fib6_info_release(iter);
				left--;
				net->ipv6.rt6_stats->fib_rt_entries--;
			} else {
				ins = &iter->fib6_next;
			}
			iter = rcu_dereference_protected(*ins, lockdep_is_held(&table->tb6_lock));
		}
		WARN_ON(left != 0);
	}
	return 0;
}

/* Repairs the tree from fn, which has just lost its last route: splices
 * out nodes that no longer separate two subtrees. Returns the node the
 * repair stopped at. */
struct fib6_node *fib6_repair_tree(struct net *net, struct fib6_table *table, struct fib6_node *fn)
{
	int iter = 0;

	/* A table root always has a leaf. */
	if (fn->fn_flags & FN_TABLE_ROOT) {
		rcu_assign_pointer(fn->leaf, net->ipv6.fib6_null_entry);
		return fn;
	}

	for (;;) {
		struct fib6_node *fn_r = rcu_dereference_protected(fn->right, lockdep_is_held(&table->tb6_lock));
		struct fib6_node *fn_l = rcu_dereference_protected(fn->left, lockdep_is_held(&table->tb6_lock));
		struct fib6_node *pn = rcu_dereference_protected(fn->parent, lockdep_is_held(&table->tb6_lock));
		struct fib6_node *pn_r = rcu_dereference_protected(pn->right, lockdep_is_held(&table->tb6_lock));
		struct fib6_node *pn_l = rcu_dereference_protected(pn->left, lockdep_is_held(&table->tb6_lock));
		struct fib6_info *fn_leaf = rcu_dereference_protected(fn->leaf, lockdep_is_held(&table->tb6_lock));
		struct fib6_info *pn_leaf = rcu_dereference_protected(pn->leaf, lockdep_is_held(&table->tb6_lock));
		struct fib6_node *child;
		int children = 0;

		iter++;
		WARN_ON(fn->fn_flags & FN_HAS_ROUTES);
		WARN_ON(fn->fn_flags & FN_TABLE_ROOT);
		WARN_ON(fn_leaf);

		child = nullptr;
		if (fn_r) {
			child = fn_r;
			children |= 1;
		}
		if (fn_l) {
			child = fn_l;
			children |= 2;
		}

		if (children == 3 || FIB6_SUBTREE(fn) || (children && (fn->fn_flags & FN_TREE_ROOT))) {
			struct fib6_info *new_fn_leaf = fib6_find_prefix(net, table, fn);
			if (!new_fn_leaf) {
				WARN_ON(!new_fn_leaf);
				new_fn_leaf = net->ipv6.fib6_null_entry;
			}
			fib6_info_hold(new_fn_leaf);
			rcu_assign_pointer(fn->leaf, new_fn_leaf);
			return pn;
		}

		if (FIB6_SUBTREE(pn) == fn) {
			WARN_ON(!(fn->fn_flags & FN_TREE_ROOT));
			RCU_INIT_POINTER(pn->subtree, nullptr);
		} else {
			WARN_ON(fn->fn_flags & FN_TREE_ROOT);
			if (pn_r == fn)
				rcu_assign_pointer(pn->right, child);
			else if (pn_l == fn)
				rcu_assign_pointer(pn->left, child);
			else
				WARN_ON(1);
			if (child)
				rcu_assign_pointer(child->parent, pn);
		}
		pr_debug("IPv6: fixing tree: plen=%d iter=%d\n", fn->fn_bit, iter);

		/* Walkers standing on fn move to where the walk of its
		 * replacement would be. */
		const bool was_subtree_root = (fn->fn_flags & FN_TREE_ROOT) != 0;
		read_lock(&net->ipv6.fib6_walker_lock);
		struct fib6_walker *w;
		list_for_each_entry (w, &net->ipv6.fib6_walkers, lh) {
			if (w->node != fn)
				continue;
			if (!child) {
				const enum fib6_walk_state to = was_subtree_root ? FWS_L : FWS_R;
				pr_debug("IPv6: W %p adjusted by delnode 1, s=%d/%d\n", w, w->state, to);
				w->node = pn;
				w->state = to;
				continue;
			}
			pr_debug("IPv6: W %p adjusted by delnode 2, s=%d\n", w, w->state);
			w->node = child;
			if (children & 2)
				w->state = w->state >= FWS_R ? FWS_U : FWS_S;
			else
				w->state = w->state >= FWS_C ? FWS_U : FWS_S;
		}
		read_unlock(&net->ipv6.fib6_walker_lock);

		node_free(net, fn);
		if ((pn->fn_flags & FN_HAS_ROUTES) || FIB6_SUBTREE(pn))
			return pn;

		RCU_INIT_POINTER(pn->leaf, nullptr);
		fib6_info_release(pn_leaf);
		fn = pn;
	}
}

/* Unlinks the entry at *rtp from fn's chain. */
void fib6_del_route(struct fib6_table *table, struct fib6_node *fn, struct fib6_info __rcu **rtp,
		    struct nl_info *info)
{
	struct fib6_info *leaf = rcu_dereference_protected(fn->leaf, lockdep_is_held(&table->tb6_lock));
	struct fib6_info *rt = rcu_dereference_protected(*rtp, lockdep_is_held(&table->tb6_lock));
	struct net *net = info->nl_net;
	bool notify_del = false;
	struct fib6_info *replace_head = nullptr;

	/* A head without siblings is replaced for listeners by the next
	 * entry, or deleted when there is none. */
	if (rt == leaf && !rt->fib6_nsiblings) {
		replace_head = rcu_dereference_protected(rt->fib6_next, lockdep_is_held(&table->tb6_lock));
		if (!replace_head)
			notify_del = true;
	}

	*rtp = rt->fib6_next;
	rt->fib6_node = nullptr;
	net->ipv6.rt6_stats->fib_rt_entries--;
	net->ipv6.rt6_stats->fib_discarded_routes++;
	if (rcu_access_pointer(fn->rr_ptr) == rt)
		fn->rr_ptr = nullptr;

	if (rt->fib6_nsiblings) {
		if (rt->fib6_metric == leaf->fib6_metric && rt6_qualify_for_ecmp(leaf))
			notify_del = true;
		struct fib6_info *sibling =
			list_first_entry(&rt->fib6_siblings, struct fib6_info, fib6_siblings);
		fib6_unlink_siblings(rt);
		rt6_multipath_rebalance(sibling);
	}

	/* A walker about to visit rt goes on with its successor. */
	read_lock(&net->ipv6.fib6_walker_lock);
	struct fib6_walker *w;
	list_for_each_entry (w, &net->ipv6.fib6_walkers, lh) {
		if (w->state == FWS_C && w->leaf == rt) {
			pr_debug("IPv6: walker %p adjusted by delroute\n", w);
			w->leaf = rcu_dereference_protected(rt->fib6_next, lockdep_is_held(&table->tb6_lock));
			if (!w->leaf)
				w->state = FWS_U;
		}
	}
	read_unlock(&net->ipv6.fib6_walker_lock);

	if (!rcu_access_pointer(fn->leaf)) {
		if (!(fn->fn_flags & FN_TABLE_ROOT)) {
			fn->fn_flags &= ~FN_HAS_ROUTES;
			net->ipv6.rt6_stats->fib_route_nodes--;
		}
		fn = fib6_repair_tree(net, table, fn);
	}

	fib6_purge_rt(rt, fn, net);

	if (!info->skip_notify_kernel) {
		if (notify_del)
			call_fib6_entry_notifiers(net, FIB_EVENT_ENTRY_DEL, rt, nullptr);
		else if (replace_head)
			call_fib6_entry_notifiers_replace(net, replace_head);
	}
	if (!info->skip_notify)
		inet6_rt_notify(RTM_DELROUTE, rt, info, 0);
	fib6_info_release(rt);
}

int fib6_net_init_tables(struct net *net)
{
	net->ipv6.fib_table_hash =
		(struct hlist_head *)kcalloc(FIB6_TABLE_HASHSZ, sizeof(struct hlist_head), GFP_KERNEL);
	if (!net->ipv6.fib_table_hash)
		return -ENOMEM;
	net->ipv6.fib6_main_tbl = fib6_alloc_table(net, RT6_TABLE_MAIN);
	if (!net->ipv6.fib6_main_tbl)
		goto out_hash;
	net->ipv6.fib6_local_tbl = fib6_alloc_table(net, RT6_TABLE_LOCAL);
	if (!net->ipv6.fib6_local_tbl)
		goto out_main;
	fib6_link_table(net, net->ipv6.fib6_main_tbl);
	fib6_link_table(net, net->ipv6.fib6_local_tbl);
	return 0;

out_main:
	kfree(net->ipv6.fib6_main_tbl);
out_hash:
	kfree(net->ipv6.fib_table_hash);
	net->ipv6.fib_table_hash = nullptr;
	return -ENOMEM;
}

struct pernet_operations fib6_net_ops = {
	.init = fib6_net_init,
	.exit = fib6_net_exit,
};

} // namespace

extern "C" {

bool rt6_duplicate_nexthop(const struct fib6_info *a, const struct fib6_info *b)
{
	if (a->nh || b->nh)
		return a->nh == b->nh;
	const struct fib_nh_common *x = &a->fib6_nh->nh_common, *y = &b->fib6_nh->nh_common;
	return x->nhc_dev == y->nhc_dev && ipv6_addr_equal(&x->nhc_gw.ipv6, &y->nhc_gw.ipv6) &&
	       !lwtunnel_cmp_encap(x->nhc_lwtstate, y->nhc_lwtstate);
}

int fib6_new_sernum(struct net *net)
{
	int old = atomic_read(&net->ipv6.fib6_sernum);
	int next;

	/* 0 means "no change" to cleaners, and the value stays positive. */
	do {
		next = old < INT_MAX ? old + 1 : 1;
	} while (!atomic_try_cmpxchg(&net->ipv6.fib6_sernum, &old, next));
	return next;
}

struct fib6_table *fib6_new_table(struct net *net, u32 id)
{
	if (id == 0)
		id = RT6_TABLE_MAIN;
	struct fib6_table *tb = fib6_get_table(net, id);
	if (tb)
		return tb;
	tb = fib6_alloc_table(net, id);
	if (!tb)
		return nullptr;
	/* Two adders of the same id: the first one linked wins. */
	Guard<spinlock_t, Bh> guard(&net->ipv6.fib_table_hash_lock);
	struct fib6_table *other = fib6_get_table(net, id);
	if (other) {
		kfree(tb);
		return other;
	}
	fib6_link_table(net, tb);
	return tb;
}

struct fib6_table *fib6_get_table(struct net *net, u32 id)
{
	if (id == 0)
		id = RT6_TABLE_MAIN;
	struct hlist_head *head = &net->ipv6.fib_table_hash[id & (FIB6_TABLE_HASHSZ - 1)];
	struct fib6_table *tb;

	rcu_read_lock();
	hlist_for_each_entry_rcu (tb, head, tb6_hlist) {
		if (tb->tb6_id == id) {
			rcu_read_unlock();
			return tb;
		}
	}
	rcu_read_unlock();
	return nullptr;
}

struct fib6_node *fib6_locate(struct fib6_node *root, const struct in6_addr *daddr, int dst_len,
			      const struct in6_addr *saddr, int src_len, bool exact_match)
{
	struct fib6_node *fn =
		fib6_locate_1(root, daddr, dst_len, offsetof(struct fib6_info, fib6_dst), exact_match);

	if (fn && src_len) {
		struct fib6_node *subtree = FIB6_SUBTREE(fn);
		if (subtree)
			fn = fib6_locate_1(subtree, saddr, src_len, offsetof(struct fib6_info, fib6_src), exact_match);
	}
	if (fn && (fn->fn_flags & FN_HAS_ROUTES))
		return fn;
	return nullptr;
}

struct fib6_node *fib6_node_lookup(struct fib6_node *root, const struct in6_addr *daddr,
				   const struct in6_addr *saddr)
{
	struct lookup_args args[] = {
		{offsetof(struct fib6_info, fib6_dst), daddr},
		{offsetof(struct fib6_info, fib6_src), saddr},
		{0, nullptr},
	};
	struct fib6_node *fn = fib6_node_lookup_1(root, daddr ? args : args + 1);
	if (!fn || (fn->fn_flags & FN_TABLE_ROOT))
		fn = root;
	return fn;
}

void fib6_update_sernum(struct net *net, struct fib6_info *f6i)
{
	struct fib6_node *fn = rcu_dereference_protected(f6i->fib6_node,
							  lockdep_is_held(&f6i->fib6_table->tb6_lock));
	if (fn)
		WRITE_ONCE(fn->fn_sernum, fib6_new_sernum(net));
}

void fib6_update_sernum_upto_root(struct net *net, struct fib6_info *rt)
{
	struct fib6_node *fn = rcu_dereference_protected(rt->fib6_node, lockdep_is_held(&rt->fib6_table->tb6_lock));
	const int sernum = fib6_new_sernum(net);

	/* Through a subtree root into its owner and on to the table root. */
	while (fn) {
		WRITE_ONCE(fn->fn_sernum, sernum);
		fn = rcu_dereference_protected(fn->parent, lockdep_is_held(&rt->fib6_table->tb6_lock));
	}
}

void fib6_update_sernum_stub(struct net *net, struct fib6_info *f6i)
{
	Guard<spinlock_t, Bh> guard(&f6i->fib6_table->tb6_lock);
	fib6_update_sernum(net, f6i);
}

int fib6_add(struct fib6_node *root, struct fib6_info *rt, struct nl_info *info, struct netlink_ext_ack *extack)
{
	struct fib6_table *table = rt->fib6_table;
	struct net *net = info->nl_net;
	struct fib6_node *fn, *pn = nullptr;
	bool allow_create = true, replace_required = false;
	int err = -ENOMEM;

	if (info->nlh) {
		if (!(info->nlh->nlmsg_flags & NLM_F_CREATE))
			allow_create = false;
		if (info->nlh->nlmsg_flags & NLM_F_REPLACE)
			replace_required = true;
		if (!allow_create && !replace_required)
			pr_warn("IPv6: RTM_NEWROUTE with no NLM_F_CREATE or NLM_F_REPLACE\n");
	}

	fn = fib6_add_1(net, table, root, &rt->fib6_dst.addr, rt->fib6_dst.plen,
			offsetof(struct fib6_info, fib6_dst), allow_create, replace_required, extack);
	if (IS_ERR(fn)) {
		err = (int)PTR_ERR(fn);
		fn = nullptr;
		goto out;
	}
	pn = fn;

	if (rt->fib6_src.plen) {
		struct fib6_node *sn;

		if (!rcu_access_pointer(fn->subtree)) {
			/* A new subtree: its root holds the null entry until
			 * routes below it lend a key. */
			struct fib6_node *sfn = node_alloc(net);
			if (!sfn)
				goto failure;
			fib6_info_hold(net->ipv6.fib6_null_entry);
			rcu_assign_pointer(sfn->leaf, net->ipv6.fib6_null_entry);
			sfn->fn_flags = FN_TREE_ROOT;

			sn = fib6_add_1(net, table, sfn, &rt->fib6_src.addr, rt->fib6_src.plen,
					offsetof(struct fib6_info, fib6_src), allow_create, replace_required, extack);
			if (IS_ERR(sn)) {
				/* sfn's tree is sfn alone: nothing hangs below it
				 * when the insertion failed. */
				fib6_info_release(net->ipv6.fib6_null_entry);
				node_free_immediate(net, sfn);
				err = (int)PTR_ERR(sn);
				goto failure;
			}
			rcu_assign_pointer(sfn->parent, fn);
			rcu_assign_pointer(fn->subtree, sfn);
		} else {
			sn = fib6_add_1(net, table, FIB6_SUBTREE(fn), &rt->fib6_src.addr, rt->fib6_src.plen,
					offsetof(struct fib6_info, fib6_src), allow_create, replace_required, extack);
			if (IS_ERR(sn)) {
				err = (int)PTR_ERR(sn);
				goto failure;
			}
		}

		if (!rcu_access_pointer(fn->leaf)) {
			if (fn->fn_flags & FN_TABLE_ROOT) {
				/* The null entry of a table root is not counted. */
				rcu_assign_pointer(fn->leaf, net->ipv6.fib6_null_entry);
			} else {
				fib6_info_hold(rt);
				rcu_assign_pointer(fn->leaf, rt);
			}
		}
		fn = sn;
	}

	err = fib6_add_rt2node(fn, rt, info, extack);
	if (!err) {
		if (rt->nh)
			list_add(&rt->nh_list, &rt->nh->f6i_list);
		fib6_update_sernum_upto_root(net, rt);
		if (rt->fib6_flags & RTF_EXPIRES)
			fib6_add_gc_list(rt);
		fib6_start_gc(net, rt);
		if (rt->fib6_src.plen)
			net->ipv6.fib6_routes_require_src++;
	}

out:
	if (err) {
		/* The subtree step left pn borrowing rt or leafless. */
		if (pn != fn) {
			struct fib6_info *pn_leaf = rcu_dereference_protected(pn->leaf, lockdep_is_held(&table->tb6_lock));
			if (pn_leaf == rt) {
				pn_leaf = nullptr;
				RCU_INIT_POINTER(pn->leaf, nullptr);
				fib6_info_release(rt);
			}
			if (!pn_leaf && !(pn->fn_flags & FN_HAS_ROUTES)) {
				pn_leaf = fib6_find_prefix(net, table, pn);
				if (!pn_leaf)
					pn_leaf = net->ipv6.fib6_null_entry;
				fib6_info_hold(pn_leaf);
				rcu_assign_pointer(pn->leaf, pn_leaf);
			}
		}
		goto failure;
	}
	return 0;

failure:
	/* A node made for nothing, or a table root left leafless, is
	 * repaired. */
	if (fn && (!(fn->fn_flags & (FN_HAS_ROUTES | FN_TREE_ROOT)) ||
		   ((fn->fn_flags & FN_TABLE_ROOT) && !rcu_access_pointer(fn->leaf))))
		fib6_repair_tree(net, table, fn);
	return err;
}

int fib6_del(struct fib6_info *rt, struct nl_info *info)
{
	struct net *net = info->nl_net;

	if (rt == net->ipv6.fib6_null_entry)
		return -ENOENT;
	struct fib6_table *table = rt->fib6_table;
	struct fib6_node *fn = rcu_dereference_protected(rt->fib6_node, lockdep_is_held(&table->tb6_lock));
	if (!fn)
		return -ENOENT;
	WARN_ON(!(fn->fn_flags & FN_HAS_ROUTES));

	struct fib6_info __rcu **rtp = &fn->leaf;
	for (struct fib6_info *cur = rcu_dereference_protected(*rtp, lockdep_is_held(&table->tb6_lock)); cur;
	     rtp = &cur->fib6_next, cur = rcu_dereference_protected(*rtp, lockdep_is_held(&table->tb6_lock))) {
		if (rt == cur) {
			if (rt->fib6_src.plen)
				net->ipv6.fib6_routes_require_src--;
			fib6_del_route(table, fn, rtp, info);
			return 0;
		}
	}
	return -ENOENT;
}

int fib6_net_init(struct net *net)
{
	int err = fib6_notifier_init(net);
	if (err)
		return err;

	INIT_LIST_HEAD(&net->ipv6.fib6_walkers);
	rwlock_init(&net->ipv6.fib6_walker_lock);
	spin_lock_init(&net->ipv6.fib6_gc_lock);
	spin_lock_init(&net->ipv6.fib_table_hash_lock);
	timer_setup(&net->ipv6.ip6_fib_timer, fib6_gc_timer_cb, 0);
	atomic_set(&net->ipv6.fib6_sernum, 1);
	net->ipv6.sysctl.multipath_hash_fields = FIB6_MULTIPATH_HASH_DEFAULT;

	net->ipv6.rt6_stats = (struct rt6_statistics *)kzalloc(sizeof(*net->ipv6.rt6_stats), GFP_KERNEL);
	if (!net->ipv6.rt6_stats)
		goto out_notifier;
	if (fib6_net_init_tables(net))
		goto out_stats;
	return 0;

out_stats:
	kfree(net->ipv6.rt6_stats);
	net->ipv6.rt6_stats = nullptr;
out_notifier:
	fib6_notifier_exit(net);
	return -ENOMEM;
}

void fib6_net_exit(struct net *net)
{
	timer_delete_sync(&net->ipv6.ip6_fib_timer);

	for (unsigned int i = 0; i < FIB6_TABLE_HASHSZ; i++) {
		struct hlist_head *head = &net->ipv6.fib_table_hash[i];
		struct hlist_node *tmp;
		struct fib6_table *tb;

		hlist_for_each_entry_safe (tb, tmp, head, tb6_hlist) {
			hlist_del(&tb->tb6_hlist);
			inetpeer_invalidate_tree(&tb->tb6_peers);
			kfree(tb);
		}
	}
	kfree(net->ipv6.fib_table_hash);
	net->ipv6.fib_table_hash = nullptr;
	kfree(net->ipv6.rt6_stats);
	net->ipv6.rt6_stats = nullptr;
	fib6_notifier_exit(net);
}

int fib6_init(void)
{
	fib6_node_kmem = kmem_cache_create("fib6_node", sizeof(struct fib6_node), 0,
					   SLAB_HWCACHE_ALIGN | SLAB_ACCOUNT, nullptr);
	if (!fib6_node_kmem)
		return -ENOMEM;
	int ret = register_pernet_subsys(&fib6_net_ops);
	if (!ret) {
		ret = rtnl_register_module(nullptr, PF_INET6, RTM_GETROUTE, nullptr, inet6_dump_fib,
					   RTNL_FLAG_DUMP_UNLOCKED);
		if (ret)
			unregister_pernet_subsys(&fib6_net_ops);
	}
	if (ret) {
		kmem_cache_destroy(fib6_node_kmem);
		fib6_node_kmem = nullptr;
	}
	return ret;
}

void fib6_gc_cleanup(void)
{
	unregister_pernet_subsys(&fib6_net_ops);
	kmem_cache_destroy(fib6_node_kmem);
	fib6_node_kmem = nullptr;
}

} // extern "C"
