/*
 * The collapse thread "khugepaged" and synchronous collapse by advice:
 * runs of small anonymous pages are replaced by one 2 MiB folio, and
 * runs of small folios of a shared-memory file by one 2 MiB folio in its
 * page cache, which the file's mappings then map with one entry.
 *
 * Address spaces whose regions may use PMD-size pages are registered on
 * khugepaged_scan's list (one slot each, flag MMF_VM_HUGEPAGE); the
 * thread walks them in turn, a budget of pages_to_scan per pass, sleeping
 * scan_sleep_millisecs between passes. Registration and exit take
 * khugepaged_mm_lock; the scan cursor is changed only under it too. A
 * collapse holds the address space's mmap lock for writing and the
 * anonymous root's lock while the old table is detached, so no fault,
 * GUP or reverse-map walk can meet the range half done. A file collapse
 * holds no mmap lock: the old folios stay locked and the new one locked
 * until it is in the page cache, so a fault on the range waits on it.
 */
#include <korvu/huge_mm.h>
#include <korvu/errno.h>
#include <korvu/freezer.h>
#include <korvu/jiffies.h>
#include <korvu/kstrtox.h>
#include <korvu/kthread.h>
#include <korvu/memcontrol.h>
#include <korvu/mm.h>
#include <korvu/mm_inline.h>
#include <korvu/mmap_lock.h>
#include <korvu/mmu_notifier.h>
#include <korvu/pagemap.h>
#include <korvu/mutex.h>
#include <korvu/rmap.h>
#include <korvu/sched.h>
#include <korvu/sched/mm.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/swap.h>
#include <korvu/sysfs.h>
#include <korvu/tlb.h>
#include <korvu/userfaultfd_k.h>
#include <korvu/vmstat.h>
#include <korvu/wait.h>

#include <korvu/shmem_fs.h>
#include <korvu/topology.h>
#include <korvu/xarray.h>
#include <trace/events/huge_memory.h>
#include <uapi/korvu/mman.h>

#include "internal.h"

#include "internal.h"

extern "C" {
// The limit counts empty and zero-page entries in a range. With 512 pages to a range the value is
// 511, so a single real page is enough and only a wholly empty range is refused by this limit.
unsigned int khugepaged_max_ptes_none = HPAGE_PMD_NR - 1;
}
static unsigned int khugepaged_pages_to_scan;
static unsigned int khugepaged_pages_collapsed;
static unsigned int khugepaged_full_scans;
static unsigned int khugepaged_scan_sleep_millisecs = 10000;
static unsigned int khugepaged_alloc_sleep_millisecs = 60000;
static unsigned int khugepaged_max_ptes_swap;
static unsigned int khugepaged_max_ptes_shared;
// Deadline in jiffies of the sleep between passes. khugepaged_wait_work() sets it,
// khugepaged_should_wakeup() compares against it, and khugepaged_sleep_changed() resets it.
static unsigned long khugepaged_sleep_expire;

// Serializes starting and stopping the thread, and keeps khugepaged_thread stable while
// khugepaged_min_free_kbytes_update() tests it. It is separate from khugepaged_mm_lock because
// kthread_run() and kthread_stop() may sleep.
static DEFINE_MUTEX(khugepaged_mutex);
static struct task_struct *khugepaged_thread;
static DECLARE_WAIT_QUEUE_HEAD(khugepaged_wait);
// Guards the slot list and the choice of cursor slot. It is a spinlock, so the scanner drops it
// before touching the address space itself.
static DEFINE_SPINLOCK(khugepaged_mm_lock);

// One registration. It holds a reference on the mm_struct taken with mmgrab(), which keeps the
// structure but not its page tables; whoever unlinks the slot drops that reference with mmdrop().
struct khugepaged_mm_slot {
	struct list_head mm_node;
	struct mm_struct *mm;
};

/* The registered address spaces and the scan cursor. */
static struct {
	struct list_head mm_head;
	// The slot being scanned, or null when the next pass is to begin at the head of the list.
	// While a slot stands here __khugepaged_exit() leaves it alone, which lets the scanner use it
	// without holding the spinlock.
	struct khugepaged_mm_slot *mm_slot;
	// The next address to look at within that slot's address space, so a pass that runs out of
	// budget resumes where it stopped.
	unsigned long address;
} khugepaged_scan = {LIST_HEAD_INIT(khugepaged_scan.mm_head), nullptr, 0};

static struct kmem_cache *mm_slot_cache;

// State carried through one scan and collapse. node_load and alloc_nmask describe a single range
// and must be reset before the next one, otherwise counts from an earlier range would steer its
// allocation.
struct collapse_control {
	// True for the background thread, which obeys the sysfs limits and wants signs of recent use.
	// False for collapse by advice, which skips the max_ptes limits and the referenced checks.
	bool is_khugepaged;
	/* Pages of the range seen on each node, and the nodes the new
	 * folio may come from. */
	u32 node_load[MAX_NUMNODES];
	nodemask_t alloc_nmask;
};

/* ---- control files ---- */

static ssize_t uint_show(char *buf, unsigned int v) { return sysfs_emit(buf, "%u\n", v); }

// Parses a decimal number and stores it only if it lies within min and max, both inclusive. On a
// refused write the variable keeps its old value and the caller gets -EINVAL.
static ssize_t uint_store(const char *buf, size_t count, unsigned int *v, unsigned int min, unsigned int max)
{
	unsigned int value;
	int err = kstrtouint(buf, 10, &value);

	if (err || value < min || value > max)
		return -EINVAL;
	*v = value;
	return (ssize_t)count;
}

// Generates the show and store functions and the attribute object for one tunable. The _after
// expression runs only when uint_store() accepted the value, so a rejected write wakes nobody.
#define KHUGEPAGED_UINT_ATTR(_name, _var, _min, _max, _after)                                                    \
	static ssize_t _name##_show(struct kobject *kobj, struct kobj_attribute *attr, char *buf)              \
	{                                                                                                         \
		return uint_show(buf, _var);                                                                      \
	}                                                                                                         \
	static ssize_t _name##_store(struct kobject *kobj, struct kobj_attribute *attr, const char *buf,       \
				     size_t count)                                                                \
	{                                                                                                         \
		ssize_t ret = uint_store(buf, count, &_var, _min, _max);                                          \
		if (ret > 0) {                                                                                    \
			_after;                                                                                   \
		}                                                                                                 \
		return ret;                                                                                       \
	}                                                                                                         \
	static struct kobj_attribute _name##_attr = __ATTR_RW(_name)

/* A shorter sleep starts counting at once. */
static void khugepaged_sleep_changed(void)
{
	// The deadline must change before the wake-up: the woken thread evaluates
	// khugepaged_should_wakeup() again and would go back to sleep if the old deadline still stood.
	khugepaged_sleep_expire = 0;
	wake_up_interruptible(&khugepaged_wait);
}

KHUGEPAGED_UINT_ATTR(scan_sleep_millisecs, khugepaged_scan_sleep_millisecs, 0, UINT_MAX, khugepaged_sleep_changed());
KHUGEPAGED_UINT_ATTR(alloc_sleep_millisecs, khugepaged_alloc_sleep_millisecs, 0, UINT_MAX,
		     khugepaged_sleep_changed());
KHUGEPAGED_UINT_ATTR(pages_to_scan, khugepaged_pages_to_scan, 1, UINT_MAX, (void)0);
// The upper bound is one less than the pages in a range, so the limit cannot be set high enough to
// let the thread collapse a range with nothing in it.
KHUGEPAGED_UINT_ATTR(max_ptes_none, khugepaged_max_ptes_none, 0, HPAGE_PMD_NR - 1, (void)0);
KHUGEPAGED_UINT_ATTR(max_ptes_swap, khugepaged_max_ptes_swap, 0, HPAGE_PMD_NR - 1, (void)0);
KHUGEPAGED_UINT_ATTR(max_ptes_shared, khugepaged_max_ptes_shared, 0, HPAGE_PMD_NR - 1, (void)0);

static ssize_t pages_collapsed_show(struct kobject *kobj, struct kobj_attribute *attr, char *buf)
{
	return uint_show(buf, khugepaged_pages_collapsed);
}
static struct kobj_attribute pages_collapsed_attr = __ATTR_RO(pages_collapsed);

static ssize_t full_scans_show(struct kobject *kobj, struct kobj_attribute *attr, char *buf)
{
	return uint_show(buf, khugepaged_full_scans);
}
static struct kobj_attribute full_scans_attr = __ATTR_RO(full_scans);

static ssize_t khugepaged_defrag_show(struct kobject *kobj, struct kobj_attribute *attr, char *buf)
{
	return thp_flag_show(buf, TRANSPARENT_HUGEPAGE_DEFRAG_KHUGEPAGED_FLAG);
}

static ssize_t khugepaged_defrag_store(struct kobject *kobj, struct kobj_attribute *attr, const char *buf,
				       size_t count)
{
	return thp_flag_store(buf, count, TRANSPARENT_HUGEPAGE_DEFRAG_KHUGEPAGED_FLAG);
}
static struct kobj_attribute khugepaged_defrag_attr =
	__ATTR(defrag, 0644, khugepaged_defrag_show, khugepaged_defrag_store);

static struct attribute *khugepaged_attr[] = {
	&khugepaged_defrag_attr.attr,	&max_ptes_none_attr.attr,	  &max_ptes_swap_attr.attr,
	&max_ptes_shared_attr.attr,	&pages_to_scan_attr.attr,	  &pages_collapsed_attr.attr,
	&full_scans_attr.attr,		&scan_sleep_millisecs_attr.attr, &alloc_sleep_millisecs_attr.attr,
	nullptr,
};

extern "C" const struct attribute_group khugepaged_attr_group = {.name = "khugepaged", .attrs = khugepaged_attr};

/* ---- registration ---- */

