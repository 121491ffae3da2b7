// The huge-page pools: one record per size (2 MiB, and 1 GiB where the
// processor maps it), with per-node free lists of pre-allocated pages, a
// list of pages in use and the counts every other part of huge pages
// works from.
//
// Data model: a folio belongs to a pool while its page type is hugetlb.
// A free folio sits on its node's free list with reference count 0 and
// the freed bit; a folio in use sits on the active list. Surplus pages
// are pages above the persistent pool (overcommit, or pool shrinks while
// pages are in use); they leave for the page allocator when freed.
//
// Locking: hugetlb_lock (interrupts off) guards every counter, list,
// freed bit and page-type change of every size. resize_lock of a size
// serialises its resizes and sits above hugetlb_lock. Page-allocator
// work runs with hugetlb_lock dropped; counts are tested again after it
// is retaken.
#include <korvu/bug.h>
#include <korvu/cmdline.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/gfp.h>
#include <korvu/node.h>
#include <korvu/hugetlb_cgroup.h>
#include <korvu/init.h>
#include <korvu/kernel.h>
#include <korvu/kobject.h>
#include <korvu/kstrtox.h>
#include <korvu/llist.h>
#include <korvu/memblock.h>
#include <korvu/mm.h>
#include <korvu/mmzone.h>
#include <korvu/printk.h>
#include <korvu/sched.h>
#include <korvu/seq_file.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/string_helpers.h>
#include <korvu/sysctl.h>
#include <korvu/sysfs.h>
#include <korvu/vmstat.h>
#include <korvu/wait.h>
#include <korvu/workqueue.h>
#include <arch/cpufeature.h>

#include "hugetlb_internal.h"
#include "hugetlb_vmemmap.h"

extern "C" {

// Entries below hugetlb_max_hstate are registered sizes, kept in the order they were added and not
// sorted by size. hugetlb_add_hstate only appends, so an index stays valid; default_hstate_idx and
// the sysfs directory arrays rely on that.
struct hstate hstates[HUGE_MAX_HSTATE];
unsigned int hugetlb_max_hstate;
int default_hstate_idx;
DEFINE_SPINLOCK(hugetlb_lock);
int sysctl_hugetlb_shm_group;

} // extern "C"

/* Boot-time parameter state, used only while the command line is parsed
 * and by hugetlb_init. */
static bool parsed_valid_hugepagesz = true;
static bool parsed_default_hugepagesz;
// The size that a following hugepages= parameter applies to. Set when a size is registered, and by
// hugepagesz= when it names the already chosen default size.
static struct hstate *parsed_hstate;
// A hugepages= count seen before any size was registered waits here, with its per-node counts in
// default_hugepages_in_node, until default_hugepagesz_setup or hugetlb_init knows which size is
// the default.
static unsigned long default_hstate_max_huge_pages;
static unsigned int default_hugepages_in_node[MAX_NUMNODES];
// Address of the count that the last accepted hugepages= wrote. Meeting the same address again
// means that no other size was named in between, and hugepages_setup then ignores the repeat.
static unsigned long *last_hugepages_target;

static bool hugepages_supported(void) { return boot_cpu_has(X86_FEATURE_PSE); }

static bool hugetlb_valid_size(unsigned long size) { return arch_hugetlb_valid_size(size); }

extern "C" {

unsigned long huge_page_size(const struct hstate *h) { return PAGE_SIZE << h->order; }

// Linear search of the registered sizes by byte size; nullptr when the size is not registered.
// hugetlb_add_hstate uses it to ignore duplicates, and the deferred free work uses it to find a
// pool from a folio's size alone.
struct hstate *size_to_hstate(unsigned long size)
{
	struct hstate *h;

	for_each_hstate(h)
		if (huge_page_size(h) == size)
			return h;
	return nullptr;
}

// Sums every size in base pages, so pools of different sizes can be added: with 4 KiB base pages,
// 3 pages of 2 MiB and 1 of 1 GiB give 3 * 512 + 262144 = 263680. The counters are read without
// hugetlb_lock, so the result is a snapshot.
unsigned long hugetlb_total_pages(void)
{
	unsigned long nr = 0;
	struct hstate *h;

	for_each_hstate(h)
		nr += h->nr_huge_pages * pages_per_huge_page(h);
	return nr;
}

// Registers a size once; a repeated order returns before anything is touched, so the counts
// gathered for that size survive. It takes no lock, and its callers here are the boot parameter
// handlers and hugetlb_init.
void hugetlb_add_hstate(unsigned int order)
{
	struct hstate *h;

	if (size_to_hstate(PAGE_SIZE << order))
		return;
	BUG_ON(hugetlb_max_hstate >= HUGE_MAX_HSTATE);
	BUG_ON(order < 2);
	h = &hstates[hugetlb_max_hstate++];
	__mutex_init(&h->resize_lock, "resize mutex", &h->resize_key);
	h->order = order;
	// Clears the offset bits inside a huge page: for order 9 with 4 KiB base pages the size is
	// 0x200000, so the mask is ~0x1fffff.
	h->mask = ~(huge_page_size(h) - 1);
	for (int i = 0; i < MAX_NUMNODES; i++)
		INIT_LIST_HEAD(&h->hugepage_freelists[i]);
	INIT_LIST_HEAD(&h->hugepage_activelist);
	h->next_nid_to_alloc = first_memory_node;
	h->next_nid_to_free = first_memory_node;
	snprintf(h->name, HSTATE_NAME_LEN, "hugepages-%lukB", huge_page_size(h) / SZ_1K);
	parsed_hstate = h;
}

// Returns nid itself when the mask allows it, else the next allowed node, wrapping to the first.
// With nodes 0 and 2 allowed, nid 1 gives 2 and nid 3 gives 0. The mask must not be empty for the
// result to be a usable node.
int get_valid_node_allowed(int nid, nodemask_t *nodes_allowed)
{
	if (nid < MAX_NUMNODES && node_isset(nid, *nodes_allowed))
		return nid;
	nid = next_node(nid, *nodes_allowed);
	if (nid >= MAX_NUMNODES)
		nid = first_node(*nodes_allowed);
	return nid;
}

} // extern "C"

/* The node to try next from cursor, which moves on past it (wrapping). */
static int hstate_next_node(int *cursor, nodemask_t *nodes_allowed)
{
	// The stored cursor may name a node outside this caller's mask, since one cursor serves calls
	// with different masks, so it is first moved to an allowed node. With nodes 0 and 2 allowed
	// and the cursor at 1, this call returns 2 and leaves the cursor at 0.
	int nid = get_valid_node_allowed(*cursor, nodes_allowed);
	int next = next_node(nid, *nodes_allowed);

	if (next >= MAX_NUMNODES)
		next = first_node(*nodes_allowed);
	*cursor = next;
	return nid;
}

/* Every node of the mask once, from the cursor on. */
#define for_each_node_mask_to_walk(cursor, nr_nodes, node, mask)                                    \
	for ((nr_nodes) = (int)nodes_weight(*(mask));                                                \
	     (nr_nodes) > 0 && ((node) = hstate_next_node((cursor), (mask))) < MAX_NUMNODES; (nr_nodes)--)

static nodemask_t *memory_nodes(void) { return &node_states[N_MEMORY]; }

/* ---- the free lists ---- */

extern "C" void enqueue_hugetlb_folio(struct hstate *h, struct folio *folio)
{
	int nid = folio_nid(folio);

	lockdep_assert_held(&hugetlb_lock);
	// list_move unlinks the folio before linking it, so its lru field must be on a list or
	// initialised. init_new_hugetlb_folio and add_hugetlb_folio initialise it for folios that come
	// from no list.
	list_move(&folio->lru, &h->hugepage_freelists[nid]);
	h->free_huge_pages++;
	h->free_huge_pages_node[nid]++;
	folio_set_hugetlb_freed(folio);
}

// Takes the first usable free folio of one node and hands it out with reference count 1, on the
// active list. Reservations are not looked at here: callers test available_huge_pages first or
// consume a reservation themselves.
static struct folio *dequeue_hugetlb_folio_node_exact(struct hstate *h, int nid)
{
	struct folio *folio;

	lockdep_assert_held(&hugetlb_lock);
	list_for_each_entry(folio, &h->hugepage_freelists[nid], lru) {
		// A poisoned page is passed over but not unlinked, so it stays on the free list and in the
		// free counts. A node can therefore report free pages while this function returns nullptr.
		if (PageHWPoison(&folio->page))
			continue;
		list_move(&folio->lru, &h->hugepage_activelist);
		// Free pool pages rest at reference count 0, so the count is raised from 0 to 1 here,
		// still under hugetlb_lock. The freed bit and both free counts change in the same lock
		// hold, which keeps them in step with the list.
		folio_ref_unfreeze(folio, 1);
		folio_clear_hugetlb_freed(folio);
		h->free_huge_pages--;
		h->free_huge_pages_node[nid]--;
		return folio;
	}
	return nullptr;
}

extern "C" struct folio *dequeue_hugetlb_folio_nodemask(struct hstate *h, gfp_t gfp_mask, int nid,
							  nodemask_t *nmask)
{
	struct zonelist *zonelist;
	struct zoneref *z;
	struct zone *zone;
	int node = NUMA_NO_NODE;

	if (nid == NUMA_NO_NODE)
		nid = numa_node_id();
	zonelist = node_zonelist(nid, gfp_mask);
	// Walks zones in the zonelist's order of preference starting from nid, so nearer nodes are
	// tried first. A node has several zones, and remembering the last node avoids searching the
	// same free list again for neighbouring entries.
	for_each_zone_zonelist_nodemask(zone, z, zonelist, gfp_zone(gfp_mask), nmask) {
		struct folio *folio;

		/* The pool is per node: one look per node is enough. */
		if (zone_to_nid(zone) == node)
			continue;
		node = zone_to_nid(zone);
		folio = dequeue_hugetlb_folio_node_exact(h, node);
		if (folio)
			return folio;
	}
	return nullptr;
}

/* ---- allocating from and releasing to the page allocator ---- */

extern "C" gfp_t htlb_alloc_mask(struct hstate *h)
{
	gfp_t gfp = GFP_HIGHUSER | __GFP_HARDWALL;

	// Gigantic pages are not requested as movable; the other sizes are, which lets the page
	// allocator place them in movable areas.
	if (!hstate_is_gigantic(h))
		gfp |= __GFP_MOVABLE;
	return gfp;
}

