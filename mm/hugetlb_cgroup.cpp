// The hugetlb controller: per group and per huge-page size, a fault counter
// (pages handed to the group's tasks) and a reservation counter (pages
// promised to them at mmap or shmget), both hierarchical and counted in
// base pages. A charge that would pass a limit fails with -ENOMEM and
// counts a "max" event in the group and its ancestors below the root.
//
// A folio records its fault group and its reservation group; a private
// mapping's reservation map, or each region of a shared file's map, records
// the counter and group to uncharge its reservations from. A reservation
// charge keeps a reference on its group until it is uncharged; a fault
// charge does not (offlining moves it to the parent).
#include <korvu/cgroup.h>
#include <korvu/err.h>
#include <korvu/hugetlb.h>
#include <korvu/hugetlb_cgroup.h>
#include <korvu/mm.h>
#include <korvu/nodemask.h>
#include <korvu/page_counter.h>
#include <korvu/rcupdate.h>
#include <korvu/sched.h>
#include <korvu/seq_file.h>
#include <korvu/slab.h>
#include <korvu/string.h>

#include "hugetlb_internal.h"

/* A file's private value: the size slot above, the attribute below. */
#define MEMFILE_PRIVATE(idx, attr) (((unsigned long)(idx) << 16) | (attr))
// With slot 1 and RES_LIMIT (2) the packed value is 0x10002; this gives back 1 and MEMFILE_ATTR
// gives back 2.
#define MEMFILE_IDX(val) (((val) >> 16) & 0xffff)
#define MEMFILE_ATTR(val) ((val) & 0xffff)

// These are the attribute half of a file's private value. RES_USAGE is 0, so templates that set no
// private_ (events, numa_stat) also carry 0; their handlers read just the size slot and never look
// at the attribute.
enum {
	RES_USAGE,
	RES_RSVD_USAGE,
	RES_LIMIT,
	RES_RSVD_LIMIT,
	RES_MAX_USAGE,
	RES_RSVD_MAX_USAGE,
	RES_FAILCNT,
	RES_RSVD_FAILCNT,
};

// Second index of the event arrays; the last name is their length, so a new event goes before it.
enum hugetlb_memory_event {
	HUGETLB_MAX,
	HUGETLB_NR_MEMORY_EVENTS,
};

// Fault usage on one node in base pages, by size slot. Commit and uncharge change it under
// hugetlb_lock; numa_stat reads it without the lock, hence the READ_ONCE and WRITE_ONCE pairs.
struct hugetlb_cgroup_per_node {
	unsigned long usage[HUGE_MAX_HSTATE];
};

// One group's state. The css is embedded, so container_of leads from the cgroup core's pointer
// back to this struct, and freeing the struct frees the css with it.
struct hugetlb_cgroup {
	struct cgroup_subsys_state css;
	// Each slot's counter is linked to the parent's counter of the same slot, so one charge or
	// uncharge acts on the whole chain up to the root.
	struct page_counter hugepage[HUGE_MAX_HSTATE];
	struct page_counter rsvd_hugepage[HUGE_MAX_HSTATE];
	// Failed charges of this group and its descendants; events_local counts just those of tasks in
	// this group itself.
	atomic_long_t events[HUGE_MAX_HSTATE][HUGETLB_NR_MEMORY_EVENTS];
	atomic_long_t events_local[HUGE_MAX_HSTATE][HUGETLB_NR_MEMORY_EVENTS];
	// The file code finds a slot's entry by adding idx * sizeof(struct cgroup_file) to the offset
	// of entry 0, so this must stay a plain array in slot order.
	struct cgroup_file events_file[HUGE_MAX_HSTATE];
	struct cgroup_file events_local_file[HUGE_MAX_HSTATE];
	// One separate allocation per possible node, owned by the group and released in
	// hugetlb_cgroup_free.
	struct hugetlb_cgroup_per_node *nodeinfo[MAX_NUMNODES];
};

// Set when the group without a parent is allocated. While it is null the whole controller counts
// as disabled.
static struct hugetlb_cgroup *root_h_cgroup;
// Serialises limit changes made through the files, because page_counter_set_max expects its
// callers not to race on one counter.
static DEFINE_MUTEX(hugetlb_limit_mutex);

/* Also before the root group exists: nothing can be charged then. */
static bool hugetlb_cgroup_disabled(void) { return !root_h_cgroup || !cgroup_ssid_enabled(hugetlb_cgrp_id); }

// A null css gives null, which is how the root's missing parent comes out as a null group.
static struct hugetlb_cgroup *hugetlb_cgroup_from_css(struct cgroup_subsys_state *s)
{
	return s ? container_of(s, struct hugetlb_cgroup, css) : nullptr;
}

static struct hugetlb_cgroup *parent_hugetlb_cgroup(struct hugetlb_cgroup *h_cg)
{
	return hugetlb_cgroup_from_css(h_cg->css.parent);
}

static bool hugetlb_cgroup_is_root(struct hugetlb_cgroup *h_cg) { return h_cg == root_h_cgroup; }

static struct page_counter *hugetlb_cgroup_counter(struct hugetlb_cgroup *h_cg, int idx, bool rsvd)
{
	return rsvd ? &h_cg->rsvd_hugepage[idx] : &h_cg->hugepage[idx];
}

