// The host's stand-ins for the memory hardware: the page-record map lives
// in an ordinary array the test provides, page tables do not exist (the
// direct mapping is the test's arena), and the processor state the
// direct-mapping code sets is ignored.
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>
#include <vector>

#include <host/sim_memory.h>

#if defined(__SANITIZE_ADDRESS__)
#define HOST_LEAK_CHECKS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define HOST_LEAK_CHECKS 1
#endif
#endif
#ifdef HOST_LEAK_CHECKS
#include <sanitizer/lsan_interface.h>
#endif

#include <arch/e820_types.h>
#include <arch/pgtable.h>
#include <arch/setup.h>
#include <korvu/gfp.h>
#include <korvu/jump_label.h>
#include <korvu/memblock.h>
#include <korvu/mm.h>
#include <korvu/numa_memblks.h>
#include <korvu/printk.h>
#include <korvu/range.h>
#include <korvu/vmstat.h>

#include "../../mm/internal.h"
#include "../../mm/percpu-internal.h"
#include "../../mm/slab.h"

extern "C" {
unsigned long vmemmap_base;

extern int reset_managed_pages_done;
extern int memblock_memory_in_slab, memblock_reserved_in_slab;
extern unsigned long arch_zone_lowest_possible_pfn[MAX_NR_ZONES];
extern unsigned long arch_zone_highest_possible_pfn[MAX_NR_ZONES];
extern unsigned long zone_movable_pfn[MAX_NUMNODES];
extern unsigned long required_kernelcore, required_kernelcore_percent;
extern unsigned long required_movablecore, required_movablecore_percent;
extern int hashdist;
extern int numa_off;
extern int slab_state;
extern unsigned int page_size_mask;
extern int nr_pfn_mapped;
extern struct range pfn_mapped[E820_MAX_ENTRIES];
extern unsigned long min_pfn_mapped;
extern unsigned long page_offset_base;
void initmem_init(void);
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
				slab_host_account((struct slab *)page);
		}
	}
}

void host_boot_memory_core()
{
	mm_core_init();
	setup_per_cpu_pageset();
	gfp_allowed_mask = __GFP_BITS_MASK;
	init_mm_internals();
	page_alloc_init_late();
	init_per_zone_wmark_min();
}

void host_boot_default_memory()
{
	struct saved {
		struct memblock mb;
		struct memblock_region memory[INIT_MEMBLOCK_REGIONS];
		struct memblock_region reserved[INIT_MEMBLOCK_RESERVED_REGIONS];
		int can_resize, memory_in_slab, reserved_in_slab;
	};
	static struct saved saved;
	unsigned long start, end;

	if (!default_ram)
		map_default_memory();
	start = (unsigned long)default_ram;
	end = start + default_ram_size;

	/* memblock keeps the program's boot memory for later users; the
	 * default machine boots over its own. */
	saved.mb = memblock;
	memcpy(saved.memory, memblock_memory_init_regions, sizeof(saved.memory));
	memcpy(saved.reserved, memblock_reserved_init_regions, sizeof(saved.reserved));
	saved.can_resize = memblock_can_resize;
	saved.memory_in_slab = memblock_memory_in_slab;
	saved.reserved_in_slab = memblock_reserved_in_slab;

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

	memblock = saved.mb;
	memcpy(memblock_memory_init_regions, saved.memory, sizeof(saved.memory));
	memcpy(memblock_reserved_init_regions, saved.reserved, sizeof(saved.reserved));
	memblock_can_resize = saved.can_resize;
	memblock_memory_in_slab = saved.memory_in_slab;
	memblock_reserved_in_slab = saved.reserved_in_slab;
	/* Later memblock users of the program see early boot again. */
	slab_state = 0;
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

} // extern "C"

