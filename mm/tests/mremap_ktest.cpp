// In-kernel tests of resizing and moving mappings: a kernel thread on a
// fresh address space fills its mappings through the user-copy routines,
// moves them, and reads them back where they went. A new program's stack
// moves down the same way (relocate_vma_down).
#include <arch/page.h>
#include <arch/ptrace.h>
#include <korvu/ktest.h>
#include <korvu/ktest_mm.h>
#include <korvu/mm.h>
#include <korvu/mmap_lock.h>
#include <korvu/string.h>
#include <korvu/uaccess.h>
#include <uapi/korvu/errno.h>
#include <uapi/korvu/mman.h>
#include <uapi/korvu/resource.h>

#include "pte_at.h"

namespace mremap_ktest {

constexpr unsigned long K = PAGE_SIZE, BASE = 0x10000000, FAR = 0x30000000;

static unsigned long map_at(unsigned long addr, unsigned long len, unsigned long prot = PROT_READ | PROT_WRITE,
			    unsigned long flags = 0)
{
	return vm_mmap(nullptr, addr, len, prot, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED | flags, 0);
}

/* Writes a word naming each page into it, for pages [0, pages). */
static bool fill(unsigned long addr, unsigned long pages)
{
	for (unsigned long i = 0; i < pages; i++) {
		unsigned long v = 0xabc000 + i;

		if (copy_to_user((void __user *)(addr + i * K + 8), &v, sizeof(v)))
			return false;
	}
	return true;
}

/* Whether each page of [0, pages) at addr holds its word. */
static bool holds(unsigned long addr, unsigned long pages)
{
	for (unsigned long i = 0; i < pages; i++) {
		unsigned long v;

		if (copy_from_user(&v, (void __user *)(addr + i * K + 8), sizeof(v)) || v != 0xabc000 + i)
			return false;
	}
	return true;
}

static bool mapped(struct mm_struct *mm, unsigned long addr)
{
	mmap_read_lock(mm);
	bool found = vma_lookup(mm, addr) != nullptr;
	mmap_read_unlock(mm);
	return found;
}

static void shrink_and_grow(struct mm_struct *mm, void *arg)
{
	struct ktest *t = (struct ktest *)arg;
	struct vm_area_struct *vma;

	KTEST_ASSERT_EQ(t, map_at(BASE, 8 * K), BASE);
	KTEST_ASSERT(t, fill(BASE, 8));
	/* Shrinking keeps the address and unmaps the tail. */
	KTEST_EXPECT_EQ(t, sys_mremap(BASE, 8 * K, 4 * K, 0, 0), BASE);
	KTEST_EXPECT(t, !mapped(mm, BASE + 4 * K));
	KTEST_EXPECT(t, holds(BASE, 4));
	/* Equal lengths change nothing. */
	KTEST_EXPECT_EQ(t, sys_mremap(BASE, 4 * K, 4 * K, 0, 0), BASE);
	/* Growing into free space extends the region in place. */
	KTEST_EXPECT_EQ(t, sys_mremap(BASE, 4 * K, 16 * K, 0, 0), BASE);
	mmap_read_lock(mm);
	vma = vma_lookup(mm, BASE);
	KTEST_EXPECT(t, vma && vma->vm_end == BASE + 16 * K);
	mmap_read_unlock(mm);
	KTEST_EXPECT_EQ(t, mm->map_count, 1);
	KTEST_EXPECT_EQ(t, mm->total_vm, 16UL);
	KTEST_EXPECT(t, holds(BASE, 4));
	KTEST_EXPECT(t, fill(BASE, 16));
}

KTEST(mremap, shrink_unmaps_the_tail_and_growth_extends_in_place)
{
	KTEST_ASSERT(t, ktest_run_on_fresh_mm(shrink_and_grow, t));
}

static void move_when_blocked(struct mm_struct *mm, void *arg)
{
	struct ktest *t = (struct ktest *)arg;
	const struct rlimit stack = {8UL << 20, RLIM_INFINITY};
	unsigned long to;

	arch_pick_mmap_layout(mm, &stack);
	KTEST_ASSERT_EQ(t, map_at(BASE, 4 * K), BASE);
	KTEST_ASSERT_EQ(t, map_at(BASE + 4 * K, K, PROT_READ), BASE + 4 * K);
	KTEST_ASSERT(t, fill(BASE, 4));
	/* The neighbour is in the way and moving was not allowed. */
	KTEST_EXPECT_EQ(t, sys_mremap(BASE, 4 * K, 8 * K, 0, 0), (unsigned long)-ENOMEM);
	KTEST_EXPECT(t, holds(BASE, 4));
	/* Allowed to move: the pages go along, the old range is gone. */
	to = sys_mremap(BASE, 4 * K, 8 * K, REMAP_MAY_MOVE, 0);
	KTEST_ASSERT(t, !IS_ERR_VALUE(to));
	KTEST_EXPECT_NE(t, to, BASE);
	KTEST_EXPECT(t, holds(to, 4));
	KTEST_EXPECT(t, !mapped(mm, BASE));
	KTEST_EXPECT(t, mapped(mm, to + 7 * K));
	KTEST_EXPECT(t, fill(to, 8));
	KTEST_EXPECT_EQ(t, mm->map_count, 2);
	KTEST_EXPECT_EQ(t, mm->total_vm, 9UL);
}

KTEST(mremap, a_blocked_growth_moves_only_when_allowed)
{
	KTEST_ASSERT(t, ktest_run_on_fresh_mm(move_when_blocked, t));
}

static void move_fixed(struct mm_struct *mm, void *arg)
{
	struct ktest *t = (struct ktest *)arg;
	char c;

	KTEST_ASSERT_EQ(t, map_at(BASE, 6 * K), BASE);
	KTEST_ASSERT_EQ(t, map_at(FAR, 2 * K, PROT_READ), FAR);
	KTEST_ASSERT(t, fill(BASE, 6));
	/* The middle of a region moves over what was at the target. */
	KTEST_EXPECT_EQ(t, sys_mremap(BASE + 2 * K, 2 * K, 3 * K, REMAP_MAY_MOVE | REMAP_FIXED, FAR), FAR);
	KTEST_EXPECT(t, !mapped(mm, BASE + 2 * K) && !mapped(mm, BASE + 3 * K));
	KTEST_EXPECT(t, mapped(mm, BASE + K) && mapped(mm, BASE + 4 * K));
	KTEST_EXPECT_EQ(t, copy_from_user(&c, (void __user *)(FAR + 8), 1), 0UL);
	KTEST_EXPECT_EQ(t, (unsigned char)c, 0x02); /* page 2's word */
	/* The replaced region was read-only; the moved one is writable. */
	KTEST_EXPECT(t, fill(FAR, 3));
	KTEST_EXPECT_EQ(t, mm->map_count, 3);
}

KTEST(mremap, fixed_moves_replace_the_target)
{
	KTEST_ASSERT(t, ktest_run_on_fresh_mm(move_fixed, t));
}

/* A 4 MiB mapping moved between 2 MiB boundaries takes its PTE tables
 * along instead of copying entries. */
static void whole_tables_move(struct mm_struct *mm, void *arg)
{
	struct ktest *t = (struct ktest *)arg;
	const unsigned long from = 0x40000000, to = 0x60000000, len = 4UL << 20;
	pmd_t before[2];

	KTEST_ASSERT_EQ(t, map_at(from, len), from);
	for (unsigned long off = 0; off < len; off += PMD_SIZE) {
		unsigned long v = off;

		KTEST_ASSERT_EQ(t, copy_to_user((void __user *)(from + off + 2 * K), &v, sizeof(v)), 0UL);
	}
	mmap_read_lock(mm);
	before[0] = *walk_to_pmd(mm, from);
	before[1] = *walk_to_pmd(mm, from + PMD_SIZE);
	mmap_read_unlock(mm);
	KTEST_ASSERT_EQ(t, sys_mremap(from, len, len, REMAP_MAY_MOVE | REMAP_FIXED, to), to);
	mmap_read_lock(mm);
	KTEST_EXPECT_EQ(t, pmd_val(*walk_to_pmd(mm, to)), pmd_val(before[0]));
	KTEST_EXPECT_EQ(t, pmd_val(*walk_to_pmd(mm, to + PMD_SIZE)), pmd_val(before[1]));
	KTEST_EXPECT(t, pmd_none(*walk_to_pmd(mm, from)));
	mmap_read_unlock(mm);
	for (unsigned long off = 0; off < len; off += PMD_SIZE) {
		unsigned long v = ~0UL;

		KTEST_EXPECT_EQ(t, copy_from_user(&v, (void __user *)(to + off + 2 * K), sizeof(v)), 0UL);
		KTEST_EXPECT_EQ(t, v, off);
	}
	KTEST_EXPECT(t, !pte_present(entry_at(mm, from + 2 * K)));
}

KTEST(mremap, aligned_moves_take_whole_page_tables)
{
	KTEST_ASSERT(t, ktest_run_on_fresh_mm(whole_tables_move, t));
}

/* Entries moved one by one: offsets within 2 MiB differ. */
static void entries_move(struct mm_struct *mm, void *arg)
{
	struct ktest *t = (struct ktest *)arg;
	const unsigned long from = 0x40000000 + 3 * K, to = 0x60000000 + 5 * K, len = 600 * K;

	KTEST_ASSERT_EQ(t, map_at(from, len), from);
	KTEST_ASSERT(t, fill(from, 600));
	KTEST_ASSERT_EQ(t, sys_mremap(from, len, len, REMAP_MAY_MOVE | REMAP_FIXED, to), to);
	KTEST_EXPECT(t, holds(to, 600));
	KTEST_EXPECT(t, !mapped(mm, from));
	KTEST_EXPECT(t, pte_soft_dirty(entry_at(mm, to)));
}

KTEST(mremap, unaligned_moves_keep_every_page)
{
	KTEST_ASSERT(t, ktest_run_on_fresh_mm(entries_move, t));
}

/* REMAP_DONT_UNMAP: the pages move, the old range stays mapped and
 * empty, and is no longer locked. */
static void dont_unmap(struct mm_struct *mm, void *arg)
{
	struct ktest *t = (struct ktest *)arg;
	unsigned long v = 1;

	KTEST_ASSERT_EQ(t, map_at(BASE, 4 * K, PROT_READ | PROT_WRITE, MAP_LOCKED), BASE);
	KTEST_ASSERT(t, fill(BASE, 4));
	KTEST_ASSERT_EQ(t, sys_mremap(BASE, 4 * K, 4 * K, REMAP_MAY_MOVE | REMAP_DONT_UNMAP | REMAP_FIXED, FAR), FAR);
	KTEST_EXPECT(t, holds(FAR, 4));
	KTEST_EXPECT(t, mapped(mm, BASE));
	KTEST_EXPECT_EQ(t, copy_from_user(&v, (void __user *)(BASE + 8), sizeof(v)), 0UL);
	KTEST_EXPECT_EQ(t, v, 0UL);
	mmap_read_lock(mm);
	struct vm_area_struct *vma = vma_lookup(mm, BASE);
	KTEST_EXPECT(t, vma && !(vma->vm_flags & VM_LOCKED));
	mmap_read_unlock(mm);
}

KTEST(mremap, dont_unmap_leaves_the_old_range_empty)
{
	KTEST_ASSERT(t, ktest_run_on_fresh_mm(dont_unmap, t));
}

/* A locked region's new pages are resident once the call returns. */
static void locked_growth(struct mm_struct *mm, void *arg)
{
	struct ktest *t = (struct ktest *)arg;

	KTEST_ASSERT_EQ(t, map_at(BASE, 2 * K, PROT_READ | PROT_WRITE, MAP_LOCKED), BASE);
	KTEST_ASSERT_EQ(t, sys_mremap(BASE, 2 * K, 6 * K, 0, 0), BASE);
	for (unsigned long i = 2; i < 6; i++)
		KTEST_EXPECT(t, pte_present(entry_at(mm, BASE + i * K)));
	KTEST_EXPECT_EQ(t, mm->locked_vm, 6UL);
}

KTEST(mremap, locked_growth_is_populated)
{
	KTEST_ASSERT(t, ktest_run_on_fresh_mm(locked_growth, t));
}

static void errors(struct mm_struct *mm, void *arg)
{
	struct ktest *t = (struct ktest *)arg;
	static const struct {
		unsigned long addr, old_len, new_len, flags, new_addr;
		long want;
	} cases[] = {
		{BASE, K, K, 0x8, 0, -EINVAL},				/* unknown flag */
		{BASE, K, 2 * K, REMAP_FIXED, FAR, -EINVAL},		/* fixed needs may-move */
		{BASE, K, K, REMAP_DONT_UNMAP, FAR, -EINVAL},		/* so does dont-unmap */
		{BASE, K, 2 * K, REMAP_MAY_MOVE | REMAP_DONT_UNMAP, FAR, -EINVAL}, /* lengths differ */
		{BASE + 1, K, 2 * K, 0, 0, -EINVAL},			/* unaligned */
		{BASE, K, 0, 0, 0, -EINVAL},				/* no new length */
		{BASE, K, 2 * K, REMAP_MAY_MOVE | REMAP_FIXED, FAR + 1, -EINVAL},
		{BASE, 2 * K, 2 * K, REMAP_MAY_MOVE | REMAP_FIXED, BASE + K, -EINVAL}, /* overlap */
		{BASE, 0, K, REMAP_MAY_MOVE, 0, -EINVAL},		/* private duplicate */
		{BASE - K, K, 2 * K, 0, 0, -EFAULT},			/* nothing mapped */
		{BASE, 8 * K, 9 * K, 0, 0, -EFAULT},			/* past the region */
	};
	struct pt_regs regs = {};

	KTEST_ASSERT_EQ(t, map_at(BASE, 4 * K), BASE);
	for (const auto &c : cases) {
		regs.di = c.addr;
		regs.si = c.old_len;
		regs.dx = c.new_len;
		regs.r10 = c.flags;
		regs.r8 = c.new_addr;
		KTEST_EXPECT_EQ(t, __x64_sys_mremap(&regs), c.want);
	}
	KTEST_EXPECT_EQ(t, mm->map_count, 1);
	KTEST_EXPECT(t, !mapped(mm, FAR));
}

KTEST(mremap, bad_requests_are_refused)
{
	KTEST_ASSERT(t, ktest_run_on_fresh_mm(errors, t));
}

/* The frame behind each page of [addr, addr + pages). */
static void frames(struct mm_struct *mm, unsigned long addr, unsigned long pages, unsigned long *pfn)
{
	for (unsigned long i = 0; i < pages; i++) {
		pte_t pte = entry_at(mm, addr + i * K);

		pfn[i] = pte_present(pte) ? pte_pfn(pte) : 0;
	}
}

/* A new program's stack moving down to its final place: the region itself
 * moves with its page tables (the pages keep their frames), nothing is
 * left mapped above its new end, and the tables there are freed when no
 * page of the new range shares them. Moves by less than the region
 * (overlapping), by more, and far enough to change page directory. */
static void stack_moves_down(struct mm_struct *mm, void *arg)
{
	struct ktest *t = (struct ktest *)arg;
	constexpr unsigned long top = 0x7f0000000000UL, pages = 40, len = pages * K;
	const unsigned long shifts[] = {16 * K, len + 300 * K, 1UL << 30};
	unsigned long before[pages], after[pages];

	for (unsigned long shift : shifts) {
		const unsigned long start = top - len, new_start = start - shift, new_end = top - shift;

		KTEST_ASSERT_EQ(t, map_at(start, len, PROT_READ | PROT_WRITE, MAP_GROWSDOWN), start);
		KTEST_ASSERT(t, fill(start, pages));
		frames(mm, start, pages, before);

		mmap_write_lock(mm);
		struct vm_area_struct *vma = vma_lookup(mm, start);
		KTEST_EXPECT_EQ(t, relocate_vma_down(vma, shift), 0);
		KTEST_EXPECT_EQ(t, vma_lookup(mm, new_start), vma);
		KTEST_EXPECT(t, vma->vm_start == new_start && vma->vm_end == new_end);
		KTEST_EXPECT_EQ(t, mm->map_count, 1);
		mmap_write_unlock(mm);

		KTEST_EXPECT(t, holds(new_start, pages));
		frames(mm, new_start, pages, after);
		for (unsigned long i = 0; i < pages; i++)
			KTEST_EXPECT_EQ(t, after[i], before[i]);
		KTEST_EXPECT(t, !mapped(mm, top - K));
		KTEST_EXPECT(t, !pte_present(entry_at(mm, top - K)));
		/* A page table no longer shared with the new range is gone. */
		if ((new_end - 1) >> PMD_SHIFT != start >> PMD_SHIFT) {
			mmap_read_lock(mm);
			pmd_t *pmd = pmd_at(mm, start);
			KTEST_EXPECT(t, !pmd || pmd_none(*pmd));
			mmap_read_unlock(mm);
		}
		KTEST_ASSERT_EQ(t, vm_munmap(new_start, len), 0);
	}

	/* Something in the way below: refused, and nothing moved. */
	KTEST_ASSERT_EQ(t, map_at(top - len, len, PROT_READ | PROT_WRITE, MAP_GROWSDOWN), top - len);
	KTEST_ASSERT(t, fill(top - len, pages));
	KTEST_ASSERT_EQ(t, map_at(top - 2 * len, K), top - 2 * len);
	mmap_write_lock(mm);
	struct vm_area_struct *vma = vma_lookup(mm, top - len);
	KTEST_EXPECT_EQ(t, relocate_vma_down(vma, 2 * len), -EFAULT);
	KTEST_EXPECT(t, vma->vm_start == top - len && vma->vm_end == top);
	mmap_write_unlock(mm);
	KTEST_EXPECT(t, holds(top - len, pages));
}

KTEST(mremap, a_new_stack_moves_down_with_its_page_tables)
{
	KTEST_ASSERT(t, ktest_run_on_fresh_mm(stack_moves_down, t));
}

} // namespace mremap_ktest
