// The device-number map: the most specific range wins, equal ranges give
// the newest, chains shared by majors 255 apart keep them apart, and the
// catch-all probe runs only for numbers nothing covers.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include <korvu/kdev_t.h>
#include <korvu/kobj_map.h>
#include <korvu/kobject.h>
#include <korvu/mutex.h>

namespace map_test {

namespace {

// Probes return the address of their mapping's tag, so a lookup's result
// says which mapping served it.
struct Tag {
	struct kobject kobj;
};

struct kobject *tag_probe(dev_t, int *, void *data) { return &((Tag *)data)->kobj; }

DEFINE_MUTEX(map_lock);

struct Map : testing::Test {
	static inline Map *running;
	// One map for the program, so that nothing of it counts as leaked;
	// each test unmaps what it mapped.
	static inline struct kobj_map *map;
	int base_calls = 0;
	// What the catch-all does when called: map this range, as a module
	// loaded for the number would.
	dev_t load_dev = 0;
	unsigned long load_range = 0;
	Tag loaded;

	static struct kobject *base(dev_t, int *, void *)
	{
		Map *m = running;

		m->base_calls++;
		if (m->load_range)
			kobj_map(m->map, m->load_dev, m->load_range, nullptr, tag_probe, nullptr,
				 &m->loaded);
		return nullptr;
	}

	void SetUp() override
	{
		running = this;
		if (!map)
			map = kobj_map_init(base, &map_lock);
		ASSERT_NE(map, nullptr);
	}

	struct kobject *lookup(dev_t dev, int *index = nullptr)
	{
		int idx = -1;
		struct kobject *k = kobj_lookup(map, dev, &idx);

