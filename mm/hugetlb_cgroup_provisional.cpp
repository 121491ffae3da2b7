/* Until the hugetlb controller: no group limits huge pages, and a migrated
 * folio only carries its (empty) group records along. */
#include <korvu/cgroup.h>
#include <korvu/hugetlb.h>
#include <korvu/mm.h>
#include <korvu/spinlock.h>
#include <korvu/list.h>

extern "C" {
struct cgroup_subsys hugetlb_cgrp_subsys = {
	.css_alloc = cgroup_plain_css_alloc,
	.css_free = cgroup_plain_css_free,
};

void hugetlb_cgroup_migrate(struct folio *old_folio, struct folio *new_folio)
{
	struct hstate *h = size_to_hstate(folio_size(old_folio));

	spin_lock_irq(&hugetlb_lock);
	new_folio->_hugetlb_cgroup = old_folio->_hugetlb_cgroup;
	new_folio->_hugetlb_cgroup_rsvd = old_folio->_hugetlb_cgroup_rsvd;
	old_folio->_hugetlb_cgroup = nullptr;
	old_folio->_hugetlb_cgroup_rsvd = nullptr;
	list_move(&new_folio->lru, &h->hugepage_activelist);
	spin_unlock_irq(&hugetlb_lock);
}
}
