// Memory tiers. Each node with memory has a device type carrying an
// abstract distance; the types whose distances fall in one chunk form a
// tier, and the tiers, fastest first, say where each node demotes its cold
// pages (the nearest nodes of the next slower tier, then any slower one)
// and which nodes are top tier, from which nothing is promoted.
//
// Every change of types, tiers and targets happens under memory_tier_lock;
// the hot-path readers take only RCU, so a change waits a grace period
// before it reuses the target masks.
#include <korvu/device.h>
#include <korvu/device/bus.h>
#include <korvu/export.h>
#include <korvu/init.h>
#include <korvu/kobject.h>
#include <korvu/kstrtox.h>
#include <korvu/memory-tiers.h>
#include <korvu/memory.h>
#include <korvu/mm.h>
#include <korvu/mmzone.h>
#include <korvu/mutex.h>
#include <korvu/printk.h>
#include <korvu/random.h>
#include <korvu/rcupdate.h>
#include <korvu/sched/numa_balancing.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/sysfs.h>
#include <korvu/topology.h>

#include "internal.h"

// Assigns nodes with memory to tiers and rebuilds the demotion targets from that assignment. Late
// boot code and the memory hotplug notifier drive it: a node gets a type, the type is filed under
// a tier, and only then are the targets computed, because they are derived from the types' node
// masks. A node's distance starts at the DRAM value and may be changed by algorithms registered on
// a notifier chain, which can use the conversion from measured performance kept here under its own
// lock. Queries read only the finished results: the node's tier pointer, the tier's mask, the
// preferred targets and the top-tier limit.
struct memory_tier {
	struct list_head list; /* in memory_tiers, by adistance_start */
	// Types linked through their tier_sibling; when the last one leaves, clear_node_memory_tier()
	// destroys the tier.
	struct list_head memory_types;
	// Lowest distance of the chunk; the tier covers this value up to adistance_start +
	// MEMTIER_CHUNK_SIZE - 1.
	int adistance_start;
	// The embedded device's reference count decides the lifetime of the whole structure.
	struct device dev;
	// Nodes with memory in any slower tier; empty for the slowest tier.
	nodemask_t lower_tier_mask;
};

struct demotion_nodes {
	nodemask_t preferred;
};

struct node_memory_type_map {
	struct memory_dev_type *memtype;
	// Two devices of the same type on one node give a count of 2 but take a single reference on
	// the type.
	int map_count;
};

static DEFINE_MUTEX(memory_tier_lock);
static LIST_HEAD(memory_tiers);
// Types found or created here by distance, for nodes that no driver gave a type.
static LIST_HEAD(default_memory_types);
static struct node_memory_type_map node_memory_types[MAX_NUMNODES];
// Indexed by node id; stays null if its allocation at boot fails, so users test it first.
static struct demotion_nodes *node_demotion;
// Inclusive upper limit: a tier is top tier if its adistance_start is not above this.
static int top_tier_adistance;
static BLOCKING_NOTIFIER_HEAD(mt_adistance_algorithms);

static DEFINE_MUTEX(default_dram_perf_lock);
static struct access_coordinate default_dram_perf;
// NUMA_NO_NODE means that default_dram_perf holds no reference yet.
static int default_dram_perf_ref_nid = NUMA_NO_NODE;
static char *default_dram_perf_ref_source;
// Once set it stays set, and both recording and converting performance then return -EIO.
static bool default_dram_perf_error;

extern "C" {
bool numa_demotion_enabled;
struct memory_dev_type *default_dram_type;
nodemask_t default_dram_nodes;
}

static const struct bus_type memory_tier_subsys = {
	.name = "memory_tiering",
	.dev_name = "memory_tier",
};

static struct memory_tier *to_memory_tier(struct device *dev) { return container_of(dev, struct memory_tier, dev); }

// Gathers the nodes by walking the tier's types, so the caller must hold memory_tier_lock to keep
// the list and the masks still.
static nodemask_t tier_nodes(struct memory_tier *memtier)
{
	struct memory_dev_type *memtype;
	nodemask_t nodes;

	nodes_clear(nodes);

	list_for_each_entry(memtype, &memtier->memory_types, tier_sibling)
		nodes_or(nodes, nodes, memtype->nodes);
	return nodes;
}