		if (index)
			*index = idx;
		return k;
	}
};

TEST_F(Map, MajorsSharingAChainStayApart)
{
	Tag five, far;

	ASSERT_EQ(kobj_map(map, MKDEV(260, 0), 16, nullptr, tag_probe, nullptr, &far), 0);
	ASSERT_EQ(kobj_map(map, MKDEV(5, 0), 16, nullptr, tag_probe, nullptr, &five), 0);
	int idx;
	EXPECT_EQ(lookup(MKDEV(5, 1), &idx), &five.kobj);
	EXPECT_EQ(idx, 1);
	EXPECT_EQ(lookup(MKDEV(260, 1)), &far.kobj);
	kobj_unmap(map, MKDEV(5, 0), 16);
	EXPECT_EQ(lookup(MKDEV(5, 1)), nullptr);
	EXPECT_EQ(lookup(MKDEV(260, 3)), &far.kobj);
	kobj_unmap(map, MKDEV(260, 0), 16);
}

TEST_F(Map, SmallestRangeFirstAndNewestAmongEquals)
{
	Tag wide, narrow, older, newer;

	ASSERT_EQ(kobj_map(map, MKDEV(4, 0), 64, nullptr, tag_probe, nullptr, &wide), 0);
	ASSERT_EQ(kobj_map(map, MKDEV(4, 0), 1, nullptr, tag_probe, nullptr, &narrow), 0);
	ASSERT_EQ(kobj_map(map, MKDEV(4, 8), 4, nullptr, tag_probe, nullptr, &older), 0);
	ASSERT_EQ(kobj_map(map, MKDEV(4, 8), 4, nullptr, tag_probe, nullptr, &newer), 0);

	int idx;
	const struct {
		dev_t dev;
		Tag *want;
		int index;
	} cases[] = {
		{MKDEV(4, 0), &narrow, 0}, {MKDEV(4, 5), &wide, 5},   {MKDEV(4, 9), &newer, 1},
		{MKDEV(4, 63), &wide, 63}, {MKDEV(4, 64), nullptr, 0},
	};
	for (const auto &c : cases) {
		struct kobject *k = lookup(c.dev, &idx);
		EXPECT_EQ(k, c.want ? &c.want->kobj : nullptr) << MINOR(c.dev);
		if (c.want) {
			EXPECT_EQ(idx, c.index) << MINOR(c.dev);
		}
	}
	// Unmapping equal ranges takes the newest first.
	kobj_unmap(map, MKDEV(4, 8), 4);
	EXPECT_EQ(lookup(MKDEV(4, 9)), &older.kobj);
	kobj_unmap(map, MKDEV(4, 8), 4);
	EXPECT_EQ(lookup(MKDEV(4, 9)), &wide.kobj);
	kobj_unmap(map, MKDEV(4, 0), 1);
	kobj_unmap(map, MKDEV(4, 0), 64);
	EXPECT_EQ(lookup(MKDEV(4, 0)), nullptr);
}

TEST_F(Map, ARangeAcrossMajorsIsFoundInEachAndUnmappedFromAll)
{
	Tag span;
	dev_t first = MKDEV(7, MINORMASK - 1);
	unsigned long range = 2 + (1UL << MINORBITS) + 2; // the end of 7, all of 8, two of 9

	ASSERT_EQ(kobj_map(map, first, range, nullptr, tag_probe, nullptr, &span), 0);
	for (dev_t dev : {MKDEV(7, MINORMASK), MKDEV(8, 0), MKDEV(8, 12345), MKDEV(9, 1)})
		EXPECT_EQ(lookup(dev), &span.kobj) << MAJOR(dev) << ":" << MINOR(dev);
	int idx;
	EXPECT_EQ(lookup(MKDEV(9, 1), &idx), &span.kobj);
	EXPECT_EQ(idx, (int)(MKDEV(9, 1) - first));
	EXPECT_EQ(lookup(MKDEV(9, 2)), nullptr);
	EXPECT_EQ(lookup(MKDEV(7, MINORMASK - 2)), nullptr);

	kobj_unmap(map, first, range);
	for (dev_t dev : {MKDEV(7, MINORMASK), MKDEV(8, 0), MKDEV(9, 1)})
		EXPECT_EQ(lookup(dev), nullptr);
}

TEST_F(Map, CatchAllRunsOnceAndWhatItMapsServesTheRetry)
{
	Tag wide;

	// Nothing covers 30:1: one catch-all call, no result.
	EXPECT_EQ(lookup(MKDEV(30, 1)), nullptr);
	EXPECT_EQ(base_calls, 1);

	// A number that some range covers never reaches the catch-all.
	ASSERT_EQ(kobj_map(map, MKDEV(30, 0), 4, nullptr, tag_probe, nullptr, &wide), 0);
	EXPECT_EQ(lookup(MKDEV(30, 1)), &wide.kobj);
	EXPECT_EQ(base_calls, 1);

	// The catch-all "loads a module" that maps the number: the second
	// walk finds it.
	load_dev = MKDEV(31, 0);
	load_range = 1;
	EXPECT_EQ(lookup(MKDEV(31, 0)), &loaded.kobj);
	EXPECT_EQ(base_calls, 2);
	kobj_unmap(map, MKDEV(31, 0), 1);
	kobj_unmap(map, MKDEV(30, 0), 4);
}

// A probe whose lock refuses (its object is going away), or whose get
// finds nothing, ends the search: a wider range is not asked instead, nor
// the catch-all; a narrower one added meanwhile would be.
TEST_F(Map, RefusedOrEmptyProbesEndTheSearch)
{
	Tag wide, refusing;
	auto refuse = [](dev_t, void *) { return -1; };
	auto empty = [](dev_t, int *, void *) -> struct kobject * { return nullptr; };

	ASSERT_EQ(kobj_map(map, MKDEV(40, 0), 256, nullptr, tag_probe, nullptr, &wide), 0);
	ASSERT_EQ(kobj_map(map, MKDEV(40, 0), 1, nullptr, tag_probe, refuse, &refusing), 0);
	ASSERT_EQ(kobj_map(map, MKDEV(40, 1), 1, nullptr, empty, nullptr, nullptr), 0);
	EXPECT_EQ(lookup(MKDEV(40, 0)), nullptr);
	EXPECT_EQ(lookup(MKDEV(40, 1)), nullptr);
	EXPECT_EQ(lookup(MKDEV(40, 2)), &wide.kobj);
	EXPECT_EQ(base_calls, 0);
	kobj_unmap(map, MKDEV(40, 1), 1);
	kobj_unmap(map, MKDEV(40, 0), 1);
	kobj_unmap(map, MKDEV(40, 0), 256);
}

TEST_F(Map, AnEmptyRangeMapsNothing)
{
	Tag t;

	EXPECT_EQ(kobj_map(map, MKDEV(50, 0), 0, nullptr, tag_probe, nullptr, &t), 0);
	EXPECT_EQ(lookup(MKDEV(50, 0)), nullptr);
}

// Random mappings and removals over a few majors, some 255 apart, checked
// after every step against the rule written plainly: the smallest range
// that contains the number, the newest among equals.
TEST_F(Map, RandomOperationsMatchAModel)
{
	struct Entry {
		dev_t dev;
		unsigned long range;
		Tag *tag;
	};
	std::vector<Entry> model; // oldest first
	std::vector<Tag> tags(400);
	std::mt19937 rng(1234);
	const unsigned int majors[] = {3, 258, 513, 4};
	auto pick_dev = [&] {
		return MKDEV(majors[rng() % 4], rng() % 8 == 0 ? MINORMASK - rng() % 4 : rng() % 32);
	};
	auto expected = [&](dev_t dev) -> struct kobject * {
		const Entry *best = nullptr;
		for (const Entry &e : model)
			if (e.dev <= dev && dev - e.dev < e.range && (!best || e.range <= best->range))
				best = &e;
		return best ? &best->tag->kobj : nullptr;
	};

	for (size_t step = 0; step < tags.size(); step++) {
		if (model.empty() || rng() % 3) {
			dev_t dev = pick_dev();
			unsigned long range = 1 + rng() % (rng() % 4 ? 16 : 2 * (1UL << MINORBITS));
			ASSERT_EQ(kobj_map(map, dev, range, nullptr, tag_probe, nullptr, &tags[step]),
				  0);
			model.push_back({dev, range, &tags[step]});
		} else {
			// Remove the newest mapping with the chosen bounds.
			Entry victim = model[rng() % model.size()];
			for (size_t i = model.size(); i-- > 0;)
				if (model[i].dev == victim.dev && model[i].range == victim.range) {
					model.erase(model.begin() + i);
					break;
				}
			kobj_unmap(map, victim.dev, victim.range);
		}
		for (int probe = 0; probe < 16; probe++) {
			dev_t dev = pick_dev();
			ASSERT_EQ(lookup(dev), expected(dev))
				<< "step " << step << " dev " << MAJOR(dev) << ":" << MINOR(dev);
		}
	}
	for (const Entry &e : model)
		kobj_unmap(map, e.dev, e.range);
}

} // namespace

} // namespace map_test
