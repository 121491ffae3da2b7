// In-kernel tests of the memory map as start-up left it.
#include <arch/e820.h>
#include <arch/page.h>
#include <arch/sections.h>
#include <korvu/ktest.h>
#include <korvu/memblock.h>

KTEST(e820, map_is_sorted_and_free_of_overlaps)
{
	KTEST_EXPECT(t, e820_table->nr_entries >= 2);
	for (u32 i = 0; i < e820_table->nr_entries; i++) {
		const struct e820_entry *e = &e820_table->entries[i];

		KTEST_EXPECT(t, e->size > 0);
		if (i) {
			const struct e820_entry *prev = &e820_table->entries[i - 1];

			KTEST_EXPECT(t, prev->addr + prev->size <= e->addr);
			/* Neighbours of one type would have been merged. */
			KTEST_EXPECT(t, prev->addr + prev->size < e->addr || prev->type != e->type ||
					       e->type == E820_TYPE_PRAM || e->type == E820_TYPE_SOFT_RESERVED);
		}
	}
}

KTEST(e820, start_up_corrections_are_in_place)
{
	/* The first page and the legacy window are no RAM; the image is. */
	KTEST_EXPECT(t, e820__mapped_all(0, 4096, E820_TYPE_RESERVED));
	KTEST_EXPECT(t, !e820__mapped_any(0xa0000, 0x100000, E820_TYPE_RAM));
	KTEST_EXPECT(t, e820__mapped_all(__pa_symbol(_text), __pa_symbol(_end), E820_TYPE_RAM));
	/* The firmware's map is kept as delivered. */
	KTEST_EXPECT(t, e820_table_firmware->nr_entries >= 2);
	KTEST_EXPECT(t, e820__mapped_raw_any(0, 4096, E820_TYPE_RAM));
}

KTEST(e820, memory_limits_and_memblock_follow_the_map)
{
	u64 total = 0;

	KTEST_EXPECT(t, max_pfn > 0x1000);
	KTEST_EXPECT_EQ(t, max_pfn, e820__end_of_ram_pfn());
	KTEST_EXPECT(t, max_low_pfn <= max_pfn);
	/* The gap lies above the RAM below 4 GiB (max_low_pfn reaches max_pfn
	 * once all RAM is directly mapped). */
	KTEST_EXPECT(t, pci_mem_start >= (e820__end_of_low_ram_pfn() << PAGE_SHIFT) &&
			pci_mem_start < 0x100000000ul);

	for (unsigned long i = 0; i < memblock.memory.cnt; i++) {
		const struct memblock_region *r = &memblock.memory.regions[i];

		KTEST_EXPECT(t, e820__mapped_all(r->base, r->base + r->size, E820_TYPE_RAM));
		KTEST_EXPECT_EQ(t, r->base % 4096, 0u);
		total += r->size;
	}
	KTEST_EXPECT(t, total > 64ULL << 20);
	/* The image is reserved. */
	bool image = false;
	for (unsigned long i = 0; i < memblock.reserved.cnt; i++) {
		const struct memblock_region *r = &memblock.reserved.regions[i];

		if (r->base <= __pa_symbol(_text) && r->base + r->size >= __pa_symbol(__brk_base))
			image = true;
	}
	KTEST_EXPECT(t, image);
}
