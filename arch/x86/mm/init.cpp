// The direct mapping of physical memory: the policy of which page sizes
// map which parts of RAM, the order in which RAM is mapped at boot, and the
// record of which frames are mapped. Building the tables themselves is in
// init_64.cpp.
//
// Physical address P is visible at page_offset_base + P. Boot code runs on
// the boot processor alone; later callers (memory hot-add) are serialised
// by the hot-plug lock.
#include <arch/e820_types.h>
#include <arch/cpufeature.h>
#include <arch/page.h>
#include <arch/pgtable.h>
#include <arch/setup.h>
#include <arch/x86_init.h>
#include <arch/cmdline.h>
#include <arch/kaslr.h>
#include <korvu/execmem.h>
#include <korvu/vmalloc.h>
#include <korvu/init.h>
#include <korvu/kernel.h>
#include <korvu/memblock.h>
#include <korvu/mm.h>
#include <korvu/panic.h>
#include <korvu/seq_file.h>
#include <korvu/printk.h>
#include <korvu/range.h>
#include <korvu/string.h>
#include <korvu/swapops.h>

#include "mm_internal.h"
#include "numa_internal.h"

extern "C" {

/* Boot values: see direct_mapping_set_defaults(). */

/* The page sizes the processor and the command line allow. */
unsigned int page_size_mask;
/* Whether 1 GiB entries may be used ("gbpages", "nogbpages"). */
int direct_gbpages;

pteval_t __supported_pte_mask;
pteval_t __default_kernel_pte_mask;
unsigned long sme_me_mask;

/* The frames the direct mapping covers, merged and sorted. */
struct range pfn_mapped[E820_MAX_ENTRIES];
int nr_pfn_mapped;
unsigned long max_pfn_mapped, max_low_pfn_mapped;
/* The lowest frame mapped so far during boot: with max_pfn_mapped it
 * bounds where early page-table pages may come from. */
unsigned long min_pfn_mapped;

/* The 16-page buffer of page-table pages taken from the break area before
 * anything is mapped. */
#define INIT_PGT_BUF_SIZE (16 * PAGE_SIZE)
unsigned long pgt_buf_start, pgt_buf_end, pgt_buf_top;
bool can_use_brk_pgt;

/* Entries written into the direct mapping, by size. */
static unsigned long direct_pages_count[PG_LEVEL_NUM];

} // extern "C"

extern "C" {

/*
 * The largest swap area in pages: as many offsets as a swap entry carries,
 * and on processors with the L1 terminal-fault weakness no more than keeps
 * the inverted frame bits of every entry above the cacheable addresses.
 * Until the "l1tf=" control: the cap always applies on such processors,
 * as with the mitigation on.
 */
unsigned long arch_max_swapfile_size(void)
{
	unsigned long pages = swp_offset(pte_to_swp_entry(swp_entry_to_pte(swp_entry(0, ~0UL)))) + 1;

	if (boot_cpu_has_bug(X86_BUG_L1TF) && boot_cpu_data.x86_cache_bits > 10)
		pages = min(pages, 1UL << (boot_cpu_data.x86_cache_bits - 10));
	return pages;
}

} // extern "C"

/* Nothing mapped, every entry bit allowed until the processor's features
 * are known, 1 GiB pages allowed, page-table pages from the break area. */
void direct_mapping_set_defaults(void)
{
	page_size_mask = 0;
	direct_gbpages = 1;
	__supported_pte_mask = ~0UL;
	__default_kernel_pte_mask = ~0UL;
	sme_me_mask = 0;
	memset(pfn_mapped, 0, sizeof(pfn_mapped));
	nr_pfn_mapped = 0;
	max_pfn_mapped = max_low_pfn_mapped = 0;
	min_pfn_mapped = 0;
	pgt_buf_start = pgt_buf_end = pgt_buf_top = 0;
	can_use_brk_pgt = true;
	memset(direct_pages_count, 0, sizeof(direct_pages_count));
}

void arch_mm_set_defaults(void)
{
	numa_set_defaults();
	direct_mapping_set_defaults();
}

