// In-kernel tests of the reduced record map of pool huge pages: with the
// switch on, a 2 MiB pool page keeps one page of records and maps the
// other seven to it read-only, every one of its 512 records still reads as
// part of the folio (the shared copies of the head included), and the map
// is expanded again, with tail records only, before the page leaves the
// pool, whether it leaves by a shrink, a dissolve or a deferred free from
// a surplus page in use. With the switch off nothing changes.
#include <arch/pgtable.h>
#include <korvu/err.h>
#include <korvu/hugetlb.h>
#include <korvu/jump_label.h>
#include <korvu/ktest.h>
#include <korvu/ktest_mm.h>
#include <korvu/mm.h>
#include <korvu/page-flags.h>
#include <korvu/pgtable.h>
#include <korvu/uaccess.h>
#include <korvu/vmstat.h>
#include <uapi/korvu/mman.h>

#include "../hugetlb_internal.h"
#include "../hugetlb_vmemmap.h"

namespace hugetlb_vmemmap_ktest {

constexpr unsigned long HP = 2UL << 20;
constexpr unsigned long MAP_PAGES = 512 * sizeof(struct page) / PAGE_SIZE;

static struct hstate *pool(unsigned long pages)
{
	struct hstate *h = size_to_hstate(HP);

	if (h)
		__nr_hugepages_store_common(false, h, NUMA_NO_NODE, pages, 1);
	return h;
}

/* Pages holding page records, allocated at run time or at boot. */
static long memmap_pages(void)
{
	return atomic_long_read(&nr_memmap_pages) + atomic_long_read(&nr_memmap_boot_pages);
}

static int key_count(void) { return static_key_count(&hugetlb_optimize_vmemmap_key.key); }

/* The switch for one case; its old value comes back at the end. */
struct vmemmap_switch {
	bool saved = vmemmap_optimize_enabled;
	explicit vmemmap_switch(bool on) { WRITE_ONCE(vmemmap_optimize_enabled, on); }
	~vmemmap_switch() { WRITE_ONCE(vmemmap_optimize_enabled, saved); }
};

/* Grows or shrinks the pool with the switch on, turned off again after. */
static struct hstate *pool_reduced(unsigned long pages)
{
	vmemmap_switch on(true);

