// Host tests of the AML interpreter over byte code written in the tests:
// operators of every class, control flow and method calls, Store's
// conversions, fields over a modelled operation region, mutexes and
// events, notifications, and malformed code refused with a status.
#include <cstring>
#include <string>
#include <vector>

#include "aml.h"

#include <host/log_capture.h>

#include <korvu/slab.h>

namespace aml_test {

using namespace aml;

// An AML name segment is four bytes long, so shorter names are filled up with underscores. The
// ObjectType and CondRefOf cases build their operands from this same constant, so they name the
// very method that tst() declares.
const bytes TST = "TST_";

/* Method (TST_) { body } */
bytes tst(const bytes &body) { return method(TST, 0, body); }

// Gives the plain interpreter tests a suite of their own. googletest builds a new object for each
// test, so the loaded bytes, the owner id and the kept results of the base class are not carried
// from one test to the next.
struct Aml : Namespace {};

// Turns each case into a method of one table, loads that table once and evaluates the methods by
// name. A case is tied to its method by its index alone, so cases can be added or moved freely.
TEST_F(Aml, OperatorsGiveTheirResults)
{
	// A trailing zero in these bodies is mostly a null target, meaning the result is just
	// returned. Divide takes two targets, the remainder's first: 17 / 5 returns 3 and leaves 2 in
	// Local1. Match reads its operator codes as 1 for equal, 3 for less and 5 for greater, so over
	// {1, 5, 9} the pair "greater than 4, less than 9" first holds at index 1.
	const struct {
		const char *what;
		bytes body;
		// Truth is all ones, not 1, so a comparison that holds is expected as ~0ULL. The table
		// loads with revision 2, which makes integers 64 bits wide: 3 - 5 wraps to 2^64 - 2,
		// written here as ~0ULL - 1.
		u64 value;
	} cases[] = {
		{"Add", ret(op2(0x72, byte_const(5), byte_const(3))), 8},
		{"Subtract wraps", ret(op2(0x74, byte_const(3), byte_const(5))), ~0ULL - 1},
		{"Multiply", ret(op2(0x77, word(300), word(300))), 90000},
		{"Divide gives the quotient", ret(b({0x78}) + byte_const(17) + byte_const(5) + zero + zero), 3},
		{"Divide's remainder target",
		 b({0x78}) + byte_const(17) + byte_const(5) + local(1) + zero + ret(local(1)), 2},
		{"Mod", ret(op2(0x85, byte_const(17), byte_const(5))), 2},
		{"ShiftLeft", ret(op2(0x79, one, byte_const(40))), 1ULL << 40},
		{"ShiftRight", ret(op2(0x7a, word(0x100), byte_const(4))), 0x10},
		{"And", ret(op2(0x7b, byte_const(0xf0), byte_const(0x3c))), 0x30},
		{"Or", ret(op2(0x7d, byte_const(0xf0), byte_const(0x0f))), 0xff},
		{"Xor", ret(op2(0x7f, byte_const(0xff), byte_const(0x0f))), 0xf0},
		{"Nand", ret(op2(0x7c, ones, byte_const(1))), ~1ULL},
		{"Nor", ret(op2(0x7e, zero, zero)), ~0ULL},
		{"Not", ret(b({0x80}) + zero + zero), ~0ULL},
		{"FindSetLeftBit", ret(b({0x81}) + byte_const(0x10) + zero), 5},
		{"FindSetRightBit", ret(b({0x82}) + byte_const(0x18) + zero), 4},
		{"FindSetLeftBit of 0", ret(b({0x81}) + zero + zero), 0},
		{"FromBCD", ret(b({0x5b, 0x28}) + word(0x1234) + zero), 1234},
		{"ToBCD", ret(b({0x5b, 0x29}) + word(1234) + zero), 0x1234},
		{"LAnd", ret(b({0x90}) + one + byte_const(7)), ~0ULL},
		{"LOr of zeros", ret(b({0x91}) + zero + zero), 0},
		{"LNot", ret(b({0x92}) + zero), ~0ULL},
		{"LEqual", ret(b({0x93}) + byte_const(7) + byte_const(7)), ~0ULL},
		{"LNotEqual", ret(b({0x92, 0x93}) + byte_const(7) + byte_const(7)), 0},
		{"LGreater", ret(b({0x94}) + byte_const(8) + byte_const(7)), ~0ULL},
		{"LLessEqual", ret(b({0x92, 0x94}) + byte_const(7) + byte_const(7)), ~0ULL},
		{"LLess of strings", ret(b({0x95}) + str("ABC") + str("ABD")), ~0ULL},
		{"LEqual string with integer", ret(b({0x93}) + str("1F") + byte_const(0x1f)), 0},
		{"Increment", store(byte_const(41), local(0)) + b({0x75}) + local(0) + ret(local(0)), 42},
		{"Decrement", store(zero, local(0)) + b({0x76}) + local(0) + ret(local(0)), ~0ULL},
		{"Store's value", ret(store(byte_const(9), local(2))), 9},
		{"Index and DerefOf of a package",
		 ret(b({0x83}) + b({0x88}) + package(3, byte_const(10) + byte_const(20) + byte_const(30)) + one + zero),
		 20},
		{"Index of a buffer", ret(b({0x83, 0x88}) + buffer(b({1, 2, 3})) + byte_const(2) + zero), 3},
		{"SizeOf a string", store(str("abcd"), local(0)) + ret(b({0x87}) + local(0)), 4},
		{"SizeOf a package", store(package(2, one + one), local(0)) + ret(b({0x87}) + local(0)), 2},
		{"ObjectType of a string", store(str("x"), local(0)) + ret(b({0x8e}) + local(0)), 2},
		{"ObjectType of a method", ret(b({0x8e}) + TST), 8},
		{"Match", ret(b({0x89}) + package(3, one + byte_const(5) + byte_const(9)) + b({1}) + byte_const(5) +
			     b({0}) + zero + zero),
		 1},
		{"Match with two tests", ret(b({0x89}) + package(3, one + byte_const(5) + byte_const(9)) + b({5}) +
					 byte_const(4) + b({3}) + byte_const(9) + zero),
		 1},
		{"Match without a hit", ret(b({0x89}) + package(1, one) + b({1}) + byte_const(2) + b({0}) + zero + zero),
		 ~0ULL},
		{"ToInteger of hex", ret(b({0x99}) + str("0x1F") + zero), 0x1f},
		{"ToInteger of decimal", ret(b({0x99}) + str("12") + zero), 12},
		{"ToInteger of a buffer", ret(b({0x99}) + buffer(b({0x34, 0x12})) + zero), 0x1234},
		{"Implicit string to integer is hex", ret(op2(0x72, str("10"), zero)), 0x10},
		{"CondRefOf a missing name", ret(b({0x5b, 0x12}) + "XXXX" + zero), 0},
		{"CondRefOf a name", ret(b({0x5b, 0x12}) + "\\" + TST + zero), ~0ULL},
		{"DerefOf RefOf", store(b({0x71}) + "\\VAL_", local(0)) + ret(b({0x83}) + local(0)), 77},
		{"Revision", ret(b({0x5b, 0x30})), 0x20240827},
		{"Ones", ret(ones), ~0ULL},
	};

	// The "DerefOf RefOf" case takes a reference to this name, parks it in Local0 and expects 77
	// when it follows the reference back.
	bytes table = name("VAL_", byte_const(77));
	for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		// Four characters and the terminator: exactly one name segment. Index 7 gives T007, and
		// the scheme holds up to index 999, beyond which snprintf would cut the name and two
		// methods would collide.
		char n[5];

		snprintf(n, sizeof(n), "T%03zu", i);
		table += method(n, 0, cases[i].body);
	}
	// Not a case itself: "ObjectType of a method" and "CondRefOf a name" look this method up and
	// need it to exist.
	table += tst(ret(zero));
	// Nothing below can be evaluated without the table, so a failed load ends the test here
	// instead of failing once for each case.
	ASSERT_EQ(load(table), (acpi_status)AE_OK);
	for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		char path[8];

		snprintf(path, sizeof(path), "\\T%03zu", i);
		// integer() records a failure of its own when the evaluation fails. A case that expects 0
		// therefore cannot pass merely because no value came back.
		EXPECT_EQ(integer(path), cases[i].value) << cases[i].what;
	}
}

/* A package element that would come to reference its own package, so
 * that neither could ever be freed, is refused; a reference into another
 * package is stored as usual. The teardown's cache check sees any cycle
 * that got through. */
TEST_F(Aml, StoresThatWouldMakeAPackageHoldItselfAreRefused)
{
	// Builds Index(source, 0, target), which makes a reference to element 0 of source and stores
	// it in target. With a null target the result is just that reference, so a nested call can
	// serve as the place another Index stores into.
	auto index = [](const bytes &source, const bytes &target) { return b({0x88}) + source + zero + target; };
	// Local0 and Local1 each start with a package of one element. The cases then link these two
	// packages in different ways.
	const bytes two_packages = store(package(1, zero), local(0)) + store(package(1, zero), local(1));
	// The last two cases are the two halves of the second one. Putting a reference to Local0's
	// element into Local1 is fine alone, and so is putting Local1's package into Local0. Done one
	// after the other they would make Local0 hold a package that refers back to Local0, so the
	// second store is the one refused.
	const struct {
		const char *name;
		bytes body;
		acpi_status status;
	} cases[] = {
		{"an element's reference into itself", two_packages + index(local(0), index(local(0), zero)) + ret(one),
		 AE_AML_CIRCULAR_REFERENCE},
		{"a package holding a reference back", two_packages + index(local(0), index(local(1), zero)) +
							 store(local(1), index(local(0), zero)) + ret(one),
		 AE_AML_CIRCULAR_REFERENCE},
		{"a reference into another package", two_packages + index(local(0), index(local(1), zero)) + ret(one),
		 AE_OK},
		{"the other package's copy", two_packages + store(local(1), index(local(0), zero)) + ret(one), AE_OK},
	};
	bytes table;

	// The methods are named CYC0, CYC1 and so on with a single digit added to '0'. An eleventh
	// case would get ':' as its last character, which is not allowed in an AML name.
	for (size_t i = 0; i < std::size(cases); i++)
		table += method(std::string("CYC") + (char)('0' + i), 0, cases[i].body);
	ASSERT_EQ(load(table), (acpi_status)AE_OK);
	for (size_t i = 0; i < std::size(cases); i++) {
		LogCapture log;

		// The temporary string lives until the end of the full expression, so the pointer from
		// c_str() stays valid for the whole evaluation.
		EXPECT_EQ(eval((std::string("\\CYC") + (char)('0' + i)).c_str()), cases[i].status) << cases[i].name;
		// The message is required along with the status, which ties the refusal to the check for
		// self-reference and not to some other failure of the store.
		if (cases[i].status != AE_OK)
			EXPECT_NE(log.text().find("Package would hold a reference to itself"), std::string::npos)
				<< log.text();
	}
}

/* A reference stored into a named Integer is refused, an Index into a
 * buffer as a RefOf, in a method and in the table's own code, and the name
 * keeps its value; CopyObject takes the reference itself. The teardown's
 * cache check sees a reference or a buffer that the refusal lost. */
TEST_F(Aml, ReferencesStoredIntoANamedIntegerAreRefused)
{
	// Puts 1 into Local0 and converts it with ToBuffer into Local1. Local1 then holds a buffer
	// made at run time, owned by nothing but the method's locals and whatever reference the case
	// makes, so a lost reference count would show as a leak.
	const bytes to_buffer = store(one, local(0)) + b({0x96}) + local(0) + local(1);
	// The first case lets Index store its result through its own target operand, the second passes
	// the same reference through Store, and the third uses RefOf on a name. CopyObject is the
	// contrast: it replaces the target's object without converting, so the reference is accepted.
	const struct {
		const char *name;
		bytes code;
		acpi_status status;
	} cases[] = {
		{"an Index into a buffer", to_buffer + b({0x88}) + local(1) + zero + "DBGB", AE_AML_OPERAND_TYPE},
		{"a stored Index into a buffer", to_buffer + store(b({0x88}) + local(1) + zero + zero, "DBGB"),
		 AE_AML_OPERAND_TYPE},
		{"a RefOf", store(b({0x71}) + "VAL_", "DBGB"), AE_AML_OPERAND_TYPE},
		{"CopyObject of an Index into a buffer", to_buffer + b({0x9d, 0x88}) + local(1) + zero + zero + "DBGB",
		 AE_OK},
	};

	// Runs the case's code twice, first inside a method and then as the table's own code, each
	// time in a freshly loaded namespace.
	for (const auto &c : cases) {
		// DBGB starts as Integer 0, the value the later checks expect to find untouched. VAL_ is
		// what the RefOf case refers to.
		const bytes names = name("DBGB", zero) + name("VAL_", byte_const(7));
		LogCapture log;
		// Ends the interpreter in the middle of the test so that a leak is reported with the name
		// of the case that caused it. The check in TearDown comes once, after the last case, and
		// could not tell the cases apart. It reads the captured log by reference, so the capture
		// has to outlive it.
		auto terminate = [&] {
			acpi_terminate();
			EXPECT_EQ(log.text().find("Slab cache still has objects"), std::string::npos)
				<< c.name << log.text();
		};

		// The added Return gives the method a result when the case's code is accepted. When the
		// store is refused, the method ends before reaching it and the evaluation gives the
		// store's status.
		ASSERT_EQ(load(names + method("MTH0", 0, c.code + ret(one))), (acpi_status)AE_OK) << c.name;
		EXPECT_EQ(eval("\\MTH0"), c.status) << c.name;
		// The CopyObject case is left out because DBGB then holds a reference and would no longer
		// read as the integer 0.
		if (c.status != AE_OK) {
			EXPECT_EQ(integer("\\DBGB"), 0U) << c.name;
			EXPECT_NE(log.text().find("Cannot assign type [Reference] to [Integer]"), std::string::npos)
				<< c.name << log.text();
		}
		// The second load declares DBGB and VAL_ again, which would clash with the names still
		// present. It also overwrites body_, the bytes from which the first table was run, so the
		// first namespace has to be gone by then.
		terminate();
		/* The table's code goes on after the refused store. */
		EXPECT_EQ(load(names + c.code + name("LATE", one)), (acpi_status)AE_OK) << c.name;
		// LATE stands behind the case's code in the table, so it exists with its value just when
		// the walk got past the refused term. The load above reports AE_OK in either form, refused
		// or accepted.
		EXPECT_EQ(integer("\\LATE"), 1U) << c.name;
		if (c.status != AE_OK)
			EXPECT_EQ(integer("\\DBGB"), 0U) << c.name;
		terminate();
	}
}