static ssize_t nodelist_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	// The lock covers only the copy of the mask; the formatting works on that copy.
	mutex_lock(&memory_tier_lock);
	nodemask_t nodes = tier_nodes(to_memory_tier(dev));
	mutex_unlock(&memory_tier_lock);
	return sysfs_emit(buf, "%*pbl\n", MAX_NUMNODES, nodes.bits);
}
static DEVICE_ATTR_RO(nodelist);

static struct attribute *memtier_dev_attrs[] = {&dev_attr_nodelist.attr, nullptr};
static const struct attribute_group memtier_dev_group = {.attrs = memtier_dev_attrs};
static const struct attribute_group *memtier_dev_groups[] = {&memtier_dev_group, nullptr};

// Runs when the last device reference goes, which may be later than device_unregister() if someone
// still holds one.
static void memory_tier_device_release(struct device *dev) { kfree(to_memory_tier(dev)); }

/* The node's tier; caller holds memory_tier_lock or the RCU read lock. */
static struct memory_tier *node_memtier(int node)
{
	pg_data_t *pgdat = NODE_DATA(node);

	return pgdat ? rcu_dereference_check(pgdat->memtier, lockdep_is_held(&memory_tier_lock)) : nullptr;
}

// Returns the tier of the type's chunk with the type linked into it, creating the tier if needed.
// With a chunk size of 128, distances 512 to 639 all round down to 512 and share a tier. Caller
// holds memory_tier_lock.
static struct memory_tier *find_create_memory_tier(struct memory_dev_type *memtype)
{
	int start = round_down(memtype->adistance, MEMTIER_CHUNK_SIZE);
	struct list_head *insert_before = &memory_tiers;
	struct memory_tier *memtier;

	// A type already linked must not be added to a list again, so its existing tier is only looked
	// up; not finding one means the lists are inconsistent.
	if (!list_empty(&memtype->tier_sibling)) {
		list_for_each_entry(memtier, &memory_tiers, list)
			if (memtier->adistance_start == start)
				return memtier;
		WARN_ON(1);
		return (struct memory_tier *)ERR_PTR(-EINVAL);
	}
	list_for_each_entry(memtier, &memory_tiers, list) {
		if (memtier->adistance_start == start) {
			list_add(&memtype->tier_sibling, &memtier->memory_types);
			return memtier;
		}
		// The list is sorted, so the first tier with a larger start marks the place for the new
		// one: with tiers at 512 and 1024, a start of 640 goes in before 1024. If none is larger,
		// insert_before is still the list head and the tier goes last.
		if (memtier->adistance_start > start) {
			insert_before = &memtier->list;
			break;
		}
	}

	memtier = static_cast<struct memory_tier *>(kzalloc(sizeof(*memtier), GFP_KERNEL));
	if (!memtier)
		return (struct memory_tier *)ERR_PTR(-ENOMEM);
	memtier->adistance_start = start;
	INIT_LIST_HEAD(&memtier->memory_types);
	list_add_tail(&memtier->list, insert_before);
	memtier->dev.id = (u32)(start >> MEMTIER_CHUNK_BITS);
	memtier->dev.bus = &memory_tier_subsys;
	memtier->dev.release = memory_tier_device_release;
	memtier->dev.groups = memtier_dev_groups;
	int ret = device_register(&memtier->dev);
	if (ret) {
		list_del(&memtier->list);
		// After device_register() has been called, even unsuccessfully, the memory belongs to the
		// device's reference count; the put frees the tier through its release function, and a
		// direct kfree() would be wrong.
		put_device(&memtier->dev);
		return (struct memory_tier *)ERR_PTR(ret);
	}
	list_add(&memtype->tier_sibling, &memtier->memory_types);
	return memtier;
}

// The caller has already emptied the tier's type list and waited for the RCU readers that could
// still hold a pointer to it.
static void destroy_memory_tier(struct memory_tier *memtier)
{
	list_del(&memtier->list);
	device_unregister(&memtier->dev);
}

static void release_memtype(struct kref *kref) { kfree(container_of(kref, struct memory_dev_type, kref)); }

