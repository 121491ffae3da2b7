// Protection changes of user memory: the mprotect calls, the per-region
// step that splits or merges regions so exactly the asked range carries the
// new flags, and the page-table walk that rewrites the entries.
//
// The calls hold mmap_lock for writing throughout and write-lock each
// region before its flags change, so faults through the per-region lock
// wait. Entries are rewritten under their PTE table lock; the old entry is
// taken out atomically first so Accessed and Dirty bits the hardware sets
// meanwhile land in the value that is rewritten, not in a lost copy. TLB
// flushes are gathered in the caller's mmu_gather.
#include <arch/cpufeature.h>
#include <arch/pkeys.h>
#include <arch/pgtable.h>
#include <arch/ptrace.h>
#include <korvu/bug.h>
#include <korvu/huge_mm.h>
#include <korvu/hugetlb.h>
#include <korvu/mm.h>
#include <korvu/mmap_lock.h>
#include <korvu/mmu_notifier.h>
#include <korvu/page-flags.h>
#include <korvu/pgtable.h>
#include <korvu/sched.h>
#include <korvu/security.h>
#include <korvu/swapops.h>
#include <korvu/tlb.h>
#include <korvu/userfaultfd_k.h>
#include <uapi/korvu/mman.h>

#include "vma.h"
#include <korvu/syscalls.h>

/* The personality bit that makes readable memory executable. */
#define READ_IMPLIES_EXEC 0x0400000

#define VM_PKEY_MASK (VM_PKEY_BIT0 | VM_PKEY_BIT1 | VM_PKEY_BIT2 | VM_PKEY_BIT3)

/* Takes the entry out for rewriting: cleared atomically, so the hardware
 * cannot set Accessed or Dirty in it meanwhile. */
static pte_t modify_prot_start(struct vm_area_struct *vma, unsigned long addr, pte_t *ptep)
{
	return ptep_get_and_clear(vma->vm_mm, addr, ptep);
}

static void modify_prot_commit(struct vm_area_struct *vma, unsigned long addr, pte_t *ptep, pte_t pte)
{
	set_pte_at(vma->vm_mm, addr, ptep, pte);
}

/* A cleared present entry may sit in any processor's TLB with its old
 * rights; only a change that grants nothing and keeps the frame could
 * skip the flush, and telling that apart is not worth the risk. */
static bool pte_needs_flush(pte_t oldpte) { return pte_present(oldpte); }

extern "C" bool can_change_pte_writable(struct vm_area_struct *vma, unsigned long addr, pte_t pte)
{
	struct page *page;

	if (WARN_ON_ONCE(!(vma->vm_flags & VM_WRITE)))
		return false;
	if (pte_protnone(pte))
		return false;
	/* Soft-dirty tracking wants to see the write fault. */
	if (!(vma->vm_flags & VM_SOFTDIRTY) && !pte_soft_dirty(pte))
		return false;
	if ((vma->vm_flags & VM_UFFD_WP) && pte_uffd_wp(pte))
		return false;
	if (vma->vm_flags & VM_SHARED)
		return pte_dirty(pte);
	/* A private page may be written in place only when this mapping
	 * alone holds it. */
	page = vm_normal_page(vma, addr, pte);
	return page && folio_test_anon(page_folio(page)) && PageAnonExclusive(page);
}

/* Whether NUMA hinting leaves a present entry as it is. */
static bool numa_hint_skips(struct vm_area_struct *vma, unsigned long addr, pte_t pte, int target_node)
{
	struct folio *folio;
	struct page *page;

	if (pte_protnone(pte))
		return true;
	page = vm_normal_page(vma, addr, pte);
	if (!page)
		return true;
	folio = page_folio(page);
	/* There is no device memory; same-page-merged folios stay put. */
	if (folio_test_ksm(folio))
		return true;
	if (is_cow_mapping(vma->vm_flags) && (folio_maybe_dma_pinned(folio) || folio_mapcount(folio) > 1))
		return true;
	if (!folio_test_anon(folio) && folio_test_dirty(folio))
		return true;
	return folio_nid(folio) == target_node;
}

