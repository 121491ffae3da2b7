// In-kernel tests of hugetlb mappings: a kernel thread on a fresh address
// space maps huge pages, touches them through the user-copy routines and
// checks the page tables and the pool's counts at each step. The pool is
// grown for each case and given back at its end.
#include <arch/pgtable.h>
#include <korvu/err.h>
#include <korvu/fs_file.h>
#include <korvu/hugetlb.h>
#include <korvu/ktest.h>
#include <korvu/ktest_mm.h>
#include <korvu/memfd.h>
#include <korvu/mm.h>
#include <korvu/mmap_lock.h>
#include <korvu/pgtable.h>
#include <korvu/string.h>
#include <korvu/rmap.h>
#include <korvu/swapops.h>
#include <korvu/uaccess.h>
#include <korvu/userfaultfd_k.h>
#include <uapi/korvu/errno.h>
#include <uapi/korvu/mman.h>

#include "../hugetlb_internal.h"

namespace hugetlb_ktest {

constexpr unsigned long HP = 2UL << 20;

static struct hstate *pool(unsigned long pages)
{
	struct hstate *h = size_to_hstate(HP);

	if (h)
		__nr_hugepages_store_common(false, h, NUMA_NO_NODE, pages, 1);
	return h;
}

static unsigned long map_huge(unsigned long len, unsigned long flags)
{
	return ksys_mmap_pgoff(0, len, PROT_READ | PROT_WRITE, MAP_ANONYMOUS | MAP_HUGETLB | flags, (unsigned long)-1, 0);
}

/* The PMD entry that maps addr, or an empty one. */
static pmd_t pmd_at(struct mm_struct *mm, unsigned long addr)
{
	pgd_t *pgd = pgd_offset(mm, addr);
	p4d_t *p4d;
	pud_t *pud;

	if (!pgd_present(*pgd))
		return __pmd(0);
	p4d = p4d_offset(pgd, addr);
	if (!p4d_present(*p4d))
		return __pmd(0);
	pud = pud_offset(p4d, addr);
	if (!pud_present(*pud))
		return __pmd(0);
	return *pmd_offset(pud, addr);
}

static bool put_byte(unsigned long addr, char c) { return copy_to_user((void __user *)addr, &c, 1) == 0; }

static int get_byte(unsigned long addr)
{
	char c;

	return copy_from_user(&c, (const void __user *)addr, 1) ? -1 : c;
}

static void fault_maps_whole_huge_pages(struct mm_struct *mm, void *arg)
{
	struct ktest *t = (struct ktest *)arg;
	struct hstate *h = pool(4);
	unsigned long addr;
	pmd_t pmd;

	KTEST_ASSERT(t, h && h->nr_huge_pages == 4);
	addr = map_huge(2 * HP, MAP_PRIVATE);
	KTEST_ASSERT(t, !IS_ERR_VALUE(addr));
	KTEST_EXPECT_EQ(t, addr % HP, 0UL);
	KTEST_EXPECT_EQ(t, h->resv_huge_pages, 2UL);
	/* A store in the middle of the first huge page maps all of it. */
	KTEST_EXPECT(t, put_byte(addr + HP / 2 + 3, 'a'));
	pmd = pmd_at(mm, addr);
	KTEST_EXPECT(t, pmd_present(pmd) && pmd_leaf(pmd) && pmd_write(pmd));
	KTEST_EXPECT_EQ(t, atomic_long_read(&mm->hugetlb_usage), 512L);
	KTEST_EXPECT_EQ(t, h->free_huge_pages, 3UL);
	KTEST_EXPECT_EQ(t, h->resv_huge_pages, 1UL);
	/* The page came zeroed, with the store in place. */
	KTEST_EXPECT_EQ(t, get_byte(addr), 0);
	KTEST_EXPECT_EQ(t, get_byte(addr + HP / 2 + 3), 'a');
	/* A read of the second page maps it read-only first. */
	KTEST_EXPECT_EQ(t, get_byte(addr + HP + 7), 0);
	pmd = pmd_at(mm, addr + HP);
	KTEST_EXPECT(t, pmd_present(pmd) && pmd_leaf(pmd) && !pmd_write(pmd));
	KTEST_EXPECT(t, put_byte(addr + HP + 7, 'b'));
	KTEST_EXPECT(t, pmd_write(pmd_at(mm, addr + HP)));
	KTEST_EXPECT_EQ(t, h->free_huge_pages, 2UL);
	KTEST_EXPECT_EQ(t, h->resv_huge_pages, 0UL);

	/* Unaligned splits are refused; an aligned change applies. */
	KTEST_EXPECT_EQ(t, vm_munmap(addr + PAGE_SIZE, PAGE_SIZE), -EINVAL);
	KTEST_EXPECT_EQ(t, do_mprotect_pkey(addr + HP, HP, PROT_READ, -1), 0);
	KTEST_EXPECT(t, !pmd_write(pmd_at(mm, addr + HP)));
	KTEST_EXPECT(t, !put_byte(addr + HP + 8, 'c'));
	KTEST_EXPECT_EQ(t, get_byte(addr + HP + 7), 'b');

	KTEST_EXPECT_EQ(t, vm_munmap(addr, 2 * HP), 0);
	KTEST_EXPECT(t, pmd_none(pmd_at(mm, addr)));
	KTEST_EXPECT_EQ(t, atomic_long_read(&mm->hugetlb_usage), 0L);
	KTEST_EXPECT_EQ(t, h->free_huge_pages, 4UL);
	KTEST_EXPECT_EQ(t, h->resv_huge_pages, 0UL);
	pool(0);
	KTEST_EXPECT_EQ(t, h->nr_huge_pages, 0UL);
}

KTEST(hugetlb, faults_map_whole_huge_pages_and_munmap_returns_them)
{
	KTEST_ASSERT(t, ktest_run_on_fresh_mm(fault_maps_whole_huge_pages, t));
}

/* The unconsumed part of a private mapping's reservation goes back when
 * the mapping goes; a shared one keeps its pages in the file until then. */
static void reservations_follow_mappings(struct mm_struct *mm, void *arg)
{
	struct ktest *t = (struct ktest *)arg;
	struct hstate *h = pool(3);
	unsigned long priv, shared;

	KTEST_ASSERT(t, h && h->nr_huge_pages == 3);
	/* More than the pool: refused at mmap, nothing reserved. */
	KTEST_EXPECT_EQ(t, (long)map_huge(4 * HP, MAP_PRIVATE), -ENOMEM);
	KTEST_EXPECT_EQ(t, h->resv_huge_pages, 0UL);

	priv = map_huge(2 * HP, MAP_PRIVATE);
	KTEST_ASSERT(t, !IS_ERR_VALUE(priv));
	shared = map_huge(HP, MAP_SHARED);
	KTEST_ASSERT(t, !IS_ERR_VALUE(shared));
	KTEST_EXPECT_EQ(t, h->resv_huge_pages, 3UL);
	/* All three pages are promised: a fourth mapping fails. */
	KTEST_EXPECT_EQ(t, (long)map_huge(HP, MAP_PRIVATE), -ENOMEM);
	KTEST_EXPECT(t, put_byte(priv, 'p'));
	KTEST_EXPECT(t, put_byte(shared, 's'));
	KTEST_EXPECT_EQ(t, h->resv_huge_pages, 1UL);
	KTEST_EXPECT_EQ(t, h->free_huge_pages, 1UL);
	KTEST_EXPECT_EQ(t, vm_munmap(priv, 2 * HP), 0);
	KTEST_EXPECT_EQ(t, h->resv_huge_pages, 0UL);
	KTEST_EXPECT_EQ(t, h->free_huge_pages, 2UL);
	KTEST_EXPECT_EQ(t, vm_munmap(shared, HP), 0);
	/* The unnamed file went with its last mapping (a kernel thread's
	 * last reference is dropped by the delayed-release work). */
	flush_delayed_fput();
	KTEST_EXPECT_EQ(t, h->free_huge_pages, 3UL);
	pool(0);
	KTEST_EXPECT_EQ(t, h->nr_huge_pages, 0UL);
}

KTEST(hugetlb, reservations_are_taken_at_mmap_and_returned_at_munmap)
{
	KTEST_ASSERT(t, ktest_run_on_fresh_mm(reservations_follow_mappings, t));
}

KTEST(hugetlb, sizes_and_page_size_lookups)
{
	struct hstate *h = size_to_hstate(HP);

	KTEST_ASSERT(t, h != nullptr);
	KTEST_EXPECT_EQ(t, size_to_hstate(PAGE_SIZE), (struct hstate *)nullptr);
	KTEST_EXPECT_EQ(t, size_to_hstate(4UL << 20), (struct hstate *)nullptr);
	KTEST_EXPECT_EQ(t, hstate_sizelog(21), h);
	KTEST_EXPECT_EQ(t, hstate_sizelog(22), (struct hstate *)nullptr);
	KTEST_EXPECT_EQ(t, hstate_sizelog(0), &default_hstate);
	KTEST_EXPECT(t, !strcmp(h->name, "hugepages-2048kB"));
}

/* One huge page of a userfaultfd fill at dst, under the locks the fill
 * loop holds for it. */
static int mfill(struct mm_struct *mm, unsigned long dst, unsigned long src, unsigned int flags,
		 struct folio **foliop)
{
	struct vm_area_struct *vma;
	struct hstate *h;
	struct mutex *fault_mutex;
	pte_t *ptep;
	int ret = -EFAULT;