/* A call whose argument's code puts another object in the method's place
 * (CopyObject to the method's name) is refused with AE_NULL_OBJECT, the
 * internal _OSI as a method of the table's, and the arguments made for
 * it go (the cache check at each terminate). A failing call ends the
 * table's code with its status. */
TEST_F(Aml, ACallWhoseArgumentReplacesTheMethodIsRefused)
{
	// Reads as _OSI(CopyObject(Zero, _OSI)). The call is already under way when its one argument
	// is evaluated, and that argument replaces the object behind the name being called.
	const bytes osi = bytes("_OSI") + b({0x9d, 0}) + "_OSI";
	// The same construction for an ordinary method. MTH1 has to be declared with one argument,
	// since the byte code has no argument count at the call and the CopyObject is taken as the
	// argument because of that declaration.
	const bytes own = bytes("MTH1") + b({0x9d, 0}) + "MTH1";
	// In the first two rows the call is in the table's own code, so the load itself fails, and no
	// MTH0 exists for the later evaluation to find. In the last two the call waits inside MTH0, so
	// the load succeeds and the evaluation fails.
	const struct {
		const char *name;
		bytes table;
		acpi_status load, call;
	} cases[] = {
		{"_OSI in the table's code", osi, AE_NULL_OBJECT, AE_NOT_FOUND},
		{"a method in the table's code", method("MTH1", 1, ret(one)) + own, AE_NULL_OBJECT, AE_NOT_FOUND},
		{"_OSI in a method", method("MTH0", 0, osi), AE_OK, AE_NULL_OBJECT},
		{"a method in a method", method("MTH1", 1, ret(one)) + method("MTH0", 0, own), AE_OK, AE_NULL_OBJECT},
	};

	for (const auto &c : cases) {
		LogCapture log;

		// A failing load is the expected outcome in two of the rows, so this does not end the test
		// and MTH0 is evaluated either way.
		EXPECT_EQ(load(c.table), c.load) << c.name;
		EXPECT_EQ(eval("\\MTH0"), c.call) << c.name;
		// Both the replaced method and the arguments made for the abandoned call must be released
		// by now. Ending the interpreter here also clears the names, as the next row declares MTH1
		// or MTH0 afresh.
		acpi_terminate();
		EXPECT_EQ(log.text().find("Slab cache still has objects"), std::string::npos) << c.name << log.text();
	}
}

/* ConcatenateResTemplate takes each template up to its end tag, which a
 * walk over checked descriptors finds; a template it cannot walk fails. */
TEST_F(Aml, ResourceTemplatesJoinUpToTheirEndTags)
{
	const bytes irq = b({0x22, 0x10, 0x00}), irq2 = b({0x22, 0x20, 0x00}), end = b({0x79, 0x00});
	// A join is the first template without its end tag, the second without its own, and one new
	// end tag whose last byte is 0. That is why 0x79 0x55 at the end of a second template comes
	// out as 0x79 0x00. In the failing rows the fault lies in the first template.
	const struct {
		const char *what;
		bytes first, second;
		acpi_status status;
		// Compared just for the rows that expect AE_OK; a failed join leaves no buffer to look at.
		bytes result;
	} cases[] = {
		{"two three-byte descriptors", irq + end, irq2 + end, AE_OK, irq + irq2 + end},
		{"an empty buffer is a lone end tag", bytes(), irq + end, AE_OK, irq + end},
		{"bytes after the end tag stay out", irq + end + b({0xaa}), irq2 + b({0x79, 0x55}), AE_OK, irq + irq2 + end},
		{"IRQ with its flags byte", b({0x23, 0x10, 0x00, 0x01}) + end, end, AE_OK, b({0x23, 0x10, 0x00, 0x01}) + end},
		{"large descriptors", b({0x86, 0x09, 0x00, 1, 0, 0, 0xfe, 0, 0x10, 0, 0, 0}) + end, end, AE_OK,
		 b({0x86, 0x09, 0x00, 1, 0, 0, 0xfe, 0, 0x10, 0, 0, 0}) + end},
		{"no end tag", irq, irq + end, AE_AML_NO_RESOURCE_END_TAG, {}},
		{"a one-byte template", b({0x79}), end, AE_AML_NO_RESOURCE_END_TAG, {}},
		{"an unsupported small type", b({0x08}) + end, end, AE_AML_INVALID_RESOURCE_TYPE, {}},
		{"a large type above the known ones", b({0x94, 0x01, 0x00, 0x00, 0x00, 0x00}) + end, end,
		 AE_AML_INVALID_RESOURCE_TYPE, {}},
		{"an I/O descriptor one byte short", b({0x46, 1, 2, 3, 4, 5, 6}) + end, end, AE_AML_BAD_RESOURCE_LENGTH, {}},
		{"IRQ two bytes short", b({0x21, 0x10}) + end, end, AE_AML_BAD_RESOURCE_LENGTH, {}},
		{"a descriptor past the buffer's end", b({0x47, 0x01}) + end, end, AE_AML_BUFFER_LENGTH, {}},
		{"a serial bus of bus type 5", b({0x8e, 0x09, 0x00, 1, 0, 5, 0, 0, 0, 0, 0, 0}) + end, end,
		 AE_AML_INVALID_RESOURCE_TYPE, {}},
	};
	bytes table;
	for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		char n[5];

		snprintf(n, sizeof(n), "R%03zu", i);
		// 0x84 is ConcatenateResTemplate, given both templates as buffers and a null target, so
		// the joined template is the method's return value.
		table += method(n, 0, ret(b({0x84}) + buffer(cases[i].first) + buffer(cases[i].second) + zero));
	}
	ASSERT_EQ(load(table), (acpi_status)AE_OK);
	for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		char path[8];

		snprintf(path, sizeof(path), "\\R%03zu", i);
		ASSERT_EQ(eval(path), cases[i].status) << cases[i].what;
		// A refused template yields no object, and reading out() for it would follow a null
		// pointer.
		if (cases[i].status != AE_OK)
			continue;
		// The type is settled before the contents because the result is a union: the buffer member
		// means something just when the object is a buffer.
		ASSERT_EQ(out()->type, (u32)ACPI_TYPE_BUFFER) << cases[i].what;
		EXPECT_EQ(bytes((const char *)out()->buffer.pointer, out()->buffer.length), cases[i].result)
			<< cases[i].what;
	}

	/* The walk itself: every descriptor with its offset and index, and
	 * without a function the end tag's place. */
	bytes t = irq + b({0x86, 0x09, 0x00, 1, 0, 0, 0xfe, 0, 0x10, 0, 0, 0}) + end;
	// Pairs of offset and resource index in the order the walk reported them.
	std::vector<std::pair<u32, u8>> seen;
	// The walk takes a plain function pointer, so this lambda captures nothing and finds its
	// vector through the context argument. The context is a pointer to the caller's pointer, hence
	// the double indirection.
	auto record = [](u8 *, u32 length, u32 offset, u8 index, void **context) -> acpi_status {
		(*(std::vector<std::pair<u32, u8>> **)context)->push_back({offset, index});
		return AE_OK;
	};
	// The walk is handed the address of this pointer, not of the vector itself, to fit the double
	// indirection the callback expects.
	std::vector<std::pair<u32, u8>> *sink = &seen;
	EXPECT_EQ(acpi_ut_walk_aml_resources(nullptr, (u8 *)t.data(), t.size(), record, (void **)&sink),
		  (acpi_status)AE_OK);
	// The descriptors are 3, 12 and 2 bytes long, so they start at 0, 3 and 15. The indexes follow
	// from the first bytes: 0x22 >> 3 is 4 and 0x79's type bits give 15, while the large
	// descriptor 0x86 gives 16 + 6 = 22.
	EXPECT_EQ(seen, (std::vector<std::pair<u32, u8>>{{0, 4}, {3, 22}, {15, 15}}));
	// With no callback the context has another meaning: the walk writes the address of the end tag
	// into the pointer it leads to.
	u8 *end_tag = nullptr;
	EXPECT_EQ(acpi_ut_walk_aml_resources(nullptr, (u8 *)t.data(), t.size(), nullptr, (void **)&end_tag),
		  (acpi_status)AE_OK);
	EXPECT_EQ(end_tag, (u8 *)t.data() + 15);
	/* Without its end tag the function still sees one, then the walk fails. */
	seen.clear();
	EXPECT_EQ(acpi_ut_walk_aml_resources(nullptr, (u8 *)irq.data(), irq.size(), record, (void **)&sink),
		  (acpi_status)AE_AML_NO_RESOURCE_END_TAG);
	// The IRQ descriptor fills the buffer's three bytes, so the end tag reported at offset 3 is
	// not part of the template. A callback that builds output can rely on being told about an end
	// even when the walk goes on to fail.
	EXPECT_EQ(seen, (std::vector<std::pair<u32, u8>>{{0, 4}, {3, 15}}));
	LogCapture log;
	u8 index;
	// 0x46 splits into type 0x40 and length 6, one short of the 7 bytes an I/O descriptor needs.
	// The header byte is enough to refuse it, so no full descriptor has to follow.
	EXPECT_EQ(acpi_ut_validate_resource(&index, (void *)"\x46\x01", &index), (acpi_status)AE_AML_BAD_RESOURCE_LENGTH);
	EXPECT_NE(log.text().find("Invalid resource descriptor length: Type 0x40, Length 0x0006, MinLength 0x0007"),
		  std::string::npos)
		<< log.text();
	/* A raw template decoded into a list of its own. */
	bytes io_irq = b({0x47, 0x01, 0xf8, 0x03, 0xf8, 0x03, 0x01, 0x08}) + irq + end;
	// Filled by a separate sizing pass, then compared below with the space the decoded records
	// really take. The two passes must agree, or the decoder would run past the memory set aside
	// from the size.
	acpi_size size = 0;
	ASSERT_EQ(acpi_rs_get_list_length((u8 *)io_irq.data(), (u32)io_irq.size(), &size), (acpi_status)AE_OK);
	struct acpi_resource *list = nullptr;
	// The list is allocated by the call and belongs to the caller, who frees it with kfree.
	ASSERT_EQ(acpi_buffer_to_resource((u8 *)io_irq.data(), (u16)io_irq.size(), &list), (acpi_status)AE_OK);
	ASSERT_NE(list, nullptr);
	// Records differ in length, so the next one is found by adding the length in bytes; indexing
	// list as an array would land in the wrong place.
	struct acpi_resource *second = (struct acpi_resource *)((u8 *)list + list->length);
	struct acpi_resource *last = (struct acpi_resource *)((u8 *)second + second->length);
	EXPECT_EQ(list->type, (u32)ACPI_RESOURCE_TYPE_IO);
	EXPECT_EQ(list->data.io.minimum, 0x3f8);
	EXPECT_EQ(second->type, (u32)ACPI_RESOURCE_TYPE_IRQ);
	EXPECT_EQ(second->data.irq.interrupts[0], 4);
	EXPECT_EQ(last->type, (u32)ACPI_RESOURCE_TYPE_END_TAG);
	// The distance from the first record to the last plus the last one's length is the space used.
	// Equality means that the sizing neither fell short nor counted a record too many.
	EXPECT_EQ((acpi_size)((u8 *)last - (u8 *)list) + last->length, size) << "the list fills what was asked";
	kfree(list);
	// Cleared so that the null check after the next decode tells something about that decode and
	// does not pass on the freed pointer.
	list = nullptr;
	/* Without its end tag the template still decodes, closed by an end
	 * record; the walk itself says the tag was missing. */
	u8 *scratch = (u8 *)kzalloc(64, GFP_KERNEL), *next = scratch;
	EXPECT_EQ(acpi_ut_walk_aml_resources(nullptr, (u8 *)irq.data(), irq.size(), acpi_rs_convert_aml_to_resources,
					     (void **)&next),
		  (acpi_status)AE_AML_NO_RESOURCE_END_TAG);
	EXPECT_EQ(next - scratch, 32) << "an IRQ record and the end record";
	kfree(scratch);
	// The same three bytes that made the raw walk report a missing end tag are accepted here, and
	// the list is closed by an end record all the same. Callers can walk the list without a
	// special case.
	ASSERT_EQ(acpi_buffer_to_resource((u8 *)irq.data(), (u16)irq.size(), &list), (acpi_status)AE_OK);
	ASSERT_NE(list, nullptr);
	EXPECT_EQ(list->type, (u32)ACPI_RESOURCE_TYPE_IRQ);
	last = (struct acpi_resource *)((u8 *)list + list->length);
	EXPECT_EQ(last->type, (u32)ACPI_RESOURCE_TYPE_END_TAG);
	kfree(list);
}

