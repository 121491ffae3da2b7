#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "alloc_failures.h"
#include "maple_check.h"

#include <korvu/maple_tree.h>
#include <host/log_capture.h>

namespace maple_tree_test {

namespace {

using mtcheck::Range;

alignas(8) char objects[8192 * 4];
void *ptr(unsigned long n) { return &objects[(n % 8192) * 4]; }
void *entry_of(unsigned long n) { return n & 1 ? xa_mk_value(n) : ptr(n); }

/* A preallocated store through mas, under the tree's lock. */
void store_prealloc(struct ma_state *mas, void *e)
{
	mtree_lock(mas->tree);
	ASSERT_EQ(mas_preallocate(mas, e, GFP_KERNEL), 0);
	mas_store_prealloc(mas, e);
	mtree_unlock(mas->tree);
}

std::vector<Range> ranges(struct maple_tree *mt, bool fullness = true)
{
	std::vector<Range> out;
	mtcheck::Checker chk(mt);
	chk.check_fullness = fullness;
	EXPECT_TRUE(chk.run(&out)) << chk.error();
	return out;
}

/* The model: non-empty ranges by first index. */
struct Model {
	std::map<unsigned long, Range> m;

	void store(unsigned long first, unsigned long last, void *entry)
	{
		std::vector<Range> keep;
		auto it = m.upper_bound(first);
		if (it != m.begin())
			--it;
		while (it != m.end() && it->second.first <= last) {
			Range r = it->second;
			if (r.last < first) {
				++it;
				continue;
			}
			it = m.erase(it);
			if (r.first < first)
				keep.push_back({r.first, first - 1, r.entry});
			if (r.last > last)
				keep.push_back({last + 1, r.last, r.entry});
		}
		for (auto &r : keep)
			m[r.first] = r;
		if (entry)
			m[first] = {first, last, entry};
	}

	const Range *at(unsigned long index) const
	{
		auto it = m.upper_bound(index);
		if (it == m.begin())
			return nullptr;
		--it;
		return it->second.last >= index ? &it->second : nullptr;
	}

	void *load(unsigned long index) const
	{
		const Range *r = at(index);
		return r ? r->entry : nullptr;
	}

	bool overlaps(unsigned long first, unsigned long last) const
	{
		auto it = m.upper_bound(last);
		if (it == m.begin())
			return false;
		--it;
		return it->second.last >= first;
	}

	/* The empty range holding index (the caller knows it is empty). */
	std::pair<unsigned long, unsigned long> hole(unsigned long index) const
	{
		auto it = m.upper_bound(index);
		unsigned long hi = it == m.end() ? ULONG_MAX : it->second.first - 1;
		unsigned long lo = 0;
		if (it != m.begin())
			lo = std::prev(it)->second.last + 1;
		return {lo, hi};
	}

	/* Lowest (or highest) window of size free indices in [min, max]. */
	bool window(unsigned long min, unsigned long max, unsigned long size, bool rev, unsigned long *start) const
	{
		std::vector<std::pair<unsigned long, unsigned long>> holes;
		unsigned long lo = 0;
		bool done = false;
		for (auto &[k, r] : m) {
			if (r.first > lo)
				holes.push_back({lo, r.first - 1});
			if (r.last == ULONG_MAX) {
				done = true;
				break;
			}
			lo = r.last + 1;
		}
		if (!done)
			holes.push_back({lo, ULONG_MAX});
		if (rev)
			std::reverse(holes.begin(), holes.end());
		for (auto [hl, hh] : holes) {
			unsigned long a = std::max(hl, min), b = std::min(hh, max);
			if (a > b || b - a < size - 1)
				continue;
			*start = rev ? b - size + 1 : a;
			return true;
		}
		return false;
	}

