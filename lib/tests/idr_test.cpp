/*
 * Checks the radix tree, IDR and IDA by running seeded random operations next to a standard map or
 * set that predicts every result, and by fixed cases for the edges. After each random step
 * xacheck::Checker walks the underlying XArray, and the entries it lists must match the model, so
 * damage shows at the step that caused it. The seeds are constants, so a step number in a failure
 * trace leads back to the same sequence. Tests of memory failure wrap single calls in a scoped
 * AllocFailures; the preload test also depends on the per-CPU node pool, which it fills and
 * empties itself.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <vector>

#include "alloc_failures.h"
#include "xarray_check.h"

#include <korvu/bitmap.h>
#include <korvu/idr.h>
#include <korvu/radix-tree.h>
#include <host/log_capture.h>

namespace idr_test {

namespace {

using xacheck::Block;

// The 8-byte alignment and 4-byte spacing keep the low two bits of each address clear. The XArray
// uses those bits to tell plain pointers from value and internal entries.
alignas(8) char objects[4096 * 4];
// Numbers wrap at 4096, so ptr(4097) is the same address as ptr(1).
void *ptr(unsigned long n) { return &objects[(n % 4096) * 4]; }

/* Radix tree: random inserts, deletes and tags against a map. */
TEST(RadixTree, RandomOperationsMatchModel)
{
	std::mt19937_64 rng(99);
	RADIX_TREE(root, GFP_KERNEL);
	std::map<unsigned long, std::pair<void *, unsigned int>> model; /* entry, tags */

	for (int step = 0; step < 3000; step++) {
		// About one index in 400 is drawn from the full 64-bit range, which makes the tree tall.
		// The rest stay below 6000 so that operations often hit entries that exist.
		unsigned long index = rng() % 400 == 0 ? rng() : rng() % 6000;
		unsigned int op = rng() % 10;
		SCOPED_TRACE(testing::Message() << "step " << step << " op " << op << " index " << index);
		auto it = model.find(index);

		if (op < 4) {
			void *e = rng() % 2 ? ptr(step) : xa_mk_value(step);
			int err = radix_tree_insert(&root, index, e);
			// Inserting at an occupied index must leave the old entry and its tags in place, so
			// the model is not touched.
			if (it != model.end()) {
				ASSERT_EQ(err, -EEXIST);
			} else {
				ASSERT_EQ(err, 0);
				model[index] = {e, 0};
			}
		} else if (op < 6) {
			ASSERT_EQ(radix_tree_delete(&root, index), it == model.end() ? nullptr : it->second.first);
			if (it != model.end())
				model.erase(it);
		} else if (op < 8 && !model.empty()) {
			// Takes the first entry at or after index, or the lowest one if there is none, so tags
			// are changed only on entries that exist.
			auto t = model.lower_bound(index);
			if (t == model.end())
				t = model.begin();
			unsigned int tag = rng() % 3;
			if (rng() % 2) {
				EXPECT_EQ(radix_tree_tag_set(&root, t->first, tag), t->second.first);
				t->second.second |= 1U << tag;
			} else {
				EXPECT_EQ(radix_tree_tag_clear(&root, t->first, tag), t->second.first);
				t->second.second &= ~(1U << tag);
			}
			// The shift binds before the mask: tags 5 and tag 2 give 5 >> 2 & 1 = 1, tag 1 gives
			// 0.
			EXPECT_EQ(radix_tree_tag_get(&root, t->first, tag), (int)(t->second.second >> tag & 1));
		} else {
			/* Gang lookups, plain and tagged, from a random start. */
			void *results[16];
			unsigned int tag = rng() % 3;
			unsigned int n = radix_tree_gang_lookup(&root, results, index, 16);
			auto m = model.lower_bound(index);
			for (unsigned int i = 0; i < n; i++, m++) {
				ASSERT_NE(m, model.end());
				ASSERT_EQ(results[i], m->second.first);
			}
			// A short result is right only when the model has no more entries at or after the
			// start.
			ASSERT_TRUE(n == 16 || m == model.end());
			n = radix_tree_gang_lookup_tag(&root, results, index, 16, tag);
			m = model.lower_bound(index);
			for (unsigned int i = 0; i < n; i++, m++) {
				while (m != model.end() && !(m->second.second >> tag & 1))
					m++;
				ASSERT_NE(m, model.end());
				ASSERT_EQ(results[i], m->second.first);
			}
		}

		// The checker's blocks come in index order with their marks as a bit mask laid out like
		// the model's tags, so the two can be compared side by side.
		std::vector<Block> got;
		xacheck::Checker chk(&root);
		ASSERT_TRUE(chk.run(&got)) << chk.error();
		ASSERT_EQ(got.size(), model.size());
		auto m = model.begin();
		for (auto &b : got) {
			ASSERT_EQ(b.first, m->first);
			ASSERT_EQ(b.entry, m->second.first);
			ASSERT_EQ(b.marks, m->second.second);
			m++;
		}
	}
	// Only the tree is emptied here; erasing from the model as well would invalidate the loop's
	// iterator.
	for (auto &[k, v] : model)
		radix_tree_delete(&root, k);
	EXPECT_TRUE(radix_tree_empty(&root));
}

