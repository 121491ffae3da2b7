// In-kernel tests of receive packet steering: the processor a map or the
// socket flow table chooses, flows that wait for their old backlog to
// drain before they move, hardware steering of a moved flow, when a
// hardware filter may expire, and packets that really finish on the
// chosen processor.
#include <korvu/bottom_half.h>
#include <korvu/cpu_rmap.h>
#include <korvu/cpumask.h>
#include <korvu/delay.h>
#include <korvu/ktest.h>
#include <korvu/bitops.h>
#include <korvu/netdevice.h>
#include <korvu/numa.h>
#include <korvu/printk.h>
#include <korvu/rps.h>
#include <korvu/skbuff.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/vmalloc.h>
#include <uapi/korvu/if_ether.h>

namespace rps_ktest {

namespace {

constexpr u16 STEER_TYPE = 0x88ba;

atomic_t delivered;
int delivered_on = -1;

int steer_rcv(struct sk_buff *skb, struct net_device *dev, struct packet_type *pt, struct net_device *orig)
{
	WRITE_ONCE(delivered_on, smp_processor_id());
	atomic_inc(&delivered);
	consume_skb(skb);
	return 0;
}

struct packet_type steer_handler;

struct sk_buff *flow_packet(struct net_device *dev, u32 hash)
{
	struct sk_buff *skb = __alloc_skb(64, GFP_KERNEL, 0, NUMA_NO_NODE);

	if (!skb)
		return nullptr;
	memset(skb_put(skb, 20), 0, 20);
	skb->protocol = htons(STEER_TYPE);
	skb->dev = dev;
	/* A software hash is taken as it is, 0 included. */
	skb->hash = hash;
	skb->sw_hash = 1;
	return skb;
}

int steer_calls, steer_result;
u16 steer_queue;
u32 steer_flow;

int test_rx_flow_steer(struct net_device *dev, const struct sk_buff *skb, u16 rxq_index, u32 flow_id)
{
	steer_calls++;
	steer_queue = rxq_index;
	steer_flow = flow_id;
	return steer_result;
}

struct net_device_ops steer_ops;

void steer_setup(struct net_device *dev)
{
	init_dummy_netdev_core(dev);
}

struct rps_dev_flow_table *new_flow_table(unsigned int entries)
{
	auto *table = (struct rps_dev_flow_table *)vzalloc(RPS_DEV_FLOW_TABLE_SIZE(entries));

	if (!table)
		return nullptr;
	table->mask = entries - 1;
	for (unsigned int i = 0; i < entries; i++) {
		table->flows[i].cpu = RPS_NO_CPU;
		table->flows[i].filter = RPS_NO_FILTER;
	}
	return table;
}

/* A device of two receive queues, each with a flow table of 256
 * entries, and the socket flow table of 256 entries installed. */
struct fixture {
	struct net_device *dev;
	struct rps_sock_flow_table *sock_table;
	struct cpu_rmap *rmap;

	bool init()
	{
		steer_handler = {};
		steer_handler.type = htons(STEER_TYPE);
		steer_handler.func = steer_rcv;
		dev_add_pack(&steer_handler);
		atomic_set(&delivered, 0);
		rmap = nullptr;

		dev = alloc_netdev_mqs(0, "rps#", NET_NAME_UNKNOWN, steer_setup, 1, 2);
		if (!dev)
			return false;
		steer_ops = dev->netdev_ops ? *dev->netdev_ops : net_device_ops{};
		steer_ops.ndo_rx_flow_steer = test_rx_flow_steer;
		dev->netdev_ops = &steer_ops;
		for (int q = 0; q < 2; q++) {
			struct rps_dev_flow_table *table = new_flow_table(256);
			if (!table)
				return false;
			rcu_assign_pointer(dev->_rx[q].rps_flow_table, table);
		}

		sock_table = (struct rps_sock_flow_table *)vzalloc(RPS_SOCK_FLOW_TABLE_SIZE(256));
		if (!sock_table)
			return false;
		sock_table->mask = 255;
		memset(sock_table->ents, 0xff, 256 * sizeof(u32));
		net_hotdata.rps_cpu_mask = __roundup_pow_of_two(nr_cpu_ids) - 1;
		rcu_assign_pointer(net_hotdata.rps_sock_flow_table, sock_table);
		static_branch_inc(&rps_needed);
		static_branch_inc(&rfs_needed);
		return true;
	}

