/* NUMA memory policies as the region code sees them: a region's policy
 * pointer (NULL for the task's default) is copied, compared and dropped
 * when regions are split and merged. */
#pragma once

#include <korvu/mm_types.h>

struct mempolicy;

extern "C" {
int vma_dup_policy(struct vm_area_struct *src, struct vm_area_struct *dst);
bool __mpol_equal(struct mempolicy *a, struct mempolicy *b);
void __mpol_put(struct mempolicy *pol);
}

static inline struct mempolicy *vma_policy(const struct vm_area_struct *vma) { return vma->vm_policy; }
static inline bool mpol_equal(struct mempolicy *a, struct mempolicy *b)
{
	if (a == b)
		return true;
	return __mpol_equal(a, b);
}
static inline void mpol_put(struct mempolicy *pol)
{
	if (pol)
		__mpol_put(pol);
}
