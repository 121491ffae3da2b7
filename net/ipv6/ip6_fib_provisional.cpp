/* Until the FIB's garbage collector, walkers and lookups: the gc timer
 * fires and does nothing, so an entry that expires stays in its table
 * until it is deleted; a walker visits the trees depth first but nothing
 * moves a suspended one when routes go, so its owner must restart it when
 * the root's serial number changed; a table lookup answers the first
 * route of the longest matching destination node, without backtracking,
 * source subtrees or scoring, and never chooses among multipath
 * siblings. */
#include <korvu/ip6_fib.h>
#include <korvu/net_namespace.h>
#include <korvu/rwlock.h>

extern "C" {

void fib6_gc_timer_cb(struct timer_list *t) { (void)t; }

int fib6_walk_continue(struct fib6_walker *w)
{
	for (;;) {
		struct fib6_node *fn = w->node;
		if (!fn)
			return 0;
		switch (w->state) {
		case FWS_S:
			if (struct fib6_node *sub = rcu_dereference_protected(fn->subtree, 1)) {
				w->node = sub;
				continue;
			}
			w->state = FWS_L;
			[[fallthrough]];
		case FWS_L:
			if (struct fib6_node *left = rcu_dereference_protected(fn->left, 1)) {
				w->node = left;
				w->state = FWS_S;
				continue;
			}
			w->state = FWS_R;
			[[fallthrough]];
		case FWS_R:
			if (struct fib6_node *right = rcu_dereference_protected(fn->right, 1)) {
				w->node = right;
				w->state = FWS_S;
				continue;
			}
			w->state = FWS_C;
			w->leaf = rcu_dereference_protected(fn->leaf, 1);
			[[fallthrough]];
		case FWS_C:
			if (w->leaf && (fn->fn_flags & FN_HAS_ROUTES)) {
				if (w->skip) {
					w->skip--;
				} else {
					const int err = w->func(w);
					if (err)
						return err;
					w->count++;
				}
			}
			w->state = FWS_U;
			[[fallthrough]];
		case FWS_U: {
			if (fn == w->root)
				return 0;
			struct fib6_node *pn = rcu_dereference_protected(fn->parent, 1);
			w->node = pn;
			if (rcu_access_pointer(pn->subtree) == fn) {
				w->state = FWS_L;
			} else if (rcu_access_pointer(pn->left) == fn) {
				w->state = FWS_R;
			} else {
				w->state = FWS_C;
				w->leaf = rcu_dereference_protected(pn->leaf, 1);
			}
			continue;
		}
		}
	}
}

void fib6_walker_link(struct net *net, struct fib6_walker *w)
{
	write_lock_bh(&net->ipv6.fib6_walker_lock);
	list_add(&w->lh, &net->ipv6.fib6_walkers);
	write_unlock_bh(&net->ipv6.fib6_walker_lock);
}

void fib6_walker_unlink(struct net *net, struct fib6_walker *w)
{
	write_lock_bh(&net->ipv6.fib6_walker_lock);
	list_del(&w->lh);
	write_unlock_bh(&net->ipv6.fib6_walker_lock);
}

int fib6_table_lookup(struct net *net, struct fib6_table *table, int, struct flowi6 *fl6, struct fib6_result *res,
		      int)
{
	res->f6i = net->ipv6.fib6_null_entry;
	res->nh = nullptr;
	rcu_read_lock();
	struct fib6_node *fn = fib6_node_lookup(&table->tb6_root, (const struct in6_addr *)fl6->daddr,
						(const struct in6_addr *)fl6->saddr);
	struct fib6_info *leaf = rcu_dereference(fn->leaf);
	if ((fn->fn_flags & FN_HAS_ROUTES) && leaf && leaf != net->ipv6.fib6_null_entry)
		res->f6i = leaf;
	rcu_read_unlock();
	if (!res->f6i->nh)
		res->nh = res->f6i->fib6_nh;
	res->fib6_flags = res->f6i->fib6_flags;
	res->fib6_type = res->f6i->fib6_type;
	return 0;
}

int fib6_lookup(struct net *net, int oif, struct flowi6 *fl6, struct fib6_result *res, int flags)
{
	fib6_table_lookup(net, net->ipv6.fib6_local_tbl, oif, fl6, res, flags);
	if (res->f6i == net->ipv6.fib6_null_entry)
		fib6_table_lookup(net, net->ipv6.fib6_main_tbl, oif, fl6, res, flags);
	return 0;
}

void fib6_select_path(const struct net *, struct fib6_result *, struct flowi6 *, int, bool, const struct sk_buff *,
		      int)
{
}

} // extern "C"
