// Scheduler topology: root domains, scheduling domains and their
// partitions.
//
// The CPUs are divided into disjoint partitions. Each partition has a root
// domain (the real-time overload masks and priority map, the deadline
// bandwidth pool) and, for each of its CPUs, a chain of scheduling domains
// built from the topology levels (SMT siblings, cluster, last-level cache,
// node), each with a ring of groups for the balancer. CPUs in no partition
// sit on def_root_domain without domains.
//
// Building and replacing partitions runs under sched_domains_mutex with
// CPU hot-plug held off; the scratch masks and the per-level build arrays
// belong to whoever holds it. Chains and root domains are published with
// RCU assignments and freed after a grace period; readers walk them under
// the RCU read lock. Groups and capacity records are shared by the CPUs of
// a level and reference counted.
//
// Above the package the chains continue with one level per distinct node
// distance: the firmware's distance table becomes a sorted list of
// distances and, per level and node, the CPUs within that distance. Both
// are published with RCU and rebuilt when a node gets its first CPU or
// loses its last one.
#include "sched.h"

#include <arch/processor.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/init.h>
#include <korvu/jiffies.h>
#include <korvu/kstrtox.h>
#include <korvu/mempolicy.h>
#include <korvu/nodemask.h>
#include <korvu/printk.h>
#include <korvu/sched/isolation.h>
#include <korvu/sched/topology.h>
#include <korvu/slab.h>
#include <korvu/topology.h>

extern "C" {

/* --- State --- */

struct root_domain def_root_domain;
DEFINE_MUTEX(sched_domains_mutex);

int default_relax_domain_level = -1;
int sched_domain_level_max;
struct static_key_false sched_asym_cpucapacity = STATIC_KEY_FALSE_INIT;
struct static_key_false sched_cluster_active = STATIC_KEY_FALSE_INIT;
/* Whether attached chains are printed ("sched_verbose"). */
bool sched_debug_verbose;

DEFINE_PER_CPU(struct sched_domain *, sd_llc);
DEFINE_PER_CPU(int, sd_llc_size);
DEFINE_PER_CPU(int, sd_llc_id);
DEFINE_PER_CPU(int, sd_share_id);
DEFINE_PER_CPU(struct sched_domain_shared *, sd_llc_shared);
DEFINE_PER_CPU(struct sched_domain *, sd_numa);
DEFINE_PER_CPU(struct sched_domain *, sd_asym_packing);
DEFINE_PER_CPU(struct sched_domain *, sd_asym_cpucapacity);

const struct sd_flag_debug sd_flag_debug[SD_FLAG_CNT] = {
	{ SD_META_SHARED_CHILD | SD_META_NEEDS_GROUPS, "SD_BALANCE_NEWIDLE" },
	{ SD_META_SHARED_CHILD | SD_META_NEEDS_GROUPS, "SD_BALANCE_EXEC" },
	{ SD_META_SHARED_CHILD | SD_META_NEEDS_GROUPS, "SD_BALANCE_FORK" },
	{ SD_META_SHARED_CHILD | SD_META_NEEDS_GROUPS, "SD_BALANCE_WAKE" },
	{ SD_META_SHARED_CHILD, "SD_WAKE_AFFINE" },
	{ SD_META_SHARED_PARENT | SD_META_NEEDS_GROUPS, "SD_ASYM_CPUCAPACITY" },
	{ SD_META_SHARED_PARENT | SD_META_NEEDS_GROUPS, "SD_ASYM_CPUCAPACITY_FULL" },
	{ SD_META_SHARED_CHILD | SD_META_NEEDS_GROUPS, "SD_SHARE_CPUCAPACITY" },
	{ SD_META_NEEDS_GROUPS, "SD_CLUSTER" },
	{ SD_META_SHARED_CHILD | SD_META_NEEDS_GROUPS, "SD_SHARE_LLC" },
	{ SD_META_SHARED_PARENT | SD_META_NEEDS_GROUPS, "SD_SERIALIZE" },
	{ SD_META_NEEDS_GROUPS, "SD_ASYM_PACKING" },
	{ SD_META_NEEDS_GROUPS, "SD_PREFER_SIBLING" },
	{ SD_META_SHARED_PARENT | SD_META_NEEDS_GROUPS, "SD_OVERLAP" },
	{ SD_META_SHARED_PARENT | SD_META_NEEDS_GROUPS, "SD_NUMA" },
};

} // extern "C"

/* Partitions, all under sched_domains_mutex. */
static cpumask_var_t *doms_cur;
static int ndoms_cur;
static struct sched_domain_attr *dattr_cur;
static cpumask_var_t fallback_doms;
static cpumask_var_t sched_domains_tmpmask;
static cpumask_var_t sched_domains_tmpmask2;
/* The NUMA level whose mask the NUMA levels' functions return. */
static int sched_domains_curr_level;
/* Set once the multiprocessor set-up has built the first domains. */
bool sched_smp_initialized;

static inline unsigned int flag_meta(int flag) { return sd_flag_debug[__builtin_ctz((unsigned int)flag)].meta_flags; }

/* The flags whose meta says "set on the child too". */
static constexpr int sd_shared_child_mask(void)
{
	return SD_BALANCE_NEWIDLE | SD_BALANCE_EXEC | SD_BALANCE_FORK | SD_BALANCE_WAKE | SD_WAKE_AFFINE |
	       SD_SHARE_CPUCAPACITY | SD_SHARE_LLC;
}

static int __init sched_verbose_setup(char *str)
{
	sched_debug_verbose = true;
	return 1;
}
__setup("sched_verbose", sched_verbose_setup);

static int __init setup_relax_domain_level(char *str)
{
	if (kstrtoint(str, 0, &default_relax_domain_level))
		pr_warn("Unable to set relax_domain_level\n");
	return 1;
}
__setup("relax_domain_level=", setup_relax_domain_level);

/* --- Topology levels --- */

static bool same_core(const struct cpuinfo_topology *a, const struct cpuinfo_topology *b)
{
	return a->pkg_id == b->pkg_id && a->die_id == b->die_id && a->core_id == b->core_id;
}

extern "C" {

int cpu_smt_flags(void) { return SD_SHARE_CPUCAPACITY | SD_SHARE_LLC; }
int cpu_cluster_flags(void) { return SD_CLUSTER | SD_SHARE_LLC; }
int cpu_core_flags(void) { return SD_SHARE_LLC; }
int cpu_numa_flags(void) { return SD_NUMA; }

/* The online hardware threads of cpu's core, itself included, from the
 * identification directly, so that it answers the same whichever side of
 * the sibling map's linking a CPU coming or going stands. */
unsigned int cpu_smt_threads_online(int cpu)
{
	const struct cpuinfo_topology *a = &per_cpu(cpu_info, cpu).topo;
	unsigned int j, n = 0;

	for_each_online_cpu(j)
		if ((int)j == cpu || same_core(a, &per_cpu(cpu_info, j).topo))
			n++;
	return n;
}

/* The CPUs of the CPU's node; every CPU while nodes are not known. */
const struct cpumask *cpu_cpu_mask(int cpu)
{
	int node = cpu_to_node(cpu);

	return node < 0 ? cpu_possible_mask : cpumask_of_node(node);
}

} // extern "C"

static struct sched_domain_topology_level default_topology[] = {
	SDTL_INIT(cpu_smt_mask, cpu_smt_flags, SMT),
	SDTL_INIT(cpu_clustergroup_mask, cpu_cluster_flags, CLS),
	SDTL_INIT(cpu_coregroup_mask, cpu_core_flags, MC),
	SDTL_INIT(cpu_cpu_mask, nullptr, PKG),
	{},
};

