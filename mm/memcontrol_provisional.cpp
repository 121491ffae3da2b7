/* Until memory cgroups: nothing is charged, and sockets belong to no group,
 * so socket memory is charged to the protocols' own counters only. */
#include <korvu/compiler.h>
#include <korvu/memcontrol.h>

extern "C" {

__weak int mem_cgroup_charge(struct folio *folio, struct mm_struct *mm, gfp_t gfp) { return 0; }

__weak void mem_cgroup_uncharge(struct folio *folio) {}

__weak void mem_cgroup_replace_folio(struct folio *old, struct folio *new_folio) {}

__weak bool mem_cgroup_sockets_enabled(void) { return false; }

__weak bool mem_cgroup_charge_skmem(struct mem_cgroup *memcg, unsigned int nr_pages, gfp_t gfp_mask)
{
	return true;
}

__weak void mem_cgroup_uncharge_skmem(struct mem_cgroup *memcg, unsigned int nr_pages) {}

} // extern "C"