TEST(RadixTree, HeadAndShrinking)
{
	RADIX_TREE(root, GFP_KERNEL);

	// A lone entry at index 0 needs no node and sits directly in the head.
	EXPECT_EQ(radix_tree_insert(&root, 0, ptr(1)), 0);
	EXPECT_EQ(root.xa_head, ptr(1));
	EXPECT_EQ(radix_tree_insert(&root, 0, ptr(2)), -EEXIST);

	/* Down to one entry at index 0: it moves back into the head. */
	EXPECT_EQ(radix_tree_insert(&root, 1000, ptr(3)), 0);
	EXPECT_TRUE(xa_is_node(root.xa_head));
	EXPECT_EQ(radix_tree_delete(&root, 1000), ptr(3));
	EXPECT_EQ(root.xa_head, ptr(1));
	EXPECT_EQ(radix_tree_delete(&root, 0), ptr(1));
	EXPECT_TRUE(radix_tree_empty(&root));

	/* The only entry under a leaf: the leaf goes, the head empties. */
	EXPECT_EQ(radix_tree_insert(&root, 77, ptr(4)), 0);
	// With an expected item that does not match, the call returns NULL and keeps the entry, which
	// the next delete then finds.
	EXPECT_EQ(radix_tree_delete_item(&root, 77, ptr(5)), nullptr);
	EXPECT_EQ(radix_tree_delete_item(&root, 77, ptr(4)), ptr(4));
	EXPECT_EQ(root.xa_head, nullptr);

	/* Slot replacement keeps counts right. */
	EXPECT_EQ(radix_tree_insert(&root, 70, ptr(6)), 0);
	EXPECT_EQ(radix_tree_insert(&root, 71, ptr(7)), 0);
	void **slot = radix_tree_lookup_slot(&root, 70);
	ASSERT_NE(slot, nullptr);
	radix_tree_replace_slot(&root, slot, ptr(8));
	EXPECT_EQ(radix_tree_lookup(&root, 70), ptr(8));
	xacheck::Checker chk(&root);
	EXPECT_TRUE(chk.run(nullptr)) << chk.error();
	radix_tree_delete(&root, 70);
	radix_tree_delete(&root, 71);
	EXPECT_TRUE(radix_tree_empty(&root));
}

TEST(RadixTree, ChunkIteration)
{
	RADIX_TREE(root, GFP_KERNEL);
	struct radix_tree_iter iter;
	void **slot;
	std::vector<unsigned long> seen;

	for (unsigned long i : {0UL, 5UL, 63UL, 64UL, 4000UL, ULONG_MAX - 1, ULONG_MAX})
		ASSERT_EQ(radix_tree_insert(&root, i, ptr(i)), 0);
	radix_tree_tag_set(&root, 64, 1);
	radix_tree_tag_set(&root, ULONG_MAX, 1);

	radix_tree_for_each_slot(slot, &root, &iter, 0) seen.push_back(iter.index);
	EXPECT_EQ(seen, (std::vector<unsigned long>{0, 5, 63, 64, 4000, ULONG_MAX - 1, ULONG_MAX}));
	seen.clear();
	radix_tree_for_each_tagged(slot, &root, &iter, 0, 1) seen.push_back(iter.index);
	EXPECT_EQ(seen, (std::vector<unsigned long>{64, ULONG_MAX}));

	/* After the chunk that ends at the largest index there is nothing. */
	iter.index = ULONG_MAX;
	// The index after ULONG_MAX wraps to 0. The iterator must take this as the end and not start
	// over at index 0.
	iter.next_index = 0;
	EXPECT_EQ(radix_tree_next_chunk(&root, &iter, 0), nullptr);

	/* Resuming starts a fresh chunk at the next index; deleting through the
	 * iterator works while walking. */
	radix_tree_for_each_slot(slot, &root, &iter, 0) {
		radix_tree_iter_delete(&root, &iter, slot);
		// The delete may have freed the node that slot points into, so the loop must not step on
		// through the old chunk.
		slot = radix_tree_iter_resume(slot, &iter);
	}
	EXPECT_TRUE(radix_tree_empty(&root));
}

