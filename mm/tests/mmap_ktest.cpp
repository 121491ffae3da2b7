// In-kernel tests of address spaces: a kernel thread borrows a fresh one,
// runs on its page tables, and maps, grows and removes regions in it.
#include <arch/page.h>
#include <arch/special_insns.h>
#include <korvu/ktest.h>
#include <korvu/ktest_mm.h>
#include <korvu/gfp.h>
#include <korvu/mm.h>
#include <korvu/mmap_lock.h>
#include <korvu/sched.h>
#include <korvu/slab.h>
#include <arch/processor.h>
#include <korvu/string.h>
#include <korvu/uaccess.h>
#include <uapi/korvu/mman.h>
#include <uapi/korvu/resource.h>

namespace mmap_ktest {

constexpr unsigned long K = PAGE_SIZE;

static void check_borrowed(struct mm_struct *mm, void *arg)
{
	struct ktest *t = (struct ktest *)arg;

	/* The processor runs on the borrowed tables. */
	KTEST_EXPECT_EQ(t, __native_read_cr3() & PTE_PFN_MASK, __pa(mm->pgd));
	KTEST_EXPECT(t, current->mm == mm && current->active_mm == mm);
	KTEST_EXPECT(t, cpumask_test_cpu(smp_processor_id(), mm_cpumask(mm)));
}

KTEST(mmap, kernel_thread_runs_on_a_borrowed_address_space)
{
	KTEST_ASSERT(t, ktest_run_on_fresh_mm(check_borrowed, t));
	/* Back here on a task without an address space of its own. */
	KTEST_EXPECT(t, !current->mm);
}

static void map_grow_remove(struct mm_struct *mm, void *arg)
{
	struct ktest *t = (struct ktest *)arg;
	const struct rlimit stack = {8UL << 20, RLIM_INFINITY};
	unsigned long addr, heap;
	char buf[8] = {};

	arch_pick_mmap_layout(mm, &stack);
	addr = vm_mmap(nullptr, 0, 16 * K, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, 0);
	KTEST_ASSERT(t, !IS_ERR_VALUE(addr));
	KTEST_EXPECT(t, addr + 16 * K <= mm->mmap_base);
	mmap_read_lock(mm);
	struct vm_area_struct *vma = vma_lookup(mm, addr + 5 * K);
	KTEST_EXPECT(t, vma && vma->vm_start == addr && vma->vm_end == addr + 16 * K);
	mmap_read_unlock(mm);

	/* The heap grows and shrinks in whole pages. */
	heap = addr - (64 << 20);
	mm->start_brk = mm->brk = heap;
	KTEST_EXPECT_EQ(t, sys_brk(heap + 3 * K + 1), heap + 3 * K + 1);
	KTEST_EXPECT_EQ(t, mm->map_count, 2);
	KTEST_EXPECT_EQ(t, sys_brk(heap + K), heap + K);
	mmap_read_lock(mm);
	vma = vma_lookup(mm, heap);
	KTEST_EXPECT(t, vma && vma->vm_end == heap + K);
	KTEST_EXPECT(t, !vma_lookup(mm, heap + K));
	mmap_read_unlock(mm);

	/* After munmap a copy to the range fails. */
	KTEST_EXPECT_EQ(t, vm_munmap(addr, 16 * K), 0);
	KTEST_EXPECT_EQ(t, mm->map_count, 1);
	KTEST_EXPECT_EQ(t, copy_to_user((void __user *)(addr + 8), buf, sizeof(buf)), sizeof(buf));
}

KTEST(mmap, map_grow_and_remove_regions)
{
	KTEST_ASSERT(t, ktest_run_on_fresh_mm(map_grow_remove, t));
}

/* Kernel pages mapped as a special region: a program reads them through
 * its own page faults, and they outlive the mapping. */
static void special_pages(struct mm_struct *mm, void *arg)
{
	struct ktest *t = (struct ktest *)arg;
	struct page *pages[3] = {alloc_page(GFP_KERNEL), alloc_page(GFP_KERNEL), nullptr};
	const struct vm_special_mapping sm = {"[ktest]", pages, nullptr, nullptr, nullptr};
	const unsigned long addr = 0x10000000;
	char buf[8];

	KTEST_ASSERT(t, pages[0] && pages[1]);
	memcpy(page_address(pages[1]), "special", 8);
	mmap_write_lock(mm);
	struct vm_area_struct *vma = _install_special_mapping(mm, addr, 2 * K, VM_READ | VM_MAYREAD, &sm);
	mmap_write_unlock(mm);
	KTEST_ASSERT(t, !IS_ERR(vma));

	KTEST_EXPECT_EQ(t, copy_from_user(buf, (void __user *)(addr + K), 8), 0UL);
	KTEST_EXPECT(t, !memcmp(buf, "special", 8));
	/* The mapping holds a reference; nothing may write through it. */
	KTEST_EXPECT_EQ(t, page_ref_count(pages[1]), 2);
	KTEST_EXPECT_EQ(t, copy_to_user((void __user *)(addr + K), buf, 8), 8UL);
	KTEST_EXPECT(t, !memcmp(page_address(pages[1]), "special", 8));

	KTEST_EXPECT_EQ(t, vm_munmap(addr, 2 * K), 0);
	KTEST_EXPECT_EQ(t, page_ref_count(pages[1]), 1);
	__free_page(pages[0]);
	__free_page(pages[1]);
}

KTEST(mmap, special_mappings_serve_kernel_pages_to_faults)
{
	KTEST_ASSERT(t, ktest_run_on_fresh_mm(special_pages, t));
}

/* Unmapping a range whose page tables were never made walks past empty
 * PMD entries; the pages of a region further on in the same table stay. */
static void unmap_untouched(struct mm_struct *mm, void *arg)
{
	struct ktest *t = (struct ktest *)arg;
	const unsigned long first = 0x10000000, second = first + 6 * PMD_SIZE;
	unsigned long v = 0x5eed;

	KTEST_ASSERT_EQ(t, vm_mmap(nullptr, first, 4 * K, PROT_READ | PROT_WRITE,
				   MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, 0), first);
	KTEST_ASSERT_EQ(t, vm_mmap(nullptr, second, 4 * K, PROT_READ | PROT_WRITE,
				   MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, 0), second);
	KTEST_ASSERT_EQ(t, copy_to_user((void __user *)(second + K), &v, sizeof(v)), 0UL);
	KTEST_EXPECT_EQ(t, vm_munmap(first, 4 * K), 0);
	v = 0;
	KTEST_EXPECT_EQ(t, copy_from_user(&v, (void __user *)(second + K), sizeof(v)), 0UL);
	KTEST_EXPECT_EQ(t, v, 0x5eedUL);
}

KTEST(mmap, unmapping_untouched_ranges_leaves_other_pages)
{
	KTEST_ASSERT(t, ktest_run_on_fresh_mm(unmap_untouched, t));
}

/* A program's break starts at a random page above its end: within 1 GiB,
 * or 32 MiB in a 32-bit address space. */
KTEST(mmap, break_start_is_a_random_page_of_its_range)
{
	struct {
		bool addr32;
		unsigned long range;
	} cases[] = {{false, 1UL << 30}, {true, 32UL << 20}};
	const unsigned long brk = 0x601234;
	struct mm_struct *mm = (struct mm_struct *)kzalloc(sizeof(*mm), GFP_KERNEL);

	KTEST_ASSERT(t, mm);
	mm->brk = brk;
	for (const auto &c : cases) {
		unsigned long highest = 0;

		if (c.addr32)
			set_thread_flag(TF_ADDR32);
		for (int i = 0; i < 256; i++) {
			unsigned long start = arch_randomize_brk(mm);

			KTEST_EXPECT_EQ(t, offset_in_page(start), 0UL);
			KTEST_EXPECT_GE(t, start, PAGE_ALIGN(brk));
			KTEST_EXPECT_LT(t, start, brk + c.range);
			highest = max(highest, start - PAGE_ALIGN(brk));
		}
		clear_thread_flag(TF_ADDR32);
		/* 256 draws all in the lowest 32nd of the range: never. */
		KTEST_EXPECT_GE(t, highest, c.range / 32);
	}
	kfree(mm);
}

} // namespace mmap_ktest
