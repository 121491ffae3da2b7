// Copying page tables at fork: after the process-creation code duplicated
// a region, copy_page_range gives the child the parent's entries where
// faults could not re-create them. Private writable pages become shared
// copy-on-write pages: both entries read-only, one more mapping and
// reference of the page.
//
// Both address spaces are write-locked by the caller, so no fault runs in
// either. Per PTE table the child's lock is taken first and the parent's
// nested inside it; a long copy stops every 32 progress units when someone
// waits, and resumes.
//
// A huge PMD is shared with the child write-protected, whole; one whose
// page may be pinned is split and copied page by page.
#include <korvu/bug.h>
#include <korvu/errno.h>
#include <korvu/huge_mm.h>
#include <korvu/mempolicy.h>
#include <korvu/memcontrol.h>
#include <korvu/hugetlb.h>
#include <korvu/mm.h>
#include <korvu/mmap_lock.h>
#include <korvu/mmu_notifier.h>
#include <korvu/page-flags.h>
#include <korvu/pgtable.h>
#include <korvu/rmap.h>
#include <korvu/sched.h>
#include <korvu/swap.h>
#include <korvu/swapops.h>

/* Set once any page of the address space was pinned. */
#ifndef MMF_HAS_PINNED
#define MMF_HAS_PINNED 27
#endif

/* Progress units between checks for waiters. */
#define COPY_PROGRESS_CHECK 32
#define COPY_PROGRESS_ENTRY 8

static bool userfaultfd_wp_region(const struct vm_area_struct *vma) { return vma->vm_flags & VM_UFFD_WP; }

static void add_mm_rss_vec(struct mm_struct *mm, const int *rss)
{
	for (int i = 0; i < NR_MM_COUNTERS; i++)
		if (rss[i])
			add_mm_counter(mm, i, rss[i]);
}

/* One more mapping of each of nr already mapped pages. */
static void dup_rmap_ptes(struct folio *folio, struct page *page, int nr)
{
	for (int i = 0; i < nr; i++)
		atomic_inc(page_mapcount_atomic(page + i));
	if (folio_test_large(folio))
		atomic_add(nr, &folio->_large_mapcount);
}

/* One more mapping of nr pages of an anonymous folio, now shared with the
 * child. Refused when the parent may have pinned one of them for DMA: that
 * page must stay the parent's alone. */
static int dup_anon_rmap_ptes(struct folio *folio, struct page *page, int nr, struct vm_area_struct *src_vma)
{
	bool maybe_pinned = test_bit(MMF_HAS_PINNED, &src_vma->vm_mm->flags) && folio_maybe_dma_pinned(folio);

	if (maybe_pinned) {
		for (int i = 0; i < nr; i++)
			if (PageAnonExclusive(page + i))
				return -EBUSY;
	}
	for (int i = 0; i < nr; i++)
		ClearPageAnonExclusive(page + i);
	dup_rmap_ptes(folio, page, nr);
	return 0;
}

static pte_t pte_batch_clear_ignored(pte_t pte, unsigned int flags)
{
	if (flags & FPB_IGNORE_DIRTY)
		pte = pte_mkclean(pte);
	if (flags & FPB_IGNORE_SOFT_DIRTY)
		pte = pte_clear_soft_dirty(pte);
	return pte_wrprotect(pte_mkold(pte));
}

/* How many entries from ptep on map consecutive pages of folio and equal
 * pte in everything but write, accessed and the ignored bits (at least 1,
 * at most max_nr, never past the folio's last page). */
int folio_pte_batch(struct folio *folio, unsigned long addr, pte_t *start_ptep, pte_t pte, int max_nr,
		    unsigned int flags, bool *any_writable)
{
	unsigned long folio_end_pfn = page_to_pfn(&folio->page) + (unsigned long)folio_nr_pages(folio);
	pte_t expected = pte_batch_clear_ignored(pte, flags);
	unsigned long next_pfn = pte_pfn(pte) + 1;
	pte_t *ptep = start_ptep + 1;
	int nr;

	if (any_writable)
		*any_writable = pte_write(pte);
	if ((unsigned long)max_nr > folio_end_pfn - pte_pfn(pte))
		max_nr = (int)(folio_end_pfn - pte_pfn(pte));
	for (nr = 1; nr < max_nr; nr++, ptep++, next_pfn++) {
		pte_t cur = ptep_get(ptep);

		if (!pte_present(cur) || pte_pfn(cur) != next_pfn)
			break;
		expected = __pte((pte_val(expected) & ~PTE_PFN_MASK) | ((u64)next_pfn << PAGE_SHIFT));
		if (!pte_same(pte_batch_clear_ignored(cur, flags), expected))
			break;
		if (any_writable)
			*any_writable |= pte_write(cur);
	}
	return nr;
}

