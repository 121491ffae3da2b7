// The simulated physical memory of host tests and the memory core's boot
// over it, in the order start-up runs it.
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>

#include <host/sim_memory.h>
#include <host/memblock_state.h>

#include <arch/pgtable.h>
#include <korvu/gfp.h>
#include <korvu/memblock.h>
#include <korvu/mm.h>

#include "../../../mm/internal.h"
#include "../../../mm/slab.h"

extern "C" {
void initmem_init(void);
int numa_init(int (*init_func)(void));
}

SimulatedMemory::SimulatedMemory(std::vector<SimRange> ram, std::vector<SimRange> reserved)
	: ram_(std::move(ram)), reserved_(std::move(reserved))
{
	u64 end = 0;

	for (const SimRange &r : ram_)
		if (r.end > end)
			end = r.end;
	/* Whole sections, so that every record the map may touch exists. */
	arena_size_ = (end + (128UL << 20) - 1) & ~((128UL << 20) - 1);
	void *a = mmap(nullptr, arena_size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
		       -1, 0);
	if (a == MAP_FAILED)
		abort();
	arena_ = (char *)a;

	unsigned long nr_pages = arena_size_ >> PAGE_SHIFT;
	memmap_size_ = nr_pages * sizeof(struct page);
	void *m = mmap(nullptr, memmap_size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
		       -1, 0);
	if (m == MAP_FAILED)
		abort();
	memmap_ = (struct page *)m;

	/* The host program's own boot memory, put back when the simulation
	 * ends: other tests of the program may still use what it handed
	 * out. */
	saved_ = new memblock_state;
	memblock_save_state(saved_);

	host_mm_reset();
	/* The program's slabs stay where they are until its memory is back. */
	slab_host_suspended = true;
	page_offset_base = (unsigned long)arena_;
	host_set_memmap(memmap_, 0, nr_pages);
}

SimulatedMemory::~SimulatedMemory()
{
	host_mm_reset();
	host_set_memmap(nullptr, 0, 0);
	page_offset_base = 0;

	memblock_restore_state(saved_);
	delete saved_;
	munmap(memmap_, memmap_size_);
	munmap(arena_, arena_size_);
	host_boot_default_memory();
}

void SimulatedMemory::setup_memblock()
{
	u64 end = 0;

	for (const SimRange &r : ram_) {
		memblock_add(r.start, r.end - r.start);
		if (r.end > end)
			end = r.end;
	}
	for (const SimRange &r : reserved_)
		memblock_reserve(r.start, r.end - r.start);
	memblock_allow_resize();
	memblock_trim_memory(PAGE_SIZE);
	max_pfn = end >> PAGE_SHIFT;
	max_possible_pfn = max_pfn;
	max_low_pfn = max_pfn;
	memblock_set_current_limit(end);
}

void SimulatedMemory::boot_zones(int (*numa_init_func)(void))
{
	setup_memblock();
	if (numa_init_func)
		numa_init(numa_init_func);
	else
		initmem_init();
	paging_init();
}

void SimulatedMemory::boot(int (*numa_init_func)(void))
{
	boot_zones(numa_init_func);
	boot_core();
}

void SimulatedMemory::boot_core() { host_boot_memory_core(); }