TEST_F(Aml, IntegersAre32BitsWideInRevisionOneTables)
{
	// The second argument sets the integer width by the table's revision: 1 gives 32 bits. So
	// 0xffffffff + 1 wraps to 0, and Ones is 0xffffffff, not the 64-bit value. TearDown sets the
	// width back to that of revision 2.
	ASSERT_EQ(load(tst(ret(op2(0x72, dword(0xffffffff), one))) + method("ONES", 0, ret(ones)), 1),
		  (acpi_status)AE_OK);
	EXPECT_EQ(integer("\\TST_"), 0U);
	EXPECT_EQ(integer("\\ONES"), 0xffffffffU);
}

TEST_F(Aml, StringAndBufferResults)
{
	// An integer joined to a string becomes all 16 hex digits of its 64 bits, leading zeros
	// included. Two integers joined give a buffer of 8 bytes each, low byte first, so 1 and 2 make
	// 16 bytes. ToHexString drops the leading zeros, as 0xAB and 0x0 show.
	const struct {
		const char *what;
		bytes body;
		const char *string; /* or null for a buffer */
		// Looked at just when string is null, so the string rows leave it empty.
		bytes buf;
	} cases[] = {
		{"Concatenate strings", ret(op2(0x73, str("AB"), str("CD"))), "ABCD", {}},
		{"Concatenate a string and an integer", ret(op2(0x73, str("X"), byte_const(0x1f))), "X000000000000001F", {}},
		{"Concatenate integers", ret(op2(0x73, one, byte_const(2))), nullptr,
		 b({1, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0})},
		{"ToHexString of an integer", ret(b({0x98}) + byte_const(0xab) + zero), "0xAB", {}},
		{"ToHexString of 0", ret(b({0x98}) + zero + zero), "0x0", {}},
		{"ToHexString of a buffer", ret(b({0x98}) + buffer(b({0x0a, 0xff})) + zero), "0x0A,0xFF", {}},
		{"ToDecimalString of a buffer", ret(b({0x97}) + buffer(b({0x0a, 0xff})) + zero), "10,255", {}},
		{"ToDecimalString of 0", ret(b({0x97}) + zero + zero), "0", {}},
		{"ToString stops at the NUL", ret(b({0x9c}) + buffer(b({'h', 'i', 0, 'x'})) + ones + zero), "hi", {}},
		{"ToString of an empty buffer", ret(b({0x9c}) + buffer(bytes()) + ones + zero), "", {}},
		{"Mid of a string", ret(b({0x9e}) + str("abcdef") + one + byte_const(3) + zero), "bcd", {}},
		{"Concatenate an empty buffer", ret(op2(0x73, buffer(bytes()), buffer(b({1})))), nullptr, b({1})},
		{"ToBuffer of a string keeps the terminator", ret(b({0x96}) + str("ab") + zero), nullptr, b({'a', 'b', 0})},
		{"ConcatenateResTemplate",
		 ret(b({0x84}) + buffer(b({0x22, 0x01, 0x00, 0x79, 0x00})) + buffer(b({0x4b, 0x60, 0x00, 0x01, 0x79, 0x00})) +
		     zero),
		 nullptr, b({0x22, 0x01, 0x00, 0x4b, 0x60, 0x00, 0x01, 0x79, 0x00})},
	};

	bytes table;
	for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		char n[5];

		snprintf(n, sizeof(n), "S%03zu", i);
		table += method(n, 0, cases[i].body);
	}
	ASSERT_EQ(load(table), (acpi_status)AE_OK);
	for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		char path[8];

		snprintf(path, sizeof(path), "\\S%03zu", i);
		// A failure stops the test here because the checks that follow read the result object,
		// which would not be there.
		ASSERT_EQ(eval(path), (acpi_status)AE_OK) << cases[i].what;
		if (cases[i].string) {
			ASSERT_EQ(out()->type, (u32)ACPI_TYPE_STRING) << cases[i].what;
			// EXPECT_STREQ compares the characters up to the terminator, not the two pointers.
			EXPECT_STREQ(out()->string.pointer, cases[i].string) << cases[i].what;
		} else {
			ASSERT_EQ(out()->type, (u32)ACPI_TYPE_BUFFER) << cases[i].what;
			// Built with an explicit length because the expected buffers contain zero bytes, at
			// which a comparison as C strings would stop.
			EXPECT_EQ(bytes((const char *)out()->buffer.pointer, out()->buffer.length), cases[i].buf)
				<< cases[i].what;
		}
	}
}

TEST_F(Aml, ControlFlowAndMethodCalls)
{
	/* Sum of 1..10 without 5, stopping at 10 through Break. */
	bytes loop = store(zero, local(0)) + store(zero, local(1)) +
		     while_(ones, b({0x75}) + local(0) + if_(b({0x93}) + local(0) + byte_const(5), b({0x9f})) +
					  store(op2(0x72, local(1), local(0)), local(1)) +
					  if_(b({0x93}) + local(0) + byte_const(10), b({0xa5}))) +
		     ret(local(1));
	// Returns 1 for an argument below 2, otherwise the argument times FACT of one less. The
	// argument of a call follows the name directly in the byte code, so the Subtract right after
	// "FACT" is what the inner call receives.
	bytes fact = method("FACT", 1,
			    if_(b({0x95}) + arg(0) + byte_const(2), ret(one)) +
				    ret(op2(0x77, arg(0), bytes("FACT") + op2(0x74, arg(0), one))));
	// DEEP passes its argument on to itself and has no way to stop. ARGS declares no arguments but
	// reads Arg0. These two are meant to fail when evaluated, and loading them is still fine
	// because a method's code does not run at load.
	bytes table = method("SUMS", 0, loop) + fact + method("ADD2", 2, ret(op2(0x72, arg(0), arg(1)))) +
		      method("CALL", 0, ret(bytes("ADD2") + byte_const(3) + byte_const(4))) +
		      method("ELSE", 1, if_(arg(0), ret(one)) + else_(ret(byte_const(2)))) +
		      method("NORT", 0, store(one, local(0))) +
		      method("DEEP", 1, ret(bytes("DEEP") + arg(0))) +
		      method("ARGS", 0, ret(arg(0)));
	ASSERT_EQ(load(table), (acpi_status)AE_OK);

	// 1 to 10 add up to 55. The Continue at 5 comes before the addition and leaves 50, and the
	// test for 10 comes after it, so 10 is still counted when Break ends the loop.
	EXPECT_EQ(integer("\\SUMS"), 50U);
	union acpi_object a[2] = {};
	a[0].type = ACPI_TYPE_INTEGER;
	a[0].integer.value = 10;
	// Passes one argument, a[0]. The list points at the array, so writing a new value to a[0]
	// changes what the following calls receive without rebuilding the list.
	struct acpi_object_list args = {1, a};
	ASSERT_EQ(eval("\\FACT", &args), (acpi_status)AE_OK);
	// 10! is 3628800.
	EXPECT_EQ(out()->integer.value, 3628800U);
	EXPECT_EQ(integer("\\CALL"), 7U);
	a[0].integer.value = 0;
	ASSERT_EQ(eval("\\ELSE", &args), (acpi_status)AE_OK);
	EXPECT_EQ(out()->integer.value, 2U);
	/* A method without Return gives the caller nothing. */
	ASSERT_EQ(eval("\\NORT"), (acpi_status)AE_OK);
	// eval() sets the length to ACPI_ALLOCATE_BUFFER beforehand, so the 0 was written by the
	// evaluation and is not just left from the start.
	EXPECT_EQ(result_.length, 0U);
	/* Endless recursion ends with a status. */
	EXPECT_EQ(eval("\\DEEP", &args), (acpi_status)AE_AML_METHOD_LIMIT);
	/* An argument the caller did not pass. */
	EXPECT_EQ(eval("\\ARGS"), (acpi_status)AE_AML_UNINITIALIZED_ARG);
}

TEST_F(Aml, StoreConvertsToTheTargetsType)
{
	// The ST methods that return a value mostly store into a name and give that name back, so the
	// check sees what the conversion left in the object and not the operand of the Store.
	bytes table = name("INT_", zero) + name("STR_", str("")) + name("BUF4", buffer(b({9, 9, 9, 9}))) +
		      name("BUF1", buffer(b({9}))) + name("PKG_", package(1, zero)) + device("DEV_", bytes()) +
		      method("ST1_", 0, store(str("ABC"), bytes("INT_")) + ret(bytes("INT_"))) +
		      method("ST2_", 0, store(word(0x1234), bytes("STR_")) + ret(bytes("STR_"))) +
		      method("ST3_", 0, store(buffer(b({1, 2})), bytes("BUF4")) + ret(bytes("BUF4"))) +
		      method("ST4_", 0, store(buffer(b({1, 2})), bytes("BUF1")) + ret(bytes("BUF1"))) +
		      method("ST5_", 0, store(one, one) + ret(one)) +
		      method("ST6_", 0, store(one, bytes("DEV_"))) +
		      method("ST7_", 0, b({0x9d}) + str("S") + bytes("INT_") + ret(b({0x8e}) + bytes("INT_"))) +
		      method("ST8_", 0, store(one, bytes("PKG_")));
	ASSERT_EQ(load(table), (acpi_status)AE_OK);

	// A string stored into an Integer is read as hex: "ABC" becomes 0xabc.
	EXPECT_EQ(integer("\\ST1_"), 0xabcU);
	ASSERT_EQ(eval("\\ST2_"), (acpi_status)AE_OK);
	// The number becomes 16 hex digits, the full width of a 64-bit integer, even though the string
	// was empty before.
	EXPECT_STREQ(out()->string.pointer, "0000000000001234");
	ASSERT_EQ(eval("\\ST3_"), (acpi_status)AE_OK);
	// A named buffer keeps its length. Two bytes stored into four leave the rest as 0, and the old
	// 9s do not show through.
	EXPECT_EQ(bytes((const char *)out()->buffer.pointer, out()->buffer.length), b({1, 2, 0, 0}));
	ASSERT_EQ(eval("\\ST4_"), (acpi_status)AE_OK);
	// The other direction of the same rule: the one-byte buffer takes the first byte and the
	// second is dropped.
	EXPECT_EQ(bytes((const char *)out()->buffer.pointer, out()->buffer.length), b({1}));
	EXPECT_EQ(integer("\\ST5_"), 1U) << "a store to a constant is ignored";
	EXPECT_EQ(eval("\\ST6_"), (acpi_status)AE_AML_TARGET_TYPE);
	EXPECT_EQ(integer("\\ST7_"), (u64)ACPI_TYPE_STRING) << "CopyObject replaces the type";
	// Unlike an Integer, String or Buffer, a named Package has no conversion from an integer, so
	// the store is refused in the same way as one to a device.
	EXPECT_EQ(eval("\\ST8_"), (acpi_status)AE_AML_TARGET_TYPE);
	EXPECT_EQ(eval("\\DEV_"), (acpi_status)AE_TYPE);
}

/* A system-memory region the handler models: 16 bytes at 0x1000 and
 * every access it saw. */
struct Access {
	// ACPI_READ or ACPI_WRITE, which appear as 0 and 1 in the expected lists.
	u32 function;
	// The address as the interpreter passed it, with the region's base of 0x1000 still in it.
	u64 address;
	// Width in bits, not bytes; it shows which access size the field's flags led to.
	u32 width;
	// For a read the value handed back, for a write the value stored, including the bits around
	// the field that the update rule filled in.
	u64 value;
	bool operator==(const Access &o) const
	{
		return function == o.function && address == o.address && width == o.width && value == o.value;
	}
};
// The memory behind the region. It is global because the handler is installed with a null context
// and has no other way to reach it; SetUp clears it for each test.
u8 g_ram[16];
std::vector<Access> g_log;

// Stands in for system memory. An access that would end past the 16 bytes is refused and leaves no
// entry in g_log, so the log lists just the accesses that took place.
acpi_status ram_handler(u32 function, acpi_physical_address address, u32 bit_width, u64 *value, void *, void *)
{
	u32 off = (u32)(address - 0x1000);

	// The end of the access counts, not its start: 32 bits at 0x100d would need bytes 13 to 16,
	// and 13 + 4 = 17 is more than 16.
	if (off + bit_width / 8 > sizeof(g_ram))
		return AE_AML_ILLEGAL_ADDRESS;
	if (function == ACPI_READ) {
		*value = 0;
		// Fills just the low bytes of the 64-bit value, which is why it is set to 0 first;
		// otherwise the upper bytes would keep whatever the caller had there. Copying this way
		// relies on a little-endian host.
		memcpy(value, g_ram + off, bit_width / 8);
	} else {
		memcpy(g_ram + off, value, bit_width / 8);
	}
	// Logged after the access, so a read's entry holds the value found in memory.
	g_log.push_back({function, address, bit_width, *value});
	return AE_OK;
}

// Adds the modelled memory to the namespace tests. SetUp puts the handler in place before a test
// loads its table, so it is there when the RAM_ region is declared.
struct AmlFields : Namespace {
	void SetUp() override
	{
		// The memory and the log are globals and would otherwise carry over from the previous
		// test.
		memset(g_ram, 0, sizeof(g_ram));
		g_log.clear();
		ASSERT_EQ(acpi_install_address_space_handler(ACPI_ROOT_OBJECT, ACPI_ADR_SPACE_SYSTEM_MEMORY,
							     ram_handler, nullptr, nullptr),
			  (acpi_status)AE_OK);
	}
	void TearDown() override
	{
		// Taken out before the base class ends the interpreter, in the reverse order of the setup,
		// while there is still a root for the handler to be removed from.
		acpi_remove_address_space_handler(ACPI_ROOT_OBJECT, ACPI_ADR_SPACE_SYSTEM_MEMORY, ram_handler);
		Namespace::TearDown();
	}
};

