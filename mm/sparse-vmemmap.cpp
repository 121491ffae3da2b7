// Mapping the virtual map of page records: only the parts that back
// present memory are mapped, with 2 MiB mappings where the processor allows
// and 4 KiB pages otherwise, from the per-node boot buffer or boot memory
// before the page allocator runs and from the page allocator after.
#include <arch/pgtable.h>
#include <korvu/errno.h>
#include <korvu/gfp.h>
#include <korvu/init.h>
#include <korvu/memblock.h>
#include <korvu/mm.h>
#include <korvu/printk.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/topology.h>

#include "internal.h"

extern "C" {


/* Boot maps come from above the legacy DMA range. */
#define VMEMMAP_BOOT_GOAL (16UL << 20)

// Maps the page records of a frame range by walking the kernel page tables from the top level
// down, adding missing tables and then the leaves. __populate_section_memmap turns frames into map
// addresses; vmemmap_populate_hugepages tries one 2 MiB leaf per step and hands the step to
// vmemmap_populate_basepages when it cannot have one. Entries already present are kept, so
// neighbouring ranges can share tables and leaves. Leaf memory is taken from the boot buffer
// first, while table pages come straight from vmemmap_alloc_block. A failure is passed up without
// undoing what was already installed.
static void *__earlyonly_bootmem_alloc(int node, unsigned long size, unsigned long align, unsigned long goal)
{
	return memblock_alloc_try_nid_raw(size, align, goal, MEMBLOCK_ALLOC_ACCESSIBLE, node);
}

// Returns memory that is not cleared on either path; table pages therefore go through
// vmemmap_alloc_block_zero. slab_is_available() picks the source, so the same callers work during
// boot and after it.
static void *vmemmap_alloc_block(unsigned long size, int node)
{
	if (slab_is_available()) {
		// The allocator's own warning is silenced because a failed 2 MiB request is survivable:
		// the caller can still map 4 KiB pages. The flag is masked off again below, or the single
		// report would be suppressed too.
		gfp_t gfp_mask = GFP_KERNEL | __GFP_RETRY_MAYFAIL | __GFP_NOWARN;
		int order = get_order(size);
		static bool warned;
		struct page *page;

		if (node == NUMA_NO_NODE)
			node = numa_node_id();
		page = alloc_pages_node(node, gfp_mask, order);
		if (page)
			return page_address(page);

		/* Report the first failure only. */
		if (!warned) {
			warn_alloc(gfp_mask & ~__GFP_NOWARN, nullptr, "vmemmap alloc failure: order:%u", order);
			warned = true;
		}
		return nullptr;
	}
	// The size doubles as the alignment, since a 2 MiB leaf can only point at a 2 MiB aligned
	// physical address.
	return __earlyonly_bootmem_alloc(node, size, size, VMEMMAP_BOOT_GOAL);
}

static void *vmemmap_alloc_block_buf(unsigned long size, int node, void *altmap)
{
	void *ptr;

	/* Device-memory altmaps join with device memory. */
	if (altmap)
		return nullptr;
	// Yields null when there is no buffer or too little is left in it, which makes the general
	// allocator the fallback.
	ptr = sparse_buffer_alloc(size);
	if (!ptr)
		ptr = vmemmap_alloc_block(size, node);
	return ptr;
}

void vmemmap_verify(pte_t *pte, int node, unsigned long start, unsigned long end)
{
	// The shift binds tighter than the mask, so the entry is shifted first and then cut with an
	// equally shifted mask, which drops the flag bits above the frame number.
	unsigned long pfn = pte_val(*pte) >> PAGE_SHIFT & (PTE_PFN_MASK >> PAGE_SHIFT);
	int actual_node = early_pfn_to_nid(pfn);

	// Advisory only: records on a distant node are slower to reach but still work, so the mapping
	// stays.
	if (node_distance(actual_node, node) > LOCAL_DISTANCE)
		pr_warn_once("[%lx-%lx] potential offnode page_structs\n", start, end - 1);
}

static void *vmemmap_alloc_block_zero(unsigned long size, int node)
{
	void *p = vmemmap_alloc_block(size, node);

	if (!p)
		return nullptr;
	// Stale bytes in a table page would be taken for present entries by the pte_none-style tests
	// and by the processor.
	memset(p, 0, size);
	return p;
}

/* Fresh table pages need no preparation on this platform. */
static inline void kernel_pte_init(void *addr) {}
static inline void pmd_init(void *addr) {}
static inline void pud_init(void *addr) {}

static pte_t *vmemmap_pte_populate(pmd_t *pmd, unsigned long addr, int node, void *altmap)
{
	pte_t *pte = pte_offset_kernel(pmd, addr);

	if (pte_none(*pte)) {
		void *p = vmemmap_alloc_block_buf(PAGE_SIZE, node, altmap);

		if (!p)
			return nullptr;
		// set_pte wants a frame number, not an address: physical 0x1234000 becomes frame 0x1234.
		set_pte(pte, pfn_pte(__pa(p) >> PAGE_SHIFT, PAGE_KERNEL));
	}
	return pte;
}

static pmd_t *vmemmap_pmd_populate(pud_t *pud, unsigned long addr, int node)
{
	pmd_t *pmd = pmd_offset(pud, addr);

	if (pmd_none(*pmd)) {
		void *p = vmemmap_alloc_block_zero(PAGE_SIZE, node);

		if (!p)
			return nullptr;
		kernel_pte_init(p);
		// The flags can be ORed in because a page-aligned physical address has its low 12 bits
		// clear.
		set_pmd(pmd, __pmd(__pa(p) | _PAGE_TABLE | sme_me_mask));
	}
	return pmd;
}

static pud_t *vmemmap_pud_populate(p4d_t *p4d, unsigned long addr, int node)
{
	pud_t *pud = pud_offset(p4d, addr);

	if (pud_none(*pud)) {
		void *p = vmemmap_alloc_block_zero(PAGE_SIZE, node);

		if (!p)
			return nullptr;
		pmd_init(p);
		set_pud(pud, __pud(__pa(p) | _PAGE_TABLE | sme_me_mask));
	}
	return pud;
}

static p4d_t *vmemmap_p4d_populate(pgd_t *pgd, unsigned long addr, int node)
{
	p4d_t *p4d = p4d_offset(pgd, addr);

	if (!p4d_val(*p4d)) {
		void *p = vmemmap_alloc_block_zero(PAGE_SIZE, node);

		if (!p)
			return nullptr;
		pud_init(p);
		set_p4d(p4d, __p4d(__pa(p) | _PAGE_TABLE | sme_me_mask));
		// Only the two upper levels are synchronised: other top-level tables may hold their own
		// copies of such entries, while lower tables are reached through them.
		arch_sync_kernel_mappings(addr, addr);
	}
	return p4d;
}

static pgd_t *vmemmap_pgd_populate(unsigned long addr, int node)
{
	pgd_t *pgd = pgd_offset_k(addr);

	if (pgd_none(*pgd)) {
		void *p = vmemmap_alloc_block_zero(PAGE_SIZE, node);

		if (!p)
			return nullptr;
		set_pgd(pgd, __pgd(__pa(p) | _PAGE_TABLE | sme_me_mask));
		arch_sync_kernel_mappings(addr, addr);
	}
	return pgd;
}

// Each level needs the table the level above returned, so the order is fixed. Tables added before
// a failure stay linked and are reused by a later attempt.
static pte_t *vmemmap_populate_address(unsigned long addr, int node, void *altmap)
{
	pgd_t *pgd = vmemmap_pgd_populate(addr, node);
	p4d_t *p4d;
	pud_t *pud;
	pmd_t *pmd;
	pte_t *pte;

	if (!pgd)
		return nullptr;
	p4d = vmemmap_p4d_populate(pgd, addr, node);
	if (!p4d)
		return nullptr;
	pud = vmemmap_pud_populate(p4d, addr, node);
	if (!pud)
		return nullptr;
	pmd = vmemmap_pmd_populate(pud, addr, node);
	if (!pmd)
		return nullptr;
	pte = vmemmap_pte_populate(pmd, addr, node, altmap);
	if (!pte)
		return nullptr;
	vmemmap_verify(pte, node, addr, addr + PAGE_SIZE);
	return pte;
}

int vmemmap_populate_basepages(unsigned long start, unsigned long end, int node, void *altmap)
{
	for (unsigned long addr = start; addr < end; addr += PAGE_SIZE)
		if (!vmemmap_populate_address(addr, node, altmap))
			return -ENOMEM;
	return 0;
}

int vmemmap_populate_hugepages(unsigned long start, unsigned long end, int node, void *altmap)
{
	unsigned long addr;
	unsigned long next;

	for (addr = start; addr < end; addr = next) {
		pgd_t *pgd;
		p4d_t *p4d;
		pud_t *pud;
		pmd_t *pmd;

		// Goes to the next 2 MiB boundary: 0x208000 gives 0x400000. Only the first step can
		// therefore start off a boundary.
		next = (addr & PMD_MASK) + PMD_SIZE;

		pgd = vmemmap_pgd_populate(addr, node);
		if (!pgd)
			return -ENOMEM;
		p4d = vmemmap_p4d_populate(pgd, addr, node);
		if (!p4d)
			return -ENOMEM;
		pud = vmemmap_pud_populate(p4d, addr, node);
		if (!pud)
			return -ENOMEM;

		// Looked up rather than populated: installing a page table here would occupy the entry and
		// rule out a large leaf.
		pmd = pmd_offset(pud, addr);
		if (pmd_none(*pmd)) {
			void *p = vmemmap_alloc_block_buf(PMD_SIZE, node, altmap);

			if (p) {
				vmemmap_set_pmd(pmd, p, node, addr, next);
				continue;
			}
			if (altmap)
				return -ENOMEM;
		} else if (vmemmap_check_pmd(pmd, node, addr, next)) {
			// Hot-added neighbours meet here: if a record takes 64 bytes, a subsection's 512
			// records fill 32 KiB, so many subsections share one 2 MiB leaf.
			continue;
		}
		// Reached when no 2 MiB block was available or when the entry already leads to a table of
		// 4 KiB pages.
		if (vmemmap_populate_basepages(addr, next, node, altmap))
			return -ENOMEM;
	}
	return 0;
}

struct page *__populate_section_memmap(unsigned long pfn, unsigned long nr_pages, int nid, void *altmap,
				       void *pgmap)
{
	// Pure address arithmetic; the records cannot be read until the range is mapped.
	unsigned long start = (unsigned long)pfn_to_page(pfn);
	unsigned long end = start + nr_pages * sizeof(struct page);

	if (WARN_ON_ONCE(!IS_ALIGNED(pfn, PAGES_PER_SUBSECTION) || !IS_ALIGNED(nr_pages, PAGES_PER_SUBSECTION)))
		return nullptr;

	/* Compound reuse of device-memory maps joins with device memory. */
	if (vmemmap_populate(start, end, nid, altmap))
		return nullptr;
	return pfn_to_page(pfn);
}

} // extern "C"