static struct sched_domain_topology_level *sched_domain_topology = default_topology;
static struct sched_domain_topology_level *sched_domain_topology_saved;

#define for_each_sd_topology(tl) for (tl = sched_domain_topology; tl->mask; tl++)

extern "C" {

void set_sched_topology(struct sched_domain_topology_level *tl)
{
	if (WARN_ON_ONCE(sched_smp_initialized))
		return;
	sched_domain_topology = tl;
	sched_domain_topology_saved = nullptr;
}

} // extern "C"

/* --- NUMA levels --- */

extern "C" {

int __rcu *sched_domains_numa_distance;
int sched_domains_numa_levels;
struct cpumask **__rcu *sched_domains_numa_masks;
int sched_max_numa_distance;
enum numa_topology_type sched_numa_topology_type;

} // extern "C"

/* Levels in the published mask array, which the reset frees even when the
 * set-up stopped before counting them in sched_domains_numa_levels. */
static int numa_masks_nr_levels;

/* Node distances fit in a byte; 10 is the local distance. */
static constexpr int NR_DISTANCE_VALUES = 256;

/* The nodes with CPUs, but the one going offline. */
#define for_each_cpu_node_but(n, nbut)        \
	for_each_node_state(n, N_CPU)         \
		if ((int)(n) == (nbut))       \
			continue;             \
		else

/* The distance table as the firmware gave it, once per boot. */
static void sched_numa_warn(const char *str)
{
	static bool done;
	unsigned int i, j;

	if (done)
		return;
	done = true;

	pr_warn("ERROR: %s\n\n", str);
	for (i = 0; i < nr_node_ids; i++) {
		pr_warn("  ");
		for (j = 0; j < nr_node_ids; j++) {
			if (!node_state((int)i, N_CPU) || !node_state((int)j, N_CPU))
				pr_cont("(%02d) ", node_distance((int)i, (int)j));
			else
				pr_cont(" %02d  ", node_distance((int)i, (int)j));
		}
		pr_cont("\n");
	}
	pr_warn("\n");
}

static void free_numa_masks(struct cpumask ***masks, int nr_levels)
{
	if (!masks)
		return;
	for (int i = 0; i < nr_levels; i++) {
		if (!masks[i])
			continue;
		for (unsigned int j = 0; j < nr_node_ids; j++)
			kfree(masks[i][j]);
		kfree(masks[i]);
	}
	kfree(masks);
}

/* Level i of node j: the CPUs of every node within distance i of j. */
static struct cpumask ***alloc_numa_masks(const int *distances, int nr_levels, int offline_node)
{
	struct cpumask ***masks;
	unsigned int j, k;

	masks = (struct cpumask ***)kcalloc((size_t)nr_levels, sizeof(*masks), GFP_KERNEL);
	if (!masks)
		return nullptr;
	for (int i = 0; i < nr_levels; i++) {
		masks[i] = (struct cpumask **)kcalloc(nr_node_ids, sizeof(*masks[i]), GFP_KERNEL);
		if (!masks[i])
			goto fail;
		for_each_cpu_node_but(j, offline_node) {
			struct cpumask *mask = (struct cpumask *)kzalloc(cpumask_size(), GFP_KERNEL);

			if (!mask)
				goto fail;
			masks[i][j] = mask;
			for_each_cpu_node_but(k, offline_node) {
				if (sched_debug_verbose && node_distance((int)j, (int)k) != node_distance((int)k, (int)j))
					sched_numa_warn("Node-distance not symmetric");
				if (node_distance((int)j, (int)k) > distances[i])
					continue;
				cpumask_or(mask, mask, cpumask_of_node((int)k));
			}
		}
	}
	return masks;
fail:
	free_numa_masks(masks, nr_levels);
	return nullptr;
}

/* Whether the two farthest nodes have a common nearer neighbour. */
static void init_numa_topology_type(int offline_node)
{
	int n = sched_max_numa_distance;
	unsigned int a, b, c;

	if (sched_domains_numa_levels <= 2) {
		sched_numa_topology_type = NUMA_DIRECT;
		return;
	}
	for_each_cpu_node_but(a, offline_node) {
		for_each_cpu_node_but(b, offline_node) {
			if (node_distance((int)a, (int)b) < n)
				continue;
			/* The first farthest pair decides. */
			for_each_cpu_node_but(c, offline_node) {
				if (node_distance((int)a, (int)c) < n && node_distance((int)b, (int)c) < n) {
					sched_numa_topology_type = NUMA_GLUELESS_MESH;
					return;
				}
			}
			sched_numa_topology_type = NUMA_BACKPLANE;
			return;
		}
	}
	pr_err("Failed to find a NUMA topology type, defaulting to DIRECT\n");
	sched_numa_topology_type = NUMA_DIRECT;
}

extern "C" {

const struct cpumask *sd_numa_mask(int cpu)
{
	return sched_domains_numa_masks[sched_domains_curr_level][cpu_to_node(cpu)];
}

void sched_init_numa(int offline_node)
{
	struct sched_domain_topology_level *tl;
	unsigned long *distance_map;
	struct cpumask ***masks;
	int nr_levels, *distances;
	unsigned int i, j;
	int n;

	distance_map = bitmap_zalloc(NR_DISTANCE_VALUES, GFP_KERNEL);
	if (!distance_map)
		return;
	for_each_cpu_node_but(i, offline_node) {
		for_each_cpu_node_but(j, offline_node) {
			int distance = node_distance((int)i, (int)j);

			if (distance < LOCAL_DISTANCE || distance >= NR_DISTANCE_VALUES) {
				sched_numa_warn("Invalid distance value range");
				bitmap_free(distance_map);
				return;
			}
			__set_bit((unsigned long)distance, distance_map);
		}
	}
	nr_levels = (int)bitmap_weight(distance_map, NR_DISTANCE_VALUES);
	/* No node with CPUs: nothing to build on. */
	if (!nr_levels) {
		bitmap_free(distance_map);
		return;
	}
	distances = (int *)kcalloc((size_t)nr_levels, sizeof(*distances), GFP_KERNEL);
	if (!distances) {
		bitmap_free(distance_map);
		return;
	}
	n = 0;
	for_each_set_bit(i, distance_map, NR_DISTANCE_VALUES)
		distances[n++] = (int)i;
	rcu_assign_pointer(sched_domains_numa_distance, distances);
	bitmap_free(distance_map);

	/* No reader may use the masks before they are complete. */
	sched_domains_numa_levels = 0;
	masks = alloc_numa_masks(distances, nr_levels, offline_node);
	if (!masks)
		return;
	numa_masks_nr_levels = nr_levels;
	rcu_assign_pointer(sched_domains_numa_masks, masks);

	for (n = 0; sched_domain_topology[n].mask; n++)
		;
	tl = (struct sched_domain_topology_level *)kcalloc((size_t)(n + nr_levels + 1), sizeof(*tl), GFP_KERNEL);
	if (!tl)
		return;
	for (n = 0; sched_domain_topology[n].mask; n++)
		tl[n] = sched_domain_topology[n];
	/* The node itself, usually the same span as the package and then
	 * dropped as degenerate; above it one overlapping level per
	 * distance. */
	tl[n++] = (struct sched_domain_topology_level){ .mask = sd_numa_mask, .numa_level = 0, .name = "NODE" };
	for (int level = 1; level < nr_levels; level++, n++)
		tl[n] = (struct sched_domain_topology_level){
			.mask = sd_numa_mask,
			.sd_flags = cpu_numa_flags,
			.flags = TL_OVERLAP,
			.numa_level = level,
			.name = "NUMA",
		};

	sched_domain_topology_saved = sched_domain_topology;
	sched_domain_topology = tl;
	sched_domains_numa_levels = nr_levels;
	WRITE_ONCE(sched_max_numa_distance, distances[nr_levels - 1]);
	init_numa_topology_type(offline_node);
}

} // extern "C"

