// The memory behind per-CPU chunks on the machine.
//
// The first chunk is boot memory: embedded in the direct mapping, one
// allocation per group of processors, or assembled page by page in an
// early vmalloc area. Chunks made later are congruent sets of vmalloc
// areas (one per group, at the first chunk's group offsets); pages are
// allocated and mapped into every unit when a range is populated, and each
// page records its chunk so that a free can find it.
#define pr_fmt(fmt) "percpu: " fmt

#include <arch/page.h>
#include <arch/pgtable.h>
#include <arch/tlbflush.h>
#include <korvu/bug.h>
#include <korvu/cpumask.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/gfp.h>
#include <korvu/kernel.h>
#include <korvu/memblock.h>
#include <korvu/mm.h>
#include <korvu/mmzone.h>
#include <korvu/nodemask.h>
#include <korvu/numa.h>
#include <korvu/panic.h>
#include <korvu/printk.h>
#include <korvu/sprintf.h>
#include <korvu/string.h>
#include <korvu/topology.h>
#include <korvu/vmalloc.h>

#include "percpu-internal.h"

/* First-chunk memory stays clear of the ISA DMA range. */
#define PCPU_FC_MIN_ADDR (16UL << 20)

extern "C" {

// Failure comes back as null. pcpu_boot_alloc_or_panic turns that into a panic, while
// pcpu_alloc_alloc_info and the embedding hand it on as an error. Release needs the size again,
// which is why an alloc info carries its own.
void *pcpu_boot_alloc(size_t size, size_t align) { return memblock_alloc(size, align); }
void pcpu_boot_free(void *ptr, size_t size) { memblock_free(ptr, size); }

// Takes a processor's share of the first chunk from its own node when that node is known and
// usable, and otherwise from memory with no node preference. Both paths stay above
// PCPU_FC_MIN_ADDR. A null result is returned as it is, and the caller has to unwind.
void *pcpu_fc_alloc(unsigned int cpu, size_t size, size_t align, pcpu_fc_cpu_to_node_fn_t *cpu_to_nd_fn)
{
	int node = NUMA_NO_NODE;
	void *ptr;

	if (cpu_to_nd_fn)
		node = cpu_to_nd_fn((int)cpu);

	// NUMA_NO_NODE is ruled out first, so the marker is not used as a node number by the two tests
	// after it.
	if (node == NUMA_NO_NODE || !node_online(node) || !NODE_DATA(node)) {
		ptr = memblock_alloc_from(size, align, PCPU_FC_MIN_ADDR);
		pr_info("cpu %d has no node %d or node-local memory\n", cpu, node);
		pr_debug("per cpu data for cpu%d %zu bytes at 0x%llx\n", cpu, size,
			 ptr ? (unsigned long long)__pa(ptr) : 0ULL);
	} else {
		ptr = memblock_alloc_try_nid(size, align, PCPU_FC_MIN_ADDR, MEMBLOCK_ALLOC_ACCESSIBLE, node);
		pr_debug("per cpu data for cpu%d %zu bytes on node%d at 0x%llx\n", cpu, size, node,
			 ptr ? (unsigned long long)__pa(ptr) : 0ULL);
	}
	return ptr;
}

void pcpu_fc_free(void *ptr, size_t size) { memblock_free(ptr, size); }

char *pcpu_static_start(void) { return __per_cpu_start; }
size_t pcpu_static_size(void) { return (size_t)(__per_cpu_end - __per_cpu_start); }
const void *pcpu_static_image(void) { return __per_cpu_load; }

// One byte less than 12800 TiB with five page-table levels, or than 32 TiB with four. The
// embedding accepts a group span of up to three quarters of this, so about 24 TiB with four
// levels.
unsigned long pcpu_vmalloc_size(void)
{
	return pgtable_l5_enabled() ? (12800UL << 40) - 1 : (32UL << 40) - 1;
}

} // extern "C"