// The first type mapped to a node wins: a later call with a different type changes neither the
// mapping nor the count. Caller holds memory_tier_lock.
static void __init_node_memory_type(int node, struct memory_dev_type *memtype)
{
	struct node_memory_type_map *map = &node_memory_types[node];

	if (!map->memtype)
		map->memtype = memtype;
	/* The type is held once, however many devices map it here. */
	if (map->memtype == memtype && !map->map_count++)
		kref_get(&memtype->kref);
}

static struct memory_tier *set_node_memory_tier(int node)
{
	int adist = MEMTIER_ADISTANCE_DRAM;

	lockdep_assert_held(&memory_tier_lock);
	if (!node_state(node, N_MEMORY))
		return (struct memory_tier *)ERR_PTR(-EINVAL);

	// The result is not checked: if no algorithm writes a distance, the DRAM default stands.
	mt_calc_adistance(node, &adist);
	if (!node_memory_types[node].memtype) {
		struct memory_dev_type *memtype = mt_find_alloc_memory_type(adist, &default_memory_types);

		if (IS_ERR(memtype)) {
			// The default DRAM type exists since boot, so the node still gets a type, only a less
			// exact one.
			memtype = default_dram_type;
			pr_info("Failed to allocate a memory type. Fall back.\n");
		}
		__init_node_memory_type(node, memtype);
	}
	struct memory_dev_type *memtype = node_memory_types[node].memtype;
	node_set(node, memtype->nodes);
	struct memory_tier *memtier = find_create_memory_tier(memtype);
	// Published last, so a reader that sees the pointer sees a tier that is fully set up.
	if (!IS_ERR(memtier))
		rcu_assign_pointer(NODE_DATA(node)->memtier, memtier);
	return memtier;
}

static void disable_all_demotion_targets(void)
{
	int node;

	for_each_node_state(node, N_MEMORY) {
		// The tier masks are reached through the nodes, so a tier with several nodes is simply
		// cleared more than once.
		nodes_clear(node_demotion[node].preferred);
		struct memory_tier *memtier = node_memtier(node);
		if (memtier)
			nodes_clear(memtier->lower_tier_mask);
	}
	/* Readers never see old and new targets mixed. */
	synchronize_rcu();
}

static void dump_demotion_targets(void)
{
	int node;

	for_each_node_state(node, N_MEMORY) {
		struct memory_tier *memtier = node_memtier(node);
		nodemask_t preferred = node_demotion[node].preferred;

		if (!memtier)
			continue;
		if (nodes_empty(preferred))
			pr_info("Demotion targets for Node %d: null\n", node);
		else
			pr_info("Demotion targets for Node %d: preferred: %*pbl, fallback: %*pbl\n", node,
				MAX_NUMNODES, preferred.bits, MAX_NUMNODES, memtier->lower_tier_mask.bits);
	}
}

// Recomputes everything from the current tiers instead of adjusting the old result, so it must run
// after each change of a node's tier.
static void establish_demotion_targets(void)
{
	struct memory_tier *memtier;
	int node;

	lockdep_assert_held(&memory_tier_lock);
	if (!node_demotion)
		return;
	disable_all_demotion_targets();

	for_each_node_state(node, N_MEMORY) {
		memtier = node_memtier(node);
		if (!memtier || list_is_last(&memtier->list, &memory_tiers))
			continue;
		/* The nearest nodes of the next slower tier, all those at the
		 * best distance. */
		nodemask_t next = tier_nodes(list_next_entry(memtier, list));
		// The search skips the nodes set in this mask, so it starts as every memory node outside
		// the next tier.
		nodemask_t skip = node_states[N_MEMORY];
		bitmap_andnot(skip.bits, skip.bits, next.bits, MAX_NUMNODES);
		int best_distance = -1;
		for (;;) {
			int target = find_next_best_node(node, &skip);

			if (target == NUMA_NO_NODE)
				break;
			// Targets come nearest first, so the first one fixes the best distance and the first
			// farther one ends the search: distances 20, 20 and 30 give two preferred nodes.
			int distance = node_distance(node, target);
			if (best_distance == -1)
				best_distance = distance;
			else if (distance != best_distance)
				break;
			node_set(target, node_demotion[node].preferred);
		}
	}

	/* The slowest tier with processors and every faster one are top tier. */
	list_for_each_entry_reverse(memtier, &memory_tiers, list) {
		nodemask_t nodes = tier_nodes(memtier);

		if (nodes_intersects(nodes, node_states[N_CPU])) {
			// The last distance of the chunk: with a chunk size of 128, a start of 512 gives 639,
			// so a tier at 512 is top tier and one at 640 is not.
			top_tier_adistance = memtier->adistance_start + MEMTIER_CHUNK_SIZE - 1;
			break;
		}
	}

	nodemask_t lower = node_states[N_MEMORY];
	list_for_each_entry(memtier, &memory_tiers, list) {
		nodemask_t nodes = tier_nodes(memtier);

		// Going from fastest to slowest, each step removes the tier's own nodes, so what remains
		// are the nodes of the slower tiers. With nodes 0, 1 and 2 in three tiers in that order,
		// the masks are {1,2}, {2} and empty.
		bitmap_andnot(lower.bits, lower.bits, nodes.bits, MAX_NUMNODES);
		memtier->lower_tier_mask = lower;
	}
	dump_demotion_targets();
}

