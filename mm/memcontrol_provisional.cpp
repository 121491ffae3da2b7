// The parts of memory control groups that are not built yet: kernel-object
// charging, socket charging, pressure levels and per-group write-back.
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

/* Until socket charging: sockets belong to no group, so socket memory is
 * charged to the protocols' own counters only. */
bool mem_cgroup_sockets_enabled(void) { return false; }
void mem_cgroup_sk_alloc(struct sock *sk) {}
void mem_cgroup_sk_free(struct sock *sk) {}
bool mem_cgroup_charge_skmem(struct mem_cgroup *memcg, unsigned int nr_pages, gfp_t gfp_mask) { return true; }
void mem_cgroup_uncharge_skmem(struct mem_cgroup *memcg, unsigned int nr_pages) {}
bool mem_cgroup_under_socket_pressure(struct mem_cgroup *memcg) { return false; }

/* Until pressure levels: reclaim reports no pressure and nobody listens. */
void vmpressure(gfp_t gfp, struct mem_cgroup *memcg, bool tree, unsigned long scanned, unsigned long reclaimed) {}
void vmpressure_prio(gfp_t gfp, struct mem_cgroup *memcg, int prio) {}
int vmpressure_register_event(struct mem_cgroup *memcg, struct eventfd_ctx *eventfd, const char *args)
{
	return -EOPNOTSUPP;
}
void vmpressure_unregister_event(struct mem_cgroup *memcg, struct eventfd_ctx *eventfd) {}
struct vmpressure *memcg_to_vmpressure(struct mem_cgroup *memcg) { return memcg ? &memcg->vmpressure : nullptr; }
struct mem_cgroup *vmpressure_to_memcg(struct vmpressure *vmpr) { return container_of(vmpr, struct mem_cgroup, vmpressure); }
void vmpressure_init(struct vmpressure *vmpr) {}
void vmpressure_cleanup(struct vmpressure *vmpr) {}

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
