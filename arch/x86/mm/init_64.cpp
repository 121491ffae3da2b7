// The tables of the direct mapping and the other kernel mappings built at
// boot: the per-level fill of the direct mapping, propagation of new root
// entries, the clean-up of the image mapping, the single-address builders
// of fixmaps and early users, the virtual map of page records, and the
// boot order of mapping RAM.
//
// Intermediate and large entries of the direct mapping are written under
// init_mm's page-table lock; pgd_lock comes before it.
#include <arch/alternative.h>
#include <arch/bootparam.h>
#include <arch/cpufeature.h>
#include <arch/e820.h>
#include <arch/irqflags.h>
#include <arch/msr-index.h>
#include <arch/page.h>
#include <arch/pgtable.h>
#include <arch/processor.h>
#include <arch/cmdline.h>
#include <arch/processor-flags.h>
#include <arch/pti.h>
#include <arch/realmode.h>
#include <arch/sections.h>
#include <arch/set_memory.h>
#include <arch/setup.h>
#include <arch/tlbflush.h>
#include <arch/x86_init.h>
#include <korvu/ftrace.h>
#include <korvu/memory.h>
#include <korvu/errno.h>
#include <korvu/gfp.h>
#include <korvu/init.h>
#include <korvu/kernel.h>
#include <korvu/memblock.h>
#include <korvu/mm.h>
#include <korvu/panic.h>
#include <korvu/pgtable.h>
#include <korvu/poison.h>
#include <korvu/printk.h>
#include <korvu/spinlock.h>
#include <korvu/string.h>
#include <korvu/vmalloc.h>

#include "mm_internal.h"