extern "C" {

void update_page_count(int level, unsigned long pages) { direct_pages_count[level] += pages; }

/* The direct mapping by page size, for /proc/meminfo. */
void arch_report_meminfo(struct seq_file *m)
{
	seq_printf(m, "DirectMap4k:    %8lu kB\n", direct_pages_count[PG_LEVEL_4K] << 2);
	seq_printf(m, "DirectMap2M:    %8lu kB\n", direct_pages_count[PG_LEVEL_2M] << 11);
	if (direct_gbpages)
		seq_printf(m, "DirectMap1G:    %8lu kB\n", direct_pages_count[PG_LEVEL_1G] << 20);
}

static int __init parse_direct_gbpages_on(char *arg)
{
	direct_gbpages = 1;
	return 0;
}
early_param("gbpages", parse_direct_gbpages_on);

static int __init parse_direct_gbpages_off(char *arg)
{
	direct_gbpages = 0;
	return 0;
}
early_param("nogbpages", parse_direct_gbpages_off);

/* ---- page-table pages during boot ---- */

void *alloc_low_pages(unsigned int num)
{
	unsigned long pfn;

	if (after_bootmem) {
		unsigned int order = get_order((unsigned long)num << PAGE_SHIFT);

		/* No entry may be written through a table that was not
		 * obtained: the caller sees NULL. */
		return (void *)__get_free_pages(GFP_ATOMIC | __GFP_ZERO, order);
	}

	if ((pgt_buf_end + num) > pgt_buf_top || !can_use_brk_pgt) {
		unsigned long ret = 0;

		/* Memory already mapped, so the new table can be written
		 * through the direct mapping. */
		if (min_pfn_mapped < max_pfn_mapped)
			ret = memblock_phys_alloc_range(PAGE_SIZE * num, PAGE_SIZE, min_pfn_mapped << PAGE_SHIFT,
							max_pfn_mapped << PAGE_SHIFT);
		if (!ret && can_use_brk_pgt) {
			void *brk = extend_brk(PAGE_SIZE * num, PAGE_SIZE);

			ret = brk ? __pa(brk) : 0;
		}
		if (!ret)
			panic("alloc_low_pages: can not alloc memory");
		pfn = ret >> PAGE_SHIFT;
	} else {
		pfn = pgt_buf_end;
		pgt_buf_end += num;
	}

	for (unsigned int i = 0; i < num; i++)
		memset(__va((pfn + i) << PAGE_SHIFT), 0, PAGE_SIZE);
	return __va(pfn << PAGE_SHIFT);
}

void __init early_alloc_pgt_buf(void)
{
	unsigned long tables = INIT_PGT_BUF_SIZE;
	void *buf = extend_brk(tables, PAGE_SIZE);
	phys_addr_t base;

	if (!buf)
		panic("early_alloc_pgt_buf: no room in the break area");
	base = __pa(buf);
	pgt_buf_start = base >> PAGE_SHIFT;
	pgt_buf_end = pgt_buf_start;
	pgt_buf_top = pgt_buf_start + (tables >> PAGE_SHIFT);
}

/* ---- splitting a request into pieces of one page size ---- */

struct map_range {
	unsigned long start;
	unsigned long end;
	unsigned page_size_mask;
};

#define NR_RANGE_MR 5

static int save_mr(struct map_range *mr, int nr_range, unsigned long start_pfn, unsigned long end_pfn,
			     unsigned long page_size_mask)
{
	if (start_pfn < end_pfn) {
		if (nr_range >= NR_RANGE_MR)
			panic("run out of range for init_memory_mapping\n");
		mr[nr_range].start = start_pfn << PAGE_SHIFT;
		mr[nr_range].end = end_pfn << PAGE_SHIFT;
		mr[nr_range].page_size_mask = (unsigned)page_size_mask;
		nr_range++;
	}
	return nr_range;
}

/* During boot a small piece may use a large entry when the whole aligned
 * hull around it is memory. */
static void adjust_range_page_size_mask(struct map_range *mr, int nr_range)
{
	for (int i = 0; i < nr_range; i++) {
		if ((page_size_mask & (1U << PG_LEVEL_2M)) && !(mr[i].page_size_mask & (1U << PG_LEVEL_2M))) {
			unsigned long start = round_down(mr[i].start, PMD_SIZE);
			unsigned long end = round_up(mr[i].end, PMD_SIZE);

			if (memblock_is_region_memory(start, end - start))
				mr[i].page_size_mask |= 1U << PG_LEVEL_2M;
		}
		if ((page_size_mask & (1U << PG_LEVEL_1G)) && !(mr[i].page_size_mask & (1U << PG_LEVEL_1G))) {
			unsigned long start = round_down(mr[i].start, PUD_SIZE);
			unsigned long end = round_up(mr[i].end, PUD_SIZE);

			if (memblock_is_region_memory(start, end - start))
				mr[i].page_size_mask |= 1U << PG_LEVEL_1G;
		}
	}
}

static const char *page_size_string(struct map_range *mr)
{
	if (mr->page_size_mask & (1U << PG_LEVEL_1G))
		return "1G";
	if (mr->page_size_mask & (1U << PG_LEVEL_2M))
		return "2M";
	return "4k";
}

static int split_mem_range(struct map_range *mr, int nr_range, unsigned long start, unsigned long end)
{
	unsigned long start_pfn, end_pfn, limit_pfn;
	unsigned long pfn;
	int i;

	limit_pfn = PFN_DOWN(end);

	/* The head up to the first 2 MiB boundary. */
	pfn = start_pfn = PFN_DOWN(start);
	end_pfn = round_up(pfn, PFN_DOWN(PMD_SIZE));
	if (end_pfn > limit_pfn)
		end_pfn = limit_pfn;
	if (start_pfn < end_pfn) {
		nr_range = save_mr(mr, nr_range, start_pfn, end_pfn, 0);
		pfn = end_pfn;
	}

	/* 2 MiB pages up to the first 1 GiB boundary. */
	start_pfn = round_up(pfn, PFN_DOWN(PMD_SIZE));
	end_pfn = round_up(pfn, PFN_DOWN(PUD_SIZE));
	if (end_pfn > round_down(limit_pfn, PFN_DOWN(PMD_SIZE)))
		end_pfn = round_down(limit_pfn, PFN_DOWN(PMD_SIZE));
	if (start_pfn < end_pfn) {
		nr_range = save_mr(mr, nr_range, start_pfn, end_pfn, page_size_mask & (1U << PG_LEVEL_2M));
		pfn = end_pfn;
	}

	/* 1 GiB pages. */
	start_pfn = round_up(pfn, PFN_DOWN(PUD_SIZE));
	end_pfn = round_down(limit_pfn, PFN_DOWN(PUD_SIZE));
	if (start_pfn < end_pfn) {
		nr_range = save_mr(mr, nr_range, start_pfn, end_pfn,
					     page_size_mask & ((1U << PG_LEVEL_2M) | (1U << PG_LEVEL_1G)));
		pfn = end_pfn;
	}

	/* 2 MiB pages of the tail. */
	start_pfn = round_up(pfn, PFN_DOWN(PMD_SIZE));
	end_pfn = round_down(limit_pfn, PFN_DOWN(PMD_SIZE));
	if (start_pfn < end_pfn) {
		nr_range = save_mr(mr, nr_range, start_pfn, end_pfn, page_size_mask & (1U << PG_LEVEL_2M));
		pfn = end_pfn;
	}

	/* The rest in 4 KiB pages. */
	start_pfn = pfn;
	end_pfn = limit_pfn;
	nr_range = save_mr(mr, nr_range, start_pfn, end_pfn, 0);

	if (!after_bootmem)
		adjust_range_page_size_mask(mr, nr_range);

	/* Neighbours of one page size become one piece. */
	for (i = 0; nr_range > 1 && i < nr_range - 1; i++) {
		unsigned long old_start;

		if (mr[i].end != mr[i + 1].start || mr[i].page_size_mask != mr[i + 1].page_size_mask)
			continue;
		old_start = mr[i].start;
		memmove(&mr[i], &mr[i + 1], (nr_range - 1 - i) * sizeof(struct map_range));
		mr[i--].start = old_start;
		nr_range--;
	}

	for (i = 0; i < nr_range; i++)
		pr_debug(" [mem %#010lx-%#010lx] page %s\n", mr[i].start, mr[i].end - 1, page_size_string(&mr[i]));
	return nr_range;
}

static void add_pfn_range_mapped(unsigned long start_pfn, unsigned long end_pfn)
{
	nr_pfn_mapped = add_range_with_merge(pfn_mapped, E820_MAX_ENTRIES, nr_pfn_mapped, start_pfn, end_pfn);
	nr_pfn_mapped = clean_sort_range(pfn_mapped, E820_MAX_ENTRIES);

	max_pfn_mapped = max(max_pfn_mapped, end_pfn);
	if (start_pfn < (1UL << (32 - PAGE_SHIFT)))
		max_low_pfn_mapped = max(max_low_pfn_mapped, min(end_pfn, 1UL << (32 - PAGE_SHIFT)));
}

bool pfn_range_is_mapped(unsigned long start_pfn, unsigned long end_pfn)
{
	for (int i = 0; i < nr_pfn_mapped; i++)
		if (start_pfn >= pfn_mapped[i].start && end_pfn <= pfn_mapped[i].end)
			return true;
	return false;
}

unsigned long init_memory_mapping(unsigned long start, unsigned long end, pgprot_t prot)
{
	struct map_range mr[NR_RANGE_MR];
	unsigned long ret = 0;
	int nr_range;

	pr_debug("init_memory_mapping: [mem %#010lx-%#010lx]\n", start, end - 1);

	memset(mr, 0, sizeof(mr));
	nr_range = split_mem_range(mr, 0, start, end);

	for (int i = 0; i < nr_range; i++)
		ret = kernel_physical_mapping_init(mr[i].start, mr[i].end, mr[i].page_size_mask, prot);

	/* Nothing split out: nothing mapped, nothing recorded. */
	if (!nr_range)
		return 0;
	add_pfn_range_mapped(start >> PAGE_SHIFT, ret >> PAGE_SHIFT);
	return ret >> PAGE_SHIFT;
}

/* ---- zones ---- */

void __init zone_sizes_init(void)
{
	unsigned long max_zone_pfns[MAX_NR_ZONES];

	memset(max_zone_pfns, 0, sizeof(max_zone_pfns));
	max_zone_pfns[ZONE_DMA] = min(PFN_DOWN(SZ_16M), max_low_pfn);
	max_zone_pfns[ZONE_DMA32] = min(PFN_DOWN(SZ_4G), max_low_pfn);
	max_zone_pfns[ZONE_NORMAL] = max_low_pfn;
	free_area_init(max_zone_pfns);
}

/* ---- start-up ---- */

void __init paging_init(void)
{
	sparse_init();
	/* Node 0's default memory states give way to what zone set-up
	 * finds. */
	node_clear_state(0, N_MEMORY);
	node_clear_state(0, N_NORMAL_MEMORY);
	zone_sizes_init();
}

void __init mem_init(void)
{
	/* The IOMMU's bounce buffers are set aside here once they exist. */
	memblock_free_all();
	after_bootmem = 1;
	x86_init.hyper.init_after_bootmem();
	/* The boot-memory info pages and the vmalloc page tables join here
	 * with their subsystems. */
}

} // extern "C"

/* ---- executable memory ---- */

/* Every type lies in the module area, within reach of a 32-bit
 * displacement from the image; its start moves by a random number of
 * pages when the kernel's addresses are randomised. */
static struct execmem_info x86_execmem_info;

struct execmem_info *__init execmem_arch_setup(void)
{
	unsigned long offset = 0;

	if (kaslr_memory_enabled())
		offset = ((kaslr_get_random_long("Module") % 1024) + 1) * PAGE_SIZE;
	x86_execmem_info.ranges[EXECMEM_DEFAULT] = (struct execmem_range){
		.start = MODULES_VADDR + offset,
		.end = MODULES_END,
		.pgprot = PAGE_KERNEL,
		.alignment = PAGE_SIZE,
		.flags = EXECMEM_KASAN_SHADOW,
	};
	return &x86_execmem_info;
}