static long change_pte_range(struct mmu_gather *tlb, struct vm_area_struct *vma, pmd_t *pmd, unsigned long addr,
			     unsigned long end, pgprot_t newprot, unsigned long cp_flags)
{
	const bool prot_numa = cp_flags & CP_PROT_NUMA;
	const bool uffd_wp = cp_flags & CP_UFFD_WP;
	const bool uffd_wp_resolve = cp_flags & CP_UFFD_WP_RESOLVE;
	int target_node = NUMA_NO_NODE;
	spinlock_t *ptl;
	long pages = 0;
	pte_t *pte;

	pte = pte_offset_map_lock(vma->vm_mm, pmd, addr, &ptl);
	if (!pte)
		return -EAGAIN;
	if (prot_numa && !(vma->vm_flags & VM_SHARED) && atomic_read(&vma->vm_mm->mm_users) == 1)
		target_node = numa_node_id();
	do {
		pte_t oldpte = ptep_get(pte);

		if (pte_present(oldpte)) {
			pte_t ptent;

			if (prot_numa && numa_hint_skips(vma, addr, oldpte, target_node))
				continue;
			ptent = modify_prot_start(vma, addr, pte);
			oldpte = ptent;
			ptent = pte_modify(ptent, newprot);
			if (uffd_wp)
				ptent = pte_mkuffd_wp(ptent);
			else if (uffd_wp_resolve)
				ptent = pte_clear_uffd_wp(ptent);
			if ((cp_flags & CP_TRY_CHANGE_WRITABLE) && !pte_write(ptent) &&
			    can_change_pte_writable(vma, addr, ptent))
				ptent = pte_mkwrite(ptent, vma);
			modify_prot_commit(vma, addr, pte, ptent);
			if (pte_needs_flush(oldpte))
				tlb_flush_pte_range(tlb, addr, PAGE_SIZE);
			pages++;
		} else if (is_swap_pte(oldpte)) {
			swp_entry_t entry = pte_to_swp_entry(oldpte);
			pte_t newpte;

			if (is_writable_migration_entry(entry)) {
				struct page *page = pfn_to_page(swp_offset_pfn(entry));

				/* The page comes back read-only; a write faults again. */
				entry = folio_test_anon(page_folio(page)) ?
						make_readable_exclusive_migration_entry(swp_offset(entry)) :
						make_readable_migration_entry(swp_offset(entry));
				newpte = swp_entry_to_pte(entry);
				if (pte_swp_soft_dirty(oldpte))
					newpte = pte_swp_mksoft_dirty(newpte);
			} else if (is_pte_marker_entry(entry)) {
				/* Poison stays; only the write-protect marker goes. */
				if (is_poisoned_swp_entry(entry))
					continue;
				if (uffd_wp_resolve) {
					pte_clear(vma->vm_mm, addr, pte);
					pages++;
				}
				continue;
			} else {
				newpte = oldpte;
			}
			if (uffd_wp)
				newpte = pte_swp_mkuffd_wp(newpte);
			else if (uffd_wp_resolve)
				newpte = pte_swp_clear_uffd_wp(newpte);
			if (pte_val(newpte) != pte_val(oldpte)) {
				set_pte_at(vma->vm_mm, addr, pte, newpte);
				pages++;
			}
		} else if (uffd_wp && userfaultfd_wp_use_markers(vma)) {
			set_pte_at(vma->vm_mm, addr, pte, make_pte_marker(PTE_MARKER_UFFD_WP));
			pages++;
		}
	} while (pte++, addr += PAGE_SIZE, addr != end);
	pte_unmap_unlock(pte - 1, ptl);
	return pages;
}

/* A huge entry covered whole changes in one step; one covered in part is
 * split first. */
static long change_pmd_range(struct mmu_gather *tlb, struct vm_area_struct *vma, pud_t *pud, unsigned long addr,
			     unsigned long end, pgprot_t newprot, unsigned long cp_flags)
{
	unsigned long next;
	long pages = 0;
	pmd_t *pmd = pmd_offset(pud, addr);

	do {
		long ret;

		next = pmd_addr_end(addr, end);
again:
		if ((cp_flags & CP_UFFD_WP) && userfaultfd_wp_use_markers(vma) && pte_alloc(vma->vm_mm, pmd))
			return -ENOMEM;
		if (pmd_none(*pmd))
			continue;
		if (is_swap_pmd(*pmd) || pmd_trans_huge(*pmd) || pmd_devmap(*pmd)) {
			if (next - addr != HPAGE_PMD_SIZE) {
				__split_huge_pmd(vma, pmd, addr, false, nullptr);
				/* A split that lost a race left a huge entry. */
				if (pmd_trans_huge(*pmd))
					goto again;
			} else {
				ret = change_huge_pmd(tlb, vma, pmd, addr, newprot, cp_flags);
				if (ret) {
					if (ret == (long)HPAGE_PMD_NR)
						pages += ret;
					continue;
				}
				/* No longer huge: the table is changed below. */
			}
		}
		if (WARN_ON_ONCE(pmd_leaf(*pmd) || !pmd_present(*pmd)))
			continue;
		ret = change_pte_range(tlb, vma, pmd, addr, next, newprot, cp_flags);
		/* The table went away meanwhile: look at the entry again. */
		if (ret == -EAGAIN)
			goto again;
		pages += ret;
		cond_resched();
	} while (pmd++, addr = next, addr != end);
	return pages;
}

