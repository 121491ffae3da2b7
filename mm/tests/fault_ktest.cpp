// In-kernel tests of page faults: a kernel thread on a fresh address space
// touches its mappings through the user-copy routines, which fault the
// pages in as a user program's accesses would.
#include <arch/page.h>
#include <arch/page_types.h>
#include <korvu/ktest.h>
#include <korvu/ktest_mm.h>
#include <korvu/mm.h>
#include <korvu/mmap_lock.h>
#include <korvu/pgtable.h>
#include <korvu/uaccess.h>
#include <uapi/korvu/mman.h>
#include <uapi/korvu/resource.h>

#include "free_counts.h"
#include "pte_at.h"

namespace fault_ktest {

constexpr unsigned long K = PAGE_SIZE;

static unsigned long map_anon(struct mm_struct *mm, unsigned long len, unsigned long flags = 0)
{
	const struct rlimit stack = {8UL << 20, RLIM_INFINITY};

	arch_pick_mmap_layout(mm, &stack);
	return vm_mmap(nullptr, 0, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | flags, 0);
}

static void zero_page_then_copy(struct mm_struct *mm, void *arg)
{
	struct ktest *t = (struct ktest *)arg;
	unsigned long addr = map_anon(mm, 4 * K);
	char buf[16] = {1}, back[16];
	pte_t pte;

	KTEST_ASSERT(t, !IS_ERR_VALUE(addr));
	void __user *p = (void __user *)(addr + K + 100);

	/* A read maps the shared zero page read-only and costs no memory. */
	KTEST_EXPECT_EQ(t, copy_from_user(back, p, sizeof(back)), 0);
	KTEST_EXPECT_EQ(t, back[0], 0);
	pte = entry_at(mm, addr + K);
	KTEST_EXPECT(t, pte_present(pte));
	KTEST_EXPECT_EQ(t, pte_pfn(pte), zero_pfn);
	KTEST_EXPECT(t, !pte_write(pte));
	KTEST_EXPECT_EQ(t, get_mm_counter(mm, MM_ANONPAGES), 0);

	/* The write replaces it with a private, writable copy. */
	for (unsigned i = 0; i < sizeof(buf); i++)
		buf[i] = (char)(i + 1);
	KTEST_EXPECT_EQ(t, copy_to_user(p, buf, sizeof(buf)), 0);
	pte = entry_at(mm, addr + K);
	KTEST_EXPECT(t, pte_present(pte) && pte_write(pte) && pte_dirty(pte));
	KTEST_EXPECT_NE(t, pte_pfn(pte), zero_pfn);
	KTEST_EXPECT_EQ(t, get_mm_counter(mm, MM_ANONPAGES), 1);
	mmap_read_lock(mm);
	KTEST_EXPECT(t, vma_lookup(mm, addr)->anon_vma);
	mmap_read_unlock(mm);

	struct folio *folio = page_folio(pfn_to_page(pte_pfn(pte)));
	KTEST_EXPECT(t, folio_test_anon(folio));
	KTEST_EXPECT_EQ(t, folio_mapcount(folio), 1);
	KTEST_EXPECT(t, PageAnonExclusive(&folio->page));

	KTEST_EXPECT_EQ(t, copy_from_user(back, p, sizeof(back)), 0);
	KTEST_EXPECT_EQ(t, memcmp(back, buf, sizeof(buf)), 0);
	/* The rest of the page reads as zeroes. */
	KTEST_EXPECT_EQ(t, copy_from_user(back, (void __user *)(addr + K), sizeof(back)), 0);
	KTEST_EXPECT_EQ(t, back[0] | back[15], 0);
	/* A write to an untouched page gets a fresh page directly. */
	KTEST_EXPECT_EQ(t, copy_to_user((void __user *)(addr + 3 * K), buf, 1), 0);
	KTEST_EXPECT_EQ(t, get_mm_counter(mm, MM_ANONPAGES), 2);
	KTEST_EXPECT_EQ(t, vm_munmap(addr, 4 * K), 0);
	KTEST_EXPECT_EQ(t, get_mm_counter(mm, MM_ANONPAGES), 0);
}

KTEST(fault, read_maps_zero_page_and_write_makes_private_copy)
{
	KTEST_ASSERT(t, ktest_run_on_fresh_mm(zero_page_then_copy, t));
}

static void fault_after_munmap(struct mm_struct *mm, void *arg)
{
	struct ktest *t = (struct ktest *)arg;
	unsigned long addr = map_anon(mm, 3 * K);
	char buf[64] = {7};

	KTEST_ASSERT(t, !IS_ERR_VALUE(addr));
	KTEST_EXPECT_EQ(t, copy_to_user((void __user *)addr, buf, sizeof(buf)), 0);
	/* A copy running from a mapped page into the hole stops at it. */
	KTEST_EXPECT_EQ(t, vm_munmap(addr + 2 * K, K), 0);
	KTEST_EXPECT_EQ(t, copy_to_user((void __user *)(addr + 2 * K - 16), buf, sizeof(buf)), sizeof(buf) - 16);
	/* No region at all: the fault finds nothing and the copy fails whole. */
	KTEST_EXPECT_EQ(t, vm_munmap(addr, 2 * K), 0);
	KTEST_EXPECT_EQ(t, copy_to_user((void __user *)addr, buf, sizeof(buf)), sizeof(buf));
	KTEST_EXPECT_EQ(t, copy_from_user(buf, (void __user *)(addr + K), sizeof(buf)), sizeof(buf));
	KTEST_EXPECT_EQ(t, get_mm_counter(mm, MM_ANONPAGES), 0);
}

KTEST(fault, access_after_munmap_fails)
{
	KTEST_ASSERT(t, ktest_run_on_fresh_mm(fault_after_munmap, t));
}

static void stack_growth(struct mm_struct *mm, void *arg)
{
	struct ktest *t = (struct ktest *)arg;
	unsigned long stack, below, gap = stack_guard_gap;
	char c = 1;

	/* A stack with room below it grows down on a fault just under it. */
	stack = map_anon(mm, 4 * K, MAP_GROWSDOWN);
	KTEST_ASSERT(t, !IS_ERR_VALUE(stack));
	KTEST_EXPECT_EQ(t, copy_to_user((void __user *)(stack - 3 * K), &c, 1), 0);
	mmap_read_lock(mm);
	struct vm_area_struct *vma = vma_lookup(mm, stack - 3 * K);
	KTEST_EXPECT(t, vma && vma->vm_start == stack - 3 * K && vma->vm_end == stack + 4 * K);
	mmap_read_unlock(mm);

	/* A mapping just below the guard gap stops the growth at the gap. */
	below = stack - 3 * K - gap - 4 * K;
	KTEST_ASSERT(t, !IS_ERR_VALUE(vm_mmap(nullptr, below, 4 * K, PROT_READ | PROT_WRITE,
					      MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, 0)));
	KTEST_EXPECT_EQ(t, copy_to_user((void __user *)(below + 4 * K + K), &c, 1), 1);
	KTEST_EXPECT_EQ(t, copy_to_user((void __user *)(below + 4 * K + gap), &c, 1), 0);
	mmap_read_lock(mm);
	vma = vma_lookup(mm, below + 4 * K + gap);
	KTEST_EXPECT(t, vma && vma->vm_start == below + 4 * K + gap);
	mmap_read_unlock(mm);
}

KTEST(fault, stack_grows_down_to_the_guard_gap)
{
	KTEST_ASSERT(t, ktest_run_on_fresh_mm(stack_growth, t));
}

constexpr unsigned long TOUCHED = 64;

static void touch_pages(struct mm_struct *mm, void *arg)
{
	struct ktest *t = (struct ktest *)arg;
	unsigned long addr = map_anon(mm, TOUCHED * K);
	char c = 1;

	KTEST_ASSERT(t, !IS_ERR_VALUE(addr));
	for (unsigned long i = 0; i < TOUCHED; i++)
		KTEST_EXPECT_EQ(t, copy_to_user((void __user *)(addr + i * K), &c, 1), 0);
	KTEST_EXPECT_EQ(t, get_mm_counter(mm, MM_ANONPAGES), TOUCHED);
	/* Left mapped: the tear-down of the address space frees them. */
}

KTEST(fault, tear_down_returns_every_page)
{
	/* Two first runs fill the caches that records and tables come from:
	 * the thread of one run may still exist while the next one starts, so
	 * the caches need room for two of everything. */
	KTEST_ASSERT(t, ktest_run_on_fresh_mm(touch_pages, t));
	KTEST_ASSERT(t, ktest_run_on_fresh_mm(touch_pages, t));
	unsigned long before = free_and_cached_pages();

	KTEST_ASSERT(t, ktest_run_on_fresh_mm(touch_pages, t));
	/* Pages move on both sides of a count: an exited kernel thread's
	 * stack is released when it is last switched away from or after a
	 * grace period, the top page table of the address space it borrowed
	 * when the task that ran next drops it, and the work queues start and
	 * retire workers as they please. A leaking tear-down loses its touched
	 * pages and tables, more than half of which is still far more. */
	long diff = (long)free_and_cached_pages() - (long)before;
	long slack = TOUCHED / 2;

	KTEST_EXPECT_GE(t, diff, -slack);
	KTEST_EXPECT_LE(t, diff, slack);
}

} // namespace fault_ktest
