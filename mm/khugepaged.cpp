/*
 * The collapse thread "khugepaged" and synchronous collapse by advice:
 * runs of small anonymous pages are replaced by one 2 MiB folio.
 *
 * Address spaces whose regions may use PMD-size pages are registered on
 * khugepaged_scan's list (one slot each, flag MMF_VM_HUGEPAGE); the
 * thread walks them in turn, a budget of pages_to_scan per pass, sleeping
 * scan_sleep_millisecs between passes. Registration and exit take
 * khugepaged_mm_lock; the scan cursor is changed only under it too. A
 * collapse holds the address space's mmap lock for writing and the
 * anonymous root's lock while the old table is detached, so no fault,
 * GUP or reverse-map walk can meet the range half done.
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

#include <trace/events/huge_memory.h>
#include <uapi/korvu/mman.h>

#include "internal.h"

extern "C" {
unsigned int khugepaged_max_ptes_none = HPAGE_PMD_NR - 1;
}
static unsigned int khugepaged_pages_to_scan;
static unsigned int khugepaged_pages_collapsed;
static unsigned int khugepaged_full_scans;
static unsigned int khugepaged_scan_sleep_millisecs = 10000;
static unsigned int khugepaged_alloc_sleep_millisecs = 60000;
static unsigned int khugepaged_max_ptes_swap;
static unsigned int khugepaged_max_ptes_shared;
static unsigned long khugepaged_sleep_expire;

static DEFINE_MUTEX(khugepaged_mutex);
static struct task_struct *khugepaged_thread;
static DECLARE_WAIT_QUEUE_HEAD(khugepaged_wait);
static DEFINE_SPINLOCK(khugepaged_mm_lock);

struct khugepaged_mm_slot {
	struct list_head mm_node;
	struct mm_struct *mm;
};

/* The registered address spaces and the scan cursor. */
static struct {
	struct list_head mm_head;
	struct khugepaged_mm_slot *mm_slot;
	unsigned long address;
} khugepaged_scan = {LIST_HEAD_INIT(khugepaged_scan.mm_head), nullptr, 0};

static struct kmem_cache *mm_slot_cache;

struct collapse_control {
	bool is_khugepaged;
};

/* ---- control files ---- */

static ssize_t uint_show(char *buf, unsigned int v) { return sysfs_emit(buf, "%u\n", v); }

static ssize_t uint_store(const char *buf, size_t count, unsigned int *v, unsigned int min, unsigned int max)
{
	unsigned int value;
	int err = kstrtouint(buf, 10, &value);

	if (err || value < min || value > max)
		return -EINVAL;
	*v = value;
	return (ssize_t)count;
}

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
	khugepaged_sleep_expire = 0;
	wake_up_interruptible(&khugepaged_wait);
}

KHUGEPAGED_UINT_ATTR(scan_sleep_millisecs, khugepaged_scan_sleep_millisecs, 0, UINT_MAX, khugepaged_sleep_changed());
KHUGEPAGED_UINT_ATTR(alloc_sleep_millisecs, khugepaged_alloc_sleep_millisecs, 0, UINT_MAX,
		     khugepaged_sleep_changed());
KHUGEPAGED_UINT_ATTR(pages_to_scan, khugepaged_pages_to_scan, 1, UINT_MAX, (void)0);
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

	if (!mm_slot_cache || test_and_set_bit(MMF_VM_HUGEPAGE, &mm->flags))
		return;
	slot = (struct khugepaged_mm_slot *)kmem_cache_zalloc(mm_slot_cache, GFP_KERNEL);
	if (!slot) {
		clear_bit(MMF_VM_HUGEPAGE, &mm->flags);
		return;
	}
	slot->mm = mm;
	spin_lock(&khugepaged_mm_lock);
	wakeup = list_empty(&khugepaged_scan.mm_head);
	list_add_tail(&slot->mm_node, &khugepaged_scan.mm_head);
	spin_unlock(&khugepaged_mm_lock);
	mmgrab(mm);
	if (wakeup)
		wake_up_interruptible(&khugepaged_wait);
}

