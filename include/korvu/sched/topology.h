/* Scheduling domains: for every CPU a chain of domains from its SMT
 * siblings up to the whole partition, each with a ring of groups that the
 * balancer compares, and the domain partitions the cpuset controller asks
 * for. Chains are published with RCU and read under the RCU read lock. */
#pragma once

#include <korvu/atomic.h>
#include <korvu/cpumask.h>
#include <korvu/jump_label.h>
#include <korvu/mutex.h>
#include <korvu/percpu.h>
#include <korvu/rcupdate.h>

/* Domain flags. */
#define SD_BALANCE_NEWIDLE 0x0001
#define SD_BALANCE_EXEC 0x0002
#define SD_BALANCE_FORK 0x0004
#define SD_BALANCE_WAKE 0x0008
#define SD_WAKE_AFFINE 0x0010
#define SD_ASYM_CPUCAPACITY 0x0020
#define SD_ASYM_CPUCAPACITY_FULL 0x0040
#define SD_SHARE_CPUCAPACITY 0x0080
#define SD_CLUSTER 0x0100
#define SD_SHARE_LLC 0x0200
#define SD_SERIALIZE 0x0400
#define SD_ASYM_PACKING 0x0800
#define SD_PREFER_SIBLING 0x1000
#define SD_OVERLAP 0x2000
#define SD_NUMA 0x4000
#define SD_FLAG_CNT 15

/* The flags a topology level may contribute, and those that only mean
 * something with at least two groups. */
#define SD_TOPOLOGY_FLAGS (SD_SHARE_CPUCAPACITY | SD_CLUSTER | SD_SHARE_LLC | SD_ASYM_PACKING | SD_NUMA)
#define SD_DEGENERATE_GROUPS_MASK 0x7fef

/* How a flag relates to the domains above and below. */
#define SD_META_SHARED_CHILD 0x1  /* set here, set on the child too */
#define SD_META_SHARED_PARENT 0x2 /* set here, set on the parent too */
#define SD_META_NEEDS_GROUPS 0x4  /* meaningful with two groups or more */

struct sd_flag_debug {
	unsigned int meta_flags;
	const char *name;
};

/* Balance idle types, the index of the balance statistics. */
enum cpu_idle_type {
	__CPU_NOT_IDLE = 0,
	CPU_IDLE,
	CPU_NEWLY_IDLE,
	CPU_MAX_IDLE_TYPES
};

/* What the cpuset controller asks of one partition. */
struct sched_domain_attr {
	int relax_domain_level;
};

/* Shared by the CPUs of one last-level-cache domain. */
struct sched_domain_shared {
	atomic_t ref;
	atomic_t nr_busy_cpus;
	int has_idle_cores;
	int nr_idle_scan;
};

struct sched_group;
struct sd_data;

struct sched_domain {
	struct sched_domain *parent;
	struct sched_domain *child;
	struct sched_group *groups;
	unsigned long min_interval;
	unsigned long max_interval;
	unsigned int busy_factor;
	unsigned int imbalance_pct;
	unsigned int cache_nice_tries;
	unsigned int imb_numa_nr;
	int nohz_idle;
	int flags;
	int level;
	unsigned long last_balance;
	unsigned int balance_interval;
	unsigned int nr_balance_failed;
	unsigned int newidle_call;
	unsigned int newidle_success;
	unsigned int newidle_ratio;
	u64 max_newidle_lb_cost;
	unsigned long last_decay_max_lb_cost;
	unsigned int lb_count[CPU_MAX_IDLE_TYPES];
	unsigned int lb_failed[CPU_MAX_IDLE_TYPES];
	unsigned int lb_balanced[CPU_MAX_IDLE_TYPES];
	unsigned int lb_imbalance[CPU_MAX_IDLE_TYPES];
	unsigned int lb_gained[CPU_MAX_IDLE_TYPES];
	unsigned int lb_hot_gained[CPU_MAX_IDLE_TYPES];
	unsigned int lb_nobusyg[CPU_MAX_IDLE_TYPES];
	unsigned int lb_nobusyq[CPU_MAX_IDLE_TYPES];
	unsigned int alb_count;
	unsigned int alb_failed;
	unsigned int alb_pushed;
	unsigned int sbe_count;
	unsigned int sbe_balanced;
	unsigned int sbe_pushed;
	unsigned int sbf_count;
	unsigned int sbf_balanced;
	unsigned int sbf_pushed;
	unsigned int ttwu_wake_remote;
	unsigned int ttwu_move_affine;
	unsigned int ttwu_move_balance;
	const char *name;
	union {
		void *private_;	 /* the level's sd_data while building */
		struct rcu_head rcu; /* once attached */
	};
	struct sched_domain_shared *shared;
	unsigned int span_weight;
	unsigned long span[]; /* a CPU mask of nr_cpu_ids bits */
};

static inline struct cpumask *sched_domain_span(struct sched_domain *sd) { return (struct cpumask *)sd->span; }

struct sched_group_capacity {
	atomic_t ref;
	unsigned long capacity;
	unsigned long min_capacity;
	unsigned long max_capacity;
	unsigned long next_update;
	int imbalance;
	int id;
	unsigned long cpumask[]; /* the balance mask */
};

struct sched_group {
	struct sched_group *next; /* a ring */
	atomic_t ref;
	unsigned int group_weight;
	unsigned int cores;
	struct sched_group_capacity *sgc;
	int asym_prefer_cpu;
	int flags;
	unsigned long cpumask[];
};