static long change_pud_range(struct mmu_gather *tlb, struct vm_area_struct *vma, p4d_t *p4d, unsigned long addr,
			     unsigned long end, pgprot_t newprot, unsigned long cp_flags)
{
	struct mmu_notifier_range range;
	bool notifying = false;
	unsigned long next;
	long pages = 0, ret;
	pud_t *pud = pud_offset(p4d, addr);

	do {
		next = pud_addr_end(addr, end);
		if ((cp_flags & CP_UFFD_WP) && userfaultfd_wp_use_markers(vma) && !pmd_alloc(vma->vm_mm, pud, addr)) {
			pages = -ENOMEM;
			break;
		}
		if (pud_none(*pud))
			continue;
		if (!notifying) {
			mmu_notifier_range_init(&range, MMU_NOTIFY_PROTECTION_VMA, 0, vma->vm_mm, addr, end);
			mmu_notifier_invalidate_range_start(&range);
			notifying = true;
		}
		if (WARN_ON_ONCE(pud_leaf(*pud)))
			continue;
		if (pud_none_or_clear_bad(pud))
			continue;
		ret = change_pmd_range(tlb, vma, pud, addr, next, newprot, cp_flags);
		if (ret < 0) {
			pages = ret;
			break;
		}
		pages += ret;
	} while (pud++, addr = next, addr != end);
	if (notifying)
		mmu_notifier_invalidate_range_end(&range);
	return pages;
}

static long change_p4d_range(struct mmu_gather *tlb, struct vm_area_struct *vma, pgd_t *pgd, unsigned long addr,
			     unsigned long end, pgprot_t newprot, unsigned long cp_flags)
{
	unsigned long next;
	long pages = 0, ret;
	p4d_t *p4d = p4d_offset(pgd, addr);

	do {
		next = p4d_addr_end(addr, end);
		if ((cp_flags & CP_UFFD_WP) && userfaultfd_wp_use_markers(vma) && !pud_alloc(vma->vm_mm, p4d, addr))
			return -ENOMEM;
		if (p4d_none_or_clear_bad(p4d))
			continue;
		ret = change_pud_range(tlb, vma, p4d, addr, next, newprot, cp_flags);
		if (ret < 0)
			return ret;
		pages += ret;
	} while (p4d++, addr = next, addr != end);
	return pages;
}

static long change_protection_range(struct mmu_gather *tlb, struct vm_area_struct *vma, unsigned long addr,
				    unsigned long end, pgprot_t newprot, unsigned long cp_flags)
{
	struct mm_struct *mm = vma->vm_mm;
	unsigned long next;
	long pages = 0, ret;
	pgd_t *pgd;

	BUG_ON(addr >= end);
	pgd = pgd_offset(mm, addr);
	tlb_start_vma(tlb, vma);
	do {
		next = pgd_addr_end(addr, end);
		if ((cp_flags & CP_UFFD_WP) && userfaultfd_wp_use_markers(vma) && !p4d_alloc(mm, pgd, addr)) {
			pages = -ENOMEM;
			break;
		}
		if (pgd_none_or_clear_bad(pgd))
			continue;
		ret = change_p4d_range(tlb, vma, pgd, addr, next, newprot, cp_flags);
		if (ret < 0) {
			pages = ret;
			break;
		}
		pages += ret;
	} while (pgd++, addr = next, addr != end);
	tlb_end_vma(tlb, vma);
	return pages;
}

