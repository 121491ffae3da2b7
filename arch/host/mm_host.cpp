// The host's stand-ins for the memory hardware: the page-record map lives
// in an ordinary array the test provides, page tables do not exist (the
// direct mapping is the test's arena), and the processor state the
// direct-mapping code sets is ignored.
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>
#include <vector>

#include <host/sim_memory.h>

#include <arch/pgtable.h>
#include <arch/setup.h>
#include <korvu/gfp.h>
#include <korvu/jump_label.h>
#include <korvu/memblock.h>
#include <korvu/mm.h>
#include <korvu/numa_memblks.h>
#include <korvu/range.h>
#include <korvu/vmstat.h>

#include "../../mm/internal.h"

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
extern struct range pfn_mapped[3200];
extern unsigned long min_pfn_mapped;
}

namespace {

/* Every host program starts like a booted machine: boot memory that
 * memblock hands out. Physical addresses are host addresses here. */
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
	}
} default_boot_memory;

struct page *host_memmap;
unsigned long host_memmap_start, host_memmap_end;
std::vector<HostMapping> mapping_calls;
} // namespace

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

void cr4_set_bits(unsigned long mask) {}
void cr4_set_bits_and_update_boot(unsigned long mask) {}
void load_kernel_page_tables(void) {}
u32 x86_microcode_revision(void) { return 0; }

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