// Gets one folio from the page allocator with its reference count frozen at 0. node_alloc_noretry
// may be null; when given, it remembers the nodes where a hard attempt failed, so that a long
// resize does not pay for heavy reclaim again on each further page.
static struct folio *alloc_buddy_hugetlb_folio(struct hstate *h, gfp_t gfp_mask, int nid, nodemask_t *nmask,
					       nodemask_t *node_alloc_noretry)
{
	bool alloc_try_hard = true;
	struct folio *folio;
	bool retried = false;

	if (node_alloc_noretry && node_isset(nid, *node_alloc_noretry))
		alloc_try_hard = false;
	if (alloc_try_hard)
		gfp_mask |= __GFP_RETRY_MAYFAIL;
	if (nid == NUMA_NO_NODE)
		nid = numa_mem_id();
retry:
	folio = __folio_alloc(gfp_mask, huge_page_order(h), nid, nmask);
	if (folio) {
		clear_bit(PG_large_rmappable, &folio->_flags_1);
		/* Nobody else may hold the page: a pool page starts frozen. */
		if (!folio_ref_freeze(folio, 1)) {
			folio_put(folio);
			if (retried) {
				pr_warn("HugeTLB unexpected inflated folio ref count\n");
				folio = nullptr;
			} else {
				retried = true;
				goto retry;
			}
		}
	}
	if (node_alloc_noretry) {
		// A light attempt that succeeds takes the node out of the mask, so the next attempt there
		// is a hard one again. A hard attempt that fails puts it in. The other two outcomes leave
		// the mask unchanged.
		if (folio && !alloc_try_hard)
			node_clear(nid, *node_alloc_noretry);
		else if (!folio && alloc_try_hard)
			node_set(nid, *node_alloc_noretry);
	}
	count_vm_event(folio ? HTLB_BUDDY_PGALLOC : HTLB_BUDDY_PGALLOC_FAIL);
	return folio;
}

// Gigantic pages come from a contiguous range instead of the page allocator's free lists, which is
// why they must be released with free_contig_range and not folio_put. As with the smaller sizes,
// the folio is returned frozen at 0, after at most one retry.
static struct folio *alloc_gigantic_folio(struct hstate *h, gfp_t gfp_mask, int nid, nodemask_t *nodemask)
{
	unsigned long nr_pages = pages_per_huge_page(h);
	bool retried = false;
	struct page *page;

	if (nid == NUMA_NO_NODE)
		nid = numa_mem_id();
retry:
	page = alloc_contig_pages(nr_pages, gfp_mask | __GFP_COMP, nid, nodemask);
	if (!page)
		return nullptr;
	if (!folio_ref_freeze(page_folio(page), 1)) {
		pr_warn("HugeTLB: unexpected refcount on PFN %lu\n", page_to_pfn(page));
		free_contig_range(page_to_pfn(page), nr_pages);
		if (retried)
			return nullptr;
		retried = true;
		goto retry;
	}
	return page_folio(page);
}

// Marks the folio as a pool page and clears the fields the pool uses: the hugetlb flags in
// private_, the subpool and both cgroup pointers. Stale values would be acted on by
// free_huge_folio when the page is next released.
static void init_new_hugetlb_folio(struct folio *folio)
{
	folio_set_hugetlb(folio);
	INIT_LIST_HEAD(&folio->lru);
	folio->private_ = 0;
	hugetlb_set_folio_subpool(folio, nullptr);
	folio->_hugetlb_cgroup = nullptr;
	folio->_hugetlb_cgroup_rsvd = nullptr;
}

// The returned folio has its page type set and reference count 0, but is on no list and in no
// counter. The caller must either count it with account_new_hugetlb_folio or release it with
// update_and_free_hugetlb_folio.
static struct folio *only_alloc_fresh_hugetlb_folio(struct hstate *h, gfp_t gfp_mask, int nid,
						    nodemask_t *nmask, nodemask_t *node_alloc_noretry)
{
	struct folio *folio;

	if (hstate_is_gigantic(h))
		folio = alloc_gigantic_folio(h, gfp_mask, nid, nmask);
	else
		folio = alloc_buddy_hugetlb_folio(h, gfp_mask, nid, nmask, node_alloc_noretry);
	if (folio)
		init_new_hugetlb_folio(folio);
	return folio;
}

static void account_new_hugetlb_folio(struct hstate *h, struct folio *folio)
{
	lockdep_assert_held(&hugetlb_lock);
	h->nr_huge_pages++;
	h->nr_huge_pages_node[folio_nid(folio)]++;
}

// Returns a folio that is already in the pool's totals but not on a free list and not counted as
// free; its reference count is still 0. Callers finish the job: they raise the count to hand it
// out, or pass it to free_huge_folio to make it a free page.
extern "C" struct folio *alloc_fresh_hugetlb_folio(struct hstate *h, gfp_t gfp_mask, int nid, nodemask_t *nmask)
{
	struct folio *folio = only_alloc_fresh_hugetlb_folio(h, gfp_mask | __GFP_COMP | __GFP_NOWARN, nid, nmask,
							     nullptr);
	unsigned long flags;

	if (!folio)
		return nullptr;
	hugetlb_vmemmap_optimize_folio(h, folio);
	spin_lock_irqsave(&hugetlb_lock, flags);
	account_new_hugetlb_folio(h, folio);
	spin_unlock_irqrestore(&hugetlb_lock, flags);
	return folio;
}

/* One initialised but uncounted folio, the nodes walked from cursor. */
static struct folio *alloc_pool_huge_folio(struct hstate *h, nodemask_t *nodes_allowed,
					   nodemask_t *node_alloc_noretry, int *cursor)
{
	// __GFP_THISNODE stops the allocator from quietly serving another node. Since the cursor moves
	// on after each node tried, successive calls spread the pages: with nodes 0 and 1 and enough
	// memory they come from 0, 1, 0, 1.
	gfp_t gfp_mask = htlb_alloc_mask(h) | __GFP_THISNODE | __GFP_COMP | __GFP_NOWARN;
	int nr_nodes, node;

	for_each_node_mask_to_walk(cursor, nr_nodes, node, nodes_allowed) {
		struct folio *folio =
			only_alloc_fresh_hugetlb_folio(h, gfp_mask, node, nodes_allowed, node_alloc_noretry);

		if (folio)
			return folio;
	}
	return nullptr;
}

// Moves a batch of uncounted folios into the pool and leaves folio_list empty. It takes
// hugetlb_lock itself, so it must be called without it. Reducing the records is done first,
// outside the lock.
static void prep_and_add_allocated_folios(struct hstate *h, struct list_head *folio_list)
{
	struct folio *folio, *tmp;
	unsigned long flags;

	hugetlb_vmemmap_optimize_folios(h, folio_list);
	spin_lock_irqsave(&hugetlb_lock, flags);
	// The safe iterator is needed because enqueue_hugetlb_folio moves the entry to a free list
	// while the walk is still on it.
	list_for_each_entry_safe(folio, tmp, folio_list, lru) {
		account_new_hugetlb_folio(h, folio);
		enqueue_hugetlb_folio(h, folio);
	}
	spin_unlock_irqrestore(&hugetlb_lock, flags);
}

// Takes a folio out of the pool's lists and counters without releasing it, so the caller can drop
// hugetlb_lock before the slow part. With adjust_surplus the surplus counts fall together with the
// totals, which leaves the persistent count as it was; without it the persistent pool shrinks by
// one.
extern "C" void remove_hugetlb_folio(struct hstate *h, struct folio *folio, bool adjust_surplus)
{
	int nid = folio_nid(folio);

	lockdep_assert_held(&hugetlb_lock);
	list_del_init(&folio->lru);
	if (folio_test_hugetlb_freed(folio)) {
		folio_clear_hugetlb_freed(folio);
		h->free_huge_pages--;
		h->free_huge_pages_node[nid]--;
	}
	if (adjust_surplus) {
		h->surplus_huge_pages--;
		h->surplus_huge_pages_node[nid]--;
	}
	// A folio with reduced records keeps its page type for now. The type is cleared after the
	// records have been expanded, by __update_and_free_hugetlb_folio or by the bulk and demotion
	// paths.
	if (!folio_test_hugetlb_vmemmap_optimized(folio))
		folio_clear_hugetlb_type(folio);
	h->nr_huge_pages--;
	h->nr_huge_pages_node[nid]--;
}

/* A folio whose records cannot be expanded again stays in the pool as a
 * free page, still reduced. Caller holds hugetlb_lock. */
extern "C" void add_hugetlb_folio(struct hstate *h, struct folio *folio, bool adjust_surplus)
{
	int nid = folio_nid(folio);

	lockdep_assert_held(&hugetlb_lock);
	// This undoes remove_hugetlb_folio, so adjust_surplus decides whether the page returns as
	// surplus or as persistent. private_ is cleared first because it holds the hugetlb flags; the
	// reduced mark must therefore be set after it, and the freed bit comes last, from the enqueue.
	INIT_LIST_HEAD(&folio->lru);
	h->nr_huge_pages++;
	h->nr_huge_pages_node[nid]++;
	if (adjust_surplus) {
		h->surplus_huge_pages++;
		h->surplus_huge_pages_node[nid]++;
	}
	folio_set_hugetlb(folio);
	folio->private_ = 0;
	folio_set_hugetlb_vmemmap_optimized(folio);
	enqueue_hugetlb_folio(h, folio);
}

/* Hands a removed folio to the page allocator; may sleep when its records
 * must be expanded first. */
static void __update_and_free_hugetlb_folio(struct hstate *h, struct folio *folio)
{
	unsigned long flags;

	// A folio with this mark is neither expanded nor released: it has left the pool's counters
	// already and does not reach the page allocator.
	if (folio_test_hugetlb_raw_hwp_unreliable(folio))
		return;
	if (folio_test_hugetlb_vmemmap_optimized(folio) && hugetlb_vmemmap_restore_folio(h, folio)) {
		/* No memory for its records: it stays, as a surplus page that
		 * a later shrink can release. */
		spin_lock_irqsave(&hugetlb_lock, flags);
		add_hugetlb_folio(h, folio, true);
		spin_unlock_irqrestore(&hugetlb_lock, flags);
		return;
	}
	if (folio_test_hugetlb(folio)) {
		spin_lock_irqsave(&hugetlb_lock, flags);
		folio_clear_hugetlb_type(folio);
		spin_unlock_irqrestore(&hugetlb_lock, flags);
	}
	folio->private_ = 0;
	folio->mapping = nullptr;
	// The folio has been frozen at 0 since it was free in the pool. Both release calls below
	// expect one reference to drop, so it is given back here, after the pool's marks are gone.
	folio_ref_unfreeze(folio, 1);
	if (hstate_is_gigantic(h))
		free_contig_range(folio_pfn(folio), pages_per_huge_page(h));
	else
		folio_put(folio);
}

/* Folios freed where sleeping is not allowed and whose records must be
 * expanded wait here, linked through their mapping field, for
 * free_hpage_work. */
static struct llist_head hpage_freelist;

static void free_hpage_workfn(struct work_struct *work)
{
	// Detaches the whole list in one step. Folios added later start a new list and schedule the
	// work again, so none is left waiting behind a run that is already going on.
	struct llist_node *node = llist_del_all(&hpage_freelist);

	while (node) {
		struct folio *folio = container_of((struct address_space **)node, struct folio, mapping);
		struct hstate *h;

		// The link lives in the folio's mapping field, so the next pointer must be read before
		// that field is cleared; the other order would lose the rest of the list.
		node = node->next;
		folio->mapping = nullptr;
		/* Its page type may be cleared already: the size tells. */
		h = size_to_hstate(folio_size(folio));
		__update_and_free_hugetlb_folio(h, folio);
		cond_resched();
	}
}
static DECLARE_WORK(free_hpage_work, free_hpage_workfn);

/* Only a reduced folio freed from atomic context is deferred; anything
 * else is released at once. */
extern "C" void update_and_free_hugetlb_folio(struct hstate *h, struct folio *folio, bool atomic)
{
	if (!atomic || !folio_test_hugetlb_vmemmap_optimized(folio)) {
		__update_and_free_hugetlb_folio(h, folio);
		return;
	}
	// llist_add returns true when the list was empty before, so the work is scheduled once for a
	// batch. Later additions ride along until the work detaches the list.
	if (llist_add((struct llist_node *)&folio->mapping, &hpage_freelist))
		schedule_work(&free_hpage_work);
}