static void sched_reset_numa(void)
{
	struct cpumask ***masks;
	int *distances;

	sched_domains_numa_levels = 0;
	sched_max_numa_distance = 0;
	sched_numa_topology_type = NUMA_DIRECT;
	distances = sched_domains_numa_distance;
	rcu_assign_pointer(sched_domains_numa_distance, nullptr);
	masks = sched_domains_numa_masks;
	rcu_assign_pointer(sched_domains_numa_masks, nullptr);
	if (distances || masks) {
		synchronize_rcu();
		kfree(distances);
		free_numa_masks(masks, numa_masks_nr_levels);
		numa_masks_nr_levels = 0;
	}
	if (sched_domain_topology_saved) {
		kfree(sched_domain_topology);
		sched_domain_topology = sched_domain_topology_saved;
		sched_domain_topology_saved = nullptr;
	}
}

extern "C" {

void sched_update_numa(int cpu, bool online)
{
	int node = cpu_to_node(cpu);

	/* Only the first CPU of a node coming, or its last going, changes
	 * which distances exist. */
	if (cpumask_weight(cpumask_of_node(node)) != 1)
		return;
	sched_reset_numa();
	sched_init_numa(online ? NUMA_NO_NODE : node);
}

void sched_domains_numa_masks_set(unsigned int cpu)
{
	int node = cpu_to_node((int)cpu);

	for (int i = 0; i < sched_domains_numa_levels; i++) {
		for (unsigned int j = 0; j < nr_node_ids; j++) {
			struct cpumask *mask = sched_domains_numa_masks[i][j];

			if (!node_state((int)j, N_CPU) || !mask)
				continue;
			if (node_distance((int)j, node) <= sched_domains_numa_distance[i])
				cpumask_set_cpu(cpu, mask);
		}
	}
}

void sched_domains_numa_masks_clear(unsigned int cpu)
{
	for (int i = 0; i < sched_domains_numa_levels; i++) {
		for (unsigned int j = 0; j < nr_node_ids; j++) {
			if (sched_domains_numa_masks[i][j])
				cpumask_clear_cpu(cpu, sched_domains_numa_masks[i][j]);
		}
	}
}

bool find_numa_distance(int distance)
{
	bool found = false;
	int *distances;

	if (distance == node_distance(0, 0))
		return true;
	rcu_read_lock();
	distances = rcu_dereference(sched_domains_numa_distance);
	if (distances) {
		for (int i = 0; i < sched_domains_numa_levels; i++) {
			if (distances[i] == distance) {
				found = true;
				break;
			}
		}
	}
	rcu_read_unlock();
	return found;
}

int sched_numa_find_closest(const struct cpumask *cpus, int cpu)
{
	int node = cpu_to_node(cpu), found = (int)nr_cpu_ids;
	struct cpumask ***masks;

	if (node < 0)
		return found;
	rcu_read_lock();
	masks = rcu_dereference(sched_domains_numa_masks);
	for (int i = 0; masks && i < sched_domains_numa_levels; i++) {
		unsigned int c;

		if (!masks[i][node])
			break;
		c = cpumask_any_and(cpus, masks[i][node]);
		if (c < nr_cpu_ids) {
			found = (int)c;
			break;
		}
	}
	rcu_read_unlock();
	return found;
}

} // extern "C"

/* The k-th CPU of cpus in a but not in b (b may be null). */
static unsigned int nth_cpu_and_not(const struct cpumask *cpus, const struct cpumask *a, const struct cpumask *b,
				    unsigned int k)
{
	unsigned int cpu;

	for_each_cpu_and(cpu, cpus, a) {
		if (b && cpumask_test_cpu(cpu, b))
			continue;
		if (!k--)
			return cpu;
	}
	return nr_cpu_ids;
}

extern "C" {

unsigned int sched_numa_find_nth_cpu(const struct cpumask *cpus, int cpu, int node)
{
	unsigned int ret = nr_cpu_ids, k = (unsigned int)cpu;
	struct cpumask ***masks;
	int lo, hi;

	if (node == NUMA_NO_NODE)
		return cpumask_nth_and(k, cpus, cpu_online_mask);

	rcu_read_lock();
	node = numa_nearest_node(node, N_CPU);
	masks = rcu_dereference(sched_domains_numa_masks);
	if (!masks || node < 0)
		goto unlock;

	/* The lowest level that holds more than k CPUs of cpus: counts only
	 * grow with the level. */
	lo = 0;
	hi = sched_domains_numa_levels;
	while (lo < hi) {
		int mid = lo + (hi - lo) / 2;

		if (cpumask_weight_and(cpus, masks[mid][node]) <= k)
			lo = mid + 1;
		else
			hi = mid;
	}
	if (lo >= sched_domains_numa_levels)
		goto unlock;
	if (lo == 0) {
		ret = cpumask_nth_and(k, cpus, masks[0][node]);
	} else {
		/* The CPUs one hop nearer are counted already. */
		unsigned int w = cpumask_weight_and(cpus, masks[lo - 1][node]);

		ret = nth_cpu_and_not(cpus, masks[lo][node], masks[lo - 1][node], k - w);
	}
unlock:
	rcu_read_unlock();
	return ret;
}

const struct cpumask *sched_numa_hop_mask(unsigned int node, unsigned int hops)
{
	struct cpumask ***masks;

	if (node >= nr_node_ids || hops >= (unsigned int)sched_domains_numa_levels)
		return (const struct cpumask *)ERR_PTR(-EINVAL);
	masks = rcu_dereference(sched_domains_numa_masks);
	if (!masks)
		return (const struct cpumask *)ERR_PTR(-EBUSY);
	return masks[hops][node];
}

} // extern "C"

/* --- Root domains --- */

