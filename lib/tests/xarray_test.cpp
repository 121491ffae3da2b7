#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <vector>

#include "alloc_failures.h"
#include "xarray_check.h"

#include <korvu/radix-tree.h>
#include <korvu/xarray.h>
#include <host/log_capture.h>

namespace xarray_test {

namespace {

using xacheck::Block;

// Distinct 4-byte-aligned pointers and value entries to store.
alignas(8) char objects[4096 * 4];
void *ptr(unsigned int n) { return &objects[(n % 4096) * 4]; }
void *entry_of(unsigned int n) { return n & 1 ? xa_mk_value(n) : ptr(n); }

std::vector<Block> blocks(struct xarray *xa)
{
	std::vector<Block> out;
	xacheck::Checker chk(xa);
	EXPECT_TRUE(chk.run(&out)) << chk.error();
	return out;
}

struct xa_node *top_node(struct xarray *xa)
{
	return xa_is_node(xa->xa_head) ? xa_to_node(xa->xa_head) : nullptr;
}

/*
 * The model of the random test: aligned blocks of 2^order indices, each one
 * entry with its marks. Marks belong to the block: storing into any index of
 * a block replaces the whole block's entry and keeps its marks; a block
 * stored over smaller ones inherits every mark they had.
 */
struct Model {
	std::map<unsigned long, Block> blocks; // by first index

	std::map<unsigned long, Block>::iterator containing(unsigned long index)
	{
		auto it = blocks.upper_bound(index);
		if (it == blocks.begin())
			return blocks.end();
		--it;
		return it->second.last >= index ? it : blocks.end();
	}

	void *load(unsigned long index)
	{
		auto it = containing(index);
		return it == blocks.end() ? nullptr : it->second.entry;
	}

	void store(unsigned long first, unsigned long last, void *entry)
	{
		auto it = containing(first);
		if (it != blocks.end() && it->second.last >= last) {
			if (entry)
				it->second.entry = entry;
			else
				blocks.erase(it);
			return;
		}
		unsigned int marks = 0;
		for (auto i = blocks.lower_bound(first); i != blocks.end() && i->first <= last;) {
			marks |= i->second.marks;
			i = blocks.erase(i);
		}
		if (entry)
			blocks[first] = {first, last, entry, marks};
	}

