// Changes to the attributes of the kernel's own mappings.
//
// Until memory-type tracking: the minimal form that protecting the kernel
// image and the memory types of ioremap need. A request walks the kernel root
// table; a large entry the range covers only in part is split into the
// next smaller size, keeping its attributes. A change to a page of the
// kernel image also changes its alias in the direct mapping, and a change
// to a direct-mapped page of the image its image alias, so that no second
// mapping keeps rights the first lost. Caches are not flushed on a change
// of memory type (no processor here caches across a type change of a
// mapping that is not in use).
//
// One lock serialises all changes; the TLB is flushed once per request.
#include <arch/memtype.h>
#include <arch/page.h>
#include <arch/pgtable.h>
#include <arch/sections.h>
#include <arch/set_memory.h>
#include <arch/tlbflush.h>
#include <korvu/bug.h>
#include <korvu/errno.h>
#include <korvu/gfp.h>
#include <korvu/mm.h>
#include <korvu/spinlock.h>

extern "C" {

/* Guards every change of kernel entries made here. */
static DEFINE_SPINLOCK(cpa_lock);

struct cpa_req {
	pteval_t set, clr;
};

static inline pteval_t apply(pteval_t v, const struct cpa_req *r) { return (v & ~r->clr) | r->set; }

/* The same change to a large entry, whose PAT bit is bit 12 (bit 7 is its
 * size bit). */
static inline pteval_t to_large(pteval_t bits)
{
	return (bits & _PAGE_PAT) ? ((bits & ~_PAGE_PAT) | _PAGE_PAT_LARGE) : bits;
}

static inline pteval_t apply_large(pteval_t v, const struct cpa_req *r)
{
	return (v & ~to_large(r->clr)) | to_large(r->set);
}

/* Replaces a large entry by a table of the next smaller entries with the
 * same attributes. A large entry keeps its PAT bit in bit 12, inside the
 * frame field: it moves to bit 7 in 4 KiB entries. */
static int split_large(pteval_t *entry, bool pud_level)
{
	pteval_t old = *entry;
	pteval_t flags = old & (PTE_FLAGS_MASK | _PAGE_PAT_LARGE);
	unsigned long pfn = (old & PTE_PFN_MASK & ~_PAGE_PAT_LARGE) >> PAGE_SHIFT;
	pteval_t *table = (pteval_t *)get_zeroed_page(GFP_ATOMIC);

	if (!table)
		return -ENOMEM;
	if (pud_level) {
		/* Still large entries: only the frame advances. */
		for (int i = 0; i < PTRS_PER_PMD; i++)
			table[i] = ((pfn + (unsigned long)i * PTRS_PER_PTE) << PAGE_SHIFT) | flags;
	} else {
		flags = pgprot_val(pgprot_large_2_4k(__pgprot(flags)));
		for (int i = 0; i < PTRS_PER_PTE; i++)
			table[i] = ((pfn + (unsigned long)i) << PAGE_SHIFT) | flags;
	}
	WRITE_ONCE(*entry, __pa(table) | _KERNPG_TABLE | sme_me_mask);
	return 0;
}

/*
 * A large entry of the given size covering addr: the pages done when it
 * needs no change or is changed whole, else 0 once it is split into the
 * next level (or -ENOMEM).
 */
static long change_large(pteval_t *entry, unsigned long size, unsigned long addr, unsigned long left,
			 const struct cpa_req *r)
{
	pteval_t v = READ_ONCE(*entry);

	if (apply_large(v, r) == v)
		return (long)min(left, (size - (addr & (size - 1))) >> PAGE_SHIFT);
	if (!(addr & (size - 1)) && left >= size / PAGE_SIZE) {
		WRITE_ONCE(*entry, apply_large(v, r));
		return (long)(size / PAGE_SIZE);
	}
	return split_large(entry, size == PUD_SIZE) ? -ENOMEM : 0;
}

/*
 * Changes the mapping of one address, as large a piece as the range allows;
 * returns the pages done (at least 1), 0 when the address is not mapped, or
 * a negative error.
 */
static long change_one(unsigned long addr, unsigned long left, const struct cpa_req *r)
{
	pgd_t *pgd = pgd_offset_k(addr);
	p4d_t *p4d;
	pud_t *pud;
	pmd_t *pmd;
	pte_t *pte;

	if (pgd_none(*pgd))
		return 0;
	p4d = p4d_offset(pgd, addr);
	if (p4d_none(*p4d))
		return 0;
	pud = pud_offset(p4d, addr);
	if (!pud_present(*pud))
		return 0;
	if (pud_leaf(*pud)) {
		long done = change_large((pteval_t *)pud, PUD_SIZE, addr, left, r);

		if (done)
			return done;
	}
	pmd = pmd_offset(pud, addr);
	if (!pmd_present(*pmd))
		return 0;
	if (pmd_leaf(*pmd)) {
		long done = change_large((pteval_t *)pmd, PMD_SIZE, addr, left, r);

		if (done)
			return done;
	}
	pte = pte_offset_kernel(pmd, addr);
	if (!pte_present(*pte))
		return 0;
	set_pte(pte, __pte(apply(pte_val(*pte), r)));
	return 1;
}

static int change_range(unsigned long addr, unsigned long numpages, const struct cpa_req *r, bool must_exist)
{
	while (numpages) {
		long done = change_one(addr, numpages, r);

		if (done < 0)
			return (int)done;
		if (!done) {
			if (must_exist)
				return -EFAULT;
			done = 1;
		}
		addr += (unsigned long)done << PAGE_SHIFT;
		numpages -= (unsigned long)done;
	}
	return 0;
}

static inline bool within_image(unsigned long addr)
{
	return addr >= __START_KERNEL_map && addr < __START_KERNEL_map + KERNEL_IMAGE_SIZE;
}

/* The other kernel mapping of the same pages, or 0. */
static unsigned long alias_of(unsigned long addr)
{
	if (within_image(addr))
		return (unsigned long)__va(__pa_symbol(addr));
	if (addr >= PAGE_OFFSET && addr - PAGE_OFFSET >= __pa_symbol(_text) &&
	    addr - PAGE_OFFSET < __pa_symbol(_end))
		return addr - PAGE_OFFSET - __pa_symbol(_text) + (unsigned long)_text;
	return 0;
}

static int change_page_attr(unsigned long addr, int numpages, pteval_t set, pteval_t clr, bool alias)
{
	struct cpa_req r = {set & __supported_pte_mask, clr};
	unsigned long flags, other;
	int ret;

	if (numpages <= 0)
		return 0;
	if (WARN_ON_ONCE(addr & ~PAGE_MASK))
		addr &= PAGE_MASK;

	spin_lock_irqsave(&cpa_lock, flags);
	ret = change_range(addr, (unsigned long)numpages, &r, true);
	other = alias ? alias_of(addr) : 0;
	if (!ret && other)
		ret = change_range(other, (unsigned long)numpages, &r, false);
	spin_unlock_irqrestore(&cpa_lock, flags);

	flush_tlb_kernel_range(addr, addr + ((unsigned long)numpages << PAGE_SHIFT));
	return ret;
}

pte_t *lookup_address(unsigned long address, unsigned int *level)
{
	pgd_t *pgd = pgd_offset_k(address);
	p4d_t *p4d;
	pud_t *pud;
	pmd_t *pmd;

	*level = PG_LEVEL_NONE;
	if (pgd_none(*pgd))
		return nullptr;
	p4d = p4d_offset(pgd, address);
	if (p4d_none(*p4d))
		return nullptr;
	pud = pud_offset(p4d, address);
	if (pud_none(*pud))
		return nullptr;
	if (pud_leaf(*pud)) {
		*level = PG_LEVEL_1G;
		return (pte_t *)pud;
	}
	pmd = pmd_offset(pud, address);
	if (pmd_none(*pmd))
		return nullptr;
	if (pmd_leaf(*pmd)) {
		*level = PG_LEVEL_2M;
		return (pte_t *)pmd;
	}
	*level = PG_LEVEL_4K;
	return pte_offset_kernel(pmd, address);
}

int set_memory_ro(unsigned long addr, int numpages) { return change_page_attr(addr, numpages, 0, _PAGE_RW, true); }
int set_memory_rw(unsigned long addr, int numpages) { return change_page_attr(addr, numpages, _PAGE_RW, 0, true); }
int set_memory_nx(unsigned long addr, int numpages) { return change_page_attr(addr, numpages, _PAGE_NX, 0, true); }
int set_memory_x(unsigned long addr, int numpages) { return change_page_attr(addr, numpages, 0, _PAGE_NX, true); }
/* Read-only and executable in one change. */
int set_memory_rox(unsigned long addr, int numpages)
{
	return change_page_attr(addr, numpages, 0, _PAGE_RW | _PAGE_NX, true);
}
int set_memory_global(unsigned long addr, int numpages)
{
	return change_page_attr(addr, numpages, _PAGE_GLOBAL & __supported_pte_mask, 0, false);
}
int set_memory_nonglobal(unsigned long addr, int numpages)
{
	return change_page_attr(addr, numpages, 0, _PAGE_GLOBAL, false);
}

int set_memory_np_noalias(unsigned long addr, int numpages)
{
	return change_page_attr(addr, numpages, 0, _PAGE_PRESENT, false);
}

static int set_memory_type(unsigned long addr, int numpages, enum page_cache_mode pcm)
{
	return change_page_attr(addr, numpages, cachemode2protval(pcm), _PAGE_CACHE_MASK, true);
}

int _set_memory_uc(unsigned long addr, int numpages) { return set_memory_type(addr, numpages, _PAGE_CACHE_MODE_UC_MINUS); }
int _set_memory_wc(unsigned long addr, int numpages) { return set_memory_type(addr, numpages, _PAGE_CACHE_MODE_WC); }
int _set_memory_wt(unsigned long addr, int numpages) { return set_memory_type(addr, numpages, _PAGE_CACHE_MODE_WT); }
int _set_memory_wb(unsigned long addr, int numpages) { return set_memory_type(addr, numpages, _PAGE_CACHE_MODE_WB); }

} // extern "C"
