// Getting user pages: walking an address space's page tables for a range
// of user addresses, faulting in what is missing or not writable, and
// handing the pages back with a reference (FOLL_GET) or a pin (FOLL_PIN);
// and the operations that only make ranges present (populate, fault in,
// dump pages).
//
// A pin of a small folio adds GUP_PIN_COUNTING_BIAS to its reference
// count; a large folio counts pins in _pincount and takes one reference
// each. References and pins are taken under the page-table lock, so the
// page cannot go between the lookup and the grab.
//
// Locks: the walk holds mmap_lock for reading; a fault may drop it, which
// the caller learns through *locked (0 once dropped).
//
// The entry points that start from the current task's page tables are in
// gup_fast.cpp.
//
// Until long-term pin migration: long-term pins are not checked for pages
// that would first have to move. A transparent huge PMD is split and
// followed through its PTEs. Until device memory and the gate area: there
// is none of them to follow.
#include <korvu/bug.h>
#include <korvu/huge_mm.h>
#include <korvu/hugetlb.h>
#include <korvu/jiffies.h>
#include <korvu/kernel.h>
#include <korvu/mm.h>
#include <korvu/mm_fault.h>
#include <korvu/mmap_lock.h>
#include <korvu/pgtable.h>
#include <korvu/printk.h>
#include <korvu/sched.h>
#include <korvu/uaccess.h>
#include <korvu/vmstat.h>

#include "internal.h"

/* ---- references and pins ---- */

static bool is_zero_folio(struct folio *folio) { return is_zero_pfn(page_to_pfn(&folio->page)); }

/* Drops refs references, freeing the folio with the last; all but one
 * go first, which cannot be the last while the one kept is held. */
static void folio_put_refs(struct folio *folio, int refs)
{
	if (refs > 1)
		page_ref_sub(&folio->page, refs - 1);
	folio_put(folio);
}

extern "C" {

int try_grab_folio(struct folio *folio, int refs, unsigned int flags)
{
	if (WARN_ON_ONCE(folio_ref_count(folio) <= 0))
		return -ENOMEM;
	if (flags & FOLL_GET) {
		page_ref_add(&folio->page, refs);
	} else if (flags & FOLL_PIN) {
		if (is_zero_folio(folio))
			return 0;
		if (folio_test_large(folio)) {
			page_ref_add(&folio->page, refs);
			atomic_add(refs, &folio->_pincount);
		} else {
			page_ref_add(&folio->page, refs * GUP_PIN_COUNTING_BIAS);
		}
		mod_node_page_state(page_pgdat(&folio->page), NR_FOLL_PIN_ACQUIRED, refs);
	}
	return 0;
}

void gup_put_folio(struct folio *folio, int refs, unsigned int flags)
{
	if (flags & FOLL_PIN) {
		if (is_zero_folio(folio))
			return;
		mod_node_page_state(page_pgdat(&folio->page), NR_FOLL_PIN_RELEASED, refs);
		if (folio_test_large(folio))
			atomic_sub(refs, &folio->_pincount);
		else
			refs *= GUP_PIN_COUNTING_BIAS;
	}
	folio_put_refs(folio, refs);
}

void folio_add_pin(struct folio *folio)
{
	if (is_zero_folio(folio))
		return;
	if (folio_test_large(folio)) {
		WARN_ON_ONCE(atomic_read(&folio->_pincount) < 1);
		page_ref_inc(&folio->page);
		atomic_inc(&folio->_pincount);
	} else {
		WARN_ON_ONCE(folio_ref_count(folio) < (int)GUP_PIN_COUNTING_BIAS);
		page_ref_add(&folio->page, GUP_PIN_COUNTING_BIAS);
	}
}

void unpin_user_page(struct page *page) { gup_put_folio(page_folio(page), 1, FOLL_PIN); }

void unpin_folio(struct folio *folio) { gup_put_folio(folio, 1, FOLL_PIN); }

void unpin_user_folio(struct folio *folio, unsigned long npages) { gup_put_folio(folio, (int)npages, FOLL_PIN); }

} // extern "C"

/* Marks a folio written through a pin dirty. Until locked pin dirtying: a
 * page-cache folio is dirtied without its folio lock, as an anonymous one
 * may be. */
static void gup_mark_dirty(struct folio *folio)
{
	if (!PageDirty(&folio->page))
		folio_mark_dirty(folio);
}

/* The length of the run of entries from i that belong to one folio. */
static unsigned long folio_run(struct page **pages, unsigned long i, unsigned long npages, struct folio **folio)
{
	unsigned long n = 1;

	*folio = page_folio(pages[i]);
	while (i + n < npages && pages[i + n] && page_folio(pages[i + n]) == *folio)
		n++;
	return n;
}

