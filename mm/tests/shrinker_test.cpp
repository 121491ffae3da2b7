/* Shrinker batching and carried-over work, and the LRU lists they walk.
 * A model cache records each scan call so the arithmetic of pressure,
 * batches and deferral is checked call by call. */
#include <gtest/gtest.h>

#include <vector>

#include <korvu/list_lru.h>
#include <korvu/shrinker.h>

namespace {

// Checks the exact amount of work shrink_slab() and the list_lru walk do. The shrinker fixture
// registers a shrinker whose private_data leads back to a model_cache: shrink_slab() asks count()
// for the size, then calls scan(), which records each nr_to_scan for the test to compare. The list
// fixture puts twenty items on one list_lru, and the status a walk callback returns decides
// whether an item stays, goes round again or leaves.
struct model_cache {
	unsigned long objects;
	bool stop;
	std::vector<unsigned long> calls;
};

model_cache *cache_of(struct shrinker *s) { return static_cast<model_cache *>(s->private_data); }

unsigned long count(struct shrinker *s, struct shrink_control *sc) { return cache_of(s)->objects; }

/* Scans without freeing, so the count stays the same between calls. */
unsigned long scan(struct shrinker *s, struct shrink_control *sc)
{
	model_cache *c = cache_of(s);
	// Tested before the call is recorded, so a refused scan leaves calls empty.
	if (c->stop)
		return SHRINK_STOP;
	c->calls.push_back(sc->nr_to_scan);
	return 0;
}

struct ShrinkerTest : testing::Test {
	model_cache cache{};
	struct shrinker *s = nullptr;

	void SetUp() override
	{
		s = shrinker_alloc(0, "model");
		ASSERT_NE(s, nullptr);
		s->count_objects = count;
		s->scan_objects = scan;
		// The shrinker points into the fixture, so TearDown must free it before cache goes away.
		s->private_data = &cache;
		shrinker_register(s);
	}
	void TearDown() override { shrinker_free(s); }
};

TEST_F(ShrinkerTest, LowPressureOnSmallCacheScansNothing)
{
	cache.objects = 1000;
	// 1000 >> 12 is 0, so there is no work to split into batches.
	shrink_slab(0, 0, nullptr, 12);
	EXPECT_TRUE(cache.calls.empty());
}

TEST_F(ShrinkerTest, FullPressureScansInBatchesAndDefersTheRest)
{
	cache.objects = 1000;
	shrink_slab(0, 0, nullptr, 0);
	/* 1000 >> 0 * 4 / 2 = 2000 wanted, capped at twice the cache. */
	ASSERT_EQ(cache.calls.size(), 15u);
	// 15 * 128 = 1920 of the 2000 wanted.
	for (unsigned long n : cache.calls)
		EXPECT_EQ(n, 128u);
	/* The 80 short of a batch are carried over. */
	EXPECT_EQ(atomic_long_read(&s->nr_deferred[0]), 80);
}

TEST_F(ShrinkerTest, SmallCacheIsScannedWhole)
{
	cache.objects = 50;
	// 50 * 4 / 2 = 100 is less than a batch of 128 but no less than the cache's 50 objects, so it
	// still runs, as one short call.
	shrink_slab(0, 0, nullptr, 0);
	ASSERT_EQ(cache.calls.size(), 1u);
	EXPECT_EQ(cache.calls[0], 100u);
}

TEST_F(ShrinkerTest, StopCarriesTheWorkOver)
{
	cache.objects = 1000;
	cache.stop = true;
	shrink_slab(0, 0, nullptr, 0);
	/* Nothing done: all 2000 deferred, capped at twice the cache. */
	EXPECT_EQ(atomic_long_read(&s->nr_deferred[0]), 2000);
	cache.stop = false;
	/* At priority 12 both the fresh share and 2000 >> 12 are 0: nothing
	 * runs and the carry is kept. */
	shrink_slab(0, 0, nullptr, 12);
	EXPECT_TRUE(cache.calls.empty());
	EXPECT_EQ(atomic_long_read(&s->nr_deferred[0]), 2000);
	/* At priority 1 the carry counts: (2000 >> 1) + 500 * 4 / 2. */
	shrink_slab(0, 0, nullptr, 1);
	ASSERT_FALSE(cache.calls.empty());
	// 1000 carried plus 1000 fresh makes 2000, of which 15 whole batches run: 1920. The earlier
	// calls recorded nothing, so the sum covers this one alone.
	unsigned long total = 0;
	for (unsigned long n : cache.calls)
		total += n;
	EXPECT_EQ(total, 1920u);
}

TEST_F(ShrinkerTest, EmptyCacheIsNotScanned)
{
	// A special return value of count(), not a number of objects: it must not enter the pressure
	// arithmetic.
	cache.objects = SHRINK_EMPTY;
	EXPECT_EQ(shrink_slab(0, 0, nullptr, 0), 0u);
	EXPECT_TRUE(cache.calls.empty());
}

TEST(ShrinkerRegistration, RegisteringAStaticShrinkerOnlyWarns)
{
	struct shrinker st = {};
	st.count_objects = count;
	st.scan_objects = scan;
	shrinker_register(&st);
	EXPECT_FALSE(st.flags & SHRINKER_REGISTERED);
	shrinker_free(nullptr);
}

struct item {
	struct list_head lru;
	int id;
};

// Here arg is an int that counts visits; the item keeps its place.
enum lru_status skip_all(struct list_head *, struct list_lru_one *, spinlock_t *, void *arg)
{
	++*static_cast<int *>(arg);
	return LRU_SKIP;
}

// Rotation sends the item to the tail, where the same walk can meet it again.
enum lru_status rotate_all(struct list_head *, struct list_lru_one *, spinlock_t *, void *arg)
{
	++*static_cast<int *>(arg);
	return LRU_ROTATE;
}

// Unlike the two callbacks above, arg is the list head that receives the taken items.
enum lru_status take_even(struct list_head *i, struct list_lru_one *l, spinlock_t *, void *arg)
{
	item *it = container_of(i, item, lru);
	if (it->id % 2)
		return LRU_SKIP;
	list_lru_isolate_move(l, i, static_cast<struct list_head *>(arg));
	// Must go with the move above: it tells the walk that the item has left, and the walk's result
	// counts it.
	return LRU_REMOVED;
}

struct ListLruTest : testing::Test {
	struct list_lru lru {};
	item items[20];