TEST(RadixTree, PreloadPool)
{
	// The insert below runs while the preload lock is held, so the root's flags must not allow
	// sleeping.
	RADIX_TREE(root, GFP_ATOMIC);

	ASSERT_EQ(radix_tree_preload(GFP_KERNEL), 0);
	EXPECT_TRUE(local_lock_is_held(&this_cpu_ptr(&radix_tree_preloads)->lock));
	EXPECT_EQ(this_cpu_ptr(&radix_tree_preloads)->nr, 21u);
	{
		/* With the pool filled, insertion cannot fail for memory. */
		AllocFailures none(0, 1 << 20);
		// The largest index needs the tallest tree, and so the longest chain of new nodes.
		EXPECT_EQ(radix_tree_insert(&root, ULONG_MAX, ptr(1)), 0);
	}
	radix_tree_preload_end();
	EXPECT_FALSE(local_lock_is_held(&this_cpu_ptr(&radix_tree_preloads)->lock));
	EXPECT_LT(this_cpu_ptr(&radix_tree_preloads)->nr, 21u);
	radix_tree_delete(&root, ULONG_MAX);

	{
		/* A failed IDR preload still leaves the caller holding the lock. */
		AllocFailures all(0, 1 << 20);
		// Empties the pool of CPU 0. Nodes left from the first preload could otherwise hide the
		// failure.
		radix_tree_cpu_dead(0);
		idr_preload(GFP_KERNEL);
		EXPECT_TRUE(local_lock_is_held(&this_cpu_ptr(&radix_tree_preloads)->lock));
		idr_preload_end();
		// Unlike idr_preload, a failed radix_tree_preload returns without the lock, so no
		// radix_tree_preload_end may follow.
		EXPECT_EQ(radix_tree_preload(GFP_KERNEL), -ENOMEM);
		EXPECT_FALSE(local_lock_is_held(&this_cpu_ptr(&radix_tree_preloads)->lock));
		EXPECT_EQ(radix_tree_insert(&root, 5000, ptr(2)), -ENOMEM);
	}
	EXPECT_EQ(radix_tree_cpu_dead(0), 0);
	EXPECT_EQ(this_cpu_ptr(&radix_tree_preloads)->nr, 0u);
	EXPECT_EQ(radix_tree_cpu_dead(0), 0);
	xacheck::Checker chk(&root);
	EXPECT_TRUE(chk.run(nullptr)) << chk.error();
}

/* Allocated ids, their pointers (NULL allowed), against a map. */
struct IdrModel {
	std::map<unsigned long, void *> ids;
	// Steps over the run of used ids that starts at from. With ids 3, 4 and 6 and from 3 it
	// returns 5; with max 4 it also returns 5, and a result above max means the range is full.
	unsigned long lowest_free(unsigned long from, unsigned long max) const
	{
		unsigned long id = from;
		for (auto it = ids.lower_bound(from); it != ids.end() && it->first == id && id <= max; ++it)
			id++;
		return id;
	}
};

void check_idr(struct idr *idr, const IdrModel &model)
{
	xacheck::Checker chk(&idr->idr_rt, {true});
	std::vector<Block> got;
	ASSERT_TRUE(chk.run(&got)) << chk.error();
	for (auto &[id, p] : model.ids) {
		ASSERT_EQ(idr_find(idr, id), p) << id;
		// The tree is indexed by id minus base: with base 1, id 1 sits at index 0. IDR_FREE marks
		// free slots, so an allocated id must not carry it, even when its pointer is NULL.
		ASSERT_FALSE(radix_tree_tag_get(&idr->idr_rt, id - idr->idr_base, IDR_FREE)) << id;
	}
	/* Walking the non-NULL ones in order. */
	std::vector<unsigned long> walk, want;
	int id = 0;
	void *p;
	idr_for_each_entry(idr, p, id) walk.push_back(id);
	for (auto &[i, q] : model.ids)
		if (q)
			want.push_back(i);
	ASSERT_EQ(walk, want);
}