// Undoes set_node_memory_tier() for a node that lost its memory, but keeps the node's entry in
// node_memory_types, so the same type serves if the memory returns.
static void clear_node_memory_tier(int node)
{
	pg_data_t *pgdat = NODE_DATA(node);

	if (!pgdat)
		return;
	struct memory_tier *memtier = node_memtier(node);
	if (!memtier)
		return;
	rcu_assign_pointer(pgdat->memtier, nullptr);
	// Readers may still use the tier they fetched; without this wait, destroying it below could
	// free it under them.
	synchronize_rcu();
	struct memory_dev_type *memtype = node_memory_types[node].memtype;
	node_clear(node, memtype->nodes);
	if (nodes_empty(memtype->nodes)) {
		// The re-initialised link tells find_create_memory_tier() that the type is in no tier and
		// must be filed again.
		list_del_init(&memtype->tier_sibling);
		if (list_empty(&memtier->memory_types))
			destroy_memory_tier(memtier);
	}
	establish_demotion_targets();
}

static int memtier_hotplug_callback(struct notifier_block *self, unsigned long action, void *arg)
{
	auto *mn = static_cast<struct memory_notify *>(arg);

	/* Only a change of the node's memory state matters. */
	if (mn->status_change_nid < 0)
		return notifier_from_errno(0);
	switch (action) {
	case MEM_OFFLINE:
		mutex_lock(&memory_tier_lock);
		// Rebuilds the targets itself, unlike the online case, where the caller does so after
		// success.
		clear_node_memory_tier(mn->status_change_nid);
		mutex_unlock(&memory_tier_lock);
		break;
	case MEM_ONLINE:
		mutex_lock(&memory_tier_lock);
		if (!IS_ERR(set_node_memory_tier(mn->status_change_nid)))
			establish_demotion_targets();
		mutex_unlock(&memory_tier_lock);
		break;
	}
	return notifier_from_errno(0);
}

static struct notifier_block memtier_hotplug_nb = {
	.notifier_call = memtier_hotplug_callback,
	.priority = 100,
};

static void dram_perf_show(const char *prefix, const struct access_coordinate *perf)
{
	pr_info("%sread_latency: %u, write_latency: %u, read_bandwidth: %u, write_bandwidth: %u\n", prefix,
		perf->read_latency, perf->write_latency, perf->read_bandwidth, perf->write_bandwidth);
}

/* Whether a value is more than a tenth away from the reference. */
static bool perf_mismatch(u32 value, u32 ref)
{
	// Unsigned subtraction in the direction that cannot wrap, widened before multiplying. Against
	// a reference of 100, 110 still matches (100 > 100 is false) and 111 does not.
	u64 diff = value > ref ? value - ref : ref - value;

	return diff * 10 > ref;
}

static bool perf_invalid(const struct access_coordinate *perf)
{
	// The sums serve as divisors in mt_perf_to_adistance(), so a zero sum is refused; a single
	// zero among the two values is accepted.
	return (u32)(perf->read_latency + perf->write_latency) == 0 ||
	       (u32)(perf->read_bandwidth + perf->write_bandwidth) == 0;
}

