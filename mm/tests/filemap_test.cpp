// The page cache's index arithmetic against a plain model: random folios of
// several orders and value entries go in and out of a mapping, and after
// every step each lookup, batch walk and range probe must agree with the
// model of which page index holds what.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>

#include <korvu/err.h>
#include <korvu/pagemap.h>

namespace filemap_test {

namespace {

/* What the model keeps per entry: its first index, its page count and the
 * folio (or value entry) stored there. */
struct Entry {
	unsigned long nr;
	void *ptr;
};

constexpr unsigned long kSpan = 96; /* indices the test uses */

class PageCacheModel : public ::testing::Test {
protected:
	struct address_space m {};
	std::map<unsigned long, Entry> model; /* first index -> entry */
	std::mt19937 rng{12345};

	void SetUp() override
	{
		xa_init_flags(&m.i_pages, XA_FLAGS_LOCK_IRQ);
		m.a_ops = &empty_aops;
		m.gfp_mask = GFP_KERNEL;
		mapping_set_large_folios(&m);
	}
	void TearDown() override
	{
		for (auto &[index, e] : model)
			if (!xa_is_value(e.ptr))
				remove_folio(index);
		xa_destroy(&m.i_pages);
	}

	/* The entry covering index in the model, or model.end(). */
	std::map<unsigned long, Entry>::const_iterator covering(unsigned long index) const
	{
		auto it = model.upper_bound(index);
		if (it == model.begin())
			return model.end();
		--it;
		return index < it->first + it->second.nr ? it : model.end();
	}
	bool range_free(unsigned long index, unsigned long nr) const
	{
		for (unsigned long i = index; i < index + nr; i++)
			if (covering(i) != model.end())
				return false;
		return true;
	}
	bool range_has_folio(unsigned long index, unsigned long nr) const
	{
		for (unsigned long i = index; i < index + nr; i++)
			if (model_folio(i))
				return true;
		return false;
	}

	void add_folio(unsigned long index, unsigned int order)
	{
		struct folio *folio = filemap_alloc_folio(GFP_KERNEL, order);
		ASSERT_NE(folio, nullptr);
		unsigned long nr = 1UL << order;
		unsigned long base = index & ~(nr - 1);
		int err = filemap_add_folio(&m, folio, index, GFP_KERNEL);

		if (range_has_folio(base, nr)) {
			/* Any folio in the way refuses the folio and leaves it
			 * alone. */
			EXPECT_EQ(err, -EEXIST);
			EXPECT_EQ(folio->mapping, nullptr);
			EXPECT_EQ(folio_ref_count(folio), 1);
			folio_put(folio);
			return;
		}
		ASSERT_EQ(err, 0);
		EXPECT_EQ(folio->index, base);
		/* Shadows in the way were replaced. */
		for (unsigned long i = base; i < base + nr; i++)
			model.erase(i);
		memset(folio_address(folio), 0xff, folio_size(folio));
		folio_unlock(folio);
		folio_put(folio);
		model[base] = {nr, folio};
	}

	void add_value(unsigned long index)
	{
		if (!range_free(index, 1))
			return;
		void *v = xa_mk_value(index + 1000);
		ASSERT_FALSE(xa_is_err(xa_store(&m.i_pages, index, v, GFP_KERNEL)));
		model[index] = {1, v};
	}

	void remove_folio(unsigned long index)
	{
		auto *folio = (struct folio *)model.at(index).ptr;
		/* The cache's references go with it: the test holds one of its
		 * own. */
		folio_get(folio);
		folio_lock(folio);
		filemap_remove_folio(folio);
		EXPECT_EQ(folio->mapping, nullptr);
		EXPECT_EQ(folio_ref_count(folio), 1);
		folio_unlock(folio);
		folio_put(folio);
	}

	void random_step()
	{
		unsigned long index = rng() % kSpan;
		switch (rng() % 4) {
		case 0:
		case 1:
			add_folio(index, rng() % 3);
			break;
		case 2:
			add_value(index);
			break;
		case 3: {
			auto it = covering(index);
			if (it == model.end() || xa_is_value(it->second.ptr))
				break;
			unsigned long first = it->first;
			remove_folio(first);
			model.erase(first);
			break;
		}
		}
	}

	unsigned long model_nrpages() const
	{
		unsigned long n = 0;
		for (auto &[index, e] : model)
			if (!xa_is_value(e.ptr))
				n += e.nr;
		return n;
	}

	/* A folio, or nothing, at index as the model sees it. */
	struct folio *model_folio(unsigned long index) const
	{
		auto it = covering(index);
		if (it == model.end() || xa_is_value(it->second.ptr))
			return nullptr;
		return (struct folio *)it->second.ptr;
	}

	void check_everything()
	{
		EXPECT_EQ(m.nrpages, model_nrpages());

		for (unsigned long i = 0; i < kSpan; i++) {
			void *entry = filemap_get_entry(&m, i);
			auto it = covering(i);
			void *want = it == model.end() ? nullptr : it->second.ptr;
			ASSERT_EQ(entry, want) << "index " << i;
			if (entry && !xa_is_value(entry))
				folio_put((struct folio *)entry);
		}

		check_find_get_entries();
		check_get_folios();
		check_contig();
		check_misses();
		check_range_has_page();
	}

