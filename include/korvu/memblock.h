/* The boot-time memory allocator: the physical memory the firmware
 * reported and the ranges reserved in it, and allocations before the page
 * allocator exists. */
#pragma once

#include <korvu/types.h>

#define MEMBLOCK_LOW_LIMIT 0
#define MEMBLOCK_ALLOC_ACCESSIBLE 0
#define SMP_CACHE_BYTES 64

struct memblock_region {
	phys_addr_t base;
	phys_addr_t size;
};

struct memblock_type {
	unsigned long cnt;
	unsigned long max;
	struct memblock_region *regions;
	const char *name;
};

struct memblock {
	bool bottom_up;
	phys_addr_t current_limit;
	struct memblock_type memory;
	struct memblock_type reserved;
};

extern "C" {
extern struct memblock memblock;
/* Highest page frame of RAM, of RAM below 4 GiB, and of possible memory. */
extern unsigned long max_pfn, max_low_pfn, max_possible_pfn;
/* Lowest page frame the allocators may use. */
extern unsigned long min_low_pfn;

int memblock_add(phys_addr_t base, phys_addr_t size);
int memblock_reserve(phys_addr_t base, phys_addr_t size);
void memblock_allow_resize(void);
void memblock_trim_memory(phys_addr_t align);
void memblock_set_current_limit(phys_addr_t limit);
phys_addr_t memblock_phys_mem_size(void);
void memblock_dump_all(void);

/* Zero-filled memory of size bytes aligned to align, or NULL. */
void *memblock_alloc_try_nid(phys_addr_t size, phys_addr_t align, phys_addr_t min_addr,
			     phys_addr_t max_addr, int nid);
void memblock_free(void *ptr, size_t size);
}

static inline void *memblock_alloc(phys_addr_t size, phys_addr_t align)
{
	return memblock_alloc_try_nid(size, align, MEMBLOCK_LOW_LIMIT, MEMBLOCK_ALLOC_ACCESSIBLE, -1);
}