extern "C" {

// Creates the slot cache and sets the defaults. With 512 pages to a range these are 4096 pages per
// pass, up to 511 empty entries, 64 swapped-out ones and 256 shared ones. If the cache cannot be
// created, mm_slot_cache stays null and __khugepaged_enter() registers nothing.
int khugepaged_init(void)
{
	mm_slot_cache = kmem_cache_create("khugepaged_mm_slot", sizeof(struct khugepaged_mm_slot), 8, 0, nullptr);
	if (!mm_slot_cache)
		return -ENOMEM;
	khugepaged_pages_to_scan = HPAGE_PMD_NR * 8;
	khugepaged_max_ptes_none = HPAGE_PMD_NR - 1;
	khugepaged_max_ptes_swap = HPAGE_PMD_NR / 8;
	khugepaged_max_ptes_shared = HPAGE_PMD_NR / 2;
	return 0;
}

void khugepaged_destroy(void) { kmem_cache_destroy(mm_slot_cache); }

// Whether PMD-size anonymous pages are enabled in some form: directly as always or madvise, or by
// inheriting a global setting that is on. This decides whether the thread runs at all and whether
// new address spaces get registered.
bool hugepage_pmd_enabled(void)
{
	if (test_bit(PMD_ORDER, &huge_anon_orders_always) || test_bit(PMD_ORDER, &huge_anon_orders_madvise))
		return true;
	return test_bit(PMD_ORDER, &huge_anon_orders_inherit) && thp_global_enabled();
}

void __khugepaged_enter(struct mm_struct *mm)
{
	struct khugepaged_mm_slot *slot;
	bool wakeup;

	// The atomic test-and-set admits one caller per address space, so concurrent callers cannot
	// add two slots for it.
	if (!mm_slot_cache || test_and_set_bit(MMF_VM_HUGEPAGE, &mm->flags))
		return;
	slot = (struct khugepaged_mm_slot *)kmem_cache_zalloc(mm_slot_cache, GFP_KERNEL);
	if (!slot) {
		// Clearing the flag again lets a later call retry the registration. The failure is not
		// reported, since the address space works without collapse.
		clear_bit(MMF_VM_HUGEPAGE, &mm->flags);
		return;
	}
	slot->mm = mm;
	spin_lock(&khugepaged_mm_lock);
	// The thread sleeps without a timeout only when it has no work, and an empty list is one such
	// case. Hence the wake-up is needed just for the first slot; with others present the thread is
	// already on its timed cycle.
	wakeup = list_empty(&khugepaged_scan.mm_head);
	list_add_tail(&slot->mm_node, &khugepaged_scan.mm_head);
	spin_unlock(&khugepaged_mm_lock);
	mmgrab(mm);
	if (wakeup)
		wake_up_interruptible(&khugepaged_wait);
}

void khugepaged_enter_vma(struct vm_area_struct *vma, unsigned long vm_flags)
{
	// The flag is tested first as a cheap way out for address spaces already registered. vm_flags
	// is passed separately because hugepage_madvise() calls this with new flags that it has not
	// stored in the region.
	if (!test_bit(MMF_VM_HUGEPAGE, &vma->vm_mm->flags) && hugepage_pmd_enabled() &&
	    thp_vma_allowable_order(vma, vm_flags, TVA_ENFORCE_SYSFS, PMD_ORDER))
		__khugepaged_enter(vma->vm_mm);
}

} // extern "C"

// Linear search for the slot of an address space; null if it has none. The caller holds
// khugepaged_mm_lock, without which the list could change underfoot.
static struct khugepaged_mm_slot *find_slot(struct mm_struct *mm)
{
	struct khugepaged_mm_slot *slot;

	list_for_each_entry(slot, &khugepaged_scan.mm_head, mm_node)
		if (slot->mm == mm)
			return slot;
	return nullptr;
}

// Called when an address space goes away. A slot away from the cursor is unlinked and freed at
// once. For the slot under the cursor this waits until the scanner lets go of the mmap lock, and
// collect_mm_slot() frees it later.
extern "C" void __khugepaged_exit(struct mm_struct *mm)
{
	struct khugepaged_mm_slot *slot;
	bool free = false;

	spin_lock(&khugepaged_mm_lock);
	slot = find_slot(mm);
	/* The slot under the cursor is freed by the scanner. */
	if (slot && khugepaged_scan.mm_slot != slot) {
		list_del(&slot->mm_node);
		free = true;
	}
	spin_unlock(&khugepaged_mm_lock);
	if (free) {
		// The slot is off the list by now, so freeing it and dropping the reference can happen
		// outside the spinlock.
		clear_bit(MMF_VM_HUGEPAGE, &mm->flags);
		kmem_cache_free(mm_slot_cache, slot);
		mmdrop(mm);
	} else if (slot) {
		/* Taking the lock once waits out a collapse in progress. */
		mmap_write_lock(mm);
		mmap_write_unlock(mm);
	}
}

// READ_ONCE because the pointer is read here without khugepaged_mutex.
extern "C" bool current_is_khugepaged(void) { return current == READ_ONCE(khugepaged_thread); }

// No users left means the address space is being torn down. The mm_struct itself is still valid
// here thanks to the slot's or the caller's mmgrab() reference.
static bool hpage_collapse_test_exit(struct mm_struct *mm) { return atomic_read(&mm->mm_users) == 0; }

static bool hpage_collapse_test_exit_or_disable(struct mm_struct *mm)
{
	return hpage_collapse_test_exit(mm) || test_bit(MMF_DISABLE_THP, &mm->flags);
}

/* ---- collapsing one range ---- */

static int find_pmd_or_thp_or_none(struct mm_struct *mm, unsigned long address, pmd_t **pmd)
{
	// One snapshot of the entry, so that the tests below judge the same value even if the entry
	// changes meanwhile. SCAN_PMD_NONE is kept apart from SCAN_PMD_NULL because
	// collapse_pte_mapped_thp() can still install a huge entry in an empty slot.
	pmd_t pmde;

	*pmd = mm_find_pmd(mm, address);
	if (!*pmd)
		return SCAN_PMD_NULL;
	pmde = pmdp_get_lockless(*pmd);
	if (pmd_none(pmde))
		return SCAN_PMD_NONE;
	if (!pmd_present(pmde))
		return SCAN_PMD_NULL;
	if (pmd_trans_huge(pmde))
		return SCAN_PMD_MAPPED;
	if (pmd_devmap(pmde) || pmd_bad(pmde))
		return SCAN_PMD_NULL;
	return SCAN_SUCCEED;
}

// Finds and checks the region again after the mmap lock was dropped; any vma pointer from before
// is stale by then. The caller holds the mmap lock, and *vmap is valid only while it is kept.
static int hugepage_vma_revalidate(struct mm_struct *mm, unsigned long address, bool expect_anon,
				   struct vm_area_struct **vmap, struct collapse_control *cc)
{
	struct vm_area_struct *vma;
	// Advice is judged without the sysfs switches, whereas the thread must respect them at this
	// point too, as they may have been changed since the scan.
	unsigned long tva_flags = cc->is_khugepaged ? TVA_ENFORCE_SYSFS : 0;

	if (hpage_collapse_test_exit_or_disable(mm))
		return SCAN_ANY_PROCESS;
	*vmap = vma = find_vma(mm, address);
	if (!vma)
		return SCAN_VMA_NULL;
	// The region may have been shrunk or split, so the whole huge range must be shown to fit in it
	// once more.
	if (!thp_vma_suitable_order(vma, address, PMD_ORDER))
		return SCAN_ADDRESS_RANGE;
	if (!thp_vma_allowable_order(vma, vma->vm_flags, tva_flags, PMD_ORDER))
		return SCAN_VMA_CHECK;
	// Without an anon_vma no anonymous page was ever mapped here, and collapse_huge_page() needs
	// the anon_vma to lock out reverse-map walks.
	if (expect_anon && (!vma->anon_vma || !vma_is_anonymous(vma)))
		return SCAN_PAGE_ANON;
	return SCAN_SUCCEED;
}

// Whether the references on the folio are fully explained: one per mapping, one per page for the
// page or swap cache, one for private data. An unmapped file folio of 4 pages should have 4, and
// the same folio mapped 4 times 8. A surplus means somebody else, such as a GUP user, holds it and
// could miss the move to a new folio.
static bool is_refcount_suitable(struct folio *folio)
{
	int expected = folio_mapcount(folio);

	if (!folio_test_anon(folio) || folio_test_swapcache(folio))
		expected += (int)folio_nr_pages(folio);
	if (folio_test_private(folio))
		expected++;
	return folio_ref_count(folio) == expected;
}

/* With node reclaim on, one collapse gathers no pages from nodes farther
 * apart than the reclaim distance. */
static bool hpage_collapse_scan_abort(int nid, struct collapse_control *cc)
{
	if (!(node_reclaim_mode & (RECLAIM_ZONE | RECLAIM_WRITE | RECLAIM_UNMAP)))
		return false;
	// A node that already has a count passed the distance check when it was first seen, so the
	// loop is spared for further pages on it.
	if (cc->node_load[nid])
		return false;
	for (int i = 0; i < MAX_NUMNODES; i++) {
		if (!cc->node_load[i])
			continue;
		if (node_distance(nid, i) > node_reclaim_distance)
			return true;
	}
	return false;
}

/* Counts the folio's node for the allocation, unless it lies too far
 * from the nodes counted so far; a folio off the LRU cannot be isolated. */
static int scan_folio_node(struct folio *folio, struct collapse_control *cc)
{
	if (hpage_collapse_scan_abort(folio_nid(folio), cc))
		return SCAN_SCAN_ABORT;
	cc->node_load[folio_nid(folio)]++;
	if (!folio_test_lru(folio))
		return SCAN_PAGE_LRU;
	return SCAN_SUCCEED;
}

/* The lowest-numbered node holding most of the range; every online node
 * holding as much may serve the allocation. */
static int find_target_node(struct collapse_control *cc)
{
	// With loads of 300 on node 0 and 212 on node 1 the target is 0 and the mask holds node 0
	// alone; with 256 on each, the target is 0 and both may serve. If nothing was counted, for
	// example when the present pages are all swapped out, the maximum is 0 and every online node
	// enters the mask.
	int nid, target_node = 0;
	u32 max_value = 0;

	for (nid = 0; nid < MAX_NUMNODES; nid++) {
		if (cc->node_load[nid] > max_value) {
			max_value = cc->node_load[nid];
			target_node = nid;
		}
	}
	for_each_online_node(nid) {
		if (max_value == cc->node_load[nid])
			node_set(nid, cc->alloc_nmask);
	}
	return target_node;
}

/* Starts the per-range bookkeeping of a scan. */
static void collapse_control_reset(struct collapse_control *cc)
{
	memset(cc->node_load, 0, sizeof(cc->node_load));
	nodes_clear(cc->alloc_nmask);
}

