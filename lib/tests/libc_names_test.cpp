// Names the kernel shares with the C library, in a unit that has both: the
// C library's headers (through GoogleTest and the C++ library) and the
// kernel's. Through the plain names this unit calls the kernel's functions;
// the C library's stay what the C library, the C++ library and GoogleTest
// use, and the unit reaches them here under names of its own.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include <korvu/ctype.h>
#include <korvu/sprintf.h>
#include <korvu/string.h>

namespace libc_names_test {

namespace libc {
int snprintf(char *buf, size_t size, const char *fmt, ...) noexcept __asm__("snprintf");
int strcmp(const char *a, const char *b) noexcept __asm__("strcmp");
int strcasecmp(const char *a, const char *b) noexcept __asm__("strcasecmp");
int isalpha(int c) noexcept __asm__("isalpha");
int toupper(int c) noexcept __asm__("toupper");
// The C library's own assembler name for its sscanf.
int sscanf(const char *buf, const char *fmt, ...) noexcept __asm__("__isoc99_sscanf");
} // namespace libc

namespace {

// Keeps the compiler's format checks off the kernel's extensions.
const char *f(const char *s) { return s; }

TEST(LibcNames, FormattingIsEachOnesOwn)
{
	const unsigned char addr[4] = {192, 168, 0, 1};
	char buf[64];

	EXPECT_EQ(snprintf(buf, sizeof(buf), f("%pI4"), addr), 11);
	EXPECT_STREQ(buf, "192.168.0.1");
	EXPECT_EQ(std::snprintf(buf, sizeof(buf), f("%pI4"), addr), 11); // the same function

	// The C library prints the pointer, then the letters; and it has
	// floating point, which the kernel's has not.
	libc::snprintf(buf, sizeof(buf), f("%pI4"), addr);
	std::string c = buf;
	EXPECT_EQ(c.substr(0, 2), "0x");
	EXPECT_EQ(c.substr(c.size() - 2), "I4");
	libc::snprintf(buf, sizeof(buf), f("%.2f"), 1.5);
	EXPECT_STREQ(buf, "1.50");
}

TEST(LibcNames, ComparisonsAndClassesAreEachOnesOwn)
{
	// The kernel's comparisons answer -1, 0 or 1 and fold Latin-1.
	EXPECT_EQ(strcmp(f("b"), f("")), 1);
	EXPECT_EQ(strcmp(f("abc"), f("abd")), -1);
	EXPECT_GT(libc::strcmp(f("b"), f("")), 0);
	EXPECT_EQ(strcasecmp(f("\xc9t\xe9"), f("\xe9T\xc9")), 0);
	EXPECT_NE(libc::strcasecmp(f("\xc9t\xe9"), f("\xe9T\xc9")), 0); // the C locale

	EXPECT_TRUE(isalpha(0xe9));
	EXPECT_EQ(toupper(0xe9), 0xc9);
	EXPECT_FALSE(libc::isalpha(0xe9));
	EXPECT_EQ(libc::toupper(0xe9), 0xe9);
}

TEST(LibcNames, ScanningIsTheKernelsDespiteTheCLibraryHeader)
{
	unsigned int u = 7;

	// The kernel's %u takes no sign; the C library's does.
	EXPECT_EQ(sscanf(f("-5"), f("%u"), &u), 0);
	EXPECT_EQ(u, 7u);
	EXPECT_EQ(libc::sscanf(f("-5"), f("%u"), &u), 1);
	EXPECT_EQ(u, 0xfffffffbu);
}

TEST(LibcNames, GoogleTestFormatsWithTheCLibrary)
{
	// GoogleTest's printing and string comparisons are compiled apart, with
	// the C library's functions.
	EXPECT_EQ(::testing::PrintToString(2.25), "2.25");
	::testing::AssertionResult r = ::testing::internal::CmpHelperSTRCASEEQ("a", "b", "\xc9", "\xe9");
	EXPECT_FALSE(r);
	EXPECT_NE(std::string(r.message()).find("Expected equality"), std::string::npos);
}

} // namespace

} // namespace libc_names_test
