#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include <climits>

#include <korvu/cmdline.h>
#include <korvu/slab.h>

namespace {

TEST(GetOption, ResultsAndPositions)
{
	struct {
		const char *text;
		int ret;
		int value;
		const char *rest;
	} cases[] = {
		{"12,34", 2, 12, "34"},
		{"-7", 1, -7, ""},
		{"5-9", 3, 5, "-9"},
		{"x", 0, 0, "x"},
		{"0x1f", 1, 31, ""},
		{"010,", 2, 8, ""},
		{"", 0, 0, ""},
	};
	for (const auto &c : cases) {
		char *s = (char *)c.text;
		int v = 0;
		EXPECT_EQ(get_option(&s, &v), c.ret) << c.text;
		if (c.ret) {
			EXPECT_EQ(v, c.value) << c.text;
		}
		EXPECT_STREQ(s, c.rest) << c.text;
	}
}

TEST(GetOptions, ListsRangesAndCounting)
{
	int ints[10] = {};
	char *end = get_options("1,3-5,9", 10, ints);
	int want[] = {5, 1, 3, 4, 5, 9};
	EXPECT_EQ(memcmp(ints, want, sizeof(want)), 0);
	EXPECT_STREQ(end, "");

	int count = -1;
	get_options("1,3-5,9", 0, &count);
	EXPECT_EQ(count, 5);
	// Counting a long range writes only the count.
	int guard[2] = {-1, 1234};
	get_options("1-1000", 0, guard);
	EXPECT_EQ(guard[0], 1000);
	EXPECT_EQ(guard[1], 1234);

	// A reversed range stops the parse.
	get_options("7,5-3,1", 10, ints);
	EXPECT_EQ(ints[0], 1);
	EXPECT_EQ(ints[1], 7);

	// A range that runs past the slots never claims more values than
	// were stored.
	int small[4] = {};
	get_options("1-10", 4, small);
	EXPECT_EQ(small[0], 3);
	EXPECT_EQ(small[3], 3);
}

TEST(GetOptions, HugeRangesAndExtremeValues)
{
	// Found by fuzzing: a range wider than int arithmetic overflowed.
	int ints[8] = {};
	get_options("1111111185--16111111111111111(111F", 8, ints);
	EXPECT_GE(ints[0], 0);
	EXPECT_LE(ints[0], 7);
	get_options("-2000000000-2000000000", 8, ints);
	EXPECT_EQ(ints[0], 7);
	EXPECT_EQ(ints[7], -2000000000 + 6);
	int count = 0;
	get_options("-2147483648-2147483647", 0, &count);
	EXPECT_EQ(count, INT_MAX);

	char text[] = "-2147483648";
	char *s = text;
	int v = 0;
	EXPECT_EQ(get_option(&s, &v), 1);
	EXPECT_EQ(v, INT_MIN);
}

TEST(Memparse, Suffixes)
{
	struct {
		const char *text;
		unsigned long long value;
		const char *rest;
	} cases[] = {
		{"512M", 512ULL << 20, ""}, {"1g", 1ULL << 30, ""}, {"0x10k", 16384, ""},
		{"7X", 7, "X"}, {"2T", 2ULL << 40, ""}, {"1E", 1ULL << 60, ""},
		{"3P ", 3ULL << 50, " "}, {"010K", 8192, ""}, {"12", 12, ""},
	};
	for (const auto &c : cases) {
		char *rest;
		EXPECT_EQ(memparse(c.text, &rest), c.value) << c.text;
		EXPECT_STREQ(rest, c.rest) << c.text;
	}
	EXPECT_EQ(memparse("4K", nullptr), 4096u);
}

TEST(ParseOptionStr, WholeItemsOnly)
{
	EXPECT_TRUE(parse_option_str("ro,noatime", "noatime"));
	EXPECT_FALSE(parse_option_str("ro,noatime", "atime"));
	EXPECT_FALSE(parse_option_str("ro", "r"));
	EXPECT_TRUE(parse_option_str("ro", "ro"));
	EXPECT_FALSE(parse_option_str("", "ro"));
}

TEST(ArgvSplit, WordsAndFree)
{
	int argc = -1;
	char **argv = argv_split(GFP_KERNEL, "  ls  -l /tmp ", &argc);
	ASSERT_NE(argv, nullptr);
	EXPECT_EQ(argc, 3);
	EXPECT_STREQ(argv[0], "ls");
	EXPECT_STREQ(argv[1], "-l");
	EXPECT_STREQ(argv[2], "/tmp");
	EXPECT_EQ(argv[3], nullptr);
	argv_free(argv);
	argv = argv_split(GFP_KERNEL, "", nullptr);
	ASSERT_NE(argv, nullptr);
	EXPECT_EQ(argv[0], nullptr);
	argv_free(argv);
}

TEST(NextArg, QuotingAndValues)
{
	char line[] = "foo=\"a b\" bar  quiet =x \"q=1 2\"";
	char *param, *val;
	char *rest = next_arg(line, &param, &val);
	EXPECT_STREQ(param, "foo");
	EXPECT_STREQ(val, "a b");
	rest = next_arg(rest, &param, &val);
	EXPECT_STREQ(param, "bar");
	EXPECT_EQ(val, nullptr);
	rest = next_arg(rest, &param, &val);
	EXPECT_STREQ(param, "quiet");
	EXPECT_EQ(val, nullptr);
	rest = next_arg(rest, &param, &val);
	EXPECT_STREQ(param, "=x"); // "=" in the first position does not count
	EXPECT_EQ(val, nullptr);
	rest = next_arg(rest, &param, &val);
	EXPECT_STREQ(param, "q");
	EXPECT_STREQ(val, "1 2");
	EXPECT_STREQ(rest, "");
}

} // namespace