/* The work runs the list it detached without leaving it on
 * hpage_freelist, so an empty list does not prove the frees done: the
 * work is flushed whenever it may still run. */
extern "C" void wait_for_freed_hugetlb_folios(void) { flush_work(&free_hpage_work); }

/* Releases folios whose records are whole (restored or never reduced). */
static void update_and_free_non_vmemmap_folios(struct hstate *h, struct list_head *folio_list)
{
	struct folio *folio, *tmp;

	list_for_each_entry_safe(folio, tmp, folio_list, lru) {
		list_del(&folio->lru);
		__update_and_free_hugetlb_folio(h, folio);
		cond_resched();
	}
}

// Releases removed folios in bulk, expanding their records first. A negative result from the
// restore means that some could not be expanded; those that were are on non_hvo_folios and are
// released before the next try. Called without hugetlb_lock, and it may put folios back into the
// pool as surplus.
static void update_and_free_pages_bulk(struct hstate *h, struct list_head *folio_list)
{
	LIST_HEAD(non_hvo_folios);
	struct folio *folio, *tmp;
	long ret;

	for (;;) {
		ret = hugetlb_vmemmap_restore_folios(h, folio_list, &non_hvo_folios);
		if (ret >= 0)
			break;
		if (list_empty(&non_hvo_folios)) {
			/* Not even the first could be expanded: one at a time,
			 * keeping each that fails as a free surplus page, until
			 * one succeeds and frees some memory. */
			while (!list_empty(folio_list)) {
				folio = list_first_entry(folio_list, struct folio, lru);
				list_del(&folio->lru);
				if (!hugetlb_vmemmap_restore_folio(h, folio)) {
					list_add(&folio->lru, &non_hvo_folios);
					break;
				}
				spin_lock_irq(&hugetlb_lock);
				add_hugetlb_folio(h, folio, true);
				spin_unlock_irq(&hugetlb_lock);
			}
			if (list_empty(&non_hvo_folios))
				return;
		}
		/* What was expanded goes first; its memory may serve the rest. */
		update_and_free_non_vmemmap_folios(h, &non_hvo_folios);
	}
	// The restored folios still carry their page type. Clearing it for the whole batch under one
	// lock hold spares __update_and_free_hugetlb_folio from taking hugetlb_lock once per folio.
	if (ret > 0) {
		spin_lock_irq(&hugetlb_lock);
		list_for_each_entry_safe(folio, tmp, &non_hvo_folios, lru)
			folio_clear_hugetlb_type(folio);
		spin_unlock_irq(&hugetlb_lock);
	}
	update_and_free_non_vmemmap_folios(h, &non_hvo_folios);
}

/* Under hugetlb_lock: pick and remove one free folio, nodes walked from
 * next_nid_to_free; only nodes with surplus pages when acct_surplus. */
static struct folio *remove_pool_hugetlb_folio(struct hstate *h, nodemask_t *nodes_allowed, bool acct_surplus)
{
	int nr_nodes, node;

	lockdep_assert_held(&hugetlb_lock);
	for_each_node_mask_to_walk(&h->next_nid_to_free, nr_nodes, node, nodes_allowed) {
		// When surplus pages are being dropped, a node without any is skipped, because removing a
		// page there would take its surplus count below zero.
		if (acct_surplus && !h->surplus_huge_pages_node[node])
			continue;
		if (!list_empty(&h->hugepage_freelists[node])) {
			struct folio *folio = list_first_entry(&h->hugepage_freelists[node], struct folio, lru);

			remove_hugetlb_folio(h, folio, acct_surplus);
			return folio;
		}
	}
	return nullptr;
}

extern "C" struct folio *alloc_surplus_hugetlb_folio(struct hstate *h, gfp_t gfp_mask, int nid, nodemask_t *nmask)
{
	struct folio *folio;

	if (hstate_is_gigantic(h))
		return nullptr;
	// This early test avoids an allocation that cannot be kept. It is not binding, because the
	// lock is dropped to allocate. With a limit of 4 and 3 surplus pages, two callers can both
	// pass here; the second to retake the lock then finds 4 and gives its page back.
	spin_lock_irq(&hugetlb_lock);
	if (h->surplus_huge_pages >= h->nr_overcommit_huge_pages) {
		spin_unlock_irq(&hugetlb_lock);
		return nullptr;
	}
	spin_unlock_irq(&hugetlb_lock);

	folio = alloc_fresh_hugetlb_folio(h, gfp_mask, nid, nmask);
	if (!folio)
		return nullptr;

	spin_lock_irq(&hugetlb_lock);
	/* The limit may have been reached meanwhile: the page goes straight
	 * back to the page allocator. */
	if (h->surplus_huge_pages >= h->nr_overcommit_huge_pages) {
		// The page is in nr_huge_pages but was never added to the surplus counts. The temporary
		// mark makes free_huge_folio remove it without lowering them.
		folio_set_hugetlb_temporary(folio);
		spin_unlock_irq(&hugetlb_lock);
		free_huge_folio(folio);
		return nullptr;
	}
	h->surplus_huge_pages++;
	h->surplus_huge_pages_node[folio_nid(folio)]++;
	spin_unlock_irq(&hugetlb_lock);
	// The folio is returned with reference count 0 and on no pool list; raising the count is left
	// to the caller.
	return folio;
}

// Gives up reservations and releases surplus pages that backed them, at most one per reservation:
// 5 unused reservations with 3 surplus pages release up to 3. Called with hugetlb_lock held, which
// is dropped and retaken around the release, so the caller must not rely on counts it read before
// the call.
extern "C" void return_unused_surplus_pages(struct hstate *h, unsigned long unused_resv_pages)
{
	unsigned long nr_pages;
	LIST_HEAD(page_list);

	lockdep_assert_held(&hugetlb_lock);
	h->resv_huge_pages -= unused_resv_pages;
	if (hstate_is_gigantic(h))
		return;
	nr_pages = min(unused_resv_pages, h->surplus_huge_pages);
	while (nr_pages--) {
		struct folio *folio = remove_pool_hugetlb_folio(h, memory_nodes(), true);

		if (!folio)
			break;
		list_add(&folio->lru, &page_list);
	}
	spin_unlock_irq(&hugetlb_lock);
	update_and_free_pages_bulk(h, &page_list);
	spin_lock_irq(&hugetlb_lock);
}

// Takes a page back from use. It ends in one of three ways: a temporary page leaves the pool, a
// page on a node with surplus is released as surplus, and anything else becomes a free page. The
// lock is taken with interrupts saved and releases are passed on as atomic, so expanding records
// is left to the work item.
extern "C" void free_huge_folio(struct folio *folio)
{
	struct hstate *h = folio_hstate(folio);
	struct hugepage_subpool *spool = hugetlb_folio_subpool(folio);
	int nid = folio_nid(folio);
	unsigned long flags;
	bool restore_reserve;

	hugetlb_set_folio_subpool(folio, nullptr);
	if (folio_test_anon(folio))
		ClearPageAnonExclusive(&folio->page);
	folio->mapping = nullptr;
	// The mark means that the page was taken against a reservation that must be returned. It is
	// read and cleared at once, so that the next user of the page does not inherit it.
	restore_reserve = folio_test_hugetlb_restore_reserve(folio);
	folio_clear_hugetlb_restore_reserve(folio);

	/* A subpool below its minimum keeps the page as its own reserve. */
	if (!restore_reserve && spool && hugepage_subpool_put_pages(spool, 1) == 0)
		restore_reserve = true;

	spin_lock_irqsave(&hugetlb_lock, flags);
	folio_clear_hugetlb_migratable(folio);
	hugetlb_cgroup_uncharge_folio((int)hstate_index(h), pages_per_huge_page(h), folio);
	hugetlb_cgroup_uncharge_folio_rsvd((int)hstate_index(h), pages_per_huge_page(h), folio);
	if (restore_reserve)
		h->resv_huge_pages++;

	if (folio_test_hugetlb_temporary(folio)) {
		// Temporary pages were never part of the surplus counts, so adjust_surplus is false here;
		// this also covers the old page of a migration, marked in move_hugetlb_state.
		remove_hugetlb_folio(h, folio, false);
		spin_unlock_irqrestore(&hugetlb_lock, flags);
		update_and_free_hugetlb_folio(h, folio, true);
	} else if (h->surplus_huge_pages_node[nid] && !restore_reserve) {
		/* A page that takes its reservation back stays as the free
		 * page behind it, surplus or not: releasing it would leave
		 * the reservation unbacked. */
		remove_hugetlb_folio(h, folio, true);
		spin_unlock_irqrestore(&hugetlb_lock, flags);
		update_and_free_hugetlb_folio(h, folio, true);
	} else {
		enqueue_hugetlb_folio(h, folio);
		spin_unlock_irqrestore(&hugetlb_lock, flags);
	}
}

// Removes a free page from the pool for good. Returns 0 when it is gone or was not a huge page at
// all, -EBUSY when it is in use or needed by reservations, or the error from expanding its
// records.
extern "C" int dissolve_free_hugetlb_folio(struct folio *folio)
{
	int rc = -EBUSY;

retry:
	if (!folio_test_hugetlb(folio))
		return 0;
	spin_lock_irq(&hugetlb_lock);
	// The first test ran without the lock and only serves as a quick exit. Page types change under
	// hugetlb_lock, so the answer counts only once it is repeated here.
	if (!folio_test_hugetlb(folio)) {
		rc = 0;
		goto out;
	}
	if (!folio_ref_count(folio)) {
		struct hstate *h = folio_hstate(folio);

		if (!available_huge_pages(h))
			goto out;
		/* A free in progress: let it finish. */
		if (unlikely(!folio_test_hugetlb_freed(folio))) {
			spin_unlock_irq(&hugetlb_lock);
			cond_resched();
			goto retry;
		}
		remove_hugetlb_folio(h, folio, false);
		// The target size falls with the page, so the pool does not look short of its goal. If the
		// records cannot be expanded, the code below puts back both the page and this count.
		h->max_huge_pages--;
		spin_unlock_irq(&hugetlb_lock);
		if (folio_test_hugetlb_vmemmap_optimized(folio)) {
			rc = hugetlb_vmemmap_restore_folio(h, folio);
			if (rc) {
				spin_lock_irq(&hugetlb_lock);
				add_hugetlb_folio(h, folio, false);
				h->max_huge_pages++;
				spin_unlock_irq(&hugetlb_lock);
				return rc;
			}
		}
		update_and_free_hugetlb_folio(h, folio, false);
		return 0;
	}
out:
	spin_unlock_irq(&hugetlb_lock);
	return rc;
}

// Steps through the range by the smallest registered size, so no larger page is missed: with 2 MiB
// and 1 GiB pages it advances 512 base pages at a time. Once a 1 GiB page is dissolved, the
// remaining steps inside it find no huge page and succeed. The first failure stops the walk; pages
// already dissolved stay so.
extern "C" int dissolve_free_hugetlb_folios(unsigned long start_pfn, unsigned long end_pfn)
{
	unsigned int order = 8 * sizeof(void *);
	struct hstate *h;

	if (!hugepages_supported() || !hugetlb_max_hstate)
		return 0;
	for_each_hstate(h)
		order = min(order, huge_page_order(h));
	for (unsigned long pfn = start_pfn; pfn < end_pfn; pfn += 1UL << order) {
		int rc = dissolve_free_hugetlb_folio(pfn_folio(pfn));

		if (rc)
			return rc;
	}
	return 0;
}