extern "C" {

int init_rootdomain(struct root_domain *rd)
{
	if (!zalloc_cpumask_var(&rd->span, GFP_KERNEL))
		goto out;
	if (!zalloc_cpumask_var(&rd->online, GFP_KERNEL))
		goto free_span;
	if (!zalloc_cpumask_var(&rd->dlo_mask, GFP_KERNEL))
		goto free_online;
	if (!zalloc_cpumask_var(&rd->rto_mask, GFP_KERNEL))
		goto free_dlo_mask;
	rd->rto_cpu = -1;
	raw_spin_lock_init(&rd->rto_lock);
	rd->rto_push_work = IRQ_WORK_INIT_HARD(rto_push_irq_work_func);
	rd->visit_gen = 0;
	init_dl_bw(&rd->dl_bw);
	if (cpudl_init(&rd->cpudl) != 0)
		goto free_rto_mask;
	if (cpupri_init(&rd->cpupri) != 0)
		goto free_cpudl;
	return 0;

free_cpudl:
	cpudl_cleanup(&rd->cpudl);
free_rto_mask:
	free_cpumask_var(rd->rto_mask);
free_dlo_mask:
	free_cpumask_var(rd->dlo_mask);
free_online:
	free_cpumask_var(rd->online);
free_span:
	free_cpumask_var(rd->span);
out:
	return -ENOMEM;
}

void free_rootdomain(struct rcu_head *rcu)
{
	struct root_domain *rd = container_of(rcu, struct root_domain, rcu);

	cpupri_cleanup(&rd->cpupri);
	cpudl_cleanup(&rd->cpudl);
	free_cpumask_var(rd->dlo_mask);
	free_cpumask_var(rd->rto_mask);
	free_cpumask_var(rd->online);
	free_cpumask_var(rd->span);
	kfree(rd);
}

/* The default root domain holds one reference of its own: it is never
 * freed. */
void __init init_defrootdomain(void)
{
	BUG_ON(init_rootdomain(&def_root_domain));
	atomic_set(&def_root_domain.refcount, 1);
}

void rq_attach_root(struct rq *rq, struct root_domain *rd)
{
	struct root_domain *old_rd = nullptr;
	struct rq_flags rf;

	rq_lock_irqsave(rq, &rf);
	if (rq->rd) {
		old_rd = rq->rd;
		if (cpumask_test_cpu(rq->cpu, old_rd->online))
			set_rq_offline(rq);
		cpumask_clear_cpu(rq->cpu, old_rd->span);
		/* Only the last run queue to leave frees it. */
		if (!atomic_dec_and_test(&old_rd->refcount))
			old_rd = nullptr;
	}
	atomic_inc(&rd->refcount);
	rq->rd = rd;
	cpumask_set_cpu(rq->cpu, rd->span);
	if (cpumask_test_cpu(rq->cpu, cpu_active_mask))
		set_rq_online(rq);
	/* A started fair server's reservation counts in its new domain. */
	if (rq->fair_server.dl_server)
		__dl_server_attach_root(&rq->fair_server, rq);
	rq_unlock_irqrestore(rq, &rf);

	if (old_rd)
		call_rcu(&old_rd->rcu, free_rootdomain);
}

void sched_get_rd(struct root_domain *rd) { atomic_inc(&rd->refcount); }

void sched_put_rd(struct root_domain *rd)
{
	if (!atomic_dec_and_test(&rd->refcount))
		return;
	call_rcu(&rd->rcu, free_rootdomain);
}

} // extern "C"

/* A new root domain, zeroed and initialised; none when memory is short. */
static struct root_domain *alloc_rootdomain(void)
{
	struct root_domain *rd = (struct root_domain *)kzalloc(sizeof(*rd), GFP_KERNEL);

	if (!rd)
		return nullptr;
	if (init_rootdomain(rd)) {
		kfree(rd);
		return nullptr;
	}
	return rd;
}

/* --- Freeing domains --- */

static void free_sched_groups(struct sched_group *sg, int free_sgc)
{
	struct sched_group *tmp, *first;

	if (!sg)
		return;
	first = sg;
	do {
		tmp = sg->next;
		if (free_sgc && atomic_dec_and_test(&sg->sgc->ref))
			kfree(sg->sgc);
		if (atomic_dec_and_test(&sg->ref))
			kfree(sg);
		sg = tmp;
	} while (sg != first);
}

extern "C" {

void destroy_sched_domain(struct sched_domain *sd)
{
	free_sched_groups(sd->groups, 1);
	if (sd->shared && atomic_dec_and_test(&sd->shared->ref))
		kfree(sd->shared);
	kfree(sd);
}

void destroy_sched_domains_rcu(struct rcu_head *rcu)
{
	struct sched_domain *sd = container_of(rcu, struct sched_domain, rcu);

	while (sd) {
		struct sched_domain *parent = sd->parent;

		destroy_sched_domain(sd);
		sd = parent;
	}
}

} // extern "C"

static void destroy_sched_domains(struct sched_domain *sd)
{
	if (sd)
		call_rcu(&sd->rcu, destroy_sched_domains_rcu);
}

/* --- Degenerate domains --- */

extern "C" {

int sd_degenerate(struct sched_domain *sd)
{
	if (cpumask_weight(sched_domain_span(sd)) == 1)
		return 1;
	/* Balancing needs two groups to compare. */
	if ((sd->flags & SD_DEGENERATE_GROUPS_MASK) && sd->groups != sd->groups->next)
		return 0;
	if (sd->flags & SD_WAKE_AFFINE)
		return 0;
	return 1;
}

} // extern "C"

static int sd_parent_degenerate(struct sched_domain *sd, struct sched_domain *parent)
{
	unsigned long cflags = (unsigned long)sd->flags, pflags = (unsigned long)parent->flags;

	if (sd_degenerate(parent))
		return 1;
	if (!cpumask_equal(sched_domain_span(sd), sched_domain_span(parent)))
		return 0;
	/* With one group the balancing flags do nothing. */
	if (parent->groups == parent->groups->next)
		pflags &= ~(unsigned long)SD_DEGENERATE_GROUPS_MASK;
	return (~cflags & pflags) ? 0 : 1;
}

/* --- Debug print --- */

static void sched_domain_debug_one(struct sched_domain *sd, int cpu, int level, struct cpumask *groupmask)
{
	struct sched_group *group = sd->groups;
	unsigned long flags = (unsigned long)sd->flags;
	unsigned int idx;

	cpumask_clear(groupmask);
	printk(KERN_DEBUG "%*s domain-%d: ", level, "", level);
	printk(KERN_CONT "span=%*pbl level=%s\n", cpumask_pr_args(sched_domain_span(sd)), sd->name);
	if (!cpumask_test_cpu(cpu, sched_domain_span(sd)))
		printk(KERN_ERR "ERROR: domain->span does not contain CPU%d\n", cpu);
	if (group && !cpumask_test_cpu(cpu, sched_group_span(group)))
		printk(KERN_ERR "ERROR: domain->groups does not contain CPU%d\n", cpu);
	for_each_set_bit(idx, &flags, SD_FLAG_CNT) {
		unsigned int meta = sd_flag_debug[idx].meta_flags;

		if ((meta & SD_META_SHARED_CHILD) && sd->child && !(sd->child->flags & (1 << idx)))
			printk(KERN_ERR "ERROR: flag %s set here but not in child\n", sd_flag_debug[idx].name);
		if ((meta & SD_META_SHARED_PARENT) && sd->parent && !(sd->parent->flags & (1 << idx)))
			printk(KERN_ERR "ERROR: flag %s set here but not in parent\n", sd_flag_debug[idx].name);
	}

	printk(KERN_DEBUG "%*s groups:", level + 1, "");
	do {
		if (!group) {
			printk(KERN_CONT "\n");
			printk(KERN_ERR "ERROR: group is NULL\n");
			break;
		}
		if (cpumask_empty(sched_group_span(group))) {
			printk(KERN_CONT "\n");
			printk(KERN_ERR "ERROR: empty group\n");
			break;
		}
		if (!(sd->flags & SD_OVERLAP) && cpumask_intersects(groupmask, sched_group_span(group))) {
			printk(KERN_CONT "\n");
			printk(KERN_ERR "ERROR: repeated CPUs\n");
			break;
		}
		cpumask_or(groupmask, groupmask, sched_group_span(group));
		printk(KERN_CONT " %d:{ span=%*pbl", group->sgc->id, cpumask_pr_args(sched_group_span(group)));
		if ((sd->flags & SD_OVERLAP) && !cpumask_equal(group_balance_mask(group), sched_group_span(group)))
			printk(KERN_CONT " mask=%*pbl", cpumask_pr_args(group_balance_mask(group)));
		if (group->sgc->capacity != SCHED_CAPACITY_SCALE)
			printk(KERN_CONT " cap=%lu", group->sgc->capacity);
		if (group == sd->groups && sd->child &&
		    !cpumask_equal(sched_domain_span(sd->child), sched_group_span(group)))
			printk(KERN_ERR "ERROR: domain->groups does not match domain->child\n");
		printk(KERN_CONT " }");
		group = group->next;
		if (group != sd->groups)
			printk(KERN_CONT ",");
	} while (group != sd->groups);
	printk(KERN_CONT "\n");

	if (!cpumask_equal(sched_domain_span(sd), groupmask))
		printk(KERN_ERR "ERROR: groups don't span domain->span\n");
	if (sd->parent && !cpumask_subset(groupmask, sched_domain_span(sd->parent)))
		printk(KERN_ERR "ERROR: parent span is not a superset of domain->span\n");
}

