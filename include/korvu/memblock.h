/* Boot-time memory allocation. */
#pragma once

#include <korvu/types.h>

#define MEMBLOCK_LOW_LIMIT 0
#define MEMBLOCK_ALLOC_ACCESSIBLE 0
#define SMP_CACHE_BYTES 64

extern "C" {
/* Zero-filled memory of size bytes aligned to align, or NULL. */
void *memblock_alloc_try_nid(phys_addr_t size, phys_addr_t align, phys_addr_t min_addr,
			     phys_addr_t max_addr, int nid);
void memblock_free(void *ptr, size_t size);
}

static inline void *memblock_alloc(phys_addr_t size, phys_addr_t align)
{
	return memblock_alloc_try_nid(size, align, MEMBLOCK_LOW_LIMIT, MEMBLOCK_ALLOC_ACCESSIBLE, -1);
}
