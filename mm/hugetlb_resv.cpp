// Reservations of huge pages: the per-file or per-mapping region maps,
// the per-mount subpools, the global reserved count and growing the pool
// to back it, and taking a page for a mapping against all three.
//
// A shared mapping's map belongs to the file's inode and lists reserved
// indices; a private mapping's map belongs to the VMA that created it and
// lists the indices that consumed their reservation. A region add is two
// phases: region_chg promises cache entries (adds_in_progress), then
// region_add uses them or region_abort gives the promise back.
//
// Locking: a map's lock is innermost and never disables interrupts; a
// subpool's lock disables them (its put runs from free_huge_folio);
// hugetlb_lock is dropped around page-allocator work.
#include <korvu/bug.h>
#include <korvu/cgroup.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/fs.h>
#include <korvu/gfp.h>
#include <korvu/hugetlb_cgroup.h>
#include <korvu/kernel.h>
#include <korvu/mm.h>
#include <korvu/printk.h>
#include <korvu/sched.h>
#include <korvu/slab.h>

#include "hugetlb_internal.h"

/* ---- region maps ---- */

extern "C" struct resv_map *resv_map_alloc(void)
{
	// The map is born with one spare region entry, so the first single-page region_chg finds the
	// cache already filled and allocates nothing. Both allocations are made before the check,
	// which works because kfree accepts the null one.
	struct resv_map *resv_map = (struct resv_map *)kmalloc(sizeof(*resv_map), GFP_KERNEL);
	struct file_region *rg = (struct file_region *)kmalloc(sizeof(*rg), GFP_KERNEL);

	if (!resv_map || !rg) {
		kfree(resv_map);
		kfree(rg);
		return nullptr;
	}
	kref_init(&resv_map->refs);
	spin_lock_init(&resv_map->lock);
	INIT_LIST_HEAD(&resv_map->regions);
	init_rwsem(&resv_map->rw_sema);
	resv_map->adds_in_progress = 0;
	resv_map->reservation_counter = nullptr;
	resv_map->pages_per_hpage = 0;
	resv_map->css = nullptr;
	INIT_LIST_HEAD(&resv_map->region_cache);
	list_add(&rg->link, &resv_map->region_cache);
	resv_map->region_cache_count = 1;
	return resv_map;
}

// Runs when the last reference is dropped. Deleting up to LONG_MAX never cuts a region in its
// middle, so region_del needs no spare entry and cannot fail here. The cached entries lie on a
// separate list and are freed on their own.
extern "C" void resv_map_release(struct kref *ref)
{
	struct resv_map *resv_map = container_of(ref, struct resv_map, refs);
	struct file_region *rg, *trg;

	region_del(resv_map, 0, LONG_MAX);
	list_for_each_entry_safe(rg, trg, &resv_map->region_cache, link) {
		list_del(&rg->link);
		kfree(rg);
	}
	VM_BUG_ON(resv_map->adds_in_progress);
	kfree(resv_map);
}

/* Caller holds the map lock and has made sure the cache holds an entry. */
static struct file_region *get_file_region_entry_from_cache(struct resv_map *resv, long from, long to)
{
	struct file_region *nrg;

	// An empty cache here would mean an add ran without its region_chg promise, since the map lock
	// is held and no entry can be allocated at this point.
	VM_BUG_ON(resv->region_cache_count <= 0);
	resv->region_cache_count--;
	nrg = list_first_entry(&resv->region_cache, struct file_region, link);
	list_del(&nrg->link);
	nrg->from = from;
	nrg->to = to;
	return nrg;
}

/* Each region of a shared file's map remembers the group its
 * reservations were charged to, with a reference of its own. */
static void record_hugetlb_cgroup_uncharge_info(struct hugetlb_cgroup *h_cg, struct hstate *h,
						struct resv_map *resv, struct file_region *nrg)
{
	hugetlb_cgroup_record_region(h_cg, h, resv, nrg);
}

// Drops the reference a single region holds on its group. It is called just before a region merged
// into a neighbour is freed, as the surviving region keeps its own reference.
static void put_uncharge_info(struct file_region *rg)
{
	if (rg->css)
		css_put(rg->css);
}

// Regions charged to different groups must stay apart even when they touch, or a later delete
// would uncharge the wrong group.
static bool has_same_uncharge_info(struct file_region *rg, struct file_region *org)
{
	return rg->reservation_counter == org->reservation_counter && rg->css == org->css;
}

// Merges rg with the region before it and then with the one after it. In the second merge the
// later region survives and rg is freed, because add_reservation_in_range may be standing on that
// later region while it walks the list. With [0,2) and [5,7) present, adding [2,5) leaves one
// region [0,7), held in the entry that was [5,7).
static void coalesce_file_region(struct resv_map *resv, struct file_region *rg)
{
	struct file_region *prg, *nrg;

	prg = list_prev_entry(rg, link);
	// The list is circular, so the neighbour of an end region is the list head itself, which is no
	// region. That test must come before any field of the neighbour is read.
	if (&prg->link != &resv->regions && prg->to == rg->from && has_same_uncharge_info(prg, rg)) {
		prg->to = rg->to;
		list_del(&rg->link);
		put_uncharge_info(rg);
		kfree(rg);
		rg = prg;
	}
	nrg = list_next_entry(rg, link);
	if (&nrg->link != &resv->regions && nrg->from == rg->to && has_same_uncharge_info(nrg, rg)) {
		nrg->from = rg->from;
		list_del(&rg->link);
		put_uncharge_info(rg);
		kfree(rg);
	}
}

