// Pins and references of user pages: how they count on small and large
// folios and on the zero page, and how unpinning batches runs of one
// folio.
#include <gtest/gtest.h>

#include <host/log_capture.h>
#include <korvu/mm.h>

#include <vector>

namespace gup_test {

namespace {

struct Folio {
	explicit Folio(unsigned int order) : page(alloc_pages(GFP_KERNEL | (order ? __GFP_COMP : 0), order)) {}
	~Folio() { __free_pages(page, folio_order(page_folio(page))); }
	struct folio *folio() const { return page_folio(page); }
	struct page *page;
};

TEST(Pins, SmallFolioPinsCountInTheReferenceCount)
{
	Folio f(0);
	struct page *pages[3] = {f.page, f.page, nullptr};

	ASSERT_EQ(try_grab_folio(f.folio(), 2, FOLL_PIN), 0);
	EXPECT_EQ(page_ref_count(f.page), 1 + 2 * (int)GUP_PIN_COUNTING_BIAS);
	EXPECT_TRUE(folio_maybe_dma_pinned(f.folio()));
	/* One run of the same folio, then a hole. */
	unpin_user_pages(pages, 3);
	EXPECT_EQ(page_ref_count(f.page), 1);
	EXPECT_FALSE(folio_maybe_dma_pinned(f.folio()));

	/* References are plain counts. */
	ASSERT_EQ(try_grab_folio(f.folio(), 1, FOLL_GET), 0);
	EXPECT_EQ(page_ref_count(f.page), 2);
	gup_put_folio(f.folio(), 1, FOLL_GET);
	EXPECT_EQ(page_ref_count(f.page), 1);
}

TEST(Pins, LargeFolioPinsCountApart)
{
	Folio f(2);
	struct folio *folios[4] = {f.folio(), f.folio(), nullptr, f.folio()};

	ASSERT_EQ(try_grab_folio(f.folio(), 3, FOLL_PIN), 0);
	EXPECT_EQ(page_ref_count(f.page), 4);
	EXPECT_EQ(atomic_read(&f.folio()->_pincount), 3);
	folio_add_pin(f.folio());
	EXPECT_EQ(atomic_read(&f.folio()->_pincount), 4);
	unpin_folios(folios, 4);
	unpin_user_page(f.page + 1);
	EXPECT_EQ(atomic_read(&f.folio()->_pincount), 0);
	EXPECT_EQ(page_ref_count(f.page), 1);
}

TEST(Pins, TheZeroPageIsNeverPinned)
{
	Folio zero(0);
	unsigned long saved = zero_pfn;

	/* Whichever frame the fault code maps as the zero page. */
	zero_pfn = page_to_pfn(zero.page);
	ASSERT_EQ(try_grab_folio(zero.folio(), 1, FOLL_PIN), 0);
	EXPECT_EQ(page_ref_count(zero.page), 1);
	EXPECT_FALSE(folio_maybe_dma_pinned(zero.folio()));
	unpin_user_page(zero.page);
	EXPECT_EQ(page_ref_count(zero.page), 1);
	zero_pfn = saved;
}

TEST(Pins, FreePagesAndErrorCountsAreRefused)
{
	Folio f(0);
	std::vector<struct page *> pages(1, f.page);

	{
		LogCapture log;
		/* A folio without references is being freed. */
		set_page_count(f.page, 0);
		EXPECT_EQ(try_grab_folio(f.folio(), 1, FOLL_GET), -ENOMEM);
		set_page_count(f.page, 1);
		/* An error value in place of a count does nothing. */
		unpin_user_pages(pages.data(), (unsigned long)-EFAULT);
	}
	EXPECT_EQ(page_ref_count(f.page), 1);
}

} // namespace

} // namespace gup_test
