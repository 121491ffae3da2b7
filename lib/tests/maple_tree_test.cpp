#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "maple_check.h"

#include <korvu/maple_tree.h>
#include <korvu/slab.h>
#include <host/log_capture.h>

namespace {

using mtcheck::Range;

alignas(8) char objects[8192 * 4];
void *ptr(unsigned long n) { return &objects[(n % 8192) * 4]; }
void *entry_of(unsigned long n) { return n & 1 ? xa_mk_value(n) : ptr(n); }

struct AllocFailures {
	static inline long skip = 0, fail = 0;
	AllocFailures(long after, long n)
	{
		skip = after;
		fail = n;
		slab_host_should_fail = [](size_t, gfp_t) {
			if (skip > 0) {
				skip--;
				return false;
			}
			if (fail > 0) {
				fail--;
				return true;
			}
			return false;
		};
	}
	~AllocFailures() { slab_host_should_fail = nullptr; }
};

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
			ASSERT_EQ(mtree_store_range(&mt, first, last, e, GFP_KERNEL), 0);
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
			ASSERT_EQ(mtree_erase(&mt, first), want);
			if (r)
				model.store(r->first, r->last, nullptr);
		} else if (op < 67) {
			/* A preallocated store through a state. */
			void *e = rng() % 3 ? entry_of(step + 1) : nullptr;
			MA_STATE(mas, &mt, first, last);
			mtree_lock(&mt);
			ASSERT_EQ(mas_preallocate(&mas, e, GFP_KERNEL), 0);
			mas_store_prealloc(&mas, e);
			mtree_unlock(&mt);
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
	printf("height %u ranges %zu\n", max_height, max_ranges);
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

} // namespace