// Handles one gap. With regions_needed given it only counts the entry the gap would take; without
// it, it takes a cached entry, links it after rg and merges it. Both ways return the length of the
// gap, so counting and adding give the same total on an unchanged map.
static long hugetlb_resv_map_add(struct resv_map *map, struct list_head *rg, long from, long to, struct hstate *h,
				 struct hugetlb_cgroup *cg, long *regions_needed)
{
	struct file_region *nrg;

	if (!regions_needed) {
		nrg = get_file_region_entry_from_cache(map, from, to);
		record_hugetlb_cgroup_uncharge_info(cg, h, map, nrg);
		list_add(&nrg->link, rg);
		coalesce_file_region(map, nrg);
	} else {
		*regions_needed += 1;
	}
	return to - from;
}

/* Counts (regions_needed given) or adds the missing parts of [f, t).
 * Caller holds the map lock. */
static long add_reservation_in_range(struct resv_map *resv, long f, long t, struct hugetlb_cgroup *h_cg,
				     struct hstate *h, long *regions_needed)
{
	// The list is sorted by start and its regions do not overlap, so one walk finds every gap.
	// With [0,2) and [5,7) in the map and a request for [1,9), the gaps are [2,5) and [7,9): the
	// result is 5 pages and 2 entries.
	struct list_head *head = &resv->regions;
	long last_accounted_offset = f;
	struct file_region *iter, *trg = nullptr;
	struct list_head *rg = nullptr;
	long add = 0;

	if (regions_needed)
		*regions_needed = 0;
	list_for_each_entry_safe(iter, trg, head, link) {
		// A region starting before f may still cover the head of the range, so accounting resumes
		// from its end. In the case of [0,2) and f = 1 it moves from 1 to 2.
		if (iter->from < f) {
			if (iter->to > last_accounted_offset)
				last_accounted_offset = iter->to;
			continue;
		}
		if (iter->from >= t) {
			rg = iter->link.prev;
			break;
		}
		if (iter->from > last_accounted_offset)
			add += hugetlb_resv_map_add(resv, iter->link.prev, last_accounted_offset, iter->from, h, h_cg,
						    regions_needed);
		last_accounted_offset = iter->to;
	}
	// No region starts at or beyond t, so a trailing gap is linked at the end of the list.
	if (!rg)
		rg = head->prev;
	if (last_accounted_offset < t)
		add += hugetlb_resv_map_add(resv, rg, last_accounted_offset, t, h, h_cg, regions_needed);
	return add;
}

/* Fills the cache for every add in progress plus regions_needed. Entered
 * with the map lock held; returns 0 with it held, or -ENOMEM without. */
static int allocate_file_region_entries(struct resv_map *resv, long regions_needed)
{
	LIST_HEAD(allocated_regions);
	struct file_region *rg, *trg;
	long to_allocate;

	// The condition is tested again after each round because the lock was dropped for the
	// allocation, and other tasks may meanwhile have used entries or promised more.
	while (resv->region_cache_count < resv->adds_in_progress + regions_needed) {
		to_allocate = resv->adds_in_progress + regions_needed - resv->region_cache_count;
		VM_BUG_ON(to_allocate < 0);
		// kmalloc with GFP_KERNEL may sleep, which is not allowed under a spinlock. The new
		// entries wait on a local list that needs no lock.
		spin_unlock(&resv->lock);
		for (long i = 0; i < to_allocate; i++) {
			struct file_region *trg2 = (struct file_region *)kmalloc(sizeof(*trg2), GFP_KERNEL);

			if (!trg2)
				goto out_of_memory;
			list_add(&trg2->link, &allocated_regions);
		}
		spin_lock(&resv->lock);
		list_splice(&allocated_regions, &resv->region_cache);
		INIT_LIST_HEAD(&allocated_regions);
		resv->region_cache_count += to_allocate;
	}
	return 0;

out_of_memory:
	list_for_each_entry_safe(rg, trg, &allocated_regions, link) {
		list_del(&rg->link);
		kfree(rg);
	}
	return -ENOMEM;
}

// Adds what is missing of [f, t) and returns the pages added, which can be fewer than region_chg
// reported if others filled part of the range. On -ENOMEM the promise of in_regions_needed still
// stands, so the caller must give it back with region_abort, as hugetlb_reserve_pages does.
extern "C" long region_add(struct resv_map *resv, long f, long t, long in_regions_needed, struct hstate *h,
			   struct hugetlb_cgroup *h_cg)
{
	long add, actual_regions_needed;

	spin_lock(&resv->lock);
retry:
	// Counts first without changing anything. If region_chg saw an empty map for [0,10) it
	// promised 1 entry; if [4,5) was added since, two gaps remain and 2 entries are needed, one
	// beyond the promise.
	add_reservation_in_range(resv, f, t, nullptr, nullptr, &actual_regions_needed);
	/* The map may have changed since region_chg promised entries. */
	if (actual_regions_needed > in_regions_needed &&
	    resv->region_cache_count < resv->adds_in_progress + (actual_regions_needed - in_regions_needed)) {
		// A single page has at most one gap, and region_chg promises at least one entry, so
		// one-page callers never come here and never fail for lack of memory.
		VM_BUG_ON(t - f <= 1);
		if (allocate_file_region_entries(resv, actual_regions_needed - in_regions_needed))
			return -ENOMEM;
		goto retry;
	}
	// The lock has been held since the last count, so the gaps are the ones counted and the cache
	// holds enough entries for them.
	add = add_reservation_in_range(resv, f, t, h_cg, h, nullptr);
	resv->adds_in_progress -= in_regions_needed;
	spin_unlock(&resv->lock);
	return add;
}

