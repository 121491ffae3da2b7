// Host tests of the interpreter's small services: the three string
// conversions and their overflow rules, hexadecimal digits, the divide
// guard, name repair and message-safe copies, the quoted-string printer,
// checksums of ACPI and CDAT tables, the address ranges of operation
// regions and the hex dump.
#include <host/log_capture.h>
#include <host/platform.h>
#include <korvu/semaphore.h>

#include <string>
#include <vector>

#include "aml.h"

namespace utilities_test {

using namespace aml;

// An empty fixture: it adds nothing to Namespace but a suite name, so the tests below run with the
// set-up and teardown of that base.
class Utilities : public Namespace {};

TEST_F(Utilities, GeneralConversionPicksTheBaseByPrefix)
{
	// The value column holds on failure too. A digit that would overflow ends the conversion and
	// the digits before it are still stored: 18446744073709551616 is 2^64, one more than fits, so
	// the result is its first 19 digits, 1844674407370955161, with the overflow status. Text with
	// no digits, or a bare 0x, counts as zero and is no error.
	struct {
		const char *text;
		u8 revision;
		u64 value;
		acpi_status status;
	} cases[] = {
		{"  0x1F", 2, 31, AE_OK},
		{"017", 2, 15, AE_OK},
		{"17", 2, 17, AE_OK},
		{"0x", 2, 0, AE_OK},
		{"", 2, 0, AE_OK},
		{"12AB", 2, 12, AE_OK},
		{"\t\n 0X00ff", 2, 255, AE_OK},
		{"0x1FFFFFFFFFFFFFFFF", 2, 0x1FFFFFFFFFFFFFFFULL, AE_HEX_OVERFLOW},
		{"18446744073709551616", 2, 1844674407370955161ULL, AE_DECIMAL_OVERFLOW},
		{"02000000000000000000000", 2, 0200000000000000000000ULL, AE_OCTAL_OVERFLOW},
		/* Always 64 bits, whatever the tables' width. */
		{"0x100000000", 1, 0x100000000ULL, AE_OK},
	};
	for (const auto &c : cases) {
		acpi_ut_set_integer_width(c.revision);
		// Starts from a value no row expects, so a row with 0 passes only if the conversion really
		// stored its result.
		u64 v = 1234;

		EXPECT_EQ(acpi_ut_strtoul64(c.text, &v), c.status) << c.text;
		EXPECT_EQ(v, c.value) << c.text;
		// The conversion works in 64 bits at revision 1 as well, and must not do so by leaving the
		// global width changed: 32 below revision 2, 64 from there on.
		EXPECT_EQ(acpi_gbl_integer_bit_width, c.revision < 2 ? 32 : 64) << "width left as it was";
	}
}

TEST_F(Utilities, ImplicitAndExplicitConversionsTruncateAtTheWidth)
{
	// These two conversions return no status, so an overflow shows only as missing digits. At
	// revision 1, 429496729 * 10 + 6 would be 2^32, one past the largest 32-bit value, so the last
	// digit of 4294967296 is dropped. The implicit form reads hex with or without a prefix and
	// stops at the first other character, giving 0xf for "fgh"; the explicit form reads decimal
	// unless 0x comes first.
	struct {
		bool implicit;
		const char *text;
		u8 revision;
		u64 value;
	} cases[] = {
		{true, "100000000", 1, 0x10000000},       /* the ninth digit would overflow */
		{true, "100000000", 2, 0x100000000ULL},
		{true, " 0x00ff", 2, 0xff},
		{true, "017", 2, 0x17},                   /* never octal, always hex */
		{true, "fgh", 2, 0xf},
		{false, "4294967296", 1, 429496729},      /* first nine digits */
		{false, "4294967296", 2, 4294967296ULL},
		{false, "0x1F", 2, 31},
		{false, "017", 2, 17},                    /* decimal, not octal */
		{false, "", 2, 0},
	};
	for (const auto &c : cases) {
		// The width must be set before the call, because both conversions take their overflow
		// limit from it.
		acpi_ut_set_integer_width(c.revision);
		u64 v = c.implicit ? acpi_ut_implicit_strtoul64(c.text) : acpi_ut_explicit_strtoul64(c.text);

		EXPECT_EQ(v, c.value) << c.implicit << " " << c.text << " rev " << (int)c.revision;
	}
	/* A digit that overflows leaves the value as it was. */
	acpi_ut_set_integer_width(1);
	// One more hex digit would make this 0x100000001, which needs 33 bits, while the width has
	// just been set to 32.
	u64 acc = 0x10000000;

	EXPECT_EQ(acpi_ut_insert_digit(&acc, 16, '1'), (acpi_status)AE_NUMERIC_OVERFLOW);
	EXPECT_EQ(acc, 0x10000000U);
	acc = 0;
	EXPECT_EQ(acpi_ut_insert_digit(&acc, 10, '7'), (acpi_status)AE_OK);
	EXPECT_EQ(acc, 7U);
}

TEST_F(Utilities, HexDigitsAndSmallArithmetic)
{
	EXPECT_EQ(acpi_ut_dword_byte_swap(0x11223344), 0x44332211U);
	// The second argument is a bit position, not a digit index: 0x12ab shifted right by 4 ends in
	// the digit A, and by 12 in the digit 1.
	EXPECT_EQ(acpi_ut_hex_to_ascii_char(0x12ab, 4), 'A');
	EXPECT_EQ(acpi_ut_hex_to_ascii_char(0x12ab, 12), '1');
	EXPECT_EQ(acpi_ut_ascii_char_to_hex('f'), 15);
	EXPECT_EQ(acpi_ut_ascii_char_to_hex('C'), 12);
	u8 byte = 0;

	EXPECT_EQ(acpi_ut_ascii_to_hex_byte("4a", &byte), (acpi_status)AE_OK);
	EXPECT_EQ(byte, 0x4a);
	// The first digit is good here, so the refusal shows that the second one is checked as well.
	EXPECT_EQ(acpi_ut_ascii_to_hex_byte("4g", &byte), (acpi_status)AE_BAD_HEX_CONSTANT);
	// Marker values: the division by zero below must store neither a quotient nor a remainder, and
	// these would show it if it did.
	u64 q = 77;
	u32 r = 88;
	{
		LogCapture log;

		EXPECT_EQ(acpi_ut_short_divide(10, 0, &q, &r), (acpi_status)AE_AML_DIVIDE_BY_ZERO);
		EXPECT_NE(log.text().find("Divide by zero"), std::string::npos);
	}
	EXPECT_EQ(q, 77U) << "results untouched";
	EXPECT_EQ(r, 88U);
	// Both the dividend and the quotient are larger than 32 bits, so a division that kept only the
	// low half of either would fail here.
	EXPECT_EQ(acpi_ut_short_divide(1000000000001ULL, 10, &q, &r), (acpi_status)AE_OK);
	EXPECT_EQ(q, 100000000000ULL);
	EXPECT_EQ(r, 1U);
	u64 rem;

	// The divisor is itself wider than 32 bits: (2^64 - 1) / 2^40 gives 2^24 - 1. A caller that
	// does not want the remainder may pass null for it.
	EXPECT_EQ(acpi_ut_divide(~0ULL, 1ULL << 40, &q, nullptr), (acpi_status)AE_OK);
	EXPECT_EQ(q, (1ULL << 24) - 1);
	// The zero divisor is reported even with a null quotient pointer. The remainder is not read
	// afterwards, as nothing has given it a value.
	EXPECT_EQ(acpi_ut_divide(5, 0, nullptr, &rem), (acpi_status)AE_AML_DIVIDE_BY_ZERO);
	EXPECT_EQ(acpi_ut_short_shift_left(1, 63, &q), (acpi_status)AE_OK);
	EXPECT_EQ(q, 1ULL << 63);
	// 2^40 times 2^20 is 2^60, so the product has to be formed in 64 bits.
	EXPECT_EQ(acpi_ut_short_multiply(1ULL << 40, 1 << 20, &q), (acpi_status)AE_OK);
	EXPECT_EQ(q, 1ULL << 60);
}

TEST_F(Utilities, NamesAreRepairedAndCopiedSafely)
{
	// Each bad character becomes an underscore in its own place, so a name keeps its length of
	// four. In "a*B!" the lower-case letter and the star are replaced, while the last character
	// may stay. A name that starts with the root backslash is left alone and causes no warning.
	struct {
		const char *in, *out;
		bool warned;
	} cases[] = {
		{"a*B!", "__B!", true},
		{"AB!C", "AB_C", true}, /* "!" only in the last place */
		{"\\___", "\\___", false},
		{"_SB_", "_SB_", false},
	};
	for (const auto &c : cases) {
		// Five zeroed bytes for a four-character name: the copy below brings no terminator, and
		// the string comparison needs the fifth byte as one.
		char name[5] = {};
		LogCapture log;

		memcpy(name, c.in, 4);
		acpi_ut_repair_name(name);
		EXPECT_STREQ(name, c.out) << c.in;
		// Checks both ways: a repaired name must warn, and a good one must not.
		EXPECT_EQ(log.text().find("Invalid character(s) in name") != std::string::npos, c.warned) << log.text();
		if (c.warned)
			EXPECT_NE(log.text().find(std::string("repaired: [") + c.out + "]"), std::string::npos);
	}
	char repaired[8];

	// The filler shows how far the copy writes; a byte that is still '#' was not touched.
	memset(repaired, '#', sizeof(repaired));
	// The count allows six bytes, but the source has its NUL at index 3. The control character
	// becomes a space, the NUL is copied, and index 4 keeps its filler. The literal is in two
	// parts because \x01 would otherwise take the B as a further hex digit.
	acpi_ut_check_and_repair_ascii((const u8 *)"A\x01" "B\0XYZ", repaired, 6);
	EXPECT_EQ(std::string(repaired, 5), std::string("A B\0#", 5)) << "stops after the NUL";
	// An array and not a pointer to a literal, since both case functions write in place.
	char s[] = "MiXeD";

	acpi_ut_strupr(s);
	EXPECT_STREQ(s, "MIXED");
	acpi_ut_strlwr(s);
	EXPECT_STREQ(s, "mixed");
	// Null is accepted; the test is that the call returns at all.
	acpi_ut_strupr(nullptr);
	EXPECT_EQ(acpi_ut_stricmp("Windows", "WINDOWS"), 0);
	// The sign follows the first difference with case ignored, c before d. In the next check the
	// shorter string is a prefix of the longer one, and the longer one sorts after it.
	EXPECT_LT(acpi_ut_stricmp("abc", "ABD"), 0);
	EXPECT_GT(acpi_ut_stricmp("abcd", "ABC"), 0);
}

TEST_F(Utilities, StringsPrintQuotedWithEscapes)
{
	// The limit counts characters of the input, not of the output, where escapes take more room.
	// The dots appear only if something was left out: "abcdef" cut at 3 has them, "abc" at 3 does
	// not.
	struct {
		const char *in;
		u16 max;
		const char *out;
	} cases[] = {
		{"a\nb\"c\\", 20, "\"a\\nb\\\"c\\\\\""},
		{"\x07\x0d'\x01", 20, "\"\\a\\r\\'\\x01\""},
		{"abcdef", 3, "\"abc\"..."},
		{"abc", 3, "\"abc\""},
		{nullptr, 3, "<\"NULL STRING PTR\">"},
	};
	for (const auto &c : cases) {
		LogCapture log;

		acpi_ut_print_string(c.in, c.max);
		// The newline closes the printed text before the log is searched.
		acpi_os_printf("\n");
		EXPECT_NE(log.text().find(c.out), std::string::npos) << c.out << " in " << log.text();
	}
}

TEST_F(Utilities, ChecksumsAreReportedAndCdatOnesMended)
{
	/* A table summing to 1 with checksum byte 0x4A should have had 0x49. */
	bytes t = table("SSDT", bytes(4, 'x'));
	struct acpi_table_header *h = (struct acpi_table_header *)t.data();
	// The first byte after the header serves as a counterweight, set below so that the whole table
	// has a chosen sum.
	char &body = t[sizeof(struct acpi_table_header)];

	h->checksum = 0x4a;
	// Cleared first, so that the sum taken next covers all other bytes, the checksum 0x4a among
	// them. Adding 1 minus that sum then leaves a total of 1 modulo 256.
	body = 0;
	body = (char)(1 - acpi_ut_checksum((const u8 *)t.data(), (u32)t.size()));
	ASSERT_EQ(acpi_ut_checksum((const u8 *)t.data(), (u32)t.size()), 1);
	{
		LogCapture log;

		// A wrong checksum in an ordinary table only warns. The value suggested is the present one
		// less the excess: 0x4A - 1 = 0x49.
		EXPECT_EQ(acpi_ut_verify_checksum(h, (u32)t.size()), (acpi_status)AE_OK) << "still accepted";
		EXPECT_NE(log.text().find("Incorrect checksum in table [SSDT] - 0x4A, should be 0x49"), std::string::npos)
			<< log.text();
	}
	u8 cdat[24] = {};
	struct acpi_table_cdat *c = (struct acpi_table_cdat *)cdat;

	// The bytes that are not zero are the length 0x18, the revision 1 and the 0x10 at index 20.
	// They sum to 0x29, and 0x100 - 0x29 is the 0xD7 expected in the message.
	c->length = sizeof(cdat);
	c->revision = 1;
	cdat[20] = 0x10;
	{
		LogCapture log;

		// This check differs from the one for ordinary tables in that it also stores the right
		// checksum in the table, as the sum taken after it shows.
		EXPECT_EQ(acpi_ut_verify_cdat_checksum(c, sizeof(cdat)), (acpi_status)AE_OK);
		EXPECT_NE(log.text().find("Incorrect checksum in table [CDAT] - 0x00, should be 0xD7"), std::string::npos)
			<< log.text();
	}
	EXPECT_EQ(acpi_ut_checksum(cdat, sizeof(cdat)), 0) << "the right checksum was written";
	LogCapture log;

	// The second check finds the mended byte, so it has nothing to report.
	EXPECT_EQ(acpi_ut_verify_cdat_checksum(c, sizeof(cdat)), (acpi_status)AE_OK);
	EXPECT_TRUE(log.text().empty()) << log.text();
}

/* The regions of SystemMemory and SystemIO are counted against a range;
 * a region that goes leaves its range. */
TEST_F(Utilities, AddressRangesCountTheRegionsCoveringThem)
{
	// Encodes one OperationRegion: the two-byte opcode 0x5b 0x80, the name, the space as a byte,
	// then offset and length as dword constants.
	auto region = [](const char *n, int space, u32 address, u32 len) {
		return b({0x5b, 0x80}) + n + b({space}) + dword(address) + dword(len);
	};
	// RA__ covers 0x1000 to 0x10ff and RB__ 0x1080 to 0x117f, so they overlap from 0x1080 to
	// 0x10ff. RP__ and RI__ use similar addresses in other spaces, to show that spaces are kept
	// apart.
	ASSERT_EQ(load(region("RA__", ACPI_ADR_SPACE_SYSTEM_MEMORY, 0x1000, 0x100) +
		       region("RB__", ACPI_ADR_SPACE_SYSTEM_MEMORY, 0x1080, 0x100) +
		       region("RP__", ACPI_ADR_SPACE_PCI_CONFIG, 0x1000, 0x100) +
		       region("RI__", ACPI_ADR_SPACE_SYSTEM_IO, 0x10f0, 0x10)),
		  (acpi_status)AE_OK);
	{
		LogCapture log;

		// The range 0x10f0 to 0x110f meets the end of RA__ and the middle of RB__, hence 2. RI__
		// starts at the same number but lies in SystemIO and is not counted. The last argument
		// asks for a warning for each conflict.
		EXPECT_EQ(acpi_check_address_range(ACPI_ADR_SPACE_SYSTEM_MEMORY, 0x10f0, 0x20, 1), 2U);
		EXPECT_NE(log.text().find("SystemMemory range 0x00000000000010F0-0x000000000000110F conflicts with "
					  "OpRegion 0x0000000000001000-0x00000000000010FF (\\RA__)"),
			  std::string::npos)
			<< log.text();
		EXPECT_NE(log.text().find("OpRegion 0x0000000000001080-0x000000000000117F (\\RB__)"), std::string::npos);
	}
	LogCapture log;

	// The edge cases. 0x1100 is just past RA__ but inside RB__; 0x1180 is the first address after
	// RB__; 0xf00 with length 0x100 ends at 0xfff, one below RA__.
	EXPECT_EQ(acpi_check_address_range(ACPI_ADR_SPACE_SYSTEM_MEMORY, 0x1100, 0x10, 0), 1U);
	EXPECT_EQ(acpi_check_address_range(ACPI_ADR_SPACE_SYSTEM_MEMORY, 0x1180, 0x10, 0), 0U);
	EXPECT_EQ(acpi_check_address_range(ACPI_ADR_SPACE_SYSTEM_MEMORY, 0xf00, 0x100, 0), 0U) << "ends just before";
	EXPECT_EQ(acpi_check_address_range(ACPI_ADR_SPACE_PCI_CONFIG, 0x1000, 0x10, 1), 0U) << "not tracked";
	// 0x10ff is the last address of RI__, so a range of a single byte there still counts.
	EXPECT_EQ(acpi_check_address_range(ACPI_ADR_SPACE_SYSTEM_IO, 0x10ff, 1, 0), 1U);
	EXPECT_TRUE(log.text().empty()) << "no warnings asked";
	// Deleting the namespace deletes its regions, and with them their ranges. The query after it
	// covers what were RA__ and RB__ and must find neither.
	acpi_terminate();
	EXPECT_EQ(acpi_check_address_range(ACPI_ADR_SPACE_SYSTEM_MEMORY, 0x1000, 0x200, 0), 0U)
		<< "the ranges go with the regions";
}

TEST_F(Utilities, DumpsShowOffsetsValuesAndCharacters)
{
	// Eighteen bytes, 0x41 to 0x52 or 'A' to 'R': one full line of sixteen and a second line of
	// two.
	u8 data[18];

	for (u32 i = 0; i < sizeof(data); i++)
		data[i] = (u8)(0x41 + i);
	// The base is added to the printed offsets, so the second line of a dump based at 0x100 starts
	// with 0110. Wider units are read as little-endian values: the bytes 41 42 43 44 print as
	// 44434241, while the character column keeps memory order. Data-only output has neither
	// offsets nor characters.
	struct {
		u32 count, display, base;
		const char *line;
	} cases[] = {
		{18, DB_BYTE_DISPLAY, 0x100,
		 "    0100: 41 42 43 44 45 46 47 48 49 4A 4B 4C 4D 4E 4F 50  // ABCDEFGHIJKLMNOP"},
		{18, DB_BYTE_DISPLAY, 0x100, "    0110: 51 52 "},
		{16, DB_DWORD_DISPLAY, 0, "    0000: 44434241 48474645 4C4B4A49 504F4E4D  // ABCDEFGHIJKLMNOP"},
		{16, DB_QWORD_DISPLAY, 0, "    0000: 4443424148474645 4C4B4A49504F4E4D  // ABCDEFGH"},
		{3, DB_DWORD_DISPLAY, 0, "    0000: 41 42 43 "}, /* too short for words: bytes */
		{4, DB_WORD_DISPLAY | DB_DISPLAY_DATA_ONLY, 0, "4241 4443 "},
	};
	for (const auto &c : cases) {
		LogCapture log;

		acpi_ut_dump_buffer(data, c.count, c.display, c.base);
		acpi_os_printf("\n"); /* ends a data-only dump's line */
		EXPECT_NE(log.text().find(c.line), std::string::npos) << c.line << "\nin\n" << log.text();
	}
	LogCapture log;

	// A null buffer is reported in the log, and the count of 4 leads to no read.
	acpi_ut_dump_buffer(nullptr, 4, DB_BYTE_DISPLAY, 0);
	EXPECT_NE(log.text().find("Null Buffer Pointer in DumpBuffer!"), std::string::npos);
	log.clear();
	// The debug variant depends on the debug level in force, so the same kind of request prints
	// nothing here.
	acpi_ut_debug_dump_buffer(data, 4, DB_BYTE_DISPLAY, 0x1);
	EXPECT_TRUE(log.text().empty()) << "tables level not set";
}

TEST_F(Utilities, NamesConvertBetweenTheirForms)
{
	// Internal names have no dots. Segments are four characters, upper-cased and padded with
	// underscores; two of them follow the prefix 0x2e, three or more follow 0x2f and a count byte.
	// So a.b.c takes 2 + 3 * 4 = 14 bytes. The way back yields the padded form, not the text first
	// given. The literal after \x03 is split so that the A is not read as part of the escape.
	struct {
		const char *external;
		std::string internal;
		acpi_status status;
		const char *back; /* externalized again */
	} cases[] = {
		{"\\_SB.PCI0", std::string("\\\x2e_SB_PCI0", 10), AE_OK, "\\_SB_.PCI0"},
		{"^^abc", "^^ABC_", AE_OK, "^^ABC_"},
		{"a.b.c", std::string("\x2f\x03" "A___B___C___", 14), AE_OK, "A___.B___.C___"},
		{"\\\\\\_GPE", "\\_GPE", AE_OK, "\\_GPE"}, /* repeated backslashes are one */
		{"\\", "\\", AE_OK, "\\"},
		{"ABCDE", "", AE_BAD_PATHNAME, nullptr},
		{"", "", AE_BAD_PARAMETER, nullptr},
	};
	for (const auto &c : cases) {
		char *internal = nullptr;

		ASSERT_EQ(acpi_ns_internalize_name(c.external, &internal), c.status) << c.external;
		// Rows that fail end here, as they produce no name to compare, convert back or free.
		if (ACPI_FAILURE(c.status))
			continue;
		// Compares one byte more than the name itself, so that the terminator is checked too. The
		// length is explicit because an internal name is binary data with prefix and count bytes.
		EXPECT_EQ(std::string(internal, c.internal.size() + 1), c.internal + std::string(1, '\0')) << c.external;
		char *external = nullptr;
		u32 length = 0;

		// ACPI_UINT32_MAX stands for a length that the caller does not know; the end is then
		// worked out from the prefix and the segments.
		ASSERT_EQ(acpi_ns_externalize_name(ACPI_UINT32_MAX, internal, &length, &external), (acpi_status)AE_OK)
			<< c.external;
		EXPECT_STREQ(external, c.back);
		// The length reported includes the terminator.
		EXPECT_EQ(length, strlen(c.back) + 1);
		// Both conversions allocate their result and leave it to the caller to free.
		kfree(external);
		kfree(internal);
	}
	char *external = nullptr;
	LogCapture log;

	// The prefix promises two segments, 9 bytes with the prefix itself, but the caller allows only
	// 6, so the name is refused.
	EXPECT_EQ(acpi_ns_externalize_name(6, "\x2e" "ABCDEFGH", nullptr, &external), (acpi_status)AE_BAD_PATHNAME);
	EXPECT_NE(log.text().find("Invalid internal name"), std::string::npos);
	EXPECT_EQ(acpi_ns_externalize_name(ACPI_UINT32_MAX, "AB", nullptr, &external), (acpi_status)AE_BAD_PATHNAME)
		<< "a segment cut short";
	ASSERT_EQ(acpi_ns_externalize_name(5, "a*B!", nullptr, &external), (acpi_status)AE_OK);
	EXPECT_STREQ(external, "__B!") << "segments are repaired";
	kfree(external);
}

TEST_F(Utilities, PathnamesOfNodesForCallersAndMessages)
{
	// S08_ gets a child, _ADR, which the checks near the end use as an operand object and as the
	// node's only child.
	ASSERT_EQ(load(scope("_SB_", device("PCI0", device("S08_", name("_ADR", zero))))), (acpi_status)AE_OK);
	acpi_handle h = nullptr;

	ASSERT_EQ(acpi_get_handle(nullptr, "\\_SB_.PCI0.S08_", &h), (acpi_status)AE_OK);
	auto *node = (struct acpi_namespace_node *)h;
	char buf[32];

	// The return value is the room needed with its terminator: 15 characters and a NUL. With the
	// last argument true, trailing underscores go, and 13 characters and a NUL make 14.
	EXPECT_EQ(acpi_ns_build_normalized_path(node, buf, sizeof(buf), false), 16U);
	EXPECT_STREQ(buf, "\\_SB_.PCI0.S08_");
	EXPECT_EQ(acpi_ns_build_normalized_path(node, buf, sizeof(buf), true), 14U);
	EXPECT_STREQ(buf, "\\_SB.PCI0.S08");
	// Filled again, so that both the lone terminator and the first byte past the stated size of 10
	// can be told from leftovers.
	memset(buf, '#', sizeof(buf));
	EXPECT_EQ(acpi_ns_build_normalized_path(node, buf, 10, false), 16U) << "the length it needs";
	EXPECT_EQ(buf[0], 0) << "nothing but a terminator when it does not fit";
	EXPECT_EQ(buf[10], '#') << "never past the buffer";
	// The root is a backslash and a terminator, and a null node needs the terminator alone;
	// neither case is an error.
	EXPECT_EQ(acpi_ns_build_normalized_path(acpi_gbl_root_node, buf, sizeof(buf), true), 2U);
	EXPECT_STREQ(buf, "\\");
	EXPECT_EQ(acpi_ns_build_normalized_path(nullptr, buf, sizeof(buf), true), 1U);
	EXPECT_EQ(acpi_ns_get_pathname_length(node), 16U);

	// ACPI_ALLOCATE_BUFFER asks the callee to allocate the result. The caller owns it and frees it
	// with ACPI_FREE.
	struct acpi_buffer out = {ACPI_ALLOCATE_BUFFER, nullptr};

	ASSERT_EQ(acpi_ns_handle_to_pathname(h, &out, true), (acpi_status)AE_OK);
	EXPECT_STREQ((const char *)out.pointer, "\\_SB.PCI0.S08");
	ACPI_FREE(out.pointer);
	// Set again, because the first call has replaced the request with its result.
	out = {ACPI_ALLOCATE_BUFFER, nullptr};
	ASSERT_EQ(acpi_ns_handle_to_name(h, &out), (acpi_status)AE_OK);
	EXPECT_STREQ((const char *)out.pointer, "S08_");
	ACPI_FREE(out.pointer);

	// The prefix node supplies the path in front, and the result comes out normalized, so ABC_
	// loses its underscore.
	char *p = acpi_ns_build_prefixed_pathname(node->parent, "ABC_");

	ASSERT_NE(p, nullptr);
	EXPECT_STREQ(p, "\\_SB.PCI0.ABC");
	kfree(p);
	p = acpi_ns_build_prefixed_pathname(node->parent, "\\_GPE");
	EXPECT_STREQ(p, "\\_GPE") << "an absolute path stands alone";
	kfree(p);
	p = acpi_ns_build_prefixed_pathname(acpi_gbl_root_node, "FOO_");
	EXPECT_STREQ(p, "\\FOO") << "no dot after the root";
	kfree(p);
	// Normalizing happens in place and can only shorten the path, so it needs a writable array.
	// The first character of a segment stays, which keeps _SB, while later underscores go, even
	// the inner one of A_B_. The parent prefix is kept.
	char path[] = "\\_SB_.A_B_.^X";

	acpi_ns_normalize_pathname(path);
	EXPECT_STREQ(path, "\\_SB.AB.^X");

	LogCapture log;

	// The two calls print on one line. A missing message is left out, and a missing node prints as
	// a placeholder.
	acpi_ns_print_node_pathname(node, "Device");
	acpi_ns_print_node_pathname(nullptr, nullptr);
	acpi_os_printf("\n");
	EXPECT_NE(log.text().find("Device \\_SB.PCI0.S08[NULL NAME]"), std::string::npos) << log.text();
	log.clear();
	// With no path the node itself is named. The module name and number passed in end the message
	// as psparse-7.
	acpi_ut_method_error("psparse", 7, "Aborting method", node, nullptr, AE_AML_DIVIDE_BY_ZERO);
	EXPECT_NE(log.text().find("ACPI Error: Aborting method \\_SB.PCI0.S08 due to previous error "
				  "(AE_AML_DIVIDE_BY_ZERO) (20240827/psparse-7)"),
		  std::string::npos)
		<< log.text();
	log.clear();
	// A path is looked up from the node. If that fails, the error is still logged, with a note in
	// place of the name.
	acpi_ut_method_error("psparse", 7, "Aborting method", node, "NONE", AE_ERROR);
	EXPECT_NE(log.text().find("[Could not get node by pathname]Aborting method"), std::string::npos) << log.text();

	EXPECT_STREQ(acpi_ut_get_node_name(nullptr), "NULL");
	EXPECT_STREQ(acpi_ut_get_node_name(ACPI_ROOT_OBJECT), "\"\\\" ");
	// Only the four characters of the name are compared, so the check does not depend on a
	// terminator after them.
	EXPECT_EQ(std::string(acpi_ut_get_node_name(node), 4), "S08_");
	// The Integer held by _ADR: an operand object and not a node, so it has no name to give and
	// yields the marker.
	struct acpi_operand_object *obj = node->child->object;

	EXPECT_STREQ(acpi_ut_get_node_name(obj), "####");
	EXPECT_STREQ(acpi_ut_get_descriptor_name(obj), "Operand Object");
	EXPECT_STREQ(acpi_ut_get_descriptor_name(node), "Namespace Node");
	EXPECT_STREQ(acpi_ut_get_descriptor_name(nullptr), "NULL OBJECT");
	// The two checks sit on both sides of the limit: 29 is still a type, 30 is not.
	EXPECT_TRUE(acpi_ut_valid_object_type(29));
	EXPECT_FALSE(acpi_ut_valid_object_type(30));
	EXPECT_TRUE(acpi_ns_opens_scope(ACPI_TYPE_DEVICE));
	EXPECT_FALSE(acpi_ns_opens_scope(ACPI_TYPE_INTEGER));
	EXPECT_TRUE(acpi_ns_local(ACPI_TYPE_LOCAL_RESOURCE));
	EXPECT_FALSE(acpi_ns_local(ACPI_TYPE_DEVICE));
	// A null start means the first child. From \_SB_ that is PCI0, a Device as asked.
	EXPECT_EQ(acpi_ns_get_next_node_typed(ACPI_TYPE_DEVICE, node->parent->parent, nullptr), node->parent);
	EXPECT_EQ(acpi_ns_get_next_node(node, nullptr), node->child);
	// After the last child the walk ends with null.
	EXPECT_EQ(acpi_ns_get_next_node(node, node->child), nullptr);
}

/* Results go out as one block: the record, element records, then data in
 * the order the walk meets them. */
TEST_F(Utilities, ObjectsCopyOutAsOneBlock)
{
	// The object is created with room for three characters, and the caller fills them in.
	struct acpi_operand_object *str = acpi_ut_create_string_object(3);

	memcpy(str->string.pointer, "abc", 3);
	struct acpi_buffer buf = {ACPI_ALLOCATE_BUFFER, nullptr};

	ASSERT_EQ(acpi_ut_copy_iobject_to_eobject(str, &buf), (acpi_status)AE_OK);
	// The record takes 24 bytes. The text needs 3 + 1 for its terminator, rounded up to 8.
	EXPECT_EQ(buf.length, 24U + 8U);
	auto *ext = (union acpi_object *)buf.pointer;

	// The string pointer leads into the same block, so freeing the buffer frees record and text
	// together.
	EXPECT_EQ((u8 *)ext->string.pointer, (u8 *)buf.pointer + 24);
	EXPECT_STREQ(ext->string.pointer, "abc");
	ACPI_FREE(buf.pointer);
	acpi_ut_remove_reference(str);

	struct acpi_operand_object *inner = acpi_ut_create_package_object(1);
	struct acpi_operand_object *outer = acpi_ut_create_package_object(4);

	inner->package.elements[0] = acpi_ut_create_integer_object(2);
	outer->package.elements[0] = acpi_ut_create_integer_object(1);
	outer->package.elements[1] = acpi_ut_create_string_object(2);
	memcpy(outer->package.elements[1]->string.pointer, "xy", 2);
	// The outer package takes over the caller's reference to the inner one, so removing the outer
	// at the end frees both.
	outer->package.elements[2] = inner;
	/* element 3 stays empty */
	buf = {ACPI_ALLOCATE_BUFFER, nullptr};
	ASSERT_EQ(acpi_ut_copy_iobject_to_eobject(outer, &buf), (acpi_status)AE_OK);
	u8 *base = (u8 *)buf.pointer;

	ext = (union acpi_object *)base;
	// One outer record of 24, four element records of 24 making 96, "xy" with its terminator
	// rounded up to 8, and one record of 24 for the inner package's element: 152 bytes in all.
	EXPECT_EQ(buf.length, 24U + 96U + 8U + 24U) << "what the size rule gives";
	ASSERT_EQ(ext->package.count, 4U);
	EXPECT_EQ((u8 *)ext->package.elements, base + 24);
	EXPECT_EQ(ext->package.elements[0].integer.value, 1U);
	// The string comes first in the walk and so starts right after the element records, at 24 + 96
	// = 120. Its 8 bytes put the inner records at 128.
	EXPECT_EQ((u8 *)ext->package.elements[1].string.pointer, base + 120) << "data after the element records";
	EXPECT_EQ((u8 *)ext->package.elements[2].package.elements, base + 128) << "then the inner package's records";
	EXPECT_EQ(ext->package.elements[2].package.elements[0].integer.value, 2U);
	EXPECT_EQ(ext->package.elements[3].type, (u32)ACPI_TYPE_ANY) << "an empty element";
	ACPI_FREE(buf.pointer);

	/* A deep copy owns its buffers. */
	outer->package.elements[3] = acpi_ut_create_buffer_object(2);
	struct acpi_operand_object *copy = nullptr;

	ASSERT_EQ(acpi_ut_copy_iobject_to_iobject(outer, &copy), (acpi_status)AE_OK);
	ASSERT_NE(copy, outer);
	// Writing to the copy and reading the source shows for the buffer, and below for the string,
	// that no storage is shared. The inner package is checked by its address.
	copy->package.elements[3]->buffer.pointer[0] = 0x55;
	EXPECT_EQ(outer->package.elements[3]->buffer.pointer[0], 0);
	copy->package.elements[1]->string.pointer[0] = 'Q';
	EXPECT_EQ(outer->package.elements[1]->string.pointer[0], 'x');
	ASSERT_NE(copy->package.elements[2], inner);
	EXPECT_EQ(copy->package.elements[2]->package.elements[0]->integer, 2U);
	acpi_ut_remove_reference(copy);
	acpi_ut_remove_reference(outer);
}

TEST_F(Utilities, ExternalObjectsCopyIn)
{
	// Two elements that can be converted come before one that cannot, so the failure strikes when
	// part of the package has already been built.
	union acpi_object elements[3] = {};

	elements[0].type = ACPI_TYPE_INTEGER;
	elements[0].integer.value = 7;
	elements[1].type = ACPI_TYPE_STRING;
	elements[1].string.pointer = (char *)"hi";
	elements[1].string.length = 2;
	elements[2].type = ACPI_TYPE_MUTEX;
	union acpi_object pkg = {};

	pkg.type = ACPI_TYPE_PACKAGE;
	pkg.package.count = 3;
	pkg.package.elements = elements;
	struct acpi_operand_object *obj = nullptr;
	{
		LogCapture log;

		EXPECT_EQ(acpi_ut_copy_eobject_to_iobject(&pkg, &obj), (acpi_status)AE_SUPPORT);
		EXPECT_NE(log.text().find("Unsupported object type, cannot convert to internal object: Mutex"),
			  std::string::npos)
			<< log.text();
	}
	EXPECT_EQ(obj, nullptr) << "nothing left behind";
	// The same array with a count of 2 leaves the Mutex out, and the conversion succeeds.
	pkg.package.count = 2;
	ASSERT_EQ(acpi_ut_copy_eobject_to_iobject(&pkg, &obj), (acpi_status)AE_OK);
	ASSERT_EQ(obj->package.count, 2U);
	EXPECT_EQ(obj->package.elements[1]->string.length, 2U);
	// The source gave a length of 2 and the copy is read as a C string, so the internal string
	// must carry a terminator beyond its length.
	EXPECT_STREQ(obj->package.elements[1]->string.pointer, "hi");
	acpi_ut_remove_reference(obj);
}

TEST_F(Utilities, GlobalMutexesAndTheNamespaceLock)
{
	ASSERT_EQ(load(zero), (acpi_status)AE_OK);
	LogCapture log;

	// ACPI_NUM_MUTEX is the first identifier past the table and is refused as a parameter. A valid
	// identifier that nobody holds gets AE_NOT_ACQUIRED instead.
	EXPECT_EQ(acpi_ut_acquire_mutex(ACPI_NUM_MUTEX), (acpi_status)AE_BAD_PARAMETER);
	EXPECT_EQ(acpi_ut_release_mutex(ACPI_NUM_MUTEX), (acpi_status)AE_BAD_PARAMETER);
	EXPECT_EQ(acpi_ut_release_mutex(ACPI_MTX_CACHES), (acpi_status)AE_NOT_ACQUIRED);
	EXPECT_NE(log.text().find("Mutex [ACPI_MTX_Caches] (0x4) is not acquired, cannot release"), std::string::npos)
		<< log.text();
	// Read beforehand and compared as a difference, since loading may have used the same mutex
	// already.
	u32 uses = acpi_gbl_mutex_info[ACPI_MTX_TABLES].use_count;

	ASSERT_EQ(acpi_ut_acquire_mutex(ACPI_MTX_TABLES), (acpi_status)AE_OK);
	// A thread id other than zero marks the mutex as held; the release must set it back to zero.
	EXPECT_NE(acpi_gbl_mutex_info[ACPI_MTX_TABLES].thread_id, 0U);
	EXPECT_EQ(acpi_gbl_mutex_info[ACPI_MTX_TABLES].use_count, uses + 1);
	EXPECT_EQ(acpi_ut_release_mutex(ACPI_MTX_TABLES), (acpi_status)AE_OK);
	EXPECT_EQ(acpi_gbl_mutex_info[ACPI_MTX_TABLES].thread_id, 0U);

	/* Readers share; the writer comes in once the last has gone. */
	struct acpi_rw_lock *lock = &acpi_gbl_namespace_rw_lock;

	ASSERT_EQ(acpi_ut_acquire_read_lock(lock), (acpi_status)AE_OK);
	ASSERT_EQ(acpi_ut_acquire_read_lock(lock), (acpi_status)AE_OK);
	EXPECT_EQ(lock->num_readers, 2U);
	// down_trylock returns nonzero when it could not take the semaphore. The writer's semaphore
	// stays taken through the first release, because a reader remains.
	EXPECT_NE(down_trylock(lock->writer_mutex), 0) << "readers keep the writer out";
	acpi_ut_release_read_lock(lock);
	EXPECT_NE(down_trylock(lock->writer_mutex), 0);
	acpi_ut_release_read_lock(lock);
	// This call waits for the readers, so the test would hang here if the last release had not let
	// the writer in.
	ASSERT_EQ(acpi_ut_acquire_write_lock(lock), (acpi_status)AE_OK);
	acpi_ut_release_write_lock(lock);

	log.clear();
	acpi_ut_subsystem_shutdown();
	EXPECT_TRUE(log.text().empty()) << log.text();
	// A repeated shutdown is harmless and only logs that the work is done.
	acpi_ut_subsystem_shutdown();
	EXPECT_NE(log.text().find("ACPI Subsystem is already terminated"), std::string::npos);
}

/* A caller outside AML holding an AML Mutex keeps AML's Acquire out;
 * sync levels and owners are not touched. */
TEST_F(Utilities, CallersHoldAmlMutexesRaw)
{
	bytes mtx = b({0x5b, 0x01}) + "MTX_" + b({0});
	bytes try_acquire = b({0x5b, 0x23}) + "MTX_" + b({0, 0}); /* no wait: Ones on time-out */
	bytes release = b({0x5b, 0x27}) + "MTX_";

	// TRY_ returns the result of the Acquire, where zero means it got the mutex. In that case it
	// releases it again before returning, so a call leaves the mutex as it found it and can be
	// repeated.
	ASSERT_EQ(load(mtx + name("NOTM", one) +
		       method("TRY_", 0, store(try_acquire, local(0)) + if_(op2(0x93, local(0), zero), release) +
						 ret(local(0)))),
		  (acpi_status)AE_OK);
	EXPECT_EQ(acpi_acquire_mutex(nullptr, nullptr, 0), (acpi_status)AE_BAD_PARAMETER);
	// NOTM exists but is an Integer, which gives a type error; a path that leads nowhere gives
	// AE_NOT_FOUND.
	EXPECT_EQ(acpi_acquire_mutex(nullptr, "\\NOTM", 0), (acpi_status)AE_TYPE);
	EXPECT_EQ(acpi_acquire_mutex(nullptr, "\\NONE", 0), (acpi_status)AE_NOT_FOUND);
	EXPECT_EQ(integer("\\TRY_"), 0U) << "free";
	ASSERT_EQ(acpi_acquire_mutex(nullptr, "\\MTX_", 0xffff), (acpi_status)AE_OK);
	EXPECT_NE(integer("\\TRY_"), 0U) << "held by the caller";
	// Ownership is not looked at, so a second request from the same caller waits like any other
	// and, with a time-out of 0, fails at once.
	EXPECT_EQ(acpi_acquire_mutex(nullptr, "\\MTX_", 0), (acpi_status)AE_TIME) << "not recursive";
	acpi_handle h = nullptr;

	ASSERT_EQ(acpi_get_handle(nullptr, "\\MTX_", &h), (acpi_status)AE_OK);
	// A handle with a null path names the mutex itself, and may release what was acquired by path.
	EXPECT_EQ(acpi_release_mutex(h, nullptr), (acpi_status)AE_OK);
	EXPECT_EQ(integer("\\TRY_"), 0U);
	EXPECT_EQ(acpi_release_mutex(h, nullptr), (acpi_status)AE_NOT_ACQUIRED) << "a free mutex stays one unit";
	// If the refused release had added a unit, the second of these two acquires would succeed as
	// well.
	ASSERT_EQ(acpi_acquire_mutex(h, nullptr, 0), (acpi_status)AE_OK);
	EXPECT_EQ(acpi_acquire_mutex(h, nullptr, 0), (acpi_status)AE_TIME);
	EXPECT_EQ(acpi_release_mutex(h, nullptr), (acpi_status)AE_OK);
}

// Collects the calls to data_handler. It is a global because the handler gets nothing but the node
// and the data, so a test has to clear it first.
std::vector<std::pair<acpi_handle, void *>> g_freed;
void data_handler(acpi_handle object, void *data) { g_freed.push_back({object, data}); }
// A second handler, needed because the function itself is the key under which data is kept. It
// records nothing.
void other_data_handler(acpi_handle, void *) {}
void *g_seen_data;
void see_data(void *data) { g_seen_data = data; }

/* Caller data rides on a node, one item per handler, and its handler
 * hears of the node's deletion. */
TEST_F(Utilities, CallerDataStaysWithTheNode)
{
	ASSERT_EQ(load(device("DEV_", name("_ADR", zero))), (acpi_status)AE_OK);
	acpi_handle h = nullptr;
	// Only the addresses of these two are used, as data to be told apart.
	int a = 1, b2 = 2;

	ASSERT_EQ(acpi_get_handle(nullptr, "\\DEV_", &h), (acpi_status)AE_OK);
	g_freed.clear();
	EXPECT_EQ(acpi_attach_data(nullptr, data_handler, &a), (acpi_status)AE_BAD_PARAMETER);
	EXPECT_EQ(acpi_attach_data(h, nullptr, &a), (acpi_status)AE_BAD_PARAMETER);
	EXPECT_EQ(acpi_attach_data(h, data_handler, nullptr), (acpi_status)AE_BAD_PARAMETER);
	ASSERT_EQ(acpi_attach_data(h, data_handler, &a), (acpi_status)AE_OK);
	// The key is taken, so the second item is refused even though its data differs; under the
	// other handler the same data is accepted.
	EXPECT_EQ(acpi_attach_data(h, data_handler, &b2), (acpi_status)AE_ALREADY_EXISTS);
	ASSERT_EQ(acpi_attach_data(h, other_data_handler, &b2), (acpi_status)AE_OK);
	void *data = nullptr;

	// The callback receives the data as well as the output pointer, so both have to show the same
	// item.
	ASSERT_EQ(acpi_get_data_full(h, data_handler, &data, see_data), (acpi_status)AE_OK);
	EXPECT_EQ(data, &a);
	EXPECT_EQ(g_seen_data, &a);
	ASSERT_EQ(acpi_get_data(h, other_data_handler, &data), (acpi_status)AE_OK);
	EXPECT_EQ(data, &b2);
	EXPECT_EQ(integer("\\DEV_._ADR"), 0U) << "the node's object is untouched";
	EXPECT_EQ(acpi_detach_data(h, other_data_handler), (acpi_status)AE_OK);
	EXPECT_EQ(acpi_detach_data(h, other_data_handler), (acpi_status)AE_NOT_FOUND);
	EXPECT_EQ(acpi_get_data(h, other_data_handler, &data), (acpi_status)AE_NOT_FOUND);
	EXPECT_TRUE(g_freed.empty()) << "a detach is not a deletion";
	// Deletes the nodes, and the one item still attached is reported once to its handler. The
	// handle is compared as a value afterwards and not followed.
	acpi_terminate();
	ASSERT_EQ(g_freed.size(), 1U);
	EXPECT_EQ(g_freed[0].first, h);
	EXPECT_EQ(g_freed[0].second, &a);
}

TEST_F(Utilities, RecordsStatesAndSizes)
{
	ASSERT_EQ(load(device("DEV_", zero)), (acpi_status)AE_OK);
	acpi_handle h = nullptr;

	ASSERT_EQ(acpi_get_handle(nullptr, "\\DEV_", &h), (acpi_status)AE_OK);
	{
		LogCapture log;

		// A node passed where an operand object belongs is recognised by its descriptor type and
		// reported.
		acpi_ut_delete_object_desc((struct acpi_operand_object *)h);
		EXPECT_NE(log.text().find("is not an ACPI Operand object [Namespace Node]"), std::string::npos)
			<< log.text();
	}
	/* Sizes: a name's reference has room for its path. */
	struct acpi_operand_object *ref = acpi_ut_create_internal_object(ACPI_TYPE_LOCAL_REFERENCE);

	ref->reference.ref_class = ACPI_REFCLASS_NAME;
	ref->reference.node = (struct acpi_namespace_node *)h;
	acpi_size size = 0;

	EXPECT_EQ(acpi_ut_get_simple_object_size(ref, &size), (acpi_status)AE_OK);
	// The record of 24, then \DEV_ with its terminator, 6 bytes rounded up to 8.
	EXPECT_EQ(size, 24U + 8U) << "\\DEV_ and its terminator";
	ref->reference.ref_class = ACPI_REFCLASS_LOCAL;
	// A marker that the failing call must leave in place.
	size = 99;
	{
		LogCapture log;

		EXPECT_EQ(acpi_ut_get_simple_object_size(ref, &size), (acpi_status)AE_TYPE);
		EXPECT_NE(log.text().find("unsupported Reference Class"), std::string::npos);
	}
	EXPECT_EQ(size, 99U) << "not stored on an error";
	EXPECT_EQ(acpi_ut_get_simple_object_size((struct acpi_operand_object *)h, &size), (acpi_status)AE_AML_INTERNAL);
	struct acpi_operand_object *mutex = acpi_ut_create_internal_object(ACPI_TYPE_MUTEX);

	// A Mutex has no external form, so there is no size to give.
	EXPECT_EQ(acpi_ut_get_object_size(mutex, &size), (acpi_status)AE_TYPE);
	// Room for three pointers, of which two are filled; the zeroed third one ends the list.
	struct acpi_operand_object **list =
		(struct acpi_operand_object **)kzalloc(3 * sizeof(*list), GFP_KERNEL);

	list[0] = ref;
	list[1] = mutex;
	acpi_ut_delete_internal_object_list(list); /* under ASan: both and the list freed */

	struct acpi_buffer buf = {};

	EXPECT_EQ(acpi_ut_validate_buffer(nullptr), (acpi_status)AE_BAD_PARAMETER);
	// A real length without a pointer is an error. The two special lengths below are requests and
	// not sizes, so a null pointer is fine with them.
	buf = {16, nullptr};
	EXPECT_EQ(acpi_ut_validate_buffer(&buf), (acpi_status)AE_BAD_PARAMETER);
	buf = {ACPI_ALLOCATE_BUFFER, nullptr};
	EXPECT_EQ(acpi_ut_validate_buffer(&buf), (acpi_status)AE_OK);
	buf = {ACPI_NO_BUFFER, nullptr};
	EXPECT_EQ(acpi_ut_validate_buffer(&buf), (acpi_status)AE_OK);

	union acpi_generic_state *list_head = nullptr;
	struct acpi_operand_object *one_obj = acpi_ut_create_integer_object(1);

	EXPECT_EQ(acpi_ut_create_update_state_and_push(nullptr, 0, &list_head), (acpi_status)AE_OK);
	EXPECT_EQ(list_head, nullptr) << "nothing for no object";
	ASSERT_EQ(acpi_ut_create_update_state_and_push(one_obj, 1, &list_head), (acpi_status)AE_OK);
	ASSERT_NE(list_head, nullptr);
	EXPECT_EQ(list_head->common.descriptor_type, ACPI_DESC_TYPE_STATE_UPDATE);
	EXPECT_EQ(list_head->update.object, one_obj);
	EXPECT_EQ(list_head->common.value, 1);
	// Popping unlinks the record and the delete frees it. The object's own reference is given up
	// separately in the next line.
	acpi_ut_delete_generic_state(acpi_ut_pop_generic_state(&list_head));
	acpi_ut_remove_reference(one_obj);
	union acpi_generic_state *control = acpi_ut_create_control_state();

	EXPECT_EQ(control->common.descriptor_type, ACPI_DESC_TYPE_STATE_CONTROL);
	EXPECT_EQ(control->common.state, ACPI_CONTROL_CONDITIONAL_EXECUTING);
	acpi_ut_delete_generic_state(control);
	union acpi_generic_state *thread = acpi_ut_create_thread_state();

	EXPECT_EQ(thread->common.descriptor_type, ACPI_DESC_TYPE_STATE_THREAD);
	EXPECT_NE(thread->thread.thread_id, 0U);
	EXPECT_STREQ(acpi_ut_get_descriptor_name(thread), "State-Thread");
	acpi_ut_delete_generic_state(thread);
}

/* Packages nested far deeper than any stack could recurse: one reference
 * removed from the outermost frees every level, each string in it and
 * each element array once (ASan and the cache check of the teardown see a
 * double or missing free). */
TEST_F(Utilities, ReferenceWalkFreesDeepNestingInConstantStack)
{
	ASSERT_EQ(load(bytes()), (acpi_status)AE_OK);
	// Null in the first round, so the innermost package has an empty element where the others hold
	// a package.
	struct acpi_operand_object *inner = nullptr;

	for (int depth = 0; depth < 200000; depth++) {
		struct acpi_operand_object *pkg = acpi_ut_create_package_object(3);

		ASSERT_NE(pkg, nullptr);
		pkg->package.elements[0] = acpi_ut_create_string_object(4);
		// The new package takes over the reference to the one before, which leaves only the
		// outermost in the caller's hands. The loop builds 200000 levels of a package, a string
		// and an integer each.
		pkg->package.elements[1] = inner;
		pkg->package.elements[2] = acpi_ut_create_integer_object(depth);
		inner = pkg;
	}
	acpi_ut_remove_reference(inner);
}

/* An element shared by two packages lives until both are gone; an Index
 * reference keeps its package. */
TEST_F(Utilities, SharedSubObjectsOutliveOneContainer)
{
	ASSERT_EQ(load(bytes()), (acpi_status)AE_OK);
	struct acpi_operand_object *shared = acpi_ut_create_string_object(8);
	struct acpi_operand_object *a = acpi_ut_create_package_object(1);
	struct acpi_operand_object *b = acpi_ut_create_package_object(1);
	struct acpi_operand_object *index = acpi_ut_create_internal_object(ACPI_TYPE_LOCAL_REFERENCE);

	// The first package takes the reference that came with creation; the second needs one of its
	// own, hence the add that follows.
	a->package.elements[0] = shared;
	acpi_ut_add_reference(shared);
	b->package.elements[0] = shared;
	EXPECT_EQ(shared->reference_count, 2);
	index->reference.ref_class = ACPI_REFCLASS_INDEX;
	index->reference.object = b;
	acpi_ut_add_reference(b);
	EXPECT_EQ(b->reference_count, 2);
	EXPECT_EQ(shared->reference_count, 2) << "a container's count does not reach into its elements";

	// Frees the first package and drops its hold on the string, which goes from 2 to 1.
	acpi_ut_remove_reference(a);
	EXPECT_EQ(shared->reference_count, 1);
	// This gives up only the creator's reference, so neither the package nor its element changes
	// hands.
	acpi_ut_remove_reference(b);
	EXPECT_EQ(b->reference_count, 1) << "the Index reference still holds it";
	EXPECT_EQ(b->package.elements[0], shared);
	acpi_ut_remove_reference(index); /* index, b and the string go: ASan sees any left */
}

/* Count anomalies warn and never free; null and namespace nodes are not
 * counted. */
TEST_F(Utilities, ReferenceCountAnomaliesWarn)
{
	ASSERT_EQ(load(device("DEV_", zero)), (acpi_status)AE_OK);
	struct acpi_operand_object *obj = acpi_ut_create_integer_object(7);
	// Counts above 0x4000 are taken as suspect whichever way they move: 0x4002 going down to
	// 0x4001 warns as 0x4000 going up does. The change is still made, except that a count of
	// 0xffff stays where it is, as do a zero count on a decrement and a count met by an unknown
	// action. The last row is the ordinary case and must stay silent.
	const struct {
		u16 count_before;
		u16 action;
		u16 count_after;
		const char *message;
	} cases[] = {
		{0, REF_INCREMENT, 1, "Reference Count was zero before increment"},
		{0, REF_DECREMENT, 0, "Reference Count is already zero, cannot decrement"},
		{0x4000, REF_INCREMENT, 0x4001, "Large Reference Count (0x4001) in object"},
		{0x4002, REF_DECREMENT, 0x4001, "Operation=Decrement"},
		{0x4000, REF_INCREMENT, 0x4001, "Operation=Incremement"},
		{5, 7, 5, "Unknown Reference Count action (0x7)"},
		{0xffff, REF_DECREMENT, 0xffff, "Large Reference Count (0xFFFF)"},
		{2, REF_DECREMENT, 1, nullptr},
	};

	for (const auto &c : cases) {
		LogCapture log;

		// The count is forced directly, so one object serves all the rows.
		obj->reference_count = c.count_before;
		acpi_ut_update_object_reference(obj, c.action);
		EXPECT_EQ(obj->reference_count, c.count_after) << c.count_before << " action " << c.action;
		if (c.message)
			EXPECT_NE(log.text().find(c.message), std::string::npos) << log.text();
		else
			EXPECT_EQ(log.text(), "");
	}
	acpi_handle node = nullptr;

	ASSERT_EQ(acpi_get_handle(nullptr, "\\DEV_", &node), (acpi_status)AE_OK);
	/* A node's flags sit where an object keeps its count. */
	const u16 flags = ((struct acpi_namespace_node *)node)->flags;
	LogCapture log;

	// None of these may log or write. A change to the node's flags would show that it had been
	// counted like an object.
	acpi_ut_remove_reference(nullptr);
	acpi_ut_remove_reference((struct acpi_operand_object *)node);
	acpi_ut_add_reference((struct acpi_operand_object *)node);
	EXPECT_EQ(log.text(), "");
	EXPECT_EQ(((struct acpi_namespace_node *)node)->flags, flags);
	// Puts back a true count after the forced ones, so that the removal really frees the object.
	obj->reference_count = 1;
	acpi_ut_remove_reference(obj);
}

/* Regions, buffer fields and bank fields come with a second object;
 * caller data and the kinds without one have none to give. */
TEST_F(Utilities, TwoObjectKindsCarryTheirExtra)
{
	ASSERT_EQ(load(bytes()), (acpi_status)AE_OK);
	const struct {
		u8 type;
		bool extra;
	} cases[] = {
		{ACPI_TYPE_REGION, true},	    {ACPI_TYPE_BUFFER_FIELD, true},	  {ACPI_TYPE_LOCAL_BANK_FIELD, true},
		{ACPI_TYPE_LOCAL_REGION_FIELD, false}, {ACPI_TYPE_LOCAL_INDEX_FIELD, false}, {ACPI_TYPE_INTEGER, false},
		{ACPI_TYPE_LOCAL_DATA, false},
	};

	for (const auto &c : cases) {
		struct acpi_operand_object *obj = acpi_ut_create_internal_object(c.type);

		ASSERT_NE(obj, nullptr);
		struct acpi_operand_object *extra = acpi_ns_get_secondary_object(obj);

		EXPECT_EQ(extra != nullptr, c.extra) << acpi_ut_get_type_name(c.type);
		if (extra) {
			EXPECT_EQ(extra->type, ACPI_TYPE_LOCAL_EXTRA);
			// The owner holds the only reference, so the second object goes when its owner does.
			EXPECT_EQ(extra->reference_count, 1);
			EXPECT_STREQ(acpi_ut_get_object_type_name(extra), "Extra");
		}
		acpi_ut_remove_reference(obj); /* the teardown's cache check sees an Extra left */
	}
	EXPECT_EQ(acpi_ns_get_secondary_object(nullptr), nullptr);
	/* Data objects hang behind one another, never as a second object. */
	struct acpi_operand_object *data = acpi_ut_create_internal_object(ACPI_TYPE_LOCAL_DATA);
	struct acpi_operand_object *more = acpi_ut_create_internal_object(ACPI_TYPE_LOCAL_DATA);
	struct acpi_operand_object *integer = acpi_ut_create_integer_object(1);

	// Builds the chain integer, data, more. The link is the same field that holds a second object
	// in other kinds, so the lookup has to tell them apart by type.
	data->next_object = more;
	integer->next_object = data;
	EXPECT_EQ(acpi_ns_get_secondary_object(data), nullptr);
	EXPECT_EQ(acpi_ns_get_secondary_object(integer), nullptr);
	// Unlinked first, so that each object is freed by its own removal below and by nothing else.
	integer->next_object = data->next_object = nullptr;
	for (struct acpi_operand_object *o : {data, more, integer})
		acpi_ut_remove_reference(o);
}

TEST_F(Utilities, IntegersAreCutForThirtyTwoBitTables)
{
	// 0x123456789 needs 33 bits, so cutting it to 32 leaves 0x23456789.
	struct acpi_operand_object *v = acpi_ut_create_integer_object(0x123456789ULL);
	struct acpi_operand_object *str = acpi_ut_create_string_object(1);

	acpi_ut_set_integer_width(2);
	EXPECT_FALSE(acpi_ex_truncate_for32bit_table(v));
	EXPECT_EQ(v->integer, 0x123456789ULL);
	acpi_ut_set_integer_width(1);
	EXPECT_TRUE(acpi_ex_truncate_for32bit_table(v));
	EXPECT_EQ(v->integer, 0x23456789U);
	// The return value tells whether something was cut. A value that fits, an object that is not
	// an Integer and null all give false.
	EXPECT_FALSE(acpi_ex_truncate_for32bit_table(v)) << "fits now";
	EXPECT_FALSE(acpi_ex_truncate_for32bit_table(str));
	EXPECT_FALSE(acpi_ex_truncate_for32bit_table(nullptr));
	acpi_ut_remove_reference(v);
	acpi_ut_remove_reference(str);
	/* Results of AML follow: Add of two large values at revision 1. */
	ASSERT_EQ(load(method("ADD_", 0, ret(b({0x72}) + dword(0xffffffff) + dword(2) + zero)), 1), (acpi_status)AE_OK);
	// 0xffffffff + 2 is 0x100000001, and its low 32 bits are 1.
	EXPECT_EQ(integer("\\ADD_"), 1U);
}

} // namespace utilities_test
