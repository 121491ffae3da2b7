// Host tests of the _OSI strings: what \_OSI answers, the Windows version
// it remembers, strings added, removed and switched by class, the query
// handler, shutdown restoring the defaults, and "acpi_osi=".
#include <host/log_capture.h>

#include <korvu/init.h>
#include <korvu/string.h>

#include "aml.h"

namespace osi_test {

using namespace aml;

/* \Q(s) is \_OSI(s), through the method call path AML takes. */
class Osi : public Namespace {
protected:
	// The table holds one method, Q___, whose body returns \_OSI(Arg0); the 0x5c byte is the root
	// prefix. The remembered version is zeroed first, because it is a global and a test reads it
	// straight after its queries.
	void SetUp() override
	{
		acpi_gbl_osi_data = 0;
		ASSERT_EQ(load(method("Q___", 1, ret(b({0x5c}) + "_OSI" + arg(0)))), (acpi_status)AE_OK);
	}
	// The handler, the create flag and the version are globals that outlive a test. The last two
	// tests clear the flag, so without the 1 here the next table load would come up without \_OSI
	// and \Q would have nothing to call.
	void TearDown() override
	{
		acpi_install_interface_handler(nullptr);
		acpi_gbl_create_osi_method = 1;
		acpi_gbl_osi_data = 0;
		Namespace::TearDown();
	}

