/*
 * Checks kernel text helpers by calling them directly and comparing the exact text, bytes and
 * return codes they give, from size formatting, escaping and trimming to hex dumps, error names
 * and UUIDs. The tests keep no state between them, so their order does not matter. size_text and
 * escape wrap calls that fill a caller's buffer, so expectations can compare a std::string. What a
 * test gets from an allocating helper it also releases, because a leak would outlive the test.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <host/log_capture.h>
#include <korvu/dcache.h>
#include <korvu/device.h>
#include <korvu/err.h>
#include <korvu/errname.h>
#include <korvu/errno.h>
#include <korvu/fs.h>
#include <korvu/hex.h>
#include <korvu/printk.h>
#include <korvu/slab.h>
#include <korvu/sprintf.h>
#include <korvu/string.h>
#include <korvu/string_helpers.h>
#include <korvu/uuid.h>

#include "../../fs/mount.h"

namespace string_helpers_test {

namespace {

// The size is given as a count of blocks and a block size. units is a plain unsigned so that
// callers can OR flags into the unit system; the cast back to the enum happens only here.
std::string size_text(u64 size, u64 blk, unsigned units)
{
	char buf[32];
	string_get_size(size, blk, (enum string_size_units)units, buf, sizeof(buf));
	return buf;
}

TEST(StringGetSize, UnitsRoundingAndFlags)
{
	EXPECT_EQ(size_text(1, 1000000, STRING_UNITS_10), "1.00 MB");
	EXPECT_EQ(size_text(1536, 1, STRING_UNITS_2), "1.50 KiB");
	EXPECT_EQ(size_text(100, 1, STRING_UNITS_10), "100 B");
	// 12345 * 512 is 6320640 bytes. Output keeps three significant digits, hence 6.32 here and
	// 1.50 or 100 above.
	EXPECT_EQ(size_text(12345, 512, STRING_UNITS_10), "6.32 MB");
	EXPECT_EQ(size_text(2048, 1, STRING_UNITS_2 | STRING_UNITS_NO_SPACE | STRING_UNITS_NO_BYTES), "2.00Ki");
	EXPECT_EQ(size_text(0, 512, STRING_UNITS_10), "0 B");
	// A zero block size makes the total zero, whatever the count.
	EXPECT_EQ(size_text(7, 0, STRING_UNITS_2), "0 B");
	// The unit is settled before rounding: 999.999 kB rounds up to 1000 kB and is not carried over
	// to 1.00 MB.
	EXPECT_EQ(size_text(999999, 1, STRING_UNITS_10), "1000 kB");
	// Both factors above 32 bits.
	EXPECT_EQ(size_text(1ULL << 40, 1ULL << 40, STRING_UNITS_2), "1.00 YiB");
	// The product is about 3.4e38, or 340 times 10^36, which is past the largest known prefix, so
	// UNK takes the prefix's place.
	EXPECT_EQ(size_text(~0ULL, ~0ULL, STRING_UNITS_10), "340 UNKB");
}

// Escapes in and returns what landed in a buffer of osz bytes. string_escape_mem returns the full
// length needed even when the output is cut, so a second call with no buffer must give the same
// number. The result is clipped to osz: with "a\tb" and osz 2, n is 4 but only two characters are
// returned.
std::string escape(const std::string &in, unsigned flags, const char *only = nullptr, size_t osz = 64)
{
	// The zeroed spare byte lies outside the osz that the routine is told about.
	std::vector<char> out(osz + 1, 0);
	int n = string_escape_mem(in.data(), in.size(), out.data(), osz, flags, only);
	EXPECT_EQ(n, string_escape_mem(in.data(), in.size(), nullptr, 0, flags, only));
	return std::string(out.data(), std::min<size_t>(n, osz));
}

TEST(StringEscape, ClassesKeepsAndLists)
{
	EXPECT_EQ(escape(std::string("a\tb"), ESCAPE_SPACE), "a\\tb");
	// The cut may fall inside an escape: the backslash is kept and its "t" is lost.
	EXPECT_EQ(escape(std::string("a\tb"), ESCAPE_SPACE, nullptr, 2), "a\\");
	EXPECT_EQ(escape(std::string("\x80z"), ESCAPE_OCTAL | ESCAPE_NP), "\\200z");
	EXPECT_EQ(escape(std::string("\\\"\a\x1b"), ESCAPE_SPECIAL), "\\\\\\\"\\a\\e");
	// The explicit length 3 keeps the embedded NUL; built from the bare literal, the string would
	// end after "a".
	EXPECT_EQ(escape(std::string("a\0b", 3), ESCAPE_NULL), "a\\0b");
	EXPECT_EQ(escape(std::string("\xff~"), ESCAPE_HEX | ESCAPE_NAP), "\\xff~");
	// ESCAPE_NA keeps all ASCII, so the control byte 0x01 stays raw. ESCAPE_NAP above keeps only
	// ASCII that is printable.
	EXPECT_EQ(escape(std::string("\xff~\x01"), ESCAPE_HEX | ESCAPE_NA), "\\xff~\x01");
	// A list limits escaping to its characters...
	EXPECT_EQ(escape(std::string("a\tb\n"), ESCAPE_SPACE, "\n"), "a\tb\\n");
	// ...and with APPEND escapes them even where a keep class applies.
	EXPECT_EQ(escape(std::string("ab"), ESCAPE_HEX | ESCAPE_NP | ESCAPE_APPEND, "b"), "a\\x62");
}

TEST(StringEscape, SizingWithoutABuffer)
{
	// Found by fuzzing: sizing with dst NULL formed pointers from NULL.
	EXPECT_EQ(string_escape_mem("\n", 1, nullptr, 0, ESCAPE_OCTAL, nullptr), 4);
	// Both letters are printable and so kept, giving 2 rather than the 8 that two hex escapes
	// would need.
	EXPECT_EQ(string_escape_mem("ab", 2, nullptr, 0, ESCAPE_HEX | ESCAPE_NP, nullptr), 2);
}

TEST(StringEscape, RoundTripsThroughUnescape)
{
	std::string all;
	// NUL is left out because string_unescape takes a terminated string and would stop at it.
	for (int c = 1; c < 256; c++)
		all += (char)c;
	// With ESCAPE_NP the backslash itself stays raw. It still survives the way back because the
	// next character in the input is "]", which begins no escape.
	for (unsigned flags : {ESCAPE_OCTAL, ESCAPE_HEX, ESCAPE_ANY | ESCAPE_NP, ESCAPE_SPACE | ESCAPE_SPECIAL | ESCAPE_HEX}) {
		// The longest result is 255 characters of four each, 1020 in all, so 2048 never cuts it.
		std::string esc = escape(all, flags, nullptr, 2048);
		std::vector<char> buf(esc.begin(), esc.end());
		buf.push_back('\0');
		// Source and destination may be the same buffer because an escape is never shorter than
		// the character it stands for. Size 0 means no limit.
		int n = string_unescape(buf.data(), buf.data(), 0, UNESCAPE_ANY);
		EXPECT_EQ(std::string(buf.data(), n), all) << "flags " << flags;
	}
}

TEST(StringUnescape, ClassesAndRoom)
{
	// Octal 101 is "A" and hex 4a is "J". The unknown escape \q and the lone backslash at the end
	// must come through unchanged.
	char in[] = "\\101\\x4a\\q\\n\\";
	char out[32];
	int n = string_unescape(in, out, sizeof(out), UNESCAPE_ANY);
	EXPECT_EQ(std::string(out, n), "AJ\\q\n\\");
	char in2[] = "\\xg";
	n = string_unescape(in2, out, 0, UNESCAPE_HEX);
	EXPECT_STREQ(out, "\\xg"); // "x" without a hex digit is no escape
	// Octal 400 is 256, too large for a byte, so only "40" is taken as the escape and the last "0"
	// remains as text.
	char in3[] = "\\400";
	n = string_unescape(in3, out, 0, UNESCAPE_OCTAL);
	EXPECT_EQ(n, 2); // stops once the value reaches 32
	EXPECT_EQ(out[0], 040);
	EXPECT_EQ(out[1], '0');
	// Size 3 counts the terminator, so the two letters fill the buffer and the newline is dropped.
	char in4[] = "ab\\n";
	n = string_unescape(in4, out, 3, UNESCAPE_SPACE);
	EXPECT_STREQ(out, "ab");
	char in5[] = "\\n";
	n = string_unescape(in5, out, 0, UNESCAPE_OCTAL);
	EXPECT_STREQ(out, "\\n"); // class not enabled
}

// sysfs_streq ignores one trailing newline on either side, since text written to sysfs often ends
// in one; a second newline is a difference. The array searches return an index or -EINVAL.
TEST(StringMatch, SysfsAndArrays)
{
	EXPECT_TRUE(sysfs_streq("on\n", "on"));
	EXPECT_TRUE(sysfs_streq("on", "on\n"));
	EXPECT_FALSE(sysfs_streq("on\n\n", "on"));
	EXPECT_FALSE(sysfs_streq("o", "on"));
	const char *arr[] = {"a", nullptr, "b"};
	EXPECT_EQ(match_string(arr, 3, "a"), 0);
	// A NULL entry ends the search even though the count says 3, so "b" behind it is not found.
	EXPECT_EQ(match_string(arr, 3, "b"), -EINVAL);
	const char *modes[] = {"off", "on", "auto"};
	EXPECT_EQ(__sysfs_match_string(modes, 3, "auto\n"), 2);
	EXPECT_EQ(__sysfs_match_string(modes, 3, "aut"), -EINVAL);
}

TEST(StringTrim, SpacesAndReplacement)
{
	char s[] = "  x y \n";
	// strim writes a terminator after the last non-space and returns a pointer past the leading
	// ones, so its argument must be a writable array.
	EXPECT_STREQ(strim(s), "x y");
	char e[] = "";
	EXPECT_STREQ(strim(e), "");
	char sp[] = " \t ";
	EXPECT_STREQ(strim(sp), "");
	EXPECT_STREQ(skip_spaces("\xa0 z"), "z"); // the class table's hard space
	char r[] = "a/b/c";
	EXPECT_STREQ(strreplace(r, '/', '!'), "a!b!c");
	char *d = kstrdup_and_replace("1-2-3", '-', '_', GFP_KERNEL);
	EXPECT_STREQ(d, "1_2_3");
	kfree(d);
	char pad[6];
	// Three bytes are copied and the other three filled. No terminator is added, which is why
	// memcmp does the comparing.
	memcpy_and_pad(pad, sizeof(pad), "abc", 3, '#');
	EXPECT_EQ(memcmp(pad, "abc###", 6), 0);
	// With room for 2 the source is cut to "xy" and nothing is padded; "c###" is left over from
	// the call before.
	memcpy_and_pad(pad, 2, "xyz", 3, '#');
	EXPECT_EQ(memcmp(pad, "xyc###", 6), 0);
}

TEST(StringQuotable, EscapesControlAndQuotes)
{
	// Quotes, backslashes and control characters become hex escapes, so the result can be put
	// between double quotes in a log line.
	char *q = kstrdup_quotable("a\"b\\c\n", GFP_KERNEL);
	EXPECT_STREQ(q, "a\\x22b\\x5cc\\x0a");
	kfree(q);
	EXPECT_EQ(kstrdup_quotable(nullptr, GFP_KERNEL), nullptr);

	char *c = kstrdup_quotable_cmdline(nullptr, GFP_KERNEL);
	EXPECT_STREQ(c, ""); // Until the argument-area reader: empty
	kfree(c);

	char *u = kstrdup_quotable_file(nullptr, GFP_KERNEL);
	EXPECT_STREQ(u, "<unknown>");
	kfree(u);
	// A root dentry is its own parent, which is how the walk towards the root can tell that it has
	// arrived.
	struct dentry root = {.d_parent = &root, .d_name = QSTR_INIT("/", 1)};
	struct dentry etc = {.d_parent = &root, .d_name = QSTR_INIT("etc", 3)};
	struct dentry name = {.d_parent = &etc, .d_name = QSTR_INIT("a\tb", 3)};
	// Hashed (not removed), on a mount of its own attached nowhere.
	struct hlist_bl_node *hashed = nullptr;
	etc.d_hash.pprev = name.d_hash.pprev = &hashed;
	struct mount m = {};
	m.mnt_parent = &m;
	// The path is built from the leaf upwards and ends at the mount's root dentry: "a\tb", then
	// "etc", then "/".
	m.mnt.mnt_root = &root;
	struct file file = {};
	file.f_path.mnt = &m.mnt;
	file.f_path.dentry = &name;
	char *p = kstrdup_quotable_file(&file, GFP_KERNEL);
	EXPECT_STREQ(p, "/etc/a\\x09b");
	kfree(p);
}

TEST(StringArrays, NumberedNamesAndManagedRelease)
{
	char **names = kasprintf_strarray(GFP_KERNEL, "gpio", 2);
	ASSERT_NE(names, nullptr);
	EXPECT_STREQ(names[0], "gpio-0");
	EXPECT_STREQ(names[1], "gpio-1");
	// The array has one slot more than names, holding NULL as an end mark.
	EXPECT_EQ(names[2], nullptr);
	kfree_strarray(names, 2);
	kfree_strarray(nullptr, 3);
	// SIZE_MAX names plus the end slot do not fit in a size_t, so the request has to fail rather
	// than wrap to a tiny array.
	EXPECT_EQ(kasprintf_strarray(GFP_KERNEL, "x", SIZE_MAX), nullptr);

	struct device dev = {};
	// Sets up the device's resource list, which the managed allocation below is added to.
	device_initialize(&dev);
	char **m = devm_kasprintf_strarray(&dev, "irq", 3);
	ASSERT_FALSE(IS_ERR(m));
	EXPECT_STREQ(m[2], "irq-2");
	// The count is 1 because the array and its strings are registered as a single resource.
	EXPECT_EQ(devres_release_all(&dev), 1); // frees the array (checked by ASan)
}

// Element 0 of the result holds how many numbers follow, so the values start at index 1. A range
// is expanded: "4-6" becomes {3, 4, 5, 6}. Text without a number gives -ENOENT.
TEST(ParseIntArrayUser, CountsThenFills)
{
	int *arr = nullptr;
	const char text[] = "1,2,3";
	// The length leaves out the terminator: 5 characters.
	ASSERT_EQ(parse_int_array_user(text, sizeof(text) - 1, &arr), 0);
	EXPECT_EQ(arr[0], 3);
	EXPECT_EQ(arr[1], 1);
	EXPECT_EQ(arr[3], 3);
	kfree(arr);
	ASSERT_EQ(parse_int_array_user("4-6", 3, &arr), 0);
	EXPECT_EQ(arr[0], 3);
	EXPECT_EQ(arr[3], 6);
	kfree(arr);
	EXPECT_EQ(parse_int_array_user("x", 1, &arr), -ENOENT);
}

TEST(Kasprintf, ExactSizesAndConstantFormats)
{
	char *s = kasprintf(GFP_KERNEL, "%s-%d", "dev", 3);
	EXPECT_STREQ(s, "dev-3");
	// "dev-3" takes five characters and a terminator.
	EXPECT_EQ(ksize(s) >= 6, true);
	kfree(s);

	static const char fixed[] = "fixed";
	// kvasprintf_const takes a va_list, so this lambda turns ordinary arguments into one.
	auto vconst = [](const char *fmt, ...) {
		va_list ap;
		va_start(ap, fmt);
		const char *r = kvasprintf_const(GFP_KERNEL, fmt, ap);
		va_end(ap);
		return r;
	};
	const char *r = vconst("fixed");
	EXPECT_EQ(r, (const char *)"fixed"); // read-only data: no copy
	// kfree_const leaves read-only data alone and frees copies, so callers need not know which of
	// the two they were given.
	kfree_const(r);
	r = vconst(fixed);
	EXPECT_EQ(r, fixed);
	kfree_const(r);
	// Despite its name this is a writable array on the stack. It may change or vanish later, so
	// "%s" must return a copy of it.
	char heap[] = "heap";
	r = vconst("%s", heap);
	EXPECT_NE(r, heap);
	EXPECT_STREQ(r, "heap");
	kfree_const(r);
	r = vconst("%s\n", heap);
	EXPECT_STREQ(r, "heap\n");
	kfree_const(r);
}

TEST(HexDump, LinesGroupsAndOverflow)
{
	unsigned char b[40];
	for (int i = 0; i < 40; i++)
		b[i] = (unsigned char)i;
	char line[200];
	// The hex part takes 16 * 3 - 1 = 47 characters, then come two spaces and 16 text characters:
	// 65.
	EXPECT_EQ(hex_dump_to_buffer(b, 16, 16, 1, line, sizeof(line), true), 65);
	EXPECT_EQ(std::string(line), "00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f  " + std::string(16, '.'));
	hex_dump_to_buffer(b, 16, 16, 4, line, sizeof(line), false);
	// Groups are printed as whole little-endian numbers, so bytes 00 01 02 03 appear as 03020100.
	EXPECT_STREQ(line, "03020100 07060504 0b0a0908 0f0e0d0c");
	hex_dump_to_buffer(b, 16, 16, 8, line, sizeof(line), false);
	EXPECT_STREQ(line, "0706050403020100 0f0e0d0c0b0a0908");
	hex_dump_to_buffer(b, 6, 16, 4, line, sizeof(line), false);
	EXPECT_STREQ(line, "00 01 02 03 04 05"); // 6 is no multiple of 4
	hex_dump_to_buffer(b, 20, 20, 1, line, sizeof(line), false);
	EXPECT_EQ(strlen(line), 47u); // row size 20 behaves as 16
	char small[10];
	// The return value is the length a big enough buffer would get, as with snprintf. Ten bytes
	// hold three "xx " pieces and the terminator.
	EXPECT_EQ(hex_dump_to_buffer(b, 16, 16, 1, small, sizeof(small), false), 47);
	EXPECT_STREQ(small, "00 01 02 ");
	EXPECT_EQ(hex_dump_to_buffer(b, 16, 16, 4, small, sizeof(small), false), 35);
	EXPECT_EQ(hex_dump_to_buffer(b, 0, 16, 1, line, sizeof(line), true), 0);
	EXPECT_STREQ(line, "");
}

// A line buffer that runs out inside a group keeps only the whole groups before it.
TEST(HexDump, OverflowCutsAtLastWholeGroup)
{
	unsigned char b[16];
	for (int i = 0; i < 16; i++)
		b[i] = (unsigned char)i;
	// The needed length without text is 16 / groupsize * (2 * groupsize + 1) - 1, for example 4 *
	// 9 - 1 = 35 for groups of 4. The terminator comes on top, so buflen 35 loses the last group
	// and 36 keeps it.
	struct {
		int groupsize;
		size_t buflen;
		bool ascii;
		const char *want;
		int needed;
	} cases[] = {
		{4, 20, false, "03020100 07060504", 35},
		{4, 35, false, "03020100 07060504 0b0a0908", 35},
		{4, 36, false, "03020100 07060504 0b0a0908 0f0e0d0c", 35},
		{4, 20, true, "03020100 07060504", 53},
		{2, 12, false, "0100 0302", 39},
		{2, 39, false, "0100 0302 0504 0706 0908 0b0a 0d0c", 39},
		{8, 20, false, "0706050403020100", 33},
		{8, 10, false, "", 33},
	};
	for (const auto &c : cases) {
		char line[64];
		memset(line, 'X', sizeof(line));
		EXPECT_EQ(hex_dump_to_buffer(b, 16, 16, c.groupsize, line, c.buflen, c.ascii), c.needed)
			<< c.groupsize << "/" << c.buflen;
		EXPECT_STREQ(line, c.want) << c.groupsize << "/" << c.buflen;
		// The fill byte just beyond buflen must survive. The largest buflen is 39, inside the
		// 64-byte array.
		EXPECT_EQ(line[c.buflen], 'X') << "wrote past the buffer";
	}
}

TEST(HexDump, PrintedRowsWithOffsets)
{
	unsigned char b[40] = {'A'};
	LogCapture log;
	// 40 bytes at 16 to a row give offsets 0, 0x10 and 0x20, the last row holding 8 bytes.
	print_hex_dump(KERN_INFO, "pfx: ", DUMP_PREFIX_OFFSET, 16, 1, b, sizeof(b), true);
	EXPECT_NE(log.text().find("pfx: 00000000: 41 00"), std::string::npos);
	EXPECT_NE(log.text().find("pfx: 00000010: 00"), std::string::npos);
	EXPECT_NE(log.text().find("pfx: 00000020: 00 00 00 00 00 00 00 00 "), std::string::npos);
}

TEST(HexConversion, DigitsBytesAndText)
{
	// Covers all 256 byte values, so those above 0x7f are checked as non-digits too.
	for (int c = 0; c < 256; c++) {
		int want = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10
			 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
		EXPECT_EQ(hex_to_bin((unsigned char)c), want) << c;
	}
	u8 out[2] = {};
	// The count is in output bytes, each read from two digits.
	EXPECT_EQ(hex2bin(out, "zz", 1), -EINVAL);
	EXPECT_EQ(hex2bin(out, "Ab", 1), 0);
	EXPECT_EQ(out[0], 0xab);
	char text[5] = "ZZZZ";
	const u8 dead[2] = {0xde, 0xad};
	// bin2hex returns the position after the last digit. The terminator that the comparison below
	// needs is already in text[4] from the initializer.
	EXPECT_EQ(bin2hex(text, dead, 2), text + 4);
	EXPECT_STREQ(text, "dead");
}

TEST(Errname, NamesAndGaps)
{
	// The sign of the argument is kept in the name. Zero, gaps in the numbering and values past
	// the last name give NULL.
	EXPECT_STREQ(errname(-12), "-ENOMEM");
	EXPECT_STREQ(errname(12), "ENOMEM");
	EXPECT_EQ(errname(0), nullptr);
	EXPECT_EQ(errname(200), nullptr);
	EXPECT_EQ(errname(41), nullptr);
	EXPECT_EQ(errname(-520), nullptr);
	EXPECT_STREQ(errname(-517), "-EPROBE_DEFER");
	EXPECT_STREQ(errname(-133), "-EHWPOISON");
	EXPECT_STREQ(errname(-530), "-ERECALLCONFLICT");
	EXPECT_EQ(errname(-531), nullptr);
	// INT_MIN has no positive counterpart in an int, so a lookup by absolute value must cope with
	// it.
	EXPECT_EQ(errname(INT_MIN), nullptr);
}

TEST(Uuid, ParseValidateAndGenerate)
{
	const char *text = "00112233-4455-6677-8899-aabbccddeeff";
	uuid_t u;
	guid_t g;
	ASSERT_EQ(uuid_parse(text, &u), 0);
	const u8 want_u[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
			       0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
	EXPECT_EQ(memcmp(u.b, want_u, 16), 0);
	ASSERT_EQ(guid_parse(text, &g), 0);
	// A GUID stores its first three fields, of 4, 2 and 2 bytes, in little-endian order, while a
	// UUID keeps the order of the text. The last eight bytes are the same in both.
	const u8 want_g[16] = {0x33, 0x22, 0x11, 0x00, 0x55, 0x44, 0x77, 0x66,
			       0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
	EXPECT_EQ(memcmp(g.b, want_g, 16), 0);
	// Only the first 36 characters are examined, so text may follow.
	EXPECT_TRUE(uuid_is_valid("00112233-4455-6677-8899-aabbccddeeffXYZ"));
	EXPECT_FALSE(uuid_is_valid("00112233_4455-6677-8899-aabbccddeeff"));
	EXPECT_EQ(uuid_parse("00112233-4455-6677-8899-aabbccddeefg", &u), -EINVAL);

	// Parsing the printed form gives the bytes back.
	char buf[40];
	snprintf(buf, sizeof(buf), "%pUl", g.b);
	EXPECT_STREQ(buf, text);

	uuid_gen(&u);
	// Random UUIDs carry version 4 in the high half of byte 6 and the bits 10 at the top of byte
	// 8. In a GUID the version moves to byte 7, since that field is byte-swapped.
	EXPECT_EQ(u.b[6] >> 4, 4);
	EXPECT_EQ(u.b[8] >> 6, 2);
	guid_gen(&g);
	EXPECT_EQ(g.b[7] >> 4, 4);
	EXPECT_EQ(g.b[8] >> 6, 2);
}

} // namespace

} // namespace string_helpers_test