	void SetUp() override
	{
		ASSERT_EQ(list_lru_init(&lru), 0);
		for (int i = 0; i < 20; i++) {
			items[i].id = i;
			// An empty link is how add and delete tell that an item is on no list.
			INIT_LIST_HEAD(&items[i].lru);
			ASSERT_TRUE(list_lru_add(&lru, &items[i].lru, 0, nullptr));
		}
	}
	void TearDown() override
	{
		for (auto &it : items)
			list_lru_del(&lru, &it.lru, 0, nullptr);
		list_lru_destroy(&lru);
		list_lru_destroy(&lru);
	}
};

TEST_F(ListLruTest, AddAndDeleteAreIdempotent)
{
	// SetUp already added item 3, so the add reports no change and the count stays at 20.
	EXPECT_FALSE(list_lru_add(&lru, &items[3].lru, 0, nullptr));
	EXPECT_EQ(list_lru_count_one(&lru, 0, nullptr), 20u);
	EXPECT_TRUE(list_lru_del(&lru, &items[3].lru, 0, nullptr));
	EXPECT_FALSE(list_lru_del(&lru, &items[3].lru, 0, nullptr));
	EXPECT_EQ(list_lru_count_node(&lru, 0), 19u);
}

TEST_F(ListLruTest, BudgetBoundsTheWalk)
{
	int visits = 0;
	unsigned long budget = 10;
	// Each visit uses up one unit of budget, so 10 of the 20 items are seen. The result is 0
	// because skipped items are not isolated.
	EXPECT_EQ(list_lru_walk_one(&lru, 0, nullptr, skip_all, &visits, &budget), 0u);
	EXPECT_EQ(visits, 10);
	EXPECT_EQ(budget, 0u);
}

TEST_F(ListLruTest, RotatingWalkComesRoundAgain)
{
	int visits = 0;
	unsigned long budget = 50;
	// 50 visits over 20 items: two full rounds and half of a third.
	list_lru_walk_one(&lru, 0, nullptr, rotate_all, &visits, &budget);
	EXPECT_EQ(visits, 50);
}

TEST_F(ListLruTest, IsolatedItemsLeaveTheCounts)
{
	LIST_HEAD(dispose);
	unsigned long budget = 100;
	// Ids 0, 2 to 18 are taken, ten in all; the budget of 100 exceeds the list, so its end stops
	// the walk.
	EXPECT_EQ(list_lru_walk_one(&lru, 0, nullptr, take_even, &dispose, &budget), 10u);
	EXPECT_EQ(list_lru_count_one(&lru, 0, nullptr), 10u);
	EXPECT_EQ(list_lru_count_node(&lru, 0), 10u);
	int n = 0;
	struct list_head *pos;
	list_for_each(pos, &dispose)
	{
		EXPECT_EQ(container_of(pos, item, lru)->id % 2, 0);
		n++;
	}
	EXPECT_EQ(n, 10);
	/* Re-initialise the taken links so TearDown's deletes are no-ops. */
	while (!list_empty(&dispose))
		list_del_init(dispose.next);
}

} // namespace
