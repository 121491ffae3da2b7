#include <gtest/gtest.h>

#include <cstdarg>
#include <cstring>
#include <string>
#include <vector>

#include <korvu/sprintf.h>

namespace bprintf_test {

namespace {

const char *f(const char *s) { return s; }

std::vector<u32> record(const char *fmt, ...)
{
	va_list ap, aq;
	va_start(ap, fmt);
	va_copy(aq, ap);
	int words = vbin_printf(nullptr, 0, fmt, aq);
	va_end(aq);
	std::vector<u32> bin(words + 1, 0xa5a5a5a5u);
	EXPECT_EQ(vbin_printf(bin.data(), words, fmt, ap), words) << fmt;
	va_end(ap);
	EXPECT_EQ(bin[words], 0xa5a5a5a5u) << "written past the record of " << fmt;
	bin.resize(words);
	return bin;
}

std::string render(const char *fmt, const std::vector<u32> &bin)
{
	char buf[256];
	int n = bstr_printf(buf, sizeof(buf), fmt, bin.data());
	EXPECT_EQ(n, (int)strlen(buf)) << fmt;
	return buf;
}

std::string direct(const char *fmt, ...)
{
	char buf[256];
	va_list ap;
	va_start(ap, fmt);
	vsnprintf(buf, sizeof(buf), fmt, ap);
	va_end(ap);
	return buf;
}

TEST(Bprintf, LayoutOfTheRecord)
{
	auto bin = record(f("%d %s %llu"), -1, "ab", 5ULL);
	ASSERT_EQ(bin.size(), 4u);
	const unsigned char *b = (const unsigned char *)bin.data();
	EXPECT_EQ(bin[0], 0xffffffffu);
	EXPECT_EQ(memcmp(b + 4, "ab", 3), 0);
	EXPECT_EQ(bin[2], 5u); // aligned up from 7 to 8
	EXPECT_EQ(bin[3], 0u);
	EXPECT_EQ(render(f("%d %s %llu"), bin), "-1 ab 5");
}

TEST(Bprintf, NarrowFieldsAreReExtendedByTheConversion)
{
	auto bin = record(f("%hhd"), -1);
	EXPECT_EQ(bin.size(), 1u);
	EXPECT_EQ(((const unsigned char *)bin.data())[0], 0xff);
	EXPECT_EQ(render(f("%hhd"), bin), "-1");
	EXPECT_EQ(render(f("%hhu"), bin), "255");
	auto h = record(f("%hd|%u"), -2, 7u);
	EXPECT_EQ(render(f("%hd|%u"), h), "-2|7");
	EXPECT_EQ(render(f("%hu|%u"), h), "65534|7");
}

TEST(Bprintf, RendersLikeVsnprintf)
{
	auto a = record(f("%c|%5c|%-3c|"), 'a', 'b', 'c');
	EXPECT_EQ(render(f("%c|%5c|%-3c|"), a), direct(f("%c|%5c|%-3c|"), 'a', 'b', 'c'));
	auto b = record(f("%*d|%-*d|%.*s|"), 5, 42, 4, 7, 2, "xyz");
	EXPECT_EQ(render(f("%*d|%-*d|%.*s|"), b), direct(f("%*d|%-*d|%.*s|"), 5, 42, 4, 7, 2, "xyz"));
	auto c = record(f("%lx %zd %td %%"), 0xdeadbeefcafeUL, (ssize_t)-3, (ptrdiff_t)9);
	EXPECT_EQ(render(f("%lx %zd %td %%"), c), "deadbeefcafe -3 9 %");
	// Bad string pointers are recorded as their error text.
	auto d = record(f("%s %s"), (char *)nullptr, (char *)16);
	EXPECT_EQ(render(f("%s %s"), d), "(null) (efault)");
}

TEST(Bprintf, PointerExtensionsRenderedAtRecordingTime)
{
	const unsigned char ip[4] = {10, 1, 2, 3};
	auto bin = record(f("%pI4|%d"), ip, 9);
	const char *text = (const char *)bin.data();
	EXPECT_STREQ(text, "10.1.2.3");
	EXPECT_EQ(render(f("%pI4|%d"), bin), "10.1.2.3|9");

	// "%pS" keeps the value and resolves it when rendering.
	auto sym = record(f("%pS"), (void *)0x10);
	EXPECT_EQ(sym.size(), 2u);
	EXPECT_EQ(sym[0], 0x10u);
	EXPECT_EQ(render(f("%pS"), sym), "0x10");

	// The '*' width is recorded and applied to the text rendered now.
	const unsigned char b[4] = {0xde, 0xad, 0xbe, 0xef};
	auto hex = record(f("%*ph"), 4, b);
	EXPECT_EQ(hex[0], 4u);
	EXPECT_STREQ((const char *)&hex[1], "de ad be ef");
	EXPECT_EQ(render(f("%*ph"), hex), "de ad be ef");
}

TEST(Bprintf, SizingOnAnEmptyArrayCountsTheTerminators)
{
	// A pre-rendered text exactly filling its words, and a string that
	// does: the size from the empty call must hold them whole.
	const unsigned char ip[4] = {1, 2, 3, 4}; // "1.2.3.4" + NUL = 8 bytes
	auto bin = record(f("%pI4"), ip);
	EXPECT_EQ(bin.size(), 2u);
	EXPECT_EQ(render(f("%pI4"), bin), "1.2.3.4");
	auto s = record(f("%s"), "abc"); // 4 bytes: exactly one word
	ASSERT_EQ(s.size(), 1u);
	EXPECT_EQ(render(f("%s"), s), "abc");
}

TEST(Bprintf, SizingWithoutAnArray)
{
	// Found by fuzzing: sizing with a NULL array formed pointers from NULL.
	EXPECT_EQ(bprintf(nullptr, 0, f("*%uu@"), 5u), 1);
	const unsigned char mac[6] = {1, 2, 3, 4, 5, 6};
	EXPECT_EQ(bprintf(nullptr, 0, f("%pM %s"), mac, "abc"), 6); // 18 + 4 bytes
}

TEST(Bprintf, ShortArraysAndFullOutputs)
{
	u32 small[1] = {0};
	// Needs 3 words; only what fits is written.
	EXPECT_EQ(bprintf(small, 1, f("%d %llu"), 1, 2ULL), 3);
	EXPECT_EQ(small[0], 1u);

	// Rendering into a full buffer still reports the whole length, and
	// fields after a pre-rendered one stay aligned.
	const unsigned char ip[4] = {192, 168, 100, 200};
	auto bin = record(f("%pI4 %d"), ip, 12345);
	char buf[4];
	EXPECT_EQ(bstr_printf(buf, sizeof(buf), f("%pI4 %d"), bin.data()), 21);
	EXPECT_STREQ(buf, "192");
	EXPECT_EQ(bstr_printf(nullptr, 0, f("%pI4 %d"), bin.data()), 21);
}

} // namespace

} // namespace bprintf_test