// An operation region named RAM_ in space 0, system memory, at 0x1000 and 16 bytes long. Address
// and length must match what ram_handler and g_ram model.
bytes region = b({0x5b, 0x80}) + "RAM_" + b({0}) + word(0x1000) + byte_const(16);
// The low four bits of flags choose the access width: 1 byte, 2 word, 3 dword. Bits 5 and 6 choose
// what happens to the bits around a field: 0 preserves them, 1 writes ones, 2 writes zeros. So
// 0x22 is word access writing ones, and 0x43 dword access writing zeros.
bytes field(int flags, const bytes &list) { return b({0x5b, 0x81}) + pkg("RAM_" + b({flags}) + list); }
// One named field, as long as the given number of bits. Fields follow each other without gaps, so
// a field's place is the sum of the lengths before it.
bytes unit(const char *n, unsigned bits) { return bytes(n) + length(bits); }
// A nameless entry that moves the next field on by the given number of bits.
bytes skip(unsigned bits) { return b({0x00}) + length(bits); }

TEST_F(AmlFields, AccessWidthsAndUpdateRules)
{
	/* Byte, word and dword fields; the word ones write as ones, the dword
	 * ones as zeros around the field's bits. */
	bytes table = region + field(0x01, unit("LO4_", 4) + unit("HI4_", 4) + unit("BYT1", 8)) +
		      field(0x22, skip(16) + unit("WNIB", 4)) +
		      field(0x43, skip(32) + unit("DBIT", 1) + skip(30) + unit("DTOP", 1)) +
		      field(0x01, skip(56) + unit("BIG_", 72)) +
		      method("WR1_", 0, store(byte_const(0xa), bytes("HI4_")) + store(byte_const(0x5), bytes("LO4_"))) +
		      method("WR2_", 0, store(byte_const(0x3), bytes("WNIB"))) +
		      method("WR3_", 0, store(one, bytes("DTOP"))) +
		      method("RD1_", 0, ret(bytes("BYT1"))) + method("RDB_", 0, ret(bytes("BIG_")));
	ASSERT_EQ(load(table), (acpi_status)AE_OK);

	ASSERT_EQ(eval("\\WR1_"), (acpi_status)AE_OK);
	// HI4_ is written first and gives 0xa0. LO4_ then changes the lower half and has to keep the
	// upper one.
	EXPECT_EQ(g_ram[0], 0xa5);
	/* Preserve: each nibble write reads the byte first. */
	std::vector<Access> want = {{0, 0x1000, 8, 0}, {1, 0x1000, 8, 0xa0}, {0, 0x1000, 8, 0xa0},
				    {1, 0x1000, 8, 0xa5}};
	EXPECT_EQ(g_log, want);

	g_log.clear();
	ASSERT_EQ(eval("\\WR2_"), (acpi_status)AE_OK);
	// WNIB sits at bit 16, hence address 0x1002. The value 3 takes the low four bits and the other
	// twelve are ones. Since nothing is preserved, a read beforehand would be an extra access to
	// the hardware, and the log must not have one.
	want = {{1, 0x1002, 16, 0xfff3}};
	EXPECT_EQ(g_log, want) << "write as ones, no read";

	g_log.clear();
	ASSERT_EQ(eval("\\WR3_"), (acpi_status)AE_OK);
	// DTOP starts at bit 32 + 1 + 30 = 63, the top bit of the dword at 0x1004. The remaining 31
	// bits, DBIT's among them, are written as zeros.
	want = {{1, 0x1004, 32, 0x80000000}};
	EXPECT_EQ(g_log, want) << "write as zeros";

	// BYT1 follows two four-bit fields, so it is the region's second byte.
	g_ram[1] = 0x7e;
	EXPECT_EQ(integer("\\RD1_"), 0x7eU);
	/* Fields wider than an integer read as buffers. */
	for (int i = 7; i < 16; i++)
		g_ram[i] = (u8)i;
	ASSERT_EQ(eval("\\RDB_"), (acpi_status)AE_OK);
	ASSERT_EQ(out()->type, (u32)ACPI_TYPE_BUFFER);
	// BIG_ begins at bit 56, byte 7, and its 72 bits make nine bytes, more than the eight an
	// integer holds. They reach exactly to the region's last byte, 15.
	EXPECT_EQ(bytes((const char *)out()->buffer.pointer, out()->buffer.length),
		  b({7, 8, 9, 10, 11, 12, 13, 14, 15}));
}

TEST_F(AmlFields, IndexBankAndBufferFields)
{
	/* Index register at byte 0, data at byte 1; bank select at byte 2. */
	bytes table = region + field(0x01, unit("IDX_", 8) + unit("DAT_", 8) + unit("BNK_", 8)) +
		      b({0x5b, 0x86}) + pkg(bytes("IDX_") + "DAT_" + b({0x01}) + skip(16) + unit("IF2_", 8)) +
		      b({0x5b, 0x87}) + pkg(bytes("RAM_") + "BNK_" + byte_const(3) + b({0x01}) + skip(64) + unit("BF8_", 8)) +
		      method("WIF_", 0, store(byte_const(0x5a), bytes("IF2_"))) +
		      method("WBF_", 0, store(byte_const(0x66), bytes("BF8_"))) +
		      method("CBF_", 0,
			     store(buffer(b({0, 0, 0, 0, 0, 0})), local(0)) + b({0x8a}) + local(0) + one + "DW__" +
				     b({0x5b, 0x13}) + local(0) + byte_const(44) + byte_const(4) + "NB__" +
				     store(dword(0x11223344), bytes("DW__")) + store(byte_const(0xf), bytes("NB__")) +
				     ret(local(0))) +
		      method("OOB_", 0, store(buffer(b({0, 0})), local(0)) + b({0x8a}) + local(0) + one + "DW__");
	ASSERT_EQ(load(table), (acpi_status)AE_OK);

	ASSERT_EQ(eval("\\WIF_"), (acpi_status)AE_OK);
	// IF2_ lies 16 bits into the index field, so byte offset 2 goes to IDX_ before the value goes
	// through DAT_.
	EXPECT_EQ(g_ram[0], 2) << "the index register holds the datum's byte offset";
	EXPECT_EQ(g_ram[1], 0x5a);

	ASSERT_EQ(eval("\\WBF_"), (acpi_status)AE_OK);
	// BF8_ was declared for bank 3, so 3 is written to BNK_ at byte 2, and the datum itself to
	// byte 64 / 8 = 8.
	EXPECT_EQ(g_ram[2], 3) << "the bank register selects the bank first";
	EXPECT_EQ(g_ram[8], 0x66);

	ASSERT_EQ(eval("\\CBF_"), (acpi_status)AE_OK);
	ASSERT_EQ(out()->type, (u32)ACPI_TYPE_BUFFER);
	// DW__ begins at byte 1 and holds 0x11223344 low byte first. NB__ begins at bit 44, the upper
	// half of byte 5, so 0xf stored there reads as 0xf0. Both fields write into the buffer in
	// Local0 itself, which is why returning Local0 shows the result.
	EXPECT_EQ(bytes((const char *)out()->buffer.pointer, out()->buffer.length), b({0, 0x44, 0x33, 0x22, 0x11, 0xf0}));
	// A dword at byte 1 would end at byte 5, and this buffer has two bytes. The field is refused
	// when it is created, without any access through it.
	EXPECT_EQ(eval("\\OOB_"), (acpi_status)AE_AML_BUFFER_LIMIT);
}

/* A bank value given as a method call: the walk runs it once for each
 * declaration, and the fields select the bank it returned. */
TEST_F(AmlFields, BankValuesAreEvaluatedOnce)
{
	// Declares a bank field whose bank value is the name BNKV instead of a constant. BNKV must
	// already be declared as a method at that point, so the walk can recognise the name as a call.
	auto bank = [](const char *unit_name) {
		return b({0x5b, 0x87}) + pkg(bytes("RAM_") + "BNK_" + "BNKV" + b({0x01}) + skip(64) + unit(unit_name, 8));
	};
	// BNKV counts its own calls in CNT_ before returning 3, which turns the number of evaluations
	// into something the test can read.
	bytes table = region + field(0x01, skip(16) + unit("BNK_", 8)) + name("CNT_", zero) +
		      method("BNKV", 0, b({0x75}) + "CNT_" + ret(byte_const(3))) + bank("BF8_") +
		      method("WBF_", 0, store(byte_const(0x66), bytes("BF8_"))) +
		      method("MBNK", 0, bank("BF9_") + store(byte_const(0x77), bytes("BF9_")) + ret(bytes("CNT_")));

	ASSERT_EQ(load(table), (acpi_status)AE_OK);
	EXPECT_EQ(integer("\\CNT_"), 1U) << "the table's bank field called BNKV once";
	ASSERT_EQ(eval("\\WBF_"), (acpi_status)AE_OK);
	EXPECT_EQ(g_ram[2], 3) << "the bank register holds the value BNKV returned";
	EXPECT_EQ(g_ram[8], 0x66);
	// Cleared so that the 3 found afterwards must come from the field declared in MBNK and is not
	// left over from WBF_.
	g_ram[2] = 0;
	// The total also shows that the accesses through BF8_ and BF9_ did not call BNKV again: one
	// call belongs to each declaration, and the stores in between added none.
	EXPECT_EQ(integer("\\MBNK"), 2U) << "a method's bank field calls it once more";
	EXPECT_EQ(g_ram[2], 3);
	EXPECT_EQ(g_ram[8], 0x77);
}

/* Index and bank values that do not fit their register, and the update
 * rule no field may have, fail the access before anything is written. */
TEST_F(AmlFields, RegisterValuesAndUpdateRulesOutOfRange)
{
	// IDX_ has four bits and BNK_ two. Byte offset 15 just fits the index, 16 needs a fifth bit,
	// and bank value 4 needs a third. The flags 0x61 mean byte access with update rule 3. BADR
	// covers half a byte and needs a rule for the other half, while BADW fills its byte.
	bytes table = region + field(0x01, unit("IDX_", 4) + skip(4) + unit("DAT_", 8) + unit("BNK_", 2)) +
		      b({0x5b, 0x86}) + pkg(bytes("IDX_") + "DAT_" + b({0x01}) + skip(15 * 8) + unit("IF15", 8) + unit("IF16", 8)) +
		      b({0x5b, 0x87}) + pkg(bytes("RAM_") + "BNK_" + byte_const(4) + b({0x01}) + skip(64) + unit("BF4_", 8)) +
		      field(0x61, skip(96) + unit("BADR", 4)) + field(0x61, skip(104) + unit("BADW", 8)) +
		      method("WI15", 0, store(one, bytes("IF15"))) + method("WI16", 0, store(one, bytes("IF16"))) +
		      method("WBF4", 0, store(one, bytes("BF4_"))) + method("WBAD", 0, store(one, bytes("BADR"))) +
		      method("WBDW", 0, store(byte_const(0x5a), bytes("BADW")));
	ASSERT_EQ(load(table), (acpi_status)AE_OK);
	const struct {
		const char *path;
		acpi_status status;
		// Null for the rows that succeed, which skips the check of the log and of the accesses.
		const char *message;
	} cases[] = {
		{"\\WI15", AE_OK, nullptr},
		{"\\WI16", AE_AML_REGISTER_LIMIT, "Index value 0x0000000000000010 overflows field width 0x4"},
		{"\\WBF4", AE_AML_REGISTER_LIMIT, "Index value 0x0000000000000004 overflows field width 0x2"},
		{"\\WBAD", AE_AML_OPERAND_VALUE, "Unknown UpdateRule value: 0x60"},
		/* A whole datum needs no rule. */
		{"\\WBDW", AE_OK, nullptr},
	};
	for (const auto &c : cases) {
		LogCapture log;

		g_log.clear();
		EXPECT_EQ(eval(c.path), c.status) << c.path;
		if (c.message) {
			EXPECT_NE(log.text().find(c.message), std::string::npos) << c.path << log.text();
			// Reads are allowed, since writing a register narrower than its byte under the
			// preserve rule begins with a read. A write would mean that a value cut to fit had
			// reached the register.
			for (const auto &a : g_log)
				EXPECT_EQ(a.function, 0U) << c.path << ": nothing written";
		}
	}
	// BADW starts at bit 104, byte 13, and the store through it did arrive.
	EXPECT_EQ(g_ram[13], 0x5a);
}

// Acquire and Wait return 0 on success and all ones on a timeout, so the results below read the
// opposite way from the comparison operators.
TEST_F(Aml, MutexesAndEventsWithTimeouts)
{
	// The two bytes after an Acquire's mutex are its timeout: 0xffff in ACQ_ waits without limit
	// and 0 in NEST does not wait at all. SIGW signals twice, resets, signals once more and then
	// waits up to 10 ms.
	bytes table = b({0x5b, 0x01}) + "MTX_" + b({0}) + b({0x5b, 0x02}) + "EVT_" +
		      method("ACQ_", 0, ret(b({0x5b, 0x23}) + "MTX_" + b({0xff, 0xff}))) +
		      method("REL_", 0, b({0x5b, 0x27}) + "MTX_") +
		      method("NEST", 0,
			     b({0x5b, 0x23}) + "MTX_" + b({0, 0}) + b({0x5b, 0x23}) + "MTX_" + b({0, 0}) +
				     b({0x5b, 0x27}) + "MTX_" + b({0x5b, 0x27}) + "MTX_" + ret(one)) +
		      method("WAIT", 0, ret(b({0x5b, 0x25}) + "EVT_" + byte_const(10))) +
		      method("SIGW", 0,
			     b({0x5b, 0x24}) + "EVT_" + b({0x5b, 0x24}) + "EVT_" + b({0x5b, 0x26}) + "EVT_" +
				     b({0x5b, 0x24}) + "EVT_" + ret(b({0x5b, 0x25}) + "EVT_" + byte_const(10)));
	ASSERT_EQ(load(table), (acpi_status)AE_OK);

	EXPECT_EQ(eval("\\REL_"), (acpi_status)AE_AML_MUTEX_NOT_ACQUIRED);
	// NEST drops the results of its two Acquires, so the Releases are what prove them: the second
	// one would fail with AE_AML_MUTEX_NOT_ACQUIRED if the nested Acquire had not been counted.
	EXPECT_EQ(integer("\\NEST"), 1U) << "a mutex is acquired again by its owner";
	EXPECT_EQ(integer("\\ACQ_"), 0U) << "acquired";
	/* Left held when the evaluation ended: released with it. */
	EXPECT_EQ(eval("\\REL_"), (acpi_status)AE_AML_MUTEX_NOT_ACQUIRED);
	// ACQ_ waits without limit. Had the earlier evaluation kept the mutex, this call could hang
	// instead of failing.
	EXPECT_EQ(integer("\\ACQ_"), 0U) << "free again, acquired at once";
	EXPECT_EQ(integer("\\WAIT"), ~0ULL) << "no signal: timed out";
	EXPECT_EQ(integer("\\SIGW"), 0U) << "Reset drops earlier signals, the last one is taken";
}

