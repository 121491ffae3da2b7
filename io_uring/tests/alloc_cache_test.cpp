// The ring's record cache: a ring that runs batch after batch of requests
// takes every record after the first batch from the cache, keeps no more
// than its bound, and frees what it holds at teardown (the leak checker
// sees any record lost).
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include <korvu/slab.h>

#include "../io_uring.h"

namespace alloc_cache_test {

namespace {

int freed;

void count_free(const void *entry)
{
	freed++;
	kfree(entry);
}

/* What a request's preparation does: the cache first, memory second. */
void *take(struct io_alloc_cache *cache, unsigned int *allocated)
{
	void *entry = io_alloc_cache_get(cache);

	if (!entry) {
		entry = kmalloc(160, GFP_KERNEL);
		(*allocated)++;
	}
	return entry;
}

/* Completion: back to the cache, or freed when it is full. */
void give_back(struct io_alloc_cache *cache, void *entry)
{
	if (!io_alloc_cache_put(cache, entry))
		kfree(entry);
}

} // namespace

// Depths below, at and above the bound: batches after the first allocate
// only what the cache could not keep, and reuse the first batch's records.
TEST(IoAllocCache, BatchesAfterTheFirstReuseRecords)
{
	struct Case {
		unsigned int depth;
		unsigned int kept;
	} cases[] = {{1, 1}, {32, 32}, {IO_ALLOC_CACHE_MAX, IO_ALLOC_CACHE_MAX}, {200, IO_ALLOC_CACHE_MAX}};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.depth);
		struct io_alloc_cache cache;
		unsigned int allocated = 0;
		std::set<void *> first;

		ASSERT_TRUE(io_alloc_cache_init(&cache, IO_ALLOC_CACHE_MAX));
		for (int batch = 0; batch < 50; batch++) {
			std::vector<void *> inflight;

			for (unsigned int i = 0; i < c.depth; i++)
				inflight.push_back(take(&cache, &allocated));
			if (batch == 0)
				first.insert(inflight.begin(), inflight.end());
			else
				for (unsigned int i = 0; i < c.kept; i++)
					EXPECT_TRUE(first.count(inflight[i])) << "batch " << batch << " record " << i;
			for (void *entry : inflight)
				give_back(&cache, entry);
			EXPECT_EQ(cache.nr_cached, c.kept);
			EXPECT_EQ(allocated, c.depth + (unsigned int)batch * (c.depth - c.kept));
		}
		freed = 0;
		io_alloc_cache_free(&cache, count_free);
		EXPECT_EQ(freed, (int)c.kept);
		EXPECT_EQ(cache.entries, nullptr);
		EXPECT_EQ(io_alloc_cache_get(&cache), nullptr);
		/* A torn-down cache keeps nothing more. */
		int spare;
		EXPECT_FALSE(io_alloc_cache_put(&cache, &spare));
	}
}

} // namespace alloc_cache_test
