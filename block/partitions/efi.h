/* The GUID partition table's on-disk layouts and its readers. */
#pragma once

#include "check.h"

/* On-disk layouts, little-endian like the machine. */
struct gpt_mbr_record {
	u8 boot_indicator;
	u8 start_head;
	u8 start_sector;
	u8 start_track;
	u8 os_type;
	u8 end_head;
	u8 end_sector;
	u8 end_track;
	u32 starting_lba;
	u32 size_in_lba;
} __attribute__((packed));
static_assert(sizeof(gpt_mbr_record) == 16);

struct legacy_mbr {
	u8 boot_code[440];
	u32 unique_mbr_signature;
	u16 unknown;
	struct gpt_mbr_record partition_record[4];
	u16 signature;
} __attribute__((packed));
static_assert(sizeof(legacy_mbr) == 512);

struct efi_guid {
	u8 b[16];
};

struct gpt_header {
	u64 signature;
	u32 revision;
	u32 header_size;
	u32 header_crc32;
	u32 reserved1;
	u64 my_lba;
	u64 alternate_lba;
	u64 first_usable_lba;
	u64 last_usable_lba;
	efi_guid disk_guid;
	u64 partition_entry_lba;
	u32 num_partition_entries;
	u32 sizeof_partition_entry;
	u32 partition_entry_array_crc32;
} __attribute__((packed));
static_assert(sizeof(gpt_header) == 92);

struct gpt_entry {
	efi_guid partition_type_guid;
	efi_guid unique_partition_guid;
	u64 starting_lba;
	u64 ending_lba;
	u64 attributes;
	u16 partition_name[36];
} __attribute__((packed));
static_assert(sizeof(gpt_entry) == 128);

extern "C" {
/* Set by the boot option "gpt": no protective MBR needed, and the backup
 * header is looked for at the end of the disk too. */
extern int force_gpt;
/* Bytes copied from the logical block lba on: 0 beyond the last one, fewer
 * than count at the first sector that cannot be read. */
size_t read_lba(struct parsed_partitions *state, u64 lba, u8 *buffer, size_t count);
/* 1 with the header and its entry array (the caller frees both), else 0. */
int is_gpt_valid(struct parsed_partitions *state, u64 lba, struct gpt_header **gpt, struct gpt_entry **ptes);
int force_gpt_fn(char *str);
}