// Gets a huge folio and charges it to the memory cgroup of mm. On failure *foliop is null, which
// the callers rely on to know that there is nothing to release. It may sleep for long.
static int alloc_charge_folio(struct folio **foliop, struct mm_struct *mm, struct collapse_control *cc)
{
	gfp_t gfp = GFP_TRANSHUGE_LIGHT;
	struct folio *folio;

	// Advice may reclaim directly because the caller is asking for the result now; the thread does
	// so only if its defrag switch is on.
	if (!cc->is_khugepaged || test_bit(TRANSPARENT_HUGEPAGE_DEFRAG_KHUGEPAGED_FLAG, &transparent_hugepage_flags))
		gfp |= __GFP_DIRECT_RECLAIM;
	folio = __folio_alloc(gfp, HPAGE_PMD_ORDER, find_target_node(cc), &cc->alloc_nmask);
	if (!folio) {
		*foliop = nullptr;
		count_vm_event(THP_COLLAPSE_ALLOC_FAILED);
		return SCAN_ALLOC_HUGE_PAGE_FAIL;
	}
	count_vm_event(THP_COLLAPSE_ALLOC);
	if (mem_cgroup_charge(folio, mm, gfp)) {
		folio_put(folio);
		*foliop = nullptr;
		return SCAN_CGROUP_CHARGE_FAIL;
	}
	*foliop = folio;
	return SCAN_SUCCEED;
}

/* The entry's accessed bit or the folio's own marks of recent use. */
static bool pte_referenced(pte_t pteval, struct folio *folio)
{
	return pte_young(pteval) || folio_test_young(folio) || folio_test_referenced(folio);
}

// Undoes one isolation: takes back the count added when the folio was isolated, unlocks it and
// returns it to the LRU, which also drops the isolation's reference.
static void release_pte_folio(struct folio *folio)
{
	node_stat_mod_folio(folio, NR_ISOLATED_ANON, -folio_nr_pages(folio));
	folio_unlock(folio);
	folio_putback_lru(folio);
}

/* Locks and takes off the LRU every small folio of the range; the table
 * lock is held. On failure everything isolated goes back. */
static int __collapse_huge_page_isolate(struct vm_area_struct *vma, unsigned long address, pte_t *pte,
					struct collapse_control *cc, struct list_head *isolated)
{
	// The scan's findings are checked afresh here, because the mmap lock was dropped for the
	// allocation and the entries may have changed since. The limits for empty and shared entries
	// therefore apply a second time.
	int none_or_zero = 0, shared = 0, referenced = 0, result = SCAN_FAIL;
	bool writable = false;
	struct folio *folio = nullptr, *tmp;

	for (unsigned long i = 0; i < HPAGE_PMD_NR; i++, address += PAGE_SIZE) {
		pte_t pteval = ptep_get(pte + i);
		struct page *page;

		// Presence is tested before the frame number, since a swap entry carries no frame number
		// to compare with the zero page's.
		if (pte_none(pteval) || (pte_present(pteval) && is_zero_pfn(pte_pfn(pteval)))) {
			++none_or_zero;
			// With missing-page events armed on the region even one hole stops the collapse:
			// filling it with zeroes would take the event away from its owner.
			if (!userfaultfd_armed(vma) && (!cc->is_khugepaged || none_or_zero <= (int)khugepaged_max_ptes_none))
				continue;
			result = SCAN_EXCEED_NONE_PTE;
			count_vm_event(THP_SCAN_EXCEED_NONE_PTE);
			goto out;
		}
		if (!pte_present(pteval)) {
			result = SCAN_PTE_NON_PRESENT;
			goto out;
		}
		// A huge mapping has no room for write-protect marks on single pages, so a range carrying
		// one is left as it is.
		if (pte_uffd_wp(pteval)) {
			result = SCAN_PTE_UFFD_WP;
			goto out;
		}
		page = vm_normal_page(vma, address, pteval);
		if (!page) {
			result = SCAN_PAGE_NULL;
			goto out;
		}
		folio = page_folio(page);
		if (folio_test_large(folio)) {
			result = SCAN_PAGE_COMPOUND;
			goto out;
		}
		if (folio_likely_mapped_shared(folio)) {
			++shared;
			if (cc->is_khugepaged && shared > (int)khugepaged_max_ptes_shared) {
				result = SCAN_EXCEED_SHARED_PTE;
				count_vm_event(THP_SCAN_EXCEED_SHARED_PTE);
				goto out;
			}
		}
		// Only a trylock is possible, as the page table spinlock is held and sleeping is
		// forbidden.
		if (!folio_trylock(folio)) {
			result = SCAN_PAGE_LOCK;
			goto out;
		}
		// The count is compared before the isolation, which adds a reference of its own. The table
		// is already detached and flushed here, so no new reference can be taken through it.
		if (!is_refcount_suitable(folio)) {
			folio_unlock(folio);
			result = SCAN_PAGE_COUNT;
			goto out;
		}
		if (!folio_isolate_lru(folio)) {
			folio_unlock(folio);
			result = SCAN_DEL_PAGE_LRU;
			goto out;
		}
		node_stat_mod_folio(folio, NR_ISOLATED_ANON, folio_nr_pages(folio));
		list_add_tail(&folio->lru, isolated);
		if (cc->is_khugepaged && pte_referenced(pteval, folio))
			referenced++;
		if (pte_write(pteval))
			writable = true;
	}
	// A range without one writable entry is left alone. The thread also asks for at least one
	// recently used page; advice does not, and its referenced count stays at 0.
	if (!writable)
		result = SCAN_PAGE_RO;
	else if (cc->is_khugepaged && !referenced)
		result = SCAN_LACK_REFERENCED_PAGE;
	else
		result = SCAN_SUCCEED;
	if (result == SCAN_SUCCEED) {
		trace_mm_collapse_huge_page_isolate(&folio->page, none_or_zero, referenced, writable, result);
		return result;
	}
out:
	trace_mm_collapse_huge_page_isolate(folio ? &folio->page : nullptr, none_or_zero, referenced, writable, result);
	// Folios isolated before the failure are unlocked and go back to the LRU; the caller then puts
	// the old table back, so the range ends up as it was.
	list_for_each_entry_safe(folio, tmp, isolated, lru) {
		list_del(&folio->lru);
		release_pte_folio(folio);
	}
	return result;
}

/* Copies the range into the new folio, then lets the old pages go; the
 * old table is detached, so nothing else sees its entries. */
static void __collapse_huge_page_copy(pte_t *pte, struct folio *folio, struct vm_area_struct *vma,
				      unsigned long address, spinlock_t *ptl, struct list_head *isolated)
{
	struct folio *src, *tmp;

	for (unsigned long i = 0; i < HPAGE_PMD_NR; i++) {
		pte_t pteval = ptep_get(pte + i);
		void *dst = page_address(folio_page(folio, i));

		// No presence test is needed here: __collapse_huge_page_isolate() refused the range if it
		// held a swapped-out entry.
		if (pte_none(pteval) || is_zero_pfn(pte_pfn(pteval)))
			memset(dst, 0, PAGE_SIZE);
		else
			memcpy(dst, page_address(pte_page(pteval)), PAGE_SIZE);
	}
	for (unsigned long i = 0; i < HPAGE_PMD_NR; i++, address += PAGE_SIZE) {
		pte_t pteval = ptep_get(pte + i);
		struct page *page;

		if (pte_none(pteval) || is_zero_pfn(pte_pfn(pteval))) {
			// Holes and zero pages were not counted as anonymous memory but are backed by the huge
			// folio from now on. With 500 real pages and 12 holes the counter rises by 12, giving
			// the 512 pages that the huge mapping stands for.
			add_mm_counter(vma->vm_mm, MM_ANONPAGES, 1);
			if (!pte_none(pteval)) {
				spin_lock(ptl);
				pte_clear(vma->vm_mm, address, pte + i);
				spin_unlock(ptl);
			}
			continue;
		}
		page = pte_page(pteval);
		// The real page's count stays, as the huge folio's page takes its place; just its mapping
		// is removed. The folio remains locked and isolated until the loop below.
		spin_lock(ptl);
		pte_clear(vma->vm_mm, address, pte + i);
		folio_remove_rmap_ptes(page_folio(page), page, 1, vma);
		spin_unlock(ptl);
	}
	/* Back on the LRU, then the mapping's reference goes: the last put
	 * takes each off its list and frees it. */
	list_for_each_entry_safe(src, tmp, isolated, lru) {
		list_del(&src->lru);
		release_pte_folio(src);
		free_page_and_swap_cache(&src->page);
	}
}

/* Brings the swapped-out pages of the range back in through the swap
 * fault, with the mmap lock held for reading; on failure the lock has
 * been released. */
static int __collapse_huge_page_swapin(struct mm_struct *mm, struct vm_area_struct *vma, unsigned long haddr,
				       pmd_t *pmd, int referenced)
{
	int swapped_in = 0, result = SCAN_SUCCEED;
	pte_t *pte = nullptr;
	spinlock_t *ptl;
	unsigned long i;

	for (i = 0; i < HPAGE_PMD_NR; i++) {
		unsigned long address = haddr + i * PAGE_SIZE;
		struct vm_fault vmf = {};
		vm_fault_t ret;

		// The table is mapped lazily: a swap fault unmaps it, so it is mapped again for the next
		// entry. That can fail if the table has been removed meanwhile, and then the mmap lock is
		// released here to keep the rule for failures.
		if (!pte) {
			pte = pte_offset_map_nolock(mm, pmd, haddr, &ptl);
			if (!pte) {
				mmap_read_unlock(mm);
				result = SCAN_PMD_NULL;
				goto out;
			}
		}
		vmf.orig_pte = ptep_get(pte + i);
		if (!is_swap_pte(vmf.orig_pte))
			continue;
		vmf.vma = vma;
		vmf.address = address;
		vmf.real_address = address;
		vmf.pgoff = linear_page_index(vma, address);
		vmf.flags = FAULT_FLAG_ALLOW_RETRY;
		vmf.gfp_mask = GFP_HIGHUSER_MOVABLE;
		vmf.pmd = pmd;
		vmf.ptl = ptl;
		/* The fault maps the table again itself. */
		pte_unmap(pte);
		pte = nullptr;
		ret = do_swap_page(&vmf);
		/* It let go of the mmap lock. */
		if (ret & VM_FAULT_RETRY) {
			result = SCAN_PAGE_LOCK;
			goto out;
		}
		// Unlike a retry, an error leaves the mmap lock held, so it has to be released here for
		// the caller to find the same state on both paths.
		if (ret & VM_FAULT_ERROR) {
			mmap_read_unlock(mm);
			result = SCAN_FAIL;
			goto out;
		}
		swapped_in++;
	}
	if (pte)
		pte_unmap(pte);
	/* The new pages must carry no reference of the addition batch. */
	if (swapped_in)
		lru_add_drain();
out:
	trace_mm_collapse_huge_page_swapin(mm, swapped_in, referenced, result);
	return result;
}