	mmap_read_lock(mm);
	vma = vma_lookup(mm, dst);
	if (!vma || !is_vm_hugetlb_page(vma) || anon_vma_prepare(vma))
		goto out;
	h = hstate_vma(vma);
	ptep = huge_pte_alloc(mm, vma, dst, huge_page_size(h));
	if (!ptep)
		goto out;
	fault_mutex = hugetlb_fault_mutex(vma->vm_file->f_mapping, vma_hugecache_offset(h, vma, dst));
	mutex_lock(fault_mutex);
	hugetlb_vma_lock_read(vma);
	ret = hugetlb_mfill_atomic_pte(ptep, vma, dst, src, flags, foliop);
	hugetlb_vma_unlock_read(vma);
	mutex_unlock(fault_mutex);
out:
	mmap_read_unlock(mm);
	return ret;
}

/* Ordinary anonymous memory, as the source of copies. */
static unsigned long map_small(unsigned long len)
{
	return ksys_mmap_pgoff(0, len, PROT_READ | PROT_WRITE, MAP_ANONYMOUS | MAP_PRIVATE, (unsigned long)-1, 0);
}

/* Huge entry of a hugetlb page at addr, read as the PTE-format entry the
 * pool code writes. */
static pte_t huge_entry_at(struct mm_struct *mm, unsigned long addr) { return __pte(pmd_val(pmd_at(mm, addr))); }

/* A copy from a source not yet in memory hands back a temporary page to
 * fill with faults allowed; the retry installs it. A copy with the
 * write-protect flag maps read-only with the mark. */
static void mfill_copy_private(struct mm_struct *mm, void *arg)
{
	struct ktest *t = (struct ktest *)arg;
	struct hstate *h = pool(3);
	struct folio *temp = nullptr;
	unsigned long dst, src;
	pte_t entry;

	KTEST_ASSERT(t, h && h->nr_huge_pages == 3);
	dst = map_huge(2 * HP, MAP_PRIVATE);
	KTEST_ASSERT(t, !IS_ERR_VALUE(dst));
	src = map_small(HP);
	KTEST_ASSERT(t, !IS_ERR_VALUE(src));

	KTEST_EXPECT_EQ(t, mfill(mm, dst, src, MFILL_ATOMIC_COPY, &temp), -ENOENT);
	KTEST_ASSERT(t, temp != nullptr);
	/* The reservation the failed copy took went back with its page. */
	KTEST_EXPECT_EQ(t, h->resv_huge_pages, 2UL);
	KTEST_EXPECT(t, put_byte(src + 5, 'c') && put_byte(src + HP - 1, 'z'));
	KTEST_ASSERT_EQ(t, copy_folio_from_user(temp, (const void __user *)src, true), 0L);
	KTEST_EXPECT_EQ(t, mfill(mm, dst, src, MFILL_ATOMIC_COPY, &temp), 0);
	KTEST_EXPECT(t, temp == nullptr);
	entry = huge_entry_at(mm, dst);
	KTEST_EXPECT(t, pte_present(entry) && pte_write(entry) && pte_dirty(entry) && !pte_uffd_wp(entry));
	KTEST_EXPECT_EQ(t, atomic_long_read(&mm->hugetlb_usage), 512L);
	KTEST_EXPECT_EQ(t, get_byte(dst + 5), 'c');
	KTEST_EXPECT_EQ(t, get_byte(dst + HP - 1), 'z');
	/* The temporary page went back to the pool: two in use or free, one
	 * mapped. */
	KTEST_EXPECT_EQ(t, h->free_huge_pages, 2UL);
	KTEST_EXPECT_EQ(t, h->resv_huge_pages, 1UL);

	/* The source is in memory now: one step, write-protected. */
	KTEST_EXPECT_EQ(t, mfill(mm, dst + HP, src, MFILL_ATOMIC_COPY | MFILL_ATOMIC_WP, &temp), 0);
	entry = huge_entry_at(mm, dst + HP);
	KTEST_EXPECT(t, pte_present(entry) && !pte_write(entry) && pte_uffd_wp(entry));
	KTEST_EXPECT_EQ(t, get_byte(dst + HP + 5), 'c');
	/* The slot is taken: a second copy finds it. */
	KTEST_EXPECT_EQ(t, mfill(mm, dst + HP, src, MFILL_ATOMIC_COPY, &temp), -EEXIST);
	KTEST_EXPECT_EQ(t, h->resv_huge_pages, 0UL);

	KTEST_EXPECT(t, temp == nullptr);
	if (temp)
		folio_put(temp);
	KTEST_EXPECT_EQ(t, vm_munmap(dst, 2 * HP), 0);
	KTEST_EXPECT_EQ(t, vm_munmap(src, HP), 0);
	KTEST_EXPECT_EQ(t, h->free_huge_pages, 3UL);
	pool(0);
}

KTEST(hugetlb, userfaultfd_copy_retries_through_a_temporary_page_and_honours_write_protect)
{
	KTEST_ASSERT(t, ktest_run_on_fresh_mm(mfill_copy_private, t));
}

/* In a shared mapping: a copy where the file has its page already is
 * -EEXIST and takes no page; a continue where it has none is -EFAULT; a
 * continue where it has one maps it; poison fills only an empty slot and
 * a fault there fails as on a lost page. */
static void mfill_shared(struct mm_struct *mm, void *arg)
{
	struct ktest *t = (struct ktest *)arg;
	struct hstate *h = pool(3);
	struct folio *temp = nullptr;
	unsigned long dst, src;
	pte_t entry;

	KTEST_ASSERT(t, h && h->nr_huge_pages == 3);
	dst = map_huge(3 * HP, MAP_SHARED);
	KTEST_ASSERT(t, !IS_ERR_VALUE(dst));
	src = map_small(HP);
	KTEST_ASSERT(t, !IS_ERR_VALUE(src));
	/* Every page of the source in memory: copies need no retry. */
	for (unsigned long off = 0; off < HP; off += PAGE_SIZE)
		KTEST_ASSERT(t, put_byte(src + off, 's'));

	KTEST_EXPECT(t, put_byte(dst + 1, 'f'));
	KTEST_EXPECT_EQ(t, h->free_huge_pages, 2UL);
	KTEST_EXPECT_EQ(t, mfill(mm, dst, src, MFILL_ATOMIC_COPY, &temp), -EEXIST);
	KTEST_EXPECT_EQ(t, h->free_huge_pages, 2UL);
	KTEST_EXPECT_EQ(t, get_byte(dst + 1), 'f');

	KTEST_EXPECT_EQ(t, mfill(mm, dst + HP, 0, MFILL_ATOMIC_CONTINUE, &temp), -EFAULT);
	/* The file's page 0 stays cached when its entry goes. */
	KTEST_EXPECT_EQ(t, do_madvise(mm, dst, HP, ADVICE_DONTNEED), 0);
	KTEST_EXPECT(t, pte_none(huge_entry_at(mm, dst)));
	KTEST_EXPECT_EQ(t, mfill(mm, dst, 0, MFILL_ATOMIC_CONTINUE, &temp), 0);
	entry = huge_entry_at(mm, dst);
	KTEST_EXPECT(t, pte_present(entry) && pte_write(entry));
	KTEST_EXPECT_EQ(t, get_byte(dst + 1), 'f');

	KTEST_EXPECT_EQ(t, mfill(mm, dst + 2 * HP, 0, MFILL_ATOMIC_POISON, &temp), 0);
	KTEST_EXPECT(t, is_pte_marker(huge_entry_at(mm, dst + 2 * HP)));
	KTEST_EXPECT_EQ(t, mfill(mm, dst + 2 * HP, 0, MFILL_ATOMIC_POISON, &temp), -EEXIST);
	KTEST_EXPECT_EQ(t, mfill(mm, dst, 0, MFILL_ATOMIC_POISON, &temp), -EEXIST);
	/* A fault on the poison marker reports a lost huge page of this
	 * size and leaves the marker; a write-protect marker in its place
	 * is faulted in with the page protected. */
	mmap_read_lock(mm);
	struct vm_area_struct *vma = vma_lookup(mm, dst);
	KTEST_EXPECT_EQ(t, hugetlb_fault(mm, vma, dst + 2 * HP + 5, FAULT_FLAG_WRITE),
			VM_FAULT_HWPOISON_LARGE | VM_FAULT_SET_HINDEX(hstate_index(h)));
	KTEST_EXPECT(t, is_poisoned_swp_entry(pte_to_swp_entry(huge_entry_at(mm, dst + 2 * HP))));
	pte_t *ptep = huge_pte_offset(mm, dst + 2 * HP, HP);
	KTEST_EXPECT(t, ptep != nullptr);
	if (ptep) {
		spinlock_t *ptl = huge_pte_lockptr(HP, mm, ptep);
		spin_lock(ptl);
		set_pte(ptep, make_pte_marker(PTE_MARKER_UFFD_WP));
		spin_unlock(ptl);
		KTEST_EXPECT_EQ(t, hugetlb_fault(mm, vma, dst + 2 * HP, 0), 0U);
		entry = huge_entry_at(mm, dst + 2 * HP);
		KTEST_EXPECT(t, pte_present(entry) && pte_uffd_wp(entry));
	}
	mmap_read_unlock(mm);
	/* A copy into the shared slot at page 1 adds it to the file. */
	KTEST_EXPECT_EQ(t, mfill(mm, dst + HP, src, MFILL_ATOMIC_COPY, &temp), 0);
	KTEST_EXPECT_EQ(t, get_byte(dst + HP), 's');
	mmap_read_lock(mm);
	KTEST_EXPECT(t, hugetlbfs_pagecache_present(h, vma_lookup(mm, dst), dst + HP));
	mmap_read_unlock(mm);

	KTEST_EXPECT(t, temp == nullptr);
	if (temp)
		folio_put(temp);
	KTEST_EXPECT_EQ(t, vm_munmap(dst, 3 * HP), 0);
	KTEST_EXPECT_EQ(t, vm_munmap(src, HP), 0);
	flush_delayed_fput();
	KTEST_EXPECT_EQ(t, h->free_huge_pages, 3UL);
	pool(0);
}

KTEST(hugetlb, userfaultfd_fills_of_a_shared_mapping)
{
	KTEST_ASSERT(t, ktest_run_on_fresh_mm(mfill_shared, t));
}

/* Pinning a huge-page memory file by offset takes each huge page once,
 * whole; a hole gets no page and leaves nothing pinned. */
static void memfd_pins_huge_pages(struct mm_struct *mm, void *arg)
{
	struct ktest *t = (struct ktest *)arg;
	struct hstate *h = pool(2);
	struct folio *folios[4] = {};
	pgoff_t offset = ~0UL;

	KTEST_ASSERT(t, h && h->nr_huge_pages == 2);
	struct file *file = hugetlb_file_setup("ktest_memfd_pin", 2 * HP, VM_NORESERVE, HUGETLB_ANONHUGE_INODE, 0);
	KTEST_ASSERT(t, !IS_ERR(file));
	const unsigned long addr = vm_mmap(file, 0, HP, PROT_READ | PROT_WRITE, MAP_SHARED, 0);
	KTEST_ASSERT(t, !IS_ERR_VALUE(addr));
	KTEST_EXPECT(t, put_byte(addr + 5, 'x'));

	KTEST_EXPECT_EQ(t, memfd_pin_folios(file, PAGE_SIZE + 3, HP + 10, folios, 4, &offset), (long)-ENOMEM);
	KTEST_ASSERT_EQ(t, memfd_pin_folios(file, PAGE_SIZE + 3, HP - 1, folios, 4, &offset), 1L);
	KTEST_EXPECT(t, folio_test_hugetlb(folios[0]));
	KTEST_EXPECT(t, folio_maybe_dma_pinned(folios[0]));
	KTEST_EXPECT_EQ(t, offset, (pgoff_t)(PAGE_SIZE + 3));
	KTEST_EXPECT_EQ(t, ((const char *)folio_address(folios[0]))[5], 'x');
	unpin_folios(folios, 1);
	KTEST_EXPECT(t, !folio_maybe_dma_pinned(folios[0]));
	KTEST_EXPECT_EQ(t, vm_munmap(addr, HP), 0);
	fput(file);
	flush_delayed_fput();
	KTEST_EXPECT_EQ(t, h->free_huge_pages, 2UL);
	pool(0);
}

KTEST(hugetlb, memfd_pin_folios_takes_whole_huge_pages_and_no_hole)
{
	KTEST_ASSERT(t, ktest_run_on_fresh_mm(memfd_pins_huge_pages, t));
}

} // namespace hugetlb_ktest
