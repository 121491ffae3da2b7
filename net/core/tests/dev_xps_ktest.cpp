// In-kernel tests of transmit steering maps: an empty mask takes a queue
// out everywhere and releases the table; setting twice lists a queue
// once; a full map doubles keeping its entries; a device without classes
// answers for every priority; answers beyond the active queues fall
// through; removing a range frees maps that held only those queues; the
// queue learns the memory node of its processors.
#include <korvu/bottom_half.h>
#include <korvu/cpumask.h>
#include <korvu/ktest.h>
#include <korvu/netdevice.h>
#include <korvu/numa.h>
#include <korvu/printk.h>
#include <korvu/rcupdate.h>
#include <korvu/skbuff.h>
#include <korvu/string.h>
#include <korvu/topology.h>
#include <uapi/korvu/if_ether.h>

namespace dev_xps_ktest {

namespace {

netdev_tx_t xps_xmit(struct sk_buff *skb, struct net_device *dev)
{
	consume_skb(skb);
	return NETDEV_TX_OK;
}

const struct net_device_ops xps_ops = {.ndo_start_xmit = xps_xmit};

void xps_setup(struct net_device *dev) { dev->netdev_ops = &xps_ops; }

struct net_device *xps_dev(unsigned int txq)
{
	return alloc_netdev_mqs(0, "xps%d", NET_NAME_UNKNOWN, xps_setup, txq, 2);
}

struct xps_dev_maps *cpu_table(struct net_device *dev) { return rcu_dereference_protected(dev->xps_maps[XPS_CPUS], 1); }

struct xps_map *cpu_map(struct net_device *dev, unsigned int cpu)
{
	struct xps_dev_maps *maps = cpu_table(dev);
	return maps ? rcu_dereference_protected(maps->attr_map[cpu * maps->num_tc], 1) : nullptr;
}

int set(struct net_device *dev, u16 queue, unsigned int cpu_bits)
{
	cpumask_var_t mask;
	if (!zalloc_cpumask_var(&mask, GFP_KERNEL))
		return -ENOMEM;
	for (unsigned int c = 0; c < nr_cpu_ids && c < 32; c++)
		if (cpu_bits & (1u << c))
			cpumask_set_cpu(c, mask);
	int err = netif_set_xps_queue(dev, mask, queue);
	free_cpumask_var(mask);
	return err;
}

unsigned int count_of(const struct xps_map *map, u16 queue)
{
	unsigned int n = 0;
	for (unsigned int i = 0; map && i < map->len; i++)
		n += map->queues[i] == queue;
	return n;
}

/* The queue chosen for a packet of the given priority sent from here. */
u16 picked(struct net_device *dev, u32 priority)
{
	struct sk_buff *skb = __alloc_skb(64, GFP_KERNEL, 0, NUMA_NO_NODE);
	if (!skb)
		return 0xffff;
	memset(skb_put(skb, ETH_HLEN), 0, ETH_HLEN);
	skb->dev = dev;
	skb->priority = priority;
	skb->hash = 0;
	skb->l4_hash = 1;
	local_bh_disable();
	netdev_core_pick_tx(dev, skb, nullptr);
	local_bh_enable();
	u16 q = skb->queue_mapping;
	kfree_skb(skb);
	return q;
}

} // namespace

/* Setting twice lists the queue once; a narrower mask takes it out of the
 * processors no longer named; an empty mask takes it out everywhere and,
 * with nothing left, releases the table and the switch. */
KTEST(dev_xmit, xps_set_and_clear)
{
	if (num_online_cpus() < 2)
		KTEST_SKIP(t, "needs two processors");
	struct net_device *dev = xps_dev(4);
	KTEST_ASSERT(t, dev != nullptr);
	int keys0 = static_key_count(&xps_needed.key);

	KTEST_ASSERT_EQ(t, set(dev, 2, 0x3), 0);
	KTEST_ASSERT_EQ(t, set(dev, 2, 0x3), 0);
	KTEST_EXPECT_EQ(t, static_key_count(&xps_needed.key), keys0 + 1);
	KTEST_EXPECT_EQ(t, cpu_table(dev)->num_tc, 1);
	KTEST_EXPECT_EQ(t, count_of(cpu_map(dev, 0), 2), 1u);
	KTEST_EXPECT_EQ(t, count_of(cpu_map(dev, 1), 2), 1u);
	KTEST_ASSERT_EQ(t, set(dev, 3, 0x2), 0);
	KTEST_ASSERT_EQ(t, set(dev, 2, 0x1), 0);
	KTEST_EXPECT_EQ(t, count_of(cpu_map(dev, 0), 2), 1u);
	KTEST_EXPECT_EQ(t, count_of(cpu_map(dev, 1), 2), 0u);
	KTEST_EXPECT_EQ(t, count_of(cpu_map(dev, 1), 3), 1u);

	KTEST_ASSERT_EQ(t, set(dev, 2, 0), 0);
	KTEST_EXPECT(t, cpu_map(dev, 0) == nullptr);
	KTEST_ASSERT(t, cpu_table(dev) != nullptr);
	KTEST_ASSERT_EQ(t, set(dev, 3, 0), 0);
	KTEST_EXPECT(t, cpu_table(dev) == nullptr);
	KTEST_EXPECT_EQ(t, static_key_count(&xps_needed.key), keys0);
	synchronize_rcu();
	free_netdev(dev);
}

/* The 21st queue steered to one processor doubles its map to 40 entries
 * and keeps the first 20 in order. */
KTEST(dev_xmit, xps_map_grows)
{
	struct net_device *dev = xps_dev(24);
	KTEST_ASSERT(t, dev != nullptr);
	for (u16 q = 0; q < 20; q++)
		KTEST_ASSERT_EQ(t, set(dev, q, 0x1), 0);
	struct xps_map *map = cpu_map(dev, 0);
	KTEST_ASSERT(t, map != nullptr);
	KTEST_EXPECT_EQ(t, map->alloc_len, 20u);
	KTEST_ASSERT_EQ(t, set(dev, 20, 0x1), 0);
	map = cpu_map(dev, 0);
	KTEST_EXPECT_EQ(t, map->alloc_len, 40u);
	KTEST_EXPECT_EQ(t, map->len, 21u);
	bool ordered = true;
	for (u16 q = 0; q < 21; q++)
		ordered &= map->queues[q] == q;
	KTEST_EXPECT(t, ordered);
	netif_reset_xps_queues(dev, 0, 24);
	KTEST_EXPECT(t, cpu_table(dev) == nullptr);
	synchronize_rcu();
	free_netdev(dev);
}

/* Without classes every priority is served by class 0; an entry beyond
 * the active queues gives no answer and the flow hash chooses. Removing
 * queues 4..7 frees a map holding only 4 and 5, keeps the others, and
 * clears the queues' memory node; setting gives the node of the one
 * node the processors are on. */
KTEST(dev_xmit, xps_lookup_and_range_removal)
{
	struct net_device *dev = xps_dev(8);
	KTEST_ASSERT(t, dev != nullptr);
	local_bh_disable();
	unsigned int here = smp_processor_id();
	local_bh_enable();
	/* Every processor, so that the packet finds the map wherever the
	 * test runs. */
	unsigned int all = (1u << (nr_cpu_ids < 32 ? nr_cpu_ids : 31)) - 1;

	KTEST_ASSERT_EQ(t, set(dev, 5, all), 0);
	const u32 prios[] = {0, 3, 7, 15};
	for (u32 prio : prios)
		KTEST_EXPECT_EQ(t, picked(dev, prio), 5);
	KTEST_EXPECT_EQ(t, netdev_get_tx_queue(dev, 5)->numa_node, cpu_to_node((int)here));

	/* Hash 0 would pick queue 0 without steering. */
	KTEST_ASSERT_EQ(t, netif_set_real_num_tx_queues(dev, 4), 0);
	KTEST_EXPECT_EQ(t, picked(dev, 0), 0);
	KTEST_ASSERT_EQ(t, netif_set_real_num_tx_queues(dev, 8), 0);

	KTEST_ASSERT_EQ(t, set(dev, 4, all), 0);
	KTEST_ASSERT_EQ(t, set(dev, 1, 0x1), 0);
	KTEST_ASSERT(t, cpu_map(dev, 0) != nullptr);
	netif_reset_xps_queues(dev, 4, 4);
	KTEST_ASSERT(t, cpu_table(dev) != nullptr);
	KTEST_EXPECT_EQ(t, count_of(cpu_map(dev, 0), 1), 1u);
	KTEST_EXPECT_EQ(t, cpu_map(dev, 0)->len, 1u);
	if (nr_cpu_ids > 1)
		KTEST_EXPECT(t, cpu_map(dev, 1) == nullptr);
	KTEST_EXPECT_EQ(t, netdev_get_tx_queue(dev, 5)->numa_node, NUMA_NO_NODE);
	netif_reset_xps_queues(dev, 0, 8);
	KTEST_EXPECT(t, cpu_table(dev) == nullptr);
	synchronize_rcu();
	free_netdev(dev);
}

} // namespace dev_xps_ktest