	void fini()
	{
		static_branch_dec(&rfs_needed);
		static_branch_dec(&rps_needed);
		rcu_assign_pointer(net_hotdata.rps_sock_flow_table, (struct rps_sock_flow_table *)nullptr);
		cpumask_var_t none;
		if (zalloc_cpumask_var(&none, GFP_KERNEL)) {
			netdev_rx_queue_set_rps_mask(&dev->_rx[0], none);
			free_cpumask_var(none);
		}
		synchronize_rcu();
		vfree(sock_table);
		for (int q = 0; q < 2; q++) {
			vfree(rcu_dereference_protected(dev->_rx[q].rps_flow_table, 1));
			RCU_INIT_POINTER(dev->_rx[q].rps_flow_table, nullptr);
		}
		dev->rx_cpu_rmap = nullptr;
		kfree(rmap);
		free_netdev(dev);
		dev_remove_pack(&steer_handler);
	}

	/* The socket of hash was last used on cpu. */
	void consumed_on(u32 hash, unsigned int cpu)
	{
		sock_table->ents[hash & sock_table->mask] = (hash & ~net_hotdata.rps_cpu_mask) | cpu;
	}

	struct rps_dev_flow *flow(int q, u32 hash)
	{
		struct rps_dev_flow_table *table = rcu_dereference_protected(dev->_rx[q].rps_flow_table, 1);
		return &table->flows[hash & table->mask];
	}

	template <size_t N> bool set_map(const unsigned int (&cpus)[N])
	{
		cpumask_var_t mask;
		if (!zalloc_cpumask_var(&mask, GFP_KERNEL))
			return false;
		for (unsigned int c : cpus)
			cpumask_set_cpu(c, mask);
		int err = netdev_rx_queue_set_rps_mask(&dev->_rx[0], mask);
		free_cpumask_var(mask);
		return err == 0;
	}