void host_mm_reset()
{
	/* The per-CPU records of a previous boot came from the object
	 * allocator. */
	for (struct pglist_data *pgdat : node_data) {
		if (!pgdat)
			continue;
		for (struct zone &z : pgdat->node_zones) {
			if (z.per_cpu_pageset && z.per_cpu_pageset != &boot_pageset)
				free_percpu(z.per_cpu_pageset);
			if (z.per_cpu_zonestats && z.per_cpu_zonestats != &boot_zonestats)
				free_percpu(z.per_cpu_zonestats);
		}
		if (pgdat->per_cpu_nodestats && pgdat->per_cpu_nodestats != &boot_nodestats)
			free_percpu(pgdat->per_cpu_nodestats);
	}

	memset(memblock_memory_init_regions, 0, sizeof(memblock_memory_init_regions));
	memset(memblock_reserved_init_regions, 0, sizeof(memblock_reserved_init_regions));
	memblock.bottom_up = false;
	memblock.current_limit = MEMBLOCK_ALLOC_ANYWHERE;
	memblock.memory = {0, INIT_MEMBLOCK_REGIONS, 0, memblock_memory_init_regions, "memory"};
	memblock.reserved = {0, INIT_MEMBLOCK_RESERVED_REGIONS, 0, memblock_reserved_init_regions, "reserved"};
	memblock_memory = &memblock.memory;
	memblock_debug = 0;
	memblock_can_resize = 0;
	system_has_some_mirror = false;
	movable_node_enabled = false;
	memblock_memory_in_slab = memblock_reserved_in_slab = 0;
	reset_managed_pages_done = 0;
	max_pfn = max_low_pfn = max_possible_pfn = min_low_pfn = 0;

	mem_section = nullptr;
	__highest_present_section_nr = 0;
	memset(node_data, 0, sizeof(node_data));
	for (auto &state : node_states)
		nodes_clear(state);
	for (int s : {N_POSSIBLE, N_ONLINE, N_NORMAL_MEMORY, N_MEMORY, N_CPU})
		node_set(0, node_states[s]);
	nr_online_nodes = 1;
	nr_node_ids = MAX_NUMNODES;

	memset(&numa_meminfo, 0, sizeof(numa_meminfo));
	memset(&numa_reserved_meminfo, 0, sizeof(numa_reserved_meminfo));
	nodes_clear(numa_nodes_parsed);
	numa_distance = nullptr;
	numa_distance_cnt = 0;
	numa_off = 0;

	memset(arch_zone_lowest_possible_pfn, 0, sizeof(unsigned long) * MAX_NR_ZONES);
	memset(arch_zone_highest_possible_pfn, 0, sizeof(unsigned long) * MAX_NR_ZONES);
	memset(zone_movable_pfn, 0, sizeof(unsigned long) * MAX_NUMNODES);
	required_kernelcore = required_kernelcore_percent = 0;
	required_movablecore = required_movablecore_percent = 0;
	mirrored_kernelcore = false;
	nr_kernel_pages = nr_all_pages = 0;
	highest_memmap_pfn = 0;
	hashdist = 1;
	after_bootmem = 0;
	early_pfnnid_cache = {};
	static_branch_enable(&deferred_pages);

	atomic_long_set(&_totalram_pages, 0);
	page_group_by_mobility_disabled = 0;
	gfp_allowed_mask = 0x1FFF33F;
	percpu_pagelist_high_fraction = 0;
	min_free_kbytes = 1024;
	user_min_free_kbytes = -1;
	watermark_scale_factor = 10;
	watermark_boost_factor = 15000;
	static const int ratios[MAX_NR_ZONES] = {256, 256, 32, 0, 0};
	memcpy(sysctl_lowmem_reserve_ratio, ratios, sizeof(ratios));
	totalreserve_pages = 0;
	policy_zone = ZONE_DMA;

	for (auto &x : vm_zone_stat)
		atomic_long_set(&x, 0);
	for (auto &x : vm_node_stat)
		atomic_long_set(&x, 0);
	for (auto &x : vm_numa_event)
		atomic_long_set(&x, 0);
	memset(&vm_event_states, 0, sizeof(vm_event_states));
	atomic_long_set(&nr_memmap_pages, 0);
	atomic_long_set(&nr_memmap_boot_pages, 0);
	slab_state = 0;

	page_size_mask = 0;
	nr_pfn_mapped = 0;
	memset(pfn_mapped, 0, sizeof(pfn_mapped));
	max_pfn_mapped = max_low_pfn_mapped = 0;
	min_pfn_mapped = 0;
	mapping_calls.clear();
}

/* Constructed last in this file: everything above is ready by then. */
static DefaultBootMemory default_boot_memory;