/* Writes nr child entries from the template pte, write-protecting the
 * parent's in a copy-on-write region. */
static void __copy_present_ptes(struct vm_area_struct *dst_vma, struct vm_area_struct *src_vma, pte_t *dst_pte,
				pte_t *src_pte, pte_t pte, unsigned long addr, int nr)
{
	struct mm_struct *src_mm = src_vma->vm_mm;

	if (is_cow_mapping(src_vma->vm_flags) && pte_write(pte)) {
		for (int i = 0; i < nr; i++)
			ptep_set_wrprotect(src_mm, addr + (unsigned long)i * PAGE_SIZE, src_pte + i);
		pte = pte_wrprotect(pte);
	}
	if (src_vma->vm_flags & VM_SHARED)
		pte = pte_mkclean(pte);
	pte = pte_mkold(pte);
	if (!userfaultfd_wp_region(dst_vma))
		pte = pte_clear_uffd_wp(pte);
	set_ptes(dst_vma->vm_mm, addr, dst_pte, pte, (unsigned int)nr);
}

/* Gives the child its own copy of a page the parent may have pinned; the
 * parent's entry stays as it is. 1, or -EAGAIN without a page to copy
 * into, or -EHWPOISON when the source cannot be read. */
static int copy_present_page(struct vm_area_struct *dst_vma, struct vm_area_struct *src_vma, pte_t *dst_pte,
			     pte_t *src_pte, unsigned long addr, int *rss, struct folio **prealloc, struct page *page)
{
	struct folio *new_folio = *prealloc;
	pte_t pte;

	if (!new_folio)
		return -EAGAIN;
	*prealloc = nullptr;
	if (copy_mc_user_highpage(&new_folio->page, page, addr, src_vma)) {
		folio_put(new_folio);
		return -EHWPOISON;
	}
	__folio_mark_uptodate(new_folio);
	folio_add_new_anon_rmap(new_folio, dst_vma, addr, RMAP_EXCLUSIVE);
	folio_add_lru_vma(new_folio, dst_vma);
	rss[MM_ANONPAGES]++;
	pte = pfn_pte(page_to_pfn(&new_folio->page), dst_vma->vm_page_prot);
	pte = pte_mkdirty(pte);
	if (dst_vma->vm_flags & VM_WRITE)
		pte = pte_mkwrite(pte, dst_vma);
	if (userfaultfd_wp_region(dst_vma) && pte_uffd_wp(ptep_get(src_pte)))
		pte = pte_mkuffd_wp(pte);
	set_pte_at(dst_vma->vm_mm, addr, dst_pte, pte);
	return 1;
}

/* Copies up to max_nr present entries; the number copied, -EAGAIN when a
 * page must be copied for the child and no page was set aside for it, or
 * -EHWPOISON. */
static int copy_present_ptes(struct vm_area_struct *dst_vma, struct vm_area_struct *src_vma, pte_t *dst_pte,
			     pte_t *src_pte, pte_t pte, unsigned long addr, int max_nr, int *rss,
			     struct folio **prealloc)
{
	struct page *page = vm_normal_page(src_vma, addr, pte);
	struct folio *folio;
	int nr = 1;

