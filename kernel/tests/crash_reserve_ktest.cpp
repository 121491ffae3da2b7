// In-kernel tests of the crash regions' size and shrinking, over regions
// made of real pages taken from the allocator and marked reserved, as the
// start-up reservation leaves them: what is kept, what returns to the
// allocator and the memory tree, the low region moving up, the
// refusals while the lock is held or an image is loaded, and the region
// kept read-only while a crash image is loaded.
#include <korvu/crash_reserve.h>
#include <korvu/errno.h>
#include <korvu/gfp.h>
#include <korvu/ioport.h>
#include <korvu/kexec.h>
#include <korvu/ktest.h>
#include <korvu/mm.h>
#include <korvu/page-flags.h>
#include <korvu/slab.h>
#include <korvu/string.h>

#include <arch/uaccess.h>

namespace crash_reserve_ktest {

constexpr unsigned long K = 1024, M = 1024 * 1024;

/* 2^order reserved pages as a region record inserted in the memory tree. */
static bool make_region(struct resource *res, unsigned int order)
{
	struct page *page = alloc_pages(GFP_KERNEL, order);

	if (!page)
		return false;
	split_page(page, order);
	for (unsigned long i = 0; i < (1UL << order); i++) {
		__SetPageReserved(page + i);
		adjust_managed_page_count(page + i, -1);
	}
	res->start = page_to_phys(page);
	res->end = res->start + (PAGE_SIZE << order) - 1;
	return insert_resource(&iomem_resource, res) == 0;
}

/* The "System RAM" records the shrinking added inside [start, end]. */
static int count_returned(struct resource *parent, unsigned long long start, unsigned long long end,
			  unsigned long long *first)
{
	int n = 0;

	for (struct resource *r = parent->child; r; r = r->sibling) {
		if (r->start >= start && r->end <= end && !strcmp(r->name, "System RAM")) {
			if (!n || r->start < *first)
				*first = r->start;
			n++;
		}
		n += count_returned(r, start, end, first);
	}
	return n;
}

/* Takes the records back out of the tree; the pages stay with the
 * allocator. */
static void drop_returned(struct resource *parent, unsigned long long start, unsigned long long end)
{
	for (struct resource *r = parent->child, *next; r; r = next) {
		next = r->sibling;
		drop_returned(r, start, end);
		if (r->start >= start && r->end <= end && !strcmp(r->name, "System RAM")) {
			release_resource(r);
			kfree(r);
		}
	}
}

KTEST(crash_reserve, shrinking_the_main_region)
{
	KTEST_ASSERT(t, crashk_res.end == 0 && crashk_low_res.end == 0);
	KTEST_ASSERT(t, make_region(&crashk_res, 9)); /* 2 MiB */
	const unsigned long long start = crashk_res.start, end = crashk_res.end;

	KTEST_EXPECT_EQ(t, crash_get_memory_size(), (ssize_t)(2 * M));
	KTEST_EXPECT_EQ(t, crash_shrink_memory(2 * M), 0);
	KTEST_EXPECT_EQ(t, crash_shrink_memory(3 * M), -EINVAL);
	KTEST_EXPECT_EQ(t, crashk_res.end, end);

	/* 1 MiB and a byte keep 1 MiB and a page. */
	KTEST_EXPECT_EQ(t, crash_shrink_memory(M + 1), 0);
	KTEST_EXPECT_EQ(t, crashk_res.end, start + M + 4 * K - 1);
	KTEST_EXPECT_EQ(t, crash_get_memory_size(), (ssize_t)(M + 4 * K));
	unsigned long long first = 0;

	KTEST_EXPECT_EQ(t, count_returned(&iomem_resource, start, end, &first), 1);
	KTEST_EXPECT_EQ(t, first, start + M + 4 * K);
	KTEST_EXPECT(t, !PageReserved(pfn_to_page(PHYS_PFN(start + M + 4 * K))));
	KTEST_EXPECT(t, PageReserved(pfn_to_page(PHYS_PFN(start + M))));

	/* Refused while the lock is held or an image is loaded. */
	KTEST_ASSERT(t, kexec_trylock());
	KTEST_EXPECT_EQ(t, crash_get_memory_size(), (ssize_t)-EBUSY);
	KTEST_EXPECT_EQ(t, crash_shrink_memory(0), -EBUSY);
	kexec_unlock();
	kexec_crash_image = (struct kimage *)&first;
	KTEST_EXPECT_EQ(t, crash_shrink_memory(0), -ENOENT);
	kexec_crash_image = nullptr;

	/* To 0: the region leaves the tree. */
	KTEST_EXPECT_EQ(t, crash_shrink_memory(0), 0);
	KTEST_EXPECT_EQ(t, crashk_res.end, 0ull);
	KTEST_EXPECT(t, crashk_res.parent == nullptr);
	KTEST_EXPECT_EQ(t, crash_get_memory_size(), (ssize_t)0);
	drop_returned(&iomem_resource, start, end);
}

KTEST(crash_reserve, the_low_region_moves_up)
{
	KTEST_ASSERT(t, make_region(&crashk_res, 9));     /* 2 MiB */
	KTEST_ASSERT(t, make_region(&crashk_low_res, 8)); /* 1 MiB */
	const unsigned long long low_start = crashk_low_res.start, low_end = crashk_low_res.end;
	const unsigned long long main_start = crashk_res.start, main_end = crashk_res.end;

	KTEST_EXPECT_EQ(t, crash_get_memory_size(), (ssize_t)(3 * M));
	/* Less than the low region: the main one empties, the low one keeps
	 * 512 KiB and becomes the main one. */
	KTEST_EXPECT_EQ(t, crash_shrink_memory(512 * K), 0);
	KTEST_EXPECT_EQ(t, crashk_res.start, low_start);
	KTEST_EXPECT_EQ(t, crashk_res.end, low_start + 512 * K - 1);
	KTEST_EXPECT_EQ(t, crashk_low_res.start, 0ull);
	KTEST_EXPECT_EQ(t, crashk_low_res.end, 0ull);
	KTEST_EXPECT(t, crashk_low_res.parent == nullptr);
	KTEST_EXPECT(t, crashk_res.parent != nullptr);
	KTEST_EXPECT_EQ(t, crash_get_memory_size(), (ssize_t)(512 * K));

	KTEST_EXPECT_EQ(t, crash_shrink_memory(0), 0);
	KTEST_EXPECT_EQ(t, crash_get_memory_size(), (ssize_t)0);
	drop_returned(&iomem_resource, main_start, main_end);
	drop_returned(&iomem_resource, low_start, low_end);
}

/* A stray write into a loaded crash kernel faults instead of corrupting
 * it: the region is read-only but for the control code page, which the
 * crash path still copies the relocation code into; unloading makes it
 * writable again. */
KTEST(crash_reserve, loaded_image_is_read_only)
{
	KTEST_ASSERT(t, crashk_res.end == 0 && crashk_low_res.end == 0 && !kexec_crash_image);
	KTEST_ASSERT(t, make_region(&crashk_res, 9)); /* 2 MiB */
	const unsigned long long start = crashk_res.start, end = crashk_res.end;
	struct kimage *image = do_kimage_alloc_init();
	unsigned long word = 0x5a5a5a5a, read = 0;

	KTEST_ASSERT(t, image != nullptr);
	image->type = KEXEC_TYPE_CRASH;
	image->control_page = crashk_res.start;
	image->control_code_page = kimage_alloc_control_pages(image, 0);
	KTEST_ASSERT(t, image->control_code_page != nullptr);
	char *control = (char *)page_address(image->control_code_page);
	char *first = (char *)__va(start), *last = (char *)__va(end) + 1 - sizeof(word);
	char *other = control == first ? first + PAGE_SIZE : first;

	*(unsigned long *)other = 0;
	kexec_crash_image = image;
	arch_kexec_protect_crashkres();
	KTEST_EXPECT_EQ(t, copy_to_kernel_nofault(other, &word, sizeof(word)), (long)-EFAULT);
	KTEST_EXPECT_EQ(t, copy_to_kernel_nofault(last, &word, sizeof(word)), (long)-EFAULT);
	KTEST_EXPECT_EQ(t, copy_from_kernel_nofault(&read, other, sizeof(read)), (long)0);
	KTEST_EXPECT_NE(t, read, word);
	KTEST_EXPECT_EQ(t, copy_to_kernel_nofault(control, &word, sizeof(word)), (long)0);

	arch_kexec_unprotect_crashkres();
	KTEST_EXPECT_EQ(t, copy_to_kernel_nofault(other, &word, sizeof(word)), (long)0);
	KTEST_EXPECT_EQ(t, copy_to_kernel_nofault(last, &word, sizeof(word)), (long)0);
	KTEST_EXPECT_EQ(t, *(unsigned long *)other, word);
	kexec_crash_image = nullptr;
	kimage_free(image);
	KTEST_EXPECT_EQ(t, crash_shrink_memory(0), 0);
	drop_returned(&iomem_resource, start, end);
}

} // namespace crash_reserve_ktest
