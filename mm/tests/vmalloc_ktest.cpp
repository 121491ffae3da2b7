// In-kernel tests of vmalloc on the machine's own page tables: areas are
// mapped page by page, unmapped on free (a probe of a freed address faults
// and is fixed up once the lazy TLB state is flushed), guard pages are
// never mapped, and vmap, vm_map_ram, ioremap and vread_iter see the
// memory behind the areas.
#include <arch/page.h>
#include <arch/pgtable.h>
#include <arch/uaccess.h>
#include <korvu/gfp.h>
#include <korvu/hardirq.h>
#include <korvu/io.h>
#include <korvu/ktest.h>
#include <korvu/mm.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/uio.h>
#include <korvu/vmalloc.h>
#include <korvu/workqueue.h>

/* Whether a kernel address can be read, without dying when it cannot. */
static bool readable(const void *addr)
{
	unsigned long val;

	return copy_from_kernel_nofault(&val, addr, sizeof(val)) == 0;
}

KTEST(vmalloc, sizes_are_mapped_then_unmapped)
{
	static const unsigned long sizes[] = {
		1,
		PAGE_SIZE,
		PAGE_SIZE + 1,
		3 * PAGE_SIZE + 5,
		513 * PAGE_SIZE, /* the page array itself is vmalloc memory */
	};

	for (unsigned long size : sizes) {
		unsigned long nr = PAGE_ALIGN(size) >> PAGE_SHIFT;
		char *p = (char *)vmalloc(size);

		KTEST_EXPECT(t, p != nullptr);
		if (!p)
			continue;
		KTEST_EXPECT(t, is_vmalloc_addr(p));
		KTEST_EXPECT(t, PAGE_ALIGNED(p));

		struct vm_struct *vm = find_vm_area(p);

		KTEST_EXPECT(t, vm != nullptr && vm->nr_pages == nr && vm->size == (nr + 1) * PAGE_SIZE);
		KTEST_EXPECT(t, vm != nullptr && !(vm->flags & VM_NOT_READY) && (vm->flags & VM_VMALLOC));
		KTEST_EXPECT_EQ(t, is_vmalloc_addr(vm ? vm->pages : nullptr), nr > 512);

		/* Each page is its own frame, seen through the direct map. */
		for (unsigned long i = 0; i < nr; i++) {
			unsigned long off = i * PAGE_SIZE + (i % 7) * 8;

			if (off >= size)
				off = size - 1;
			p[off] = (char)(0x40 + i);
			struct page *page = vmalloc_to_page(p + off);

			KTEST_EXPECT(t, page != nullptr);
			if (page)
				KTEST_EXPECT_EQ(t, ((char *)page_address(page))[offset_in_page(off)], (char)(0x40 + i));
		}
		/* The guard page after the area is never mapped. */
		KTEST_EXPECT(t, !readable(p + nr * PAGE_SIZE));
		KTEST_EXPECT(t, vmalloc_to_page(p + nr * PAGE_SIZE) == nullptr);

		vfree(p);
		KTEST_EXPECT(t, find_vm_area(p) == nullptr);
		KTEST_EXPECT(t, vmalloc_to_page(p) == nullptr);
		/* Stale TLB entries go with the next purge. */
		vm_unmap_aliases();
		KTEST_EXPECT(t, !readable(p));
		KTEST_EXPECT(t, !readable(p + (nr - 1) * PAGE_SIZE));
	}
}

KTEST(vmalloc, vzalloc_is_zeroed_and_vfree_of_none_is_harmless)
{
	ktest_expect_warnings(t, 1); /* the allocation of no bytes */
	unsigned long *p = (unsigned long *)vzalloc(5 * PAGE_SIZE);
	bool zero = true;

	KTEST_EXPECT(t, p != nullptr);
	for (unsigned long i = 0; p && i < 5 * PAGE_SIZE / sizeof(*p); i++)
		zero &= p[i] == 0;
	KTEST_EXPECT(t, zero);
	vfree(p);
	vfree(nullptr);
	KTEST_EXPECT(t, vmalloc(0) == nullptr);
}

KTEST(vmalloc, huge_mapping_uses_2m_entries)
{
	char *p = (char *)vmalloc_huge(4UL << 20, GFP_KERNEL);

	KTEST_EXPECT(t, p != nullptr);
	if (!p)
		return;
	KTEST_EXPECT(t, IS_ALIGNED((unsigned long)p, PMD_SIZE));
	pmd_t *pmd = pmd_offset(pud_offset(p4d_offset(pgd_offset_k((unsigned long)p), (unsigned long)p),
					   (unsigned long)p),
				(unsigned long)p);

	KTEST_EXPECT(t, pmd_leaf(*pmd));
	/* Inside a 2 MiB entry the page is the block's head plus the offset. */
	KTEST_EXPECT_EQ(t, vmalloc_to_page(p + 5 * PAGE_SIZE + 17), vmalloc_to_page(p) + 5);
	p[(4UL << 20) - 1] = 'z';
	KTEST_EXPECT_EQ(t, find_vm_area(p)->page_order, 9U);
	vfree(p);
	vm_unmap_aliases();
	KTEST_EXPECT(t, !readable(p));
}

