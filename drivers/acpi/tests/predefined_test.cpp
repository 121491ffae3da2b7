// Host tests of the predefined-name checks: the table itself, and results
// of the wrong type or layout, written in AML, repaired or reported as the
// callers of those names need them.
#include <cstring>
#include <string>
#include <vector>

#include "aml.h"

#include <host/log_capture.h>
#include <korvu/init.h>
#include <korvu/string.h>

namespace predefined_test {

using namespace aml;

// The walk goes from name to name until a record starts with a zero byte. A name that may return a
// Package has a second record behind it with the package layout, and the step to the next name has
// to skip that record, or layout bytes would be taken for a name.
TEST(AcpiPredefinedTable, EveryNameOnceInOrderWithItsPackageRow)
{
	u32 names = 0, rows = 0;
	std::string previous;

	for (const union acpi_predefined_info *r = acpi_gbl_predefined_methods; r->info.name[0];
	     r = acpi_ut_get_next_predefined_method(r)) {
		std::string name(r->info.name, 4);

		EXPECT_LT(previous, name) << "sorted and unique";
		EXPECT_EQ(acpi_ut_match_predefined_method(name.c_str()), r) << name;
		u8 b = r->info.expected_btypes;

		// ACPI_RTYPE_ALL contains the Package bit too, but such a name may return anything and has
		// no layout record, so r[1] would be an unrelated record.
		if ((b & ACPI_RTYPE_PACKAGE) && b != ACPI_RTYPE_ALL) {
			u8 kind = r[1].ret_info.type;

			EXPECT_TRUE(kind >= ACPI_PKG_FIXED && kind <= ACPI_PKG_CUSTOM) << name;
			rows++;
		}
		previous = name;
		names++;
		rows++;
	}
	EXPECT_EQ(names, 258U);
	// The loop stops at the terminating record without counting it, hence the 1. The figures leave
	// 339 - 258 = 81 names with a layout record.
	EXPECT_EQ(rows + 1, 340U);
	EXPECT_EQ(acpi_ut_match_predefined_method("XSTA"), nullptr);
	EXPECT_EQ(acpi_ut_match_predefined_method("_ZZZ"), nullptr);
	const union acpi_predefined_info *dsm = acpi_ut_match_predefined_method("_DSM");

	ASSERT_NE(dsm, nullptr);
	// argument_list is packed: the low three bits hold the count and the next three the type of
	// the first argument, which the shift by 3 reaches.
	EXPECT_EQ(dsm->info.argument_list & 7, 4) << "four arguments";
	EXPECT_TRUE(dsm->info.argument_list & ACPI_ARG_COUNT_IS_MINIMUM);
	EXPECT_EQ((dsm->info.argument_list >> 3) & 7, ACPI_TYPE_BUFFER);

	char text[64];

	acpi_ut_get_expected_return_types(text, ACPI_RTYPE_INTEGER | ACPI_RTYPE_STRING);
	EXPECT_STREQ(text, "Integer/String");
	acpi_ut_get_expected_return_types(text, ACPI_RTYPE_NONE | ACPI_RTYPE_REFERENCE);
	EXPECT_STREQ(text, "Reference");
	acpi_ut_get_expected_return_types(text, 0);
	EXPECT_STREQ(text, "NONE");
}

TEST(AcpiPredefinedTable, StringsToIntegersChooseTheirBase)
{
	// Leading blanks are skipped, then "0x" selects hexadecimal, a leading 0 octal (017 is 8 + 7 =
	// 15) and anything else decimal. Conversion stops at the first character that is no digit of
	// the base, so "12AB" gives 12. On overflow the status says so and the value keeps the digits
	// that still fitted: twenty nines leave nineteen.
	const struct {
		const char *text;
		acpi_status status;
		u64 value;
	} cases[] = {
		{"  0x1F", AE_OK, 31},
		{"017", AE_OK, 15},
		{"17", AE_OK, 17},
		{"0x", AE_OK, 0},
		{"12AB", AE_OK, 12},
		{"", AE_OK, 0},
		{"0x1FFFFFFFFFFFFFFFF", AE_HEX_OVERFLOW, 0x1FFFFFFFFFFFFFFFULL},
		{"99999999999999999999", AE_DECIMAL_OVERFLOW, 9999999999999999999ULL},
		{"02000000000000000000000", AE_OCTAL_OVERFLOW, 0x2000000000000000ULL},
	};

	for (const auto &c : cases) {
		// Starts as all ones, so a conversion that leaves the result unwritten cannot pass for the
		// 0 expected of "" and "0x".
		u64 v = ~0ULL;

		EXPECT_EQ(acpi_ut_strtoul64(c.text, &v), c.status) << c.text;
		EXPECT_EQ(v, c.value) << c.text;
	}
}

/* Device (DEV0) { methods }, with LNKA beside it for references. */
struct AcpiPredefined : Namespace {
	// The switch is a global that outlives a test, so it is cleared here against what ran earlier
	// and in TearDown against a test that set it.
	void SetUp() override { acpi_gbl_disable_auto_repair = 0; }
	void TearDown() override
	{
		acpi_gbl_disable_auto_repair = 0;
		Namespace::TearDown();
	}