// Entered with the mmap lock held for reading, left without it whatever the outcome. The folio is
// allocated unlocked, swapped-out pages are faulted in under the read lock, and the exchange is
// done under the write lock. Each time the lock has been dropped the region and its PMD are
// validated anew.
static int collapse_huge_page(struct mm_struct *mm, unsigned long address, int referenced, int unmapped,
			      struct collapse_control *cc)
{
	LIST_HEAD(isolated);
	struct mmu_notifier_range range;
	struct vm_area_struct *vma;
	struct folio *folio;
	spinlock_t *pmd_ptl, *pte_ptl;
	pmd_t *pmd, _pmd;
	pgtable_t pgtable;
	pte_t *pte;
	int result;

	/* The allocation may compact and reclaim for a long time. */
	mmap_read_unlock(mm);
	result = alloc_charge_folio(&folio, mm, cc);
	if (result != SCAN_SUCCEED)
		goto out_nolock;

	mmap_read_lock(mm);
	result = hugepage_vma_revalidate(mm, address, true, &vma, cc);
	if (result == SCAN_SUCCEED)
		result = find_pmd_or_thp_or_none(mm, address, &pmd);
	if (result != SCAN_SUCCEED) {
		mmap_read_unlock(mm);
		goto out_nolock;
	}
	if (unmapped) {
		/* Swap-in needs only the read lock, and drops it on failure. */
		result = __collapse_huge_page_swapin(mm, vma, address, pmd, referenced);
		if (result != SCAN_SUCCEED)
			goto out_nolock;
	}
	mmap_read_unlock(mm);

	mmap_write_lock(mm);
	// Between the two locks the region may have been unmapped or changed, so the earlier answer no
	// longer counts. The PMD is looked up again as well and must be the same one.
	result = hugepage_vma_revalidate(mm, address, true, &vma, cc);
	if (result != SCAN_SUCCEED)
		goto out_up_write;
	{
		pmd_t *again;

		result = find_pmd_or_thp_or_none(mm, address, &again);
		if (result != SCAN_SUCCEED)
			goto out_up_write;
		if (again != pmd) {
			result = SCAN_FAIL;
			goto out_up_write;
		}
	}
	// The mmap write lock does not stop faults that take just the per-region lock; this does. The
	// anon_vma lock then keeps reverse-map walks away while the PMD is empty.
	vma_start_write(vma);
	anon_vma_lock_write(vma->anon_vma);

	mmu_notifier_range_init(&range, MMU_NOTIFY_CLEAR, 0, mm, address, address + HPAGE_PMD_SIZE);
	mmu_notifier_invalidate_range_start(&range);
	pmd_ptl = pmd_lock(mm, pmd);
	// Empties the PMD entry and flushes the TLB, returning the old value. From here the CPUs
	// cannot reach the small pages through this range, so their contents hold still for the copy.
	_pmd = pmdp_collapse_flush(vma, address, pmd);
	spin_unlock(pmd_ptl);
	mmu_notifier_invalidate_range_end(&range);
	/* No lockless walker still holds the detached table. */
	tlb_remove_table_sync_one();

	// The table is mapped through the local copy _pmd, because the real entry is empty by now.
	pte = pte_offset_map_lock(mm, &_pmd, address, &pte_ptl);
	if (pte) {
		result = __collapse_huge_page_isolate(vma, address, pte, cc, &isolated);
		spin_unlock(pte_ptl);
	} else {
		result = SCAN_PMD_NULL;
	}
	if (unlikely(result != SCAN_SUCCEED)) {
		if (pte)
			pte_unmap(pte);
		spin_lock(pmd_ptl);
		// The locks taken above keep others from filling the entry while it is empty, so something
		// found here would mean that a page table had been overwritten.
		BUG_ON(!pmd_none(*pmd));
		// Nothing in the old table was cleared yet, so linking it back restores the small mappings
		// entirely.
		pmd_populate(mm, pmd, pmd_page(_pmd));
		spin_unlock(pmd_ptl);
		anon_vma_unlock_write(vma->anon_vma);
		goto out_up_write;
	}
	/* The pages are locked and isolated: reverse-map walks skip them. */
	anon_vma_unlock_write(vma->anon_vma);
	__collapse_huge_page_copy(pte, folio, vma, address, pte_ptl, &isolated);
	pte_unmap(pte);

	pgtable = pmd_page(_pmd);
	// The contents must be complete and marked valid before set_pmd_at() below makes the folio
	// visible to other CPUs.
	__folio_mark_uptodate(folio);
	_pmd = pmd_mkhuge(pfn_pmd(folio_pfn(folio), vma->vm_page_prot));
	_pmd = maybe_pmd_mkwrite(pmd_mkdirty(_pmd), vma);
	spin_lock(pmd_ptl);
	BUG_ON(!pmd_none(*pmd));
	folio_add_new_anon_rmap(folio, vma, address, RMAP_EXCLUSIVE);
	folio_add_lru_vma(folio, vma);
	// The emptied page table is not freed but kept with the huge entry, so that a later split back
	// into small entries need not allocate one.
	pgtable_trans_huge_deposit(mm, pmd, pgtable);
	set_pmd_at(mm, address, pmd, _pmd);
	deferred_split_folio(folio, false);
	spin_unlock(pmd_ptl);
	// The mapping owns the allocation's reference now; clearing the pointer keeps the exit path
	// from dropping it.
	folio = nullptr;
	result = SCAN_SUCCEED;
out_up_write:
	mmap_write_unlock(mm);
out_nolock:
	if (folio)
		folio_put(folio);
	trace_mm_collapse_huge_page(mm, result == SCAN_SUCCEED, result);
	return result;
}

/* Whether the range is worth collapsing; on success collapses it, which
 * releases the mmap lock (*mmap_locked becomes false). */
static int hpage_collapse_scan_pmd(struct mm_struct *mm, struct vm_area_struct *vma, unsigned long address,
				   bool *mmap_locked, struct collapse_control *cc)
{
	// This pass only looks and takes no page locks or references, so its findings are hints that
	// spare a costly allocation. collapse_huge_page() checks them again before changing anything.
	int none_or_zero = 0, shared = 0, unmapped = 0, referenced = 0, result;
	struct page *last = nullptr;
	bool writable = false;
	spinlock_t *ptl;
	pmd_t *pmd;
	pte_t *pte;

	result = find_pmd_or_thp_or_none(mm, address, &pmd);
	if (result != SCAN_SUCCEED)
		goto out;
	collapse_control_reset(cc);
	pte = pte_offset_map_lock(mm, pmd, address, &ptl);
	if (!pte) {
		result = SCAN_PMD_NULL;
		goto out;
	}
	result = SCAN_SUCCEED;
	for (unsigned long i = 0, addr = address; i < HPAGE_PMD_NR; i++, addr += PAGE_SIZE) {
		pte_t pteval = ptep_get(pte + i);
		struct folio *folio;
		struct page *page;

		if (!pte_none(pteval) && !pte_present(pteval)) {
			++unmapped;
			// The thread accepts up to khugepaged_max_ptes_swap swapped-out pages, 64 by default
			// with 512 to a range, as each may cost a read from swap. Advice accepts any number.
			if (!cc->is_khugepaged || unmapped <= (int)khugepaged_max_ptes_swap) {
				if (pte_swp_uffd_wp(pteval)) {
					result = SCAN_PTE_UFFD_WP;
					break;
				}
				/* Brought back in before the collapse. */
				continue;
			}
			count_vm_event(THP_SCAN_EXCEED_SWAP_PTE);
			result = SCAN_EXCEED_SWAP_PTE;
			break;
		}
		if (pte_none(pteval) || is_zero_pfn(pte_pfn(pteval))) {
			++none_or_zero;
			if (!userfaultfd_armed(vma) && (!cc->is_khugepaged || none_or_zero <= (int)khugepaged_max_ptes_none))
				continue;
			count_vm_event(THP_SCAN_EXCEED_NONE_PTE);
			result = SCAN_EXCEED_NONE_PTE;
			break;
		}
		if (pte_uffd_wp(pteval)) {
			result = SCAN_PTE_UFFD_WP;
			break;
		}
		if (pte_write(pteval))
			writable = true;
		page = vm_normal_page(vma, addr, pteval);
		if (!page) {
			result = SCAN_PAGE_NULL;
			break;
		}
		// A folio that is already large passes here but is refused with SCAN_PAGE_COMPOUND during
		// isolation.
		folio = page_folio(page);
		last = &folio->page;
		if (!folio_test_anon(folio)) {
			result = SCAN_PAGE_ANON;
			break;
		}
		if (folio_likely_mapped_shared(folio)) {
			++shared;
			if (cc->is_khugepaged && shared > (int)khugepaged_max_ptes_shared) {
				count_vm_event(THP_SCAN_EXCEED_SHARED_PTE);
				result = SCAN_EXCEED_SHARED_PTE;
				break;
			}
		}
		result = scan_folio_node(folio, cc);
		if (result != SCAN_SUCCEED)
			break;
		if (folio_test_locked(folio)) {
			result = SCAN_PAGE_LOCK;
			break;
		}
		if (!is_refcount_suitable(folio)) {
			result = SCAN_PAGE_COUNT;
			break;
		}
		if (cc->is_khugepaged && pte_referenced(pteval, folio))
			referenced++;
	}
	if (result == SCAN_SUCCEED) {
		if (!writable)
			result = SCAN_PAGE_RO;
		else if (cc->is_khugepaged && (!referenced || (unmapped && referenced < (int)HPAGE_PMD_NR / 2)))
			result = SCAN_LACK_REFERENCED_PAGE;
	}
	pte_unmap_unlock(pte, ptl);
	if (result == SCAN_SUCCEED) {
		// The table lock had to go first, since the collapse sleeps. collapse_huge_page() returns
		// without the mmap lock even when it fails, and the caller learns this through
		// *mmap_locked.
		result = collapse_huge_page(mm, address, referenced, unmapped, cc);
		*mmap_locked = false;
	}
out:
	trace_mm_khugepaged_scan_pmd(mm, last, writable, referenced, none_or_zero, result, unmapped);
	return result;
}

/* ---- shared-memory file ranges ---- */

/* Maps the huge folio of page with one PMD entry; the mmap lock is held. */
static int set_huge_pmd(struct vm_area_struct *vma, unsigned long addr, pmd_t *pmd, struct page *page)
{
	struct vm_fault vmf = {};

	// The lock keeps the region alive while the entry is made. Once do_set_pmd() has succeeded,
	// the mapping gets its own folio reference below, apart from the one the caller holds.
	mmap_assert_locked(vma->vm_mm);
	vmf.vma = vma;
	vmf.address = addr;
	vmf.pmd = pmd;
	vmf.flags = 0;
	if (do_set_pmd(&vmf, page))
		return SCAN_FAIL;
	folio_get(page_folio(page));
	return SCAN_SUCCEED;
}

