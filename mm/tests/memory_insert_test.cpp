// Inserting pages and frames into user mappings: what each insertion
// refuses, what it leaves behind when it stops part-way, and how entries
// turn back into page records.
#include <gtest/gtest.h>

#include <vector>

#include <host/log_capture.h>
#include <korvu/mm_fault.h>
#include <korvu/pgtable.h>

#include "user_mm.h"

namespace memory_insert_test {

namespace {

// Page and frame insertion is exercised on the region that UserMm provides, and the resulting
// entries are read back through entry_at. Pages come from driver_page, and the fixture keeps one
// reference to each in folios_ until TearDown, which so checks after each test that no insertion
// or refusal leaked or lost one. Test bodies run with mm_ locked for writing, so a call that takes
// that lock itself needs it released first.
class Insert : public UserMm {
protected:
	void TearDown() override
	{
		// This must come first: while a mapping still exists, its reference would make the count
		// below 2 instead of 1.
		UserMm::TearDown();
		/* The tear-down dropped the mappings' references. */
		for (struct folio *f : folios_) {
			EXPECT_EQ(folio_ref_count(f), 1);
			folio_put(f);
		}
	}
	/* A page as a driver's own: not anonymous, one reference. */
	struct page *driver_page()
	{
		// The reference from this allocation belongs to folios_, so a test must not drop it.
		struct folio *f = folio_alloc(GFP_KERNEL, 0);

