/*
 * Exercises the resizable hash table, its list variant, the hash under them and the allocator for
 * bucket lock arrays, on the host and mostly in a single thread. A table is changed through the
 * public calls and then compared with an ordinary C++ container holding what it ought to contain,
 * by count, lookup and walk. Host work runs as soon as it is queued, so a resize is normally
 * finished when the insertion or removal that caused it returns. Tests that need a half-done
 * resize hold the work item back, which leaves a chain of tables linked by future_tbl, and release
 * it later.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "alloc_failures.h"
#include <korvu/bitops.h>
#include <korvu/cpumask.h>
#include <korvu/errno.h>
#include <korvu/jhash.h>
#include <korvu/mm.h>
#include <korvu/rhashtable.h>
#include <korvu/spinlock.h>

namespace rhashtable_test {

namespace {

struct Obj {
	u32 key;
	struct rhash_head node;
};

// The id tells apart elements that share a key, so tests can check the order and completeness of a
// key's list.
struct ListObj {
	u32 key;
	int id;
	struct rhlist_head node;
};

// With no hash function named, init picks one from key_len. The inline calls take this constant
// too, so it has to agree with what the table was initialised with.
constexpr struct rhashtable_params kParams = {
	.key_len = sizeof(u32),
	.key_offset = offsetof(Obj, key),
	.head_offset = offsetof(Obj, node),
	.automatic_shrinking = true,
};

// Unlike kParams this leaves automatic_shrinking off, so removals do not ask for a smaller table.
constexpr struct rhashtable_params kListParams = {
	.key_len = sizeof(u32),
	.key_offset = offsetof(ListObj, key),
	.head_offset = offsetof(ListObj, node),
};

// Reports the table at the head of the chain. While the worker is held this stays the old size,
// even if a bigger future table is already attached.
unsigned int tbl_size(struct rhashtable *ht) { return ht->tbl->size; }

/* While set, the table's work item counts as queued, so the resize it
 * would do waits: host work otherwise runs at once when queued. */
void hold_worker(struct rhashtable *ht) { set_bit(WORK_STRUCT_PENDING_BIT, work_data_bits(&ht->run_work)); }

void release_worker(struct rhashtable *ht)
{
	// The bit has to go first: schedule_work does nothing for an item that already counts as
	// pending.
	clear_bit(WORK_STRUCT_PENDING_BIT, work_data_bits(&ht->run_work));
	schedule_work(&ht->run_work);
}

/* While it lives, allocations of more than a page that may not block
 * fail, as under memory pressure. */
struct NoBigAtomicTables {
	NoBigAtomicTables()
	{
		failslab_hook = [](struct kmem_cache *, size_t size, gfp_t gfp) {
			// Blocking allocations and those of up to one page still succeed. The latter is what
			// lets a nested table be built page by page when the flat one is refused.
			return size > PAGE_SIZE && !(gfp & __GFP_DIRECT_RECLAIM);
		};
	}
	// Clears the global hook outright instead of putting back an earlier one, so two of these must
	// not overlap.
	~NoBigAtomicTables() { failslab_hook = nullptr; }
};

/* The structure under every table of the resize chain: each entry sits
 * in the bucket its hash in that table names, each chain ends on its own
 * bucket's marker, no bucket is left locked, and the chain entries add up
 * to nelems. Empty when all holds, else what broke. */
