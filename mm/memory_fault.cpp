// Page faults of user address spaces: from "this task touched this address
// of this region" to a finished page-table entry or a result code.
//
// The walk allocates missing table levels on the way down without locks;
// the PTE-level handlers read the entry once without the table lock
// (orig_pte) and confirm every decision under it: an entry that changed
// means somebody else resolved the fault, and the access simply repeats.
// A fault runs under mmap_lock held for reading, or under only the
// region's read lock (FAULT_FLAG_VMA_LOCK); a handler that would need more
// releases what it holds and returns VM_FAULT_RETRY.
//
// Hugetlb regions have their own handler; anonymous regions may get huge
// PMDs from the PMD level of the walk, before the PTE handlers.
#include <arch/ptrace.h>
#include <arch/tlbflush.h>
#include <korvu/bug.h>
#include <korvu/extable.h>
#include <korvu/delayacct.h>
#include <korvu/huge_mm.h>
#include <korvu/hugetlb.h>
#include <korvu/jiffies.h>
#include <korvu/mempolicy.h>
#include <korvu/memcontrol.h>
#include <korvu/mm.h>
#include <korvu/mm_fault.h>
#include <korvu/mmap_lock.h>
#include <korvu/migrate.h>
#include <korvu/mmu_notifier.h>
#include <korvu/oom.h>
#include <korvu/pagemap.h>
#include <korvu/pgtable.h>
#include <korvu/printk.h>
#include <korvu/userfaultfd_k.h>
#include <korvu/ratelimit.h>
#include <korvu/rmap.h>
#include <korvu/sched.h>
#include <korvu/shmem_fs.h>
#include <korvu/string.h>
#include <korvu/swap.h>
#include <korvu/swapops.h>
#include <korvu/uaccess.h>
#include <korvu/vmstat.h>

#include "vma.h"

extern "C" {
unsigned long fault_around_pages = 16;
}


static inline pte_t maybe_mkwrite(pte_t pte, struct vm_area_struct *vma)
{
	if (likely(vma->vm_flags & VM_WRITE))
		pte = pte_mkwrite(pte, vma);
	return pte;
}

/* Whether the entry under the lock is no longer what the fault saw. */
static bool vmf_pte_changed(struct vm_fault *vmf)
{
	if (vmf->flags & FAULT_FLAG_ORIG_PTE_VALID)
		return !pte_same(ptep_get(vmf->pte), vmf->orig_pte);
	return !pte_none(ptep_get(vmf->pte));
}

/* Folios for user pages, placed by the memory policy that covers the
 * faulting address (the region's, else the task's), and charged to the
 * memory group of the address space. A charge that fails (its group's
 * killer ran and the group is still full) fails the fault as out of
 * memory; the fault is then retried. */
static struct folio *fault_alloc_folio(struct vm_fault *vmf, gfp_t gfp, unsigned int order)
{
	struct folio *folio = vma_alloc_folio(gfp, (int)order, vmf->vma, vmf->address);

	if (folio && mem_cgroup_charge(folio, vmf->vma->vm_mm, gfp)) {
		folio_put(folio);
		return nullptr;
	}
	return folio;
}

/* ---- diagnostics ---- */

extern "C" {

void print_bad_pte(struct vm_area_struct *vma, unsigned long addr, pte_t pte, struct page *page)
{
	static unsigned long resume, nr_shown, nr_unshown;
	const struct vm_operations_struct *ops = vma->vm_ops;
	unsigned long long pmdval = 0;

	/* Bursts of 60 reports, then quiet for a minute. */
	if (nr_shown == 60) {
		if (time_before(jiffies, resume)) {
			nr_unshown++;
			return;
		}
		if (nr_unshown) {
			pr_alert("BUG: Bad page map: %lu messages suppressed\n", nr_unshown);
			nr_unshown = 0;
		}
		nr_shown = 0;
	}
	if (nr_shown++ == 0)
		resume = jiffies + 60 * HZ;

	/* The entry may have come from no table at all: walk with care. */
	pgd_t *pgd = pgd_offset(vma->vm_mm, addr);
	if (!pgd_none(*pgd)) {
		p4d_t *p4d = p4d_offset(pgd, addr);

		if (!p4d_none(*p4d)) {
			pud_t *pud = pud_offset(p4d, addr);

			if (!pud_none(*pud) && !pud_leaf(*pud))
				pmdval = pmd_val(*pmd_offset(pud, addr));
		}
	}
	pr_alert("BUG: Bad page map in process %s  pte:%08llx pmd:%08llx\n", current->comm,
		 (unsigned long long)pte_val(pte), pmdval);
	if (page)
		dump_page(page, "bad pte");
	pr_alert("addr:%px vm_flags:%08lx anon_vma:%px mapping:%px index:%lx\n", (void *)addr, vma->vm_flags,
		 vma->anon_vma, (void *)nullptr, linear_page_index(vma, addr));
	/* Until bad-entry file names: the file, its mapping and all its
	 * operations but fault print NULL. */
	pr_alert("file:%s fault:%ps mmap:%ps read_folio:%ps\n", "(null)", ops ? (void *)ops->fault : nullptr,
		 nullptr, nullptr);
	dump_stack();
	add_taint(TAINT_BAD_PAGE, LOCKDEP_NOW_UNRELIABLE);
}

/* Names the file mapping that holds a user instruction, as a continuation
 * of the line being logged: the file, the instruction's offset in it, and
 * the mapping's start and length. Called from fault reports in atomic
 * context: it never waits for the address space. */
void print_vma_addr(const char *prefix, unsigned long ip)
{
	struct mm_struct *mm = current->mm;
	struct vm_area_struct *vma;

	if (!mm || !mmap_read_trylock(mm))
		return;
	vma = find_vma(mm, ip);
	if (vma && vma->vm_start <= ip && vma->vm_file)
		printk("%s%pD[%lx,%lx+%lx]", prefix, vma->vm_file, ip - vma->vm_start + (vma->vm_pgoff << PAGE_SHIFT),
		       vma->vm_start, vma->vm_end - vma->vm_start);
	mmap_read_unlock(mm);
}

} // extern "C"

/* ---- finding and locking the region ---- */

/* A region's read lock without mmap_lock: fails rather than waits, and
 * fails while a writer has the region (its sequence equals the address
 * space's). */
static bool vma_start_read(struct vm_area_struct *vma)
{
	struct mm_struct *mm = vma->vm_mm;

	if (READ_ONCE(vma->vm_lock_seq) == READ_ONCE(mm->mm_lock_seq.sequence))
		return false;
	if (!down_read_trylock(&vma->vm_lock->lock))
		return false;
	/* A writer that locked the region between the test and the lock. */
	if (unlikely(READ_ONCE(vma->vm_lock_seq) == smp_load_acquire(&mm->mm_lock_seq.sequence))) {
		up_read(&vma->vm_lock->lock);
		return false;
	}
	return true;
}

