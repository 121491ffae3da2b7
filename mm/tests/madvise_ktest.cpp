// In-kernel tests of memory advice: a kernel thread on a fresh address
// space advises its own mappings and looks at the entries and the data
// through the user-copy routines, which fault as a program's accesses do.
#include <arch/page.h>
#include <korvu/ktest.h>
#include <korvu/ktest_mm.h>
#include <korvu/mm.h>
#include <korvu/mmap_lock.h>
#include <korvu/pgtable.h>
#include <korvu/swapops.h>
#include <korvu/uaccess.h>
#include <korvu/uio.h>
#include <uapi/korvu/errno.h>
#include <uapi/korvu/mman.h>

#include "pte_at.h"

namespace madvise_ktest {

constexpr unsigned long K = PAGE_SIZE, BASE = 0x10000000;

static unsigned long map_at(unsigned long page, unsigned long pages, unsigned long flags = MAP_PRIVATE,
			    unsigned long prot = PROT_READ | PROT_WRITE)
{
	return vm_mmap(nullptr, BASE + page * K, pages * K, prot, flags | MAP_ANONYMOUS | MAP_FIXED, 0);
}

static int advise(struct mm_struct *mm, unsigned long page, unsigned long pages, int advice)
{
	return do_madvise(mm, BASE + page * K, pages * K, advice);
}

/* Stores page number + 1 into the first byte of each page. */
static bool fill(unsigned long page, unsigned long pages)
{
	for (unsigned long i = page; i < page + pages; i++) {
		char c = (char)(i + 1);

		if (copy_to_user((void __user *)(BASE + i * K), &c, 1))
			return false;
	}
	return true;
}

/* The first byte of a page, -1 when it cannot be read. */
static int byte_at(unsigned long page)
{
	char c;

	if (copy_from_user(&c, (const void __user *)(BASE + page * K), 1))
		return -1;
	return c;
}

static pte_t entry_of(struct mm_struct *mm, unsigned long page) { return entry_at(mm, BASE + page * K); }

static unsigned long region_flags(struct mm_struct *mm, unsigned long page)
{
	unsigned long flags = 0;
	struct vm_area_struct *vma;

	mmap_read_lock(mm);
	vma = vma_lookup(mm, BASE + page * K);
	if (vma)
		flags = vma->vm_flags;
	mmap_read_unlock(mm);
	return flags;
}

static void set_region_flags(struct mm_struct *mm, unsigned long page, unsigned long set, unsigned long clear)
{
	struct vm_area_struct *vma;

	mmap_write_lock(mm);
	vma = vma_lookup(mm, BASE + page * K);
	if (vma) {
		vma_start_write(vma);
		vm_flags_reset(vma, (vma->vm_flags | set) & ~clear);
	}
	mmap_write_unlock(mm);
}

/* Puts entry into the empty slot of an address (its table must exist). */
static bool set_entry(struct mm_struct *mm, unsigned long page, pte_t entry)
{
	bool done = false;
	spinlock_t *ptl;
	pmd_t *pmd;
	pte_t *ptep;

	mmap_read_lock(mm);
	pmd = walk_to_pmd(mm, BASE + page * K);
	if (pmd && !pmd_none(*pmd)) {
		ptep = pte_offset_map_lock(mm, pmd, BASE + page * K, &ptl);
		if (ptep) {
			if (pte_none(ptep_get(ptep))) {
				set_pte_at(mm, BASE + page * K, ptep, entry);
				done = true;
			}
			pte_unmap_unlock(ptep, ptl);
		}
	}
	mmap_read_unlock(mm);
	return done;
}

static int region_count(struct mm_struct *mm)
{
	struct vm_area_struct *vma;
	VMA_ITERATOR(vmi, mm, BASE);
	int n = 0;

	mmap_read_lock(mm);
	for_each_vma(vmi, vma)
		n++;
	mmap_read_unlock(mm);
	return n;
}

static void dontneed_zaps_exactly_the_range(struct mm_struct *mm, void *arg)
{
	struct ktest *t = (struct ktest *)arg;
	unsigned long rss;

	KTEST_ASSERT_EQ(t, map_at(0, 8), BASE);
	KTEST_ASSERT(t, fill(0, 8));
	rss = get_mm_counter(mm, MM_ANONPAGES);
	KTEST_ASSERT_EQ(t, advise(mm, 2, 3, ADVICE_DONTNEED), 0);
	for (unsigned long i = 0; i < 8; i++)
		KTEST_EXPECT_EQ(t, pte_none(entry_of(mm, i)), i >= 2 && i < 5);
	KTEST_EXPECT_EQ(t, get_mm_counter(mm, MM_ANONPAGES), rss - 3);
	/* Private anonymous pages come back as zeroes, the rest as stored. */
	for (unsigned long i = 0; i < 8; i++)
		KTEST_EXPECT_EQ(t, byte_at(i), (i >= 2 && i < 5) ? 0 : (int)(i + 1));
	/* The region is untouched. */
	KTEST_EXPECT_EQ(t, region_count(mm), 1);
}

KTEST(madvise, dontneed_zaps_exactly_the_range)
{
	KTEST_ASSERT(t, ktest_run_on_fresh_mm(dontneed_zaps_exactly_the_range, t));
}

static void free_cleans_and_keeps_until_reclaim(struct mm_struct *mm, void *arg)
{
	struct ktest *t = (struct ktest *)arg;
	pte_t pte;

	KTEST_ASSERT_EQ(t, map_at(0, 4), BASE);
	KTEST_ASSERT(t, fill(0, 3));
	pte = entry_of(mm, 1);
	KTEST_ASSERT(t, pte_present(pte) && pte_dirty(pte) && pte_young(pte));
	/* Page 3 holds a poison marker: lazy free forgets it. */
	KTEST_ASSERT(t, set_entry(mm, 3, make_pte_marker(PTE_MARKER_POISONED)));
	KTEST_ASSERT_EQ(t, advise(mm, 0, 4, ADVICE_FREE), 0);
	for (unsigned long i = 0; i < 3; i++) {
		pte = entry_of(mm, i);
		KTEST_EXPECT(t, pte_present(pte) && !pte_dirty(pte) && !pte_young(pte));
	}
	KTEST_EXPECT(t, pte_none(entry_of(mm, 3)));
	/* Nothing reclaimed the pages: they read back as they were, and a
	 * store marks the entry dirty again, so reclaim would keep it. */
	KTEST_EXPECT_EQ(t, byte_at(1), 2);
	KTEST_ASSERT(t, fill(1, 1));
	KTEST_EXPECT(t, pte_dirty(entry_of(mm, 1)));
	KTEST_EXPECT(t, !pte_dirty(entry_of(mm, 0)));
	/* The marker gone, the page faults in as zeroes. */
	KTEST_EXPECT_EQ(t, byte_at(3), 0);

	/* Lazy free wants private anonymous memory; a shared region has an
	 * operations table. */
	KTEST_ASSERT_EQ(t, map_at(8, 2, MAP_SHARED), BASE + 8 * K);
	KTEST_EXPECT_EQ(t, advise(mm, 8, 2, ADVICE_FREE), -EINVAL);
}

KTEST(madvise, free_cleans_entries_and_keeps_data_until_reclaim)
{
	KTEST_ASSERT(t, ktest_run_on_fresh_mm(free_cleans_and_keeps_until_reclaim, t));
}

static void hole_after_mapped_parts(struct mm_struct *mm, void *arg)
{
	struct ktest *t = (struct ktest *)arg;

	KTEST_ASSERT_EQ(t, map_at(0, 2), BASE);
	KTEST_ASSERT_EQ(t, map_at(4, 2), BASE + 4 * K);
	KTEST_ASSERT(t, fill(0, 2) && fill(4, 2));
	/* Both sides of the hole are dropped, then the hole is reported. */
	KTEST_EXPECT_EQ(t, advise(mm, 0, 6, ADVICE_DONTNEED), -ENOMEM);
	for (unsigned long i : (const unsigned long[]){0, 1, 4, 5})
		KTEST_EXPECT(t, pte_none(entry_of(mm, i)));
	/* A range wholly past the last region, and one ending in a hole. */
	KTEST_EXPECT_EQ(t, advise(mm, 16, 2, ADVICE_DONTNEED), -ENOMEM);
	KTEST_EXPECT_EQ(t, advise(mm, 5, 3, ADVICE_DONTFORK), -ENOMEM);
	KTEST_EXPECT(t, region_flags(mm, 5) & VM_DONTCOPY);
	KTEST_EXPECT(t, !(region_flags(mm, 4) & VM_DONTCOPY));
}

KTEST(madvise, a_hole_is_reported_after_the_mapped_parts)
{
	KTEST_ASSERT(t, ktest_run_on_fresh_mm(hole_after_mapped_parts, t));
}

static void flag_advice(struct mm_struct *mm, void *arg)
{
	struct ktest *t = (struct ktest *)arg;

	KTEST_ASSERT_EQ(t, map_at(0, 8), BASE);
	KTEST_ASSERT_EQ(t, advise(mm, 3, 2, ADVICE_SEQUENTIAL), 0);
	KTEST_EXPECT_EQ(t, region_count(mm), 3);
	KTEST_EXPECT(t, (region_flags(mm, 3) & (VM_SEQ_READ | VM_RAND_READ)) == VM_SEQ_READ);
	KTEST_EXPECT(t, !(region_flags(mm, 2) & VM_SEQ_READ) && !(region_flags(mm, 5) & VM_SEQ_READ));
	KTEST_ASSERT_EQ(t, advise(mm, 3, 2, ADVICE_RANDOM), 0);
	KTEST_EXPECT(t, (region_flags(mm, 4) & (VM_SEQ_READ | VM_RAND_READ)) == VM_RAND_READ);
	/* Back to normal, the three merge again. */
	KTEST_ASSERT_EQ(t, advise(mm, 3, 2, ADVICE_NORMAL), 0);
	KTEST_EXPECT_EQ(t, region_count(mm), 1);

	struct {
		int set, clear;
		unsigned long flag;
	} const pairs[] = {
		{ADVICE_DONTFORK, ADVICE_DOFORK, VM_DONTCOPY},
		{ADVICE_DONTDUMP, ADVICE_DODUMP, VM_DONTDUMP},
		{ADVICE_WIPEONFORK, ADVICE_KEEPONFORK, VM_WIPEONFORK},
		{ADVICE_HUGEPAGE, ADVICE_NORMAL, VM_HUGEPAGE},
		{ADVICE_MERGEABLE, ADVICE_UNMERGEABLE, VM_MERGEABLE},
	};
	for (const auto &p : pairs) {
		KTEST_EXPECT_EQ(t, advise(mm, 0, 8, p.set), 0);
		KTEST_EXPECT(t, region_flags(mm, 7) & p.flag);
		if (p.clear != ADVICE_NORMAL) {
			KTEST_EXPECT_EQ(t, advise(mm, 0, 8, p.clear), 0);
			KTEST_EXPECT(t, !(region_flags(mm, 7) & p.flag));
		}
	}
	KTEST_EXPECT_EQ(t, advise(mm, 0, 8, ADVICE_NOHUGEPAGE), 0);
	KTEST_EXPECT(t, (region_flags(mm, 0) & (VM_HUGEPAGE | VM_NOHUGEPAGE)) == VM_NOHUGEPAGE);

	/* Refusals: wipe-on-fork of shared memory, fork of I/O memory, dump
	 * of special memory. */
	KTEST_ASSERT_EQ(t, map_at(16, 2, MAP_SHARED), BASE + 16 * K);
	KTEST_EXPECT_EQ(t, advise(mm, 16, 2, ADVICE_WIPEONFORK), -EINVAL);
	set_region_flags(mm, 16, VM_IO, 0);
	KTEST_EXPECT_EQ(t, advise(mm, 16, 2, ADVICE_DOFORK), -EINVAL);
	KTEST_EXPECT_EQ(t, advise(mm, 16, 2, ADVICE_DODUMP), -EINVAL);
	KTEST_EXPECT_EQ(t, advise(mm, 16, 2, ADVICE_DONTFORK), 0);
	set_region_flags(mm, 16, 0, VM_IO);
}

KTEST(madvise, flag_advice_splits_merges_and_refuses)
{
	KTEST_ASSERT(t, ktest_run_on_fresh_mm(flag_advice, t));
}

static void locked_regions(struct mm_struct *mm, void *arg)
{
	struct ktest *t = (struct ktest *)arg;

	KTEST_ASSERT_EQ(t, map_at(0, 4), BASE);
	KTEST_ASSERT(t, fill(0, 4));
	set_region_flags(mm, 0, VM_LOCKED, 0);
	for (int advice : (const int[]){ADVICE_DONTNEED, ADVICE_FREE, ADVICE_COLD, ADVICE_PAGEOUT, ADVICE_REMOVE})
		KTEST_EXPECT_EQ(t, advise(mm, 0, 4, advice), -EINVAL);
	KTEST_EXPECT_EQ(t, byte_at(2), 3);
	KTEST_EXPECT_EQ(t, advise(mm, 0, 4, ADVICE_WILLNEED), 0);
	KTEST_EXPECT_EQ(t, advise(mm, 1, 2, ADVICE_DONTNEED_LOCKED), 0);
	KTEST_EXPECT(t, pte_none(entry_of(mm, 1)) && pte_none(entry_of(mm, 2)));
	KTEST_EXPECT(t, pte_present(entry_of(mm, 0)) && pte_present(entry_of(mm, 3)));
	set_region_flags(mm, 0, 0, VM_LOCKED);
	/* Unlocked, the reclaim hints leave the data alone. */
	KTEST_EXPECT_EQ(t, advise(mm, 0, 4, ADVICE_COLD), 0);
	KTEST_EXPECT_EQ(t, advise(mm, 0, 4, ADVICE_PAGEOUT), 0);
	KTEST_EXPECT_EQ(t, byte_at(3), 4);
	/* Hole punching needs a shared writable file. */
	KTEST_EXPECT_EQ(t, advise(mm, 0, 4, ADVICE_REMOVE), -EINVAL);
}

KTEST(madvise, locked_regions_refuse_dropping_but_not_dontneed_locked)
{
	KTEST_ASSERT(t, ktest_run_on_fresh_mm(locked_regions, t));
}

static void bad_requests(struct mm_struct *mm, void *arg)
{
	struct ktest *t = (struct ktest *)arg;

	KTEST_ASSERT_EQ(t, map_at(0, 2), BASE);
	for (int advice : (const int[]){5, 6, 7, 26, 99, 102, -1, 1000})
		KTEST_EXPECT_EQ(t, do_madvise(mm, BASE, K, advice), -EINVAL);
	KTEST_EXPECT_EQ(t, do_madvise(mm, BASE + 1, K, ADVICE_DONTNEED), -EINVAL);
	/* Rounds to nothing. */
	KTEST_EXPECT_EQ(t, do_madvise(mm, BASE, (size_t)-1, ADVICE_DONTNEED), -EINVAL);
	KTEST_EXPECT_EQ(t, do_madvise(mm, -2 * K, 4 * K, ADVICE_DONTNEED), -EINVAL);
	/* Empty: nothing is looked at, not even an unmapped start. */
	KTEST_EXPECT_EQ(t, do_madvise(mm, BASE + 64 * K, 0, ADVICE_DONTNEED), 0);
	/* The length is rounded up to whole pages. */
	KTEST_ASSERT(t, fill(0, 2));
	KTEST_EXPECT_EQ(t, do_madvise(mm, BASE, K + 1, ADVICE_DONTNEED), 0);
	KTEST_EXPECT(t, pte_none(entry_of(mm, 1)));
	/* Error injection needs the administrator and finds nothing to
	 * inject into yet. */
	KTEST_EXPECT(t, do_madvise(mm, BASE, K, ADVICE_HWPOISON) != 0);
	KTEST_EXPECT(t, do_madvise(mm, BASE, K, ADVICE_COLLAPSE) == -EINVAL);
}

KTEST(madvise, bad_requests_are_refused)
{
	KTEST_ASSERT(t, ktest_run_on_fresh_mm(bad_requests, t));
}

static void populate(struct mm_struct *mm, void *arg)
{
	struct ktest *t = (struct ktest *)arg;
	pte_t pte;

	KTEST_ASSERT_EQ(t, map_at(0, 4), BASE);
	KTEST_ASSERT_EQ(t, advise(mm, 0, 2, ADVICE_POPULATE_WRITE), 0);
	for (unsigned long i = 0; i < 2; i++) {
		pte = entry_of(mm, i);
		KTEST_EXPECT(t, pte_present(pte) && pte_write(pte));
	}
	KTEST_EXPECT(t, pte_none(entry_of(mm, 2)));
	/* Reading maps the shared zero page, read-only. */
	KTEST_ASSERT_EQ(t, advise(mm, 2, 2, ADVICE_POPULATE_READ), 0);
	pte = entry_of(mm, 3);
	KTEST_EXPECT(t, pte_present(pte) && !pte_write(pte));
	/* A hole and a region that may not be written. */
	KTEST_EXPECT_EQ(t, advise(mm, 2, 4, ADVICE_POPULATE_READ), -ENOMEM);
	KTEST_ASSERT_EQ(t, map_at(8, 2, MAP_PRIVATE, PROT_READ), BASE + 8 * K);
	KTEST_EXPECT_EQ(t, advise(mm, 8, 2, ADVICE_POPULATE_WRITE), -EINVAL);
	KTEST_ASSERT_EQ(t, map_at(12, 2, MAP_PRIVATE, PROT_NONE), BASE + 12 * K);
	KTEST_EXPECT_EQ(t, advise(mm, 12, 2, ADVICE_POPULATE_READ), -EINVAL);
}

KTEST(madvise, populate_faults_pages_in)
{
	KTEST_ASSERT(t, ktest_run_on_fresh_mm(populate, t));
}

static void vectors(struct mm_struct *mm, void *arg)
{
	struct ktest *t = (struct ktest *)arg;
	struct iovec iov[3] = {
		{(void __user *)BASE, 2 * K},
		{(void __user *)(BASE + 2 * K), 0},
		{(void __user *)(BASE + 8 * K), K},
	};
	struct iov_iter iter;

	KTEST_ASSERT_EQ(t, map_at(0, 4), BASE);
	KTEST_ASSERT(t, fill(0, 4));
	/* The third range is unmapped: the first's bytes are reported. */
	iov_iter_init(&iter, ITER_DEST, iov, 3, 3 * K);
	KTEST_EXPECT_EQ(t, vector_madvise(mm, &iter, ADVICE_DONTNEED), (ssize_t)(2 * K));
	KTEST_EXPECT(t, pte_none(entry_of(mm, 1)) && pte_present(entry_of(mm, 2)));
	/* The first fails: its error. */
	iov[0].iov_base = (void __user *)(BASE + 1);
	iov_iter_init(&iter, ITER_DEST, iov, 3, 3 * K);
	KTEST_EXPECT_EQ(t, vector_madvise(mm, &iter, ADVICE_DONTNEED), (ssize_t)-EINVAL);
	/* All done. */
	iov[0].iov_base = (void __user *)BASE;
	iov[2].iov_base = (void __user *)(BASE + 3 * K);
	iov_iter_init(&iter, ITER_DEST, iov, 3, 3 * K);
	KTEST_EXPECT_EQ(t, vector_madvise(mm, &iter, ADVICE_DONTNEED), (ssize_t)(3 * K));
	KTEST_EXPECT(t, pte_none(entry_of(mm, 3)) && pte_present(entry_of(mm, 2)));
}

KTEST(madvise, vectors_report_the_bytes_of_the_ranges_done)
{
	KTEST_ASSERT(t, ktest_run_on_fresh_mm(vectors, t));
}

} // namespace madvise_ktest