	/* get_rps_cpu as the receive path calls it. */
	int choose(struct sk_buff *skb, struct rps_dev_flow **rflow)
	{
		local_bh_disable();
		rcu_read_lock();
		int cpu = get_rps_cpu(dev, skb, rflow);
		rcu_read_unlock();
		local_bh_enable();
		return cpu;
	}
};

unsigned int head_of(unsigned int cpu) { return READ_ONCE(per_cpu(softnet_data, cpu).input_queue_head); }

bool wait_delivered(int want)
{
	for (int waited = 0; waited < 30000; waited += 10) {
		if (atomic_read(&delivered) >= want)
			return true;
		msleep(10);
	}
	return false;
}

} // namespace

/* Plain steering scales the hash onto the map: with {0, 2, 3}, hash
 * 0x80000000 picks index 1. A hash of 0, an unsteered queue and a
 * recorded queue beyond the device's stay on this processor. */
KTEST(napi, rps_map_scales_the_hash)
{
	if (num_online_cpus() < 4)
		KTEST_SKIP(t, "needs four processors");
	static struct fixture f;
	KTEST_ASSERT(t, f.init());
	/* No socket entry matches: the map alone decides. */
	rcu_assign_pointer(net_hotdata.rps_sock_flow_table, (struct rps_sock_flow_table *)nullptr);
	synchronize_rcu();

	struct case_t {
		u32 hash;
		int rx_queue; /* recorded queue, -1 none */
		int want;
	} with_map[] = {
		{0x80000000u, -1, 2}, {0x00000001u, -1, 0}, {0xffffffffu, -1, 3}, {0x55555556u, -1, 2},
		{0x0u, -1, -1},       {0xaaaaaaabu, 0, 3},  {0x80000000u, 2, -1},
	};

	struct sk_buff *skb = flow_packet(f.dev, 0x80000000u);
	KTEST_ASSERT(t, skb != nullptr);
	struct rps_dev_flow *rflow = nullptr;
	KTEST_EXPECT_EQ(t, f.choose(skb, &rflow), -1); /* no map yet */
	kfree_skb(skb);

	KTEST_ASSERT(t, f.set_map({0u, 2u, 3u}));
	for (const auto &c : with_map) {
		skb = flow_packet(f.dev, c.hash);
		KTEST_ASSERT(t, skb != nullptr);
		if (c.rx_queue >= 0)
			skb_record_rx_queue(skb, (u16)c.rx_queue);
		rflow = nullptr;
		int got = f.choose(skb, &rflow);
		KTEST_EXPECT_EQ(t, got, c.want);
		if (got != c.want)
			pr_err("rps map case: hash %#x queue %d\n", c.hash, c.rx_queue);
		/* The map names no flow entry. */
		KTEST_EXPECT(t, rflow == nullptr);
		kfree_skb(skb);
	}
	f.fini();
}

/* A flow last read on processor 3 whose packets still wait on processor
 * 1 stays on 1 until 1's backlog has taken them off; then it moves to 3
 * and remembers 3's position. A socket entry of another flow (other
 * upper hash bits) leaves the choice to the map. */
KTEST(napi, rfs_moves_a_flow_once_drained)
{
	if (num_online_cpus() < 4)
		KTEST_SKIP(t, "needs four processors");
	static struct fixture f;
	KTEST_ASSERT(t, f.init());
	KTEST_ASSERT(t, f.set_map({2u}));

	const u32 hash = 0x12345607u;
	struct rps_dev_flow *entry = f.flow(0, hash);
	f.consumed_on(hash, 3);
	entry->cpu = 1;
	/* Five of the flow's packets are still on processor 1. */
	entry->last_qtail = head_of(1) + 5;

	struct rps_dev_flow *rflow = nullptr;
	struct sk_buff *skb = flow_packet(f.dev, hash);
	KTEST_ASSERT(t, skb != nullptr);
	KTEST_EXPECT_EQ(t, f.choose(skb, &rflow), 1);
	KTEST_EXPECT(t, rflow == entry);
	KTEST_EXPECT_EQ(t, entry->cpu, 1);

	/* Processor 1 has taken them off. */
	entry->last_qtail = head_of(1);
	rflow = nullptr;
	KTEST_EXPECT_EQ(t, f.choose(skb, &rflow), 3);
	KTEST_EXPECT(t, rflow == entry);
	KTEST_EXPECT_EQ(t, entry->cpu, 3);
	KTEST_EXPECT_EQ(t, entry->last_qtail, head_of(3));

	/* Same slot, other flow: the map's processor, no flow entry. */
	f.consumed_on(hash ^ 0x80000000u, 1);
	rflow = nullptr;
	KTEST_EXPECT_EQ(t, f.choose(skb, &rflow), 2);
	KTEST_EXPECT(t, rflow == nullptr);
	KTEST_EXPECT_EQ(t, entry->cpu, 3);
	kfree_skb(skb);
	f.fini();
}

/* A device that steers in hardware is asked to send a moved flow to the
 * queue nearest its new processor: on success the flow's entry becomes
 * that queue's, with the filter, and the old entry forgets an equal
 * filter; on failure the flow moves in software only. */
KTEST(napi, rfs_asks_the_device_to_steer)
{
	if (num_online_cpus() < 2)
		KTEST_SKIP(t, "needs two processors");
	struct case_t {
		int result;
		bool moved_to_queue1;
	} cases[] = {{5, true}, {-EBUSY, false}};

	for (const auto &c : cases) {
		static struct fixture f;
		KTEST_ASSERT(t, f.init());
		f.rmap = (struct cpu_rmap *)kzalloc(sizeof(*f.rmap) + nr_cpu_ids * sizeof(f.rmap->near[0]), GFP_KERNEL);
		KTEST_ASSERT(t, f.rmap != nullptr);
		for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++)
			f.rmap->near[cpu].index = 1;
		f.dev->rx_cpu_rmap = f.rmap;
		f.dev->features |= NETIF_F_NTUPLE;
		steer_calls = 0;
		steer_result = c.result;

		const u32 hash = 0x0badc0deu;
		f.consumed_on(hash, 1);
		struct rps_dev_flow *old_entry = f.flow(0, hash);
		old_entry->filter = 5;
		struct sk_buff *skb = flow_packet(f.dev, hash);
		KTEST_ASSERT(t, skb != nullptr);
		skb_record_rx_queue(skb, 0);
		struct rps_dev_flow *rflow = nullptr;
		KTEST_EXPECT_EQ(t, f.choose(skb, &rflow), 1);
		KTEST_EXPECT_EQ(t, steer_calls, 1);
		KTEST_EXPECT_EQ(t, steer_queue, 1);
		KTEST_EXPECT_EQ(t, steer_flow, hash & 255);
		struct rps_dev_flow *new_entry = f.flow(1, hash);
		if (c.moved_to_queue1) {
			KTEST_EXPECT(t, rflow == new_entry);
			KTEST_EXPECT_EQ(t, new_entry->filter, 5);
			KTEST_EXPECT_EQ(t, new_entry->cpu, 1);
			KTEST_EXPECT_EQ(t, old_entry->filter, RPS_NO_FILTER);
			KTEST_EXPECT_EQ(t, old_entry->cpu, RPS_NO_CPU);
		} else {
			KTEST_EXPECT(t, rflow == old_entry);
			KTEST_EXPECT_EQ(t, old_entry->cpu, 1);
			KTEST_EXPECT_EQ(t, old_entry->filter, 5);
			KTEST_EXPECT_EQ(t, new_entry->cpu, RPS_NO_CPU);
		}
		KTEST_EXPECT_EQ(t, rflow->last_qtail, head_of(1));
		kfree_skb(skb);
		f.fini();
	}
}

