// The host's stand-ins for the memory hardware: the page-record map lives
// in an ordinary array the test provides, page tables do not exist (the
// direct mapping is the test's arena), and the processor state the
// direct-mapping code sets is ignored.
#include <cstdlib>
#include <cstring>
#include <link.h>
#include <sys/mman.h>
#include <vector>

#include <host/sim_memory.h>

#include <host/leak_checks.h>
#include <host/memblock_state.h>
#include <host/percpu.h>

#include <arch/pgtable.h>
#include <arch/sections.h>
#include <arch/setup.h>
#include <korvu/gfp.h>
#include <korvu/memblock.h>
#include <korvu/memory.h>
#include <korvu/mm.h>
#include <korvu/printk.h>
#include <korvu/vmstat.h>

#include "../../mm/internal.h"
#include "../../mm/percpu-internal.h"
#include "../../mm/slab.h"

extern "C" {

/* Host memory never goes on or off line: nobody is told of it. */
int register_memory_notifier(struct notifier_block *nb) { return 0; }
/* The host has no memory-model mapping of its own: records are wherever
 * the test's array is. */
unsigned long vmemmap_base;
void initmem_init(void);
/* The test's arena is ordinary memory: no string-instruction forms. */
void clear_page(void *page) { memset(page, 0, PAGE_SIZE); }
}

namespace {

/* Every host program starts like a booted machine: boot memory that
 * memblock hands out, and a page allocator over memory of its own.
 * Physical addresses are host addresses here. */
struct DefaultBootMemory {
	static constexpr size_t size = 32UL << 20;

	DefaultBootMemory()
	{
		void *p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
			       -1, 0);

		if (p == MAP_FAILED)
			abort();
		memblock_add((unsigned long)p, size);
		memblock_allow_resize();
		host_boot_default_memory();
	}
};

struct page *host_memmap;
unsigned long host_memmap_start, host_memmap_end;
std::vector<HostMapping> mapping_calls;
} // namespace

/*
 * The memory of the default page allocator: one section at a fixed address
 * below the highest physical address the memory model covers (ordinary
 * host mappings lie above it). Its records are an array of their own.
 */
static constexpr unsigned long default_section_size = 1UL << SECTION_SIZE_BITS;
static constexpr unsigned long default_ram_size = default_section_size;
static char *default_ram;
static struct page *default_memmap;

static void map_default_memory(void)
{
	size_t memmap_size = (default_section_size >> PAGE_SHIFT) * sizeof(struct page);

	for (unsigned long base = 0x200000000000UL; base < (1UL << MAX_PHYSMEM_BITS_L4); base += 1UL << 40) {
		void *p = mmap((void *)base, default_ram_size, PROT_READ | PROT_WRITE,
			       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);

		if (p == MAP_FAILED)
			continue;
		if (p != (void *)base) {
			munmap(p, default_ram_size);
			continue;
		}
		default_ram = (char *)p;
		break;
	}

	void *m = mmap(nullptr, memmap_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1,
		       0);
	if (!default_ram || m == MAP_FAILED)
		abort();
	default_memmap = (struct page *)m;
	slab_host_mem_start = (unsigned long)default_ram;
	slab_host_mem_end = slab_host_mem_start + default_ram_size;
	slab_host_memmap = default_memmap;
}

/*
 * Pages of the program's memory that are handed out (slabs, large kmalloc
 * blocks, pages tests keep) outlive a reboot of that memory: they are
 * reserved for the boot and get their records back afterwards.
 */
struct kept_pages {
	unsigned long pfn;
	std::vector<struct page> records;
};

static std::vector<kept_pages> keep_allocated_pages(unsigned long start_pfn, unsigned long end_pfn)
{
	std::vector<kept_pages> kept;
	unsigned long pfn = start_pfn;

	while (pfn < end_pfn) {
		struct page *page = &default_memmap[pfn - start_pfn];
		unsigned long n = 1;

		if (page_ref_count(page) > 0 && !PageReserved(page) && !PageTail(page)) {
			if (PageHead(page))
				n = 1UL << compound_order(page);
			n = min(n, end_pfn - pfn);
			if (!kept.empty() && kept.back().pfn + kept.back().records.size() == pfn)
				kept.back().records.insert(kept.back().records.end(), page, page + n);
			else
				kept.push_back({pfn, std::vector<struct page>(page, page + n)});
		}
		pfn += n;
	}
	return kept;
}

