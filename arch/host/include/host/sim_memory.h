/* Host tests: a simulated physical memory and the boot of the memory core
 * over it.
 *
 * Simulated physical address P lives at arena + P (the host's direct
 * mapping), and the page records of every section covering the arena live
 * in an array the map points into. Creating an instance resets the memory
 * core's state; destroying it restores the host's identity mapping and
 * boots the program's default page allocator again. */
#pragma once

#include <vector>

#include <korvu/types.h>

struct page;
struct memblock_state;

struct SimRange {
	u64 start;
	u64 end;
};

/* One call of kernel_physical_mapping_init seen on the host. */
struct HostMapping {
	unsigned long start;
	unsigned long end;
	unsigned long page_size_mask;
};

class SimulatedMemory {
public:
	/* RAM ranges of the firmware map and the ranges reserved in them. */
	explicit SimulatedMemory(std::vector<SimRange> ram, std::vector<SimRange> reserved = {});
	~SimulatedMemory();
	SimulatedMemory(const SimulatedMemory &) = delete;
	SimulatedMemory &operator=(const SimulatedMemory &) = delete;

	/* memblock holds the RAM and the reservations; nothing else runs. */
	void setup_memblock();
	/* The whole boot of the memory core up to a running page allocator,
	 * in start-up order; numa_init_func describes the nodes (one fake
	 * node when none is given). */
	void boot(int (*numa_init_func)(void) = nullptr);
	/* The steps of boot() up to and including zone set-up. */
	void boot_zones(int (*numa_init_func)(void) = nullptr);
	/* The rest of boot() after boot_zones(). */
	void boot_core();

	char *phys(u64 addr) const { return arena_ + addr; }

private:
	std::vector<SimRange> ram_;
	std::vector<SimRange> reserved_;
	char *arena_ = nullptr;
	u64 arena_size_ = 0;
	struct page *memmap_ = nullptr;
	size_t memmap_size_ = 0;
	struct memblock_state *saved_ = nullptr;
};

/* The memory core back to the values the image boots with, and no mapping
 * call seen. */
void host_mm_reset();
/* The memory core's start after zone set-up, in start-up order, up to a
 * running page allocator. */
void host_boot_memory_core();
/* (Re)boots the page allocator every host program starts with, over memory
 * of its own; memblock is left as it was. */
void host_boot_default_memory();
void host_set_memmap(struct page *map, unsigned long start_pfn, unsigned long end_pfn);
const std::vector<HostMapping> &host_mapping_calls();
void host_clear_mapping_calls();