/* A hardware filter may go once its flow has been idle for ten times the
 * table size in packets on its processor, or when the table no longer
 * knows the flow or the filter. */
KTEST(napi, rps_filter_expiry)
{
	static struct fixture f;
	KTEST_ASSERT(t, f.init());
	struct rps_dev_flow *entry = &rcu_dereference_protected(f.dev->_rx[1].rps_flow_table, 1)->flows[9];
	unsigned int cpu = smp_processor_id();

	struct case_t {
		u32 flow_id;
		u16 filter;
		u16 entry_cpu;
		unsigned int behind; /* packets taken off since the flow's last */
		bool expire;
	} cases[] = {
		{9, 7, (u16)cpu, 0, false},
		{9, 7, (u16)cpu, 2549, false},
		{9, 7, (u16)cpu, 2550, true},
		{9, 8, (u16)cpu, 0, true},     /* another filter */
		{256, 7, (u16)cpu, 0, true},   /* beyond the table */
		{9, 7, RPS_NO_CPU, 0, true},   /* never queued */
	};
	for (const auto &c : cases) {
		entry->filter = 7;
		entry->cpu = c.entry_cpu;
		entry->last_qtail = head_of(cpu) - c.behind;
		bool got = rps_may_expire_flow(f.dev, 1, c.flow_id, c.filter);
		KTEST_EXPECT_EQ(t, got, c.expire);
		if (got != c.expire)
			pr_err("rps expiry case: flow %u filter %u behind %u\n", c.flow_id, c.filter, c.behind);
	}
	f.fini();
}

/* Packets a map steers to another processor are delivered there, from
 * the backlog path and from the direct receive path; the flow entry
 * learns the position of its last packet on the target's backlog. */
KTEST(napi, rps_delivers_on_the_chosen_cpu)
{
	if (num_online_cpus() < 2)
		KTEST_SKIP(t, "needs two processors");
	static struct fixture f;
	KTEST_ASSERT(t, f.init());

	local_bh_disable();
	unsigned int here = smp_processor_id();
	local_bh_enable();
	unsigned int there = cpumask_next(here, cpu_online_mask);
	if (there >= nr_cpu_ids)
		there = cpumask_first(cpu_online_mask);
	KTEST_ASSERT(t, f.set_map({there}));
	KTEST_EXPECT(t, static_branch_unlikely(&rps_needed));

	/* Through netif_rx: the map's processor. */
	struct sk_buff *skb = flow_packet(f.dev, 0x1234u);
	KTEST_ASSERT(t, skb != nullptr);
	KTEST_EXPECT_EQ(t, netif_rx(skb), NET_RX_SUCCESS);
	KTEST_EXPECT(t, wait_delivered(1));
	KTEST_EXPECT_EQ(t, READ_ONCE(delivered_on), (int)there);

	/* Through netif_receive_skb, with the flow followed to its reader:
	 * the entry records the target's queue position. */
	const u32 hash = 0x77777701u;
	f.consumed_on(hash, there);
	skb = flow_packet(f.dev, hash);
	KTEST_ASSERT(t, skb != nullptr);
	local_bh_disable();
	KTEST_EXPECT_EQ(t, netif_receive_skb(skb), NET_RX_SUCCESS);
	unsigned int tail = READ_ONCE(per_cpu(softnet_data, there).input_queue_tail);
	local_bh_enable();
	KTEST_EXPECT(t, wait_delivered(2));
	KTEST_EXPECT_EQ(t, READ_ONCE(delivered_on), (int)there);
	KTEST_EXPECT_EQ(t, f.flow(0, hash)->cpu, there);
	KTEST_EXPECT_EQ(t, f.flow(0, hash)->last_qtail, tail);
	f.fini();
}

} // namespace rps_ktest
