/* Mappings of physical ranges that may be RAM or device memory. */
#pragma once

#include <korvu/types.h>

enum {
	MEMREMAP_WB = 1 << 0,
	MEMREMAP_WT = 1 << 1,
	MEMREMAP_WC = 1 << 2,
	MEMREMAP_ENC = 1 << 3,
	MEMREMAP_DEC = 1 << 4,
};

extern "C" {
void *memremap(resource_size_t offset, size_t size, unsigned long flags);
void memunmap(void *addr);

void *ioremap_cache(resource_size_t offset, unsigned long size);
void *ioremap_wt(resource_size_t offset, unsigned long size);
void *ioremap_wc(resource_size_t offset, unsigned long size);
void iounmap(volatile void *addr);
}