static void sched_domain_debug(struct sched_domain *sd, int cpu)
{
	int level = 0;

	if (!sched_debug_verbose)
		return;
	if (!sd) {
		printk(KERN_DEBUG "CPU%d attaching NULL sched-domain.\n", cpu);
		return;
	}
	printk(KERN_DEBUG "CPU%d attaching sched-domain(s):\n", cpu);
	for (; sd; sd = sd->parent, level++)
		sched_domain_debug_one(sd, cpu, level, sched_domains_tmpmask);
}

/* --- Attaching --- */

/* The highest domain with flag: for flags every child shares, the top of
 * the run from the bottom; for the others, anywhere in the chain. */
static struct sched_domain *highest_flag_domain(int cpu, int flag)
{
	struct sched_domain *sd, *hsd = nullptr;

	for_each_domain(cpu, sd) {
		if (sd->flags & flag) {
			hsd = sd;
			continue;
		}
		if (flag & sd_shared_child_mask())
			break;
	}
	return hsd;
}

static struct sched_domain *lowest_flag_domain(int cpu, int flag)
{
	struct sched_domain *sd;

	for_each_domain(cpu, sd)
		if (sd->flags & flag)
			return sd;
	return nullptr;
}

static void update_top_cache_domain(int cpu)
{
	struct sched_domain_shared *sds = nullptr;
	struct sched_domain *sd;
	int id = cpu, size = 1;

	sd = highest_flag_domain(cpu, SD_SHARE_LLC);
	if (sd) {
		id = (int)cpumask_first(sched_domain_span(sd));
		size = (int)cpumask_weight(sched_domain_span(sd));
		sds = sd->shared;
	}
	rcu_assign_pointer(per_cpu(sd_llc, cpu), sd);
	per_cpu(sd_llc_size, cpu) = size;
	per_cpu(sd_llc_id, cpu) = id;
	rcu_assign_pointer(per_cpu(sd_llc_shared, cpu), sds);

	sd = lowest_flag_domain(cpu, SD_CLUSTER);
	if (sd)
		id = (int)cpumask_first(sched_domain_span(sd));
	per_cpu(sd_share_id, cpu) = id;

	rcu_assign_pointer(per_cpu(sd_numa, cpu), lowest_flag_domain(cpu, SD_NUMA));
	rcu_assign_pointer(per_cpu(sd_asym_packing, cpu), highest_flag_domain(cpu, SD_ASYM_PACKING));
	rcu_assign_pointer(per_cpu(sd_asym_cpucapacity, cpu), lowest_flag_domain(cpu, SD_ASYM_CPUCAPACITY_FULL));
}

extern "C" {

void cpu_attach_domain(struct sched_domain *sd, struct root_domain *rd, int cpu)
{
	struct rq *rq = cpu_rq(cpu);
	struct sched_domain *tmp;

	/* Parents that add nothing to their child go. */
	for (tmp = sd; tmp;) {
		struct sched_domain *parent = tmp->parent;

		if (!parent)
			break;
		if (sd_parent_degenerate(tmp, parent)) {
			tmp->parent = parent->parent;
			if (parent->parent) {
				parent->parent->child = tmp;
				parent->parent->groups->flags = tmp->flags;
			}
			if (parent->flags & SD_PREFER_SIBLING)
				tmp->flags |= SD_PREFER_SIBLING;
			destroy_sched_domain(parent);
		} else {
			tmp = tmp->parent;
		}
	}
	if (sd && sd_degenerate(sd)) {
		tmp = sd;
		sd = sd->parent;
		destroy_sched_domain(tmp);
		if (sd) {
			struct sched_group *sg = sd->groups;

			/* Its groups now stand for single CPUs. */
			do {
				sg->flags = 0;
				sg = sg->next;
			} while (sg != sd->groups);
			sd->child = nullptr;
		}
	}

	sched_domain_debug(sd, cpu);
	rq_attach_root(rq, rd);
	tmp = rq->sd;
	rcu_assign_pointer(rq->sd, sd);
	destroy_sched_domains(tmp);
	update_top_cache_domain(cpu);
}

} // extern "C"

/* --- Building --- */

static inline struct sched_domain *alloc_domain_node(int node)
{
	return (struct sched_domain *)kzalloc_node(sizeof(struct sched_domain) + cpumask_size(), GFP_KERNEL, node);
}

static void __sdt_free(const struct cpumask *cpu_map)
{
	struct sched_domain_topology_level *tl;
	unsigned int j;

	for_each_sd_topology(tl) {
		struct sd_data *sdd = &tl->data;

		for_each_cpu(j, cpu_map) {
			struct sched_domain *sd;

			if (sdd->sd) {
				sd = sdd->sd[j];
				if (sd && (sd->flags & SD_OVERLAP))
					free_sched_groups(sd->groups, 0);
				kfree(sd);
			}
			if (sdd->sds)
				kfree(sdd->sds[j]);
			if (sdd->sg)
				kfree(sdd->sg[j]);
			if (sdd->sgc)
				kfree(sdd->sgc[j]);
		}
		kfree(sdd->sd);
		sdd->sd = nullptr;
		kfree(sdd->sds);
		sdd->sds = nullptr;
		kfree(sdd->sg);
		sdd->sg = nullptr;
		kfree(sdd->sgc);
		sdd->sgc = nullptr;
	}
}

static int __sdt_alloc(const struct cpumask *cpu_map)
{
	struct sched_domain_topology_level *tl;
	unsigned int j;

	for_each_sd_topology(tl) {
		struct sd_data *sdd = &tl->data;

		sdd->sd = (struct sched_domain **)kcalloc(nr_cpu_ids, sizeof(void *), GFP_KERNEL);
		sdd->sds = (struct sched_domain_shared **)kcalloc(nr_cpu_ids, sizeof(void *), GFP_KERNEL);
		sdd->sg = (struct sched_group **)kcalloc(nr_cpu_ids, sizeof(void *), GFP_KERNEL);
		sdd->sgc = (struct sched_group_capacity **)kcalloc(nr_cpu_ids, sizeof(void *), GFP_KERNEL);
		if (!sdd->sd || !sdd->sds || !sdd->sg || !sdd->sgc)
			return -ENOMEM;

		for_each_cpu(j, cpu_map) {
			int node = cpu_to_node((int)j);
			struct sched_group_capacity *sgc;
			struct sched_group *sg;

			sdd->sd[j] = alloc_domain_node(node);
			if (!sdd->sd[j])
				return -ENOMEM;
			sdd->sds[j] = (struct sched_domain_shared *)kzalloc_node(sizeof(struct sched_domain_shared),
										 GFP_KERNEL, node);
			if (!sdd->sds[j])
				return -ENOMEM;
			sg = (struct sched_group *)kzalloc_node(sizeof(struct sched_group) + cpumask_size(), GFP_KERNEL,
								 node);
			if (!sg)
				return -ENOMEM;
			sg->next = sg;
			sdd->sg[j] = sg;
			sgc = (struct sched_group_capacity *)kzalloc_node(sizeof(struct sched_group_capacity) +
										  cpumask_size(),
									  GFP_KERNEL, node);
			if (!sgc)
				return -ENOMEM;
			sgc->id = (int)j;
			sdd->sgc[j] = sgc;
		}
	}
	return 0;
}

