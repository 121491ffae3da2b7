/* Until the IPv6 FIB notifiers: each namespace registers the family with
 * a change count summed over its tables, and entry events reach the
 * chain; a listener joining later is replayed nothing (the replay walks
 * the trees, which has no walker yet). */
#include <korvu/fib_notifier.h>
#include <korvu/ip6_fib.h>
#include <korvu/net_namespace.h>
#include <korvu/rcupdate.h>
#include <uapi/korvu/socket.h>

namespace {

struct fib6_entry_notifier_info {
	struct fib_notifier_info info;
	struct fib6_info *rt;
	unsigned int nsiblings;
};

unsigned int fib6_seq_read(struct net *net)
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

int fib6_dump(struct net *, struct notifier_block *, struct netlink_ext_ack *) { return 0; }

const struct fib_notifier_ops fib6_notifier_ops_template = {
	.family = AF_INET6,
	.fib_seq_read = fib6_seq_read,
	.fib_dump = fib6_dump,
};

} // namespace

extern "C" {

int call_fib6_multipath_entry_notifiers(struct net *net, enum fib_event_type event_type, struct fib6_info *rt,
					unsigned int nsiblings, struct netlink_ext_ack *extack)
{
	struct fib6_entry_notifier_info info = {};

	info.info.family = AF_INET6;
	info.info.extack = extack;
	info.rt = rt;
	info.nsiblings = nsiblings;
	rt->fib6_table->fib_seq++;
	return call_fib_notifiers(net, event_type, &info.info);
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
	net->ipv6.notifier_ops = ops;
	return 0;
}

void fib6_notifier_exit(struct net *net)
{
	fib_notifier_ops_unregister(net->ipv6.notifier_ops);
	net->ipv6.notifier_ops = nullptr;
}

} // extern "C"
