// The path-name buffer pool: the reserve that only atomic callers may
// take, last-in first-out reuse, growth of the reserve when an atomic
// caller finds the pool empty, and the start-up fill.
#include <gtest/gtest.h>

#include <vector>

#include <korvu/cpumask.h>
#include <korvu/errno.h>

#include "../include/buffers.h"

namespace {

struct Counts {
	int global, reserve;
};

Counts counts()
{
	Counts c;
	aa_buffers_counts(&c.global, &c.reserve);
	return c;
}

TEST(AvermorBuffers, ReserveIsForAtomicCallers)
{
	aa_buffers_destroy();
	const int reserve = counts().reserve;
	EXPECT_EQ(counts().global, 0);

	// Gets from an empty pool allocate; the puts fill it up to the reserve.
	std::vector<char *> made;
	for (int i = 0; i < reserve; i++) {
		char *b = aa_get_buffer(false);
		ASSERT_NE(b, nullptr);
		b[0] = 'x';
		made.push_back(b);
	}
	EXPECT_EQ(counts().global, 0);
	for (char *b : made)
		aa_put_buffer(b);
	EXPECT_EQ(counts().global, reserve);

	// At the reserve, an ordinary get allocates and leaves the pool be; an
	// atomic one takes the buffer put last.
	char *fresh = aa_get_buffer(false);
	ASSERT_NE(fresh, nullptr);
	EXPECT_EQ(counts().global, reserve);
	char *reserved = aa_get_buffer(true);
	EXPECT_EQ(reserved, made.back());
	EXPECT_EQ(counts().global, reserve - 1);
	aa_put_buffer(fresh);
	EXPECT_EQ(aa_get_buffer(true), fresh);

	// An atomic get that finds the pool empty holds one more buffer back
	// from then on, and still gets one.
	std::vector<char *> taken = {reserved, fresh};
	while (counts().global > 0)
		taken.push_back(aa_get_buffer(true));
	char *extra = aa_get_buffer(true);
	ASSERT_NE(extra, nullptr);
	EXPECT_EQ(counts().reserve, reserve + 1);
	taken.push_back(extra);
	for (char *b : taken)
		aa_put_buffer(b);
	const int global = counts().global;
	EXPECT_EQ(global, int(taken.size()));
	aa_put_buffer(nullptr);
	EXPECT_EQ(counts().global, global);

	// The start-up fill: six buffers with more than one processor, else four.
	aa_buffers_destroy();
	EXPECT_EQ(aa_buffers_init(), 0);
	EXPECT_EQ(counts().global, num_online_cpus() > 1 ? 6 : 4);
}

} // namespace
