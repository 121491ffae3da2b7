/* The memory ranges of NUMA nodes as the firmware describes them, and the
 * distances between nodes. */
#pragma once

#include <korvu/nodemask.h>
#include <korvu/types.h>

/* Room for two ranges per possible node on average: 1024 nodes give 2048 entries. */
#define NR_NODE_MEMBLKS (MAX_NUMNODES * 2)

struct numa_memblk {
	u64 start;
	u64 end;
	int nid;
};

/* The array is embedded at full size: 2048 entries of 24 bytes make about 48 KiB, too much for a
   kernel stack. */
struct numa_meminfo {
	int nr_blks;
	struct numa_memblk blk[NR_NODE_MEMBLKS];
};

extern "C" {
extern struct numa_meminfo numa_meminfo;
extern struct numa_meminfo numa_reserved_meminfo;
extern nodemask_t numa_nodes_parsed;
/* Entries are single bytes, so a distance above 255 cannot be stored, although numa_set_distance
   takes an int. */
extern u8 *numa_distance;
extern int numa_distance_cnt;
/* 1 when the "numa" option said "off". */
extern int numa_off;

int numa_add_memblk(int nid, u64 start, u64 end);
int numa_add_memblk_to(int nid, u64 start, u64 end, struct numa_meminfo *mi);
void numa_remove_memblk_from(int idx, struct numa_meminfo *mi);
int numa_cleanup_meminfo(struct numa_meminfo *mi);
int numa_fill_memblks(u64 start, u64 end);
/* init_func gets no arguments, so beyond its int result it can hand over ranges only through
   shared state such as numa_meminfo. */
int numa_memblks_init(int (*init_func)(void), bool memblock_force_top_down);
void numa_nodemask_from_meminfo(nodemask_t *nodemask, const struct numa_meminfo *mi);
void numa_clear_kernel_node_hotplug(void);
int memory_add_physaddr_to_nid(u64 start);
int phys_to_target_node(u64 start);
unsigned long node_map_pfn_alignment(void);
void numa_set_distance(int from, int to, int distance);
int numa_alloc_distance(void);
void numa_reset_distance(void);
}
