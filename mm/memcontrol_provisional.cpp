/* Until memory cgroups: nothing is charged. */
#include <korvu/compiler.h>
#include <korvu/memcontrol.h>

extern "C" {

__weak int mem_cgroup_charge(struct folio *folio, struct mm_struct *mm, gfp_t gfp) { return 0; }

__weak void mem_cgroup_uncharge(struct folio *folio) {}

__weak void mem_cgroup_replace_folio(struct folio *old, struct folio *new_folio) {}

} // extern "C"
