// Hugetlb mappings: the regions' operations and locks, their page-table
// entries one level above the leaf, faults, copy-on-write, fork copies,
// unmapping and protection changes.
//
// A huge entry is a PMD entry (2 MiB) or a PUD entry (1 GiB) treated as a
// leaf entry with the page-size bit. Every read-modify-write of one is
// done under the address space's page-table lock.
//
// Lock order in faults: the fault mutex of (mapping, index), then the
// per-VMA lock (read), the folio lock, the page-table lock. Zap, mprotect
// and truncation take the per-VMA lock (write) before i_mmap_rwsem.
//
// Processes mapping the same aligned gigabyte of a shared huge-page file
// with the same flags share one PMD table; the table's share count says
// how many address spaces beyond the first point at it. Attaching takes
// i_mmap_rwsem for reading, detaching for writing.
#include <arch/pgtable.h>
#include <arch/tlbflush.h>
#include <korvu/bug.h>
#include <korvu/cgroup.h>
#include <korvu/delayacct.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/fs.h>
#include <korvu/huge_mm.h>
#include <korvu/hugetlb_cgroup.h>
#include <korvu/init.h>
#include <korvu/jhash.h>
#include <korvu/mm.h>
#include <korvu/mm_fault.h>
#include <korvu/mmu_notifier.h>
#include <korvu/pagemap.h>
#include <korvu/pgtable.h>
#include <korvu/printk.h>
#include <korvu/ratelimit.h>
#include <korvu/rmap.h>
#include <korvu/sched.h>
#include <korvu/slab.h>
#include <korvu/smp.h>
#include <korvu/tlb.h>
#include <korvu/mempolicy.h>
#include <korvu/swapops.h>
#include <korvu/userfaultfd_k.h>

#include "hugetlb_internal.h"

/* ---- per-VMA locks ---- */

static struct rw_semaphore *hugetlb_vma_rwsem(struct vm_area_struct *vma)
{
	if ((vma->vm_flags & VM_MAYSHARE) && vma->vm_private_data) {
		struct hugetlb_vma_lock *vma_lock = (struct hugetlb_vma_lock *)vma->vm_private_data;

		return &vma_lock->rw_sema;
	}
	if (__vma_private_lock(vma))
		return &vma_resv_map(vma)->rw_sema;
	return nullptr;
}

extern "C" {

void hugetlb_vma_lock_read(struct vm_area_struct *vma)
{
	if (struct rw_semaphore *sem = hugetlb_vma_rwsem(vma))
		down_read(sem);
}

void hugetlb_vma_unlock_read(struct vm_area_struct *vma)
{
	if (struct rw_semaphore *sem = hugetlb_vma_rwsem(vma))
		up_read(sem);
}

void hugetlb_vma_lock_write(struct vm_area_struct *vma)
{
	if (struct rw_semaphore *sem = hugetlb_vma_rwsem(vma))
		down_write(sem);
}

void hugetlb_vma_unlock_write(struct vm_area_struct *vma)
{
	if (struct rw_semaphore *sem = hugetlb_vma_rwsem(vma))
		up_write(sem);
}

int hugetlb_vma_trylock_write(struct vm_area_struct *vma)
{
	struct rw_semaphore *sem = hugetlb_vma_rwsem(vma);

	return sem ? down_write_trylock(sem) : 1;
}

void hugetlb_vma_assert_locked(struct vm_area_struct *vma) {}

void hugetlb_vma_lock_release(struct kref *kref)
{
	kfree(container_of(kref, struct hugetlb_vma_lock, refs));
}

void hugetlb_vma_lock_alloc(struct vm_area_struct *vma)
{
	struct hugetlb_vma_lock *vma_lock;

	if (!vma || !(vma->vm_flags & VM_MAYSHARE) || vma->vm_private_data)
		return;
	vma_lock = (struct hugetlb_vma_lock *)kmalloc(sizeof(*vma_lock), GFP_KERNEL);
	if (!vma_lock) {
		/* The mapping still works; it only loses the serialisation
		 * of faults against truncation that the lock gives. */
		pr_warn_once("HugeTLB: unable to allocate vma specific lock\n");
		return;
	}
	kref_init(&vma_lock->refs);
	init_rwsem(&vma_lock->rw_sema);
	vma_lock->vma = vma;
	vma->vm_private_data = vma_lock;
}

static void __hugetlb_vma_unlock_write_put(struct hugetlb_vma_lock *vma_lock)
{
	struct vm_area_struct *vma = vma_lock->vma;

	/* Detached under the lock: the record may outlive the VMA. */
	vma_lock->vma = nullptr;
	vma->vm_private_data = nullptr;
	up_write(&vma_lock->rw_sema);
	kref_put(&vma_lock->refs, hugetlb_vma_lock_release);
}

void hugetlb_vma_lock_free(struct vm_area_struct *vma)
{
	if (!vma || !(vma->vm_flags & VM_MAYSHARE) || !vma->vm_private_data)
		return;
	struct hugetlb_vma_lock *vma_lock = (struct hugetlb_vma_lock *)vma->vm_private_data;

	down_write(&vma_lock->rw_sema);
	__hugetlb_vma_unlock_write_put(vma_lock);
}

} // extern "C"

/* ---- the VMA operations ---- */

static void hugetlb_vm_op_open(struct vm_area_struct *vma)
{
	struct resv_map *resv = vma_resv_map(vma);

	/* A split-off part of a private owner shares its map, and the
	 * group its reservations are charged to. */
	if (resv && is_vma_resv_set(vma, HPAGE_RESV_OWNER)) {
		if (resv->css)
			css_get(resv->css);
		kref_get(&resv->refs);
	}
	if (vma->vm_flags & VM_MAYSHARE) {
		struct hugetlb_vma_lock *vma_lock = (struct hugetlb_vma_lock *)vma->vm_private_data;

		if (vma_lock) {
			if (vma_lock->vma != vma) {
				vma->vm_private_data = nullptr;
				hugetlb_vma_lock_alloc(vma);
			} else {
				pr_warn("HugeTLB: vma_lock already exists in %s.\n", "hugetlb_vm_op_open");
			}
		} else {
			hugetlb_vma_lock_alloc(vma);
		}
	}
}

static void hugetlb_vm_op_close(struct vm_area_struct *vma)
{
	struct hstate *h = hstate_vma(vma);
	struct resv_map *resv;
	struct hugepage_subpool *spool = subpool_vma(vma);
	unsigned long reserve, start, end;
	long gbl_reserve;

	hugetlb_vma_lock_free(vma);
	resv = vma_resv_map(vma);
	if (!resv || !is_vma_resv_set(vma, HPAGE_RESV_OWNER))
		return;
	start = vma_hugecache_offset(h, vma, vma->vm_start);
	end = vma_hugecache_offset(h, vma, vma->vm_end);
	/* The map lists what was consumed; the rest was never used. */
	reserve = (end - start) - (unsigned long)region_count(resv, (long)start, (long)end);
	hugetlb_cgroup_uncharge_counter(resv, start, end);
	if (reserve) {
		gbl_reserve = hugepage_subpool_put_pages(spool, (long)reserve);
		hugetlb_acct_memory(h, -gbl_reserve);
	}
	kref_put(&resv->refs, resv_map_release);
}

static int hugetlb_vm_op_split(struct vm_area_struct *vma, unsigned long addr)
{
	if (addr & ~huge_page_mask(hstate_vma(vma)))
		return -EINVAL;
	return 0;
}

static unsigned int hugetlb_vm_op_fault(struct vm_fault *vmf)
{
	/* Faults in these regions go to hugetlb_fault before the generic
	 * handlers. */
	BUG();
	return 0;
}

static unsigned long hugetlb_vm_op_pagesize(struct vm_area_struct *vma) { return huge_page_size(hstate_vma(vma)); }

extern "C" const struct vm_operations_struct hugetlb_vm_ops = {
	.open = hugetlb_vm_op_open,
	.close = hugetlb_vm_op_close,
	.may_split = hugetlb_vm_op_split,
	.fault = hugetlb_vm_op_fault,
	.pagesize = hugetlb_vm_op_pagesize,
};

extern "C" unsigned long vma_kernel_pagesize(struct vm_area_struct *vma)
{
	if (vma->vm_ops && vma->vm_ops->pagesize)
		return vma->vm_ops->pagesize(vma);
	return PAGE_SIZE;
}

extern "C" unsigned long vma_mmu_pagesize(struct vm_area_struct *vma) { return vma_kernel_pagesize(vma); }

/* ---- huge entries ---- */