struct Notified {
	// The device the notification was for, compared with the handle the test looked up.
	acpi_handle device;
	u32 value;
	bool evaluated; /* whether the handler's own evaluation worked */
};
std::vector<Notified> g_notified;

// Records each notification. sta starts at 0, so a failed evaluation of _STA leaves evaluated
// false; the devices that reach this handler have a _STA of 0xf.
void notify_handler(acpi_handle device, u32 value, void *context)
{
	/* The handler may evaluate objects itself. */
	unsigned long long sta = 0;

	acpi_evaluate_integer(device, "_STA", nullptr, &sta);
	g_notified.push_back({device, value, sta == 0xf});
}

TEST_F(Aml, NotifyReachesTheDevicesHandlersAfterTheMethod)
{
	// PRES sends two values, 0x80 and 2, to the same device. BADN gives Notify a method as its
	// object, and NPWR a power resource, an object type that cannot be notified.
	bytes table = device("BTN_", name("_HID", str("PNP0C0C")) + name("_STA", byte_const(0xf))) +
		      method("PRES", 0, b({0x86}) + "BTN_" + byte_const(0x80) + b({0x86}) + "BTN_" + byte_const(2)) +
		      method("BADN", 0, b({0x86}) + "PRES" + one) +
		      b({0x5b, 0x84}) + pkg(bytes("PWR_") + b({0, 0, 0})) + method("NPWR", 0, b({0x86}) + "PWR_" + one);
	ASSERT_EQ(load(table), (acpi_status)AE_OK);
	acpi_handle btn;
	ASSERT_EQ(acpi_get_handle(nullptr, "\\BTN_", &btn), (acpi_status)AE_OK);
	ASSERT_EQ(acpi_install_notify_handler(btn, ACPI_DEVICE_NOTIFY, notify_handler, nullptr), (acpi_status)AE_OK);
	// Installing the same handler for the same kind twice is refused, so one notification does not
	// reach it two times.
	EXPECT_EQ(acpi_install_notify_handler(btn, ACPI_DEVICE_NOTIFY, notify_handler, nullptr),
		  (acpi_status)AE_ALREADY_EXISTS);

	g_notified.clear();
	ASSERT_EQ(eval("\\PRES"), (acpi_status)AE_OK);
	/* 0x80 is a device notification; 2 a system one, with no handler. */
	ASSERT_EQ(g_notified.size(), 1U);
	EXPECT_EQ(g_notified[0].device, btn);
	EXPECT_EQ(g_notified[0].value, 0x80U);
	EXPECT_TRUE(g_notified[0].evaluated);
	/* A method named as the operand is called, as a SuperName is; it
	 * leaves no value, so Notify has nothing to notify. */
	g_notified.clear();
	EXPECT_EQ(eval("\\BADN"), (acpi_status)AE_AML_NO_RETURN_VALUE);
	// The one entry is the 0x80 that PRES sent while it was being evaluated as BADN's operand;
	// BADN's own Notify added nothing.
	EXPECT_EQ(g_notified.size(), 1U) << "the method ran";
	/* Only devices, processors and thermal zones hear notifications. */
	LogCapture log;
	EXPECT_EQ(eval("\\NPWR"), (acpi_status)AE_AML_OPERAND_TYPE);
	EXPECT_NE(log.text().find("Unexpected notify object type [Power]"), std::string::npos) << log.text();
	acpi_handle pwr;
	ASSERT_EQ(acpi_get_handle(nullptr, "\\PWR_", &pwr), (acpi_status)AE_OK);
	// The rule on object types holds at installation as well as in Notify, so no handler can wait
	// on an object that will not be notified.
	EXPECT_EQ(acpi_install_notify_handler(pwr, ACPI_DEVICE_NOTIFY, notify_handler, nullptr), (acpi_status)AE_TYPE);

	EXPECT_EQ(acpi_remove_notify_handler(btn, ACPI_DEVICE_NOTIFY, notify_handler), (acpi_status)AE_OK);
	g_notified.clear();
	// A Notify that nobody listens to is not an error: the method still ends with AE_OK.
	ASSERT_EQ(eval("\\PRES"), (acpi_status)AE_OK);
	EXPECT_TRUE(g_notified.empty());
}

struct LateNotify {
	u32 calls = 0;
	u64 done = 0;	      /* DONE as the handler saw it */
	bool held = false;    /* whether it ran under the interpreter */
};
LateNotify g_late;

// Keeps what it saw in g_late, as it is installed with a null context. The interpreter's state is
// read before the evaluation, because acpi_evaluate_integer enters the interpreter itself.
void late_handler(acpi_handle device, u32 value, void *context)
{
	unsigned long long done = 0;

	g_late.calls++;
	g_late.held = acpi_ex_interpreter_held();
	acpi_evaluate_integer(nullptr, "\\DONE", nullptr, &done);
	g_late.done = done;
}

/* Handlers run once the code that notified is over and the interpreter
 * is free; a notification that no handler of its kind would hear is
 * dropped, and a root handler hears every object's. */
TEST_F(Aml, NotifyHandlersRunAfterTheNotifyingCode)
{
	bytes table = device("BTN_", name("_STA", byte_const(0xf))) + name("DONE", zero) +
		      method("NTFY", 0, b({0x86}) + "BTN_" + byte_const(0x80) + store(one, bytes("DONE")));
	ASSERT_EQ(load(table), (acpi_status)AE_OK);
	acpi_handle btn;
	ASSERT_EQ(acpi_get_handle(nullptr, "\\BTN_", &btn), (acpi_status)AE_OK);

	// Values from 0x80 up belong to device handlers and lower ones to system handlers, so this
	// handler is of the wrong kind for the 0x80 that NTFY sends.
	ASSERT_EQ(acpi_install_notify_handler(btn, ACPI_SYSTEM_NOTIFY, late_handler, nullptr), (acpi_status)AE_OK);
	g_late = {};
	ASSERT_EQ(eval("\\NTFY"), (acpi_status)AE_OK);
	EXPECT_EQ(g_late.calls, 0U) << "0x80 is for device handlers";

	// Installed on the root instead of on BTN_, yet of the kind that 0x80 belongs to. Being the
	// one handler that matches, it accounts for the single call counted below.
	ASSERT_EQ(acpi_install_notify_handler(ACPI_ROOT_OBJECT, ACPI_DEVICE_NOTIFY, late_handler, nullptr),
		  (acpi_status)AE_OK);
	g_late = {};
	ASSERT_EQ(eval("\\NTFY"), (acpi_status)AE_OK);
	EXPECT_EQ(g_late.calls, 1U);
	EXPECT_EQ(g_late.done, 1U) << "after the method's last store";
	EXPECT_FALSE(g_late.held);
	// The installed handlers are removed explicitly, each with the object and kind it was
	// installed for.
	EXPECT_EQ(acpi_remove_notify_handler(ACPI_ROOT_OBJECT, ACPI_DEVICE_NOTIFY, late_handler), (acpi_status)AE_OK);
	EXPECT_EQ(acpi_remove_notify_handler(btn, ACPI_SYSTEM_NOTIFY, late_handler), (acpi_status)AE_OK);
}

/* A region in a reserved space is made, with a complaint; one in a
 * firmware-defined space silently. */
TEST_F(Aml, RegionsInReservedSpacesAreMadeWithAnError)
{
	// An operation region in the given space, at offset 0x10 and four bytes long. Nothing accesses
	// it, so no handler for the space is needed.
	auto region = [](const char *n, int space) {
		return b({0x5b, 0x80}) + n + b({space}) + byte_const(0x10) + byte_const(4);
	};
	// The values lie on both sides of the reserved range's edges: 0x0b is the last space below it,
	// 0x40 and 0x7d are inside, 0x7e is the first above.
	for (int space : {0x0b, 0x40, 0x7d, 0x7e, 0x80, 0xff}) {
		LogCapture log;
		ASSERT_EQ(load(region("REG_", space)), (acpi_status)AE_OK) << space;
		acpi_handle h;
		EXPECT_EQ(acpi_get_handle(nullptr, "\\REG_", &h), (acpi_status)AE_OK) << space;
		bool reserved = space > 0x0b && space < 0x7e;
		EXPECT_EQ(log.text().find("Invalid/unknown Address Space ID: 0x" + std::string(space == 0x40 ? "40" : "7D")) !=
				  std::string::npos,
			  reserved)
			<< space << ": " << log.text();
		// REG_ is declared in each round, so the previous one has to go first.
		acpi_terminate();
	}
}

TEST_F(Aml, NamesScopesAndQueries)
{
	// PCI0 carries its _HID as a number: 0x030ad041 is the packed form of PNP0A03. ISA_ has a _STA
	// of 0, and KID_ beneath it shares its _HID with MBRD. The bytes 0x06 and 0x2e make an alias
	// and a path of two segments.
	bytes table = scope("\\_SB_", device("PCI0", name("_HID", dword(0x030ad041)) + name("_ADR", zero) +
							    device("ISA_", name("_HID", str("PNP0C02")) +
									       name("_STA", zero) +
									       device("KID_", name("_HID", str("PNP0C02"))))) +
					      device("MBRD", name("_HID", str("PNP0C02")) +
								     name("_CID", package(1, str("PNP0C01"))))) +
		      b({0x06}) + "\\" + b({0x2e}) + "_SB_PCI0" + "PCIA" + method("UP__", 0, ret(one)) +
		      scope("\\" + b({0x2e}) + "_SB_PCI0", method("CALU", 0, ret(bytes("UP__")))) +
		      name("DUP_", one);
	ASSERT_EQ(load(table), (acpi_status)AE_OK);

	acpi_handle pci, alias, h;
	ASSERT_EQ(acpi_get_handle(nullptr, "\\_SB_.PCI0", &pci), (acpi_status)AE_OK);
	ASSERT_EQ(acpi_get_handle(nullptr, "\\_SB.PCI0", &h), (acpi_status)AE_OK) << "short segments pad";
	EXPECT_EQ(h, pci);
	ASSERT_EQ(acpi_get_handle(nullptr, "\\PCIA", &alias), (acpi_status)AE_OK);
	// A path without a leading backslash is looked up from the given handle. With a null handle
	// there is nowhere to start, so the next call is refused as a bad parameter, not as a name not
	// found.
	EXPECT_EQ(acpi_get_handle(pci, "ISA_", &h), (acpi_status)AE_OK);
	EXPECT_EQ(acpi_get_handle(nullptr, "ISA_", &h), (acpi_status)AE_BAD_PARAMETER);
	EXPECT_EQ(acpi_get_handle(nullptr, "\\_SB_.NONE", &h), (acpi_status)AE_NOT_FOUND);
	/* Upward search from a method's scope. */
	EXPECT_EQ(integer("\\_SB_.PCI0.CALU"), 1U);
	u32 type;
	ASSERT_EQ(acpi_get_type(pci, &type), (acpi_status)AE_OK);
	EXPECT_EQ(type, (u32)ACPI_TYPE_DEVICE);
	char path[64];
	// The caller supplies the memory here, so the length says how much there is and nothing has to
	// be freed.
	struct acpi_buffer name_buf = {sizeof(path), path};
	ASSERT_EQ(acpi_get_name(pci, ACPI_FULL_PATHNAME, &name_buf), (acpi_status)AE_OK);
	EXPECT_STREQ(path, "\\_SB_.PCI0");

	/* The device search by _HID and _CID; a device neither present nor
	 * functioning hides its children. */
	struct Found {
		std::vector<acpi_handle> list;
		// Static because acpi_get_devices takes a plain function pointer; the object to fill comes
		// back through ctx.
		static acpi_status cb(acpi_handle h, u32, void *ctx, void **)
		{
			((Found *)ctx)->list.push_back(h);
			return AE_OK;
		}
	} found;
	// The search string is text and PCI0's _HID a number, so the match shows that the packed form
	// is unpacked before comparing.
	ASSERT_EQ(acpi_get_devices("PNP0A03", Found::cb, &found, nullptr), (acpi_status)AE_OK);
	EXPECT_EQ(found.list, std::vector<acpi_handle>{pci});
	found.list.clear();
	// No _HID in the table is PNP0C01. MBRD is found through the package in its _CID.
	ASSERT_EQ(acpi_get_devices("PNP0C01", Found::cb, &found, nullptr), (acpi_status)AE_OK);
	ASSERT_EQ(found.list.size(), 1U);
	found.list.clear();
	ASSERT_EQ(acpi_get_devices("PNP0C02", Found::cb, &found, nullptr), (acpi_status)AE_OK);
	// Three devices have this _HID. ISA_ drops out by its own _STA of 0 and takes KID_ with it.
	// MBRD has no _STA, which counts as present, and remains.
	EXPECT_EQ(found.list.size(), 1U) << "KID_ lies under a device that is not present";

	/* A Device cannot be evaluated; a null handle with a relative path is refused. */
	EXPECT_EQ(eval("\\_SB_.PCI0"), (acpi_status)AE_TYPE);
	EXPECT_EQ(acpi_evaluate_object(nullptr, "DUP_", nullptr, nullptr), (acpi_status)AE_BAD_PARAMETER);
	/* A zero-length buffer learns the length it needs. */
	struct acpi_buffer none = {0, nullptr};
	EXPECT_EQ(acpi_evaluate_object(nullptr, "\\DUP_", nullptr, &none), (acpi_status)AE_BUFFER_OVERFLOW);
	// An integer needs no data beyond the object itself, so the length asked for is that of one
	// acpi_object.
	EXPECT_EQ(none.length, sizeof(union acpi_object));
}