/* The largest counter value in whole huge pages of the slot's size. */
static unsigned long hugetlb_cgroup_no_limit(int idx)
{
	// The root group is allocated before the sizes are registered; a slot with no size yet rounds
	// to 1 base page, that is, not at all. With 4KB base pages a 2MB slot rounds to a multiple of
	// 512. A written limit is rounded the same way, so "no limit" stays recognisable by comparing
	// for equality.
	unsigned long per = idx < (int)hugetlb_max_hstate ? pages_per_huge_page(&hstates[idx]) : 1;

	return round_down((unsigned long)PAGE_COUNTER_MAX, per);
}

// Links the counters to the parent's and opens their limits. It covers all slots, used or not,
// since a size may be registered after the group is made.
static void hugetlb_cgroup_init(struct hugetlb_cgroup *h_cg, struct hugetlb_cgroup *parent)
{
	for (int idx = 0; idx < HUGE_MAX_HSTATE; idx++) {
		page_counter_init(&h_cg->hugepage[idx], parent ? &parent->hugepage[idx] : nullptr, false);
		page_counter_init(&h_cg->rsvd_hugepage[idx], parent ? &parent->rsvd_hugepage[idx] : nullptr, false);
		/* Nothing is charged yet: lowering the limit cannot fail. */
		WARN_ON(page_counter_set_max(&h_cg->hugepage[idx], hugetlb_cgroup_no_limit(idx)));
		WARN_ON(page_counter_set_max(&h_cg->rsvd_hugepage[idx], hugetlb_cgroup_no_limit(idx)));
	}
}

// Also takes a half-built group: the struct is zeroed when allocated and kfree accepts null, so
// nodes not reached yet do no harm.
static void hugetlb_cgroup_free(struct hugetlb_cgroup *h_cg)
{
	int node;

	for_each_node(node)
		kfree(h_cg->nodeinfo[node]);
	kfree(h_cg);
}

// Builds a group in three steps: the zeroed struct, the per-node arrays, then the counters. A
// failure is returned as an error pointer, not as null.
static struct cgroup_subsys_state *hugetlb_cgroup_css_alloc(struct cgroup_subsys_state *parent_css)
{
	struct hugetlb_cgroup *parent = hugetlb_cgroup_from_css(parent_css);
	struct hugetlb_cgroup *h_cg = (struct hugetlb_cgroup *)kzalloc(sizeof(*h_cg), GFP_KERNEL);
	int node;

	if (!h_cg)
		return (struct cgroup_subsys_state *)ERR_PTR(-ENOMEM);
	if (!parent)
		root_h_cgroup = h_cg;
	for_each_node(node) {
		// A node without normal memory cannot back a kernel allocation, so its array may come from
		// wherever the allocator finds room.
		int where = node_state(node, N_NORMAL_MEMORY) ? node : NUMA_NO_NODE;

		h_cg->nodeinfo[node] =
			(struct hugetlb_cgroup_per_node *)kzalloc_node(sizeof(struct hugetlb_cgroup_per_node), GFP_KERNEL, where);
		if (!h_cg->nodeinfo[node]) {
			hugetlb_cgroup_free(h_cg);
			return (struct cgroup_subsys_state *)ERR_PTR(-ENOMEM);
		}
	}
	hugetlb_cgroup_init(h_cg, parent);
	return &h_cg->css;
}

static void hugetlb_cgroup_css_free(struct cgroup_subsys_state *css) { hugetlb_cgroup_free(hugetlb_cgroup_from_css(css)); }

/* Under hugetlb_lock: the folio's fault charge goes to the parent, whose
 * counters (as every ancestor's) already hold it. */
static void hugetlb_cgroup_move_parent(int idx, struct hugetlb_cgroup *h_cg, struct folio *folio)
{
	// The activelist holds folios of many groups; those with no group, or with another one, are
	// left as they are.
	struct hugetlb_cgroup *page_hcg = (struct hugetlb_cgroup *)folio->_hugetlb_cgroup;
	struct hugetlb_cgroup *parent = parent_hugetlb_cgroup(h_cg);
	unsigned long nr_pages = folio_nr_pages(folio);

	if (!page_hcg || page_hcg != h_cg)
		return;
	// No parent means h_cg is the root itself. The charge here and the cancel below then hit the
	// same counter and balance out.
	if (!parent) {
		/* The root has no limit: it takes the pages as they are. */
		parent = root_h_cgroup;
		page_counter_charge(&parent->hugepage[idx], nr_pages);
	}
	// Cancel lowers this one level, where uncharge would lower the ancestors too. With 512 pages
	// in the child and 512 in the parent, the child drops to 0 and the parent keeps 512, which now
	// stands for the folio it takes over.
	page_counter_cancel(&h_cg->hugepage[idx], nr_pages);
	folio->_hugetlb_cgroup = parent;
}