	std::vector<Range> all() const
	{
		std::vector<Range> out;
		out.reserve(m.size());
		for (auto &[k, r] : m)
			out.push_back(r);
		return out;
	}
};

/* Indices mostly low, some at the top of the space. */
unsigned long rand_index(std::mt19937_64 &rng)
{
	unsigned long i = rng() % 60000;
	return rng() % 8 == 0 ? ULONG_MAX - i : i;
}

unsigned long rand_len(std::mt19937_64 &rng, bool growing)
{
	if (growing)
		return rng() % 4;
	switch (rng() % 10) {
	case 0:
		return rng() % 4000; /* spans many leaves */
	case 1:
	case 2:
		return rng() % 200;
	default:
		return rng() % 8;
	}
}

void check_iteration(struct maple_tree *mt, const Model &model, std::mt19937_64 &rng)
{
	unsigned long start = rand_index(rng), max = start + rng() % 20000;
	if (max < start)
		max = ULONG_MAX;
	std::vector<Range> want, got;
	for (auto &[k, r] : model.m)
		if (r.last >= start && r.first <= max)
			want.push_back(r);

	/* Forward with mas_find; mas_pause (and a fresh walk) half way. */
	MA_STATE(mas, mt, start, start);
	void *e;
	rcu_read_lock();
	int n = 0;
	mas_for_each(&mas, e, max) {
		got.push_back({mas.index, mas.last, e});
		if (++n % 7 == 0)
			mas_pause(&mas);
	}
	rcu_read_unlock();
	ASSERT_EQ(got.size(), want.size());
	for (size_t i = 0; i < got.size(); i++) {
		ASSERT_EQ(got[i].entry, want[i].entry);
		ASSERT_EQ(got[i].last, want[i].last);
		ASSERT_EQ(got[i].first, i == 0 ? std::max(want[i].first, want[i].first) : want[i].first);
	}

	/* Backward with mas_find_rev from max down to start. */
	got.clear();
	MA_STATE(rev, mt, max, max);
	rcu_read_lock();
	mas_for_each_rev(&rev, e, start) got.push_back({rev.index, rev.last, e});
	rcu_read_unlock();
	std::reverse(got.begin(), got.end());
	ASSERT_EQ(got.size(), want.size());
	for (size_t i = 0; i < got.size(); i++)
		ASSERT_EQ(got[i].entry, want[i].entry);

	/* Every range, empty ones included, with mas_next_range. */
	MA_STATE(all, mt, start, start);
	rcu_read_lock();
	e = mas_walk(&all);
	unsigned long expect_next = all.index;
	for (int i = 0; i < 50 && all.last < max; i++) {
		ASSERT_EQ(all.index, expect_next);
		ASSERT_EQ(e, model.load(all.index));
		const Range *r = model.at(all.index);
		if (r) {
			ASSERT_EQ(all.index, r->first);
			ASSERT_EQ(all.last, r->last);
		} else {
			auto h = model.hole(all.index);
			ASSERT_EQ(all.index, h.first);
			ASSERT_EQ(all.last, h.second);
		}
		expect_next = all.last + 1;
		e = mas_next_range(&all, max);
		if (!e && mas_is_err(&all))
			break;
		if (all.status == ma_overflow)
			break;
	}
	rcu_read_unlock();
}

struct Config {
	unsigned int flags;
	const char *name;
};

void PrintTo(const Config &c, std::ostream *os) { *os << c.name; }

class MapleRandom : public ::testing::TestWithParam<Config> {};

TEST_P(MapleRandom, OperationsMatchModel)
{
	const Config cfg = GetParam();
	std::mt19937_64 rng(cfg.flags * 7919 + 1);
	struct maple_tree mt;
	Model model;

	unsigned int max_height = 0;
	size_t max_ranges = 0;

	mt_init_flags(&mt, cfg.flags);
	for (int step = 0; step < 5000; step++) {
		/* First grow a tree of several levels, then mix everything. */
		bool growing = step < 2500;
		unsigned int op = growing && rng() % 4 ? rng() % 40 : rng() % 100;
		unsigned long first = rand_index(rng);
		unsigned long len = rand_len(rng, growing);
		unsigned long last = first + len < first ? ULONG_MAX : first + len;
		SCOPED_TRACE(testing::Message() << cfg.name << " step " << step << " op " << op << " [" << first
						<< ", " << last << "]");

		if (op < 40) {
			void *e = rng() % 4 || growing ? entry_of(step + 1) : nullptr;
			if (op % 2) {
				ASSERT_EQ(mtree_store_range(&mt, first, last, e, GFP_KERNEL), 0);
			} else {
				/* Through a state, which reports what it replaced at first. */
				MA_STATE(mas, &mt, first, last);
				mtree_lock(&mt);
				void *old = mas_store(&mas, e);
				mtree_unlock(&mt);
				ASSERT_EQ(old, model.load(first));
			}
			model.store(first, last, e);
		} else if (op < 50) {
			void *e = entry_of(step + 1);
			int err = mtree_insert_range(&mt, first, last, e, GFP_KERNEL);
			if (model.overlaps(first, last)) {
				ASSERT_EQ(err, -EEXIST);
			} else {
				ASSERT_EQ(err, 0);
				model.store(first, last, e);
			}
		} else if (op < 62) {
			const Range *r = model.at(first);
			void *want = r ? r->entry : nullptr;
			if (op % 2) {
				ASSERT_EQ(mtree_erase(&mt, first), want);
			} else {
				MA_STATE(mas, &mt, first, first);
				mtree_lock(&mt);
				ASSERT_EQ(mas_erase(&mas), want);
				mtree_unlock(&mt);
			}
			if (r)
				model.store(r->first, r->last, nullptr);
		} else if (op < 67) {
			/* A preallocated store through a state. */
			void *e = rng() % 3 ? entry_of(step + 1) : nullptr;
			MA_STATE(mas, &mt, first, last);
			store_prealloc(&mas, e);
			ASSERT_FALSE(HasFatalFailure());
			model.store(first, last, e);
		} else if (op < 72 && mt_is_alloc(&mt)) {
			unsigned long size = 1 + rng() % 300, min = rng() % 70000, max = min + rng() % 40000;
			bool rev = rng() % 2;
			unsigned long want, start = 0;
			bool fits = model.window(min, max, size, rev, &want);
			void *e = entry_of(step + 1);
			int err = rev ? mtree_alloc_rrange(&mt, &start, e, size, min, max, GFP_KERNEL)
				      : mtree_alloc_range(&mt, &start, e, size, min, max, GFP_KERNEL);
			if (max - min < size - 1) {
				ASSERT_EQ(err, -EINVAL);
			} else if (!fits) {
				ASSERT_EQ(err, -EBUSY);
			} else {
				ASSERT_EQ(err, 0);
				ASSERT_EQ(start, want);
				model.store(start, start + size - 1, e);
			}
		} else if (op < 85) {
			for (int i = 0; i < 20; i++) {
				unsigned long index = rand_index(rng);
				ASSERT_EQ(mtree_load(&mt, index), model.load(index)) << index;
			}
			MA_STATE(mas, &mt, first, first);
			rcu_read_lock();
			void *e = mas_walk(&mas);
			rcu_read_unlock();
			ASSERT_EQ(e, model.load(first));
			if (!e && mt.ma_root && xa_is_node(mt.ma_root)) {
				auto h = model.hole(first);
				ASSERT_EQ(mas.index, h.first);
				ASSERT_EQ(mas.last, h.second);
			}
		} else if (op < 97) {
			check_iteration(&mt, model, rng);
			if (HasFatalFailure())
				return;
		} else {
			struct maple_tree copy;
			mt_init_flags(&copy, cfg.flags);
			ASSERT_EQ(mtree_dup(&mt, &copy, GFP_KERNEL), 0);
			ASSERT_EQ(ranges(&copy), model.all());
			mtree_destroy(&copy);
		}

		mtcheck::Checker chk(&mt);
		std::vector<Range> got;
		ASSERT_TRUE(chk.run(&got)) << chk.error();
		ASSERT_EQ(got, model.all());
		max_height = std::max(max_height, mt_height(&mt));
		max_ranges = std::max(max_ranges, got.size());
	}
	/* The sequence must have built a tree of several levels. */
	EXPECT_GE(max_height, 3u) << max_ranges;
	mtree_destroy(&mt);
	EXPECT_TRUE(mtree_empty(&mt));
	EXPECT_EQ(mt_height(&mt), 0u);
}

INSTANTIATE_TEST_SUITE_P(Modes, MapleRandom,
			 ::testing::Values(Config{0, "plain"}, Config{MT_FLAGS_USE_RCU, "rcu"},
					   Config{MT_FLAGS_ALLOC_RANGE, "gaps"},
					   Config{MT_FLAGS_ALLOC_RANGE | MT_FLAGS_USE_RCU | MT_FLAGS_LOCK_EXTERN,
						  "gaps_rcu"}),
			 [](const ::testing::TestParamInfo<Config> &info) { return std::string(info.param.name); });

/*
 * A preallocated store through a state that a lookup has just placed (the
 * way a region is grown or added next to the neighbour just found) must
 * give the same tree as the same store walking from the root. Two trees
 * take the same operations, one through the kept position and one through
 * a reset state, and both must match the model after every step.
 */
TEST_P(MapleRandom, StoreFromLookupCursorMatchesStoreFromRoot)
{
	const Config cfg = GetParam();
	std::mt19937_64 rng(cfg.flags * 104729 + 3);
	struct maple_tree kept, fresh;
	Model model;
	int kept_stores = 0, reset_stores = 0;

	mt_init_flags(&kept, cfg.flags);
	mt_init_flags(&fresh, cfg.flags);
	/* Regions with gaps between them, enough for a tree of three levels. */
	for (unsigned long i = 0; i < 1500; i++) {
		unsigned long first = i * 64 + rng() % 16, last = first + rng() % 40;
		void *e = entry_of(i + 1);
		ASSERT_EQ(mtree_store_range(&kept, first, last, e, GFP_KERNEL), 0);
		ASSERT_EQ(mtree_store_range(&fresh, first, last, e, GFP_KERNEL), 0);
		model.store(first, last, e);
	}
	ASSERT_GE(mt_height(&kept), 3u);

	for (int step = 0; step < 2000; step++) {
		unsigned long at = rng() % (1500 * 64 + 200);
		MA_STATE(mas, &kept, at, at);
		void *e = rng() % 5 ? entry_of(10000 + step) : nullptr;
		unsigned long first, last;

		mtree_lock(&kept);
		/* The lookups of a new mapping: the next region, then the one before. */
		void *found = mas_find(&mas, ULONG_MAX);
		if (rng() % 2 && found)
			mas_prev(&mas, 0);
		switch (rng() % 5) {
		case 4: /* a range starting below the cursor's slot */
			first = mas.index - std::min(mas.index, (unsigned long)(1 + rng() % 20));
			last = first + rng() % 40;
			break;
		case 0: /* grow the region under the cursor at its end */
			first = mas.index;
			last = mas.last + 1 + rng() % 30;
			break;
		case 1: /* a new range in the gap just after it */
			first = mas.last + 1 + rng() % 8;
			last = first + rng() % 12;
			break;
		case 2: /* shrink it from the top */
			first = mas.index + rng() % 4;
			last = first + rng() % 3;
			break;
		default: /* anywhere near */
			first = mas.index + rng() % 200;
			last = first + rng() % 200;
			break;
		}
		if (last < first)
			last = ULONG_MAX;
		SCOPED_TRACE(testing::Message() << cfg.name << " step " << step << " [" << first << ", " << last
						<< "] cursor [" << mas.index << ", " << mas.last << "] status "
						<< (int)mas.status);
		if (mas_set_range_from_cursor(&mas, first, last))
			kept_stores++;
		else
			reset_stores++;
		mtree_unlock(&kept);
		/* The lookup's cursor and a reset one take the same store. */
		store_prealloc(&mas, e);
		MA_STATE(root, &fresh, first, last);
		store_prealloc(&root, e);
		ASSERT_FALSE(HasFatalFailure());
		model.store(first, last, e);

		ASSERT_EQ(ranges(&kept), model.all());
		ASSERT_EQ(ranges(&fresh), model.all());
	}
	/* Both ways must have been taken many times. */
	EXPECT_GT(kept_stores, 500);
	EXPECT_GT(reset_stores, 50);
	mtree_destroy(&kept);
	mtree_destroy(&fresh);
}

} // namespace

namespace {

/* The leaves in order, with their bounds and data ends. */
struct Leaf {
	struct maple_node *node;
	unsigned long min, max;
	unsigned char end;
};

void collect_leaves(struct maple_tree *mt, struct maple_enode *enode, unsigned long min, unsigned long max,
		    std::vector<Leaf> *out)
{
	struct maple_node *n = mte_to_node(enode);
	enum maple_type t = mte_node_type(enode);
	unsigned long *piv = ma_pivots(n, t);
	unsigned char end = ma_data_end(n, t, piv, max);

	if (ma_is_leaf(t)) {
		out->push_back({n, min, max, end});
		return;
	}
	for (unsigned char i = 0; i <= end; i++) {
		unsigned long hi = i < end ? piv[i] : max;
		collect_leaves(mt, (struct maple_enode *)ma_slots(n, t)[i], min, hi, out);
		min = hi + 1;
	}
}

std::vector<Leaf> leaves(struct maple_tree *mt)
{
	std::vector<Leaf> out;
	if (xa_is_node(mt->ma_root))
		collect_leaves(mt, mte_safe_root(mt->ma_root), 0, ULONG_MAX, &out);
	return out;
}

struct maple_node *root_node(struct maple_tree *mt)
{
	return xa_is_node(mt->ma_root) ? mte_to_node(mte_safe_root(mt->ma_root)) : nullptr;
}

enum maple_type root_type(struct maple_tree *mt) { return mte_node_type(mte_safe_root(mt->ma_root)); }

/* Stores [10i, 10i + 9] for i in [from, to). */
void store_tens(struct maple_tree *mt, unsigned long from, unsigned long to)
{
	for (unsigned long i = from; i < to; i++)
		ASSERT_EQ(mtree_store_range(mt, 10 * i, 10 * i + 9, ptr(i), GFP_KERNEL), 0);
}

TEST(MapleTree, RootEntryAndEmptyTree)
{
	DEFINE_MTREE(mt);
	MA_STATE(mas, &mt, 5, 5);

	EXPECT_EQ(mtree_load(&mt, 0), nullptr);
	rcu_read_lock();
	EXPECT_EQ(mas_walk(&mas), nullptr);
	rcu_read_unlock();
	EXPECT_EQ(mas.index, 0UL);
	EXPECT_EQ(mas.last, ULONG_MAX);

	/* One entry at index 0 needs no node. */
	ASSERT_EQ(mtree_store(&mt, 0, ptr(1), GFP_KERNEL), 0);
	EXPECT_EQ(mt.ma_root, ptr(1));
	EXPECT_EQ(mt_height(&mt), 0u);
	EXPECT_EQ(mtree_load(&mt, 0), ptr(1));
	EXPECT_EQ(mtree_load(&mt, 1), nullptr);
	mas_set(&mas, 5);
	rcu_read_lock();
	EXPECT_EQ(mas_walk(&mas), nullptr);
	rcu_read_unlock();
	EXPECT_EQ(mas.index, 1UL);
	EXPECT_EQ(mas.last, ULONG_MAX);
	EXPECT_EQ(mas.status, ma_none);
	mtree_destroy(&mt);
	EXPECT_TRUE(mtree_empty(&mt));

	/* A value whose low bits say "internal" cannot live in the root. */
	void *odd = (void *)0x1002;
	ASSERT_EQ(mtree_store(&mt, 0, odd, GFP_KERNEL), 0);
	EXPECT_TRUE(xa_is_node(mt.ma_root));
	EXPECT_EQ(mtree_load(&mt, 0), odd);
	EXPECT_EQ(ranges(&mt), (std::vector<Range>{{0, 0, odd}}));
	mtree_destroy(&mt);

	/* The zero entry occupies its range but reads as NULL. */
	ASSERT_EQ(mtree_store_range(&mt, 10, 20, XA_ZERO_ENTRY, GFP_KERNEL), 0);
	ASSERT_EQ(mtree_store_range(&mt, 30, 40, ptr(2), GFP_KERNEL), 0);
	EXPECT_EQ(mtree_load(&mt, 15), nullptr);
	EXPECT_EQ(mtree_insert(&mt, 15, ptr(3), GFP_KERNEL), -EEXIST);
	unsigned long index = 0;
	EXPECT_EQ(mt_find(&mt, &index, ULONG_MAX), ptr(2));
	mtree_destroy(&mt);

	LogCapture log;
	EXPECT_EQ(mtree_store_range(&mt, 0, 5, XA_RETRY_ENTRY, GFP_KERNEL), -EINVAL);
	EXPECT_EQ(mtree_insert_range(&mt, 0, 5, xa_mk_internal(3), GFP_KERNEL), -EINVAL);
	EXPECT_EQ(mtree_store_range(&mt, 6, 5, ptr(1), GFP_KERNEL), -EINVAL);
	EXPECT_TRUE(mtree_empty(&mt));
}

TEST(MapleTree, StoresMergeAndReplace)
{
	DEFINE_MTREE(mt);

	/* The whole index space in one store, and NULL over it. */
	store_tens(&mt, 0, 40);
	ASSERT_EQ(mtree_store_range(&mt, 0, ULONG_MAX, ptr(7), GFP_KERNEL), 0);
	EXPECT_EQ(mt_height(&mt), 1u);
	EXPECT_EQ(ranges(&mt), (std::vector<Range>{{0, ULONG_MAX, ptr(7)}}));
	ASSERT_EQ(mtree_store_range(&mt, 0, ULONG_MAX, nullptr, GFP_KERNEL), 0);
	EXPECT_TRUE(mtree_empty(&mt));
	EXPECT_EQ(mt_height(&mt), 0u);

	/* Erasing the only entry merges the empty ranges around it away. */
	ASSERT_EQ(mtree_store_range(&mt, 10, 19, ptr(1), GFP_KERNEL), 0);
	EXPECT_EQ(mtree_erase(&mt, 15), ptr(1));
	EXPECT_TRUE(mtree_empty(&mt));

	/* An insert that touches an entry anywhere changes nothing. */
	store_tens(&mt, 0, 50);
	ASSERT_EQ(mtree_erase(&mt, 105), ptr(10));
	auto before = ranges(&mt);
	EXPECT_EQ(mtree_insert_range(&mt, 95, 100, ptr(99), GFP_KERNEL), -EEXIST);
	EXPECT_EQ(mtree_insert_range(&mt, 109, 110, ptr(99), GFP_KERNEL), -EEXIST);
	EXPECT_EQ(ranges(&mt), before);
	EXPECT_EQ(mtree_insert_range(&mt, 100, 109, ptr(99), GFP_KERNEL), 0);
	mtree_destroy(&mt);

	/* In RCU mode an exact overwrite changes the slot, not the node. */
	mt_init_flags(&mt, MT_FLAGS_USE_RCU);
	store_tens(&mt, 0, 100);
	MA_STATE(mas, &mt, 505, 505);
	rcu_read_lock();
	mas_walk(&mas);
	rcu_read_unlock();
	struct maple_node *leaf = mas_mn(&mas);
	ASSERT_EQ(mtree_store_range(&mt, 500, 509, ptr(1000), GFP_KERNEL), 0);
	mas_set(&mas, 505);
	rcu_read_lock();
	EXPECT_EQ(mas_walk(&mas), ptr(1000));
	rcu_read_unlock();
	EXPECT_EQ(mas_mn(&mas), leaf);
	EXPECT_FALSE(ma_dead_node(leaf));
	mtree_destroy(&mt);
}

/* A root leaf that must take 17 slots splits into 9 and 8 under a new root. */
TEST(MapleTree, RootLeafSplit)
{
	for (unsigned int flags : {0u, (unsigned int)MT_FLAGS_ALLOC_RANGE}) {
		struct maple_tree mt;

		mt_init_flags(&mt, flags);
		store_tens(&mt, 0, 15); /* 15 entries and the trailing empty range */
		ASSERT_EQ(mt_height(&mt), 1u);
		store_tens(&mt, 15, 16);
		ASSERT_EQ(mt_height(&mt), 2u);
		EXPECT_EQ(root_type(&mt), flags ? maple_arange_64 : maple_range_64);
		auto l = leaves(&mt);
		ASSERT_EQ(l.size(), 2u);
		EXPECT_EQ(l[0].end, 8);
		EXPECT_EQ(l[0].max, 89UL);
		EXPECT_EQ(l[1].end, 7);
		ranges(&mt);
		mtree_destroy(&mt);

		/* With slot 8 empty the split moves to 9. */
		mt_init_flags(&mt, flags);
		store_tens(&mt, 0, 8);
		store_tens(&mt, 9, 15);
		ASSERT_EQ(mt_height(&mt), 1u);
		store_tens(&mt, 15, 16);
		l = leaves(&mt);
		ASSERT_EQ(l.size(), 2u);
		EXPECT_EQ(l[0].end, 9);
		EXPECT_EQ(l[0].max, 99UL);
		ranges(&mt);
		mtree_destroy(&mt);
	}
}

TEST(MapleTree, SplitPushesIntoNeighbourThenGrows)
{
	DEFINE_MTREE(mt);

	store_tens(&mt, 0, 16);
	ASSERT_EQ(leaves(&mt).size(), 2u);
	/* The right leaf fills up; its overflow moves into the left one. */
	unsigned long i = 16;
	while (leaves(&mt).back().end < 15)
		store_tens(&mt, i, i + 1), i++;
	store_tens(&mt, i, i + 1);
	i++;
	auto l = leaves(&mt);
	ASSERT_EQ(l.size(), 2u);
	EXPECT_EQ(mt_height(&mt), 2u);
	EXPECT_EQ(l[0].end, 14);
	ranges(&mt);

	/* Splitting the root adds exactly one level, under a root of two. */
	for (unsigned int h = 2; h < 4; h++) {
		while (mt_height(&mt) == h)
			store_tens(&mt, i, i + 1), i++;
		EXPECT_EQ(mt_height(&mt), h + 1);
		struct maple_node *root = root_node(&mt);
		EXPECT_EQ(ma_data_end(root, root_type(&mt), ma_pivots(root, root_type(&mt)), ULONG_MAX), 1);
		ranges(&mt);
	}
	mtree_destroy(&mt);
}

/* Two full leaves; a store over the end of one and the start of the other
 * leaves 33 slots of data, more than two nodes hold. */
TEST(MapleTree, ThreeWaySplit)
{
	DEFINE_MTREE(mt);

	store_tens(&mt, 0, 16);
	std::vector<Leaf> l = leaves(&mt);
	ASSERT_EQ(l.size(), 2u);
	/* Cut ranges of the left leaf in two until it is full... */
	for (unsigned long i = 0; leaves(&mt)[0].end < 15; i++)
		ASSERT_EQ(mtree_store_range(&mt, 10 * i, 10 * i + 4, ptr(1000 + i), GFP_KERNEL), 0);
	/* ...and append to the right one until it is too. */
	for (unsigned long i = 16; leaves(&mt)[1].end < 15; i++)
		store_tens(&mt, i, i + 1);
	l = leaves(&mt);
	ASSERT_EQ(l.size(), 2u);
	ASSERT_EQ(l[0].end, 15);
	ASSERT_EQ(l[1].end, 15);

	unsigned long edge = l[0].max;
	ASSERT_EQ(mtree_store_range(&mt, edge - 2, edge + 2, ptr(5000), GFP_KERNEL), 0);
	l = leaves(&mt);
	EXPECT_EQ(l.size(), 3u);
	EXPECT_EQ(mtree_load(&mt, edge), ptr(5000));
	ranges(&mt);
	mtree_destroy(&mt);
}

TEST(MapleTree, EraseRebalancesAndShrinks)
{
	DEFINE_MTREE(mt);
	Model model;

	for (unsigned long i = 0; i < 300; i++) {
		ASSERT_EQ(mtree_store_range(&mt, 10 * i, 10 * i + 4, ptr(i), GFP_KERNEL), 0);
		model.store(10 * i, 10 * i + 4, ptr(i));
	}
	ASSERT_GE(mt_height(&mt), 3u);
	/* Erase from both ends and the middle: leaves combine, levels go. */
	std::mt19937_64 rng(11);
	unsigned int prev_height = mt_height(&mt);
	bool shrank = false;
	while (!model.m.empty()) {
		auto it = model.m.begin();
		std::advance(it, rng() % model.m.size());
		Range r = it->second;
		ASSERT_EQ(mtree_erase(&mt, r.first + rng() % 5), r.entry);
		model.store(r.first, r.last, nullptr);
		ASSERT_EQ(ranges(&mt), model.all());
		shrank |= mt_height(&mt) < prev_height;
		ASSERT_LE(mt_height(&mt), prev_height);
		prev_height = mt_height(&mt);
	}
	EXPECT_TRUE(shrank);
	EXPECT_TRUE(mtree_empty(&mt));
	EXPECT_EQ(mt_height(&mt), 0u);
}

TEST(MapleTree, SpanningStoreKeepsBothEnds)
{
	DEFINE_MTREE(mt);

	ASSERT_EQ(mtree_store(&mt, 0, ptr(1), GFP_KERNEL), 0);
	ASSERT_EQ(mtree_store(&mt, ULONG_MAX, ptr(2), GFP_KERNEL), 0);
	for (unsigned long i = 1; i < 500; i++)
		ASSERT_EQ(mtree_store_range(&mt, i * 1000, i * 1000 + 10, ptr(i + 10), GFP_KERNEL), 0);
	ASSERT_EQ(mtree_store_range(&mt, 1, ULONG_MAX - 1, ptr(3), GFP_KERNEL), 0);
	EXPECT_EQ(ranges(&mt),
		  (std::vector<Range>{{0, 0, ptr(1)}, {1, ULONG_MAX - 1, ptr(3)}, {ULONG_MAX, ULONG_MAX, ptr(2)}}));
	mtree_destroy(&mt);
}

/* The kind of store that [first, last] would be, the tree left as it is. */
enum store_type store_kind(struct maple_tree *mt, unsigned long first, unsigned long last, void *entry)
{
	MA_STATE(mas, mt, first, last);