	// LNKA comes before DEV0 so that names and scopes inside DEV0 can refer to it. A failed
	// ASSERT_EQ returns from this helper alone; the test body still goes on.
	void load_device(const bytes &methods)
	{
		ASSERT_EQ(load(aml::device("LNKA", bytes()) + aml::device("DEV0", methods)), (acpi_status)AE_OK);
	}

	/* The evaluation of \DEV0.name and what it printed. */
	std::string evaluate(const char *name)
	{
		std::string path = std::string("\\DEV0.") + name;
		LogCapture log;

		EXPECT_EQ(eval(path.c_str()), (acpi_status)AE_OK) << name;
		return log.text();
	}

	u16 node_flags(const char *name)
	{
		acpi_handle h;
		std::string path = std::string("\\DEV0.") + name;

		EXPECT_EQ(acpi_get_handle(nullptr, path.c_str(), &h), (acpi_status)AE_OK);
		// An ACPICA handle is the address of the namespace node under an opaque type. The flags
		// belong to the node, so they last from one evaluation to the next.
		return ((struct acpi_namespace_node *)h)->flags;
	}
};

bytes ints(std::initializer_list<unsigned> v)
{
	bytes s;

	for (unsigned x : v)
		s += byte_const(x);
	return s;
}

// An element that is not an Integer becomes ~0 instead of being dropped, so count and positions
// stay comparable: 1 and a String give {1, ~0}.
std::vector<u64> integers(const union acpi_object *pkg)
{
	std::vector<u64> v;

	for (u32 i = 0; i < pkg->package.count; i++)
		v.push_back(pkg->package.elements[i].type == ACPI_TYPE_INTEGER ? pkg->package.elements[i].integer.value
									       : ~0ULL);
	return v;
}

std::string bytes_of(const union acpi_object *o)
{
	return o->type == ACPI_TYPE_BUFFER ? std::string((const char *)o->buffer.pointer, o->buffer.length)
					   : std::string("not a buffer");
}

// _STA, _MAT, _STR and _CID return a type their name does not allow and _UID an allowed one, while
// XSTA repeats the body of _STA under a name the table lacks. evaluate() leaves the result in
// out().
TEST_F(AcpiPredefined, WrongSimpleTypesAreConvertedOnceAndMarkTheObject)
{
	load_device(method("_STA", 0, ret(str("0x0F"))) + method("XSTA", 0, ret(str("0x0F"))) +
		    method("_MAT", 0, ret(package(2, ints({1, 2})))) + method("_STR", 0, ret(str("AB"))) +
		    method("_CID", 0, ret(buffer(bytes("PNP0A03") + bytes(1, '\0') + "X"))) +
		    method("_UID", 0, ret(byte_const(7))));

	EXPECT_EQ(evaluate("_STA"), "") << "a conversion is no fault to report";
	ASSERT_EQ(out()->type, (u32)ACPI_TYPE_INTEGER);
	EXPECT_EQ(out()->integer.value, 15U);
	// The first evaluation of a checked name sets this bit on its node. The mark holds back
	// repeated reports, not repairs: the method returns its String again the next time, and it is
	// converted again.
	EXPECT_TRUE(node_flags("_STA") & ANOBJ_EVALUATED);
	EXPECT_EQ(integer("\\DEV0._STA"), 15U) << "again";

	evaluate("XSTA");
	EXPECT_EQ(out()->type, (u32)ACPI_TYPE_STRING) << "a name of our own is never checked";
	EXPECT_FALSE(node_flags("XSTA") & ANOBJ_EVALUATED);

	evaluate("_MAT");
	EXPECT_EQ(bytes_of(out()), b({1, 0, 0, 0, 2, 0, 0, 0})) << "Integers of a package as 32-bit values";
	evaluate("_STR");
	EXPECT_EQ(bytes_of(out()), b({'A', 0, 'B', 0, 0, 0})) << "16-bit characters and a 16-bit zero";
	evaluate("_CID");
	ASSERT_EQ(out()->type, (u32)ACPI_TYPE_STRING);
	EXPECT_STREQ(out()->string.pointer, "PNP0A03") << "the bytes up to the first zero";
	evaluate("_UID");
	EXPECT_EQ(out()->type, (u32)ACPI_TYPE_INTEGER) << "Integer is one of its types";
}

// An Integer 0 in place of a resource template is read as an empty list and becomes a two-byte
// template. Another number, such as 0x1234, has no such reading, so it is returned unchanged and
// reported.
TEST_F(AcpiPredefined, ResourceTemplatesAndIdentifiers)
{
	load_device(method("_CRS", 0, ret(zero)) + method("_PRS", 0, ret(buffer(b({0x47, 1, 2, 0x79, 0})))) +
		    method("_DMA", 0, ret(word(0x1234))) + method("_HID", 0, ret(str("*pnp0c0a"))) +
		    method("_CID", 0, ret(package(2, str("*abc") + dword(0x030ad041)))));

	evaluate("_CRS");
	EXPECT_EQ(bytes_of(out()), b({0x79, 0x00})) << "nothing but the end tag";
	evaluate("_PRS");
	EXPECT_EQ(bytes_of(out()), b({0x47, 1, 2, 0x79, 0})) << "a template is left alone";
	std::string log = evaluate("_DMA");
	EXPECT_EQ(out()->type, (u32)ACPI_TYPE_INTEGER) << "a number is no template";
	EXPECT_NE(log.find("During return object analysis"), std::string::npos) << log;
	EXPECT_NE(log.find("ACPI Warning: \\DEV0._DMA: Return type mismatch - found Integer, expected Buffer"),
		  std::string::npos)
		<< log;

	evaluate("_HID");
	ASSERT_EQ(out()->type, (u32)ACPI_TYPE_STRING);
	// The asterisk goes and the letters are raised, so the eight characters of "*pnp0c0a" shrink
	// to seven, and the stored length has to follow the text.
	EXPECT_EQ(std::string(out()->string.pointer, out()->string.length), "PNP0C0A");
	evaluate("_CID");
	ASSERT_EQ(out()->type, (u32)ACPI_TYPE_PACKAGE);
	EXPECT_STREQ(out()->package.elements[0].string.pointer, "ABC");
	EXPECT_EQ(out()->package.elements[1].type, (u32)ACPI_TYPE_INTEGER);
}

TEST_F(AcpiPredefined, PackageLayoutFaultsAreReportedOnce)
{
	const bytes bix20 = package(20, ints({1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}) + str("a") + str("b") +
					       str("c") + str("d"));
	// _DSD elements come in pairs, so three are reported as one short of four. _BST declares four
	// elements but supplies three, and the uninitialised fourth arrives as a NULL element.
	load_device(method("_PRW", 0, ret(package(1, byte_const(0x0d)))) +
		    method("_DSD", 0, ret(package(3, buffer(bytes(16, 'u')) + package(0, bytes()) + one))) +
		    method("_BIX", 0, ret(bix20)) + method("_BST", 0, ret(package(4, ints({1, 2, 3})))) +
		    method("_BIF", 0, ret(package(0, bytes()))) + method("_S5_", 0, ret(package(0, bytes()))));

	const struct {
		const char *name;
		const char *warning;
	} cases[] = {
		{"_PRW", "ACPI Warning: \\DEV0._PRW: Return Package is too small - found 1 elements, expected 2"},
		{"_DSD", "Return Package is too small - found 3 elements, expected 4"},
		{"_BIX", "Return Package is too small - found 20 elements, expected 21"},
		{"_BST", "Found unexpected NULL package element"},
		{"_BIF", "Return Package has no elements (empty)"},
	};

	// The first run must log the fault and leave ANOBJ_EVALUATED on the node. The second finds the
	// mark and has to stay silent, except for _BST, whose second log is not checked.
	for (const auto &c : cases) {
		std::string log = evaluate(c.name);

		EXPECT_NE(log.find(c.warning), std::string::npos) << c.name << ": " << log;
		EXPECT_TRUE(node_flags(c.name) & ANOBJ_EVALUATED) << c.name;
		log = evaluate(c.name);
		if (strcmp(c.name, "_BST")) {
			EXPECT_EQ(log, "") << c.name << ": once per object";
		}
	}
	evaluate("_BST");
	EXPECT_EQ(integers(out()), (std::vector<u64>{1, 2, 3, 0})) << "the hole filled with 0";
	EXPECT_EQ(evaluate("_S5_"), "") << "an empty variable list is fine";
}

TEST_F(AcpiPredefined, ListsAreWrappedSortedAndCleaned)
{
	// The checks below read the frequency at index 0 and the power at index 1 of a _PSS entry, and
	// at index 1 the type of a _CST entry and the power of a _TSS entry.
	auto pss = [](unsigned freq, unsigned power) { return package(6, ints({freq, power, 0, 0, 0, 0})); };
	auto cst = [](unsigned type) { return package(4, buffer(b({0x82})) + ints({type, 1, 1})); };
	auto tss = [](unsigned power) { return package(5, ints({0, power, 0, 0, 0})); };

	// The Scope opens inside DEV0, where LNKA is found by searching upwards to the root. So one
	// _TSS lands in a device without a _PSS and the other in DEV0 beside one.
	load_device(method("_ALR", 0, ret(package(2, ints({1, 2})))) +
		    method("_PSS", 0, ret(package(3, pss(10, 3) + pss(30, 9) + pss(30, 8)))) +
		    method("_CST", 0, ret(package(4, byte_const(3) + cst(2) + cst(0) + cst(1)))) +
		    method("_PRT", 0, ret(package(1, package(4, dword(0xffff) + zero + zero + bytes("LNKA"))))) +
		    scope("LNKA", method("_TSS", 0, ret(package(2, tss(10) + tss(50))))) +
		    method("_TSS", 0, ret(package(2, tss(10) + tss(50)))));

	evaluate("_ALR");
	ASSERT_EQ(out()->package.count, 1U) << "one bare entry stands for a list of one";
	EXPECT_EQ(integers(&out()->package.elements[0]), (std::vector<u64>{1, 2}));

	EXPECT_EQ(evaluate("_PSS"), "");
	ASSERT_EQ(out()->package.count, 3U);
	std::vector<std::pair<u64, u64>> order;
	for (u32 i = 0; i < 3; i++)
		order.push_back({out()->package.elements[i].package.elements[0].integer.value,
				 out()->package.elements[i].package.elements[1].integer.value});
	EXPECT_EQ(order, (std::vector<std::pair<u64, u64>>{{30, 9}, {30, 8}, {10, 3}}))
		<< "fastest first, equal frequencies in their order";

	// Dropping the entry of type 0 lowers the count in element 0 from 3 to 2. The others are
	// sorted by type, from 2, 1 to 1, 2, which leaves three elements: the count and two entries.
	std::string log = evaluate("_CST");
	EXPECT_NE(log.find("SubPackage[1] - removing entry due to invalid Type(0)"), std::string::npos) << log;
	ASSERT_EQ(out()->package.count, 3U);
	EXPECT_EQ(out()->package.elements[0].integer.value, 2U);
	EXPECT_EQ(out()->package.elements[1].package.elements[1].integer.value, 1U);
	EXPECT_EQ(out()->package.elements[2].package.elements[1].integer.value, 2U);

	// The method puts 0 at index 2 and the reference to LNKA at index 3; the repair swaps the two.
	log = evaluate("_PRT");
	EXPECT_NE(log.find("PRT[0]: Fixed reversed SourceName and SourceIndex"), std::string::npos) << log;
	const union acpi_object *entry = &out()->package.elements[0];
	EXPECT_EQ(entry->package.elements[2].type, (u32)ACPI_TYPE_LOCAL_REFERENCE);
	EXPECT_EQ(entry->package.elements[3].type, (u32)ACPI_TYPE_INTEGER);

	// Both methods return the powers 10 and 50 in that order. Sorting puts the highest first, but
	// a _PSS in the same scope makes the repair leave _TSS alone.
	evaluate("_TSS");
	EXPECT_EQ(out()->package.elements[0].package.elements[1].integer.value, 10U) << "kept beside a _PSS";
	ASSERT_EQ(eval("\\LNKA._TSS"), (acpi_status)AE_OK);
	EXPECT_EQ(out()->package.elements[0].package.elements[1].integer.value, 50U) << "sorted without one";
}

TEST_F(AcpiPredefined, ShortBuffersAndMalformedResultsNeverCrash)
{
	load_device(method("_FDE", 0, ret(buffer(b({1, 2, 3, 4, 5})))) +
		    method("_GTM", 0, ret(buffer(b({1, 2, 3, 4, 5, 6})))) +
		    method("_PSS", 0, ret(package(2, one + package(0, bytes())))) +
		    method("_CST", 0, ret(package(3, byte_const(2) + one + package(0, bytes())))) +
		    method("_PRT", 0, ret(package(2, one + package(1, zero)))) +
		    method("_CSD", 0, ret(package(2, package(0, bytes()) + package(2, zero + one)))) +
		    method("_STA", 0, bytes()));

	// Five bytes are widened to five 32-bit values, 5 * 4 = 20 bytes. Six bytes match neither
	// size, so _GTM keeps its buffer and draws a warning.
	evaluate("_FDE");
	EXPECT_EQ(bytes_of(out()), b({1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4, 0, 0, 0, 5, 0, 0, 0}));
	std::string log = evaluate("_GTM");
	EXPECT_NE(log.find("Incorrect return buffer length 6, expected 20"), std::string::npos) << log;
	EXPECT_EQ(out()->buffer.length, 6U) << "returned as it was";

	for (const char *name : {"_PSS", "_CST", "_PRT", "_CSD"}) {
		log = evaluate(name);
		EXPECT_NE(log.find("ACPI Warning"), std::string::npos) << name << ": " << log;
	}
	log = evaluate("_STA");
	EXPECT_NE(log.find("Missing expected return value"), std::string::npos) << log;
}

// The switch turns off the reports along with the repairs: "0x0F" stays a String, and a
// one-element _PRW, reported as too small when checks are on, passes in silence.
TEST_F(AcpiPredefined, NothingIsCheckedWithRepairDisabled)
{
	acpi_gbl_disable_auto_repair = 1;
	load_device(method("_STA", 0, ret(str("0x0F"))) + method("_PRW", 0, ret(package(1, one))));

	EXPECT_EQ(evaluate("_STA"), "");
	EXPECT_EQ(out()->type, (u32)ACPI_TYPE_STRING);
	EXPECT_EQ(evaluate("_PRW"), "");
}

TEST(AcpiPredefinedOptions, StartUpOptionsSetTheSwitches)
{
	const struct {
		const char *option;
		u8 *flag;
	} cases[] = {
		{"acpica_no_return_repair", &acpi_gbl_disable_auto_repair},
		{"acpi_no_static_ssdt", &acpi_gbl_disable_ssdt_table_install},
		{"acpi_force_32bit_fadt_addr", &acpi_gbl_use32_bit_fadt_addresses},
	};

	// The flag is cleared before parsing so that the 1 can come from the option alone, and again
	// afterwards because later tests in the program share these globals.
	for (const auto &c : cases) {
		char cmdline[64];

		*c.flag = 0;
		strscpy(cmdline, c.option, sizeof(cmdline));
		parse_early_options(cmdline);
		EXPECT_EQ(*c.flag, 1) << c.option;
		*c.flag = 0;
	}
}

/* Arguments are reported, never refused: each case evaluates path with
 * the given arguments and looks for its one line. */
class AcpiArguments : public Namespace {};

// What the caller passes is compared with what a predefined name requires, and so is what the AML
// declares. \M000 is not predefined, so there the declaration itself is the requirement.
TEST_F(AcpiArguments, CountsTypesAndDeclarationsAreReported)
{
	ASSERT_EQ(load(aml::device("D0__", method("_PSW", 0, bytes())) + aml::device("D1__", method("_PSW", 1, bytes())) +
		       aml::device("D2__", method("_PSW", 2, bytes())) + aml::device("D3__", name("_PSW", one)) +
		       aml::device("D4__", name("_INI", one)) + aml::device("D5__", name("_STA", byte_const(0x0f))) +
		       method("M000", 2, bytes()) + aml::device("D6__", method("_PSW", 1, bytes()))),
		  (acpi_status)AE_OK);
	union acpi_object ints[3], text;
	for (auto &a : ints) {
		a.type = ACPI_TYPE_INTEGER;
		a.integer.value = 1;
	}
	text.type = ACPI_TYPE_STRING;
	text.string.length = 1;
	text.string.pointer = (char *)"x";
	// Messages drop the padding underscores of a segment, so \D1__ is evaluated but \D1 is what
	// the log shows. Its node is called with 0, 1 and 2 arguments, and the third call is still
	// expected to be reported after the first was.
	const struct {
		const char *path;
		u32 count;
		union acpi_object *args;
		const char *line; /* nullptr: nothing is said */
	} cases[] = {
		{"\\D0__._PSW", 0, nullptr, "ACPI BIOS Error (bug): \\D0._PSW: Insufficient arguments - ASL declared 0, ACPI requires 1"},
		{"\\D1__._PSW", 0, nullptr, "ACPI Warning: \\D1._PSW: Insufficient arguments - Caller passed 0, ACPI requires 1"},
		{"\\D1__._PSW", 1, ints, nullptr},
		{"\\D1__._PSW", 2, ints, "\\D1._PSW: Excess arguments - Caller passed 2, ACPI requires 1"},
		{"\\D2__._PSW", 1, ints, "ACPI BIOS Error (bug): \\D2._PSW: Excess arguments - ASL declared 2, ACPI requires 1"},
		{"\\D3__._PSW", 0, nullptr, "\\D3._PSW: Object (Integer) must be a control method with 1 arguments"},
		{"\\D4__._INI", 0, nullptr,
		 "\\D4._INI: Object (Integer) must be a control method with no arguments and no return value"},
		{"\\D5__._STA", 1, ints, "\\D5._STA: 1 arguments were passed to a non-method ACPI object (Integer)"},
		{"\\M000", 1, ints, "ACPI Warning: \\M000: Insufficient arguments - Caller passed 1, method requires 2"},
		{"\\M000", 3, ints, "\\M000: Excess arguments - Caller passed 3, method requires 2"},
		{"\\M000", 2, ints, nullptr},
		{"\\D6__._PSW", 1, &text, "ACPI Warning: \\D6._PSW: Argument #1 type mismatch - Found [String], ACPI requires [Integer]"},
		/* Reported once: the node is marked. */
		{"\\D6__._PSW", 1, &text, nullptr},
	};

	for (const auto &c : cases) {
		struct acpi_object_list args = {c.count, c.args};
		LogCapture log;

		EXPECT_EQ(acpi_evaluate_object(nullptr, c.path, c.count ? &args : nullptr, nullptr), (acpi_status)AE_OK)
			<< c.path;
		if (c.line)
			EXPECT_NE(log.text().find(c.line), std::string::npos) << c.path << "\n" << log.text();
		else
			EXPECT_EQ(log.text().find("argument"), std::string::npos) << c.path << "\n" << log.text();
	}
}

} // namespace predefined_test
