// The parts of memory control groups that are not built yet: slab-object
// charging and per-group write-back.
// Each entry point keeps the behaviour the system had without groups.
#include <korvu/cgroup.h>
#include <korvu/mm.h>

#include "memcontrol-internal.h"

extern "C" {

/* Until slab charging: slab objects belong to no group and are charged
 * nowhere, even from SLAB_ACCOUNT caches or with __GFP_ACCOUNT; kernel
 * pages are charged (memcontrol_kmem.cpp). */
bool __memcg_slab_post_alloc_hook(struct kmem_cache *s, struct list_lru *lru, gfp_t flags, size_t size, void **p)
{
	return true;
}
void __memcg_slab_free_hook(struct kmem_cache *s, struct slab *slab, void **p, int objects, unsigned long *obj_exts)
{
}
struct mem_cgroup *mem_cgroup_from_slab_obj(void *p) { return nullptr; }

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