	void check_find_get_entries()
	{
		pgoff_t indices[PAGEVEC_SIZE];
		struct folio_batch fbatch;
		std::vector<void *> got;
		pgoff_t start = 0;

		for (;;) {
			folio_batch_init(&fbatch);
			pgoff_t before = start;
			if (!find_get_entries(&m, &start, kSpan - 1, &fbatch, indices))
				break;
			ASSERT_GT(start, before);
			for (unsigned int k = 0; k < fbatch.nr; k++) {
				got.push_back(fbatch.folios[k]);
				/* The recorded index lies inside the entry. */
				auto it = covering(indices[k]);
				ASSERT_NE(it, model.end());
				EXPECT_EQ(it->second.ptr, fbatch.folios[k]);
			}
			folio_batch_remove_exceptionals(&fbatch);
			folio_batch_release(&fbatch);
		}
		std::vector<void *> want;
		for (auto &[index, e] : model)
			want.push_back(e.ptr);
		EXPECT_EQ(got, want);
	}

	void check_get_folios()
	{
		/* From every start: the folios that overlap [start, end]. */
		for (unsigned long from = 0; from < kSpan; from += 7) {
			unsigned long end = from + 20;
			struct folio_batch fbatch;
			pgoff_t start = from;

			folio_batch_init(&fbatch);
			filemap_get_folios(&m, &start, end, &fbatch);
			std::vector<void *> want;
			for (auto &[index, e] : model)
				if (!xa_is_value(e.ptr) && index + e.nr > from && index <= end)
					want.push_back(e.ptr);
			std::vector<void *> got(fbatch.folios, fbatch.folios + fbatch.nr);
			EXPECT_EQ(got, want) << "from " << from;
			EXPECT_EQ(start, end + 1);
			folio_batch_release(&fbatch);
		}
	}

	void check_contig()
	{
		for (unsigned long from = 0; from < kSpan; from++) {
			struct folio *first = model_folio(from);
			/* Only runs that start at a folio's first index. */
			if (!first || first->index != from)
				continue;
			struct folio_batch fbatch;
			pgoff_t start = from;

			folio_batch_init(&fbatch);
			filemap_get_folios_contig(&m, &start, kSpan - 1, &fbatch);
			std::vector<void *> want;
			unsigned long i = from;
			while (want.size() < PAGEVEC_SIZE) {
				struct folio *f = model_folio(i);
				if (!f || f->index != i)
					break;
				want.push_back(f);
				i += folio_nr_pages(f);
			}
			std::vector<void *> got(fbatch.folios, fbatch.folios + fbatch.nr);
			EXPECT_EQ(got, want) << "from " << from;
			EXPECT_EQ(start, i) << "from " << from;
			folio_batch_release(&fbatch);
		}
	}

	void check_misses()
	{
		for (unsigned long from = 0; from < kSpan; from++) {
			for (unsigned long scan : {1UL, 3UL, 16UL}) {
				unsigned long next = from + scan;
				for (unsigned long i = from; i < from + scan; i++)
					if (!model_folio(i)) {
						next = i;
						break;
					}
				EXPECT_EQ(page_cache_next_miss(&m, from, scan), next) << from << "+" << scan;

				unsigned long prev = from - scan + 1;
				for (unsigned long k = 0; k < scan; k++) {
					unsigned long i = from - k;
					if (k && i == (unsigned long)-1) {
						prev = i;
						break;
					}
					if (!model_folio(i)) {
						prev = i;
						break;
					}
				}
				EXPECT_EQ(page_cache_prev_miss(&m, from, scan), prev) << from << "-" << scan;
			}
		}
	}

	void check_range_has_page()
	{
		for (unsigned long a = 0; a < kSpan; a += 5) {
			for (unsigned long b = a; b < a + 12; b += 3) {
				bool want = false;
				for (unsigned long i = a; i <= b; i++)
					want |= model_folio(i) != nullptr;
				/* Bytes: from inside page a to inside page b. */
				loff_t from = a * PAGE_SIZE + 17, to = b * PAGE_SIZE + 17;
				EXPECT_EQ(filemap_range_has_page(&m, from, to), want) << a << ".." << b;
			}
		}
		EXPECT_FALSE(filemap_range_has_page(&m, 10 * PAGE_SIZE, 10 * PAGE_SIZE - 1));
	}
};

TEST_F(PageCacheModel, RandomInsertionsAndRemovalsAgreeWithTheModel)
{
	for (int step = 0; step < 300; step++) {
		random_step();
		if (step % 10 == 0) {
			check_everything();
			if (HasFatalFailure())
				return;
		}
	}
	check_everything();
}

TEST_F(PageCacheModel, TruncationKeepsExactlyTheHead)
{
	for (int step = 0; step < 120; step++)
		random_step();

	/* Cut at a byte inside page 40: everything from page 41 goes, shadows
	 * too; a single page holding the cut keeps its head and has its tail
	 * zeroed; a clean large folio holding it cannot be split here and
	 * goes whole (its data is safe where it came from). */
	const loff_t cut = 40 * PAGE_SIZE + 123;
	truncate_inode_pages(&m, cut);
	for (auto it = model.begin(); it != model.end();) {
		loff_t begin = (loff_t)(it->first * PAGE_SIZE);
		loff_t end = (loff_t)((it->first + it->second.nr) * PAGE_SIZE);
		bool folio = !xa_is_value(it->second.ptr);

		if (begin >= cut || (folio && it->second.nr > 1 && end > cut)) {
			it = model.erase(it);
			continue;
		}
		if (folio && end > cut) {
			auto *f = (struct folio *)it->second.ptr;
			const unsigned char *p = (const unsigned char *)folio_address(f);
			for (size_t k = cut - begin; k < folio_size(f); k++)
				ASSERT_EQ(p[k], 0) << "byte " << k;
		}
		++it;
	}
	check_everything();
}

} // namespace

} // namespace filemap_test
