/* The cpuset record and what the cpuset files share. */
#pragma once

#include <korvu/cgroup.h>
#include <korvu/cpumask.h>
#include <korvu/nodemask.h>
#include <korvu/union_find.h>

/* Flag bits of cpuset.flags */
enum cpuset_flagbits_t {
	CS_ONLINE,
	CS_CPU_EXCLUSIVE,
	CS_MEM_EXCLUSIVE,
	CS_MEM_HARDWALL,
	CS_MEMORY_MIGRATE,
	CS_SCHED_LOAD_BALANCE,
	CS_SPREAD_PAGE,
	CS_SPREAD_SLAB,
};

/* The migration flag that moves pages other processes map too. */
#define CPUSET_MIGRATE_ALL 4

/* Partition states */
#define PRS_MEMBER 0
#define PRS_ROOT 1
#define PRS_ISOLATED 2
#define PRS_INVALID_ROOT -1
#define PRS_INVALID_ISOLATED -2

enum prs_errcode {
	PERR_NONE = 0,
	PERR_INVCPUS,
	PERR_INVPARENT,
	PERR_NOTPART,
	PERR_NOTEXCL,
	PERR_NOCPUS,
	PERR_HOTPLUG,
	PERR_CPUSEMPTY,
	PERR_HKEEPING,
	PERR_ACCESS,
	PERR_REMOTE,
};

struct cpuset {
	struct cgroup_subsys_state css;
	unsigned long flags;
	cpumask_var_t cpus_allowed;
	nodemask_t mems_allowed;
	cpumask_var_t effective_cpus;
	nodemask_t effective_mems;
	cpumask_var_t effective_xcpus;
	cpumask_var_t exclusive_cpus;
	nodemask_t old_mems_allowed;
	int attach_in_progress;
	int relax_domain_level;
	int nr_subparts;
	int partition_root_state;
	atomic_t nr_deadline_tasks;
	int nr_migrate_dl_tasks;
	u64 sum_migrate_dl_bw;
	enum prs_errcode prs_err;
	struct cgroup_file partition_file;
	struct list_head remote_sibling;
	struct uf_node node;
};

/* Scratch masks of partition and propagation work. */
struct tmpmasks {
	cpumask_var_t addmask, delmask;
	cpumask_var_t new_cpus;
};

enum partition_cmd {
	partcmd_enable,
	partcmd_enablei,
	partcmd_disable,
	partcmd_update,
	partcmd_invalidate,
};

static inline struct cpuset *css_cs(struct cgroup_subsys_state *css)
{
	return css ? container_of(css, struct cpuset, css) : nullptr;
}

static inline struct cpuset *task_cs(struct task_struct *task) { return css_cs(task_css(task, cpuset_cgrp_id)); }

static inline struct cpuset *parent_cs(struct cpuset *cs) { return css_cs(cs->css.parent); }

static inline bool is_cpuset_online(struct cpuset *cs)
{
	return test_bit(CS_ONLINE, &cs->flags) && !(cs->css.flags & CSS_DYING);
}

static inline bool is_cpu_exclusive(const struct cpuset *cs) { return test_bit(CS_CPU_EXCLUSIVE, &cs->flags); }
static inline bool is_mem_exclusive(const struct cpuset *cs) { return test_bit(CS_MEM_EXCLUSIVE, &cs->flags); }
static inline bool is_mem_hardwall(const struct cpuset *cs) { return test_bit(CS_MEM_HARDWALL, &cs->flags); }
static inline bool is_sched_load_balance(const struct cpuset *cs) { return test_bit(CS_SCHED_LOAD_BALANCE, &cs->flags); }
static inline bool is_memory_migrate(const struct cpuset *cs) { return test_bit(CS_MEMORY_MIGRATE, &cs->flags); }
static inline bool is_partition_valid(const struct cpuset *cs) { return cs->partition_root_state > 0; }
static inline bool is_partition_invalid(const struct cpuset *cs) { return cs->partition_root_state < 0; }

static inline void make_partition_invalid(struct cpuset *cs)
{
	if (cs->partition_root_state > 0)
		cs->partition_root_state = -cs->partition_root_state;
}

/* The online children of a cpuset, under RCU. */
#define cpuset_for_each_child(child_cs, pos_css, parent_cs)                \
	css_for_each_child((pos_css), &(parent_cs)->css)                   \
		if (is_cpuset_online(((child_cs) = css_cs((pos_css)))))

#define cpuset_for_each_descendant_pre(des_cs, pos_css, root_cs)           \
	css_for_each_descendant_pre((pos_css), &(root_cs)->css)            \
		if (is_cpuset_online(((des_cs) = css_cs((pos_css)))))

extern "C" {
extern struct cpuset top_cpuset;
extern struct mutex cpuset_mutex;
extern spinlock_t callback_lock;
extern cpumask_var_t subpartitions_cpus;
extern cpumask_var_t isolated_cpus;
extern bool force_sd_rebuild;
/* Online cpusets below the root; changed under cpuset_mutex. */
extern int nr_cpusets_online;

struct cpuset *alloc_trial_cpuset(struct cpuset *cs);
void free_cpuset(struct cpuset *cs);
int validate_change(struct cpuset *cur, struct cpuset *trial);
int cpuset_update_flag(cpuset_flagbits_t bit, struct cpuset *cs, int turning_on);
bool partition_is_populated(struct cpuset *cs, struct cpuset *excluded_child);
void guarantee_online_mems(struct cpuset *cs, nodemask_t *pmask);
void rebuild_sched_domains_locked(void);
void update_cpumasks_hier(struct cpuset *cs, struct tmpmasks *tmp, bool force);
void update_sibling_cpumasks(struct cpuset *parent, struct cpuset *cs, struct tmpmasks *tmp);
void cpuset_update_tasks_cpumask(struct cpuset *cs, struct cpumask *new_cpus);
void cpuset_update_tasks_nodemask(struct cpuset *cs);
int update_prstate(struct cpuset *cs, int new_prs);
int update_parent_effective_cpumask(struct cpuset *cs, int cmd, struct cpumask *newmask, struct tmpmasks *tmp);
void remote_partition_disable(struct cpuset *cs, struct tmpmasks *tmp);
void remote_cpus_update(struct cpuset *cs, struct cpumask *xcpus, struct cpumask *excpus, struct tmpmasks *tmp);
int compute_effective_exclusive_cpumask(struct cpuset *cs, struct cpumask *xcpus, struct cpuset *real_cs);
void compute_partition_effective_cpumask(struct cpuset *cs, struct cpumask *new_ecpus);
void reset_partition_data(struct cpuset *cs);
bool prstate_housekeeping_conflict(int prstate, struct cpumask *new_cpus);
bool tasks_nocpu_error(struct cpuset *parent, struct cpuset *cs, struct cpumask *xcpus);
void update_partition_sd_lb(struct cpuset *cs, int old_prs);
int alloc_tmpmasks(struct tmpmasks *tmp);
void free_tmpmasks(struct tmpmasks *tmp);
bool is_remote_partition(struct cpuset *cs);
void guarantee_online_cpus(struct task_struct *tsk, struct cpumask *pmask);
}
