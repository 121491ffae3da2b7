/* The IPv6 family on the namespace's FIB notifier chain: events for the
 * entries at the head of a node's chain and their multipath groups, the
 * dump that brings a new listener up to date, and the change count that
 * tells the generic code whether a dump raced with changes. */
#include <korvu/errno.h>
#include <korvu/fib_notifier.h>
#include <korvu/ip6_fib.h>
#include <korvu/net_namespace.h>
#include <korvu/rcupdate.h>
#include <korvu/slab.h>
#include <korvu/spinlock.h>
#include <uapi/korvu/socket.h>

namespace {

// Rule and route changes reach listeners through two callbacks registered per namespace and a set
// of senders. A sender raises its table's fib_seq, fills an event and passes it to the namespace's
// chain. The sequence callback adds those table counts to the rules' count. The dump callback
// replays state to one listener, rules first, then tables, walking each tree with a callback that
// reports the first entry of a node.
unsigned int fib6_tables_seq_read(struct net *net)
{
	unsigned int sum = 0;

	rcu_read_lock();
	for (unsigned int i = 0; i < FIB6_TABLE_HASHSZ; i++) {
		struct fib6_table *tb;
		hlist_for_each_entry_rcu (tb, &net->ipv6.fib_table_hash[i], tb6_hlist)
			sum += READ_ONCE(tb->fib_seq);
	}
	rcu_read_unlock();
	return sum;
}

unsigned int fib6_seq_read(struct net *net) { return fib6_tables_seq_read(net) + fib6_rules_seq_read(net); }

struct fib6_dump_arg {
	struct net *net;
	struct notifier_block *nb;
	struct netlink_ext_ack *extack;
};

// Goes to the one listener being brought up to date, not to the chain. The sibling count travels
// along, so one event stands for a whole multipath group.
int fib6_entry_notify_one(enum fib_event_type event_type, struct fib6_info *rt, struct fib6_dump_arg *arg)
{
	struct fib6_entry_notifier_info info = {};

	info.info.extack = arg->extack;
	info.rt = rt;
	info.nsiblings = rt->fib6_nsiblings;
	return call_fib6_notifier(arg->nb, event_type, &info.info);
}

/* One replace event per node with routes: its head. */
int fib6_node_dump(struct fib6_walker *w)
{
	auto *arg = (struct fib6_dump_arg *)w->args;
	// The constant condition switches off the lock check; what keeps the leaf stable is the
	// tb6_lock that fib6_tables_dump holds around the walk.
	struct fib6_info *rt = rcu_dereference_protected(w->node->leaf, 1);
	int err = 0;

	if (rt && rt != arg->net->ipv6.fib6_null_entry)
		err = fib6_entry_notify_one(FIB_EVENT_ENTRY_REPLACE, rt, arg);
	// With the leaf cleared this node counts as done, and the walk moves on instead of offering
	// its other entries.
	w->leaf = nullptr;
	return err;
}

int fib6_tables_dump(struct net *net, struct notifier_block *nb, struct netlink_ext_ack *extack)
{
	struct fib6_dump_arg arg = {net, nb, extack};
	int err = 0;

	// One zeroed walker serves the tables in turn, with just its root changed between walks.
	struct fib6_walker *w = (struct fib6_walker *)kzalloc(sizeof(struct fib6_walker), GFP_ATOMIC);
	if (!w)
		return -ENOMEM;
	w->func = fib6_node_dump;
	w->args = &arg;

	rcu_read_lock();
	for (unsigned int h = 0; h < FIB6_TABLE_HASHSZ && !err; h++) {
		struct fib6_table *tb;
		hlist_for_each_entry_rcu (tb, &net->ipv6.fib_table_hash[h], tb6_hlist) {
			w->root = &tb->tb6_root;
			// Held over the whole walk so the tree cannot change under it. The listener is
			// therefore called with bottom halves off and must not sleep.
			spin_lock_bh(&tb->tb6_lock);
			err = fib6_walk(net, w);
			spin_unlock_bh(&tb->tb6_lock);
			if (err)
				break;
		}
	}
	rcu_read_unlock();
	kfree(w);
	/* The node callback never suspends a walk. */
	if (err > 0)
		err = -EINVAL;
	return err;
}

// A listener that fails on the rules is sent no routes.
int fib6_dump(struct net *net, struct notifier_block *nb, struct netlink_ext_ack *extack)
{
	int err = fib6_rules_dump(net, nb, extack);
	if (err)
		return err;
	return fib6_tables_dump(net, nb, extack);
}

const struct fib_notifier_ops fib6_notifier_ops_template = {
	.family = AF_INET6,
	.fib_seq_read = fib6_seq_read,
	.fib_dump = fib6_dump,
};

} // namespace

extern "C" {

int call_fib6_notifier(struct notifier_block *nb, enum fib_event_type event_type, struct fib_notifier_info *info)
{
	info->family = AF_INET6;
	return call_fib_notifier(nb, event_type, info);
}

int call_fib6_notifiers(struct net *net, enum fib_event_type event_type, struct fib_notifier_info *info)
{
	info->family = AF_INET6;
	return call_fib_notifiers(net, event_type, info);
}

int call_fib6_multipath_entry_notifiers(struct net *net, enum fib_event_type event_type, struct fib6_info *rt,
					unsigned int nsiblings, struct netlink_ext_ack *extack)
{
	struct fib6_entry_notifier_info info = {};

	info.info.extack = extack;
	info.rt = rt;
	info.nsiblings = nsiblings;
	// Raised before the chain is called, so that a dump overlapping this change sees a different
	// sum. The increment is a plain one: callers must serialise changes to the same table.
	rt->fib6_table->fib_seq++;
	return call_fib6_notifiers(net, event_type, &info.info);
}

int call_fib6_entry_notifiers(struct net *net, enum fib_event_type event_type, struct fib6_info *rt,
			      struct netlink_ext_ack *extack)
{
	return call_fib6_multipath_entry_notifiers(net, event_type, rt, 0, extack);
}

int call_fib6_entry_notifiers_replace(struct net *net, struct fib6_info *rt)
{
	return call_fib6_multipath_entry_notifiers(net, FIB_EVENT_ENTRY_REPLACE, rt, rt->fib6_nsiblings, nullptr);
}

int fib6_notifier_init(struct net *net)
{
	struct fib_notifier_ops *ops = fib_notifier_ops_register(&fib6_notifier_ops_template, net);
	if (IS_ERR(ops))
		return (int)PTR_ERR(ops);
	// Stored on success alone; fib6_notifier_exit passes this pointer on unchecked.
	net->ipv6.notifier_ops = ops;
	return 0;
}

void fib6_notifier_exit(struct net *net)
{
	fib_notifier_ops_unregister(net->ipv6.notifier_ops);
	net->ipv6.notifier_ops = nullptr;
}

} // extern "C"