TEST(Idr, RandomOperationsMatchModel)
{
	for (unsigned int base : {0u, 1u}) {
		std::mt19937_64 rng(base + 5);
		struct idr idr;
		IdrModel model;

		idr_init_base(&idr, base);
		for (int step = 0; step < 2000; step++) {
			unsigned int op = rng() % 10;
			// An end of 0 means no upper limit. Otherwise end is exclusive and at least start + 1,
			// so the range is never empty.
			int start = base + rng() % 3000, end = rng() % 4 ? start + 1 + rng() % 500 : 0;
			void *p = rng() % 8 ? ptr(step) : nullptr;
			SCOPED_TRACE(testing::Message() << "base " << base << " step " << step << " op " << op);

			if (op < 5) {
				unsigned long max = end > 0 ? end - 1 : INT_MAX;
				unsigned long want = model.lowest_free(start, max);
				// Memory is gathered while sleeping is still allowed; the allocation itself runs
				// under the preload lock and so uses GFP_NOWAIT.
				idr_preload(GFP_KERNEL);
				int id = idr_alloc(&idr, p, start, end, GFP_NOWAIT);
				idr_preload_end();
				if (want > max) {
					ASSERT_EQ(id, -ENOSPC);
				} else {
					ASSERT_EQ(id, (int)want);
					model.ids[want] = p;
				}
			} else if (op < 8 && !model.ids.empty()) {
				auto it = model.ids.lower_bound(start);
				if (it == model.ids.end())
					it = model.ids.begin();
				if (op == 7) {
					EXPECT_EQ(idr_replace(&idr, ptr(step + 7), it->first), it->second);
					it->second = ptr(step + 7);
				} else {
					EXPECT_EQ(idr_remove(&idr, it->first), it->second);
					model.ids.erase(it);
				}
			} else {
				// This id is never in use. Starts reach base + 2999 and at most 2000 ids are
				// handed out, so the highest possible is base + 4998, while id is at least base +
				// 5000.
				unsigned long id = start + 5000;
				EXPECT_EQ(PTR_ERR(idr_replace(&idr, ptr(1), id)), -ENOENT);
				EXPECT_EQ(idr_remove(&idr, id), nullptr);
				unsigned long next = start;
				void *e = idr_get_next_ul(&idr, &next);
				auto it = model.ids.lower_bound(start);
				while (it != model.ids.end() && !it->second)
					++it;
				if (it == model.ids.end()) {
					EXPECT_EQ(e, nullptr);
				} else {
					EXPECT_EQ(e, it->second);
					EXPECT_EQ(next, it->first);
				}
			}
			check_idr(&idr, model);
			// A fatal assertion in check_idr returns only from that helper, so the loop has to
			// stop here itself.
			if (HasFatalFailure())
				return;
		}
		idr_destroy(&idr);
		EXPECT_TRUE(idr_is_empty(&idr));
		// Waits for RCU callbacks already queued, so nodes whose freeing was deferred are gone
		// before the next round.
		rcu_barrier();
	}
}

