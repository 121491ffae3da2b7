/* The memory control group: charging folios to a task's group. */
#pragma once

#include <korvu/types.h>

struct folio;
struct mm_struct;

extern "C" {
int mem_cgroup_charge(struct folio *folio, struct mm_struct *mm, gfp_t gfp);
void mem_cgroup_uncharge(struct folio *folio);
void mem_cgroup_replace_folio(struct folio *old, struct folio *new_folio);
}