std::string chain_faults(struct rhashtable *ht)
{
	// Runs on across all tables of the chain, since during a resize the entries are spread over
	// several of them.
	size_t entries = 0;

	for (struct bucket_table *tbl = ht->tbl; tbl; tbl = tbl->future_tbl) {
		for (unsigned int b = 0; b < tbl->size; b++) {
			// The lookup with underscores returns null where a nested table has no page yet. Such
			// a bucket holds no entries, and looking at it must not allocate the page.
			struct rhash_lock_head **bkt = tbl->nest ? __rht_bucket_nested(tbl, b) : &tbl->buckets[b];
			if (!bkt)
				continue;
			uintptr_t w = (uintptr_t)*bkt;
			// Bit 0 is free in aligned pointers and serves twice: set in the bucket word it means
			// locked, set in a next pointer it marks the end. A bucket at address 0x1000 therefore
			// ends its chain with 0x1001.
			uintptr_t end = (uintptr_t)bkt | 1;
			if (w & 1)
				return "bucket " + std::to_string(b) + " left locked";
			// An empty bucket holds plain zero rather than its marker, so zero is turned into the
			// marker before the loop.
			uintptr_t p = w ? w : end;
			for (; !(p & 1); p = (uintptr_t)((struct rhash_head *)p)->next) {
				const char *obj = (const char *)p - ht->p.head_offset;
				// Uses ht->key_len, not ht->p.key_len: for the word hash it counts words, 1
				// instead of 4 for a u32 key. Each table brings its own seed.
				u32 hash = ht->p.hashfn(obj + ht->p.key_offset, ht->key_len, tbl->hash_rnd);
				// Sizes are powers of two, so the mask picks the bucket: with 64 buckets, hash 133
				// belongs in 133 & 63 = 5.
				if ((hash & (tbl->size - 1)) != b)
					return "entry in bucket " + std::to_string(b) + " hashes elsewhere";
				// Far above the few thousand entries these tests use, so only a cycle can reach
				// it.
				if (++entries > (1U << 20))
					return "a chain loops";
			}
			if (p != end)
				return "chain of bucket " + std::to_string(b) + " ends on a foreign marker";
		}
	}
	// In a list table the elements sharing a key hang off one chain entry, so both sides count
	// distinct keys there.
	if (entries != (size_t)atomic_read(&ht->nelems))
		return std::to_string(entries) + " chain entries, nelems " + std::to_string(atomic_read(&ht->nelems));
	return "";
}

/* The ids of every element one walk of a list table returns. */
std::multiset<int> walk_ids(struct rhltable *hlt)
{
	struct rhashtable_iter iter;
	std::multiset<int> seen;
	void *o;

	rhltable_walk_enter(hlt, &iter);
	rhashtable_walk_start(&iter);
	// Results are not tested for IS_ERR, so this may only run with no resize pending; a walk
	// crossing into another table would return an error pointer here.
	while ((o = rhashtable_walk_next(&iter)))
		seen.insert(((ListObj *)o)->id);
	rhashtable_walk_stop(&iter);
	rhashtable_walk_exit(&iter);
	return seen;
}

/* A plain table of Obj with the objects it holds, freed with it. */
struct Table {
	struct rhashtable ht;
	// The model the table is compared with, and the owner of the objects. Holding them by pointer
	// keeps each node at a fixed address while the map changes.
	std::map<u32, std::unique_ptr<Obj>> objs;

	// Takes a copy so a test can adjust it. The methods below pass kParams regardless, so p may
	// differ in its size fields, but a table with another key length or hash must not be used
	// through them.
	explicit Table(struct rhashtable_params p = kParams) { EXPECT_EQ(rhashtable_init(&ht, &p), 0); }
	// Runs before the members are destroyed, so the table goes while its objects are still alive.
	~Table() { rhashtable_destroy(&ht); }

	int insert(u32 key)
	{
		auto o = std::make_unique<Obj>();
		o->key = key;
		int err = rhashtable_lookup_insert_fast(&ht, &o->node, kParams);
		// Only a linked object enters the model. On failure, such as -EEXIST, the new object was
		// never linked and is freed on return.
		if (!err)
			objs[key] = std::move(o);
		return err;
	}

	int remove(u32 key)
	{
		// The key must be in the model, because the iterator is used without a check.
		auto it = objs.find(key);
		int err = rhashtable_remove_fast(&ht, &it->second->node, kParams);
		// Erasing frees the memory the node lives in, so it has to follow the unlinking.
		if (!err)
			objs.erase(it);
		return err;
	}

	/* Every key in one walk: none twice and none missing, when no
	 * resize runs during it. */
	std::multiset<u32> walk()
	{
		struct rhashtable_iter iter;
		std::multiset<u32> seen;
		void *o;

		rhashtable_walk_enter(&ht, &iter);
		rhashtable_walk_start(&iter);
		while ((o = rhashtable_walk_next(&iter))) {
			// Moving on to a future table shows up as an -EAGAIN pointer. Skipping it and going on
			// lets check() work while the worker is held as well.
			if (!IS_ERR(o))
				seen.insert(((Obj *)o)->key);
		}
		rhashtable_walk_stop(&iter);
		rhashtable_walk_exit(&iter);
		return seen;
	}