static void unpin_runs(struct page **pages, unsigned long npages, bool make_dirty)
{
	/* An error value instead of a count. */
	if (WARN_ON(IS_ERR_VALUE(npages)))
		return;
	for (unsigned long i = 0; i < npages;) {
		struct folio *folio;
		unsigned long n;

		if (!pages[i]) {
			i++;
			continue;
		}
		n = folio_run(pages, i, npages, &folio);
		if (make_dirty)
			gup_mark_dirty(folio);
		gup_put_folio(folio, (int)n, FOLL_PIN);
		i += n;
	}
}

extern "C" {

void unpin_user_pages(struct page **pages, unsigned long npages) { unpin_runs(pages, npages, false); }

void unpin_user_pages_dirty_lock(struct page **pages, unsigned long npages, bool make_dirty)
{
	unpin_runs(pages, npages, make_dirty);
}

void unpin_user_page_range_dirty_lock(struct page *page, unsigned long npages, bool make_dirty)
{
	for (unsigned long i = 0; i < npages;) {
		struct page *p = nth_page(page, i);
		struct folio *folio = page_folio(p);
		unsigned long left = (folio_size(folio) - folio_page_offset(p)) >> PAGE_SHIFT;
		unsigned long n = min(left, npages - i);

		if (make_dirty)
			gup_mark_dirty(folio);
		gup_put_folio(folio, (int)n, FOLL_PIN);
		i += n;
	}
}

void unpin_folios(struct folio **folios, unsigned long nfolios)
{
	if (WARN_ON(IS_ERR_VALUE(nfolios)))
		return;
	for (unsigned long i = 0; i < nfolios;) {
		unsigned long n = 1;

		if (!folios[i]) {
			i++;
			continue;
		}
		while (i + n < nfolios && folios[i + n] == folios[i])
			n++;
		gup_put_folio(folios[i], (int)n, FOLL_PIN);
		i += n;
	}
}

} // extern "C"

/* ---- following one address ---- */

struct follow_page_context {
	/* Base pages in the huge leaf found, minus one; 0 for a PTE. */
	unsigned int page_mask;
};

/*
 * Whether a read-only page to be pinned must first be made exclusive by
 * an unshare fault, so that copy-on-write cannot later replace the page
 * the pin holds. vma is NULL on the lockless walk.
 */
bool gup_must_unshare(struct vm_area_struct *vma, unsigned int flags, struct page *page)
{
	if ((flags & (FOLL_WRITE | FOLL_PIN)) != FOLL_PIN)
		return false;
	if (!folio_test_anon(page_folio(page))) {
		if (!(flags & FOLL_LONGTERM))
			return false;
		return !vma || ((vma->vm_flags & (VM_MAYWRITE | VM_SHARED)) == VM_MAYWRITE);
	}
	/* Pairs with the barrier of the unmap code before it clears the
	 * mark. */
	smp_rmb();
	return !PageAnonExclusive(page);
}

/* Whether a read-only entry may be followed for writing: only a private
 * region forced open by a debugger, whose page copy-on-write has already
 * made exclusive. */
static bool can_follow_write_pte(pte_t pte, struct page *page, struct vm_area_struct *vma, unsigned int flags)
{
	if (pte_write(pte))
		return true;
	if (!(flags & FOLL_FORCE))
		return false;
	if (vma->vm_flags & (VM_SHARED | VM_WRITE))
		return false;
	if (!(vma->vm_flags & VM_MAYWRITE))
		return false;
	if (!page || !folio_test_anon(page_folio(page)) || !PageAnonExclusive(page))
		return false;
	/* Soft-dirty and userfaultfd write protection want their fault. */
	if ((vma->vm_flags & VM_SOFTDIRTY) == 0 && !pte_soft_dirty(pte))
		return false;
	return !(vma->vm_flags & VM_UFFD_WP);
}

/* No table here: NULL asks for a fault, except when dumping, where a
 * region that a fault would only fill with zeroes is a hole. */
static struct page *no_page_table(struct vm_area_struct *vma, unsigned int flags)
{
	if ((flags & FOLL_DUMP) && (vma_is_anonymous(vma) || !vma->vm_ops->fault))
		return (struct page *)ERR_PTR(-EFAULT);
	return nullptr;
}