		EXPECT_NE(f, nullptr);
		folios_.push_back(f);
		return &f->page;
	}
	pte_t entry_at(unsigned long addr)
	{
		spinlock_t *ptl;
		// The lookup creates missing page tables, so an address never mapped yields an empty
		// entry, not a null pointer. The value is copied under the lock and is only a snapshot
		// afterwards.
		pte_t *pte = get_locked_pte(mm_, addr, &ptl), v;

		v = ptep_get(pte);
		pte_unmap_unlock(pte, ptl);
		return v;
	}
	std::vector<struct folio *> folios_;
};

TEST_F(Insert, InsertPageMapsAReferencedFilePage)
{
	struct page *page = driver_page();

	ASSERT_EQ(vm_insert_page(vma_, BASE + 2 * K, page), 0);
	EXPECT_TRUE(vma_->vm_flags & VM_MIXEDMAP);
	pte_t pte = entry_at(BASE + 2 * K);
	EXPECT_EQ(pte_pfn(pte), page_to_pfn(page));
	EXPECT_FALSE(pte_special(pte));
	EXPECT_EQ(vm_normal_page(vma_, BASE + 2 * K, pte), page);
	// One reference is the fixture's, the other was taken by the mapping.
	EXPECT_EQ(page_count(page), 2);
	EXPECT_EQ(folio_mapcount(page_folio(page)), 1);
	EXPECT_EQ(get_mm_counter(mm_, MM_FILEPAGES), 1u);
	/* The entry is never overwritten. */
	EXPECT_EQ(vm_insert_page(vma_, BASE + 2 * K, driver_page()), -EBUSY);
}

TEST_F(Insert, InsertPageRefusals)
{
	struct page *unreferenced = driver_page(), *anon = driver_page();

	EXPECT_EQ(vm_insert_page(vma_, BASE + pages_ * K, driver_page()), -EFAULT);
	EXPECT_EQ(vm_insert_page(vma_, BASE - K, driver_page()), -EFAULT);
	set_page_count(unreferenced, 0);
	EXPECT_EQ(vm_insert_page(vma_, BASE, unreferenced), -EINVAL);
	// The count is put back because TearDown expects 1 and then drops it.
	set_page_count(unreferenced, 1);
	// Adding an anonymous mapping record needs the region's anon_vma to exist already.
	ASSERT_EQ(anon_vma_prepare(vma_), 0);
	folio_add_new_anon_rmap(page_folio(anon), vma_, BASE, RMAP_EXCLUSIVE);
	EXPECT_EQ(vm_insert_page(vma_, BASE + K, anon), -EINVAL);
	// No entry was ever installed for this page, so unmapping the region would not undo the
	// record; it is removed by hand.
	folio_remove_rmap_pte(page_folio(anon), anon, vma_);
	EXPECT_TRUE(pte_none(entry_at(BASE)) && pte_none(entry_at(BASE + K)));
}

TEST_F(Insert, InsertPagesStopsAtAPresentEntry)
{
	std::vector<struct page *> pages;
	unsigned long num = 20;

	for (int i = 0; i < 20; i++)
		pages.push_back(driver_page());
	ASSERT_EQ(vm_insert_page(vma_, BASE + 11 * K, driver_page()), 0);
	// Twenty pages run past the region's end, and that is refused before any page is inserted, so
	// num stays 20 and can be reused below.
	EXPECT_EQ(vm_insert_pages(vma_, BASE, pages.data(), &num), -EFAULT);
	EXPECT_EQ(num, 20u);

	/* 20 pages from page 0 of a 32-page region: the 12th entry is taken. */
	struct vm_area_struct *big;
	// vm_mmap takes the lock itself, so it is released around the call and the new region is
	// looked up once it is held again.
	mmap_write_unlock(mm_);
	ASSERT_EQ(vm_mmap(nullptr, BASE + 64 * K, 32 * K, PROT_READ | PROT_WRITE,
			  MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, 0),
		  BASE + 64 * K);
	mmap_write_lock(mm_);
	big = vma_lookup(mm_, BASE + 64 * K);
	ASSERT_NE(big, nullptr);
	ASSERT_EQ(vm_insert_page(big, BASE + 75 * K, driver_page()), 0);
	EXPECT_EQ(vm_insert_pages(big, BASE + 64 * K, pages.data(), &num), -EBUSY);
	// num returns the pages not inserted: entries 0 to 10 were filled before the taken entry 11
	// (75 - 64), leaving 20 - 11 = 9.
	EXPECT_EQ(num, 9u);
	EXPECT_EQ(page_count(pages[10]), 2);
	EXPECT_EQ(page_count(pages[11]), 1);
	// The 11 pages of the stopped batch stay mapped and add to the two single insertions, one in
	// each region.
	EXPECT_EQ(get_mm_counter(mm_, MM_FILEPAGES), 13u);
}

TEST_F(Insert, MapPagesNeedsEnoughPagesPastTheOffset)
{
	struct {
		unsigned long pgoff, num;
		int expected;
	} const cases[] = {
		{2, 5, -ENXIO}, /* 3 pages left for 16 */
		{0, 16, 0},
		{16, 16, -ENXIO}, /* offset at the end */
		{1, 17, 0},
	};
	std::vector<struct page *> pages;

	for (int i = 0; i < 17; i++)
		pages.push_back(driver_page());
	for (const auto &c : cases) {
		// Entries left by an earlier successful case would make the next one fail as busy.
		zap_page_range_single(vma_, BASE, pages_ * K, nullptr);
		vma_->vm_pgoff = c.pgoff;
		EXPECT_EQ(vm_map_pages(vma_, pages.data(), c.num), c.expected) << c.pgoff << "/" << c.num;
		if (!c.expected) {
			EXPECT_EQ(pte_pfn(entry_at(BASE)), page_to_pfn(pages[c.pgoff]));
		}
	}
	zap_page_range_single(vma_, BASE, pages_ * K, nullptr);
	// The offset is still 1 from the last case. With 16 pages it would leave only 15, so success,
	// and pages[0] in the first entry, show that this variant ignores it.
	EXPECT_EQ(vm_map_pages_zero(vma_, pages.data(), 16), 0);
	EXPECT_EQ(pte_pfn(entry_at(BASE)), page_to_pfn(pages[0]));
}

TEST_F(Insert, RemapOfAPrivateWritableRegionIsWholeOrNothing)
{
	unsigned long pfn = page_to_pfn(driver_page());

	// Two pages starting at page 1 cover only part of the region. The refusal must also leave its
	// flags untouched.
	EXPECT_EQ(remap_pfn_range(vma_, BASE + K, pfn, 2 * K, vma_->vm_page_prot), -EINVAL);
	EXPECT_FALSE(vma_->vm_flags & VM_PFNMAP);
	ASSERT_EQ(remap_pfn_range(vma_, BASE, pfn, pages_ * K, vma_->vm_page_prot), 0);
	// The region's offset now records its first frame, so page 3 is expected to hold pfn + 3.
	EXPECT_EQ(vma_->vm_pgoff, pfn);
	EXPECT_EQ(vma_->vm_flags & (VM_IO | VM_PFNMAP | VM_DONTEXPAND | VM_DONTDUMP),
		  VM_IO | VM_PFNMAP | VM_DONTEXPAND | VM_DONTDUMP);
	pte_t pte = entry_at(BASE + 3 * K);
	EXPECT_TRUE(pte_special(pte));
	EXPECT_EQ(pte_pfn(pte), pfn + 3);
	/* Raw frames have no page record, and saying so is no error. */
	LogCapture log;
	EXPECT_EQ(vm_normal_page(vma_, BASE + 3 * K, pte), nullptr);
	EXPECT_EQ(log.text().find("Bad page map"), std::string::npos);
}

TEST_F(Insert, SpecialEntryOfAnOrdinaryRegionIsReported)
{
	// The entry is built by hand and never installed; only its special bit clashes with a region
	// that has neither VM_PFNMAP nor VM_MIXEDMAP.
	pte_t pte = pte_mkspecial(pfn_pte(page_to_pfn(driver_page()), vma_->vm_page_prot));
	LogCapture log;

	EXPECT_EQ(vm_normal_page(vma_, BASE, pte), nullptr);
	EXPECT_NE(log.text().find("BUG: Bad page map in process"), std::string::npos);
	/* The zero page is special everywhere and silent. */
	log.clear();
	EXPECT_EQ(vm_normal_page(vma_, BASE, pte_mkspecial(pfn_pte(zero_pfn, vma_->vm_page_prot))), nullptr);
	EXPECT_EQ(log.text().find("Bad page map"), std::string::npos);
}

TEST_F(Insert, InsertPfnKeepsAnExistingEntry)
{
	unsigned long a = page_to_pfn(driver_page()), b = page_to_pfn(driver_page());

	vm_flags_set(vma_, VM_MIXEDMAP);
	EXPECT_EQ(vmf_insert_mixed(vma_, BASE, __pfn_to_pfn_t(a, PFN_SPECIAL)), VM_FAULT_NOPAGE);
	// The result is the same although b was not placed, so the return code does not tell which
	// frame is mapped; the entry does.
	EXPECT_EQ(vmf_insert_mixed(vma_, BASE, __pfn_to_pfn_t(b, PFN_SPECIAL)), VM_FAULT_NOPAGE);
	pte_t pte = entry_at(BASE);
	EXPECT_EQ(pte_pfn(pte), a);
	EXPECT_TRUE(pte_special(pte));
	EXPECT_EQ(vmf_insert_mixed(vma_, BASE + pages_ * K, __pfn_to_pfn_t(a, PFN_SPECIAL)), VM_FAULT_SIGBUS);
	/* The zero page cannot be made writable in place. */
	EXPECT_EQ(vmf_insert_mixed_mkwrite(vma_, BASE + K, __pfn_to_pfn_t(zero_pfn, 0)), VM_FAULT_SIGBUS);
}

} // namespace

} // namespace memory_insert_test