extern "C" pte_t *huge_pte_offset(struct mm_struct *mm, unsigned long addr, unsigned long sz)
{
	pgd_t *pgd = pgd_offset(mm, addr);
	p4d_t *p4d;
	pud_t *pud;

	if (!pgd_present(*pgd))
		return nullptr;
	p4d = p4d_offset(pgd, addr);
	if (!p4d_present(*p4d))
		return nullptr;
	pud = pud_offset(p4d, addr);
	if (sz == PUD_SIZE)
		return (pte_t *)pud;
	if (!pud_present(*pud))
		return nullptr;
	return (pte_t *)pmd_offset(pud, addr);
}

/* ---- shared PMD tables ---- */

static struct ptdesc *pmd_table_ptdesc(pte_t *ptep) { return virt_to_ptdesc(ptep); }

static unsigned long page_table_shareable(struct vm_area_struct *svma, struct vm_area_struct *vma, unsigned long addr,
					  pgoff_t idx)
{
	unsigned long saddr = ((idx - svma->vm_pgoff) << PAGE_SHIFT) + svma->vm_start;
	unsigned long sbase = saddr & PUD_MASK;
	unsigned long s_end = sbase + PUD_SIZE;
	/* Locking differs from sharing nothing else. */
	unsigned long vm_flags = vma->vm_flags & ~VM_LOCKED_MASK;
	unsigned long svm_flags = svma->vm_flags & ~VM_LOCKED_MASK;

	/* The same slot of a table, the same flags, the whole table inside
	 * the other mapping and its lock there to keep it. */
	if (pmd_index(addr) != pmd_index(saddr) || vm_flags != svm_flags || !range_in_vma(svma, sbase, s_end) ||
	    !svma->vm_private_data)
		return 0;
	return saddr;
}

extern "C" bool want_pmd_share(struct vm_area_struct *vma, unsigned long addr)
{
	unsigned long start = addr & PUD_MASK;
	unsigned long end = start + PUD_SIZE;

	/* Write-protect and minor-fault tracking are per process. */
	if (vma->vm_flags & (VM_UFFD_WP | VM_UFFD_MINOR))
		return false;
	if (!(vma->vm_flags & VM_MAYSHARE) || !vma->vm_private_data)
		return false;
	return range_in_vma(vma, start, end);
}

extern "C" void adjust_range_if_pmd_sharing_possible(struct vm_area_struct *vma, unsigned long *start,
						     unsigned long *end)
{
	unsigned long v_start = ALIGN(vma->vm_start, PUD_SIZE);
	unsigned long v_end = ALIGN_DOWN(vma->vm_end, PUD_SIZE);

	if (!(vma->vm_flags & VM_MAYSHARE) || v_end <= v_start || *end <= v_start || *start >= v_end)
		return;
	if (*start > v_start)
		*start = ALIGN_DOWN(*start, PUD_SIZE);
	if (*end < v_end)
		*end = ALIGN(*end, PUD_SIZE);
}

extern "C" pte_t *huge_pmd_share(struct mm_struct *mm, struct vm_area_struct *vma, unsigned long addr, pud_t *pud)
{
	struct address_space *mapping = vma->vm_file->f_mapping;
	pgoff_t idx = ((addr - vma->vm_start) >> PAGE_SHIFT) + vma->vm_pgoff;
	struct vm_area_struct *svma;
	unsigned long saddr;
	pte_t *spte = nullptr;
	pte_t *pte;

	down_read(&mapping->i_mmap_rwsem);
	vma_interval_tree_foreach(svma, &mapping->i_mmap, idx, idx)
	{
		if (svma == vma)
			continue;
		saddr = page_table_shareable(svma, vma, addr, idx);
		if (saddr) {
			spte = huge_pte_offset(svma->vm_mm, saddr, huge_page_size(hstate_vma(svma)));
			if (spte) {
				atomic_inc(&pmd_table_ptdesc(spte)->pt_share_count);
				break;
			}
		}
	}
	if (!spte)
		goto out;

	spin_lock(&mm->page_table_lock);
	if (pud_none(*pud)) {
		set_pud(pud, __pud(__pa((unsigned long)spte & PAGE_MASK) | _PAGE_TABLE | sme_me_mask));
		mm_inc_nr_pmds(mm);
	} else {
		/* Another thread filled the slot first. */
		atomic_dec(&pmd_table_ptdesc(spte)->pt_share_count);
	}
	spin_unlock(&mm->page_table_lock);
out:
	pte = (pte_t *)pmd_alloc(mm, pud, addr);
	up_read(&mapping->i_mmap_rwsem);
	return pte;
}

extern "C" int huge_pmd_unshare(struct mmu_gather *tlb, struct vm_area_struct *vma, unsigned long addr, pte_t *ptep)
{
	struct mm_struct *mm = vma->vm_mm;
	struct ptdesc *ptdesc = pmd_table_ptdesc(ptep);
	pgd_t *pgd = pgd_offset(mm, addr);
	p4d_t *p4d = p4d_offset(pgd, addr);
	pud_t *pud = pud_offset(p4d, addr);

	if (huge_page_size(hstate_vma(vma)) != PMD_SIZE)
		return 0;
	lockdep_assert_held(&vma->vm_file->f_mapping->i_mmap_rwsem);
	if (!atomic_read(&ptdesc->pt_share_count))
		return 0;
	pud_clear(pud);
	/* The other users keep the table: only this slot goes. */
	if (atomic_dec_return(&ptdesc->pt_share_count) == 0)
		tlb->fully_unshared_tables = 1;
	__tlb_adjust_range(tlb, addr & PUD_MASK, PUD_SIZE);
	tlb->cleared_pmds = 1;
	tlb->unshared_tables = 1;
	mm_dec_nr_pmds(mm);
	return 1;
}

extern "C" void huge_pmd_unshare_flush(struct mmu_gather *tlb, struct vm_area_struct *vma)
{
	/* Before the locks go: no CPU may keep using a table that another
	 * address space may now change or free. */
	if (tlb->unshared_tables)
		tlb_flush_mmu_tlbonly(tlb);
	if (tlb->fully_unshared_tables) {
		tlb_remove_table_sync_one();
		tlb->fully_unshared_tables = 0;
	}
}

extern "C" pte_t *huge_pte_alloc(struct mm_struct *mm, struct vm_area_struct *vma, unsigned long addr,
				 unsigned long sz)
{
	pgd_t *pgd = pgd_offset(mm, addr);
	p4d_t *p4d;
	pud_t *pud;
	pte_t *pte;

	p4d = p4d_alloc(mm, pgd, addr);
	if (!p4d)
		return nullptr;
	pud = pud_alloc(mm, p4d, addr);
	if (!pud)
		return nullptr;
	if (sz == PUD_SIZE) {
		pte = (pte_t *)pud;
	} else {
		BUG_ON(sz != PMD_SIZE);
		if (want_pmd_share(vma, addr) && pud_none(*pud))
			pte = huge_pmd_share(mm, vma, addr, pud);
		else
			pte = (pte_t *)pmd_alloc(mm, pud, addr);
	}
	/* A table where a huge page must be would be corrupted by a leaf. */
	BUG_ON(pte && pte_present(ptep_get(pte)) && !(pte_val(ptep_get(pte)) & _PAGE_PSE));
	return pte;
}

extern "C" unsigned long hugetlb_mask_last_page(struct hstate *h)
{
	unsigned long hp_size = huge_page_size(h);

	if (hp_size == PUD_SIZE)
		return P4D_SIZE - PUD_SIZE;
	if (hp_size == PMD_SIZE)
		return PUD_SIZE - PMD_SIZE;
	return 0UL;
}

extern "C" spinlock_t *huge_pte_lockptr(unsigned long sz, struct mm_struct *mm, pte_t *pte)
{
	/* A PMD table may be shared between address spaces: its own lock,
	 * not one address space's, guards its entries. */
	if (sz == PMD_SIZE)
		return pmd_lockptr(mm, (pmd_t *)pte);
	return &mm->page_table_lock;
}

static spinlock_t *huge_pte_lock(struct hstate *h, struct mm_struct *mm, pte_t *pte)
{
	spinlock_t *ptl = huge_pte_lockptr(huge_page_size(h), mm, pte);

	spin_lock(ptl);
	return ptl;
}

extern "C" pte_t make_huge_pte(struct vm_area_struct *vma, struct page *page, int writable)
{
	pte_t entry = pfn_pte(page_to_pfn(page), vma->vm_page_prot);

	if (writable)
		entry = pte_mkwrite_novma(pte_mkdirty(entry));
	else
		entry = pte_wrprotect(entry);
	entry = pte_mkyoung(entry);
	return __pte(pte_val(entry) | _PAGE_PSE);
}