/* Frees a detached page table once no lockless walker can hold it. */
static void free_detached_table(struct mm_struct *mm, pmd_t pmdval)
{
	// The table is no longer part of the address space and leaves its accounting at once, while
	// the memory itself is released in a deferred way for the sake of walkers that may still be
	// reading it.
	mm_dec_nr_ptes(mm);
	pte_free_defer(mm, pmd_page(pmdval));
}

/* Whether entry i of the table may be kept out of the huge mapping: an
 * empty entry. A non-present one, or one mapping anything but page i of
 * the folio, refuses the conversion. */
static int check_pte_of_folio(struct vm_area_struct *vma, unsigned long addr, pte_t ptent, struct folio *folio,
			      unsigned long i, struct page **page)
{
	*page = nullptr;
	if (pte_none(ptent))
		return SCAN_SUCCEED;
	if (!pte_present(ptent))
		return SCAN_PTE_NON_PRESENT;
	*page = vm_normal_page(vma, addr, ptent);
	if (WARN_ON_ONCE(*page && is_zone_device_page(*page)))
		*page = nullptr;
	// The position matters as well as the folio: entry 5 must map page 5, or a single huge entry
	// would show different contents at that address. A special mapping gives a null page and is
	// refused here too.
	if (*page != folio_page(folio, i))
		return SCAN_FAIL;
	return SCAN_SUCCEED;
}

// Removes the small entries of a range whose file pages are one huge folio already, and maps it
// with one PMD if install_pmd is set. The first pass over the table merely checks, so a range that
// does not fit is left untouched; the second checks again, since the lock was dropped in between,
// and clears. The caller holds the mmap lock.
int collapse_pte_mapped_thp(struct mm_struct *mm, unsigned long addr, bool install_pmd)
{
	struct mmu_notifier_range range;
	bool notified = false;
	unsigned long haddr = addr & HPAGE_PMD_MASK;
	struct vm_area_struct *vma = vma_lookup(mm, haddr);
	struct folio *folio;
	pte_t *start_pte, *pte;
	pmd_t *pmd, pgt_pmd;
	spinlock_t *pml = nullptr, *ptl;
	int nr_ptes = 0, result = SCAN_FAIL;
	unsigned long i;

	mmap_assert_locked(mm);
	// The region is looked up here rather than passed in, so callers may take the mmap lock just
	// before the call without validating anything themselves.
	if (!vma || !vma->vm_file || !range_in_vma(vma, haddr, haddr + HPAGE_PMD_SIZE))
		return SCAN_VMA_CHECK;
	result = find_pmd_or_thp_or_none(mm, haddr, &pmd);
	if (result == SCAN_PMD_MAPPED)
		return result;
	/* A huge folio already in the cache would be mapped by a fault
	 * whatever the switches say. */
	if (!thp_vma_allowable_order(vma, vma->vm_flags, 0, PMD_ORDER))
		return SCAN_VMA_CHECK;
	if (userfaultfd_wp(vma))
		return SCAN_PTE_UFFD_WP;

	// The folio lock is held until drop_folio: faults that want to map pages of this folio wait on
	// it, which keeps new small entries of it from appearing.
	folio = filemap_lock_folio(vma->vm_file->f_mapping, linear_page_index(vma, haddr));
	if (IS_ERR(folio))
		return SCAN_PAGE_NULL;
	// The folio may have been split or replaced since the scan saw a huge one, so its size is
	// checked under the lock.
	if (folio_order(folio) != HPAGE_PMD_ORDER) {
		result = SCAN_PAGE_COMPOUND;
		goto drop_folio;
	}

	result = find_pmd_or_thp_or_none(mm, haddr, &pmd);
	switch (result) {
	case SCAN_SUCCEED:
		break;
	case SCAN_PMD_NONE:
		/* The table is gone already: only the PMD is left to make. */
		goto maybe_install_pmd;
	default:
		goto drop_folio;
	}

	result = SCAN_FAIL;
	start_pte = pte_offset_map_lock(mm, pmd, haddr, &ptl);
	if (!start_pte)
		goto drop_folio;
	for (i = 0, addr = haddr, pte = start_pte; i < HPAGE_PMD_NR; i++, addr += PAGE_SIZE, pte++) {
		struct page *page;

		result = check_pte_of_folio(vma, addr, ptep_get(pte), folio, i, &page);
		if (result != SCAN_SUCCEED)
			break;
	}
	pte_unmap_unlock(start_pte, ptl);
	if (result != SCAN_SUCCEED)
		goto drop_folio;

	mmu_notifier_range_init(&range, MMU_NOTIFY_CLEAR, 0, mm, haddr, haddr + HPAGE_PMD_SIZE);
	mmu_notifier_invalidate_range_start(&range);
	notified = true;
	/* A fill of a private armed region may add an entry without the
	 * page cache: the PMD lock is kept from here to the clearing. */
	if (userfaultfd_armed(vma) && !(vma->vm_flags & VM_SHARED))
		pml = pmd_lock(mm, pmd);
	start_pte = pte_offset_map_nolock(mm, pmd, haddr, &ptl);
	if (!start_pte)
		goto abort;
	if (!pml)
		spin_lock(ptl);
	else if (ptl != pml)
		spin_lock_nested(ptl, SINGLE_DEPTH_NESTING);

	for (i = 0, addr = haddr, pte = start_pte; i < HPAGE_PMD_NR; i++, addr += PAGE_SIZE, pte++) {
		struct page *page;

		result = check_pte_of_folio(vma, addr, ptep_get(pte), folio, i, &page);
		if (result != SCAN_SUCCEED)
			goto abort_unmap;
		if (!page)
			continue;
		/* The PMD flush below covers these entries too. */
		ptep_get_and_clear(mm, addr, pte);
		folio_remove_rmap_pte(folio, page, vma);
		nr_ptes++;
	}
	pte_unmap(start_pte);
	if (!pml)
		spin_unlock(ptl);

	if (nr_ptes) {
		// Each cleared entry held one reference and one count of file memory; they are given back
		// in one step. The page cache and this function still hold the folio.
		folio_ref_sub(folio, nr_ptes);
		add_mm_counter(mm, mm_counter_file(folio), -(long)nr_ptes);
	}
	if (!pml)
		pml = pmd_lock(mm, pmd);
	if (ptl != pml)
		spin_lock_nested(ptl, SINGLE_DEPTH_NESTING);
	pgt_pmd = pmdp_collapse_flush(vma, haddr, pmd);
	if (ptl != pml)
		spin_unlock(ptl);
	spin_unlock(pml);
	mmu_notifier_invalidate_range_end(&range);
	free_detached_table(mm, pgt_pmd);

maybe_install_pmd:
	// The thread passes false and leaves the huge mapping to the next fault. Advice passes true,
	// so that the range is mapped when the call returns.
	result = install_pmd ? set_huge_pmd(vma, haddr, pmd, &folio->page) : SCAN_SUCCEED;
drop_folio:
	folio_unlock(folio);
	folio_put(folio);
	return result;

abort_unmap:
	/* Entries already cleared stay cleared: they fault back in. */
	if (nr_ptes) {
		// The entries were cleared without a flush. On this path no PMD flush follows, so stale
		// translations are removed here before the references they relied on are dropped.
		flush_tlb_mm(mm);
		folio_ref_sub(folio, nr_ptes);
		add_mm_counter(mm, mm_counter_file(folio), -(long)nr_ptes);
	}
	pte_unmap(start_pte);
	if (ptl != pml)
		spin_unlock(ptl);
abort:
	if (pml)
		spin_unlock(pml);
	if (notified)
		mmu_notifier_invalidate_range_end(&range);
	goto drop_folio;
}

/* Removes the page tables over [pgoff, pgoff + 512) in every mapping of
 * the file that can fault the new huge folio in again. The huge folio is
 * locked, so no small mapping of the range appears meanwhile. */
static void retract_page_tables(struct address_space *mapping, pgoff_t pgoff)
{
	struct vm_area_struct *vma;

	down_read(&mapping->i_mmap_rwsem);
	vma_interval_tree_foreach(vma, &mapping->i_mmap, pgoff, pgoff)
	{
		struct mmu_notifier_range range;
		struct mm_struct *mm;
		unsigned long addr;
		pmd_t *pmd, pgt_pmd;
		spinlock_t *pml, *ptl;
		bool skipped_uffd = false;

		/* A written private mapping keeps its copies. */
		if (READ_ONCE(vma->anon_vma))
			continue;
		// The address at which this region shows page pgoff. With 4 KiB pages, vm_start
		// 0x40000000, vm_pgoff 0 and pgoff 512 it is 0x40200000. If that is not aligned to a huge
		// page, or the region ends before the huge page does, the table serves other pages too and
		// has to stay.
		addr = vma->vm_start + ((pgoff - vma->vm_pgoff) << PAGE_SHIFT);
		if (addr & ~HPAGE_PMD_MASK || vma->vm_end < addr + HPAGE_PMD_SIZE)
			continue;
		mm = vma->vm_mm;
		// Success means that a page table hangs below the PMD. An empty or already huge entry
		// leaves nothing to remove.
		if (find_pmd_or_thp_or_none(mm, addr, &pmd) != SCAN_SUCCEED)
			continue;
		if (hpage_collapse_test_exit(mm))
			continue;
		/* Its table may hold write-protect markers. */
		if (userfaultfd_wp(vma))
			continue;

		mmu_notifier_range_init(&range, MMU_NOTIFY_CLEAR, 0, mm, addr, addr + HPAGE_PMD_SIZE);
		mmu_notifier_invalidate_range_start(&range);
		pml = pmd_lock(mm, pmd);
		ptl = pte_lockptr(mm, pmd);
		// Depending on the configuration both names may mean one lock, and taking it twice would
		// deadlock. Holding both keeps entries from being added while the table is detached.
		if (ptl != pml)
			spin_lock_nested(ptl, SINGLE_DEPTH_NESTING);
		/* Checked again: userfaultfd may have come in without the mmap
		 * lock. */
		if (unlikely(vma->anon_vma || userfaultfd_wp(vma)))
			skipped_uffd = true;
		else
			pgt_pmd = pmdp_collapse_flush(vma, addr, pmd);
		if (ptl != pml)
			spin_unlock(ptl);
		spin_unlock(pml);
		mmu_notifier_invalidate_range_end(&range);
		if (!skipped_uffd)
			free_detached_table(mm, pgt_pmd);
	}
	up_read(&mapping->i_mmap_rwsem);
}