extern "C" {

/* ---- processor state ---- */

/* The bits go into the CR4 every processor starts with, and into the
 * real-mode trampoline's copy once it exists. */
void cr4_set_bits_and_update_boot(unsigned long mask)
{
	mmu_cr4_features |= mask;
	if (trampoline_cr4_features)
		*trampoline_cr4_features = (u32)mmu_cr4_features;
	cr4_set_bits(mask);
}

void load_kernel_page_tables(void)
{
	write_cr3(__pa_symbol(init_top_pgt) | sme_me_mask);
	__flush_tlb_all();
}

/* Entries may carry no-execute only where the processor supports it. */
void __init x86_configure_nx(void)
{
	if (boot_cpu_has(X86_FEATURE_NX))
		__supported_pte_mask |= _PAGE_NX;
	else
		__supported_pte_mask &= ~_PAGE_NX;
}

/* ---- the page-size policy ---- */

/* Processors whose INVLPG does not flush global entries, with the
 * microcode revision that fixes it. */
#define INVLPG_MISS(model, rev) X86_MATCH_VFM(VFM_MAKE(X86_VENDOR_INTEL, 6, model), rev)

static const struct x86_cpu_id invlpg_miss_ids[] = {
	INVLPG_MISS(0x97, 0x2e),  INVLPG_MISS(0xbf, 0x2e),  INVLPG_MISS(0x9a, 0x42c),
	INVLPG_MISS(0xbe, 0x11),  INVLPG_MISS(0xb7, 0x118), INVLPG_MISS(0xba, 0x4117),
	{},
};

static void __init setup_pcid(void)
{
	const struct x86_cpu_id *invlpg_miss_match;

	if (!boot_cpu_has(X86_FEATURE_PCID))
		return;

	invlpg_miss_match = x86_match_cpu(invlpg_miss_ids);
	if (invlpg_miss_match && boot_cpu_data.microcode < invlpg_miss_match->driver_data) {
		pr_info("Incomplete global flushes, disabling PCID");
		setup_clear_cpu_cap(X86_FEATURE_PCID);
		return;
	}

	/* PCIDs need global pages to be of any use; without them the
	 * feature is dropped. */
	if (boot_cpu_has(X86_FEATURE_PGE))
		cr4_set_bits(X86_CR4_PCIDE);
	else
		setup_clear_cpu_cap(X86_FEATURE_PCID);
}

static void __init probe_page_size_mask(void)
{
	if (boot_cpu_has(X86_FEATURE_PSE))
		page_size_mask |= 1U << PG_LEVEL_2M;
	else
		direct_gbpages = 0;

	if (boot_cpu_has(X86_FEATURE_PSE))
		cr4_set_bits_and_update_boot(X86_CR4_PSE);

	/* Global pages only when the processor has them. */
	__supported_pte_mask &= ~_PAGE_GLOBAL;
	if (boot_cpu_has(X86_FEATURE_PGE)) {
		cr4_set_bits_and_update_boot(X86_CR4_PGE);
		__supported_pte_mask |= _PAGE_GLOBAL;
	}

	__default_kernel_pte_mask = __supported_pte_mask;
	/* Under isolation kernel pages must not outlive a switch of roots in
	 * the TLB, except the few mapped alike in both. */
	if (boot_cpu_has(X86_FEATURE_PTI))
		__default_kernel_pte_mask &= ~_PAGE_GLOBAL;

	if (direct_gbpages && boot_cpu_has(X86_FEATURE_PDPE1GB)) {
		pr_info("Using GB pages for direct mapping\n");
		page_size_mask |= 1U << PG_LEVEL_1G;
	} else {
		direct_gbpages = 0;
	}
}

/* Maps the RAM of [r_start, r_end); returns the bytes mapped. */
static unsigned long __init init_range_memory_mapping(unsigned long r_start, unsigned long r_end)
{
	unsigned long start_pfn, end_pfn;
	unsigned long mapped_ram_size = 0;
	int i;

	for_each_mem_pfn_range(i, MAX_NUMNODES, &start_pfn, &end_pfn, nullptr) {
		u64 start = clamp((u64)PFN_PHYS(start_pfn), (u64)r_start, (u64)r_end);
		u64 end = clamp((u64)PFN_PHYS(end_pfn), (u64)r_start, (u64)r_end);

		if (start >= end)
			continue;

		/* The early buffer may map only what does not overlap it. */
		can_use_brk_pgt = max(start, (u64)pgt_buf_end << PAGE_SHIFT) >= min(end, (u64)pgt_buf_top << PAGE_SHIFT);
		init_memory_mapping(start, end, PAGE_KERNEL);
		mapped_ram_size += end - start;
		can_use_brk_pgt = true;
	}
	return mapped_ram_size;
}

/* Each step may map 256 times more: what the previous steps mapped holds
 * the page tables of the next. */
static unsigned long __init get_new_step_size(unsigned long step_size) { return step_size << (PMD_SHIFT - PAGE_SHIFT - 1); }

static void __init memory_map_top_down(unsigned long map_start, unsigned long map_end)
{
	unsigned long real_end, last_start;
	unsigned long step_size;
	unsigned long addr;
	unsigned long mapped_ram_size = 0;

	/* The top-most free 2 MiB block: the first pass maps memory that
	 * page tables can then be taken from. */
	addr = memblock_phys_alloc_range(PMD_SIZE, PMD_SIZE, map_start, map_end);
	if (addr) {
		memblock_phys_free(addr, PMD_SIZE);
		real_end = addr + PMD_SIZE;
	} else {
		pr_warn("Failed to release memory for alloc_low_pages()");
		real_end = max(map_start, ALIGN_DOWN(map_end, PMD_SIZE));
	}

	step_size = PMD_SIZE;
	max_pfn_mapped = 0;
	min_pfn_mapped = real_end >> PAGE_SHIFT;
	last_start = real_end;

	while (last_start > map_start) {
		unsigned long start;

		if (last_start > step_size) {
			start = round_down(last_start - 1, step_size);
			if (start < map_start)
				start = map_start;
		} else {
			start = map_start;
		}
		mapped_ram_size += init_range_memory_mapping(start, last_start);
		last_start = start;
		min_pfn_mapped = last_start >> PAGE_SHIFT;
		if (mapped_ram_size >= step_size)
			step_size = get_new_step_size(step_size);
	}

	if (real_end < map_end)
		init_range_memory_mapping(real_end, map_end);
}

static void __init memory_map_bottom_up(unsigned long map_start, unsigned long map_end)
{
	unsigned long next, start;
	unsigned long mapped_ram_size = 0;
	unsigned long step_size = PMD_SIZE;

	start = map_start;
	min_pfn_mapped = start >> PAGE_SHIFT;

	/* A small first step keeps within what the early buffer can map. */
	while (start < map_end) {
		if (step_size && map_end - start > step_size) {
			next = round_up(start + 1, step_size);
			if (next > map_end)
				next = map_end;
		} else {
			next = map_end;
		}
		mapped_ram_size += init_range_memory_mapping(start, next);
		start = next;
		if (mapped_ram_size >= step_size)
			step_size = get_new_step_size(step_size);
	}
}

/* The real-mode trampoline's low root entry. The direct mapping's entry
 * maps its pages without execute permission, and nothing can change page
 * attributes yet, so the real-mode code keeps building its own identity
 * entry (trampoline_pgd_entry stays 0). */
static void __init init_trampoline(void) {}

void __init init_mem_mapping(void)
{
	unsigned long end;

	/* Decided first: it takes the global bit from kernel pages. */
	pti_check_boottime_disable();
	probe_page_size_mask();
	setup_pcid();

	end = max_pfn << PAGE_SHIFT;

	/* The ISA range, whatever the memory map says about holes there. */
	init_memory_mapping(0, 0x100000, PAGE_KERNEL);

	init_trampoline();

	if (memblock_bottom_up()) {
		unsigned long kernel_end = __pa_symbol(_end);

		/* Above the kernel first: page tables for the low part come
		 * from there. */
		memory_map_bottom_up(kernel_end, end);
		memory_map_bottom_up(0x100000, kernel_end);
	} else {
		memory_map_top_down(0x100000, end);
	}

	if (max_pfn > max_low_pfn)
		max_low_pfn = max_pfn;

	load_kernel_page_tables();
	x86_init.hyper.init_mem_mapping();
}

/* ---- building the direct mapping ---- */

/* With init set, writing over a present entry with another value is a
 * bug worth a warning; the write still happens. */
#define DEFINE_SET_INIT(name, type, valfn, setfn)                                      \
	static inline void name(type *p, type v, bool init)                            \
	{                                                                              \
		if (init)                                                              \
			WARN_ON_ONCE((valfn(*p) & _PAGE_PRESENT) && valfn(*p) != valfn(v)); \
		setfn(p, v);                                                           \
	}

DEFINE_SET_INIT(set_pte_init, pte_t, pte_val, set_pte)
DEFINE_SET_INIT(set_pmd_init, pmd_t, pmd_val, set_pmd)
DEFINE_SET_INIT(set_pud_init, pud_t, pud_val, set_pud)
DEFINE_SET_INIT(set_p4d_init, p4d_t, p4d_val, set_p4d)
DEFINE_SET_INIT(set_pgd_init, pgd_t, pgd_val, set_pgd)

/* Whether none of [start, end) is memory worth keeping mapped: then a
 * stale boot mapping of it is cleared. */
static bool range_is_hole(unsigned long start, unsigned long end)
{
	return !e820__mapped_any(start, end, E820_TYPE_RAM) &&
	       !e820__mapped_any(start, end, E820_TYPE_RESERVED_KERN) &&
	       !e820__mapped_any(start, end, E820_TYPE_ACPI);
}

static pgprot_t pte_pgprot_of(pteval_t v) { return __pgprot(v & PTE_FLAGS_MASK & ~_PAGE_PSE); }

static unsigned long phys_pte_init(pte_t *pte_page, unsigned long paddr, unsigned long paddr_end, pgprot_t prot,
				   bool init)
{
	unsigned long pages = 0, paddr_next;
	unsigned long paddr_last = paddr_end;
	int i = (int)pte_index(paddr);

	for (; i < PTRS_PER_PTE; i++, paddr = paddr_next) {
		pte_t *pte = pte_page + i;

		paddr_next = (paddr & PAGE_MASK) + PAGE_SIZE;
		if (paddr >= paddr_end) {
			if (!after_bootmem && range_is_hole(paddr & PAGE_MASK, paddr_next))
				set_pte_init(pte, __pte(0), init);
			continue;
		}

		/* Existing small entries are left as they are. */
		if (!pte_none(*pte)) {
			if (!after_bootmem)
				pages++;
			continue;
		}

		set_pte_init(pte, pfn_pte(paddr >> PAGE_SHIFT, prot), init);
		paddr_last = (paddr & PAGE_MASK) + PAGE_SIZE;
		pages++;
	}
	update_page_count(PG_LEVEL_4K, pages);
	return paddr_last;
}

static unsigned long phys_pmd_init(pmd_t *pmd_page, unsigned long paddr, unsigned long paddr_end,
				   unsigned long page_size_mask, pgprot_t prot, bool init)
{
	unsigned long pages = 0, paddr_next;
	unsigned long paddr_last = paddr_end;
	int i = (int)pmd_index(paddr);

	for (; i < PTRS_PER_PMD; i++, paddr = paddr_next) {
		pmd_t *pmd = pmd_page + i;
		pgprot_t new_prot = prot;
		pte_t *pte;

		paddr_next = (paddr & PMD_MASK) + PMD_SIZE;
		if (paddr >= paddr_end) {
			if (!after_bootmem && range_is_hole(paddr & PMD_MASK, paddr_next))
				set_pmd_init(pmd, __pmd(0), init);
			continue;
		}

		if (!pmd_none(*pmd)) {
			if (!pmd_leaf(*pmd)) {
				spin_lock(&init_mm.page_table_lock);
				pte = (pte_t *)pmd_page_vaddr(*pmd);
				paddr_last = phys_pte_init(pte, paddr, paddr_end, prot, init);
				spin_unlock(&init_mm.page_table_lock);
				continue;
			}
			/* A large entry that the range allows stays; one it does
			 * not is split keeping its attributes. */
			if (page_size_mask & (1U << PG_LEVEL_2M)) {
				if (!after_bootmem)
					pages++;
				paddr_last = paddr_next;
				continue;
			}
			new_prot = pte_pgprot_of(pmd_val(*pmd));
		}

		if (page_size_mask & (1U << PG_LEVEL_2M)) {
			pages++;
			spin_lock(&init_mm.page_table_lock);
			set_pmd_init(pmd, pfn_pmd(paddr >> PAGE_SHIFT, prot_sethuge(prot)), init);
			spin_unlock(&init_mm.page_table_lock);
			paddr_last = paddr_next;
			continue;
		}

		pte = (pte_t *)alloc_low_page();
		if (!pte)
			return paddr;
		paddr_last = phys_pte_init(pte, paddr, paddr_end, new_prot, init);

		spin_lock(&init_mm.page_table_lock);
		set_pmd_init(pmd, __pmd(__pa(pte) | _PAGE_TABLE), init);
		spin_unlock(&init_mm.page_table_lock);
	}
	update_page_count(PG_LEVEL_2M, pages);
	return paddr_last;
}

static unsigned long phys_pud_init(pud_t *pud_page, unsigned long paddr, unsigned long paddr_end,
				   unsigned long page_size_mask, pgprot_t _prot, bool init)
{
	unsigned long pages = 0, paddr_next;
	unsigned long paddr_last = paddr_end;
	unsigned long vaddr = (unsigned long)__va(paddr);
	int i = (int)pud_index(vaddr);

	for (; i < PTRS_PER_PUD; i++, paddr = paddr_next) {
		pud_t *pud = pud_page + pud_index((unsigned long)__va(paddr));
		pgprot_t prot = _prot;
		pmd_t *pmd;

		paddr_next = (paddr & PUD_MASK) + PUD_SIZE;
		if (paddr >= paddr_end) {
			if (!after_bootmem && range_is_hole(paddr & PUD_MASK, paddr_next))
				set_pud_init(pud, __pud(0), init);
			continue;
		}

		if (!pud_none(*pud)) {
			if (!pud_leaf(*pud)) {
				pmd = (pmd_t *)pud_pgtable(*pud);
				paddr_last = phys_pmd_init(pmd, paddr, paddr_end, page_size_mask, prot, init);
				continue;
			}
			if (page_size_mask & (1U << PG_LEVEL_1G)) {
				if (!after_bootmem)
					pages++;
				paddr_last = paddr_next;
				continue;
			}
			prot = pte_pgprot_of(pud_val(*pud));
		}

		if (page_size_mask & (1U << PG_LEVEL_1G)) {
			pages++;
			spin_lock(&init_mm.page_table_lock);
			set_pud_init(pud, pfn_pud(paddr >> PAGE_SHIFT, prot_sethuge(prot)), init);
			spin_unlock(&init_mm.page_table_lock);
			paddr_last = paddr_next;
			continue;
		}

		pmd = (pmd_t *)alloc_low_page();
		if (!pmd)
			return paddr;
		paddr_last = phys_pmd_init(pmd, paddr, paddr_end, page_size_mask, prot, init);

		spin_lock(&init_mm.page_table_lock);
		set_pud_init(pud, __pud(__pa(pmd) | _PAGE_TABLE), init);
		spin_unlock(&init_mm.page_table_lock);
	}
	update_page_count(PG_LEVEL_1G, pages);
	return paddr_last;
}

static unsigned long phys_p4d_init(p4d_t *p4d_page, unsigned long paddr, unsigned long paddr_end,
				   unsigned long page_size_mask, pgprot_t prot, bool init)
{
	unsigned long vaddr, vaddr_end, vaddr_next, paddr_next, paddr_last;

	/* With 4-level paging the fourth level is the root itself. */
	if (!pgtable_l5_enabled())
		return phys_pud_init((pud_t *)p4d_page, paddr, paddr_end, page_size_mask, prot, init);

	paddr_last = paddr_end;
	vaddr = (unsigned long)__va(paddr);
	vaddr_end = (unsigned long)__va(paddr_end);

	for (int i = (int)p4d_index(vaddr); i < PTRS_PER_PGD; i++, vaddr = vaddr_next) {
		p4d_t *p4d = p4d_page + p4d_index(vaddr);
		pud_t *pud;

		vaddr_next = (vaddr & P4D_MASK) + P4D_SIZE;
		paddr = __pa(vaddr);

		if (paddr >= paddr_end) {
			paddr_next = __pa(vaddr_next);
			if (!after_bootmem && range_is_hole(paddr & P4D_MASK, paddr_next))
				set_p4d_init(p4d, __p4d(0), init);
			continue;
		}

		if (!p4d_none(*p4d)) {
			pud = (pud_t *)p4d_pgtable(*p4d);
			paddr_last = phys_pud_init(pud, paddr, __pa(vaddr_end), page_size_mask, prot, init);
			continue;
		}

		pud = (pud_t *)alloc_low_page();
		if (!pud)
			return paddr;
		paddr_last = phys_pud_init(pud, paddr, __pa(vaddr_end), page_size_mask, prot, init);

		spin_lock(&init_mm.page_table_lock);
		set_p4d_init(p4d, __p4d(__pa(pud) | _PAGE_TABLE), init);
		spin_unlock(&init_mm.page_table_lock);
	}
	return paddr_last;
}

static unsigned long __kernel_physical_mapping_init(unsigned long paddr_start, unsigned long paddr_end,
						    unsigned long page_size_mask, pgprot_t prot, bool init)
{
	bool pgd_changed = false;
	unsigned long vaddr, vaddr_start, vaddr_end, vaddr_next, paddr_last;

	paddr_last = paddr_end;
	vaddr = (unsigned long)__va(paddr_start);
	vaddr_end = (unsigned long)__va(paddr_end);
	vaddr_start = vaddr;

	for (; vaddr < vaddr_end; vaddr = vaddr_next) {
		pgd_t *pgd = pgd_offset_k(vaddr);
		p4d_t *p4d;

		vaddr_next = (vaddr & PGDIR_MASK) + PGDIR_SIZE;

		if (pgd_val(*pgd)) {
			p4d = (p4d_t *)pgd_page_vaddr(*pgd);
			paddr_last = phys_p4d_init(p4d, __pa(vaddr), __pa(vaddr_end), page_size_mask, prot, init);
			continue;
		}

		p4d = (p4d_t *)alloc_low_page();
		if (!p4d)
			return __pa(vaddr);
		paddr_last = phys_p4d_init(p4d, __pa(vaddr), __pa(vaddr_end), page_size_mask, prot, init);

		spin_lock(&init_mm.page_table_lock);
		/* A root entry with 5-level paging, else the fourth-level entry
		 * inside the folded root. */
		if (pgtable_l5_enabled())
			set_pgd_init(pgd, __pgd(__pa(p4d) | _PAGE_TABLE), init);
		else
			set_p4d_init(p4d_offset(pgd, vaddr), __p4d(__pa(p4d) | _PAGE_TABLE), init);
		spin_unlock(&init_mm.page_table_lock);
		pgd_changed = true;
	}

	if (pgd_changed)
		sync_global_pgds(vaddr_start, vaddr_end - 1);
	return paddr_last;
}

unsigned long kernel_physical_mapping_init(unsigned long paddr_start, unsigned long paddr_end,
					   unsigned long page_size_mask, pgprot_t prot)
{
	return __kernel_physical_mapping_init(paddr_start, paddr_end, page_size_mask, prot, true);
}

unsigned long kernel_physical_mapping_change(unsigned long paddr_start, unsigned long paddr_end,
					     unsigned long page_size_mask)
{
	return __kernel_physical_mapping_init(paddr_start, paddr_end, page_size_mask, PAGE_KERNEL, false);
}

/* Copies new kernel root entries into every process's root. */
void sync_global_pgds(unsigned long start, unsigned long end)
{
	for (unsigned long addr = start; addr <= end; addr = ALIGN(addr + 1, PGDIR_SIZE)) {
		const pgd_t *pgd_ref = pgd_offset_k(addr);
		struct page *page;
		unsigned long flags;

		if (pgd_none(*pgd_ref) || !pgd_val(*pgd_ref))
			continue;

		spin_lock_irqsave(&pgd_lock, flags);
		list_for_each_entry(page, &pgd_list, lru) {
			pgd_t *pgd = (pgd_t *)page_address(page) + pgd_index(addr);

			/* The owning address space's lock joins with
			 * address spaces. */
			if (pgd_val(*pgd))
				BUG_ON(pgd_val(*pgd) != pgd_val(*pgd_ref));
			else
				set_pgd(pgd, *pgd_ref);
		}
		spin_unlock_irqrestore(&pgd_lock, flags);

		/* Stepping past the top of the address space wraps. */
		if (ALIGN(addr + 1, PGDIR_SIZE) < addr)
			break;
	}
}

void arch_sync_kernel_mappings(unsigned long start, unsigned long end) { sync_global_pgds(start, end); }

void __init cleanup_highmap(void)
{
	unsigned long vaddr = __START_KERNEL_map;
	unsigned long vaddr_end = __START_KERNEL_map + SZ_1G;
	/* The per-CPU load image lies above the brk area and may reach into
	 * a large page of its own: keep the mapping up to the image's end. */
	unsigned long end = round_up((unsigned long)_end, PMD_SIZE) - 1;
	pmd_t *pmd = level2_kernel_pgt;

	if (max_pfn_mapped)
		vaddr_end = __START_KERNEL_map + (max_pfn_mapped << PAGE_SHIFT);

	for (; vaddr + PMD_SIZE - 1 < vaddr_end; pmd++, vaddr += PMD_SIZE) {
		if (pmd_none(*pmd))
			continue;
		if (vaddr < (unsigned long)_text || vaddr > end)
			set_pmd(pmd, __pmd(0));
	}
}

/* ---- single-address builders ---- */

static void *spp_getpage(void)
{
	void *ptr;

	if (after_bootmem)
		ptr = (void *)get_zeroed_page(GFP_ATOMIC);
	else
		ptr = memblock_alloc(PAGE_SIZE, PAGE_SIZE);

	if (!ptr || ((unsigned long)ptr & ~PAGE_MASK))
		panic("set_pte_phys: cannot allocate page data %s\n", after_bootmem ? "after bootmem" : "");
	pr_debug("spp_getpage %p\n", ptr);
	return ptr;
}

static p4d_t *fill_p4d(pgd_t *pgd, unsigned long vaddr)
{
	if (pgd_none(*pgd)) {
		p4d_t *p4d = (p4d_t *)spp_getpage();

		set_pgd(pgd, __pgd(__pa(p4d) | _PAGE_TABLE | sme_me_mask));
		if (p4d != (p4d_t *)pgd_page_vaddr(*pgd))
			pr_err("PAGETABLE BUG #00! %p <-> %p\n", p4d, pgd_page_vaddr(*pgd));
	}
	return p4d_offset(pgd, vaddr);
}

static pud_t *fill_pud(p4d_t *p4d, unsigned long vaddr)
{
	if (p4d_none(*p4d)) {
		pud_t *pud = (pud_t *)spp_getpage();

		set_p4d(p4d, __p4d(__pa(pud) | _PAGE_TABLE | sme_me_mask));
		if (pud != (pud_t *)pud_offset(p4d, 0))
			pr_err("PAGETABLE BUG #01! %p <-> %p\n", pud, pud_offset(p4d, 0));
	}
	return pud_offset(p4d, vaddr);
}

static pmd_t *fill_pmd(pud_t *pud, unsigned long vaddr)
{
	if (pud_none(*pud)) {
		pmd_t *pmd = (pmd_t *)spp_getpage();

		set_pud(pud, __pud(__pa(pmd) | _PAGE_TABLE | sme_me_mask));
		if (pmd != pmd_offset(pud, 0))
			pr_err("PAGETABLE BUG #02! %p <-> %p\n", pmd, pmd_offset(pud, 0));
	}
	return pmd_offset(pud, vaddr);
}

static pte_t *fill_pte(pmd_t *pmd, unsigned long vaddr)
{
	if (pmd_none(*pmd)) {
		pte_t *pte = (pte_t *)spp_getpage();

		set_pmd(pmd, __pmd(__pa(pte) | _PAGE_TABLE | sme_me_mask));
		if (pte != pte_offset_kernel(pmd, 0))
			pr_err("PAGETABLE BUG #03!\n");
	}
	return pte_offset_kernel(pmd, vaddr);
}

static void __set_pte_vaddr(pud_t *pud, unsigned long vaddr, pte_t new_pte)
{
	pmd_t *pmd = fill_pmd(pud, vaddr);
	pte_t *pte = fill_pte(pmd, vaddr);

	set_pte(pte, new_pte);
	/* One kernel address: a full flush is the flush available here. */
	__flush_tlb_all();
}

void set_pte_vaddr_p4d(p4d_t *p4d_page, unsigned long vaddr, pte_t new_pte)
{
	p4d_t *p4d = p4d_page + p4d_index(vaddr);
	pud_t *pud = fill_pud(p4d, vaddr);

	__set_pte_vaddr(pud, vaddr, new_pte);
}

void set_pte_vaddr_pud(pud_t *pud_page, unsigned long vaddr, pte_t new_pte)
{
	pud_t *pud = pud_page + pud_index(vaddr);

	__set_pte_vaddr(pud, vaddr, new_pte);
}

void set_pte_vaddr(unsigned long vaddr, pte_t pteval)
{
	pgd_t *pgd;
	p4d_t *p4d_page;

	pr_debug("set_pte_vaddr %lx to %lx\n", vaddr, pte_val(pteval));

	pgd = pgd_offset_k(vaddr);
	if (pgd_none(*pgd) || !pgd_val(*pgd)) {
		pr_err("PGD FIXMAP MISSING, it should be setup in head.S!\n");
		return;
	}
	p4d_page = (p4d_t *)(pgtable_l5_enabled() ? pgd_page_vaddr(*pgd) : (void *)pgd);
	if (pgtable_l5_enabled())
		set_pte_vaddr_p4d(p4d_page, vaddr, pteval);
	else
		set_pte_vaddr_pud((pud_t *)pgd_page_vaddr(*pgd), vaddr, pteval);
}

pmd_t *populate_extra_pmd(unsigned long vaddr)
{
	pgd_t *pgd = pgd_offset_k(vaddr);
	p4d_t *p4d = fill_p4d(pgd, vaddr);
	pud_t *pud = fill_pud(p4d, vaddr);

	return fill_pmd(pud, vaddr);
}

pte_t *populate_extra_pte(unsigned long vaddr)
{
	pmd_t *pmd = populate_extra_pmd(vaddr);

	return fill_pte(pmd, vaddr);
}

/* 2 MiB mappings of [phys, phys + size) in the direct window. */
static void __init __init_extra_mapping(unsigned long phys, unsigned long size, pteval_t cache_bits)
{
	pgprot_t prot = __pgprot(pgprot_val(PAGE_KERNEL_LARGE) | cache_bits);

	BUG_ON((phys & ~PMD_MASK) || (size & ~PMD_MASK));
	for (; size; phys += PMD_SIZE, size -= PMD_SIZE) {
		pgd_t *pgd = pgd_offset_k((unsigned long)__va(phys));
		p4d_t *p4d;
		pud_t *pud;
		pmd_t *pmd;

		if (pgd_none(*pgd)) {
			p4d = (p4d_t *)spp_getpage();
			set_pgd(pgd, __pgd(__pa(p4d) | _KERNPG_TABLE | sme_me_mask));
		}
		p4d = p4d_offset(pgd, (unsigned long)__va(phys));
		if (p4d_none(*p4d)) {
			pud = (pud_t *)spp_getpage();
			set_p4d(p4d, __p4d(__pa(pud) | _KERNPG_TABLE | sme_me_mask));
		}
		pud = pud_offset(p4d, (unsigned long)__va(phys));
		if (pud_none(*pud)) {
			pmd = (pmd_t *)spp_getpage();
			set_pud(pud, __pud(__pa(pmd) | _KERNPG_TABLE | sme_me_mask));
		}
		pmd = pmd_offset(pud, phys);
		BUG_ON(!pmd_none(*pmd));
		set_pmd(pmd, __pmd(phys | pgprot_val(prot)));
	}
}

void __init init_extra_mapping_wb(unsigned long phys, unsigned long size) { __init_extra_mapping(phys, size, 0); }

/* Uncached: PCD and PWT select the uncached entry of the default PAT. */
void __init init_extra_mapping_uc(unsigned long phys, unsigned long size)
{
	__init_extra_mapping(phys, size, _PAGE_PCD | _PAGE_PWT);
}

/* Whether the 2 MiB block at phys has a translation in the direct
 * mapping. */
static bool __init direct_block_mapped(unsigned long phys)
{
	unsigned long vaddr = (unsigned long)__va(phys);
	pgd_t *pgd = pgd_offset_k(vaddr);
	p4d_t *p4d;
	pud_t *pud;

	if (pgd_none(*pgd))
		return false;
	p4d = p4d_offset(pgd, vaddr);
	if (p4d_none(*p4d))
		return false;
	pud = pud_offset(p4d, vaddr);
	if (pud_none(*pud))
		return false;
	if (pud_leaf(*pud))
		return true;
	return !pmd_none(*pmd_offset(pud, vaddr));
}

/* Whether the page at phys has a translation in the direct mapping. */
static bool __init direct_page_mapped(unsigned long phys)
{
	unsigned long vaddr = (unsigned long)__va(phys);
	pud_t *pud;
	pmd_t *pmd;

	if (!direct_block_mapped(phys))
		return false;
	pud = pud_offset(p4d_offset(pgd_offset_k(vaddr), vaddr), vaddr);
	if (pud_leaf(*pud))
		return true;
	pmd = pmd_offset(pud, vaddr);
	if (pmd_leaf(*pmd))
		return true;
	return pte_present(*pte_offset_kernel(pmd, vaddr));
}

void *__init direct_map_ram(unsigned long phys, unsigned long size)
{
	unsigned long end = phys + size;

	for (unsigned long a = phys & PAGE_MASK; a < end; a += PAGE_SIZE) {
		if (direct_page_mapped(a))
			continue;
		set_pte(populate_extra_pte((unsigned long)__va(a)), pfn_pte(a >> PAGE_SHIFT, PAGE_KERNEL));
	}
	return __va(phys);
}

void *__init direct_map_device(unsigned long phys, unsigned long size)
{
	for (unsigned long a = phys & PMD_MASK; a < phys + size; a += PMD_SIZE)
		if (!direct_block_mapped(a))
			init_extra_mapping_uc(a, PMD_SIZE);
	return __va(phys);
}

/* ---- the virtual map of page records ---- */

/* A 2 MiB block of records installed as one large mapping. */
void vmemmap_set_pmd(pmd_t *pmd, void *p, int node, unsigned long addr, unsigned long next)
{
	set_pmd(pmd, pfn_pmd(__pa(p) >> PAGE_SHIFT, PAGE_KERNEL_LARGE));
}

int vmemmap_check_pmd(pmd_t *pmd, int node, unsigned long addr, unsigned long next)
{
	if (pmd_leaf(*pmd)) {
		vmemmap_verify((pte_t *)pmd, node, addr, next);
		return 1;
	}
	return 0;
}

int vmemmap_populate(unsigned long start, unsigned long end, int node, void *altmap)
{
	bool has_pse = boot_cpu_has(X86_FEATURE_PSE);
	int err;

	if (end - start < PAGES_PER_SECTION * sizeof(struct page) && !altmap)
		err = vmemmap_populate_basepages(start, end, node, nullptr);
	else if (has_pse)
		err = vmemmap_populate_hugepages(start, end, node, altmap);
	else if (altmap) {
		pr_err_once("%s: no cpu support for altmap allocations\n", __func__);
		err = -ENOMEM;
	} else
		err = vmemmap_populate_basepages(start, end, node, nullptr);
	if (!err)
		sync_global_pgds(start, end - 1);
	return err;
}

/* ---- the vmalloc area's upper tables ---- */

/*
 * Every table of the vmalloc area down to the third level exists before any
 * process root is made: roots copy the kernel's entries once, so later
 * vmalloc mappings reach every address space without being propagated.
 */
void __init preallocate_vmalloc_pages(void)
{
	unsigned long start = VMALLOC_START, end = VMALLOC_END;
	const char *lvl;

	for (unsigned long addr = start; addr <= end; addr = ALIGN(addr + 1, PGDIR_SIZE)) {
		pgd_t *pgd = pgd_offset_k(addr);
		p4d_t *p4d;

		lvl = "p4d";
		if (pgtable_l5_enabled() && pgd_none(*pgd)) {
			p4d = (p4d_t *)get_zeroed_page(GFP_KERNEL);
			if (!p4d)
				goto failed;
			set_pgd(pgd, __pgd(__pa(p4d) | _KERNPG_TABLE | sme_me_mask));
		}
		p4d = p4d_offset(pgd, addr);

		/* With five levels the fourth-level tables suffice: the root
		 * entries are what processes copy. */
		if (pgtable_l5_enabled())
			continue;

		lvl = "pud";
		if (p4d_none(*p4d)) {
			pud_t *pud = (pud_t *)get_zeroed_page(GFP_KERNEL);

			if (!pud)
				goto failed;
			set_p4d(p4d, __p4d(__pa(pud) | _KERNPG_TABLE | sme_me_mask));
		}
		if (ALIGN(addr + 1, PGDIR_SIZE) < addr)
			break;
	}
	return;

failed:
	panic("Failed to pre-allocate %s pages for vmalloc area\n", lvl);
}

/* ---- kernel image protection and freeing ---- */

int kernel_set_to_readonly;

void free_init_pages(const char *what, unsigned long begin, unsigned long end)
{
	unsigned long begin_aligned = PAGE_ALIGN(begin), end_aligned = end & PAGE_MASK;

	if (WARN_ON(begin_aligned != begin || end_aligned != end)) {
		begin = begin_aligned;
		end = end_aligned;
	}
	if (begin >= end)
		return;

	/* The pages go back writable and not executable, whatever the image
	 * mapping made of them. */
	set_memory_nx(begin, (int)((end - begin) >> PAGE_SHIFT));
	set_memory_rw(begin, (int)((end - begin) >> PAGE_SHIFT));
	free_reserved_area((void *)begin, (void *)end, POISON_FREE_INITMEM, what);
}

/* The image alias stays: without page-table isolation no copy of the
 * image mapping needs it removed. */
void free_kernel_image_pages(const char *what, void *begin, void *end)
{
	free_init_pages(what, (unsigned long)begin, (unsigned long)end);
}

void free_initmem(void)
{
	e820__reallocate_tables();
	free_kernel_image_pages("unused kernel image (initmem)", __init_begin, __init_end);
}

void free_initrd_mem(unsigned long start, unsigned long end)
{
	free_init_pages("initrd", start, PAGE_ALIGN(end));
}

void mark_rodata_ro(void)
{
	unsigned long start = PAGE_ALIGN((unsigned long)_text);
	unsigned long rodata_start = PAGE_ALIGN((unsigned long)__start_rodata);
	unsigned long end = (unsigned long)__end_rodata_hpage_align;
	unsigned long text_end = PAGE_ALIGN((unsigned long)_etext);
	unsigned long rodata_end = PAGE_ALIGN((unsigned long)__end_rodata);
	unsigned long all_end;

	printk(KERN_INFO "Write protecting the kernel read-only data: %luk\n", (end - start) >> 10);
	set_memory_ro(start, (int)((end - start) >> PAGE_SHIFT));
	kernel_set_to_readonly = 1;
	/* Function-trace trampolines made during start-up go read-only too. */
	set_ftrace_ops_ro();

	/* Nothing after the text may be executed, the per-CPU load image
	 * above the brk area included. */
	all_end = round_up((unsigned long)_end, PMD_SIZE);
	set_memory_nx(text_end, (int)((all_end - text_end) >> PAGE_SHIFT));

	free_kernel_image_pages("unused kernel image (text/rodata gap)", (void *)text_end, (void *)rodata_start);
	free_kernel_image_pages("unused kernel image (rodata/data gap)", (void *)rodata_end, (void *)_sdata);
}

/* ---- the address space for patching kernel text ---- */

/* Kernel text is patched through a private alias: two pages mapped at a
 * random user address of an address space no task runs in. */
struct mm_struct *poking_mm;
unsigned long poking_addr;

void __init poking_init(void)
{
	/* The default mapping base of a 64-bit task: a third of the
	 * four-level user range, in both paging modes. */
	const unsigned long base = PAGE_ALIGN(TASK_SIZE_MAX_L4 / 3);
	spinlock_t *ptl;
	pte_t *ptep;

	poking_mm = mm_alloc();
	BUG_ON(!poking_mm);

	poking_addr = base + (kaslr_get_random_long("Poking") & PAGE_MASK) %
				     (task_size_max() - base - 3 * PAGE_SIZE);
	/* Both pages of the window share one last-level table. */
	if (((poking_addr + PAGE_SIZE) & ~PMD_MASK) == 0)
		poking_addr += PAGE_SIZE;

	ptep = get_locked_pte(poking_mm, poking_addr, &ptl);
	BUG_ON(!ptep);
	pte_unmap_unlock(ptep, ptl);
}

/* ---- the personality of 32-bit processes ---- */

/* The personality bit that makes readable memory executable. */
#define READ_IMPLIES_EXEC 0x0400000UL

/* Personality bits forced on 32-bit programs ("noexec32=off" forces
 * read-implies-exec). */
unsigned long force_personality32;

static int __init nonx32_setup(char *str)
{
	if (!strcmp(str, "on"))
		force_personality32 &= ~READ_IMPLIES_EXEC;
	else if (!strcmp(str, "off"))
		force_personality32 |= READ_IMPLIES_EXEC;
	return 1;
}
__setup("noexec32=", nonx32_setup);

/* Whether x lies in the image's read-only data, where constant strings
 * never change and never go away. */
bool is_kernel_rodata(unsigned long x)
{
	return x >= (unsigned long)__start_rodata && x < (unsigned long)__end_rodata;
}

bool is_kernel_core_data(unsigned long x)
{
	return (x >= (unsigned long)_sdata && x < (unsigned long)_edata) ||
	       (x >= (unsigned long)__bss_start && x < (unsigned long)__bss_stop);
}

struct image_sizes kernel_image_sizes(void)
{
	struct image_sizes s = {};

	s.code = _etext - _stext;
	s.data = _edata - _sdata;
	s.ro = __end_rodata - __start_rodata;
	s.bss = __bss_stop - __bss_start;
	s.init_data = __init_end - __init_begin;
	s.init_code = _einittext - _sinittext;
#define adj_init_size(start, end, size, pos, adj)                   \
	do {                                                        \
		if (&start[0] <= &pos[0] && &pos[0] < &end[0] && size > adj) \
			size -= adj;                                \
	} while (0)
	adj_init_size(__init_begin, __init_end, s.init_data, _sinittext, s.init_code);
	adj_init_size(_stext, _etext, s.code, _sinittext, s.init_code);
	adj_init_size(_sdata, _edata, s.data, __init_begin, s.init_data);
	adj_init_size(_stext, _etext, s.code, __start_rodata, s.ro);
	adj_init_size(_sdata, _edata, s.data, __start_rodata, s.ro);
#undef adj_init_size
	return s;
}

/* Memory blocks are the smallest the sections allow: the block size is
 * not probed from the memory map. */
unsigned long memory_block_size_bytes(void) { return MIN_MEMORY_BLOCK_SIZE; }

} // extern "C"