static void set_huge_pte_at(struct mm_struct *mm, unsigned long addr, pte_t *ptep, pte_t pte) { set_pte(ptep, pte); }

static pte_t huge_ptep_get_and_clear(struct mm_struct *mm, unsigned long addr, pte_t *ptep)
{
	return ptep_get_and_clear(mm, addr, ptep);
}

static void flush_hugetlb_page(struct vm_area_struct *vma, unsigned long addr)
{
	struct hstate *h = hstate_vma(vma);

	flush_tlb_mm_range(vma->vm_mm, addr, addr + huge_page_size(h), (unsigned int)huge_page_shift(h), false);
}

/* A hugetlb folio is mapped only whole: its counts are the entire ones. */
static void hugetlb_add_file_rmap(struct folio *folio)
{
	atomic_inc(&folio->_entire_mapcount);
	atomic_inc(&folio->_large_mapcount);
}

static void hugetlb_remove_rmap(struct folio *folio)
{
	atomic_dec(&folio->_entire_mapcount);
	atomic_dec(&folio->_large_mapcount);
}

/* ---- the fault mutex table ---- */

static u32 num_fault_mutexes;
static struct mutex *hugetlb_fault_mutex_table;

extern "C" u32 hugetlb_fault_mutex_hash(struct address_space *mapping, pgoff_t idx)
{
	u32 key[4] = {(u32)(unsigned long)mapping, (u32)((unsigned long)mapping >> 32), (u32)idx,
		      (u32)(idx >> 32)};
	u32 hash = jhash2(key, 4, 0);

	return hash & (num_fault_mutexes - 1);
}

static int __init hugetlb_fault_mutex_init(void)
{
	u32 want = 8 * (u32)num_possible_cpus();

	num_fault_mutexes = 1;
	while (num_fault_mutexes < want)
		num_fault_mutexes <<= 1;
	hugetlb_fault_mutex_table =
		(struct mutex *)kmalloc_array(num_fault_mutexes, sizeof(struct mutex), GFP_KERNEL);
	BUG_ON(!hugetlb_fault_mutex_table);
	for (u32 i = 0; i < num_fault_mutexes; i++)
		mutex_init(&hugetlb_fault_mutex_table[i]);
	return 0;
}
subsys_initcall(hugetlb_fault_mutex_init);

extern "C" struct mutex *hugetlb_fault_mutex(struct address_space *mapping, pgoff_t idx)
{
	return &hugetlb_fault_mutex_table[hugetlb_fault_mutex_hash(mapping, idx)];
}

/* ---- the page cache ---- */

extern "C" int hugetlb_add_to_page_cache(struct folio *folio, struct address_space *mapping, pgoff_t idx)
{
	struct inode *inode = mapping->host;
	struct hstate *h = hstate_inode(inode);
	int err;

	idx <<= huge_page_order(h);
	__folio_set_locked(folio);
	err = __filemap_add_folio(mapping, folio, idx, GFP_KERNEL, nullptr);
	if (unlikely(err)) {
		__folio_clear_locked(folio);
		return err;
	}
	folio_clear_hugetlb_restore_reserve(folio);
	/* The page lives only in memory: it is dirty from the start. */
	folio_mark_dirty(folio);
	spin_lock(&inode->i_lock);
	inode->i_blocks += (blkcnt_t)(pages_per_huge_page(h) << (PAGE_SHIFT - 9));
	spin_unlock(&inode->i_lock);
	return 0;
}

extern "C" bool hugetlbfs_pagecache_present(struct hstate *h, struct vm_area_struct *vma, unsigned long address)
{
	struct address_space *mapping = vma->vm_file->f_mapping;
	pgoff_t idx = linear_page_index(vma, address);
	struct folio *folio = filemap_get_folio(mapping, idx);

	if (IS_ERR(folio))
		return false;
	folio_put(folio);
	return true;
}

/* ---- faults ---- */

static vm_fault_t alloc_error_to_fault(long err)
{
	if (err == -ENOMEM)
		return VM_FAULT_OOM;
	if (err == -EHWPOISON)
		return VM_FAULT_HWPOISON;
	return VM_FAULT_SIGBUS;
}

static bool hugetlb_pte_stable(struct hstate *h, struct mm_struct *mm, pte_t *ptep, pte_t old_pte)
{
	spinlock_t *ptl = huge_pte_lock(h, mm, ptep);
	bool same = pte_same(ptep_get(ptep), old_pte);

	spin_unlock(ptl);
	return same;
}

/* Removes this folio from every other private VMA of the file at the same
 * file page, so the owner of the reservations can keep using it. */
static void unmap_ref_private(struct mm_struct *mm, struct vm_area_struct *vma, struct folio *folio,
			      unsigned long address)
{
	struct hstate *h = hstate_vma(vma);
	struct vm_area_struct *iter_vma;
	struct address_space *mapping;
	pgoff_t pgoff;

	address = address & huge_page_mask(h);
	pgoff = ((address - vma->vm_start) >> PAGE_SHIFT) + vma->vm_pgoff;
	mapping = vma->vm_file->f_mapping;

	down_write(&mapping->i_mmap_rwsem);
	vma_interval_tree_foreach(iter_vma, &mapping->i_mmap, pgoff, pgoff) {
		if (iter_vma == vma)
			continue;
		if (iter_vma->vm_flags & VM_MAYSHARE)
			continue;
		if (!is_vma_resv_set(iter_vma, HPAGE_RESV_OWNER))
			unmap_hugepage_range(iter_vma, address, address + huge_page_size(h), &folio->page, 0);
	}
	up_write(&mapping->i_mmap_rwsem);
}

/* Copy-on-write or unshare of the page mapped at vmf. Entered and left
 * with the entry's lock held. */
extern "C" vm_fault_t hugetlb_wp(struct folio *pagecache_folio, struct vm_fault *vmf)
{
	struct vm_area_struct *vma = vmf->vma;
	struct mm_struct *mm = vma->vm_mm;
	const bool unshare = vmf->flags & FAULT_FLAG_UNSHARE;
	pte_t pte = ptep_get(vmf->pte);
	struct hstate *h = hstate_vma(vma);
	struct folio *old_folio, *new_folio;
	bool cow_from_owner = false;
	vm_fault_t ret = 0;
	struct mmu_notifier_range range;

	/* A page protected for the userfaultfd manager is copied only once
	 * the manager lifts the protection. */
	if (!unshare && pte_uffd_wp(pte))
		return 0;
	if (!unshare && WARN_ON_ONCE(!(vma->vm_flags & VM_WRITE)))
		return VM_FAULT_SIGSEGV;

	if (vma->vm_flags & VM_MAYSHARE) {
		set_huge_pte_at(mm, vmf->address, vmf->pte, pte_mkwrite_novma(pte_mkdirty(pte)));
		flush_hugetlb_page(vma, vmf->address);
		return 0;
	}

	old_folio = page_folio(pte_page(pte));
retry_avoidcopy:
	/* The last mapper of its own anonymous page keeps it. */
	if (folio_mapcount(old_folio) == 1 && folio_test_anon(old_folio)) {
		if (!PageAnonExclusive(&old_folio->page)) {
			folio_move_anon_rmap(old_folio, vma);
			SetPageAnonExclusive(&old_folio->page);
		}
		if (likely(!unshare)) {
			set_huge_pte_at(mm, vmf->address, vmf->pte, pte_mkwrite_novma(pte_mkdirty(pte_mkyoung(pte))));
			flush_hugetlb_page(vma, vmf->address);
		}
		return 0;
	}

	/* The owner's copy must not eat its own reservation for this index. */
	if (is_vma_resv_set(vma, HPAGE_RESV_OWNER) && old_folio != pagecache_folio)
		cow_from_owner = true;

	folio_get(old_folio);
	spin_unlock(vmf->ptl);
	delayacct_wpcopy_start();
	new_folio = alloc_hugetlb_folio(vma, vmf->address, cow_from_owner);

	if (IS_ERR(new_folio)) {
		if (cow_from_owner) {
			struct address_space *mapping = vma->vm_file->f_mapping;
			pgoff_t idx;
			u32 hash;

			/* No page for the owner: take this one back from the
			 * children that still map it. */
			folio_put(old_folio);
			idx = vma_hugecache_offset(h, vma, vmf->address);
			hash = hugetlb_fault_mutex_hash(mapping, idx);
			hugetlb_vma_unlock_read(vma);
			mutex_unlock(&hugetlb_fault_mutex_table[hash]);

			unmap_ref_private(mm, vma, old_folio, vmf->address);

			mutex_lock(&hugetlb_fault_mutex_table[hash]);
			hugetlb_vma_lock_read(vma);
			spin_lock(vmf->ptl);
			vmf->pte = huge_pte_offset(mm, vmf->address, huge_page_size(h));
			if (likely(vmf->pte && pte_same(ptep_get(vmf->pte), pte)))
				goto retry_avoidcopy;
			return 0;
		}
		ret = alloc_error_to_fault(PTR_ERR(new_folio));
		goto out_release_old;
	}

	if (unlikely(__vmf_anon_prepare(vmf))) {
		ret = VM_FAULT_OOM;
		goto out_release_all;
	}
	if (copy_user_large_folio(new_folio, old_folio, vmf->real_address, vma)) {
		ret = VM_FAULT_HWPOISON_LARGE | VM_FAULT_SET_HINDEX(hstate_index(h));
		goto out_release_all;
	}
	__folio_mark_uptodate(new_folio);

	mmu_notifier_range_init(&range, MMU_NOTIFY_CLEAR, 0, mm, vmf->address, vmf->address + huge_page_size(h));
	mmu_notifier_invalidate_range_start(&range);

	spin_lock(vmf->ptl);
	vmf->pte = huge_pte_offset(mm, vmf->address, huge_page_size(h));
	if (likely(vmf->pte && pte_same(ptep_get(vmf->pte), pte))) {
		pte_t newpte = make_huge_pte(vma, &new_folio->page, !unshare);

		huge_ptep_get_and_clear(mm, vmf->address, vmf->pte);
		flush_hugetlb_page(vma, vmf->address);
		hugetlb_remove_rmap(old_folio);
		hugetlb_add_new_anon_rmap(new_folio, vma, vmf->address);
		set_huge_pte_at(mm, vmf->address, vmf->pte, newpte);
		folio_set_hugetlb_migratable(new_folio);
		/* The old folio is the one dropped below. */
		new_folio = old_folio;
	}
	spin_unlock(vmf->ptl);
	mmu_notifier_invalidate_range_end(&range);
out_release_all:
	if (new_folio != old_folio)
		restore_reserve_on_error(h, vma, vmf->address, new_folio);
	folio_put(new_folio);
out_release_old:
	folio_put(old_folio);
	delayacct_wpcopy_end();
	spin_lock(vmf->ptl);
	return ret;
}

