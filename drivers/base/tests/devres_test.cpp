// Managed device resources: release order, groups (nested, open, partly
// overlapping), lookups and the devm_ allocators.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <host/log_capture.h>
#include <korvu/device.h>
#include <korvu/device/devres.h>
#include <korvu/errno.h>
#include <korvu/slab.h>
#include <korvu/spinlock.h>

namespace devres_test {

namespace {

std::vector<std::string> released;

/* A resource that notes its name when released. */
struct named {
	char name[8];
};

void named_release(struct device *, void *res) { released.push_back(((named *)res)->name); }

int named_match(struct device *, void *res, void *data)
{
	return std::string(((named *)res)->name) == (const char *)data;
}

struct Device {
	struct device dev = {};
	Device()
	{
		spin_lock_init(&dev.devres_lock);
		INIT_LIST_HEAD(&dev.devres_head);
		dev.numa_node = -1;
		released.clear();
	}
	~Device() { devres_release_all(&dev); }
	struct device *p() { return &dev; }
};

named *add_named(struct device *dev, const char *name)
{
	auto *r = (named *)devres_alloc(named_release, sizeof(named), GFP_KERNEL);
	EXPECT_NE(r, nullptr);
	strncpy(r->name, name, sizeof(r->name) - 1);
	devres_add(dev, r);
	return r;
}

using Log = std::vector<std::string>;

} // namespace

TEST(Devres, ReleaseAllUndoesNewestFirst)
{
	Device d;

	EXPECT_EQ(devres_release_all(d.p()), 0);
	add_named(d.p(), "A");
	add_named(d.p(), "B");
	add_named(d.p(), "C");
	EXPECT_EQ(devres_release_all(d.p()), 3);
	EXPECT_EQ(released, (Log{"C", "B", "A"}));
	/* The list may be used again by a later driver. */
	EXPECT_EQ(devres_release_all(d.p()), 0);
	add_named(d.p(), "D");
	EXPECT_EQ(devres_release_all(d.p()), 1);
}

TEST(Devres, NeverInitialisedListIsRefused)
{
	struct device dev = {};
	LogCapture log;

	EXPECT_EQ(devres_release_all(&dev), -ENODEV);
	EXPECT_NE(log.text().find("WARNING"), std::string::npos);
}

/* One scripted case of group operations: "o<g>" opens group g (ids 1 and
 * 2), "c<g>" closes it, "a<x>" adds resource x; then the target group is
 * released (0: release everything), or removed when remove is set. */
struct GroupCase {
	const char *what;
	std::vector<std::string> script;
	int target;
	bool remove;
	int count;
	Log first;
	Log rest; /* what a final release-all frees */
};

class Groups : public ::testing::TestWithParam<GroupCase> {};

TEST_P(Groups, ReleaseWhatTheGroupBrackets)
{
	const GroupCase &c = GetParam();
	static int ids[3];
	Device d;

	for (const std::string &op : c.script) {
		int g = op[1] - '0';

		switch (op[0]) {
		case 'o':
			ASSERT_EQ(devres_open_group(d.p(), &ids[g], GFP_KERNEL), &ids[g]);
			break;
		case 'c':
			devres_close_group(d.p(), &ids[g]);
			break;
		case 'a':
			add_named(d.p(), op.c_str() + 1);
			break;
		}
	}

	if (c.remove) {
		devres_remove_group(d.p(), &ids[c.target]);
		EXPECT_EQ(released, Log{}) << c.what;
	} else {
		EXPECT_EQ(devres_release_group(d.p(), &ids[c.target]), c.count) << c.what;
		EXPECT_EQ(released, c.first) << c.what;
	}
	released.clear();
	devres_release_all(d.p());
	EXPECT_EQ(released, c.rest) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
	Devres, Groups,
	::testing::Values(
		GroupCase{"inner group only", {"o1", "aA", "o2", "aB", "c2", "aC", "c1"}, 2, false, 1,
			  {"B"}, {"C", "A"}},
		GroupCase{"outer group takes the inner one", {"o1", "aA", "o2", "aB", "c2", "aC", "c1"},
			  1, false, 3, {"C", "B", "A"}, {}},
		GroupCase{"open group takes all after it", {"aZ", "o1", "aA", "o2", "aB"}, 1, false, 2,
			  {"B", "A"}, {"Z"}},
		GroupCase{"groups overlapping in part", {"o1", "aA", "o2", "aB", "c1", "aC", "c2"}, 1,
			  false, 2, {"B", "A"}, {"C"}},
		GroupCase{"then the other one", {"o1", "aA", "o2", "aB", "c1", "aC", "c2"}, 2, false, 2,
			  {"C", "B"}, {"A"}},
		GroupCase{"removed group keeps its resources",
			  {"o1", "aA", "o2", "aB", "c2", "aC", "c1"}, 1, true, 0, {}, {"C", "B", "A"}}));

TEST(Devres, NullIdsNameTheNewestOpenGroup)
{
	Device d;

	void *g1 = devres_open_group(d.p(), nullptr, GFP_KERNEL);
	ASSERT_NE(g1, nullptr);
	add_named(d.p(), "A");
	void *g2 = devres_open_group(d.p(), nullptr, GFP_KERNEL);
	ASSERT_NE(g2, nullptr);
	EXPECT_NE(g1, g2);
	add_named(d.p(), "B");
	devres_close_group(d.p(), nullptr); /* closes g2 */
	add_named(d.p(), "C");
	devres_close_group(d.p(), nullptr); /* closes g1 */
	add_named(d.p(), "D");

	EXPECT_EQ(devres_release_group(d.p(), g2), 1);
	EXPECT_EQ(released, Log{"B"});
	released.clear();
	EXPECT_EQ(devres_release_group(d.p(), g1), 2);
	EXPECT_EQ(released, (Log{"C", "A"}));
}

TEST(Devres, MissingGroupWarnsUnlessTheListIsEmpty)
{
	static int id;
	Device d;
	{
		LogCapture log;

		EXPECT_EQ(devres_release_group(d.p(), &id), 0);
		EXPECT_EQ(log.text().find("WARNING"), std::string::npos);
	}
	add_named(d.p(), "A");
	LogCapture log;
	EXPECT_EQ(devres_release_group(d.p(), &id), 0);
	devres_close_group(d.p(), &id);
	devres_remove_group(d.p(), &id);
	EXPECT_NE(log.text().find("WARNING"), std::string::npos);
	EXPECT_EQ(released, Log{});
}

TEST(Devres, LookupsTakeTheNewestMatch)
{
	Device d;
	named *a1 = add_named(d.p(), "A");
	named *b = add_named(d.p(), "B");
	named *a2 = add_named(d.p(), "A");

	EXPECT_EQ(devres_find(d.p(), named_release, nullptr, nullptr), a2);
	EXPECT_EQ(devres_find(d.p(), named_release, named_match, (void *)"B"), b);
	EXPECT_EQ(devres_find(d.p(), named_release, named_match, (void *)"Q"), nullptr);

	/* Another of a kind already there: the new one is freed. */
	auto *fresh = (named *)devres_alloc(named_release, sizeof(named), GFP_KERNEL);
	EXPECT_EQ(devres_get(d.p(), fresh, named_match, (void *)"B"), b);
	fresh = (named *)devres_alloc(named_release, sizeof(named), GFP_KERNEL);
	strcpy(fresh->name, "N");
	EXPECT_EQ(devres_get(d.p(), fresh, named_match, (void *)"N"), fresh);

	EXPECT_EQ(devres_remove(d.p(), named_release, named_match, (void *)"A"), a2);
	devres_free(a2);
	EXPECT_EQ(devres_destroy(d.p(), named_release, named_match, (void *)"B"), 0);
	EXPECT_EQ(devres_destroy(d.p(), named_release, named_match, (void *)"B"), -ENOENT);
	EXPECT_EQ(released, Log{});
	EXPECT_EQ(devres_release(d.p(), named_release, named_match, (void *)"A"), 0);
	EXPECT_EQ(released, Log{"A"});
	EXPECT_EQ(devres_release(d.p(), named_release, named_match, (void *)"A"), -ENOENT);
	(void)a1;
	released.clear();
	EXPECT_EQ(devres_release_all(d.p()), 1);
	EXPECT_EQ(released, Log{"N"});
}

TEST(Devres, ForEachVisitsMatchingNewestFirst)
{
	Device d;
	add_named(d.p(), "A");
	add_named(d.p(), "B");
	add_named(d.p(), "A");
	Log seen;

	devres_for_each_res(d.p(), named_release, named_match, (void *)"A",
			    [](struct device *, void *res, void *data) {
				    ((Log *)data)->push_back(((named *)res)->name);
			    },
			    &seen);
	EXPECT_EQ(seen, (Log{"A", "A"}));
}

TEST(DevmKmalloc, ZeroSizeAndUnmanagedPointersAddNothing)
{
	Device d;
	static const char text[] = "constant";

	EXPECT_EQ(devm_kmalloc(d.p(), 0, GFP_KERNEL), ZERO_SIZE_PTR);
	LogCapture log;
	devm_kfree(d.p(), nullptr);
	devm_kfree(d.p(), ZERO_SIZE_PTR);
	EXPECT_EQ(devm_kstrdup_const(d.p(), text, GFP_KERNEL), text);
	devm_kfree(d.p(), text);
	EXPECT_EQ(log.text().find("WARNING"), std::string::npos);
	EXPECT_EQ(devres_release_all(d.p()), 0);
}

TEST(DevmKmalloc, MemoryIsAlignedAndGoesWithTheDevice)
{
	Device d;

	for (size_t size : {1, 3, 8, 100, 4000}) {
		void *p = devm_kzalloc(d.p(), size, GFP_KERNEL);

		ASSERT_NE(p, nullptr);
		EXPECT_EQ((uintptr_t)p % 8, 0u);
		EXPECT_EQ(((unsigned char *)p)[size - 1], 0);
	}
	char *s = devm_kasprintf(d.p(), GFP_KERNEL, "%s-%d", "dev", 42);
	EXPECT_STREQ(s, "dev-42");
	devm_kfree(d.p(), s);
	EXPECT_EQ(devres_release_all(d.p()), 5);
}

TEST(DevmKmalloc, FreeingSomethingElseWarns)
{
	Device d, other;
	void *p = devm_kmalloc(other.p(), 16, GFP_KERNEL);
	LogCapture log;

	devm_kfree(d.p(), p);
	EXPECT_NE(log.text().find("WARNING"), std::string::npos);
	EXPECT_EQ(devres_release_all(other.p()), 1);
}

TEST(DevmKrealloc, GrowsInPlaceOrMovesKeepingTheReleaseOrder)
{
	Device d;

	add_named(d.p(), "before");
	auto *p = (char *)devm_kmalloc(d.p(), 10, GFP_KERNEL);
	ASSERT_NE(p, nullptr);
	memcpy(p, "0123456789", 10);
	add_named(d.p(), "after");

	/* Within what the allocator really handed out: the same memory. */
	EXPECT_EQ(devm_krealloc(d.p(), p, 12, GFP_KERNEL), p);

	auto *q = (char *)devm_krealloc(d.p(), p, 5000, GFP_KERNEL);
	ASSERT_NE(q, nullptr);
	EXPECT_NE(q, p);
	EXPECT_EQ(memcmp(q, "0123456789", 10), 0);

	/* The moved memory is still released between the two others. */
	EXPECT_EQ(devm_krealloc(d.p(), q, 0, GFP_KERNEL), ZERO_SIZE_PTR);
	EXPECT_EQ(devm_krealloc(d.p(), nullptr, 7, GFP_KERNEL) != nullptr, true);
	EXPECT_EQ(devres_release_all(d.p()), 3);
	EXPECT_EQ(released, (Log{"after", "before"}));
}

TEST(DevmKrealloc, MemoryOfAnotherDeviceIsLeftAlone)
{
	Device d, other;
	auto *p = (char *)devm_kmalloc(other.p(), 8, GFP_KERNEL);
	strcpy(p, "keep");
	LogCapture log;

	EXPECT_EQ(devm_krealloc(d.p(), p, 4096, GFP_KERNEL), nullptr);
	EXPECT_NE(log.text().find("Memory chunk not managed or managed by a different device."),
		  std::string::npos);
	EXPECT_STREQ(p, "keep");
	EXPECT_EQ(devres_release_all(other.p()), 1);
}

namespace {
std::vector<int> ran;
void note(void *data) { ran.push_back(*(int *)data); }
} // namespace

TEST(DevmAction, RemovedNotRunReleasedRunNow)
{
	Device d;
	static int one = 1, two = 2, three = 3;

	ran.clear();
	ASSERT_EQ(devm_add_action(d.p(), note, &one), 0);
	ASSERT_EQ(devm_add_action(d.p(), note, &two), 0);
	ASSERT_EQ(devm_add_action(d.p(), note, &three), 0);

	devm_remove_action(d.p(), note, &two);
	EXPECT_EQ(ran, std::vector<int>{});
	devm_release_action(d.p(), note, &one);
	EXPECT_EQ(ran, std::vector<int>{1});
	{
		LogCapture log;

		devm_release_action(d.p(), note, &one);
		EXPECT_NE(log.text().find("WARNING"), std::string::npos);
	}
	EXPECT_EQ(devres_release_all(d.p()), 1);
	EXPECT_EQ(ran, (std::vector<int>{1, 3}));
}

} // namespace devres_test
