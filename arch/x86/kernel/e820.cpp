// The e820 memory map.
//
// The firmware's list of physical ranges, as the boot parameters deliver
// it, corrected by the command line ("mem=", "memmap=") and by start-up
// code, and kept sorted and free of overlaps by the sanitiser. It is handed
// to the boot-time allocator once final.
#include <arch/bootparam.h>
#include <arch/e820.h>
#include <arch/early_ioremap.h>
#include <arch/page.h>
#include <arch/setup.h>
#include <arch/x86_init.h>
#include <korvu/errno.h>
#include <korvu/init.h>
#include <korvu/ioport.h>
#include <korvu/kernel.h>
#include <korvu/kstrtox.h>
#include <korvu/memblock.h>
#include <korvu/panic.h>
#include <korvu/slab.h>
#include <korvu/sort.h>
#include <korvu/string.h>


#define MAX_ARCH_PFN_L4 (1UL << (46 - PAGE_SHIFT))
#define MAX_ARCH_PFN_L5 (1UL << (52 - PAGE_SHIFT))

namespace {

struct e820_table e820_table_init __initdata;
struct e820_table e820_table_kexec_init __initdata;
struct e820_table e820_table_firmware_init __initdata;

/* Set by "mem" and "memmap": the user rewrote the map. */
int userdef __initdata;

/* The sanitiser's scratch space: two change points per entry. */
struct change_member {
	struct e820_entry *entry;
	u64 addr;
};
struct change_member change_point_list[2 * E820_MAX_ENTRIES] __initdata;
struct change_member *change_point[2 * E820_MAX_ENTRIES] __initdata;
struct e820_entry *overlap_list[E820_MAX_ENTRIES] __initdata;
struct e820_entry new_entries[E820_MAX_ENTRIES] __initdata;

/* By address; at one address a start comes before an end. */
int cpcompare(const void *a, const void *b)
{
	const struct change_member *ap = *(struct change_member *const *)a;
	const struct change_member *bp = *(struct change_member *const *)b;

	if (ap->addr != bp->addr)
		return ap->addr > bp->addr ? 1 : -1;
	return (ap->addr != ap->entry->addr) - (bp->addr != bp->entry->addr);
}

/* Ranges of these types mark boundaries of their own: never merged. */
bool e820_nomerge(enum e820_type type) { return type == E820_TYPE_PRAM || type == E820_TYPE_SOFT_RESERVED; }

void e820_print_type(enum e820_type type)
{
	switch (type) {
	case E820_TYPE_RAM:
	case E820_TYPE_RESERVED_KERN:
		pr_cont("usable");
		break;
	case E820_TYPE_RESERVED:
		pr_cont("reserved");
		break;
	case E820_TYPE_SOFT_RESERVED:
		pr_cont("soft reserved");
		break;
	case E820_TYPE_ACPI:
		pr_cont("ACPI data");
		break;
	case E820_TYPE_NVS:
		pr_cont("ACPI NVS");
		break;
	case E820_TYPE_UNUSABLE:
		pr_cont("unusable");
		break;
	case E820_TYPE_PMEM:
	case E820_TYPE_PRAM:
		pr_cont("persistent (type %u)", type);
		break;
	default:
		pr_cont("type %u", type);
		break;
	}
}

/* Whether some entry of the type (any type for 0) overlaps [start, end). */
bool mapped_any(const struct e820_table *table, u64 start, u64 end, enum e820_type type)
{
	for (u32 i = 0; i < table->nr_entries; i++) {
		const struct e820_entry *entry = &table->entries[i];

		if (type && entry->type != type)
			continue;
		if (entry->addr >= end || entry->addr + entry->size <= start)
			continue;
		return true;
	}
	return false;
}

/* The entry that completes the cover of [start, end) by entries of the
 * type (any type for 0), or NULL. The table is sorted. */
struct e820_entry *__e820__mapped_all(u64 start, u64 end, enum e820_type type)
{
	for (u32 i = 0; i < e820_table->nr_entries; i++) {
		struct e820_entry *entry = &e820_table->entries[i];

		if (type && entry->type != type)
			continue;
		if (entry->addr >= end || entry->addr + entry->size <= start)
			continue;
		/* A hole before this entry leaves the range uncovered. */
		if (entry->addr <= start)
			start = entry->addr + entry->size;
		if (start >= end)
			return entry;
	}
	return nullptr;
}

/*
 * Cuts [start, end) out of an entry: an entry inside the range empties, a
 * range strictly inside the entry splits it (the tail is appended), a
 * partial overlap shrinks it. Returns the bytes cut.
 */
u64 e820_cut_entry(struct e820_table *table, struct e820_entry *entry, u64 start, u64 end)
{
	u64 entry_end = entry->addr + entry->size;
	u64 final_start = max(start, entry->addr), final_end = min(end, entry_end);

	if (final_start >= final_end)
		return 0;
	if (entry->addr >= start && entry_end <= end) {
		u64 size = entry->size;

		memset(entry, 0, sizeof(*entry));
		return size;
	}
	if (entry->addr < start && entry_end > end) {
		__e820__range_add(table, end, entry_end - end, entry->type);
		entry->size = start - entry->addr;
		return end - start;
	}
	entry->size -= final_end - final_start;
	if (entry->addr >= final_start)
		entry->addr = final_end;
	return final_end - final_start;
}

/* Where an entry of the old type meets [start, start + size), that part
 * gets the new type. The table is left unsanitised. */
u64 __e820__range_update(struct e820_table *table, u64 start, u64 size, enum e820_type old_type,
			 enum e820_type new_type)
{
	u64 end;
	u64 real_updated_size = 0;

