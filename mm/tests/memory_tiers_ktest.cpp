// In-kernel tests of memory tiers on the test machine's memory nodes: one
// tier of DRAM holds them all, so nothing demotes and every node is top
// tier; device types found or made by distance and held once per node
// however many devices map them; the demotion switch; the DRAM reference
// performance. On a machine with nodes of memory alone
// (ktest.memory_tiers.numa4), those nodes are given a slower type, as a
// driver or a distance algorithm would, and reclaim demotes to them.
#include <korvu/gfp.h>
#include <korvu/kernfs.h>
#include <korvu/kobject.h>
#include <korvu/ktest.h>
#include <korvu/list.h>
#include <korvu/memory-tiers.h>
#include <korvu/memory.h>
#include <korvu/mm_inline.h>
#include <korvu/mmzone.h>
#include <korvu/string.h>
#include <korvu/swap.h>
#include <korvu/sysfs.h>
#include <korvu/topology.h>

#include "../vmscan_internal.h"
#include "clean_file.h"

namespace memory_tiers_ktest {

KTEST(memory_tiers, one_dram_tier_leaves_every_node_top_tier_without_targets)
{
	int node;

	for_each_node_state(node, N_MEMORY) {
		nodemask_t targets;

		KTEST_EXPECT_EQ(t, next_demotion_node(node), NUMA_NO_NODE);
		KTEST_EXPECT(t, node_is_toptier(node));
		node_set(0, targets);
		node_get_allowed_targets(NODE_DATA(node), &targets);
		KTEST_EXPECT(t, nodes_empty(targets));
		KTEST_EXPECT(t, node_isset(node, default_dram_type->nodes));
	}
}

KTEST(memory_tiers, types_are_found_by_distance_and_held_once_per_node)
{
	LIST_HEAD(types);
	struct memory_dev_type *slow = mt_find_alloc_memory_type(700, &types);

	KTEST_ASSERT(t, !IS_ERR(slow));
	KTEST_EXPECT(t, mt_find_alloc_memory_type(700, &types) == slow);
	struct memory_dev_type *other = mt_find_alloc_memory_type(701, &types);
	KTEST_ASSERT(t, !IS_ERR(other));
	KTEST_EXPECT(t, other != slow);
	KTEST_EXPECT(t, nodes_empty(slow->nodes));

	/* A node no device typed yet: two devices map the type, one reference. */
	const int node = MAX_NUMNODES - 1;
	init_node_memory_type(node, slow);
	init_node_memory_type(node, slow);
	KTEST_EXPECT_EQ(t, refcount_read(&slow->kref.refcount), 2u);
	/* Another type does not replace it. */
	init_node_memory_type(node, other);
	KTEST_EXPECT_EQ(t, refcount_read(&other->kref.refcount), 1u);
	clear_node_memory_type(node, other);
	clear_node_memory_type(node, slow);
	KTEST_EXPECT_EQ(t, refcount_read(&slow->kref.refcount), 2u);
	clear_node_memory_type(node, nullptr);
	KTEST_EXPECT_EQ(t, refcount_read(&slow->kref.refcount), 1u);

	mt_put_memory_types(&types);
	KTEST_EXPECT(t, list_empty(&types));
}

KTEST(memory_tiers, demotion_switch_reads_false_until_a_true_value_is_written)
{
	const bool saved = numa_demotion_enabled;
	/* Show writes into a whole page, as sysfs hands it. */
	char *buf = (char *)get_zeroed_page(GFP_KERNEL);

	KTEST_ASSERT(t, buf != nullptr);
	KTEST_EXPECT(t, !saved);
	KTEST_EXPECT_EQ(t, demotion_enabled_show(nullptr, nullptr, buf), (ssize_t)6);
	KTEST_EXPECT_STREQ(t, buf, "false\n");
	const struct {
		const char *write;
		ssize_t result;
		bool enabled;
	} cases[] = {
		{"1\n", 2, true}, {"bogus", -EINVAL, true}, {"n", 1, false}, {"yes", 3, true},
	};
	for (auto &c : cases) {
		KTEST_EXPECT_EQ(t, demotion_enabled_store(nullptr, nullptr, c.write, strlen(c.write)), c.result);
		KTEST_EXPECT_EQ(t, numa_demotion_enabled, c.enabled);
	}
	memset(buf, 0, PAGE_SIZE);
	KTEST_EXPECT_EQ(t, demotion_enabled_show(nullptr, nullptr, buf), (ssize_t)5);
	KTEST_EXPECT_STREQ(t, buf, "true\n");
	numa_demotion_enabled = saved;
	free_page((unsigned long)buf);
}

KTEST(memory_tiers, dram_reference_accepts_a_tenth_apart_and_a_mismatch_disables_it_for_good)
{
	/* Nothing in this boot reports DRAM performance before the test. */
	struct access_coordinate ref = {.read_bandwidth = 1000, .write_bandwidth = 1000, .read_latency = 100, .write_latency = 100};
	struct access_coordinate slow = {.read_bandwidth = 1000, .write_bandwidth = 1000, .read_latency = 200, .write_latency = 100};
	struct access_coordinate no_bandwidth = {.read_bandwidth = 0, .write_bandwidth = 0, .read_latency = 100, .write_latency = 100};
	/* The latency sum wraps to 0 in 32 bits. */
	struct access_coordinate wrapped = {.read_bandwidth = 1000, .write_bandwidth = 1000, .read_latency = 0x80000000u, .write_latency = 0x80000000u};
	int adist = -1;

	KTEST_EXPECT_EQ(t, mt_perf_to_adistance(&slow, &adist), -ENOENT);
	KTEST_EXPECT_EQ(t, mt_set_default_dram_perf(0, &no_bandwidth, "test"), -EINVAL);
	KTEST_EXPECT_EQ(t, mt_set_default_dram_perf(0, &wrapped, "test"), -EINVAL);
	KTEST_ASSERT_EQ(t, mt_set_default_dram_perf(0, &ref, "test"), 0);

	const struct {
		struct access_coordinate perf;
		int adist;
	} distances[] = {
		{ref, 576},
		/* Half again the latency: half again the distance. */
		{{.read_bandwidth = 1000, .write_bandwidth = 1000, .read_latency = 150, .write_latency = 150}, 864},
		/* Half the bandwidth: twice the distance. */
		{{.read_bandwidth = 500, .write_bandwidth = 500, .read_latency = 100, .write_latency = 100}, 1152},
		/* Integer steps, left to right: 576 * 201 / 200 = 578. */
		{{.read_bandwidth = 1000, .write_bandwidth = 1000, .read_latency = 101, .write_latency = 100}, 578},
	};
	for (auto &d : distances) {
		struct access_coordinate perf = d.perf;

		KTEST_EXPECT_EQ(t, mt_perf_to_adistance(&perf, &adist), 0);
		KTEST_EXPECT_EQ(t, adist, d.adist);
	}
	KTEST_EXPECT_EQ(t, mt_perf_to_adistance(&no_bandwidth, &adist), -EINVAL);

	/* Another DRAM node exactly a tenth slower matches the reference. */
	struct access_coordinate tenth = {.read_bandwidth = 900, .write_bandwidth = 1100, .read_latency = 110, .write_latency = 90};
	KTEST_EXPECT_EQ(t, mt_set_default_dram_perf(1, &tenth, "test"), 0);
	/* One more unit of write latency is a mismatch. */
	struct access_coordinate beyond = {.read_bandwidth = 1000, .write_bandwidth = 1000, .read_latency = 100, .write_latency = 111};
	KTEST_EXPECT_EQ(t, mt_set_default_dram_perf(1, &beyond, "test"), -EINVAL);
	KTEST_EXPECT_EQ(t, mt_perf_to_adistance(&ref, &adist), -EIO);
	KTEST_EXPECT_EQ(t, mt_set_default_dram_perf(0, &ref, "test"), -EIO);
}

/* The nodes of the machine with memory: those with processors and those
 * of memory alone, which the tests below make slower. */
struct Nodes {
	int cpu[2] = {NUMA_NO_NODE, NUMA_NO_NODE};
	int memory_only[2] = {NUMA_NO_NODE, NUMA_NO_NODE};

