/* Route selection within one IPv6 table: the most specific node with a
 * usable route, the best-scoring entry of its lowest metric group, and
 * the member of a multipath group a flow hashes to. Runs under RCU and
 * never allocates. */
#include <korvu/ip6_fib.h>
#include <korvu/ip6_route.h>
#include <korvu/jiffies.h>
#include <korvu/net_namespace.h>
#include <korvu/nexthop.h>
#include <korvu/rcupdate.h>
#include <korvu/skbuff.h>
#include <korvu/trace_events.h>
#include <trace/events/fib6.h>

#include <uapi/korvu/route.h>

#include "ip6_fib_internal.h"

// Answers a lookup in two stages that hand their result over in res. fib6_table_lookup finds the
// longest matching node, lets rt6_select pick from that node's chain, and climbs with
// fib6_backtrack while the pick is the namespace's null entry. fib6_select_path may then swap the
// picked route or next hop for the group member the flow's hash falls on. Failure shows as the
// null entry in res->f6i, not as a return code.
DEFINE_TRACE(fib6_table_lookup,
	     TP_PROTO(const struct net *net, const struct fib6_result *res, struct fib6_table *table,
		      const struct flowi6 *flp),
	     TP_ARGS(net, res, table, flp))

extern "C" {

void __bpf_trace_fib6_table_lookup(void *link, const struct net *net, const struct fib6_result *res,
				   struct fib6_table *table, const struct flowi6 *flp)
{
	bpf_trace_run4((struct bpf_raw_tp_link *)link, (u64)(unsigned long)net, (u64)(unsigned long)res,
		       (u64)(unsigned long)table, (u64)(unsigned long)flp);
}

} // extern "C"

namespace {

// Without RTF_EXPIRES the expires field is not consulted. An entry still counts as live in the
// very jiffy it names.
bool fib6_check_expired(const struct fib6_info *f6i)
{
	return (f6i->fib6_flags & RTF_EXPIRES) && time_after(jiffies, f6i->expires);
}

/* The IPv6 next hop an object names; a group's first member's. */
struct fib6_nh *nexthop_fib6_nh_first(struct nexthop *nh)
{
	return container_of(nexthop_fib_nhc(nh, 0), struct fib6_nh, nh_common);
}

bool nexthop_is_multipath_group(const struct nexthop *nh)
{
	return nh->is_group && nexthop_group(nh)->is_multipath;
}

// Flags and type are copied so that a caller can override them in res, as for a blackhole, without
// touching the shared route.
void fib6_set_result(struct fib6_result *res, struct fib6_info *f6i, struct fib6_nh *nh)
{
	res->f6i = f6i;
	res->nh = nh;
	res->fib6_flags = f6i->fib6_flags;
	res->fib6_type = f6i->fib6_type;
}

/* The first multipath member of match's group in its node's chain. */
struct fib6_info *fib6_first_sibling(struct fib6_info *match)
{
	struct fib6_node *fn = rcu_dereference(match->fib6_node);
	// Without a node there is no chain to search; fib6_select_path then keeps the route it came
	// with.
	if (!fn)
		return nullptr;
	for (struct fib6_info *f6i = rcu_dereference(fn->leaf); f6i; f6i = rcu_dereference(f6i->fib6_next))
		if (f6i->fib6_metric == match->fib6_metric && rt6_qualify_for_ecmp(f6i))
			return f6i;
	return nullptr;
}

} // namespace