/* ---- isolation, migration and memory errors ---- */

/* Only a mapped page in use can be isolated: the migratable mark is set
 * once a fault or a file has it, and clearing it here makes a second
 * isolation fail. */
extern "C" bool isolate_hugetlb(struct folio *folio, struct list_head *list)
{
	bool ret = true;

	spin_lock_irq(&hugetlb_lock);
	// The tests and the reference are taken under one lock hold. folio_try_get fails on a folio
	// whose count has reached 0, so a page on its way back to the pool is not isolated. The
	// reference stays with the caller.
	if (!folio_test_hugetlb(folio) || !folio_test_hugetlb_migratable(folio) || !folio_try_get(folio)) {
		ret = false;
		goto unlock;
	}
	folio_clear_hugetlb_migratable(folio);
	list_move_tail(&folio->lru, list);
unlock:
	spin_unlock_irq(&hugetlb_lock);
	return ret;
}

// Undoes isolate_hugetlb: the mark is set again, the folio returns to the active list and the
// isolation's reference is dropped. The put comes after the unlock because it may be the last one,
// and freeing a huge page takes hugetlb_lock.
extern "C" void folio_putback_active_hugetlb(struct folio *folio)
{
	spin_lock_irq(&hugetlb_lock);
	folio_set_hugetlb_migratable(folio);
	list_move_tail(&folio->lru, &folio_hstate(folio)->hugepage_activelist);
	spin_unlock_irq(&hugetlb_lock);
	folio_put(folio);
}

extern "C" void move_hugetlb_state(struct folio *old_folio, struct folio *new_folio, int reason)
{
	struct hstate *h = folio_hstate(old_folio);

	hugetlb_cgroup_migrate(old_folio, new_folio);
	// A replacement that came from the free list is already a regular pool page, and the old page
	// will go back to its free list in the usual way. Only a freshly allocated one, marked
	// temporary, has to trade places with the old page.
	if (!folio_test_hugetlb_temporary(new_folio))
		return;
	/* The replacement stays in the pool; the old page leaves it when its
	 * last reference goes. */
	folio_set_hugetlb_temporary(old_folio);
	folio_clear_hugetlb_temporary(new_folio);
	{
		int old_nid = folio_nid(old_folio);
		int new_nid = folio_nid(new_folio);

		if (old_nid == new_nid)
			return;
		/* Per-node surplus counts must keep adding up to the total. */
		spin_lock_irq(&hugetlb_lock);
		// The old page will be removed as temporary, which leaves surplus counts alone. If it
		// stood for node 0's one surplus page and the replacement is on node 1, the counts go from
		// 1 and 0 to 0 and 1, and the total stays 1.
		if (h->surplus_huge_pages_node[old_nid]) {
			h->surplus_huge_pages_node[old_nid]--;
			h->surplus_huge_pages_node[new_nid]++;
		}
		spin_unlock_irq(&hugetlb_lock);
	}
}

/* A free pool page in a range being emptied is swapped for a fresh page
 * of the same node, so the pool keeps its size. */
static int alloc_and_dissolve_hugetlb_folio(struct folio *old_folio, struct list_head *list)
{
	struct hstate *h;
	gfp_t gfp_mask;
	int nid = folio_nid(old_folio);
	struct folio *new_folio = nullptr;
	int ret = 0;

retry:
	spin_lock_irq(&hugetlb_lock);
	if (!folio_test_hugetlb(old_folio)) {
		/* Dissolved meanwhile: nothing left to do. */
		goto unlock;
	}
	h = folio_hstate(old_folio);
	if (folio_ref_count(old_folio)) {
		/* Taken meanwhile: migrate it instead. */
		spin_unlock_irq(&hugetlb_lock);
		ret = isolate_hugetlb(old_folio, list) ? 0 : -EBUSY;
		goto free_new;
	}
	if (!folio_test_hugetlb_freed(old_folio)) {
		/* A free in progress: let it reach the free list. */
		spin_unlock_irq(&hugetlb_lock);
		cond_resched();
		goto retry;
	}
	// Allocating may sleep, so it happens without the lock and control goes back to retry. The old
	// page may have been dissolved or taken meanwhile, and each of those tests runs again before
	// the swap. The new page is kept over further retries, so at most one is allocated.
	if (!new_folio) {
		spin_unlock_irq(&hugetlb_lock);
		gfp_mask = htlb_alloc_mask(h) | __GFP_THISNODE | __GFP_COMP | __GFP_NOWARN;
		new_folio = only_alloc_fresh_hugetlb_folio(h, gfp_mask, nid, nullptr, nullptr);
		if (!new_folio)
			return -ENOMEM;
		hugetlb_vmemmap_optimize_folio(h, new_folio);
		goto retry;
	}
	// Removing the old page and adding the new one happen in a single lock hold, so other holders
	// of the lock see the pool's total and free counts unchanged.
	remove_hugetlb_folio(h, old_folio, false);
	account_new_hugetlb_folio(h, new_folio);
	enqueue_hugetlb_folio(h, new_folio);
	spin_unlock_irq(&hugetlb_lock);
	update_and_free_hugetlb_folio(h, old_folio, false);
	return 0;

unlock:
	spin_unlock_irq(&hugetlb_lock);
free_new:
	// The new folio was not needed. It was never counted, so it is released directly, without
	// remove_hugetlb_folio.
	if (new_folio)
		update_and_free_hugetlb_folio(folio_hstate(new_folio), new_folio, false);
	return ret;
}

// Clears one huge page out of a range: a page in use is put on list for migration, a free one is
// replaced. Returns 0 when done or when the page is no longer a huge page.
extern "C" int isolate_or_dissolve_huge_page(struct page *page, struct list_head *list)
{
	struct folio *folio = page_folio(page);
	struct hstate *h;

	spin_lock_irq(&hugetlb_lock);
	if (!folio_test_hugetlb(folio)) {
		spin_unlock_irq(&hugetlb_lock);
		return 0;
	}
	h = folio_hstate(folio);
	spin_unlock_irq(&hugetlb_lock);
	/* A gigantic page is never swapped out of a range: the caller stops. */
	if (hstate_is_gigantic(h))
		return -ENOMEM;
	if (folio_ref_count(folio)) {
		if (isolate_hugetlb(folio, list))
			return 0;
		// The isolation may have failed because the page was freed between the two tests. If the
		// count is now 0, it is handled as a free page; if it is still held, it cannot be moved
		// now.
		if (folio_ref_count(folio))
			return -EBUSY;
	}
	return alloc_and_dissolve_hugetlb_folio(folio, list);
}

// Tries to take a reference for memory error handling. Returns 1 with a reference held, 0 for a
// free page, a page whose count already reached 0 or one that is not a huge page, and -EBUSY for
// one that is in use but not migratable. The hugetlb flag tells the caller which kind of 0 it got.
extern "C" int get_hwpoison_hugetlb_folio(struct folio *folio, bool *hugetlb, bool unpoison)
{
	int ret = 0;

	*hugetlb = false;
	spin_lock_irq(&hugetlb_lock);
	if (folio_test_hugetlb(folio)) {
		*hugetlb = true;
		if (folio_test_hugetlb_freed(folio))
			ret = 0;
		else if (folio_test_hugetlb_migratable(folio) || unpoison)
			ret = folio_try_get(folio) ? 1 : 0;
		else
			ret = -EBUSY;
	}
	spin_unlock_irq(&hugetlb_lock);
	return ret;
}

extern "C" struct folio *alloc_hugetlb_folio_nodemask(struct hstate *h, int preferred_nid, nodemask_t *nmask,
						      gfp_t gfp_mask, bool allow_alloc_fallback)
{
	struct folio *folio;

	spin_lock_irq(&hugetlb_lock);
	// Free pages promised to reservations are not handed out here. When none is left over, a fresh
	// page outside the pool's limits is made and marked temporary, so that it leaves again when
	// freed. Either way the caller receives the folio with reference count 1.
	if (available_huge_pages(h)) {
		folio = dequeue_hugetlb_folio_nodemask(h, gfp_mask, preferred_nid, nmask);
		if (folio) {
			spin_unlock_irq(&hugetlb_lock);
			return folio;
		}
	}
	spin_unlock_irq(&hugetlb_lock);
	if (!allow_alloc_fallback)
		gfp_mask |= __GFP_THISNODE;
	if (hstate_is_gigantic(h))
		return nullptr;
	folio = alloc_fresh_hugetlb_folio(h, gfp_mask, preferred_nid, nmask);
	if (!folio)
		return nullptr;
	folio_ref_unfreeze(folio, 1);
	folio_set_hugetlb_temporary(folio);
	return folio;
}

// Takes a free page against an existing reservation, so it does not test whether unreserved pages
// remain. The reservation is consumed only when a page was found; on nullptr it still stands.
extern "C" struct folio *alloc_hugetlb_folio_reserve(struct hstate *h, int preferred_nid, nodemask_t *nmask,
						     gfp_t gfp_mask)
{
	struct folio *folio;

	spin_lock_irq(&hugetlb_lock);
	folio = dequeue_hugetlb_folio_nodemask(h, gfp_mask, preferred_nid, nmask);
	if (folio) {
		VM_BUG_ON(!h->resv_huge_pages);
		h->resv_huge_pages--;
	}
	spin_unlock_irq(&hugetlb_lock);
	return folio;
}

/* ---- resizing ---- */

/* Under hugetlb_lock: count a surplus page of some allowed node as
 * persistent (delta -1) or a persistent one as surplus (delta +1). */
static bool adjust_pool_surplus(struct hstate *h, nodemask_t *nodes_allowed, int delta)
{
	int nr_nodes, node;

	lockdep_assert_held(&hugetlb_lock);
	if (delta < 0) {
		for_each_node_mask_to_walk(&h->next_nid_to_alloc, nr_nodes, node, nodes_allowed) {
			if (h->surplus_huge_pages_node[node])
				goto found;
		}
	} else {
		for_each_node_mask_to_walk(&h->next_nid_to_free, nr_nodes, node, nodes_allowed) {
			// A page can become surplus only on a node that still has a persistent one. The test
			// keeps a node's surplus count from exceeding its total.
			if (h->surplus_huge_pages_node[node] < h->nr_huge_pages_node[node])
				goto found;
		}
	}
	return false;
found:
	h->surplus_huge_pages += delta;
	h->surplus_huge_pages_node[node] += delta;
	return true;
}