// Empties the group of fault charges by handing its active folios to the parent, pass after pass,
// until the fault counters of all sizes read zero. Reservations are not moved: they hold
// references on the group and leave through the uncharge calls.
static void hugetlb_cgroup_css_offline(struct cgroup_subsys_state *css)
{
	struct hugetlb_cgroup *h_cg = hugetlb_cgroup_from_css(css);
	struct hstate *h;
	struct folio *folio;

	do {
		for_each_hstate(h) {
			// Taken per size and not for the whole pass, so that interrupts are not kept off
			// across all the lists.
			spin_lock_irq(&hugetlb_lock);
			list_for_each_entry(folio, &h->hugepage_activelist, lru)
				hugetlb_cgroup_move_parent((int)hstate_index(h), h_cg, folio);
			spin_unlock_irq(&hugetlb_lock);
		}
		// A pass can be long, and rescheduling is allowed only here, with the spinlock released.
		cond_resched();
	} while ([&] {
		// A task may have charged the counter without having committed a folio yet. The walk
		// cannot find such a charge, so a nonzero counter means another pass, which sees it once
		// it is committed or uncharged.
		for_each_hstate(h)
			if (page_counter_read(&h_cg->hugepage[hstate_index(h)]))
				return true;
		return false;
	}());
}

// Counts one event and notifies the files that show it. For a failure in B, below A, below the
// root, B's local count rises by one, and so do the hierarchical counts of B and A; the root is
// left out.
static void hugetlb_event(struct hugetlb_cgroup *hugetlb, int idx, enum hugetlb_memory_event event)
{
	atomic_long_inc(&hugetlb->events_local[idx][event]);
	cgroup_file_notify(&hugetlb->events_local_file[idx]);
	// The test comes after the body, so the starting group is counted before the walk looks for a
	// parent.
	do {
		atomic_long_inc(&hugetlb->events[idx][event]);
		cgroup_file_notify(&hugetlb->events_file[idx]);
	} while ((hugetlb = parent_hugetlb_cgroup(hugetlb)) && !hugetlb_cgroup_is_root(hugetlb));
}

// Charges the current task's group for nr_pages base pages, before there is a folio or map to
// record it in. On success the caller must either commit the charge or undo it with the matching
// uncharge call. With the controller disabled it returns 0 and a null group, which commit and
// uncharge accept and ignore.
static int __hugetlb_cgroup_charge_cgroup(int idx, unsigned long nr_pages, struct hugetlb_cgroup **ptr, bool rsvd)
{
	struct hugetlb_cgroup *h_cg = nullptr;
	struct page_counter *counter;
	int ret = 0;

	if (hugetlb_cgroup_disabled())
		goto done;
again:
	// RCU keeps the css memory valid between looking it up and taking the reference; the reference
	// then keeps it alive through the charge.
	rcu_read_lock();
	h_cg = hugetlb_cgroup_from_css(task_css(current, hugetlb_cgrp_id));
	if (!css_tryget(&h_cg->css)) {
		/* The group is going away and the task moving on. */
		rcu_read_unlock();
		goto again;
	}
	rcu_read_unlock();

	// The charge applies to the whole chain or not at all: if an ancestor refuses, the levels
	// already charged are rolled back.
	if (!page_counter_try_charge(hugetlb_cgroup_counter(h_cg, idx, rsvd), nr_pages, &counter)) {
		ret = -ENOMEM;
		// The event is booked on the task's own group, even when an ancestor's limit refused the
		// charge. It must come before css_put, since it still uses h_cg.
		hugetlb_event(h_cg, idx, HUGETLB_MAX);
		css_put(&h_cg->css);
		goto done;
	}
	/* A reservation holds its group until it is uncharged. */
	if (!rsvd)
		css_put(&h_cg->css);
// After a failure the group is stored too, but its reference is already gone, so *ptr may be used
// only when the result is 0. A fault charge has no reference either; there the nonzero counter
// keeps the offline loop from finishing.
done:
	*ptr = h_cg;
	return ret;
}

// Ties an earlier successful charge to the folio it was made for. The counters were already raised
// by the charge; only the folio's record and, for faults, the node's usage change here.
static void __hugetlb_cgroup_commit_charge(int idx, unsigned long nr_pages, struct hugetlb_cgroup *h_cg,
					   struct folio *folio, bool rsvd)
{
	if (hugetlb_cgroup_disabled() || !h_cg)
		return;
	// The lock keeps the record consistent against offlining, which rewrites it, and makes the
	// plain read-add-write of the node usage sound.
	lockdep_assert_held(&hugetlb_lock);
	if (rsvd) {
		// The reference taken by the charge now belongs to the folio's record and is dropped by
		// the uncharge of the folio.
		folio->_hugetlb_cgroup_rsvd = h_cg;
	} else {
		unsigned long *usage = &h_cg->nodeinfo[folio_nid(folio)]->usage[idx];

		folio->_hugetlb_cgroup = h_cg;
		WRITE_ONCE(*usage, *usage + nr_pages);
	}
}

// Undoes charge and commit together, finding the group through the folio. nr_pages must be the
// number that was charged.
static void __hugetlb_cgroup_uncharge_folio(int idx, unsigned long nr_pages, struct folio *folio, bool rsvd)
{
	struct hugetlb_cgroup *h_cg;

	if (hugetlb_cgroup_disabled())
		return;
	lockdep_assert_held(&hugetlb_lock);
	h_cg = (struct hugetlb_cgroup *)(rsvd ? folio->_hugetlb_cgroup_rsvd : folio->_hugetlb_cgroup);
	// No record means nothing was charged to this folio, or it was uncharged before: the record is
	// cleared below, so a second call has no effect.
	if (!h_cg)
		return;
	if (rsvd) {
		folio->_hugetlb_cgroup_rsvd = nullptr;
	} else {
		unsigned long *usage = &h_cg->nodeinfo[folio_nid(folio)]->usage[idx];

		folio->_hugetlb_cgroup = nullptr;
		WRITE_ONCE(*usage, *usage - nr_pages);
	}
	page_counter_uncharge(hugetlb_cgroup_counter(h_cg, idx, rsvd), nr_pages);
	// Dropped last, because the counter just used lies inside the group that this reference keeps
	// alive.
	if (rsvd)
		css_put(&h_cg->css);
}

