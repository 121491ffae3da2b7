/*
 * Runs command-line text through parse_args() against a table with parameters of many types and
 * checks the variables, the returned result and the log. The Params fixture owns the variables,
 * the table that points at them and the line buffer, so each case starts from zeroed values.
 * parse() turns the three kinds of result into one string, and get() prints a variable through its
 * own operations, which lets a case compare what was written with what is shown. Within one case
 * the values carry over from line to line, and several checks depend on that.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <host/log_capture.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/moduleparam.h>
#include <korvu/panic.h>
#include <korvu/string.h>

namespace params_test {

namespace {

// Parameters of every type, as a component would declare them.
struct Vars {
	unsigned char byte = 0;
	short sh = 0;
	unsigned short ush = 0;
	int i = 0;
	unsigned int ui = 0;
	long l = 0;
	unsigned long ul = 0;
	unsigned long long ull = 0;
	unsigned int hex = 0;
	bool b = false;
	bool enable_only = false;
	bool inv = false;
	int bint = 0;
	char *charp = nullptr;
	// Holds seven characters and the terminator, hence the "7 chars" in the error text.
	char str[8] = {};
	int arr[2] = {};
	// Set by the array operations to the number of elements the last parse stored, not the
	// capacity.
	unsigned int arr_num = 0;
};

class Params : public ::testing::Test {
protected:
	void SetUp() override
	{
		str = {sizeof(v.str), v.str};
		arr = {2, sizeof(int), &v.arr_num, &param_ops_int, v.arr};
		// The fifth value of an entry is its level: -1 throughout except for late, which has 7.
		// The entries late and danger write the same variable as int, so cases read their effect
		// from v.i.
		params = {
			{"byte", nullptr, &param_ops_byte, 0, -1, 0, {.arg = &v.byte}},
			{"short", nullptr, &param_ops_short, 0, -1, 0, {.arg = &v.sh}},
			{"ushort", nullptr, &param_ops_ushort, 0, -1, 0, {.arg = &v.ush}},
			{"int", nullptr, &param_ops_int, 0, -1, 0, {.arg = &v.i}},
			{"uint", nullptr, &param_ops_uint, 0, -1, 0, {.arg = &v.ui}},
			{"long", nullptr, &param_ops_long, 0, -1, 0, {.arg = &v.l}},
			{"ulong", nullptr, &param_ops_ulong, 0, -1, 0, {.arg = &v.ul}},
			{"ullong", nullptr, &param_ops_ullong, 0, -1, 0, {.arg = &v.ull}},
			{"hex", nullptr, &param_ops_hexint, 0, -1, 0, {.arg = &v.hex}},
			{"foo_bar", nullptr, &param_ops_bool, 0, -1, 0, {.arg = &v.b}},
			{"enable_only", nullptr, &param_ops_bool_enable_only, 0, -1, 0, {.arg = &v.enable_only}},
			{"inv", nullptr, &param_ops_invbool, 0, -1, 0, {.arg = &v.inv}},
			{"bint", nullptr, &param_ops_bint, 0, -1, 0, {.arg = &v.bint}},
			{"charp", nullptr, &param_ops_charp, 0, -1, 0, {.arg = &v.charp}},
			{"str", nullptr, &param_ops_string, 0, -1, 0, {.str = &str}},
			{"arr", nullptr, &param_array_ops, 0, -1, 0, {.arr = &arr}},
			{"late", nullptr, &param_ops_int, 0, 7, 0, {.arg = &v.i}},
			{"danger", nullptr, &param_ops_int, 0, -1, KERNEL_PARAM_FL_UNSAFE, {.arg = &v.i}},
		};
	}
	// A charp parameter owns an allocated copy of its text, which has to be released with the
	// fixture.
	void TearDown() override { param_free_charp(&v.charp); }

	// Compares names exactly, without treating dashes as underscores, so callers use the table's
	// spelling. get() uses the result unchecked and needs a name that is in the table.
	const struct kernel_param *find(const char *name)
	{
		for (const auto &p : params)
			if (!strcmp(p.name, name))
				return &p;
		return nullptr;
	}

	// Parses a copy of line; returns what parse_args returned, as text or
	// as an error number.
	std::string parse(const char *line, s16 min = -1, s16 max = -1, parse_unknown_fn unknown = nullptr)
	{
		// The line and its terminator must fit the 256 bytes of buf; the oversized charp case
		// brings its own buffer for that reason.
		strcpy(buf, line);
		char *ret = parse_args("test", buf, params.data(), params.size(), min, max, nullptr, unknown);
		// Null means the whole line was parsed without error and becomes an empty string. An error
		// pointer becomes, for example, "err -34" for -ERANGE, and anything else is the text left
		// after "--".
		if (!ret)
			return "";
		if (IS_ERR(ret))
			return "err " + std::to_string(PTR_ERR(ret));
		return ret;
	}

	std::string get(const char *name)
	{
		char out[4096];
		const struct kernel_param *kp = find(name);
		int n = kp->ops->get(out, kp);
		// The getter returns the length it wrote, newline included, and that count bounds the
		// string.
		return std::string(out, n);
	}

	Vars v;
	struct kparam_string str;
	struct kparam_array arr;
	std::vector<struct kernel_param> params;
	char buf[256];
};

TEST_F(Params, NamesMatchWithDashesOrUnderscoresButWhole)
{
	EXPECT_TRUE(parameq("foo-bar", "foo_bar"));
	EXPECT_TRUE(parameq("foo_bar", "foo-bar"));
	EXPECT_FALSE(parameq("foo", "foo_bar"));
	EXPECT_FALSE(parameq("foo_bar", "foo"));
	// Only the first seven characters count, so the differing x and y at the end do not matter.
	EXPECT_TRUE(parameqn("foo-barx", "foo_bary", 7));

	// A bare name is enough to switch a bool on.
	EXPECT_EQ(parse("foo-bar"), "");
	EXPECT_TRUE(v.b);
}

TEST_F(Params, DoubleDashEndsParsingAndQuotesHoldBlanks)
{
	EXPECT_EQ(parse("int=1 -- ulong=2"), "ulong=2");
	EXPECT_EQ(v.i, 1);
	EXPECT_EQ(v.ul, 0u);

	EXPECT_EQ(parse("charp=\"a b\"  str=\"x y\""), "");
	EXPECT_STREQ(v.charp, "a b");
	EXPECT_STREQ(v.str, "x y");
}

TEST_F(Params, ErrorsAreReportedAndParsingGoesOn)
{
	LogCapture log;

	// Three of the five items fail, and the result is the error of the last one, short=70000. The
	// good items after a failure, int=5 and uint=4, still take effect.
	EXPECT_EQ(parse("nosuch=1 int int=5 short=70000 uint=4"), "err " + std::to_string(-ERANGE));
	EXPECT_EQ(v.i, 5);
	EXPECT_EQ(v.sh, 0);
	EXPECT_EQ(v.ui, 4u);
	const std::string &t = log.text();
	EXPECT_NE(t.find("test: Unknown parameter `nosuch'\n"), std::string::npos);
	// A bare name for a type that needs a value: an empty value in the report.
	EXPECT_NE(t.find("test: `' invalid for parameter `int'\n"), std::string::npos);
	EXPECT_NE(t.find("test: `70000' invalid for parameter `short'\n"), std::string::npos);

	log.clear();
	EXPECT_EQ(parse("str=toolongtext"), "err " + std::to_string(-ENOSPC));
	EXPECT_NE(log.text().find("str: string doesn't fit in 7 chars.\n"), std::string::npos);
	EXPECT_NE(log.text().find("test: `toolongtext' too large for parameter `str'\n"), std::string::npos);
}

TEST_F(Params, LevelsOutsideTheRangeAreIgnoredAndUnknownNamesGoToTheHandler)
{
	// Static because the handler is a lambda without captures, as a plain function pointer
	// requires; it is cleared below since it outlives the case.
	static std::vector<std::string> seen;
	auto handler = [](char *param, char *val, const char *doing, void *arg) {
		seen.push_back(std::string(doing) + ":" + param + "=" + (val ? val : "(none)"));
		return 0;
	};

	seen.clear();
	// The known name late is at level 7, outside -1 to -1, so it is skipped silently: neither
	// stored nor handed to the handler as unknown.
	EXPECT_EQ(parse("late=9 x=1 y", -1, -1, handler), "");
	EXPECT_EQ(v.i, 0);
	EXPECT_EQ(seen, (std::vector<std::string>{"test:x=1", "test:y=(none)"}));

	EXPECT_EQ(parse("late=9", 7, 7), "");
	EXPECT_EQ(v.i, 9);
}

TEST_F(Params, TypedOperationsParseAndPrint)
{
	// The prefix picks the base: -017 is octal and gives -15, 0x10 gives 16. The hex type also
	// accepts decimal 255 and prints it padded to eight characters, 0x included.
	struct {
		const char *line;
		const char *name;
		const char *printed;
	} cases[] = {
		{"byte=255", "byte", "255\n"},
		{"short=-32768", "short", "-32768\n"},
		{"ushort=0xffff", "ushort", "65535\n"},
		{"int=-017", "int", "-15\n"},
		{"uint=4294967295", "uint", "4294967295\n"},
		{"long=-9223372036854775808", "long", "-9223372036854775808\n"},
		{"ulong=18446744073709551615", "ulong", "18446744073709551615\n"},
		{"ullong=0x10", "ullong", "16\n"},
		{"hex=255", "hex", "0x0000ff\n"},
		{"foo_bar=on", "foo_bar", "Y\n"},
		{"foo_bar=n", "foo_bar", "N\n"},
		// Stored negated, shown as given.
		{"inv=1", "inv", "Y\n"},
		{"inv=0", "inv", "N\n"},
		{"bint=yes", "bint", "1\n"},
		{"charp=text", "charp", "text\n"},
		{"str=abc", "str", "abc\n"},
		{"arr=1,2", "arr", "1,2\n"},
	};
	for (const auto &c : cases) {
		EXPECT_EQ(parse(c.line), "") << c.line;
		EXPECT_EQ(get(c.name), c.printed) << c.line;
	}

	// Out of range or malformed: the variable keeps its value.
	struct {
		const char *line;
		const char *name;
		const char *printed;
		int err;
	} bad[] = {
		{"byte=256", "byte", "255\n", -ERANGE},
		{"int=12x", "int", "-15\n", -EINVAL},
		{"foo_bar=maybe", "foo_bar", "N\n", -EINVAL},
		{"uint=-1", "uint", "4294967295\n", -EINVAL},
		{"inv", "inv", "N\n", -EINVAL}, // takes no bare name
	};
	// The expected texts are what the first table left behind: byte 255, int -15, foo_bar off, so
	// the order of its rows matters. A well-formed number that is too big gives -ERANGE, while a
	// sign on an unsigned type counts as malformed and gives -EINVAL.
	for (const auto &c : bad) {
		EXPECT_EQ(parse(c.line), "err " + std::to_string(c.err)) << c.line;
		EXPECT_EQ(get(c.name), c.printed) << c.line;
	}
}

TEST_F(Params, EnableOnlyBoolCannotBeTurnedOff)
{
	// Writing 0 is accepted while the value is still off; once it is on, the same text gives
	// -EROFS.
	EXPECT_EQ(parse("enable_only=0"), "");
	EXPECT_EQ(parse("enable_only"), "");
	EXPECT_TRUE(v.enable_only);
	EXPECT_EQ(parse("enable_only=0"), "err " + std::to_string(-EROFS));
	EXPECT_TRUE(v.enable_only);
}

TEST_F(Params, CharpKeepsItsOwnCopy)
{
	LogCapture log;

	EXPECT_EQ(parse("charp=first"), "");
	char *first = v.charp;
	// "charp=" is six characters long, so buf + 6 is where the value stood in the parsed line.
	EXPECT_NE(first, buf + 6); // not pointing into the command line
	EXPECT_EQ(parse("charp=second"), "");
	EXPECT_STREQ(v.charp, "second");

	std::string line = "charp=" + std::string(1025, 'c');
	// The cut leaves 194 characters of value, which are accepted; the full 1025 below are refused.
	EXPECT_EQ(parse(line.substr(0, 200).c_str()), "");
	char big[1100];
	strcpy(big, line.c_str());
	EXPECT_EQ(PTR_ERR(parse_args("test", big, params.data(), params.size(), -1, -1, nullptr, nullptr)),
		  -ENOSPC);
	EXPECT_NE(log.text().find("charp: string parameter too long\n"), std::string::npos);
}

TEST_F(Params, ArraysStopAtTheirCapacity)
{
	LogCapture log;

	// Elements are stored as they are parsed and not rolled back: the third is refused, but 1 and
	// 2 stay and the count is 2.
	EXPECT_EQ(parse("arr=1,2,3"), "err " + std::to_string(-EINVAL));
	EXPECT_EQ(v.arr[0], 1);
	EXPECT_EQ(v.arr[1], 2);
	EXPECT_EQ(v.arr_num, 2u);
	EXPECT_NE(log.text().find("arr: can only take 2 arguments\n"), std::string::npos);

	EXPECT_EQ(parse("arr=7"), "");
	EXPECT_EQ(v.arr_num, 1u);
	// Printing follows the new count of 1, so the second element of the earlier list no longer
	// shows.
	EXPECT_EQ(get("arr"), "7\n");

	EXPECT_EQ(parse("arr=4,x"), "err " + std::to_string(-EINVAL));
	EXPECT_EQ(v.arr[0], 4);
}

TEST_F(Params, BoundedUnsigned)
{
	const struct kernel_param *kp = find("uint");

	EXPECT_EQ(param_set_uint_minmax("5", kp, 1, 10), 0);
	EXPECT_EQ(v.ui, 5u);
	// A refused value, whether out of bounds or null, leaves the 5 stored before.
	EXPECT_EQ(param_set_uint_minmax("11", kp, 1, 10), -EINVAL);
	EXPECT_EQ(param_set_uint_minmax(nullptr, kp, 1, 10), -EINVAL);
	EXPECT_EQ(v.ui, 5u);
}

TEST_F(Params, UnsafeParameterTaintsTheKernel)
{
	LogCapture log;
	// Params does not look after the taint mask, so this case saves it and restores it itself.
	unsigned long saved = tainted_mask;

	tainted_mask = 0;
	EXPECT_EQ(parse("danger=3"), "");
	EXPECT_EQ(v.i, 3);
	EXPECT_TRUE(test_taint(TAINT_USER));
	EXPECT_NE(log.text().find("Setting dangerous option danger - tainting kernel\n"), std::string::npos);
	tainted_mask = saved;
}

} // namespace

} // namespace params_test