// Returns how many pages of [f, t) the map lacks, without adding them. On success the caller owes
// exactly one region_add or region_abort with the same entry count; on -ENOMEM nothing was
// promised and nothing is owed.
extern "C" long region_chg(struct resv_map *resv, long f, long t, long *out_regions_needed)
{
	long chg;

	spin_lock(&resv->lock);
	chg = add_reservation_in_range(resv, f, t, nullptr, nullptr, out_regions_needed);
	// Even a fully covered range promises one entry, because a region_del may open a gap in it
	// before region_add runs.
	if (*out_regions_needed == 0)
		*out_regions_needed = 1;
	if (allocate_file_region_entries(resv, *out_regions_needed))
		return -ENOMEM;
	resv->adds_in_progress += *out_regions_needed;
	spin_unlock(&resv->lock);
	return chg;
}

// Only the promise is withdrawn. The entries stay in the cache for later adds, and the regions are
// not touched.
extern "C" void region_abort(struct resv_map *resv, long f, long t, long regions_needed)
{
	spin_lock(&resv->lock);
	VM_BUG_ON(!resv->region_cache_count);
	resv->adds_in_progress -= regions_needed;
	spin_unlock(&resv->lock);
}

// Removes [f, t) from the map and returns the number of pages that were in it. It can return
// -ENOMEM only when the range lies strictly inside one region, since only that case needs a new
// entry; nothing has been removed then.
extern "C" long region_del(struct resv_map *resv, long f, long t)
{
	struct list_head *head = &resv->regions;
	struct file_region *rg, *trg;
	struct file_region *nrg = nullptr;
	long del = 0;

retry:
	spin_lock(&resv->lock);
	list_for_each_entry_safe(rg, trg, head, link) {
		/* A zero-length placeholder at f is removed too. */
		if (rg->to <= f && (rg->to != rg->from || rg->to != f))
			continue;
		if (rg->from >= t)
			break;
		// Cutting [3,5) out of [0,10) leaves [0,3) in the old entry and [5,10) in the new one, and
		// del becomes 2. No other region can overlap the range, so the walk ends here.
		if (f > rg->from && t < rg->to) {
			/* A split: one more entry is needed. */
			if (!nrg && resv->region_cache_count > resv->adds_in_progress) {
				// Only entries beyond those promised to adds in progress may be taken, otherwise a
				// later region_add could find the cache empty.
				nrg = list_first_entry(&resv->region_cache, struct file_region, link);
				list_del(&nrg->link);
				resv->region_cache_count--;
			}
			if (!nrg) {
				// The lock is dropped for the allocation, so the list may change and the walk
				// starts over. No reset of del is needed: a region enclosing the whole range is
				// the only one that overlaps it, so nothing was deleted before this point.
				spin_unlock(&resv->lock);
				nrg = (struct file_region *)kmalloc(sizeof(*nrg), GFP_KERNEL);
				if (!nrg)
					return -ENOMEM;
				goto retry;
			}
			del += t - f;
			hugetlb_cgroup_uncharge_file_region(resv, rg, (unsigned long)(t - f), false);
			nrg->from = t;
			nrg->to = rg->to;
			nrg->reservation_counter = rg->reservation_counter;
			nrg->css = rg->css;
			// Two regions now carry the same group, and each must hold its own reference.
			if (nrg->css)
				css_get(nrg->css);
			INIT_LIST_HEAD(&nrg->link);
			rg->to = f;
			list_add(&nrg->link, &rg->link);
			nrg = nullptr;
			break;
		}
		if (f <= rg->from && t >= rg->to) {
			del += rg->to - rg->from;
			hugetlb_cgroup_uncharge_file_region(resv, rg, (unsigned long)(rg->to - rg->from), true);
			list_del(&rg->link);
			kfree(rg);
			continue;
		}
		// The range covers one end of the region, which is trimmed. Deleting [2,6) from [4,8)
		// removes 2 pages and leaves [6,8); deleting [6,10) from it also removes 2 and leaves
		// [4,6).
		if (f <= rg->from) {
			hugetlb_cgroup_uncharge_file_region(resv, rg, (unsigned long)(t - rg->from), false);
			del += t - rg->from;
			rg->from = t;
		} else {
			hugetlb_cgroup_uncharge_file_region(resv, rg, (unsigned long)(rg->to - f), false);
			del += rg->to - f;
			rg->to = f;
		}
	}
	spin_unlock(&resv->lock);
	// The entry is left over when the map changed during the allocation and no split was needed
	// after all. Once used, the pointer is null and kfree does nothing.
	kfree(nrg);
	return del;
}

extern "C" long region_count(struct resv_map *resv, long f, long t)
{
	struct list_head *head = &resv->regions;
	struct file_region *rg;
	long chg = 0;

	spin_lock(&resv->lock);
	list_for_each_entry(rg, head, link) {
		long seg_from, seg_to;

		if (rg->to <= f)
			continue;
		if (rg->from >= t)
			break;
		// Only the overlap is counted: for a region [2,8) and a range [4,6) that is 2 pages.
		seg_from = max(rg->from, f);
		seg_to = min(rg->to, t);
		chg += seg_to - seg_from;
	}
	spin_unlock(&resv->lock);
	return chg;
}

/* ---- subpools ---- */