// Scores the chain from start up to, but not including, nomatch. With cont given, the scan stops
// at the first entry of another metric and leaves it there; without cont it runs through all
// remaining metrics. A later match overwrites res, and mpri carries the scoring state from one
// call to the next.
extern "C" void __find_rr_leaf(struct fib6_info *start, struct fib6_info *nomatch, u32 metric, struct fib6_result *res,
		    struct fib6_info **cont, int oif, int strict, bool *do_rr, int *mpri)
{
	for (struct fib6_info *f6i = start; f6i && f6i != nomatch; f6i = rcu_dereference(f6i->fib6_next)) {
		struct fib6_nh *nh;
		bool matched;

		if (cont && f6i->fib6_metric != metric) {
			*cont = f6i;
			return;
		}
		if (fib6_check_expired(f6i))
			continue;

		if (f6i->nh) {
			// A blackhole ends the scan at once. Its flags and type come from the next hop rather
			// than the route, so fib6_set_result is not used.
			if (nexthop_is_blackhole(f6i->nh)) {
				res->f6i = f6i;
				res->nh = nexthop_fib6_nh_first(f6i->nh);
				res->fib6_flags = RTF_REJECT;
				res->fib6_type = RTN_BLACKHOLE;
				return;
			}
			struct fib6_nh_frl_arg arg = {f6i->fib6_flags, oif, strict, mpri, do_rr, nullptr};
			matched = nexthop_for_each_fib6_nh(f6i->nh, rt6_nh_find_match, &arg) != 0;
			nh = arg.nh;
		} else {
			nh = f6i->fib6_nh;
			matched = find_match(nh, f6i->fib6_flags, oif, strict, mpri, do_rr);
		}
		if (matched) {
			/* No score asks for round robin: the node's pointer
			 * is never advanced. */
			*do_rr = false;
			fib6_set_result(res, f6i, nh);
		}
	}
}

namespace {

/* Selection within one node; the null entry when nothing fits. */
void rt6_select(struct net *net, struct fib6_node *fn, int oif, struct fib6_result *res, int strict)
{
	struct fib6_info *leaf = rcu_dereference(fn->leaf);
	struct fib6_info *null_entry = net->ipv6.fib6_null_entry;

	// Null means nothing found yet; the tests below depend on it.
	res->f6i = nullptr;
	if (leaf && leaf != null_entry) {
		struct fib6_info *rt0 = rcu_dereference(fn->rr_ptr);
		if (!rt0)
			rt0 = leaf;
		// A route with a source prefix sits in a source subtree, where fn_bit counts source bits,
		// so that length is compared first. A leaf with a /32 destination and no source fits a
		// node at bit 32, but not one at bit 20.
		const int key_plen = rt0->fib6_src.plen ? rt0->fib6_src.plen : rt0->fib6_dst.plen;
		/* A borrowed leaf: the node has no routes of its own. */
		if (fn->fn_bit == key_plen) {
			struct fib6_info *cont = nullptr;
			bool do_rr = false;
			int mpri = -1;

			// Takes the metric group of rt0 in two parts, from rt0 to its end and then from the
			// head up to rt0. With A and B at metric 100, C at 200 and rt0 at B, the order is B,
			// then A; C waits in cont and is tried if neither fits.
			__find_rr_leaf(rt0, nullptr, rt0->fib6_metric, res, &cont, oif, strict, &do_rr, &mpri);
			__find_rr_leaf(leaf, rt0, rt0->fib6_metric, res, &cont, oif, strict, &do_rr, &mpri);
			if (!res->f6i && cont)
				__find_rr_leaf(cont, nullptr, rt0->fib6_metric, res, nullptr, oif, strict, &do_rr, &mpri);
		}
	}
	if (!res->f6i)
		fib6_set_result(res, null_entry, null_entry->fib6_nh);
}

} // namespace