static struct page *follow_page_pte(struct vm_area_struct *vma, unsigned long address, pmd_t *pmd,
				    unsigned int flags)
{
	struct mm_struct *mm = vma->vm_mm;
	struct page *page;
	spinlock_t *ptl;
	pte_t *ptep, pte;
	int ret;

	ptep = pte_offset_map_lock(mm, pmd, address, &ptl);
	if (!ptep)
		return no_page_table(vma, flags);
	pte = ptep_get(ptep);
	if (!pte_present(pte))
		goto no_page;
	if (pte_protnone(pte) && (flags & FOLL_HONOR_NUMA_FAULT))
		goto no_page;

	page = vm_normal_page(vma, address, pte);
	if ((flags & FOLL_WRITE) && !can_follow_write_pte(pte, page, vma, flags)) {
		page = nullptr;
		goto out;
	}
	if (!page) {
		if (is_zero_pfn(pte_pfn(pte))) {
			page = pte_page(pte);
		} else if (flags & FOLL_DUMP) {
			/* A hole in the dump. */
			page = (struct page *)ERR_PTR(-EFAULT);
			goto out;
		} else {
			/* A raw frame or special entry maps no page record. */
			if (flags & FOLL_TOUCH) {
				pte = pte_mkyoung(pte);
				if (flags & FOLL_WRITE)
					pte = pte_mkdirty(pte);
				set_pte_at(mm, address, ptep, pte);
			}
			page = (struct page *)ERR_PTR(-EEXIST);
			goto out;
		}
	}
	if (!pte_write(pte) && gup_must_unshare(vma, flags, page)) {
		page = (struct page *)ERR_PTR(-EMLINK);
		goto out;
	}
	ret = try_grab_folio(page_folio(page), 1, flags);
	if (unlikely(ret)) {
		page = (struct page *)ERR_PTR(ret);
		goto out;
	}
	/* The marks go on the folio: a tail page's flag word may hold the
	 * folio's order and large-folio flags instead. */
	if (flags & FOLL_TOUCH) {
		struct folio *folio = page_folio(page);

		if ((flags & FOLL_WRITE) && !pte_dirty(pte) && !folio_test_dirty(folio))
			folio_set_dirty(folio);
		folio_set_referenced(folio);
	}
out:
	pte_unmap_unlock(ptep, ptl);
	return page;
no_page:
	pte_unmap_unlock(ptep, ptl);
	if (!pte_none(pte))
		return nullptr;
	return no_page_table(vma, flags);
}

/* The page of a hugetlb leaf entry (PMD or PUD, size bytes) at address,
 * as follow_page_pte gives it; the rest of the huge page follows in the
 * same step through ctx's mask. */
static struct page *follow_hugetlb_leaf(struct vm_area_struct *vma, unsigned long address, pte_t *ptep,
					unsigned long size, unsigned int flags, struct follow_page_context *ctx)
{
	spinlock_t *ptl = huge_pte_lockptr(size, vma->vm_mm, ptep);
	struct page *page = nullptr;
	pte_t pte;
	int ret;

	spin_lock(ptl);
	pte = ptep_get(ptep);
	if (!pte_present(pte))
		goto out;
	/* A write through a read-only entry is a copy-on-write fault. */
	if ((flags & FOLL_WRITE) && !pte_write(pte))
		goto out;
	page = pfn_to_page(pte_pfn(pte)) + ((address & (size - 1)) >> PAGE_SHIFT);
	if (!pte_write(pte) && gup_must_unshare(vma, flags, page)) {
		page = (struct page *)ERR_PTR(-EMLINK);
		goto out;
	}
	ret = try_grab_folio(page_folio(page), 1, flags);
	if (unlikely(ret)) {
		page = (struct page *)ERR_PTR(ret);
		goto out;
	}
	ctx->page_mask = (unsigned int)((size >> PAGE_SHIFT) - 1);
out:
	spin_unlock(ptl);
	return page;
}

/*
 * The page at address with a reference or pin per flags; NULL when a
 * fault is wanted; an error pointer otherwise (-EMLINK: unshare first).
 */
static struct page *follow_page_mask(struct vm_area_struct *vma, unsigned long address, unsigned int flags,
				     struct follow_page_context *ctx)
{
	struct mm_struct *mm = vma->vm_mm;
	struct page *page;
	pgd_t *pgd;
	p4d_t *p4d;
	pud_t *pud;
	pmd_t *pmd, pmdval;

