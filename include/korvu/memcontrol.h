/* Memory control groups: what reclaim, migration and the out-of-memory
 * killer ask of them.
 *
 * Until memory control groups: there is only the root group, and it is no
 * group at all: a null mem_cgroup pointer stands for it, every lruvec is a
 * node's own, nothing is charged, no group is protected and no group limit
 * exists (mm/memcontrol_provisional.cpp). */
#pragma once

#include <korvu/gfp_types.h>
#include <korvu/mmzone.h>
#include <korvu/types.h>

struct mem_cgroup;
struct folio;
struct folio_batch;
struct task_struct;
struct mm_struct;
struct oom_control;

struct mem_cgroup_reclaim_cookie {
	struct pglist_data *pgdat;
	int generation;
};

enum memcg_memory_event {
	MEMCG_LOW,
	MEMCG_HIGH,
	MEMCG_MAX,
	MEMCG_OOM,
	MEMCG_OOM_KILL,
	MEMCG_OOM_GROUP_KILL,
	MEMCG_SWAP_HIGH,
	MEMCG_SWAP_MAX,
	MEMCG_SWAP_FAIL,
	MEMCG_NR_MEMORY_EVENTS,
};

/* Reclaim options of try_to_free_mem_cgroup_pages. */
#define MEMCG_RECLAIM_MAY_SWAP (1 << 1)
#define MEMCG_RECLAIM_PROACTIVE (1 << 2)

static inline bool mem_cgroup_disabled(void) { return true; }

extern "C" {
struct lruvec *mem_cgroup_lruvec(struct mem_cgroup *memcg, struct pglist_data *pgdat);
struct mem_cgroup *lruvec_memcg(struct lruvec *lruvec);
struct mem_cgroup *folio_memcg(struct folio *folio);
struct mem_cgroup *mem_cgroup_iter(struct mem_cgroup *root, struct mem_cgroup *prev,
				   struct mem_cgroup_reclaim_cookie *reclaim);
void mem_cgroup_iter_break(struct mem_cgroup *root, struct mem_cgroup *prev);
bool mem_cgroup_is_root(struct mem_cgroup *memcg);
bool mem_cgroup_online(struct mem_cgroup *memcg);
unsigned short mem_cgroup_id(struct mem_cgroup *memcg);
struct mem_cgroup *mem_cgroup_from_id(unsigned short id);
bool mem_cgroup_tryget(struct mem_cgroup *memcg);
void mem_cgroup_put(struct mem_cgroup *memcg);
struct mem_cgroup *get_mem_cgroup_from_mm(struct mm_struct *mm);
struct mem_cgroup *parent_mem_cgroup(struct mem_cgroup *memcg);
/* The slot of the group's shrinker record on node nid; none for a group
 * that keeps no such record. */
struct shrinker_info;
struct shrinker_info **mem_cgroup_shrinker_info_slot(struct mem_cgroup *memcg, int nid);
bool mem_cgroup_is_descendant(struct mem_cgroup *memcg, struct mem_cgroup *root);
void mem_cgroup_calculate_protection(struct mem_cgroup *root, struct mem_cgroup *memcg);
bool mem_cgroup_below_min(struct mem_cgroup *target, struct mem_cgroup *memcg);
bool mem_cgroup_below_low(struct mem_cgroup *target, struct mem_cgroup *memcg);
void mem_cgroup_protection(struct mem_cgroup *root, struct mem_cgroup *memcg, unsigned long *min,
			   unsigned long *low);
unsigned long mem_cgroup_size(struct mem_cgroup *memcg);
long mem_cgroup_get_nr_swap_pages(struct mem_cgroup *memcg);
bool mem_cgroup_swap_full(struct folio *folio);
void mem_cgroup_flush_stats_ratelimited(struct mem_cgroup *memcg);
void vmpressure(gfp_t gfp, struct mem_cgroup *memcg, bool tree, unsigned long scanned, unsigned long reclaimed);
void vmpressure_prio(gfp_t gfp, struct mem_cgroup *memcg, int prio);
void memcg_memory_event(struct mem_cgroup *memcg, enum memcg_memory_event event);
void __count_memcg_events(struct mem_cgroup *memcg, int idx, unsigned long count);
void __mem_cgroup_uncharge(struct folio *folio);
void __mem_cgroup_uncharge_folios(struct folio_batch *folios);
void mem_cgroup_migrate(struct folio *old_folio, struct folio *new_folio);
void mem_cgroup_swapout(struct folio *folio, swp_entry_t entry);
unsigned long mem_cgroup_get_max(struct mem_cgroup *memcg);
int mem_cgroup_scan_tasks(struct mem_cgroup *memcg, int (*fn)(struct task_struct *, void *), void *arg);
struct mem_cgroup *mem_cgroup_get_oom_group(struct task_struct *victim, struct mem_cgroup *oom_domain);
void mem_cgroup_print_oom_group(struct mem_cgroup *memcg);
void mem_cgroup_print_oom_meminfo(struct mem_cgroup *memcg);
void mem_cgroup_print_oom_context(struct mem_cgroup *memcg, struct task_struct *p);
/* Charging folios to a task's group. */
int mem_cgroup_charge(struct folio *folio, struct mm_struct *mm, gfp_t gfp);
int mem_cgroup_swapin_charge_folio(struct folio *folio, struct mm_struct *mm, gfp_t gfp, swp_entry_t entry);
void mem_cgroup_swapin_uncharge_swap(swp_entry_t entry, unsigned int nr_pages);
void mem_cgroup_uncharge(struct folio *folio);
void mem_cgroup_replace_folio(struct folio *old, struct folio *new_folio);

/* Whether sockets charge their memory to their group. */
bool mem_cgroup_sockets_enabled(void);
bool mem_cgroup_charge_skmem(struct mem_cgroup *memcg, unsigned int nr_pages, gfp_t gfp_mask);
void mem_cgroup_uncharge_skmem(struct mem_cgroup *memcg, unsigned int nr_pages);
}

static inline void count_memcg_events(struct mem_cgroup *memcg, int idx, unsigned long count)
{
	__count_memcg_events(memcg, idx, count);
}
