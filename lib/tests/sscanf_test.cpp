/*
 * Pins down what the scanner and the simple_strto readers accept, by comparing the count of stored
 * conversions, the values and the end position. A scan stops at the first mismatch and returns the
 * conversions stored until then, so a low count is often the expected result. Variables are reused
 * between calls, so a value left by one scan is still there in the next.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include <korvu/kstrtox.h>
#include <korvu/sprintf.h>

namespace sscanf_test {

namespace {

// Hides the literal from compile-time format checks, which matters for formats such as a lone "%"
// at the end.
const char *f(const char *s) { return s; }

TEST(Sscanf, IntegerConversionsAndWidths)
{
	int a = -1, b = -1;
	EXPECT_EQ(sscanf("12:34", f("%d:%d"), &a, &b), 2);
	EXPECT_EQ(a, 12);
	EXPECT_EQ(b, 34);
	EXPECT_EQ(sscanf("12-34", f("%d:%d"), &a, &b), 1);
	EXPECT_EQ(sscanf("12345", f("%2d%d"), &a, &b), 2);
	EXPECT_EQ(a, 12);
	EXPECT_EQ(b, 345);

	unsigned int u = 77;
	EXPECT_EQ(sscanf("-5", f("%u"), &u), 0);
	EXPECT_EQ(u, 77u);
	EXPECT_EQ(sscanf("-5", f("%d"), &a), 1);
	EXPECT_EQ(a, -5);
	// The sign uses up the width of 1, so no digit is left to convert.
	EXPECT_EQ(sscanf("-5", f("%1d"), &a), 0);
	EXPECT_EQ(sscanf("0x1F", f("%x"), &u), 1);
	EXPECT_EQ(u, 31u);
	EXPECT_EQ(sscanf("010", f("%i"), &a), 1);
	EXPECT_EQ(a, 8);
	EXPECT_EQ(sscanf("0x10", f("%i"), &a), 1);
	EXPECT_EQ(a, 16);
	EXPECT_EQ(sscanf("78", f("%o"), &u), 1);
	EXPECT_EQ(u, 7u);
	EXPECT_EQ(sscanf("8", f("%o"), &u), 0);
	// "0x" with a width of 2 leaves no digits: 0, two characters used.
	int n = -1;
	EXPECT_EQ(sscanf("0x5", f("%2x%n"), &u, &n), 1);
	EXPECT_EQ(u, 0u);
	EXPECT_EQ(n, 2);
}

TEST(Sscanf, QualifiersStoreTheirSizes)
{
	signed char hh = 0;
	unsigned short h = 0;
	long l = 0;
	unsigned long long ll = 0;
	size_t z = 0;
	// Each target has its own width, and the values include the largest of the two unsigned types
	// h and ll.
	EXPECT_EQ(sscanf("-3 65535 -9 18446744073709551615 42", f("%hhd %hu %ld %llu %zu"), &hh, &h, &l, &ll, &z),
		  5);
	EXPECT_EQ(hh, -3);
	EXPECT_EQ(h, 65535);
	EXPECT_EQ(l, -9);
	EXPECT_EQ(ll, ~0ULL);
	EXPECT_EQ(z, 42u);
	long long mn = 0;
	EXPECT_EQ(sscanf("-9223372036854775808", f("%lld"), &mn), 1);
	EXPECT_EQ(mn, LLONG_MIN);
}

TEST(Sscanf, StringsCharactersAndSets)
{
	char s[32];
	// The fill shows which bytes a conversion wrote, including whether it added a NUL.
	memset(s, 'Z', sizeof(s));
	EXPECT_EQ(sscanf("  ab cd", f("%s"), s), 1);
	EXPECT_STREQ(s, "ab");
	EXPECT_EQ(sscanf("abcdef", f("%3s"), s), 1);
	EXPECT_STREQ(s, "abc");

	memset(s, 'Z', sizeof(s));
	EXPECT_EQ(sscanf("xyz", f("%c"), s), 1);
	EXPECT_EQ(s[0], 'x');
	EXPECT_EQ(s[1], 'Z'); // no NUL added
	EXPECT_EQ(sscanf("xyz", f("%3c"), s), 1);
	EXPECT_EQ(memcmp(s, "xyzZ", 4), 0);

	EXPECT_EQ(sscanf("abc", f("%[abc]"), s), 0); // no width: stops
	// The '-' in a set stands for itself and makes no range, so the scan stops at 'b'.
	EXPECT_EQ(sscanf("a-cbx", f("%5[a-c]"), s), 1);
	EXPECT_STREQ(s, "a-c");
	EXPECT_EQ(sscanf("hello world", f("%20[^ ]"), s), 1);
	EXPECT_STREQ(s, "hello");
	EXPECT_EQ(sscanf("zzz", f("%5[a]"), s), 0);
	EXPECT_EQ(sscanf("aaa", f("%5[]"), s), 0);
	EXPECT_EQ(sscanf("aaaa", f("%2[a]%s"), s, s + 8), 2);
	EXPECT_STREQ(s, "aa");
	EXPECT_STREQ(s + 8, "aa");
}

TEST(Sscanf, LiteralsSuppressionPercentAndCount)
{
	int a = 0, b = 0, n = -1;
	EXPECT_EQ(sscanf("42 rest", f("%d%n"), &a, &n), 1);
	EXPECT_EQ(n, 2);
	EXPECT_EQ(sscanf("skip 7", f("%*s %d"), &a), 1);
	EXPECT_EQ(a, 7);
	EXPECT_EQ(sscanf("50%", f("%d%%"), &a), 1);
	EXPECT_EQ(sscanf("50x", f("%d%%%d"), &a, &b), 1);
	EXPECT_EQ(sscanf("1 2", f("%d %*[x] %d"), &a, &b), 1); // "%*[" ends the scan
	EXPECT_EQ(sscanf("5", f("%p"), &a), 0);
	EXPECT_EQ(sscanf("5", f("%0d"), &a), 0);
	// %n stores its position even on empty input, and does not add to the count.
	EXPECT_EQ(sscanf("", f("%n"), &n), 0);
	EXPECT_EQ(n, 0);
	EXPECT_EQ(sscanf("7", f("%d%"), &a), 1);
	// White space in the format matches none as well.
	EXPECT_EQ(sscanf("1,2", f("%d , %d"), &a, &b), 2);
	EXPECT_EQ(b, 2);
}

TEST(SimpleStrto, LenientReaders)
{
	char *end;
	const char *s = "123abc";
	EXPECT_EQ(simple_strtoul(s, &end, 10), 123u);
	EXPECT_EQ(end, s + 3);
	s = "0x";
	EXPECT_EQ(simple_strtoul(s, &end, 16), 0u);
	EXPECT_EQ(end, s + 2);
	s = "-";
	EXPECT_EQ(simple_strtoll(s, &end, 10), 0);
	s = "-9223372036854775808";
	EXPECT_EQ(simple_strtoll(s, &end, 10), LLONG_MIN);
	s = "99999999999999999999z";
	// The result is taken modulo 2^64: 99999999999999999999 less five times 2^64.
	EXPECT_EQ(simple_strtoull(s, &end, 10), 7766279631452241919ULL); // wraps
	EXPECT_EQ(*end, 'z');
	s = "0x123";
	EXPECT_EQ(simple_strntoull(s, &end, 0, 2), 0u);
	EXPECT_EQ(end, s + 2);
	EXPECT_EQ(simple_strntoull(s, &end, 0, 4), 0x12u);
	// The limit counts the sign too, so only "-4" is read.
	EXPECT_EQ(simple_strntoll("-42", &end, 10, 2), -4);
	EXPECT_EQ(simple_strtoul(" 5", &end, 10), 0u); // no white space skipped
}

} // namespace

} // namespace sscanf_test