static bool subpool_is_free(struct hugepage_subpool *spool)
{
	// A subpool outlives its last reference while pages are still charged to it. With a maximum
	// that shows as used_hpages above 0; with only a minimum, as rsv_hpages below min_hpages. A
	// limit of -1 means the limit is not set.
	if (spool->count)
		return false;
	if (spool->max_hpages != -1)
		return spool->used_hpages == 0;
	if (spool->min_hpages != -1)
		return spool->rsv_hpages == spool->min_hpages;
	return true;
}

/* Called with the subpool lock held (flags saved); releases it. */
static void unlock_or_release_subpool(struct hugepage_subpool *spool, unsigned long irq_flags)
{
	// The decision is made under the lock, but the release happens after it is dropped, as
	// hugetlb_acct_memory takes hugetlb_lock and may allocate or free pages, and the lock lives in
	// the memory being freed.
	bool release = subpool_is_free(spool);

	spin_unlock_irqrestore(&spool->lock, irq_flags);
	if (release) {
		if (spool->min_hpages != -1 && spool->min_hpages)
			hugetlb_acct_memory(spool->hstate, -spool->min_hpages);
		kfree(spool);
	}
}

extern "C" struct hugepage_subpool *hugepage_new_subpool(struct hstate *h, long max_hpages, long min_hpages)
{
	struct hugepage_subpool *spool = (struct hugepage_subpool *)kzalloc(sizeof(*spool), GFP_KERNEL);

	if (!spool)
		return nullptr;
	spin_lock_init(&spool->lock);
	spool->count = 1;
	spool->max_hpages = max_hpages;
	spool->hstate = h;
	spool->min_hpages = min_hpages;
	// The minimum is reserved globally up front, so that later gets within it need no global
	// reservation. If it cannot be backed, the subpool is not created.
	if (min_hpages != -1 && min_hpages && hugetlb_acct_memory(h, min_hpages)) {
		kfree(spool);
		return nullptr;
	}
	spool->rsv_hpages = min_hpages;
	return spool;
}

// Drops one reference. The subpool is freed here only if no pages are charged to it; otherwise the
// hugepage_subpool_put_pages call that returns the last of them frees it.
extern "C" void hugepage_put_subpool(struct hugepage_subpool *spool)
{
	unsigned long flags;

	spin_lock_irqsave(&spool->lock, flags);
	BUG_ON(!spool->count);
	spool->count--;
	unlock_or_release_subpool(spool, flags);
}

// Charges delta pages and returns how many of them the caller must still reserve globally, or
// -ENOMEM if the maximum would be passed. With rsv_hpages at 4, a get of 6 returns 2 and leaves 0,
// while a get of 3 returns 0 and leaves 1. Without a subpool the whole delta is the caller's.
extern "C" long hugepage_subpool_get_pages(struct hugepage_subpool *spool, long delta)
{
	long ret = delta;

	if (!spool)
		return ret;
	spin_lock_irq(&spool->lock);
	if (spool->max_hpages != -1) {
		if (spool->used_hpages + delta <= spool->max_hpages) {
			spool->used_hpages += delta;
		} else {
			ret = -ENOMEM;
			goto unlock_ret;
		}
	}
	if (spool->min_hpages != -1 && spool->rsv_hpages) {
		if (delta > spool->rsv_hpages) {
			ret = delta - spool->rsv_hpages;
			spool->rsv_hpages = 0;
		} else {
			ret = 0;
			spool->rsv_hpages -= delta;
		}
	}
unlock_ret:
	spin_unlock_irq(&spool->lock);
	return ret;
}

// The reverse of hugepage_subpool_get_pages: returns how many global reservations the caller
// should drop. With a minimum of 4, no maximum and rsv_hpages at 1, a put of 6 refills the reserve
// to 4 and returns 3. The subpool may be freed by this call, so it must not be used afterwards
// without a reference.
extern "C" long hugepage_subpool_put_pages(struct hugepage_subpool *spool, long delta)
{
	unsigned long flags;
	long ret = delta;

	if (!spool)
		return delta;
	spin_lock_irqsave(&spool->lock, flags);
	if (spool->max_hpages != -1)
		spool->used_hpages -= delta;
	/* Below the minimum the pages stay reserved for the subpool. */
	if (spool->min_hpages != -1 && spool->used_hpages < spool->min_hpages) {
		if (spool->rsv_hpages + delta <= spool->min_hpages)
			ret = 0;
		else
			ret = spool->rsv_hpages + delta - spool->min_hpages;
		spool->rsv_hpages += delta;
		if (spool->rsv_hpages > spool->min_hpages)
			spool->rsv_hpages = spool->min_hpages;
	}
	unlock_or_release_subpool(spool, flags);
	return ret;
}

/* ---- the global reserved count ---- */

/* Grows the pool by surplus pages until delta more reservations are
 * backed by free pages. Entered and left with hugetlb_lock held. */