/* Hands the fault to the area's userfaultfd manager: the fault mutex and
 * the area's lock go first, since the manager's fill takes both, and the
 * fault touches nothing of the area afterwards. */
static vm_fault_t hugetlb_handle_userfault(struct vm_fault *vmf, struct address_space *mapping, unsigned long reason)
{
	hugetlb_vma_unlock_read(vmf->vma);
	mutex_unlock(&hugetlb_fault_mutex_table[hugetlb_fault_mutex_hash(mapping, vmf->pgoff)]);
	return handle_userfault(vmf, reason);
}

static vm_fault_t hugetlb_no_page(struct address_space *mapping, struct vm_fault *vmf)
{
	struct vm_area_struct *vma = vmf->vma;
	struct mm_struct *mm = vma->vm_mm;
	struct hstate *h = hstate_vma(vma);
	vm_fault_t ret = VM_FAULT_SIGBUS;
	bool new_folio = false, new_pagecache_folio = false;
	u32 hash = hugetlb_fault_mutex_hash(mapping, vmf->pgoff);
	unsigned long size;
	struct folio *folio;
	pte_t new_pte;

	if (is_vma_resv_set(vma, HPAGE_RESV_UNMAPPED)) {
		static DEFINE_RATELIMIT_STATE(rs, 5 * HZ, 10);

		if (__ratelimit(&rs))
			pr_warn("PID %d killed due to inadequate hugepage pool\n", current->pid);
		goto out;
	}

	folio = filemap_lock_folio(mapping, vmf->pgoff << huge_page_order(h));
	if (IS_ERR(folio)) {
		size = (unsigned long)i_size_read(mapping->host) >> huge_page_shift(h);
		if (vmf->pgoff >= size)
			goto out;
		/* The manager fills the hole, unless a racing fault did. */
		if (userfaultfd_missing(vma)) {
			if (!hugetlb_pte_stable(h, mm, vmf->pte, vmf->orig_pte)) {
				ret = 0;
				goto out;
			}
			return hugetlb_handle_userfault(vmf, mapping, VM_UFFD_MISSING);
		}
		if (!(vma->vm_flags & VM_MAYSHARE)) {
			ret = __vmf_anon_prepare(vmf);
			if (unlikely(ret))
				goto out;
		}
		folio = alloc_hugetlb_folio(vma, vmf->address, false);
		if (IS_ERR(folio)) {
			/* A racing fault may have filled the entry. */
			if (hugetlb_pte_stable(h, mm, vmf->pte, vmf->orig_pte))
				ret = alloc_error_to_fault(PTR_ERR(folio));
			else
				ret = 0;
			goto out;
		}
		folio_zero_user(folio, vmf->real_address);
		__folio_mark_uptodate(folio);
		new_folio = true;

		if (vma->vm_flags & VM_MAYSHARE) {
			int err = hugetlb_add_to_page_cache(folio, mapping, vmf->pgoff);

			if (err) {
				restore_reserve_on_error(h, vma, vmf->address, folio);
				folio_put(folio);
				ret = VM_FAULT_SIGBUS;
				goto out;
			}
			new_pagecache_folio = true;
		} else {
			folio_lock(folio);
		}
	} else {
		if (unlikely(PageHWPoison(&folio->page))) {
			ret = VM_FAULT_HWPOISON_LARGE | VM_FAULT_SET_HINDEX(hstate_index(h));
			goto backout_unlocked;
		}
		/* A cached page of a range registered for minor faults: its
		 * manager decides when it is mapped. */
		if (userfaultfd_minor(vma)) {
			folio_unlock(folio);
			folio_put(folio);
			if (!hugetlb_pte_stable(h, mm, vmf->pte, vmf->orig_pte)) {
				ret = 0;
				goto out;
			}
			return hugetlb_handle_userfault(vmf, mapping, VM_UFFD_MINOR);
		}
	}

	/* Record the coming private copy before taking the entry lock. */
	if ((vmf->flags & FAULT_FLAG_WRITE) && !(vma->vm_flags & VM_SHARED)) {
		if (vma_needs_reservation_query(h, vma, vmf->address) < 0) {
			ret = VM_FAULT_OOM;
			goto backout_unlocked;
		}
	}

	vmf->ptl = huge_pte_lock(h, mm, vmf->pte);
	ret = 0;
	if (!pte_same(ptep_get(vmf->pte), vmf->orig_pte))
		goto backout;

	if (new_folio && !new_pagecache_folio)
		hugetlb_add_new_anon_rmap(folio, vma, vmf->address);
	else
		hugetlb_add_file_rmap(folio);
	new_pte = make_huge_pte(vma, &folio->page, (vma->vm_flags & VM_WRITE) && (vma->vm_flags & VM_SHARED));
	/* A write-protect marker keeps protecting the page that replaces it. */
	if (pte_marker_uffd_wp(vmf->orig_pte))
		new_pte = pte_mkuffd_wp(new_pte);
	set_huge_pte_at(mm, vmf->address, vmf->pte, new_pte);
	atomic_long_add((long)pages_per_huge_page(h), &mm->hugetlb_usage);
	if ((vmf->flags & FAULT_FLAG_WRITE) && !(vma->vm_flags & VM_SHARED))
		ret = hugetlb_wp(folio, vmf);
	spin_unlock(vmf->ptl);

	if (new_folio)
		folio_set_hugetlb_migratable(folio);
	folio_unlock(folio);
out:
	hugetlb_vma_unlock_read(vma);
	mutex_unlock(&hugetlb_fault_mutex_table[hash]);
	return ret;

backout:
	spin_unlock(vmf->ptl);
backout_unlocked:
	if (new_folio && !new_pagecache_folio)
		restore_reserve_on_error(h, vma, vmf->address, folio);
	folio_unlock(folio);
	folio_put(folio);
	goto out;
}

