/* Link kinds and the address families' link extensions: two lists that
 * let other code add to link messages. Both change only under the
 * routing-netlink lock; the family list is also walked under RCU, so its
 * entries are unlinked for RCU readers and freed only after a grace
 * period.
 */
#include <korvu/errno.h>
#include <korvu/net_namespace.h>
#include <korvu/netdevice.h>
#include <korvu/rculist.h>
#include <korvu/rtnetlink.h>
#include <korvu/rwsem.h>
#include <korvu/sched.h>
#include <korvu/string.h>
#include <korvu/wait.h>

/* Registered kinds in registration order; names unique. */
static LIST_HEAD(link_ops);
/* Registered families. */
static LIST_HEAD(rtnl_af_ops);

extern "C" {

const struct rtnl_link_ops *rtnl_link_ops_get(const char *kind)
{
	struct rtnl_link_ops *ops;

	ASSERT_RTNL();
	list_for_each_entry(ops, &link_ops, list)
		if (!strcmp(ops->kind, kind))
			return ops;
	return nullptr;
}

int __rtnl_link_register(struct rtnl_link_ops *ops)
{
	ASSERT_RTNL();
	if (rtnl_link_ops_get(ops->kind))
		return -EEXIST;
	/* A kind that makes devices and has no deletion of its own gets the
	 * plain one; a kind that makes none keeps its devices undeletable. */
	if ((ops->alloc || ops->setup) && !ops->dellink)
		ops->dellink = unregister_netdevice_queue;
	list_add_tail(&ops->list, &link_ops);
	return 0;
}

int rtnl_link_register(struct rtnl_link_ops *ops)
{
	int err;

	/* These bounds size the fixed attribute tables of link creation. */
	if (WARN_ON(ops->maxtype > RTNL_MAX_TYPE || ops->slave_maxtype > RTNL_SLAVE_MAX_TYPE))
		return -EINVAL;
	rtnl_lock();
	err = __rtnl_link_register(ops);
	rtnl_unlock();
	return err;
}

static void __rtnl_kill_links(struct net *net, struct rtnl_link_ops *ops)
{
	struct net_device *dev;
	LIST_HEAD(list_kill);

	for_each_netdev(net, dev)
		if (dev->rtnl_link_ops == ops)
			ops->dellink(dev, &list_kill);
	unregister_netdevice_many(&list_kill);
}

/* Caller holds the routing-netlink lock and pernet_ops_rwsem. */
void __rtnl_link_unregister(struct rtnl_link_ops *ops)
{
	struct net *net;

	for_each_net(net)
		__rtnl_kill_links(net, ops);
	list_del(&ops->list);
	ops->list.next = (struct list_head *)LIST_POISON1;
	ops->list.prev = (struct list_head *)LIST_POISON2;
}

/* Returns with the lock held once no device is half unregistered, so none
 * of the kind's devices outlives it in a dying namespace. */
static void rtnl_lock_unregistering_all(void)
{
	DEFINE_WAIT_FUNC(wait, woken_wake_function);

	add_wait_queue(&netdev_unregistering_wq, &wait);
	for (;;) {
		rtnl_lock();
		if (!atomic_read(&dev_unreg_count))
			break;
		/* Not rtnl_unlock: that would run the unregistrations waited
		 * for from this very thread. */
		__rtnl_unlock();
		wait_woken(&wait, TASK_UNINTERRUPTIBLE, MAX_SCHEDULE_TIMEOUT);
	}
	remove_wait_queue(&netdev_unregistering_wq, &wait);
}

void rtnl_link_unregister(struct rtnl_link_ops *ops)
{
	/* No namespace is made or dismantled meanwhile, so every one is seen. */
	down_write(&pernet_ops_rwsem);
	rtnl_lock_unregistering_all();
	__rtnl_link_unregister(ops);
	rtnl_unlock();
	up_write(&pernet_ops_rwsem);
}

const struct rtnl_af_ops *rtnl_af_lookup(const int family)
{
	const struct rtnl_af_ops *ops;

	ASSERT_RTNL();
	list_for_each_entry(ops, &rtnl_af_ops, list)
		if (ops->family == family)
			return ops;
	return nullptr;
}

const struct rtnl_af_ops *rtnl_af_next(const struct rtnl_af_ops *prev)
{
	const struct list_head *next = prev ? rcu_dereference_raw(prev->list.next) : rcu_dereference_raw(rtnl_af_ops.next);

	if (next == &rtnl_af_ops)
		return nullptr;
	return list_entry(next, const struct rtnl_af_ops, list);
}

void rtnl_af_register(struct rtnl_af_ops *ops)
{
	rtnl_lock();
	list_add_tail_rcu(&ops->list, &rtnl_af_ops);
	rtnl_unlock();
}

void rtnl_af_unregister(struct rtnl_af_ops *ops)
{
	rtnl_lock();
	list_del_rcu(&ops->list);
	rtnl_unlock();
	synchronize_rcu();
}

} // extern "C"