	BUG_ON(old_type == new_type);

	if (size > (ULLONG_MAX - start))
		size = ULLONG_MAX - start;
	end = start + size;

	printk(KERN_DEBUG "e820: update [mem %#010llx-%#010llx] ", start, end - 1);
	e820_print_type(old_type);
	pr_cont(" ==> ");
	e820_print_type(new_type);
	pr_cont("\n");

	/* Entries appended below are seen by the loop too. */
	for (u32 i = 0; i < table->nr_entries; i++) {
		struct e820_entry *entry = &table->entries[i];
		u64 entry_end = entry->addr + entry->size;
		u64 final_start = max(start, entry->addr), final_end = min(end, entry_end);

		if (entry->type != old_type || final_start >= final_end)
			continue;

		/* Completely covered: it changes type where it is. */
		if (entry->addr >= start && entry_end <= end) {
			entry->type = new_type;
			real_updated_size += entry->size;
			continue;
		}
		__e820__range_add(table, final_start, final_end - final_start, new_type);
		real_updated_size += e820_cut_entry(table, entry, start, end);
	}
	return real_updated_size;
}

} // namespace

extern "C" {

struct e820_table *e820_table = &e820_table_init;
struct e820_table *e820_table_kexec = &e820_table_kexec_init;
struct e820_table *e820_table_firmware = &e820_table_firmware_init;

unsigned long pci_mem_start = 0xaeedbabe;
u64 max_mem_size = U64_MAX;

bool e820__mapped_raw_any(u64 start, u64 end, enum e820_type type)
{
	return mapped_any(e820_table_firmware, start, end, type);
}

bool e820__mapped_any(u64 start, u64 end, enum e820_type type) { return mapped_any(e820_table, start, end, type); }

bool e820__mapped_all(u64 start, u64 end, enum e820_type type) { return __e820__mapped_all(start, end, type); }

int e820__get_entry_type(u64 start, u64 end)
{
	struct e820_entry *entry = __e820__mapped_all(start, end, (enum e820_type)0);

	return entry ? (int)entry->type : -EINVAL;
}

void __init __e820__range_add(struct e820_table *table, u64 start, u64 size, enum e820_type type)
{
	u32 x = table->nr_entries;

	if (x >= ARRAY_SIZE(table->entries)) {
		pr_err("too many entries; ignoring [mem %#010llx-%#010llx]\n", start, start + size - 1);
		return;
	}
	table->entries[x].addr = start;
	table->entries[x].size = size;
	table->entries[x].type = type;
	table->nr_entries++;
}

void __init e820__range_add(u64 start, u64 size, enum e820_type type)
{
	__e820__range_add(e820_table, start, size, type);
}

void __init e820__print_table(const char *who)
{
	for (u32 i = 0; i < e820_table->nr_entries; i++) {
		const struct e820_entry *entry = &e820_table->entries[i];

		pr_info("%s: [mem %#018llx-%#018llx] ", who, entry->addr, entry->addr + entry->size - 1);
		e820_print_type(entry->type);
		pr_cont("\n");
	}
}

/*
 * Sanitises a table: sorted, without overlaps, adjacent ranges of one type
 * merged. Where ranges overlap the larger type value wins (reserved over
 * RAM, ACPI over reserved). The table is left as it was (-1) when it has
 * fewer than two entries or a range wraps around.
 */
int __init e820__update_table(struct e820_table *table)
{
	struct e820_entry *entries = table->entries;
	u32 max_nr_entries = ARRAY_SIZE(table->entries);
	u32 new_nr_entries = 0, overlap_entries = 0;
	u32 chg_idx, chg_nr;
	u32 last_type = 0;
	u64 last_addr = 0;

	if (table->nr_entries < 2)
		return -1;
	BUG_ON(table->nr_entries > max_nr_entries);

	for (u32 i = 0; i < table->nr_entries; i++)
		if (entries[i].addr + entries[i].size < entries[i].addr)
			return -1;

	/* Every range becomes two change points; empty ones vanish. */
	chg_idx = 0;
	for (u32 i = 0; i < table->nr_entries; i++) {
		if (entries[i].size == 0)
			continue;
		change_point_list[chg_idx] = {&entries[i], entries[i].addr};
		change_point[chg_idx] = &change_point_list[chg_idx];
		chg_idx++;
		change_point_list[chg_idx] = {&entries[i], entries[i].addr + entries[i].size};
		change_point[chg_idx] = &change_point_list[chg_idx];
		chg_idx++;
	}
	chg_nr = chg_idx;
	sort(change_point, chg_nr, sizeof(*change_point), cpcompare, nullptr);

	/* Sweep: the ranges open at each point decide the type from there. */
	for (chg_idx = 0; chg_idx < chg_nr; chg_idx++) {
		struct change_member *cp = change_point[chg_idx];
		u32 current_type = 0;

		if (cp->addr == cp->entry->addr) {
			overlap_list[overlap_entries++] = cp->entry;
		} else {
			for (u32 i = 0; i < overlap_entries; i++) {
				if (overlap_list[i] == cp->entry) {
					overlap_list[i] = overlap_list[overlap_entries - 1];
					break;
				}
			}
			overlap_entries--;
		}

		for (u32 i = 0; i < overlap_entries; i++)
			if (overlap_list[i]->type > current_type)
				current_type = overlap_list[i]->type;

		if (current_type != last_type || e820_nomerge((enum e820_type)current_type)) {
			if (last_type) {
				new_entries[new_nr_entries].size = cp->addr - last_addr;
				if (new_entries[new_nr_entries].size != 0 && ++new_nr_entries >= max_nr_entries)
					break;
			}
			if (current_type) {
				new_entries[new_nr_entries].addr = cp->addr;
				new_entries[new_nr_entries].type = (enum e820_type)current_type;
				last_addr = cp->addr;
			}
			last_type = current_type;
		}
	}

	memcpy(entries, new_entries, new_nr_entries * sizeof(*entries));
	table->nr_entries = new_nr_entries;
	return 0;
}

void __init e820__update_table_print(void)
{
	if (e820__update_table(e820_table))
		return;
	pr_info("modified physical RAM map:\n");
	e820__print_table("modified");
}

u64 __init e820__range_update(u64 start, u64 size, enum e820_type old_type, enum e820_type new_type)
{
	return __e820__range_update(e820_table, start, size, old_type, new_type);
}

u64 __init e820__range_update_table(struct e820_table *t, u64 start, u64 size, enum e820_type old_type,
				    enum e820_type new_type)
{
	return __e820__range_update(t, start, size, old_type, new_type);
}

u64 __init e820__range_remove(u64 start, u64 size, enum e820_type old_type, bool check_type)
{
	u64 end;
	u64 real_removed_size = 0;

	if (size > (ULLONG_MAX - start))
		size = ULLONG_MAX - start;
	end = start + size;

	printk(KERN_DEBUG "e820: remove [mem %#010llx-%#010llx] ", start, end - 1);
	if (check_type)
		e820_print_type(old_type);
	pr_cont("\n");

	for (u32 i = 0; i < e820_table->nr_entries; i++) {
		struct e820_entry *entry = &e820_table->entries[i];

		if (check_type && entry->type != old_type)
			continue;
		real_removed_size += e820_cut_entry(e820_table, entry, start, end);
	}
	return real_removed_size;
}

/* ---- end of RAM ---- */

static unsigned long __init e820__end_ram_pfn(unsigned long limit_pfn)
{
	unsigned long max_arch_pfn = __pgtable_l5_enabled ? MAX_ARCH_PFN_L5 : MAX_ARCH_PFN_L4;
	unsigned long last_pfn = 0;

	for (u32 i = 0; i < e820_table->nr_entries; i++) {
		const struct e820_entry *entry = &e820_table->entries[i];
		unsigned long start_pfn, end_pfn;

		if (entry->type != E820_TYPE_RAM && entry->type != E820_TYPE_ACPI)
			continue;

		start_pfn = entry->addr >> PAGE_SHIFT;
		end_pfn = (entry->addr + entry->size) >> PAGE_SHIFT;

		if (start_pfn >= limit_pfn)
			continue;
		if (end_pfn > limit_pfn) {
			last_pfn = limit_pfn;
			break;
		}
		if (end_pfn > last_pfn)
			last_pfn = end_pfn;
	}

	if (last_pfn > max_arch_pfn)
		last_pfn = max_arch_pfn;

	pr_info("last_pfn = %#lx max_arch_pfn = %#lx\n", last_pfn, max_arch_pfn);
	return last_pfn;
}

unsigned long __init e820__end_of_ram_pfn(void)
{
	return e820__end_ram_pfn(__pgtable_l5_enabled ? MAX_ARCH_PFN_L5 : MAX_ARCH_PFN_L4);
}

unsigned long __init e820__end_of_low_ram_pfn(void) { return e820__end_ram_pfn(1UL << (32 - PAGE_SHIFT)); }

/* ---- options ---- */

int __init parse_memopt(char *p)
{
	u64 mem_size;

	if (!p)
		return -EINVAL;

	if (!strcmp(p, "nopentium")) {
		pr_warn("mem=nopentium ignored! (only supported on x86_32)\n");
		return -EINVAL;
	}

	mem_size = memparse(p, &p);
	/* Never remove all memory. */
	if (mem_size == 0)
		return -EINVAL;

	userdef = 1;
	e820__range_remove(mem_size, ULLONG_MAX - mem_size, E820_TYPE_RAM, true);
	max_mem_size = mem_size;
	return 0;
}
early_param("mem", parse_memopt);

static int __init parse_memmap_one(char *p)
{
	u64 start_at, mem_size;
	char *oldp;

	if (!p)
		return -EINVAL;

	if (!strncmp(p, "exactmap", 8)) {
		e820_table->nr_entries = 0;
		userdef = 1;
		return 0;
	}

	oldp = p;
	mem_size = memparse(p, &p);
	if (p == oldp)
		return -EINVAL;

	userdef = 1;
	if (*p == '@') {
		start_at = memparse(p + 1, &p);
		e820__range_add(start_at, mem_size, E820_TYPE_RAM);
	} else if (*p == '#') {
		start_at = memparse(p + 1, &p);
		e820__range_add(start_at, mem_size, E820_TYPE_ACPI);
	} else if (*p == '$') {
		start_at = memparse(p + 1, &p);
		e820__range_add(start_at, mem_size, E820_TYPE_RESERVED);
	} else if (*p == '!') {
		start_at = memparse(p + 1, &p);
		e820__range_add(start_at, mem_size, E820_TYPE_PRAM);
	} else if (*p == '%') {
		u32 from = 0, to = 0;

		start_at = memparse(p + 1, &p);
		if (*p == '-')
			from = (u32)simple_strtoull(p + 1, &p, 0);
		if (*p == '+')
			to = (u32)simple_strtoull(p + 1, &p, 0);
		if (*p != '\0')
			return -EINVAL;
		/* Changing a type into itself is no change at all. */
		if (from && to && from == to)
			return -EINVAL;
		if (from && to)
			e820__range_update(start_at, mem_size, (enum e820_type)from, (enum e820_type)to);
		else if (to)
			e820__range_add(start_at, mem_size, (enum e820_type)to);
		else if (from)
			e820__range_remove(start_at, mem_size, (enum e820_type)from, true);
		else
			e820__range_remove(start_at, mem_size, (enum e820_type)0, false);
	} else {
		e820__range_remove(mem_size, ULLONG_MAX - mem_size, E820_TYPE_RAM, true);
	}

	return *p == '\0' ? 0 : -EINVAL;
}

int __init parse_memmap_opt(char *str)
{
	while (str) {
		char *k = strchr(str, ',');

		if (k)
			*k++ = 0;
		parse_memmap_one(str);
		str = k;
	}
	return 0;
}
early_param("memmap", parse_memmap_opt);

void __init e820__finish_early_params(void)
{
	if (!userdef)
		return;
	if (e820__update_table(e820_table) < 0) {
		early_printk("Invalid user supplied memory map\n");
		panic("Invalid user supplied memory map");
	}
	pr_info("user-defined physical RAM map:\n");
	e820__print_table("user");
}

/* ---- building the map ---- */

/* Appends the boot loader's entries; fails (-1) on a range that wraps. */
static int __init append_e820_table(const struct boot_e820_entry *entries, u32 nr_entries)
{
	/* One entry means the loader had no real map. */
	if (nr_entries < 2)
		return -1;

	for (u32 i = 0; i < nr_entries; i++) {
		u64 start = entries[i].addr;
		u64 size = entries[i].size;
		u64 end = start + size - 1;

		if (start > end && likely(size))
			return -1;
		e820__range_add(start, size, (enum e820_type)entries[i].type);
	}
	return 0;
}

char *__init e820__memory_setup_default(void)
{
	static char bios_e820[] __initdata = "BIOS-e820";
	static char bios_e801[] __initdata = "BIOS-e801";
	static char bios_88[] __initdata = "BIOS-88";
	char *who = bios_e820;

	/* Without a map, the legacy memory-size fields give a two-range one. */
	if (append_e820_table(boot_params.e820_table, boot_params.e820_entries) < 0) {
		u64 mem_size;

		if (boot_params.screen_info.ext_mem_k < boot_params.alt_mem_k) {
			mem_size = boot_params.alt_mem_k;
			who = bios_e801;
		} else {
			mem_size = boot_params.screen_info.ext_mem_k;
			who = bios_88;
		}

		e820_table->nr_entries = 0;
		e820__range_add(0, 0x9f000, E820_TYPE_RAM);
		e820__range_add(0x100000, mem_size << 10, E820_TYPE_RAM);
	}

	e820__update_table(e820_table);
	return who;
}

void __init e820__memory_setup(void)
{
	char *who;

	who = x86_init.resources.memory_setup();

	memcpy(e820_table_kexec, e820_table, sizeof(*e820_table_kexec));
	memcpy(e820_table_firmware, e820_table, sizeof(*e820_table_firmware));

	pr_info("BIOS-provided physical RAM map:\n");
	e820__print_table(who);
}

/* Extended entries from a setup_data record of type 1. */
void __init e820__memory_setup_extended(u64 phys_addr, u32 data_len)
{
	struct setup_data *sdata = (struct setup_data *)early_memremap(phys_addr, data_len);
	u32 entries;

	if (!sdata)
		return;
	entries = sdata->len / sizeof(struct boot_e820_entry);
	append_e820_table((const struct boot_e820_entry *)sdata->data, entries);
	e820__update_table(e820_table);

	memcpy(e820_table_kexec, e820_table, sizeof(*e820_table_kexec));
	memcpy(e820_table_firmware, e820_table, sizeof(*e820_table_firmware));

	early_memunmap(sdata, data_len);
	pr_info("extended physical RAM map:\n");
	e820__print_table("extended");
}

/* RAM that carries the boot loader's setup data is not free RAM. */
void __init e820__reserve_setup_data(void)
{
	struct setup_indirect *indirect;
	struct setup_data *data;
	u64 pa_data, pa_next;
	u32 len;

	pa_data = boot_params.hdr.setup_data;
	if (!pa_data)
		return;

	while (pa_data) {
		data = (struct setup_data *)early_memremap(pa_data, sizeof(*data));
		if (!data) {
			pr_warn("e820: failed to memremap setup_data entry\n");
			return;
		}

		len = sizeof(*data);
		pa_next = data->next;

		e820__range_update(pa_data, sizeof(*data) + data->len, E820_TYPE_RAM, E820_TYPE_RESERVED_KERN);

		if (data->type == SETUP_INDIRECT) {
			len += data->len;
			early_memunmap(data, sizeof(*data));
			data = (struct setup_data *)early_memremap(pa_data, len);
			if (!data) {
				pr_warn("e820: failed to memremap indirect setup_data\n");
				return;
			}

			indirect = (struct setup_indirect *)data->data;
			if (indirect->type != SETUP_INDIRECT)
				e820__range_update(indirect->addr, indirect->len, E820_TYPE_RAM,
						   E820_TYPE_RESERVED_KERN);
		}

		pa_data = pa_next;
		early_memunmap(data, len);
	}

	e820__update_table(e820_table);
	pr_info("extended physical RAM map:\n");
	e820__print_table("reserve setup_data");
}

void __init e820__memblock_setup(void)
{
	/* The map may hold more ranges than memblock's first arrays. */
	memblock_allow_resize();

	for (u32 i = 0; i < e820_table->nr_entries; i++) {
		const struct e820_entry *entry = &e820_table->entries[i];

		if (entry->type == E820_TYPE_SOFT_RESERVED)
			memblock_reserve(entry->addr, entry->size);
		if (entry->type != E820_TYPE_RAM && entry->type != E820_TYPE_RESERVED_KERN)
			continue;
		memblock_add(entry->addr, entry->size);
	}

	/* Only whole pages are memory. */
	memblock_trim_memory(PAGE_SIZE);
	memblock_dump_all();
}

static const char *__init e820_type_to_string(const struct e820_entry *entry)
{
	switch (entry->type) {
	case E820_TYPE_RESERVED_KERN: /* fall through */
	case E820_TYPE_RAM: return "System RAM";
	case E820_TYPE_ACPI: return "ACPI Tables";
	case E820_TYPE_NVS: return "ACPI Non-volatile Storage";
	case E820_TYPE_UNUSABLE: return "Unusable memory";
	case E820_TYPE_PRAM: return "Persistent Memory (legacy)";
	case E820_TYPE_PMEM: return "Persistent Memory";
	case E820_TYPE_RESERVED: return "Reserved";
	case E820_TYPE_SOFT_RESERVED: return "Soft Reserved";
	default: return "Unknown E820 type";
	}
}

static unsigned long __init e820_type_to_iomem_type(const struct e820_entry *entry)
{
	switch (entry->type) {
	case E820_TYPE_RESERVED_KERN:
	case E820_TYPE_RAM:
		return IORES_F_SYSTEM_RAM;
	default:
		return IORES_F_MEM;
	}
}

static unsigned long __init e820_type_to_iores_desc(const struct e820_entry *entry)
{
	switch (entry->type) {
	case E820_TYPE_ACPI: return IORES_DESC_ACPI_TABLES;
	case E820_TYPE_NVS: return IORES_DESC_ACPI_NV_STORAGE;
	case E820_TYPE_PMEM: return IORES_DESC_PERSISTENT_MEMORY;
	case E820_TYPE_PRAM: return IORES_DESC_PERSISTENT_MEMORY_LEGACY;
	case E820_TYPE_RESERVED: return IORES_DESC_RESERVED;
	case E820_TYPE_SOFT_RESERVED: return IORES_DESC_SOFT_RESERVED;
	default: return IORES_DESC_NONE;
	}
}

/* Ranges above 1 MiB that PCI may still claim are inserted late, so that
 * they do not block PCI resources. */
static bool __init do_mark_busy(enum e820_type type, struct resource *res)
{
	if (res->start < (1ULL << 20))
		return true;
	switch (type) {
	case E820_TYPE_RESERVED:
	case E820_TYPE_SOFT_RESERVED:
	case E820_TYPE_PRAM:
	case E820_TYPE_PMEM:
		return false;
	default:
		return true;
	}
}

static struct resource *e820_res __initdata;

/*
 * The map as resources of the I/O memory tree. Until the firmware memory
 * map of sysfs: no firmware_map_add_early.
 */
void __init e820__reserve_resources(void)
{
	struct resource *res;
	size_t size = sizeof(struct resource) * e820_table->nr_entries;

	res = (struct resource *)memblock_alloc(size, SMP_CACHE_BYTES);
	if (!res)
		panic("%s: Failed to allocate %zu bytes\n", __func__, size);
	e820_res = res;

	for (u32 i = 0; i < e820_table->nr_entries; i++, res++) {
		const struct e820_entry *entry = e820_table->entries + i;

		res->start = entry->addr;
		res->end = entry->addr + entry->size - 1;
		res->name = e820_type_to_string(entry);
		res->flags = e820_type_to_iomem_type(entry);
		res->desc = e820_type_to_iores_desc(entry);

		if (do_mark_busy(entry->type, res)) {
			res->flags |= IORES_F_BUSY;
			insert_resource(&iomem_resource, res);
		}
	}
}

/* The end of a RAM range rounded up to where the next device could be. */
static resource_size_t __init ram_alignment(resource_size_t pos)
{
	unsigned long mb = pos >> 20;

	if (!mb)
		return 64 * 1024;
	if (mb < 16)
		return 1024 * 1024;
	return 64 * 1024 * 1024;
}

#define MAX_RESOURCE_SIZE ((resource_size_t)-1)

void __init e820__reserve_resources_late(void)
{
	struct resource *res = e820_res;

	for (u32 i = 0; res && i < e820_table->nr_entries; i++, res++) {
		if (!res->parent && res->end)
			insert_resource_expand_to_fit(&iomem_resource, res);
	}

	/* Pad RAM ranges up to an alignment as "RAM buffer". */
	for (u32 i = 0; i < e820_table->nr_entries; i++) {
		const struct e820_entry *entry = &e820_table->entries[i];
		u64 start, end;

		if (entry->type != E820_TYPE_RAM)
			continue;
		start = entry->addr + entry->size;
		end = round_up(start, ram_alignment(start)) - 1;
		if (end > MAX_RESOURCE_SIZE)
			end = MAX_RESOURCE_SIZE;
		if (start >= end)
			continue;
		printk(KERN_DEBUG "e820: reserve RAM buffer [mem %#010llx-%#010llx]\n",
		       (unsigned long long)start, (unsigned long long)end);
		reserve_region_with_split(&iomem_resource, start, end, "RAM buffer");
	}
}

/* The holes that hibernation must not save are registered once
 * hibernation exists. */
void __init e820__register_nosave_regions(unsigned long limit_pfn) {}

/* The ACPI NVS ranges are handed to the ACPI sleep code once it exists. */
static int __init e820__register_nvs_regions(void) { return 0; }
core_initcall(e820__register_nvs_regions);

/*
 * The largest gap of at least 4 MiB below 4 GiB, searched from the top of
 * the map down, is where PCI devices with unassigned 32-bit windows go.
 */
static bool __init e820_search_gap(unsigned long *gapstart, unsigned long *gapsize)
{
	u64 last = 0x100000000ULL;
	bool found = false;

	for (int i = (int)e820_table->nr_entries - 1; i >= 0; i--) {
		u64 start = e820_table->entries[i].addr;
		u64 end = start + e820_table->entries[i].size;

		if (end < last) {
			u64 gap = last - end;

			if (gap >= *gapsize) {
				*gapsize = gap;
				*gapstart = end;
				found = true;
			}
		}
		if (start < last)
			last = start;
	}
	return found;
}

void __init e820__setup_pci_gap(void)
{
	unsigned long gapstart = 0, gapsize = 0x400000;

	if (!e820_search_gap(&gapstart, &gapsize)) {
		gapstart = (max_pfn << PAGE_SHIFT) + 1024 * 1024;
		pr_err("Cannot find an available gap in the 32-bit address range\n");
		pr_err("PCI devices with unassigned 32-bit BARs may not work!\n");
	}

	pci_mem_start = gapstart;
	pr_info("[mem %#010lx-%#010lx] available for PCI devices\n", gapstart, gapstart + gapsize - 1);
}

/* The tables live in init memory: before it goes, each is copied to an
 * allocation of its exact size. */
void __init e820__reallocate_tables(void)
{
	struct e820_table **tables[] = {&e820_table, &e820_table_kexec, &e820_table_firmware};

	for (struct e820_table **t : tables) {
		size_t size = offsetof(struct e820_table, entries) + sizeof(struct e820_entry) * (*t)->nr_entries;
		struct e820_table *n = (struct e820_table *)kmalloc(size, GFP_KERNEL);

		if (!n)
			panic("%s: Failed to allocate %zu bytes\n", __func__, size);
		memcpy(n, *t, size);
		*t = n;
	}
}

} // extern "C"
