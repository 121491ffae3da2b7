// In-kernel tests of getting user pages on a fresh address space: pins
// that outlive the mapping, faulting ranges in, dump holes, forced writes,
// and vmalloc buffers mapped into user space.
#include <korvu/ktest.h>
#include <korvu/ktest_mm.h>
#include <korvu/mm.h>
#include <korvu/mmap_lock.h>
#include <korvu/pagewalk.h>
#include <korvu/rcupdate.h>
#include <korvu/string.h>
#include <korvu/uaccess.h>
#include <korvu/vmalloc.h>
#include <uapi/korvu/mman.h>


namespace gup_ktest {

constexpr unsigned long K = PAGE_SIZE;

static unsigned long map_anon(unsigned long len, unsigned long prot = PROT_READ | PROT_WRITE)
{
	return vm_mmap(nullptr, 0, len, prot, MAP_PRIVATE | MAP_ANONYMOUS, 0);
}

static void pins_outlive_munmap(struct mm_struct *mm, void *arg)
{
	struct ktest *t = (struct ktest *)arg;
	struct page *pages[2];
	unsigned long addr;
	char buf[8];

	addr = map_anon(4 * K);
	KTEST_ASSERT(t, !IS_ERR_VALUE(addr));
	/* Nothing is there yet: the pin faults both pages in. */
	KTEST_ASSERT(t, pin_user_pages_fast(addr + K, 2, FOLL_WRITE, pages) == 2);
	KTEST_EXPECT(t, folio_maybe_dma_pinned(page_folio(pages[0])));
	/* The kernel's writes through the pin are what the program reads. */
	memcpy((char *)page_address(pages[1]) + 8, "pinned!", 8);
	KTEST_EXPECT_EQ(t, copy_from_user(buf, (void __user *)(addr + 2 * K + 8), 8), 0UL);
	KTEST_EXPECT(t, !memcmp(buf, "pinned!", 8));

	KTEST_EXPECT_EQ(t, vm_munmap(addr, 4 * K), 0);
	KTEST_EXPECT_EQ(t, copy_from_user(buf, (void __user *)(addr + 2 * K + 8), 8), 8UL);
	/* The mapping is gone; the pins alone keep the pages. */
	for (struct page *p : pages)
		KTEST_EXPECT_EQ(t, page_ref_count(p), (int)GUP_PIN_COUNTING_BIAS);
	KTEST_EXPECT(t, !memcmp((char *)page_address(pages[1]) + 8, "pinned!", 8));

	/* Unpinning drops the last holds: with one reference of the case's
	 * taken first, that one is all that is left. Counting free pages
	 * instead would see other processors' allocations. */
	for (struct page *p : pages)
		get_page(p);
	unpin_user_pages(pages, 2);
	for (struct page *p : pages) {
		KTEST_EXPECT_EQ(t, page_ref_count(p), 1);
		KTEST_EXPECT(t, !folio_maybe_dma_pinned(page_folio(p)));
		put_page(p);
	}
}

KTEST(gup, pins_outlive_munmap_until_unpinned)
{
	KTEST_ASSERT(t, ktest_run_on_fresh_mm(pins_outlive_munmap, t));
}

/* Whether a folio is mapped at addr. */
static bool present(struct mm_struct *mm, unsigned long addr)
{
	struct folio_walk fw;
	struct vm_area_struct *vma;
	bool found = false;

	mmap_read_lock(mm);
	vma = vma_lookup(mm, addr);
	if (vma && folio_walk_start(&fw, vma, addr, 0)) {
		folio_walk_end(&fw, vma);
		found = true;
	}
	mmap_read_unlock(mm);
	return found;
}

static void fault_in_ranges(struct mm_struct *mm, void *arg)
{
	struct ktest *t = (struct ktest *)arg;
	unsigned long addr, anon_before;

	addr = map_anon(3 * K);
	KTEST_ASSERT(t, !IS_ERR_VALUE(addr));
	KTEST_EXPECT(t, !present(mm, addr));
	anon_before = get_mm_counter(mm, MM_ANONPAGES);
	KTEST_EXPECT_EQ(t, fault_in_writeable((char __user *)(addr + 100), 3 * K - 100), 0UL);
	for (unsigned long a = addr; a < addr + 3 * K; a += K)
		KTEST_EXPECT(t, present(mm, a));
	KTEST_EXPECT_EQ(t, get_mm_counter(mm, MM_ANONPAGES), anon_before + 3);

	/* A hole in the middle: the rest of the range from the hole on is
	 * reported not faulted in. */
	KTEST_EXPECT_EQ(t, vm_munmap(addr + K, K), 0);
	KTEST_EXPECT_EQ(t, fault_in_writeable((char __user *)(addr + 100), 3 * K - 100), 2 * K);
	KTEST_EXPECT_EQ(t, fault_in_safe_writeable((const char __user *)(addr + 100), 3 * K - 100), 2 * K);
	KTEST_EXPECT_EQ(t, fault_in_readable((const char __user *)(addr + 100), 3 * K - 100), 2 * K);

	/* A page never touched is a hole in a dump, and stays untouched. */
	unsigned long fresh = map_anon(K);
	KTEST_ASSERT(t, !IS_ERR_VALUE(fresh));
	KTEST_EXPECT(t, get_dump_page(fresh) == nullptr);
	KTEST_EXPECT(t, !present(mm, fresh));
}

KTEST(gup, fault_in_populates_fresh_anonymous_ranges)
{
	KTEST_ASSERT(t, ktest_run_on_fresh_mm(fault_in_ranges, t));
}

static void forced_write(struct mm_struct *mm, void *arg)
{
	struct ktest *t = (struct ktest *)arg;
	struct page *page;
	unsigned long addr;
	char buf[4];

	addr = map_anon(K, PROT_READ);
	KTEST_ASSERT(t, !IS_ERR_VALUE(addr));
	/* A debugger's write to a read-only private page gets a private copy
	 * while the program's view stays read-only. */
	mmap_read_lock(mm);
	long got = get_user_pages_remote(mm, addr, 1, FOLL_WRITE | FOLL_FORCE, &page, nullptr);
	mmap_read_unlock(mm);
	KTEST_ASSERT(t, got == 1);
	memcpy(page_address(page), "bp!", 4);
	put_page(page);
	KTEST_EXPECT_EQ(t, copy_from_user(buf, (void __user *)addr, 4), 0UL);
	KTEST_EXPECT(t, !memcmp(buf, "bp!", 4));
	KTEST_EXPECT_EQ(t, copy_to_user((void __user *)addr, buf, 4), 4UL);
	/* Without force the region's rights hold. */
	mmap_read_lock(mm);
	KTEST_EXPECT_EQ(t, get_user_pages_remote(mm, addr, 1, FOLL_WRITE, &page, nullptr), -EFAULT);
	mmap_read_unlock(mm);
}

KTEST(gup, forced_write_to_a_read_only_private_page)
{
	KTEST_ASSERT(t, ktest_run_on_fresh_mm(forced_write, t));
}

static void remap_vmalloc(struct mm_struct *mm, void *arg)
{
	struct ktest *t = (struct ktest *)arg;
	char *buf = (char *)vmalloc_user(2 * K), *plain = (char *)vmalloc(2 * K);
	struct vm_area_struct *vma;
	unsigned long addr;
	char got[6];

	KTEST_ASSERT(t, buf && plain);
	addr = map_anon(2 * K);
	KTEST_ASSERT(t, !IS_ERR_VALUE(addr));

	mmap_write_lock(mm);
	vma = vma_lookup(mm, addr);
	/* Memory not made for user mappings, and a range past the area. */
	KTEST_EXPECT_EQ(t, remap_vmalloc_range(vma, plain, 0), -EINVAL);
	KTEST_EXPECT_EQ(t, remap_vmalloc_range(vma, buf, 1), -EINVAL);
	KTEST_EXPECT_EQ(t, remap_vmalloc_range(vma, buf, 0), 0);
	KTEST_EXPECT_EQ(t, vma->vm_flags & (VM_DONTEXPAND | VM_DONTDUMP), VM_DONTEXPAND | VM_DONTDUMP);
	mmap_write_unlock(mm);

	/* The program sees what the kernel writes, in both pages. */
	memcpy(buf + K + 40, "shown", 6);
	KTEST_EXPECT_EQ(t, copy_from_user(got, (void __user *)(addr + K + 40), 6), 0UL);
	KTEST_EXPECT(t, !memcmp(got, "shown", 6));
	memcpy(buf, "first", 6);
	KTEST_EXPECT_EQ(t, copy_from_user(got, (void __user *)addr, 6), 0UL);
	KTEST_EXPECT(t, !memcmp(got, "first", 6));

	KTEST_EXPECT_EQ(t, vm_munmap(addr, 2 * K), 0);
	vfree(buf);
	vfree(plain);
}

KTEST(gup, vmalloc_buffer_mapped_into_user_space)
{
	KTEST_ASSERT(t, ktest_run_on_fresh_mm(remap_vmalloc, t));
}

static void fast_walk(struct mm_struct *mm, void *arg)
{
	struct ktest *t = (struct ktest *)arg;
	struct page *pages[4];
	unsigned long addr = map_anon(4 * K);
	KTEST_ASSERT(t, !IS_ERR_VALUE(addr));
	/* Nothing is mapped: the lockless walk alone finds nothing. */
	KTEST_EXPECT_EQ(t, get_user_pages_fast_only(addr, 4, 0, pages), 0);
	char buf[4] = {1, 2, 3, 4};
	for (unsigned long i = 0; i < 3; i++)
		KTEST_ASSERT(t, copy_to_user((void __user *)(addr + i * K), buf, 4) == 0);
	/* Three present pages; the walk stops at the hole after them. */
	KTEST_EXPECT_EQ(t, get_user_pages_fast_only(addr, 4, FOLL_WRITE, pages), 3);
	for (unsigned long i = 0; i < 3; i++) {
		KTEST_EXPECT(t, !memcmp(page_address(pages[i]), buf, 4));
		put_page(pages[i]);
	}
	/* Long-term pins of present anonymous pages, then released. */
	int got = pin_user_pages_fast(addr, 3, FOLL_WRITE | FOLL_LONGTERM, pages);
	KTEST_EXPECT_EQ(t, got, 3);
	if (got == 3) {
		for (int i = 0; i < 3; i++)
			KTEST_EXPECT(t, folio_maybe_dma_pinned(page_folio(pages[i])));
		unpin_user_pages(pages, 3);
		for (int i = 0; i < 3; i++)
			KTEST_EXPECT(t, !folio_maybe_dma_pinned(page_folio(pages[i])));
	}
	/* A read-only mapping refuses a writing walk. */
	unsigned long ro = map_anon(K, PROT_READ);
	KTEST_ASSERT(t, !IS_ERR_VALUE(ro));
	KTEST_EXPECT_EQ(t, get_user_pages_fast_only(ro, 1, FOLL_WRITE, pages), 0);
}

KTEST(gup, the_lockless_walk_takes_present_pages_without_the_lock)
{
	KTEST_ASSERT(t, ktest_run_on_fresh_mm(fast_walk, t));
}

} // namespace gup_ktest