extern "C" vm_fault_t hugetlb_fault(struct mm_struct *mm, struct vm_area_struct *vma, unsigned long address,
				    unsigned int flags)
{
	struct hstate *h = hstate_vma(vma);
	struct address_space *mapping = vma->vm_file->f_mapping;
	struct folio *folio = nullptr, *pagecache_folio = nullptr;
	vm_fault_t ret = 0;
	u32 hash;
	struct vm_fault vmf = {};

	vmf.vma = vma;
	vmf.address = address & huge_page_mask(h);
	vmf.real_address = address;
	vmf.flags = flags;
	vmf.pgoff = vma_hugecache_offset(h, vma, address & huge_page_mask(h));

	hash = hugetlb_fault_mutex_hash(mapping, vmf.pgoff);
	mutex_lock(&hugetlb_fault_mutex_table[hash]);
	hugetlb_vma_lock_read(vma);
	vmf.pte = huge_pte_alloc(mm, vma, vmf.address, huge_page_size(h));
	if (!vmf.pte) {
		hugetlb_vma_unlock_read(vma);
		mutex_unlock(&hugetlb_fault_mutex_table[hash]);
		return VM_FAULT_OOM;
	}

	vmf.orig_pte = ptep_get(vmf.pte);
	if (pte_none_mostly(vmf.orig_pte)) {
		/* A poison marker stands for a page lost to a memory error:
		 * the access must fail as one would on that page. */
		if (is_pte_marker(vmf.orig_pte) && (pte_marker_get(pte_to_swp_entry(vmf.orig_pte)) & PTE_MARKER_POISONED)) {
			ret = VM_FAULT_HWPOISON_LARGE | VM_FAULT_SET_HINDEX(hstate_index(h));
			goto out_mutex;
		}
		return hugetlb_no_page(mapping, &vmf);
	}

	/* Huge migration entries never arise here; a poisoned page's entry
	 * fails the access, anything else is retried. */
	if (!pte_present(vmf.orig_pte)) {
		if (is_hwpoison_entry(pte_to_swp_entry(vmf.orig_pte)))
			ret = VM_FAULT_HWPOISON_LARGE | VM_FAULT_SET_HINDEX(hstate_index(h));
		goto out_mutex;
	}

	if ((flags & (FAULT_FLAG_WRITE | FAULT_FLAG_UNSHARE)) && !pte_write(vmf.orig_pte) &&
	    !(vma->vm_flags & VM_MAYSHARE)) {
		if (vma_needs_reservation_query(h, vma, vmf.address) < 0) {
			ret = VM_FAULT_OOM;
			goto out_mutex;
		}
		pagecache_folio = filemap_lock_folio(mapping, vmf.pgoff << huge_page_order(h));
		if (IS_ERR(pagecache_folio))
			pagecache_folio = nullptr;
	}

	vmf.ptl = huge_pte_lock(h, mm, vmf.pte);
	if (unlikely(!pte_same(vmf.orig_pte, ptep_get(vmf.pte))))
		goto out_ptl;

	/* A write to a page protected for the manager: a synchronous
	 * registration hands it the fault; an asynchronous one drops the
	 * protection and lets the write go on. */
	if (userfaultfd_wp(vma) && pte_uffd_wp(vmf.orig_pte) && (flags & FAULT_FLAG_WRITE) &&
	    !pte_write(vmf.orig_pte)) {
		if (!userfaultfd_wp_async(vma)) {
			spin_unlock(vmf.ptl);
			if (pagecache_folio) {
				folio_unlock(pagecache_folio);
				folio_put(pagecache_folio);
			}
			hugetlb_vma_unlock_read(vma);
			mutex_unlock(&hugetlb_fault_mutex_table[hash]);
			return handle_userfault(&vmf, VM_UFFD_WP);
		}
		vmf.orig_pte = pte_clear_uffd_wp(vmf.orig_pte);
		set_huge_pte_at(mm, vmf.address, vmf.pte, vmf.orig_pte);
	}

	folio = page_folio(pte_page(vmf.orig_pte));
	if (folio != pagecache_folio && !folio_trylock(folio)) {
		/* Wait for the unlock without holding anything. */
		folio_get(folio);
		spin_unlock(vmf.ptl);
		if (pagecache_folio) {
			folio_unlock(pagecache_folio);
			folio_put(pagecache_folio);
		}
		hugetlb_vma_unlock_read(vma);
		mutex_unlock(&hugetlb_fault_mutex_table[hash]);
		folio_wait_bit(folio, PG_locked);
		folio_put(folio);
		return 0;
	}
	folio_get(folio);

	if (flags & (FAULT_FLAG_WRITE | FAULT_FLAG_UNSHARE)) {
		if (!pte_write(vmf.orig_pte)) {
			ret = hugetlb_wp(pagecache_folio, &vmf);
			goto out_put_page;
		} else if (likely(flags & FAULT_FLAG_WRITE)) {
			vmf.orig_pte = pte_mkdirty(vmf.orig_pte);
		}
	}
	vmf.orig_pte = pte_mkyoung(vmf.orig_pte);
	set_huge_pte_at(mm, vmf.address, vmf.pte, vmf.orig_pte);
out_put_page:
	if (folio != pagecache_folio)
		folio_unlock(folio);
	folio_put(folio);
out_ptl:
	spin_unlock(vmf.ptl);
	if (pagecache_folio) {
		folio_unlock(pagecache_folio);
		folio_put(pagecache_folio);
	}
out_mutex:
	hugetlb_vma_unlock_read(vma);
	mutex_unlock(&hugetlb_fault_mutex_table[hash]);
	return ret;
}

/* ---- unmapping ---- */

extern "C" void __hugetlb_zap_begin(struct vm_area_struct *vma, unsigned long *start, unsigned long *end)
{
	if (!vma->vm_file)
		return;
	adjust_range_if_pmd_sharing_possible(vma, start, end);
	hugetlb_vma_lock_write(vma);
	down_write(&vma->vm_file->f_mapping->i_mmap_rwsem);
}

extern "C" void __hugetlb_zap_end(struct vm_area_struct *vma, bool final_unmap)
{
	if (!vma->vm_file)
		return;
	if (final_unmap) {
		/* Detach the lock now: the range's tables go next. */
		if ((vma->vm_flags & VM_MAYSHARE) && vma->vm_private_data) {
			struct hugetlb_vma_lock *vma_lock = (struct hugetlb_vma_lock *)vma->vm_private_data;

			__hugetlb_vma_unlock_write_put(vma_lock);
		} else {
			hugetlb_vma_unlock_write(vma);
		}
	} else {
		hugetlb_vma_unlock_write(vma);
	}
	up_write(&vma->vm_file->f_mapping->i_mmap_rwsem);
}

extern "C" void __unmap_hugepage_range(struct mmu_gather *tlb, struct vm_area_struct *vma, unsigned long start,
				       unsigned long end, struct page *ref_page, unsigned int zap_flags)
{
	struct mm_struct *mm = vma->vm_mm;
	struct hstate *h = hstate_vma(vma);
	unsigned long sz = huge_page_size(h);
	unsigned long last_addr_mask = hugetlb_mask_last_page(h);
	unsigned long address;

	BUG_ON(start & ~huge_page_mask(h));
	BUG_ON(end & ~huge_page_mask(h));

	tlb_start_vma(tlb, vma);
	for (address = start; address < end; address += sz) {
		spinlock_t *ptl;
		struct folio *folio;
		pte_t *ptep = huge_pte_offset(mm, address, sz);
		pte_t pte;
		bool adjust_reservation = false;

		if (!ptep) {
			address |= last_addr_mask;
			continue;
		}
		ptl = huge_pte_lock(h, mm, ptep);
		if (huge_pmd_unshare(tlb, vma, address, ptep)) {
			/* The table's pages stay with its other users. */
			spin_unlock(ptl);
			address |= last_addr_mask;
			continue;
		}
		pte = ptep_get(ptep);
		if (pte_none(pte)) {
			spin_unlock(ptl);
			continue;
		}
		if (unlikely(!pte_present(pte))) {
			pte_clear(mm, address, ptep);
			spin_unlock(ptl);
			continue;
		}
		folio = page_folio(pte_page(pte));
		if (ref_page) {
			if (&folio->page != ref_page) {
				spin_unlock(ptl);
				continue;
			}
			/* The child loses this page to the owner. */
			set_vma_private_data(vma, get_vma_private_data(vma) | HPAGE_RESV_UNMAPPED);
		}
		pte = huge_ptep_get_and_clear(mm, address, ptep);
		__tlb_adjust_range(tlb, address, (unsigned int)sz);
		if (sz == PMD_SIZE)
			tlb->cleared_pmds = 1;
		else
			tlb->cleared_puds = 1;
		if (pte_dirty(pte))
			folio_mark_dirty(folio);
		atomic_long_sub((long)pages_per_huge_page(h), &mm->hugetlb_usage);
		hugetlb_remove_rmap(folio);

		/* An owner's anonymous page gives its reservation back. */
		spin_lock_irq(&hugetlb_lock);
		if (!h->surplus_huge_pages && __vma_private_lock(vma) && folio_test_anon(folio)) {
			folio_set_hugetlb_restore_reserve(folio);
			adjust_reservation = true;
		}
		spin_unlock_irq(&hugetlb_lock);
		spin_unlock(ptl);

		if (adjust_reservation) {
			long rc = __vma_reservation_common(h, vma, address, VMA_NEEDS_RESV);

			if (rc < 0)
				folio_clear_hugetlb_restore_reserve(folio);
			else if (rc)
				(void)__vma_reservation_common(h, vma, address, VMA_ADD_RESV);
			else
				(void)__vma_reservation_common(h, vma, address, VMA_END_RESV);
		}
		if (__tlb_remove_page_size(tlb, &folio->page, false, (int)sz))
			tlb_flush_mmu(tlb);
		if (ref_page)
			break;
	}
	tlb_end_vma(tlb, vma);
	huge_pmd_unshare_flush(tlb, vma);
}

