/*
 * Checks the ordinary conversions of snprintf and its relatives against exact texts and return
 * values, including places where they differ from standard C. Plain cases go through fmt, which
 * also verifies the returned length; tests about cut output, refused sizes and bad formats call
 * the functions directly, because there length and text differ. Messages are observed through
 * LogCapture. Some of them appear once per program, and the hash key may already be filled, so a
 * few results depend on the order of tests.
 */
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include <host/log_capture.h>
#include <korvu/errno.h>
#include <korvu/sprintf.h>
#include <korvu/string.h>

namespace vsprintf_test {

namespace {

// Returns the formatted text. The length check fails if the output was cut at 256 bytes, because
// snprintf reports the uncut length.
template <typename... Args> std::string fmt(const char *f, Args... args)
{
	char buf[256];
	int n = snprintf(buf, sizeof(buf), f, args...);
	EXPECT_EQ(n, (int)strlen(buf)) << "format " << f;
	return buf;
}

// The formats go through a non-literal so that the compiler's own format
// checks do not reject the deliberately odd ones.
const char *f(const char *s) { return s; }

TEST(Vsprintf, IntegerConversions)
{
	// Cases that differ from standard C: "%#x" keeps its prefix for 0, and "%08.3d" still fills
	// with zeros although a precision is given. The short forms keep the low bits only: 200 as a
	// signed byte is 200 - 256 = -56, and 0x18000 as a short is 0x8000, or -32768.
	struct {
		const char *format;
		long long value;
		const char *want;
	} cases[] = {
		{"%d", 0, "0"},
		{"%d", -1, "-1"},
		{"%d", INT_MAX, "2147483647"},
		{"%d", INT_MIN, "-2147483648"},
		{"%u", -1, "4294967295"},
		{"%i", 42, "42"},
		{"%5d", 42, "   42"},
		{"%-5d|", 42, "42   |"},
		{"%05d", -42, "-0042"},
		{"%+d", 0, "+0"},
		{"%+u", 5, "5"},
		{"% d", 5, " 5"},
		{"% d", -5, "-5"},
		{"%.3d", 7, "007"},
		{"%08.3d", 5, "00000005"},
		{"%-08d|", 5, "5       |"},
		{"%x", 255, "ff"},
		{"%X", 255, "FF"},
		{"%#x", 0, "0x0"},
		{"%#X", 0xab, "0XAB"},
		{"%#08x", 255, "0x0000ff"},
		{"%#o", 0, "0"},
		{"%#o", 8, "010"},
		{"%o", 8, "10"},
		{"%hhd", 200, "-56"},
		{"%hhu", 0x1ff, "255"},
		{"%hu", -1, "65535"},
		{"%hd", 0x18000, "-32768"},
	};
	for (const auto &c : cases)
		EXPECT_EQ(fmt(f(c.format), (int)c.value), c.want) << c.format << " of " << c.value;
}

TEST(Vsprintf, LongAndSizeQualifiers)
{
	EXPECT_EQ(fmt(f("%ld"), LONG_MIN), "-9223372036854775808");
	EXPECT_EQ(fmt(f("%lu"), ULONG_MAX), "18446744073709551615");
	EXPECT_EQ(fmt(f("%llx"), 0x123456789abcdef0ULL), "123456789abcdef0");
	EXPECT_EQ(fmt(f("%Lu"), 10000000000000000ULL), "10000000000000000");
	EXPECT_EQ(fmt(f("%llu"), 99999999ULL), "99999999");
	// These two values stand on either side of the step from eight to nine digits.
	EXPECT_EQ(fmt(f("%llu"), 100000000ULL), "100000000");
	EXPECT_EQ(fmt(f("%llu"), 1234567890123456789ULL), "1234567890123456789");
	EXPECT_EQ(fmt(f("%zd"), (ssize_t)-1), "-1");
	EXPECT_EQ(fmt(f("%zu"), (size_t)-1), "18446744073709551615");
	EXPECT_EQ(fmt(f("%td"), (ptrdiff_t)-3), "-3");
}

TEST(Vsprintf, DecimalMatchesReferenceAcrossMagnitudes)
{
	// Every power of ten and its neighbours crosses a chunk boundary of the
	// two-digits-at-a-time converter somewhere.
	unsigned long long v = 1;
	// The last round has v = 10^19, which still fits in 64 bits. v * 7 + 3 wraps there, which is
	// defined for unsigned values and harmless, as both sides print the same x. In the first round
	// v - 1 covers 0.
	for (int i = 0; i < 20; i++, v *= 10) {
		for (unsigned long long x : {v - 1, v, v + 1, v * 7 + 3}) {
			EXPECT_EQ(fmt(f("%llu"), x), std::to_string(x));
		}
	}
}

TEST(Vsprintf, CharactersStringsAndPercent)
{
	EXPECT_EQ(fmt(f("%5c"), 'x'), "    x");
	EXPECT_EQ(fmt(f("%-5c|"), 'x'), "x    |");
	// The width is ignored for a percent sign.
	EXPECT_EQ(fmt(f("%5%")), "%");
	EXPECT_EQ(fmt(f("%s"), "abc"), "abc");
	EXPECT_EQ(fmt(f("%5s|"), "ab"), "   ab|");
	EXPECT_EQ(fmt(f("%-5s|"), "ab"), "ab   |");
	EXPECT_EQ(fmt(f("%.2s"), "abc"), "ab");
	EXPECT_EQ(fmt(f("%s"), (char *)nullptr), "(null)");
	EXPECT_EQ(fmt(f("%.3s"), (char *)nullptr), "(nu");
	// Low addresses and error values are recognised before the string is read.
	EXPECT_EQ(fmt(f("%s"), (char *)16), "(efault)");
	EXPECT_EQ(fmt(f("%s"), (char *)-22L), "(efault)");
}

TEST(Vsprintf, StarWidthAndPrecision)
{
	EXPECT_EQ(fmt(f("%*d|"), -6, 42), "42    |");
	EXPECT_EQ(fmt(f("%*d"), 6, 42), "    42");
	// A negative precision counts as 0 here and prints nothing; in standard C it would count as
	// not given.
	EXPECT_EQ(fmt(f("%.*s|"), -1, "abc"), "|");
	EXPECT_EQ(fmt(f("%.*d"), 4, 7), "0007");
}

TEST(Vsprintf, OutOfRangeStarArgumentsAreClampedOnce)
{
	LogCapture log;

	// With a size of 0 nothing is stored and only the length comes back, so huge fields need no
	// buffer. The width is held to 8388607, which is 2^23 - 1.
	EXPECT_EQ(snprintf(nullptr, 0, f("%*d"), 10000000, 1), 8388607);
	EXPECT_NE(log.text().find("field width 10000000 too large"), std::string::npos);
	// A negative width means left-aligned; it is limited on its own side to -8388607, so the
	// length is the same.
	EXPECT_EQ(snprintf(nullptr, 0, f("%*d"), -10000000, 1), 8388607);

	EXPECT_EQ(snprintf(nullptr, 0, f("%.*d"), 40000, 1), 32767);
	EXPECT_NE(log.text().find("precision 40000 too large"), std::string::npos);

	log.clear();
	// Another width that is too large is still limited, but no longer reported. The checks above
	// therefore need this test to be the first in the program to exceed the limits.
	EXPECT_EQ(snprintf(nullptr, 0, f("%*d"), 9000000, 1), 8388607);
	EXPECT_EQ(log.text().find("too large"), std::string::npos); // once only
}

TEST(Vsprintf, PointerFormats)
{
	EXPECT_EQ(fmt(f("%px"), (void *)0x1234), "0000000000001234");
	EXPECT_EQ(fmt(f("%p"), (void *)nullptr), "0000000000000000");
	EXPECT_EQ(fmt(f("%p"), (void *)-2L), "fffffffffffffffe");
	// Before the random key is filled: the placeholder, always 16
	// characters (another test of this program may have filled the key
	// already).
	unsigned long h;
	if (ptr_to_hashval((void *)0x1234, &h) == -EBUSY) {
		EXPECT_EQ(fmt(f("%p"), (void *)0x1234), "(____ptrval____)");
		EXPECT_EQ(fmt(f("%8p"), (void *)0x1234), "(____ptrval____)");
	}
	// The extension letters are consumed whether used or not.
	EXPECT_EQ(fmt(f("%pxyz!"), (void *)0x1), "0000000000000001!");
}

TEST(Vsprintf, TruncationAndReturnValues)
{
	char buf[4];

	EXPECT_EQ(snprintf(nullptr, 0, "%d", 12345), 5);

	memset(buf, 'Z', sizeof(buf));
	EXPECT_EQ(snprintf(buf, sizeof(buf), f("abcdef")), 6);
	EXPECT_STREQ(buf, "abc");
	// scnprintf returns the characters actually stored, 3 here, where snprintf returns the 6 it
	// would have needed.
	EXPECT_EQ(scnprintf(buf, sizeof(buf), f("abcdef")), 3);
	EXPECT_EQ(scnprintf(buf, 0, f("abcdef")), 0);
	EXPECT_EQ(scnprintf(buf, sizeof(buf), f("ab")), 2);

	// Right-aligned text that no longer fits keeps its visible part right.
	EXPECT_EQ(snprintf(buf, sizeof(buf), f("%6s"), "xy"), 6);
	// The field is four spaces and "xy"; the three characters that fit are all spaces.
	EXPECT_STREQ(buf, "   ");

	// A buffer of one byte holds only the terminator.
	EXPECT_EQ(snprintf(buf, 1, "%d", 7), 1);
	EXPECT_STREQ(buf, "");

	char big[16];
	EXPECT_EQ(sprintf(big, "%s-%d", "a", 1), 3);
	EXPECT_STREQ(big, "a-1");
}

TEST(Vsprintf, OversizedBufferIsRefused)
{
	char buf[8] = "keep";
	LogCapture log;

	// A size above INT_MAX is taken for a negative number gone wrong: the call returns 0 and
	// leaves the buffer untouched, without even a terminator.
	EXPECT_EQ(snprintf(buf, (size_t)INT_MAX + 1, "%d", 1), 0);
	EXPECT_STREQ(buf, "keep");
	EXPECT_NE(log.text().find("WARNING"), std::string::npos);
}

TEST(Vsprintf, UnsupportedConversionStopsFormatting)
{
	char buf[32];
	LogCapture log;

	// Text before the bad conversion is kept and terminated; "zz" after it is dropped, because the
	// type of the next argument is no longer known.
	EXPECT_EQ(snprintf(buf, sizeof(buf), f("ab%nzz"), 1), 2);
	EXPECT_STREQ(buf, "ab");
	EXPECT_NE(log.text().find("Please remove unsupported %n in format string"), std::string::npos);

	EXPECT_EQ(snprintf(buf, sizeof(buf), f("x%qd"), 1), 1);
	EXPECT_STREQ(buf, "x");
	EXPECT_EQ(snprintf(buf, sizeof(buf), f("y%")), 1);
	EXPECT_STREQ(buf, "y");
	EXPECT_EQ(snprintf(buf, sizeof(buf), f("z%l")), 1);
}

TEST(Vsprintf, NumToStr)
{
	char buf[8];

	// num_to_str returns the characters written, or 0 if the number does not fit. It adds no
	// terminator, so eight digits fill eight bytes and the results are compared by length.
	EXPECT_EQ(num_to_str(buf, 1, 42, 0), 0);
	EXPECT_EQ(num_to_str(buf, 5, 42, 4), 4);
	EXPECT_EQ(std::string(buf, 4), "  42");
	EXPECT_EQ(num_to_str(buf, 1, 7, 0), 1);
	EXPECT_EQ(buf[0], '7');
	EXPECT_EQ(num_to_str(buf, 0, 7, 0), 0);
	EXPECT_EQ(num_to_str(buf, -1, 7, 0), 0);
	// The width counts as well: one digit would fit into 3 bytes, but a field of 4 does not.
	EXPECT_EQ(num_to_str(buf, 3, 7, 4), 0);
	EXPECT_EQ(num_to_str(buf, 8, 12345678, 0), 8);
	EXPECT_EQ(std::string(buf, 8), "12345678");
}

} // namespace

namespace {

TEST(Vsprintf, HugeLiteralWidthsWrapWithoutOverflow)
{
	// The digits of a width or precision are not checked for overflow:
	// they wrap and the field keeps what fits, never undefined arithmetic.
	char buf[8];
	// The pointer is volatile, so the compiler cannot see which format is used and has to leave
	// the call to run time.
	const char *volatile width = "%99999999999d";
	const char *volatile precision = "%.99999999999d";
	EXPECT_GE(snprintf(buf, sizeof(buf), width, 1), 1);
	EXPECT_GE(snprintf(buf, sizeof(buf), precision, 1), 1);
	EXPECT_EQ(buf[sizeof(buf) - 1], '\0');
}

} // namespace

} // namespace vsprintf_test