/* ---- Pages of run-time chunks -------------------------------------------- */

static int pcpu_page_idx(unsigned int cpu, int page_idx) { return pcpu_unit_map[cpu] * pcpu_unit_pages + page_idx; }

// Written once the page is mapped and read back through pcpu_mapped_chunk when an address has to
// be traced to its chunk. Pages of the first chunk don't get it here; that chunk is recognised by
// its address range.
static void pcpu_set_page_chunk(struct page *page, struct pcpu_chunk *chunk) { page->index = (unsigned long)chunk; }

static struct pcpu_chunk *pcpu_get_page_chunk(struct page *page) { return (struct pcpu_chunk *)page->index; }

/* The page pointers of every unit, allocated once; used only under
 * pcpu_alloc_mutex. */
static struct page **pcpu_get_pages(void)
{
	// Indexed by pcpu_page_idx, one stretch of pcpu_unit_pages entries per unit: with 8 pages a
	// unit, page 3 of unit 2 is entry 19. Entries outside the range being worked on are leftovers
	// from earlier calls. A failed allocation leaves the pointer null, so the next call tries
	// again.
	static struct page **pages;

	if (!pages)
		pages = (struct page **)pcpu_mem_zalloc(
			(size_t)pcpu_nr_units * pcpu_unit_pages * sizeof(pages[0]), GFP_KERNEL);
	return pages;
}

// Null entries are skipped, because depopulation stores one wherever it finds no page mapped.
static void pcpu_free_pages(struct page **pages, int page_start, int page_end)
{
	unsigned int cpu;

	for_each_possible_cpu(cpu) {
		for (int i = page_start; i < page_end; i++) {
			struct page *page = pages[pcpu_page_idx(cpu, i)];

			if (page)
				__free_page(page);
		}
	}
}

// All or nothing: either each possible processor has a page for the whole range, or what was taken
// is freed and -ENOMEM returned. Pages come from the processor's own node.
static int pcpu_alloc_pages(struct page **pages, int page_start, int page_end, gfp_t gfp)
{
	unsigned int cpu, tcpu;
	int i;

	// The pages are reached through the mapping made afterwards, so they may come from high
	// memory.
	gfp |= __GFP_HIGHMEM;
	for_each_possible_cpu(cpu) {
		for (i = page_start; i < page_end; i++) {
			struct page **pagep = &pages[pcpu_page_idx(cpu, i)];

			*pagep = alloc_pages_node(cpu_to_node((int)cpu), gfp, 0);
			if (!*pagep)
				goto err;
		}
	}
	return 0;

err:
	// At this point i is the page that failed for cpu, so only the pages before it are freed. The
	// loop below then frees the full range of the processors before cpu. For pages 2 to 4 failing
	// at page 4 of the third processor, that is 3 and 2 there, then 2 to 4 of the first two.
	while (--i >= page_start)
		__free_page(pages[pcpu_page_idx(cpu, i)]);
	for_each_possible_cpu(tcpu) {
		if (tcpu == cpu)
			break;
		for (i = page_start; i < page_end; i++)
			__free_page(pages[pcpu_page_idx(tcpu, i)]);
	}
	return -ENOMEM;
}

static int __pcpu_map_pages(unsigned long addr, struct page **pages, int nr_pages)
{
	return vmap_pages_range_noflush(addr, addr + ((unsigned long)nr_pages << PAGE_SHIFT), PAGE_KERNEL, pages,
					PAGE_SHIFT);
}

static void __pcpu_unmap_pages(unsigned long addr, int nr_pages)
{
	vunmap_range_noflush(addr, addr + ((unsigned long)nr_pages << PAGE_SHIFT));
}

