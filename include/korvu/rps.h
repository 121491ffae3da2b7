/* Receive packet steering: which processor finishes a received packet.
 *
 * A receive queue may carry a map of processors chosen by the flow hash,
 * and a flow table remembering where each flow was last queued. The
 * socket flow table, written by the socket layer where a flow's socket
 * was last used, lets a flow follow its reader. Maps and tables are
 * replaced whole and freed after a grace period; readers take one RCU
 * snapshot per packet. */
#pragma once

#include <korvu/jump_label.h>
#include <korvu/rcupdate.h>
#include <korvu/skbuff.h>
#include <korvu/smp.h>
#include <korvu/types.h>

struct cpumask;
struct net_device;
struct netdev_rx_queue;

struct rps_map {
	unsigned int len;
	struct rcu_head rcu;
	u16 cpus[];
};
#define RPS_MAP_SIZE(_num) (sizeof(struct rps_map) + ((_num) * sizeof(u16)))

/* Where one flow was last queued, and the filter a device holds for it. */
struct rps_dev_flow {
	u16 cpu;
	u16 filter;
	unsigned int last_qtail;
};
static_assert(sizeof(struct rps_dev_flow) == 8);
#define RPS_NO_FILTER 0xffff
#define RPS_NO_CPU 0xffff

struct rps_dev_flow_table {
	unsigned int mask;
	struct rcu_head rcu;
	struct rps_dev_flow flows[];
};
#define RPS_DEV_FLOW_TABLE_SIZE(_num) (sizeof(struct rps_dev_flow_table) + ((_num) * sizeof(struct rps_dev_flow)))

/* Each entry: the processor in the bits of rps_cpu_mask, the upper bits
 * of the flow hash in the rest. */
struct rps_sock_flow_table {
	u32 mask;
	u32 ents[];
};
#define RPS_SOCK_FLOW_TABLE_SIZE(_num) (offsetof(struct rps_sock_flow_table, ents[_num]))

extern "C" {
extern struct static_key_false rps_needed;
extern struct static_key_false rfs_needed;

/* Inside an RCU read section, bottom halves off: a processor, or -1 for
 * this one; *rflowp names the flow entry the enqueue must update. */
int get_rps_cpu(struct net_device *dev, struct sk_buff *skb, struct rps_dev_flow **rflowp);
bool rps_may_expire_flow(struct net_device *dev, u16 rxq_index, u32 flow_id, u16 filter_id);
/* Installs the map of the online processors of mask; none removes it. */
int netdev_rx_queue_set_rps_mask(struct netdev_rx_queue *queue, struct cpumask *mask);
int rps_cpumask_housekeeping(struct cpumask *mask);
}

/* Records that the flow of hash was last used on this processor; written
 * only when the entry changes, to keep the line shared. */
static inline void rps_record_sock_flow(struct rps_sock_flow_table *table, u32 hash)
{
	unsigned int index = hash & table->mask;
	u32 val = hash & ~net_hotdata.rps_cpu_mask;

	val |= raw_smp_processor_id();
	if (READ_ONCE(table->ents[index]) != val)
		WRITE_ONCE(table->ents[index], val);
}

static inline void sock_rps_record_flow_hash(u32 hash)
{
	struct rps_sock_flow_table *sock_flow_table;

	if (!hash)
		return;
	rcu_read_lock();
	sock_flow_table = rcu_dereference(net_hotdata.rps_sock_flow_table);
	if (sock_flow_table)
		rps_record_sock_flow(sock_flow_table, hash);
	rcu_read_unlock();
}
