/*
 * Checks small text helpers (base64, UCS-2 strings, glob patterns, MAC address parsing) and the
 * rate limiter against fixed inputs and results. The helpers are called directly with literals;
 * the rate limiter tests move jiffies_64 by hand, so their fixture saves and restores it.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include <host/log_capture.h>
#include <korvu/base64.h>
#include <korvu/errno.h>
#include <korvu/etherdevice.h>
#include <korvu/glob.h>
#include <korvu/jiffies.h>
#include <korvu/console.h>
#include <korvu/printk.h>
#include <korvu/ratelimit.h>
#include <korvu/ucs2_string.h>

namespace encoders_test {

namespace {

// The string is built from the returned length, so no terminator is needed. The 64-byte buffer has
// room for 48 input bytes.
std::string b64(const std::string &in)
{
	char out[64];
	int n = base64_encode((const u8 *)in.data(), (int)in.size(), out);
	return std::string(out, n);
}

// On failure the output string keeps its earlier value.
int unb64(const char *in, std::string *out)
{
	u8 buf[64];
	int n = base64_decode(in, (int)strlen(in), buf);
	if (n >= 0)
		*out = std::string((const char *)buf, n);
	return n;
}

TEST(Base64, EncodeDecode)
{
	EXPECT_EQ(b64("abc"), "YWJj");
	EXPECT_EQ(b64("ab"), "YWI=");
	EXPECT_EQ(b64("a"), "YQ==");
	EXPECT_EQ(b64(""), "");
	EXPECT_EQ(b64(std::string("\xff\xfe\x00", 3)), "//4A");
	std::string s;
	EXPECT_EQ(unb64("YWI=", &s), 2);
	EXPECT_EQ(s, "ab");
	EXPECT_EQ(unb64("YW=I", &s), 2);
	// Three characters carry 18 bits: two bytes and 2 bits left over. J ends in 01, so the
	// leftover is not zero and the input is refused. YQ leaves four zero bits and passes without
	// padding.
	EXPECT_EQ(unb64("YWJ", &s), -1);
	EXPECT_EQ(unb64("YQ", &s), 1);
	EXPECT_EQ(s, "a");
	EXPECT_EQ(unb64("YW*j", &s), -1);
	u8 buf[4];
	EXPECT_EQ(base64_decode("Y\0Jj", 4, buf), -1); // NUL is outside the alphabet
	// Every byte value survives a round trip.
	std::string all;
	for (int i = 0; i < 48; i++)
		all += (char)(i * 37 + 11);
	// 48 bytes encode to 64 characters, and the NUL added below for strlen() needs one more.
	char enc[80];
	int n = base64_encode((const u8 *)all.data(), (int)all.size(), enc);
	enc[n] = 0;
	EXPECT_EQ(unb64(enc, &s), 48);
	EXPECT_EQ(s, all);
}

TEST(Ucs2, LengthsCopiesAndUtf8)
{
	const ucs2_char_t s[] = {'a', 0xe9, 0x20ac, 0};
	EXPECT_EQ(ucs2_strlen(s), 3u);
	EXPECT_EQ(ucs2_strnlen(s, 2), 2u);
	// The limit is in bytes and the result covers whole 2-byte units: 5 bytes hold two units, so
	// 4.
	EXPECT_EQ(ucs2_strsize(s, 5), 4u);
	EXPECT_EQ(ucs2_strsize(s, 100), 6u);
	EXPECT_EQ(ucs2_utf8size(s), 6u);
	const ucs2_char_t t[] = {'a', 0xe9, 0x20ad, 0};
	EXPECT_EQ(ucs2_strncmp(s, t, 2), 0);
	EXPECT_EQ(ucs2_strncmp(s, t, 3), -1);
	EXPECT_EQ(ucs2_strncmp(s, s, 10), 0);

	ucs2_char_t d[4];
	EXPECT_EQ(ucs2_strscpy(d, s, 4), 3);
	EXPECT_EQ(ucs2_strscpy(d, s, 3), -E2BIG);
	EXPECT_EQ(d[2], 0);
	EXPECT_EQ(ucs2_strscpy(d, s, 0), -E2BIG);

	const ucs2_char_t e[] = {0xe9, 0x20ac, 0};
	u8 out[8];
	memset(out, 0x55, sizeof(out));
	EXPECT_EQ(ucs2_as_utf8(out, e, 5), 5u);
	const u8 want[] = {0xc3, 0xa9, 0xe2, 0x82, 0xac};
	EXPECT_EQ(memcmp(out, want, 5), 0);
	EXPECT_EQ(out[5], 0x55); // exactly full: no terminator
	memset(out, 0x55, sizeof(out));
	// The first character takes 2 bytes and the second needs 3, which exceeds 4. It is dropped
	// whole rather than split, and the free space takes a terminator.
	EXPECT_EQ(ucs2_as_utf8(out, e, 4), 2u);
	EXPECT_EQ(out[2], 0);
	EXPECT_EQ(ucs2_as_utf8(out, e, 0), 0u);
}

// Covers the corner cases of the syntax: a ] right after the opening bracket is a member, an
// unclosed bracket is matched literally, and a reversed range such as z-a matches nothing.
TEST(Glob, Patterns)
{
	struct {
		const char *pat, *str;
		bool match;
	} cases[] = {
		{"a*c", "abbc", true},     {"a?c", "ac", false},     {"[!a-c]x", "dx", true},
		{"[!a-c]x", "bx", false},  {"[]]", "]", true},       {"[a-", "[a-", true},
		{"\\*", "*", true},        {"\\*", "x", false},      {"*", "", true},
		{"*a*b", "xxaxxb", true},  {"*a*b", "xxaxxbx", false}, {"[z-a]", "m", false},
		{"[a-]", "-", true},       {"?", "", false},         {"a\\", "a", true},
		{"*.c", "main.c", true},   {"[ab]*[0-9]", "bz9", true},
	};
	for (const auto &c : cases)
		EXPECT_EQ(glob_match(c.pat, c.str), c.match) << c.pat << " vs " << c.str;

	EXPECT_TRUE(glob_match_len("ab*", "abcdef", 3));
	EXPECT_FALSE(glob_match_len("abcd", "abcdef", 3));
	EXPECT_TRUE(glob_match_len("ab?", "abcdef", 3));
	EXPECT_FALSE(glob_match_len("ab??", "abcdef", 3));
	EXPECT_TRUE(glob_match_len("a*", "abcdef", 1));
}

TEST(MacPton, Parsing)
{
	u8 mac[6] = {};
	EXPECT_TRUE(mac_pton("00:1A:2b:3c:4d:5e", mac));
	const u8 want[] = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
	EXPECT_EQ(memcmp(mac, want, 6), 0);
	u8 keep[6] = {1, 2, 3, 4, 5, 6};
	EXPECT_FALSE(mac_pton("00-1a-2b-3c-4d-5e", keep));
	EXPECT_EQ(keep[0], 1);
	EXPECT_FALSE(mac_pton("00:1a:2b:3c:4d:5", keep));
	EXPECT_FALSE(mac_pton("00:1a:2b:3c:4d:5g", keep));
	EXPECT_TRUE(mac_pton("00:1a:2b:3c:4d:5eXYZ", keep));
}

class Ratelimit : public ::testing::Test {
protected:
	void SetUp() override { saved = jiffies_64; }
	void TearDown() override { jiffies_64 = saved; }
	u64 saved;
};

// With a burst of 3 per 100 jiffies, five calls give three passes and two misses. The first call
// after the window has ended reports the misses and resets the count.
TEST_F(Ratelimit, BurstPerWindowAndSummary)
{
	DEFINE_RATELIMIT_STATE(rs, 100, 3);
	LogCapture log;
	int got[5];
	for (int &g : got)
		g = ___ratelimit(&rs, "f");
	EXPECT_EQ(got[0] + got[1] + got[2], 3);
	EXPECT_EQ(got[3] + got[4], 0);
	EXPECT_EQ(rs.missed, 2);
	jiffies_64 += 101;
	EXPECT_EQ(___ratelimit(&rs, "f"), 1);
	// The summary goes through the deferred path: flush it.
	console_lock();
	console_unlock();
	EXPECT_NE(log.text().find("f: 2 callbacks suppressed"), std::string::npos);
	EXPECT_EQ(rs.missed, 0);
}

// An interval of 0 switches limiting off, even with a burst of 0, and the window never starts.
// With a real interval, a burst of 0 refuses each call. The release flag holds back the summary,
// so one miss from each of two windows adds up to 2.
TEST_F(Ratelimit, DisabledZeroBurstAndReportOnRelease)
{
	DEFINE_RATELIMIT_STATE(off, 0, 0);
	for (int i = 0; i < 5; i++)
		EXPECT_EQ(___ratelimit(&off, "x"), 1);
	EXPECT_EQ(off.missed, 0);
	EXPECT_EQ(off.begin, 0u);

	DEFINE_RATELIMIT_STATE(none, 10, 0);
	EXPECT_EQ(___ratelimit(&none, "x"), 0);
	EXPECT_EQ(___ratelimit(&none, "x"), 0);
	EXPECT_EQ(none.missed, 2);

	LogCapture log;
	DEFINE_RATELIMIT_STATE(rel, 10, 1);
	rel.flags = RATELIMIT_FLAG_REPORT_ON_RELEASE;
	EXPECT_EQ(___ratelimit(&rel, "r"), 1);
	EXPECT_EQ(___ratelimit(&rel, "r"), 0);
	jiffies_64 += 11;
	EXPECT_EQ(___ratelimit(&rel, "r"), 1);
	EXPECT_EQ(___ratelimit(&rel, "r"), 0);
	EXPECT_EQ(rel.missed, 2); // accumulates across windows
	console_lock();
	console_unlock();
	EXPECT_EQ(log.text().find("suppressed"), std::string::npos);
}

TEST_F(Ratelimit, BusyLockSuppressesWithoutCounting)
{
	DEFINE_RATELIMIT_STATE(rs, 10, 5);
	// With the lock held, the call returns 0 at once instead of waiting, and missed stays 0. The
	// lock is freed by hand below, so the next call can take it.
	rs.lock.raw_lock.locked = 1; // another processor is deciding
	EXPECT_EQ(___ratelimit(&rs, "x"), 0);
	EXPECT_EQ(rs.missed, 0);
	rs.lock.raw_lock.locked = 0;
	EXPECT_EQ(___ratelimit(&rs, "x"), 1);
}

} // namespace

} // namespace encoders_test