/* Clears the retry markers left in the range's empty slots. */
static void clear_retry_markers(struct xa_state *xas, pgoff_t start, pgoff_t end)
{
	void *entry;

	xas_set(xas, start);
	xas_for_each(xas, entry, end - 1) {
		if (entry == XA_RETRY_ENTRY)
			xas_store(xas, nullptr);
	}
}

// Replaces the file's pages in [start, end) by one huge folio. The old folios are locked, isolated
// and unmapped one after another, copied, and finally exchanged by a single store into the page
// cache. Until that store a failure goes to rollback and the old folios stay in use. It allocates
// and sleeps, and its caller holds no mmap lock.
static int collapse_file(struct mm_struct *mm, unsigned long addr, struct file *file, pgoff_t start,
			 struct collapse_control *cc)
{
	struct address_space *mapping = file->f_mapping;
	struct inode *inode = mapping->host;
	pgoff_t index = 0, end = start + HPAGE_PMD_NR;
	struct folio *folio, *tmp, *new_folio;
	long nr_none = 0;
	bool xa_locked = false;
	LIST_HEAD(pagelist);
	XA_STATE_ORDER(xas, &mapping->i_pages, start, HPAGE_PMD_ORDER);
	int nr;
	int result;

	result = alloc_charge_folio(&new_folio, mm, cc);
	if (result != SCAN_SUCCEED)
		goto out;

	// Locked and set up before it can be found, so a lookup that meets it after the store waits
	// until the work is finished.
	__folio_set_locked(new_folio);
	__folio_set_swapbacked(new_folio);
	new_folio->index = start;
	new_folio->mapping = mapping;

	/* Slots for the whole range first, so that the stores below never
	 * allocate under the lock. */
	for (;;) {
		xas_lock_irq(&xas);
		xas_create_range(&xas);
		if (!xas_error(&xas))
			break;
		xas_unlock_irq(&xas);
		// Memory for the tree is allocated with the lock dropped, then the attempt is repeated. A
		// false return means that no progress is possible, so the collapse gives up.
		if (!xas_nomem(&xas, GFP_KERNEL)) {
			result = SCAN_FAIL;
			goto rollback;
		}
	}
	xa_locked = true;

	for (index = start; index < end;) {
		xas_set(&xas, index);
		folio = (struct folio *)xas_load(&xas);

		VM_BUG_ON(index != xas.xa_index);
		if (!folio) {
			// A hole at the very start leads to a look ahead: if nothing at all is left up to end
			// - 1, the range was truncated or punched out after the scan and there is nothing to
			// collapse.
			if (index == start) {
				if (!xas_next_entry(&xas, end - 1)) {
					result = SCAN_TRUNCATED;
					goto xa_locked_fail;
				}
			}
			nr_none++;
			index++;
			continue;
		}
		if (xa_is_value(folio) || !folio_test_uptodate(folio)) {
			xas_unlock_irq(&xas);
			xa_locked = false;
			/* Swapped out or fallocated: brought in, never made. */
			if (shmem_get_folio(inode, index, 0, &folio, SGP_NOALLOC)) {
				result = SCAN_FAIL;
				goto xa_unlocked;
			}
			/* Isolation needs it off the per-CPU addition batch. */
			if (!folio_test_lru(folio))
				lru_add_drain();
		} else if (!folio_trylock(folio)) {
			result = SCAN_PAGE_LOCK;
			goto xa_locked_fail;
		} else {
			// The reference is taken while the tree lock still pins the entry; after the unlock
			// the folio could otherwise be freed.
			folio_get(folio);
			xas_unlock_irq(&xas);
			xa_locked = false;
		}

		/* The folio is locked and referenced from here. */
		if (!folio_test_uptodate(folio)) {
			result = SCAN_FAIL;
			goto out_unlock;
		}
		// Somebody else made the huge folio in the meantime. The result tells the caller to deal
		// with the mappings instead.
		if (folio_order(folio) == HPAGE_PMD_ORDER && folio->index == start) {
			result = SCAN_PTE_MAPPED_HUGEPAGE;
			goto out_unlock;
		}
		// Truncation may have removed the folio before its lock was obtained. Under the lock its
		// mapping can no longer change.
		if (folio_mapping(folio) != mapping) {
			result = SCAN_TRUNCATED;
			goto out_unlock;
		}
		if (!folio_isolate_lru(folio)) {
			result = SCAN_DEL_PAGE_LRU;
			goto out_unlock;
		}
		// Private data would hold a further reference and make the count below fail, so it is
		// released first or the folio is given up.
		if (!filemap_release_folio(folio, GFP_KERNEL)) {
			result = SCAN_PAGE_HAS_PRIVATE;
			folio_putback_lru(folio);
			goto out_unlock;
		}
		if (folio_mapped(folio))
			try_to_unmap(folio, TTU_IGNORE_MLOCK | TTU_BATCH_FLUSH);

		xas_lock_irq(&xas);
		xa_locked = true;
		/* The scan's, the cache's and the isolation's references: any
		 * other user must find it in the cache and wait on its lock. */
		if (folio_ref_count(folio) != 2 + (int)folio_nr_pages(folio)) {
			result = SCAN_PAGE_COUNT;
			xas_unlock_irq(&xas);
			xa_locked = false;
			folio_putback_lru(folio);
			goto out_unlock;
		}
		list_add_tail(&folio->lru, &pagelist);
		index += folio_nr_pages(folio);
		continue;
out_unlock:
		folio_unlock(folio);
		// Drops the lock and reference of the folio that failed. It is not on pagelist yet, so
		// rollback would miss it.
		folio_put(folio);
		goto xa_unlocked;
	}
	goto xa_locked_done;

xa_locked_fail:
xa_locked_done:
	if (xa_locked) {
		xas_unlock_irq(&xas);
		xa_locked = false;
	}
xa_unlocked:
	// The unmapping above only queued its TLB flushes. They must be finished before the copy, or a
	// CPU with a stale entry could still write to an old page and the write would be lost.
	try_to_unmap_flush();
	// The holes become real pages of the file and need to be charged to it. When that fails, or an
	// earlier step did, nothing was charged, so nr_none is zeroed to keep rollback from giving
	// back what was not taken.
	if (result == SCAN_SUCCEED && nr_none && !shmem_charge(inode, nr_none))
		result = SCAN_FAIL;
	if (result != SCAN_SUCCEED) {
		nr_none = 0;
		goto rollback;
	}

	/* Copy, holes cleared. */
	index = start;
	// Walks the old folios in file order and clears the gaps. With start 512 and single-page
	// folios at 512 and 520, page 0 is copied, pages 1 to 7 are cleared, page 8 is copied, and the
	// loop after this one clears pages 9 to 511.
	list_for_each_entry(folio, &pagelist, lru) {
		for (; index < folio->index; index++)
			memset(page_address(folio_page(new_folio, index - start)), 0, PAGE_SIZE);
		nr = (int)folio_nr_pages(folio);
		for (int i = 0; i < nr; i++, index++) {
			struct page *dst = folio_page(new_folio, index - start);

			// A nonzero return reports a hardware memory error in the source page. The page cache
			// still holds the old folios, so the collapse can be abandoned here without loss.
			if (copy_mc_user_highpage(dst, folio_page(folio, i), 0, nullptr)) {
				result = SCAN_COPY_MC;
				goto rollback;
			}
		}
	}
	for (; index < end; index++)
		memset(page_address(folio_page(new_folio, index - start)), 0, PAGE_SIZE);

	if (nr_none) {
		struct vm_area_struct *vma;
		long nr_none_check = 0;

		/* Holes become busy rather than missing, for lookups and for
		 * userfaultfd registration alike. */
		down_read(&mapping->i_mmap_rwsem);
		xas_lock_irq(&xas);
		xas_set(&xas, start);
		// The tree lock was dropped during the copy, so the holes are counted again while they are
		// being filled. A lower count than before means that a page was added to a hole meanwhile,
		// and storing the huge folio would discard it.
		for (index = start; index < end; index++) {
			if (!xas_next(&xas)) {
				xas_store(&xas, XA_RETRY_ENTRY);
				if (xas_error(&xas)) {
					result = SCAN_STORE_FAILED;
					goto immap_locked;
				}
				nr_none_check++;
			}
		}
		if (nr_none != nr_none_check) {
			result = SCAN_PAGE_FILLED;
			goto immap_locked;
		}
		/* An owner of missing-page events may be waiting on a hole. */
		vma_interval_tree_foreach(vma, &mapping->i_mmap, start, end - 1)
		{
			if (userfaultfd_missing(vma)) {
				result = SCAN_EXCEED_NONE_PTE;
				goto immap_locked;
			}
		}
immap_locked:
		up_read(&mapping->i_mmap_rwsem);
		if (result != SCAN_SUCCEED) {
			// The markers must go before the tree lock is released, or later lookups of these
			// holes would keep retrying.
			clear_retry_markers(&xas, start, end);
			xas_unlock_irq(&xas);
			goto rollback;
		}
	} else {
		// Both branches arrive below with the tree lock held, and it is not dropped before the
		// store: nothing can slip into the range after the last check.
		xas_lock_irq(&xas);
	}

	__lruvec_stat_mod_folio(new_folio, NR_SHMEM_THPS, (int)HPAGE_PMD_NR);
	// The pages of the old folios were already counted as file and shared memory, so just the
	// former holes are added.
	if (nr_none) {
		__lruvec_stat_mod_folio(new_folio, NR_FILE_PAGES, (int)nr_none);
		__lruvec_stat_mod_folio(new_folio, NR_SHMEM, (int)nr_none);
	}
	/* Up to date before anyone can see it: not an unwritten fallocated
	 * page. One reference per page for the cache. */
	folio_mark_uptodate(new_folio);
	// The allocation gave one reference. Adding 511 for a range of 512 makes one per page, the
	// number that is_refcount_suitable() expects of a folio in the page cache.
	folio_ref_add(new_folio, (int)HPAGE_PMD_NR - 1);
	folio_mark_dirty(new_folio);
	folio_add_lru(new_folio);

	// A single entry of huge order takes the place of the separate slots, so from here a lookup of
	// an index in the range finds the new folio.
	xas_set_order(&xas, start, HPAGE_PMD_ORDER);
	xas_store(&xas, new_folio);
	WARN_ON_ONCE(xas_error(&xas));
	xas_unlock_irq(&xas);