// The digits 1 to 5 mark the _INI methods that should run, in that order, and 7, 8 and 9 those
// that should not. FUNC has a _STA of 8, functioning but not present: its own _INI is passed over
// while KID3's runs.
TEST_F(Aml, DevicesInitialiseWhenPresent)
{
	/* Each _INI appends its digit to \ORDR, so the order shows too. */
	auto ini = [](int digit) {
		// Multiplies the number by ten and adds the digit, so 0 becomes 1, then 12, then 123. A
		// method that ran twice, too early or wrongly would change the final number.
		return method("_INI", 0, store(op2(0x72, op2(0x77, bytes("\\ORDR"), byte_const(10)), byte_const(digit)),
					      bytes("\\ORDR")));
	};
	bytes table = name("ORDR", zero) +
		      scope("\\_SB_", ini(1) + device("DEV1", ini(2) + device("KID1", ini(3))) +
					    device("GONE", name("_STA", zero) + ini(8) + device("KID2", ini(9))) +
					    device("FUNC", name("_STA", byte_const(8)) + ini(7) + device("KID3", ini(4))) +
					    device("NOIN", device("KID4", ini(5))));
	ASSERT_EQ(load(table), (acpi_status)AE_OK);
	ASSERT_EQ(acpi_initialize_objects(0), (acpi_status)AE_OK);
	/* \_SB first, then present devices parents first; a device that is
	 * only functioning has its children run, one that is neither hides
	 * them. */
	EXPECT_EQ(integer("\\ORDR"), 12345U);
}

TEST_F(Aml, TheDevicePassVisitsOnlyWhatNeedsIt)
{
	/* NOIN's _STA would count in \NSTA, but nothing below it has an
	 * _INI; an _INI of a scope is not a device's and never runs. */
	auto counting_sta = [](const bytes &counter) { return method("_STA", 0, b({0x75}) + counter + ret(byte_const(0x0f))); };
	// The methods count their runs in names at the root. NOIN and its child both have a _STA but
	// no _INI anywhere below, and the _INI under \_PR_ belongs to a scope.
	bytes table = name("NSTA", zero) + name("NINI", zero) + name("SCIN", zero) +
		      scope("\\_SB_", device("NOIN", counting_sta("\\NSTA") + device("KID_", counting_sta("\\NSTA"))) +
					    device("HAS_", counting_sta("\\NSTA") + method("_INI", 0, b({0x75}) + "\\NINI"))) +
		      scope("\\_PR_", method("_INI", 0, store(one, "\\SCIN")));
	ASSERT_EQ(load(table), (acpi_status)AE_OK);
	// Static so that the captureless lambda below can reach it. A static outlives the test, hence
	// the clear before use.
	static std::vector<std::string> handled;
	handled.clear();
	acpi_gbl_init_handler = [](acpi_handle h, u32 function) -> acpi_status {
		EXPECT_EQ(function, (u32)ACPI_INIT_DEVICE_INI);
		// A node's name is four characters without a terminator, so the length has to be given.
		handled.push_back(std::string(((struct acpi_namespace_node *)h)->name.ascii, 4));
		return AE_OK;
	};
	acpi_status status = acpi_initialize_objects(0);
	// Reset before the status is checked: a failed ASSERT leaves the test at once and would
	// otherwise leave the handler set for the tests that follow.
	acpi_gbl_init_handler = nullptr;
	ASSERT_EQ(status, (acpi_status)AE_OK);
	EXPECT_EQ(integer("\\NSTA"), 1U) << "only HAS_'s _STA runs";
	EXPECT_EQ(integer("\\NINI"), 1U);
	EXPECT_EQ(integer("\\SCIN"), 0U);
	// The handler is called for the places whose _INI could run: \_SB_ appears although it has no
	// _INI of its own here, while NOIN and KID_ do not appear.
	EXPECT_EQ(handled, (std::vector<std::string>{"_SB_", "HAS_"}));

	/* A handler's failure ends the pass with it. */
	acpi_gbl_init_handler = [](acpi_handle, u32) -> acpi_status { return AE_ERROR; };
	status = acpi_initialize_objects(0);
	acpi_gbl_init_handler = nullptr;
	EXPECT_EQ(status, (acpi_status)AE_ERROR);
}

TEST_F(Aml, TableNamesInPackagesResolveOnceTheTableIsLoaded)
{
	/* PKG1 names a device, an integer and a package of its table that
	 * come after it, a name that is nowhere, and itself; PKG2 names
	 * with a parent prefix and from the root. MPKG's package is built
	 * when the method runs. */
	bytes table = name("PKG1", package(5, bytes("DEV1") + "INT1" + "NONE" + package(1, bytes("INT1")) + "PKG1")) +
		      scope("\\_SB_", name("PKG2", package(2, bytes("^INT1") + "\\" + b({0x2e}) + "_SB_DEV2"))) +
		      device("DEV1", bytes()) + name("INT1", byte_const(7)) + scope("\\_SB_", device("DEV2", bytes())) +
		      method("SET_", 0, store(byte_const(9), bytes("INT1"))) +
		      method("MPKG", 0, ret(package(2, bytes("INT1") + "GONE"))) +
		      name("TRNC", package(2, one + byte_const(2) + byte_const(3))) + name("SHRT", package(4, one));
	// Resolving the names happens at the end of load(), in acpi_ns_initialize_objects, after the
	// table's code has run. That is how elements can name objects declared further down.
	ASSERT_EQ(load(table), (acpi_status)AE_OK);
	acpi_handle dev1, dev2, pkg1;
	ASSERT_EQ(acpi_get_handle(nullptr, "\\DEV1", &dev1), (acpi_status)AE_OK);
	ASSERT_EQ(acpi_get_handle(nullptr, "\\_SB_.DEV2", &dev2), (acpi_status)AE_OK);
	ASSERT_EQ(acpi_get_handle(nullptr, "\\PKG1", &pkg1), (acpi_status)AE_OK);

	// Used before and after INT1 changes, so both calls expect the same result. A failed ASSERT in
	// here leaves just the lambda, not the test, which goes on with the next step.
	auto check_pkg1 = [&](const char *when) {
		ASSERT_EQ(eval("\\PKG1"), (acpi_status)AE_OK) << when;
		ASSERT_EQ(out()->type, (u32)ACPI_TYPE_PACKAGE);
		ASSERT_EQ(out()->package.count, 5U);
		const union acpi_object *e = out()->package.elements;
		EXPECT_EQ(e[0].type, (u32)ACPI_TYPE_LOCAL_REFERENCE) << "a device stays a reference";
		EXPECT_EQ(e[0].reference.handle, dev1);
		ASSERT_EQ(e[1].type, (u32)ACPI_TYPE_INTEGER) << "an integer is replaced by its value";
		// The element took a copy of the value when the table was loaded. SET_ later stores 9 into
		// INT1, and the package still says 7.
		EXPECT_EQ(e[1].integer.value, 7U) << when << ": the value as the table was loaded";
		EXPECT_EQ(e[2].type, (u32)ACPI_TYPE_ANY) << "a name that is nowhere leaves a null element";
		ASSERT_EQ(e[3].type, (u32)ACPI_TYPE_PACKAGE);
		ASSERT_EQ(e[3].package.count, 1U);
		EXPECT_EQ(e[3].package.elements[0].type, (u32)ACPI_TYPE_INTEGER) << "nested packages resolve too";
		EXPECT_EQ(e[4].type, (u32)ACPI_TYPE_LOCAL_REFERENCE) << "a package naming itself";
		// Following a package's own name by value would never end, so the element stays a
		// reference to the package's node.
		EXPECT_EQ(e[4].reference.handle, pkg1);
	};
	check_pkg1("after the load");
	ASSERT_EQ(eval("\\SET_"), (acpi_status)AE_OK);
	check_pkg1("after a store to the name");

	ASSERT_EQ(eval("\\_SB_.PKG2"), (acpi_status)AE_OK);
	ASSERT_EQ(out()->package.count, 2U);
	// The caret goes up one level from \_SB_, where PKG2 is declared, to the root and its INT1.
	EXPECT_EQ(out()->package.elements[0].type, (u32)ACPI_TYPE_INTEGER) << "^INT1 from \\_SB_";
	EXPECT_EQ(out()->package.elements[1].type, (u32)ACPI_TYPE_LOCAL_REFERENCE);
	EXPECT_EQ(out()->package.elements[1].reference.handle, dev2);

	ASSERT_EQ(eval("\\MPKG"), (acpi_status)AE_OK);
	ASSERT_EQ(out()->package.count, 2U);
	ASSERT_EQ(out()->package.elements[0].type, (u32)ACPI_TYPE_INTEGER);
	// SET_ has already run, and the method builds its package anew on each call, so this element
	// is 9 where PKG1 shows 7.
	EXPECT_EQ(out()->package.elements[0].integer.value, 9U) << "a method's package takes the value now";
	EXPECT_EQ(out()->package.elements[1].type, (u32)ACPI_TYPE_ANY);

	/* The table's own code reads an element before the load has ended.
	 * A Name's value is a data object: given an expression, the execute
	 * pass gives the Name no value (the expression's result goes
	 * nowhere) and the load goes on. */
	acpi_terminate();
	// VAL0's value is DerefOf(Index(PKG3, 0)), an expression where a data object belongs. LATE
	// follows it, so its value shows that the load went on.
	ASSERT_EQ(load(name("EARL", byte_const(5)) + name("PKG3", package(2, bytes("EARL") + "LATE")) +
		       name("VAL0", b({0x83, 0x88}) + "PKG3" + zero + zero) + name("LATE", one)),
		  (acpi_status)AE_OK);
	EXPECT_EQ(eval("\\VAL0"), (acpi_status)AE_TYPE) << "a name without a value";
	EXPECT_EQ(integer("\\LATE"), 1U);
	acpi_terminate();
	// The same with an element whose name is not declared until after the expression is reached.
	EXPECT_EQ(load(name("PKG4", package(1, bytes("LATE"))) + name("VAL1", b({0x83, 0x88}) + "PKG4" + zero + zero) +
		       name("LATE", one)),
		  (acpi_status)AE_OK);
	EXPECT_EQ(eval("\\VAL1"), (acpi_status)AE_TYPE);
	EXPECT_EQ(integer("\\LATE"), 1U);
	acpi_terminate();
	// TRNC and SHRT belong to the first table, which was terminated above. The handles taken from
	// that earlier load are no longer valid and are not used from here on.
	ASSERT_EQ(load(table), (acpi_status)AE_OK);

	/* More initialisers than elements are dropped; fewer leave nulls. */
	ASSERT_EQ(eval("\\TRNC"), (acpi_status)AE_OK);
	ASSERT_EQ(out()->package.count, 2U);
	EXPECT_EQ(out()->package.elements[1].integer.value, 2U);
	ASSERT_EQ(eval("\\SHRT"), (acpi_status)AE_OK);
	// The declared count decides the length, not the number of values given: SHRT says four and
	// lists one, so three null elements follow.
	ASSERT_EQ(out()->package.count, 4U);
	EXPECT_EQ(out()->package.elements[0].integer.value, 1U);
	for (u32 i = 1; i < 4; i++)
		EXPECT_EQ(out()->package.elements[i].type, (u32)ACPI_TYPE_ANY) << i;
}