	/* The answer to one string, or a failure in the test. */
	u64 ask(const char *s)
	{
		union acpi_object arg;
		struct acpi_object_list args = {1, &arg};
		// 99 is neither 0 nor ~0, so an evaluation that writes no result cannot pass for an
		// answer.
		unsigned long long v = 99;

		arg.type = ACPI_TYPE_STRING;
		arg.string.length = (u32)strlen(s);
		arg.string.pointer = (char *)s;
		EXPECT_EQ(acpi_evaluate_integer(nullptr, "\\Q___", &args, &v), (acpi_status)AE_OK) << s;
		return v;
	}
};

TEST_F(Osi, AnswersAndTheHighestWindowsVersionAsked)
{
	// The rows run in order and share one remembered version. 2015 sets 0x0e, 2009 is supported
	// but lower and leaves it, and 2022 raises it to 0x17. The lower-case name and the one with a
	// trailing space are refused, so the match is exact.
	const struct {
		const char *s;
		u64 answer;
		u8 osi_data; /* after the query */
	} cases[] = {
		{"Windows 2015", ~0ULL, 0x0e},
		{"Windows 2009", ~0ULL, 0x0e},
		{"windows 2000", 0, 0x0e},
		{"Windows 2022", ~0ULL, 0x17},
		{"Extended Address Space Descriptor", ~0ULL, 0x17},
		{"Module Device", 0, 0x17},
		{"Processor Aggregator Device", 0, 0x17},
		{"Windows 2022 ", 0, 0x17},
		{"", 0, 0x17},
	};

	for (const auto &c : cases) {
		EXPECT_EQ(ask(c.s), c.answer) << '"' << c.s << '"';
		EXPECT_EQ(acpi_gbl_osi_data, c.osi_data) << '"' << c.s << '"';
	}

	union acpi_object arg;
	struct acpi_object_list args = {1, &arg};
	unsigned long long v;

	// \_OSI takes a string, so an integer argument ends in a type error. Only the status is
	// checked, which is why v needs no starting value.
	arg.type = ACPI_TYPE_INTEGER;
	arg.integer.value = 1;
	EXPECT_EQ(acpi_evaluate_integer(nullptr, "\\Q___", &args, &v), (acpi_status)AE_TYPE);
}

// Each step builds on the switches left by the one before, so the calls cannot be reordered.
TEST_F(Osi, StringsAddedRemovedAndSwitchedByClass)
{
	/* Feature strings wait for the host; vendor strings can be turned off. */
	EXPECT_EQ(acpi_update_interfaces(ACPI_ENABLE_ALL_FEATURE_STRINGS), (acpi_status)AE_OK);
	EXPECT_EQ(ask("Module Device"), ~0ULL);
	EXPECT_EQ(acpi_update_interfaces(ACPI_DISABLE_ALL_VENDOR_STRINGS), (acpi_status)AE_OK);
	EXPECT_EQ(ask("Windows 2015"), 0U);
	// Two queries have come before this: Module Device, supported but without a version, and
	// Windows 2015, refused.
	EXPECT_EQ(acpi_gbl_osi_data, 0U) << "only a supported answer counts";
	EXPECT_EQ(ask("Module Device"), ~0ULL);
	EXPECT_EQ(acpi_update_interfaces(ACPI_ENABLE_ALL_VENDOR_STRINGS), (acpi_status)AE_OK);
	EXPECT_EQ(ask("Windows 2015"), ~0ULL);
	EXPECT_EQ(acpi_update_interfaces(ACPI_DISABLE_ALL_STRINGS), (acpi_status)AE_OK);
	EXPECT_EQ(ask("Windows 2015"), 0U);
	// This feature string is on by default, so its refusal shows that the switch covers both
	// classes.
	EXPECT_EQ(ask("Extended Address Space Descriptor"), 0U);

	/* Installing a static string that is off turns it on again. */
	EXPECT_EQ(acpi_install_interface("Windows 2015"), (acpi_status)AE_OK);
	EXPECT_EQ(ask("Windows 2015"), ~0ULL);
	EXPECT_EQ(acpi_install_interface("Windows 2015"), (acpi_status)AE_ALREADY_EXISTS);

	/* A static string removed twice; a new one added and removed twice. */
	EXPECT_EQ(acpi_remove_interface("Windows 2015"), (acpi_status)AE_OK);
	EXPECT_EQ(acpi_remove_interface("Windows 2015"), (acpi_status)AE_NOT_EXIST);
	EXPECT_EQ(ask("Windows 2015"), 0U);
	EXPECT_EQ(acpi_install_interface("Korvu Test"), (acpi_status)AE_OK);
	EXPECT_EQ(ask("Korvu Test"), ~0ULL);
	// The 0x0e was left by the Windows 2015 answers above; the refusal after its removal did not
	// clear it either.
	EXPECT_EQ(acpi_gbl_osi_data, 0x0eU) << "a string without a version leaves it";
	EXPECT_EQ(acpi_remove_interface("Korvu Test"), (acpi_status)AE_OK);
	EXPECT_EQ(acpi_remove_interface("Korvu Test"), (acpi_status)AE_NOT_EXIST);
	EXPECT_EQ(ask("Korvu Test"), 0U);
	EXPECT_EQ(acpi_remove_interface("No Such String"), (acpi_status)AE_NOT_EXIST);

	// The cast gives both list elements the type const char *, without which the loop's list type
	// could not be deduced.
	for (const char *bad : {(const char *)nullptr, ""}) {
		EXPECT_EQ(acpi_install_interface(bad), (acpi_status)AE_BAD_PARAMETER);
		EXPECT_EQ(acpi_remove_interface(bad), (acpi_status)AE_BAD_PARAMETER);
	}
}

// The three edits differ in kind: a default-off string turned on, a new string added and a
// default-on string removed. Shutdown has to undo each of them.
TEST_F(Osi, ShutdownRestoresTheDefaults)
{
	EXPECT_EQ(acpi_install_interface("Module Device"), (acpi_status)AE_OK);
	EXPECT_EQ(acpi_install_interface("Korvu Test"), (acpi_status)AE_OK);
	EXPECT_EQ(acpi_remove_interface("Windows 2000"), (acpi_status)AE_OK);
	EXPECT_EQ(ask("Module Device"), ~0ULL);

	acpi_terminate();
	// The method goes with the namespace, so it is loaded again before asking.
	ASSERT_EQ(load(method("Q___", 1, ret(b({0x5c}) + "_OSI" + arg(0)))), (acpi_status)AE_OK);
	EXPECT_EQ(ask("Module Device"), 0U);
	EXPECT_EQ(ask("Korvu Test"), 0U);
	EXPECT_EQ(ask("Windows 2000"), ~0ULL);
}

// The handler gets no context argument, so its record has to be a global. Names are kept as
// std::string copies and do not depend on the caller's buffer.
std::vector<std::pair<std::string, u32>> g_queries;

u32 answer_all(const char *name, u32 supported)
{
	g_queries.push_back({name, supported});
	return 1;
}

u32 answer_none(const char *, u32) { return 0; }

TEST_F(Osi, TheHandlerSeesEveryQueryAndMayForceSupport)
{
	g_queries.clear();
	ASSERT_EQ(acpi_install_interface_handler(answer_all), (acpi_status)AE_OK);
	// The refused install leaves the first handler in place: the next query answers ~0, where
	// answer_none would have left it at 0.
	EXPECT_EQ(acpi_install_interface_handler(answer_none), (acpi_status)AE_ALREADY_EXISTS);
	EXPECT_EQ(ask("Not Listed"), ~0ULL);
	EXPECT_EQ(ask("Windows 2001"), ~0ULL);
	// The handler runs after the list lookup and is given its result, 0 for the unlisted string
	// and ~0 for the listed one.
	EXPECT_EQ(g_queries, (std::vector<std::pair<std::string, u32>>{{"Not Listed", 0}, {"Windows 2001", ~0U}}));

	/* A null handler removes the current one. */
	ASSERT_EQ(acpi_install_interface_handler(nullptr), (acpi_status)AE_OK);
	ASSERT_EQ(acpi_install_interface_handler(answer_none), (acpi_status)AE_OK);
	EXPECT_EQ(ask("Not Listed"), 0U);
	EXPECT_EQ(ask("Windows 2001"), ~0ULL) << "a handler cannot refuse";
}

TEST_F(Osi, WithoutTheMethodOsiIsNotThere)
{
	// SetUp has already loaded a namespace with \_OSI in it, so that one is shut down before the
	// flag is cleared and an empty table loaded.
	acpi_terminate();
	acpi_gbl_create_osi_method = 0;
	ASSERT_EQ(load(bytes()), (acpi_status)AE_OK);
	EXPECT_EQ(eval("\\_OSI"), (acpi_status)AE_NOT_FOUND);
}

/* "acpi_osi=" options, applied in order once the list exists. */
TEST_F(Osi, StartUpOptionsEditTheList)
{
	// The order matters. Korvu Test is added and Windows 2001 removed, then the bare ! turns all
	// vendor strings off, the added one included. Windows 2015 comes after it and so ends up on;
	// placed before the !, it would be off too.
	char cmdline[] = "acpi_osi=\"Korvu Test\" acpi_osi=\"!Windows 2001\" acpi_osi=! acpi_osi=\"Windows 2015\"";
	// The capture starts before the options are applied, so that it holds the lines they log.
	LogCapture log;

	parse_early_options(cmdline);
	acpi_osi_init();
	EXPECT_EQ(ask("Korvu Test"), 0U) << "added, then off with the vendor strings";
	EXPECT_EQ(ask("Windows 2001"), 0U);
	EXPECT_EQ(ask("Windows 2000"), 0U) << "vendor strings off";
	EXPECT_EQ(ask("Extended Address Space Descriptor"), ~0ULL) << "feature strings stay";
	EXPECT_EQ(ask("Windows 2015"), ~0ULL) << "and one back on";
	EXPECT_NE(log.text().find("ACPI: _OSI string added: Korvu Test"), std::string::npos) << log.text();
	EXPECT_NE(log.text().find("ACPI: _OSI string removed: Windows 2001"), std::string::npos) << log.text();
	EXPECT_NE(log.text().find("ACPI: _OSI vendor strings off"), std::string::npos) << log.text();

	// An empty value clears the create flag during parsing, with no acpi_osi_init() call. TearDown
	// sets it back.
	char empty[] = "acpi_osi=";
	parse_early_options(empty);
	EXPECT_EQ(acpi_gbl_create_osi_method, 0);
}

} // namespace osi_test