extern "C" {

struct vm_area_struct *lock_vma_under_rcu(struct mm_struct *mm, unsigned long address)
{
	MA_STATE(mas, &mm->mm_mt, address, address);
	struct vm_area_struct *vma;

	rcu_read_lock();
retry:
	vma = (struct vm_area_struct *)mas_walk(&mas);
	if (!vma)
		goto inval;
	if (!vma_start_read(vma))
		goto inval;
	/* Removed from the tree meanwhile: look again. */
	if (READ_ONCE(vma->detached)) {
		vma_end_read(vma);
		mas_set(&mas, address);
		goto retry;
	}
	if (unlikely(address < vma->vm_start || address >= vma->vm_end)) {
		vma_end_read(vma);
		goto inval;
	}
	rcu_read_unlock();
	return vma;
inval:
	rcu_read_unlock();
	return nullptr;
}

} // extern "C"

/* A kernel-mode fault may sleep for mmap_lock only where the faulting
 * instruction can be fixed up: elsewhere the kernel may hold it already. */
static bool may_wait_for_mmap_lock(struct pt_regs *regs)
{
	if (!regs || user_mode(regs))
		return true;
	return search_exception_tables(regs->ip) != nullptr;
}

static bool get_mmap_lock_carefully(struct mm_struct *mm, struct pt_regs *regs)
{
	if (likely(mmap_read_trylock(mm)))
		return true;
	if (!may_wait_for_mmap_lock(regs))
		return false;
	return !mmap_read_lock_killable(mm);
}

static bool upgrade_mmap_lock_carefully(struct mm_struct *mm, struct pt_regs *regs)
{
	mmap_read_unlock(mm);
	if (!may_wait_for_mmap_lock(regs))
		return false;
	return !mmap_write_lock_killable(mm);
}

extern "C" {

struct vm_area_struct *lock_mm_and_find_vma(struct mm_struct *mm, unsigned long addr, struct pt_regs *regs)
{
	struct vm_area_struct *vma;

	if (!get_mmap_lock_carefully(mm, regs))
		return nullptr;
	vma = find_vma(mm, addr);
	if (likely(vma && vma->vm_start <= addr))
		return vma;
	if (!vma || !(vma->vm_flags & VM_GROWSDOWN)) {
		mmap_read_unlock(mm);
		return nullptr;
	}

	/* Growing a stack changes the tree: that needs the write lock. */
	if (!upgrade_mmap_lock_carefully(mm, regs))
		return nullptr;
	vma = find_vma(mm, addr);
	if (!vma)
		goto fail;
	if (vma->vm_start <= addr)
		goto success;
	if (!(vma->vm_flags & VM_GROWSDOWN))
		goto fail;
	if (expand_stack_locked(vma, addr))
		goto fail;
success:
	mmap_write_downgrade(mm);
	return vma;
fail:
	mmap_write_unlock(mm);
	return nullptr;
}

vm_fault_t __vmf_anon_prepare(struct vm_fault *vmf)
{
	struct vm_area_struct *vma = vmf->vma;
	vm_fault_t ret = 0;

	if (likely(vma->anon_vma))
		return 0;
	/* Preparing needs mmap_lock; under the region lock alone only if it
	 * can be had at once. */
	if (vmf->flags & FAULT_FLAG_VMA_LOCK) {
		if (!mmap_read_trylock(vma->vm_mm)) {
			vma_end_read(vma);
			return VM_FAULT_RETRY;
		}
	}
	if (__anon_vma_prepare(vma))
		ret = VM_FAULT_OOM;
	if (vmf->flags & FAULT_FLAG_VMA_LOCK)
		mmap_read_unlock(vma->vm_mm);
	return ret;
}

} // extern "C"

/* ---- filling an empty entry: anonymous memory ---- */

/* The entry being filled held a write-protect marker of a region still
 * registered for write protection: the page arrives protected. */
static bool vmf_orig_pte_uffd_wp(struct vm_fault *vmf)
{
	return (vmf->vma->vm_flags & VM_UFFD_WP) && (vmf->flags & FAULT_FLAG_ORIG_PTE_VALID) &&
	       pte_marker_uffd_wp(vmf->orig_pte);
}

extern "C" vm_fault_t do_anonymous_page(struct vm_fault *vmf)
{
	struct vm_area_struct *vma = vmf->vma;
	struct mm_struct *mm = vma->vm_mm;
	unsigned long addr = vmf->address;
	struct folio *folio = nullptr;
	vm_fault_t ret = 0;
	pte_t entry;

	/* A shared anonymous region is shared memory, which has operations. */
	if (vma->vm_flags & VM_SHARED)
		return VM_FAULT_SIGBUS;
	if (pte_alloc(mm, vmf->pmd))
		return VM_FAULT_OOM;
	/* A registered range's manager provides the page; the wait re-checks
	 * the entry, so a page filled meanwhile is simply found. */
	if (userfaultfd_missing(vma))
		return handle_userfault(vmf, VM_UFFD_MISSING);

	/* A read maps the shared zero page: no memory until the first write. */
	if (!(vmf->flags & FAULT_FLAG_WRITE)) {
		entry = pte_mkspecial(pfn_pte(my_zero_pfn(addr), vma->vm_page_prot));
		if (vmf_orig_pte_uffd_wp(vmf))
			entry = pte_mkuffd_wp(entry);
		vmf->pte = pte_offset_map_lock(mm, vmf->pmd, addr, &vmf->ptl);
		if (!vmf->pte)
			return 0;
		if (vmf_pte_changed(vmf))
			goto unlock;
		ret = check_stable_address_space(mm);
		if (ret)
			goto unlock;
		goto setpte;
	}

	ret = __vmf_anon_prepare(vmf);
	if (ret)
		return ret;
	/* Until transparent huge pages: one page. */
	folio = fault_alloc_folio(vmf, GFP_HIGHUSER_MOVABLE | __GFP_ZERO, 0);
	if (!folio)
		return VM_FAULT_OOM;
	/* The zeroes are visible before the entry that maps them. */
	__folio_mark_uptodate(folio);

	entry = mk_pte(&folio->page, vma->vm_page_prot);
	if (vma->vm_flags & VM_WRITE)
		entry = pte_mkwrite(pte_mksoft_dirty(pte_mkdirty(entry)), vma);
	if (vmf_orig_pte_uffd_wp(vmf))
		entry = pte_mkuffd_wp(entry);

	vmf->pte = pte_offset_map_lock(mm, vmf->pmd, addr, &vmf->ptl);
	if (!vmf->pte)
		goto release;
	if (vmf_pte_changed(vmf))
		goto unlock_release;
	ret = check_stable_address_space(mm);
	if (ret)
		goto unlock_release;

	add_mm_counter(mm, MM_ANONPAGES, 1);
	folio_add_new_anon_rmap(folio, vma, addr, RMAP_EXCLUSIVE);
	folio_add_lru_vma(folio, vma);
setpte:
	set_pte_at(mm, addr, vmf->pte, entry);
unlock:
	pte_unmap_unlock(vmf->pte, vmf->ptl);
	return ret;
unlock_release:
	pte_unmap_unlock(vmf->pte, vmf->ptl);
release:
	folio_put(folio);
	return ret;
}

