/* Reducing and restoring the record map of pool huge pages; for the pool
 * code of mm/ only. */
#pragma once

#include <korvu/hugetlb.h>
#include <korvu/list.h>

extern "C" {
/* Whether the records of folio's page are reduced when it joins the pool
 * now: the switch is on, the size gains from it and it is not done yet. */
bool vmemmap_should_optimize_folio(const struct hstate *h, struct folio *folio);
/* Failures leave the folio as it was; nothing is reported. */
void hugetlb_vmemmap_optimize_folio(const struct hstate *h, struct folio *folio);
void hugetlb_vmemmap_optimize_folios(struct hstate *h, struct list_head *folio_list);
/* 0 or -ENOMEM; may sleep. */
int hugetlb_vmemmap_restore_folio(const struct hstate *h, struct folio *folio);
/* Moves each folio handled (restored or never reduced) to non_hvo_folios;
 * the number restored, or the first error with the rest left on the list. */
long hugetlb_vmemmap_restore_folios(const struct hstate *h, struct list_head *folio_list,
				    struct list_head *non_hvo_folios);
/* The switch: "hugetlb_free_vmemmap=" and vm.hugetlb_optimize_vmemmap. */
extern bool vmemmap_optimize_enabled;
}
