/* Until the FIB's route selection, rules, walkers and garbage collector:
 * a table lookup takes the longest matching prefix's best-scoring route
 * of the lowest metric, backing off to shorter prefixes (source subtrees
 * are not entered, the round-robin pointer never moves, no trace event
 * fires); a rule lookup tries the local table and then the main one;
 * multipath results pick a sibling by hash and upper bound; walks over
 * all routes visit none, so device events leave routes alone; the gc
 * timer fires and does nothing, and no collection runs, so an entry or
 * exception that expires stays until it is deleted or aged by hand;
 * there are no policy rules to register. */
#include <korvu/ip6_fib.h>
#include <korvu/ip6_route.h>
#include <korvu/jiffies.h>
#include <korvu/net_namespace.h>
#include <korvu/nexthop.h>
#include <uapi/korvu/route.h>

namespace {

/* The best next hop of one node's chain: lowest metric group first. */
struct fib6_info *fib6_node_best(struct net *net, struct fib6_node *fn, int oif, int strict, struct fib6_nh **pnh)
{
	struct fib6_info *leaf = rcu_dereference(fn->leaf);

	while (leaf) {
		const u32 metric = leaf->fib6_metric;
		struct fib6_info *match = nullptr;
		struct fib6_nh *match_nh = nullptr;
		int mpri = -1;
		bool do_rr = false;
		struct fib6_info *f6i = leaf;
		for (; f6i && f6i->fib6_metric == metric; f6i = rcu_dereference(f6i->fib6_next)) {
			if (f6i == net->ipv6.fib6_null_entry ||
			    ((f6i->fib6_flags & RTF_EXPIRES) && time_after(jiffies, f6i->expires)))
				continue;
			if (f6i->nh) {
				struct fib6_nh_frl_arg arg = {f6i->fib6_flags, oif, strict, &mpri, &do_rr, nullptr};
				if (nexthop_for_each_fib6_nh(f6i->nh, rt6_nh_find_match, &arg)) {
					match = f6i;
					match_nh = arg.nh;
				}
			} else if (find_match(f6i->fib6_nh, f6i->fib6_flags, oif, strict, &mpri, &do_rr)) {
				match = f6i;
				match_nh = f6i->fib6_nh;
			}
		}
		if (match) {
			*pnh = match_nh;
			return match;
		}
		leaf = f6i;
	}
	return nullptr;
}

} // namespace

extern "C" {

void fib6_gc_timer_cb(struct timer_list *t) { (void)t; }

struct fib6_node *fib6_backtrack(struct fib6_node *fn, struct in6_addr *)
{
	while (!(fn->fn_flags & FN_TABLE_ROOT)) {
		struct fib6_node *pn = rcu_dereference(fn->parent);
		if (!pn)
			return nullptr;
		fn = pn;
		if (fn->fn_flags & FN_HAS_ROUTES)
			return fn;
	}
	return nullptr;
}

int fib6_table_lookup(struct net *net, struct fib6_table *table, int oif, struct flowi6 *fl6,
		      struct fib6_result *res, int strict)
{
	for (;;) {
		struct fib6_node *fn = fib6_node_lookup(&table->tb6_root, fl6_daddr(fl6), fl6_saddr(fl6));
		while (fn) {
			struct fib6_nh *nh = nullptr;
			struct fib6_info *f6i = (fn->fn_flags & FN_HAS_ROUTES) ? fib6_node_best(net, fn, oif, strict, &nh)
									    : nullptr;
			if (f6i) {
				res->f6i = f6i;
				res->nh = nh;
				res->fib6_flags = f6i->fib6_flags;
				res->fib6_type = f6i->fib6_type;
				if (f6i->nh && nexthop_is_blackhole(f6i->nh)) {
					res->fib6_flags |= RTF_REJECT;
					res->fib6_type = RTN_BLACKHOLE;
				}
				return 0;
			}
			fn = fib6_backtrack(fn, nullptr);
		}
		if (!(strict & RT6_LOOKUP_F_REACHABLE))
			break;
		strict &= ~RT6_LOOKUP_F_REACHABLE;
	}
	res->f6i = net->ipv6.fib6_null_entry;
	res->nh = res->f6i->fib6_nh;
	res->fib6_flags = res->f6i->fib6_flags;
	res->fib6_type = res->f6i->fib6_type;
	return 0;
}

void fib6_select_path(const struct net *net, struct fib6_result *res, struct flowi6 *fl6, int oif,
		      bool have_oif_match, const struct sk_buff *skb, int strict)
{
	struct fib6_info *match = res->f6i;

	if (!match->fib6_nsiblings || have_oif_match || match->nh)
		return;
	if (!fl6->mp_hash)
		fl6->mp_hash = rt6_multipath_hash(net, fl6, skb, nullptr);
	const int hash = (int)fl6->mp_hash;
	if (hash <= atomic_read(&match->fib6_nh->nh_common.nhc_upper_bound))
		goto out;
	struct fib6_info *sibling;
	list_for_each_entry_rcu(sibling, &match->fib6_siblings, fib6_siblings) {
		const struct fib6_nh *nh = sibling->fib6_nh;
		if (hash > atomic_read(&nh->nh_common.nhc_upper_bound))
			continue;
		if (rt6_score_route(nh, sibling->fib6_flags, oif, strict) < 0)
			break;
		match = sibling;
		break;
	}
out:
	res->f6i = match;
	res->nh = match->fib6_nh;
	res->fib6_flags = match->fib6_flags;
	res->fib6_type = match->fib6_type;
}

struct dst_entry *fib6_rule_lookup(struct net *net, struct flowi6 *fl6, const struct sk_buff *skb, int flags,
				   pol_lookup_t lookup)
{
	struct rt6_info *rt = lookup(net, net->ipv6.fib6_local_tbl, fl6, skb, flags);
	if (rt != net->ipv6.ip6_null_entry && rt->dst.error != -EAGAIN)
		return &rt->dst;
	if (!(flags & RT6_LOOKUP_F_DST_NOREF))
		dst_release(&rt->dst);
	rt = lookup(net, net->ipv6.fib6_main_tbl, fl6, skb, flags);
	if (rt->dst.error == -EAGAIN) {
		if (!(flags & RT6_LOOKUP_F_DST_NOREF))
			dst_release(&rt->dst);
		rt = net->ipv6.ip6_null_entry;
		if (!(flags & RT6_LOOKUP_F_DST_NOREF))
			dst_hold(&rt->dst);
	}
	return &rt->dst;
}

void fib6_clean_all(struct net *, int (*)(struct fib6_info *, void *), void *) {}

void fib6_clean_all_skip_notify(struct net *, int (*)(struct fib6_info *, void *), void *) {}

void fib6_run_gc(unsigned long, struct net *net, bool) { net->ipv6.ip6_rt_last_gc = jiffies; }

void fib6_force_start_gc(struct net *) {}

int fib6_ifup(struct fib6_info *, void *) { return 0; }

int fib6_ifdown(struct fib6_info *, void *) { return 0; }

int fib6_remove_prefsrc(struct fib6_info *, void *) { return 0; }

int fib6_clean_tohost(struct fib6_info *, void *) { return 0; }

int fib6_nh_mtu_change(struct fib6_nh *, void *) { return 0; }

int fib6_rules_init(void) { return 0; }

void fib6_rules_cleanup(void) {}

} // extern "C"
