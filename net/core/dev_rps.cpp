/* Receive packet steering: the choice of the processor whose backlog
 * finishes a packet.
 *
 * Plain steering scales the flow hash onto the receive queue's map of
 * processors. Flow steering follows the processor where the flow's socket
 * was last used (the socket flow table), but moves a flow only once every
 * packet it already queued on its old processor has left that backlog, so
 * one flow is never reordered. Devices that steer in hardware are told
 * which queue should get a moved flow.
 *
 * Everything here runs on the receiving processor inside an RCU read
 * section with bottom halves off; other processors' backlog counters are
 * read without locks and flow entries are written with plain stores (a
 * lost update only delays a move). */
#include <korvu/cpu_rmap.h>
#include <korvu/cpumask.h>
#include <korvu/flow_dissector.h>
#include <korvu/jump_label.h>
#include <korvu/netdevice.h>
#include <korvu/percpu.h>
#include <korvu/printk.h>
#include <korvu/rcupdate.h>
#include <korvu/rps.h>
#include <korvu/skbuff.h>

namespace {

/* Every packet queued on the entry's processor before the flow's last one
 * has been taken off: the flow may move without reordering. */
bool rps_flow_drained(const struct rps_dev_flow *rflow, unsigned int cpu)
{
	return (int)(per_cpu(softnet_data, cpu).input_queue_head - READ_ONCE(rflow->last_qtail)) >= 0;
}

struct rps_dev_flow *set_rps_cpu(struct net_device *dev, struct sk_buff *skb, struct rps_dev_flow *rflow,
				 u16 next_cpu)
{
	if (next_cpu < nr_cpu_ids) {
		u32 head;
		struct netdev_rx_queue *rxqueue;
		struct rps_dev_flow_table *flow_table;
		struct rps_dev_flow *old_rflow;
		u16 rxq_index;
		u32 flow_id;
		int rc;

		/* Accelerated steering: a device that can, is asked to send
		 * the flow to the queue nearest the new processor. */
		if (!skb_rx_queue_recorded(skb) || !dev->rx_cpu_rmap || !(dev->features & NETIF_F_NTUPLE))
			goto out;
		rxq_index = cpu_rmap_lookup_index(dev->rx_cpu_rmap, next_cpu);
		if (rxq_index == skb_get_rx_queue(skb))
			goto out;

		rxqueue = dev->_rx + rxq_index;
		flow_table = rcu_dereference(rxqueue->rps_flow_table);
		if (!flow_table)
			goto out;
		flow_id = skb_get_hash(skb) & flow_table->mask;
		rc = dev->netdev_ops->ndo_rx_flow_steer(dev, skb, rxq_index, flow_id);
		if (rc < 0)
			goto out;
		old_rflow = rflow;
		rflow = &flow_table->flows[flow_id];
		WRITE_ONCE(rflow->filter, (u16)rc);
		if (old_rflow->filter == rc)
			WRITE_ONCE(old_rflow->filter, RPS_NO_FILTER);
	out:
		head = READ_ONCE(per_cpu(softnet_data, next_cpu).input_queue_head);
		WRITE_ONCE(rflow->last_qtail, head);
	}
	WRITE_ONCE(rflow->cpu, next_cpu);
	return rflow;
}

} // namespace

extern "C" {

/* Switched on by whoever installs a map or a flow table, or the socket
 * flow table. */
DEFINE_STATIC_KEY_FALSE(rps_needed);
DEFINE_STATIC_KEY_FALSE(rfs_needed);

int get_rps_cpu(struct net_device *dev, struct sk_buff *skb, struct rps_dev_flow **rflowp)
{
	struct rps_sock_flow_table *sock_flow_table;
	struct netdev_rx_queue *rxqueue = dev->_rx;
	struct rps_dev_flow_table *flow_table;
	struct rps_map *map;
	int cpu = -1;
	u32 tcpu;
	u32 hash;

	if (skb_rx_queue_recorded(skb)) {
		u16 index = skb_get_rx_queue(skb);

		if (unlikely(index >= dev->real_num_rx_queues)) {
			if (dev->real_num_rx_queues > 1)
				pr_warn_once("%s received packet on queue %u, but number of RX queues is %u\n",
					     dev->name, index, dev->real_num_rx_queues);
			goto done;
		}
		rxqueue += index;
	}

	/* Without a table or a map this queue is not steered. */
	flow_table = rcu_dereference(rxqueue->rps_flow_table);
	map = rcu_dereference(rxqueue->rps_map);
	if (!flow_table && !map)
		goto done;

	skb_reset_network_header(skb);
	hash = skb_get_hash(skb);
	if (!hash)
		goto done;

	sock_flow_table = rcu_dereference(net_hotdata.rps_sock_flow_table);
	if (flow_table && sock_flow_table) {
		struct rps_dev_flow *rflow;
		u32 next_cpu;
		u32 ident;

		/* The socket table may hold another flow in this slot: its
		 * upper hash bits tell. */
		ident = READ_ONCE(sock_flow_table->ents[hash & sock_flow_table->mask]);
		if ((ident ^ hash) & ~net_hotdata.rps_cpu_mask)
			goto try_rps;

		next_cpu = ident & net_hotdata.rps_cpu_mask;
		rflow = &flow_table->flows[hash & flow_table->mask];
		tcpu = rflow->cpu;

		if (unlikely(tcpu != next_cpu) &&
		    (tcpu >= nr_cpu_ids || !cpu_online(tcpu) || rps_flow_drained(rflow, tcpu))) {
			tcpu = next_cpu;
			rflow = set_rps_cpu(dev, skb, rflow, (u16)next_cpu);
		}

		if (tcpu < nr_cpu_ids && cpu_online(tcpu)) {
			*rflowp = rflow;
			cpu = (int)tcpu;
			goto done;
		}
	}

try_rps:
	if (map) {
		/* The hash scaled onto the map, without a division. */
		tcpu = map->cpus[((u64)hash * map->len) >> 32];
		if (cpu_online(tcpu)) {
			cpu = (int)tcpu;
			goto done;
		}
	}

done:
	return cpu;
}

bool rps_may_expire_flow(struct net_device *dev, u16 rxq_index, u32 flow_id, u16 filter_id)
{
	struct netdev_rx_queue *rxqueue = dev->_rx + rxq_index;
	struct rps_dev_flow_table *flow_table;
	struct rps_dev_flow *rflow;
	bool expire = true;
	unsigned int cpu;

	rcu_read_lock();
	flow_table = rcu_dereference(rxqueue->rps_flow_table);
	if (flow_table && flow_id <= flow_table->mask) {
		rflow = &flow_table->flows[flow_id];
		cpu = READ_ONCE(rflow->cpu);
		if (READ_ONCE(rflow->filter) == filter_id && cpu < nr_cpu_ids &&
		    ((int)(READ_ONCE(per_cpu(softnet_data, cpu).input_queue_head) - READ_ONCE(rflow->last_qtail)) <
		     (int)(10 * flow_table->mask)))
			expire = false;
	}
	rcu_read_unlock();
	return expire;
}

} // extern "C"