	retract_page_tables(mapping, start);
	// For advice this sends madvise_collapse() on to install the huge mapping in the calling
	// address space; the thread counts the collapse as done.
	if (cc && !cc->is_khugepaged)
		result = SCAN_PTE_MAPPED_HUGEPAGE;
	folio_unlock(new_folio);

	list_for_each_entry_safe(folio, tmp, &pagelist, lru) {
		list_del(&folio->lru);
		folio->mapping = nullptr;
		folio_clear_active(folio);
		clear_bit(PG_unevictable, &folio->flags);
		folio_unlock(folio);
		// A single-page folio has three references here: the scan's, the isolation's and the
		// cache's. Two are subtracted at once and the put drops the last, which frees the folio
		// unless somebody gained a passing reference.
		folio_ref_sub(folio, 1 + (int)folio_nr_pages(folio));
		folio_put(folio);
	}
	goto out;

// Takes back the charge for the holes and returns the old folios to the LRU, unlocked and still in
// the page cache. They were unmapped, so their users fault them in again. The new folio was not
// published and is dropped.
rollback:
	if (nr_none) {
		xas_lock_irq(&xas);
		mapping->nrpages -= nr_none;
		xas_unlock_irq(&xas);
		shmem_uncharge(inode, nr_none);
	}
	list_for_each_entry_safe(folio, tmp, &pagelist, lru) {
		list_del(&folio->lru);
		folio_unlock(folio);
		folio_putback_lru(folio);
		folio_put(folio);
	}
	new_folio->mapping = nullptr;
	folio_unlock(new_folio);
	folio_put(new_folio);
out:
	trace_mm_khugepaged_collapse_file(mm, new_folio, index, addr, true, file, HPAGE_PMD_NR, result);
	return result;
}

// Judges a file range from the page cache alone, under RCU and without folio references, so its
// findings are hints that collapse_file() checks again under locks. The caller holds the file, not
// the mmap lock.
static int hpage_collapse_scan_file(struct mm_struct *mm, unsigned long addr, struct file *file, pgoff_t start,
				    struct collapse_control *cc)
{
	struct folio *folio = nullptr;
	struct address_space *mapping = file->f_mapping;
	XA_STATE(xas, &mapping->i_pages, start);
	int present = 0, swap = 0;
	int result = SCAN_SUCCEED;
	void *entry;

	collapse_control_reset(cc);
	rcu_read_lock();
	xas_for_each(&xas, entry, start + HPAGE_PMD_NR - 1) {
		if (xas_retry(&xas, entry))
			continue;
		if (xa_is_value(entry)) {
			// One swap entry may stand for several pages: an entry of order 4 adds 16.
			swap += 1 << xas_get_order(&xas);
			if (cc->is_khugepaged && swap > (int)khugepaged_max_ptes_swap) {
				result = SCAN_EXCEED_SWAP_PTE;
				count_vm_event(THP_SCAN_EXCEED_SWAP_PTE);
				break;
			}
			continue;
		}
		folio = static_cast<struct folio *>(entry);
		if (folio_order(folio) == HPAGE_PMD_ORDER && folio->index == start) {
			/* Already one huge folio: its mappings are left to do. */
			result = SCAN_PTE_MAPPED_HUGEPAGE;
			break;
		}
		result = scan_folio_node(folio, cc);
		if (result != SCAN_SUCCEED)
			break;
		if (!is_refcount_suitable(folio)) {
			result = SCAN_PAGE_COUNT;
			break;
		}
		present += (int)folio_nr_pages(folio);
		if (need_resched()) {
			// The tree position must be given up before the RCU section ends, as the node it
			// points to may be freed during the reschedule. The walk then resumes from the index.
			xas_pause(&xas);
			rcu_read_unlock();
			cond_resched();
			rcu_read_lock();
		}
	}
	rcu_read_unlock();

	if (result == SCAN_SUCCEED) {
		// Holes are not visited by the walk, so the limit is checked through the pages found. With
		// a limit of 500 at least 12 of 512 must be present; with the default 511 one is enough.
		// Swapped-out pages do not count as present.
		if (cc->is_khugepaged && present < (int)(HPAGE_PMD_NR - khugepaged_max_ptes_none)) {
			result = SCAN_EXCEED_NONE_PTE;
			count_vm_event(THP_SCAN_EXCEED_NONE_PTE);
		} else {
			result = collapse_file(mm, addr, file, start, cc);
		}
	}
	trace_mm_khugepaged_scan_file(mm, folio, file, present, swap, result);
	return result;
}

/* ---- the thread ---- */

static void collect_mm_slot(struct khugepaged_mm_slot *slot)
{
	struct mm_struct *mm = slot->mm;

	if (hpage_collapse_test_exit(mm)) {
		list_del(&slot->mm_node);
		clear_bit(MMF_VM_HUGEPAGE, &mm->flags);
		kmem_cache_free(mm_slot_cache, slot);
		mmdrop(mm);
	}
}

// Scans one address space from the cursor on and returns the progress made, in pages plus a small
// charge for skipped regions. It stops when the budget is used up, the space ends or exits, or a
// range cost it the mmap lock; the next call goes on from the cursor. *result is that of the last
// range tried.
static unsigned int khugepaged_scan_mm_slot(unsigned int pages, int *result, struct collapse_control *cc)
{
	struct khugepaged_mm_slot *slot;
	struct vm_area_struct *vma = nullptr;
	struct mm_struct *mm;
	unsigned int progress = 0;

	spin_lock(&khugepaged_mm_lock);
	if (khugepaged_scan.mm_slot) {
		slot = khugepaged_scan.mm_slot;
	} else {
		slot = list_first_entry(&khugepaged_scan.mm_head, struct khugepaged_mm_slot, mm_node);
		khugepaged_scan.address = 0;
		khugepaged_scan.mm_slot = slot;
	}
	spin_unlock(&khugepaged_mm_lock);

	mm = slot->mm;
	// The thread does not wait for a busy address space. vma is still null at this point, so the
	// code at the end treats the space as finished and moves on to the next slot.
	if (unlikely(!mmap_read_trylock(mm)))
		goto breakouterloop_mmap_lock;
	progress++;
	if (unlikely(hpage_collapse_test_exit_or_disable(mm)))
		goto breakouterloop;
	{
		VMA_ITERATOR(vmi, mm, khugepaged_scan.address);

		for_each_vma(vmi, vma) {
			unsigned long hstart, hend;

			cond_resched();
			if (unlikely(hpage_collapse_test_exit_or_disable(mm))) {
				progress++;
				break;
			}
			if (!thp_vma_allowable_order(vma, vma->vm_flags, TVA_ENFORCE_SYSFS, PMD_ORDER)) {
				progress++;
				continue;
			}
			// Just the huge pages lying wholly inside the region count. A region from 3 MiB to 9
			// MiB gives hstart 4 MiB and hend 8 MiB, thus two ranges; a region too small for one
			// gives none.
			hstart = round_up(vma->vm_start, HPAGE_PMD_SIZE);
			hend = round_down(vma->vm_end, HPAGE_PMD_SIZE);
			if (khugepaged_scan.address > hend) {
				progress++;
				continue;
			}
			if (khugepaged_scan.address < hstart)
				khugepaged_scan.address = hstart;
			while (khugepaged_scan.address < hend) {
				bool mmap_locked = true;

				cond_resched();
				if (unlikely(hpage_collapse_test_exit_or_disable(mm)))
					goto breakouterloop;
				if (!vma_is_anonymous(vma)) {
					// The file reference keeps the file alive after the mmap lock is dropped, when
					// the region may go away. File and offset are read before the unlock because
					// vma must not be used after it.
					struct file *file = get_file(vma->vm_file);
					pgoff_t pgoff = linear_page_index(vma, khugepaged_scan.address);

					mmap_read_unlock(mm);
					mmap_locked = false;
					*result = hpage_collapse_scan_file(mm, khugepaged_scan.address, file, pgoff, cc);
					fput(file);
					if (*result == SCAN_PTE_MAPPED_HUGEPAGE) {
						mmap_read_lock(mm);
						if (hpage_collapse_test_exit_or_disable(mm))
							goto breakouterloop;
						*result = collapse_pte_mapped_thp(mm, khugepaged_scan.address, false);
						if (*result == SCAN_PMD_MAPPED)
							*result = SCAN_SUCCEED;
						mmap_read_unlock(mm);
					}
				} else {
					*result = hpage_collapse_scan_pmd(mm, vma, khugepaged_scan.address, &mmap_locked, cc);
				}
				if (*result == SCAN_SUCCEED)
					++khugepaged_pages_collapsed;
				khugepaged_scan.address += HPAGE_PMD_SIZE;
				// A range costs its full size whatever came of it, so the default budget of 4096
				// pages covers about eight ranges per pass.
				progress += HPAGE_PMD_NR;
				// With the lock gone the region iterator is no longer valid, so the walk ends
				// here. vma is not null, which keeps the cursor on this slot.
				if (!mmap_locked)
					goto breakouterloop_mmap_lock;
				if (progress >= pages)
					goto breakouterloop;
			}
		}
	}
breakouterloop:
	mmap_read_unlock(mm);
breakouterloop_mmap_lock:
	spin_lock(&khugepaged_mm_lock);
	/* Done with this space, or it exited: on to the next. */
	if (hpage_collapse_test_exit(mm) || !vma) {
		struct khugepaged_mm_slot *next = nullptr;

		if (!list_is_last(&slot->mm_node, &khugepaged_scan.mm_head))
			next = list_next_entry(slot, mm_node);
		// The cursor moves before collect_mm_slot() may free the slot. Reaching the end of the
		// list leaves it null, which counts as a full scan and makes the next call begin at the
		// head.
		khugepaged_scan.mm_slot = next;
		khugepaged_scan.address = 0;
		if (!next)
			khugepaged_full_scans++;
		collect_mm_slot(slot);
	}
	spin_unlock(&khugepaged_mm_lock);
	return progress;
}

static bool khugepaged_has_work(void) { return !list_empty(&khugepaged_scan.mm_head) && hugepage_pmd_enabled(); }

static bool khugepaged_should_wakeup(void)
{
	return kthread_should_stop() || time_after_eq(jiffies, khugepaged_sleep_expire);
}

