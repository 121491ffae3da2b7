/* sysfs_emit and sysfs_emit_at: values stay inside the page show() was
 * given, and misuse is refused with a warning instead of overrunning. */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include <host/log_capture.h>
#include <korvu/sysfs.h>

namespace {

constexpr size_t kPage = 4096;

/* A page-aligned page with a guard byte pattern after it. */
struct Page {
	// Both pages are filled with 0x5a: the first is the buffer under test, the second shows any
	// write past its end.
	Page() : mem(static_cast<char *>(std::aligned_alloc(kPage, 2 * kPage))) { memset(mem, 0x5a, 2 * kPage); }
	~Page() { std::free(mem); }
	bool tail_untouched() const
	{
		for (size_t i = kPage; i < 2 * kPage; i++)
			if (mem[i] != 0x5a)
				return false;
		return true;
	}
	char *mem;
};

TEST(SysfsEmit, WritesAtMostAPage)
{
	Page p;
	// 5000 characters and a newline do not fit, so the result is 4095, the count stored and not
	// the length asked for; the last byte holds the terminator.
	std::string big(5000, 'v');
	EXPECT_EQ(sysfs_emit(p.mem, "%s\n", big.c_str()), 4095);
	EXPECT_EQ(p.mem[4095], '\0');
	EXPECT_TRUE(p.tail_untouched());

	EXPECT_EQ(sysfs_emit(p.mem, "%d\n", 42), 3);
	EXPECT_STREQ(p.mem, "42\n");
}

TEST(SysfsEmit, RefusesBuffersThatAreNotAPage)
{
	Page p;
	struct Case {
		char *buf;
		// An offset of 2048 is well aligned for ordinary data but not the start of a page, so it
		// is refused like the others.
		const char *why;
	} cases[] = {{nullptr, "NULL"}, {p.mem + 1, "unaligned"}, {p.mem + 2048, "mid-page"}};
	for (const Case &c : cases) {
		LogCapture log;
		EXPECT_EQ(sysfs_emit(c.buf, "%s", "x"), 0) << c.why;
		EXPECT_NE(log.text().find("invalid sysfs_emit: buf:"), std::string::npos) << c.why;
	}
	EXPECT_TRUE(p.tail_untouched());
}

// For a valid offset the expected count is the smaller of len and 4095 - at: 96 characters at 4000
// give 95, and 10 at 4090 give 5. Offset 4095 is still valid but has room only for the terminator;
// -1 and 4096 upwards are refused with a warning.
TEST(SysfsEmitAt, Table)
{
	struct Case {
		int at;
		size_t len; /* characters asked for */
		int want;
	} cases[] = {
		{0, 10, 10},	  {4000, 95, 95},  {4000, 96, 95}, {4090, 10, 5},
		{4095, 3, 0},	  {4096, 1, 0},    {-1, 1, 0},	   {1 << 20, 1, 0},
	};
	for (const Case &c : cases) {
		Page p;
		LogCapture log;
		std::string s(c.len, 'y');
		EXPECT_EQ(sysfs_emit_at(p.mem, c.at, "%s", s.c_str()), c.want) << "at " << c.at;
		bool invalid = c.at < 0 || c.at >= (int)kPage;
		EXPECT_EQ(log.text().find("invalid sysfs_emit_at: buf:") != std::string::npos, invalid) << c.at;
		if (!invalid) {
			// The terminator must follow the stored characters directly, also when the text was
			// cut.
			EXPECT_EQ(p.mem[c.at + c.want], '\0') << c.at;
			EXPECT_EQ(strspn(p.mem + c.at, "y"), (size_t)c.want);
		}
		EXPECT_TRUE(p.tail_untouched()) << c.at;
	}

	/* Unaligned pages are refused here too. */
	Page p;
	LogCapture log;
	EXPECT_EQ(sysfs_emit_at(p.mem + 8, 0, "x"), 0);
	EXPECT_NE(log.text().find("at:0"), std::string::npos);
}

TEST(SysfsEmitAt, BuildsAValueFromParts)
{
	Page p;
	int at = 0;
	// The returned counts add up to the next offset: 0, 1, 3, 5, and 6 after the newline.
	for (int i = 0; i < 3; i++)
		at += sysfs_emit_at(p.mem, at, "%s%d", i ? " " : "", i);
	at += sysfs_emit_at(p.mem, at, "\n");
	EXPECT_EQ(at, 6);
	EXPECT_STREQ(p.mem, "0 1 2\n");
}

} // namespace
