/* Memory control groups: charging of user pages, kernel objects, swap
 * slots and socket buffers to the group of their owner, the group's LRU
 * vectors and statistics, and what reclaim and the out-of-memory killer
 * ask of groups. The record itself is private to mm/ (memcontrol-internal.h);
 * every entry point here does nothing, or answers for the root, while the
 * controller is disabled. */
#pragma once

#include <korvu/gfp_types.h>
#include <korvu/mmzone.h>
#include <korvu/types.h>

struct mem_cgroup;
struct obj_cgroup;
struct folio;
struct folio_batch;
struct page;
struct task_struct;
struct mm_struct;
struct oom_control;
struct cgroup_subsys_state;
struct kmem_cache;
struct list_lru;
struct slab;
struct slabobj_ext;
struct sock;
struct bdi_writeback;
struct wb_domain;
struct eventfd_ctx;
struct vmpressure;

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

/* The controller's own statistics, numbered after the node items. */
enum memcg_stat_item {
	MEMCG_SWAP = NR_VM_NODE_STAT_ITEMS,
	MEMCG_SOCK,
	MEMCG_PERCPU_B,
	MEMCG_VMALLOC,
	MEMCG_KMEM,
	MEMCG_ZSWAP_B,
	MEMCG_ZSWAPPED,
	MEMCG_NR_STAT,
};

/* Reclaim options of try_to_free_mem_cgroup_pages. */
#define MEMCG_RECLAIM_MAY_SWAP (1 << 1)
#define MEMCG_RECLAIM_PROACTIVE (1 << 2)

/* Pages a charge takes from the counters at once. */
#define MEMCG_CHARGE_BATCH 64U

/* Group ids: 1 to 65,535; 0 names no group. */
#define MEM_CGROUP_ID_SHIFT 16
#define MEM_CGROUP_ID_MAX ((1U << MEM_CGROUP_ID_SHIFT) - 1)

/* The low bits of a folio's memcg_data word. */
enum memcg_data_flags {
	MEMCG_DATA_OBJEXTS = 1UL << 0,
	MEMCG_DATA_KMEM = 1UL << 1,
	__NR_MEMCG_DATA_FLAGS = 1UL << 3,
};
#define MEMCG_DATA_FLAGS_MASK (__NR_MEMCG_DATA_FLAGS - 1)

extern "C" {
/* Set once the root group exists and the cgroup core left the controller
 * enabled; read on every charge. */
extern bool memcg_enabled;
extern struct mem_cgroup *root_mem_cgroup;
/* Some non-root group has gone online with kernel-memory accounting. */
extern bool memcg_kmem_online_key;
/* Non-root groups online that account BPF memory ("nobpf" keeps it 0). */
extern int memcg_bpf_enabled_count;
}

static inline bool mem_cgroup_disabled(void) { return !READ_ONCE(memcg_enabled); }

/* Whether BPF maps charge their memory to the group of their creator. */
static inline bool memcg_bpf_enabled(void) { return READ_ONCE(memcg_bpf_enabled_count) > 0; }