extern "C" {

// Climbs from fn to the next less specific node with routes, or null once a table root has been
// reached. A parent's source subtree is searched before the parent itself, unless fn is that
// subtree's root and the climb is just leaving it.
struct fib6_node *fib6_backtrack(struct fib6_node *fn, struct in6_addr *saddr)
{
	for (;;) {
		if (fn->fn_flags & FN_TABLE_ROOT)
			return nullptr;
		struct fib6_node *pn = rcu_dereference(fn->parent);
		struct fib6_node *sn = rcu_dereference(pn->subtree);
		if (sn && sn != fn)
			fn = fib6_node_lookup(sn, nullptr, saddr);
		else
			fn = pn;
		if (fn->fn_flags & FN_HAS_ROUTES)
			return fn;
	}
}

int fib6_table_lookup(struct net *net, struct fib6_table *table, int oif, struct flowi6 *fl6,
		      struct fib6_result *res, int strict)
{
	auto *daddr = (const struct in6_addr *)fl6->daddr;
	auto *saddr = (struct in6_addr *)fl6->saddr;
	struct fib6_node *fn = fib6_node_lookup(&table->tb6_root, daddr, saddr);
	struct fib6_node *const start = fn;

	for (;;) {
		rt6_select(net, fn, oif, res, strict);
		if (res->f6i != net->ipv6.fib6_null_entry)
			break;
		fn = fib6_backtrack(fn, saddr);
		if (fn)
			continue;
		/* A present but unreachable route beats none. */
		if (!(strict & RT6_LOOKUP_F_REACHABLE))
			break;
		// Clearing the bit makes the second pass the last one: when that fails too, the loop ends
		// with the null entry.
		strict &= ~RT6_LOOKUP_F_REACHABLE;
		fn = start;
	}
	trace_fib6_table_lookup(net, res, table, fl6);
	return 0;
}

void fib6_select_path(const struct net *net, struct fib6_result *res, struct flowi6 *fl6, int oif,
		      bool have_oif_match, const struct sk_buff *skb, int strict)
{
	struct fib6_info *match = res->f6i;

	// A plain route without siblings, or one already matched to the wanted interface, leaves
	// nothing to choose.
	if (!match->nh && (!match->fib6_nsiblings || have_oif_match))
		goto out;
	if (match->nh && have_oif_match && res->nh)
		return;

	if (skb)
		IP6CB(skb)->flags |= IP6SKB_MULTIPATH;

	/* A hash computed earlier (an error quoting the flow) is kept. */
	if (!fl6->mp_hash && (!match->nh || nexthop_is_multipath_group(match->nh)))
		fl6->mp_hash = rt6_multipath_hash(net, fl6, skb, nullptr);

	if (match->nh) {
		struct nexthop *chosen = nexthop_select_path(match->nh, (int)fl6->mp_hash);
		struct nh_info *nhi = nexthop_info(chosen);
		// A rejecting member turns this flow's result into a blackhole while the route itself
		// stays as it is.
		if (nhi->reject_nh) {
			res->fib6_type = RTN_BLACKHOLE;
			res->fib6_flags |= RTF_REJECT;
			res->nh = nexthop_fib6_nh_first(match->nh);
		} else {
			res->nh = &nhi->fib6_nh;
		}
		return;
	}

	{
		struct fib6_info *first = fib6_first_sibling(match);
		if (!first)
			goto out;
		const int hash = (int)fl6->mp_hash;
		// The members' upper bounds split the hash range in list order, and the first bound not
		// below the hash wins. With bounds 99, 199 and 299, hash 150 passes the first member and
		// takes the second.
		if (hash <= atomic_read(&first->fib6_nh->nh_common.nhc_upper_bound)) {
			if (rt6_score_route(first->fib6_nh, first->fib6_flags, oif, strict) >= 0)
				match = first;
			goto out;
		}
		struct fib6_info *sibling;
		list_for_each_entry_rcu (sibling, &first->fib6_siblings, fib6_siblings) {
			/* The group is being taken apart. */
			if (!READ_ONCE(first->fib6_nsiblings))
				break;
			const struct fib6_nh *nh = sibling->fib6_nh;
			if (hash > atomic_read(&nh->nh_common.nhc_upper_bound))
				continue;
			// If the member the hash names scores below zero, the lookup's own match is kept; no
			// further member is tried.
			if (rt6_score_route(nh, sibling->fib6_flags, oif, strict) >= 0)
				match = sibling;
			break;
		}
	}
out:
	// Routes with a nexthop object have returned above, so fib6_nh is the next hop to report here.
	res->f6i = match;
	res->nh = match->fib6_nh;
}

} // extern "C"
