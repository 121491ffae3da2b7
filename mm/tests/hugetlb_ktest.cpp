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
#include <korvu/mm.h>
#include <korvu/mmap_lock.h>
#include <korvu/pgtable.h>
#include <korvu/string.h>
#include <korvu/uaccess.h>
#include <uapi/korvu/errno.h>
#include <uapi/korvu/mman.h>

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

} // namespace hugetlb_ktest
