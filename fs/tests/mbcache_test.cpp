// The metadata block cache: unique (key, value) pairs, which lookups see
// entries that are not reusable, deleting an entry someone holds, and
// second-chance trimming of touched and held entries.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include <korvu/errno.h>
#include <korvu/gfp_types.h>
#include <korvu/mbcache.h>

namespace mbcache_test {
namespace {

struct Cache : ::testing::Test {
	static void SetUpTestSuite() { ASSERT_EQ(mbcache_init(), 0); }
	struct mb_cache *c = nullptr;
	void SetUp() override { c = mb_cache_create(4); ASSERT_NE(c, nullptr); }
	void TearDown() override { mb_cache_destroy(c); }
};

TEST_F(Cache, PairsAreUniqueAndOnlyReusableOnesAreFound)
{
	EXPECT_EQ(mb_cache_entry_create(c, GFP_KERNEL, 5, 100, true), 0);
	EXPECT_EQ(mb_cache_entry_create(c, GFP_KERNEL, 5, 100, true), -EBUSY);
	EXPECT_EQ(mb_cache_entry_create(c, GFP_KERNEL, 5, 101, false), 0);
	EXPECT_EQ(mb_cache_entry_create(c, GFP_KERNEL, 5, 102, true), 0);
	/* Another key of the same bucket (4 bucket bits) is not found with 5. */
	u32 other = 6;
	while ((u32)(other * 0x61C88647u) >> 28 != (u32)(5 * 0x61C88647u) >> 28)
		other++;
	EXPECT_EQ(mb_cache_entry_create(c, GFP_KERNEL, other, 103, true), 0);
	EXPECT_EQ(mb_cache_entry_count(c), 4ul);

	std::vector<u64> found;
	for (struct mb_cache_entry *e = mb_cache_entry_find_first(c, 5); e; e = mb_cache_entry_find_next(c, e)) {
		EXPECT_EQ(e->e_key, 5u);
		found.push_back(e->e_value);
	}
	std::sort(found.begin(), found.end());
	EXPECT_EQ(found, (std::vector<u64>{100, 102}));

	struct mb_cache_entry *e = mb_cache_entry_get(c, 5, 101);
	ASSERT_NE(e, nullptr);
	EXPECT_EQ(atomic_read(&e->e_refcnt), 2);
	mb_cache_entry_put(c, e);
	EXPECT_EQ(mb_cache_entry_get(c, 5, 999), nullptr);
	EXPECT_EQ(mb_cache_entry_find_first(c, 6), nullptr);
}

TEST_F(Cache, AnEntryInUseIsReturnedInsteadOfDeleted)
{
	ASSERT_EQ(mb_cache_entry_create(c, GFP_KERNEL, 7, 1, true), 0);
	struct mb_cache_entry *other = mb_cache_entry_get(c, 7, 1);
	ASSERT_NE(other, nullptr);
	struct mb_cache_entry *mine = mb_cache_entry_delete_or_get(c, 7, 1);
	ASSERT_EQ(mine, other);
	EXPECT_EQ(atomic_read(&mine->e_refcnt), 3);
	mb_cache_entry_put(c, other);
	mb_cache_entry_wait_unused(mine); /* returns: only the cache and the test hold it */
	mb_cache_entry_put(c, mine);
	EXPECT_EQ(mb_cache_entry_delete_or_get(c, 7, 1), nullptr);
	EXPECT_EQ(mb_cache_entry_get(c, 7, 1), nullptr);
	EXPECT_EQ(mb_cache_entry_count(c), 0ul);
	EXPECT_EQ(mb_cache_entry_delete_or_get(c, 7, 1), nullptr);
}

TEST_F(Cache, TouchedEntriesSurviveOneTrimAndHeldOnesEvery)
{
	for (u32 k = 0; k < 8; k++)
		ASSERT_EQ(mb_cache_entry_create(c, GFP_KERNEL, k, k, true), 0);
	struct mb_cache_entry *held = mb_cache_entry_get(c, 1, 1);
	struct mb_cache_entry *touched = mb_cache_entry_get(c, 2, 2);
	mb_cache_entry_touch(c, touched);
	mb_cache_entry_put(c, touched);
	/* One pass over all eight: six go, the held and the touched stay. */
	EXPECT_EQ(mb_cache_shrink(c, 8), 6ul);
	EXPECT_EQ(mb_cache_entry_count(c), 2ul);
	/* The touched one had its second chance. */
	EXPECT_EQ(mb_cache_shrink(c, 8), 1ul);
	EXPECT_EQ(mb_cache_entry_get(c, 2, 2), nullptr);
	EXPECT_EQ(mb_cache_shrink(c, 8), 0ul);
	mb_cache_entry_put(c, held);
	EXPECT_EQ(mb_cache_shrink(c, 8), 1ul);
	EXPECT_EQ(mb_cache_entry_count(c), 0ul);
}

} // namespace
} // namespace mbcache_test