/* The relax level a build honours: the partition's own, else the boot
 * default; -1 for none. */
static int requested_relax_level(struct sched_domain_attr *attr)
{
	if (attr && attr->relax_domain_level >= 0)
		return attr->relax_domain_level;
	return default_relax_domain_level;
}

static struct sched_domain *sd_init(struct sched_domain_topology_level *tl, const struct cpumask *cpu_map,
				    struct sched_domain *child, struct sched_domain_attr *attr, int cpu)
{
	struct sd_data *sdd = &tl->data;
	struct sched_domain *sd = sdd->sd[cpu];
	int sd_weight, sd_flags = 0, relax;

	sd_weight = (int)cpumask_weight(tl->mask(cpu));
	if (tl->sd_flags)
		sd_flags = tl->sd_flags();
	if (WARN_ONCE(sd_flags & ~SD_TOPOLOGY_FLAGS, "wrong sd_flags in topology description\n"))
		sd_flags &= SD_TOPOLOGY_FLAGS;

	memset(sd, 0, sizeof(*sd));
	sd->flags = SD_BALANCE_NEWIDLE | SD_BALANCE_EXEC | SD_BALANCE_FORK | SD_WAKE_AFFINE | SD_PREFER_SIBLING |
		    sd_flags;
	sd->min_interval = (unsigned long)sd_weight;
	sd->max_interval = 2 * (unsigned long)sd_weight;
	sd->busy_factor = 16;
	sd->imbalance_pct = 117;
	sd->cache_nice_tries = 0;
	sd->balance_interval = (unsigned int)sd_weight;
	sd->last_balance = jiffies;
	sd->last_decay_max_lb_cost = jiffies;
	sd->max_newidle_lb_cost = 0;
	sd->newidle_call = 512;
	sd->newidle_success = 256;
	sd->newidle_ratio = 512;
	sd->child = child;
	sd->name = tl->name;

	cpumask_and(sched_domain_span(sd), cpu_map, tl->mask(cpu));
	/* Until capacity asymmetry detection: every CPU has full capacity,
	 * so no domain holds CPUs of different capacities. */

	if (sd->flags & SD_SHARE_CPUCAPACITY) {
		sd->imbalance_pct = 110;
	} else if (sd->flags & SD_SHARE_LLC) {
		sd->imbalance_pct = 117;
		sd->cache_nice_tries = 1;
	} else if (sd->flags & SD_NUMA) {
		sd->cache_nice_tries = 2;
		sd->flags &= ~SD_PREFER_SIBLING;
		sd->flags |= SD_SERIALIZE;
	} else {
		sd->cache_nice_tries = 1;
	}

	if (sd->flags & SD_SHARE_LLC) {
		int first = (int)cpumask_first(sched_domain_span(sd));

		sd->shared = sdd->sds[first];
		atomic_inc(&sd->shared->ref);
		atomic_set(&sd->shared->nr_busy_cpus, sd_weight);
	}
	sd->private_ = sdd;

	if (child) {
		sd->level = child->level + 1;
		if (sd->level > sched_domain_level_max)
			sched_domain_level_max = sd->level;
		child->parent = sd;
		if (!cpumask_subset(sched_domain_span(child), sched_domain_span(sd))) {
			pr_err("BUG: arch topology borken\n");
			pr_err("     the %s domain not a subset of the %s domain\n", child->name, sd->name);
			cpumask_or(sched_domain_span(sd), sched_domain_span(sd), sched_domain_span(child));
		}
	}

	relax = requested_relax_level(attr);
	if (relax >= 0 && sd->level >= relax)
		sd->flags &= ~(SD_BALANCE_WAKE | SD_BALANCE_NEWIDLE);
	return sd;
}

/* Masks of a plain level nest: any two CPUs' masks are equal or
 * disjoint. */
static bool topology_span_sane(struct sched_domain_topology_level *tl, const struct cpumask *cpu_map, int cpu)
{
	unsigned int i;

	if (tl->flags & TL_OVERLAP)
		return true;
	for (i = cpumask_next(cpu, cpu_map); i < nr_cpu_ids; i = cpumask_next((int)i, cpu_map)) {
		if (!cpumask_equal(tl->mask(cpu), tl->mask((int)i)) && cpumask_intersects(tl->mask(cpu), tl->mask((int)i)))
			return false;
	}
	return true;
}

extern "C" {

int group_balance_cpu(struct sched_group *sg) { return (int)cpumask_first(group_balance_mask(sg)); }

} // extern "C"

/* Full capacity for every CPU of the group, until the balancer measures
 * it. */
static void init_group_capacity(struct sched_group *sg)
{
	sg->sgc->capacity = SCHED_CAPACITY_SCALE * cpumask_weight(sched_group_span(sg));
	sg->sgc->min_capacity = SCHED_CAPACITY_SCALE;
	sg->sgc->max_capacity = SCHED_CAPACITY_SCALE;
}

/* The group of a plain level that cpu belongs to, shared by the level's
 * CPUs through reference counts. */
static struct sched_group *get_group(int cpu, struct sd_data *sdd)
{
	struct sched_domain *sd = sdd->sd[cpu];
	struct sched_domain *child = sd->child;
	struct sched_group *sg;
	bool already_visited;

	if (child)
		cpu = (int)cpumask_first(sched_domain_span(child));
	sg = sdd->sg[cpu];
	sg->sgc = sdd->sgc[cpu];
	already_visited = atomic_inc_return(&sg->ref) > 1;
	/* Both are counted together. */
	WARN_ON(already_visited != (atomic_inc_return(&sg->sgc->ref) > 1));
	if (already_visited)
		return sg;
	if (child) {
		cpumask_copy(sched_group_span(sg), sched_domain_span(child));
		cpumask_copy(group_balance_mask(sg), sched_group_span(sg));
		sg->flags = child->flags;
	} else {
		cpumask_set_cpu(cpu, sched_group_span(sg));
		cpumask_set_cpu(cpu, group_balance_mask(sg));
	}
	init_group_capacity(sg);
	return sg;
}

/* Builds sd's ring of groups: visits the span from cpu on, wrapping, and
 * appends the group that make gives for each CPU not yet covered (none:
 * that CPU adds no group; an error pointer: out of memory, and the groups
 * made so far are dropped). The group containing cpu comes first. */
template <typename F> static int build_group_ring(struct sched_domain *sd, int cpu, F make)
{
	struct sched_group *first = nullptr, *last = nullptr;
	struct cpumask *covered = sched_domains_tmpmask;
	unsigned int i;

	cpumask_clear(covered);
	for_each_cpu_wrap(i, sched_domain_span(sd), cpu) {
		struct sched_group *sg;

		if (cpumask_test_cpu(i, covered))
			continue;
		sg = make((int)i);
		if (IS_ERR(sg)) {
			free_sched_groups(first, 0);
			return -ENOMEM;
		}
		if (!sg)
			continue;
		cpumask_or(covered, covered, sched_group_span(sg));
		if (!first)
			first = sg;
		if (last)
			last->next = sg;
		last = sg;
		last->next = first;
	}
	sd->groups = first;
	return 0;
}