extern "C" long change_protection(struct mmu_gather *tlb, struct vm_area_struct *vma, unsigned long start,
				  unsigned long end, unsigned long cp_flags)
{
	pgprot_t newprot = vma->vm_page_prot;

	BUG_ON((cp_flags & (CP_UFFD_WP | CP_UFFD_WP_RESOLVE)) == (CP_UFFD_WP | CP_UFFD_WP_RESOLVE));
	if (cp_flags & CP_PROT_NUMA)
		newprot = __pgprot(_PAGE_PROTNONE | _PAGE_ACCESSED);
	if (vma->vm_flags & VM_HUGETLB)
		return hugetlb_change_protection(vma, start, end, newprot, cp_flags);
	return change_protection_range(tlb, vma, start, end, newprot, cp_flags);
}

/* Regions whose write access is granted entry by entry, not by the first
 * write fault: private writable ones, and shared ones that want no write
 * notification. */
bool vma_wants_manual_pte_write_upgrade(struct vm_area_struct *vma)
{
	if (vma->vm_flags & VM_SHARED)
		return vma_wants_writenotify(vma, vma->vm_page_prot);
	return vma->vm_flags & VM_WRITE;
}

extern "C" int mprotect_fixup(struct vma_iterator *vmi, struct mmu_gather *tlb, struct vm_area_struct *vma,
			      struct vm_area_struct **pprev, unsigned long start, unsigned long end,
			      unsigned long newflags)
{
	struct mm_struct *mm = vma->vm_mm;
	const unsigned long oldflags = READ_ONCE(vma->vm_flags);
	const long nrpages = (long)((end - start) >> PAGE_SHIFT);
	unsigned long mm_cp_flags = 0;
	long charged = 0;

	if (oldflags & VM_SEALED)
		return -EPERM;
	if (newflags == oldflags) {
		*pprev = vma;
		return 0;
	}
	/* Private writable memory is charged once, when it first becomes
	 * writable; memory that never was written gives its charge back. */
	if (newflags & VM_WRITE) {
		if (!may_expand_vm(mm, newflags, nrpages) && may_expand_vm(mm, oldflags, nrpages))
			return -ENOMEM;
		if (!(oldflags & (VM_ACCOUNT | VM_WRITE | VM_HUGETLB | VM_SHARED | VM_NORESERVE))) {
			charged = nrpages;
			if (__vm_enough_memory(mm, charged, 0))
				return -ENOMEM;
			newflags |= VM_ACCOUNT;
		}
	} else if ((oldflags & VM_ACCOUNT) && vma_is_anonymous(vma) && !vma->anon_vma) {
		newflags &= ~VM_ACCOUNT;
	}

	vma = vma_modify_flags(vmi, *pprev, vma, start, end, newflags);
	if (IS_ERR(vma)) {
		if (charged)
			vm_unacct_memory(charged);
		return (int)PTR_ERR(vma);
	}
	*pprev = vma;
	vma_start_write(vma);
	vm_flags_reset(vma, newflags);
	if (vma_wants_manual_pte_write_upgrade(vma))
		mm_cp_flags |= CP_TRY_CHANGE_WRITABLE;
	vma_set_page_prot(vma);
	change_protection(tlb, vma, start, end, mm_cp_flags);

	if ((oldflags & VM_ACCOUNT) && !(newflags & VM_ACCOUNT))
		vm_unacct_memory(nrpages);
	/* Locked private memory made writable gets its copies now, not at
	 * the first write. */
	if ((oldflags & (VM_WRITE | VM_SHARED | VM_LOCKED)) == VM_LOCKED && (newflags & VM_WRITE))
		populate_vma_page_range(vma, start, end, nullptr);
	vm_stat_account(mm, oldflags, -nrpages);
	vm_stat_account(mm, newflags, nrpages);
	return 0;
}

/* Memory that may not be writable and executable at once, nor become
 * executable, once the address space has asked for that. */
static bool map_deny_write_exec(struct mm_struct *mm, unsigned long old, unsigned long newflags)
{
	if (!test_bit(MMF_HAS_MDWE, &mm->flags))
		return false;
	if ((newflags & (VM_WRITE | VM_EXEC)) == (VM_WRITE | VM_EXEC))
		return true;
	return !(old & VM_EXEC) && (newflags & VM_EXEC);
}