	// Compares three independent views with the model: the element counter, a lookup of each key,
	// and a full walk.
	void check()
	{
		EXPECT_EQ((size_t)atomic_read(&ht.nelems), objs.size());
		for (auto &[key, o] : objs)
			ASSERT_EQ(rhashtable_lookup_fast(&ht, &key, kParams), o.get()) << key;
		std::multiset<u32> expect;
		for (auto &[key, o] : objs)
			expect.insert(key);
		EXPECT_EQ(walk(), expect);
	}
};

} // namespace

TEST(Rhashtable, InitialSizesAndLimits)
{
	struct Case {
		u16 nelem_hint, min_size;
		unsigned int max_size;
		// Expected results. A hint is scaled by 4/3 and rounded up to a power of two: 100 gives
		// 133, then 256. A maximum is rounded down, 1000 to 512, and max_elems is twice that,
		// 1024; for a maximum of 1U << 31 doubling would overflow 32 bits, so the limit stays at
		// 1U << 31.
		unsigned int size, norm_min, norm_max, max_elems;
	} cases[] = {
		{0, 0, 0, 64, 4, 0, 1U << 31},
		{100, 0, 0, 256, 4, 0, 1U << 31},
		{0, 3, 0, 64, 4, 0, 1U << 31},
		{0, 128, 0, 128, 128, 0, 1U << 31},
		{3, 0, 0, 4, 4, 0, 1U << 31},
		{0, 0, 1024, 64, 4, 1024, 2048},
		{0, 0, 1000, 64, 4, 512, 1024},
		{0, 0, 1U << 31, 64, 4, 1U << 31, 1U << 31},
	};
	for (auto &c : cases) {
		struct rhashtable_params p = kParams;
		p.nelem_hint = c.nelem_hint;
		p.min_size = c.min_size;
		p.max_size = c.max_size;
		Table t(p);
		EXPECT_EQ(tbl_size(&t.ht), c.size) << c.nelem_hint << " " << c.min_size;
		EXPECT_EQ(t.ht.p.min_size, c.norm_min);
		EXPECT_EQ(t.ht.p.max_size, c.norm_max);
		EXPECT_EQ(t.ht.max_elems, c.max_elems);
	}
}

TEST(Rhashtable, InconsistentParametersAreRefused)
{
	struct rhashtable ht;
	struct rhashtable_params p = kParams;

	p.key_len = 0;
	EXPECT_EQ(rhashtable_init(&ht, &p), -EINVAL);
	// Now the missing key length is excused, but an object hash without a compare function is
	// refused in its turn.
	p.obj_hashfn = [](const void *, u32, u32) { return 0U; };
	EXPECT_EQ(rhashtable_init(&ht, &p), -EINVAL);
}

TEST(Rhashtable, DefaultHashIsTheWordHashForWholeWords)
{
	struct rhashtable_params p = kParams;
	Table words;
	p.key_len = 3;
	Table bytes(p);

	// Four bytes are one whole word, so the length is kept in words; three bytes are not, so that
	// table keeps a byte length and the byte hash.
	EXPECT_EQ(words.ht.key_len, 1U);
	EXPECT_EQ(words.ht.p.hashfn, rhashtable_jhash2);
	EXPECT_EQ(bytes.ht.key_len, 3U);
	EXPECT_EQ(bytes.ht.p.hashfn, jhash);
}

TEST(Rhashtable, GrowsPastThreeQuartersAndShrinksBelowThirtyPercent)
{
	Table t;

	// 48 entries are exactly three quarters of 64 buckets, which is not yet too many. The 49th
	// goes past it.
	for (u32 k = 0; k < 48; k++)
		ASSERT_EQ(t.insert(k * 7919), 0);
	EXPECT_EQ(tbl_size(&t.ht), 64U);
	ASSERT_EQ(t.insert(48 * 7919), 0);
	EXPECT_EQ(tbl_size(&t.ht), 128U);
	t.check();

	/* Down to 11 entries with the worker held, then one removal more
	 * lets it see 10 in 128 buckets. */
	hold_worker(&t.ht);
	for (u32 k = 11; k < 49; k++)
		ASSERT_EQ(t.remove(k * 7919), 0);
	EXPECT_EQ(tbl_size(&t.ht), 128U);
	ASSERT_EQ(t.remove(10 * 7919), 0);
	release_worker(&t.ht);
	// Ten entries times 3/2 are 15, rounded up to 16. Without the hold the table would have shrunk
	// in steps and stopped at 32, where 10 entries are not below 30 percent.
	EXPECT_EQ(tbl_size(&t.ht), 16U);
	t.check();
}

