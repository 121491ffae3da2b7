// The bug table on the host: every WARN and BUG site of the linked objects
// has its entry, and a warning reaches its report through the lookup the
// image's trap handler uses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <host/log_capture.h>
#include <korvu/bug.h>
#include <korvu/panic.h>

namespace bug_test {

namespace {

// Each site's line is taken on its own line.
bool once_site(bool c) { return WARN_ON_ONCE(c); } const unsigned int once_line = __LINE__;
void message_site(int v) { WARN(v > 0, "bug_test value %d\n", v); } const unsigned int message_line = __LINE__;

unsigned long site_address(const struct bug_entry *bug)
{
	return (unsigned long)&bug->bug_addr_disp + bug->bug_addr_disp;
}

// The entries of this file's sites at a line.
std::vector<struct bug_entry *> entries_at(unsigned int line)
{
	std::vector<struct bug_entry *> found;

	for (struct bug_entry *bug = __start___bug_table; bug < __stop___bug_table; bug++) {
		const char *file;
		unsigned int l;

		bug_get_file_line(bug, &file, &l);
		if (l == line && std::string(file) == __FILE__)
			found.push_back(bug);
	}
	return found;
}

size_t count(const std::string &text, const std::string &what)
{
	size_t n = 0;

	for (size_t p = 0; (p = text.find(what, p)) != std::string::npos; p += what.size())
		n++;
	return n;
}

TEST(BugTable, EveryEntryNamesATrapAndAFileAndIsFound)
{
	size_t n = __stop___bug_table - __start___bug_table;

	// The program's objects have many sites (lists, memory, printk, ...).
	ASSERT_GT(n, 100u);
	for (struct bug_entry *bug = __start___bug_table; bug < __stop___bug_table; bug++) {
		const unsigned char *ip = (const unsigned char *)site_address(bug);
		const char *file;
		unsigned int line;

		ASSERT_EQ(ip[0], 0x0f);
		ASSERT_EQ(ip[1], 0x0b);
		bug_get_file_line(bug, &file, &line);
		ASSERT_GT(std::string(file).size(), 4u);
		ASSERT_GT(line, 0u);
		ASSERT_EQ(find_bug((unsigned long)ip), bug) << file << ":" << line;
	}
}

TEST(BugTable, TheTestsSitesHaveTheirEntries)
{
	auto once = entries_at(once_line), message = entries_at(message_line);

	ASSERT_EQ(once.size(), 1u);
	EXPECT_EQ(once[0]->flags & ~BUGFLAG_DONE, BUGFLAG_WARNING | BUGFLAG_ONCE | BUGFLAG_TAINT(TAINT_WARN));
	ASSERT_EQ(message.size(), 1u);
	EXPECT_EQ(message[0]->flags, BUGFLAG_WARNING | BUGFLAG_NO_CUT_HERE | BUGFLAG_TAINT(TAINT_WARN));
}

TEST(BugTable, OneTimeWarningIsDoneInItsEntryUntilCleared)
{
	LogCapture log;
	auto once = entries_at(once_line);
	const std::string site = "WARNING: CPU: 0 PID: 0 at " + std::string(__FILE__) + ":" + std::to_string(once_line);

	ASSERT_EQ(once.size(), 1u);
	generic_bug_clear_once();
	EXPECT_FALSE(once_site(false));
	EXPECT_EQ(once[0]->flags & BUGFLAG_DONE, 0);
	EXPECT_TRUE(once_site(true));
	EXPECT_TRUE(once_site(true));
	EXPECT_EQ(count(log.text(), site), 1u);
	EXPECT_NE(once[0]->flags & BUGFLAG_DONE, 0);

	generic_bug_clear_once();
	EXPECT_EQ(once[0]->flags & BUGFLAG_DONE, 0);
	EXPECT_TRUE(once_site(true));
	EXPECT_EQ(count(log.text(), site), 2u);
}

TEST(BugTable, MessageComesFirstThenTheSiteFromItsEntry)
{
	LogCapture log;

	message_site(9);
	const std::string &t = log.text();
	size_t msg = t.find("bug_test value 9\n");
	size_t line = t.find("WARNING: CPU: 0 PID: 0 at " + std::string(__FILE__) + ":" + std::to_string(message_line));
	ASSERT_NE(msg, std::string::npos);
	ASSERT_NE(line, std::string::npos);
	EXPECT_LT(msg, line);
	EXPECT_EQ(count(t, "cut here"), 1u);
}

TEST(BugTable, OnlyATableSiteIsReported)
{
	LogCapture log;
	static const unsigned char stray_ud2[] = {0x0f, 0x0b, 0x90};
	auto once = entries_at(once_line);

	ASSERT_EQ(once.size(), 1u);
	// A ud2 that no entry names, and a site's address off by one.
	EXPECT_EQ(report_bug((unsigned long)stray_ud2, nullptr), BUG_TRAP_TYPE_NONE);
	EXPECT_EQ(find_bug((unsigned long)stray_ud2), nullptr);
	EXPECT_EQ(report_bug(site_address(once[0]) + 1, nullptr), BUG_TRAP_TYPE_NONE);
	EXPECT_EQ(log.text(), "");
}

} // namespace

} // namespace bug_test