TEST_F(Aml, StoresToDebugPrintWhenAsked)
{
	// A Store whose target is the Debug object, written as the bytes 0x5b 0x31.
	auto debug = [](const bytes &v) { return store(v, b({0x5b, 0x31})); };
	bytes table = name("BUF_", buffer(b({0x11, 0x22, 0x33}))) + method("STR_", 0, debug(str("hi"))) +
		      method("NL__", 0, debug(str("\n"))) + method("INT_", 0, debug(word(0x1234))) +
		      method("PKG_", 0, debug(package(2, one + str("a")))) +
		      method("IDX_", 0, debug(b({0x88}) + "BUF_" + byte_const(2) + zero)) +
		      method("TRC_", 0, debug(str("traced")));
	ASSERT_EQ(load(table), (acpi_status)AE_OK);
	// The switch is global, so its value is put back before the trace part and later tests depend
	// on that.
	u8 saved = acpi_gbl_enable_aml_debug_object;
	LogCapture log;

	ASSERT_EQ(eval("\\STR_"), (acpi_status)AE_OK);
	EXPECT_EQ(log.text().find("ACPI Debug"), std::string::npos) << "output is off: " << log.text();

	acpi_gbl_enable_aml_debug_object = 1;
	const struct {
		const char *method;
		// Pieces of output that must appear in this order; other text may stand between them.
		std::vector<std::string> lines;
	} cases[] = {
		{"\\STR_", {"ACPI Debug:  \"hi\"\n"}},
		{"\\INT_", {"ACPI Debug:  0x0000000000001234\n"}},
		{"\\PKG_", {"ACPI Debug:  Package (Contains 0x02 Elements):\n", "ACPI Debug:     (00) 0x0000000000000001\n",
			    "ACPI Debug:     (01) \"a\"\n"}},
		{"\\IDX_", {"ACPI Debug:  Reference [Index] 0x2\n", " Buffer[2] = 0x33\n"}},
	};
	for (const auto &c : cases) {
		log.clear();
		ASSERT_EQ(eval(c.method), (acpi_status)AE_OK) << c.method;
		// Moves to where each line was found, so the next search cannot match anything printed
		// earlier.
		size_t at = 0;
		for (const std::string &line : c.lines) {
			at = log.text().find(line, at);
			ASSERT_NE(at, std::string::npos) << c.method << ": " << line << " in\n" << log.text();
		}
	}
	log.clear();
	ASSERT_EQ(eval("\\NL__"), (acpi_status)AE_OK);
	EXPECT_EQ(log.text().find("ACPI Debug"), std::string::npos) << "a lone newline has no header";
	acpi_gbl_enable_aml_debug_object = saved;

	/* A one-shot trace of TRC_ turns the output on for its first run. */
	log.clear();
	// The switch is off again at this point, so any output from TRC_ comes from the trace alone.
	// STR_ runs first to show that a trace for one method does not turn on the output of another.
	ASSERT_EQ(acpi_debug_trace("\\TRC_", 0, 0, ACPI_TRACE_ENABLED | ACPI_TRACE_ONESHOT), (acpi_status)AE_OK);
	ASSERT_EQ(eval("\\STR_"), (acpi_status)AE_OK);
	ASSERT_EQ(eval("\\TRC_"), (acpi_status)AE_OK);
	EXPECT_EQ(acpi_dbg_level, (u32)ACPI_DEBUG_DEFAULT) << "the level is back after the method";
	// The one-shot trace was used up by the first run, so this second one should print nothing.
	ASSERT_EQ(eval("\\TRC_"), (acpi_status)AE_OK);
	std::string text = log.text();
	EXPECT_EQ(text.find("\"hi\""), std::string::npos) << "another method is not traced";
	const std::string traced = "ACPI Debug:  \"traced\"";
	size_t first = text.find(traced);
	ASSERT_NE(first, std::string::npos) << text;
	// Starts behind the first occurrence, so finding the word again would mean that the second run
	// printed as well.
	EXPECT_EQ(text.find("\"traced\"", first + traced.size()), std::string::npos) << "traced once only";
	// The trace settings are global and must not reach the tests that come after.
	acpi_gbl_trace_flags = 0;
}

TEST_F(Aml, IntegersPrintAtTheirWidthToDebug)
{
	// Revision 1 makes integers 32 bits wide, so the number prints with 8 hex digits where a
	// revision 2 table prints 16.
	ASSERT_EQ(load(method("INT_", 0, store(word(0x1234), b({0x5b, 0x31}))), 1), (acpi_status)AE_OK);
	u8 saved = acpi_gbl_enable_aml_debug_object;
	LogCapture log;

	acpi_gbl_enable_aml_debug_object = 1;
	ASSERT_EQ(eval("\\INT_"), (acpi_status)AE_OK);
	acpi_gbl_enable_aml_debug_object = saved;
	EXPECT_NE(log.text().find("ACPI Debug:  0x00001234\n"), std::string::npos) << log.text();
}

/* An operator whose method ends before any of its operands: the walk
 * completes it at the block's end and must refuse it, not run it on
 * operands never made. */
TEST_F(Aml, OperatorsCutShortAtAMethodsEndAreRefused)
{
	// Each body is the bare opcode, so the method ends where the first operand should begin. The
	// operators take different numbers of operands, from two up to LoadTable's six.
	const struct {
		const char *what;
		bytes body;
	} cases[] = {
		{"LoadTable", b({0x5b, 0x1f})},
		{"Add", b({0x72})},
		{"ToString", b({0x9c})},
		{"Index", b({0x88})},
		{"Mid", b({0x9e})},
	};
	bytes table;

	for (size_t i = 0; i < std::size(cases); i++)
		table += method(("CUT" + std::to_string(i)).c_str(), 0, cases[i].body);
	// The load succeeds because a method's body is not executed at load; the missing operands come
	// to light when the method is evaluated.
	ASSERT_EQ(load(table), (acpi_status)AE_OK);
	for (size_t i = 0; i < std::size(cases); i++)
		EXPECT_EQ(eval(("\\CUT" + std::to_string(i)).c_str()), (acpi_status)AE_AML_NO_OPERAND) << cases[i].what;
}

TEST_F(Aml, MalformedCodeIsRefusedWithAStatus)
{
	// Each body is loaded as the table's own code with a good declaration of AFTR behind it. A
	// term cut short reads on into that declaration: the dword given as 1, 2 takes its missing two
	// bytes from AFTR's opcode and first letter, so AFTR is not declared in such rows.
	const struct {
		const char *what;
		bytes body;
		// What load() returns. AE_OK is the default because a failing term in the table's own code
		// is normally skipped.
		acpi_status status = AE_OK;
		// Whether AFTR exists after the load. False marks the rows where the fault swallows the
		// code behind it or ends the table's code.
		bool goes_on = true;
	} cases[] = {
		{"package length past the end", b({0x10, 0x3f}) + "\\", AE_AML_PACKAGE_LIMIT, false},
		{"method length past the end", b({0x14, 0x20}) + "MTH_", AE_AML_PACKAGE_LIMIT, false},
		{"name cut short", b({0x08}) + "AB", AE_OK, false},
		{"bad name character", b({0x08}) + "ab__" + zero},
		{"multi-name of zero segments", b({0x08, 0x2f, 0x00}) + zero},
		{"name without a value", b({0x08}) + "NOVA"},
		{"unknown opcode", b({0x02})},
		{"unknown extended opcode", b({0x5b, 0xee})},
		{"string without its end", name("STR_", b({0x0d, 'a', 'b'})), AE_OK, false},
		{"dword cut short", name("DW__", b({0x0c, 1, 2})), AE_OK, false},
		{"a name declared twice", name("TWO_", one) + name("TWO_", one)},
		{"an unknown name in a scope", scope("NONE", bytes())},
		{"an unknown name as a value", name("REF_", bytes("NONE"))},
		{"a field of an unknown region", b({0x5b, 0x81}) + pkg(bytes("NONE") + b({1}) + unit("F___", 8))},
		{"a field list cut short", region + b({0x5b, 0x81}) + pkg(bytes("RAM_") + b({1}) + "F_"),
		 AE_OK, false},
		/* Module-level code returns like a method: the table's code ends. */
		{"Return outside a method", ret(one), AE_OK, false},
		{"Break outside a loop", b({0xa5})},
		{"deep nesting", bytes(200, '\x92') + one},
		{"a buffer field without a name", name("BUF_", buffer(b({0, 0, 0, 0}))) + b({0x8a}) + "BUF_" + zero + zero},
		/* No segments name the scope itself, here the root. */
		{"a buffer field named by no segments", b({0x8d}) + zero + zero + b({0x2f, 0x00})},
		/* On the execute pass Increment's operand calls the method, which
		 * calls itself until the nesting limit; a failing call ends the
		 * table's code with its status. */
		{"a method read as a value", method("SELF", 0, b({0x75}) + "SELF") + name("X___", b({0x75}) + "SELF"),
		 AE_AML_METHOD_LIMIT, false},
		{"divide by zero", name("DIV_", op2(0x85, one, zero))},
		{"a package element cut short", name("PKG_", b({0x12, 0x04, 0x02, 0x0a})), AE_OK, false},
		/* The registers of index and bank fields are fields themselves. */
		{"an index register that is a buffer",
		 region + field(0x01, unit("DAT_", 8)) + name("IDX_", buffer(b({0, 0}))) +
			 b({0x5b, 0x86}) + pkg(bytes("IDX_") + "DAT_" + b({0x01}) + unit("IF__", 8))},
		{"a data register that is an integer",
		 region + field(0x01, unit("IDX_", 8)) + name("DAT_", one) +
			 b({0x5b, 0x86}) + pkg(bytes("IDX_") + "DAT_" + b({0x01}) + unit("IF__", 8))},
		{"a bank register that is a string",
		 region + name("BNK_", str("x")) +
			 b({0x5b, 0x87}) + pkg(bytes("RAM_") + "BNK_" + one + b({0x01}) + unit("BF__", 8))},
	};

	/* As module-level code the failing term is reported and skipped and
	 * the code after it runs. */
	for (const auto &c : cases) {
		LogCapture log;
		// AFTR is the probe: it tells a term that was skipped from one that stopped the walk, a
		// difference the status alone does not show.
		acpi_status status = load(c.body + name("AFTR", one));

		EXPECT_EQ(status, c.status) << c.what << "\n" << log.text();
		EXPECT_EQ(eval("\\AFTR"), c.goes_on ? (acpi_status)AE_OK : (acpi_status)AE_NOT_FOUND)
			<< c.what << "\n" << log.text();
		/* A refused body leaves the namespace usable. */
		acpi_terminate();
	}
}

/* A Package's element count is its first byte after the PkgLength: a
 * package that ends before that byte is refused, rather than given the
 * count of whatever byte follows it. One that holds just the count is
 * empty. */
TEST_F(Aml, APackageEndingBeforeItsElementCountIsRefused)
{
	// A PkgLength counts its own byte. A length of 1 therefore ends the package at once, and the 5
	// lies outside it and must not be taken for the count. A length of 2 leaves room for the
	// count, here 0.
	const bytes cut = b({0x12, 0x01, 0x05}), empty = b({0x12, 0x02, 0x00});

	LogCapture log;

	// The same two packages stand in the table's own code and in methods, because a refusal shows
	// differently: PKG0 ends up as a name without a value, while MTH0 returns the failure.
	ASSERT_EQ(load(name("PKG0", cut) + name("PKG1", empty) + name("AFTR", one) + method("MTH0", 0, ret(cut)) +
		       method("MTH1", 0, ret(empty))),
		  (acpi_status)AE_OK);
	EXPECT_EQ(eval("\\PKG0"), (acpi_status)AE_TYPE) << "a name without a value";
	EXPECT_EQ(integer("\\AFTR"), 1U) << "the table's code goes on";
	EXPECT_EQ(eval("\\MTH0"), (acpi_status)AE_AML_PACKAGE_LIMIT);
	for (const char *path : {"\\PKG1", "\\MTH1"}) {
		ASSERT_EQ(eval(path), (acpi_status)AE_OK) << path;
		ASSERT_EQ(out()->type, (u32)ACPI_TYPE_PACKAGE) << path;
		EXPECT_EQ(out()->package.count, 0U) << path;
	}
}

/* A region's address and length given as expressions: the walk runs each
 * once, a method call among them too, and the region takes their values. */
TEST_F(Aml, RegionOperandsAreEvaluatedOnce)
{
	// The lambda is called on the spot with the region's name. Its address is a call of ADR_ and
	// its length is 2 + 2, so neither operand is a constant that could be read straight from the
	// byte code.
	const bytes reg = [](const char *n) {
		return b({0x5b, 0x80}) + n + b({0}) + "ADR_" + op2(0x72, byte_const(2), byte_const(2));
	}("REG_");
	const bytes in_method = b({0x5b, 0x80}) + "REG2" + b({0}) + "ADR_" + op2(0x72, byte_const(2), byte_const(2));

	// ADR_ adds 1 to CNT_ and returns 0x1000. It has to come before the region so that its name is
	// known as a method when the region's operands are read.
	ASSERT_EQ(load(name("CNT_", zero) + method("ADR_", 0, b({0x75}) + "CNT_" + ret(word(0x1000))) + reg +
		       method("MREG", 0, in_method + ret(bytes("CNT_")))),
		  (acpi_status)AE_OK);
	EXPECT_EQ(integer("\\CNT_"), 1U) << "the table's region called ADR_ once";
	acpi_handle h = nullptr;

	ASSERT_EQ(acpi_get_handle(nullptr, "\\REG_", &h), (acpi_status)AE_OK);
	// A handle is the namespace node itself, so the region object can be reached directly and its
	// address and length checked without an access.
	struct acpi_operand_object *r = ((struct acpi_namespace_node *)h)->object;

	ASSERT_NE(r, nullptr);
	// Asking for the arguments must not run them again. The count of 2 expected at the end would
	// be 3 if this call had evaluated ADR_ once more.
	ASSERT_EQ(acpi_ds_get_region_arguments(r), (acpi_status)AE_OK);
	EXPECT_EQ(r->region.address, 0x1000U);
	EXPECT_EQ(r->region.length, 4U);
	EXPECT_EQ(integer("\\MREG"), 2U) << "a method's region calls it once more";
}