// Brings the persistent pool to count pages, on one node or over all nodes with memory. Growing
// first turns surplus pages into persistent ones and then allocates; shrinking frees what it can
// and marks the rest as surplus. Falling short is not an error: len is returned and max_huge_pages
// shows what was reached.
extern "C" ssize_t __nr_hugepages_store_common(bool obey_mempolicy, struct hstate *h, int nid,
					       unsigned long count, size_t len)
{
	nodemask_t node_mask;
	nodemask_t *nodes_allowed = &node_mask;
	unsigned long min_count;
	unsigned long allocated;
	nodemask_t *node_alloc_noretry;
	LIST_HEAD(folio_list);

	if (nid != NUMA_NO_NODE) {
		nodes_clear(node_mask);
		node_set(nid, node_mask);
	} else {
		/* Memory policies do not steer the pool here: every node with
		 * memory serves. */
		node_mask = *memory_nodes();
	}

	node_alloc_noretry = (nodemask_t *)kzalloc(sizeof(*node_alloc_noretry), GFP_KERNEL);
	if (!node_alloc_noretry)
		return -ENOMEM;

	/* Counts seen below include every deferred free. */
	wait_for_freed_hugetlb_folios();
	mutex_lock(&h->resize_lock);
	spin_lock_irq(&hugetlb_lock);

	if (nid != NUMA_NO_NODE) {
		unsigned long old_count = count;

		// Turns a target for one node into a target for the whole pool, which is what the loops
		// below compare with. With 10 persistent pages, 4 of them on this node, asking for 6 here
		// gives 6 + 10 - 4 = 12. nodes_allowed then confines the change to this node.
		count += persistent_huge_pages(h) - (h->nr_huge_pages_node[nid] - h->surplus_huge_pages_node[nid]);
		/* A wrap asks for as many as possible. */
		if (count < old_count)
			count = ULONG_MAX;
	}

	// Surplus pages already exist, so counting them as persistent grows the pool without
	// allocating.
	while (h->surplus_huge_pages && count > persistent_huge_pages(h)) {
		if (!adjust_pool_surplus(h, nodes_allowed, -1))
			break;
	}

	allocated = 0;
	// Pages waiting on folio_list are not in the pool's counters yet, hence the added allocated.
	// The condition is evaluated with hugetlb_lock held, and the body drops the lock for the
	// allocation and retakes it at the end.
	while (count > persistent_huge_pages(h) + allocated) {
		struct folio *folio;

		spin_unlock_irq(&hugetlb_lock);
		cond_resched();
		folio = alloc_pool_huge_folio(h, nodes_allowed, node_alloc_noretry, &h->next_nid_to_alloc);
		if (!folio) {
			prep_and_add_allocated_folios(h, &folio_list);
			spin_lock_irq(&hugetlb_lock);
			goto out;
		}
		list_add(&folio->lru, &folio_list);
		allocated++;
		// A large request can run for long, so a pending signal ends it. What was allocated so far
		// is added to the pool and not thrown away.
		if (signal_pending(current)) {
			prep_and_add_allocated_folios(h, &folio_list);
			spin_lock_irq(&hugetlb_lock);
			goto out;
		}
		spin_lock_irq(&hugetlb_lock);
	}
	if (!list_empty(&folio_list)) {
		spin_unlock_irq(&hugetlb_lock);
		prep_and_add_allocated_folios(h, &folio_list);
		spin_lock_irq(&hugetlb_lock);
	}

	/* Pages in use or promised to reservations must stay. */
	min_count = h->resv_huge_pages + h->nr_huge_pages - h->free_huge_pages;
	// With 10 pages, 7 free and 2 reserved, 2 + 10 - 7 = 5 must stay. Asking for 1 then frees down
	// to 5 persistent pages here, and the last loop turns 4 of those into surplus, which leaves 1
	// persistent.
	min_count = max(count, min_count);
	while (min_count < persistent_huge_pages(h)) {
		LIST_HEAD(page_list);

		while (min_count < persistent_huge_pages(h)) {
			struct folio *folio = remove_pool_hugetlb_folio(h, nodes_allowed, false);

			if (!folio)
				break;
			list_add(&folio->lru, &page_list);
		}
		// Nothing could be removed on the allowed nodes, so another round would not help. The
		// outer loop exists because the lock is dropped for the release, and the counts may have
		// changed when it is retaken.
		if (list_empty(&page_list))
			break;
		spin_unlock_irq(&hugetlb_lock);
		update_and_free_pages_bulk(h, &page_list);
		spin_lock_irq(&hugetlb_lock);
	}
	/* The rest leave the pool as they are freed. */
	while (count < persistent_huge_pages(h)) {
		if (!adjust_pool_surplus(h, nodes_allowed, 1))
			break;
	}
out:
	// Records the size reached and not the size asked for. Both exits of the growing loop retake
	// hugetlb_lock before they jump here, because this line and the unlock need it.
	h->max_huge_pages = persistent_huge_pages(h);
	spin_unlock_irq(&hugetlb_lock);
	mutex_unlock(&h->resize_lock);
	wait_for_freed_hugetlb_folios();
	kfree(node_alloc_noretry);
	return (ssize_t)len;
}

/* ---- reports ---- */

extern "C" void hugetlb_report_meminfo(struct seq_file *m)
{
	unsigned long total = 0;
	struct hstate *h;

	if (!hugepages_supported())
		return;
	for_each_hstate(h) {
		unsigned long count = h->nr_huge_pages;

		// Every size adds to the closing Hugetlb line, while the detailed lines are printed for
		// the default size alone. The total can therefore exceed HugePages_Total times
		// Hugepagesize.
		total += huge_page_size(h) * count;
		if (h == &default_hstate)
			seq_printf(m,
				   "HugePages_Total:   %5lu\n"
				   "HugePages_Free:    %5lu\n"
				   "HugePages_Rsvd:    %5lu\n"
				   "HugePages_Surp:    %5lu\n"
				   "Hugepagesize:   %8lu kB\n",
				   count, h->free_huge_pages, h->resv_huge_pages, h->surplus_huge_pages,
				   huge_page_size(h) / SZ_1K);
	}
	/* Before the sizes are registered the default is the PMD size. */
	if (!hugetlb_max_hstate)
		seq_printf(m,
			   "HugePages_Total:   %5lu\nHugePages_Free:    %5lu\nHugePages_Rsvd:    %5lu\n"
			   "HugePages_Surp:    %5lu\nHugepagesize:   %8lu kB\n",
			   0ul, 0ul, 0ul, 0ul, 1ul << (PMD_SHIFT - 10));
	seq_printf(m, "Hugetlb:        %8lu kB\n", total / SZ_1K);
}

// Appends the default size's counts for one node at offset len in buf and returns what
// sysfs_emit_at reports. It returns 0 when huge pages are unsupported or no size is registered
// yet.
extern "C" int hugetlb_report_node_meminfo(char *buf, int len, int nid)
{
	struct hstate *h = &default_hstate;

	if (!hugepages_supported() || !hugetlb_max_hstate)
		return 0;
	return sysfs_emit_at(buf, len,
			     "Node %d HugePages_Total: %5u\n"
			     "Node %d HugePages_Free:  %5u\n"
			     "Node %d HugePages_Surp:  %5u\n",
			     nid, h->nr_huge_pages_node[nid], nid, h->free_huge_pages_node[nid], nid,
			     h->surplus_huge_pages_node[nid]);
}

extern "C" void hugetlb_show_meminfo_node(int nid)
{
	struct hstate *h;

	if (!hugepages_supported())
		return;
	for_each_hstate(h)
		printk("Node %d hugepages_total=%u hugepages_free=%u hugepages_surp=%u hugepages_size=%lukB\n", nid,
		       h->nr_huge_pages_node[nid], h->free_huge_pages_node[nid], h->surplus_huge_pages_node[nid],
		       huge_page_size(h) / SZ_1K);
}

extern "C" void hugetlb_report_usage(struct seq_file *m, struct mm_struct *mm)
{
	// hugetlb_usage is converted from base pages to kB: with 4 KiB pages the shift is 2, so 512
	// pages print as 2048 kB.
	seq_printf(m, "HugetlbPages:\t%8lu kB\n", (unsigned long)atomic_long_read(&mm->hugetlb_usage) << (PAGE_SHIFT - 10));
}

/* ---- sysfs: /sys/kernel/mm/hugepages/hugepages-<size>kB ---- */

static struct kobject *hugepages_kobj;
static struct kobject *hstate_kobjs[HUGE_MAX_HSTATE];

/* The "hugepages" directory of each node device and its size directories,
 * made and dropped with the node device. */
struct node_hstate {
	// Also tells whether the node is registered: hugetlb_register_node returns early when it is
	// set, and hugetlb_unregister_node does so when it is null.
	struct kobject *hugepages_kobj;
	struct kobject *hstate_kobjs[HUGE_MAX_HSTATE];
};
static struct node_hstate node_hstates[MAX_NUMNODES];

/* Node devices registered before the global directories exist get theirs
 * when those are made. */
static bool hugetlb_sysfs_initialized;

/* The size of a global directory (nid NUMA_NO_NODE) or of a node's. */
static struct hstate *kobj_to_hstate(struct kobject *kobj, int *nidp)
{
	// Directories are matched by pointer and the position in the array is the index of the size,
	// so these arrays must be filled by hstate_index. A directory that is in neither array is a
	// programming error and ends in BUG.
	for (unsigned int i = 0; i < HUGE_MAX_HSTATE; i++)
		if (hstate_kobjs[i] == kobj) {
			if (nidp)
				*nidp = NUMA_NO_NODE;
			return &hstates[i];
		}
	for (int nid = 0; nid < (int)nr_node_ids; nid++)
		for (unsigned int i = 0; i < HUGE_MAX_HSTATE; i++)
			if (node_hstates[nid].hstate_kobjs[i] == kobj) {
				if (nidp)
					*nidp = nid;
				return &hstates[i];
			}
	BUG();
	return nullptr;
}

/* A count of the size, or of the size on one node for a node directory. */
static ssize_t emit_count(struct kobject *kobj, char *buf, unsigned long hstate::*global,
			  unsigned int (hstate::*per_node)[MAX_NUMNODES])
{
	// kobj_to_hstate sets nid, which then picks the source: the pool-wide member for a global
	// directory, or the node's slot in the per-node array. The per-node counters are unsigned int
	// and are widened to fit the one format string.
	int nid;
	struct hstate *h = kobj_to_hstate(kobj, &nid);

	return sysfs_emit(buf, "%lu\n", nid == NUMA_NO_NODE ? h->*global : (unsigned long)(h->*per_node)[nid]);
}

static ssize_t nr_hugepages_show_common(struct kobject *kobj, struct kobj_attribute *attr, char *buf)
{
	return emit_count(kobj, buf, &hstate::nr_huge_pages, &hstate::nr_huge_pages_node);
}

// The directory that was written to selects both the size and the scope: a global directory gives
// NUMA_NO_NODE, a node's directory limits the resize to that node. Text that is not a decimal
// number is refused before the pool is touched.
static ssize_t nr_hugepages_store_common(bool obey_mempolicy, struct kobject *kobj, const char *buf, size_t len)
{
	unsigned long count;
	struct hstate *h;
	int nid, err;

	err = kstrtoul(buf, 10, &count);
	if (err)
		return err;
	h = kobj_to_hstate(kobj, &nid);
	return __nr_hugepages_store_common(obey_mempolicy, h, nid, count, len);
}