TEST(Rhashtable, MaxSizeBoundsTheEntries)
{
	struct rhashtable_params p = kParams;
	p.max_size = 1024;
	Table t(p);

	// The entry limit is twice the largest size, so 2048 keys just fit in 1024 buckets.
	for (u32 k = 0; k < 2048; k++)
		ASSERT_EQ(t.insert(k), 0) << k;
	EXPECT_EQ(tbl_size(&t.ht), 1024U);
	EXPECT_EQ(t.insert(5000), -E2BIG);
	// A full table still recognises a present key: the duplicate is reported in preference to the
	// limit.
	EXPECT_EQ(t.insert(7), -EEXIST);
	t.check();
}

TEST(Rhashtable, PresentKeyInAPlainTable)
{
	Table t;
	Obj dup = {.key = 42, .node = {}};

	ASSERT_EQ(t.insert(42), 0);
	EXPECT_EQ(rhashtable_lookup_insert_fast(&t.ht, &dup.node, kParams), -EEXIST);
	EXPECT_EQ(rhashtable_lookup_get_insert_fast(&t.ht, &dup.node, kParams), t.objs[42].get());
	// Removal goes by the node, not the key, so an equal key in an object that was never linked
	// does not match.
	EXPECT_EQ(rhashtable_remove_fast(&t.ht, &dup.node, kParams), -ENOENT);
	t.check();
}

TEST(Rhashtable, ListTableKeepsEveryEntryOfAKeyNewestFirst)
{
	struct rhltable hlt;
	ListObj objs[6];
	auto ids = [&](u32 key) {
		std::vector<int> v;
		// The list may only be followed inside the read-side section, so it covers the loop as
		// well as the lookup.
		rcu_read_lock();
		for (struct rhlist_head *l = rhltable_lookup(&hlt, &key, kListParams); l; l = l->next)
			v.push_back(container_of(l, ListObj, node)->id);
		rcu_read_unlock();
		return v;
	};

	ASSERT_EQ(rhltable_init(&hlt, &kListParams), 0);
	for (int i = 0; i < 6; i++) {
		objs[i].key = i < 4 ? 9 : 10;
		objs[i].id = i;
		ASSERT_EQ(rhltable_insert(&hlt, &objs[i].node, kListParams), 0);
	}
	EXPECT_EQ(ids(9), (std::vector<int>{3, 2, 1, 0}));
	EXPECT_EQ(ids(10), (std::vector<int>{5, 4}));
	// Six elements but two keys: nelems counts the lists.
	EXPECT_EQ(atomic_read(&hlt.ht.nelems), 2);

	/* A walk returns every element once. */
	EXPECT_EQ(walk_ids(&hlt), (std::multiset<int>{0, 1, 2, 3, 4, 5}));

	/* Middle, head and last of a list, then a whole key. */
	EXPECT_EQ(rhltable_remove(&hlt, &objs[1].node, kListParams), 0);
	// Removing the head means the next element has to take its place in the bucket chain.
	EXPECT_EQ(rhltable_remove(&hlt, &objs[3].node, kListParams), 0);
	EXPECT_EQ(ids(9), (std::vector<int>{2, 0}));
	EXPECT_EQ(rhltable_remove(&hlt, &objs[0].node, kListParams), 0);
	EXPECT_EQ(rhltable_remove(&hlt, &objs[1].node, kListParams), -ENOENT);
	EXPECT_EQ(ids(9), (std::vector<int>{2}));
	EXPECT_EQ(atomic_read(&hlt.ht.nelems), 2);
	EXPECT_EQ(rhltable_remove(&hlt, &objs[2].node, kListParams), 0);
	EXPECT_TRUE(ids(9).empty());
	// Only the removal of a key's last element takes the key out of the table, so the count drops
	// here and not before.
	EXPECT_EQ(atomic_read(&hlt.ht.nelems), 1);

	int freed = 0;
	rhltable_free_and_destroy(
		&hlt, [](void *, void *arg) { (*(int *)arg)++; }, &freed);
	// Elements 4 and 5 share key 10, so the callback runs once per element and not once per key.
	// It only counts, as the objects live on the stack.
	EXPECT_EQ(freed, 2);
}