	/* The zero page and raw frames: the entry alone. */
	if (unlikely(!page))
		goto copy_pte;
	folio = page_folio(page);
	if (folio_test_large(folio) && max_nr != 1 && !*prealloc) {
		unsigned int flags = FPB_IGNORE_DIRTY | FPB_IGNORE_SOFT_DIRTY;
		bool any_writable;

		if (src_vma->vm_flags & VM_SHARED)
			flags &= ~FPB_IGNORE_DIRTY;
		if (src_vma->vm_flags & VM_SOFTDIRTY)
			flags &= ~FPB_IGNORE_SOFT_DIRTY;
		nr = folio_pte_batch(folio, addr, src_pte, pte, max_nr, flags, &any_writable);
		if (any_writable)
			pte = pte_mkwrite(pte, src_vma);
	}
	page_ref_add(&folio->page, nr);
	if (folio_test_anon(folio)) {
		if (unlikely(dup_anon_rmap_ptes(folio, page, nr, src_vma))) {
			page_ref_sub(&folio->page, nr);
			/* A batch is retried one entry at a time. */
			if (nr > 1)
				return -EAGAIN;
			return copy_present_page(dst_vma, src_vma, dst_pte, src_pte, addr, rss, prealloc, page);
		}
		rss[MM_ANONPAGES] += nr;
	} else {
		dup_rmap_ptes(folio, page, nr);
		rss[mm_counter_file(folio)] += nr;
	}
copy_pte:
	__copy_present_ptes(dst_vma, src_vma, dst_pte, src_pte, pte, addr, nr);
	return nr;
}

/* Copies one entry that maps no page; 0, or -EAGAIN when the slot's
 * count needs a continuation page first (*cont names the slot). */
static int copy_nonpresent_pte(struct vm_area_struct *dst_vma, struct vm_area_struct *src_vma, pte_t *dst_pte,
			       pte_t *src_pte, unsigned long addr, int *rss, swp_entry_t *cont)
{
	pte_t orig_pte = ptep_get(src_pte), pte = orig_pte;
	swp_entry_t entry = pte_to_swp_entry(orig_pte);

	if (!non_swap_entry(entry)) {
		if (swap_duplicate(entry) < 0) {
			*cont = entry;
			return -EAGAIN;
		}
		mmlist_add(dst_vma->vm_mm, src_vma->vm_mm);
		/* Both processes hold the slot now: neither owns the page. */
		if (pte_swp_exclusive(orig_pte)) {
			pte = pte_swp_clear_exclusive(orig_pte);
			set_pte_at(src_vma->vm_mm, addr, src_pte, pte);
		}
		rss[MM_SWAPENTS]++;
	} else if (is_migration_entry(entry)) {
		struct folio *folio = page_folio(pfn_to_page(swp_offset_pfn(entry)));

		rss[mm_counter(folio)]++;
		if (!is_readable_migration_entry(entry) && is_cow_mapping(src_vma->vm_flags)) {
			/* Both will fault on the page once it has moved. */
			entry = make_readable_migration_entry(swp_offset(entry));
			pte = swp_entry_to_pte(entry);
			if (pte_swp_soft_dirty(orig_pte))
				pte = pte_swp_mksoft_dirty(pte);
			if (pte_swp_uffd_wp(orig_pte))
				pte = pte_swp_mkuffd_wp(pte);
			set_pte_at(src_vma->vm_mm, addr, src_pte, pte);
		}
	} else if (is_pte_marker_entry(entry)) {
		pte_marker marker = pte_marker_get(entry) & PTE_MARKER_POISONED;

		if (userfaultfd_wp_region(dst_vma))
			marker |= pte_marker_get(entry) & PTE_MARKER_UFFD_WP;
		if (marker)
			set_pte_at(dst_vma->vm_mm, addr, dst_pte, make_pte_marker(marker));
		return 0;
	}
	if (!userfaultfd_wp_region(dst_vma))
		pte = pte_swp_clear_uffd_wp(pte);
	set_pte_at(dst_vma->vm_mm, addr, dst_pte, pte);
	return 0;
}

