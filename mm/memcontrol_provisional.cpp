// The parts of memory control groups that are not built yet: kernel-object
// charging and per-group write-back.
// Each entry point keeps the behaviour the system had without groups.
#include <korvu/cgroup.h>
#include <korvu/mm.h>

#include "memcontrol-internal.h"

extern "C" {

/* Until kernel-memory charging: kernel pages and slab objects belong to no
 * group and are charged nowhere; object cgroups do not exist. */
int memcg_online_kmem(struct mem_cgroup *memcg) { return 0; }
void memcg_offline_kmem(struct mem_cgroup *memcg) {}
void drain_obj_stock_locked(struct memcg_stock_pcp *stock, struct obj_cgroup **old) {}
bool obj_stock_flush_needed(struct memcg_stock_pcp *stock, struct mem_cgroup *root_memcg) { return false; }
void obj_cgroup_uncharge_pages(struct obj_cgroup *objcg, unsigned int nr_pages) {}
void memcg_objcg_attach(struct task_struct *task) {}
struct obj_cgroup *current_obj_cgroup(void) { return nullptr; }
int obj_cgroup_charge(struct obj_cgroup *objcg, gfp_t gfp, size_t size) { return 0; }
void obj_cgroup_uncharge(struct obj_cgroup *objcg, size_t size) {}
void obj_cgroup_get(struct obj_cgroup *objcg) {}
void obj_cgroup_put(struct obj_cgroup *objcg) {}
struct mem_cgroup *obj_cgroup_memcg(struct obj_cgroup *objcg) { return root_mem_cgroup; }
int __memcg_kmem_charge_page(struct page *page, gfp_t gfp, int order) { return 0; }
void __memcg_kmem_uncharge_page(struct page *page, int order) {}
bool __memcg_slab_post_alloc_hook(struct kmem_cache *s, struct list_lru *lru, gfp_t flags, size_t size, void **p)
{
	return true;
}
void __memcg_slab_free_hook(struct kmem_cache *s, struct slab *slab, void **p, int objects, unsigned long *obj_exts)
{
}
struct mem_cgroup *mem_cgroup_from_slab_obj(void *p) { return nullptr; }
struct obj_cgroup *get_obj_cgroup_from_folio(struct folio *folio) { return nullptr; }

/* Until per-group write-back: dirty pages are limited by the global domain
 * only and written back by the root context. */
struct wb_domain *mem_cgroup_wb_domain(struct bdi_writeback *wb) { return nullptr; }
void mem_cgroup_wb_stats(struct bdi_writeback *wb, unsigned long *pfilepages, unsigned long *pheadroom,
			 unsigned long *pdirty, unsigned long *pwriteback)
{
	*pfilepages = *pheadroom = *pdirty = *pwriteback = 0;
}
void mem_cgroup_track_foreign_dirty_slowpath(struct folio *folio, struct bdi_writeback *wb) {}
void mem_cgroup_flush_foreign(struct bdi_writeback *wb) {}
void memcg_wb_domain_init(struct mem_cgroup *memcg) {}
void memcg_wb_domain_exit(struct mem_cgroup *memcg) {}
void memcg_wb_domain_size_changed(struct mem_cgroup *memcg) {}
void memcg_wb_wait_foreign(struct mem_cgroup *memcg) {}

} // extern "C"
