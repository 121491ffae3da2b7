#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include <korvu/errno.h>
#include <korvu/kernel.h>
#include <korvu/kstrtox.h>

namespace {

TEST(Cmdline, NextArgSplitsWordsWithQuotes)
{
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
	struct {
		const char *text;
		int ret;
		bool value;
	} bools[] = {
		{"on", 0, true},   {"of", 0, false}, {"Yes", 0, true}, {"0", 0, false},
		{"o", -EINVAL, 0}, {"2", -EINVAL, 0}, {"", -EINVAL, 0},
	};
	for (const auto &c : bools) {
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
	EXPECT_EQ(kstrtou8("256", 10, &u8v), -ERANGE);
	EXPECT_EQ(kstrtou8("255", 10, &u8v), 0);
	EXPECT_EQ(u8v, 255);
	EXPECT_EQ(kstrtos8("-128", 10, &s8v), 0);
	EXPECT_EQ(s8v, -128);
	EXPECT_EQ(kstrtos8("-129", 10, &s8v), -ERANGE);
	EXPECT_EQ(kstrtou16("0x10000", 0, &u16v), -ERANGE);
	EXPECT_EQ(kstrtos16("-32769", 10, &s16v), -ERANGE);
}

} // namespace
