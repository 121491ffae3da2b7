/* Whole-tree passes over the IPv6 routing tables: the resumable walker,
 * the cleaner built on it, the namespace flush, and the garbage
 * collector of expired entries.
 *
 * A walk runs under the walked table's tb6_lock; it is registered on the
 * namespace's walker list while it may be suspended, so that deletions
 * and tree repair (which read that list under the table lock) move it
 * off the nodes and entries they take away. */
#include <korvu/bug.h>
#include <korvu/ip6_fib.h>
#include <korvu/ip6_route.h>
#include <korvu/jiffies.h>
#include <korvu/net_namespace.h>
#include <korvu/netlink.h>
#include <korvu/printk.h>
#include <korvu/rcupdate.h>
#include <korvu/rwlock.h>
#include <korvu/spinlock.h>
#include <korvu/timer.h>

#include "ip6_fib_internal.h"

namespace {

/* A walker plus what cleaning needs. */
struct fib6_cleaner {
	struct fib6_walker w;
	struct net *net;
	int (*func)(struct fib6_info *, void *arg);
	int sernum;
	void *arg;
	bool skip_notify;
};

/* The walker callback of a cleaner: stamps the node, then hands each
 * entry of the node's chain to the cleaner's callback. */
int fib6_clean_node(struct fib6_walker *w)
{
	struct fib6_cleaner *c = container_of(w, struct fib6_cleaner, w);
	struct nl_info info = {};

	info.nl_net = c->net;
	info.skip_notify = c->skip_notify;

	if (c->sernum != FIB6_NO_SERNUM_CHANGE && READ_ONCE(w->node->fn_sernum) != c->sernum)
		WRITE_ONCE(w->node->fn_sernum, c->sernum);

	if (!c->func) {
		WARN_ON_ONCE(c->sernum == FIB6_NO_SERNUM_CHANGE);
		w->leaf = nullptr;
		return 0;
	}

	for (struct fib6_info *rt = w->leaf; rt; rt = rcu_dereference_protected(rt->fib6_next, 1)) {
		const int res = c->func(rt, c->arg);
		if (res == FIB6_CLEAN_DELETE) {
			/* The deletion moves the walker past rt; state C goes
			 * on from there. */
			w->leaf = rt;
			const int err = fib6_del(rt, &info);
			if (!err)
				return 0;
			pr_debug("%s: del failed: rt=%p@%p err=%d\n", __func__, rt,
				 rcu_access_pointer(rt->fib6_node), err);
			continue;
		}
		if (res == FIB6_CLEAN_SKIP_SIBLINGS) {
			if (WARN_ON(!rt->fib6_nsiblings))
				continue;
			rt = list_last_entry(&rt->fib6_siblings, struct fib6_info, fib6_siblings);
			continue;
		}
		WARN_ON(res != FIB6_CLEAN_KEEP);
	}
	w->leaf = nullptr;
	return 0;
}

void fib6_clean_tree(struct net *net, struct fib6_node *root, int (*func)(struct fib6_info *, void *arg),
		     int sernum, void *arg, bool skip_notify)
{
	struct fib6_cleaner c = {};

	c.w.root = root;
	c.w.func = fib6_clean_node;
	c.func = func;
	c.sernum = sernum;
	c.arg = arg;
	c.net = net;
	c.skip_notify = skip_notify;
	fib6_walk(net, &c.w);
}

void fib6_clean_every_table(struct net *net, int (*func)(struct fib6_info *, void *arg), int sernum, void *arg,
			    bool skip_notify)
{
	rcu_read_lock();
	for (unsigned int h = 0; h < FIB6_TABLE_HASHSZ; h++) {
		struct fib6_table *table;
		hlist_for_each_entry_rcu (table, &net->ipv6.fib_table_hash[h], tb6_hlist) {
			spin_lock_bh(&table->tb6_lock);
			fib6_clean_tree(net, &table->tb6_root, func, sernum, arg, skip_notify);
			spin_unlock_bh(&table->tb6_lock);
		}
	}
	rcu_read_unlock();
}

/* One table's gc list: expired entries go, the rest age their
 * exceptions. */
void fib6_gc_table(struct net *net, struct fib6_table *table, struct fib6_gc_args *gc_args)
{
	const unsigned long now = jiffies;
	struct fib6_info *rt;
	struct hlist_node *tmp;

	hlist_for_each_entry_safe (rt, tmp, &table->tb6_gc_hlist, gc_link) {
		if ((rt->fib6_flags & RTF_EXPIRES) && rt->expires) {
			if (time_after(now, rt->expires)) {
				struct nl_info info = {};
				info.nl_net = net;
				pr_debug("IPv6: expiring %p\n", rt);
				fib6_del(rt, &info);
				continue;
			}
			gc_args->more++;
		}
		fib6_age_exceptions(rt, gc_args, now);
	}
}

} // namespace

