/* The memory map as the firmware reported it and start-up corrected it. */
#pragma once

#include <arch/e820_types.h>

extern "C" {
/* The working map, the map handed to a kernel that kexec starts, and the
 * firmware's map as delivered. */
extern struct e820_table *e820_table;
extern struct e820_table *e820_table_kexec;
extern struct e820_table *e820_table_firmware;
extern unsigned long pci_mem_start;
extern u64 max_mem_size;

int e820__update_table(struct e820_table *table);
void e820__update_table_print(void);
void e820__print_table(const char *who);

void e820__range_add(u64 start, u64 size, enum e820_type type);
void __e820__range_add(struct e820_table *table, u64 start, u64 size, enum e820_type type);
u64 e820__range_update(u64 start, u64 size, enum e820_type old_type, enum e820_type new_type);
u64 e820__range_update_table(struct e820_table *t, u64 start, u64 size, enum e820_type old_type,
			     enum e820_type new_type);
u64 e820__range_remove(u64 start, u64 size, enum e820_type old_type, bool check_type);

bool e820__mapped_any(u64 start, u64 end, enum e820_type type);
bool e820__mapped_raw_any(u64 start, u64 end, enum e820_type type);
bool e820__mapped_all(u64 start, u64 end, enum e820_type type);
int e820__get_entry_type(u64 start, u64 end);

unsigned long e820__end_of_ram_pfn(void);
unsigned long e820__end_of_low_ram_pfn(void);

void e820__memory_setup(void);
char *e820__memory_setup_default(void);
void e820__memory_setup_extended(u64 phys_addr, u32 data_len);
void e820__reserve_setup_data(void);
void e820__finish_early_params(void);
void e820__memblock_setup(void);
void e820__reserve_resources(void);
void e820__reserve_resources_late(void);
void e820__register_nosave_regions(unsigned long limit_pfn);
void e820__setup_pci_gap(void);
void e820__reallocate_tables(void);
/* Handlers of "mem=" and "memmap=". */
int parse_memopt(char *p);
int parse_memmap_opt(char *str);
}
