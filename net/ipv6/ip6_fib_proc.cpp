/* /proc/net/ipv6_route: one line per route of every table. Each read
 * call walks from the first table and passes over the routes earlier
 * calls returned; the walker is registered while it stands in a table,
 * so that deletions move it off what they free. */
#include <korvu/bug.h>
#include <korvu/ip6_fib.h>
#include <korvu/net_namespace.h>
#include <korvu/netdevice.h>
#include <korvu/nexthop.h>
#include <korvu/proc_fs.h>
#include <korvu/rcupdate.h>
#include <korvu/seq_file.h>
#include <korvu/spinlock.h>

#include <uapi/korvu/route.h>

#include "ip6_fib_internal.h"

namespace {

struct ipv6_route_iter {
	struct seq_net_private p;
	struct fib6_walker w;
	loff_t skip;
	struct fib6_table *tbl;
	int sernum;
};

/* The walker callback: stop at the route to show next. */
int ipv6_route_yield(struct fib6_walker *w)
{
	auto *iter = (struct ipv6_route_iter *)w->args;

	if (!iter->skip)
		return 1;
	do {
		iter->w.leaf = rcu_dereference_protected(iter->w.leaf->fib6_next, 1);
		iter->skip--;
		if (!iter->skip && iter->w.leaf)
			return 1;
	} while (iter->w.leaf);
	return 0;
}

void ipv6_route_seq_setup_walk(struct ipv6_route_iter *iter, struct net *net)
{
	memset(&iter->w, 0, sizeof(iter->w));
	iter->w.func = ipv6_route_yield;
	iter->w.root = &iter->tbl->tb6_root;
	iter->w.node = iter->w.root;
	iter->w.args = iter;
	iter->w.state = FWS_S;
	iter->sernum = READ_ONCE(iter->tbl->tb6_root.fn_sernum);
	INIT_LIST_HEAD(&iter->w.lh);
	fib6_walker_link(net, &iter->w);
}

/* The first table of the first non-empty bucket from h on. */
struct fib6_table *ipv6_route_first_table(struct net *net, unsigned int h)
{
	for (; h < FIB6_TABLE_HASHSZ; h++) {
		struct fib6_table *tb;
		hlist_for_each_entry_rcu (tb, &net->ipv6.fib_table_hash[h], tb6_hlist)
			return tb;
	}
	return nullptr;
}

struct fib6_table *ipv6_route_seq_next_table(struct fib6_table *tbl, struct net *net)
{
	struct hlist_node *node = rcu_dereference(*(struct hlist_node __rcu **)&tbl->tb6_hlist.next);
	if (node)
		return hlist_entry(node, struct fib6_table, tb6_hlist);
	const unsigned int h = (tbl->tb6_id & (FIB6_TABLE_HASHSZ - 1)) + 1;
	return ipv6_route_first_table(net, h);
}

/* Unlinked walkers keep an empty link, so stop can tell. */
void ipv6_route_unlink(struct net *net, struct ipv6_route_iter *iter)
{
	fib6_walker_unlink(net, &iter->w);
	INIT_LIST_HEAD(&iter->w.lh);
}

void ipv6_route_check_sernum(struct ipv6_route_iter *iter)
{
	const int sernum = READ_ONCE(iter->tbl->tb6_root.fn_sernum);

	if (iter->sernum != sernum) {
		/* The table changed: start over, passing the nodes already
		 * finished. */
		iter->sernum = sernum;
		iter->w.state = FWS_S;
		iter->w.node = iter->w.root;
		WARN_ON(iter->w.skip);
		iter->w.skip = iter->w.count;
	}
}

void *ipv6_route_seq_next(struct seq_file *seq, void *v, loff_t *pos)
{
	auto *iter = (struct ipv6_route_iter *)seq->private_;
	struct net *net = seq_file_net(seq);
	auto *rt = (struct fib6_info *)v;

	++*pos;
	if (rt) {
		struct fib6_info *n = rcu_dereference(rt->fib6_next);
		if (n)
			return n;
	}

	for (;;) {
		ipv6_route_check_sernum(iter);
		spin_lock_bh(&iter->tbl->tb6_lock);
		const int r = fib6_walk_continue(&iter->w);
		spin_unlock_bh(&iter->tbl->tb6_lock);
		if (r > 0)
			return iter->w.leaf;
		ipv6_route_unlink(net, iter);
		if (r < 0)
			return nullptr;
		iter->tbl = ipv6_route_seq_next_table(iter->tbl, net);
		if (!iter->tbl)
			return nullptr;
		ipv6_route_seq_setup_walk(iter, net);
	}
}

void *ipv6_route_seq_start(struct seq_file *seq, loff_t *pos)
{
	auto *iter = (struct ipv6_route_iter *)seq->private_;
	struct net *net = seq_file_net(seq);

	rcu_read_lock();
	iter->tbl = ipv6_route_first_table(net, 0);
	iter->skip = *pos;
	if (!iter->tbl)
		return nullptr;
	loff_t p = 0;
	ipv6_route_seq_setup_walk(iter, net);
	return ipv6_route_seq_next(seq, nullptr, &p);
}


void ipv6_route_seq_stop(struct seq_file *seq, void *)
{
	auto *iter = (struct ipv6_route_iter *)seq->private_;
	struct net *net = seq_file_net(seq);

	if (iter->tbl && iter->w.node && !list_empty(&iter->w.lh))
		ipv6_route_unlink(net, iter);
	rcu_read_unlock();
}

struct fib6_nh *ipv6_route_shown_nh(struct net *net, struct fib6_info *rt)
{
	/* The null entry is made without a next hop. */
	if (rt == net->ipv6.fib6_null_entry)
		return nullptr;
	if (rt->nh)
		return container_of(nexthop_fib_nhc(rt->nh, 0), struct fib6_nh, nh_common);
	return rt->fib6_nh;
}

int ipv6_route_seq_show(struct seq_file *seq, void *v)
{
	auto *rt = (struct fib6_info *)v;
	auto *iter = (struct ipv6_route_iter *)seq->private_;
	struct fib6_nh *fib6_nh = ipv6_route_shown_nh(seq_file_net(seq), rt);
	unsigned int flags = rt->fib6_flags;

	seq_printf(seq, "%pi6 %02x ", &rt->fib6_dst.addr, rt->fib6_dst.plen);
	seq_printf(seq, "%pi6 %02x ", &rt->fib6_src.addr, rt->fib6_src.plen);
	if (fib6_nh && fib6_nh->nh_common.nhc_gw_family) {
		flags |= RTF_GATEWAY;
		seq_printf(seq, "%pi6", &fib6_nh->nh_common.nhc_gw.ipv6);
	} else {
		seq_puts(seq, "00000000000000000000000000000000");
	}
	const struct net_device *dev = fib6_nh ? fib6_nh->nh_common.nhc_dev : nullptr;
	seq_printf(seq, " %08x %08x %08x %08x %8s\n", rt->fib6_metric, refcount_read(&rt->fib6_ref), 0, flags,
		   dev ? dev->name : "");
	/* The next step leaves the node rather than yield rt again. */
	iter->w.leaf = nullptr;
	return 0;
}

} // namespace

extern "C" {

const struct seq_operations ipv6_route_seq_ops = {
	.start = ipv6_route_seq_start,
	.stop = ipv6_route_seq_stop,
	.next = ipv6_route_seq_next,
	.show = ipv6_route_seq_show,
};

const size_t ipv6_route_iter_size = sizeof(struct ipv6_route_iter);

} // extern "C"