static int copy_pte_range(struct vm_area_struct *dst_vma, struct vm_area_struct *src_vma, pmd_t *dst_pmd,
			  pmd_t *src_pmd, unsigned long addr, unsigned long end)
{
	struct mm_struct *dst_mm = dst_vma->vm_mm, *src_mm = src_vma->vm_mm;
	pte_t *orig_src_pte, *orig_dst_pte, *src_pte, *dst_pte;
	spinlock_t *src_ptl, *dst_ptl;
	struct folio *prealloc = nullptr;
	int progress, ret, nr;
	int rss[NR_MM_COUNTERS];
	swp_entry_t cont = {0};

again:
	progress = 0;
	ret = 0;
	memset(rss, 0, sizeof(rss));
	dst_pte = pte_alloc_map_lock(dst_mm, dst_pmd, addr, &dst_ptl);
	if (!dst_pte) {
		ret = -ENOMEM;
		goto out;
	}
	src_pte = pte_offset_map_nolock(src_mm, src_pmd, addr, &src_ptl);
	if (!src_pte) {
		pte_unmap_unlock(dst_pte, dst_ptl);
		goto out;
	}
	spin_lock_nested(src_ptl, 1);
	orig_src_pte = src_pte;
	orig_dst_pte = dst_pte;

	do {
		pte_t ptent;

		nr = 1;
		if (progress >= COPY_PROGRESS_CHECK) {
			progress = 0;
			if (need_resched() || spin_is_contended(src_ptl) || spin_is_contended(dst_ptl))
				break;
		}
		ptent = ptep_get(src_pte);
		if (pte_none(ptent)) {
			progress++;
			continue;
		}
		if (unlikely(!pte_present(ptent))) {
			ret = copy_nonpresent_pte(dst_vma, src_vma, dst_pte, src_pte, addr, rss, &cont);
			if (ret)
				break;
			progress += COPY_PROGRESS_ENTRY;
			continue;
		}
		ret = copy_present_ptes(dst_vma, src_vma, dst_pte, src_pte, ptent, addr,
					(int)((end - addr) / PAGE_SIZE), rss, &prealloc);
		if (unlikely(ret < 0))
			break;
		/* The entry changed under the set-aside page: not needed. */
		if (unlikely(prealloc)) {
			folio_put(prealloc);
			prealloc = nullptr;
		}
		nr = ret;
		ret = 0;
		progress += COPY_PROGRESS_ENTRY * nr;
	} while (dst_pte += nr, src_pte += nr, addr += PAGE_SIZE * (unsigned long)nr, addr != end);

	spin_unlock(src_ptl);
	pte_unmap(orig_src_pte);
	add_mm_rss_vec(dst_mm, rss);
	pte_unmap_unlock(orig_dst_pte, dst_ptl);
	cond_resched();

	if (ret == -EAGAIN && cont.val) {
		/* The slot's count grows into a page taken with no lock held. */
		if (add_swap_count_continuation(cont, GFP_KERNEL) < 0) {
			ret = -ENOMEM;
			goto out;
		}
		cont.val = 0;
		ret = 0;
	} else if (ret == -EAGAIN) {
		/* A page to copy into, taken with no lock held, where the
		 * parent region's policy places its pages. */
		prealloc = vma_alloc_folio(GFP_HIGHUSER_MOVABLE, 0, src_vma, addr);
		if (!prealloc) {
			ret = -ENOMEM;
			goto out;
		}
		/* The copy belongs to the child's group. */
		if (mem_cgroup_charge(prealloc, dst_vma->vm_mm, GFP_KERNEL)) {
			folio_put(prealloc);
			prealloc = nullptr;
			ret = -ENOMEM;
			goto out;
		}
		ret = 0;
	}
	if (ret)
		goto out;
	if (addr != end)
		goto again;
out:
	if (unlikely(prealloc))
		folio_put(prealloc);
	return ret;
}

static int copy_pmd_range(struct vm_area_struct *dst_vma, struct vm_area_struct *src_vma, pud_t *dst_pud,
			  pud_t *src_pud, unsigned long addr, unsigned long end)
{
	pmd_t *src_pmd, *dst_pmd;
	unsigned long next;

	dst_pmd = pmd_alloc(dst_vma->vm_mm, dst_pud, addr);
	if (!dst_pmd)
		return -ENOMEM;
	src_pmd = pmd_offset(src_pud, addr);
	do {
		next = pmd_addr_end(addr, end);
		if (pmd_none(*src_pmd))
			continue;
		if (is_swap_pmd(*src_pmd) || pmd_trans_huge(*src_pmd) || pmd_devmap(*src_pmd)) {
			int err = copy_huge_pmd(dst_vma->vm_mm, src_vma->vm_mm, dst_pmd, src_pmd, addr, dst_vma,
						src_vma);

			if (err == -ENOMEM)
				return -ENOMEM;
			if (!err)
				continue;
			/* Split meanwhile, or to be copied page by page. */
		}
		if (pmd_none_or_clear_bad(src_pmd))
			continue;
		if (copy_pte_range(dst_vma, src_vma, dst_pmd, src_pmd, addr, next))
			return -ENOMEM;
	} while (dst_pmd++, src_pmd++, addr = next, addr != end);
	return 0;
}