TEST(Idr, Edges)
{
	DEFINE_IDR(idr);
	LogCapture log;

	for (int want = 0; want < 3; want++)
		EXPECT_EQ(idr_alloc(&idr, ptr(want), 0, 0, GFP_KERNEL), want);
	EXPECT_EQ(idr_remove(&idr, 1), ptr(1));
	EXPECT_EQ(idr_alloc(&idr, ptr(9), 0, 0, GFP_KERNEL), 1);
	EXPECT_EQ(idr_alloc(&idr, ptr(9), -1, 0, GFP_KERNEL), -EINVAL);

	/* An id allocated with NULL is still allocated, and removable. */
	EXPECT_EQ(idr_alloc(&idr, nullptr, 10, 11, GFP_KERNEL), 10);
	EXPECT_EQ(idr_alloc(&idr, ptr(1), 10, 11, GFP_KERNEL), -ENOSPC);
	// The old pointer was NULL, so NULL here means success; an unallocated id gives an error
	// pointer, as checked below.
	EXPECT_EQ(idr_replace(&idr, ptr(2), 10), nullptr);
	EXPECT_EQ(idr_find(&idr, 10), ptr(2));
	EXPECT_EQ(idr_remove(&idr, 10), ptr(2));
	EXPECT_EQ(PTR_ERR(idr_replace(&idr, ptr(2), 10)), -ENOENT);
	idr_destroy(&idr);

	/* Cyclic allocation in [1, 4): 2 comes back once, then nothing. */
	for (int want = 1; want < 4; want++)
		EXPECT_EQ(idr_alloc_cyclic(&idr, ptr(want), 1, 4, GFP_KERNEL), want);
	idr_remove(&idr, 2);
	// The search resumes after 3, finds nothing below 4 and wraps to 1, where 2 is the only free
	// id.
	EXPECT_EQ(idr_alloc_cyclic(&idr, ptr(5), 1, 4, GFP_KERNEL), 2);
	EXPECT_EQ(idr_alloc_cyclic(&idr, ptr(5), 1, 4, GFP_KERNEL), -ENOSPC);
	idr_destroy(&idr);

	/* A base of 1: id 0 does not exist, the first id is 1. */
	idr_init_base(&idr, 1);
	EXPECT_EQ(idr_alloc(&idr, ptr(1), 0, 0, GFP_KERNEL), 1);
	EXPECT_EQ(idr_find(&idr, 0), nullptr);
	EXPECT_EQ(idr_find(&idr, 1), ptr(1));
	u32 next = 0;
	EXPECT_EQ(idr_alloc_u32(&idr, ptr(2), &next, 0, GFP_KERNEL), -ENOSPC);
	int cursor = 0;
	EXPECT_EQ(idr_get_next(&idr, &cursor), ptr(1));
	EXPECT_EQ(cursor, 1);

	/* idr_for_each stops at the first non-zero result. */
	for (int i = 0; i < 5; i++)
		idr_alloc(&idr, ptr(10 + i), 0, 0, GFP_KERNEL);
	int calls = 0;
	auto fn = [](int id, void *p, void *data) { return ++*(int *)data == 3 ? id : 0; };
	// The ids are now 1 to 6. The callback returns its id on the third call, which is id 3, and
	// that value is passed back.
	EXPECT_EQ(idr_for_each(&idr, fn, &calls), 3);
	idr_destroy(&idr);
	rcu_barrier();
}

/* IDA: random allocations and frees against a set, and the chunk forms. */
TEST(Ida, RandomOperationsMatchModel)
{
	std::mt19937_64 rng(17);
	DEFINE_IDA(ida);
	std::set<unsigned int> used;

	for (int step = 0; step < 4000; step++) {
		unsigned int op = rng() % 10;
		unsigned int min = rng() % 4 ? rng() % 3000 : rng() % 40;
		unsigned int max = rng() % 5 ? min + rng() % 2000 : ~0U;
		SCOPED_TRACE(testing::Message() << "step " << step << " op " << op << " [" << min << ", " << max << "]");

		if (op < 6) {
			unsigned int want = min;
			while (used.count(want))
				want++;
			int id = ida_alloc_range(&ida, min, max, GFP_KERNEL);
			// Ids are returned as int, so none above INT_MAX is handed out, whatever max says.
			if (want > std::min(max, (unsigned int)INT_MAX)) {
				ASSERT_EQ(id, -ENOSPC);
			} else {
				ASSERT_EQ(id, (int)want);
				used.insert(want);
			}
		} else if (!used.empty()) {
			auto it = used.lower_bound(min);
			if (it == used.end())
				it = used.begin();
			ida_free(&ida, *it);
			used.erase(it);
		}

		/* The XArray holds exactly the used ids, one chunk per index. */
		std::vector<Block> got;
		xacheck::Checker chk(&ida.xa, {false, true});
		ASSERT_TRUE(chk.run(&got)) << chk.error();
		std::set<unsigned int> seen;
		for (auto &b : got) {
			ASSERT_EQ(b.first, b.last);
			if (xa_is_value(b.entry)) {
				unsigned long v = xa_to_value(b.entry);
				// A chunk whose last id is freed must be removed, not kept as an empty value.
				ASSERT_NE(v, 0UL);
				for (unsigned int bit = 0; bit < 63; bit++)
					if (v >> bit & 1)
						seen.insert(b.first * 1024 + bit);
			} else {
				// Bit b of the chunk at index i stands for id i * 1024 + b, so index 2 and bit 5
				// give id 2053.
				auto *bm = (struct ida_bitmap *)b.entry;
				ASSERT_FALSE(bitmap_empty(bm->bitmap, IDA_BITMAP_BITS));
				// The mark must be set exactly while the bitmap has a clear bit, because the
				// search for a free id uses it to pass over full chunks.
				ASSERT_EQ(xa_get_mark(&ida.xa, b.first, XA_FREE_MARK),
					  !bitmap_full(bm->bitmap, IDA_BITMAP_BITS));
				for (unsigned int bit = 0; bit < 1024; bit++)
					if (test_bit(bit, bm->bitmap))
						seen.insert(b.first * 1024 + bit);
			}
		}
		ASSERT_EQ(seen, used);
	}
	ida_destroy(&ida);
	EXPECT_TRUE(ida_is_empty(&ida));
}