extern "C" {

int register_mt_adistance_algorithm(struct notifier_block *nb)
{
	return blocking_notifier_chain_register(&mt_adistance_algorithms, nb);
}
EXPORT_SYMBOL_GPL(register_mt_adistance_algorithm);

int unregister_mt_adistance_algorithm(struct notifier_block *nb)
{
	return blocking_notifier_chain_unregister(&mt_adistance_algorithms, nb);
}
EXPORT_SYMBOL_GPL(unregister_mt_adistance_algorithm);

int mt_calc_adistance(int node, int *adist)
{
	// The node number travels as the notifier's action and adist as its data; the caller presets
	// *adist, since a chain without entries leaves it untouched.
	return blocking_notifier_call_chain(&mt_adistance_algorithms, (unsigned long)node, adist);
}
EXPORT_SYMBOL_GPL(mt_calc_adistance);

// The first valid measurement becomes the reference; later ones are only compared with it and
// never replace it.
int mt_set_default_dram_perf(int nid, struct access_coordinate *perf, const char *source)
{
	int ret = 0;

	mutex_lock(&default_dram_perf_lock);
	if (default_dram_perf_error) {
		ret = -EIO;
	} else if (perf_invalid(perf)) {
		ret = -EINVAL;
	} else if (default_dram_perf_ref_nid == NUMA_NO_NODE) {
		default_dram_perf = *perf;
		default_dram_perf_ref_nid = nid;
		// A failed copy is tolerated: the source is used only in the mismatch message, which
		// prints an empty string for null.
		default_dram_perf_ref_source = kstrdup(source, GFP_KERNEL);
	} else if (perf_mismatch(perf->read_latency, default_dram_perf.read_latency) ||
		   perf_mismatch(perf->write_latency, default_dram_perf.write_latency) ||
		   perf_mismatch(perf->read_bandwidth, default_dram_perf.read_bandwidth) ||
		   perf_mismatch(perf->write_bandwidth, default_dram_perf.write_bandwidth)) {
		pr_info("memory-tiers: the performance of DRAM node %d mismatches that of the reference\n"
			"DRAM node %d.\n",
			nid, default_dram_perf_ref_nid);
		pr_info("  performance of reference DRAM node %d from %s:\n", default_dram_perf_ref_nid,
			default_dram_perf_ref_source ? default_dram_perf_ref_source : "");
		dram_perf_show("    ", &default_dram_perf);
		pr_info("  performance of DRAM node %d from %s:\n", nid, source);
		dram_perf_show("    ", perf);
		pr_info("  disable default DRAM node performance based abstract distance algorithm.\n");
		// DRAM nodes that disagree leave no dependable yardstick, so the conversion is switched
		// off for all devices, not just for this node.
		default_dram_perf_error = true;
		ret = -EINVAL;
	}
	mutex_unlock(&default_dram_perf_lock);
	return ret;
}

// Scales the DRAM distance by the latency and bandwidth ratios, multiplying before each division
// to limit rounding loss. If the DRAM distance is 576, a latency sum of 300 against 200 gives 864,
// and a bandwidth sum of 50 against 100 then gives 1728. On error *adist is left as it was.
int mt_perf_to_adistance(struct access_coordinate *perf, int *adist)
{
	int ret = 0;

	mutex_lock(&default_dram_perf_lock);
	if (default_dram_perf_error) {
		ret = -EIO;
	} else if (perf_invalid(perf)) {
		ret = -EINVAL;
	} else if (default_dram_perf_ref_nid == NUMA_NO_NODE) {
		ret = -ENOENT;
	} else {
		/* Slower in proportion to the latency, faster to the bandwidth. */
		s64 dist = MEMTIER_ADISTANCE_DRAM * (s64)(u32)(perf->read_latency + perf->write_latency) /
			   (s64)(u32)(default_dram_perf.read_latency + default_dram_perf.write_latency) *
			   (s64)(u32)(default_dram_perf.read_bandwidth + default_dram_perf.write_bandwidth) /
			   (s64)(u32)(perf->read_bandwidth + perf->write_bandwidth);
		*adist = (int)dist;
	}
	mutex_unlock(&default_dram_perf_lock);
	return ret;
}
EXPORT_SYMBOL_GPL(mt_perf_to_adistance);

// The caller owns the first reference and gives it up with put_memory_type(). Failure is reported
// as an error pointer, not null.
struct memory_dev_type *alloc_memory_type(int adistance)
{
	auto *memtype = static_cast<struct memory_dev_type *>(kmalloc(sizeof(struct memory_dev_type), GFP_KERNEL));

	if (!memtype)
		return (struct memory_dev_type *)ERR_PTR(-ENOMEM);
	memtype->adistance = adistance;
	INIT_LIST_HEAD(&memtype->tier_sibling);
	INIT_LIST_HEAD(&memtype->list);
	nodes_clear(memtype->nodes);
	kref_init(&memtype->kref);
	return memtype;
}
EXPORT_SYMBOL_GPL(alloc_memory_type);

void put_memory_type(struct memory_dev_type *memtype) { kref_put(&memtype->kref, release_memtype); }
EXPORT_SYMBOL_GPL(put_memory_type);

// Takes no lock and adds no reference for the caller: the first reference stays with the list
// until mt_put_memory_types(), and callers must serialise access to the list themselves.
struct memory_dev_type *mt_find_alloc_memory_type(int adist, struct list_head *memory_types)
{
	struct memory_dev_type *memtype;

	list_for_each_entry(memtype, memory_types, list)
		if (memtype->adistance == adist)
			return memtype;
	memtype = alloc_memory_type(adist);
	if (!IS_ERR(memtype))
		list_add(&memtype->list, memory_types);
	return memtype;
}
EXPORT_SYMBOL_GPL(mt_find_alloc_memory_type);

void mt_put_memory_types(struct list_head *memory_types)
{
	struct memory_dev_type *memtype, *next;

	// The safe form of the walk is needed because the put may free the entry just visited.
	list_for_each_entry_safe(memtype, next, memory_types, list) {
		list_del(&memtype->list);
		put_memory_type(memtype);
	}
}
EXPORT_SYMBOL_GPL(mt_put_memory_types);

void init_node_memory_type(int node, struct memory_dev_type *memtype)
{
	mutex_lock(&memory_tier_lock);
	__init_node_memory_type(node, memtype);
	mutex_unlock(&memory_tier_lock);
}
EXPORT_SYMBOL_GPL(init_node_memory_type);

void clear_node_memory_type(int node, struct memory_dev_type *memtype)
{
	struct node_memory_type_map *map = &node_memory_types[node];

	mutex_lock(&memory_tier_lock);
	// A null memtype stands for whatever type the node has; a type other than the mapped one is
	// ignored. Only the last unmapping clears the entry and drops the reference taken by the first
	// mapping.
	if (map->memtype && (map->memtype == memtype || !memtype) && !--map->map_count) {
		struct memory_dev_type *old = map->memtype;

		map->memtype = nullptr;
		put_memory_type(old);
	}
	mutex_unlock(&memory_tier_lock);
}
EXPORT_SYMBOL_GPL(clear_node_memory_type);

int next_demotion_node(int node)
{
	if (!node_demotion)
		return NUMA_NO_NODE;
	rcu_read_lock();
	// Copied whole under RCU, so the count and the pick below work on one unchanging mask.
	nodemask_t preferred = node_demotion[node].preferred;
	rcu_read_unlock();

	unsigned int weight = nodes_weight(preferred);
	if (!weight)
		return NUMA_NO_NODE;
	/* Several nearest targets share the demoted pages evenly. */
	int target = first_node(preferred);
	// Steps a random number of set bits past the first: with targets {2,5,7}, a skip of 0 gives 2
	// and a skip of 2 gives 7. A single target needs no random number.
	for (u32 skip = weight > 1 ? get_random_u32_below(weight) : 0; skip; skip--)
		target = next_node(target, preferred);
	return target;
}

void node_get_allowed_targets(struct pglist_data *pgdat, nodemask_t *targets)
{
	rcu_read_lock();
	struct memory_tier *memtier = rcu_dereference(pgdat->memtier);
	if (memtier)
		*targets = memtier->lower_tier_mask;
	else
		nodes_clear(*targets);
	rcu_read_unlock();
}

bool node_is_toptier(int node)
{
	pg_data_t *pgdat = NODE_DATA(node);
	// A node that has no tier yet, as before the late init, counts as top tier; only a node
	// without pgdat gives false.
	bool toptier = true;

	if (!pgdat)
		return false;
	rcu_read_lock();
	struct memory_tier *memtier = rcu_dereference(pgdat->memtier);
	if (memtier)
		toptier = memtier->adistance_start <= top_tier_adistance;
	rcu_read_unlock();
	return toptier;
}

bool folio_use_access_time(struct folio *folio)
{
	return (sysctl_numa_balancing_mode & NUMA_BALANCING_MEMORY_TIERING) && !node_is_toptier(folio_nid(folio));
}

} // extern "C"

