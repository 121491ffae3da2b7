// In-kernel tests of the boot-time remapping slots, ioremap's refusal of
// allocator RAM, and attribute changes of the kernel's own mappings.
#include <arch/alternative.h>
#include <arch/early_ioremap.h>
#include <arch/fixmap.h>
#include <arch/pgtable.h>
#include <arch/set_memory.h>
#include <korvu/gfp.h>
#include <korvu/io.h>
#include <korvu/ktest.h>
#include <korvu/mm.h>
#include <korvu/pgtable.h>
#include <korvu/string.h>
#include <korvu/uaccess.h>

/* A physical block to map, filled with a pattern that names each byte. */
static struct page *patterned_block(unsigned int order)
{
	struct page *block = alloc_pages(GFP_KERNEL, order);

	if (block) {
		unsigned char *p = (unsigned char *)page_address(block);

		for (unsigned long i = 0; i < (PAGE_SIZE << order); i++)
			p[i] = (unsigned char)(i * 13 + (i >> 12));
	}
	return block;
}

KTEST(early_remap, slots_hold_64_pages_and_refuse_more)
{
	ktest_expect_warnings(t, 1); /* the mapping of more than 64 pages */
	struct page *block = patterned_block(7);
	const unsigned long slot0 = fix_to_virt(FIX_BTMAP_BEGIN);

	KTEST_ASSERT(t, block != nullptr);
	phys_addr_t phys = page_to_phys(block);

	/* 64 pages fill a slot; one byte more across a page boundary needs
	 * 65 and is refused, leaving the slot free for the next caller. */
	void *m = early_memremap(phys + 0x800, 63 * PAGE_SIZE + 0x800);
	KTEST_EXPECT_EQ(t, (unsigned long)m, slot0 + 0x800);
	if (m) {
		KTEST_EXPECT(t, !memcmp(m, (char *)page_address(block) + 0x800, 63 * PAGE_SIZE + 0x800));
		early_memunmap(m, 63 * PAGE_SIZE + 0x800);
	}
	KTEST_EXPECT(t, early_memremap(phys + 0x800, 63 * PAGE_SIZE + 0x801) == nullptr);
	m = early_memremap(phys, 16);
	KTEST_EXPECT_EQ(t, (unsigned long)m, slot0);
	if (m)
		early_memunmap(m, 16);
	__free_pages(block, 7);
}

KTEST(early_remap, a_ninth_mapping_finds_no_slot)
{
	ktest_expect_warnings(t, 1); /* the ninth mapping */
	struct page *block = patterned_block(0);
	void *maps[FIX_BTMAPS_SLOTS];

	KTEST_ASSERT(t, block != nullptr);
	for (int i = 0; i < FIX_BTMAPS_SLOTS; i++) {
		maps[i] = early_memremap(page_to_phys(block) + (unsigned long)i, 1);
		KTEST_EXPECT(t, maps[i] != nullptr);
	}
	KTEST_EXPECT(t, early_memremap(page_to_phys(block), 1) == nullptr);
	for (int i = 0; i < FIX_BTMAPS_SLOTS; i++) {
		if (!maps[i])
			continue;
		KTEST_EXPECT_EQ(t, *(unsigned char *)maps[i], ((unsigned char *)page_address(block))[i]);
		early_memunmap(maps[i], 1);
	}
	__free_pages(block, 0);
}

KTEST(early_remap, unmapping_with_another_size_keeps_the_mapping)
{
	ktest_expect_warnings(t, 1); /* the unmapping with the wrong size */
	struct page *block = patterned_block(0);

	KTEST_ASSERT(t, block != nullptr);
	unsigned char *m = (unsigned char *)early_memremap(page_to_phys(block), 64);
	KTEST_ASSERT(t, m != nullptr);
	early_memunmap(m, 32);
	/* Still mapped and still owned: a fresh request gets another slot. */
	KTEST_EXPECT_EQ(t, m[63], ((unsigned char *)page_address(block))[63]);
	void *other = early_memremap(page_to_phys(block), 64);
	KTEST_EXPECT(t, other != nullptr && other != (void *)m);
	if (other)
		early_memunmap(other, 64);
	early_memunmap(m, 64);
	__free_pages(block, 0);
}