	return pool(pages);
}

/* The kernel entry that maps one page of the record map. */
static pte_t vmemmap_pte(unsigned long addr)
{
	pgd_t *pgd = pgd_offset_k(addr);
	p4d_t *p4d = p4d_offset(pgd, addr);
	pud_t *pud = pud_offset(p4d, addr);
	pmd_t *pmd = pmd_offset(pud, addr);

	if (pmd_leaf(*pmd))
		return __pte(0);
	return ptep_get(pte_offset_kernel(pmd, addr));
}

/* The only free page of the pool. */
static struct folio *only_free_folio(struct hstate *h)
{
	for (int nid = 0; nid < MAX_NUMNODES; nid++)
		if (!list_empty(&h->hugepage_freelists[nid]))
			return list_first_entry(&h->hugepage_freelists[nid], struct folio, lru);
	return nullptr;
}

/* Every record of folio names the folio: the head as head, the other 511
 * as tails of it, including those that start a shared page. */
static unsigned long records_off(struct folio *folio)
{
	unsigned long bad = 0;

	if (!PageHead(&folio->page) || PageTail(&folio->page) || folio_nr_pages(folio) != 512)
		bad++;
	for (unsigned long i = 1; i < 512; i++) {
		struct page *page = folio_page(folio, i);

		if (compound_head(page) != &folio->page || page_folio(page) != folio || !PageTail(page) ||
		    PageHead(page))
			bad++;
	}
	return bad;
}

/* Whether the map pages of folio after the first all map the first one
 * read-only (reduced) or each maps a page of its own, writable (whole). */
static bool map_reduced(struct folio *folio)
{
	unsigned long base = (unsigned long)&folio->page;
	pte_t first = vmemmap_pte(base);

	for (unsigned long i = 1; i < MAP_PAGES; i++) {
		pte_t pte = vmemmap_pte(base + i * PAGE_SIZE);

		if (pte_pfn(pte) != pte_pfn(first) || pte_write(pte))
			return false;
	}
	return pte_write(first);
}

static bool map_whole(struct folio *folio)
{
	unsigned long base = (unsigned long)&folio->page;

	for (unsigned long i = 0; i < MAP_PAGES; i++) {
		pte_t pte = vmemmap_pte(base + i * PAGE_SIZE);

		if (!pte_present(pte) || !pte_write(pte))
			return false;
		for (unsigned long j = 0; j < i; j++)
			if (pte_pfn(vmemmap_pte(base + j * PAGE_SIZE)) == pte_pfn(pte))
				return false;
	}
	return true;
}

KTEST(hugetlb_vmemmap, switch_off_keeps_every_record_page)
{
	vmemmap_switch off(false);
	long before = memmap_pages();
	int keys = key_count();
	struct hstate *h = pool(1);
	struct folio *folio;

	KTEST_ASSERT(t, h && h->nr_huge_pages == 1);
	folio = only_free_folio(h);
	KTEST_ASSERT(t, folio);
	KTEST_EXPECT(t, !folio_test_hugetlb_vmemmap_optimized(folio));
	KTEST_EXPECT_EQ(t, memmap_pages(), before);
	KTEST_EXPECT_EQ(t, key_count(), keys);
	pool(0);
	KTEST_EXPECT_EQ(t, h->nr_huge_pages, 0UL);
}

/* Grows the pool by one page with the switch on and shrinks it with the
 * switch off: the reduced page stays reduced until it leaves. */
KTEST(hugetlb_vmemmap, pool_page_gives_back_seven_pages_and_takes_them_again)
{
	long before = memmap_pages();
	int keys = key_count();
	struct hstate *h;
	struct folio *folio;

	h = pool_reduced(1);
	KTEST_ASSERT(t, h && h->nr_huge_pages == 1);
	folio = only_free_folio(h);
	KTEST_ASSERT(t, folio);
	KTEST_EXPECT(t, folio_test_hugetlb_vmemmap_optimized(folio));
	KTEST_EXPECT_EQ(t, memmap_pages(), before - 7);
	KTEST_EXPECT_EQ(t, key_count(), keys + 1);
	KTEST_EXPECT(t, map_reduced(folio));
	KTEST_EXPECT_EQ(t, records_off(folio), 0UL);
	/* A copy of the head at record 64 shares the head's memory. */
	KTEST_EXPECT_EQ(t, folio_page(folio, 64)->flags, folio->page.flags);
	KTEST_EXPECT(t, folio_test_hugetlb(folio) && folio_test_hugetlb_freed(folio));

	pool(0);
	KTEST_EXPECT_EQ(t, h->nr_huge_pages, 0UL);
	KTEST_EXPECT_EQ(t, memmap_pages(), before);
	KTEST_EXPECT_EQ(t, key_count(), keys);
}

/* Expanding by hand, before the page leaves: each map page has a page of
 * its own again, and the records that start them are plain tails. */
KTEST(hugetlb_vmemmap, restore_gives_every_map_page_tail_records_of_its_own)
{
	long before = memmap_pages();
	int keys = key_count();
	struct hstate *h;
	struct folio *folio;
	unsigned long flags;

	h = pool_reduced(1);
	KTEST_ASSERT(t, h && h->nr_huge_pages == 1);
	folio = only_free_folio(h);
	KTEST_ASSERT(t, folio && folio_test_hugetlb_vmemmap_optimized(folio));
	spin_lock_irqsave(&hugetlb_lock, flags);
	remove_hugetlb_folio(h, folio, false);
	h->max_huge_pages--;
	spin_unlock_irqrestore(&hugetlb_lock, flags);
	/* Still reduced, the page kept its type. */
	KTEST_EXPECT(t, folio_test_hugetlb(folio));

	KTEST_ASSERT_EQ(t, hugetlb_vmemmap_restore_folio(h, folio), 0);
	KTEST_EXPECT(t, !folio_test_hugetlb_vmemmap_optimized(folio));
	KTEST_EXPECT_EQ(t, key_count(), keys);
	KTEST_EXPECT_EQ(t, memmap_pages(), before);
	KTEST_EXPECT(t, map_whole(folio));
	KTEST_EXPECT_EQ(t, records_off(folio), 0UL);
	for (unsigned long i = 64; i < 512; i += 64) {
		struct page *page = folio_page(folio, i);

		KTEST_EXPECT(t, !test_bit(PG_head, &page->flags));
		KTEST_EXPECT_EQ(t, page->compound_head, (unsigned long)&folio->page + 1);
		KTEST_EXPECT_EQ(t, (unsigned long)page->mapping, (unsigned long)TAIL_MAPPING);
	}
	/* The records no longer alias: a change to record 100 leaves 36 be. */
	folio_page(folio, 100)->private_ = 0x5a;
	KTEST_EXPECT_EQ(t, folio_page(folio, 36)->private_, 0UL);
	folio_page(folio, 100)->private_ = 0;

	update_and_free_hugetlb_folio(h, folio, false);
	KTEST_EXPECT_EQ(t, h->nr_huge_pages, 0UL);
}

KTEST(hugetlb_vmemmap, dissolving_a_free_page_expands_its_records_first)
{
	long before = memmap_pages();
	struct hstate *h;
	struct folio *folio;

	h = pool_reduced(1);
	KTEST_ASSERT(t, h && h->nr_huge_pages == 1);
	folio = only_free_folio(h);
	KTEST_ASSERT(t, folio && folio_test_hugetlb_vmemmap_optimized(folio));
	KTEST_EXPECT_EQ(t, memmap_pages(), before - 7);
	KTEST_EXPECT_EQ(t, dissolve_free_hugetlb_folio(folio), 0);
	KTEST_EXPECT_EQ(t, h->nr_huge_pages, 0UL);
	KTEST_EXPECT_EQ(t, h->max_huge_pages, 0UL);
	KTEST_EXPECT_EQ(t, memmap_pages(), before);
}

static bool put_byte(unsigned long addr, char c) { return copy_to_user((void __user *)addr, &c, 1) == 0; }

static int get_byte(unsigned long addr)
{
	char c;

	return copy_from_user(&c, (const void __user *)addr, 1) ? -1 : c;
}

/* A reduced page in use becomes surplus when the pool shrinks under it;
 * its last unmap frees it where sleeping is not allowed, so the release
 * is deferred to the work that expands the records. */
static void surplus_page_in_use(struct mm_struct *mm, void *arg)
{
	struct ktest *t = (struct ktest *)arg;
	long before = memmap_pages();
	int keys = key_count();
	struct hstate *h;
	unsigned long addr;

	h = pool_reduced(1);
	KTEST_ASSERT(t, h && h->nr_huge_pages == 1);
	addr = ksys_mmap_pgoff(0, HP, PROT_READ | PROT_WRITE, MAP_ANONYMOUS | MAP_PRIVATE | MAP_HUGETLB,
			       (unsigned long)-1, 0);
	KTEST_ASSERT(t, !IS_ERR_VALUE(addr));
	KTEST_EXPECT(t, put_byte(addr + 4097, 'v'));
	KTEST_EXPECT_EQ(t, get_byte(addr + 4097), 'v');
	KTEST_EXPECT_EQ(t, memmap_pages(), before - 7);

	pool(0);
	KTEST_EXPECT_EQ(t, h->nr_huge_pages, 1UL);
	KTEST_EXPECT_EQ(t, h->surplus_huge_pages, 1UL);
	KTEST_EXPECT_EQ(t, vm_munmap(addr, HP), 0);
	wait_for_freed_hugetlb_folios();
	KTEST_EXPECT_EQ(t, h->nr_huge_pages, 0UL);
	KTEST_EXPECT_EQ(t, h->surplus_huge_pages, 0UL);
	KTEST_EXPECT_EQ(t, memmap_pages(), before);
	KTEST_EXPECT_EQ(t, key_count(), keys);
}

KTEST(hugetlb_vmemmap, surplus_page_freed_in_use_is_expanded_by_the_deferred_free)
{
	KTEST_ASSERT(t, ktest_run_on_fresh_mm(surplus_page_in_use, t));
}

} // namespace hugetlb_vmemmap_ktest