KTEST(vmalloc, vmap_of_given_pages)
{
	struct page *pages[3];
	char *p;

	for (int i = 0; i < 3; i++) {
		pages[i] = alloc_page(GFP_KERNEL);
		KTEST_EXPECT(t, pages[i] != nullptr);
		if (!pages[i])
			return;
		memset(page_address(pages[i]), 'a' + i, PAGE_SIZE);
	}

	p = (char *)vmap(pages, 3, VM_VMAP, PAGE_KERNEL);
	KTEST_EXPECT(t, p != nullptr);
	if (p) {
		for (int i = 0; i < 3; i++)
			KTEST_EXPECT_EQ(t, p[i * PAGE_SIZE + 100], (char)('a' + i));
		p[PAGE_SIZE] = 'X';
		KTEST_EXPECT_EQ(t, ((char *)page_address(pages[1]))[0], 'X');
		KTEST_EXPECT(t, (find_vm_area(p)->flags & VM_VMAP) != 0);
		vunmap(p);
		vm_unmap_aliases();
		KTEST_EXPECT(t, !readable(p));
	}
	/* vunmap leaves the pages to their owner. */
	KTEST_EXPECT_EQ(t, ((char *)page_address(pages[2]))[5], 'c');
	for (int i = 0; i < 3; i++)
		__free_page(pages[i]);
	KTEST_EXPECT(t, vmap(pages, 0, VM_VMAP, PAGE_KERNEL) == nullptr);
}

KTEST(vmalloc, vm_map_ram_small_and_large)
{
	static const unsigned int counts[] = {1, 3, 64, 65};
	struct page *pages[65];

	for (unsigned int i = 0; i < 65; i++) {
		pages[i] = alloc_page(GFP_KERNEL);
		KTEST_EXPECT(t, pages[i] != nullptr);
		if (!pages[i])
			return;
		*(unsigned int *)page_address(pages[i]) = 1000 + i;
	}

	for (unsigned int count : counts) {
		char *p = (char *)vm_map_ram(pages, count, NUMA_NO_NODE);

		KTEST_EXPECT(t, p != nullptr);
		if (!p)
			continue;
		KTEST_EXPECT_EQ(t, *(unsigned int *)(p + (count - 1) * PAGE_SIZE), 1000 + count - 1);
		/* No vm_struct: vfree refuses it and leaves the mapping. */
		KTEST_EXPECT(t, find_vm_area(p) == nullptr);
		vm_unmap_ram(p, count);
		vm_unmap_aliases();
		KTEST_EXPECT(t, !readable(p));
	}
	for (unsigned int i = 0; i < 65; i++)
		__free_page(pages[i]);
}

KTEST(vmalloc, vread_iter_fills_holes_with_zeros)
{
	char *p = (char *)vmalloc(2 * PAGE_SIZE);
	const size_t before = 100, len = before + 3 * PAGE_SIZE + 100;
	char *buf = (char *)kmalloc(len, GFP_KERNEL);
	struct iov_iter iter;
	struct kvec kv;
	bool ok = true;

	KTEST_EXPECT(t, p && buf);
	if (!p || !buf)
		goto out;
	for (size_t i = 0; i < 2 * PAGE_SIZE; i++)
		p[i] = (char)(i % 251 + 1);
	memset(buf, 0x55, len);
	kv.iov_base = buf;
	kv.iov_len = len;
	iov_iter_kvec(&iter, ITER_DEST, &kv, 1, len);

	/* From before the area, across it and its guard page, beyond. */
	KTEST_EXPECT_EQ(t, vread_iter(&iter, p - before, len), (long)len);
	for (size_t i = 0; i < len; i++) {
		long off = (long)i - (long)before;
		char want = off >= 0 && off < (long)(2 * PAGE_SIZE) ? (char)(off % 251 + 1) : 0;

		ok &= buf[i] == want;
	}
	KTEST_EXPECT(t, ok);
out:
	kfree(buf);
	vfree(p);
}

