// Sysctl value handlers: what a write of given text stores and consumes,
// what a read produces, and the write-position rule.
#include <gtest/gtest.h>

#include <korvu/bitmap.h>
#include <korvu/errno.h>
#include <korvu/jiffies.h>
#include <korvu/sysctl.h>

#include <host/log_capture.h>

namespace sysctl_test {

namespace {

// What a write left behind: the handler's return value, plus its length and position arguments as
// they stood after the call.
struct Result {
	int ret;
	size_t len;
	loff_t pos;
};

// Writes text through the handler at pos.
Result write_text(proc_handler *handler, struct ctl_table *table, const std::string &text, loff_t pos = 0)
{
	std::string buffer = text;
	size_t len = text.size();
	// The 1 selects a write, where read_text passes 0. len and pos go in as the request and come
	// back as the outcome, so tests can check how much was consumed and where the position ended.
	int ret = handler(table, 1, buffer.data(), &len, &pos);

	return {ret, len, pos};
}

// Reads through the handler with room bytes of room; the text produced.
std::string read_text(proc_handler *handler, struct ctl_table *table, size_t room = 256, loff_t pos = 0)
{
	// The buffer starts full of NULs at its full size; on return len holds the bytes produced, and
	// the resize cuts the rest. A failing read is reported as a non-fatal failure, so the caller
	// still gets a string to compare.
	std::string buffer(room, '\0');
	size_t len = room;

	EXPECT_EQ(handler(table, 0, buffer.data(), &len, &pos), 0);
	buffer.resize(len);
	return buffer;
}

class SysctlTest : public ::testing::Test {
protected:
	// The initialiser runs when the fixture is built, before the test body can change the global
	// mode. TearDown puts the mode back even when a fatal assertion ends the body early, so no
	// test inherits another's mode.
	int saved_mode = sysctl_writes_strict;