static void build_sched_groups(struct sched_domain *sd, int cpu)
{
	struct sd_data *sdd = (struct sd_data *)sd->private_;

	build_group_ring(sd, cpu, [sdd](int i) { return get_group(i, sdd); });
}

/* Overlapping groups (NUMA levels beyond the first). */

static struct sched_group *build_group_from_child_sched_domain(struct sched_domain *sd, int cpu)
{
	struct sched_group *sg;

	sg = (struct sched_group *)kzalloc_node(sizeof(struct sched_group) + cpumask_size(), GFP_KERNEL,
						 cpu_to_node(cpu));
	if (!sg)
		return nullptr;
	if (sd->child) {
		cpumask_copy(sched_group_span(sg), sched_domain_span(sd->child));
		sg->flags = sd->child->flags;
	} else {
		cpumask_copy(sched_group_span(sg), sched_domain_span(sd));
	}
	atomic_inc(&sg->ref);
	return sg;
}

static void init_overlap_sched_group(struct sched_domain *sd, struct sched_group *sg)
{
	struct cpumask *mask = sched_domains_tmpmask2;
	struct sd_data *sdd = (struct sd_data *)sd->private_;
	unsigned int i;

	/* The CPUs whose own domain of this level has this group as its
	 * child. */
	cpumask_clear(mask);
	for_each_cpu(i, sched_group_span(sg)) {
		struct sched_domain *sibling = sdd->sd[i];

		if (!sibling->child)
			continue;
		if (!cpumask_equal(sched_domain_span(sibling->child), sched_group_span(sg)))
			continue;
		cpumask_set_cpu(i, mask);
	}
	WARN_ON_ONCE(cpumask_empty(mask));

	i = cpumask_first(mask);
	sg->sgc = sdd->sgc[i < nr_cpu_ids ? i : cpumask_first(sched_group_span(sg))];
	if (atomic_inc_return(&sg->sgc->ref) == 1)
		cpumask_copy(group_balance_mask(sg), mask);
	else
		WARN_ON_ONCE(!cpumask_equal(group_balance_mask(sg), mask));
	init_group_capacity(sg);
}

static int build_overlap_sched_groups(struct sched_domain *sd, int cpu)
{
	const struct cpumask *span = sched_domain_span(sd);
	struct sd_data *sdd = (struct sd_data *)sd->private_;

	return build_group_ring(sd, cpu, [=](int i) -> struct sched_group * {
		struct sched_domain *sibling = sdd->sd[i];
		struct sched_group *sg;

		/* An asymmetric tree whose walk stopped early. */
		if (!cpumask_test_cpu(i, sched_domain_span(sibling)))
			return nullptr;
		/* Descend to a child that fits inside this domain. */
		if (sibling->child && !cpumask_subset(sched_domain_span(sibling->child), span)) {
			while (sibling->child && !cpumask_subset(sched_domain_span(sibling->child), span))
				sibling = sibling->child;
			while (sibling->child &&
			       cpumask_equal(sched_domain_span(sibling->child), sched_domain_span(sibling)))
				sibling = sibling->child;
		}
		sg = build_group_from_child_sched_domain(sibling, cpu);
		if (!sg)
			return (struct sched_group *)ERR_PTR(-ENOMEM);
		init_overlap_sched_group(sibling, sg);
		return sg;
	});
}

/* The number of SMT cores in a group's span. */
static unsigned int count_cores(const struct cpumask *span)
{
	struct cpumask *mask = sched_domains_tmpmask2;
	unsigned int cores = 0;

	cpumask_copy(mask, span);
	while (!cpumask_empty(mask)) {
		unsigned int cpu = cpumask_first(mask);

		cpumask_andnot(mask, mask, cpu_smt_mask((int)cpu));
		cpumask_clear_cpu((int)cpu, mask);
		cores++;
	}
	return cores;
}

static void init_sched_groups_capacity(int cpu, struct sched_domain *sd)
{
	struct sched_group *sg = sd->groups;

	WARN_ON(!sg);
	do {
		sg->group_weight = cpumask_weight(sched_group_span(sg));
		sg->cores = count_cores(sched_group_span(sg));
		if (sd->flags & SD_ASYM_PACKING)
			/* Every CPU has the same platform priority: the lowest
			 * numbered is preferred. */
			sg->asym_prefer_cpu = (int)cpumask_first(sched_group_span(sg));
		sg = sg->next;
	} while (sg != sd->groups);
	/* The group capacities are measured from the CPUs by the balancer;
	 * until it runs they stay at full capacity per CPU. */
}

/* The objects a built domain uses are no longer the build arrays' to
 * free. */
static void claim_allocations(int cpu, struct sched_domain *sd)
{
	struct sd_data *sdd = (struct sd_data *)sd->private_;

	WARN_ON_ONCE(sdd->sd[cpu] != sd);
	sdd->sd[cpu] = nullptr;
	if (atomic_read(&sdd->sds[cpu]->ref))
		sdd->sds[cpu] = nullptr;
	if (atomic_read(&sdd->sg[cpu]->ref))
		sdd->sg[cpu] = nullptr;
	if (atomic_read(&sdd->sgc[cpu]->ref))
		sdd->sgc[cpu] = nullptr;
}

/* How many tasks may stay imbalanced across nodes, at each domain of the
 * chains. Reads span_weight, so it runs once all groups are built. */
static void adjust_numa_imbalance(struct sched_domain **bottom, const struct cpumask *cpu_map)
{
	unsigned int i;

	for_each_cpu(i, cpu_map) {
		unsigned int imb = 0, imb_span = 1;

		for (struct sched_domain *sd = bottom[i]; sd; sd = sd->parent) {
			struct sched_domain *child = sd->child;

			if (!(sd->flags & SD_SHARE_LLC) && child && (child->flags & SD_SHARE_LLC)) {
				struct sched_domain *top;
				unsigned int nr_llcs = sd->span_weight / child->span_weight;

				/* The first level above the last-level cache. */
				imb = nr_llcs == 1 ? sd->span_weight >> 3 : nr_llcs;
				if (imb < 1)
					imb = 1;
				sd->imb_numa_nr = imb;
				top = sd;
				while (top->parent && !(top->parent->flags & SD_NUMA))
					top = top->parent;
				imb_span = top->parent ? top->parent->span_weight : sd->span_weight;
			} else {
				unsigned int factor = sd->span_weight / imb_span;

				sd->imb_numa_nr = imb * (factor > 1 ? factor : 1);
			}
		}
	}
}

/* A domain tree for every CPU of cpu_map, attached with a new root
 * domain. Caller holds sched_domains_mutex and the hot-plug read lock. */
