// Host tests of user-folio clearing and copying: the order in which a
// huge folio's pages are visited, and the results of the copies.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include <host/user_memory.h>

#include <korvu/errno.h>
#include <korvu/gfp.h>
#include <korvu/mm.h>
#include <korvu/uaccess.h>

#include "../internal.h"

namespace memory_copy_test {

namespace {

// Page walks are run with a callback that logs indices instead of touching memory, so the order
// itself can be compared with a list written out in the test. A Visit goes through the walk's void
// pointer, carrying the expected base address in and the logged indices out; visit_order wraps one
// walk that must succeed. The clearing and copying tests work on real folios, and the last one
// steers faults through two host globals that it resets after each case.
struct Visit {
	std::vector<int> order;
	unsigned long base = 0;
	int fail_at = -1; /* the call that fails, counted from 0 */
};

int record(unsigned long addr, int idx, void *arg)
{
	Visit *v = (Visit *)arg;

	EXPECT_EQ(addr, v->base + (unsigned long)idx * PAGE_SIZE);
	// The refused call is not logged, so a walk stopped at call k leaves exactly k indices. The
	// default of -1 matches no size and lets every call succeed.
	if ((int)v->order.size() == v->fail_at)
		return -EHWPOISON;
	v->order.push_back(idx);
	return 0;
}

std::vector<int> visit_order(unsigned int n, unsigned int target)
{
	const unsigned long base = 0x40000000UL;
	Visit v;

	v.base = base;
	// The extra 0x123 puts the hint inside the target page, while record still expects
	// page-aligned addresses: with 4 KiB pages, target 3 is hinted as 0x40003123 but must be
	// visited as 0x40003000.
	EXPECT_EQ(process_huge_page(base + target * PAGE_SIZE + 0x123, n, record, &v), 0);
	return v.order;
}

std::vector<int> seq(int from, int to_inclusive)
{
	std::vector<int> r;

	for (int i = from; from <= to_inclusive ? i <= to_inclusive : i >= to_inclusive;
	     from <= to_inclusive ? i++ : i--)
		r.push_back(i);
	return r;
}

} // namespace

TEST(ProcessHugePage, TargetInTheSecondHalfStartsFromTheFarEnd)
{
	// Pages 500 to 511 are 12 pages, so the window closing on the target is the last 24, and the
	// plain run ends just before 512 - 24 = 488.
	std::vector<int> want = seq(0, 487);

	/* Then closing in from both sides: 488, 511, 489, 510, ..., 500. */
	for (int i = 0; i < 12; i++) {
		want.push_back(488 + i);
		want.push_back(511 - i);
	}
	EXPECT_EQ(visit_order(512, 500), want);
	EXPECT_EQ(want.back(), 500);
}

TEST(ProcessHugePage, TargetInTheFirstHalfStartsFromTheTail)
{
	// The mirror case: the closing window is pages 0 to 5, twice the target's index, so 511 down
	// to 6 come first.
	std::vector<int> want = seq(511, 6);

	for (int v : {0, 5, 1, 4, 2, 3})
		want.push_back(v);
	EXPECT_EQ(visit_order(512, 3), want);
}

TEST(ProcessHugePage, EveryPageOnceAndTheTargetLast)
{
	for (unsigned int n : {1u, 2u, 4u, 8u, 16u, 64u, 512u}) {
		for (unsigned int t = 0; t < n; t++) {
			std::vector<int> order = visit_order(n, t);
			std::vector<bool> seen(n, false);

			ASSERT_EQ(order.size(), n) << "n=" << n << " t=" << t;
			for (int idx : order) {
				// Indexing the vector is unchecked, so the bounds are asserted first. With n
				// indices, all in range and none repeated, no page can be missing.
				ASSERT_GE(idx, 0);
				ASSERT_LT(idx, (int)n);
				EXPECT_FALSE(seen[idx]) << "n=" << n << " t=" << t << " idx=" << idx;
				seen[idx] = true;
			}
			EXPECT_EQ(order.back(), (int)t) << "n=" << n;
		}
	}
}

TEST(ProcessHugePage, AFailingPageEndsTheWalkWithItsError)
{
	for (int fail_at : {0, 1, 7}) {
		Visit v;

		v.base = 0x40000000UL;
		v.fail_at = fail_at;
		EXPECT_EQ(process_huge_page(v.base + 5 * PAGE_SIZE, 16, record, &v), -EHWPOISON);
		EXPECT_EQ((int)v.order.size(), fail_at);
	}
}

TEST(UserFolio, ZeroingClearsEveryPage)
{
	struct folio *f = folio_alloc(GFP_KERNEL, 2);

	ASSERT_NE(f, nullptr);
	memset(folio_address(f), 0xaa, 4 * PAGE_SIZE);
	folio_zero_user(f, 0x7f0000002000UL);
	const unsigned char *p = (const unsigned char *)folio_address(f);
	for (size_t i = 0; i < 4 * PAGE_SIZE; i++)
		ASSERT_EQ(p[i], 0) << i;
	folio_put(f);
}

TEST(UserFolio, LargeCopyCopiesEveryPage)
{
	struct folio *src = folio_alloc(GFP_KERNEL, 3), *dst = folio_alloc(GFP_KERNEL | __GFP_ZERO, 3);

	ASSERT_NE(src, nullptr);
	ASSERT_NE(dst, nullptr);
	// i * 7 alone repeats every 256 bytes and would make all pages equal; adding the page number
	// makes a swapped page show up.
	for (size_t i = 0; i < 8 * PAGE_SIZE; i++)
		((unsigned char *)folio_address(src))[i] = (unsigned char)(i * 7 + i / PAGE_SIZE);
	EXPECT_EQ(copy_user_large_folio(dst, src, 0x7f0000005000UL, nullptr), 0);
	EXPECT_EQ(memcmp(folio_address(dst), folio_address(src), 8 * PAGE_SIZE), 0);
	folio_put(src);
	folio_put(dst);
}

/* A source that faults part-way: the copy stops at the first short page
 * and reports what is left of the whole folio, with or without faulting
 * allowed. */
TEST(UserFolio, CopyFromUserStopsAtTheFirstShortPage)
{
	const struct {
		size_t fault_at; /* offset of the first faulting byte; 0: none */
		// What is left is the folio size minus fault_at: with 4 KiB pages, a fault at 4196 leaves
		// 16384 - 4196 = 12188.
		long left;
	} cases[] = {
		{0, 0},
		{PAGE_SIZE + 100, 2 * (long)PAGE_SIZE + (long)PAGE_SIZE - 100},
		{3 * PAGE_SIZE + 1, (long)PAGE_SIZE - 1},
		{1, 4 * (long)PAGE_SIZE - 1},
	};
	std::vector<unsigned char> user(4 * PAGE_SIZE);

	for (size_t i = 0; i < user.size(); i++)
		user[i] = (unsigned char)(i ^ (i >> 9));
	for (bool allow : {true, false}) {
		for (const auto &c : cases) {
			struct folio *f = folio_alloc(GFP_KERNEL | __GFP_ZERO, 2);

			ASSERT_NE(f, nullptr);
			host_user_fault_start = c.fault_at ? (unsigned long)user.data() + c.fault_at : 0;
			host_user_fault_end = c.fault_at ? (unsigned long)user.data() + user.size() : 0;
			EXPECT_EQ(copy_folio_from_user(f, (const void __user *)user.data(), allow), c.left)
				<< "fault_at=" << c.fault_at << " allow=" << allow;
			// Only bytes before the fault have a defined result here, so the comparison stops
			// there.
			size_t copied = c.fault_at ? c.fault_at : user.size();
			EXPECT_EQ(memcmp(folio_address(f), user.data(), copied), 0);
			host_user_fault_start = host_user_fault_end = 0;
			folio_put(f);
		}
	}
}

} // namespace memory_copy_test