TEST(Ida, ChunkFormsAndErrors)
{
	DEFINE_IDA(ida);
	LogCapture log;

	/* Ids 0 to 62 fit in a value entry; 63 needs a bitmap. */
	for (int want = 0; want < 63; want++)
		ASSERT_EQ(ida_alloc(&ida, GFP_KERNEL), want);
	EXPECT_TRUE(xa_is_value(xa_load(&ida.xa, 0)));
	EXPECT_EQ(ida_alloc(&ida, GFP_KERNEL), 63);
	// The same chunk now holds a bitmap, into which ids 0 to 62 have been carried over.
	EXPECT_FALSE(xa_is_value(xa_load(&ida.xa, 0)));

	EXPECT_EQ(ida_alloc_min(&ida, 1024, GFP_KERNEL), 1024);
	EXPECT_TRUE(xa_is_value(xa_load(&ida.xa, 1)));
	EXPECT_EQ(ida_alloc_range(&ida, 10, 5, GFP_KERNEL), -ENOSPC);
	// The whole range lies above INT_MAX.
	EXPECT_EQ(ida_alloc_range(&ida, 0x80000000u, ~0U, GFP_KERNEL), -ENOSPC);
	EXPECT_EQ(ida_alloc_range(&ida, 5, 10, GFP_KERNEL), -ENOSPC);

	/* Freeing twice warns the second time and changes nothing. */
	ida_free(&ida, 1024);
	// Looked at between the two frees, so the message found afterwards can only come from the
	// second.
	EXPECT_EQ(log.text().find("ida_free called"), std::string::npos);
	ida_free(&ida, 1024);
	EXPECT_NE(log.text().find("ida_free called for id=1024 which is not allocated."), std::string::npos);
	EXPECT_EQ(xa_load(&ida.xa, 1), nullptr);

	/* Without memory for a bitmap, -ENOMEM; nothing is lost. */
	{
		AllocFailures f(0, 1 << 20);
		// Id 2148 is bit 100 of chunk 2, too high for a value entry, so a bitmap has to be
		// allocated.
		EXPECT_EQ(ida_alloc_min(&ida, 2048 + 100, GFP_KERNEL), -ENOMEM);
	}
	EXPECT_EQ(xa_load(&ida.xa, 2), nullptr);
	{
		/* The bitmap comes, the node to hold it does not: the bitmap
		 * must not be lost (LeakSanitizer watches). */
		AllocFailures f(1, 1 << 20);
		EXPECT_EQ(ida_alloc_min(&ida, 100 * 1024 + 100, GFP_KERNEL), -ENOMEM);
	}
	EXPECT_EQ(xa_load(&ida.xa, 100), nullptr);
	// The id that failed before is now granted, so the failed attempt did not leave it marked as
	// used.
	EXPECT_EQ(ida_alloc_min(&ida, 2048 + 100, GFP_KERNEL), 2048 + 100);
	ida_destroy(&ida);
	EXPECT_TRUE(ida_is_empty(&ida));
	// A destroyed IDA can be used again without a new initialisation and starts from 0.
	EXPECT_EQ(ida_alloc(&ida, GFP_KERNEL), 0);
	ida_destroy(&ida);
}

} // namespace

} // namespace idr_test