// Gives back a charge that was not committed to a folio, so the caller has to name the group
// itself. There is no folio record or node usage to correct.
static void __hugetlb_cgroup_uncharge_cgroup(int idx, unsigned long nr_pages, struct hugetlb_cgroup *h_cg, bool rsvd)
{
	if (hugetlb_cgroup_disabled() || !h_cg)
		return;
	page_counter_uncharge(hugetlb_cgroup_counter(h_cg, idx, rsvd), nr_pages);
	if (rsvd)
		css_put(&h_cg->css);
}

extern "C" {

int hugetlb_cgroup_charge_cgroup(int idx, unsigned long nr_pages, struct hugetlb_cgroup **ptr)
{
	return __hugetlb_cgroup_charge_cgroup(idx, nr_pages, ptr, false);
}

// Unlike the fault variant, success leaves a reference on *ptr, which passes to the folio or map
// that records it, or is dropped by hugetlb_cgroup_uncharge_cgroup_rsvd.
int hugetlb_cgroup_charge_cgroup_rsvd(int idx, unsigned long nr_pages, struct hugetlb_cgroup **ptr)
{
	return __hugetlb_cgroup_charge_cgroup(idx, nr_pages, ptr, true);
}

void hugetlb_cgroup_commit_charge(int idx, unsigned long nr_pages, struct hugetlb_cgroup *h_cg, struct folio *folio)
{
	__hugetlb_cgroup_commit_charge(idx, nr_pages, h_cg, folio, false);
}

void hugetlb_cgroup_commit_charge_rsvd(int idx, unsigned long nr_pages, struct hugetlb_cgroup *h_cg,
				       struct folio *folio)
{
	__hugetlb_cgroup_commit_charge(idx, nr_pages, h_cg, folio, true);
}

void hugetlb_cgroup_uncharge_folio(int idx, unsigned long nr_pages, struct folio *folio)
{
	__hugetlb_cgroup_uncharge_folio(idx, nr_pages, folio, false);
}

void hugetlb_cgroup_uncharge_folio_rsvd(int idx, unsigned long nr_pages, struct folio *folio)
{
	__hugetlb_cgroup_uncharge_folio(idx, nr_pages, folio, true);
}

void hugetlb_cgroup_uncharge_cgroup(int idx, unsigned long nr_pages, struct hugetlb_cgroup *h_cg)
{
	__hugetlb_cgroup_uncharge_cgroup(idx, nr_pages, h_cg, false);
}

void hugetlb_cgroup_uncharge_cgroup_rsvd(int idx, unsigned long nr_pages, struct hugetlb_cgroup *h_cg)
{
	__hugetlb_cgroup_uncharge_cgroup(idx, nr_pages, h_cg, true);
}

// Releases what is left of a private mapping's reservation. start and end are in huge pages: from
// 2 to 5 with 512 base pages each, 3 * 512 = 1536 base pages are uncharged. Maps without a
// recorded counter are left alone.
void hugetlb_cgroup_uncharge_counter(struct resv_map *resv, unsigned long start, unsigned long end)
{
	if (hugetlb_cgroup_disabled() || !resv || !resv->reservation_counter || !resv->css)
		return;
	if (end > start)
		page_counter_uncharge(resv->reservation_counter, (end - start) * resv->pages_per_hpage);
	// Dropped even when the range is empty: the map holds one reference whatever is left of its
	// reservation, so this may run only once per recorded map.
	css_put(resv->css);
}

// The counterpart for shared files, where the regions carry the charge. nr_pages counts huge pages
// here, unlike in the folio calls. region_del says that the region itself goes away, not just part
// of its range.
void hugetlb_cgroup_uncharge_file_region(struct resv_map *resv, struct file_region *rg, unsigned long nr_pages,
					 bool region_del)
{
	if (hugetlb_cgroup_disabled() || !resv || !rg || !nr_pages)
		return;
	// A counter on the map itself marks a private mapping, whose charge
	// hugetlb_cgroup_uncharge_counter gives back; doing it here as well would uncharge it twice.
	if (rg->reservation_counter && resv->pages_per_hpage && !resv->reservation_counter) {
		page_counter_uncharge(rg->reservation_counter, nr_pages * resv->pages_per_hpage);
		/* One region holds one reference, whatever its length. */
		if (region_del)
			css_put(rg->css);
	}
}

// Hands both group records from the old folio to the new one. No counter changes, as the same
// number of pages stays charged to the same groups.
void hugetlb_cgroup_migrate(struct folio *old_folio, struct folio *new_folio)
{
	struct hstate *h = folio_hstate(old_folio);
	struct hugetlb_cgroup *h_cg, *h_cg_rsvd;

	if (hugetlb_cgroup_disabled())
		return;
	spin_lock_irq(&hugetlb_lock);
	h_cg = (struct hugetlb_cgroup *)old_folio->_hugetlb_cgroup;
	h_cg_rsvd = (struct hugetlb_cgroup *)old_folio->_hugetlb_cgroup_rsvd;
	// Cleared so that a later uncharge of the old folio finds no group and does not give back a
	// charge the new folio now carries.
	old_folio->_hugetlb_cgroup = nullptr;
	old_folio->_hugetlb_cgroup_rsvd = nullptr;
	/* The per-node usage stays where it was committed. */
	new_folio->_hugetlb_cgroup = h_cg;
	// The reservation's reference travels with the pointer, so no get or put is needed.
	new_folio->_hugetlb_cgroup_rsvd = h_cg_rsvd;
	// Offlining finds charged folios through the activelist, so the new folio has to be on it
	// before the lock is released. list_move unlinks it from its present list first.
	list_move(&new_folio->lru, &h->hugepage_activelist);
	spin_unlock_irq(&hugetlb_lock);
}

struct cgroup_subsys_state *hugetlb_cgroup_css(struct hugetlb_cgroup *h_cg) { return &h_cg->css; }

/* The region's charge information, taken from a group just charged. */
void hugetlb_cgroup_record_region(struct hugetlb_cgroup *h_cg, struct hstate *h, struct resv_map *resv,
				  struct file_region *rg)
{
	if (h_cg) {
		rg->reservation_counter = &h_cg->rsvd_hugepage[hstate_index(h)];
		rg->css = &h_cg->css;
		// The region takes a reference of its own, apart from the one the charge took, and
		// hugetlb_cgroup_uncharge_file_region drops it when the region is deleted.
		css_get(rg->css);
		// The first charged region sets the map's page size; later ones find it in place.
		if (!resv->pages_per_hpage)
			resv->pages_per_hpage = pages_per_huge_page(h);
	} else {
		rg->reservation_counter = nullptr;
		rg->css = nullptr;
	}
}

// Stores the charge in a private mapping's map. A null group clears the fields, and the uncharge
// of the map then returns at its first check.
void hugetlb_cgroup_record_map(struct hugetlb_cgroup *h_cg, struct hstate *h, struct resv_map *resv)
{
	if (!h_cg) {
		resv->reservation_counter = nullptr;
		resv->pages_per_hpage = 0;
		resv->css = nullptr;
		return;
	}
	resv->reservation_counter = &h_cg->rsvd_hugepage[hstate_index(h)];
	resv->pages_per_hpage = pages_per_huge_page(h);
	// No css_get, unlike for a region: the map takes over the reference the reservation charge
	// left, and hugetlb_cgroup_uncharge_counter drops it.
	resv->css = &h_cg->css;
}

} // extern "C"