	vma_pgtable_walk_begin(vma);
	ctx->page_mask = 0;
	pgd = pgd_offset(mm, address);
	if (pgd_none(*pgd) || unlikely(pgd_bad(*pgd))) {
		page = no_page_table(vma, flags);
		goto out;
	}
	p4d = p4d_offset(pgd, address);
	if (!p4d_present(p4dp_get(p4d))) {
		page = no_page_table(vma, flags);
		goto out;
	}
	pud = pud_offset(p4d, address);
	if (!pud_present(pudp_get(pud))) {
		page = no_page_table(vma, flags);
		goto out;
	}
	if (pud_leaf(pudp_get(pud))) {
		/* Only hugetlb regions have PUD leaves. */
		if (vma->vm_flags & VM_HUGETLB)
			page = follow_hugetlb_leaf(vma, address, (pte_t *)pud, PUD_SIZE, flags, ctx);
		else
			page = (struct page *)ERR_PTR(-EFAULT);
		goto out;
	}
	pmd = pmd_offset(pud, address);
	pmdval = pmdp_get_lockless(pmd);
	if (!pmd_present(pmdval) || (pmd_protnone(pmdval) && (flags & FOLL_HONOR_NUMA_FAULT))) {
		page = no_page_table(vma, flags);
		goto out;
	}
	if (pmd_leaf(pmdval)) {
		if (vma->vm_flags & VM_HUGETLB) {
			page = follow_hugetlb_leaf(vma, address, (pte_t *)pmd, PMD_SIZE, flags, ctx);
			goto out;
		}
		/* A transparent huge entry is followed through its PTEs. */
		if (!pmd_trans_huge(pmdval)) {
			page = (struct page *)ERR_PTR(-EFAULT);
			goto out;
		}
		split_huge_pmd(vma, pmd, address);
	}
	page = follow_page_pte(vma, address, pmd, flags);
out:
	vma_pgtable_walk_end(vma);
	return page;
}

/* ---- the walk ---- */

/* When GUP last warned about not growing a stack. */
static unsigned long next_stack_warning;

/* The region containing addr, or NULL: GUP never grows a stack. */
static struct vm_area_struct *gup_vma_lookup(struct mm_struct *mm, unsigned long addr)
{
	struct vm_area_struct *vma = find_vma(mm, addr);

	if (!vma || vma->vm_start <= addr)
		return vma && vma->vm_start <= addr ? vma : nullptr;
	if (!(vma->vm_flags & VM_GROWSDOWN) || vma->vm_start - addr > 65536)
		return nullptr;
	/* At most once an hour, and never before the last warning's time. */
	if (time_after(jiffies, next_stack_warning) || !next_stack_warning) {
		next_stack_warning = jiffies + 900000;
		pr_warn("GUP no longer grows the stack in %s (%d): %lx-%lx (%lx)\n", current->comm,
			task_pid_nr(current), vma->vm_start, vma->vm_end, addr);
		dump_stack();
	}
	return nullptr;
}

static int check_vma_flags(struct vm_area_struct *vma, unsigned long gup_flags)
{
	vm_flags_t vm_flags = vma->vm_flags;
	bool write = gup_flags & FOLL_WRITE;

	if (vm_flags & (VM_IO | VM_PFNMAP))
		return -EFAULT;
	if ((gup_flags & FOLL_ANON) && !vma_is_anonymous(vma))
		return -EFAULT;
	/* Until DAX and secret memory: neither kind of region can be met. */
	if ((gup_flags & FOLL_SPLIT_PMD) && (vm_flags & VM_HUGETLB))
		return -EOPNOTSUPP;
	if (write) {
		if (!vma_is_anonymous(vma) && (gup_flags & (FOLL_PIN | FOLL_LONGTERM)) == (FOLL_PIN | FOLL_LONGTERM) &&
		    vma_needs_dirty_tracking(vma))
			return -EFAULT;
		if (!(vm_flags & VM_WRITE) || (vm_flags & VM_SHADOW_STACK)) {
			if (!(gup_flags & FOLL_FORCE))
				return -EFAULT;
			/* A debugger writes only through private copies. */
			if ((vm_flags & VM_HUGETLB) || (vm_flags & (VM_MAYWRITE | VM_SHARED)) != VM_MAYWRITE)
				return -EFAULT;
		}
	} else if (!(vm_flags & VM_READ)) {
		if (!(gup_flags & FOLL_FORCE) || !(vm_flags & VM_MAYREAD))
			return -EFAULT;
	}
	/* Until protection-key checks of gup: a region's key is not checked
	 * here (faults check it). */
	return 0;
}

/* Faults the page at address in; 0 to look again, -EBUSY or -EAGAIN when
 * the lock was dropped (or a no-wait fault must be retried), or the error. */
