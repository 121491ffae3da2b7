// Mount-parameter tables: key lookup (flags, negation with "no", rows of
// both kinds), each value type's conversion and refusals, and the messages
// the requester reads from the log.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <korvu/errno.h>
#include <korvu/fs_parser.h>
#include <korvu/slab.h>

namespace fs_parser_test {

namespace {

// Parses mount parameters against one table and checks three things: the row found, the converted
// value and the log text. The parsing tests go through parse_flag or parse_string, which build an
// fs_parameter, call __fs_parse with the fixture's log and result, and return what it returned.
// These enumerators are the ids of the rows; they start at 0, so a negative return can only be an
// error.
enum Opt { kAcl, kMode, kSize, kOffset, kBig, kFlavour, kName, kEmpty, kFd, kUid, kGid, kSync, kSyncVal, kOld, kHex, kDec, kOct, kOn };

// The empty row ends the table, as no length goes with it. The values differ from the positions,
// so a result of 7 for "sour" must come from the row itself.
const struct constant_table flavours[] = {{"sweet", 3}, {"sour", 7}, {}};

// Rows are matched by key and by kind, which lets "sync" stand here twice. "old" has no type
// function and therefore counts as a flag. "dec" carries 10 as its data, which fixes the base,
// while the plain u32 rows let the prefix choose it. The empty row ends the search.
const struct fs_parameter_spec spec[] = {
	fsparam_flag_no("acl", kAcl),
	fsparam_u32oct("mode", kMode),
	fsparam_u32("size", kSize),
	fsparam_s32("offset", kOffset),
	fsparam_u64("big", kBig),
	fsparam_enum("flavour", kFlavour, flavours),
	fsparam_string("name", kName),
	fsparam_string_empty("empty", kEmpty),
	fsparam_fd("fd", kFd),
	fsparam_uid("uid", kUid),
	fsparam_gid("gid", kGid),
	fsparam_flag("sync", kSync),
	fsparam_u32("sync", kSyncVal),
	__fsparam(NULL, "old", kOld, fs_param_deprecated, NULL),
	fsparam_u32hex("hex", kHex),
	__fsparam(fs_param_is_u32, "dec", kDec, 0, (void *)10),
	fsparam_bool("on", kOn),
	{},
};

class FsParserTest : public ::testing::Test {
protected:
	struct fc_log log_ = {};
	// Points into the fixture, so log_ may be reassigned in place but must not move.
	struct p_log plog_ = {"tfs", &log_};
	struct fs_parse_result result_ = {};
	// Backs param.string during a parse; the next parse_string overwrites it.
	std::string str_;

	void TearDown() override
	{
		// need_free has one bit per slot. Only marked slots own their text; the others must not be
		// passed to kfree.
		for (unsigned i = 0; i < 8; i++)
			if (log_.need_free & (1U << i))
				kfree(log_.buffer[i]);
	}

	int parse_flag(const char *key)
	{
		struct fs_parameter param = {};
		param.key = key;
		param.type = fs_value_is_flag;
		return __fs_parse(&plog_, spec, &param, &result_);
	}

	// The value is copied into str_ because the parameter needs a writable string. The size leaves
	// out the closing NUL.
	int parse_string(const char *key, const char *value)
	{
		str_ = value;
		struct fs_parameter param = {};
		param.key = key;
		param.type = fs_value_is_string;
		param.string = str_.data();
		param.size = str_.size();
		return __fs_parse(&plog_, spec, &param, &result_);
	}