/* ---- the interface files ---- */

static struct hugetlb_cgroup *of_hugetlb(struct kernfs_open_file *of) { return hugetlb_cgroup_from_css(of_css(of)); }

static struct cftype *of_cftype(struct kernfs_open_file *of) { return (struct cftype *)of->kn->priv; }

// Serves the legacy files, and the usage files of the default hierarchy through
// hugetlb_cgroup_read_u64_max. Pages are turned into bytes; the two failure counts are returned
// unscaled.
static u64 hugetlb_cgroup_read_u64(struct cgroup_subsys_state *css, struct cftype *cft)
{
	struct hugetlb_cgroup *h_cg = hugetlb_cgroup_from_css(css);
	int idx = (int)MEMFILE_IDX(cft->private_);
	struct page_counter *counter = &h_cg->hugepage[idx];
	struct page_counter *rsvd = &h_cg->rsvd_hugepage[idx];

	switch (MEMFILE_ATTR(cft->private_)) {
	case RES_USAGE:
		return (u64)page_counter_read(counter) * PAGE_SIZE;
	case RES_RSVD_USAGE:
		return (u64)page_counter_read(rsvd) * PAGE_SIZE;
	case RES_LIMIT:
		return (u64)counter->max * PAGE_SIZE;
	case RES_RSVD_LIMIT:
		return (u64)rsvd->max * PAGE_SIZE;
	case RES_MAX_USAGE:
		return (u64)counter->watermark * PAGE_SIZE;
	case RES_RSVD_MAX_USAGE:
		return (u64)rsvd->watermark * PAGE_SIZE;
	case RES_FAILCNT:
		return counter->failcnt;
	case RES_RSVD_FAILCNT:
		return rsvd->failcnt;
	// The attribute comes from the templates, not from the user, so another value here is a kernel
	// bug.
	default:
		BUG();
	}
	return 0;
}