	void TearDown() override { sysctl_writes_strict = saved_mode; }
};

TEST_F(SysctlTest, IntegerWritesStoreWhatTheyParse)
{
	// With room for a single int, "1 2 3" stores 1 and consumes 2 bytes: the digit and the space
	// after it. "  7\n" consumes all 4, blanks and newline included. The prefixes choose the base:
	// "0x10" is 16 and "010" is 8.
	const struct {
		const char *text;
		int ret;
		int value;
		size_t consumed;
	} cases[] = {
		{"1 2 3", 0, 1, 2},
		{"  7\n", 0, 7, 4},
		{"\n", -EINVAL, 99, 0},
		{"", 0, 99, 0}, /* an empty write finds the end of the file */
		{"0x10", 0, 16, 4},
		{"010", 0, 8, 3},
		{"-0", 0, 0, 2},
		{"-", -EINVAL, 99, 0},
		{"2147483647", 0, 2147483647, 10},
		{"2147483648", -EINVAL, 99, 0},
		{"-2147483648", 0, INT_MIN, 11},
		{"000000000000000000001", -EINVAL, 99, 0}, /* too long to tell where it ends */
		{"00000000000000000001", 0, 1, 20},
		{"12abc", -EINVAL, 99, 0},
		{"abc", -EINVAL, 99, 0},
		{"5\t", 0, 5, 2},
	};

	for (const auto &c : cases) {
		// No row parses to 99, so finding it afterwards means nothing was stored.
		int value = 99;
		struct ctl_table table = {.procname = "value", .data = &value, .maxlen = sizeof(int), .mode = 0644};
		Result r = write_text(proc_dointvec, &table, c.text);

		EXPECT_EQ(r.ret, c.ret) << '"' << c.text << '"';
		EXPECT_EQ(value, c.value) << '"' << c.text << '"';
		// Length and position are compared only for writes that succeed; the consumed column of a
		// failing row is just a filler. Each write starts at 0, so the final position equals the
		// bytes consumed.
		if (!c.ret) {
			EXPECT_EQ(r.len, c.consumed) << '"' << c.text << '"';
			EXPECT_EQ(r.pos, (loff_t)c.consumed) << '"' << c.text << '"';
		}
	}
}

TEST_F(SysctlTest, AVectorIsWrittenAndReadElementByElement)
{
	int values[3] = {9, 9, 9};
	struct ctl_table table = {.procname = "vector", .data = values, .maxlen = sizeof(values), .mode = 0644};

	/* A bad element stops the write; those before it stay written. */
	Result r = write_text(proc_dointvec, &table, "4 -5 x 6");
	// 4 and -5 are stored before "x" fails the third element, which keeps its 9; the 6 is never
	// reached.
	EXPECT_EQ(r.ret, -EINVAL);
	EXPECT_EQ(values[0], 4);
	EXPECT_EQ(values[1], -5);
	EXPECT_EQ(values[2], 9);

	EXPECT_EQ(read_text(proc_dointvec, &table), "4\t-5\t9\n");
	/* A read at a non-zero position is the end of the file. */
	EXPECT_EQ(read_text(proc_dointvec, &table, 256, 3), "");
	/* Without room for the newline, the numbers come cut. */
	EXPECT_EQ(read_text(proc_dointvec, &table, 4), "4\t-5");
}

TEST_F(SysctlTest, BoundsRefuseValuesOutside)
{
	// Both bounds point at the same variable, so 1 is the only value accepted: "0" and "-1" fall
	// below it and "2" above.
	int value = 1, one = 1;
	struct ctl_table table = {.procname = "modules_disabled", .data = &value, .maxlen = sizeof(int),
				  .mode = 0644, .extra1 = &one, .extra2 = &one};

	for (const char *text : {"0", "2", "-1"}) {
		EXPECT_EQ(write_text(proc_dointvec_minmax, &table, text).ret, -EINVAL) << text;
		EXPECT_EQ(value, 1);
	}
	EXPECT_EQ(write_text(proc_dointvec_minmax, &table, "1").ret, 0);

	/* A missing bound does not limit. */
	table.extra2 = nullptr;
	// The lower bound of 1 still applies; only the upper limit is gone, so 1000 passes.
	EXPECT_EQ(write_text(proc_dointvec_minmax, &table, "1000").ret, 0);
	EXPECT_EQ(value, 1000);
}

TEST_F(SysctlTest, TheWritePositionRuleFollowsTheMode)
{
	int value = 1;
	struct ctl_table table = {.procname = "positioned", .data = &value, .maxlen = sizeof(int), .mode = 0644};

	sysctl_writes_strict = SYSCTL_WRITES_STRICT;
	// In strict mode a numeric write past position 0 reports success and moves the position by its
	// length, 3 + 1 = 4, but stores nothing.
	Result r = write_text(proc_dointvec, &table, "5", 3);
	EXPECT_EQ(r.ret, 0);
	EXPECT_EQ(r.pos, 4);
	EXPECT_EQ(value, 1);

	// Warn mode stores the value despite the position. The log capture has to exist before the
	// first of these writes to catch its message.
	sysctl_writes_strict = SYSCTL_WRITES_WARN;
	LogCapture log;
	EXPECT_EQ(write_text(proc_dointvec, &table, "5", 3).ret, 0);
	EXPECT_EQ(value, 5);
	EXPECT_EQ(write_text(proc_dointvec, &table, "6", 3).ret, 0);
	EXPECT_EQ(value, 6);
	const std::string &text = log.text();
	// Two writes must give one message. The second search starts one character past the first hit,
	// so it would find a repeat; npos means there was none.
	size_t first = text.find("when file position was not 0!");
	EXPECT_NE(first, std::string::npos);
	EXPECT_EQ(text.find("when file position was not 0!", first + 1), std::string::npos);

	sysctl_writes_strict = SYSCTL_WRITES_LEGACY;
	EXPECT_EQ(write_text(proc_dointvec, &table, "7", 3).ret, 0);
	EXPECT_EQ(value, 7);
}

TEST_F(SysctlTest, UnsignedEntriesTakeOneValueInRange)
{
	const struct {
		const char *text;
		int ret;
		unsigned int value;
	} cases[] = {
		{"4294967295", 0, 4294967295u},
		{"4294967296", -EINVAL, 3},
		{"-1", -EINVAL, 3},
		{"  ", -EINVAL, 3},
		{"12\n", 0, 12},
	};

	for (const auto &c : cases) {
		// 3 marks an untouched value, as no row parses to it.
		unsigned int value = 3;
		struct ctl_table table = {.procname = "u", .data = &value, .maxlen = sizeof(value), .mode = 0644};
		Result r = write_text(proc_douintvec, &table, c.text);

		EXPECT_EQ(r.ret, c.ret) << c.text;
		EXPECT_EQ(value, c.value) << c.text;
		if (!c.ret) {
			/* The whole write counts as consumed. */
			EXPECT_EQ(r.len, strlen(c.text));
			// Unlike proc_dointvec, this handler leaves the position where it was.
			EXPECT_EQ(r.pos, 0);
		}
	}

	// "1" is a valid number, so the refusal comes from maxlen covering two elements instead of
	// one.
	unsigned int pair[2] = {};
	struct ctl_table vector = {.procname = "pair", .data = pair, .maxlen = sizeof(pair), .mode = 0644};
	EXPECT_EQ(write_text(proc_douintvec, &vector, "1").ret, -EINVAL);

	u8 byte = 0;
	// The bounds are unsigned int although the entry itself is one byte wide. They are inclusive:
	// 9 is refused and 20 accepted.
	unsigned int low = 10, high = 20;
	struct ctl_table small = {.procname = "byte", .data = &byte, .maxlen = 1, .mode = 0644,
				  .extra1 = &low, .extra2 = &high};
	EXPECT_EQ(write_text(proc_dou8vec_minmax, &small, "9").ret, -EINVAL);
	EXPECT_EQ(write_text(proc_dou8vec_minmax, &small, "20").ret, 0);
	EXPECT_EQ(byte, 20);
	// Without explicit bounds the width of the byte still limits the value: 256 is refused and the
	// earlier 20 stays.
	small.extra1 = small.extra2 = nullptr;
	EXPECT_EQ(write_text(proc_dou8vec_minmax, &small, "256").ret, -EINVAL);
	EXPECT_EQ(read_text(proc_dou8vec_minmax, &small), "20\n");
}

TEST_F(SysctlTest, TimeEntriesConvertBetweenUnitsAndJiffies)
{
	int value = 0;
	struct ctl_table table = {.procname = "t", .data = &value, .maxlen = sizeof(int), .mode = 0644};

	EXPECT_EQ(write_text(proc_dointvec_jiffies, &table, "3").ret, 0);
	EXPECT_EQ(value, 3 * HZ);
	EXPECT_EQ(read_text(proc_dointvec_jiffies, &table), "3\n");
	// The product with HZ has to fit an int. With HZ at 250, 8589935 * 250 = 2147483750, which
	// exceeds 2147483647.
	EXPECT_EQ(write_text(proc_dointvec_jiffies, &table, "8589935").ret, -EINVAL);
	EXPECT_EQ(write_text(proc_dointvec_jiffies, &table, "-2").ret, 0);
	EXPECT_EQ(value, -2 * HZ);

	EXPECT_EQ(write_text(proc_dointvec_ms_jiffies, &table, "10").ret, 0);
	EXPECT_EQ(value, (int)msecs_to_jiffies(10));
	EXPECT_EQ(write_text(proc_dointvec_ms_jiffies, &table, "2147483648").ret, -EINVAL);

	// This handler counts 100 units to the second, so 200 becomes two seconds of jiffies and reads
	// back as 200.
	EXPECT_EQ(write_text(proc_dointvec_userhz_jiffies, &table, "200").ret, 0);
	EXPECT_EQ(value, 2 * HZ);
	EXPECT_EQ(read_text(proc_dointvec_userhz_jiffies, &table), "200\n");

	unsigned long ms = 0;
	struct ctl_table longs = {.procname = "ms", .data = &ms, .maxlen = sizeof(ms), .mode = 0644};
	EXPECT_EQ(write_text(proc_doulongvec_ms_jiffies_minmax, &longs, "1000").ret, 0);
	EXPECT_EQ(ms, (unsigned long)HZ);
	EXPECT_EQ(read_text(proc_doulongvec_ms_jiffies_minmax, &longs), "1000\n");
}

TEST_F(SysctlTest, UnsignedLongVectorsHaveBounds)
{
	unsigned long values[2] = {}, min = 2, max = 10;
	struct ctl_table table = {.procname = "ul", .data = values, .maxlen = sizeof(values), .mode = 0644,
				  .extra1 = &min, .extra2 = &max};

	EXPECT_EQ(write_text(proc_doulongvec_minmax, &table, "3 4\n").ret, 0);
	EXPECT_EQ(values[0], 3u);
	EXPECT_EQ(values[1], 4u);
	// 5 is within 2 to 10 and is stored before 11 fails, so a refused write can still change the
	// leading elements. The later "-3" changes nothing, as the final read shows.
	EXPECT_EQ(write_text(proc_doulongvec_minmax, &table, "5 11").ret, -EINVAL);
	EXPECT_EQ(values[0], 5u);
	EXPECT_EQ(values[1], 4u);
	EXPECT_EQ(write_text(proc_doulongvec_minmax, &table, "-3").ret, -EINVAL);
	EXPECT_EQ(read_text(proc_doulongvec_minmax, &table), "5\t4\n");
}

TEST_F(SysctlTest, StringsAreCutAndAppendedInStrictMode)
{
	char value[8] = "";
	struct ctl_table table = {.procname = "s", .data = value, .maxlen = sizeof(value), .mode = 0644};

	sysctl_writes_strict = SYSCTL_WRITES_STRICT;
	// Eight bytes hold seven characters and the terminator, so the excess is dropped without an
	// error.
	EXPECT_EQ(write_text(proc_dostring, &table, "abcdefghij").ret, 0);
	EXPECT_STREQ(value, "abcdefg");
	EXPECT_EQ(read_text(proc_dostring, &table), "abcdefg\n");

	EXPECT_EQ(write_text(proc_dostring, &table, "abc").ret, 0);
	// Position 3 is the end of "abc", so the text is appended and the position becomes 6. Position
	// 10 lies beyond the string, so that write changes neither the value nor the position.
	Result r = write_text(proc_dostring, &table, "def", 3);
	EXPECT_EQ(r.ret, 0);
	EXPECT_EQ(r.pos, 6);
	EXPECT_STREQ(value, "abcdef");
	r = write_text(proc_dostring, &table, "xyz", 10);
	EXPECT_EQ(r.pos, 10);
	EXPECT_STREQ(value, "abcdef");

	/* A newline ends the value; other modes write from the start. */
	sysctl_writes_strict = SYSCTL_WRITES_LEGACY;
	EXPECT_EQ(write_text(proc_dostring, &table, "hi\nthere", 4).ret, 0);
	EXPECT_STREQ(value, "hi");
	// String reads honour the position: starting at 1 skips the "h". The integer vectors give
	// nothing at a non-zero position.
	EXPECT_EQ(read_text(proc_dostring, &table, 256, 1), "i\n");
}

TEST_F(SysctlTest, BooleansStoreWhetherTheValueIsNonZero)
{
	bool value = false;
	struct ctl_table table = {.procname = "b", .data = &value, .maxlen = sizeof(bool), .mode = 0644};

	EXPECT_EQ(write_text(proc_dobool, &table, "5").ret, 0);
	EXPECT_TRUE(value);
	EXPECT_EQ(read_text(proc_dobool, &table), "1\n");
	EXPECT_EQ(write_text(proc_dobool, &table, "0").ret, 0);
	EXPECT_FALSE(value);
	// The handler insists on a maxlen of exactly one bool, so the same variable is refused once
	// the table claims an int.
	table.maxlen = sizeof(int);
	EXPECT_EQ(write_text(proc_dobool, &table, "1").ret, -EINVAL);
}

TEST_F(SysctlTest, ABitmapReadsBackAsRanges)
{
	// The table's data is the address of the bitmap pointer, not the bitmap itself, and maxlen
	// counts bits, so the valid bits are 0 to 15.
	unsigned long *bits = bitmap_zalloc(16, GFP_KERNEL);
	struct ctl_table table = {.procname = "bitmap", .data = &bits, .maxlen = 16, .mode = 0644};

	ASSERT_NE(bits, nullptr);
	Result r = write_text(proc_do_large_bitmap, &table, "1-3,5\n");
	EXPECT_EQ(r.ret, 0);
	EXPECT_EQ(r.len, 6u);
	EXPECT_EQ(read_text(proc_do_large_bitmap, &table), "1-3,5\n");

	// 16 is one past the last bit and "3-1" runs backwards. Neither refusal disturbs the bits
	// already set.
	EXPECT_EQ(write_text(proc_do_large_bitmap, &table, "16\n").ret, -EINVAL);
	EXPECT_EQ(write_text(proc_do_large_bitmap, &table, "3-1\n").ret, -EINVAL);
	EXPECT_EQ(read_text(proc_do_large_bitmap, &table), "1-3,5\n");

	/* A later part of a write adds to what the first part set. */
	EXPECT_EQ(write_text(proc_do_large_bitmap, &table, "9", 6).ret, 0);
	EXPECT_EQ(read_text(proc_do_large_bitmap, &table), "1-3,5,9\n");
	// Back at position 0 a write replaces the whole bitmap, so 1-3, 5 and 9 are gone.
	EXPECT_EQ(write_text(proc_do_large_bitmap, &table, "0,15").ret, 0);
	EXPECT_EQ(read_text(proc_do_large_bitmap, &table), "0,15\n");
	bitmap_free(bits);
}

// The base tables: every entry reads back its variable, and the bounds of
// the bounded ones are wired to the right limits.
const struct ctl_table *base_entry(const char *name)
{
	// kern_table is searched first and the first match wins; the uniqueness test below relies on
	// this.
	for (size_t i = 0; i < kern_table_size; i++)
		if (!strcmp(kern_table[i].procname, name))
			return &kern_table[i];
	for (size_t i = 0; i < vm_table_size; i++)
		if (!strcmp(vm_table[i].procname, name))
			return &vm_table[i];
	return nullptr;
}

TEST_F(SysctlTest, BaseTableBoundsRefuseValuesOutside)
{
	// Each entry named here must hold an int, because the loop saves and restores its data through
	// an int pointer.
	const struct {
		const char *name;
		const char *refused, *accepted;
	} cases[] = {
		{"sysctl_writes_strict", "2", "-1"},
		{"overflowuid", "65536", "65535"},
		{"overflowgid", "-1", "0"},
		{"pid_max", "300", "301"},
		{"panic_on_warn", "2", "0"},
		{"max_map_count", "-1", "65530"},
	};

	for (const auto &c : cases) {
		const struct ctl_table *entry = base_entry(c.name);

		ASSERT_NE(entry, nullptr) << c.name;
		// Only the table entry is copied. Its data pointer still leads to the live variable, which
		// is why the value is saved first and put back after the accepted write.
		struct ctl_table copy = *entry;
		int saved = *(int *)entry->data;

		EXPECT_EQ(write_text(copy.proc_handler, &copy, c.refused).ret, -EINVAL) << c.name;
		EXPECT_EQ(*(int *)entry->data, saved) << c.name;
		EXPECT_EQ(write_text(copy.proc_handler, &copy, c.accepted).ret, 0) << c.name;
		EXPECT_EQ(read_text(copy.proc_handler, &copy), std::string(c.accepted) + "\n") << c.name;
		*(int *)entry->data = saved;
	}
}

TEST_F(SysctlTest, BaseTableEntriesAreUnique)
{
	// The comparison is by address: a repeated name finds the earlier entry, so the later one
	// fails. The second loop also catches a vm_table name that kern_table already uses.
	for (size_t i = 0; i < kern_table_size; i++)
		EXPECT_EQ(base_entry(kern_table[i].procname), &kern_table[i]) << kern_table[i].procname;
	for (size_t i = 0; i < vm_table_size; i++)
		EXPECT_EQ(base_entry(vm_table[i].procname), &vm_table[i]) << vm_table[i].procname;
}

} // namespace

} // namespace sysctl_test
