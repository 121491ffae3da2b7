// The arguments of a clone: refused flag combinations, clone3's record
// sizes and versions, and its own flag, signal and stack checks.
#include <gtest/gtest.h>

#include <cstring>

#include <korvu/errno.h>
#include <korvu/pid_namespace.h>
#include <korvu/sched.h>
#include <korvu/sched/signal.h>
#include <korvu/sched/task.h>
#include <uapi/korvu/sched.h>

#include <host/user_memory.h>

namespace fork_args_test {

namespace {

// Table-driven checks that call three functions directly and never create a task:
// clone_flags_check gets bare flags, copy_clone_args_from_user turns a byte buffer into a
// kernel_clone_args, and clone3_args_valid judges a record filled in by hand. The record tests
// build their input in a UserRecord and receive it in a Copy, which also supplies the array for
// the requested PIDs. Two of the flag tests change state that outlives them, the current task's
// signal flags and unprivileged_userns_clone, and put it back at the end.
TEST(CloneFlags, RefusedCombinations)
{
	struct {
		// The thread rows show a chain: CL_THREAD needs CL_SHARE_SIGHAND, which in turn needs
		// CL_SHARE_VM. Leaving out either link gives -EINVAL.
		u64 flags;
		int want;
	} cases[] = {
		{0, 0},
		{CL_SHARE_VM | CL_SHARE_FS | CL_SHARE_FILES, 0},
		{CL_NEW_MNT_NS | CL_SHARE_FS, -EINVAL},
		{CL_NEW_USER_NS | CL_SHARE_FS, -EINVAL},
		{CL_THREAD, -EINVAL},
		{CL_THREAD | CL_SHARE_VM, -EINVAL},
		{CL_SHARE_SIGHAND, -EINVAL},
		{CL_THREAD | CL_SHARE_SIGHAND, -EINVAL},
		{CL_THREAD | CL_SHARE_SIGHAND | CL_SHARE_VM, 0},
		{CL_THREAD | CL_SHARE_SIGHAND | CL_SHARE_VM | CL_NEW_PID_NS, -EINVAL},
		{CL_THREAD | CL_SHARE_SIGHAND | CL_SHARE_VM | CL_NEW_USER_NS, -EINVAL},
		{CL_PIDFD | CL_DETACHED, -EINVAL},
		{CL_PIDFD, 0},
		{CL_NEW_MNT_NS, 0},
	};
	for (auto c : cases)
		EXPECT_EQ(clone_flags_check(c.flags), c.want) << std::hex << c.flags;
}

TEST(CloneFlags, NamespaceInitCannotMakeSiblings)
{
	unsigned int saved = current->signal->flags;

	EXPECT_EQ(clone_flags_check(CL_PARENT), 0);
	current->signal->flags |= SG_UNKILLABLE;
	EXPECT_EQ(clone_flags_check(CL_PARENT), -EINVAL);
	EXPECT_EQ(clone_flags_check(0), 0);
	// EXPECT_EQ carries on after a mismatch, so the flags are restored even then; an ASSERT above
	// would return early and leave SG_UNKILLABLE set for later tests.
	current->signal->flags = saved;
}

TEST(CloneFlags, NewUserNamespaceNeedsPrivilegeWhenUnprivilegedCloneIsOff)
{
	int saved = unprivileged_userns_clone;

	unprivileged_userns_clone = 0;
	// The boot task holds every capability.
	EXPECT_EQ(clone_flags_check(CL_NEW_USER_NS), 0);
	unprivileged_userns_clone = saved;
}

// A clone3 record as user space would lay it out, followed by tail bytes.
struct UserRecord {
	// Larger than the biggest size tried, 4097, so no case reads past the buffer.
	unsigned char bytes[4200];

	UserRecord() { memset(bytes, 0, sizeof(bytes)); }
	struct clone_args *args() { return (struct clone_args *)bytes; }
};

struct Copy {
	pid_t set_tid[MAX_PID_NS_LEVEL];
	struct kernel_clone_args k = {};