// The entries of one unit are adjacent in the array, so each processor's range is mapped with a
// single call on a slice of it.
static int pcpu_map_pages(struct pcpu_chunk *chunk, struct page **pages, int page_start, int page_end)
{
	unsigned int cpu, tcpu;
	int err = 0;

	for_each_possible_cpu(cpu) {
		err = __pcpu_map_pages((unsigned long)pcpu_chunk_addr(chunk, cpu, page_start),
				       &pages[pcpu_page_idx(cpu, page_start)], page_end - page_start);
		if (err < 0)
			goto err;
		for (int i = page_start; i < page_end; i++)
			pcpu_set_page_chunk(pages[pcpu_page_idx(cpu, i)], chunk);
	}
	return 0;

err:
	for_each_possible_cpu(tcpu) {
		if (tcpu == cpu)
			break;
		__pcpu_unmap_pages((unsigned long)pcpu_chunk_addr(chunk, tcpu, page_start), page_end - page_start);
	}
	// Translations of the units just unmapped may be cached, so they are flushed before
	// pcpu_populate_chunk frees the pages.
	pcpu_post_unmap_tlb_flush(chunk, page_start, page_end);
	return err;
}

extern "C" {

// Callers hold pcpu_alloc_mutex, which guards the page array, but not pcpu_lock, since allocating
// may sleep. The populated bitmap is not touched here: the caller records success with
// pcpu_chunk_populated after retaking the lock.
int pcpu_populate_chunk(struct pcpu_chunk *chunk, int page_start, int page_end, gfp_t gfp)
{
	struct page **pages = pcpu_get_pages();

	if (!pages)
		return -ENOMEM;
	if (pcpu_alloc_pages(pages, page_start, page_end, gfp))
		return -ENOMEM;
	if (pcpu_map_pages(chunk, pages, page_start, page_end)) {
		pcpu_free_pages(pages, page_start, page_end);
		return -ENOMEM;
	}
	/* New mappings need no flush. */
	return 0;
}

void pcpu_depopulate_chunk(struct pcpu_chunk *chunk, int page_start, int page_end)
{
	struct page **pages = pcpu_get_pages();
	unsigned int cpu;

	// A populated range went through pcpu_populate_chunk, so the array must exist by now.
	BUG_ON(!pages);
	for_each_possible_cpu(cpu) {
		for (int i = page_start; i < page_end; i++) {
			// The page table is the only record of which page backs a unit, so the pages are
			// collected before the entries are cleared.
			struct page *page = vmalloc_to_page(pcpu_chunk_addr(chunk, cpu, i));

			WARN_ON(!page);
			pages[pcpu_page_idx(cpu, i)] = page;
		}
		__pcpu_unmap_pages((unsigned long)pcpu_chunk_addr(chunk, cpu, page_start), page_end - page_start);
	}
	pcpu_free_pages(pages, page_start, page_end);
}

void pcpu_post_unmap_tlb_flush(struct pcpu_chunk *chunk, int page_start, int page_end)
{
	// One flush runs from the range in the lowest unit to its end in the highest, and so takes in
	// the units lying between them.
	flush_tlb_kernel_range((unsigned long)pcpu_chunk_addr(chunk, pcpu_low_unit_cpu, page_start),
			       (unsigned long)pcpu_chunk_addr(chunk, pcpu_high_unit_cpu, page_end));
}

// Returns a chunk with an address but no pages, on no slot list. The areas repeat the first
// chunk's group offsets, which lets the same pcpu_unit_offsets serve each chunk.
struct pcpu_chunk *pcpu_create_chunk(gfp_t gfp)
{
	struct pcpu_chunk *chunk;
	struct vm_struct **vms;

	chunk = pcpu_alloc_chunk(gfp);
	if (!chunk)
		return nullptr;

	vms = pcpu_get_vm_areas(pcpu_group_offsets, pcpu_group_sizes, pcpu_nr_groups, (size_t)pcpu_atom_size);
	if (!vms) {
		pcpu_free_chunk(chunk);
		return nullptr;
	}
	chunk->data = vms;
	// Area 0 lies at base plus group_offsets[0], which need not be zero, so the offset is taken
	// off again to get the base that unit offsets are added to.
	chunk->base_addr = (char *)vms[0]->addr - pcpu_group_offsets[0];
	return chunk;
}

void pcpu_destroy_chunk(struct pcpu_chunk *chunk)
{
	if (!chunk)
		return;
	if (chunk->data)
		pcpu_free_vm_areas((struct vm_struct **)chunk->data, pcpu_nr_groups);
	pcpu_free_chunk(chunk);
}

struct pcpu_chunk *pcpu_mapped_chunk(void *addr)
{
	struct page *page = vmalloc_to_page(addr);

	return page ? pcpu_get_page_chunk(page) : nullptr;
}

phys_addr_t per_cpu_ptr_to_phys(void *addr)
{
	unsigned long first_low, first_high;
	bool in_first_chunk = false;
	unsigned int cpu;

	/* The first chunk spans from the lowest to the highest unit. */
	first_low = (unsigned long)pcpu_base_addr + pcpu_unit_offsets[pcpu_low_unit_cpu];
	first_high = (unsigned long)pcpu_base_addr + pcpu_unit_offsets[pcpu_high_unit_cpu] +
		     ((unsigned long)pcpu_unit_pages << PAGE_SHIFT);
	// The span may have gaps between groups that belong to others, so being inside it is only a
	// first filter. The loop checks the units one by one.
	if ((unsigned long)addr >= first_low && (unsigned long)addr < first_high) {
		for_each_possible_cpu(cpu) {
			unsigned long start = (unsigned long)pcpu_base_addr + pcpu_unit_offsets[cpu];

			if ((unsigned long)addr >= start && (unsigned long)addr < start + pcpu_unit_size) {
				in_first_chunk = true;
				break;
			}
		}
	}

	// An embedded first chunk is in the direct mapping and converts by arithmetic. One assembled
	// page by page sits in the vmalloc area and, like later chunks, needs a page-table lookup.
	if (in_first_chunk && !is_vmalloc_addr(addr))
		return __pa(addr);
	return page_to_phys(vmalloc_to_page(addr)) + offset_in_page(addr);
}

} // extern "C"

