/* The memory control group: charging folios to a task's group, and the
 * socket memory charges of a group. */
#pragma once

#include <korvu/gfp_types.h>
#include <korvu/types.h>

struct folio;
struct mem_cgroup;
struct mm_struct;

extern "C" {
int mem_cgroup_charge(struct folio *folio, struct mm_struct *mm, gfp_t gfp);
void mem_cgroup_uncharge(struct folio *folio);
void mem_cgroup_replace_folio(struct folio *old, struct folio *new_folio);

/* Whether sockets charge their memory to their group. */
bool mem_cgroup_sockets_enabled(void);
bool mem_cgroup_charge_skmem(struct mem_cgroup *memcg, unsigned int nr_pages, gfp_t gfp_mask);
void mem_cgroup_uncharge_skmem(struct mem_cgroup *memcg, unsigned int nr_pages);
}