static int gather_surplus_pages(struct hstate *h, long delta)
{
	struct folio *folio, *tmp;
	long needed, allocated;
	bool alloc_ok = true;
	LIST_HEAD(surplus_list);
	int ret;

	lockdep_assert_held(&hugetlb_lock);
	// Free pages already promised do not count. With 3 reserved, 5 free and a delta of 4, 2 more
	// pages are needed.
	needed = (long)(h->resv_huge_pages + delta) - (long)h->free_huge_pages;
	if (needed <= 0) {
		h->resv_huge_pages += delta;
		return 0;
	}
	allocated = 0;
	ret = -ENOMEM;
retry:
	spin_unlock_irq(&hugetlb_lock);
	for (long i = 0; i < needed; i++) {
		int node;

		folio = nullptr;
		for_each_node_mask(node, node_states[N_MEMORY]) {
			folio = alloc_surplus_hugetlb_folio(h, htlb_alloc_mask(h), node, nullptr);
			if (folio)
				break;
		}
		if (!folio) {
			alloc_ok = false;
			break;
		}
		list_add(&folio->lru, &surplus_list);
		cond_resched();
	}
	// Counts the pages of all rounds, since a retry adds only the shortfall to the same list.
	allocated = 0;
	list_for_each_entry(folio, &surplus_list, lru)
		allocated++;
	spin_lock_irq(&hugetlb_lock);
	// Both counters may have moved while the lock was dropped, so the shortfall is worked out
	// afresh.
	needed = (long)(h->resv_huge_pages + delta) - (long)(h->free_huge_pages + allocated);
	if (needed > 0) {
		if (alloc_ok)
			goto retry;
		goto free;
	}
	// Here needed is zero or negative, the spare pages counted below zero. Adding allocated gives
	// the number to put in the pool: with 2 allocated and needed at -1, one page is enqueued and
	// one is freed below.
	needed += allocated;
	/* Committed before the pages are visible, so nobody else takes them. */
	h->resv_huge_pages += delta;
	ret = 0;
	list_for_each_entry_safe(folio, tmp, &surplus_list, lru) {
		if ((--needed) < 0)
			break;
		enqueue_hugetlb_folio(h, folio);
	}
free:
	// free_huge_folio must run without hugetlb_lock; it is taken again afterwards because the
	// caller expects to hold it.
	spin_unlock_irq(&hugetlb_lock);
	/* What was not needed goes back to the page allocator as surplus. */
	list_for_each_entry_safe(folio, tmp, &surplus_list, lru) {
		list_del_init(&folio->lru);
		free_huge_folio(folio);
	}
	spin_lock_irq(&hugetlb_lock);
	return ret;
}

// A positive delta reserves pages, growing the pool if it must, and a negative one gives
// reservations back. It returns 0 or -ENOMEM, and callers that pass a negative delta ignore the
// result.
extern "C" int hugetlb_acct_memory(struct hstate *h, long delta)
{
	int ret = -ENOMEM;

	if (!delta)
		return 0;
	spin_lock_irq(&hugetlb_lock);
	if (delta > 0) {
		unsigned long usable = 0;
		int node;

		if (gather_surplus_pages(h, delta) < 0)
			goto out;
		/* Memory policies and cpusets do not narrow the nodes here:
		 * every node with memory counts. */
		for_each_node_mask(node, node_states[N_MEMORY])
			usable += h->free_huge_pages_node[node];
		// gather_surplus_pages has already added delta to the reserved count, so this failure has
		// to undo it.
		if ((unsigned long)delta > usable) {
			return_unused_surplus_pages(h, (unsigned long)delta);
			goto out;
		}
	}
	ret = 0;
	if (delta < 0)
		return_unused_surplus_pages(h, (unsigned long)-delta);
out:
	spin_unlock_irq(&hugetlb_lock);
	return ret;
}

/* ---- file and mapping reservations ---- */

static void set_vma_resv_map(struct vm_area_struct *vma, struct resv_map *map)
{
	// The map pointer and the flag bits share one word. The mask keeps the flags while the pointer
	// is replaced, so passing a null map leaves the flags set.
	set_vma_private_data(vma, (get_vma_private_data(vma) & HPAGE_RESV_MASK) | (unsigned long)map);
}

static void set_vma_resv_flags(struct vm_area_struct *vma, unsigned long flags)
{
	set_vma_private_data(vma, get_vma_private_data(vma) | flags);
}

extern "C" bool __vma_private_lock(struct vm_area_struct *vma)
{
	return !(vma->vm_flags & VM_MAYSHARE) && (get_vma_private_data(vma) & ~HPAGE_RESV_MASK) &&
	       is_vma_resv_set(vma, HPAGE_RESV_OWNER);
}

// For a private mapping the whole word is cleared, map pointer and owner flag together, so a
// copied VMA never looks like the owner of a map it holds no reference to.
extern "C" void hugetlb_dup_vma_private(struct vm_area_struct *vma)
{
	/* A shared copy keeps its lock only if the lock is its own. */
	if (vma->vm_flags & VM_MAYSHARE) {
		struct hugetlb_vma_lock *vma_lock = (struct hugetlb_vma_lock *)vma->vm_private_data;

		if (vma_lock && vma_lock->vma != vma)
			vma->vm_private_data = nullptr;
	} else {
		vma->vm_private_data = nullptr;
	}
}

// Only the owner drops a reference. The private data is cleared afterwards, so the VMA can no
// longer reach a map that may be gone.
extern "C" void clear_vma_resv_huge_pages(struct vm_area_struct *vma)
{
	struct resv_map *reservations = vma_resv_map(vma);

	if (reservations && is_vma_resv_set(vma, HPAGE_RESV_OWNER))
		kref_put(&reservations->refs, resv_map_release);
	hugetlb_dup_vma_private(vma);
}

// Here chg is the number of pages still to be reserved, so 0 means a reservation exists. A private
// mapping that does not own its map has none, whatever chg says.
extern "C" bool vma_has_reserves(struct vm_area_struct *vma, long chg)
{
	if (vma->vm_flags & VM_NORESERVE)
		return (vma->vm_flags & VM_MAYSHARE) && chg == 0;
	if (vma->vm_flags & VM_MAYSHARE)
		return chg == 0;
	if (is_vma_resv_set(vma, HPAGE_RESV_OWNER))
		return chg == 0;
	return false;
}

