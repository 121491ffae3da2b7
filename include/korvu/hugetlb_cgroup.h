/* The hugetlb controller's charges, as the huge-page pool and its
 * reservation code make them. idx is the size's slot in hstates; page
 * counts are in base pages. Every call does nothing while the controller
 * is disabled. */
#pragma once

#include <korvu/types.h>

struct file_region;
struct folio;
struct hstate;
struct hugetlb_cgroup;
struct resv_map;
struct cgroup_subsys_state;

extern "C" {
/* The current task's group, in *ptr whatever the result; 0 or -ENOMEM. A
 * reservation charge keeps a reference on the group. */
int hugetlb_cgroup_charge_cgroup(int idx, unsigned long nr_pages, struct hugetlb_cgroup **ptr);
int hugetlb_cgroup_charge_cgroup_rsvd(int idx, unsigned long nr_pages, struct hugetlb_cgroup **ptr);
/* Under hugetlb_lock. */
void hugetlb_cgroup_commit_charge(int idx, unsigned long nr_pages, struct hugetlb_cgroup *h_cg, struct folio *folio);
void hugetlb_cgroup_commit_charge_rsvd(int idx, unsigned long nr_pages, struct hugetlb_cgroup *h_cg,
				       struct folio *folio);
void hugetlb_cgroup_uncharge_folio(int idx, unsigned long nr_pages, struct folio *folio);
void hugetlb_cgroup_uncharge_folio_rsvd(int idx, unsigned long nr_pages, struct folio *folio);
/* Charges never committed to a folio. */
void hugetlb_cgroup_uncharge_cgroup(int idx, unsigned long nr_pages, struct hugetlb_cgroup *h_cg);
void hugetlb_cgroup_uncharge_cgroup_rsvd(int idx, unsigned long nr_pages, struct hugetlb_cgroup *h_cg);
/* A private mapping's reservations of huge-page indices [start, end). */
void hugetlb_cgroup_uncharge_counter(struct resv_map *resv, unsigned long start, unsigned long end);
/* nr_pages huge pages of a shared file's region; region_del when the whole
 * region goes (its group reference with it). */
void hugetlb_cgroup_uncharge_file_region(struct resv_map *resv, struct file_region *rg, unsigned long nr_pages,
					 bool region_del);
/* Takes hugetlb_lock: the group records follow a migrated folio. */
void hugetlb_cgroup_migrate(struct folio *old_folio, struct folio *new_folio);
void hugetlb_cgroup_file_init(void);
struct cgroup_subsys_state *hugetlb_cgroup_css(struct hugetlb_cgroup *h_cg);
/* Where a region or a private map is to be uncharged from; a region takes
 * its own reference on the group. */
void hugetlb_cgroup_record_region(struct hugetlb_cgroup *h_cg, struct hstate *h, struct resv_map *resv,
				  struct file_region *rg);
void hugetlb_cgroup_record_map(struct hugetlb_cgroup *h_cg, struct hstate *h, struct resv_map *resv);
}