// Sleeps the configured time between passes while there is work, and until woken when nothing is
// registered. A sleep time of 0 returns at once, so the passes follow each other directly.
static void khugepaged_wait_work(void)
{
	if (khugepaged_has_work()) {
		unsigned long scan_sleep_jiffies = msecs_to_jiffies(khugepaged_scan_sleep_millisecs);

		if (!scan_sleep_jiffies)
			return;
		khugepaged_sleep_expire = jiffies + scan_sleep_jiffies;
		wait_event_freezable_timeout(khugepaged_wait, khugepaged_should_wakeup(), (long)scan_sleep_jiffies);
		return;
	}
	if (hugepage_pmd_enabled())
		wait_event_freezable(khugepaged_wait, khugepaged_has_work() || kthread_should_stop());
}

static void khugepaged_do_scan(struct collapse_control *cc)
{
	// pass_through_head counts the rounds that find no cursor. The first starts a walk at the head
	// of the list; the second means the list has been walked through, so the pass ends even with
	// budget left. Without this a short list would be scanned over and over.
	unsigned int progress = 0, pass_through_head = 0;
	unsigned int pages = READ_ONCE(khugepaged_pages_to_scan);
	int result = SCAN_SUCCEED;

	// Pages still in per-CPU batches are not on the LRU and would be refused by the scan, so they
	// are flushed there first.
	lru_add_drain_all();
	while (true) {
		cond_resched();
		if (unlikely(kthread_should_stop() || try_to_freeze()))
			break;
		spin_lock(&khugepaged_mm_lock);
		if (!khugepaged_scan.mm_slot)
			pass_through_head++;
		if (khugepaged_has_work() && pass_through_head < 2) {
			spin_unlock(&khugepaged_mm_lock);
			progress += khugepaged_scan_mm_slot(pages - progress, &result, cc);
		} else {
			spin_unlock(&khugepaged_mm_lock);
			progress = pages;
		}
		if (progress >= pages)
			break;
		if (result == SCAN_ALLOC_HUGE_PAGE_FAIL) {
			/* Memory is short: wait before trying again. */
			wait_event_freezable_timeout(khugepaged_wait, kthread_should_stop(),
						     (long)msecs_to_jiffies(khugepaged_alloc_sleep_millisecs));
			break;
		}
	}
}

/* The thread's record: too large for its stack, and there is one thread. */
static struct collapse_control khugepaged_collapse_control = {.is_khugepaged = true};

static int khugepaged(void *none)
{
	// Lets the thread be frozen for system suspend; its sleeps and the scan loop are the points at
	// which it stops. The lowest priority then keeps it out of the way of ordinary work.
	set_freezable();
	set_user_nice(current, 19);
	while (!kthread_should_stop()) {
		khugepaged_do_scan(&khugepaged_collapse_control);
		khugepaged_wait_work();
	}
	// The thread is stopping and may have left the cursor on a slot. If that address space has
	// exited, nobody else will free the slot, so it is collected here; otherwise it stays on the
	// list for a later thread.
	spin_lock(&khugepaged_mm_lock);
	if (khugepaged_scan.mm_slot)
		collect_mm_slot(khugepaged_scan.mm_slot);
	khugepaged_scan.mm_slot = nullptr;
	spin_unlock(&khugepaged_mm_lock);
	return 0;
}

extern "C" void khugepaged_min_free_kbytes_update(void)
{
	mutex_lock(&khugepaged_mutex);
	if (hugepage_pmd_enabled() && khugepaged_thread)
		calculate_min_free_kbytes();
	mutex_unlock(&khugepaged_mutex);
}

// Brings the thread in line with the current settings and may be called repeatedly: it starts a
// missing thread, wakes a running one if address spaces are registered, or stops it when huge
// pages are off.
extern "C" int start_stop_khugepaged(void)
{
	int err = 0;

	mutex_lock(&khugepaged_mutex);
	if (hugepage_pmd_enabled()) {
		if (!khugepaged_thread) {
			khugepaged_thread = kthread_run(khugepaged, nullptr, "khugepaged");
			if (IS_ERR(khugepaged_thread)) {
				pr_err("khugepaged: khugepaged: kthread_run(khugepaged) failed\n");
				err = (int)PTR_ERR(khugepaged_thread);
				// The error pointer must not stay in the variable: later calls test it against
				// null and would take it for a running thread.
				khugepaged_thread = nullptr;
				goto fail;
			}
		}
		if (!list_empty(&khugepaged_scan.mm_head))
			wake_up_interruptible(&khugepaged_wait);
	} else if (khugepaged_thread) {
		kthread_stop(khugepaged_thread);
		khugepaged_thread = nullptr;
	}
fail:
	mutex_unlock(&khugepaged_mutex);
	return err;
}

/* ---- advice ---- */

extern "C" int hugepage_madvise(struct vm_area_struct *vma, unsigned long *vm_flags, int advice)
{
	// Each of the two advices removes the flag of the other, so they do not both stay set.
	// Registration happens at once for ADVICE_HUGEPAGE; withdrawing it does not unregister the
	// address space, as the scan skips regions that are not allowed.
	if (advice == ADVICE_HUGEPAGE) {
		*vm_flags &= ~VM_NOHUGEPAGE;
		*vm_flags |= VM_HUGEPAGE;
		khugepaged_enter_vma(vma, *vm_flags);
	} else if (advice == ADVICE_NOHUGEPAGE) {
		*vm_flags &= ~VM_HUGEPAGE;
		*vm_flags |= VM_NOHUGEPAGE;
	}
	return 0;
}

// Condenses the scan results for user space: -EAGAIN for passing states such as a locked or pinned
// page, where trying again may help, -ENOMEM and -EBUSY for lack of resources, and -EINVAL for a
// range that does not qualify.
static int madvise_collapse_errno(int r)
{
	switch (r) {
	case SCAN_ALLOC_HUGE_PAGE_FAIL:
		return -ENOMEM;
	case SCAN_CGROUP_CHARGE_FAIL:
	case SCAN_EXCEED_NONE_PTE:
		return -EBUSY;
	case SCAN_PAGE_COUNT:
	case SCAN_PAGE_LOCK:
	case SCAN_PAGE_LRU:
	case SCAN_DEL_PAGE_LRU:
	case SCAN_PAGE_FILLED:
		return -EAGAIN;
	default:
		return -EINVAL;
	}
}

// Collapses the huge ranges within [start, end) at once. The caller holds the mmap lock for
// reading and holds it again on return; if it was dropped on the way, *prev is null to say that
// the caller's region pointers are stale.
extern "C" int madvise_collapse(struct vm_area_struct *vma, struct vm_area_struct **prev, unsigned long start,
				unsigned long end)
{
	struct collapse_control *ccp;
	struct mm_struct *mm = vma->vm_mm;
	unsigned long hstart, hend, addr;
	int thps = 0, last_fail = SCAN_FAIL;
	bool mmap_locked = true;

	*prev = vma;
	if (!thp_vma_allowable_order(vma, vma->vm_flags, 0, PMD_ORDER))
		return -EINVAL;
	ccp = static_cast<struct collapse_control *>(kmalloc(sizeof(*ccp), GFP_KERNEL));
	if (!ccp)
		return -ENOMEM;
	// kmalloc() leaves the record uninitialized; the other fields are filled by
	// collapse_control_reset() before they are read.
	ccp->is_khugepaged = false;
	struct collapse_control &cc = *ccp;
	// Keeps the mm_struct valid while the mmap lock is dropped and taken again in the loop.
	mmgrab(mm);
	lru_add_drain_all();
	hstart = round_up(start, HPAGE_PMD_SIZE);
	hend = round_down(end, HPAGE_PMD_SIZE);
	for (addr = hstart; addr < hend; addr += HPAGE_PMD_SIZE) {
		int result = SCAN_FAIL;

		if (!mmap_locked) {
			cond_resched();
			mmap_read_lock(mm);
			mmap_locked = true;
			// The region found now may be another than before, so file and bounds are taken from
			// it anew, and hend is cut back if it ends earlier. The jump on failure skips the
			// relocking, because the lock is already held here.
			result = hugepage_vma_revalidate(mm, addr, false, &vma, &cc);
			if (result != SCAN_SUCCEED) {
				last_fail = result;
				goto out_nolock;
			}
			hend = min(hend, vma->vm_end & HPAGE_PMD_MASK);
		}
		collapse_control_reset(&cc);
		if (!vma_is_anonymous(vma)) {
			struct file *file = get_file(vma->vm_file);
			pgoff_t pgoff = linear_page_index(vma, addr);

			mmap_read_unlock(mm);
			mmap_locked = false;
			result = hpage_collapse_scan_file(mm, addr, file, pgoff, &cc);
			fput(file);
		} else {
			result = hpage_collapse_scan_pmd(mm, vma, addr, &mmap_locked, &cc);
		}
		if (!mmap_locked)
			*prev = nullptr;
handle_result:
		switch (result) {
		case SCAN_SUCCEED:
		case SCAN_PMD_MAPPED:
			++thps;
			break;
		// The file's pages are one huge folio, but this address space does not map it so yet. The
		// mapping is made under a fresh lock and its result goes through the switch again;
		// collapse_pte_mapped_thp() does not return this code, so this cannot loop.
		case SCAN_PTE_MAPPED_HUGEPAGE:
			BUG_ON(mmap_locked);
			BUG_ON(*prev);
			mmap_read_lock(mm);
			result = collapse_pte_mapped_thp(mm, addr, true);
			mmap_read_unlock(mm);
			goto handle_result;
		// These failures concern a single range, so the remaining ranges are still tried. The
		// default case covers results such as a failed allocation, where going on is not
		// worthwhile.
		case SCAN_PMD_NULL:
		case SCAN_PTE_NON_PRESENT:
		case SCAN_PTE_UFFD_WP:
		case SCAN_PAGE_RO:
		case SCAN_LACK_REFERENCED_PAGE:
		case SCAN_PAGE_NULL:
		case SCAN_PAGE_COUNT:
		case SCAN_PAGE_LOCK:
		case SCAN_PAGE_COMPOUND:
		case SCAN_PAGE_LRU:
		case SCAN_DEL_PAGE_LRU:
			last_fail = result;
			break;
		default:
			last_fail = result;
			goto out_maybelock;
		}
	}
out_maybelock:
	if (!mmap_locked)
		mmap_read_lock(mm);
out_nolock:
	mmdrop(mm);
	kfree(ccp);
	// Success means that each huge range up to hend was collapsed or already mapped huge. With
	// hstart 2 MiB and hend 8 MiB three are needed; if only two succeeded, the last failure
	// recorded gives the error, and the two stay collapsed.
	return thps == (int)((hend - hstart) >> HPAGE_PMD_SHIFT) ? 0 : madvise_collapse_errno(last_fail);
}
