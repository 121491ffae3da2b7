// What reclaim, migration and the out-of-memory killer ask of memory
// control groups.
//
// Until memory control groups: the root group is the only one and stands
// as a null pointer; every lruvec is its node's own, nothing is charged or
// uncharged, no group has protection or a limit of its own, and walks over
// the hierarchy visit that one root; sockets belong to no group, so
// socket memory is charged to the protocols' own counters only. The group code replaces this file.
#include <korvu/cgroup.h>
#include <korvu/memcontrol.h>
#include <korvu/mm.h>
#include <korvu/mmzone.h>
#include <korvu/printk.h>
#include <korvu/sched.h>
#include <korvu/sched/signal.h>
#include <korvu/swap.h>

extern "C" {

struct lruvec *mem_cgroup_lruvec(struct mem_cgroup *memcg, struct pglist_data *pgdat) { return &pgdat->__lruvec; }
struct mem_cgroup *lruvec_memcg(struct lruvec *lruvec) { return nullptr; }
struct mem_cgroup *folio_memcg(struct folio *folio) { return nullptr; }

/* The walk over the root alone: a null first result, then the end. The
 * callers loop do { } while (next), so the root is visited once. */
struct mem_cgroup *mem_cgroup_iter(struct mem_cgroup *root, struct mem_cgroup *prev,
				   struct mem_cgroup_reclaim_cookie *reclaim)
{
	return nullptr;
}

void mem_cgroup_iter_break(struct mem_cgroup *root, struct mem_cgroup *prev) {}
bool mem_cgroup_is_root(struct mem_cgroup *memcg) { return true; }
bool mem_cgroup_online(struct mem_cgroup *memcg) { return true; }
unsigned short mem_cgroup_id(struct mem_cgroup *memcg) { return 0; }
struct mem_cgroup *mem_cgroup_from_id(unsigned short id) { return nullptr; }
bool mem_cgroup_tryget(struct mem_cgroup *memcg) { return true; }
void mem_cgroup_put(struct mem_cgroup *memcg) {}
struct mem_cgroup *get_mem_cgroup_from_mm(struct mm_struct *mm) { return nullptr; }
struct mem_cgroup *parent_mem_cgroup(struct mem_cgroup *memcg) { return nullptr; }
/* The root stand-in is never reclaimed as a group of its own, so it keeps
 * no shrinker record. */
struct shrinker_info **mem_cgroup_shrinker_info_slot(struct mem_cgroup *memcg, int nid) { return nullptr; }
bool mem_cgroup_is_descendant(struct mem_cgroup *memcg, struct mem_cgroup *root) { return true; }
void mem_cgroup_calculate_protection(struct mem_cgroup *root, struct mem_cgroup *memcg) {}
bool mem_cgroup_below_min(struct mem_cgroup *target, struct mem_cgroup *memcg) { return false; }
bool mem_cgroup_below_low(struct mem_cgroup *target, struct mem_cgroup *memcg) { return false; }

void mem_cgroup_protection(struct mem_cgroup *root, struct mem_cgroup *memcg, unsigned long *min,
			   unsigned long *low)
{
	*min = *low = 0;
}

unsigned long mem_cgroup_size(struct mem_cgroup *memcg) { return 0; }
/* The root group may use all the free swap. */
long mem_cgroup_get_nr_swap_pages(struct mem_cgroup *memcg) { return get_nr_swap_pages(); }

/* Swap is full when less than half of it is free. */
bool mem_cgroup_swap_full(struct folio *folio)
{
	return get_nr_swap_pages() * 2 < total_swap_pages;
}

void mem_cgroup_flush_stats_ratelimited(struct mem_cgroup *memcg) {}
void vmpressure(gfp_t gfp, struct mem_cgroup *memcg, bool tree, unsigned long scanned, unsigned long reclaimed) {}
void vmpressure_prio(gfp_t gfp, struct mem_cgroup *memcg, int prio) {}
void memcg_memory_event(struct mem_cgroup *memcg, enum memcg_memory_event event) {}
void __count_memcg_events(struct mem_cgroup *memcg, int idx, unsigned long count) {}
void __mem_cgroup_uncharge(struct folio *folio) {}
void __mem_cgroup_uncharge_folios(struct folio_batch *folios) {}
void mem_cgroup_migrate(struct folio *old_folio, struct folio *new_folio) {}
void mem_cgroup_swapout(struct folio *folio, swp_entry_t entry) {}
unsigned long mem_cgroup_get_max(struct mem_cgroup *memcg) { return totalram_pages(); }
int mem_cgroup_scan_tasks(struct mem_cgroup *memcg, int (*fn)(struct task_struct *, void *), void *arg) { return 0; }
struct mem_cgroup *mem_cgroup_get_oom_group(struct task_struct *victim, struct mem_cgroup *oom_domain)
{
	return nullptr;
}
void mem_cgroup_print_oom_group(struct mem_cgroup *memcg) {}
void mem_cgroup_print_oom_meminfo(struct mem_cgroup *memcg) {}

/* Nothing is charged. */
int mem_cgroup_charge(struct folio *folio, struct mm_struct *mm, gfp_t gfp) { return 0; }
/* A folio read back from swap belongs to the root as the slot did. */
int mem_cgroup_swapin_charge_folio(struct folio *folio, struct mm_struct *mm, gfp_t gfp, swp_entry_t entry)
{
	return 0;
}
void mem_cgroup_swapin_uncharge_swap(swp_entry_t entry, unsigned int nr_pages) {}
void mem_cgroup_uncharge(struct folio *folio) {}
void mem_cgroup_replace_folio(struct folio *old, struct folio *new_folio) {}

/* Without groups the out-of-memory condition is the whole system's. */
void mem_cgroup_print_oom_context(struct mem_cgroup *memcg, struct task_struct *p) { pr_cont(",global_oom"); }

__weak bool mem_cgroup_sockets_enabled(void) { return false; }

__weak bool mem_cgroup_charge_skmem(struct mem_cgroup *memcg, unsigned int nr_pages, gfp_t gfp_mask)
{
	return true;
}

__weak void mem_cgroup_uncharge_skmem(struct mem_cgroup *memcg, unsigned int nr_pages) {}

} // extern "C"

/* The memory controller holds no state: every group is the root's. */
extern "C" {
struct cgroup_subsys memory_cgrp_subsys = {
	.css_alloc = cgroup_plain_css_alloc,
	.css_free = cgroup_plain_css_free,
};
}
