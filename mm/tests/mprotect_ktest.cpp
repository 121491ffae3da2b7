// In-kernel tests of protection changes: a kernel thread on a fresh address
// space changes the rights of its mappings and writes to them through the
// user-copy routines, which fault as a program's stores would.
#include <arch/page.h>
#include <arch/ptrace.h>
#include <korvu/ktest.h>
#include <korvu/ktest_mm.h>
#include <korvu/mm.h>
#include <korvu/mmap_lock.h>
#include <korvu/string.h>
#include <korvu/tlb.h>
#include <korvu/uaccess.h>
#include <uapi/korvu/errno.h>
#include <uapi/korvu/mman.h>
#include <uapi/korvu/resource.h>

#include "pte_at.h"
#include "regions_at.h"

namespace mprotect_ktest {

constexpr unsigned long K = PAGE_SIZE, BASE = 0x10000000;

static unsigned long map_at(unsigned long page, unsigned long pages, unsigned long prot = PROT_READ | PROT_WRITE,
			    unsigned long flags = 0)
{
	return vm_mmap(nullptr, BASE + page * K, pages * K, prot, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED | flags, 0);
}

static int protect(unsigned long page, unsigned long pages, unsigned long prot)
{
	return do_mprotect_pkey(BASE + page * K, pages * K, prot, -1);
}

/* The regions from BASE on with their access bits. */
static int regions(struct mm_struct *mm, struct region *out, int max)
{
	return regions_from(mm, BASE, VM_READ | VM_WRITE | VM_EXEC, out, max);
}

static bool writable(unsigned long addr)
{
	char c = 'w';

	return copy_to_user((void __user *)addr, &c, 1) == 0;
}

static void split_and_merge(struct mm_struct *mm, void *arg)
{
	struct ktest *t = (struct ktest *)arg;
	struct region r[4];

	KTEST_ASSERT_EQ(t, map_at(0, 8), BASE);
	/* The middle of a region becomes a region of its own. */
	KTEST_ASSERT_EQ(t, protect(3, 2, PROT_READ), 0);
	KTEST_ASSERT_EQ(t, regions(mm, r, 4), 3);
	KTEST_EXPECT(t, r[0].start == 0 && r[0].end == 3 && r[0].flags == (VM_READ | VM_WRITE));
	KTEST_EXPECT(t, r[1].start == 3 && r[1].end == 5 && r[1].flags == VM_READ);
	KTEST_EXPECT(t, r[2].start == 5 && r[2].end == 8 && r[2].flags == (VM_READ | VM_WRITE));
	KTEST_EXPECT_EQ(t, mm->map_count, 3);
	/* A change reaching over the boundary moves it; the neighbour merges. */
	KTEST_ASSERT_EQ(t, protect(4, 2, PROT_READ), 0);
	KTEST_ASSERT_EQ(t, regions(mm, r, 4), 3);
	KTEST_EXPECT(t, r[1].start == 3 && r[1].end == 6 && r[2].start == 6);
	/* Back to the old rights: one region again. */
	KTEST_ASSERT_EQ(t, protect(3, 3, PROT_READ | PROT_WRITE), 0);
	KTEST_ASSERT_EQ(t, regions(mm, r, 4), 1);
	KTEST_EXPECT(t, r[0].start == 0 && r[0].end == 8);
	KTEST_EXPECT_EQ(t, mm->map_count, 1);
	/* Whole regions over several changes at once. */
	KTEST_ASSERT_EQ(t, map_at(8, 2, PROT_READ), BASE + 8 * K);
	KTEST_ASSERT_EQ(t, protect(0, 10, PROT_NONE), 0);
	KTEST_ASSERT_EQ(t, regions(mm, r, 4), 1);
	KTEST_EXPECT(t, r[0].end == 10 && r[0].flags == 0);
}

KTEST(mprotect, a_change_splits_and_merges_regions)
{
	KTEST_ASSERT(t, ktest_run_on_fresh_mm(split_and_merge, t));
}

static void writes_follow_rights(struct mm_struct *mm, void *arg)
{
	struct ktest *t = (struct ktest *)arg;
	const char data[] = "before";
	char buf[sizeof(data)] = {};
	pte_t pte;

	KTEST_ASSERT_EQ(t, map_at(0, 4), BASE);
	KTEST_ASSERT_EQ(t, copy_to_user((void __user *)(BASE + K), data, sizeof(data)), 0UL);
	KTEST_ASSERT_EQ(t, protect(0, 4, PROT_READ), 0);
	/* The page stays, read-only: a store faults and copies nothing. */
	pte = entry_at(mm, BASE + K);
	KTEST_EXPECT(t, pte_present(pte) && !pte_write(pte));
	KTEST_EXPECT(t, !writable(BASE + K));
	KTEST_EXPECT(t, !writable(BASE + 3 * K));
	KTEST_EXPECT_EQ(t, copy_from_user(buf, (void __user *)(BASE + K), sizeof(buf)), 0UL);
	KTEST_EXPECT(t, !memcmp(buf, data, sizeof(data)));
	/* No access at all: reads fault too. */
	KTEST_ASSERT_EQ(t, protect(0, 4, PROT_NONE), 0);
	KTEST_EXPECT_EQ(t, copy_from_user(buf, (void __user *)(BASE + K), sizeof(buf)), sizeof(buf));
	/* Writable again: only this mapping holds the page, so its entry is
	 * made writable at once, with no fault to come. */
	KTEST_ASSERT_EQ(t, protect(0, 4, PROT_READ | PROT_WRITE), 0);
	pte = entry_at(mm, BASE + K);
	KTEST_EXPECT(t, pte_present(pte) && pte_write(pte));
	KTEST_EXPECT(t, writable(BASE + K));
	KTEST_EXPECT_EQ(t, copy_from_user(buf, (void __user *)(BASE + K), 1), 0UL);
	KTEST_EXPECT_EQ(t, buf[0], 'w');
}

KTEST(mprotect, stores_fault_after_write_access_is_taken_away)
{
	KTEST_ASSERT(t, ktest_run_on_fresh_mm(writes_follow_rights, t));
}

/* A read-only page shared with the zero page (never written) must not
 * become writable in place: the first store has to copy. */
static void zero_page_stays_read_only(struct mm_struct *mm, void *arg)
{
	struct ktest *t = (struct ktest *)arg;
	char c;

	KTEST_ASSERT_EQ(t, map_at(0, 1), BASE);
	KTEST_ASSERT_EQ(t, copy_from_user(&c, (void __user *)BASE, 1), 0UL);
	KTEST_ASSERT_EQ(t, protect(0, 1, PROT_READ), 0);
	KTEST_ASSERT_EQ(t, protect(0, 1, PROT_READ | PROT_WRITE), 0);
	KTEST_EXPECT(t, !pte_write(entry_at(mm, BASE)));
	KTEST_EXPECT(t, writable(BASE));
	KTEST_EXPECT(t, pte_write(entry_at(mm, BASE)));
}

KTEST(mprotect, shared_zero_page_is_not_made_writable)
{
	KTEST_ASSERT(t, ktest_run_on_fresh_mm(zero_page_stays_read_only, t));
}

static void errors(struct mm_struct *mm, void *arg)
{
	struct ktest *t = (struct ktest *)arg;
	static const struct {
		unsigned long start, len, prot;
		int pkey, want;
	} cases[] = {
		{BASE + 1, 0, PROT_READ, -1, -EINVAL},		/* unaligned, even with no length */
		{BASE + 64 * K, 0, PROT_READ, -1, 0},		/* no length: nothing to look up */
		{BASE, K, 0x10, -1, -EINVAL},			/* unknown protection bit */
		{BASE, K, PROT_READ | PROT_GROW_DOWN | PROT_GROW_UP, -1, -EINVAL},
		{BASE, K, PROT_READ | PROT_GROW_UP, -1, -EINVAL},
		{BASE, K, PROT_READ | PROT_GROW_DOWN, -1, -EINVAL}, /* not a growing-down region */
		{BASE, K, PROT_READ, 7, -EINVAL},		/* key never allocated */
		{BASE - 2 * K, K, PROT_READ, -1, -ENOMEM},	/* nothing mapped */
		{BASE - K, 2 * K, PROT_READ, -1, -ENOMEM},	/* starts before the region */
		{BASE, ~0UL - BASE, PROT_READ, -1, -ENOMEM},	/* wraps */
		{BASE, K, PROT_READ | PROT_SEM_HINT, -1, 0},	/* the hint is accepted */
	};

	KTEST_ASSERT_EQ(t, map_at(0, 4), BASE);
	for (const auto &c : cases)
		KTEST_EXPECT_EQ(t, do_mprotect_pkey(c.start, c.len, c.prot, c.pkey), c.want);
	KTEST_EXPECT_EQ(t, mm->map_count, 2);
}

KTEST(mprotect, bad_requests_are_refused)
{
	KTEST_ASSERT(t, ktest_run_on_fresh_mm(errors, t));
}

/* A hole ends the change there: what came before it stays changed. */
static void hole_in_range(struct mm_struct *mm, void *arg)
{
	struct ktest *t = (struct ktest *)arg;
	struct region r[4];

	KTEST_ASSERT_EQ(t, map_at(0, 2), BASE);
	KTEST_ASSERT_EQ(t, map_at(3, 2), BASE + 3 * K);
	KTEST_EXPECT_EQ(t, protect(0, 5, PROT_READ), -ENOMEM);
	KTEST_ASSERT_EQ(t, regions(mm, r, 4), 2);
	KTEST_EXPECT_EQ(t, r[0].flags, VM_READ);
	KTEST_EXPECT_EQ(t, r[1].flags, VM_READ | VM_WRITE);
}

/* PROT_GROW_DOWN takes the change down to the start of a stack. */
static void grows_down(struct mm_struct *mm, void *arg)
{
	struct ktest *t = (struct ktest *)arg;
	struct region r[4];

	KTEST_ASSERT_EQ(t, map_at(20, 4, PROT_READ | PROT_WRITE, MAP_GROWSDOWN), BASE + 20 * K);
	KTEST_ASSERT_EQ(t, protect(22, 1, PROT_READ | PROT_GROW_DOWN), 0);
	KTEST_ASSERT_EQ(t, regions(mm, r, 4), 2);
	KTEST_EXPECT(t, r[0].start == 20 && r[0].end == 23 && r[0].flags == VM_READ);
	KTEST_EXPECT(t, r[1].start == 23 && r[1].flags == (VM_READ | VM_WRITE));
}

KTEST(mprotect, grow_down_reaches_the_start_of_a_stack)
{
	KTEST_ASSERT(t, ktest_run_on_fresh_mm(grows_down, t));
}

KTEST(mprotect, a_hole_changes_the_first_region_and_fails)
{
	KTEST_ASSERT(t, ktest_run_on_fresh_mm(hole_in_range, t));
}

/* Rights the region may never have, and the personality that makes
 * readable memory executable. */
static void may_flags_and_personality(struct mm_struct *mm, void *arg)
{
	struct ktest *t = (struct ktest *)arg;
	struct page *pages[2] = {alloc_page(GFP_KERNEL), nullptr};
	const struct vm_special_mapping sm = {"[ktest]", pages, nullptr, nullptr, nullptr};
	const unsigned int personality = current->personality;
	struct region r[4];

	KTEST_ASSERT(t, pages[0]);
	mmap_write_lock(mm);
	struct vm_area_struct *vma = _install_special_mapping(mm, BASE, K, VM_READ | VM_MAYREAD, &sm);
	mmap_write_unlock(mm);
	KTEST_ASSERT(t, !IS_ERR(vma));
	KTEST_EXPECT_EQ(t, protect(0, 1, PROT_READ | PROT_WRITE), -EACCES);
	KTEST_EXPECT_EQ(t, protect(0, 1, PROT_READ | PROT_EXEC), -EACCES);
	KTEST_EXPECT_EQ(t, protect(0, 1, PROT_NONE), 0);
	KTEST_EXPECT_EQ(t, vm_munmap(BASE, K), 0);
	__free_page(pages[0]);

	KTEST_ASSERT_EQ(t, map_at(0, 2, PROT_NONE), BASE);
	current->personality |= 0x0400000; /* reads imply execution */
	KTEST_EXPECT_EQ(t, protect(0, 2, PROT_READ), 0);
	current->personality = personality;
	KTEST_ASSERT_EQ(t, regions(mm, r, 4), 1);
	KTEST_EXPECT_EQ(t, r[0].flags, VM_READ | VM_EXEC);
}

KTEST(mprotect, may_flags_and_read_implies_exec)
{
	KTEST_ASSERT(t, ktest_run_on_fresh_mm(may_flags_and_personality, t));
}

/* Locked private read-only memory made writable gets its own copies at
 * once; the call's entry reads its arguments from the saved registers. */
static void locked_becomes_populated(struct mm_struct *mm, void *arg)
{
	struct ktest *t = (struct ktest *)arg;
	struct pt_regs regs = {};

	KTEST_ASSERT_EQ(t, map_at(0, 4, PROT_READ, MAP_LOCKED), BASE);
	regs.di = BASE;
	regs.si = 4 * K;
	regs.dx = PROT_READ | PROT_WRITE;
	KTEST_ASSERT_EQ(t, __x64_sys_mprotect(&regs), 0);
	for (unsigned long i = 0; i < 4; i++) {
		pte_t pte = entry_at(mm, BASE + i * K);

		KTEST_EXPECT(t, pte_present(pte) && pte_write(pte));
	}
	regs.dx = 0x100;
	KTEST_EXPECT_EQ(t, __x64_sys_mprotect(&regs), -EINVAL);
	regs.dx = PROT_READ;
	regs.r10 = 3;
	KTEST_EXPECT_EQ(t, __x64_sys_pkey_mprotect(&regs), -EINVAL);
}

KTEST(mprotect, locked_memory_made_writable_is_populated)
{
	KTEST_ASSERT(t, ktest_run_on_fresh_mm(locked_becomes_populated, t));
}

/* The page-table engine on its own: its count, and NUMA hinting, which
 * leaves pages alone that already sit on the node of the only user. */
static void count_and_numa_hints(struct mm_struct *mm, void *arg)
{
	struct ktest *t = (struct ktest *)arg;
	struct mmu_gather tlb;
	long n;

	KTEST_ASSERT_EQ(t, map_at(0, 8), BASE);
	for (unsigned long i = 0; i < 8; i += 2)
		KTEST_ASSERT(t, writable(BASE + i * K));

	mmap_write_lock(mm);
	struct vm_area_struct *vma = vma_lookup(mm, BASE);
	tlb_gather_mmu(&tlb, mm);
	n = change_protection(&tlb, vma, BASE, BASE + 8 * K, CP_PROT_NUMA);
	tlb_finish_mmu(&tlb);
	mmap_write_unlock(mm);
	KTEST_EXPECT_EQ(t, n, 0L);
	KTEST_EXPECT(t, !pte_protnone(entry_at(mm, BASE)));

	/* With a second user, every present page is hinted... */
	mmget(mm);
	mmap_write_lock(mm);
	tlb_gather_mmu(&tlb, mm);
	n = change_protection(&tlb, vma, BASE, BASE + 8 * K, CP_PROT_NUMA);
	tlb_finish_mmu(&tlb);
	mmap_write_unlock(mm);
	mmput(mm);
	KTEST_EXPECT_EQ(t, n, 4L);
	KTEST_EXPECT(t, pte_protnone(entry_at(mm, BASE + 2 * K)));
	KTEST_EXPECT(t, pte_none(entry_at(mm, BASE + K)));

	/* ...and the region's own protection puts them back, writable. */
	mmap_write_lock(mm);
	tlb_gather_mmu(&tlb, mm);
	n = change_protection(&tlb, vma, BASE, BASE + 8 * K, CP_TRY_CHANGE_WRITABLE);
	tlb_finish_mmu(&tlb);
	mmap_write_unlock(mm);
	KTEST_EXPECT_EQ(t, n, 4L);
	pte_t pte = entry_at(mm, BASE + 2 * K);
	KTEST_EXPECT(t, !pte_protnone(pte) && pte_present(pte) && pte_write(pte));
}

KTEST(mprotect, the_engine_counts_entries_and_skips_local_numa_pages)
{
	KTEST_ASSERT(t, ktest_run_on_fresh_mm(count_and_numa_hints, t));
}

} // namespace mprotect_ktest
