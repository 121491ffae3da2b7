/* Memory-block devices: physical memory in fixed-size aligned blocks, each
 * a device memoryN under /sys/devices/system/memory, and the notifier chain
 * that reports memory going on and off line. */
#pragma once

#include <korvu/atomic.h>
#include <korvu/device.h>
#include <korvu/list.h>
#include <korvu/mmzone.h>
#include <korvu/node.h>
#include <korvu/notifier.h>

#define MIN_MEMORY_BLOCK_SIZE (1UL << SECTION_SIZE_BITS)

enum memory_block_state {
	MEM_ONLINE = 0,
	MEM_GOING_OFFLINE = 1,
	MEM_OFFLINE = 2,
	MEM_GOING_ONLINE = 3,
	MEM_CANCEL_ONLINE = 4,
	MEM_CANCEL_OFFLINE = 5,
	MEM_PREPARE_ONLINE = 6,
	MEM_FINISH_OFFLINE = 7,
};

/* How a block is brought on line; the index of its text in
 * online_type_to_str. */
enum mmop {
	MMOP_OFFLINE = 0,
	MMOP_ONLINE,
	MMOP_ONLINE_KERNEL,
	MMOP_ONLINE_MOVABLE,
};

struct zone;
struct vmem_altmap;

/* Blocks the hot-plug core places together: a static group has a fixed
 * maximum, a dynamic one grows and shrinks in units. */
struct memory_group {
	int nid;
	struct list_head memory_blocks;
	unsigned long present_kernel_pages;
	unsigned long present_movable_pages;
	bool is_dynamic;
	union {
		struct {
			unsigned long max_pages;
		} s;
		struct {
			unsigned long unit_pages;
		} d;
	};
};

struct memory_block {
	unsigned long start_section_nr;
	unsigned long state; /* MEM_ONLINE, MEM_GOING_OFFLINE or MEM_OFFLINE */
	int online_type; /* requested for the next bring-up */
	int nid; /* -1 until known */
	struct zone *zone; /* NULL off line or across zones or nodes */
	struct device dev;
	struct vmem_altmap *altmap;
	struct memory_group *group;
	struct list_head group_next;
	atomic_long_t nr_hwpoison;
};

struct memory_notify {
	unsigned long altmap_start_pfn;
	unsigned long altmap_nr_pages;
	unsigned long start_pfn;
	unsigned long nr_pages;
	int status_change_nid_normal;
	int status_change_nid;
};

typedef int (*walk_memory_blocks_func_t)(struct memory_block *, void *);

extern "C" {
extern const struct bus_type memory_subsys;

unsigned long memory_block_size_bytes(void);
void memory_dev_init(void);
struct memory_block *find_memory_block(unsigned long section_nr);
int walk_memory_blocks(unsigned long start, unsigned long size, void *arg,
		       walk_memory_blocks_func_t func);
int for_each_memory_block(void *arg, walk_memory_blocks_func_t func);
void memory_block_add_nid(struct memory_block *mem, int nid, enum meminit_context context);
void memblk_nr_poison_inc(unsigned long pfn);
void memblk_nr_poison_sub(unsigned long pfn, long i);
int register_memory_notifier(struct notifier_block *nb);
void unregister_memory_notifier(struct notifier_block *nb);
int memory_notify(unsigned long val, void *v);
int mhp_online_type_from_str(const char *str);
int create_memory_block_devices(unsigned long start, unsigned long size, struct vmem_altmap *altmap,
				struct memory_group *group);
void remove_memory_block_devices(unsigned long start, unsigned long size);
int memory_group_register_static(int nid, unsigned long max_pages);
int memory_group_register_dynamic(int nid, unsigned long unit_pages);
int memory_group_unregister(int mgid);
struct memory_group *memory_group_find_by_id(int mgid);
typedef int (*walk_memory_groups_func_t)(struct memory_group *, void *);
int walk_dynamic_memory_groups(int nid, walk_memory_groups_func_t func,
			       struct memory_group *excluded, void *arg);

/* The memory hot-plug core's side. */
int mhp_get_default_online_type(void);
void mhp_set_default_online_type(int online_type);
struct zone *zone_for_pfn_range(int online_type, int nid, struct memory_group *group,
				unsigned long start_pfn, unsigned long nr_pages);
int online_pages(unsigned long pfn, unsigned long nr_pages, struct zone *zone,
		 struct memory_group *group);
int offline_pages(unsigned long start_pfn, unsigned long nr_pages, struct zone *zone,
		  struct memory_group *group);
void mem_hotplug_begin(void);
void mem_hotplug_done(void);
}
