// The windowed maximum and minimum: a new best replaces all three
// samples, an old best ages out to its candidates, and times wrap.
#include <gtest/gtest.h>

#include <korvu/win_minmax.h>

namespace win_minmax_test {

TEST(WinMinmax, MaximumAgesOutAfterTheWindow)
{
	struct minmax m;
	minmax_reset(&m, 0, 0);
	EXPECT_EQ(minmax_running_max(&m, 50, 0, 10), 10U);
	for (u32 t = 1; t <= 100; t++) {
		u32 got = minmax_running_max(&m, 50, t, 5);
		EXPECT_EQ(got, t <= 50 ? 10U : 5U) << "t " << t;
	}
}

TEST(WinMinmax, NewBestReplacesEveryCandidate)
{
	struct minmax m;
	minmax_reset(&m, 0, ~0U);
	EXPECT_EQ(minmax_running_min(&m, 100, 0, 40), 40U);
	minmax_running_min(&m, 100, 30, 60);
	minmax_running_min(&m, 100, 60, 50);
	EXPECT_EQ(minmax_running_min(&m, 100, 70, 20), 20U);
	for (const auto &s : m.s) {
		EXPECT_EQ(s.v, 20U);
		EXPECT_EQ(s.t, 70U);
	}
}

TEST(WinMinmax, CandidatesTakeOverInOrder)
{
	/* Best 10 at 0; after a quarter window 30 becomes second choice, after
	 * half a window 20 the third; when 10 ages out 30 steps up, which
	 * then also has aged out, so 20 is left. */
	struct minmax m;
	minmax_reset(&m, 0, ~0U);
	minmax_running_min(&m, 100, 0, 10);
	minmax_running_min(&m, 100, 30, 30);
	EXPECT_EQ(m.s[1].v, 30U);
	minmax_running_min(&m, 100, 60, 35);
	EXPECT_EQ(m.s[2].v, 35U);
	EXPECT_EQ(minmax_running_min(&m, 100, 101, 90), 30U);
	EXPECT_EQ(minmax_running_min(&m, 100, 131, 90), 35U);
}

TEST(WinMinmax, TimesWrap)
{
	struct minmax m;
	u32 t0 = 0xffffffe0U;
	minmax_reset(&m, t0, 0);
	minmax_running_max(&m, 50, t0, 10);
	EXPECT_EQ(minmax_running_max(&m, 50, t0 + 40, 5), 10U); // past 2^32
	EXPECT_EQ(minmax_running_max(&m, 50, t0 + 51, 5), 5U);
}

} // namespace win_minmax_test
