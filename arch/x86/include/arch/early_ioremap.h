/* Temporary mappings of device memory before the allocators exist. */
#pragma once

#include <korvu/types.h>

extern "C" {
void *early_ioremap(resource_size_t phys_addr, unsigned long size);
void early_iounmap(void *addr, unsigned long size);
/* RAM (setup data, tables the loader left): mapped cacheable. */
void *early_memremap(resource_size_t phys_addr, unsigned long size);
void early_memunmap(void *addr, unsigned long size);
}