void khugepaged_enter_vma(struct vm_area_struct *vma, unsigned long vm_flags)
{
	if (!test_bit(MMF_VM_HUGEPAGE, &vma->vm_mm->flags) && hugepage_pmd_enabled() &&
	    thp_vma_allowable_order(vma, vm_flags, TVA_ENFORCE_SYSFS, PMD_ORDER))
		__khugepaged_enter(vma->vm_mm);
}

} // extern "C"

static struct khugepaged_mm_slot *find_slot(struct mm_struct *mm)
{
	struct khugepaged_mm_slot *slot;

	list_for_each_entry(slot, &khugepaged_scan.mm_head, mm_node)
		if (slot->mm == mm)
			return slot;
	return nullptr;
}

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
		clear_bit(MMF_VM_HUGEPAGE, &mm->flags);
		kmem_cache_free(mm_slot_cache, slot);
		mmdrop(mm);
	} else if (slot) {
		/* Taking the lock once waits out a collapse in progress. */
		mmap_write_lock(mm);
		mmap_write_unlock(mm);
	}
}

extern "C" bool current_is_khugepaged(void) { return current == READ_ONCE(khugepaged_thread); }

static bool hpage_collapse_test_exit(struct mm_struct *mm) { return atomic_read(&mm->mm_users) == 0; }

static bool hpage_collapse_test_exit_or_disable(struct mm_struct *mm)
{
	return hpage_collapse_test_exit(mm) || test_bit(MMF_DISABLE_THP, &mm->flags);
}

/* ---- collapsing one range ---- */