/* ---- filling an empty entry: regions with operations ---- */

extern "C" {

vm_fault_t __do_fault(struct vm_fault *vmf)
{
	struct vm_area_struct *vma = vmf->vma;
	struct folio *folio;
	vm_fault_t ret;

	/* The table comes before any page lock: reclaim that waits on the
	 * page for write-back must not wait on this fault. */
	if (pmd_none(*vmf->pmd) && !vmf->prealloc_pte) {
		vmf->prealloc_pte = pte_alloc_one(vma->vm_mm);
		if (!vmf->prealloc_pte)
			return VM_FAULT_OOM;
	}
	ret = vma->vm_ops->fault(vmf);
	if (unlikely(ret & (VM_FAULT_ERROR | VM_FAULT_NOPAGE | VM_FAULT_RETRY | VM_FAULT_DONE_COW)))
		return ret;

	folio = page_folio(vmf->page);
	if (unlikely(PageHWPoison(vmf->page))) {
		/* No page cache exists to evict a clean copy from. */
		if (ret & VM_FAULT_LOCKED)
			folio_unlock(folio);
		folio_put(folio);
		vmf->page = nullptr;
		return VM_FAULT_HWPOISON;
	}
	if (unlikely(!(ret & VM_FAULT_LOCKED)))
		folio_lock(folio);
	return ret;
}

void set_pte_range(struct vm_fault *vmf, struct folio *folio, struct page *page, unsigned int nr, unsigned long addr)
{
	struct vm_area_struct *vma = vmf->vma;
	bool write = vmf->flags & FAULT_FLAG_WRITE;
	pte_t entry = mk_pte(page, vma->vm_page_prot);

	if (write)
		entry = maybe_mkwrite(pte_mksoft_dirty(pte_mkdirty(entry)), vma);
	if (vmf_orig_pte_uffd_wp(vmf))
		entry = pte_mkuffd_wp(entry);
	if (write && !(vma->vm_flags & VM_SHARED)) {
		/* A private copy: one page, new and exclusive. */
		VM_BUG_ON(nr != 1);
		folio_add_new_anon_rmap(folio, vma, addr, RMAP_EXCLUSIVE);
		folio_add_lru_vma(folio, vma);
	} else {
		folio_add_file_rmap_ptes(folio, page, (int)nr, vma);
	}
	set_ptes(vma->vm_mm, addr, vmf->pte, entry, nr);
}

vm_fault_t finish_fault(struct vm_fault *vmf)
{
	struct vm_area_struct *vma = vmf->vma;
	bool is_cow = (vmf->flags & FAULT_FLAG_WRITE) && !(vma->vm_flags & VM_SHARED);
	struct page *page = is_cow ? vmf->cow_page : vmf->page;
	struct folio *folio = page_folio(page);
	vm_fault_t ret;
	int type;

	if (!(vma->vm_flags & VM_SHARED)) {
		ret = check_stable_address_space(vma->vm_mm);
		if (ret)
			return ret;
	}
	if (pmd_none(*vmf->pmd)) {
		/* Outside shared memory, a folio reaching past the end of the
		 * file is mapped page by page, so that access beyond the end
		 * still raises SIGBUS. */
		bool fallback = vma->vm_file && !shmem_mapping(vma->vm_file->f_mapping) &&
				DIV_ROUND_UP(i_size_read(file_inode(vma->vm_file)), PAGE_SIZE) <
					folio_next_index(folio);

		if (folio_test_large(folio) && !fallback) {
			ret = do_set_pmd(vmf, page);
			if (ret != VM_FAULT_FALLBACK)
				return ret;
		}
		if (vmf->prealloc_pte)
			pmd_install(vma->vm_mm, vmf->pmd, &vmf->prealloc_pte);
		else if (unlikely(pte_alloc(vma->vm_mm, vmf->pmd)))
			return VM_FAULT_OOM;
	}

	/* Only shared memory maps several pages at once, and none exists. */
	vmf->pte = pte_offset_map_lock(vma->vm_mm, vmf->pmd, vmf->address, &vmf->ptl);
	if (!vmf->pte)
		return VM_FAULT_NOPAGE;
	if (vmf_pte_changed(vmf)) {
		pte_unmap_unlock(vmf->pte, vmf->ptl);
		return VM_FAULT_NOPAGE;
	}
	set_pte_range(vmf, folio, page, 1, vmf->address);
	if (is_cow)
		type = MM_ANONPAGES;
	else
		type = folio_test_swapbacked(folio) ? MM_SHMEMPAGES : MM_FILEPAGES;
	add_mm_counter(vma->vm_mm, type, 1);
	pte_unmap_unlock(vmf->pte, vmf->ptl);
	return 0;
}

/* Maps a PMD-size page-cache folio with one huge entry, consuming the
 * caller's folio reference; VM_FAULT_FALLBACK leaves the PTE path to it. */
vm_fault_t do_set_pmd(struct vm_fault *vmf, struct page *page)
{
	struct vm_area_struct *vma = vmf->vma;
	struct folio *folio = page_folio(page);
	unsigned long haddr = vmf->address & HPAGE_PMD_MASK;
	spinlock_t *ptl;
	pmd_t entry;

	if (thp_disabled_by_hw() || (vma->vm_flags & VM_NOHUGEPAGE) || test_bit(MMF_DISABLE_THP, &vma->vm_mm->flags))
		return VM_FAULT_FALLBACK;
	if (!thp_vma_suitable_order(vma, haddr, PMD_ORDER))
		return VM_FAULT_FALLBACK;
	if (folio_order(folio) != HPAGE_PMD_ORDER)
		return VM_FAULT_FALLBACK;
	/* A poisoned page must stay reachable only through its own entry. */
	if (test_bit(PG_has_hwpoisoned, &folio->_flags_1))
		return VM_FAULT_FALLBACK;
	page = &folio->page;

	ptl = pmd_lock(vma->vm_mm, vmf->pmd);
	if (unlikely(!pmd_none(*vmf->pmd))) {
		spin_unlock(ptl);
		return VM_FAULT_FALLBACK;
	}
	entry = pmd_mkhuge(pfn_pmd(page_to_pfn(page), vma->vm_page_prot));
	if (vmf->flags & FAULT_FLAG_WRITE)
		entry = maybe_pmd_mkwrite(pmd_mkdirty(entry), vma);
	add_mm_counter(vma->vm_mm, folio_test_swapbacked(folio) ? MM_SHMEMPAGES : MM_FILEPAGES,
		       (long)HPAGE_PMD_NR);
	folio_add_file_rmap_pmd(folio, page, vma);
	set_pmd_at(vma->vm_mm, haddr, vmf->pmd, entry);
	count_vm_event(THP_FILE_MAPPED);
	spin_unlock(ptl);
	return 0;
}

vm_fault_t do_page_mkwrite(struct vm_fault *vmf, struct folio *folio)
{
	unsigned int old_flags = vmf->flags;
	vm_fault_t ret;

	vmf->flags = FAULT_FLAG_WRITE | FAULT_FLAG_MKWRITE;
	ret = vmf->vma->vm_ops->page_mkwrite(vmf);
	vmf->flags = old_flags;
	if (unlikely(ret & (VM_FAULT_ERROR | VM_FAULT_NOPAGE)))
		return ret;
	if (unlikely(!(ret & VM_FAULT_LOCKED))) {
		while (!folio_trylock(folio))
			cpu_relax();
		/* Truncated meanwhile: the access repeats. */
		if (!folio->mapping) {
			folio_unlock(folio);
			return 0;
		}
		ret |= VM_FAULT_LOCKED;
	}
	return ret;
}

/* The page was made writable: mark it dirty. Until fault-time dirty
 * throttling: the writer is not held back against write-back
 * (balance_dirty_pages_ratelimited is not called), so the fault lock is
 * never released here. */
vm_fault_t fault_dirty_shared_page(struct vm_fault *vmf)
{
	struct folio *folio = page_folio(vmf->page);

	folio_mark_dirty(folio);
	folio_unlock(folio);
	return 0;
}

} // extern "C"

