// The helpers of sysctl programs, called through the program type's table
// as a program would: the entry's name with and without its directories
// into buffers that fit and that do not, and the current and new values'
// copies and replacement with their limits.
#include <gtest/gtest.h>

#include <string>

#include <korvu/bpf-cgroup.h>
#include <korvu/bpf.h>
#include <korvu/errno.h>
#include <korvu/mm.h>
#include <korvu/sysctl.h>

namespace cgroup_sysctl_test {

namespace {

struct Dir {
	struct ctl_table table = {};
	struct ctl_dir dir = {};

	Dir(const char *name, struct ctl_dir *parent)
	{
		table.procname = name;
		dir.header.ctl_table = &table;
		dir.header.parent = parent;
	}
};

/* kernel/hostnamex (16 characters) and net/ipv4/ip_forward, below a
 * root whose name is empty. */
struct Tree {
	Dir root{"", nullptr};
	Dir kernel{"kernel", &root.dir};
	Dir net{"net", &root.dir};
	Dir ipv4{"ipv4", &net.dir};
	struct ctl_table hostname = {}, forward = {};
	struct ctl_table_header hostname_head = {}, forward_head = {};

	Tree()
	{
		hostname.procname = "hostnamex";
		hostname_head.parent = &kernel.dir;
		forward.procname = "ip_forward";
		forward_head.parent = &ipv4.dir;
	}
};

u64 (*helper(enum bpf_func_id id))(u64, u64, u64, u64, u64)
{
	static struct bpf_prog prog = {};

	prog.type = BPF_PROG_TYPE_CGROUP_SYSCTL;
	prog.expected_attach_type = BPF_CGROUP_SYSCTL;
	const struct bpf_func_proto *proto = cg_sysctl_verifier_ops.get_func_proto(id, &prog);
	EXPECT_NE(proto, nullptr);
	return proto ? proto->func : nullptr;
}

s64 call(enum bpf_func_id id, struct bpf_sysctl_kern *ctx, void *buf, u64 len, u64 flags = 0)
{
	return (s64)helper(id)((u64)(uintptr_t)ctx, (u64)(uintptr_t)buf, len, flags, 0);
}

} // namespace

TEST(CgroupSysctl, NamesAreCopiedWithTheirDirectories)
{
	Tree t;
	static const struct {
		bool forward;
		u64 flags;
		u64 len;
		s64 want;
		const char *text;
	} cases[] = {
		{false, 0, 17, 16, "kernel/hostnamex"},
		/* Cut: the first seven characters and a NUL. */
		{false, 0, 8, -E2BIG, "kernel/"},
		{false, 0, 16, -E2BIG, "kernel/hostname"},
		{false, 0, 3, -E2BIG, "ke"},
		{false, BPF_F_SYSCTL_BASE_NAME, 17, 9, "hostnamex"},
		{false, BPF_F_SYSCTL_BASE_NAME, 9, -E2BIG, "hostname"},
		{true, 0, 64, 19, "net/ipv4/ip_forward"},
		{true, 0, 10, -E2BIG, "net/ipv4/"},
	};

	for (const auto &c : cases) {
		struct bpf_sysctl_kern ctx = {};
		char buf[64];

		memset(buf, '#', sizeof(buf));
		ctx.head = c.forward ? &t.forward_head : &t.hostname_head;
		ctx.table = c.forward ? &t.forward : &t.hostname;
		EXPECT_EQ(call(BPF_FUNC_sysctl_get_name, &ctx, buf, c.len, c.flags), c.want) << c.text;
		EXPECT_EQ(std::string(buf, strnlen(buf, sizeof(buf))), c.text);
		EXPECT_EQ(buf[strlen(c.text)], '\0') << c.text;
	}
}

TEST(CgroupSysctl, NameNeedsABufferAndForItsPathAHeader)
{
	Tree t;
	struct bpf_sysctl_kern ctx = {};
	char buf[32];

	ctx.head = &t.hostname_head;
	ctx.table = &t.hostname;
	EXPECT_EQ(call(BPF_FUNC_sysctl_get_name, &ctx, nullptr, 32), -EINVAL);
	ctx.head = nullptr;
	EXPECT_EQ(call(BPF_FUNC_sysctl_get_name, &ctx, buf, sizeof(buf)), -EINVAL);
	EXPECT_EQ(call(BPF_FUNC_sysctl_get_name, &ctx, buf, sizeof(buf), BPF_F_SYSCTL_BASE_NAME), 9);
}

TEST(CgroupSysctl, ValuesAreCopiedZeroFilledOrCut)
{
	char cur[] = "1\n";
	static const struct {
		bool empty;
		u64 len;
		s64 want;
		const char *text;
		size_t zeros; /* bytes after the text that must be 0 */
	} cases[] = {
		{false, 8, 2, "1\n", 6},
		{false, 3, 2, "1\n", 1},
		/* Exactly the value's length: no room for the NUL. */
		{false, 2, -E2BIG, "1", 1},
		{false, 1, -E2BIG, "", 1},
		{true, 8, -EINVAL, "", 8},
	};

	for (const auto &c : cases) {
		struct bpf_sysctl_kern ctx = {};
		char buf[16];

		memset(buf, '#', sizeof(buf));
		ctx.cur_val = c.empty ? nullptr : cur;
		ctx.cur_len = c.empty ? 0 : 2;
		EXPECT_EQ(call(BPF_FUNC_sysctl_get_current_value, &ctx, buf, c.len), c.want) << c.len;
		EXPECT_EQ(memcmp(buf, c.text, strlen(c.text)), 0) << c.len;
		for (size_t i = 0; i < c.zeros; i++)
			EXPECT_EQ(buf[strlen(c.text) + i], '\0') << c.len << " " << i;
		EXPECT_EQ(buf[c.len], '#') << c.len;
	}
	struct bpf_sysctl_kern ctx = {};
	ctx.cur_val = cur;
	ctx.cur_len = 2;
	EXPECT_EQ(call(BPF_FUNC_sysctl_get_current_value, &ctx, nullptr, 8), -EINVAL);
	char one;
	EXPECT_EQ(call(BPF_FUNC_sysctl_get_current_value, &ctx, &one, 0), -E2BIG);
}

TEST(CgroupSysctl, NewValuesExistOnlyForWrites)
{
	static char page[PAGE_SIZE];
	char buf[8], value[PAGE_SIZE];
	struct bpf_sysctl_kern ctx = {};

	memcpy(page, "42", 3);
	ctx.new_val = page;
	ctx.new_len = 2;
	/* A read has none: the buffer comes back zeroed. */
	memset(buf, '#', sizeof(buf));
	EXPECT_EQ(call(BPF_FUNC_sysctl_get_new_value, &ctx, buf, sizeof(buf)), -EINVAL);
	for (char c : buf)
		EXPECT_EQ(c, '\0');
	memset(value, 'v', sizeof(value));
	EXPECT_EQ(call(BPF_FUNC_sysctl_set_new_value, &ctx, value, 3), -EINVAL);
	EXPECT_EQ(ctx.new_updated, 0);

	ctx.write = 1;
	EXPECT_EQ(call(BPF_FUNC_sysctl_get_new_value, &ctx, buf, sizeof(buf)), 2);
	EXPECT_STREQ(buf, "42");
	/* One byte stays for the NUL. */
	EXPECT_EQ(call(BPF_FUNC_sysctl_set_new_value, &ctx, value, PAGE_SIZE), -E2BIG);
	EXPECT_EQ(ctx.new_updated, 0);
	EXPECT_EQ(call(BPF_FUNC_sysctl_set_new_value, &ctx, value, PAGE_SIZE - 1), 0);
	EXPECT_EQ(ctx.new_updated, 1);
	EXPECT_EQ(ctx.new_len, PAGE_SIZE - 1);
	EXPECT_EQ(page[PAGE_SIZE - 2], 'v');
	EXPECT_EQ(page[PAGE_SIZE - 1], '\0');
	/* Nothing to replace when the writer wrote nothing. */
	ctx.new_len = 0;
	ctx.new_updated = 0;
	EXPECT_EQ(call(BPF_FUNC_sysctl_set_new_value, &ctx, value, 3), -EINVAL);
	EXPECT_EQ(ctx.new_updated, 0);
}

} // namespace cgroup_sysctl_test
