/* The start-info block of a PVH boot, as the hypervisor lays it out
 * (little-endian, fixed offsets). */
#pragma once

#include <korvu/types.h>

#define XEN_HVM_START_MAGIC_VALUE 0x336ec578

struct hvm_start_info {
	u32 magic;
	u32 version;
	u32 flags;
	u32 nr_modules;
	u64 modlist_paddr;
	u64 cmdline_paddr;
	u64 rsdp_paddr;
	u64 memmap_paddr;
	u32 memmap_entries;
	u32 reserved;
};
static_assert(sizeof(struct hvm_start_info) == 56);

struct hvm_modlist_entry {
	u64 paddr;
	u64 size;
	u64 cmdline_paddr;
	u64 reserved;
};
static_assert(sizeof(struct hvm_modlist_entry) == 32);

struct hvm_memmap_table_entry {
	u64 addr;
	u64 size;
	u32 type;
	u32 reserved;
};
static_assert(sizeof(struct hvm_memmap_table_entry) == 24);
