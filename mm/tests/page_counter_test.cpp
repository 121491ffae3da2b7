/* Hierarchical page counters: charges against per-level limits, the
 * protected-usage sums and effective protection, watermarks, limit
 * parsing, and the race between chargers and a limit being lowered. A
 * plain model of the tree checks random sequences of operations. */
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include <host/log_capture.h>
#include <korvu/errno.h>
#include <korvu/page_counter.h>

namespace page_counter_test {

/* A root, a middle counter and a leaf, each zeroed as its owner would be. */
struct Chain : testing::Test {
	struct page_counter root {}, mid {}, leaf {};

	void SetUp() override
	{
		page_counter_init(&root, nullptr, true);
		page_counter_init(&mid, &root, true);
		page_counter_init(&leaf, &mid, true);
	}
};

TEST_F(Chain, TryChargeFitsExactlyAtMaxAndFailsOnePageBeyond)
{
	struct page_counter *fail = nullptr;

	root.max = 10;
	ASSERT_TRUE(page_counter_try_charge(&leaf, 10, &fail));
	EXPECT_EQ(page_counter_read(&root), 10UL);
	EXPECT_FALSE(page_counter_try_charge(&leaf, 1, &fail));
	EXPECT_EQ(fail, &root);
	EXPECT_EQ(root.failcnt, 1UL);
	EXPECT_EQ(mid.failcnt, 0UL);
	EXPECT_EQ(leaf.failcnt, 0UL);
	EXPECT_EQ(page_counter_read(&leaf), 10UL);
	EXPECT_EQ(page_counter_read(&mid), 10UL);
	EXPECT_EQ(page_counter_read(&root), 10UL);
}

TEST_F(Chain, FailureInTheMiddleReportsItAndLeavesEveryLevelAsItWas)
{
	struct page_counter *fail = nullptr;

	mid.max = 5;
	page_counter_charge(&leaf, 3);
	EXPECT_FALSE(page_counter_try_charge(&leaf, 3, &fail));
	EXPECT_EQ(fail, &mid);
	EXPECT_EQ(page_counter_read(&leaf), 3UL);
	EXPECT_EQ(page_counter_read(&mid), 3UL);
	EXPECT_EQ(page_counter_read(&root), 3UL);
	/* A forced charge ignores the limit and may leave usage above it. */
	page_counter_charge(&leaf, 3);
	EXPECT_EQ(page_counter_read(&mid), 6UL);
	EXPECT_EQ(page_counter_read(&root), 6UL);
}

TEST_F(Chain, UnderflowWarnsOnceAndClampsToZero)
{
	LogCapture log;

	page_counter_charge(&leaf, 2);
	page_counter_uncharge(&leaf, 5);
	EXPECT_EQ(page_counter_read(&leaf), 0UL);
	EXPECT_EQ(page_counter_read(&mid), 0UL);
	EXPECT_EQ(page_counter_read(&root), 0UL);
	EXPECT_NE(log.text().find("page_counter underflow: -3 nr_pages=5"), std::string::npos) << log.text();
	page_counter_charge(&leaf, 1);
	EXPECT_EQ(page_counter_read(&root), 1UL);
}

TEST_F(Chain, SetMaxRefusesBelowUsageAndAcceptsExactUsage)
{
	page_counter_charge(&leaf, 7);
	EXPECT_EQ(page_counter_set_max(&leaf, 6), -EBUSY);
	EXPECT_EQ(leaf.max, (unsigned long)PAGE_COUNTER_MAX);
	EXPECT_EQ(page_counter_set_max(&leaf, 7), 0);
	EXPECT_EQ(leaf.max, 7UL);
}

TEST_F(Chain, WatermarkKeepsTheHighestUsageAfterTheLocalOneIsReset)
{
	page_counter_charge(&leaf, 9);
	page_counter_uncharge(&leaf, 6);
	page_counter_reset_watermark(&leaf);
	EXPECT_EQ(leaf.local_watermark, 3UL);
	EXPECT_EQ(leaf.watermark, 9UL);
	page_counter_charge(&leaf, 2);
	EXPECT_EQ(leaf.local_watermark, 5UL);
	EXPECT_EQ(leaf.watermark, 9UL);
	EXPECT_EQ(root.watermark, 9UL);
}

TEST_F(Chain, ProtectedUsageFollowsSettingsAndUsage)
{
	page_counter_charge(&leaf, 100);
	page_counter_set_min(&leaf, 40);
	page_counter_set_low(&leaf, 150);
	EXPECT_EQ(atomic_long_read(&mid.children_min_usage), 40);
	EXPECT_EQ(atomic_long_read(&mid.children_low_usage), 100);
	page_counter_uncharge(&leaf, 70);
	EXPECT_EQ(atomic_long_read(&mid.children_min_usage), 30);
	EXPECT_EQ(atomic_long_read(&mid.children_low_usage), 30);
	page_counter_set_min(&leaf, 0);
	EXPECT_EQ(atomic_long_read(&mid.children_min_usage), 0);
}

/* Swap-like trees keep no protection sums. */
TEST(PageCounterNoProtection, SumsStayZero)
{
	struct page_counter parent {}, child {};

	page_counter_init(&parent, nullptr, false);
	page_counter_init(&child, &parent, false);
	child.min = 10;
	page_counter_charge(&child, 5);
	EXPECT_EQ(atomic_long_read(&parent.children_min_usage), 0);
	page_counter_uncharge(&child, 5);
	EXPECT_EQ(atomic_long_read(&parent.children_min_usage), 0);
}

TEST(PageCounterMemparse, Table)
{
	struct Case {
		const char *text;
		int ret;
		unsigned long pages;
	} cases[] = {
		{"max", 0, (unsigned long)PAGE_COUNTER_MAX},
		{"1", 0, 0},
		{"4095", 0, 0},
		{"4096", 0, 1},
		{"4k", 0, 1},
		{"4K", 0, 1},
		{"1M", 0, 256},
		{"64M", 0, 16384},
		{"1G", 0, 262144},
		{"0x2000", 0, 2},
		{"10x", -EINVAL, 0},
		{"12q", -EINVAL, 0},
		{"Max", -EINVAL, 0},
		{"8E", 0, (unsigned long)PAGE_COUNTER_MAX},
	};

	for (const Case &c : cases) {
		unsigned long pages = 12345;
		int ret = page_counter_memparse(c.text, "max", &pages);

		EXPECT_EQ(ret, c.ret) << c.text;
		if (!ret) {
			EXPECT_EQ(pages, c.pages) << c.text;
		}
	}
}

/* A parent with protection p and two children: the first child's setting
 * and usage are the case's, its sibling claims the rest of the sum. */
struct ProtectionCase {
	const char *name;
	unsigned long parent_min;
	unsigned long child_min, child_usage;
	unsigned long sibling_min, sibling_usage;
	bool recursive;
	unsigned long want_emin;
};

class EffectiveProtection : public testing::TestWithParam<ProtectionCase> {};

TEST_P(EffectiveProtection, OfTheFirstChild)
{
	const ProtectionCase &c = GetParam();
	struct page_counter top {}, parent {}, child {}, sibling {};

	page_counter_init(&top, nullptr, true);
	page_counter_init(&parent, &top, true);
	page_counter_init(&child, &parent, true);
	page_counter_init(&sibling, &parent, true);
	page_counter_set_min(&parent, c.parent_min);
	page_counter_set_min(&child, c.child_min);
	page_counter_set_min(&sibling, c.sibling_min);
	page_counter_charge(&child, c.child_usage);
	page_counter_charge(&sibling, c.sibling_usage);

	/* Top-down, as reclaim does. */
	page_counter_calculate_protection(&top, &parent, c.recursive);
	page_counter_calculate_protection(&top, &child, c.recursive);
	EXPECT_EQ(parent.emin, c.parent_min);
	EXPECT_EQ(child.emin, c.want_emin);
}

INSTANTIATE_TEST_SUITE_P(
	Cases, EffectiveProtection,
	testing::Values(
		/* Siblings claim 300 under a parent afforded 100: scaled by 1/3. */
		ProtectionCase{"Overcommitted", 100, 150, 150, 150, 150, false, 50},
		/* Claims within the parent's protection are kept as they are. */
		ProtectionCase{"WithinParent", 400, 150, 150, 150, 150, false, 150},
		/* Protection is capped by the child's own usage. */
		ProtectionCase{"CappedByUsage", 400, 150, 60, 150, 150, false, 60},
		/* A child without a setting of its own gets nothing... */
		ProtectionCase{"NoSettingPlain", 300, 0, 100, 0, 100, false, 0},
		/* ...unless protection is recursive: then its share of what the
		 * parent has unclaimed, by unprotected usage (300 * 100 / 200). */
		ProtectionCase{"NoSettingRecursive", 300, 0, 100, 0, 100, true, 150},
		/* Recursive: its own 50, and of the unclaimed 200 the share of
		 * its 50 unprotected pages among 150 (200 * 50 / 150). */
		ProtectionCase{"RecursiveShare", 300, 50, 100, 50, 150, true, 116}),
	[](const testing::TestParamInfo<ProtectionCase> &info) { return std::string(info.param.name); });

/* A model tree: the same operations on plain numbers, and after each one
 * every counter's usage and protection sums must agree with it. */
TEST(PageCounterModel, RandomOperationsOnATreeMatchTheModel)
{
	constexpr int N = 5;
	/* 0 is the root; 1 and 2 its children; 3 and 4 children of 1. */
	const int parent_of[N] = {-1, 0, 0, 1, 1};
	struct page_counter c[N] {};
	long usage[N] = {}, max[N], min[N] = {}, low[N] = {};
	std::mt19937 rng(12345);

	for (int i = 0; i < N; i++) {
		page_counter_init(&c[i], parent_of[i] < 0 ? nullptr : &c[parent_of[i]], true);
		max[i] = PAGE_COUNTER_MAX;
	}
	for (int step = 0; step < 20000; step++) {
		int i = (int)(rng() % N);
		long n = (long)(rng() % 40) + 1;

		switch (rng() % 6) {
		case 0:
		case 1: {
			struct page_counter *fail = nullptr;
			int expect_fail = -1;

			for (int j = i; j >= 0; j = parent_of[j])
				if (expect_fail < 0 && usage[j] + n > max[j])
					expect_fail = j;
			bool ok = page_counter_try_charge(&c[i], (unsigned long)n, &fail);
			ASSERT_EQ(ok, expect_fail < 0) << "step " << step;
			if (ok) {
				for (int j = i; j >= 0; j = parent_of[j])
					usage[j] += n;
			} else {
				/* The lowest level that does not fit is reported. */
				ASSERT_EQ(fail, &c[expect_fail]) << "step " << step;
			}
			break;
		}
		case 2:
			/* Only what this counter holds itself. */
			n = std::min(n, usage[i] - (i == 0 ? usage[1] + usage[2] : i == 1 ? usage[3] + usage[4] : 0));
			if (n <= 0)
				break;
			page_counter_uncharge(&c[i], (unsigned long)n);
			for (int j = i; j >= 0; j = parent_of[j])
				usage[j] -= n;
			break;
		case 3:
			max[i] = (long)(rng() % 300);
			ASSERT_EQ(page_counter_set_max(&c[i], (unsigned long)max[i]), usage[i] > max[i] ? -EBUSY : 0);
			if (usage[i] > max[i])
				max[i] = (long)c[i].max;
			break;
		case 4:
			min[i] = (long)(rng() % 100);
			page_counter_set_min(&c[i], (unsigned long)min[i]);
			break;
		case 5:
			low[i] = (long)(rng() % 100);
			page_counter_set_low(&c[i], (unsigned long)low[i]);
			break;
		}
		for (int j = 0; j < N; j++) {
			long min_sum = 0, low_sum = 0;

			ASSERT_EQ((long)page_counter_read(&c[j]), usage[j]) << "step " << step << " counter " << j;
			for (int k = 0; k < N; k++) {
				if (parent_of[k] != j)
					continue;
				min_sum += std::min(usage[k], min[k]);
				low_sum += std::min(usage[k], low[k]);
			}
			ASSERT_EQ(atomic_long_read(&c[j].children_min_usage), min_sum) << "step " << step;
			ASSERT_EQ(atomic_long_read(&c[j].children_low_usage), low_sum) << "step " << step;
		}
	}
}

/* Chargers race a writer that lowers the limit. Each charger takes pages
 * one at a time up to 32, then gives them all back, so that together they
 * would hold twice the new limit. Once the writer succeeds, the pages held
 * through successful charges never exceed the limit. */
TEST(PageCounterRace, LoweringTheLimitNeverLetsChargesOverIt)
{
	struct page_counter parent {}, child {};
	std::atomic<bool> stop{false}, limited{false};
	std::atomic<long> held{0}, over{0};
	const long limit = 64;

	page_counter_init(&parent, nullptr, true);
	page_counter_init(&child, &parent, true);

	std::vector<std::thread> chargers;
	for (int t = 0; t < 4; t++) {
		chargers.emplace_back([&] {
			struct page_counter *fail;
			long mine = 0;

			while (!stop.load()) {
				if (mine < 32 && page_counter_try_charge(&child, 1, &fail)) {
					/* Read before the count: a limit set between the
					 * count and the read would judge pages charged
					 * while there was none. */
					bool after = limited.load();

					mine++;
					if (++held > limit && after)
						over++;
					continue;
				}
				held -= mine;
				page_counter_uncharge(&child, (unsigned long)mine);
				mine = 0;
			}
			held -= mine;
			page_counter_uncharge(&child, (unsigned long)mine);
		});
	}
	int ret;
	do {
		ret = page_counter_set_max(&child, (unsigned long)limit);
	} while (ret == -EBUSY);
	EXPECT_EQ(ret, 0);
	limited = true;
	/* A busy host may not run the chargers at all for a while: race on
	 * until the limit has refused a charge, then a little longer. */
	for (int i = 0; i < 3000 && !__atomic_load_n(&child.failcnt, __ATOMIC_RELAXED); i++)
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	std::this_thread::sleep_for(std::chrono::milliseconds(200));
	stop = true;
	for (auto &t : chargers)
		t.join();
	EXPECT_EQ(over.load(), 0);
	EXPECT_GT(child.failcnt, 0UL);
	EXPECT_EQ(page_counter_read(&child), 0UL);
	EXPECT_EQ(page_counter_read(&parent), 0UL);
}

} // namespace page_counter_test