TEST(Rhashtable, WalkSpanningAResizeRestartsOnce)
{
	Table t;
	struct rhashtable_iter iter;
	std::set<u32> seen;
	void *o;
	int again = 0;

	for (u32 k = 0; k < 40; k++)
		ASSERT_EQ(t.insert(k), 0);
	rhashtable_walk_enter(&t.ht, &iter);
	EXPECT_EQ(rhashtable_walk_start_check(&iter), 0);
	for (int i = 0; i < 10; i++) {
		o = rhashtable_walk_next(&iter);
		ASSERT_FALSE(IS_ERR_OR_NULL(o));
		seen.insert(((Obj *)o)->key);
	}
	// Peeking gives the entry last returned again and does not advance the walk.
	EXPECT_EQ(rhashtable_walk_peek(&iter), o);
	rhashtable_walk_stop(&iter);

	// The 49th entry triggers the growth while the walk is stopped, so the table it was in has
	// been replaced when it resumes.
	for (u32 k = 40; k < 60; k++)
		ASSERT_EQ(t.insert(k), 0);
	ASSERT_EQ(tbl_size(&t.ht), 128U);

	// The restart may be reported here or by a later next call, so both places count towards the
	// one expected.
	if (rhashtable_walk_start_check(&iter) == -EAGAIN)
		again++;
	while ((o = rhashtable_walk_next(&iter))) {
		if (IS_ERR(o)) {
			again++;
			continue;
		}
		seen.insert(((Obj *)o)->key);
	}
	rhashtable_walk_stop(&iter);
	rhashtable_walk_exit(&iter);
	EXPECT_EQ(again, 1);
	// Entries from before the stop may come back after the restart; the set hides such repeats and
	// checks only that none is missing.
	EXPECT_EQ(seen.size(), 60U);
}

TEST(Rhashtable, WalkMovesOnToAFutureTable)
{
	Table t;
	struct rhashtable_iter iter;
	std::multiset<u32> seen;
	void *o;
	int again = 0;

	hold_worker(&t.ht);
	/* Past 100% the insertion attaches a bigger table itself; with the
	 * worker held, later entries land there and the walk must follow. */
	for (u32 k = 0; k < 80; k++)
		ASSERT_EQ(t.insert(k), 0);
	ASSERT_NE(t.ht.tbl->future_tbl, nullptr);
	rhashtable_walk_enter(&t.ht, &iter);
	rhashtable_walk_start(&iter);
	while ((o = rhashtable_walk_next(&iter))) {
		if (IS_ERR(o)) {
			EXPECT_EQ(PTR_ERR(o), -EAGAIN);
			again++;
			continue;
		}
		seen.insert(((Obj *)o)->key);
	}
	rhashtable_walk_stop(&iter);
	rhashtable_walk_exit(&iter);
	EXPECT_EQ(again, 1);
	EXPECT_EQ(seen.size(), 80U);
	// The multiset and the set both have 80 members, so no entry was returned from both tables.
	EXPECT_EQ(std::set<u32>(seen.begin(), seen.end()).size(), 80U);
	for (u32 k = 0; k < 80; k += 3)
		ASSERT_EQ(t.remove(k), 0);
	t.check();
	release_worker(&t.ht);
	EXPECT_EQ(t.ht.tbl->future_tbl, nullptr);
	// 27 of the 80 keys were removed. The 53 left are more than 30 percent of 128, so the worker
	// does not shrink the table.
	EXPECT_EQ(tbl_size(&t.ht), 128U);
	t.check();
}

/* Big flat tables that cannot be had without blocking are nested; their
 * pages come as insertions need them. */
TEST(Rhashtable, NestedTableWhenMemoryIsShort)
{
	struct rhashtable_params p = kParams;
	// 768 times 4/3 is 1024, the starting size checked below.
	p.nelem_hint = 768;
	Table t(p);

	ASSERT_EQ(tbl_size(&t.ht), 1024U);
	hold_worker(&t.ht);
	{
		NoBigAtomicTables no_tables;
		for (u32 k = 0; k < 1100; k++)
			ASSERT_EQ(t.insert(k * 2654435761U), 0) << k;
	}
	struct bucket_table *future = t.ht.tbl->future_tbl;
	ASSERT_NE(future, nullptr);
	EXPECT_EQ(future->size, 2048U);
	// A page holds 512 bucket pointers, so 2048 buckets need 4 pages, and 2 bits of the hash
	// select among them.
	EXPECT_EQ(future->nest, 2U);
	t.check();
	for (u32 k = 0; k < 1100; k += 5)
		ASSERT_EQ(t.remove(k * 2654435761U), 0);
	t.check();

	/* The worker moves everything on and replaces the nested table by a
	 * flat one. */
	release_worker(&t.ht);
	release_worker(&t.ht);
	// The 880 remaining entries are about 43 percent of 2048, so neither growth nor shrinking
	// changes the size.
	EXPECT_EQ(tbl_size(&t.ht), 2048U);
	EXPECT_EQ(t.ht.tbl->nest, 0U);
	EXPECT_EQ(t.ht.tbl->future_tbl, nullptr);
	t.check();
}