extern "C" {

ssize_t nr_hugepages_show(struct kobject *kobj, struct kobj_attribute *attr, char *buf)
{
	return nr_hugepages_show_common(kobj, attr, buf);
}

ssize_t nr_hugepages_store(struct kobject *kobj, struct kobj_attribute *attr, const char *buf, size_t len)
{
	return nr_hugepages_store_common(false, kobj, buf, len);
}

ssize_t nr_hugepages_mempolicy_show(struct kobject *kobj, struct kobj_attribute *attr, char *buf)
{
	return nr_hugepages_show_common(kobj, attr, buf);
}

ssize_t nr_hugepages_mempolicy_store(struct kobject *kobj, struct kobj_attribute *attr, const char *buf,
				     size_t len)
{
	return nr_hugepages_store_common(true, kobj, buf, len);
}

ssize_t nr_overcommit_hugepages_show(struct kobject *kobj, struct kobj_attribute *attr, char *buf)
{
	return sysfs_emit(buf, "%lu\n", kobj_to_hstate(kobj, nullptr)->nr_overcommit_huge_pages);
}

ssize_t nr_overcommit_hugepages_store(struct kobject *kobj, struct kobj_attribute *attr, const char *buf,
				      size_t count)
{
	struct hstate *h = kobj_to_hstate(kobj, nullptr);
	unsigned long input;
	int err;

	if (hstate_is_gigantic(h))
		return -EINVAL;
	err = kstrtoul(buf, 10, &input);
	if (err)
		return err;
	spin_lock_irq(&hugetlb_lock);
	// Changes the limit that alloc_surplus_hugetlb_folio tests. Surplus pages that already exist
	// above a lowered limit are not released here; they go as they are freed.
	h->nr_overcommit_huge_pages = input;
	spin_unlock_irq(&hugetlb_lock);
	return (ssize_t)count;
}

ssize_t free_hugepages_show(struct kobject *kobj, struct kobj_attribute *attr, char *buf)
{
	return emit_count(kobj, buf, &hstate::free_huge_pages, &hstate::free_huge_pages_node);
}

ssize_t resv_hugepages_show(struct kobject *kobj, struct kobj_attribute *attr, char *buf)
{
	return sysfs_emit(buf, "%lu\n", kobj_to_hstate(kobj, nullptr)->resv_huge_pages);
}

ssize_t surplus_hugepages_show(struct kobject *kobj, struct kobj_attribute *attr, char *buf)
{
	return emit_count(kobj, buf, &hstate::surplus_huge_pages, &hstate::surplus_huge_pages_node);
}

} // extern "C"

static struct kobj_attribute nr_hugepages_attr = __ATTR_RW(nr_hugepages);
static struct kobj_attribute nr_hugepages_mempolicy_attr = __ATTR_RW(nr_hugepages_mempolicy);
static struct kobj_attribute nr_overcommit_hugepages_attr = __ATTR_RW(nr_overcommit_hugepages);
static struct kobj_attribute free_hugepages_attr = __ATTR_RO(free_hugepages);
static struct kobj_attribute resv_hugepages_attr = __ATTR_RO(resv_hugepages);
static struct kobj_attribute surplus_hugepages_attr = __ATTR_RO(surplus_hugepages);

static struct attribute *hstate_attrs[] = {
	&nr_hugepages_attr.attr,     &nr_overcommit_hugepages_attr.attr, &free_hugepages_attr.attr,
	&resv_hugepages_attr.attr,   &surplus_hugepages_attr.attr,	 &nr_hugepages_mempolicy_attr.attr,
	nullptr,
};

static const struct attribute_group hstate_attr_group = {.attrs = hstate_attrs};

// Node directories carry only the counts that are kept per node. Reservations and the overcommit
// limit exist once for the whole size, so they have no file here.
static struct attribute *per_node_hstate_attrs[] = {
	&nr_hugepages_attr.attr,
	&free_hugepages_attr.attr,
	&surplus_hugepages_attr.attr,
	nullptr,
};

static const struct attribute_group per_node_hstate_attr_group = {.attrs = per_node_hstate_attrs};

/* ---- demotion: free pages of a size split into pages of a smaller one ---- */

/* Splits a removed free folio of src into pool folios of dst on list. */
static void demote_free_hugetlb_folio(struct hstate *src, struct hstate *dst, struct folio *folio,
				      struct list_head *list)
{
	unsigned long nr = pages_per_huge_page(src), step = pages_per_huge_page(dst);
	struct page *head = &folio->page;

	/* Undo the large compound page: every page stands alone first. */
	for (unsigned long i = 1; i < nr; i++) {
		clear_compound_head(head + i);
		(head + i)->mapping = nullptr;
	}
	// A 1 GiB page split into 2 MiB pages gives 262144 / 512 = 512 folios. The removed source was
	// frozen at 0, so the new folios start at count 0 too, as pool pages must. They are not
	// counted yet; prep_and_add_allocated_folios does that.
	for (unsigned long i = 0; i < nr; i += step) {
		struct page *page = head + i;
		struct folio *small = (struct folio *)page;

		prep_compound_page(page, huge_page_order(dst));
		init_new_hugetlb_folio(small);
		list_add(&small->lru, list);
	}
}

/* Expands the records of the removed folios on list; those that cannot be
 * expanded go back to the pool as free pages. The number put back. */
static unsigned long demote_restore_vmemmap(struct hstate *src, struct list_head *list)
{
	LIST_HEAD(restored);
	struct folio *folio, *tmp;
	unsigned long kept = 0;
	long rc = hugetlb_vmemmap_restore_folios(src, list, &restored);

	spin_lock_irq(&hugetlb_lock);
	if (rc < 0) {
		list_for_each_entry_safe(folio, tmp, list, lru) {
			list_del(&folio->lru);
			// The folios were removed without a surplus adjustment, so they must come back the
			// same way for the persistent count to match.
			add_hugetlb_folio(src, folio, false);
			kept++;
		}
	}
	/* An expanded folio still had its page type. */
	list_for_each_entry(folio, &restored, lru)
		folio_clear_hugetlb_type(folio);
	spin_unlock_irq(&hugetlb_lock);
	// After a failure the folios left on list were put back into the pool above, so from here on
	// list holds just the expanded ones, ready to be split.
	list_splice(&restored, list);
	return kept;
}

/* Demotes up to nr free, unreserved pages of src, nodes walked from
 * next_nid_to_free; the number demoted, -EBUSY when none could be, or
 * -EINVAL. Caller holds src's resize_lock and hugetlb_lock. */
static long demote_pool_huge_page(struct hstate *src, nodemask_t *nodes_allowed, unsigned long nr)
{
	struct hstate *dst;
	unsigned long demoted = 0;
	int nr_nodes, node;

	lockdep_assert_held(&hugetlb_lock);
	if (!src->demote_order) {
		pr_warn("HugeTLB: NULL demote order passed to demote_pool_huge_page.\n");
		return -EINVAL;
	}
	dst = size_to_hstate(PAGE_SIZE << src->demote_order);
	for_each_node_mask_to_walk(&src->next_nid_to_free, nr_nodes, node, nodes_allowed) {
		LIST_HEAD(list);
		LIST_HEAD(dst_list);
		struct folio *folio, *tmp;
		unsigned long taken = 0;

		/* Reserved pages stay: only what is available is taken. */
		list_for_each_entry_safe(folio, tmp, &src->hugepage_freelists[node], lru) {
			// Counts what this node adds on top of the earlier nodes. The availability test is
			// repeated for each folio, because every removal lowers the free count while the
			// reservations stay the same.
			if (demoted + taken >= nr || !available_huge_pages(src))
				break;
			if (PageHWPoison(&folio->page))
				continue;
			remove_hugetlb_folio(src, folio, false);
			list_add(&folio->lru, &list);
			taken++;
		}
		if (!taken)
			continue;
		spin_unlock_irq(&hugetlb_lock);
		/* The larger size's mutex is held already; the smaller's
		 * comes second. */
		mutex_lock(&dst->resize_lock);
		// Folios that could not be expanded are back in the source pool and must not be counted as
		// demoted. With 3 taken and 1 put back, taken becomes 2 and two folios are split.
		taken -= demote_restore_vmemmap(src, &list);
		list_for_each_entry_safe(folio, tmp, &list, lru) {
			list_del(&folio->lru);
			demote_free_hugetlb_folio(src, dst, folio, &dst_list);
		}
		// Takes hugetlb_lock itself, which is one reason the lock was dropped above. Until this
		// call the new pages are in neither pool's counters.
		prep_and_add_allocated_folios(dst, &dst_list);
		mutex_unlock(&dst->resize_lock);
		spin_lock_irq(&hugetlb_lock);
		demoted += taken;
		if (demoted >= nr)
			break;
	}
	// Both targets move, so the demoted pages count as wanted in their new size. From order 18 to
	// order 9 the shift is 9: demoting 2 pages takes 2 from the source target and adds 1024 to the
	// other.
	src->max_huge_pages -= demoted;
	dst->max_huge_pages += demoted << (src->order - dst->order);
	return demoted ? (long)demoted : -EBUSY;
}

extern "C" {

ssize_t demote_size_show(struct kobject *kobj, struct kobj_attribute *attr, char *buf)
{
	struct hstate *h = kobj_to_hstate(kobj, nullptr);

	return sysfs_emit(buf, "%lukB\n", (PAGE_SIZE << h->demote_order) / SZ_1K);
}

ssize_t demote_size_store(struct kobject *kobj, struct kobj_attribute *attr, const char *buf, size_t count)
{
	struct hstate *h = kobj_to_hstate(kobj, nullptr), *demote;
	unsigned long size = (unsigned long)memparse(buf, nullptr);

	demote = size_to_hstate(size);
	// The target must be a registered size, at least as large as a PMD page and smaller than this
	// one. This also keeps demote_order from becoming 0, which stands for no demotion.
	if (!demote || demote->order < PMD_SHIFT - PAGE_SHIFT || demote->order >= h->order)
		return -EINVAL;
	// demote_store holds the same mutex through a whole demotion, so the target size cannot change
	// halfway.
	mutex_lock(&h->resize_lock);
	h->demote_order = demote->order;
	mutex_unlock(&h->resize_lock);
	return (ssize_t)count;
}

ssize_t demote_store(struct kobject *kobj, struct kobj_attribute *attr, const char *buf, size_t len)
{
	struct hstate *h;
	unsigned long nr_demote;
	nodemask_t nodes;
	long rc = 0;
	int nid, err;

	err = kstrtoul(buf, 10, &nr_demote);
	if (err)
		return err;
	h = kobj_to_hstate(kobj, &nid);
	// A write in a node's directory demotes pages of that node only; a write in the global one may
	// use any node with memory.
	if (nid != NUMA_NO_NODE) {
		nodes_clear(nodes);
		node_set(nid, nodes);
	} else {
		nodes = *memory_nodes();
	}
	mutex_lock(&h->resize_lock);
	spin_lock_irq(&hugetlb_lock);
	// One call may demote fewer pages than asked, so the loop continues with the remainder.
	// Running out of unreserved pages ends it without an error, and the write still reports its
	// full length.
	while (nr_demote) {
		if (!available_huge_pages(h))
			break;
		rc = demote_pool_huge_page(h, &nodes, nr_demote);
		if (rc < 0)
			break;
		nr_demote -= (unsigned long)rc;
		rc = 0;
	}
	spin_unlock_irq(&hugetlb_lock);
	mutex_unlock(&h->resize_lock);
	return rc < 0 ? rc : (ssize_t)len;
}

} // extern "C"

static struct kobj_attribute demote_size_attr = __ATTR_RW(demote_size);
static struct kobj_attribute demote_attr = __ATTR_WO(demote);

static struct attribute *hstate_demote_attrs[] = {&demote_size_attr.attr, &demote_attr.attr, nullptr};