/* Under the region lock alone a file region needs map_pages to be served:
 * its fault operation may sleep on I/O for long. */
static vm_fault_t vmf_can_call_fault(const struct vm_fault *vmf)
{
	struct vm_area_struct *vma = vmf->vma;

	if (vma->vm_ops->map_pages || !(vmf->flags & FAULT_FLAG_VMA_LOCK))
		return 0;
	vma_end_read(vma);
	return VM_FAULT_RETRY;
}

/* The region's fault operation, where the lock held allows calling it. */
static vm_fault_t vmf_call_fault(struct vm_fault *vmf)
{
	vm_fault_t ret = vmf_can_call_fault(vmf);

	return ret ? ret : __do_fault(vmf);
}

static bool should_fault_around(struct vm_fault *vmf)
{
	if (!vmf->vma->vm_ops->map_pages)
		return false;
	if (vmf->vma->vm_flags & (VM_UFFD_WP | VM_UFFD_MINOR))
		return false;
	return fault_around_pages > 1;
}

static vm_fault_t do_fault_around(struct vm_fault *vmf)
{
	pgoff_t nr_pages = READ_ONCE(fault_around_pages);
	pgoff_t pte_off = (vmf->address >> PAGE_SHIFT) & (PTRS_PER_PTE - 1);
	pgoff_t vma_off = vmf->pgoff - vmf->vma->vm_pgoff;
	pgoff_t from_pte, to_pte;
	vm_fault_t ret;

	/* Never before the region's start nor past its end or the table's. */
	from_pte = max(ALIGN_DOWN(pte_off, nr_pages), pte_off - min(pte_off, vma_off));
	to_pte = min3(from_pte + nr_pages, (pgoff_t)PTRS_PER_PTE, pte_off + vma_pages(vmf->vma) - vma_off) - 1;

	if (pmd_none(*vmf->pmd)) {
		vmf->prealloc_pte = pte_alloc_one(vmf->vma->vm_mm);
		if (!vmf->prealloc_pte)
			return VM_FAULT_OOM;
	}
	rcu_read_lock();
	ret = vmf->vma->vm_ops->map_pages(vmf, vmf->pgoff + from_pte - pte_off, vmf->pgoff + to_pte - pte_off);
	rcu_read_unlock();
	return ret;
}

static vm_fault_t do_read_fault(struct vm_fault *vmf)
{
	vm_fault_t ret;

	if (should_fault_around(vmf)) {
		ret = do_fault_around(vmf);
		if (ret)
			return ret;
	}
	ret = vmf_call_fault(vmf);
	if (unlikely(ret & VM_FAULT_STOP))
		return ret;
	ret |= finish_fault(vmf);
	folio_unlock(page_folio(vmf->page));
	if (unlikely(ret & VM_FAULT_STOP))
		folio_put(page_folio(vmf->page));
	return ret;
}

static vm_fault_t do_cow_fault(struct vm_fault *vmf)
{
	struct vm_area_struct *vma = vmf->vma;
	struct folio *folio;
	vm_fault_t ret;

	ret = vmf_can_call_fault(vmf);
	if (!ret)
		ret = __vmf_anon_prepare(vmf);
	if (ret)
		return ret;

	folio = fault_alloc_folio(vmf, GFP_HIGHUSER_MOVABLE, 0);
	if (!folio)
		return VM_FAULT_OOM;
	vmf->cow_page = &folio->page;

	ret = __do_fault(vmf);
	if (unlikely(ret & VM_FAULT_STOP))
		goto uncharge_out;
	if (ret & VM_FAULT_DONE_COW)
		return ret;

	if (copy_mc_user_highpage(vmf->cow_page, vmf->page, vmf->address, vma)) {
		ret = VM_FAULT_HWPOISON;
		goto unlock;
	}
	__folio_mark_uptodate(folio);
	ret |= finish_fault(vmf);
unlock:
	folio_unlock(page_folio(vmf->page));
	put_page(vmf->page);
	if (unlikely(ret & VM_FAULT_STOP))
		goto uncharge_out;
	return ret;
uncharge_out:
	folio_put(folio);
	return ret;
}