static int find_pmd_or_thp_or_none(struct mm_struct *mm, unsigned long address, pmd_t **pmd)
{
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

static int hugepage_vma_revalidate(struct mm_struct *mm, unsigned long address, bool expect_anon,
				   struct vm_area_struct **vmap, struct collapse_control *cc)
{
	struct vm_area_struct *vma;
	unsigned long tva_flags = cc->is_khugepaged ? TVA_ENFORCE_SYSFS : 0;

	if (hpage_collapse_test_exit_or_disable(mm))
		return SCAN_ANY_PROCESS;
	*vmap = vma = find_vma(mm, address);
	if (!vma)
		return SCAN_VMA_NULL;
	if (!thp_vma_suitable_order(vma, address, PMD_ORDER))
		return SCAN_ADDRESS_RANGE;
	if (!thp_vma_allowable_order(vma, vma->vm_flags, tva_flags, PMD_ORDER))
		return SCAN_VMA_CHECK;
	if (expect_anon && (!vma->anon_vma || !vma_is_anonymous(vma)))
		return SCAN_PAGE_ANON;
	return SCAN_SUCCEED;
}

static bool is_refcount_suitable(struct folio *folio)
{
	int expected = folio_mapcount(folio);

	if (!folio_test_anon(folio) || folio_test_swapcache(folio))
		expected += (int)folio_nr_pages(folio);
	if (folio_test_private(folio))
		expected++;
	return folio_ref_count(folio) == expected;
}

static int alloc_charge_folio(struct folio **foliop, struct mm_struct *mm, struct collapse_control *cc)
{
	gfp_t gfp = GFP_TRANSHUGE_LIGHT;
	struct folio *folio;

	if (!cc->is_khugepaged || test_bit(TRANSPARENT_HUGEPAGE_DEFRAG_KHUGEPAGED_FLAG, &transparent_hugepage_flags))
		gfp |= __GFP_DIRECT_RECLAIM;
	folio = folio_alloc(gfp, HPAGE_PMD_ORDER);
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
	int none_or_zero = 0, shared = 0, result = SCAN_FAIL;
	bool writable = false;
	struct folio *folio = nullptr, *tmp;

	for (unsigned long i = 0; i < HPAGE_PMD_NR; i++, address += PAGE_SIZE) {
		pte_t pteval = ptep_get(pte + i);
		struct page *page;

		if (pte_none(pteval) || (pte_present(pteval) && is_zero_pfn(pte_pfn(pteval)))) {
			++none_or_zero;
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
		if (!folio_trylock(folio)) {
			result = SCAN_PAGE_LOCK;
			goto out;
		}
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
		if (pte_write(pteval))
			writable = true;
	}
	if (writable) {
		trace_mm_collapse_huge_page_isolate(folio ? &folio->page : nullptr, none_or_zero, 0, writable,
						    SCAN_SUCCEED);
		return SCAN_SUCCEED;
	}
	result = SCAN_PAGE_RO;
out:
	trace_mm_collapse_huge_page_isolate(folio ? &folio->page : nullptr, none_or_zero, 0, writable, result);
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

		if (pte_none(pteval) || is_zero_pfn(pte_pfn(pteval)))
			memset(dst, 0, PAGE_SIZE);
		else
			memcpy(dst, page_address(pte_page(pteval)), PAGE_SIZE);
	}
	for (unsigned long i = 0; i < HPAGE_PMD_NR; i++, address += PAGE_SIZE) {
		pte_t pteval = ptep_get(pte + i);
		struct page *page;

		if (pte_none(pteval) || is_zero_pfn(pte_pfn(pteval))) {
			add_mm_counter(vma->vm_mm, MM_ANONPAGES, 1);
			if (!pte_none(pteval)) {
				spin_lock(ptl);
				pte_clear(vma->vm_mm, address, pte + i);
				spin_unlock(ptl);
			}
			continue;
		}
		page = pte_page(pteval);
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

static int collapse_huge_page(struct mm_struct *mm, unsigned long address, struct collapse_control *cc)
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

	mmap_read_unlock(mm);
	result = alloc_charge_folio(&folio, mm, cc);
	if (result != SCAN_SUCCEED)
		goto out_nolock;

	mmap_write_lock(mm);
	result = hugepage_vma_revalidate(mm, address, true, &vma, cc);
	if (result != SCAN_SUCCEED)
		goto out_up_write;
	result = find_pmd_or_thp_or_none(mm, address, &pmd);
	if (result != SCAN_SUCCEED)
		goto out_up_write;
	vma_start_write(vma);
	anon_vma_lock_write(vma->anon_vma);

	mmu_notifier_range_init(&range, MMU_NOTIFY_CLEAR, 0, mm, address, address + HPAGE_PMD_SIZE);
	mmu_notifier_invalidate_range_start(&range);
	pmd_ptl = pmd_lock(mm, pmd);
	_pmd = pmdp_collapse_flush(vma, address, pmd);
	spin_unlock(pmd_ptl);
	mmu_notifier_invalidate_range_end(&range);
	/* No lockless walker still holds the detached table. */
	tlb_remove_table_sync_one();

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
		BUG_ON(!pmd_none(*pmd));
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
	__folio_mark_uptodate(folio);
	_pmd = pmd_mkhuge(pfn_pmd(folio_pfn(folio), vma->vm_page_prot));
	_pmd = maybe_pmd_mkwrite(pmd_mkdirty(_pmd), vma);
	spin_lock(pmd_ptl);
	BUG_ON(!pmd_none(*pmd));
	folio_add_new_anon_rmap(folio, vma, address, RMAP_EXCLUSIVE);
	folio_add_lru_vma(folio, vma);
	pgtable_trans_huge_deposit(mm, pmd, pgtable);
	set_pmd_at(mm, address, pmd, _pmd);
	deferred_split_folio(folio, false);
	spin_unlock(pmd_ptl);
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
	int none_or_zero = 0, shared = 0, unmapped = 0, referenced = 0, result;
	struct page *last = nullptr;
	bool writable = false;
	spinlock_t *ptl;
	pmd_t *pmd;
	pte_t *pte;

	result = find_pmd_or_thp_or_none(mm, address, &pmd);
	if (result != SCAN_SUCCEED)
		return result;
	pte = pte_offset_map_lock(mm, pmd, address, &ptl);
	if (!pte)
		return SCAN_PMD_NULL;
	result = SCAN_SUCCEED;
	for (unsigned long i = 0, addr = address; i < HPAGE_PMD_NR; i++, addr += PAGE_SIZE) {
		pte_t pteval = ptep_get(pte + i);
		struct folio *folio;
		struct page *page;

		if (!pte_none(pteval) && !pte_present(pteval)) {
			++unmapped;
			if (!cc->is_khugepaged || unmapped <= (int)khugepaged_max_ptes_swap) {
				if (pte_swp_uffd_wp(pteval)) {
					result = SCAN_PTE_UFFD_WP;
					break;
				}
				/* Swapped-out pages are not brought back here. */
				result = SCAN_PTE_NON_PRESENT;
				break;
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
		if (!folio_test_lru(folio)) {
			result = SCAN_PAGE_LRU;
			break;
		}
		if (folio_test_locked(folio)) {
			result = SCAN_PAGE_LOCK;
			break;
		}
		if (!is_refcount_suitable(folio)) {
			result = SCAN_PAGE_COUNT;
			break;
		}
		if (cc->is_khugepaged && (pte_young(pteval) || folio_test_young(folio) || folio_test_referenced(folio)))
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
		result = collapse_huge_page(mm, address, cc);
		*mmap_locked = false;
	}
	trace_mm_khugepaged_scan_pmd(mm, last, writable, referenced, none_or_zero, result, unmapped);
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
			if (!thp_vma_allowable_order(vma, vma->vm_flags, TVA_ENFORCE_SYSFS, PMD_ORDER) ||
			    !vma_is_anonymous(vma)) {
				progress++;
				continue;
			}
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
				*result = hpage_collapse_scan_pmd(mm, vma, khugepaged_scan.address, &mmap_locked, cc);
				if (*result == SCAN_SUCCEED)
					++khugepaged_pages_collapsed;
				khugepaged_scan.address += HPAGE_PMD_SIZE;
				progress += HPAGE_PMD_NR;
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
	unsigned int progress = 0, pass_through_head = 0;
	unsigned int pages = READ_ONCE(khugepaged_pages_to_scan);
	int result = SCAN_SUCCEED;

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

static int khugepaged(void *none)
{
	struct collapse_control cc = {.is_khugepaged = true};

	set_freezable();
	set_user_nice(current, 19);
	while (!kthread_should_stop()) {
		khugepaged_do_scan(&cc);
		khugepaged_wait_work();
	}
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

extern "C" int madvise_collapse(struct vm_area_struct *vma, struct vm_area_struct **prev, unsigned long start,
				unsigned long end)
{
	struct collapse_control cc = {.is_khugepaged = false};
	struct mm_struct *mm = vma->vm_mm;
	unsigned long hstart, hend, addr;
	int thps = 0, last_fail = SCAN_FAIL;
	bool mmap_locked = true;

	*prev = vma;
	if (!thp_vma_allowable_order(vma, vma->vm_flags, 0, PMD_ORDER))
		return -EINVAL;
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
			result = hugepage_vma_revalidate(mm, addr, false, &vma, &cc);
			if (result != SCAN_SUCCEED) {
				last_fail = result;
				goto out_nolock;
			}
			hend = min(hend, vma->vm_end & HPAGE_PMD_MASK);
		}
		if (!vma_is_anonymous(vma)) {
			/* Shared-memory files are not collapsed here. */
			result = SCAN_VMA_CHECK;
		} else {
			result = hpage_collapse_scan_pmd(mm, vma, addr, &mmap_locked, &cc);
		}
		if (!mmap_locked)
			*prev = nullptr;
		switch (result) {
		case SCAN_SUCCEED:
		case SCAN_PMD_MAPPED:
			++thps;
			break;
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
	return thps == (int)((hend - hstart) >> HPAGE_PMD_SHIFT) ? 0 : madvise_collapse_errno(last_fail);
}
