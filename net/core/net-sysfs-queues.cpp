/* The queue directories of a network device: "rx-%u" and "tx-%u" under
 * its "queues" directory, one per active queue. Each holds a reference
 * on its device, dropped when the directory's last user goes; the
 * directories follow the device's namespace like the device itself.
 */
#include <korvu/bitmap.h>
#include <korvu/capability.h>
#include <korvu/cpu.h>
#include <korvu/cpumask.h>
#include <korvu/errno.h>
#include <korvu/guard.h>
#include <korvu/kobject.h>
#include <korvu/kstrtox.h>
#include <korvu/net_namespace.h>
#include <korvu/netdevice.h>
#include <korvu/printk.h>
#include <korvu/rcupdate.h>
#include <korvu/rps.h>
#include <korvu/rtnetlink.h>
#include <korvu/sched/isolation.h>
#include <korvu/slab.h>
#include <korvu/spinlock.h>
#include <korvu/mutex.h>
#include <korvu/vmalloc.h>
#include <korvu/sysfs.h>

namespace {

// The generic attribute is embedded, so the sysfs callbacks, which are given only the attribute
// and the kobject, can recover this wrapper and its typed handlers with container_of. A null
// handler means the operation is not offered.
struct rx_queue_attribute {
	struct attribute attr;
	ssize_t (*show)(struct netdev_rx_queue *queue, char *buf);
	ssize_t (*store)(struct netdev_rx_queue *queue, const char *buf, size_t len);
};

// The transmit counterpart; the two types stay apart because their handlers take different queue
// types.
struct netdev_queue_attribute {
	struct attribute attr;
	ssize_t (*show)(struct netdev_queue *queue, char *buf);
	ssize_t (*store)(struct netdev_queue *queue, const char *buf, size_t len);
};

struct netdev_rx_queue *to_rx_queue(struct kobject *kobj) { return container_of(kobj, struct netdev_rx_queue, kobj); }
struct netdev_queue *to_netdev_queue(struct kobject *kobj) { return container_of(kobj, struct netdev_queue, kobj); }

// Turns the generic sysfs call into a typed one: the wrapper comes from the attribute, the queue
// from the kobject. It is correct only for attributes placed in rx_queue_default_attrs or
// otherwise wrapped in rx_queue_attribute, as container_of checks nothing at run time.
ssize_t rx_queue_attr_show(struct kobject *kobj, struct attribute *attr, char *buf)
{
	auto *attribute = container_of(attr, struct rx_queue_attribute, attr);

	if (!attribute->show)
		return -EIO;
	return attribute->show(to_rx_queue(kobj), buf);
}

ssize_t rx_queue_attr_store(struct kobject *kobj, struct attribute *attr, const char *buf, size_t count)
{
	auto *attribute = container_of(attr, struct rx_queue_attribute, attr);

	if (!attribute->store)
		return -EIO;
	return attribute->store(to_rx_queue(kobj), buf, count);
}

const struct sysfs_ops rx_queue_sysfs_ops = {
	.show = rx_queue_attr_show,
	.store = rx_queue_attr_store,
};

// Like the receive version, but it relies on the attribute being inside a netdev_queue_attribute,
// so attributes must not be shared between the two directory types.
ssize_t netdev_queue_attr_show(struct kobject *kobj, struct attribute *attr, char *buf)
{
	auto *attribute = container_of(attr, struct netdev_queue_attribute, attr);

	if (!attribute->show)
		return -EIO;
	return attribute->show(to_netdev_queue(kobj), buf);
}

ssize_t netdev_queue_attr_store(struct kobject *kobj, struct attribute *attr, const char *buf, size_t count)
{
	auto *attribute = container_of(attr, struct netdev_queue_attribute, attr);

	if (!attribute->store)
		return -EIO;
	return attribute->store(to_netdev_queue(kobj), buf, count);
}

const struct sysfs_ops netdev_queue_sysfs_ops = {
	.show = netdev_queue_attr_show,
	.store = netdev_queue_attr_store,
};

/* ---- transmit-queue attributes ---- */

ssize_t tx_timeout_show(struct netdev_queue *queue, char *buf)
{
	return sysfs_emit(buf, "%lu\n", (unsigned long)atomic_long_read(&queue->trans_timeout));
}

/* Until traffic classes: every queue of a multi-queue device is in
 * class 0 of a device without classes. */
ssize_t traffic_class_show(struct netdev_queue *queue, char *buf)
{
	struct net_device *dev = queue->dev;

	if (dev->num_tx_queues <= 1)
		return -ENOENT;
	// Removing queue directories waits for running sysfs handlers and may happen with the RTNL
	// held, so sleeping on that lock here could deadlock. On contention the handler backs out, and
	// the pending-signal flag with this error makes the kernel restart the system call unseen by
	// the caller.
	if (!rtnl_trylock()) {
		set_tsk_thread_flag(current, TIF_SIGPENDING);
		return -ERESTARTNOINTR;
	}
	int num_tc = dev->num_tc;
	rtnl_unlock();
	// A negative count is printed straight after the class, its minus sign acting as the
	// separator: num_tc of -1 gives "0-1".
	if (num_tc < 0)
		return sysfs_emit(buf, "%d%d\n", 0, num_tc);
	return sysfs_emit(buf, "%d\n", 0);
}

ssize_t tx_maxrate_show(struct netdev_queue *queue, char *buf)
{
	return sysfs_emit(buf, "%lu\n", queue->tx_maxrate);
}

ssize_t tx_maxrate_store(struct netdev_queue *queue, const char *buf, size_t len)
{
	struct net_device *dev = queue->dev;
	// The queues form one array in the device, so pointer subtraction gives the index the driver
	// callback wants.
	int err, index = (int)(queue - dev->_tx);
	u32 rate = 0;

	if (!capable(CAP_NET_ADMIN))
		return -EPERM;
	if (!dev->netdev_ops->ndo_set_tx_maxrate)
		return -EOPNOTSUPP;
	err = kstrtou32(buf, 10, &rate);
	if (err < 0)
		return err;
	if (!rtnl_trylock()) {
		set_tsk_thread_flag(current, TIF_SIGPENDING);
		return -ERESTARTNOINTR;
	}
	err = dev->netdev_ops->ndo_set_tx_maxrate(dev, index, rate);
	rtnl_unlock();
	if (err)
		return err;
	// Stored only once the driver has accepted the rate, so tx_maxrate_show keeps reporting the
	// last accepted value after a failed write.
	queue->tx_maxrate = rate;
	return (ssize_t)len;
}

// Mode 0444 goes with a null store handler; the 0644 attributes have both handlers.
struct netdev_queue_attribute queue_trans_timeout = {{"tx_timeout", 0444}, tx_timeout_show, nullptr};
struct netdev_queue_attribute queue_traffic_class = {{"traffic_class", 0444}, traffic_class_show, nullptr};
struct netdev_queue_attribute queue_tx_maxrate = {{"tx_maxrate", 0644}, tx_maxrate_show, tx_maxrate_store};

// Used after a failed rtnl_trylock. Callers must free what they hold before returning this value,
// because the restarted call begins again from the top.
static ssize_t restart_syscall_later(void)
{
	set_tsk_thread_flag(current, TIF_SIGPENDING);
	return -ERESTARTNOINTR;
}

/* The queues of class tc this queue steers from: bit j for every
 * processor or receive queue j whose map lists it. */
static ssize_t xps_queue_show(struct net_device *dev, unsigned int index, int tc, char *buf, enum xps_map_type type)
{
	ssize_t len;

	rcu_read_lock();
	struct xps_dev_maps *dev_maps = rcu_dereference(dev->xps_maps[type]);
	// Without maps the width still comes from the number of CPUs or receive queues, so the reader
	// gets a full-width mask of zeros and not an error.
	unsigned int nr_ids = dev_maps ? dev_maps->nr_ids : (type == XPS_CPUS ? nr_cpu_ids : dev->num_rx_queues);
	// The allocation must not sleep, since it happens inside the RCU read section.
	unsigned long *mask = bitmap_zalloc(nr_ids, GFP_NOWAIT);

	if (!mask) {
		rcu_read_unlock();
		return -ENOMEM;
	}
	if (dev_maps && tc < dev_maps->num_tc) {
		for (unsigned int j = 0; j < nr_ids; j++) {
			// The maps are laid out as one row per CPU or receive queue with one slot per class.
			// With 4 classes, entry 3 and class 2 use slot 3 * 4 + 2 = 14.
			struct xps_map *map = rcu_dereference(dev_maps->attr_map[j * dev_maps->num_tc + tc]);

			if (!map)
				continue;
			for (unsigned int i = map->len; i--;)
				if (map->queues[i] == index) {
					__set_bit(j, mask);
					break;
				}
		}
	}
	// The result now lives in the private mask, so printing can be done outside the read section.
	rcu_read_unlock();
	len = bitmap_print_to_pagebuf(false, buf, mask, nr_ids);
	bitmap_free(mask);
	// Output that fills the page may have been cut short, so it is reported as an error.
	return len < (ssize_t)PAGE_SIZE ? len : -EINVAL;
}

ssize_t xps_cpus_show(struct netdev_queue *queue, char *buf)
{
	struct net_device *dev = queue->dev;
	unsigned int index = (unsigned int)(queue - dev->_tx);

	if (dev->num_tx_queues <= 1)
		return -ENOENT;
	if (!rtnl_trylock())
		return restart_syscall_later();
	/* A subordinate device's queues follow the maps of the device they
	 * are bound to. */
	struct net_device *owner = queue->sb_dev ? queue->sb_dev : dev;
	// The class is looked up on the owner, whose maps are the ones printed; a negative result
	// means the queue belongs to no class there.
	int tc = netdev_txq_to_tc(owner, index);

	if (tc < 0) {
		rtnl_unlock();
		return -EINVAL;
	}
	// The reference keeps the owner alive after the RTNL is dropped, as it may be a different
	// device from the one this directory holds.
	dev_hold(owner);
	rtnl_unlock();
	ssize_t len = xps_queue_show(owner, index, tc, buf, XPS_CPUS);
	dev_put(owner);
	return len;
}

ssize_t xps_cpus_store(struct netdev_queue *queue, const char *buf, size_t len)
{
	struct net_device *dev = queue->dev;
	unsigned int index = (unsigned int)(queue - dev->_tx);
	cpumask_var_t mask;
	int err;

	if (dev->num_tx_queues <= 1)
		return -ENOENT;
	if (!capable(CAP_NET_ADMIN))
		return -EPERM;
	if (!alloc_cpumask_var(&mask, GFP_KERNEL))
		return -ENOMEM;
	// The text is parsed before the RTNL is tried, so malformed input never touches the lock. Each
	// exit from here on has to free the mask.
	err = bitmap_parse(buf, (unsigned int)len, cpumask_bits(mask), nr_cpumask_bits);
	if (err) {
		free_cpumask_var(mask);
		return err;
	}
	if (!rtnl_trylock()) {
		free_cpumask_var(mask);
		return restart_syscall_later();
	}
	// The mask is only an input to this call, so it is freed on success and failure alike. A
	// successful write returns the full length, which tells the writer that nothing is left to
	// send.
	err = netif_set_xps_queue(dev, mask, (u16)index);
	rtnl_unlock();
	free_cpumask_var(mask);
	return err ? err : (ssize_t)len;
}

ssize_t xps_rxqs_show(struct netdev_queue *queue, char *buf)
{
	struct net_device *dev = queue->dev;
	unsigned int index = (unsigned int)(queue - dev->_tx);

	if (!rtnl_trylock())
		return restart_syscall_later();
	// The class is read under the RTNL, but the maps are walked later under RCU alone. A class
	// that no longer exists by then fails the range check in xps_queue_show and gives an empty
	// mask.
	int tc = netdev_txq_to_tc(dev, index);

	rtnl_unlock();
	if (tc < 0)
		return -EINVAL;
	return xps_queue_show(dev, index, tc, buf, XPS_RXQS);
}

ssize_t xps_rxqs_store(struct netdev_queue *queue, const char *buf, size_t len)
{
	struct net_device *dev = queue->dev;
	struct net *net = dev_net(dev);
	unsigned int index = (unsigned int)(queue - dev->_tx);
	int err;

	// Checked against the user namespace that owns the network namespace, so an administrator of a
	// container can pass. xps_cpus_store uses capable, which asks for the privilege in the initial
	// user namespace.
	if (!ns_capable(net->user_ns, CAP_NET_ADMIN))
		return -EPERM;
	// Bits here stand for receive queues, so the mask is sized by their number and not by the
	// number of CPUs.
	unsigned long *mask = bitmap_zalloc(dev->num_rx_queues, GFP_KERNEL);
	if (!mask)
		return -ENOMEM;
	err = bitmap_parse(buf, (unsigned int)len, mask, dev->num_rx_queues);
	if (err) {
		bitmap_free(mask);
		return err;
	}
	if (!rtnl_trylock()) {
		bitmap_free(mask);
		return restart_syscall_later();
	}
	// Taken inside the RTNL and released before it. It keeps CPUs from coming or going while the
	// maps are rebuilt, and the underscored setter expects its caller to hold it.
	cpus_read_lock();
	err = __netif_set_xps_queue(dev, mask, (u16)index, XPS_RXQS);
	cpus_read_unlock();
	rtnl_unlock();
	bitmap_free(mask);
	return err ? err : (ssize_t)len;
}

struct netdev_queue_attribute xps_cpus_attribute = {{"xps_cpus", 0644}, xps_cpus_show, xps_cpus_store};
struct netdev_queue_attribute xps_rxqs_attribute = {{"xps_rxqs", 0644}, xps_rxqs_show, xps_rxqs_store};

/* Until byte queue limits: no byte_queue_limits directory. */
struct attribute *netdev_queue_default_attrs[] = {
	&queue_trans_timeout.attr,
	&queue_traffic_class.attr,
	&queue_tx_maxrate.attr,
	&xps_cpus_attribute.attr,
	&xps_rxqs_attribute.attr,
	nullptr,
};

const struct attribute_group netdev_queue_default_group = {
	.attrs = netdev_queue_default_attrs,
};

// The driver core takes a null-terminated list of groups, and each group a null-terminated list of
// attributes; a new attribute must go before the terminator.
const struct attribute_group *netdev_queue_default_groups[] = {
	&netdev_queue_default_group,
	nullptr,
};

/* ---- receive-queue attributes: steering ---- */

ssize_t show_rps_map(struct netdev_rx_queue *queue, char *buf)
{
	cpumask_var_t mask;
	ssize_t len;

	// Zeroed, because the loop below only sets bits. With no map the mask stays empty and zeros
	// are printed.
	if (!zalloc_cpumask_var(&mask, GFP_KERNEL))
		return -ENOMEM;
	rcu_read_lock();
	struct rps_map *map = rcu_dereference(queue->rps_map);
	if (map)
		for (unsigned int i = 0; i < map->len; i++)
			cpumask_set_cpu(map->cpus[i], mask);
	rcu_read_unlock();
	len = bitmap_print_to_pagebuf(false, buf, cpumask_bits(mask), nr_cpumask_bits);
	free_cpumask_var(mask);
	return len < (ssize_t)PAGE_SIZE ? len : -EINVAL;
}

ssize_t store_rps_map(struct netdev_rx_queue *queue, const char *buf, size_t len)
{
	cpumask_var_t mask;
	int err;

	if (!capable(CAP_NET_ADMIN))
		return -EPERM;
	if (!alloc_cpumask_var(&mask, GFP_KERNEL))
		return -ENOMEM;
	err = bitmap_parse(buf, (unsigned int)len, cpumask_bits(mask), nr_cpumask_bits);
	// Each step runs only if the one before succeeded, so the single free below serves all
	// outcomes. The housekeeping filter may shrink the mask, so a later read can show fewer CPUs
	// than were written.
	if (!err)
		err = rps_cpumask_housekeeping(mask);
	if (!err)
		err = netdev_rx_queue_set_rps_mask(queue, mask);
	free_cpumask_var(mask);
	return err ? err : (ssize_t)len;
}

ssize_t show_rps_dev_flow_table_cnt(struct netdev_rx_queue *queue, char *buf)
{
	unsigned long val = 0;

	rcu_read_lock();
	struct rps_dev_flow_table *flow_table = rcu_dereference(queue->rps_flow_table);
	// The table stores its size minus one, so a mask of 7 reads as 8 entries. 0 means that there
	// is no table.
	if (flow_table)
		val = (unsigned long)flow_table->mask + 1;
	rcu_read_unlock();
	return sysfs_emit(buf, "%lu\n", val);
}

/* Flow tables of every queue are replaced under one lock. */
DEFINE_SPINLOCK(rps_dev_flow_lock);

ssize_t store_rps_dev_flow_table_cnt(struct netdev_rx_queue *queue, const char *buf, size_t len)
{
	struct rps_dev_flow_table *table, *old_table;
	unsigned long mask, count;
	int rc;

	if (!capable(CAP_NET_ADMIN))
		return -EPERM;
	rc = kstrtoul(buf, 0, &count);
	if (rc < 0)
		return rc;

	// Writing 5 starts with mask 4, which the loop widens to 6 and then 7, giving 8 entries.
	// Writing 8 starts at 7 and stays there, and 1 gives mask 0 and one entry. Starting from count
	// - 1 is what keeps exact powers of two from doubling. A count of 0 removes the table.
	if (count) {
		/* The next power of two, without overflowing on the way. */
		mask = count - 1;
		while ((mask | (mask >> 1)) != mask)
			mask |= (mask >> 1);
		if (mask > (unsigned long)U32_MAX)
			return -EINVAL;
		table = (struct rps_dev_flow_table *)vzalloc(RPS_DEV_FLOW_TABLE_SIZE(mask + 1));
		if (!table)
			return -ENOMEM;
		table->mask = (unsigned int)mask;
		// Entries are marked as having no CPU before the table is published, since zeroed memory
		// would name CPU 0.
		for (count = 0; count <= mask; count++)
			table->flows[count].cpu = RPS_NO_CPU;
	} else {
		table = nullptr;
	}

	{
		// Only the pointer swap is locked; the allocation above may sleep and so has to stay
		// outside the spinlock. Of two writers at once, each takes out a different old table, so
		// none is freed twice.
		Guard<spinlock_t> guard(&rps_dev_flow_lock);
		old_table = rcu_dereference_protected(queue->rps_flow_table, lockdep_is_held(&rps_dev_flow_lock));
		rcu_assign_pointer(queue->rps_flow_table, table);
	}

	// Readers may still be using the old table under RCU, so its memory goes only after a grace
	// period.
	if (old_table)
		kfree_rcu(old_table, rcu);
	return (ssize_t)len;
}

struct rx_queue_attribute rps_cpus_attribute = {{"rps_cpus", 0644}, show_rps_map, store_rps_map};
struct rx_queue_attribute rps_dev_flow_table_cnt_attribute = {{"rps_flow_cnt", 0644}, show_rps_dev_flow_table_cnt,
							       store_rps_dev_flow_table_cnt};

struct attribute *rx_queue_default_attrs[] = {
	&rps_cpus_attribute.attr,
	&rps_dev_flow_table_cnt_attribute.attr,
	nullptr,
};

const struct attribute_group rx_queue_default_group = {
	.attrs = rx_queue_default_attrs,
};

const struct attribute_group *rx_queue_default_groups[] = {
	&rx_queue_default_group,
	nullptr,
};

/* ---- the directory types ---- */

void rx_queue_release(struct kobject *kobj)
{
	// Runs when the last reference to the directory is dropped, including after a failed add. The
	// constant 1 in the dereferences below says that no lock is needed, as no user of the
	// directory is left to change the pointers.
	struct netdev_rx_queue *queue = to_rx_queue(kobj);
	struct rps_dev_flow_table *flow_table;
	struct rps_map *map;

	/* Packets may still be steered by them: freed after a grace period. */
	map = rcu_dereference_protected(queue->rps_map, 1);
	if (map) {
		RCU_INIT_POINTER(queue->rps_map, nullptr);
		kfree_rcu(map, rcu);
	}
	flow_table = rcu_dereference_protected(queue->rps_flow_table, 1);
	if (flow_table) {
		RCU_INIT_POINTER(queue->rps_flow_table, nullptr);
		kfree_rcu(flow_table, rcu);
	}
	// The queue's memory outlives its directory and the same slot can be added again, and
	// kobject_init expects a kobject that does not look initialised. The device pointer lies
	// outside the cleared part, so it can still be used for the put.
	memset(kobj, 0, sizeof(*kobj));
	// Last, because dropping this reference may let the device go, and the queue with it.
	dev_put(queue->dev);
}

const void *rx_queue_namespace(const struct kobject *kobj)
{
	const struct netdev_rx_queue *queue = container_of(kobj, struct netdev_rx_queue, kobj);

	// Gives the tag under which sysfs shows the directory, so it is read from the device on each
	// call.
	return dev_net(queue->dev);
}

void rx_queue_get_ownership(const struct kobject *kobj, kuid_t *uid, kgid_t *gid)
{
	const struct netdev_rx_queue *queue = container_of(kobj, struct netdev_rx_queue, kobj);

	net_ns_get_ownership(dev_net(queue->dev), uid, gid);
}

const struct kobj_type rx_queue_ktype = {
	.release = rx_queue_release,
	.sysfs_ops = &rx_queue_sysfs_ops,
	.default_groups = rx_queue_default_groups,
	.child_ns_type = nullptr,
	.namespace_ = rx_queue_namespace,
	.get_ownership = rx_queue_get_ownership,
};

void netdev_queue_release(struct kobject *kobj)
{
	struct netdev_queue *queue = to_netdev_queue(kobj);

	memset(kobj, 0, sizeof(*kobj));
	// Balances the hold taken in netdev_queue_add_kobject, and comes after the last write to the
	// queue.
	dev_put(queue->dev);
}

const void *netdev_queue_namespace(const struct kobject *kobj)
{
	const struct netdev_queue *queue = container_of(kobj, struct netdev_queue, kobj);

	return dev_net(queue->dev);
}

void netdev_queue_get_ownership(const struct kobject *kobj, kuid_t *uid, kgid_t *gid)
{
	const struct netdev_queue *queue = container_of(kobj, struct netdev_queue, kobj);

	net_ns_get_ownership(dev_net(queue->dev), uid, gid);
}

const struct kobj_type netdev_queue_ktype = {
	.release = netdev_queue_release,
	.sysfs_ops = &netdev_queue_sysfs_ops,
	.default_groups = netdev_queue_default_groups,
	.child_ns_type = nullptr,
	.namespace_ = netdev_queue_namespace,
	.get_ownership = netdev_queue_get_ownership,
};

int rx_queue_add_kobject(struct net_device *dev, int index)
{
	struct netdev_rx_queue *queue = dev->_rx + index;
	struct kobject *kobj = &queue->kobj;
	int error;

	/* The directory holds the device until its release. */
	dev_hold(queue->dev);
	kobj->kset = dev->queues_kset;
	// Even a failed call leaves a reference that must be put, so every error path ends in
	// kobject_put. That runs rx_queue_release, which gives back the device hold; an extra dev_put
	// here would drop it twice.
	error = kobject_init_and_add(kobj, &rx_queue_ktype, nullptr, "rx-%u", index);
	if (error)
		goto err;
	if (dev->sysfs_rx_queue_group) {
		error = sysfs_create_group(kobj, (const struct attribute_group *)dev->sysfs_rx_queue_group);
		if (error)
			goto err;
	}
	// A new queue starts with the namespace's default steering mask if one is set and not empty. A
	// failure here undoes the whole directory.
	if (dev_net(dev)->core.rps_default_mask && !cpumask_empty(dev_net(dev)->core.rps_default_mask)) {
		error = netdev_rx_queue_set_rps_mask(queue, dev_net(dev)->core.rps_default_mask);
		if (error)
			goto err;
	}
	// Announced last, so that a listener reacting to the event finds all the attributes in place.
	kobject_uevent(kobj, KOBJ_ADD);
	return 0;
err:
	kobject_put(kobj);
	return error;
}

void rx_queue_remove_kobject(struct net_device *dev, int index)
{
	struct kobject *kobj = &dev->_rx[index].kobj;

	// With no references left the namespace is being torn down, so the removal event is
	// suppressed. The flag must be set before the put, which may send the event.
	if (!refcount_read(&dev_net(dev)->ns.count))
		kobj->uevent_suppress = 1;
	if (dev->sysfs_rx_queue_group)
		sysfs_remove_group(kobj, (const struct attribute_group *)dev->sysfs_rx_queue_group);
	kobject_put(kobj);
}

int netdev_queue_add_kobject(struct net_device *dev, int index)
{
	struct netdev_queue *queue = dev->_tx + index;
	struct kobject *kobj = &queue->kobj;
	int error;

	// Taken before the kobject is set up, because the put on failure releases the queue and drops
	// this same reference.
	dev_hold(queue->dev);
	kobj->kset = dev->queues_kset;
	error = kobject_init_and_add(kobj, &netdev_queue_ktype, nullptr, "tx-%u", index);
	if (error) {
		kobject_put(kobj);
		return error;
	}
	kobject_uevent(kobj, KOBJ_ADD);
	return 0;
}

void netdev_queue_remove_kobject(struct net_device *dev, int index)
{
	struct kobject *kobj = &dev->_tx[index].kobj;

	// Same rule as for receive queues: no removal event for a namespace that is going away.
	if (!refcount_read(&dev_net(dev)->ns.count))
		kobj->uevent_suppress = 1;
	kobject_put(kobj);
}

} // namespace

