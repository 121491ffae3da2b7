/* EFI: the firmware's memory map as the kernel consults it. */
#pragma once

#include <korvu/types.h>

#define EFI_MEMORY_MAPPED_IO 11
#define EFI_PAGE_SHIFT 12

typedef struct {
	u32 type;
	u32 pad;
	u64 phys_addr;
	u64 virt_addr;
	u64 num_pages;
	u64 attribute;
} efi_memory_desc_t;

extern "C" {
/* The descriptor holding phys_addr: 0, or -ENOENT. */
int efi_mem_desc_lookup(u64 phys_addr, efi_memory_desc_t *out_md);
}
