/*
 * Builds small cpio archives in memory and searches them by path prefix with find_cpio_data().
 * entry() makes one archive member, and tests join several of them, usually closed by trailer().
 * find() runs the search, checks that the data lies inside the archive and copies the result into
 * a Found.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <host/log_capture.h>
#include <korvu/earlycpio.h>

namespace earlycpio_test {

namespace {

constexpr unsigned int kFile = 0100644, kDir = 040755;

// One newc entry: header, name with its NUL, data, each padded to 4 bytes.
std::string entry(const std::string &name, unsigned int mode, const std::string &body,
		  const char *magic = "070701", long filesize = -1)
{
	char hdr[111];
	// Six magic characters and 13 fields of 8 hex digits make 110 bytes, plus the NUL that
	// snprintf() adds. A filesize of zero or more overrides the body's real length, so a header
	// can claim data that is not there.
	snprintf(hdr, sizeof(hdr), "%s%08X%08X%08X%08X%08X%08X%08lX%08X%08X%08X%08X%08zX%08X", magic, 1u, mode, 0u,
		 0u, 1u, 0u, filesize < 0 ? (unsigned long)body.size() : (unsigned long)filesize, 0u, 0u, 0u, 0u,
		 name.size() + 1, 0u);
	std::string s(hdr, 110);
	s += name;
	s.push_back('\0');
	// Padding counts from the start of the header, not of the name. As every entry ends on a
	// multiple of 4, joined entries stay aligned.
	while (s.size() % 4)
		s.push_back('\0');
	s += body;
	while (s.size() % 4)
		s.push_back('\0');
	return s;
}

std::string trailer() { return entry("TRAILER!!!", 0, ""); }

struct Found {
	bool hit;
	std::string name, body;
	long next;
};

Found find(std::string &archive, const char *path, size_t len = ~(size_t)0)
{
	// Starts at -1, which is no valid offset, so a search that leaves it unset can be told apart.
	long next = -1;
	struct cpio_data cd = find_cpio_data(path, archive.data(), len == ~(size_t)0 ? archive.size() : len, &next);
	Found f = {cd.data != nullptr, cd.name, "", next};
	if (cd.data) {
		EXPECT_GE((char *)cd.data, archive.data());
		EXPECT_LE((char *)cd.data + cd.size, archive.data() + archive.size());
		f.body.assign((char *)cd.data, cd.size);
	}
	return f;
}

} // namespace

// A hit reports the name without the searched prefix. Directories and files with other prefixes
// are passed over, while a bad magic, a bad digit or data running past the end stops the search,
// even with a good entry behind it.
TEST(EarlyCpio, Cases)
{
	const std::string ucode = entry("kernel/x86/microcode/GenuineIntel.bin", kFile, "UCODE-BYTES");
	const std::string dir = entry("kernel/x86/microcode/GenuineIntel.bin.d", kDir, "");
	struct Case {
		const char *what;
		std::string archive;
		bool hit;
		const char *name;
		const char *body;
	} cases[] = {
		{"plain hit", ucode + trailer(), true, "GenuineIntel.bin", "UCODE-BYTES"},
		{"padding before the first header", std::string(4, '\0') + ucode + trailer(), true, "GenuineIntel.bin",
		 "UCODE-BYTES"},
		{"second magic", entry("kernel/x86/microcode/a", kFile, "x", "070702") + trailer(), true, "a", "x"},
		{"old magic ends the search", entry("kernel/x86/microcode/a", kFile, "x", "070707") + ucode, false, "",
		 ""},
		{"a directory is passed over", dir + ucode + trailer(), true, "GenuineIntel.bin", "UCODE-BYTES"},
		{"a non-hex character ends it", "07070Z" + ucode.substr(6) + trailer(), false, "", ""},
		{"data past the end stops it", entry("kernel/x86/microcode/a", kFile, "x", "070701", 4096), false, "",
		 ""},
		{"a file with another prefix", entry("kernel/x86/other", kFile, "y") + trailer(), false, "", ""},
		{"a header of 110 bytes only", ucode.substr(0, 110), false, "", ""},
	};
	for (auto &c : cases) {
		Found f = find(c.archive, "kernel/x86/microcode/");
		EXPECT_EQ(f.hit, c.hit) << c.what;
		EXPECT_EQ(f.name, c.name) << c.what;
		EXPECT_EQ(f.body, c.body) << c.what;
	}
}

TEST(EarlyCpio, SmallArchivesAndContinuing)
{
	std::string a = entry("p/one", kFile, "1") + entry("p/two", kFile, "22") + trailer();
	EXPECT_FALSE(find(a, "p/", 110).hit);
	EXPECT_FALSE(find(a, "p/", 0).hit);

	// nextoff continues the search after the entry found.
	Found one = find(a, "p/");
	ASSERT_TRUE(one.hit);
	EXPECT_EQ(one.name, "one");
	// The offset counts from the start of the buffer searched: 110 + 6 for the name and NUL is
	// 116, and one data byte padded makes 120.
	EXPECT_EQ(one.next, (long)entry("p/one", kFile, "1").size());
	std::string rest = a.substr(one.next);
	Found two = find(rest, "p/");
	ASSERT_TRUE(two.hit);
	EXPECT_EQ(two.name, "two");
	EXPECT_EQ(two.body, "22");
	// A NULL nextoff is allowed.
	EXPECT_NE(find_cpio_data("p/", a.data(), a.size(), nullptr).data, nullptr);
}

TEST(EarlyCpio, LongNamesAreTruncatedWithAWarning)
{
	// The part after the prefix has 20 characters; 17 of them and a NUL fill the 18-byte name
	// field.
	std::string a = entry("kernel/x86/microcode/ABCDEFGHIJKLMNOPQRST", kFile, "z") + trailer();
	LogCapture log;
	Found f = find(a, "kernel/x86/microcode/");
	ASSERT_TRUE(f.hit);
	EXPECT_EQ(f.name, "ABCDEFGHIJKLMNOPQ");
	EXPECT_NE(log.text().find("File kernel/x86/microcode/ABCDEFGHIJKLMNOPQRST exceeding MAX_CPIO_FILE_NAME [18]"),
		  std::string::npos)
		<< log.text();

	// The warning counts the name's NUL: a tail of 16 characters is quiet.
	std::string b = entry("kernel/x86/microcode/ABCDEFGHIJKLMNOP", kFile, "z") + trailer();
	LogCapture quiet;
	EXPECT_EQ(find(b, "kernel/x86/microcode/").name, "ABCDEFGHIJKLMNOP");
	EXPECT_EQ(quiet.text().find("exceeding"), std::string::npos);
}

TEST(EarlyCpio, NameWithoutItsNulStaysInsideItsSize)
{
	// namesize claims 3 bytes ("p/x") with no NUL inside them; the data
	// begins right after. The name copied stops at the declared size.
	std::string e = entry("p/x", kFile, "DATA");
	// Replace the NUL after the name with a letter and shrink namesize by one.
	e[110 + 3] = 'Q';
	char field[9];
	snprintf(field, sizeof(field), "%08X", 3u);
	// namesize is the twelfth field, at offset 6 + 11 * 8 = 94. Just 8 bytes are copied, so the
	// NUL from snprintf() does not overwrite the next field. The data stays in place, since 110 +
	// 3 and 110 + 4 both round up to 116. The Q must not show up in the name.
	memcpy(&e[6 + 11 * 8], field, 8);
	std::string a = e + trailer();
	Found f = find(a, "p/");
	ASSERT_TRUE(f.hit);
	EXPECT_EQ(f.name, "x");
}

} // namespace earlycpio_test
