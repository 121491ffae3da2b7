/* Routing event consumers get a gap-free picture: a replay of every
 * family's state, then each change. A change racing with the replay is
 * seen in the families' change counters, and the consumer is flushed and
 * replayed again. */
#include <korvu/bug.h>
#include <korvu/errno.h>
#include <korvu/err.h>
#include <korvu/fib_notifier.h>
#include <korvu/init.h>
#include <korvu/module.h>
#include <korvu/net_namespace.h>
#include <korvu/rculist.h>
#include <korvu/rtnetlink.h>
#include <korvu/slab.h>
#include <korvu/string.h>

/* A consumer that keeps losing the race gives up after this many replays. */
static constexpr int fib_register_attempts = 5;

// One instance per network namespace, sized and located through the pernet registration at the
// end. The list holds the families that can replay state, the chain the consumers that hear later
// changes.
struct fib_notifier_net {
	struct list_head fib_notifier_ops;
	struct atomic_notifier_head fib_chain;
};
static_assert(sizeof(struct fib_notifier_net) <= 32);

extern "C" {
unsigned int fib_notifier_net_id;
}

static struct fib_notifier_net *fib_notifier_net_of(struct net *net)
{
	return (struct fib_notifier_net *)net_generic(net, fib_notifier_net_id);
}

extern "C" {

// Calls one consumer directly instead of the chain, so that a replay reaches just the one being
// registered.
int call_fib_notifier(struct notifier_block *nb, enum fib_event_type event_type, struct fib_notifier_info *info)
{
	return notifier_to_errno(nb->notifier_call(nb, event_type, info));
}

// The chain is atomic, so consumers called through here must not sleep.
int call_fib_notifiers(struct net *net, enum fib_event_type event_type, struct fib_notifier_info *info)
{
	struct fib_notifier_net *fn_net = fib_notifier_net_of(net);

	return notifier_to_errno(atomic_notifier_call_chain(&fn_net->fib_chain, event_type, info));
}

} // extern "C"

// Adds up the change counters of all families. Only equality of two sums matters, so wrapping is
// harmless. Takes rtnl_mutex itself, so register_fib_notifier() must be called without it.
static unsigned int fib_seq_sum(struct net *net)
{
	struct fib_notifier_net *fn_net = fib_notifier_net_of(net);
	struct fib_notifier_ops *ops;
	unsigned int fib_seq = 0;

	rtnl_lock();
	rcu_read_lock();
	list_for_each_entry_rcu(ops, &fn_net->fib_notifier_ops, list) {
		// A family whose module is being unloaded is passed over. The pin keeps its code in place
		// during the call.
		if (!try_module_get(ops->owner))
			continue;
		fib_seq += ops->fib_seq_read(net);
		module_put(ops->owner);
	}
	rcu_read_unlock();
	rtnl_unlock();
	return fib_seq;
}

static int fib_net_dump(struct net *net, struct notifier_block *nb, struct netlink_ext_ack *extack)
{
	struct fib_notifier_net *fn_net = fib_notifier_net_of(net);
	struct fib_notifier_ops *ops;
	int err = 0;

	rcu_read_lock();
	list_for_each_entry_rcu(ops, &fn_net->fib_notifier_ops, list) {
		if (!try_module_get(ops->owner))
			continue;
		err = ops->fib_dump(net, nb, extack);
		module_put(ops->owner);
		// The first family or consumer error ends the replay and is handed to the registering
		// caller.
		if (err)
			break;
	}
	rcu_read_unlock();
	return err;
}

static bool fib_dump_is_consistent(struct net *net, struct notifier_block *nb,
				   void (*cb)(struct notifier_block *nb), unsigned int fib_seq)
{
	struct fib_notifier_net *fn_net = fib_notifier_net_of(net);

	// Joining the chain before counting again leaves no gap: a later change arrives through the
	// chain, an earlier one shows in the sum.
	atomic_notifier_chain_register(&fn_net->fib_chain, nb);
	if (fib_seq == fib_seq_sum(net))
		return true;
	atomic_notifier_chain_unregister(&fn_net->fib_chain, nb);
	// The consumer must drop what it was given, or the next replay would add the same entries
	// twice.
	if (cb)
		cb(nb);
	return false;
}

extern "C" {

int register_fib_notifier(struct net *net, struct notifier_block *nb, void (*cb)(struct notifier_block *nb),
			  struct netlink_ext_ack *extack)
{
	for (int tries = 0; tries < fib_register_attempts; tries++) {
		// The sum has to be read before the replay. If it is 7 here and 8 afterwards, a change
		// came in between and the round is repeated.
		unsigned int fib_seq = fib_seq_sum(net);
		int err = fib_net_dump(net, nb, extack);

		if (err)
			return err;
		if (fib_dump_is_consistent(net, nb, cb, fib_seq))
			return 0;
	}
	// On this path nb is off the chain again and cb, if given, has run for the last round too.
	return -EBUSY;
}

int unregister_fib_notifier(struct net *net, struct notifier_block *nb)
{
	return atomic_notifier_chain_unregister(&fib_notifier_net_of(net)->fib_chain, nb);
}

struct fib_notifier_ops *fib_notifier_ops_register(const struct fib_notifier_ops *tmpl, struct net *net)
{
	struct fib_notifier_net *fn_net = fib_notifier_net_of(net);
	struct fib_notifier_ops *o;

	auto *ops = (struct fib_notifier_ops *)kmemdup(tmpl, sizeof(*tmpl), GFP_KERNEL);
	if (!ops)
		return (struct fib_notifier_ops *)ERR_PTR(-ENOMEM);

	/* Writers are serialised by the callers (per-namespace set-up and
	 * teardown); readers walk the list under RCU. */
	list_for_each_entry(o, &fn_net->fib_notifier_ops, list) {
		// One entry per family: a second would replay the same state twice. The copy is not yet
		// linked, so plain kfree() will do.
		if (o->family == ops->family) {
			kfree(ops);
			return (struct fib_notifier_ops *)ERR_PTR(-EEXIST);
		}
	}
	list_add_tail_rcu(&ops->list, &fn_net->fib_notifier_ops);
	return ops;
}

void fib_notifier_ops_unregister(struct fib_notifier_ops *ops)
{
	list_del_rcu(&ops->list);
	// Readers may still stand on the entry, so the memory goes only after a grace period.
	kfree_rcu(ops, rcu);
}

} // extern "C"

static int fib_notifier_net_init(struct net *net)
{
	struct fib_notifier_net *fn_net = fib_notifier_net_of(net);

	INIT_LIST_HEAD(&fn_net->fib_notifier_ops);
	ATOMIC_INIT_NOTIFIER_HEAD(&fn_net->fib_chain);
	return 0;
}

static void fib_notifier_net_exit(struct net *net)
{
	// Each family must have unregistered before the namespace goes.
	WARN_ON_ONCE(!list_empty(&fib_notifier_net_of(net)->fib_notifier_ops));
}

static struct pernet_operations fib_notifier_net_ops = {
	.list = {},
	.init = fib_notifier_net_init,
	.pre_exit = nullptr,
	.exit = fib_notifier_net_exit,
	.exit_batch = nullptr,
	.id = &fib_notifier_net_id,
	.size = sizeof(struct fib_notifier_net),
};

extern "C" int fib_notifier_init(void) { return register_pernet_subsys(&fib_notifier_net_ops); }
subsys_initcall(fib_notifier_init);