static int __init memory_tier_init(void)
{
	if (subsys_virtual_register(&memory_tier_subsys, nullptr))
		panic("%s() failed to register memory tier subsystem\n", __func__);
	node_demotion = static_cast<struct demotion_nodes *>(kcalloc(nr_node_ids, sizeof(struct demotion_nodes), GFP_KERNEL));
	// Not fatal: without the array no targets are built and next_demotion_node() answers
	// NUMA_NO_NODE.
	WARN_ON(!node_demotion);

	mutex_lock(&memory_tier_lock);
	// Made before any node is given a tier, because set_node_memory_tier() falls back on this
	// type; hence the panic if it fails.
	default_dram_type = mt_find_alloc_memory_type(MEMTIER_ADISTANCE_DRAM, &default_memory_types);
	mutex_unlock(&memory_tier_lock);
	if (IS_ERR(default_dram_type))
		panic("%s() failed to allocate default DRAM tier\n", __func__);
	nodes_and(default_dram_nodes, node_states[N_MEMORY], node_states[N_CPU]);
	register_memory_notifier(&memtier_hotplug_nb);
	return 0;
}
subsys_initcall(memory_tier_init);

static int __init memory_tier_late_init(void)
{
	int node;

	// Keeps the set of memory nodes still during the walk. It is taken before memory_tier_lock
	// because the hotplug callback takes that mutex from within a hotplug operation; the opposite
	// order could deadlock.
	mem_hotplug_begin();
	mutex_lock(&memory_tier_lock);
	for_each_node_state(node, N_MEMORY)
		/* Nodes a driver typed already keep their type. */
		if (!node_memtier(node))
			set_node_memory_tier(node);
	// Run once after all nodes are placed, since every new tier can change the targets of the
	// others.
	establish_demotion_targets();
	mutex_unlock(&memory_tier_lock);
	mem_hotplug_done();
	return 0;
}
late_initcall(memory_tier_late_init);