	mtree_lock(mt);
	EXPECT_EQ(mas_preallocate(&mas, entry, GFP_KERNEL), 0);
	enum store_type type = mas.store_type;
	mas_destroy(&mas);
	mtree_unlock(mt);
	return type;
}

/*
 * Whatever way a store rebuilds the tree, it reports the entry of the range
 * holding its first index, and the erase calls return the entry they erased.
 * [10i, 10i + 9] holds ptr(i).
 */
TEST(MapleTree, StoresReportTheFirstOverwrittenEntry)
{
	struct {
		const char *name;
		unsigned long entries, first, last;
		unsigned int min_height, max_height;
		enum store_type type;
	} shapes[] = {
		/* RCU mode leaves nodes less full: one more level there. */
		{"span found below the root", 3000, 12345, 13456, 3, 4, wr_spanning_store},
		{"span found at the root", 130, 745, 1254, 2, 2, wr_spanning_store},
		{"split of a full leaf", 15, 25, 34, 1, 1, wr_split_store},
		{"rebalance of a short leaf", 16, 25, 74, 2, 2, wr_rebalance},
	};
	enum { MAS_STORE, MAS_STORE_GFP, MTREE_STORE_RANGE };
	void *e = xa_mk_value(77777);

	for (const auto &s : shapes) {
		for (unsigned int flags : {0u, (unsigned int)MT_FLAGS_USE_RCU, (unsigned int)MT_FLAGS_ALLOC_RANGE}) {
			for (int call : {MAS_STORE, MAS_STORE_GFP, MTREE_STORE_RANGE}) {
				SCOPED_TRACE(testing::Message() << s.name << " flags " << flags << " call " << call);
				struct maple_tree mt;
				Model model;

				mt_init_flags(&mt, flags);
				store_tens(&mt, 0, s.entries);
				for (unsigned long i = 0; i < s.entries; i++)
					model.store(10 * i, 10 * i + 9, ptr(i));
				ASSERT_GE(mt_height(&mt), s.min_height);
				ASSERT_LE(mt_height(&mt), s.max_height);
				ASSERT_EQ(store_kind(&mt, s.first, s.last, e), s.type);

				MA_STATE(mas, &mt, s.first, s.last);
				mtree_lock(&mt);
				if (call == MAS_STORE) {
					EXPECT_EQ(mas_store(&mas, e), ptr(s.first / 10));
				} else if (call == MAS_STORE_GFP) {
					EXPECT_EQ(mas_store_gfp(&mas, e, GFP_KERNEL), 0);
				}
				mtree_unlock(&mt);
				if (call == MTREE_STORE_RANGE) {
					EXPECT_EQ(mtree_store_range(&mt, s.first, s.last, e, GFP_KERNEL), 0);
				}
				model.store(s.first, s.last, e);
				EXPECT_EQ(ranges(&mt), model.all());

				/* The new entry, then the cut ranges on both sides. */
				mas_set(&mas, s.first + 1);
				mtree_lock(&mt);
				EXPECT_EQ(mas_erase(&mas), e);
				mtree_unlock(&mt);
				model.store(s.first, s.last, nullptr);
				EXPECT_EQ(mtree_erase(&mt, s.first - 1), ptr(s.first / 10));
				model.store(s.first / 10 * 10, s.first - 1, nullptr);
				EXPECT_EQ(mtree_erase(&mt, s.last + 1), ptr(s.last / 10));
				model.store(s.last + 1, s.last / 10 * 10 + 9, nullptr);
				EXPECT_EQ(ranges(&mt), model.all());
				mtree_destroy(&mt);
			}
		}
	}
}

/* An insert over the whole index space fits only an empty tree. */
TEST(MapleTree, InsertOverEverythingNeedsAnEmptyTree)
{
	struct {
		const char *name;
		unsigned long entries;
		unsigned int height;
	} trees[] = {
		{"a leaf root", 5, 1},
		{"a full leaf root", 15, 1},
		{"two levels", 100, 2},
	};

	for (const auto &t : trees) {
		SCOPED_TRACE(t.name);
		DEFINE_MTREE(mt);

		store_tens(&mt, 0, t.entries);
		ASSERT_EQ(mt_height(&mt), t.height);
		auto before = ranges(&mt);
		EXPECT_EQ(mtree_insert_range(&mt, 0, ULONG_MAX, ptr(999), GFP_KERNEL), -EEXIST);
		EXPECT_EQ(ranges(&mt), before);
		mtree_destroy(&mt);
	}

	/* A lone entry in a leaf root, away from index 0. */
	DEFINE_MTREE(mt);
	ASSERT_EQ(mtree_store(&mt, ULONG_MAX, ptr(1), GFP_KERNEL), 0);
	ASSERT_EQ(mt_height(&mt), 1u);
	EXPECT_EQ(mtree_insert_range(&mt, 0, ULONG_MAX, ptr(999), GFP_KERNEL), -EEXIST);
	EXPECT_EQ(ranges(&mt), (std::vector<Range>{{ULONG_MAX, ULONG_MAX, ptr(1)}}));
	mtree_destroy(&mt);

	/* The entry held in the root itself. */
	ASSERT_EQ(mtree_store(&mt, 0, ptr(1), GFP_KERNEL), 0);
	EXPECT_EQ(mtree_insert_range(&mt, 0, ULONG_MAX, ptr(999), GFP_KERNEL), -EEXIST);
	EXPECT_EQ(mt.ma_root, ptr(1));
	mtree_destroy(&mt);

	EXPECT_EQ(mtree_insert_range(&mt, 0, ULONG_MAX, ptr(999), GFP_KERNEL), 0);
	EXPECT_EQ(ranges(&mt), (std::vector<Range>{{0, ULONG_MAX, ptr(999)}}));
	mtree_destroy(&mt);
}

/* A reader inside nodes a writer replaces sees them dead, walks again and
 * finds the new data; the old nodes stay readable until it leaves. */
TEST(MapleTree, RcuReadersSeeReplacedNodesDead)
{
	struct maple_tree mt;

	mt_init_flags(&mt, MT_FLAGS_USE_RCU);
	for (unsigned long i = 0; i < 400; i++)
		ASSERT_EQ(mtree_store_range(&mt, 10 * i, 10 * i + 4, ptr(i), GFP_KERNEL), 0);

	MA_STATE(reader, &mt, 1002, 1002);
	rcu_read_lock();
	EXPECT_EQ(mas_walk(&reader), ptr(100));
	struct maple_node *old_leaf = mas_mn(&reader);
	struct maple_node *old_root = root_node(&mt);

	/* A spanning store over many leaves, and then a new root. */
	ASSERT_EQ(mtree_store_range(&mt, 505, 2505, ptr(7000), GFP_KERNEL), 0);
	EXPECT_TRUE(ma_dead_node(old_leaf));
	EXPECT_EQ(mtree_load(&mt, 1002), ptr(7000));
	mas_reset(&reader);
	EXPECT_EQ(mas_walk(&reader), ptr(7000));
	EXPECT_EQ(reader.index, 505UL);
	EXPECT_EQ(reader.last, 2505UL);
	ASSERT_EQ(mtree_store_range(&mt, 0, ULONG_MAX, ptr(1), GFP_KERNEL), 0);
	EXPECT_TRUE(ma_dead_node(old_root));
	EXPECT_EQ(mtree_load(&mt, 123456), ptr(1));
	rcu_read_unlock();
	synchronize_rcu();
	mtree_destroy(&mt);
}

TEST(MapleTree, IterationEdges)
{
	DEFINE_MTREE(mt);
	void *a = ptr(1), *b = ptr(2);

	ASSERT_EQ(mtree_store_range(&mt, 10, 19, a, GFP_KERNEL), 0);
	ASSERT_EQ(mtree_store_range(&mt, 30, 39, b, GFP_KERNEL), 0);

	MA_STATE(mas, &mt, 0, 0);
	rcu_read_lock();
	EXPECT_EQ(mas_find(&mas, 100), a);
	EXPECT_EQ(mas_find(&mas, 100), b);
	EXPECT_EQ(mas_find(&mas, 100), nullptr);
	EXPECT_EQ(mas_find(&mas, 100), nullptr);

	/* Ranges, empty ones too, except an empty one at the start. */
	struct {
		void *entry;
		unsigned long first, last;
	} want[] = {{a, 10, 19}, {nullptr, 20, 29}, {b, 30, 39}, {nullptr, 40, ULONG_MAX}};
	mas_set(&mas, 0);
	for (auto &w : want) {
		EXPECT_EQ(mas_find_range(&mas, ULONG_MAX), w.entry);
		EXPECT_EQ(mas.index, w.first);
		EXPECT_EQ(mas.last, w.last);
	}

	/* Past the last range, then back. */
	EXPECT_EQ(mas_next(&mas, ULONG_MAX), nullptr);
	EXPECT_EQ(mas.status, ma_overflow);
	EXPECT_EQ(mas_prev(&mas, 0), b);
	EXPECT_EQ(mas_prev(&mas, 0), a);
	EXPECT_EQ(mas_prev(&mas, 0), nullptr);
	EXPECT_EQ(mas.status, ma_underflow);
	EXPECT_EQ(mas_next(&mas, ULONG_MAX), a);
	rcu_read_unlock();

	unsigned long index = 20;
	EXPECT_EQ(mt_find(&mt, &index, ULONG_MAX), b);
	EXPECT_EQ(index, 40UL);
	index = 0;
	EXPECT_EQ(mt_find_after(&mt, &index, ULONG_MAX), nullptr);
	EXPECT_EQ(mt_next(&mt, 15, 100), b);
	EXPECT_EQ(mt_next(&mt, 15, 15), nullptr);
	EXPECT_EQ(mt_prev(&mt, 35, 0), a);
	EXPECT_EQ(mt_prev(&mt, 35, 35), nullptr);

	/* A paused walk resumes after the last range it returned, even when
	 * that part of the tree was rewritten meanwhile. */
	mas_set(&mas, 0);
	rcu_read_lock();
	EXPECT_EQ(mas_find(&mas, ULONG_MAX), a);
	mas_pause(&mas);
	rcu_read_unlock();
	ASSERT_EQ(mtree_store_range(&mt, 15, 35, ptr(3), GFP_KERNEL), 0);
	rcu_read_lock();
	EXPECT_EQ(mas_find(&mas, ULONG_MAX), ptr(3));
	EXPECT_EQ(mas.index, 15UL);
	EXPECT_EQ(mas_find(&mas, ULONG_MAX), b);
	EXPECT_EQ(mas.index, 36UL);
	rcu_read_unlock();

	/* A tree holding one entry at 0 only. */
	DEFINE_MTREE(one);
	ASSERT_EQ(mtree_store(&one, 0, a, GFP_KERNEL), 0);
	EXPECT_EQ(mt_prev(&one, 5, 0), a);
	EXPECT_EQ(mt_next(&one, 0, 100), nullptr);
	MA_STATE(rev, &one, 100, 100);
	rcu_read_lock();
	EXPECT_EQ(mas_find_rev(&rev, 0), a);
	EXPECT_EQ(rev.index, 0UL);
	EXPECT_EQ(mas_find_rev(&rev, 0), nullptr);
	rcu_read_unlock();
	mtree_destroy(&one);
	mtree_destroy(&mt);
}

TEST(MapleTree, EmptyAreaSearches)
{
	struct maple_tree mt;
	mt_init_flags(&mt, MT_FLAGS_ALLOC_RANGE);
	MA_STATE(mas, &mt, 0, 0);

	EXPECT_EQ(mas_empty_area(&mas, 0, 100, 10), 0);
	EXPECT_EQ(mas.index, 0UL);
	EXPECT_EQ(mas.last, 9UL);
	mas_reset(&mas);
	EXPECT_EQ(mas_empty_area_rev(&mas, 0, 100, 10), 0);
	EXPECT_EQ(mas.index, 91UL);
	EXPECT_EQ(mas.last, 100UL);
	mas_reset(&mas);
	EXPECT_EQ(mas_empty_area(&mas, 5, 4, 1), -EINVAL);
	EXPECT_EQ(mas_empty_area(&mas, 0, 4, 0), -EINVAL);
	EXPECT_EQ(mas_empty_area(&mas, 0, 4, 6), -EINVAL);

	/* One entry at index 0 in the root: the search starts at 1. */
	ASSERT_EQ(mtree_store(&mt, 0, ptr(1), GFP_KERNEL), 0);
	mas_reset(&mas);
	EXPECT_EQ(mas_empty_area(&mas, 0, 100, 10), 0);
	EXPECT_EQ(mas.index, 1UL);
	mas_reset(&mas);
	EXPECT_EQ(mas_empty_area(&mas, 0, 9, 10), -EBUSY);
	mtree_destroy(&mt);

	/* A window exactly as large as the last hole below max fits; one more does not. */
	for (unsigned long i = 0; i < 200; i++)
		ASSERT_EQ(mtree_store_range(&mt, 100 * i, 100 * i + 89, ptr(i), GFP_KERNEL), 0);
	ASSERT_EQ(mtree_store_range(&mt, 5090, 5094, ptr(9), GFP_KERNEL), 0); /* hole 5095..5099 */
	struct {
		bool rev;
		unsigned long min, max, size;
		int ret;
		unsigned long index;
	} cases[] = {
		{false, 5000, 5099, 5, 0, 5095},
		{false, 5000, 5099, 6, -EBUSY, 0},
		{true, 0, 5099, 5, 0, 5095},
		{true, 5000, 5099, 6, -EBUSY, 0},
		{true, 0, 5099, 6, 0, 4994},
		{false, 0, ULONG_MAX, 1000, 0, 19990},
		{true, 0, ULONG_MAX, 1000, 0, ULONG_MAX - 999},
		{false, 3, 95, 3, 0, 90},
		{true, 150, 250, 10, 0, 190},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(testing::Message() << c.rev << " [" << c.min << ", " << c.max << "] size " << c.size);
		mas_reset(&mas);
		int ret = c.rev ? mas_empty_area_rev(&mas, c.min, c.max, c.size)
				: mas_empty_area(&mas, c.min, c.max, c.size);
		EXPECT_EQ(ret, c.ret);
		if (!ret) {
			EXPECT_EQ(mas.index, c.index);
			EXPECT_EQ(mas.last, c.index + c.size - 1);
		}
	}

	/* Allocation uses the same searches and needs a gap-tracking tree. */
	unsigned long start;
	EXPECT_EQ(mtree_alloc_range(&mt, &start, ptr(1), 5, 5000, 5099, GFP_KERNEL), 0);
	EXPECT_EQ(start, 5095UL);
	EXPECT_EQ(mtree_alloc_rrange(&mt, &start, ptr(1), 10, 0, 5000, GFP_KERNEL), 0);
	EXPECT_EQ(start, 4990UL);
	EXPECT_EQ(mtree_alloc_range(&mt, &start, ptr(1), 5, 5000, 5099, GFP_KERNEL), -EBUSY);
	ranges(&mt);
	mtree_destroy(&mt);

	DEFINE_MTREE(plain);
	EXPECT_EQ(mtree_alloc_range(&plain, &start, ptr(1), 1, 0, 10, GFP_KERNEL), -EINVAL);
	LogCapture log;
	EXPECT_EQ(mtree_alloc_range(&mt, &start, xa_mk_internal(5), 1, 0, 10, GFP_KERNEL), -EINVAL);
}

TEST(MapleTree, CyclicAllocationWraps)
{
	struct maple_tree mt;
	unsigned long id, next = 0;

	mt_init_flags(&mt, MT_FLAGS_ALLOC_RANGE);
	for (unsigned long want : {10UL, 11UL, 12UL}) {
		ASSERT_EQ(mtree_alloc_cyclic(&mt, &id, ptr(want), 10, 20, &next, GFP_KERNEL), 0);
		EXPECT_EQ(id, want);
	}
	/* next above every free index: back to the lowest free one, wrapped. */
	ASSERT_EQ(mtree_erase(&mt, 11), ptr(11));
	next = 25;
	EXPECT_EQ(mtree_alloc_cyclic(&mt, &id, ptr(1), 10, 20, &next, GFP_KERNEL), 1);
	EXPECT_EQ(id, 11UL);
	EXPECT_EQ(next, 12UL);
	mtree_destroy(&mt);

	/* Handing out ULONG_MAX: the next allocation starts over and says so. */
	mt_init_flags(&mt, MT_FLAGS_ALLOC_RANGE);
	next = ULONG_MAX;
	EXPECT_EQ(mtree_alloc_cyclic(&mt, &id, ptr(1), 5, ULONG_MAX, &next, GFP_KERNEL), 0);
	EXPECT_EQ(id, ULONG_MAX);
	EXPECT_EQ(next, 0UL);
	EXPECT_EQ(mtree_alloc_cyclic(&mt, &id, ptr(2), 5, ULONG_MAX, &next, GFP_KERNEL), 1);
	EXPECT_EQ(id, 5UL);
	EXPECT_EQ(mtree_alloc_cyclic(&mt, &id, ptr(3), 5, ULONG_MAX, &next, GFP_KERNEL), 0);
	EXPECT_EQ(id, 6UL);
	ranges(&mt);
	mtree_destroy(&mt);
}

/* Stores in ascending order into a tree nobody else sees yet. */
TEST(MapleTree, BulkInsertion)
{
	for (unsigned int flags : {0u, (unsigned int)MT_FLAGS_USE_RCU, (unsigned int)MT_FLAGS_ALLOC_RANGE}) {
		struct maple_tree mt;
		SCOPED_TRACE(flags);

		/* A few entries and the state is destroyed: a valid tree. */
		mt_init_flags(&mt, flags);
		MA_STATE(mas, &mt, 0, 0);
		ASSERT_EQ(mas_expected_entries(&mas, 3), 0);
		for (unsigned long i = 0; i < 3; i++) {
			mas_set_range(&mas, 10 * i, 10 * i + 5);
			mas_store(&mas, ptr(i));
		}
		mas_destroy(&mas);
		EXPECT_EQ(ranges(&mt).size(), 3u);
		mtree_destroy(&mt);

		/* A bulk split leaves the minimum in the right leaf: 6 slots,
		 * or 7 when the left one would end on an empty range. */
		for (unsigned long gaps : {0UL, 1UL}) {
			mt_init_flags(&mt, flags);
			MA_STATE(bm, &mt, 0, 0);
			ASSERT_EQ(mas_expected_entries(&bm, 100), 0);
			unsigned long i = 0;
			while (mt_height(&mt) < 2) {
				mas_set(&bm, gaps ? 2 * i + 1 : i);
				mas_store(&bm, ptr(i));
				i++;
			}
			auto l = leaves(&mt);
			ASSERT_EQ(l.size(), 2u);
			EXPECT_EQ(l[1].end + 1, gaps ? 7 : 6);
			EXPECT_TRUE(bm.mas_flags & MAS_F_REBALANCE);

			/* The last leaf shrinks to three slots; destroying the state
			 * tops it up from its left neighbour. */
			unsigned long first = l[1].min + 2;
			mas_set_range(&bm, first, ULONG_MAX);
			mas_store(&bm, ptr(999));
			ASSERT_LT(leaves(&mt).back().end + 1, 5);
			EXPECT_TRUE(bm.mas_flags & MAS_F_REBALANCE);
			mas_destroy(&bm);
			l = leaves(&mt);
			ASSERT_EQ(l.size(), 2u);
			if (!gaps) {
				/* The left leaf keeps slots 0 to 8. */
				EXPECT_EQ(l[0].end, 8);
				EXPECT_EQ(l[1].end + 1, 5);
			} else {
				/* Slot 8 is empty, so the left leaf keeps 0 to 9: all of it. */
				EXPECT_EQ(l[1].end + 1, 3);
			}
			auto r = ranges(&mt);
			EXPECT_EQ(r.back(), (Range{first, ULONG_MAX, ptr(999)}));
			mtree_destroy(&mt);
		}
	}
}

TEST(MapleTree, NodePool)
{
	DEFINE_MTREE(mt);
	MA_STATE(mas, &mt, 0, 0);

	/* A store that needs no node allocates none but is preallocated. */
	store_tens(&mt, 0, 30);
	mas_set_range(&mas, 100, 109);
	ASSERT_EQ(mas_preallocate(&mas, ptr(5), GFP_KERNEL), 0);
	EXPECT_EQ(mas.store_type, wr_exact_fit);
	EXPECT_EQ(mas.alloc, nullptr);
	EXPECT_TRUE(mas.mas_flags & MAS_F_PREALLOC);
	mas_store_prealloc(&mas, ptr(5));
	EXPECT_EQ(mtree_load(&mt, 105), ptr(5));
	EXPECT_FALSE(mas.mas_flags & MAS_F_PREALLOC);

	/* More nodes than one pool record holds: a chain of records. */
	mas_node_count_gfp(&mas, 75, GFP_KERNEL);
	ASSERT_EQ(mas_allocated(&mas), 75UL);
	std::vector<struct maple_node *> nodes;
	for (int i = 0; i < 75; i++) {
		struct maple_node *n = mas_pop_node(&mas);
		ASSERT_NE(n, nullptr);
		EXPECT_EQ(n->parent, nullptr);
		EXPECT_EQ(n->slot[30], nullptr);
		nodes.push_back(n);
	}
	EXPECT_EQ(std::set<struct maple_node *>(nodes.begin(), nodes.end()).size(), 75u);
	EXPECT_EQ(mas_allocated(&mas), 0UL);
	/* Nodes given back are held again, and mas_destroy frees them all. */
	for (auto *n : nodes)
		mas_push_node(&mas, n);
	EXPECT_EQ(mas_allocated(&mas), 75UL);
	mas_destroy(&mas);
	EXPECT_EQ(mas_allocated(&mas), 0UL);
	mtree_destroy(&mt);
}

TEST(MapleTree, OutOfMemory)
{
	DEFINE_MTREE(mt);

	store_tens(&mt, 0, 100);
	auto before = ranges(&mt);
	{
		AllocFailures f(0, 1 << 20);
		EXPECT_EQ(mtree_store_range(&mt, 5, 500, ptr(1), GFP_NOWAIT), -ENOMEM);
		EXPECT_EQ(mtree_store_range(&mt, 5, 500, ptr(1), GFP_KERNEL), -ENOMEM);
		MA_STATE(mas, &mt, 5, 500);
		mtree_lock(&mt);
		EXPECT_EQ(mas_store(&mas, ptr(1)), nullptr);
		EXPECT_TRUE(mas_is_err(&mas));
		EXPECT_EQ(xa_err(mas.node), -ENOMEM);
		mas_destroy(&mas);
		mtree_unlock(&mt);
	}
	EXPECT_EQ(ranges(&mt), before);

	/* The first attempt fails, mas_nomem gets nodes, the store completes. */
	{
		AllocFailures f(0, 1);
		EXPECT_EQ(mtree_store_range(&mt, 5, 500, ptr(1), GFP_KERNEL), 0);
	}
	EXPECT_EQ(mtree_load(&mt, 250), ptr(1));
	ranges(&mt);
	mtree_destroy(&mt);

	/* With an external lock, mas_nomem leaves every lock alone. */
	mt_init_flags(&mt, MT_FLAGS_LOCK_EXTERN);
	store_tens(&mt, 0, 100);
	MA_STATE(mas, &mt, 5, 500);
	{
		AllocFailures f(0, 1);
		mas_store_gfp(&mas, ptr(1), GFP_KERNEL);
	}
	EXPECT_FALSE(spin_is_locked(&mt.ma_lock));
	EXPECT_EQ(mtree_load(&mt, 250), ptr(1));
	mtree_destroy(&mt);
}

/* Walks two trees side by side: same kinds, pivots, gaps and entries. */
void expect_same_shape(struct maple_enode *a, struct maple_enode *b, bool alloc)
{
	struct maple_node *na = mte_to_node(a), *nb = mte_to_node(b);
	enum maple_type t = mte_node_type(a);

	ASSERT_NE(na, nb);
	ASSERT_EQ(t, mte_node_type(b));
	unsigned long *pa = ma_pivots(na, t), *pb = ma_pivots(nb, t);
	for (unsigned char i = 0; i < mt_pivots[t]; i++)
		ASSERT_EQ(pa[i], pb[i]);
	void **sa = ma_slots(na, t), **sb = ma_slots(nb, t);
	if (ma_is_leaf(t)) {
		for (unsigned char i = 0; i < mt_slots[t]; i++)
			ASSERT_EQ(sa[i], sb[i]);
		return;
	}
	if (alloc) {
		for (unsigned char i = 0; i < mt_slots[t]; i++)
			ASSERT_EQ(na->ma64.gap[i], nb->ma64.gap[i]);
		ASSERT_EQ(na->ma64.meta.gap, nb->ma64.meta.gap);
	}
	unsigned char end = ma_data_end(na, t, pa, ULONG_MAX);
	for (unsigned char i = 0; i <= end && mte_to_node((struct maple_enode *)sa[i]); i++)
		expect_same_shape((struct maple_enode *)sa[i], (struct maple_enode *)sb[i], alloc);
}

TEST(MapleTree, DestroyAndDuplicate)
{
	struct maple_tree mt, copy;

	/* Nothing to free in trees without nodes. */
	mt_init_flags(&mt, MT_FLAGS_ALLOC_RANGE);
	mtree_destroy(&mt);
	EXPECT_EQ(mt_height(&mt), 0u);
	ASSERT_EQ(mtree_store(&mt, 0, ptr(1), GFP_KERNEL), 0);
	mt_init_flags(&copy, MT_FLAGS_ALLOC_RANGE);
	{
		AllocFailures none(0, 1 << 20);
		EXPECT_EQ(mtree_dup(&mt, &copy, GFP_KERNEL), 0);
	}
	EXPECT_EQ(copy.ma_root, ptr(1));
	mtree_destroy(&copy);
	mtree_destroy(&mt);
	EXPECT_TRUE(mtree_empty(&mt));
	EXPECT_EQ(mt.ma_flags, (unsigned int)MT_FLAGS_ALLOC_RANGE);

	for (unsigned long i = 0; i < 3000; i++)
		ASSERT_EQ(mtree_store_range(&mt, 7 * i, 7 * i + (i % 5), entry_of(i), GFP_KERNEL), 0);
	ASSERT_GE(mt_height(&mt), 3u);
	auto want = ranges(&mt);

	/* Only into an empty tree of the same kind. */
	mt_init_flags(&copy, 0);
	EXPECT_EQ(mtree_dup(&mt, &copy, GFP_KERNEL), -EINVAL);
	mt_init_flags(&copy, MT_FLAGS_ALLOC_RANGE);
	ASSERT_EQ(mtree_store(&copy, 5, ptr(1), GFP_KERNEL), 0);
	EXPECT_EQ(mtree_dup(&mt, &copy, GFP_KERNEL), -EINVAL);
	mtree_destroy(&copy);

	ASSERT_EQ(mtree_dup(&mt, &copy, GFP_KERNEL), 0);
	EXPECT_EQ(mt_height(&copy), mt_height(&mt));
	EXPECT_EQ(ranges(&copy), want);
	expect_same_shape(mte_safe_root(mt.ma_root), mte_safe_root(copy.ma_root), true);
	mtree_destroy(&copy);

	/* Memory running out at any point leaves the copy empty and the
	 * source whole; LeakSanitizer checks that the partial copy is freed. */
	for (long fail_after : {0L, 1L, 2L, 3L, 7L, 20L, 40L}) {
		SCOPED_TRACE(fail_after);
		{
			AllocFailures f(fail_after, 1);
			EXPECT_EQ(mtree_dup(&mt, &copy, GFP_KERNEL), -ENOMEM);
		}
		EXPECT_TRUE(mtree_empty(&copy));
		EXPECT_EQ(ranges(&mt), want);
	}

	/* In RCU mode destruction only marks the nodes; a reader inside them
	 * reads on safely until the grace period ends. */
	mt_set_in_rcu(&mt);
	MA_STATE(reader, &mt, 700, 700);
	rcu_read_lock();
	EXPECT_EQ(mas_walk(&reader), entry_of(100));
	struct maple_node *leaf = mas_mn(&reader);
	mtree_destroy(&mt);
	EXPECT_TRUE(ma_dead_node(leaf));
	EXPECT_EQ(mtree_load(&mt, 700), nullptr);
	rcu_read_unlock();
	rcu_barrier();
}

struct TraceLog {
	std::vector<std::string> events;
	static void op(void *data, const char *fn, struct ma_state *mas)
	{
		((TraceLog *)data)->events.push_back(std::string("op:") + fn);
	}
	static void read(void *data, const char *fn, struct ma_state *mas)
	{
		((TraceLog *)data)->events.push_back(std::string("read:") + fn);
	}
	static void write(void *data, const char *fn, struct ma_state *mas, unsigned long piv, void *val)
	{
		((TraceLog *)data)->events.push_back(std::string("write:") + fn);
	}
	bool saw(const std::string &e) const { return std::find(events.begin(), events.end(), e) != events.end(); }
};

/* The records and their text: lib/tests/maple_tree_ktest.cpp, where the
 * image's tracing core writes and prints them. */
TEST(MapleTree, TraceEvents)
{
	DEFINE_MTREE(mt);
	TraceLog log;

	ASSERT_EQ(register_trace_ma_op(TraceLog::op, &log), 0);
	ASSERT_EQ(register_trace_ma_read(TraceLog::read, &log), 0);
	ASSERT_EQ(register_trace_ma_write(TraceLog::write, &log), 0);
	/* The same probe with the same data is attached already. */
	EXPECT_EQ(register_trace_ma_op(TraceLog::op, &log), -EEXIST);

	struct {
		const char *what;
		std::vector<std::string> events;
		void (*run)(struct maple_tree *mt);
	} cases[] = {
		{"lookups", {"read:mtree_load", "read:mt_find"},
		 [](struct maple_tree *mt) {
			 unsigned long i = 0;
			 mtree_load(mt, 5);
			 mt_find(mt, &i, 100);
		 }},
		{"erase", {"op:mtree_erase"}, [](struct maple_tree *mt) { mtree_erase(mt, 5); }},
		{"split", {"write:mtree_store_range", "write:mas_wr_bnode", "op:mas_split"},
		 [](struct maple_tree *mt) { store_tens(mt, 0, 16); }},
		{"append", {"write:mas_wr_append"}, [](struct maple_tree *mt) { store_tens(mt, 16, 17); }},
		{"slot store", {"write:mas_wr_slot_store"},
		 [](struct maple_tree *mt) { mtree_store_range(mt, 160, 175, ptr(1), GFP_KERNEL); }},
		{"node store", {"write:mas_wr_node_store"},
		 [](struct maple_tree *mt) { mtree_store_range(mt, 162, 163, ptr(2), GFP_KERNEL); }},
		{"spanning", {"write:mas_is_span_wr", "op:mas_wr_spanning_store"},
		 [](struct maple_tree *mt) { mtree_store_range(mt, 5, 150, ptr(3), GFP_KERNEL); }},
		{"rebalance", {"op:mas_rebalance"},
		 [](struct maple_tree *mt) {
			 store_tens(mt, 0, 40);
			 for (unsigned long i = 0; i < 16; i++)
				 mtree_erase(mt, 10 * i);
		 }},
		{"state store", {"write:mas_store", "write:mas_store_prealloc"},
		 [](struct maple_tree *mt) {
			 MA_STATE(mas, mt, 1000, 1000);
			 mtree_lock(mt);
			 mas_store(&mas, ptr(4));
			 mas_set(&mas, 2000);
			 mas_preallocate(&mas, ptr(5), GFP_KERNEL);
			 mas_store_prealloc(&mas, ptr(5));
			 mtree_unlock(mt);
		 }},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		log.events.clear();
		c.run(&mt);
		for (auto &e : c.events)
			EXPECT_TRUE(log.saw(e)) << e;
	}

	unregister_trace_ma_op(TraceLog::op, &log);
	unregister_trace_ma_read(TraceLog::read, &log);
	unregister_trace_ma_write(TraceLog::write, &log);
	log.events.clear();
	mtree_load(&mt, 5);
	mtree_erase(&mt, 5);
	EXPECT_TRUE(log.events.empty());
	EXPECT_FALSE(static_key_enabled(&__tracepoint_ma_op.key));
	mtree_destroy(&mt);
}

TEST(MapleTreeDeath, HeightAboveLimitStops)
{
	DEFINE_MTREE(mt);

	EXPECT_DEATH(mt_set_height(&mt, MAPLE_HEIGHT_MAX + 1), "kernel BUG");
}

} // namespace

} // namespace maple_tree_test
