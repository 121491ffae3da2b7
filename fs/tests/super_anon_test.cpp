// Anonymous device numbers: major 0, the lowest free minor from 1, and
// freed numbers handed out again. Exhaustion is tested in the kernel,
// where the allocator's non-sleeping allocations have real memory behind
// them.
#include <gtest/gtest.h>

#include <korvu/errno.h>
#include <korvu/fs_super.h>
#include <korvu/kdev_t.h>

namespace super_anon_test {

namespace {

TEST(AnonDevTest, LowestFreeMinorIsReused)
{
	dev_t a, b, c;
	ASSERT_EQ(get_anon_bdev(&a), 0);
	ASSERT_EQ(get_anon_bdev(&b), 0);
	EXPECT_EQ(MAJOR(a), 0u);
	EXPECT_EQ(MAJOR(b), 0u);
	EXPECT_GE(MINOR(a), 1u);
	EXPECT_GT(MINOR(b), MINOR(a));

	free_anon_bdev(a);
	ASSERT_EQ(get_anon_bdev(&c), 0);
	EXPECT_EQ(c, a);
	free_anon_bdev(b);
	free_anon_bdev(c);
}

} // namespace

} // namespace super_anon_test