static const struct attribute_group hstate_demote_attr_group = {.attrs = hstate_demote_attrs};

// Creates one size directory with its files and records it in the caller's array. On failure the
// entry is reset to null and what was created is undone, so that later removal can skip the size.
// Demotion files appear only when a smaller size exists, so demote_order must be set before this
// runs.
static int hugetlb_sysfs_add_hstate(struct hstate *h, struct kobject *parent, struct kobject **hstate_kobjs,
				    const struct attribute_group *hstate_attr_group)
{
	unsigned int hi = hstate_index(h);
	int retval;

	hstate_kobjs[hi] = kobject_create_and_add(h->name, parent);
	if (!hstate_kobjs[hi])
		return -ENOMEM;
	retval = sysfs_create_group(hstate_kobjs[hi], hstate_attr_group);
	if (retval) {
		kobject_put(hstate_kobjs[hi]);
		hstate_kobjs[hi] = nullptr;
		return retval;
	}
	if (h->demote_order) {
		retval = sysfs_create_group(hstate_kobjs[hi], &hstate_demote_attr_group);
		if (retval) {
			pr_warn("HugeTLB unable to create demote interfaces for %s\n", h->name);
			sysfs_remove_group(hstate_kobjs[hi], hstate_attr_group);
			kobject_put(hstate_kobjs[hi]);
			hstate_kobjs[hi] = nullptr;
		}
	}
	return retval;
}

static void hugetlb_sysfs_init(void)
{
	struct hstate *h;

	hugepages_kobj = kobject_create_and_add("hugepages", mm_kobj);
	if (!hugepages_kobj)
		return;
	for_each_hstate(h) {
		// A size that fails is reported and the others are still added.
		if (hugetlb_sysfs_add_hstate(h, hugepages_kobj, hstate_kobjs, &hstate_attr_group))
			pr_err("HugeTLB: Unable to add hstate %s", h->name);
	}
	// Until this is set, hugetlb_register_node does nothing.
	hugetlb_sysfs_initialized = true;
}

extern "C" {

void hugetlb_unregister_node(struct node *node)
{
	struct node_hstate *nhs = &node_hstates[node->dev.id];
	struct hstate *h;

	if (!nhs->hugepages_kobj)
		return;
	for_each_hstate(h) {
		int idx = hstate_index(h);
		struct kobject *hstate_kobj = nhs->hstate_kobjs[idx];

		// Sizes whose directory could not be made have a null entry. This lets
		// hugetlb_register_node use this function to clean up after a partial failure.
		if (!hstate_kobj)
			continue;
		if (h->demote_order)
			sysfs_remove_group(hstate_kobj, &hstate_demote_attr_group);
		sysfs_remove_group(hstate_kobj, &per_node_hstate_attr_group);
		kobject_put(hstate_kobj);
		nhs->hstate_kobjs[idx] = nullptr;
	}
	kobject_put(nhs->hugepages_kobj);
	nhs->hugepages_kobj = nullptr;
}

void hugetlb_register_node(struct node *node)
{
	struct node_hstate *nhs = &node_hstates[node->dev.id];
	struct hstate *h;

	// A node that already has its directory is left as it is, so a second registration does not
	// replace the recorded pointers.
	if (!hugetlb_sysfs_initialized || nhs->hugepages_kobj)
		return;
	nhs->hugepages_kobj = kobject_create_and_add("hugepages", &node->dev.kobj);
	if (!nhs->hugepages_kobj)
		return;
	for_each_hstate(h) {
		if (hugetlb_sysfs_add_hstate(h, nhs->hugepages_kobj, nhs->hstate_kobjs, &per_node_hstate_attr_group)) {
			pr_err("HugeTLB: Unable to add hstate %s for node %d\n", h->name, node->dev.id);
			hugetlb_unregister_node(node);
			break;
		}
	}
}

} // extern "C"


/* ---- sysctls: /proc/sys/vm ---- */

static int hugetlb_sysctl_handler_common(bool obey_mempolicy, const struct ctl_table *table, int write,
					 void *buffer, size_t *length, loff_t *ppos)
{
	struct hstate *h = &default_hstate;
	unsigned long tmp = h->max_huge_pages;
	// The handler works on its own copy of the table entry, with data pointing at a local
	// variable. The parsed number thus never lands in shared state, and a write takes effect only
	// through the resize code below.
	struct ctl_table t = *table;
	int ret;

	if (!hugepages_supported() || !hugetlb_max_hstate)
		return -EOPNOTSUPP;
	t.data = &tmp;
	t.maxlen = sizeof(unsigned long);
	ret = proc_doulongvec_minmax(&t, write, buffer, length, ppos);
	if (ret)
		return ret;
	if (write)
		ret = (int)__nr_hugepages_store_common(obey_mempolicy, h, NUMA_NO_NODE, tmp, *length);
	// A successful resize returns the length written, while a sysctl handler reports success as 0;
	// only negative values are passed on.
	return ret < 0 ? ret : 0;
}

extern "C" {

int hugetlb_sysctl_handler(const struct ctl_table *table, int write, void *buffer, size_t *length, loff_t *ppos)
{
	return hugetlb_sysctl_handler_common(false, table, write, buffer, length, ppos);
}

int hugetlb_mempolicy_sysctl_handler(const struct ctl_table *table, int write, void *buffer, size_t *length,
				     loff_t *ppos)
{
	return hugetlb_sysctl_handler_common(true, table, write, buffer, length, ppos);
}

int hugetlb_overcommit_handler(const struct ctl_table *table, int write, void *buffer, size_t *length,
			       loff_t *ppos)
{
	struct hstate *h = &default_hstate;
	struct ctl_table t = *table;
	unsigned long tmp;
	int ret;

	if (!hugepages_supported() || !hugetlb_max_hstate)
		return -EOPNOTSUPP;
	tmp = h->nr_overcommit_huge_pages;
	// Surplus pages are allocated on demand, which alloc_surplus_hugetlb_folio refuses for
	// gigantic sizes, so setting a limit is refused as well. Reading it stays possible.
	if (write && hstate_is_gigantic(h))
		return -EINVAL;
	t.data = &tmp;
	t.maxlen = sizeof(unsigned long);
	ret = proc_doulongvec_minmax(&t, write, buffer, length, ppos);
	if (ret)
		return ret;
	if (write) {
		spin_lock_irq(&hugetlb_lock);
		h->nr_overcommit_huge_pages = tmp;
		spin_unlock_irq(&hugetlb_lock);
	}
	return 0;
}

} // extern "C"

// Three entries have no data pointer because their handlers point a private copy at a local value.
// hugetlb_shm_group is a plain integer, so the generic handler reads and writes the variable
// directly.
static const struct ctl_table hugetlb_table[] = {
	{.procname = "nr_hugepages", .data = nullptr, .maxlen = sizeof(unsigned long), .mode = 0644,
	 .proc_handler = hugetlb_sysctl_handler},
	{.procname = "nr_hugepages_mempolicy", .data = nullptr, .maxlen = sizeof(unsigned long), .mode = 0644,
	 .proc_handler = hugetlb_mempolicy_sysctl_handler},
	{.procname = "hugetlb_shm_group", .data = &sysctl_hugetlb_shm_group, .maxlen = sizeof(int), .mode = 0644,
	 .proc_handler = proc_dointvec},
	{.procname = "nr_overcommit_hugepages", .data = nullptr, .maxlen = sizeof(unsigned long), .mode = 0644,
	 .proc_handler = hugetlb_overcommit_handler},
};

/* ---- boot ---- */

static void hugetlb_size_string(struct hstate *h, char *buf, int len)
{
	string_get_size(huge_page_size(h), 1, STRING_UNITS_2, buf, len);
}

/* Gigantic pages taken from boot memory while the command line is parsed;
 * each block holds its own record in its first bytes until hugetlb_init
 * turns it into a pool page. */
struct huge_bootmem_page {
	struct list_head list;
	struct hstate *hstate;
};

static struct list_head huge_boot_pages = LIST_HEAD_INIT(huge_boot_pages);

// Takes one block of boot memory, as large as the huge page and aligned to its size, and queues
// it. The memory is not zeroed, so both fields of the record are filled in here. Returns 1 on
// success and 0 when no block is left.
static int __alloc_bootmem_huge_page(struct hstate *h, int nid)
{
	struct huge_bootmem_page *m;

	m = (struct huge_bootmem_page *)memblock_alloc_try_nid_raw(huge_page_size(h), huge_page_size(h),
								  MEMBLOCK_LOW_LIMIT, MEMBLOCK_ALLOC_ACCESSIBLE, nid);
	if (!m)
		return 0;
	m->hstate = h;
	list_add(&m->list, &huge_boot_pages);
	return 1;
}

/* Makes each boot-memory block a pool page: its struct pages were set up
 * reserved, as every block memblock kept. */
static void gather_bootmem_prealloc(void)
{
	struct huge_bootmem_page *m, *tmp;

	list_for_each_entry_safe(m, tmp, &huge_boot_pages, list) {
		struct hstate *h = m->hstate;
		struct page *page = virt_to_page(m);
		struct folio *folio = page_folio(page);
		unsigned long nr = pages_per_huge_page(h);
		unsigned long flags;

		// The record lies inside the memory that is about to become a free pool page, so it is
		// unlinked first; h was read from it above.
		list_del(&m->list);
		WARN_ON(page_count(page) != 1);
		// Brings the block to the state of a freshly allocated page: no page reserved, the first
		// with count 1 and the rest with 0. The freeze below then takes the first from 1 to 0, as
		// free pool pages require.
		for (unsigned long i = 0; i < nr; i++) {
			ClearPageReserved(page + i);
			if (i)
				set_page_count(page + i, 0);
		}
		prep_compound_page(page, huge_page_order(h));
		folio_ref_freeze(folio, 1);
		init_new_hugetlb_folio(folio);
		hugetlb_vmemmap_optimize_folio(h, folio);
		/* Boot memory was never counted as managed. */
		adjust_managed_page_count(page, (long)nr);
		spin_lock_irqsave(&hugetlb_lock, flags);
		account_new_hugetlb_folio(h, folio);
		enqueue_hugetlb_folio(h, folio);
		spin_unlock_irqrestore(&hugetlb_lock, flags);
		cond_resched();
	}
}

/* The boot pool of one size: per node when nodes were named, else spread
 * over the nodes with memory. Gigantic pages come from boot memory. */