extern "C" {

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

int fib6_walk_continue(struct fib6_walker *w)
{
	WARN_ON_ONCE(!(w->root->fn_flags & FN_TABLE_ROOT));

	for (;;) {
		struct fib6_node *fn = w->node;
		if (!fn)
			return 0;

		switch (w->state) {
		case FWS_S:
			if (FIB6_SUBTREE(fn)) {
				w->node = FIB6_SUBTREE(fn);
				continue;
			}
			w->state = FWS_L;
			[[fallthrough]];
		case FWS_L: {
			struct fib6_node *left = rcu_dereference_protected(fn->left, 1);
			if (left) {
				w->node = left;
				w->state = FWS_S;
				continue;
			}
			w->state = FWS_R;
		}
			[[fallthrough]];
		case FWS_R: {
			struct fib6_node *right = rcu_dereference_protected(fn->right, 1);
			if (right) {
				w->node = right;
				w->state = FWS_S;
				continue;
			}
			w->state = FWS_C;
			w->leaf = rcu_dereference_protected(fn->leaf, 1);
		}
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
					continue;
				}
			}
			w->state = FWS_U;
			[[fallthrough]];
		case FWS_U: {
			if (fn == w->root)
				return 0;
			struct fib6_node *pn = rcu_dereference_protected(fn->parent, 1);
			w->node = pn;
			if (FIB6_SUBTREE(pn) == fn) {
				WARN_ON(!(fn->fn_flags & FN_TREE_ROOT));
				w->state = FWS_L;
				continue;
			}
			if (rcu_access_pointer(pn->left) == fn) {
				w->state = FWS_R;
				continue;
			}
			if (rcu_access_pointer(pn->right) == fn) {
				w->state = FWS_C;
				w->leaf = rcu_dereference_protected(pn->leaf, 1);
				continue;
			}
			WARN_ON(1);
			return 0;
		}
		}
	}
}

int fib6_walk(struct net *net, struct fib6_walker *w)
{
	w->state = FWS_S;
	w->node = w->root;

	fib6_walker_link(net, w);
	const int res = fib6_walk_continue(w);
	/* A suspended walk stays registered for its user to finish. */
	if (res <= 0)
		fib6_walker_unlink(net, w);
	return res;
}

void fib6_clean_all(struct net *net, int (*func)(struct fib6_info *, void *arg), void *arg)
{
	fib6_clean_every_table(net, func, FIB6_NO_SERNUM_CHANGE, arg, false);
}

void fib6_clean_all_skip_notify(struct net *net, int (*func)(struct fib6_info *, void *arg), void *arg)
{
	fib6_clean_every_table(net, func, FIB6_NO_SERNUM_CHANGE, arg, true);
}

void fib6_flush_trees(struct net *net)
{
	fib6_clean_every_table(net, nullptr, fib6_new_sernum(net), nullptr, false);
}

void fib6_age_exceptions(struct fib6_info *rt, struct fib6_gc_args *gc_args, unsigned long now)
{
	const int old_more = gc_args->more;

	rt6_age_exceptions(rt, gc_args, now);
	/* Nothing left to watch: no expiry and no live exception. */
	if ((!(rt->fib6_flags & RTF_EXPIRES) || !rt->expires) && old_more == gc_args->more)
		fib6_remove_gc_list(rt);
}

void fib6_run_gc(unsigned long expires, struct net *net, bool force)
{
	struct fib6_gc_args gc_args;

	if (force) {
		spin_lock_bh(&net->ipv6.fib6_gc_lock);
	} else if (!spin_trylock_bh(&net->ipv6.fib6_gc_lock)) {
		/* Another collection runs: try again in a second. */
		mod_timer(&net->ipv6.ip6_fib_timer, jiffies + HZ);
		return;
	}
	gc_args.timeout = expires ? (int)expires : net->ipv6.sysctl.ip6_rt_gc_interval;
	gc_args.more = 0;

	rcu_read_lock();
	for (unsigned int h = 0; h < FIB6_TABLE_HASHSZ; h++) {
		struct fib6_table *table;
		hlist_for_each_entry_rcu (table, &net->ipv6.fib_table_hash[h], tb6_hlist) {
			spin_lock_bh(&table->tb6_lock);
			fib6_gc_table(net, table, &gc_args);
			spin_unlock_bh(&table->tb6_lock);
		}
	}
	rcu_read_unlock();

	const unsigned long now = jiffies;
	net->ipv6.ip6_rt_last_gc = now;
	if (gc_args.more)
		mod_timer(&net->ipv6.ip6_fib_timer, round_jiffies(now + (unsigned long)net->ipv6.sysctl.ip6_rt_gc_interval));
	else
		timer_delete(&net->ipv6.ip6_fib_timer);
	spin_unlock_bh(&net->ipv6.fib6_gc_lock);
}

void fib6_gc_timer_cb(struct timer_list *t)
{
	struct net *net = timer_container_of(net, t, ipv6.ip6_fib_timer);

	fib6_run_gc(0, net, true);
}

void fib6_force_start_gc(struct net *net)
{
	if (!timer_pending(&net->ipv6.ip6_fib_timer))
		mod_timer(&net->ipv6.ip6_fib_timer, jiffies + (unsigned long)net->ipv6.sysctl.ip6_rt_gc_interval);
}

} // extern "C"