static int faultin_page(struct vm_area_struct *vma, unsigned long address, unsigned int flags, bool unshare,
			int *locked)
{
	unsigned int fault_flags = 0;
	vm_fault_t ret;

	if (flags & FOLL_NOFAULT)
		return -EFAULT;
	if (flags & FOLL_WRITE)
		fault_flags |= FAULT_FLAG_WRITE;
	if (flags & FOLL_REMOTE)
		fault_flags |= FAULT_FLAG_REMOTE;
	if (flags & FOLL_UNLOCKABLE) {
		fault_flags |= FAULT_FLAG_ALLOW_RETRY | FAULT_FLAG_KILLABLE;
		if (flags & FOLL_INTERRUPTIBLE)
			fault_flags |= FAULT_FLAG_INTERRUPTIBLE;
	}
	if (flags & FOLL_NOWAIT)
		fault_flags |= FAULT_FLAG_ALLOW_RETRY | FAULT_FLAG_RETRY_NOWAIT;
	if (flags & FOLL_TRIED)
		fault_flags |= FAULT_FLAG_TRIED;
	if (unshare)
		fault_flags |= FAULT_FLAG_UNSHARE;

	ret = handle_mm_fault(vma, address, fault_flags, nullptr);
	if (ret & VM_FAULT_COMPLETED) {
		*locked = 0;
		return -EAGAIN;
	}
	if (ret & VM_FAULT_ERROR) {
		if (ret & VM_FAULT_OOM)
			return -ENOMEM;
		if (ret & (VM_FAULT_HWPOISON | VM_FAULT_HWPOISON_LARGE))
			return (flags & FOLL_HWPOISON) ? -EHWPOISON : -EFAULT;
		if (ret & (VM_FAULT_SIGBUS | VM_FAULT_SIGSEGV))
			return -EFAULT;
		BUG();
	}
	if (ret & VM_FAULT_RETRY) {
		if (!(fault_flags & FAULT_FLAG_RETRY_NOWAIT))
			*locked = 0;
		return -EBUSY;
	}
	return 0;
}

static long __get_user_pages(struct mm_struct *mm, unsigned long start, unsigned long nr_pages,
			     unsigned int gup_flags, struct page **pages, int *locked)
{
	struct vm_area_struct *vma = nullptr;
	struct follow_page_context ctx = {};
	long ret = 0, i = 0;

	if (!nr_pages)
		return 0;
	mmap_assert_locked(mm);

	do {
		struct page *page;
		unsigned long page_increm;

		if (!vma || start >= vma->vm_end) {
			if (gup_flags & FOLL_MADV_POPULATE) {
				vma = vma_lookup(mm, start);
				if (!vma) {
					ret = -ENOMEM;
					break;
				}
				if (check_vma_flags(vma, gup_flags)) {
					ret = -EINVAL;
					break;
				}
			} else {
				/* No gate area exists to serve from the
				 * kernel's tables. */
				vma = gup_vma_lookup(mm, start);
				if (!vma) {
					ret = -EFAULT;
					break;
				}
				ret = check_vma_flags(vma, gup_flags);
				if (ret)
					break;
			}
		}
retry:
		if (fatal_signal_pending(current)) {
			ret = -EINTR;
			break;
		}
		cond_resched();

		page = follow_page_mask(vma, start, gup_flags, &ctx);
		if (!page || PTR_ERR(page) == -EMLINK) {
			ret = faultin_page(vma, start, gup_flags, PTR_ERR(page) == -EMLINK, locked);
			switch (ret) {
			case 0:
				goto retry;
			case -EBUSY:
			case -EAGAIN:
				ret = 0;
				[[fallthrough]];
			case -EFAULT:
			case -ENOMEM:
			case -EHWPOISON:
				goto out;
			}
			BUG();
		} else if (PTR_ERR(page) == -EEXIST) {
			/* An entry without a page: fine when no page is
			 * wanted. */
			if (pages) {
				ret = PTR_ERR(page);
				goto out;
			}
		} else if (IS_ERR(page)) {
			ret = PTR_ERR(page);
			goto out;
		}

		page_increm = 1 + (~(start >> PAGE_SHIFT) & ctx.page_mask);
		if (page_increm > nr_pages)
			page_increm = nr_pages;
		if (pages && !IS_ERR(page)) {
			struct folio *folio = page_folio(page);

			/* The first page's grab was taken by the follow. */
			if (page_increm > 1 && try_grab_folio(folio, (int)page_increm - 1, gup_flags)) {
				gup_put_folio(folio, 1, gup_flags);
				ret = -EFAULT;
				goto out;
			}
			for (unsigned long j = 0; j < page_increm; j++)
				pages[i + j] = nth_page(page, j);
		}
		i += page_increm;
		start += page_increm * PAGE_SIZE;
		nr_pages -= page_increm;
	} while (nr_pages);
out:
	return i ? i : ret;
}

/* Whether a signal ends a walk that dropped the lock. */
static bool gup_signal_pending(unsigned int flags)
{
	if (fatal_signal_pending(current))
		return true;
	return (flags & FOLL_INTERRUPTIBLE) && signal_pending(current);
}

