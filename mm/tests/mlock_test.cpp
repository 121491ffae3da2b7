// The per-CPU mlock batch: how folios on the LRU lists, off them, and new
// ones move to the unevictable list and back, how the lock count of a
// folio mapped by several locked regions keeps it there until the last
// unlock, and when a batch is processed by itself.
#include <gtest/gtest.h>

#include <korvu/mm.h>
#include <korvu/mm_inline.h>
#include <korvu/smp.h>
#include <korvu/vmstat.h>

#include <vector>

namespace mlock_test {

namespace {

/* A page-cache-like folio (not swap-backed: the file lists). */
struct Folio {
	Folio() : page(alloc_pages(GFP_KERNEL, 0)) {}
	~Folio()
	{
		struct folio *f = folio();

		if (folio_test_lru(f)) {
			struct lruvec *lruvec = folio_lruvec(f);

			spin_lock_irq(&lruvec->lru_lock);
			lruvec_del_folio(lruvec, f);
			spin_unlock_irq(&lruvec->lru_lock);
			clear_bit(PG_lru, &f->flags);
		}
		folio_clear_unevictable(f);
		folio_clear_mlocked(f);
		__free_pages(page, 0);
	}
	struct folio *folio() const { return page_folio(page); }
	/* Puts the folio on its node's inactive file list. */
	void add_to_lru() const
	{
		struct lruvec *lruvec = folio_lruvec(folio());

		spin_lock_irq(&lruvec->lru_lock);
		lruvec_add_folio(lruvec, folio());
		spin_unlock_irq(&lruvec->lru_lock);
		folio_set_lru(folio());
	}
	/* On the list lru stands for: under generations, an evictable list
	 * is any generation's list of the folio's type and zone. */
	bool on_list(enum lru_list lru) const
	{
		struct lruvec *lruvec = folio_lruvec(folio());
		struct folio *f;

		if (lru_gen_enabled() && lru != LRU_UNEVICTABLE) {
			const int type = is_file_lru(lru);

			for (unsigned long gen = 0; gen < MAX_NR_GENS; gen++)
				list_for_each_entry(f, &lruvec->lrugen.folios[gen][type][folio_zonenum(folio())], lru)
					if (f == folio())
						return type == folio_lru_type(f);
			return false;
		}
		list_for_each_entry(f, &lruvec->lists[lru], lru)
			if (f == folio())
				return true;
		return false;
	}
	struct page *page;
};

/* Event counts since construction. */
struct Events {
	Events() { all_vm_events(start); }
	unsigned long operator[](enum vm_event_item item) const
	{
		unsigned long now[NR_VM_EVENT_ITEMS];

		all_vm_events(now);
		return now[item] - start[item];
	}
	unsigned long start[NR_VM_EVENT_ITEMS];
};

} // namespace

TEST(MlockBatch, LockCountKeepsAFolioUnevictableUntilTheLastUnlock)
{
	Folio f;
	Events ev;

	f.add_to_lru();
	ASSERT_TRUE(f.on_list(LRU_INACTIVE_FILE));
	/* Two locked mappings of the same page. */
	mlock_folio(f.folio());
	EXPECT_TRUE(folio_test_mlocked(f.folio()));
	EXPECT_EQ(page_ref_count(f.page), 2);
	mlock_drain_local();
	EXPECT_EQ(page_ref_count(f.page), 1);
	EXPECT_TRUE(folio_test_unevictable(f.folio()));
	EXPECT_TRUE(folio_test_lru(f.folio()));
	EXPECT_FALSE(f.on_list(LRU_INACTIVE_FILE));
	EXPECT_EQ(f.folio()->mlock_count, 1u);
	mlock_folio(f.folio());
	mlock_drain_local();
	EXPECT_EQ(f.folio()->mlock_count, 2u);
	EXPECT_EQ(ev[UNEVICTABLE_PGMLOCKED], 1u);
	EXPECT_EQ(ev[UNEVICTABLE_PGCULLED], 1u);

	/* The first unlock leaves it locked by the other mapping. */
	munlock_folio(f.folio());
	mlock_drain_local();
	EXPECT_EQ(f.folio()->mlock_count, 1u);
	EXPECT_TRUE(folio_test_mlocked(f.folio()));
	EXPECT_TRUE(folio_test_unevictable(f.folio()));
	EXPECT_EQ(ev[UNEVICTABLE_PGMUNLOCKED], 0u);

	/* The last one returns it to its list. */
	munlock_folio(f.folio());
	mlock_drain_local();
	EXPECT_FALSE(folio_test_mlocked(f.folio()));
	EXPECT_FALSE(folio_test_unevictable(f.folio()));
	EXPECT_TRUE(folio_test_lru(f.folio()));
	EXPECT_TRUE(f.on_list(LRU_INACTIVE_FILE));
	EXPECT_EQ(ev[UNEVICTABLE_PGMUNLOCKED], 1u);
	EXPECT_EQ(ev[UNEVICTABLE_PGRESCUED], 1u);
	EXPECT_EQ(page_ref_count(f.page), 1);
}

TEST(MlockBatch, FolioOffTheListsOnlyChangesItsFlag)
{
	Folio f;
	Events ev;

	/* Someone else holds it isolated: its list position is theirs. */
	mlock_folio(f.folio());
	mlock_drain_local();
	EXPECT_TRUE(folio_test_mlocked(f.folio()));
	EXPECT_FALSE(folio_test_unevictable(f.folio()));
	EXPECT_FALSE(folio_test_lru(f.folio()));
	munlock_folio(f.folio());
	mlock_drain_local();
	EXPECT_FALSE(folio_test_mlocked(f.folio()));
	EXPECT_EQ(ev[UNEVICTABLE_PGMLOCKED], 1u);
	EXPECT_EQ(ev[UNEVICTABLE_PGMUNLOCKED], 1u);
	EXPECT_EQ(ev[UNEVICTABLE_PGCULLED], 0u);
	EXPECT_EQ(page_ref_count(f.page), 1);
}

TEST(MlockBatch, NewFolioGoesOnTheUnevictableListAndIsRescuedOnUnlock)
{
	Folio f;

	mlock_new_folio(f.folio());
	mlock_drain_local();
	EXPECT_TRUE(folio_test_lru(f.folio()));
	EXPECT_TRUE(folio_test_unevictable(f.folio()));
	EXPECT_EQ(f.folio()->mlock_count, 1u);
	munlock_folio(f.folio());
	mlock_drain_local();
	EXPECT_FALSE(folio_test_unevictable(f.folio()));
	EXPECT_TRUE(f.on_list(LRU_INACTIVE_FILE));
}

TEST(MlockBatch, FullBatchIsProcessedByItself)
{
	std::vector<Folio> folios(PAGEVEC_SIZE);
	const int cpu = smp_processor_id();

	for (unsigned int i = 0; i + 1 < PAGEVEC_SIZE; i++)
		mlock_folio(folios[i].folio());
	EXPECT_TRUE(need_mlock_drain(cpu));
	EXPECT_EQ(page_ref_count(folios[0].page), 2);
	mlock_folio(folios[PAGEVEC_SIZE - 1].folio());
	EXPECT_FALSE(need_mlock_drain(cpu));
	for (auto &f : folios) {
		EXPECT_EQ(page_ref_count(f.page), 1);
		munlock_folio(f.folio());
	}
	mlock_drain_local();
	for (auto &f : folios)
		EXPECT_FALSE(folio_test_mlocked(f.folio()));
}

} // namespace mlock_test