static vm_fault_t do_shared_fault(struct vm_fault *vmf)
{
	struct vm_area_struct *vma = vmf->vma;
	struct folio *folio;
	vm_fault_t ret, tmp;

	ret = vmf_call_fault(vmf);
	if (unlikely(ret & VM_FAULT_STOP))
		return ret;
	folio = page_folio(vmf->page);

	/* The file system learns of the write before the page is writable. */
	if (vma->vm_ops->page_mkwrite) {
		folio_unlock(folio);
		tmp = do_page_mkwrite(vmf, folio);
		if (unlikely(!tmp || (tmp & (VM_FAULT_ERROR | VM_FAULT_NOPAGE)))) {
			folio_put(folio);
			return tmp;
		}
	}
	ret |= finish_fault(vmf);
	if (unlikely(ret & VM_FAULT_STOP)) {
		folio_unlock(folio);
		folio_put(folio);
		return ret;
	}
	ret |= fault_dirty_shared_page(vmf);
	return ret;
}

extern "C" vm_fault_t do_fault(struct vm_fault *vmf)
{
	struct vm_area_struct *vma = vmf->vma;
	struct mm_struct *mm = vma->vm_mm;
	vm_fault_t ret;

	if (!vma->vm_ops->fault) {
		/* Populated whole at mmap time: an empty entry is a hole. The
		 * lock excludes a transient clearing of the entry. */
		vmf->pte = pte_offset_map_lock(mm, vmf->pmd, vmf->address, &vmf->ptl);
		if (unlikely(!vmf->pte)) {
			ret = VM_FAULT_SIGBUS;
		} else {
			ret = pte_none(ptep_get(vmf->pte)) ? VM_FAULT_SIGBUS : VM_FAULT_NOPAGE;
			pte_unmap_unlock(vmf->pte, vmf->ptl);
		}
	} else if (!(vmf->flags & FAULT_FLAG_WRITE)) {
		ret = do_read_fault(vmf);
	} else if (!(vma->vm_flags & VM_SHARED)) {
		ret = do_cow_fault(vmf);
	} else {
		ret = do_shared_fault(vmf);
	}

	if (vmf->prealloc_pte) {
		pte_free(mm, vmf->prealloc_pte);
		vmf->prealloc_pte = nullptr;
	}
	return ret;
}

/* ---- write faults on present entries ---- */

extern "C" {

vm_fault_t wp_page_reuse(struct vm_fault *vmf, struct folio *folio)
{
	struct vm_area_struct *vma = vmf->vma;
	pte_t entry;

	/* A page reused for writing forgets its NUMA access history. */
	if (folio)
		folio_xchg_last_cpupid(folio, (int)LAST_CPUPID_MASK);
	entry = pte_mkyoung(vmf->orig_pte);
	entry = maybe_mkwrite(pte_mksoft_dirty(pte_mkdirty(entry)), vma);
	ptep_set_access_flags(vma, vmf->address, vmf->pte, entry, 1);
	pte_unmap_unlock(vmf->pte, vmf->ptl);
	count_vm_event(PGREUSE);
	return 0;
}

vm_fault_t finish_mkwrite_fault(struct vm_fault *vmf, struct folio *folio)
{
	WARN_ON_ONCE(!(vmf->vma->vm_flags & VM_SHARED));
	vmf->pte = pte_offset_map_lock(vmf->vma->vm_mm, vmf->pmd, vmf->address, &vmf->ptl);
	if (!vmf->pte)
		return VM_FAULT_NOPAGE;
	/* Somebody else changed the entry while page_mkwrite ran. */
	if (!pte_same(ptep_get(vmf->pte), vmf->orig_pte)) {
		pte_unmap_unlock(vmf->pte, vmf->ptl);
		return VM_FAULT_NOPAGE;
	}
	wp_page_reuse(vmf, folio);
	return 0;
}

} // extern "C"

/*
 * A private copy of the page behind orig_pte (or a zeroed page for the
 * zero page) replaces it. Called with the table unlocked and, when there
 * is an old folio, a reference on it, which this drops.
 */
static vm_fault_t wp_page_copy(struct vm_fault *vmf)
{
	const bool unshare = vmf->flags & FAULT_FLAG_UNSHARE;
	struct vm_area_struct *vma = vmf->vma;
	struct mm_struct *mm = vma->vm_mm;
	struct folio *old_folio = vmf->page ? page_folio(vmf->page) : nullptr;
	struct folio *new_folio;
	struct mmu_notifier_range range;
	bool pfn_is_zero = is_zero_pfn(pte_pfn(vmf->orig_pte));
	vm_fault_t ret;
	pte_t entry;

	ret = __vmf_anon_prepare(vmf);
	if (unlikely(ret))
		goto out;

	new_folio = fault_alloc_folio(vmf, GFP_HIGHUSER_MOVABLE | (pfn_is_zero ? __GFP_ZERO : 0), 0);
	if (!new_folio) {
		ret = VM_FAULT_OOM;
		goto out;
	}
	if (!pfn_is_zero) {
		if (vmf->page) {
			if (copy_mc_user_highpage(&new_folio->page, vmf->page, vmf->address, vma)) {
				folio_put(new_folio);
				ret = VM_FAULT_HWPOISON;
				goto out;
			}
		} else {
			/* A raw frame has no page record: copy through the
			 * mapping itself, with faults off. */
			void *kaddr = page_address(&new_folio->page);
			const void __user *uaddr = (const void __user *)(vmf->address & PAGE_MASK);

			if (copy_from_user_nofault(kaddr, uaddr, PAGE_SIZE)) {
				vmf->pte = pte_offset_map_lock(mm, vmf->pmd, vmf->address, &vmf->ptl);
				if (!vmf->pte || !pte_same(ptep_get(vmf->pte), vmf->orig_pte)) {
					if (vmf->pte)
						pte_unmap_unlock(vmf->pte, vmf->ptl);
					folio_put(new_folio);
					return 0;
				}
				if (copy_from_user_nofault(kaddr, uaddr, PAGE_SIZE)) {
					WARN_ON_ONCE(1);
					memset(kaddr, 0, PAGE_SIZE);
				}
				pte_unmap_unlock(vmf->pte, vmf->ptl);
			}
		}
	}
	__folio_mark_uptodate(new_folio);

	mmu_notifier_range_init(&range, MMU_NOTIFY_CLEAR, 0, mm, vmf->address & PAGE_MASK,
				(vmf->address & PAGE_MASK) + PAGE_SIZE);
	mmu_notifier_invalidate_range_start(&range);

	vmf->pte = pte_offset_map_lock(mm, vmf->pmd, vmf->address, &vmf->ptl);
	if (likely(vmf->pte && pte_same(ptep_get(vmf->pte), vmf->orig_pte))) {
		if (old_folio) {
			if (!folio_test_anon(old_folio)) {
				dec_mm_counter(mm, folio_test_swapbacked(old_folio) ? MM_SHMEMPAGES : MM_FILEPAGES);
				inc_mm_counter(mm, MM_ANONPAGES);
			}
		} else {
			inc_mm_counter(mm, MM_ANONPAGES);
		}
		entry = mk_pte(&new_folio->page, vma->vm_page_prot);
		if (unlikely(unshare)) {
			/* Exclusive now, but still read-only. */
			if (pte_soft_dirty(vmf->orig_pte))
				entry = pte_mksoft_dirty(entry);
			if (pte_uffd_wp(vmf->orig_pte))
				entry = pte_mkuffd_wp(entry);
		} else {
			entry = maybe_mkwrite(pte_mksoft_dirty(pte_mkdirty(entry)), vma);
		}
		/* No CPU may keep the old translation once the new one is
		 * visible. */
		ptep_clear_flush(vma, vmf->address, vmf->pte);
		folio_add_new_anon_rmap(new_folio, vma, vmf->address, RMAP_EXCLUSIVE);
		folio_add_lru_vma(new_folio, vma);
		BUG_ON(unshare && pte_write(entry));
		set_pte_at(mm, vmf->address, vmf->pte, entry);
		/* Only now may the old folio's count drop: a fault elsewhere
		 * that saw it fall while this entry still mapped the page could
		 * reuse the page and write into it. */
		if (old_folio)
			folio_remove_rmap_pte(old_folio, vmf->page, vma);
		/* The mapping keeps the new folio's reference; the reference
		 * the entry held on the old one goes below, with the fault's
		 * own. */
		new_folio = old_folio;
		ret = 0;
	}
	if (vmf->pte)
		pte_unmap_unlock(vmf->pte, vmf->ptl);
	mmu_notifier_invalidate_range_end(&range);
	/* A copy that lost the race: the new folio is unused. */
	if (new_folio)
		folio_put(new_folio);
	/* The reference taken for the copy. */
	if (old_folio)
		folio_put(old_folio);
	return ret;
out:
	if (old_folio)
		folio_put(old_folio);
	return ret;
}