	std::vector<std::string> messages() const
	{
		std::vector<std::string> out;
		// head and tail count on without being reduced, and only the index is masked to the 8
		// slots. The counter is a u8 so that it wraps as they do: from tail 254 to head 1 it reads
		// slots 6, 7 and 0.
		for (u8 i = log_.tail; i != log_.head; i++)
			out.emplace_back(log_.buffer[i & 7]);
		return out;
	}
};

TEST_F(FsParserTest, NegatedFlagMatchesOnlyAsAFlag)
{
	EXPECT_EQ(parse_flag("acl"), kAcl);
	EXPECT_FALSE(result_.negated);
	EXPECT_TRUE(result_.boolean);

	EXPECT_EQ(parse_flag("noacl"), kAcl);
	EXPECT_TRUE(result_.negated);
	EXPECT_FALSE(result_.boolean);

	// With a value, "noacl" names no row; "no" alone is its own key.
	EXPECT_EQ(parse_string("noacl", "1"), -ENOPARAM);
	EXPECT_EQ(parse_flag("no"), -ENOPARAM);
	// Negation needs the row's permission.
	EXPECT_EQ(parse_flag("nosync"), -ENOPARAM);
	EXPECT_EQ(parse_flag("unknown"), -ENOPARAM);
	// -ENOPARAM means only that no row fits, and it leaves no message.
	EXPECT_TRUE(messages().empty());
}

TEST_F(FsParserTest, KeyWithFlagAndValuedRowsPicksByKind)
{
	EXPECT_EQ(parse_flag("sync"), kSync);
	EXPECT_TRUE(result_.boolean);
	EXPECT_EQ(parse_string("sync", "5"), kSyncVal);
	EXPECT_EQ(result_.uint_32, 5u);
}

TEST_F(FsParserTest, FlagGivenAValueIsRefused)
{
	// "acl" has a flag row and no valued one, so the key is known and the value is the error:
	// -EINVAL with a message, unlike the silent -ENOPARAM for "noacl" with a value.
	EXPECT_EQ(parse_string("acl", "x"), -EINVAL);
	EXPECT_EQ(messages(), std::vector<std::string>{"e tfs: Unexpected value for 'acl'\n"});
}

TEST_F(FsParserTest, ValuedRowGivenAsFlagIsBadValue)
{
	// The key matches, but a flag carries no text to convert.
	EXPECT_EQ(parse_flag("size"), -EINVAL);
	EXPECT_EQ(messages(), std::vector<std::string>{"e tfs: Bad value for 'size'\n"});
}

TEST_F(FsParserTest, DeprecatedRowWarnsAndMatches)
{
	EXPECT_EQ(parse_flag("old"), kOld);
	EXPECT_EQ(messages(), std::vector<std::string>{"w tfs: Deprecated parameter 'old'\n"});
}

TEST_F(FsParserTest, ResultIsZeroedBeforeEachParse)
{
	// Sets all 64 bits first. The second parse yields false, so a nonzero uint_64 afterwards could
	// only be left over from this one.
	ASSERT_EQ(parse_string("big", "0xffffffffffffffff"), kBig);
	ASSERT_EQ(parse_string("on", "no"), kOn);
	EXPECT_EQ(result_.uint_64, 0u);
}

// ret is the row id on success or the errno on refusal; want is not looked at for a refusal.
struct ValueCase {
	const char *key;
	const char *value;
	int ret;
	unsigned long long want; // compared with the row's result field
};

// Each conversion: accepted texts, automatic and fixed bases, empty values
// and the refusals.
const ValueCase value_cases[] = {
	{"size", "0x10", kSize, 16},
	{"size", "010", kSize, 8},
	{"size", "4294967295", kSize, 4294967295u},
	{"size", "4294967296", -EINVAL, 0},
	{"size", "-1", -EINVAL, 0},
	{"size", "", -EINVAL, 0},
	{"size", "12k", -EINVAL, 0},
	{"dec", "0x10", -EINVAL, 0},
	{"dec", "010", kDec, 10},
	{"mode", "755", kMode, 0755},
	{"mode", "8", -EINVAL, 0},
	{"hex", "ff", kHex, 0xff},
	{"offset", "-5", kOffset, (unsigned long long)-5},
	{"offset", "0x7fffffff", kOffset, 0x7fffffff},
	{"offset", "2147483648", -EINVAL, 0},
	{"big", "18446744073709551615", kBig, ~0ULL},
	{"big", "18446744073709551616", -EINVAL, 0},
	{"flavour", "sour", kFlavour, 7},
	{"flavour", "Sour", -EINVAL, 0},
	{"flavour", "", -EINVAL, 0},
	{"name", "x", kName, 0},
	{"name", "", -EINVAL, 0},
	{"empty", "", kEmpty, 0},
	{"fd", "3", kFd, 3},
	{"fd", "2147483647", kFd, 2147483647},
	{"fd", "2147483648", -EINVAL, 0},
	{"fd", "", -EINVAL, 0},
	{"uid", "1000", kUid, 1000},
	{"gid", "0x10", kGid, 16},
	{"on", "yes", kOn, 1},
	{"on", "1", kOn, 1},
	{"on", "false", kOn, 0},
	{"on", "True", -EINVAL, 0},
	{"on", "on", -EINVAL, 0},
};

TEST_F(FsParserTest, ValueConversions)
{
	for (const ValueCase &c : value_cases) {
		SCOPED_TRACE(std::string(c.key) + "=" + c.value);
		log_ = {};
		int ret = parse_string(c.key, c.value);
		// Stops the test on a mismatch, because ret picks the result field to read below.
		ASSERT_EQ(ret, c.ret);
		if (ret < 0) {
			EXPECT_EQ(messages(),
				  std::vector<std::string>{std::string("e tfs: Bad value for '") + c.key + "'\n"});
			continue;
		}
		unsigned long long got;
		switch (ret) {
		case kBig:
			got = result_.uint_64;
			break;
		case kOffset:
			// Widened through a signed type, so -5 keeps its sign and equals the (unsigned long
			// long)-5 in the table.
			got = (unsigned long long)(long long)result_.int_32;
			break;
		case kOn:
			got = result_.boolean;
			break;
		case kUid:
			got = result_.uid.val;
			break;
		case kGid:
			got = result_.gid.val;
			break;
		// Covers the u32, enum and descriptor rows. The string rows land here too and expect the 0
		// of a zeroed result.
		default:
			got = result_.uint_32;
		}
		EXPECT_EQ(got, c.want);
		EXPECT_TRUE(messages().empty());
	}
}

TEST_F(FsParserTest, MalformedIdIsReportedByBothSteps)
{
	// "bob" fails in the number conversion, which logs, and then in the id step built on it, which
	// logs the same text again.
	EXPECT_EQ(parse_string("uid", "bob"), -EINVAL);
	EXPECT_EQ(messages(), (std::vector<std::string>{"e tfs: Bad value for 'uid'\n",
							"e tfs: Bad value for 'uid'\n"}));
}

TEST_F(FsParserTest, LookupConstantIsExact)
{
	// The last argument is what a miss returns; -1 cannot be mistaken for the 0 that "no" stands
	// for.
	EXPECT_EQ(lookup_constant(bool_names, "yes", -1), 1);
	EXPECT_EQ(lookup_constant(bool_names, "no", -1), 0);
	EXPECT_EQ(lookup_constant(bool_names, "ye", -1), -1);
	EXPECT_EQ(lookup_constant(bool_names, "YES", -1), -1);
}

} // namespace

} // namespace fs_parser_test
