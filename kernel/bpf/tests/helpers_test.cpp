// The base helpers called as programs call them: string to number over a
// table of inputs, formatted printing over a table of formats (with the
// argument image's limits, a faulting string and the three nesting
// levels), the command name's truncation and padding, and the refusals
// of the per-CPU pointer, namespace-id and cgroup-array helpers.
#include <gtest/gtest.h>

#include <string>

#include <host/user_memory.h>
#include <korvu/bpf.h>
#include <korvu/cpumask.h>
#include <korvu/errno.h>
#include <korvu/sched.h>
#include <korvu/string.h>

namespace bpf_helpers_test {

namespace {

// Helpers take every argument as a u64, so each pointer in these tests is passed through this
// cast.
u64 p(const void *v) { return (u64)(uintptr_t)v; }

// On success ret is the number of bytes consumed, blanks, sign and prefix included; on failure it
// is a negative errno and value is 0.
struct StrtoxCase {
	const char *name;
	std::string in;
	size_t len; // 0: the whole string
	u64 flags;
	bool is_signed;
	s64 ret;
	u64 value;
};

// In the first row two blanks, the minus, "0x" and two digits make 7 bytes. The row with 62 zeros
// before "12" is 64 bytes long: only 63 are read, so the 2 is dropped and the result is 1.
const StrtoxCase strtox_cases[] = {
	{"blanks minus hex base 0", "  -0x10", 0, 0, true, 7, (u64)-16},
	{"lone minus", "-", 0, 0, true, -EINVAL, 0},
	{"blanks only", "   ", 0, 10, true, -EINVAL, 0},
	{"hundred digits", std::string(100, '9'), 0, 10, true, -ERANGE, 0},
	{"first 63 bytes only", std::string(62, '0') + "12", 0, 10, true, 63, 1},
	{"stops at a non-digit", "12abc", 0, 10, true, 2, 12},
	{"bounded by its length", "123", 2, 10, true, 2, 12},
	{"leading zero is octal", "017", 0, 0, true, 3, 15},
	{"base 16 skips its prefix", "0x1f", 0, 16, true, 4, 31},
	{"base 2 refused", "101", 0, 2, true, -EINVAL, 0},
	{"flag above the base refused", "1", 0, 10 | 32, true, -EINVAL, 0},
	{"most negative", "-9223372036854775808", 0, 10, true, 20, (u64)INT64_MIN},
	{"below the most negative", "-9223372036854775809", 0, 10, true, -ERANGE, 0},
	{"above the largest signed", "9223372036854775808", 0, 10, true, -ERANGE, 0},
	{"unsigned minus one", "-1", 0, 10, false, -EINVAL, 0},
	{"unsigned largest", "18446744073709551615", 0, 10, false, 20, UINT64_MAX},
	{"unsigned past the largest", "18446744073709551616", 0, 10, false, -ERANGE, 0},
};

TEST(BpfHelpers, StringToNumber)
{
	for (const StrtoxCase &c : strtox_cases) {
		SCOPED_TRACE(c.name);
		// A non-zero filler, so that the 0 expected of a refused input proves the helper wrote the
		// result even then.
		u64 res = 0x5a5a;
		size_t len = c.len ? c.len : c.in.size();
		u64 ret = (c.is_signed ? bpf_strtol : bpf_strtoul)(p(c.in.data()), len, c.flags, p(&res), 0);

		EXPECT_EQ((s64)ret, c.ret);
		EXPECT_EQ(res, c.value);
	}
	u64 res = 1;
	// A null string with a length and a real string of length zero are both refused.
	EXPECT_EQ((s64)bpf_strtol(0, 4, 0, p(&res), 0), -EINVAL);
	EXPECT_EQ((s64)bpf_strtol(p("12"), 0, 0, p(&res), 0), -EINVAL);
}

// ret counts the terminating NUL and is the full length even when the output is cut: 12345 into 4
// bytes returns 6 and leaves "123". out is compared only when ret is positive.
struct PrintCase {
	const char *name;
	const char *fmt;
	std::vector<u64> args;
	size_t out_size;
	s64 ret;
	const char *out;
};

const char hello[] = "hello";
const u8 ipv4[4] = {10, 0, 2, 15};

const std::vector<PrintCase> print_cases = {
	{"plain text", "abc", {}, 16, 4, "abc"},
	{"integers", "%d %u %x %X %i", {(u64)-5, 7, 255, 255, 3}, 64, 13, "-5 7 ff FF 3"},
	{"long and long long", "%ld %llu %llx", {(u64)-1, UINT64_MAX, 0x1234567890ULL}, 64, 35,
	 "-1 18446744073709551615 1234567890"},
	{"flags and width", "[%5d|%-3d|%05d]", {42, 7, 9}, 32, 18, "[   42|7  |00009]"},
	{"percent", "100%% %d", {1}, 16, 7, "100% 1"},
	{"truncated output", "%d", {12345}, 4, 6, "123"},
	{"string", "<%s>", {p(hello)}, 16, 8, "<hello>"},
	{"character", "%c%c", {'o', 'k'}, 8, 3, "ok"},
	{"address", "%pI4", {p(ipv4)}, 32, 10, "10.0.2.15"},
	{"too few arguments", "%d %s", {1}, 16, -EINVAL, ""},
	{"precision", "%5.2f", {1}, 16, -EINVAL, ""},
	{"unknown conversion", "%q", {1}, 16, -EINVAL, ""},
	{"string glued to a letter", "%sx", {p(hello)}, 16, -EINVAL, ""},
	{"unknown pointer form", "%pQ", {1}, 16, -EINVAL, ""},
	{"control character", "a\tb\x01", {}, 16, -EINVAL, ""},
};

TEST(BpfHelpers, Snprintf)
{
	for (const PrintCase &c : print_cases) {
		SCOPED_TRACE(c.name);
		char out[64];

		// With no zero byte left in the buffer, the string comparison depends on the NUL the
		// helper writes.
		memset(out, 0x7f, sizeof(out));
		u64 ret = bpf_snprintf(p(out), c.out_size, p(c.fmt), c.args.empty() ? 0 : p(c.args.data()),
				       c.args.size() * 8);
		EXPECT_EQ((s64)ret, c.ret);
		if (c.ret > 0)
			EXPECT_STREQ(out, c.out);
	}
	// Three bad argument arrays: 104 bytes is thirteen arguments, one too many; 12 bytes is not a
	// multiple of 8; and a null array comes with a non-zero size.
	u64 args[13] = {};
	EXPECT_EQ((s64)bpf_snprintf(0, 0, p("%d"), p(args), 104), -EINVAL);
	EXPECT_EQ((s64)bpf_snprintf(0, 0, p("%d"), p(args), 12), -EINVAL);
	EXPECT_EQ((s64)bpf_snprintf(0, 0, p("%d"), 0, 8), -EINVAL);
	// A null buffer of size 0 only measures.
	args[0] = 123456;
	EXPECT_EQ((s64)bpf_snprintf(0, 0, p("n=%d"), p(args), 8), 9);
}

TEST(BpfHelpers, SnprintfFaultingStringPrintsEmpty)
{
	static char page[64];
	char out[32];
	u64 args[2] = {p(page), 5};

	strcpy(page, "unseen");
	u64 ret;
	{
		// The string is filled before the window opens, and the inner scope closes it before the
		// results are checked. The unreadable string counts as empty and the number after it still
		// prints: "[] 5" and its NUL make 5.
		UserFaultWindow window(page, sizeof(page));

		ret = bpf_snprintf(p(out), sizeof(out), p("[%s] %d"), p(args), sizeof(args));
	}
	EXPECT_EQ((s64)ret, 5);
	EXPECT_STREQ(out, "[] 5");
}

// Twelve strings of 40 bytes fit the 512-byte argument image; of 64
// bytes they do not.
TEST(BpfHelpers, ArgumentImageFull)
{
	static char s[40];
	u64 args[12];

	// The last byte stays zero from static storage and ends the string, so each one prints 39
	// characters but takes 40 bytes: twelve need 480.
	memset(s, 'a', sizeof(s) - 1);
	for (u64 &a : args)
		a = p(s);
	EXPECT_EQ((s64)bpf_snprintf(0, 0, p("%s%s%s%s%s%s%s%s%s%s%s%s"), p(args), sizeof(args)), 12 * 39 + 1);
	std::string fmt;
	for (int i = 0; i < 12; i++)
		fmt += "%s";
	struct bpf_bprintf_data data = {.get_bin_args = true};
	static char big[64];
	memset(big, 'b', sizeof(big) - 1);
	for (u64 &a : args)
		a = p(big);
	// Eight strings of 64 bytes fill the 512 exactly, so the ninth finds no room.
	EXPECT_EQ(bpf_bprintf_prepare(fmt.c_str(), (u32)fmt.size() + 1, args, 12, &data), -ENOSPC);
}

TEST(BpfHelpers, ThreeNestingLevels)
{
	struct bpf_bprintf_data data[4] = {};

	for (int i = 0; i < 3; i++) {
		data[i].get_buf = true;
		ASSERT_EQ(bpf_bprintf_prepare("x", 2, nullptr, 0, &data[i]), 0);
		ASSERT_NE(data[i].buf, nullptr);
	}
	// Nested users must not share a buffer, or the inner one would overwrite the outer one's text.
	EXPECT_NE(data[0].buf, data[1].buf);
	EXPECT_NE(data[1].buf, data[2].buf);
	data[3].get_buf = true;
	EXPECT_EQ(bpf_bprintf_prepare("x", 2, nullptr, 0, &data[3]), -EBUSY);
	// Levels are given back innermost first. The refused fourth call took none, so it gets no
	// cleanup here.
	for (int i = 2; i >= 0; i--)
		bpf_bprintf_cleanup(&data[i]);
	// The levels came back: a fourth user now succeeds.
	data[3] = {.get_buf = true};
	ASSERT_EQ(bpf_bprintf_prepare("x", 2, nullptr, 0, &data[3]), 0);
	bpf_bprintf_cleanup(&data[3]);
	// Validation alone takes no buffer; a format without its NUL is refused.
	struct bpf_bprintf_data check = {};
	u64 arg = 1;
	// The size includes the NUL: 3 covers "%d" whole, while 2 cuts the NUL off.
	EXPECT_EQ(bpf_bprintf_prepare("%d", 3, &arg, 1, &check), 0);
	EXPECT_EQ(check.bin_args, nullptr);
	EXPECT_EQ(bpf_bprintf_prepare("%d", 2, &arg, 1, &check), -EINVAL);
}

TEST(BpfHelpers, CurrentComm)
{
	// The test renames the running task, so the old name is kept and put back at the end.
	char saved[sizeof(current->comm)];
	char buf[32];

	memcpy(saved, current->comm, sizeof(saved));
	strscpy(current->comm, "helpertest", sizeof(current->comm));
	memset(buf, 0x7f, sizeof(buf));
	// A size of 4 leaves room for three characters and the NUL; the byte after them must stay
	// untouched.
	EXPECT_EQ(bpf_get_current_comm(p(buf), 4, 0, 0, 0), 0u);
	EXPECT_STREQ(buf, "hel");
	EXPECT_EQ(buf[4], 0x7f);
	memset(buf, 0x7f, sizeof(buf));
	EXPECT_EQ(bpf_get_current_comm(p(buf), sizeof(buf), 0, 0, 0), 0u);
	EXPECT_STREQ(buf, "helpertest");
	// Starting at the NUL, the whole rest of the 32 bytes must be zero, so no stale bytes reach
	// the program.
	for (size_t i = strlen("helpertest"); i < sizeof(buf); i++)
		EXPECT_EQ(buf[i], 0) << i;
	memcpy(current->comm, saved, sizeof(saved));
}

TEST(BpfHelpers, Refusals)
{
	static int var;
	u8 info[16];

	// nr_cpu_ids is the first number past the valid processors, and the answer is a null pointer.
	EXPECT_EQ(bpf_per_cpu_ptr(p(&var), nr_cpu_ids, 0, 0, 0), 0u);
	memset(info, 0x7f, sizeof(info));
	// The size must be exactly that of the result, 8 bytes; 16 is refused, yet the whole buffer is
	// cleared.
	EXPECT_EQ((s64)bpf_get_ns_current_pid_tgid(0, 0, p(info), sizeof(info), 0), -EINVAL);
	for (u8 b : info)
		EXPECT_EQ(b, 0);
	memset(info, 0x7f, sizeof(info));
	// Here the size is right, but the device number does not fit in 32 bits.
	EXPECT_EQ((s64)bpf_get_ns_current_pid_tgid(1ULL << 32, 0, p(info), 8, 0), -EINVAL);
	EXPECT_EQ(info[0], 0);

	// A cgroup array of two empty slots.
	alignas(struct bpf_array) char raw[sizeof(struct bpf_array) + 2 * sizeof(void *)] = {};
	struct bpf_array *array = (struct bpf_array *)raw;
	array->map.max_entries = 2;
	// Slot 1 is in range but empty, which gives -EAGAIN; index 2 equals max_entries and is out of
	// range.
	EXPECT_EQ((s64)bpf_current_task_under_cgroup(p(&array->map), 1, 0, 0, 0), -EAGAIN);
	EXPECT_EQ((s64)bpf_current_task_under_cgroup(p(&array->map), 2, 0, 0, 0), -E2BIG);
}

} // namespace

} // namespace bpf_helpers_test