static int copy_pud_range(struct vm_area_struct *dst_vma, struct vm_area_struct *src_vma, p4d_t *dst_p4d,
			  p4d_t *src_p4d, unsigned long addr, unsigned long end)
{
	pud_t *src_pud, *dst_pud;
	unsigned long next;

	dst_pud = pud_alloc(dst_vma->vm_mm, dst_p4d, addr);
	if (!dst_pud)
		return -ENOMEM;
	src_pud = pud_offset(src_p4d, addr);
	do {
		next = pud_addr_end(addr, end);
		if (unlikely(pud_leaf(*src_pud))) {
			WARN_ON_ONCE(1);
			return -ENOMEM;
		}
		if (pud_none_or_clear_bad(src_pud))
			continue;
		if (copy_pmd_range(dst_vma, src_vma, dst_pud, src_pud, addr, next))
			return -ENOMEM;
	} while (dst_pud++, src_pud++, addr = next, addr != end);
	return 0;
}

static int copy_p4d_range(struct vm_area_struct *dst_vma, struct vm_area_struct *src_vma, pgd_t *dst_pgd,
			  pgd_t *src_pgd, unsigned long addr, unsigned long end)
{
	p4d_t *src_p4d, *dst_p4d;
	unsigned long next;

	dst_p4d = p4d_alloc(dst_vma->vm_mm, dst_pgd, addr);
	if (!dst_p4d)
		return -ENOMEM;
	src_p4d = p4d_offset(src_pgd, addr);
	do {
		next = p4d_addr_end(addr, end);
		if (p4d_none_or_clear_bad(src_p4d))
			continue;
		if (copy_pud_range(dst_vma, src_vma, dst_p4d, src_p4d, addr, next))
			return -ENOMEM;
	} while (dst_p4d++, src_p4d++, addr = next, addr != end);
	return 0;
}

/* Entries that faults can fill again from the file need no copy. */
static bool vma_needs_copy(struct vm_area_struct *dst_vma, struct vm_area_struct *src_vma)
{
	if (userfaultfd_wp_region(dst_vma))
		return true;
	if (src_vma->vm_flags & (VM_PFNMAP | VM_MIXEDMAP))
		return true;
	return src_vma->anon_vma != nullptr;
}

extern "C" int copy_page_range(struct vm_area_struct *dst_vma, struct vm_area_struct *src_vma)
{
	unsigned long addr = src_vma->vm_start, end = src_vma->vm_end, next;
	struct mm_struct *src_mm = src_vma->vm_mm;
	struct mmu_notifier_range range;
	pgd_t *src_pgd, *dst_pgd;
	bool is_cow;
	int ret = 0;

	if (!vma_needs_copy(dst_vma, src_vma))
		return 0;
	if (unlikely(src_vma->vm_flags & VM_HUGETLB))
		return copy_hugetlb_page_range(dst_vma->vm_mm, src_mm, dst_vma, src_vma);

	/* Lock-free page lookups in the parent must notice that entries
	 * became read-only while they looked. */
	is_cow = is_cow_mapping(src_vma->vm_flags);
	if (is_cow) {
		mmu_notifier_range_init(&range, MMU_NOTIFY_PROTECTION_PAGE, 0, src_mm, addr, end);
		mmu_notifier_invalidate_range_start(&range);
		mmap_assert_write_locked(src_mm);
		write_seqcount_begin(&src_mm->write_protect_seq);
	}

	dst_pgd = pgd_offset(dst_vma->vm_mm, addr);
	src_pgd = pgd_offset(src_mm, addr);
	do {
		next = pgd_addr_end(addr, end);
		if (pgd_none_or_clear_bad(src_pgd))
			continue;
		if (unlikely(copy_p4d_range(dst_vma, src_vma, dst_pgd, src_pgd, addr, next))) {
			ret = -ENOMEM;
			break;
		}
	} while (dst_pgd++, src_pgd++, addr = next, addr != end);

	if (is_cow) {
		write_seqcount_end(&src_mm->write_protect_seq);
		mmu_notifier_invalidate_range_end(&range);
	}
	return ret;
}