static void restore_kept_pages(const std::vector<kept_pages> &kept, unsigned long start_pfn)
{
	for (const kept_pages &k : kept) {
		memcpy(&default_memmap[k.pfn - start_pfn], k.records.data(), k.records.size() * sizeof(struct page));
		for (size_t i = 0; i < k.records.size(); i++) {
			struct page *page = &default_memmap[k.pfn - start_pfn + i];

			if (PageSlab(page))
				slab_account_kept((struct slab *)page);
		}
	}
}

void memblock_save_state(struct memblock_state *st)
{
	st->mb = memblock;
	memcpy(st->memory, memblock_memory_init_regions, sizeof(st->memory));
	memcpy(st->reserved, memblock_reserved_init_regions, sizeof(st->reserved));
	st->memory_list = memblock_memory;
	st->can_resize = memblock_can_resize;
	st->memory_in_slab = memblock_memory_in_slab;
	st->reserved_in_slab = memblock_reserved_in_slab;
}

void memblock_restore_state(const struct memblock_state *st)
{
	memblock = st->mb;
	memcpy(memblock_memory_init_regions, st->memory, sizeof(st->memory));
	memcpy(memblock_reserved_init_regions, st->reserved, sizeof(st->reserved));
	memblock_memory = st->memory_list;
	memblock_can_resize = st->can_resize;
	memblock_memory_in_slab = st->memory_in_slab;
	memblock_reserved_in_slab = st->reserved_in_slab;
}

void host_boot_memory_core()
{
	/* The boot page sets are static per-CPU variables, of which the host
	 * keeps processor 0's copy only: the others' offsets lead into their
	 * units of the per-CPU allocator, and from a global into whatever lies
	 * that far beyond it. Only processor 0's are set up, whatever
	 * processors a program made possible before. */
	struct cpumask possible = *cpu_possible_mask;

	cpumask_copy(&__cpu_possible_mask, cpumask_of(0));
	mm_core_init();
	cpumask_copy(&__cpu_possible_mask, &possible);
	setup_per_cpu_pageset();
	gfp_allowed_mask = __GFP_BITS_MASK;
	init_mm_internals();
	page_alloc_init_late();
	init_per_zone_wmark_min();
}

void host_boot_default_memory()
{
	static struct memblock_state saved;
	unsigned long start, end;

	if (!default_ram)
		map_default_memory();
	start = (unsigned long)default_ram;
	end = start + default_ram_size;

	/* memblock keeps the program's boot memory for later users; the
	 * default machine boots over its own. */
	memblock_save_state(&saved);

	static bool booted;
	std::vector<kept_pages> kept;

	if (booted)
		kept = keep_allocated_pages(PFN_DOWN(start), PFN_DOWN(end));

	host_mm_reset();
	page_offset_base = 0;
	host_set_memmap(default_memmap, PFN_DOWN(start), PFN_DOWN(start) + (default_section_size >> PAGE_SHIFT));

	/* The boot in start-up order, with one fake node, quietly: every
	 * program runs it. */
	int loglevel = console_loglevel;

	console_loglevel = 0;
	memblock_add(start, default_ram_size);
	memblock_allow_resize();
	for (const kept_pages &k : kept)
		memblock_reserve(PFN_PHYS(k.pfn), k.records.size() * PAGE_SIZE);
	max_pfn = max_possible_pfn = max_low_pfn = PFN_DOWN(end);
	memblock_set_current_limit(end);
	initmem_init();
	paging_init();
	pcpu_host_setup_first_chunk();
	/* The first boot starts the object allocator over this memory; a
	 * reboot keeps it, once its slab pages have their records back. */
	if (!booted)
		slab_host_suspended = false;
	host_boot_memory_core();
	restore_kept_pages(kept, PFN_DOWN(start));
	slab_host_suspended = false;
	booted = true;
	console_loglevel = loglevel;

#ifdef HOST_LEAK_CHECKS
	/* The node record points to per-CPU records on the heap; the leak
	 * checker scans it (and not the rest of the memory). */
	static void *root;

	if (root)
		__lsan_unregister_root_region(root, sizeof(pg_data_t));
	root = NODE_DATA(0);
	__lsan_register_root_region(root, sizeof(pg_data_t));
#endif

	memblock_restore_state(&saved);
	/* Later memblock users of the program see early boot again: the
	 * object allocator goes on over its slabs but counts as down. */
	slab_set_defaults();
	mapping_calls.clear();
}

