/* Memory tiers: the nodes with memory ranked by how slow their memory is,
 * and the nodes each demotes its cold pages to. */
#pragma once

#include <korvu/kref.h>
#include <korvu/list.h>
#include <korvu/node.h>
#include <korvu/nodemask.h>
#include <korvu/notifier.h>
#include <korvu/types.h>

/* Abstract distances: larger is slower; a tier spans one chunk. */
#define MEMTIER_CHUNK_BITS 7
#define MEMTIER_CHUNK_SIZE (1 << MEMTIER_CHUNK_BITS)
#define MEMTIER_ADISTANCE_DRAM ((4L * MEMTIER_CHUNK_SIZE) + (MEMTIER_CHUNK_SIZE >> 1))

struct folio;
struct kobj_attribute;
struct kobject;
struct pglist_data;

/* The memory of one kind of device, and the nodes that have it. */
struct memory_dev_type {
	struct list_head tier_sibling;
	struct list_head list;
	int adistance;
	nodemask_t nodes;
	struct kref kref;
};

extern "C" {
extern bool numa_demotion_enabled;
extern struct memory_dev_type *default_dram_type;
extern nodemask_t default_dram_nodes;

int register_mt_adistance_algorithm(struct notifier_block *nb);
int unregister_mt_adistance_algorithm(struct notifier_block *nb);
int mt_calc_adistance(int node, int *adist);
int mt_set_default_dram_perf(int nid, struct access_coordinate *perf, const char *source);
int mt_perf_to_adistance(struct access_coordinate *perf, int *adist);
struct memory_dev_type *alloc_memory_type(int adistance);
void put_memory_type(struct memory_dev_type *memtype);
struct memory_dev_type *mt_find_alloc_memory_type(int adist, struct list_head *memory_types);
void mt_put_memory_types(struct list_head *memory_types);
void init_node_memory_type(int node, struct memory_dev_type *memtype);
void clear_node_memory_type(int node, struct memory_dev_type *memtype);

int next_demotion_node(int node);
void node_get_allowed_targets(struct pglist_data *pgdat, nodemask_t *targets);
bool node_is_toptier(int node);
bool folio_use_access_time(struct folio *folio);

/* "demotion_enabled" under the memory-management directory's "numa". */
ssize_t demotion_enabled_show(struct kobject *kobj, struct kobj_attribute *attr, char *buf);
ssize_t demotion_enabled_store(struct kobject *kobj, struct kobj_attribute *attr, const char *buf, size_t count);
}