TEST(Rhashtable, NestedBucketLookupOfAbsentPages)
{
	struct rhashtable_params p = kParams;
	p.nelem_hint = 768;
	Table t(p);

	hold_worker(&t.ht);
	{
		NoBigAtomicTables no_tables;
		// The first 1025 entries go into the old table; only then is it past 100 percent, and the
		// 1026th is placed in the new nested one.
		for (u32 k = 0; k < 1026; k++)
			ASSERT_EQ(t.insert(k), 0);
	}
	struct bucket_table *nested = t.ht.tbl->future_tbl;
	ASSERT_NE(nested, nullptr);
	ASSERT_NE(nested->nest, 0U);
	/* One entry went in, so one page exists below the top. */
	unsigned int absent = 0;
	for (unsigned int h = 0; h < nested->size; h++) {
		if (!__rht_bucket_nested(nested, h)) {
			absent++;
			// Where the page is absent, this variant returns a readable empty bucket instead of
			// null, so readers need no special case.
			EXPECT_NE(rht_bucket_nested(nested, h), nullptr);
			EXPECT_EQ(*rht_bucket_nested(nested, h), nullptr);
		}
	}
	// The single page covers 512 of the 2048 buckets, which leaves 1536 absent.
	EXPECT_EQ(absent, nested->size - 512);
	EXPECT_NE(rht_bucket_nested_insert(&t.ht, nested, 1), nullptr);
	// The insert variant adds the page when needed; asked again, it must return the same bucket
	// and not a fresh page.
	EXPECT_EQ(__rht_bucket_nested(nested, 1), rht_bucket_nested_insert(&t.ht, nested, 1));
	t.check();
}

TEST(Rhashtable, RandomOperationsMatchAModel)
{
	// The fixed seed makes a failing step number repeatable.
	std::mt19937 rng(98);
	Table t;
	bool held = false;

	for (int step = 0; step < 20000; step++) {
		u32 key = rng() % 3000;
		unsigned int op = rng() % 100;
		bool present = t.objs.count(key);

		// Inserts outweigh removals 54 to 39, so the load climbs and then levels off near 0.54 /
		// 0.93 of the keys, about 1740 of 3000.
		if (op < 54) {
			ASSERT_EQ(t.insert(key), present ? -EEXIST : 0);
		} else if (op < 93) {
			if (present) {
				ASSERT_EQ(t.remove(key), 0);
			}
		} else if (op < 98) {
			// The map is indexed only for a present key, as indexing an absent one would add an
			// empty entry to the model.
			ASSERT_EQ(rhashtable_lookup_fast(&t.ht, &key, kParams), present ? t.objs[key].get() : nullptr);
		} else {
			/* Stretches with the worker held leave future tables
			 * attached, so inserts, removals and lookups span two
			 * or more tables until it runs. */
			if (held)
				release_worker(&t.ht);
			else
				hold_worker(&t.ht);
			held = !held;
		}
		// The structure is verified after every step, so a failure points at the operation that
		// caused it; the fuller check() runs only now and then.
		ASSERT_EQ(chain_faults(&t.ht), "") << "step " << step;
		if (step % 997 == 0)
			t.check();
	}
	t.check();
	if (held)
		release_worker(&t.ht);
	/* The table follows the load down as well as up. */
	while (!t.objs.empty())
		ASSERT_EQ(t.remove(t.objs.begin()->first), 0);
	// Four is the smallest size a table takes when min_size is not set.
	EXPECT_EQ(tbl_size(&t.ht), 4U);
}