extern "C" void unmap_hugepage_range(struct vm_area_struct *vma, unsigned long start, unsigned long end,
				     struct page *ref_page, unsigned int zap_flags)
{
	struct mmu_notifier_range range;
	struct mmu_gather tlb;

	mmu_notifier_range_init(&range, MMU_NOTIFY_CLEAR, 0, vma->vm_mm, start, end);
	adjust_range_if_pmd_sharing_possible(vma, &range.start, &range.end);
	mmu_notifier_invalidate_range_start(&range);
	tlb_gather_mmu(&tlb, vma->vm_mm);
	__unmap_hugepage_range(&tlb, vma, start, end, ref_page, zap_flags);
	mmu_notifier_invalidate_range_end(&range);
	tlb_finish_mmu(&tlb);
}

/* ---- fork ---- */

/* The child's own copy of a parent's page that may be pinned for DMA:
 * writable, dirty and exclusive to the child. Both entry locks are held. */
static void hugetlb_install_folio(struct vm_area_struct *vma, pte_t *ptep, unsigned long addr,
				  struct folio *new_folio, pte_t old, unsigned long sz)
{
	pte_t newpte = make_huge_pte(vma, &new_folio->page, 1);

	__folio_mark_uptodate(new_folio);
	hugetlb_add_new_anon_rmap(new_folio, vma, addr);
	if (userfaultfd_wp(vma) && pte_uffd_wp(old))
		newpte = pte_mkuffd_wp(newpte);
	set_huge_pte_at(vma->vm_mm, addr, ptep, newpte);
	atomic_long_add((long)(sz >> PAGE_SHIFT), &vma->vm_mm->hugetlb_usage);
	folio_set_hugetlb_migratable(new_folio);
}

/* A non-present source entry for the child: markers it keeps, poison, and
 * migration entries (made read-only in the parent too for a copy-on-write
 * copy). The write-protect state goes over only to a child registered for
 * it. Both entry locks are held. */
static void copy_hugetlb_swap_entry(struct mm_struct *dst, struct mm_struct *src, struct vm_area_struct *dst_vma,
				    struct vm_area_struct *src_vma, unsigned long addr, pte_t *dst_pte, pte_t *src_pte,
				    pte_t entry, bool cow)
{
	swp_entry_t swp = pte_to_swp_entry(entry);

	if (is_pte_marker_entry(swp)) {
		pte_marker marker = pte_marker_get(swp);

		if (!userfaultfd_wp(dst_vma))
			marker &= ~PTE_MARKER_UFFD_WP;
		if (marker)
			set_huge_pte_at(dst, addr, dst_pte, make_pte_marker(marker));
		return;
	}
	if (is_migration_entry(swp)) {
		if (cow && !is_readable_migration_entry(swp)) {
			const bool uffd_wp = pte_swp_uffd_wp(entry);

			entry = swp_entry_to_pte(swp_entry(SWP_MIGRATION_READ, swp_offset(swp)));
			if (uffd_wp && userfaultfd_wp(src_vma))
				entry = pte_swp_mkuffd_wp(entry);
			set_huge_pte_at(src, addr, src_pte, entry);
		}
	} else if (!is_hwpoison_entry(swp)) {
		return;
	}
	if (!userfaultfd_wp(dst_vma))
		entry = pte_swp_clear_uffd_wp(entry);
	set_huge_pte_at(dst, addr, dst_pte, entry);
}

extern "C" int copy_hugetlb_page_range(struct mm_struct *dst, struct mm_struct *src,
				       struct vm_area_struct *dst_vma, struct vm_area_struct *src_vma)
{
	bool cow = (src_vma->vm_flags & (VM_SHARED | VM_MAYWRITE)) == VM_MAYWRITE;
	struct hstate *h = hstate_vma(src_vma);
	unsigned long sz = huge_page_size(h);
	unsigned long last_addr_mask = hugetlb_mask_last_page(h);
	struct mmu_notifier_range range;
	unsigned long addr;
	int ret = 0;

	if (cow) {
		mmu_notifier_range_init(&range, MMU_NOTIFY_CLEAR, 0, src, src_vma->vm_start, src_vma->vm_end);
		mmu_notifier_invalidate_range_start(&range);
		write_seqcount_begin(&src->write_protect_seq);
	} else {
		hugetlb_vma_lock_read(src_vma);
	}

	for (addr = src_vma->vm_start; addr < src_vma->vm_end; addr += sz) {
		pte_t *src_pte, *dst_pte, entry;
		spinlock_t *src_ptl, *dst_ptl;
		struct folio *folio;

		src_pte = huge_pte_offset(src, addr, sz);
		if (!src_pte) {
			addr |= last_addr_mask;
			continue;
		}
		dst_pte = huge_pte_alloc(dst, dst_vma, addr, sz);
		if (!dst_pte) {
			ret = -ENOMEM;
			break;
		}
		/* The child attached the parent's shared table: its entries
		 * are already there. */
		if (sz == PMD_SIZE && atomic_read(&pmd_table_ptdesc(dst_pte)->pt_share_count)) {
			addr |= last_addr_mask;
			continue;
		}
		/* dst and src are different address spaces: their entry locks
		 * nest, the child's first. */
		dst_ptl = huge_pte_lock(h, dst, dst_pte);
		src_ptl = huge_pte_lockptr(sz, src, src_pte);
		spin_lock_nested(src_ptl, SINGLE_DEPTH_NESTING);
		entry = ptep_get(src_pte);
again:
		if (pte_none(entry)) {
			/* Nothing to copy. */
		} else if (!pte_present(entry)) {
			copy_hugetlb_swap_entry(dst, src, dst_vma, src_vma, addr, dst_pte, src_pte, entry, cow);
		} else {
			folio = page_folio(pte_page(entry));
			folio_get(folio);
			if (!folio_test_anon(folio)) {
				hugetlb_add_file_rmap(folio);
			} else if (PageAnonExclusive(&folio->page) && test_bit(MMF_HAS_PINNED, &src->flags) &&
				   folio_maybe_dma_pinned(folio)) {
				/* A page the parent may have pinned for DMA
				 * stays the parent's alone: the child gets its
				 * copy now, taking no reservation. */
				struct folio *new_folio;
				pte_t now;

				spin_unlock(src_ptl);
				spin_unlock(dst_ptl);
				new_folio = alloc_hugetlb_folio(dst_vma, addr, true);
				if (IS_ERR(new_folio)) {
					folio_put(folio);
					ret = (int)PTR_ERR(new_folio);
					break;
				}
				ret = copy_user_large_folio(new_folio, folio, addr, dst_vma);
				folio_put(folio);
				if (ret) {
					folio_put(new_folio);
					break;
				}
				dst_ptl = huge_pte_lock(h, dst, dst_pte);
				spin_lock_nested(src_ptl, SINGLE_DEPTH_NESTING);
				now = ptep_get(src_pte);
				if (!pte_same(now, entry)) {
					restore_reserve_on_error(h, dst_vma, addr, new_folio);
					folio_put(new_folio);
					entry = now;
					goto again;
				}
				hugetlb_install_folio(dst_vma, dst_pte, addr, new_folio, entry, sz);
				spin_unlock(src_ptl);
				spin_unlock(dst_ptl);
				continue;
			} else {
				ClearPageAnonExclusive(&folio->page);
				hugetlb_add_anon_rmap(folio, dst_vma, addr, RMAP_NONE);
			}
			if (cow) {
				/* No notification is needed for a downgrade. */
				entry = pte_wrprotect(entry);
				set_huge_pte_at(src, addr, src_pte, entry);
			}
			if (!userfaultfd_wp(dst_vma))
				entry = pte_clear_uffd_wp(entry);
			set_huge_pte_at(dst, addr, dst_pte, entry);
			atomic_long_add((long)pages_per_huge_page(h), &dst->hugetlb_usage);
		}
		spin_unlock(src_ptl);
		spin_unlock(dst_ptl);
	}

