// The x86-64 page-table pages and entries: roots of address spaces (and
// the list of them, into which new kernel root entries are copied), table
// pages and their retirement through a gather, huge kernel leaves, the
// accessed/dirty updates of live entries, the native stores of entries,
// the protection map, and the fixed-address slots.
//
// pgd_lock (interrupts not disabled) guards pgd_list and the copying of
// kernel root entries; it comes before any address space's page-table
// lock. Callers hold the lock of the table they change; nothing here takes
// a page-table lock.
#include <arch/cpufeature.h>
#include <arch/pgtable.h>
#include <arch/pti.h>
#include <arch/tlbflush.h>
#include <korvu/errno.h>
#include <korvu/gfp.h>
#include <korvu/init.h>
#include <korvu/list.h>
#include <korvu/lockdep.h>
#include <korvu/mm.h>
#include <korvu/pgtable.h>
#include <korvu/printk.h>
#include <korvu/spinlock.h>
#include <korvu/string.h>
#include <korvu/tlb.h>
#include <korvu/vmstat.h>

extern "C" {

LIST_HEAD(pgd_list);
DEFINE_SPINLOCK(pgd_lock);

unsigned long physical_mask = (1UL << 52) - 1;

/* Ordinary kernel allocation, zero-filled, charged to the memory group. */
gfp_t __userpte_alloc_gfp = GFP_KERNEL_ACCOUNT | __GFP_ZERO;

int fixmaps_set;

/*
 * The user protections by the four region flags read, write, exec and
 * shared. A private writable mapping starts read-only: the first write
 * copies. Executable implies readable; A is set in every accessible one.
 */
pgprot_t protection_map[16] = {
	PAGE_NONE,	  PAGE_READONLY,      PAGE_COPY,	 PAGE_COPY,
	PAGE_READONLY_EXEC, PAGE_READONLY_EXEC, PAGE_COPY_EXEC,	 PAGE_COPY_EXEC,
	PAGE_NONE,	  PAGE_READONLY,      PAGE_SHARED,	 PAGE_SHARED,
	PAGE_READONLY_EXEC, PAGE_READONLY_EXEC, PAGE_SHARED_EXEC, PAGE_SHARED_EXEC,
};

pgprot_t vm_get_page_prot(unsigned long vm_flags)
{
	unsigned long val = pgprot_val(protection_map[vm_flags & (VM_READ | VM_WRITE | VM_EXEC | VM_SHARED)]);

	/* The region's protection key goes into entry bits 59-62. */
	if (vm_flags & VM_PKEY_BIT0)
		val |= _PAGE_PKEY_BIT0;
	if (vm_flags & VM_PKEY_BIT1)
		val |= _PAGE_PKEY_BIT1;
	if (vm_flags & VM_PKEY_BIT2)
		val |= _PAGE_PKEY_BIT2;
	if (vm_flags & VM_PKEY_BIT3)
		val |= _PAGE_PKEY_BIT3;
	val |= sme_me_mask;
	if (val & _PAGE_PRESENT)
		val &= __supported_pte_mask;
	return __pgprot(val);
}

/* Memory encryption would mark every user protection encrypted. */
void add_encrypt_protection_map(void)
{
	for (auto &prot : protection_map)
		prot = __pgprot(pgprot_val(prot) | sme_me_mask);
}

/* ---- the native stores ---- */

/* The para-virtual table's entries for the stores of each level, and the
 * host build's stores themselves. */
void native_set_pte(void *ptep, u64 pte) { native_store_pte((pte_t *)ptep, (pte_t){pte}); }
void native_set_pmd(void *pmdp, u64 pmd) { native_store_pmd((pmd_t *)pmdp, (pmd_t){pmd}); }
void native_set_pud(void *pudp, u64 pud) { native_store_pud((pud_t *)pudp, (pud_t){pud}); }
void native_set_p4d(void *p4dp, u64 p4d) { native_store_p4d((p4d_t *)p4dp, (p4d_t){p4d}); }
void native_set_pgd(void *pgdp, u64 pgd) { native_store_pgd((pgd_t *)pgdp, (pgd_t){pgd}); }

/* ---- page-table pages ---- */

static void pagetable_account(struct ptdesc *ptdesc, long pages)
{
	struct page *page = ptdesc_page(ptdesc);

	mod_node_page_state(page_pgdat(page), NR_PAGETABLE, pages);
}

/* A table page: typed, counted, its split lock ready. */
static void pagetable_ctor(struct ptdesc *ptdesc)
{
	struct page *page = ptdesc_page(ptdesc);

	spin_lock_init(&ptdesc->ptl);
	if (!PageTable(page))
		__SetPageTable(page);
	pagetable_account(ptdesc, 1L << compound_order(page));
}

void pagetable_dtor(struct ptdesc *ptdesc)
{
	struct page *page = ptdesc_page(ptdesc);

	/* The split lock lies in the page's descriptor, which freeing the
	 * page does not clear from the lock checker (test builds). */
	lockdep_free_range(&ptdesc->ptl, sizeof(ptdesc->ptl));
	if (PageTable(page))
		__ClearPageTable(page);
	pagetable_account(ptdesc, -(1L << compound_order(page)));
}

bool pagetable_pte_ctor(struct ptdesc *ptdesc)
{
	pagetable_ctor(ptdesc);
	return true;
}
void pagetable_pte_dtor(struct ptdesc *ptdesc) { pagetable_dtor(ptdesc); }
bool pagetable_pmd_ctor(struct ptdesc *ptdesc)
{
	ptdesc->pmd_huge_pte = nullptr;
	atomic_set(&ptdesc->pt_share_count, 0);
	pagetable_ctor(ptdesc);
	return true;
}
void pagetable_pmd_dtor(struct ptdesc *ptdesc)
{
	/* A table still shared would be freed under its other users. */
	WARN_ON_ONCE(atomic_read(&ptdesc->pt_share_count));
	pagetable_dtor(ptdesc);
}

static gfp_t pgtable_gfp(struct mm_struct *mm)
{
	/* The kernel's own tables are charged to no memory group. */
	return mm == &init_mm ? GFP_KERNEL | __GFP_ZERO : GFP_KERNEL_ACCOUNT | __GFP_ZERO;
}

pgtable_t pte_alloc_one(struct mm_struct *mm)
{
	struct page *page = alloc_pages_noprof(__userpte_alloc_gfp | __GFP_COMP, 0);

	if (!page)
		return nullptr;
	pagetable_pte_ctor(page_ptdesc(page));
	return page;
}

void pte_free(struct mm_struct *mm, pgtable_t pte_page)
{
	pagetable_pte_dtor(page_ptdesc(pte_page));
	__free_pages(pte_page, 0);
}

pmd_t *pmd_alloc_one(struct mm_struct *mm, unsigned long addr)
{
	struct page *page = alloc_pages_noprof(pgtable_gfp(mm), 0);

	if (!page)
		return nullptr;
	pagetable_pmd_ctor(page_ptdesc(page));
	return (pmd_t *)page_address(page);
}

void pmd_free(struct mm_struct *mm, pmd_t *pmd)
{
	struct page *page = virt_to_page(pmd);

	pagetable_pmd_dtor(page_ptdesc(page));
	__free_pages(page, 0);
}

pud_t *pud_alloc_one(struct mm_struct *mm, unsigned long addr)
{
	struct page *page = alloc_pages_noprof(pgtable_gfp(mm), 0);

	if (!page)
		return nullptr;
	pagetable_ctor(page_ptdesc(page));
	return (pud_t *)page_address(page);
}

void pud_free(struct mm_struct *mm, pud_t *pud)
{
	struct page *page = virt_to_page(pud);

	pagetable_dtor(page_ptdesc(page));
	__free_pages(page, 0);
}

/* P4D tables are not counted as page tables. */
p4d_t *p4d_alloc_one(struct mm_struct *mm, unsigned long addr)
{
	return (p4d_t *)get_zeroed_page(mm == &init_mm ? GFP_KERNEL : GFP_KERNEL_ACCOUNT);
}

void p4d_free(struct mm_struct *mm, p4d_t *p4d) { free_page((unsigned long)p4d); }

/* ---- roots ---- */

/* With isolation the root is two pages: the kernel-mode root, then the
 * user-mode copy. */
#define PGD_ALLOCATION_ORDER 1

static void pgd_ctor(struct mm_struct *mm, pgd_t *pgd)
{
	unsigned long first = (page_offset_base >> PGDIR_SHIFT) & (PTRS_PER_PGD - 1);
	struct page *page = virt_to_page(pgd);

	/* The kernel half; the user half stays empty. Under isolation the
	 * user-mode copy gets the kernel root's copy of the kernel half too:
	 * the few kernel ranges that entering and leaving the kernel need. */
	memcpy(pgd + first, init_top_pgt + first, (PTRS_PER_PGD - first) * sizeof(pgd_t));
	if (boot_cpu_has(X86_FEATURE_PTI))
		memcpy(kernel_to_user_pgdp(pgd) + first, kernel_to_user_pgdp(init_top_pgt) + first,
		       (PTRS_PER_PGD - first) * sizeof(pgd_t));
	page_ptdesc(page)->pt_mm = mm;
	list_add(&page->lru, &pgd_list);
}

pgd_t *pgd_alloc(struct mm_struct *mm)
{
	pgd_t *pgd = (pgd_t *)__get_free_pages(pgtable_gfp(mm), PGD_ALLOCATION_ORDER);

	if (!pgd)
		return nullptr;
	mm->pgd = pgd;
	spin_lock(&pgd_lock);
	pgd_ctor(mm, pgd);
	spin_unlock(&pgd_lock);
	return pgd;
}

void pgd_free(struct mm_struct *mm, pgd_t *pgd)
{
	spin_lock(&pgd_lock);
	list_del(&virt_to_page(pgd)->lru);
	spin_unlock(&pgd_lock);
	free_pages((unsigned long)pgd, PGD_ALLOCATION_ORDER);
}

struct mm_struct *pgd_page_get_mm(struct page *page) { return page_ptdesc(page)->pt_mm; }

/* ---- retiring tables through a gather ---- */

void ___pte_free_tlb(struct mmu_gather *tlb, struct page *pte)
{
	pagetable_pte_dtor(page_ptdesc(pte));
	native_tlb_remove_table(tlb, pte);
}

void ___pmd_free_tlb(struct mmu_gather *tlb, pmd_t *pmd)
{
	struct page *page = virt_to_page(pmd);

	pagetable_pmd_dtor(page_ptdesc(page));
	native_tlb_remove_table(tlb, page);
}

void ___pud_free_tlb(struct mmu_gather *tlb, pud_t *pud)
{
	struct page *page = virt_to_page(pud);

	pagetable_dtor(page_ptdesc(page));
	native_tlb_remove_table(tlb, page);
}

void ___p4d_free_tlb(struct mmu_gather *tlb, p4d_t *p4d) { native_tlb_remove_table(tlb, virt_to_page(p4d)); }

/* ---- huge kernel leaves ---- */

/*
 * The memory-type range registers could forbid a leaf over a range of
 * mixed types. Until MTRR handling: every range counts as uniform (the
 * direct mapping makes the same assumption).
 */
static bool mtrr_range_uniform(phys_addr_t start, phys_addr_t end) { return true; }

int p4d_set_huge(p4d_t *p4d, phys_addr_t addr, pgprot_t prot) { return 0; }
void p4d_clear_huge(p4d_t *p4d) {}

int pud_set_huge(pud_t *pud, phys_addr_t addr, pgprot_t prot)
{
	if (!mtrr_range_uniform(addr, addr + PUD_SIZE))
		return 0;
	/* A table hangs below: the caller maps with smaller pages. */
	if (pud_present(*pud) && !pud_leaf(*pud))
		return 0;
	set_pte((pte_t *)pud, pfn_pte((u64)addr >> PAGE_SHIFT, __pgprot(pgprot_val(pgprot_4k_2_large(prot)) | _PAGE_PSE)));
	return 1;
}

int pmd_set_huge(pmd_t *pmd, phys_addr_t addr, pgprot_t prot)
{
	if (!mtrr_range_uniform(addr, addr + PMD_SIZE)) {
		pr_warn_once("%s: Cannot satisfy [mem %#010llx-%#010llx] with a huge-page mapping due to MTRR override.\n",
			     __func__, (unsigned long long)addr, (unsigned long long)(addr + PMD_SIZE));
		return 0;
	}
	if (pmd_present(*pmd) && !pmd_leaf(*pmd))
		return 0;
	set_pte((pte_t *)pmd, pfn_pte((u64)addr >> PAGE_SHIFT, __pgprot(pgprot_val(pgprot_4k_2_large(prot)) | _PAGE_PSE)));
	return 1;
}

int pud_clear_huge(pud_t *pud)
{
	if (pud_leaf(*pud)) {
		pud_clear(pud);
		return 1;
	}
	return 0;
}

int pmd_clear_huge(pmd_t *pmd)
{
	if (pmd_leaf(*pmd)) {
		pmd_clear(pmd);
		return 1;
	}
	return 0;
}

/* The table below a kernel entry goes so that a leaf can replace it. The
 * flush drops the paging-structure caches for addr. */
int pmd_free_pte_page(pmd_t *pmd, unsigned long addr)
{
	pte_t *pte = (pte_t *)pmd_page_vaddr(*pmd);

	pmd_clear(pmd);
	flush_tlb_kernel_range(addr, addr + PAGE_SIZE);
	free_page((unsigned long)pte);
	return 1;
}

int pud_free_pmd_page(pud_t *pud, unsigned long addr)
{
	pmd_t *pmd_sv, *pmd = (pmd_t *)pud_pgtable(*pud);
	struct page *pmd_page;

	pmd_sv = (pmd_t *)__get_free_page(GFP_KERNEL);
	if (!pmd_sv)
		return 0;
	for (int i = 0; i < PTRS_PER_PMD; i++) {
		pmd_sv[i] = pmd[i];
		if (!pmd_none(pmd[i]))
			pmd_clear(&pmd[i]);
	}
	pud_clear(pud);
	flush_tlb_kernel_range(addr, addr + PAGE_SIZE);
	for (int i = 0; i < PTRS_PER_PMD; i++)
		if (!pmd_none(pmd_sv[i]) && !pmd_leaf(pmd_sv[i]))
			free_page((unsigned long)pmd_page_vaddr(pmd_sv[i]));
	free_page((unsigned long)pmd_sv);
	pmd_page = virt_to_page(pmd);
	if (PageTable(pmd_page))
		pagetable_dtor(page_ptdesc(pmd_page));
	free_page((unsigned long)pmd);
	return 1;
}

/* ---- accessed and dirty state of live entries ---- */

/* No flush: the processor re-walks on a stale stricter entry. */
int ptep_set_access_flags(struct vm_area_struct *vma, unsigned long address, pte_t *ptep, pte_t entry, int dirty)
{
	int changed = !pte_same(ptep_get(ptep), entry);

	if (changed && dirty)
		set_pte(ptep, entry);
	return changed;
}

int pmdp_set_access_flags(struct vm_area_struct *vma, unsigned long address, pmd_t *pmdp, pmd_t entry, int dirty)
{
	int changed = !pmd_same(pmdp_get(pmdp), entry);

	if (changed && dirty)
		set_pmd(pmdp, entry);
	return changed;
}

int pudp_set_access_flags(struct vm_area_struct *vma, unsigned long address, pud_t *pudp, pud_t entry, int dirty)
{
	int changed = pud_val(pudp_get(pudp)) != pud_val(entry);

	if (changed && dirty)
		set_pud(pudp, entry);
	return changed;
}

/* The processor sets A concurrently: clear it with a locked operation. */
static int test_and_clear_accessed(unsigned long *word)
{
	return (__atomic_fetch_and(word, ~_PAGE_ACCESSED, __ATOMIC_SEQ_CST) & _PAGE_ACCESSED) != 0;
}

int ptep_test_and_clear_young(struct vm_area_struct *vma, unsigned long addr, pte_t *ptep)
{
	return pte_young(ptep_get(ptep)) ? test_and_clear_accessed(&ptep->pte) : 0;
}

int pmdp_test_and_clear_young(struct vm_area_struct *vma, unsigned long addr, pmd_t *pmdp)
{
	return pmd_young(pmdp_get(pmdp)) ? test_and_clear_accessed(&pmdp->pmd) : 0;
}

int pudp_test_and_clear_young(struct vm_area_struct *vma, unsigned long addr, pud_t *pudp)
{
	return pud_young(pudp_get(pudp)) ? test_and_clear_accessed(&pudp->pud) : 0;
}

/* A stale accessed translation is harmless: no flush. */
int ptep_clear_flush_young(struct vm_area_struct *vma, unsigned long address, pte_t *ptep)
{
	return ptep_test_and_clear_young(vma, address, ptep);
}

static unsigned int vma_page_shift(struct vm_area_struct *vma)
{
	return (vma->vm_flags & VM_HUGETLB) ? PMD_SHIFT : PAGE_SHIFT;
}

int pmdp_clear_flush_young(struct vm_area_struct *vma, unsigned long address, pmd_t *pmdp)
{
	int young = pmdp_test_and_clear_young(vma, address, pmdp);

	if (young)
		flush_tlb_mm_range(vma->vm_mm, address, address + PMD_SIZE, vma_page_shift(vma), true);
	return young;
}

/* Once invalid the processor cannot set A or D in it: no flush. */
pmd_t pmdp_invalidate_ad(struct vm_area_struct *vma, unsigned long address, pmd_t *pmdp)
{
	pmd_t old = pmdp_get(pmdp);

	return pmdp_establish(vma, address, pmdp, pmd_mkinvalid(old));
}

pud_t pudp_invalidate(struct vm_area_struct *vma, unsigned long address, pud_t *pudp)
{
	pud_t old = pudp_get(pudp);
	pud_t ret = __pud(xchg(&pudp->pud, pud_val(pud_mkinvalid(old))));

	flush_tlb_mm_range(vma->vm_mm, address, address + PUD_SIZE, vma_page_shift(vma), true);
	return ret;
}

/* A shadow-stack region's writable form is dirty without write. */
pte_t pte_mkwrite(pte_t pte, struct vm_area_struct *vma)
{
	if (vma->vm_flags & VM_SHADOW_STACK)
		return __pte((pte_val(pte) & ~_PAGE_RW) | _PAGE_DIRTY);
	return pte_mkwrite_novma(pte);
}

pmd_t pmd_mkwrite(pmd_t pmd, struct vm_area_struct *vma)
{
	if (vma->vm_flags & VM_SHADOW_STACK)
		return __pmd((pmd_val(pmd) & ~_PAGE_RW) | _PAGE_DIRTY);
	return pmd_mkwrite_novma(pmd);
}

void arch_check_zapped_pte(struct vm_area_struct *vma, pte_t pte) {}
void arch_check_zapped_pmd(struct vm_area_struct *vma, pmd_t pmd) {}
void arch_check_zapped_pud(struct vm_area_struct *vma, pud_t pud) {}

/* ---- fixed-address slots ---- */

#define FIXADDR_TOP 0xffffffffff7ff000UL
#define END_OF_FIXED_ADDRESSES 0x601

void __native_set_fixmap(unsigned int idx, pte_t pte)
{
	if (idx >= END_OF_FIXED_ADDRESSES)
		panic("fixmap slot %u out of range\n", idx);
	set_pte_vaddr(FIXADDR_TOP - ((unsigned long)idx << PAGE_SHIFT), pte);
	fixmaps_set++;
}

void native_set_fixmap(unsigned int idx, phys_addr_t phys, pgprot_t flags)
{
	flags = __pgprot(pgprot_val(flags) & __default_kernel_pte_mask);
	__native_set_fixmap(idx, pfn_pte(phys >> PAGE_SHIFT, flags));
}

void reserve_top_address(unsigned long reserve) {}

/* "userpte=nohigh": table pages never come from high memory. */
int setup_userpte(char *arg)
{
	if (!arg || strcmp(arg, "nohigh"))
		return -EINVAL;
	__userpte_alloc_gfp &= ~__GFP_HIGHMEM;
	return 0;
}
early_param("userpte", setup_userpte);

} // extern "C"