long __get_user_pages_locked(struct mm_struct *mm, unsigned long start, unsigned long nr_pages,
				    struct page **pages, int *locked, unsigned int flags)
{
	long ret, pages_done = 0;
	bool must_unlock = false;

	if (!nr_pages)
		return 0;

	if (!*locked) {
		if (mmap_read_lock_killable(mm))
			return -EAGAIN;
		must_unlock = true;
		*locked = 1;
	} else {
		mmap_assert_locked(mm);
	}
	if (flags & FOLL_PIN)
		set_bit(MMF_HAS_PINNED, &mm->flags);
	if (pages && !(flags & FOLL_PIN))
		flags |= FOLL_GET;

	for (;;) {
		ret = __get_user_pages(mm, start, nr_pages, flags, pages, locked);
		if (!(flags & FOLL_UNLOCKABLE)) {
			pages_done = ret;
			break;
		}
		if (ret > 0) {
			nr_pages -= ret;
			pages_done += ret;
			if (!nr_pages)
				break;
		}
		if (*locked) {
			/* A real error, or a no-wait retry: stop here. */
			if (!pages_done)
				pages_done = ret;
			break;
		}
		/* The fault dropped the lock: retry the page that did it. */
		if (likely(pages))
			pages += ret > 0 ? ret : 0;
		start += (ret > 0 ? ret : 0) << PAGE_SHIFT;
		must_unlock = true;
retry:
		if (gup_signal_pending(flags)) {
			if (!pages_done)
				pages_done = -EINTR;
			break;
		}
		ret = mmap_read_lock_killable(mm);
		if (ret) {
			if (!pages_done)
				pages_done = ret;
			break;
		}
		*locked = 1;
		ret = __get_user_pages(mm, start, 1, flags | FOLL_TRIED, pages, locked);
		if (!*locked) {
			/* Still not done: the lock went again. */
			goto retry;
		}
		if (ret != 1) {
			if (!pages_done)
				pages_done = ret;
			break;
		}
		nr_pages--;
		pages_done++;
		if (!nr_pages)
			break;
		if (likely(pages))
			pages++;
		start += PAGE_SIZE;
	}
	if (must_unlock && *locked) {
		mmap_read_unlock(mm);
		*locked = 0;
	}
	/* Nothing done and no error is only right for a no-wait walk. */
	if (!pages_done && !(flags & FOLL_NOWAIT)) {
		WARN_ON_ONCE(1);
		pages_done = -EFAULT;
	}
	return pages_done;
}

bool is_valid_gup_args(struct page **pages, int *locked, unsigned int *gup_flags_p, unsigned int to_set)
{
	unsigned int gup_flags = *gup_flags_p;

	if (WARN_ON_ONCE(gup_flags & INTERNAL_GUP_FLAGS))
		return false;
	gup_flags |= to_set;
	if (locked) {
		if (WARN_ON_ONCE(*locked != 1))
			return false;
		gup_flags |= FOLL_UNLOCKABLE;
	}
	if (WARN_ON_ONCE((gup_flags & (FOLL_PIN | FOLL_GET)) == (FOLL_PIN | FOLL_GET)))
		return false;
	if (WARN_ON_ONCE(!(gup_flags & FOLL_PIN) && (gup_flags & FOLL_LONGTERM)))
		return false;
	if (WARN_ON_ONCE((gup_flags & (FOLL_GET | FOLL_PIN)) && !pages))
		return false;
	if (WARN_ON_ONCE((gup_flags & FOLL_LONGTERM) && (gup_flags & FOLL_PCI_P2PDMA)))
		return false;
	*gup_flags_p = gup_flags;
	return true;
}

