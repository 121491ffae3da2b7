/*
 * Checks the string and memory routines, mostly at their limits: counts that just fit or just
 * fail, matches ending on a bound, and bytes on either side of a word. Tests are independent and
 * work on local buffers, often pre-filled so that a stray write shows. Those expecting a kernel
 * message capture the log before making the call.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include <host/log_capture.h>
#include <korvu/errno.h>
#include <korvu/string.h>

namespace string_test {

namespace {

TEST(SizedStrscpy, CopiesTerminatesAndReportsTruncation)
{
	struct {
		const char *src;
		size_t count;
		ssize_t ret;
		const char *want;
	} cases[] = {
		{"abc", 4, 3, "abc"},
		{"abcd", 4, -E2BIG, "abc"},
		{"", 1, 0, ""},
		{"x", 1, -E2BIG, ""},
		// Word-sized pieces: the terminator inside, at and after a word.
		{"0123456", 16, 7, "0123456"},
		{"01234567", 16, 8, "01234567"},
		{"0123456789abcdef", 16, -E2BIG, "0123456789abcde"},
		{"0123456789abcdefXYZ", 9, -E2BIG, "01234567"},
	};
	for (const auto &c : cases) {
		char dst[32];
		// The fill makes dst[c.count] a guard byte; the largest count is 16, well inside the 32
		// bytes.
		memset(dst, 'Z', sizeof(dst));
		EXPECT_EQ(sized_strscpy(dst, c.src, c.count), c.ret) << c.src << " into " << c.count;
		EXPECT_STREQ(dst, c.want) << c.src << " into " << c.count;
		// Nothing is written past the limit.
		EXPECT_EQ(dst[c.count], 'Z') << c.src << " into " << c.count;
	}
}

TEST(SizedStrscpy, ZeroCountWritesNothingAndHugeCountWarns)
{
	char dst[4] = {'Z', 'Z', 'Z', 'Z'};
	// With no room even for a terminator, the only possible answer is -E2BIG with dst untouched.
	EXPECT_EQ(sized_strscpy(dst, "a", 0), -E2BIG);
	EXPECT_EQ(dst[0], 'Z');

	LogCapture log;
	// A count above INT_MAX is taken for a mistake, such as a negative length turned unsigned, and
	// refused before any copying.
	EXPECT_EQ(sized_strscpy(dst, "a", (size_t)INT_MAX + 1), -E2BIG);
	EXPECT_EQ(dst[0], 'Z');
	EXPECT_NE(log.text().find("WARNING"), std::string::npos);
}

TEST(SizedStrscpy, WordCopyClearsBytesAfterTheTerminator)
{
	// The word holding the terminator is stored with what followed the
	// NUL in the source cleared, never copied.
	char src[16] = {'a', 'b', '\0', 'x', 'y', 'z', 'w', 'v', 0};
	char dst[16];
	memset(dst, 'Z', sizeof(dst));
	EXPECT_EQ(sized_strscpy(dst, src, sizeof(dst)), 2);
	// Bytes 2 to 7 complete the first eight-byte word.
	for (int i = 2; i < 8; i++)
		EXPECT_EQ(dst[i], '\0') << i;
}

TEST(StringCompare, KernelResults)
{
	EXPECT_EQ(strcmp("a", "c"), -1);
	EXPECT_EQ(strcmp("c", "a"), 1);
	EXPECT_EQ(strcmp("abc", "abc"), 0);
	EXPECT_EQ(strcmp("\xff", "a"), 1); // unsigned bytes
	EXPECT_EQ(strncmp("abcx", "abcy", 3), 0);
	EXPECT_EQ(strncmp("abcx", "abcy", 4), -1);
	// The case-blind compares return a byte difference, here 'c' - 'd'. Below, the end of "ab"
	// against "c" gives 0 - 'c'.
	EXPECT_EQ(strcasecmp("ABC", "abd"), -1);
	EXPECT_EQ(strcasecmp("\xc0", "\xe0"), 0); // Latin-1 capitals fold
	EXPECT_EQ(strncasecmp("ABCx", "abcY", 3), 0);
	EXPECT_EQ(strncasecmp("x", "y", 0), 0);
	EXPECT_EQ(strncasecmp("ab", "abc", 5), -'c');
}

TEST(StringSearch, BoundedSearches)
{
	const char *s = "abcdef";
	// "cd" occupies offsets 2 and 3, so the whole match fits only from a limit of 4.
	EXPECT_EQ(strnstr(s, "cd", 3), nullptr);
	EXPECT_EQ(strnstr(s, "cd", 4), s + 2);
	EXPECT_EQ(strnstr(s, "", 0), s);
	EXPECT_EQ(strnchr(s, 3, 'd'), nullptr);
	EXPECT_EQ(strnchr(s, 4, 'd'), s + 3);
	// A miss yields the end of the searched range, or the terminator if that comes first.
	EXPECT_EQ(strnchrnul(s, 3, 'z'), s + 3);
	EXPECT_EQ(strnchrnul(s, 10, 'z'), s + 6);
}

TEST(MemScan, NeverReturnsNull)
{
	unsigned char buf[4] = {1, 2, 3, 4};
	// A miss gives the address one past the range.
	EXPECT_EQ(memscan(buf, 9, 4), buf + 4);
	EXPECT_EQ(memscan(buf, 3, 4), buf + 2);
}

TEST(MemchrInv, ShortAndWordPaths)
{
	alignas(8) unsigned char buf[40] = {};
	EXPECT_EQ(memchr_inv(buf, 0, 32), nullptr);
	buf[20] = 1;
	EXPECT_EQ(memchr_inv(buf, 0, 32), buf + 20);
	// Unaligned start, difference in the tail.
	buf[20] = 0;
	buf[35] = 7;
	// 33 bytes from offset 3 reach index 35; 32 bytes stop at 34 and miss it.
	EXPECT_EQ(memchr_inv(buf + 3, 0, 33), buf + 35);
	EXPECT_EQ(memchr_inv(buf + 3, 0, 32), nullptr);
	EXPECT_EQ(memchr_inv(buf, 0, 0), nullptr);
}

TEST(Strlcat, AppendsWhatFitsAndReportsFullLength)
{
	char buf[8] = "abc";
	// The result is the length wanted, 3 + 7 = 10; only four more characters and the terminator
	// fit.
	EXPECT_EQ(strlcat(buf, "defghij", sizeof(buf)), 10u);
	EXPECT_STREQ(buf, "abcdefg");
}

TEST(StrlcatDeath, UnterminatedDestinationIsABug)
{
	char buf[4] = {'a', 'b', 'c', 'd'};
	char big[8] = "abcd";
	(void)buf;
	// No terminator lies within the first 4 bytes, which is a caller's bug and not a truncation.
	EXPECT_DEATH(strlcat(big, "x", 4), "kernel BUG");
}

TEST(FortifyReport, NamesTheRoutineAndDirection)
{
	LogCapture log;
	// The first argument encodes both routine and direction; the others are the buffer size and
	// the access size.
	__fortify_report(17, 8, 16);
	EXPECT_NE(log.text().find("memcpy: detected buffer overflow: 16 byte write of buffer size 8"),
		  std::string::npos);
	log.clear();
	__fortify_report(200, 1, 2);
	EXPECT_NE(log.text().find("UNKNOWN: detected buffer overflow: 2 byte read of buffer size 1"),
		  std::string::npos);
}

} // namespace

} // namespace string_test
