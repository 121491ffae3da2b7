/* Queue counts and traffic classes: a device uses a prefix of the queues
 * it was allocated with; transmit queues may be grouped into classes of
 * contiguous ranges with a map from priority to class. Steering maps of
 * queues that go are cleaned here; the maps themselves are dev_xps.cpp's.
 *
 * Counts and classes of a registered device change under the
 * routing-netlink lock and are read locklessly by the transmit path,
 * which is why shrinking waits a grace period. */
#include <arch/smp.h>
#include <korvu/bug.h>
#include <korvu/cpuhplock.h>
#include <korvu/cpumask.h>
#include <korvu/jiffies.h>
#include <korvu/mutex.h>
#include <korvu/netdevice.h>
#include <korvu/rcupdate.h>
#include <korvu/rtnetlink.h>
#include <korvu/sch_generic.h>
#include <korvu/slab.h>
#include <korvu/string.h>

#define TC_MAX_QUEUE 16
#define TC_BITMASK 15

extern "C" {

static void netif_reset_xps_queues_gt(struct net_device *dev, u16 index)
{
	netif_reset_xps_queues(dev, index, dev->num_tx_queues - index);
}

/* ---- queue counts ---- */

/* Classes that end beyond the new count are dropped or remapped. */
static void netif_setup_tc(struct net_device *dev, unsigned int txq)
{
	struct netdev_tc_txq *tc = &dev->tc_to_txq[0];

	if (tc->offset + tc->count > txq) {
		netdev_warn(dev, "Number of in use tx queues changed invalidating tc mappings. Priority traffic classification disabled!\n");
		dev->num_tc = 0;
		return;
	}

	for (int i = 1; i < TC_BITMASK + 1; i++) {
		int q = dev->prio_tc_map[i];

		tc = &dev->tc_to_txq[q];
		if (tc->offset + tc->count > txq) {
			netdev_warn(dev, "Number of in use tx queues changed. Priority %i to tc mapping %i is no longer valid. Setting map to 0\n",
				    i, q);
			if (dev->num_tc > 0)
				dev->prio_tc_map[i] = 0;
		}
	}
}

int netif_set_real_num_tx_queues(struct net_device *dev, unsigned int txq)
{
	bool disabling;

	if (txq < 1 || txq > dev->num_tx_queues)
		return -EINVAL;

	if (dev->reg_state == NETREG_REGISTERED || dev->reg_state == NETREG_UNREGISTERING) {
		ASSERT_RTNL();

		/* Until the queue directories in sysfs: there are none to
		 * add or remove. */
		if (dev->num_tc)
			netif_setup_tc(dev, txq);

		disabling = txq < dev->real_num_tx_queues;
		dev->real_num_tx_queues = txq;

		if (disabling) {
			/* Senders may still be choosing among the old
			 * queues. */
			synchronize_net();
			/* Until traffic control: the queues beyond have no
			 * discipline to reset. */
			netif_reset_xps_queues_gt(dev, txq);
		}
	} else {
		dev->real_num_tx_queues = txq;
	}
	return 0;
}

int netif_set_real_num_rx_queues(struct net_device *dev, unsigned int rxq)
{
	if (rxq < 1 || rxq > dev->num_rx_queues)
		return -EINVAL;
	if (dev->reg_state == NETREG_REGISTERED)
		ASSERT_RTNL();
	dev->real_num_rx_queues = rxq;
	return 0;
}

int netif_set_real_num_queues(struct net_device *dev, unsigned int txq, unsigned int rxq)
{
	unsigned int old_rxq = dev->real_num_rx_queues;
	int err;

	if (txq < 1 || txq > dev->num_tx_queues || rxq < 1 || rxq > dev->num_rx_queues)
		return -EINVAL;

	/* Grow first: undoing a growth only shrinks, which cannot fail. */
	if (rxq > dev->real_num_rx_queues) {
		err = netif_set_real_num_rx_queues(dev, rxq);
		if (err)
			return err;
	}
	if (txq > dev->real_num_tx_queues) {
		err = netif_set_real_num_tx_queues(dev, txq);
		if (err)
			goto undo_rx;
	}
	if (rxq < dev->real_num_rx_queues)
		WARN_ON(netif_set_real_num_rx_queues(dev, rxq));
	if (txq < dev->real_num_tx_queues)
		WARN_ON(netif_set_real_num_tx_queues(dev, txq));
	return 0;

undo_rx:
	WARN_ON(netif_set_real_num_rx_queues(dev, old_rxq));
	return err;
}

/* Half the online cores, rounded up, but at least what two give. */
int netif_get_num_default_rss_queues(void)
{
	cpumask_var_t cpus;
	unsigned int cpu;
	int count = 0;

	if (!alloc_cpumask_var_node(&cpus, GFP_KERNEL | __GFP_ZERO, NUMA_NO_NODE))
		return 1;

	cpumask_copy(cpus, cpu_online_mask);
	for_each_cpu(cpu, cpus) {
		++count;
		cpumask_andnot(cpus, cpus, per_cpu(cpu_sibling_map, cpu));
		/* The walk's own processor leaves with its siblings. */
		cpumask_clear_cpu(cpu, cpus);
	}
	free_cpumask_var(cpus);
	return count > 2 ? DIV_ROUND_UP(count, 2) : count;
}

/* ---- traffic classes ---- */

int netdev_txq_to_tc(struct net_device *dev, unsigned int txq)
{
	if (dev->num_tc) {
		struct netdev_tc_txq *tc = &dev->tc_to_txq[0];

		for (int i = 0; i < TC_MAX_QUEUE; i++, tc++) {
			if ((txq - tc->offset) < tc->count)
				return i;
		}
		return -1;
	}
	return 0;
}

void netdev_unbind_sb_channel(struct net_device *dev, struct net_device *sb_dev)
{
	struct netdev_queue *txq = &dev->_tx[dev->num_tx_queues];

	netif_reset_xps_queues_gt(sb_dev, 0);
	memset(sb_dev->tc_to_txq, 0, sizeof(sb_dev->tc_to_txq));
	memset(sb_dev->prio_tc_map, 0, sizeof(sb_dev->prio_tc_map));

	while (txq-- != &dev->_tx[0]) {
		if (txq->sb_dev == sb_dev)
			txq->sb_dev = nullptr;
	}
}

/* Releases every subordinate channel bound to the device's queues. */
static void netdev_unbind_all_sb_channels(struct net_device *dev)
{
	struct netdev_queue *txq = &dev->_tx[dev->num_tx_queues];

	while (txq-- != &dev->_tx[0]) {
		if (txq->sb_dev)
			netdev_unbind_sb_channel(dev, txq->sb_dev);
	}
}

void netdev_reset_tc(struct net_device *dev)
{
	netif_reset_xps_queues_gt(dev, 0);
	netdev_unbind_all_sb_channels(dev);
	dev->num_tc = 0;
	memset(dev->tc_to_txq, 0, sizeof(dev->tc_to_txq));
	memset(dev->prio_tc_map, 0, sizeof(dev->prio_tc_map));
}

int netdev_set_tc_queue(struct net_device *dev, u8 tc, u16 count, u16 offset)
{
	if (tc >= dev->num_tc)
		return -EINVAL;
	netif_reset_xps_queues(dev, offset, count);
	dev->tc_to_txq[tc].count = count;
	dev->tc_to_txq[tc].offset = offset;
	return 0;
}

int netdev_set_num_tc(struct net_device *dev, u8 num_tc)
{
	if (num_tc > TC_MAX_QUEUE)
		return -EINVAL;
	netif_reset_xps_queues_gt(dev, 0);
	netdev_unbind_all_sb_channels(dev);
	dev->num_tc = num_tc;
	return 0;
}

int netdev_bind_sb_channel_queue(struct net_device *dev, struct net_device *sb_dev, u8 tc, u16 count, u16 offset)
{
	/* Only a subordinate channel may take a range of the parent. */
	if (sb_dev->num_tc >= 0 || tc >= dev->num_tc)
		return -EINVAL;
	if ((offset + count) > dev->real_num_tx_queues)
		return -EINVAL;

	sb_dev->tc_to_txq[tc].count = count;
	sb_dev->tc_to_txq[tc].offset = offset;
	while (count--)
		netdev_get_tx_queue(dev, count + offset)->sb_dev = sb_dev;
	return 0;
}

int netdev_set_sb_channel(struct net_device *dev, u16 channel)
{
	if (dev->num_tx_queues > 1)
		return -ENODEV;
	if (channel > S16_MAX)
		return -EINVAL;
	dev->num_tc = -channel;
	return 0;
}

/* ---- the hardware going away and coming back ---- */

void netif_device_detach(struct net_device *dev)
{
	if (test_and_clear_bit(__LINK_STATE_PRESENT, &dev->state) && netif_running(dev))
		netif_tx_stop_all_queues(dev);
}

void netif_device_attach(struct net_device *dev)
{
	if (!test_and_set_bit(__LINK_STATE_PRESENT, &dev->state) && netif_running(dev)) {
		for (unsigned int i = 0; i < dev->num_tx_queues; i++)
			netif_tx_wake_queue(netdev_get_tx_queue(dev, i));
		/* Until traffic control: there is no transmit watchdog to
		 * restart. */
	}
}

} // extern "C"