static void hugetlb_hstate_alloc_pages(struct hstate *h)
{
	unsigned long allocated = 0;
	bool node_specific = false;
	char buf[32];
	int node;

	if (!h->max_huge_pages)
		return;
	// Nodes with an explicit count are served first. If there was at least one, the function ends
	// after this loop, since the total is the sum of the node counts and nothing remains to be
	// spread.
	for_each_online_node(node) {
		unsigned int want = h->max_huge_pages_node[node], got = 0;

		if (!want)
			continue;
		node_specific = true;
		while (got < want) {
			if (hstate_is_gigantic(h)) {
				if (!__alloc_bootmem_huge_page(h, node))
					break;
			} else {
				nodemask_t mask = *memory_nodes();
				struct folio *folio = alloc_fresh_hugetlb_folio(h, htlb_alloc_mask(h) | __GFP_THISNODE,
										node, &mask);

				if (!folio)
					break;
				// The new folio is counted but not free yet. It carries no marks and no subpool,
				// so this puts it on its node's free list.
				free_huge_folio(folio);
			}
			got++;
			cond_resched();
		}
		if (got < want) {
			hugetlb_size_string(h, buf, sizeof(buf));
			pr_warn("HugeTLB: allocating %u of page size %s failed node%d.  Only allocated %u hugepages.\n",
				want, buf, node, got);
			// The target is lowered by what is missing: 8 wanted and 5 received takes 3 off the
			// total and leaves 5 for the node.
			h->max_huge_pages -= want - got;
			h->max_huge_pages_node[node] = got;
		}
	}
	if (node_specific)
		return;

	if (hstate_is_gigantic(h)) {
		for (allocated = 0; allocated < h->max_huge_pages; allocated++)
			if (!__alloc_bootmem_huge_page(h, NUMA_NO_NODE))
				break;
	} else {
		// If this small allocation fails, the null pointer is passed on, and each attempt is
		// simply made with full effort. The pages gathered below are added in one batch, so the
		// records can be reduced together.
		nodemask_t *noretry = (nodemask_t *)kzalloc(sizeof(nodemask_t), GFP_KERNEL);
		int cursor = first_online_node;
		LIST_HEAD(folio_list);

		for (unsigned long i = 0; i < h->max_huge_pages; i++) {
			struct folio *folio = alloc_pool_huge_folio(h, memory_nodes(), noretry, &cursor);

			if (!folio)
				break;
			list_add(&folio->lru, &folio_list);
			cond_resched();
		}
		prep_and_add_allocated_folios(h, &folio_list);
		kfree(noretry);
		allocated = h->nr_huge_pages;
	}
	if (allocated < h->max_huge_pages) {
		hugetlb_size_string(h, buf, sizeof(buf));
		pr_warn("HugeTLB: allocating %lu of page size %s failed.  Only allocated %lu hugepages.\n",
			h->max_huge_pages, buf, allocated);
		// From here on the target says what was really obtained, so later reports and resizes
		// start from the true size.
		h->max_huge_pages = allocated;
	}
}

// Parses either one plain count or a list of node:count pairs. The values go to the size named
// last, or to the waiting default counts when no size is registered yet. It returns 1 in every
// case, which marks the parameter as handled.
extern "C" int hugepages_setup(char *s)
{
	unsigned long *mhp;
	unsigned int *node_counts;
	unsigned long tmp;
	char *p = s;
	int count;

	// The preceding size parameter was rejected, so this count belongs to nothing. The flag is set
	// again so that just this one hugepages= is dropped.
	if (!parsed_valid_hugepagesz) {
		pr_warn("HugeTLB: hugepages=%s does not follow a valid hugepagesz, ignoring\n", s);
		parsed_valid_hugepagesz = true;
		return 1;
	}
	if (!hugetlb_max_hstate) {
		mhp = &default_hstate_max_huge_pages;
		node_counts = default_hugepages_in_node;
	} else {
		mhp = &parsed_hstate->max_huge_pages;
		node_counts = parsed_hstate->max_huge_pages_node;
	}
	if (mhp == last_hugepages_target) {
		pr_warn("HugeTLB: hugepages= specified twice without interleaving hugepagesz=, ignoring hugepages=%s\n",
			s);
		return 1;
	}

	while (*p) {
		count = 0;
		if (sscanf(p, "%lu%n", &tmp, &count) != 1)
			goto invalid;
		// For 0:2,1:4 the first pass stores 2 for node 0 and the second 4 for node 1, for a total
		// of 6. In 0:2,5 the last item has no colon and is not at the start, so the whole
		// parameter is invalid and the counts are cleared.
		if (p[count] == ':') {
			unsigned long node = tmp;

			if (node >= MAX_NUMNODES || !node_online((int)node))
				goto invalid;
			p += count + 1;
			if (sscanf(p, "%lu%n", &tmp, &count) != 1)
				goto invalid;
			node_counts[node] = (unsigned int)tmp;
			*mhp += tmp;
			p += count;
			if (*p == ',')
				p++;
			else
				break;
		} else {
			/* A plain count only as the whole parameter. */
			if (p != s)
				goto invalid;
			*mhp = tmp;
			break;
		}
	}
	/* Gigantic pages are taken while boot memory still has them. */
	if (hugetlb_max_hstate && hstate_is_gigantic(parsed_hstate))
		hugetlb_hstate_alloc_pages(parsed_hstate);
	last_hugepages_target = mhp;
	return 1;

invalid:
	pr_warn("HugeTLB: Invalid hugepages parameter %s\n", p);
	*mhp = 0;
	// An error may come after some pairs were stored, so the node counts are cleared along with
	// the total; no half-read list is used.
	for (int i = 0; i < MAX_NUMNODES; i++)
		node_counts[i] = 0;
	return 1;
}

extern "C" int hugepagesz_setup(char *s)
{
	unsigned long size;
	struct hstate *h;

	// Stays false on each early error return, which makes the next hugepages= be ignored instead
	// of being applied to the wrong size.
	parsed_valid_hugepagesz = false;
	size = (unsigned long)memparse(s, nullptr);
	if (!hugetlb_valid_size(size)) {
		pr_err("HugeTLB: unsupported hugepagesz=%s\n", s);
		return 1;
	}
	h = size_to_hstate(size);
	if (h) {
		/* Naming the default size again only selects it. */
		if (!parsed_default_hugepagesz || h != &default_hstate || default_hstate.max_huge_pages) {
			pr_warn("HugeTLB: hugepagesz=%s specified twice, ignoring\n", s);
			return 1;
		}
		parsed_hstate = h;
		parsed_valid_hugepagesz = true;
		return 1;
	}
	// Converts bytes to an order: 2 MiB has 21 trailing zero bits, and less a page shift of 12
	// that is order 9. hugetlb_add_hstate also makes the new size the target of the next
	// hugepages=.
	hugetlb_add_hstate((unsigned int)(__builtin_ctzl(size) - PAGE_SHIFT));
	parsed_valid_hugepagesz = true;
	return 1;
}

extern "C" int default_hugepagesz_setup(char *s)
{
	unsigned long size;
	int i;

	parsed_valid_hugepagesz = false;
	if (parsed_default_hugepagesz) {
		pr_err("HugeTLB: default_hugepagesz previously specified, ignoring %s\n", s);
		return 1;
	}
	size = (unsigned long)memparse(s, nullptr);
	if (!hugetlb_valid_size(size)) {
		pr_err("HugeTLB: unsupported default_hugepagesz=%s\n", s);
		return 1;
	}
	// Does nothing when hugepagesz= registered the size before, so the lookup below finds the size
	// in both cases.
	hugetlb_add_hstate((unsigned int)(__builtin_ctzl(size) - PAGE_SHIFT));
	parsed_valid_hugepagesz = true;
	parsed_default_hugepagesz = true;
	default_hstate_idx = (int)hstate_index(size_to_hstate(size));

	// A count given before this parameter was waiting for the default size, as in hugepages=4
	// default_hugepagesz=1G. It is moved over now, and a gigantic size is allocated at once,
	// because hugetlb_init no longer does that for gigantic pages. Clearing the waiting count
	// marks it as used.
	if (default_hstate_max_huge_pages) {
		default_hstate.max_huge_pages = default_hstate_max_huge_pages;
		for_each_online_node(i)
			default_hstate.max_huge_pages_node[i] = default_hugepages_in_node[i];
		if (hstate_is_gigantic(&default_hstate))
			hugetlb_hstate_alloc_pages(&default_hstate);
		default_hstate_max_huge_pages = 0;
	}
	return 1;
}

__setup("hugepages=", hugepages_setup);
__setup("hugepagesz=", hugepagesz_setup);
__setup("default_hugepagesz=", default_hugepagesz_setup);


// Completes the setup after the command line is parsed: registers the PMD size, settles the
// default, fills the pools and then publishes the files. The files come last, so that pools and
// demotion targets are in place when they can be used.
static int __init hugetlb_init(void)
{
	struct hstate *h;
	char buf[32];
	int i;

	if (!hugepages_supported()) {
		if (hugetlb_max_hstate || default_hstate_max_huge_pages)
			pr_warn("HugeTLB: huge pages not supported, ignoring associated command-line parameters\n");
		return 0;
	}

	hugetlb_add_hstate(PMD_SHIFT - PAGE_SHIFT);
	if (!parsed_default_hugepagesz) {
		default_hstate_idx = (int)hstate_index(size_to_hstate(1UL << PMD_SHIFT));
		if (default_hstate_max_huge_pages) {
			// Both a plain hugepages= and one tied to this size were given. The plain count wins,
			// with a warning, and replaces the total.
			if (default_hstate.max_huge_pages) {
				hugetlb_size_string(&default_hstate, buf, sizeof(buf));
				pr_warn("HugeTLB: Ignoring hugepages=%lu associated with %s page size\n",
					default_hstate.max_huge_pages, buf);
				pr_warn("HugeTLB: Using hugepages=%lu for number of default huge pages\n",
					default_hstate_max_huge_pages);
			}
			default_hstate.max_huge_pages = default_hstate_max_huge_pages;
			for_each_online_node(i)
				default_hstate.max_huge_pages_node[i] = default_hugepages_in_node[i];
		}
	}

	for_each_hstate(h) {
		struct hstate *h2;

		// Gigantic pools took their memory during parsing; their blocks are turned into pool pages
		// by gather_bootmem_prealloc below.
		if (!hstate_is_gigantic(h))
			hugetlb_hstate_alloc_pages(h);
		// Picks the largest registered size below this one. With 2 MiB and 1 GiB the larger gets
		// order 9 and the smaller keeps 0, so no demotion files are made for it.
		h->demote_order = 0;
		for_each_hstate(h2)
			if (h2->order < h->order && h2->order > h->demote_order)
				h->demote_order = h2->order;
	}

	gather_bootmem_prealloc();

	for_each_hstate(h) {
		// For a 2 MiB page 512 * 64 - 4096 = 28672, printed as 28 KiB; for 1 GiB it is 16380 KiB.
		// The value is signed and clamped at 0 for printing, because a small enough size would
		// give a negative result.
		long reducible = (long)(pages_per_huge_page(h) * 64) - (long)PAGE_SIZE;

		hugetlb_size_string(h, buf, sizeof(buf));
		pr_info("HugeTLB: registered %s page size, pre-allocated %ld pages\n", buf, (long)h->free_huge_pages);
		pr_info("HugeTLB: %d KiB vmemmap can be freed for a %s page\n", (int)(max(reducible, 0L) / 1024), buf);
	}

	hugetlb_sysfs_init();
	hugetlb_cgroup_file_init();
	register_sysctl_init("vm", hugetlb_table);
	return 0;
}
subsys_initcall(hugetlb_init);

// Finds a size from the base-2 logarithm of its bytes: 0 selects the default size and 21 selects 2
// MiB. Returns nullptr when that size, or any size at all, is not registered.
extern "C" struct hstate *hstate_sizelog(int page_size_log)
{
	if (!hugetlb_max_hstate)
		return nullptr;
	if (!page_size_log)
		return &default_hstate;
	// Shifting by the width of the type or more is undefined in C++, so such values are turned
	// away before the shift.
	if (page_size_log >= (int)sizeof(unsigned long) * 8)
		return nullptr;
	return size_to_hstate(1UL << page_size_log);
}
