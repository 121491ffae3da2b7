// The multi-generation LRU against a model: folios of both types go on and
// off the lists, some marked active first, while the lruvec ages (a new
// youngest generation, the oldest retired when four exist) and trims its
// empty oldest generations. After every step each folio must be on the list
// of the generation the model says, with the generation counters, the
// classic active/inactive counters and the sequence bounds agreeing.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <vector>

#include <korvu/mm.h>
#include <korvu/mm_inline.h>
#include <korvu/mmzone.h>
#include <korvu/vmstat.h>

#include "../lru_gen_internal.h"

namespace lru_gen_test {

namespace {

struct ModelFolio {
	struct folio *folio;
	int type;
	bool on_list = false;
	unsigned long seq = 0;
};

class LruGenModel : public ::testing::Test {
protected:
	void SetUp() override
	{
		ASSERT_TRUE(lru_gen_enabled());
		lruvec_.pgdat = NODE_DATA(0);
		spin_lock_init(&lruvec_.lru_lock);
		lru_gen_init_lruvec(&lruvec_);
		for (int lru = 0; lru < NR_LRU_LISTS; lru++)
			classic_start_[lru] = classic_now(lru);
		for (int i = 0; i < 48; i++) {
			struct page *page = alloc_pages(GFP_KERNEL, 0);

			ASSERT_NE(page, nullptr);
			ModelFolio f{page_folio(page), i % 3 == 0 ? LRU_GEN_ANON : LRU_GEN_FILE};
			if (f.type == LRU_GEN_ANON)
				__folio_set_swapbacked(f.folio);
			folios_.push_back(f);
		}
		max_seq_ = lruvec_.lrugen.max_seq;
		min_seq_[0] = lruvec_.lrugen.min_seq[0];
		min_seq_[1] = lruvec_.lrugen.min_seq[1];
	}
	void TearDown() override
	{
		for (ModelFolio &f : folios_) {
			if (f.on_list)
				del(f);
			folio_clear_active(f.folio);
			folio_clear_swapbacked(f.folio);
			__free_pages(&f.folio->page, 0);
		}
	}

	/* Where a folio put on the lists goes: active ones to the youngest
	 * generation, anonymous ones to the second youngest, file ones to
	 * the second oldest (the oldest while only the minimum exist). */
	unsigned long expected_seq(const ModelFolio &f, bool active) const
	{
		if (active)
			return max_seq_;
		if (f.type == LRU_GEN_ANON)
			return max_seq_ - 1;
		if (min_seq_[f.type] + MIN_NR_GENS >= max_seq_)
			return min_seq_[f.type];
		return min_seq_[f.type] + 1;
	}
	void add(ModelFolio &f, bool active)
	{
		if (active)
			folio_set_active(f.folio);
		f.seq = expected_seq(f, active);
		spin_lock_irq(&lruvec_.lru_lock);
		lruvec_add_folio(&lruvec_, f.folio);
		spin_unlock_irq(&lruvec_.lru_lock);
		folio_set_lru(f.folio);
		f.on_list = true;
		EXPECT_FALSE(folio_test_active(f.folio)) << "the generation stands for the flag";
	}
	void del(ModelFolio &f)
	{
		spin_lock_irq(&lruvec_.lru_lock);
		folio_clear_lru(f.folio);
		lruvec_del_folio(&lruvec_, f.folio);
		spin_unlock_irq(&lruvec_.lru_lock);
		f.on_list = false;
		/* Off the lists, a folio of the two youngest generations is
		 * active again. */
		EXPECT_EQ(folio_test_active(f.folio), f.seq + 1 >= max_seq_);
		EXPECT_EQ(folio_lru_gen(f.folio), -1);
		folio_clear_active(f.folio);
	}
	/* A new youngest generation; a type that has four loses its oldest,
	 * whose folios join the next one. */
	void age()
	{
		for (int type = ANON_AND_FILE - 1; type >= 0; type--) {
			if (max_seq_ - min_seq_[type] + 1 != MAX_NR_GENS)
				continue;
			for (ModelFolio &f : folios_)
				if (f.on_list && f.type == type && f.seq == min_seq_[type])
					f.seq++;
			min_seq_[type]++;
		}
		max_seq_++;
		EXPECT_TRUE(inc_max_seq(&lruvec_, lruvec_.lrugen.max_seq, true, false));
	}
	/* Empty oldest generations go, keeping the minimum; anonymous ones
	 * never run ahead of file ones, and file never goes back. */
	void trim()
	{
		unsigned long want[ANON_AND_FILE];

		for (int type = 0; type < ANON_AND_FILE; type++) {
			want[type] = min_seq_[type];
			while (want[type] + MIN_NR_GENS <= max_seq_ && !occupied(type, want[type]))
				want[type]++;
		}
		want[LRU_GEN_ANON] = min(want[LRU_GEN_ANON], want[LRU_GEN_FILE]);
		want[LRU_GEN_FILE] = max(want[LRU_GEN_ANON], min_seq_[LRU_GEN_FILE]);
		min_seq_[0] = want[0];
		min_seq_[1] = want[1];
		spin_lock_irq(&lruvec_.lru_lock);
		try_to_inc_min_seq(&lruvec_, true);
		spin_unlock_irq(&lruvec_.lru_lock);
	}
	bool occupied(int type, unsigned long seq) const
	{
		for (const ModelFolio &f : folios_)
			if (f.on_list && f.type == type && f.seq == seq)
				return true;
		return false;
	}