static int hugetlb_cgroup_read_u64_max(struct seq_file *seq, void *v)
{
	struct cftype *cft = of_cftype((struct kernfs_open_file *)seq->private_);
	struct hugetlb_cgroup *h_cg = hugetlb_cgroup_from_css(seq_css(seq));
	int idx = (int)MEMFILE_IDX(cft->private_);
	struct page_counter *counter;
	u64 val;

	switch (MEMFILE_ATTR(cft->private_)) {
	case RES_RSVD_USAGE:
	case RES_USAGE:
		seq_printf(seq, "%llu\n", (unsigned long long)hugetlb_cgroup_read_u64(seq_css(seq), cft));
		return 0;
	case RES_RSVD_LIMIT:
	case RES_LIMIT:
		counter = MEMFILE_ATTR(cft->private_) == RES_LIMIT ? &h_cg->hugepage[idx] : &h_cg->rsvd_hugepage[idx];
		val = counter->max;
		// Writing "max" stores the largest counter value rounded to the slot's size, exactly what
		// hugetlb_cgroup_no_limit returns, so it reads back as "max" and not as a huge number.
		if (val == hugetlb_cgroup_no_limit(idx))
			seq_puts(seq, "max\n");
		else
			seq_printf(seq, "%llu\n", (unsigned long long)(val * PAGE_SIZE));
		return 0;
	default:
		BUG();
	}
	return 0;
}

// Sets a limit from text. The parameter max is the word that stands for no limit, which differs
// between the two hierarchies. Returns nbytes on success, as a file write must, or a negative
// error.
static ssize_t hugetlb_cgroup_write(struct kernfs_open_file *of, char *buf, size_t nbytes, loff_t off, const char *max)
{
	struct hugetlb_cgroup *h_cg = of_hugetlb(of);
	struct cftype *cft = of_cftype(of);
	int idx = (int)MEMFILE_IDX(cft->private_);
	unsigned long nr_pages;
	bool rsvd = false;
	int ret;

	if (hugetlb_cgroup_is_root(h_cg))
		return -EINVAL;
	// Removes the newline that echo appends; otherwise the comparison with the word for no limit
	// would not match.
	buf = strim(buf);
	ret = page_counter_memparse(buf, max, &nr_pages);
	if (ret)
		return ret;
	// A limit inside a huge page could never be filled exactly. With 4KB base pages, 3MB on a 2MB
	// slot is 768 pages and becomes 512, that is 2MB; anything below 2MB becomes 0.
	nr_pages = round_down(nr_pages, pages_per_huge_page(&hstates[idx]));

	switch (MEMFILE_ATTR(cft->private_)) {
	case RES_RSVD_LIMIT:
		rsvd = true;
		[[fallthrough]];
	case RES_LIMIT:
		mutex_lock(&hugetlb_limit_mutex);
		// Fails without changing the limit when the current usage is already above the new value;
		// nothing is reclaimed to make room.
		ret = page_counter_set_max(hugetlb_cgroup_counter(h_cg, idx, rsvd), nr_pages);
		mutex_unlock(&hugetlb_limit_mutex);
		break;
	default:
		ret = -EINVAL;
		break;
	}
	return ret ?: (ssize_t)nbytes;
}

static ssize_t hugetlb_cgroup_write_legacy(struct kernfs_open_file *of, char *buf, size_t nbytes, loff_t off)
{
	return hugetlb_cgroup_write(of, buf, nbytes, off, "-1");
}

static ssize_t hugetlb_cgroup_write_dfl(struct kernfs_open_file *of, char *buf, size_t nbytes, loff_t off)
{
	return hugetlb_cgroup_write(of, buf, nbytes, off, "max");
}

// Restarts a peak or failure statistic. The text written is ignored: any write resets.
static ssize_t hugetlb_cgroup_reset(struct kernfs_open_file *of, char *buf, size_t nbytes, loff_t off)
{
	struct hugetlb_cgroup *h_cg = of_hugetlb(of);
	struct cftype *cft = of_cftype(of);
	int idx = (int)MEMFILE_IDX(cft->private_);
	struct page_counter *counter = &h_cg->hugepage[idx];
	struct page_counter *rsvd = &h_cg->rsvd_hugepage[idx];

	switch (MEMFILE_ATTR(cft->private_)) {
	case RES_MAX_USAGE:
		// The peak restarts from the present usage, not from zero, since it can never be below
		// what is charged now.
		counter->watermark = page_counter_read(counter);
		break;
	case RES_RSVD_MAX_USAGE:
		rsvd->watermark = page_counter_read(rsvd);
		break;
	case RES_FAILCNT:
		counter->failcnt = 0;
		break;
	case RES_RSVD_FAILCNT:
		rsvd->failcnt = 0;
		break;
	default:
		return -EINVAL;
	}
	return (ssize_t)nbytes;
}

// The size slot picks the row and the file picks the array: own failures for events.local, the
// subtree's for events.
static int __hugetlb_events_show(struct seq_file *seq, bool local)
{
	struct cftype *cft = of_cftype((struct kernfs_open_file *)seq->private_);
	struct hugetlb_cgroup *h_cg = hugetlb_cgroup_from_css(seq_css(seq));
	int idx = (int)MEMFILE_IDX(cft->private_);
	long max = atomic_long_read(local ? &h_cg->events_local[idx][HUGETLB_MAX] : &h_cg->events[idx][HUGETLB_MAX]);

	seq_printf(seq, "max %lu\n", (unsigned long)max);
	return 0;
}

static int hugetlb_events_show(struct seq_file *seq, void *v) { return __hugetlb_events_show(seq, false); }

static int hugetlb_events_local_show(struct seq_file *seq, void *v) { return __hugetlb_events_show(seq, true); }