/* ---- The first chunk, page by page --------------------------------------- */

static void *pcpu_pte_table_alloc(void)
{
	void *p = memblock_alloc(PAGE_SIZE, PAGE_SIZE);

	if (!p)
		panic("%s: Failed to allocate %zu bytes\n", "pcpu_populate_pte", (size_t)PAGE_SIZE);
	return p;
}

/* Makes sure every page-table level down to the page table exists for
 * addr; the entry itself is written by the mapping. */
static void pcpu_populate_pte(unsigned long addr)
{
	pgd_t *pgd = pgd_offset_k(addr);
	p4d_t *p4d;
	pud_t *pud;
	pmd_t *pmd;

	if (pgd_none(*pgd)) {
		set_pgd(pgd, __pgd(__pa(pcpu_pte_table_alloc()) | _KERNPG_TABLE));
		arch_sync_kernel_mappings(addr, addr + PAGE_SIZE);
	}
	p4d = p4d_offset(pgd, addr);
	if (p4d_none(*p4d)) {
		set_p4d(p4d, __p4d(__pa(pcpu_pte_table_alloc()) | _KERNPG_TABLE));
		arch_sync_kernel_mappings(addr, addr + PAGE_SIZE);
	}
	pud = pud_offset(p4d, addr);
	if (pud_none(*pud))
		set_pud(pud, __pud(__pa(pcpu_pte_table_alloc()) | _KERNPG_TABLE));
	pmd = pmd_offset(pud, addr);
	if (!pmd_present(*pmd))
		set_pmd(pmd, __pmd(__pa(pcpu_pte_table_alloc()) | _KERNPG_TABLE));
}