	void check()
	{
		struct lru_gen_folio *lrugen = &lruvec_.lrugen;
		std::map<struct folio *, int> found; /* folio -> gen of the list it is on */
		long active[ANON_AND_FILE] = {}, inactive[ANON_AND_FILE] = {};

		ASSERT_EQ(lrugen->max_seq, max_seq_);
		ASSERT_EQ(lrugen->min_seq[0], min_seq_[0]);
		ASSERT_EQ(lrugen->min_seq[1], min_seq_[1]);
		for (int type = 0; type < ANON_AND_FILE; type++) {
			ASSERT_GE(max_seq_ - min_seq_[type] + 1, MIN_NR_GENS);
			ASSERT_LE(max_seq_ - min_seq_[type] + 1, MAX_NR_GENS);
		}
		for (int gen = 0; gen < (int)MAX_NR_GENS; gen++)
			for (int type = 0; type < ANON_AND_FILE; type++)
				for (int zone = 0; zone < MAX_NR_ZONES; zone++) {
					long n = 0;
					struct folio *folio;

					list_for_each_entry(folio, &lrugen->folios[gen][type][zone], lru) {
						EXPECT_TRUE(found.emplace(folio, gen).second) << "on two lists";
						EXPECT_EQ(folio_lru_type(folio), type);
						EXPECT_EQ(folio_zonenum(folio), zone);
						n++;
					}
					EXPECT_EQ(lrugen->nr_pages[gen][type][zone], n) << gen << " " << type << " " << zone;
				}
		size_t on = 0;
		for (const ModelFolio &f : folios_) {
			if (!f.on_list)
				continue;
			on++;
			ASSERT_TRUE(found.count(f.folio));
			EXPECT_EQ(found[f.folio], lru_gen_from_seq(f.seq));
			EXPECT_EQ(folio_lru_gen(f.folio), lru_gen_from_seq(f.seq));
			EXPECT_GE(f.seq, min_seq_[f.type]);
			EXPECT_LE(f.seq, max_seq_);
			(f.seq + 1 >= max_seq_ ? active : inactive)[f.type]++;
		}
		EXPECT_EQ(found.size(), on);
		/* The two youngest generations count as the active lists. */
		for (int type = 0; type < ANON_AND_FILE; type++) {
			const int lru = type * LRU_INACTIVE_FILE;

			EXPECT_EQ(classic(lru), inactive[type]);
			EXPECT_EQ(classic(lru + 1), active[type]);
		}
	}
	/* The classic list counters of the node's zones, with what the
	 * processors have not folded in yet. */
	unsigned long classic_now(int lru) const
	{
		unsigned long n = 0;

		for (int z = 0; z < MAX_NR_ZONES; z++)
			n += zone_page_state_snapshot(&lruvec_.pgdat->node_zones[z],
						      (enum zone_stat_item)(NR_ZONE_LRU_BASE + lru));
		return n;
	}
	long classic(int lru) const { return (long)classic_now(lru) - (long)classic_start_[lru]; }

	struct lruvec lruvec_ {};
	std::vector<ModelFolio> folios_;
	unsigned long classic_start_[NR_LRU_LISTS] = {};
	unsigned long max_seq_ = 0, min_seq_[ANON_AND_FILE] = {};
};

TEST_F(LruGenModel, RandomPlacementAgingAndTrimmingAgreeWithTheModel)
{
	std::mt19937 rng(52);

	check();
	for (int step = 0; step < 3000; step++) {
		ModelFolio &f = folios_[rng() % folios_.size()];
		const unsigned int op = rng() % 10;

		SCOPED_TRACE(step);
		if (op < 5) {
			if (f.on_list)
				del(f);
			else
				add(f, rng() % 4 == 0);
		} else if (op < 7) {
			age();
		} else {
			trim();
		}
		check();
		if (HasFatalFailure() || HasNonfatalFailure())
			return;
	}
}

/* A file folio added while only the minimum of generations exists goes to
 * the oldest; once there are four, aging first retires the oldest, whose
 * folios join the next generation and stay inactive. */
TEST_F(LruGenModel, AgingAFullLruvecRetiresTheOldestIntoTheNext)
{
	ModelFolio &file = folios_[1];

	trim();
	check();
	ASSERT_EQ(max_seq_ - min_seq_[LRU_GEN_FILE] + 1, MIN_NR_GENS);
	add(file, false);
	const unsigned long oldest = min_seq_[LRU_GEN_FILE];
	EXPECT_EQ(file.seq, oldest);
	while (max_seq_ - min_seq_[LRU_GEN_FILE] + 1 < MAX_NR_GENS)
		age();
	check();
	EXPECT_EQ(file.seq, oldest);
	age();
	check();
	EXPECT_EQ(min_seq_[LRU_GEN_FILE], oldest + 1);
	EXPECT_EQ(file.seq, oldest + 1);
	EXPECT_EQ(classic(LRU_INACTIVE_FILE), 1);
	/* Emptied generations are trimmed down to the minimum kept. */
	del(file);
	trim();
	check();
	EXPECT_EQ(max_seq_ - min_seq_[LRU_GEN_FILE] + 1, MIN_NR_GENS);
}

} // namespace

} // namespace lru_gen_test