	if (cow) {
		write_seqcount_end(&src->write_protect_seq);
		mmu_notifier_invalidate_range_end(&range);
		flush_tlb_mm_range(src, src_vma->vm_start, src_vma->vm_end, (unsigned int)huge_page_shift(h), false);
	} else {
		hugetlb_vma_unlock_read(src_vma);
	}
	return ret;
}

/* ---- protection changes ---- */

/* A migration entry under a protection change: a writable one loses the
 * write right (keeping exclusivity for an anonymous page), and the
 * userfaultfd protection is set or cleared as asked. */
static pte_t change_migration_entry(pte_t pte, bool uffd_wp, bool uffd_wp_resolve, bool *downgraded)
{
	swp_entry_t entry = pte_to_swp_entry(pte);
	pte_t newpte = pte;

	if (is_writable_migration_entry(entry)) {
		struct folio *folio = page_folio(pfn_to_page(swp_offset_pfn(entry)));
		const unsigned int type = folio_test_anon(folio) ? SWP_MIGRATION_READ_EXCLUSIVE : SWP_MIGRATION_READ;

		newpte = swp_entry_to_pte(swp_entry(type, swp_offset(entry)));
		if (pte_swp_uffd_wp(pte))
			newpte = pte_swp_mkuffd_wp(newpte);
		*downgraded = true;
	}
	if (uffd_wp)
		newpte = pte_swp_mkuffd_wp(newpte);
	else if (uffd_wp_resolve)
		newpte = pte_swp_clear_uffd_wp(newpte);
	return newpte;
}

extern "C" long hugetlb_change_protection(struct vm_area_struct *vma, unsigned long address, unsigned long end,
					  pgprot_t newprot, unsigned long cp_flags)
{
	struct mm_struct *mm = vma->vm_mm;
	unsigned long start = address;
	struct hstate *h = hstate_vma(vma);
	unsigned long psize = huge_page_size(h);
	unsigned long last_addr_mask = hugetlb_mask_last_page(h);
	const bool uffd_wp = cp_flags & CP_UFFD_WP;
	const bool uffd_wp_resolve = cp_flags & CP_UFFD_WP_RESOLVE;
	struct mmu_notifier_range range;
	long pages = 0;

	struct mmu_gather tlb;

	BUG_ON(address >= end);
	mmu_notifier_range_init(&range, MMU_NOTIFY_PROTECTION_VMA, 0, mm, start, end);
	adjust_range_if_pmd_sharing_possible(vma, &range.start, &range.end);
	tlb_gather_mmu(&tlb, mm);
	mmu_notifier_invalidate_range_start(&range);
	hugetlb_vma_lock_write(vma);
	down_write(&vma->vm_file->f_mapping->i_mmap_rwsem);
	for (; address < end; address += psize) {
		spinlock_t *ptl;
		pte_t *ptep = huge_pte_offset(mm, address, psize);
		pte_t pte;

		if (!ptep) {
			if (!uffd_wp) {
				address |= last_addr_mask;
				continue;
			}
			/* A hole protected now stays protected when filled:
			 * it needs an entry for its marker. */
			ptep = huge_pte_alloc(mm, vma, address, psize);
			if (!ptep) {
				pages = -ENOMEM;
				break;
			}
		}
		ptl = huge_pte_lock(h, mm, ptep);
		if (huge_pmd_unshare(&tlb, vma, address, ptep)) {
			/* The pages fault back in through a private table
			 * with the new protection. A registration for
			 * write protection unshares the tables first. */
			WARN_ON_ONCE(uffd_wp || uffd_wp_resolve);
			pages++;
			spin_unlock(ptl);
			address |= last_addr_mask;
			continue;
		}
		pte = ptep_get(ptep);
		if (pte_none(pte)) {
			if (uffd_wp)
				set_huge_pte_at(mm, address, ptep, make_pte_marker(PTE_MARKER_UFFD_WP));
		} else if (is_pte_marker(pte)) {
			/* Poison markers stay whatever is asked. */
			if (uffd_wp_resolve && pte_marker_uffd_wp(pte))
				huge_ptep_get_and_clear(mm, address, ptep);
		} else if (!pte_present(pte)) {
			if (is_migration_entry(pte_to_swp_entry(pte))) {
				bool downgraded = false;
				pte_t newpte = change_migration_entry(pte, uffd_wp, uffd_wp_resolve, &downgraded);

				if (downgraded)
					pages++;
				if (!pte_same(pte, newpte))
					set_huge_pte_at(mm, address, ptep, newpte);
			}
		} else {
			pte_t old_pte = huge_ptep_get_and_clear(mm, address, ptep);

			pte = __pte(pte_val(pte_modify(old_pte, newprot)) | _PAGE_PSE);
			if (uffd_wp)
				pte = pte_wrprotect(pte_mkuffd_wp(pte));
			else if (uffd_wp_resolve)
				pte = pte_clear_uffd_wp(pte);
			set_huge_pte_at(mm, address, ptep, pte);
			pages++;
		}
		spin_unlock(ptl);
		cond_resched();
	}
	flush_tlb_mm_range(mm, start, end, (unsigned int)huge_page_shift(h), false);
	huge_pmd_unshare_flush(&tlb, vma);
	up_write(&vma->vm_file->f_mapping->i_mmap_rwsem);
	hugetlb_vma_unlock_write(vma);
	mmu_notifier_invalidate_range_end(&range);
	tlb_finish_mmu(&tlb);
	return pages > 0 ? pages << huge_page_order(h) : pages;
}

/* ---- mremap ---- */

extern "C" unsigned long move_hugetlb_page_tables(struct vm_area_struct *vma, struct vm_area_struct *new_vma,
						  unsigned long old_addr, unsigned long new_addr, unsigned long len)
{
	struct hstate *h = hstate_vma(vma);
	struct address_space *mapping = vma->vm_file->f_mapping;
	unsigned long sz = huge_page_size(h);
	struct mm_struct *mm = vma->vm_mm;
	unsigned long old_end = old_addr + len;
	unsigned long last_addr_mask = hugetlb_mask_last_page(h);
	unsigned long start = old_addr;
	/* A manager not told of the move would see protection it never set. */
	const bool drop_wp = userfaultfd_lacks_remap_event(vma);
	struct mmu_notifier_range range;
	struct mmu_gather tlb;
	spinlock_t *src_ptl, *dst_ptl;
	pte_t *src_pte, *dst_pte;

	mmu_notifier_range_init(&range, MMU_NOTIFY_CLEAR, 0, mm, old_addr, old_end);
	adjust_range_if_pmd_sharing_possible(vma, &range.start, &range.end);
	tlb_gather_mmu_vma(&tlb, vma);
	mmu_notifier_invalidate_range_start(&range);
	/* Excludes truncation while entries change place. */
	hugetlb_vma_lock_write(vma);
	down_write(&mapping->i_mmap_rwsem);
	for (; old_addr < old_end; old_addr += sz, new_addr += sz) {
		pte_t pte;

		src_pte = huge_pte_offset(mm, old_addr, sz);
		if (!src_pte) {
			old_addr |= last_addr_mask;
			new_addr |= last_addr_mask;
			continue;
		}
		if (pte_none(ptep_get(src_pte)))
			continue;
		src_ptl = huge_pte_lock(h, mm, src_pte);
		if (huge_pmd_unshare(&tlb, vma, old_addr, src_pte)) {
			/* Those pages are not moved: they fault in again from
			 * the file at the new place. */
			spin_unlock(src_ptl);
			old_addr |= last_addr_mask;
			new_addr |= last_addr_mask;
			continue;
		}
		spin_unlock(src_ptl);
		dst_pte = huge_pte_alloc(mm, new_vma, new_addr, sz);
		if (!dst_pte)
			break;
		dst_ptl = huge_pte_lock(h, mm, dst_pte);
		src_ptl = huge_pte_lockptr(sz, mm, src_pte);
		if (src_ptl != dst_ptl)
			spin_lock_nested(src_ptl, SINGLE_DEPTH_NESTING);
		pte = huge_ptep_get_and_clear(mm, old_addr, src_pte);
		if (drop_wp) {
			if (is_pte_marker(pte)) {
				pte_marker marker = pte_marker_get(pte_to_swp_entry(pte)) & ~PTE_MARKER_UFFD_WP;

				pte = marker ? make_pte_marker(marker) : __pte(0);
			} else if (pte_present(pte)) {
				pte = pte_clear_uffd_wp(pte);
			} else {
				pte = pte_swp_clear_uffd_wp(pte);
			}
		}
		if (!pte_none(pte))
			set_huge_pte_at(mm, new_addr, dst_pte, pte);
		if (src_ptl != dst_ptl)
			spin_unlock(src_ptl);
		spin_unlock(dst_ptl);
	}
	flush_tlb_mm_range(mm, start, old_end, (unsigned int)huge_page_shift(h), false);
	huge_pmd_unshare_flush(&tlb, vma);
	mmu_notifier_invalidate_range_end(&range);
	up_write(&mapping->i_mmap_rwsem);
	hugetlb_vma_unlock_write(vma);
	tlb_finish_mmu(&tlb);
	return len + old_addr - old_end;
}