extern "C" {

long get_user_pages_remote(struct mm_struct *mm, unsigned long start, unsigned long nr_pages,
			   unsigned int gup_flags, struct page **pages, int *locked)
{
	int local_locked = 1;

	if (!is_valid_gup_args(pages, locked, &gup_flags, FOLL_TOUCH | FOLL_REMOTE))
		return -EINVAL;
	return __gup_longterm_locked(mm, start, nr_pages, pages, locked ? locked : &local_locked, gup_flags);
}

long get_user_pages(unsigned long start, unsigned long nr_pages, unsigned int gup_flags, struct page **pages)
{
	int locked = 1;

	if (!is_valid_gup_args(pages, nullptr, &gup_flags, FOLL_TOUCH))
		return -EINVAL;
	return __gup_longterm_locked(current->mm, start, nr_pages, pages, &locked, gup_flags);
}

long get_user_pages_unlocked(unsigned long start, unsigned long nr_pages, struct page **pages,
			     unsigned int gup_flags)
{
	int locked = 0;

	if (!is_valid_gup_args(pages, nullptr, &gup_flags, FOLL_TOUCH | FOLL_UNLOCKABLE))
		return -EINVAL;
	return __gup_longterm_locked(current->mm, start, nr_pages, pages, &locked, gup_flags);
}

int get_user_pages_fast_only(unsigned long start, int nr_pages, unsigned int gup_flags, struct page **pages)
{
	if (!is_valid_gup_args(pages, nullptr, &gup_flags, FOLL_GET | FOLL_FAST_ONLY))
		return -EINVAL;
	return gup_fast_fallback(start, nr_pages, gup_flags, pages);
}

int get_user_pages_fast(unsigned long start, int nr_pages, unsigned int gup_flags, struct page **pages)
{
	if (!is_valid_gup_args(pages, nullptr, &gup_flags, FOLL_GET))
		return -EINVAL;
	return gup_fast_fallback(start, nr_pages, gup_flags, pages);
}

int pin_user_pages_fast(unsigned long start, int nr_pages, unsigned int gup_flags, struct page **pages)
{
	if (!is_valid_gup_args(pages, nullptr, &gup_flags, FOLL_PIN))
		return -EINVAL;
	return gup_fast_fallback(start, nr_pages, gup_flags, pages);
}

long pin_user_pages(unsigned long start, unsigned long nr_pages, unsigned int gup_flags, struct page **pages)
{
	int locked = 1;

	if (!is_valid_gup_args(pages, nullptr, &gup_flags, FOLL_PIN))
		return 0;
	return __gup_longterm_locked(current->mm, start, nr_pages, pages, &locked, gup_flags);
}

long pin_user_pages_remote(struct mm_struct *mm, unsigned long start, unsigned long nr_pages,
			   unsigned int gup_flags, struct page **pages, int *locked)
{
	int local_locked = 1;

	if (!is_valid_gup_args(pages, locked, &gup_flags, FOLL_PIN | FOLL_TOUCH | FOLL_REMOTE))
		return 0;
	return __gup_longterm_locked(mm, start, nr_pages, pages, locked ? locked : &local_locked, gup_flags);
}

long pin_user_pages_unlocked(unsigned long start, unsigned long nr_pages, struct page **pages,
			     unsigned int gup_flags)
{
	int locked = 0;

	if (!is_valid_gup_args(pages, nullptr, &gup_flags, FOLL_PIN | FOLL_TOUCH | FOLL_UNLOCKABLE))
		return 0;
	return __gup_longterm_locked(current->mm, start, nr_pages, pages, &locked, gup_flags);
}

/* ---- making ranges present ---- */

int fixup_user_fault(struct mm_struct *mm, unsigned long address, unsigned int fault_flags, bool *unlocked)
{
	struct vm_area_struct *vma;
	vm_fault_t ret;

	if (unlocked)
		fault_flags |= FAULT_FLAG_ALLOW_RETRY | FAULT_FLAG_KILLABLE;
retry:
	vma = gup_vma_lookup(mm, address);
	if (!vma)
		return -EFAULT;
	if (!(vma->vm_flags & ((fault_flags & FAULT_FLAG_WRITE) ? VM_WRITE : VM_READ)))
		return -EFAULT;
	if ((fault_flags & FAULT_FLAG_KILLABLE) && fatal_signal_pending(current))
		return -EINTR;

	ret = handle_mm_fault(vma, address, fault_flags, nullptr);
	if (ret & VM_FAULT_COMPLETED) {
		mmap_read_lock(mm);
		*unlocked = true;
		return 0;
	}
	if (ret & VM_FAULT_ERROR) {
		if (ret & VM_FAULT_OOM)
			return -ENOMEM;
		if (ret & (VM_FAULT_HWPOISON | VM_FAULT_HWPOISON_LARGE))
			return -EFAULT;
		if (ret & (VM_FAULT_SIGBUS | VM_FAULT_SIGSEGV))
			return -EFAULT;
		BUG();
	}
	if (ret & VM_FAULT_RETRY) {
		mmap_read_lock(mm);
		*unlocked = true;
		fault_flags |= FAULT_FLAG_TRIED;
		goto retry;
	}
	return 0;
}

long populate_vma_page_range(struct vm_area_struct *vma, unsigned long start, unsigned long end, int *locked)
{
	struct mm_struct *mm = vma->vm_mm;
	unsigned long nr_pages = (end - start) / PAGE_SIZE;
	int local_locked = 1;
	unsigned int gup_flags;
	long ret;

	VM_BUG_ON(!PAGE_ALIGNED(start) || !PAGE_ALIGNED(end));
	VM_BUG_ON(start < vma->vm_start || end > vma->vm_end);
	mmap_assert_locked(mm);

	/* Locked-on-fault regions fill as they are touched. */
	if (vma->vm_flags & VM_LOCKONFAULT)
		return (long)nr_pages;
	if (!(vma->vm_flags & VM_ACCESS_FLAGS))
		return -EFAULT;

	gup_flags = FOLL_TOUCH;
	/* Breaking copy-on-write now saves the faults later. */
	if ((vma->vm_flags & (VM_WRITE | VM_SHARED)) == VM_WRITE)
		gup_flags |= FOLL_WRITE;
	else
		gup_flags |= FOLL_FORCE;
	if (locked)
		gup_flags |= FOLL_UNLOCKABLE;

	ret = __get_user_pages(mm, start, nr_pages, gup_flags, nullptr, locked ? locked : &local_locked);
	lru_add_drain();
	return ret;
}

int __mm_populate(unsigned long start, unsigned long len, int ignore_errors)
{
	struct mm_struct *mm = current->mm;
	unsigned long end = start + len, nstart, nend;
	struct vm_area_struct *vma = nullptr;
	int locked = 0;
	long ret = 0;

	for (nstart = start; nstart < end; nstart = nend) {
		/* The population may have dropped the lock. */
		if (!locked) {
			locked = 1;
			mmap_read_lock(mm);
			vma = find_vma_intersection(mm, nstart, end);
		} else if (nstart >= vma->vm_end) {
			vma = find_vma_intersection(mm, vma->vm_end, end);
		}
		if (!vma)
			break;
		nend = min(end, vma->vm_end);
		if (vma->vm_flags & (VM_IO | VM_PFNMAP))
			continue;
		if (nstart < vma->vm_start)
			nstart = vma->vm_start;
		ret = populate_vma_page_range(vma, nstart, nend, &locked);
		if (ret < 0) {
			if (ignore_errors) {
				ret = 0;
				continue;
			}
			break;
		}
		/* Go on after what was populated. */
		nend = nstart + ret * PAGE_SIZE;
		ret = 0;
	}
	if (locked)
		mmap_read_unlock(mm);
	return (int)ret;
}

long faultin_page_range(struct mm_struct *mm, unsigned long start, unsigned long end, bool write, int *locked)
{
	unsigned long nr_pages = (end - start) / PAGE_SIZE;
	unsigned int gup_flags;
	long ret;

	VM_BUG_ON(!PAGE_ALIGNED(start) || !PAGE_ALIGNED(end));
	gup_flags = FOLL_TOUCH | FOLL_HWPOISON | FOLL_UNLOCKABLE | FOLL_MADV_POPULATE;
	if (write)
		gup_flags |= FOLL_WRITE;
	ret = __get_user_pages_locked(mm, start, nr_pages, nullptr, locked, gup_flags);
	lru_add_drain();
	return ret;
}

struct page *get_dump_page(unsigned long addr)
{
	struct page *page;
	int locked = 0;
	long ret;

	ret = __get_user_pages_locked(current->mm, addr, 1, &page, &locked, FOLL_FORCE | FOLL_DUMP | FOLL_GET);
	return ret == 1 ? page : nullptr;
}

} // extern "C"