TEST_F(Aml, WhileLoopsEndAtTheirTimeLimit)
{
	u32 saved = acpi_gbl_max_loop_iterations;

	// With a limit of 0 a loop times out as soon as it goes round, so the test does not have to
	// wait. DONE's loop has a false predicate and never goes round, which is why it still returns.
	acpi_gbl_max_loop_iterations = 0;
	/* A loop that goes round through Continue times out as well, and
	 * the code after it does not run under the loop's state. */
	const bytes noop = b({0xa3}), cont = b({0x9f});
	// The last row has a Continue and a store behind the loop. The timeout must end the method
	// there: HERE stays 0 only if neither of them ran on.
	const struct {
		const char *what;
		bytes body;
	} spinning[] = {
		{"a body that falls through", while_(ones, noop)},
		{"a body that continues", while_(ones, cont)},
		{"a Continue inside an If", while_(ones, if_(ones, cont) + noop)},
		{"a Continue after the loop", while_(ones, cont) + cont + store(one, "HERE")},
	};
	bytes table = name("HERE", zero) + method("DONE", 0, while_(zero, bytes()) + ret(one));

	for (size_t i = 0; i < std::size(spinning); i++)
		table += method("SPN" + std::to_string(i), 0, spinning[i].body);
	ASSERT_EQ(load(table), (acpi_status)AE_OK);
	for (size_t i = 0; i < std::size(spinning); i++)
		EXPECT_EQ(eval(("\\SPN" + std::to_string(i)).c_str()), (acpi_status)AE_AML_LOOP_TIMEOUT)
			<< spinning[i].what;
	EXPECT_EQ(integer("\\HERE"), 0U);
	EXPECT_EQ(integer("\\DONE"), 1U);
	// The limit is global and would make the loops of later tests time out.
	acpi_gbl_max_loop_iterations = saved;
}

TEST_F(Aml, ResourceTemplatesAndRoutingTables)
{
	/* A small IRQ descriptor for line 5; a 16-bit-decode I/O range
	 * fixed at 0x3f8, 8 ports long; a double-word memory range from
	 * 0xfe000000 to 0xfe0fffff; an extended interrupt for line 16,
	 * consumed, level-triggered, active-low and shared; the end tag. */
	bytes crs = b({0x22, 0x20, 0x00}) + b({0x47, 0x01, 0xf8, 0x03, 0xf8, 0x03, 0x01, 0x08}) +
		    b({0x87, 0x17, 0x00, 0x00, 0x0c, 0x01}) + b({0, 0, 0, 0}) + b({0, 0, 0, 0xfe}) +
		    b({0xff, 0xff, 0x0f, 0xfe}) + b({0, 0, 0, 0}) + b({0, 0, 0x10, 0}) +
		    b({0x89, 0x06, 0x00, 0x0d, 0x01, 0x10, 0, 0, 0}) + b({0x79, 0x00});
	// Each entry holds an address, a pin, a source and a source index. The first names a link
	// device; the second has 0 as its source, and its index, 22, is then the interrupt number
	// itself.
	bytes prt = package(2, package(4, dword(0x1ffff) + zero + "LNKA" + zero) +
				       package(4, dword(0x2ffff) + one + zero + byte_const(22)));
	// BAD_'s descriptor announces seven bytes after its first one and two follow, so the template
	// ends in the middle of it.
	bytes table = device("LNKA", name("_HID", str("PNP0C0F"))) +
		      device("DEV_", name("_CRS", buffer(crs)) + name("_PRT", prt)) +
		      device("BAD_", name("_CRS", buffer(b({0x47, 0x01, 0xf8}))));
	ASSERT_EQ(load(table), (acpi_status)AE_OK);
	acpi_handle dev, bad;
	ASSERT_EQ(acpi_get_handle(nullptr, "\\DEV_", &dev), (acpi_status)AE_OK);
	ASSERT_EQ(acpi_get_handle(nullptr, "\\BAD_", &bad), (acpi_status)AE_OK);

	std::vector<struct acpi_resource> seen;
	/* Records are as long as their data, often shorter than the union. */
	auto collect = [](struct acpi_resource *r, void *ctx) -> acpi_status {
		// Starts zeroed and takes no more than the record's own length. Copying a full
		// acpi_resource would read past the end of a short record, the last one in the list above
		// all.
		struct acpi_resource copy = {};

		EXPECT_EQ(r->length % 8, 0U);
		memcpy(&copy, r, r->length < sizeof(copy) ? r->length : sizeof(copy));
		((std::vector<struct acpi_resource> *)ctx)->push_back(copy);
		return AE_OK;
	};
	ASSERT_EQ(acpi_walk_resources(dev, "_CRS", collect, &seen), (acpi_status)AE_OK);
	// The template has four descriptors before its end tag, and the end tag is not handed to the
	// callback.
	ASSERT_EQ(seen.size(), 4U);
	EXPECT_EQ(seen[0].type, (u32)ACPI_RESOURCE_TYPE_IRQ);
	EXPECT_EQ(seen[0].data.irq.interrupt_count, 1);
	EXPECT_EQ(seen[0].data.irq.interrupts[0], 5);
	EXPECT_EQ(seen[1].type, (u32)ACPI_RESOURCE_TYPE_IO);
	EXPECT_EQ(seen[1].data.io.minimum, 0x3f8);
	EXPECT_EQ(seen[1].data.io.address_length, 8);
	struct acpi_resource_address64 a64;
	// The descriptor has 32-bit fields; the conversion widens them into one form that serves
	// address descriptors of different sizes.
	ASSERT_EQ(acpi_resource_to_address64(&seen[2], &a64), (acpi_status)AE_OK);
	EXPECT_EQ(a64.resource_type, ACPI_MEMORY_RANGE);
	EXPECT_EQ(a64.address.minimum, 0xfe000000U);
	EXPECT_EQ(a64.address.maximum, 0xfe0fffffU);
	// The range includes both ends: 0xfe0fffff - 0xfe000000 + 1 = 0x100000.
	EXPECT_EQ(a64.address.address_length, 0x100000U);
	EXPECT_EQ(seen[3].type, (u32)ACPI_RESOURCE_TYPE_EXTENDED_IRQ);
	EXPECT_EQ(seen[3].data.extended_irq.interrupts[0], 16U);
	// The descriptor's flags byte is 0x0d, binary 1101: bit 0 consumer, bit 1 clear for level, bit
	// 2 active low, bit 3 shared.
	EXPECT_EQ(seen[3].data.extended_irq.triggering, 0) << "level";
	EXPECT_EQ(seen[3].data.extended_irq.polarity, 1) << "active low";
	EXPECT_EQ(seen[3].data.extended_irq.shareable, 1);
	EXPECT_EQ(acpi_resource_to_address64(&seen[0], &a64), (acpi_status)AE_BAD_PARAMETER);

	seen.clear();
	/* A descriptor running past the template's end. */
	EXPECT_EQ(acpi_walk_resources(bad, "_CRS", collect, &seen), (acpi_status)AE_AML_BUFFER_LENGTH);
	// The length is found bad before any record is delivered, so the callback never sees part of a
	// broken template.
	EXPECT_TRUE(seen.empty());

	struct acpi_buffer buf = {ACPI_ALLOCATE_BUFFER, nullptr};
	ASSERT_EQ(acpi_get_irq_routing_table(dev, &buf), (acpi_status)AE_OK);
	auto *e = (struct acpi_pci_routing_table *)buf.pointer;
	EXPECT_EQ(e->address, 0x1ffffU);
	EXPECT_EQ(e->pin, 0U);
	// The table wrote just LNKA; the routing table gives the full path, so the caller can look it
	// up without knowing the scope.
	EXPECT_STREQ(e->source, "\\LNKA");
	// Entries vary in size with their source path, so the next one is found by the length in
	// bytes.
	e = (struct acpi_pci_routing_table *)((u8 *)e + e->length);
	EXPECT_EQ(e->pin, 1U);
	EXPECT_STREQ(e->source, "");
	EXPECT_EQ(e->source_index, 22U);
	e = (struct acpi_pci_routing_table *)((u8 *)e + e->length);
	// An entry of length 0 closes the table. A loop over the entries has to test for it before
	// adding the length, or it would stay in place for ever.
	EXPECT_EQ(e->length, 0U);
	ACPI_FREE(buf.pointer);
}

/* The first vendor record whose subtype and UUID match comes back whole;
 * records too short to hold both never match. */
TEST_F(Aml, VendorResourcesAreFoundByTheirUuid)
{
	// Sixteen different bytes, so a comparison that started one byte off would not match by
	// chance.
	const bytes uuid = b({0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x1b, 0x1c, 0x1d, 0x1e, 0x1f});
	const bytes small = b({0x73, 0x01, 0x02, 0x03});
	// The length of 19 is 1 byte of subtype, 16 of UUID and 2 of data.
	const bytes large = b({0x84, 19, 0x00, 0x02}) + uuid + b({0xaa, 0xbb});
	// 16 bytes, the subtype and 15 of the UUID. What is there agrees with the record searched for,
	// so a comparison that ignored the length would go past the record's end.
	const bytes short_large = b({0x84, 16, 0x00, 0x02}) + bytes(uuid.data(), 15);
	const bytes end = b({0x79, 0x00});
	ASSERT_EQ(load(device("VND_", name("_CRS", buffer(small + short_large + large + end))) +
		       device("SHRT", name("_CRS", buffer(small + short_large + end)))),
		  (acpi_status)AE_OK);
	acpi_handle vnd, shrt;
	ASSERT_EQ(acpi_get_handle(nullptr, "\\VND_", &vnd), (acpi_status)AE_OK);
	ASSERT_EQ(acpi_get_handle(nullptr, "\\SHRT", &shrt), (acpi_status)AE_OK);
	struct acpi_vendor_uuid want = {0x02, {}};
	memcpy(want.data, uuid.data(), 16);

	struct acpi_buffer buf = {ACPI_ALLOCATE_BUFFER, nullptr};
	ASSERT_EQ(acpi_get_vendor_resource(vnd, "_CRS", &want, &buf), (acpi_status)AE_OK);
	auto *res = (struct acpi_resource *)buf.pointer;
	EXPECT_EQ(res->type, (u32)ACPI_RESOURCE_TYPE_VENDOR);
	EXPECT_EQ(buf.length, (acpi_size)res->length);
	// The count still includes the subtype and the UUID, 19 in all, although byte_data begins
	// behind them with the 2 bytes of data.
	EXPECT_EQ(res->data.vendor_typed.byte_length, 19);
	EXPECT_EQ(res->data.vendor_typed.uuid_subtype, 0x02);
	EXPECT_EQ(bytes((const char *)res->data.vendor_typed.byte_data, 2), b({0xaa, 0xbb}));
	ACPI_FREE(buf.pointer);

	buf = {ACPI_ALLOCATE_BUFFER, nullptr};
	EXPECT_EQ(acpi_get_vendor_resource(shrt, "_CRS", &want, &buf), (acpi_status)AE_NOT_EXIST);
	// The UUID still matches the record in VND_, so this failure rests on the subtype alone.
	want.subtype = 0x03;
	EXPECT_EQ(acpi_get_vendor_resource(vnd, "_CRS", &want, &buf), (acpi_status)AE_NOT_EXIST);
	EXPECT_EQ(acpi_get_vendor_resource(vnd, "_CRS", nullptr, &buf), (acpi_status)AE_BAD_PARAMETER);
	// None of the three failing calls left memory behind for the caller to free.
	EXPECT_EQ(buf.pointer, nullptr);
}

TEST_F(Aml, ResourceListsOfEveryKindAndTheirWalk)
{
	/* _PRS with one IRQ descriptor for lines 5 and 10, then the end tag. */
	bytes prs = b({0x22, 0x20, 0x04}) + b({0x79, 0x00});
	ASSERT_EQ(load(device("LNKA", name("_PRS", buffer(prs)))), (acpi_status)AE_OK);
	acpi_handle link;
	ASSERT_EQ(acpi_get_handle(nullptr, "\\LNKA", &link), (acpi_status)AE_OK);

	struct acpi_buffer buf = {ACPI_ALLOCATE_BUFFER, nullptr};
	ASSERT_EQ(acpi_get_possible_resources(link, &buf), (acpi_status)AE_OK);
	auto *res = (struct acpi_resource *)buf.pointer;
	EXPECT_EQ(res->type, (u32)ACPI_RESOURCE_TYPE_IRQ);
	EXPECT_EQ(res->data.irq.interrupt_count, 2);
	EXPECT_EQ(res->data.irq.interrupts[1], 10);
	u32 seen = 0;
	auto count = [](struct acpi_resource *, void *ctx) -> acpi_status {
		++*(u32 *)ctx;
		return AE_OK;
	};
	EXPECT_EQ(acpi_walk_resource_buffer(&buf, count, &seen), (acpi_status)AE_OK);
	EXPECT_EQ(seen, 1U) << "the end tag is not passed";

	/* A record of length 0 or of an unknown type ends the walk. */
	u32 length = res->length;
	res->length = 0;
	EXPECT_EQ(acpi_walk_resource_buffer(&buf, count, &seen), (acpi_status)AE_AML_BAD_RESOURCE_LENGTH);
	res->length = length;
	// The first value beyond the known types.
	res->type = ACPI_RESOURCE_TYPE_MAX + 1;
	EXPECT_EQ(acpi_walk_resource_buffer(&buf, count, &seen), (acpi_status)AE_AML_INVALID_RESOURCE_TYPE);
	ACPI_FREE(buf.pointer);

	buf = {ACPI_ALLOCATE_BUFFER, nullptr};
	// LNKA declares no _CRS, and a device need not have one, so the missing name is reported as
	// such and nothing is allocated.
	EXPECT_EQ(acpi_get_current_resources(link, &buf), (acpi_status)AE_NOT_FOUND);
	EXPECT_EQ(acpi_get_event_resources(link, &buf), (acpi_status)AE_NOT_FOUND);
	// Just the names of resource methods are accepted here, so _STA is refused as a parameter
	// without being looked up.
	EXPECT_EQ(acpi_walk_resources(link, "_STA", count, &seen), (acpi_status)AE_BAD_PARAMETER);
	EXPECT_EQ(acpi_walk_resource_buffer(nullptr, count, &seen), (acpi_status)AE_BAD_PARAMETER);
}

} // namespace aml_test