/* Whether this region alone maps the folio, so that it may be written in
 * place. Called under the table lock. */
static bool wp_can_reuse_anon_folio(struct folio *folio, struct vm_area_struct *vma)
{
	/* A page of a large folio is copied, so the folio is given back. */
	if (folio_test_large(folio))
		return false;
	/* Cheap tests first: more references mean other users. */
	if (folio_test_ksm(folio) || folio_ref_count(folio) > 3)
		return false;
	if (!folio_test_lru(folio))
		lru_add_drain();
	if (folio_ref_count(folio) > 1 + folio_test_swapcache(folio))
		return false;
	if (!folio_trylock(folio))
		return false;
	/* The swap cache's reference goes with its copy. */
	if (folio_test_swapcache(folio))
		folio_free_swap(folio);
	if (folio_test_ksm(folio) || folio_ref_count(folio) != 1) {
		folio_unlock(folio);
		return false;
	}
	folio_move_anon_rmap(folio, vma);
	folio_unlock(folio);
	return true;
}

static vm_fault_t wp_pfn_shared(struct vm_fault *vmf)
{
	struct vm_area_struct *vma = vmf->vma;

	if (vma->vm_ops && vma->vm_ops->pfn_mkwrite) {
		vm_fault_t ret;

		pte_unmap_unlock(vmf->pte, vmf->ptl);
		ret = vmf_can_call_fault(vmf);
		if (ret)
			return ret;
		vmf->flags |= FAULT_FLAG_MKWRITE;
		ret = vma->vm_ops->pfn_mkwrite(vmf);
		if (ret & (VM_FAULT_ERROR | VM_FAULT_NOPAGE))
			return ret;
		return finish_mkwrite_fault(vmf, nullptr);
	}
	wp_page_reuse(vmf, nullptr);
	return 0;
}

static vm_fault_t wp_page_shared(struct vm_fault *vmf, struct folio *folio)
{
	struct vm_area_struct *vma = vmf->vma;
	vm_fault_t ret = 0;

	folio_get(folio);
	if (vma->vm_ops && vma->vm_ops->page_mkwrite) {
		vm_fault_t tmp;

		pte_unmap_unlock(vmf->pte, vmf->ptl);
		tmp = vmf_can_call_fault(vmf);
		if (tmp) {
			folio_put(folio);
			return tmp;
		}
		tmp = do_page_mkwrite(vmf, folio);
		if (unlikely(!tmp || (tmp & (VM_FAULT_ERROR | VM_FAULT_NOPAGE)))) {
			folio_put(folio);
			return tmp;
		}
		tmp = finish_mkwrite_fault(vmf, folio);
		if (unlikely(tmp & (VM_FAULT_ERROR | VM_FAULT_NOPAGE))) {
			folio_unlock(folio);
			folio_put(folio);
			return tmp;
		}
	} else {
		wp_page_reuse(vmf, folio);
		while (!folio_trylock(folio))
			cpu_relax();
	}
	ret |= fault_dirty_shared_page(vmf);
	folio_put(folio);
	return ret;
}

extern "C" vm_fault_t do_wp_page(struct vm_fault *vmf)
{
	const bool unshare = vmf->flags & FAULT_FLAG_UNSHARE;
	struct vm_area_struct *vma = vmf->vma;
	struct folio *folio = nullptr;

	/* A write to a page its manager protects waits for the manager; a
	 * manager that protects asynchronously only wants to see, later,
	 * that the page was written: the mark goes and the write goes on. */
	if (!unshare && userfaultfd_wp(vma) && pte_uffd_wp(vmf->orig_pte)) {
		if (!userfaultfd_wp_async(vma)) {
			pte_unmap_unlock(vmf->pte, vmf->ptl);
			return handle_userfault(vmf, VM_UFFD_WP);
		}
		vmf->orig_pte = pte_clear_uffd_wp(vmf->orig_pte);
		set_pte_at(vma->vm_mm, vmf->address, vmf->pte, vmf->orig_pte);
	}
	/* A protection change still flushing elsewhere may leave this CPU a
	 * writable translation: drop it before the page is copied. */
	if (userfaultfd_wp(vma) && mm_tlb_flush_pending(vma->vm_mm))
		flush_tlb_page(vma, vmf->address);
	vmf->page = vm_normal_page(vma, vmf->address, vmf->orig_pte);
	if (vmf->page)
		folio = page_folio(vmf->page);

	/* A shared region may always be written: the file system decides. */
	if (vma->vm_flags & (VM_SHARED | VM_MAYSHARE)) {
		if (!vmf->page)
			return wp_pfn_shared(vmf);
		return wp_page_shared(vmf, folio);
	}

	if (folio && folio_test_anon(folio) &&
	    (PageAnonExclusive(vmf->page) || wp_can_reuse_anon_folio(folio, vma))) {
		if (!PageAnonExclusive(vmf->page))
			SetPageAnonExclusive(vmf->page);
		if (unlikely(unshare)) {
			pte_unmap_unlock(vmf->pte, vmf->ptl);
			return 0;
		}
		return wp_page_reuse(vmf, folio);
	}

	if (folio)
		folio_get(folio);
	pte_unmap_unlock(vmf->pte, vmf->ptl);
	if (folio && folio_test_ksm(folio))
		count_vm_event(COW_KSM);
	delayacct_wpcopy_start();
	vm_fault_t ret = wp_page_copy(vmf);
	delayacct_wpcopy_end();
	return ret;
}