extern "C" {
/* Group lookups and references. */
struct mem_cgroup *mem_cgroup_from_css(struct cgroup_subsys_state *css);
struct lruvec *mem_cgroup_lruvec(struct mem_cgroup *memcg, struct pglist_data *pgdat);
struct mem_cgroup *lruvec_memcg(struct lruvec *lruvec);
struct mem_cgroup *folio_memcg(struct folio *folio);
struct mem_cgroup *folio_memcg_check(struct folio *folio);
struct mem_cgroup *mem_cgroup_iter(struct mem_cgroup *root, struct mem_cgroup *prev,
				   struct mem_cgroup_reclaim_cookie *reclaim);
void mem_cgroup_iter_break(struct mem_cgroup *root, struct mem_cgroup *prev);
bool mem_cgroup_is_root(struct mem_cgroup *memcg);
bool mem_cgroup_online(struct mem_cgroup *memcg);
unsigned short mem_cgroup_id(struct mem_cgroup *memcg);
struct mem_cgroup *mem_cgroup_from_id(unsigned short id);
void mem_cgroup_id_get_many(struct mem_cgroup *memcg, unsigned int n);
void mem_cgroup_id_put_many(struct mem_cgroup *memcg, unsigned int n);
struct mem_cgroup *mem_cgroup_id_get_online(struct mem_cgroup *memcg);
bool mem_cgroup_tryget(struct mem_cgroup *memcg);
void mem_cgroup_get(struct mem_cgroup *memcg);
void mem_cgroup_put(struct mem_cgroup *memcg);
struct mem_cgroup *get_mem_cgroup_from_mm(struct mm_struct *mm);
struct mem_cgroup *get_mem_cgroup_from_current(void);
struct mem_cgroup *get_mem_cgroup_from_folio(struct folio *folio);
struct mem_cgroup *mem_cgroup_from_task(struct task_struct *p);
struct cgroup_subsys_state *mem_cgroup_css_from_folio(struct folio *folio);
unsigned long page_cgroup_ino(struct page *page);
struct mem_cgroup *parent_mem_cgroup(struct mem_cgroup *memcg);
bool mem_cgroup_is_descendant(struct mem_cgroup *memcg, struct mem_cgroup *root);
/* The group allocations of the current context are charged to, if set;
 * returns the previous one. */
struct mem_cgroup *set_active_memcg(struct mem_cgroup *memcg);
/* The slot of the group's shrinker record on node nid; none for a group
 * that keeps no such record. */
struct shrinker_info;
struct shrinker_info **mem_cgroup_shrinker_info_slot(struct mem_cgroup *memcg, int nid);

/* Protection and sizes, for reclaim. */
void mem_cgroup_calculate_protection(struct mem_cgroup *root, struct mem_cgroup *memcg);
bool mem_cgroup_below_min(struct mem_cgroup *target, struct mem_cgroup *memcg);
bool mem_cgroup_below_low(struct mem_cgroup *target, struct mem_cgroup *memcg);
void mem_cgroup_protection(struct mem_cgroup *root, struct mem_cgroup *memcg, unsigned long *min,
			   unsigned long *low);
unsigned long mem_cgroup_size(struct mem_cgroup *memcg);
unsigned long mem_cgroup_usage(struct mem_cgroup *memcg, bool swap);
unsigned long mem_cgroup_get_max(struct mem_cgroup *memcg);
long mem_cgroup_get_nr_swap_pages(struct mem_cgroup *memcg);
bool mem_cgroup_swap_full(struct folio *folio);
int mem_cgroup_swappiness(struct mem_cgroup *memcg);
bool mem_cgroup_kmem_disabled(void);

/* Charging and uncharging user folios. */
int try_charge_memcg(struct mem_cgroup *memcg, gfp_t gfp_mask, unsigned int nr_pages);
int __mem_cgroup_charge(struct folio *folio, struct mm_struct *mm, gfp_t gfp);
void mem_cgroup_commit_charge(struct folio *folio, struct mem_cgroup *memcg);
void mem_cgroup_cancel_charge(struct mem_cgroup *memcg, unsigned int nr_pages);
int mem_cgroup_hugetlb_try_charge(struct mem_cgroup *memcg, gfp_t gfp, long nr_pages);
void __mem_cgroup_uncharge(struct folio *folio);
void __mem_cgroup_uncharge_folios(struct folio_batch *folios);
void mem_cgroup_migrate(struct folio *old_folio, struct folio *new_folio);
void mem_cgroup_replace_folio(struct folio *old, struct folio *new_folio);
void split_page_memcg(struct page *head, int old_order, int new_order);
void refill_stock(struct mem_cgroup *memcg, unsigned int nr_pages);
void drain_all_stock(struct mem_cgroup *root_memcg);
int memcg_hotplug_cpu_dead(unsigned int cpu);

/* Per-group LRU vectors. */
struct lruvec *folio_lruvec_lock(struct folio *folio);
struct lruvec *folio_lruvec_lock_irq(struct folio *folio);
struct lruvec *folio_lruvec_lock_irqsave(struct folio *folio, unsigned long *flags);
void mem_cgroup_update_lru_size(struct lruvec *lruvec, enum lru_list lru, int zid, int nr_pages);
unsigned long mem_cgroup_get_zone_lru_size(struct lruvec *lruvec, enum lru_list lru, int zid);

/* Statistics. */
void __mod_memcg_state(struct mem_cgroup *memcg, int idx, int val);
void mod_memcg_state(struct mem_cgroup *memcg, int idx, int val);
void __mod_memcg_lruvec_state(struct lruvec *lruvec, enum node_stat_item idx, int val);
void __lruvec_stat_mod_folio(struct folio *folio, enum node_stat_item idx, int val);
/* The same with interrupts disabled around it. */
void lruvec_stat_mod_folio(struct folio *folio, enum node_stat_item idx, int val);
void __mod_lruvec_state(struct lruvec *lruvec, enum node_stat_item idx, int val);
void mod_lruvec_state(struct lruvec *lruvec, enum node_stat_item idx, int val);
unsigned long lruvec_page_state(struct lruvec *lruvec, enum node_stat_item idx);
void __mod_lruvec_kmem_state(void *p, enum node_stat_item idx, int val);
void __count_memcg_events(struct mem_cgroup *memcg, int idx, unsigned long count);
unsigned long memcg_page_state(struct mem_cgroup *memcg, int idx);
unsigned long memcg_page_state_local(struct mem_cgroup *memcg, int idx);
unsigned long memcg_events(struct mem_cgroup *memcg, int event);
unsigned long memcg_events_local(struct mem_cgroup *memcg, int event);
unsigned long lruvec_page_state_local(struct lruvec *lruvec, enum node_stat_item idx);
unsigned long memcg_page_state_output(struct mem_cgroup *memcg, int item);
unsigned long memcg_page_state_local_output(struct mem_cgroup *memcg, int item);
int memcg_page_state_output_unit(int item);
void mem_cgroup_flush_stats(struct mem_cgroup *memcg);
void mem_cgroup_flush_stats_ratelimited(struct mem_cgroup *memcg);

/* Limits, throttling and the out-of-memory killer's view of groups. */
void memcg_memory_event(struct mem_cgroup *memcg, enum memcg_memory_event event);
/* The event counted at the group of an address space's owner. */
void memcg_memory_event_mm(struct mm_struct *mm, enum memcg_memory_event event);
void mem_cgroup_handle_over_high(gfp_t gfp_mask);
bool mem_cgroup_out_of_memory(struct mem_cgroup *memcg, gfp_t gfp_mask, int order);
int mem_cgroup_scan_tasks(struct mem_cgroup *memcg, int (*fn)(struct task_struct *, void *), void *arg);
struct mem_cgroup *mem_cgroup_get_oom_group(struct task_struct *victim, struct mem_cgroup *oom_domain);
void mem_cgroup_print_oom_group(struct mem_cgroup *memcg);
void mem_cgroup_print_oom_meminfo(struct mem_cgroup *memcg);
void mem_cgroup_print_oom_context(struct mem_cgroup *memcg, struct task_struct *p);

/* Kernel memory through object cgroups. */
struct obj_cgroup *current_obj_cgroup(void);
int obj_cgroup_charge(struct obj_cgroup *objcg, gfp_t gfp, size_t size);
void obj_cgroup_uncharge(struct obj_cgroup *objcg, size_t size);
void obj_cgroup_get(struct obj_cgroup *objcg);
void obj_cgroup_put(struct obj_cgroup *objcg);
struct mem_cgroup *obj_cgroup_memcg(struct obj_cgroup *objcg);
/* The object cgroup's current group, referenced. */
struct mem_cgroup *get_mem_cgroup_from_objcg(struct obj_cgroup *objcg);
int __memcg_kmem_charge_page(struct page *page, gfp_t gfp, int order);
void __memcg_kmem_uncharge_page(struct page *page, int order);
bool __memcg_slab_post_alloc_hook(struct kmem_cache *s, struct list_lru *lru, gfp_t flags, size_t size, void **p);
void __memcg_slab_free_hook(struct kmem_cache *s, struct slab *slab, void **p, int objects,
			    struct slabobj_ext *obj_exts);
struct mem_cgroup *mem_cgroup_from_slab_obj(void *p);
struct obj_cgroup *get_obj_cgroup_from_folio(struct folio *folio);
void mem_cgroup_fork(struct task_struct *task);
void mem_cgroup_exit(struct task_struct *task);

/* Swap accounting. */
int swap_cgroup_swapon(int type, unsigned long max_pages);
void swap_cgroup_swapoff(int type);
unsigned short swap_cgroup_record(swp_entry_t ent, unsigned short id, unsigned int nr_ents);
unsigned short swap_cgroup_cmpxchg(swp_entry_t ent, unsigned short old, unsigned short new_id);
unsigned short lookup_swap_cgroup_id(swp_entry_t ent);
int __mem_cgroup_try_charge_swap(struct folio *folio, swp_entry_t entry);
void __mem_cgroup_uncharge_swap(swp_entry_t entry, unsigned int nr_pages);
int mem_cgroup_swapin_charge_folio(struct folio *folio, struct mm_struct *mm, gfp_t gfp, swp_entry_t entry);
void mem_cgroup_swapin_uncharge_swap(swp_entry_t entry, unsigned int nr_pages);
void mem_cgroup_swapout(struct folio *folio, swp_entry_t entry);
/* "swapaccount=": accepted and, when false, warned about. */
int setup_swap_account(char *s);

/* Socket memory. */
bool mem_cgroup_sockets_enabled(void);
void mem_cgroup_sk_alloc(struct sock *sk);
void mem_cgroup_sk_free(struct sock *sk);
bool mem_cgroup_charge_skmem(struct mem_cgroup *memcg, unsigned int nr_pages, gfp_t gfp_mask);
void mem_cgroup_uncharge_skmem(struct mem_cgroup *memcg, unsigned int nr_pages);
bool mem_cgroup_under_socket_pressure(struct mem_cgroup *memcg);

/* Write-back. */
struct wb_domain *mem_cgroup_wb_domain(struct bdi_writeback *wb);
void mem_cgroup_wb_stats(struct bdi_writeback *wb, unsigned long *pfilepages, unsigned long *pheadroom,
			 unsigned long *pdirty, unsigned long *pwriteback);
void mem_cgroup_track_foreign_dirty_slowpath(struct folio *folio, struct bdi_writeback *wb);
void mem_cgroup_flush_foreign(struct bdi_writeback *wb);

/* Memory pressure levels. */
void vmpressure(gfp_t gfp, struct mem_cgroup *memcg, bool tree, unsigned long scanned, unsigned long reclaimed);
void vmpressure_prio(gfp_t gfp, struct mem_cgroup *memcg, int prio);
int vmpressure_register_event(struct mem_cgroup *memcg, struct eventfd_ctx *eventfd, const char *args);
void vmpressure_unregister_event(struct mem_cgroup *memcg, struct eventfd_ctx *eventfd);
struct vmpressure *memcg_to_vmpressure(struct mem_cgroup *memcg);
struct mem_cgroup *vmpressure_to_memcg(struct vmpressure *vmpr);
}