/* ---- touching user memory ---- */

/* Touches one byte of every page of the range, reading or storing a zero;
 * the bytes from the first page that could not be touched. */
template <bool Write>
static size_t touch_user_range(char __user *uaddr, size_t size)
{
	char __user *start = uaddr, *end;
	char c = 0;

	if (unlikely(size == 0))
		return 0;
	if (!access_ok(uaddr, size))
		return size;
	if (!user_access_begin(uaddr, size))
		return size;
	end = (char __user *)PAGE_ALIGN((unsigned long)start + size);
	do {
		if (Write)
			unsafe_put_user((char)0, uaddr, out);
		else
			unsafe_get_user(c, uaddr, out);
		uaddr = (char __user *)PAGE_ALIGN((unsigned long)uaddr + 1);
	} while (uaddr < end);
out:
	user_access_end();
	(void)c;
	if (size > (size_t)(uaddr - start))
		return size - (uaddr - start);
	return 0;
}

extern "C" {

size_t fault_in_readable(const char __user *uaddr, size_t size)
{
	return touch_user_range<false>((char __user *)uaddr, size);
}

/* Callers use it only on buffers they are about to overwrite. */
size_t fault_in_writeable(char __user *uaddr, size_t size) { return touch_user_range<true>(uaddr, size); }

/* No sub-page protection on this architecture. */
size_t fault_in_subpage_writeable(char __user *uaddr, size_t size) { return fault_in_writeable(uaddr, size); }


} // extern "C"