/* ---- non-present entries ---- */

extern "C" vm_fault_t do_swap_page(struct vm_fault *vmf)
{
	struct vm_area_struct *vma = vmf->vma;
	swp_entry_t entry = pte_to_swp_entry(vmf->orig_pte);

	vmf->pte = nullptr;
	if (unlikely(non_swap_entry(entry))) {
		if (is_migration_entry(entry)) {
			/* The folio is moving: wait until it has, then the
			 * access repeats against the new entry. */
			migration_entry_wait(vmf->vma->vm_mm, vmf->pmd, vmf->address);
			return 0;
		}
		if (is_hwpoison_entry(entry))
			return VM_FAULT_HWPOISON;
		if (is_pte_marker_entry(entry)) {
			pte_marker marker = pte_marker_get(entry);

			if (WARN_ON_ONCE(!marker))
				return VM_FAULT_SIGBUS;
			if (marker & PTE_MARKER_POISONED)
				return VM_FAULT_HWPOISON;
			if (marker & PTE_MARKER_UFFD_WP) {
				if (vma->vm_flags & VM_UFFD_WP)
					return vma_is_anonymous(vma) ? do_anonymous_page(vmf) : do_fault(vmf);
				/* A marker the region no longer needs: drop it. */
				vmf->pte = pte_offset_map_lock(vma->vm_mm, vmf->pmd, vmf->address, &vmf->ptl);
				if (!vmf->pte)
					return 0;
				if (pte_same(vmf->orig_pte, ptep_get(vmf->pte)))
					pte_clear(vma->vm_mm, vmf->address, vmf->pte);
				pte_unmap_unlock(vmf->pte, vmf->ptl);
				return 0;
			}
			return VM_FAULT_SIGBUS;
		}
	}
	if (likely(!non_swap_entry(entry)))
		return do_swap_page_entry(vmf, entry);
	/* Unknown special types. */
	print_bad_pte(vma, vmf->address, vmf->orig_pte, nullptr);
	return VM_FAULT_SIGBUS;
}

/* ---- the walk and the dispatch ---- */

static vm_fault_t do_pte_missing(struct vm_fault *vmf)
{
	if (vma_is_anonymous(vmf->vma))
		return do_anonymous_page(vmf);
	return do_fault(vmf);
}

static vm_fault_t handle_pte_fault(struct vm_fault *vmf)
{
	pte_t entry;

	if (unlikely(pmd_none(*vmf->pmd))) {
		/* The handler allocates the table. */
		vmf->pte = nullptr;
		vmf->flags &= ~FAULT_FLAG_ORIG_PTE_VALID;
	} else {
		vmf->pte = pte_offset_map_nolock(vmf->vma->vm_mm, vmf->pmd, vmf->address, &vmf->ptl);
		/* The table went away or turned huge: the access repeats. */
		if (unlikely(!vmf->pte))
			return 0;
		vmf->orig_pte = ptep_get(vmf->pte);
		vmf->flags |= FAULT_FLAG_ORIG_PTE_VALID;
		if (pte_none(vmf->orig_pte)) {
			pte_unmap(vmf->pte);
			vmf->pte = nullptr;
		}
	}

	if (!vmf->pte)
		return do_pte_missing(vmf);
	if (!pte_present(vmf->orig_pte)) {
		pte_unmap(vmf->pte);
		return do_swap_page(vmf);
	}
	if (pte_protnone(vmf->orig_pte) && vma_is_accessible(vmf->vma))
		return do_numa_page(vmf);

	spin_lock(vmf->ptl);
	entry = vmf->orig_pte;
	if (unlikely(!pte_same(ptep_get(vmf->pte), entry)))
		goto unlock;
	if (vmf->flags & (FAULT_FLAG_WRITE | FAULT_FLAG_UNSHARE)) {
		if (!pte_write(entry))
			return do_wp_page(vmf);
		if (vmf->flags & FAULT_FLAG_WRITE)
			entry = pte_mksoft_dirty(pte_mkdirty(entry));
	}
	entry = pte_mkyoung(entry);
	/* Nothing changed needs no flush: a spurious fault on this
	 * processor needs none. */
	ptep_set_access_flags(vmf->vma, vmf->address, vmf->pte, entry, vmf->flags & FAULT_FLAG_WRITE);
unlock:
	pte_unmap_unlock(vmf->pte, vmf->ptl);
	return 0;
}

/* Page-cache pages of a file region may do I/O; anonymous faults take
 * ordinary kernel allocations. Until mapping fault masks: both take
 * GFP_KERNEL. */
static gfp_t __get_fault_gfp_mask(struct vm_area_struct *vma) { return GFP_KERNEL; }

/* A huge entry for an empty PMD; anonymous regions only (file regions
 * have no huge-fault operation). */
static vm_fault_t create_huge_pmd(struct vm_fault *vmf)
{
	struct vm_area_struct *vma = vmf->vma;

	if (vma_is_anonymous(vma))
		return do_huge_pmd_anonymous_page(vmf);
	if (vma->vm_ops->huge_fault)
		return vma->vm_ops->huge_fault(vmf, PMD_ORDER);
	return VM_FAULT_FALLBACK;
}

/* A write (or unshare) fault on a read-only huge entry. */
static vm_fault_t wp_huge_pmd(struct vm_fault *vmf)
{
	struct vm_area_struct *vma = vmf->vma;

	if (vma_is_anonymous(vma)) {
		if (userfaultfd_wp(vma) && (pmd_val(vmf->orig_pmd) & _PAGE_UFFD_WP))
			return handle_userfault(vmf, VM_UFFD_WP);
		return do_huge_pmd_wp_page(vmf);
	}
	/* A file's huge entry is split; the fault goes on with small pages. */
	__split_huge_pmd(vma, vmf->pmd, vmf->address, false, nullptr);
	return VM_FAULT_FALLBACK;
}