// Gives one answer for both kinds of map: 0 when a reservation exists for addr, positive when
// there is none, negative on error. VMA_NEEDS_RESV opens a promise that one of the other modes
// must close. With no map at all there is no reservation, hence 1.
extern "C" long __vma_reservation_common(struct hstate *h, struct vm_area_struct *vma, unsigned long addr,
					 enum vma_resv_mode mode)
{
	struct resv_map *resv = vma_resv_map(vma);
	long ret, dummy_out_regions_needed;
	pgoff_t idx;

	if (!resv)
		return 1;
	idx = vma_hugecache_offset(h, vma, addr);
	switch (mode) {
	case VMA_NEEDS_RESV:
		ret = region_chg(resv, (long)idx, (long)idx + 1, &dummy_out_regions_needed);
		// One page needs 0 or 1 entries and region_chg raises 0 to 1, which is why the other modes
		// can pass a fixed 1.
		VM_BUG_ON(dummy_out_regions_needed != 1);
		break;
	case VMA_COMMIT_RESV:
		ret = region_add(resv, (long)idx, (long)idx + 1, 1, nullptr, nullptr);
		break;
	case VMA_END_RESV:
		region_abort(resv, (long)idx, (long)idx + 1, 1);
		ret = 0;
		break;
	case VMA_ADD_RESV:
		if (vma->vm_flags & VM_MAYSHARE) {
			ret = region_add(resv, (long)idx, (long)idx + 1, 1, nullptr, nullptr);
		} else {
			// In a private map, giving a reservation back means deleting the index from the
			// consumed list. No entry is added, so the promise is aborted first. VMA_DEL_RESV
			// below is the mirror image: it marks the index as consumed.
			region_abort(resv, (long)idx, (long)idx + 1, 1);
			ret = region_del(resv, (long)idx, (long)idx + 1);
		}
		break;
	case VMA_DEL_RESV:
		if (vma->vm_flags & VM_MAYSHARE) {
			region_abort(resv, (long)idx, (long)idx + 1, 1);
			ret = region_del(resv, (long)idx, (long)idx + 1);
		} else {
			ret = region_add(resv, (long)idx, (long)idx + 1, 1, nullptr, nullptr);
		}
		break;
	default:
		BUG();
	}
	// For an index absent from a private map region_chg returns 1, which becomes 0: the
	// reservation is unused and available. The result of VMA_DEL_RESV is not flipped, as its
	// caller looks only for an error.
	if ((vma->vm_flags & VM_MAYSHARE) || mode == VMA_DEL_RESV)
		return ret;
	/* A private map lists consumed reservations: the answer flips. */
	if (ret > 0)
		return 0;
	if (ret == 0)
		return 1;
	return ret;
}

static long vma_needs_reservation(struct hstate *h, struct vm_area_struct *vma, unsigned long addr)
{
	return __vma_reservation_common(h, vma, addr, VMA_NEEDS_RESV);
}

static long vma_commit_reservation(struct hstate *h, struct vm_area_struct *vma, unsigned long addr)
{
	return __vma_reservation_common(h, vma, addr, VMA_COMMIT_RESV);
}

static void vma_end_reservation(struct hstate *h, struct vm_area_struct *vma, unsigned long addr)
{
	(void)__vma_reservation_common(h, vma, addr, VMA_END_RESV);
}

static long vma_add_reservation(struct hstate *h, struct vm_area_struct *vma, unsigned long addr)
{
	return __vma_reservation_common(h, vma, addr, VMA_ADD_RESV);
}

static long vma_del_reservation(struct hstate *h, struct vm_area_struct *vma, unsigned long addr)
{
	return __vma_reservation_common(h, vma, addr, VMA_DEL_RESV);
}

// Makes the map agree again with the reserved count when a page taken for address will not be
// used. The folio's flag tells whether the page consumed a reservation, and vma_needs_reservation
// tells what the map now shows; where the two disagree the map is changed, and where they agree
// only the promise is closed.
extern "C" void restore_reserve_on_error(struct hstate *h, struct vm_area_struct *vma, unsigned long address,
					 struct folio *folio)
{
	long rc = vma_needs_reservation(h, vma, address);

	if (folio_test_hugetlb_restore_reserve(folio)) {
		if (unlikely(rc < 0))
			/* Better a reservation that looks consumed than
			 * counts that disagree. */
			folio_clear_hugetlb_restore_reserve(folio);
		else if (rc)
			(void)vma_add_reservation(h, vma, address);
		else
			vma_end_reservation(h, vma, address);
	} else if (!rc) {
		// The map shows a reservation although the page consumed none, for example an index that
		// alloc_hugetlb_folio committed to a shared map. It is taken out again; if that fails, the
		// flag is set so that the folio matches the map.
		rc = vma_del_reservation(h, vma, address);
		if (rc < 0)
			folio_set_hugetlb_restore_reserve(folio);
	} else if (rc < 0) {
		folio_set_hugetlb_restore_reserve(folio);
	} else {
		vma_end_reservation(h, vma, address);
	}
}