static inline struct cpumask *sched_group_span(struct sched_group *sg) { return (struct cpumask *)sg->cpumask; }

/* The CPUs that may balance on behalf of the group. */
static inline struct cpumask *group_balance_mask(struct sched_group *sg)
{
	return (struct cpumask *)sg->sgc->cpumask;
}

typedef const struct cpumask *(*sched_domain_mask_f)(int cpu);
typedef int (*sched_domain_flags_f)(void);

/* The objects of one level while a tree is built, one slot per CPU. */
struct sd_data {
	struct sched_domain **sd;
	struct sched_domain_shared **sds;
	struct sched_group **sg;
	struct sched_group_capacity **sgc;
};

#define TL_OVERLAP 0x1

struct sched_domain_topology_level {
	sched_domain_mask_f mask;
	sched_domain_flags_f sd_flags;
	int flags;
	int numa_level;
	struct sd_data data;
	const char *name;
};

/* A table entry; the table ends with an entry whose mask is null. */
#define SDTL_INIT(maskfn, flagsfn, dname) { .mask = (maskfn), .sd_flags = (flagsfn), .name = #dname }

extern "C" {
extern const struct sd_flag_debug sd_flag_debug[SD_FLAG_CNT];
extern struct mutex sched_domains_mutex;
extern int default_relax_domain_level;
extern int sched_domain_level_max;
/* Counted: one per built tree that has such domains. */
extern struct static_key_false sched_asym_cpucapacity;
extern struct static_key_false sched_cluster_active;

/* The per-CPU shortcuts into the attached chain (read under RCU). */
DECLARE_PER_CPU(struct sched_domain *, sd_llc);
DECLARE_PER_CPU(int, sd_llc_size);
DECLARE_PER_CPU(int, sd_llc_id);
DECLARE_PER_CPU(int, sd_share_id);
DECLARE_PER_CPU(struct sched_domain_shared *, sd_llc_shared);
DECLARE_PER_CPU(struct sched_domain *, sd_numa);
DECLARE_PER_CPU(struct sched_domain *, sd_asym_packing);
DECLARE_PER_CPU(struct sched_domain *, sd_asym_cpucapacity);

/* Level functions of the default table. */
int cpu_smt_flags(void);
int cpu_cluster_flags(void);
int cpu_core_flags(void);
int cpu_numa_flags(void);
const struct cpumask *cpu_smt_mask(int cpu);
const struct cpumask *cpu_clustergroup_mask(int cpu);
const struct cpumask *cpu_coregroup_mask(int cpu);
const struct cpumask *cpu_cpu_mask(int cpu);
/* The online hardware threads of cpu's core, itself included. */
unsigned int cpu_smt_threads_online(int cpu);

void set_sched_topology(struct sched_domain_topology_level *tl);

/* Partitions. The caller holds the CPU hot-plug read lock; the arrays
 * given pass to the scheduler, which frees them when they are replaced. */
cpumask_var_t *alloc_sched_domains(unsigned int ndoms);
void free_sched_domains(cpumask_var_t doms[], unsigned int ndoms);
void partition_sched_domains(int ndoms_new, cpumask_var_t doms_new[], struct sched_domain_attr *dattr_new);
/* The same with sched_domains_mutex held. */
void partition_sched_domains_locked(int ndoms_new, cpumask_var_t doms_new[], struct sched_domain_attr *dattr_new);
int dattrs_equal(struct sched_domain_attr *cur, int idx_cur, struct sched_domain_attr *new_, int idx_new);

int sched_init_domains(const struct cpumask *cpu_map);
int build_sched_domains(const struct cpumask *cpu_map, struct sched_domain_attr *attr);
int sd_degenerate(struct sched_domain *sd);
int group_balance_cpu(struct sched_group *sg);
void destroy_sched_domain(struct sched_domain *sd);
void destroy_sched_domains_rcu(struct rcu_head *rcu);

/* Whether the platform's CPU topology changed since it was last asked;
 * asking clears the mark. */
int arch_update_cpu_topology(void);
}

/* --- NUMA levels --- */

/* How the nodes reach each other: all directly, the two farthest through
 * a common nearer node, or through none (a backplane). */
enum numa_topology_type {
	NUMA_DIRECT = 0,
	NUMA_GLUELESS_MESH = 1,
	NUMA_BACKPLANE = 2,
};

extern "C" {
/* The distinct node distances, increasing; published with RCU. */
extern int __rcu *sched_domains_numa_distance;
extern int sched_domains_numa_levels;
/* [level][node]: the CPUs of every node within the level's distance of
 * node; null for nodes without CPUs. Published with RCU. */
extern struct cpumask **__rcu *sched_domains_numa_masks;
extern int sched_max_numa_distance;
extern enum numa_topology_type sched_numa_topology_type;

void sched_init_numa(int offline_node);
void sched_update_numa(int cpu, bool online);
void sched_domains_numa_masks_set(unsigned int cpu);
void sched_domains_numa_masks_clear(unsigned int cpu);
const struct cpumask *sd_numa_mask(int cpu);
bool find_numa_distance(int distance);
/* Under the RCU read lock inside; nr_cpu_ids when cpus has none. */
int sched_numa_find_closest(const struct cpumask *cpus, int cpu);
/* The mask [hops][node] or an error pointer; caller holds the RCU read
 * lock. */
const struct cpumask *sched_numa_hop_mask(unsigned int node, unsigned int hops);
}
