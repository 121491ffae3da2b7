/* NUMA node devices under /sys/devices/system/node, cross-linked with the
 * processor and memory-block devices that belong to each node. */
#pragma once

#include <korvu/device.h>
#include <korvu/list.h>
#include <korvu/nodemask.h>

struct memory_block;

struct node {
	struct device dev;
	struct list_head access_list;
	struct list_head cache_attrs;
	struct device *cache_dev;
};

/* Why memory blocks are linked under a node: at start-up only blocks that
 * really hold memory of the node are; on hot-plug every block is. */
enum meminit_context {
	MEMINIT_EARLY,
	MEMINIT_HOTPLUG,
};

extern "C" {
extern struct node *node_devices[];
extern const struct bus_type node_subsys;

void node_dev_init(void);
int __register_one_node(int nid);
void unregister_one_node(int nid);
int register_cpu_under_node(unsigned int cpu, unsigned int nid);
int unregister_cpu_under_node(unsigned int cpu, unsigned int nid);
void register_memory_blocks_under_node(int nid, unsigned long start_pfn,
				       unsigned long end_pfn, enum meminit_context context);
void unregister_memory_block_under_nodes(struct memory_block *mem_blk);
}