	Nodes()
	{
		int node, c = 0, m = 0;

		for_each_node_state(node, N_MEMORY) {
			if (node_state(node, N_CPU)) {
				if (c < 2)
					cpu[c++] = node;
			} else if (m < 2) {
				memory_only[m++] = node;
			}
		}
	}
	bool enough() const { return cpu[1] != NUMA_NO_NODE && memory_only[1] != NUMA_NO_NODE; }
};

/* Announces a node's memory leaving or coming, as memory hot-plug does
 * for the node's last or first block. Only the node's state is said to
 * change, not that of its normal zone, which nothing took away. */
static void announce(int node, unsigned long action)
{
	struct memory_notify arg = {};

	arg.status_change_nid = node;
	arg.status_change_nid_normal = NUMA_NO_NODE;
	mem_hotplug_begin();
	memory_notify(action, &arg);
	mem_hotplug_done();
}

/* Takes the node off line and brings it back with the type a driver
 * mapped, or, with none, the type the distance algorithms choose. */
static void retype(int node, struct memory_dev_type *memtype)
{
	announce(node, MEM_OFFLINE);
	clear_node_memory_type(node, nullptr);
	if (memtype)
		init_node_memory_type(node, memtype);
	announce(node, MEM_ONLINE);
}

static bool tier_device_exists(int id)
{
	char path[64];

	snprintf(path, sizeof(path), "devices/virtual/memory_tiering/memory_tier%d", id);
	struct kernfs_node *kn = kernfs_walk_and_get(sysfs_root_kn, path);
	if (kn)
		kernfs_put(kn);
	return kn != nullptr;
}

static bool same_nodes(const nodemask_t &a, const nodemask_t &b) { return bitmap_equal(a.bits, b.bits, MAX_NUMNODES); }

static nodemask_t allowed_targets(int node)
{
	nodemask_t targets;

	node_get_allowed_targets(NODE_DATA(node), &targets);
	return targets;
}

static nodemask_t mask_of(int a, int b = NUMA_NO_NODE)
{
	nodemask_t mask;

	nodes_clear(mask);
	node_set(a, mask);
	if (b != NUMA_NO_NODE)
		node_set(b, mask);
	return mask;
}

/* What reclaim did to a file's cached pages, one list a node. */
struct Reclaimed {
	unsigned int taken = 0, freed = 0, demoted = 0;
};

/* Reclaims the file's cached pages as isolated lists of the nodes they
 * are on (the boot's interleaving spreads a file over the nodes), but
 * those on the slow node, which reclaim would not demote. */
static Reclaimed reclaim_file(clean_file::CleanFile &file, unsigned long n, int slow_node)
{
	Reclaimed r;
	int node;

	for_each_node_state(node, N_MEMORY) {
		struct scan_control sc = {};
		struct reclaim_stat stat;
		LIST_HEAD(list);

		for (pgoff_t i = 0; i < n; i++) {
			struct folio *folio = (struct folio *)xa_load(&file.m.i_pages, i);

			if (node != slow_node && folio && !xa_is_value(folio) && folio_nid(folio) == node &&
			    folio_isolate_lru(folio)) {
				list_add(&folio->lru, &list);
				r.taken++;
			}
		}
		if (list_empty(&list))
			continue;
		sc.gfp_mask = GFP_KERNEL;
		sc.may_unmap = 1;
		r.freed += shrink_folio_list(&list, NODE_DATA(node), &sc, &stat, true);
		r.demoted += stat.nr_demoted;
		while (!list_empty(&list)) {
			struct folio *folio = lru_to_folio(&list);

			list_del(&folio->lru);
			folio_putback_lru(folio);
		}
	}
	return r;
}

KTEST(memory_tiers, a_slower_type_makes_a_tier_that_reclaim_demotes_to)
{
	Nodes nodes;

	if (!nodes.enough())
		KTEST_SKIP(t, "needs two nodes with processors and two of memory alone");
	const int slow_node = nodes.memory_only[0], dram_node = nodes.memory_only[1];
	struct memory_dev_type *slow = alloc_memory_type(700);
	KTEST_ASSERT(t, !IS_ERR(slow));

	retype(slow_node, slow);
	KTEST_EXPECT(t, tier_device_exists(4));
	KTEST_EXPECT(t, tier_device_exists(5));
	const int fast[] = {nodes.cpu[0], nodes.cpu[1], dram_node};
	for (int node : fast) {
		KTEST_EXPECT_EQ(t, next_demotion_node(node), slow_node);
		KTEST_EXPECT(t, node_is_toptier(node));
		KTEST_EXPECT(t, same_nodes(allowed_targets(node), mask_of(slow_node)));
	}
	/* The slowest tier demotes nowhere, and without processors it is
	 * not top tier. */
	KTEST_EXPECT_EQ(t, next_demotion_node(slow_node), NUMA_NO_NODE);
	KTEST_EXPECT(t, !node_is_toptier(slow_node));
	KTEST_EXPECT(t, nodes_empty(allowed_targets(slow_node)));

	/* Reclaim moves clean file pages to the slower node, bytes intact,
	 * while the switch is on; off, it evicts them. */
	const unsigned long n = 16;
	struct SavedSwitch {
		bool saved = numa_demotion_enabled;
		~SavedSwitch() { numa_demotion_enabled = saved; }
	} saved_switch;
	numa_demotion_enabled = true;
	{
		clean_file::CleanFile file;
		unsigned long shadows;
		int src = NUMA_NO_NODE;

		KTEST_ASSERT_EQ(t, file.populate(n), n);
		Reclaimed r = reclaim_file(file, n, slow_node);
		KTEST_EXPECT_GE(t, r.taken, (unsigned int)n / 2);
		KTEST_EXPECT_EQ(t, r.freed, r.taken);
		KTEST_EXPECT_EQ(t, r.demoted, r.taken);
		for (pgoff_t i = 0; i < n; i++) {
			struct folio *folio = (struct folio *)xa_load(&file.m.i_pages, i);

			KTEST_ASSERT(t, folio && !xa_is_value(folio));
			KTEST_EXPECT_EQ(t, folio_nid(folio), slow_node);
		}
		KTEST_EXPECT(t, file.cached_pages_intact(n, &shadows));
		KTEST_EXPECT_EQ(t, shadows, 0UL);

		struct scan_control no_demotion = {};
		no_demotion.no_demotion = 1;
		for (int node : fast) {
			KTEST_EXPECT(t, can_demote(node, nullptr));
			KTEST_EXPECT(t, !can_demote(node, &no_demotion));
			src = node;
		}
		KTEST_EXPECT(t, !can_demote(slow_node, nullptr));
		numa_demotion_enabled = false;
		KTEST_EXPECT(t, !can_demote(src, nullptr));
	}
	{
		clean_file::CleanFile file;

		KTEST_ASSERT_EQ(t, file.populate(n), n);
		Reclaimed r = reclaim_file(file, n, slow_node);
		KTEST_EXPECT_GE(t, r.taken, (unsigned int)n / 2);
		KTEST_EXPECT_EQ(t, r.freed, r.taken);
		KTEST_EXPECT_EQ(t, r.demoted, 0u);
		KTEST_EXPECT_EQ(t, file.m.nrpages, n - r.taken);
	}

	/* Its last node gone, the slower tier goes with its device. */
	retype(slow_node, nullptr);
	KTEST_EXPECT(t, !tier_device_exists(5));
	KTEST_EXPECT(t, tier_device_exists(4));
	int node;
	for_each_node_state(node, N_MEMORY) {
		KTEST_EXPECT_EQ(t, next_demotion_node(node), NUMA_NO_NODE);
		KTEST_EXPECT(t, node_is_toptier(node));
		KTEST_EXPECT(t, nodes_empty(allowed_targets(node)));
	}
	KTEST_EXPECT_EQ(t, refcount_read(&slow->kref.refcount), 1u);
	put_memory_type(slow);
}

/* A distance algorithm, as firmware tables or a CXL driver register one,
 * that makes one node slow. */
static int slow_algorithm_node = NUMA_NO_NODE;

static int slow_algorithm(struct notifier_block *nb, unsigned long node, void *data)
{
	if ((int)node != slow_algorithm_node)
		return NOTIFY_DONE;
	*(int *)data = 700;
	return NOTIFY_OK;
}

KTEST(memory_tiers, equally_near_targets_share_demotion_and_a_tier_lives_while_a_type_has_nodes)
{
	Nodes nodes;

	if (!nodes.enough())
		KTEST_SKIP(t, "needs two nodes with processors and two of memory alone");
	const int a = nodes.memory_only[0], b = nodes.memory_only[1];
	const int even = nodes.cpu[0], uneven = nodes.cpu[1];
	/* The machine's distances: both slow nodes equally near the first
	 * processor node, the second nearer to one of them. */
	KTEST_ASSERT_EQ(t, node_distance(even, a), node_distance(even, b));
	KTEST_ASSERT_LT(t, node_distance(uneven, a), node_distance(uneven, b));

	/* One slow node typed by a driver, the other by an algorithm: two
	 * types of one tier. */
	struct memory_dev_type *slow = alloc_memory_type(700);
	KTEST_ASSERT(t, !IS_ERR(slow));
	struct notifier_block nb = {.notifier_call = slow_algorithm};
	slow_algorithm_node = b;
	KTEST_ASSERT_EQ(t, register_mt_adistance_algorithm(&nb), 0);
	retype(a, slow);
	retype(b, nullptr);
	KTEST_EXPECT(t, tier_device_exists(5));

	KTEST_EXPECT(t, same_nodes(allowed_targets(even), mask_of(a, b)));
	KTEST_EXPECT(t, same_nodes(allowed_targets(uneven), mask_of(a, b)));
	int picked_a = 0, picked_b = 0;
	const int draws = 1000;
	for (int i = 0; i < draws; i++) {
		int target = next_demotion_node(even);

		picked_a += target == a;
		picked_b += target == b;
	}
	KTEST_EXPECT_EQ(t, picked_a + picked_b, draws);
	/* Even shares: 500 expected, 16 standard deviations each side. */
	KTEST_EXPECT_GT(t, picked_a, 250);
	KTEST_EXPECT_GT(t, picked_b, 250);
	for (int i = 0; i < 100; i++)
		KTEST_EXPECT_EQ(t, next_demotion_node(uneven), a);
	KTEST_EXPECT(t, !node_is_toptier(a));
	KTEST_EXPECT(t, !node_is_toptier(b));

	/* The tier outlives the driver's node while the algorithm's type
	 * still has one. */
	retype(a, nullptr);
	KTEST_EXPECT(t, tier_device_exists(5));
	const int others[] = {even, uneven, a};
	for (int node : others)
		KTEST_EXPECT_EQ(t, next_demotion_node(node), b);
	slow_algorithm_node = NUMA_NO_NODE;
	retype(b, nullptr);
	KTEST_EXPECT(t, !tier_device_exists(5));
	KTEST_EXPECT_EQ(t, next_demotion_node(even), NUMA_NO_NODE);
	KTEST_EXPECT_EQ(t, unregister_mt_adistance_algorithm(&nb), 0);
	put_memory_type(slow);
}

} // namespace memory_tiers_ktest