extern "C" {

/* Steering maps of every queue are replaced under one mutex. */
static DEFINE_MUTEX(rps_map_mutex);

int netdev_rx_queue_set_rps_mask(struct netdev_rx_queue *queue, struct cpumask *mask)
{
	struct rps_map *old_map, *map;
	unsigned int cpu, i = 0;

	// Sized by all CPUs in the mask, though only online ones are copied, so the array has room for
	// each entry written below. The size is never under 64 bytes.
	map = (struct rps_map *)kzalloc(max_t(size_t, RPS_MAP_SIZE(cpumask_weight(mask)), 64), GFP_KERNEL);
	if (!map)
		return -ENOMEM;
	// For a mask of CPUs 0, 2 and 5 with 5 offline, the map holds 0 and 2 and its length is 2. CPU
	// 5 is not added when it comes online later; the mask has to be set again.
	for_each_cpu_and(cpu, mask, cpu_online_mask)
		map->cpus[i++] = (u16)cpu;
	if (i) {
		map->len = i;
	} else {
		// A mask without online CPUs is stored as no map at all, so readers never meet a map of
		// length 0 from here.
		kfree(map);
		map = nullptr;
	}

	{
		Guard<struct mutex> guard(&rps_map_mutex);
		old_map = rcu_dereference_protected(queue->rps_map, mutex_is_locked(&rps_map_mutex));
		rcu_assign_pointer(queue->rps_map, map);
		// The static key counts queues that have a map. Replacing one map by another adds before
		// it subtracts, so the count does not touch zero and the steering path is not switched off
		// in between.
		if (map)
			static_branch_inc(&rps_needed);
		if (old_map)
			static_branch_dec(&rps_needed);
	}

	if (old_map)
		kfree_rcu(old_map, rcu);
	return 0;
}

/* Isolated processors are not given other processors' packets. */
int rps_cpumask_housekeeping(struct cpumask *mask)
{
	// An empty mask is a valid request to turn steering off and passes through. Otherwise the mask
	// is narrowed in place, and a mask naming only isolated CPUs is refused, so that it is not
	// mistaken for that request.
	if (!cpumask_empty(mask)) {
		cpumask_and(mask, mask, housekeeping_cpumask(HK_TYPE_DOMAIN));
		cpumask_and(mask, mask, housekeeping_cpumask(HK_TYPE_WQ));
		if (cpumask_empty(mask))
			return -EINVAL;
	}
	return 0;
}

int net_rx_queue_update_kobjects(struct net_device *dev, int old_num, int new_num)
{
	int i, error = 0;

	// One function both grows and shrinks. Going from 4 to 2 skips this loop with i at 4, and the
	// loop below removes 3 and then 2.
	for (i = old_num; i < new_num; i++) {
		error = rx_queue_add_kobject(dev, i);
		if (error) {
			// Turns the removal loop into a rollback. If growing from 2 to 5 fails at 4, queues 3
			// and 2 are removed; queue 4 has already been put by the failed add, and the decrement
			// before the test leaves it out.
			new_num = old_num;
			break;
		}
	}
	while (--i >= new_num)
		rx_queue_remove_kobject(dev, i);
	return error;
}

int netdev_queue_update_kobjects(struct net_device *dev, int old_num, int new_num)
{
	int i, error = 0;

	// Only a warning: the queues are still added afterwards. Shrinking during unregistration is
	// normal and stays silent.
	if (dev->reg_state == NETREG_UNREGISTERING && new_num > old_num)
		pr_warn("New queues can't be registered after device unregistration.\n");
	for (i = old_num; i < new_num; i++) {
		error = netdev_queue_add_kobject(dev, i);
		if (error) {
			new_num = old_num;
			break;
		}
	}
	// After a successful growth i equals new_num, so the first decrement ends the loop at once and
	// nothing is removed.
	while (--i >= new_num)
		netdev_queue_remove_kobject(dev, i);
	return error;
}

} // extern "C"