TEST(Rhashtable, RandomListOperationsMatchAModel)
{
	std::mt19937 rng(1161);
	struct rhltable hlt;
	/* Per key, its elements newest first. */
	std::map<u32, std::vector<ListObj *>> model;
	// Keeps removed elements alive to the end of the test, so that a second removal of the same
	// node still reads valid memory.
	std::vector<std::unique_ptr<ListObj>> pool;
	bool held = false;
	int next_id = 0;
	auto listed = [&](u32 key) {
		std::vector<ListObj *> v;
		rcu_read_lock();
		for (struct rhlist_head *l = rhltable_lookup(&hlt, &key, kListParams); l; l = l->next)
			v.push_back(container_of(l, ListObj, node));
		rcu_read_unlock();
		return v;
	};

	ASSERT_EQ(rhltable_init(&hlt, &kListParams), 0);
	for (int step = 0; step < 8000; step++) {
		u32 key = rng() % 400;
		unsigned int op = rng() % 100;
		// Creates an empty list for a new key. It is dropped again at the end of the step if still
		// empty, because model.size() has to equal the number of keys in the table.
		auto &elems = model[key];

		if (op < 50) {
			pool.push_back(std::make_unique<ListObj>());
			ListObj *o = pool.back().get();
			o->key = key;
			o->id = next_id++;
			ASSERT_EQ(rhltable_insert(&hlt, &o->node, kListParams), 0);
			elems.insert(elems.begin(), o);
		} else if (op < 88) {
			if (!elems.empty()) {
				size_t i = rng() % elems.size();
				ASSERT_EQ(rhltable_remove(&hlt, &elems[i]->node, kListParams), 0);
				/* Gone once, it is not found a second time. */
				ASSERT_EQ(rhltable_remove(&hlt, &elems[i]->node, kListParams), -ENOENT);
				elems.erase(elems.begin() + i);
			}
		} else if (op < 97) {
			// Compares pointers in order, so a wrong position within the list fails as well as a
			// wrong member.
			ASSERT_EQ(listed(key), elems) << "key " << key;
		} else {
			if (held)
				release_worker(&hlt.ht);
			else
				hold_worker(&hlt.ht);
			held = !held;
		}
		if (elems.empty())
			model.erase(key);
		ASSERT_EQ(chain_faults(&hlt.ht), "") << "step " << step;
		ASSERT_EQ((size_t)atomic_read(&hlt.ht.nelems), model.size());
	}
	if (held)
		release_worker(&hlt.ht);
	for (auto &[key, elems] : model)
		ASSERT_EQ(listed(key), elems) << "key " << key;

	/* One walk returns every element exactly once. */
	std::multiset<int> expect;
	for (auto &[key, elems] : model)
		for (ListObj *e : elems)
			expect.insert(e->id);
	EXPECT_EQ(walk_ids(&hlt), expect);
	// Destroying the table does not free the elements; pool does that afterwards.
	rhltable_destroy(&hlt);
}

TEST(Rhashtable, FreeAndDestroyReachesEveryEntry)
{
	struct rhashtable ht;
	struct rhashtable_params p = kParams;
	int freed = 0;

	ASSERT_EQ(rhashtable_init(&ht, &p), 0);
	for (u32 k = 0; k < 300; k++) {
		// From the insertion on, the table holds the only pointer to the object, and the callback
		// below frees it.
		Obj *o = new Obj{k, {}};
		ASSERT_EQ(rhashtable_insert_fast(&ht, &o->node, kParams), 0);
	}
	rhashtable_free_and_destroy(
		&ht,
		[](void *ptr, void *arg) {
			// The node goes away with the object, so the table must have read the next pointer
			// before it makes this call.
			delete (Obj *)ptr;
			(*(int *)arg)++;
		},
		&freed);
	EXPECT_EQ(freed, 300);
}

TEST(Rhashtable, ObjectHashAndCompare)
{
	struct Named {
		const char *name;
		struct rhash_head node;
	};
	// Keys are strings of varying length, so key_len stays unset and the hashes measure the string
	// themselves. Both must give the same value for a key and for an object of that name, or
	// lookups would search the wrong bucket.
	struct rhashtable_params p = {
		.head_offset = offsetof(Named, node),
		.hashfn = [](const void *key, u32, u32 seed) { return jhash(key, strlen((const char *)key), seed); },
		.obj_hashfn = [](const void *obj, u32, u32 seed) {
			const char *n = ((const Named *)obj)->name;
			return jhash(n, strlen(n), seed);
		},
		.obj_cmpfn = [](struct rhashtable_compare_arg *arg, const void *obj) {
			// Zero means equal, as with strcmp.
			return strcmp((const char *)arg->key, ((const Named *)obj)->name);
		},
	};
	struct rhashtable ht;
	Named a = {"alpha", {}}, b = {"beta", {}}, a2 = {"alpha", {}};

	ASSERT_EQ(rhashtable_init(&ht, &p), 0);
	EXPECT_EQ(rhashtable_lookup_insert_key(&ht, a.name, &a.node, p), 0);
	EXPECT_EQ(rhashtable_lookup_insert_key(&ht, b.name, &b.node, p), 0);
	EXPECT_EQ(rhashtable_lookup_insert_key(&ht, a2.name, &a2.node, p), -EEXIST);
	// A separate array, so finding b shows that contents are compared and not addresses.
	char key[] = "beta";
	EXPECT_EQ(rhashtable_lookup_fast(&ht, key, p), &b);
	EXPECT_EQ(rhashtable_lookup_fast(&ht, "gamma", p), nullptr);
	rhashtable_destroy(&ht);
}