	std::vector<Block> all() const
	{
		std::vector<Block> out;
		for (auto &[k, b] : blocks)
			out.push_back(b);
		return out;
	}
};

// Indices come from two windows, at the bottom and the top of the space.
unsigned long window_index(std::mt19937_64 &rng, unsigned int span_bits)
{
	unsigned long i = rng() & ((1UL << span_bits) - 1);
	return rng() % 4 == 0 ? ULONG_MAX - i : i;
}

TEST(XArray, RandomOperationsMatchModel)
{
	std::mt19937_64 rng(42);
	DEFINE_XARRAY(xa);
	Model model;
	unsigned int serial = 0;

	for (int step = 0; step < 6000; step++) {
		unsigned int op = rng() % 100;
		unsigned long index = window_index(rng, 14);
		SCOPED_TRACE(testing::Message() << "step " << step << " op " << op << " index " << index);

		if (op < 30) {
			void *e = entry_of(++serial);
			void *old = xa_store(&xa, index, e, GFP_KERNEL);
			EXPECT_EQ(old, model.load(index));
			auto it = model.containing(index);
			if (it != model.blocks.end())
				it->second.entry = e;
			else
				model.store(index, index, e);
		} else if (op < 45) {
			EXPECT_EQ(xa_erase(&xa, index), model.load(index));
			model.store(index, index, nullptr);
		} else if (op < 55) {
			// A multi-index entry: up to 2^12 indices, or rarely the whole space.
			unsigned int order = rng() % 50 == 0 ? 64 : rng() % 13;
			XA_STATE(xas, &xa, 0);
			void *e = rng() % 5 ? entry_of(++serial) : nullptr;
			xas_set_order(&xas, index, order);
			unsigned long first = xas.xa_index;
			unsigned long last = order == 64 ? ULONG_MAX : first + (1UL << order) - 1;
			do {
				xas_lock(&xas);
				xas_store(&xas, e);
				xas_unlock(&xas);
			} while (xas_nomem(&xas, GFP_KERNEL));
			ASSERT_EQ(xas_error(&xas), 0);
			model.store(first, last, e);
		} else if (op < 62) {
			void *want = model.load(index);
			void *old = rng() % 2 ? want : ptr(7);
			void *e = rng() % 3 ? entry_of(++serial) : nullptr;
			EXPECT_EQ(xa_cmpxchg(&xa, index, old, e, GFP_KERNEL), want);
			if (want == old) {
				auto it = model.containing(index);
				if (e && it != model.blocks.end())
					it->second.entry = e;
				else
					model.store(index, index, e);
			}
		} else if (op < 67) {
			void *e = entry_of(++serial);
			int err = xa_insert(&xa, index, e, GFP_KERNEL);
			if (model.load(index)) {
				EXPECT_EQ(err, -EBUSY);
			} else {
				EXPECT_EQ(err, 0);
				model.store(index, index, e);
			}
		} else if (op < 80) {
			xa_mark_t m = rng() % 3;
			auto it = model.containing(index);
			if (rng() % 3) {
				xa_set_mark(&xa, index, m);
				if (it != model.blocks.end())
					it->second.marks |= 1U << m;
			} else {
				xa_clear_mark(&xa, index, m);
				if (it != model.blocks.end())
					it->second.marks &= ~(1U << m);
			}
			EXPECT_EQ(xa_get_mark(&xa, index, m), it != model.blocks.end() && (it->second.marks >> m & 1));
		} else if (op < 88) {
			// Forward search, plain or marked, from a random index.
			xa_mark_t filter = rng() % 2 ? XA_PRESENT : (xa_mark_t)(rng() % 3);
			unsigned long max = index + (rng() % 5000);
			if (max < index)
				max = ULONG_MAX;
			unsigned long found = index;
			void *e = xa_find(&xa, &found, max, filter);
			const Block *want = nullptr;
			for (auto &[k, b] : model.blocks) {
				if (b.last < index || b.first > max)
					continue;
				if (filter != XA_PRESENT && !(b.marks >> filter & 1))
					continue;
				want = &b;
				break;
			}
			if (!want) {
				EXPECT_EQ(e, nullptr);
				EXPECT_EQ(found, index);
			} else {
				EXPECT_EQ(e, want->entry);
				EXPECT_EQ(found, (std::max)(index, want->first));
			}
		} else {
			// Step one index at a time in either direction, from the start
			// of an entry: a load that lands on a sibling leaves the cursor
			// on the canonical slot.
			if (auto it = model.containing(index); it != model.blocks.end())
				index = it->second.first;
			XA_STATE(xas, &xa, index);
			bool back = rng() % 2;
			rcu_read_lock();
			void *e = xas_load(&xas);
			for (int i = 0; i < 150; i++) {
				unsigned long at = xas.xa_index;
				// Crossing between 0 and ULONG_MAX leaves the tree.
				if (at == (back ? 0UL : ULONG_MAX))
					break;
				if (xa_is_sibling(e))
					EXPECT_NE(model.containing(at), model.blocks.end()) << at;
				else
					EXPECT_EQ(e, model.load(at)) << at;
				e = back ? xas_prev(&xas) : xas_next(&xas);
			}
			rcu_read_unlock();
		}

		std::vector<Block> got;
		xacheck::Checker chk(&xa);
		ASSERT_TRUE(chk.run(&got)) << chk.error();
		ASSERT_EQ(got, model.all());
	}
	xa_destroy(&xa);
	EXPECT_TRUE(xa_empty(&xa));
}

// Every entry is visited once, in order, by both iteration forms, also when
// the walk pauses (as callers do to drop the lock) after each entry.
TEST(XArray, IterationVisitsEachEntryOnce)
{
	std::mt19937_64 rng(7);
	DEFINE_XARRAY(xa);
	Model model;

	for (int i = 0; i < 400; i++) {
		unsigned int order = rng() % 8;
		unsigned long index = window_index(rng, 16);
		XA_STATE_ORDER(xas, &xa, index, order);
		void *e = entry_of(i + 1);
		unsigned long first = xas.xa_index;
		do {
			xas_lock(&xas);
			xas_store(&xas, e);
			xas_unlock(&xas);
		} while (xas_nomem(&xas, GFP_KERNEL));
		model.store(first, first + (1UL << order) - 1, e);
		if (rng() % 2)
			xa_set_mark(&xa, first, XA_MARK_1);
	}
	for (auto &b : model.blocks)
		b.second.marks = xa_get_mark(&xa, b.first, XA_MARK_1) ? 2 : 0;

	std::vector<void *> want, want_marked, got, got_marked, paused;
	for (auto &[k, b] : model.blocks) {
		want.push_back(b.entry);
		if (b.marks)
			want_marked.push_back(b.entry);
	}

	unsigned long index;
	void *e;
	xa_for_each(&xa, index, e)
		got.push_back(e);
	xa_for_each_marked(&xa, index, e, XA_MARK_1)
		got_marked.push_back(e);
	EXPECT_EQ(got, want);
	EXPECT_EQ(got_marked, want_marked);

	XA_STATE(xas, &xa, 0);
	rcu_read_lock();
	xas_for_each(&xas, e, ULONG_MAX) {
		paused.push_back(e);
		xas_pause(&xas);
	}
	rcu_read_unlock();
	EXPECT_EQ(paused, want);

	// Backwards from the top, one index at a time over the top window.
	XA_STATE(back, &xa, ULONG_MAX);
	std::vector<void *> rev;
	rcu_read_lock();
	e = xas_load(&back);
	for (unsigned long n = 0; n < (1UL << 16); n++) {
		if (e && !xa_is_sibling(e) && (rev.empty() || rev.back() != e))
			rev.push_back(e);
		e = xas_prev(&back);
	}
	rcu_read_unlock();
	std::vector<void *> top;
	for (auto it = model.blocks.rbegin(); it != model.blocks.rend() && it->first >= ULONG_MAX - 0xffff; ++it)
		top.push_back(it->second.entry);
	EXPECT_EQ(rev, top);
	xa_destroy(&xa);
}

// Ranges of any length and alignment, including ones that cross node
// boundaries and the top of the index space. A range store is made of
// multi-index entries, and storing into part of one replaces all of it, so
// each new range covers the old ranges it touches entirely.
TEST(XArray, StoreRangeMatchesModel)
{
	std::mt19937_64 rng(3);
	DEFINE_XARRAY(xa);
	Model model;

	for (int step = 0; step < 1500; step++) {
		unsigned long first = window_index(rng, 13);
		unsigned long len = rng() % 6 == 0 ? rng() % 20000 : rng() % 300;
		unsigned long last = first + len < first ? ULONG_MAX : first + len;
		if (rng() % 40 == 0)
			last = ULONG_MAX;
		for (auto &[k, b] : model.blocks) {
			if (b.last >= first && b.first <= last) {
				first = (std::min)(first, b.first);
				last = (std::max)(last, b.last);
			}
		}
		void *e = rng() % 4 ? ptr(step + 1) : nullptr;
		SCOPED_TRACE(testing::Message() << "step " << step << " [" << first << ", " << last << "]");

		EXPECT_EQ(xa_store_range(&xa, first, last, e, GFP_KERNEL), nullptr);
		for (auto it = model.blocks.lower_bound(first); it != model.blocks.end() && it->first <= last;)
			it = model.blocks.erase(it);
		if (e)
			model.blocks[first] = {first, last, e, 0};

		std::vector<Block> got;
		xacheck::Checker chk(&xa);
		ASSERT_TRUE(chk.run(&got)) << chk.error();
		ASSERT_EQ(xacheck::merged(got), xacheck::merged(model.all()));
		EXPECT_EQ(xa_load(&xa, first), e);
		EXPECT_EQ(xa_load(&xa, last), e);
	}
	xa_destroy(&xa);
}

TEST(XArray, SingleEntryAtZeroLivesInTheHead)
{
	DEFINE_XARRAY(xa);

	xa_store(&xa, 0, ptr(1), GFP_KERNEL);
	EXPECT_EQ(xa.xa_head, ptr(1));
	EXPECT_EQ(xa_load(&xa, 1), nullptr);

	// The zero entry cannot be told from an empty head: it needs a node.
	DEFINE_XARRAY(zero);
	EXPECT_EQ(xa_reserve(&zero, 0, GFP_KERNEL), 0);
	ASSERT_NE(top_node(&zero), nullptr);
	EXPECT_EQ(xa_load(&zero, 0), nullptr);
	EXPECT_EQ(xa_insert(&zero, 0, ptr(2), GFP_KERNEL), -EBUSY);
	xa_release(&zero, 0);
	EXPECT_TRUE(xa_empty(&zero));

	// Growing and shrinking around index 0.
	xa_store(&xa, 100, ptr(2), GFP_KERNEL);
	ASSERT_NE(top_node(&xa), nullptr);
	EXPECT_EQ(top_node(&xa)->shift, 6);
	xa_erase(&xa, 100);
	EXPECT_EQ(xa.xa_head, ptr(1));
	xa_store(&xa, 5000, ptr(3), GFP_KERNEL);
	xa_erase(&xa, 0);
	EXPECT_NE(top_node(&xa), nullptr);
	xa_erase(&xa, 5000);
	EXPECT_TRUE(xa_empty(&xa));
	blocks(&xa);
}

TEST(XArray, TopOfTheIndexSpace)
{
	DEFINE_XARRAY(xa);

	xa_store(&xa, ULONG_MAX, ptr(1), GFP_KERNEL);
	xa_store(&xa, 0, ptr(2), GFP_KERNEL);
	EXPECT_EQ(top_node(&xa)->shift, 60);
	EXPECT_EQ(xa_load(&xa, ULONG_MAX), ptr(1));
	EXPECT_EQ(xa_load(&xa, ULONG_MAX - 1), nullptr);

	unsigned long index = ULONG_MAX;
	EXPECT_EQ(xa_find(&xa, &index, ULONG_MAX, XA_PRESENT), ptr(1));
	EXPECT_EQ(index, ULONG_MAX);
	// There is nothing after the last index: the search must not wrap to 0.
	EXPECT_EQ(xa_find_after(&xa, &index, ULONG_MAX, XA_PRESENT), nullptr);

	// Pausing at the last index wraps the cursor to bounds.
	XA_STATE(xas, &xa, ULONG_MAX);
	rcu_read_lock();
	EXPECT_EQ(xas_load(&xas), ptr(1));
	xas_pause(&xas);
	EXPECT_EQ(xas.xa_node, XAS_BOUNDS);
	rcu_read_unlock();

	EXPECT_EQ(xa_store_range(&xa, 0, ULONG_MAX, ptr(3), GFP_KERNEL), nullptr);
	for (unsigned long i : {0UL, 1UL, 1UL << 40, ULONG_MAX})
		EXPECT_EQ(xa_load(&xa, i), ptr(3)) << i;
	EXPECT_EQ(xa_get_order(&xa, 12345), 64);
	auto b = blocks(&xa);
	ASSERT_EQ(b.size(), 1u);
	EXPECT_EQ(b[0].last, ULONG_MAX);
	xa_erase(&xa, 77);
	EXPECT_TRUE(xa_empty(&xa));
}

TEST(XArray, SearchLeavesTheCursorRestartable)
{
	DEFINE_XARRAY(xa);
	XA_STATE(xas, &xa, 0);

	// A single head entry: the search reports index 1 afterwards.
	xa_store(&xa, 0, ptr(1), GFP_KERNEL);
	rcu_read_lock();
	EXPECT_EQ(xas_find(&xas, ULONG_MAX), ptr(1));
	EXPECT_EQ(xas_find(&xas, ULONG_MAX), nullptr);
	EXPECT_EQ(xas.xa_index, 1UL);
	EXPECT_EQ(xas.xa_node, XAS_BOUNDS);
	rcu_read_unlock();

	xa_store(&xa, 10, ptr(2), GFP_KERNEL);
	xa_store(&xa, 200, ptr(3), GFP_KERNEL);
	rcu_read_lock();
	xas_set(&xas, 1);
	EXPECT_EQ(xas_find(&xas, 100), ptr(2));
	EXPECT_EQ(xas_find(&xas, 100), nullptr);
	EXPECT_EQ(xas_find(&xas, 100), nullptr);
	EXPECT_EQ(xas.xa_node, XAS_BOUNDS);
	EXPECT_EQ(xas_find(&xas, ULONG_MAX), nullptr); // bounds stays bounds

	xa_set_mark(&xa, 200, XA_MARK_2);
	xas_set(&xas, 0);
	EXPECT_EQ(xas_find_marked(&xas, 100, XA_MARK_2), nullptr);
	EXPECT_EQ(xas.xa_node, XAS_RESTART); // stopped by the limit
	xas_set(&xas, 0);
	EXPECT_EQ(xas_find_marked(&xas, ULONG_MAX, XA_MARK_2), ptr(3));
	EXPECT_EQ(xas_find_marked(&xas, ULONG_MAX, XA_MARK_2), nullptr);
	EXPECT_EQ(xas.xa_node, XAS_BOUNDS); // ran off the tree
	rcu_read_unlock();
	xa_destroy(&xa);
}

TEST(XArray, MultiIndexEntries)
{
	DEFINE_XARRAY(xa);

	// An order-3 entry in a leaf, and one held directly by a shift-6 node.
	XA_STATE_ORDER(a, &xa, 8, 3);
	xa_lock(&xa);
	xas_store(&a, ptr(1));
	xa_unlock(&xa);
	XA_STATE_ORDER(b, &xa, 128, 6);
	xa_lock(&xa);
	xas_store(&b, ptr(2));
	xa_unlock(&xa);
	EXPECT_EQ(xa_get_order(&xa, 13), 3);
	EXPECT_EQ(xa_get_order(&xa, 150), 6);
	EXPECT_EQ(xa_get_order(&xa, 0), 0);

	// A search from inside an entry reports it once; the next one skips it.
	unsigned long index = 10;
	EXPECT_EQ(xa_find(&xa, &index, ULONG_MAX, XA_PRESENT), ptr(1));
	EXPECT_EQ(xa_find_after(&xa, &index, ULONG_MAX, XA_PRESENT), ptr(2));
	EXPECT_EQ(index, 128UL);
	EXPECT_EQ(xa_find_after(&xa, &index, ULONG_MAX, XA_PRESENT), nullptr);

	// An order-2 entry at 4: the walk continues at 8.
	DEFINE_XARRAY(xb);
	XA_STATE_ORDER(c, &xb, 4, 2);
	xa_lock(&xb);
	xas_store(&c, ptr(3));
	xa_unlock(&xb);
	xa_store(&xb, 8, ptr(4), GFP_KERNEL);
	index = 4;
	EXPECT_EQ(xa_find_after(&xb, &index, ULONG_MAX, XA_PRESENT), ptr(4));
	EXPECT_EQ(index, 8UL);

	// A mark set through any index belongs to the whole entry and survives
	// a store over it; erasing any index removes the entry and its marks.
	xa_set_mark(&xa, 190, XA_MARK_1);
	EXPECT_TRUE(xa_get_mark(&xa, 128, XA_MARK_1));
	EXPECT_EQ(xa_store(&xa, 140, ptr(5), GFP_KERNEL), ptr(2));
	EXPECT_EQ(xa_load(&xa, 191), ptr(5));
	EXPECT_TRUE(xa_get_mark(&xa, 191, XA_MARK_1));
	EXPECT_EQ(xa_erase(&xa, 129), ptr(5));
	for (unsigned long i = 128; i < 192; i++)
		ASSERT_EQ(xa_load(&xa, i), nullptr) << i;
	EXPECT_FALSE(xa_marked(&xa, XA_MARK_1));

	// A multi-index store over smaller entries takes their marks and frees
	// the nodes it covers.
	for (unsigned long i = 4096; i < 4096 + 300; i += 3)
		xa_store(&xa, i, ptr(i), GFP_KERNEL);
	xa_set_mark(&xa, 4099, XA_MARK_2);
	XA_STATE_ORDER(d, &xa, 4096, 12);
	xa_lock(&xa);
	xas_store(&d, ptr(6));
	xa_unlock(&xa);
	EXPECT_TRUE(xa_get_mark(&xa, 8191, XA_MARK_2));
	auto bl = blocks(&xa);
	ASSERT_EQ(bl.back(), (Block{4096, 8191, ptr(6), 4}));
	xa_destroy(&xa);
	xa_destroy(&xb);
}

TEST(XArray, StoreRangeBlocks)
{
	DEFINE_XARRAY(xa);

	// [0, 127]: slot 0 of a shift-6 node and one sibling.
	xa_store_range(&xa, 0, 127, ptr(1), GFP_KERNEL);
	struct xa_node *n = top_node(&xa);
	ASSERT_NE(n, nullptr);
	EXPECT_EQ(n->shift, 6);
	EXPECT_EQ(n->slots[0], ptr(1));
	EXPECT_EQ(n->slots[1], xa_mk_sibling(0));
	EXPECT_EQ(n->slots[2], nullptr);
	xa_destroy(&xa);

	// [1, 64]: leaf slot 1 with siblings 2..63, and a single entry at 64.
	xa_store_range(&xa, 1, 64, ptr(2), GFP_KERNEL);
	auto b = blocks(&xa);
	ASSERT_EQ(b.size(), 2u);
	EXPECT_EQ(b[0], (Block{1, 63, ptr(2), 0}));
	EXPECT_EQ(b[1], (Block{64, 64, ptr(2), 0}));
	xa_destroy(&xa);

	LogCapture log;
	EXPECT_EQ(xa_err(xa_store_range(&xa, 5, 4, ptr(1), GFP_KERNEL)), -EINVAL);
	EXPECT_EQ(xa_err(xa_store_range(&xa, 0, 4, XA_RETRY_ENTRY, GFP_KERNEL)), -EINVAL);
	EXPECT_EQ(xa_err(xa_store(&xa, 0, xa_mk_sibling(3), GFP_KERNEL)), -EINVAL);
	EXPECT_TRUE(xa_empty(&xa));
}

TEST(XArray, ExtractCopiesPresentOrMarkedEntries)
{
	DEFINE_XARRAY(xa);
	void *dst[8] = {};

	for (unsigned long i = 0; i < 20; i++)
		xa_store(&xa, i * 10, ptr(i + 1), GFP_KERNEL);
	xa_set_mark(&xa, 30, XA_MARK_0);
	xa_set_mark(&xa, 150, XA_MARK_0);
	EXPECT_EQ(xa_extract(&xa, dst, 0, ULONG_MAX, 0, XA_PRESENT), 0u);
	EXPECT_EQ(dst[0], nullptr);
	EXPECT_EQ(xa_extract(&xa, dst, 15, 75, 8, XA_PRESENT), 6u);
	EXPECT_EQ(dst[0], ptr(3));
	EXPECT_EQ(dst[5], ptr(8));
	EXPECT_EQ(xa_extract(&xa, dst, 0, ULONG_MAX, 8, XA_MARK_0), 2u);
	EXPECT_EQ(dst[1], ptr(16));
	xa_destroy(&xa);
}

// Readers that hold a node across a writer's change see the retry entry and
// walk again; the node's memory stays valid until the grace period ends.
TEST(XArray, ReadersRetryInNodesBeingFreed)
{
	DEFINE_XARRAY(xa);

	xa_store(&xa, 0, ptr(1), GFP_KERNEL);
	xa_store(&xa, 70, ptr(2), GFP_KERNEL);

	rcu_read_lock();
	XA_STATE(xas, &xa, 0);
	EXPECT_EQ(xas_load(&xas), ptr(1));
	struct xa_node *leaf = xas.xa_node;
	ASSERT_NE(leaf, nullptr);

	// Erasing 70 shrinks the tree until index 0 lives in the head again.
	xa_erase(&xa, 70);
	EXPECT_EQ(xa.xa_head, ptr(1));
	EXPECT_EQ(leaf->array, XA_RCU_FREE);
	void *e = xas_reload(&xas);
	EXPECT_TRUE(xa_is_retry(e));
	EXPECT_TRUE(xas_retry(&xas, e));
	EXPECT_EQ(xas_load(&xas), ptr(1));
	rcu_read_unlock();
	synchronize_rcu();
	EXPECT_EQ(xa_load(&xa, 0), ptr(1));
	xa_destroy(&xa);
}

TEST(XArray, AllocatingArrays)
{
	DEFINE_XARRAY_ALLOC(xa);
	u32 id = 99;

	EXPECT_EQ(xa_alloc(&xa, &id, ptr(1), xa_limit_32b, GFP_KERNEL), 0);
	EXPECT_EQ(id, 0u);
	// Storing NULL reserves: the index reads NULL but stays taken.
	EXPECT_EQ(xa_store(&xa, 1, nullptr, GFP_KERNEL), nullptr);
	EXPECT_EQ(xa_load(&xa, 1), nullptr);
	EXPECT_EQ(xa_insert(&xa, 1, ptr(2), GFP_KERNEL), -EBUSY);
	EXPECT_EQ(xa_alloc(&xa, &id, ptr(3), xa_limit_32b, GFP_KERNEL), 0);
	EXPECT_EQ(id, 2u);

	// An occupied single-index limit fails without touching *id.
	id = 77;
	EXPECT_EQ(xa_alloc(&xa, &id, ptr(4), XA_LIMIT(2, 2), GFP_KERNEL), -EBUSY);
	EXPECT_EQ(id, 77u);

	// Erasing sets the free mark again, up to the head.
	for (u32 i = 3; i < 300; i++)
		ASSERT_EQ(xa_alloc(&xa, &id, ptr(i), xa_limit_32b, GFP_KERNEL), 0);
	EXPECT_EQ(id, 299u);
	xa_erase(&xa, 150);
	EXPECT_TRUE(xa_get_mark(&xa, 150, XA_FREE_MARK));
	EXPECT_EQ(xa_alloc(&xa, &id, ptr(5), XA_LIMIT(100, 1000), GFP_KERNEL), 0);
	EXPECT_EQ(id, 150u);
	blocks(&xa);

	LogCapture log;
	DEFINE_XARRAY(plain);
	EXPECT_EQ(xa_alloc(&plain, &id, ptr(1), xa_limit_32b, GFP_KERNEL), -EINVAL);

	xa_destroy(&xa);
	EXPECT_TRUE(xa_marked(&xa, XA_FREE_MARK));
	EXPECT_EQ(xa_alloc(&xa, &id, ptr(1), xa_limit_32b, GFP_KERNEL), 0);
	EXPECT_EQ(id, 0u);
	xa_destroy(&xa);

	// Index 0 is never handed out by an array that counts it busy.
	DEFINE_XARRAY_ALLOC1(one);
	EXPECT_EQ(xa_alloc(&one, &id, ptr(1), xa_limit_32b, GFP_KERNEL), 0);
	EXPECT_EQ(id, 1u);
	xa_erase(&one, 1);
	blocks(&one);
	EXPECT_EQ(xa_alloc(&one, &id, ptr(1), xa_limit_32b, GFP_KERNEL), 0);
	EXPECT_EQ(id, 1u);
	xa_destroy(&one);
	EXPECT_FALSE(xa_marked(&one, XA_FREE_MARK));
}

TEST(XArray, CyclicAllocationWraps)
{
	DEFINE_XARRAY_ALLOC(xa);
	u32 id, next = 0;

	for (u32 want : {1u, 2u, 3u}) {
		ASSERT_EQ(xa_alloc_cyclic(&xa, &id, ptr(want), XA_LIMIT(1, 3), &next, GFP_KERNEL), 0);
		EXPECT_EQ(id, want);
	}
	xa_erase(&xa, 1);
	EXPECT_EQ(xa_alloc_cyclic(&xa, &id, ptr(9), XA_LIMIT(1, 3), &next, GFP_KERNEL), 1);
	EXPECT_EQ(id, 1u);
	EXPECT_EQ(xa_alloc_cyclic(&xa, &id, ptr(9), XA_LIMIT(1, 3), &next, GFP_KERNEL), -EBUSY);
	EXPECT_EQ(next, 2u);
	xa_destroy(&xa);

	// Handing out the last id makes the next success report the wrap.
	next = 0xffffffff;
	EXPECT_EQ(xa_alloc_cyclic(&xa, &id, ptr(1), xa_limit_32b, &next, GFP_KERNEL), 0);
	EXPECT_EQ(id, 0xffffffffu);
	EXPECT_EQ(next, 0u);
	EXPECT_EQ(xa_alloc_cyclic(&xa, &id, ptr(2), xa_limit_32b, &next, GFP_KERNEL), 1);
	EXPECT_EQ(id, 0u);
	EXPECT_EQ(xa_alloc_cyclic(&xa, &id, ptr(3), xa_limit_32b, &next, GFP_KERNEL), 0);
	EXPECT_EQ(id, 1u);
	blocks(&xa);
	xa_destroy(&xa);
}

// Random allocations and frees against a set of taken ids, with reserved
// entries mixed in.
TEST(XArray, RandomAllocationMatchesModel)
{
	for (gfp_t flags : {XA_FLAGS_ALLOC, XA_FLAGS_ALLOC1}) {
		std::mt19937 rng(flags);
		struct xarray xa;
		xa_init_flags(&xa, flags);
		std::map<u32, void *> taken;
		u32 next = 0;
		if (flags & XA_FLAGS_ZERO_BUSY)
			taken[0] = nullptr; // index 0 is never handed out

		for (int step = 0; step < 4000; step++) {
			u32 min = rng() % 1500, max = min + rng() % 600;
			unsigned int op = rng() % 10;
			u32 id = 0;
			void *e = rng() % 8 ? ptr(step) : nullptr;
			SCOPED_TRACE(testing::Message() << "step " << step << " op " << op);
			if (op < 5) {
				u32 want = min;
				while (want <= max && taken.count(want))
					want++;
				int err = xa_alloc(&xa, &id, e, XA_LIMIT(min, max), GFP_KERNEL);
				if (want > max) {
					EXPECT_EQ(err, -EBUSY);
				} else {
					EXPECT_EQ(err, 0);
					EXPECT_EQ(id, want);
					taken[want] = e;
				}
			} else if (op < 6) {
				u32 start = (std::max)(min, next), want = start;
				while (want <= max && taken.count(want))
					want++;
				bool wrapped = false;
				if (want > max && start > min) {
					want = min;
					while (want <= max && taken.count(want))
						want++;
					wrapped = true;
				}
				int ret = xa_alloc_cyclic(&xa, &id, e, XA_LIMIT(min, max), &next, GFP_KERNEL);
				if (want > max) {
					EXPECT_EQ(ret, -EBUSY);
				} else {
					EXPECT_EQ(ret, wrapped ? 1 : 0);
					EXPECT_EQ(id, want);
					EXPECT_EQ(next, want + 1);
					taken[want] = e;
				}
			} else if (!taken.empty()) {
				auto it = taken.lower_bound(rng() % 2100);
				if (it == taken.end() || (it->first == 0 && (flags & XA_FLAGS_ZERO_BUSY)))
					continue;
				EXPECT_EQ(xa_erase(&xa, it->first), it->second);
				taken.erase(it);
			}
			std::vector<Block> got;
			xacheck::Checker chk(&xa);
			ASSERT_TRUE(chk.run(&got)) << chk.error();
			// Index 0 of a zero-busy array is reserved once a node exists.
			auto g = got.begin();
			auto t = taken.begin();
			if (flags & XA_FLAGS_ZERO_BUSY) {
				t++;
				if (g != got.end() && g->first == 0)
					g++;
			}
			for (; g != got.end() && t != taken.end(); g++, t++) {
				ASSERT_EQ(g->first, g->last);
				ASSERT_EQ(g->first, t->first);
				ASSERT_EQ(xa_is_zero(g->entry) ? nullptr : g->entry, t->second);
			}
			ASSERT_TRUE(g == got.end() && t == taken.end());
		}
		xa_destroy(&xa);
	}
}

TEST(XArray, SplitKeepsEntryAndMarks)
{
	DEFINE_XARRAY(xa);

	// An order-9 entry (slots 0..7 at shift 6) split into order-0 entries:
	// one new leaf per slot.
	XA_STATE_ORDER(big, &xa, 512, 9);
	xa_lock(&xa);
	xas_store(&big, xa_mk_value(5));
	xa_unlock(&xa);
	xa_set_mark(&xa, 600, XA_MARK_1);

	XA_STATE(xas, &xa, 512);
	xas_split_alloc(&xas, xa_mk_value(5), 9, GFP_KERNEL);
	ASSERT_EQ(xas_error(&xas), 0);
	xa_lock(&xa);
	xas_split(&xas, xa_mk_value(5), 9);
	xa_unlock(&xa);
	EXPECT_EQ(xas.xa_alloc, nullptr);
	for (unsigned long i = 512; i < 1024; i++) {
		ASSERT_EQ(xa_load(&xa, i), xa_mk_value(5)) << i;
		ASSERT_TRUE(xa_get_mark(&xa, i, XA_MARK_1)) << i;
		ASSERT_EQ(xa_get_order(&xa, i), 0);
	}
	auto b = blocks(&xa);
	EXPECT_EQ(b.size(), 512u);

	// Within one leaf: order 4 into order 2, no new node.
	DEFINE_XARRAY(xb);
	XA_STATE_ORDER(mid, &xb, 16, 4);
	xa_lock(&xb);
	xas_store(&mid, ptr(1));
	xa_unlock(&xb);
	XA_STATE_ORDER(sp, &xb, 16, 2);
	xas_split_alloc(&sp, ptr(1), 4, GFP_KERNEL);
	xa_lock(&xb);
	xas_split(&sp, ptr(1), 4);
	xa_unlock(&xb);
	EXPECT_EQ(xa_get_order(&xb, 22), 2);
	b = blocks(&xb);
	ASSERT_EQ(b.size(), 4u);
	EXPECT_EQ(b[1], (Block{20, 23, ptr(1), 0}));

	// Splitting across two node levels is refused.
	LogCapture log;
	XA_STATE(deep, &xa, 0);
	xas_split_alloc(&deep, ptr(1), 12, GFP_KERNEL);
	EXPECT_EQ(xas_error(&deep), -ENOMEM);
	xa_destroy(&xa);
	xa_destroy(&xb);
}

TEST(XArray, CreateRangeBuildsEveryLeaf)
{
	DEFINE_XARRAY(xa);
	XA_STATE_ORDER(xas, &xa, 1 << 12, 12);

	do {
		xas_lock(&xas);
		xas_create_range(&xas);
		xas_unlock(&xas);
	} while (xas_nomem(&xas, GFP_KERNEL));
	ASSERT_EQ(xas_error(&xas), 0);
	EXPECT_EQ(xas.xa_shift, 0);

	// Every index of the range now stores without allocating.
	AllocFailures none(0, 1 << 20);
	xa_lock(&xa);
	for (unsigned long i = 1 << 12; i < 2 << 12; i++) {
		XA_STATE(one, &xa, i);
		xas_store(&one, xa_mk_value(i));
		ASSERT_EQ(xas_error(&one), 0) << i;
	}
	xa_unlock(&xa);
	EXPECT_EQ(blocks(&xa).size(), 4096u);
	xa_destroy(&xa);
}

TEST(XArray, OutOfMemoryLeavesTheArrayUnchanged)
{
	DEFINE_XARRAY(xa);
	xa_store(&xa, 1, ptr(1), GFP_KERNEL);

	{
		AllocFailures f(0, 1000);
		EXPECT_EQ(xa_err(xa_store(&xa, 1 << 20, ptr(2), GFP_NOWAIT)), -ENOMEM);
		EXPECT_EQ(xa_err(xa_store(&xa, 1 << 20, ptr(2), GFP_KERNEL)), -ENOMEM);
		EXPECT_EQ(xa_load(&xa, 1 << 20), nullptr);
	}
	blocks(&xa);
	{
		// The first (non-blocking) attempt fails, the retry with a spare
		// node obtained by xas_nomem succeeds.
		AllocFailures f(0, 1);
		EXPECT_EQ(xa_store(&xa, 1 << 20, ptr(2), GFP_KERNEL), nullptr);
	}
	EXPECT_EQ(xa_load(&xa, 1 << 20), ptr(2));
	EXPECT_EQ(xa_load(&xa, 1), ptr(1));
	blocks(&xa);
	xa_destroy(&xa);
}

TEST(XArray, DeleteNodeFromOutside)
{
	DEFINE_XARRAY(xa);

	for (unsigned long i = 64; i < 128; i += 2)
		xa_store(&xa, i, xa_mk_value(i), GFP_KERNEL);
	xa_store(&xa, 1000, ptr(1), GFP_KERNEL);
	XA_STATE(xas, &xa, 64);
	xa_lock(&xa);
	xas_load(&xas);
	xa_delete_node(xas.xa_node, nullptr);
	xa_unlock(&xa);
	for (unsigned long i = 64; i < 128; i++)
		ASSERT_EQ(xa_load(&xa, i), nullptr);
	EXPECT_EQ(xa_load(&xa, 1000), ptr(1));
	blocks(&xa);
	xa_destroy(&xa);
}

} // namespace

} // namespace xarray_test
