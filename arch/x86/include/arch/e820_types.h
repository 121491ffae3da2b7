/* The memory map: ranges of physical memory with a type. */
#pragma once

#include <korvu/types.h>

enum e820_type : u32 {
	E820_TYPE_RAM = 1,
	E820_TYPE_RESERVED = 2,
	E820_TYPE_ACPI = 3,
	E820_TYPE_NVS = 4,
	E820_TYPE_UNUSABLE = 5,
	E820_TYPE_PMEM = 7,
	E820_TYPE_PRAM = 12,		   /* legacy persistent memory */
	E820_TYPE_SOFT_RESERVED = 0xefffffff, /* reserved for a specific use */
	/* RAM holding data the boot loader handed over (setup data). */
	E820_TYPE_RESERVED_KERN = 128,
};

/* 128 entries from the boot parameters, and room for three per NUMA node. */
#define E820_MAX_ENTRIES 3200

struct e820_entry {
	u64 addr;
	u64 size;
	enum e820_type type;
} __packed;
static_assert(sizeof(struct e820_entry) == 20);

struct e820_table {
	u32 nr_entries;
	struct e820_entry entries[E820_MAX_ENTRIES];
};

/* setup_data record types */
#define SETUP_NONE 0
#define SETUP_E820_EXT 1
#define SETUP_DTB 2
#define SETUP_PCI 3
#define SETUP_EFI 4
#define SETUP_APPLE_PROPERTIES 5
#define SETUP_JAILHOUSE 6
#define SETUP_CC_BLOB 7
#define SETUP_IMA 8
#define SETUP_RNG_SEED 9
#define SETUP_ENUM_MAX SETUP_RNG_SEED
#define SETUP_INDIRECT (1U << 31)
#define SETUP_TYPE_MAX (SETUP_ENUM_MAX | SETUP_INDIRECT)

/* The record an indirect setup_data entry carries. */
struct setup_indirect {
	u32 type;
	u32 reserved;
	u64 len;
	u64 addr;
};