TEST(Jhash, BytesAgreeWithWordsAndEveryByteCounts)
{
	u32 w[8];
	u8 key[30];

	for (unsigned int i = 0; i < 8; i++)
		w[i] = 0x9e3779b9U * (i + 1);
	// An empty key is not mixed at all: the result is the start value plus the seed.
	EXPECT_EQ(jhash("", 0, 0), 0xdeadbeefU);
	EXPECT_EQ(jhash("", 0, 7), 0xdeadbeefU + 7);
	/* On this little-endian machine 4n bytes are n words. */
	for (u32 n = 0; n <= 8; n++) {
		EXPECT_EQ(jhash(w, 4 * n, 11), jhash2(w, n, 11)) << n;
		EXPECT_EQ(rhashtable_jhash2(w, n, 11), jhash2(w, n, 11)) << n;
	}
	/* Lengths across the 12-byte rounds: no byte of the key is lost. */
	for (u32 len = 1; len <= sizeof(key); len++) {
		// Refilled for each length, because the previous pass leaves one byte changed.
		memset(key, 0x5a, sizeof(key));
		u32 base = jhash(key, len, 0);
		for (u32 i = 0; i < len; i++) {
			key[i] ^= 1;
			EXPECT_NE(jhash(key, len, 0), base) << len << " " << i;
			key[i] ^= 1;
		}
		// Below 30 this flips key[len], the first byte past the key, which must not affect the
		// hash. At 30 there is no such byte, so the index stays at 29 and the comparison is
		// skipped.
		key[len - 1 + (len < sizeof(key))] ^= 0xff;
		if (len < sizeof(key)) {
			EXPECT_EQ(jhash(key, len, 0), base) << len;
		}
	}
}

TEST(BucketSpinlocks, CountFollowsCpusAndLimit)
{
	struct cpumask saved = __cpu_possible_mask;
	struct Case {
		unsigned int cpus, mult;
		size_t max;
		// The lesser of processors times mult and max, with processors capped at 64: 8 * 4 = 32,
		// limited to 16 in the second row, and 100 counts as 64 in the third. A mult of 0 leaves
		// max alone.
		unsigned int count;
	} cases[] = {{8, 4, 1024, 32}, {8, 4, 16, 16}, {100, 1, 1024, 64}, {8, 0, 256, 256}};

	for (auto &c : cases) {
		spinlock_t *locks = nullptr;
		unsigned int mask = 0;

		cpumask_clear(&__cpu_possible_mask);
		for (unsigned int cpu = 0; cpu < c.cpus && cpu < nr_cpu_ids; cpu++)
			set_cpu_possible(cpu, true);
		// A row needing more processors than this build can represent is skipped.
		if (num_possible_cpus() < c.cpus)
			continue;
		ASSERT_EQ(alloc_bucket_spinlocks(&locks, &mask, c.max, c.mult, GFP_KERNEL), 0);
		EXPECT_EQ(mask, c.count - 1);
		// Taking each lock shows that the array really has mask + 1 locks and that they start out
		// unlocked.
		for (unsigned int i = 0; i <= mask; i++)
			EXPECT_TRUE(spin_trylock(&locks[i]));
		free_bucket_spinlocks(locks);
	}
	// The map is global, so later tests would otherwise run with the processor count of the last
	// row.
	__cpu_possible_mask = saved;
	AllocFailures fail(0, 1);
	spinlock_t *locks = nullptr;
	unsigned int mask = 0;
	EXPECT_EQ(alloc_bucket_spinlocks(&locks, &mask, 64, 0, GFP_KERNEL), -ENOMEM);
}

} // namespace rhashtable_test