	int from(UserRecord &u, size_t size)
	{
		// The kernel record holds only a pointer, so the destination array must be attached before
		// the copy stores any PIDs.
		k.set_tid = set_tid;
		return copy_clone_args_from_user(&k, (const struct clone_args __user *)u.bytes, size);
	}
};

TEST(Clone3Record, SizesAndVersions)
{
	struct {
		size_t size;
		// Offset of one byte set to 1. With size 96, byte 90 lies beyond the 88-byte layout and
		// gives -E2BIG, while the same size with a zero tail passes.
		size_t nonzero_at; // 0: none
		int want;
	} cases[] = {
		{63, 0, -EINVAL},  {64, 0, 0},	     {80, 0, 0},	{88, 0, 0},
		{96, 0, 0},	   {96, 90, -E2BIG}, {4096, 0, 0},	{4096, 4095, -E2BIG},
		{4097, 0, -E2BIG},
	};
	for (auto c : cases) {
		UserRecord u;
		Copy k;

		u.args()->exit_signal = 17;
		if (c.nonzero_at)
			u.bytes[c.nonzero_at] = 1;
		EXPECT_EQ(k.from(u, c.size), c.want) << c.size << " " << c.nonzero_at;
		if (!c.want) {
			EXPECT_EQ(k.k.exit_signal, 17) << c.size;
		}
	}
}

TEST(Clone3Record, FieldChecks)
{
	pid_t tids[2] = {7, 1};
	struct {
		const char *what;
		// The lambdas capture nothing, so they convert to plain function pointers; tids has to be
		// passed in.
		void (*fill)(struct clone_args *a, pid_t *tids);
		size_t size;
		int want;
	} cases[] = {
		{"exit signal 64", [](struct clone_args *a, pid_t *) { a->exit_signal = 64; }, 64, 0},
		{"exit signal 65", [](struct clone_args *a, pid_t *) { a->exit_signal = 65; }, 64, -EINVAL},
		{"set_tid without size", [](struct clone_args *a, pid_t *t) { a->set_tid = (u64)t; }, 80, -EINVAL},
		{"size without set_tid", [](struct clone_args *a, pid_t *) { a->set_tid_size = 1; }, 80, -EINVAL},
		{"33 levels",
		 [](struct clone_args *a, pid_t *t) {
			 a->set_tid = (u64)t;
			 // The count alone must be refused: tids has just two entries.
			 a->set_tid_size = 33;
		 },
		 80, -EINVAL},
		{"two levels",
		 [](struct clone_args *a, pid_t *t) {
			 a->set_tid = (u64)t;
			 a->set_tid_size = 2;
		 },
		 80, 0},
		{"cgroup in an 80-byte record", [](struct clone_args *a, pid_t *) { a->flags = CL_INTO_CGROUP; }, 80,
		 -EINVAL},
		{"cgroup above INT_MAX",
		 [](struct clone_args *a, pid_t *) {
			 a->flags = CL_INTO_CGROUP;
			 // INT_MAX + 1, which would turn negative if narrowed to an int descriptor.
			 a->cgroup = 0x80000000ULL;
		 },
		 88, -EINVAL},
		{"cgroup", [](struct clone_args *a, pid_t *) { a->flags = CL_INTO_CGROUP; a->cgroup = 3; }, 88, 0},
	};
	for (auto &c : cases) {
		UserRecord u;
		Copy k;

		c.fill(u.args(), tids);
		EXPECT_EQ(k.from(u, c.size), c.want) << c.what;
	}

	// The requested numbers are copied into the caller's array.
	UserRecord u;
	Copy k;
	u.args()->set_tid = (u64)tids;
	u.args()->set_tid_size = 2;
	ASSERT_EQ(k.from(u, 80), 0);
	// The user's address must have been replaced by the caller's own array.
	EXPECT_EQ(k.k.set_tid, k.set_tid);
	EXPECT_EQ(k.k.set_tid_size, 2u);
	EXPECT_EQ(k.set_tid[0], 7);
	EXPECT_EQ(k.set_tid[1], 1);

	// An unreadable array is a fault.
	UserFaultWindow hole(tids, sizeof(tids));
	// The record itself is outside the window and still readable, so the fault comes from fetching
	// the PIDs.
	EXPECT_EQ(k.from(u, 80), -EFAULT);
}

TEST(Clone3Checks, FlagsSignalsAndStacks)
{
	const unsigned long top = TASK_SIZE_MAX;
	struct {
		const char *what;
		u64 flags;
		int exit_signal;
		// The end may equal top but not pass it. The wrapping case adds 0x2000 to ~0UL - 0xfff and
		// gets 0x1000, which a check of the sum alone would accept.
		unsigned long stack, stack_size;
		bool want;
		// On success the check moves stack from the lowest address to the end: 0x10000 + 0x1000 =
		// 0x11000.
		unsigned long want_stack;
	} cases[] = {
		{"plain fork", 0, 17, 0, 0, true, 0},
		{"new time namespace", CL_NEW_TIME_NS, 17, 0, 0, true, 0},
		{"bit 34", 1ULL << 34, 17, 0, 0, false, 0},
		{"into cgroup, bit 33", CL_INTO_CGROUP, 17, 0, 0, true, 0},
		{"detached", CL_DETACHED, 17, 0, 0, false, 0},
		{"low byte", 0x11, 17, 0, 0, false, 0},
		{"share and clear handlers", CL_SHARE_SIGHAND | CL_CLEAR_SIGHAND | CL_SHARE_VM, 0, 0, 0, false, 0},
		{"thread with signal", CL_THREAD | CL_SHARE_SIGHAND | CL_SHARE_VM, 17, 0, 0, false, 0},
		{"thread", CL_THREAD | CL_SHARE_SIGHAND | CL_SHARE_VM, 0, 0, 0, true, 0},
		{"parent with signal", CL_PARENT, 17, 0, 0, false, 0},
		{"stack without size", 0, 17, 0x10000, 0, false, 0},
		{"size without stack", 0, 17, 0, 0x1000, false, 0},
		{"stack", 0, 17, 0x10000, 0x1000, true, 0x11000},
		{"stack to the top", 0, 17, top - 0x1000, 0x1000, true, top},
		{"stack past the top", 0, 17, top - 0x1000, 0x1001, false, 0},
		{"stack wrapping", 0, 17, ~0UL - 0xfff, 0x2000, false, 0},
	};
	for (auto c : cases) {
		struct kernel_clone_args k = {};

		k.flags = c.flags;
		k.exit_signal = c.exit_signal;
		k.stack = c.stack;
		k.stack_size = c.stack_size;
		EXPECT_EQ(clone3_args_valid(&k), c.want) << c.what;
		if (c.want) {
			EXPECT_EQ(k.stack, c.want_stack) << c.what;
		}
	}
}

} // namespace

} // namespace fork_args_test
