/* Layer-3 master devices bind their slaves to a routing table of their
 * own. The routing code asks here which master and table apply; the
 * device walks run under RCU, the table-lookup registry under
 * l3mdev_lock. */
#include <korvu/errno.h>
#include <korvu/fib_rules.h>
#include <korvu/l3mdev.h>
#include <korvu/netdevice.h>
#include <korvu/rcupdate.h>
#include <korvu/spinlock.h>

static DEFINE_SPINLOCK(l3mdev_lock);

struct l3mdev_handler {
	lookup_by_table_id_t dev_lookup;
};
static struct l3mdev_handler l3mdev_handlers[L3MDEV_TYPE_MAX + 1];

static bool l3mdev_check_type(enum l3mdev_type l3type)
{
	return l3type > L3MDEV_TYPE_UNSPEC && l3type <= L3MDEV_TYPE_MAX;
}

static const struct l3mdev_ops *l3mdev_ops_of(const struct net_device *dev)
{
	return (const struct l3mdev_ops *)dev->l3mdev_ops;
}

extern "C" {

int l3mdev_table_lookup_register(enum l3mdev_type l3type, lookup_by_table_id_t fn)
{
	if (!l3mdev_check_type(l3type))
		return -EINVAL;
	Guard<spinlock_t> guard(&l3mdev_lock);
	if (l3mdev_handlers[l3type].dev_lookup)
		return -EBUSY;
	l3mdev_handlers[l3type].dev_lookup = fn;
	return 0;
}

void l3mdev_table_lookup_unregister(enum l3mdev_type l3type, lookup_by_table_id_t fn)
{
	if (!l3mdev_check_type(l3type))
		return;
	Guard<spinlock_t> guard(&l3mdev_lock);
	if (l3mdev_handlers[l3type].dev_lookup == fn)
		l3mdev_handlers[l3type].dev_lookup = nullptr;
}

int l3mdev_ifindex_lookup_by_table_id(enum l3mdev_type l3type, struct net *net, u32 table_id)
{
	if (!l3mdev_check_type(l3type))
		return -EINVAL;
	Guard<spinlock_t> guard(&l3mdev_lock);
	lookup_by_table_id_t lookup = l3mdev_handlers[l3type].dev_lookup;
	return lookup ? lookup(net, table_id) : -EINVAL;
}

int l3mdev_master_ifindex_rcu(const struct net_device *dev)
{
	if (!dev)
		return 0;
	if (netif_is_l3_master(dev))
		return dev->ifindex;
	if (netif_is_l3_slave(dev)) {
		struct net_device *master = netdev_master_upper_dev_get_rcu((struct net_device *)dev);
		return master ? master->ifindex : 0;
	}
	return 0;
}

int l3mdev_master_upper_ifindex_by_index_rcu(struct net *net, int ifindex)
{
	struct net_device *dev = dev_get_by_index_rcu(net, ifindex);

	while (dev && !netif_is_l3_master(dev))
		dev = netdev_master_upper_dev_get_rcu(dev);
	return dev ? dev->ifindex : 0;
}

u32 l3mdev_fib_table_rcu(const struct net_device *dev)
{
	if (!dev)
		return 0;
	if (netif_is_l3_master(dev)) {
		const struct l3mdev_ops *ops = l3mdev_ops_of(dev);
		return ops && ops->l3mdev_fib_table ? ops->l3mdev_fib_table(dev) : 0;
	}
	if (netif_is_l3_slave(dev)) {
		const struct net_device *master = netdev_master_upper_dev_get_rcu((struct net_device *)dev);
		if (master && l3mdev_ops_of(master) && l3mdev_ops_of(master)->l3mdev_fib_table)
			return l3mdev_ops_of(master)->l3mdev_fib_table(master);
	}
	return 0;
}

u32 l3mdev_fib_table_by_index(struct net *net, int ifindex)
{
	u32 tb_id = 0;

	if (!ifindex)
		return 0;
	rcu_read_lock();
	struct net_device *dev = dev_get_by_index_rcu(net, ifindex);
	if (dev)
		tb_id = l3mdev_fib_table_rcu(dev);
	rcu_read_unlock();
	return tb_id;
}

struct dst_entry *l3mdev_link_scope_lookup(struct net *net, struct flowi6 *fl6)
{
	if (!fl6->flowi6_oif)
		return nullptr;
	struct net_device *dev = dev_get_by_index_rcu(net, fl6->flowi6_oif);
	if (dev && netif_is_l3_slave(dev))
		dev = netdev_master_upper_dev_get_rcu(dev);
	if (dev && netif_is_l3_master(dev) && l3mdev_ops_of(dev) && l3mdev_ops_of(dev)->l3mdev_link_scope_lookup)
		return l3mdev_ops_of(dev)->l3mdev_link_scope_lookup(dev, fl6);
	return nullptr;
}

int l3mdev_fib_rule_match(struct net *net, struct flowi *fl, struct fib_lookup_arg *arg)
{
	int rc = 0;

	if (!fl->flowi_l3mdev)
		return 0;
	rcu_read_lock();
	struct net_device *dev = dev_get_by_index_rcu(net, fl->flowi_l3mdev);
	if (dev && netif_is_l3_master(dev) && l3mdev_ops_of(dev) && l3mdev_ops_of(dev)->l3mdev_fib_table) {
		arg->table = l3mdev_ops_of(dev)->l3mdev_fib_table(dev);
		rc = 1;
	}
	rcu_read_unlock();
	return rc;
}

void l3mdev_update_flow(struct net *net, struct flowi *fl)
{
	struct net_device *dev;

	rcu_read_lock();
	if (fl->flowi_oif && (dev = dev_get_by_index_rcu(net, fl->flowi_oif)) != nullptr) {
		if (!fl->flowi_l3mdev)
			fl->flowi_l3mdev = l3mdev_master_ifindex_rcu(dev);
		/* A master named as the output device selects its table and
		 * is not matched as a device. */
		if (netif_is_l3_master(dev))
			fl->flowi_oif = 0;
	} else if (fl->flowi_iif > LOOPBACK_IFINDEX && !fl->flowi_l3mdev &&
		   (dev = dev_get_by_index_rcu(net, fl->flowi_iif)) != nullptr) {
		fl->flowi_l3mdev = l3mdev_master_ifindex_rcu(dev);
	}
	rcu_read_unlock();
}

} // extern "C"
