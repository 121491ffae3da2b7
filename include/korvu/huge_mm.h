/* Transparent huge pages: splitting large folios and the huge-page advice. */
#pragma once

#include <korvu/types.h>

struct folio;
struct list_head;
struct vm_area_struct;

extern "C" {
int split_folio_to_list(struct folio *folio, struct list_head *list);
int hugepage_madvise(struct vm_area_struct *vma, unsigned long *vm_flags, int advice);
int madvise_collapse(struct vm_area_struct *vma, struct vm_area_struct **prev, unsigned long start,
		     unsigned long end);
}