KTEST(vmalloc, ioremap_maps_a_physical_range)
{
	struct page *page = alloc_page(GFP_KERNEL);

	KTEST_EXPECT(t, page != nullptr);
	if (!page)
		return;
	*(unsigned long *)((char *)page_address(page) + 24) = 0x1234abcdUL;

	/* An unaligned start keeps its offset in the page. */
	char *io = (char *)ioremap_cache(page_to_phys(page) + 24, 8);

	KTEST_EXPECT(t, io != nullptr);
	if (io) {
		KTEST_EXPECT_EQ(t, *(volatile unsigned long *)io, 0x1234abcdUL);
		struct vm_struct *vm = find_vm_area(io);

		KTEST_EXPECT(t, vm && (vm->flags & VM_IOREMAP) && vm->phys_addr == page_to_phys(page));
		iounmap(io);
		vm_unmap_aliases();
		KTEST_EXPECT(t, !readable(io));
	}
	__free_page(page);
}

KTEST(vmalloc, vrealloc_keeps_or_moves_the_data)
{
	char *p = (char *)vmalloc(100);

	KTEST_EXPECT(t, p != nullptr);
	if (!p)
		return;
	memset(p, 'q', 100);
	/* Growing within the usable size and shrinking keep the address. */
	KTEST_EXPECT_EQ(t, (char *)vrealloc(p, PAGE_SIZE, GFP_KERNEL), p);
	KTEST_EXPECT_EQ(t, (char *)vrealloc(p, 50, GFP_KERNEL), p);
	KTEST_EXPECT_EQ(t, find_vm_area(p)->requested_size, 50UL);

	char *n = (char *)vrealloc(p, 3 * PAGE_SIZE, GFP_KERNEL);

	KTEST_EXPECT(t, n != nullptr && n != p);
	if (!n)
		return;
	KTEST_EXPECT(t, n[0] == 'q' && n[49] == 'q');
	KTEST_EXPECT(t, find_vm_area(p) == nullptr);
	KTEST_EXPECT(t, vrealloc(n, 0, GFP_KERNEL) == nullptr);
	KTEST_EXPECT(t, find_vm_area(n) == nullptr);
}

KTEST(vmalloc, vfree_from_an_interrupt_is_deferred)
{
	void *p = vmalloc(2 * PAGE_SIZE);
	void *q = vmalloc(PAGE_SIZE);

	KTEST_EXPECT(t, p && q);
	if (!p || !q)
		return;
	/* The worker that frees it cannot run while this CPU keeps
	 * pre-emption off. */
	preempt_disable();
	__preempt_count_add(HARDIRQ_OFFSET);
	vfree(p);
	__preempt_count_sub(HARDIRQ_OFFSET);
	KTEST_EXPECT(t, find_vm_area(p) != nullptr);
	vfree_atomic(q);
	KTEST_EXPECT(t, find_vm_area(q) != nullptr);
	preempt_enable();

	/* Both go with this CPU's deferred-free work item. */
	__flush_workqueue(system_percpu_wq);
	KTEST_EXPECT(t, find_vm_area(p) == nullptr);
	KTEST_EXPECT(t, find_vm_area(q) == nullptr);
}

static pmd_t *kernel_pmd(unsigned long addr)
{
	return pmd_offset(pud_offset(p4d_offset(pgd_offset_k(addr), addr), addr), addr);
}

KTEST(vmalloc, ioremap_uses_2m_entries_only_when_both_sides_align)
{
	struct page *block = alloc_pages(GFP_KERNEL, 10);
	const unsigned int saved = ioremap_max_page_shift;
	const struct {
		unsigned long phys_offset;
		unsigned int max_shift;
		bool leaf;
	} cases[] = {
		{0, 63, true},
		{PAGE_SIZE, 63, false}, /* physical side aligned to 4 KiB only */
		{0, PAGE_SHIFT, false}, /* as after "nohugeiomap" */
	};

	KTEST_EXPECT(t, block != nullptr);
	if (!block)
		return;
	*(unsigned long *)((char *)page_address(block) + 3 * PAGE_SIZE) = 0x5151;
	/* RAM the allocator hands out may not be remapped; reserved RAM
	 * (like firmware tables) may. Twice the mapped size, so that the
	 * shifted case stays inside the block. */
	for (int i = 0; i < 1024; i++)
		SetPageReserved(block + i);

	for (const auto &c : cases) {
		ioremap_max_page_shift = c.max_shift;
		char *io = (char *)ioremap_cache(page_to_phys(block) + c.phys_offset, PMD_SIZE);

		KTEST_EXPECT(t, io != nullptr);
		if (!io)
			continue;
		KTEST_EXPECT(t, IS_ALIGNED((unsigned long)io, PMD_SIZE));
		KTEST_EXPECT_EQ(t, pmd_leaf(*kernel_pmd((unsigned long)io)), c.leaf);
		KTEST_EXPECT_EQ(t, *(volatile unsigned long *)(io + 3 * PAGE_SIZE - c.phys_offset), 0x5151UL);
		iounmap(io);
	}
	ioremap_max_page_shift = saved;
	vm_unmap_aliases();
	for (int i = 0; i < 1024; i++)
		ClearPageReserved(block + i);
	__free_pages(block, 10);
}