static vm_fault_t __handle_mm_fault(struct vm_area_struct *vma, unsigned long address, unsigned int flags)
{
	struct vm_fault vmf = {};
	struct mm_struct *mm = vma->vm_mm;
	vm_fault_t ret;
	pgd_t *pgd;
	p4d_t *p4d;

	vmf.vma = vma;
	vmf.gfp_mask = __get_fault_gfp_mask(vma);
	vmf.pgoff = linear_page_index(vma, address & PAGE_MASK);
	vmf.address = address & PAGE_MASK;
	vmf.real_address = address;
	vmf.flags = flags;

	pgd = pgd_offset(mm, address);
	p4d = p4d_alloc(mm, pgd, address);
	if (!p4d)
		return VM_FAULT_OOM;
	vmf.pud = pud_alloc(mm, p4d, address);
	if (!vmf.pud)
		return VM_FAULT_OOM;
retry_pud:
	/* Huge PUDs map device memory only, and no driver makes them. */
	if (WARN_ON_ONCE(pud_leaf(*vmf.pud)))
		return VM_FAULT_SIGBUS;
	vmf.pmd = pmd_alloc(mm, vmf.pud, address);
	if (!vmf.pmd)
		return VM_FAULT_OOM;
	/* A racing change of the PUD: start at that level again. */
	if (unlikely(pud_none(*vmf.pud) || pud_leaf(*vmf.pud)))
		goto retry_pud;
	if (unlikely(pud_bad(*vmf.pud))) {
		pud_clear_bad(vmf.pud);
		goto retry_pud;
	}
	if (pmd_none(*vmf.pmd) && thp_vma_allowable_order(vma, vma->vm_flags, TVA_IN_PF | TVA_ENFORCE_SYSFS, PMD_ORDER)) {
		ret = create_huge_pmd(&vmf);
		if (!(ret & VM_FAULT_FALLBACK))
			return ret;
	} else {
		vmf.orig_pmd = pmdp_get_lockless(vmf.pmd);
		if (unlikely(is_swap_pmd(vmf.orig_pmd))) {
			/* A huge folio on the move: wait, then fault again. */
			if (is_pmd_migration_entry(vmf.orig_pmd))
				pmd_migration_entry_wait(mm, vmf.pmd);
			return 0;
		}
		if (pmd_trans_huge(vmf.orig_pmd) || pmd_devmap(vmf.orig_pmd)) {
			if (pmd_protnone(vmf.orig_pmd) && vma_is_accessible(vma))
				return do_huge_pmd_numa_page(&vmf);
			if ((flags & (FAULT_FLAG_WRITE | FAULT_FLAG_UNSHARE)) && !pmd_write(vmf.orig_pmd)) {
				ret = wp_huge_pmd(&vmf);
				if (!(ret & VM_FAULT_FALLBACK))
					return ret;
			} else {
				huge_pmd_set_accessed(&vmf);
				return 0;
			}
		}
	}
	return handle_pte_fault(&vmf);
}

/* Flags that contradict each other or the region. */
static vm_fault_t sanitize_fault_flags(struct vm_area_struct *vma, unsigned int *flags)
{
	if (unlikely(*flags & FAULT_FLAG_UNSHARE)) {
		if (WARN_ON_ONCE(*flags & FAULT_FLAG_WRITE))
			return VM_FAULT_SIGSEGV;
		/* Only copy-on-write mappings have sharing to break. */
		if (!is_cow_mapping(vma->vm_flags))
			*flags &= ~FAULT_FLAG_UNSHARE;
	} else if (*flags & FAULT_FLAG_WRITE) {
		/* A forced write is allowed only where copy-on-write applies. */
		if (WARN_ON_ONCE(!(vma->vm_flags & VM_MAYWRITE)))
			return VM_FAULT_SIGSEGV;
		if (WARN_ON_ONCE(!(vma->vm_flags & VM_WRITE) && !is_cow_mapping(vma->vm_flags)))
			return VM_FAULT_SIGSEGV;
	}
	if ((*flags & FAULT_FLAG_VMA_LOCK) && (*flags & FAULT_FLAG_RETRY_NOWAIT))
		return WARN_ON_ONCE(1), VM_FAULT_SIGSEGV;
	return 0;
}

/*
 * Protection keys: only for data accesses to the current task's own
 * address space. Keys are never enabled, so the rights register reads 0
 * and allows everything.
 */
static bool arch_vma_access_permitted(struct vm_area_struct *vma, bool write, bool execute, bool foreign)
{
	unsigned int pkru = 0, key;

	if (execute || foreign || !current->mm || vma->vm_mm != current->mm)
		return true;
	key = (unsigned int)vma_pkey(vma);
	if (pkru & (1u << (2 * key)))
		return false;
	return !(write && (pkru & (1u << (2 * key + 1))));
}

static void mm_account_fault(struct mm_struct *mm, struct pt_regs *regs, unsigned long address, unsigned int flags,
			     vm_fault_t ret)
{
	/* A fault that will be retried counts when it is retried. */
	if (ret & VM_FAULT_RETRY)
		return;
	count_vm_event(PGFAULT);
	if (ret & VM_FAULT_ERROR)
		return;
	/* A retried fault counts as major: its first try waited. */
	if ((ret & VM_FAULT_MAJOR) || (flags & FAULT_FLAG_TRIED))
		current->maj_flt++;
	else
		current->min_flt++;
	/* Until performance events: no per-thread fault events. */
}

static bool vma_has_recency(struct vm_area_struct *vma) { return !(vma->vm_flags & (VM_SEQ_READ | VM_RAND_READ)); }

extern "C" vm_fault_t handle_mm_fault(struct vm_area_struct *vma, unsigned long address, unsigned int flags,
				      struct pt_regs *regs)
{
	struct mm_struct *mm = vma->vm_mm;
	bool is_droppable;
	vm_fault_t ret;

	__set_current_state(TASK_RUNNING);
	ret = sanitize_fault_flags(vma, &flags);
	if (ret)
		goto out;
	if (!arch_vma_access_permitted(vma, flags & FAULT_FLAG_WRITE, flags & FAULT_FLAG_INSTRUCTION,
				       flags & FAULT_FLAG_REMOTE)) {
		ret = VM_FAULT_SIGSEGV;
		goto out;
	}

	is_droppable = vma->vm_flags & VM_DROPPABLE;
	if (vma_has_recency(vma))
		current->in_lru_fault = 1;
	if (unlikely(vma->vm_flags & VM_HUGETLB))
		ret = hugetlb_fault(vma->vm_mm, vma, address, flags);
	else
		ret = __handle_mm_fault(vma, address, flags);
	current->in_lru_fault = 0;
	/* Droppable memory is given up rather than fought for. */
	if (is_droppable)
		ret &= ~VM_FAULT_OOM;
out:
	mm_account_fault(mm, regs, address, flags, ret);
	return ret;
}
