/*
 * Checks the parsers for integers, lists, sizes, option words and quoted arguments, and the
 * conversions from text to booleans and narrow integers. Most tests walk a table and compare the
 * result together with the unparsed rest, because callers go on parsing from there. The later
 * Cmdline tests repeat much of this on writable copies of the text.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include <climits>

#include <korvu/cmdline.h>
#include <korvu/errno.h>
#include <korvu/kernel.h>
#include <korvu/kstrtox.h>
#include <korvu/slab.h>

namespace cmdline_test {

namespace {

TEST(GetOption, ResultsAndPositions)
{
	// The return code tells what followed the integer: 0 means no integer, 1 nothing more to read,
	// 2 a comma that was consumed, and 3 a dash that stays in the rest so that the caller can read
	// a range.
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
	// Slot 0 holds the count and the values follow, with 3-5 expanded, so five values fill six
	// ints.
	int want[] = {5, 1, 3, 4, 5, 9};
	EXPECT_EQ(memcmp(ints, want, sizeof(want)), 0);
	EXPECT_STREQ(end, "");

	// A size of 0 asks for counting only, so a single int is enough room.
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
	// Only the 7 counts: neither the reversed range nor the 1 after it is stored.
	EXPECT_EQ(ints[0], 1);
	EXPECT_EQ(ints[1], 7);

	// A range that runs past the slots never claims more values than
	// were stored.
	int small[4] = {};
	// Four slots leave room for three values, so 1, 2 and 3 are kept and the count is 3.
	get_options("1-10", 4, small);
	EXPECT_EQ(small[0], 3);
	EXPECT_EQ(small[3], 3);
}

TEST(GetOptions, HugeRangesAndExtremeValues)
{
	// Found by fuzzing: a range wider than int arithmetic overflowed.
	int ints[8] = {};
	get_options("1111111185--16111111111111111(111F", 8, ints);
	// Only the bounds are checked here: eight slots can hold at most seven values.
	EXPECT_GE(ints[0], 0);
	EXPECT_LE(ints[0], 7);
	get_options("-2000000000-2000000000", 8, ints);
	EXPECT_EQ(ints[0], 7);
	EXPECT_EQ(ints[7], -2000000000 + 6);
	int count = 0;
	// This range covers 2^32 values, more than an int can count, so the count stops at INT_MAX.
	get_options("-2147483648-2147483647", 0, &count);
	EXPECT_EQ(count, INT_MAX);

	// The magnitude of INT_MIN is one more than INT_MAX, so it does not fit a positive int.
	char text[] = "-2147483648";
	char *s = text;
	int v = 0;
	EXPECT_EQ(get_option(&s, &v), 1);
	EXPECT_EQ(v, INT_MIN);
}

TEST(Memparse, Suffixes)
{
	// The prefix picks the base before the suffix scales: 0x10k is 16 * 1024, and 010K is octal, 8
	// * 1024. An unknown letter such as X scales nothing and stays in the rest.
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
	// A match must cover the item from comma to comma, so neither the tail of "noatime" nor the
	// start of "ro" counts.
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
	// Text without words still gives an allocated vector holding just the terminating null, which
	// has to be freed too; the count pointer may be null.
	argv = argv_split(GFP_KERNEL, "", nullptr);
	ASSERT_NE(argv, nullptr);
	EXPECT_EQ(argv[0], nullptr);
	argv_free(argv);
}

TEST(NextArg, QuotingAndValues)
{
	// Each call returns the start of the next word, past any run of spaces, and that feeds the
	// following call. The array must be writable, as the words are cut out of it in place.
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

// Start-up users of the same parsers.

TEST(Cmdline, NextArgSplitsWordsWithQuotes)
{
	// The first "=" after position 0 splits the word, so "a==b" gives "a" and "=b". "x=" has an
	// empty value, which is distinct from no value at all.
	struct {
		const char *line;
		const char *param;
		const char *val; // nullptr: no value
		const char *rest;
	} cases[] = {
		{"quiet", "quiet", nullptr, ""},
		{"foo=\"a b\"  bar", "foo", "a b", "bar"},
		{"\"foo=a b\" x", "foo", "a b", "x"},
		{"=x y", "=x", nullptr, "y"},
		{"a==b", "a", "=b", ""},
		{"k=v\tnext", "k", "v", "next"},
		{"x=", "x", "", ""},
	};
	for (const auto &c : cases) {
		char buf[64], *param, *val;

		strcpy(buf, c.line);
		char *rest = next_arg(buf, &param, &val);
		EXPECT_STREQ(param, c.param) << c.line;
		// EXPECT_STREQ accepts two null pointers as equal but tells null from "", so it covers the
		// rows without a value.
		EXPECT_STREQ(val, c.val) << c.line;
		EXPECT_STREQ(rest, c.rest) << c.line;
	}
}

TEST(Cmdline, GetOptionReadsOneIntegerOfAList)
{
	struct {
		const char *text;
		int ret, value;
		const char *rest;
	} cases[] = {
		{"12,34", 2, 12, "34"}, {"-7", 1, -7, ""}, {"5-9", 3, 5, "-9"},
		{"0x10", 1, 16, ""},	{"x", 0, 0, "x"},  {"", 0, 0, ""},
	};
	for (const auto &c : cases) {
		char buf[16];
		char *p = buf;
		int v = 0;

		strcpy(buf, c.text);
		EXPECT_EQ(get_option(&p, &v), c.ret) << c.text;
		// Checked even when nothing was read: v starts at 0, which those rows expect.
		EXPECT_EQ(v, c.value) << c.text;
		EXPECT_STREQ(p, c.rest) << c.text;
	}
}

TEST(Cmdline, MemparseTakesBinarySuffixes)
{
	struct {
		const char *text;
		unsigned long long value;
		const char *rest;
	} cases[] = {
		{"512M", 512ULL << 20, ""}, {"1g", 1ULL << 30, ""}, {"0x10k", 16384, ""},
		{"7X", 7, "X"},		    {"2T", 2ULL << 40, ""}, {"1E", 1ULL << 60, ""},
	};
	for (const auto &c : cases) {
		char *rest;

		EXPECT_EQ(memparse(c.text, &rest), c.value) << c.text;
		EXPECT_STREQ(rest, c.rest) << c.text;
	}
}

TEST(Cmdline, OptionStringMatchesWholeItems)
{
	EXPECT_TRUE(parse_option_str("ro,noatime", "noatime"));
	EXPECT_TRUE(parse_option_str("ro,noatime", "ro"));
	EXPECT_FALSE(parse_option_str("ro,noatime", "atime"));
	EXPECT_FALSE(parse_option_str("ro", "r"));
}

TEST(Kstrtox, BooleansAndNarrowIntegers)
{
	// "o" alone could begin either "on" or "off" and is refused, while "of" already decides. The
	// value in the failing rows is not compared.
	struct {
		const char *text;
		int ret;
		bool value;
	} bools[] = {
		{"on", 0, true},   {"of", 0, false}, {"Yes", 0, true}, {"0", 0, false},
		{"o", -EINVAL, 0}, {"2", -EINVAL, 0}, {"", -EINVAL, 0},
	};
	for (const auto &c : bools) {
		// Starting from the opposite value catches a success that never stores its result.
		bool v = !c.value;

		EXPECT_EQ(kstrtobool(c.text, &v), c.ret) << c.text;
		if (!c.ret) {
			EXPECT_EQ(v, c.value) << c.text;
		}
	}
	EXPECT_EQ(kstrtobool(nullptr, nullptr), -EINVAL);

	u8 u8v;
	s8 s8v;
	u16 u16v;
	s16 s16v;
	// One past the limit must fail, not be cut down to 0.
	EXPECT_EQ(kstrtou8("256", 10, &u8v), -ERANGE);
	EXPECT_EQ(kstrtou8("255", 10, &u8v), 0);
	EXPECT_EQ(u8v, 255);
	EXPECT_EQ(kstrtos8("-128", 10, &s8v), 0);
	EXPECT_EQ(s8v, -128);
	EXPECT_EQ(kstrtos8("-129", 10, &s8v), -ERANGE);
	// Base 0 takes the base from the prefix; 0x10000 is 65536, one more than a u16 holds.
	EXPECT_EQ(kstrtou16("0x10000", 0, &u16v), -ERANGE);
	EXPECT_EQ(kstrtos16("-32769", 10, &s16v), -ERANGE);
}

} // namespace

} // namespace cmdline_test