extern "C" bool hugetlb_reserve_pages(struct inode *inode, long from, long to, struct vm_area_struct *vma,
				      unsigned long vm_flags)
{
	// Both start at -1 so that the error path can tell how far things got: region_abort is due
	// only if region_chg succeeded and region_add did not.
	long chg = -1, add = -1;
	struct hstate *h = hstate_inode(inode);
	struct hugepage_subpool *spool = subpool_inode(inode);
	struct resv_map *resv_map;
	struct hugetlb_cgroup *h_cg = nullptr;
	long gbl_reserve, regions_needed = 0;
	const int idx = (int)hstate_index(h);

	if (from > to)
		return false;
	hugetlb_vma_lock_alloc(vma);
	if (vm_flags & VM_NORESERVE)
		return true;

	if (!vma || (vma->vm_flags & VM_MAYSHARE)) {
		resv_map = inode_resv_map(inode);
		chg = region_chg(resv_map, from, to, &regions_needed);
	} else {
		// A private mapping gets a fresh, empty map: nothing is consumed yet, so the whole range
		// counts as reserved and chg is its full length.
		resv_map = resv_map_alloc();
		if (!resv_map)
			goto out_err;
		chg = to - from;
		set_vma_resv_map(vma, resv_map);
		set_vma_resv_flags(vma, HPAGE_RESV_OWNER);
	}
	if (chg < 0)
		goto out_err;

	if (hugetlb_cgroup_charge_cgroup_rsvd(idx, (unsigned long)chg * pages_per_huge_page(h), &h_cg) < 0)
		goto out_err;
	if (vma && !(vma->vm_flags & VM_MAYSHARE) && h_cg)
		/* The owner's map uncharges all of it when the mapping goes. */
		hugetlb_cgroup_record_map(h_cg, h, resv_map);

	// The subpool's own reserve may cover part of chg; only the remainder goes to the global
	// count.
	gbl_reserve = hugepage_subpool_get_pages(spool, chg);
	if (gbl_reserve < 0)
		goto out_uncharge_cgroup;
	if (hugetlb_acct_memory(h, gbl_reserve) < 0)
		goto out_put_pages;

	if (!vma || (vma->vm_flags & VM_MAYSHARE)) {
		add = region_add(resv_map, from, to, regions_needed, h, h_cg);
		if (unlikely(add < 0)) {
			hugetlb_acct_memory(h, -gbl_reserve);
			goto out_put_pages;
		} else if (unlikely(chg > add)) {
			/* Another task reserved part of the range meanwhile. */
			long rsv_adjust;

			// If region_chg reported 10 missing pages but region_add added only 7, then 3 were
			// charged twice, and they are returned to the group, the subpool and the global count.
			hugetlb_cgroup_uncharge_cgroup_rsvd(idx, (unsigned long)(chg - add) * pages_per_huge_page(h),
							    h_cg);
			rsv_adjust = hugepage_subpool_put_pages(spool, chg - add);
			hugetlb_acct_memory(h, -rsv_adjust);
		} else if (h_cg) {
			/* Each region holds its own reference. */
			css_put(hugetlb_cgroup_css(h_cg));
		}
	}
	return true;

out_put_pages:
	(void)hugepage_subpool_put_pages(spool, chg);
out_uncharge_cgroup:
	hugetlb_cgroup_uncharge_cgroup_rsvd(idx, (unsigned long)chg * pages_per_huge_page(h), h_cg);
	if (vma && !(vma->vm_flags & VM_MAYSHARE))
		hugetlb_cgroup_record_map(nullptr, h, resv_map);
out_err:
	hugetlb_vma_lock_free(vma);
	if (!vma || (vma->vm_flags & VM_MAYSHARE)) {
		if (chg >= 0 && add < 0)
			region_abort(resv_map, from, to, regions_needed);
	}
	if (vma && is_vma_resv_set(vma, HPAGE_RESV_OWNER)) {
		kref_put(&resv_map->refs, resv_map_release);
		set_vma_resv_map(vma, nullptr);
		// set_vma_resv_map keeps the flag bits, so the word is zeroed to clear the owner flag too;
		// otherwise a later teardown would treat this VMA as an owner.
		set_vma_private_data(vma, 0);
	}
	return false;
}

// Drops the reservations of [start, end) after freed pages were removed from the file. If 8
// indices were reserved and 5 of them had pages, the 3 never consumed are given back. If
// region_del fails, the error is returned before any count has changed.
extern "C" long hugetlb_unreserve_pages(struct inode *inode, long start, long end, long freed)
{
	struct hstate *h = hstate_inode(inode);
	struct resv_map *resv_map = inode_resv_map(inode);
	struct hugepage_subpool *spool = subpool_inode(inode);
	long chg = 0;
	long gbl_reserve;

	if (resv_map) {
		chg = region_del(resv_map, start, end);
		if (chg < 0)
			return chg;
	}
	spin_lock(&inode->i_lock);
	inode->i_blocks -= (blkcnt_t)((huge_page_size(h) / 512) * (unsigned long)freed);
	spin_unlock(&inode->i_lock);
	/* Reservations never consumed go back. */
	gbl_reserve = hugepage_subpool_put_pages(spool, chg - freed);
	hugetlb_acct_memory(h, -gbl_reserve);
	return 0;
}

// Charges one extra page to the subpool and, unless the subpool's reserve covers it (a result of
// 0), to the global count as well. There is no way to report failure to the caller, so it only
// warns.
extern "C" void hugetlb_fix_reserve_counts(struct inode *inode)
{
	struct hugepage_subpool *spool = subpool_inode(inode);
	long rsv_adjust;
	bool reserved = false;

	rsv_adjust = hugepage_subpool_get_pages(spool, 1);
	if (rsv_adjust > 0) {
		struct hstate *h = hstate_inode(inode);

		if (!hugetlb_acct_memory(h, 1))
			reserved = true;
	} else if (!rsv_adjust) {
		reserved = true;
	}
	if (!reserved)
		pr_warn("hugetlb: Huge Page Reserved count may go negative.\n");
}

