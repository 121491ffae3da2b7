#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <korvu/once.h>

namespace once_test {

namespace {

std::atomic<int> runs{0};
std::atomic<bool> finished{false};

void slow_block(int add)
{
	std::this_thread::sleep_for(std::chrono::milliseconds(30));
	runs += add;
	finished = true;
}

bool atomic_site() { return DO_ONCE(slow_block, 1); }

// Every thread passes the same call site at once: one runs the block, and
// the others return false only once it has finished.
TEST(Once, ConcurrentPassesRunTheBlockOnce)
{
	std::atomic<int> ran{0}, early{0};
	std::vector<std::thread> threads;
	for (int t = 0; t < 6; t++)
		threads.emplace_back([&] {
			if (atomic_site())
				ran++;
			else if (!finished)
				early++;
		});
	for (auto &t : threads)
		t.join();
	EXPECT_EQ(ran, 1);
	EXPECT_EQ(early, 0);
	EXPECT_EQ(runs, 1);
	EXPECT_FALSE(atomic_site());
	EXPECT_EQ(runs, 1);
}

int sleepable_runs;
void sleepable_block(int *counter) { (*counter)++; }

TEST(Once, SleepableSection)
{
	for (int i = 0; i < 3; i++)
		EXPECT_EQ(DO_ONCE_SLEEPABLE(sleepable_block, &sleepable_runs), i == 0);
	EXPECT_EQ(sleepable_runs, 1);
}

TEST(Once, TheKeyGoesOffAfterTheBlock)
{
	static bool done;
	static DEFINE_STATIC_KEY_TRUE(key);
	unsigned long flags;

	ASSERT_TRUE(__do_once_start(&done, &flags));
	__do_once_done(&done, &key, &flags, THIS_MODULE);
	EXPECT_TRUE(done);
	EXPECT_FALSE(static_key_enabled(&key));
	EXPECT_FALSE(__do_once_start(&done, &flags));

	static bool sdone;
	static DEFINE_STATIC_KEY_TRUE(skey);
	ASSERT_TRUE(__do_once_sleepable_start(&sdone));
	__do_once_sleepable_done(&sdone, &skey, THIS_MODULE);
	EXPECT_FALSE(static_key_enabled(&skey));
	EXPECT_FALSE(__do_once_sleepable_start(&sdone));
}

// With the key still on (its switch-off could not be queued), the done flag
// alone keeps the block from running again.
TEST(Once, DoneFlagAloneSuffices)
{
	static bool done = true;
	static DEFINE_STATIC_KEY_TRUE(key);
	unsigned long flags;

	EXPECT_TRUE(static_key_enabled(&key));
	EXPECT_FALSE(__do_once_start(&done, &flags));
	EXPECT_FALSE(__do_once_sleepable_start(&done));
}

} // namespace

} // namespace once_test