/* Notes a folio dirtied through a context that writes for another group;
 * the slow path compares the two groups. */
static inline void mem_cgroup_track_foreign_dirty(struct folio *folio, struct bdi_writeback *wb)
{
	if (mem_cgroup_disabled() || !folio->memcg_data)
		return;
	mem_cgroup_track_foreign_dirty_slowpath(folio, wb);
}

static inline int mem_cgroup_charge(struct folio *folio, struct mm_struct *mm, gfp_t gfp)
{
	if (mem_cgroup_disabled())
		return 0;
	return __mem_cgroup_charge(folio, mm, gfp);
}

static inline void mem_cgroup_uncharge(struct folio *folio)
{
	if (mem_cgroup_disabled())
		return;
	__mem_cgroup_uncharge(folio);
}

static inline int mem_cgroup_try_charge_swap(struct folio *folio, swp_entry_t entry)
{
	if (mem_cgroup_disabled())
		return 0;
	return __mem_cgroup_try_charge_swap(folio, entry);
}

static inline void mem_cgroup_uncharge_swap(swp_entry_t entry, unsigned int nr_pages)
{
	if (mem_cgroup_disabled())
		return;
	__mem_cgroup_uncharge_swap(entry, nr_pages);
}

static inline int memcg_kmem_charge_page(struct page *page, gfp_t gfp, int order)
{
	if (!READ_ONCE(memcg_kmem_online_key))
		return 0;
	return __memcg_kmem_charge_page(page, gfp, order);
}

static inline void memcg_kmem_uncharge_page(struct page *page, int order)
{
	if (READ_ONCE(memcg_kmem_online_key))
		__memcg_kmem_uncharge_page(page, order);
}

/* Whether two group pointers name the same group, a null one standing
 * for the root. */
static inline bool mem_cgroup_same(struct mem_cgroup *a, struct mem_cgroup *b)
{
	return (a ? a : root_mem_cgroup) == (b ? b : root_mem_cgroup);
}

static inline void count_memcg_events(struct mem_cgroup *memcg, int idx, unsigned long count)
{
	__count_memcg_events(memcg, idx, count);
}

static inline void count_memcg_folio_events(struct folio *folio, int idx, unsigned long nr)
{
	struct mem_cgroup *memcg = folio_memcg(folio);

	if (memcg)
		count_memcg_events(memcg, idx, nr);
}