extern "C" int build_sched_domains(const struct cpumask *cpu_map, struct sched_domain_attr *attr)
{
	struct sched_domain_topology_level *tl;
	struct sched_domain **bottom = nullptr;
	struct root_domain *rd = nullptr;
	bool has_asym = false, has_cluster = false;
	struct sched_domain *sd;
	int ret = -ENOMEM;
	unsigned int i;

	if (WARN_ON(cpumask_empty(cpu_map)))
		return -ENOMEM;
	if (__sdt_alloc(cpu_map))
		goto out;
	bottom = (struct sched_domain **)kcalloc(nr_cpu_ids, sizeof(*bottom), GFP_KERNEL);
	if (!bottom)
		goto out;
	rd = alloc_rootdomain();
	if (!rd)
		goto out;

	for_each_cpu(i, cpu_map) {
		sd = nullptr;
		for_each_sd_topology(tl) {
			if (WARN_ON(!topology_span_sane(tl, cpu_map, (int)i)))
				goto out;
			sched_domains_curr_level = tl->numa_level;
			sd = sd_init(tl, cpu_map, sd, attr, (int)i);
			if (sd->flags & SD_ASYM_CPUCAPACITY)
				has_asym = true;
			if (tl == sched_domain_topology)
				bottom[i] = sd;
			if (tl->flags & TL_OVERLAP)
				sd->flags |= SD_OVERLAP;
			if (cpumask_equal(cpu_map, sched_domain_span(sd)))
				break;
		}
	}

	for_each_cpu(i, cpu_map) {
		for (sd = bottom[i]; sd; sd = sd->parent) {
			sd->span_weight = cpumask_weight(sched_domain_span(sd));
			if (sd->flags & SD_OVERLAP) {
				if (build_overlap_sched_groups(sd, (int)i))
					goto out;
			} else {
				build_sched_groups(sd, (int)i);
			}
		}
	}

	adjust_numa_imbalance(bottom, cpu_map);

	for (int cpu = (int)nr_cpu_ids - 1; cpu >= 0; cpu--) {
		if (!cpumask_test_cpu(cpu, cpu_map))
			continue;
		for (sd = bottom[cpu]; sd; sd = sd->parent) {
			claim_allocations(cpu, sd);
			init_sched_groups_capacity(cpu, sd);
		}
	}

	rcu_read_lock();
	for_each_cpu(i, cpu_map) {
		cpu_attach_domain(bottom[i], rd, (int)i);
		/* The chain as attached: degenerate levels are gone. */
		for (sd = cpu_rq(i)->sd; sd; sd = sd->parent)
			if (sd->flags & SD_CLUSTER)
				has_cluster = true;
	}
	rcu_read_unlock();

	if (has_asym)
		atomic_inc(&sched_asym_cpucapacity.key.enabled);
	if (has_cluster)
		atomic_inc(&sched_cluster_active.key.enabled);
	if (sched_debug_verbose)
		pr_info("root domain span: %*pbl\n", cpumask_pr_args(cpu_map));
	ret = 0;
out:
	if (rd && !atomic_read(&rd->refcount))
		free_rootdomain(&rd->rcu);
	kfree(bottom);
	__sdt_free(cpu_map);
	return ret;
}

/* --- Partitions --- */

extern "C" {

cpumask_var_t *alloc_sched_domains(unsigned int ndoms)
{
	cpumask_var_t *doms = (cpumask_var_t *)kmalloc_array(ndoms, sizeof(*doms), GFP_KERNEL);

	if (!doms)
		return nullptr;
	for (unsigned int i = 0; i < ndoms; i++) {
		if (!alloc_cpumask_var(&doms[i], GFP_KERNEL)) {
			free_sched_domains(doms, i);
			return nullptr;
		}
	}
	return doms;
}

void free_sched_domains(cpumask_var_t doms[], unsigned int ndoms)
{
	for (unsigned int i = 0; i < ndoms; i++)
		free_cpumask_var(doms[i]);
	kfree(doms);
}

int dattrs_equal(struct sched_domain_attr *cur, int idx_cur, struct sched_domain_attr *new_, int idx_new)
{
	int cur_level = cur ? cur[idx_cur].relax_domain_level : -1;
	int new_level = new_ ? new_[idx_new].relax_domain_level : -1;

	if (!new_ && !cur)
		return 1;
	return cur_level == new_level;
}

} // extern "C"

/* The CPUs that take part in domains at all. */
static void housekeeping_domain_cpus(struct cpumask *dst, const struct cpumask *cpu_map)
{
	cpumask_and(dst, cpu_map, housekeeping_cpumask(HK_TYPE_DOMAIN));
}

static bool partition_equal(cpumask_var_t *doms_a, int i, struct sched_domain_attr *dattr_a, cpumask_var_t *doms_b,
			    int j, struct sched_domain_attr *dattr_b)
{
	return cpumask_equal(doms_a[i], doms_b[j]) && dattrs_equal(dattr_a, i, dattr_b, j);
}

extern "C" {

void partition_sched_domains_locked(int ndoms_new, cpumask_var_t doms_new[], struct sched_domain_attr *dattr_new)
{
	bool new_topology;
	int i, j, n;

	lockdep_assert_held(&sched_domains_mutex);
	new_topology = arch_update_cpu_topology() != 0;

	if (doms_new) {
		n = ndoms_new;
	} else {
		/* One partition of every active CPU that takes part. */
		WARN_ON_ONCE(dattr_new);
		n = 0;
		doms_new = alloc_sched_domains(1);
		if (doms_new) {
			n = 1;
			housekeeping_domain_cpus(doms_new[0], cpu_active_mask);
		}
	}

	/* Partitions that go are detached; unchanged ones stay as built. */
	for (i = 0; i < ndoms_cur; i++) {
		unsigned int cpu;
		unsigned int first;

		for (j = 0; j < n && !new_topology; j++)
			if (partition_equal(doms_cur, i, dattr_cur, doms_new, j, dattr_new))
				goto match1;
		first = cpumask_first(doms_cur[i]);
		if (first < nr_cpu_ids && rcu_dereference(per_cpu(sd_asym_cpucapacity, first)))
			atomic_dec(&sched_asym_cpucapacity.key.enabled);
		if (static_branch_unlikely(&sched_cluster_active))
			atomic_dec(&sched_cluster_active.key.enabled);
		rcu_read_lock();
		for_each_cpu(cpu, doms_cur[i])
			cpu_attach_domain(nullptr, &def_root_domain, (int)cpu);
		rcu_read_unlock();
match1:;
	}

	n = ndoms_cur;
	if (!doms_new) {
		n = 0;
		doms_new = &fallback_doms;
		housekeeping_domain_cpus(doms_new[0], cpu_active_mask);
	}

	/* Partitions that come are built; a failed build leaves its CPUs on
	 * the default root domain until the next rebuild. */
	for (i = 0; i < ndoms_new; i++) {
		for (j = 0; j < n && !new_topology; j++)
			if (partition_equal(doms_new, i, dattr_new, doms_cur, j, dattr_cur))
				goto match2;
		build_sched_domains(doms_new[i], dattr_new ? dattr_new + i : nullptr);
match2:;
	}

	if (doms_cur != &fallback_doms)
		free_sched_domains(doms_cur, (unsigned int)ndoms_cur);
	kfree(dattr_cur);
	doms_cur = doms_new;
	dattr_cur = dattr_new;
	ndoms_cur = ndoms_new;
}

void partition_sched_domains(int ndoms_new, cpumask_var_t doms_new[], struct sched_domain_attr *dattr_new)
{
	mutex_lock(&sched_domains_mutex);
	partition_sched_domains_locked(ndoms_new, doms_new, dattr_new);
	mutex_unlock(&sched_domains_mutex);
}

int __init sched_init_domains(const struct cpumask *cpu_map)
{
	int err;

	zalloc_cpumask_var(&sched_domains_tmpmask, GFP_KERNEL);
	zalloc_cpumask_var(&sched_domains_tmpmask2, GFP_KERNEL);
	zalloc_cpumask_var(&fallback_doms, GFP_KERNEL);
	arch_update_cpu_topology();
	ndoms_cur = 1;
	doms_cur = alloc_sched_domains(1);
	if (!doms_cur)
		doms_cur = &fallback_doms;
	housekeeping_domain_cpus(doms_cur[0], cpu_map);
	err = build_sched_domains(doms_cur[0], nullptr);
	sched_smp_initialized = true;
	return err;
}

} // extern "C"
