/* What the device core reports about a device: its 64-bit statistics, the
 * identity of its port and switch, its hardware address by name, the
 * receive channels bound to memory providers, the path a forwarded flow
 * takes, tunnel metadata, the ingress queue, and the prefix of its
 * messages. */
#include <korvu/dev_printk.h>
#include <korvu/dst_metadata.h>
#include <korvu/netdevice.h>
#include <korvu/percpu.h>
#include <korvu/printk.h>
#include <korvu/rtnetlink.h>
#include <korvu/rwsem.h>
#include <korvu/sch_generic.h>
#include <korvu/slab.h>
#include <korvu/socket.h>
#include <korvu/sprintf.h>
#include <korvu/string.h>

// Answers questions about a network device by asking its driver through netdev_ops and falling
// back to what the core knows. Statistics flow from per-processor counters through the fetch
// helpers into the caller's structure, and dev_get_stats picks the source and adds the core's drop
// counters. The forward path walk fills a fixed stack of entries while drivers move a shared
// context from device to device. Messages funnel into __netdev_printk. The semaphore declared here
// is held for reading while a hardware address is copied out.
DECLARE_RWSEM(dev_addr_sem);

extern "C" {

// Adds to s rather than setting it, so the caller must have initialised s first. Writers are not
// stopped, so packets and bytes may come from slightly different moments.
void dev_fetch_sw_netstats(struct rtnl_link_stats64 *s, const struct pcpu_sw_netstats __percpu *netstats)
{
	unsigned int cpu;

	// Possible processors are walked, not just online ones, so that counts made on a processor now
	// offline stay in the sum.
	for_each_possible_cpu(cpu)
	{
		const struct pcpu_sw_netstats *stats = per_cpu_ptr(netstats, cpu);

		s->rx_packets += READ_ONCE(stats->rx_packets);
		s->rx_bytes += READ_ONCE(stats->rx_bytes);
		s->tx_packets += READ_ONCE(stats->tx_packets);
		s->tx_bytes += READ_ONCE(stats->tx_bytes);
	}
}

static void dev_fetch_dstats(struct rtnl_link_stats64 *s, const struct pcpu_dstats __percpu *dstats)
{
	unsigned int cpu;

	for_each_possible_cpu(cpu)
	{
		const struct pcpu_dstats *stats = per_cpu_ptr(dstats, cpu);

		s->rx_packets += READ_ONCE(stats->rx_packets);
		s->rx_bytes += READ_ONCE(stats->rx_bytes);
		s->rx_dropped += READ_ONCE(stats->rx_drops);
		s->tx_packets += READ_ONCE(stats->tx_packets);
		s->tx_bytes += READ_ONCE(stats->tx_bytes);
		s->tx_dropped += READ_ONCE(stats->tx_drops);
	}
}

static void dev_get_pcpu_stats(struct net_device *dev, struct rtnl_link_stats64 *s)
{
	switch (dev->pcpu_stat_type) {
	case NETDEV_PCPU_STAT_TSTATS:
		dev_fetch_sw_netstats(s, dev->tstats);
		break;
	case NETDEV_PCPU_STAT_DSTATS:
		dev_fetch_dstats(s, dev->dstats);
		break;
	}
}

// Returns storage, which the caller owns. The driver's 64-bit callback comes first, then its older
// callback, then the counters in the device with its per-processor ones on top.
struct rtnl_link_stats64 *dev_get_stats(struct net_device *dev, struct rtnl_link_stats64 *storage)
{
	const struct net_device_ops *ops = dev->netdev_ops;
	const struct net_device_core_stats __percpu *p;

	if (ops && ops->ndo_get_stats64) {
		memset(storage, 0, sizeof(*storage));
		ops->ndo_get_stats64(dev, storage);
	} else if (ops && ops->ndo_get_stats) {
		netdev_stats_to_stats64(storage, ops->ndo_get_stats(dev));
	} else {
		netdev_stats_to_stats64(storage, &dev->stats);
		// Must follow the conversion above, which sets the fields that this call then adds to.
		dev_get_pcpu_stats(dev, storage);
	}

	/* The core's own drop counters come on top of the driver's. */
	p = READ_ONCE(dev->core_stats);
	if (p) {
		unsigned int i;

		for_each_possible_cpu(i)
		{
			const struct net_device_core_stats *core_stats = per_cpu_ptr(p, i);

			storage->rx_dropped += READ_ONCE(core_stats->rx_dropped);
			storage->tx_dropped += READ_ONCE(core_stats->tx_dropped);
			storage->rx_nohandler += READ_ONCE(core_stats->rx_nohandler);
			storage->rx_otherhost_dropped += READ_ONCE(core_stats->rx_otherhost_dropped);
		}
	}
	return storage;
}

// Has the shape of ndo_get_stats64 and needs tstats to be allocated. It leaves out the core's drop
// counters, because dev_get_stats adds them after the callback and they would otherwise count
// twice.
void dev_get_tstats64(struct net_device *dev, struct rtnl_link_stats64 *s)
{
	netdev_stats_to_stats64(s, &dev->stats);
	dev_fetch_sw_netstats(s, dev->tstats);
}

/* ---- port identity ---- */

int dev_get_phys_port_id(struct net_device *dev, struct netdev_phys_item_id *ppid)
{
	const struct net_device_ops *ops = dev->netdev_ops;

	if (!ops->ndo_get_phys_port_id)
		return -EOPNOTSUPP;
	return ops->ndo_get_phys_port_id(dev, ppid);
}

int dev_get_phys_port_name(struct net_device *dev, char *name, size_t len)
{
	const struct net_device_ops *ops = dev->netdev_ops;
	int err;

	if (ops->ndo_get_phys_port_name) {
		err = ops->ndo_get_phys_port_name(dev, name, len);
		if (err != -EOPNOTSUPP)
			return err;
	}
	return devlink_compat_phys_port_name_get(dev, name, len);
}

// Asks the driver, then devlink, and with recurse set the lower devices, which are searched the
// same way. With no lower devices the -EOPNOTSUPP from devlink stands.
int dev_get_port_parent_id(struct net_device *dev, struct netdev_phys_item_id *ppid, bool recurse)
{
	const struct net_device_ops *ops = dev->netdev_ops;
	struct netdev_phys_item_id first = {};
	struct net_device *lower_dev;
	struct list_head *iter;
	int err;

	if (ops->ndo_get_port_parent_id) {
		err = ops->ndo_get_port_parent_id(dev, ppid);
		if (err != -EOPNOTSUPP)
			return err;
	}

	err = devlink_compat_switch_id_get(dev, ppid);
	if (!recurse || err != -EOPNOTSUPP)
		return err;

	/* A stacked device belongs to a switch only when all its lower
	 * devices agree on which. */
	netdev_for_each_lower_dev(dev, lower_dev, iter)
	{
		err = dev_get_port_parent_id(lower_dev, ppid, true);
		if (err)
			break;
		// A zero length means that no identifier has been kept yet. With lower devices reporting
		// A, A and B, the first A is kept, the second matches, and B gives -EOPNOTSUPP.
		if (!first.id_len)
			first = *ppid;
		else if (memcmp(&first, ppid, sizeof(*ppid)))
			return -EOPNOTSUPP;
	}
	return err;
}

int dev_get_mac_address(struct sockaddr *sa, struct net *net, char *dev_name)
{
	size_t size = sizeof(sa->sa_data);
	struct net_device *dev;
	int ret = 0;

	// Taken before the RCU read section because down_read may sleep, which is not allowed inside
	// one. The semaphore holds off address writers that take it during the copy; RCU keeps the
	// device from being freed.
	down_read(&dev_addr_sem);
	rcu_read_lock();

	dev = dev_get_by_name_rcu(net, dev_name);
	if (!dev) {
		ret = -ENODEV;
		goto unlock;
	}
	if (!dev->addr_len)
		memset(sa->sa_data, 0, size);
	else
		memcpy(sa->sa_data, dev->dev_addr, min_t(size_t, size, dev->addr_len));
	sa->sa_family = dev->type;

unlock:
	rcu_read_unlock();
	up_read(&dev_addr_sem);
	return ret;
}

// Searches from the highest queue down, so the first match gives the smallest channel count that
// still covers the bound queues. With queues 1 and 4 bound the result is 5; with none it is 0.
u32 dev_get_min_mp_channel_count(const struct net_device *dev)
{
	int i;

	ASSERT_RTNL();

	for (i = (int)dev->real_num_rx_queues - 1; i >= 0; i--)
		if (dev->_rx[i].mp_params.mp_priv)
			/* The channel count is the queue's index plus one. */
			return i + 1;
	return 0;
}

/* ---- forward path ---- */

static struct net_device_path *dev_fwd_path(struct net_device_path_stack *stack)
{
	// The count grows before the check, so after an overflow num_paths exceeds the array and must
	// not be used as an index.
	int k = stack->num_paths++;

	if (WARN_ON_ONCE(k >= NET_DEVICE_PATH_STACK_MAX))
		return nullptr;
	return &stack->path[k];
}

// The driver callback describes one hop in path and moves ctx.dev to the next device. The walk
// ends at a null ctx.dev, or at a device without the callback, which is recorded as the Ethernet
// end. A VLAN device over a plain Ethernet device thus yields two entries.
int dev_fill_forward_path(const struct net_device *dev, const u8 *daddr, struct net_device_path_stack *stack)
{
	const struct net_device *last_dev;
	struct net_device_path_ctx ctx = {
		.dev = dev,
		.daddr = {},
		.num_vlans = 0,
		.vlan = {},
	};
	struct net_device_path *path;
	int ret = 0;

	memcpy(ctx.daddr, daddr, sizeof(ctx.daddr));
	stack->num_paths = 0;
	while (ctx.dev && ctx.dev->netdev_ops->ndo_fill_forward_path) {
		last_dev = ctx.dev;
		path = dev_fwd_path(stack);
		if (!path)
			return -1;

		memset(path, 0, sizeof(struct net_device_path));
		ret = ctx.dev->netdev_ops->ndo_fill_forward_path(&ctx, path);
		if (ret < 0)
			return -1;

		// A callback that leaves ctx.dev unchanged would make the loop repeat the same hop until
		// the stack ran out.
		if (WARN_ON_ONCE(last_dev == ctx.dev))
			return -1;
	}

	if (!ctx.dev)
		return ret;

	path = dev_fwd_path(stack);
	if (!path)
		return -1;
	path->type = DEV_PATH_ETHERNET;
	path->dev = ctx.dev;
	return ret;
}

int dev_fill_metadata_dst(struct net_device *dev, struct sk_buff *skb)
{
	struct ip_tunnel_info *info;

	if (!dev->netdev_ops || !dev->netdev_ops->ndo_fill_metadata_dst)
		return -EINVAL;

	info = skb_tunnel_info_unclone(skb);
	if (!info)
		return -ENOMEM;
	if (unlikely(!(info->mode & IP_TUNNEL_INFO_TX)))
		return -EINVAL;

	return dev->netdev_ops->ndo_fill_metadata_dst(dev, skb);
}

// Returns the existing queue if there is one. Callers must serialise the first creation: two at
// once would both see null, and the later store would replace the earlier queue.
struct netdev_queue *dev_ingress_queue_create(struct net_device *dev)
{
	struct netdev_queue *queue = rcu_dereference_raw(dev->ingress_queue);

	if (queue)
		return queue;
	queue = (struct netdev_queue *)kzalloc(sizeof(*queue), GFP_KERNEL);
	if (!queue)
		return nullptr;

	spin_lock_init(&queue->_xmit_lock);
	queue->xmit_lock_owner = -1;
	queue->numa_node = NUMA_NO_NODE;
	queue->dev = dev;
	dql_init(&queue->dql, HZ);
	RCU_INIT_POINTER(queue->qdisc, &noop_qdisc);
	queue->qdisc_sleeping = &noop_qdisc;
	// Published last, so that RCU readers who find the pointer see an initialised queue.
	rcu_assign_pointer(dev->ingress_queue, queue);
	return queue;
}

/* ---- messages ---- */

void __netdev_printk(const char *level, const struct net_device *dev, struct va_format *vaf)
{
	// The level string is a marker byte followed by a digit, so level[1] - '0' turns KERN_ERR into
	// the number 3. The other branches pass the string on as text for printk to parse.
	if (dev && dev->dev.parent) {
		dev_printk_emit(level[1] - '0', dev->dev.parent, "%s %s %s%s: %pV", dev_driver_string(dev->dev.parent),
				dev_name(dev->dev.parent), netdev_name(dev), netdev_reg_state(dev), vaf);
	} else if (dev) {
		printk("%s%s%s: %pV", level, netdev_name(dev), netdev_reg_state(dev), vaf);
	} else {
		printk("%s(NULL net_device): %pV", level, vaf);
	}
}

void netdev_printk(const char *level, const struct net_device *dev, const char *format, ...)
{
	struct va_format vaf;
	va_list args;

	va_start(args, format);
	vaf.fmt = format;
	vaf.va = &args;
	__netdev_printk(level, dev, &vaf);
	va_end(args);
}

// Generates one variadic function per severity. They call __netdev_printk directly, since a
// va_list cannot be passed on as the variable arguments of netdev_printk.
#define define_netdev_printk_level(func, level)                                       \
	void func(const struct net_device *dev, const char *fmt, ...)                 \
	{                                                                              \
		struct va_format vaf;                                                  \
		va_list args;                                                          \
                                                                                       \
		va_start(args, fmt);                                                   \
		vaf.fmt = fmt;                                                         \
		vaf.va = &args;                                                        \
		__netdev_printk(level, dev, &vaf);                                     \
		va_end(args);                                                          \
	}

define_netdev_printk_level(netdev_emerg, KERN_EMERG);
define_netdev_printk_level(netdev_alert, KERN_ALERT);
define_netdev_printk_level(netdev_crit, KERN_CRIT);
define_netdev_printk_level(netdev_err, KERN_ERR);
define_netdev_printk_level(netdev_warn, KERN_WARNING);
define_netdev_printk_level(netdev_notice, KERN_NOTICE);
define_netdev_printk_level(netdev_info, KERN_INFO);

/* Sums every processor's packet and byte counters. */
void dev_lstats_read(struct net_device *dev, u64 *packets, u64 *bytes)
{
	unsigned int cpu;

	*packets = 0;
	*bytes = 0;
	for_each_possible_cpu(cpu) {
		const struct pcpu_lstats *lstats = per_cpu_ptr(dev->lstats, cpu);

		*packets += READ_ONCE(lstats->packets);
		*bytes += READ_ONCE(lstats->bytes);
	}
}

} // extern "C"