/* ---- a page for a mapping ---- */

static struct folio *dequeue_hugetlb_folio_vma(struct hstate *h, struct vm_area_struct *vma, unsigned long address,
					      long gbl_chg)
{
	/* A page promised to others is not given to a mapping without its
	 * own reservation. */
	if (!vma_has_reserves(vma, gbl_chg) && !available_huge_pages(h))
		return nullptr;
	return dequeue_hugetlb_folio_nodemask(h, htlb_alloc_mask(h), NUMA_NO_NODE, nullptr);
}

// Charges are taken in the order map, subpool, reservation charge, usage charge, and the labels at
// the end undo them in reverse, each falling through to the next. Errors come back as ERR_PTR
// values, never null.
extern "C" struct folio *alloc_hugetlb_folio(struct vm_area_struct *vma, unsigned long addr, bool avoid_reserve)
{
	struct hugepage_subpool *spool = subpool_vma(vma);
	struct hstate *h = hstate_vma(vma);
	const int idx = (int)hstate_index(h);
	const unsigned long nr = pages_per_huge_page(h);
	struct hugetlb_cgroup *h_cg = nullptr, *h_cg_rsvd = nullptr;
	struct folio *folio;
	long map_chg, map_commit;
	long gbl_chg;
	bool deferred_reserve;

	// This opens a promise in the map. Each later path closes it, with vma_commit_reservation on
	// success or vma_end_reservation on failure; when the call itself fails there is nothing to
	// close.
	map_chg = gbl_chg = vma_needs_reservation(h, vma, addr);
	if (map_chg < 0)
		return (struct folio *)ERR_PTR(-ENOMEM);

	if (map_chg || avoid_reserve) {
		gbl_chg = hugepage_subpool_get_pages(spool, 1);
		if (gbl_chg < 0)
			goto out_end_reservation;
	}

	/* A page that consumes no reservation of the mapping is charged as
	 * one now. */
	deferred_reserve = map_chg || avoid_reserve;
	if (deferred_reserve && hugetlb_cgroup_charge_cgroup_rsvd(idx, nr, &h_cg_rsvd))
		goto out_subpool_put;
	if (hugetlb_cgroup_charge_cgroup(idx, nr, &h_cg))
		goto out_uncharge_cgroup_reservation;

	spin_lock_irq(&hugetlb_lock);
	folio = dequeue_hugetlb_folio_vma(h, vma, addr, gbl_chg);
	// The page is taken and the reserved count lowered under one hold of hugetlb_lock, so nobody
	// sees the page gone while its reservation still counts.
	if (folio && !avoid_reserve && vma_has_reserves(vma, gbl_chg)) {
		folio_set_hugetlb_restore_reserve(folio);
		h->resv_huge_pages--;
	}
	if (!folio) {
		// The page allocator must not be called with hugetlb_lock held. A fresh page has not been
		// through the pool, so it is put on the active list here and its frozen reference count is
		// set to 1.
		spin_unlock_irq(&hugetlb_lock);
		folio = alloc_surplus_hugetlb_folio(h, htlb_alloc_mask(h), NUMA_NO_NODE, nullptr);
		if (!folio)
			goto out_uncharge_cgroup;
		spin_lock_irq(&hugetlb_lock);
		if (!avoid_reserve && vma_has_reserves(vma, gbl_chg)) {
			folio_set_hugetlb_restore_reserve(folio);
			h->resv_huge_pages--;
		}
		list_add(&folio->lru, &h->hugepage_activelist);
		folio_ref_unfreeze(folio, 1);
	}
	hugetlb_cgroup_commit_charge(idx, nr, h_cg, folio);
	if (deferred_reserve)
		hugetlb_cgroup_commit_charge_rsvd(idx, nr, h_cg_rsvd, folio);
	spin_unlock_irq(&hugetlb_lock);

	hugetlb_set_folio_subpool(folio, spool);

	// For a shared mapping map_chg is 1 when the index was not reserved at first; a commit result
	// of 0 then means another task added it in between.
	map_commit = vma_commit_reservation(h, vma, addr);
	if (unlikely(map_chg > map_commit)) {
		/* A reservation for this index was made while the page was
		 * taken: it was charged twice, give one back. */
		long rsv_adjust = hugepage_subpool_put_pages(spool, 1);

		hugetlb_acct_memory(h, -rsv_adjust);
		if (deferred_reserve) {
			spin_lock_irq(&hugetlb_lock);
			hugetlb_cgroup_uncharge_folio_rsvd(idx, nr, folio);
			spin_unlock_irq(&hugetlb_lock);
		}
	}
	return folio;

out_uncharge_cgroup:
	hugetlb_cgroup_uncharge_cgroup(idx, nr, h_cg);
out_uncharge_cgroup_reservation:
	if (deferred_reserve)
		hugetlb_cgroup_uncharge_cgroup_rsvd(idx, nr, h_cg_rsvd);
out_subpool_put:
	if (map_chg || avoid_reserve)
		hugepage_subpool_put_pages(spool, 1);
out_end_reservation:
	vma_end_reservation(h, vma, addr);
	return (struct folio *)ERR_PTR(-ENOSPC);
}
