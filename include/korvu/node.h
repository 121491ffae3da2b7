/* NUMA node devices under /sys/devices/system/node, cross-linked with the
 * processor and memory-block devices that belong to each node. */
#pragma once

#include <korvu/device.h>
#include <korvu/list.h>
#include <korvu/mm.h>
#include <korvu/mmzone.h>
#include <korvu/nodemask.h>

struct memory_block;

/* What an initiator sees of a memory node: bandwidths in MB/s, latencies
 * in ns, as the platform tables give them. */
struct access_coordinate {
	unsigned int read_bandwidth;
	unsigned int write_bandwidth;
	unsigned int read_latency;
	unsigned int write_latency;
};

enum cache_indexing {
	NODE_CACHE_DIRECT_MAP,
	NODE_CACHE_INDEXED,
	NODE_CACHE_OTHER,
};

enum cache_write_policy {
	NODE_CACHE_WRITE_BACK,
	NODE_CACHE_WRITE_THROUGH,
	NODE_CACHE_WRITE_OTHER,
};

/* One level of memory-side cache in front of a node's memory. */
struct node_cache_attrs {
	enum cache_indexing indexing;
	enum cache_write_policy write_policy;
	u64 size;
	u16 line_size;
	u8 level;
};

struct node {
	struct device dev;
	struct list_head access_list;
	struct list_head cache_attrs;
	struct device *cache_dev;
};

/* Why memory blocks are linked under a node (enum meminit_context of
 * mm.h): at start-up only blocks that really hold memory of the node are;
 * on hot-plug every block is. */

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
int register_memory_node_under_compute_node(unsigned int mem_nid, unsigned int cpu_nid,
					    unsigned int access);
void node_set_perf_attrs(unsigned int nid, struct access_coordinate *coord, unsigned int access);
void node_add_cache(unsigned int nid, struct node_cache_attrs *cache_attrs);
}
