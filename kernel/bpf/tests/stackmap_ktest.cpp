// In-kernel tests of the stack helpers on real stacks: a task's stack is
// its kernel frames, zero-filled after them; a task that never entered
// user mode has no user stack to give, and a refused request leaves the
// buffer zeroed.
#include <arch/processor.h>
#include <arch/ptrace.h>
#include <korvu/bpf.h>
#include <korvu/errno.h>
#include <korvu/extable.h>
#include <korvu/ktest.h>
#include <korvu/sched.h>
#include <korvu/string.h>

namespace bpf_stackmap_ktest {

static bool all_zero(const void *p, size_t n) { return !n || !memchr_inv(p, 0, n); }

static s64 task_stack(u64 *buf, u32 size, u64 flags)
{
	memset(buf, 0xee, size);
	return (s64)bpf_get_task_stack_proto.func((u64)(unsigned long)current, (u64)(unsigned long)buf, size, flags, 0);
}

KTEST(bpf_map, a_task_stack_is_its_kernel_frames_and_one_never_in_user_mode_has_no_user_stack)
{
	u64 buf[64];

	/* The tests run before the first program is started. */
	KTEST_ASSERT(t, !user_mode(task_pt_regs(current)));
	s64 n = task_stack(buf, sizeof(buf), 0);
	KTEST_ASSERT(t, n > 0);
	KTEST_EXPECT_EQ(t, n % 8, 0);
	for (s64 i = 0; i < n / 8; i++)
		KTEST_EXPECT(t, kernel_text_address((unsigned long)buf[i]));
	KTEST_EXPECT(t, all_zero((const u8 *)buf + n, sizeof(buf) - (size_t)n));

	/* Skipping frames leaves fewer. */
	s64 skipped = task_stack(buf, sizeof(buf), 2);
	KTEST_EXPECT(t, skipped >= 0 && skipped <= n);

	KTEST_EXPECT_EQ(t, task_stack(buf, sizeof(buf), BPF_F_USER_STACK), -EFAULT);
	KTEST_EXPECT(t, all_zero(buf, sizeof(buf)));
	KTEST_EXPECT_EQ(t, task_stack(buf, 20, 0), -EINVAL);
	KTEST_EXPECT(t, all_zero(buf, 20));
	KTEST_EXPECT_EQ(t, task_stack(buf, sizeof(buf), BPF_F_USER_BUILD_ID), -EINVAL);
	KTEST_EXPECT(t, all_zero(buf, sizeof(buf)));
}

} // namespace bpf_stackmap_ktest