/* ---- unsharing ---- */

extern "C" void hugetlb_unshare_pmds(struct vm_area_struct *vma, unsigned long start, unsigned long end,
				     bool take_locks)
{
	struct hstate *h = hstate_vma(vma);
	unsigned long sz = huge_page_size(h);
	struct mm_struct *mm = vma->vm_mm;
	struct mmu_notifier_range range;
	struct mmu_gather tlb;
	unsigned long address;

	if (!(vma->vm_flags & VM_MAYSHARE) || start >= end)
		return;
	tlb_gather_mmu_vma(&tlb, vma);
	mmu_notifier_range_init(&range, MMU_NOTIFY_CLEAR, 0, mm, start, end);
	mmu_notifier_invalidate_range_start(&range);
	if (take_locks) {
		hugetlb_vma_lock_write(vma);
		down_write(&vma->vm_file->f_mapping->i_mmap_rwsem);
	}
	for (address = start; address < end; address += PUD_SIZE) {
		pte_t *ptep = huge_pte_offset(mm, address, sz);
		spinlock_t *ptl;

		if (!ptep)
			continue;
		ptl = huge_pte_lock(h, mm, ptep);
		huge_pmd_unshare(&tlb, vma, address, ptep);
		spin_unlock(ptl);
	}
	huge_pmd_unshare_flush(&tlb, vma);
	if (take_locks) {
		up_write(&vma->vm_file->f_mapping->i_mmap_rwsem);
		hugetlb_vma_unlock_write(vma);
	}
	mmu_notifier_invalidate_range_end(&range);
	tlb_finish_mmu(&tlb);
}

extern "C" void hugetlb_unshare_all_pmds(struct vm_area_struct *vma)
{
	hugetlb_unshare_pmds(vma, ALIGN(vma->vm_start, PUD_SIZE), ALIGN_DOWN(vma->vm_end, PUD_SIZE), true);
}

extern "C" void hugetlb_split(struct vm_area_struct *vma, unsigned long addr)
{
	unsigned long floor = addr & PUD_MASK;
	unsigned long ceil = floor + PUD_SIZE;

	/* Neither part may keep a table across the split point. The per-VMA
	 * lock may not be taken after i_mmap_rwsem, which the caller holds. */
	if (!(addr & ~PUD_MASK) || floor < vma->vm_start || ceil > vma->vm_end)
		return;
	hugetlb_unshare_pmds(vma, floor, ceil, false);
}

/* ---- userfaultfd fills ---- */

/* A free page of the pool by the region's policy, outside any
 * reservation, for a copy to finish outside the caller's locks. */
static struct folio *alloc_hugetlb_folio_vma(struct hstate *h, struct vm_area_struct *vma, unsigned long addr)
{
	struct mempolicy *mpol;
	nodemask_t *nodemask;
	gfp_t gfp_mask = htlb_alloc_mask(h);
	int nid = huge_node(vma, addr, gfp_mask, &mpol, &nodemask);
	struct folio *folio = alloc_hugetlb_folio_nodemask(h, nid, nodemask, gfp_mask, false);

	mpol_cond_put(mpol);
	return folio;
}

/*
 * One huge page of a userfaultfd fill: a copy of user data, the page the
 * file caches already (continue) or a poison marker. The caller holds
 * mmap_lock for reading, the fault mutex of the index and the region lock
 * for reading, so no fault, truncation or hole punch races the checks
 * below. A copy that would fault hands back a temporary folio (-ENOENT)
 * for the caller to fill outside its locks before it calls again.
 */
extern "C" int hugetlb_mfill_atomic_pte(pte_t *dst_pte, struct vm_area_struct *dst_vma, unsigned long dst_addr,
					unsigned long src_addr, uffd_flags_t flags, struct folio **foliop)
{
	struct mm_struct *dst_mm = dst_vma->vm_mm;
	unsigned int mode = flags & MFILL_ATOMIC_MODE_MASK;
	bool is_continue = mode == MFILL_ATOMIC_CONTINUE, wp = flags & MFILL_ATOMIC_WP;
	bool vm_shared = dst_vma->vm_flags & VM_SHARED;
	struct hstate *h = hstate_vma(dst_vma);
	struct address_space *mapping = dst_vma->vm_file->f_mapping;
	pgoff_t idx = vma_hugecache_offset(h, dst_vma, dst_addr);
	bool in_pagecache = false;
	struct folio *folio;
	spinlock_t *ptl;
	pte_t entry;
	int writable;
	int ret;

	if (mode == MFILL_ATOMIC_POISON) {
		ptl = huge_pte_lock(h, dst_mm, dst_pte);
		ret = -EEXIST;
		if (pte_none(ptep_get(dst_pte))) {
			set_huge_pte_at(dst_mm, dst_addr, dst_pte, make_pte_marker(PTE_MARKER_POISONED));
			ret = 0;
		}
		spin_unlock(ptl);
		return ret;
	}

	if (is_continue) {
		folio = filemap_lock_folio(mapping, idx << huge_page_order(h));
		if (IS_ERR(folio))
			return -EFAULT;
		WARN_ON_ONCE(!folio_test_uptodate(folio));
		in_pagecache = true;
	} else {
		struct folio *temp = *foliop;

		*foliop = nullptr;
		if (vm_shared && hugetlbfs_pagecache_present(h, dst_vma, dst_addr)) {
			if (temp)
				folio_put(temp);
			return -EEXIST;
		}
		folio = alloc_hugetlb_folio(dst_vma, dst_addr, false);
		if (IS_ERR(folio)) {
			if (temp)
				folio_put(temp);
			return -ENOMEM;
		}
		if (temp) {
			ret = copy_user_large_folio(folio, temp, dst_addr, dst_vma);
			folio_put(temp);
			if (ret) {
				folio_put(folio);
				return ret;
			}
		} else if (copy_folio_from_user(folio, (const void __user *)src_addr, false)) {
			/* The source is not resident: the caller fills a
			 * temporary page with faults allowed and comes back. */
			restore_reserve_on_error(h, dst_vma, dst_addr, folio);
			folio_put(folio);
			folio = alloc_hugetlb_folio_vma(h, dst_vma, dst_addr);
			if (!folio)
				return -ENOMEM;
			*foliop = folio;
			return -ENOENT;
		}
		/* The copied data before the entry that shows it. */
		__folio_mark_uptodate(folio);
		if (vm_shared) {
			ret = -EFAULT;
			if (idx >= (unsigned long)i_size_read(mapping->host) >> huge_page_shift(h))
				goto out_release;
			ret = hugetlb_add_to_page_cache(folio, mapping, idx);
			if (ret)
				goto out_release;
			in_pagecache = true;
		}
	}

	ptl = huge_pte_lock(h, dst_mm, dst_pte);
	ret = -EIO;
	if (PageHWPoison(&folio->page))
		goto out_unlock;
	/* A write-protect marker may stand where the page goes: a range
	 * watched for both kinds of fault may be protected before it is
	 * filled. */
	entry = ptep_get(dst_pte);
	ret = -EEXIST;
	if (!pte_none(entry) && !is_pte_marker(entry))
		goto out_unlock;

	if (in_pagecache)
		hugetlb_add_file_rmap(folio);
	else
		hugetlb_add_new_anon_rmap(folio, dst_vma, dst_addr);
	/* A private region sees the cached page of a continue read-only: a
	 * write copies it. */
	writable = !wp && (dst_vma->vm_flags & VM_WRITE) && (vm_shared || !is_continue);
	entry = pte_mkyoung(pte_mkdirty(make_huge_pte(dst_vma, &folio->page, writable)));
	if (wp)
		entry = pte_mkuffd_wp(entry);
	set_huge_pte_at(dst_mm, dst_addr, dst_pte, entry);
	atomic_long_add((long)pages_per_huge_page(h), &dst_mm->hugetlb_usage);
	spin_unlock(ptl);

	if (!is_continue)
		folio_set_hugetlb_migratable(folio);
	if (in_pagecache)
		folio_unlock(folio);
	return 0;

out_unlock:
	spin_unlock(ptl);
	if (in_pagecache)
		folio_unlock(folio);
out_release:
	if (!in_pagecache)
		restore_reserve_on_error(h, dst_vma, dst_addr, folio);
	folio_put(folio);
	return ret;
}