extern "C" int do_mprotect_pkey(unsigned long start, size_t len, unsigned long prot, int pkey)
{
	struct mm_struct *mm = current->mm;
	const unsigned long grows = prot & (PROT_GROW_DOWN | PROT_GROW_UP);
	const bool rier = (current->personality & READ_IMPLIES_EXEC) && (prot & PROT_READ);
	unsigned long nstart, end, tmp, reqprot;
	struct vm_area_struct *vma, *prev;
	struct mmu_gather tlb;
	struct vma_iterator vmi;
	int error;

	prot &= ~(PROT_GROW_DOWN | PROT_GROW_UP);
	if (grows == (PROT_GROW_DOWN | PROT_GROW_UP))
		return -EINVAL;
	if (start & ~PAGE_MASK)
		return -EINVAL;
	if (!len)
		return 0;
	len = PAGE_ALIGN(len);
	end = start + len;
	if (end <= start)
		return -ENOMEM;
	if (prot & ~(PROT_READ | PROT_WRITE | PROT_EXEC | PROT_SEM_HINT))
		return -EINVAL;
	reqprot = prot;

	if (mmap_write_lock_killable(mm))
		return -EINTR;
	error = -EINVAL;
	if (pkey != -1 && !mm_pkey_is_allocated(mm, pkey))
		goto out;

	vma_iter_init(&vmi, mm, start);
	vma = vma_find(&vmi, end);
	error = -ENOMEM;
	if (!vma)
		goto out;
	if (grows & PROT_GROW_DOWN) {
		if (vma->vm_start >= end)
			goto out;
		start = vma->vm_start;
		error = -EINVAL;
		if (!(vma->vm_flags & VM_GROWSDOWN))
			goto out;
	} else {
		if (vma->vm_start > start)
			goto out;
		error = -EINVAL;
		if (grows & PROT_GROW_UP)
			goto out;
	}

	prev = vma_prev(&vmi);
	if (start > vma->vm_start)
		prev = vma;
	/* Back on the first region for the walk. */
	vma_iter_set(&vmi, start);

	tlb_gather_mmu(&tlb, mm);
	nstart = start;
	tmp = vma->vm_start;
	error = 0;
	for_each_vma_range(vmi, vma, end) {
		unsigned long newflags;
		int new_pkey;

		if (vma->vm_start != tmp) {
			error = -ENOMEM;
			break;
		}
		if (rier && (vma->vm_flags & VM_MAYEXEC))
			prot |= PROT_EXEC;
		new_pkey = arch_override_mprotect_pkey(vma, (int)prot, pkey);
		newflags = (prot & (PROT_READ | PROT_WRITE | PROT_EXEC)) | ((unsigned long)new_pkey << VM_PKEY_SHIFT);
		newflags |= vma->vm_flags & ~(VM_READ | VM_WRITE | VM_EXEC | VM_PKEY_MASK);
		/* Each access bit needs its may-bit, four places up. */
		if ((newflags & ~(newflags >> 4)) & (VM_READ | VM_WRITE | VM_EXEC)) {
			error = -EACCES;
			break;
		}
		if (map_deny_write_exec(mm, vma->vm_flags, newflags)) {
			error = -EACCES;
			break;
		}
		error = security_file_mprotect(vma, reqprot, prot);
		if (error)
			break;
		tmp = min(vma->vm_end, end);
		if (vma->vm_ops && vma->vm_ops->mprotect) {
			error = vma->vm_ops->mprotect(vma, nstart, tmp, newflags);
			if (error)
				break;
		}
		error = mprotect_fixup(&vmi, &tlb, vma, &prev, nstart, tmp, newflags);
		if (error)
			break;
		/* Go on after the region now covering the step; it may have
		 * merged with its neighbours. */
		tmp = prev->vm_end;
		nstart = tmp;
		prot = reqprot;
		if (tmp >= end)
			break;
		vma_iter_set(&vmi, tmp);
	}
	tlb_finish_mmu(&tlb);
	if (!error && tmp < end)
		error = -ENOMEM;
out:
	mmap_write_unlock(mm);
	return error;
}

/* mprotect(start, len, prot) and pkey_mprotect(start, len, prot, pkey). */
extern "C" long __x64_sys_mprotect(const struct pt_regs *regs)
{
	return do_mprotect_pkey(regs->di, regs->si, regs->dx, -1);
}

extern "C" long __x64_sys_pkey_mprotect(const struct pt_regs *regs)
{
	return do_mprotect_pkey(regs->di, regs->si, regs->dx, (int)regs->r10);
}

/* 32-bit callers pass the same integers and pointers. */
SYSCALL_IA32_AS_X64(mprotect)
SYSCALL_IA32_AS_X64(pkey_mprotect)