void host_set_memmap(struct page *map, unsigned long start_pfn, unsigned long end_pfn)
{
	host_memmap = map;
	host_memmap_start = start_pfn;
	host_memmap_end = end_pfn;
	vmemmap_base = map ? (unsigned long)(map - start_pfn) : 0;
}

const std::vector<HostMapping> &host_mapping_calls() { return mapping_calls; }
void host_clear_mapping_calls() { mapping_calls.clear(); }

extern "C" {

/* The records of a range are mapped when the test's array covers it. */
struct page *__populate_section_memmap(unsigned long pfn, unsigned long nr_pages, int nid, void *altmap,
				       void *pgmap)
{
	if (!host_memmap || pfn < host_memmap_start || pfn + nr_pages > host_memmap_end)
		return nullptr;
	return pfn_to_page(pfn);
}

unsigned long kernel_physical_mapping_init(unsigned long paddr_start, unsigned long paddr_end,
					   unsigned long page_size_mask, pgprot_t prot)
{
	mapping_calls.push_back({paddr_start, paddr_end, page_size_mask});
	return paddr_end;
}

void cr4_set_bits_and_update_boot(unsigned long mask) {}
void load_kernel_page_tables(void) {}

/* There is no break area on the host. */
void *extend_brk(size_t size, size_t align) { return nullptr; }

/* The host program's read-only data, read from its own program headers
 * once: every segment mapped neither writable nor executable, the part
 * made read-only after relocation, and the part of an executable segment
 * from the C library's .fini section on. Linkers differ in where they
 * put the read-only data: gold keeps it in the text's segment after
 * .fini, the default linker and LLVM's in segments of its own, LLVM's
 * before the text. */
extern "C" void _fini(void);
extern char __data_start[];

namespace {
struct ro_ranges {
	unsigned long start[16], end[16];
	int n;
};

int collect_ro_ranges(struct dl_phdr_info *info, size_t, void *data)
{
	auto *r = static_cast<ro_ranges *>(data);
	const unsigned long fini = (unsigned long)&_fini;

	for (int i = 0; i < info->dlpi_phnum && r->n < 16; i++) {
		const ElfW(Phdr) &ph = info->dlpi_phdr[i];
		unsigned long start = info->dlpi_addr + ph.p_vaddr, end = start + ph.p_memsz;

		if (ph.p_type == PT_LOAD && (ph.p_flags & PF_W))
			continue;
		if (ph.p_type == PT_LOAD && (ph.p_flags & PF_X)) {
			if (fini < start || fini >= end)
				continue;
			start = fini;
		} else if (ph.p_type != PT_LOAD && ph.p_type != PT_GNU_RELRO) {
			continue;
		}
		r->start[r->n] = start;
		r->end[r->n++] = end;
	}
	return 1; /* the program itself comes first: nothing after it */
}

const ro_ranges &program_ro_ranges()
{
	static const ro_ranges ranges = [] {
		ro_ranges r{};
		dl_iterate_phdr(collect_ro_ranges, &r);
		return r;
	}();
	return ranges;
}
} // namespace

bool is_kernel_rodata(unsigned long x)
{
	const ro_ranges &r = program_ro_ranges();

	for (int i = 0; i < r.n; i++)
		if (x >= r.start[i] && x < r.end[i])
			return true;
	return false;
}

/* The program's writable data and its zero-initialised part run from the
 * start of the data to the end mark. */
extern char _end[];

bool is_kernel_core_data(unsigned long x)
{
	return x >= (unsigned long)__data_start && x < (unsigned long)_end;
}

/* The memory report counts no image: the program's own sections are not
 * the kernel's. */
struct image_sizes kernel_image_sizes(void) { return {}; }

/* A host program has no statistics workers: it folds on demand only, as
 * if this CPU's work were always queued. */
bool vmstat_work_pending(void) { return true; }
void vmstat_work_init(void) {}
void vmstat_work_start(void) {}

} // extern "C"

void host_mm_reset()
{
	mm_set_defaults();
	mapping_calls.clear();
}

/* The program starts like the image, from the boot values of the memory
 * core, before any other initialiser of the program can use it. */
__attribute__((constructor(101))) static void boot_values() { mm_set_defaults(); }

/* Constructed last in this file: everything above is ready by then. */
static DefaultBootMemory default_boot_memory;