// Prints usage in bytes, in total and per node. The legacy hierarchy gets two lines, the group
// alone and then the subtree with a "hierarchical_" prefix; the default one gets just the subtree
// line, without prefix.
static int hugetlb_cgroup_read_numa_stat(struct seq_file *seq, void *dummy)
{
	struct cftype *cft = of_cftype((struct kernfs_open_file *)seq->private_);
	struct hugetlb_cgroup *h_cg = hugetlb_cgroup_from_css(seq_css(seq));
	int idx = (int)MEMFILE_IDX(cft->private_);
	bool legacy = !cgroup_on_dfl(seq_css(seq)->cgroup);
	struct cgroup_subsys_state *css;
	unsigned long usage;
	int nid;

	if (legacy) {
		/* The group's own pages first. */
		usage = 0;
		for_each_node_state(nid, N_MEMORY)
			usage += READ_ONCE(h_cg->nodeinfo[nid]->usage[idx]);
		seq_printf(seq, "total=%lu", usage * PAGE_SIZE);
		for_each_node_state(nid, N_MEMORY)
			seq_printf(seq, " N%d=%lu", nid, READ_ONCE(h_cg->nodeinfo[nid]->usage[idx]) * PAGE_SIZE);
		seq_putc(seq, '\n');
	}
	// This total comes from the page counter, while the node figures below are summed from the
	// per-node arrays. A charge enters the counter before its commit reaches a node, so the two
	// need not agree at a given moment.
	seq_printf(seq, "%stotal=%lu", legacy ? "hierarchical_" : "",
		   page_counter_read(&h_cg->hugepage[idx]) * PAGE_SIZE);
	for_each_node_state(nid, N_MEMORY) {
		usage = 0;
		// Protects the walk over the descendants, which starts with the group itself. It is
		// released after each node, so groups may come and go between two figures of one line.
		rcu_read_lock();
		css_for_each_descendant_pre(css, &h_cg->css)
			usage += READ_ONCE(hugetlb_cgroup_from_css(css)->nodeinfo[nid]->usage[idx]);
		rcu_read_unlock();
		seq_printf(seq, " N%d=%lu", nid, usage * PAGE_SIZE);
	}
	seq_putc(seq, '\n');
	return 0;
}

// Templates of the default hierarchy's files; the size prefix and slot are filled in per copy. The
// events entries give the offset of array entry 0. The empty last entry ends the list and is not
// copied.
static struct cftype hugetlb_dfl_tmpl[] = {
	{
		.name = "max",
		.private_ = RES_LIMIT,
		.flags = CFTYPE_NOT_ON_ROOT,
		.seq_show = hugetlb_cgroup_read_u64_max,
		.write = hugetlb_cgroup_write_dfl,
	},
	{
		.name = "rsvd.max",
		.private_ = RES_RSVD_LIMIT,
		.flags = CFTYPE_NOT_ON_ROOT,
		.seq_show = hugetlb_cgroup_read_u64_max,
		.write = hugetlb_cgroup_write_dfl,
	},
	{
		.name = "current",
		.private_ = RES_USAGE,
		.flags = CFTYPE_NOT_ON_ROOT,
		.seq_show = hugetlb_cgroup_read_u64_max,
	},
	{
		.name = "rsvd.current",
		.private_ = RES_RSVD_USAGE,
		.flags = CFTYPE_NOT_ON_ROOT,
		.seq_show = hugetlb_cgroup_read_u64_max,
	},
	{
		.name = "events",
		.flags = CFTYPE_NOT_ON_ROOT,
		.file_offset = offsetof(struct hugetlb_cgroup, events_file[0]),
		.seq_show = hugetlb_events_show,
	},
	{
		.name = "events.local",
		.flags = CFTYPE_NOT_ON_ROOT,
		.file_offset = offsetof(struct hugetlb_cgroup, events_local_file[0]),
		.seq_show = hugetlb_events_local_show,
	},
	{
		.name = "numa_stat",
		.flags = CFTYPE_NOT_ON_ROOT,
		.seq_show = hugetlb_cgroup_read_numa_stat,
	},
	{},
};

// Templates of the legacy files. They appear in the root group too, where writing a limit fails
// with -EINVAL but the peaks and failure counts can be reset.
static struct cftype hugetlb_legacy_tmpl[] = {
	{
		.name = "limit_in_bytes",
		.private_ = RES_LIMIT,
		.read_u64 = hugetlb_cgroup_read_u64,
		.write = hugetlb_cgroup_write_legacy,
	},
	{
		.name = "rsvd.limit_in_bytes",
		.private_ = RES_RSVD_LIMIT,
		.read_u64 = hugetlb_cgroup_read_u64,
		.write = hugetlb_cgroup_write_legacy,
	},
	{
		.name = "usage_in_bytes",
		.private_ = RES_USAGE,
		.read_u64 = hugetlb_cgroup_read_u64,
	},
	{
		.name = "rsvd.usage_in_bytes",
		.private_ = RES_RSVD_USAGE,
		.read_u64 = hugetlb_cgroup_read_u64,
	},
	{
		.name = "max_usage_in_bytes",
		.private_ = RES_MAX_USAGE,
		.read_u64 = hugetlb_cgroup_read_u64,
		.write = hugetlb_cgroup_reset,
	},
	{
		.name = "rsvd.max_usage_in_bytes",
		.private_ = RES_RSVD_MAX_USAGE,
		.read_u64 = hugetlb_cgroup_read_u64,
		.write = hugetlb_cgroup_reset,
	},
	{
		.name = "failcnt",
		.private_ = RES_FAILCNT,
		.read_u64 = hugetlb_cgroup_read_u64,
		.write = hugetlb_cgroup_reset,
	},
	{
		.name = "rsvd.failcnt",
		.private_ = RES_RSVD_FAILCNT,
		.read_u64 = hugetlb_cgroup_read_u64,
		.write = hugetlb_cgroup_reset,
	},
	{
		.name = "numa_stat",
		.seq_show = hugetlb_cgroup_read_numa_stat,
	},
	{},
};