KTEST(early_remap, copy_from_early_mem_crosses_slot_sized_chunks)
{
	struct page *block = patterned_block(8);
	const unsigned long len = 600 * 1024;
	char *dest;

	KTEST_ASSERT(t, block != nullptr);
	dest = (char *)page_address(alloc_pages(GFP_KERNEL, 8));
	KTEST_ASSERT(t, dest != nullptr);
	memset(dest, 0, len);
	copy_from_early_mem(dest, page_to_phys(block) + 0x800, len);
	KTEST_EXPECT(t, !memcmp(dest, (char *)page_address(block) + 0x800, len));
	free_pages((unsigned long)dest, 8);
	__free_pages(block, 8);
}

KTEST(remap, ioremap_refuses_ram_the_allocator_owns)
{
	ktest_expect_warnings(t, 1); /* the mapping of RAM the allocator owns */
	struct page *page = alloc_pages(GFP_KERNEL, 0);

	KTEST_ASSERT(t, page != nullptr);
	/* Also with a size of 0 and a wrapping range: no mapping either way. */
	KTEST_EXPECT(t, ioremap(page_to_phys(page), PAGE_SIZE) == nullptr);
	KTEST_EXPECT(t, ioremap(0x1000, 0) == nullptr);
	KTEST_EXPECT(t, ioremap(~0xfffULL, 0x2000) == nullptr);
	__free_pages(page, 0);
}

KTEST(remap, device_offset_is_kept_within_the_page)
{
	/* The local APIC's registers: device memory outside RAM. */
	void __iomem *io = ioremap(0xfee00000ULL + 0x10, 8);

	KTEST_ASSERT(t, io != nullptr);
	KTEST_EXPECT_EQ(t, (unsigned long)io & ~PAGE_MASK, 0x10UL);
	iounmap(io);
}

/* Writes one word through a kernel address without dying on a fault. */
static bool kernel_writable(void *addr)
{
	unsigned long v = 0x5a5a;

	return copy_to_kernel_nofault(addr, &v, sizeof(v)) == 0;
}

KTEST(set_memory, read_only_pages_refuse_writes_and_neighbours_do_not)
{
	struct page *pages = alloc_pages(GFP_KERNEL, 1);

	KTEST_ASSERT(t, pages != nullptr);
	char *addr = (char *)page_address(pages);

	KTEST_EXPECT_EQ(t, set_memory_ro((unsigned long)addr, 1), 0);
	KTEST_EXPECT(t, !kernel_writable(addr));
	KTEST_EXPECT(t, kernel_writable(addr + PAGE_SIZE));
	KTEST_EXPECT_EQ(t, set_memory_rw((unsigned long)addr, 1), 0);
	KTEST_EXPECT(t, kernel_writable(addr));
	__free_pages(pages, 1);
}

/* A page of the image's data: its direct-mapping alias must lose write
 * access with it. */
static char image_page[PAGE_SIZE] __section(".data..page_aligned") __aligned(PAGE_SIZE);

KTEST(set_memory, the_direct_mapping_alias_follows_the_image)
{
	void *alias = __va(__pa_symbol(image_page));

	KTEST_EXPECT_EQ(t, set_memory_ro((unsigned long)image_page, 1), 0);
	KTEST_EXPECT(t, !kernel_writable(image_page));
	KTEST_EXPECT(t, !kernel_writable(alias));
	KTEST_EXPECT_EQ(t, set_memory_rw((unsigned long)image_page, 1), 0);
	KTEST_EXPECT(t, kernel_writable(image_page));
	KTEST_EXPECT(t, kernel_writable(alias));
}

KTEST(poking, window_lies_in_user_space_with_its_table_ready)
{
	const unsigned long base = PAGE_ALIGN(TASK_SIZE_MAX_L4 / 3);

	KTEST_ASSERT(t, poking_mm != nullptr);
	KTEST_EXPECT_EQ(t, poking_addr & ~PAGE_MASK, 0UL);
	KTEST_EXPECT(t, poking_addr >= base && poking_addr + 2 * PAGE_SIZE <= task_size_max());
	/* Both pages under one last-level table, which exists already. */
	KTEST_EXPECT_EQ(t, poking_addr & PMD_MASK, (poking_addr + PAGE_SIZE) & PMD_MASK);
	pgd_t *pgd = pgd_offset(poking_mm, poking_addr);
	KTEST_ASSERT(t, !pgd_none(*pgd));
	p4d_t *p4d = p4d_offset(pgd, poking_addr);
	KTEST_ASSERT(t, !p4d_none(*p4d));
	pud_t *pud = pud_offset(p4d, poking_addr);
	KTEST_ASSERT(t, pud_present(*pud));
	pmd_t *pmd = pmd_offset(pud, poking_addr);
	KTEST_EXPECT(t, pmd_present(*pmd) && !pmd_leaf(*pmd));
}
