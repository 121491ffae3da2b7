// The kernel's own page-table entries for virtual areas: physically
// contiguous ranges (ioremap, with 2 MiB and 1 GiB entries where they
// fit), page arrays (vmalloc, vmap) and their removal. Nothing here flushes
// the TLB except vunmap_range: new entries need no flush, and removals are
// flushed in batches by the lazy purge.
#include <korvu/bug.h>
#include <korvu/gfp.h>
#include <korvu/hardirq.h>
#include <korvu/init.h>
#include <korvu/mm.h>
#include <korvu/printk.h>
#include <korvu/slab.h>
#include <korvu/spinlock.h>
#include <korvu/string.h>

#include <arch/cpufeature.h>

#include "vmalloc_internal.h"

/* Which levels a walk created or changed an entry at. */
#define PGTBL_PGD_MODIFIED (1U << 0)
#define PGTBL_P4D_MODIFIED (1U << 1)
#define PGTBL_PUD_MODIFIED (1U << 2)
#define PGTBL_PMD_MODIFIED (1U << 3)
#define PGTBL_PTE_MODIFIED (1U << 4)

extern "C" {

// Upper limit on the entry size vmap_page_range may use. 63 exceeds PMD_SHIFT and PUD_SHIFT, so by
// default alignment and CPU support decide.
unsigned int ioremap_max_page_shift = 63;
// The walks below do not consult this switch: they obey the page_shift they are handed.
bool vmap_allow_huge = true;

/* Two walkers may find the same table missing; one installs it. */
static DEFINE_SPINLOCK(kernel_pgtable_lock);

static int __init set_nohugeiomap(char *str)
{
	// PAGE_SHIFT is below PMD_SHIFT and PUD_SHIFT, so both huge-entry attempts refuse and the
	// ranges end up in 4 KiB entries.
	ioremap_max_page_shift = PAGE_SHIFT;
	return 0;
}
early_param("nohugeiomap", set_nohugeiomap);

static int __init set_nohugevmalloc(char *str)
{
	vmap_allow_huge = false;
	return 0;
}
early_param("nohugevmalloc", set_nohugevmalloc);

static inline unsigned int arch_sync_mask(void)
{
	// The bit that stands for a change in the top-level table. With four levels the p4d is folded
	// into the pgd, so a new top-level entry is recorded as a P4D change. The walks call
	// arch_sync_kernel_mappings only when this bit is set in their mask.
	return pgtable_l5_enabled() ? PGTBL_PGD_MODIFIED : PGTBL_P4D_MODIFIED;
}

// End of the part of [addr, end) that one entry of the given size covers; size must be a power of
// two. With size 0x200000, addr 0x201000 and end 0x600000 the boundary is 0x400000, so the first
// step is short and the later ones are full.
static inline unsigned long level_end(unsigned long addr, unsigned long end, unsigned long size)
{
	unsigned long boundary = (addr + size) & ~(size - 1);

	// Both sides are compared less one because the boundary can wrap to 0 at the top of the
	// address space. 0 - 1 is then the largest value, so end is chosen instead of 0.
	return boundary - 1 < end - 1 ? boundary : end;
}

/* A table entry: present, pointing to a table, no bits beyond a
 * kernel table's. */
static inline bool table_bad(unsigned long val)
{
	// Empty entries and leaves count as bad too: the first lack the present bit, the second carry
	// bits no table has. Callers therefore test for none and leaf before they ask this.
	return !(val & _PAGE_PRESENT) || (val & PTE_FLAGS_MASK & ~(unsigned long)(_KERNPG_TABLE | _PAGE_USER));
}

// Unlike the levels below, an empty pgd is not bad, and with four levels the answer is false, as
// the folded entry is judged as a p4d.
static inline bool pgd_bad_k(pgd_t pgd) { return pgtable_l5_enabled() && pgd_val(pgd) && table_bad(pgd_val(pgd)); }
static inline bool p4d_bad_k(p4d_t p4d) { return table_bad(p4d_val(p4d)); }
static inline bool pud_bad_k(pud_t pud) { return table_bad(pud_val(pud)); }
static inline bool pmd_bad_k(pmd_t pmd) { return table_bad(pmd_val(pmd)); }

static inline unsigned long leaf_pfn(unsigned long val, unsigned long mask)
{
	// The mask drops address bits below the leaf's size, which in a huge entry can hold flags such
	// as PAT in bit 12. With PMD_MASK, an entry holding 0x40201000 gives pfn 0x40200, not 0x40201.
	return (val & PTE_PFN_MASK & mask) >> PAGE_SHIFT;
}

/* A zeroed page for a table, installed in *entry unless someone did
 * first. True when the entry is (now) there. */
static bool install_table(unsigned long *entry, unsigned int *mask, unsigned int bit)
{
	// Allocated before the lock is taken, since GFP_KERNEL may sleep and a spinlock holder must
	// not.
	unsigned long page = get_zeroed_page(GFP_KERNEL);

	if (!page)
		return false;
	spin_lock(&kernel_pgtable_lock);
	// Callers saw the entry empty without the lock, so it is tested again here; overwriting a
	// table installed meanwhile would lose the mappings below it.
	if (!READ_ONCE(*entry)) {
		WRITE_ONCE(*entry, __pa(page) | _KERNPG_TABLE | sme_me_mask);
		page = 0;
	}
	spin_unlock(&kernel_pgtable_lock);
	// Still set when another walker won the race: the spare page goes back and the walk continues
	// in the winner's table.
	if (page)
		free_page(page);
	*mask |= bit;
	// The bit is recorded for the loser of the race as well, so its walk does not depend on the
	// winner having synchronised the top level yet.
	return true;
}

static p4d_t *p4d_alloc_track(pgd_t *pgd, unsigned long addr, unsigned int *mask)
{
	// With four levels there is nothing to install here: the pgd slot itself is the p4d entry, and
	// pud_alloc_track fills it.
	if (pgtable_l5_enabled() && !pgd_val(*pgd) && !install_table(&pgd->pgd, mask, PGTBL_PGD_MODIFIED))
		return nullptr;
	return p4d_offset(pgd, addr);
}

static pud_t *pud_alloc_track(p4d_t *p4d, unsigned long addr, unsigned int *mask)
{
	if (p4d_none(*p4d) && !install_table(&p4d->p4d, mask, PGTBL_P4D_MODIFIED))
		return nullptr;
	return pud_offset(p4d, addr);
}

static pmd_t *pmd_alloc_track(pud_t *pud, unsigned long addr, unsigned int *mask)
{
	if (pud_none(*pud) && !install_table(&pud->pud, mask, PGTBL_PUD_MODIFIED))
		return nullptr;
	return pmd_offset(pud, addr);
}

static pte_t *pte_alloc_track(pmd_t *pmd, unsigned long addr, unsigned int *mask)
{
	if (pmd_none(*pmd) && !install_table(&pmd->pmd, mask, PGTBL_PMD_MODIFIED))
		return nullptr;
	return pte_offset_kernel(pmd, addr);
}

/* ---- physically contiguous ranges ---- */

static int vmap_pte_range(pmd_t *pmd, unsigned long addr, unsigned long end, phys_addr_t phys_addr,
			  pgprot_t prot, unsigned int *mask)
{
	unsigned long pfn = phys_addr >> PAGE_SHIFT;
	pte_t *pte = pte_alloc_track(pmd, addr, mask);

	if (!pte)
		return -ENOMEM;
	// The loop ends on equality, so addr and end must be page aligned with addr below end;
	// otherwise it would run past end.
	do {
		// Replacing a live entry would leave the old translation in TLBs, as no flush follows, so
		// an occupied slot is fatal.
		if (!pte_none(*pte)) {
			// Device memory may have no struct page, so the dump is made only for a valid pfn.
			if (pfn_valid(pfn))
				dump_page(pfn_to_page(pfn), "remapping already mapped page");
			BUG();
		}
		set_pte(pte, pfn_pte(pfn, prot));
		pfn++;
	} while (pte++, addr += PAGE_SIZE, addr != end);
	*mask |= PGTBL_PTE_MODIFIED;
	return 0;
}

// False is not an error: the caller then maps the same piece with 4 KiB entries. The piece must be
// a whole 2 MiB, aligned both virtually and physically; physical 0x40200000 qualifies, 0x40201000
// does not.
static bool vmap_try_huge_pmd(pmd_t *pmd, unsigned long addr, unsigned long end, phys_addr_t phys_addr,
			      pgprot_t prot, unsigned int max_page_shift)
{
	if (max_page_shift < PMD_SHIFT || !boot_cpu_has(X86_FEATURE_PSE))
		return false;
	if (end - addr != PMD_SIZE || !IS_ALIGNED(addr, PMD_SIZE) || !IS_ALIGNED(phys_addr, PMD_SIZE))
		return false;
	// Removal clears entries but leaves their tables in place, so an old pte table may still hang
	// here. It has to be detached before the leaf takes its slot; if that fails, the table stays
	// and small pages are used.
	if (pmd_present(*pmd) && !pmd_leaf(*pmd) && !pmd_free_pte_page(pmd, addr))
		return false;
	set_pmd(pmd, pfn_pmd(phys_addr >> PAGE_SHIFT, prot_sethuge(prot)));
	return true;
}

// The 1 GiB counterpart of vmap_try_huge_pmd. After a refusal vmap_pmd_range can still use 2 MiB
// entries for the piece.
static bool vmap_try_huge_pud(pud_t *pud, unsigned long addr, unsigned long end, phys_addr_t phys_addr,
			      pgprot_t prot, unsigned int max_page_shift)
{
	if (max_page_shift < PUD_SHIFT || !boot_cpu_has(X86_FEATURE_PDPE1GB))
		return false;
	if (end - addr != PUD_SIZE || !IS_ALIGNED(addr, PUD_SIZE) || !IS_ALIGNED(phys_addr, PUD_SIZE))
		return false;
	if (pud_present(*pud) && !pud_leaf(*pud) && !pud_free_pmd_page(pud, addr))
		return false;
	set_pud(pud, pfn_pud(phys_addr >> PAGE_SHIFT, prot_sethuge(prot)));
	return true;
}

static int vmap_pmd_range(pud_t *pud, unsigned long addr, unsigned long end, phys_addr_t phys_addr,
			  pgprot_t prot, unsigned int max_page_shift, unsigned int *mask)
{
	pmd_t *pmd = pmd_alloc_track(pud, addr, mask);
	unsigned long next;

	if (!pmd)
		return -ENOMEM;
	do {
		next = level_end(addr, end, PMD_SIZE);
		if (vmap_try_huge_pmd(pmd, addr, next, phys_addr, prot, max_page_shift)) {
			*mask |= PGTBL_PMD_MODIFIED;
			// In a do-while, continue jumps to the condition, which moves pmd, phys_addr and addr
			// on together. The other walks rely on this too.
			continue;
		}
		if (vmap_pte_range(pmd, addr, next, phys_addr, prot, mask))
			return -ENOMEM;
	} while (pmd++, phys_addr += (next - addr), addr = next, addr != end);
	return 0;
}

static int vmap_pud_range(p4d_t *p4d, unsigned long addr, unsigned long end, phys_addr_t phys_addr,
			  pgprot_t prot, unsigned int max_page_shift, unsigned int *mask)
{
	pud_t *pud = pud_alloc_track(p4d, addr, mask);
	unsigned long next;

	if (!pud)
		return -ENOMEM;
	do {
		// A range of 1 GiB + 2 MiB, aligned to 1 GiB on both sides, can become one pud leaf here
		// and then one pmd leaf in the next step.
		next = level_end(addr, end, PUD_SIZE);
		if (vmap_try_huge_pud(pud, addr, next, phys_addr, prot, max_page_shift)) {
			*mask |= PGTBL_PUD_MODIFIED;
			continue;
		}
		if (vmap_pmd_range(pud, addr, next, phys_addr, prot, max_page_shift, mask))
			return -ENOMEM;
	} while (pud++, phys_addr += (next - addr), addr = next, addr != end);
	return 0;
}

static int vmap_p4d_range(pgd_t *pgd, unsigned long addr, unsigned long end, phys_addr_t phys_addr,
			  pgprot_t prot, unsigned int max_page_shift, unsigned int *mask)
{
	p4d_t *p4d = p4d_alloc_track(pgd, addr, mask);
	unsigned long next;

	if (!p4d)
		return -ENOMEM;
	// No leaf is attempted at this level; the largest entry used is a pud.
	do {
		next = level_end(addr, end, P4D_SIZE);
		if (vmap_pud_range(p4d, addr, next, phys_addr, prot, max_page_shift, mask))
			return -ENOMEM;
	} while (p4d++, phys_addr += (next - addr), addr = next, addr != end);
	return 0;
}

// Maps one physically contiguous range, with prot used as given, so callers that want no-execute
// must add it. Returns 0 or -ENOMEM; after a failure the entries already set stay, and the caller
// has to unmap them.
int vmap_range_noflush(unsigned long addr, unsigned long end, phys_addr_t phys_addr, pgprot_t prot,
		       unsigned int max_page_shift)
{
	unsigned long start = addr, next;
	unsigned int mask = 0;
	pgd_t *pgd;
	int err = 0;

	// An empty or reversed range would never meet the loop's equality test properly, so it is
	// stopped here.
	BUG_ON(addr >= end);
	pgd = pgd_offset_k(addr);
	do {
		next = level_end(addr, end, PGDIR_SIZE);
		err = vmap_p4d_range(pgd, addr, next, phys_addr, prot, max_page_shift, &mask);
		if (err)
			break;
	} while (pgd++, phys_addr += (next - addr), addr = next, addr != end);

	// Done after a failure too, because top-level tables installed before it remain. The original
	// start is needed, as addr has moved on.
	if (mask & arch_sync_mask())
		arch_sync_kernel_mappings(start, end);
	return err;
}

static inline pgprot_t pgprot_nx(pgprot_t prot) { return __pgprot(pgprot_val(prot) | _PAGE_NX); }

int vmap_page_range(unsigned long addr, unsigned long end, phys_addr_t phys_addr, pgprot_t prot)
{
	return vmap_range_noflush(addr, end, phys_addr, pgprot_nx(prot), ioremap_max_page_shift);
}

int ioremap_page_range(unsigned long addr, unsigned long end, phys_addr_t phys_addr, pgprot_t prot)
{
	struct vm_struct *area = find_vm_area((void *)addr);
	unsigned long area_start, area_end;

	if (!area || !(area->flags & VM_IOREMAP)) {
		WARN_ONCE(1, "vm_area at addr %lx is not marked as VM_IOREMAP\n", addr);
		return -EINVAL;
	}
	area_start = (unsigned long)area->addr;
	area_end = area_start + get_vm_area_size(area);
	// The request must cover the area's usable range exactly; mapping part of an ioremap area is
	// refused.
	if (addr != area_start || end != area_end) {
		WARN_ONCE(1, "ioremap request [%lx,%lx) doesn't match vm_area [%lx, %lx)\n", addr, end, area_start,
			  area_end);
		return -ERANGE;
	}
	return vmap_page_range(addr, end, phys_addr, prot);
}

/* ---- page arrays ---- */

static int vmap_pages_pte_range(pmd_t *pmd, unsigned long addr, unsigned long end, pgprot_t prot,
				struct page **pages, int *nr, unsigned int *mask)
{
	pte_t *pte = pte_alloc_track(pmd, addr, mask);
	int err = 0;

	if (!pte)
		return -ENOMEM;
	do {
		// The index is shared by the whole walk, because each call covers just one pte table. For
		// 768 pages starting on a 2 MiB boundary, the first call uses pages 0 to 511 and the next
		// starts at 512.
		struct page *page = pages[*nr];

		// Unlike vmap_pte_range, an occupied slot is reported as -EBUSY and left untouched.
		// Entries set before any of these errors stay, so undoing them falls to the caller.
		if (WARN_ON(!pte_none(*pte))) {
			err = -EBUSY;
			break;
		}
		if (WARN_ON(!page)) {
			err = -ENOMEM;
			break;
		}
		if (WARN_ON(!pfn_valid(page_to_pfn(page)))) {
			err = -EINVAL;
			break;
		}
		set_pte(pte, pfn_pte(page_to_pfn(page), prot));
		(*nr)++;
	} while (pte++, addr += PAGE_SIZE, addr != end);
	*mask |= PGTBL_PTE_MODIFIED;
	return err;
}

static int vmap_pages_pmd_range(pud_t *pud, unsigned long addr, unsigned long end, pgprot_t prot,
				struct page **pages, int *nr, unsigned int *mask)
{
	pmd_t *pmd = pmd_alloc_track(pud, addr, mask);
	unsigned long next;

	if (!pmd)
		return -ENOMEM;
	do {
		int err;

		next = level_end(addr, end, PMD_SIZE);
		err = vmap_pages_pte_range(pmd, addr, next, prot, pages, nr, mask);
		if (err)
			return err;
	} while (pmd++, addr = next, addr != end);
	return 0;
}

static int vmap_pages_pud_range(p4d_t *p4d, unsigned long addr, unsigned long end, pgprot_t prot,
				struct page **pages, int *nr, unsigned int *mask)
{
	pud_t *pud = pud_alloc_track(p4d, addr, mask);
	unsigned long next;

	if (!pud)
		return -ENOMEM;
	do {
		int err;

		next = level_end(addr, end, PUD_SIZE);
		err = vmap_pages_pmd_range(pud, addr, next, prot, pages, nr, mask);
		if (err)
			return err;
	} while (pud++, addr = next, addr != end);
	return 0;
}

static int vmap_pages_p4d_range(pgd_t *pgd, unsigned long addr, unsigned long end, pgprot_t prot,
				struct page **pages, int *nr, unsigned int *mask)
{
	p4d_t *p4d = p4d_alloc_track(pgd, addr, mask);
	unsigned long next;

	if (!p4d)
		return -ENOMEM;
	do {
		int err;

		next = level_end(addr, end, P4D_SIZE);
		err = vmap_pages_pud_range(p4d, addr, next, prot, pages, nr, mask);
		if (err)
			return err;
	} while (p4d++, addr = next, addr != end);
	return 0;
}

// Maps the pages one by one in 4 KiB entries, so they need not be contiguous. pages must hold an
// element for every page of the range.
int vmap_small_pages_range_noflush(unsigned long addr, unsigned long end, pgprot_t prot, struct page **pages)
{
	unsigned long start = addr, next;
	unsigned int mask = 0;
	int nr = 0, err = 0;
	pgd_t *pgd;

	BUG_ON(addr >= end);
	pgd = pgd_offset_k(addr);
	do {
		next = level_end(addr, end, PGDIR_SIZE);
		if (pgd_bad_k(*pgd))
			mask |= PGTBL_PGD_MODIFIED;
		err = vmap_pages_p4d_range(pgd, addr, next, prot, pages, &nr, &mask);
		if (err)
			break;
	} while (pgd++, addr = next, addr != end);

	if (mask & arch_sync_mask())
		arch_sync_kernel_mappings(start, end);
	return err;
}

int __vmap_pages_range_noflush(unsigned long addr, unsigned long end, pgprot_t prot, struct page **pages,
			       unsigned int page_shift)
{
	unsigned long nr = (end - addr) >> PAGE_SHIFT;

	WARN_ON(page_shift < PAGE_SHIFT);
	if (page_shift <= PAGE_SHIFT)
		return vmap_small_pages_range_noflush(addr, end, prot, pages);

	// Only the first page of each block is looked up: with page_shift 21, i goes 0, 512, 1024.
	// Each block must therefore be physically contiguous, and the range a multiple of the block
	// size, since whole blocks are mapped.
	for (unsigned long i = 0; i < nr; i += 1UL << (page_shift - PAGE_SHIFT)) {
		// page_shift is an upper limit here, so a block that cannot get a huge entry is still
		// mapped correctly with smaller ones.
		if (vmap_range_noflush(addr, addr + (1UL << page_shift), page_to_phys(pages[i]), prot, page_shift))
			return -ENOMEM;
		addr += 1UL << page_shift;
	}
	return 0;
}

int vmap_pages_range_noflush(unsigned long addr, unsigned long end, pgprot_t prot, struct page **pages,
			     unsigned int page_shift)
{
	return __vmap_pages_range_noflush(addr, end, prot, pages, page_shift);
}

/* ---- removal ---- */

static void vunmap_pte_range(pmd_t *pmd, unsigned long addr, unsigned long end, unsigned int *mask)
{
	pte_t *pte = pte_offset_kernel(pmd, addr);

	do {
		// Reading and clearing in one atomic step leaves no gap in which the CPU could change the
		// entry between the two. Holes are fine; the warning is for values neither empty nor
		// present.
		pte_t ptent = __pte(xchg(&pte->pte, 0UL));

		WARN_ON(!pte_none(ptent) && !pte_present(ptent));
	} while (pte++, addr += PAGE_SIZE, addr != end);
	*mask |= PGTBL_PTE_MODIFIED;
}

static void vunmap_pmd_range(pud_t *pud, unsigned long addr, unsigned long end, unsigned int *mask)
{
	pmd_t *pmd = pmd_offset(pud, addr);
	unsigned long next;

	do {
		next = level_end(addr, end, PMD_SIZE);
		// Tested before pmd_bad_k, which would take a leaf for a damaged table. The leaf is
		// cleared whole, even if the range covers just part of its 2 MiB.
		if (pmd_leaf(*pmd)) {
			set_pmd(pmd, __pmd(0));
			*mask |= PGTBL_PMD_MODIFIED;
			continue;
		}
		if (pmd_none(*pmd))
			continue;
		if (pmd_bad_k(*pmd)) {
			*mask |= PGTBL_PMD_MODIFIED;
			set_pmd(pmd, __pmd(0));
			continue;
		}
		// The pte table itself is kept after its entries are cleared, ready for the next mapping
		// at these addresses.
		vunmap_pte_range(pmd, addr, next, mask);
	} while (pmd++, addr = next, addr != end);
}

static void vunmap_pud_range(p4d_t *p4d, unsigned long addr, unsigned long end, unsigned int *mask)
{
	pud_t *pud = pud_offset(p4d, addr);
	unsigned long next;

	do {
		next = level_end(addr, end, PUD_SIZE);
		// Same order as for the pmd: leaf, none, bad. Clearing a pud leaf drops the full 1 GiB.
		if (pud_leaf(*pud)) {
			set_pud(pud, __pud(0));
			*mask |= PGTBL_PUD_MODIFIED;
			continue;
		}
		if (pud_none(*pud))
			continue;
		if (pud_bad_k(*pud)) {
			*mask |= PGTBL_PUD_MODIFIED;
			set_pud(pud, __pud(0));
			continue;
		}
		vunmap_pmd_range(pud, addr, next, mask);
	} while (pud++, addr = next, addr != end);
}

static void vunmap_p4d_range(pgd_t *pgd, unsigned long addr, unsigned long end, unsigned int *mask)
{
	p4d_t *p4d = p4d_offset(pgd, addr);
	unsigned long next;

	do {
		next = level_end(addr, end, P4D_SIZE);
		if (p4d_none(*p4d))
			continue;
		if (p4d_bad_k(*p4d)) {
			*mask |= PGTBL_P4D_MODIFIED;
			set_p4d(p4d, __p4d(0));
			continue;
		}
		vunmap_pud_range(p4d, addr, next, mask);
	} while (p4d++, addr = next, addr != end);
}

void __vunmap_range_noflush(unsigned long start, unsigned long end)
{
	unsigned long next, addr = start;
	unsigned int mask = 0;
	pgd_t *pgd;

	BUG_ON(addr >= end);
	pgd = pgd_offset_k(addr);
	do {
		next = level_end(addr, end, PGDIR_SIZE);
		if (pgd_bad_k(*pgd)) {
			mask |= PGTBL_PGD_MODIFIED;
			set_pgd(pgd, __pgd(0));
			continue;
		}
		// With four levels an empty slot is caught by p4d_none in vunmap_p4d_range instead.
		if (pgtable_l5_enabled() && !pgd_val(*pgd))
			continue;
		vunmap_p4d_range(pgd, addr, next, &mask);
	} while (pgd++, addr = next, addr != end);

	// Ordinary unmapping leaves top-level entries alone, so this runs only when a bad one was
	// cleared.
	if (mask & arch_sync_mask())
		arch_sync_kernel_mappings(start, end);
}

// Stale translations may survive this call, so the caller must see to a TLB flush before the
// addresses are mapped again or the pages reused.
void vunmap_range_noflush(unsigned long start, unsigned long end) { __vunmap_range_noflush(start, end); }

void vunmap_range(unsigned long addr, unsigned long end)
{
	vunmap_range_noflush(addr, end);
	// The flush has to follow the clearing; done earlier, a CPU could load the old entries again.
	flush_tlb_kernel_range(addr, end);
}

/* ---- vmap and vunmap ---- */

void *vmap(struct page **pages, unsigned int count, unsigned long flags, pgprot_t prot)
{
	struct vm_struct *area;
	unsigned long addr, size;

	if (WARN_ON_ONCE(flags & VM_RESET_PERMS))
		return nullptr;
	/* Without a guard page an overrun would reach the next area. */
	if (WARN_ON_ONCE(flags & VM_NO_GUARD_PAGE))
		flags &= ~VM_NO_GUARD_PAGE;
	// No more pages than the machine has may be mapped, which also rejects absurd counts before an
	// area is reserved.
	if (count > totalram_pages())
		return nullptr;

	// Widened before the shift: 0x100000 pages are 4 GiB, which would be 0 in 32 bits.
	size = (unsigned long)count << PAGE_SHIFT;
	area = get_vm_area_caller(size, flags, __builtin_return_address(0));
	if (!area)
		return nullptr;

	addr = (unsigned long)area->addr;
	// The walk may have stopped halfway; vunmap removes the entries already set together with the
	// area. The page array has not been recorded yet, so it remains the caller's.
	if (vmap_small_pages_range_noflush(addr, addr + size, pgprot_nx(prot), pages) < 0) {
		vunmap(area->addr);
		return nullptr;
	}

	// Ownership passes to the area only now that nothing can fail any more.
	if (flags & VM_OWNS_PAGES) {
		area->pages = pages;
		area->nr_pages = count;
	}
	return area->addr;
}

// Undoes the mapping and frees the area's record, but does not itself release the pages or their
// array. Null is accepted; interrupt context is not.
void vunmap(const void *addr)
{
	struct vm_struct *vm;

	BUG_ON(in_interrupt());
	if (!addr)
		return;
	vm = remove_vm_area(addr);
	if (!vm) {
		WARN(1, KERN_ERR "Trying to vunmap() nonexistent vm area (%p)\n", addr);
		return;
	}
	kfree(vm);
}

/* ---- sparse areas ---- */

static int check_sparse_vm_area(struct vm_struct *area, unsigned long start, unsigned long end)
{
	if (WARN_ON_ONCE(area->flags & VM_RESET_PERMS))
		return -EINVAL;
	if (WARN_ON_ONCE(area->flags & VM_NO_GUARD_PAGE))
		return -EINVAL;
	if (WARN_ON_ONCE(!(area->flags & VM_SPARSE_AREA)))
		return -EINVAL;
	// The subtraction is unsigned, so a start above end becomes a huge count and is refused here
	// as well.
	if ((end - start) >> PAGE_SHIFT > totalram_pages())
		return -E2BIG;
	if (start < (unsigned long)area->addr || (void *)end > (char *)area->addr + get_vm_area_size(area))
		return -ERANGE;
	return 0;
}

// Fills part of a sparse area. start must be below end, as the walk stops with BUG_ON on an empty
// range, and pages mapped before an error stay mapped.
int vm_area_map_pages(struct vm_struct *area, unsigned long start, unsigned long end, struct page **pages)
{
	int err = check_sparse_vm_area(area, start, end);

	if (err)
		return err;
	return vmap_small_pages_range_noflush(start, end, PAGE_KERNEL, pages);
}

void vm_area_unmap_pages(struct vm_struct *area, unsigned long start, unsigned long end)
{
	if (check_sparse_vm_area(area, start, end))
		return;
	// Flushed at once, since the area lives on and the same addresses may be mapped again without
	// passing through the lazy purge.
	vunmap_range(start, end);
}

/* ---- reverse lookup ---- */

struct page *vmalloc_to_page(const void *vmalloc_addr)
{
	// The walk takes no lock, so the caller must keep the mapping in place while it uses the
	// result.
	unsigned long addr = (unsigned long)vmalloc_addr;
	pgd_t *pgd = pgd_offset_k(addr);
	p4d_t *p4d;
	pud_t *pud;
	pmd_t *pmd;
	pte_t pte;

	// With four levels the pgd carries no state of its own, and the checks start at the p4d.
	if (pgtable_l5_enabled()) {
		if (!pgd_val(*pgd))
			return nullptr;
		if (WARN_ON_ONCE(pgd_bad_k(*pgd)))
			return nullptr;
	}

	p4d = p4d_offset(pgd, addr);
	if (p4d_none(*p4d))
		return nullptr;
	if (WARN_ON_ONCE(p4d_bad_k(*p4d)))
		return nullptr;

	pud = pud_offset(p4d, addr);
	if (pud_none(*pud))
		return nullptr;
	if (pud_leaf(*pud))
		return pfn_to_page(leaf_pfn(pud_val(*pud), PUD_MASK)) + ((addr & ~PUD_MASK) >> PAGE_SHIFT);
	if (WARN_ON_ONCE(pud_bad_k(*pud)))
		return nullptr;

	pmd = pmd_offset(pud, addr);
	if (pmd_none(*pmd))
		return nullptr;
	// A leaf gives the first page of its block, to which the offset inside is added: an address
	// 0x5000 bytes into a 2 MiB leaf yields page 5. This has to precede the bad test, which a leaf
	// would fail.
	if (pmd_leaf(*pmd))
		return pfn_to_page(leaf_pfn(pmd_val(*pmd), PMD_MASK)) + ((addr & ~PMD_MASK) >> PAGE_SHIFT);
	if (WARN_ON_ONCE(pmd_bad_k(*pmd)))
		return nullptr;

	pte = *pte_offset_kernel(pmd, addr);
	if (!pte_present(pte))
		return nullptr;
	return pfn_to_page(leaf_pfn(pte_val(pte), ~0UL));
}

unsigned long vmalloc_to_pfn(const void *vmalloc_addr)
{
	// The address must be mapped: vmalloc_to_page returns null for a hole, and that is passed on
	// unchecked.
	return page_to_pfn(vmalloc_to_page(vmalloc_addr));
}

} // extern "C"