// Gathers single pages for each possible processor, maps them side by side into one early vmalloc
// area, copies the static image into each unit and hands the result to pcpu_setup_first_chunk. It
// returns an error if the layout or the pages can't be had, and panics if the page array or the
// mapping fails.
int pcpu_page_first_chunk(size_t reserved_size, pcpu_fc_cpu_to_node_fn_t *cpu_to_nd_fn)
{
	static struct vm_struct vm;
	struct pcpu_alloc_info *ai;
	char psize_str[16];
	int unit_pages;
	size_t pages_size;
	struct page **pages;
	int unit, i, j, rc = 0;
	int upa, nr_g0_units;
	unsigned int nr_possible = num_possible_cpus();

	snprintf(psize_str, sizeof(psize_str), "%luK", PAGE_SIZE >> 10);

	ai = pcpu_build_alloc_info(reserved_size, 0, PAGE_SIZE, nullptr);
	if (IS_ERR(ai))
		return (int)PTR_ERR(ai);
	// No distance function was passed, so the layout puts the processors in one group.
	BUG_ON(ai->nr_groups != 1);
	upa = (int)(ai->alloc_size / ai->unit_size);
	nr_g0_units = (int)(DIV_ROUND_UP(nr_possible, (unsigned int)upa) * (unsigned int)upa);
	if (WARN_ON(ai->groups[0].nr_units != nr_g0_units)) {
		pcpu_free_alloc_info(ai);
		return -EINVAL;
	}

	unit_pages = (int)(ai->unit_size >> PAGE_SHIFT);
	pages_size = ALIGN((size_t)unit_pages * nr_possible * sizeof(pages[0]), PAGE_SIZE);
	pages = (struct page **)memblock_alloc(pages_size, SMP_CACHE_BYTES);
	if (!pages)
		panic("%s: Failed to allocate %zu bytes\n", __func__, pages_size);

	j = 0;
	for (unit = 0; unit < (int)nr_possible; unit++) {
		unsigned int cpu = ai->groups[0].cpu_map[unit];

		for (i = 0; i < unit_pages; i++) {
			void *ptr = pcpu_fc_alloc(cpu, PAGE_SIZE, PAGE_SIZE, cpu_to_nd_fn);

			if (!ptr) {
				pr_warn("failed to allocate %s page for cpu%u\n", psize_str, cpu);
				goto enomem;
			}
			pages[j++] = virt_to_page(ptr);
		}
	}

	// The descriptor is static because the area outlives this function.
	vm.flags = VM_VMALLOC;
	vm.size = nr_possible * ai->unit_size;
	vm_area_register_early(&vm, PAGE_SIZE);

	for (unit = 0; unit < (int)nr_possible; unit++) {
		unsigned long unit_addr = (unsigned long)vm.addr + (unsigned long)unit * ai->unit_size;

		for (i = 0; i < unit_pages; i++)
			pcpu_populate_pte(unit_addr + ((unsigned long)i << PAGE_SHIFT));

		/* The tables exist now, so mapping cannot fail for want of
		 * memory. */
		rc = __pcpu_map_pages(unit_addr, &pages[unit * unit_pages], unit_pages);
		if (rc < 0)
			panic("failed to map percpu area, err=%d\n", rc);
		memcpy((void *)unit_addr, __per_cpu_load, ai->static_size);
	}

	pr_info("%d %s pages/cpu s%zu r%zu d%zu\n", unit_pages, psize_str, ai->static_size, ai->reserved_size,
		ai->dyn_size);

	pcpu_setup_first_chunk(ai, vm.addr);
	goto out_free_ar;

enomem:
	// j counts the pages obtained so far, so walking it down frees those and no others.
	while (--j >= 0)
		pcpu_fc_free(page_address(pages[j]), PAGE_SIZE);
	rc = -ENOMEM;
out_free_ar:
	memblock_free(pages, pages_size);
	pcpu_free_alloc_info(ai);
	return rc;
}