ssize_t demotion_enabled_show(struct kobject *kobj, struct kobj_attribute *attr, char *buf)
{
	return sysfs_emit(buf, "%s\n", numa_demotion_enabled ? "true" : "false");
}

ssize_t demotion_enabled_store(struct kobject *kobj, struct kobj_attribute *attr, const char *buf, size_t count)
{
	// Input that is not a boolean leaves the setting as it was and returns the error to the
	// writer.
	int ret = kstrtobool(buf, &numa_demotion_enabled);

	return ret ? ret : (ssize_t)count;
}

static struct kobj_attribute numa_demotion_enabled_attr = __ATTR_RW(demotion_enabled);
static struct attribute *numa_attrs[] = {&numa_demotion_enabled_attr.attr, nullptr};
static const struct attribute_group numa_attr_group = {.attrs = numa_attrs};

static int __init numa_init_sysfs(void)
{
	struct kobject *numa_kobj = kobject_create_and_add("numa", mm_kobj);

	if (!numa_kobj) {
		pr_err("failed to create numa kobject\n");
		return -ENOMEM;
	}
	int err = sysfs_create_group(numa_kobj, &numa_attr_group);
	if (err) {
		pr_err("failed to register numa group\n");
		// Drops the only reference, which also removes the directory just created.
		kobject_put(numa_kobj);
	}
	return err;
}
subsys_initcall(numa_init_sysfs);
