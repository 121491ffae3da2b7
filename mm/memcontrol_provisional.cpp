// The part of memory control groups that is not built yet: slab-object
// charging.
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

} // extern "C"
