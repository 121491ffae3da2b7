/*
 * Checks the strict string-to-number parsers: the integer forms take a whole string with at most
 * one trailing newline and otherwise return a negative errno, while the boolean form judges by the
 * first characters. Tables of input, expected return and expected value drive the 64-bit and
 * boolean tests, and the narrower types are tried at the edges of their ranges. The last test
 * covers the variants that take a user buffer and a byte count.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include <host/user_memory.h>
#include <korvu/errno.h>
#include <korvu/kstrtox.h>

namespace kstrtox_test {

namespace {

TEST(Kstrtoull, Table)
{
	// Base 0 picks the base from the prefix: "0x1f" is 16 + 15 = 31 and "017" is octal, 8 + 7 =
	// 15, so "08" fails on a digit octal does not have.
	struct {
		const char *s;
		unsigned int base;
		int ret;
		unsigned long long val;
	} cases[] = {
		{"42\n", 10, 0, 42},
		{"42\n\n", 10, -EINVAL, 0},
		{" 42", 10, -EINVAL, 0},
		{"", 10, -EINVAL, 0},
		{"+5", 10, 0, 5},
		{"++5", 10, -EINVAL, 0},
		{"-5", 10, -EINVAL, 0},
		{"0x1f", 0, 0, 31},
		{"017", 0, 0, 15},
		{"0x", 0, -EINVAL, 0},
		{"08", 0, -EINVAL, 0},
		{"0x", 16, -EINVAL, 0},
		{"ff", 16, 0, 255},
		{"0xFF", 16, 0, 255},
		{"101", 2, 0, 5},
		{"102", 2, -EINVAL, 0},
		{"18446744073709551615", 10, 0, ~0ULL},
		{"18446744073709551616", 10, -ERANGE, 0},
		{"ffffffffffffffff", 16, 0, ~0ULL},
		{"10000000000000000", 16, -ERANGE, 0},
		{"99999999999999999999999", 10, -ERANGE, 0},
	};
	for (const auto &c : cases) {
		unsigned long long v = 0xdead;
		EXPECT_EQ(kstrtoull(c.s, c.base, &v), c.ret) << c.s << " base " << c.base;
		// Nothing is stored on failure.
		EXPECT_EQ(v, c.ret ? 0xdeadULL : c.val) << c.s << " base " << c.base;
	}
}

TEST(Kstrtoll, SignsAndRange)
{
	// The magnitude of LLONG_MIN is one more than LLONG_MAX, so 9223372036854775808 fits with a
	// minus sign and is out of range without one.
	struct {
		const char *s;
		int ret;
		long long val;
	} cases[] = {
		{"-9223372036854775808", 0, LLONG_MIN},
		{"9223372036854775808", -ERANGE, 0},
		{"-9223372036854775809", -ERANGE, 0},
		{"9223372036854775807\n", 0, LLONG_MAX},
		{"+5", 0, 5},
		{"-+5", -EINVAL, 0},
		{"-0", 0, 0},
		{"-", -EINVAL, 0},
	};
	for (const auto &c : cases) {
		long long v = 77;
		EXPECT_EQ(kstrtoll(c.s, 10, &v), c.ret) << c.s;
		EXPECT_EQ(v, c.ret ? 77 : c.val) << c.s;
	}
}

TEST(KstrtoNarrow, TypeRanges)
{
	u8 u8v;
	s8 s8v;
	u16 u16v;
	s16 s16v;
	unsigned int uv;
	int iv;

	EXPECT_EQ(kstrtou8("255", 10, &u8v), 0);
	EXPECT_EQ(u8v, 255);
	EXPECT_EQ(kstrtou8("256", 10, &u8v), -ERANGE);
	EXPECT_EQ(kstrtos8("-128", 10, &s8v), 0);
	EXPECT_EQ(s8v, -128);
	EXPECT_EQ(kstrtos8("-129", 10, &s8v), -ERANGE);
	EXPECT_EQ(kstrtos8("128", 10, &s8v), -ERANGE);
	EXPECT_EQ(kstrtou16("65536", 10, &u16v), -ERANGE);
	EXPECT_EQ(kstrtos16("-32768", 10, &s16v), 0);
	EXPECT_EQ(s16v, -32768);
	EXPECT_EQ(kstrtouint("4294967296", 10, &uv), -ERANGE);
	EXPECT_EQ(kstrtouint("42\n", 10, &uv), 0);
	EXPECT_EQ(uv, 42u);
	EXPECT_EQ(kstrtoint("-2147483649", 10, &iv), -ERANGE);
	EXPECT_EQ(kstrtoint("2147483647", 10, &iv), 0);
}

TEST(Kstrtobool, FirstCharactersDecide)
{
	// The second character counts only after an o: "of" is false and "on" is true, but "o" alone
	// is undecided and refused.
	struct {
		const char *s;
		int ret;
		bool val;
	} cases[] = {
		{"y", 0, true}, {"Yes", 0, true}, {"true", 0, true}, {"1", 0, true},
		{"on", 0, true}, {"ON", 0, true}, {"n", 0, false}, {"off", 0, false},
		{"of", 0, false}, {"nonsense", 0, false}, {"0", 0, false},
		{"o", -EINVAL, false}, {"2", -EINVAL, false}, {"", -EINVAL, false},
	};
	for (const auto &c : cases) {
		// Starting from the opposite of the expected value exposes a call that returns 0 without
		// storing anything.
		bool v = !c.val;
		EXPECT_EQ(kstrtobool(c.s, &v), c.ret) << c.s;
		if (!c.ret) {
			EXPECT_EQ(v, c.val) << c.s;
		}
	}
	bool v;
	EXPECT_EQ(kstrtobool(nullptr, &v), -EINVAL);
}

TEST(KstrtoFromUser, CopyLimitsAndFaults)
{
	bool b = false;
	EXPECT_EQ(kstrtobool_from_user("yes-please", 10, &b), 0);
	EXPECT_TRUE(b);

	// Only the first 34 bytes of a long run of digits are examined.
	std::string digits(100, '1');
	int iv;
	EXPECT_EQ(kstrtoint_from_user(digits.c_str(), digits.size(), 10, &iv), -ERANGE);
	// 33 zeros and the 7 fill the 34 bytes exactly; reading even one x more would turn the result
	// into -EINVAL.
	std::string zeros(33, '0');
	zeros += "7" + std::string(60, 'x');
	EXPECT_EQ(kstrtoint_from_user(zeros.c_str(), zeros.size(), 10, &iv), 0);
	EXPECT_EQ(iv, 7);

	unsigned long long v;
	EXPECT_EQ(kstrtoull_from_user("123\n", 4, 10, &v), 0);
	EXPECT_EQ(v, 123u);
	// Only count bytes are looked at.
	EXPECT_EQ(kstrtoull_from_user("12345", 2, 10, &v), 0);
	EXPECT_EQ(v, 12u);

	char buf[8] = "55";
	// "55" would parse as a number, so -EFAULT here can only come from the copy.
	UserFaultWindow fault(buf, sizeof(buf));
	EXPECT_EQ(kstrtoull_from_user(buf, 2, 10, &v), -EFAULT);
}

} // namespace

} // namespace kstrtox_test