// Filled once by hugetlb_cgroup_file_init and then handed to the cgroup core, which goes on using
// them, so they are not freed.
static struct cftype *hugetlb_dfl_files;
static struct cftype *hugetlb_legacy_files;

/* One copy of the templates per size, named after it ("2MB.max"). */
static void hugetlb_cgroup_cfttypes_init(struct hstate *h, struct cftype *cft, const struct cftype *tmpl,
					 int tmpl_size)
{
	int idx = (int)hstate_index(h);
	char buf[32];
	unsigned long size = huge_page_size(h);

	// The largest unit that fits is used: 2097152 bytes gives "2MB" and 65536 gives "64KB".
	if (size >= SZ_1G)
		snprintf(buf, sizeof(buf), "%luGB", size / SZ_1G);
	else if (size >= SZ_1M)
		snprintf(buf, sizeof(buf), "%luMB", size / SZ_1M);
	else
		snprintf(buf, sizeof(buf), "%luKB", size / SZ_1K);

	for (int i = 0; i < tmpl_size; cft++, tmpl++, i++) {
		*cft = *tmpl;
		snprintf(cft->name, MAX_CFTYPE_NAME, "%s.%s", buf, tmpl->name);
		// The template holds the bare attribute; slot 1 with RES_RSVD_LIMIT (3) becomes 0x10003.
		cft->private_ = MEMFILE_PRIVATE(idx, tmpl->private_);
		// Zero means that the file needs no notification handle. The events arrays can't lie at
		// offset 0, as the css comes before them. For slot 2 the offset grows by two cgroup_file
		// sizes, to the handle hugetlb_event notifies.
		if (tmpl->file_offset)
			cft->file_offset = tmpl->file_offset + (unsigned int)(idx * sizeof(struct cgroup_file));
	}
}

// Makes and registers the files of all sizes. It has to run after the sizes are registered, as
// their number fixes the length of the lists.
extern "C" void hugetlb_cgroup_file_init(void)
{
	const int dfl_size = (int)ARRAY_SIZE(hugetlb_dfl_tmpl) - 1;
	const int legacy_size = (int)ARRAY_SIZE(hugetlb_legacy_tmpl) - 1;
	struct hstate *h;

	// One entry more than needed, left zeroed by kcalloc, ends the list. With 7 templates and 2
	// sizes that makes 15 entries, and slot 1 starts at entry 7.
	hugetlb_dfl_files = (struct cftype *)kcalloc(dfl_size * hugetlb_max_hstate + 1, sizeof(struct cftype),
						     GFP_KERNEL);
	hugetlb_legacy_files = (struct cftype *)kcalloc(legacy_size * hugetlb_max_hstate + 1,
							sizeof(struct cftype), GFP_KERNEL);
	BUG_ON(!hugetlb_dfl_files || !hugetlb_legacy_files);

	for_each_hstate(h) {
		int idx = (int)hstate_index(h);

		hugetlb_cgroup_cfttypes_init(h, hugetlb_dfl_files + idx * dfl_size, hugetlb_dfl_tmpl, dfl_size);
		hugetlb_cgroup_cfttypes_init(h, hugetlb_legacy_files + idx * legacy_size, hugetlb_legacy_tmpl,
					     legacy_size);
		/* The root group was made before the sizes existed. */
		if (root_h_cgroup) {
			// Its limits were set while the slots still counted as 1 base page, so they are set
			// again, now rounded to whole huge pages.
			page_counter_set_max(&root_h_cgroup->hugepage[idx], hugetlb_cgroup_no_limit(idx));
			page_counter_set_max(&root_h_cgroup->rsvd_hugepage[idx], hugetlb_cgroup_no_limit(idx));
		}
	}
	// Registered only after the copies are complete, because the core reads names, offsets and
	// handlers from them.
	WARN_ON(cgroup_add_dfl_cftypes(&hugetlb_cgrp_subsys, hugetlb_dfl_files));
	WARN_ON(cgroup_add_legacy_cftypes(&hugetlb_cgrp_subsys, hugetlb_legacy_files));
}

/* Both lists start empty: the files are made per size at boot. */
static struct cftype hugetlb_files_none[] = {{}};

extern "C" {
// The core calls css_alloc for a new group, css_offline when it is removed and css_free once the
// last reference is gone. Outstanding reservations can therefore delay css_free long after
// css_offline.
struct cgroup_subsys hugetlb_cgrp_subsys = {
	.css_alloc = hugetlb_cgroup_css_alloc,
	.css_offline = hugetlb_cgroup_css_offline,
	.css_free = hugetlb_cgroup_css_free,
	.dfl_cftypes = hugetlb_files_none,
	.legacy_cftypes = hugetlb_files_none,
};
}
